// The inode and directory-entry caches and the super-block pool, on a
// private counting file-system type and on the test image's testfs.
#include <asm/current.h>
#include <asm/page.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <ktest_tasks.h>
#include <ktest_vfs.h>
#include <testfs.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" {
// One set of counters serves all super blocks of the counting type, so a test clears it before the
// calls it measures.
ktest_fs_counts ktest_fs_seen;
}

namespace {

// When set, read_inode sleeps this many ticks (with I_LOCK held).
long read_inode_sleep;
bool read_inode_done;

// The counter goes up before the sleep and read_inode_done is set after it, so another task can
// tell a read in progress from a finished one. The inodes have no storage behind them: each
// becomes a directory with two links.
void count_read_inode(inode* ino)
{
    ktest_fs_seen.read_inode++;
    if (read_inode_sleep) {
        // The state has to be set before schedule_timeout, otherwise the task stays runnable and
        // does not sleep for the given ticks.
        current->state = TASK_UNINTERRUPTIBLE;
        schedule_timeout(read_inode_sleep);
    }
    ino->i_mode = S_IFDIR | 0755;
    ino->i_nlink = 2;
    read_inode_done = true;
}

void count_write_inode(inode*)
{
    ktest_fs_seen.write_inode++;
}

void count_put_inode(inode*)
{
    ktest_fs_seen.put_inode++;
}

void count_delete_inode(inode* ino)
{
    ktest_fs_seen.delete_inode++;
    // The state is recorded before clear_inode(), which changes it. The tests also expect that
    // call to reach count_clear_inode().
    ktest_fs_seen.last_state = ino->i_state;
    clear_inode(ino);
}

void count_clear_inode(inode*)
{
    ktest_fs_seen.clear_inode++;
}

int write_super_calls;

void count_write_super(super_block* sb)
{
    write_super_calls++;
    // The method clears the dirty mark itself, so a following sync skips this super block until it
    // is marked again.
    sb->s_dirt = 0;
}

// There is no statfs entry, and the sys_ustat test depends on that to get -ENOSYS.
super_operations counting_sops = {
    .read_inode = count_read_inode,
    .write_inode = count_write_inode,
    .put_inode = count_put_inode,
    .delete_inode = count_delete_inode,
    .write_super = count_write_super,
    .clear_inode = count_clear_inode,
};

// No root entry is set up here. Tests of the inode cache do without one, and make_tree() adds it
// for the others.
super_block* counting_read_super(super_block* sb, void*, int)
{
    sb->s_op = &counting_sops;
    return sb;
}

file_system_type counting_type = {"ktestfs", 0, counting_read_super, nullptr, nullptr};

} // namespace

extern "C" {

// The type is handed directly to read_super and need not be registered. Null means that either no
// device number or no super block was available, and in the second case the number is given back.
super_block* ktest_fs_get(unsigned long flags)
{
    kdev_t dev = get_unnamed_dev();
    if (!dev)
        return nullptr;
    super_block* sb = read_super(dev, nullptr, &counting_type, flags, nullptr, 0);
    if (!sb)
        put_unnamed_dev(dev);
    return sb;
}

// The order matters: cached directory entries hold references to inodes, so they go first, or
// invalidate_inodes() would find those inodes busy. Zeroing s_dev at the end marks the record as
// free for reuse.
void ktest_fs_put(super_block* sb)
{
    shrink_dcache_sb(sb);
    if (invalidate_inodes(sb))
        ktest_fail(__FILE__, __LINE__, "inodes of the test super block still in use");
    put_unnamed_dev(sb->s_dev);
    sb->s_dev = 0;
}

filp* ktest_open_root_file(const char* name)
{
    dentry* root = current->fs->root;
    qstr q = ktest_name(name);
    dentry* d = d_lookup(root, &q);
    if (!d) {
        d = d_alloc(root, &q);
        if (!d)
            return nullptr;
        // A name not yet in the cache is looked up by the file system, which leaves the inode
        // pointer null when the file does not exist. The next step then creates it.
        root->d_inode->i_op->lookup(root->d_inode, d);
    }
    if (!d->d_inode && root->d_inode->i_op->create(root->d_inode, d, S_IFREG | 0644)) {
        dput(d);
        return nullptr;
    }
    filp* f = get_empty_filp();
    if (!f) {
        dput(d);
        return nullptr;
    }
    // The entry's reference, from d_lookup or d_alloc, passes to the file here, so there is no
    // dput on the success path. The file is open for reading alone, even when it was just created.
    f->f_dentry = d;
    f->f_mode = FMODE_READ;
    f->f_op = d->d_inode->i_fop;
    file_move(f, &d->d_inode->i_sb->s_files);
    return f;
}

} // extern "C"

