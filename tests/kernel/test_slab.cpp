// The slab allocator on the processor: the size caches as boot made them,
// kmalloc/kfree of every size, the uncached alias, the /proc text, the
// cost of a kmalloc(32)+kfree pair on a warm cache, and (asked for by a
// boot word) the BUG stop of a bad free.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

kmem_cache* cache_named(const char* name)
{
    kmem_cache* c = kmem_find_general_cachep(32);
    for (kmem_cache* p = c;;) {
        if (!strcmp(p->name, name))
            return p;
        p = p->next_cache;
        if (p == c)
            return nullptr;
    }
}

struct SizeCacheRow {
    unsigned long size;
    unsigned long obj_offset, objs, order_small, order_large, colour_count;
};

// Up to 32 MB of RAM slabs stop growing at order 1, above at order 2.
const SizeCacheRow size_caches[] = {
    {32, 60, 63, 0, 0, 1},          {64, 92, 42, 0, 0, 1},       {128, 156, 25, 0, 0, 2},
    {256, 284, 14, 0, 0, 1},        {512, 512, 8, 0, 0, 0},      {1024, 1024, 8, 1, 1, 0},
    {2048, 2048, 0, 1, 2, 0},       {4096, 4096, 0, 1, 2, 0},    {8192, 8192, 0, 1, 2, 0},
    {16384, 16384, 1, 2, 2, 0},     {32768, 32768, 1, 3, 3, 0},  {65536, 65536, 1, 4, 4, 0},
    {131072, 131072, 1, 5, 5, 0},
};

} // namespace

KTEST(slab_boot_caches_have_their_layout)
{
    bool large = max_low_frame > 8192;
    for (const SizeCacheRow& r : size_caches) {
        kmem_cache* c = kmem_find_general_cachep(r.size);
        KEXPECT_TRUE(c != nullptr);
        if (!c)
            continue;
        KEXPECT_EQ(c->obj_size, r.size);
        KEXPECT_EQ(c->list.obj_offset, r.obj_offset);
        KEXPECT_EQ(c->page_order, large ? r.order_large : r.order_small);
        if (r.objs) // else: by order, one object per 4 KB
            KEXPECT_EQ(c->list.objs_per_slab, r.objs);
        else
            KEXPECT_EQ(c->list.objs_per_slab, (PAGE_SIZE << c->page_order) / r.size);
        KEXPECT_EQ(c->colour_count, r.colour_count);
        KEXPECT_TRUE(c->flags & CACHE_GENERAL);
        KEXPECT_EQ(bool(c->flags & CACHE_LINK_ARRAY), r.size >= 512);
    }
    KEXPECT_TRUE(kmem_find_general_cachep(512)->link_cache == kmem_find_general_cachep(32));

    kmem_cache* head = cache_named("kmem_cache");
    KEXPECT_TRUE(head != nullptr);
    KEXPECT_EQ(head->list.obj_offset, 124UL);
    KEXPECT_EQ(head->list.objs_per_slab, 31UL);
    KEXPECT_EQ(head->colour_count, 3UL);
    KEXPECT_EQ(head->colour_step, 32UL);
    KEXPECT_TRUE(head->flags & CACHE_NO_REAP);
    KEXPECT_TRUE(cache_named("slab_cache") != nullptr);
    KEXPECT_TRUE(vm_area_cachep != nullptr && mm_cachep != nullptr);
    KEXPECT_TRUE(cache_named("vm_area_struct") == vm_area_cachep);
}

KTEST(slab_kmalloc_and_kfree_every_size)
{
    unsigned long before = nr_free_pages();
    for (unsigned long size = 32; size <= KMALLOC_MAX_SIZE; size <<= 1) {
        unsigned long asks[] = {size / 2 + 1, size};
        for (unsigned long ask : asks) {
            unsigned char* p = (unsigned char*)kmalloc(ask, ALLOC_KERNEL);
            KEXPECT_TRUE(p != nullptr);
            if (!p)
                continue;
            KEXPECT_TRUE(virt_to_page(p)->list.next == (list_head*)kmem_find_general_cachep(size));
            for (unsigned long i = 0; i < ask; i++)
                p[i] = (unsigned char)(i * 7 + ask);
            unsigned long bad = 0;
            for (unsigned long i = 0; i < ask; i++)
                bad += p[i] != (unsigned char)(i * 7 + ask);
            KEXPECT_EQ(bad, 0UL);
            kfree(p);
        }
    }
    KEXPECT_TRUE(kmalloc(KMALLOC_MAX_SIZE + 1, ALLOC_KERNEL) == nullptr);
    void* zero = kmalloc(0, ALLOC_KERNEL);
    KEXPECT_TRUE(virt_to_page(zero)->list.next == (list_head*)kmem_find_general_cachep(32));
    kfree(zero);

    // Shrinking gives the pages back, newest caches first so that link
    // arrays and slab records go before the caches holding them.
    kmem_cache* head = cache_named("kmem_cache");
    for (kmem_cache* c = head->next_cache; c != head; c = c->next_cache)
        kmem_cache_shrink(c);
    KEXPECT_TRUE(nr_free_pages() >= before);
}

