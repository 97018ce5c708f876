// What the parts of the /proc file system share.
#ifndef _PROC_INTERNAL_H
#define _PROC_INTERNAL_H
#include <tamro/fs.h>
#include <tamro/proc_fs.h>

// An entry inode's private word is its entry.
static inline proc_entry* PDE(const inode* ino)
{
    return (proc_entry*)ino->u.generic_ip;
}

extern dentry_operations proc_dentry_operations;

// The generic directory operations of entries.
dentry* proc_lookup(inode* dir, dentry* d);
int proc_readdir(filp* file, void* cookie, filldir_t fill);

// Every open file of a removed entry, on every mount, loses its operations.
void proc_forget_open_files(proc_entry* de);

#endif
