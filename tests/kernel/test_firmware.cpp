// In-kernel tests of the firmware file loader on files of the test root:
// the size limit from both sides, the refusals with their messages, the
// result left alone and nothing kept on failure, and the caller's address
// limit put back every time.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/firmware.h>
#include <tamro/fs.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/syscalls.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/string.h>
#include <tamro/vmalloc.h>
#include <testfs.h>

namespace {

unsigned char blob[FIRMWARE_MAX_SIZE + 2];

unsigned char pattern(unsigned long i)
{
    return (unsigned char)(i * 7 + (i >> 8) + 1);
}

} // namespace

KTEST(firmware_sizes_around_the_limit)
{
    for (unsigned long i = 0; i < sizeof blob; i++)
        blob[i] = pattern(i);
    static const struct {
        const char* path;
        long size; // of the file written first; -1: none
        int result;
        const char* message; // printf format with the path
    } cases[] = {
        {"/fw_missing", -1, 0, "<6>Unable to load '%s'.\n"},
        {"/no_dir/fw", -1, 0, "<6>Unable to load '%s'.\n"},
        {"/fw_empty", 0, 0, "<6>Invalid firmware '%s'\n"},
        {"/fw_one", 1, 1, ""},
        {"/fw_page", 4096, 4096, ""},
        {"/fw_limit", FIRMWARE_MAX_SIZE, FIRMWARE_MAX_SIZE, ""},
        {"/fw_past", FIRMWARE_MAX_SIZE + 1, 0, "<6>Invalid firmware '%s'\n"},
        {"/fw_far_past", FIRMWARE_MAX_SIZE + 2, 0, "<6>Invalid firmware '%s'\n"},
    };
    for (const auto& c : cases) {
        if (c.size >= 0)
            KEXPECT_EQ(testfs_write_file(c.path, blob, (unsigned long)c.size, 0644), 0);
        static const unsigned long limits[] = {USER_ADDR_LIMIT, KERNEL_ADDR_LIMIT};
        for (unsigned long limit : limits) {
            set_addr_limit(limit);
            char* result = (char*)1;
            unsigned long pos = ktest_log_end();
            unsigned long free_before = nr_free_pages();
            int n = mod_firmware_load(c.path, &result);
            unsigned long free_after = nr_free_pages();
            KEXPECT_EQ(get_addr_limit(), limit);
            set_addr_limit(KERNEL_ADDR_LIMIT);
            if (n != c.result)
                printk("firmware case %s\n", c.path);
            KEXPECT_EQ(n, c.result);
            char log[160], want[160];
            ktest_log_since(pos, log, sizeof log);
            snprintf(want, sizeof want, c.message, c.path);
            KEXPECT_STREQ(log, want);
            if (c.result) {
                KEXPECT_TRUE(result != (char*)1 && result);
                if (result && result != (char*)1) {
                    KEXPECT_EQ(memcmp(result, blob, (unsigned long)c.result), 0);
                    vfree(result);
                }
            } else {
                KEXPECT_TRUE(result == (char*)1);
                KEXPECT_EQ(free_after, free_before);
            }
        }
    }
}

// A file of the memory disk's 1 KB-block ext2 volume whose data cannot be
// read: its name and inode are found (looked up before the disk fails),
// its length is known, the read fails, the buffer goes and the caller's
// result is left alone; the file is closed, so the volume unmounts.
KTEST(firmware_failed_read_frees_its_buffer)
{
    const kdev_t dev = MKDEV(MEMDISK_MAJOR, MEMDISK_EXT2_1K << MEMDISK_SHIFT);
    kernel_addr_limit_scope k;
    invalidate_buffers(dev);
    KEXPECT_EQ(sys_mkdir((long)"/fwx", 0777), 0);
    dentry* node = do_mknod("/fwx_disk", S_IFBLK | 0600, dev);
    KEXPECT_TRUE(!IS_ERR(node));
    if (IS_ERR(node))
        return;
    KEXPECT_EQ(do_mount(node->d_inode->i_bdev, "/fwx_disk", "/fwx", "ext2", MS_RDONLY, nullptr), 0);
    dput(node);
    dentry* file = namei("/fwx/hello.txt");
    KEXPECT_TRUE(!IS_ERR(file));
    memdisk_fail_next = 1000;
    char* result = (char*)1;
    // The first failing read leaves its page in the cache; the second
    // finds it there, so only the loader's own memory could differ.
    KEXPECT_EQ(mod_firmware_load("/fwx/hello.txt", &result), 0);
    unsigned long pos = ktest_log_end();
    unsigned long free_before = nr_free_pages();
    KEXPECT_EQ(mod_firmware_load("/fwx/hello.txt", &result), 0);
    KEXPECT_EQ(nr_free_pages(), free_before);
    memdisk_fail_next = 0;
    char log[160];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<6>Failed to read '/fwx/hello.txt'.\n");
    KEXPECT_TRUE(result == (char*)1);
    if (!IS_ERR(file))
        dput(file);
    KEXPECT_EQ(sys_umount2((long)"/fwx", 0), 0);
    KEXPECT_EQ(sys_unlink((long)"/fwx_disk"), 0);
    KEXPECT_EQ(sys_rmdir((long)"/fwx"), 0);
}

// A directory opens, but is no firmware: refused with one of the messages,
// nothing handed out.
KTEST(firmware_directory_refused)
{
    char* result = nullptr;
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(mod_firmware_load("/", &result), 0);
    KEXPECT_TRUE(result == nullptr);
    char log[160];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_TRUE(!strcmp(log, "<6>Invalid firmware '/'\n") || !strcmp(log, "<6>Failed to read '/'.\n"));
}
