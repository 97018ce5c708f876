// The task record and the structures that find tasks. Every task owns an
// 8 KB block: this record at the base, its kernel stack growing down from
// the top.
#ifndef _TAMRO_SCHED_H
#define _TAMRO_SCHED_H
#include <abi/errno.h>
#include <abi/sched.h>
#include <asm/current.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/semaphore.h>
#include <tamro/compiler.h>
#include <tamro/list.h>
#include <tamro/pid_alloc.h>
#include <tamro/signal.h>
#include <tamro/timer.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct exec_domain;
struct mm_struct;
struct binfmt;
struct uid_taskcount;
struct tty_struct;
struct sem_undo;
struct dentry;
struct filp;
struct trap_frame;
struct module;

// Task states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_ZOMBIE 4
#define TASK_STOPPED 8
#define TASK_EXCLUSIVE 0x20

// Process flags.
#define PF_EXITING 0x4
#define PF_TRACED 0x10
#define PF_TRACESYS 0x20
#define PF_FORKNOEXEC 0x40
#define PF_SUPERPRIV 0x100
#define PF_DUMPCORE 0x200
#define PF_SIGNALED 0x400
#define PF_MEMALLOC 0x800
#define PF_VFORK 0x1000
#define PF_USEDFPU 0x100000

#define NGROUPS 32
#define TASK_COMM_LEN 16

// Root, working directory and umask of a task.
struct fs_struct {
    int count;
    int umask;
    dentry* root;
    dentry* pwd;
};

#define FD_SETSIZE 1024
#define NR_OPEN_DEFAULT 32

struct fd_set {
    unsigned long fds_bits[FD_SETSIZE / 32];
};

// Open descriptors; a fresh table points at its own inline members.
struct files_struct {
    int count;
    unsigned long lock; // never taken
    int max_fds;
    int max_fdset;
    int next_fd;
    filp** fd;
    fd_set* close_on_exec;
    fd_set* open_fds;
    fd_set close_on_exec_init;
    fd_set open_fds_init;
    filp* fd_array[NR_OPEN_DEFAULT];
};

struct uid_taskcount {
    int count;
    uid_taskcount* next;
    uid_taskcount** pprev;
    uid_t uid;
};

struct task_struct {
    volatile long state; // written from interrupts
    unsigned long flags;
    int sigpending;
    struct exec_domain* exec_domain;
    volatile long need_resched;
    int kernel_lock_depth;
    long counter;
    long priority;
    unsigned long policy;
    mm_struct* mm;
    mm_struct* active_mm;
    int processor;
    list_head run_list;
    task_struct* next_task;
    task_struct* prev_task;
    struct binfmt* binfmt;
    int exit_code;
    int exit_signal;
    int pdeath_signal;
    unsigned long personality;
    unsigned dumpable : 1;
    unsigned has_execed : 1;
    pid_t pid;
    pid_t pgrp;
    pid_t old_tty_pgrp;
    pid_t session;
    int leader;
    task_struct* birth_parent;
    task_struct* parent;
    task_struct* youngest_child;
    task_struct* younger_sibling;
    task_struct* older_sibling;
    task_struct* pid_chain_next;
    task_struct** pid_chain_pprev;
    wait_queue_head child_exit_wait;
    semaphore* vfork_done;
    unsigned long rt_priority;
    unsigned long real_timer_value;
    unsigned long prof_timer_value;
    unsigned long virt_timer_value;
    unsigned long real_timer_interval;
    unsigned long prof_timer_interval;
    unsigned long virt_timer_interval;
    kernel_timer real_timer;
    long user_ticks;
    long system_ticks;
    long child_user_ticks;
    long child_system_ticks;
    unsigned long start_time;
    long cpu_user_ticks;
    long cpu_system_ticks;
    unsigned long min_flt;
    unsigned long maj_flt;
    unsigned long nswap;
    unsigned long child_min_flt;
    unsigned long child_maj_flt;
    unsigned long child_nswap;
    unsigned swappable : 1;
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    int ngroups;
    gid_t groups[NGROUPS];
    u32 cap_effective;
    u32 cap_inheritable;
    u32 cap_permitted;
    unsigned keep_caps : 1;
    uid_taskcount* user;
    rlimit rlim[RLIM_NLIMITS];
    u16 fpu_used;
    char comm[TASK_COMM_LEN];
    int link_count;
    tty_struct* tty;
    struct sem_undo* sem_undo;
    thread_state thread;
    fs_struct* fs;
    files_struct* files;
    signal_action_table* sig;
    signal_set pending;
    signal_set blocked;
    signal_queue* sigqueue;
    signal_queue** sigqueue_tail;
    unsigned long altstack_base;
    unsigned long altstack_size;
    u32 parent_exec_generation;
    u32 exec_generation;
    semaphore exit_semaphore;
};

