/* Every system call of the table, called many times with nasty arguments
 * drawn with a fixed seed: zero, -1, small and huge numbers, lengths that
 * wrap, kernel addresses, unaligned pointers, pointers just before an
 * unmapped page, a read-only page as an output buffer, valid and invalid
 * descriptors. The kernel must answer each with a result or an error: no
 * oops (which stops the machine), no hang, no success with a kernel
 * address where it takes a user pointer, no success from a call that is
 * not built.
 *
 * Each call runs in its own child, first as an unprivileged user, then as
 * root (with the calls that reach the whole machine left out, each with
 * its reason). A child may die of any signal (its arguments can unmap its
 * own code or send it signals); the parent then goes on in a new child
 * from the next case, found through a shared progress page. A case that
 * waits gets a one-tick alarm; a child that stops moving is killed.
 * Prints one summary line: calls made, how the children ended, the most
 * common errors. */
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/ptrace.h>
#include <abi/ioctls.h>
#include <abi/random.h>
#include <abi/rtc.h>
#include <abi/serial.h>
#include <abi/termios.h>
#include <abi/soundcard.h>
#include <abi/sched.h>
#include <abi/syscalls.h>
#include <abi/timex.h>
#include <abi/utsname.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096UL

/* ---- The table, from the kernel's X-macro ---- */

enum { ST_real, ST_standin, ST_nosys };
struct call {
    unsigned short nr;
    unsigned char nargs, state;
    const char* name;
};
#define ROW(nr, name, n, st) {nr, n, ST_##st, #name},
static const struct call calls[] = {SYSCALL_TABLE(ROW)};
#define NCALLS (sizeof calls / sizeof calls[0])
_Static_assert(NCALLS == NR_SYSCALLS, "one row per call number");

/* What each argument is, one letter each (missing letters are 'x'):
 *   f descriptor   s path       p record the call reads   o record it writes
 *   r buffer it reads, length next   w buffer it writes, length next
 *   l length   i number   d process id   g signal   u user or group id
 *   a start of a user range (length next)   h address hint   c a request
 *   number of the devices here   k a small command number   x anything
 * Flags: W may wait (a one-tick alarm ends it), F makes a process (the new
 * one exits at once), E ends the caller, J jumps to what the stack holds,
 * C the pointers are used only in some cases (no kernel-pointer verdict),
 * Z success is a result above 0 (0 writes nothing). root: why the call is
 * left out of the root phase (0 = it runs there too). */
