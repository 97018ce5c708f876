/* /proc/<pid> from a program: the root's process listing, /proc/self, the
 * directory's names and modes, the texts stat, status, statm, cmdline,
 * environ and maps checked field by field against what the program knows
 * (its ids, its arguments and environment as it execs itself, the areas it
 * maps, its signal settings), the links cwd, root, exe and fd/N, mem read
 * and written (by the process itself and by the tracer of a stopped
 * child), a name with a newline, names that do not exist, another user's refusals, a process
 * that exits and is reaped while its files are open, bad buffers, refused
 * writes; and the cost of reading /proc/self/stat. */
#include <abi/dirent.h>
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/sysinfo.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L
#define PAGE 4096L

static char* utoa(char* buf, unsigned long v, int base)
{
    char digits[16];
    int n = 0;
    do
        digits[n++] = "0123456789abcdef"[v % base];
    while (v /= base);
    while (n)
        *buf++ = digits[--n];
    *buf = 0;
    return buf;
}

/* The decimal text of v in buf. */
static char* num(char* buf, unsigned long v)
{
    utoa(buf, v, 10);
    return buf;
}

static char* path_of(char* buf, long pid, const char* file)
{
    char* p = buf;
    memcpy(p, "/proc/", 6);
    p = utoa(p + 6, (unsigned long)pid, 10);
    if (file) {
        *p++ = '/';
        int n = strlen(file);
        memcpy(p, file, n + 1);
    }
    return buf;
}

static unsigned long fake_ino(long pid, unsigned type)
{
    return ((unsigned long)pid << 16) | type;
}

/* ---- listings ---- */

static char names[128][24];
static unsigned int inos[128];

