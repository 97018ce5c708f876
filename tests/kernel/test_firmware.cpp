// In-kernel tests of the firmware file loader on files of the test root:
// the size limit from both sides, the refusals with their messages, the
// result left alone and nothing kept on failure, and the caller's address
// limit put back every time.
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/firmware.h>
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
