// The poll table: where a file's poll slot registers the caller on the
// wait queues whose wake-up could change its answer.
#ifndef _TAMRO_POLL_H
#define _TAMRO_POLL_H
#include <abi/poll.h>
#include <tamro/fs.h>
#include <tamro/wait.h>

struct poll_table_entry {
    filp* file; // holds a reference
    wait_queue_entry wait;
    wait_queue_head* queue;
    unsigned long pad;
};

// One page each: this header, then POLL_TABLE_ENTRIES entries.
struct poll_table {
    poll_table* next;
    unsigned int nr;
    poll_table_entry* entry; // the first entry, right after the header
};

#define POLL_TABLE_ENTRIES 127

static_assert(sizeof(poll_table_entry) == 32 &&
              sizeof(poll_table) + POLL_TABLE_ENTRIES * sizeof(poll_table_entry) <= 4096);

// A file that has no poll slot is always ready.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)

extern "C" {
void __pollwait(filp* file, wait_queue_head* queue, poll_table* table);
poll_table* alloc_wait(int n);
void free_wait(poll_table* table);
}

static inline void poll_wait(filp* file, wait_queue_head* queue, poll_table* table)
{
    if (table)
        __pollwait(file, queue, table);
}

#endif
