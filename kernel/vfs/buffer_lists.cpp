// The buffer cache's lists and the dirty limit, apart from the code that
// sleeps, so that the rules can be checked on the host.
#include "buffer_lists.h"

#include <tamro/mm.h>

extern "C" {
int nr_hash;
unsigned int buffer_hash_shift;
buffer_head** buffer_hash;
buffer_lru lru_list[NR_LIST];
buffer_head* free_list[NR_SIZES];

// Times in ticks.
bdflush_param bdf_prm = {{40, 500, 64, 256, 500, 3000, 500, 1884, 2}};
const int bdflush_min[N_PARAM] = {0, 10, 5, 25, 0, 100, 100, 1, 1};
const int bdflush_max[N_PARAM] = {100, 50000, 20000, 20000, 60000, 600000, 600000, 2047, 5};
}

void hash_insert(buffer_head* bh)
{
    // The new buffer goes to the front of its bucket, so the old first entry's b_pprev must move
    // from the bucket slot to the new buffer's b_next.
    buffer_head** head = &buffer_hash[buffer_hashfn(bh->b_dev, bh->b_blocknr, buffer_hash_shift)];
    bh->b_next = *head;
    if (*head)
        (*head)->b_pprev = &bh->b_next;
    *head = bh;
    bh->b_pprev = head;
}

// b_pprev holds the address of whichever pointer leads to this buffer, the bucket slot or a
// neighbour's b_next, so unlinking needs neither a walk nor a rehash. Null means not hashed, which
// makes a second call harmless.
void hash_remove(buffer_head* bh)
{
    if (!bh->b_pprev)
        return;
    if (bh->b_next)
        bh->b_next->b_pprev = bh->b_pprev;
    *bh->b_pprev = bh->b_next;
    bh->b_next = nullptr;
    bh->b_pprev = nullptr;
}

static void ring_insert(buffer_head** ring, buffer_head* bh)
{
    buffer_head* head = *ring;
    if (!head) {
        *ring = bh->b_next_free = bh->b_prev_free = bh;
        return;
    }
    // Linking just before the head puts the buffer at the tail: A, B plus C gives A, B, C, and
    // *ring still points to A.
    bh->b_next_free = head;
    bh->b_prev_free = head->b_prev_free;
    head->b_prev_free->b_next_free = bh;
    head->b_prev_free = bh;
}

static void ring_remove(buffer_head** ring, buffer_head* bh)
{
    if (bh->b_next_free == bh) {
        *ring = nullptr;
    } else {
        bh->b_prev_free->b_next_free = bh->b_next_free;
        bh->b_next_free->b_prev_free = bh->b_prev_free;
        if (*ring == bh)
            *ring = bh->b_next_free;
    }
    // Null links mark a buffer that is on no ring; lru_remove and refile_buffer test for this.
    bh->b_next_free = bh->b_prev_free = nullptr;
}

void lru_insert(buffer_head* bh)
{
    buffer_lru* l = &lru_list[bh->b_list];
    ring_insert(&l->head, bh);
    l->count++;
    l->bytes += bh->b_size;
}

void lru_remove(buffer_head* bh)
{
    if (!bh->b_next_free)
        return;
    // b_list and b_size must still be what they were at insertion, or the wrong ring and totals
    // change.
    buffer_lru* l = &lru_list[bh->b_list];
    ring_remove(&l->head, bh);
    l->count--;
    l->bytes -= bh->b_size;
}

// The order of tests decides: a buffer both dirty and locked is BUF_DIRTY, and a protected one is
// BUF_PROTECTED whatever else is set.
int buffer_dispose(const buffer_head* bh)
{
    unsigned long s = bh->b_state;
    if (s & (1UL << BH_Protected))
        return BUF_PROTECTED;
    if (s & (1UL << BH_Dirty))
        return BUF_DIRTY;
    if (s & (1UL << BH_Lock))
        return BUF_LOCKED;
    return BUF_CLEAN;
}

void refile_buffer(buffer_head* bh)
{
    unsigned long flags = local_irq_save();
    int dispose = buffer_dispose(bh);
    // An unlisted buffer goes through even when its class is unchanged, since it may now have to
    // join a list.
    if (dispose != bh->b_list || !bh->b_next_free) {
        lru_remove(bh);
        bh->b_list = (unsigned short)dispose;
        // A clean buffer of a page-cache page need not join a list.
        if (dispose != BUF_CLEAN || bh->b_pprev)
            lru_insert(bh);
    }
    local_irq_restore(flags);
}

void free_ring_insert(buffer_head* bh)
{
    ring_insert(&free_list[buffer_size_index(bh->b_size)], bh);
}

// The buffer must be on the free ring for its size; unlike lru_remove, there is no check for null
// links.
void free_ring_remove(buffer_head* bh)
{
    ring_remove(&free_list[buffer_size_index(bh->b_size)], bh);
}

void drop_buffer(buffer_head* bh)
{
    hash_remove(bh);
    // Must come before b_list is reset and before the free ring reuses the same links.
    lru_remove(bh);
    bh->b_dev = B_FREE;
    bh->b_state = 0;
    bh->b_list = BUF_CLEAN;
    free_ring_insert(bh);
}

extern "C" int balance_dirty_state(kdev_t dev)
{
    unsigned int dirty = (unsigned int)(lru_list[BUF_DIRTY].bytes >> 12);
    unsigned int free = (unsigned int)nr_free_buffer_pages();
    unsigned int prot = (unsigned int)(lru_list[BUF_PROTECTED].bytes >> 12);
    // Protected buffers are on pages counted as free; more of them than
    // that would wrap the count round to "nothing is dirty".
    unsigned int usable = free > prot ? free - prot : 0;
    // Both limits are scaled by 200, so the soft one is half of dirty_percent. With 1000 usable
    // pages and 40 percent, up to 200 dirty pages give -1, up to 400 give 0, and more give 1.
    unsigned int soft = usable * (unsigned int)bdf_prm.b_un.dirty_percent;
    unsigned int hard = 2 * soft;
    if (dirty * 200 <= soft)
        return -1;
    if (dirty * 200 <= hard)
        return 0;
    return 1;
}
