// Loop units on block major 7. The request function takes each request off
// its queue and moves the first buffer through the unit's transfer to or
// from the backing store: a regular file through its page cache, or a
// block device through the buffer cache. It sleeps on that I/O with
// interrupts on; the request is off the queue meanwhile, so nothing merges
// into it.
#include <abi/blkdev.h>
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/loop.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {
// The number of units, and the bound each minor is checked against before it indexes loop_dev.
// loop_init puts 8 back when the boot option leaves it outside 1 to 255.
int max_loop = 8;
}

namespace {

loop_device* loop_dev;
// Unit sizes in KB, indexed by minor and published through blk_size. figure_loop_size fills an
// entry and loop_clr_fd zeroes it.
int* loop_sizes;
int* loop_blksizes;

// In the transfers, raw is the backing side (page or buffer) and loop is the request's data. READ
// therefore goes raw to loop, and any other command goes loop to raw.
int transfer_none(loop_device*, int cmd, char* raw, char* loop, int size, int)
{
    if (cmd == READ)
        memcpy(loop, raw, size);
    else
        memcpy(raw, loop, size);
    return 0;
}

// The key position restarts every 512 bytes of the call.
int transfer_xor(loop_device* lo, int cmd, char* raw, char* loop, int size, int)
{
    const char* in = cmd == READ ? raw : loop;
    char* out = cmd == READ ? loop : raw;
    const unsigned char* key = lo->lo_key;
    int keysize = lo->lo_key_len;
    // Byte 515 of a call with a 5-byte key uses (515 & 511) % 5 = key[3], where a running position
    // would have used key[0]. Changing this makes existing encrypted images unreadable. The key
    // length must not be zero here, since it is the divisor.
    for (int i = 0; i < size; i++)
        out[i] = (char)(in[i] ^ key[(i & 511) % keysize]);
    return 0;
}

int none_status(loop_device*, const loop_status*)
{
    return 0;
}

// Judges lo_key_len in the unit, not the status argument, so loop_set_status has to store the new
// length before it runs the init hook.
int xor_status(loop_device* lo, const loop_status*)
{
    return lo->lo_key_len <= 0 ? -EINVAL : 0;
}

// Neither built-in cipher sets lock, unlock, release or ioctl. Those members are null, which is
// why callers test each hook before calling it.
loop_cipher none_funcs = {.number = LO_CRYPT_NONE, .transfer = transfer_none, .init = none_status};
loop_cipher xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_status};

// The index is the cipher number. Slots past the built-in two stay null until
// loop_register_transfer fills them.
loop_cipher* xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

// A missing table or a zero entry both mean 1024 bytes, so the result can be used as a divisor. A
// unit stacked on another loop unit gets 1024 this way while loop_blksizes holds zeros.
int block_size_of_backing(kdev_t dev)
{
    int* t = blksize_size[MAJOR(dev)];
    int size = t ? t[MINOR(dev)] : 0;
    return size ? size : 1024;
}

// Must run again whenever the backing or the byte offset changes, since both decide the size.
void figure_loop_size(loop_device* lo)
{
    long size;
    inode* ino = lo->lo_backing_dentry->d_inode;
    if (S_ISREG(ino->i_mode)) {
        loff_t bytes = ino->i_size - lo->lo_byte_offset;
        // Rounds down to whole KB: a 10000-byte file with offset 512 leaves 9488 bytes and gives
        // 9. An offset past the end gives 0, not a negative size.
        size = bytes > 0 ? (long)(bytes >> 10) : 0;
    } else {
        int* t = blk_size[MAJOR(lo->lo_backing_dev)];
        // A backing device without a size table has no known end, so the unit gets a very large
        // size and leaves range errors to the backing device.
        size = t ? t[MINOR(lo->lo_backing_dev)] - (lo->lo_byte_offset >> 10) : 0x40000000;
        if (size < 0)
            size = 0;
    }
    loop_sizes[lo->lo_index] = (int)size;
}

// ---- file-backed transfers ----

