// The RPC scheduler: task records, named wait queues with timers and
// wake-up actions, the execution loop, child tasks, memory, and the
// "rpciod" thread that runs every asynchronous task.
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/semaphore.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>

// Runs RPC tasks as small state machines: __rpc_execute calls task->action until it is null, then
// task->exit. A step that must wait puts its task on a queue and clears RPC_TASK_RUNNING; a timer
// or a finished child, among others, wakes it later. A synchronous task then goes on in its own
// process, an asynchronous one passes through schedq to the rpciod thread. The queue, timer and
// wake-up helpers with leading underscores expect rpc_bh_guard to be held. rpciod_up and
// rpciod_down count the users that keep the thread alive.
rpc_task* rpc_all_tasks;
int rpciod_pid;

static u16 rpc_task_id;
// Holds the asynchronous tasks that are ready to run; rpc_schedule empties it from the front.
static rpc_wait_queue schedq = RPC_WAITQ_INIT("schedq");
// Holds parents asleep until their child exits; rpc_child_exit searches it.
static rpc_wait_queue childq = RPC_WAITQ_INIT("childq");
static rpc_wait_queue delay_queue = RPC_WAITQ_INIT("delayq");
static wait_queue_head rpciod_idle = WAIT_QUEUE_HEAD_INIT(rpciod_idle);
static wait_queue_head rpciod_killer = WAIT_QUEUE_HEAD_INIT(rpciod_killer);
// Serialises rpciod_up and rpciod_down, so that the user count and the start or stop of the thread
// change together.
static semaphore rpciod_sema = SEMAPHORE_INIT(rpciod_sema, 1);
// Starts at 0, so rpciod_up blocks on it until the new thread has stored its pid.
static semaphore rpciod_running = SEMAPHORE_INIT(rpciod_running, 0);
static unsigned int rpciod_users;

// The last-ditch buffer of swapping tasks.
static u32 swap_buffer[PAGE_SIZE / 4];
static bool swap_buffer_used;

#define sched_dprintk(...) rpc_dprintk(RPCDBG_SCHED, __VA_ARGS__)

static void rpc_broken(void)
{
    rpc_debug = ~0u;
    rpc_show_tasks();
}

// ---- wait queues (soft interrupts held off by the callers) ----

static int __rpc_add_wait_queue(rpc_wait_queue* q, rpc_task* task)
{
    // The queue is a ring with q->first as its head, so head->prev is the tail and a new task goes
    // there. A swapper task then also becomes the head: adding C to A, B gives A, B, C, or C, A, B
    // when C is a swapper. Adding a task to the queue it is already on succeeds and changes
    // nothing.
    if (task->queue == q)
        return 0;
    if (task->queue) {
        printk("<4>RPC: doubly enqueued task!\n");
        return -EWOULDBLOCK;
    }
    if (!q->first) {
        task->next = task->prev = task;
        q->first = task;
    } else {
        rpc_task* head = q->first;
        task->next = head;
        task->prev = head->prev;
        head->prev->next = task;
        head->prev = task;
        if (task->flags & RPC_TASK_SWAPPER)
            q->first = task;
    }
    task->queue = q;
    return 0;
}

static void __rpc_remove_wait_queue(rpc_task* task)
{
    rpc_wait_queue* q = task->queue;
    if (!q)
        return;
    // A task that links to itself is the only one in the ring.
    if (task->next == task) {
        q->first = nullptr;
    } else {
        task->prev->next = task->next;
        task->next->prev = task->prev;
        if (q->first == task)
            q->first = task->next;
    }
    // The null queue marks the task as free to be queued again; __rpc_add_wait_queue refuses a
    // task that still names another queue.
    task->next = task->prev = nullptr;
    task->queue = nullptr;
}

void rpc_remove_wait_queue(rpc_task* task)
{
    rpc_bh_guard g;
    __rpc_remove_wait_queue(task);
}

// ---- timers ----

static void rpc_default_timer(rpc_task* task)
{
    sched_dprintk("RPC: %4d timeout (default timer)\n", task->task_id);
    task->status = -ETIMEDOUT;
    task->timeout = 0;
    rpc_wake_up_task(task);
}

static void rpc_run_timer(unsigned long data)
{
    rpc_task* task = (rpc_task*)data;
    rpc_action fn = task->timeout_fn;
    // Cleared before the call, so that a handler which puts the task back to sleep can install a
    // new function without losing it afterwards.
    task->timeout_fn = nullptr;
    (fn ? fn : rpc_default_timer)(task);
}