struct shape {
    const char* name;
    const char* args;
    const char* flags;
    const char* root;
};
static const char* const OTHERS = "as root it reaches other processes";
static const char* const CLOCK = "as root it would move or retune the clock of the later programs";
static const struct shape shapes[] = {
    {"syscall", "i", "", 0},
    {"exit", "i", "E", "ends the caller: its cases run unprivileged"},
    {"fork", "", "F", 0},
    {"read", "fwl", "WZ", 0},
    {"write", "frl", "WZ", 0},
    {"open", "sii", "W", 0},
    {"close", "f", "", 0},
    {"waitpid", "doi", "WZ", 0},
    {"creat", "si", "", 0},
    {"link", "ss", "", 0},
    {"unlink", "s", "", 0},
    {"execve", "sxx", "", 0},
    {"chdir", "s", "", 0},
    {"time", "o", "", 0},
    {"mknod", "sii", "", "as root it makes device nodes the later cases would open"},
    {"chmod", "si", "", 0},
    {"lchown", "suu", "", 0},
    {"oldstat", "so", "", 0},
    {"lseek", "fii", "", 0},
    {"getpid", "", "", 0},
    {"mount", "sssix", "", 0},
    {"umount", "s", "", 0},
    {"setuid", "u", "", 0},
    {"getuid", "", "", 0},
    {"stime", "p", "", CLOCK},
    {"ptrace", "idxx", "C", OTHERS},
    {"alarm", "i", "", 0},
    {"oldfstat", "fo", "", 0},
    {"utime", "sp", "", 0},
    {"access", "si", "", 0},
    {"nice", "i", "", 0},
    {"sync", "", "", 0},
    {"kill", "dg", "", OTHERS},
    {"rename", "ss", "", 0},
    {"mkdir", "si", "", 0},
    {"rmdir", "s", "", 0},
    {"dup", "f", "", 0},
    {"pipe", "", "", 0},
    {"times", "o", "", 0},
    {"brk", "h", "", 0},
    {"setgid", "u", "", 0},
    {"getgid", "", "", 0},
    {"geteuid", "", "", 0},
    {"getegid", "", "", 0},
    {"umount2", "si", "", 0},
    {"ioctl", "fcx", "WC", OTHERS},
    {"fcntl", "fkx", "WC", OTHERS},
    {"setpgid", "dd", "", 0},
    {"uname_short", "o", "", 0},
    {"umask", "i", "", 0},
    {"chroot", "s", "", 0},
    {"ustat", "io", "", 0},
    {"dup2", "ff", "", 0},
    {"getppid", "", "", 0},
    {"getpgrp", "", "", 0},
    {"setsid", "", "", 0},
    {"sigaction", "gpo", "", 0},
    {"sgetmask", "", "", 0},
    {"ssetmask", "i", "", 0},
    {"setreuid", "uu", "", 0},
    {"setregid", "uu", "", 0},
    {"sigsuspend", "i", "W", 0},
    {"sigpending", "o", "", 0},
    {"sethostname", "rl", "", 0},
    {"setrlimit", "ip", "", 0},
    {"getrlimit", "io", "", 0},
    {"getrusage", "io", "", 0},
    {"gettimeofday", "oo", "", 0},
    {"settimeofday", "pp", "", CLOCK},
    {"getgroups", "ix", "C", 0},
    {"setgroups", "ix", "C", 0},
    {"symlink", "ss", "", 0},
    {"oldlstat", "so", "", 0},
    {"readlink", "swl", "Z", 0},
    {"uselib", "s", "", 0},
    {"swapon", "si", "", 0},
    {"reboot", "iiix", "", "as root a wrong check would stop the machine"},
    {"readdir", "fol", "Z", 0},
    {"mmap", "hliifi", "", 0},
    {"munmap", "al", "", 0},
    {"truncate", "si", "", 0},
    {"ftruncate", "fi", "", 0},
    {"fchmod", "fi", "", 0},
    {"fchown", "fuu", "", 0},
    {"getpriority", "id", "", 0},
    {"setpriority", "idi", "", "as root it renices every process of a user"},
    {"statfs", "so", "", 0},
    {"fstatfs", "fo", "", 0},
    {"socketcall", "ix", "", 0},
    {"syslog", "iwl", "WC", "as root it clears or silences the kernel log the tests read"},
    {"setitimer", "ipo", "", 0},
    {"getitimer", "io", "", 0},
    {"stat", "so", "", 0},
    {"lstat", "so", "", 0},
    {"fstat", "fo", "", 0},
    {"uname_nodomain", "o", "", 0},
    {"vhangup", "", "", 0},
    {"wait4", "doio", "WZ", 0},
    {"swapoff", "s", "", 0},
    {"sysinfo", "o", "", 0},
    {"ipc", "iiiixi", "C", 0},
    {"fsync", "f", "", 0},
    {"sigreturn", "", "J", "returns to whatever its stack holds"},
    {"clone", "ih", "F", 0},
    {"setdomainname", "rl", "", 0},
    {"uname", "o", "", 0},
    {"adjtimex", "p", "", CLOCK},
    {"mprotect", "ali", "", 0},
    {"sigprocmask", "ipo", "", 0},
    {"create_module", "sl", "", 0},
    {"init_module", "sxxxx", "C", "as root it would run the image's code"},
    {"delete_module", "s", "", 0},
    {"get_kernel_syms", "x", "C", 0},
    {"getpgid", "d", "", 0},
    {"fchdir", "f", "", 0},
    {"bdflush", "ix", "C", "as root it retunes write-back for the later programs"},
    {"sysfs", "ixx", "C", 0},
    {"personality", "i", "", 0},
    {"setfsuid", "u", "", 0},
    {"setfsgid", "u", "", 0},
    {"llseek", "fiioi", "", 0},
    {"getdents", "fwl", "Z", 0},
    {"select", "ixxxp", "WC", 0},
    {"flock", "fi", "W", 0},
    {"msync", "ali", "", 0},
    {"readv", "fxi", "WC", 0},
    {"writev", "fxi", "WC", 0},
    {"cacheflush", "hli", "", 0},
    {"mips_control", "cxxx", "C", 0},
    {"getsid", "d", "", 0},
    {"fdatasync", "f", "", 0},
    {"sysctl", "p", "C", "as root it writes kernel settings"},
    {"mlock", "al", "", 0},
    {"munlock", "al", "", 0},
    {"mlockall", "i", "", 0},
    {"munlockall", "", "", 0},
    {"sched_setparam", "dp", "", 0},
    {"sched_getparam", "do", "", 0},
    {"sched_setscheduler", "dip", "", 0},
    {"sched_getscheduler", "d", "", 0},
    {"sched_yield", "", "", 0},
    {"sched_get_priority_max", "i", "", 0},
    {"sched_get_priority_min", "i", "", 0},
    {"sched_rr_get_interval", "do", "", 0},
    {"nanosleep", "px", "W", 0}, /* the rest is written only when a signal ends the sleep */
    {"mremap", "allih", "", 0},
    {"accept", "fxx", "", 0},
    {"bind", "fxi", "", 0},
    {"connect", "fxi", "", 0},
    {"getpeername", "fxx", "", 0},
    {"getsockname", "fxx", "", 0},
    {"getsockopt", "fiixx", "", 0},
    {"listen", "fi", "", 0},
    {"recv", "fwli", "", 0},
    {"recvfrom", "fwlixx", "", 0},
    {"recvmsg", "fxi", "", 0},
    {"send", "frli", "", 0},
    {"sendmsg", "fxi", "", 0},
    {"sendto", "frlixi", "", 0},
    {"setsockopt", "fiixi", "", 0},
    {"shutdown", "fi", "", 0},
    {"socket", "iii", "", 0},
    {"socketpair", "iiix", "", 0},
    {"setresuid", "uuu", "", 0},
    {"getresuid", "ooo", "", 0},
    {"query_module", "sixlo", "C", 0},
    {"poll", "xli", "WC", 0},
    {"nfsservctl", "ixx", "C", 0},
    {"setresgid", "uuu", "", 0},
    {"getresgid", "ooo", "", 0},
    {"prctl", "ixxxx", "C", 0},
    {"rt_sigreturn", "", "J", "returns to whatever its stack holds"},
    {"rt_sigaction", "gpol", "", 0},
    {"rt_sigprocmask", "ipol", "", 0},
    {"rt_sigpending", "ol", "", 0},
    {"rt_sigtimedwait", "pool", "W", 0},
    {"rt_sigqueueinfo", "dgp", "", OTHERS},
    {"rt_sigsuspend", "pl", "W", 0},
    {"pread", "fwlxii", "WZ", 0},
    {"pwrite", "frlxii", "WZ", 0},
    {"chown", "suu", "", 0},
    {"getcwd", "wl", "", 0},
    {"capget", "px", "C", 0},
    {"capset", "pp", "C", "as root it changes other processes' capabilities"},
    {"sigaltstack", "po", "", 0},
    {"sendfile", "ffpl", "WC", 0},
    {"mmap2", "hliifi", "", 0},
    {"truncate64", "sxii", "", 0},
    {"ftruncate64", "fxii", "", 0},
    {"stat64", "so", "", 0},
    {"lstat64", "so", "", 0},
    {"fstat64", "fo", "", 0},
    {"pivot_root", "ss", "", 0},
    {"mincore", "alo", "C", 0},
    {"madvise", "ali", "", 0},
};
#define NSHAPES (sizeof shapes / sizeof shapes[0])