int loop_file_write(loop_device* lo, char* data, int len, loff_t pos, int blksize)
{
    filp* file = lo->lo_backing_file;
    inode* ino = file->f_dentry->d_inode;
    address_space* mapping = ino->i_mapping;
    const address_space_operations* aops = mapping->a_ops;
    int err = 0;
    // Held over the whole buffer, so other writers that take the inode's semaphore cannot
    // interleave with this one or change the file's size midway.
    down(&ino->i_sem);
    while (len > 0) {
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        // Each pass stays within one page. With 4096-byte pages, 1024 bytes at position 3584
        // become 512 bytes at the end of page 0 and 512 at the start of page 1.
        int size = (int)(PAGE_SIZE - offset);
        if (size > len)
            size = len;
        page* p = grab_cache_page(mapping, index);
        if (!p) {
            err = -ENOMEM;
            break;
        }
        if ((err = aops->prepare_write(file, p, offset, offset + size)) == 0) {
            // The block number within the file, given to ciphers that vary by position. With
            // 4096-byte pages and 1024-byte blocks, index 3 and offset 2048 give 3 * 4 + 2 = 14.
            // lo_read_actor must compute the same number, or data written could not be read back.
            int iv = (int)(index * (PAGE_SIZE / blksize) + offset / blksize);
            if (lo->lo_transfer(lo, WRITE, (char*)page_address(p) + offset, data, size, iv)) {
                printk("<3>loop: transfer error block %ld\n", (long)index);
                p->flags &= ~(1UL << PG_uptodate);
                err = -EIO;
            }
            // Runs even after a failed transfer, because a prepare_write that succeeded needs its
            // commit. The transfer's error takes precedence over the commit's result.
            int c = aops->commit_write(file, p, offset, offset + size);
            if (!err)
                err = c;
        }
        // Reached on success and on error alike, so the lock and the reference from
        // grab_cache_page are given back before the loop is left.
        unlock_page(p);
        put_page(p);
        if (err)
            break;
        data += size;
        len -= size;
        pos += size;
    }
    up(&ino->i_sem);
    return err;
}

// Carries the unit and block size through do_generic_file_read, which passes its actor nothing but
// the descriptor.
struct lo_read_data {
    read_descriptor desc; // first: the actor is handed its address
    loop_device* lo;
    int blksize;
};

int lo_read_actor(read_descriptor* desc, page* p, unsigned long offset, unsigned long size)
{
    lo_read_data* d = (lo_read_data*)desc;
    // The page may offer more than the request still wants. Without this clamp the transfer would
    // write past the end of the request's buffer.
    if (size > desc->count)
        size = desc->count;
    int iv = (int)(p->index * (PAGE_SIZE / d->blksize) + offset / d->blksize);
    if (d->lo->lo_transfer(d->lo, READ, (char*)page_address(p) + offset, desc->buf, (int)size, iv)) {
        printk("<3>loop: transfer error block %ld\n", (long)p->index);
        // The return value of 0 does not carry the failure. loop_file_read finds it here, and
        // looks at it before the byte count.
        desc->error = -EINVAL;
        return 0;
    }
    desc->count -= size;
    desc->written += size;
    desc->buf += size;
    return (int)size;
}

int loop_file_read(loop_device* lo, char* data, int len, loff_t pos, int blksize)
{
    lo_read_data d = {{0, (size_t)len, data, 0}, lo, blksize};
    // The position is this function's own copy of pos, so the backing file's f_pos plays no part
    // and each request names its own place.
    do_generic_file_read(lo->lo_backing_file, &pos, &d.desc, lo_read_actor);
    if (d.desc.error)
        return d.desc.error;
    return d.desc.written == (size_t)len ? 0 : -EIO; // past the file's end
}

// ---- device-backed transfers ----