KTEST(slab_uncached_alias)
{
    unsigned long* p = (unsigned long*)kmalloc(64, ALLOC_KERNEL | ALLOC_UNCACHED);
    KEXPECT_TRUE(p != nullptr);
    KEXPECT_EQ((unsigned long)p >> 29, KSEG1 >> 29);
    unsigned long* cached = (unsigned long*)((unsigned long)p - KSEG1 + KSEG0);
    p[3] = 0x12345678;
    KEXPECT_EQ(p[3], 0x12345678UL);
    KEXPECT_TRUE(virt_to_page(cached)->list.next == (list_head*)kmem_find_general_cachep(64));
    kfree(p);
}

KTEST(slab_slabinfo_through_proc)
{
    proc_entry* e = proc_root.subdir;
    while (e && strcmp(e->name, "slabinfo"))
        e = e->next;
    KEXPECT_TRUE(e != nullptr && e->read_proc != nullptr);
    if (!e)
        return;
    char* buf = (char*)kmalloc(PAGE_SIZE, ALLOC_KERNEL);
    char* start = nullptr;
    int eof = 0;
    int n = e->read_proc(buf, &start, 0, PAGE_SIZE, &eof, e->data);
    KEXPECT_TRUE(n > 0 && n < (int)PAGE_SIZE);
    KEXPECT_EQ(eof, 1);
    buf[n] = 0;
    KEXPECT_TRUE(!strncmp(start, "slabinfo - version: 1.0\nkmem_cache        ", 42));
    KEXPECT_TRUE(strstr(start, "    124\n") != nullptr);
    // The largest size cache is listed with its object size; its counts
    // depend on what the earlier cases left cached.
    const char* big = strstr(start, "\nsize-131072 ");
    KEXPECT_TRUE(big != nullptr);
    KEXPECT_TRUE(big && strstr(big, " 131072\n") == strchr(big + 1, '\n') - 7);
    KEXPECT_TRUE(strstr(start, "\nslab_cache ") != nullptr);
    kfree(buf);
}

KTEST(slab_warm_kmalloc32_kfree_pair_cost)
{
    enum { ROUNDS = 256 };
    kfree(kmalloc(32, ALLOC_KERNEL)); // warm: a slab with free objects exists

    // CP0 Count moves once every two instructions in the emulator.
    unsigned long flags = local_irq_save();
    unsigned long t0 = read_c0_count();
    for (int i = 0; i < ROUNDS; i++) {
        void* p = kmalloc(32, ALLOC_KERNEL);
        __asm__ __volatile__("" : : "r"(p) : "memory");
        kfree(p);
    }
    unsigned long t1 = read_c0_count();
    for (int i = 0; i < ROUNDS; i++)
        __asm__ __volatile__("" : : : "memory");
    unsigned long t2 = read_c0_count();
    local_irq_restore(flags);

    unsigned long pair = (2 * ((t1 - t0) - (t2 - t1)) + ROUNDS / 2) / ROUNDS;
    printk("slab: warm kmalloc(32)+kfree pair: %lu instructions\n", pair);
    KEXPECT_TRUE(pair > 20 && pair < 200);
}

// Only with the boot word "slab_bug=double", "slab_bug=never" or
// "slab_bug=inside": the BUG stop ends the run, which the boot test checks.
KTEST(slab_bad_free_on_request)
{
    if (strstr(saved_boot_line, "slab_bug=double")) {
        void* p = kmalloc(32, ALLOC_KERNEL);
        kfree(p);
        kfree(p);
        printk("slab: double free went through\n");
    }
    if (strstr(saved_boot_line, "slab_bug=never")) {
        unsigned long page_addr = __get_free_page(ALLOC_KERNEL);
        kfree((void*)page_addr);
        printk("slab: never free went through\n");
    }
    if (strstr(saved_boot_line, "slab_bug=inside")) {
        char* p = (char*)kmalloc(100, ALLOC_KERNEL);
        kfree(p + 16);
        printk("slab: inside free went through\n");
    }
}
