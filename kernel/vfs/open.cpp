// Open, creat and the attribute calls: truncation, mode and ownership
// changes, times, access with the real ids, the per-task directories, and
// file-system statistics.
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>
#include <tamro/utsname.h>

namespace {

// The twelve bits a chmod may set: nine rwx bits plus set-user-id, set-group-id and sticky. The
// bits above them hold the file type and must come from the inode.
constexpr unsigned int MODE_PERM_BITS = 0xfff;

// An open file taken for one call and given back on every exit.
struct file_ref {
    filp* f;
    explicit file_ref(long fd) : f(fget(static_cast<unsigned int>(fd))) {}
    ~file_ref()
    {
        if (f)
            fput(f);
    }
    explicit operator bool() const { return f != nullptr; }
    // Returns a borrowed pointer with no reference of its own, good only while this file_ref
    // lives. Whoever keeps the dentry longer must dget it, as sys_fchdir does.
    dentry* entry() const { return f->f_dentry && f->f_dentry->d_inode ? f->f_dentry : nullptr; }
    // A copy would give the same file back twice, so copying is ruled out here and in path_ref.
    file_ref(const file_ref&) = delete;
    file_ref& operator=(const file_ref&) = delete;
};

// A positive dentry from a user path, dropped at the end of the call.
struct path_ref {
    dentry* d;
    // With follow false a symbolic link in the last component is itself the result, which is what
    // sys_lchown needs.
    explicit path_ref(long path, bool follow = true)
        : d(follow ? namei(reinterpret_cast<const char*>(path)) : lnamei(reinterpret_cast<const char*>(path)))
    {
    }
    ~path_ref()
    {
        if (!IS_ERR(d))
            dput(d);
    }
    [[nodiscard]] long error() const { return IS_ERR(d) ? PTR_ERR(d) : 0; }
    // Valid only after error() has returned 0; until then d may be an encoded error and not a
    // pointer.
    inode* ino() const { return d->d_inode; }
    path_ref(const path_ref&) = delete;
    path_ref& operator=(const path_ref&) = delete;
};

// Runs fn(file, its dentry) on descriptor fd: -EBADF for no open file,
// -ENOENT for one without a dentry and inode.
template <typename Fn>
long with_file_entry(long fd, Fn fn)
{
    file_ref f(fd);
    if (!f)
        return -EBADF;
    dentry* d = f.entry();
    if (!d)
        return -ENOENT;
    // The file stays held while fn runs and is given back once its result is computed, so fn must
    // not store f or d without taking a reference.
    return fn(f.f, d);
}

// Runs fn(dentry) on the positive dentry of a user path.
template <typename Fn>
long with_path(long path, bool follow, Fn fn)
{
    path_ref p(path, follow);
    if (long err = p.error())
        return err;
    return fn(p.d);
}

// Append-only counts as well as immutable, so a truncate call that would only lengthen such a file
// is refused too.
bool append_or_immutable(const inode* ino)
{
    return IS_APPEND(ino) || IS_IMMUTABLE(ino);
}

// The mandatory-lock check of a size change covers the bytes between the
// old and the new end.
int verify_truncate_area(inode* ino, filp* file, loff_t length)
{
    loff_t size = ino->i_size;
    // From size 100 to length 40 the range starts at 40 and spans 60 bytes; from 100 to 150 it
    // starts at 100 and spans 50. An unchanged size gives a span of 0.
    loff_t from = length < size ? length : size;
    loff_t span = length < size ? size - length : length - size;
    return locks_verify_area(FLOCK_VERIFY_WRITE, ino, file, from, static_cast<size_t>(span));
}

long do_sys_truncate(long path, loff_t length)
{
    path_ref p(path);
    if (long err = p.error())
        return err;
    inode* ino = p.ino();
    if (S_ISDIR(ino->i_mode))
        return -EACCES;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL; // a device, FIFO or socket has no size to set
    if (int err = permission(ino, MAY_WRITE))
        return err;
    if (IS_RDONLY(ino))
        return -EROFS;
    if (append_or_immutable(ino))
        return -EPERM;
    // From here on there must be no early return: a lock conflict skips the truncation but still
    // reaches put_write_access, which balances this call.
    if (int err = get_write_access(ino))
        return err;
    int err = verify_truncate_area(ino, nullptr, length);
    if (!err)
        err = do_truncate(p.d, length);
    put_write_access(ino);
    return err;
}

// Needs neither permission() nor get_write_access(): FMODE_WRITE shows that the file was opened
// for writing, and dentry_open took write access at that time.
long do_sys_ftruncate(long fd, loff_t length)
{
    return with_file_entry(fd, [length](filp* f, dentry* d) -> long {
        inode* ino = d->d_inode;
        if (S_ISDIR(ino->i_mode) || !(f->f_mode & FMODE_WRITE))
            return -EACCES;
        if (!S_ISREG(ino->i_mode))
            return -EINVAL;
        if (append_or_immutable(ino))
            return -EPERM;
        if (int err = verify_truncate_area(ino, f, length))
            return err;
        return do_truncate(d, length);
    });
}

// Both words go through u32 first, so a low word with its top bit set isn't sign-extended over the
// high one. Low 1 and high 2 give 0x200000001; a high word of 0x80000000 or more gives a negative
// length, which the callers reject.
loff_t join64(long low, long high)
{
    return static_cast<loff_t>((static_cast<u64>(static_cast<u32>(high)) << 32) | static_cast<u32>(low));
}

long chmod_common(dentry* d, long mode)
{
    inode* ino = d->d_inode;
    if (IS_RDONLY(ino))
        return -EROFS;
    if (append_or_immutable(ino))
        return -EPERM;
    unsigned int m = static_cast<unsigned int>(mode);
    // A mode of -1 means no change to the permission bits, yet the change time is still updated.
    if (m == 0xffffffffU)
        m = ino->i_mode;
    iattr a{};
    // Mode 0644 on a regular file with i_mode 0100755 gives 0100644: the low twelve bits are new,
    // the type is kept.
    a.ia_mode = (m & MODE_PERM_BITS) | (ino->i_mode & ~MODE_PERM_BITS);
    a.ia_valid = ATTR_MODE | ATTR_CTIME;
    return notify_change(d, &a);
}

// The working directory (or, for chroot, the root) becomes d; the old one
// is dropped. Consumes the reference.
void replace_dir(dentry** slot, dentry* d)
{
    dentry* old = *slot;
    *slot = d;
    // The old dentry is dropped only after the slot points to the new one, so the slot never names
    // a dentry whose reference is gone.
    dput(old);
}

int check_dir_search(inode* ino)
{
    if (!S_ISDIR(ino->i_mode))
        return -ENOTDIR;
    return permission(ino, MAY_EXEC);
}

long statfs_to_user(super_block* sb, long buf)
{
    if (!sb)
        return -ENODEV;
    if (!sb->s_op || !sb->s_op->statfs)
        return -ENOSYS;
    statfs_record r;
    // The whole record is copied out below, so any field or padding the file system leaves unset
    // must read as zero and not as old kernel stack contents.
    memset(&r, 0, sizeof r);
    if (int err = sb->s_op->statfs(sb, &r))
        return err;
    if (copy_to_user(reinterpret_cast<void*>(buf), &r, sizeof r))
        return -EFAULT;
    return 0;
}

} // namespace

