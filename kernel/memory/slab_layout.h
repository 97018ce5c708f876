// The slab layout arithmetic, apart from the allocator so that it can be
// checked on its own: how a cache's objects, links and record fit its
// slabs.
#ifndef _MEMORY_SLAB_LAYOUT_H
#define _MEMORY_SLAB_LAYOUT_H

// What creation decides about a cache's slabs.
struct slab_geometry {
    unsigned long flags; // the creation flags plus the layout flags
    unsigned long slot;  // bytes per object, inline link word included
    unsigned long order;
    unsigned long num;  // objects per slab
    unsigned long left; // bytes of a slab no object uses
    unsigned long colour_step;
    unsigned long colour_count;
};

struct geometry_limits {
    unsigned long word;             // link word and minimum alignment
    unsigned long record_slot;      // bytes an on-slab record takes
    unsigned long link_array_limit; // most objects a link-array slab may have
    unsigned long order_limit;      // orders below this are grown past for few objects
};

// size: the object size, already a multiple of the word. False only when
// no order up to the largest fits one object.
bool compute_geometry(unsigned long size, unsigned long offset, unsigned long flags, const geometry_limits& lim,
                      slab_geometry* g);

#endif