namespace {

// ---- inode cache ----

KTEST(inode_iget_shares_one_record_and_keeps_it_cached)
{
    super_block* sb = ktest_fs_get();
    KEXPECT_TRUE(sb);
    if (!sb)
        return;
    ktest_fs_seen = {};
    // Other file systems have unused inodes too, so the checks compare with this starting value
    // and not with 0.
    int unused0 = nr_unused_inodes;
    inode* a = iget(sb, 7);
    inode* b = iget(sb, 7);
    KEXPECT_TRUE(a && a == b);
    KEXPECT_EQ(a->i_count, 2U);
    KEXPECT_EQ(ktest_fs_seen.read_inode, 1);
    KEXPECT_EQ(a->i_state, 0UL);
    KEXPECT_EQ(a->i_dev, sb->s_dev);
    KEXPECT_TRUE(a->i_mapping == &a->i_data && a->i_data.host == a);
    iput(b);
    iput(a);
    // Reading the record after the last iput works because an inode that still has links stays in
    // the cache with a count of 0.
    KEXPECT_EQ(a->i_count, 0U);
    KEXPECT_EQ(nr_unused_inodes, unused0 + 1);
    KEXPECT_EQ(ktest_fs_seen.put_inode, 2);
    inode* c = iget(sb, 7);
    KEXPECT_TRUE(c == a);
    KEXPECT_EQ(ktest_fs_seen.read_inode, 1); // found cached, not read again
    KEXPECT_EQ(nr_unused_inodes, unused0);
    // A different number is a different inode.
    inode* d = iget(sb, 8);
    KEXPECT_TRUE(d && d != c);
    KEXPECT_EQ(ktest_fs_seen.read_inode, 2);
    iput(d);
    iput(c);
    ktest_fs_put(sb);
}

void yield_now_for_test()
{
    // This is called from inside the kernel, with no return to user mode on which a pending
    // reschedule would be taken, so schedule() follows explicitly.
    sys_sched_yield();
    schedule();
}

// Lives on the stack of the test that starts the thread, so the test has to wait for the thread
// before it returns.
struct reader {
    super_block* sb;
    inode* got;
};

int iget_in_thread(void* arg)
{
    reader* r = (reader*)arg;
    r->got = iget(r->sb, 77);
    return 0;
}

// A second iget while the first one's read_inode sleeps waits for it and
// gets the same record, read once.
KTEST(inode_iget_waits_for_a_read_in_progress)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    ktest_fs_seen = {};
    // Three ticks of sleep in read_inode give the second iget time to arrive while the first still
    // holds the inode locked.
    read_inode_sleep = 3;
    read_inode_done = false;
    reader r = {sb, nullptr};
    int pid = ktest_spawn(iget_in_thread, &r);
    while (!ktest_fs_seen.read_inode) // until the reader sits in read_inode
        yield_now_for_test();
    inode* mine = iget(sb, 77);
    KEXPECT_TRUE(read_inode_done);
    KEXPECT_EQ(mine->i_state & I_LOCK, 0UL);
    int status;
    // The reader may be awake but not yet have stored its result, so r.got is valid after this
    // wait and not before.
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_TRUE(r.got == mine);
    KEXPECT_EQ(ktest_fs_seen.read_inode, 1);
    KEXPECT_EQ(mine->i_count, 2U);
    // Must go back to 0, or read_inode would sleep in all the tests that follow.
    read_inode_sleep = 0;
    iput(r.got);
    iput(mine);
    ktest_fs_put(sb);
}

KTEST(inode_last_iput_of_unlinked_inode_deletes_it)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    ktest_fs_seen = {};
    inode* a = iget(sb, 11);
    // With no links left, the last iput has to delete the inode instead of keeping it as unused.
    a->i_nlink = 0;
    iput(a);
    KEXPECT_EQ(ktest_fs_seen.delete_inode, 1);
    // An exact comparison: at the time delete_inode runs, the inode is marked as being freed and
    // carries no other state bit.
    KEXPECT_EQ(ktest_fs_seen.last_state, (unsigned long)I_FREEING);
    KEXPECT_EQ(ktest_fs_seen.clear_inode, 1);
    // The record is gone: the next iget reads a new one.
    inode* b = iget(sb, 11);
    KEXPECT_EQ(ktest_fs_seen.read_inode, 2);
    iput(b);
    ktest_fs_put(sb);
}

