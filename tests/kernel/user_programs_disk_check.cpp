// After the user programs (this file links after the launcher, so its case
// runs after theirs): the memory disk holds exactly what t_blk_node wrote
// through /tmda6 before it called sync, and the disk's own data wherever a
// faulting user buffer gave nothing.
#include <ktest.h>
#include <memdisk.h>
#include <tamro/string.h>

namespace {

bool filled(const unsigned char* p, unsigned char c, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i] != c)
            return false;
    return true;
}

bool disk_data(const unsigned char* disk, unsigned long off, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (disk[off + i] != memdisk_pattern(off + i))
            return false;
    return true;
}

} // namespace

KTEST(disk_after_user_programs)
{
    unsigned long sectors;
    const unsigned char* disk = memdisk_unit(0, &sectors);
    const unsigned long part = memdisk_gendisk.part[6].start_sect * 512;
    const unsigned char* p = disk + part;
    bool same = true;
    for (unsigned long i = 0; i < 5000; i++)
        same = same && p[1500 + i] == (unsigned char)(i * 7 + 1);
    KEXPECT_TRUE(same);
    KEXPECT_TRUE(disk_data(disk, part + 1000, 500) && disk_data(disk, part + 6500, 500));
    KEXPECT_TRUE(filled(p + 20000, 0xee, 300) && disk_data(disk, part + 20300, 700));
    KEXPECT_TRUE(disk_data(disk, part + 30000, 1000));
    KEXPECT_TRUE(filled(p + 40 * 1024, 0xee, 300) && disk_data(disk, part + 40 * 1024 + 300, 724));
    KEXPECT_TRUE(filled(p + 500 * 512 - 10, 0x77, 10) && disk_data(disk, part + 500 * 512 - 60, 50));
    KEXPECT_TRUE(!memcmp(p + 50000, "sixteen bytes!!!", 16));
    KEXPECT_TRUE(!memcmp(p + 70000, "abcdefgh", 8));
}
