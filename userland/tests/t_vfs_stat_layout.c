/* The stat records byte by byte: all nine calls read at the offsets of the
 * three layouts (every other byte 0, nothing written past the record)
 * against what the program made: mode, link count, owner, size, times,
 * device and inode numbers, a device node, a link followed or not; and
 * what readlink leaves in a short buffer. Works in /tsl. */
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

static unsigned char buf[160];

static unsigned long word(int off)
{
    return buf[off] | buf[off + 1] << 8 | buf[off + 2] << 16 | (unsigned long)buf[off + 3] << 24;
}

/* What a record must hold: values at offsets, then the layout's size. */
struct want {
    unsigned long dev, ino, mode, nlink, uid, gid, rdev;
    unsigned long long size;
    unsigned long atime, mtime, ctime;
};

enum layout { OLD, NEW, NEW64 };

struct field {
    int off, len; /* len 4 or 8 */
    int which;
};

enum { F_DEV, F_INO, F_MODE, F_NLINK, F_UID, F_GID, F_RDEV, F_SIZE, F_ATIME, F_MTIME, F_CTIME, F_BLKSIZE, F_BLOCKS };

static const struct field old_fields[] = {
    {0, 4, F_DEV},    {4, 4, F_INO},    {8, 4, F_MODE},   {12, 4, F_NLINK}, {16, 4, F_UID}, {20, 4, F_GID},
    {24, 4, F_RDEV},  {28, 4, F_SIZE},  {32, 4, F_ATIME}, {40, 4, F_MTIME}, {48, 4, F_CTIME}, {-1, 0, 0},
};
static const struct field new_fields[] = {
    {0, 4, F_DEV},    {16, 4, F_INO},   {20, 4, F_MODE},  {24, 4, F_NLINK},   {28, 4, F_UID},
    {32, 4, F_GID},   {36, 4, F_RDEV},  {48, 4, F_SIZE},  {56, 4, F_ATIME},   {64, 4, F_MTIME},
    {72, 4, F_CTIME}, {80, 4, F_BLKSIZE}, {84, 4, F_BLOCKS}, {-1, 0, 0},
};
static const struct field new64_fields[] = {
    {0, 4, F_DEV},    {12, 4, F_INO},   {16, 4, F_MODE},  {20, 4, F_NLINK},   {24, 4, F_UID},
    {28, 4, F_GID},   {32, 4, F_RDEV},  {48, 8, F_SIZE},  {56, 4, F_BLKSIZE}, {60, 4, F_BLOCKS},
    {68, 4, F_ATIME}, {76, 4, F_MTIME}, {84, 4, F_CTIME}, {-1, 0, 0},
};
static const int sizes[] = {72, 144, 104};
static const struct field* const tables[] = {old_fields, new_fields, new64_fields};

static unsigned long long wanted(const struct want* w, int which)
{
    switch (which) {
    case F_DEV: return w->dev;
    case F_INO: return w->ino;
    case F_MODE: return w->mode;
    case F_NLINK: return w->nlink;
    case F_UID: return w->uid;
    case F_GID: return w->gid;
    case F_RDEV: return w->rdev;
    case F_SIZE: return w->size;
    case F_ATIME: return w->atime;
    case F_MTIME: return w->mtime;
    case F_CTIME: return w->ctime;
    case F_BLKSIZE: return 4096; /* the test file system's */
    default: return 0;           /* it counts no blocks */
    }
}

/* Checks buf as a record of layout l against w: each field, every other
 * byte 0 and nothing written past the record. ino 0 in w: any non-zero. */
static void check_record(enum layout l, const struct want* w, int line)
{
    unsigned char covered[160] = {0};
    for (const struct field* f = tables[l]; f->off >= 0; f++) {
        unsigned long long v = word(f->off);
        if (f->len == 8)
            v |= (unsigned long long)word(f->off + 4) << 32;
        unsigned long long e = wanted(w, f->which);
        if (f->which == F_INO && !e ? v == 0 : v != e) {
            printf("layout %d field at %d: %lu, want %lu (line %d)\n", l, f->off, (unsigned long)v, (unsigned long)e,
                   line);
            test_failures++;
        }
        for (int i = 0; i < f->len; i++)
            covered[f->off + i] = 1;
    }
    for (int i = 0; i < (int)sizeof buf; i++) {
        int inside = i < sizes[l];
        if ((inside && !covered[i] && buf[i] != 0) || (!inside && buf[i] != 0xa5)) {
            printf("layout %d byte %d is 0x%x (line %d)\n", l, i, buf[i], line);
            test_failures++;
            break;
        }
    }
}

static long do_call(enum layout l, int follow, const char* path, long fd)
{
    for (int i = 0; i < (int)sizeof buf; i++)
        buf[i] = 0xa5;
    if (path) {
        if (l == OLD)
            return follow ? oldstat(P(path), P(buf)) : oldlstat(P(path), P(buf));
        if (l == NEW)
            return follow ? stat(P(path), P(buf)) : lstat(P(path), P(buf));
        return follow ? stat64(P(path), P(buf), 0) : lstat64(P(path), P(buf), 0);
    }
    if (l == OLD)
        return oldfstat(fd, P(buf));
    if (l == NEW)
        return fstat(fd, P(buf));
    return fstat64(fd, P(buf), 0);
}

