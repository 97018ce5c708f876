// The three interval timers of a task: the real one runs on the timer
// wheel (real_timer_expired fires it); the virtual and profiling ones are
// counted down by the tick's charge to the task.
#include <abi/errno.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/timex.h>
#include <tamro/wait.h>

namespace {
constexpr unsigned long MAX_SECONDS = 42949673; // first second whose ticks overflow
} // namespace

extern "C" {

// Rounded up: a timer never fires before the time asked for.
// Ticks until the real timer fires, at least 1 while it is pending, 0 when
// it is not; interrupts off.
unsigned long real_timer_left(task_struct* p)
{
    if (!timer_pending(&p->real_timer))
        return 0;
    long d = (long)(s32)((u32)p->real_timer.expires - (u32)jiffies);
    return d > 0 ? (unsigned long)d : 1;
}

// Interrupts off, the timer not pending. A longer wait than the wheel holds
// is cut to the largest timeout.
void arm_real_timer(task_struct* p, unsigned long ticks)
{
    if (ticks > (unsigned long)MAX_SCHEDULE_TIMEOUT)
        ticks = MAX_SCHEDULE_TIMEOUT;
    p->real_timer.data = (unsigned long)p;
    p->real_timer.function = real_timer_expired;
    p->real_timer.expires = jiffies + ticks;
    add_timer(&p->real_timer);
}

unsigned long timeval_to_ticks(const time_val* tv)
{
    unsigned long sec = (unsigned long)tv->tv_sec;
    unsigned long usec = (unsigned long)tv->tv_usec;
    if (sec >= MAX_SECONDS)
        return 0xffffffffUL;
    return sec * HZ + (usec + USEC_PER_TICK - 1) / USEC_PER_TICK;
}

void ticks_to_timeval(unsigned long ticks, time_val* tv)
{
    tv->tv_sec = (long)(ticks / HZ);
    tv->tv_usec = (long)((ticks % HZ) * USEC_PER_TICK);
}

long get_interval_timer(int which, itimer_val* value)
{
    task_struct* p = current;
    unsigned long val, interval;
    switch (which) {
    case ITIMER_REAL: {
        unsigned long flags = local_irq_save();
        val = real_timer_left(p);
        interval = p->real_timer_interval;
        local_irq_restore(flags);
        break;
    }
    case ITIMER_VIRTUAL:
        val = p->virt_timer_value;
        interval = p->virt_timer_interval;
        break;
    case ITIMER_PROF:
        val = p->prof_timer_value;
        interval = p->prof_timer_interval;
        break;
    default:
        return -EINVAL;
    }
    ticks_to_timeval(val, &value->it_value);
    ticks_to_timeval(interval, &value->it_interval);
    return 0;
}

long set_interval_timer(int which, const itimer_val* value, itimer_val* old)
{
    task_struct* p = current;
    unsigned long val = timeval_to_ticks(&value->it_value);
    unsigned long interval = timeval_to_ticks(&value->it_interval);
    if (old) {
        long r = get_interval_timer(which, old);
        if (r)
            return r;
    }
    switch (which) {
    case ITIMER_REAL: {
        unsigned long flags = local_irq_save();
        del_timer(&p->real_timer);
        p->real_timer_value = val;
        p->real_timer_interval = interval;
        if (val)
            arm_real_timer(p, val);
        local_irq_restore(flags);
        break;
    }
    case ITIMER_VIRTUAL:
        // The tick now under way is only partly this task's.
        if (val)
            val++;
        p->virt_timer_value = val;
        p->virt_timer_interval = interval;
        break;
    case ITIMER_PROF:
        if (val)
            val++;
        p->prof_timer_value = val;
        p->prof_timer_interval = interval;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

long sys_getitimer(long which, long value)
{
    if (!value)
        return -EFAULT;
    itimer_val v;
    long r = get_interval_timer((int)which, &v);
    if (r)
        return r;
    return copy_to_user((void*)value, &v, sizeof(v)) ? -EFAULT : 0;
}

// A null new value disarms.
long sys_setitimer(long which, long value, long ovalue)
{
    itimer_val v = {}, o;
    if (value && copy_from_user(&v, (const void*)value, sizeof(v)))
        return -EFAULT;
    long r = set_interval_timer((int)which, &v, ovalue ? &o : nullptr);
    if (r)
        return r;
    if (ovalue && copy_to_user((void*)ovalue, &o, sizeof(o)))
        return -EFAULT;
    return 0;
}

} // extern "C"