extern "C" {

filp* filp_open(const char* name, int flags, int mode)
{
    // Access mode 0, 1, 2 becomes the rights 1, 2, 3; mode 3 asks for both
    // although the file will get neither.
    int namei_flags = flags;
    if ((namei_flags + 1) & O_ACCMODE)
        namei_flags++;
    // O_RDONLY with O_TRUNC goes from access 0 to 1 and then to 3, so the name lookup asks for
    // write permission as well. The file itself stays read-only, because dentry_open gets the
    // unchanged flags.
    if (namei_flags & O_TRUNC)
        namei_flags |= FMODE_WRITE;
    dentry* d = __open_namei(name, namei_flags, mode, nullptr);
    if (IS_ERR(d))
        return ERR_CAST<filp>(d);
    return dentry_open(d, flags);
}

// Consumes the reference on d: on success it moves into f_dentry, and on each failure it is
// dropped here. Failure is reported as an ERR_PTR, never as null.
filp* dentry_open(dentry* d, int flags)
{
    filp* f = get_empty_filp();
    if (!f) {
        dput(d);
        return ERR_PTR<filp>(-ENFILE);
    }
    f->f_flags = flags;
    // O_RDONLY 0 becomes 1 (read), O_WRONLY 1 becomes 2 (write), O_RDWR 2 becomes 3 (both), and
    // access mode 3 wraps to 0, neither.
    f->f_mode = (flags + 1) & O_ACCMODE;
    inode* ino = d->d_inode;
    int err = 0;
    if (f->f_mode & FMODE_WRITE) {
        err = get_write_access(ino);
        if (err)
            goto cleanup_file;
    }
    f->f_dentry = d;
    f->f_pos = 0;
    f->f_ra_flag = 0;
    f->f_op = ino->i_op ? ino->i_fop : nullptr;
    if (ino->i_sb)
        file_move(f, &ino->i_sb->s_files);
    if (f->f_op && f->f_op->open) {
        err = f->f_op->open(ino, f);
        if (err)
            goto cleanup_all;
    }
    // These flags matter only to the open itself. They are cleared after the open hook so that the
    // hook can still see them.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    return f;

cleanup_all:
    // Reached when the open hook fails, with write access already taken. A failed get_write_access
    // jumps past this to cleanup_file, as it has nothing to give back.
    if (f->f_mode & FMODE_WRITE)
        put_write_access(ino);
    f->f_dentry = nullptr;
cleanup_file:
    put_filp(f);
    dput(d);
    return ERR_PTR<filp>(err);
}

long sys_open(long path, long flags, long mode)
{
    char* name = getname(reinterpret_cast<const char*>(path));
    if (IS_ERR(name))
        return PTR_ERR(name);
    // The descriptor is reserved before the file is opened, so a task with none left fails before
    // O_CREAT or O_TRUNC can change anything. fd_install comes last, when the file is completely
    // set up.
    long fd = get_unused_fd();
    if (fd >= 0) {
        filp* f = filp_open(name, flags, mode);
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            fd = PTR_ERR(f);
        } else {
            fd_install(fd, f);
        }
    }
    putname(name);
    return fd;
}

