// The memory under net/skbuff.cpp for the suites that link it: kmalloc from
// the host's heap, the head cache of sk_buff-sized objects made by its
// constructor, and the device release a buffer's last device reference may
// call. The counts let a test see what was taken and given back.
#ifndef TESTS_HOST_NET_SKB_MEMORY_H
#define TESTS_HOST_NET_SKB_MEMORY_H

namespace skb_memory {
extern int data_allocs, data_frees; // kmalloc, and kfree of a pointer
extern int head_allocs, head_frees; // from the head cache, and back
// A larger kmalloc request fails (a heap whose free memory is in pieces);
// no limit at first.
extern unsigned long kmalloc_limit;
} // namespace skb_memory

#endif
