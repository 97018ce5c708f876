// The /proc registry and file system from inside the kernel: entry modes
// and paths, the inode-number map running full, the read protocol of the
// text procedures (whole text, windows, own position steps, older get_info
// procedures, oversized answers), writes, links and nodes, and an entry
// removed while a file of it is open.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// Compares addresses and never looks inside e, so it can also be asked about an entry that has
// already been removed.
bool in_dir(proc_entry* dir, proc_entry* e)
{
    for (proc_entry* c = dir->subdir; c; c = c->next)
        if (c == e)
            return true;
    return false;
}

// /proc mounted on the test root's /proc for one case.
struct proc_mounted {
    // The result of the mount. The destructor unmounts only when it is 0, so a failed mount is not
    // undone.
    long err;
    proc_mounted()
    {
        kernel_addr_limit_scope k;
        err = do_mount(nullptr, "proc", "/proc", "proc", 0, nullptr);
    }
    // Runs at the end of the case, so each file opened below /proc has to be closed by then or the
    // mount is still in use.
    ~proc_mounted()
    {
        kernel_addr_limit_scope k;
        if (!err)
            (void)sys_umount((long)"/proc");
    }
};

// The text of a path read count bytes at a time; its length or the error.
long read_file(const char* path, char* out, long size, long count)
{
    kernel_addr_limit_scope k;
    long fd = sys_open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long len = 0, r;
    // The loop stops while there is still a byte free for the terminator. With size 256 and count
    // 100 it makes at most two full reads. count must be smaller than size, or no read is made at
    // all.
    while (len + count < size && (r = sys_read(fd, (long)(out + len), count)) > 0)
        len += r;
    sys_close(fd, 0, 0);
    out[len] = 0;
    // An error in a later read wins over the bytes already collected.
    return r < 0 ? r : len;
}

const char numbers[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The text "0123...", made whole each time.
int numbers_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    memcpy(page, numbers, 36);
    // The helper cuts the window at off out of the 36 bytes and reports the end, so the text can
    // be built whole on each call: at offset 30 a read of 100 gets 6 bytes.
    return proc_calc_metrics(page, start, off, count, eof, 36);
}

// A procedure that leaves *start null: the whole text from its beginning.
int whole_proc(char* page, char**, off_t, int, int*, void*)
{
    // Both off and count are ignored here. The reader has to pick the bytes at the file position
    // out of the full text itself, or small reads would repeat the beginning.
    memcpy(page, numbers, 36);
    return 36;
}

// One byte per call, with its own position step of 10: "0", "a", "k", ...
int stepping_proc(char* page, char** start, off_t off, int, int* eof, void*)
{
    // Offsets 0, 10, 20 and 30 each give a byte; the next one, 40, is past the text and ends the
    // file.
    if (off >= 36) {
        *eof = 1;
        return 0;
    }
    page[0] = numbers[off];
    *start = (char*)10;
    // One byte is returned, but the position moves by 10: a *start too small to be a page address
    // is taken as the step and not as a pointer.
    return 1;
}

// Says it gave more than it was asked for.
int greedy_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    // The whole page is filled, so the bytes claimed beyond count are there and the limit has to
    // come from the reader.
    memset(page, 'g', PAGE_SIZE);
    *start = page;
    if (off >= 2000)
        *eof = 1;
    return off >= 2000 ? 0 : count + 500;
}

int info_calls;
// The older interface has no end flag: the procedure points *start at the offset and returns what
// is left, held between 0 and length. For the 10-byte text read 4 at a time that is 4, 4, 2 and 0.
int old_info(char* page, char** start, off_t off, int length)
{
    info_calls++;
    int len = sprintf(page, "info text\n");
    *start = page + off;
    len -= (int)off;
    return len < 0 ? 0 : len > length ? length : len;
}

char written[32];
int write_calls;
int store_write(filp*, const char* buf, unsigned long count, void* data)
{
    write_calls++;
    // One byte is reserved for the terminator, so 31 bytes is the longest write accepted.
    if (count > sizeof written - 1)
        return -EINVAL;
    if (copy_from_user(written, buf, count))
        return -EFAULT;
    written[count] = 0;
    // Adding data to the count shows in the caller's result that the entry's own pointer was
    // passed through.
    return (int)count + (int)(long)data;
}

} // namespace