/* ---- The memory the pointers point into ----
 * Page 0 holds the records the calls read (refilled before every case from
 * the value pools, so iovecs, timespecs and fd sets are nasty too), page 1
 * short strings and long names, page 2 a name that runs into page 3, which
 * is unmapped; page 4 is read-only, page 5 unmapped. */
#define ARENA 0x58000000UL
#define REC (ARENA)
#define STR (ARENA + PAGE)
#define RUN (ARENA + 2 * PAGE)
#define HOLE (ARENA + 3 * PAGE)
#define RO (ARENA + 4 * PAGE)
#define SHARED_AT 0x5c000000UL

static const unsigned long ptr_pool[] = {
    0,           REC,         REC + 1,        REC + 2,        REC + 0x800,    STR,        STR + 0x10, STR + 0x20,
    STR + 0x100, STR + 0x800, RUN + PAGE - 8, RUN + PAGE - 4, RUN + PAGE - 1, HOLE,       RO,         RO + 3,
    0x80000000,  0x80001000,  0xa0000000,     0xc0000000,     0xfffff000,     0xffffffff, 0x7fffffff, 0x7ffffffc,
    0x1000,      1,           0x10,
};
static const unsigned long str_pool[] = {
    0,    STR, STR + 1,    STR + 0x10, STR + 0x20, STR + 0x30, STR + 0x100, STR + 0x800, RUN + PAGE - 4,
    HOLE, RO,  0x80000000, 0x80001000, 0xc0000000, 0xfffff000, 0x7fffffff,
};
static const unsigned long int_pool[] = {
    0,          1,          2,          3,          4,          5,          7,          8,
    15,         16,         31,         32,         63,         64,         127,        128,
    255,        256,        1024,       4095,       4096,       4097,       0x7fff,     0x8000,
    0xffff,     0x10000,    0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0xfffff000, 0x80001000,
    0xc0000000, 0xc0ed0000, 0xc0ed0001, 0xc0ed0020, 0xc0ed1000, /* mount flags with their magic */
};
static const unsigned long len_pool[] = {
    0,   1,    2,    3,    4,    8,     16,         32,         64,         100,        255,
    256, 4095, 4096, 4097, 8192, 65536, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffff000, 0xfffffff0,
};
static const unsigned long sig_pool[] = {
    0,  1,  2,  9,  10, 11,  14,  17,  18,  19,         23,         24,         25,
    26, 31, 32, 33, 64, 127, 128, 129, 255, 0xffffffff, 0x7fffffff, 0x80000000,
};
static const unsigned long uid_pool[] = {0, 1, 100, 1000, 65534, 65535, 0xffffffff, 0x7fffffff, 0x10000, 0xfffe};
static const unsigned long range_pool[] = {
    REC,        REC + 1,    HOLE,       RO,         RO + 3,     0,          0x1000,
    0x60000000, 0x80000000, 0xc0000000, 0xfffff000, 0xffffffff, 0x7ffff001,
};
static const unsigned long hint_pool[] = {0, REC, HOLE, 0x1000, 0x60000000, 0x80000000, 0xfffff000, 1, 0x7fffe000};
/* The requests the devices of the scratch directory take, with a few
 * numbers around them; the other calls' requests are small numbers. */
static const unsigned long request_pool[] = {
    TCGETA,
    TCSETA,
    TCSETAW,
    TCSETAF,
    TCSBRK,
    TCXONC,
    TCFLSH,
    TCGETS,
    TCSETS,
    TCSETSW,
    TCSETSF,
    TIOCSBRK,
    TIOCCBRK,
    TIOCPKT,
    TIOCNOTTY,
    TIOCSTI,
    TIOCSCTTY,
    TIOCGSOFTCAR,
    TIOCSSOFTCAR,
    TCSBRKP,
    TIOCGLCKTRMIOS,
    TIOCSLCKTRMIOS,
    TIOCGETD,
    TIOCSETD,
    TIOCEXCL,
    TIOCNXCL,
    TIOCGSID,
    TIOCGETP,
    TIOCSETP,
    TIOCSETN,
    TIOCOUTQ,
    TIOCGLTC,
    TIOCSLTC,
    TIOCSPGRP,
    TIOCGPGRP,
    TIOCSWINSZ,
    TIOCGWINSZ,
    TIOCSPTLCK,
    TIOCMGET,
    TIOCMSET,
    TIOCMBIS,
    TIOCMBIC,
    FIOCLEX,
    FIONCLEX,
    FIOASYNC,
    FIONBIO,
    FIONREAD,
    FIBMAP,
    FIGETBSZ,
    SNDCTL_DSP_RESET,
    SNDCTL_DSP_SYNC,
    SNDCTL_DSP_SPEED,
    SNDCTL_DSP_STEREO,
    SNDCTL_DSP_GETBLKSIZE,
    SNDCTL_DSP_SETFMT,
    SNDCTL_DSP_CHANNELS,
    SNDCTL_DSP_POST,
    SNDCTL_DSP_SUBDIVIDE,
    SNDCTL_DSP_SETFRAGMENT,
    SNDCTL_DSP_GETFMTS,
    OSS_GETVERSION,
    SOUND_MIXER_INFO,
    SOUND_MIXER_READ_VOLUME,
    SOUND_MIXER_READ_DEVMASK,
    SOUND_MIXER_READ_RECMASK,
    SOUND_MIXER_WRITE_VOLUME,
    SOUND_MIXER_WRITE_TREBLE,
    RTC_AIE_ON,
    RTC_AIE_OFF,
    RTC_PIE_ON,
    RTC_PIE_OFF,
    RTC_ALM_SET,
    RTC_ALM_READ,
    RTC_RD_TIME,
    RTC_SET_TIME,
    RTC_IRQP_READ,
    RTC_IRQP_SET,
    RTC_EPOCH_READ,
    RTC_EPOCH_SET,
    RNDGETENTCNT,
    RNDADDTOENTCNT,
    RNDGETPOOL,
    RNDADDENTROPY,
    RNDZAPENTCNT,
    RNDCLEARPOOL,
    0,
    1,
    2,
    3,
    7,
    10,
    2001,
    0xffffffff,
    0x5400,
    0x54ff,
    0x40045000,
    0xc0ff4dff,
};
/* Filled in by each child: its descriptors and process ids. */
static unsigned long fd_pool[24], pid_pool[16];
static unsigned fd_count, real_fd_count, pid_count;

