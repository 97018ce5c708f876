/* /proc from a program: mounting it (twice, with owner options), the root's
 * listing, texts read whole and in odd pieces and at odd offsets, seeks,
 * stat and statfs, refused writes, missing names, bad and short user
 * buffers, umount; /proc/ide when the boot has the IDE disk (its texts, the
 * settings and config writes with bad input refused); and the cost of
 * reading one small text. */
#include <abi/dirent.h>
#include <abi/mman.h>
#include <abi/statfs.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L
#define PAGE 4096L

static char again[TEXT_MAX];

/* ---- the root directory ---- */

static const char* const root_names[] = {
    "cpuinfo", "devices", "partitions", "interrupts", "filesystems", "dma", "ioports",
    "cmdline", "locks",   "mounts",     "swaps",      "slabinfo",    "iomem", "execdomains",
    "modules", "ksyms",   "misc",       "self",       "net",         "fs",    "driver",
    "bus",     "ide",
};
#define NROOT (sizeof root_names / sizeof root_names[0])

static char names[64][24];
static unsigned int inos[64];

/* The listing through getdents with a buffer of size bytes; the count. */
static int list_dir(const char* path, long size)
{
    static char dbuf[4096];
    long fd = open(P(path), O_RDONLY, 0);
    CHECK(fd >= 0);
    int n = 0;
    long r;
    while ((r = getdents(fd, P(dbuf), size)) > 0)
        for (long o = 0; o < r && n < 64;) {
            struct dirent* e = (struct dirent*)(dbuf + o);
            int k = 0;
            for (; e->d_name[k] && k < 23; k++)
                names[n][k] = e->d_name[k];
            names[n][k] = 0;
            inos[n++] = e->d_ino;
            o += e->d_reclen;
        }
    CHECK_EQ(r, 0);
    close_fd(fd);
    return n;
}

static void root_listing(void)
{
    int n = list_dir("/proc", 4096);
    CHECK(n >= (int)NROOT + 2);
    CHECK(!strcmp(names[0], ".") && inos[0] == 1);
    CHECK(!strcmp(names[1], "..") && inos[1] == 1);
    for (unsigned i = 0; i < NROOT; i++) {
        int seen = 0;
        for (int k = 2; k < n; k++)
            if (!strcmp(names[k], root_names[i])) {
                seen++;
                CHECK(inos[k] >= 4096 && inos[k] < 8192);
            }
        if (seen != 1)
            printf("/proc/%s listed %d times\n", root_names[i], seen);
        CHECK_EQ(seen, 1);
    }
    /* Newest first: "bus" was made after "driver", "misc" after "cpuinfo". */
    int bus = -1, driver = -1;
    for (int k = 2; k < n; k++) {
        if (!strcmp(names[k], "bus"))
            bus = k;
        if (!strcmp(names[k], "driver"))
            driver = k;
    }
    CHECK(bus >= 0 && bus < driver);

    /* One record per call gives the same listing. */
    static char first[64][24];
    memcpy(first, names, sizeof first);
    CHECK_EQ(list_dir("/proc", DIRENT_RECLEN(11)), n);
    for (int k = 0; k < n; k++)
        CHECK(!strcmp(first[k], names[k]));
    long fd = open(P("/proc"), O_RDONLY, 0);
    static char rec[64];
    int count = 0;
    while (readdir(fd, P(rec), 1) == 1)
        count++;
    CHECK_EQ(count, n);
    /* A record that cannot be written. */
    CHECK_EQ(lseek(fd, 0, 0), 0);
    CHECK_ERR(getdents(fd, 16, 4096), EFAULT);
    CHECK_ERR(read(fd, text, 10), EISDIR);
    close_fd(fd);

    /* driver holds the clock's file. */
    n = list_dir("/proc/driver", 4096);
    CHECK_EQ(n, 3);
    CHECK(!strcmp(names[2], "rtc"));
}

/* ---- modes, links and statfs ---- */

