// Semaphores between kernel threads: a contended mutex, a ping-pong through
// two semaphores, an interrupted down, trylock, and reader/writer semaphores
// with readers sharing and writers alone.
#include <abi/errno.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <asm/semaphore.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/wait.h>

namespace {

// The yield call and schedule go together: the first gives up the turn, the second makes the
// switch.
void yield_now()
{
    sys_sched_yield();
    schedule();
}

// Gives up after 1000 yields and reports nothing, also when the pid is unknown, so callers check a
// stage or a count afterwards to learn where the thread stands.
void run_until_asleep(int pid)
{
    task_struct* p = find_task_by_pid(pid);
    for (int i = 0; i < 1000 && p && task_on_runqueue(p); i++)
        yield_now();
}

// The exit code sits in bits 8 to 15 of the wait status, so an expected code of 1 would compare as
// 256. Status starts at -1, which matches no clean exit.
void reap(int pid, int expected = 0)
{
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, expected << 8);
}

struct mutex_arg {
    semaphore* sem;
    // Stage 1 without 2 means the thread ran and is held up in down; 0 would mean it never ran.
    int stage;
};

int take_and_release(void* a)
{
    mutex_arg* m = (mutex_arg*)a;
    m->stage = 1;
    down(m->sem);
    m->stage = 2;
    up(m->sem);
    return 0;
}

} // namespace

KTEST(sem_second_holder_of_a_mutex_sleeps_until_up)
{
    semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    mutex_arg m = {&sem, 0};
    int pid = ktest_spawn(take_and_release, &m);
    run_until_asleep(pid);
    KEXPECT_EQ(m.stage, 1);
    // The holder took the count from 1 to 0 and the waiter took it to -1, so a negative count
    // shows a sleeper.
    KEXPECT_EQ(sem.count, -1);
    KEXPECT_TRUE(wait_queue_active(&sem.wait));
    up(&sem);
    KEXPECT_EQ(sem.count, 0);
    // Nothing yields between up and these checks, so they see the wake-up credit before the
    // sleeper has run and used it.
    KEXPECT_EQ(sem.waking, 1);
    // The thread uses sem and m on this stack, so it must be collected before the test returns.
    reap(pid);
    KEXPECT_EQ(m.stage, 2);
    KEXPECT_EQ(sem.count, 1);
    KEXPECT_EQ(sem.waking, 0);
    KEXPECT_TRUE(!wait_queue_active(&sem.wait));
}

namespace {
// Each round logs two characters, so 10 rounds fill 20 of the 64 bytes. Log and len need no lock
// because the semaphores let one side write at a time.
struct ping_pong {
    semaphore ping, pong;
    char log[64];
    int len;
    int rounds;
};

int ponger(void* a)
{
    ping_pong* p = (ping_pong*)a;
    for (int i = 0; i < p->rounds; i++) {
        down(&p->ping);
        p->log[p->len++] = 'o';
        up(&p->pong);
    }
    return 0;
}
} // namespace

KTEST(sem_threads_exchange_two_semaphores_in_strict_alternation)
{
    ping_pong p = {};
    // Both start at 0, so the ponger blocks in its first down until an 'i' is logged, whichever
    // thread runs first.
    sema_init(&p.ping, 0);
    sema_init(&p.pong, 0);
    p.rounds = 10;
    int pid = ktest_spawn(ponger, &p);
    for (int i = 0; i < p.rounds; i++) {
        p.log[p.len++] = 'i';
        // Up comes before down: the other way round both threads would sleep for good.
        up(&p.ping);
        down(&p.pong);
    }
    reap(pid);
    p.log[p.len] = 0;
    KEXPECT_STREQ(p.log, "ioioioioioioioioioio");
    KEXPECT_EQ(p.ping.count, 0);
    KEXPECT_EQ(p.pong.count, 0);
}

namespace {
struct interruptible_arg {
    semaphore* sem;
    int result;
};

int down_until_signalled(void* a)
{
    interruptible_arg* i = (interruptible_arg*)a;
    i->result = down_interruptible(i->sem);
    // The test raised this flag by hand with no signal queued behind it, so the thread lowers it
    // itself.
    current->sigpending = 0;
    return 0;
}
} // namespace

KTEST(sem_interrupted_down_returns_eintr_and_leaves_the_count)
{
    semaphore sem;
    sema_init(&sem, 0);
    // 99 is neither success nor -EINTR, so a result that was never stored shows up.
    interruptible_arg arg = {&sem, 99};
    int pid = ktest_spawn(down_until_signalled, &arg);
    run_until_asleep(pid);
    KEXPECT_EQ(sem.count, -1);
    task_struct* p = find_task_by_pid(pid);
    p->sigpending = 1; // what sending it a signal does
    wake_up_task(p);
    reap(pid);
    KEXPECT_EQ(arg.result, -EINTR);
    // The interrupted down gave back its own decrement, from -1 to 0, and used no wake-up credit.
    KEXPECT_EQ(sem.count, 0);
    KEXPECT_EQ(sem.waking, 0);
    KEXPECT_TRUE(!wait_queue_active(&sem.wait));
}