static void __rpc_disable_timer(rpc_task* task)
{
    del_timer(&task->timer);
    task->timeout = 0;
}

void rpc_del_timer(rpc_task* task)
{
    rpc_bh_guard g;
    __rpc_disable_timer(task);
}

static void __rpc_add_timer(rpc_task* task, rpc_action timer)
{
    // A timeout of 0 means sleeping without a limit. Other values are ticks counted from now,
    // which the message shows at 10 ms each: 500 is printed as 5000 ms.
    if (!task->timeout)
        return;
    sched_dprintk("RPC: %4d setting alarm for %lu ms\n", task->task_id, (unsigned long)task->timeout * 10);
    if (timer_pending(&task->timer)) {
        printk("<3>RPC: Bug! Overwriting active timer\n");
        del_timer(&task->timer);
    }
    task->timeout_fn = timer;
    task->timer.function = rpc_run_timer;
    task->timer.data = (unsigned long)task;
    mod_timer(&task->timer, jiffies + task->timeout);
}

void rpc_add_timer(rpc_task* task, rpc_action timer)
{
    rpc_bh_guard g;
    // A running task has nothing to time out, and one with a deferred wake-up has already been
    // woken and just waits for its lock to go.
    if (!rpc_is_running(task) && !(task->run_state & RPC_WAKE_DEFERRED))
        __rpc_add_timer(task, timer);
}

// ---- sleeping and waking ----

static void __rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action, rpc_action timer)
{
    if (!rpc_is_async(task) && !rpc_is_activated(task)) {
        printk("<3>RPC: Inactive synchronous task put to sleep!\n");
        return;
    }
    // An asynchronous task may be put to sleep before its first run. Marking it RPC_SLEEPING here
    // makes the later wake-up put it on schedq, as no execution loop holds it yet.
    if (rpc_is_async(task) && !rpc_is_activated(task))
        task->run_state |= RPC_ACTIVE | RPC_SLEEPING;
    int status = __rpc_add_wait_queue(q, task);
    if (status) {
        printk("<4>RPC: failed to add task to queue: error: %d!\n", status);
        task->status = status;
        return;
    }
    task->wakeup_action = action;
    // Only marks the task and returns at once; the real waiting starts when control is back in
    // __rpc_execute, which sees the cleared flag. Code that calls this from an action should
    // therefore return soon after.
    task->flags &= (u16)~RPC_TASK_RUNNING;
    __rpc_add_timer(task, timer);
}

void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action, rpc_action timer)
{
    rpc_bh_guard g;
    __rpc_sleep_on(q, task, action, timer);
}

void rpc_sleep_locked(rpc_wait_queue* q, rpc_task* task)
{
    rpc_bh_guard g;
    // Sleep and lock happen under one guard, so no soft interrupt can wake the task between them.
    __rpc_sleep_on(q, task, nullptr, nullptr);
    rpc_lock_task(task);
}

static void __rpc_wake_up(rpc_task* task)
{
    if (task->magic != RPC_TASK_MAGIC) {
        printk("<3>RPC: attempt to wake up non-existing task!\n");
        rpc_broken();
        return;
    }
    if (!rpc_is_activated(task)) {
        printk("<3>RPC: Inactive task (%p) being woken up!\n", task);
        return;
    }
    if (rpc_is_running(task))
        return;
    __rpc_disable_timer(task);
    // A locked task stays on its queue with its timer already stopped. The wake-up is only noted,
    // and the rpc_unlock_task call that brings the count to 0 carries it out.
    if (task->lock_count) {
        task->run_state |= RPC_WAKE_DEFERRED;
        return;
    }
    task->run_state &= (u8)~RPC_WAKE_DEFERRED;
    if (task->queue != &schedq)
        __rpc_remove_wait_queue(task);
    task->flags |= RPC_TASK_CALLBACK_DUE | RPC_TASK_RUNNING;
    if (!rpc_is_async(task)) {
        // The flag must be cleared before wake_up, because the waiting process tests it to decide
        // whether to go on sleeping.
        task->run_state &= (u8)~RPC_SLEEPING;
        wake_up(&task->sleep_wq);
        return;
    }
    // RPC_SLEEPING is set once the execution loop has let go of the task, and only then is it
    // queued for rpciod. Without it the task is still inside __rpc_execute, which will notice
    // RPC_TASK_RUNNING and carry on; queueing it as well could run it twice.
    if (task->run_state & RPC_SLEEPING) {
        int status = __rpc_add_wait_queue(&schedq, task);
        if (status)
            task->status = status;
        task->run_state &= (u8)~RPC_SLEEPING;
    }
    wake_up(&rpciod_idle);
}

