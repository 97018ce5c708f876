// Bad inodes: what a file system makes of an inode it cannot read, so that
// every later use fails with EIO while the inode can still be released.
#ifndef _TAMRO_BAD_INODE_H
#define _TAMRO_BAD_INODE_H
#include <tamro/fs.h>

extern "C" {
extern file_operations bad_file_ops;
extern inode_operations bad_inode_ops;
// A regular file with no permission bits and the bad tables; its number,
// size, links and hashing stay.
void make_bad_inode(inode* ino);
int is_bad_inode(inode* ino);
}

#endif
