// /proc/<pid>: one directory per process, made on demand from the task and
// never registered in the entry tree. Its texts, its memory, its links to
// the working directory, root, executable and open files.
//
// Invariant: a per-process inode holds a reference on its task's page, so
// the task record outlives the task; the task is gone (reaped) once its
// parent pointer is null, and every procedure checks that first.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/namei.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/task_memory.h>
#include <tamro/timer.h>
#include "proc_internal.h"

namespace {

// These values fill the low 16 bits of an inode number, below the pid. Descriptor links set bit
// 15, so a type of 0x8000 or more is an open file's link, which is how link_access tells them
// apart.
enum pid_file_type : unsigned {
    PROC_PID_DIR = 2,
    PROC_PID_STATUS = 3,
    PROC_PID_MEM = 4,
    PROC_PID_CWD = 5,
    PROC_PID_ROOT = 6,
    PROC_PID_EXE = 7,
    PROC_PID_FD = 8,
    PROC_PID_ENVIRON = 9,
    PROC_PID_CMDLINE = 10,
    PROC_PID_STAT = 11,
    PROC_PID_STATM = 12,
    PROC_PID_MAPS = 13,
    PROC_PID_FD_DIR = 0x8000, // + descriptor
};

// Added to PROC_PID_FD_DIR this makes 0xffff at most, so a descriptor never spills into the pid's
// bits.
constexpr unsigned MAX_FD_NAME = 0x7fff;
constexpr unsigned FIRST_PROCESS = 256; // root readdir position of the first process
// Bounds the array on the stack of proc_pid_readdir; a longer list goes on from f_pos in the next
// call.
constexpr int PIDS_PER_CALL = 20;
// Caps what one read hands out, not the text: the rest of a longer one comes with later reads.
constexpr size_t INFO_READ_MAX = 3 * 1024;

// The private part of a per-process inode.
struct pid_inode {
    // Counted: make_pid_inode takes the reference and proc_pid_delete_inode gives it back.
    task_struct* task;
    filp* file; // fd links: the open file, referenced
    // Called by proc_info_read with the task's exit semaphore held and the task alive; it fills
    // the page and returns the length or a negative error.
    int (*text)(task_struct* task, char* page);
    // Returns a dentry with a reference that the caller must dput, or null when the task or the
    // target is gone.
    dentry* (*link)(inode* ino);
};
// The record lives in the inode's own bytes and has no allocation of its own, so a field too many
// must stop the build.
static_assert(sizeof(pid_inode) <= INODE_PRIVATE_BYTES);

// Meaningful only for inodes set up by make_pid_inode; other inodes use the same bytes for other
// things.
pid_inode* PID_INFO(inode* ino)
{
    return reinterpret_cast<pid_inode*>(ino->u.bytes);
}

// Pid 5 with type 3 gives 0x50003, and its descriptor 2 gives 0x58002. The listings use the same
// numbers, so they agree with the inodes that lookup makes.
unsigned long fake_ino(pid_t pid, unsigned type)
{
    return ((unsigned long)pid << 16) | type;
}

bool task_alive(const task_struct* t)
{
    return t->parent != nullptr;
}

void task_ref_get(task_struct* t)
{
    get_page(virt_to_page(t));
}

// The 1 is the order, two pages, and must match the size of the task's block. The block is freed
// only when the last reference goes.
void task_ref_put(task_struct* t)
{
    free_pages((unsigned long)t, 1);
}

// Holds the task's exit semaphore: its address space, files and working
// directories stay as they are meanwhile.
struct exit_guard {
    task_struct* t;
    explicit exit_guard(task_struct* task) : t(task) { down(&t->exit_semaphore); }
    // Runs on every way out of the scope, so early returns in the users need no up of their own.
    // Copies are forbidden because each would raise the semaphore once more.
    ~exit_guard() { up(&t->exit_semaphore); }
    exit_guard(const exit_guard&) = delete;
    exit_guard& operator=(const exit_guard&) = delete;
};

// A decimal number without a leading zero (but "0" when zero_ok); -1 when
// the name is anything else or above max.
long parse_number(const unsigned char* name, unsigned len, bool zero_ok, unsigned long max)
{
    // Refusing "07" gives each number a single name; "0" itself passes only with zero_ok.
    if (!len || (name[0] == '0' && (len > 1 || !zero_ok)))
        return -1;
    unsigned long v = 0;
    for (unsigned i = 0; i < len; i++) {
        // The difference is unsigned, so a character below '0' wraps to a huge value and the one
        // comparison with 9 rejects both sides.
        unsigned c = name[i] - '0';
        if (c > 9)
            return -1;
        v = v * 10 + c;
        // Tested after each digit, so v cannot overflow however long the name is. With max 0xffff,
        // "65536" reaches 6553 and then fails at 65536.
        if (v > max)
            return -1;
    }
    return (long)v;
}

void add_dentry(dentry* d, inode* ino)
{
    // The inode is tied on before the name is hashed, so a cached lookup never meets the name
    // without it.
    d_instantiate(d, ino);
    d_rehash(d);
}

// ---- making inodes ----

inode* make_pid_inode(super_block* sb, task_struct* task, unsigned type)
{
    inode* ino = get_empty_inode();
    if (!ino)
        return nullptr;
    ino->i_sb = sb;
    ino->i_dev = sb->s_dev;
    ino->i_mtime = ino->i_atime = ino->i_ctime = xtime.tv_sec;
    ino->i_ino = fake_ino(task->pid, type);
    pid_inode* info = PID_INFO(ino);
    // proc_pid_delete_inode puts back whatever pointers are set, so the record must start as zeros
    // before anything can fail.
    memset(info, 0, sizeof *info);
    task_ref_get(task);
    info->task = task;
    // Checked after the reference is taken. There is no task_ref_put here: info->task is set
    // already, so the reference goes with the inode.
    if (!task_alive(task)) {
        iput(ino);
        return nullptr;
    }
    // A task that is not dumpable has its files owned by root, so owner-only modes such as
    // environ's 0400 shut out its own user. The directory carries the task's ids either way.
    ino->i_uid = ino->i_gid = 0;
    if (type == PROC_PID_DIR || task->dumpable) {
        ino->i_uid = task->euid;
        ino->i_gid = task->egid;
    }
    return ino;
}

// ---- access ----

dentry* root_link(inode* ino);

// The usual mode check; then the task's root must lie inside the caller's
// view of the tree, or its names could lead out of a changed root.
int proc_permission(inode* ino, int mask)
{
    if (generic_permission(ino, mask))
        return -EACCES;
    // A caller without an fs has no root to compare with and ends with -EACCES below.
    dentry* base = current->fs ? current->fs->root : nullptr;
    // Called directly and not through info->link: it needs only the task, so it works for
    // directories, mem and links alike.
    dentry* root = root_link(ino);
    if (!root)
        return -ENOENT;
    int err = -EACCES;
    if (base && base->d_inode) {
        super_block* our_sb = base->d_inode->i_sb;
        dentry* de = root;
        super_block* sb = de->d_inode->i_sb;
        // Climbs from the task's root to the place its file system is mounted on, until it stands
        // on the caller's file system. If the task's root is on C, mounted on B, mounted on the
        // caller's A, that takes two steps.
        while (sb != our_sb) {
            de = sb->s_root->d_covers;
            super_block* below = de->d_inode->i_sb;
            // The topmost file system covers only itself, so a step that stays on it means the
            // caller's was not met; without this the loop would never end.
            if (below == sb)
                break;
            sb = below;
        }
        // de is now a place on the caller's own file system and can be compared with the caller's
        // root.
        if (sb == our_sb && is_subdir(de, base))
            err = 0;
    }
    dput(root);
    return err;
}

// ---- links ----

dentry* cwd_link(inode* ino)
{
    task_struct* t = PID_INFO(ino)->task;
    exit_guard g(t);
    // The reference is taken before the guard is released, so the directory cannot be let go
    // between reading the pointer and counting it.
    return task_alive(t) && t->fs ? dget(t->fs->pwd) : nullptr;
}

dentry* root_link(inode* ino)
{
    task_struct* t = PID_INFO(ino)->task;
    exit_guard g(t);
    return task_alive(t) && t->fs ? dget(t->fs->root) : nullptr;
}

// The executable is not recorded by itself; it is the file of the first mapping marked
// VM_EXECUTABLE. A task without an address space has none.
dentry* exe_link(inode* ino)
{
    task_struct* t = PID_INFO(ino)->task;
    exit_guard g(t);
    mm_struct* mm = task_alive(t) ? t->mm : nullptr;
    if (!mm)
        return nullptr;
    dentry* d = nullptr;
    // Taken inside the exit semaphore, the same order as in proc_pid_read_maps. Keep it so: two
    // paths with opposite orders could deadlock.
    down(&mm->mmap_sem);
    for (vm_area_struct* a = mm->mmap; a; a = a->vm_next) {
        if ((a->vm_flags & VM_EXECUTABLE) && a->vm_file) {
            d = dget(a->vm_file->f_dentry);
            break;
        }
    }
    up(&mm->mmap_sem);
    return d;
}

// The file was pinned at lookup, so this still names the same file after the descriptor has been
// closed, as long as the task is not reaped.
dentry* fd_link(inode* ino)
{
    pid_inode* info = PID_INFO(ino);
    exit_guard g(info->task);
    return task_alive(info->task) && info->file ? dget(info->file->f_dentry) : nullptr;
}

// The working directory, root and executable are the process's own
// business; an open file's link is guarded by its directory's mode.
int link_access(inode* ino)
{
    int err = proc_permission(ino, MAY_EXEC);
    if (err)
        return err;
    // The low 16 bits are the type: for pid 5, exe is 0x50007 and is checked here, while
    // descriptor 2 is 0x58002 and passes on the mode check alone.
    if ((ino->i_ino & 0xffff) < PROC_PID_FD_DIR && !may_inspect_task(PID_INFO(ino)->task))
        return -EACCES;
    return 0;
}

dentry* proc_pid_follow_link(dentry* d, dentry* base, unsigned int)
{
    inode* ino = d->d_inode;
    // The target is reached directly and not by walking a path from base, so base is released
    // first and the error returns need not think of it.
    dput(base);
    int err = link_access(ino);
    if (err)
        return ERR_PTR<dentry>(err);
    // The link procedure's reference passes on to the caller together with the dentry.
    dentry* target = PID_INFO(ino)->link(ino);
    return target ? target : ERR_PTR<dentry>(-ENOENT);
}

int proc_pid_readlink(dentry* d, char* buffer, int buflen)
{
    inode* ino = d->d_inode;
    int err = link_access(ino);
    if (err)
        return err;
    dentry* target = PID_INFO(ino)->link(ino);
    if (!target)
        return -ENOENT;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page) {
        dput(target);
        return -ENOMEM;
    }
    inode* tino = target->d_inode;
    const char* path = page;
    int len;
    // Unnamed pipes and sockets are their own roots: they have no path.
    if (tino && IS_ROOT(target) && (S_ISSOCK(tino->i_mode) || S_ISFIFO(tino->i_mode))) {
        // Written from the start of the page, where path already points.
        len = sprintf(page, S_ISSOCK(tino->i_mode) ? "socket:[%lu]" : "pipe:[%lu]", tino->i_ino);
    } else {
        path = d_path(target, page, PAGE_SIZE);
        // d_path builds the name backwards from the end of the page, with its zero in the last
        // byte. With 4096-byte pages, a path at page + 4085 is 4095 - 4085 = 10 characters long.
        // An error becomes a negative length, which skips the copy but still frees the page and
        // target.
        len = IS_ERR(path) ? (int)PTR_ERR(path) : (int)(page + PAGE_SIZE - 1 - path);
    }
    if (len >= 0) {
        // As usual for readlink, a longer path is cut to the buffer and no terminating zero is
        // written.
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, path, len))
            len = -EFAULT;
    }
    free_page((unsigned long)page);
    dput(target);
    return len;
}

