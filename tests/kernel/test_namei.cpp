// Path lookup, the access check and the attribute calls in the kernel:
// permission() as a table, the refusals only the kernel can reach (a mount
// point as a victim), the stack the deepest link nesting takes, what the
// attribute calls leave in the inode, and the speed of a cached look-up.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <ktest_vfs.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>

namespace {

// The caller's identity for one test, restored on every exit.
struct identity {
    uid_t uid, euid, fsuid;
    gid_t gid, fsgid;
    u32 caps;
    int umask;
    identity()
    {
        task_struct* t = current;
        uid = t->uid, euid = t->euid, fsuid = t->fsuid;
        gid = t->gid, fsgid = t->fsgid;
        caps = t->cap_effective;
        umask = t->fs->umask;
        t->fs->umask = 0;
    }
    ~identity() { restore(); }
    void restore()
    {
        task_struct* t = current;
        t->uid = uid, t->euid = euid, t->fsuid = fsuid;
        t->gid = gid, t->fsgid = fsgid;
        t->cap_effective = caps;
        t->fs->umask = umask;
    }
    static void become(uid_t u, gid_t g, u32 caps)
    {
        task_struct* t = current;
        t->uid = t->euid = t->fsuid = u;
        t->gid = t->fsgid = g;
        t->cap_effective = caps;
    }
};

// Kernel strings pass as paths while this lives.
struct kernel_paths {
    unsigned long saved = get_addr_limit();
    kernel_paths() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_paths() { set_addr_limit(saved); }
};

long P(const char* s)
{
    return reinterpret_cast<long>(s);
}

// Creates a regular file (kernel paths must be on); true when it exists.
bool make_file(const char* path, int mode)
{
    long fd = sys_open(P(path), O_CREAT | O_WRONLY, mode);
    if (fd < 0)
        return false;
    sys_close(fd, 0, 0);
    return true;
}

inode* inode_of(const char* path)
{
    dentry* d = lookup_dentry(path, nullptr, LOOKUP_FOLLOW);
    if (IS_ERR(d))
        return nullptr;
    inode* ino = d->d_inode;
    dput(d); // testfs keeps its names pinned, so the inode stays
    return ino;
}

constexpr u32 CAP(int n)
{
    return 1u << n;
}

// ---- permission() ----

int deny_all(inode*, int)
{
    return -EIO;
}

struct perm_case {
    unsigned int mode;
    uid_t owner;
    gid_t group;
    unsigned int flags; // i_flags
    bool read_only;     // on a read-only mount
    uid_t fsuid;
    gid_t fsgid;
    u32 caps;
    int mask;
    int result;
};

constexpr unsigned REG = S_IFREG, DIR = S_IFDIR, CHR = S_IFCHR;
constexpr int R = MAY_READ, W = MAY_WRITE, X = MAY_EXEC;

const perm_case perm_cases[] = {
    // The owner's bits for the owner, whatever the others allow.
    {REG | 0600, 5, 7, 0, false, 5, 9, 0, R | W, 0},
    {REG | 0077, 5, 7, 0, false, 5, 7, 0, R, -EACCES},
    {REG | 0400, 5, 7, 0, false, 5, 9, 0, W, -EACCES},
    // The group's for a member, even when others may.
    {REG | 0604, 5, 7, 0, false, 6, 7, 0, R, -EACCES},
    {REG | 0060, 5, 7, 0, false, 6, 7, 0, R | W, 0},
    // The rest for everyone else.
    {REG | 0004, 5, 7, 0, false, 6, 9, 0, R, 0},
    {REG | 0770, 5, 7, 0, false, 6, 9, 0, R, -EACCES},
    {DIR | 0711, 5, 7, 0, false, 6, 9, 0, X, 0},
    {DIR | 0711, 5, 7, 0, false, 6, 9, 0, R, -EACCES},
    {REG | 0000, 5, 7, 0, false, 6, 9, 0, 0, 0},
    // Capability 1 passes every mode check...
    {REG | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_OVERRIDE), R | W | X, 0},
    // ...but not immutability or a read-only mount.
    {REG | 0666, 5, 7, S_IMMUTABLE, false, 5, 7, CAP(CAP_DAC_OVERRIDE), W, -EACCES},
    {REG | 0666, 5, 7, S_IMMUTABLE, false, 5, 7, 0, R, 0},
    {REG | 0666, 5, 7, 0, true, 5, 7, CAP(CAP_DAC_OVERRIDE), W, -EROFS},
    {DIR | 0777, 5, 7, 0, true, 5, 7, 0, W | X, -EROFS},
    {REG | 0666, 5, 7, 0, true, 5, 7, 0, R, 0},
    // A device node on a read-only mount may still be written.
    {CHR | 0666, 5, 7, 0, true, 5, 7, 0, W, 0},
    // Capability 2: reading files, reading and searching directories.
    {REG | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), R, 0},
    {REG | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), W, -EACCES},
    {REG | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), R | W, -EACCES},
    {REG | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), X, -EACCES},
    {DIR | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), R | X, 0},
    {DIR | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), X, 0},
    {DIR | 0000, 5, 7, 0, false, 6, 9, CAP(CAP_DAC_READ_SEARCH), W | X, -EACCES},
};

} // namespace

