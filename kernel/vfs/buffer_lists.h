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
int buffer_size_index(int size);

unsigned int buffer_hashfn(kdev_t dev, unsigned long block, unsigned int shift);
buffer_head* find_buffer(kdev_t dev, unsigned long block, int size);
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
