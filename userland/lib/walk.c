/* The walk of the damaged-volume runs: see tamro_walk.h. */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_walk.h>

/* Mounts disk partitions one after another, walks each tree and prints what it finds, going on
   after errors. walk and visit call each other, growing and cutting back one path buffer, while
   counts, seen inodes and directory paths gather in walk_state. On a writable volume the collected
   directories are then used for write tests, so the walk must come first. System call results pass
   through walk_err, which turns -1 into a negative errno, and walk_note counts the failures. */
#define P(s) ((long)(s))
#define O_LARGEFILE 0x2000
#define MS_RDONLY 1
#define READ_LIMIT (1L << 20)
#define MAX_DEPTH 8
#define MAX_ENTRIES 600

struct walk_state walk_state;
unsigned char walk_buf[4096];
static char dbuf[1024];
#define w walk_state
#define buf walk_buf

long walk_err(long r)
{
    return r == -1 ? -errno : r;
}

void walk_note(long r, const char* what, const char* path)
{
    if (r < 0) {
        printf("  %s %s: %ld\n", what, path, r);
        w.errors++;
    }
}

/* The prime read at run time: one multiply a byte, not the compiler's
 * eight shifts and adds for the constant (most of the walk's own time). */
static volatile unsigned long fnv_prime = 16777619UL;

/* FNV-1a style hash: xor, then multiply. Passing the last result back in as h continues it, so a
   file's value does not depend on how its reads were split. */