KTEST(namei_permission_as_a_table)
{
    identity saved;
    static super_block ro_sb, rw_sb;
    ro_sb.s_flags = MS_RDONLY;
    rw_sb.s_flags = 0;
    int n = 0;
    for (const perm_case& c : perm_cases) {
        inode ino{};
        ino.i_mode = c.mode;
        ino.i_uid = c.owner;
        ino.i_gid = c.group;
        ino.i_flags = c.flags;
        ino.i_sb = c.read_only ? &ro_sb : &rw_sb;
        identity::become(c.fsuid, c.fsgid, c.caps);
        int r = permission(&ino, c.mask);
        saved.restore();
        if (r != c.result)
            printk("permission case %d: %d, want %d\n", n, r, c.result);
        KEXPECT_EQ(r, c.result);
        n++;
    }
    // A file system's own check decides alone.
    static inode_operations own = {};
    own.permission = deny_all;
    inode ino{};
    ino.i_mode = REG | 0777;
    ino.i_op = &own;
    KEXPECT_EQ(permission(&ino, R), -EIO);
}

// A mount point is never a victim; the system calls cannot name one
// (looking it up crosses into the mounted root), so ask the layer below.
KTEST(namei_mount_point_cannot_be_removed_or_replaced)
{
    dentry* root = current->fs->root;
    qstr q = ktest_name("mnt");
    dentry* mnt = d_lookup(root, &q);
    KEXPECT_TRUE(mnt && mnt->d_mounts != mnt);
    if (!mnt)
        return;
    KEXPECT_EQ(vfs_rmdir(root->d_inode, mnt), -EBUSY);
    KEXPECT_EQ(vfs_unlink(root->d_inode, mnt), -EISDIR);
    {
        kernel_paths k;
        KEXPECT_EQ(sys_mkdir(P("/nm-dir"), 0755), 0L);
    }
    qstr qd = ktest_name("nm-dir");
    dentry* d = d_lookup(root, &qd);
    KEXPECT_TRUE(d != nullptr);
    if (d) {
        KEXPECT_EQ(vfs_rename(root->d_inode, d, root->d_inode, mnt), -EBUSY);
        // The mounted root is its own parent: a root.
        KEXPECT_EQ(vfs_rename(root->d_inode, d, mnt->d_mounts->d_inode, mnt->d_mounts), -EXDEV);
        dput(d);
    }
    dput(mnt);
}

