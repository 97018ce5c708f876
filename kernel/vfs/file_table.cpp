// The system-wide file table: filp records handed out under max_files,
// counted, released at their last reference and recycled LIFO from
// free_filps. Every change of a count, a list or a counter is made with
// interrupts disabled, which is the only lock; files_lock is never taken.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/vfs.h>

namespace {

// Only euid 0 may take the last free records.
constexpr int ROOT_RESERVE = 10;

// Records ready for reuse; nr_free_files is its length, so the two change together.
list_head free_filps = LIST_HEAD_INIT(free_filps);
// Holds records just handed out, until file_move or file_moveto puts them on another list.
list_head anon_filps = LIST_HEAD_INIT(anon_filps);
kmem_cache* filp_cache;
// The limit last reported in the log, so the message appears again only after max_files is raised
// above it.
int reported_max_files;

void fill_filp(filp* f)
{
    // This wipes f_list too, so the record must be off its list before the call and linked only
    // afterwards.
    memset(f, 0, sizeof(*f));
    f->f_count = 1;
    f->f_uid = current->fsuid;
    f->f_gid = current->fsgid;
}

} // namespace

extern "C" {

int nr_files;
int nr_free_files;
int max_files = 8192;
unsigned long event;
unsigned long files_lock;

__init void filp_cache_init(void)
{
    filp_cache = kmem_cache_create("filp", sizeof(filp), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!filp_cache)
        panic("VFS: Cannot alloc filp SLAB cache.");
}

filp* get_empty_filp(void)
{
    filp* f = nullptr;
    unsigned long flags = local_irq_save();
    // With 11 free records any caller may take one. With 10, only euid 0 may, and others go on to
    // allocate while nr_files is below max_files.
    if (nr_free_files > ROOT_RESERVE || (nr_free_files > 0 && current->euid == 0)) {
        f = list_entry(free_filps.next, filp, f_list);
        list_del_init(&f->f_list);
        nr_free_files--;
    } else if (nr_files < max_files) {
        // Interrupts must be back on before an allocation that may sleep. nr_files goes up only
        // after it succeeds, so a failure leaves the count unchanged.
        local_irq_restore(flags);
        f = (filp*)kmem_cache_alloc(filp_cache, ALLOC_KERNEL); // may sleep
        if (!f) {
            printk("VFS: filp allocation failed\n");
            return nullptr;
        }
        flags = local_irq_save();
        nr_files++;
    } else {
        local_irq_restore(flags);
        if (max_files > reported_max_files) {
            printk("VFS: file-max limit %d reached\n", max_files);
            reported_max_files = max_files;
        }
        return nullptr;
    }
    fill_filp(f);
    f->f_version = ++event;
    list_add(&f->f_list, &anon_filps);
    local_irq_restore(flags);
    return f;
}

// Sets up a record supplied by the caller, outside the table's counters and lists. d must have an
// inode. No reference to d is taken, and the result is that of the open hook, or 0 without one.
int init_private_file(filp* file, dentry* d, int mode)
{
    memset(file, 0, sizeof(*file));
    file->f_mode = mode;
    file->f_count = 1;
    file->f_dentry = d;
    file->f_uid = current->fsuid;
    file->f_gid = current->fsgid;
    // Linking the entry to itself lets a later list_move or removal work on it.
    list_init(&file->f_list);
    inode* ino = d->d_inode;
    file->f_op = ino->i_fop;
    if (file->f_op && file->f_op->open)
        return file->f_op->open(ino, file);
    return 0;
}

// Drops a reference without the release hook, lock removal or dput that _fput performs, so it
// suits a record that was never opened.
void put_filp(filp* file)
{
    unsigned long flags = local_irq_save();
    if (--file->f_count == 0) {
        list_move(&file->f_list, &free_filps);
        nr_free_files++;
    }
    local_irq_restore(flags);
}

// Tears down a file whose last reference is gone; f_count is not changed here. Locks and the
// release hook come first, while f_dentry is still set.
void _fput(filp* file)
{
    locks_remove_flock(file);
    dentry* d = file->f_dentry;
    inode* ino = d ? d->d_inode : nullptr;
    if (file->f_op && file->f_op->release)
        file->f_op->release(ino, file);
    file->f_dentry = nullptr;
    // Gives back the write count before dput, which may drop the last hold on the inode.
    if ((file->f_mode & FMODE_WRITE) && ino)
        put_write_access(ino);
    dput(d);
    unsigned long flags = local_irq_save();
    list_move(&file->f_list, &free_filps);
    nr_free_files++;
    local_irq_restore(flags);
}

void get_file(filp* file)
{
    unsigned long flags = local_irq_save();
    file->f_count++;
    local_irq_restore(flags);
}

void file_move(filp* file, list_head* list)
{
    if (!list)
        return;
    unsigned long flags = local_irq_save();
    list_move(&file->f_list, list);
    local_irq_restore(flags);
}

// Links nw directly behind old, on whatever list old is on.
void file_moveto(filp* nw, filp* old)
{
    unsigned long flags = local_irq_save();
    list_move(&nw->f_list, &old->f_list);
    local_irq_restore(flags);
}

// Returns 1 if no file on the s_files list prevents a read-only remount. A regular file open for
// writing prevents it; a device or directory does so only when its inode has no links left.
int fs_may_remount_ro(super_block* sb)
{
    for (list_head* l = sb->s_files.next; l != &sb->s_files; l = l->next) {
        filp* file = list_entry(l, filp, f_list);
        inode* ino = file->f_dentry ? file->f_dentry->d_inode : nullptr;
        if (!ino)
            continue;
        if (ino->i_nlink == 0)
            return 0; // deleted, released only at the last close
        if (S_ISREG(ino->i_mode) && (file->f_mode & FMODE_WRITE))
            return 0;
    }
    return 1;
}

// A negative i_writecount means that writing is denied, and a count of 0 or more is the number of
// writers. Each success needs one put_write_access; an extra one would take 0 to -1 and shut out
// later writers.
int get_write_access(inode* ino)
{
    int ret = 0;
    unsigned long flags = local_irq_save();
    if (ino->i_writecount < 0)
        ret = -ETXTBSY;
    else
        ino->i_writecount++;
    local_irq_restore(flags);
    return ret;
}

void put_write_access(inode* ino)
{
    unsigned long flags = local_irq_save();
    ino->i_writecount--;
    local_irq_restore(flags);
}

} // extern "C"
