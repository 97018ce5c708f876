// Access to another task's memory between kernel threads: a target builds
// an address space of its own (and forks a child that shares its pages
// copy-on-write), a tracer reads and writes it through access_task_memory,
// and the target then checks through its own user addresses that it sees
// exactly what the tracer left. The tracer keeps a model of the target's
// first five pages; every transfer is checked against it.
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <ktest_tasks.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/task_memory.h>

namespace {

constexpr unsigned long PAGE = PAGE_SIZE;
constexpr unsigned long A = 0x10000000;    // 4 pages read-write; pages 0 and 3 filled by the target
constexpr unsigned long B = A + 4 * PAGE;  // 1 page, filled, then read-only; right after A
constexpr unsigned long HOLE = B + PAGE;   // never mapped
constexpr unsigned long D = 0x10400000;    // 2 pages read-write under a page table of their own
constexpr unsigned long S = 0x20000000;    // 2-page stack area that grows down; far from the rest
constexpr unsigned long MODEL = 5 * PAGE;  // A and B

constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2;
constexpr unsigned long MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_GROWSDOWN = 0x1000;

struct scene {
    ktest_gate built;    // target -> tracer: space ready, mmap_sem held
    ktest_gate traced;   // tracer -> target: done
    ktest_gate child_ready; // child -> target: has its own copy
    ktest_gate child_go;    // target -> child: exit
    task_struct* target = nullptr;
    int target_pid = 0, tracer_pid = 0, child_pid = 0;
    const char* setup_error = nullptr;
    volatile bool tracer_started = false, tracer_read = false;
    volatile int tracer_known = 0;
};

scene* sc;
unsigned char model[MODEL];    // what A..HOLE should hold
unsigned char big[MODEL + 16]; // large transfers

inline unsigned long peek(unsigned long a)
{
    unsigned long v = *(volatile unsigned long*)a;
    __asm__ __volatile__("" ::: "memory");
    return v;
}
inline void poke(unsigned long a, unsigned long v)
{
    *(volatile unsigned long*)a = v;
    __asm__ __volatile__("" ::: "memory");
}

unsigned long pattern(unsigned long a) { return (a * 2654435761UL) ^ 0x5a5aa5a5UL; }

void yield_now()
{
    sys_sched_yield();
    schedule();
}

void run_until_asleep(int pid)
{
    task_struct* p = find_task_by_pid(pid);
    for (int i = 0; i < 1000 && p && task_on_runqueue(p); i++)
        yield_now();
}

unsigned long pte_of(mm_struct* mm, unsigned long a)
{
    unsigned long* pmd = pgd_entry(mm->pgd, a);
    return pmd_none(*pmd) || pmd_bad(*pmd) ? 0 : *pte_offset(pmd, a);
}

unsigned long zero_frame(unsigned long a) { return __pa(zero_page_address(a)) >> PAGE_SHIFT; }

// ---- the target and its child ----

bool map(unsigned long start, unsigned long len, unsigned long prot, unsigned long flags = 0)
{
    mm_struct* mm = current->mm;
    down(&mm->mmap_sem);
    long r = do_mmap_pgoff(nullptr, start, len, prot, flags | MAP_PRIVATE | MAP_FIXED, 0);
    up(&mm->mmap_sem);
    return r == (long)start;
}

void fill(unsigned long start, unsigned long len)
{
    for (unsigned long a = start; a < start + len; a += 4) {
        unsigned long v = pattern(a);
        poke(a, v);
        memcpy(model + (a - A), &v, 4);
    }
}

const char* build_space()
{
    mm_struct* mm = mm_struct_alloc();
    if (!mm)
        return "mm_struct_alloc";
    adopt_address_space(mm);
    if (!map(A, 5 * PAGE, PROT_READ | PROT_WRITE) || !map(S, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_GROWSDOWN) ||
        !map(D, 2 * PAGE, PROT_READ | PROT_WRITE))
        return "do_mmap_pgoff";
    memset(model, 0, sizeof model);
    fill(A, PAGE);
    fill(A + 3 * PAGE, PAGE);
    fill(B, PAGE);
    if (sys_mprotect(B, PAGE, PROT_READ))
        return "mprotect";
    vm_area_struct* a = find_vma(mm, A);
    vm_area_struct* b = find_vma(mm, B);
    if (!a || a->vm_start != A || a->vm_end != B || !b || b->vm_start != B || b->vm_end != HOLE ||
        (b->vm_flags & VM_WRITE) || find_vma(mm, HOLE) == nullptr || find_vma(mm, HOLE)->vm_start != D)
        return "unexpected areas";
    return nullptr;
}

// Kernel threads share their creator's space; the child then takes a
// fork-time copy of it for its own, as fork would.
int child_main(void*)
{
    mm_struct* shared = current->mm;
    mm_struct* own = mm_struct_alloc();
    if (!own || copy_address_space(own, shared)) {
        sc->setup_error = "copy_address_space";
        if (own)
            mm_struct_put(own);
        sc->child_ready.open();
        return 1;
    }
    unsigned long flags = local_irq_save();
    current->mm = own;
    current->active_mm = own;
    switch_mm_context(own);
    local_irq_restore(flags);
    mm_struct_put(shared);
    sc->child_ready.open();
    sc->child_go.pass();
    return 0;
}

int target_main(void*)
{
    sc->target = current;
    sc->setup_error = build_space();
    mm_struct* mm = current->mm;
    if (!sc->setup_error) {
        // The child shares every page copy-on-write, B included.
        sc->child_pid = ktest_spawn(child_main, nullptr);
        if (sc->child_pid < 0)
            sc->setup_error = "kernel_thread";
        else
            sc->child_ready.pass();
    }

    if (sc->setup_error) {
        sc->built.open();
        return 1;
    }

    // The tracer must wait for the semaphore: change a word while it
    // sleeps there, and it has to see the change. The page is made ours
    // first (the fork made it copy-on-write): a fault would need the
    // semaphore we hold.
    poke(A, peek(A));
    down(&mm->mmap_sem);
    sc->built.open();
    while (!sc->tracer_started || !sc->tracer_known)
        yield_now();
    run_until_asleep(sc->tracer_pid);
    KEXPECT_TRUE(!sc->tracer_read);
    unsigned long v = 0xfeedf00d;
    poke(A, v);
    memcpy(model, &v, 4);
    up(&mm->mmap_sem);

    sc->traced.pass();
    // Our own view through the TLB matches what the tracer left.
    int wrong = 0;
    for (unsigned long a = A; a < HOLE; a += 4) {
        unsigned long want;
        memcpy(&want, model + (a - A), 4);
        if (peek(a) != want)
            wrong++;
    }
    KEXPECT_EQ(wrong, 0);
    KEXPECT_EQ(peek(S - PAGE + 12), 0x57ac4ul);
    KEXPECT_EQ(peek(D + 4), 0xd00dul);
    if (sc->child_pid > 0) {
        sc->child_go.open();
        int status = -1;
        KEXPECT_EQ(ktest_wait(sc->child_pid, &status), (long)sc->child_pid);
        KEXPECT_EQ(status, 0);
    }
    return wrong ? 1 : 0;
}

// ---- the tracer ----

// One transfer against the model: the count, and for reads the bytes.
void expect_read(task_struct* t, unsigned long addr, int len, int want)
{
    KEXPECT_EQ(access_task_memory(t, addr, big, len, 0), want);
    if (want > 0 && addr >= A && addr + want <= A + MODEL)
        KEXPECT_EQ(memcmp(big, model + (addr - A), want), 0);
}

void expect_write(task_struct* t, unsigned long addr, int len, int want)
{
    for (int i = 0; i < len; i++)
        big[i] = (unsigned char)(addr + i * 13 + 1);
    KEXPECT_EQ(access_task_memory(t, addr, big, len, 1), want);
    if (want > 0 && addr >= A && addr + want <= A + MODEL)
        memcpy(model + (addr - A), big, want);
}

int tracer_main(void*)
{
    sc->built.pass();
    if (sc->setup_error)
        return 1;
    task_struct* t = sc->target;
    mm_struct* mm = t->mm;
    sc->tracer_started = true;

    // Blocks on the target's mmap_sem until it lets go.
    expect_read(t, A, 16, 16);
    sc->tracer_read = true;
    KEXPECT_EQ(mm->mmap_sem.count, 1);

    // Untouched anonymous memory reads as the zero page, which is not the
    // task's own page: nothing is transferred, but the page is now mapped.
    expect_read(t, A + PAGE, 4, 0);
    KEXPECT_EQ(pte_frame(pte_of(mm, A + PAGE)), zero_frame(A + PAGE));
    expect_read(t, A + PAGE - 4, 8, 4); // up to where the zero page begins

    // Writes fault pages in: a page never touched, and the zero page.
    unsigned long rss = mm->rss, target_flt = t->min_flt, own_flt = current->min_flt;
    expect_write(t, A + 2 * PAGE + 100, 16, 16);
    unsigned long pte = pte_of(mm, A + 2 * PAGE);
    KEXPECT_TRUE(frame_is_counted(pte_frame(pte)) && pte_write(pte) && pte_dirty(pte));
    KEXPECT_EQ(mm->rss, rss + 1);
    KEXPECT_EQ(t->min_flt, target_flt + 1); // charged to the target
    KEXPECT_EQ(current->min_flt, own_flt);
    expect_write(t, A + PAGE - 4, 8, 8);
    KEXPECT_NE(pte_frame(pte_of(mm, A + PAGE)), zero_frame(A + PAGE));
    expect_read(t, A + PAGE - 8, 64, 64); // the copied zero page is clear beyond the write

    // Read-only B, shared with the child: the target gets a copy of its
    // own and the child keeps the original.
    mm_struct* child_mm = find_task_by_pid(sc->child_pid)->mm;
    KEXPECT_EQ(pte_frame(pte_of(mm, B)), pte_frame(pte_of(child_mm, B)));
    expect_write(t, B + 8, 8, 8);
    KEXPECT_NE(pte_frame(pte_of(mm, B)), pte_frame(pte_of(child_mm, B)));
    KEXPECT_TRUE(!(find_vma(mm, B)->vm_flags & VM_WRITE));
    expect_read(t, B, 32, 32);
    unsigned long original[2];
    KEXPECT_EQ(access_task_memory(find_task_by_pid(sc->child_pid), B + 8, original, 8, 0), 8);
    KEXPECT_EQ(original[0], pattern(B + 8));
    KEXPECT_EQ(original[1], pattern(B + 12));

    // Ranges across pages and areas.
    struct {
        unsigned long addr;
        int len, want;
        bool write;
    } ranges[] = {
        {A + 3 * PAGE - 6, 12, 12, true}, // page 2 into page 3
        {B - 4, 8, 8, false},             // area A into the adjacent B
        {B - 2, 4, 4, true},              // and writing across, into read-only B
        {HOLE - 4, 8, 4, false},          // B into the hole: B's bytes only
        {HOLE - 3, 7, 3, true},
        {A + 100, (int)MODEL, (int)MODEL - 100, false}, // everything, up to the hole
    };
    for (auto& r : ranges) {
        if (r.write)
            expect_write(t, r.addr, r.len, r.want);
        else
            expect_read(t, r.addr, r.len, r.want);
    }

    // Nothing to transfer.
    struct {
        task_struct* task;
        unsigned long addr;
        int len;
    } nothing[] = {
        {t, HOLE, 4}, {t, HOLE + PAGE - 2, 4}, {t, 0, 4}, {t, 0x7ffffffc, 4}, {t, 0x80000000, 4},
        {t, 0xfffffffc, 8}, {t, A, 0}, {t, A, -5}, {current, A, 4}, {nullptr, A, 4},
    };
    for (auto& n : nothing) {
        KEXPECT_EQ(access_task_memory(n.task, n.addr, big, n.len, 0), 0);
        KEXPECT_EQ(access_task_memory(n.task, n.addr, big, n.len, 1), 0);
    }

    // A write below the stack grows it.
    unsigned long v = 0x57ac4;
    KEXPECT_EQ(access_task_memory(t, S - PAGE + 12, &v, 4, 1), 4);
    KEXPECT_EQ(find_vma(mm, S - PAGE)->vm_start, S - PAGE);

    // A directory entry pointing nowhere fails once and is repaired.
    unsigned long* pmd = pgd_entry(mm->pgd, D);
    KEXPECT_TRUE(pmd_none(*pmd));
    *pmd = 0x1000;
    KEXPECT_EQ(access_task_memory(t, D, big, 4, 0), 0);
    KEXPECT_TRUE(pmd_none(*pmd));
    v = 0xd00d;
    KEXPECT_EQ(access_task_memory(t, D + 4, &v, 4, 1), 4);

    // A frame beyond the page records is not the task's memory.
    unsigned long* slot = pte_offset(pmd, D + PAGE);
    *slot = mk_pte_frame(max_mapnr + 16, PAGE_SHARED | PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
    KEXPECT_EQ(access_task_memory(t, D + PAGE, big, 4, 0), 0);
    KEXPECT_EQ(access_task_memory(t, D + PAGE, big, 4, 1), 0);
    *slot = 0; // never in the TLB: nobody touched it through the page table

    KEXPECT_EQ(mm->mmap_sem.count, 1);
    sc->traced.open();
    return 0;
}

} // namespace

KTEST(task_memory_between_threads)
{
    scene s;
    sc = &s;
    s.target_pid = ktest_spawn(target_main, nullptr);
    s.tracer_pid = ktest_spawn(tracer_main, nullptr);
    s.tracer_known = 1;
    KEXPECT_TRUE(s.target_pid > 0 && s.tracer_pid > 0);
    int status = -1;
    KEXPECT_EQ(ktest_wait(s.tracer_pid, &status), (long)s.tracer_pid);
    KEXPECT_EQ(status, 0);
    KEXPECT_EQ(ktest_wait(s.target_pid, &status), (long)s.target_pid);
    KEXPECT_EQ(status, 0);
    if (s.setup_error)
        ktest_fail(__FILE__, __LINE__, s.setup_error);
    sc = nullptr;
}
