// The page allocator on the running machine: the zones cover the RAM that
// was probed, pages come and go with their counts, the order limit, the DMA
// mask, the cost of a page pair, and (asked for by a boot word) the BUG
// stop of a bad free.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/string.h>

namespace {

zone* zone_of(int j)
{
    return contig_page_data.zones + j;
}

unsigned long listed_free(zone* z)
{
    unsigned long sum = 0;
    unsigned long f = local_irq_save();
    for (unsigned long k = 0; k < MAX_ORDER; k++) {
        list_head* head = &z->free_area[k].free_list;
        for (list_head* l = head->next; l != head; l = l->next)
            sum += 1UL << k;
    }
    local_irq_restore(f);
    return sum;
}

} // namespace

KTEST(pages_zones_cover_the_probed_ram)
{
    KEXPECT_EQ(zone_of(ZONE_DMA)->size + zone_of(ZONE_NORMAL)->size, max_low_frame);
    KEXPECT_EQ(zone_of(ZONE_HIGHMEM)->size, 0UL);
    KEXPECT_EQ(max_mapnr, max_low_frame);
    KEXPECT_EQ(zone_of(ZONE_DMA)->size, max_low_frame > 4096 ? 4096UL : max_low_frame);
    KEXPECT_EQ((unsigned long)high_memory, KSEG0 + (max_low_frame << PAGE_SHIFT));
    for (int j = 0; j < 2; j++)
        if (zone_of(j)->size)
            KEXPECT_EQ(listed_free(zone_of(j)), zone_of(j)->free_pages);
    KEXPECT_TRUE(nr_free_pages() > 0);
    KEXPECT_TRUE(nr_free_pages() < max_low_frame);
    // The image is never handed out.
    KEXPECT_TRUE(mem_map[1].flags & (1UL << PG_reserved));
}

KTEST(pages_get_and_free_a_page)
{
    unsigned long before = nr_free_pages();
    unsigned long a = __get_free_page(ALLOC_KERNEL);
    KEXPECT_NE(a, 0UL);
    KEXPECT_EQ(a & ~PAGE_MASK, 0UL);
    KEXPECT_TRUE(a >= KSEG0 && a < (unsigned long)high_memory);
    page* p = virt_to_page(a);
    KEXPECT_EQ(p->count, 1);
    KEXPECT_EQ((unsigned long)p->virtual_address, a);
    KEXPECT_EQ(nr_free_pages(), before - 1);
    memset((void*)a, 0x5a, PAGE_SIZE);
    free_page(a);
    KEXPECT_EQ(p->count, 0);
    KEXPECT_EQ(nr_free_pages(), before);
    // Last freed, first reused.
    unsigned long b = __get_free_page(ALLOC_KERNEL);
    KEXPECT_EQ(b, a);
    free_page(b);
}

// A 2 MB block exists only while no case has split them all.
KTEST_EARLY(pages_order_limit)
{
    KEXPECT_TRUE(alloc_pages(ALLOC_KERNEL, MAX_ORDER) == nullptr);
    KEXPECT_EQ(__get_free_pages(ALLOC_ATOMIC, 12), 0UL);
    unsigned long before = nr_free_pages();
    unsigned long a = __get_free_pages(ALLOC_KERNEL, MAX_ORDER - 1);
    KEXPECT_NE(a, 0UL);
    KEXPECT_EQ((a - KSEG0) % (PAGE_SIZE << (MAX_ORDER - 1)), 0UL);
    KEXPECT_EQ(nr_free_pages(), before - 512);
    free_pages(a, MAX_ORDER - 1);
    KEXPECT_EQ(nr_free_pages(), before);
}

KTEST(pages_dma_mask_stays_below_16mb)
{
    page* p = alloc_pages(ALLOC_KERNEL | ALLOC_DMA, 0);
    KEXPECT_TRUE(p != nullptr);
    if (!p)
        return;
    KEXPECT_TRUE(p->zone == zone_of(ZONE_DMA));
    KEXPECT_TRUE((unsigned long)(p - mem_map) < 4096);
    __free_page(p);
}

// A page pair in executed instructions (Count runs at half the
// instruction rate), with interrupts off so no tick is counted. Split
// and merge: the page comes from a larger block and merges back up to
// order 9 each time. Buddy held: its buddy stays allocated, so the page
// stays on the order-0 list.
static unsigned long pair_cost(void)
{
    constexpr int N = 256;
    unsigned long f = local_irq_save();
    unsigned long t0 = read_c0_count();
    for (int i = 0; i < N; i++)
        free_page(__get_free_page(ALLOC_KERNEL));
    unsigned long t1 = read_c0_count();
    local_irq_restore(f);
    return (t1 - t0) * 2 / N;
}

KTEST(pages_pair_cost)
{
    unsigned long split = pair_cost();
    unsigned long a = __get_free_page(ALLOC_KERNEL);
    unsigned long b = __get_free_page(ALLOC_KERNEL);
    free_page(a);
    unsigned long held = pair_cost();
    free_page(b);
    printk("pages: __get_free_page+free_page pair: %lu instructions (buddy held), %lu (split and merge)\n", held,
           split);
    KEXPECT_TRUE(held < 400);
    KEXPECT_TRUE(split < 1000);
}

// Only with the boot word "pages_bug=double" or "pages_bug=foreign": the
// BUG stop ends the run, which the boot test checks for.
KTEST(pages_bad_free_on_request)
{
    if (strstr(saved_boot_line, "pages_bug=double")) {
        unsigned long a = __get_free_page(ALLOC_KERNEL);
        free_page(a);
        free_page(a);
        printk("pages: double free went through\n");
    }
    if (strstr(saved_boot_line, "pages_bug=foreign")) {
        // A page inside a free block: never handed out.
        zone* z = zone_of(ZONE_DMA);
        for (unsigned long k = MAX_ORDER - 1; k > 0; k--) {
            list_head* head = &z->free_area[k].free_list;
            if (head->next == head)
                continue;
            page* p = (page*)((char*)head->next - offsetof(page, list));
            free_page((unsigned long)p[1].virtual_address);
            printk("pages: foreign free went through\n");
            break;
        }
    }
}