static int list_dir(const char* path, long size)
{
    static char dbuf[4096];
    long fd = open(P(path), O_RDONLY, 0);
    if (fd < 0)
        return -errno;
    int n = 0;
    long r;
    while ((r = getdents(fd, P(dbuf), size)) > 0)
        for (long o = 0; o < r && n < 128;) {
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

static int listed(int n, const char* name, unsigned long ino)
{
    int seen = 0;
    for (int k = 0; k < n; k++)
        if (!strcmp(names[k], name) && inos[k] == ino)
            seen++;
    return seen;
}

static const char* const base_names[] = {"fd",   "environ", "status", "cmdline", "stat", "statm",
                                         "maps", "mem",     "cwd",    "root",    "exe"};
static const unsigned base_types[] = {8, 9, 3, 10, 11, 12, 13, 4, 5, 6, 7};
static const unsigned base_modes[] = {040500,  0100400, 0100444, 0100444, 0100444, 0100444,
                                      0100444, 0100600, 0120777, 0120777, 0120777};

static void directories(void)
{
    long me = getpid(), parent = getppid();
    char path[64], link[32];
    /* The root lists every process after the registered entries. */
    int n = list_dir("/proc", 4096);
    CHECK_EQ(listed(n, num(link, me), fake_ino(me, 2)), 1);
    CHECK_EQ(listed(n, num(link, parent), fake_ino(parent, 2)), 1);
    CHECK_EQ(listed(n, "1", fake_ino(1, 2)), 1);
    /* One record per call gives the same names. */
    CHECK_EQ(list_dir("/proc", DIRENT_RECLEN(11)), n);
    CHECK_EQ(listed(n, num(link, me), fake_ino(me, 2)), 1);

    /* self leads to the caller's own directory. */
    CHECK_EQ(readlink(P("/proc/self"), P(link), sizeof link), strlen(num(path, me)));
    CHECK(!memcmp(link, path, strlen(path)));
    struct stat_record st = st_of("/proc/self", 1);
    CHECK_EQ(st.st_mode, 040555);
    CHECK_EQ(st.st_ino, fake_ino(me, 2));
    CHECK_EQ(st.st_nlink, 3);
    CHECK_EQ(st.st_uid, 0);
    CHECK_EQ(st_of(path_of(path, me, 0), 1).st_ino, fake_ino(me, 2));

    n = list_dir("/proc/self", 4096);
    CHECK_EQ(n, 13);
    CHECK(!strcmp(names[0], ".") && inos[0] == fake_ino(me, 2));
    CHECK(!strcmp(names[1], "..") && inos[1] == 1);
    for (int i = 0; i < 11 && i + 2 < n; i++) {
        if (strcmp(names[i + 2], base_names[i]))
            printf("entry %d is %s, not %s\n", i, names[i + 2], base_names[i]);
        CHECK(!strcmp(names[i + 2], base_names[i]));
        CHECK_EQ(inos[i + 2], fake_ino(me, base_types[i]));
        st = st_of(path_of(path, me, base_names[i]), 0);
        CHECK_EQ(st.st_mode, base_modes[i]);
        CHECK_EQ(st.st_ino, fake_ino(me, base_types[i]));
    }
    CHECK_EQ(st_of("/proc/self/fd", 1).st_nlink, 2);
    CHECK_EQ(list_dir("/proc/self", DIRENT_RECLEN(7)), 13);

    /* Names that are no process. */
    static const char* const bad[] = {"/proc/0", "/proc/00", "/proc/01", "/proc/65536", "/proc/99999",
                                      "/proc/-1", "/proc/1x", "/proc/self/nothing", "/proc/self/fd/x",
                                      "/proc/self/statx", "/proc/self/fd/32768"};
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        if (err_of(open(P(bad[i]), O_RDONLY, 0)) != -ENOENT)
            printf("%s opens\n", bad[i]);
        CHECK_ERR(open(P(bad[i]), O_RDONLY, 0), ENOENT);
    }
    CHECK_ERR(open(P("/proc/self/status/x"), O_RDONLY, 0), ENOTDIR);
    CHECK_ERR(mkdir(P("/proc/self/new"), 0755), ENOENT);
    CHECK_ERR(unlink(P("/proc/self/status")), EACCES); /* the directory is immutable */
    CHECK_ERR(rmdir(P(path_of(path, me, 0))), EPERM);
    CHECK_ERR(rmdir(P("/proc/self")), ENOTDIR);
}

/* ---- a child of ours asleep in a pipe read ---- */

static long sleeper_pid;
static int sleeper_pipe[2];

static void start_sleeper(void)
{
    CHECK_EQ(pipe(sleeper_pipe), 0);
    sleeper_pid = fork();
    if (sleeper_pid == 0) {
        char c;
        close_fd(sleeper_pipe[1]);
        read(sleeper_pipe[0], &c, 1);
        _exit(0);
    }
    close_fd(sleeper_pipe[0]);
    /* Let it reach its read. */
    struct {
        long s, ns;
    } t = {0, 20000000};
    nanosleep(P(&t), 0);
}

static void stop_sleeper(void)
{
    int st;
    close_fd(sleeper_pipe[1]);
    CHECK_EQ(waitpid(sleeper_pid, P(&st), 0), sleeper_pid);
}

/* ---- stat, status, statm ---- */

struct stat_fields {
    long v[40];
    char comm[20];
    char state;
    int count;
};

/* "%d (%s) %c" and 36 more numbers, one blank between, a newline last. */
static int parse_stat(const char* t, struct stat_fields* f)
{
    const char* p = t;
    f->v[0] = strtol10(p, &p);
    if (p[0] != ' ' || p[1] != '(')
        return 0;
    p += 2;
    int k = 0;
    while (*p && *p != ')' && k < 19)
        f->comm[k++] = *p++;
    f->comm[k] = 0;
    if (p[0] != ')' || p[1] != ' ' || !p[2] || p[3] != ' ')
        return 0;
    f->state = p[2];
    p += 3;
    f->count = 3;
    while (*p == ' ' && f->count < 40) {
        const char* s = p + 1;
        f->v[f->count] = strtol10(s, &p);
        if (p == s)
            return 0;
        f->count++;
    }
    return *p == '\n' && p[1] == 0;
}

static void stat_text(void)
{
    long me = getpid();
    long n = read_text("/proc/self/stat");
    CHECK(n > 0 && n < 400);
    struct stat_fields f;
    CHECK(parse_stat(text, &f));
    CHECK_EQ(f.count, 39);
    CHECK_EQ(f.v[0], me);
    CHECK(!strcmp(f.comm, "t_proc_pid"));
    CHECK_EQ(f.state, 'R');
    CHECK_EQ(f.v[3], getppid());
    CHECK_EQ(f.v[4], getpgrp());
    CHECK_EQ(f.v[5], getsid(0));
    CHECK_EQ(f.v[18], 0); /* nice: 20 - 20 */
    CHECK_EQ(f.v[19], 0); /* the unused field */
    CHECK_EQ(f.v[20], 0); /* no real-time timer */
    CHECK(f.v[22] > 0);   /* virtual size */
    CHECK(f.v[23] > 0);   /* resident pages */
    CHECK(f.v[25] >= 0x400000 && f.v[25] < f.v[26]);             /* code */
    CHECK(f.v[27] > f.v[26]);                                     /* stack start above the code */
    unsigned long sp = f.v[28], stack = f.v[27];
    CHECK(sp < stack && sp > stack - 0x100000); /* stack pointer */
    CHECK(f.v[29] >= f.v[25] && f.v[29] < f.v[26]);              /* program counter in the code */
    CHECK_EQ(f.v[34], 0);  /* the caller waits for nothing */
    CHECK_EQ(f.v[37], 18); /* exit signal SIGCHLD */
    CHECK_EQ(f.v[38], 0);  /* processor */

    /* The virtual size grows by what is mapped. */
    long before = f.v[22];
    long area = mmap(0, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area > 0);
    read_text("/proc/self/stat");
    CHECK(parse_stat(text, &f));
    CHECK_EQ(f.v[22], before + 5 * PAGE);

    /* The sleeper sits in a pipe read: S, with a wait channel, its parent us. */
    char path[64];
    read_text(path_of(path, sleeper_pid, "stat"));
    CHECK(parse_stat(text, &f));
    CHECK_EQ(f.state, 'S');
    CHECK_EQ(f.v[3], me);
    CHECK(f.v[34] != 0);
    CHECK(f.v[28] != 0 && f.v[29] != 0);
    CHECK_EQ(munmap(area, 5 * PAGE), 0);
}

static void status_text(void)
{
    long me = getpid();
    /* A blocked, an ignored and a caught signal. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, P(&set), 0, sizeof set), 0);
    CHECK_EQ(set_handler(SIGUSR2, (void*)SIG_IGN, 0), 0);
    CHECK_EQ(set_handler(SIGUSR1, (void*)status_text, 0), 0);

    long n = read_text("/proc/self/status");
    CHECK(n > 0);
    char want[64], *p;
    CHECK(starts_with(text, "Name:\tt_proc_pid\nState:\tR (running)\nPid:\t"));
    p = utoa(want, me, 10);
    CHECK(has_line(text, "Pid:\t") && starts_with(line_of(text, "Pid:\t") + 5, want));
    memcpy(want, "PPid:\t", 6);
    p = utoa(want + 6, getppid(), 10);
    memcpy(p, "\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 41);
    CHECK(has_line(text, want));
    CHECK(has_line(text, "FDSize:\t32\n"));
    CHECK(has_line(text, "Groups:\t"));
    static const char* const vm[] = {"VmSize:\t", "VmLck:\t", "VmRSS:\t", "VmData:\t", "VmStk:\t", "VmExe:\t", "VmLib:\t"};
    long kb[7];
    for (int i = 0; i < 7; i++) {
        const char* l = line_of(text, vm[i]);
        CHECK(l != 0);
        if (!l)
            return;
        l += strlen(vm[i]);
        /* "%8lu kB" */
        const char* d = l;
        while (*d == ' ')
            d++;
        const char* end;
        kb[i] = strtol10(d, &end);
        CHECK(end == l + 8 && end > d && starts_with(end, " kB\n"));
    }
    CHECK(kb[0] > 0 && kb[2] > 0 && kb[3] > 0 && kb[4] > 0);
    CHECK_EQ(kb[5], 0); /* the program's one segment is writable: no text of its own */
    CHECK_EQ(kb[6], 0); /* statically linked */
    CHECK_EQ(kb[1], 0);
    /* SIGHUP is bit 0, SIGUSR1 (16) bit 15, SIGUSR2 (17) bit 16. */
    CHECK(has_line(text, "SigPnd:\t00000000000000000000000000000000\n"));
    CHECK(has_line(text, "SigBlk:\t00000000000000000000000000000001\n"));
    CHECK(has_line(text, "SigIgn:\t00000000000000000000000000010000\n"));
    CHECK(has_line(text, "SigCgt:\t00000000000000000000000000008000\n"));
    CHECK(has_line(text, "CapInh:\t00000000"));
    const char* cap = line_of(text, "CapEff:\t");
    CHECK(cap && cap[24] == '\n' && !starts_with(cap + 8, "0000000000000000"));
    CHECK_EQ(text[n - 1], '\n');
    CHECK_EQ(rt_sigprocmask(SIG_UNBLOCK, P(&set), 0, sizeof set), 0);
    CHECK_EQ(set_handler(SIGUSR1, (void*)SIG_DFL, 0), 0);
    CHECK_EQ(set_handler(SIGUSR2, (void*)SIG_DFL, 0), 0);

    /* Another descriptor count after more descriptors: 256. */
    long fds[40];
    for (int i = 0; i < 40; i++)
        fds[i] = open(P("/proc/self/status"), O_RDONLY, 0);
    read_text("/proc/self/status");
    CHECK(has_line(text, "FDSize:\t256\n"));
    for (int i = 0; i < 40; i++)
        close_fd(fds[i]);

    /* Pid 1's status is readable by anyone; its name has no escapes. */
    CHECK(read_text("/proc/1/status") > 0);
    CHECK(has_line(text, "Pid:\t1\n"));
}

