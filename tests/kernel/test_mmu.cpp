// Caches and TLB on the processor itself: the probed geometry, page clear
// and copy, and the TLB operations seen through probes of the real TLB and
// through loads from a small user mapping of our own.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <ktest.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>

namespace {

// Index of the entry matching hi (VPN2 | ASID), or -1.
long tlb_lookup(unsigned long hi)
{
    unsigned long flags = local_irq_save();
    unsigned long old = read_c0_entryhi();
    write_c0_entryhi(hi);
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbp\n\tnop\n\tnop\n\t.set pop" ::: "memory");
    unsigned long index = read_c0_index();
    write_c0_entryhi(old);
    local_irq_restore(flags);
    return (index & 0x80000000UL) ? -1 : (long)(index & 0x3f);
}

struct tlb_entry {
    unsigned long hi, lo0, lo1;
};

tlb_entry tlb_read(long index)
{
    unsigned long flags = local_irq_save();
    unsigned long old = read_c0_entryhi();
    write_c0_index(index);
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbr\n\tnop\n\tnop\n\t.set pop" ::: "memory");
    tlb_entry e = {read_c0_entryhi(), read_c0_entrylo0(), read_c0_entrylo1()};
    write_c0_entryhi(old);
    local_irq_restore(flags);
    return e;
}

// Four data pages mapped at USER_BASE (two pairs), through a directory and
// one page table of our own.
constexpr unsigned long USER_BASE = 0x00400000;
constexpr unsigned long PTE_RW =
    PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY | PTE_CACHED;

unsigned long test_pgd[1024] __aligned(PAGE_SIZE);
unsigned long test_pte_table[1024] __aligned(PAGE_SIZE);
unsigned char user_pages[4][PAGE_SIZE] __aligned(PAGE_SIZE);

unsigned long pte_of(const void* kernel_address)
{
    return mk_pte_phys((unsigned long)kernel_address - KSEG0, PTE_RW);
}

// The four pages as one readable and writable area of mm.
vm_area_struct test_area(mm_struct* mm)
{
    return {.vm_mm = mm,
            .vm_start = USER_BASE,
            .vm_end = USER_BASE + 4 * PAGE_SIZE,
            .vm_page_prot = PTE_RW,
            .vm_flags = 0x3};
}

// Makes our space the running one for the scope (interrupts off), and puts
// the boot task's space back afterwards, with a clean TLB.
struct UserSpace {
    mm_struct mm = {};
    vm_area_struct vma = {};
    unsigned long flags, saved_hi, saved_counter;
    unsigned long* saved_pgd;
    mm_struct* saved_active;

    UserSpace()
    {
        flags = local_irq_save();
        saved_hi = read_c0_entryhi();
        saved_pgd = current_pgd;
        saved_active = current->active_mm;
        saved_counter = asid_counter;

        memset(test_pgd, 0, sizeof(test_pgd));
        pgd_init((unsigned long)test_pgd);
        *pgd_entry(test_pgd, USER_BASE) = (unsigned long)test_pte_table;
        memset(test_pte_table, 0, sizeof(test_pte_table));
        for (int i = 0; i < 4; i++) {
            test_pte_table[((USER_BASE >> PAGE_SHIFT) & 0x3ff) + i] = pte_of(user_pages[i]);
            memset(user_pages[i], 0x10 + i, PAGE_SIZE);
        }
        mm.pgd = test_pgd;
        vma = test_area(&mm);
        current->active_mm = &mm;
        switch_mm_context(&mm);
        flush_tlb_all();
    }
    ~UserSpace()
    {
        current->active_mm = saved_active;
        current_pgd = saved_pgd;
        asid_counter = saved_counter;
        flush_tlb_all();
        write_c0_entryhi(saved_hi);
        local_irq_restore(flags);
    }
    unsigned long asid() const { return mm.context & ASID_MASK; }
    bool has_pair(unsigned long address) const { return tlb_lookup((address & ~0x1fffUL) | asid()) >= 0; }
};

unsigned char user_load(unsigned long address)
{
    return *(volatile unsigned char*)address;
}

// Fresh ASIDs for s until n more fit in its generation after its own, so
// that the next n it is given come without the flush a new generation
// brings. Before the loads a test makes: it may empty the TLB.
void leave_asids_after(UserSpace& s, unsigned long n)
{
    while ((s.mm.context & ASID_MASK) + n > ASID_MASK)
        get_new_asid(&s.mm);
}

} // namespace

