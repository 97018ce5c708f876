// The /proc root directory: its fixed entries, lookup and listing, the
// "self" link, the start-up of the tree and the file-system type.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/namei.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include "proc_internal.h"

// Serves the root of /proc from two sources: fixed registered entries come first, and process
// directories supply what those leave over, in lookup as well as in listing. The self link prints
// the calling task's pid as its target, so each reader lands in its own directory. proc_root_init
// fills the tree, while init_proc_fs only registers the file-system type, whose superblock comes
// from proc_read_super.
extern "C" super_block* proc_read_super(super_block* s, void* data, int silent);

namespace {

// Forks since boot at the last refresh of the root's link count.
unsigned long last_forks;

dentry* proc_root_lookup(inode* dir, dentry* d)
{
    // Tasks are counted again only after a fork; exits alone do not trigger it. With
    // proc_root.nlink at 2 and 30 tasks counted, the directory reports 2 + 30 - 1 = 31 links.
    if (dir->i_ino == PROC_ROOT_INO && last_forks != total_forks) {
        int tasks = 0;
        task_struct* p;
        for_each_task (p)
            tasks++;
        dir->i_nlink = proc_root.nlink + tasks - 1;
        last_forks = total_forks;
    }
    dentry* r = proc_lookup(dir, d);
    // Only -ENOENT falls through to the processes; a hit or another error is returned as it is.
    if (IS_ERR(r) && PTR_ERR(r) == -ENOENT && dir->i_ino == PROC_ROOT_INO)
        r = proc_pid_lookup(dir, d);
    return r;
}

constexpr unsigned int FIRST_PROCESS = 256;

int proc_root_readdir(filp* file, void* cookie, filldir_t fill)
{
    // Positions below FIRST_PROCESS belong to the fixed entries. Only a positive result moves on
    // to the processes, and f_pos then jumps to 256 so that a later call skips the fixed part.
    if (file->f_pos < FIRST_PROCESS) {
        int r = proc_readdir(file, cookie, fill);
        if (r <= 0)
            return r;
        file->f_pos = FIRST_PROCESS;
    }
    return proc_pid_readdir(file, cookie, fill);
}

file_operations proc_root_operations = {
    .read = generic_read_dir,
    .readdir = proc_root_readdir,
};

inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
};

// The caller's process id; the link leads to its directory.
int proc_self_readlink(dentry* d, char* buffer, int buflen)
{
    char tmp[16];
    snprintf(tmp, sizeof tmp, "%d", current->pid);
    return vfs_readlink(d, buffer, buflen, tmp);
}

dentry* proc_self_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    char tmp[16];
    snprintf(tmp, sizeof tmp, "%d", current->pid);
    return vfs_follow_link(d, base, flags, tmp);
}

inode_operations proc_self_inode_operations = {
    .readlink = proc_self_readlink,
    .follow_link = proc_self_follow_link,
};

proc_entry proc_self = {
    .namelen = 4,
    .name = "self",
    .mode = S_IFLNK | 0777,
    .nlink = 1,
    .size = 64,
    .iops = &proc_self_inode_operations,
};

file_system_type proc_fs_type = {"proc", 0, proc_read_super, nullptr, nullptr};

} // namespace

extern "C" {

// The root is its own parent, so a walk up the parent links meets no null here and must stop by
// comparing with proc_root.
proc_entry proc_root = {
    .low_ino = PROC_ROOT_INO,
    .namelen = 5,
    .name = "/proc",
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .iops = &proc_root_inode_operations,
    .fops = &proc_root_operations,
    .parent = &proc_root,
};

proc_entry* proc_net;
proc_entry* proc_root_fs;
proc_entry* proc_root_driver;
proc_entry* proc_bus;

__init void proc_root_init(void)
{
    proc_misc_init();
    (void)proc_register(&proc_root, &proc_self);
    proc_net = proc_mkdir("net", nullptr);
    proc_root_fs = proc_mkdir("fs", nullptr);
    proc_root_driver = proc_mkdir("driver", nullptr);
    proc_tty_init();
    proc_bus = proc_mkdir("bus", nullptr);
}

__init int init_proc_fs(void)
{
    return register_filesystem(&proc_fs_type);
}

} // extern "C"

__initcall(init_proc_fs);
