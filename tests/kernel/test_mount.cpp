// Mounting in the kernel: the mount list and its "mounts" text, the
// failures of do_mount and what they give back, busy and forced unmounts,
// unmounting the root (a read-only remount), remount rules, pivot_root
// there and back.
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <memdisk.h>
#include <testfs.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/nfs.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>
#include <tamro/init.h>
#include <tamro/board.h>

namespace {

// The "mounts" text into a fresh page (freed by the caller).
char* mounts_text(int* len = nullptr)
{
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    // The return value is the length of the text without its terminator; a caller that wants to
    // check it passes len.
    int n = get_filesystem_info(page);
    if (len)
        *len = n;
    return page;
}

// Plain substring search over the whole text. Two lines joined in one string therefore also prove
// that the second entry directly follows the first, and a bare prefix such as "/km" in a negated
// check rules out several mounts at once.
bool mounts_has(const char* line)
{
    char* page = mounts_text();
    bool found = strstr(page, line) != nullptr;
    free_page((unsigned long)page);
    return found;
}

// The address limit is raised for this call alone, so that a kernel string passes as a path. The
// result is a referenced dentry that the caller must dput, or an error pointer to test with
// IS_ERR.
dentry* lookup(const char* path)
{
    kernel_addr_limit_scope k;
    return namei(path);
}

// Drops the dentry before returning, so that the check itself does not keep the mount busy. The
// pointer carries no reference: it is good while the file system stays mounted. Null means that
// the look-up failed.
super_block* sb_of(const char* path)
{
    dentry* d = lookup(path);
    if (IS_ERR(d))
        return nullptr;
    super_block* sb = d->d_inode->i_sb;
    dput(d);
    return sb;
}

long k_mkdir(const char* path)
{
    kernel_addr_limit_scope k;
    return sys_mkdir((long)path, 0777);
}

long k_rmdir(const char* path)
{
    kernel_addr_limit_scope k;
    return sys_rmdir((long)path);
}

long k_umount(const char* path, long flags = 0)
{
    kernel_addr_limit_scope k;
    return sys_umount2((long)path, flags);
}

// Returns a descriptor or a negative error. The caller closes it; an open file keeps its mount
// busy.
long k_open(const char* path, long flags)
{
    kernel_addr_limit_scope k;
    return sys_open((long)path, flags, 0666);
}

long k_unlink(const char* path)
{
    kernel_addr_limit_scope k;
    return sys_unlink((long)path);
}

// The lowest free anonymous device number (given back at once).
kdev_t next_unnamed(void)
{
    // Taking the number and putting it back leaves the allocator unchanged, so two equal answers
    // around an operation show that the operation leaked no device number.
    kdev_t dev = get_unnamed_dev();
    put_unnamed_dev(dev);
    return dev;
}

} // namespace

KTEST(mount_text_lists_the_test_tree_root_first)
{
    char* page = mounts_text();
    const char* expected = "/dev/root / testfs rw 0 0\n"
                           "none /mnt testfs rw 0 0\n"
                           "none /ro testfs ro 0 0\n"
                           "none /nostat testfs rw 0 0\n";
    // Compares just the length of the expected text, so entries after these four do not fail the
    // test.
    KEXPECT_TRUE(strncmp(page, expected, strlen(expected)) == 0);
    if (strncmp(page, expected, strlen(expected)))
        printk("mounts text:\n%s", page);
    KEXPECT_TRUE(root_vfsmnt != nullptr && root_vfsmnt->mnt_sb == sb_of("/"));
    free_page((unsigned long)page);
}

