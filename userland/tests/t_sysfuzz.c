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
#include <abi/socket.h>
#include <abi/stat.h>
#include <abi/syscalls.h>
#include <abi/uio.h>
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
    {"recv", "fwli", "Z", 0},
    {"recvfrom", "fwlixx", "Z", 0},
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
#define MAX_SLOTS 12
struct shared {
    volatile unsigned long iter; /* the case under way */
    volatile unsigned long calls;
    volatile unsigned long errors[MAX_ERRNO + 1]; /* [0]: successes, [MAX_ERRNO]: others */
    volatile unsigned long nfaults;
    struct fault faults[MAX_FAULTS];
    /* The pooled run: each parallel child's case, pid and call under way. */
    volatile unsigned long slot_iter[MAX_SLOTS];
    volatile long slot_pid[MAX_SLOTS];
    volatile unsigned long slot_call[MAX_SLOTS][7];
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

static int pooled;
static unsigned long pool_value(char kind);

static unsigned long value_for(char kind)
{
    if (pooled && rnd() % 4)
        return pool_value(kind);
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
static void fill_pool_records(void);
static void fill_records(void)
{
    if (pooled)
        fill_pool_records();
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

static unsigned long pool_mix; /* the pooled run's seed and slot */
static int pool_slot = -1;

static void one_case(unsigned ci, unsigned iter)
{
    const struct call* c = &calls[ci];
    const struct shape* s = shape_for(ci);
    rnd_state = 0x9e3779b9UL ^ (c->nr * 7919UL) ^ (iter * 104729UL) ^ (root_phase ? 0x5bd1e995UL : 0) ^ pool_mix;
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
    if (pool_slot >= 0) {
        volatile unsigned long* w = sh->slot_call[pool_slot];
        w[0] = c->nr;
        for (int i = 0; i < 6; i++)
            w[i + 1] = a[i];
    }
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

static int guarded(int sig);

/* Every child: default dispositions back, a session of its own, no core. */
static void child_start(void)
{
    for (int sig = 1; sig < NSIGNALS; sig++)
        if (guarded(sig))
            set_handler(sig, SIG_DFL, 0);
    setsid();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, P(&no_core));
}

/* A child: its own session, its descriptors, its identity, then the
 * cases from first on. */
static void child(unsigned ci, unsigned first)
{
    child_start();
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
    static const char* const points[] = {"/sysfuzz/fz/x",      "/sysfuzz/fz",      "/sysfuzz/pool/d1/sub",
                                         "/sysfuzz/pool/d0",   "/sysfuzz/pool/d1", "/sysfuzz/pool/new",
                                         "/sysfuzz/pool/d0/new", "/sysfuzz/pool",  "/sysfuzz"};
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

/* ---- The pooled run ----
 * Arguments drawn from real objects: descriptors of every kind this system
 * has (files, directories, pipes, a FIFO, the null and zero nodes, a
 * pseudo-terminal pair, UNIX stream and datagram sockets, /proc files),
 * paths in a tree the parent makes (files, directories, symbolic and hard
 * links, special nodes), mappings of every sort with their addresses, the
 * sibling children's pids and well-formed records pointing at all these,
 * mixed with the nasty values above. Several children run at once, root
 * and unprivileged in turn, each replaced when it dies, so that the calls
 * of one meet the objects of the others. */
#define POOL_DIR "pool"
#define POOL_PATHS (STR + 0x400)
#define POOL_PATH_LEN 32
static const char* const pool_paths[] = {
    "pool/f0",      "pool/f1",     "pool/f2",  "pool/d0",       "pool/d0/f",     "pool/d1",   "pool/l0",
    "pool/l1",      "pool/l2",     "pool/l3",  "pool/fifo",     "pool/null",     "pool/zero", "pool/s0",
    "pool/s1",      "pool/new",    "pool/hl",  "pool/d0/new",   "pool/d1/sub",   "pool/big",  "/proc/self/stat",
    "/proc/meminfo", "/proc/self", "prog",
};
_Static_assert(sizeof pool_paths / sizeof pool_paths[0] * POOL_PATH_LEN <= 0x400, "the paths fit their place");

/* The tree: made again by each new child, so that what a case removed
 * or renamed comes back. */
static void prepare_pool(void)
{
    mkdir(P(POOL_DIR), 0777);
    chmod(P(POOL_DIR), 0777);
    static const char* const dirs[] = {"pool/d0", "pool/d1"};
    for (unsigned i = 0; i < N(dirs); i++) {
        mkdir(P(dirs[i]), 0777);
        chmod(P(dirs[i]), 0777);
    }
    static const char* const files[] = {"pool/f0", "pool/f1", "pool/f2", "pool/d0/f"};
    static char pattern[8192];
    for (unsigned i = 0; i < N(files); i++) {
        long fd = open(P(files[i]), O_RDWR | O_CREAT, 0666);
        if (fd < 0)
            continue;
        struct stat_record st;
        if (fstat(fd, P(&st)) == 0 && st.st_size < sizeof pattern) {
            for (unsigned k = 0; k < sizeof pattern; k++)
                pattern[k] = (char)('a' + (k + i) % 26);
            pwrite(fd, P(pattern), sizeof pattern, 0, 0, 0);
        }
        fchmod(fd, 0666);
        close_fd(fd);
    }
    long big = open(P("pool/big"), O_RDWR | O_CREAT, 0666);
    if (big >= 0) {
        pwrite(big, P("end"), 3, 0, 65536, 0); /* a hole before it */
        close_fd(big);
    }
    symlink(P("f0"), P("pool/l0"));
    symlink(P("d0"), P("pool/l1"));
    symlink(P("nowhere"), P("pool/l2"));
    symlink(P("l3"), P("pool/l3"));
    link(P("pool/f0"), P("pool/hl"));
    mknod(P("pool/fifo"), S_IFIFO | 0666, 0);
    mknod(P("pool/null"), S_IFCHR | 0666, (1 << 8) | 3);
    mknod(P("pool/zero"), S_IFCHR | 0666, (1 << 8) | 5);
    static const char* const nodes[] = {"pool/fifo", "pool/null", "pool/zero"};
    for (unsigned i = 0; i < N(nodes); i++)
        chmod(P(nodes[i]), 0666);
}

static unsigned long pool_fds[40];
static unsigned pool_fd_count;
struct area {
    unsigned long at, len;
};
static struct area pool_maps[8];
static unsigned pool_map_count;

static void keep_fd(long fd)
{
    if (fd >= 0 && pool_fd_count < N(pool_fds))
        pool_fds[pool_fd_count++] = (unsigned long)fd;
}

static void keep_map(long at, unsigned long len)
{
    if (at != -1 && pool_map_count < N(pool_maps)) {
        struct area a = {(unsigned long)at, len};
        pool_maps[pool_map_count++] = a;
    }
}

/* A child's own objects: descriptors and mappings. */
static void open_pools(int slot)
{
    pool_fd_count = pool_map_count = 0;
    static const struct {
        const char* path;
        long flags;
    } opens[] = {
        {"pool/f0", O_RDWR},
        {"pool/f1", O_RDONLY},
        {"pool/f2", O_WRONLY | O_APPEND},
        {"pool/d0/f", O_RDWR},
        {"pool/big", O_RDWR},
        {"pool", O_RDONLY},
        {"pool/d0", O_RDONLY},
        {"/", O_RDONLY},
        {"pool/fifo", O_RDWR | O_NONBLOCK},
        {"pool/null", O_RDWR},
        {"pool/zero", O_RDWR},
        {"ptm", O_RDWR | O_NONBLOCK},
        {"pts", O_RDWR | O_NONBLOCK},
        {"/proc/self/stat", O_RDONLY},
        {"/proc/meminfo", O_RDONLY},
        {"/proc/self/maps", O_RDONLY},
        {"/proc", O_RDONLY},
    };
    for (unsigned i = 0; i < N(opens); i++)
        keep_fd(open(P(opens[i].path), opens[i].flags, 0));
    int fds[2];
    if (pipe(fds) == 0) { /* one blocking: a read or write waits for the alarm */
        keep_fd(fds[0]);
        keep_fd(fds[1]);
    }
    if (pipe(fds) == 0) {
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        keep_fd(fds[0]);
        keep_fd(fds[1]);
    }
    static const int types[] = {SOCK_STREAM, SOCK_DGRAM};
    for (unsigned i = 0; i < N(types); i++) {
        if (socketpair(AF_UNIX, types[i], 0, P(fds)) == 0) {
            keep_fd(fds[0]);
            keep_fd(fds[1]);
        }
        keep_fd(socket(AF_UNIX, types[i], 0));
    }
    /* A listener the siblings can connect to, by a path of the pool. */
    long l = socket(AF_UNIX, SOCK_STREAM, 0);
    if (l >= 0) {
        struct sockaddr_un a = {AF_UNIX, "pool/s0"};
        a.sun_path[6] = (char)('0' + slot % 2);
        unlink(P(a.sun_path));
        if (bind(l, P(&a), sizeof a) == 0)
            listen(l, 4);
        keep_fd(l);
    }
    long f0 = open(P("pool/f0"), O_RDWR, 0), f1 = open(P("pool/f1"), O_RDWR, 0);
    long zero = open(P("pool/zero"), O_RDWR, 0);
    keep_map(mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, f0, 0), 2 * PAGE);
    keep_map(mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, f1, 0), 2 * PAGE);
    keep_map(mmap(0, PAGE, PROT_READ, MAP_SHARED, f0, PAGE), PAGE);
    keep_map(mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 4 * PAGE);
    keep_map(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0), PAGE);
    keep_map(mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, zero, 0), 2 * PAGE);
    keep_fd(f0);
    keep_fd(f1);
    keep_fd(zero);
    if (!pool_map_count)
        keep_map(REC + 0x400, 0x400);
}

