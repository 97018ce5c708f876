// Block-device files: the registry of block drivers, the records of the
// devices in use, and the file operations of device nodes, which move data
// through the buffer cache a block at a time.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

constexpr int BDEV_HASH_SIZE = 64;
list_head bdev_hashtable[BDEV_HASH_SIZE];
kmem_cache* bdev_cachep;

struct blkdev_entry {
    const char* name;
    block_device_operations* bdops;
};
blkdev_entry blkdevs[MAX_BLKDEV];

// At most this many blocks are in flight for one call: the read ring and
// the list of synchronous writes.
constexpr int NBUF = 64;

unsigned int bdev_hash(kdev_t dev)
{
    unsigned int d = dev;
    return (d + (d >> 6) + (d >> 12)) & (BDEV_HASH_SIZE - 1);
}

void init_bdev_once(void* obj, kmem_cache*, unsigned long flags)
{
    if ((flags & (CTOR_CONSTRUCT)) == CTOR_CONSTRUCT) {
        bdev* bd = (bdev*)obj;
        memset(bd, 0, sizeof *bd);
        sema_init(&bd->bd_sem, 1);
    }
}

bdev* bdfind(kdev_t dev, list_head* head)
{
    for (list_head* p = head->next; p != head; p = p->next) {
        bdev* bd = list_entry(p, bdev, bd_hash);
        if (bd->bd_dev == dev) {
            unsigned long f = local_irq_save();
            bd->bd_count++;
            local_irq_restore(f);
            return bd;
        }
    }
    return nullptr;
}

// A transient inode that carries only the device number, for the driver's
// open and release slots.
inode* device_inode(kdev_t dev)
{
    inode* ino = get_empty_inode();
    if (ino) {
        ino->i_rdev = dev;
        ino->i_dev = dev;
    }
    return ino;
}

// Open with the device's semaphore held.
int do_open(bdev* bd, inode* ino, filp* file)
{
    if (!bd->bd_op)
        bd->bd_op = get_blkfops(MAJOR(bd->bd_dev));
    if (!bd->bd_op)
        return -ENODEV;
    int ret = bd->bd_op->open ? bd->bd_op->open(ino, file) : 0;
    if (!ret) {
        unsigned long f = local_irq_save();
        bd->bd_openers++;
        local_irq_restore(f);
    } else if (!bd->bd_openers) {
        bd->bd_op = nullptr;
    }
    return ret;
}

struct device_geometry {
    int size;   // bytes per block
    int bits;   // log2 of size
};

device_geometry block_geometry(kdev_t dev)
{
    int size = 1024;
    int* sizes = blksize_size[MAJOR(dev)];
    if (sizes && sizes[MINOR(dev)])
        size = sizes[MINOR(dev)];
    int bits = 0;
    while ((1 << bits) < size)
        bits++;
    return {size, bits};
}

// Write and wait for the buffers of a synchronous write; false when one
// of them failed.
bool write_and_wait(buffer_head** list, int n)
{
    bool ok = true;
    ll_rw_block(WRITE, n, list);
    for (int i = 0; i < n; i++) {
        wait_on_buffer(list[i]);
        if (!buffer_uptodate(list[i]))
            ok = false;
        brelse(list[i]);
    }
    return ok;
}

// Bytes copied from user memory into dst, by way of a stack buffer, so
// that a fault part way leaves dst past the copied bytes as it was (the
// copy routine clears what it could not fill).
size_t copy_from_user_keep(char* dst, const char* src, size_t n)
{
    char bounce[256];
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < sizeof bounce ? n - done : sizeof bounce;
        size_t left = copy_from_user(bounce, src + done, chunk);
        memcpy(dst + done, bounce, chunk - left);
        done += chunk - left;
        if (left)
            break;
    }
    return done;
}

// Read ahead n - 1 blocks after bh's with it, then wait for bh. False when
// a head could not be had or bh is still not up to date; bh is then
// released.
bool read_for_write(filp* file, buffer_head* bh, kdev_t dev, int block, int size_blocks, device_geometry g)
{
    int n = 1;
    if (file->f_ra_flag && read_ahead[MAJOR(dev)]) {
        n = read_ahead[MAJOR(dev)] / (g.size / 512) / 2;
        if (block + n > size_blocks)
            n = size_blocks - block;
        if (n > NBUF)
            n = NBUF;
        if (n < 1)
            n = 1;
    }
    buffer_head* list[NBUF];
    list[0] = bh;
    for (int i = 1; i < n; i++) {
        list[i] = getblk(dev, block + i, g.size);
        if (!list[i]) {
            n = i;
            break;
        }
    }
    ll_rw_block(READ, n, list);
    for (int i = 1; i < n; i++)
        brelse(list[i]);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        brelse(bh);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

file_operations def_blk_fops = {
    .read = block_read,
    .write = block_write,
    .ioctl = blkdev_ioctl,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = block_fsync,
};

__init void bdev_cache_init(void)
{
    for (auto& h : bdev_hashtable)
        list_init(&h);
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev), 0, CACHE_HWALIGN, init_bdev_once, nullptr);
    if (!bdev_cachep)
        panic("cannot create bdev slab cache");
}