static unsigned long crc_add(unsigned long h, const unsigned char* p, long n)
{
    unsigned long prime = fnv_prime;
    long i = 0;
    for (; i + 4 <= n; i += 4) {
        h = (h ^ p[i]) * prime;
        h = (h ^ p[i + 1]) * prime;
        h = (h ^ p[i + 2]) * prime;
        h = (h ^ p[i + 3]) * prime;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * prime;
    return h & 0xffffffffUL;
}

static void read_file(const char* path, unsigned long size)
{
    long fd = walk_err(open(P(path), O_RDONLY | O_LARGEFILE, 0));
    if (fd < 0) {
        walk_note(fd, "open", path);
        return;
    }
    unsigned long h = 2166136261UL;
    long total = 0, r = 0;
    /* The limit is tested before each read, so full 4096-byte reads stop after 256 of them, at
       exactly 1 MiB. */
    while (total < READ_LIMIT && (r = walk_err(read(fd, buf, sizeof buf))) > 0) {
        h = crc_add(h, buf, r);
        total += r;
    }
    if (r < 0)
        walk_note(r, "read", path);
    printf("  f %s %lu %ld %08lx\n", path, size, total, h);
    /* the last bytes through a seek, where a huge size lands in holes */
    if (size > sizeof buf) {
        /* size is above 4096 here, so size - 16 cannot wrap below zero. */
        long pos = walk_err(lseek(fd, (long)(size - 16), 0));
        if (pos >= 0)
            walk_note(walk_err(read(fd, buf, 16)), "read end", path);
    }
    walk_note(walk_err(close_fd(fd)), "close", path);
}

static void walk(char* path, int depth);

/* lstat judges the entry itself, so a link to a directory is reported but not descended into. */
static void visit(char* path, int depth)
{
    struct stat_record st;
    long r = walk_err(lstat(P(path), P(&st)));
    if (r < 0) {
        walk_note(r, "lstat", path);
        return;
    }
    w.entries++;
    if ((st.st_mode & S_IFMT) == S_IFLNK) {
        char t[256];
        long n = walk_err(readlink(P(path), P(t), sizeof t));
        walk_note(n, "readlink", path);
        struct stat_record st2;
        /* The result is only printed: a link whose target is missing is not counted as an error. */
        long s = walk_err(stat(P(path), P(&st2)));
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
    if (walk_err(stat(P(path), P(&st))) < 0 || depth > MAX_DEPTH)
        return;
    /* A damaged volume can make a directory its own descendant. A known inode number ends that
       branch; once the table is full, the depth limit still does. */
    for (int i = 0; i < w.nseen; i++)
        if (w.seen[i] == st.st_ino) {
            printf("  d %s again %u\n", path, st.st_ino);
            return;
        }
    if (w.nseen < (int)(sizeof w.seen / sizeof w.seen[0]))
        w.seen[w.nseen++] = st.st_ino;
    w.dirs++;
    unsigned long n = strlen(path);
    if (w.ndirs < WALK_MAX_DIRS && n < sizeof w.dir_paths[0])
        memcpy(w.dir_paths[w.ndirs++], path, n + 1);
    long fd = walk_err(open(P(path), O_RDONLY | O_DIRECTORY, 0));
    if (fd < 0) {
        walk_note(fd, "opendir", path);
        return;
    }
    /* the names first, as a later lstat may change what getdents sees */
    static char names[MAX_DEPTH + 2][2048];
    /* Each depth has its own row, so a subdirectory's list leaves its parent's intact. Depths 0 to
       8 get here, within the ten rows. */
    char* list = names[depth];
    unsigned long used = 0;
    int count = 0;
    long r;
    /* The cap of 256 calls ends a directory whose listing never does. */
    for (int calls = 0; calls < 256 && (r = walk_err(getdents(fd, P(dbuf), sizeof dbuf))) > 0; calls++) {
        for (long off = 0; off < r;) {
            struct dirent* d = (struct dirent*)(dbuf + off);
            /* A zero length would keep off in place for ever; this leaves only the current block. */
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
        walk_note(r, "getdents", path);
    walk_note(walk_err(close_fd(fd)), "closedir", path);
    printf("  d %s %d\n", path, count);
    for (unsigned long p = 0; p < used;) {
        unsigned long l = strlen(list + p);
        /* Stays well inside the 512-byte path of run. With n = 10 and a name of 5, the slash goes
           to 10, the name to 11 and its NUL to 16. */
        if (n + 1 + l < 400) {
            path[n] = '/';
            memcpy(path + n + 1, list + p, l + 1);
            visit(path, depth);
            /* Cuts the path back to this directory before the next name is added. */
            path[n] = 0;
        }
        p += l + 1;
    }
}

/* i * 29 alone repeats every 256 bytes; the shifted term changes it every 1024, so misplaced
   blocks show. With salt 4, offset 0 gives 4 and offset 1024 gives 5. */
static unsigned char pat(unsigned long i, int salt)
{
    return (unsigned char)(i * 29 + (i >> 10) + salt);
}

void walk_write_file(const char* path, unsigned long n, int salt)
{
    /* O_EXCL makes an existing name an error, so no file already on the volume is overwritten. */
    long fd = walk_err(open(P(path), O_RDWR | O_CREAT | O_EXCL, 0644));
    if (fd < 0) {
        walk_note(fd, "create", path);
        return;
    }
    for (unsigned long off = 0; off < n;) {
        unsigned long k = n - off < sizeof buf ? n - off : sizeof buf;
        for (unsigned long i = 0; i < k; i++)
            buf[i] = pat(off + i, salt);
        long r = walk_err(write(fd, buf, k));
        if (r != (long)k) {
            /* A short write has no errno, so -1000 stands for it in the output. */
            walk_note(r < 0 ? r : -1000, "write", path);
            break;
        }
        off += k;
    }
    if (walk_err(lseek(fd, 0, 0)) == 0) {
        for (unsigned long off = 0; off < n;) {
            long r = walk_err(read(fd, buf, sizeof buf));
            if (r <= 0)
                break;
            for (long i = 0; i < r; i++)
                if (buf[i] != pat(off + i, salt)) {
                    printf("  read back %s differs at %lu\n", path, off + i);
                    w.errors++;
                    /* Carries the stop out to the outer loop, so only the first difference is
                       reported. */
                    r = -1;
                    break;
                }
            if (r < 0)
                break;
            off += r;
        }
    }
    walk_note(walk_err(fsync(fd)), "fsync", path);
    walk_note(walk_err(close_fd(fd)), "close", path);
}

/* Reports the inode number while the path still exists; it removes nothing itself. */
void walk_doom(const char* path)
{
    struct stat_record st;
    if (walk_err(lstat(P(path), P(&st))) == 0)
        printf("  gone %s %u\n", path, st.st_ino);
}

void walk_every_dir(const char* probe)
{
    static char p[200];
    unsigned long k = strlen(probe);
    for (int i = 0; i < w.ndirs; i++) {
        unsigned long n = strlen(w.dir_paths[i]);
        /* Room is needed for the slash, the probe name and its NUL. */
        if (n + 1 + k + 1 > sizeof p)
            continue;
        memcpy(p, w.dir_paths[i], n);
        p[n] = '/';
        memcpy(p + n + 1, probe, k + 1);
        walk_write_file(p, 100, 4);
        walk_note(walk_err(unlink(P(p))), "unlink", p);
        /* Overwrites the probe name from its slash on; the 6 bytes include the NUL. */
        memcpy(p + n, "/fz_d", 6);
        long r = walk_err(mkdir(P(p), 0755));
        walk_note(r, "mkdir", p);
        if (r == 0)
            walk_note(walk_err(rmdir(P(p))), "rmdir", p);
    }
}

/* One copy of a volume: 0 when the partition does not exist. */
static int run(const struct walk_type* t, int minor, int rw)
{
    walk_note(walk_err(mknod(P(t->node), S_IFBLK | 0600, (3 << 8) | minor)), "mknod", t->node);
    /* the partitions end where a minor opens empty or not at all */
    long fd = walk_err(open(P(t->node), O_RDONLY, 0));
    long size = fd < 0 ? 0 : walk_err(read(fd, buf, 512));
    if (fd >= 0)
        close_fd(fd);
    if (size <= 0) {
        unlink(P(t->node));
        return 0;
    }
    /* Counts, seen inodes and directory paths belong to one volume; inode numbers from the last
       one would hide directories here. */
    memset(&w, 0, sizeof w);
    long r = walk_err(mount(P(t->node), P(t->mnt), P(t->fs), 0xC0ED0000L | (rw ? 0 : MS_RDONLY), 0));
    printf("vol hda%d %s mount %ld\n", minor, rw ? "rw" : "ro", r);
    if (r == 0) {
        static char path[512];
        memcpy(path, t->mnt, strlen(t->mnt) + 1);
        walk(path, 0);
        if (rw) {
            t->write();
            walk_every_dir(t->probe);
        }
        long u = walk_err(umount(P(t->mnt)));
        printf("vol hda%d %s end dirs %d files %d links %d entries %d errors %d umount %ld\n", minor,
               rw ? "rw" : "ro", w.dirs, w.files, w.links, w.entries, w.errors, u);
    }
    unlink(P(t->node));
    /* A failed mount also returns 1, so the partitions after it are still tried. */
    return 1;
}

int walk_volumes(const struct walk_type* t)
{
    CHECK_EQ(walk_err(mkdir(P(t->mnt), 0755)), 0);
    int volumes = 0;
    /* Partitions go in pairs, the odd minor read-only and the next one writable: 5 and 6, 7 and 8,
       up to 61 and 62. Only a missing odd one ends the loop. */
    for (int minor = 5; minor + 1 < 64; minor += 2) {
        if (!run(t, minor, 0))
            break;
        run(t, minor + 1, 1);
        volumes++;
    }
    /* without the disk (the test image's own run) there is nothing to walk */
    printf("walked %d volumes\n", volumes);
    return test_result();
}
