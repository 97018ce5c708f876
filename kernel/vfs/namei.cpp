// Path lookup and the name operations.
//
// The walk takes one component at a time: the search right, the reserved names
// "." and "..", the entry cache, then the directory's lookup under its
// i_sem; then one mount crossing and the following of a symbolic link.
// Name operations come in two layers: the system calls look the names up
// and lock the parent directories (i_sem), the vfs_<op> entry points check
// the rights and call the file system under the directories' i_op_sem.
//
// Lock order: parents' i_sem (higher address first), the super block's
// rename semaphore (directory renames only), then i_op_sem of the
// directories and the target, higher address first.
#include <asm/current.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/locks.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/utsname.h>

namespace {


// The rights a change to a directory's names needs.
constexpr int MAY_WRITE_EXEC = MAY_WRITE | MAY_EXEC;

inline bool is_dir(const inode* ino)
{
    return S_ISDIR(ino->i_mode);
}

inline bool can_lookup(const inode* ino)
{
    return ino->i_op && ino->i_op->lookup;
}

// ---- the walk ----

// "." is the base itself; ".." stays at the task's root and otherwise
// steps out of a mounted file system into the mount point's directory.
dentry* reserved_lookup(dentry* parent, const qstr* name)
{
    if (name->name[0] != '.')
        return nullptr;
    if (name->len == 1)
        return dget(parent);
    if (name->len == 2 && name->name[1] == '.') {
        if (parent != current->fs->root)
            parent = parent->d_covers->d_parent;
        return dget(parent);
    }
    return nullptr;
}

dentry* cached_lookup(dentry* parent, qstr* name, unsigned int flags)
{
    dentry* d = d_lookup(parent, name);
    if (d && d->d_op && d->d_op->d_revalidate && !d->d_op->d_revalidate(d, flags) && !d_invalidate(d)) {
        dput(d);
        return nullptr;
    }
    return d;
}

// Under the directory's i_sem, because another task may be adding the
// same name: search again before asking the file system.
__attribute__((noinline)) dentry* real_lookup(dentry* parent, qstr* name, unsigned int flags)
{
    inode* dir = parent->d_inode;
    if (!can_lookup(dir))
        return ERR_PTR<dentry>(-ENOTDIR);
    down(&dir->i_sem);
    dentry* result = d_lookup(parent, name);
    if (!result) {
        dentry* d = d_alloc(parent, name);
        result = ERR_PTR<dentry>(-ENOMEM);
        if (d) {
            result = dir->i_op->lookup(dir, d);
            if (result)
                dput(d);
            else
                result = d;
        }
        up(&dir->i_sem);
        return result;
    }
    up(&dir->i_sem);
    if (result->d_op && result->d_op->d_revalidate)
        (void)result->d_op->d_revalidate(result, flags);
    return result;
}

// One step into the root of what is mounted on d.
inline dentry* follow_mount(dentry* d)
{
    dentry* mounted = d->d_mounts;
    if (mounted != d) {
        dget(mounted);
        dput(d);
        d = mounted;
    }
    return d;
}

// Consumes base and d; the result is the next base. link_count counts the
// links being resolved inside each other, so it bounds the recursion. Part
// of the walk's own frame: a frame of its own here would cost every level
// of nesting 40 bytes of kernel stack.
__attribute__((always_inline)) inline dentry* follow_link_nested(dentry* base, dentry* d, unsigned int flags)
{
    task_struct* t = current;
    if (t->link_count >= MAX_LINK_NESTING) {
        dput(d);
        dput(base);
        return ERR_PTR<dentry>(-ELOOP);
    }
    t->link_count++;
    dentry* result = d->d_inode->i_op->follow_link(d, base, flags);
    t->link_count--;
    dput(d);
    return result;
}

inline dentry* do_follow_link(dentry* base, dentry* d, unsigned int flags)
{
    inode* ino = d->d_inode;
    if ((flags & LOOKUP_FOLLOW) && ino && ino->i_op && ino->i_op->follow_link)
        return follow_link_nested(base, d, flags);
    dput(base);
    return d;
}

// The next component of a walk: where the rest of the path starts and the
// flags that apply to this component.
struct component {
    const char* rest;
    unsigned int flags;
};

// The entry of the component at c->rest in base (a new reference, after one
// mount crossing) or an error pointer; c moves past it and its slashes.
__attribute__((noinline)) dentry* walk_component(dentry* base, component* c)
{
    inode* ino = base->d_inode;
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    if (int err = permission(ino, MAY_EXEC))
        return ERR_PTR<dentry>(err);

    const char* name = c->rest;
    qstr this_name;
    this_name.name = reinterpret_cast<const unsigned char*>(name);
    unsigned int ch = (unsigned char)*name;
    unsigned int hash = 0;
    do {
        name++;
        hash = partial_name_hash(ch, hash);
        ch = (unsigned char)*name;
    } while (ch && ch != '/');
    this_name.len = name - reinterpret_cast<const char*>(this_name.name);
    this_name.hash = hash;

    unsigned int flags = c->flags;
    if (ch) {
        flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        do
            name++;
        while (*name == '/');
        if (*name)
            flags |= LOOKUP_CONTINUE;
    }
    c->rest = name;
    c->flags = flags;

    if (base->d_op && base->d_op->d_hash) {
        int err = base->d_op->d_hash(base, &this_name);
        if (err < 0)
            return ERR_PTR<dentry>(err);
    }
    dentry* d = reserved_lookup(base, &this_name);
    if (d)
        return d;
    d = cached_lookup(base, &this_name, flags);
    if (!d) {
        d = real_lookup(base, &this_name, flags);
        if (IS_ERR(d))
            return d;
    }
    return follow_mount(d);
}

// ---- helpers of the name operations ----

dentry* lock_parent(dentry* d)
{
    dentry* dir = dget(d->d_parent);
    down(&dir->d_inode->i_sem);
    return dir;
}

void unlock_dir(dentry* dir)
{
    up(&dir->d_inode->i_sem);
    dput(dir);
}

// Someone may have renamed or removed the entry while we waited.
bool check_parent(dentry* dir, dentry* d)
{
    return d->d_parent == dir && !d_unhashed(d);
}

int may_create(inode* dir, dentry* child)
{
    if (child->d_inode)
        return -EEXIST;
    return permission(dir, MAY_WRITE_EXEC);
}

int may_delete(inode* dir, dentry* victim, bool isdir)
{
    inode* ino = victim->d_inode;
    if (!ino || victim->d_parent->d_inode != dir)
        return -ENOENT;
    int err = permission(dir, MAY_WRITE_EXEC);
    if (err)
        return err;
    if (IS_APPEND(dir))
        return -EPERM;
    uid_t fsuid = current->fsuid;
    if ((dir->i_mode & S_ISVTX) && fsuid != ino->i_uid && fsuid != dir->i_uid && !capable(CAP_FOWNER))
        return -EPERM;
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino))
        return -EPERM;
    if (isdir) {
        if (!is_dir(ino))
            return -ENOTDIR;
        if (IS_ROOT(victim) || victim->d_mounts != victim->d_covers)
            return -EBUSY;
    } else if (is_dir(ino)) {
        return -EISDIR;
    }
    return 0;
}

