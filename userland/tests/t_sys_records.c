/* The records the calls fill carry nothing of the kernel's: every byte a
 * call writes is a field's value, and its padding, reserved and unused
 * words are 0. Each record is filled with a pattern first, so that a byte
 * the call leaves alone is told from one it writes; the bytes past each
 * record stay as they were. Covered: the three stat records (file,
 * directory, pipe, device), the three name records (also after a long host
 * name was replaced by a short one), sysinfo, times, getrusage, wait4's
 * usage, the old actions of sigaction and rt_sigaction, sigaltstack,
 * getitimer, the signal information of rt_sigtimedwait and of a handler
 * (for a signal sent and for a fault),
 * statfs, fstatfs, adjtimex, a terminal's settings, getdents,
 * F_GETLK, capget, rt_sigpending, sched_rr_get_interval, gettimeofday;
 * the texts of sysfs, getcwd, readdir and readlink. */
#include <abi/dirent.h>
#include <abi/fcntl.h>
#include <abi/ioctls.h>
#include <abi/sched.h>
#include <abi/stat.h>
#include <abi/statfs.h>
#include <abi/sysinfo.h>
#include <abi/termios.h>
#include <abi/timex.h>
#include <abi/utsname.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_setjmp.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define AFTER 32 /* bytes past a record that must stay as they were */

static unsigned char buf[2048];
static unsigned char fill_byte;

static void fill(unsigned char c)
{
    fill_byte = c;
    memset(buf, c, sizeof buf);
}

static void fail_at(const char* what, const char* why, unsigned at)
{
    printf("FAIL %s: %s at byte %u (0x%x)\n", what, why, at, buf[at]);
    test_failures++;
}

/* Bytes [from, to) are 0. */
static void zero(const char* what, unsigned from, unsigned to)
{
    for (unsigned i = from; i < to; i++)
        if (buf[i]) {
            fail_at(what, "not 0", i);
            return;
        }
}

/* Bytes [from, to) were written (none still holds the pattern of both
 * fills, see whole()). */
static unsigned char first_fill[sizeof buf];

/* Calls fn twice, with two patterns, and checks every byte of [0, written)
 * was written and none after size; the bytes of [written, size) are the
 * caller's own or 0. fn returns the call's result. */
static void record(const char* what, long (*fn)(void), unsigned written, unsigned size)
{
    fill(0xa5);
    long r = fn();
    if (r < 0) {
        printf("FAIL %s: the call failed, errno %d\n", what, errno);
        test_failures++;
        return;
    }
    memcpy(first_fill, buf, sizeof buf);
    fill(0x5a);
    CHECK_EQ(fn(), r);
    for (unsigned i = 0; i < written; i++)
        if (first_fill[i] == 0xa5 && buf[i] == 0x5a) {
            fail_at(what, "left unwritten", i);
            break;
        }
    for (unsigned i = written; i < size; i++)
        if (buf[i] != 0 && buf[i] != 0x5a) {
            fail_at(what, "neither 0 nor as given", i);
            break;
        }
    for (unsigned i = size; i < size + AFTER; i++)
        if (buf[i] != 0x5a) {
            fail_at(what, "written past the record", i);
            break;
        }
}

static void whole(const char* what, long (*fn)(void), unsigned size)
{
    record(what, fn, size, size);
}

/* After a text of the call's at buf, up to n bytes in all: 0 or as the
 * caller left them (fill byte). */
static void after_text(const char* what, unsigned start, unsigned n)
{
    unsigned i = start;
    while (i < n && buf[i])
        i++;
    for (i++; i < n; i++)
        if (buf[i] != 0 && buf[i] != fill_byte) {
            fail_at(what, "neither 0 nor as given", i);
            return;
        }
}

/* A text field of n bytes: the text, then zeros to its end. */
static void text_field(const char* what, unsigned at, unsigned n)
{
    unsigned i = at;
    while (i < at + n && buf[i])
        i++;
    if (i == at + n)
        fail_at(what, "no end", at);
    else
        zero(what, i, at + n);
}