KTEST(sem_trylock_on_a_held_mutex_fails_without_sleeping)
{
    semaphore sem;
    sema_init(&sem, 1);
    // Here 0 means taken and 1 means refused, the reverse of a boolean.
    KEXPECT_EQ(down_trylock(&sem), 0);
    KEXPECT_EQ(down_trylock(&sem), 1);
    // The refused try leaves the count at 0, where a sleeping down would have made it -1.
    KEXPECT_EQ(sem.count, 0);
    up(&sem);
    KEXPECT_EQ(sem.count, 1);
    KEXPECT_EQ(down_interruptible(&sem), 0);
    up(&sem);
}

KTEST(sem_counting_semaphore_admits_its_count)
{
    semaphore sem;
    sema_init(&sem, 3);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(down_trylock(&sem), 0);
    KEXPECT_EQ(down_trylock(&sem), 1);
    for (int i = 0; i < 3; i++)
        up(&sem);
    KEXPECT_EQ(sem.count, 3);
    // No one slept, so the three ups raise only the count and leave no credit behind.
    KEXPECT_EQ(sem.waking, 0);
}

namespace {
struct rw_arg {
    rw_semaphore* sem;
    bool write;
    ktest_gate* hold; // passed while holding it, if set
    int stage;        // 1 asking, 2 holding, 3 released
};

// The stage is stored on both sides of the blocking call, so the test can tell a thread that waits
// from one that holds the semaphore.
int rw_user(void* a)
{
    rw_arg* r = (rw_arg*)a;
    r->stage = 1;
    if (r->write)
        down_write(r->sem);
    else
        down_read(r->sem);
    r->stage = 2;
    if (r->hold)
        r->hold->pass();
    if (r->write)
        up_write(r->sem);
    else
        up_read(r->sem);
    r->stage = 3;
    return 0;
}
} // namespace

KTEST(rwsem_readers_share_and_a_writer_waits_for_both)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    ktest_gate reader_gate, writer_gate;
    // The test thread is itself the first reader, which is why the count of readers below reaches
    // 2.
    down_read(&sem);

    rw_arg r1 = {&sem, false, &reader_gate, 0};
    int p1 = ktest_spawn(rw_user, &r1);
    run_until_asleep(p1);
    KEXPECT_EQ(r1.stage, 2); // a second reader gets in at once
    KEXPECT_EQ(sem.readers, 2);

    rw_arg w = {&sem, true, &writer_gate, 0};
    int pw = ktest_spawn(rw_user, &w);
    run_until_asleep(pw);
    KEXPECT_EQ(w.stage, 1);

    // A reader that comes while the writer waits queues behind it.
    rw_arg r2 = {&sem, false, nullptr, 0};
    int p2 = ktest_spawn(rw_user, &r2);
    run_until_asleep(p2);
    KEXPECT_EQ(r2.stage, 1);

    up_read(&sem);
    run_until_asleep(pw);
    KEXPECT_EQ(w.stage, 1); // one reader still holds it

    reader_gate.open();
    run_until_asleep(p1);
    // Waits on the stage, not the run queue: a writer not yet woken is off the queue too, and
    // would look settled.
    for (int i = 0; i < 8 && w.stage < 2; i++)
        yield_now();
    KEXPECT_EQ(r1.stage, 3);
    KEXPECT_EQ(w.stage, 2);
    KEXPECT_EQ(sem.writers, 1);
    KEXPECT_EQ(sem.readers, 0);
    KEXPECT_EQ(r2.stage, 1);

    // The writer's release is what lets the queued reader in, so both can now finish.
    writer_gate.open();
    reap(pw);
    reap(p2);
    reap(p1);
    KEXPECT_EQ(r2.stage, 3);
    // With no holder or waiter left, the count is back at its bias and no grant is outstanding.
    KEXPECT_EQ(sem.count, RWSEM_BIAS);
    KEXPECT_EQ(sem.granted, 0UL);
    KEXPECT_EQ(sem.readers + sem.writers, 0);
}

KTEST(rwsem_writer_excludes_writers_and_readers)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    down_write(&sem);
    rw_arg w = {&sem, true, nullptr, 0};
    rw_arg r = {&sem, false, nullptr, 0};
    int pw = ktest_spawn(rw_user, &w);
    int pr = ktest_spawn(rw_user, &r);
    run_until_asleep(pw);
    run_until_asleep(pr);
    KEXPECT_EQ(w.stage, 1);
    KEXPECT_EQ(r.stage, 1);
    // One release has to serve both waiters: whichever gets in first lets the other in when it
    // leaves. The test does not fix their order.
    up_write(&sem);
    reap(pw);
    reap(pr);
    KEXPECT_EQ(w.stage, 3);
    KEXPECT_EQ(r.stage, 3);
    KEXPECT_EQ(sem.count, RWSEM_BIAS);
    KEXPECT_EQ(sem.granted, 0UL);
}