inode_operations proc_pid_link_inode_operations = {
    .readlink = proc_pid_readlink,
    .follow_link = proc_pid_follow_link,
};

// ---- texts ----

ssize_t proc_info_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    inode* ino = file->f_dentry->d_inode;
    pid_inode* info = PID_INFO(ino);
    if (count > INFO_READ_MAX)
        count = INFO_READ_MAX;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    int len;
    {
        // The guard covers only the making of the text. The copy to the user may sleep and needs
        // just the private page, so the semaphore is free by then.
        exit_guard g(info->task);
        // The whole text is made anew for each read, and the position then picks a part of it.
        len = task_alive(info->task) ? info->text(info->task, page) : -EIO;
    }
    ssize_t r = len;
    if (len >= 0) {
        loff_t pos = *ppos;
        r = 0;
        // For a text of 500 bytes at position 300 with a large count, 200 bytes go out and the
        // position becomes 500; the next read finds pos equal to len and returns 0, the end.
        if (pos >= 0 && pos < len) {
            size_t n = (size_t)(len - pos);
            if (n > count)
                n = count;
            // The position moves only after a complete copy, so a read that faulted can be
            // repeated.
            if (copy_to_user(buf, page + pos, n)) {
                r = -EFAULT;
            } else {
                *ppos = pos + n;
                r = (ssize_t)n;
            }
        }
    }
    free_page((unsigned long)page);
    return r;
}

