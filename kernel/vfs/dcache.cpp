// The directory-entry cache: one dentry per name looked up, positive or
// negative, in a tree of parent links and child lists, a hash on (parent,
// name hash) and an LRU of entries nobody references.
//
// Invariants: a hashed entry with d_count 0 is on dentry_unused; an
// unhashed one is freed when its count reaches 0; every entry but a root
// holds one reference on its parent and every positive one an inode
// reference. Process context only, one processor, no kernel preemption: the
// lists need no lock between sleeps.
#include <asm/current.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>

namespace {

constexpr unsigned HASH_SIZE = 16384;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;

list_head dentry_hashtable[HASH_SIZE];
list_head dentry_unused = LIST_HEAD_INIT(dentry_unused);
kmem_cache* dentry_cache;

list_head* d_hash(dentry* parent, unsigned int hash)
{
    unsigned long b = (unsigned long)parent + hash;
    return dentry_hashtable + ((b ^ (b >> 14) ^ (b >> 28)) & HASH_MASK);
}

dentry* lru_entry(list_head* l)
{
    return list_entry(l, dentry, d_lru);
}

dentry* child_entry(list_head* l)
{
    return list_entry(l, dentry, d_child);
}

bool on_lru(dentry* d)
{
    return d->d_lru.next != &d->d_lru;
}

void lru_remove(dentry* d)
{
    list_del_init(&d->d_lru);
    nr_unused_dentries--;
}

// Clears d_inode and gives the inode its reference back.
void dentry_iput(dentry* d)
{
    inode* ino = d->d_inode;
    if (!ino)
        return;
    d->d_inode = nullptr;
    list_del_init(&d->d_alias);
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, ino);
    else
        iput(ino);
}

void d_free(dentry* d)
{
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    if (d->d_name.name != d->d_iname)
        kfree(d->d_name.name);
    kmem_cache_free(dentry_cache, d);
}

// Unlinks an unreferenced, unhashed entry from the tree and frees it; the
// parent (null for a root) is returned with the reference it still owes.
dentry* d_kill(dentry* d)
{
    list_del_init(&d->d_child);
    dentry_iput(d);
    dentry* parent = d->d_parent;
    d_free(d);
    return parent == d ? nullptr : parent;
}

// Prunes one unused entry that is off the LRU, cascading to its parent.
void prune_one_dentry(dentry* d)
{
    list_del_init(&d->d_hash_link);
    dentry* parent = d_kill(d);
    if (parent)
        dput(parent);
}

// Depth-first over the descendants without recursion: climbs back through
// the parent links and the child-list links. visit returns true to stop.
template <typename Visit>
bool walk_descendants(dentry* top, Visit visit)
{
    dentry* this_parent = top;
    list_head* next = this_parent->d_subdirs.next;
    for (;;) {
        while (next != &this_parent->d_subdirs) {
            dentry* d = child_entry(next);
            next = next->next;
            if (visit(d))
                return true;
            if (!list_empty(&d->d_subdirs)) {
                this_parent = d;
                next = d->d_subdirs.next;
            }
        }
        if (this_parent == top)
            return false;
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
    }
}

// Moves every unused descendant to the tail of the LRU; their number.
int select_parent(dentry* parent)
{
    int found = 0;
    walk_descendants(parent, [&](dentry* d) {
        if (!d->d_count) {
            if (!on_lru(d))
                nr_unused_dentries++;
            list_move_tail(&d->d_lru, &dentry_unused);
            found++;
        }
        return false;
    });
    return found;
}

} // namespace

extern "C" {

int nr_unused_dentries;

__init void dcache_init(void)
{
    dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!dentry_cache)
        panic("Cannot create dentry cache");
    for (auto& chain : dentry_hashtable)
        list_init(&chain);
}

void dput(dentry* d)
{
    while (d) {
        int count = d->d_count - 1;
        if (count == 0 && d->d_op && d->d_op->d_delete) {
            d->d_op->d_delete(d);
            count = d->d_count - 1; // the slot may have taken references
        }
        if (count != 0) {
            if (count < 0) {
                printk("<2>Negative d_count (%d) for %s/%s\n", count,
                       d->d_parent ? (const char*)d->d_parent->d_name.name : "", (const char*)d->d_name.name);
                BUG();
            }
            d->d_count = count;
            return;
        }
        if (on_lru(d))
            lru_remove(d);
        if (!d_unhashed(d)) {
            list_add(&d->d_lru, &dentry_unused);
            nr_unused_dentries++;
            d->d_reftime = jiffies;
            d->d_count = 0;
            return;
        }
        d->d_count = 0;
        d = d_kill(d);
    }
}

