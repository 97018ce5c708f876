// The scheduler, the wait queues and the semaphore slow paths, on the seam
// and the fakes below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <abi/errno.h>

#include "seam/seam.h"

#include "host_names.h"

#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <tamro/capability.h>
#include <tamro/kernel_stat.h>
#include <tamro/mm_areas.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/softirq.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

// ---- Fakes of what the scheduler calls elsewhere in the kernel ---------------
//
// The task switch only records the pair and makes the next task current;
// the forced oops comes back into the test like a BUG stop; timers, task
// queues and soft interrupts are counted.

namespace {

// Thrown by the fake wq_force_oops so that control leaves the wait queue code at the point of the
// bug; stop_place turns it into "oops".
struct oops_stop {};

int kr_tq_runs;
bool kr_tq_irq_on;
int kr_softirq_runs;
bool kr_has_cap;
int kr_cap_checks;
const void* const kr_bad_user = (const void*)0x1000; // in the unmapped low pages
std::vector<mm_struct*> kr_mm_switches;
std::vector<std::pair<task_struct*, task_struct*>> kr_switches;
// What happens while a task is switched away; the idle task's own schedule
// inside it switches back (that inner switch runs no hook).
std::function<void()> kr_while_switched;
// Keeps the hook from starting itself again: the schedule call that follows it comes back through
// the same fake switch.
bool kr_in_hook;

// The timer's fields as they were when it was added. Tests check them, and call the function,
// without reading the timer itself after the call that armed it.
struct kr_timer_event {
    kernel_timer* timer;
    unsigned long expires;
    unsigned long data;
    void (*function)(unsigned long);
};
std::vector<kr_timer_event> kr_timers_added;
std::vector<kernel_timer*> kr_timers_deleted;
// Points to the fixture's list of tasks; find_task_by_pid is a free function and cannot see the
// fixture.
std::vector<task_struct*>* kr_all_tasks;
std::vector<std::string> kr_exits;
std::vector<mm_struct*> kr_freed;

} // namespace

extern "C" {
task_union init_task_union;
volatile unsigned long jiffies;
unsigned int local_irq_count, local_bh_count;
softirq_state_record softirq_state;
kernel_stat kstat;
task_queue tq_scheduler;

// Emptying the queue matters: the scheduler would otherwise find it filled on its next run, and
// the test that expects a single run would fail.
void __run_task_queue(task_queue* q)
{
    kr_tq_runs++;
    kr_tq_irq_on = seam::irqs_on();
    *q = nullptr;
}

void run_softirqs(void)
{
    kr_softirq_runs++;
    softirq_state.active = 0;
}

// Grants CAP_SYS_NICE alone, so asking for a different capability counts as having none.
bool capable(int cap)
{
    kr_cap_checks++;
    return kr_has_cap && cap == CAP_SYS_NICE;
}

void use_own_pgd(unsigned long*) {}

void switch_mm_context(mm_struct* mm)
{
    kr_mm_switches.push_back(mm);
}

// Searches the tasks made by the fixture. The idle task is not among them, and an unknown pid
// gives null, which the calls turn into -ESRCH.
task_struct* find_task_by_pid(int pid)
{
    for (task_struct* t : *kr_all_tasks)
        if (t->pid == pid)
            return t;
    return nullptr;
}

void exit_mm(task_struct* t)
{
    kr_exits.push_back("mm");
}

// Clears the pointer as well, so that the fs daemonize leaves behind must be one it set itself
// afterwards.
void exit_fs(task_struct* t)
{
    kr_exits.push_back("fs");
    t->fs = nullptr;
}

// Records and frees nothing, since the address spaces in these tests are members of the fixture.
void mm_struct_free(mm_struct* mm)
{
    kr_freed.push_back(mm);
}

// Stands in for the stack switch. Without a hook it returns at once and schedule ends with next as
// current. With one, the hook runs as next, and the schedule call after it normally picks the
// sleeper again; this inner switch returns at once, then the outer one does. A sleep and its
// wake-up therefore record two switches.
task_struct* switch_task_context(task_struct* prev, task_struct* next)
{
    EXPECT_FALSE(seam::irqs_on()) << "the switch runs with interrupts off";
    kr_switches.emplace_back(prev, next);
    seam::current_task = next;
    if (kr_while_switched && !kr_in_hook) {
        kr_in_hook = true;
        kr_while_switched();
        schedule();
        kr_in_hook = false;
    }
    return prev;
}

void add_timer(kernel_timer* t)
{
    kr_timers_added.push_back({t, t->expires, t->data, t->function});
}

int del_timer(kernel_timer* t)
{
    kr_timers_deleted.push_back(t);
    return 0;
}

void wq_force_oops(void)
{
    throw oops_stop{};
}

// The task dump's resume address (the switch code reads it off the stack).
unsigned long thread_saved_pc(task_struct* t)
{
    return t->thread.reg31;
}
}

// ---- Fixture ----------------------------------------------------------------

namespace {

enum MmKind { SAME_MM, OTHER_MM, NO_MM };

// Shorthand for a task. {10} means a slice of 10 and priority 20, time-sharing: goodness 30, or 31
// for a kernel thread or a task in the loaded address space. Many of the expected results below
// rest on this 31.
struct TaskShape {
    long counter;
    long priority = 20;
    unsigned long policy = SCHED_OTHER;
    unsigned long rt_priority = 0;
};

class Sched : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<task_union>> owned; // whole blocks: the stack guard lies above the record
    // SetUp does not clear this list or next_pid. Tests that call SetUp again for each case go on
    // with fresh pids, while the kernel's own task list and the run queue start empty.
    std::vector<task_struct*> all;
    // The count starts well above what the tests give back, so dropping a reference to the boot
    // space does not reach 0 and free it.
    mm_struct boot_mm = space(1, 10);
    mm_struct user_mm = space(1, 1);
    mm_struct other_mm = space(1, 1);

    static mm_struct space(int users, int count)
    {
        mm_struct mm{};
        mm.users = users;
        mm.count = count;
        return mm;
    }
    int next_pid = 1;

    // Rebuilds the scheduler's world with the idle task as the sole task, current and last picked.
    // Table tests call it once per case, so the state the scheduler keeps between calls has to be
    // reset here.
    void SetUp() override
    {
        seam::reset();
        std::memset(&init_task_union, 0, sizeof init_task_union);
        task_struct& idle = init_task;
        *task_stack_guard(&idle) = STACK_GUARD_MAGIC;
        idle.next_task = idle.prev_task = &idle;
        // Linked to itself: the idle task looks queued, its next pointer being non-null, though it
        // is not on run_queue. Null is what marks a task as off the queue.
        idle.run_list = {&idle.run_list, &idle.run_list};
        idle.priority = 0;
        idle.counter = -100;
        idle.active_mm = &boot_mm;
        idle.parent = &idle;
        std::strcpy(idle.comm, "swapper");
        // The head is a list entry of its own and no task. nr_running has to be reset with it, as
        // the two are kept in step by hand.
        list_init(&run_queue);
        nr_running = 0;
        sched_data.running_task = &idle;
        seam::current_task = &idle;
        seam::set_irqs(true);
        seam::log.clear();
        tq_scheduler = nullptr;
        kr_tq_runs = 0;
        local_irq_count = local_bh_count = 0;
        softirq_state.active = softirq_state.mask = 0;
        kr_softirq_runs = 0;
        kstat.context_switches = 0;
        kr_has_cap = false;
        kr_cap_checks = 0;
        kr_mm_switches.clear();
        kr_switches.clear();
        kr_while_switched = nullptr;
        kr_in_hook = false;
        kr_timers_added.clear();
        kr_timers_deleted.clear();
        jiffies = 1000;
        kr_all_tasks = &all;
        kr_exits.clear();
        kr_freed.clear();
    }

