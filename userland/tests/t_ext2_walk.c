/* Walks damaged ext2 volumes: the IDE disk of the ext2 corruption runs
 * (tests/boot/make_ext2_mutants.py) holds each volume twice, on logical
 * partitions hdaN (N odd, from 5) and hdaN+1. The first copy is mounted
 * read-only and walked: every directory read to its end, every name
 * lstat'ed, every file read (up to 1 MB), every link read and followed.
 * The second copy is mounted read-write, walked the same way, and then
 * written: three of its files unlinked, one truncated, two written, a
 * directory and a link renamed, an empty directory removed, a new directory with files across the indirect boundary, a
 * rename, links and an unlink, and in every directory the walk saw a file
 * and a directory made and removed again. Whatever the volume holds the
 * program must come to its end; every failure is a return value it prints.
 * check_ext2_mutants.py judges the log lines and the disk afterwards. With
 * no disk the program walks nothing and passes. */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define O_LARGEFILE 0x2000
#define MS_RDONLY 1
#define READ_LIMIT (1L << 20)
#define MAX_DEPTH 8
#define MAX_DIRS 32
#define MAX_ENTRIES 600
#define NODE "/fzdev"
#define MNT "/fzm"

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static unsigned long crc_add(unsigned long h, const unsigned char* p, long n)
{
    for (long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619UL;
    return h & 0xffffffffUL;
}

static struct {
    int dirs, files, links, errors, entries;
    unsigned int seen[MAX_DIRS * 4];
    int nseen;
    char dir_paths[MAX_DIRS][128];
    int ndirs;
} w;

static unsigned char buf[4096];
static char dbuf[1024];

static void note(long r, const char* what, const char* path)
{
    if (r < 0) {
        printf("  %s %s: %ld\n", what, path, r);
        w.errors++;
    }
}

static void read_file(const char* path, unsigned long size)
{
    long fd = err_of(open(P(path), O_RDONLY | O_LARGEFILE, 0));
    if (fd < 0) {
        note(fd, "open", path);
        return;
    }
    unsigned long h = 2166136261UL;
    long total = 0, r = 0;
    while (total < READ_LIMIT && (r = err_of(read(fd, buf, sizeof buf))) > 0) {
        h = crc_add(h, buf, r);
        total += r;
    }
    if (r < 0)
        note(r, "read", path);
    printf("  f %s %lu %ld %08lx\n", path, size, total, h);
    /* the last bytes through a seek, where a huge size lands in holes */
    if (size > sizeof buf) {
        long pos = err_of(lseek(fd, (long)(size - 16), 0));
        if (pos >= 0)
            note(err_of(read(fd, buf, 16)), "read end", path);
    }
    note(err_of(close_fd(fd)), "close", path);
}

static void walk(char* path, int depth);

static void visit(char* path, int depth)
{
    struct stat_record st;
    long r = err_of(lstat(P(path), P(&st)));
    if (r < 0) {
        note(r, "lstat", path);
        return;
    }
    w.entries++;
    if ((st.st_mode & S_IFMT) == S_IFLNK) {
        char t[256];
        long n = err_of(readlink(P(path), P(t), sizeof t));
        note(n, "readlink", path);
        struct stat_record st2;
        long s = err_of(stat(P(path), P(&st2)));
        printf("  l %s %ld %ld\n", path, n, s);
        w.links++;
    } else if (S_ISREG(st.st_mode)) {
        w.files++;
        read_file(path, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        walk(path, depth + 1);
    }
}

static void walk(char* path, int depth)
{
    struct stat_record st;
    if (err_of(stat(P(path), P(&st))) < 0 || depth > MAX_DEPTH)
        return;
    for (int i = 0; i < w.nseen; i++)
        if (w.seen[i] == st.st_ino) {
            printf("  d %s again %u\n", path, st.st_ino);
            return;
        }
    if (w.nseen < (int)(sizeof w.seen / sizeof w.seen[0]))
        w.seen[w.nseen++] = st.st_ino;
    w.dirs++;
    unsigned long n = strlen(path);
    if (w.ndirs < MAX_DIRS && n < sizeof w.dir_paths[0])
        memcpy(w.dir_paths[w.ndirs++], path, n + 1);
    long fd = err_of(open(P(path), O_RDONLY | O_DIRECTORY, 0));
    if (fd < 0) {
        note(fd, "opendir", path);
        return;
    }
    /* the names first, as a later lstat may change what getdents sees */
    static char names[MAX_DEPTH + 2][2048];
    char* list = names[depth];
    unsigned long used = 0;
    int count = 0;
    long r;
    for (int calls = 0; calls < 256 && (r = err_of(getdents(fd, P(dbuf), sizeof dbuf))) > 0; calls++) {
        for (long off = 0; off < r;) {
            struct dirent* d = (struct dirent*)(dbuf + off);
            if (d->d_reclen == 0)
                break;
            off += d->d_reclen;
            unsigned long l = strlen(d->d_name);
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || l == 0 || used + l + 1 > sizeof names[0] ||
                count >= MAX_ENTRIES)
                continue;
            memcpy(list + used, d->d_name, l + 1);
            used += l + 1;
            count++;
        }
    }
    if (r < 0)
        note(r, "getdents", path);
    note(err_of(close_fd(fd)), "closedir", path);
    printf("  d %s %d\n", path, count);
    for (unsigned long p = 0; p < used;) {
        unsigned long l = strlen(list + p);
        if (n + 1 + l < 400) {
            path[n] = '/';
            memcpy(path + n + 1, list + p, l + 1);
            visit(path, depth);
            path[n] = 0;
        }
        p += l + 1;
    }
}

static unsigned char pat(unsigned long i, int salt)
{
    return (unsigned char)(i * 29 + (i >> 10) + salt);
}

/* n bytes of pat() into path, read back; the errors as lines. */
static void write_file(const char* path, unsigned long n, int salt)
{
    long fd = err_of(open(P(path), O_RDWR | O_CREAT | O_EXCL, 0644));
    if (fd < 0) {
        note(fd, "create", path);
        return;
    }
    for (unsigned long off = 0; off < n;) {
        unsigned long k = n - off < sizeof buf ? n - off : sizeof buf;
        for (unsigned long i = 0; i < k; i++)
            buf[i] = pat(off + i, salt);
        long r = err_of(write(fd, buf, k));
        if (r != (long)k) {
            note(r < 0 ? r : -1000, "write", path);
            break;
        }
        off += k;
    }
    if (err_of(lseek(fd, 0, 0)) == 0) {
        for (unsigned long off = 0; off < n;) {
            long r = err_of(read(fd, buf, sizeof buf));
            if (r <= 0)
                break;
            for (long i = 0; i < r; i++)
                if (buf[i] != pat(off + i, salt)) {
                    printf("  read back %s differs at %lu\n", path, off + i);
                    w.errors++;
                    r = -1;
                    break;
                }
            if (r < 0)
                break;
            off += r;
        }
    }
    note(err_of(fsync(fd)), "fsync", path);
    note(err_of(close_fd(fd)), "close", path);
}

/* The volume's own files that the writes below may change: their inode
 * numbers as "gone" lines, for the judge to leave them out. */
static void doom(const char* path)
{
    struct stat_record st;
    if (err_of(lstat(P(path), P(&st))) == 0)
        printf("  gone %s %u\n", path, st.st_ino);
}

static void write_volume(void)
{
    /* first the files whose maps the damage may have hit: their blocks
     * freed, then taken again by the new files */
    static const char* const unlinked[] = {MNT "/five.bin", MNT "/ind.bin", MNT "/big.bin"};
    for (unsigned i = 0; i < sizeof unlinked / sizeof unlinked[0]; i++) {
        doom(unlinked[i]);
        note(err_of(unlink(P(unlinked[i]))), "unlink", unlinked[i]);
    }
    doom(MNT "/sub/deeper/leaf.txt");
    note(err_of(truncate(P(MNT "/sub/deeper/leaf.txt"), 100)), "truncate", MNT "/sub/deeper/leaf.txt");
    note(err_of(rmdir(P(MNT "/sub/deeper/empty"))), "rmdir", MNT "/sub/deeper/empty");
    /* the volume's own files written through their maps: appended to, and
     * one extended past a hole into the double indirect range */
    doom(MNT "/hello.txt");
    long fd = err_of(open(P(MNT "/hello.txt"), O_WRONLY | O_APPEND, 0));
    note(fd, "open", MNT "/hello.txt");
    if (fd >= 0) {
        memset(buf, 'h', 3000);
        note(err_of(write(fd, buf, 3000)), "append", MNT "/hello.txt");
        close_fd(fd);
    }
    doom(MNT "/sub/inner.txt");
    fd = err_of(open(P(MNT "/sub/inner.txt"), O_WRONLY, 0));
    note(fd, "open", MNT "/sub/inner.txt");
    if (fd >= 0) {
        if (err_of(lseek(fd, 300 * 1024, 0)) == 300 * 1024)
            note(err_of(write(fd, buf, 2000)), "write", MNT "/sub/inner.txt");
        close_fd(fd);
    }
    /* names moved between damaged directories: a directory's ".." is
     * rewritten */
    note(err_of(rename(P(MNT "/sub/deeper"), P(MNT "/deeper_moved"))), "rename", MNT "/sub/deeper");
    note(err_of(rename(P(MNT "/fast"), P(MNT "/many/fast_moved"))), "rename", MNT "/fast");
    note(err_of(mkdir(P(MNT "/fz_new"), 0755)), "mkdir", MNT "/fz_new");
    write_file(MNT "/fz_new/small", 3000, 1);
    write_file(MNT "/fz_new/indirect", 14 * 1024 + 100, 2);
    write_file(MNT "/fz_new/gone", 6000, 3);
    note(err_of(rename(P(MNT "/fz_new/indirect"), P(MNT "/fz_new/moved"))), "rename", MNT "/fz_new/indirect");
    note(err_of(symlink(P("small"), P(MNT "/fz_new/fast"))), "symlink", MNT "/fz_new/fast");
    note(err_of(link(P(MNT "/fz_new/small"), P(MNT "/fz_new/hard"))), "link", MNT "/fz_new/hard");
    note(err_of(unlink(P(MNT "/fz_new/gone"))), "unlink", MNT "/fz_new/gone");
    static char p[160];
    for (int i = 0; i < w.ndirs; i++) {
        unsigned long n = strlen(w.dir_paths[i]);
        memcpy(p, w.dir_paths[i], n);
        memcpy(p + n, "/fz_e", 6);
        write_file(p, 100, 4);
        note(err_of(unlink(P(p))), "unlink", p);
        memcpy(p + n, "/fz_d", 6);
        long r = err_of(mkdir(P(p), 0755));
        note(r, "mkdir", p);
        if (r == 0)
            note(err_of(rmdir(P(p))), "rmdir", p);
    }
}

/* One copy of a volume: 0 when the partition does not exist. */
static int run(int minor, int rw)
{
    note(err_of(mknod(P(NODE), S_IFBLK | 0600, (3 << 8) | minor)), "mknod", NODE);
    /* the partitions end where a minor opens empty or not at all */
    long fd = err_of(open(P(NODE), O_RDONLY, 0));
    long size = fd < 0 ? 0 : err_of(read(fd, buf, 512));
    if (fd >= 0)
        close_fd(fd);
    if (size <= 0) {
        unlink(P(NODE));
        return 0;
    }
    memset(&w, 0, sizeof w);
    long r = err_of(mount(P(NODE), P(MNT), P("ext2"), 0xC0ED0000L | (rw ? 0 : MS_RDONLY), 0));
    printf("vol hda%d %s mount %ld\n", minor, rw ? "rw" : "ro", r);
    if (r == 0) {
        static char path[512];
        memcpy(path, MNT, sizeof MNT);
        walk(path, 0);
        if (rw)
            write_volume();
        long u = err_of(umount(P(MNT)));
        printf("vol hda%d %s end dirs %d files %d links %d entries %d errors %d umount %ld\n", minor,
               rw ? "rw" : "ro", w.dirs, w.files, w.links, w.entries, w.errors, u);
    }
    unlink(P(NODE));
    return 1;
}

int main(void)
{
    CHECK_EQ(err_of(mkdir(P(MNT), 0755)), 0);
    int volumes = 0;
    for (int minor = 5; minor + 1 < 64; minor += 2) {
        if (!run(minor, 0))
            break;
        run(minor + 1, 1);
        volumes++;
    }
    /* without the disk (the test image's own run) there is nothing to walk */
    printf("walked %d volumes\n", volumes);
    return test_result();
}
