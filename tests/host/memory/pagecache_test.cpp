// The page cache on the host (kernel/memory/filemap.cpp): the bucket of a
// key and the chains, the hash table's size at boot, the reclaim step's
// scan count and what it may free, and the data sync of buffer pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <asm/mmu.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/swap.h>

namespace {

task_struct task;
zone zones[2];
int failing_orders = 0; // __alloc_pages fails for orders at or above this when set
int freed_pages;
bool free_buffers_answer;
std::vector<buffer_head*> written;

void no_flush(page*) {}

struct machine {
    machine()
    {
        seam::current_task = &task;
        for (int i = 0; i < NR_ZONELISTS; i++)
            contig_page_data.zonelists[i].mask = i;
        cpu_cache_hooks._flush_page_to_ram = no_flush;
    }
} at_start;

} // namespace

extern "C" {
pg_data contig_page_data;
cache_hook_table cpu_cache_hooks;
unsigned long num_physpages;
free_reserve_figures free_reserve;
unsigned long buffermem_pages;
task_queue tq_disk;

page* __alloc_pages(zonelist*, unsigned long order)
{
    if (failing_orders && (long)order >= failing_orders)
        return nullptr;
    page* p = new page{};
    p->count = 1;
    p->zone = &zones[0];
    p->virtual_address = std::aligned_alloc(4096, 4096UL << order);
    init_waitqueue_head(&p->wait);
    return p;
}
void __free_pages(page* p, unsigned long)
{
    if (--p->count == 0)
        freed_pages++;
}
void __run_task_queue(task_queue* q) {}
void schedule(void) {}
void init_waitqueue_head(wait_queue_head* h) { list_init(&h->task_list); }
void init_waitqueue_entry(wait_queue_entry* e, task_struct* t) { e->task = t; }
void add_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void remove_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void __wake_up(wait_queue_head*, unsigned int) {}
int block_flushpage(page*, unsigned long) { return 1; }
int try_to_free_buffers(page* p)
{
    if (!free_buffers_answer)
        return 0;
    p->buffers = nullptr;
    p->count--; // the buffers' own reference
    return 1;
}
void __delete_from_swap_cache(page* p) { p->flags &= ~(1UL << PG_swap_cache); }
void ll_rw_block(int rw, int nr, buffer_head** bhs)
{
    for (int i = 0; i < nr; i++) {
        written.push_back(bhs[i]);
        bhs[i]->b_state &= ~(1UL << BH_Dirty);
        bhs[i]->b_state |= 1UL << BH_Req;
    }
}
void __wait_on_buffer(buffer_head*) {}
}

namespace {

struct PageCache : ::testing::Test {
    page* table[1 << 12] = {};
    address_space a = {}, b = {};

    void SetUp() override
    {
        seam::reset();
        seam::current_task = &task;
        page_hash_table = table;
        page_hash_bits = 12;
        page_cache_pages = lru_pages = 0;
        for (auto& z : zones) {
            z = zone{};
            list_init(&z.lru_cache);
            z.node = &contig_page_data;
        }
        list_init(&a.pages);
        list_init(&b.pages);
        num_physpages = 100;
        free_reserve = {};
        freed_pages = 0;
        free_buffers_answer = true;
        buffermem_pages = 0;
        written.clear();
    }

    // A page in the cache, unlocked, holding the cache's reference only.
    page* cached(address_space* m, unsigned long index)
    {
        page* p = __alloc_pages(nullptr, 0);
        add_to_page_cache(p, m, index);
        unlock_page(p);
        p->count--;
        return p;
    }

    std::vector<page*> lru(zone* z = &zones[0])
    {
        std::vector<page*> out;
        for (list_head* l = z->lru_cache.next; l != &z->lru_cache; l = l->next)
            out.push_back(list_entry(l, page, lru));
        return out;
    }
};

} // namespace

