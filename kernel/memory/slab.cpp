// The slab allocator: caches of equal-sized objects cut from blocks of
// pages, and kmalloc/kfree over the general size caches.
//
// Every slab keeps its free objects on a list of link words. Allocation
// pops one link, freeing pushes one, and the cache's slab list stays
// ordered full, partly used, completely free, so that first_free_slab is
// the only place an allocation looks and shrinking only ever looks at the
// tail. The lists are changed with interrupts off; page allocation and
// constructors run with the caller's interrupt state.
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

#include "slab_layout.h"

namespace {

constexpr unsigned long WORD = sizeof(void*);
constexpr unsigned long LINE = 32; // cache line
constexpr unsigned long RECORD_SLOT = (sizeof(slab) + LINE - 1) & ~(LINE - 1);
constexpr unsigned long SLAB_ORDER_MAX = 5;
constexpr unsigned long MIN_OBJS_PER_SLAB = 5;
constexpr unsigned long COLOUR_MASK = 0xffff;
constexpr unsigned long GROW_FLAGS = ALLOC_NO_GROW | 0xf;
constexpr int LEVEL_MASK = 7; // the wait/high/io bits of a mask
constexpr int SLABINFO_ROOM = 4096 - 80; // one page, with room for the last line

const char create_prefix[] = KERN_ERR "kmem_create: ";

} // namespace

// size: the object size, already a multiple of the word. False only when
// no order up to the largest fits one object.
bool compute_geometry(unsigned long size, unsigned long offset, unsigned long flags, const geometry_limits& lim,
                      slab_geometry* g)
{
    unsigned long align = (flags & CACHE_HWALIGN) ? LINE : lim.word;
    unsigned long link = lim.word;
    if (size >= 512) {
        flags |= CACHE_OFF_SLAB;
        // Power-of-two objects would lose half their slab to inline links.
        if (size % PAGE_SIZE == 0 || size == 2048 || size == 1024 || size == 512) {
            flags |= CACHE_LINK_ARRAY;
            link = 0;
        }
    }
    size += link;

    if (flags & CACHE_HWALIGN) {
        if (size > LINE / 2) {
            size = (size + LINE - 1) & ~(LINE - 1);
        } else {
            // Small objects share a line, none straddles two.
            unsigned long n = LINE / size, rest = LINE - n * size;
            if (rest) {
                if (rest % n) {
                    n--;
                    rest += size;
                }
                size += rest / n;
            }
        }
    } else if (size % LINE == 0) {
        flags |= CACHE_HWALIGN;
        align = LINE;
    }

    bool on_slab = !(flags & CACHE_OFF_SLAB);
    unsigned long record = on_slab ? lim.record_slot : 0;
    unsigned long order = 0, num, left;
    for (;;) {
        unsigned long bytes = PAGE_SIZE << order;
        num = (bytes - record) / size;
        left = bytes - record - num * size;
        if (!num) {
            if (order >= SLAB_ORDER_MAX)
                return false;
            order++;
            continue;
        }
        if ((flags & CACHE_LINK_ARRAY) && num > lim.link_array_limit && order > 0) {
            // The link array must come from a general cache without one.
            unsigned long lower = ((PAGE_SIZE << (order - 1)) - record) / size;
            if (lower) {
                order--;
                num = lower;
                left = (PAGE_SIZE << order) - record - num * size;
            }
            break;
        }
        if (order >= SLAB_ORDER_MAX)
            break;
        if (num < MIN_OBJS_PER_SLAB && order < lim.order_limit) {
            order++;
            continue;
        }
        if (left <= lim.record_slot)
            break;
        if ((left + record + link * num) * 8 > bytes) { // more than an eighth wasted
            order++;
            continue;
        }
        break;
    }

    // A record that fits in the waste goes back on the slab.
    if ((flags & CACHE_OFF_SLAB) && !(flags & CACHE_LINK_ARRAY) && left >= lim.record_slot) {
        flags &= ~CACHE_OFF_SLAB;
        left -= lim.record_slot;
    }

    offset = (offset + align - 1) & ~(align - 1);
    unsigned long step;
    if (!left) {
        step = 0;
    } else if (left < offset) {
        // Halving the step further, as one might for word-aligned caches,
        // would put the inline link words off their alignment.
        step = align;
        if ((flags & CACHE_HWALIGN) && left < align)
            step = 0;
    } else if (!offset) {
        unsigned long steps = left / align;
        if (flags & CACHE_HWALIGN) {
            if (steps >= 8)
                align <<= 1;
        } else {
            if (steps >= 10)
                align <<= 1;
            if (steps >= 16)
                align <<= 1;
        }
        step = align;
    } else {
        step = offset;
    }

    g->flags = flags;
    g->slot = size;
    g->order = order;
    g->num = num;
    g->left = left;
    g->colour_step = step;
    g->colour_count = step ? left / step : 0;
    return true;
}