union task_union {
    task_struct task;
    unsigned long stack[KERNEL_STACK_SIZE / sizeof(unsigned long)];
};

static_assert(sizeof(task_struct) < KERNEL_STACK_SIZE / 2, "task record crowds the kernel stack");

// The lowest word a task's kernel stack may reach, just above its task
// record: it holds STACK_GUARD_MAGIC from the task's creation on, and the
// scheduler checks it each time the task is switched away from. Any other
// value means frames ran past the stack into the task record.
#define STACK_GUARD_MAGIC 0x57ac4f10UL

static inline unsigned long* task_stack_guard(task_struct* p)
{
    return (unsigned long*)((char*)p + ((sizeof(task_struct) + 3) & ~3UL));
}

extern "C" __attribute__((noreturn)) void stack_guard_broken(task_struct* p);

// Stack depth, a debugging aid: with stack_paint_on, fork fills a new task's
// stack above the guard with STACK_PAINT, and the release of a reaped task
// keeps the deepest use seen in deepest_stack.
#define STACK_PAINT 0x5a17c0deUL

struct stack_depth_record {
    unsigned long bytes; // from the top of the block to the lowest word written
    pid_t pid;
    char comm[TASK_COMM_LEN];
};

extern "C" {
extern bool stack_paint_on;
extern stack_depth_record deepest_stack;

// Fills p's stack from just above the guard up to (not including) end.
void stack_paint(task_struct* p, unsigned long* end);
// Bytes of p's stack written since it was painted: from the lowest word
// that no longer holds STACK_PAINT to the top of its block.
unsigned long stack_depth(task_struct* p);
// Keeps p's depth in deepest_stack when it is the deepest yet.
void stack_depth_note(task_struct* p);
}

extern "C" {
extern task_union init_task_union;
extern fs_struct init_fs;
extern files_struct init_files;
extern signal_action_table init_signals;
}

#define init_task (init_task_union.task)

#define PIDHASH_SZ 1024
#define pid_hashfn(x) (((((unsigned)(x)) >> 8) ^ ((unsigned)(x))) & (PIDHASH_SZ - 1))
#define UIDHASH_SZ 256
#define uid_hashfn(x) (((((unsigned)(x)) >> 8) ^ ((unsigned)(x))) & (UIDHASH_SZ - 1))

// Every task but the idle task, oldest first.
#define for_each_task(p) for ((p) = &init_task; ((p) = (p)->next_task) != &init_task;)

