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

// Start-up of the system files that have their own operations.
void proc_kcore_init(void);
void proc_tty_init(void);

// The per-process directories (base.cpp), reached from the root.
dentry* proc_pid_lookup(inode* dir, dentry* d);
int proc_pid_readdir(filp* file, void* cookie, filldir_t fill);
// Per-process inodes are the only ones numbered above this.
constexpr unsigned long PROC_PID_INO_MIN = 0x10000;
void proc_pid_delete_inode(inode* ino);
// Another's insides (links to its directories, its mappings, its saved
// registers): open to the task itself, to a process of the same user that
// hides nothing, and to a tracer.
struct task_struct;
bool may_inspect_task(task_struct* t);

// Texts of a process (array.cpp) into a page; the length.
int proc_pid_environ(task_struct* t, char* page);
int proc_pid_cmdline(task_struct* t, char* page);
int proc_pid_status(task_struct* t, char* page);
int proc_pid_stat(task_struct* t, char* page);
int proc_pid_statm(task_struct* t, char* page);

#endif