KTEST(proc_entry_modes_and_paths)
{
    unsigned int root_links = proc_root.nlink;
    proc_entry* x = create_proc_entry("kt_x", 0, nullptr);
    proc_entry* d = create_proc_entry("kt_d", 040000, nullptr);
    proc_entry* w = create_proc_entry("kt_w", 0600, nullptr);
    KEXPECT_TRUE(x && d && w);
    if (!x || !d || !w)
        return;
    // A mode without a type becomes a regular file, and one without permissions becomes readable
    // by all, with search added for a directory. A mode that has permissions, such as 0600, keeps
    // them.
    KEXPECT_EQ(x->mode, 0100444u);
    KEXPECT_EQ(x->nlink, 1u);
    KEXPECT_EQ(d->mode, 040555u);
    KEXPECT_EQ(d->nlink, 2u);
    KEXPECT_EQ(w->mode, 0100600u);
    KEXPECT_TRUE(x->low_ino >= PROC_DYNAMIC_FIRST && d->low_ino != x->low_ino);
    KEXPECT_TRUE(proc_root.subdir == w && w->next == d && d->next == x); // newest first
    // Three entries were added but the count rises by one: a directory adds a link to its parent
    // and plain files do not.
    KEXPECT_EQ(proc_root.nlink, root_links + 1);
    KEXPECT_STREQ(x->name, "kt_x");
    KEXPECT_EQ(x->namelen, 4);

    // a/b: only below an existing directory.
    KEXPECT_TRUE(create_proc_entry("kt_none/b", 0, nullptr) == nullptr);
    proc_entry* b = create_proc_entry("kt_d/b", 0, nullptr);
    KEXPECT_TRUE(b && b->parent == d && in_dir(d, b) && !in_dir(&proc_root, b));
    KEXPECT_STREQ(b ? b->name : nullptr, "b");
    proc_entry* sub = proc_mkdir("sub", d);
    KEXPECT_EQ(d->nlink, 3u);
    KEXPECT_TRUE(create_proc_entry("kt_d/sub/c", 0, nullptr) != nullptr);
    proc_entry* parent;
    const char* last;
    // The path is split at its last component: parent receives the entry of kt_d/sub and last the
    // remaining name. A missing directory on the way gives -ENOENT.
    KEXPECT_EQ(xlate_proc_name("kt_d/sub/c", &parent, &last), 0);
    KEXPECT_TRUE(parent == sub);
    KEXPECT_STREQ(last, "c");
    KEXPECT_EQ(xlate_proc_name("kt_d/nope/c", &parent, &last), -ENOENT);
    KEXPECT_TRUE(create_proc_entry("", 0, nullptr) == nullptr);
    // A path ending in a slash leaves an empty last name, which is refused like the empty path
    // above.
    KEXPECT_TRUE(create_proc_entry("kt_d/", 0, nullptr) == nullptr);
    static char longname[300];
    // The array is static and so zeroed, which ends the name after 256 characters. That length is
    // refused; cut to 255 it is accepted.
    memset(longname, 'n', 256);
    KEXPECT_TRUE(create_proc_entry(longname, 0, d) == nullptr); // longer than a name may be
    longname[255] = 0;
    KEXPECT_TRUE(create_proc_entry(longname, 0, d) != nullptr);
    remove_proc_entry(longname, d);

    // Entries are removed from the leaf upwards, so each path or parent used here still exists
    // when it is needed.
    remove_proc_entry("kt_d/sub/c", nullptr);
    remove_proc_entry("sub", d);
    KEXPECT_EQ(d->nlink, 2u);
    remove_proc_entry("kt_d/b", nullptr);
    remove_proc_entry("kt_d/b", nullptr); // gone already: nothing
    remove_proc_entry("kt_d", nullptr);
    remove_proc_entry("kt_x", nullptr);
    remove_proc_entry("kt_w", nullptr);
    // Removing kt_d gave back the one link it had added, so the root is as the case found it.
    KEXPECT_EQ(proc_root.nlink, root_links);
    KEXPECT_TRUE(!in_dir(&proc_root, x) && !in_dir(&proc_root, d));
}

