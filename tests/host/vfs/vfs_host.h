// The directory-entry and inode caches (kernel/vfs/dcache.cpp, inode.cpp)
// compiled for the host, and the host stand-ins they run on: the slab
// caches are malloc with a count of live records, interrupt exclusion is a
// flag, the running task is a static record whose fs_struct the tests set,
// printk appends to a string, and a BUG stop throws vh_bug.
#ifndef VFS_HOST_H
#define VFS_HOST_H

#include <cstring>
#include <string>

// Names the host's headers already use for something else.
#define loff_t vh_loff_t
#define fd_set vh_fd_set
#define statfs vh_statfs

extern unsigned long vh_irq_on;
static inline unsigned long local_irq_save(void)
{
    unsigned long f = vh_irq_on;
    vh_irq_on = 0;
    return f;
}
static inline void local_irq_restore(unsigned long f)
{
    vh_irq_on = f & 1;
}

// User memory is host memory, except the first page, which faults.
#define _ASM_UACCESS_H
static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    if ((unsigned long)to < 4096)
        return n;
    std::memcpy(to, from, n);
    return 0;
}

#define _TAMRO_STRING_H // the host's string routines serve
#include <cstdio>
#include "host_signal_names.h"

// Only getcwd of the system-call table is reached, declared below.
#define _TAMRO_SYSCALLS_H

#include <abi/errno.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/vfs.h>
#include <tamro/timer.h>

#undef current
#define current (&vh_task)
extern task_struct vh_task;

// One page from the host allocator.
#undef __get_free_page
#undef free_page
unsigned long vh_get_page(unsigned int mask);
void vh_free_page(unsigned long addr);
#define __get_free_page(mask) vh_get_page(mask)
#define free_page(addr) vh_free_page(addr)

struct vh_bug {
    const char* file;
    int line;
};

struct vh_world {
    std::string log;    // printk output
    int live_dentries;  // records from the "dentry_cache" stand-in
    int live_inodes;    // records from the "inode_cache" stand-in
    int live_pages;
};
extern vh_world vh;

// The system-call handler of the dcache.
extern "C" long sys_getcwd(long buf, long size);

#endif