KTEST(cache_geometry_of_this_processor)
{
    // The emulated VR41xx: 16 KB instruction and 8 KB data cache with
    // 16-byte lines, no secondary cache.
    KEXPECT_EQ(icache_size, 16384ul);
    KEXPECT_EQ(ic_lsize, 16ul);
    KEXPECT_EQ(dcache_size, 8192ul);
    KEXPECT_EQ(dc_lsize, 16ul);
    KEXPECT_EQ(scache_size, 0ul);
    KEXPECT_EQ(read_c0_config() & 7, 3ul);
    KEXPECT_EQ(read_c0_pagemask(), (unsigned long)PM_4K);
    KEXPECT_EQ(read_c0_wired(), 0ul);
    // No secondary cache: the probe says so without touching a tag.
    KEXPECT_EQ(probe_scache(read_c0_config()), 0);
}

// Set-up for line sizes without routines leaves hooks empty, and the check
// names the first; the sizes this processor family has fill them all.
KTEST(cache_setup_leaves_no_hook_empty_or_names_it)
{
    const struct {
        bool secondary;
        unsigned long data_line, secondary_line;
        const char* missing;
    } cases[] = {
        {false, 16, 0, nullptr},  {false, 32, 0, nullptr},  {false, 64, 0, "flush_cache_all"},
        {false, 8, 0, "flush_cache_all"},  {true, 16, 16, nullptr}, {true, 16, 32, nullptr},
        {true, 32, 64, nullptr},  {true, 32, 128, nullptr}, {true, 16, 256, "flush_cache_all"},
    };
    const char* got[ARRAY_SIZE(cases)];
    // Nothing may flush while the table is being rebuilt.
    unsigned long flags = local_irq_save();
    const cache_hook_table saved = cpu_cache_hooks;
    const unsigned long saved_d = dc_lsize, saved_s = sc_lsize;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        memset(&cpu_cache_hooks, 0, sizeof cpu_cache_hooks);
        cpu_cache_hooks._flush_cache_sigtramp = saved._flush_cache_sigtramp; // set by the caller
        dc_lsize = cases[i].data_line;
        sc_lsize = cases[i].secondary_line;
        if (cases[i].secondary)
            setup_scache_funcs();
        else
            setup_noscache_funcs();
        got[i] = cache_hooks_missing(&cpu_cache_hooks);
    }
    cpu_cache_hooks = saved;
    dc_lsize = saved_d;
    sc_lsize = saved_s;
    local_irq_restore(flags);
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        if (cases[i].missing)
            KEXPECT_STREQ(got[i], cases[i].missing);
        else
            KEXPECT_EQ(got[i], (const char*)nullptr);
    }
    KEXPECT_EQ(cache_hooks_missing(&cpu_cache_hooks), (const char*)nullptr);
}

// Only with the boot word "cache_bug=linesize": a data line size without
// routines stops the machine with the message, which the boot test checks.
KTEST(cache_check_stops_on_request)
{
    if (!strstr(saved_boot_line, "cache_bug=linesize"))
        return;
    local_irq_disable();
    memset(&cpu_cache_hooks, 0, sizeof cpu_cache_hooks);
    dc_lsize = 64;
    setup_noscache_funcs();
    check_cache_hooks();
}

KTEST(clear_and_copy_touch_exactly_one_page)
{
    static unsigned char area[3][PAGE_SIZE] __aligned(PAGE_SIZE);
    static unsigned char source[PAGE_SIZE] __aligned(PAGE_SIZE);
    memset(area, 0x5a, sizeof(area));
    clear_page(area[1]);
    bool zero = true, guards = true;
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        zero &= area[1][i] == 0;
        guards &= area[0][i] == 0x5a && area[2][i] == 0x5a;
    }
    KEXPECT_TRUE(zero);
    KEXPECT_TRUE(guards);

    for (unsigned i = 0; i < PAGE_SIZE; i++)
        source[i] = (unsigned char)(i * 7 + (i >> 8));
    copy_page(area[1], source);
    KEXPECT_EQ(memcmp(area[1], source, PAGE_SIZE), 0);
    guards = true;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        guards &= area[0][i] == 0x5a && area[2][i] == 0x5a;
    KEXPECT_TRUE(guards);
}

