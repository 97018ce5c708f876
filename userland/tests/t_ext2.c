/* ext2 from user mode, on the two volumes the test image mounts before the
 * programs (/e2a: 1 KB blocks, /e2b: 4 KB blocks), or, given directories
 * as arguments, on the roomy volumes mounted there (the IDE disk's, of 1,
 * 2 and 4 KB blocks: every indirect range densely, writes straddling each
 * range boundary and a file past 4 MB as well): files through the
 * direct, single, double and (1 KB) triple indirect blocks with holes,
 * truncation inside and across the indirect ranges, directories that grow
 * past a block, rename (files, over a file, a directory to another
 * parent), hard links, fast and slow symbolic links, unlink and rmdir, the
 * directory records of getdents, stat and statfs. After the programs the
 * volumes go to the log and check_ext2_dump.py holds e2fsck and debugfs to
 * exactly what is left here (the "expect" list there follows this file). */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static unsigned char pat(unsigned long i)
{
    return (unsigned char)(i * 13 + (i >> 10) + 1);
}

static char path_buf[4][160];

/* dir/name in one of four rotating buffers. */
static const char* at(const char* dir, const char* name)
{
    static int next;
    char* p = path_buf[next++ & 3];
    unsigned long n = strlen(dir);
    memcpy(p, dir, n);
    p[n] = '/';
    memcpy(p + n + 1, name, strlen(name) + 1);
    return p;
}

static struct stat_record st_of(const char* path)
{
    struct stat_record st;
    memset(&st, 0, sizeof st);
    CHECK_EQ(lstat(P(path), P(&st)), 0);
    return st;
}

static unsigned char buf[16384];

/* Set for the volumes named as arguments: room for the long files. */
static int roomy;

/* Indirect blocks behind a file of n blocks (below the triple range). */
static unsigned long map_blocks(unsigned long n, unsigned long bs)
{
    unsigned long p = bs / 4;
    if (n <= 12)
        return 0;
    if (n <= 12 + p)
        return 1;
    return 2 + (n - 12 - p + p - 1) / p;
}

/* Writes n bytes of pat() from file offset off. */
static void write_pattern(long fd, unsigned long off, unsigned long n)
{
    CHECK_EQ(lseek(fd, off, 0), (long)off);
    while (n) {
        unsigned long k = n < sizeof buf ? n : sizeof buf;
        for (unsigned long i = 0; i < k; i++)
            buf[i] = pat(off + i);
        CHECK_EQ(write(fd, buf, k), (long)k);
        off += k;
        n -= k;
    }
}

/* The bytes from off hold pat() (or zeros with zero set). */
static int holds(long fd, unsigned long off, unsigned long n, int zero)
{
    int ok = 1;
    CHECK_EQ(lseek(fd, off, 0), (long)off);
    while (n && ok) {
        unsigned long k = n < sizeof buf ? n : sizeof buf;
        if (read(fd, buf, k) != (long)k)
            return 0;
        for (unsigned long i = 0; i < k && ok; i++)
            ok = buf[i] == (zero ? 0 : pat(off + i));
        off += k;
        n -= k;
    }
    return ok;
}