dentry* d_alloc(dentry* parent, const qstr* name)
{
    dentry* d = (dentry*)kmem_cache_alloc(dentry_cache, ALLOC_KERNEL);
    if (!d)
        return nullptr;
    unsigned char* str = d->d_iname;
    if (name->len >= DNAME_INLINE_LEN) {
        str = (unsigned char*)kmalloc((name->len + 16) & ~15U, ALLOC_KERNEL);
        if (!str) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    memcpy(str, name->name, name->len);
    str[name->len] = 0;

    d->d_count = 1;
    d->d_flags = 0;
    d->d_inode = nullptr;
    d->d_mounts = d;
    d->d_covers = d;
    list_init(&d->d_hash_link);
    list_init(&d->d_lru);
    list_init(&d->d_subdirs);
    list_init(&d->d_alias);
    d->d_name.name = str;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    d->d_time = 0;
    d->d_op = nullptr;
    d->d_reftime = 0;
    d->d_fsdata = nullptr;
    if (parent) {
        d->d_parent = dget(parent);
        d->d_sb = parent->d_sb;
        list_add(&d->d_child, &parent->d_subdirs);
    } else {
        d->d_parent = nullptr;
        d->d_sb = nullptr;
        list_init(&d->d_child);
    }
    return d;
}

dentry* d_alloc_root(inode* root)
{
    if (!root)
        return nullptr;
    static const qstr slash = {(const unsigned char*)"/", 1, 0};
    dentry* d = d_alloc(nullptr, &slash);
    if (d) {
        d->d_sb = root->i_sb;
        d->d_parent = d;
        d_instantiate(d, root);
    }
    return d;
}

void d_instantiate(dentry* d, inode* ino)
{
    if (ino)
        list_add(&d->d_alias, &ino->i_dentry);
    d->d_inode = ino;
}

dentry* d_lookup(dentry* parent, qstr* name)
{
    unsigned int hash = name->hash, len = name->len;
    const unsigned char* str = name->name;
    list_head* chain = d_hash(parent, hash);
    for (list_head* l = chain->next; l != chain; l = l->next) {
        dentry* d = list_entry(l, dentry, d_hash_link);
        if (d->d_name.hash != hash || d->d_parent != parent)
            continue;
        if (parent->d_op && parent->d_op->d_compare) {
            if (parent->d_op->d_compare(parent, &d->d_name, name))
                continue;
        } else if (d->d_name.len != len || memcmp(d->d_name.name, str, len)) {
            continue;
        }
        d->d_count++;
        return d;
    }
    return nullptr;
}

// Compares pointers only: d may be stale and is never dereferenced.
int d_validate(dentry* d, dentry* parent, unsigned int hash, unsigned int len)
{
    if (d == parent) {
        for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
            super_block* sb = list_entry(l, super_block, s_list);
            if (sb->s_dev && sb->s_root == d)
                return 1;
        }
        return 0;
    }
    list_head* chain = d_hash(parent, hash);
    for (list_head* l = chain->next; l != chain; l = l->next)
        if (l == &d->d_hash_link)
            return 1;
    return 0;
}

void d_rehash(dentry* d)
{
    list_add(&d->d_hash_link, d_hash(d->d_parent, d->d_name.hash));
}

void d_drop(dentry* d)
{
    list_del_init(&d->d_hash_link);
}

void d_delete(dentry* d)
{
    if (d->d_count == 1) {
        dentry_iput(d);
        return;
    }
    d_drop(d);
}

int d_invalidate(dentry* d)
{
    if (d_unhashed(d))
        return 0;
    if (!list_empty(&d->d_subdirs))
        shrink_dcache_parent(d);
    // A directory in use elsewhere might be refilled under its user.
    if (d->d_count > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode))
        return -EBUSY;
    d_drop(d);
    return 0;
}

void d_unhash(dentry* d)
{
    dget(d);
    if (d->d_count != 2) {
        shrink_dcache_parent(d);
        if (d->d_count != 2)
            return;
    }
    d_drop(d);
}

void d_move(dentry* d, dentry* target)
{
    if (!d->d_inode)
        printk("<4>VFS: moving negative dcache entry\n");

    // Into the target's chain, in its place.
    list_del_init(&d->d_hash_link);
    list_add(&d->d_hash_link, &target->d_hash_link);
    list_del_init(&target->d_hash_link);

    list_del_init(&d->d_child);
    list_del_init(&target->d_child);

    // Swap the inline bytes, so the target keeps the old name whichever
    // side had it inline; a pointer into its own d_iname follows the bytes.
    unsigned char tmp[DNAME_INLINE_LEN];
    memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
    memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
    memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
    const unsigned char* dname = d->d_name.name == d->d_iname ? target->d_iname : d->d_name.name;
    const unsigned char* tname = target->d_name.name == target->d_iname ? d->d_iname : target->d_name.name;
    d->d_name.name = tname;
    target->d_name.name = dname;

    dentry* parent = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = parent;
    unsigned int len = d->d_name.len;
    d->d_name.len = target->d_name.len;
    target->d_name.len = len;
    unsigned int hash = d->d_name.hash;
    d->d_name.hash = target->d_name.hash;
    target->d_name.hash = hash;

    list_add(&target->d_child, &target->d_parent->d_subdirs);
    list_add(&d->d_child, &d->d_parent->d_subdirs);
}