KTEST(namei_lookup_one_takes_one_plain_name)
{
    dentry* root = current->fs->root;
    KEXPECT_EQ(PTR_ERR(lookup_one("a/b", dget(root))), -EACCES);
    KEXPECT_EQ(PTR_ERR(lookup_one("", dget(root))), -EACCES);
    dentry* d = lookup_one("mnt", dget(root));
    KEXPECT_TRUE(!IS_ERR(d) && d->d_inode && d->d_mounts != d); // no mount crossing
    if (!IS_ERR(d))
        dput(d);
    d = lookup_one("nm-absent", dget(root));
    KEXPECT_TRUE(!IS_ERR(d) && !d->d_inode);
    if (!IS_ERR(d))
        dput(d);
}

KTEST(namei_getname_refuses_kernel_memory_to_user_callers)
{
    static const char path[] = "/";
    unsigned long limit = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    char* n = getname(path);
    set_addr_limit(limit);
    KEXPECT_EQ(PTR_ERR(n), -EFAULT);
    kernel_paths k;
    n = getname(path);
    KEXPECT_TRUE(!IS_ERR(n) && n[0] == '/' && n[1] == 0);
    if (!IS_ERR(n))
        putname(n);
    static const char empty[] = "";
    KEXPECT_EQ(PTR_ERR(getname(empty)), -ENOENT);
}

// Resolving 32 links nested inside each other recurses 32 times through
// the walk and the file system; the kernel stack shares its 8 KB with the
// task record, so the deepest nesting must leave room for an entry frame
// and a file system with bigger frames.
ktest_link_nesting ktest_nested_links(const char* dir, bool remove)
{
    ktest_link_nesting r = {};
    kernel_addr_limit_scope k;
    char name[64], prev[64];
    KEXPECT_EQ(sys_mkdir(P(dir), 0755), 0L);
    snprintf(name, sizeof name, "%s/f", dir);
    KEXPECT_EQ(sys_mknod(P(name), S_IFREG | 0644, 0), 0L);
    for (int i = 1; i <= MAX_LINK_NESTING; i++) {
        snprintf(name, sizeof name, "%s/l%d", dir, i);
        if (i == 1)
            snprintf(prev, sizeof prev, "f");
        else
            snprintf(prev, sizeof prev, "l%d", i - 1);
        KEXPECT_EQ(sys_symlink(P(prev), P(name)), 0L);
    }
    unsigned long sp;
    __asm__("move %0, $29" : "=r"(sp));
    unsigned long low = (unsigned long)task_stack_guard(current);
    unsigned long flags = local_irq_save(); // no interrupt frame may land in the painted area
    stack_paint(current, reinterpret_cast<unsigned long*>(sp - 256));
    dentry* d = lookup_dentry(name, nullptr, LOOKUP_FOLLOW);
    unsigned long lowest = (unsigned long)current + KERNEL_STACK_SIZE - stack_depth(current);
    local_irq_restore(flags);
    r.used = static_cast<long>(sp - lowest);
    r.room = static_cast<long>(lowest - low);
    r.resolved = !IS_ERR(d) && d->d_inode && S_ISREG(d->d_inode->i_mode);
    if (!IS_ERR(d))
        dput(d);
    KEXPECT_EQ(current->link_count, 0);
    if (remove) {
        for (int i = 1; i <= MAX_LINK_NESTING; i++) {
            snprintf(name, sizeof name, "%s/l%d", dir, i);
            KEXPECT_EQ(sys_unlink(P(name)), 0L);
        }
        snprintf(name, sizeof name, "%s/f", dir);
        KEXPECT_EQ(sys_unlink(P(name)), 0L);
        KEXPECT_EQ(sys_rmdir(P(dir)), 0L);
    }
    return r;
}

KTEST(namei_deepest_link_nesting_fits_the_kernel_stack)
{
    ktest_link_nesting r = ktest_nested_links("/nm-chain", false);
    printk("stack: 32 nested links take %ld bytes below the caller; %ld bytes stay free above the task record\n",
           r.used, r.room);
    KEXPECT_TRUE(r.resolved);
    KEXPECT_TRUE(r.used < 6000 && r.room > 1024);
}