void rpc_wake_up_task(rpc_task* task)
{
    // A quick test without the guard; __rpc_wake_up repeats it with the guard held.
    if (rpc_is_running(task))
        return;
    rpc_bh_guard g;
    __rpc_wake_up(task);
}

rpc_task* rpc_wake_up_next(rpc_wait_queue* q)
{
    rpc_bh_guard g;
    rpc_task* task = q->first;
    if (task)
        __rpc_wake_up(task);
    return task;
}

// Each task once, first to last; a locked task stays queued.
static void __rpc_wake_up_all(rpc_wait_queue* q, bool set_status, int status)
{
    rpc_task* task = q->first;
    if (!task)
        return;
    // The end is fixed beforehand because locked tasks stay in the ring. With A, B, C and B
    // locked, A and C leave, B remains, and the walk stops after C instead of meeting B again.
    rpc_task* last = task->prev;
    for (;;) {
        // Read before the wake-up, which clears the links of a task it removes.
        rpc_task* next = task->next;
        bool at_end = task == last;
        if (set_status)
            task->status = status;
        __rpc_wake_up(task);
        if (at_end || !q->first)
            break;
        task = next;
    }
}

void rpc_wake_up_queue(rpc_wait_queue* q)
{
    rpc_bh_guard g;
    __rpc_wake_up_all(q, false, 0);
}

void rpc_wake_up_status(rpc_wait_queue* q, int status)
{
    rpc_bh_guard g;
    __rpc_wake_up_all(q, true, status);
}

int rpc_lock_task(rpc_task* task)
{
    // Returns 0 without locking when the task is running, otherwise the new lock count. Locks
    // nest, and each one needs its own rpc_unlock_task.
    if (rpc_is_running(task))
        return 0;
    return ++task->lock_count;
}

void rpc_unlock_task(rpc_task* task)
{
    rpc_bh_guard g;
    if (task->lock_count && --task->lock_count == 0 && (task->run_state & RPC_WAKE_DEFERRED))
        __rpc_wake_up(task);
}

static void rpc_delay_timer(rpc_task* task)
{
    // Unlike rpc_default_timer, the end of a delay is no error, so the task goes on with status 0.
    task->status = 0;
    task->timeout = 0;
    rpc_wake_up_task(task);
}

void rpc_delay(rpc_task* task, unsigned long ticks)
{
    // The delay must not be 0, since __rpc_add_timer arms nothing for that value and the task
    // would sleep until something else woke it.
    task->timeout = (u32)ticks;
    rpc_sleep_on(&delay_queue, task, nullptr, rpc_delay_timer);
}

// ---- the execution loop ----