file_operations proc_info_file_operations = {
    .read = proc_info_read,
};

// ---- maps ----

// The position is the line (the mapping's index) and the column in it.
constexpr int MAPS_LINE_SHIFT = 12;
// The record's 38 characters, up to 10 digits of inode number and one blank make 49.
constexpr int MAPS_LINE_PATH_COLUMN = 49;

// One mapping's line into page; its start and length.
int maps_line(vm_area_struct* a, char* page, char** line_out)
{
    char perms[5] = {
        (a->vm_flags & VM_READ) ? 'r' : '-',
        (a->vm_flags & VM_WRITE) ? 'w' : '-',
        (a->vm_flags & VM_EXEC) ? 'x' : '-',
        (a->vm_flags & VM_MAYSHARE) ? 's' : 'p',
        0,
    };
    // Mappings without a file show device and inode number zero.
    kdev_t dev = 0;
    unsigned long ino = 0;
    char* path = nullptr;
    if (a->vm_file) {
        inode* fi = a->vm_file->f_dentry->d_inode;
        dev = fi->i_dev;
        ino = fi->i_ino;
        // The path lands at the end of the page, which leaves room in front of it for the record.
        // If it cannot be made, the line is given without one.
        path = d_path(a->vm_file->f_dentry, page, PAGE_SIZE);
        if (IS_ERR(path))
            path = nullptr;
    }
    char dev_text[8];
    snprintf(dev_text, sizeof dev_text, "%s", kdevname(dev));
    // The record is 38 characters and at most 10 digits of inode number:
    // shorter than the path's column.
    char head[MAPS_LINE_PATH_COLUMN + 16];
    // The page offset is shown in bytes: page 3 appears as 00003000 with 4096-byte pages.
    int len = snprintf(head, sizeof head, "%08lx-%08lx %s %08lx %s %lu", a->vm_start, a->vm_end, perms,
                       a->vm_pgoff << PAGE_SHIFT, dev_text, ino);
    if (!path) {
        memcpy(page, head, len);
        page[len++] = '\n';
        *line_out = page;
        return len;
    }
    // The path ends the page: its terminating zero becomes the newline.
    page[PAGE_SIZE - 1] = '\n';
    char* line = path - MAPS_LINE_PATH_COLUMN;
    // A very long path leaves fewer than 49 bytes before it. The line then starts with the page
    // and the record overwrites the path's beginning; its end is kept.
    if (line < page)
        line = page;
    memcpy(line, head, len);
    for (char* c = line + len; c < path; c++)
        *c = ' ';
    *line_out = line;
    // Counts the newline: a path of 11 characters gives 49 + 11 + 1 = 61.
    return (int)(page + PAGE_SIZE - line);
}

