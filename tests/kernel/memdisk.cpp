// TEST IMAGE ONLY: the memory disk driver (see memdisk.h).
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/kernel.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

// A block driver whose disks are arrays in memory. Submitted buffers are checked, appended to a
// read or a write list and left there until the tq_disk task queue runs; run_requests then takes
// both lists, copies the data and reports each result through the buffer's b_end_io. The lists are
// shared between submission and completion, so both sides touch them only with interrupts off.
// memdisk_init ties the driver to its major, and the memdisk_fail_* and write-protect variables
// let a test provoke errors.
extern "C" unsigned char memdisk0_image[], memdisk0_image_end[];
extern "C" unsigned char ext2_1k_image[], ext2_1k_image_end[], ext2_4k_image[], ext2_4k_image_end[];

#define EXT2_VARIANT(v) extern "C" const unsigned char ext2_##v##_image[], ext2_##v##_image_end[];
// One list of names feeds both the image declarations and the lookup table in
// memdisk_ext2_variant, so the two cannot drift apart.
#define EXT2_VARIANTS(X) X(full) X(bad_magic) X(bad_incompat) X(rocompat) X(rev2) X(bad_gdt) X(bad_block) X(bad_zone) \
    X(bad_dirent) X(unclean) X(errors_ro) X(map_loop) X(bad_name) X(bad_reclen)
EXT2_VARIANTS(EXT2_VARIANT)

namespace {

// Indexed by minor: 4 units of 64 minors give 256 entries, and minor 65 is partition 1 of unit 1.
hd_struct parts[MEMDISK_UNITS << MEMDISK_SHIFT];
int sizes[MEMDISK_UNITS << MEMDISK_SHIFT];
unsigned char scratch[MEMDISK1_SECTORS * 512];

// Taken requests by direction, oldest first, until tq_disk runs.
struct request_list {
    buffer_head* head;
    buffer_head** tail;
};
// An empty list's tail points at its own head, so appending needs no special case for the first
// request.
request_list pending[2] = {{nullptr, &pending[0].head}, {nullptr, &pending[1].head}};
task_queue_entry unplug;

// A write-protected medium refuses opens for writing, as a floppy's does.
int memdisk_open(inode* ino, filp* file)
{
    unsigned int unit = MINOR(ino->i_rdev) >> MEMDISK_SHIFT;
    if ((file->f_mode & FMODE_WRITE) && (memdisk_write_protected & (1u << unit)))
        return -EROFS;
    return 0;
}

block_device_operations memdisk_bdops = {
    .open = memdisk_open,
};

bool transfer(int rw, buffer_head* bh)
{
    unsigned int minor = MINOR(bh->b_rdev);
    unsigned int unit = minor >> MEMDISK_SHIFT;
    unsigned long sectors;
    unsigned char* mem = memdisk_unit(unit, &sectors);
    unsigned long count = bh->b_size >> 9;
    const hd_struct* p = parts + minor;
    // b_rsector counts from the start of the partition. With nr_sects 100, a 1 KB buffer (2
    // sectors) at sector 98 just fits and one at 99 fails. The second test holds the partition
    // itself to the unit's memory.
    if (!mem || bh->b_rsector + count > p->nr_sects || p->start_sect + bh->b_rsector + count > sectors)
        return false;
    // Out-of-range requests have already returned, so they do not use up a forced failure; reads
    // and writes both do.
    if (memdisk_fail_next > 0) {
        memdisk_fail_next--;
        return false;
    }
    if (rw == WRITE && memdisk_fail_writes)
        return false;
    unsigned char* at = mem + ((p->start_sect + bh->b_rsector) << 9);
    if (rw == WRITE)
        memcpy(at, bh->b_data, bh->b_size);
    else
        memcpy(bh->b_data, at, bh->b_size);
    return true;
}

// The "interrupt": every pending request completes.
void run_requests(void*)
{
    unsigned long f = local_irq_save();
    for (int rw = READ; rw <= WRITE; rw++) {
        buffer_head* list = pending[rw].head;
        // The list is emptied before any completion runs, so a request submitted from b_end_io
        // starts a new list instead of joining the one being walked.
        pending[rw] = {nullptr, &pending[rw].head};
        while (buffer_head* bh = list) {
            // The link is read and cleared before b_end_io, after which the buffer may be queued
            // again.
            list = bh->b_reqnext;
            bh->b_reqnext = nullptr;
            bh->b_end_io(bh, transfer(rw, bh));
        }
    }
    local_irq_restore(f);
}

int memdisk_make_request(request_queue*, int rw, buffer_head* bh)
{
    if (!blk_buffer_checks(&rw, bh))
        return 0;
    memdisk_requests++;
    // The check above gets rw by address and may change it; whatever is not WRITE afterwards
    // queues as a read.
    request_list* l = &pending[rw == WRITE ? WRITE : READ];
    unsigned long f = local_irq_save();
    bh->b_reqnext = nullptr;
    *l->tail = bh;
    l->tail = &bh->b_reqnext;
    local_irq_restore(f);
    queue_task(&unplug, &tq_disk);
    return 0;
}

} // namespace

