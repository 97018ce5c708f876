// Soft interrupts, tasklets, bottom halves and task queues: run order,
// masking, one run per safe point, interrupt-context refusal, and killing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timer_host.h"

namespace {

// Handlers append a string to a shared trace, and the tests compare it with the expected run
// order, often together with the pending, mask or state words. A test installs handlers, raises or
// queues work, then calls safe_point, which plays the return path of an interrupt. Handlers are
// plain functions without captured state, so they report through globals that the fixture clears
// before each test, after it has reset the soft-interrupt tables.
std::vector<std::string> trace;
std::vector<unsigned long> irq_state_in_actions;

// The number comes from the distance between self and the start of softirq_vec, so self must point
// into that table; the action registered as 7 is recorded as "softirq 7".
void note(softirq_action* self)
{
    trace.push_back("softirq " + std::to_string(self - softirq_vec));
    irq_state_in_actions.push_back(seam::irqs_on());
}

void tasklet_note(unsigned long id)
{
    trace.push_back("tasklet " + std::to_string(id));
}

class SoftIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        kd_reset_softirqs();
        softirq_init();
        trace.clear();
        irq_state_in_actions.clear();
        kd_on_schedule = nullptr;
    }
    void TearDown() override { kd_on_schedule = nullptr; }
    // One safe point: the return path runs the soft interrupts when any is
    // pending and enabled, then restores the interrupted (enabled) state.
    static void safe_point()
    {
        // A raised number without a handler has its active bit set but no mask bit, so it does not
        // cause a run on its own.
        if (softirq_state.active & softirq_state.mask)
            run_softirqs();
        // run_softirqs returns with interrupts off, so they must be turned on again here; this
        // also ends a local_irq_disable made by the test.
        local_irq_enable();
    }
};

TEST_F(SoftIrq, InitRegistersTaskletsAndHighTaskletsOnly)
{
    EXPECT_EQ(softirq_state.mask, (1UL << HI_SOFTIRQ) | (1UL << TASKLET_SOFTIRQ));
    for (int i = 0; i < NR_BOTTOM_HALVES; i++) {
        EXPECT_EQ(bh_task_vec[i].data, (unsigned long)i);
        EXPECT_EQ(bh_task_vec[i].state, 0u);
        EXPECT_NE(bh_task_vec[i].function, nullptr);
    }
}

TEST_F(SoftIrq, PendingSoftInterruptsRunLowestNumberFirst)
{
    tasklet lo, hi;
    tasklet_init(&lo, tasklet_note, 3);
    tasklet_init(&hi, tasklet_note, 0);
    register_softirq(7, note, nullptr);
    register_softirq(5, note, nullptr);
    // With interrupts off while raising, the two 1s recorded below can only come from the runner
    // turning them on around the actions.
    local_irq_disable();
    raise_softirq(7);
    tasklet_schedule(&lo);
    raise_softirq(5);
    tasklet_hi_schedule(&hi);
    safe_point();
    // The raise order was 7, tasklet 3, 5, tasklet 0, so this order cannot come from first come,
    // first served. Only note records the interrupt state, hence two entries for four runs.
    EXPECT_EQ(trace, (std::vector<std::string>{"tasklet 0", "tasklet 3", "softirq 5", "softirq 7"}));
    EXPECT_EQ(irq_state_in_actions, (std::vector<unsigned long>{1, 1})) << "actions run with interrupts on";
    EXPECT_EQ(softirq_state.active, 0u);
}

TEST_F(SoftIrq, RaisedButNotInstalledWaitsForItsHandler)
{
    raise_softirq(9);
    safe_point();
    EXPECT_TRUE(trace.empty());
    // The request is kept, not dropped, and so registering the handler later is enough to run it
    // without a second raise.
    EXPECT_EQ(softirq_state.active, 1UL << 9);
    register_softirq(9, note, nullptr);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"softirq 9"}));
}

TEST_F(SoftIrq, RunnerReturnsWithInterruptsDisabled)
{
    register_softirq(4, note, nullptr);
    raise_softirq(4);
    // Interrupts start enabled, so the 0 read afterwards is the runner's doing and not left over
    // from the setup.
    seam::set_irqs(1);
    run_softirqs();
    EXPECT_EQ(seam::irqs_on(), 0u);
    EXPECT_EQ(local_bh_count, 0u);
}

// Each one runs at most once per call; others raised meanwhile still run.
int again_runs;
// The counter limits the re-raise to the first run; without it number 6 would be pending again
// after each safe point and the final trace would not settle.
void raise_self_and_lower(softirq_action* self)
{
    note(self);
    if (again_runs++ == 0) {
        raise_softirq(6); // itself: next safe point
        raise_softirq(2); // a lower one not yet run: this call
    }
}

