// Cache maintenance of the R4000-class processors: the boot-time probe of
// the caches and the family of routines the hook table chooses from. The
// members are templates over the line sizes, so each one runs with its
// stride and its unrolling fixed at compile time.
#include <asm/bootinfo.h>
#include <asm/cacheops.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>

extern "C" char _text[];

namespace {

template <unsigned op, long offset = 0>
inline void cache_line(unsigned long base)
{
    __asm__ __volatile__(".set push\n\t.set mips3\n\tcache %0, %1(%2)\n\t.set pop" ::"i"(op), "i"(offset),
                         "r"(base)
                         : "memory");
}

// The R4600 rev 1 needs its cache operations kept apart from neighbours.
template <unsigned op>
inline void cache_line_spaced(unsigned long addr)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips3\n\t"
                         "nop\n\tnop\n\tcache %0, 0(%1)\n\tnop\n\tnop\n\t.set pop" ::"i"(op),
                         "r"(addr)
                         : "memory");
}

// n operations on consecutive lines from base, as straight-line code with
// constant offsets.
template <unsigned op, unsigned long line, int n>
struct unrolled {
    static inline void run(unsigned long base)
    {
        unrolled<op, line, n - 1>::run(base);
        cache_line<op, (n - 1) * line>(base);
    }
};
template <unsigned op, unsigned long line>
struct unrolled<op, line, 0> {
    static inline void run(unsigned long) {}
};

// 64-bit zero stores over n * 8 bytes from base.
template <int n>
inline void store_zero64(unsigned long base)
{
    if constexpr (n > 0) {
        store_zero64<n - 1>(base);
        __asm__ __volatile__(".set push\n\t.set mips3\n\tsd $0, %0(%1)\n\t.set pop" ::"i"((n - 1) * 8), "r"(base)
                             : "memory");
    }
}

// Some R4600 cache operations misbehave unless an uncached load has just
// drained the write buffer.
inline void uncached_dummy_load(void)
{
    (void)*(volatile unsigned long*)KSEG1;
}

// op on every line of [start, start + size), 32 operations per pass; size
// is a multiple of 32 lines (caches are at least 1 KB, pages 4 KB).
template <unsigned op, unsigned long line>
inline void blast(unsigned long start, unsigned long size)
{
    for (unsigned long a = start, end = start + size; a < end; a += 32 * line)
        unrolled<op, line, 32>::run(a);
}

// op on every line from the one holding first to the one holding last.
template <unsigned op>
inline void sweep(unsigned long first, unsigned long last, unsigned long line)
{
    unsigned long a = first & ~(line - 1), end = last & ~(line - 1);
    for (;;) {
        cache_line<op>(a);
        if (a == end)
            break;
        a += line;
    }
}

// The page-table entry mapping a user address, or 0.
unsigned long lookup_pte(mm_struct* mm, unsigned long address)
{
    if (!mm->pgd)
        return 0;
    return *pte_offset(pgd_entry(mm->pgd, address), address);
}

bool in_direct_or_mapped_kernel(unsigned long addr)
{
    return (addr >= KSEG0 && addr < KSEG1) || addr >= KSEG2;
}

void board_cache_nothing(void) {}
void board_cache_range_nothing(unsigned long address, unsigned long size) {}

board_cache_table no_board_cache = {board_cache_nothing, board_cache_nothing, board_cache_range_nothing,
                                    board_cache_range_nothing};

} // namespace

extern "C" {

unsigned long icache_size, dcache_size, ic_lsize, dc_lsize, scache_size, sc_lsize;
cache_hook_table cpu_cache_hooks;
board_cache_table* board_cache_ops = &no_board_cache;

// Older code reaches the whole-cache flush by this name; it is the first
// slot of the table.
extern void (*_flush_cache_all)(void) __attribute__((alias("cpu_cache_hooks")));

} // extern "C"

// ---- Primary caches only; D is the data line size. ----

template <unsigned long D>
static void flush_cache_all_d(void)
{
    unsigned long flags = local_irq_save();
    blast<Index_Writeback_Inv_D, D>(KSEG0, dcache_size);
    blast<Index_Invalidate_I, D>(KSEG0, icache_size);
    local_irq_restore(flags);
}

