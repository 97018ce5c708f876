// RAM-disk image identification over a table of image starts written to a
// RAM disk, the RAM disk's open and flush bookkeeping, and the loop
// driver's transfer table.
#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/loop.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/rd.h>
#include <tamro/string.h>

namespace {

// Checks a RAM disk and the loop driver's cipher table from inside the kernel. A table of image
// starts drives the identification case: each entry builds its bytes in memory, they are written
// through the unit's own file, and the block count found is compared with the entry's. The second
// case shares that unit and compares opener counts relative to one another, so it does not depend
// on earlier opens.
constexpr int UNIT = 9;
constexpr kdev_t DEV = MKDEV(RAMDISK_MAJOR, UNIT);

// Makes the node on each call and ignores a failure, since the node may be left from an earlier
// call. The result can be an error pointer, so it needs IS_ERR before use.
filp* open_unit(int flags)
{
    kernel_addr_limit_scope k;
    dentry* n = do_mknod("/rd_test9", S_IFBLK | 0600, DEV);
    if (!IS_ERR(n))
        dput(n);
    return filp_open("/rd_test9", flags, 0);
}

void put_le16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// Low half first: 1441 is 0x5a1 and is stored as a1 05 00 00.
void put_le32(unsigned char* p, unsigned long v)
{
    put_le16(p, v & 0xffff);
    put_le16(p + 2, v >> 16);
}

// make gets the image's first two 1 KB blocks already zeroed and sets only the fields that matter.
// blocks is the expected answer in 1 KB units, with 0 for gzip and -1 for no usable image.
struct image_case {
    const char* name;
    void (*make)(unsigned char* block0, unsigned char* block1);
    int blocks;
};

const image_case image_cases[] = {
    {"gzip", [](unsigned char* b, unsigned char*) { b[0] = 0x1f, b[1] = 0x8b; }, 0},
    {"old gzip", [](unsigned char* b, unsigned char*) { b[0] = 0x1f, b[1] = 0x9e; }, 0},
    {"romfs of 1025 bytes",
     [](unsigned char* b, unsigned char*) {
         memcpy(b, "-rom1fs-", 8);
         // 0x0401 is 1025 bytes, one more than a block, so the size must round up to 2.
         b[8] = 0, b[9] = 0, b[10] = 0x04, b[11] = 0x01; // big-endian 1025
     },
     2},
    {"minix",
     [](unsigned char*, unsigned char* s) {
         put_le16(s + 16, 0x137f);
         put_le16(s + 2, 360);
         // The zone count is shifted by this field: 360 << 2 gives 1440 blocks.
         put_le16(s + 10, 2);
     },
     1440},
    {"minix, 30-character names",
     [](unsigned char*, unsigned char* s) {
         put_le16(s + 16, 0x138f);
         put_le16(s + 2, 100);
     },
     100},
    {"minix with an absurd zone shift", [](unsigned char*, unsigned char* s) {
         put_le16(s + 16, 0x137f);
         put_le16(s + 2, 100);
         put_le16(s + 10, 40);
     },
     -1},
    {"ext2 of 1 KB blocks",
     [](unsigned char*, unsigned char* s) {
         put_le16(s + 56, 0xef53);
         put_le32(s + 4, 1441);
     },
     1441},
    {"ext2 of 4 KB blocks, counted in 1 KB",
     [](unsigned char*, unsigned char* s) {
         put_le16(s + 56, 0xef53);
         put_le32(s + 4, 256);
         // The shift turns 4 KB blocks into 1 KB ones: 256 << 2 is 1024.
         put_le32(s + 24, 2);
     },
     1024},
    {"ext2 with a count no disk holds",
     [](unsigned char*, unsigned char* s) {
         put_le16(s + 56, 0xef53);
         // Shifted by 2 this is 2^32, which 32 bits would cut to 0, the answer for gzip.
         put_le32(s + 4, 0x40000000);
         put_le32(s + 24, 2);
     },
     -1},
    {"nothing", [](unsigned char*, unsigned char*) {}, -1},
};

} // namespace

