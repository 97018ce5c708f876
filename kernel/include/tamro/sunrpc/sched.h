// RPC tasks: the small state machines every remote call runs as, the named
// queues they sleep on, and the scheduler with its "rpciod" thread.
#ifndef _TAMRO_SUNRPC_SCHED_H
#define _TAMRO_SUNRPC_SCHED_H
#include <tamro/softirq.h>
#include <tamro/timer.h>
#include <tamro/types.h>
#include <tamro/wait.h>

struct rpc_task;
struct rpc_clnt;
struct rpc_rqst;
struct rpc_cred;

typedef void (*rpc_action)(rpc_task* task);

// Soft interrupts (socket callbacks, timers) held off for a scope: queues,
// task states and transport flags are changed under it.
struct rpc_bh_guard {
    rpc_bh_guard() { local_bh_disable(); }
    ~rpc_bh_guard() { local_bh_enable(); }
    rpc_bh_guard(const rpc_bh_guard&) = delete;
    rpc_bh_guard& operator=(const rpc_bh_guard&) = delete;
};

// Sleeping tasks form a circular list through their prev/next links.
struct rpc_wait_queue {
    rpc_task* first;
    const char* name;
};
#define RPC_WAITQ_INIT(qname) {nullptr, qname}

static inline void rpc_init_waitqueue(rpc_wait_queue* q, const char* name)
{
    q->first = nullptr;
    q->name = name;
}

// One call: procedure, argument and result records, the credential to use
// (null: the caller's own).
struct rpc_message {
    u32 proc;
    void* args;
    void* result;
    rpc_cred* cred;
};

#define RPC_TASK_MAGIC 0xf00baa

// rpc_task.flags
#define RPC_TASK_RUNNING 0x0001
#define RPC_TASK_ASYNC 0x0002
#define RPC_TASK_CALLBACK_DUE 0x0004
#define RPC_TASK_SWAPPER 0x0008
#define RPC_TASK_IDS_DIFFER 0x0010
#define RPC_TASK_CHILD 0x0020
#define RPC_TASK_REAL_IDS 0x0040
#define RPC_TASK_NOTICE_SHOWN 0x0080
#define RPC_TASK_ROOT_CRED 0x0100
#define RPC_TASK_HEAP 0x0200
#define RPC_TASK_KILLED 0x0400

// rpc_task.run_state
#define RPC_WAKE_DEFERRED 0x1
#define RPC_SLEEPING 0x2
#define RPC_ACTIVE 0x4

struct rpc_task {
    rpc_task* prev;
    rpc_task* next;
    u32 magic;
    rpc_task* next_task;
    rpc_task* prev_task;
    rpc_clnt* client;
    rpc_rqst* request;
    int status;
    rpc_wait_queue* queue;
    rpc_message msg;
    void* buffer;
    u8 garbage_retries;
    u8 cred_retries;
    u8 id_retries;
    rpc_action wakeup_action;
    rpc_action action;
    rpc_action exit;
    void* call_data;
    kernel_timer timer;
    wait_queue_head sleep_wq;
    u32 timeout; // ticks of the next sleep's timer; 0: none
    u16 flags;
    u16 lock_count;
    u8 run_state;
    u16 task_id;
    u32 buffer_size;     // bytes of buffer
    rpc_action timeout_fn; // the armed timer's function; null: the default
};

static inline bool rpc_is_async(const rpc_task* t)
{
    return t->flags & RPC_TASK_ASYNC;
}
static inline bool rpc_is_running(const rpc_task* t)
{
    return t->flags & RPC_TASK_RUNNING;
}
static inline bool rpc_is_activated(const rpc_task* t)
{
    return t->run_state & RPC_ACTIVE;
}

extern "C" {
void rpc_init_task(rpc_task* task, rpc_clnt* clnt, rpc_action exit, int flags);
rpc_task* rpc_new_task(rpc_clnt* clnt, rpc_action exit, int flags);
void rpc_release_task(rpc_task* task);
// The final status when the task finishes within the call, 0 when an
// asynchronous task went to sleep; -EAGAIN for a task run twice.
int rpc_execute(rpc_task* task);

void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action, rpc_action timer);
void rpc_delay(rpc_task* task, unsigned long ticks);
void rpc_wake_up_task(rpc_task* task);
rpc_task* rpc_wake_up_next(rpc_wait_queue* q);
void rpc_wake_up_queue(rpc_wait_queue* q);
void rpc_wake_up_status(rpc_wait_queue* q, int status);
void rpc_remove_wait_queue(rpc_task* task);

// Onto "schedq" for rpciod, running (a new child, a restarted call).
void rpc_make_runnable(rpc_task* task);
rpc_task* rpc_new_child(rpc_clnt* clnt, rpc_task* parent);
void rpc_run_child(rpc_task* parent, rpc_task* child, rpc_action action);
void rpc_killall_tasks(rpc_clnt* clnt);

void* rpc_allocate(unsigned int flags, unsigned int size);
void rpc_free(void* ptr);

int rpciod_up(void);
void rpciod_down(void);
void rpc_show_tasks(void);

// For the transport.
int rpc_lock_task(rpc_task* task);
void rpc_unlock_task(rpc_task* task);
void rpc_sleep_locked(rpc_wait_queue* q, rpc_task* task);
void rpc_add_timer(rpc_task* task, rpc_action timer);
void rpc_del_timer(rpc_task* task);

// One rpciod pass: runs "schedq" until it is empty (also called by tests
// that drive asynchronous tasks without the thread).
void rpc_schedule(void);
// Wakes "rpciod" to look at its queues.
void rpciod_wake_up(void);
// The process id of "rpciod", 0 when it does not run.
extern int rpciod_pid;
// Every task, newest first.
extern rpc_task* rpc_all_tasks;
}

#endif
