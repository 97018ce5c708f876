// What the kernel calls of the block drivers, which are not built yet. The
// boot-option handlers are final: they record their settings for the RAM
// disk, loop and IDE drivers to read. Each stand-in keeps its final name and
// signature; its tag says what the real one does (`make standins` lists
// them).
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/bug.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

extern "C" const char* bdevname(kdev_t dev);

namespace {

// A failed check fails the whole array: nothing is written, and every
// waiter is woken with the buffer not up to date.
void fail_all(int nr, buffer_head** bhs)
{
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (test_and_clear_buffer_bit(bh, BH_Dirty))
            refile_buffer(bh);
        bh->b_end_io(bh, 0);
    }
}

void complete_now(buffer_head* bh)
{
    bh->b_end_io(bh, buffer_uptodate(bh));
}

// One locked buffer to its queue, or completed at once when there is
// nothing to transfer.
void submit(request_queue* q, int rw, buffer_head* bh)
{
    unsigned int major = MAJOR(bh->b_rdev), minor = MINOR(bh->b_rdev);
    unsigned long count = bh->b_size >> 9, sector = bh->b_rsector;
    if (major < MAX_BLKDEV && blk_size[major]) {
        // The last sector of the device is 2 * KB - 1: a transfer may end
        // there and no further.
        unsigned long limit = 2UL * (unsigned long)blk_size[major][minor];
        if (limit < count || limit - count < sector) {
            bh->b_state &= (1UL << BH_Lock) | (1UL << BH_Mapped);
            if (blk_size[major][minor]) {
                printk("<6>attempt to access beyond end of device\n");
                printk("<6>%s: rw=%d, want=%d, limit=%d\n", bdevname(bh->b_rdev), rw, (int)((sector + count) >> 1),
                       blk_size[major][minor]);
            }
            return complete_now(bh);
        }
    }
    switch (rw) {
    case WRITE:
        if (!test_and_clear_buffer_bit(bh, BH_Dirty))
            return complete_now(bh); // nothing to write
        refile_buffer(bh);
        break;
    case WRITERAW:
        if (test_and_clear_buffer_bit(bh, BH_Dirty))
            refile_buffer(bh);
        rw = WRITE;
        break;
    default: // READ, READA
        if (buffer_uptodate(bh))
            return complete_now(bh);
        rw = READ;
        break;
    }
    if (!buffer_mapped(bh))
        BUG();
    q->make_request(q, rw, bh);
}

} // namespace

extern "C" {

// STANDIN ll_rw_block: the request layer's entry for buffer transfers. Real: turns buffers
// into merged requests on the device's queue, plugged until tq_disk runs,
// and calls the driver's request function. Now: the checks, the locking
// and the end-of-device test are done; each buffer then goes straight to
// the queue's make_request_fn, and a queue without one counts as no device.
static void __ll_rw_block(int rw, int nr, buffer_head** bhs, bool haslock)
{
    if (nr <= 0)
        return;
    if (rw != READ && rw != WRITE && rw != READA && rw != WRITERAW)
        BUG();
    kdev_t dev = bhs[0]->b_dev;
    request_queue* q = blk_get_queue(dev);
    int correct = block_size_of(dev);
    if (!q || !q->make_request) {
        printk("<3>ll_rw_block: Trying to read nonexistent block-device %s (%ld)\n", bdevname(dev),
               (long)bhs[0]->b_blocknr);
        return fail_all(nr, bhs);
    }
    for (int i = 0; i < nr; i++) {
        if (bhs[i]->b_size != correct) {
            printk("<5>ll_rw_block: device %s: only %d-char blocks implemented (%u)\n", bdevname(dev), correct,
                   (unsigned)bhs[i]->b_size);
            return fail_all(nr, bhs);
        }
    }
    if ((rw & WRITE) && is_read_only(dev)) {
        printk("<5>Can't write to read-only device %s\n", bdevname(dev));
        return fail_all(nr, bhs);
    }
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (haslock) {
            if (!buffer_locked(bh))
                BUG();
        } else if (test_and_set_buffer_bit(bh, BH_Lock)) {
            continue;
        }
        set_buffer_bit(bh, BH_Req);
        bh->b_rdev = bh->b_dev;
        bh->b_rsector = bh->b_blocknr * (bh->b_size >> 9);
        submit(q, rw, bh);
    }
}

void ll_rw_block(int rw, int nr, buffer_head** bhs)
{
    __ll_rw_block(rw, nr, bhs, false);
}

// STANDIN ll_rw_block_locked: ll_rw_block for buffers the caller has locked already.
void ll_rw_block_locked(int rw, int nr, buffer_head** bhs)
{
    __ll_rw_block(rw, nr, bhs, true);
}

int max_loop; // 0: the loop driver's default
int ramdisk_start;
int load_ramdisk;
int prompt_ramdisk;
int ramdisk_size;
int ramdisk_blocksize;
const char* ide_boot_words[8];
int ide_boot_word_count;

static int number(const char* s)
{
    return (int)simple_strtol(s, nullptr, 0);
}

__init int max_loop_option(char* rest)
{
    max_loop = number(rest);
    return 1;
}

__init int ramdisk_start_option(char* rest)
{
    ramdisk_start = number(rest);
    return 1;
}

__init int load_ramdisk_option(char* rest)
{
    load_ramdisk = number(rest) & 3;
    return 1;
}

__init int prompt_ramdisk_option(char* rest)
{
    prompt_ramdisk = number(rest) & 1;
    return 1;
}

// "ramdisk=" and "ramdisk_size=" both land here.
__init int ramdisk_size_option(char* rest)
{
    ramdisk_size = number(rest);
    return 1;
}

__init int ramdisk_blocksize_option(char* rest)
{
    ramdisk_blocksize = number(rest);
    return 1;
}

// STANDIN ide_translate_geometry: the IDE driver's BIOS-geometry and overlay remapping for the
// partition reader. No IDE driver yet, and for any other disk it changes
// nothing: 0.
int ide_translate_geometry(kdev_t dev, int mode, unsigned int heads, const char* label)
{
    return 0;
}

// STANDIN ide_option: sees every word that reaches its slot. Real: the IDE driver parses words
// beginning "ide", "idebus", "hdxlun" or "hd". Now: records them for it.
// Never consumes a word.
__init int ide_option(char* word)
{
    // "idebus" and "hdxlun" are covered by the shorter prefixes.
    bool ide_word = (word[0] == 'i' && word[1] == 'd' && word[2] == 'e') || (word[0] == 'h' && word[1] == 'd');
    if (ide_word && ide_boot_word_count < 8)
        ide_boot_words[ide_boot_word_count++] = word;
    return 0;
}

} // extern "C"

__setup("max_loop=", max_loop_option);
__setup("ramdisk_start=", ramdisk_start_option);
__setup("load_ramdisk=", load_ramdisk_option);
__setup("prompt_ramdisk=", prompt_ramdisk_option);
__setup_slot(13, "ramdisk=", ramdisk_size_option);
__setup_slot(14, "ramdisk_size=", ramdisk_size_option);
__setup("ramdisk_blocksize=", ramdisk_blocksize_option);
__setup("", ide_option);
