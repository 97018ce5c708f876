/* Sleeping locks: counting semaphores and reader/writer semaphores.
 *
 * The fast paths below are inline at every use: a counter update with
 * interrupts disabled (one processor, no kernel preemption), and a call into
 * the slow paths of mips/semaphore.cpp only when the task has to sleep or
 * somebody has to be woken. down may sleep (task context only); up may be
 * called from interrupt handlers. */
#ifndef _ASM_SEMAPHORE_H
#define _ASM_SEMAPHORE_H
#include <tamro/wait.h>

struct __attribute__((aligned(8))) semaphore {
    int waking; /* wake-up tokens handed out by up */
    int count;  /* further downs that succeed at once; negative while tasks wait */
    wait_queue_head wait;
    void* magic; /* address of this semaphore */
};

#define SEMAPHORE_INIT(name, n) \
    { 0, (n), WAIT_QUEUE_HEAD_INIT((name).wait), &(name) }

/* Free: RWSEM_BIAS. A reader takes 1, a writer the whole bias. */
#define RWSEM_BIAS 0x01000000
#define RWSEM_GRANT_READERS 0x1
#define RWSEM_GRANT_WRITER 0x2

struct rw_semaphore {
    int count;
    unsigned long granted; /* a hand-over to woken readers (bit 0) or a writer (bit 1) in flight */
    wait_queue_head read_wait;
    wait_queue_head write_wait;
    void* magic;
    int readers; /* tasks holding it for reading */
    int writers; /* tasks holding it for writing */
};

#define RWSEM_INIT(name) \
    { RWSEM_BIAS, 0, WAIT_QUEUE_HEAD_INIT((name).read_wait), WAIT_QUEUE_HEAD_INIT((name).write_wait), &(name), 0, 0 }

extern "C" {
void sema_init(struct semaphore* sem, int count);
void init_rwsem(struct rw_semaphore* sem);

/* Slow paths. */
void __down(struct semaphore* sem);
[[nodiscard]] int __down_interruptible(struct semaphore* sem);
[[nodiscard]] int __down_trylock(struct semaphore* sem);
void __up(struct semaphore* sem);
void __down_read(struct rw_semaphore* sem, int count);
void __down_write(struct rw_semaphore* sem, int count);
void __rwsem_wake(struct rw_semaphore* sem, int released_by); /* 0: by the last reader */

/* A semaphore whose magic is not its own address: diagnosis, then an oops. */
void __sem_bad_magic(void* sem, void* magic);
/* A broken reader/writer invariant: "kernel BUG at semaphore.h:LINE!". */
void __rwsem_invariant_bug(int line);
}

#define init_MUTEX(sem) sema_init((sem), 1)
#define init_MUTEX_LOCKED(sem) sema_init((sem), 0)

#include <asm/irqflags.h>

static inline void sem_check_magic(struct semaphore* sem)
{
    if (__builtin_expect(sem->magic != sem, 0))
        __sem_bad_magic(sem, sem->magic);
}

static inline void rwsem_check_magic(struct rw_semaphore* sem)
{
    if (__builtin_expect(sem->magic != sem, 0))
        __sem_bad_magic(sem, sem->magic);
}

static inline int sem_add_count(struct semaphore* sem, int delta)
{
    unsigned long flags = local_irq_save();
    int c = (sem->count += delta);
    local_irq_restore(flags);
    return c;
}

static inline void down(struct semaphore* sem)
{
    sem_check_magic(sem);
    if (sem_add_count(sem, -1) < 0)
        __down(sem);
}

/* 0, or -EINTR when a signal came first; the count is then unchanged. */
[[nodiscard]] static inline int down_interruptible(struct semaphore* sem)
{
    sem_check_magic(sem);
    if (sem_add_count(sem, -1) < 0)
        return __down_interruptible(sem);
    return 0;
}

/* 0 when taken, 1 when it is held (never sleeps). */
[[nodiscard]] static inline int down_trylock(struct semaphore* sem)
{
    sem_check_magic(sem);
    if (sem_add_count(sem, -1) < 0)
        return __down_trylock(sem);
    return 0;
}

static inline void up(struct semaphore* sem)
{
    sem_check_magic(sem);
    if (sem_add_count(sem, 1) <= 0)
        __up(sem);
}

static inline int rwsem_add_count(struct rw_semaphore* sem, int delta)
{
    unsigned long flags = local_irq_save();
    int c = (sem->count += delta);
    local_irq_restore(flags);
    return c;
}

/* A reader may hold it only while no writer does and none is being let in. */
static inline void rwsem_check_no_writer(struct rw_semaphore* sem)
{
    if (sem->granted & RWSEM_GRANT_WRITER)
        __rwsem_invariant_bug(325);
    if (sem->writers)
        __rwsem_invariant_bug(327);
}

static inline void down_read(struct rw_semaphore* sem)
{
    rwsem_check_magic(sem);
    int c = rwsem_add_count(sem, -1);
    if (c < 0)
        __down_read(sem, c);
    rwsem_check_no_writer(sem);
    sem->readers++;
}

static inline void up_read(struct rw_semaphore* sem)
{
    rwsem_check_magic(sem);
    rwsem_check_no_writer(sem);
    sem->readers--;
    if (rwsem_add_count(sem, 1) == 0)
        __rwsem_wake(sem, 0);
}

static inline void down_write(struct rw_semaphore* sem)
{
    rwsem_check_magic(sem);
    int c = rwsem_add_count(sem, -RWSEM_BIAS);
    if (c != 0)
        __down_write(sem, c);
    sem->writers++;
}

/* The holding writer must be alone: no hand-over in flight, no reader. */
static inline void up_write(struct rw_semaphore* sem)
{
    rwsem_check_magic(sem);
    if (sem->granted)
        __rwsem_invariant_bug(346);
    if (sem->readers)
        __rwsem_invariant_bug(348);
    if (sem->writers != 1)
        __rwsem_invariant_bug(350);
    sem->writers--;
    int c = rwsem_add_count(sem, RWSEM_BIAS);
    if ((unsigned)c < RWSEM_BIAS)
        __rwsem_wake(sem, 1); /* a writer let go: readers first */
}

#endif