// Built from the end of buf; a path that does not fit is an error, never a
// path with its leading components missing.
char* d_path(dentry* d, char* buf, int len)
{
    if (len < 2)
        return ERR_PTR<char>(-ENAMETOOLONG);
    char* end = buf + len;
    *--end = 0;
    int remaining = len - 1;
    if (!IS_ROOT(d) && d_unhashed(d)) {
        remaining -= 10;
        if (remaining < 1)
            return ERR_PTR<char>(-ENAMETOOLONG);
        end -= 10;
        memcpy(end, " (deleted)", 10);
    }
    char* result = end - 1;
    *result = '/';

    dentry* root = current->fs ? current->fs->root : nullptr;
    for (;;) {
        if (d == root)
            break;
        d = d->d_covers; // leave a mounted file system at its mount point
        dentry* parent = d->d_parent;
        if (d == parent)
            break;
        int n = d->d_name.len;
        remaining -= n + 1;
        if (remaining < 0)
            return ERR_PTR<char>(-ENAMETOOLONG);
        end -= n;
        memcpy(end, d->d_name.name, n);
        *--end = '/';
        result = end;
        d = parent;
    }
    return result;
}

void prune_dcache(int count)
{
    while (!list_empty(&dentry_unused)) {
        dentry* d = lru_entry(dentry_unused.prev);
        lru_remove(d);
        if (d->d_count)
            continue; // reused since it became unused
        prune_one_dentry(d);
        if (!--count)
            break;
    }
}

void shrink_dcache_sb(super_block* sb)
{
    list_head* next;
    for (list_head* l = dentry_unused.next; l != &dentry_unused; l = next) {
        next = l->next;
        if (lru_entry(l)->d_sb == sb)
            list_move(l, &dentry_unused);
    }
    for (;;) {
        dentry* victim = nullptr;
        for (list_head* l = dentry_unused.next; l != &dentry_unused; l = l->next) {
            dentry* d = lru_entry(l);
            if (d->d_sb == sb && !d->d_count) {
                victim = d;
                break;
            }
        }
        if (!victim)
            return;
        lru_remove(victim);
        prune_one_dentry(victim);
    }
}

void shrink_dcache_parent(dentry* parent)
{
    while (int found = select_parent(parent))
        prune_dcache(found);
}

int shrink_dcache_memory(int priority, unsigned int mask)
{
    prune_dcache(priority ? nr_unused_dentries / priority : 0);
    kmem_cache_shrink(dentry_cache);
    return 0;
}

int is_root_busy(dentry* root)
{
    int sum = root->d_count;
    bool busy = walk_descendants(root, [&](dentry* d) {
        sum += d->d_count - 1;
        return list_empty(&d->d_subdirs) && d->d_count > 0;
    });
    return busy || sum > 1;
}

int have_submounts(dentry* parent)
{
    if (parent->d_mounts != parent)
        return 1;
    return walk_descendants(parent, [](dentry* d) { return d->d_mounts != d; });
}

int is_subdir(dentry* d, dentry* ancestor)
{
    for (;;) {
        if (d == ancestor)
            return 1;
        dentry* parent = d->d_parent;
        if (parent == d)
            return 0;
        d = parent;
    }
}

unsigned long find_inode_number(dentry* dir, qstr* name)
{
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name))
        return 0;
    dentry* d = d_lookup(dir, name);
    if (!d)
        return 0;
    unsigned long ino = d->d_inode ? d->d_inode->i_ino : 0;
    dput(d);
    return ino;
}

// -ERANGE when the caller's buffer is too small for the path and its NUL;
// -ENAMETOOLONG when the path does not even fit a page.
long sys_getcwd(long buf, long size)
{
    dentry* pwd = current->fs->pwd;
    if (!pwd || (!IS_ROOT(pwd) && d_unhashed(pwd)))
        return -ENOENT;
    unsigned long page = __get_free_page(ALLOC_USER);
    if (!page)
        return -ENOMEM;
    long ret;
    char* path = d_path(pwd, (char*)page, PAGE_SIZE);
    if (IS_ERR(path)) {
        ret = PTR_ERR(path);
    } else {
        unsigned long len = page + PAGE_SIZE - (unsigned long)path;
        if (len > (unsigned long)size)
            ret = -ERANGE;
        else if (copy_to_user((void*)buf, path, len))
            ret = -EFAULT;
        else
            ret = (long)len;
    }
    free_page(page);
    return ret;
}

} // extern "C"
