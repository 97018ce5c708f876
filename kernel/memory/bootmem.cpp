// The boot-time allocator: one bit per frame (1 = reserved or taken) until
// the page allocator exists. Small requests are packed into the partly used
// last page of the previous one. Everything here goes with the init pages.
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/string.h>

extern "C" {
bootmem_data contig_bootmem_data __initdata;
unsigned long max_low_frame;
}

// Bit changes go with interrupts off, as everywhere bits are shared.
static inline bool bm_test_and_set(unsigned long nr, void* bitmap)
{
    // The upper bits of nr pick a 32-bit word and the lower five a bit in it: frame 70 is bit 6 of
    // word 2.
    unsigned int* w = (unsigned int*)bitmap + (nr >> 5);
    unsigned int mask = 1U << (nr & 31);
    unsigned long f = local_irq_save();
    bool old = *w & mask;
    *w |= mask;
    local_irq_restore(f);
    return old;
}

// Returns the old bit, which lets free_bootmem_core notice a frame that was free already.
static inline bool bm_test_and_clear(unsigned long nr, void* bitmap)
{
    unsigned int* w = (unsigned int*)bitmap + (nr >> 5);
    unsigned int mask = 1U << (nr & 31);
    unsigned long f = local_irq_save();
    bool old = *w & mask;
    *w &= ~mask;
    local_irq_restore(f);
    return old;
}

static inline bool bm_test(unsigned long nr, const void* bitmap)
{
    return ((const unsigned int*)bitmap)[nr >> 5] & (1U << (nr & 31));
}

// Sets up the map for frames start to end, end excluded, and returns its size in bytes. This must
// run before any other call here, as they all go through b->bitmap.
static __init unsigned long init_bootmem_core(bootmem_data* b, unsigned long map_frame, unsigned long start,
                                              unsigned long end)
{
    b->start_addr = start << PAGE_SHIFT;
    b->end_frame = end;
    b->bitmap = __va(map_frame << PAGE_SHIFT);
    // One bit per frame, rounded up to bytes and then to 32-bit words: 1000 frames need 125 bytes,
    // which become 128.
    unsigned long bytes = (((end - start) + 7) / 8 + 3) & ~3UL;
    // All frames start out as reserved, so usable memory has to be released with free_bootmem
    // before anything can be allocated.
    memset(b->bitmap, 0xff, bytes);
    return bytes;
}