    // A kernel thread (no mm) on the task list, not yet runnable.
    task_struct* task(TaskShape s, long state = TASK_RUNNING)
    {
        owned.push_back(std::make_unique<task_union>());
        task_struct* t = &owned.back()->task;
        *task_stack_guard(t) = STACK_GUARD_MAGIC;
        t->counter = s.counter;
        t->priority = s.priority;
        t->policy = s.policy;
        t->rt_priority = s.rt_priority;
        t->state = state;
        t->pid = next_pid++;
        t->parent = &init_task;
        std::snprintf(t->comm, sizeof t->comm, "t%d", t->pid);
        // Appends the task before init_task, which closes the ring. The old last task must be
        // linked to the new one before init_task.prev_task is overwritten, or it could no longer
        // be found.
        t->prev_task = init_task.prev_task;
        t->next_task = &init_task;
        init_task.prev_task->next_task = t;
        init_task.prev_task = t;
        all.push_back(t);
        return t;
    }

    // Inserts between the last entry and the head. Unlike wake_up_task this leaves need_resched
    // alone, so a test can fill the queue without asking for a preemption.
    static void queue_tail(task_struct* t)
    {
        __runqueue_link(run_queue.prev, &run_queue, &t->run_list);
        nr_running++;
    }

    // A task that is running now: queued, current, the scheduler's last pick.
    task_struct* running(TaskShape s)
    {
        task_struct* t = task(s);
        queue_tail(t);
        // A kernel thread runs on a borrowed address space, and the scheduler gives that reference
        // back when it switches away. The count is raised here to match.
        t->active_mm = &boot_mm;
        boot_mm.count++;
        init_task.active_mm = nullptr; // as after the idle task's switch away
        seam::current_task = t;
        // Has to agree with current_task, set just before: the fixture stands for a processor that
        // the scheduler itself gave to this task.
        sched_data.running_task = t;
        return t;
    }

    // Steps back from each list link to the task around it, so the result reads from the queue's
    // head, where the scheduler's search begins.
    std::vector<task_struct*> queue_order() const
    {
        std::vector<task_struct*> v;
        for (list_head* l = run_queue.next; l != &run_queue; l = l->next)
            v.push_back((task_struct*)((char*)l - offsetof(task_struct, run_list)));
        return v;
    }

    // Runs schedule as the current task; returns the task running after it.
    task_struct* run_schedule()
    {
        // A BUG stop or forced oops is swallowed here and its place dropped; the caller just sees
        // which task is current. Tests about stops call stop_place directly.
        stop_place([] { schedule(); });
        return current;
    }

    // Runs fn; returns where a BUG stop or forced oops ended it ("" if none).
    static std::string stop_place(const std::function<void()>& fn)
    {
        // Catches these two stops alone. A panic_stop passes through, so the stack guard test has
        // a try block of its own.
        try {
            fn();
        } catch (const seam::bug_stop& stop) {
            return stop.file + ":" + std::to_string(stop.line);
        } catch (const oops_stop&) {
            return "oops";
        }
        return "";
    }

    // Bare hexadecimal without "0x", the form in which the wait queue messages print an address.
    static std::string hex(const void* p)
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lx", (unsigned long)p);
        return buf;
    }
};

// ---- Goodness -----------------------------------------------------------------

TEST_F(Sched, GoodnessFollowsPolicySliceAndAddressSpace)
{
    struct Case {
        unsigned long policy, rt_priority;
        long counter, priority;
        MmKind mm;
        int expected;
    } cases[] = {
        {SCHED_OTHER, 0, 10, 20, OTHER_MM, 30},  // slice plus priority
        {SCHED_OTHER, 0, 10, 20, SAME_MM, 31},   // plus one for the loaded space
        {SCHED_OTHER, 0, 10, 20, NO_MM, 31},     // a kernel thread fits any space
        {SCHED_OTHER, 0, 0, 20, SAME_MM, 0},     // a spent slice counts nothing
        {SCHED_OTHER, 0, 1, 1, OTHER_MM, 2},
        {SCHED_FIFO, 5, 0, 20, OTHER_MM, 1005},  // real time ignores the slice
        {SCHED_RR, 99, 50, 40, SAME_MM, 1099},
        {SCHED_YIELD, 0, 10, 20, SAME_MM, 1000}, // any non-zero word scores as real time
        {SCHED_FIFO | SCHED_YIELD, 3, 10, 20, NO_MM, 1003},
    };
    for (const Case& c : cases) {
        task_struct* t = task({c.counter, c.priority, c.policy, c.rt_priority});
        // user_mm plays the loaded address space and is passed to goodness below; the three kinds
        // are the same space, another one and none.
        t->mm = c.mm == NO_MM ? nullptr : c.mm == SAME_MM ? &user_mm : &other_mm;
        EXPECT_EQ(goodness(t, &user_mm), c.expected)
            << "policy " << c.policy << " counter " << c.counter << " mm kind " << c.mm;
    }
}

TEST_F(Sched, PreviousTaskWithYieldMarkScoresZeroOnce)
{
    task_struct* t = task({10});
    t->policy = SCHED_YIELD;
    // The yield mark makes the score 0 once and is removed by the same call. The second call
    // scores the task as usual: 10 + 20 + 1 = 31.
    EXPECT_EQ(prev_goodness(t, nullptr), 0);
    EXPECT_EQ(t->policy, (unsigned long)SCHED_OTHER);
    EXPECT_EQ(prev_goodness(t, nullptr), 31);
}

// ---- Selection ---------------------------------------------------------------

TEST_F(Sched, TieKeepsThePreviousTask)
{
    task_struct* a = running({10});
    task_struct* b = task({10});
    queue_tail(b);
    a->need_resched = 1;
    EXPECT_EQ(run_schedule(), a);
    EXPECT_TRUE(kr_switches.empty());
    EXPECT_EQ(kstat.context_switches, 0u);
    EXPECT_EQ(a->need_resched, 0);
    EXPECT_EQ(seam::irqs_on(), 1u);
}

// The previous task sleeps and drops out, leaving two tasks at 26. Queuing them both ways round
// shows that the place in the queue decides, not the pid or the order of creation.
TEST_F(Sched, TieAmongOthersGoesToTheEarliestInQueueOrder)
{
    for (bool reversed : {false, true}) {
        SetUp();
        task_struct* a = running({10});
        a->state = TASK_UNINTERRUPTIBLE;
        task_struct* b = task({5});
        task_struct* c = task({5});
        queue_tail(reversed ? c : b);
        queue_tail(reversed ? b : c);
        EXPECT_EQ(run_schedule(), reversed ? c : b);
        ASSERT_EQ(kr_switches.size(), 1u);
        EXPECT_EQ(kr_switches[0].first, a);
    }
}