// Semaphores go down in descending address order, each distinct one once
// (a rename may name one directory in two roles, e.g. "a/b" onto "a").
void ordered_down(semaphore* s[], int n)
{
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (s[j] > s[i]) {
                semaphore* x = s[i];
                s[i] = s[j];
                s[j] = x;
            }
    for (int i = 0; i < n; i++)
        if (i == 0 || s[i] != s[i - 1])
            down(s[i]);
}

void ordered_up(semaphore* s[], int n)
{
    // s[] is sorted by ordered_down.
    for (int i = 0; i < n; i++)
        if (i == 0 || s[i] != s[i - 1])
            up(s[i]);
}

struct sem_set {
    semaphore* s[3];
    int n;
    sem_set(semaphore* a, semaphore* b) : s{a, b, nullptr}, n(2) { ordered_down(s, n); }
    sem_set(semaphore* a, semaphore* b, semaphore* c) : s{a, b, c}, n(3) { ordered_down(s, n); }
    ~sem_set() { ordered_up(s, n); }
    sem_set(const sem_set&) = delete;
    sem_set& operator=(const sem_set&) = delete;
};

// i_op_sem of a directory for the duration of one vfs_<op>.
struct op_lock {
    semaphore* sem;
    explicit op_lock(inode* dir) : sem(&dir->i_op_sem) { down(sem); }
    ~op_lock() { up(sem); }
    op_lock(const op_lock&) = delete;
    op_lock& operator=(const op_lock&) = delete;
};

