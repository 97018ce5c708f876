// Pipes inside the kernel: the ring's state after a wrapped read, the
// record's life with its ends, FIFO reopen rules on a testfs node, and the
// bandwidth against the copy routine's own cost.
#include "ktest.h"
#include "ktest_speed.h"
#include <abi/poll.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/file.h>
#include <tamro/pipe.h>
#include <tamro/kernel.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

struct kpipe {
    int fd[2];
    filp* r;
    filp* w;
    inode* ino;
};

kpipe open_pipe()
{
    kpipe p = {};
    KEXPECT_EQ(do_pipe(p.fd), 0);
    p.r = fcheck(p.fd[0]);
    p.w = fcheck(p.fd[1]);
    p.ino = p.r->f_dentry->d_inode;
    return p;
}

void close_pipe(const kpipe& p)
{
    KEXPECT_EQ(sys_close(p.fd[0], 0, 0), 0L);
    KEXPECT_EQ(sys_close(p.fd[1], 0, 0), 0L);
}

char data[4096], back[4096];

} // namespace

KTEST(pipe_wrapped_read_leaves_start_and_size)
{
    kernel_addr_limit_scope kernel_buffers;
    kpipe p = open_pipe();
    KEXPECT_EQ(p.ino->i_mode, 0x1180U);
    KEXPECT_EQ(p.ino->i_pipe->readers, 1U);
    KEXPECT_EQ(p.ino->i_pipe->writers, 1U);
    KEXPECT_TRUE(p.r->f_dentry == p.w->f_dentry);
    KEXPECT_EQ(p.r->f_dentry->d_count, 2);
    for (int i = 0; i < 4096; i++)
        data[i] = (char)i;
    KEXPECT_EQ(p.w->f_op->write(p.w, data, 4000, &p.w->f_pos), 4000L);
    KEXPECT_EQ(p.r->f_op->read(p.r, back, 4000, &p.r->f_pos), 4000L);
    // Empty again: the ring restarts at 0.
    KEXPECT_EQ(p.ino->i_pipe->start, 0U);
    KEXPECT_EQ(p.w->f_op->write(p.w, data, 4000, &p.w->f_pos), 4000L);
    KEXPECT_EQ(p.r->f_op->read(p.r, back, 3800, &p.r->f_pos), 3800L);
    KEXPECT_EQ(p.w->f_op->write(p.w, data, 0, &p.w->f_pos), 0L);
    // 200 bytes at 4000: 96 up to the page end, 104 from its start.
    KEXPECT_EQ(p.w->f_op->write(p.w, data + 200, 200, &p.w->f_pos), 200L);
    KEXPECT_EQ(p.ino->i_size, 400);
    // A read of 350 from 3800 takes 296 and then 54 from the front.
    KEXPECT_EQ(p.r->f_op->read(p.r, back, 350, &p.r->f_pos), 350L);
    KEXPECT_EQ(p.ino->i_pipe->start, 54U);
    KEXPECT_EQ(p.ino->i_size, 50);
    KEXPECT_EQ(memcmp(back, data + 3800, 200), 0);
    KEXPECT_EQ(memcmp(back + 200, data + 200, 150), 0);
    KEXPECT_EQ(p.r->f_op->read(p.r, back, 100, &p.r->f_pos), 50L);
    KEXPECT_EQ(p.ino->i_pipe->start, 0U);
    loff_t elsewhere = 0;
    KEXPECT_EQ(p.r->f_op->read(p.r, back, 1, &elsewhere), (long)-ESPIPE);
    KEXPECT_EQ(p.w->f_op->write(p.w, data, 1, &elsewhere), (long)-ESPIPE);
    KEXPECT_EQ(p.r->f_op->llseek(p.r, 0, 0), (loff_t)-ESPIPE);
    close_pipe(p);
}

// The record goes with the last end; until then the other end sees the
// change: hang-up for a reader, error (and EPIPE) for a writer.
KTEST(pipe_record_lives_while_an_end_is_open)
{
    kpipe p = open_pipe();
    inode* ino = p.ino;
    igrab(ino);
    KEXPECT_EQ(sys_close(p.fd[1], 0, 0), 0L);
    KEXPECT_TRUE(ino->i_pipe != nullptr);
    KEXPECT_EQ(ino->i_pipe->writers, 0U);
    KEXPECT_EQ(p.r->f_op->poll(p.r, nullptr), (unsigned)(POLLOUT | POLLHUP));
    KEXPECT_EQ(sys_close(p.fd[0], 0, 0), 0L);
    KEXPECT_TRUE(ino->i_pipe == nullptr);
    iput(ino);
}

KTEST(pipe_bandwidth_against_the_copy_routine)
{
    kernel_addr_limit_scope kernel_buffers;
    kpipe p = open_pipe();
    // 64 KB through the pipe in 4 KB writes, each read back at once.
    unsigned long pipe_cost = ktest_best_of([&] {
        for (int i = 0; i < 16; i++) {
            (void)sys_write(p.fd[1], (long)data, 4096);
            (void)sys_read(p.fd[0], (long)back, 4096);
        }
    });
    // One copy of the same 64 KB by the routine the pipe copies with.
    unsigned long copy_cost = ktest_best_of([&] {
        for (int i = 0; i < 16; i++)
            (void)copy_to_user(back, data, 4096);
    });
    unsigned long tenths = pipe_cost * 10 / copy_cost;
    printk("pipe: 64 KB in 4 KB writes %lu instructions, one 64 KB copy %lu: %lu.%lu copies\n", pipe_cost,
           copy_cost, tenths / 10, tenths % 10);
    // Every byte is copied twice, in and out; the rest must stay small.
    KEXPECT_TRUE(tenths <= 25);
    close_pipe(p);
}
