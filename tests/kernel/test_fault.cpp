// Page faults on the running machine: a test address space of our own is
// made the current task's, and the kernel touches its user addresses
// directly (in kernel mode they go through the TLB like a program's).
// Covered: the TLB handlers' fast paths, demand-zero pages and the zero
// page, copy-on-write after the fork-time copy, stack growth, the signals a
// program would get (through frames that claim user mode), the copy
// routines' fix-ups, the page-table cache and the range operations; then
// the cost of refills and minor faults.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_traps.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/sysinfo.h>

namespace {

constexpr unsigned long BASE = 0x00400000;  // areas of the tests
constexpr unsigned long HOLE = 0x00500000;  // never mapped
constexpr unsigned long STACK = 0x00800000; // top of a stack area
constexpr unsigned long ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long ANON_RO = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long ANON_NONE = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

// An address space with a few areas, made the current task's between
// enter() and leave(). Its pages and tables are released at the end.
struct Space {
    mm_struct mm = {};
    vm_area_struct areas[4] = {};
    int nareas = 0;
    bool entered = false;
    mm_struct *saved_mm = nullptr, *saved_active = nullptr;

    Space()
    {
        mm.pgd = pgd_alloc();
        mm.users = 1;
        mm.count = 1000; // never dropped to zero by a switch
        sema_init(&mm.mmap_sem, 1);
    }
    ~Space()
    {
        if (entered)
            leave();
        for (int i = 0; i < nareas; i++)
            zap_page_range(&mm, areas[i].vm_start, areas[i].vm_end - areas[i].vm_start);
        clear_page_tables(&mm, 0, USER_PTRS_PER_PGD);
        flush_tlb_mm(&mm);
        pgd_free(mm.pgd);
    }
    // Areas are added in address order.
    vm_area_struct* add(unsigned long start, unsigned long end, unsigned long flags)
    {
        vm_area_struct* a = &areas[nareas];
        a->vm_mm = &mm;
        a->vm_start = start;
        a->vm_end = end;
        a->vm_flags = flags;
        a->vm_page_prot = protection_map[flags & 0xf];
        a->vm_pgoff = start >> PAGE_SHIFT;
        if (nareas)
            areas[nareas - 1].vm_next = a;
        else
            mm.mmap = a;
        nareas++;
        mm.map_count++;
        mm.total_vm += (end - start) >> PAGE_SHIFT;
        return a;
    }
    void enter()
    {
        saved_mm = current->mm;
        saved_active = current->active_mm;
        current->mm = &mm;
        current->active_mm = &mm;
        switch_mm_context(&mm);
        entered = true;
    }
    void leave()
    {
        current->mm = saved_mm;
        current->active_mm = saved_active;
        switch_mm_context(saved_active);
        entered = false;
    }
    // The entry of an address, 0 without a table.
    unsigned long pte(unsigned long address)
    {
        unsigned long* pmd = pgd_entry(mm.pgd, address);
        return pmd_none(*pmd) ? 0 : *pte_offset(pmd, address);
    }
    unsigned long* pte_slot(unsigned long address) { return pte_alloc(pgd_entry(mm.pgd, address), address); }
};

// An access that faults runs kernel code the compiler does not see: the
// barriers keep it from caching what that code changes.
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

unsigned long zero_frame(unsigned long address)
{
    return __pa(zero_page_address(address)) >> PAGE_SHIFT;
}

bool page_is_zero(const void* p)
{
    const unsigned long* w = (const unsigned long*)p;
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        if (w[i])
            return false;
    return true;
}

} // namespace

