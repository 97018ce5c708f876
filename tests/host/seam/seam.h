// The host side of the seam (tamro/host_seam.h): the machine that the kernel
// code of a host suite runs on, and the handles a test holds it by. Each
// piece is its own file of the host_seam library, so a suite that compiles
// the kernel's own printk or panic links that instead of the seam's.
#ifndef TESTS_HOST_SEAM_H
#define TESTS_HOST_SEAM_H

#include <functional>
#include <string>

#include <tamro/types.h>

struct task_struct;

namespace seam {

// Coprocessor 0 as mfc0 and mtc0 see it. local_irq_* work on the IE bit
// (bit 0) of Status.
enum { C0_COUNT = 9, C0_STATUS = 12, C0_CAUSE = 13 };
extern unsigned long c0[32];
inline bool irqs_on() { return c0[C0_STATUS] & 1; }
inline void set_irqs(bool on) { c0[C0_STATUS] = (c0[C0_STATUS] & ~1UL) | (on ? 1 : 0); }
// Runs after each local_irq_enable (the place panic halts, for one).
extern std::function<void()> on_irq_enable;

// The running task, current in the kernel code.
extern task_struct* current_task;

// The unit register bus; unset, a read gives 0 and a write is dropped.
extern std::function<u16(unsigned long pa)> read16;
extern std::function<void(unsigned long pa, u16 value)> write16;

// Runs for each cpu_relax: where a test lets time pass while the kernel code
// waits for an interrupt handler.
extern std::function<void()> on_relax;

// Turns of the delay loop spent; mdelay and udelay add to the counts too.
extern unsigned long delay_loops, delay_us;

// User memory is host memory, except that an access faults when it touches
// an address below fault_below (the low pages are never mapped) or at or
// above fault_from.
struct user_memory {
    unsigned long fault_below = 0x10000;
    unsigned long fault_from = ~0UL;
    int stores = 0;              // single-value stores that were done
    int stores_irqs_off = 0;     // of them, with interrupts off
    std::function<void()> on_store; // runs after each one
};
extern user_memory user;

// Everything the seam's printk wrote.
extern std::string log;

// BUG() and panic end the kernel code's run by throwing these.
struct bug_stop {
    std::string file;
    int line;
};
struct panic_stop {
    std::string message;
};

// Interrupts on, Status and Cause clear, no task, no bus, no hooks, an
// empty log and the default user memory.
void reset();

} // namespace seam

#endif