KTEST(mount_flags_show_in_table_order_and_the_list_keeps_mount_order)
{
    KEXPECT_EQ(k_mkdir("/km1"), 0L);
    KEXPECT_EQ(k_mkdir("/km2"), 0L);
    KEXPECT_EQ(k_mkdir("/km3"), 0L);
    // The flags are ORed in the reverse of the order the text prints them in, and the expected
    // line below starts with noexec and ends with nodiratime.
    unsigned long all = MS_NODIRATIME | MS_NOATIME | MS_MANDLOCK | MS_SYNCHRONOUS | MS_NODEV | MS_NOSUID | MS_NOEXEC;
    KEXPECT_EQ(testfs_mount("/km1", all, nullptr), 0);
    KEXPECT_EQ(testfs_mount("/km2", MS_RDONLY | MS_NOSUID, nullptr), 0);
    KEXPECT_TRUE(mounts_has("none /km1 testfs rw,noexec,nosuid,nodev,sync,mand,noatime,nodiratime 0 0\n"
                            "none /km2 testfs ro,nosuid 0 0\n"));
    super_block* sb = sb_of("/km1");
    // A super block other than the root's shows that the look-up crossed into the mount, and the
    // equality shows that the flags reached it with nothing added or lost.
    KEXPECT_TRUE(sb && sb != sb_of("/") && sb->s_flags == all);

    // Out of the middle, then off the tail: a later mount still goes last.
    KEXPECT_EQ(k_umount("/km1"), 0L);
    KEXPECT_EQ(testfs_mount("/km3", 0, nullptr), 0);
    KEXPECT_TRUE(mounts_has("none /km2 testfs ro,nosuid 0 0\nnone /km3 testfs rw 0 0\n"));
    KEXPECT_TRUE(!mounts_has("/km1"));
    // Now the last entry goes. If the list kept its tail on the removed entry, the next mount
    // would be hung behind it and be missing from the text.
    KEXPECT_EQ(k_umount("/km3"), 0L);
    KEXPECT_EQ(testfs_mount("/km1", 0, nullptr), 0);
    KEXPECT_TRUE(mounts_has("none /km2 testfs ro,nosuid 0 0\nnone /km1 testfs rw 0 0\n"));
    KEXPECT_EQ(k_umount("/km1"), 0L);
    KEXPECT_EQ(k_umount("/km2"), 0L);
    KEXPECT_TRUE(!mounts_has("/km"));
    // The removals succeed only if the directories are no longer mount points.
    KEXPECT_EQ(k_rmdir("/km1"), 0L);
    KEXPECT_EQ(k_rmdir("/km2"), 0L);
    KEXPECT_EQ(k_rmdir("/km3"), 0L);
}

KTEST(mount_failures_give_back_the_device_and_the_directory)
{
    KEXPECT_EQ(k_mkdir("/kmf"), 0L);
    long fd = k_open("/kmf_file", O_CREAT | O_WRONLY);
    KEXPECT_TRUE(fd >= 0);
    sys_close(fd, 0, 0);
    // Sampled before the first failure and compared after each case: a failing mount that kept its
    // anonymous device would move the lowest free number up.
    kdev_t free_dev = next_unnamed();
    // One row for each failure. The last two give the same error for different reasons: an unknown
    // type, and a known file system that turns down its options.
    struct {
        const char* dir;
        const char* type;
        const char* options;
        int err;
    } cases[] = {
        {"/kmf_file", "testfs", nullptr, -ENOTDIR},
        {"/kmf/none", "testfs", nullptr, -ENOENT},
        {"/mnt", "testfs", nullptr, -EBUSY}, // the mounted root of /mnt
        {"/kmf", "nosuchfs", nullptr, -EINVAL},
        {"/kmf", "testfs", "fail", -EINVAL},
    };
    for (auto& c : cases) {
        // Marks the end of the log before the mount, so that the search below sees this case's
        // messages and not those of earlier ones.
        unsigned long log = ktest_log_end();
        kernel_addr_limit_scope k;
        int err = do_mount(nullptr, "none", c.dir, c.type, 0, (void*)c.options);
        KEXPECT_EQ(err, c.err);
        KEXPECT_EQ(next_unnamed(), free_dev);
        if (!strcmp(c.type, "nosuchfs")) {
            char text[120];
            ktest_log_since(log, text, sizeof text);
            char want[80];
            // The high part of the device number is the major and the low eight bits are the
            // minor, so 0x0005 prints as 00:05. Expecting free_dev here means that the number had
            // already been taken when the type look-up failed, and the check above shows that it
            // was given back.
            sprintf(want, "VFS: on device %02x:%02x: get_fs_type(nosuchfs) failed\n", free_dev >> 8, free_dev & 0xff);
            KEXPECT_TRUE(strstr(text, want) != nullptr);
        }
    }
    // Nothing was left mounted on /kmf: it is still an empty directory.
    dentry* d = lookup("/kmf");
    // A dentry with nothing mounted on it points to itself through d_mounts.
    KEXPECT_TRUE(!IS_ERR(d) && d->d_mounts == d);
    if (!IS_ERR(d))
        dput(d);
    KEXPECT_EQ(k_rmdir("/kmf"), 0L);
    KEXPECT_EQ(k_unlink("/kmf_file"), 0L);
    KEXPECT_TRUE(!mounts_has("/kmf"));
}

