// Kernel-core services used by the start-up sequence and the idle loop.
#ifndef _TAMRO_CORE_H
#define _TAMRO_CORE_H
#include <tamro/compiler.h>

struct trap_frame;
struct module;

// A personality handler.
struct exec_domain {
    const char* name;
    void (*lcall7)(trap_frame* frame);
    unsigned char pers_low;
    unsigned char pers_high;
    unsigned long* signal_map;
    unsigned long* signal_invmap;
    module* owner;
    exec_domain* next;
};

extern "C" {
// Running or held-off soft interrupts (interrupt context when non-zero).
extern unsigned int local_bh_count;
extern exec_domain default_exec_domain;
extern volatile unsigned long jiffies;

void scheduler_init(void);
void softirq_init(void);
void module_table_init(void);
void task_limits_init(unsigned long pages);
void files_cache_init(void);
void signals_init(void);
void idle_task_init(void);
void schedule(void);

int reserve_option(char* rest); // "reserve="

struct task_struct;
// Stores a resource-usage record (72 bytes) for t at user_record: who 0
// the task, -1 its reaped children, anything else both; 0 or -14.
int fill_rusage(task_struct* t, int who, void* user_record);
}

#endif
