// The slab allocator's internals, for the geometry and reap tests.
#include "kernel/memory/slab.cpp"

#include "slab_internals.h"

bool sl_compute_geometry(unsigned long size, unsigned long offset, unsigned long flags, const sl_limits& lim,
                         sl_geometry* out)
{
    slab_geometry g{};
    bool ok = compute_geometry(size, offset, flags, {lim.word, lim.record_slot, lim.link_array_limit, lim.order_limit},
                               &g);
    *out = {g.flags, g.slot, g.order, g.num, g.left, g.colour_step, g.colour_count};
    return ok;
}

kmem_cache& sl_cache_cache = cache_cache;
kmem_cache*& sl_reap_hand = reap_hand;
const unsigned long sl_colour_mask = COLOUR_MASK;

page* sl_ram_page(const void* p)
{
    return ram_page(p);
}
