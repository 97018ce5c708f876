/* getdents and the old readdir into buffers that cannot take a record, on
 * a directory of every file system: testfs (the root), ext2 (/e2a), FAT12
 * through vfat on a RAM disk (its root, whose "." and ".." are made up,
 * and a subdirectory), /proc's root, a process directory and its fd
 * directory. One table of buffers and sizes: 0, 1, less than one record,
 * exactly one record, a negative size, null, an unmapped page, a kernel
 * address, a read-only page, and a buffer whose second record runs into
 * an unmapped page. Each call must return (a file system that loops on a
 * refused record stops the machine), with the error the table gives or
 * a count of whole records, and the position must not move past anything
 * not delivered: the calls that follow give every remaining name once, in
 * order. Each case runs from the start of the directory and again after
 * one record was read. FAT's both-names ioctl, which reads one entry, is
 * held to the same. */
#include <abi/dirent.h>
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096
#define MAX_NAMES 80

struct listing {
    int n;
    char names[MAX_NAMES][64];
};

static char good[PAGE] __attribute__((aligned(PAGE)));
static char* readonly; /* a page mapped read-only */
static char* edge;     /* the end of a page followed by an unmapped one */

/* Appends the names of r bytes of records at buf; false when they do not
 * parse as whole records. */
static int take_records(struct listing* l, const char* buf, long r)
{
    for (long at = 0; at < r;) {
        const struct dirent* d = (const struct dirent*)(buf + at);
        if (d->d_reclen < DIRENT_RECLEN(0) || at + d->d_reclen > r)
            return 0;
        if (l->n < MAX_NAMES) {
            unsigned long n = strlen(d->d_name);
            if (n >= sizeof l->names[0])
                n = sizeof l->names[0] - 1;
            memcpy(l->names[l->n], d->d_name, n);
            l->names[l->n][n] = 0;
        }
        l->n++;
        at += d->d_reclen;
    }
    return 1;
}

/* Reads to the end with a good buffer; bounded, so a loop is a failure. */
static void read_rest(long fd, struct listing* l)
{
    for (int calls = 0; calls < 200; calls++) {
        long r = getdents(fd, P(good), sizeof good);
        if (r <= 0) {
            CHECK_EQ(r, 0);
            return;
        }
        CHECK(take_records(l, good, r));
    }
    CHECK(!"getdents never reached the end");
}

static void list_all(const char* dir, struct listing* l)
{
    l->n = 0;
    long fd = open(P(dir), O_RDONLY, 0);
    CHECK(fd >= 0);
    read_rest(fd, l);
    close_fd(fd);
}

static int same(const struct listing* a, const struct listing* b)
{
    if (a->n != b->n)
        return 0;
    for (int i = 0; i < a->n && i < MAX_NAMES; i++)
        if (strcmp(a->names[i], b->names[i]))
            return 0;
    return 1;
}

enum size_kind { FIXED, ONE_RECORD, UNDER_ONE, SECOND_UNMAPPED };

struct bad_case {
    const char* what;
    char** buf; /* where the buffer's address is kept */
    long fixed; /* a fixed buffer address when buf is null */
    enum size_kind kind;
    long size;
    int err;    /* the error, or 0: a count of whole records */
    int old;    /* also through the old readdir (which takes one record) */
};

static char* good_p = good;

static const struct bad_case cases[] = {
    {"size 0", &good_p, 0, FIXED, 0, EINVAL, 0},
    {"size 1", &good_p, 0, FIXED, 1, EINVAL, 0},
    {"size 5", &good_p, 0, FIXED, 5, EINVAL, 0},
    {"one byte short of a record", &good_p, 0, UNDER_ONE, 0, EINVAL, 0},
    {"exactly one record", &good_p, 0, ONE_RECORD, 0, 0, 1},
    {"size -1", &good_p, 0, FIXED, -1, EINVAL, 0},
    {"null", 0, 0, FIXED, PAGE, EFAULT, 1},
    {"unmapped page 0x1000", 0, 0x1000, FIXED, PAGE, EFAULT, 1},
    {"kernel address", 0, (long)0x80000000UL, FIXED, PAGE, EFAULT, 1},
    {"read-only page", &readonly, 0, FIXED, PAGE, EFAULT, 1},
    {"second record unmapped", &edge, 0, SECOND_UNMAPPED, PAGE, 0, 0},
};

static int failures_before;

static void report(const char* dir, const char* call, const struct bad_case* c, int start)
{
    if (test_failures != failures_before)
        printf("  in %s, %s, %s, from entry %d\n", dir, call, c->what, start);
    failures_before = test_failures;
}

