// Posting signals and keeping their books: the pending and blocked sets,
// the queue of information records, the action table and the signal calls
// that need no trap frame.
//
// Every change of a task's sets, queue and sigpending is made with
// interrupts disabled, since interrupt handlers and soft interrupts send
// signals too; wake-ups happen after interrupts are restored.
#include <abi/errno.h>
#include <tamro/capability.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/wait.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/slab.h>
#include <tamro/syscalls.h>

extern "C" {
int nr_queued_signals;
int max_queued_signals = MAX_QUEUED_SIGNALS;
kmem_cache* signal_queue_cache;
}

// -pid without overflow: the most negative pid stays negative (and invalid).
static inline pid_t negate(pid_t pid)
{
    return (pid_t)(0u - (unsigned)pid);
}

// ---- Sets -------------------------------------------------------------------

static inline bool sig_valid(int sig)
{
    return sig >= 1 && sig <= NSIGNALS;
}

static inline bool sig_stops(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// ---- The record queue -------------------------------------------------------

static signal_queue* alloc_record()
{
    if (nr_queued_signals >= max_queued_signals || !signal_queue_cache)
        return nullptr;
    auto* q = static_cast<signal_queue*>(kmem_cache_alloc(signal_queue_cache, ALLOC_ATOMIC));
    if (q)
        nr_queued_signals++;
    return q;
}

static void free_record(signal_queue* q)
{
    nr_queued_signals--;
    kmem_cache_free(signal_queue_cache, q);
}

// Unlinks the record *link points at, keeping the tail link right.
static signal_queue* unlink_record(task_struct* t, signal_queue** link)
{
    signal_queue* q = *link;
    *link = q->next;
    if (!q->next)
        t->sigqueue_tail = link;
    return q;
}

// The link that points at the first record of sig, or at the null end.
static signal_queue** find_record(signal_queue** from, int sig)
{
    signal_queue** link = from;
    while (*link && (*link)->info.si_signo != sig)
        link = &(*link)->next;
    return link;
}

// Frees every queued record of sig.
static void drop_records(task_struct* t, int sig)
{
    signal_queue** link = &t->sigqueue;
    while (*(link = find_record(link, sig)))
        free_record(unlink_record(t, link));
}

extern "C" {

void recalc_sigpending(task_struct* t)
{
    u32 ready = 0;
    for (int i = 0; i < NSIG_WORDS; i++)
        ready |= t->pending.sig[i] & ~t->blocked.sig[i];
    t->sigpending = ready != 0;
}

void flush_signals(task_struct* t)
{
    unsigned long flags = local_irq_save();
    t->sigpending = 0;
    sig_empty(&t->pending);
    signal_queue* q = t->sigqueue;
    t->sigqueue = nullptr;
    t->sigqueue_tail = &t->sigqueue;
    while (q) {
        signal_queue* next = q->next;
        free_record(q);
        q = next;
    }
    local_irq_restore(flags);
}

void reset_signal_handlers(task_struct* t)
{
    for (signal_action& ka : t->sig->action) {
        if (ka.sa_handler != SIG_IGN)
            ka.sa_handler = SIG_DFL;
        ka.sa_flags = 0;
        sig_empty(&ka.sa_mask);
    }
}

// Only the classic signals, whose single record (if any) is the one to go.
int rm_sig_from_queue(int sig, task_struct* t)
{
    if (sig >= SIGRTMIN) {
        printk("<2>SIG: rm_sig_from_queue() doesn't support rt signals\n");
        return 0;
    }
    if (sig < 1 || !sig_is_member(&t->pending, sig))
        return 0;
    sig_del(&t->pending, sig);
    signal_queue** link = find_record(&t->sigqueue, sig);
    if (*link)
        free_record(unlink_record(t, link));
    return 1;
}

bool signal_is_ignored(task_struct* t, int sig)
{
    if ((t->flags & PF_TRACED) || sig_is_member(&t->blocked, sig))
        return false;
    if (!t->sig)
        return true;
    u32 handler = t->sig->action[sig - 1].sa_handler;
    if (handler == SIG_DFL)
        return sig == SIGCONT || sig == SIGWINCH || sig == SIGCHLD || sig == SIGURG;
    if (handler == SIG_IGN)
        return sig != SIGCHLD; // an ignored SIGCHLD still reaps on delivery
    return false;
}

// ---- Sending ----------------------------------------------------------------

// Users may signal tasks of their own uid; SIGCONT goes anywhere in the
// sender's session.
static bool may_signal(int sig, siginfo* info, task_struct* t)
{
    bool from_user = info == SEND_FROM_USER || (info != SEND_FROM_KERNEL && info->si_code <= 0);
    if (!from_user)
        return true;
    if (sig == SIGCONT && current->session == t->session)
        return true;
    if (current->euid == t->suid || current->euid == t->uid || current->uid == t->suid ||
        current->uid == t->uid)
        return true;
    return capable(CAP_KILL);
}

int send_sig_info(int sig, siginfo* info, task_struct* t)
{
    if ((unsigned)sig > NSIGNALS)
        return -EINVAL;
    if (!may_signal(sig, info, t))
        return -EPERM;
    // Signal 0 probes for existence; a zombie has no actions left.
    if (!sig || !t->sig)
        return 0;

    int ret = 0;
    unsigned long flags = local_irq_save();

    // A continue and a stop cancel each other.
    if (sig == SIGKILL || sig == SIGCONT) {
        if (t->state == TASK_STOPPED)
            wake_up_task(t);
        t->exit_code = 0;
        if (rm_sig_from_queue(SIGSTOP, t) || rm_sig_from_queue(SIGTSTP, t) || rm_sig_from_queue(SIGTTOU, t) ||
            rm_sig_from_queue(SIGTTIN, t))
            recalc_sigpending(t);
    } else if (sig_stops(sig)) {
        if (rm_sig_from_queue(SIGCONT, t))
            recalc_sigpending(t);
    }

    if (signal_is_ignored(t, sig) || (sig < SIGRTMIN && sig_is_member(&t->pending, sig)))
        goto out;

    if (signal_queue* q = alloc_record()) {
        q->next = nullptr;
        *t->sigqueue_tail = q;
        t->sigqueue_tail = &q->next;
        if (info == SEND_FROM_USER) {
            memset(&q->info, 0, sizeof q->info);
            q->info.si_signo = sig;
            q->info.si_code = SI_USER;
            q->info.si_pid = current->pid;
            q->info.si_uid = current->uid;
        } else if (info == SEND_FROM_KERNEL) {
            memset(&q->info, 0, sizeof q->info);
            q->info.si_signo = sig;
            q->info.si_code = SI_KERNEL;
        } else {
            memcpy(&q->info, info, sizeof q->info);
        }
    } else if (sig >= SIGRTMIN && info != SEND_FROM_USER && info != SEND_FROM_KERNEL && info->si_code < 0) {
        // Queued by a user with its own information: the sender may retry.
        ret = -EAGAIN;
        goto out;
    }
    // Otherwise pending without information: a kill never fails for lack
    // of records.

    sig_add(&t->pending, sig);
    if (!sig_is_member(&t->blocked, sig))
        t->sigpending = 1;

out:
    local_irq_restore(flags);
    if ((t->state & TASK_INTERRUPTIBLE) && t->sigpending)
        wake_up_task(t);
    return ret;
}

// For faults: the signal gets through even if ignored or blocked.
int force_sig_info(int sig, siginfo* info, task_struct* t)
{
    if (!t->sig)
        return -ESRCH;
    if (sig_valid(sig)) {
        unsigned long flags = local_irq_save();
        signal_action& ka = t->sig->action[sig - 1];
        if (ka.sa_handler == SIG_IGN)
            ka.sa_handler = SIG_DFL;
        sig_del(&t->blocked, sig);
        recalc_sigpending(t);
        local_irq_restore(flags);
    }
    return send_sig_info(sig, info, t);
}

int send_sig(int sig, task_struct* t, int priv)
{
    return send_sig_info(sig, priv ? SEND_FROM_KERNEL : SEND_FROM_USER, t);
}

void force_sig(int sig, task_struct* t)
{
    force_sig_info(sig, SEND_FROM_KERNEL, t);
}

int kill_proc_info(int sig, siginfo* info, pid_t pid)
{
    task_struct* p = find_task_by_pid(pid);
    return p ? send_sig_info(sig, info, p) : -ESRCH;
}

int kill_proc(pid_t pid, int sig, int priv)
{
    return kill_proc_info(sig, priv ? SEND_FROM_KERNEL : SEND_FROM_USER, pid);
}

// Every task of a process group, or every leader of a session: 0 when one
// send succeeded, else the last error, else -ESRCH.
static int kill_matching(int sig, siginfo* info, pid_t id, bool session_leaders)
{
    if (id <= 0)
        return -EINVAL;
    int ret = -ESRCH;
    bool sent = false;
    task_struct* p;
    for_each_task(p) {
        bool match = session_leaders ? (p->leader && p->session == id) : p->pgrp == id;
        if (!match)
            continue;
        int err = send_sig_info(sig, info, p);
        if (err)
            ret = err;
        else
            sent = true;
    }
    return sent ? 0 : ret;
}

int kill_pg_info(int sig, siginfo* info, pid_t pgrp)
{
    return kill_matching(sig, info, pgrp, false);
}

int kill_pg(pid_t pgrp, int sig, int priv)
{
    return kill_pg_info(sig, priv ? SEND_FROM_KERNEL : SEND_FROM_USER, pgrp);
}

int kill_sl_info(int sig, siginfo* info, pid_t session)
{
    return kill_matching(sig, info, session, true);
}

int kill_sl(pid_t session, int sig, int priv)
{
    return kill_sl_info(sig, priv ? SEND_FROM_KERNEL : SEND_FROM_USER, session);
}

// The target forms of kill: a task, the caller's group, everyone, a group.
int kill_pid_spec_info(int sig, siginfo* info, pid_t pid)
{
    if (pid > 0)
        return kill_proc_info(sig, info, pid);
    if (pid == 0)
        return kill_pg_info(sig, info, current->pgrp);
    if (pid < -1)
        return kill_pg_info(sig, info, negate(pid));

    // Everyone but the caller and process 1; refusals do not count against
    // the result.
    int ret = 0, count = 0;
    task_struct* p;
    for_each_task(p) {
        if (p->pid <= 1 || p == current)
            continue;
        count++;
        int err = send_sig_info(sig, info, p);
        if (err != -EPERM)
            ret = err;
    }
    return count ? ret : -ESRCH;
}

// A child stopped or died: tell its parent, and wake it if it waits.
void notify_parent(task_struct* t, int sig)
{
    siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_pid = t->pid;
    info.si_utime = (int)t->user_ticks;
    info.si_stime = (int)t->system_ticks;
    switch (t->state) {
    case TASK_ZOMBIE:
        if (t->exit_code & 0x80)
            info.si_code = CLD_DUMPED;
        else if (t->exit_code & 0x7f)
            info.si_code = CLD_KILLED;
        else
            info.si_code = CLD_EXITED;
        break;
    case TASK_STOPPED:
        info.si_code = CLD_STOPPED;
        break;
    default:
        printk("<7>eh? notify_parent with state %ld?\n", (long)t->state);
        info.si_code = SI_KERNEL;
        break;
    }
    send_sig_info(sig, &info, t->parent);
    wake_up_interruptible(&t->parent->child_exit_wait);
}

// ---- Taking -----------------------------------------------------------------

int dequeue_signal(signal_set* mask, siginfo* info)
{
    task_struct* t = current;
    int sig = 0;
    for (int i = 0; i < NSIG_WORDS; i++) {
        u32 x = t->pending.sig[i] & ~mask->sig[i];
        if (x) {
            sig = i * 32 + __builtin_ctz(x) + 1;
            break;
        }
    }
    if (!sig) {
        if (mask == &t->blocked && t->sigpending) {
            printk("<2>SIG: sigpending lied\n");
            t->sigpending = 0;
        }
        return 0;
    }

    bool last = true;
    signal_queue** link = find_record(&t->sigqueue, sig);
    if (*link) {
        signal_queue* q = unlink_record(t, link);
        memcpy(info, &q->info, sizeof *info);
        free_record(q);
        // A real-time signal stays pending while more of its records wait.
        if (sig >= SIGRTMIN && *find_record(link, sig))
            last = false;
    } else {
        memset(info, 0, sizeof *info);
        info->si_signo = sig;
    }
    if (last) {
        sig_del(&t->pending, sig);
        recalc_sigpending(t);
    }
    return sig;
}

// ---- Actions and the alternate stack ----------------------------------------

int set_signal_action(int sig, const signal_action* act, signal_action* oact)
{
    if (!sig_valid(sig) || (act && (sig == SIGKILL || sig == SIGSTOP)))
        return -EINVAL;
    task_struct* t = current;
    signal_action* k = &t->sig->action[sig - 1];

    unsigned long flags = local_irq_save();
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        k->sa_mask.sig[0] &= ~SIG_UNBLOCKABLE;
        // Setting an action that would ignore the signal drops what is
        // pending of it (a classic signal's record stays queued).
        if (k->sa_handler == SIG_IGN ||
            (k->sa_handler == SIG_DFL && (sig == SIGCONT || sig == SIGCHLD || sig == SIGWINCH))) {
            if (sig >= SIGRTMIN && sig_is_member(&t->pending, sig))
                drop_records(t, sig);
            sig_del(&t->pending, sig);
            recalc_sigpending(t);
        }
    }
    local_irq_restore(flags);
    return 0;
}

int change_signal_stack(const signal_stack* uss, signal_stack* uoss, unsigned long sp)
{
    task_struct* t = current;
    signal_stack oss;
    if (uoss) {
        oss.ss_sp = t->altstack_base;
        oss.ss_size = t->altstack_size;
        if (!t->altstack_size)
            oss.ss_flags = SS_DISABLE;
        else
            oss.ss_flags = sp - t->altstack_base < t->altstack_size ? SS_ONSTACK : 0;
    }
    if (uss) {
        signal_stack ss;
        if (copy_from_user(&ss, uss, sizeof ss))
            return -EFAULT;
        if (sp - t->altstack_base < t->altstack_size)
            return -EPERM; // running on it
        if ((unsigned)ss.ss_flags > SS_DISABLE)
            return -EINVAL;
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_sp = 0;
            ss.ss_size = 0;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        t->altstack_base = ss.ss_sp;
        t->altstack_size = ss.ss_size;
    }
    if (uoss && copy_to_user(uoss, &oss, sizeof oss))
        return -EFAULT;
    return 0;
}

// ---- System calls -----------------------------------------------------------

long sys_kill(long pid, long sig)
{
    siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = (int)sig;
    info.si_code = SI_USER;
    info.si_pid = current->pid;
    info.si_uid = current->uid;
    return kill_pid_spec_info((int)sig, &info, (pid_t)pid);
}

long sys_sgetmask(void)
{
    return (long)current->blocked.sig[0];
}

long sys_ssetmask(long mask)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    u32 old = t->blocked.sig[0];
    sig_empty(&t->blocked);
    t->blocked.sig[0] = (u32)mask & ~SIG_UNBLOCKABLE;
    recalc_sigpending(t);
    local_irq_restore(flags);
    return (long)old;
}