namespace {

struct general_cache {
    unsigned long size;
    kmem_cache* cache;
};

} // namespace

extern "C" {

kmem_cache* vm_area_cachep;
kmem_cache* mm_cachep;

} // extern "C"

// The cache of cache records, head of the chain.
static kmem_cache cache_cache = {.name = "kmem_cache"};
static semaphore cache_chain_lock = SEMAPHORE_INIT(cache_chain_lock, 1);
static kmem_cache* reap_hand = &cache_cache;
static kmem_cache* slab_record_cache; // "slab_cache"
static unsigned long link_array_limit;
static unsigned long slab_order_limit = 1;

static general_cache general_caches[] = {
    {32, nullptr},    {64, nullptr},    {128, nullptr},   {256, nullptr},   {512, nullptr},
    {1024, nullptr},  {2048, nullptr},  {4096, nullptr},  {8192, nullptr},  {16384, nullptr},
    {32768, nullptr}, {65536, nullptr}, {131072, nullptr}, {0, nullptr},
};

static_assert(RECORD_SLOT == 8 * WORD, "a slab record fills one 8-word slot");
static_assert(ARRAY_SIZE(general_caches) == 14, "13 size caches and the end row");

static geometry_limits current_limits(void)
{
    return {WORD, RECORD_SLOT, link_array_limit, slab_order_limit};
}

static inline bool slab_full(const slab_head* h)
{
    return !h->free; // never true of the sentinel: it holds obj_offset there
}

