// NFS write-back: the write requests waiting in an inode's lists, the
// mount's record of them and its flush daemon.
#ifndef _TAMRO_NFS_WRITE_H
#define _TAMRO_NFS_WRITE_H
#include <tamro/list.h>
#include <tamro/nfs_fs.h>
#include <tamro/wait.h>

struct rpc_cred;
struct rpc_task;
struct rpc_auth;

// One written range of one page.
struct nfs_page {
    list_head wb_hash;       // the inode's request_list
    list_head wb_list;       // dirty_list or a WRITE's list
    list_head* wb_list_head; // which list; null: none
    filp* wb_file;
    rpc_cred* wb_cred;
    page* wb_page;
    wait_queue_head wb_wait;
    unsigned long wb_timeout; // when it is due
    unsigned int wb_offset, wb_bytes;
    unsigned int wb_count;
    unsigned long wb_flags;
};

// One per mount.
struct nfs_reqlist {
    unsigned int nr_requests;
    unsigned long runat;
    wait_queue_head request_wait;
    rpc_task* task;
    rpc_auth* auth;
    inode* inodes;
};

#define NFS_REQUEST_SOFT 192
#define NFS_REQUEST_HARD 256

// Flags of nfs_flush_file.
#define FLUSH_SYNC 0x1
#define FLUSH_WAIT 0x2
#define FLUSH_STABLE 0x4

extern "C" {
extern unsigned int nfs_request_total;

int nfs_updatepage(filp* file, page* pg, unsigned int offset, unsigned int count);
int nfs_writepage(dentry* d, page* p);
int nfs_writepage_sync(dentry* d, inode* ino, page* p, unsigned long offset, unsigned int count);
int nfs_prepare_write(filp* file, page* pg, unsigned from, unsigned to);
int nfs_commit_write(filp* file, page* pg, unsigned from, unsigned to);
int nfs_flush_due(inode* ino, int how);
void nfs_request_put(nfs_page* req);
int nfs_request_wait(nfs_page* req);
int nfs_write_caches_init(void);
void nfs_write_caches_destroy(void);

int nfs_reqlist_init(nfs_server* server);
void nfs_reqlist_exit(nfs_server* server);
void nfs_reqlist_free(nfs_server* server);
int nfs_flushd_start(nfs_server* server);
void nfs_flushd_schedule(inode* ino, unsigned long timeout);
void nfs_flushd_enqueue(inode* ino);
void nfs_flushd_dequeue(inode* ino);
void nfs_wake_flushd(void);
}

#endif