// The scores are 31 for the running task, then 30, 32 and 31 in queue order. The search must
// neither stop at the first entry nor let the later 31 replace the 32.
TEST_F(Sched, StrictlyBetterTaskAnywhereInTheQueueWins)
{
    running({10});
    task_struct* b = task({9});
    task_struct* c = task({11});
    task_struct* d = task({10});
    queue_tail(b);
    queue_tail(c);
    queue_tail(d);
    EXPECT_EQ(run_schedule(), c);
    EXPECT_EQ(kstat.context_switches, 1u);
}

// Both candidates have slice 10 and priority 20. The second shares the space of the task being
// left and gets 31 against 30, which outweighs standing later in the queue.
TEST_F(Sched, LoadedAddressSpaceBreaksATie)
{
    task_struct* a = running({10});
    a->mm = a->active_mm = &user_mm;
    a->state = TASK_INTERRUPTIBLE;
    task_struct* other = task({10});
    other->mm = other->active_mm = &other_mm;
    task_struct* same = task({10});
    same->mm = same->active_mm = &user_mm;
    queue_tail(other);
    queue_tail(same);
    EXPECT_EQ(run_schedule(), same);
}

TEST_F(Sched, IdleTaskRunsWhenNothingIsRunnable)
{
    task_struct* a = running({10});
    a->state = TASK_UNINTERRUPTIBLE;
    EXPECT_EQ(run_schedule(), &init_task);
    EXPECT_EQ(nr_running, 0);
    EXPECT_EQ(a->run_list.next, nullptr);
    EXPECT_TRUE(queue_order().empty());
    EXPECT_EQ(sched_data.running_task, &init_task);
}

// The task switched away from has its guard checked; a broken one stops
// the machine with the task named, before the switch. A task that keeps
// the processor is not checked: the check costs only switches.
TEST_F(Sched, BrokenStackGuardPanicsAtTheSwitchAwayFromTheTask)
{
    task_struct* a = running({10});
    task_struct* b = task({10});
    queue_tail(b);
    // A spent slice scores 0, while the other task gets 1 + 20 + 1 = 22, so schedule has to leave
    // the task whose guard is broken.
    a->counter = 0;
    *task_stack_guard(a) = 0;
    b->counter = 1;
    std::string message;
    try {
        schedule();
    } catch (const seam::panic_stop& stop) {
        message = stop.message;
    }
    EXPECT_EQ(message, "Kernel stack overflow: t1 (pid 1) ran past the bottom of its kernel stack");
    EXPECT_TRUE(kr_switches.empty());
    EXPECT_EQ(current, a);

    // Now the task is alone and stays on the processor, so its broken guard goes unnoticed. It is
    // mended before the task sleeps, as that switch does check it.
    SetUp();
    a = running({10});
    *task_stack_guard(a) = 0;
    EXPECT_EQ(run_schedule(), a);
    *task_stack_guard(a) = STACK_GUARD_MAGIC;
    a->state = TASK_UNINTERRUPTIBLE;
    EXPECT_EQ(run_schedule(), &init_task);
}

TEST_F(Sched, SleepStatesLeaveTheQueueUnlessASignalIsPending)
{
    struct Case {
        long state;
        int sigpending;
        bool stays;
    } cases[] = {
        {TASK_INTERRUPTIBLE, 0, false},
        {TASK_INTERRUPTIBLE, 1, true},
        {TASK_INTERRUPTIBLE | TASK_EXCLUSIVE, 1, true},
        {TASK_UNINTERRUPTIBLE, 1, false},
        {TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE, 0, false},
        {TASK_STOPPED, 0, false},
        {TASK_ZOMBIE, 1, false},
    };
    // A task with an interruptible state and a pending signal is made running again and keeps its
    // place. The other states are left as set and take the task off the queue, even an
    // uninterruptible one or a zombie with a signal. need_resched is cleared either way.
    for (const Case& c : cases) {
        SetUp();
        task_struct* a = running({10});
        a->state = c.state;
        a->sigpending = c.sigpending;
        a->need_resched = 1;
        task_struct* now = run_schedule();
        EXPECT_EQ(now == a, c.stays) << "state " << c.state;
        EXPECT_EQ(a->run_list.next != nullptr, c.stays) << "state " << c.state;
        EXPECT_EQ(nr_running, c.stays ? 1 : 0) << "state " << c.state;
        if (c.stays)
            EXPECT_EQ(a->state, TASK_RUNNING);
        else
            EXPECT_EQ(a->state, c.state);
        EXPECT_EQ(a->need_resched, 0);
    }
}

// Each woken task goes in front, so the last one woken stands first. Once the current task sleeps,
// the two others tie at 26 and that place decides.
TEST_F(Sched, WokenTasksGoToTheQueueHead)
{
    task_struct* a = running({10});
    a->state = TASK_INTERRUPTIBLE;
    task_struct* b = task({5}, TASK_INTERRUPTIBLE);
    task_struct* c = task({5}, TASK_UNINTERRUPTIBLE);
    wake_up_task(b);
    wake_up_task(c);
    wake_up_task(c); // already queued: only made running
    EXPECT_EQ(nr_running, 3);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{c, b, a}));
    EXPECT_EQ(b->state, TASK_RUNNING);
    EXPECT_EQ(run_schedule(), c);
}

TEST_F(Sched, WakeUpPreemptsOnlyForAStrictlyBetterTask)
{
    struct Case {
        TaskShape woken;
        bool preempts;
    } cases[] = {
        {{10}, false},             // 31 against the running 31
        {{11}, true},              // 32
        {{0}, false},              // a spent slice
        {{0, 20, SCHED_FIFO, 1}, true},
    };
    // Each case runs twice. wake_up_task may mark the running task, which scores 31, and does so
    // for a higher score only: 32, or 1001 for the real-time task. The variant without preemption
    // queues the same task and never sets the mark.
    for (const Case& c : cases) {
        SetUp();
        task_struct* a = running({10});
        task_struct* b = task(c.woken, TASK_INTERRUPTIBLE);
        wake_up_task(b);
        EXPECT_EQ(a->need_resched != 0, c.preempts) << "counter " << c.woken.counter;

        SetUp();
        a = running({10});
        b = task(c.woken, TASK_INTERRUPTIBLE);
        wake_up_task_no_preempt(b);
        EXPECT_EQ(a->need_resched, 0);
        EXPECT_TRUE(b->run_list.next);
    }
}

// ---- Slices ----------------------------------------------------------------

TEST_F(Sched, SpentSlicesAreRechargedForEveryTask)
{
    task_struct* a = running({0, 20});
    task_struct* b = task({0, 10});
    queue_tail(b);
    task_struct* sleeper = task({30, 20}, TASK_INTERRUPTIBLE);
    task_struct* odd = task({-3, 4}, TASK_STOPPED);
    EXPECT_EQ(run_schedule(), a); // 41 against 21
    EXPECT_EQ(a->counter, 20);
    EXPECT_EQ(b->counter, 10);
    EXPECT_EQ(sleeper->counter, 35);
    EXPECT_EQ(odd->counter, 2); // the halving is an arithmetic shift
    EXPECT_EQ(init_task.counter, -100);
    EXPECT_EQ(seam::irqs_on(), 1u);
}