/* The records the calls read, well formed, at fixed places of page 0
 * above the nasty words (fill_records writes the first 256 bytes). */
#define R_IOV (REC + 0x100)
#define R_TIME (REC + 0x140)
#define R_ACTION (REC + 0x160)
#define R_LIMIT (REC + 0x1a0)
#define R_MSG (REC + 0x1c0)
#define R_ADDR (REC + 0x200)
#define R_POLL (REC + 0x280)
#define R_SET (REC + 0x2c0)
#define R_INT (REC + 0x300)
#define R_OUT (REC + 0x400)
static const unsigned long pool_records[] = {R_IOV, R_TIME, R_ACTION, R_LIMIT, R_MSG, R_ADDR, R_POLL, R_SET, R_INT};

static unsigned long pool_fd(void)
{
    return pool_fd_count ? pool_fds[rnd() % pool_fd_count] : 0;
}

static unsigned long pool_buffer(void)
{
    const struct area* m = &pool_maps[rnd() % pool_map_count];
    switch (rnd() % 4) {
    case 0:
        return m->at;
    case 1:
        return m->at + m->len - 1 - rnd() % 64;
    case 2:
        return m->at + (rnd() % m->len & ~3UL);
    default:
        return R_OUT + (rnd() % 0x300 & ~3UL);
    }
}