KTEST(mount_busy_umount_and_force)
{
    KEXPECT_EQ(k_mkdir("/kmb"), 0L);
    KEXPECT_EQ(testfs_mount("/kmb", 0, nullptr), 0);
    // Read while the mount exists; the super block is not to be touched after the unmount, but its
    // number is still needed for the checks at the end.
    kdev_t dev = sb_of("/kmb")->s_dev;
    long fd = k_open("/kmb/f", O_CREAT | O_WRONLY);
    KEXPECT_TRUE(fd >= 0);
    // The counter shows which unmounts reach the file system's umount_begin hook: the plain one
    // leaves it alone, the forced one calls it once. Force does not override an open file, so both
    // end in EBUSY.
    int begins = testfs_umount_begin_calls;
    KEXPECT_EQ(k_umount("/kmb"), (long)-EBUSY);
    KEXPECT_EQ(testfs_umount_begin_calls, begins);
    KEXPECT_EQ(k_umount("/kmb", MNT_FORCE), (long)-EBUSY);
    KEXPECT_EQ(testfs_umount_begin_calls, begins + 1);
    sys_close(fd, 0, 0);
    KEXPECT_EQ(k_umount("/kmb"), (long)-EBUSY); // the name still pins the root
    KEXPECT_TRUE(mounts_has("none /kmb testfs rw 0 0\n"));
    // Removing the name releases the last thing that pins the mount, which lets the unmount below
    // succeed.
    KEXPECT_EQ(k_unlink("/kmb/f"), 0L);
    KEXPECT_EQ(k_umount("/kmb/f"), (long)-ENOENT);
    KEXPECT_EQ(k_umount("/kmb"), 0L);
    // The super block can no longer be found by its number, and the number is once more the lowest
    // free one.
    KEXPECT_TRUE(get_super(dev) == nullptr);
    KEXPECT_EQ(next_unnamed(), dev);
    KEXPECT_EQ(k_umount("/kmb"), (long)-EINVAL); // a plain directory now
    KEXPECT_EQ(k_rmdir("/kmb"), 0L);
}

// A working directory that became a mount point after the chdir: "." is
// that mount point itself, and mounting on it again is refused rather than
// listed and left unlinked.
KTEST(mount_on_a_mount_point_reached_without_crossing)
{
    KEXPECT_EQ(k_mkdir("/kmc"), 0L);
    long r;
    {
        kernel_addr_limit_scope k;
        // Must come before the mount: the working directory then holds the covered directory
        // itself, and resolving "." does not cross into what is mounted on it later.
        r = sys_chdir((long)"/kmc");
    }
    KEXPECT_EQ(r, 0L);
    KEXPECT_EQ(testfs_mount("/kmc", 0, nullptr), 0);
    unsigned long log = ktest_log_end();
    KEXPECT_EQ(testfs_mount(".", 0, nullptr), -EBUSY);
    char text[120];
    ktest_log_since(log, text, sizeof text);
    // The refusal has to come without this message in the log.
    KEXPECT_TRUE(strstr(text, "already mounted") == nullptr);
    char* page = mounts_text();
    char* first = strstr(page, " /kmc ");
    // Searching again from one character past the first match finds a second entry if there is
    // one, so null here means that /kmc is listed exactly once.
    KEXPECT_TRUE(first != nullptr && strstr(first + 1, " /kmc ") == nullptr);
    free_page((unsigned long)page);
    {
        kernel_addr_limit_scope k;
        // Leaves the directory before it is removed, so that later tests do not inherit it as
        // their working directory.
        KEXPECT_EQ(sys_chdir((long)"/"), 0L);
    }
    KEXPECT_EQ(k_umount("/kmc"), 0L);
    KEXPECT_EQ(k_rmdir("/kmc"), 0L);
}