// One runnable task with a single tick left scores 1 + 1 + 1 = 3. That is above 0, so it runs and
// nobody is recharged, however much higher the other priorities are.
TEST_F(Sched, NoRechargeWhileASliceIsLeft)
{
    task_struct* a = running({0, 20});
    task_struct* b = task({1, 1});
    queue_tail(b);
    task_struct* sleeper = task({0, 20}, TASK_INTERRUPTIBLE);
    EXPECT_EQ(run_schedule(), b);
    EXPECT_EQ(a->counter, 0);
    EXPECT_EQ(sleeper->counter, 0);
}

TEST_F(Sched, LongSleepersApproachTwiceTheirPriority)
{
    task_struct* t = task({0, 20}, TASK_INTERRUPTIBLE);
    std::vector<long> seen;
    for (int i = 0; i < 7; i++) {
        recalculate_slices();
        seen.push_back(t->counter);
    }
    // Each round halves, rounding down, and adds 20: 35 gives 17 + 20 = 37, then 38, then 39. As
    // half of 39 is 19 again, the slice settles at 39 and never gets to 40.
    EXPECT_EQ(seen, (std::vector<long>{20, 30, 35, 37, 38, 39, 39}));
}

// ---- Real time ---------------------------------------------------------------

TEST_F(Sched, RealTimeBeatsAnyTimeSharingTask)
{
    // The best score a time-sharing task gets here is 100 + 40 + 1 = 141. Real time starts at
    // 1000, so even priority 1 with no slice left wins with 1001, and priority 7 then beats it.
    running({100, 40});
    task_struct* rt = task({0, 20, SCHED_FIFO, 1});
    task_struct* rt_high = task({0, 20, SCHED_RR, 7});
    queue_tail(rt);
    EXPECT_EQ(run_schedule(), rt);
    queue_tail(rt_high);
    EXPECT_EQ(run_schedule(), rt_high);
}

TEST_F(Sched, RoundRobinWithSpentSliceIsRechargedAndMovedToTheTail)
{
    // Its slice is filled up to its own priority, 15, and it goes to the tail, before the search.
    // Both tasks score 1010, so the tie rule still lets it go on.
    task_struct* a = running({0, 15, SCHED_RR, 10});
    task_struct* b = task({0, 20, SCHED_RR, 10});
    queue_tail(b);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{a, b}));
    // Equal real-time scores: the previous task still keeps the processor.
    EXPECT_EQ(run_schedule(), a);
    EXPECT_EQ(a->counter, 15);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{b, a}));
    // Once it sleeps, its equal behind it in the queue runs.
    a->state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(run_schedule(), b);
}

// ---- Yield ---------------------------------------------------------------------

TEST_F(Sched, YieldGivesWayToAnEqualTask)
{
    // Yielding moves the task to the tail and marks its policy. The next schedule scores it 0 at
    // the start, so an equal task ahead of it wins, and the mark is gone afterwards.
    task_struct* a = running({10});
    task_struct* b = task({10});
    queue_tail(b);
    EXPECT_EQ(sys_sched_yield(), 0);
    EXPECT_EQ(a->policy, (unsigned long)SCHED_YIELD);
    EXPECT_EQ(a->need_resched, 1);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{b, a}));
    EXPECT_EQ(run_schedule(), b);
    EXPECT_EQ(a->policy, (unsigned long)SCHED_OTHER);
}

TEST_F(Sched, YieldKeepsTheProcessorOnlyWhenStrictlyBest)
{
    // The yielding task starts at 0 but is met again at the tail of the queue, now without its
    // mark, at 20 + 20 + 1 = 41. Against 40 that wins. Against another 41 it loses, since the
    // other task stands ahead of it.
    for (long other : {19L, 20L}) {
        SetUp();
        task_struct* a = running({20});
        task_struct* b = task({other});
        queue_tail(b);
        sys_sched_yield();
        EXPECT_EQ(run_schedule(), other == 19 ? a : b) << "other counter " << other;
    }
    SetUp();
    // With nobody else queued the same second look at the task gives 22, so it carries on and the
    // idle task does not get the processor.
    task_struct* alone = running({1});
    sys_sched_yield();
    EXPECT_EQ(run_schedule(), alone);
}

// A real-time task is moved to the tail but gets no yield mark, which would have cost it the score
// of 1003 for one round. Nothing time-sharing can overtake it by its yield.
TEST_F(Sched, RealTimeYieldKeepsItsPolicy)
{
    task_struct* a = running({5, 20, SCHED_FIFO, 3});
    task_struct* b = task({5});
    queue_tail(b);
    sys_sched_yield();
    EXPECT_EQ(a->policy, (unsigned long)SCHED_FIFO);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{b, a}));
    EXPECT_EQ(run_schedule(), a);
}

// The idle task is linked to itself, not to the run queue. Moving it to the tail as if it were
// queued would make it a candidate in the search; yielding just sets need_resched.
TEST_F(Sched, IdleTaskYieldStaysOffTheQueue)
{
    sys_sched_yield();
    EXPECT_TRUE(queue_order().empty());
    EXPECT_EQ(init_task.run_list.next, &init_task.run_list);
    EXPECT_EQ(init_task.need_resched, 1);
}

// ---- Entry conditions and the hand-over --------------------------------------

TEST_F(Sched, InterruptContextIsRefused)
{
    // Round 0 sets the hard interrupt count, round 1 the bottom half count. The task is already in
    // a sleep state but must still be queued afterwards: the check comes before anything is
    // changed.
    for (int which = 0; which < 2; which++) {
        SetUp();
        task_struct* a = running({10});
        a->state = TASK_INTERRUPTIBLE;
        (which ? local_bh_count : local_irq_count) = 1;
        // Compares the file name up to the colon, so the test does not depend on where in
        // sched.cpp the check stands.
        EXPECT_EQ(stop_place([] { schedule(); }).substr(0, 10), "sched.cpp:");
        EXPECT_EQ(seam::log, "Scheduling in interrupt\n");
        EXPECT_TRUE(kr_switches.empty());
        EXPECT_TRUE(a->run_list.next);
    }
}

TEST_F(Sched, SchedulerTaskQueueAndSoftInterruptsRunFirst)
{
    static task_queue_entry entry{};
    running({10});
    tq_scheduler = &entry;
    // A soft interrupt counts when it is both raised and enabled: 0x9 and 0x8 share bit 3, so they
    // run. Later 0x1 shares no bit with the mask and nothing runs.
    softirq_state.active = 0x9;
    softirq_state.mask = 0x8;
    // Entering with interrupts off shows that schedule turns them on itself before it runs the
    // task queue.
    seam::set_irqs(false);
    run_schedule();
    EXPECT_EQ(kr_tq_runs, 1);
    EXPECT_TRUE(kr_tq_irq_on);
    EXPECT_EQ(kr_softirq_runs, 1);

    softirq_state.active = 0x1; // raised but not enabled
    run_schedule();
    EXPECT_EQ(kr_tq_runs, 1);
    EXPECT_EQ(kr_softirq_runs, 1);
}

