// Advisory file locks: POSIX byte ranges (fcntl), owned by a descriptor
// table and pid, and whole-file flock locks, owned by an open file. Both
// kinds share the record and the inode's i_flock list: flock locks first,
// then POSIX locks grouped by owner, each owner's sorted by start and never
// overlapping or touching another of the same type.
#ifndef _TAMRO_LOCKS_H
#define _TAMRO_LOCKS_H
#include <abi/fcntl.h>
#include <tamro/fs.h>
#include <tamro/wait.h>

#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_ACCESS 8 // a probe for a mandatory-locking read or write

#define OFFSET_MAX 0x7fffffffL // an end this far means "to the end of the file"

struct file_lock {
    file_lock* fl_next;       // the inode's list
    file_lock* fl_nextlink;   // file_lock_table
    file_lock* fl_prevlink;
    file_lock* fl_nextblock;  // circular: a blocker's waiters, or a waiter's neighbours
    file_lock* fl_prevblock;
    files_struct* fl_owner;   // POSIX; null for flock
    int fl_pid;
    wait_queue_head fl_wait;
    filp* fl_file;
    unsigned char fl_flags;
    unsigned char fl_type;
    long fl_start, fl_end;    // inclusive
    void (*fl_notify)(file_lock* waiter);
    struct {
        unsigned long state, flags;
    } fl_lmdata;
};

extern "C" {
extern file_lock* file_lock_table;

int fcntl_getlk(unsigned int fd, user_flock* l);
int fcntl_setlk(unsigned int fd, unsigned int cmd, user_flock* l);
long sys_flock(long fd, long operation);

int posix_lock_file(filp* file, file_lock* request, unsigned int wait);
file_lock* posix_test_lock(filp* file, file_lock* request);
void posix_block_lock(file_lock* blocker, file_lock* waiter);
void posix_unblock_lock(file_lock* waiter);
int locks_mandatory_area(int kind, inode* ino, filp* file, loff_t offset, size_t count);
int locks_mandatory_locked(inode* ino);
// locks_remove_posix and locks_remove_flock are declared in fs.h.
int get_locks_status(char* buffer, char** start, off_t offset, int length);
}

#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

// Under mandatory locking: a mandatory-lock mount or inode flag, and
// set-group-id without group execute.
static inline bool mandatory_locking(const inode* ino)
{
    return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The check reads, writes and truncation make before touching a range.
static inline int locks_verify_area(int kind, inode* ino, filp* file, loff_t offset, size_t count)
{
    if (ino->i_flock && mandatory_locking(ino))
        return locks_mandatory_area(kind, ino, file, offset, count);
    return 0;
}

#endif
