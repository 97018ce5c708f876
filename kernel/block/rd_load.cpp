// The boot-time load of a file-system image into a RAM disk: the image is
// found at "ramdisk_start=" on the root device, identified (gzip, romfs,
// Minix, ext2), copied or inflated into the RAM disk, and the RAM disk
// becomes the root device.
//
// The board has no floppy drive: the source is whatever block device
// "root=" names (a partition of the IDE disk). Only a floppy is asked for
// with a prompt, or spread over several disks; from any other device an
// image must lie whole within it.
#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/console.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/rd.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

constexpr unsigned FLOPPY_MAJOR = 2;

// A block-device file with no name: the inode, and a dentry for the
// file operations to find it through.
struct device_file {
    inode* ino = nullptr;
    dentry d = {};
    filp f = {};
    bool open = false;
};

bool open_device(device_file& df, kdev_t dev, unsigned int mode, unsigned int flags, unsigned int fmode)
{
    df.ino = get_empty_inode();
    if (!df.ino)
        return false;
    init_special_inode(df.ino, mode, dev);
    df.d.d_inode = df.ino;
    df.f.f_dentry = &df.d;
    df.f.f_op = &def_blk_fops;
    df.f.f_flags = flags;
    df.f.f_mode = fmode;
    df.f.f_count = 1;
    df.open = df.f.f_op->open(df.ino, &df.f) == 0;
    return df.open;
}

void release_device(device_file& df)
{
    if (df.open && df.f.f_op->release)
        df.f.f_op->release(df.ino, &df.f);
    df.open = false;
}

void put_device(device_file& df)
{
    release_device(df);
    if (df.ino)
        iput(df.ino);
    df.ino = nullptr;
}

void seek_to(filp* f, loff_t pos)
{
    if (f->f_op->llseek)
        (void)f->f_op->llseek(f, pos, 0);
    f->f_pos = pos;
}

ssize_t read_in(filp* f, void* buf, size_t n)
{
    return f->f_op->read(f, (char*)buf, n, &f->f_pos);
}

ssize_t write_out(filp* f, const void* buf, size_t n)
{
    return f->f_op->write(f, (const char*)buf, n, &f->f_pos);
}

unsigned le16(const unsigned char* p)
{
    return p[0] | p[1] << 8;
}

unsigned long le32(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (unsigned long)p[3] << 24;
}

unsigned long be32(const unsigned char* p)
{
    return (unsigned long)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The inflater's ends: the two open files.
struct crd_files {
    filp* in;
    filp* out;
};

int crd_read(void* ctx, unsigned char* buf, int count)
{
    return (int)read_in(((crd_files*)ctx)->in, buf, (size_t)count);
}

int crd_write(void* ctx, const unsigned char* buf, int count)
{
    return (int)write_out(((crd_files*)ctx)->out, buf, (size_t)count);
}

// The device's size in KB, or 0.
int device_kb(kdev_t dev)
{
    int* sizes = blk_size[MAJOR(dev)];
    return sizes ? sizes[MINOR(dev)] : 0;
}

__init void rd_load_image(kdev_t device, int start, int unit)
{
    static device_file in, out; // the boot task's stack is no place for them
    in = {};
    out = {};
    kernel_addr_limit_scope kernel_buffers;
    if (!open_device(in, device, S_IFBLK | 0400, O_RDONLY, FMODE_READ) ||
        !open_device(out, MKDEV(RAMDISK_MAJOR, unit), S_IFBLK | 0600, O_RDWR, FMODE_READ | FMODE_WRITE)) {
        put_device(in);
        put_device(out);
        return;
    }
    bool loaded = false;
    int nblocks = identify_ramdisk_image(device, &in.f, start);
    if (nblocks < 0)
        goto done;
    if (nblocks == 0) {
        if (crd_load(&in.f, &out.f) == 0)
            loaded = true;
        goto done;
    }
    {
        long rd_kb = (long)(rd_length[unit] >> 10);
        if (nblocks > rd_kb) {
            printk("RAMDISK: image too big! (%d/%ld blocks)\n", nblocks, rd_kb);
            goto done;
        }
        // A floppy's size is a 16-bit number: the blocks of one disk.
        int per_disk = device_kb(device) & 0xffff;
        if (!per_disk) {
            printk("<3>RAMDISK: could not determine device size\n");
            goto done;
        }
        unsigned char* buf = (unsigned char*)kmalloc(1024, ALLOC_KERNEL);
        if (!buf) {
            printk("<3>RAMDISK: could not allocate buffer\n");
            goto done;
        }
        printk("<5>RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", nblocks, (nblocks - 1) / per_disk + 1,
               nblocks > per_disk ? "s" : "");
        static const char rotator[4] = {'|', '/', '-', '\\'};
        int rotate = 0;
        for (int i = 0; i < nblocks; i++) {
            if (i && i % per_disk == 0) {
                printk("done disk #%d.\n", i / per_disk);
                __invalidate_buffers(device, 0);
                release_device(in);
                printk("Please insert disk #%d and press ENTER\n", i / per_disk + 1);
                console_wait_key();
                in.open = in.f.f_op->open(in.ino, &in.f) == 0;
                if (!in.open) {
                    printk("Error opening disk.\n");
                    kfree(buf);
                    goto done;
                }
                in.f.f_pos = 0;
                rotate = 0;
                printk("Loading disk #%d... ", i / per_disk + 1);
            }
            (void)read_in(&in.f, buf, 1024);
            (void)write_out(&out.f, buf, 1024);
            if (!(i % 16)) {
                printk("%c\b", rotator[rotate & 3]);
                rotate++;
            }
        }
        printk("done.\n");
        kfree(buf);
        loaded = true;
    }
done:
    if (loaded) {
        __invalidate_buffers(device, 0);
        ROOT_DEV = MKDEV(RAMDISK_MAJOR, unit);
        memset(root_name, 0, sizeof root_name);
        strcpy(root_name, "rd/0");
    }
    put_device(in);
    put_device(out); // writes the RAM disk's blocks back into its protected buffers
}

__init void rd_load_disk(int n)
{
    if (!rd_doload || MAJOR(ROOT_DEV) != FLOPPY_MAJOR)
        return;
    if (rd_prompt) {
        printk("<5>VFS: Insert root floppy disk to be loaded into RAM disk and press ENTER\n");
        console_wait_key();
    }
    rd_load_image(ROOT_DEV, rd_image_start, n);
}

} // namespace

