// The rest of the kernel that block_dev.cpp, iobuf.cpp and file_table.cpp
// link against. The set-up never reaches any of it: each one stops the test
// if it is called. (C names, so no kernel header is needed for them.)
#include <cstdio>
#include <cstdlib>

#define NEVER(name)                                              \
    extern "C" void name()                                       \
    {                                                            \
        std::fprintf(stderr, "the set-up called " #name "\n");  \
        std::abort();                                            \
    }

NEVER(__brelse)
NEVER(__down)
NEVER(__invalidate_buffers)
NEVER(__mark_buffer_dirty)
NEVER(__run_task_queue)
NEVER(__sem_bad_magic)
NEVER(__up)
NEVER(__wait_on_buffer)
NEVER(__wake_up)
NEVER(add_wait_queue)
NEVER(balance_dirty)
NEVER(dput)
NEVER(fsync_dev)
NEVER(get_empty_inode)
NEVER(get_super)
NEVER(getblk)
NEVER(getblk_or_fail)
NEVER(init_waitqueue_entry)
NEVER(init_waitqueue_head)
NEVER(invalidate_inodes)
NEVER(iput)
NEVER(is_read_only)
NEVER(kfree)
NEVER(kmalloc)
NEVER(kmem_cache_alloc)
NEVER(kmem_cache_free)
NEVER(ll_rw_block)
NEVER(locks_remove_flock)
NEVER(remove_wait_queue)
NEVER(schedule)
NEVER(sema_init)
NEVER(unlock_kiovec)

// Tables and queues the files name but the set-up does not touch.
extern "C" {
void* blk_size[256];
void* blksize_size[256];
int read_ahead[256];
alignas(8) char tq_disk[64];
}