static void statm_text(void)
{
    long v[7];
    read_text("/proc/self/statm");
    const char* p = text;
    for (int i = 0; i < 7; i++) {
        v[i] = strtol10(p, &p);
        CHECK_EQ(*p, i < 6 ? ' ' : '\n');
        p++;
    }
    CHECK_EQ(*p, 0);
    CHECK(v[0] >= v[1] && v[1] > 0);
    CHECK(v[3] > 0); /* text */
    CHECK_EQ(v[1], v[3] + v[4] + v[5]);
    /* Touching four pages makes four more resident, dirty, data. */
    long area = mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (int i = 0; i < 4; i++)
        ((char*)area)[i * PAGE] = 1;
    long w[7];
    read_text("/proc/self/statm");
    p = text;
    for (int i = 0; i < 7; i++) {
        w[i] = strtol10(p, &p);
        p++;
    }
    /* Clean text pages may be taken back from the page tables meanwhile
     * (memory is short on a test image), and ones taken back before the
     * first reading come back as this code runs: text moves both ways and
     * leaves size and resident alike, the data pages stay. */
    CHECK(w[3] > 0 && w[3] <= w[1]);
    CHECK_EQ(w[5], v[5] + 4);
    CHECK_EQ(w[1] - w[3], v[1] - v[3] + 4);
    CHECK_EQ(w[0] - w[3], v[0] - v[3] + 4);
    CHECK(w[6] >= v[6] + 4);
    CHECK_EQ(munmap(area, 4 * PAGE), 0);
}