KTEST(mount_umount_of_the_root_remounts_it_read_only)
{
    super_block* root = sb_of("/");
    KEXPECT_TRUE(!(root->s_flags & MS_RDONLY));
    // Success here does not mean that the root is gone: the same super block stays mounted and has
    // gained MS_RDONLY, which is why the pointer can still be used below.
    KEXPECT_EQ(k_umount("/"), 0L);
    KEXPECT_TRUE(root->s_flags & MS_RDONLY);
    KEXPECT_TRUE(mounts_has("/dev/root / testfs ro 0 0\n"));
    KEXPECT_EQ(k_mkdir("/kmr"), (long)-EROFS);
    // The root keeps its device number.
    KEXPECT_NE(next_unnamed(), root->s_dev);
    KEXPECT_EQ(k_umount("/"), 0L); // already read-only
    // Makes the root writable again. The tests that follow create their directories in it and
    // would get EROFS otherwise.
    KEXPECT_EQ(do_remount_sb(root, 0, nullptr), 0);
    KEXPECT_TRUE(!(root->s_flags & MS_RDONLY));
    KEXPECT_EQ(k_mkdir("/kmr"), 0L);
    KEXPECT_EQ(k_rmdir("/kmr"), 0L);
}

KTEST(mount_remount_rules)
{
    KEXPECT_EQ(k_mkdir("/kmr2"), 0L);
    KEXPECT_EQ(testfs_mount("/kmr2", MS_NOSUID, nullptr), 0);
    super_block* sb = sb_of("/kmr2");
    long fd = k_open("/kmr2/w", O_CREAT | O_WRONLY);
    KEXPECT_TRUE(fd >= 0);
    // Counts the calls that reach the file system's own remount hook. The writer check comes
    // first, so the EBUSY case leaves the count as it was.
    int calls = testfs_remount_calls;
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr), -EBUSY); // a file open for writing
    KEXPECT_EQ(testfs_remount_calls, calls);
    sys_close(fd, 0, 0);
    // The options make testfs itself refuse. The hook has been called by then, but the old flags
    // must survive the failure.
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, (char*)"refuse"), -EINVAL);
    KEXPECT_EQ(sb->s_flags, (unsigned long)MS_NOSUID);
    // Only the changeable bits move; MS_REMOUNT is not one of them.
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY | MS_NODEV | MS_REMOUNT, nullptr), 0);
    // The changeable bits are replaced, not added to: MS_NOSUID from the mount is gone because the
    // new flags did not name it.
    KEXPECT_EQ(sb->s_flags, (unsigned long)(MS_RDONLY | MS_NODEV));
    // Two calls: the one that was refused and the one that succeeded.
    KEXPECT_EQ(testfs_remount_calls, calls + 2);
    KEXPECT_EQ(k_unlink("/kmr2/w"), (long)-EROFS);
    // The file has to be unlinked before the unmount, and that needs a writable mount.
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr), 0);
    KEXPECT_EQ(k_unlink("/kmr2/w"), 0L);
    KEXPECT_EQ(k_umount("/kmr2"), 0L);
    KEXPECT_EQ(k_rmdir("/kmr2"), 0L);
}

KTEST(mount_text_never_passes_its_page)
{
    // A device name of 4000 characters makes a line that cannot fit.
    static char longname[4001];
    // The array is static, which keeps 4001 bytes off the kernel stack and leaves the last byte
    // zero as the terminator.
    memset(longname, 'x', 4000);
    KEXPECT_EQ(k_mkdir("/kml"), 0L);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(do_mount(nullptr, longname, "/kml", "testfs", 0, nullptr), 0);
    }
    // Two adjacent pages: the text may use the first, and the second is filled with a pattern that
    // shows any write past the end.
    char* pages = (char*)__get_free_pages(ALLOC_KERNEL, 1);
    memset(pages, 0x5a, 2 * PAGE_SIZE);
    int len = get_filesystem_info(pages);
    KEXPECT_TRUE(len < (int)PAGE_SIZE);
    // Together these checks demand whole lines: the length matches the terminator, the text ends
    // in a newline, and no part of the oversized entry was left behind.
    KEXPECT_EQ((int)strlen(pages), len);
    KEXPECT_TRUE(len > 0 && pages[len - 1] == '\n');
    KEXPECT_TRUE(strstr(pages, "xxxx") == nullptr);
    bool untouched = true;
    for (unsigned long i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
        untouched &= pages[i] == 0x5a;
    KEXPECT_TRUE(untouched);
    free_pages((unsigned long)pages, 1);
    KEXPECT_EQ(k_umount("/kml"), 0L);
    KEXPECT_EQ(k_rmdir("/kml"), 0L);
}