static const unsigned long pool_lens[] = {0, 1, 3, 16, 100, 512, 947, 2048, 4095, 4096, 4097, 8192, 65536, 716669797};

static void fill_pool_records(void)
{
    struct iovec* iov = (struct iovec*)R_IOV;
    for (int i = 0; i < 4; i++) {
        iov[i].iov_base = (void*)pool_buffer();
        iov[i].iov_len = PICK(pool_lens, N(pool_lens) - (rnd() % 8 ? 1 : 0));
    }
    unsigned long* t = (unsigned long*)R_TIME;
    t[0] = rnd() % 3 ? 0 : 1;
    t[1] = rnd() % 2 ? 1000 : 0;
    struct signal_action* sa = (struct signal_action*)R_ACTION;
    static const unsigned long handlers[] = {0, 1, (unsigned long)quiet};
    sa->sa_flags = (unsigned)PICK(((const unsigned long[]){0, SA_SIGINFO, SA_RESTART, SA_ONSTACK, SA_NODEFER}), 5);
    sa->sa_handler = (sighandler_t)PICK(handlers, N(handlers));
    sigemptyset(&sa->sa_mask);
    sa->sa_mask.sig[0] = rnd() % 2 ? 0 : (unsigned)rnd();
    sa->sa_restorer = 0;
    unsigned long* lim = (unsigned long*)R_LIMIT;
    static const unsigned long limits[] = {0, 1, 64, 4096, 1 << 20, 0x7fffffff, 0xffffffff};
    lim[0] = PICK(limits, N(limits));
    lim[1] = rnd() % 2 ? 0xffffffff : lim[0];
    struct sockaddr_un* sun = (struct sockaddr_un*)R_ADDR;
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, rnd() % 2 ? "pool/s0" : "pool/s1", 8);
    if (rnd() % 4 == 0)
        sun->sun_path[0] = 0; /* an abstract name */
    struct msghdr* m = (struct msghdr*)R_MSG;
    m->msg_name = rnd() % 2 ? 0 : (void*)R_ADDR;
    m->msg_namelen = m->msg_name ? (int)(2 + rnd() % 12) : 0;
    m->msg_iov = iov;
    m->msg_iovlen = 1 + (unsigned)(rnd() % 4);
    m->msg_control = 0;
    m->msg_controllen = 0;
    m->msg_flags = 0;
    int* pfd = (int*)R_POLL;
    for (int i = 0; i < 4; i++) {
        pfd[2 * i] = (int)pool_fd();
        pfd[2 * i + 1] = (int)(rnd() % 2 ? 0x1 | 0x4 : 0xffff);
    }
    unsigned long* set = (unsigned long*)R_SET;
    set[0] = set[1] = 0;
    for (int i = 0; i < 3; i++) {
        unsigned long fd = pool_fd() % 64;
        set[fd / 32] |= 1UL << (fd % 32);
    }
    *(int*)R_INT = (int)PICK(pool_lens, N(pool_lens));
    /* Now and then a well-formed record gets a nasty word. */
    if (rnd() % 4 == 0) {
        unsigned long* w = (unsigned long*)R_IOV;
        w[rnd() % ((R_OUT - R_IOV) / 4)] = PICK(ptr_pool, N(ptr_pool));
    }
}