static inline void list_unlink(slab_head* h)
{
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

static inline void list_insert_before(slab_head* h, slab_head* at)
{
    h->next = at;
    h->prev = at->prev;
    at->prev->next = h;
    at->prev = h;
}

// The page record of a direct-mapped RAM address, or null.
static inline page* ram_page(const void* p)
{
    unsigned long frame = ((unsigned long)p - KSEG0) >> PAGE_SHIFT;
    return frame < max_mapnr ? mem_map + frame : nullptr;
}

// The slab record a page of cache c points at, or null when the page is
// not one of c's slabs.
static inline slab* page_slab(const page* pg, const kmem_cache* c)
{
    if (!pg || !(pg->flags & (1UL << PG_slab)) || (const kmem_cache*)pg->list.next != c)
        return nullptr;
    return (slab*)pg->list.prev;
}

// The magic of what may be a slab record; 0 when p cannot be one.
static unsigned long magic_at(const void* p)
{
    if (((unsigned long)p & (WORD - 1)) || !ram_page(p) || !ram_page((const char*)p + sizeof(slab) - 1))
        return 0;
    return ((const slab*)p)->magic;
}

static void free_error(const kmem_cache* c, const void* obj, const char* what)
{
    printk(KERN_ERR "kmem_free: %s (objp=%p, name=%s)\n", what, obj, c ? c->name : "unknown");
}

// ---- Growing and destroying slabs -------------------------------------------

static int kmem_cache_grow(kmem_cache* c, int flags)
{
    if (flags & ~GROW_FLAGS) {
        printk(KERN_WARNING "kmem_grow: Illegal flgs %X (correcting) - %s\n", flags, c->name);
        flags &= GROW_FLAGS;
    }
    if (flags & ALLOC_NO_GROW)
        return 0;
    if (in_interrupt() && (flags & LEVEL_MASK) != ALLOC_ATOMIC) {
        printk(KERN_ERR "kmem_grow: Called nonatomically from int - %s\n", c->name);
        flags = (flags & ~LEVEL_MASK) | ALLOC_ATOMIC;
    }
    unsigned long ctor_flags = CTOR_CONSTRUCT;
    if ((flags & LEVEL_MASK) == ALLOC_ATOMIC)
        ctor_flags |= CTOR_ATOMIC;

    unsigned long irq = local_irq_save();
    unsigned long offset = c->colour_next * c->colour_step;
    if (c->colour_next)
        c->colour_next--;
    else
        c->colour_next = c->colour_count;
    c->dyn_flags |= CACHE_GROWN;
    c->growing++;
    local_irq_restore(irq);

    unsigned long num = c->list.objs_per_slab;
    bool link_array = c->flags & CACHE_LINK_ARRAY;
    unsigned long slot = link_array ? c->list.obj_offset : c->list.obj_offset + WORD;
    unsigned long addr = __get_free_pages(flags, c->page_order);
    slab* s = nullptr;
    if (!addr)
        goto failed;
    if (c->flags & CACHE_OFF_SLAB) {
        s = (slab*)kmem_cache_alloc(slab_record_cache, flags & LEVEL_MASK);
        if (!s)
            goto no_record;
    } else {
        s = (slab*)((addr + offset + num * slot + LINE - 1) & ~(LINE - 1));
    }
    s->in_use = 0;
    s->links = nullptr;
    s->colour = offset | ((flags & ALLOC_DMA) ? SLAB_DMA_BIT : 0);
    if (link_array) {
        s->links = (void**)kmem_cache_alloc(c->link_cache, flags & LEVEL_MASK);
        if (!s->links)
            goto no_links;
    }

    {
        page* pg = ram_page((void*)addr);
        irq = local_irq_save();
        for (unsigned long i = 0; i < (1UL << c->page_order); i++) {
            pg[i].flags |= 1UL << PG_slab;
            pg[i].list.next = (list_head*)c;
            pg[i].list.prev = (list_head*)s;
        }
        local_irq_restore(irq);
    }
    s->mem = (char*)(addr + offset);

    if (link_array) {
        for (unsigned long k = 0; k < num; k++) {
            if (c->ctor)
                c->ctor(s->mem + k * slot, c, ctor_flags);
            s->links[k] = k + 1 < num ? (void*)&s->links[k + 1] : nullptr;
        }
        s->free = &s->links[0];
    } else {
        char* obj = s->mem;
        for (unsigned long k = 0; k < num; k++, obj += slot) {
            if (c->ctor)
                c->ctor(obj, c, ctor_flags);
            void** link = (void**)(obj + c->list.obj_offset);
            *link = k + 1 < num ? (void*)(obj + slot + c->list.obj_offset) : nullptr;
        }
        s->free = (void**)(s->mem + c->list.obj_offset);
    }

    irq = local_irq_save();
    s->magic = SLAB_MAGIC_ACTIVE;
    list_insert_before(s, &c->list);
    if (c->first_free_slab == &c->list)
        c->first_free_slab = s;
    c->growing--;
    local_irq_restore(irq);
    return 1;

no_links:
    if (c->flags & CACHE_OFF_SLAB)
        kmem_cache_free(slab_record_cache, s);
no_record:
    free_pages(addr, c->page_order);
failed:
    irq = local_irq_save();
    c->growing--;
    local_irq_restore(irq);
    return 0;
}

// s is already off the cache's list.
static void slab_destroy(kmem_cache* c, slab* s)
{
    bool link_array = c->flags & CACHE_LINK_ARRAY;
    if (c->dtor) {
        unsigned long step = link_array ? c->list.obj_offset : c->list.obj_offset + WORD;
        char* obj = s->mem;
        for (unsigned long k = 0; k < c->list.objs_per_slab; k++, obj += step)
            c->dtor(obj, c, 0);
    }
    s->magic = SLAB_MAGIC_DESTROYED;
    if (s->links)
        kmem_cache_free(c->link_cache, s->links);

    unsigned long addr = (unsigned long)s->mem - (s->colour & COLOUR_MASK);
    page* pg = ram_page((void*)addr);
    unsigned long irq = local_irq_save();
    for (unsigned long i = 0; i < (1UL << c->page_order); i++)
        pg[i].flags &= ~(1UL << PG_slab);
    local_irq_restore(irq);
    bool off_slab = c->flags & CACHE_OFF_SLAB;
    free_pages(addr, c->page_order); // an on-slab record goes with the pages
    if (off_slab)
        kmem_cache_free(slab_record_cache, s);
}

// Destroys the completely free slabs at the tail while nobody grows the
// cache; 1 when slabs remain.
static int shrink_slabs(kmem_cache* c)
{
    unsigned long irq = local_irq_save();
    while (!c->growing) {
        slab_head* h = c->list.prev;
        if (h == &c->list || h->in_use)
            break;
        list_unlink(h);
        if (c->first_free_slab == h)
            c->first_free_slab = &c->list;
        local_irq_restore(irq);
        slab_destroy(c, static_cast<slab*>(h));
        irq = local_irq_save();
    }
    int remain = c->list.next != &c->list;
    local_irq_restore(irq);
    return remain;
}

// ---- Allocation and freeing ---------------------------------------------------

// An ALLOC_DMA request found a first free slab of ordinary pages: bring the
// first later slab with DMA pages to the front of the free part. Interrupts
// are off.
static slab_head* bring_dma_slab(kmem_cache* c)
{
    slab_head* first = c->first_free_slab;
    for (slab_head* h = first->next; h != &c->list; h = h->next) {
        if (static_cast<slab*>(h)->colour & SLAB_DMA_BIT) {
            list_unlink(h);
            list_insert_before(h, first);
            c->first_free_slab = h;
            return h;
        }
    }
    return nullptr;
}

// Pops the first free object of s. Interrupts are off.
static inline __attribute__((always_inline)) void* take_object(kmem_cache* c, slab* s)
{
    s->in_use++;
    void** link = s->free;
    s->free = (void**)*link;
    if (!s->free)
        c->first_free_slab = s->next;
    if (c->flags & CACHE_LINK_ARRAY) {
        char* obj = s->mem + (link - s->links) * c->list.obj_offset;
        *link = obj;
        return obj;
    }
    *link = s;
    return (char*)link - c->list.obj_offset;
}

// Everything but a plain pop: DMA requests, growing, corruption.
static __attribute__((noinline)) void* cache_alloc_slow(kmem_cache* c, int flags)
{
    if (!c) {
        printk(KERN_ERR "kmem_alloc: %s (name=%s)\n", "NULL ptr", "unknown");
        return nullptr;
    }
    for (;;) {
        unsigned long irq = local_irq_save();
        slab_head* h = c->first_free_slab;
        bool dma_miss = false;
        if (h->magic == SLAB_MAGIC_ACTIVE) {
            if ((flags & ALLOC_DMA) && !(static_cast<slab*>(h)->colour & SLAB_DMA_BIT))
                h = bring_dma_slab(c);
            if (h) {
                void* obj = take_object(c, static_cast<slab*>(h));
                local_irq_restore(irq);
                return obj;
            }
            dma_miss = true;
        } else if (h != &c->list) {
            local_irq_restore(irq);
            printk(KERN_ERR "kmem_alloc: %s (name=%s)\n", "Bad slab magic (corrupt)", c->name);
            return nullptr;
        }
        local_irq_restore(irq);

        if (kmem_cache_grow(c, flags))
            continue;
        // Objects freed while the grow ran serve a caller that need not
        // dip into the reserves; a DMA request they cannot serve gives up.
        if (c->first_free_slab != &c->list && !(flags & ALLOC_HIGH) && !dma_miss)
            continue;
        return nullptr;
    }
}

static inline __attribute__((always_inline)) void* cache_alloc(kmem_cache* c, int flags)
{
    if (likely(c && !(flags & ALLOC_DMA))) {
        unsigned long irq = local_irq_save();
        slab_head* h = c->first_free_slab;
        if (likely(h->magic == SLAB_MAGIC_ACTIVE)) {
            void* obj = take_object(c, static_cast<slab*>(h));
            local_irq_restore(irq);
            return obj;
        }
        local_irq_restore(irq);
    }
    return cache_alloc_slow(c, flags);
}

// The object was not c's to free; never returns.
static __attribute__((noinline, noreturn)) void bad_free(kmem_cache* c, void* obj)
{
    // Not a slab page of this cache: an inline link may still name the
    // record of a slab destroyed under it.
    void** link = (void**)((char*)obj + c->list.obj_offset);
    unsigned long m = !(c->flags & CACHE_LINK_ARRAY) && ram_page(link) ? magic_at(*link) : 0;
    free_error(c, obj, m == SLAB_MAGIC_DESTROYED ? "free from inactive slab" : "Bad obj addr");
    BUG();
}

// A free that found something wrong with the object or its slab; returns
// only for the mistakes that change nothing.
static __attribute__((noinline)) void suspect_free(kmem_cache* c, void* obj, slab* s, bool link_ok)
{
    if (!link_ok) {
        free_error(c, obj, "Either bad obj addr or double free");
        // An inline link gives no safe way to tell which; stop before the
        // free list is corrupted.
        if (!(c->flags & CACHE_LINK_ARRAY))
            BUG();
        return;
    }
    if (s->magic != SLAB_MAGIC_ACTIVE) {
        free_error(c, obj, s->magic == SLAB_MAGIC_DESTROYED ? "free from inactive slab" : "Bad obj addr");
        BUG();
    }
    free_error(c, obj, "free with no active objs");
}

// A slab that was full or became completely free moves. Interrupts are off.
static __attribute__((noinline)) void free_fixup(kmem_cache* c, slab* s, bool was_full)
{
    if (was_full) {
        // Make it the first slab with a free object.
        if (slab_full(s->next)) {
            list_unlink(s);
            list_insert_before(s, c->first_free_slab);
        }
        c->first_free_slab = s;
    }
    if (!s->in_use && s->next->in_use) {
        // Completely free slabs gather at the tail, where shrinking looks.
        if (c->first_free_slab == s)
            c->first_free_slab = s->next;
        list_unlink(s);
        list_insert_before(s, &c->list);
    }
}

// s: the slab record obj's page names.
static inline __attribute__((always_inline)) void cache_free_slab(kmem_cache* c, void* obj, slab* s)
{
    unsigned long irq = local_irq_save();
    void** link;
    bool link_ok;
    if (c->flags & CACHE_LINK_ARRAY) {
        unsigned long dist = (char*)obj - s->mem;
        unsigned long k = dist / c->list.obj_offset;
        link = &s->links[k];
        link_ok = !(dist % c->list.obj_offset) && k < c->list.objs_per_slab && *link == obj;
    } else {
        // An allocated object's link holds its slab; a free one's holds a
        // free-list pointer, so this also catches a second free.
        link = (void**)((char*)obj + c->list.obj_offset);
        link_ok = *link == s;
    }
    if (unlikely(!link_ok || s->magic != SLAB_MAGIC_ACTIVE || !s->in_use)) {
        local_irq_restore(irq);
        suspect_free(c, obj, s, link_ok);
        return;
    }
    bool was_full = slab_full(s);
    *link = s->free;
    s->free = link;
    if (unlikely(was_full | !--s->in_use))
        free_fixup(c, s, was_full);
    local_irq_restore(irq);
}

// s: as above, or null when obj's page is not one of c's slabs.
static inline __attribute__((always_inline)) void cache_free(kmem_cache* c, void* obj, slab* s)
{
    if (unlikely(!s))
        bad_free(c, obj);
    cache_free_slab(c, obj, s);
}

static __attribute__((noinline)) void* kmalloc_too_large(unsigned long size)
{
    printk(KERN_ERR "kmalloc: Size (%lu) too large\n", size);
    return nullptr;
}

// Written back from every cache first, so that no cached line of the
// object can later land on what the caller wrote through the alias.
static __attribute__((noinline)) void* kmalloc_uncached(kmem_cache* c, int flags)
{
    void* obj = cache_alloc(c, flags & ~ALLOC_UNCACHED);
    if (!obj)
        return nullptr;
    flush_cache_all();
    return (void*)(((unsigned long)obj - KSEG0) | KSEG1);
}

static __attribute__((noinline, noreturn)) void kfree_bad(const void* obj)
{
    printk(KERN_ERR "kfree: Bad obj %p\n", obj);
    BUG();
}

// The general cache a page belongs to, or null.
static inline kmem_cache* general_cache_of(page* pg)
{
    if (!pg || !(pg->flags & (1UL << PG_slab)))
        return nullptr;
    kmem_cache* c = (kmem_cache*)pg->list.next;
    return (c->flags & CACHE_GENERAL) ? c : nullptr;
}

// ---- The cache chain ----------------------------------------------------------

// Under the chain lock: whether c is on the chain; the reaping hand leaves it.
static bool chain_contains(kmem_cache* c)
{
    kmem_cache* p = &cache_cache;
    do {
        if (p == c) {
            if (reap_hand == c)
                reap_hand = c->next_cache;
            return true;
        }
        p = p->next_cache;
    } while (p != &cache_cache);
    return false;
}

static void chain_insert(kmem_cache* c)
{
    c->next_cache = cache_cache.next_cache;
    cache_cache.next_cache = c;
}

// Free slabs at the tail of c, and how many of them have DMA pages; -1 when
// the cache is not a candidate. Interrupts are off.
static long reap_count(kmem_cache* c, unsigned long* dma)
{
    if (c->growing)
        return -1;
    if (c->dyn_flags & CACHE_GROWN) {
        c->dyn_flags &= ~CACHE_GROWN; // a candidate next time
        return -1;
    }
    long free_slabs = 0;
    *dma = 0;
    for (slab_head* h = c->list.prev; h != &c->list && !h->in_use; h = h->prev) {
        free_slabs++;
        if (static_cast<slab*>(h)->colour & SLAB_DMA_BIT)
            (*dma)++;
    }
    return free_slabs;
}

static void reap_cache(kmem_cache* c, int mask)
{
    unsigned long irq = local_irq_save();
    while (!c->growing) {
        slab_head* h = c->list.prev;
        if (h == &c->list || h->in_use)
            break;
        if (mask & ALLOC_DMA) {
            while (h != &c->list && !h->in_use && !(static_cast<slab*>(h)->colour & SLAB_DMA_BIT))
                h = h->prev;
            if (h == &c->list || h->in_use)
                break;
        }
        if (c->first_free_slab == h)
            c->first_free_slab = h->next;
        list_unlink(h);
        local_irq_restore(irq);
        slab_destroy(c, static_cast<slab*>(h));
        irq = local_irq_save();
    }
    local_irq_restore(irq);
}

// ---- Interfaces -----------------------------------------------------------------

extern "C" {

kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long offset, unsigned long flags,
                              kmem_ctor_t ctor, kmem_ctor_t dtor)
{
    if (!name) {
        printk("%sNULL ptr\n", create_prefix);
        return nullptr;
    }
    if (strlen(name) >= CACHE_NAME_LEN) {
        printk("%sname too long\n", create_prefix);
        return nullptr;
    }
    if (in_interrupt()) {
        printk("%sCalled during int - %s\n", create_prefix, name);
        return nullptr;
    }
    if (size < WORD) {
        printk("%sSize too small %d - %s\n", create_prefix, (int)size, name);
        size = WORD;
    }
    if (size > KMALLOC_MAX_SIZE) {
        printk("%sSize too large %d - %s\n", create_prefix, (int)size, name);
        return nullptr;
    }
    if (dtor && !ctor) {
        printk("%sDecon but no con - %s\n", create_prefix, name);
        return nullptr;
    }
    if (offset > size) {
        printk("%sOffset weird %d - %s\n", create_prefix, (int)offset, name);
        offset = 0;
    }
    if (flags & ~CACHE_CREATE_MASK) {
        printk("%sIllgl flg %lX - %s\n", create_prefix, flags, name);
        flags &= CACHE_CREATE_MASK;
    }

    kmem_cache* c = (kmem_cache*)kmem_cache_alloc(&cache_cache, ALLOC_KERNEL);
    if (!c)
        return nullptr;
    memset(c, 0, sizeof *c);

    if (size & (WORD - 1)) {
        printk("%sForcing size word alignment - %s\n", create_prefix, name);
        size = (size + WORD - 1) & ~(WORD - 1);
    }
    c->obj_size = size;

    slab_geometry g;
    if (!compute_geometry(size, offset, flags, current_limits(), &g))
        goto fail;
    c->flags = g.flags;
    c->page_order = g.order;
    c->colour_step = g.colour_step;
    c->colour_count = g.colour_count;
    c->colour_next = g.colour_count;
    if (g.flags & CACHE_LINK_ARRAY) {
        c->link_cache = kmem_find_general_cachep(g.num * WORD);
        if (!c->link_cache) // only before the size caches exist
            goto fail;
        c->list.obj_offset = g.slot;
    } else {
        c->list.obj_offset = g.slot - WORD;
    }
    c->list.objs_per_slab = g.num;
    c->list.magic = CACHE_MAGIC;
    c->list.in_use = 0;
    c->list.next = c->list.prev = &c->list;
    c->first_free_slab = &c->list;
    c->ctor = ctor;
    c->dtor = dtor;
    strcpy(c->name, name);

    down(&cache_chain_lock);
    {
        kmem_cache* p = &cache_cache;
        do {
            if (!strcmp(p->name, name))
                printk("%sDup name - %s\n", create_prefix, name);
            p = p->next_cache;
        } while (p != &cache_cache);
    }
    chain_insert(c);
    up(&cache_chain_lock);
    return c;

fail:
    kmem_cache_free(&cache_cache, c);
    return nullptr;
}

int kmem_cache_shrink(kmem_cache* cache)
{
    if (!cache || in_interrupt())
        BUG();
    down(&cache_chain_lock);
    bool chained = chain_contains(cache);
    up(&cache_chain_lock);
    if (!chained)
        BUG();
    return shrink_slabs(cache);
}

int kmem_cache_destroy(kmem_cache* cache)
{
    if (!cache) {
        printk(KERN_ERR "kmem_destroy: NULL ptr\n");
        return 1;
    }
    if (in_interrupt()) {
        printk(KERN_ERR "kmem_destroy: Called during int - %s\n", cache->name);
        return 1;
    }
    down(&cache_chain_lock);
    kmem_cache* p = &cache_cache;
    while (p->next_cache != &cache_cache && p->next_cache != cache)
        p = p->next_cache;
    if (cache == &cache_cache || p->next_cache != cache) {
        up(&cache_chain_lock);
        printk(KERN_ERR "kmem_destroy: Invalid cache addr %p\n", cache);
        return 1;
    }
    if (reap_hand == cache)
        reap_hand = cache->next_cache;
    p->next_cache = cache->next_cache;
    up(&cache_chain_lock);

    if (shrink_slabs(cache)) {
        printk(KERN_ERR "kmem_destroy: Can't free all objects %p\n", cache);
        down(&cache_chain_lock);
        chain_insert(cache);
        up(&cache_chain_lock);
        return 1;
    }
    kmem_cache_free(&cache_cache, cache);
    return 0;
}

void* kmem_cache_alloc(kmem_cache* cache, int flags)
{
    return cache_alloc(cache, flags);
}

void kmem_cache_free(kmem_cache* cache, void* obj)
{
    if (!cache || !obj) {
        free_error(cache, obj, "NULL ptr");
        return;
    }
    cache_free(cache, obj, page_slab(ram_page(obj), cache));
}

kmem_cache* kmem_find_general_cachep(unsigned long size)
{
    for (general_cache* g = general_caches; g->size; g++)
        if (size <= g->size)
            return g->cache;
    return nullptr;
}

void* kmalloc(unsigned long size, int flags)
{
    general_cache* g = general_caches;
    while (size > g->size) {
        if (!(++g)->size)
            return kmalloc_too_large(size);
    }
    if (unlikely(flags & ALLOC_UNCACHED))
        return kmalloc_uncached(g->cache, flags);
    return cache_alloc(g->cache, flags);
}

void kfree(const void* obj)
{
    unsigned long a = (unsigned long)obj;
    if (unlikely((a >> 29) == (KSEG1 >> 29)))
        a -= KSEG1 - KSEG0;
    unsigned long frame = (a - KSEG0) >> PAGE_SHIFT;
    if (likely(frame < max_mapnr)) {
        page* pg = mem_map + frame;
        if (likely(pg->flags & (1UL << PG_slab))) {
            kmem_cache* c = (kmem_cache*)pg->list.next;
            if (likely(c->flags & CACHE_GENERAL)) {
                cache_free_slab(c, (void*)a, (slab*)pg->list.prev);
                return;
            }
        }
    }
    if (obj)
        kfree_bad(obj);
}

void kfree_s(const void* obj, unsigned long size)
{
    page* pg = obj ? ram_page(obj) : nullptr;
    kmem_cache* c = general_cache_of(pg);
    if (!c || c->obj_size < size) {
        printk(KERN_ERR "kfree_s: Bad obj %p\n", obj);
        return;
    }
    cache_free_slab(c, (void*)obj, (slab*)pg->list.prev);
}

void kmem_cache_reap(int mask)
{
    if (in_interrupt()) {
        printk("kmem_cache_reap() called within int!\n");
        return;
    }
    down(&cache_chain_lock);
    kmem_cache* search = reap_hand;
    kmem_cache* best = nullptr;
    long best_free = 0;
    for (int scan = 10; scan > 0; scan--) {
        if (!(search->flags & CACHE_NO_REAP)) {
            unsigned long irq = local_irq_save();
            bool corrupt = search->list.in_use || search->list.magic != CACHE_MAGIC;
            unsigned long dma = 0;
            long n = corrupt ? -1 : reap_count(search, &dma);
            local_irq_restore(irq);
            if (corrupt)
                printk(KERN_ERR "kmem_reap: Corrupted cache struct for %s\n", search->name);
            if (n > 0 && (!(mask & ALLOC_DMA) || dma)) {
                if (n >= 10) {
                    best = search;
                    break; // the hand stays on the chosen cache
                }
                if (n >= best_free) {
                    best_free = n;
                    best = search;
                }
            }
        }
        search = search->next_cache;
        if (search == reap_hand)
            break;
    }
    reap_hand = search;
    if (best)
        reap_cache(best, mask);
    up(&cache_chain_lock);
}

int slabinfo_read(char* buf)
{
    int len = sprintf(buf, "slabinfo - version: 1.0\n");
    down(&cache_chain_lock);
    kmem_cache* c = &cache_cache;
    do {
        if (len > SLABINFO_ROOM)
            break;
        unsigned long active = 0, slabs = 0;
        unsigned long irq = local_irq_save();
        for (slab_head* h = c->list.next; h != &c->list; h = h->next) {
            active += h->in_use;
            slabs++;
        }
        local_irq_restore(irq);
        len += sprintf(buf + len, "%-17s %6lu %6lu %6lu\n", c->name, active, slabs * c->list.objs_per_slab,
                       c->list.obj_offset);
        c = c->next_cache;
    } while (c != &cache_cache);
    up(&cache_chain_lock);
    return len;
}

__init void kmem_cache_init(void)
{
    sema_init(&cache_chain_lock, 1);

    // The record of cache records itself, as creation would have made it.
    slab_geometry g;
    unsigned long size = (sizeof(kmem_cache) + WORD - 1) & ~(WORD - 1);
    compute_geometry(size, 0, CACHE_NO_REAP | CACHE_HWALIGN, {WORD, RECORD_SLOT, 0, 1}, &g);
    cache_cache.first_free_slab = &cache_cache.list;
    cache_cache.flags = g.flags;
    cache_cache.list.obj_offset = g.slot - WORD;
    cache_cache.list.objs_per_slab = g.num;
    cache_cache.list.magic = CACHE_MAGIC;
    cache_cache.list.in_use = 0;
    cache_cache.list.next = cache_cache.list.prev = &cache_cache.list;
    cache_cache.growing = 0;
    cache_cache.dyn_flags = 0;
    cache_cache.obj_size = size;
    cache_cache.page_order = g.order;
    cache_cache.ctor = cache_cache.dtor = nullptr;
    cache_cache.colour_step = g.colour_step;
    cache_cache.colour_count = cache_cache.colour_next = g.colour_count;
    cache_cache.next_cache = &cache_cache;
    cache_cache.link_cache = nullptr;
    reap_hand = &cache_cache;
    slab_record_cache = nullptr;
    link_array_limit = 0;
    for (general_cache* gc = general_caches; gc->size; gc++)
        gc->cache = nullptr;

    // The memory figures of the end of boot come later; the probe's frame
    // count is what is known now.
    slab_order_limit = max_low_frame > 8192 ? 2 : 1;
}

__init void kmem_cache_sizes_init(void)
{
    slab_record_cache = kmem_cache_create("slab_cache", sizeof(slab), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!slab_record_cache)
        panic("kmem_cache_sizes_init: Error creating caches");
    bool link_array_seen = false;
    for (general_cache* gc = general_caches; gc->size; gc++) {
        char name[CACHE_NAME_LEN];
        sprintf(name, "size-%lu", gc->size);
        gc->cache = kmem_cache_create(name, gc->size, 0, CACHE_HWALIGN, nullptr, nullptr);
        if (!gc->cache)
            panic("kmem_cache_sizes_init: Error creating caches");
        // Link arrays come from caches that have none themselves.
        if (gc->cache->flags & CACHE_LINK_ARRAY)
            link_array_seen = true;
        if (!link_array_seen)
            link_array_limit = gc->size / WORD;
        gc->cache->flags |= CACHE_GENERAL;
    }
}

__init void vma_init(void)
{
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!vm_area_cachep)
        panic("vma_init: Cannot alloc vm_area_struct cache.");
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!mm_cachep)
        panic("vma_init: Cannot alloc mm_struct cache.");
}

} // extern "C"
