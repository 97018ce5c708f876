// Mounting and unmounting: the mount, umount, umount2 and pivot_root
// calls, remounting with new flags, the mount list with its "mounts" text,
// and the dentry links that make lookups cross into a mounted root.
//
// Invariants: a mounted file system's root has d_covers = its mount point
// (which holds one reference for the mount) and the mount point has
// d_mounts = that root; both point to themselves otherwise. Every super
// block in use that was mounted has exactly one mount-list entry, found by
// its device. mount_sem serialises every change of the links and the list;
// lookups follow the links without it (each link is one store).
#include <asm/current.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/nfs.h>
#include <tamro/timer.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" {
vfsmnt* root_vfsmnt;
}

namespace {

vfsmnt* vfsmnt_head;
vfsmnt* vfsmnt_tail;
semaphore mount_sem = SEMAPHORE_INIT(mount_sem, 1);

// The high half of the mount flags that makes the low half count.
constexpr unsigned long MS_MGC_MASK = 0xFFFF0000;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
// The longest option text taken from a program; the page keeps a NUL after it.
constexpr unsigned long MOUNT_OPTIONS_MAX = PAGE_SIZE - 1;
// The "mounts" text starts no entry beyond this length.
constexpr int MOUNTS_TEXT_LIMIT = 3936;

// What do_umount did.
enum class umount_result { unmounted, remounted };

struct mount_sem_guard {
    mount_sem_guard() { down(&mount_sem); }
    ~mount_sem_guard() { up(&mount_sem); }
};

// One page holding the text at user address p (cut at the end of its
// area), or 0 for a null pointer; an error for an address no readable
// area holds.
long copy_mount_options(const void* p, unsigned long* where)
{
    *where = 0;
    if (!p)
        return 0;
    unsigned long addr = (unsigned long)p;
    mm_struct* mm = current->mm;
    vm_area_struct* vma = mm ? find_vma(mm, addr) : nullptr;
    if (!vma || addr < vma->vm_start || !(vma->vm_flags & VM_READ))
        return -EFAULT;
    unsigned long n = vma->vm_end - addr;
    if (n > MOUNT_OPTIONS_MAX)
        n = MOUNT_OPTIONS_MAX;
    // A text in the stack's top page (a program's arguments) would make the
    // copy end at the very end of user space, which access_ok refuses: the
    // copy stops a byte short, and the page's own NUL ends the text.
    if (!access_ok(addr, n) && n > 1 && access_ok(addr, n - 1))
        n--;
    unsigned long page = __get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    // The area is the caller's, so the range is user memory already; the
    // checked copy would refuse one that ends at the top of user space (an
    // argument string on the stack).
    if (__copy_from_user((void*)page, p, n)) {
        free_page(page);
        return -EFAULT;
    }
    // A type name or option text without its NUL still ends in the page.
    ((char*)page)[n] = 0;
    *where = page;
    return 0;
}

void d_mount(dentry* mountpoint, dentry* root)
{
    if (mountpoint->d_mounts != mountpoint) {
        printk("VFS: mount - already mounted\n");
        return;
    }
    mountpoint->d_mounts = root;
    root->d_covers = mountpoint;
}

// The mounted root's link to what it covers goes, with the reference the
// mount held on the mount point.
void detach_root(dentry* root)
{
    dentry* covered = root->d_covers;
    if (covered == root)
        return;
    covered->d_mounts = covered;
    root->d_covers = root;
    dput(covered);
}

int d_umount(super_block* sb)
{
    dentry* root = sb->s_root;
    if (root->d_count != 1 || root->d_inode->i_state)
        return -EBUSY;
    sb->s_root = nullptr;
    detach_root(root);
    dput(root);
    return 0;
}

bool fs_may_mount(kdev_t dev)
{
    super_block* sb = get_super(dev);
    if (!sb)
        return true;
    dentry* root = sb->s_root;
    return root && root->d_count == 1 && root->d_covers == root;
}

// The task's root file system, or null before there is one.
super_block* current_root_sb(void)
{
    dentry* root = current->fs ? current->fs->root : nullptr;
    return root && root->d_inode ? root->d_inode->i_sb : nullptr;
}

// The record of a super block whose mount failed is forgotten without
// calling any of its operations.
void forget_super(super_block* sb)
{
    sb->s_dev = 0;
    sb->s_root = nullptr;
    bdev* bd = sb->s_bdev;
    sb->s_bdev = nullptr;
    sb->s_type = nullptr;
    if (bd)
        bdput(bd);
}

// Unmounts dev, or remounts it read-only when it holds the task's root
// (and unmount_root is 0). With mount_sem held.
int do_umount(kdev_t dev, int unmount_root, int flags, umount_result* what, bdev** released)
{
    super_block* sb = get_super(dev);
    if (!sb || !sb->s_root)
        return -ENOENT;
    if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);
    shrink_dcache_sb(sb);
    fsync_dev(dev);
    if (sb == current_root_sb() && !unmount_root) {
        *what = umount_result::remounted;
        if (sb->s_flags & MS_RDONLY)
            return 0;
        return do_remount_sb(sb, MS_RDONLY, nullptr);
    }
    int err = d_umount(sb);
    if (err)
        return err;
    if (sb->s_dirt && sb->s_op && sb->s_op->write_super)
        sb->s_op->write_super(sb);
    lock_super(sb);
    if (sb->s_op && sb->s_op->put_super)
        sb->s_op->put_super(sb);
    if (invalidate_inodes(sb))
        printk("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n");
    sb->s_dev = 0;
    *released = sb->s_bdev;
    sb->s_bdev = nullptr;
    put_filesystem(sb->s_type);
    sb->s_type = nullptr;
    unlock_super(sb);
    remove_vfsmnt(dev);
    *what = umount_result::unmounted;
    return 0;
}