ssize_t proc_pid_read_maps(filp* file, char* buf, size_t count, loff_t* ppos)
{
    task_struct* t = PID_INFO(file->f_dentry->d_inode)->task;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    // Held until return, also while copying, so the address space cannot be given up although
    // mmap_sem is released in between.
    exit_guard g(t);
    // A task without an address space reads as an empty file.
    mm_struct* mm = task_alive(t) ? t->mm : nullptr;
    ssize_t done = 0;
    if (mm && count && *ppos >= 0) {
        // Another's areas may change while we copy: one line per call.
        bool volatile_task = t != current || mm->users > 1;
        unsigned long lineno = (unsigned long)(*ppos >> MAPS_LINE_SHIFT);
        unsigned long column = (unsigned long)(*ppos & ((1 << MAPS_LINE_SHIFT) - 1));
        down(&mm->mmap_sem);
        vm_area_struct* a = mm->mmap;
        // Past the last mapping a becomes null and the read returns 0.
        for (unsigned long i = 0; a && i < lineno; i++)
            a = a->vm_next;
        while (a) {
            char* line;
            int len = maps_line(a, page, &line);
            vm_area_struct* next = a->vm_next;
            // The mappings may have changed since the last read. A line now shorter than the saved
            // column is passed over, not read beyond its end.
            if (column >= (unsigned long)len) {
                column = 0;
                lineno++;
                a = next;
                continue;
            }
            size_t n = len - column;
            if (n > count)
                n = count;
            // Released for the copy because a page fault there may need this same semaphore when
            // the reader looks at its own mappings. The line itself is already in the private
            // page.
            up(&mm->mmap_sem);
            bool fault = copy_to_user(buf + done, line + column, n) != 0;
            down(&mm->mmap_sem);
            // After earlier lines have gone out, their count is returned and the position stays at
            // the piece that failed.
            if (fault) {
                if (!done)
                    done = -EFAULT;
                break;
            }
            done += n;
            count -= n;
            column += n;
            if (column >= (unsigned long)len) {
                column = 0;
                lineno++;
            }
            // While the semaphore was released, another user of the areas may have freed next, so
            // the call ends short and the following one walks from the list's head again.
            if (!count || volatile_task)
                break;
            // Reached only with the line finished: a line cut short has used up count and left the
            // loop above.
            a = next;
        }
        up(&mm->mmap_sem);
        *ppos = ((loff_t)lineno << MAPS_LINE_SHIFT) + column;
    }
    free_page((unsigned long)page);
    return done;
}

