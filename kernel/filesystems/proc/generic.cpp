// The /proc registry: entries, their inode numbers, registration and
// removal, and the file, directory and link operations built on entries.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/namei.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include "proc_internal.h"

namespace {

// Bit n set: inode number PROC_DYNAMIC_FIRST + n is taken.
unsigned long proc_alloc_map[PROC_NDYNAMIC / (8 * sizeof(unsigned long))];

// A text procedure gets less than a page so that it may overrun a little.
constexpr size_t PROC_BLOCK_SIZE = 3 * 1024;
// As statfs tells; no lookup could reach a longer one.
constexpr int PROC_NAME_MAX = 255;

// Takes the lowest free number, or returns -1 when the map is full. With 32-bit words, word 1 and
// bit 3 give PROC_DYNAMIC_FIRST + 35.
int make_inode_number()
{
    for (unsigned w = 0; w < ARRAY_SIZE(proc_alloc_map); w++) {
        // Full words are passed over because the bit search below stops only at a clear bit.
        if (proc_alloc_map[w] == ~0UL)
            continue;
        // Finding the bit and setting it must be one step, or two callers could get the same
        // number.
        unsigned long flags = local_irq_save();
        unsigned b = 0;
        while (proc_alloc_map[w] & (1UL << b))
            b++;
        proc_alloc_map[w] |= 1UL << b;
        local_irq_restore(flags);
        return PROC_DYNAMIC_FIRST + w * 8 * sizeof(unsigned long) + b;
    }
    return -1;
}

void free_inode_number(unsigned int ino)
{
    unsigned int n = ino - PROC_DYNAMIC_FIRST;
    // Numbers outside the dynamic range have no bit in the map and are ignored. n may have wrapped
    // for a low one, but it is not used before this test.
    if (ino < PROC_DYNAMIC_FIRST || n >= PROC_NDYNAMIC)
        return;
    unsigned long flags = local_irq_save();
    proc_alloc_map[n / (8 * sizeof(unsigned long))] &= ~(1UL << (n % (8 * sizeof(unsigned long))));
    local_irq_restore(flags);
}

bool proc_match(int len, const char* name, const proc_entry* de)
{
    // A zero low_ino marks an entry that is not registered or has been removed, so it never
    // matches. The length is compared before the bytes.
    return de->low_ino && de->namelen == len && !memcmp(de->name, name, len);
}

proc_entry* find_child(proc_entry* dir, const char* name, int len)
{
    // proc_register adds at the head, so of two entries with the same name the newer one is found.
    for (proc_entry* de = dir->subdir; de; de = de->next)
        if (proc_match(len, name, de))
            return de;
    return nullptr;
}

void free_proc_entry(proc_entry* de)
{
    // Only a link owns its data, the copy made by proc_symlink; any other data belongs to whoever
    // set it. The name needs no kfree, since it lies in the entry's own block.
    if (S_ISLNK(de->mode) && de->data)
        kfree(de->data);
    kfree(de);
}

// ---- text files ----

ssize_t proc_file_read(filp* file, char* buf, size_t nbytes, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    proc_entry* de = PDE(ino);
    // Procedures take the position as an off_t; past that there is no text,
    // and a negative one would index before the page.
    if (*ppos < 0 || *ppos > 0x7fffffff)
        return 0;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t retval = 0;
    int eof = 0;
    // Goes on, block by block, until the caller's count is filled, the text ends or something
    // fails.
    while (nbytes > 0 && !eof) {
        int count = (int)(nbytes < PROC_BLOCK_SIZE ? nbytes : PROC_BLOCK_SIZE);
        off_t pos = (off_t)*ppos;
        char* start = nullptr;
        int n;
        if (de->get_info) {
            n = de->get_info(page, &start, pos, count);
            // get_info has no end flag, so returning less than was asked for counts as the end.
            if (n < count)
                eof = 1;
        } else if (de->read_proc) {
            n = de->read_proc(page, &start, pos, count, &eof, de->data);
        } else {
            break;
        }
        // A procedure answers in one of three ways: start left null, start pointing into the page
        // at the data, or start as a small number. In the first case, with a text of 200 bytes,
        // position 150 and count 100, n becomes 50 and start page + 150; the next round gets 0 and
        // ends.
        if (!start) {
            // The whole text from its beginning is in the page.
            if (n > (int)PAGE_SIZE)
                n = PAGE_SIZE;
            n -= pos;
            if (n <= 0)
                break;
            if (n > count)
                n = count;
            start = page + pos;
        }
        if (n == 0)
            break;
        // An error is reported only if nothing was copied yet; otherwise the count so far is
        // returned.
        if (n < 0) {
            if (retval == 0)
                retval = n;
            break;
        }
        // A procedure never hands out more than it was asked for.
        if (n > count)
            n = count;
        // Such a start is a number and not an address: the data begins the page, and with start 1
        // and n 80, 80 bytes go out while the position moves by 1. That lets a procedure count in
        // records.
        bool below = start < page;
        // copy_to_user returns what it could not copy. A partial copy still counts, and then ends
        // the loop.
        int left = (int)copy_to_user(buf, below ? page : start, n);
        n -= left;
        if (n == 0) {
            if (retval == 0)
                retval = -EFAULT;
            break;
        }
        // A start below the page is the procedure's own position step.
        *ppos += below ? (loff_t)(unsigned long)start : n;
        nbytes -= n;
        buf += n;
        retval += n;
        if (left)
            break;
    }
    free_page((unsigned long)page);
    return retval;
}

ssize_t proc_file_write(filp* file, const char* buffer, size_t count, loff_t*)
{
    proc_entry* de = PDE(file->f_dentry->d_inode);
    if (!de->write_proc)
        return -EIO;
    // The buffer is still a user address, which the procedure has to fetch from itself; its result
    // is returned unchanged.
    return de->write_proc(file, buffer, count, de->data);
}

// Positions below zero would reach a procedure as a negative offset.
loff_t proc_file_lseek(filp* file, loff_t offset, int whence)
{
    loff_t pos;
    switch (whence) {
    case 0:
        pos = offset;
        break;
    case 1:
        pos = file->f_pos + offset;
        break;
    // Seeking from the end is refused, as the length of a text is not known until it is made.
    default:
        return -EINVAL;
    }
    if (pos < 0)
        return -EINVAL;
    file->f_pos = pos;
    return pos;
}

file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

// ---- links ----

int proc_readlink(dentry* d, char* buffer, int buflen)
{
    // A link entry's data is its target string, set by proc_symlink.
    return vfs_readlink(d, buffer, buflen, (const char*)PDE(d->d_inode)->data);
}

dentry* proc_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    return vfs_follow_link(d, base, flags, (const char*)PDE(d->d_inode)->data);
}

