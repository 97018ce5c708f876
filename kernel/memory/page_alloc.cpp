// Zones and the buddy page allocator.
//
// Every frame has a record in mem_map; the frames of the one memory node
// fall into the zones DMA (first 16 MB), Normal (the rest) and HighMem
// (always empty here). Each zone keeps ten free lists, one per block order,
// and per order a bitmap with one bit per buddy pair that is 1 exactly when
// one of the two is free, so freeing finds a free buddy without a search.
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <asm/arch.h>
#include <tamro/sched.h>

namespace {
constexpr unsigned int WAKE_KSWAPD = 0x21; // interruptible, exclusive: one waker
constexpr unsigned long DMA_GOAL = 0x1000000;
} // namespace

extern "C" {

pg_data contig_page_data = {.bdata = &contig_bootmem_data};
pg_data* node_list;
page* mem_map;
free_reserve_figures free_reserve;

int balance_ratio[MAX_NR_ZONES] = {128, 128, 128};
int balance_min[MAX_NR_ZONES] = {10, 10, 10};
int balance_max[MAX_NR_ZONES] = {255, 255, 255};

int readahead_order;

} // extern "C"

static const char* const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem"};

// Pair bits are 32-bit words on every build, so the bitmap sizes below
// (rounded to 4 bytes) hold on the host too.
static inline bool change_pair_bit(unsigned long nr, unsigned int* map)
{
    unsigned int mask = 1U << (nr & 31);
    unsigned int old = map[nr >> 5];
    map[nr >> 5] = old ^ mask;
    return old & mask;
}

static inline void list_add_head(list_head* entry, list_head* head)
{
    entry->next = head->next;
    entry->prev = head;
    head->next->prev = entry;
    head->next = entry;
}

static inline void list_unlink(list_head* entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
}

static inline page* list_page(list_head* l)
{
    return (page*)((char*)l - offsetof(page, list));
}

// A page inside this zone's records and marked as one of them.
static inline bool page_in_zone(zone* z, page* p)
{
    unsigned long idx = (unsigned long)(p - mem_map);
    return idx >= z->offset && idx - z->offset < z->size && p->zone == z;
}

// Takes a 2^order block: the first (most recently freed) block of the
// lowest order that has one, split down with the lower halves going back on
// the free lists, so the caller gets the topmost piece.
static page* rmqueue(zone* z, unsigned long order)
{
    unsigned long f = local_irq_save();
    free_area* area = z->free_area + order;
    for (unsigned long cur = order; cur < MAX_ORDER; cur++, area++) {
        list_head* head = &area->free_list;
        if (head->next == head)
            continue;
        page* p = list_page(head->next);
        list_unlink(&p->list);
        unsigned long idx = (unsigned long)(p - mem_map) - z->offset;
        // An order-9 block has no buddy to merge with: no pair bit to keep.
        if (cur != MAX_ORDER - 1)
            change_pair_bit(idx >> (cur + 1), area->map);
        z->free_pages -= 1UL << order;

        unsigned long size = 1UL << cur;
        while (cur > order) {
            area--;
            cur--;
            size >>= 1;
            list_add_head(&p->list, &area->free_list);
            change_pair_bit(idx >> (cur + 1), area->map);
            idx += size;
            p += size;
        }
        p->count = 1;
        local_irq_restore(f);
        return p;
    }
    local_irq_restore(f);
    return nullptr;
}

// Wakes kswapd for every zone at or below its low mark and reclaims
// synchronously where a zone is at its minimum (or already was). Says no
// only when reclaim was tried, freed nothing and the request cannot dig
// into the last reserves.
static bool balance_memory(zonelist* list)
{
    bool tried = false, freed = false;
    for (zone** zp = list->zones; *zp; zp++) {
        zone* z = *zp;
        if (z->free_pages > z->pages_low)
            continue;
        z->wake_kswapd = 1;
        __wake_up(&kswapd_wait, WAKE_KSWAPD);
        if (!z->low_on_memory && z->free_pages > z->pages_min)
            continue;
        z->low_on_memory = 1;
        tried = true;
        if (try_to_free_pages(list->mask, z))
            freed = true;
    }
    return !tried || freed || (list->mask & ALLOC_HIGH);
}

// The balance step and the last try, off the fast path.
static __attribute__((noinline)) page* alloc_pages_slow(zonelist* list, unsigned long order, bool balance)
{
    if (balance && !balance_memory(list))
        return nullptr;
    for (zone** zp = list->zones; *zp; zp++) {
        zone* z = *zp;
        if (z->free_pages) {
            page* p = rmqueue(z, order);
            if (p)
                return p;
        }
    }
    return nullptr;
}