bdev* bdget(kdev_t dev)
{
    list_head* head = bdev_hashtable + bdev_hash(dev);
    if (bdev* bd = bdfind(dev, head))
        return bd;
    bdev* nw = (bdev*)kmem_cache_alloc(bdev_cachep, ALLOC_KERNEL);
    if (!nw)
        return nullptr;
    nw->bd_count = 1;
    nw->bd_dev = dev;
    nw->bd_op = nullptr;
    nw->bd_openers = 0;
    // The allocation may have slept while another task added the device.
    if (bdev* bd = bdfind(dev, head)) {
        kmem_cache_free(bdev_cachep, nw);
        return bd;
    }
    list_add(&nw->bd_hash, head);
    return nw;
}

void bdput(bdev* bd)
{
    unsigned long f = local_irq_save();
    int left = --bd->bd_count;
    local_irq_restore(f);
    if (left)
        return;
    if (bd->bd_openers)
        BUG();
    list_del_init(&bd->bd_hash);
    kmem_cache_free(bdev_cachep, bd);
}

int register_blkdev(unsigned int major, const char* name, block_device_operations* bdops)
{
    if (major == 0) {
        for (major = MAX_BLKDEV - 1; major > 0; major--) {
            if (!blkdevs[major].bdops) {
                blkdevs[major] = {name, bdops};
                return (int)major;
            }
        }
        return -EBUSY;
    }
    if (major >= MAX_BLKDEV)
        return -EINVAL;
    if (blkdevs[major].bdops && blkdevs[major].bdops != bdops)
        return -EBUSY;
    blkdevs[major] = {name, bdops};
    return 0;
}

int unregister_blkdev(unsigned int major, const char* name)
{
    if (major >= MAX_BLKDEV || !blkdevs[major].bdops || strcmp(blkdevs[major].name, name))
        return -EINVAL;
    blkdevs[major] = {nullptr, nullptr};
    return 0;
}

block_device_operations* get_blkfops(unsigned int major)
{
    return major > 0 && major < MAX_BLKDEV ? blkdevs[major].bdops : nullptr;
}

const char* get_blkdev_name(unsigned int major)
{
    return major < MAX_BLKDEV && blkdevs[major].bdops ? blkdevs[major].name : nullptr;
}

int blkdev_get(bdev* bd, unsigned int mode, unsigned int flags, int kind)
{
    down(&bd->bd_sem);
    int ret;
    inode* ino = device_inode(bd->bd_dev);
    if (!ino) {
        ret = -ENOMEM;
    } else {
        dentry fake_dentry = {};
        fake_dentry.d_inode = ino;
        filp fake_file = {};
        fake_file.f_dentry = &fake_dentry;
        fake_file.f_mode = mode;
        fake_file.f_flags = flags;
        ret = do_open(bd, ino, &fake_file);
        iput(ino);
    }
    up(&bd->bd_sem);
    return ret;
}

int blkdev_open(inode* ino, filp* file)
{
    bdev* bd = ino->i_bdev;
    down(&bd->bd_sem);
    int ret = do_open(bd, ino, file);
    up(&bd->bd_sem);
    return ret;
}

int blkdev_put(bdev* bd, int kind)
{
    kdev_t dev = bd->bd_dev;
    int ret = 0;
    down(&bd->bd_sem);
    if (kind == BDEV_FILE || kind == BDEV_FS)
        fsync_dev(dev);
    unsigned long f = local_irq_save();
    int openers = --bd->bd_openers;
    local_irq_restore(f);
    if (!openers)
        __invalidate_buffers(dev, 0);
    if (bd->bd_op && bd->bd_op->release) {
        inode* ino = device_inode(dev);
        if (ino) {
            ret = bd->bd_op->release(ino, nullptr);
            iput(ino);
        } else {
            ret = -ENOMEM;
        }
    }
    if (!openers)
        bd->bd_op = nullptr;
    up(&bd->bd_sem);
    return ret;
}