int umount_dev(kdev_t dev, int flags)
{
    if ((dev >> 8) >= 255)
        return -ENXIO;
    fsync_dev(dev);
    mount_sem_guard guard;
    umount_result what;
    bdev* bd = nullptr;
    int err = do_umount(dev, 0, flags, &what, &bd);
    if (err || what == umount_result::remounted)
        return err; // a remounted root keeps its device
    if (bd) {
        blkdev_put(bd, BDEV_FS);
        bdput(bd);
    } else {
        put_unnamed_dev(dev);
    }
    return 0;
}

int do_remount(const char* dir, int flags, char* data)
{
    dentry* d = namei(dir);
    if (IS_ERR(d))
        return PTR_ERR(d);
    super_block* sb = d->d_inode->i_sb;
    int err = -ENODEV;
    if (sb) {
        err = -EINVAL;
        if (d == sb->s_root) {
            shrink_dcache_sb(sb);
            fsync_dev(sb->s_dev);
            err = do_remount_sb(sb, flags, data);
        }
    }
    dput(d);
    return err;
}

int do_sys_mount(const char* dev_name, const char* dir_name, const char* type_name, unsigned long flags, void* data)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    bool magic = (flags & MS_MGC_MASK) == MS_MGC_VAL;
    if (magic && (flags & MS_REMOUNT))
        return do_remount(dir_name, flags & 0xFFFF & ~MS_REMOUNT, (char*)data);
    file_system_type* type = get_fs_type(type_name);
    if (!type)
        return -ENODEV;
    dentry* dev_entry = nullptr;
    bdev* bd = nullptr;
    int err = 0;
    if (type->fs_flags & FS_REQUIRES_DEV) {
        dev_entry = namei(dev_name);
        if (IS_ERR(dev_entry)) {
            put_filesystem(type);
            return PTR_ERR(dev_entry);
        }
        inode* ino = dev_entry->d_inode;
        if (!S_ISBLK(ino->i_mode))
            err = -ENOTBLK;
        else if (IS_NODEV(ino))
            err = -EACCES;
        else if (!(bd = ino->i_bdev))
            err = -ENXIO; // a block node whose device record was never set up
    }
    if (!err)
        err = do_mount(bd, dev_name, dir_name, type->name, magic ? flags & 0xFFFF : 0, data);
    if (dev_entry)
        dput(dev_entry);
    put_filesystem(type);
    return err;
}