KTEST(cache_flushes_keep_memory)
{
    // Write-back operations must never lose data, whatever the size.
    static unsigned char buf[2 * PAGE_SIZE] __aligned(PAGE_SIZE);
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)i;
    flush_cache_all();
    dma_cache_wback_inv((unsigned long)buf + 3, 100);
    dma_cache_inv((unsigned long)buf + 5, 17);
    dma_cache_inv((unsigned long)buf, 64 << 10); // larger than the cache
    page p = {};
    p.virtual_address = buf;
    flush_page_to_ram(&p);
    flush_cache_sigtramp((unsigned long)buf + 12);
    bool same = true;
    for (unsigned i = 0; i < sizeof(buf); i++)
        same &= buf[i] == (unsigned char)i;
    KEXPECT_TRUE(same);
}

KTEST(page_directory_init)
{
    static unsigned long dir[1024] __aligned(PAGE_SIZE);
    for (auto& e : dir)
        e = 0xdead;
    pgd_init((unsigned long)dir);
    bool user = true, kernel = true;
    for (int i = 0; i < USER_PTRS_PER_PGD; i++)
        user &= dir[i] == (unsigned long)invalid_pte_table;
    for (int i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++)
        kernel &= dir[i] == 0xdead;
    KEXPECT_TRUE(user);
    KEXPECT_TRUE(kernel);
    // The boot directory is made of that table in both halves.
    KEXPECT_EQ(swapper_pg_dir[0], (unsigned long)invalid_pte_table);
    KEXPECT_EQ(swapper_pg_dir[1023], (unsigned long)invalid_pte_table);
}

KTEST(fault_update_loads_the_pair)
{
    UserSpace s;
    KEXPECT_NE(s.mm.context, 0ul);
    KEXPECT_EQ(current_pgd, test_pgd);
    KEXPECT_EQ(read_c0_entryhi() & ASID_MASK, s.asid());

    tlb_update_after_fault(&s.vma, USER_BASE + 0x1234, test_pte_table[(USER_BASE >> PAGE_SHIFT) & 0x3ff]);
    long i = tlb_lookup(USER_BASE | s.asid());
    KEXPECT_TRUE(i >= 0);
    if (i >= 0) {
        tlb_entry e = tlb_read(i);
        KEXPECT_EQ(e.hi, USER_BASE | s.asid());
        KEXPECT_EQ(e.lo0, pte_of(user_pages[0]) >> 6);
        KEXPECT_EQ(e.lo1, pte_of(user_pages[1]) >> 6);
    }
    // Loaded, so these reads need no refill; and they see our pages.
    KEXPECT_EQ(user_load(USER_BASE + 5), 0x10);
    KEXPECT_EQ(user_load(USER_BASE + PAGE_SIZE + 5), 0x11);
    // A second update of the same pair rewrites the entry in place.
    tlb_update_after_fault(&s.vma, USER_BASE, 0);
    KEXPECT_EQ(tlb_lookup(USER_BASE | s.asid()), i);

    // Another space's area (a debugger's access): the TLB stays as it is.
    mm_struct other = {};
    other.pgd = test_pgd;
    other.context = asid_counter + 1;
    vm_area_struct other_vma = test_area(&other);
    tlb_update_after_fault(&other_vma, USER_BASE + 2 * PAGE_SIZE, 0);
    KEXPECT_EQ(tlb_lookup((USER_BASE + 2 * PAGE_SIZE) | (other.context & ASID_MASK)), -1L);
    KEXPECT_TRUE(!s.has_pair(USER_BASE + 2 * PAGE_SIZE));
}