int loop_device_rw(loop_device* lo, request* rq, char* data, int len)
{
    int blksize = block_size_of_backing(lo->lo_backing_dev);
    long block;
    int offset;
    if (blksize < 512) {
        // Blocks smaller than a sector: with 256-byte blocks, sector 5 starts at block 10, and a
        // sector always starts on a block boundary.
        block = (long)(rq->sector * (512 / blksize));
        offset = 0;
    } else {
        // With 4096-byte blocks, sector 13 is block 1 at offset 2560. A byte offset of 2048 then
        // raises the offset to 4608, which carries into block 2 at offset 512.
        block = (long)(rq->sector / (unsigned long)(blksize >> 9));
        offset = (int)(rq->sector % (unsigned long)(blksize >> 9)) << 9;
    }
    block += lo->lo_byte_offset / blksize;
    offset += lo->lo_byte_offset % blksize;
    // One carry is enough: both parts of the sum are below blksize, so the sum is below twice
    // blksize.
    if (offset >= blksize) {
        block++;
        offset -= blksize;
    }
    while (len > 0) {
        buffer_head* bh = getblk(lo->lo_backing_dev, (int)block, blksize);
        if (!bh) {
            printk("<3>loop: device %s: getblk(-, %ld, %d) returned NULL", kdevname(lo->lo_backing_dev), block,
                   blksize);
            return -EIO;
        }
        // A write that covers the whole block skips the read, as all the old contents are
        // replaced. A partial write needs the block first, or the bytes around the new data would
        // be lost.
        if (!buffer_uptodate(bh) && (rq->cmd == READ || offset || len < blksize - offset)) {
            ll_rw_block(READ, 1, &bh);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                brelse(bh);
                return -EIO;
            }
        }
        int size = blksize - offset;
        if (size > len)
            size = len;
        if (lo->lo_transfer(lo, rq->cmd, bh->b_data + offset, data, size, (int)block)) {
            printk("<3>loop: transfer error block %ld\n", block);
            brelse(bh);
            return -EIO;
        }
        if (rq->cmd == WRITE) {
            // The write ends in the buffer cache: the buffer is marked valid and dirty, and the
            // request completes before the data reaches the backing device.
            mark_buffer_uptodate(bh, 1);
            mark_buffer_dirty(bh, 0);
        }
        brelse(bh);
        data += size;
        len -= size;
        // Just the first block can start partway in; each later one is taken from its beginning.
        offset = 0;
        block++;
    }
    return 0;
}

// Completes one buffer. While the request has more, end_that_request_first returns nonzero and the
// request stays queued for the next pass of do_lo_request. The request must be on the queue when
// this is called, since the last buffer unlinks it.
void end_request(request* rq, int uptodate)
{
    if (end_that_request_first(rq, uptodate, "loop"))
        return;
    blkdev_dequeue_request(rq);
    end_that_request_last(rq);
}

// The unit's work on the first buffer: 0 or an error.
int serve(request* rq)
{
    unsigned int minor = MINOR(rq->rq_dev);
    if ((int)minor >= max_loop)
        return -ENODEV;
    loop_device* lo = &loop_dev[minor];
    // LOOP_SET_FD leaves lo_transfer null, so a freshly attached unit refuses I/O until
    // LOOP_SET_STATUS picks a cipher, even the plain one.
    if (!lo->lo_backing_dentry || !lo->lo_transfer)
        return -ENXIO;
    if (rq->cmd == WRITE && (lo->lo_mode_flags & LO_FLAGS_READ_ONLY))
        return -EROFS;
    if (rq->cmd != READ && rq->cmd != WRITE) {
        printk("<3>unknown loop device command (%d)?!?", rq->cmd);
        return -EINVAL;
    }
    char* data = rq->buffer;
    // Covers the current buffer, not the whole request; the rest follows in later passes.
    int len = (int)(rq->current_nr_sectors << 9);
    if (lo->lo_mode_flags & LO_FLAGS_DO_BMAP) {
        int blksize = block_size_of_backing(lo->lo_backing_dev);
        // Widened before the shift: sector 0x800000 is byte 2^32, which a 32-bit shift would turn
        // into 0.
        loff_t pos = ((loff_t)rq->sector << 9) + lo->lo_byte_offset;
        return rq->cmd == WRITE ? loop_file_write(lo, data, len, pos, blksize)
                                : loop_file_read(lo, data, len, pos, blksize);
    }
    return loop_device_rw(lo, rq, data, len);
}

bool lo_request_active;

// Called with interrupts off. The backing I/O it waits for may run
// tq_disk, which can call it again: the outer call serves whatever
// arrives meanwhile.
void do_lo_request(request_queue* q)
{
    // Tested and set with interrupts off, so no interrupt can slip in between the test and the
    // set.
    if (lo_request_active)
        return;
    lo_request_active = true;
    while (!list_empty(&q->queue_head)) {
        request* rq = list_entry(q->queue_head.next, request, queue);
        if (MAJOR(rq->rq_dev) != LOOP_MAJOR)
            panic("loop: request list destroyed");
        if (rq->bh && !buffer_locked(rq->bh))
            panic("loop: block not locked");
        // Has to come before interrupts are enabled, as the queue may change from then on. The
        // request is private to this call until it is linked back.
        blkdev_dequeue_request(rq);
        local_irq_enable();
        int err = serve(rq);
        local_irq_disable();
        if (!err) {
            rq->sector += rq->current_nr_sectors;
            rq->nr_sectors -= rq->current_nr_sectors;
        }
        // Back at the head, so end_request can unlink it, and a request with buffers left is
        // continued before newer ones.
        list_add(&rq->queue, &q->queue_head);
        end_request(rq, !err);
    }
    lo_request_active = false;
}