extern "C" {

int identify_ramdisk_image(kdev_t device, filp* in, int start_block)
{
    unsigned char* buf = (unsigned char*)kmalloc(512, ALLOC_KERNEL);
    if (!buf)
        return -1;
    memset(buf, 0xe5, 512);
    int nblocks = -1;
    seek_to(in, (loff_t)start_block * 1024);
    (void)read_in(in, buf, 512);
    if (buf[0] == 0x1f && (buf[1] == 0x8b || buf[1] == 0x9e)) {
        printk("<5>RAMDISK: Compressed image found at block %d\n", start_block);
        nblocks = 0;
    } else if (!memcmp(buf, "-rom1fs-", 8)) {
        printk("<5>RAMDISK: romfs filesystem found at block %d\n", start_block);
        nblocks = (int)((be32(buf + 8) + 1023) >> 10);
    } else {
        memset(buf, 0xe5, 512);
        seek_to(in, ((loff_t)start_block + 1) * 1024);
        (void)read_in(in, buf, 512);
        unsigned minix_magic = le16(buf + 16);
        if (minix_magic == 0x137f || minix_magic == 0x138f) {
            printk("<5>RAMDISK: Minix filesystem found at block %d\n", start_block);
            unsigned shift = le16(buf + 10);
            nblocks = shift > 15 ? -1 : (int)(le16(buf + 2) << shift);
        } else if (le16(buf + 56) == 0xef53) {
            printk("<5>RAMDISK: ext2 filesystem found at block %d\n", start_block);
            // The count is of the volume's own blocks: 1 KB << log size.
            unsigned long count = le32(buf + 4), log = le32(buf + 24);
            nblocks = log > 6 || count > (0x7fffffffUL >> log) ? -1 : (int)(count << log);
        } else {
            printk("<5>RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
        }
    }
    // A size field no disk could hold would pass every later check as a
    // negative count.
    if (nblocks < -1)
        nblocks = -1;
    seek_to(in, (loff_t)start_block * 1024);
    kfree(buf);
    return nblocks;
}

int crd_load(filp* in, filp* out)
{
    crd_files files = {in, out};
    return gunzip_stream(crd_read, crd_write, &files);
}

__init void rd_load(void)
{
    rd_load_disk(0);
}

__init void rd_load_secondary(void)
{
    rd_load_disk(1);
}

} // extern "C"