extern "C" {
extern task_struct* pidhash[PIDHASH_SZ];
extern int nr_threads;  // created and not yet released
extern int max_threads; // physical pages / 4, set at boot
extern unsigned long total_forks;
extern int last_pid;
extern int next_safe_pid; // pids from last_pid + 1 to here - 1 are known free
// Inherits orphans: the boot task, then the init thread.
extern task_struct* orphan_reaper;
// Per-user task records and descriptor tables, made at boot.
extern struct kmem_cache* uid_cache;
extern struct kmem_cache* files_cache;
void uid_hash_init(void);

// Process creation. Results are pids or negative error numbers.
[[nodiscard]] int fork_task(unsigned long clone_flags, unsigned long usp, trap_frame* frame);
int next_free_pid(unsigned long clone_flags);
task_struct* find_task_by_pid(int pid);
int uid_count_get(task_struct* t);
void uid_count_put(task_struct* t);
[[nodiscard]] int copy_files_table(unsigned long clone_flags, task_struct* child);
int open_files_extent(files_struct* files, int bits);
void wake_vfork_parent(void);

// Address spaces; mm_struct_free refuses init_mm. copy_address_space
// duplicates old's layout and areas into mm (0 or an error);
// mm_context_reset makes mm take a fresh identifier at its next switch.
mm_struct* mm_struct_alloc(void);
void mm_struct_put(mm_struct* mm);
void mm_struct_free(mm_struct* mm);
[[nodiscard]] int copy_address_space(mm_struct* mm, mm_struct* old);
void mm_context_reset(mm_struct* mm);

// Exit and wait.
__noreturn void task_exit(long code);
void exit_mm(task_struct* t);
void exit_files(task_struct* t);
void exit_fs(task_struct* t);
void exit_sighand(task_struct* t);
void release_zombie_task(task_struct* p);
void notify_exit(void);
int pgrp_session(int pgrp);
int pgrp_orphaned_ignoring(int pgrp, task_struct* ignored);
int pgrp_is_orphaned(int pgrp);
// Whether me may trace t (and look into it) without privilege.
bool may_trace_freely(const task_struct* me, const task_struct* t);

// Processor side.
task_struct* switch_task_context(task_struct* prev, task_struct* next);
[[nodiscard]] int copy_thread_frame(int nr, unsigned long clone_flags, unsigned long usp, task_struct* child,
                      trap_frame* frame);
extern char fork_return_path[];
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
void start_thread(trap_frame* frame, unsigned long entry, unsigned long sp);
unsigned long get_wchan(task_struct* t);
extern task_struct* fpu_owner;
void release_fpu_on_exit(void);
void release_fpu_on_exec(void);
int dump_fpu_regs(trap_frame* frame, void* buffer);

// The scheduler's side of a new task's first switch.
void fork_switch_tail(task_struct* prev);
}

// The task list runs from the idle task, oldest first: a new task goes
// last. Callers keep interrupts off.
static inline void task_list_add_tail(task_struct* p)
{
    p->next_task = &init_task;
    p->prev_task = init_task.prev_task;
    init_task.prev_task->next_task = p;
    init_task.prev_task = p;
}

static inline void task_list_del(task_struct* p)
{
    p->prev_task->next_task = p->next_task;
    p->next_task->prev_task = p->prev_task;
}

// Family links: the youngest child is the head of its parent's list.
static inline void link_child(task_struct* p)
{
    task_struct* parent = p->parent;
    p->younger_sibling = nullptr;
    p->older_sibling = parent->youngest_child;
    if (p->older_sibling)
        p->older_sibling->younger_sibling = p;
    parent->youngest_child = p;
}

static inline void unlink_child(task_struct* p)
{
    if (p->older_sibling)
        p->older_sibling->younger_sibling = p->younger_sibling;
    if (p->younger_sibling)
        p->younger_sibling->older_sibling = p->older_sibling;
    else
        p->parent->youngest_child = p->older_sibling;
    p->younger_sibling = p->older_sibling = nullptr;
}

static inline bool signal_pending(task_struct* t)
{
    return t->sigpending != 0;
}

// A character device's blocking read: the reader sits on q and calls take()
// with its state interruptible, so a wake-up between take() and schedule()
// is not lost. take() returns -EAGAIN while there is nothing to give, else
// the read's result. Nothing to give ends the read with -EAGAIN when the
// file is non-blocking and with -ERESTARTSYS once a signal is pending.
template <typename Take>
ssize_t wait_for_read(wait_queue_head* q, bool nonblock, Take take)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(q, &wait);
    ssize_t r;
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        r = take();
        if (r != -EAGAIN || nonblock)
            break;
        if (signal_pending(current)) {
            r = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(q, &wait);
    return r;
}

#endif