// Returns a block whose count reached 0 to the buddy lists, merging it with
// its free buddies; interrupts are off.
static inline void free_block(page* p, unsigned long order)
{
    if (p->flags & (1UL << PG_reserved))
        return;
    if (p->buffers)
        BUG();
    if ((unsigned long)(p - mem_map) >= max_mapnr)
        BUG();
    if (p->flags & (1UL << PG_swap_cache))
        BUG();
    if (p->flags & (1UL << PG_locked))
        BUG();
    zone* z = p->zone;
    unsigned long idx = (unsigned long)(p - mem_map) - z->offset;
    if (idx & ((1UL << order) - 1))
        BUG();

    page* base = mem_map + z->offset;
    z->free_pages += 1UL << order;
    free_area* area = z->free_area + order;
    while (order < MAX_ORDER - 1) {
        // The bit was 0: the buddy is in use, no merge.
        if (!change_pair_bit(idx >> (order + 1), area->map))
            break;
        page* buddy = base + (idx ^ (1UL << order));
        if (!page_in_zone(z, buddy) || !page_in_zone(z, base + idx))
            BUG();
        list_unlink(&buddy->list);
        area++;
        order++;
        idx &= ~((1UL << order) - 1);
    }
    list_add_head(&base[idx].list, &area->free_list);

    if (z->free_pages > z->pages_high) {
        z->wake_kswapd = 0;
        z->low_on_memory = 0;
    }
}

extern "C" {

page* __alloc_pages(zonelist* list, unsigned long order)
{
    // Reclaim itself allocates: it may take the last page of any zone.
    bool reclaiming = current->flags & PF_MEMALLOC;
    if (likely(!reclaiming)) {
        for (zone** zp = list->zones; *zp; zp++) {
            zone* z = *zp;
            if (!z->size)
                BUG();
            if (!z->wake_kswapd && z->free_pages > z->pages_low) {
                page* p = rmqueue(z, order);
                if (p)
                    return p;
            }
        }
    }
    return alloc_pages_slow(list, order, !reclaiming);
}

page* alloc_pages_node(int node, int mask, unsigned long order)
{
    return __alloc_pages(contig_page_data.zonelists + (mask & (NR_ZONELISTS - 1)), order);
}

void __free_pages_ok(page* p, unsigned long order)
{
    unsigned long f = local_irq_save();
    free_block(p, order);
    local_irq_restore(f);
}

void __free_pages(page* p, unsigned long order)
{
    // A free page (count 0) has no reference to drop: it was freed before
    // or never handed out. Reserved frames are not counted by anyone.
    if (p->count <= 0 && !(p->flags & (1UL << PG_reserved)))
        BUG();
    unsigned long f = local_irq_save();
    if (--p->count == 0)
        free_block(p, order);
    local_irq_restore(f);
}

void free_pages(unsigned long addr, unsigned long order)
{
    unsigned long frame = (addr - KSEG0) >> PAGE_SHIFT;
    if (frame >= max_mapnr)
        return;
    if (addr & ~PAGE_MASK)
        BUG();
    __free_pages(mem_map + frame, order);
}

unsigned long nr_free_pages(void)
{
    unsigned long sum = 0;
    for (pg_data* n = node_list; n; n = n->next)
        for (int j = 0; j < MAX_NR_ZONES; j++)
            sum += n->zones[j].free_pages;
    return sum;
}

unsigned long nr_free_buffer_pages(void)
{
    unsigned long sum = lru_pages;
    for (pg_data* n = node_list; n; n = n->next)
        sum += n->zones[ZONE_DMA].free_pages + n->zones[ZONE_NORMAL].free_pages;
    return sum;
}

void show_free_areas(void)
{
    printk("Free pages:      %6dkB (%6dkB HighMem)\n", (int)(nr_free_pages() << (PAGE_SHIFT - 10)), 0);
    printk("( Free: %d, lru_cache: %d (%d %d %d) )\n", (int)nr_free_pages(), (int)lru_pages,
           (int)free_reserve.min, (int)free_reserve.low, (int)free_reserve.high);
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zone* z = contig_page_data.zones + j;
        unsigned long total = 0;
        printk("  %s: ", z->name ? z->name : zone_names[j]);
        if (z->size) {
            unsigned long f = local_irq_save();
            for (unsigned long order = 0; order < MAX_ORDER; order++) {
                unsigned long nr = 0;
                list_head* head = &z->free_area[order].free_list;
                for (list_head* l = head->next; l != head; l = l->next)
                    nr++;
                total += nr << order;
                printk("%lu*%lukB ", nr, 4UL << order);
            }
            local_irq_restore(f);
        }
        printk("= %lukB)\n", total << (PAGE_SHIFT - 10));
    }
    show_swap_cache_info();
}

} // extern "C"