/* ---- The calls ---- */

static long stat_file(void)
{
    return stat(P("/records.file"), P(buf));
}
static long stat_old(void)
{
    return oldstat(P("/records.file"), P(buf));
}
static long stat_64(void)
{
    return stat64(P("/records.file"), P(buf), 0);
}
static long stat_dir(void)
{
    return stat(P("/"), P(buf));
}
static long stat_dev(void)
{
    return stat64(P("/records.null"), P(buf), 0);
}
static long pipe_fd = -1;
static long stat_pipe(void)
{
    return fstat(pipe_fd, P(buf));
}
static long stat_pipe_old(void)
{
    return oldfstat(pipe_fd, P(buf));
}
static long stat_pipe_64(void)
{
    return fstat64(pipe_fd, P(buf), 0);
}

static void stat_records(void)
{
    long fd = open(P("/records.file"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, "abc", 3), 3);
    close_fd(fd);
    CHECK_EQ(mknod(P("/records.null"), S_IFCHR | 0666, (1 << 8) | 3), 0);
    int p[2];
    CHECK_EQ(pipe(p), 0);
    pipe_fd = p[0];

    /* The words with no name in each record. */
    static const struct {
        const char* what;
        long (*fn)(void);
        unsigned size;
        unsigned short zero_words[24]; /* word indexes, ended by 0xffff */
    } records[] = {
        {"stat file", stat_file, 144, {1,  2,  3,  10, 11, 13, 15, 17, 19, 22, 23, 24,
                                       25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 0xffff}},
        {"stat directory", stat_dir, 144, {1,  2,  3,  10, 11, 13, 15, 17, 19, 22, 23, 24,
                                           25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 0xffff}},
        {"fstat pipe", stat_pipe, 144, {1,  2,  3,  10, 11, 13, 15, 17, 19, 22, 23, 24,
                                        25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 0xffff}},
        {"oldstat file", stat_old, 72, {9, 11, 13, 14, 15, 16, 17, 0xffff}},
        {"oldfstat pipe", stat_pipe_old, 72, {9, 11, 13, 14, 15, 16, 17, 0xffff}},
        {"stat64 file", stat_64, 104, {1, 2, 9, 10, 11, 16, 18, 20, 22, 23, 24, 25, 0xffff}},
        {"stat64 device", stat_dev, 104, {1, 2, 9, 10, 11, 16, 18, 20, 22, 23, 24, 25, 0xffff}},
        {"fstat64 pipe", stat_pipe_64, 104, {1, 2, 9, 10, 11, 16, 18, 20, 22, 23, 24, 25, 0xffff}},
    };
    for (unsigned i = 0; i < sizeof records / sizeof records[0]; i++) {
        whole(records[i].what, records[i].fn, records[i].size);
        for (const unsigned short* w = records[i].zero_words; *w != 0xffff; w++)
            zero(records[i].what, *w * 4, *w * 4 + 4);
    }
    close_fd(p[0]);
    close_fd(p[1]);
    unlink(P("/records.file"));
    unlink(P("/records.null"));
}

static long call_uname(void)
{
    return uname(P(buf));
}
static long call_uname_nodomain(void)
{
    return uname_nodomain(P(buf));
}
static long call_uname_short(void)
{
    return uname_short(P(buf));
}

static void name_records(void)
{
    struct new_utsname saved;
    CHECK_EQ(uname(P(&saved)), 0);
    /* A long name replaced by a short one leaves nothing of the long one. */
    static const char long_name[] = "a-host-name-of-sixty-characters-that-fills-most-of-the-field";
    CHECK_EQ(sethostname(P(long_name), sizeof long_name - 1), 0);
    CHECK_EQ(sethostname(P("h"), 1), 0);
    CHECK_EQ(setdomainname(P(long_name), sizeof long_name - 1), 0);
    CHECK_EQ(setdomainname(P("d"), 1), 0);

    whole("uname", call_uname, 390);
    for (unsigned f = 0; f < 6; f++)
        text_field("uname", f * 65, 65);
    CHECK_EQ(buf[65], 'h');
    whole("uname without the domain", call_uname_nodomain, 325);
    for (unsigned f = 0; f < 5; f++)
        text_field("uname without the domain", f * 65, 65);
    whole("short uname", call_uname_short, 45);
    for (unsigned f = 0; f < 5; f++)
        text_field("short uname", f * 9, 9);

    CHECK_EQ(sethostname(P(saved.nodename), strlen(saved.nodename)), 0);
    CHECK_EQ(setdomainname(P(saved.domainname), strlen(saved.domainname)), 0);
}