int blkdev_close(inode* ino, filp* file)
{
    return blkdev_put(ino->i_bdev, BDEV_FILE);
}

int blkdev_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    bdev* bd = ino->i_bdev;
    if (bd && bd->bd_op && bd->bd_op->ioctl)
        return bd->bd_op->ioctl(ino, file, cmd, arg);
    return -EINVAL;
}

int block_fsync(filp* file, dentry* d)
{
    return fsync_dev(d->d_inode->i_rdev);
}

int ioctl_by_bdev(bdev* bd, unsigned int cmd, unsigned long arg)
{
    if (!bd->bd_op || !bd->bd_op->ioctl)
        return -EINVAL;
    inode ino = {};
    ino.i_rdev = bd->bd_dev;
    init_waitqueue_head(&ino.i_wait);
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    int ret = bd->bd_op->ioctl(&ino, nullptr, cmd, arg);
    set_addr_limit(limit);
    return ret;
}

int check_disk_change(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    block_device_operations* bdops = major < MAX_BLKDEV ? blkdevs[major].bdops : nullptr;
    if (!bdops || !bdops->check_media_change || !bdops->check_media_change(dev))
        return 0;
    printk(KERN_DEBUG "VFS: Disk change detected on device %s\n", bdevname(dev));
    super_block* sb = get_super(dev);
    if (sb && invalidate_inodes(sb))
        printk("VFS: busy inodes on changed media.\n");
    destroy_buffers(dev);
    if (bdops->revalidate)
        bdops->revalidate(dev);
    return 1;
}

const char* bdevname(kdev_t dev)
{
    static char buffer[32];
    const char* name = get_blkdev_name(MAJOR(dev));
    sprintf(buffer, "%s(%d,%d)", name ? name : "unknown-block", MAJOR(dev), MINOR(dev));
    return buffer;
}

int get_blkdev_list(char* page)
{
    int len = sprintf(page, "\nBlock devices:\n");
    for (int i = 0; i < MAX_BLKDEV; i++)
        if (blkdevs[i].bdops)
            len += sprintf(page + len, "%3d %s\n", i, blkdevs[i].name);
    return len;
}

ssize_t block_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    kdev_t dev = file->f_dentry->d_inode->i_rdev;
    if (is_read_only(dev))
        return -EPERM;
    device_geometry g = block_geometry(dev);
    int block = (int)(*ppos >> g.bits);
    int offset = (int)(*ppos & (g.size - 1));
    int* sizes = blk_size[MAJOR(dev)];
    int size_blocks = sizes ? (int)(((unsigned long long)sizes[MINOR(dev)] << 10) >> g.bits) : 0x7fffffff;
    buffer_head* sync_list[NBUF];
    int nsync = 0;
    ssize_t written = 0;
    ssize_t stop = 0; // why the loop ended early, when nothing was written
    bool io_error = false;

    while (count > 0 && !io_error) {
        if (block >= size_blocks) {
            stop = -ENOSPC;
            break;
        }
        int chars = g.size - offset;
        if ((size_t)chars > count)
            chars = (int)count;
        // A write may be refused for want of memory; waiting could be for
        // ever when the device itself holds the memory (a RAM disk).
        buffer_head* bh = getblk(dev, block, g.size);
        if (!bh) {
            stop = -ENOMEM;
            break;
        }
        if (!buffer_uptodate(bh)) {
            if (chars == g.size) {
                wait_on_buffer(bh);
            } else if (!read_for_write(file, bh, dev, block, size_blocks, g)) {
                stop = -EIO;
                break;
            }
        }
        size_t copied = copy_from_user_keep(bh->b_data + offset, buf, chars);
        if (copied && copied < (size_t)chars && !buffer_uptodate(bh)) {
            // The part not copied must keep the device's data: read the
            // block after all, then take again the bytes the user gave.
            ll_rw_block(READ, 1, &bh);
            wait_on_buffer(bh);
            copied = buffer_uptodate(bh) ? copy_from_user_keep(bh->b_data + offset, buf, copied) : 0;
        }
        if (!copied) {
            // Nothing of the user's: the block stays as the device has it.
            brelse(bh);
            stop = -EFAULT;
            break;
        }
        *ppos += copied;
        written += copied;
        buf += copied;
        count -= copied;
        offset = 0;
        block++;
        mark_buffer_uptodate(bh, 1);
        __mark_buffer_dirty(bh, 0);
        if (file->f_flags & O_SYNC) {
            sync_list[nsync++] = bh;
            if (nsync == NBUF) {
                if (!write_and_wait(sync_list, nsync))
                    io_error = true;
                nsync = 0;
            }
        } else {
            brelse(bh);
        }
        balance_dirty(dev);
        if (copied < (size_t)chars)
            break; // the user buffer ends in a fault
    }
    if (nsync && !write_and_wait(sync_list, nsync))
        io_error = true;
    file->f_ra_flag = 1;
    if (io_error)
        return -EIO;
    return written ? written : stop;
}

