/* Corrupt program images: every case of the generated table
 * (tests/boot/make_exec_mutants.py) is written to a file and run by execve
 * in a child. A malformed image must give an error or kill the child with
 * a signal, never run; the kernel must survive each (the boot test reads
 * the log for oopses), and the alarm turns a program that never ends into
 * a signal. Then core dumps of processes with odd mappings, into files
 * that cannot be written. */
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/sched.h>
#include <abi/signal.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096

enum { ANY_FAIL = -1, SIGNAL = -2, ANY = -3, HELPER = -4, RUNS = 0 };

struct fz_case {
    const char* name;
    const char* path;
    unsigned mode;
    int expect;
    unsigned on_base;
    unsigned len;
    const unsigned char* patch;
    const unsigned char* patch_end;
};
extern const unsigned char fz_base[], fz_base_end[];
extern const struct fz_case fz_cases[];
extern const unsigned fz_case_count;

static unsigned char image[8192];

static long build(const struct fz_case* c)
{
    long base_len = fz_base_end - fz_base;
    if (c->len > sizeof image)
        return -1;
    memset(image, 0, c->len);
    if (c->on_base)
        memcpy(image, fz_base, c->len < base_len ? c->len : base_len);
    for (const unsigned char* p = c->patch; p < c->patch_end;) {
        unsigned at = p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24;
        unsigned n = (p[4] | p[5] << 8) & 0x7fff, fill = p[5] & 0x80;
        p += 6;
        if (at + n > c->len)
            return -1;
        if (fill)
            memset(image + at, *p++, n);
        else
            memcpy(image + at, p, n), p += n;
    }
    return c->len;
}

static int write_file(const char* path, const void* data, long len, int mode)
{
    unlink(P(path));
    long fd = open(P(path), O_CREAT | O_TRUNC | O_WRONLY, mode);
    if (fd < 0)
        return -errno;
    long n = len ? write(fd, data, len) : 0;
    close_fd(fd);
    chmod(P(path), mode);
    return n == len ? 0 : -1;
}

/* The child's end: -errno when execve failed, else the wait status. */
static int run(const char* path)
{
    long pid = fork();
    if (pid == 0) {
        char* argv[] = {"fz", 0};
        char* envp[] = {0};
        alarm(2);
        execve(path, argv, envp);
        _exit(100 + errno);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100)
        return -(WEXITSTATUS(status) - 100);
    return status;
}

/* The same image as a library: it lands over the child's own program, so
 * the child makes the call and its exit from a page of its own, far from
 * every image's addresses. Only the kernel's survival counts. */
#define STUB_PAGE 0x10000000L

