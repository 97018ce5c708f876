// TEST IMAGE ONLY: "testfs", a small in-memory file system for the suites
// and the user programs of the test image, until a real file system exists.
//
// Every name lives only in the directory-entry cache: each positive entry
// holds one extra reference of its own ("pinned"), so nothing is pruned,
// and a lookup of a name that is not cached finds nothing. Directories,
// regular files (contents in testfs_file.cpp), symbolic links and device nodes; no
// setattr slot, so attribute changes take the generic path.
//
// Every name pins its parent, so an instance can be unmounted only while
// its root is empty.
//
// A second type, "testdevfs", is the same on a block device.
//
// Mount options (the data text): "nostat" leaves the statfs slot out,
// "fail" makes the mount fail. A remount whose options contain "refuse"
// fails with EINVAL in the file system's remount slot.
//
// The test image mounts (before its suites run, through the mount code):
//   /        testfs, 0777, owner 0; the init task's root and working directory
//   /mnt     a second, empty instance (its own device number)
//   /ro      an instance mounted read-only, holding "f" (0666) and "d" (0777)
//   /nostat  an instance whose super_operations have no statfs slot
#ifndef _TESTFS_H
#define _TESTFS_H
#include <tamro/fs.h>

#define TESTFS_MAGIC 0x7e57f5
#define TESTFS_NAME_MAX 255

extern "C" {
// Registers the type and mounts the tree above as the task's root.
void testfs_mount_root(void);
// Mounts a new instance on the directory at the kernel path dir with the
// mount flags and option text (may be null); 0 or a negative error.
int testfs_mount(const char* dir, unsigned long flags, const char* options);

// Regular-file contents (testfs_file.cpp).
extern inode_operations testfs_file_iops;
extern address_space_operations testfs_file_aops;
void testfs_free_data(inode* ino);
// What the file's blocks hold (not its cached pages): len bytes at offset,
// within one block.
void testfs_read_store(inode* ino, loff_t offset, void* buf, unsigned long len);
// Creates or truncates path (a kernel string) and writes len bytes; 0 or a
// negative error.
int testfs_write_file(const char* path, const void* bytes, unsigned long len, int mode);

// Calls of the regular-file operations since boot, for close tests; of the
// remount and forced-unmount slots, for mount tests.
extern int testfs_flush_calls, testfs_release_calls;
extern int testfs_remount_calls, testfs_umount_begin_calls;
}

#endif