// ---- what the attribute calls leave in the inode ----

KTEST(namei_creat_truncates_an_existing_file_and_keeps_its_mode)
{
    identity saved;
    kernel_paths k;
    long fd = sys_open(P("/nm-creat"), O_CREAT | O_WRONLY, 0640);
    KEXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
    inode* ino = inode_of("/nm-creat");
    KEXPECT_TRUE(ino && ino->i_mode == (S_IFREG | 0640));
    if (!ino)
        return;
    KEXPECT_EQ(sys_truncate(P("/nm-creat"), 100), 0L);
    KEXPECT_EQ(ino->i_size, 100LL);
    fd = sys_creat(P("/nm-creat"), 0777);
    KEXPECT_TRUE(fd >= 0);
    KEXPECT_EQ(ino->i_size, 0LL);
    KEXPECT_EQ(ino->i_mode, S_IFREG | 0640u);
    if (fd >= 0) {
        // O_TRUNC is cleared once the file is open.
        KEXPECT_EQ(sys_fcntl(fd, 3, 0), long(O_WRONLY));
        KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
    }
    // A new file is neither truncated nor tested against the access mode.
    fd = sys_open(P("/nm-new"), O_CREAT | O_RDWR | O_TRUNC, 0);
    KEXPECT_TRUE(fd >= 0);
    if (fd >= 0)
        KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
}

KTEST(namei_truncate_lengths)
{
    kernel_paths k;
    long fd = sys_open(P("/nm-trunc"), O_CREAT | O_RDWR, 0644);
    KEXPECT_TRUE(fd >= 0);
    inode* ino = inode_of("/nm-trunc");
    if (fd < 0 || !ino)
        return;
    // The 32-bit length is unsigned; the 64-bit one takes two words.
    KEXPECT_EQ(sys_truncate(P("/nm-trunc"), -1), 0L);
    KEXPECT_EQ(ino->i_size, 4294967295LL);
    KEXPECT_EQ(sys_truncate64(P("/nm-trunc"), 0, 5, 1), 0L);
    KEXPECT_EQ(ino->i_size, 0x100000005LL);
    KEXPECT_EQ(sys_truncate64(P("/nm-trunc"), 0, 0, -1), -long(EINVAL));
    KEXPECT_EQ(sys_ftruncate64(fd, 0, 0, -2), -long(EINVAL));
    KEXPECT_EQ(sys_ftruncate(fd, 7), 0L);
    KEXPECT_EQ(ino->i_size, 7LL);
    KEXPECT_EQ(sys_ftruncate(-1, 0), -long(EBADF));
    KEXPECT_EQ(sys_truncate(P("/"), 0), -long(EACCES));
    long ro = sys_open(P("/nm-trunc"), O_RDONLY, 0);
    KEXPECT_TRUE(ro >= 0);
    KEXPECT_EQ(sys_ftruncate(ro, 0), -long(EACCES));
    KEXPECT_EQ(ino->i_size, 7LL);
    sys_close(ro, 0, 0);
    // A file mapped for execution refuses writers.
    ino->i_writecount = -1;
    KEXPECT_EQ(sys_truncate(P("/nm-trunc"), 0), -long(ETXTBSY));
    KEXPECT_EQ(sys_open(P("/nm-trunc"), O_WRONLY, 0), -long(ETXTBSY));
    ino->i_writecount = 1; // fd still writes
    sys_close(fd, 0, 0);
    KEXPECT_EQ(ino->i_writecount, 0);
}