static void library(const char* path)
{
    long pid = fork();
    if (pid == 0) {
        static const unsigned stub[] = {
            0x24020000 | SYS_uselib, /* li v0, uselib */
            0x0000000c,              /* syscall */
            0x00002021,              /* move a0, zero */
            0x24020000 | SYS_exit,   /* li v0, exit */
            0x0000000c,              /* syscall */
            0x1000ffff, 0,           /* b . */
        };
        alarm(1);
        if (mmap(STUB_PAGE, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            STUB_PAGE)
            _exit(3);
        memcpy((void*)STUB_PAGE, stub, sizeof stub);
        cacheflush(STUB_PAGE, PAGE, 3);
        ((void (*)(const char*))STUB_PAGE)(path);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(status != 3 << 8);
}

static int as_expected(int expect, int r)
{
    int error = r < 0, ran = !error && WIFEXITED(r) && WEXITSTATUS(r) == 0;
    int signaled = !error && WIFSIGNALED(r);
    switch (expect) {
    case RUNS: return ran;
    case ANY_FAIL: return error || signaled;
    case SIGNAL: return signaled;
    case ANY: return 1;
    default: return r == -expect;
    }
}

static void report(const char* name, int r, int expect)
{
    if (r < 0)
        printf("%s: error %d, want %d\n", name, -r, expect);
    else if (WIFSIGNALED(r))
        printf("%s: signal %d, want %d\n", name, WTERMSIG(r), expect);
    else
        printf("%s: exit %d, want %d\n", name, WEXITSTATUS(r), expect);
}

static void mutants(void)
{
    CHECK(mkdir(P("/fz_dir"), 0755) == 0 || errno == EEXIST);
    int errors = 0, signals = 0, ran = 0;
    unsigned long t0 = test_clock();
    for (unsigned i = 0; i < fz_case_count; i++) {
        const struct fz_case* c = &fz_cases[i];
        long len = build(c);
        if (len < 0) {
            printf("%s: a patch past the end\n", c->name);
            CHECK(!"case built");
            continue;
        }
        CHECK_EQ(write_file(c->path, image, len, c->mode), 0);
        if (c->expect == HELPER)
            continue;
        int r = run(c->path);
        if (!as_expected(c->expect, r)) {
            report(c->name, r, c->expect);
            CHECK(!"case ended as expected");
        }
        if (c->on_base)
            library(c->path);
        if (r < 0)
            errors++;
        else if (WIFSIGNALED(r))
            signals++;
        else
            ran++;
    }
    printf("exec mutants: %u cases, %d errors, %d signals, %d ran, %lu instructions\n", fz_case_count, errors, signals,
           ran, test_clock_since(t0));
    unlink(P("/fz"));
    for (unsigned i = 0; i < fz_case_count; i++)
        unlink(P(fz_cases[i].path));
    rmdir(P("/fz_dir"));
}

/* Paths that name no program file: special files, links that go nowhere,
 * and a program image that names them as its interpreter. */
static void special_files(void)
{
    CHECK_EQ(mknod(P("/fz_fifo"), S_IFIFO | 0755, 0), 0);
    CHECK_EQ(mknod(P("/fz_chr"), S_IFCHR | 0755, 0x0103), 0);
    CHECK_EQ(symlink(P("/fz_loop"), P("/fz_loop")), 0);
    CHECK_EQ(symlink(P("/no/such/file"), P("/fz_dangling")), 0);
    CHECK_EQ(symlink(P("/bin/true"), P("/fz_link")), 0);
    static const struct {
        const char* path;
        int err; /* 0: runs */
    } cases[] = {
        {"/fz_fifo", EACCES}, {"/fz_chr", EACCES},        {"/fz_loop", ELOOP}, {"/fz_dangling", ENOENT},
        {"/fz_link", 0},      {"/bin/true/", ENOTDIR},    {"", ENOENT},        {"/", EACCES},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int r = run(cases[i].path);
        int want = cases[i].err ? -cases[i].err : 0;
        if (r != want)
            report(cases[i].path, r, want);
        CHECK_EQ(r, want);
    }
    /* The same as "#!" interpreters: a fifo opened for its header would
     * never answer. */
    static const char script[] = "#!/fz_fifo\n";
    CHECK_EQ(write_file("/fz", script, sizeof script - 1, 0755), 0);
    CHECK_EQ(run("/fz"), -EACCES);
    static const char link_script[] = "#!/fz_link\n";
    CHECK_EQ(write_file("/fz", link_script, sizeof link_script - 1, 0755), 0);
    CHECK_EQ(run("/fz"), 0);
    static const char loop_script[] = "#!/fz_loop\n";
    CHECK_EQ(write_file("/fz", loop_script, sizeof loop_script - 1, 0755), 0);
    CHECK_EQ(run("/fz"), -ELOOP);
    unlink(P("/fz"));
    unlink(P("/fz_fifo"));
    unlink(P("/fz_chr"));
    unlink(P("/fz_loop"));
    unlink(P("/fz_dangling"));
    unlink(P("/fz_link"));
}

/* ---- Core dumps ---- */

#define CORE_DIR "/fzc"
#define CORE CORE_DIR "/core"

static void crash(void)
{
    *(volatile int*)0 = 0;
    _exit(99);
}

static char three_pages[3 * PAGE];

static void limit_core(unsigned long bytes)
{
    unsigned long lim[2] = {bytes, bytes};
    setrlimit(RLIMIT_CORE, P(lim));
}

/* A private writable mapping of a file cut to nothing under it: its pages
 * are past the end, and the dump reading them must not fault the kernel. */
static void truncated_mapping(void)
{
    write_file(CORE_DIR "/data", three_pages, sizeof three_pages, 0644);
    long fd = open(P(CORE_DIR "/data"), O_RDWR, 0);
    long a = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    long s = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (a > 0)
        ((volatile char*)a)[PAGE] = 1;
    ftruncate(fd, 0);
    (void)s;
    crash();
}

/* Inaccessible, write-only and executable-only areas side by side. */
static void odd_protections(void)
{
    for (int i = 0; i < 24; i++) {
        static const int prot[] = {PROT_NONE, PROT_WRITE, PROT_EXEC, PROT_READ | PROT_WRITE};
        long a = mmap(0, PAGE, prot[i % 4], MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (a > 0 && (prot[i % 4] & PROT_WRITE))
            *(volatile int*)a = i;
    }
    crash();
}

/* The argument strings' pages gone: the process information is read from
 * them. */
static void arguments_unmapped(void)
{
    volatile int here = 0;
    unsigned long top = (((unsigned long)&here + PAGE - 1) & ~(PAGE - 1UL)) + PAGE;
    munmap(top, 0x80000000UL - top);
    crash();
}

static void just_crash(void)
{
    crash();
}

static void as_user_crash(void)
{
    setgid(100);
    setuid(1000);
    crash();
}

/* A read-only core file of the dumper's own. */
static void as_user_read_only_core(void)
{
    write_file(CORE, "x", 1, 0444);
    chown(P(CORE), 1000, 100);
    as_user_crash();
}

/* A file-size limit below the core's size: the writes stop short (and
 * raise SIGXFSZ, whose own action is a core, in a task already dying). */
static void file_size_limit(void)
{
    unsigned long lim[2] = {2000, 2000};
    setrlimit(RLIMIT_FSIZE, P(lim));
    crash();
}

/* The core file itself mapped shared and written through the mapping:
 * the dump empties the file and then reads that mapping while it writes
 * the same file. */
static void core_mapped(void)
{
    write_file(CORE, three_pages, sizeof three_pages, 0600);
    long fd = open(P(CORE), O_RDWR, 0);
    long a = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (a > 0)
        for (int i = 0; i < 3; i++)
            ((volatile char*)a)[i * PAGE] = 'c';
    crash();
}

static void fifo_core(void)
{
    mknod(P(CORE), S_IFIFO | 0666, 0);
    crash();
}

static void read_only_dir(void)
{
    chdir(P("/fzc_ro"));
    as_user_crash();
}

static void core_dumps(void)
{
    CHECK(mkdir(P(CORE_DIR), 0777) == 0 || errno == EEXIST);
    CHECK(mkdir(P("/fzc_ro"), 0555) == 0 || errno == EEXIST);
    struct {
        const char* name;
        void (*fn)(void);
        unsigned long limit;
        int dumped; /* 1 dumped, 0 not, -1 either */
    } cases[] = {
        {"truncated file mapping", truncated_mapping, 1 << 20, -1},
        {"odd protections", odd_protections, 1 << 20, 1},
        {"arguments unmapped", arguments_unmapped, 1 << 20, 1},
        {"limit of one page", just_crash, PAGE, 1},
        {"limit below a page", just_crash, PAGE - 1, 0},
        {"read-only core file", as_user_read_only_core, 1 << 20, 0},
        {"core a fifo", fifo_core, 1 << 20, 0},
        {"file size limit", file_size_limit, 1 << 20, -1},
        {"core file mapped by the dumper", core_mapped, 1 << 20, -1},
        {"directory not writable", read_only_dir, 1 << 20, 0},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unlink(P(CORE));
        unlink(P("/fzc_ro/core"));
        long pid = fork();
        if (pid == 0) {
            chdir(P(CORE_DIR));
            limit_core(cases[i].limit);
            alarm(5);
            cases[i].fn();
        }
        int status = -1;
        CHECK_EQ(waitpid(pid, P(&status), 0), pid);
        int ok = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV &&
                 (cases[i].dumped < 0 || !!(status & 0x80) == cases[i].dumped);
        if (!ok) {
            printf("core %s: status 0x%x\n", cases[i].name, status);
            CHECK(!"core case ended as expected");
        }
    }
    unlink(P(CORE));
    unlink(P(CORE_DIR "/data"));
    rmdir(P(CORE_DIR));
    rmdir(P("/fzc_ro"));
}

int main(void)
{
    mutants();
    special_files();
    core_dumps();
    return test_result();
}
