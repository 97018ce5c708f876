/* Signals as a program sees them: numbers, sets, the action record, the
 * information record, the alternate stack record, and the frames a handler
 * finds on its stack (the old frame with its sigcontext, and the real-time
 * frame with its user context). The layouts are the kernel's user ABI. */
#ifndef TAMRO_SIGNAL_H
#define TAMRO_SIGNAL_H
#include <stddef.h>

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGPWR 19
#define SIGWINCH 20
#define SIGURG 21
#define SIGIO 22
#define SIGSTOP 23
#define SIGTSTP 24
#define SIGCONT 25
#define SIGTTIN 26
#define SIGTTOU 27
#define SIGVTALRM 28
#define SIGPROF 29
#define SIGXCPU 30
#define SIGXFSZ 31
#define SIGRTMIN 32
#define SIGRTMAX 128

#define SIG_DFL ((sighandler_t)0)
#define SIG_IGN ((sighandler_t)1)

#define SA_NOCLDSTOP 0x00000001
#define SA_SIGINFO 0x00000008
#define SA_RESTORER 0x04000000
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000 /* one shot */

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

#define SI_USER 0
#define SI_KERNEL 0x80

/* Error numbers the signal tests look for. */
#define EPERM 1
#define EINTR 4
#define ECHILD 10
#define ENOMEM 12
#define EFAULT 14
#define EINVAL 22

/* Wait statuses. */
#define WNOHANG 1
#define WUNTRACED 2
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)
#define WIFSTOPPED(s) (((s) & 0xff) == 0x7f)
#define WSTOPSIG(s) (((s) >> 8) & 0xff)

typedef void (*sighandler_t)(int);

/* 128 signals; signal n is bit (n-1) mod 32 of word (n-1)/32. */
typedef struct {
    unsigned int sig[4];
} sigset_t;

/* 128 bytes. */
typedef struct {
    int si_signo;
    int si_code;
    int si_errno;
    int si_pid; /* also the fault address of fault signals */
    unsigned int si_uid;
    int si_value;
    int si_status;
    int si_stime;
    int si_rest[24];
} siginfo_t;

/* 32 bytes: the record of both sigaction (which uses one mask word) and
 * rt_sigaction. */
struct sigaction {
    unsigned int sa_flags;
    union {
        sighandler_t sa_handler;
        void (*sa_sigaction)(int, siginfo_t*, void*);
    };
    sigset_t sa_mask;
    void (*sa_restorer)(void);
    unsigned int sa_reserved;
};

/* 12 bytes. */
typedef struct {
    void* ss_sp;
    unsigned int ss_size;
    int ss_flags;
} stack_t;

/* 584 bytes; register slots are 64 bits, the value in the low word. */
struct sigcontext {
    unsigned int sc_regmask;
    unsigned int sc_status;
    unsigned long long sc_pc;
    unsigned long long sc_regs[32];
    unsigned long long sc_fpregs[32];
    unsigned int sc_ownedfp;
    unsigned int sc_fpc_csr;
    unsigned int sc_fpc_eir;
    unsigned int sc_reserved;
    unsigned long long sc_mdhi;
    unsigned long long sc_mdlo;
    unsigned int sc_cause;
    unsigned int sc_badvaddr;
    unsigned int sc_sigset[4];
};

struct ucontext {
    unsigned int uc_flags;
    unsigned int uc_link;
    stack_t uc_stack;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};

/* The old frame (624 bytes): the handler's sp points at its start and it is
 * called as handler(signal, 0, &sf_sc). */
struct sigframe {
    unsigned int sf_ass[4];
    unsigned int sf_code[2]; /* li v0, 4119; syscall */
    struct sigcontext sf_sc;
    sigset_t sf_mask;
};

/* The real-time frame (776 bytes): handler(signal, &rs_info, &rs_uc). */
struct rt_sigframe {
    unsigned int rs_ass[4];
    unsigned int rs_code[2]; /* li v0, 4193; syscall */
    siginfo_t rs_info;
    struct ucontext rs_uc;
};

_Static_assert(sizeof(struct sigaction) == 32, "action record");
_Static_assert(sizeof(siginfo_t) == 128, "information record");
_Static_assert(sizeof(struct sigcontext) == 584, "sigcontext");
_Static_assert(sizeof(struct sigframe) == 624, "old frame");
_Static_assert(sizeof(struct rt_sigframe) == 776, "real-time frame");
_Static_assert(offsetof(struct rt_sigframe, rs_uc.uc_mcontext) == 176, "real-time context");
_Static_assert(offsetof(struct rt_sigframe, rs_uc.uc_sigmask) == 760, "real-time mask");

void sigemptyset(sigset_t* s);
void sigfillset(sigset_t* s);
void sigaddset(sigset_t* s, int sig);
void sigdelset(sigset_t* s, int sig);
int sigismember(const sigset_t* s, int sig);

/* rt_sigaction with a handler, flags and no extra mask; -1 and errno on
 * failure. */
int set_handler(int sig, void* handler, unsigned int flags);
/* The blocked set now (rt_sigprocmask). */
sigset_t blocked_now(void);
/* kill(getpid(), sig). */
int raise(int sig);

#endif
