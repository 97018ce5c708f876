/* FAT from user mode. Given mount points of "vfat" volumes that mkfs.fat
 * made and mtools filled (tests/boot/make_fat_disk.py: FAT12, FAT16,
 * FAT32), it reads every file back byte for byte and lists the
 * directories, then works in "Work Dir": files created, written, renamed
 * (over a file, a directory to another parent), truncated and deleted,
 * long names with their ~n aliases, case-insensitive lookups, directories
 * that grow by several clusters for one name, the names the volume
 * refuses. After the power-off check_fat_disk.py holds fsck.fat and
 * mdir/mtype to exactly what is left (the lists there follow this file).
 *
 * Without arguments (the test image without a disk) it makes a FAT12
 * volume on a RAM disk (1 KB transfers), runs the same work there and
 * reads it back after a fresh mount; it also checks that a block device
 * holding no FAT is refused, that "msdos" is no type of this system, and
 * the sizes FAT cannot store and writes that fail part way there: a write
 * past 4 GB - 1 is EFBIG and takes no cluster; one far past the end of the
 * small volume fills what there is and fails with ENOSPC, after which the
 * file keeps its size and every cluster comes back; one whose source
 * faults past the end leaves the file and the free count as they were. */
#include <abi/dirent.h>
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static unsigned char pattern(unsigned long i, unsigned long n)
{
    return (unsigned char)(i * 7 + n * 3 + (i >> 9));
}

static char path_buf[4][600];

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

static unsigned char buf[8192];

/* A file of n pattern bytes, written in pieces of odd sizes. */
static void put_file(const char* path, unsigned long n)
{
    long fd = open(P(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    for (unsigned long done = 0; done < n;) {
        unsigned long k = n - done < 1537 ? n - done : 1537;
        for (unsigned long i = 0; i < k; i++)
            buf[i] = pattern(done + i, n);
        CHECK_EQ(write(fd, buf, k), (long)k);
        done += k;
    }
    CHECK_EQ(close_fd(fd), 0);
}

/* The file holds exactly the first n bytes of a pattern file of size of. */
static void check_prefix(const char* path, unsigned long n, unsigned long of)
{
    long fd = open(P(path), O_RDONLY, 0);
    CHECK(fd >= 0);
    if (fd < 0) {
        printf("cannot open %s: %ld\n", path, err_of(fd));
        return;
    }
    unsigned long done = 0;
    long r;
    int bad = 0;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        for (long i = 0; i < r; i++)
            if (buf[i] != pattern(done + (unsigned long)i, of))
                bad++;
        done += (unsigned long)r;
    }
    CHECK_EQ(r, 0);
    CHECK_EQ(done, n);
    CHECK_EQ(bad, 0);
    if (done != n || bad)
        printf("%s: %lu bytes, %d wrong\n", path, done, bad);
    close_fd(fd);
}

static void check_file(const char* path, unsigned long n)
{
    check_prefix(path, n, n);
}

static struct stat_record st_of(const char* path)
{
    struct stat_record st;
    memset(&st, 0, sizeof st);
    CHECK_EQ(stat(P(path), P(&st)), 0);
    return st;
}

/* The names getdents gives (without "." and ".."), each once, equal the
 * count names listed (NUL-separated list ended by an empty name). */
static void check_names(const char* dir, const char* const* names, int count)
{
    static char dbuf[2048];
    static char seen[64];
    memset(seen, 0, sizeof seen);
    long fd = open(P(dir), O_RDONLY, 0);
    CHECK(fd >= 0);
    long r;
    int extra = 0, dots = 0;
    while ((r = getdents(fd, P(dbuf), sizeof dbuf)) > 0)
        for (long o = 0; o < r;) {
            struct dirent* e = (struct dirent*)(dbuf + o);
            o += e->d_reclen;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) {
                dots++;
                continue;
            }
            int found = 0;
            for (int i = 0; i < count; i++)
                if (!strcmp(e->d_name, names[i])) {
                    seen[i]++;
                    found = 1;
                }
            if (!found) {
                printf("%s: unexpected name \"%s\"\n", dir, e->d_name);
                extra++;
            }
        }
    CHECK_EQ(r, 0);
    CHECK_EQ(extra, 0);
    CHECK_EQ(dots, 2);
    for (int i = 0; i < count; i++) {
        if (seen[i] != 1)
            printf("%s: \"%s\" seen %d times\n", dir, names[i], seen[i]);
        CHECK_EQ(seen[i], 1);
    }
    close_fd(fd);
}

