// The stat calls' block estimate for inodes without a block size, and the
// old record's warning limit, on a testfs file.
#include <ktest.h>
#include <ktest_vfs.h>
#include <abi/stat.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

KTEST(stat_estimates_blocks_without_a_block_size)
{
    filp* f = ktest_open_root_file("stat-blocks");
    if (!f)
        return;
    inode* ino = f->f_dentry->d_inode;
    unsigned long blksize0 = ino->i_blksize;
    ino->i_blksize = 0;
    struct {
        long long size;
        unsigned blocks;
    } cases[] = {
        {0, 0},
        {1, 2},
        {7 * 1024, 14},
        {8 * 1024, 18},           // one indirect block
        {520 * 1024, 1046},       // a second indirect level
        {263175LL * 1024, 527384}, // and the third
    };
    for (auto& c : cases) {
        ino->i_size = c.size;
        stat_record st;
        KEXPECT_EQ(sys_stat((long)"/stat-blocks", (long)&st), 0L);
        KEXPECT_EQ(st.st_blocks, c.blocks);
        KEXPECT_EQ(st.st_blksize, 1024U);
        stat64_record st64;
        KEXPECT_EQ(sys_stat64((long)"/stat-blocks", (long)&st64, 0), 0L);
        KEXPECT_EQ(st64.st_blocks, c.blocks);
    }
    // With a block size the file system's own count is reported.
    ino->i_blksize = 4096;
    ino->i_blocks = 24;
    stat_record st;
    KEXPECT_EQ(sys_stat((long)"/stat-blocks", (long)&st), 0L);
    KEXPECT_TRUE(st.st_blksize == 4096 && st.st_blocks == 24);
    ino->i_blksize = blksize0;
    ino->i_blocks = 0;
    ino->i_size = 0;
    fput(f);
}

KTEST(stat_old_record_warns_at_most_five_times)
{
    filp* f = ktest_open_root_file("stat-old");
    if (!f)
        return;
    int warnings = 0;
    bool last_warned = false;
    for (int i = 0; i < 6; i++) {
        unsigned long pos = ktest_log_end();
        old_stat_record old;
        KEXPECT_EQ(sys_oldstat((long)"/stat-old", (long)&old), 0L);
        char text[120];
        ktest_log_since(pos, text, sizeof(text));
        last_warned = strstr(text, "using old stat() call. Recompile your binary.\n") != nullptr;
        warnings += last_warned;
    }
    KEXPECT_TRUE(warnings <= 5);
    KEXPECT_TRUE(!last_warned);
    fput(f);
}

} // namespace