// Without a secondary cache nothing is gained by looking at the range.
template <unsigned long D>
static void flush_cache_mm_d(mm_struct* mm)
{
    if (mm->context)
        flush_cache_all_d<D>();
}

template <unsigned long D>
static void flush_cache_range_d(mm_struct* mm, unsigned long start, unsigned long end)
{
    if (mm->context)
        flush_cache_all_d<D>();
}

template <unsigned long D>
static void flush_cache_page_d(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;
    if (!mm->context)
        return;
    address &= PAGE_MASK;
    const bool exec = vma->vm_flags & VM_EXEC;
    unsigned long flags = local_irq_save();
    unsigned long pte = lookup_pte(mm, address);
    bool hit;
    if (D == 16) {
        if (!(pte & PTE_VALID))
            goto out;
        hit = mm == current->mm;
    } else {
        if (!(pte & PTE_PRESENT))
            goto out;
        hit = (pte & PTE_VALID) && mm == current->mm;
        if (hit)
            uncached_dummy_load();
    }
    if (hit) {
        blast<Hit_Writeback_Inv_D, D>(address, PAGE_SIZE);
        if (exec)
            blast<Hit_Invalidate_I, D>(address, PAGE_SIZE);
    } else {
        // Not mapped here: reach the lines through the direct-mapped alias
        // with the same cache index.
        unsigned long alias = KSEG0 + (address & (dcache_size - 1));
        blast<Index_Writeback_Inv_D, D>(alias, PAGE_SIZE);
        if (exec)
            blast<Index_Invalidate_I, D>(alias, PAGE_SIZE);
    }
out:
    local_irq_restore(flags);
}

// Writes a kernel page back with one hit operation per line: the primary
// data cache (Hit_Writeback_Inv_D) or, with a secondary cache, that one.
template <unsigned Op, unsigned long Line>
static void flush_page_to_ram_hit(page* p)
{
    unsigned long addr = (unsigned long)p->virtual_address & PAGE_MASK;
    if (!in_direct_or_mapped_kernel(addr))
        return;
    unsigned long flags = local_irq_save();
    blast<Op, Line>(addr, PAGE_SIZE);
    local_irq_restore(flags);
}

// Two-way set-associative R4600 family: both ways at the alias.
static void flush_cache_page_r4600(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;
    if (!mm->context)
        return;
    address &= PAGE_MASK;
    const bool exec = vma->vm_flags & VM_EXEC;
    unsigned long flags = local_irq_save();
    unsigned long pte = lookup_pte(mm, address);
    if (pte & PTE_VALID) {
        if (mm == current->active_mm) {
            uncached_dummy_load();
            blast<Hit_Writeback_Inv_D, 32>(address, PAGE_SIZE);
            if (exec)
                blast<Hit_Invalidate_I, 32>(address, PAGE_SIZE);
        } else {
            unsigned long alias = KSEG0 + (address & (dcache_size - 1));
            unsigned long other = alias ^ (dcache_size >> 1);
            blast<Index_Writeback_Inv_D, 32>(alias, PAGE_SIZE);
            blast<Index_Writeback_Inv_D, 32>(other, PAGE_SIZE);
            if (exec) {
                blast<Index_Invalidate_I, 32>(alias, PAGE_SIZE);
                blast<Index_Invalidate_I, 32>(other, PAGE_SIZE);
            }
        }
    }
    local_irq_restore(flags);
}

// A trampoline of two instructions may straddle two lines.
static void flush_cache_sigtramp_plain(unsigned long addr)
{
    unsigned long d = addr & ~(dc_lsize - 1), i = addr & ~(ic_lsize - 1);
    cache_line<Hit_Writeback_D>(d);
    cache_line<Hit_Writeback_D>(d + dc_lsize);
    cache_line<Hit_Invalidate_I>(i);
    cache_line<Hit_Invalidate_I>(i + ic_lsize);
}

static void flush_cache_sigtramp_r4600v2(unsigned long addr)
{
    unsigned long flags = local_irq_save();
    uncached_dummy_load();
    flush_cache_sigtramp_plain(addr);
    local_irq_restore(flags);
}

