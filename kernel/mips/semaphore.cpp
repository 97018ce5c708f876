// Semaphore slow paths: sleeping in down, waking in up, and the
// reader/writer semaphore's hand-over.
//
// Counting semaphores: up hands out a wake-up token (waking) and wakes every
// sleeper; they race for the token, so the order in which waiters get the
// semaphore is the scheduler's, not their arrival order.
//
// Reader/writer semaphores: the count says who holds it (a reader takes 1,
// a writer the whole bias), and while anybody waits the waiters as a group
// hold one extra bias. So the inline release paths see exactly one event,
// "free with waiters" (count 0 after up_read, count 0 after up_write), and
// call __rwsem_wake, which hands the semaphore over directly: to the first
// waiting writer, or to every waiting reader at once, adding their shares
// to the count and taking them off the queue before waking them. A waiter
// therefore only ever sleeps until it is off the queue; arrivals while
// others wait queue behind them, and readers and writers take turns.
#include <abi/errno.h>
#include <asm/semaphore.h>
#include <tamro/wait.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

namespace {

inline bool still_queued(const wait_queue_entry* w)
{
    return w->task_list.next != nullptr;
}

inline bool rwsem_has_waiters(rw_semaphore* sem)
{
    return wait_queue_active(&sem->read_wait) || wait_queue_active(&sem->write_wait);
}

inline wait_queue_entry* first_entry(wait_queue_head* head)
{
    return (wait_queue_entry*)((char*)head->task_list.next - __builtin_offsetof(wait_queue_entry, task_list));
}
} // namespace

extern "C" {

void __sem_bad_magic(void* sem, void* magic)
{
    printk("bad magic %lx (should be %lx), ", (unsigned long)magic, (unsigned long)sem);
    wait_queue_bug();
}

void __rwsem_invariant_bug(int line)
{
    __bug("semaphore.h", line);
}

void sema_init(semaphore* sem, int count)
{
    sem->waking = 0;
    sem->count = count;
    init_waitqueue_head(&sem->wait);
    sem->magic = sem;
}

void init_rwsem(rw_semaphore* sem)
{
    sem->count = RWSEM_BIAS;
    sem->granted = 0;
    init_waitqueue_head(&sem->read_wait);
    init_waitqueue_head(&sem->write_wait);
    sem->magic = sem;
    sem->readers = 0;
    sem->writers = 0;
}

void __up(semaphore* sem)
{
    unsigned long flags = local_irq_save();
    sem->waking++;
    local_irq_restore(flags);
    __wake_up(&sem->wait, WAKE_ANY_ONE);
}

// Takes a token if one is there.
static bool take_token(semaphore* sem)
{
    unsigned long flags = local_irq_save();
    bool got = sem->waking > 0;
    if (got)
        sem->waking--;
    local_irq_restore(flags);
    return got;
}

void __down(semaphore* sem)
{
    task_struct* t = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    t->state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(&sem->wait, &wait);
    // The state is set before each test: an up between the test and
    // schedule makes the task running again, so schedule comes straight back.
    while (!take_token(sem)) {
        schedule();
        t->state = TASK_UNINTERRUPTIBLE;
    }
    t->state = TASK_RUNNING;
    remove_wait_queue(&sem->wait, &wait);
}

int __down_interruptible(semaphore* sem)
{
    task_struct* t = current;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, t);
    t->state = TASK_INTERRUPTIBLE;
    add_wait_queue(&sem->wait, &wait);
    int result = 0;
    for (;;) {
        unsigned long flags = local_irq_save();
        if (sem->waking > 0) {
            sem->waking--;
            local_irq_restore(flags);
            break;
        }
        if (t->sigpending) {
            sem->count++; // this down never happened
            local_irq_restore(flags);
            result = -EINTR;
            break;
        }
        local_irq_restore(flags);
        schedule();
        t->state = TASK_INTERRUPTIBLE;
    }
    t->state = TASK_RUNNING;
    remove_wait_queue(&sem->wait, &wait);
    return result;
}

int __down_trylock(semaphore* sem)
{
    unsigned long flags = local_irq_save();
    int busy = 0;
    if (sem->waking > 0)
        sem->waking--;
    else {
        sem->count++;
        busy = 1;
    }
    local_irq_restore(flags);
    return busy;
}

} // extern "C"

namespace {

// Sleep until __rwsem_wake has taken us off the queue: our share of the
// count is then already in place.
void rwsem_wait(rw_semaphore* sem, wait_queue_head* queue, wait_queue_entry* wait, bool tail, int share,
                unsigned long grant)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    check_wait_queue_head(queue);
    check_wait_queue_entry(wait);
    sem->count += share; // the inline path's try is undone...
    if (!rwsem_has_waiters(sem))
        sem->count -= RWSEM_BIAS; // ...and the waiters hold one bias together
    if (tail)
        __add_wait_queue_tail(queue, wait);
    else
        __add_wait_queue(queue, wait);
    for (;;) {
        t->state = TASK_UNINTERRUPTIBLE;
        if (!still_queued(wait))
            break;
        schedule();
        local_irq_disable();
    }
    t->state = TASK_RUNNING;
    sem->granted &= ~grant;
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void __down_read(rw_semaphore* sem, int count)
{
    rwsem_check_magic(sem);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    rwsem_wait(sem, &sem->read_wait, &wait, false, 1, RWSEM_GRANT_READERS);
}

void __down_write(rw_semaphore* sem, int count)
{
    rwsem_check_magic(sem);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    rwsem_wait(sem, &sem->write_wait, &wait, true, RWSEM_BIAS, RWSEM_GRANT_WRITER);
}

// Called when the semaphore has just become free and the waiters' bias is
// in the count. released_by is 0 after the last reader, non-zero after a
// writer: after readers a waiting writer goes first, after a writer the
// waiting readers do, so neither side starves the other.
void __rwsem_wake(rw_semaphore* sem, int released_by)
{
    unsigned long flags = local_irq_save();
    rwsem_check_magic(sem);
    check_wait_queue_head(&sem->read_wait);
    check_wait_queue_head(&sem->write_wait);
    bool readers_waiting = wait_queue_active(&sem->read_wait);
    bool writer_waiting = wait_queue_active(&sem->write_wait);
    if (writer_waiting && (released_by == 0 || !readers_waiting)) {
        if (sem->granted & RWSEM_GRANT_WRITER)
            __bug("semaphore.c", 237);
        sem->granted |= RWSEM_GRANT_WRITER;
        wait_queue_entry* w = first_entry(&sem->write_wait);
        check_wait_queue_entry(w);
        __remove_wait_queue(w);
        sem->count -= RWSEM_BIAS; // the writer's own share
        if (!rwsem_has_waiters(sem))
            sem->count += RWSEM_BIAS; // nobody left behind it
        w->waker = __builtin_return_address(0);
        wake_up_task(w->task);
    } else if (readers_waiting) {
        if (sem->granted & RWSEM_GRANT_READERS)
            __bug("semaphore.c", 233);
        sem->granted |= RWSEM_GRANT_READERS;
        while (wait_queue_active(&sem->read_wait)) {
            wait_queue_entry* w = first_entry(&sem->read_wait);
            check_wait_queue_entry(w);
            __remove_wait_queue(w);
            sem->count -= 1;
            w->waker = __builtin_return_address(0);
            wake_up_task(w->task);
        }
        if (!writer_waiting)
            sem->count += RWSEM_BIAS; // no waiter remains
    }
    local_irq_restore(flags);
}

} // extern "C"
