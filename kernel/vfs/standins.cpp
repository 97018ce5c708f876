// What the kernel calls of the virtual file system, which is not built yet.
// Each stand-in keeps its final name and signature; its tag says what the
// real one does (`make standins` lists them). Building one: delete it here.
#include <abi/errno.h>
#include <tamro/bug.h>
#include <tamro/devices.h>
#include <tamro/init.h>
#include <tamro/mount.h>
#include <tamro/nfs.h>
#include <tamro/vfs.h>

extern "C" {

// STANDIN filesystem_setup: registers the NFS client file system.
__init void filesystem_setup(void)
{
    nfs_init();
}

// STANDIN mount_root: mounts the root file system from ROOT_DEV (or NFS) and makes it the
// init thread's root and working directory. Now: there is nothing to
// mount, so the init program cannot be found and the boot ends there.
__init void mount_root(void) {}

// STANDIN init_script_binfmt: registers the "#!" program format.
__init int init_script_binfmt(void)
{
    return 0;
}

// STANDIN init_elf_binfmt: registers the ELF program format.
__init int init_elf_binfmt(void)
{
    return 0;
}

// STANDIN device_setup: character, block and network device start-up, then the RAM-disk
// image when "load_ramdisk=" asks for it.
__init int device_setup(void)
{
    return 0;
}



// STANDIN def_fifo_fops: the FIFO default table, whose open makes the
// node's pipe. Now: no slots, so a FIFO opens but cannot be read or written
// (-EINVAL).
file_operations def_fifo_fops = {};

// STANDIN blkdev_get: opens a block device through its driver for a file, a mount
// or swap. No block driver exists yet, so no device can be opened.
int blkdev_get(bdev* bd, unsigned int mode, unsigned int flags, int kind)
{
    return -ENXIO;
}

// STANDIN blkdev_put: closes a block device opened with blkdev_get. Nothing can be
// open yet (blkdev_get always fails).
int blkdev_put(bdev* bd, int kind)
{
    BUG();
}

// STANDIN check_disk_change: asks the driver whether the medium changed and then
// drops the device's buffers and revalidates it. No driver, no medium.
int check_disk_change(kdev_t dev)
{
    return 0;
}

// STANDIN fsync_dev: writes the device's dirty buffers, inodes and super block and
// waits. There is no buffer cache yet, so a device has no dirty buffers.
int fsync_dev(kdev_t dev)
{
    sync_inodes(dev);
    sync_supers(dev);
    return 0;
}

// STANDIN do_coredump: the program format's core writer into "core" in the working
// directory. There is no file to write to yet: no core.
int do_coredump(long signr, trap_frame* frame)
{
    return 0;
}

} // extern "C"

__initcall(init_script_binfmt);
__initcall(init_elf_binfmt);
__initcall(device_setup);