// ---- Page clear and copy. Each destination line is created dirty in the
// cache first, so the old contents are never read from memory. ----

enum PageVariant { PLAIN, R4600_V1, R4600_V2 };

template <unsigned create_op, unsigned long L, PageVariant V>
static void clear_page_t(void* page)
{
    unsigned long flags = 0;
    if (V == R4600_V2) {
        flags = local_irq_save();
        uncached_dummy_load();
    }
    for (unsigned long a = (unsigned long)page, end = a + PAGE_SIZE; a < end; a += L) {
        if (V == R4600_V1)
            cache_line_spaced<create_op>(a);
        else
            cache_line<create_op>(a);
        store_zero64<L / 8>(a);
    }
    if (V == R4600_V2)
        local_irq_restore(flags);
}

// n groups of four words from `from` to `to`, through registers.
template <int n>
static inline void copy_words(unsigned long to, unsigned long from)
{
    if constexpr (n > 0) {
        copy_words<n - 1>(to, from);
        unsigned long t0, t1, t2, t3;
        __asm__ __volatile__("lw %0, %6+0(%5)\n\tlw %1, %6+4(%5)\n\tlw %2, %6+8(%5)\n\tlw %3, %6+12(%5)\n\t"
                             "sw %0, %6+0(%4)\n\tsw %1, %6+4(%4)\n\tsw %2, %6+8(%4)\n\tsw %3, %6+12(%4)"
                             : "=&r"(t0), "=&r"(t1), "=&r"(t2), "=&r"(t3)
                             : "r"(to), "r"(from), "i"((n - 1) * 16)
                             : "memory");
    }
}

template <unsigned create_op, unsigned long L, PageVariant V>
static void copy_page_t(void* to, void* from)
{
    unsigned long flags = 0;
    if (V == R4600_V2) {
        flags = local_irq_save();
        uncached_dummy_load();
    }
    unsigned long t = (unsigned long)to, f = (unsigned long)from;
    for (unsigned long end = t + PAGE_SIZE; t < end; t += L, f += L) {
        if (V == R4600_V1)
            cache_line_spaced<create_op>(t);
        else
            cache_line<create_op>(t);
        copy_words<L / 16>(t, f);
    }
    if (V == R4600_V2)
        local_irq_restore(flags);
}

// ---- DMA. Both directions write dirty lines back first: a buffer that
// shares a line with live data must not lose that data. ----

static void dma_cache_lines(unsigned long addr, unsigned long size, unsigned long line)
{
    unsigned long flags = local_irq_save();
    uncached_dummy_load();
    sweep<Hit_Writeback_Inv_D>(addr, addr + size, line);
    local_irq_restore(flags);
}

static void dma_cache_wback_inv_pc(unsigned long addr, unsigned long size)
{
    if (size >= dcache_size)
        flush_cache_all();
    else
        dma_cache_lines(addr, size, dc_lsize);
    board_cache_ops->wback_inv_range(addr, size);
}

static void dma_cache_inv_pc(unsigned long addr, unsigned long size)
{
    if (size >= dcache_size)
        flush_cache_all();
    else
        dma_cache_lines(addr, size, dc_lsize);
    board_cache_ops->inv_range(addr, size);
}

static void dma_cache_wback_unsupported(unsigned long addr, unsigned long size)
{
    panic("r4k_dma_cache called - should not happen.\n");
}

// ---- With a secondary cache; S is its line size. ----

template <unsigned long D, unsigned long S>
static void flush_cache_all_s(void)
{
    unsigned long flags = local_irq_save();
    blast<Index_Writeback_Inv_D, D>(KSEG0, dcache_size);
    blast<Index_Invalidate_I, D>(KSEG0, icache_size);
    blast<Index_Writeback_Inv_SD, S>(KSEG0, scache_size);
    local_irq_restore(flags);
}

template <unsigned long D, unsigned long S>
static void flush_cache_mm_s(mm_struct* mm)
{
    if (mm->context)
        flush_cache_all_s<D, S>();
}