static long call_sysinfo(void)
{
    return sysinfo(P(buf));
}
static long call_times(void)
{
    return times(P(buf)) == -1 ? -1 : 0;
}
static long call_rusage_self(void)
{
    return getrusage(0, P(buf));
}
static long call_rusage_children(void)
{
    return getrusage(-1, P(buf));
}
static long call_itimer(void)
{
    return getitimer(ITIMER_REAL, P(buf));
}
static long call_time_of_day(void)
{
    return gettimeofday(P(buf), P(buf + 8));
}
static long call_rr(void)
{
    return sched_rr_get_interval(0, P(buf));
}
static long call_sigpending(void)
{
    return rt_sigpending(P(buf), 16);
}
static long call_altstack(void)
{
    return sigaltstack(0, P(buf));
}
static long call_rt_action(void)
{
    return rt_sigaction(SIGUSR1, 0, P(buf), 16);
}
static long call_old_action(void)
{
    return sigaction(SIGUSR1, 0, P(buf));
}
static long call_adjtimex(void)
{
    memset(buf, 0, 4); /* modes: read only */
    return adjtimex(P(buf));
}
static long call_statfs(void)
{
    return statfs(P("/"), P(buf));
}
static long root_fd = -1;
static long call_fstatfs(void)
{
    return fstatfs(root_fd, P(buf));
}

static void system_records(void)
{
    whole("sysinfo", call_sysinfo, 64);
    zero("sysinfo pad", 42, 44);
    zero("sysinfo reserved", 56, 64);
    whole("times", call_times, 16);
    whole("getrusage self", call_rusage_self, 72);
    zero("getrusage self, unkept", 16, 32);
    zero("getrusage self, unkept", 44, 72);
    whole("getrusage children", call_rusage_children, 72);
    zero("getrusage children, unkept", 16, 32);
    zero("getrusage children, unkept", 44, 72);
    whole("getitimer", call_itimer, 16);
    whole("gettimeofday", call_time_of_day, 16);
    whole("sched_rr_get_interval", call_rr, 8);
    whole("rt_sigpending", call_sigpending, 16);
    whole("sigaltstack", call_altstack, 12);
    record("adjtimex", call_adjtimex, 80, 128); /* the spare words are the caller's */
    whole("statfs", call_statfs, 68);
    zero("statfs spare", 44, 68);
    root_fd = open(P("/"), O_RDONLY, 0);
    whole("fstatfs", call_fstatfs, 68);
    zero("fstatfs spare", 44, 68);
    close_fd(root_fd);

    /* The old actions, after an action with a nonzero reserved word. */
    struct signal_action sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sa.sa_reserved = 0x12345678;
    CHECK_EQ(rt_sigaction(SIGUSR1, P(&sa), 0, 16), 0);
    whole("rt_sigaction old action", call_rt_action, 32);
    unsigned reserved;
    memcpy(&reserved, buf + 28, 4);
    CHECK(reserved == 0 || reserved == 0x12345678);
    record("sigaction old action", call_old_action, 28, 32); /* the reserved word is the caller's */
    sa.sa_handler = SIG_DFL;
    CHECK_EQ(rt_sigaction(SIGUSR1, P(&sa), 0, 16), 0);
}

/* Signal information: what no field names is 0. */
static volatile int handled;
static unsigned char handler_info[128];
static void info_handler(int sig, siginfo_t* info, void* ctx)
{
    (void)sig, (void)ctx;
    memcpy(handler_info, info, sizeof handler_info);
    handled = 1;
}

