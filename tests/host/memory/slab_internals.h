// What the slab tests see of the allocator's own workings
// (slab_internals.cpp): the layout arithmetic, the cache of caches, the
// reap hand and the page of an object.
#ifndef SLAB_INTERNALS_H
#define SLAB_INTERNALS_H

#include <tamro/mm.h>
#include <tamro/slab.h>

struct sl_geometry {
    unsigned long flags; // the creation flags plus the layout flags
    unsigned long slot;  // bytes per object, inline link word included
    unsigned long order;
    unsigned long num;  // objects per slab
    unsigned long left; // bytes of a slab no object uses
    unsigned long colour_step;
    unsigned long colour_count;
};

struct sl_limits {
    unsigned long word;             // link word and minimum alignment
    unsigned long record_slot;      // bytes an on-slab record takes
    unsigned long link_array_limit; // most objects a link-array slab may have
    unsigned long order_limit;      // orders below this are grown past for few objects
};

bool sl_compute_geometry(unsigned long size, unsigned long offset, unsigned long flags, const sl_limits& lim,
                         sl_geometry* g);
extern kmem_cache& sl_cache_cache;
extern kmem_cache*& sl_reap_hand;
extern const unsigned long sl_colour_mask;
page* sl_ram_page(const void* p);

#endif