// h = index + (mapping >> 7); bucket = (h + (h >> bits)) mod 2^bits.
TEST_F(PageCache, BucketOfAKey)
{
    struct {
        unsigned long mapping, index;
        unsigned int bits;
        unsigned long bucket;
    } cases[] = {
        {0x80001000, 5, 12, 0x025},    // h = 0x1000025
        {0x80a3c420, 0x870, 12, 0x00c}, // h = 0x1014ff8: the fold carries
        {0x80a3c420, 0, 12, 0x79c},    // h = 0x1014788
        {0x80000080, 7, 4, 0x8},       // h = 0x1000008
    };
    for (auto& c : cases)
        EXPECT_EQ(page_hash_index((address_space*)c.mapping, c.index, c.bits), c.bucket)
            << std::hex << c.mapping << " " << c.index;
    // The pages of one file spread over as many chains as there are pages.
    std::set<unsigned long> buckets;
    for (unsigned long i = 0; i < 64; i++)
        buckets.insert(page_hash_index(&a, i, 12));
    EXPECT_EQ(buckets.size(), 64u);
}

TEST_F(PageCache, ChainsKeepTheirLinksWhenAMiddlePageLeaves)
{
    page_hash_bits = 1; // two chains: everything collides
    std::vector<page*> pages;
    for (unsigned long i = 0; i < 6; i++)
        pages.push_back(cached(i % 2 ? &a : &b, i));
    EXPECT_EQ(page_cache_pages, 6u);
    page* mid = pages[2];
    mid->flags |= 1UL << PG_locked;
    remove_inode_page(mid);
    EXPECT_EQ(mid->pprev_hash, nullptr);
    EXPECT_EQ(page_cache_pages, 5u);
    for (unsigned long i = 0; i < 6; i++) {
        page* p = find_get_page(i % 2 ? &a : &b, i);
        EXPECT_EQ(p, i == 2 ? nullptr : pages[i]) << i;
        if (p)
            put_page(p);
    }
    for (page** link = table; link < table + 2; link++)
        for (page* p = *link; p; p = p->next_hash)
            EXPECT_EQ(*p->pprev_hash, p);
    EXPECT_EQ(b.nrpages, 2u);
    try {
        remove_inode_page(pages[0]); // not locked
        ADD_FAILURE() << "no BUG stop";
    } catch (const seam::bug_stop& s) {
        EXPECT_NE(s.file.find("filemap"), std::string::npos);
    }
}

TEST_F(PageCache, HashTableSizeAtBoot)
{
    struct {
        unsigned long pages;
        int failing;
        const char* line;
        unsigned int bits;
    } cases[] = {
        {4096, 0, "Page-cache hash table entries: 4096 (order: 2, 16384 bytes)\n", 12},
        {2048, 0, "Page-cache hash table entries: 2048 (order: 1, 8192 bytes)\n", 11},
        {1000, 0, "Page-cache hash table entries: 1024 (order: 0, 4096 bytes)\n", 10},
        {4096, 2, "Page-cache hash table entries: 2048 (order: 1, 8192 bytes)\n", 11},
    };
    for (auto& c : cases) {
        seam::log.clear();
        failing_orders = c.failing;
        page_cache_init(c.pages);
        EXPECT_EQ(seam::log, c.line);
        EXPECT_EQ(page_hash_bits, c.bits);
        for (unsigned long i = 0; i < (1UL << c.bits); i++)
            ASSERT_EQ(page_hash_table[i], nullptr);
    }
    failing_orders = 1;
    try {
        page_cache_init(4096);
        ADD_FAILURE() << "no panic";
    } catch (const seam::panic_stop& p) {
        EXPECT_EQ(p.message, "Failed to allocate page hash table\n");
    }
    failing_orders = 0;
}