// The mappings name another user's files and show where everything lies.
int proc_maps_open(inode* ino, filp*)
{
    return may_inspect_task(PID_INFO(ino)->task) ? 0 : -EACCES;
}

file_operations proc_maps_operations = {
    .read = proc_pid_read_maps,
    .open = proc_maps_open,
};

// ---- mem ----

bool may_access_memory(task_struct* t)
{
    // The parent test also rules out a reaped task, whose parent is null, so task_alive is not
    // needed here.
    return t == current || (t->parent == current && (t->flags & PF_TRACED) && t->state == TASK_STOPPED);
}

ssize_t mem_transfer(filp* file, char* buf, size_t count, loff_t* ppos, int write)
{
    task_struct* t = PID_INFO(file->f_dentry->d_inode)->task;
    if (!may_access_memory(t))
        return -ESRCH;
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    // The file position is the address in the task's memory.
    unsigned long addr = (unsigned long)*ppos;
    ssize_t done = 0;
    while (count > 0) {
        // Each piece goes through a kernel page, because the buffer belongs to the caller's
        // address space and addr to the task's.
        int n = count > PAGE_SIZE ? (int)PAGE_SIZE : (int)count;
        if (write && copy_from_user(page, buf, n)) {
            done = -EFAULT;
            break;
        }
        int r = access_task_memory(t, addr, page, n, write);
        // Asked for 6000 bytes with only the first 4096 mapped, the first round moves 4096 and the
        // second none, so 4096 is returned. Only a transfer that moves nothing at all gives -EIO.
        if (!r) {
            if (!done)
                done = -EIO;
            break;
        }
        if (!write && copy_to_user(buf, page, r)) {
            done = -EFAULT;
            break;
        }
        // Advances by what was really moved, which may be less than n; on a write the rest is
        // fetched from the user again.
        buf += r;
        addr += r;
        done += r;
        count -= r;
    }
    *ppos = addr;
    free_page((unsigned long)page);
    return done;
}

ssize_t proc_pid_mem_read(filp* file, char* buf, size_t count, loff_t* ppos)
{
    return mem_transfer(file, buf, count, ppos, 0);
}

ssize_t proc_pid_mem_write(filp* file, const char* buf, size_t count, loff_t* ppos)
{
    // The cast is only for the shared signature: with write set, the buffer is read and never
    // written.
    return mem_transfer(file, const_cast<char*>(buf), count, ppos, 1);
}

file_operations proc_mem_operations = {
    .read = proc_pid_mem_read,
    .write = proc_pid_mem_write,
};

