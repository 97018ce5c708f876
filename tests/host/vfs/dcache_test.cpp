// The directory-entry cache on the host: the unused LRU, d_move, d_path
// and getcwd, the reference cascade up the tree, the set-up failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/seam/expect_panic.h"
#include "vfs_host.h"

namespace {

// Checks how the entry cache treats counts, hashing, names and paths, on small trees under a root
// made afresh for each fixture test. The helpers hand out entries with one reference that the test
// gives back with dput or drop; a hashed entry then stays cached as unused, while an unhashed one
// is freed. Set-up empties the unused list before noting the live totals and tear-down empties it
// again before comparing them, so a forgotten reference shows as a leak.
qstr name_of(const char* s)
{
    qstr q = {(const unsigned char*)s, (unsigned)std::strlen(s), 0};
    q.hash = full_name_hash(q.name, q.len);
    return q;
}

class Dcache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        inode_init();
        dcache_init();
    }

    void SetUp() override
    {
        prune_dcache(0);
        seam::log.clear();
        dentries0 = vh.live_dentries;
        inodes0 = vh.live_inodes;
        root = d_alloc_root(get_empty_inode());
        fs = {1, 022, root, root};
        vh_task.fs = &fs;
    }

    void TearDown() override
    {
        vh_task.fs = nullptr;
        // Unused children still hold a reference on root, so they go first; otherwise the dput
        // below would not be its last.
        prune_dcache(0);
        dput(root);
        EXPECT_EQ(vh.live_dentries, dentries0) << "entries leaked";
        EXPECT_EQ(vh.live_inodes, inodes0) << "inodes leaked";
    }

    // A hashed positive entry.
    dentry* add(dentry* parent, const char* name)
    {
        qstr q = name_of(name);
        dentry* d = d_alloc(parent, &q);
        // The entry takes over the new inode's reference, so freeing the entry releases the inode
        // and tests need no iput.
        d_instantiate(d, get_empty_inode());
        d_rehash(d);
        return d;
    }

    // A hit carries a reference of its own that the caller must dput; a miss gives nullptr.
    dentry* find(dentry* parent, const char* name)
    {
        qstr q = name_of(name);
        return d_lookup(parent, &q);
    }

    // Entries for each component of path below root, each referenced.
    std::vector<dentry*> chain(const std::vector<std::string>& names)
    {
        std::vector<dentry*> v;
        dentry* at = root;
        for (auto& n : names)
            v.push_back(at = add(at, n.c_str()));
        return v;
    }

    void drop(std::vector<dentry*>& v)
    {
        for (auto it = v.rbegin(); it != v.rend(); ++it)
            dput(*it);
        v.clear();
    }

    fs_struct fs;
    dentry* root = nullptr;
    int dentries0 = 0, inodes0 = 0;
};

TEST_F(Dcache, PruneTakesTheOldestUnusedFirst)
{
    std::vector<dentry*> d = {add(root, "a"), add(root, "b"), add(root, "c")};
    for (dentry* e : d)
        dput(e); // a is the oldest
    EXPECT_EQ(nr_unused_dentries, 3);
    dentry* b = find(root, "b"); // reused: skipped by pruning, not freed
    // b must not use up one of the two: if it did, c would survive and the lookup below would find
    // it.
    prune_dcache(2);
    EXPECT_EQ(find(root, "a"), nullptr);
    dentry* c = find(root, "c");
    EXPECT_EQ(c, nullptr); // the second pruned
    EXPECT_EQ(nr_unused_dentries, 0);
    dput(b);
    EXPECT_EQ(nr_unused_dentries, 1);
    EXPECT_EQ(b->d_reftime, jiffies);
    prune_dcache(0);
    EXPECT_EQ(nr_unused_dentries, 0);
    EXPECT_EQ(root->d_count, 1);
}

TEST_F(Dcache, UnhashedEntriesCascadeUpTheTree)
{
    auto v = chain({"x", "y", "z"});
    int live = vh.live_dentries;
    // Unhashing frees nothing while the references are held; it makes the later dput free each
    // entry instead of caching it, so the total falls without a prune.
    for (dentry* e : v)
        d_drop(e);
    drop(v); // z frees y, y frees x
    EXPECT_EQ(vh.live_dentries, live - 3);
    EXPECT_EQ(root->d_count, 1);
}

