// Named caches of equal-sized kernel objects, and kmalloc/kfree on top of
// thirteen general caches "size-32" .. "size-131072".
//
// A cache cuts blocks of 2^page_order pages (slabs) into objects. Each slab
// keeps a free list of link words: inline (one word after every object) or,
// for objects of 512, 1024, 2048 bytes and page multiples, in a separate
// link array so that the objects themselves stay power-of-two sized.
#ifndef _TAMRO_SLAB_H
#define _TAMRO_SLAB_H
#include <stddef.h>
#include <tamro/mm.h>

// Creation flags.
#define CACHE_NO_REAP 0x1000UL // never give slabs back to reclaim
#define CACHE_HWALIGN 0x2000UL // objects on 32-byte cache lines
#define CACHE_CREATE_MASK 0x3000UL
// Layout flags, chosen by creation.
#define CACHE_OFF_SLAB 0x10000UL   // slab record outside the slab
#define CACHE_LINK_ARRAY 0x20000UL // free-list links in a separate array
#define CACHE_GENERAL 0x80000UL    // a size cache: kfree may free into it

// Allocation flags beyond the page allocator's masks.
#define ALLOC_NO_GROW 0x1000 // never make a new slab
#define ALLOC_UNCACHED 0x20  // kmalloc only: hand out the uncached alias

// Constructor flags.
#define CTOR_CONSTRUCT 1UL
#define CTOR_ATOMIC 2UL

#define CACHE_NAME_LEN 20 // including the terminating zero
#define KMALLOC_MAX_SIZE 131072UL

#define SLAB_MAGIC_ACTIVE 0xa5c32f2bUL
#define SLAB_MAGIC_DESTROYED 0xb2f23c5aUL
#define CACHE_MAGIC 0x4f17a36dUL

#define SLAB_DMA_BIT 0x10000UL // in slab::colour, above the 16-bit offset

struct kmem_cache;
typedef void (*kmem_ctor_t)(void* obj, kmem_cache* cache, unsigned long flags);

// The first six words of a slab record. A cache holds one as the sentinel
// of its circular slab list, where the first two words and the count mean
// something else (see kmem_cache) and the magic tells it from a slab.
struct slab_head {
    union {
        void** free;              // slab: first free link, null when full
        unsigned long obj_offset; // sentinel
    };
    union {
        void** links;                // slab: its link array, or null
        unsigned long objs_per_slab; // sentinel
    };
    unsigned long magic;
    unsigned long in_use; // objects handed out; 0 in the sentinel
    slab_head* next;
    slab_head* prev;
};

// One 32-byte slot: at the end of the slab, or from "slab_cache".
struct slab : slab_head {
    char* mem;            // first object
    unsigned long colour; // colour offset in bits 0-15, SLAB_DMA_BIT
};

struct kmem_cache {
    slab_head* first_free_slab; // or &list when no slab has a free object
    unsigned long flags;
    // Slabs in the order full, partly used, completely free. obj_offset:
    // object to object (link array) or object to its link word (inline).
    slab_head list;
    unsigned long growing;   // slab creations in progress
    unsigned long dyn_flags; // CACHE_GROWN
    unsigned long obj_size;  // requested size, word-rounded
    unsigned long page_order;
    kmem_ctor_t ctor;
    kmem_ctor_t dtor;
    unsigned long colour_step; // bytes
    unsigned long colour_count;
    unsigned long colour_next;
    char name[CACHE_NAME_LEN];
    kmem_cache* next_cache; // the chain, circular through "kmem_cache"
    kmem_cache* link_cache; // CACHE_LINK_ARRAY: supplies the link arrays
};

#define CACHE_GROWN 2UL // dyn_flags: grown since the last reap

extern "C" {
extern kmem_cache* vm_area_cachep; // "vm_area_struct"
extern kmem_cache* mm_cachep;      // "mm_struct"

kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long offset, unsigned long flags,
                              kmem_ctor_t ctor, kmem_ctor_t dtor);
// 0 when the cache is gone, 1 when it had to stay.
int kmem_cache_destroy(kmem_cache* cache);
// 1 when slabs remain, 0 when all are gone.
int kmem_cache_shrink(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, int flags);
void kmem_cache_free(kmem_cache* cache, void* obj);
void kmem_cache_reap(int mask);

void* kmalloc(unsigned long size, int flags);
void kfree(const void* obj);
void kfree_s(const void* obj, unsigned long size);
kmem_cache* kmem_find_general_cachep(unsigned long size);

// The "slabinfo" text; returns its length.
int slabinfo_read(char* buf);

void kmem_cache_init(void);
void kmem_cache_sizes_init(void);
void vma_init(void);
}

#endif
