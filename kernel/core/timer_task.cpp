// The task side of the timer code: charging each tick to the running task
// (its time slice, its times, its CPU limit and its virtual and profiling
// timers), the load-average task count, and the system calls that live
// with the timers: nanosleep, alarm and the six identity calls.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/kernel_stat.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/timex.h>
#include <tamro/wait.h>

namespace {
constexpr long DEF_PRIORITY = 20;
} // namespace

extern "C" {

unsigned long count_active_tasks(void)
{
    unsigned long n = 0;
    for (task_struct* p = init_task.next_task; p && p != &init_task; p = p->next_task)
        if (p->state == TASK_RUNNING || (p->state & TASK_UNINTERRUPTIBLE))
            n += LOAD_FIXED_1;
    return n;
}

void account_cpu_time(task_struct* p, unsigned long ticks, unsigned long user, unsigned long system,
                      int processor)
{
    (void)processor; // one processor: its counts are the task's cpu_* fields
    p->cpu_user_ticks += user;
    p->cpu_system_ticks += system;

    unsigned long s = (unsigned long)(p->user_ticks += user);
    s += (unsigned long)(p->system_ticks += system);
    // Once per second of overrun the soft limit warns; past the hard limit
    // the task dies.
    if (s / HZ > p->rlim[RLIMIT_CPU].rlim_cur) {
        if (s % HZ == 0)
            send_sig(SIGXCPU, p, 1);
        if (s / HZ > p->rlim[RLIMIT_CPU].rlim_max)
            send_sig(SIGKILL, p, 1);
    }

    if (p->virt_timer_value) {
        if (p->virt_timer_value <= user) {
            p->virt_timer_value = p->virt_timer_interval;
            send_sig(SIGVTALRM, p, 1);
        } else {
            p->virt_timer_value -= user;
        }
    }
    if (p->prof_timer_value) {
        if (p->prof_timer_value <= ticks) {
            p->prof_timer_value = p->prof_timer_interval;
            send_sig(SIGPROF, p, 1);
        } else {
            p->prof_timer_value -= ticks;
        }
    }
}

// The idle task (pid 0) has no slice to spend; its time is still counted.
void update_process_times(unsigned long ticks, unsigned long system)
{
    task_struct* p = current;
    unsigned long user = ticks - system;
    if (p->pid) {
        p->counter -= (long)ticks;
        if (p->counter <= 0) {
            p->counter = 0;
            p->need_resched = 1;
        }
        if (p->priority < DEF_PRIORITY)
            kstat.cpu_nice += user;
        else
            kstat.cpu_user += user;
        kstat.cpu_system += system;
    }
    account_cpu_time(p, ticks, user, system, 0);
}

// The real interval timer has run out: SIGALRM, and again after the
// interval when there is one.
void real_timer_expired(unsigned long data)
{
    task_struct* p = (task_struct*)data;
    send_sig(SIGALRM, p, 1);
    if (p->real_timer_interval)
        arm_real_timer(p, p->real_timer_interval);
}

long sys_getpid(void)
{
    return current->pid;
}

long sys_getppid(void)
{
    task_struct* parent = current->birth_parent;
    return parent ? parent->pid : 0;
}

long sys_getuid(void)
{
    return current->uid;
}

long sys_geteuid(void)
{
    return current->euid;
}

long sys_getgid(void)
{
    return current->gid;
}

long sys_getegid(void)
{
    return current->egid;
}

// Arms the real interval timer for that many seconds, without reload; the
// seconds that were left, a started second counting as whole.
long sys_alarm(long seconds)
{
    task_struct* p = current;
    unsigned long flags = local_irq_save();
    unsigned long left = real_timer_left(p);
    del_timer(&p->real_timer);

    const time_val tv = {seconds, 0};
    unsigned long ticks = timeval_to_ticks(&tv);
    p->real_timer_value = ticks;
    p->real_timer_interval = 0;
    if (ticks)
        arm_real_timer(p, ticks);
    local_irq_restore(flags);

    return (long)(left / HZ + (left % HZ ? 1 : 0));
}

// Short waits of real-time tasks spin; everything else sleeps whole ticks,
// rounded up, plus one for the tick already under way.
long sys_nanosleep(long request, long remaining)
{
    time_spec t;
    if (copy_from_user(&t, (const void*)request, sizeof(t)))
        return -EFAULT;
    if ((unsigned long)t.tv_nsec >= 1000000000UL || t.tv_sec < 0)
        return -EINVAL;

    if (t.tv_sec == 0 && t.tv_nsec <= 2000000L && current->policy != SCHED_OTHER) {
        udelay((unsigned long)(t.tv_nsec + 999) / 1000);
        return 0;
    }

    long ticks = timespec_to_ticks(t.tv_sec, t.tv_nsec);
    if (t.tv_sec || t.tv_nsec)
        ticks++;

    current->state = TASK_INTERRUPTIBLE;
    long left = schedule_timeout(ticks);
    if (left == 0)
        return 0;
    if (remaining) {
        t.tv_sec = left / HZ;
        t.tv_nsec = (left % HZ) * NSEC_PER_TICK;
        if (copy_to_user((void*)remaining, &t, sizeof(t)))
            return -EFAULT;
    }
    return -EINTR;
}

} // extern "C"