inode_operations proc_mem_inode_operations = {
    .permission = proc_permission,
};

// ---- dentries ----

void pid_delete_dentry(dentry* d)
{
    // Otherwise an unused name would stay cached and keep its inode, and with it the task's pages.
    d_drop(d);
}

// A reaped process's names are no longer found, its directory's nor those
// in it, even while files of them are open.
int pid_base_revalidate(dentry* d, int)
{
    if (d->d_inode && task_alive(PID_INFO(d->d_inode)->task))
        return 1;
    d_drop(d);
    return 0;
}

// A descriptor may be closed or replaced at any time: look it up again.
int pid_fd_revalidate(dentry* d, int)
{
    d_drop(d);
    return 0;
}

dentry_operations pid_base_dentry_operations = {
    .d_revalidate = pid_base_revalidate,
    .d_delete = pid_delete_dentry,
};

dentry_operations pid_fd_dentry_operations = {
    .d_revalidate = pid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// ---- fd ----

dentry* proc_lookupfd(inode* dir, dentry* d)
{
    task_struct* t = PID_INFO(dir)->task;
    long fd = parse_number(d->d_name.name, d->d_name.len, true, MAX_FD_NAME);
    if (fd < 0)
        return ERR_PTR<dentry>(-ENOENT);
    // Made before the file table is looked at, since it may sleep. It also fails for a reaped
    // task.
    inode* ino = make_pid_inode(dir->i_sb, t, PROC_PID_FD_DIR + (unsigned)fd);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    // Nothing sleeps from here to the reference being taken.
    files_struct* files = t->files;
    filp* file = files && fd < files->max_fds ? files->fd[fd] : nullptr;
    // info->file is still null, so giving up the inode returns only the task's reference.
    if (!file) {
        iput(ino);
        return ERR_PTR<dentry>(-ENOENT);
    }
    get_file(file);
    pid_inode* info = PID_INFO(ino);
    info->file = file;
    info->link = fd_link;
    ino->i_op = &proc_pid_link_inode_operations;
    ino->i_size = 64;
    ino->i_mode = S_IFLNK;
    // The mode tells how the file was opened: 0500 for reading, 0300 for writing, 0700 for both.
    // Either includes the owner's execute bit, which link_access asks for.
    if (file->f_mode & FMODE_READ)
        ino->i_mode |= 0500;
    if (file->f_mode & FMODE_WRITE)
        ino->i_mode |= 0300;
    // Set before the name is hashed, so whoever finds it also revalidates it.
    d->d_op = &pid_fd_dentry_operations;
    add_dentry(d, ino);
    return nullptr;
}

int number_name(char* buf, unsigned long n)
{
    return sprintf(buf, "%lu", n);
}

int proc_readfd(filp* file, void* cookie, filldir_t fill)
{
    inode* ino = file->f_dentry->d_inode;
    task_struct* t = PID_INFO(ino)->task;
    pid_t pid = t->pid;
    unsigned long pos = (unsigned long)file->f_pos;
    if (pos == 0) {
        // A nonzero answer from fill means the entry was not taken. The position is left alone, so
        // the next call offers it again.
        if (fill(cookie, ".", 1, 0, ino->i_ino))
            return 0;
        file->f_pos = pos = 1;
    }
    if (pos == 1) {
        if (fill(cookie, "..", 2, 1, fake_ino(pid, PROC_PID_DIR)))
            return 0;
        file->f_pos = pos = 2;
    }
    // Position and descriptor move together, over closed descriptors too, so the position is
    // always fd + 2. With 0 and 2 open, the names stand at positions 2 and 4.
    for (unsigned long fd = pos - 2;; fd++, file->f_pos++) {
        // The table may grow or go while a name is copied out.
        files_struct* files = task_alive(t) ? t->files : nullptr;
        if (!files || fd >= (unsigned long)files->max_fds)
            break;
        if (!files->fd[fd])
            continue;
        char name[12];
        int len = number_name(name, fd);
        if (fill(cookie, name, len, file->f_pos, fake_ino(pid, PROC_PID_FD_DIR + fd)))
            break;
    }
    return 0;
}

file_operations proc_fd_operations = {
    .read = generic_read_dir,
    .readdir = proc_readfd,
};

inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_permission,
};