KTEST(inode_anonymous_inode_is_freed_at_last_iput)
{
    inode* a = get_empty_inode();
    KEXPECT_TRUE(a);
    if (!a)
        return;
    inode* b = get_empty_inode();
    // Anonymous inodes are numbered from a running counter, so two allocated in a row get
    // consecutive numbers.
    KEXPECT_EQ(b->i_ino, a->i_ino + 1);
    KEXPECT_TRUE(a->i_sb == nullptr && a->i_count == 1 && a->i_nlink == 1);
    KEXPECT_TRUE(a->i_op == &empty_iops && a->i_fop == &empty_fops);
    int unused0 = nr_unused_inodes;
    iput(a);
    iput(b);
    KEXPECT_EQ(nr_unused_inodes, unused0); // never cached
}

KTEST(inode_dirty_inodes_are_written_back)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    ktest_fs_seen = {};
    inode* a = iget(sb, 21);
    mark_inode_dirty(a);
    // Marking it a second time must change nothing: the inode is on the dirty list once and is
    // written once by the sync below.
    mark_inode_dirty(a);
    KEXPECT_EQ(a->i_state, (unsigned long)I_DIRTY);
    KEXPECT_TRUE(sb->s_dirty.next == &a->i_list);
    iput(a); // stays on the dirty list, counted unused
    KEXPECT_TRUE(sb->s_dirty.next == &a->i_list);
    sync_inodes(sb->s_dev);
    KEXPECT_EQ(ktest_fs_seen.write_inode, 1);
    KEXPECT_EQ(a->i_state, 0UL);
    KEXPECT_TRUE(list_empty(&sb->s_dirty));
    // write_inode_now writes only while dirty.
    inode* b = iget(sb, 21);
    // The inode is clean after the sync, so this call must not write and the count stays at 1.
    write_inode_now(b);
    KEXPECT_EQ(ktest_fs_seen.write_inode, 1);
    mark_inode_dirty(b);
    write_inode_now(b);
    KEXPECT_EQ(ktest_fs_seen.write_inode, 2);
    iput(b);
    ktest_fs_put(sb);
}

KTEST(inode_iunique_skips_hashed_numbers)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    unsigned long first = iunique(sb, 100000);
    KEXPECT_EQ(first, 100001UL);
    inode* taken = iget(sb, first + 1);
    // The first call gave 100001 and the counter has moved on. 100002 is held by the inode above,
    // so the next free number is 100003, which is first + 2.
    KEXPECT_EQ(iunique(sb, 100000), first + 2);
    // Below the reserved numbers the counter jumps over them.
    KEXPECT_EQ(iunique(sb, 200000), 200001UL);
    iput(taken);
    ktest_fs_put(sb);
}

KTEST(inode_invalidate_reports_busy_inodes_after_freeing_the_rest)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    ktest_fs_seen = {};
    inode* busy = iget(sb, 31);
    // Getting and releasing in one step leaves an inode that is cached but has no user, so
    // invalidate_inodes can free it.
    iput(iget(sb, 32));
    iput(iget(sb, 33));
    // A busy inode is reported but does not stop the pass: 32 and 33 are freed although 31 is in
    // use.
    KEXPECT_EQ(invalidate_inodes(sb), 1);
    KEXPECT_EQ(ktest_fs_seen.clear_inode, 2);
    iput(busy);
    KEXPECT_EQ(invalidate_inodes(sb), 0);
    KEXPECT_EQ(ktest_fs_seen.clear_inode, 3);
    ktest_fs_put(sb);
}

KTEST(inode_shrink_frees_clean_unused_inodes)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    ktest_fs_seen = {};
    iput(iget(sb, 41));
    iput(iget(sb, 42));
    inode* kept = iget(sb, 43);
    shrink_icache_memory(0, 0);
    KEXPECT_EQ(ktest_fs_seen.clear_inode, 2);
    // The shrink covers the whole system, so this is an absolute 0 and not a difference from an
    // earlier count. The inode held in kept is in use and not counted.
    KEXPECT_EQ(nr_unused_inodes, 0);
    iput(iget(sb, 41));
    KEXPECT_EQ(ktest_fs_seen.read_inode, 4); // 41 was read again
    iput(kept);
    ktest_fs_put(sb);
}