// Every task but the boot task whose root or working directory is old
// gets new instead.
void chroot_fs_refs(dentry* old, dentry* nw)
{
    task_struct* p;
    for_each_task (p) {
        fs_struct* fs = p->fs;
        if (!fs)
            continue;
        if (fs->root == old) {
            dput(old);
            fs->root = dget(nw);
            printk("<7>chroot_fs_refs: changed root of process %d\n", p->pid);
        }
        if (fs->pwd == old) {
            dput(old);
            fs->pwd = dget(nw);
            printk("<7>chroot_fs_refs: changed cwd of process %d\n", p->pid);
        }
    }
}

// Copies a name of the caller's (kernel callers run with the kernel
// address limit) into an exact-size string; null when it cannot.
char* copy_name(const char* name)
{
    if (!name)
        return nullptr;
    char* tmp = getname(name);
    if (IS_ERR(tmp))
        return nullptr;
    size_t len = strlen(tmp) + 1;
    char* copy = (char*)kmalloc(len, ALLOC_KERNEL);
    if (copy)
        memcpy(copy, tmp, len);
    putname(tmp);
    return copy;
}

struct flag_text {
    unsigned long flag;
    const char* text;
};

const flag_text flag_texts[] = {
    {MS_NOEXEC, ",noexec"}, {MS_NOSUID, ",nosuid"}, {MS_NODEV, ",nodev"},           {MS_SYNCHRONOUS, ",sync"},
    {MS_MANDLOCK, ",mand"}, {MS_NOATIME, ",noatime"}, {MS_NODIRATIME, ",nodiratime"},
};

static_assert(sizeof(nfs_server) <= SUPER_PRIVATE_BYTES);

// An NFS mount's options that differ from their defaults, its flags and
// its server, appended to the line at text (room bytes); the new length.
int nfs_options(char* text, int n, int room, const super_block* sb)
{
    const nfs_server* nfs = reinterpret_cast<const nfs_server*>(sb->u.bytes);
    const struct {
        unsigned int value, normal;
        const char* format;
        unsigned int scale;
    } numbers[] = {
        {nfs->rsize, 4096, ",rsize=%u", 1},       {nfs->wsize, 4096, ",wsize=%u", 1},
        {nfs->acregmin, 300, ",acregmin=%u", HZ}, {nfs->acregmax, 6000, ",acregmax=%u", HZ},
        {nfs->acdirmin, 3000, ",acdirmin=%u", HZ}, {nfs->acdirmax, 6000, ",acdirmax=%u", HZ},
    };
    for (const auto& v : numbers) {
        if (n < room && v.value != v.normal)
            n += snprintf(text + n, room - n, v.format, v.value / v.scale);
    }
    static const flag_text nfs_flags[] = {
        {NFS_MOUNT_SOFT, ",soft"},   {NFS_MOUNT_INTR, ",intr"}, {NFS_MOUNT_POSIX, ",posix"},
        {NFS_MOUNT_NOCTO, ",nocto"}, {NFS_MOUNT_NOAC, ",noac"},
    };
    for (const flag_text& f : nfs_flags) {
        if (n < room && (nfs->flags & f.flag))
            n += snprintf(text + n, room - n, "%s", f.text);
    }
    if (n < room)
        n += snprintf(text + n, room - n, ",addr=%s", nfs->hostname ? nfs->hostname : "");
    return n;
}

// Appends one "mounts" line at page + len; the new length, or len when the
// whole line does not fit in the page (no partial line is kept).
int mounts_line(char* page, int len, const vfsmnt* m, const char* path)
{
    super_block* sb = m->mnt_sb;
    int room = PAGE_SIZE - len;
    int n = snprintf(page + len, room, "%s %s %s %s", m->mnt_devname ? m->mnt_devname : "none", path,
                     sb->s_type ? sb->s_type->name : "", (sb->s_flags & MS_RDONLY) ? "ro" : "rw");
    for (const flag_text& f : flag_texts) {
        if (n < room && (sb->s_flags & f.flag))
            n += snprintf(page + len + n, room - n, "%s", f.text);
    }
    if (sb->s_type && !strcmp(sb->s_type->name, "nfs"))
        n = nfs_options(page + len, n, room, sb);
    if (n < room)
        n += snprintf(page + len + n, room - n, " 0 0\n");
    if (n >= room) {
        page[len] = 0;
        return len;
    }
    return len + n;
}

} // namespace