KTEST(fault_read_maps_zero_page_and_write_copies_it)
{
    Space s;
    s.add(BASE, BASE + 4 * PAGE_SIZE, ANON_RW);
    s.enter();
    (void)peek(BASE + 3 * PAGE_SIZE); // hangs the page table first

    unsigned long free_before = nr_free_pages(), rss = s.mm.rss, min_flt = current->min_flt;
    KEXPECT_EQ(peek(BASE + 8), 0ul);
    unsigned long pte = s.pte(BASE);
    KEXPECT_EQ(pte_frame(pte), zero_frame(BASE));
    KEXPECT_TRUE(!pte_write(pte));
    KEXPECT_TRUE((pte & (PTE_ACCESSED | PTE_VALID)) == (PTE_ACCESSED | PTE_VALID)); // the retry's fast path
    KEXPECT_EQ(nr_free_pages(), free_before);
    KEXPECT_EQ(s.mm.rss, rss);
    KEXPECT_EQ(current->min_flt, min_flt);

    poke(BASE + 8, 0x12345678);
    pte = s.pte(BASE);
    KEXPECT_NE(pte_frame(pte), zero_frame(BASE));
    KEXPECT_TRUE(pte_write(pte) && (pte & PTE_DIRTY) && (pte & PTE_VALID));
    KEXPECT_EQ(s.mm.rss, rss + 1);
    KEXPECT_EQ(current->min_flt, min_flt + 1);
    KEXPECT_EQ(peek(BASE + 8), 0x12345678ul);
    KEXPECT_EQ(peek(BASE + 12), 0ul);
    KEXPECT_TRUE(page_is_zero((void*)zero_page_address(BASE)));
    KEXPECT_EQ(zero_page_of(BASE)->count, 0);

    // A first write to an untouched page: a cleared page at once.
    poke(BASE + PAGE_SIZE + 4, 7);
    pte = s.pte(BASE + PAGE_SIZE);
    KEXPECT_TRUE(frame_is_counted(pte_frame(pte)) && pte_write(pte));
    KEXPECT_EQ(peek(BASE + PAGE_SIZE), 0ul);
    KEXPECT_EQ(peek(BASE + PAGE_SIZE + 4), 7ul);
    KEXPECT_EQ(s.mm.rss, rss + 2);
}

// The TLB handlers settle a present entry without a frame: with no area
// at the address, any trip to do_page_fault would end in the copy
// routine's fix-up instead.
KTEST(fault_fast_paths_set_only_the_bits)
{
    Space s;
    s.enter();
    page* p = alloc_page(ALLOC_KERNEL);
    struct {
        const char* what;
        unsigned long prot;
        bool read, write; // read first, then write
        bool done;
        unsigned long bits; // expected afterwards
    } cases[] = {
        {"load", PAGE_SHARED, true, false, true, PTE_ACCESSED | PTE_VALID},
        {"store", PAGE_SHARED, false, true, true, PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY},
        {"load, then store through the clean entry", PAGE_SHARED, true, true, true,
         PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY},
        {"load of an unreadable page", PAGE_NONE, true, false, false, 0},
        {"store to a read-only page", PAGE_READONLY, false, true, false, 0},
        {"store after a load, read-only", PAGE_READONLY, true, true, false, PTE_ACCESSED | PTE_VALID},
    };
    unsigned long* slot = s.pte_slot(HOLE);
    for (auto& c : cases) {
        memset(page_address(p), 0x5a, PAGE_SIZE);
        *slot = mk_pte(p, c.prot);
        flush_tlb_mm(&s.mm);
        unsigned long v = 0;
        unsigned long left = 0;
        if (c.read)
            left += copy_from_user(&v, (void*)HOLE, 4);
        if (c.write)
            left += copy_to_user((void*)HOLE, &v, 4);
        if ((left == 0) != c.done)
            printk("ktest: fast path case \"%s\": %lu bytes left\n", c.what, left);
        KEXPECT_EQ(left == 0, c.done);
        KEXPECT_EQ(*slot & ~(unsigned long)(PTE_GLOBAL | PTE_DIRTY | PTE_VALID | PTE_ACCESSED | PTE_MODIFIED),
                   mk_pte(p, c.prot));
        KEXPECT_EQ(*slot & (PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY), c.bits);
        if (c.read && c.done)
            KEXPECT_EQ(v, 0x5a5a5a5aul);
    }
    *slot = 0;
    flush_tlb_mm(&s.mm);
    __free_page(p);
}

