// TEST IMAGE ONLY: "testfs", a small in-memory file system for the suites
// and the user programs of the test image, until a real file system exists.
//
// Every name lives only in the directory-entry cache: each positive entry
// holds one extra reference of its own ("pinned"), so nothing is pruned,
// and a lookup of a name that is not cached finds nothing. Directories,
// regular files (no contents), symbolic links and device nodes; no
// setattr slot, so attribute changes take the generic path.
//
// The test image mounts (before its suites run):
//   /        testfs, 0777, owner 0; the init task's root and working directory
//   /mnt     a second, empty instance (its own device number)
//   /ro      an instance mounted read-only, holding "f" (0666) and "d" (0777)
//   /nostat  an instance whose super_operations have no statfs slot
#ifndef _TESTFS_H
#define _TESTFS_H
#include <tamro/fs.h>

#define TESTFS_MAGIC 0x7e57f5
#define TESTFS_NAME_MAX 255

struct testfs_options {
    bool no_statfs;     // leave the statfs slot out
    bool read_only_set; // create "f" 0666 and "d" 0777 in the root
};

extern "C" {
// Registers the type and mounts the tree above as the task's root.
void testfs_mount_root(void);
// Mounts a new instance on the directory entry mountpoint (which the mount
// keeps referenced); 0 or a negative error.
int testfs_mount(dentry* mountpoint, unsigned long flags, const testfs_options* options);

// Calls of the regular-file operations since boot, for close tests.
extern int testfs_flush_calls, testfs_release_calls;
}

#endif