// ---- the process directory ----

struct pid_entry {
    unsigned type;
    unsigned len;
    const char* name;
    mode_t mode;
};

// The length leaves out the terminating zero: "environ" has size 8 and gets 7.
#define E(type, name, mode) {type, sizeof(name) - 1, name, mode}
// Both the listing and the lookup work from this table, and its order is the order of the listing.
// A new entry also needs a case in proc_base_lookup, or its lookup fails with -EINVAL.
const pid_entry base_stuff[] = {
    E(PROC_PID_FD, "fd", S_IFDIR | 0500),       E(PROC_PID_ENVIRON, "environ", S_IFREG | 0400),
    E(PROC_PID_STATUS, "status", S_IFREG | 0444), E(PROC_PID_CMDLINE, "cmdline", S_IFREG | 0444),
    E(PROC_PID_STAT, "stat", S_IFREG | 0444),   E(PROC_PID_STATM, "statm", S_IFREG | 0444),
    E(PROC_PID_MAPS, "maps", S_IFREG | 0444),   E(PROC_PID_MEM, "mem", S_IFREG | 0600),
    E(PROC_PID_CWD, "cwd", S_IFLNK | 0777),     E(PROC_PID_ROOT, "root", S_IFLNK | 0777),
    E(PROC_PID_EXE, "exe", S_IFLNK | 0777),
};
#undef E

int proc_base_readdir(filp* file, void* cookie, filldir_t fill)
{
    inode* ino = file->f_dentry->d_inode;
    task_struct* t = PID_INFO(ino)->task;
    if (!task_alive(t))
        return -ENOENT;
    unsigned long i = (unsigned long)file->f_pos;
    if (i == 0) {
        if (fill(cookie, ".", 1, 0, ino->i_ino))
            return 0;
        file->f_pos = i = 1;
    }
    if (i == 1) {
        if (fill(cookie, "..", 2, 1, PROC_ROOT_INO))
            return 0;
        file->f_pos = i = 2;
    }
    // Position 2 is the table's first entry, "fd"; a position past the table falls through and
    // returns 1.
    for (i -= 2; i < ARRAY_SIZE(base_stuff); i++) {
        const pid_entry& e = base_stuff[i];
        if (fill(cookie, e.name, e.len, file->f_pos, fake_ino(t->pid, e.type)))
            return 0;
        file->f_pos++;
    }
    return 1;
}

dentry* proc_base_lookup(inode* dir, dentry* d)
{
    const pid_entry* e = nullptr;
    // The lengths are compared first, so "stat" does not match "status" or "statm".
    for (const pid_entry& p : base_stuff)
        if (p.len == d->d_name.len && !memcmp(p.name, d->d_name.name, p.len))
            e = &p;
    if (!e)
        return ERR_PTR<dentry>(-ENOENT);
    task_struct* t = PID_INFO(dir)->task;
    if (!task_alive(t))
        return ERR_PTR<dentry>(-ENOENT);
    inode* ino = make_pid_inode(dir->i_sb, t, e->type);
    if (!ino)
        return ERR_PTR<dentry>(-EINVAL);
    ino->i_mode = e->mode;
    pid_inode* info = PID_INFO(ino);
    switch (e->type) {
    case PROC_PID_FD:
        ino->i_nlink = 2;
        ino->i_op = &proc_fd_inode_operations;
        ino->i_fop = &proc_fd_operations;
        break;
    case PROC_PID_EXE:
    case PROC_PID_CWD:
    case PROC_PID_ROOT:
        ino->i_op = &proc_pid_link_inode_operations;
        ino->i_size = 64;
        info->link = e->type == PROC_PID_EXE ? exe_link : e->type == PROC_PID_CWD ? cwd_link : root_link;
        break;
    case PROC_PID_ENVIRON:
        // The text files share one read operation and differ only in this procedure.
        info->text = proc_pid_environ;
        ino->i_fop = &proc_info_file_operations;
        break;
    case PROC_PID_STATUS:
        info->text = proc_pid_status;
        ino->i_fop = &proc_info_file_operations;
        break;
    case PROC_PID_STAT:
        info->text = proc_pid_stat;
        ino->i_fop = &proc_info_file_operations;
        break;
    case PROC_PID_CMDLINE:
        info->text = proc_pid_cmdline;
        ino->i_fop = &proc_info_file_operations;
        break;
    case PROC_PID_STATM:
        info->text = proc_pid_statm;
        ino->i_fop = &proc_info_file_operations;
        break;
    case PROC_PID_MAPS:
        // A list of mappings may outgrow the single page a text procedure has, so maps has its own
        // read and leaves info->text null.
        ino->i_fop = &proc_maps_operations;
        break;
    case PROC_PID_MEM:
        ino->i_op = &proc_mem_inode_operations;
        ino->i_fop = &proc_mem_operations;
        break;
    // Only a table entry without a case gets here; iput gives back the inode and the task
    // reference it holds.
    default:
        printk("procfs: impossible type (%d)", (int)e->type);
        iput(ino);
        return ERR_PTR<dentry>(-EINVAL);
    }
    d->d_op = &pid_base_dentry_operations;
    add_dentry(d, ino);
    return nullptr;
}

