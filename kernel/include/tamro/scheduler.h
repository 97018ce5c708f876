// The scheduler's run queue and bookkeeping, goodness, and the scheduling
// calls. The wake-up and sleep primitives are in <tamro/wait.h>.
#ifndef _TAMRO_SCHEDULER_H
#define _TAMRO_SCHEDULER_H
#include <tamro/compiler.h>
#include <tamro/list.h>
#include <tamro/sched.h>
#include <tamro/wait.h>

// Capability to raise priorities and pick real-time policies.
#define CAP_SYS_NICE 23

// The idle task's score: anything runnable beats it.
#define IDLE_GOODNESS (-1000)
// Real-time tasks score this plus their real-time priority.
#define RT_GOODNESS_BASE 1000

// One record for the one processor.
struct sched_data_record {
    task_struct* running_task;          // chosen last
    unsigned long last_schedule_cycles; // Count when the idle task was set up
} __aligned(32);

extern "C" {
extern list_head run_queue;
extern int nr_running;
extern sched_data_record sched_data;

// Scores; mm is the address space the previous (or running) task uses.
int goodness(task_struct* p, mm_struct* mm);
// The previous task's score: a pending yield is used up and scores 0.
int prev_goodness(task_struct* p, mm_struct* mm);
// Sets the running task's need_resched when p would beat it.
void reschedule_idle(task_struct* p);
// Every task's slice := half its rest plus its priority.
void recalculate_slices(void);

// The timer function of schedule_timeout: data is the task.
void schedule_timeout_expired(unsigned long data);

// Return addresses between these two lie in the scheduling or sleeping code.
void scheduling_code_begin(void);
void scheduling_code_end(void);

void daemonize(void);
// The keyboard's show-state dump of every task.
void print_task_states(void);
// Where a switched-out task resumes: the new-task return path, or the
// return address of its schedule call.
unsigned long thread_saved_pc(task_struct* t);

long sys_nice(long increment);
long sys_sched_setparam(long pid, long param);
long sys_sched_getparam(long pid, long param);
long sys_sched_setscheduler(long pid, long policy, long param);
long sys_sched_getscheduler(long pid);
long sys_sched_yield(void);
long sys_sched_get_priority_max(long policy);
long sys_sched_get_priority_min(long policy);
long sys_sched_rr_get_interval(long pid, long interval);
}

// Run-queue links; the caller holds interrupts off. A task is queued exactly
// when its run_list.next is non-null (the idle task's points at itself).
static inline bool task_on_runqueue(const task_struct* p)
{
    return p->run_list.next != nullptr;
}

static inline void __runqueue_link(list_head* prev, list_head* next, list_head* l)
{
    l->next = next;
    l->prev = prev;
    prev->next = l;
    next->prev = l;
}

static inline void __runqueue_unlink(list_head* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
}

static inline void add_to_runqueue(task_struct* p)
{
    __runqueue_link(&run_queue, run_queue.next, &p->run_list);
    nr_running++;
}

static inline void del_from_runqueue(task_struct* p)
{
    nr_running--;
    __runqueue_unlink(&p->run_list);
    p->run_list.next = nullptr;
}

static inline void move_first_runqueue(task_struct* p)
{
    __runqueue_unlink(&p->run_list);
    __runqueue_link(&run_queue, run_queue.next, &p->run_list);
}

static inline void move_last_runqueue(task_struct* p)
{
    __runqueue_unlink(&p->run_list);
    __runqueue_link(run_queue.prev, &run_queue, &p->run_list);
}

#endif