extern "C" {

int do_remount_sb(super_block* sb, int flags, char* data)
{
    if (!(flags & MS_RDONLY) && sb->s_dev && is_read_only(sb->s_dev))
        return -EACCES;
    if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY) && !fs_may_remount_ro(sb))
        return -EBUSY;
    if (sb->s_op && sb->s_op->remount_fs) {
        lock_super(sb);
        int err = sb->s_op->remount_fs(sb, &flags, data);
        unlock_super(sb);
        if (err)
            return err;
    }
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
    invalidate_inodes(sb);
    return 0;
}

int do_mount(bdev* bd, const char* dev_name, const char* dir_name, const char* type_name, int flags, void* data)
{
    kdev_t dev;
    int err;
    if (bd) {
        dev = bd->bd_dev;
        err = blkdev_get(bd, FMODE_READ | ((flags & MS_RDONLY) ? 0 : FMODE_WRITE), 0, BDEV_FS);
        if (err)
            return err;
    } else {
        dev = get_unnamed_dev();
        if (!dev)
            return -EMFILE;
    }
    err = -EACCES;
    if (!(flags & MS_RDONLY) && dev && is_read_only(dev))
        goto out_dev;
    {
        dentry* dir = namei(dir_name);
        err = PTR_ERR(dir);
        if (IS_ERR(dir))
            goto out_dev;
        down(&mount_sem);
        file_system_type* type = nullptr;
        super_block* sb = nullptr;
        if (!S_ISDIR(dir->d_inode->i_mode))
            err = -ENOTDIR;
        else if (dir->d_covers != dir || dir->d_mounts != dir)
            err = -EBUSY; // a mounted root, or (reached without crossing) a mount point
        else if (!dev)
            err = -EINVAL;
        else if (check_disk_change(dev), get_super(dev))
            err = -EBUSY; // the device is mounted already
        else if (!(type = get_fs_type(type_name))) {
            printk("VFS: on device %02x:%02x: get_fs_type(%s) failed\n", dev >> 8, dev & 0xff, type_name);
            err = -EINVAL;
        } else if (!(sb = read_super(dev, bd, type, flags, data, 0)))
            err = -EINVAL;
        else if (!fs_may_mount(dev))
            err = -EBUSY;
        else if (!add_vfsmnt(sb, dev_name, dir_name))
            err = -ENOMEM;
        else {
            // The type's reference and the device stay with the mount.
            d_mount(dget(dir), sb->s_root);
            dput(dir);
            up(&mount_sem);
            return 0;
        }
        if (sb)
            forget_super(sb);
        if (type)
            put_filesystem(type);
        dput(dir);
        up(&mount_sem);
    }
out_dev:
    if (bd)
        blkdev_put(bd, BDEV_FS);
    else
        put_unnamed_dev(dev);
    return err;
}

vfsmnt* add_vfsmnt(super_block* sb, const char* dev_name, const char* dir_name)
{
    vfsmnt* m = (vfsmnt*)kmalloc(sizeof(vfsmnt), ALLOC_KERNEL);
    if (!m)
        return nullptr;
    memset(m, 0, sizeof(*m));
    m->mnt_sb = sb;
    m->mnt_dev = sb->s_dev;
    m->mnt_devname = copy_name(dev_name);
    m->mnt_dirname = copy_name(dir_name);
    if (vfsmnt_tail)
        vfsmnt_tail->mnt_next = m;
    else
        vfsmnt_head = m;
    vfsmnt_tail = m;
    if (!root_vfsmnt && m == vfsmnt_head)
        root_vfsmnt = m;
    return m;
}