// No entry starts once the text has reached 3936 bytes, though it would fit.
KTEST(mount_text_starts_no_entry_past_its_limit)
{
    // Length of the text before this test's own mounts; the device name below is sized from it, so
    // the result does not depend on what else is mounted.
    int base;
    free_page((unsigned long)mounts_text(&base));
    KEXPECT_EQ(k_mkdir("/kml2"), 0L);
    KEXPECT_EQ(k_mkdir("/kml3"), 0L);
    static char name[4000];
    // Everything in the entry after the device name, 21 characters; sizeof also counts the
    // terminator, hence the minus one.
    const int line_rest = sizeof(" /kml2 testfs rw 0 0\n") - 1;
    static const int befores[] = {3935, 3936};
    for (int before : befores) {
        // Pads the name so that the text ends at exactly this length after the /kml2 entry. With a
        // base of 120 and a target of 3935, n is 3935 - 120 - 21 = 3794.
        int n = before - base - line_rest;
        memset(name, 'd', n);
        name[n] = 0;
        {
            kernel_addr_limit_scope k;
            KEXPECT_EQ(do_mount(nullptr, name, "/kml2", "testfs", 0, nullptr), 0);
            KEXPECT_EQ(do_mount(nullptr, "short", "/kml3", "testfs", 0, nullptr), 0);
        }
        int len;
        char* page = mounts_text(&len);
        bool listed = strstr(page, "short /kml3 testfs rw 0 0\n") != nullptr;
        KEXPECT_EQ(listed, before < 3936);
        // At 3935 the short entry is still started and adds its 26 characters, giving 3961. At
        // 3936 it is left out and the length stays 3936.
        KEXPECT_EQ(len, before + (listed ? (int)sizeof("short /kml3 testfs rw 0 0\n") - 1 : 0));
        free_page((unsigned long)page);
        // Both mounts must go before the next round, because base was measured without them.
        KEXPECT_EQ(k_umount("/kml3"), 0L);
        KEXPECT_EQ(k_umount("/kml2"), 0L);
    }
    KEXPECT_EQ(k_rmdir("/kml2"), 0L);
    KEXPECT_EQ(k_rmdir("/kml3"), 0L);
}

KTEST(mount_pivot_root_there_and_back)
{
    // Kept for comparing addresses at the end: after the second pivot the task must be back on
    // this very dentry.
    dentry* old_root = current->fs->root;
    super_block* root_sb = sb_of("/");
    KEXPECT_EQ(k_mkdir("/kpiv"), 0L);
    KEXPECT_EQ(testfs_mount("/kpiv", 0, nullptr), 0);
    super_block* piv_sb = sb_of("/kpiv");
    // Made inside the new file system, since the place for the old root has to lie beneath the new
    // root.
    KEXPECT_EQ(k_mkdir("/kpiv/old"), 0L);
    KEXPECT_EQ(k_mkdir("/mnt/elsewhere"), 0L);
    long r;
    {
        kernel_addr_limit_scope k;
        // Four refusals that must leave the tree as it was: a place for the old root outside the
        // new one, a place that does not exist, a place beneath another mount than the new root,
        // and the current root itself as the place.
        KEXPECT_EQ(sys_pivot_root((long)"/kpiv", (long)"/mnt/elsewhere"), (long)-EINVAL);
        KEXPECT_EQ(sys_pivot_root((long)"/kpiv", (long)"/kpiv/none"), (long)-ENOENT);
        KEXPECT_EQ(sys_pivot_root((long)"/mnt", (long)"/kpiv/old"), (long)-EINVAL);
        KEXPECT_EQ(sys_pivot_root((long)"/kpiv", (long)"/"), (long)-EBUSY);
        // Taken after the refusals, so that the two messages looked for below come from the pivot
        // that succeeds.
        unsigned long log = ktest_log_end();
        r = sys_pivot_root((long)"/kpiv", (long)"/kpiv/old");
        KEXPECT_EQ(r, 0L);
        char text[200];
        ktest_log_since(log, text, sizeof text);
        char want[64];
        sprintf(want, "chroot_fs_refs: changed root of process %d\n", current->pid);
        KEXPECT_TRUE(strstr(text, want) != nullptr);
        sprintf(want, "chroot_fs_refs: changed cwd of process %d\n", current->pid);
        KEXPECT_TRUE(strstr(text, want) != nullptr);
        KEXPECT_TRUE(current->fs->pwd == current->fs->root);
    }
    // Skipped if the first pivot failed: the second one would then work on a tree that was not
    // turned round.
    if (r == 0) {
        KEXPECT_TRUE(current->fs->root != old_root);
        KEXPECT_TRUE(sb_of("/") == piv_sb);
        // The old root now hangs at /old and has kept its own mounts, so the former /mnt is
        // reached, and listed, as /old/mnt.
        KEXPECT_TRUE(sb_of("/old") == root_sb);
        KEXPECT_TRUE(sb_of("/old/mnt") != nullptr && sb_of("/old/mnt") != root_sb);
        KEXPECT_TRUE(mounts_has("none /old/mnt testfs rw 0 0\n"));
        kernel_addr_limit_scope k;
        // The same move in reverse: the old root becomes the new one, and the other file system
        // goes back onto the /kpiv directory it was first mounted on.
        KEXPECT_EQ(sys_pivot_root((long)"/old", (long)"/old/kpiv"), 0L);
    }
    KEXPECT_TRUE(current->fs->root == old_root);
    KEXPECT_TRUE(mounts_has("/dev/root / testfs rw 0 0\n"));
    KEXPECT_TRUE(mounts_has("none /kpiv testfs rw 0 0\n"));
    // Removed while /kpiv is still mounted, since the directory lives in that file system and its
    // name would keep the mount busy.
    KEXPECT_EQ(k_rmdir("/kpiv/old"), 0L);
    KEXPECT_EQ(k_rmdir("/mnt/elsewhere"), 0L);
    KEXPECT_EQ(k_umount("/kpiv"), 0L);
    KEXPECT_EQ(k_rmdir("/kpiv"), 0L);
}