static const unsigned long pool_ints[] = {
    0,    1,     2,     3,     4,      5,      7,     8,          16,         64,   O_RDWR | O_CREAT,
    O_RDWR | O_TRUNC, O_WRONLY | O_APPEND, O_NONBLOCK, O_RDWR | O_CREAT | O_EXCL, 0x10000, MAP_SHARED, MAP_PRIVATE,
    MAP_PRIVATE | MAP_FIXED, MAP_SHARED | MAP_ANONYMOUS, MSG_DONTWAIT, 0644, 4096, 8192, 65536, 0x7fffffff,
    0xfffffffe, 0x80000000,
};
static const unsigned long pool_sigs[] = {0, SIGHUP, SIGINT, SIGKILL, SIGUSR1, SIGSEGV, SIGPIPE, SIGALRM,
                                          SIGTERM, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGURG, 33};

static unsigned long pool_pid(void)
{
    long sibling = sh->slot_pid[rnd() % MAX_SLOTS];
    switch (rnd() % 6) {
    case 0:
        return (unsigned long)getpid();
    case 1:
        return 0;
    case 2:
        return (unsigned long)-getpgrp();
    default:
        return sibling > 0 ? (unsigned long)sibling : (unsigned long)getppid();
    }
}

static unsigned long pool_value(char kind)
{
    switch (kind) {
    case 'f':
        return pool_fd();
    case 's':
        return POOL_PATHS + POOL_PATH_LEN * (rnd() % N(pool_paths));
    case 'p':
        return PICK(pool_records, N(pool_records));
    case 'o':
    case 'r':
    case 'w':
        return pool_buffer();
    case 'l':
        return PICK(pool_lens, N(pool_lens));
    case 'i':
    case 'k':
        return PICK(pool_ints, N(pool_ints));
    case 'd':
        return pool_pid();
    case 'g':
        return PICK(pool_sigs, N(pool_sigs));
    case 'a':
    case 'h': {
        const struct area* m = &pool_maps[rnd() % pool_map_count];
        return rnd() % 4 ? m->at : m->at + PAGE;
    }
    case 'x':
        switch (rnd() % 4) {
        case 0:
            return pool_fd();
        case 1:
            return PICK(pool_records, N(pool_records));
        case 2:
            return pool_buffer();
        default:
            return PICK(pool_ints, N(pool_ints));
        }
    default:
        return value_for(kind == 'c' ? 'c' : 'u');
    }
}