#define N(a) (sizeof a / sizeof a[0])

/* ---- What children tell the parent ---- */

#define MAX_ERRNO 160
#define MAX_FAULTS 16
struct fault {
    unsigned short nr, target, iter, arg;
    unsigned long args[3];
    long result;
};
struct shared {
    volatile unsigned long iter; /* the case under way */
    volatile unsigned long calls;
    volatile unsigned long errors[MAX_ERRNO + 1]; /* [0]: successes, [MAX_ERRNO]: others */
    volatile unsigned long nfaults;
    struct fault faults[MAX_FAULTS];
};
static struct shared* sh;

/* ---- The cases ---- */

static unsigned long rnd_state;
static unsigned long rnd(void)
{
    unsigned long x = rnd_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rnd_state = x;
}
#define PICK(pool, n) ((pool)[rnd() % (n)])

static const struct shape* shape_of(const char* name)
{
    for (unsigned i = 0; i < NSHAPES; i++)
        if (!strcmp(shapes[i].name, name))
            return &shapes[i];
    return 0;
}

/* A number with no call takes anything. */
static const struct shape no_call = {"", "xxxxxx", "", 0};
static const struct shape* shape_for(unsigned ci)
{
    const struct shape* s = calls[ci].state == ST_nosys ? 0 : shape_of(calls[ci].name);
    return s ? s : &no_call;
}

static int has(const char* flags, char f)
{
    return strchr(flags, f) != 0;
}

static int root_phase;

/* Half the time an argument is a plausible one, so that calls with several
 * arguments get past their first checks and the deeper paths are reached
 * too: a descriptor that is open, a name that exists, a record that can be
 * read and written, a small count, a real signal, this process. */
static const unsigned long sane_str[] = {STR, STR + 0x10, STR + 0x20, STR + 0x30,
                                         RO,  STR + 0x40, STR + 0x50, STR + 0x60};
static const unsigned long sane_ptr[] = {REC, REC + 0x40, REC + 0x800, RUN + PAGE - 64};
static const unsigned long sane_len[] = {0, 1, 4, 8, 16, 32, 64, 128, 4096};
static const unsigned long sane_int[] = {0, 1, 2, 3, 4, 5, 6, 8, 16};

static unsigned long sane_value(char kind)
{
    switch (kind) {
    case 'f':
        return fd_pool[rnd() % real_fd_count];
    case 's':
        return PICK(sane_str, N(sane_str));
    case 'p':
    case 'o':
    case 'r':
    case 'w':
        return PICK(sane_ptr, N(sane_ptr));
    case 'l':
        return PICK(sane_len, N(sane_len));
    case 'i':
    case 'k':
        return PICK(sane_int, N(sane_int));
    case 'g':
        return 1 + rnd() % 31;
    case 'd':
        return pid_pool[rnd() % 3];
    case 'a':
    case 'h':
        return REC;
    default:
        return 0;
    }
}

static unsigned long value_for(char kind)
{
    if (kind != 'x' && kind != 'c' && kind != 'u' && rnd() % 2)
        return sane_value(kind);
    switch (kind) {
    case 'f':
        return PICK(fd_pool, fd_count);
    case 's':
        return PICK(str_pool, N(str_pool));
    case 'p':
    case 'o':
    case 'r':
    case 'w':
        return PICK(ptr_pool, N(ptr_pool));
    case 'l':
        return PICK(len_pool, N(len_pool));
    case 'i':
        return PICK(int_pool, N(int_pool));
    case 'd':
        return PICK(pid_pool, pid_count);
    case 'g':
        return PICK(sig_pool, N(sig_pool));
    case 'u':
        return PICK(uid_pool, N(uid_pool));
    case 'a':
        return PICK(range_pool, N(range_pool));
    case 'h':
        return PICK(hint_pool, N(hint_pool));
    case 'c':
        return PICK(request_pool, N(request_pool));
    case 'k':
        return rnd() % 8 ? rnd() % 32 : PICK(int_pool, N(int_pool));
    default:
        switch (rnd() % 3) {
        case 0:
            return PICK(ptr_pool, N(ptr_pool));
        case 1:
            return PICK(int_pool, N(int_pool));
        default:
            return PICK(fd_pool, fd_count);
        }
    }
}

/* The records the calls read: words from every pool. */
static void fill_records(void)
{
    unsigned long* w = (unsigned long*)REC;
    unsigned how = rnd() % 4;
    for (unsigned i = 0; i < 64; i++) {
        if (how == 0)
            w[i] = 0;
        else if (how == 1)
            w[i] = 0xffffffff;
        else
            w[i] = value_for("xxlil"[rnd() % 5]);
    }
}

static void quiet(int sig)
{
    (void)sig;
}

struct itimer4 {
    long interval_sec, interval_usec, sec, usec;
};

static void set_timer(long usec, long every)
{
    struct itimer4 t = {0, every, 0, usec};
    setitimer(ITIMER_REAL, P(&t), 0);
}

/* A wait in the call ends with SIGALRM within a tick. */
static void arm_alarm(void)
{
    sigset_t none;
    sigemptyset(&none);
    set_handler(SIGALRM, (void*)quiet, 0);
    rt_sigprocmask(SIG_SETMASK, P(&none), 0, sizeof none);
    set_timer(10000, 0);
}

static int is_kernel(unsigned long v)
{
    return v >= 0x80000000UL;
}

/* The requests whose argument is a record: by the number's direction bits
 * (read 0x40000000, write 0x80000000) or as the terminal's and the file's
 * own requests are. */