// An NFS super block's line: only the options that differ from their
// defaults, the flags, and the server. (A testfs instance posing as one.)
KTEST(mount_text_of_an_nfs_mount)
{
    KEXPECT_EQ(k_mkdir("/knfs"), 0L);
    KEXPECT_EQ(testfs_mount("/knfs", MS_NOSUID, nullptr), 0);
    super_block* sb = sb_of("/knfs");
    if (!sb)
        return;
    static file_system_type nfs_type = {"nfs", 0, nullptr, nullptr, nullptr};
    // The real type and private bytes are saved because testfs needs them back before the unmount.
    // In between, the private area is read as an nfs_server, and nothing but the text may be asked
    // of this mount.
    file_system_type* own_type = sb->s_type;
    unsigned char own_private[SUPER_PRIVATE_BYTES];
    memcpy(own_private, sb->u.bytes, sizeof own_private);
    sb->s_type = &nfs_type;
    nfs_server* nfs = reinterpret_cast<nfs_server*>(sb->u.bytes);
    static char server[] = "server", address[] = "10.0.0.2", s[] = "s";
    *nfs = {nullptr, 0, 4096, 4096, 300, 6000, 3000, 6000, server, nullptr, {}};
    // Transfer sizes of 4096 and the times 300, 6000, 3000 and 6000 are the defaults, so none of
    // them is printed.
    KEXPECT_TRUE(mounts_has("none /knfs nfs rw,nosuid,addr=server 0 0\n"));
    *nfs = {nullptr, NFS_MOUNT_SOFT | NFS_MOUNT_INTR | NFS_MOUNT_POSIX | NFS_MOUNT_NOCTO | NFS_MOUNT_NOAC,
            8192, 1024, 500, 7000, 4000, 9000, address, nullptr, {}};
    // The times are held in hundredths of a second and printed in seconds: 500 becomes acregmin=5
    // and 9000 becomes acdirmax=90.
    KEXPECT_TRUE(mounts_has("none /knfs nfs rw,nosuid,rsize=8192,wsize=1024,acregmin=5,acregmax=70,acdirmin=40,"
                            "acdirmax=90,soft,intr,posix,nocto,noac,addr=10.0.0.2 0 0\n"));
    *nfs = {nullptr, NFS_MOUNT_INTR, 4096, 2048, 300, 6000, 3000, 6000, s, nullptr, {}};
    // With a single size and a single flag off their defaults, just those two appear.
    KEXPECT_TRUE(mounts_has("none /knfs nfs rw,nosuid,wsize=2048,intr,addr=s 0 0\n"));
    sb->s_type = own_type;
    memcpy(sb->u.bytes, own_private, sizeof own_private);
    KEXPECT_EQ(k_umount("/knfs"), 0L);
    KEXPECT_EQ(k_rmdir("/knfs"), 0L);
}