KTEST(fault_copy_on_write_after_fork_copy)
{
    Space parent;
    vm_area_struct* a = parent.add(BASE, BASE + 2 * PAGE_SIZE, ANON_RW);
    parent.enter();
    poke(BASE, 0xaaaa);
    poke(BASE + PAGE_SIZE, 0xbbbb);
    page* first = pte_page(parent.pte(BASE));
    KEXPECT_EQ(first->count, 1);

    Space child;
    child.add(BASE, BASE + 2 * PAGE_SIZE, ANON_RW);
    child.mm.rss = parent.mm.rss;
    KEXPECT_EQ(copy_page_range(&child.mm, &parent.mm, a), 0);
    flush_tlb_mm(&parent.mm);
    KEXPECT_EQ(first->count, 2);
    const unsigned long both[] = {BASE, BASE + PAGE_SIZE};
    for (unsigned long addr : both) {
        KEXPECT_EQ(pte_frame(child.pte(addr)), pte_frame(parent.pte(addr)));
        KEXPECT_TRUE(!pte_write(parent.pte(addr)) && !pte_write(child.pte(addr)));
        KEXPECT_TRUE(!(child.pte(addr) & (PTE_VALID | PTE_ACCESSED)));
    }

    // The first writer gets a copy ...
    poke(BASE, 0xa1);
    KEXPECT_NE(pte_page(parent.pte(BASE)), first);
    KEXPECT_EQ(first->count, 1);
    KEXPECT_EQ(pte_page(child.pte(BASE)), first);
    parent.leave();

    // ... and the other, now alone with the page, writes in place.
    child.enter();
    KEXPECT_EQ(peek(BASE), 0xaaaaul);
    poke(BASE, 0xc1);
    KEXPECT_EQ(pte_page(child.pte(BASE)), first);
    KEXPECT_TRUE(pte_write(child.pte(BASE)));
    KEXPECT_EQ(peek(BASE + PAGE_SIZE), 0xbbbbul);
    child.leave();

    parent.enter();
    KEXPECT_EQ(peek(BASE), 0xa1ul);
    KEXPECT_EQ(peek(BASE + PAGE_SIZE), 0xbbbbul);
    KEXPECT_EQ(parent.mm.rss, 2ul);
    KEXPECT_EQ(child.mm.rss, 2ul);
}

KTEST(fault_zero_page_shared_by_fork_copy)
{
    Space parent;
    vm_area_struct* a = parent.add(BASE, BASE + PAGE_SIZE, ANON_RW);
    parent.enter();
    KEXPECT_EQ(peek(BASE), 0ul);
    Space child;
    child.add(BASE, BASE + PAGE_SIZE, ANON_RW);
    KEXPECT_EQ(copy_page_range(&child.mm, &parent.mm, a), 0);
    flush_tlb_mm(&parent.mm);
    KEXPECT_EQ(pte_frame(child.pte(BASE)), zero_frame(BASE));
    KEXPECT_EQ(zero_page_of(BASE)->count, 0); // no references on it
    parent.leave();

    child.enter();
    poke(BASE + 16, 3);
    KEXPECT_NE(pte_frame(child.pte(BASE)), zero_frame(BASE));
    KEXPECT_EQ(peek(BASE), 0ul);
    KEXPECT_EQ(child.mm.rss, 1ul);
    child.leave();
    KEXPECT_TRUE(page_is_zero((void*)zero_page_address(BASE)));
    KEXPECT_EQ(pte_frame(parent.pte(BASE)), zero_frame(BASE));
}

KTEST(fault_stack_grows_down_to_the_access)
{
    Space s;
    vm_area_struct* stack = s.add(STACK - 2 * PAGE_SIZE, STACK, ANON_RW | VM_GROWSDOWN);
    s.enter();
    unsigned long total = s.mm.total_vm, pgoff = stack->vm_pgoff;
    poke(STACK - 5 * PAGE_SIZE + 12, 99);
    KEXPECT_EQ(stack->vm_start, STACK - 5 * PAGE_SIZE);
    KEXPECT_EQ(s.mm.total_vm, total + 3);
    KEXPECT_EQ(stack->vm_pgoff, pgoff - 3);
    KEXPECT_EQ(peek(STACK - 5 * PAGE_SIZE + 12), 99ul);
}