static int __rpc_execute(rpc_task* task)
{
    if (!rpc_is_running(task)) {
        printk("<4>RPC: rpc_execute called for sleeping task!!\n");
        return 0;
    }
    for (;;) {
        if (task->flags & RPC_TASK_CALLBACK_DUE) {
            task->flags &= (u16)~RPC_TASK_CALLBACK_DUE;
            if (rpc_action a = task->wakeup_action) {
                // Cleared first, because the callback may sleep again and set a new wakeup_action.
                task->wakeup_action = nullptr;
                a(task);
            }
        }
        // Tested again since the callback may have put the task back to sleep. A null action in a
        // running task is the normal end of the loop.
        if (rpc_is_running(task)) {
            if (!task->action)
                break;
            task->action(task);
        }
        {
            // The guard makes this decision atomic against wake-ups. One that came before it has
            // set RPC_TASK_RUNNING again and the loop simply continues; one that comes after it
            // finds RPC_SLEEPING and queues the task or wakes its process. An asynchronous task
            // may already be running elsewhere once the guard is dropped, so it is not touched
            // again.
            rpc_bh_guard g;
            if (!rpc_is_running(task)) {
                task->run_state |= RPC_SLEEPING;
                if (rpc_is_async(task))
                    return 0;
            } else {
                task->run_state &= (u8)~RPC_SLEEPING;
            }
        }
        if (task->run_state & RPC_SLEEPING) {
            // rpciod runs the asynchronous tasks, so while it blocks here none of them can
            // proceed, including one this task may depend on.
            if (current->pid == rpciod_pid && rpciod_pid)
                printk("<3>RPC: rpciod waiting on sync task!\n");
            wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
            add_wait_queue(&task->sleep_wq, &wait);
            // A signal ends the wait only for an interruptible client;
            // for any other the rest of the wait is uninterruptible.
            bool intr = task->client && (task->client->flags & RPC_CLNT_INTR);
            long state = TASK_INTERRUPTIBLE;
            for (;;) {
                // The state is set before the flag is tested. A wake-up between the test and
                // schedule() then makes the process runnable again instead of being lost.
                current->state = state;
                if (!(task->run_state & RPC_SLEEPING))
                    break;
                if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
                    if (intr)
                        break;
                    // With a signal pending, an interruptible schedule() would return at once and
                    // this loop would spin.
                    state = TASK_UNINTERRUPTIBLE;
                    continue;
                }
                schedule();
            }
            current->state = TASK_RUNNING;
            remove_wait_queue(&task->sleep_wq, &wait);
            if (intr && signal_pending(current)) {
                sched_dprintk("RPC: %4d got signal\n", task->task_id);
                task->status = -ERESTARTSYS;
                task->action = nullptr;
                task->flags |= RPC_TASK_KILLED;
                // Takes the task off its wait queue and marks it running, so that the loop can go
                // on to the null action. Does nothing if the normal wake-up came first.
                rpc_wake_up_task(task);
            }
        }
    }
    sched_dprintk("RPC: %4d exit() = %d\n", task->task_id, task->status);
    // Saved first, because the exit function may free the task.
    int status = task->status;
    if (task->exit)
        task->exit(task); // owns the task from here on
    return status;
}

int rpc_execute(rpc_task* task)
{
    // RPC_ACTIVE stays set until rpc_release_task, so a task can be started only once.
    if (rpc_is_activated(task)) {
        printk("<3>RPC: active task was run twice!\n");
        return -EWOULDBLOCK;
    }
    task->run_state |= RPC_ACTIVE;
    task->flags |= RPC_TASK_RUNNING;
    return __rpc_execute(task);
}

// Puts a running asynchronous task on "schedq" for rpciod.
void rpc_make_runnable(rpc_task* task)
{
    rpc_bh_guard g;
    task->run_state |= RPC_ACTIVE;
    task->run_state &= (u8)~RPC_SLEEPING;
    task->flags |= RPC_TASK_RUNNING;
    if (__rpc_add_wait_queue(&schedq, task))
        task->status = -EWOULDBLOCK;
    wake_up(&rpciod_idle);
}

void rpc_schedule(void)
{
    int count = 0;
    for (;;) {
        // Pending TCP input is handled before each task, as it may make further tasks ready.
        if (xprt_tcp_input_pending())
            rpciod_tcp_dispatcher();
        rpc_task* task;
        {
            rpc_bh_guard g;
            task = schedq.first;
            if (!task)
                break;
            if (task->lock_count) {
                printk("<3>RPC: Locked task was scheduled !!!!\n");
                rpc_broken();
                break;
            }
            // The task leaves schedq before it runs, so that its actions can put it on another
            // queue.
            __rpc_remove_wait_queue(task);
        }
        __rpc_execute(task);
        // Gives up the processor after 200 tasks in a row, or sooner when the kernel asks for it,
        // so a long queue does not shut out other processes.
        if (++count >= 200 || current->need_resched) {
            count = 0;
            schedule();
        }
    }
}

// ---- tasks ----

