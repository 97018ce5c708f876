// What the directory-entry and inode cache tests (kernel/vfs/dcache.cpp,
// inode.cpp) run against: the seam, and the suite's fakes (vfs_fakes.cpp):
// the slab caches are malloc with a count of live records, pages come from
// the host allocator.
#ifndef VFS_HOST_H
#define VFS_HOST_H

#include <cstring>
#include <string>

#include "seam/seam.h"

#include "host_names.h"

#include <abi/errno.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>

// The running task; the tests set its fs_struct.
extern task_struct vh_task;

struct vh_world {
    int live_dentries;  // records from the "dentry_cache" stand-in
    int live_inodes;    // records from the "inode_cache" stand-in
    int live_pages;
    const char* failing_cache; // kmem_cache_create of this name fails
};
extern vh_world vh;

// The system-call handler of the dcache.
extern "C" long sys_getcwd(long buf, long size);

#endif
