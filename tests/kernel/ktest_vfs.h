// Helpers of the file-system cache tests: a private super block of a
// counting file-system type, names, and open files on testfs entries.
#ifndef _KTEST_VFS_H
#define _KTEST_VFS_H
#include <asm/current.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/string.h>

// What the counting type's super operations saw.
struct ktest_fs_counts {
    int read_inode, write_inode, delete_inode, clear_inode, put_inode;
    unsigned long last_state; // i_state seen by delete_inode
};

extern "C" {
extern ktest_fs_counts ktest_fs_seen;
// A fresh, mounted-looking super block of the counting type (with an
// anonymous device); null when none can be had. Released with
// ktest_fs_put, which requires its inodes to be unused.
super_block* ktest_fs_get(unsigned long flags = 0);
void ktest_fs_put(super_block* sb);
// An open file (read-only, one reference) on the testfs entry of the root
// called name (created when missing), for descriptor tests.
filp* ktest_open_root_file(const char* name);
}

// The deepest link nesting under dir (made here): f and l1 .. l32, each
// link naming the one before. l32 is looked up with the stack painted;
// what the look-up used below the caller and what stayed free above the
// task record. With remove, dir and its entries go again.
struct ktest_link_nesting {
    long used, room;
    bool resolved;
};
ktest_link_nesting ktest_nested_links(const char* dir, bool remove);

static inline qstr ktest_name(const char* s)
{
    qstr q = {(const unsigned char*)s, (unsigned)strlen(s), 0};
    q.hash = full_name_hash(q.name, q.len);
    return q;
}

#endif