/* One case on one directory through getdents (old = 0) or readdir. */
static void run_case(const char* dir, const struct listing* all, const struct bad_case* c, int start, int old)
{
    if (start >= all->n)
        return;
    struct listing got = {0};
    long fd = open(P(dir), O_RDONLY, 0);
    CHECK(fd >= 0);
    if (start) {
        long r = getdents(fd, P(good), DIRENT_RECLEN(strlen(all->names[0])));
        CHECK_EQ(r, DIRENT_RECLEN(strlen(all->names[0])));
        CHECK(take_records(&got, good, r > 0 ? r : 0));
    }
    long one = DIRENT_RECLEN(strlen(all->names[start]));
    char* buf = c->buf ? *c->buf : (char*)c->fixed;
    if (c->kind == SECOND_UNMAPPED)
        buf -= one + 8; /* the next record's length field is on the unmapped page */
    long size = c->kind == ONE_RECORD ? one : c->kind == UNDER_ONE ? one - 1 : c->size;
    errno = 0;
    long r = old ? readdir(fd, P(buf), 1) : getdents(fd, P(buf), size);
    if (c->err) {
        CHECK_EQ(r, -1);
        CHECK_EQ(errno, c->err);
    } else if (old) {
        CHECK_EQ(r, 1);
        const struct old_dirent* d = (const struct old_dirent*)buf;
        CHECK_EQ(d->d_namlen, strlen(all->names[start]));
        CHECK(!strcmp(d->d_name, all->names[start]));
        memcpy(got.names[got.n++], d->d_name, d->d_namlen + 1);
    } else {
        CHECK_EQ(r, one); /* the record that fits, not the error of the next */
        if (r > 0)
            CHECK(take_records(&got, buf, r));
    }
    read_rest(fd, &got);
    close_fd(fd);
    CHECK(same(&got, all));
    report(dir, old ? "readdir" : "getdents", c, start);
}

static void check_dir(const char* dir)
{
    struct listing all;
    list_all(dir, &all);
    CHECK(all.n >= 3);
    printf("%s: %d entries\n", dir, all.n);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        for (int start = 0; start < 2; start++) {
            run_case(dir, &all, &cases[i], start, 0);
            if (cases[i].old)
                run_case(dir, &all, &cases[i], start, 1);
        }
}

/* dir + "/" + name + the decimal number n (none when n < 0). */
static const char* path_of(const char* dir, const char* name, long n)
{
    static char path[200];
    unsigned long a = strlen(dir), b = strlen(name);
    memcpy(path, dir, a);
    path[a] = '/';
    memcpy(path + a + 1, name, b);
    char* o = path + a + 1 + b;
    if (n >= 0) {
        char digits[12];
        int k = 0;
        do
            digits[k++] = (char)('0' + n % 10);
        while (n /= 10);
        while (k)
            *o++ = digits[--k];
    }
    *o = 0;
    return path;
}

/* FAT's own one-entry read (both names, two 268-byte records) into an
 * area whose second record runs into an unmapped page: EFAULT, and the
 * entry is not lost. */
static void check_fat_ioctl(const char* dir)
{
    struct listing all, got = {0};
    list_all(dir, &all);
    long fd = open(P(dir), O_RDONLY, 0);
    CHECK(fd >= 0);
    errno = 0;
    CHECK_EQ(ioctl(fd, 0x40187201, P(edge - 270)), -1);
    CHECK_EQ(errno, EFAULT);
    read_rest(fd, &got);
    close_fd(fd);
    CHECK(same(&got, &all));
    if (test_failures != failures_before)
        printf("  in %s, the both-names ioctl\n", dir);
    failures_before = test_failures;
}

/* count files in dir whose names are long enough to fill several blocks
 * of a small-block volume */
static void fill_dir(const char* dir, int count)
{
    CHECK_EQ(mkdir(P(dir), 0755), 0);
    for (int i = 0; i < count; i++) {
        long fd = open(P(path_of(dir, "entry of the table, number ", i)), O_WRONLY | O_CREAT, 0644);
        CHECK(fd >= 0);
        close_fd(fd);
    }
}

static void empty_dir(const char* dir, int count)
{
    for (int i = 0; i < count; i++)
        CHECK_EQ(unlink(P(path_of(dir, "entry of the table, number ", i))), 0);
    CHECK_EQ(rmdir(P(dir)), 0);
}

int main(void)
{
    /* descriptors 0-2 taken, so that no directory gets one whose writes
     * the launcher takes as output */
    for (long d; (d = open(P("/"), O_RDONLY, 0)) >= 0 && d < 2;)
        ;
    readonly = (char*)mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(readonly != (char*)-1);
    edge = (char*)mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(edge != (char*)-1);
    CHECK_EQ(munmap(P(edge + PAGE), PAGE), 0);
    edge += PAGE;

    fill_dir("/t_readdir", 20);
    check_dir("/t_readdir");
    empty_dir("/t_readdir", 20);

    fill_dir("/e2a/t_readdir", 40); /* 1 KB blocks: the entries fill two */
    check_dir("/e2a/t_readdir");
    empty_dir("/e2a/t_readdir", 40);

    long dev = fat12_ram_mount("/t_readdir_ram13", 13, "/t_readdir_fat", 0);
    fill_dir("/t_readdir_fat/sub dir", 12);
    for (int i = 0; i < 3; i++)
        close_fd(open(P(path_of("/t_readdir_fat", "FILE", i)), O_WRONLY | O_CREAT, 0644));
    check_dir("/t_readdir_fat");
    check_dir("/t_readdir_fat/sub dir");
    check_fat_ioctl("/t_readdir_fat");
    check_fat_ioctl("/t_readdir_fat/sub dir");
    fat12_ram_release(dev, "/t_readdir_ram13", "/t_readdir_fat");

    CHECK_EQ(mkdir(P("/t_readdir_proc"), 0755), 0);
    CHECK_EQ(mount(P("none"), P("/t_readdir_proc"), P("proc"), 0xC0ED0000, 0), 0);
    check_dir("/t_readdir_proc");
    static char pid_dir[64];
    memcpy(pid_dir, path_of("/t_readdir_proc", "", getpid()), sizeof pid_dir);
    check_dir(pid_dir);
    check_dir(path_of(pid_dir, "fd", -1));
    CHECK_EQ(umount(P("/t_readdir_proc")), 0);
    CHECK_EQ(rmdir(P("/t_readdir_proc")), 0);
    return test_result();
}