TEST_F(Dcache, NegativeCountIsAnInternalError)
{
    dentry* a = add(root, "a");
    a->d_count = 0; // one dput too many is coming
    EXPECT_THROW(dput(a), seam::bug_stop);
    EXPECT_NE(seam::log.find("Negative d_count (-1) for //a"), std::string::npos);
    // Restores one reference so that the last dput can retire the entry normally and tear-down
    // finds no leak.
    a->d_count = 1;
    dput(a);
}

struct path_case {
    std::vector<std::string> names;
    bool deleted;
    const char* path;
};

const path_case path_cases[] = {
    {{}, false, "/"},
    {{"usr"}, false, "/usr"},
    {{"usr", "local", "bin"}, false, "/usr/local/bin"},
    {{"a-name-longer-than-sixteen", "b"}, false, "/a-name-longer-than-sixteen/b"},
    {{"tmp", "gone"}, true, "/tmp/gone (deleted)"},
};

TEST_F(Dcache, PathFitsExactlyOrFailsWhole)
{
    for (const path_case& c : path_cases) {
        auto v = chain(c.names);
        dentry* d = v.empty() ? root : v.back();
        if (c.deleted)
            d_drop(d);
        int need = std::strlen(c.path) + 1;
        // The spare bytes let the short-buffer loop start four bytes in, with those four as a
        // guard. For /usr need is 5: length 5 succeeds, and 4 down to 0 must each fail.
        std::vector<char> buf(need + 8, '#');
        // Exactly the path and its NUL: the path starts the buffer.
        char* p = d_path(d, buf.data(), need);
        ASSERT_FALSE(IS_ERR(p)) << c.path;
        EXPECT_STREQ(p, c.path);
        EXPECT_EQ(p, buf.data());
        // Any shorter buffer: an error, nothing written before the buffer.
        for (int len = need - 1; len >= 0; len--) {
            std::fill(buf.begin(), buf.end(), '#');
            char* q = d_path(d, buf.data() + 4, len);
            EXPECT_EQ(PTR_ERR(q), -ENAMETOOLONG) << c.path << " in " << len;
            EXPECT_EQ(std::string(buf.data(), 4), "####");
        }
        drop(v);
    }
}

TEST_F(Dcache, PathStopsAtTheTaskRootAndCrossesMounts)
{
    auto v = chain({"jail", "cell"});
    fs.root = v[0];
    char buf[64];
    EXPECT_STREQ(d_path(v[1], buf, sizeof buf), "/cell");
    EXPECT_STREQ(d_path(v[0], buf, sizeof buf), "/");
    fs.root = root;
    // A second tree mounted on /jail/cell.
    dentry* other = d_alloc_root(get_empty_inode());
    dentry* inside = add(other, "file");
    // At the top of the second tree the walk goes on from the covered entry, which puts /jail/cell
    // before /file. This plain assignment takes no reference on cell, so it is undone before other
    // is released.
    other->d_covers = v[1];
    EXPECT_STREQ(d_path(inside, buf, sizeof buf), "/jail/cell/file");
    dput(inside);
    // The file entry is unused but still pins other, so it is pruned before other's last dput.
    prune_dcache(0);
    other->d_covers = other;
    dput(other);
    drop(v);
}

