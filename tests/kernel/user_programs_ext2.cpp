// After the user programs (this file links after the launcher): the ext2
// volumes t_ext2 worked on are unmounted, which writes everything back, and
// go to the log for check_ext2_dump.py, which runs e2fsck and debugfs on them.
#include <abi/fcntl.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <memdisk.h>
#include <tamro/kernel.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

void ext2_dump_unit(const char* tag, int unit, unsigned long bytes);

// Creating 1000 empty files in one directory of the 1 KB volume (they stay
// for e2fsck). The count register runs at half the instruction rate.
KTEST(ext2_speed_creating_1000_files)
{
    kernel_addr_limit_scope k;
    KEXPECT_EQ(sys_mkdir((long)"/e2a/bench", 0755), 0L);
    char name[32];
    int made = 0;
    unsigned long c0 = read_c0_count();
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof name, "/e2a/bench/f%04d", i);
        long fd = sys_open((long)name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            break;
        sys_close(fd, 0, 0);
        made++;
    }
    unsigned long n = (read_c0_count() - c0) * 2;
    KEXPECT_EQ(made, 1000);
    printk("speed: creating 1000 files in one ext2 directory (1 KB blocks) %lu instructions, %lu per file\n", n,
           n / 1000);
}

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
