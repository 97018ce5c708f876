// After the user programs (this file links after the launcher): the ext2
// volumes t_ext2 worked on are unmounted, which writes everything back, and
// go to the log for check_ext2_dump.py, which runs e2fsck and debugfs on them.
#include <asm/uaccess.h>
#include <ktest.h>
#include <memdisk.h>
#include <tamro/syscalls.h>

void ext2_dump_unit(const char* tag, int unit, unsigned long bytes);

KTEST(ext2_volumes_after_user_programs)
{
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_umount2((long)"/e2a", 0), 0L);
        KEXPECT_EQ(sys_umount2((long)"/e2b", 0), 0L);
    }
    unsigned long sectors;
    memdisk_unit(MEMDISK_EXT2_1K, &sectors);
    ext2_dump_unit("1k", MEMDISK_EXT2_1K, sectors * 512);
    memdisk_unit(MEMDISK_EXT2_4K, &sectors);
    ext2_dump_unit("4k", MEMDISK_EXT2_4K, sectors * 512);
}
