// Pipes and FIFOs: one page of ring buffer per pipe, shared by the
// unnamed pipes of do_pipe and by FIFO nodes of any file system.
#ifndef _TAMRO_PIPE_H
#define _TAMRO_PIPE_H
#include <tamro/fs.h>

#define PIPE_BUF 4096 // writes up to this size are never interleaved

// Hangs off inode->i_pipe while any end is open. The unread byte count is
// the inode's i_size (0..PIPE_BUF); bytes go in at (start + size) mod the
// page and come out at start.
struct pipe_inode_info {
    wait_queue_head wait; // readers, writers and pollers alike
    char* base;
    unsigned int start;
    unsigned int readers, writers;
    unsigned int waiting_readers, waiting_writers;
    unsigned int r_counter, w_counter; // bumped on every FIFO open of that side
};

extern "C" {
extern file_operations read_pipe_fops, write_pipe_fops, rdwr_pipe_fops;
extern file_operations read_fifo_fops, write_fifo_fops, rdwr_fifo_fops;

[[nodiscard]] int do_pipe(int* fd);
inode* get_pipe_inode(void);
inode* pipe_new(inode* ino);
}

#endif