static int request_takes_record(unsigned long cmd)
{
    static const unsigned long plain[] = {
        TCGETA,   TCSETA,       TCSETAW,      TCSETAF,        TCGETS,         TCSETS,   TCSETSW,  TCSETSF,
        TIOCSTI,  TIOCGSOFTCAR, TIOCSSOFTCAR, TIOCGLCKTRMIOS, TIOCSLCKTRMIOS, TIOCGETD, TIOCSETD, TIOCGSID,
        TIOCGETP, TIOCSETP,     TIOCSETN,     TIOCOUTQ,       TIOCGLTC,       TIOCSLTC, TIOCMGET, TIOCMSET,
        TIOCMBIS, TIOCMBIC,     FIONBIO,      FIOASYNC,       FIONREAD,       FIBMAP,   FIGETBSZ, TIOCPKT,
    };
    if (cmd & 0xc0000000UL)
        return 1;
    for (unsigned i = 0; i < N(plain); i++)
        if (plain[i] == cmd)
            return 1;
    return 0;
}

/* Success with a kernel address in a pointer the call used. */
static int kernel_pointer_taken(const struct shape* s, const unsigned long* a, long r)
{
    if (!strcmp(s->name, "ioctl"))
        return is_kernel(a[2]) && request_takes_record(a[1]) ? 2 : -1;
    if (!strcmp(s->name, "fcntl"))
        return is_kernel(a[2]) && (a[1] == F_GETLK || a[1] == F_SETLK || a[1] == F_SETLKW) ? 2 : -1;
    /* Pointers that are used only with a count or a request: which
     * argument, and the argument that makes it used (a count above 0). */
    static const struct {
        const char* name;
        unsigned char ptr, count;
    } counted[] = {
        {"getgroups", 1, 0}, {"setgroups", 1, 0}, {"select", 1, 0}, {"select", 2, 0},  {"select", 3, 0},
        {"poll", 0, 1},      {"readv", 1, 2},     {"writev", 1, 2}, {"mincore", 2, 1},
    };
    int k = -1;
    for (unsigned i = 0; i < N(counted); i++)
        if (!strcmp(s->name, counted[i].name) && is_kernel(a[counted[i].ptr]) && a[counted[i].count])
            k = counted[i].ptr;
    /* getgroups copies as many groups as it returns */
    if (k >= 0 && !(has(s->flags, 'Z') && r <= 0) && !(!strcmp(s->name, "getgroups") && r <= 0))
        return k;
    /* ptrace: the word read goes to data; the tracee's address is a user one */
    if (!strcmp(s->name, "ptrace") && a[0] >= 1 && a[0] <= 3 && is_kernel(a[3]))
        return 3;
    if (!strcmp(s->name, "ptrace") && (a[0] == 1 || a[0] == 2 || a[0] == 4 || a[0] == 5) && is_kernel(a[2]))
        return 2;
    if (!strcmp(s->name, "capget") && is_kernel(a[0]))
        return 0;
    if (!strcmp(s->name, "sendfile") && is_kernel(a[2]) && a[3]) /* no count: the offset is not read */
        return 2;
    if (has(s->flags, 'C') || (has(s->flags, 'Z') && r <= 0))
        return -1;
    int n = (int)strlen(s->args);
    for (int i = 0; i < n; i++) {
        char k = s->args[i];
        unsigned long next = i + 1 < 6 ? a[i + 1] : 0;
        if ((k == 's' || k == 'p' || k == 'o') && is_kernel(a[i]))
            return i;
        if ((k == 'r' || k == 'w' || k == 'a') && is_kernel(a[i]) && next != 0)
            return i;
    }
    return -1;
}

static void note_fault(unsigned nr, unsigned target, unsigned iter, int arg, const unsigned long* a, long r)
{
    unsigned long n = sh->nfaults;
    sh->nfaults = n + 1;
    if (n < MAX_FAULTS) {
        struct fault f = {(unsigned short)nr,  (unsigned short)target, (unsigned short)iter,
                          (unsigned short)arg, {a[0], a[1], a[2]},     r};
        sh->faults[n] = f;
    }
}

/* The call itself. Arguments 5 and 6 go on the stack; the number is
 * reloaded from s0 right before syscall so that a restarted call re-runs
 * that load. A new process made by fork or clone (v0 0, no error) exits at
 * once, touching no memory: its stack pointer may be anything. */
static long fuzz_syscall(unsigned long nr, const unsigned long* a, long forks, long* failed)
{
    register long v0 __asm__("$2");
    register long a0 __asm__("$4") = (long)a[0];
    register long a1 __asm__("$5") = (long)a[1];
    register long a2 __asm__("$6") = (long)a[2];
    register long a3 __asm__("$7") = (long)a[3];
    register long s0 __asm__("$16") = (long)nr;
    register long s1 __asm__("$17") = forks;
    register const unsigned long* s2 __asm__("$18") = a;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "addiu $29, $29, -32\n\t"
                         "lw $8, 16($18)\n\t"
                         "lw $9, 20($18)\n\t"
                         "sw $8, 16($29)\n\t"
                         "sw $9, 20($29)\n\t"
                         "move $2, $16\n\t"
                         "syscall\n\t"
                         "addiu $29, $29, 32\n\t"
                         "beqz $17, 1f\n\t"
                         "nop\n\t"
                         "bnez $7, 1f\n\t"
                         "nop\n\t"
                         "bnez $2, 1f\n\t"
                         "nop\n\t"
                         "move $4, $0\n\t"
                         "2: li $2, " TAMRO_STR(SYS_exit) "\n\t"
                                                          "syscall\n\t"
                                                          "b 2b\n\t"
                                                          "nop\n"
                                                          "1:\n\t.set pop"
                         : "=r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
                         : "r"(s0), "r"(s1), "r"(s2)
                         : "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "hi",
                           "lo", "memory");
    *failed = a3;
    return v0;
}

/* The calls of this phase that the indirect call may run. */
static unsigned short allowed[NCALLS];
static unsigned allowed_count;

static const struct shape* shape_of_nr(unsigned nr)
{
    return nr >= NR_SYSCALL_BASE && nr < NR_SYSCALL_LIMIT ? shape_for(nr - NR_SYSCALL_BASE) : 0;
}

