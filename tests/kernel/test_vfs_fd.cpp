// Open files and descriptor tables: the lowest free descriptor, closing,
// the growth of the array and the sets, the open-files limit, the free-list
// reserve, and sharing or copying the table with new tasks.
#include <asm/current.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <ktest_vfs.h>
#include <testfs.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// A reference of file in a fresh descriptor; the descriptor or an error.
int install(filp* file)
{
    int fd = get_unused_fd();
    if (fd >= 0) {
        get_file(file);
        fd_install(fd, file);
    }
    return fd;
}

KTEST(fd_lowest_free_descriptor_and_close)
{
    filp* f = ktest_open_root_file("fd-lowest");
    KEXPECT_TRUE(f);
    if (!f)
        return;
    files_struct* files = current->files;
    int a = install(f), b = install(f), c = install(f);
    KEXPECT_TRUE(a >= 0 && b == a + 1 && c == b + 1);
    FD_SET_IN(b, files->close_on_exec);
    KEXPECT_EQ(sys_close(b, 0, 0), 0L);
    KEXPECT_TRUE(!FD_ISSET_IN(b, files->close_on_exec) && !FD_ISSET_IN(b, files->open_fds));
    KEXPECT_EQ(install(f), b); // the lowest, below next_fd
    KEXPECT_EQ(f->f_count, 4);

    // A reserved descriptor that was never installed is not closable.
    int r = get_unused_fd();
    KEXPECT_EQ(r, c + 1);
    KEXPECT_EQ(do_close(r, 1), (int)-EBADF);
    KEXPECT_TRUE(FD_ISSET_IN(r, files->open_fds));
    put_unused_fd(r);
    KEXPECT_TRUE(!FD_ISSET_IN(r, files->open_fds));

    KEXPECT_TRUE(fget(-1) == nullptr);
    KEXPECT_TRUE(fget(files->max_fds) == nullptr);
    KEXPECT_EQ(sys_close(-1, 0, 0), (long)-EBADF);
    KEXPECT_EQ(sys_close(0x100000, 0, 0), (long)-EBADF);
    filp* g = fget(a);
    KEXPECT_TRUE(g == f);
    fput(g);
    const int fds[] = {a, b, c};
    for (int fd : fds)
        KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
    KEXPECT_EQ(f->f_count, 1);
    fput(f);
}

KTEST(fd_flush_at_every_close_release_at_the_last)
{
    filp* f = ktest_open_root_file("fd-flush");
    if (!f)
        return;
    int flush0 = testfs_flush_calls, release0 = testfs_release_calls;
    int a = install(f), b = install(f);
    fput(f); // the descriptors hold it now
    KEXPECT_EQ(sys_close(a, 0, 0), 0L);
    KEXPECT_EQ(testfs_flush_calls - flush0, 1);
    KEXPECT_EQ(testfs_release_calls - release0, 0);
    int free0 = nr_free_files;
    KEXPECT_EQ(sys_close(b, 0, 0), 0L);
    KEXPECT_EQ(testfs_flush_calls - flush0, 2);
    KEXPECT_EQ(testfs_release_calls - release0, 1);
    KEXPECT_EQ(nr_free_files, free0 + 1);
    KEXPECT_TRUE(f->f_dentry == nullptr);
}

struct growth {
    filp* file;
    int rlimit;
    int max_fds[4], max_fdset[4];
    int last;        // result of the 1025th reservation
    int result;
};

// In a task of its own (a copied table), reserves descriptors 0..1024 and
// records the table's size after 32, 256, 1024 and 1025 of them.
int grow(void* arg)
{
    growth* g = (growth*)arg;
    files_struct* files = current->files;
    // Start from an empty table.
    for (int fd = 0; fd < files->max_fds; fd++)
        if (files->fd[fd])
            do_close(fd, 1);
    current->rlim[RLIMIT_NOFILE].rlim_cur = g->rlimit;
    int step = 0;
    for (int n = 1; n <= 1025; n++) {
        int fd = install(g->file);
        if (n == 1025) {
            g->last = fd;
        } else if (fd != n - 1) {
            g->result = 1;
            return 0;
        }
        if (n == 33 || n == 257 || n == 1024 || n == 1025) {
            g->max_fds[step] = files->max_fds;
            g->max_fdset[step] = files->max_fdset;
            step++;
        }
    }
    return 0; // exit closes them all
}

