/* Signals as user programs see them: numbers, action flags and codes, and
 * the records the signal calls carry (the signal set, the information,
 * action and alternate-stack records). The frames a handler finds on its
 * stack are abi/sigcontext.h's. Shared by the kernel (C++) and the user
 * library (C); plain C.
 *
 * A user address in a record is a number to the kernel, which must never
 * follow it, and a pointer to the program; both are 32 bits on the
 * handheld. */
#ifndef _ABI_SIGNAL_H
#define _ABI_SIGNAL_H

#define NSIGNALS 128
#define NSIG_WORDS (NSIGNALS / 32)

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
#define SIGRTMIN 32 /* 32..128: every send queues one more record */
#define SIGRTMAX NSIGNALS

/* Action flags. */
#define SA_NOCLDSTOP 0x00000001
#define SA_SIGINFO 0x00000008
#define SA_RESTORER 0x04000000
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000 /* one shot */
#define SA_ONESHOT SA_RESETHAND

/* how of sigprocmask and rt_sigprocmask. */
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

/* Codes of si_code. */
#define SI_USER 0      /* kill */
#define SI_KERNEL 0x80 /* the kernel itself */
#define SI_QUEUE (-1)  /* a user with its own information (any negative code) */
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_STOPPED 5
#define SEGV_MAPERR 1 /* no area at the address */
#define SEGV_ACCERR 2 /* an area that forbids the access */

/* Alternate signal stack flags; a smaller stack is refused. */
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

#ifndef __ASSEMBLER__
#include <abi/types.h>
#include <stddef.h>

#ifdef __cplusplus
typedef unsigned int abi_sighandler_t;
typedef unsigned int abi_sigaction_t;
typedef unsigned int abi_restorer_t;
typedef unsigned int abi_stack_t;
#else
struct siginfo;
typedef void (*abi_sighandler_t)(int);
typedef void (*abi_sigaction_t)(int, struct siginfo*, void*);
typedef void (*abi_restorer_t)(void);
typedef void* abi_stack_t;
#endif

/* Handlers with a meaning of their own. */
#define SIG_DFL ((abi_sighandler_t)0)
#define SIG_IGN ((abi_sighandler_t)1)

/* Signal n is bit (n-1) mod 32 of word (n-1)/32. */
struct signal_set {
    unsigned int sig[NSIG_WORDS];
};

/* 128 bytes: rt_sigqueueinfo, rt_sigtimedwait and the real-time frame. */
struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    int si_pid; /* sender or child; a fault address for fault signals */
    unsigned int si_uid;
    int si_value; /* value queued by a user, or the child's user time */
    int si_status;
    int si_stime; /* child's system time */
    int si_rest[24];
};
#define si_utime si_value
#define si_addr si_pid
/* SIGIO from a file's owner: the poll bits of the reason and the descriptor. */
#define si_band si_pid
#define si_fd si_uid

/* 32 bytes: the action of rt_sigaction, and of sigaction, which carries
 * only the first mask word. */
struct signal_action {
    unsigned int sa_flags;
    union {
        abi_sighandler_t sa_handler; /* SIG_DFL, SIG_IGN, else a user address */
        abi_sigaction_t sa_sigaction;
    };
    struct signal_set sa_mask;
    abi_restorer_t sa_restorer;
    unsigned int sa_reserved;
};

/* 12 bytes: sigaltstack's record. */
struct signal_stack {
    abi_stack_t ss_sp;
    unsigned int ss_size;
    int ss_flags;
};

ABI_ASSERT(sizeof(struct signal_action) == 32 && sizeof(struct siginfo) == 128, "action, information");
ABI_ASSERT(sizeof(struct signal_stack) == 12, "alternate stack");
#endif

#endif