// Builds the page records and the zones of one node from the zone sizes.
static __init void free_area_init_core(int nid, pg_data* pgdat, page** gmap, unsigned long* zones_size,
                                       unsigned long zone_start_paddr)
{
    pgdat->next = node_list;
    node_list = pgdat;
    unsigned long total = 0;
    for (int j = 0; j < MAX_NR_ZONES; j++)
        total += zones_size[j];
    printk("On node %d totalpages: %lu\n", nid, total);

    unsigned long r = total / 128;
    if (r < 10)
        r = 10;
    if (r > 256)
        r = 256;
    free_reserve.min += r;
    free_reserve.low += 2 * r;
    free_reserve.high += 3 * r;

    // One spare record's worth lets the array start on a record boundary
    // counted from the start of the direct-mapped segment, so that frame
    // arithmetic on any page pointer divides evenly.
    unsigned long map_size = (total + 1) * sizeof(page);
    unsigned long a = (unsigned long)alloc_bootmem_node(pgdat, map_size, 32, DMA_GOAL);
    a = KSEG0 + ((a - KSEG0 + sizeof(page) - 1) / sizeof(page)) * sizeof(page);
    page* lmem_map = (page*)a;
    *gmap = lmem_map;
    pgdat->mem_map = lmem_map;
    pgdat->size = total;
    pgdat->start_paddr = zone_start_paddr;
    pgdat->start_mapnr = (unsigned long)(lmem_map - mem_map);
    pgdat->node_id = nid;

    // Everything stays reserved until the boot-time allocator hands its
    // free frames over.
    for (unsigned long i = 0; i < total; i++) {
        page* p = lmem_map + i;
        p->count = 0;
        p->flags = 1UL << PG_reserved;
        p->wait.lock = 0;
        list_init(&p->wait.task_list);
        p->wait.magic = &p->wait.magic;
        p->wait.creator = &p->wait.magic;
        list_init(&p->list);
    }

    unsigned long offset = 0;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zone* z = pgdat->zones + j;
        unsigned long size = zones_size[j];
        printk("zone(%lu): %lu pages.\n", (unsigned long)j, size);
        z->size = size;
        z->name = zone_names[j];
        z->node = pgdat;
        z->free_pages = 0;
        if (!size)
            continue;

        z->offset = offset;
        unsigned long m = size / balance_ratio[j];
        if (m < (unsigned long)balance_min[j])
            m = balance_min[j];
        else if (m > (unsigned long)balance_max[j])
            m = balance_max[j];
        z->pages_min = m;
        z->pages_low = 2 * m;
        z->pages_high = 3 * m;
        z->low_on_memory = 0;
        z->wake_kswapd = 0;
        z->mem_map = lmem_map + offset;
        z->start_mapnr = offset;
        z->start_paddr = zone_start_paddr;
        list_init(&z->lru_cache);

        for (unsigned long i = 0; i < size; i++) {
            page* p = lmem_map + offset + i;
            p->zone = z;
            if (j != ZONE_HIGHMEM)
                p->virtual_address = __va(zone_start_paddr);
            zone_start_paddr += PAGE_SIZE;
        }
        offset += size;

        unsigned long mask = ~0UL;
        for (unsigned long k = 0; k < MAX_ORDER; k++) {
            list_init(&z->free_area[k].free_list);
            mask += mask;
            size = (size + ~mask) & mask;
            unsigned long bytes = ((((size >> k) + 7) >> 3) + 3) & ~3UL;
            z->free_area[k].map = (unsigned int*)alloc_bootmem_node(pgdat, bytes, 32, DMA_GOAL);
        }
    }

    // Zone lists by mask: Normal before DMA unless DMA is demanded; only
    // zones that have pages; HighMem never.
    zone* dma = pgdat->zones + ZONE_DMA;
    zone* normal = pgdat->zones + ZONE_NORMAL;
    for (int v = 0; v < NR_ZONELISTS; v++) {
        zonelist* zl = pgdat->zonelists + v;
        int n = 0;
        if (!(v & ALLOC_DMA) && normal->size)
            zl->zones[n++] = normal;
        if (dma->size)
            zl->zones[n++] = dma;
        while (n <= MAX_NR_ZONES)
            zl->zones[n++] = nullptr;
        zl->mask = v;
    }
}

extern "C" {

__init void free_area_init(unsigned long* zones_size)
{
    free_area_init_core(0, &contig_page_data, &mem_map, zones_size, 0);
}

__init void free_area_init_node(int nid, pg_data* pgdat, unsigned long* zones_size, unsigned long zone_start_paddr)
{
    free_area_init_core(0, &contig_page_data, &mem_map, zones_size, zone_start_paddr);
}

// "memfrac=": the zones are already built when options are read, so the
// stored ratios change nothing now; the line is the option's only effect.
// The table has one ratio per zone; numbers beyond the third are ignored.
__init int setup_mem_frac(char* rest)
{
    int i = 0, n;
    while (i < MAX_NR_ZONES) {
        int res = get_option(&rest, &n);
        if (!res)
            break;
        balance_ratio[i++] = n;
        if (res != 2)
            break;
    }
    printk("setup_mem_frac: ");
    for (i = 0; i < MAX_NR_ZONES; i++)
        printk("%d  ", balance_ratio[i]);
    printk("\n");
    return 1;
}

__init int kswapd_init(void)
{
    printk("Starting kswapd v1.6\n");
    if (num_physpages < 4096)
        readahead_order = 2;
    else if (num_physpages < 8192)
        readahead_order = 3;
    else
        readahead_order = 4;
    kernel_thread(kswapd, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
    return 0;
}

} // extern "C"

__setup("memfrac=", setup_mem_frac);
__initcall(kswapd_init);