// Every number taken: the next entry is handed out but not in the tree.
KTEST(proc_inode_numbers_run_out)
{
    proc_entry* dir = proc_mkdir("kt_full", nullptr);
    KEXPECT_TRUE(dir != nullptr);
    if (!dir)
        return;
    int made = 0;
    proc_entry* extra = nullptr;
    char name[8];
    // The loop cannot succeed for all PROC_NDYNAMIC names, because kt_full itself holds one number
    // and other entries may hold more. That is why made must end a little below the total.
    for (int i = 0; i < PROC_NDYNAMIC; i++) {
        snprintf(name, sizeof name, "%04x", i);
        proc_entry* e = create_proc_entry(name, 0, dir);
        if (!e)
            break;
        // A zero low_ino marks an entry that was allocated but got no number and was not linked
        // in.
        if (!e->low_ino) {
            extra = e;
            break;
        }
        made++;
    }
    KEXPECT_TRUE(extra != nullptr);
    KEXPECT_TRUE(made > PROC_NDYNAMIC - 100 && made < PROC_NDYNAMIC);
    if (extra) {
        KEXPECT_TRUE(!in_dir(dir, extra));
        // Registering it again fails the same way while the map is full. The entry is in no
        // directory, so remove_proc_entry could not find it and the case frees it itself.
        KEXPECT_EQ(proc_register(dir, extra), -EAGAIN);
        kfree(extra);
    }
    // Newest first, so each removal finds its entry at the front.
    while (proc_entry* e = dir->subdir)
        remove_proc_entry(e->name, dir);
    remove_proc_entry("kt_full", nullptr);
    // Shows that the removals returned their numbers to the map: a new entry gets a valid one
    // again.
    proc_entry* again = create_proc_entry("kt_again", 0, nullptr);
    KEXPECT_TRUE(again && again->low_ino >= PROC_DYNAMIC_FIRST);
    remove_proc_entry("kt_again", nullptr);
}

KTEST(proc_read_protocol)
{
    proc_mounted m;
    KEXPECT_EQ(m.err, 0L);
    static char out[256];
    create_proc_read_entry("kt_numbers", 0, nullptr, numbers_proc, nullptr);
    create_proc_read_entry("kt_whole", 0, nullptr, whole_proc, nullptr);
    create_proc_read_entry("kt_step", 0, nullptr, stepping_proc, nullptr);
    create_proc_read_entry("kt_greedy", 0, nullptr, greedy_proc, nullptr);
    proc_entry* info = create_proc_entry("kt_info", 0, nullptr);
    // The older procedure is set by hand, since create_proc_read_entry installs one of the newer
    // kind.
    if (info)
        info->get_info = old_info;

    // Sizes around the 36-byte text: one byte at a time, pieces that do not divide it, one byte
    // short (35, then 1), an exact fit and more than there is.
    static const long counts[] = {1, 5, 35, 36, 100};
    for (long c : counts) {
        KEXPECT_EQ(read_file("/proc/kt_numbers", out, sizeof out, c), 36L);
        KEXPECT_TRUE(!memcmp(out, numbers, 36));
        KEXPECT_EQ(read_file("/proc/kt_whole", out, sizeof out, c), 36L);
        KEXPECT_TRUE(!memcmp(out, numbers, 36));
    }
    KEXPECT_EQ(read_file("/proc/kt_step", out, sizeof out, 100), 4L);
    KEXPECT_STREQ(out, "0aku");
    // Never more than asked for, whatever the procedure says.
    KEXPECT_EQ(read_file("/proc/kt_greedy", out, sizeof out, 100), 200L);
    info_calls = 0;
    KEXPECT_EQ(read_file("/proc/kt_info", out, sizeof out, 4), 10L);
    KEXPECT_STREQ(out, "info text\n");
    KEXPECT_EQ(info_calls, 4); // 4, 4, then 2 < 4 ends it; the last read asks once more
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/proc/kt_numbers", O_RDONLY, 0);
        // Starting at 30, the 36-byte text has 6 bytes left, which moves the position to 36.
        KEXPECT_EQ(sys_lseek(fd, 30, 0), 30L);
        KEXPECT_EQ(sys_read(fd, (long)out, 100), 6L);
        // 36 - 37 would be negative and is refused, and so is a seek from the end. Position 36
        // afterwards shows that neither failure moved the file.
        KEXPECT_EQ(sys_lseek(fd, -37, 1), (long)-EINVAL);
        KEXPECT_EQ(sys_lseek(fd, 0, 2), (long)-EINVAL);
        KEXPECT_EQ(sys_lseek(fd, 0, 1), 36L);
        sys_close(fd, 0, 0);
    }
    remove_proc_entry("kt_numbers", nullptr);
    remove_proc_entry("kt_whole", nullptr);
    remove_proc_entry("kt_step", nullptr);
    remove_proc_entry("kt_greedy", nullptr);
    remove_proc_entry("kt_info", nullptr);
    // /proc is still mounted here, so the error comes from the missing entry and not from a
    // missing mount.
    KEXPECT_EQ(read_file("/proc/kt_numbers", out, sizeof out, 10), (long)-ENOENT);
}