KTEST(namei_chmod_chown_utime_rules)
{
    identity saved;
    kernel_paths k;
    KEXPECT_TRUE(make_file("/nm-attr", 0666));
    inode* ino = inode_of("/nm-attr");
    if (!ino)
        return;
    task_struct* t = current;

    // Mode -1 keeps the mode and only stamps the change time.
    ino->i_ctime = 0;
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), -1), 0L);
    KEXPECT_EQ(ino->i_mode, S_IFREG | 0666u);
    KEXPECT_EQ(ino->i_ctime, xtime.tv_sec);
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), 07755), 0L);
    KEXPECT_EQ(ino->i_mode, S_IFREG | 07755u);

    // Root's chown of a set-uid program clears set-uid, and set-group-id
    // with group execute; set-group-id without it marks mandatory locking
    // and stays.
    KEXPECT_EQ(sys_chown(P("/nm-attr"), 1000, 100), 0L);
    KEXPECT_EQ(ino->i_uid, 1000u);
    KEXPECT_EQ(ino->i_gid, 100u);
    KEXPECT_EQ(ino->i_mode & 07777, 01755u);
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), 02644), 0L);
    KEXPECT_EQ(sys_chown(P("/nm-attr"), -1, -1), 0L);
    KEXPECT_EQ(ino->i_mode & 07777, 02644u);

    // The owner may give the file to a group of its own, not to others.
    identity::become(1000, 100, 0);
    int saved_ngroups = t->ngroups;
    gid_t saved_group = t->groups[0];
    t->ngroups = 1;
    t->groups[0] = 200;
    KEXPECT_EQ(sys_chown(P("/nm-attr"), -1, 200), 0L);
    KEXPECT_EQ(ino->i_gid, 200u);
    KEXPECT_EQ(sys_chown(P("/nm-attr"), -1, 300), -long(EPERM));
    KEXPECT_EQ(sys_chown(P("/nm-attr"), 1001, -1), -long(EPERM));
    KEXPECT_EQ(sys_lchown(P("/nm-attr"), -1, 100), 0L);
    // A mode change by an owner outside the file's group drops set-group-id.
    KEXPECT_EQ(sys_chown(P("/nm-attr"), -1, 200), 0L);
    t->ngroups = 0;
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), 02666), 0L);
    KEXPECT_EQ(ino->i_mode & 07777, 0666u);

    // Times: a null record needs ownership or write permission; a given
    // record needs ownership (or capability 3).
    long times[2] = {12345, 67890};
    KEXPECT_EQ(sys_utime(P("/nm-attr"), P(reinterpret_cast<const char*>(times))), 0L);
    KEXPECT_EQ(ino->i_atime, 12345L);
    KEXPECT_EQ(ino->i_mtime, 67890L);
    identity::become(1001, 100, 0);
    KEXPECT_EQ(sys_utime(P("/nm-attr"), 0), 0L); // 0666: others may write
    KEXPECT_EQ(ino->i_mtime, xtime.tv_sec);
    KEXPECT_EQ(sys_utime(P("/nm-attr"), P(reinterpret_cast<const char*>(times))), -long(EPERM));
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), 0777), -long(EPERM));
    identity::become(1001, 100, CAP(CAP_FOWNER));
    KEXPECT_EQ(sys_utime(P("/nm-attr"), P(reinterpret_cast<const char*>(times))), 0L);
    KEXPECT_EQ(sys_chmod(P("/nm-attr"), 0600), 0L);
    identity::become(1001, 100, 0);
    KEXPECT_EQ(sys_utime(P("/nm-attr"), 0), -long(EACCES));
    t->groups[0] = saved_group;
    t->ngroups = saved_ngroups;
}

KTEST(namei_access_uses_the_real_ids)
{
    identity saved;
    kernel_paths k;
    KEXPECT_TRUE(make_file("/nm-access", 0600));
    task_struct* t = current;
    // Effective root, real user 1000: access answers for the real user.
    t->uid = 1000;
    t->fsuid = 0;
    u32 caps = t->cap_effective;
    KEXPECT_EQ(sys_access(P("/nm-access"), 4), -long(EACCES));
    KEXPECT_EQ(sys_access(P("/nm-access"), 0), 0L);
    KEXPECT_EQ(sys_access(P("/nm-access"), 8), -long(EINVAL));
    // ...and gives the caller's own ids back.
    KEXPECT_EQ(t->fsuid, 0u);
    KEXPECT_EQ(t->cap_effective, caps);
    t->uid = 0;
    KEXPECT_EQ(sys_access(P("/nm-access"), 6), 0L);
    KEXPECT_EQ(sys_access(P("/ro/f"), 2), -long(EROFS));
}