KTEST(inode_atime_not_updated_on_read_only_or_noatime)
{
    // The flags of the super block are fixed when it is read, so each row gets a super block of
    // its own.
    struct {
        unsigned long sb_flags;
        unsigned int i_flags;
        bool updated;
    } cases[] = {
        {0, 0, true},
        {MS_RDONLY, 0, false},
        {MS_NOATIME, 0, false},
        {0, MS_NOATIME, false},
        {MS_NODIRATIME, 0, false}, // the inode is a directory
    };
    for (auto& c : cases) {
        super_block* sb = ktest_fs_get(c.sb_flags);
        if (!sb)
            return;
        inode* a = iget(sb, 51);
        a->i_flags = c.i_flags;
        // A known old time, so any update shows as a different value.
        a->i_atime = 1;
        update_atime(a);
        KEXPECT_EQ(a->i_atime != 1, c.updated);
        KEXPECT_EQ((a->i_state & I_DIRTY) != 0, c.updated);
        iput(a);
        // In the first case the inode is dirty. Writing it back here leaves it clean before the
        // super block goes away.
        sync_inodes(sb->s_dev);
        ktest_fs_put(sb);
    }
}

// ---- directory-entry cache ----

struct tree {
    super_block* sb;
    dentry* root;
};

// Callers have to test sb before they use root, which stays null when no super block was
// available. The entry takes over the reference that iget returned for inode 1.
tree make_tree()
{
    tree t = {ktest_fs_get(), nullptr};
    if (t.sb) {
        t.root = d_alloc_root(iget(t.sb, 1));
        t.sb->s_root = t.root;
    }
    return t;
}

// The root entry holds inode 1, so it must be released before ktest_fs_put(). A test has to drop
// its own references first, otherwise the inodes are reported as still in use.
void drop_tree(tree& t)
{
    t.sb->s_root = nullptr;
    dput(t.root);
    ktest_fs_put(t.sb);
}

// A hashed positive entry of a new directory inode.
dentry* add(dentry* parent, const char* name, unsigned long ino)
{
    // The caller gets one reference to the entry, the entry holds the one from iget, and the
    // parent's count rises by one. An entry that is merely dput stays cached, and one that was
    // unhashed first is freed.
    qstr q = ktest_name(name);
    dentry* d = d_alloc(parent, &q);
    d_instantiate(d, iget(parent->d_sb, ino));
    d_rehash(d);
    return d;
}

KTEST(dcache_names_up_to_15_bytes_are_inline)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    // With its NUL a 15-byte name fills 16 bytes and still fits in the entry. The 16-byte name
    // would need 17 and gets separate storage.
    qstr q15 = ktest_name("fifteen-chars15");
    qstr q16 = ktest_name("sixteen-chars-16");
    dentry* a = d_alloc(t.root, &q15);
    dentry* b = d_alloc(t.root, &q16);
    KEXPECT_TRUE(a->d_name.name == a->d_iname);
    KEXPECT_TRUE(b->d_name.name != b->d_iname);
    KEXPECT_STREQ((const char*)a->d_name.name, "fifteen-chars15");
    KEXPECT_STREQ((const char*)b->d_name.name, "sixteen-chars-16");
    KEXPECT_TRUE(a->d_parent == t.root && a->d_sb == t.sb && d_unhashed(a));
    // One reference belongs to the tree itself and one to each of the two children.
    KEXPECT_EQ(t.root->d_count, 3);
    dput(a); // unhashed: freed at once, the parent's reference with it
    dput(b);
    KEXPECT_EQ(t.root->d_count, 1);
    drop_tree(t);
}

KTEST(dcache_unused_entries_wait_on_the_lru_until_pruned)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    // A count of 0 prunes without a limit. Entries of other file systems go as well, so the
    // absolute counts below start from 0.
    prune_dcache(0);
    KEXPECT_EQ(nr_unused_dentries, 0);
    dentry* a = add(t.root, "a", 2);
    dentry* b = add(t.root, "b", 3);
    inode* ia = a->d_inode;
    dput(a);
    dput(b);
    KEXPECT_EQ(nr_unused_dentries, 2);
    KEXPECT_EQ(a->d_count, 0);
    KEXPECT_EQ(ia->i_count, 1U); // the cached entry keeps its inode
    qstr qa = ktest_name("a");
    dentry* again = d_lookup(t.root, &qa);
    KEXPECT_TRUE(again == a);
    KEXPECT_EQ(a->d_count, 1);
    // Pruning one takes the oldest unused entry and skips the reused one.
    prune_dcache(1);
    qstr qb = ktest_name("b");
    // The entry b has been freed, so its pointer must not be used from here on.
    KEXPECT_TRUE(d_lookup(t.root, &qb) == nullptr);
    KEXPECT_EQ(nr_unused_dentries, 0);
    dput(again);
    KEXPECT_EQ(nr_unused_dentries, 1);
    prune_dcache(0);
    KEXPECT_EQ(nr_unused_dentries, 0);
    KEXPECT_TRUE(d_lookup(t.root, &qa) == nullptr);
    KEXPECT_EQ(t.root->d_count, 1);
    drop_tree(t);
}