// In the running space the mapped pages are reached by address (the
// secondary operations also clear the primary lines they cover); the page
// walk skips whatever is not mapped. Another space: everything.
template <unsigned long D, unsigned long S>
static void flush_cache_range_s(mm_struct* mm, unsigned long start, unsigned long end)
{
    if (!mm->context)
        return;
    mm_struct* active = current->active_mm;
    if (!active || mm->context != active->context) {
        flush_cache_all_s<D, S>();
        return;
    }
    unsigned long flags = local_irq_save();
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
        if (lookup_pte(mm, a) & PTE_VALID)
            blast<Hit_Writeback_Inv_SD, S>(a, PAGE_SIZE);
        if (a + PAGE_SIZE < a)
            break;
    }
    local_irq_restore(flags);
}

template <unsigned long D, unsigned long S>
static void flush_cache_page_s(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;
    if (!mm->context)
        return;
    address &= PAGE_MASK;
    const bool exec = vma->vm_flags & VM_EXEC;
    unsigned long flags = local_irq_save();
    unsigned long pte = lookup_pte(mm, address);
    if (pte & PTE_VALID) {
        unsigned long alias = KSEG0 + (address & (dcache_size - 1));
        blast<Index_Writeback_Inv_D, D>(alias, PAGE_SIZE);
        if (exec)
            blast<Index_Invalidate_I, D>(alias, PAGE_SIZE);
        if (mm == current->active_mm) {
            blast<Hit_Writeback_Inv_SD, S>(address, PAGE_SIZE);
        } else {
            // The secondary cache is indexed by physical address.
            unsigned long phys = pte_frame(pte) << PAGE_SHIFT;
            blast<Index_Writeback_Inv_SD, S>(KSEG0 + (phys & (scache_size - 1)), PAGE_SIZE);
        }
    }
    local_irq_restore(flags);
}

static void dma_cache_wback_inv_sc(unsigned long addr, unsigned long size)
{
    if (size >= scache_size) {
        flush_cache_all();
    } else {
        unsigned long flags = local_irq_save();
        sweep<Hit_Writeback_Inv_SD>(addr, addr + size, sc_lsize);
        local_irq_restore(flags);
    }
    board_cache_ops->wback_inv_range(addr, size);
}

static void dma_cache_inv_sc(unsigned long addr, unsigned long size)
{
    if (size >= scache_size) {
        flush_cache_all();
    } else {
        unsigned long flags = local_irq_save();
        sweep<Hit_Writeback_Inv_SD>(addr, addr + size, sc_lsize);
        local_irq_restore(flags);
    }
    board_cache_ops->inv_range(addr, size);
}

// ---- Selection. ----

template <unsigned long D>
static void install_primary_members(void)
{
    cpu_cache_hooks._flush_cache_all = flush_cache_all_d<D>;
    cpu_cache_hooks._flush_cache_mm = flush_cache_mm_d<D>;
    cpu_cache_hooks._flush_cache_range = flush_cache_range_d<D>;
    cpu_cache_hooks._flush_cache_page = flush_cache_page_d<D>;
    cpu_cache_hooks._flush_page_to_ram = flush_page_to_ram_hit<Hit_Writeback_Inv_D, D>;
}

template <unsigned long D, unsigned long S>
static void install_secondary_members(void)
{
    cpu_cache_hooks._flush_cache_all = flush_cache_all_s<D, S>;
    cpu_cache_hooks._flush_cache_mm = flush_cache_mm_s<D, S>;
    cpu_cache_hooks._flush_cache_range = flush_cache_range_s<D, S>;
    cpu_cache_hooks._flush_cache_page = flush_cache_page_s<D, S>;
    cpu_cache_hooks._flush_page_to_ram = flush_page_to_ram_hit<Hit_Writeback_Inv_SD, S>;
}

template <unsigned long S>
static void install_secondary_page_members(void)
{
    cpu_cache_hooks._clear_page = clear_page_t<Create_Dirty_Excl_SD, S, PLAIN>;
    cpu_cache_hooks._copy_page = copy_page_t<Create_Dirty_Excl_SD, S, PLAIN>;
}