KTEST(refill_loads_from_the_page_tables)
{
    UserSpace s;
    KEXPECT_TRUE(!s.has_pair(USER_BASE + 2 * PAGE_SIZE));
    KEXPECT_EQ(user_load(USER_BASE + 3 * PAGE_SIZE + 9), 0x13);
    KEXPECT_TRUE(s.has_pair(USER_BASE + 2 * PAGE_SIZE));
    KEXPECT_EQ(user_load(USER_BASE + 2 * PAGE_SIZE), 0x12);
}

KTEST(page_and_range_flushes)
{
    UserSpace s;
    leave_asids_after(s, 1); // the long range below takes one
    (void)user_load(USER_BASE);
    (void)user_load(USER_BASE + 2 * PAGE_SIZE);
    KEXPECT_TRUE(s.has_pair(USER_BASE) && s.has_pair(USER_BASE + 2 * PAGE_SIZE));

    flush_tlb_page(&s.vma, USER_BASE + PAGE_SIZE + 100); // odd page of the first pair
    KEXPECT_TRUE(!s.has_pair(USER_BASE));
    KEXPECT_TRUE(s.has_pair(USER_BASE + 2 * PAGE_SIZE));

    // A range of a few pairs probes them under the same ASID.
    (void)user_load(USER_BASE);
    unsigned long context = s.mm.context;
    flush_tlb_range(&s.mm, USER_BASE, USER_BASE + 8 * PAGE_SIZE); // 32 KB: four pairs
    KEXPECT_EQ(s.mm.context, context);
    KEXPECT_TRUE(!s.has_pair(USER_BASE) && !s.has_pair(USER_BASE + 2 * PAGE_SIZE));

    // A range ending inside a pair still takes that pair.
    (void)user_load(USER_BASE + 2 * PAGE_SIZE);
    flush_tlb_range(&s.mm, USER_BASE, USER_BASE + 2 * PAGE_SIZE + 1);
    KEXPECT_TRUE(!s.has_pair(USER_BASE + 2 * PAGE_SIZE));

    // 136 KB is 17 pairs: the space gets a new ASID instead, which leaves
    // its old entries unreachable without touching them.
    (void)user_load(USER_BASE);
    unsigned long old_asid = s.asid();
    flush_tlb_range(&s.mm, USER_BASE, USER_BASE + 34 * PAGE_SIZE);
    KEXPECT_EQ(s.mm.context, context + 1);
    KEXPECT_EQ(asid_counter, context + 1);
    KEXPECT_EQ(read_c0_entryhi() & ASID_MASK, s.asid());
    KEXPECT_TRUE(tlb_lookup(USER_BASE | old_asid) >= 0);
    KEXPECT_TRUE(!s.has_pair(USER_BASE));
    // And the loads refill under the new one.
    KEXPECT_EQ(user_load(USER_BASE + 1), 0x10);
    KEXPECT_TRUE(s.has_pair(USER_BASE));
}

KTEST(spaces_without_an_asid_are_left_alone)
{
    UserSpace s;
    (void)user_load(USER_BASE);
    mm_struct fresh = {};
    fresh.pgd = test_pgd;
    vm_area_struct vma = test_area(&fresh);
    unsigned long counter = asid_counter;
    flush_tlb_mm(&fresh);
    flush_tlb_range(&fresh, 0, 0x7fffffff);
    flush_tlb_page(&vma, USER_BASE);
    flush_cache_mm(&fresh);
    flush_cache_page(&vma, USER_BASE);
    KEXPECT_EQ(fresh.context, 0ul);
    KEXPECT_EQ(asid_counter, counter);
    KEXPECT_TRUE(s.has_pair(USER_BASE));

    // With an ASID, a whole-space flush retires it.
    flush_tlb_mm(&s.mm);
    KEXPECT_EQ(s.mm.context, counter + 1);
    KEXPECT_TRUE(!s.has_pair(USER_BASE));
}