KTEST(fd_table_grows_past_32_256_and_1024)
{
    filp* f = ktest_open_root_file("fd-growth");
    if (!f)
        return;
    struct {
        int rlimit;
        int last;
        int fds_at_1025, fdset_at_1025;
    } cases[] = {
        {1024, -EMFILE, 1024, 1024},
        {4096, 1024, 2048, 32768},
    };
    for (auto& c : cases) {
        growth g = {f, c.rlimit, {}, {}, 0, 0};
        int pid = ktest_spawn(grow, &g);
        int status = -1;
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
        KEXPECT_EQ(g.result, 0);
        KEXPECT_EQ(g.max_fds[0], 256);
        KEXPECT_EQ(g.max_fds[1], 1024);
        KEXPECT_EQ(g.max_fds[2], 1024);
        KEXPECT_EQ(g.max_fdset[2], 1024);
        KEXPECT_EQ(g.last, c.last);
        KEXPECT_EQ(g.max_fds[3], c.fds_at_1025);
        KEXPECT_EQ(g.max_fdset[3], c.fdset_at_1025);
        KEXPECT_EQ(f->f_count, 1); // every descriptor was closed at exit
    }
    fput(f);
}

KTEST(fd_growth_refuses_the_ceiling)
{
    files_struct files = {};
    files.max_fds = 0x100000;
    files.max_fdset = 0x100000;
    KEXPECT_EQ(expand_fd_array(&files, 5), (int)-EMFILE);
    KEXPECT_EQ(expand_fdset(&files, 5), (int)-EMFILE);
    files.max_fds = 32;
    files.max_fdset = 1024;
    KEXPECT_EQ(expand_fd_array(&files, 0x100000), (int)-EMFILE);
    KEXPECT_EQ(expand_fdset(&files, 0x100000), (int)-EMFILE);
}

struct share {
    int fd;       // the parent's descriptor
    int child_fd; // one the child opened
    filp* file;
};

int close_and_open(void* arg)
{
    share* s = (share*)arg;
    do_close(s->fd, 1);
    s->child_fd = install(s->file);
    return 0;
}

KTEST(fd_table_shared_or_copied_with_new_tasks)
{
    filp* f = ktest_open_root_file("fd-share");
    if (!f)
        return;
    files_struct* files = current->files;
    const unsigned long clone_flags[] = {0, CLONE_FILES};
    for (unsigned long flags : clone_flags) {
        share s = {install(f), -1, f};
        int pid = ktest_spawn(close_and_open, &s, flags);
        int status;
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
        if (flags & CLONE_FILES) {
            // One table: the child's close and open are ours.
            KEXPECT_TRUE(files->fd[s.fd] == f);
            KEXPECT_EQ(s.child_fd, s.fd);
            KEXPECT_EQ(f->f_count, 2);
        } else {
            KEXPECT_TRUE(files->fd[s.fd] == f);
            KEXPECT_EQ(s.child_fd, s.fd); // its own lowest free slot
            KEXPECT_EQ(f->f_count, 2);    // its copy went at its exit
        }
        KEXPECT_EQ(sys_close(s.fd, 0, 0), 0L);
    }
    fput(f);
}

KTEST(fd_free_records_keep_a_reserve_for_root)
{
    static filp* held[300];
    int taken = 0;
    for (int i = 0; i < 16; i++)
        held[taken++] = get_empty_filp();
    while (taken)
        put_filp(held[--taken]);
    KEXPECT_TRUE(nr_free_files >= 16);
    uid_t euid = current->euid;
    current->euid = 1000;
    // Down to the reserve as an ordinary user...
    while (nr_free_files > 10 && taken < 300)
        held[taken++] = get_empty_filp();
    int files0 = nr_files;
    filp* extra = get_empty_filp();
    KEXPECT_EQ(nr_files, files0 + 1); // a new record, not the reserve
    KEXPECT_EQ(nr_free_files, 10);
    // ...which only root may use.
    current->euid = 0;
    filp* rooted = get_empty_filp();
    KEXPECT_EQ(nr_free_files, 9);
    KEXPECT_EQ(nr_files, files0 + 1);
    KEXPECT_TRUE(rooted->f_version > extra->f_version);
    // At the limit an ordinary user gets nothing; the limit is reported
    // once per limit value.
    current->euid = 1000;
    int max0 = max_files;
    char text[160];
    char want[48];
    for (int raise = 0; raise < 2; raise++) {
        max_files = nr_files;
        unsigned long pos = ktest_log_end();
        KEXPECT_TRUE(get_empty_filp() == nullptr);
        KEXPECT_TRUE(get_empty_filp() == nullptr);
        ktest_log_since(pos, text, sizeof(text));
        sprintf(want, "VFS: file-max limit %d reached\n", max_files);
        const char* once = strstr(text, want);
        KEXPECT_TRUE(once && !strstr(once + 1, want));
        // One more record under a raised limit, and the new limit is met.
        max_files = nr_files + 1;
        held[taken++] = get_empty_filp();
    }
    max_files = max0;
    current->euid = euid;
    put_filp(rooted);
    put_filp(extra);
    while (taken)
        put_filp(held[--taken]);
}

} // namespace

