// The slab allocator's internals, for the reap and list tests.
#include "kernel/memory/slab.cpp"

#include "slab_internals.h"

kmem_cache& sl_cache_cache = cache_cache;
kmem_cache*& sl_reap_hand = reap_hand;
const unsigned long sl_colour_mask = COLOUR_MASK;

page* sl_ram_page(const void* p)
{
    return ram_page(p);
}