inode_operations proc_link_inode_operations = {
    .readlink = proc_readlink,
    .follow_link = proc_follow_link,
};

// ---- directories ----

// /proc names are never cached: each lookup asks the tree again.
void proc_delete_dentry(dentry* d)
{
    d_drop(d);
}

// A name still in use when its entry was removed is no longer found.
int proc_revalidate_dentry(dentry* d, int)
{
    proc_entry* de = d->d_inode ? PDE(d->d_inode) : nullptr;
    // The flag can still be read after removal because remove_proc_entry leaves an entry with a
    // nonzero count in memory.
    return !de || !de->deleted;
}

file_operations proc_dir_operations = {
    .read = generic_read_dir,
    .readdir = proc_readdir,
};

inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
};

// The entry with its name behind it, zero-filled; the name is checked
// and the mode completed by the callers.
proc_entry* new_entry(proc_entry** parent, const char* name, mode_t mode, unsigned int nlink)
{
    const char* fn = name;
    // Without a parent the name is a path from the /proc root, and the directory found is stored
    // through parent for the caller's proc_register. With a parent given, the name is used whole.
    if (!*parent && xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    int len = strlen(fn);
    // A path ending in a slash, such as "a/", leaves an empty last part and is refused here.
    if (!len || len > PROC_NAME_MAX)
        return nullptr;
    // The record and its name share one block, so a single kfree releases both.
    proc_entry* de = (proc_entry*)kmalloc(sizeof(proc_entry) + len + 1, ALLOC_KERNEL);
    if (!de)
        return nullptr;
    // The zeros matter: a low_ino of 0 keeps the entry from matching before it is registered, and
    // null operations let proc_register choose the defaults.
    memset(de, 0, sizeof(proc_entry));
    char* copy = (char*)(de + 1);
    memcpy(copy, fn, len + 1);
    de->name = copy;
    de->namelen = (unsigned short)len;
    de->mode = mode;
    de->nlink = nlink;
    return de;
}

} // namespace

