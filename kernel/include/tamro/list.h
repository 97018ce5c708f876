// Circular doubly linked list links, embedded in the records they chain.
#ifndef _TAMRO_LIST_H
#define _TAMRO_LIST_H

struct list_head {
    list_head* next;
    list_head* prev;
};

// An empty list points at itself.
#define LIST_HEAD_INIT(name) { &(name), &(name) }

static inline void list_init(list_head* h)
{
    h->next = h;
    h->prev = h;
}

static inline bool list_empty(const list_head* h)
{
    return h->next == h;
}

#endif