TEST_F(Dcache, GetcwdRangeAndLength)
{
    // The result counts the NUL: /home has 5 characters, so size 6 returns 6 and size 5 is one
    // short.
    struct {
        const char* dir;
        long size;
        long result;
    } cases[] = {
        {"home", 6, 6}, {"home", 5, -ERANGE}, {"home", 1, -ERANGE}, {"home", 0, -ERANGE},
    };
    for (auto& c : cases) {
        dentry* d = add(root, c.dir);
        fs.pwd = d;
        char buf[16] = {};
        EXPECT_EQ(sys_getcwd((long)buf, c.size), c.result);
        if (c.result > 0)
            EXPECT_STREQ(buf, "/home");
        EXPECT_EQ(sys_getcwd(16, 16), -EFAULT);
        fs.pwd = root;
        dput(d);
    }
    std::string long_name(250, 'n');
    std::vector<std::string> names(17, long_name); // 17 * 251 > 4095
    auto v = chain(names);
    fs.pwd = v.back();
    char buf[8];
    // Building the path fails before the size matters: 17 components of a slash and 250 letters
    // make 4267 bytes, so the error is not -ERANGE despite the 8-byte buffer.
    EXPECT_EQ(sys_getcwd((long)buf, sizeof buf), -ENAMETOOLONG);
    fs.pwd = v[15]; // 16 * 251 + 1 = 4017 bytes: fits a page
    std::vector<char> big(5000);
    EXPECT_EQ(sys_getcwd((long)big.data(), big.size()), 4017);
    // An unhashed working directory counts as deleted, hence -ENOENT although the buffer is ample.
    d_drop(v[0]);
    fs.pwd = v[0];
    EXPECT_EQ(sys_getcwd((long)big.data(), big.size()), -ENOENT);
    fs.pwd = root;
    drop(v);
    EXPECT_EQ(vh.live_pages, 0);
}

struct move_case {
    const char* from;
    const char* to;
};

// Short and long names on either side, so the exchange is tried in all four mixes.
const move_case move_cases[] = {
    {"old", "new"},
    {"old", "a-new-name-longer-than-15"},
    {"an-old-name-longer-than-15", "new"},
    {"an-old-name-longer-than-15", "a-new-name-longer-than-15"},
};

TEST_F(Dcache, MoveTakesTheTargetsNameAndPlace)
{
    dentry* src = add(root, "src");
    dentry* dst = add(root, "dst");
    for (const move_case& c : move_cases) {
        dentry* e = add(src, c.from);
        qstr q = name_of(c.to);
        dentry* target = d_alloc(dst, &q);
        d_instantiate(target, get_empty_inode()); // renamed over an existing name
        d_rehash(target);
        // The entries trade names and parents: for old and new, e ends up hashed as dst/new and
        // target unhashed as src/old.
        d_move(e, target);
        EXPECT_STREQ((const char*)e->d_name.name, c.to);
        EXPECT_STREQ((const char*)target->d_name.name, c.from);
        EXPECT_EQ(e->d_parent, dst);
        EXPECT_EQ(target->d_parent, src);
        EXPECT_TRUE(d_unhashed(target));
        dentry* found = find(dst, c.to);
        EXPECT_EQ(found, e);
        EXPECT_EQ(find(src, c.from), nullptr);
        dput(found);
        dput(target); // freed: unhashed
        // e is still hashed after the move; without this its dput would leave it cached under dst
        // and the checks after the loop would fail.
        d_drop(e);
        dput(e);
    }
    EXPECT_TRUE(list_empty(&src->d_subdirs));
    EXPECT_TRUE(list_empty(&dst->d_subdirs));
    EXPECT_EQ(src->d_count, 1);
    EXPECT_EQ(dst->d_count, 1);
    dput(src);
    dput(dst);
}

TEST_F(Dcache, MovingANegativeEntryIsReported)
{
    qstr qa = name_of("a"), qb = name_of("b");
    dentry* a = d_alloc(root, &qa);
    dentry* b = d_alloc(root, &qb);
    d_rehash(a);
    d_rehash(b);
    d_move(a, b);
    EXPECT_NE(seam::log.find("VFS: moving negative dcache entry"), std::string::npos);
    d_drop(a);
    dput(a);
    dput(b);
}

// A cache that cannot be created stops the boot with the set-up's own
// text (in a child: the caches stay as they were here).
TEST(CacheSetUp, EachFailurePanicsWithItsText)
{
    struct {
        const char* cache;
        void (*init)();
        const char* text;
    } cases[] = {
        {"dentry_cache", dcache_init, "Cannot create dentry cache"},
        {"inode_cache", inode_init, "cannot create inode slab cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        expect_panic(
            [&] {
                // Set inside the lambda so that the failing name stays in the child and the
                // parent's caches can still be created.
                vh.failing_cache = c.cache;
                c.init();
            },
            c.text);
    }
}

} // namespace