// Priority 6 over 70 pages looks at 10 of them; referenced pages and
// pages of a higher zone go round without counting.
TEST_F(PageCache, ReclaimScanCount)
{
    std::vector<page*> pages;
    for (unsigned long i = 0; i < 70; i++) {
        page* p = cached(&a, i);
        p->count = 2; // a second user: never freed
        p->flags &= ~(1UL << PG_referenced);
        pages.push_back(p);
    }
    pages[0]->flags |= 1UL << PG_referenced; // the tail goes round first
    pages[1]->zone = &zones[1];
    EXPECT_EQ(shrink_mmap(6, 0, &zones[0]), 0);
    std::vector<page*> order = lru();
    ASSERT_EQ(order.size(), 70u);
    // The ten looked at (2 .. 11, from the tail) went to the head, before
    // the referenced one; the higher zone's page is at the tail.
    EXPECT_EQ(order.front(), pages[11]);
    EXPECT_EQ(order[9], pages[2]);
    EXPECT_EQ(order[10], pages[0]);
    EXPECT_EQ(order[11], pages[69]);
    EXPECT_EQ(order.back(), pages[1]);
    EXPECT_FALSE(pages[0]->flags & (1UL << PG_referenced));
    EXPECT_EQ(freed_pages, 0);
    for (page* p : pages)
        EXPECT_FALSE(page_locked(p));
}

TEST_F(PageCache, ReclaimFreesOnePageOfTheCache)
{
    std::vector<page*> pages;
    for (unsigned long i = 0; i < 4; i++) {
        pages.push_back(cached(&a, i));
        pages.back()->flags &= ~(1UL << PG_referenced);
    }
    pages[0]->count = 2; // the tail: in use elsewhere
    EXPECT_EQ(shrink_mmap(0, 0, &zones[0]), 1);
    EXPECT_EQ(freed_pages, 1);
    EXPECT_EQ(pages[1]->count, 0);
    EXPECT_EQ(a.nrpages, 3u);
    EXPECT_EQ(lru_pages, 3u);
    EXPECT_EQ(page_cache_pages, 3u);
    EXPECT_EQ(find_get_page(&a, 1), nullptr);
}

// Below 2 percent of memory in the cache only buffer pages go.
TEST_F(PageCache, ReclaimBelowTwoPercentFreesOnlyBufferPages)
{
    num_physpages = 100000;
    page* file_page = cached(&a, 0);
    file_page->flags &= ~(1UL << PG_referenced);
    page* buffers = __alloc_pages(nullptr, 0); // held by its buffers
    buffer_head bh = {};
    buffers->buffers = &bh;
    lru_add(buffers);
    buffermem_pages = 1;
    EXPECT_EQ(shrink_mmap(0, 0, &zones[0]), 1);
    EXPECT_EQ(buffers->count, 0);
    EXPECT_EQ(buffermem_pages, 0u);
    EXPECT_EQ(shrink_mmap(0, 0, &zones[0]), 0);
    EXPECT_EQ(file_page->count, 1);
    EXPECT_EQ(a.nrpages, 1u);
}

// Pass 1 writes the dirty buffers of the pages in range; pass 2 reports a
// buffer whose write failed.
TEST_F(PageCache, DataSyncOfBufferPages)
{
    buffer_head bh[6] = {};
    page* p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = cached(&a, (unsigned long)i);
        p[i]->buffers = &bh[2 * i];
        bh[2 * i].b_this_page = &bh[2 * i + 1];
        bh[2 * i + 1].b_this_page = &bh[2 * i];
        for (int k = 0; k < 2; k++)
            bh[2 * i + k].b_state = (1UL << BH_Uptodate) | (1UL << BH_Dirty) | (1UL << BH_Mapped);
    }
    bh[3].b_state &= ~(1UL << BH_Uptodate);                          // not up to date: not written
    bh[0].b_state |= 1UL << BH_Lock;                                // locked: not written
    inode ino = {};
    ino.i_mapping = &a;
    EXPECT_EQ(generic_buffer_fdatasync(&ino, 0, 2), 0);
    EXPECT_EQ(written, (std::vector<buffer_head*>{&bh[2], &bh[1]})); // newest page first
    bh[2].b_state &= ~(1UL << BH_Uptodate); // its write failed
    written.clear();
    EXPECT_EQ(generic_buffer_fdatasync(&ino, 1, 3), -EIO);
    EXPECT_EQ(written, (std::vector<buffer_head*>{&bh[4], &bh[5]}));
    for (page* pg : p)
        EXPECT_FALSE(page_locked(pg));
}