void* rpc_allocate(unsigned int flags, unsigned int size)
{
    // A swapper task may be needed to free memory, so its allocation must not wait for memory to
    // become free.
    int prio = (flags & RPC_TASK_SWAPPER) ? ALLOC_ATOMIC : ALLOC_KERNEL;
    for (;;) {
        void* p = kmalloc(size, prio);
        if (p)
            return p;
        if ((flags & RPC_TASK_SWAPPER) && size <= sizeof(swap_buffer)) {
            bool taken;
            {
                // Test and set in one step with interrupts off: whoever reads false owns the
                // buffer until rpc_free. It serves one owner at a time and sizes up to one page.
                irq_guard g;
                taken = swap_buffer_used;
                swap_buffer_used = true;
            }
            if (!taken) {
                sched_dprintk("RPC:      used last-ditch swap buffer\n");
                return swap_buffer;
            }
        }
        // An asynchronous caller gets null at once, as sleeping in rpciod would hold up the other
        // tasks. A synchronous one retries every 6 ticks until it succeeds or a signal arrives.
        if (flags & RPC_TASK_ASYNC)
            return nullptr;
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(6);
        if (signal_pending(current))
            return nullptr;
    }
}

void rpc_free(void* ptr)
{
    // The static buffer is recognised by its address and just marked free; it must not reach
    // kfree.
    if (ptr == swap_buffer) {
        irq_guard g;
        swap_buffer_used = false;
        return;
    }
    kfree(ptr);
}

void rpc_init_task(rpc_task* task, rpc_clnt* clnt, rpc_action exit, int flags)
{
    memset(task, 0, sizeof(*task));
    init_timer(&task->timer);
    task->timer.data = (unsigned long)task;
    task->timer.function = rpc_run_timer;
    init_waitqueue_head(&task->sleep_wq);
    task->flags = (u16)flags;
    task->exit = exit;
    if (current->uid != current->fsuid || current->gid != current->fsgid)
        task->flags |= RPC_TASK_IDS_DIFFER;
    task->garbage_retries = 2;
    task->cred_retries = 2;
    task->id_retries = 1;
    task->client = clnt;
    // Counts the task as a user of the client; rpc_release_task gives this up through
    // rpc_release_client.
    if (clnt)
        clnt->users++;
    task->next_task = rpc_all_tasks;
    task->prev_task = nullptr;
    if (rpc_all_tasks)
        rpc_all_tasks->prev_task = task;
    rpc_all_tasks = task;
    task->magic = RPC_TASK_MAGIC;
    task->task_id = rpc_task_id++;
    sched_dprintk("RPC: %4d new task procpid %d\n", task->task_id, current->pid);
}

rpc_task* rpc_new_task(rpc_clnt* clnt, rpc_action exit, int flags)
{
    rpc_task* task = (rpc_task*)rpc_allocate((unsigned)flags, sizeof(rpc_task));
    if (!task) {
        if (clnt) {
            printk("rpc_new_task: failed, users=%d, oneshot=%d\n", clnt->users,
                   (clnt->flags & RPC_CLNT_SINGLE_USE) ? 1 : 0);
            // Takes a use and gives it straight back, so that the client goes through the same
            // release as after a finished task. A client made for this one task would otherwise be
            // left behind.
            clnt->users++;
            rpc_release_client(clnt);
        }
        return nullptr;
    }
    rpc_init_task(task, clnt, exit, flags);
    // Set after rpc_init_task, which clears the whole record. It tells rpc_release_task to free
    // the memory; a task in storage supplied by the caller is left to that caller.
    task->flags |= RPC_TASK_HEAP;
    sched_dprintk("RPC: %4d allocated task\n", task->task_id);
    return task;
}

void rpc_release_task(rpc_task* task)
{
    sched_dprintk("RPC: %4d release task\n", task->task_id);
    if (task->magic != RPC_TASK_MAGIC) {
        printk("<3>RPC: attempt to release a non-existing task!\n");
        rpc_broken();
        return;
    }
    if (task->next_task)
        task->next_task->prev_task = task->prev_task;
    if (task->prev_task)
        task->prev_task->next_task = task->next_task;
    else
        rpc_all_tasks = task->next_task;
    task->next_task = task->prev_task = nullptr;
    {
        // Timer and queue links go first, so that no timeout or queue wake-up can find the task
        // while its resources are released below.
        rpc_bh_guard g;
        __rpc_disable_timer(task);
        __rpc_remove_wait_queue(task);
        task->run_state &= (u8)~RPC_ACTIVE;
    }
    if (task->request)
        xprt_release(task);
    if (task->msg.cred)
        rpcauth_unbindcred(task);
    if (task->buffer) {
        rpc_free(task->buffer);
        task->buffer = nullptr;
    }
    // The client goes last, so task->client is still set while the request and the credential are
    // released.
    if (task->client) {
        rpc_release_client(task->client);
        task->client = nullptr;
    }
    task->magic = 0;
    if (task->flags & RPC_TASK_HEAP) {
        sched_dprintk("RPC: %4d freeing task\n", task->task_id);
        rpc_free(task);
    }
}