/* The calls a pooled root child leaves out beyond its phase's: a new
 * root would take the tree away from every child, and a real-time policy
 * given to a sibling (or the parent) starves the others, whose kills
 * then never run. */
static int pool_left_out(const char* name)
{
    static const char* const out[] = {"pivot_root", "sched_setscheduler", "sched_setparam"};
    for (unsigned i = 0; root_phase && i < N(out); i++)
        if (!strcmp(name, out[i]))
            return 1;
    return 0;
}

static void pool_child(int slot, unsigned first, unsigned cases, unsigned long seed)
{
    pool_slot = slot;
    pool_mix = seed * 0x85ebca6bUL ^ (unsigned long)(slot + 1) * 0xc2b2ae35UL;
    child_start();
    /* Nothing of a child reaches the parent's output. */
    long null = open(P("pool/null"), O_RDWR, 0);
    for (long fd = 0; fd < 3 && null >= 0; fd++)
        dup2(null, fd);
    if (null > 2)
        close_fd(null);
    root_phase = slot % 2 == 0;
    open_pools(slot);
    fd_count = pid_count = 0;
    for (unsigned i = 0; i < pool_fd_count && fd_count < N(fd_pool) - 4; i++)
        fd_pool[fd_count++] = pool_fds[i];
    real_fd_count = fd_count ? fd_count : 1;
    fd_pool[fd_count++] = 0xffffffff;
    fd_pool[fd_count++] = 1023;
    pid_pool[pid_count++] = 0;
    pid_pool[pid_count++] = (unsigned long)getpid();
    pid_pool[pid_count++] = (unsigned long)getppid();
    pid_pool[pid_count++] = 0x7fffffff;
    allowed_count = 0;
    for (unsigned ci = 0; ci < NCALLS; ci++) {
        const struct shape* s = shape_for(ci);
        if (calls[ci].state != ST_nosys && !skipped_in_phase(ci) && !has(s->flags, 'E') && !has(s->flags, 'J') &&
            calls[ci].nr != NR_SYSCALL_BASE && !pool_left_out(s->name))
            allowed[allowed_count++] = calls[ci].nr;
    }
    if (!root_phase) {
        long g = 0;
        setgroups(0, P(&g));
        if (setgid(100) || setuid(1000))
            _exit(99);
    }
    for (unsigned i = first; i < cases; i++) {
        sh->slot_iter[slot] = i;
        rnd_state = (pool_mix ^ (i * 2654435761UL)) | 1;
        rnd();
        one_case(allowed[rnd() % allowed_count] - NR_SYSCALL_BASE, i);
    }
    _exit(0);
}

