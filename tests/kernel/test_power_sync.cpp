// The power switch pressed with the button device closed writes the dirty
// buffers back before it halts. Run only with the boot word
// "power_switch_test=sync" by tests/boot/power_sync.cmake, whose emulator
// has an IDE disk holding a fresh ext2 volume and presses the switch 3
// seconds in: this case mounts the volume, writes a file, sees its buffers
// still dirty when the press is due, and waits; the machine halts under
// it, and the boot test then reads the file out of the disk image. The
// write-back sleeps on the disk's interrupts, so it can only have run in
// process context.
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

namespace {

// check_sync_image.py knows the same file and pattern.
constexpr size_t SYNC_BYTES = 16384;
unsigned char sync_data[SYNC_BYTES];

} // namespace

KTEST(vrbuttons_press_writes_back)
{
    if (!strstr(saved_boot_line, "power_switch_test=sync"))
        return;
    for (size_t i = 0; i < SYNC_BYTES; i++)
        sync_data[i] = (unsigned char)(i * 13 + (i >> 10) + 0x5c);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_mkdir((long)"/sync", 0777), 0);
        dentry* node = do_mknod("/sync_hda", S_IFBLK | 0600, MKDEV(3, 0));
        KEXPECT_TRUE(!IS_ERR(node));
        if (IS_ERR(node))
            return;
        KEXPECT_EQ(do_mount(node->d_inode->i_bdev, "/sync_hda", "/sync", "ext2", 0, nullptr), 0);
        dput(node);
        long fd = sys_open((long)"/sync/written_before_the_press", O_WRONLY | O_CREAT, 0644);
        KEXPECT_TRUE(fd >= 0);
        KEXPECT_EQ(sys_write(fd, (long)sync_data, SYNC_BYTES), (long)SYNC_BYTES);
        KEXPECT_EQ(sys_close(fd, 0, 0), 0);
    }
    // Well before the press; nothing has written the file back yet.
    KEXPECT_TRUE(jiffies < 680);
    while ((long)(jiffies - 695) < 0) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(1);
    }
    printk("vrbuttons: %d dirty buffers at the press\n", lru_list[BUF_DIRTY].count);
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(10 * HZ);
    printk("vrbuttons: still running after the press\n");
    KEXPECT_TRUE(false);
}
