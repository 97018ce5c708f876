// Kernel I/O vectors: a byte range of memory described as a list of pages,
// so a driver can move data between a device and user memory without a
// copy. The pinning of user pages lives with the page tables
// (kernel/memory/kiobuf_map.cpp).
#ifndef _TAMRO_IOBUF_H
#define _TAMRO_IOBUF_H
#include <stddef.h>
#include <tamro/wait.h>

struct page;

#define KIO_STATIC_PAGES 17 // 64 KB at any offset

struct kiobuf {
    int nr_pages;   // pages actually referenced
    int array_len;  // slots in maplist
    int offset;     // of the data in the first page
    int length;     // bytes of data
    page** maplist; // map_array, or a larger kmalloc'd array
    unsigned int locked : 1; // the pages are locked by lock_kiovec
    page* map_array[KIO_STATIC_PAGES];
    volatile int io_count; // blocks in flight; changed with interrupts off
    int error;             // 0, or the first failure of the transfer (-5)
    void (*end_io)(kiobuf* iobuf); // when io_count drops to 0; may be null
    wait_queue_head wait_queue;    // waiters for io_count to reach 0
};

extern "C" {
void kiobuf_setup(void);
void kiobuf_init(kiobuf* iobuf);
[[nodiscard]] int alloc_kiovec(int nr, kiobuf** bufp);
void free_kiovec(int nr, kiobuf** bufp);
[[nodiscard]] int expand_kiobuf(kiobuf* iobuf, int wanted);
void end_kio_request(kiobuf* iobuf, int uptodate);
void kiobuf_wait_for_io(kiobuf* iobuf);

// Pinning user pages of the current address space. rw 0 reads from the
// device into memory, so the pages must be writable.
[[nodiscard]] int map_user_kiobuf(int rw, kiobuf* iobuf, unsigned long va, size_t len);
void unmap_kiobuf(kiobuf* iobuf);
[[nodiscard]] int lock_kiovec(int nr, kiobuf** iovec, int wait);
int unlock_kiovec(int nr, kiobuf** iovec);
}

#endif