static jmp_buf back;
static void fault_handler(int sig, siginfo_t* info, void* ctx)
{
    (void)sig, (void)ctx;
    memcpy(handler_info, info, sizeof handler_info);
    longjmp(back, 1);
}

static void signal_information(void)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, P(&usr1), 0, 16), 0);
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    fill(0xa5);
    struct time_spec none = {0, 0};
    CHECK_EQ(rt_sigtimedwait(P(&usr1), P(buf), P(&none), 16), SIGUSR1);
    /* signo, code, errno, pid, uid; the rest is 0 */
    zero("rt_sigtimedwait information", 20, 128);
    for (unsigned i = 128; i < 128 + AFTER; i++)
        if (buf[i] != 0xa5) {
            fail_at("rt_sigtimedwait information", "written past the record", i);
            break;
        }
    CHECK_EQ(rt_sigprocmask(SIG_UNBLOCK, P(&usr1), 0, 16), 0);

    memset(handler_info, 0xa5, sizeof handler_info);
    CHECK_EQ(set_handler(SIGUSR1, (void*)info_handler, SA_SIGINFO), 0);
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    CHECK(handled);
    memcpy(buf, handler_info, sizeof handler_info);
    zero("handler's information", 20, 128);
    CHECK_EQ(set_handler(SIGUSR1, SIG_DFL, 0), 0);

    /* A fault's: signo, code, errno, address; the rest is 0. */
    memset(handler_info, 0xa5, sizeof handler_info);
    CHECK_EQ(set_handler(SIGSEGV, (void*)fault_handler, SA_SIGINFO | SA_NODEFER), 0);
    volatile int* volatile unmapped = (volatile int*)0x40;
    if (!setjmp(back))
        *unmapped = 1;
    memcpy(buf, handler_info, sizeof handler_info);
    CHECK_EQ(*(int*)buf, SIGSEGV);
    CHECK_EQ(*(unsigned*)(buf + 12), 0x40);
    zero("fault's information", 16, 128);
    CHECK_EQ(set_handler(SIGSEGV, SIG_DFL, 0), 0);
}

static long child_pid;
static long call_wait4(void)
{
    int status;
    return wait4(child_pid, P(&status), 0, P(buf));
}

static void child_usage(void)
{
    for (int round = 0; round < 2; round++) {
        child_pid = fork();
        if (child_pid == 0)
            _exit(3);
        fill(round ? 0x5a : 0xa5);
        int status = 0;
        CHECK_EQ(wait4(child_pid, P(&status), 0, P(buf)), child_pid);
        CHECK_EQ(WEXITSTATUS(status), 3);
        if (!round)
            memcpy(first_fill, buf, sizeof buf);
    }
    for (unsigned i = 0; i < 72; i++)
        if (first_fill[i] == 0xa5 && buf[i] == 0x5a) {
            fail_at("wait4 usage", "left unwritten", i);
            break;
        }
    zero("wait4 usage, unkept", 16, 32);
    zero("wait4 usage, unkept", 44, 72);
    (void)call_wait4;
}

static long term_fd = -1;
static long call_tcgets(void)
{
    return ioctl(term_fd, TCGETS, P(buf));
}
static long lock_fd = -1;
static long call_getlk(void)
{
    struct user_flock l = {F_WRLCK, 0, 0, 0, 0, 0, {0, 0, 0, 0}};
    memcpy(buf, &l, sizeof l);
    return fcntl(lock_fd, F_GETLK, P(buf));
}

