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
#define printk kd_printk
#define panic kd_panic
#define schedule kd_schedule
#define jiffies kd_jiffies
#define local_irq_count kd_local_irq_count
#define local_bh_count kd_local_bh_count
#define softirq_state kd_softirq_state
#define softirq_vec kd_softirq_vec
#define tasklet_vec kd_tasklet_vec
#define tasklet_hi_vec kd_tasklet_hi_vec
#define bh_task_vec kd_bh_task_vec
#define bh_base kd_bh_base
#define tq_timer kd_tq_timer
#define tq_immediate kd_tq_immediate
#define tq_scheduler kd_tq_scheduler
#define register_softirq kd_register_softirq
#define run_softirqs kd_run_softirqs
#define softirq_init kd_softirq_init
#define tasklet_init kd_tasklet_init
#define tasklet_kill kd_tasklet_kill
#define init_bh kd_init_bh
#define remove_bh kd_remove_bh
#define __run_task_queue kd___run_task_queue
#define run_timer_task_queue kd_run_timer_task_queue
#define run_immediate_task_queue kd_run_immediate_task_queue
#define lost_ticks kd_lost_ticks
#define lost_ticks_system kd_lost_ticks_system
#define xtime kd_xtime
#define tick kd_tick
#define tickadj kd_tickadj
#define time_adjust kd_time_adjust
#define time_adjust_step kd_time_adjust_step
#define time_state kd_time_state
#define time_status kd_time_status
#define time_offset kd_time_offset
#define time_constant kd_time_constant
#define time_tolerance kd_time_tolerance
#define time_precision kd_time_precision
#define time_maxerror kd_time_maxerror
#define time_esterror kd_time_esterror
#define time_phase kd_time_phase
#define time_freq kd_time_freq
#define time_adj kd_time_adj
#define time_reftime kd_time_reftime
#define pps_offset kd_pps_offset
#define pps_jitter kd_pps_jitter
#define pps_freq kd_pps_freq
#define pps_stabil kd_pps_stabil
#define pps_valid kd_pps_valid
#define pps_shift kd_pps_shift
#define load_averages kd_load_averages
#define kstat kd_kstat
#define timer_table kd_timer_table
#define timer_active kd_timer_active
#define add_timer kd_add_timer
#define mod_timer kd_mod_timer
#define del_timer kd_del_timer
#define timer_tick kd_timer_tick
#define timer_bottom_half kd_timer_bottom_half
#define update_wall_time kd_update_wall_time
#define update_process_times kd_update_process_times
#define account_cpu_time kd_account_cpu_time
#define count_active_tasks kd_count_active_tasks
#define real_timer_expired kd_real_timer_expired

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