TEST_F(Sched, KernelThreadsBorrowTheLoadedAddressSpace)
{
    task_struct* user = running({10});
    user->mm = user->active_mm = &user_mm;
    // running() had lent this task the boot space and counted it. The task now has a space of its
    // own, so that reference is taken back.
    boot_mm.count--;
    user->state = TASK_INTERRUPTIBLE;
    task_struct* kthread = task({10});
    queue_tail(kthread);
    int count = user_mm.count;

    // The thread has no space, so it takes over the loaded one: the count goes up by one and the
    // hardware context is not switched. The user task keeps its own active_mm while it sleeps.
    EXPECT_EQ(run_schedule(), kthread);
    EXPECT_EQ(kthread->active_mm, &user_mm);
    EXPECT_EQ(user_mm.count, count + 1);
    EXPECT_EQ(user->active_mm, &user_mm);
    EXPECT_TRUE(kr_mm_switches.empty());

    // Leaving the thread for a task with its own space: the space is
    // switched and the borrowed reference goes back.
    task_struct* other = task({20});
    other->mm = other->active_mm = &other_mm;
    queue_tail(other);
    kthread->state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(run_schedule(), other);
    EXPECT_EQ(kr_mm_switches, (std::vector<mm_struct*>{&other_mm}));
    EXPECT_EQ(kthread->active_mm, nullptr);
    EXPECT_EQ(user_mm.count, count);
    EXPECT_TRUE(kr_freed.empty());
    EXPECT_EQ(kstat.context_switches, 2u);
}

TEST_F(Sched, LastBorrowedReferenceFreesTheAddressSpace)
{
    task_struct* kthread = running({10});
    kthread->active_mm = &user_mm;
    // The borrowed reference is made the last one. Switching to a task with its own space gives it
    // back, the count reaches 0, and the space is handed to mm_struct_free.
    user_mm.count = 1;
    kthread->state = TASK_INTERRUPTIBLE;
    task_struct* b = task({10});
    b->mm = b->active_mm = &other_mm;
    queue_tail(b);
    run_schedule();
    EXPECT_EQ(kr_freed, (std::vector<mm_struct*>{&user_mm}));
}

// Three broken states: a running task with no active space, a kernel thread not yet running that
// already has one, and a task whose mm and active_mm differ. The last two must be caught before
// the switch, or a reference would be lost or the wrong space loaded.
TEST_F(Sched, InconsistentAddressSpacesStopTheMachine)
{
    task_struct* a = running({10});
    a->active_mm = nullptr;
    EXPECT_NE(stop_place([] { schedule(); }), "");

    SetUp();
    a = running({10});
    a->state = TASK_INTERRUPTIBLE;
    task_struct* b = task({10});
    b->active_mm = &other_mm; // a kernel thread that already holds one
    queue_tail(b);
    EXPECT_NE(stop_place([] { schedule(); }), "");
    EXPECT_TRUE(kr_switches.empty());

    SetUp();
    a = running({10});
    a->state = TASK_INTERRUPTIBLE;
    b = task({10});
    b->mm = &user_mm;
    b->active_mm = &other_mm;
    queue_tail(b);
    EXPECT_NE(stop_place([] { schedule(); }), "");
    EXPECT_TRUE(kr_switches.empty());
}

// ---- schedule_timeout ----------------------------------------------------------

TEST_F(Sched, ScheduleTimeoutArmsATimerAndReturnsTheRest)
{
    task_struct* a = running({10});
    a->state = TASK_INTERRUPTIBLE;
    // Asleep: 3 ticks pass, then something wakes the task.
    kr_while_switched = [&] {
        jiffies = jiffies + 3;
        wake_up_task(a);
    };
    // Armed at 1000 for 1010 and woken at 1003, which leaves 7 ticks. The timer is deleted on the
    // way out, whether or not it has run.
    EXPECT_EQ(schedule_timeout(10), 7);
    ASSERT_EQ(kr_timers_added.size(), 1u);
    EXPECT_EQ(kr_timers_added[0].expires, 1010u);
    EXPECT_EQ(kr_timers_added[0].data, (unsigned long)a);
    EXPECT_EQ(kr_timers_added[0].function, &schedule_timeout_expired);
    EXPECT_EQ(kr_timers_deleted, (std::vector<kernel_timer*>{kr_timers_added[0].timer}));

    // The timer's function wakes the sleeper; the time is then used up.
    a->state = TASK_INTERRUPTIBLE;
    // Acts as the timer interrupt. Armed at 1003 for 1013 and run at 1015, it is 2 ticks late; the
    // result is held at 0 and does not turn negative.
    kr_while_switched = [&] {
        jiffies = jiffies + 12;
        const kr_timer_event& t = kr_timers_added.back();
        t.function(t.data);
    };
    EXPECT_EQ(schedule_timeout(10), 0);
    EXPECT_EQ(a->state, TASK_RUNNING);
    EXPECT_TRUE(a->run_list.next);
}

TEST_F(Sched, ScheduleTimeoutWithoutLimitOrWithANegativeValue)
{
    task_struct* a = running({10});
    a->state = TASK_INTERRUPTIBLE;
    kr_while_switched = [&] { wake_up_task(a); };
    // This value means no limit: no timer is armed, and the same value comes back after a normal
    // sleep and wake-up. Something else has to wake the task.
    EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
    EXPECT_EQ(kr_switches.size(), 2u);
    EXPECT_TRUE(kr_timers_added.empty());

    kr_switches.clear();
    a->state = TASK_INTERRUPTIBLE;
    // A negative time is reported and the call returns 0 without sleeping. The state must be put
    // back to running, or the next schedule would take the task off the queue with nobody to wake
    // it.
    EXPECT_EQ(schedule_timeout(-5), 0);
    EXPECT_EQ(a->state, TASK_RUNNING);
    EXPECT_TRUE(kr_switches.empty());
    EXPECT_TRUE(kr_timers_added.empty());
    // The message ends in the caller's address, which differs between builds, so just its
    // beginning is compared.
    EXPECT_EQ(seam::log.rfind("<3>schedule_timeout: wrong timeout value " + hex((void*)-5L) + " from ", 0), 0u)
        << seam::log;
}

// ---- The scheduling calls ------------------------------------------------------

TEST_F(Sched, NiceLimitsAndClamps)
{
    // A positive increment lowers the priority. The increment is limited first and the result then
    // kept within 1 to 40: 20 - 40 gives 1, and 20 + 40 gives 40. Raising the priority needs the
    // capability.
    struct Case {
        long priority, increment;
        bool cap;
        long result, after;
    } cases[] = {
        {20, 5, false, 0, 15},    {20, 100, false, 0, 1}, // at most 40, never below 1
        {20, -5, false, -1, 20},  {20, -5, true, 0, 25},
        {20, -100, true, 0, 40},  {3, 39, false, 0, 1},
        {40, 0, false, 0, 40},
    };
    for (const Case& c : cases) {
        SetUp();
        task_struct* a = running({10, c.priority});
        kr_has_cap = c.cap;
        EXPECT_EQ(sys_nice(c.increment), c.result) << c.priority << " " << c.increment;
        EXPECT_EQ(a->priority, c.after) << c.priority << " " << c.increment;
    }
}

