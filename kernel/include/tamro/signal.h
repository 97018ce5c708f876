// Signals: numbers, sets, actions, the information record and its queue,
// and the routines that post, block and take them. Delivery to user mode
// (frames, default actions) lives with the processor code.
#ifndef _TAMRO_SIGNAL_H
#define _TAMRO_SIGNAL_H
#include <tamro/types.h>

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
#define SIGRTMIN 32 // 32..128: every send queues one more record
#define SIGRTMAX NSIGNALS

// Handlers with a meaning of their own.
#define SIG_DFL 0U
#define SIG_IGN 1U

// Action flags.
#define SA_NOCLDSTOP 0x00000001
#define SA_SIGINFO 0x00000008
#define SA_RESTORER 0x04000000
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_ONESHOT 0x80000000

// how of sigprocmask and rt_sigprocmask.
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

// Codes of siginfo.si_code.
#define SI_USER 0      // kill
#define SI_KERNEL 0x80 // the kernel itself
#define SI_QUEUE (-1)  // a user with its own information (any negative code)
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_STOPPED 5

// Alternate signal stack flags; a smaller stack is refused.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

#define MAX_QUEUED_SIGNALS 1024

struct task_struct;
struct kmem_cache;

// Signal n is bit (n-1) mod 32 of word (n-1)/32.
struct signal_set {
    u32 sig[NSIG_WORDS];
};

// 32 bytes, the same layout as the user's record of rt_sigaction.
struct signal_action {
    u32 flags;
    u32 handler; // SIG_DFL, SIG_IGN, else a user address
    signal_set mask;
    u32 restorer;
    u32 reserved;
};

struct signal_action_table {
    int count;
    signal_action action[NSIGNALS]; // signal n uses entry n-1
};

// 128 bytes, also the user's record (rt_sigqueueinfo, rt_sigtimedwait,
// real-time frames).
struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    int si_pid; // sender or child; a fault address for fault signals
    unsigned int si_uid;
    int si_value; // value queued by a user, or the child's user time
    int si_status;
    int si_stime; // child's system time
    int si_rest[24];
};
#define si_utime si_value
#define si_addr si_pid

struct signal_queue {
    signal_queue* next;
    siginfo info;
};

// The user's record of sigaltstack.
struct signal_stack {
    u32 base;
    u32 size;
    int flags;
};

static_assert(sizeof(signal_action) == 32 && sizeof(siginfo) == 128 && sizeof(signal_stack) == 12,
              "user records have fixed sizes");

// Origin arguments: a user without information, the kernel, or a record.
#define SEND_FROM_USER ((siginfo*)0)
#define SEND_FROM_KERNEL ((siginfo*)1)

static inline u32 sig_bit(int sig)
{
    return 1U << ((sig - 1) & 31);
}
static inline bool sig_is_member(const signal_set* s, int sig)
{
    return (s->sig[(sig - 1) >> 5] & sig_bit(sig)) != 0;
}
static inline void sig_add(signal_set* s, int sig)
{
    s->sig[(sig - 1) >> 5] |= sig_bit(sig);
}
static inline void sig_del(signal_set* s, int sig)
{
    s->sig[(sig - 1) >> 5] &= ~sig_bit(sig);
}
static inline void sig_empty(signal_set* s)
{
    for (int i = 0; i < NSIG_WORDS; i++)
        s->sig[i] = 0;
}
// SIGKILL and SIGSTOP can never be blocked or caught.
#define SIG_UNBLOCKABLE (sig_bit(SIGKILL) | sig_bit(SIGSTOP))

extern "C" {
extern int nr_queued_signals;  // records allocated system-wide
extern int max_queued_signals; // MAX_QUEUED_SIGNALS
// The "signal_queue" cache, made at boot; until then sends record no
// information.
extern kmem_cache* signal_queue_cache;

int send_sig_info(int sig, siginfo* info, task_struct* t);
int force_sig_info(int sig, siginfo* info, task_struct* t);
int send_sig(int sig, task_struct* t, int priv);
void force_sig(int sig, task_struct* t);
int kill_proc_info(int sig, siginfo* info, pid_t pid);
int kill_proc(pid_t pid, int sig, int priv);
int kill_pg_info(int sig, siginfo* info, pid_t pgrp);
int kill_pg(pid_t pgrp, int sig, int priv);
int kill_sl_info(int sig, siginfo* info, pid_t session);
int kill_sl(pid_t session, int sig, int priv);
int kill_pid_spec_info(int sig, siginfo* info, pid_t pid);
void notify_parent(task_struct* t, int sig);

// Takes the lowest pending signal not in mask from the current task;
// 0 when there is none. Call with interrupts disabled.
int dequeue_signal(signal_set* mask, siginfo* info);
void recalc_sigpending(task_struct* t);
void flush_signals(task_struct* t);
void reset_signal_handlers(task_struct* t);
int rm_sig_from_queue(int sig, task_struct* t);
bool signal_is_ignored(task_struct* t, int sig);

// For the current task: old and new may be null.
int set_signal_action(int sig, const signal_action* act, signal_action* oact);
// User records; sp is the caller's user stack pointer.
int change_signal_stack(const signal_stack* uss, signal_stack* uoss, unsigned long sp);
}

#endif