// Secondary line size S with either primary data line size.
template <unsigned long S>
static void install_secondary(void)
{
    if (dc_lsize == 16)
        install_secondary_members<16, S>();
    else
        install_secondary_members<32, S>();
    install_secondary_page_members<S>();
}

extern "C" {

__init void setup_noscache_funcs(void)
{
    unsigned long rev = read_c0_prid() & PRID_REV_MASK;
    switch (dc_lsize) {
    case 16:
        install_primary_members<16>();
        cpu_cache_hooks._clear_page = clear_page_t<Create_Dirty_Excl_D, 16, PLAIN>;
        cpu_cache_hooks._copy_page = copy_page_t<Create_Dirty_Excl_D, 16, PLAIN>;
        break;
    case 32:
        install_primary_members<32>();
        if (rev == PRID_R4600_V1) {
            cpu_cache_hooks._clear_page = clear_page_t<Create_Dirty_Excl_D, 32, R4600_V1>;
            cpu_cache_hooks._copy_page = copy_page_t<Create_Dirty_Excl_D, 32, R4600_V1>;
        } else if (rev == PRID_R4600_V2) {
            cpu_cache_hooks._clear_page = clear_page_t<Create_Dirty_Excl_D, 32, R4600_V2>;
            cpu_cache_hooks._copy_page = copy_page_t<Create_Dirty_Excl_D, 32, R4600_V2>;
        } else {
            cpu_cache_hooks._clear_page = clear_page_t<Create_Dirty_Excl_D, 32, PLAIN>;
            cpu_cache_hooks._copy_page = copy_page_t<Create_Dirty_Excl_D, 32, PLAIN>;
        }
        break;
    default:
        break;
    }
    cpu_cache_hooks._dma_cache_wback_inv = dma_cache_wback_inv_pc;
    cpu_cache_hooks._dma_cache_inv = dma_cache_inv_pc;
    cpu_cache_hooks._dma_cache_wback = dma_cache_wback_unsupported;
}

__init void setup_scache_funcs(void)
{
    switch (sc_lsize) {
    case 16:
        if (dc_lsize == 32)
            panic("Invalid cache configuration detected");
        install_secondary_members<16, 16>();
        install_secondary_page_members<16>();
        break;
    case 32:
        install_secondary<32>();
        break;
    case 64:
        install_secondary<64>();
        break;
    case 128:
        install_secondary<128>();
        break;
    default:
        break;
    }
    cpu_cache_hooks._dma_cache_wback_inv = dma_cache_wback_inv_sc;
    cpu_cache_hooks._dma_cache_inv = dma_cache_inv_sc;
    cpu_cache_hooks._dma_cache_wback = dma_cache_wback_unsupported;
}

__init void probe_icache(unsigned long config)
{
    icache_size = config_icache_size(config);
    ic_lsize = config_icache_line(config);
    printk("Primary instruction cache %dkb, linesize %d bytes\n", (int)(icache_size >> 10), (int)ic_lsize);
}

__init void probe_dcache(unsigned long config)
{
    dcache_size = config_dcache_size(config);
    dc_lsize = config_dcache_line(config);
    printk("Primary data cache %dkb, linesize %d bytes\n", (int)(dcache_size >> 10), (int)dc_lsize);
}

// Runs uncached (through its KSEG1 alias): it rewrites cache tags under
// its own feet. A zero tag is stored at the base of the kernel's 4 MB
// window; the secondary cache wraps at the first power of two whose tag
// reads back as that zero.
__init int probe_scache(unsigned long config)
{
    if (!config_has_scache(config))
        return 0;
    sc_lsize = config_scache_line(config);

    const unsigned long begin = (unsigned long)_text & ~((4UL << 20) - 1);
    unsigned long flags = local_irq_save();
    // Fill the tags at the candidate offsets with real addresses.
    (void)*(volatile unsigned long*)begin;
    for (unsigned long off = 128 << 10; off <= (2UL << 20); off <<= 1)
        (void)*(volatile unsigned long*)(begin + off);

    __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips3\n\t"
                         "mtc0 $0, $28\n\tmtc0 $0, $29\n\tnop\n\tnop\n\t"
                         "cache %1, 0(%0)\n\tcache %2, 0(%0)\n\tcache %3, 0(%0)\n\t"
                         "nop\n\tnop\n\t.set pop" ::"r"(begin),
                         "i"(Index_Store_Tag_I), "i"(Index_Store_Tag_D), "i"(Index_Store_Tag_SD)
                         : "memory");

    unsigned long size = 4UL << 20;
    for (unsigned long off = 128 << 10; off <= (2UL << 20); off <<= 1) {
        unsigned long tag;
        __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips3\n\t"
                             "cache %2, 0(%1)\n\tnop\n\tnop\n\tmfc0 %0, $28\n\tnop\n\t.set pop"
                             : "=r"(tag)
                             : "r"(begin + off), "i"(Index_Load_Tag_SD)
                             : "memory");
        if (!tag) {
            size = off;
            break;
        }
    }
    local_irq_restore(flags);
    scache_size = size;
    printk("Secondary cache sized at %dK linesize %d\n", (int)(size >> 10), (int)sc_lsize);
    return 1;
}