TEST_F(Sched, SetSchedulerRejectsBadRequests)
{
    task_struct* a = running({10});
    // The caller's effective uid is what counts. It matches the real uid of one task and neither
    // uid of the other, which therefore takes the capability to change. Setting a real-time policy
    // needs the capability even on oneself.
    a->euid = 100;
    task_struct* mine = task({10});
    mine->uid = 100;
    mine->euid = 5;
    task_struct* theirs = task({10});
    theirs->uid = theirs->euid = 7;
    int zero = 0, five = 5, hundred = 100, minus = -1;
    struct Case {
        long pid, policy;
        const void* param;
        bool cap;
        long result;
    } cases[] = {
        {0, SCHED_FIFO, nullptr, true, -EINVAL},
        {-1, SCHED_FIFO, &five, true, -EINVAL},
        {0, SCHED_FIFO, kr_bad_user, true, -EFAULT},
        {999, SCHED_FIFO, &five, true, -ESRCH},
        {0, 3, &five, true, -EINVAL},
        {0, SCHED_FIFO, &zero, true, -EINVAL},  // real time needs a priority
        {0, SCHED_OTHER, &five, true, -EINVAL}, // time-sharing must have none
        {0, SCHED_RR, &hundred, true, -EINVAL},
        {0, SCHED_RR, &minus, true, -EINVAL},
        {0, SCHED_FIFO, &five, false, -EPERM},
        {theirs->pid, SCHED_OTHER, &zero, false, -1},
        {mine->pid, SCHED_OTHER, &zero, false, 0}, // real uid matches the caller
        {theirs->pid, SCHED_OTHER, &zero, true, 0},
    };
    for (const Case& c : cases) {
        kr_has_cap = c.cap;
        EXPECT_EQ(sys_sched_setscheduler(c.pid, c.policy, (long)c.param), c.result)
            << "pid " << c.pid << " policy " << c.policy;
        // Checked for refused requests as well: each way out of the call must leave interrupts on.
        EXPECT_EQ(seam::irqs_on(), 1u);
    }
    EXPECT_EQ(a->policy, (unsigned long)SCHED_OTHER);
}

TEST_F(Sched, SetSchedulerMovesTheTaskToTheHead)
{
    task_struct* a = running({10});
    task_struct* b = task({10});
    queue_tail(b);
    kr_has_cap = true;
    int seven = 7;
    // The change puts a queued task at the head and marks the current one for rescheduling. The
    // next schedule then finds it at 1007 against 31.
    EXPECT_EQ(sys_sched_setscheduler(b->pid, SCHED_RR, (long)&seven), 0);
    EXPECT_EQ(b->policy, (unsigned long)SCHED_RR);
    EXPECT_EQ(b->rt_priority, 7u);
    EXPECT_EQ(queue_order(), (std::vector<task_struct*>{b, a}));
    EXPECT_EQ(a->need_resched, 1);
    EXPECT_EQ(run_schedule(), b);

    // setparam keeps the policy; a sleeping target stays off the queue.
    int zero = 0, nine = 9;
    task_struct* sleeper = task({10}, TASK_INTERRUPTIBLE);
    EXPECT_EQ(sys_sched_setparam(sleeper->pid, (long)&nine), -EINVAL); // time-sharing has no priority
    EXPECT_EQ(sys_sched_setparam(sleeper->pid, (long)&zero), 0);
    EXPECT_EQ(sleeper->policy, (unsigned long)SCHED_OTHER);
    // Only a task that was queued is moved. Linking a sleeper here would make it a candidate to
    // run while it is still waiting.
    EXPECT_EQ(sleeper->run_list.next, nullptr);
    EXPECT_EQ(sys_sched_setparam(b->pid, (long)&nine), 0);
    EXPECT_EQ(b->policy, (unsigned long)SCHED_RR);
    EXPECT_EQ(b->rt_priority, 9u);
}

TEST_F(Sched, GetSchedulerParamAndLimits)
{
    task_struct* a = running({10, 20, SCHED_FIFO, 42});
    task_struct* b = task({10});
    b->policy = SCHED_YIELD;
    EXPECT_EQ(sys_sched_getscheduler(0), SCHED_FIFO);
    // The policy word is returned as it stands, including a yield mark that has not been used up.
    EXPECT_EQ(sys_sched_getscheduler(b->pid), SCHED_YIELD);
    EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    EXPECT_EQ(sys_sched_getscheduler(999), -ESRCH);

    int prio = -1;
    EXPECT_EQ(sys_sched_getparam(0, (long)&prio), 0);
    EXPECT_EQ(prio, 42);
    // A null pointer is a bad argument, -EINVAL, while an address that cannot be written gives
    // -EFAULT.
    EXPECT_EQ(sys_sched_getparam(0, 0), -EINVAL);
    EXPECT_EQ(sys_sched_getparam(-2, (long)&prio), -EINVAL);
    EXPECT_EQ(sys_sched_getparam(999, (long)&prio), -ESRCH);
    EXPECT_EQ(sys_sched_getparam(a->pid, (long)kr_bad_user), -EFAULT);

    // The three arrays go together by index. Time-sharing allows just 0, the two real-time
    // policies 1 to 99, and an unknown policy is refused by both calls.
    long policies[] = {0, 1, 2, 3, -1};
    long maxes[] = {0, 99, 99, -EINVAL, -EINVAL};
    long mins[] = {0, 1, 1, -EINVAL, -EINVAL};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(sys_sched_get_priority_max(policies[i]), maxes[i]);
        EXPECT_EQ(sys_sched_get_priority_min(policies[i]), mins[i]);
    }

    long interval[2] = {-1, -1};
    // No task has this pid, and still the call succeeds: the interval is a fixed answer and the
    // pid is not looked up.
    EXPECT_EQ(sys_sched_rr_get_interval(12345, (long)interval), 0);
    EXPECT_EQ(interval[0], 0);
    EXPECT_EQ(interval[1], 150000);
    EXPECT_EQ(sys_sched_rr_get_interval(0, (long)kr_bad_user), -EFAULT);
}

TEST_F(Sched, DaemonizeJoinsTheBootContext)
{
    fs_struct boot_fs{1, 022, nullptr, nullptr};
    init_task.fs = &boot_fs;
    task_struct* a = running({10});
    a->session = a->pgrp = 77;
    // The old space and fs are given up first, in that order. The task then shares the boot task's
    // fs, and its count must rise from 1 to 2, as each task sharing it holds a reference.
    daemonize();
    EXPECT_EQ(kr_exits, (std::vector<std::string>{"mm", "fs"}));
    EXPECT_EQ(a->session, 1);
    EXPECT_EQ(a->pgrp, 1);
    EXPECT_EQ(a->fs, &boot_fs);
    EXPECT_EQ(boot_fs.count, 2);
}

// ---- Wait queues -----------------------------------------------------------------

class WaitQueue : public Sched {
protected:
    wait_queue_head head;
    std::vector<std::unique_ptr<wait_queue_entry>> entries;

    void SetUp() override
    {
        Sched::SetUp();
        entries.clear();
        init_waitqueue_head(&head);
        // Sleeping needs a current task other than the idle one; this is the task that goes to
        // sleep or does the waking in the tests below.
        running({10});
    }