KTEST(dcache_unhashed_entries_free_up_the_tree)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    // Cleared after make_tree(), and the root inode is not released until drop_tree(), so the
    // counts below cover the three entries alone.
    ktest_fs_seen = {};
    dentry* a = add(t.root, "a", 2);
    dentry* b = add(a, "b", 3);
    dentry* c = add(b, "c", 4);
    d_drop(a);
    d_drop(b);
    // Both are unhashed, yet neither is freed by its dput: c still refers to b, and b to a.
    dput(b);
    dput(a);
    KEXPECT_EQ(a->d_count, 1); // c's parent chain holds them
    d_drop(c);
    dput(c); // frees c, then b, then a
    KEXPECT_EQ(t.root->d_count, 1);
    KEXPECT_EQ(ktest_fs_seen.put_inode, 3); // each entry gave its inode back
    drop_tree(t);
}

KTEST(dcache_d_delete_makes_a_lone_entry_negative)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* a = add(t.root, "a", 2);
    // With a single user the entry gives up its inode and stays hashed, so the cache remembers
    // that the name does not exist.
    d_delete(a);
    KEXPECT_TRUE(a->d_inode == nullptr && !d_unhashed(a));
    qstr qa = ktest_name("a");
    dentry* neg = d_lookup(t.root, &qa);
    KEXPECT_TRUE(neg == a); // negative entries are found too
    d_delete(a); // two users now: only unhashed
    KEXPECT_TRUE(d_unhashed(a));
    dput(neg);
    dput(a);
    KEXPECT_EQ(t.root->d_count, 1);
    drop_tree(t);
}

KTEST(dcache_d_move_renames_in_place)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* x = add(t.root, "x", 2);
    dentry* y = add(t.root, "y", 3);
    // The pairs cover both kinds of name storage on either side: inline to inline, inline to
    // separate, separate to inline and separate to separate. An inline name lies inside its own
    // entry, so it has to be copied and cannot be exchanged by pointer.
    struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"short", "also-short"},
        {"short", "a-name-longer-than-fifteen"},
        {"a-name-longer-than-fifteen", "short"},
        {"a-long-name-on-each-side-1", "a-long-name-on-each-side-2"},
    };
    for (auto& c : cases) {
        dentry* e = add(x, c.from, 10);
        qstr qt = ktest_name(c.to);
        dentry* target = d_alloc(y, &qt);
        d_rehash(target); // a negative target, as lookup leaves it
        int x_count = x->d_count, y_count = y->d_count;
        d_move(e, target);
        KEXPECT_STREQ((const char*)e->d_name.name, c.to);
        KEXPECT_EQ(e->d_name.len, (unsigned)strlen(c.to));
        // The move is an exchange: the target takes over the old name and the old parent, but it
        // ends up unhashed, so a lookup of the old name finds nothing.
        KEXPECT_STREQ((const char*)target->d_name.name, c.from);
        KEXPECT_TRUE(e->d_parent == y && target->d_parent == x);
        KEXPECT_TRUE(d_unhashed(target) && !d_unhashed(e));
        KEXPECT_EQ(x->d_count, x_count); // references travel with the entries
        KEXPECT_EQ(y->d_count, y_count);
        qstr qf = ktest_name(c.from);
        dentry* found = d_lookup(y, &qt);
        KEXPECT_TRUE(found == e);
        KEXPECT_TRUE(d_lookup(x, &qf) == nullptr);
        dput(found);
        dput(target);
        // Unhashing first makes the dput free the entry instead of caching it. The next round can
        // then use the same names under parents with no children.
        d_drop(e);
        dput(e);
    }
    KEXPECT_TRUE(list_empty(&x->d_subdirs) && list_empty(&y->d_subdirs));
    dput(x);
    dput(y);
    prune_dcache(0);
    drop_tree(t);
}