namespace {

// Runs do_page_fault for a frame that claims user mode and returns the
// SIGSEGV or SIGBUS it queued (signal 0 when none), with its information.
struct fault_result {
    int sig, code;
    unsigned long addr;
};

fault_result user_fault(unsigned long address, int write)
{
    trap_frame f = {};
    f.status = ST0_KSU_USER | ST0_CU0;
    f.epc = BASE;
    signal_set saved_blocked = current->blocked;
    do_page_fault(&f, write, address);
    fault_result r = {0, 0, 0};
    signal_set others;
    for (auto& w : others.sig)
        w = ~0u;
    sig_del(&others, SIGSEGV);
    sig_del(&others, SIGBUS);
    siginfo info = {};
    unsigned long flags = local_irq_save();
    r.sig = dequeue_signal(&others, &info);
    current->blocked = saved_blocked;
    recalc_sigpending(current);
    local_irq_restore(flags);
    r.code = info.si_code;
    r.addr = (unsigned long)info.si_addr;
    return r;
}

} // namespace

KTEST(fault_signals_a_program_would_get)
{
    Space s;
    s.add(BASE, BASE + PAGE_SIZE, ANON_RO);
    s.add(BASE + PAGE_SIZE, BASE + 2 * PAGE_SIZE, ANON_NONE);
    vm_area_struct* stack = s.add(STACK - PAGE_SIZE, STACK, ANON_RW | VM_GROWSDOWN);
    s.enter();
    rlimit saved = current->rlim[RLIMIT_STACK];
    current->rlim[RLIMIT_STACK].rlim_cur = 4 * PAGE_SIZE;

    struct {
        const char* what;
        unsigned long address;
        int write, sig, code;
    } cases[] = {
        {"nothing mapped", HOLE + 0x10, 0, SIGSEGV, 1},
        {"store to a read-only area", BASE + 4, 1, SIGSEGV, 2},
        {"load from a no-access area", BASE + PAGE_SIZE + 8, 0, SIGSEGV, 2},
        {"stack within the limit", STACK - 4 * PAGE_SIZE, 1, 0, 0},
        {"one page beyond the stack limit", STACK - 5 * PAGE_SIZE + 4, 0, SIGSEGV, 1},
        {"load from a read-only area", BASE + 4, 0, 0, 0},
    };
    for (auto& c : cases) {
        current->thread.error_code = 7;
        fault_result r = user_fault(c.address, c.write);
        if (r.sig != c.sig || r.code != c.code)
            printk("ktest: user fault \"%s\": signal %d code %d\n", c.what, r.sig, r.code);
        KEXPECT_EQ(r.sig, c.sig);
        KEXPECT_EQ(r.code, c.code);
        if (c.sig == SIGSEGV) {
            KEXPECT_EQ(r.addr, c.address);
            KEXPECT_EQ(current->thread.cp0_badvaddr, c.address);
            KEXPECT_EQ(current->thread.error_code, (unsigned long)c.write);
        }
    }
    KEXPECT_EQ(stack->vm_start, STACK - 4 * PAGE_SIZE);
    KEXPECT_TRUE(pte_present(s.pte(STACK - 4 * PAGE_SIZE)));
    current->rlim[RLIMIT_STACK] = saved;
}

KTEST(fault_copy_routines_take_their_fixups)
{
    Space s;
    s.add(BASE, BASE + PAGE_SIZE, ANON_RO);
    s.enter();
    char buf[16] = "abcdefghijklmno";
    // Nothing mapped: the whole count is left, and the log names the task.
    KEXPECT_EQ(copy_to_user((void*)(HOLE + 2), buf, 16), 16ul);
    char line[64];
    snprintf(line, sizeof line, "%s: Exception at [<", current->comm);
    KEXPECT_TRUE(ktest_log_contains(line));
    int v = 5;
    KEXPECT_EQ(get_user(v, (int*)HOLE), -EFAULT);
    // A read-only area: reads work, writes fail.
    KEXPECT_EQ(copy_from_user(buf, (void*)BASE, 16), 0ul);
    KEXPECT_EQ(buf[0], 0);
    KEXPECT_EQ(put_user(1, (int*)(BASE + 4)), -EFAULT);
    // A copy that runs off the end of the area stops there.
    KEXPECT_EQ(copy_from_user(buf, (void*)(BASE + PAGE_SIZE - 6), 16), 10ul);
}