void remove_vfsmnt(kdev_t dev)
{
    vfsmnt* prev = nullptr;
    vfsmnt* m = vfsmnt_head;
    while (m && m->mnt_dev != dev) {
        prev = m;
        m = m->mnt_next;
    }
    if (!m)
        return;
    if (prev)
        prev->mnt_next = m->mnt_next;
    else
        vfsmnt_head = m->mnt_next;
    if (vfsmnt_tail == m)
        vfsmnt_tail = prev;
    if (root_vfsmnt == m)
        root_vfsmnt = nullptr;
    kfree(m->mnt_devname);
    kfree(m->mnt_dirname);
    kfree(m);
}

int get_filesystem_info(char* page)
{
    char* scratch = (char*)__get_free_page(ALLOC_KERNEL);
    if (!scratch)
        return 0;
    int len = 0;
    page[0] = 0;
    for (vfsmnt* m = vfsmnt_head; m && len < MOUNTS_TEXT_LIMIT; m = m->mnt_next) {
        super_block* sb = m->mnt_sb;
        if (!sb->s_root)
            continue;
        char* path = d_path(sb->s_root, scratch, PAGE_SIZE);
        if (!path || IS_ERR(path))
            continue;
        int before = len;
        len = mounts_line(page, len, m, path);
        if (len == before)
            break;
    }
    free_page((unsigned long)scratch);
    return len;
}

long sys_mount(long dev_name, long dir_name, long type, long flags, long data)
{
    unsigned long type_page, data_page;
    long err = copy_mount_options((const void*)type, &type_page);
    if (err)
        return err;
    if (!type_page)
        return -EINVAL;
    err = copy_mount_options((const void*)data, &data_page);
    if (err) {
        free_page(type_page);
        return err;
    }
    err = do_sys_mount((const char*)dev_name, (const char*)dir_name, (const char*)type_page, (unsigned long)flags,
                       (void*)data_page);
    free_page(type_page);
    if (data_page)
        free_page(data_page);
    return err;
}

long sys_umount2(long path, long flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    dentry* d = namei((const char*)path);
    if (IS_ERR(d))
        return PTR_ERR(d);
    inode* ino = d->d_inode;
    kdev_t dev;
    int err = 0;
    if (S_ISBLK(ino->i_mode)) {
        dev = ino->i_rdev;
        if (IS_NODEV(ino))
            err = -EACCES;
    } else {
        super_block* sb = ino->i_sb;
        if (!sb || d != sb->s_root)
            err = -EINVAL;
        else
            dev = sb->s_dev;
    }
    dput(d);
    if (err)
        return err;
    return umount_dev(dev, (int)flags);
}

long sys_umount(long path)
{
    return sys_umount2(path, 0);
}

long sys_pivot_root(long new_root, long put_old)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    dentry* nw = namei((const char*)new_root);
    if (IS_ERR(nw))
        return PTR_ERR(nw);
    dentry* old = namei((const char*)put_old);
    if (IS_ERR(old)) {
        dput(nw);
        return PTR_ERR(old);
    }
    int err = 0;
    {
        mount_sem_guard guard;
        dentry* root = current->fs->root;
        super_block* root_sb = current_root_sb();
        if (!nw->d_inode || !old->d_inode)
            err = -ENOENT;
        else if (!S_ISDIR(nw->d_inode->i_mode) || !S_ISDIR(old->d_inode->i_mode))
            err = -ENOTDIR;
        else if (nw->d_inode->i_sb == root_sb || old->d_inode->i_sb == root_sb || old->d_covers != old)
            err = -EBUSY;
        else {
            // put_old must lie under the new root, crossing mount points upwards.
            for (dentry* d = old; d != nw;) {
                dentry* up = d->d_covers;
                if (up->d_parent == up) {
                    err = -EINVAL;
                    break;
                }
                d = up->d_parent;
            }
        }
        if (!err) {
            dentry* new_top = nw->d_inode->i_sb->s_root;
            dentry* root_top = root_sb->s_root;
            detach_root(new_top);
            root_top->d_covers = dget(old);
            old->d_mounts = root_top;
            chroot_fs_refs(root, new_top);
        }
    }
    dput(old);
    dput(nw);
    return err;
}

} // extern "C"
