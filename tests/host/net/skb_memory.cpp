/*
 * Backs the kernel's kmalloc and slab calls with malloc while counting data and head allocations
 * and frees; kmem_cache_create must run first, as kmem_cache_alloc calls the constructor it
 * stored.
 */
#include "tests/host/net/skb_memory.h"

#include <cstdlib>

#include "tests/host/seam/seam.h"
#include <tamro/skbuff.h>
#include <tamro/slab.h>

namespace skb_memory {
int data_allocs, data_frees, head_allocs, head_frees;
unsigned long kmalloc_limit = ~0UL;
} // namespace skb_memory

namespace {
kmem_ctor_t head_ctor;
}

extern "C" {
void* kmalloc(unsigned long size, int)
{
    // A size equal to the limit still passes; a refused request is not counted.
    if (size > skb_memory::kmalloc_limit)
        return nullptr;
    skb_memory::data_allocs++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    if (p)
        skb_memory::data_frees++;
    std::free(const_cast<void*>(p));
}
kmem_cache* kmem_cache_create(const char*, unsigned long, unsigned long, unsigned long, kmem_ctor_t ctor,
                              kmem_ctor_t)
{
    // One slot for all caches: a later create replaces the constructor.
    head_ctor = ctor;
    static char token;
    return reinterpret_cast<kmem_cache*>(&token);
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    skb_memory::head_allocs++;
    void* p = std::malloc(sizeof(sk_buff));
    // Needed on every allocation, since malloc returns raw memory, never an already constructed
    // head.
    head_ctor(p, c, 0);
    return p;
}
void kmem_cache_free(kmem_cache*, void* p)
{
    skb_memory::head_frees++;
    std::free(p);
}
void netdev_finish_unregister(net_device*) {}
}