KTEST(fault_page_table_cache_trims_to_its_low_mark)
{
    trim_pgt_cache(0, 0);
    KEXPECT_EQ(pgt_cache_count, 0ul);
    for (int i = 0; i < 60; i++) {
        unsigned long* t = (unsigned long*)__get_free_page(ALLOC_KERNEL);
        clear_page(t);
        free_pte_fast(t);
    }
    KEXPECT_EQ(pgt_cache_count, 60ul);
    unsigned long free_before = nr_free_pages();
    KEXPECT_EQ(trim_pgt_cache(25, 50), 35);
    KEXPECT_EQ(pgt_cache_count, 25ul);
    KEXPECT_EQ(nr_free_pages(), free_before + 35);
    KEXPECT_EQ(trim_pgt_cache(25, 50), 0); // not above the high mark

    // A cached table comes back empty; a cached directory as fresh.
    unsigned long* t = get_pte_fast();
    KEXPECT_TRUE(t && page_is_zero(t));
    free_pte_fast(t);
    unsigned long* dir = pgd_alloc();
    pgd_free(dir);
    KEXPECT_EQ(pgd_alloc(), dir);
    KEXPECT_EQ(dir[0], (unsigned long)invalid_pte_table);
    KEXPECT_EQ(dir[511], (unsigned long)invalid_pte_table);
    KEXPECT_EQ(memcmp(dir + 512, swapper_pg_dir + 512, 512 * 4), 0);
    pgd_free(dir);
    trim_pgt_cache(0, 0);
    KEXPECT_EQ(pgt_cache_count, 0ul);
}

KTEST(fault_zap_and_clear_give_everything_back)
{
    Space s;
    s.add(BASE, BASE + 3 * PAGE_SIZE, ANON_RW);
    s.enter();
    for (int i = 0; i < 3; i++)
        poke(BASE + i * PAGE_SIZE, i + 1);
    KEXPECT_EQ(s.mm.rss, 3ul);
    unsigned long free_before = nr_free_pages();
    zap_page_range(&s.mm, BASE + PAGE_SIZE, PAGE_SIZE);
    flush_tlb_mm(&s.mm);
    KEXPECT_EQ(s.mm.rss, 2ul);
    KEXPECT_EQ(s.pte(BASE + PAGE_SIZE), 0ul);
    KEXPECT_EQ(nr_free_pages(), free_before + 1);
    KEXPECT_EQ(peek(BASE + PAGE_SIZE), 0ul); // faulted again: the zero page
    KEXPECT_EQ(peek(BASE + 2 * PAGE_SIZE), 3ul);

    zap_page_range(&s.mm, BASE, 3 * PAGE_SIZE);
    flush_tlb_mm(&s.mm);
    KEXPECT_EQ(s.mm.rss, 0ul);
    unsigned long cached = pgt_cache_count;
    clear_page_tables(&s.mm, pgd_index(BASE), 1);
    KEXPECT_TRUE(pmd_none(s.mm.pgd[pgd_index(BASE)]));
    KEXPECT_EQ(pgt_cache_count, cached + 1);
}

KTEST(fault_bad_directory_entries_are_repaired)
{
    Space s;
    s.add(BASE, BASE + PAGE_SIZE, ANON_RW);
    s.enter();
    unsigned long* pmd = pgd_entry(s.mm.pgd, BASE);
    // A fault needing a table under a broken entry fails and leaves the
    // entry on the bad page table.
    *pmd = 0x12345000;
    KEXPECT_EQ(handle_mm_fault(current, &s.areas[0], BASE, 1), -1);
    KEXPECT_TRUE(ktest_log_contains("Bad pmd in pte_alloc: 12345000"));
    KEXPECT_EQ(*pmd, (unsigned long)get_bad_pte_table());
    KEXPECT_EQ(pte_frame(s.pte(BASE)), pte_frame(bad_page_pte()));
    KEXPECT_EQ(bad_page_pte() & 0x3fff, (unsigned long)PAGE_BAD);
    // Walks that only clear report and forget one.
    *pmd = 0x00001000;
    zap_page_range(&s.mm, BASE, PAGE_SIZE);
    KEXPECT_TRUE(ktest_log_contains("bad pmd 0000000000001000."));
    KEXPECT_TRUE(pmd_none(*pmd));
}