long sys_sigpending(long set)
{
    u32 word = current->pending.sig[0] & current->blocked.sig[0];
    return copy_to_user((void*)set, &word, sizeof word) ? -EFAULT : 0;
}

// how over the first `words` words of the blocked set; false for a bad how.
static bool change_blocked(task_struct* t, long how, const signal_set& change, int words)
{
    unsigned long flags = local_irq_save();
    bool ok = true;
    for (int i = 0; i < words && ok; i++) {
        u32 m = change.sig[i];
        switch (how) {
        case SIG_BLOCK:
            t->blocked.sig[i] |= m;
            break;
        case SIG_UNBLOCK:
            t->blocked.sig[i] &= ~m;
            break;
        case SIG_SETMASK:
            t->blocked.sig[i] = m;
            break;
        default:
            ok = false;
        }
    }
    recalc_sigpending(t);
    local_irq_restore(flags);
    return ok;
}

// The two sigprocmask calls differ only in how much of the set they see.
static long sigprocmask_words(long how, long set, long oset, int words)
{
    task_struct* t = current;
    unsigned long bytes = words * sizeof(u32);
    signal_set old = t->blocked;
    if (set) {
        signal_set change;
        sig_empty(&change);
        if (copy_from_user(&change, (const void*)set, bytes))
            return -EFAULT;
        change.sig[0] &= ~SIG_UNBLOCKABLE;
        if (!change_blocked(t, how, change, words))
            return -EINVAL;
    }
    if (oset && copy_to_user((void*)oset, &old, bytes))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(long how, long set, long oset)
{
    return sigprocmask_words(how, set, oset, 1);
}

long sys_rt_sigprocmask(long how, long set, long oset, long size)
{
    if (size != sizeof(signal_set))
        return -EINVAL;
    return sigprocmask_words(how, set, oset, NSIG_WORDS);
}

long sys_rt_sigpending(long set, long size)
{
    if (size != sizeof(signal_set))
        return -EINVAL;
    signal_set p;
    for (int i = 0; i < NSIG_WORDS; i++)
        p.sig[i] = current->pending.sig[i] & current->blocked.sig[i];
    return copy_to_user((void*)set, &p, sizeof p) ? -EFAULT : 0;
}

long sys_rt_sigaction(long sig, long act, long oact, long size)
{
    if (size != sizeof(signal_set))
        return -EINVAL;
    signal_action new_ka, old_ka;
    if (act && copy_from_user(&new_ka, (const void*)act, sizeof new_ka))
        return -EFAULT;
    int ret = set_signal_action((int)sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact && copy_to_user((void*)oact, &old_ka, sizeof old_ka))
        return -EFAULT;
    return ret;
}

long sys_rt_sigtimedwait(long uset, long uinfo, long uts, long size)
{
    if (size != sizeof(signal_set))
        return -EINVAL;
    signal_set these;
    if (copy_from_user(&these, (const void*)uset, sizeof these))
        return -EFAULT;
    // From the wanted set to the mask of signals not wanted.
    these.sig[0] &= ~SIG_UNBLOCKABLE;
    for (int i = 0; i < NSIG_WORDS; i++)
        these.sig[i] = ~these.sig[i];

    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (uts) {
        struct {
            s32 sec, nsec;
        } ts;
        if (copy_from_user(&ts, (const void*)uts, sizeof ts))
            return -EFAULT;
        if ((u32)ts.nsec >= 1000000000U || ts.sec < 0)
            return -EINVAL;
        timeout = timespec_to_ticks(ts.sec, ts.nsec) + (ts.sec || ts.nsec);
    }

    task_struct* t = current;
    siginfo info;
    unsigned long flags = local_irq_save();
    int sig = dequeue_signal(&these, &info);
    if (!sig) {
        // Let the wanted signals in while asleep; the send wakes us.
        signal_set saved = t->blocked;
        for (int i = 0; i < NSIG_WORDS; i++)
            t->blocked.sig[i] &= these.sig[i];
        recalc_sigpending(t);
        local_irq_restore(flags);

        t->state = TASK_INTERRUPTIBLE;
        timeout = schedule_timeout(timeout);

        flags = local_irq_save();
        sig = dequeue_signal(&these, &info);
        t->blocked = saved;
        recalc_sigpending(t);
    }
    local_irq_restore(flags);

    if (sig) {
        if (uinfo && copy_to_user((void*)uinfo, &info, sizeof info))
            return -EFAULT;
        return sig;
    }
    return timeout ? -EINTR : -EAGAIN;
}

long sys_rt_sigqueueinfo(long pid, long sig, long uinfo)
{
    siginfo info;
    if (copy_from_user(&info, (const void*)uinfo, sizeof info))
        return -EFAULT;
    // Only the kernel may claim to be the kernel or kill.
    if (info.si_code >= 0)
        return -EPERM;
    info.si_signo = (int)sig;
    return kill_proc_info((int)sig, &info, (pid_t)pid);
}

} // extern "C"