namespace {

// Inconsistencies are reported and repaired or ignored; nothing stops.
KTEST(fd_inconsistencies_are_reported_not_fatal)
{
    char text[200];
    unsigned long pos = ktest_log_end();
    filp dead = {};
    KEXPECT_EQ(filp_close(&dead, current->files), 0);
    free_fd_array(nullptr, 77);
    free_fdset(nullptr, 4096);
    ktest_log_since(pos, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "VFS: Close: file count is 0\n") != nullptr);
    KEXPECT_TRUE(strstr(text, "free_fd_arrayarray = 0 (num = 77)\n") != nullptr);
    KEXPECT_TRUE(strstr(text, "free_fdsetarray = 0 (num = 4096)\n") != nullptr);

    // A stale pointer in a free slot is dropped when the slot is reserved.
    files_struct* files = current->files;
    int fd = get_unused_fd();
    put_unused_fd(fd);
    files->fd[fd] = &dead;
    pos = ktest_log_end();
    KEXPECT_EQ(get_unused_fd(), fd);
    KEXPECT_TRUE(files->fd[fd] == nullptr);
    ktest_log_since(pos, text, sizeof(text));
    char want[48];
    sprintf(want, "get_unused_fd: slot %d not NULL!\n", fd);
    KEXPECT_TRUE(strstr(text, want) != nullptr);
    put_unused_fd(fd);
}

} // namespace

namespace {

int private_opens;

int count_open(inode*, filp* f)
{
    private_opens++;
    return f->f_mode == 3 ? -EACCES : 0;
}

KTEST(fd_write_access_private_files_and_remount_check)
{
    super_block* sb = ktest_fs_get();
    if (!sb)
        return;
    inode* ino = iget(sb, 61);
    dentry* d = d_alloc_root(ino);
    KEXPECT_TRUE(d);
    if (!d)
        return;

    // Writers and executable mappings exclude each other.
    KEXPECT_EQ(get_write_access(ino), 0);
    KEXPECT_EQ(ino->i_writecount, 1);
    put_write_access(ino);
    ino->i_writecount = -1; // mapped for execution
    KEXPECT_EQ(get_write_access(ino), (int)-ETXTBSY);
    ino->i_writecount = 0;

    // A caller-owned record on no list, opened through the inode's table.
    file_operations fops = {};
    fops.open = count_open;
    ino->i_fop = &fops;
    filp f;
    KEXPECT_EQ(init_private_file(&f, d, FMODE_READ), 0);
    KEXPECT_TRUE(f.f_count == 1 && f.f_dentry == d && f.f_op == &fops && f.f_uid == current->fsuid);
    KEXPECT_TRUE(list_empty(&f.f_list));
    KEXPECT_EQ(init_private_file(&f, d, 3), (int)-EACCES);
    KEXPECT_EQ(private_opens, 2);
    ino->i_fop = &empty_fops;

    // Remounting read-only: refused while a regular file is open for
    // writing or an open file's inode has no links left.
    struct {
        unsigned mode;
        unsigned nlink;
        unsigned f_mode;
        int may;
    } cases[] = {
        {S_IFREG | 0644, 1, FMODE_READ, 1},
        {S_IFREG | 0644, 1, FMODE_WRITE, 0},
        {S_IFDIR | 0755, 1, FMODE_WRITE, 1},
        {S_IFREG | 0644, 0, FMODE_READ, 0},
    };
    for (auto& c : cases) {
        filp* file = get_empty_filp();
        file->f_dentry = dget(d);
        file->f_mode = c.f_mode;
        file_move(file, &sb->s_files);
        ino->i_mode = c.mode;
        ino->i_nlink = c.nlink;
        KEXPECT_EQ(fs_may_remount_ro(sb), c.may);
        file->f_mode = 0;
        fput(file);
        KEXPECT_EQ(fs_may_remount_ro(sb), 1);
    }
    ino->i_nlink = 1;
    dput(d);
    ktest_fs_put(sb);
}

} // namespace