static void modes(void)
{
    struct stat_record st = st_of("/proc", 1);
    CHECK_EQ(st.st_mode, 040555);
    CHECK_EQ(st.st_ino, 1);
    CHECK_EQ(st.st_uid, 0);
    CHECK(st.st_nlink >= 2 + 5); /* net, fs, driver, bus, ide */
    st = st_of("/proc/cpuinfo", 1);
    CHECK_EQ(st.st_mode, 0100444);
    CHECK_EQ(st.st_nlink, 1);
    CHECK_EQ(st.st_size, 0);
    CHECK(st.st_ino >= 4096 && st.st_ino < 8192);
    st = st_of("/proc/driver", 1);
    CHECK_EQ(st.st_mode, 040555);
    CHECK_EQ(st.st_nlink, 2);
    CHECK_EQ(st_of("/proc/ide", 1).st_mode, 040555);
    st = st_of("/proc/self", 0);
    CHECK_EQ(st.st_mode, 0120777);
    CHECK_EQ(st.st_size, 64);
    CHECK_EQ(st.st_nlink, 1);

    /* self reads as the caller's process id. */
    char link[32], want[16];
    long pid = getpid(), n = 0;
    char digits[16];
    do
        digits[n++] = (char)('0' + pid % 10);
    while (pid /= 10);
    for (long i = 0; i < n; i++)
        want[i] = digits[n - 1 - i];
    long r = readlink(P("/proc/self"), P(link), sizeof link);
    CHECK_EQ(r, n);
    CHECK(r == n && !memcmp(link, want, n));
    CHECK_EQ(readlink(P("/proc/self"), P(link), 1), 1);
    CHECK_ERR(readlink(P("/proc/self"), 16, 10), EFAULT);
    /* It leads to the caller's directory (t_proc_pid tries what is in it). */
    CHECK_EQ(stat(P("/proc/self"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 040555);
    CHECK_EQ(st.st_ino, ((unsigned long)getpid() << 16) | 2);

    struct statfs_record sf;
    memset(&sf, 0x55, sizeof sf);
    CHECK_EQ(statfs(P("/proc"), P(&sf)), 0);
    CHECK_EQ(sf.f_type, 0x9FA0);
    CHECK_EQ(sf.f_bsize, 1024);
    CHECK_EQ(sf.f_namelen, 255);
    CHECK_EQ(sf.f_bfree, 0);
    CHECK_EQ(sf.f_bavail, 0);
    CHECK_EQ(sf.f_ffree, 0);
}

/* ---- texts ---- */

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* "nodev\tNAME" or "\tNAME" */
static int filesystems_line(const char* l, int len)
{
    int skip = starts_with(l, "nodev\t") ? 6 : l[0] == '\t' ? 1 : -1;
    return skip > 0 && len > skip;
}

/* "%3i %s": a minor right-aligned in three columns, a blank, a name */
static int misc_line(const char* l, int len)
{
    int i = 0;
    while (i < 3 && l[i] == ' ')
        i++;
    if (i == 3 || !is_digit(l[i]))
        return 0;
    while (i < len && is_digit(l[i]))
        i++;
    return (i >= 3) && l[i] == ' ' && len > i + 1;
}

/* "%4d  %4d %10d %s" */
static int partitions_line(const char* l, int len)
{
    return len > 22 && is_digit(l[3]) && l[4] == ' ' && l[5] == ' ' && is_digit(l[9]) && l[10] == ' ' &&
           is_digit(l[20]) && l[21] == ' ';
}

/* "XXXX-XXXX : name", indented by two per nesting level */
static int ioports_line(const char* l, int len)
{
    int i = 0;
    while (l[i] == ' ')
        i++;
    return i % 2 == 0 && len > i + 12 && l[i + 4] == '-' && starts_with(l + i + 9, " : ");
}

static void texts(void)
{
    long n = read_text("/proc/filesystems");
    CHECK(n > 0);
    CHECK(has_line(text, "nodev\tproc\n"));
    CHECK(has_line(text, "\text2\n"));
    CHECK(lines_ok(text, filesystems_line));

    n = read_text("/proc/mounts");
    CHECK(has_line(text, "proc /proc proc rw 0 0\n"));
    CHECK(has_line(text, "/dev/root / "));

    n = read_text("/proc/misc");
    CHECK(n > 0);
    CHECK(lines_ok(text, misc_line));
    CHECK(has_line(text, "135 rtc\n"));

    n = read_text("/proc/partitions");
    CHECK(starts_with(text, "major minor  #blocks  name\n\n"));
    CHECK(lines_ok(text + 28, partitions_line));

    n = read_text("/proc/swaps");
    CHECK(starts_with(text, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n"));

    n = read_text("/proc/ioports");
    CHECK(n >= 0);
    CHECK(lines_ok(text, ioports_line));

    n = read_text("/proc/cmdline");
    CHECK(n > 1 && n <= 80 && text[n - 1] == '\n');
    for (long i = 0; i + 1 < n; i++)
        CHECK(text[i] != '\n');

    n = read_text("/proc/driver/rtc");
    CHECK(starts_with(text, "rtc_time\t: "));
}

/* Texts that do not change between two reads. */
static const char* const stable[] = {
    "/proc/cpuinfo", "/proc/filesystems", "/proc/partitions", "/proc/mounts",  "/proc/misc",
    "/proc/swaps",   "/proc/ioports",     "/proc/iomem",      "/proc/dma",     "/proc/execdomains",
    "/proc/devices", "/proc/cmdline",     "/proc/modules",    "/proc/locks",
};

static void pieces_and_offsets(void)
{
    static const long steps[] = {1, 7, 100, 511, 3071, 3072, 3073, 5000};
    for (unsigned f = 0; f < sizeof stable / sizeof stable[0]; f++) {
        long whole = read_in_steps(stable[f], text, 8192);
        CHECK(whole >= 0);
        for (unsigned s = 0; s < sizeof steps / sizeof steps[0]; s++) {
            long n = read_in_steps(stable[f], again, steps[s]);
            if (n != whole || memcmp(text, again, whole))
                printf("%s read %ld bytes at a time differs\n", stable[f], steps[s]);
            CHECK_EQ(n, whole);
        }
        /* A seek anywhere, then the rest. */
        long fd = open(P(stable[f]), O_RDONLY, 0);
        static const long at[] = {0, 1, 13, 100};
        for (unsigned a = 0; a < sizeof at / sizeof at[0]; a++) {
            if (at[a] > whole)
                continue;
            CHECK_EQ(lseek(fd, at[a], 0), at[a]);
            long r = read(fd, again, 8192);
            CHECK_EQ(r, whole - at[a]);
            CHECK(r < 0 || !memcmp(again, text + at[a], r));
            CHECK_EQ(lseek(fd, 0, 1), whole);
        }
        CHECK_EQ(read(fd, again, 100), 0); /* at the end */
        CHECK_EQ(lseek(fd, 5, 0), 5);
        CHECK_EQ(lseek(fd, 3, 1), 8);
        CHECK_ERR(lseek(fd, 0, 2), EINVAL);
        CHECK_ERR(lseek(fd, -9, 1), EINVAL);
        CHECK_EQ(lseek(fd, 0, 1), 8);
        CHECK_EQ(lseek(fd, whole + 1000, 0), whole + 1000);
        CHECK_EQ(read(fd, again, 100), 0); /* past the end */
        long long pos = 0;
        CHECK_EQ(llseek(fd, 1, 5, P(&pos), 0), 0); /* 2^32 + 5 is not 5 */
        CHECK_EQ(read(fd, again, 100), 0);
        close_fd(fd);
    }

    /* A 100-byte buffer at position 0 gets 100 bytes and moves the position by 100. */
    long fd = open(P("/proc/cpuinfo"), O_RDONLY, 0);
    CHECK_EQ(read(fd, again, 100), 100);
    CHECK_EQ(lseek(fd, 0, 1), 100);
    /* A huge count reads what there is. */
    CHECK_EQ(lseek(fd, 0, 0), 0);
    long whole = read(fd, again, 0x7fffffff);
    CHECK(whole > 100);
    CHECK_EQ(read(fd, again, (size_t)-1), 0);
    close_fd(fd);
}

static void bad_buffers(void)
{
    long fd = open(P("/proc/cpuinfo"), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_ERR(read(fd, (void*)16, 100), EFAULT);
    CHECK_ERR(read(fd, (void*)0x80000000, 100), EFAULT);
    CHECK_ERR(read(fd, (void*)0x7ffffff0, 100), EFAULT);
    CHECK_EQ(lseek(fd, 0, 1), 0); /* nothing was read */

    /* A buffer that runs into an unmapped page takes at most what fits, and
     * the position moves by as much; the copy routine counts only whole
     * steps, so nothing at all (EFAULT) is a right answer too. */
    long area = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area > 0);
    CHECK_EQ(munmap(area + PAGE, PAGE), 0);
    char* tail = (char*)(area + PAGE - 300);
    long got = err_of(read(fd, tail, 500));
    CHECK(got == -EFAULT || (got > 0 && got <= 300));
    CHECK_EQ(lseek(fd, 0, 1), got < 0 ? 0 : got);
    read_text("/proc/cpuinfo");
    CHECK(got < 0 || !memcmp(tail, text, got));
    got = err_of(read(fd, tail + 280, 20));
    CHECK_EQ(got, 20); /* a piece that fits */
    CHECK_EQ(munmap(area, PAGE), 0);
    close_fd(fd);
}

/* ---- writes and missing names ---- */

static void refused_as_user(void)
{
    CHECK_ERR(open(P("/proc/cpuinfo"), O_WRONLY, 0), EACCES);
    CHECK_ERR(open(P("/proc/mounts"), O_RDWR, 0), EACCES);
    CHECK_ERR(mount(P("proc"), P("/proc"), P("proc"), MGC, 0), EPERM);
    CHECK(read_text("/proc/filesystems") > 0);
}

static void writes_and_names(void)
{
    /* Root may open a read-only text for writing; the write is refused. */
    long fd = open(P("/proc/cpuinfo"), O_WRONLY, 0);
    CHECK(fd >= 0);
    CHECK_ERR(write(fd, "x", 1), EIO);
    close_fd(fd);
    fd = open(P("/proc/partitions"), O_RDWR, 0);
    CHECK_ERR(write(fd, "0 0 0 x\n", 8), EIO);
    CHECK_EQ(read(fd, text, 28), 28);
    close_fd(fd);
    run_as_user(refused_as_user);

    CHECK_ERR(open(P("/proc/nonexistent"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/cpuinfo2"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/cpuinf"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/driver/none"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/cpuinfo/x"), O_RDONLY, 0), ENOTDIR);
    CHECK_ERR(open(P("/proc/1/nonexistent"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/01"), O_RDONLY, 0), ENOENT);
    /* Nothing is made or removed by name. */
    CHECK_ERR(open(P("/proc/new"), O_CREAT | O_WRONLY, 0644), ENOENT);
    CHECK_ERR(mkdir(P("/proc/dir"), 0755), ENOENT);
    CHECK_ERR(unlink(P("/proc/cpuinfo")), EPERM);
    CHECK_ERR(rmdir(P("/proc/driver")), EPERM);
    struct stat_record st;
    CHECK_ERR(stat(P("/proc/nonexistent"), P(&st)), ENOENT);
}

/* ---- more mounts ---- */

static void mounts(void)
{
    CHECK_EQ(mkdir(P("/proc2"), 0755), 0);
    /* The same tree on every mount, owned by whom the options say. */
    CHECK_EQ(mount(P("proc"), P("/proc2"), P("proc"), MGC, P("uid=500,gid=0x64")), 0);
    struct stat_record a = st_of("/proc/cpuinfo", 1), b = st_of("/proc2/cpuinfo", 1);
    CHECK_EQ(b.st_ino, a.st_ino);
    CHECK(a.st_dev != b.st_dev);
    struct stat_record r = st_of("/proc2", 1);
    CHECK_EQ(r.st_uid, 500);
    CHECK_EQ(r.st_gid, 100);
    CHECK_ERR(mount(P("proc"), P("/proc2"), P("proc"), MGC, 0), EBUSY);
    CHECK_EQ(umount(P("/proc2")), 0);
    /* A number with letters after it ends the options. */
    CHECK_EQ(mount(P("proc"), P("/proc2"), P("proc"), MGC, P("uid=500x,gid=100")), 0);
    r = st_of("/proc2", 1);
    CHECK_EQ(r.st_uid, 500);
    CHECK_EQ(r.st_gid, 0);
    CHECK_EQ(umount(P("/proc2")), 0);
    CHECK_EQ(mount(P("proc"), P("/proc2"), P("proc"), MGC, P("mode=1,uid=7")), 0);
    CHECK_EQ(st_of("/proc2", 1).st_uid, 0);
    /* Busy while a file is open. */
    long fd = open(P("/proc2/cpuinfo"), O_RDONLY, 0);
    CHECK_ERR(umount(P("/proc2")), EBUSY);
    close_fd(fd);
    CHECK_EQ(umount(P("/proc2")), 0);
    CHECK_EQ(rmdir(P("/proc2")), 0);
}

/* ---- /proc/ide, on a boot with the IDE disk ---- */

static void ide_files(void);

/* ---- speed ---- */

static void speed(void)
{
    read_speed("/proc/filesystems");
}

int main(void)
{
    CHECK_EQ(mount(P("proc"), P("/proc"), P("proc"), MGC, 0), 0);
    root_listing();
    modes();
    texts();
    pieces_and_offsets();
    bad_buffers();
    writes_and_names();
    mounts();
    ide_files();
    speed();
    CHECK_EQ(umount(P("/proc")), 0);
    CHECK_ERR(open(P("/proc/cpuinfo"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(umount(P("/proc")), EINVAL);
    return test_result();
}

static int hex4(const char* p)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

static long write_text(const char* path, const char* t)
{
    long fd = open(P(path), O_WRONLY, 0);
    if (fd < 0)
        return -errno;
    long r = err_of(write(fd, t, strlen(t)));
    close_fd(fd);
    return r;
}

/* The settings line of name, or null. */
static const char* setting_line(const char* settings, const char* name)
{
    int len = strlen(name);
    for (const char* p = line_of(settings, name); p;) {
        if (p[len] == ' ')
            return p;
        const char* end = strchr(p, '\n');
        p = end ? line_of(end + 1, name) : 0;
    }
    return 0;
}

static void ide_not_root(void)
{
    CHECK_ERR(open(P("/proc/ide/hda/settings"), O_RDONLY, 0), EACCES);
    CHECK_ERR(open(P("/proc/ide/hda/identify"), O_RDONLY, 0), EACCES);
    CHECK_ERR(open(P("/proc/ide/ide0/config"), O_WRONLY, 0), EACCES);
    CHECK(read_text("/proc/ide/hda/model") > 0);
}

/* The IDE disk of tests/boot/ide_disk.sfdisk: 16128 sectors, CHS 16/16/63. */
static void ide_disk_files(void)
{
    read_text("/proc/partitions");
    CHECK(has_line(text, "   3     0       8064 hda\n"));
    CHECK(has_line(text, "   3     1       2016 hda1\n"));
    CHECK(has_line(text, "   3     5       3000 hda5\n"));
    CHECK(has_line(text, "   3     6       2952 hda6\n"));
    read_text("/proc/ioports");
    CHECK(has_line(text, "01f0-01f7 : ide0\n"));
    CHECK(has_line(text, "03f6-03f6 : ide0\n"));

    int n = list_dir("/proc/ide", 4096);
    CHECK_EQ(n, 5);
    static const char* const top[] = {"drivers", "ide0", "hda"};
    for (unsigned i = 0; i < 3; i++) {
        int seen = 0;
        for (int k = 2; k < n; k++)
            seen += !strcmp(names[k], top[i]);
        CHECK_EQ(seen, 1);
    }
    char link[32];
    CHECK_EQ(readlink(P("/proc/ide/hda"), P(link), sizeof link), 8);
    CHECK(!memcmp(link, "ide0/hda", 8));
    CHECK_EQ(st_of("/proc/ide/hda", 0).st_mode, 0120777);
    CHECK_EQ(st_of("/proc/ide/hda", 1).st_mode, 040555);
    CHECK_EQ(st_of("/proc/ide/ide0", 1).st_nlink, 3);

    struct {
        const char* path;
        const char* text;
        unsigned int mode;
    } const files[] = {
        {"/proc/ide/ide0/channel", "0\n", 0100444},
        {"/proc/ide/ide0/config", "(none)\n", 0100644},
        {"/proc/ide/ide0/mate", "(none)\n", 0100444},
        {"/proc/ide/ide0/model", "(none)\n", 0100444},
        {"/proc/ide/hda/driver", "ide-disk version 1.09\n", 0100444}, /* writable all the same */
        {"/proc/ide/hda/media", "disk\n", 0100444},
        {"/proc/ide/hda/model", "TAMRO EMULATED DISK\n", 0100444},
        {"/proc/ide/hda/capacity", "16128\n", 0100444},
        {"/proc/ide/hda/cache", "32\n", 0100444},
        {"/proc/ide/hda/geometry", "physical     16/16/63\nlogical      16/16/63\n", 0100444},
        {"/proc/ide/hda/smart_values", "", 0100400},
        {"/proc/ide/hda/smart_thresholds", "", 0100400},
    };
    for (unsigned i = 0; i < sizeof files / sizeof files[0]; i++) {
        long len = read_in_steps(files[i].path, text, 3);
        if (len < 0 || strcmp(text, files[i].text))
            printf("%s reads \"%s\" (%ld)\n", files[i].path, len < 0 ? "" : text, len);
        CHECK(len >= 0 && !strcmp(text, files[i].text));
        CHECK_EQ(st_of(files[i].path, 1).st_mode, files[i].mode);
        CHECK_EQ(st_of(files[i].path, 1).st_nlink, 1);
    }
    CHECK_EQ(st_of("/proc/ide/hda/identify", 1).st_mode, 0100400);
    CHECK_EQ(st_of("/proc/ide/hda/settings", 1).st_mode, 0100600);

    /* identify: the drive's 256 words, eight to a line; the geometry words. */
    long len = read_in_steps("/proc/ide/hda/identify", text, 100);
    CHECK_EQ(len, 32 * 40);
    int shape = 1;
    for (long i = 0; i < len; i++)
        shape &= (i % 5 == 4) ? text[i] == ((i % 40 == 39) ? '\n' : ' ') : hex4(text + i - i % 5) >= 0;
    CHECK(shape);
    CHECK_EQ(hex4(text + 5), 16);  /* word 1: cylinders */
    CHECK_EQ(hex4(text + 15), 16); /* word 3: heads */
    CHECK_EQ(hex4(text + 30), 63); /* word 6: sectors */
    CHECK_EQ(hex4(text + 3 * 40 + 3 * 5), ('T' << 8) | 'A'); /* word 27: the model's first two letters */
    int max_mult = hex4(text + 5 * 40 + 7 * 5) & 0xff; /* word 47 */
    CHECK(max_mult > 0);

    /* settings: the header, one line per setting, shown scaled. */
    read_text("/proc/ide/hda/settings");
    CHECK(starts_with(text, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n----\t\t\t-----\t\t---\t\t---\t\t----\n"));
    const char* nowerr = setting_line(text, "nowerr");
    CHECK(nowerr && starts_with(nowerr, "nowerr                  0               0               1               rw\n"));
    /* multcount is shown halved, its maximum too. */
    const char* mult = setting_line(text, "multcount");
    CHECK(mult && starts_with(mult, "multcount               0               0               "));
    int shown_max = 0;
    for (const char* p = mult ? mult + 56 : ""; is_digit(*p); p++)
        shown_max = shown_max * 10 + (*p - '0');
    CHECK_EQ(shown_max, max_mult / 2);
    CHECK_EQ(write_text("/proc/ide/hda/settings", "nowerr:1"), 8);
    read_text("/proc/ide/hda/settings");
    nowerr = setting_line(text, "nowerr");
    CHECK(nowerr && starts_with(nowerr, "nowerr                  1  "));
    /* Nothing applies when one item is bad. */
    static const char* const bad_settings[] = {
        "multcount:8 nowerr:x", "nowerr:0 bogus:1", "nowerr", "nowerr:0x", "nowerr:0,", ":1",
    };
    for (unsigned i = 0; i < sizeof bad_settings / sizeof bad_settings[0]; i++)
        CHECK_ERR(write_text("/proc/ide/hda/settings", bad_settings[i]), EINVAL);
    read_text("/proc/ide/hda/settings");
    CHECK(starts_with(setting_line(text, "nowerr"), "nowerr                  1  "));
    CHECK(starts_with(setting_line(text, "multcount"), "multcount               0  "));
    CHECK_EQ(write_text("/proc/ide/hda/settings", "  nowerr:0\n"), 9); /* less the leading blanks */
    read_text("/proc/ide/hda/settings");
    CHECK(starts_with(setting_line(text, "nowerr"), "nowerr                  0  "));

    /* config: register writes, each item checked first. */
    static const char* const bad_config[] = {
        "R1f6:a", "P1f6:0a", "X1f6:0a", "R:0a", "R12345:0a", "R1f6 0a", "R1f6:0a0", "R1f6:a0x", "R1f6:a0 R1f6:1",
        "R1f1:1234", "R1f2:12345678", /* a halfword or word access must be aligned */
    };
    for (unsigned i = 0; i < sizeof bad_config / sizeof bad_config[0]; i++)
        CHECK_ERR(write_text("/proc/ide/ide0/config", bad_config[i]), EINVAL);
    CHECK_EQ(write_text("/proc/ide/ide0/config", "R1f6:a0"), 7);
    CHECK_EQ(write_text("/proc/ide/ide0/config", "r1F6:A0 \n"), 9);

    /* driver: the disk's subdriver bound again by its name, which is taken
     * as it stands (with a newline it is another name, but the disk gets
     * its subdriver back all the same). */
    CHECK_EQ(write_text("/proc/ide/hda/driver", " ide-disk"), 8);
    CHECK_ERR(write_text("/proc/ide/hda/driver", "ide-nothing"), EINVAL);
    CHECK_ERR(write_text("/proc/ide/hda/driver", "ide-disk\n"), EINVAL);
    read_text("/proc/ide/hda/driver");
    CHECK(!strcmp(text, "ide-disk version 1.09\n"));
    read_text("/proc/ide/hda/capacity");
    CHECK(!strcmp(text, "16128\n"));

    /* Writes refused: read-only files, bad buffers, input past a page. */
    CHECK_ERR(write_text("/proc/ide/hda/model", "x"), EIO);
    long fd = open(P("/proc/ide/hda/settings"), O_WRONLY, 0);
    CHECK_ERR(write(fd, (void*)16, 5), EFAULT);
    static char big[5000];
    memset(big, ' ', sizeof big);
    CHECK_ERR(write(fd, big, sizeof big), EINVAL);
    close_fd(fd);
    run_as_user(ide_not_root);
    printf("/proc/ide on the IDE disk\n");
}

static void ide_files(void)
{
    read_text("/proc/ide/drivers");
    CHECK(!strcmp(text, "ide-disk version 1.09\n"));
    /* The IDE disk is there when the partitions list it. */
    read_text("/proc/partitions");
    if (contains(text, " hda\n")) {
        ide_disk_files();
        return;
    }
    CHECK_EQ(list_dir("/proc/ide", 4096), 3);
    CHECK_ERR(open(P("/proc/ide/ide0"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P("/proc/ide/hda"), O_RDONLY, 0), ENOENT);
}