// Under dir's i_op_sem: the creation checks, then the file system's slot
// (missing when the directory has none).
template <typename Slot, typename Call>
int checked_create(inode* dir, dentry* d, Slot slot, int missing, Call call)
{
    op_lock lock(dir);
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op || !(dir->i_op->*slot))
        return missing;
    return call(dir->i_op);
}

int current_umask()
{
    return current->fs->umask;
}

int vfs_rename_dir(inode* old_dir, dentry* old, inode* new_dir, dentry* nd)
{
    inode* target = nd->d_inode;
    if (old->d_inode == target)
        return 0;
    int err = may_delete(old_dir, old, true);
    if (err)
        return err;
    if (new_dir->i_dev != old_dir->i_dev)
        return -EXDEV;
    err = target ? may_delete(new_dir, nd, true) : permission(new_dir, MAY_WRITE_EXEC);
    if (err)
        return err;
    if (!old_dir->i_op || !old_dir->i_op->rename)
        return -EPERM;
    // Its ".." will be rewritten.
    if (new_dir != old_dir && (err = permission(old->d_inode, MAY_WRITE)))
        return err;

    semaphore* rename_sem = &old_dir->i_sb->s_vfs_rename_sem;
    down(rename_sem);
    if (is_subdir(nd, old)) {
        up(rename_sem);
        return -EINVAL;
    }
    if (target) {
        {
            sem_set locks(&old_dir->i_op_sem, &new_dir->i_op_sem, &target->i_op_sem);
            d_unhash(nd);
            err = old_dir->i_op->rename(old_dir, old, new_dir, nd);
        }
        // A busy target stays hashed; hashing it twice would corrupt its chain.
        if (d_unhashed(nd))
            d_rehash(nd);
        dput(nd);
    } else {
        sem_set locks(&old_dir->i_op_sem, &new_dir->i_op_sem);
        err = old_dir->i_op->rename(old_dir, old, new_dir, nd);
    }
    if (!err)
        d_move(old, nd);
    up(rename_sem);
    return err;
}

int vfs_rename_other(inode* old_dir, dentry* old, inode* new_dir, dentry* nd)
{
    if (old->d_inode == nd->d_inode)
        return 0;
    int err = may_delete(old_dir, old, false);
    if (err)
        return err;
    if (new_dir->i_dev != old_dir->i_dev)
        return -EXDEV;
    err = nd->d_inode ? may_delete(new_dir, nd, false) : permission(new_dir, MAY_WRITE_EXEC);
    if (err)
        return err;
    if (!old_dir->i_op || !old_dir->i_op->rename)
        return -EPERM;
    {
        sem_set locks(&old_dir->i_op_sem, &new_dir->i_op_sem);
        err = old_dir->i_op->rename(old_dir, old, new_dir, nd);
    }
    if (err)
        return err;
    if (!(old_dir->i_sb->s_flags & MS_ODD_RENAME))
        d_move(old, nd);
    return 0;
}

// The parent of d's name, locked, for one name operation; -ENOENT when the
// entry moved or went away before the lock was taken.
struct locked_parent {
    dentry* dir;
    bool valid;
    explicit locked_parent(dentry* d) : dir(lock_parent(d)), valid(check_parent(dir, d)) {}
    ~locked_parent() { unlock_dir(dir); }
    inode* ino() const { return dir->d_inode; }
    locked_parent(const locked_parent&) = delete;
    locked_parent& operator=(const locked_parent&) = delete;
};

// A copied user path, freed with the object.
struct user_name {
    char* name;
    explicit user_name(long user_path) : name(getname(reinterpret_cast<const char*>(user_path))) {}
    ~user_name()
    {
        if (!IS_ERR(name))
            putname(name);
    }
    [[nodiscard]] long error() const { return IS_ERR(name) ? PTR_ERR(name) : 0; }
    user_name(const user_name&) = delete;
    user_name& operator=(const user_name&) = delete;
};

