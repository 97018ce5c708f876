// Deferred work on the processor: soft interrupts, tasklets, bottom halves
// and the immediate task queue raised from a real interrupt handler (the
// software line IP1) run after it returns, lowest number first, in
// bottom-half context with interrupts enabled; and on the way out of a
// system call.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <tamro/board.h>
#include <tamro/kernel.h>
#include <tamro/softirq.h>
#include <tamro/syscalls.h>

namespace {

// Soft interrupt and bottom-half numbers nothing else uses.
constexpr int SOFT_A = 5;
constexpr int SOFT_B = 7;
constexpr int TEST_BH = 27;
constexpr int LINE = 1; // IP1

// What ran, in order, and the context each one saw.
struct Event {
    char what;
    unsigned int irq_count;
    unsigned int bh_count;
    bool irqs_on;
};
Event events[32];
int nevents;

void note(char what)
{
    if (nevents < 32)
        events[nevents++] = {what, local_irq_count, local_bh_count, (read_c0_status() & ST0_IE) != 0};
}

bool seen_in_order(const char* want)
{
    int i = 0;
    for (; want[i]; i++)
        if (i >= nevents || events[i].what != want[i])
            return false;
    return i == nevents;
}

void soft_action(softirq_action* self)
{
    note(self == &softirq_vec[SOFT_A] ? 'a' : 'b');
}

void tasklet_fn(unsigned long what)
{
    note((char)what);
}

void bh_fn()
{
    note('h');
}

void queued_fn(void* what)
{
    note((char)(unsigned long)what);
}

tasklet normal_t, high_t;
task_queue_entry immediate_e;

void install()
{
    nevents = 0;
    register_softirq(SOFT_A, soft_action, nullptr);
    register_softirq(SOFT_B, soft_action, nullptr);
    tasklet_init(&normal_t, tasklet_fn, 't');
    tasklet_init(&high_t, tasklet_fn, 'T');
    init_bh(TEST_BH, bh_fn);
    immediate_e = {nullptr, 0, queued_fn, (void*)'q'};
}

void uninstall()
{
    unsigned long flags = local_irq_save();
    softirq_state.mask &= ~((1UL << SOFT_A) | (1UL << SOFT_B));
    softirq_state.active &= ~((1UL << SOFT_A) | (1UL << SOFT_B));
    softirq_vec[SOFT_A] = softirq_vec[SOFT_B] = {nullptr, nullptr};
    local_irq_restore(flags);
    remove_bh(TEST_BH);
}

// Everything raised from inside the handler; none of it may run there.
void raising_handler(int irq, void* dev_id, trap_frame* frame)
{
    note('i');
    raise_softirq(SOFT_B);
    tasklet_schedule(&normal_t);
    raise_softirq(SOFT_A);
    tasklet_hi_schedule(&high_t);
    mark_bh(TEST_BH); // after high_t, so ahead of it on the high list
    queue_task(&immediate_e, &tq_immediate);
    mark_bh(IMMEDIATE_BH);
    tasklet_schedule(&normal_t); // twice: still once
    note('I');
    write_c0_cause(read_c0_cause() & ~(1UL << (8 + LINE)));
}

int cookie;

void fire_line()
{
    unsigned long flags = local_irq_save();
    write_c0_cause(read_c0_cause() | (1UL << (8 + LINE)));
    local_irq_restore(flags); // taken here
}

} // namespace

KTEST(softirqs_run_in_order_after_the_interrupt_handler_returns)
{
    install();
    KEXPECT_EQ(request_irq(LINE, raising_handler, 0, "ktest-softirq", &cookie), 0);
    fire_line();
    // Handler first, whole; then the high list newest first (the test
    // bottom half, the immediate queue's bottom half, the high tasklet),
    // the normal tasklet, then soft interrupts 5 and 7.
    KEXPECT_TRUE(seen_in_order("iIqhTtab"));
    if (!seen_in_order("iIqhTtab")) {
        for (int i = 0; i < nevents; i++)
            printk("event %d: %c\n", i, events[i].what);
    }
    for (int i = 2; i < nevents; i++) {
        KEXPECT_EQ(events[i].irq_count, 0U);
        KEXPECT_EQ(events[i].bh_count, 1U);
        KEXPECT_TRUE(events[i].irqs_on);
    }
    KEXPECT_EQ(events[0].irq_count, 1U);
    KEXPECT_EQ(local_bh_count, 0U);
    KEXPECT_EQ(normal_t.state, 0UL);
    KEXPECT_TRUE(tq_immediate == nullptr);
    free_irq(LINE, &cookie);
    uninstall();
}

KTEST(softirqs_raised_with_interrupts_off_run_on_return_from_a_system_call)
{
    install();
    unsigned long flags = local_irq_save();
    raise_softirq(SOFT_B);
    raise_softirq(SOFT_A);
    tasklet_schedule(&normal_t);
    long pid = kernel_syscall0(4020); // getpid
    local_irq_restore(flags);
    KEXPECT_EQ(pid, sys_getpid());
    KEXPECT_TRUE(seen_in_order("tab"));
    uninstall();
}

// A soft interrupt that is raised but not installed waits; so does a
// disabled tasklet, which keeps its soft interrupt raised until enabled.
KTEST(softirq_masking_and_disabled_tasklets_wait)
{
    install();
    unsigned long flags = local_irq_save();
    softirq_state.mask &= ~(1UL << SOFT_A);
    raise_softirq(SOFT_A);
    tasklet_disable(&normal_t);
    tasklet_schedule(&normal_t);
    local_irq_restore(flags);
    kernel_syscall0(4020);
    KEXPECT_EQ(nevents, 0);
    KEXPECT_TRUE(softirq_state.active & (1UL << SOFT_A));
    KEXPECT_TRUE(softirq_state.active & (1UL << TASKLET_SOFTIRQ));

    register_softirq(SOFT_A, soft_action, nullptr);
    tasklet_enable(&normal_t);
    kernel_syscall0(4020);
    KEXPECT_TRUE(seen_in_order("ta"));
    uninstall();
}

// tasklet_kill from a thread waits for the scheduled run (the scheduler
// runs pending soft interrupts) and leaves the tasklet idle.
KTEST(tasklet_kill_waits_for_a_scheduled_run)
{
    install();
    unsigned long flags = local_irq_save();
    tasklet_schedule(&normal_t);
    tasklet_kill(&normal_t);
    local_irq_restore(flags);
    KEXPECT_TRUE(seen_in_order("t"));
    KEXPECT_EQ(normal_t.state, 0UL);
    uninstall();
}