file_operations proc_base_operations = {
    .read = generic_read_dir,
    .readdir = proc_base_readdir,
};

inode_operations proc_base_inode_operations = {
    .lookup = proc_base_lookup,
};

} // namespace

bool may_inspect_task(task_struct* t)
{
    // The capability is asked for only when neither being the task nor may_trace_freely is enough.
    return t == current || may_trace_freely(current, t) || capable(CAP_SYS_PTRACE);
}

dentry* proc_pid_lookup(inode* dir, dentry* d)
{
    // The limit keeps the pid within the 16 bits it has in an inode number. Zero is refused here,
    // as it is left out of the listing.
    long pid = parse_number(d->d_name.name, d->d_name.len, false, 0xffff);
    if (pid <= 0)
        return ERR_PTR<dentry>(-ENOENT);
    // With interrupts off, the task cannot be reaped and freed between being found and being
    // referenced.
    unsigned long flags = local_irq_save();
    task_struct* t = find_task_by_pid((int)pid);
    if (t)
        task_ref_get(t);
    local_irq_restore(flags);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    inode* ino = make_pid_inode(dir->i_sb, t, PROC_PID_DIR);
    // Covers only the time until the inode has a reference of its own, so it is dropped whether or
    // not the inode was made.
    task_ref_put(t);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_mode = S_IFDIR | 0555;
    ino->i_op = &proc_base_inode_operations;
    ino->i_fop = &proc_base_operations;
    // Two as for any directory, and one more for the ".." of fd.
    ino->i_nlink = 3;
    ino->i_flags |= S_IMMUTABLE;
    d->d_op = &pid_base_dentry_operations;
    add_dentry(d, ino);
    return nullptr;
}

int proc_pid_readdir(filp* file, void* cookie, filldir_t fill)
{
    // Gathered first: filling may sleep, and the task list may change.
    pid_t pids[PIDS_PER_CALL];
    int n = 0;
    // The position counts processes, not pids: 276 means 20 are already delivered. The caller must
    // come with at least FIRST_PROCESS, or the difference wraps and everything is skipped.
    unsigned long skip = (unsigned long)file->f_pos - FIRST_PROCESS;
    unsigned long flags = local_irq_save();
    task_struct* p;
    for_each_task (p) {
        // Left out before skip is counted, so pid 0 takes up no position.
        if (!p->pid)
            continue;
        if (skip) {
            skip--;
            continue;
        }
        pids[n++] = p->pid;
        if (n == PIDS_PER_CALL)
            break;
    }
    local_irq_restore(flags);
    for (int i = 0; i < n; i++) {
        char name[12];
        int len = number_name(name, (unsigned long)pids[i]);
        // Names gathered but not taken are dropped; since the position did not move for them, the
        // next call gathers them again.
        if (fill(cookie, name, len, file->f_pos, fake_ino(pids[i], PROC_PID_DIR)))
            break;
        file->f_pos++;
    }
    return 0;
}

void proc_pid_delete_inode(inode* ino)
{
    pid_inode* info = PID_INFO(ino);
    // Either pointer may be null: file is set only for descriptor links, and both are cleared
    // below so that nothing is put back twice.
    if (info->file)
        fput(info->file);
    if (info->task)
        task_ref_put(info->task);
    info->file = nullptr;
    info->task = nullptr;
}