static unsigned long unkillable;

static long start_slot(int slot, unsigned first, unsigned cases, unsigned long seed)
{
    sh->slot_iter[slot] = first;
    long pid = fork();
    if (pid == 0) {
        /* The tree is mended by the child: a file a stuck call holds
         * would hold the parent too. */
        prepare_pool();
        pool_child(slot, first, cases, seed);
    }
    if (pid > 0) {
        children++;
        sh->slot_pid[slot] = pid;
    }
    return pid;
}

/* A process's state letter from /proc (0: gone or unreadable). A child
 * that a sibling traces dies into a zombie its tracer, not the parent,
 * is told of. */
static char proc_text[256]; /* the last /proc/PID/stat read */

static char proc_state(long pid)
{
    char path[32] = "/proc/", digits[12];
    char* text = proc_text;
    int nd = 0, at = 6;
    do
        digits[nd++] = (char)('0' + pid % 10);
    while ((pid /= 10) && nd < 11);
    while (nd)
        path[at++] = digits[--nd];
    memcpy(path + at, "/stat", 6);
    long fd = open(P(path), O_RDONLY, 0);
    if (fd < 0)
        return 0;
    long n = read(fd, text, sizeof proc_text - 1);
    close_fd(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    const char* paren = strchr(text, ')');
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

static void report_call(const char* what, int slot, unsigned long seed)
{
    volatile unsigned long* w = sh->slot_call[slot];
    unsigned long nr = w[0];
    const char* name = nr >= NR_SYSCALL_BASE && nr < NR_SYSCALL_LIMIT ? calls[nr - NR_SYSCALL_BASE].name : "?";
    printf("FAIL pooled seed %lu child %d case %lu: %s in %s(0x%lx, 0x%lx, 0x%lx, 0x%lx, 0x%lx, 0x%lx)\n", seed, slot,
           sh->slot_iter[slot], what, name, w[1], w[2], w[3], w[4], w[5], w[6]);
}

/* Several children at once, each from its own seed, each replaced from
 * its next case when it dies. One that stops moving is killed; one that
 * a kill does not end within five seconds (siblings that raised their own
 * priority may hold the processor that long) is reported and left. */
struct pool_slot {
    long pid;
    unsigned long last;
    int still, active;
};

/* A new child for slot k from case next; 1 when it runs. */
static int restart_slot(struct pool_slot* slot, int k, unsigned long next, unsigned cases, unsigned long seed)
{
    set_timer(0, 0);
    slot[k].pid = start_slot(k, (unsigned)next, cases, seed);
    set_handler(SIGALRM, (void*)quiet, 0);
    set_timer(20000, 20000);
    slot[k].active = slot[k].pid > 0;
    slot[k].last = next;
    slot[k].still = 0;
    return slot[k].active;
}

static void run_pool(unsigned long seed, unsigned cases, int nslots)
{
    pooled = 1;
    if (nslots > MAX_SLOTS)
        nslots = MAX_SLOTS;
    char* paths = (char*)POOL_PATHS;
    for (unsigned i = 0; i < N(pool_paths); i++)
        memcpy(paths + POOL_PATH_LEN * i, pool_paths[i], strlen(pool_paths[i]) + 1);
    prepare_scratch();
    struct pool_slot slot[MAX_SLOTS];
    int active = 0;
    for (int k = 0; k < nslots; k++) {
        slot[k].pid = start_slot(k, 0, cases, seed);
        slot[k].last = 0;
        slot[k].still = 0;
        slot[k].active = slot[k].pid > 0;
        active += slot[k].active;
    }
    set_handler(SIGALRM, (void*)quiet, 0);
    set_timer(20000, 20000);
    while (active) {
        int status = 0;
        long r = waitpid(-1, P(&status), WUNTRACED);
        if (r > 0) {
            int k = 0;
            while (k < nslots && !(slot[k].active && slot[k].pid == r))
                k++;
            if (k == nslots)
                continue; /* a child left as unkillable ended after all */
            if (WIFSTOPPED(status) && WSTOPSIG(status)) {
                kill(r, SIGKILL);
                continue;
            }
            kill(-r, SIGKILL);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 99) {
                printf("FAIL pooled child %d could not give up root\n", k);
                test_failures++;
            } else if (WIFSIGNALED(status) || status == 0x7f)
                deaths_by_signal++;
            unsigned long next = sh->slot_iter[k] + 1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && next >= cases)
                next = cases;
            slot[k].active = 0;
            active--;
            if (next < cases)
                active += restart_slot(slot, k, next, cases, seed);
            continue;
        }
        if (r == -1 && errno != EINTR) {
            CHECK_EQ(errno, 0);
            break;
        }
        for (int k = 0; k < nslots; k++) {
            if (!slot[k].active)
                continue;
            if (sh->slot_iter[k] != slot[k].last) {
                slot[k].last = sh->slot_iter[k];
                slot[k].still = 0;
                continue;
            }
            if (++slot[k].still == 3) {
                kill(slot[k].pid, SIGKILL);
                killed_stuck++;
            } else if (slot[k].still == 3 + 250) {
                char state = proc_state(slot[k].pid);
                if (state && state != 'Z') {
                    char what[] = "a child a kill does not end (state ?)";
                    what[sizeof what - 3] = state;
                    report_call(what, k, seed);
                    printf("  its /proc stat: %s", proc_text);
                    unkillable++;
                    test_failures++;
                }
                /* Dead (a tracer holds its end) or not, the slot goes on
                 * with a new child. */
                slot[k].active = 0;
                active--;
                unsigned long next = sh->slot_iter[k] + 1;
                if (next < cases && (!state || state == 'Z'))
                    active += restart_slot(slot, k, next, cases, seed);
            }
        }
    }
    set_timer(0, 0);
    pooled = 0;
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

/* The pooled run of the common test image: a few seconds. */
#define POOL_SEED 1
#define POOL_CASES 150
#define POOL_CHILDREN 8

static unsigned long number(const char* s, unsigned long otherwise)
{
    const char* end;
    long v = s ? strtol10(s, &end) : -1;
    return v >= 0 && s != end ? (unsigned long)v : otherwise;
}

/* Without arguments: every call alone, unprivileged then as root, each
 * phase's mixed run, then the pooled run. "pool SEED CASES CHILDREN": the
 * pooled run alone (CASES for each child). */
int main(int argc, char** argv)
{
    int pool_only = argc > 1 && !strcmp(argv[1], "pool");
    unsigned long seed = pool_only ? number(argc > 2 ? argv[2] : 0, POOL_SEED) : POOL_SEED;
    unsigned cases = pool_only ? (unsigned)number(argc > 3 ? argv[3] : 0, POOL_CASES) : POOL_CASES;
    int nchildren = pool_only ? (int)number(argc > 4 ? argv[4] : 0, POOL_CHILDREN) : POOL_CHILDREN;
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
            CHECK(mknod(P(nodes[i].name), S_IFCHR | 0666, nodes[i].dev) == 0 || errno == EEXIST);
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
            if (!pool_only)
                printf("not as root: %s: %s\n", s->name, s->root);
            skipped++;
        }
    }
    guard_parent();
    unsigned long pool_start;
    if (!pool_only) {
        run_phase(0);
        run_phase(1);
    }
    unsigned long before_pool = sh->calls, children_before = children;
    pool_start = test_clock();
    root_phase = 1;
    run_pool(seed, cases, nchildren);
    printf("pooled: seed %lu, %d children at once, %u cases each: %lu calls, %lu children, %lu unkillable, %lu "
           "instructions\n",
           seed, nchildren, cases, sh->calls - before_pool, children - children_before, unkillable,
           test_clock_since(pool_start));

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