long sys_creat(long path, long mode)
{
    return sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int do_truncate(dentry* d, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    inode* ino = d->d_inode;
    // The semaphore is held across the whole of notify_change, so a setattr hook or vmtruncate
    // runs with i_sem taken and must not take it again.
    down(&ino->i_sem);
    iattr a{};
    a.ia_size = length;
    a.ia_valid = ATTR_SIZE | ATTR_CTIME;
    int err = notify_change(d, &a);
    up(&ino->i_sem);
    return err;
}

long sys_truncate(long path, long length)
{
    // Where long is 32 bits, the unsigned cast turns -1 into 4294967295, a large size and not a
    // negative one.
    return do_sys_truncate(path, static_cast<unsigned long>(length));
}

long sys_ftruncate(long fd, long length)
{
    return do_sys_ftruncate(fd, static_cast<unsigned long>(length));
}

// The 64-bit length arrives in argument words 3 and 4, low word first.
long sys_truncate64(long path, long, long low, long high)
{
    loff_t length = join64(low, high);
    if (length < 0)
        return -EINVAL;
    return do_sys_truncate(path, length);
}

long sys_ftruncate64(long fd, long, long low, long high)
{
    loff_t length = join64(low, high);
    if (length < 0)
        return -EINVAL;
    return do_sys_ftruncate(fd, length);
}

long sys_utime(long path, long times)
{
    path_ref p(path);
    if (long err = p.error())
        return err;
    inode* ino = p.ino();
    if (IS_RDONLY(ino))
        return -EROFS;
    iattr a{};
    a.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        long t[2];
        if (copy_from_user(t, reinterpret_cast<const void*>(times), sizeof t))
            return -EFAULT;
        a.ia_atime = t[0];
        a.ia_mtime = t[1];
        // The SET bits stop notify_change from replacing the caller's times with the current one,
        // and make inode_change_ok demand the owner or CAP_FOWNER.
        a.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET;
    } else if (current->fsuid != ino->i_uid) {
        // With no times given both become the current time, for which write permission is enough
        // if the caller isn't the owner.
        if (int err = permission(ino, MAY_WRITE))
            return err;
    }
    return notify_change(p.d, &a);
}