KTEST(fault_range_operations)
{
    Space s;
    s.add(BASE, BASE + 4 * PAGE_SIZE, ANON_RW);
    s.enter();
    // Ordinary RAM is never remapped; device memory beyond it is.
    page* p = alloc_page(ALLOC_KERNEL);
    KEXPECT_EQ(remap_page_range(BASE, __pa(page_address(p)), PAGE_SIZE, PAGE_SHARED), 0);
    KEXPECT_EQ(s.pte(BASE), 0ul);
    unsigned long device = max_mapnr << PAGE_SHIFT;
    KEXPECT_EQ(remap_page_range(BASE + PAGE_SIZE, device, PAGE_SIZE, PAGE_SHARED | PTE_UNCACHED), 0);
    KEXPECT_EQ(s.pte(BASE + PAGE_SIZE), mk_pte_phys(device, PAGE_SHARED | PTE_UNCACHED));
    __free_page(p);
    // Zero-mapping shares the zero page read-only, over what was there.
    KEXPECT_EQ(zeromap_page_range(BASE + PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SHARED), 0);
    KEXPECT_TRUE(ktest_log_contains("forget_pte: old mapping existed!"));
    const unsigned long zeroed[] = {BASE + PAGE_SIZE, BASE + 2 * PAGE_SIZE};
    for (unsigned long a : zeroed) {
        KEXPECT_EQ(pte_frame(s.pte(a)), zero_frame(a));
        KEXPECT_TRUE(!pte_write(s.pte(a)));
    }
    KEXPECT_EQ(peek(BASE + 2 * PAGE_SIZE), 0ul);
    // Made present: every page faulted in, written since the area is
    // writable.
    KEXPECT_EQ(make_pages_present(BASE + 3 * PAGE_SIZE, BASE + 4 * PAGE_SIZE), 0);
    KEXPECT_TRUE(pte_write(s.pte(BASE + 3 * PAGE_SIZE)));
    KEXPECT_EQ(lookup_user_page(BASE + 3 * PAGE_SIZE + 5), pte_page(s.pte(BASE + 3 * PAGE_SIZE)));
    KEXPECT_EQ(lookup_user_page(HOLE), (page*)nullptr);
    KEXPECT_EQ(s.mm.rss, 1ul);
}

KTEST(fault_memory_reports)
{
    sysinfo info;
    memset(&info, 0xee, sizeof info);
    si_meminfo(&info);
    KEXPECT_EQ(info.totalram, managed_pages);
    KEXPECT_EQ(info.freeram, nr_free_pages());
    KEXPECT_EQ(info.sharedram, 0ul);
    KEXPECT_EQ(info.totalhigh + info.freehigh, 0ul);
    KEXPECT_EQ(info.mem_unit, 4096u);
    KEXPECT_EQ(info.uptime, (long)0xeeeeeeee); // not a memory field

    show_mem();
    char line[64];
    snprintf(line, sizeof line, "%lu pages of RAM\n", max_mapnr);
    KEXPECT_TRUE(ktest_log_contains("Mem-info:\n"));
    KEXPECT_TRUE(ktest_log_contains(line));
    snprintf(line, sizeof line, "%lu pages in page table cache\n", pgt_cache_count);
    KEXPECT_TRUE(ktest_log_contains(line));
    KEXPECT_TRUE(ktest_log_contains(" free pages\n"));
}

// ---- Speed, in emulated instructions (Count runs at half the rate) ----

