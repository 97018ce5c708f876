// The /proc registry: a tree of entries under proc_root that every
// subsystem adds its files to, and the "proc" file system that shows it.
//
// A text file's owner gives a read procedure that fills at most one page
// per call (see read_proc_t); proc_file_read turns those calls into a file.
#ifndef _TAMRO_PROC_FS_H
#define _TAMRO_PROC_FS_H
#include <tamro/types.h>

struct filp;
struct inode;
struct super_block;
struct inode_operations;
struct file_operations;
struct module;

// Fills page with the text from offset on and returns its length (at most
// count), or leaves the whole text in page with *start null and returns
// its length; or points *start elsewhere. Sets *eof after the last byte.
typedef int (*read_proc_t)(char* page, char** start, off_t offset, int count, int* eof, void* data);
// The older form without end-of-file flag: a result below length is the end.
typedef int (*get_info_t)(char* page, char** start, off_t offset, int length);
// buffer is user memory; the bytes taken or an error.
typedef int (*write_proc_t)(filp* file, const char* buffer, unsigned long count, void* data);

#define PROC_ROOT_INO 1
#define PROC_DYNAMIC_FIRST 4096
#define PROC_NDYNAMIC 4096
#define PROC_SUPER_MAGIC 0x9FA0

// One entry; its name is kept in the same allocation, behind the record.
// Invariant: low_ino is 0 exactly while the entry is not in the tree.
struct proc_entry {
    unsigned short low_ino;
    unsigned short namelen;
    const char* name;
    mode_t mode;
    unsigned int nlink;
    uid_t uid;
    gid_t gid;
    unsigned long size;
    inode_operations* iops; // null: the default of its type
    file_operations* fops;
    get_info_t get_info;
    module* owner;
    proc_entry* next; // sibling; new entries go first
    proc_entry* parent;
    proc_entry* subdir; // first child
    void* data;         // the owner's; a link's target text
    read_proc_t read_proc;
    write_proc_t write_proc;
    int count;   // uses by inodes
    int deleted; // removed while in use: freed by the last de_put
    kdev_t rdev;
};

extern "C" {
extern proc_entry proc_root;
extern proc_entry* proc_net;
extern proc_entry* proc_root_fs;
extern proc_entry* proc_root_driver;
extern proc_entry* proc_bus;

// Start-up (before the initcalls): the tree's fixed entries.
void proc_root_init(void);
// Part of it: the system text files whose texts exist.
void proc_misc_init(void);

// A null parent lets name be a path below /proc ("driver/rtc"). Mode
// without a type is a regular file; without permission bits 0444 (0555
// for a directory). Null when memory runs out or a directory is missing.
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent);
proc_entry* proc_mkdir(const char* name, proc_entry* parent);
proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target);
proc_entry* proc_mknod(const char* name, mode_t mode, proc_entry* parent, kdev_t rdev);
// Nothing when there is no such entry; an entry still in use lingers,
// marked deleted, and its open files lose their operations.
void remove_proc_entry(const char* name, proc_entry* parent);

// 0, or -EAGAIN when no inode number is free (the entry is then not linked).
int proc_register(proc_entry* dir, proc_entry* entry);
// The directory and the last component of a path below /proc; -ENOENT.
int xlate_proc_name(const char* name, proc_entry** ret, const char** residual);

proc_entry* de_get(proc_entry* de);
void de_put(proc_entry* de);
inode* proc_iget(super_block* sb, unsigned long ino, proc_entry* de);

// The convention of a procedure that makes its whole text each time.
int proc_calc_metrics(char* page, char** start, off_t offset, int count, int* eof, int len);

int init_proc_fs(void); // initcall 8
}

static inline proc_entry* create_proc_read_entry(const char* name, mode_t mode, proc_entry* parent,
                                                 read_proc_t read_proc, void* data)
{
    proc_entry* e = create_proc_entry(name, mode, parent);
    if (e) {
        e->read_proc = read_proc;
        e->data = data;
    }
    return e;
}

// The window [offset, offset + length) of a text made from its start on
// every read, whole lines at a time: lines wholly before the window are
// dropped as they are made, and the maker stops once line() says the text
// has passed the window. finish() gives the start pointer and the byte count.
struct proc_text_window {
    char* buffer;
    off_t offset;
    int length;
    off_t begin = 0;
    int len = 0;

    proc_text_window(char* b, off_t off, int n) : buffer(b), offset(off), length(n) {}
    char* end() { return buffer + len; }
    // After n more bytes of whole lines; false once past the window.
    bool line(int n)
    {
        len += n;
        off_t pos = begin + len;
        if (pos < offset) {
            len = 0;
            begin = pos;
        }
        return pos <= offset + length;
    }
    int finish(char** start)
    {
        *start = buffer + (offset - begin);
        int n = len - (int)(offset - begin);
        if (n > length)
            n = length;
        return n < 0 ? 0 : n;
    }
};

#endif