static char long255[256];

static void make_long255(char first)
{
    long255[0] = first;
    const char* alpha = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 1; i < 250; i++)
        long255[i] = alpha[(i - 1) % 36];
    memcpy(long255 + 250, ".long", 6);
}

/* What mtools put there (make_fat_disk.py's FILES). */
static void read_back(const char* d)
{
    static const struct {
        const char* name;
        unsigned long size;
    } files[] = {
        {"readme.txt", 100}, {"Long File Name.text", 3000}, {"UPPER.TXT", 1}, {"MixedCase.Txt", 513},
        {"dir1/sub dir/deep file with a long name.bin", 70000}, {"dir1/empty", 0},
        {"abcdefghijklmnopqrstuvwxyz0", 27}, {"big.bin", 262144},
    };
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++)
        check_file(at(d, files[i].name), files[i].size);
    make_long255('A');
    check_file(at(d, long255), 777);
    char name[64];
    for (int i = 0; i < 40; i++) {
        memcpy(name, "Many Files/file number 00.dat", 30);
        name[23] = (char)('0' + i / 10);
        name[24] = (char)('0' + i % 10);
        check_file(at(d, name), 100 + (unsigned long)i);
    }
    /* short names are shown in lower case; lookups ignore case */
    const char* root[] = {"dir1", "Many Files", "readme.txt", "Long File Name.text", "upper.txt", "MixedCase.Txt",
                          long255, "abcdefghijklmnopqrstuvwxyz0", "big.bin"};
    check_names(d, root, 9);
    check_file(at(d, "LONG FILE NAME.TEXT"), 3000);
    check_file(at(d, "longfi~1.tex"), 3000);
    check_file(at(d, "Readme.Txt."), 100); /* trailing dots are not part of a name */
    struct stat_record st = st_of(at(d, "dir1"));
    CHECK((st.st_mode & 0170000) == 0040000);
    CHECK_EQ(st.st_nlink, 3); /* ".", its entry, "sub dir"'s ".." */
}

static void expect_err(long r, long err, const char* what)
{
    if (err_of(r) != -err)
        printf("%s: %ld, not %ld\n", what, err_of(r), -err);
    CHECK_EQ(err_of(r), -err);
}