/* For ptrace, a stopped tracee is the plausible process: made again
 * whenever the last case let it go (resumed, detached, killed). */
static int tracing;
static long tracee;

static void stopped_tracee(void)
{
    unsigned long word;
    if (tracee > 0 && ptrace(PTRACE_PEEKUSR, tracee, 0, P(&word)) == 0)
        return;
    if (tracee > 0) {
        kill(tracee, SIGKILL);
        wait4(tracee, 0, WAIT_ALL, 0);
    }
    tracee = fork();
    if (tracee == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        kill(getpid(), SIGSTOP);
        for (;;)
            sigsuspend(0);
    }
    int st;
    waitpid(tracee, P(&st), WUNTRACED);
    pid_pool[0] = pid_pool[1] = pid_pool[2] = (unsigned long)tracee;
}

static void one_case(unsigned ci, unsigned iter)
{
    const struct call* c = &calls[ci];
    const struct shape* s = shape_for(ci);
    rnd_state = 0x9e3779b9UL ^ (c->nr * 7919UL) ^ (iter * 104729UL) ^ (root_phase ? 0x5bd1e995UL : 0);
    rnd();
    if (tracing)
        stopped_tracee();
    fill_records();
    unsigned long a[7] = {0};
    unsigned target = c->nr;
    const struct shape* ts = s;
    if (c->nr == NR_SYSCALL_BASE) {
        /* The indirect call: a call of this phase, itself, or no call. */
        static const unsigned long odd[] = {NR_SYSCALL_BASE, 0, 0xffffffff, NR_SYSCALL_LIMIT, 3999, 5000};
        a[0] = rnd() % 4 ? allowed[rnd() % allowed_count] : PICK(odd, N(odd));
        target = (unsigned)a[0];
        ts = shape_of_nr(target);
        if (!ts || target == NR_SYSCALL_BASE)
            ts = s;
        for (int i = 1; i < 6; i++)
            a[i] = value_for(ts == s ? 'x' : (i - 1 < (int)strlen(ts->args) ? ts->args[i - 1] : 'x'));
    } else {
        int n = (int)strlen(s->args);
        for (int i = 0; i < 6; i++)
            a[i] = value_for(i < n ? s->args[i] : 'x');
    }
    int waits = has(ts->flags, 'W') || has(ts->flags, 'F');
    if (waits)
        arm_alarm();
    long failed;
    long r = fuzz_syscall(c->nr, a, has(ts->flags, 'F'), &failed);
    if (waits)
        set_timer(0, 0);
    sh->calls++;
    sh->errors[failed ? (r > 0 && r < MAX_ERRNO ? r : MAX_ERRNO) : 0]++;

    if (!failed && has(ts->flags, 'F') && r > 0) {
        /* Whatever its exit signal, the new process is collected here. */
        arm_alarm();
        wait4(r, 0, WAIT_ALL, 0);
        set_timer(0, 0);
    }
    if (failed)
        return;
    unsigned tstate =
        target >= NR_SYSCALL_BASE && target < NR_SYSCALL_LIMIT ? calls[target - NR_SYSCALL_BASE].state : ST_nosys;
    if (c->state != ST_real || (c->nr == NR_SYSCALL_BASE && (ts == s || tstate != ST_real)))
        note_fault(c->nr, target, iter, 9, a, r); /* an unbuilt call or number answered */
    else {
        int k = kernel_pointer_taken(ts, c->nr == NR_SYSCALL_BASE ? a + 1 : a, r);
        if (k >= 0)
            note_fault(c->nr, target, iter, (unsigned)k, a, r);
    }
}

#define CASES 48
#define CASES_ENDING 4

/* The mixed run: one call after another, each drawn from the phase's
 * calls, so that what one call leaves (mappings, handlers, masks, limits,
 * descriptors) meets the next, in both phases. It stands as one more
 * "call", MIXED. */
#define MIXED NCALLS
#define MIXED_CASES 1500

static const char* name_of(unsigned ci)
{
    return ci == MIXED ? "mixed calls" : calls[ci].name;
}

static unsigned cases_of(unsigned ci)
{
    if (ci == MIXED)
        return MIXED_CASES;
    const struct shape* s = shape_for(ci);
    if (has(s->flags, 'E') || has(s->flags, 'J'))
        return CASES_ENDING;
    if (calls[ci].state == ST_nosys)
        return CASES / 4;
    /* The calls whose requests reach many handlers get more cases. */
    static const struct {
        const char* name;
        unsigned times;
    } wide[] = {{"ioctl", 8}, {"ptrace", 4}, {"fcntl", 2}, {"prctl", 2}, {"mips_control", 2}};
    for (unsigned i = 0; i < N(wide); i++)
        if (!strcmp(calls[ci].name, wide[i].name))
            return CASES * wide[i].times;
    return CASES;
}

/* The files of the scratch directory each child opens: a regular file
 * and device nodes (the null and zero sinks, a pseudo-terminal pair, the
 * clock, the mixer and the sound output, the random source). */
static const struct {
    const char* name;
    long dev;
} nodes[] = {
    {"file", 0},
    {"null", (1 << 8) | 3},
    {"zero", (1 << 8) | 5},
    {"ptm", (2 << 8) | 9},
    {"pts", (3 << 8) | 9},
    {"rtc", (10 << 8) | RTC_MINOR},
    {"mixer", (SOUND_MAJOR << 8) | SND_CLASS_MIXER},
    {"dsp", (SOUND_MAJOR << 8) | SND_CLASS_DSP},
    {"random", (1 << 8) | 8},
};

/* A child: its own session, its descriptors, its identity, then the
 * cases from first on. */
static int guarded(int sig);

