// Mounting: the mount list, mounting and unmounting from the kernel, and
// the "mounts" text.
#ifndef _TAMRO_MOUNT_H
#define _TAMRO_MOUNT_H
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/fs.h>

// umount2 flags
#define MNT_FORCE 1

extern "C" {
// The root file system's entry (the first one), null once it is removed.
extern vfsmnt* root_vfsmnt;

// bd is null for types without a device. The names are the caller's (a
// kernel caller runs with the kernel address limit); data is in the kernel.
int do_mount(bdev* bd, const char* dev_name, const char* dir_name, const char* type_name, int flags, void* data);
int do_remount_sb(super_block* sb, int flags, char* data);
vfsmnt* add_vfsmnt(super_block* sb, const char* dev_name, const char* dir_name);
void remove_vfsmnt(kdev_t dev);
// The "mounts" text into page (one page); its length.
int get_filesystem_info(char* page);
}

#endif