KTEST(namei_vhangup_and_statfs)
{
    identity saved;
    kernel_paths k;
    KEXPECT_EQ(sys_vhangup(), 0L); // root, no terminal: nothing to do
    identity::become(1000, 100, 0);
    KEXPECT_EQ(sys_vhangup(), -long(EPERM));
    saved.restore();
    long rec[17];
    memset(rec, 0xff, sizeof rec);
    KEXPECT_EQ(sys_statfs(P("/mnt"), P(reinterpret_cast<const char*>(rec))), 0L);
    KEXPECT_EQ(rec[0], 0x7e57f5L);
    KEXPECT_EQ(rec[1], 4096L);
    KEXPECT_EQ(rec[2], 0L); // fragment size is never filled
    KEXPECT_EQ(rec[10], 255L);
    KEXPECT_EQ(rec[16], 0L);
    KEXPECT_EQ(sys_statfs(P("/nostat"), P(reinterpret_cast<const char*>(rec))), -long(ENOSYS));
    KEXPECT_EQ(sys_fstatfs(-1, P(reinterpret_cast<const char*>(rec))), -long(EBADF));
}

// ---- speed ----


KTEST(namei_speed_of_a_cached_lookup)
{
    {
        kernel_paths k;
        sys_mkdir(P("/sp1"), 0755);
        sys_mkdir(P("/sp1/sp2"), 0755);
        sys_mkdir(P("/sp1/sp2/sp3"), 0755);
        make_file("/sp1/sp2/sp3/sp4", 0644);
    }
    dentry* d = lookup_dentry("/sp1/sp2/sp3/sp4", nullptr, LOOKUP_FOLLOW);
    KEXPECT_TRUE(!IS_ERR(d) && d->d_inode);
    if (IS_ERR(d))
        return;
    dput(d);
    unsigned long four = ktest_best_of([] { dput(lookup_dentry("/sp1/sp2/sp3/sp4", nullptr, LOOKUP_FOLLOW)); });
    unsigned long one = ktest_best_of([] { dput(lookup_dentry("/sp1", nullptr, LOOKUP_FOLLOW)); });
    printk("speed: cached look-up of a four-component path %lu instructions (%lu per component), "
           "of one component %lu\n",
           four, four / 4, one);
    KEXPECT_TRUE(four / 4 < 400);
}

// An open file of no file system (a pipe's or a socket's kind): statfs has
// no super block to ask.
KTEST(namei_fstatfs_of_an_anonymous_inode_is_enodev)
{
    inode* ino = get_empty_inode();
    KEXPECT_TRUE(ino != nullptr);
    if (!ino)
        return;
    ino->i_mode = S_IFIFO | 0600;
    dentry* d = d_alloc_root(ino);
    KEXPECT_TRUE(d != nullptr);
    if (!d) {
        iput(ino);
        return;
    }
    filp* f = dentry_open(d, O_RDONLY);
    KEXPECT_TRUE(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    int fd = get_unused_fd();
    KEXPECT_TRUE(fd >= 0);
    if (fd < 0) {
        fput(f);
        return;
    }
    fd_install(fd, f);
    long rec[17];
    kernel_paths k;
    KEXPECT_EQ(sys_fstatfs(fd, P(reinterpret_cast<const char*>(rec))), -long(ENODEV));
    KEXPECT_EQ(sys_flock(fd, LOCK_SH), 0L); // locks need no file system either
    KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
}