    // Queued at the front, as a sleeper queues itself.
    wait_queue_entry* sleeper(long state)
    {
        task_struct* t = task({10}, state);
        entries.push_back(std::make_unique<wait_queue_entry>());
        init_waitqueue_entry(entries.back().get(), t);
        add_wait_queue(&head, entries.back().get());
        return entries.back().get();
    }
};

TEST_F(WaitQueue, ModesWakeMatchingSleepersAndStopAfterAnExclusiveOne)
{
    // The low bits of the mode choose the sleep states, and 0x20 ends the walk after the first
    // exclusive sleeper woken. 0x21 passes over the uninterruptible exclusive one without
    // stopping, as it was not woken. 0x01 lacks the stop bit and goes on to the end.
    struct Case {
        unsigned int mode;
        std::vector<int> woken; // indexes into {plain, exclusive2, exclusive1}
    } cases[] = {
        {0x23, {0, 1}},       // plain one, then the newer exclusive one
        {0x21, {0, 2}},       // interruptible only: skips the uninterruptible one
        {0x01, {0, 2}},       // every interruptible sleeper, exclusive or not
        {0x02, {1}},
        {0x22, {1}},
    };
    for (const Case& c : cases) {
        SetUp();
        wait_queue_entry* e1 = sleeper(TASK_INTERRUPTIBLE | TASK_EXCLUSIVE);
        wait_queue_entry* e2 = sleeper(TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE);
        wait_queue_entry* plain = sleeper(TASK_INTERRUPTIBLE);
        // Sleepers are added at the front, so the last one made is met first, and the indexes in
        // the table follow that order.
        wait_queue_entry* order[] = {plain, e2, e1};
        __wake_up(&head, c.mode);
        for (int i = 0; i < 3; i++) {
            bool expect = std::find(c.woken.begin(), c.woken.end(), i) != c.woken.end();
            EXPECT_EQ(order[i]->task->state == TASK_RUNNING, expect) << "mode " << c.mode << " sleeper " << i;
            EXPECT_EQ(order[i]->task->run_list.next != nullptr, expect) << "mode " << c.mode << " sleeper " << i;
            EXPECT_EQ(order[i]->waker != nullptr, expect);
            EXPECT_TRUE(order[i]->task_list.next) << "the waker never unlinks";
        }
        EXPECT_EQ(seam::irqs_on(), 1u);
    }
}

TEST_F(WaitQueue, NoPreemptWakeUpNeverMarksTheRunningTask)
{
    wait_queue_entry* e = sleeper(TASK_INTERRUPTIBLE);
    // Raises the sleeper's score to 51 against the running task's 31, so the plain wake-up would
    // preempt. A mark that stays clear is then due to the variant used.
    e->task->counter = 30;
    __wake_up_no_preempt(&head, 0x21);
    EXPECT_EQ(e->task->state, TASK_RUNNING);
    EXPECT_EQ(seam::current_task->need_resched, 0);

    e->task->state = TASK_INTERRUPTIBLE;
    // Setting the state alone would leave the task queued from the first wake-up; it has to come
    // off the run queue to be a real sleeper again.
    del_from_runqueue(e->task);
    __wake_up(&head, 0x21);
    EXPECT_EQ(seam::current_task->need_resched, 1);
}

TEST_F(WaitQueue, EmptyQueueAndNullHeadAreIgnored)
{
    EXPECT_EQ(stop_place([&] {
                  __wake_up(&head, 0x23);
                  __wake_up(nullptr, 0x23);
              }),
              "");
    EXPECT_EQ(seam::log, "");
}

// A head or entry is recognised by holding the address of its own magic field, so one that was
// copied, moved or never set up fails the check. A statically initialised head has no creating
// code to name and gives its own address as creator.
TEST_F(WaitQueue, HeadsAndEntriesCarryTheirOwnAddress)
{
    EXPECT_EQ(head.magic, &head.magic);
    EXPECT_EQ(head.task_list.next, &head.task_list);
    EXPECT_NE(head.creator, nullptr);
    static wait_queue_head fixed = WAIT_QUEUE_HEAD_INIT(fixed);
    EXPECT_EQ(fixed.creator, &fixed.magic);
    wait_queue_entry e;
    init_waitqueue_entry(&e, seam::current_task);
    EXPECT_EQ(e.magic, &e.magic);
    EXPECT_EQ(e.task_list.next, nullptr);
}

TEST_F(WaitQueue, BadHeadMagicIsReportedWithItsCreator)
{
    sleeper(TASK_INTERRUPTIBLE);
    wait_queue_head copy = head; // a copy keeps the original's magic
    std::string expected = "bad magic " + hex(head.magic) + " (should be " + hex(&copy.magic) + ", creator " +
                           hex(head.creator) + "), wq bug, forcing oops.\n";
    // Each way into the wait queue code has to notice the bad head by itself and print the same
    // message, before it links an entry or sleeps.
    std::vector<std::function<void()>> uses = {
        [&] { __wake_up(&copy, 0x23); },
        [&] {
            wait_queue_entry e;
            init_waitqueue_entry(&e, seam::current_task);
            add_wait_queue(&copy, &e);
        },
        [&] { sleep_on(&copy); },
        [&] { interruptible_sleep_on_timeout(&copy, 5); },
    };
    for (auto& use : uses) {
        seam::log.clear();
        EXPECT_EQ(stop_place(use), "oops");
        EXPECT_EQ(seam::log, expected);
    }
    EXPECT_TRUE(kr_switches.empty());
}

TEST_F(WaitQueue, BadEntryMagicIsReported)
{
    wait_queue_entry* e = sleeper(TASK_INTERRUPTIBLE);
    void* good = e->magic;
    e->magic = (void*)0x1234;
    EXPECT_EQ(stop_place([&] { __wake_up(&head, 0x23); }), "oops");
    EXPECT_EQ(seam::log, "bad magic 1234 (should be " + hex(good) + "), wq bug, forcing oops.\n");
    // The entry is checked before its task is touched, so the sleeper has not been woken when the
    // oops comes.
    EXPECT_EQ(e->task->state, TASK_INTERRUPTIBLE);
}

TEST_F(WaitQueue, MissingHeadOrLinksIsAWaitQueueBug)
{
    wait_queue_entry e;
    init_waitqueue_entry(&e, seam::current_task);
    EXPECT_EQ(stop_place([&] { add_wait_queue(nullptr, &e); }), "oops");
    EXPECT_EQ(seam::log, "wq bug, forcing oops.\n");

    seam::log.clear();
    head.task_list.prev = nullptr;
    EXPECT_EQ(stop_place([&] { __wake_up(&head, 1); }), "oops");
    EXPECT_EQ(seam::log, "wq bug, forcing oops.\n");

    seam::log.clear();
    task_struct* me = seam::current_task;
    // sleep_on builds its entry for the current task, and an entry without a task is a bug as
    // well. The real task is put back right after the call, since the rest of the test needs it.
    seam::current_task = nullptr;
    EXPECT_EQ(stop_place([&] { sleep_on(&head); }), "oops");
    seam::current_task = me;
    EXPECT_EQ(seam::log, "wq bug, forcing oops.\n");
}