static void work(const char* d)
{
    const char* w = at(d, "Work Dir");
    static char wd[600];
    memcpy(wd, w, strlen(w) + 1);
    w = wd;
    CHECK_EQ(mkdir(P(w), 0755), 0);
    expect_err(mkdir(P(at(d, "WORK DIR")), 0755), EEXIST, "mkdir WORK DIR");

    put_file(at(w, "hello.txt"), 5000);
    put_file(at(w, "A Long Name For A File.data"), 3000);
    put_file(at(w, "readme.txt"), 100);
    expect_err(open(P(at(w, "README.TXT")), O_WRONLY | O_CREAT | O_EXCL, 0644), EEXIST, "README.TXT");
    put_file(at(w, "Long File Name 1.text"), 11);
    put_file(at(w, "Long File Name 2.text"), 12);
    put_file(at(w, "console"), 10);
    static const char* const refused[] = {"con.txt", "AUX", "lpt9.doc", "Con", "a*b", "q?", "x:y", "trail ",
                                          "back\\slash", "a<b", "p|q", "quote\"d"};
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++)
        expect_err(open(P(at(w, refused[i])), O_WRONLY | O_CREAT, 0644), EINVAL, refused[i]);
    char toolong[300];
    memset(toolong, 'n', 256);
    toolong[256] = 0;
    expect_err(open(P(at(w, toolong)), O_WRONLY | O_CREAT, 0644), EINVAL, "256 characters");

    /* rename to a long name and look it up in another case */
    CHECK_EQ(rename(P(at(w, "hello.txt")), P(at(w, "Hello World.txt"))), 0);
    expect_err(open(P(at(w, "hello.txt")), O_RDONLY, 0), ENOENT, "old name");
    check_file(at(w, "HELLO WORLD.TXT"), 5000);

    /* truncation: inside the first cluster, to nothing; growing is refused */
    put_file(at(w, "trunc one"), 10000);
    CHECK_EQ(truncate(P(at(w, "trunc one")), 1), 0);
    check_prefix(at(w, "trunc one"), 1, 10000);
    put_file(at(w, "trunc zero"), 4000);
    long fd = open(P(at(w, "trunc zero")), O_RDWR, 0);
    CHECK_EQ(ftruncate(fd, 0), 0);
    CHECK_EQ(write(fd, "", 0), 0);
    close_fd(fd);
    check_file(at(w, "trunc zero"), 0);
    expect_err(truncate(P(at(w, "trunc zero")), 100), EPERM, "growing truncate");

    /* a write past the end: the gap reads as zeros (a FAT file has no holes) */
    fd = open(P(at(w, "gap")), O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(lseek(fd, 3000, 0), 3000);
    CHECK_EQ(write(fd, "x", 1), 1);
    CHECK_EQ(lseek(fd, 0, 0), 0);
    CHECK_EQ(read(fd, buf, sizeof buf), 3001);
    int nonzero = 0;
    for (int i = 0; i < 3000; i++)
        nonzero += buf[i] != 0;
    CHECK_EQ(nonzero, 0);
    CHECK_EQ(buf[3000], 'x');
    close_fd(fd);
    CHECK_EQ(st_of(at(w, "gap")).st_size, 3001);
    CHECK_EQ(unlink(P(at(w, "gap"))), 0);

    /* directories: a file moved in, a directory moved under another parent */
    CHECK_EQ(mkdir(P(at(w, "Sub Directory")), 0755), 0);
    put_file(at(w, "to move.bin"), 8000);
    CHECK_EQ(rename(P(at(w, "to move.bin")), P(at(w, "Sub Directory/moved.bin"))), 0);
    CHECK_EQ(mkdir(P(at(w, "Dir To Move")), 0755), 0);
    put_file(at(w, "Dir To Move/inner.txt"), 600);
    CHECK_EQ(rename(P(at(w, "Dir To Move")), P(at(w, "Sub Directory/Moved Dir"))), 0);
    check_file(at(w, "Sub Directory/Moved Dir/inner.txt"), 600);
    CHECK_EQ(st_of(at(w, "Sub Directory")).st_nlink, 3);
    expect_err(rmdir(P(at(w, "Sub Directory"))), ENOTEMPTY, "rmdir non-empty");
    /* over an existing file */
    put_file(at(w, "victim"), 50);
    put_file(at(w, "replacement"), 70);
    CHECK_EQ(rename(P(at(w, "replacement")), P(at(w, "victim"))), 0);
    check_file(at(w, "victim"), 70);
    CHECK_EQ(unlink(P(at(w, "victim"))), 0);

    /* a directory of many long names; the first half deleted again */
    CHECK_EQ(mkdir(P(at(w, "many")), 0755), 0);
    char name[64];
    for (int i = 0; i < 40; i++) {
        memcpy(name, "many/file 00 of many", 21);
        name[10] = (char)('0' + i / 10);
        name[11] = (char)('0' + i % 10);
        put_file(at(w, name), 50 + (unsigned long)i);
    }
    for (int i = 0; i < 20; i++) {
        memcpy(name, "many/FILE 00 OF MANY", 21);
        name[10] = (char)('0' + i / 10);
        name[11] = (char)('0' + i % 10);
        CHECK_EQ(unlink(P(at(w, name))), 0);
    }
    /* one name of 21 slots where the last cluster has one free entry */
    CHECK_EQ(mkdir(P(at(w, "wide")), 0755), 0);
    for (int i = 1; i <= 13; i++) {
        memcpy(name, "wide/s00", 9);
        name[6] = (char)('0' + i / 10);
        name[7] = (char)('0' + i % 10);
        put_file(at(w, name), 1);
    }
    make_long255('B');
    static char widepath[300];
    memcpy(widepath, "wide/", 5);
    memcpy(widepath + 5, long255, 256);
    put_file(at(w, widepath), 1234);
    check_file(at(w, widepath), 1234);

    /* a directory made and removed; its entries go */
    CHECK_EQ(mkdir(P(at(w, "Gone Dir")), 0755), 0);
    put_file(at(w, "Gone Dir/x"), 5);
    CHECK_EQ(unlink(P(at(w, "Gone Dir/X"))), 0);
    CHECK_EQ(rmdir(P(at(w, "GONE DIR"))), 0);
    expect_err(rmdir(P(at(w, "console"))), ENOTDIR, "rmdir of a file");

    /* attributes: the mount's owner, modes from the umask */
    struct stat_record st = st_of(at(w, "console"));
    CHECK_EQ(chown(P(at(w, "console")), 1000, -1), -1);
    CHECK_EQ(errno, EPERM);
    CHECK_EQ(chmod(P(at(w, "console")), 0640), 0);
    st = st_of(at(w, "console"));
    CHECK_EQ(st.st_mode & 07777, 0755);

    const char* names[] = {"Hello World.txt", "A Long Name For A File.data", "readme.txt", "Long File Name 1.text",
                           "Long File Name 2.text", "console", "trunc one", "trunc zero", "Sub Directory", "many",
                           "wide"};
    check_names(w, names, 11);
    /* the directory ioctl: one record a call, the short name with the long one */
    long dfd = open(P(w), O_RDONLY, 0);
    CHECK(dfd >= 0);
    static char rec[2 * 268];
    int records = 0, found = 0;
    for (;;) {
        CHECK_EQ(ioctl(dfd, 0x40187201, P(rec)), 0);
        unsigned short short_len, long_len;
        memcpy(&short_len, rec + 8, 2);
        memcpy(&long_len, rec + 268 + 8, 2);
        if (!short_len || ++records > 100)
            break;
        if (!strcmp(rec + 268 + 10, "Hello World.txt")) {
            CHECK_EQ(long_len, 15);
            CHECK(!strcmp(rec + 10, "hellow~1.txt"));
            found++;
        }
        if (!strcmp(rec + 10, "readme.txt")) {
            CHECK_EQ(long_len, 0);
            found++;
        }
    }
    CHECK_EQ(records, 13); /* ".", ".." and the eleven names */
    CHECK_EQ(found, 2);
    close_fd(dfd);

    const char* sub[] = {"moved.bin", "Moved Dir"};
    check_names(at(w, "Sub Directory"), sub, 2);

    struct statfs_record sf;
    CHECK_EQ(statfs(P(d), P(&sf)), 0);
    CHECK_EQ(sf.f_type, 0x4D44);
    CHECK_EQ(sf.f_namelen, 260);
    sync();
}

