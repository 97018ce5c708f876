// The page cache: file pages keyed by (mapping, index), on their mapping's
// list, one chain of the page hash and their zone's LRU list.
//
// A cached page holds one reference for the cache; lookups return it with
// one more, dropped with put_page. Everyone who sleeps on a locked page
// runs tq_disk first, so that a plugged queue starts the I/O that will
// unlock it.
//
// Host-includable: the host tests bring their own interrupt exclusion.
#ifndef _TAMRO_PAGEMAP_H
#define _TAMRO_PAGEMAP_H
#include <tamro/fs.h>
#include <tamro/mm.h>

// The page-cache read: each piece of each page from *ppos on goes to the
// actor, which returns the bytes it took (0 stops the read).
struct read_descriptor {
    size_t written;
    size_t count;
    char* buf;
    int error;
};
typedef int (*read_actor)(read_descriptor* desc, page* p, unsigned long offset, unsigned long size);
void do_generic_file_read(filp* file, loff_t* ppos, read_descriptor* desc, read_actor actor);

extern "C" {
extern page** page_hash_table;
extern unsigned int page_hash_bits;
extern unsigned long page_cache_pages; // pages entered into the hash
extern unsigned long lru_pages;        // page-cache and buffer pages on the zones' LRU lists

void page_cache_init(unsigned long pages);

void add_to_page_cache(page* p, address_space* mapping, unsigned long index);
// 1 (nothing done) when the key is cached already, else enters p: 0.
int add_to_page_cache_unique(page* p, address_space* mapping, unsigned long index, page** bucket);
// With a reference, once unlocked; null when absent.
page* __find_get_page(address_space* mapping, unsigned long index, page** bucket);
// With a reference and locked by the caller; null when absent.
page* __find_lock_page(address_space* mapping, unsigned long index, page** bucket);
// With a reference, possibly still being read; an error pointer (-ENOMEM
// or the filler's error) when it cannot be had.
page* read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void* data, page* p), void* data);
// Locked and referenced, created when absent; null when out of memory.
page* grab_cache_page(address_space* mapping, unsigned long index);
void remove_inode_page(page* p); // p locked
void invalidate_inode_pages(inode* ino);
void truncate_inode_pages(address_space* mapping, loff_t start);
void ___wait_on_page(page* p);
void lock_page(page* p);
int shrink_mmap(int priority, unsigned int mask, zone* z);
[[nodiscard]] int generic_buffer_fdatasync(inode* ino, unsigned long first, unsigned long end);
}

// The bucket of (mapping, index): the mapping address is shifted past the
// bits its alignment leaves equal, the high half folded onto the low.
static inline unsigned long page_hash_index(const address_space* mapping, unsigned long index, unsigned int bits)
{
    unsigned long h = index + ((unsigned long)mapping >> 7);
    return (h + (h >> bits)) & ((1UL << bits) - 1);
}

static inline page** page_hash(const address_space* mapping, unsigned long index)
{
    return page_hash_table + page_hash_index(mapping, index, page_hash_bits);
}

static inline page* find_get_page(address_space* mapping, unsigned long index)
{
    return __find_get_page(mapping, index, page_hash(mapping, index));
}

static inline page* find_lock_page(address_space* mapping, unsigned long index)
{
    return __find_lock_page(mapping, index, page_hash(mapping, index));
}

static inline bool page_locked(const page* p)
{
    return (p->flags & (1UL << PG_locked)) != 0;
}

static inline bool page_uptodate(const page* p)
{
    return (p->flags & (1UL << PG_uptodate)) != 0;
}

// Flag changes race with I/O completion, which runs in interrupt context.
static inline void page_set_flag(page* p, int bit)
{
    unsigned long f = local_irq_save();
    p->flags |= 1UL << bit;
    local_irq_restore(f);
}

static inline void page_clear_flag(page* p, int bit)
{
    unsigned long f = local_irq_save();
    p->flags &= ~(1UL << bit);
    local_irq_restore(f);
}

static inline bool page_test_and_set_flag(page* p, int bit)
{
    unsigned long f = local_irq_save();
    bool was = p->flags & (1UL << bit);
    p->flags |= 1UL << bit;
    local_irq_restore(f);
    return was;
}

static inline bool page_test_and_clear_flag(page* p, int bit)
{
    unsigned long f = local_irq_save();
    bool was = p->flags & (1UL << bit);
    p->flags &= ~(1UL << bit);
    local_irq_restore(f);
    return was;
}

static inline bool try_lock_page(page* p)
{
    return !page_test_and_set_flag(p, PG_locked);
}

static inline void unlock_page(page* p)
{
    page_clear_flag(p, PG_locked);
    __wake_up(&p->wait, WAKE_ANY_ONE);
}

static inline void wait_on_page(page* p)
{
    if (page_locked(p))
        ___wait_on_page(p);
}

static inline void lru_add(page* p)
{
    list_add(&p->lru, &p->zone->lru_cache);
    lru_pages++;
}

static inline void lru_del(page* p)
{
    list_del_init(&p->lru);
    lru_pages--;
}

#endif