static void child(unsigned ci, unsigned first)
{
    for (int sig = 1; sig < NSIGNALS; sig++)
        if (guarded(sig))
            set_handler(sig, SIG_DFL, 0);
    setsid();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, P(&no_core));
    fd_count = pid_count = 0;
    int fds[2];
    if (pipe(fds) == 0) {
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        fd_pool[fd_count++] = (unsigned long)fds[0];
        fd_pool[fd_count++] = (unsigned long)fds[1];
    }
    for (unsigned i = 0; i < N(nodes); i++) {
        long fd = open(P(nodes[i].name), nodes[i].dev ? O_RDWR | O_NONBLOCK : O_RDWR | O_CREAT, 0666);
        if (fd >= 0)
            fd_pool[fd_count++] = (unsigned long)fd;
    }
    static const char* const read_only[] = {".", "/proc/meminfo", "/proc/self/stat"};
    for (unsigned i = 0; i < N(read_only); i++) {
        long fd = open(P(read_only[i]), O_RDONLY, 0);
        if (fd >= 0)
            fd_pool[fd_count++] = (unsigned long)fd;
    }
    real_fd_count = fd_count ? fd_count : 1;
    static const unsigned long bad_fds[] = {0, 0xffffffff, 255, 1023, 1024, 0x7fffffff, 0x80000000};
    for (unsigned i = 0; i < N(bad_fds); i++)
        fd_pool[fd_count++] = bad_fds[i];

    long self = getpid();
    pid_pool[pid_count++] = 0;
    pid_pool[pid_count++] = (unsigned long)self;
    pid_pool[pid_count++] = (unsigned long)-self;
    pid_pool[pid_count++] = 0x7fff;
    pid_pool[pid_count++] = 0x7fffffff;
    pid_pool[pid_count++] = 0x80000000;
    if (!root_phase) {
        static const unsigned long others[] = {0xffffffff, 1, 2, 3, 0xfffffffe};
        for (unsigned i = 0; i < N(others); i++)
            pid_pool[pid_count++] = others[i];
        pid_pool[pid_count++] = (unsigned long)getppid();
        long g = 0;
        setgroups(0, P(&g));
        if (setgid(100) || setuid(1000))
            _exit(99);
        tracing = ci != MIXED && !strcmp(calls[ci].name, "ptrace");
    }
    unsigned n = cases_of(ci);
    for (unsigned i = first; i < n; i++) {
        sh->iter = i;
        if (ci == MIXED) {
            rnd_state = 0x2545f491UL ^ (i * 7919UL);
            rnd();
            one_case(allowed[rnd() % allowed_count] - NR_SYSCALL_BASE, 1000 + i);
        } else {
            one_case(ci, i);
        }
    }
    _exit(0);
}

/* ---- The parent ---- */

/* The parent is root and in a session of its own: no unprivileged child
 * may signal it. A signal that reaches it anyway is reported with its
 * sender and the case under way, and the run goes on. */
static volatile unsigned long stray_signals;
static void stray(int sig, siginfo_t* info, void* ctx)
{
    (void)ctx;
    stray_signals++;
    printf("FAIL the parent got signal %d (code %d) from pid %d uid %u in case %lu\n", sig, info->si_code,
           info->si_pid, info->si_uid, sh->iter);
}

static int guarded(int sig)
{
    return sig != SIGKILL && sig != SIGSTOP && sig != SIGALRM && sig != SIGCHLD;
}

static void guard_parent(void)
{
    for (int sig = 1; sig < NSIGNALS; sig++)
        if (guarded(sig))
            set_handler(sig, (void*)stray, SA_SIGINFO | SA_RESTART);
}

static unsigned long children, deaths_by_signal, killed_stuck;

/* Waits for the child, woken every two ticks; one that makes no progress
 * for three wake-ups in a row, or stops, is killed. */
static int wait_child(long pid)
{
    set_handler(SIGALRM, (void*)quiet, 0);
    set_timer(20000, 20000);
    unsigned long last = sh->iter;
    int still = 0, status = 0;
    for (;;) {
        long r = waitpid(pid, P(&status), WUNTRACED);
        /* 0x7f is also the end by signal 127, which a stop never gives. */
        if (r == pid && WIFSTOPPED(status) && WSTOPSIG(status)) {
            kill(pid, SIGKILL);
            continue;
        }
        if (r == pid)
            break;
        if (r == -1 && errno != EINTR) {
            CHECK_EQ(errno, 0);
            break;
        }
        if (sh->iter != last) {
            last = sh->iter;
            still = 0;
        } else if (++still == 3) {
            kill(pid, SIGKILL);
            killed_stuck++;
        }
    }
    set_timer(0, 0);
    kill(-pid, SIGKILL);
    return status;
}

static const char* const SCRATCH = "/sysfuzz";

/* What a root child mounted on the scratch directory or below it goes. */
static void unmount_scratch(void)
{
    static const char* const points[] = {"/sysfuzz/fz/x", "/sysfuzz/fz", "/sysfuzz"};
    for (unsigned i = 0; i < N(points); i++)
        for (int k = 0; k < 4 && umount(P(points[i])) == 0; k++)
            ;
}

static void prepare_scratch(void)
{
    chdir(P("/"));
    if (root_phase)
        unmount_scratch();
    chmod(P(SCRATCH), 0777);
    chown(P(SCRATCH), 0, 0);
    chdir(P(SCRATCH));
}

static void run_call(unsigned ci)
{
    unsigned n = cases_of(ci);
    for (unsigned first = 0; first < n;) {
        prepare_scratch();
        sh->iter = first;
        long pid = fork();
        if (pid == 0)
            child(ci, first);
        CHECK(pid > 0);
        if (pid <= 0)
            return;
        children++;
        int status = wait_child(pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 99) {
            printf("FAIL %s: the child could not give up root\n", name_of(ci));
            test_failures++;
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && sh->iter + 1 >= n)
            return;
        /* It died (or exited through the call) in case sh->iter. */
        if (WIFSIGNALED(status) || status == 0x7f)
            deaths_by_signal++;
        else if (!WIFEXITED(status)) {
            printf("FAIL %s: child status 0x%x\n", name_of(ci), status);
            test_failures++;
        }
        first = (unsigned)sh->iter + 1;
    }
}

static int skipped_in_phase(unsigned ci)
{
    const struct shape* s = shape_for(ci);
    return root_phase && s->root;
}