/* ---- cmdline and environ, through a child that execs this program ---- */

static const char child_args[] = "t_proc_pid\0child\0two words\0\0last";
static const char child_env[] = "X=1\0EMPTY=\0Y=two";

/* Run under the name "x\ny" (a link with a newline in it): the name is
 * shown escaped in status, as it is in stat. */
static int named_mode(int argc, char** argv)
{
    if (argc != 2 || strcmp(argv[1], "named"))
        return 0;
    read_text("/proc/self/status");
    CHECK(starts_with(text, "Name:\tx\\ny\nState:\tR (running)\n"));
    read_text("/proc/self/stat");
    const char* p = strchr(text, '(');
    CHECK(p && starts_with(p, "(x\ny) R "));
    return 1;
}

static int child_mode(int argc, char** argv)
{
    if (named_mode(argc, argv))
        return 1;
    if (argc != 5 || strcmp(argv[1], "child"))
        return 0;
    long n = read_text("/proc/self/cmdline");
    CHECK_EQ(n, sizeof child_args);
    CHECK(!memcmp(text, child_args, sizeof child_args));
    n = read_text("/proc/self/environ");
    CHECK_EQ(n, sizeof child_env);
    CHECK(!memcmp(text, child_env, sizeof child_env));
    /* In pieces of 3 the same bytes. */
    static char again[256];
    CHECK_EQ(read_in_steps("/proc/self/cmdline", again, 3), sizeof child_args);
    CHECK(!memcmp(again, child_args, sizeof child_args));
    char link[64];
    long r = readlink(P("/proc/self/exe"), P(link), sizeof link);
    CHECK_EQ(r, 15);
    CHECK(r == 15 && !memcmp(link, "/bin/t_proc_pid", 15));
    return 1;
}

