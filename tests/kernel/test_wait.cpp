// Wait queues with real sleepers: kernel threads woken one at a time
// (exclusive) or all together, by state, and the wake-up that comes before
// the sleeper has called schedule.
#include <asm/semaphore.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/string.h>
#include <tamro/wait.h>

namespace {

void yield_now()
{
    sys_sched_yield();
    schedule();
}

struct sleeper {
    wait_queue_head* q;
    long state; // with TASK_EXCLUSIVE for a sleeper that wants to be woken alone
    int pid;
    int woke;
};

// The open-coded sleep: state first, then the entry, then schedule.
int sleep_in_state(void* a)
{
    sleeper* s = (sleeper*)a;
    wait_queue_entry w;
    init_waitqueue_entry(&w, current);
    current->state = s->state;
    add_wait_queue(s->q, &w);
    schedule();
    remove_wait_queue(s->q, &w);
    s->woke++;
    return 0;
}

// Starts the sleepers in order (so the last one stands at the front) and
// lets them all get to sleep.
void start_sleepers(sleeper* s, int n)
{
    for (int i = 0; i < n; i++) {
        s[i].pid = ktest_spawn(sleep_in_state, &s[i]);
        task_struct* p = find_task_by_pid(s[i].pid);
        for (int k = 0; k < 1000 && p && task_on_runqueue(p); k++)
            yield_now();
    }
}

// Lets woken sleepers run to their end.
void settle()
{
    for (int i = 0; i < 64; i++)
        yield_now();
}

int woken(const sleeper* s, int n)
{
    int mask = 0;
    for (int i = 0; i < n; i++)
        if (s[i].woke)
            mask |= 1 << i;
    return mask;
}

void finish(wait_queue_head* q, sleeper* s, int n)
{
    for (int i = 0; i < n; i++) {
        // Whatever is still asleep is woken now, whatever its state.
        __wake_up(q, 0x03);
        int status = -1;
        KEXPECT_EQ(ktest_wait(s[i].pid, &status), (long)s[i].pid);
    }
}

} // namespace

KTEST(wait_exclusive_sleepers_are_woken_one_at_a_time)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    sleeper s[3] = {{&q, TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0},
                    {&q, TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0},
                    {&q, TASK_INTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0}};
    start_sleepers(s, 3);
    KEXPECT_EQ(woken(s, 3), 0);
    wake_up(&q);
    settle();
    KEXPECT_EQ(woken(s, 3), 0x4); // the front one: queued last
    wake_up(&q);
    settle();
    KEXPECT_EQ(woken(s, 3), 0x6);
    wake_up(&q);
    settle();
    KEXPECT_EQ(woken(s, 3), 0x7);
    finish(&q, s, 3);
}

KTEST(wait_plain_sleeper_and_newest_exclusive_one_wake_together)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    sleeper s[3] = {{&q, TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0},
                    {&q, TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0},
                    {&q, TASK_UNINTERRUPTIBLE, 0, 0}};
    start_sleepers(s, 3);
    wake_up(&q);
    settle();
    KEXPECT_EQ(woken(s, 3), 0x6);
    finish(&q, s, 3);
}

KTEST(wait_wake_all_interruptible_leaves_uninterruptible_sleepers)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    sleeper s[4] = {{&q, TASK_INTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0},
                    {&q, TASK_UNINTERRUPTIBLE, 0, 0},
                    {&q, TASK_INTERRUPTIBLE, 0, 0},
                    {&q, TASK_INTERRUPTIBLE | TASK_EXCLUSIVE, 0, 0}};
    start_sleepers(s, 4);
    wake_up_interruptible_all(&q);
    settle();
    KEXPECT_EQ(woken(s, 4), 0xd);
    // Interruptible-only waking with the exclusive stop finds nobody left.
    wake_up_interruptible(&q);
    settle();
    KEXPECT_EQ(woken(s, 4), 0xd);
    wake_up(&q);
    settle();
    KEXPECT_EQ(woken(s, 4), 0xf);
    finish(&q, s, 4);
}

KTEST(wait_wakeup_before_schedule_is_not_lost)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    wait_queue_entry w;
    init_waitqueue_entry(&w, current);
    current->state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(&q, &w);
    wake_up(&q); // as an interrupt handler would, before we sleep
    KEXPECT_EQ(current->state, (long)TASK_RUNNING);
    KEXPECT_TRUE(w.waker != nullptr);
    int running = nr_running;
    schedule(); // comes back: we are still runnable
    KEXPECT_EQ(nr_running, running);
    KEXPECT_TRUE(task_on_runqueue(current));
    remove_wait_queue(&q, &w);
    KEXPECT_TRUE(!wait_queue_active(&q));
}

KTEST(wait_empty_queue_and_null_head_wake_nobody)
{
    wait_queue_head q;
    init_waitqueue_head(&q);
    int running = nr_running;
    wake_up(&q);
    __wake_up(nullptr, 0x23);
    KEXPECT_EQ(nr_running, running);
    KEXPECT_TRUE(q.magic == &q.magic);
}

// Only with the boot word "wq_bug=head", "wq_bug=entry", "wq_bug=sem" or
// "wq_bug=rwsem": the damaged record stops the machine with its diagnosis
// and an oops, which the boot test checks for.
KTEST(wait_bad_magic_on_request)
{
    static wait_queue_head q;
    static semaphore sem;
    static rw_semaphore rw;
    if (strstr(saved_boot_line, "wq_bug=head")) {
        init_waitqueue_head(&q);
        wait_queue_head copy = q; // its magic still names the original
        wake_up(&copy);
        printk("wq: bad head went through\n");
    }
    if (strstr(saved_boot_line, "wq_bug=entry")) {
        init_waitqueue_head(&q);
        wait_queue_entry w;
        init_waitqueue_entry(&w, current);
        w.magic = (void*)0x12345678;
        add_wait_queue(&q, &w);
        printk("wq: bad entry went through\n");
    }
    if (strstr(saved_boot_line, "wq_bug=sem")) {
        sema_init(&sem, 1);
        semaphore copy = sem;
        down(&copy);
        printk("wq: bad semaphore went through\n");
    }
    if (strstr(saved_boot_line, "wq_bug=rwsem")) {
        init_rwsem(&rw);
        rw.magic = nullptr;
        down_read(&rw);
        printk("wq: bad rw semaphore went through\n");
    }
}