namespace {

// Count ticks for one access at each of n pages from base, stride apart.
__attribute__((noinline)) unsigned long time_loads(unsigned long base, int n, unsigned long stride)
{
    unsigned long t0 = read_c0_count();
    for (int i = 0; i < n; i++)
        (void)*(volatile unsigned long*)(base + i * stride);
    return read_c0_count() - t0;
}

__attribute__((noinline)) unsigned long time_stores(unsigned long base, int n, unsigned long stride)
{
    unsigned long t0 = read_c0_count();
    for (int i = 0; i < n; i++)
        *(volatile unsigned long*)(base + i * stride) = i;
    return read_c0_count() - t0;
}

unsigned long per_access(unsigned long ticks, unsigned long baseline, int n)
{
    return ticks > baseline ? (2 * (ticks - baseline) + n / 2) / n : 0;
}

} // namespace

KTEST(fault_speed_of_refills_and_minor_faults)
{
    constexpr int N = 16;
    Space s;
    s.add(BASE, BASE + 2 * N * PAGE_SIZE, ANON_RW);
    vm_area_struct* cow = s.add(BASE + 2 * N * PAGE_SIZE, BASE + 3 * N * PAGE_SIZE, ANON_RW);
    s.enter();
    unsigned long flags = local_irq_save();
    // Baseline: the same loads from the unmapped kernel segment.
    unsigned long plain = time_loads(KSEG0 + (1UL << 20), N, 2 * PAGE_SIZE);

    // Zero-page minor faults: the first load of untouched pages (the table
    // is already there).
    (void)peek(BASE + (2 * N - 1) * PAGE_SIZE);
    unsigned long zero = per_access(time_loads(BASE, N, 2 * PAGE_SIZE), plain, N);

    // Refill of a present page (one per pair).
    flush_tlb_mm(&s.mm);
    unsigned long refill = per_access(time_loads(BASE, N, 2 * PAGE_SIZE), plain, N);

    // Fast path: a present page whose entry the refill loads invalid.
    (void)time_loads(BASE + PAGE_SIZE, N, 2 * PAGE_SIZE);
    for (int i = 0; i < N; i++) {
        unsigned long* pte = s.pte_slot(BASE + (2 * i + 1) * PAGE_SIZE);
        *pte = pte_mkold(*pte);
    }
    flush_tlb_mm(&s.mm);
    unsigned long fast = per_access(time_loads(BASE + PAGE_SIZE, N, 2 * PAGE_SIZE), plain, N);

    // Copy-on-write of private pages shared with a copy of the space.
    for (int i = 0; i < N; i++)
        poke(cow->vm_start + i * PAGE_SIZE, i);
    Space child;
    child.add(cow->vm_start, cow->vm_end, ANON_RW);
    KEXPECT_EQ(copy_page_range(&child.mm, &s.mm, cow), 0);
    flush_tlb_mm(&s.mm);
    (void)time_loads(cow->vm_start, N, PAGE_SIZE); // refills and valid bits first
    unsigned long cow_cost = per_access(time_stores(cow->vm_start, N, PAGE_SIZE), plain, N);
    // Zero page to a page of its own: the first store after a read.
    unsigned long zero_write = per_access(time_stores(BASE, N, 2 * PAGE_SIZE), plain, N);
    local_irq_restore(flags);

    printk("speed: TLB refill of a present page %lu instructions; fast path of a fresh entry %lu more "
           "(with its refill %lu)\n",
           refill, fast > refill ? fast - refill : 0, fast);
    printk("speed: minor fault, zero page on a load %lu; copy-on-write of a shared page %lu; "
           "zero page to a cleared page on a store %lu\n",
           zero, cow_cost, zero_write);
    KEXPECT_TRUE(refill > 0 && refill <= 32);
    KEXPECT_TRUE(fast > refill && fast - refill <= 48);
    KEXPECT_TRUE(zero > fast && zero < 3000);
    KEXPECT_TRUE(cow_cost > 0 && cow_cost < 8000);
    KEXPECT_TRUE(zero_write > 0 && zero_write < 8000);
}

// Only with the boot word "fault_oops=1": a kernel load from an unmapped
// user address outside the copy routines stops the machine with the oops
// report, which the boot test checks.
KTEST(fault_oops_on_request)
{
    if (!strstr(saved_boot_line, "fault_oops=1"))
        return;
    Space s;
    s.enter();
    (void)peek(HOLE + 0x40);
    printk("fault: unmapped load went through\n");
}