long sys_access(long path, long mode)
{
    if (mode & ~7L)
        return -EINVAL;
    task_struct* t = current;
    uid_t old_fsuid = t->fsuid;
    gid_t old_fsgid = t->fsgid;
    u32 old_cap = t->cap_effective;
    // The path walk and permission() judge the task by its fs ids and effective capabilities, so
    // the real ids are put there for the duration. Every path after this point must reach the
    // restore below.
    t->fsuid = t->uid;
    t->fsgid = t->gid;
    // A set-user-id root program run by uid 1000 is tested with no capabilities at all; real uid 0
    // is tested with all it is permitted.
    t->cap_effective = t->uid == 0 ? t->cap_permitted : 0;
    long res;
    {
        // The inner block makes path_ref drop its dentry before the saved ids come back.
        path_ref p(path);
        res = p.error();
        if (!res) {
            res = permission(p.ino(), mode);
            if (!res && (mode & MAY_WRITE) && IS_RDONLY(p.ino()))
                res = -EROFS;
        }
    }
    t->fsuid = old_fsuid;
    t->fsgid = old_fsgid;
    t->cap_effective = old_cap;
    return res;
}

long sys_chdir(long path)
{
    dentry* d = namei(reinterpret_cast<const char*>(path));
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err = check_dir_search(d->d_inode);
    if (err) {
        dput(d);
        return err;
    }
    // The reference from namei passes to the task here, so the success path has no dput.
    replace_dir(&current->fs->pwd, d);
    return 0;
}

long sys_fchdir(long fd)
{
    return with_file_entry(fd, [](filp*, dentry* d) -> long {
        if (int err = check_dir_search(d->d_inode))
            return err;
        // with_file_entry only lends the dentry, and replace_dir consumes a reference, hence the
        // dget.
        replace_dir(&current->fs->pwd, dget(d));
        return 0;
    });
}

long sys_chroot(long path)
{
    dentry* d = namei(reinterpret_cast<const char*>(path));
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err = check_dir_search(d->d_inode);
    // The capability is tested last, so an unsuitable directory reports its own error before
    // -EPERM.
    if (!err && !capable(CAP_SYS_CHROOT))
        err = -EPERM;
    if (err) {
        dput(d);
        return err;
    }
    replace_dir(&current->fs->root, d);
    return 0;
}

long sys_chmod(long path, long mode)
{
    return with_path(path, true, [mode](dentry* d) { return chmod_common(d, mode); });
}

long sys_fchmod(long fd, long mode)
{
    return with_file_entry(fd, [mode](filp*, dentry* d) { return chmod_common(d, mode); });
}

