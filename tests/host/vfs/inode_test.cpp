// The inode cache on the host: one record per (super block, number), the
// unused list, deletion at the last reference, write-back, iunique.
#include <gtest/gtest.h>

#include "vfs_host.h"

namespace {

// Drives the inode cache through a made-up super block whose operations count their calls, so a
// test can tell a cached answer from a fresh read, write or delete. iget reads a record on a miss,
// and the last iput either keeps it as unused or deletes it. Tear-down invalidates what is left
// and requires that nothing was busy, so each test must balance its references.
struct seen {
    int read, write, del, clear;
} ops;

void read_inode(inode* ino)
{
    ops.read++;
    ino->i_mode = S_IFREG | 0644;
}
void write_inode(inode*)
{
    ops.write++;
}
void delete_inode(inode* ino)
{
    ops.del++;
    EXPECT_EQ(ino->i_state, (unsigned long)I_FREEING);
    // The delete operation has to clear the inode itself; this call reaches clear_slot, which is
    // why one deletion counts in both del and clear.
    clear_inode(ino);
}
void clear_slot(inode*)
{
    ops.clear++;
}

super_operations sops = {
    .read_inode = read_inode,
    .write_inode = write_inode,
    .delete_inode = delete_inode,
    .clear_inode = clear_slot,
};

class Icache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        inode_init();
    }

    void SetUp() override
    {
        ops = {};
        std::memset(&sb, 0, sizeof sb);
        sb.s_dev = 0x0105;
        sb.s_op = &sops;
        // A zeroed list head is not an empty list, so both are initialised after the memset and
        // before any inode is made.
        list_init(&sb.s_dirty);
        list_init(&sb.s_files);
        list_add(&sb.s_list, &super_blocks);
        live0 = vh.live_inodes;
    }

    void TearDown() override
    {
        EXPECT_EQ(invalidate_inodes(&sb), 0);
        // sb dies with the fixture, so it must leave the global list first.
        list_del_init(&sb.s_list);
        EXPECT_EQ(vh.live_inodes, live0);
        EXPECT_EQ(nr_unused_inodes, 0);
    }

    super_block sb;
    int live0 = 0;
};

TEST_F(Icache, OneRecordPerNumberCachedWhenUnused)
{
    inode* a = iget(&sb, 7);
    inode* b = iget(&sb, 7);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->i_count, 2u);
    EXPECT_EQ(ops.read, 1);
    EXPECT_EQ(a->i_dev, 0x0105);
    iput(a);
    iput(b);
    EXPECT_EQ(a->i_count, 0u);
    EXPECT_EQ(nr_unused_inodes, 1);
    EXPECT_EQ(iget(&sb, 7), a); // no second read
    EXPECT_EQ(ops.read, 1);
    EXPECT_EQ(nr_unused_inodes, 0);
    iput(a);
}

TEST_F(Icache, UnlinkedInodeGoesAtItsLastReference)
{
    inode* a = iget(&sb, 9);
    // With no links left, the last iput deletes the record instead of keeping it as unused.
    a->i_nlink = 0;
    int live = vh.live_inodes;
    iput(a);
    EXPECT_EQ(ops.del, 1);
    EXPECT_EQ(ops.clear, 1);
    EXPECT_EQ(vh.live_inodes, live - 1);
    EXPECT_EQ(nr_unused_inodes, 0);
}

TEST_F(Icache, DirtyInodesAreWrittenOldestFirst)
{
    inode* a = iget(&sb, 1);
    inode* b = iget(&sb, 2);
    mark_inode_dirty(a);
    mark_inode_dirty(b);
    // Newly dirtied inodes join at the head, which pushes a, marked first, to the tail.
    EXPECT_EQ(sb.s_dirty.prev, &a->i_list); // the oldest at the tail
    iput(a);
    iput(b);
    EXPECT_EQ(nr_unused_inodes, 2); // dirty ones count too
    sync_inodes(0);
    EXPECT_EQ(ops.write, 2);
    EXPECT_TRUE(list_empty(&sb.s_dirty));
    EXPECT_EQ(a->i_state, 0ul);
}

TEST_F(Icache, AnonymousInodesAreNeverCached)
{
    inode* a = get_empty_inode();
    EXPECT_EQ(a->i_sb, nullptr);
    EXPECT_EQ(a->i_nlink, 1u);
    mark_inode_dirty(a); // no super block: nothing to write it to
    EXPECT_EQ(a->i_state, 0ul);
    int live = vh.live_inodes;
    iput(a);
    EXPECT_EQ(vh.live_inodes, live - 1);
}

TEST_F(Icache, IuniqueSkipsNumbersInUse)
{
    unsigned long n = iunique(&sb, 500);
    EXPECT_GT(n, 500ul);
    inode* used = iget(&sb, n + 1);
    // The search goes on from the last number given instead of restarting at 500: with n = 501,
    // 502 is in use, so the answer is 503.
    EXPECT_EQ(iunique(&sb, 500), n + 2);
    iput(used);
}

TEST_F(Icache, InvalidateFreesUnusedAndReportsBusy)
{
    inode* busy = iget(&sb, 3);
    iput(iget(&sb, 4));
    // The result is 1 because inode 3 is still held; only inode 4 is freed, hence a single clear.
    EXPECT_EQ(invalidate_inodes(&sb), 1);
    EXPECT_EQ(ops.clear, 1);
    iput(busy);
}

TEST_F(Icache, ShrinkFreesCleanUnusedInodes)
{
    iput(iget(&sb, 5));
    iput(iget(&sb, 6));
    inode* kept = iget(&sb, 8);
    shrink_icache_memory(0, 0);
    EXPECT_EQ(ops.clear, 2);
    EXPECT_EQ(nr_unused_inodes, 0);
    iput(kept);
}

TEST_F(Icache, UnbalancedIputIsReported)
{
    inode* a = iget(&sb, 10);
    iput(a);
    seam::log.clear();
    iput(a); // one too many: the count wraps
    EXPECT_NE(seam::log.find("iput: inode 01:05/10 count wrapped"), std::string::npos);
    // Undoes the wrap so that tear-down sees an unused inode, not a busy one.
    a->i_count = 0;
}

} // namespace