KTEST(proc_writes_links_and_nodes)
{
    proc_mounted m;
    proc_entry* w = create_proc_entry("kt_write", 0644, nullptr);
    KEXPECT_TRUE(w != nullptr);
    if (w) {
        w->write_proc = store_write;
        w->data = (void*)100;
    }
    proc_entry* l = proc_symlink("kt_link", nullptr, "cpuinfo");
    // A character device with major 1 and minor 3, the null device: below, a write takes all 3
    // bytes and a read returns 0.
    proc_entry* n = proc_mknod("kt_null", 020666, nullptr, 0x0103);
    KEXPECT_TRUE(l && n);
    // The size of a link is the length of its target, 7 for "cpuinfo".
    KEXPECT_EQ(l ? l->size : 0, 7UL);
    kernel_addr_limit_scope k;
    long fd = sys_open((long)"/proc/kt_write", O_WRONLY, 0);
    KEXPECT_TRUE(fd >= 0);
    write_calls = 0;
    KEXPECT_EQ(sys_write(fd, (long)"hello", 5), 105L);
    KEXPECT_STREQ(written, "hello");
    // Address 16 cannot be read, so the copy inside store_write fails. The count of 2 calls shows
    // that the procedure was reached and that the error is its own.
    KEXPECT_EQ(sys_write(fd, 16, 5), (long)-EFAULT);
    KEXPECT_EQ(write_calls, 2);
    // The file was opened for writing only, so the read is refused before any procedure is asked.
    KEXPECT_EQ(sys_read(fd, (long)written, 5), (long)-EBADF);
    sys_close(fd, 0, 0);

    char buf[16];
    KEXPECT_EQ(sys_readlink((long)"/proc/kt_link", (long)buf, sizeof buf), 7L);
    KEXPECT_TRUE(!memcmp(buf, "cpuinfo", 7));
    // The target is relative and resolves in the directory of the link, so this opens
    // /proc/cpuinfo.
    fd = sys_open((long)"/proc/kt_link", O_RDONLY, 0); // through the link
    KEXPECT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_read(fd, (long)buf, 10), 10L);
    sys_close(fd, 0, 0);
    fd = sys_open((long)"/proc/kt_null", O_RDWR, 0);
    KEXPECT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_write(fd, (long)"abc", 3), 3L);
    KEXPECT_EQ(sys_read(fd, (long)buf, 3), 0L);
    sys_close(fd, 0, 0);
    remove_proc_entry("kt_write", nullptr);
    remove_proc_entry("kt_link", nullptr);
    remove_proc_entry("kt_null", nullptr);
}

// The entry stays, marked deleted, until its last inode goes; its open
// file stops working without a crash.
KTEST(proc_entry_removed_while_open)
{
    proc_mounted m;
    proc_entry* e = create_proc_read_entry("kt_busy", 0, nullptr, numbers_proc, nullptr);
    KEXPECT_TRUE(e != nullptr);
    if (!e)
        return;
    kernel_addr_limit_scope k;
    long fd = sys_open((long)"/proc/kt_busy", O_RDONLY, 0);
    KEXPECT_TRUE(fd >= 0);
    char buf[8];
    KEXPECT_EQ(sys_read(fd, (long)buf, 4), 4L);
    // The open file's inode holds one reference to the entry, which is what keeps it from being
    // freed at the removal below.
    KEXPECT_EQ(e->count, 1);
    // Marks the end of the log, so that the search covers only messages written after this point.
    unsigned long log = ktest_log_end();
    remove_proc_entry("kt_busy", nullptr);
    static char said[256];
    ktest_log_since(log, said, sizeof said);
    KEXPECT_TRUE(strstr(said, "remove_proc_entry: /proc/kt_busy busy, count=1\n"));
    // Reading e is still allowed because the open file keeps it alive; after the close below it
    // must not be touched.
    KEXPECT_TRUE(e->deleted && !e->low_ino);
    KEXPECT_EQ(sys_read(fd, (long)buf, 4), (long)-EINVAL);
    // The name is gone at once for new opens, although the old file still exists.
    KEXPECT_EQ(sys_open((long)"/proc/kt_busy", O_RDONLY, 0), (long)-ENOENT);
    log = ktest_log_end();
    // Closing the file drops the last reference, and the deletion put off earlier happens now, as
    // the log message confirms.
    KEXPECT_EQ(sys_close(fd, 0, 0), 0L);
    ktest_log_since(log, said, sizeof said);
    KEXPECT_TRUE(strstr(said, "de_put: deferred delete of kt_busy\n"));
}
