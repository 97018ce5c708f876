// Kernel virtual areas on the processor: first-fit placement with guard
// pages, a multi-page area read and written through the kernel-segment-2
// mappings (TLB refills through the kernel page directory), the refusals,
// and vread over areas and the gaps between them.
#include <asm/arch.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <ktest.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/vmalloc.h>

namespace {

// The newest n bytes of the kernel log, NUL-terminated.
void log_tail(char* out, unsigned long n)
{
    unsigned long flags = local_irq_save();
    unsigned long end = log_oldest + log_count;
    for (unsigned long i = 0; i < n; i++)
        out[i] = log_buf[(end - n + i) & LOG_BUF_MASK];
    out[n] = '\0';
    local_irq_restore(flags);
}

unsigned long pte_of(unsigned long addr)
{
    unsigned long dir = swapper_pg_dir[addr >> 22];
    if (dir == (unsigned long)invalid_pte_table)
        return 0;
    return ((unsigned long*)dir)[(addr >> 12) & 1023];
}

} // namespace

KTEST(vmalloc_first_fit_with_guard_pages)
{
    KEXPECT_TRUE(vmlist == nullptr);
    void* a = vmalloc(1);
    void* b = vmalloc(1);
    KEXPECT_EQ((unsigned long)a, VMALLOC_START);
    KEXPECT_EQ((unsigned long)b, VMALLOC_START + 2 * PAGE_SIZE);
    KEXPECT_EQ(vmlist->size, 2 * PAGE_SIZE);
    KEXPECT_EQ(vmlist->flags, VM_ALLOC);
    KEXPECT_EQ(pte_of((unsigned long)a + PAGE_SIZE), 0UL); // the guard page
    vfree(a);
    void* c = vmalloc(PAGE_SIZE);
    KEXPECT_EQ((unsigned long)c, VMALLOC_START);
    void* d = vmalloc(2 * PAGE_SIZE); // no room in front of b
    KEXPECT_EQ((unsigned long)d, VMALLOC_START + 4 * PAGE_SIZE);
    vfree(b);
    vfree(c);
    vfree(d);
    KEXPECT_TRUE(vmlist == nullptr);
}

KTEST(vmalloc_area_is_readable_and_writable_through_kseg2)
{
    // The first area may hang a page table, which stays: warm up first.
    vfree(vmalloc(PAGE_SIZE));
    unsigned long free_before = nr_free_pages();

    enum { PAGES = 7 };
    unsigned long size = PAGES * PAGE_SIZE - 100;
    unsigned long* p = (unsigned long*)vmalloc(size);
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    KEXPECT_EQ(nr_free_pages(), free_before - PAGES);
    unsigned long words = size / sizeof(unsigned long);
    for (unsigned long i = 0; i < words; i++)
        p[i] = i * 0x9e3779b9UL;
    unsigned long bad = 0;
    for (unsigned long i = 0; i < words; i++)
        bad += p[i] != i * 0x9e3779b9UL;
    KEXPECT_EQ(bad, 0UL);

    // Each page is a frame of its own, mapped valid, dirty and cached, and
    // the bytes are those of that frame's direct mapping.
    unsigned long frames[PAGES];
    for (int i = 0; i < PAGES; i++) {
        unsigned long addr = (unsigned long)p + i * PAGE_SIZE;
        unsigned long pte = pte_of(addr);
        KEXPECT_EQ(pte & 0xfff, VMALLOC_PROT);
        frames[i] = pte >> 14;
        KEXPECT_TRUE(frames[i] < max_mapnr);
        unsigned long* direct = (unsigned long*)(KSEG0 + (frames[i] << PAGE_SHIFT));
        KEXPECT_EQ(direct[5], ((addr - (unsigned long)p) / sizeof(unsigned long) + 5) * 0x9e3779b9UL);
        for (int j = 0; j < i; j++)
            KEXPECT_NE(frames[i], frames[j]);
    }
    vfree(p);
    KEXPECT_EQ(nr_free_pages(), free_before);
    KEXPECT_EQ(pte_of((unsigned long)p), 0UL);
}

KTEST(vmalloc_refusals)
{
    char log[128];
    KEXPECT_TRUE(vmalloc(0) == nullptr);
    KEXPECT_TRUE(vmalloc((num_physpages + 1) * PAGE_SIZE) == nullptr);
    KEXPECT_TRUE(get_vm_area(VMALLOC_END - VMALLOC_START + PAGE_SIZE, VM_ALLOC) == nullptr);
    KEXPECT_TRUE(vmlist == nullptr);

    char* a = (char*)vmalloc(2 * PAGE_SIZE);
    vfree(a + PAGE_SIZE);
    log_tail(log, 100);
    KEXPECT_TRUE(strstr(log, "Trying to vfree() nonexistent vm area (") != nullptr);
    vfree(a + 12);
    log_tail(log, 100);
    KEXPECT_TRUE(strstr(log, "Trying to vfree() bad address (") != nullptr);
    KEXPECT_TRUE(vmlist != nullptr && vmlist->addr == a);
    a[2 * PAGE_SIZE - 1] = 1; // still mapped
    vfree(a);
    vfree(nullptr);
    KEXPECT_TRUE(vmlist == nullptr);
}

KTEST(vread_gives_zeros_for_gaps_and_guard_pages)
{
    char* a = (char*)vmalloc(PAGE_SIZE);
    char* b = (char*)vmalloc(PAGE_SIZE);
    KEXPECT_EQ(b, a + 2 * PAGE_SIZE);
    memset(a, 'A', PAGE_SIZE);
    memset(b, 'B', PAGE_SIZE);
    char* buf = (char*)kmalloc(4 * PAGE_SIZE, ALLOC_KERNEL);
    memset(buf, 'x', 4 * PAGE_SIZE);

    // From the middle of a, past b's end: a's tail, a's guard page, all of
    // b; nothing after the last area.
    long n = vread(buf, a + 100, 4 * PAGE_SIZE);
    KEXPECT_EQ(n, (long)(3 * PAGE_SIZE - 100));
    unsigned long wrong = 0;
    for (long i = 0; i < n; i++) {
        long at = i + 100;
        char want = at < (long)PAGE_SIZE ? 'A' : at < 2 * (long)PAGE_SIZE ? 0 : 'B';
        wrong += buf[i] != want;
    }
    KEXPECT_EQ(wrong, 0UL);
    KEXPECT_EQ(buf[n], 'x');

    // Before the window's first area: zeros up to it.
    KEXPECT_EQ(vread(buf, a - 10, 20), 20L);
    KEXPECT_EQ(buf[9], 0);
    KEXPECT_EQ(buf[10], 'A');
    kfree(buf);
    vfree(a);
    vfree(b);
}