const char* cache_hooks_missing(const cache_hook_table* t)
{
    const struct {
        const char* name;
        bool set;
    } hooks[] = {
        {"flush_cache_all", t->_flush_cache_all != nullptr},
        {"flush_cache_mm", t->_flush_cache_mm != nullptr},
        {"flush_cache_range", t->_flush_cache_range != nullptr},
        {"flush_cache_page", t->_flush_cache_page != nullptr},
        {"flush_page_to_ram", t->_flush_page_to_ram != nullptr},
        {"flush_cache_sigtramp", t->_flush_cache_sigtramp != nullptr},
        {"clear_page", t->_clear_page != nullptr},
        {"copy_page", t->_copy_page != nullptr},
        {"dma_cache_wback_inv", t->_dma_cache_wback_inv != nullptr},
        {"dma_cache_inv", t->_dma_cache_inv != nullptr},
        {"dma_cache_wback", t->_dma_cache_wback != nullptr},
    };
    for (const auto& h : hooks)
        if (!h.set)
            return h.name;
    return nullptr;
}

// Line sizes the routines are not built for leave hooks empty; the first
// call through one would jump to address 0.
__init void check_cache_hooks(void)
{
    if (const char* name = cache_hooks_missing(&cpu_cache_hooks))
        panic("No cache routine %s for primary data lines of %lu bytes, secondary lines of %lu bytes", name,
              dc_lsize, sc_lsize);
}

__init void cpu_cache_setup(void)
{
    unsigned long prid = read_c0_prid();
    printk("CPU revision is: %08x\n", (unsigned)prid);

    // Kernel segment 0: cacheable, non-coherent, write-back.
    unsigned long config = (read_c0_config() & ~(unsigned long)CONF_K0) | CONF_CM_NONCOHERENT;
    write_c0_config(config);

    probe_icache(config);
    probe_dcache(config);
    auto probe_uncached = (int (*)(unsigned long))((unsigned long)probe_scache - KSEG0 + KSEG1);
    if (probe_uncached(config))
        setup_scache_funcs();
    else
        setup_noscache_funcs();

    switch (mips_cputype) {
    case CPU_R4600:
    case CPU_R4700:
    case CPU_R5000:
    case CPU_NEVADA:
        cpu_cache_hooks._flush_cache_page = flush_cache_page_r4600;
        break;
    default:
        break;
    }
    cpu_cache_hooks._flush_cache_sigtramp =
        (prid & PRID_REV_MASK) == PRID_R4600_V2 ? flush_cache_sigtramp_r4600v2 : flush_cache_sigtramp_plain;

    check_cache_hooks();
    flush_cache_all();
    write_c0_wired(0);
    write_c0_pagemask(PM_4K);
    flush_tlb_all();
}

__init void mmu_routines_load(void)
{
    const unsigned long t = mips_cputype;
    if ((t >= CPU_R4000PC && t <= CPU_R4600) || (t >= CPU_R4300 && t <= CPU_VR41XX)) {
        printk("Loading R4000 MMU routines.\n");
        cpu_cache_setup();
        return;
    }
    panic("Yeee, unsupported mmu/cache architecture, mips_cputype %ld.", (long)t);
}

} // extern "C"