KTEST(asid_generation_rollover)
{
    UserSpace s;
    // Our space holds an ASID below the generation's last two, which the
    // counter is set just short of; nothing else runs meanwhile, and the
    // space's destructor puts the counter back.
    leave_asids_after(s, 2);
    const unsigned long generation = s.mm.context & ~ASID_MASK;
    (void)user_load(USER_BASE);
    mm_struct a = {}, b = {};
    a.pgd = b.pgd = test_pgd;

    // The last ASID of the generation is handed out without a flush ...
    asid_counter = generation | 0xfe;
    get_new_asid(&a);
    KEXPECT_EQ(a.context, generation | 0xff);
    KEXPECT_TRUE(s.has_pair(USER_BASE));
    // ... the next one starts a generation and empties the TLB.
    const unsigned long next = generation + 0x100;
    get_new_asid(&b);
    KEXPECT_EQ(b.context, next);
    KEXPECT_EQ(asid_counter, next);
    KEXPECT_EQ(tlb_lookup(USER_BASE | s.asid()), -1L);

    // Our space's context is now of the old generation: the switch gives
    // it a fresh ASID and loads it.
    switch_mm_context(&s.mm);
    KEXPECT_EQ(s.mm.context, next + 1);
    KEXPECT_EQ(read_c0_entryhi() & ASID_MASK, 1ul);
    // A current context is kept as it is.
    switch_mm_context(&s.mm);
    KEXPECT_EQ(s.mm.context, next + 1);
    KEXPECT_EQ(user_load(USER_BASE + PAGE_SIZE), 0x11);

    // A full wrap of the counter starts again at generation 1.
    asid_counter = 0xffffffffUL;
    get_new_asid(&a);
    KEXPECT_EQ(a.context, 0x100ul);
    KEXPECT_TRUE(!s.has_pair(USER_BASE));
}

KTEST(wired_entries_survive_a_full_flush)
{
    UserSpace s;
    // A global pair at 8 MB onto user pages 2 and 3.
    const unsigned long va = 0x00800000;
    add_wired_entry((pte_of(user_pages[2]) >> 6) | 1, (pte_of(user_pages[3]) >> 6) | 1, va, PM_4K);
    KEXPECT_EQ(read_c0_wired(), 1ul);
    KEXPECT_EQ(read_c0_pagemask(), (unsigned long)PM_4K);
    flush_tlb_all();
    long i = tlb_lookup(va | s.asid());
    KEXPECT_EQ(i, 0L);
    KEXPECT_EQ(user_load(va + PAGE_SIZE + 1), 0x13);

    // Only entries from Wired up were flushed.
    write_c0_wired(0);
    flush_tlb_all();
    KEXPECT_EQ(tlb_lookup(va | s.asid()), -1L);
}

// Sixteen loads, one per page pair from base; the same code times the
// misses and the unmapped baseline.
__attribute__((noinline)) unsigned long touch_pairs(unsigned long base)
{
    unsigned long t0 = read_c0_count();
    for (int i = 0; i < 16; i++)
        (void)*(volatile unsigned char*)(base + i * 0x2000UL);
    return read_c0_count() - t0;
}

// One refill, from the exception to its return, in emulated instructions
// (Count runs at half the instruction rate): sixteen loads that each miss
// the TLB, less the same loads from the unmapped kernel segment.
KTEST(tlb_refill_cost)
{
    UserSpace s;
    for (int i = 0; i < 32; i++)
        test_pte_table[((USER_BASE >> PAGE_SHIFT) & 0x3ff) + i] = pte_of(user_pages[i & 3]);
    const int rounds = 8;
    unsigned long miss = 0, plain = 0;
    for (int r = 0; r < rounds; r++) {
        flush_tlb_all();
        miss += touch_pairs(USER_BASE);
        plain += touch_pairs(KSEG0 + (1UL << 20));
    }
    unsigned long refills = 16 * rounds;
    unsigned long cost = (2 * (miss - plain) + refills / 2) / refills;
    printk("ktest: TLB refill: %lu instructions from the exception to eret\n", cost);
    // The handler runs straight through: no more than its 32 instructions,
    // and far fewer than a trip through the general exception path.
    KEXPECT_TRUE(cost > 0 && cost <= 32);
    KEXPECT_TRUE(s.has_pair(USER_BASE + 15 * 0x2000));
}