TEST_F(SoftIrq, OneRunPerCallButOthersRaisedMeanwhileRunToo)
{
    again_runs = 0;
    register_softirq(6, raise_self_and_lower, nullptr);
    register_softirq(2, note, nullptr);
    raise_softirq(6);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"softirq 6", "softirq 2"}));
    EXPECT_EQ(softirq_state.active, 1UL << 6);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"softirq 6", "softirq 2", "softirq 6"}));
}

void nested_runner(softirq_action* self)
{
    note(self);
    raise_softirq(8);
    // Number 8 is already pending here, so if the nested call did any work, "softirq 8" would come
    // before "back" in the trace.
    run_softirqs(); // inside a soft interrupt: must return at once
    trace.push_back("back");
}

TEST_F(SoftIrq, RunnerInsideASoftInterruptRunsNothing)
{
    register_softirq(5, nested_runner, nullptr);
    register_softirq(8, note, nullptr);
    raise_softirq(5);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"softirq 5", "back", "softirq 8"}));
}

TEST_F(SoftIrq, NothingRunsInInterruptContext)
{
    register_softirq(4, note, nullptr);
    raise_softirq(4);
    // Two separate conditions are tried in turn: an active hardware handler, then disabled bottom
    // halves. The last call runs the action once, which shows that neither refusal lost the
    // pending bit.
    local_irq_count = 1;
    run_softirqs();
    local_irq_count = 0;
    local_bh_disable();
    run_softirqs();
    EXPECT_TRUE(trace.empty());
    local_bh_enable();
    run_softirqs();
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(SoftIrq, TaskletScheduledTwiceRunsOnceNewestFirst)
{
    tasklet t[3];
    for (int i = 0; i < 3; i++)
        tasklet_init(&t[i], tasklet_note, i);
    tasklet_schedule(&t[0]);
    tasklet_schedule(&t[1]);
    // The tasklet is still scheduled, so this call changes nothing and t[0] keeps its place as the
    // oldest. Had it been linked again, it would have run before t[1].
    tasklet_schedule(&t[0]);
    tasklet_schedule(&t[2]);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"tasklet 2", "tasklet 1", "tasklet 0"}));
    for (auto& x : t)
        EXPECT_EQ(x.state, 0u);
}

tasklet self_t;
int self_runs;
void reschedule_self(unsigned long)
{
    trace.push_back("self");
    // Scheduling from inside the routine works only because the scheduled bit is already clear by
    // then; the count ends the chain after the third run.
    if (++self_runs < 3)
        tasklet_schedule(&self_t);
}

TEST_F(SoftIrq, SelfReschedulingTaskletRunsAgainAtTheNextSafePoint)
{
    self_runs = 0;
    tasklet_init(&self_t, reschedule_self, 0);
    tasklet_schedule(&self_t);
    safe_point();
    EXPECT_EQ(self_runs, 1);
    EXPECT_TRUE(self_t.state & TASKLET_SCHEDULED);
    safe_point();
    safe_point();
    // A fourth safe point finds nothing queued, so the count stays at 3.
    safe_point();
    EXPECT_EQ(self_runs, 3);
}

TEST_F(SoftIrq, DisabledTaskletStaysQueuedAndIsRetried)
{
    tasklet t, other;
    tasklet_init(&t, tasklet_note, 1);
    tasklet_init(&other, tasklet_note, 2);
    tasklet_disable(&t);
    tasklet_schedule(&t);
    tasklet_schedule(&other);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"tasklet 2"}));
    EXPECT_TRUE(softirq_state.active & (1UL << TASKLET_SOFTIRQ));
    // The other tasklet has left the list, while the disabled one was put back and its soft
    // interrupt raised again. Each safe point repeats this until tasklet_enable.
    EXPECT_EQ(tasklet_vec.list, &t);
    safe_point();
    EXPECT_EQ(trace.size(), 1u);
    tasklet_enable(&t);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"tasklet 2", "tasklet 1"}));
    EXPECT_EQ(softirq_state.active, 0u);
}

TEST_F(SoftIrq, KillWaitsForAScheduledRunThenKeepsItIdle)
{
    tasklet t;
    tasklet_init(&t, tasklet_note, 4);
    tasklet_kill(&t); // idle: returns at once
    EXPECT_EQ(t.state, 0u);

    int schedules = 0;
    // The hook captures locals by reference, so it must not outlive the test; TearDown clears it.
    kd_on_schedule = [&] {
        schedules++;
        safe_point(); // the scheduler runs pending soft interrupts
    };
    tasklet_schedule(&t);
    // The tasklet is still scheduled, so the kill calls schedule, whose hook runs it; one pass
    // clears the state and ends the wait.
    tasklet_kill(&t);
    EXPECT_EQ(schedules, 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"tasklet 4"}));
    EXPECT_EQ(t.state, 0u);
}

