// What the slab tests see of the allocator's own workings: the layout
// arithmetic (the kernel's slab_layout.h), and from slab_internals.cpp the
// cache of caches, the reap hand and the page of an object.
#ifndef SLAB_INTERNALS_H
#define SLAB_INTERNALS_H

#include <tamro/mm.h>
#include <tamro/slab.h>

#include "kernel/memory/slab_layout.h"

extern kmem_cache& sl_cache_cache;
extern kmem_cache*& sl_reap_hand;
extern const unsigned long sl_colour_mask;
page* sl_ram_page(const void* p);

#endif
