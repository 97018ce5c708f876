// Block-device files: the driver registry by major, the reference-counted
// record of each block device in use, and the file operations of device
// nodes, which read and write the device through the buffer cache.
#ifndef _TAMRO_BLOCK_DEV_H
#define _TAMRO_BLOCK_DEV_H
#include <asm/semaphore.h>
#include <tamro/fs.h>
#include <tamro/list.h>
#include <tamro/types.h>

struct block_device_operations {
    int (*open)(inode* ino, filp* file);
    int (*release)(inode* ino, filp* file);
    int (*ioctl)(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
    int (*check_media_change)(kdev_t dev); // non-zero: the medium changed
    int (*revalidate)(kdev_t dev);
};

// One per block device in use. Invariant: bd_op is set exactly while
// bd_openers > 0; a record is freed only with no openers.
struct bdev {
    list_head bd_hash;
    int bd_count;
    kdev_t bd_dev;
    int bd_openers;
    block_device_operations* bd_op;
    semaphore bd_sem; // serialises open and close
};

// Who opens or closes a device.
#define BDEV_FILE 0
#define BDEV_SWAP 1
#define BDEV_FS 2
#define BDEV_RAW 3

extern "C" {
extern file_operations def_blk_fops;

void bdev_cache_init(void);
bdev* bdget(kdev_t dev);
void bdput(bdev* bd);

[[nodiscard]] int register_blkdev(unsigned int major, const char* name, block_device_operations* bdops);
int unregister_blkdev(unsigned int major, const char* name);
block_device_operations* get_blkfops(unsigned int major);
const char* get_blkdev_name(unsigned int major); // null when unregistered

[[nodiscard]] int blkdev_get(bdev* bd, unsigned int mode, unsigned int flags, int kind);
int blkdev_put(bdev* bd, int kind);
int blkdev_open(inode* ino, filp* file);
int blkdev_close(inode* ino, filp* file);
int blkdev_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg);
int block_fsync(filp* file, dentry* d);
ssize_t block_read(filp* file, char* buf, size_t count, loff_t* ppos);
ssize_t block_write(filp* file, const char* buf, size_t count, loff_t* ppos);
int check_disk_change(kdev_t dev);
int ioctl_by_bdev(bdev* bd, unsigned int cmd, unsigned long arg);
const char* bdevname(kdev_t dev);
int get_blkdev_list(char* page);
}

#endif