// ---- attaching and detaching ----

// The backing device may not be this unit, nor a unit whose own backing
// leads back here: its requests would wait for themselves.
bool leads_back(kdev_t backing, kdev_t self)
{
    // With unit 1 already backed by unit 0, attaching unit 0 to unit 1 starts at unit 1, steps to
    // unit 0 and finds itself. The hop limit ends the walk even on a chain that circles without
    // reaching self.
    for (int hops = 0; hops <= max_loop && MAJOR(backing) == LOOP_MAJOR; hops++) {
        if (backing == self)
            return true;
        unsigned int m = MINOR(backing);
        if ((int)m >= max_loop || !loop_dev[m].lo_backing_dentry)
            return false;
        backing = loop_dev[m].lo_backing_dev;
    }
    return false;
}

int loop_set_fd(loop_device* lo, kdev_t dev, unsigned int arg)
{
    if (lo->lo_backing_dentry)
        return -EBUSY;
    // This reference lasts until the out label. What the unit keeps is taken separately, so the
    // caller may close its descriptor afterwards.
    filp* file = fget(arg);
    if (!file)
        return -EBADF;
    int error = -EINVAL;
    inode* ino = file->f_dentry->d_inode;
    bool read_only = !(file->f_mode & FMODE_WRITE);
    if (!ino) {
        printk("<3>loop_set_fd: NULL inode?!?\n");
        goto out;
    }
    if (S_ISBLK(ino->i_mode)) {
        if (leads_back(ino->i_rdev, dev))
            goto out;
        // Keeps the backing device open for as long as it is attached; loop_clr_fd gives it up
        // with blkdev_put.
        error = blkdev_get(ino->i_bdev, file->f_mode, file->f_flags, BDEV_FILE);
        if (error)
            goto out;
        lo->lo_backing_dev = ino->i_rdev;
        lo->lo_mode_flags = 0;
        lo->lo_backing_file = nullptr;
    } else if (S_ISREG(ino->i_mode)) {
        address_space* mapping = ino->i_mapping;
        // For a regular file the check starts from the device its file system lives on, which may
        // itself be a loop unit.
        if (leads_back(ino->i_dev, dev) || !mapping || !mapping->a_ops || !mapping->a_ops->readpage)
            goto out;
        filp* bf = get_empty_filp();
        if (!bf) {
            error = -ENFILE;
            goto out;
        }
        bf->f_mode = file->f_mode;
        bf->f_pos = file->f_pos;
        bf->f_flags = file->f_flags;
        bf->f_owner = file->f_owner;
        bf->f_uid = file->f_uid;
        bf->f_gid = file->f_gid;
        bf->f_dentry = file->f_dentry; // the reference taken below is its
        bf->f_op = file->f_op;
        bf->f_version = file->f_version;
        bf->f_count = 1;
        file_move(bf, ino->i_sb ? &ino->i_sb->s_files : nullptr);
        // Writes through the unit are writes to the file: only what the
        // descriptor allows.
        if (bf->f_mode & FMODE_WRITE) {
            error = get_write_access(ino);
            if (error) {
                // The dentry reference and write access have not been obtained yet. Clearing both
                // fields keeps fput from giving back what this file does not hold.
                bf->f_dentry = nullptr;
                bf->f_mode = 0;
                fput(bf);
                goto out;
            }
        }
        lo->lo_backing_dev = ino->i_dev;
        lo->lo_mode_flags = LO_FLAGS_DO_BMAP;
        lo->lo_backing_file = bf;
        // Such a file can still be read through its page cache, but loop_file_write would have
        // nothing to call, so the unit becomes read-only.
        if (!mapping->a_ops->prepare_write || !mapping->a_ops->commit_write)
            read_only = true;
    } else {
        goto out;
    }
    if (IS_RDONLY(ino) || is_read_only(lo->lo_backing_dev))
        read_only = true;
    if (read_only)
        lo->lo_mode_flags |= LO_FLAGS_READ_ONLY;
    set_device_ro(dev, read_only);
    // For a regular file this reference belongs to lo_backing_file and goes with its fput; for a
    // device the unit holds it itself. loop_clr_fd depends on that split.
    lo->lo_backing_dentry = dget(file->f_dentry);
    lo->lo_transfer = nullptr;
    lo->lo_cipher_ioctl = nullptr;
    figure_loop_size(lo);
    error = 0;
out:
    fput(file);
    return error;
}