int chown_common(dentry* d, uid_t uid, gid_t gid)
{
    inode* ino = d->d_inode;
    if (!ino) {
        printk("chown_common: NULL inode\n");
        return -ENOENT;
    }
    if (IS_RDONLY(ino))
        return -EROFS;
    if (append_or_immutable(ino))
        return -EPERM;
    iattr a{};
    // An id of -1 keeps the present one. ATTR_UID and ATTR_GID are set all the same, so
    // inode_change_ok still checks both.
    a.ia_uid = uid == static_cast<uid_t>(-1) ? ino->i_uid : uid;
    a.ia_gid = gid == static_cast<gid_t>(-1) ? ino->i_gid : gid;
    a.ia_mode = ino->i_mode;
    a.ia_valid = ATTR_UID | ATTR_GID | ATTR_CTIME;
    // Set-id bits must not carry over to a new owner: 06755 becomes 0755. Directories keep theirs,
    // and ATTR_MODE is set only if a bit was really removed.
    if (!S_ISDIR(ino->i_mode)) {
        if (ino->i_mode & S_ISUID) {
            a.ia_mode &= ~S_ISUID;
            a.ia_valid |= ATTR_MODE;
        }
        // Set-group-id without group execute marks mandatory locking: kept.
        if ((ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            a.ia_mode &= ~S_ISGID;
            a.ia_valid |= ATTR_MODE;
        }
    }
    return notify_change(d, &a);
}

long sys_chown(long path, long uid, long gid)
{
    return with_path(path, true, [=](dentry* d) { return long(chown_common(d, uid, gid)); });
}

long sys_lchown(long path, long uid, long gid)
{
    return with_path(path, false, [=](dentry* d) { return long(chown_common(d, uid, gid)); });
}

long sys_fchown(long fd, long uid, long gid)
{
    return with_file_entry(fd, [=](filp*, dentry* d) { return long(chown_common(d, uid, gid)); });
}

int notify_change(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    time_t now = xtime.tv_sec;
    attr->ia_ctime = now;
    if (!(attr->ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(attr->ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    // A file system with its own setattr takes over completely: neither the permission checks nor
    // the store below run unless the hook does them itself.
    if (ino->i_op && ino->i_op->setattr)
        return ino->i_op->setattr(d, attr);
    int err = inode_change_ok(ino, attr);
    if (!err)
        inode_setattr(ino, attr);
    return err;
}

// Besides judging the request it may edit it: the set-group-id bit can be cleared in attr, so
// inode_setattr must be given the same structure afterwards.
int inode_change_ok(inode* ino, iattr* attr)
{
    unsigned int valid = attr->ia_valid;
    if (valid & ATTR_FORCE)
        return 0;
    uid_t fsuid = current->fsuid;
    bool owner = fsuid == ino->i_uid;
    // Without CAP_CHOWN only the owner passes, and only by naming the present owner again. A chown
    // that changes just the group takes this test too, as chown_common fills in the old uid.
    if ((valid & ATTR_UID) && !(owner && attr->ia_uid == fsuid) && !capable(CAP_CHOWN))
        return -EPERM;
    if ((valid & ATTR_GID) && attr->ia_gid != ino->i_gid && !in_group_p(attr->ia_gid) && !capable(CAP_CHOWN))
        return -EPERM;
    if (valid & ATTR_MODE) {
        if (!owner && !capable(CAP_FOWNER))
            return -EPERM;
        // When the group changes in the same call, the new group decides whether set-group-id may
        // stay.
        gid_t group = (valid & ATTR_GID) ? attr->ia_gid : ino->i_gid;
        if (!in_group_p(group) && !capable(CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET)) && !owner && !capable(CAP_FOWNER))
        return -EPERM;
    return 0;
}

void inode_setattr(inode* ino, iattr* attr)
{
    unsigned int valid = attr->ia_valid;
    if (valid & ATTR_UID)
        ino->i_uid = attr->ia_uid;
    if (valid & ATTR_GID)
        ino->i_gid = attr->ia_gid;
    if (valid & ATTR_SIZE)
        vmtruncate(ino, attr->ia_size);
    if (valid & ATTR_ATIME)
        ino->i_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        ino->i_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        ino->i_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE) {
        ino->i_mode = attr->ia_mode;
        // i_gid already holds any new group at this point, so the mode must be stored after it.
        // The test also covers ATTR_FORCE requests, for which inode_change_ok returns before its
        // own.
        if (!in_group_p(ino->i_gid) && !capable(CAP_FSETID))
            ino->i_mode &= ~S_ISGID;
    }
    mark_inode_dirty(ino);
}

long sys_statfs(long path, long buf)
{
    // The figures belong to the file system that holds the inode, so any path on it will do.
    return with_path(path, true, [buf](dentry* d) { return statfs_to_user(d->d_inode->i_sb, buf); });
}

long sys_fstatfs(long fd, long buf)
{
    return with_file_entry(fd, [buf](filp*, dentry* d) { return statfs_to_user(d->d_inode->i_sb, buf); });
}

long sys_vhangup(void)
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_hangup_now(current->tty);
    return 0;
}

} // extern "C"