KTEST(dcache_d_path_builds_whole_paths_or_fails)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* a = add(t.root, "usr", 2);
    dentry* b = add(a, "local", 3);
    dentry* c = add(b, "bin", 4);
    char buf[64];
    const char* want = "/usr/local/bin";
    int need = strlen(want) + 1;
    char* p = d_path(c, buf, need);
    KEXPECT_STREQ(p, want);
    // The path is built backwards from the end of the buffer. "/usr/local/bin" has 14 characters,
    // so with the NUL it fills the 15 bytes exactly and starts at buf.
    KEXPECT_TRUE(p == buf);
    // One byte short: an error, never a path without its leading part.
    KEXPECT_EQ(PTR_ERR(d_path(c, buf, need - 1)), (long)-ENAMETOOLONG);
    KEXPECT_EQ(PTR_ERR(d_path(c, buf, 1)), (long)-ENAMETOOLONG);
    KEXPECT_STREQ(d_path(t.root, buf, 2), "/");
    d_drop(c);
    KEXPECT_STREQ(d_path(c, buf, sizeof(buf)), "/usr/local/bin (deleted)");
    // The suffix " (deleted)" adds 10 characters, so 15 + 9 = 24 bytes are one short and 25 are
    // enough.
    KEXPECT_EQ(PTR_ERR(d_path(c, buf, need + 9)), (long)-ENAMETOOLONG);
    KEXPECT_STREQ(d_path(c, buf, need + 10), "/usr/local/bin (deleted)");
    dput(c);
    dput(b);
    dput(a);
    prune_dcache(0);
    drop_tree(t);
}

KTEST(dcache_d_path_crosses_mounts_and_stops_at_the_task_root)
{
    char buf[64];
    dentry* root = current->fs->root;
    KEXPECT_STREQ(d_path(root, buf, sizeof(buf)), "/");
    qstr qm = ktest_name("mnt");
    dentry* mnt = d_lookup(root, &qm);
    // An entry with nothing mounted on it points to itself in d_mounts, so a different value means
    // that a file system is mounted here.
    KEXPECT_TRUE(mnt && mnt->d_mounts != mnt);
    if (!mnt)
        return;
    KEXPECT_STREQ(d_path(mnt->d_mounts, buf, sizeof(buf)), "/mnt");
    // Under a chroot to /mnt, its root is "/".
    dentry* saved = current->fs->root;
    // The root is swapped without taking a reference, which works because the old pointer is put
    // back right after the one call that uses it.
    current->fs->root = mnt->d_mounts;
    KEXPECT_STREQ(d_path(mnt->d_mounts, buf, sizeof(buf)), "/");
    current->fs->root = saved;
    dput(mnt);
}

KTEST(dcache_getcwd_reports_range_and_length_errors)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* a = add(t.root, "work", 2);
    dentry* saved = current->fs->pwd;
    current->fs->pwd = a;
    char buf[16];
    // The result counts the NUL, so the five characters of "/work" need 6 bytes, and 5 give
    // -ERANGE.
    KEXPECT_EQ(sys_getcwd((long)buf, 6), 6L); // "/work" and its NUL
    KEXPECT_STREQ(buf, "/work");
    KEXPECT_EQ(sys_getcwd((long)buf, 5), (long)-ERANGE);
    // A path longer than a page cannot be reported at all.
    char name[200];
    memset(name, 'n', sizeof(name) - 1);
    name[sizeof(name) - 1] = 0;
    // Each level adds 199 characters and a slash. The path is 25 * 200 + 5 = 5005 characters long,
    // more than a 4096-byte page. The 16-byte buffer is too small as well, but the page limit has
    // to be reported.
    dentry* deep[25];
    dentry* at = a;
    for (int i = 0; i < 25; i++)
        at = deep[i] = add(at, name, 100 + i);
    current->fs->pwd = at;
    KEXPECT_EQ(sys_getcwd((long)buf, sizeof(buf)), (long)-ENAMETOOLONG);
    // The deepest entry goes first. Each one holds a reference to its parent, so a parent can be
    // freed once its child is gone.
    for (int i = 24; i >= 0; i--) {
        d_drop(deep[i]);
        dput(deep[i]);
    }
    // A removed working directory.
    d_drop(a);
    current->fs->pwd = a;
    KEXPECT_EQ(sys_getcwd((long)buf, sizeof(buf)), (long)-ENOENT);
    current->fs->pwd = saved;
    dput(a);
    drop_tree(t);
}

KTEST(dcache_invalidate_and_unhash_respect_other_users)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* dir = add(t.root, "dir", 2); // a directory (count_read_inode)
    dentry* other = dget(dir);
    KEXPECT_EQ(d_invalidate(dir), (int)-EBUSY);
    dput(other);
    dentry* child = add(dir, "child", 3);
    dput(child); // unused child: pruned by invalidate
    KEXPECT_EQ(d_invalidate(dir), 0);
    KEXPECT_TRUE(d_unhashed(dir) && list_empty(&dir->d_subdirs));
    d_rehash(dir);
    d_unhash(dir); // alone: unhashed, the reference stays with us
    KEXPECT_TRUE(d_unhashed(dir));
    // d_unhash leaves an additional reference with the caller, so the count is 2 and two dputs
    // follow.
    KEXPECT_EQ(dir->d_count, 2);
    dput(dir);
    dput(dir);
    KEXPECT_EQ(t.root->d_count, 1);
    drop_tree(t);
}