// The child's exit: the parent, when still waiting, gets its status.
static void rpc_child_exit(rpc_task* child)
{
    {
        rpc_bh_guard g;
        rpc_task* parent = childq.first;
        if (parent) {
            rpc_task* p = parent;
            do {
                // The parent may have been woken by something else and be gone by now. Its address
                // is therefore only compared with the tasks on childq and not followed until a
                // match shows that it still waits.
                if (p == child->call_data) {
                    p->status = child->status;
                    __rpc_wake_up(p);
                    break;
                }
                p = p->next;
            } while (p && p != childq.first);
        }
    }
    rpc_release_task(child);
}

rpc_task* rpc_new_child(rpc_clnt* clnt, rpc_task* parent)
{
    rpc_task* task = rpc_new_task(clnt, rpc_child_exit, RPC_TASK_ASYNC | RPC_TASK_CHILD);
    if (!task) {
        // The parent does not sleep in this case, so the caller must end or continue it itself, as
        // rpc_getport does.
        parent->status = -ENOMEM;
        return nullptr;
    }
    task->call_data = parent;
    return task;
}

void rpc_run_child(rpc_task* parent, rpc_task* child, rpc_action action)
{
    {
        rpc_bh_guard g;
        parent->timeout = 0;
        // The parent must be on childq before the child can run. A child that finished earlier
        // would not find it, and with a timeout of 0 no timer would wake it either.
        __rpc_sleep_on(&childq, parent, action, nullptr);
    }
    rpc_make_runnable(child);
}

void rpc_killall_tasks(rpc_clnt* clnt)
{
    rpc_dprintk(RPCDBG_SCHED, "RPC:      killing all tasks for client %p\n", clnt);
    rpc_bh_guard g;
    for (rpc_task* t = rpc_all_tasks; t; t = t->next_task) {
        // A null client selects the tasks of all clients.
        if (clnt && t->client != clnt)
            continue;
        if (!rpc_is_activated(t))
            continue;
        t->status = -EIO;
        // The task is not released here: it is woken with no action left, and its own execution
        // loop then ends it. That also keeps the list intact during this walk.
        t->action = nullptr;
        t->flags |= RPC_TASK_KILLED;
        __rpc_wake_up(t);
    }
}

void rpc_show_tasks(void)
{
    if (!rpc_all_tasks)
        return;
    printk("-pid- proc flgs status -client- -prog- --rqstp- -timeout -rpcwait -action- --exit--\n");
    for (rpc_task* t = rpc_all_tasks; t; t = t->next_task) {
        const char* qname = t->queue ? (t->queue->name ? t->queue->name : "unknown") : " <NULL> ";
        printk("%05d %04d %04x %06d %8p %6d %8p %08ld %8s %8p %8p\n", t->task_id, (int)t->msg.proc, t->flags,
               t->status, t->client, t->client ? (int)t->client->prog : 0, t->request, (long)t->timeout, qname,
               (void*)t->action, (void*)t->exit);
    }
}

// ---- rpciod ----

void rpciod_wake_up(void)
{
    wake_up(&rpciod_idle);
}

static void rpciod_killall(void)
{
    while (rpc_all_tasks) {
        // A pending signal would cut short the one-tick sleep below and turn this loop into a busy
        // one.
        current->sigpending = 0;
        rpc_killall_tasks(nullptr);
        // Lets the killed asynchronous tasks run to their exit. Synchronous ones end in their own
        // processes, which the short sleep gives time to.
        rpc_schedule();
        if (rpc_all_tasks) {
            sched_dprintk("rpciod_killall: waiting for tasks to exit\n");
            current->state = TASK_INTERRUPTIBLE;
            schedule_timeout(1);
        }
    }
    irq_guard g;
    recalc_sigpending(current);
}

