// Kernel I/O vectors: the record's growth and completion count, and the
// pinning and locking of user pages of a kernel thread's own address space.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <ktest_tasks.h>
#include <tamro/block.h>
#include <tamro/iobuf.h>
#include <tamro/memory.h>
#include <tamro/mm_areas.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/syscalls.h>

namespace {

constexpr unsigned long PAGE = PAGE_SIZE;
constexpr unsigned long A = 0x10000000;   // 3 pages read-write, all written
constexpr unsigned long B = A + 3 * PAGE; // 1 page read-only, untouched
constexpr unsigned long N = B + PAGE;     // 1 page without access
constexpr unsigned long HOLE = N + PAGE;  // never mapped
constexpr unsigned long E = 0x10800000;   // 20 pages read-write, untouched
constexpr unsigned long S = 0x20000000;   // 2-page stack that grows down

constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2;
constexpr unsigned long MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_GROWSDOWN = 0x1000;

void yield_now()
{
    sys_sched_yield();
    schedule();
}

bool locked(const page* p) { return p->flags & (1UL << PG_locked); }

// ---- the record ----

int end_io_calls;
void count_end_io(kiobuf*) { end_io_calls++; }

kiobuf* finishing; // completed by the disk queue, as a plugged request would be
int disk_runs;
void finish_on_unplug(void*)
{
    disk_runs++;
    end_kio_request(finishing, 1);
}

struct waiter_scene {
    task_struct* waiter;
    kiobuf* iobuf;
    bool saw_asleep;
};

int completer_main(void* arg)
{
    waiter_scene* w = (waiter_scene*)arg;
    for (int i = 0; i < 1000 && task_on_runqueue(w->waiter); i++)
        yield_now();
    w->saw_asleep = !task_on_runqueue(w->waiter);
    end_kio_request(w->iobuf, 1);
    return 0;
}

KTEST(kiobuf_record)
{
    kiobuf* v[2];
    KEXPECT_EQ(alloc_kiovec(2, v), 0);
    kiobuf* kb = v[0];
    KEXPECT_EQ(kb->array_len, KIO_STATIC_PAGES);
    KEXPECT_TRUE(kb->maplist == kb->map_array);
    KEXPECT_EQ(kb->nr_pages | kb->io_count | kb->error | (int)kb->locked, 0);

    // Growth keeps what was recorded; the inline slots are enough up to 17.
    KEXPECT_EQ(expand_kiobuf(kb, KIO_STATIC_PAGES), 0);
    KEXPECT_TRUE(kb->maplist == kb->map_array);
    for (int i = 0; i < KIO_STATIC_PAGES; i++)
        kb->map_array[i] = mem_map + i;
    KEXPECT_EQ(expand_kiobuf(kb, KIO_STATIC_PAGES + 1), 0);
    KEXPECT_TRUE(kb->maplist != kb->map_array);
    KEXPECT_EQ(kb->array_len, KIO_STATIC_PAGES + 1);
    page** grown = kb->maplist;
    KEXPECT_EQ(expand_kiobuf(kb, 40), 0);
    KEXPECT_TRUE(kb->maplist != grown);
    int same = 0;
    for (int i = 0; i < KIO_STATIC_PAGES; i++)
        same += kb->maplist[i] == mem_map + i;
    KEXPECT_EQ(same, KIO_STATIC_PAGES);
    KEXPECT_EQ(expand_kiobuf(kb, 20), 0);
    KEXPECT_EQ(kb->array_len, 40);

    // The first failure sticks; completion and wake-up at zero only.
    kb->end_io = count_end_io;
    end_io_calls = 0;
    kb->io_count = 4;
    struct {
        int uptodate, error, end_io_calls;
    } blocks[] = {{1, 0, 0}, {0, -EIO, 0}, {0, -EIO, 0}, {1, -EIO, 1}};
    for (auto& b : blocks) {
        end_kio_request(kb, b.uptodate);
        KEXPECT_EQ(kb->error, b.error);
        KEXPECT_EQ(end_io_calls, b.end_io_calls);
    }
    KEXPECT_EQ(kb->io_count, 0);
    kiobuf_wait_for_io(kb); // idle: back at once

    // The wait unplugs the disk queue before it sleeps.
    task_queue_entry unplug = {nullptr, 0, finish_on_unplug, nullptr};
    finishing = kb;
    disk_runs = 0;
    kb->io_count = 1;
    queue_task(&unplug, &tq_disk);
    kiobuf_wait_for_io(kb);
    KEXPECT_EQ(disk_runs, 1);
    KEXPECT_EQ(kb->io_count, 0);
    KEXPECT_EQ(current->state, (long)TASK_RUNNING);

    // A completion from another task wakes a real sleeper.
    waiter_scene w = {current, kb, false};
    end_io_calls = 0;
    kb->io_count = 1;
    int pid = ktest_spawn(completer_main, &w);
    KEXPECT_TRUE(pid > 0);
    if (pid > 0) {
        kiobuf_wait_for_io(kb);
        KEXPECT_TRUE(w.saw_asleep);
        KEXPECT_EQ(end_io_calls, 1);
        int status = -1;
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    }
    KEXPECT_EQ(kb->io_count, 0);
    free_kiovec(2, v);
}

// ---- pinning user pages ----

bool map(unsigned long start, unsigned long len, unsigned long prot, unsigned long flags = 0)
{
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    long r = do_mmap_pgoff(nullptr, start, len, prot, flags | MAP_PRIVATE | MAP_FIXED, 0);
    up(&mm->mmap_sem);
    return r == (long)start;
}

const char* build_space()
{
    mm_struct* mm = mm_struct_alloc();
    if (!mm)
        return "mm_struct_alloc";
    adopt_address_space(mm);
    if (!map(A, 3 * PAGE, PROT_READ | PROT_WRITE) || !map(B, PAGE, PROT_READ) || !map(N, PAGE, 0) ||
        !map(E, 20 * PAGE, PROT_READ | PROT_WRITE) || !map(S, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_GROWSDOWN))
        return "do_mmap_pgoff";
    for (unsigned long a = A; a < B; a += PAGE)
        *(volatile unsigned long*)a = a;
    return nullptr;
}

page* pages_of_a[3];

// Every page of A back at the single reference of its mapping, unlocked.
void expect_a_released()
{
    for (page* p : pages_of_a) {
        KEXPECT_EQ(p->count, 1);
        KEXPECT_TRUE(!locked(p));
    }
}

void pin_and_release(kiobuf* kb)
{
    KEXPECT_EQ(map_user_kiobuf(0, kb, A + 100, 2 * PAGE), 0);
    KEXPECT_EQ(kb->nr_pages, 3);
    KEXPECT_EQ(kb->offset, 100);
    KEXPECT_EQ(kb->length, (int)(2 * PAGE));
    for (int i = 0; i < 3; i++) {
        KEXPECT_TRUE(kb->maplist[i] == pages_of_a[i]);
        KEXPECT_EQ(pages_of_a[i]->count, 2);
    }
    KEXPECT_EQ(map_user_kiobuf(1, kb, A, 4), -EINVAL);
    KEXPECT_EQ(kb->nr_pages, 3);

    kiobuf* v[1] = {kb};
    KEXPECT_EQ(lock_kiovec(1, v, 0), 0);
    KEXPECT_TRUE(kb->locked);
    KEXPECT_TRUE(locked(pages_of_a[0]) && locked(pages_of_a[1]) && locked(pages_of_a[2]));
    KEXPECT_EQ(lock_kiovec(1, v, 0), 0); // already ours
    KEXPECT_EQ(unlock_kiovec(1, v), 0);
    KEXPECT_TRUE(!kb->locked);
    KEXPECT_TRUE(!locked(pages_of_a[0]) && !locked(pages_of_a[1]) && !locked(pages_of_a[2]));

    KEXPECT_EQ(lock_kiovec(1, v, 1), 0);
    unmap_kiobuf(kb); // unlocks as it lets go
    KEXPECT_EQ(kb->nr_pages, 0);
    KEXPECT_TRUE(!kb->locked);
    expect_a_released();
}

void refusals(kiobuf* kb)
{
    struct {
        int rw;
        unsigned long va, len;
        int err;
    } cases[] = {
        {0, B, 4, -EACCES},                       // into read-only memory
        {0, A + 3 * PAGE - 8, 16, -EACCES},       // from A on into B: A's page goes back
        {1, N, 4, -EACCES},                       // no access at all
        {1, A + 2 * PAGE, 2 * PAGE + 8, -EACCES}, // through B into N
        {1, HOLE, 4, -EFAULT},
        {1, 0x100, 4, -EFAULT},                   // below every area, none grows down
        {1, 0x7ffff000, 0x2000, -EFAULT},         // past the user range
        {1, 0xfffff000, 0x2000, -EFAULT},         // wraps
        {0, S - 0x4000000, 4, -EFAULT},           // a stack 64 MB deep
    };
    for (auto& c : cases) {
        KEXPECT_EQ(map_user_kiobuf(c.rw, kb, c.va, c.len), c.err);
        KEXPECT_EQ(kb->nr_pages, 0);
        expect_a_released();
    }
    KEXPECT_EQ(find_vma(current->mm, S)->vm_start, S);

    // Reading B for the device is fine: it pins the zero page.
    page* zero = zero_page_of(B);
    int zero_count = zero->count;
    KEXPECT_EQ(map_user_kiobuf(1, kb, B, 4), 0);
    KEXPECT_TRUE(kb->nr_pages == 1 && kb->maplist[0] == zero);
    unmap_kiobuf(kb);
    KEXPECT_EQ(zero->count, zero_count);

    // A page below the stack grows it.
    KEXPECT_EQ(map_user_kiobuf(0, kb, S - PAGE + 8, 8), 0);
    KEXPECT_EQ(find_vma(current->mm, S - PAGE)->vm_start, S - PAGE);
    KEXPECT_TRUE(kb->nr_pages == 1 && kb->maplist[0] == lookup_user_page(S - PAGE));
    unmap_kiobuf(kb);

    // More than the inline slots: 19 pages for 18 pages' worth at offset 1.
    KEXPECT_EQ(map_user_kiobuf(1, kb, E + 1, 18 * PAGE), 0);
    KEXPECT_EQ(kb->nr_pages, 19);
    KEXPECT_TRUE(kb->array_len >= 19 && kb->maplist != kb->map_array);
    unmap_kiobuf(kb);
}

void lock_conflicts(kiobuf** kbs)
{
    kiobuf *two = kbs[0], *again = kbs[1], *third = kbs[2];
    KEXPECT_EQ(map_user_kiobuf(1, two, A, 2 * PAGE), 0);     // pages 0, 1
    KEXPECT_EQ(map_user_kiobuf(1, again, A + PAGE, 4), 0);   // page 1 again
    KEXPECT_EQ(map_user_kiobuf(1, third, A + 2 * PAGE, 4), 0); // page 2

    auto none_locked = [&] {
        KEXPECT_TRUE(!two->locked && !again->locked && !third->locked);
        KEXPECT_TRUE(!locked(pages_of_a[0]) && !locked(pages_of_a[1]) && !locked(pages_of_a[2]));
    };

    kiobuf* dup[2] = {two, again};
    KEXPECT_EQ(lock_kiovec(2, dup, 0), -EAGAIN);
    none_locked();
    KEXPECT_EQ(lock_kiovec(2, dup, 1), -EINVAL);
    none_locked();

    // A kiobuf locked before the call keeps its locks; the page it holds
    // is busy for the other, which gives up.
    KEXPECT_EQ(lock_kiovec(1, dup, 1), 0);
    KEXPECT_EQ(lock_kiovec(2, dup, 1), -EAGAIN);
    KEXPECT_TRUE(two->locked && !again->locked);
    KEXPECT_TRUE(locked(pages_of_a[0]) && locked(pages_of_a[1]));
    unlock_kiovec(2, dup);
    none_locked();

    // A page locked by someone else: this call's locks are undone, the
    // other holder's lock stays.
    pages_of_a[2]->flags |= 1UL << PG_locked;
    kiobuf* busy[2] = {two, third};
    KEXPECT_EQ(lock_kiovec(2, busy, 1), -EAGAIN);
    KEXPECT_TRUE(!two->locked && !third->locked);
    KEXPECT_TRUE(!locked(pages_of_a[0]) && !locked(pages_of_a[1]) && locked(pages_of_a[2]));
    pages_of_a[2]->flags &= ~(1UL << PG_locked);
    KEXPECT_EQ(lock_kiovec(2, busy, 0), 0);
    KEXPECT_TRUE(locked(pages_of_a[0]) && locked(pages_of_a[1]) && locked(pages_of_a[2]));

    // Freeing unlocks but leaves the references to their owner.
    unmap_kiobuf(again);
    free_kiovec(2, busy);
    none_locked();
    KEXPECT_EQ(pages_of_a[0]->count, 2);
    for (page* p : pages_of_a)
        __free_page(p);
    expect_a_released();
}

int pinner_main(void* arg)
{
    const char** error = (const char**)arg;
    *error = build_space();
    if (*error)
        return 1;
    for (int i = 0; i < 3; i++)
        pages_of_a[i] = lookup_user_page(A + i * PAGE);
    kiobuf* kbs[3];
    if (alloc_kiovec(3, kbs)) {
        *error = "alloc_kiovec";
        return 1;
    }
    pin_and_release(kbs[0]);
    refusals(kbs[0]);
    lock_conflicts(kbs);
    free_kiovec(1, &kbs[1]);
    KEXPECT_EQ(current->mm->mmap_sem.count, 1);
    return 0;
}

} // namespace

KTEST(kiobuf_pins_user_pages)
{
    kiobuf* kb[1];
    KEXPECT_EQ(alloc_kiovec(1, kb), 0);
    KEXPECT_EQ(map_user_kiobuf(1, kb[0], A, 4), -EFAULT); // this thread has no address space of its own
    free_kiovec(1, kb);

    const char* error = nullptr;
    int pid = ktest_spawn(pinner_main, &error);
    KEXPECT_TRUE(pid > 0);
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    KEXPECT_EQ(status, 0);
    if (error)
        ktest_fail(__FILE__, __LINE__, error);
}
