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

constexpr unsigned long BLOB_SIZE = FIRMWARE_MAX_SIZE + 2;

// Kernel virtual areas reserved now: a buffer the loader kept shows here.
int vm_areas()
{
    int n = 0;
    for (vm_struct* v = vmlist; v; v = v->next)
        n++;
    return n;
}

unsigned char pattern(unsigned long i)
{
    return (unsigned char)(i * 7 + (i >> 8) + 1);
}

} // namespace

// The files go again afterwards: the suites after this one want the memory.
KTEST(firmware_sizes_around_the_limit)
{
    auto* blob = (unsigned char*)vmalloc(BLOB_SIZE);
    KEXPECT_TRUE(blob != nullptr);
    if (!blob)
        return;
    for (unsigned long i = 0; i < BLOB_SIZE; i++)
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
    kernel_addr_limit_scope k;
    for (const auto& c : cases)
        if (c.size >= 0)
            KEXPECT_EQ(sys_unlink((long)c.path), 0);
    vfree(blob);
}

// A file of an ext2 volume (the nearly full one, copied to the memory
// disk's scratch unit) whose data cannot be read: its name and inode are
// found (looked up before the disk fails), its length is known, the read
// fails, the buffer goes and the caller's result is left alone; once the
// disk works again the same file loads whole. The file is closed each
// time, so the volume unmounts.
KTEST(firmware_failed_read_frees_its_buffer)
{
    const kdev_t dev = MKDEV(MEMDISK_MAJOR, 1 << MEMDISK_SHIFT);
    unsigned long bytes, sectors;
    const unsigned char* volume = memdisk_ext2_variant("full", &bytes);
    unsigned char* scratch = memdisk_unit(1, &sectors);
    KEXPECT_TRUE(volume && bytes <= sectors * 512);
    if (!volume || bytes > sectors * 512)
        return;
    kernel_addr_limit_scope k;
    invalidate_buffers(dev);
    memcpy(scratch, volume, bytes);
    KEXPECT_EQ(sys_mkdir((long)"/fwx", 0777), 0);
    dentry* node = do_mknod("/fwx_disk", S_IFBLK | 0600, dev);
    KEXPECT_TRUE(!IS_ERR(node));
    if (IS_ERR(node))
        return;
    KEXPECT_EQ(do_mount(node->d_inode->i_bdev, "/fwx_disk", "/fwx", "ext2", MS_RDONLY, nullptr), 0);
    dput(node);
    dentry* file = namei("/fwx/filler");
    KEXPECT_TRUE(!IS_ERR(file));
    memdisk_fail_next = 1000;
    char* result = (char*)1;
    unsigned long pos = ktest_log_end();
    int areas = vm_areas();
    KEXPECT_EQ(mod_firmware_load("/fwx/filler", &result), 0);
    KEXPECT_EQ(vm_areas(), areas);
    memdisk_fail_next = 0;
    char log[160];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<6>Failed to read '/fwx/filler'.\n");
    KEXPECT_TRUE(result == (char*)1);
    KEXPECT_EQ(mod_firmware_load("/fwx/filler", &result), 96 * 1024);
    if (result != (char*)1) {
        bool all = true;
        for (int i = 0; i < 96 * 1024; i++)
            all &= (unsigned char)result[i] == 0xa5;
        KEXPECT_TRUE(all);
        vfree(result);
    }
    if (!IS_ERR(file))
        dput(file);
    KEXPECT_EQ(sys_umount2((long)"/fwx", 0), 0);
    KEXPECT_EQ(sys_unlink((long)"/fwx_disk"), 0);
    KEXPECT_EQ(sys_rmdir((long)"/fwx"), 0);
    // Unit 1 blank again, as the other suites expect it.
    invalidate_buffers(dev);
    memset(scratch, 0, sectors * 512);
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