static long make_file(const char* path)
{
    long fd = open(P(path), O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    return fd;
}

static void put_text(const char* path, const char* text)
{
    long fd = make_file(path);
    CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
    close_fd(fd);
}

/* The block-map boundaries: the last direct block, the first of each
 * indirect range, their ends, with holes between. */
static void mapped_files(const char* w, unsigned long bs)
{
    unsigned long p = bs / 4;
    /* dense: all of the direct and single range and the start of the
     * double one (1 KB blocks; the 4 KB volume is too small for that and
     * stops inside the single range) */
    long fd = make_file(at(w, "dense"));
    int reach = bs == 1024 || roomy;
    unsigned long data = reach ? 12 + p + 20 : 12 + 30;
    unsigned long dense = data * bs + 123;
    write_pattern(fd, 0, dense);
    CHECK(holds(fd, 0, dense, 0));
    struct stat_record st = st_of(at(w, "dense"));
    CHECK_EQ(st.st_size, dense);
    /* data blocks, the single indirect block, the double and one of its indirect blocks */
    CHECK_EQ(st.st_blocks, ((data + 1) + 1 + (reach ? 2 : 0)) * (bs / 512));
    close_fd(fd);

    /* sparse: a byte at the first block of each range, the rest holes */
    fd = make_file(at(w, "sparse"));
    unsigned long marks[4] = {11 * bs, 12 * bs, (12 + p) * bs, (12 + p + p * p) * bs};
    int n = bs <= 2048 ? 4 : 3; /* the triple range of 4 KB blocks lies past 4 GB */
    for (int i = 0; i < n; i++)
        write_pattern(fd, marks[i], 1);
    for (int i = 0; i < n; i++)
        CHECK(holds(fd, marks[i], 1, 0));
    CHECK(holds(fd, 0, 4096, 1));
    CHECK(holds(fd, marks[1] + 1, bs - 1, 1));
    CHECK(holds(fd, marks[2] - 2 * bs, 2 * bs, 1));
    st = st_of(at(w, "sparse"));
    CHECK_EQ(st.st_size, marks[n - 1] + 1);
    /* one data block per mark, plus 1 + 2 + 3 indirect blocks */
    CHECK_EQ(st.st_blocks, (n + (n == 4 ? 6 : 3)) * (bs / 512));
    close_fd(fd);
    if (!roomy)
        return;

    /* straddle: 200 bytes across each range boundary, the last block of
       one range and the first of the next */
    fd = make_file(at(w, "straddle"));
    for (int i = 1; i < n; i++)
        write_pattern(fd, marks[i] - 100, 200);
    for (int i = 1; i < n; i++) {
        CHECK(holds(fd, marks[i] - 100, 200, 0));
        CHECK(holds(fd, marks[i] - bs, bs - 100, 1));
    }
    st = st_of(at(w, "straddle"));
    CHECK_EQ(st.st_size, marks[n - 1] + 100);
    /* the single block; then the double and one indirect; then one more
       indirect of the double range, and the triple, double and indirect */
    CHECK_EQ(st.st_blocks, (2 * (n - 1) + (n == 4 ? 7 : 3)) * (bs / 512));
    close_fd(fd);

    /* huge: past 4 MB, through the double indirect range of every size */
    fd = make_file(at(w, "huge"));
    const unsigned long huge = 4 * 1048576 + 300000 + 77;
    write_pattern(fd, 0, huge);
    CHECK(holds(fd, 0, huge, 0));
    st = st_of(at(w, "huge"));
    CHECK_EQ(st.st_size, huge);
    unsigned long blocks = (huge + bs - 1) / bs;
    CHECK_EQ(st.st_blocks, (blocks + map_blocks(blocks, bs)) * (bs / 512));
    CHECK_EQ(fsync(fd), 0);
    close_fd(fd);
}

static void truncation(const char* w, unsigned long bs)
{
    unsigned long p = bs / 4;
    long fd = make_file(at(w, "trunc"));
    int reach = bs == 1024 || roomy; /* as in mapped_files */
    unsigned long data = reach ? 12 + p + 5 : 12 + 20;
    write_pattern(fd, 0, data * bs);
    CHECK_EQ(st_of(at(w, "trunc")).st_blocks, (data + 1 + (reach ? 2 : 0)) * (bs / 512));
    /* inside the single indirect range: the indirect block stays */
    CHECK_EQ(ftruncate(fd, 13 * bs + 100), 0);
    CHECK_EQ(st_of(at(w, "trunc")).st_blocks, (14 + 1) * (bs / 512));
    CHECK(holds(fd, 0, 13 * bs + 100, 0));
    /* back into the direct blocks: the indirect block goes too; the block
       the end falls in was written back first, so only the truncation can
       put its zeroed tail on disk */
    CHECK_EQ(fdatasync(fd), 0);
    CHECK_EQ(ftruncate(fd, 5000), 0);
    CHECK_EQ(st_of(at(w, "trunc")).st_blocks, ((5000 + bs - 1) / bs) * (bs / 512));
    /* growing again leaves a hole that reads as zeros */
    CHECK_EQ(ftruncate(fd, 100000), 0);
    CHECK(holds(fd, 0, 5000, 0));
    CHECK(holds(fd, 5000, 100000 - 5000, 1));
    CHECK_EQ(st_of(at(w, "trunc")).st_size, 100000);
    close_fd(fd);
    /* truncate by name to nothing */
    fd = make_file(at(w, "empty"));
    write_pattern(fd, 0, 3 * bs);
    close_fd(fd);
    CHECK_EQ(truncate(P(at(w, "empty")), 0), 0);
    CHECK_EQ(st_of(at(w, "empty")).st_blocks, 0);
}

static void names(const char* d, const char* w)
{
    char t[200];
    put_text(at(w, "small"), "small file\n");
    CHECK_EQ(rename(P(at(w, "small")), P(at(w, "renamed"))), 0);
    CHECK_EQ(err_of(lstat(P(at(w, "small")), P(t))), -ENOENT);
    /* over an existing file: the target's inode goes */
    put_text(at(w, "victim"), "victim\n");
    put_text(at(w, "src"), "replacement\n");
    CHECK_EQ(rename(P(at(w, "src")), P(at(w, "victim"))), 0);
    /* hard link across directories */
    CHECK_EQ(link(P(at(w, "renamed")), P(at(d, "linked"))), 0);
    CHECK_EQ(st_of(at(d, "linked")).st_nlink, 2);
    CHECK_EQ(err_of(link(P(w), P(at(d, "dirlink")))), -EPERM);
    /* symbolic links: 59 characters fit in the inode, 60 do not */
    static const char fast[] = "renamed";
    static const char at59[] = "12345678901234567890123456789012345678901234567890123456789";
    static const char at60[] = "123456789012345678901234567890123456789012345678901234567890";
    CHECK_EQ(symlink(P(fast), P(at(w, "fl"))), 0);
    CHECK_EQ(symlink(P(at59), P(at(w, "fl59"))), 0);
    CHECK_EQ(symlink(P(at60), P(at(w, "sl60"))), 0);
    CHECK_EQ(st_of(at(w, "fl59")).st_blocks, 0);
    CHECK(st_of(at(w, "sl60")).st_blocks > 0);
    CHECK_EQ(readlink(P(at(w, "fl59")), P(t), sizeof t), 59);
    CHECK(!memcmp(t, at59, 59));
    CHECK_EQ(readlink(P(at(w, "sl60")), P(t), sizeof t), 60);
    CHECK(!memcmp(t, at60, 60));
    long fd = open(P(at(w, "fl")), O_RDONLY, 0); /* through the link */
    CHECK(fd >= 0);
    CHECK_EQ(read(fd, t, sizeof t), 11);
    CHECK(!memcmp(t, "small file\n", 11));
    close_fd(fd);
    /* unlink */
    put_text(at(w, "gone"), "gone\n");
    CHECK_EQ(unlink(P(at(w, "gone"))), 0);
    CHECK_EQ(err_of(unlink(P(at(w, "gone")))), -ENOENT);
    /* directories: rmdir of a full one fails, of an empty one works */
    CHECK_EQ(mkdir(P(at(w, "full")), 0755), 0);
    put_text(at(at(w, "full"), "x"), "x\n");
    CHECK_EQ(err_of(rmdir(P(at(w, "full")))), -ENOTEMPTY);
    CHECK_EQ(mkdir(P(at(w, "emptydir")), 0755), 0);
    CHECK_EQ(rmdir(P(at(w, "emptydir"))), 0);
    CHECK_EQ(err_of(mkdir(P(at(w, "full")), 0755)), -EEXIST);
    /* a directory moved to another parent: its ".." and both link counts */
    CHECK_EQ(mkdir(P(at(w, "mover")), 0755), 0);
    CHECK_EQ(mkdir(P(at(at(w, "mover"), "inside")), 0755), 0);
    unsigned int w_links = st_of(w).st_nlink, d_links = st_of(d).st_nlink;
    CHECK_EQ(rename(P(at(w, "mover")), P(at(d, "moved"))), 0);
    CHECK_EQ(st_of(w).st_nlink, w_links - 1);
    CHECK_EQ(st_of(d).st_nlink, d_links + 1);
    CHECK_EQ(st_of(at(at(d, "moved"), "..")).st_ino, st_of(d).st_ino);
    CHECK_EQ(st_of(at(d, "moved")).st_nlink, 3);
}

/* A directory grows past its first block; half its names go again and
 * the freed entries are reused. */
static void many_names(const char* d, unsigned long bs)
{
    static char m[64];
    memcpy(m, at(d, "many"), strlen(d) + 6);
    CHECK_EQ(mkdir(P(m), 0755), 0);
    /* 58-character names: 68-byte records, 80 of them pass a 4 KB block */
    static const char stem[] = "entry-with-a-rather-long-name-to-fill-directory-blocks-";
    const unsigned long len = sizeof stem - 1;
    char name[64];
    memcpy(name, stem, len);
    name[len + 3] = 0;
    int count = 80;
    for (int i = 0; i < count; i++) {
        name[len] = (char)('0' + i / 100);
        name[len + 1] = (char)('0' + i / 10 % 10);
        name[len + 2] = (char)('0' + i % 10);
        put_text(at(m, name), name);
    }
    CHECK(st_of(m).st_size > bs);
    for (int i = 0; i < count; i += 2) {
        name[len] = (char)('0' + i / 100);
        name[len + 1] = (char)('0' + i / 10 % 10);
        name[len + 2] = (char)('0' + i % 10);
        CHECK_EQ(unlink(P(at(m, name))), 0);
    }
    unsigned int size = st_of(m).st_size;
    put_text(at(m, "reused"), "reused\n");
    CHECK_EQ(st_of(m).st_size, size); /* a freed entry took it */
    /* getdents sees exactly the live names */
    long fd = open(P(m), O_RDONLY, 0);
    CHECK(fd >= 0);
    static char dbuf[4096];
    int seen = 0, dots = 0;
    long r;
    while ((r = getdents(fd, P(dbuf), sizeof dbuf)) > 0)
        for (long o = 0; o < r;) {
            struct dirent* e = (struct dirent*)(dbuf + o);
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                dots++;
            else {
                seen++;
                if (memcmp(e->d_name, "entry", 5) == 0)
                    CHECK(e->d_name[len + 2] % 2 == 1);
            }
            o += e->d_reclen;
        }
    CHECK_EQ(r, 0);
    CHECK_EQ(dots, 2);
    CHECK_EQ(seen, count / 2 + 1);
    close_fd(fd);
}

/* The flag and generation ioctls; an immutable file cannot be opened for writing. */
static void flags(const char* w)
{
    long fd = make_file(at(w, "flagged"));
    unsigned int v = 0xdead;
    CHECK_EQ(ioctl(fd, 0x40046601, P(&v)), 0); /* get flags */
    CHECK_EQ(v, 0);
    v = 0x10 | 0x08 | 0x10000; /* immutable, synchronous; bits above 0xff are ignored */
    CHECK_EQ(ioctl(fd, 0x80046602, P(&v)), 0);
    CHECK_EQ(ioctl(fd, 0x40046601, P(&v)), 0);
    CHECK_EQ(v, 0x18);
    CHECK_EQ(err_of(open(P(at(w, "flagged")), O_WRONLY, 0)), -EACCES);
    v = 0;
    CHECK_EQ(ioctl(fd, 0x80046602, P(&v)), 0);
    CHECK_EQ(write(fd, "x", 1), 1);
    v = 1234;
    CHECK_EQ(ioctl(fd, 0x80047602, P(&v)), 0); /* set generation */
    v = 0;
    CHECK_EQ(ioctl(fd, 0x40047601, P(&v)), 0);
    CHECK_EQ(v, 1234);
    CHECK_EQ(err_of(ioctl(fd, 0x40046601, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, 0x6699, 0)), -ENOTTY);
    close_fd(fd);
    CHECK_EQ(unlink(P(at(w, "flagged"))), 0);
}

static void volume(const char* d, unsigned long bs)
{
    struct statfs_record before, after;
    CHECK_EQ(statfs(P(d), P(&before)), 0);
    CHECK_EQ(before.f_bsize, (int)bs);
    CHECK_EQ(before.f_type, 0xEF53);
    CHECK_EQ(st_of(at(d, "big.bin")).st_size, 300000);
    static char w[64]; /* kept: at() reuses its buffers */
    memcpy(w, at(d, "w"), strlen(d) + 3);
    CHECK_EQ(mkdir(P(w), 0755), 0);
    CHECK_EQ(st_of(w).st_nlink, 2);
    mapped_files(w, bs);
    truncation(w, bs);
    names(d, w);
    flags(w);
    many_names(d, bs);
    CHECK_EQ(statfs(P(d), P(&after)), 0);
    CHECK(after.f_bfree < before.f_bfree);
    CHECK(after.f_ffree < before.f_ffree);
    long fd = open(P(at(w, "dense")), O_RDONLY, 0);
    CHECK_EQ(fsync(fd), 0);
    close_fd(fd);
    sync();
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        volume("/e2a", 1024);
        volume("/e2b", 4096);
        return test_result();
    }
    roomy = 1;
    for (int i = 1; i < argc; i++) {
        struct statfs_record sf;
        CHECK_EQ(statfs(P(argv[i]), P(&sf)), 0);
        printf("%s: %d-byte blocks\n", argv[i], sf.f_bsize);
        volume(argv[i], (unsigned long)sf.f_bsize);
    }
    return test_result();
}