int loop_release_xfer(loop_device* lo)
{
    int err = 0;
    if (lo->lo_cipher != 0) {
        loop_cipher* xfer = xfer_funcs[lo->lo_cipher];
        if (xfer) {
            if (xfer->release)
                err = xfer->release(lo);
            if (xfer->unlock)
                xfer->unlock(lo);
        }
        lo->lo_cipher = 0;
    }
    return err;
}

// The caller must have checked that number is in range and its slot filled. Number 0 needs no
// set-up, so its hooks are skipped. The cipher is recorded and locked after init accepts it.
int loop_init_xfer(loop_device* lo, int number, const loop_status* info)
{
    int err = 0;
    if (number != 0) {
        loop_cipher* xfer = xfer_funcs[number];
        if (xfer->init)
            err = xfer->init(lo, info);
        if (!err) {
            lo->lo_cipher = number;
            if (xfer->lock)
                xfer->lock(lo);
        }
    }
    return err;
}

int loop_clr_fd(loop_device* lo, kdev_t dev)
{
    dentry* d = lo->lo_backing_dentry;
    if (!d)
        return -ENXIO;
    // The descriptor issuing the ioctl counts as one user, so 1 means nobody else has the unit
    // open.
    if (lo->lo_users != 1)
        return -EBUSY;
    if (S_ISBLK(d->d_inode->i_mode))
        (void)blkdev_put(d->d_inode->i_bdev, BDEV_FILE);
    lo->lo_backing_dentry = nullptr;
    if (lo->lo_backing_file) {
        fput(lo->lo_backing_file);
        lo->lo_backing_file = nullptr;
    } else {
        dput(d);
    }
    (void)loop_release_xfer(lo);
    lo->lo_transfer = nullptr;
    lo->lo_cipher_ioctl = nullptr;
    lo->lo_backing_dev = 0;
    lo->lo_cipher = 0;
    lo->lo_byte_offset = 0;
    lo->lo_key_len = 0;
    lo->lo_mode_flags = 0;
    memset(lo->lo_key, 0, LO_KEY_SIZE);
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    loop_sizes[lo->lo_index] = 0;
    // Cached blocks of this unit belong to the old backing and would otherwise be served after the
    // next attach.
    __invalidate_buffers(dev, 0);
    return 0;
}

int loop_set_status(loop_device* lo, const loop_status* arg)
{
    // A unit with a key set can be reconfigured by the user who set it or by a holder of
    // CAP_SYS_ADMIN.
    if (lo->lo_key_len > 0 && lo->lo_key_uid != current->uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!lo->lo_backing_dentry)
        return -ENXIO;
    loop_status info;
    if (copy_from_user(&info, arg, sizeof info))
        return -EFAULT;
    // Negative numbers would index before the tables or copy without end.
    if (info.lo_encrypt_key_size < 0 || info.lo_encrypt_key_size > LO_KEY_SIZE || info.lo_offset < 0)
        return -EINVAL;
    int type = info.lo_encrypt_type;
    if (type < 0 || type >= MAX_LO_CRYPT || !xfer_funcs[type])
        return -EINVAL;
    // The old cipher lets go before the new one initialises, so a cipher replaced by itself is
    // released and set up afresh.
    int err = loop_release_xfer(lo);
    if (!err) {
        // The init hook judges the new key, not the one it replaces.
        lo->lo_key_len = info.lo_encrypt_key_size;
        err = loop_init_xfer(lo, type, &info);
        if (err)
            lo->lo_key_len = 0;
    }
    if (err)
        return err;
    lo->lo_byte_offset = info.lo_offset;
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    for (int i = 0; i < LO_NAME_SIZE; i++) {
        lo->lo_file_name[i] = info.lo_name[i];
        if (!info.lo_name[i])
            break;
    }
    lo->lo_transfer = xfer_funcs[type]->transfer;
    lo->lo_cipher_ioctl = xfer_funcs[type]->ioctl;
    lo->lo_key_len = info.lo_encrypt_key_size;
    lo->lo_init_words[0] = info.lo_init[0];
    lo->lo_init_words[1] = info.lo_init[1];
    if (info.lo_encrypt_key_size) {
        memcpy(lo->lo_key, info.lo_encrypt_key, info.lo_encrypt_key_size);
        lo->lo_key_uid = current->uid;
    }
    // The new offset changes how much of the backing remains visible.
    figure_loop_size(lo);
    return 0;
}