static long free_clusters(const char* dir)
{
    struct statfs_record sf;
    CHECK_EQ(statfs(P(dir), P(&sf)), 0);
    return sf.f_bfree;
}

static long long size_of(const char* path)
{
    struct stat64_record st;
    memset(&st, 0, sizeof st);
    CHECK_EQ(stat64(P(path), P(&st), 0), 0);
    return st.st_size;
}

static long seek64(long fd, long long pos)
{
    long long res = 0;
    return err_of(llseek(fd, (long)(pos >> 32), (long)(pos & 0xffffffff), P(&res), 0));
}

/* On a volume of well under 3 MB. */
static void sizes(const char* dir)
{
    const char* path = at(dir, "sizes.bin");
    long fd = open(P(path), O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, "start", 5), 5);
    long before = free_clusters(dir);
    CHECK_EQ(seek64(fd, 5LL << 30), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -EFBIG);
    CHECK_EQ(seek64(fd, 0xFFFFFFFFLL), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -EFBIG);
    CHECK_EQ(free_clusters(dir), before);
    CHECK(size_of(path) == 5);

    CHECK_EQ(seek64(fd, 3000000), 0);
    CHECK_EQ(err_of(write(fd, "x", 1)), -ENOSPC);
    CHECK(size_of(path) == 5);
    CHECK_EQ(free_clusters(dir), before);

    char* page = (char*)mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(munmap(P(page + 4096), 4096), 0);
    CHECK_EQ(seek64(fd, 5), 0);
    CHECK_EQ(err_of(write(fd, page + 4096 - 100, 3000)), -EFAULT);
    CHECK(size_of(path) == 5);
    CHECK_EQ(free_clusters(dir), before);
    CHECK_EQ(munmap(P(page), 4096), 0);
    close_fd(fd);
    CHECK_EQ(unlink(P(path)), 0);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        /* descriptors 0-2 taken, so that no file of the volume becomes
         * one whose writes the launcher takes as output */
        for (long d; (d = open(P("/"), O_RDONLY, 0)) >= 0 && d < 2;)
            ;
        /* the memory disk's first partition holds a pattern, no FAT */
        mkdir(P("/fatnone"), 0755);
        long dev = 0x3c01;
        mknod(P("/dev/t_fat_tmda1"), 060600, dev);
        expect_err(mount(P("/dev/t_fat_tmda1"), P("/fatnone"), P("vfat"), 0xC0ED0000 | 1, 0), EINVAL,
                   "vfat on a patterned partition");
        expect_err(mount(P("/dev/t_fat_tmda1"), P("/fatnone"), P("msdos"), 0xC0ED0000 | 1, 0), ENODEV,
                   "msdos");
        unlink(P("/dev/t_fat_tmda1"));
        rmdir(P("/fatnone"));
        /* the workload on a FAT12 volume of a RAM disk (1 KB transfers),
         * and its results read again after a fresh mount */
        long fd = fat12_ram_mount("/t_fat_ram11", 11, "/fatram", "umask=022");
        struct statfs_record sf;
        CHECK_EQ(statfs(P("/fatram"), P(&sf)), 0);
        CHECK_EQ(sf.f_bsize, 1024);
        CHECK_EQ(sf.f_blocks, 506);
        sizes("/fatram");
        work("/fatram");
        CHECK_EQ(umount(P("/fatram")), 0);
        CHECK_EQ(err_of(mount(P("/t_fat_ram11"), P("/fatram"), P("vfat"), 0xC0ED0000 | 1, 0)), 0);
        const char* top[] = {"Work Dir"};
        check_names("/fatram", top, 1);
        check_file("/fatram/Work Dir/Hello World.txt", 5000);
        check_file("/fatram/Work Dir/Sub Directory/Moved Dir/inner.txt", 600);
        make_long255('B');
        check_file(at("/fatram/Work Dir/wide", long255), 1234);
        check_file("/fatram/Work Dir/many/FILE 39 OF MANY", 89);
        fat12_ram_release(fd, "/t_fat_ram11", "/fatram");
        return test_result();
    }
    for (int i = 1; i < argc; i++) {
        struct statfs_record sf;
        CHECK_EQ(statfs(P(argv[i]), P(&sf)), 0);
        printf("%s: %d-byte clusters, %d clusters\n", argv[i], sf.f_bsize, sf.f_blocks);
        read_back(argv[i]);
        work(argv[i]);
    }
    return test_result();
}