static int rpciod_thread(void* ptr)
{
    wait_queue_head* assassin = (wait_queue_head*)ptr;
    rpciod_pid = current->pid;
    // Must follow the store of rpciod_pid, which rpciod_up relies on once it gets past the
    // semaphore.
    up(&rpciod_running);
    exit_files(current);
    exit_mm(current);
    {
        irq_guard g;
        // Blocks every signal but SIGKILL, which is what rpciod_down sends to stop the thread.
        for (auto& w : current->blocked.sig)
            w = ~0u;
        sig_del(&current->blocked, SIGKILL);
        recalc_sigpending(current);
    }
    current->session = 1;
    current->pgrp = 1;
    strlcpy(current->comm, "rpciod", sizeof(current->comm));
    sched_dprintk("RPC: rpciod starting (pid %d)\n", rpciod_pid);

    int rounds = 0;
    while (rpciod_users) {
        if (signal_pending(current)) {
            rpciod_killall();
            irq_guard g;
            flush_signals(current);
        }
        rpc_schedule();
        if (++rounds >= 64) {
            schedule();
            rounds = 0;
        }
        wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
        // Joins the queue and sets its state before looking for work, so that a wake-up arriving
        // after the test still ends the schedule() call. Testing first could leave a new task
        // waiting on schedq.
        add_wait_queue(&rpciod_idle, &wait);
        current->state = TASK_INTERRUPTIBLE;
        if (!schedq.first && !xprt_tcp_input_pending() && !signal_pending(current) && rpciod_users) {
            sched_dprintk("RPC: rpciod back to sleep\n");
            schedule();
            sched_dprintk("RPC: switch to rpciod\n");
        }
        current->state = TASK_RUNNING;
        remove_wait_queue(&rpciod_idle, &wait);
    }
    sched_dprintk("RPC: rpciod shutdown commences\n");
    if (rpc_all_tasks) {
        printk("<3>rpciod: active tasks at shutdown?!\n");
        rpciod_killall();
    }
    // Cleared before the wake-up, since rpciod_down goes on waiting as long as the pid is set.
    rpciod_pid = 0;
    wake_up(assassin);
    sched_dprintk("RPC: rpciod exiting\n");
    return 0;
}

int rpciod_up(void)
{
    int error = 0;
    down(&rpciod_sema);
    rpciod_users++;
    sched_dprintk("rpciod_up: pid %d, users %d\n", rpciod_pid, rpciod_users);
    if (!rpciod_pid) {
        if (rpciod_users > 1)
            printk("<4>rpciod_up: no pid, %d users??\n", rpciod_users);
        error = kernel_thread(rpciod_thread, &rpciod_killer, 0);
        if (error < 0) {
            printk("<4>rpciod_up: create thread failed, error=%d\n", error);
            // Takes back the use counted above, so a failed call needs no matching rpciod_down.
            rpciod_users--;
        } else {
            down(&rpciod_running);
            // kernel_thread returned the positive pid, but callers get 0 for success.
            error = 0;
        }
    }
    up(&rpciod_sema);
    return error;
}

void rpciod_down(void)
{
    down(&rpciod_sema);
    sched_dprintk("rpciod_down pid %d sema %d\n", rpciod_pid, rpciod_users);
    if (rpciod_users) {
        if (--rpciod_users) {
            up(&rpciod_sema);
            return;
        }
    } else {
        printk("<4>rpciod_down: pid=%d, no users??\n", rpciod_pid);
    }
    if (!rpciod_pid) {
        sched_dprintk("rpciod_down: Nothing to do!\n");
        up(&rpciod_sema);
        return;
    }
    if (current->pid == rpciod_pid) {
        // Its own last user (a transport closed by one of its tasks): it
        // ends by itself once back in its loop, and cannot wait for that.
        up(&rpciod_sema);
        return;
    }
    // The signal gets the thread out of its idle sleep; it then finds no users and leaves its
    // loop.
    kill_proc(rpciod_pid, SIGKILL, 1);
    {
        irq_guard g;
        // Hides signals already pending for the caller, which would end the wait below at once.
        // recalc_sigpending brings them back afterwards, while a signal that arrives during the
        // wait still ends it.
        current->sigpending = 0;
    }
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(1);
    while (rpciod_pid) {
        sched_dprintk("rpciod_down: waiting for pid %d to exit\n", rpciod_pid);
        if (signal_pending(current)) {
            sched_dprintk("rpciod_down: caught signal\n");
            break;
        }
        interruptible_sleep_on(&rpciod_killer);
    }
    {
        irq_guard g;
        recalc_sigpending(current);
    }
    // Held during the whole wait, so rpciod_up cannot start a new thread meanwhile.
    up(&rpciod_sema);
}