// Looks name up from base (consumed; null: the working directory), locks
// its parent and runs op(dir inode, entry) unless the entry moved first,
// which gives stale.
template <typename Op>
long in_locked_parent(const char* name, dentry* base, unsigned int flags, long stale, Op op)
{
    dentry* d = lookup_dentry(name, base, flags);
    if (IS_ERR(d))
        return PTR_ERR(d);
    long err;
    {
        locked_parent dir(d);
        err = dir.valid ? op(dir.ino(), d) : stale;
    }
    dput(d);
    return err;
}

// Runs fn on the kernel copies of one or two user paths.
template <typename Fn>
long with_name(long path, Fn fn)
{
    user_name name(path);
    if (long err = name.error())
        return err;
    return fn(name.name);
}

template <typename Fn>
long with_names(long first, long second, Fn fn)
{
    return with_name(first, [&](const char* a) { return with_name(second, [&](const char* b) { return fn(a, b); }); });
}

long do_mkdir(const char* name, int mode)
{
    // A failed check: the name existed when the lock was asked for.
    return in_locked_parent(name, nullptr, LOOKUP_SLASHOK, -EEXIST,
                            [mode](inode* dir, dentry* d) { return vfs_mkdir(dir, d, mode); });
}

long do_link(const char* oldname, const char* newname)
{
    // A final link is not followed: linking a symbolic link links the link.
    dentry* old = lookup_dentry(oldname, nullptr, 0);
    if (IS_ERR(old))
        return PTR_ERR(old);
    long err = in_locked_parent(newname, nullptr, 0, -ENOENT,
                                [old](inode* dir, dentry* d) { return vfs_link(old, dir, d); });
    dput(old);
    return err;
}

// mknod of a regular file (type 0 too) creates it; other node types go to
// the file system's mknod.
long do_mknod_call(const char* name, int mode, int dev)
{
    return in_locked_parent(name, nullptr, 0, -ENOENT, [mode, dev](inode* dir, dentry* d) {
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            return vfs_create(dir, d, mode);
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK:
            return vfs_mknod(dir, d, mode, dev);
        default:
            return -EINVAL;
        }
    });
}

long do_rename(const char* oldname, const char* newname)
{
    dentry* old = lookup_dentry(oldname, nullptr, 0);
    if (IS_ERR(old))
        return PTR_ERR(old);
    long err = -ENOENT;
    if (old->d_inode) {
        dentry* nd = lookup_dentry(newname, nullptr, is_dir(old->d_inode) ? LOOKUP_SLASHOK : 0);
        err = PTR_ERR(nd);
        if (!IS_ERR(nd)) {
            dentry* new_dir = dget(nd->d_parent);
            dentry* old_dir = dget(old->d_parent);
            {
                sem_set parents(&new_dir->d_inode->i_sem, &old_dir->d_inode->i_sem);
                err = -ENOENT;
                if (check_parent(old_dir, old) && check_parent(new_dir, nd))
                    err = vfs_rename(old_dir->d_inode, old, new_dir->d_inode, nd);
            }
            dput(new_dir);
            dput(old_dir);
            dput(nd);
        }
    }
    dput(old);
    return err;
}

} // namespace