/* All nine calls on path (an open descriptor fd of it, or -1), the lstat
 * ones against wl (the link itself) when given. */
static void check_all(const char* path, long fd, const struct want* w, const struct want* wl, int line)
{
    for (int l = OLD; l <= NEW64; l++) {
        CHECK_OK(do_call(l, 1, path, -1));
        check_record(l, w, line);
        CHECK_OK(do_call(l, 0, path, -1));
        check_record(l, wl ? wl : w, line);
        if (fd >= 0) {
            CHECK_OK(do_call(l, 0, 0, fd));
            check_record(l, w, line);
        }
    }
}

static int same(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

int main(void)
{
    CHECK_OK(mkdir(P("/tsl"), 0755));
    long before = time(0);

    /* A regular file with two names, another owner, set times. */
    long fd = open(P("/tsl/f"), O_CREAT | O_RDWR, 0640);
    CHECK(fd >= 0);
    CHECK_OK(link(P("/tsl/f"), P("/tsl/g")));
    CHECK_OK(chown(P("/tsl/f"), 1234, 567));
    long times[2] = {1000000, 2000000};
    CHECK_OK(utime(P("/tsl/f"), P(times)));
    CHECK_OK(stat(P("/tsl/f"), P(buf)));
    struct want w = {1, word(16), S_IFREG | 0640, 2, 1234, 567, 0, 0, 1000000, 2000000, word(72)};
    CHECK(w.ino != 0);
    CHECK(w.ctime >= (unsigned long)before && w.ctime <= (unsigned long)time(0));
    check_all("/tsl/f", fd, &w, 0, __LINE__);
    check_all("/tsl/g", -1, &w, 0, __LINE__); /* the same inode */

    /* A symbolic link: lstat describes the link, stat its target. */
    CHECK_OK(symlink(P("/tsl/f"), P("/tsl/l")));
    CHECK_OK(lstat(P("/tsl/l"), P(buf)));
    struct want wl = {1, word(16), S_IFLNK | 0777, 1, 0, 0, 0, 6, word(56), word(64), word(72)};
    CHECK(wl.ino != 0 && wl.ino != w.ino);
    check_all("/tsl/l", -1, &w, &wl, __LINE__);

    /* A dangling link. */
    CHECK_OK(symlink(P("/tsl/none"), P("/tsl/dangling")));
    CHECK_ERR(stat64(P("/tsl/dangling"), P(buf), 0), ENOENT);
    CHECK_ERR(oldstat(P("/tsl/dangling"), P(buf)), ENOENT);

    /* A device node: major 4, minor 64 in the rdev word. */
    CHECK_OK(mknod(P("/tsl/tty"), S_IFCHR | 0600, 0x0440));
    CHECK_OK(stat(P("/tsl/tty"), P(buf)));
    struct want wd = {1, word(16), S_IFCHR | 0600, 1, 0, 0, 0x0440, 0, word(56), word(64), word(72)};
    check_all("/tsl/tty", -1, &wd, 0, __LINE__);

    /* A directory on another device: /mnt is the second anonymous one. */
    CHECK_OK(mkdir(P("/mnt/tsd"), 0711));
    CHECK_OK(stat(P("/mnt/tsd"), P(buf)));
    struct want wdir = {2, word(16), S_IFDIR | 0711, 2, 0, 0, 0, 0, word(56), word(64), word(72)};
    check_all("/mnt/tsd", -1, &wdir, 0, __LINE__);
    CHECK_OK(rmdir(P("/mnt/tsd")));

    /* readlink: the text without a NUL, cut at the buffer's size. */
    char text[32];
    for (int i = 0; i < (int)sizeof text; i++)
        text[i] = '#';
    CHECK_EQ(readlink(P("/tsl/l"), P(text), sizeof text), 6);
    CHECK(same(text, "/tsl/f#", 7));
    CHECK_EQ(readlink(P("/tsl/l"), P(text + 10), 3), 3);
    CHECK(same(text + 10, "/ts#", 4));
    CHECK_EQ(readlink(P("/tsl/dangling"), P(text), sizeof text), 9);
    CHECK_ERR(readlink(P("/tsl"), P(text), sizeof text), EINVAL);
    CHECK_ERR(readlink(P("/tsl/l"), 0x7ffffffe, sizeof text), EFAULT);

    /* A record that would end past user space is not written at all. */
    CHECK_ERR(lstat64(P("/tsl/f"), 0x7ffffff8, 0), EFAULT);
    CHECK_ERR(fstat(fd, 0x80000000), EFAULT);
    CHECK_ERR(oldlstat(P("/tsl/f"), 0x7fffffc0), EFAULT);

    close_fd(fd);
    CHECK_OK(unlink(P("/tsl/f")));
    CHECK_OK(unlink(P("/tsl/g")));
    CHECK_OK(unlink(P("/tsl/l")));
    CHECK_OK(unlink(P("/tsl/dangling")));
    CHECK_OK(unlink(P("/tsl/tty")));
    CHECK_OK(rmdir(P("/tsl")));
    return test_result();
}