int loop_get_status(loop_device* lo, loop_status* arg)
{
    if (!lo->lo_backing_dentry)
        return -ENXIO;
    if (!arg)
        return -EINVAL;
    loop_status info;
    // The whole structure goes to user space, so fields left unset, such as the key for an
    // unprivileged caller, must read as zero and not as old stack contents.
    memset(&info, 0, sizeof info);
    inode* ino = lo->lo_backing_dentry->d_inode;
    info.lo_number = lo->lo_index;
    info.lo_device = ino->i_dev;
    info.lo_inode = ino->i_ino;
    info.lo_rdevice = lo->lo_backing_dev;
    info.lo_offset = lo->lo_byte_offset;
    info.lo_flags = lo->lo_mode_flags;
    memcpy(info.lo_name, lo->lo_file_name, LO_NAME_SIZE);
    info.lo_encrypt_type = lo->lo_cipher;
    if (lo->lo_key_len && capable(CAP_SYS_ADMIN)) {
        info.lo_encrypt_key_size = lo->lo_key_len;
        memcpy(info.lo_encrypt_key, lo->lo_key, lo->lo_key_len);
    }
    return copy_to_user(arg, &info, sizeof info) ? -EFAULT : 0;
}

// The unit of a loop inode, or null after the message the caller's name
// gives.
loop_device* unit_of(inode* ino, const char* who)
{
    if (MAJOR(ino->i_rdev) != LOOP_MAJOR) {
        printk("<4>%s: pseudo-major != %d\n", who, LOOP_MAJOR);
        return nullptr;
    }
    unsigned int minor = MINOR(ino->i_rdev);
    // A minor past the configured count gives null without a message.
    return (int)minor < max_loop ? &loop_dev[minor] : nullptr;
}

int lo_ioctl(inode* ino, filp*, unsigned int cmd, unsigned long arg)
{
    if (!ino)
        return -EINVAL;
    loop_device* lo = unit_of(ino, "lo_ioctl");
    if (!lo)
        return -ENODEV;
    kdev_t dev = ino->i_rdev;
    switch (cmd) {
    case LOOP_SET_FD:
        return loop_set_fd(lo, dev, (unsigned int)arg);
    case LOOP_CLR_FD:
        return loop_clr_fd(lo, dev);
    case LOOP_SET_STATUS:
        return loop_set_status(lo, (const loop_status*)arg);
    case LOOP_GET_STATUS:
        return loop_get_status(lo, (loop_status*)arg);
    case BLKGETSIZE: {
        if (!lo->lo_backing_dentry)
            return -ENXIO;
        if (!arg)
            return -EINVAL;
        // The table holds KB and the ioctl reports 512-byte sectors: 1440 becomes 2880.
        long sectors = (long)loop_sizes[lo->lo_index] << 1;
        return copy_to_user((void*)arg, &sectors, sizeof sectors) ? -EFAULT : 0;
    }
    default:
        // Commands not handled above go to the unit's cipher, if it has an ioctl hook.
        return lo->lo_cipher_ioctl ? lo->lo_cipher_ioctl(lo, (int)cmd, arg) : -EINVAL;
    }
}

int lo_open(inode* ino, filp*)
{
    if (!ino)
        return -EINVAL;
    loop_device* lo = unit_of(ino, "lo_open");
    if (!lo)
        return -ENODEV;
    int type = lo->lo_cipher;
    // Each open takes the cipher's lock once and lo_release undoes it, in addition to the one
    // loop_init_xfer takes.
    if (type && xfer_funcs[type] && xfer_funcs[type]->lock)
        xfer_funcs[type]->lock(lo);
    lo->lo_users++;
    return 0;
}

int lo_release(inode* ino, filp*)
{
    if (!ino)
        return 0;
    loop_device* lo = unit_of(ino, "lo_release");
    if (!lo)
        return 0;
    if (lo->lo_users <= 0) {
        printk("<3>lo_release: refcount(%d) <= 0\n", lo->lo_users);
        return 0;
    }
    lo->lo_users--;
    int type = lo->lo_cipher;
    if (xfer_funcs[type] && xfer_funcs[type]->unlock)
        xfer_funcs[type]->unlock(lo);
    return 0;
}

