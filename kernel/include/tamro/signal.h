// Signals: the information queue, the action table, and the routines that
// post, block and take them. Numbers and user records are abi/signal.h's.
// Delivery to user mode (frames, default actions) lives with the processor
// code.
#ifndef _TAMRO_SIGNAL_H
#define _TAMRO_SIGNAL_H
#include <abi/signal.h>
#include <tamro/types.h>

#define MAX_QUEUED_SIGNALS 1024

struct task_struct;
struct kmem_cache;

struct signal_action_table {
    int count;
    signal_action action[NSIGNALS]; // signal n uses entry n-1
};

struct signal_queue {
    signal_queue* next;
    siginfo info;
};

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
[[nodiscard]] int set_signal_action(int sig, const signal_action* act, signal_action* oact);
// User records; sp is the caller's user stack pointer.
[[nodiscard]] int change_signal_stack(const signal_stack* uss, signal_stack* uoss, unsigned long sp);
}

#endif