KTEST(mount_of_a_block_device_holds_it_open_until_unmounted)
{
    const kdev_t disk = 0x3c40; // the memory disk's scratch unit
    dentry* node;
    {
        kernel_addr_limit_scope k;
        // Returns the node's dentry with a reference, which is held until the end of the test so
        // that the block device behind it stays reachable.
        node = do_mknod("/kmd_disk", S_IFBLK | 0600, disk);
    }
    KEXPECT_TRUE(!IS_ERR(node));
    if (IS_ERR(node))
        return;
    bdev* bd = node->d_inode->i_bdev;
    KEXPECT_TRUE(bd != nullptr);
    KEXPECT_EQ(k_mkdir("/kmd1"), 0L);
    KEXPECT_EQ(k_mkdir("/kmd2"), 0L);
    // Baselines: the checks below compare differences, so it does not matter who else has the
    // device open.
    int openers = bd->bd_openers, refs = bd->bd_count;
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd1", "testdevfs", MS_NOEXEC, nullptr), 0);
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd2", "testdevfs", 0, nullptr), -EBUSY); // mounted already
    }
    // One more opener, not two: the refused second mount has given back its own open.
    KEXPECT_EQ(bd->bd_openers, openers + 1);
    KEXPECT_EQ(bd->bd_count, refs + 1); // the super block's
    KEXPECT_TRUE(mounts_has("/kmd_disk /kmd1 testdevfs rw,noexec 0 0\n"));
    super_block* sb = sb_of("/kmd1");
    // Unlike the mounts without a device, this super block carries the disk's own number.
    KEXPECT_TRUE(sb && sb->s_dev == disk && sb->s_bdev == bd);

    // A device marked read-only takes read-only mounts only.
    set_device_ro(disk, 1);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr), 0);
    // Going back to writable is refused while the mark is set, though going read-only was allowed.
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr), -EACCES);
    KEXPECT_EQ(k_umount("/kmd_disk"), 0L); // by its device node
    KEXPECT_EQ(bd->bd_openers, openers);
    KEXPECT_EQ(bd->bd_count, refs);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd2", "testdevfs", 0, nullptr), -EACCES);
        // A mount that fails must also close the device it opened.
        KEXPECT_EQ(bd->bd_openers, openers);
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd2", "testdevfs", MS_RDONLY, nullptr), 0);
    }
    KEXPECT_TRUE(mounts_has("/kmd_disk /kmd2 testdevfs ro 0 0\n"));
    // Cleared before the write-protect case, so that the EROFS expected there comes from the
    // medium and not from this mark, which gives EACCES.
    set_device_ro(disk, 0);
    KEXPECT_EQ(k_umount("/kmd2"), 0L);
    KEXPECT_EQ(bd->bd_openers, openers);
    // A write-protected medium refuses the open itself.
    memdisk_write_protected = 1u << 1;
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd2", "testdevfs", 0, nullptr), -EROFS);
        KEXPECT_EQ(bd->bd_openers, openers);
        KEXPECT_EQ(do_mount(bd, "/kmd_disk", "/kmd2", "testdevfs", MS_RDONLY, nullptr), 0);
    }
    // Global state of the memory disk; left set, it would make later writable opens of this unit
    // fail.
    memdisk_write_protected = 0;
    KEXPECT_EQ(k_umount("/kmd2"), 0L);
    KEXPECT_EQ(bd->bd_openers, openers);
    KEXPECT_TRUE(!mounts_has("/kmd"));
    KEXPECT_EQ(k_rmdir("/kmd1"), 0L);
    KEXPECT_EQ(k_rmdir("/kmd2"), 0L);
    dput(node);
    KEXPECT_EQ(k_unlink("/kmd_disk"), 0L);
}

// Only with the boot word "root_test=mount" (or "root_test=mount_protected",
// with the memory disk's unit 1 write-protected): the root mount from
// ROOT_DEV, which ends the run: with a panic the boot test checks, or with
// the "mounts" text and power-off.
KTEST(mount_root_on_request)
{
    // This word is also the beginning of "root_test=mount_protected", so both forms pass here and
    // the longer one is told apart next.
    if (!strstr(saved_boot_line, "root_test=mount"))
        return;
    if (strstr(saved_boot_line, "root_test=mount_protected"))
        memdisk_write_protected = 1u << 1;
    mount_root();
    char* page = mounts_text();
    printk("mounts: %s", page);
    free_page((unsigned long)page);
    // Ends the run here, so no further test starts after the root mount.
    machine_power_off();
}
