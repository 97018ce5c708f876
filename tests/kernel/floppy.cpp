// TEST IMAGE ONLY: the floppy stand-in (see floppy.h).
#include <abi/errno.h>
#include <floppy.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>

namespace {

constexpr unsigned IDE_MAJOR = 3;

int sizes[256];
bool root_here;

// A unit is there when its partition is: its size is the partition's.
int floppy_open(inode* ino, filp*)
{
    unsigned minor = MINOR(ino->i_rdev);
    int* ide = blk_size[IDE_MAJOR];
    if (!ide || !ide[minor])
        return -ENXIO;
    sizes[minor] = ide[minor];
    return 0;
}

block_device_operations floppy_bdops = {
    .open = floppy_open,
};

// Passed on: the same sector of the partition of the same number.
int floppy_make_request(request_queue*, int, buffer_head* bh)
{
    bh->b_rdev = MKDEV(IDE_MAJOR, MINOR(bh->b_rdev));
    return 1;
}

} // namespace

extern "C" {

void test_floppy_init(void)
{
    if (register_blkdev(FLOPPY_MAJOR, "tfd", &floppy_bdops))
        panic("tfd: major %d taken", FLOPPY_MAJOR);
    blk_queue_make_request(&blk_dev[FLOPPY_MAJOR].request_queue, floppy_make_request);
    blk_size[FLOPPY_MAJOR] = sizes;
    root_here = MAJOR(ROOT_DEV) == FLOPPY_MAJOR;
}

bool test_floppy_root(void)
{
    return root_here;
}

} // extern "C"