// Shared with the root directory and the inodes.
dentry_operations proc_dentry_operations = {
    .d_revalidate = proc_revalidate_dentry,
    .d_delete = proc_delete_dentry,
};

dentry* proc_lookup(inode* dir, dentry* d)
{
    proc_entry* de = PDE(dir);
    if (!de)
        return ERR_PTR<dentry>(-ENOENT);
    proc_entry* child = find_child(de, (const char*)d->d_name.name, (int)d->d_name.len);
    if (!child)
        return ERR_PTR<dentry>(-ENOENT);
    inode* ino = proc_iget(dir->i_sb, child->low_ino, child);
    if (!ino)
        return ERR_PTR<dentry>(-EINVAL);
    d->d_op = &proc_dentry_operations;
    d_instantiate(d, ino);
    d_rehash(d);
    return nullptr;
}

int proc_readdir(filp* file, void* cookie, filldir_t fill)
{
    inode* ino = file->f_dentry->d_inode;
    proc_entry* de = PDE(ino);
    if (!de)
        return -EINVAL;
    unsigned int i = (unsigned int)file->f_pos;
    if (i == 0) {
        if (fill(cookie, ".", 1, i, ino->i_ino))
            return 0;
        i++;
        file->f_pos++;
    }
    if (i == 1) {
        if (fill(cookie, "..", 2, i, file->f_dentry->d_parent->d_inode->i_ino))
            return 0;
        i++;
        file->f_pos++;
    }
    de = de->subdir;
    // Positions 0 and 1 are the dots, so position 5 skips three children.
    for (i -= 2; de && i; i--)
        de = de->next;
    for (; de; de = de->next) {
        // The position moves only for entries taken, so the next call begins with the one refused.
        if (fill(cookie, de->name, de->namelen, file->f_pos, de->low_ino))
            return 0;
        file->f_pos++;
    }
    return 1;
}