static void file_records(void)
{
    /* A terminal's settings: a pseudo-terminal's slave. */
    CHECK_EQ(mknod(P("/records.ptm"), S_IFCHR | 0666, (2 << 8) | 7), 0);
    CHECK_EQ(mknod(P("/records.pts"), S_IFCHR | 0666, (3 << 8) | 7), 0);
    long m = open(P("/records.ptm"), O_RDWR, 0);
    term_fd = open(P("/records.pts"), O_RDWR | O_NOCTTY, 0);
    CHECK(m >= 0 && term_fd >= 0);
    whole("TCGETS", call_tcgets, 40);
    close_fd(term_fd);
    close_fd(m);
    unlink(P("/records.ptm"));
    unlink(P("/records.pts"));

    /* F_GETLK with no lock in the way: the record comes back unlocked. */
    lock_fd = open(P("/records.lock"), O_CREAT | O_RDWR, 0644);
    CHECK(lock_fd >= 0);
    fill(0xa5);
    CHECK_EQ(call_getlk(), 0);
    CHECK_EQ(*(short*)buf, F_UNLCK);
    for (unsigned i = 20; i < 36; i++)
        if (buf[i] != 0 && buf[i] != 0xa5) {
            fail_at("F_GETLK pad", "neither 0 nor as given", i);
            break;
        }
    close_fd(lock_fd);
    unlink(P("/records.lock"));

    /* getdents: after each name's end, up to the next record, 0 or as
     * the caller left it. */
    CHECK_EQ(mkdir(P("/records.d"), 0755), 0);
    static const char* const names[] = {"/records.d/a", "/records.d/bcdefgh", "/records.d/ij"};
    for (unsigned i = 0; i < 3; i++)
        close_fd(open(P(names[i]), O_CREAT | O_RDWR, 0644));
    long d = open(P("/records.d"), O_RDONLY, 0);
    fill(0xa5);
    long n = getdents(d, P(buf), sizeof buf);
    CHECK(n > 0);
    unsigned records = 0;
    for (long at = 0; at < n && records < 16; records++) {
        struct dirent* e = (struct dirent*)(buf + at);
        unsigned name_end = (unsigned)at + DIRENT_NAME_OFFSET + strlen(e->d_name);
        for (unsigned i = name_end; i < at + e->d_reclen; i++)
            if (buf[i] != 0 && buf[i] != 0xa5) {
                fail_at("getdents record", "neither 0 nor as given", i);
                break;
            }
        if (!e->d_reclen)
            break;
        at += e->d_reclen;
    }
    CHECK_EQ(records, 5); /* ".", ".." and the three */
    for (unsigned i = (unsigned)n; i < (unsigned)n + AFTER; i++)
        if (buf[i] != 0xa5) {
            fail_at("getdents", "written past the records", i);
            break;
        }
    close_fd(d);
    for (unsigned i = 0; i < 3; i++)
        unlink(P(names[i]));
    rmdir(P("/records.d"));

    /* The texts the calls copy out: nothing of the kernel's after their end. */
    fill(0xa5);
    CHECK_EQ(sysfs(2, 0, P(buf)), 0);
    after_text("sysfs type name", 0, 512);
    fill(0xa5);
    CHECK(getcwd(P(buf), 512) > 0);
    after_text("getcwd", 0, 512);
    fill(0xa5);
    long dir = open(P("/"), O_RDONLY, 0);
    CHECK_EQ(readdir(dir, P(buf), 1), 1);
    after_text("readdir old record", DIRENT_NAME_OFFSET, 512);
    close_fd(dir);
    CHECK_EQ(symlink(P("target"), P("/records.link")), 0);
    fill(0xa5);
    CHECK_EQ(readlink(P("/records.link"), P(buf), 512), 6);
    for (unsigned i = 6; i < 512; i++)
        if (buf[i] != 0xa5) {
            fail_at("readlink", "written past the text", i);
            break;
        }
    unlink(P("/records.link"));

    /* capget: the header's version comes back, the three sets fill 12 bytes. */
    unsigned header[2] = {0x19980330, 0};
    fill(0xa5);
    CHECK_EQ(capget(P(header), P(buf)), 0);
    for (unsigned i = 12; i < 12 + AFTER; i++)
        if (buf[i] != 0xa5) {
            fail_at("capget", "written past the sets", i);
            break;
        }
}

int main(void)
{
    stat_records();
    name_records();
    system_records();
    signal_information();
    child_usage();
    file_records();
    return test_result();
}
