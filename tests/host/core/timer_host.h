// The soft-interrupt and timer sources compiled for the host (ktimer_impl.cpp)
// and the stand-ins they run against: interrupt exclusion is a flag, printk
// appends to a string, panic jumps back into the test, schedule and the
// task accounting are hooks. The kernel's names get a kd_ prefix so that
// nothing else linked into host_tests can collide with them.
#ifndef KTIMER_HOST_H
#define KTIMER_HOST_H

#include <csetjmp>
#include <functional>
#include <string>

// The kernel's 64-bit file offset type differs from the host's.
#define loff_t kd_loff_t

// Interrupts are a flag: 1 enabled.
extern unsigned long kd_irq_on;
static inline unsigned long local_irq_save()
{
    unsigned long f = kd_irq_on;
    kd_irq_on = 0;
    return f;
}
static inline void local_irq_restore(unsigned long f)
{
    kd_irq_on = f & 1;
}
static inline void local_irq_disable()
{
    kd_irq_on = 0;
}
static inline void local_irq_enable()
{
    kd_irq_on = 1;
}

// Only the status word of the frame matters here: KSU bits 0x18.
struct trap_frame {
    unsigned long status;
};
static inline bool user_mode(const trap_frame* f)
{
    return (f->status & 0x18) == 0x10;
}

extern "C" {
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void schedule(void);
}

#include <tamro/kernel_stat.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>

// Hooks and records of the stand-ins.
extern std::string kd_log;                        // everything printk wrote
extern std::jmp_buf* kd_panic_jump;               // panic longjmps here (value 1)
extern std::string kd_panic_message;
extern std::function<void()> kd_on_schedule;      // what schedule does
extern unsigned long kd_active_tasks;             // count_active_tasks result
extern unsigned long kd_process_ticks;            // sums of update_process_times
extern unsigned long kd_process_system;
extern int kd_process_calls;

// Views into the timer wheel for the tests. Level 1-5, or 0 when the timer
// is on no slot; the slot index within the level.
struct kd_wheel_place {
    int level;
    int slot;
};
kd_wheel_place kd_locate_timer(const kernel_timer* t);
// Empties the wheel and sets it to the state of a kernel that has run its
// timers up to (not including) tick j: timer_jiffies = j.
void kd_reset_wheel(unsigned long j);
unsigned long kd_timer_jiffies();
// Whether every slot list is consistent (each slot_link points at the link
// that points to its timer).
bool kd_wheel_consistent();
// Puts the clock, its discipline variables and the load average back to
// their boot values.
void kd_reset_clock();
// Everything of softirq.cpp back to its state before softirq_init.
void kd_reset_softirqs();

#endif