// Reserves every frame the range touches.
static __init void reserve_bootmem_core(bootmem_data* b, unsigned long addr, unsigned long size)
{
    if (!size)
        BUG();
    if ((addr + size + PAGE_SIZE - 1) >> PAGE_SHIFT > b->end_frame)
        BUG();
    // The start is rounded down and the end up. With 4 KB pages and a map from 0, 0x1000 bytes at
    // 0x1800 reserve frames 1 and 2.
    unsigned long sidx = (addr - b->start_addr) >> PAGE_SHIFT;
    unsigned long eidx = (addr + size - b->start_addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Reserving a frame twice is only reported, not fatal, unlike freeing one twice.
    for (unsigned long i = sidx; i < eidx; i++)
        if (bm_test_and_set(i, b->bitmap))
            printk("hm, page %08lx reserved twice.\n", i << PAGE_SHIFT);
}

// Frees only the frames wholly inside the range.
static __init void free_bootmem_core(bootmem_data* b, unsigned long addr, unsigned long size)
{
    if (!size)
        BUG();
    if ((addr + size) >> PAGE_SHIFT > b->end_frame)
        BUG();
    // Rounds the other way from reserving: 0x2000 bytes at 0x1800 free frame 2 alone, since frames
    // 1 and 3 are only partly covered.
    unsigned long sidx = ((addr + PAGE_SIZE - 1) >> PAGE_SHIFT) - (b->start_addr >> PAGE_SHIFT);
    unsigned long eidx = (addr + size - b->start_addr) >> PAGE_SHIFT;
    for (unsigned long i = sidx; i < eidx; i++)
        if (!bm_test_and_clear(i, b->bitmap))
            BUG();
}

// First fit from the goal (or from the start), on align-sized steps.
static __init void* alloc_bootmem_core(bootmem_data* b, unsigned long size, unsigned long align,
                                       unsigned long goal)
{
    if (!size)
        BUG();
    // The masks below work only for a power of two.
    if (!align || (align & (align - 1)))
        BUG();
    unsigned long frames = b->end_frame - (b->start_addr >> PAGE_SHIFT);
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // An alignment below a page gives 0 here and must become 1, or the search would never advance.
    unsigned long step = align >> PAGE_SHIFT;
    if (!step)
        step = 1;

    unsigned long preferred = 0;
    // A goal outside the map is ignored and the search starts at the beginning.
    if (goal && goal >= b->start_addr && (goal >> PAGE_SHIFT) < b->end_frame)
        preferred = goal - b->start_addr;
    // Frame numbers here count from start_addr. A goal 0x5000 above it with alignment 0x4000
    // rounds up to 0x8000, frame 8 with 4 KB pages.
    preferred = ((preferred + align - 1) & ~(align - 1)) >> PAGE_SHIFT;

    unsigned long start;
    for (;;) {
        for (start = preferred; start < frames; start += step) {
            if (bm_test(start, b->bitmap))
                continue;
            unsigned long j = start + 1;
            // The limit is tested before the bit, so a run reaching past the last frame ends
            // without reading beyond the map.
            for (; j < start + pages; j++)
                if (j >= frames || bm_test(j, b->bitmap))
                    break;
            if (j == start + pages)
                goto found;
        }
        // A failed search from a goal is repeated once from frame 0. If that fails too the boot
        // stops, so callers never get null.
        if (!preferred)
            BUG();
        preferred = 0;
    }

found:
    unsigned long result, first = start, count;
    // Packing needs the new run to follow the last page directly, and a last_offset of 0 means
    // that page is full. With last_offset 0x300 and alignment 0x100, a request of 0x200 bytes
    // starts at 0x300 and moves last_offset to 0x500.
    if (align <= PAGE_SIZE && b->last_offset && b->last_page + 1 == start) {
        unsigned long offset = (b->last_offset + align - 1) & ~(align - 1);
        if (offset > PAGE_SIZE)
            BUG();
        unsigned long room = PAGE_SIZE - offset;
        result = (b->last_page << PAGE_SHIFT) + offset;
        if (size < room) {
            // The request fits in the old page, so the frames just found stay free.
            count = 0;
            b->last_offset = offset + size;
        } else {
            // Only what spills over needs new frames. With room 0xd00, a request of 0x1800 leaves
            // 0xb00, so one frame is taken instead of two. If size equals room, rest and count are
            // 0, last_page stays the same and last_offset becomes 0.
            unsigned long rest = size - room;
            count = (rest + PAGE_SIZE - 1) >> PAGE_SHIFT;
            b->last_page = start + count - 1;
            b->last_offset = rest & (PAGE_SIZE - 1);
        }
    } else {
        count = pages;
        b->last_page = start + pages - 1;
        b->last_offset = size & (PAGE_SIZE - 1);
        result = start << PAGE_SHIFT;
    }

    // The search saw these bits clear, so one found set means the map is corrupt.
    for (unsigned long i = first; i < first + count; i++)
        if (bm_test_and_set(i, b->bitmap))
            BUG();
    void* p = __va(b->start_addr + result);
    memset(p, 0, size);
    return p;
}

// The count is set to 1 so that __free_page drops the last reference and the page allocator takes
// the page.
static __init void give_page(page* p)
{
    p->flags &= ~(1UL << PG_reserved);
    p->count = 1;
    __free_page(p);
}

static __init unsigned long free_all_bootmem_core(bootmem_data* b)
{
    if (!b->bitmap)
        BUG();
    unsigned long frames = b->end_frame - (b->start_addr >> PAGE_SHIFT);
    unsigned long total = 0;
    // The bitmap's own pages are given away only after this loop, because it still reads them.
    for (unsigned long i = 0; i < frames; i++) {
        if (bm_test(i, b->bitmap))
            continue;
        give_page(mem_map + i);
        total++;
    }
    // The bitmap itself is not needed any more.
    page* p = virt_to_page(b->bitmap);
    unsigned long n = (frames / 8 + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long i = 0; i < n; i++, p++) {
        give_page(p);
        total++;
    }
    // A later call then stops at the test above instead of reading memory that has been given
    // away.
    b->bitmap = nullptr;
    return total;
}

extern "C" {

// Whole pages needed for the map: with 4 KB pages, 32768 frames fit in one page and 32769 need
// two.
__init unsigned long bootmem_bitmap_pages(unsigned long frames)
{
    return ((frames + 7) / 8 + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

// The node argument is not used in any of the _node calls; they all work on contig_page_data.
__init unsigned long init_bootmem_node(pg_data* pgdat, unsigned long map_frame, unsigned long start_frame,
                                       unsigned long end_frame)
{
    return init_bootmem_core(contig_page_data.bdata, map_frame, start_frame, end_frame);
}

__init void reserve_bootmem_node(pg_data* pgdat, unsigned long addr, unsigned long size)
{
    reserve_bootmem_core(contig_page_data.bdata, addr, size);
}

__init void free_bootmem_node(pg_data* pgdat, unsigned long addr, unsigned long size)
{
    free_bootmem_core(contig_page_data.bdata, addr, size);
}

__init unsigned long free_all_bootmem_node(pg_data* pgdat)
{
    return free_all_bootmem_core(contig_page_data.bdata);
}

// The map starts at frame 0 here, so the number of frames is also its end.
__init unsigned long init_bootmem(unsigned long map_frame, unsigned long frames)
{
    max_low_frame = frames;
    return init_bootmem_core(contig_page_data.bdata, map_frame, 0, frames);
}

__init void reserve_bootmem(unsigned long addr, unsigned long size)
{
    reserve_bootmem_core(contig_page_data.bdata, addr, size);
}

__init void free_bootmem(unsigned long addr, unsigned long size)
{
    free_bootmem_core(contig_page_data.bdata, addr, size);
}

__init unsigned long free_all_bootmem(void)
{
    return free_all_bootmem_core(contig_page_data.bdata);
}

// The memory comes back zeroed. A goal of 0 means no preference.
__init void* alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_bootmem_core(contig_page_data.bdata, size, align, goal);
}

__init void* alloc_bootmem_node(pg_data* pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_bootmem_core(contig_page_data.bdata, size, align, goal);
}

} // extern "C"