extern "C" {

// Looks up each part before a slash and leaves the last one unlooked, so it need not exist:
// "a/b/c" gives the entry of b and the rest "c", and a plain name gives the root. On failure
// neither result is written.
int xlate_proc_name(const char* name, proc_entry** ret, const char** residual)
{
    proc_entry* de = &proc_root;
    const char* cp = name;
    for (;;) {
        const char* slash = strchr(cp, '/');
        if (!slash)
            break;
        de = find_child(de, cp, (int)(slash - cp));
        if (!de)
            return -ENOENT;
        cp = slash + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

int proc_register(proc_entry* dir, proc_entry* de)
{
    // Taken before the tree is touched, so a full map leaves the directory as it was.
    int ino = make_inode_number();
    if (ino < 0)
        return -EAGAIN;
    de->low_ino = (unsigned short)ino;
    de->next = dir->subdir;
    de->parent = dir;
    dir->subdir = de;
    if (S_ISDIR(de->mode)) {
        // Operations the caller has already set are kept; the defaults only fill gaps.
        if (!de->iops) {
            de->fops = &proc_dir_operations;
            de->iops = &proc_dir_inode_operations;
        }
        // The new directory's ".." is one more link to its parent; remove_proc_entry takes it off
        // again.
        dir->nlink++;
    } else if (S_ISLNK(de->mode)) {
        if (!de->iops)
            de->iops = &proc_link_inode_operations;
    } else if (S_ISREG(de->mode)) {
        if (!de->fops)
            de->fops = &proc_file_operations;
    }
    return 0;
}

proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    if (!name)
        return nullptr;
    unsigned int nlink;
    if (S_ISDIR(mode)) {
        // Missing parts of the mode are filled in: 0 becomes a regular file with 0444, 0200 a
        // regular file with 0200, and a bare S_IFDIR gets 0555.
        if (!(mode & 0777))
            mode |= 0555;
        nlink = 2;
    } else {
        if (!(mode & S_IFMT))
            mode |= S_IFREG;
        if (!(mode & 0777))
            mode |= 0444;
        nlink = 1;
    }
    proc_entry* de = new_entry(&parent, name, mode, nlink);
    if (de)
        (void)proc_register(parent, de); // a full map leaves it out of the tree
    return de;
}

proc_entry* proc_mkdir(const char* name, proc_entry* parent)
{
    proc_entry* de = name ? new_entry(&parent, name, S_IFDIR | 0555, 2) : nullptr;
    if (de)
        (void)proc_register(parent, de);
    return de;
}

proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target)
{
    proc_entry* de = name && target ? new_entry(&parent, name, S_IFLNK | 0777, 1) : nullptr;
    if (!de)
        return nullptr;
    int len = strlen(target);
    // The target is copied, so the caller's string may go away; free_proc_entry releases the copy.
    char* copy = (char*)kmalloc(len + 1, ALLOC_KERNEL);
    if (!copy) {
        // The entry is not in the tree yet and has no data, so a plain kfree is enough.
        kfree(de);
        return nullptr;
    }
    memcpy(copy, target, len + 1);
    de->data = copy;
    de->size = len;
    (void)proc_register(parent, de);
    return de;
}

proc_entry* proc_mknod(const char* name, mode_t mode, proc_entry* parent, kdev_t rdev)
{
    proc_entry* de = name ? new_entry(&parent, name, mode, 1) : nullptr;
    if (de) {
        // Set before registering, so the entry is complete when it can first be found.
        de->rdev = rdev;
        (void)proc_register(parent, de);
    }
    return de;
}

void remove_proc_entry(const char* name, proc_entry* parent)
{
    const char* fn = name;
    if (!name || (!parent && xlate_proc_name(name, &parent, &fn) != 0))
        return;
    int len = strlen(fn);
    // p points at the link that leads to the entry, so the first child is unlinked like any other.
    for (proc_entry** p = &parent->subdir; *p; p = &(*p)->next) {
        proc_entry* de = *p;
        if (!proc_match(len, fn, de))
            continue;
        *p = de->next;
        de->next = nullptr;
        if (S_ISDIR(de->mode))
            parent->nlink--;
        free_inode_number(de->low_ino);
        // Its number may now be given to another entry, so this one must not keep it.
        de->low_ino = 0;
        proc_forget_open_files(de);
        de->nlink = 0;
        de->deleted = 1;
        // An entry still in use stays allocated, out of the tree and marked deleted, and the last
        // de_put frees it.
        if (de->count)
            printk("remove_proc_entry: %s/%s busy, count=%d\n", parent->name, de->name, de->count);
        else
            free_proc_entry(de);
        return;
    }
}

proc_entry* de_get(proc_entry* de)
{
    if (de)
        de->count++;
    return de;
}

void de_put(proc_entry* de)
{
    if (!de)
        return;
    // Counting below zero would spoil the count and could free the entry a second time.
    if (!de->count) {
        printk("de_put: entry %s already free!\n", de->name);
        return;
    }
    // An entry still in the tree stays there with a count of zero; only one already removed is
    // freed with its last user.
    if (!--de->count && de->deleted) {
        printk("de_put: deferred delete of %s\n", de->name);
        free_proc_entry(de);
    }
}

// For read procedures that put their whole text, len bytes, into the page. With len 200, offset
// 150 and count 100, start is page + 150, the result 50 and eof is set.
int proc_calc_metrics(char* page, char** start, off_t offset, int count, int* eof, int len)
{
    if (len <= offset + count)
        *eof = 1;
    *start = page + offset;
    len -= (int)offset;
    if (len > count)
        len = count;
    // An offset past the text makes the length negative; it is returned as 0, with eof set above.
    return len < 0 ? 0 : len;
}

} // extern "C"