extern "C" {

char* getname(const char* user_path)
{
    char* page = reinterpret_cast<char*>(__get_free_page(ALLOC_KERNEL));
    if (!page)
        return ERR_PTR<char>(-ENOMEM);
    unsigned long p = reinterpret_cast<unsigned long>(user_path);
    long allowance = PAGE_SIZE;
    if (p >= TASK_SIZE) {
        if (get_addr_limit() != KERNEL_ADDR_LIMIT) {
            free_page(reinterpret_cast<unsigned long>(page));
            return ERR_PTR<char>(-EFAULT);
        }
    } else if (TASK_SIZE - p < PAGE_SIZE) {
        allowance = TASK_SIZE - p;
    }
    long n = strncpy_from_user(page, user_path, allowance);
    if (n > 0 && n < allowance) {
        page[n] = 0;
        return page;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return ERR_PTR<char>(n < 0 ? n : n == 0 ? -ENOENT : -ENAMETOOLONG);
}

void putname(char* name)
{
    free_page(reinterpret_cast<unsigned long>(name));
}

int permission(inode* ino, int mask)
{
    if (ino->i_op && ino->i_op->permission)
        return ino->i_op->permission(ino, mask);
    return generic_permission(ino, mask);
}

int generic_permission(inode* ino, int mask)
{
    unsigned int mode = ino->i_mode;
    if (mask & MAY_WRITE) {
        if (IS_RDONLY(ino) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(ino))
            return -EACCES;
    }
    if (current->fsuid == ino->i_uid)
        mode >>= 6;
    else if (in_group_p(ino->i_gid))
        mode >>= 3;
    if ((mode & mask & 7) == (unsigned int)mask)
        return 0;
    if (capable(CAP_DAC_OVERRIDE))
        return 0;
    bool read_search = mask == MAY_READ || (S_ISDIR(ino->i_mode) && !(mask & ~(MAY_READ | MAY_EXEC)));
    if (read_search && capable(CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}

dentry* lookup_dentry(const char* name, dentry* base, unsigned int lookup_flags)
{
    if (*name == '/') {
        dput(base);
        do
            name++;
        while (*name == '/');
        base = dget(current->fs->root);
    } else if (!base) {
        base = dget(current->fs->pwd);
    }
    // Nothing is mounted yet: no name can exist.
    if (!base)
        return ERR_PTR<dentry>(-ENOENT);
    if (!*name)
        return base;
    lookup_flags &= LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_SLASHOK;

    long err;
    for (;;) {
        // The component's work happens in its own frame, so that only this
        // small one stays on the stack while a link is followed inside it.
        component next = {name, lookup_flags};
        dentry* d = walk_component(base, &next);
        if (IS_ERR(d)) {
            err = PTR_ERR(d);
            break;
        }
        name = next.rest;
        unsigned int flags = next.flags;
        base = do_follow_link(base, d, flags);
        if (IS_ERR(base))
            return base;

        if (!(flags & LOOKUP_DIRECTORY))
            return base;
        inode* ino = base->d_inode;
        if (!ino) {
            if (!(flags & LOOKUP_CONTINUE) && (flags & LOOKUP_SLASHOK))
                return base;
            err = -ENOENT;
            break;
        }
        err = -ENOTDIR;
        if (!can_lookup(ino))
            break;
        if (!(flags & LOOKUP_CONTINUE))
            return base;
    }
    dput(base);
    return ERR_PTR<dentry>(err);
}

dentry* __namei(const char* user_path, unsigned int flags)
{
    char* name = getname(user_path);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry* d = lookup_dentry(name, nullptr, flags);
    putname(name);
    if (!IS_ERR(d) && !d->d_inode) {
        dput(d);
        d = ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

dentry* lookup_one(const char* name, dentry* base)
{
    dentry* result;
    inode* dir = base->d_inode;
    qstr this_name;
    unsigned int len = 0, hash = 0;
    int err = permission(dir, MAY_EXEC);
    if (err)
        goto fail;
    this_name.name = reinterpret_cast<const unsigned char*>(name);
    for (unsigned int c; (c = (unsigned char)name[len]) != 0; len++) {
        if (c == '/')
            goto access;
        hash = partial_name_hash(c, hash);
    }
    if (!len)
        goto access;
    this_name.len = len;
    this_name.hash = hash;
    if (base->d_op && base->d_op->d_hash) {
        err = base->d_op->d_hash(base, &this_name);
        if (err < 0)
            goto fail;
    }
    result = cached_lookup(base, &this_name, 0);
    if (!result) {
        err = -ENOTDIR;
        if (!can_lookup(dir))
            goto fail;
        dentry* d = d_alloc(base, &this_name);
        err = -ENOMEM;
        if (!d)
            goto fail;
        result = dir->i_op->lookup(dir, d);
        if (result)
            dput(d);
        else
            result = d;
    }
    dput(base);
    return result;
access:
    err = -EACCES;
fail:
    dput(base);
    return ERR_PTR<dentry>(err);
}

// ---- the vfs_<op> layer ----

int vfs_create(inode* dir, dentry* d, int mode)
{
    return checked_create(dir, d, &inode_operations::create, -EACCES, [=](inode_operations* ops) {
        return ops->create(dir, d, (mode & 0xfff & ~current_umask()) | S_IFREG);
    });
}

int vfs_mknod(inode* dir, dentry* d, int mode, int dev)
{
    mode &= ~current_umask();
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    return checked_create(dir, d, &inode_operations::mknod, -EPERM,
                          [=](inode_operations* ops) { return ops->mknod(dir, d, mode, dev); });
}

int vfs_mkdir(inode* dir, dentry* d, int mode)
{
    return checked_create(dir, d, &inode_operations::mkdir, -EPERM,
                          [=](inode_operations* ops) { return ops->mkdir(dir, d, mode & 0x3ff & ~current_umask()); });
}

int vfs_symlink(inode* dir, dentry* d, const char* target)
{
    return checked_create(dir, d, &inode_operations::symlink, -EPERM,
                          [=](inode_operations* ops) { return ops->symlink(dir, d, target); });
}

int vfs_link(dentry* old, inode* dir, dentry* d)
{
    inode* ino = old->d_inode;
    op_lock lock(dir);
    if (!ino)
        return -ENOENT;
    int err = may_create(dir, d);
    if (err)
        return err;
    if (dir->i_dev != ino->i_dev)
        return -EXDEV;
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino) || !dir->i_op || !dir->i_op->link)
        return -EPERM;
    return dir->i_op->link(old, dir, d);
}

int vfs_unlink(inode* dir, dentry* d)
{
    op_lock lock(dir);
    int err = may_delete(dir, d, false);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->unlink)
        return -EPERM;
    return dir->i_op->unlink(dir, d);
}

int vfs_rmdir(inode* dir, dentry* d)
{
    int err = may_delete(dir, d, true);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->rmdir)
        return -EPERM;
    {
        sem_set locks(&dir->i_op_sem, &d->d_inode->i_op_sem);
        d_unhash(d);
        err = dir->i_op->rmdir(dir, d);
    }
    dput(d);
    return err;
}

int vfs_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* d)
{
    if (is_dir(old->d_inode))
        return vfs_rename_dir(old_dir, old, new_dir, d);
    return vfs_rename_other(old_dir, old, new_dir, d);
}

// ---- open-time lookup ----

dentry* __open_namei(const char* path, int flag, int mode, dentry* base)
{
    unsigned int lookup_flags = 0;
    if (!(flag & O_NOFOLLOW) && (flag & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
        lookup_flags |= LOOKUP_FOLLOW;
    if (flag & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    dentry* d = lookup_dentry(path, base, lookup_flags);
    if (IS_ERR(d))
        return d;

    static const unsigned char access_mask[4] = {0, MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
    int acc_mode = access_mask[flag & O_ACCMODE];
    int err;
    inode* ino;

    if (flag & O_CREAT) {
        if (d->d_inode) {
            err = -EEXIST;
            if (flag & O_EXCL)
                goto fail;
        } else {
            {
                locked_parent dir(d);
                err = -ENOENT;
                if (dir.valid) {
                    // It may have appeared while we waited for the lock.
                    if (d->d_inode) {
                        err = (flag & O_EXCL) ? -EEXIST : 0;
                    } else {
                        err = vfs_create(dir.ino(), d, mode);
                        // A new file is neither truncated nor checked.
                        if (!err) {
                            acc_mode = 0;
                            flag &= ~O_TRUNC;
                        }
                    }
                }
            }
            if (err)
                goto fail;
        }
    }

    ino = d->d_inode;
    err = -ENOENT;
    if (!ino)
        goto fail;
    err = -ELOOP;
    if (S_ISLNK(ino->i_mode))
        goto fail;
    err = -EISDIR;
    if (is_dir(ino) && (acc_mode & MAY_WRITE))
        goto fail;
    err = permission(ino, acc_mode);
    if (err)
        goto fail;

    if (S_ISFIFO(ino->i_mode) || S_ISSOCK(ino->i_mode)) {
        flag &= ~O_TRUNC;
    } else if (S_ISCHR(ino->i_mode) || S_ISBLK(ino->i_mode)) {
        err = -EACCES;
        if (IS_NODEV(ino))
            goto fail;
        flag &= ~O_TRUNC;
    } else {
        err = -EROFS;
        if (IS_RDONLY(ino) && (flag & FMODE_WRITE))
            goto fail;
    }

    err = -EPERM;
    if (IS_APPEND(ino) && (((flag & FMODE_WRITE) && !(flag & O_APPEND)) || (flag & O_TRUNC)))
        goto fail;

    if (flag & O_TRUNC) {
        err = get_write_access(ino);
        if (err)
            goto fail;
        err = mandatory_locking(ino) ? locks_mandatory_locked(ino) : 0;
        if (!err)
            err = do_truncate(d, 0);
        put_write_access(ino);
        if (err)
            goto fail;
    }
    return d;

fail:
    dput(d);
    return ERR_PTR<dentry>(err);
}

dentry* do_mknod(const char* path, int mode, int dev)
{
    dentry* made = nullptr;
    long err = in_locked_parent(path, nullptr, 0, -ENOENT, [&](inode* dir, dentry* d) {
        int e = vfs_mknod(dir, d, mode, dev);
        if (!e)
            made = dget(d);
        return e;
    });
    return err ? ERR_PTR<dentry>(err) : made;
}

int do_unlink(const char* name, dentry* base)
{
    return in_locked_parent(name, base, 0, -ENOENT, vfs_unlink);
}

// ---- symbolic-link helpers ----

int vfs_readlink(dentry* d, char* user_buf, int len, const char* link)
{
    if (IS_ERR(link))
        return PTR_ERR(link);
    int n = strlen(link);
    if (n > len)
        n = len;
    if (copy_to_user(user_buf, link, n))
        return -EFAULT;
    return n;
}

// A relative link resolves from the directory holding it, an absolute one
// from the task's root.
dentry* vfs_follow_link(dentry* d, dentry* base, unsigned int flags, const char* link)
{
    update_atime(d->d_inode);
    if (IS_ERR(link)) {
        dput(base);
        return ERR_CAST<dentry>(link);
    }
    return lookup_dentry(link, base, flags);
}

// Links whose text is page 0 of their own data, read through the page
// cache. The page stays referenced while the text is in use; the text ends
// at the link's size, which is below a page.
static char* page_link_text(dentry* d, page** held)
{
    inode* ino = d->d_inode;
    address_space* mapping = ino->i_mapping;
    if (!mapping->a_ops->readpage || ino->i_size >= (loff_t)PAGE_SIZE)
        return ERR_PTR<char>(-EIO);
    page* p = read_cache_page(mapping, 0, reinterpret_cast<int (*)(void*, page*)>(mapping->a_ops->readpage), d);
    if (IS_ERR(p))
        return ERR_CAST<char>(p);
    wait_on_page(p);
    if (!page_uptodate(p)) {
        put_page(p);
        return ERR_PTR<char>(-EIO);
    }
    char* text = reinterpret_cast<char*>(page_address(p));
    text[ino->i_size] = 0;
    *held = p;
    return text;
}

int page_readlink(dentry* d, char* user_buf, int len)
{
    page* p = nullptr;
    char* text = page_link_text(d, &p);
    int n = vfs_readlink(d, user_buf, len, text);
    if (p)
        put_page(p);
    return n;
}

dentry* page_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    page* p = nullptr;
    char* text = page_link_text(d, &p);
    dentry* res = vfs_follow_link(d, base, flags, text);
    if (p)
        put_page(p);
    return res;
}

inode_operations page_symlink_inode_operations = {
    .readlink = page_readlink,
    .follow_link = page_follow_link,
};

// ---- system calls ----

long sys_mknod(long path, long mode, long dev)
{
    if (S_ISDIR(mode))
        return -EPERM;
    return with_name(path, [=](const char* name) { return do_mknod_call(name, mode, dev); });
}

long sys_mkdir(long path, long mode)
{
    return with_name(path, [=](const char* name) { return do_mkdir(name, mode); });
}

long sys_rmdir(long path)
{
    return with_name(path, [](const char* name) { return in_locked_parent(name, nullptr, 0, -ENOENT, vfs_rmdir); });
}

long sys_unlink(long path)
{
    return with_name(path, [](const char* name) { return long(do_unlink(name, nullptr)); });
}

long sys_symlink(long target, long path)
{
    return with_names(target, path, [](const char* text, const char* name) {
        return in_locked_parent(name, nullptr, 0, -ENOENT,
                                [text](inode* dir, dentry* d) { return vfs_symlink(dir, d, text); });
    });
}

long sys_link(long old_path, long new_path)
{
    return with_names(old_path, new_path, do_link);
}

long sys_rename(long old_path, long new_path)
{
    return with_names(old_path, new_path, do_rename);
}

} // extern "C"