ssize_t block_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    kdev_t dev = file->f_dentry->d_inode->i_rdev;
    device_geometry g = block_geometry(dev);
    int* sizes = blk_size[MAJOR(dev)];
    loff_t size = sizes ? (loff_t)sizes[MINOR(dev)] << 10 : (loff_t)0x7fffffff << 10;
    loff_t pos = *ppos;
    loff_t left64 = pos > size ? 0 : size - pos;
    if (left64 > 0x7fffffff)
        left64 = 0x7fffffff;
    if (left64 > (loff_t)count)
        left64 = count;
    ssize_t left = (ssize_t)left64;
    if (left <= 0)
        return 0;

    unsigned long block = (unsigned long)(pos >> g.bits);
    int offset = (int)(pos & (g.size - 1));
    unsigned long size_blocks = (unsigned long)(size >> g.bits);
    unsigned long blocks = (unsigned long)((left + offset + g.size - 1) >> g.bits);
    if (file->f_ra_flag) {
        unsigned long rblocks = (unsigned long)read_ahead[MAJOR(dev)] / (g.size / 512);
        if (blocks < rblocks)
            blocks = rblocks;
    }
    if (block + blocks > size_blocks) {
        blocks = size_blocks - block;
        if (!blocks)
            return 0;
    }

    ssize_t read = 0;
    bool fault = false;
    // Blocks already in the cache are copied straight away (the ring below
    // would take them one at a time just the same); the ring reads the
    // rest, from the first block that is not.
    buffer_head* prev = nullptr; // held until the next block's buffer is had
    while (left > 0) {
        buffer_head* bh = prev ? getblk_next(prev) : nullptr;
        brelse(prev);
        prev = nullptr;
        if (!bh)
            bh = getblk(dev, (int)block, g.size);
        if (!bh)
            break;
        if (!buffer_uptodate(bh) || buffer_locked(bh)) {
            brelse(bh);
            break;
        }
        ssize_t chars = g.size - offset;
        if (chars > left)
            chars = left;
        ssize_t done = chars - (ssize_t)copy_to_user(buf, bh->b_data + offset, chars);
        prev = bh;
        pos += done;
        read += done;
        buf += done;
        left -= chars;
        offset = 0;
        block++;
        blocks--;
        if (done < chars) {
            fault = true;
            left = 0;
        }
    }
    brelse(prev);
    *ppos = pos;

    buffer_head* ring[NBUF];
    buffer_head* request[NBUF];
    unsigned int fill = 0, empty = 0, filled = 0;
    while (left > 0 && blocks) {
        int nreq = 0;
        // Fill: take blocks until one is already cached while none is
        // waiting to be read, or the ring is full.
        while (blocks && filled < NBUF) {
            blocks--;
            buffer_head* bh = getblk(dev, (int)block++, g.size);
            if (!bh) {
                blocks = 0;
                break;
            }
            ring[fill] = bh;
            fill = (fill + 1) % NBUF;
            filled++;
            if (!buffer_uptodate(bh))
                request[nreq++] = bh;
            else if (!nreq)
                break;
        }
        if (nreq)
            ll_rw_block(READ, nreq, request);
        if (!filled)
            break;
        // Empty: while the next buffer is ready.
        do {
            buffer_head* bh = ring[empty];
            wait_on_buffer(bh);
            empty = (empty + 1) % NBUF;
            filled--;
            if (!buffer_uptodate(bh)) {
                brelse(bh);
                left = 0;
                break;
            }
            ssize_t chars = g.size - offset;
            if (chars > left)
                chars = left;
            ssize_t done = chars - (ssize_t)copy_to_user(buf, bh->b_data + offset, chars);
            brelse(bh);
            *ppos += done;
            read += done;
            buf += done;
            left -= chars;
            offset = 0;
            if (done < chars) {
                fault = true;
                left = 0;
                break;
            }
        } while (left > 0 && filled && !buffer_locked(ring[empty]));
        if (!filled && !blocks)
            break;
    }
    while (filled) {
        brelse(ring[empty]);
        empty = (empty + 1) % NBUF;
        filled--;
    }
    if (!read)
        return fault ? -EFAULT : -EIO;
    file->f_ra_flag = 1;
    return read;
}

} // extern "C"
