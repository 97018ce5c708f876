// The buffer cache's own lists, shared by vfs/buffer.cpp and
// vfs/bdflush.cpp: the hash chains, the LRU list of each state, the free
// ring of each size. Callers hold interrupts off around every change.
#ifndef _VFS_BUFFER_LISTS_H
#define _VFS_BUFFER_LISTS_H
#include <tamro/buffer.h>

extern "C" {
extern unsigned int buffer_hash_shift; // log2(nr_hash)
extern buffer_head* free_list[NR_SIZES];
}

// 512 -> 0, 1024 -> 1 ... 32768 -> 6; -1 for any other size.
static inline int buffer_size_index(int size)
{
    switch (size) {
    case 512: return 0;
    case 1024: return 1;
    case 2048: return 2;
    case 4096: return 3;
    case 8192: return 4;
    case 16384: return 5;
    case 32768: return 6;
    default: return -1;
    }
}

static inline unsigned int buffer_hashfn(kdev_t dev, unsigned long block, unsigned int s)
{
    unsigned int d = dev, b = (unsigned int)block;
    unsigned int h = (d << (s - 6)) ^ (d << (s - 9)) ^ (b << (s - 6)) ^ (b >> 13);
    if (s >= 12) // below that the term reaches only bits above the mask
        h ^= b << (s - 12);
    return h & ((1U << s) - 1);
}

// The first buffer of the chain with this device, block and size.
static inline buffer_head* find_buffer(kdev_t dev, unsigned long block, int size)
{
    for (buffer_head* bh = buffer_hash[buffer_hashfn(dev, block, buffer_hash_shift)]; bh; bh = bh->b_next)
        if (bh->b_blocknr == block && bh->b_size == size && bh->b_dev == dev)
            return bh;
    return nullptr;
}

void hash_insert(buffer_head* bh);
void hash_remove(buffer_head* bh);

// The LRU list of bh->b_list: appended at the tail. Buffers of page-cache
// pages start on no list (b_next_free null) and join one when refiled.
void lru_insert(buffer_head* bh);
void lru_remove(buffer_head* bh);
// The list refile_buffer puts a buffer on, from its state.
int buffer_dispose(const buffer_head* bh);

void free_ring_insert(buffer_head* bh); // at the tail of its size's ring
void free_ring_remove(buffer_head* bh);

// A cached buffer nobody uses back to its free ring, contents discarded.
void drop_buffer(buffer_head* bh);

#endif
