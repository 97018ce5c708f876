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

// The record that embeds link ptr as its member.
#define list_entry(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - __builtin_offsetof(type, member))

static inline void __list_link(list_head* e, list_head* prev, list_head* next)
{
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}

// Links e right after head (at the head of the list).
static inline void list_add(list_head* e, list_head* head)
{
    __list_link(e, head, head->next);
}

static inline void list_add_tail(list_head* e, list_head* head)
{
    __list_link(e, head->prev, head);
}

// Unlinks e and leaves it pointing at itself.
static inline void list_del_init(list_head* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    list_init(e);
}

static inline void list_move(list_head* e, list_head* head)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    list_add(e, head);
}

static inline void list_move_tail(list_head* e, list_head* head)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    list_add_tail(e, head);
}

// Unlinks item from the singly linked list at *head (chained through its
// next field) and clears its link; false when it is not on the list.
template <typename T>
static inline bool slist_unlink(T** head, T* item)
{
    for (T** link = head; *link; link = &(*link)->next) {
        if (*link == item) {
            *link = item->next;
            item->next = nullptr;
            return true;
        }
    }
    return false;
}

#endif