static void run_phase(int root)
{
    root_phase = root;
    allowed_count = 0;
    for (unsigned ci = 0; ci < NCALLS; ci++) {
        const struct shape* s = shape_for(ci);
        if (calls[ci].state != ST_nosys && !skipped_in_phase(ci) && !has(s->flags, 'E') && !has(s->flags, 'J') &&
            calls[ci].nr != NR_SYSCALL_BASE)
            allowed[allowed_count++] = calls[ci].nr;
    }
    for (unsigned ci = 0; ci < NCALLS; ci++)
        if (!skipped_in_phase(ci))
            run_call(ci);
    run_call(MIXED);
}

static void report_faults(void)
{
    unsigned long n = sh->nfaults;
    for (unsigned long i = 0; i < n && i < MAX_FAULTS; i++) {
        const struct fault* f = &sh->faults[i];
        const char* name = calls[f->nr - NR_SYSCALL_BASE].name;
        const char* target = f->target >= NR_SYSCALL_BASE && f->target < NR_SYSCALL_LIMIT
                                 ? calls[f->target - NR_SYSCALL_BASE].name
                                 : "?";
        if (f->arg == 9)
            printf("FAIL %s (%s) case %u: succeeded though not built", name, target, f->iter);
        else
            printf("FAIL %s (%s) case %u: took a kernel address as argument %u", name, target, f->iter,
                   f->arg + 1);
        printf(" (0x%lx, 0x%lx, 0x%lx...: %ld)\n", f->args[0], f->args[1], f->args[2], f->result);
    }
    if (n)
        test_failures++;
}

static void set_up_memory(void)
{
    CHECK_EQ(mmap(ARENA, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0), ARENA);
    char* str = (char*)STR;
    memcpy(str, "fz", 3);
    memcpy(str + 0x10, ".", 2);
    memcpy(str + 0x30, "fz/x", 5);
    memcpy(str + 0x40, "prog", 5);         /* a copy of /bin/true */
    memcpy(str + 0x50, "proc", 5);         /* a file-system type */
    memcpy(str + 0x60, "mode=1,uid=", 12); /* mount options */
    memset(str + 0x100, 'C', 300);         /* a name longer than any directory takes */
    memset(str + 0x800, 'A', PAGE - 0x800);
    memset((char*)RUN, 'B', PAGE);
    memcpy((char*)RO, "fz", 3);
    CHECK_EQ(munmap(HOLE, PAGE), 0);
    CHECK_EQ(mprotect(RO, PAGE, PROT_READ), 0);
    CHECK_EQ(munmap(RO + PAGE, PAGE), 0);

    long fd = open(P("progress"), O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);
    long at = mmap(SHARED_AT, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    CHECK_EQ(at, SHARED_AT);
    close_fd(fd);
    sh = (struct shared*)SHARED_AT;
    memset(sh, 0, sizeof *sh);
}

static long ticks_now(void)
{
    long t[4];
    return times(P(t));
}

int main(void)
{
    unsigned long start = test_clock();
    long ticks = ticks_now();
    for (unsigned ci = 0; ci < NCALLS; ci++)
        if (calls[ci].state != ST_nosys && !shape_of(calls[ci].name)) {
            printf("FAIL no argument shape for %s\n", calls[ci].name);
            test_exit();
        }
    struct new_utsname names;
    CHECK_EQ(uname(P(&names)), 0);
    long r = mkdir(P(SCRATCH), 0777);
    CHECK(r == 0 || errno == EEXIST);
    CHECK_EQ(chdir(P(SCRATCH)), 0);
    for (unsigned i = 0; i < N(nodes); i++)
        if (nodes[i].dev)
            CHECK_EQ(mknod(P(nodes[i].name), S_IFCHR | 0666, nodes[i].dev), 0);
    /* Descriptors 0-2 taken, so that no descriptor of a child is 1 or 2,
     * whose writes go to the log. */
    for (long fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD, 0) < 0)
            CHECK_EQ(dup2(open(P("null"), O_RDWR, 0), fd), fd);
    set_up_memory();
    /* A program for execve to run: a copy, as the cases may change it. */
    static char image[32768];
    long from = open(P("/bin/true"), O_RDONLY, 0), to = open(P("prog"), O_CREAT | O_WRONLY | O_TRUNC, 0755);
    long n = from >= 0 ? read(from, image, sizeof image) : -1;
    CHECK(n > 0 && n < (long)sizeof image && to >= 0);
    CHECK_EQ(write(to, image, n), n);
    close_fd(from);
    close_fd(to);

    unsigned skipped = 0;
    for (unsigned ci = 0; ci < NCALLS; ci++) {
        const struct shape* s = shape_for(ci);
        if (s->root) {
            printf("not as root: %s: %s\n", s->name, s->root);
            skipped++;
        }
    }
    guard_parent();
    run_phase(0);
    run_phase(1);

    /* What the root phase may have renamed or left behind. */
    chdir(P("/"));
    unmount_scratch();
    sethostname(P(names.nodename), strlen(names.nodename));
    setdomainname(P(names.domainname), strlen(names.domainname));
    /* create_module took its name from the strings */
    for (unsigned i = 0; i < N(sane_str); i++)
        delete_module((long)sane_str[i]);
    delete_module(P("z"));
    report_faults();
    if (stray_signals)
        test_failures++;

    /* One line: the counts and the four most common errors. */
    printf(
        "%lu calls, %lu ok, %lu children, %lu signalled, %lu stuck, %u not as root, %lu instructions, %ld ticks;",
        sh->calls, sh->errors[0], children, deaths_by_signal, killed_stuck, skipped, test_clock_since(start),
        ticks_now() - ticks);
    volatile unsigned long* e = sh->errors;
    for (int k = 0; k < 3; k++) {
        int best = 1;
        for (int i = 1; i <= MAX_ERRNO; i++)
            if (e[i] > e[best])
                best = i;
        if (!e[best])
            break;
        if (best == MAX_ERRNO)
            printf(" other %lu", e[best]);
        else
            printf(" E%d %lu", best, e[best]);
        e[best] = 0;
    }
    printf("\n");
    return test_result();
}