KTEST(dcache_tree_queries)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* a = add(t.root, "a", 2);
    dentry* b = add(a, "b", 3);
    KEXPECT_EQ(is_subdir(b, t.root), 1);
    // An entry counts as lying below itself.
    KEXPECT_EQ(is_subdir(b, b), 1);
    KEXPECT_EQ(is_subdir(a, b), 0);
    KEXPECT_EQ(have_submounts(t.root), 0);
    b->d_mounts = t.root; // pretend something is mounted on b
    KEXPECT_EQ(have_submounts(t.root), 1);
    // Pointing back to itself is the state with nothing mounted. It has to be restored before the
    // tree is taken down.
    b->d_mounts = b;
    KEXPECT_EQ(is_root_busy(t.root), 1); // b is in use
    qstr qb = ktest_name("b");
    KEXPECT_EQ(find_inode_number(a, &qb), 3UL);
    qstr qz = ktest_name("z");
    KEXPECT_EQ(find_inode_number(a, &qz), 0UL);
    dput(b);
    dput(a);
    KEXPECT_EQ(is_root_busy(t.root), 0);
    // Both entries are unused by now but still cached, so their pointers are valid. The check
    // includes the parent: a lies directly under the root and passes, while b lies under a and
    // fails.
    KEXPECT_EQ(d_validate(a, t.root, a->d_name.hash, 1), 1);
    KEXPECT_EQ(d_validate(b, t.root, b->d_name.hash, 1), 0);
    shrink_dcache_parent(t.root);
    KEXPECT_TRUE(list_empty(&t.root->d_subdirs));
    drop_tree(t);
}

// ---- super blocks and types ----

file_system_type dev_type = {"ktestdev", FS_REQUIRES_DEV, counting_read_super, nullptr, nullptr};

KTEST(super_registry_rules_and_texts)
{
    // Registration compares names, not addresses, so this second "testfs" is refused. That refusal
    // also keeps an object on this stack out of the global list.
    file_system_type dup_name = {"testfs", 0, counting_read_super, nullptr, nullptr};
    KEXPECT_EQ(register_filesystem(nullptr), (int)-EINVAL);
    KEXPECT_EQ(register_filesystem(&dup_name), (int)-EBUSY);
    long before = sys_sysfs(3, 0, 0);
    KEXPECT_EQ(register_filesystem(&dev_type), 0);
    KEXPECT_EQ(register_filesystem(&dev_type), (int)-EBUSY);
    KEXPECT_EQ(sys_sysfs(3, 0, 0), before + 1);
    // A new type goes to the end of the list, so its index equals the number of types before it.
    // The index right after it is therefore the first one that is out of range.
    KEXPECT_EQ(sys_sysfs(1, (long)"ktestdev", 0), before);
    KEXPECT_EQ(sys_sysfs(1, (long)"nosuchfs", 0), (long)-EINVAL);
    char name[16];
    KEXPECT_EQ(sys_sysfs(2, before, (long)name), 0L);
    KEXPECT_STREQ(name, "ktestdev");
    KEXPECT_EQ(sys_sysfs(2, before + 1, (long)name), (long)-EINVAL);
    KEXPECT_EQ(sys_sysfs(2, -1, (long)name), (long)-EINVAL);
    KEXPECT_EQ(sys_sysfs(9, 0, 0), (long)-EINVAL);
    KEXPECT_TRUE(get_fs_type("ktestdev") == &dev_type);
    // The name has to match in full: "ktest" is a mere prefix of a registered name.
    KEXPECT_TRUE(get_fs_type("ktest") == nullptr);
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    int len = get_filesystem_list(page);
    KEXPECT_TRUE(strstr(page, "nodev\ttestfs\n") != nullptr);
    // A type that needs a device has an empty first column, so its line begins with the tab, where
    // testfs shows "nodev".
    KEXPECT_TRUE(strstr(page, "\n\tktestdev\n") != nullptr);
    KEXPECT_EQ(len, (int)strlen(page));
    free_page((unsigned long)page);
    KEXPECT_EQ(unregister_filesystem(&dev_type), 0);
    KEXPECT_EQ(unregister_filesystem(&dev_type), (int)-EINVAL);
    KEXPECT_EQ(sys_sysfs(3, 0, 0), before);
}