KTEST(rd_identify_image_formats)
{
    static unsigned char blocks[3 * 1024];
    for (const image_case& c : image_cases) {
        // The array is static, so the previous entry's bytes must go first.
        memset(blocks, 0, sizeof blocks);
        // The image starts at block 1: block 0 holds a gzip magic to miss.
        blocks[0] = 0x1f;
        blocks[1] = 0x8b;
        c.make(blocks + 1024, blocks + 2048);
        filp* f = open_unit(O_RDWR);
        KEXPECT_TRUE(!IS_ERR(f));
        if (IS_ERR(f))
            return;
        kernel_addr_limit_scope k;
        // The write advances this local position, not f_pos, so the f_pos check below sees only
        // what the identification did.
        loff_t pos = 0;
        KEXPECT_EQ(f->f_op->write(f, (char*)blocks, sizeof blocks, &pos), (ssize_t)sizeof blocks);
        int n = identify_ramdisk_image(DEV, f, 1);
        if (n != c.blocks)
            printk("rd_identify_image_formats: %s: %d blocks\n", c.name, n);
        KEXPECT_EQ(n, c.blocks);
        KEXPECT_EQ(f->f_pos, (loff_t)1024); // back at the image's start
        filp_close(f, nullptr);
    }
}

// The first open pins the disk with one opener for good, later ones add
// none of their own beyond their file's; a flush leaves the block size to
// the default.
KTEST(rd_open_pins_once_and_flush_resets_the_block_size)
{
    // Holding this reference keeps the same bdev to count on while both files are closed.
    bdev* bd = bdget(DEV);
    KEXPECT_TRUE(bd != nullptr);
    if (!bd)
        return;
    filp* a = open_unit(O_RDONLY);
    KEXPECT_TRUE(!IS_ERR(a));
    if (IS_ERR(a))
        return;
    // Counts the pin and this file: if that is 2, the second open makes 3 and closing both leaves
    // 1.
    int with_one = bd->bd_openers;
    filp* b = open_unit(O_RDONLY);
    KEXPECT_EQ(bd->bd_openers, with_one + 1);
    filp_close(b, nullptr);
    filp_close(a, nullptr);
    KEXPECT_EQ(bd->bd_openers, with_one - 1); // the pin stays
    a = open_unit(O_RDONLY);
    KEXPECT_EQ(rd_blocksizes[UNIT], 1024);
    KEXPECT_EQ(a->f_op->ioctl(a->f_dentry->d_inode, a, 0x20001261, 0), 0);
    KEXPECT_EQ(rd_blocksizes[UNIT], 0);
    KEXPECT_EQ(block_size_of(DEV), 1024);
    KEXPECT_EQ(a->f_op->ioctl(a->f_dentry->d_inode, a, 0x4242, 0), -EINVAL);
    filp_close(a, nullptr);
    // The flush zeroed this entry, so it is put back for later users of the unit.
    rd_blocksizes[UNIT] = rd_blocksize;
    bdput(bd);
}

namespace {

// Writing adds one to each byte and reading takes it off; the casts wrap, so 0xff is stored as
// 0x00 and reads back as 0xff.
int rot_transfer(loop_device*, int cmd, char* raw, char* loop, int size, int)
{
    for (int i = 0; i < size; i++) {
        if (cmd == READ)
            loop[i] = (char)(raw[i] - 1);
        else
            raw[i] = (char)(loop[i] + 1);
    }
    return 0;
}

loop_cipher rot = {.number = 5, .transfer = rot_transfer};
loop_cipher too_far = {.number = 20, .transfer = rot_transfer};
loop_cipher taken = {.number = 1, .transfer = rot_transfer};

} // namespace

KTEST(loop_transfer_table)
{
    KEXPECT_EQ(loop_register_transfer(&too_far), -EINVAL);
    KEXPECT_EQ(loop_register_transfer(&taken), -EINVAL);
    KEXPECT_EQ(loop_register_transfer(&rot), 0);
    KEXPECT_EQ(loop_register_transfer(&rot), -EINVAL);
    KEXPECT_EQ(loop_unregister_transfer(20), -EINVAL);
    KEXPECT_EQ(loop_unregister_transfer(5), 0);
    KEXPECT_EQ(loop_register_transfer(&rot), 0); // the slot is free again
    // Leaves slot 5 empty, as the case found it.
    KEXPECT_EQ(loop_unregister_transfer(5), 0);
}