static void args_and_environment(void)
{
    char* argv[] = {"t_proc_pid", "child", "two words", "", "last", 0};
    char* envp[] = {"X=1", "EMPTY=", "Y=two", 0};
    long pid = fork();
    if (pid == 0) {
        execve("/bin/t_proc_pid", argv, envp);
        _exit(3);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CHECK_EQ(mkdir(P("/procname"), 0755), 0);
    CHECK_EQ(link(P("/bin/t_proc_pid"), P("/procname/x\ny")), 0);
    char* named[] = {"x\ny", "named", 0};
    pid = fork();
    if (pid == 0) {
        execve("/procname/x\ny", named, envp);
        _exit(3);
    }
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(unlink(P("/procname/x\ny")), 0);
    CHECK_EQ(rmdir(P("/procname")), 0);
}

/* ---- maps ---- */

static void maps_text(void)
{
    long area = mmap(0x50000000, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(area, 0x50000000);
    long ro = mmap(0x50010000, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(ro, 0x50010000);
    long fd = open(P("/bin/t_proc_pid"), O_RDONLY, 0);
    struct stat_record st;
    CHECK_EQ(fstat(fd, P(&st)), 0);
    long file = mmap(0x50020000, 2 * PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, PAGE);
    CHECK_EQ(file, 0x50020000);
    long shared = mmap(0x50030000, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
    CHECK_EQ(shared, 0x50030000);
    close_fd(fd);

    long n = read_text("/proc/self/maps");
    CHECK(n > 0);
    CHECK(has_line(text, "50000000-50003000 rw-p 00000000 00:00 0\n"));
    CHECK(has_line(text, "50010000-50011000 r--p 00000000 00:00 0\n"));
    char want[128], *p = want;
    memcpy(p, "50020000-50022000 r-xp 00001000 ", 32);
    p += 32;
    *p++ = "0123456789abcdef"[(st.st_dev >> 12) & 15];
    *p++ = "0123456789abcdef"[(st.st_dev >> 8) & 15];
    *p++ = ':';
    *p++ = "0123456789abcdef"[(st.st_dev >> 4) & 15];
    *p++ = "0123456789abcdef"[st.st_dev & 15];
    *p++ = ' ';
    p = utoa(p, st.st_ino, 10);
    while (p < want + 49)
        *p++ = ' ';
    memcpy(p, "/bin/t_proc_pid\n", 17);
    if (!has_line(text, want))
        printf("no line \"%s\" in\n%s", want, text);
    CHECK(has_line(text, want));
    memcpy(want, "50030000-50031000 r--s 00000000", 31);
    CHECK(has_line(text, want));
    /* The program's own text and its stack. */
    const char* l = line_of(text, "00400000-");
    CHECK(l && starts_with(l + 18, "rwxp 00000000 "));
    CHECK(line_of(text, "7fff") != 0);
    int lines = 0;
    for (long i = 0; i < n; i++)
        lines += text[i] == '\n';

    /* A 10-byte read gives the first line's start; the next goes on. */
    static char first[200];
    fd = open(P("/proc/self/maps"), O_RDONLY, 0);
    CHECK_EQ(read(fd, first, 10), 10);
    CHECK(!memcmp(first, text, 10));
    CHECK_EQ(lseek(fd, 0, 1), 10);
    CHECK_EQ(read(fd, first + 10, 5), 5);
    CHECK(!memcmp(first, text, 15));
    /* Our own maps give many lines in one read. */
    CHECK_EQ(lseek(fd, 0, 0), 0);
    CHECK_EQ(read(fd, first, sizeof first), sizeof first);
    CHECK(!memcmp(first, text, sizeof first));
    CHECK_ERR(read(fd, (void*)16, 100), EFAULT);
    close_fd(fd);
    CHECK_EQ(read_in_steps("/proc/self/maps", first, 7), n);

    /* Another process's maps come one line per read. */
    char path[64];
    fd = open(P(path_of(path, sleeper_pid, "maps")), O_RDONLY, 0);
    CHECK(fd >= 0);
    static char buf[4096];
    int reads = 0;
    long r;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        reads++;
        CHECK_EQ(buf[r - 1], '\n');
        int nl = 0;
        for (long i = 0; i < r; i++)
            nl += buf[i] == '\n';
        CHECK_EQ(nl, 1);
    }
    CHECK(reads > 2);
    close_fd(fd);
    CHECK(lines > 5);
    CHECK_EQ(munmap(0x50000000, 0x40000), 0);
}

/* ---- links ---- */

static long link_text(const char* path, char* out, long size)
{
    long r = err_of(readlink(P(path), P(out), size));
    if (r >= 0 && r < size)
        out[r] = 0;
    return r;
}

static void links(void)
{
    char link[256];
    CHECK_EQ(link_text("/proc/self/cwd", link, sizeof link), 1);
    CHECK(!strcmp(link, "/"));
    CHECK_EQ(link_text("/proc/self/root", link, sizeof link), 1);
    CHECK_EQ(link_text("/proc/self/exe", link, sizeof link), 15);
    CHECK(!strcmp(link, "/bin/t_proc_pid"));
    CHECK_EQ(link_text("/proc/self/exe", link, 4), 4);
    CHECK_ERR(readlink(P("/proc/self/exe"), 16, 10), EFAULT);

    CHECK_EQ(mkdir(P("/procdir"), 0755), 0);
    CHECK_EQ(chdir(P("/procdir")), 0);
    CHECK_EQ(link_text("/proc/self/cwd", link, sizeof link), 8);
    CHECK(!strcmp(link, "/procdir"));
    /* Following the link: a file made through it is in the directory. */
    long fd = open(P("/proc/self/cwd/f"), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, "abc", 3), 3);
    close_fd(fd);
    CHECK_EQ(st_of("/procdir/f", 1).st_size, 3);
    CHECK_EQ(st_of("/proc/self/cwd", 1).st_ino, st_of("/procdir", 1).st_ino);
    CHECK_EQ(st_of("/proc/self/exe", 1).st_ino, st_of("/bin/t_proc_pid", 1).st_ino);
    CHECK_EQ(chdir(P("/")), 0);

    /* fd links: the file's path, a pipe's number, modes by access. */
    fd = open(P("/procdir/f"), O_RDONLY, 0);
    long wfd = open(P("/procdir/f"), O_WRONLY, 0);
    long rwfd = open(P("/procdir/f"), O_RDWR, 0);
    char path[64], name[16];
    memcpy(path, "/proc/self/fd/", 14);
    utoa(path + 14, fd, 10);
    CHECK_EQ(link_text(path, link, sizeof link), 10);
    CHECK(!strcmp(link, "/procdir/f"));
    CHECK_EQ(st_of(path, 0).st_mode, 0120500);
    CHECK_EQ(st_of(path, 0).st_size, 64);
    CHECK_EQ(st_of(path, 1).st_size, 3);
    long again = open(P(path), O_RDONLY, 0);
    CHECK_EQ(read(again, link, 10), 3);
    close_fd(again);
    utoa(path + 14, wfd, 10);
    CHECK_EQ(st_of(path, 0).st_mode, 0120300);
    utoa(path + 14, rwfd, 10);
    CHECK_EQ(st_of(path, 0).st_mode, 0120700);
    int pfd[2];
    CHECK_EQ(pipe(pfd), 0);
    struct stat_record pst;
    CHECK_EQ(fstat(pfd[0], P(&pst)), 0);
    utoa(path + 14, pfd[1], 10);
    char want[32] = "pipe:[";
    char* e = utoa(want + 6, pst.st_ino, 10);
    e[0] = ']';
    e[1] = 0;
    CHECK_EQ(link_text(path, link, sizeof link), strlen(want));
    CHECK(!strcmp(link, want));
    /* Descriptor 0N is no name; the listing has every open descriptor. */
    char zero[40];
    memcpy(zero, "/proc/self/fd/0", 15);
    utoa(zero + 15, fd, 10);
    CHECK_ERR(open(P(zero), O_RDONLY, 0), ENOENT);
    int n = list_dir("/proc/self/fd", 4096);
    CHECK(!strcmp(names[0], ".") && !strcmp(names[1], ".."));
    CHECK_EQ(inos[1], fake_ino(getpid(), 2));
    CHECK_EQ(listed(n, num(name, fd), fake_ino(getpid(), 0x8000 + fd)), 1);
    CHECK_EQ(listed(n, num(name, pfd[0]), fake_ino(getpid(), 0x8000 + pfd[0])), 1);
    int count = n;
    CHECK_EQ(list_dir("/proc/self/fd", DIRENT_RECLEN(2)), count);
    close_fd(pfd[0]);
    close_fd(pfd[1]);
    /* The listing's own descriptor takes the lowest of them. */
    n = list_dir("/proc/self/fd", 4096);
    CHECK_EQ(listed(n, num(name, pfd[1]), fake_ino(getpid(), 0x8000 + pfd[1])), 0);
    CHECK_EQ(n, count - 2);
    utoa(path + 14, pfd[1], 10);
    CHECK_ERR(readlink(P(path), P(link), sizeof link), ENOENT);
    close_fd(fd);
    close_fd(wfd);
    close_fd(rwfd);
    CHECK_EQ(unlink(P("/procdir/f")), 0);
    CHECK_EQ(rmdir(P("/procdir")), 0);
}

/* ---- mem ---- */

static volatile unsigned long target_word = 0x12345678;

static void memory(void)
{
    long fd = open(P("/proc/self/mem"), O_RDWR, 0);
    CHECK(fd >= 0);
    unsigned long v = 0;
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_EQ(read(fd, &v, 4), 4);
    CHECK_EQ(v, 0x12345678);
    CHECK_EQ(lseek(fd, 0, 1), (long)&target_word + 4);
    v = 0xcafef00d;
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_EQ(write(fd, &v, 4), 4);
    CHECK_EQ(target_word, 0xcafef00d);
    /* Unmapped memory: nothing moved. */
    CHECK_EQ(lseek(fd, 0x10, 0), 0x10);
    CHECK_ERR(read(fd, &v, 4), EIO);
    /* A bad buffer of ours. */
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_ERR(read(fd, (void*)16, 4), EFAULT);
    close_fd(fd);

    /* A stopped child we trace: its memory is ours to read and write. */
    target_word = 0x600df00d;
    long pid = fork();
    if (pid == 0) {
        ptrace(0, 0, 0, 0); /* PTRACE_TRACEME */
        raise(SIGSTOP);
        _exit(target_word == 0xfeedbeef ? 0 : 1);
    }
    int st = 0;
    CHECK_EQ(waitpid(pid, P(&st), WUNTRACED), pid);
    char cpath[64];
    fd = open(P(path_of(cpath, pid, "mem")), O_RDWR, 0);
    CHECK(fd >= 0);
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_EQ(read(fd, &v, 4), 4);
    CHECK_EQ(v, 0x600df00d);
    v = 0xfeedbeef;
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_EQ(write(fd, &v, 4), 4);
    CHECK_EQ(target_word, 0x600df00d); /* ours is untouched */
    CHECK_EQ(ptrace(7, pid, 0, 0), 0); /* PTRACE_CONT: running, no longer ours to read */
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_ERR(read(fd, &v, 4), ESRCH);
    CHECK_EQ(waitpid(pid, P(&st), 0), pid);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close_fd(fd);

    /* A child's memory is not ours to read unless we trace it, even as root. */
    char path[64];
    fd = open(P(path_of(path, sleeper_pid, "mem")), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(lseek(fd, (long)&target_word, 0), (long)&target_word);
    CHECK_ERR(read(fd, &v, 4), ESRCH);
    close_fd(fd);
}

/* ---- another user ---- */

/* Root's processes (pid 1, and the sleeper of the program that ran us):
 * their private files are refused, their public texts hide where they run. */
static void others_refused(long pid)
{
    static const char* const refused[] = {"environ", "mem", "maps", "fd", "fd/0", "cwd/.", "root/.", "exe"};
    static const char* const links[] = {"cwd", "root", "exe", "fd/0"};
    char path[64], link[64];
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        path_of(path, pid, refused[i]);
        if (err_of(open(P(path), O_RDONLY, 0)) != -EACCES)
            printf("%s is not refused\n", path);
        CHECK_ERR(open(P(path), O_RDONLY, 0), EACCES);
    }
    for (unsigned i = 0; i < sizeof links / sizeof links[0]; i++)
        CHECK_ERR(readlink(P(path_of(path, pid, links[i])), P(link), sizeof link), EACCES);
    CHECK_ERR(open(P(path_of(path, pid, "status")), O_WRONLY, 0), EACCES);
    CHECK(read_text(path_of(path, pid, "status")) > 0);
    CHECK(read_text(path_of(path, pid, "cmdline")) >= 0);
    CHECK(read_text(path_of(path, pid, "statm")) > 0);
    CHECK(read_text(path_of(path, pid, "stat")) > 0);
    struct stat_fields f;
    CHECK(parse_stat(text, &f));
    CHECK_EQ(f.v[0], pid);
    CHECK_EQ(f.v[28], 0);
    CHECK_EQ(f.v[29], 0);
    CHECK_EQ(f.v[34], 0);
}

static void as_user(void)
{
    others_refused(1);
    others_refused(sleeper_pid);
    char link[64];

    /* Having given up root, this process is not dumpable: its files but
     * the directory are root's until it says otherwise. */
    CHECK_EQ(st_of("/proc/self", 1).st_uid, 1000);
    CHECK_EQ(st_of("/proc/self/environ", 1).st_uid, 0);
    CHECK_ERR(open(P("/proc/self/environ"), O_RDONLY, 0), EACCES);
    CHECK_EQ(prctl(4, 1, 0, 0, 0), 0);
    CHECK_EQ(st_of("/proc/self/environ", 1).st_uid, 1000);
    CHECK_EQ(st_of("/proc/self/environ", 1).st_gid, 100);
    CHECK(read_text("/proc/self/environ") >= 0);
    CHECK_EQ(link_text("/proc/self/cwd", link, sizeof link), 1);
    CHECK(read_text("/proc/self/maps") > 0);
    read_text("/proc/self/status");
    CHECK(has_line(text, "Uid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\n"));
    CHECK(has_line(text, "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"));
}

/* ---- a process that goes away ---- */

static void vanishing(void)
{
    int go[2];
    CHECK_EQ(pipe(go), 0);
    long pid = fork();
    if (pid == 0) {
        char c;
        close_fd(go[1]);
        read(go[0], &c, 1);
        _exit(7);
    }
    close_fd(go[0]);
    char path[64];
    long dir = open(P(path_of(path, pid, 0)), O_RDONLY, 0);
    long status = open(P(path_of(path, pid, "status")), O_RDONLY, 0);
    long maps = open(P(path_of(path, pid, "maps")), O_RDONLY, 0);
    long fds = open(P(path_of(path, pid, "fd")), O_RDONLY, 0);
    CHECK(dir >= 0 && status >= 0 && maps >= 0 && fds >= 0);
    CHECK_EQ(chdir(P(path_of(path, pid, 0))), 0);
    struct {
        long s, ns;
    } nap = {0, 20000000};
    nanosleep(P(&nap), 0);
    CHECK(read(status, text, sizeof text) > 0);
    if (!has_line(text, "State:\tS (sleeping)\n"))
        printf("%s", text);
    CHECK(has_line(text, "State:\tS (sleeping)\n"));

    /* Dead but not reaped: a zombie, without memory or files. */
    close_fd(go[1]);
    struct timespec_pair {
        long s, ns;
    } t = {0, 50000000};
    nanosleep(P(&t), 0);
    CHECK_EQ(lseek(status, 0, 0), 0);
    long n = read(status, text, sizeof text - 1);
    CHECK(n > 0);
    text[n > 0 ? n : 0] = 0;
    CHECK(has_line(text, "State:\tZ (zombie)\n"));
    CHECK(has_line(text, "FDSize:\t0\n"));
    CHECK(!line_of(text, "VmSize"));
    CHECK_EQ(read(maps, text, 100), 0);
    read_text(path_of(path, pid, "stat"));
    struct stat_fields f;
    CHECK(parse_stat(text, &f));
    CHECK_EQ(f.state, 'Z');
    CHECK_EQ(read_text(path_of(path, pid, "cmdline")), 0);
    char link[32];
    CHECK_ERR(readlink(P(path_of(path, pid, "cwd")), P(link), sizeof link), ENOENT);

    /* Reaped: the open files fail cleanly, the names are gone. */
    int st = 0;
    CHECK_EQ(waitpid(pid, P(&st), 0), pid);
    CHECK_ERR(read(status, text, 100), EIO);
    CHECK_EQ(lseek(status, 0, 0), 0);
    CHECK_ERR(read(status, text, 100), EIO);
    CHECK_EQ(read(maps, text, 100), 0);
    static char dbuf[512];
    CHECK_EQ(lseek(dir, 0, 0), 0);
    CHECK_ERR(getdents(dir, P(dbuf), sizeof dbuf), ENOENT);
    CHECK_EQ(getdents(fds, P(dbuf), sizeof dbuf) >= 0, 1);
    CHECK_ERR(open(P("status"), O_RDONLY, 0), ENOENT);
    CHECK_ERR(open(P(path_of(path, pid, "status")), O_RDONLY, 0), ENOENT);
    CHECK_ERR(stat(P(path_of(path, pid, 0)), P(dbuf)), ENOENT);
    CHECK_EQ(chdir(P("/")), 0);
    close_fd(dir);
    close_fd(status);
    close_fd(maps);
    close_fd(fds);
}

/* ---- refused writes and bad buffers ---- */

static void writes_and_buffers(void)
{
    static const char* const texts[] = {"/proc/self/status", "/proc/self/stat", "/proc/self/statm",
                                        "/proc/self/cmdline", "/proc/self/environ", "/proc/self/maps"};
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        long fd = open(P(texts[i]), O_RDWR, 0); /* root may open it */
        CHECK(fd >= 0);
        CHECK(err_of(write(fd, "x", 1)) < 0);
        CHECK_ERR(read(fd, (void*)16, 100), EFAULT);
        CHECK_ERR(read(fd, (void*)0x80000000, 100), EFAULT);
        CHECK_EQ(lseek(fd, 0, 1), 0);
        close_fd(fd);
    }
    long fd = open(P("/proc/self/stat"), O_RDONLY, 0);
    CHECK_EQ(lseek(fd, 100000, 0), 100000);
    CHECK_EQ(read(fd, text, 100), 0);
    close_fd(fd);
    CHECK_ERR(open(P("/proc/self/fd"), O_WRONLY, 0), EISDIR);
    fd = open(P("/proc/self/stat"), O_RDONLY, 0);
    char path[32];
    memcpy(path, "/proc/self/fd/", 14);
    utoa(path + 14, fd, 10);
    CHECK_ERR(readlink(P(path), 16, 10), EFAULT);
    close_fd(fd);
}

/* ---- speed ---- */

static void speed(void)
{
    read_speed("/proc/self/stat");
}

int main(int argc, char** argv)
{
    if (child_mode(argc, argv))
        return test_result();
    long m = err_of(mount(P("proc"), P("/proc"), P("proc"), MGC, 0));
    CHECK(m == 0);
    start_sleeper();
    directories();
    stat_text();
    status_text();
    statm_text();
    args_and_environment();
    maps_text();
    links();
    memory();
    run_as_user(as_user);
    stop_sleeper();
    vanishing();
    writes_and_buffers();
    speed();
    CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