KTEST(super_sync_writes_only_dirty_matching_super_blocks)
{
    super_block* a = ktest_fs_get();
    super_block* b = ktest_fs_get();
    if (!a || !b)
        return;
    write_super_calls = 0;
    // Device 0 stands for all super blocks. Neither of the two is dirty yet, so nothing may be
    // written.
    sync_supers(0);
    KEXPECT_EQ(write_super_calls, 0);
    a->s_dirt = b->s_dirt = 1;
    sync_supers(b->s_dev);
    KEXPECT_EQ(write_super_calls, 1);
    KEXPECT_TRUE(a->s_dirt && !b->s_dirt);
    // Now a is the one still dirty, since b was cleaned by its own sync, so the total rises by one
    // to 2.
    sync_supers(0);
    KEXPECT_EQ(write_super_calls, 2);
    KEXPECT_TRUE(!a->s_dirt);
    ktest_fs_put(b);
    ktest_fs_put(a);
}

KTEST(super_get_super_ustat_and_unnamed_devices)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    KEXPECT_TRUE(get_super(sb->s_dev) == sb);
    // Free records have s_dev 0, so a search for 0 must not return one of them.
    KEXPECT_TRUE(get_super(0) == nullptr);
    char u[20];
    KEXPECT_EQ(sys_ustat(sb->s_dev, (long)u), (long)-ENOSYS); // no statfs slot
    KEXPECT_EQ(sys_ustat(0x0301, (long)u), (long)-EINVAL);     // not mounted
    KEXPECT_EQ(sys_ustat(current->fs->root->d_sb->s_dev, (long)u), 0L);
    u32 free_inodes;
    // The inode count sits in bytes 4 to 7 of the result. It is copied out because a char array
    // has no guaranteed alignment for a 32-bit read.
    memcpy(&free_inodes, u + 4, 4);
    KEXPECT_EQ(free_inodes, 100000U); // testfs's count
    // Saved because ktest_fs_put() sets s_dev to 0.
    kdev_t dev = sb->s_dev;
    ktest_fs_put(sb);
    KEXPECT_TRUE(get_super(dev) == nullptr);
    // The freed record is the next one handed out.
    KEXPECT_TRUE(get_empty_super() == sb);

    kdev_t got[255];
    int n = 0;
    while (n < 255 && (got[n] = get_unnamed_dev()) != 0)
        n++;
    // The mounted file systems already hold some numbers, so the pool has to run out before the
    // array is full. The second condition shows that an empty pool keeps returning 0.
    KEXPECT_TRUE(n < 255 && get_unnamed_dev() == 0);
    for (int i = 0; i < n; i++) {
        // Unnamed devices have major number 0, so nothing may appear above the low 8 bits.
        KEXPECT_EQ(got[i] >> 8, 0);
        put_unnamed_dev(got[i]);
    }
    KEXPECT_EQ(get_unnamed_dev(), got[0]); // the lowest free minor again
    put_unnamed_dev(got[0]);
}

} // namespace

namespace {

// ---- speed, in emulated instructions ----

KTEST(vfs_cache_speed)
{
    tree t = make_tree();
    if (!t.sb)
        return;
    dentry* a = add(t.root, "component", 2);
    qstr q = ktest_name("component");
    // The reference held in a keeps the count above 0, so the dput measured here is not a last one
    // and does no work on the unused list.
    unsigned long lookup = ktest_best_of([&] { dput(d_lookup(t.root, &q)); });
    unsigned long hash = ktest_best_of([&] { q.hash = full_name_hash(q.name, q.len); });
    unsigned long iget_cached = ktest_best_of([&] { iput(iget(t.sb, 2)); });
    unsigned long filp_cycle = ktest_best_of([&] { put_filp(get_empty_filp()); });
    filp* f = get_empty_filp();
    // get_file gives the descriptor a reference of its own and do_close drops it again, so f
    // survives all rounds and is released once below.
    unsigned long fd_cycle = ktest_best_of([&] {
        int fd = get_unused_fd();
        get_file(f);
        fd_install(fd, f);
        do_close(fd, 1);
    });
    put_filp(f);
    printk("speed: d_lookup+dput of a cached name %lu instructions, its hash (9 bytes) %lu; iget+iput of a "
           "cached inode %lu; get_empty_filp+put_filp %lu; reserve+install+close of a descriptor %lu\n",
           lookup, hash, iget_cached, filp_cycle, fd_cycle);
    // Upper bounds in instructions, to catch a large slowdown. The cost of the hash is printed but
    // has no bound.
    KEXPECT_TRUE(lookup < 200 && iget_cached < 300 && filp_cycle < 300 && fd_cycle < 400);
    dput(a);
    prune_dcache(0);
    drop_tree(t);
}

} // namespace