block_device_operations lo_fops = {
    .open = lo_open,
    .release = lo_release,
    .ioctl = lo_ioctl,
};

} // namespace

extern "C" {

int loop_register_transfer(loop_cipher* funcs)
{
    // The cast turns negative numbers into large ones, so one comparison covers both ends. A
    // filled slot is refused, and must be unregistered first.
    if ((unsigned)funcs->number >= MAX_LO_CRYPT || xfer_funcs[funcs->number])
        return -EINVAL;
    // The table keeps the caller's pointer, so the structure must stay in place until it is
    // unregistered.
    xfer_funcs[funcs->number] = funcs;
    return 0;
}

int loop_unregister_transfer(int number)
{
    if ((unsigned)number >= MAX_LO_CRYPT)
        return -EINVAL;
    // loop_dev is null until loop_init has allocated it; before that there are no units to detach.
    for (int i = 0; loop_dev && i < max_loop; i++) {
        loop_device* lo = &loop_dev[i];
        if (lo->lo_cipher == number) {
            if (xfer_funcs[number] && xfer_funcs[number]->release)
                (void)xfer_funcs[number]->release(lo);
            // Units still using the cipher answer -ENXIO from serve instead of calling into a
            // cipher that is gone.
            lo->lo_transfer = nullptr;
            lo->lo_cipher = 0;
        }
    }
    xfer_funcs[number] = nullptr;
    return 0;
}

__init int loop_init(void)
{
    if (register_blkdev(LOOP_MAJOR, "loop", &lo_fops)) {
        printk("<4>Unable to get major number %d for loop device\n", LOOP_MAJOR);
        return -EIO;
    }
    if (max_loop < 1 || max_loop > 255) {
        printk("<4>loop: invalid max_loop (must be between 1 and 255), using default (8)\n");
        max_loop = 8;
    }
    printk("<6>loop: registered device at major %d\n", LOOP_MAJOR);
    printk("<6>loop: enabling %d loop devices\n", max_loop);
    loop_dev = (loop_device*)kmalloc(max_loop * sizeof(loop_device), ALLOC_KERNEL);
    if (!loop_dev) {
        printk("<3>loop: Unable to create loop_dev\n");
        return -ENOMEM;
    }
    // 256 entries whatever max_loop is, so lookups by minor stay inside the table even for units
    // that do not exist.
    loop_sizes = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    if (!loop_sizes) {
        printk("<3>loop: Unable to create loop_sizes\n");
        kfree(loop_dev);
        return -ENOMEM;
    }
    loop_blksizes = (int*)kmalloc(256 * sizeof(int), ALLOC_KERNEL);
    if (!loop_blksizes) {
        printk("<3>loop: Unable to create loop_blksizes\n");
        kfree(loop_sizes);
        kfree(loop_dev);
        return -ENOMEM;
    }
    request_queue* q = &blk_dev[LOOP_MAJOR].request_queue;
    blk_init_queue(q, do_lo_request);
    // Tells the block layer that the head of the queue is not in use by the driver, which holds
    // because do_lo_request unlinks a request before working on it.
    blk_queue_headactive(q, 0);
    memset(loop_dev, 0, max_loop * sizeof(loop_device));
    for (int i = 0; i < max_loop; i++)
        loop_dev[i].lo_index = i;
    memset(loop_sizes, 0, 256 * sizeof(int));
    memset(loop_blksizes, 0, 256 * sizeof(int));
    blk_size[LOOP_MAJOR] = loop_sizes;
    blksize_size[LOOP_MAJOR] = loop_blksizes;
    // Registered with size 0, as nothing is attached yet; real sizes appear in loop_sizes later.
    for (int i = 0; i < max_loop; i++)
        register_disk(nullptr, MKDEV(LOOP_MAJOR, i), 1, &lo_fops, 0);
    return 0;
}

// Stores the number unchecked; loop_init tests the range. Base 0 also accepts hexadecimal and
// octal.
__init int max_loop_option(char* rest)
{
    max_loop = (int)simple_strtol(rest, nullptr, 0);
    return 1;
}

} // extern "C"

__setup("max_loop=", max_loop_option);