extern "C" {

gendisk memdisk_gendisk = {
    .major = MEMDISK_MAJOR,
    .major_name = "tmd",
    .minor_shift = MEMDISK_SHIFT,
    .max_p = 1 << MEMDISK_SHIFT,
    .part = parts,
    .sizes = sizes,
    .nr_real = MEMDISK_UNITS,
    .fops = &memdisk_bdops,
};
int memdisk_blksizes[256];
unsigned long memdisk_requests;
int memdisk_fail_next;
int memdisk_fail_writes;
unsigned int memdisk_write_protected;

unsigned char* memdisk_unit(int unit, unsigned long* sectors)
{
    if (unit == 0) {
        *sectors = (unsigned long)(memdisk0_image_end - memdisk0_image) >> 9;
        return memdisk0_image;
    }
    if (unit == 1) {
        *sectors = MEMDISK1_SECTORS;
        return scratch;
    }
    if (unit == MEMDISK_EXT2_1K) {
        *sectors = (unsigned long)(ext2_1k_image_end - ext2_1k_image) >> 9;
        return ext2_1k_image;
    }
    if (unit == MEMDISK_EXT2_4K) {
        *sectors = (unsigned long)(ext2_4k_image_end - ext2_4k_image) >> 9;
        return ext2_4k_image;
    }

    *sectors = 0;
    return nullptr;
}

const unsigned char* memdisk_ext2_variant(const char* name, unsigned long* bytes)
{
    struct variant {
        const char* name;
        const unsigned char *start, *end;
    };
#define EXT2_ROW(v) {#v, ext2_##v##_image, ext2_##v##_image_end},
    static const variant table[] = {EXT2_VARIANTS(EXT2_ROW)};
    for (const variant& v : table)
        if (!strcmp(v.name, name)) {
            *bytes = (unsigned long)(v.end - v.start);
            return v.start;
        }
    *bytes = 0;
    return nullptr;
}

void memdisk_init(void)
{
    if (register_blkdev(MEMDISK_MAJOR, "tmd", &memdisk_bdops))
        panic("memdisk: major %d taken", MEMDISK_MAJOR);
    unplug.routine = run_requests;
    blk_queue_make_request(&blk_dev[MEMDISK_MAJOR].request_queue, memdisk_make_request);
    blksize_size[MEMDISK_MAJOR] = memdisk_blksizes;
    read_ahead[MEMDISK_MAJOR] = 8;
    memdisk_gendisk.next = gendisk_head;
    gendisk_head = &memdisk_gendisk;
    // Whole-unit minors span their unit until a table says more.
    unsigned long sectors;
    // Counts down so that sectors is left holding unit 0's size, which register_disk needs below.
    for (int u = MEMDISK_UNITS - 1; u >= 0; u--) {
        memdisk_unit(u, &sectors);
        parts[u << MEMDISK_SHIFT].nr_sects = sectors;
        // sizes is in 1 KB units: the 512 scratch sectors become 256.
        sizes[u << MEMDISK_SHIFT] = (int)(sectors >> 1);
    }
    register_disk(&memdisk_gendisk, MKDEV(MEMDISK_MAJOR, 0), 1 << MEMDISK_SHIFT, &memdisk_bdops, (long)sectors);
}

} // extern "C"