TEST_F(SoftIrq, KillingAScheduledTaskletInInterruptContextPanics)
{
    tasklet t;
    tasklet_init(&t, tasklet_note, 1);
    tasklet_schedule(&t);
    local_irq_count = 1;
    std::string message;
    // The seam turns a panic into a C++ exception, so reaching the line after the kill means that
    // no panic happened.
    try {
        tasklet_kill(&t);
        ADD_FAILURE() << "tasklet_kill returned";
    } catch (const seam::panic_stop& stop) {
        message = stop.message;
    }
    local_irq_count = 0;
    EXPECT_EQ(message, "Attempt to kill tasklet from interrupt\n");
}

void bh_note()
{
    trace.push_back("bh");
}

TEST_F(SoftIrq, BottomHalvesRunFromTheHighTaskletList)
{
    init_bh(20, bh_note);
    mark_bh(20);
    mark_bh(21); // no handler: nothing happens
    // Marking queues the tasklet even without a handler, and the newest mark is at the head, with
    // 20 behind it.
    EXPECT_EQ(tasklet_hi_vec.list, &bh_task_vec[21]);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"bh"}));
    remove_bh(20);
    mark_bh(20);
    safe_point();
    EXPECT_EQ(trace.size(), 1u);
}

// A bottom half that comes up while a hardware interrupt handler is active
// is put back and runs at a later safe point.
TEST_F(SoftIrq, BottomHalfIsPutBackDuringAHardwareInterrupt)
{
    init_bh(12, bh_note);
    local_irq_count = 1;
    // The tasklet function is called directly because run_softirqs would refuse to run anything
    // while local_irq_count is set.
    bh_task_vec[12].function(bh_task_vec[12].data);
    local_irq_count = 0;
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(bh_task_vec[12].state & TASKLET_SCHEDULED);
    safe_point();
    EXPECT_EQ(trace, (std::vector<std::string>{"bh"}));
}

task_queue_entry requeue_e;
int requeue_runs;
void requeue_self(void*)
{
    trace.push_back("requeue");
    EXPECT_EQ(requeue_e.sync, 0u) << "cleared before the routine runs";
    // Only the first run queues the entry again, so the second run leaves the queue empty. A
    // result of 1 means the entry was newly queued.
    if (++requeue_runs == 1)
        EXPECT_EQ(queue_task(&requeue_e, &tq_immediate), 1);
}

TEST_F(SoftIrq, TaskQueuesRunNewestFirstOnceEachAndSkipEmptyRoutines)
{
    init_bh(IMMEDIATE_BH, run_immediate_task_queue);
    auto push = [](void* d) { trace.push_back("entry " + std::to_string((long)d)); };
    task_queue_entry a{nullptr, 0, push, (void*)1}, b{nullptr, 0, push, (void*)2};
    task_queue_entry empty{nullptr, 0, nullptr, nullptr};
    requeue_runs = 0;
    requeue_e = {nullptr, 0, requeue_self, nullptr};
    EXPECT_EQ(queue_task(&a, &tq_immediate), 1);
    EXPECT_EQ(queue_task(&empty, &tq_immediate), 1);
    EXPECT_EQ(queue_task(&requeue_e, &tq_immediate), 1);
    EXPECT_EQ(queue_task(&b, &tq_immediate), 1);
    // Entry a is still waiting, so it is refused with 0 and runs only once.
    EXPECT_EQ(queue_task(&a, &tq_immediate), 0);
    mark_bh(IMMEDIATE_BH);
    safe_point();
    // The newest-first order is b, requeue_e, empty, a; the entry without a routine leaves no
    // trace but does not stop the walk.
    EXPECT_EQ(trace, (std::vector<std::string>{"entry 2", "requeue", "entry 1"}));
    EXPECT_EQ(tq_immediate, &requeue_e) << "queued again from its routine: waits for the next run";
    run_task_queue(&tq_immediate);
    EXPECT_EQ(trace.back(), "requeue");
    EXPECT_EQ(tq_immediate, nullptr);
    // Joining the flags with OR makes one leftover flag enough to fail, including that of the
    // entry without a routine.
    EXPECT_EQ(a.sync | b.sync | empty.sync | requeue_e.sync, 0u);
}

} // namespace

namespace {

TEST_F(SoftIrq, NumbersOutsideTheTablesAreRefused)
{
    // The fixture does not clear the log, so without this an earlier message could satisfy the
    // searches below.
    seam::log.clear();
    unsigned long mask = softirq_state.mask;
    register_softirq(32, note, nullptr);
    register_softirq(-1, note, nullptr);
    init_bh(32, bh_note);
    init_bh(-5, bh_note);
    remove_bh(99);
    EXPECT_EQ(softirq_state.mask, mask);
    for (auto* h : bh_base)
        EXPECT_EQ(h, nullptr);
    EXPECT_NE(seam::log.find("<3>register_softirq: bad number 32\n"), std::string::npos) << seam::log;
    EXPECT_NE(seam::log.find("<3>init_bh: bad number -5\n"), std::string::npos);
    EXPECT_NE(seam::log.find("<3>remove_bh: bad number 99\n"), std::string::npos);
}

} // namespace