TEST_F(WaitQueue, SleeperIsQueuedAtTheFrontAndUnlinksItself)
{
    wait_queue_entry* older = sleeper(TASK_INTERRUPTIBLE);
    task_struct* me = seam::current_task;
    kr_while_switched = [&] {
        // Asleep: our entry stands first, with the state set.
        list_head* first = head.task_list.next;
        EXPECT_NE(first, &older->task_list);
        EXPECT_EQ(((wait_queue_entry*)((char*)first - offsetof(wait_queue_entry, task_list)))->task, me);
        EXPECT_EQ(me->state, TASK_UNINTERRUPTIBLE);
        __wake_up(&head, 2);
    };
    // The hook above runs while this call is away. The waker leaves the entry linked, so the
    // sleeper must unlink it on return: the entry lies in the frame of a call that is about to
    // end, and the queue would point into dead stack.
    sleep_on(&head);
    EXPECT_EQ(kr_switches.size(), 2u); // away and back
    EXPECT_EQ(seam::current_task, me);
    EXPECT_EQ(head.task_list.next, &older->task_list);
    EXPECT_EQ(older->task_list.next, &head.task_list);
    EXPECT_EQ(me->state, TASK_RUNNING);
    EXPECT_EQ(seam::irqs_on(), 1u);
}

// The entry is queued and the state set as usual, but schedule finds the pending signal and makes
// the task running without a switch. The entry still has to be unlinked.
TEST_F(WaitQueue, SignalledInterruptibleSleeperReturnsAtOnce)
{
    seam::current_task->sigpending = 1;
    interruptible_sleep_on(&head);
    EXPECT_TRUE(kr_switches.empty());
    EXPECT_FALSE(wait_queue_active(&head));
    EXPECT_EQ(seam::current_task->state, TASK_RUNNING);
}

// ---- Semaphores --------------------------------------------------------------

TEST_F(Sched, SemaphoreFastPathsAndTrylock)
{
    running({10});
    semaphore sem;
    sema_init(&sem, 1);
    EXPECT_EQ(sem.magic, &sem);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(down_trylock(&sem), 1); // held: no sleep, count unchanged
    EXPECT_EQ(sem.count, 0);
    // Nobody sleeps, so the release just raises the count. A waking token here would let a later
    // sleeper through without a matching release.
    up(&sem);
    EXPECT_EQ(sem.count, 1);
    EXPECT_EQ(sem.waking, 0);
    EXPECT_TRUE(kr_switches.empty());
}

TEST_F(Sched, InterruptedDownGivesTheCountBack)
{
    task_struct* a = running({10});
    semaphore sem;
    sema_init(&sem, 0);
    a->sigpending = 1;
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    // The attempt had taken the count to -1. Had it not been given back, a later up would hand a
    // token to a sleeper that is gone.
    EXPECT_EQ(sem.count, 0);
    EXPECT_FALSE(wait_queue_active(&sem.wait));
    EXPECT_EQ(a->state, TASK_RUNNING);
}

TEST_F(Sched, UpHandsATokenToTheSleepers)
{
    task_struct* a = running({10});
    semaphore sem;
    sema_init(&sem, 0);
    // While a sleeps in down, someone else calls up.
    kr_while_switched = [&] {
        // One sleeper shows as -1. up raises the count to 0 and leaves a token in waking; the
        // sleeper takes the token when it runs and does not touch the count again.
        EXPECT_EQ(sem.count, -1);
        up(&sem);
        EXPECT_EQ(sem.waking, 1);
    };
    down(&sem);
    EXPECT_EQ(seam::current_task, a);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(sem.waking, 0);
    EXPECT_FALSE(wait_queue_active(&sem.wait));
    EXPECT_EQ(kr_switches.size(), 2u);
}

TEST_F(Sched, SemaphoreWithBadMagicStopsBeforeTouchingTheCount)
{
    running({10});
    semaphore sem;
    sema_init(&sem, 1);
    // A copy keeps the address of the original as its magic. The check has to come before the
    // count is changed, which the unchanged 1 shows for each of the four calls.
    semaphore moved = sem;
    std::string expected =
        "bad magic " + hex(&sem) + " (should be " + hex(&moved) + "), wq bug, forcing oops.\n";
    std::vector<std::function<void()>> uses = {
        [&] { down(&moved); },
        [&] { up(&moved); },
        [&] { (void)down_interruptible(&moved); }, // stops at the check
        [&] { (void)down_trylock(&moved); },
    };
    for (auto& use : uses) {
        seam::log.clear();
        EXPECT_EQ(stop_place(use), "oops");
        EXPECT_EQ(seam::log, expected);
        EXPECT_EQ(moved.count, 1);
    }
}

TEST_F(Sched, ReaderWriterSemaphoreInvariantsAreChecked)
{
    running({10});
    rw_semaphore sem;
    init_rwsem(&sem);
    // The expected texts name exact places in semaphore.h. An edit above these checks in that
    // header moves them, and the texts here must follow. The semaphore is set up anew each time,
    // as a stopped call may have changed it already.
    EXPECT_EQ(stop_place([&] { up_write(&sem); }), "semaphore.h:350"); // no writer holds it
    init_rwsem(&sem);
    down_write(&sem);
    EXPECT_EQ(stop_place([&] { up_read(&sem); }), "semaphore.h:327"); // a writer holds it
    init_rwsem(&sem);
    down_read(&sem);
    EXPECT_EQ(stop_place([&] { up_write(&sem); }), "semaphore.h:348"); // a reader holds it

    init_rwsem(&sem);
    rw_semaphore moved = sem;
    EXPECT_EQ(stop_place([&] { down_read(&moved); }), "oops");
    EXPECT_EQ(seam::log, "bad magic " + hex(&sem) + " (should be " + hex(&moved) + "), wq bug, forcing oops.\n");
}

TEST_F(Sched, ReadersShareAndAWriterWaitsForThemAll)
{
    task_struct* writer = running({10});
    rw_semaphore sem;
    init_rwsem(&sem);
    down_read(&sem);
    down_read(&sem);
    EXPECT_EQ(sem.readers, 2);
    // Each reader takes 1 from the count and a writer takes RWSEM_BIAS, so a count above 0 means
    // no writer is involved.
    EXPECT_EQ(sem.count, RWSEM_BIAS - 2);
    EXPECT_TRUE(kr_switches.empty());

    // The writer sleeps; the two readers let go while it is away.
    int releases = 0;
    kr_while_switched = [&] {
        // The writer's arrival brings the count to -2. The first release must leave it asleep and
        // the second wakes it. The counter keeps a second sleep from releasing again, and the
        // check for 1 shows that there was none.
        if (releases++ == 0) {
            up_read(&sem);
            EXPECT_TRUE(wait_queue_active(&sem.write_wait)) << "one reader still holds it";
            up_read(&sem);
        }
    };
    down_write(&sem);
    EXPECT_EQ(seam::current_task, writer);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(sem.writers, 1);
    EXPECT_EQ(sem.readers, 0);
    // With the readers gone the writer alone accounts for the whole bias, so 0 means held by a
    // writer. Its grant has been used up, and the release brings the count back to RWSEM_BIAS.
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(sem.granted, 0u);
    up_write(&sem);
    EXPECT_EQ(sem.count, RWSEM_BIAS);
}

} // namespace
