// The slab allocator on top of the boot-time and page allocators of
// page_host.h (fake RAM at the direct-mapped kernel address).
//
// The geometry tests feed the layout arithmetic the machine's word and slab
// record sizes, so their figures are the kernel's. The run-time tests take
// their figures from the caches themselves; what they check is behaviour:
// lists, colours, constructors, reclaim and the stops on bad frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "page_host.h"

#include <asm/mmu.h>
#include <tamro/slab.h>

#include "slab_internals.h"

namespace {

// Calls of the cache flush hook since the last boot().
int flushes;
void count_flush()
{
    flushes++;
}

} // namespace

extern "C" {
// The tests set these two to 1 to pose as interrupt or bottom-half context; boot() puts both back
// to 0.
unsigned int local_irq_count;
unsigned int local_bh_count;
// Only the first hook is filled in; the members after it are zero.
cache_hook_table cpu_cache_hooks = {count_flush};

// Nothing else runs on the host: a semaphore that would block is a bug.
void sema_init(semaphore* sem, int count)
{
    // The semaphore's own address serves as its magic word, so a semaphore that was never
    // initialised or was copied elsewhere can be told apart.
    sem->count = count;
    sem->waking = 0;
    sem->magic = sem;
}
// The path taken when a semaphore is not free. With a single thread nobody could ever release it,
// so throwing ends the test where waiting would hang it.
void __down(semaphore*)
{
    throw seam::panic_stop{"down would sleep"};
}
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*)
{
    throw seam::panic_stop{"semaphore with a bad magic word"};
}
}

namespace {

// The machine's figures for the layout arithmetic.
constexpr unsigned long MIPS_WORD = 4, MIPS_RECORD = 32;

// Builds the limits in the order compute_geometry's struct takes them: word, slab record, the most
// links a link array may hold, and the highest page order to prefer.
geometry_limits machine_limits(unsigned long link_array_limit, unsigned long order_limit)
{
    return {MIPS_WORD, MIPS_RECORD, link_array_limit, order_limit};
}

// ---- Geometry ------------------------------------------------------------------

struct SizeRow {
    // The order and object count depend on the machine's memory, hence the two pairs; the columns
    // after them are expected to be the same on both.
    unsigned long size;
    unsigned long order_small, num_small; // up to 32 MB
    unsigned long order_large, num_large; // above
    // obj_offset is where the free link sits in a slot: behind the object and its padding, or the
    // whole slot when the links live in an array. For size 32, object and link take 36 bytes,
    // rounded up to a slot of 64, so the link is at 60.
    unsigned long obj_offset, left, colour_step, colour_count;
    bool link_array;
};

// The general caches as kmem_cache_sizes_init makes them: the link-array
// limit is 64 from "size-256" on (8, 16, 32 before, which the small caches
// never reach).
const SizeRow size_rows[] = {
    {32, 0, 63, 0, 63, 60, 32, 32, 1, false},
    {64, 0, 42, 0, 42, 92, 32, 32, 1, false},
    {128, 0, 25, 0, 25, 156, 64, 32, 2, false},
    {256, 0, 14, 0, 14, 284, 32, 32, 1, false},
    {512, 0, 8, 0, 8, 512, 0, 0, 0, true},
    {1024, 1, 8, 1, 8, 1024, 0, 0, 0, true},
    {2048, 1, 4, 2, 8, 2048, 0, 0, 0, true},
    {4096, 1, 2, 2, 4, 4096, 0, 0, 0, true},
    {8192, 1, 1, 2, 2, 8192, 0, 0, 0, true},
    {16384, 2, 1, 2, 1, 16384, 0, 0, 0, true},
    {32768, 3, 1, 3, 1, 32768, 0, 0, 0, true},
    {65536, 4, 1, 4, 1, 65536, 0, 0, 0, true},
    {131072, 5, 1, 5, 1, 131072, 0, 0, 0, true},
};

// Runs each size through the arithmetic twice, with order limit 1 for a small machine and 2 for a
// large one. Worked for size 128: the slot is 160, (4096 - 32) / 160 gives 25 objects, 64 bytes
// are left, and those make two colour steps of 32.
TEST(SlabGeometry, SizeCachesOnSmallAndLargeMachines)
{
    // Follows the link-array limit as the caches are made one after another, so the rows must stay
    // in ascending order of size.
    unsigned long limit = 0;
    for (const SizeRow& r : size_rows) {
        SCOPED_TRACE("size-" + std::to_string(r.size));
        for (int large = 0; large < 2; large++) {
            slab_geometry g;
            ASSERT_TRUE(compute_geometry(r.size, 0, CACHE_HWALIGN, machine_limits(limit, large ? 2 : 1), &g));
            EXPECT_EQ(g.order, large ? r.order_large : r.order_small) << "large=" << large;
            EXPECT_EQ(g.num, large ? r.num_large : r.num_small) << "large=" << large;
            EXPECT_EQ(g.left, r.left);
            EXPECT_EQ(g.colour_step, r.colour_step);
            EXPECT_EQ(g.colour_count, r.colour_count);
            EXPECT_EQ(bool(g.flags & CACHE_LINK_ARRAY), r.link_array);
            // From 512 up the objects fill the slab completely, as 8 times 512 is 4096, so no room
            // remains for a 32-byte record and it has to live elsewhere.
            EXPECT_EQ(bool(g.flags & CACHE_OFF_SLAB), r.size >= 512);
            // Without a link array the link is the last word of the slot, so the slot less one
            // word must give the table's offset.
            EXPECT_EQ(r.link_array ? g.slot : g.slot - MIPS_WORD, r.obj_offset);
            // Whatever the layout, the objects and an on-slab record fit.
            unsigned long record = (g.flags & CACHE_OFF_SLAB) ? 0 : MIPS_RECORD;
            // For size 32 this is 63 * 64 + 32 + 32, exactly 4096: the objects, the waste and the
            // record account for the whole page.
            EXPECT_LE(g.num * g.slot + g.left + record, PAGE_SIZE << g.order);
            // A link array comes from a size cache without one.
            if (r.link_array)
                EXPECT_LE(g.num * MIPS_WORD, 256u);
        }
        // Only a cache with inline links can supply link arrays, because an array cache would need
        // an array for itself. The limit therefore grows to 256 / 4 = 64 links and stays there for
        // the larger sizes.
        if (!r.link_array)
            limit = r.size / MIPS_WORD;
    }
}

// A row gives the arguments of one cache, then the expected layout. A nonzero offset is the colour
// step the caller wishes for, which the arithmetic may replace.
struct OddRow {
    const char* what;
    unsigned long size, offset, flags;
    unsigned long slot, order, num, left, colour_step, colour_count;
    unsigned long flags_out; // layout flags expected on top of flags
};

// Worked for "600 plain": six slots of 604 take 3624 bytes and leave 472. The 32-byte record fits
// there, so 440 remain, and steps of 16 give 27 colours. For "128 aligned offset 40" the step is
// rounded up to 64, which fits the waste once; offset 96 would exceed it and falls back to 32.
const OddRow odd_rows[] = {
    // The cache of cache records (a 96-byte record on the machine).
    {"kmem_cache", 96, 0, CACHE_NO_REAP | CACHE_HWALIGN, 128, 0, 31, 96, 32, 3, 0},
    {"slab_cache", 32, 0, CACHE_HWALIGN, 64, 0, 63, 32, 32, 1, 0},
    // Small aligned objects are widened until whole ones fill a line.
    {"8 aligned", 8, 0, CACHE_HWALIGN, 16, 0, 254, 0, 0, 0, 0},
    // A size that happens to fill lines is treated as aligned.
    {"124 plain", 124, 0, 0, 128, 0, 31, 96, 32, 3, CACHE_HWALIGN},
    // Off-slab by size, but the waste holds the record: back on the slab.
    {"600 plain", 600, 0, 0, 604, 0, 6, 440, 16, 27, 0},
    {"100 plain", 100, 0, 0, 104, 0, 39, 8, 4, 2, 0},
    // An offset beyond the waste: word or line steps.
    {"100 offset 64", 100, 64, 0, 104, 0, 39, 8, 4, 2, 0},
    {"128 aligned offset 96", 128, 96, CACHE_HWALIGN, 160, 0, 25, 64, 32, 2, 0},
    {"128 aligned offset 40", 128, 40, CACHE_HWALIGN, 160, 0, 25, 64, 64, 1, 0},
};

TEST(SlabGeometry, RecordsAndOddSizes)
{
    for (const OddRow& r : odd_rows) {
        SCOPED_TRACE(r.what);
        slab_geometry g;
        ASSERT_TRUE(compute_geometry(r.size, r.offset, r.flags, machine_limits(64, 1), &g));
        EXPECT_EQ(g.slot, r.slot);
        EXPECT_EQ(g.order, r.order);
        EXPECT_EQ(g.num, r.num);
        EXPECT_EQ(g.left, r.left);
        EXPECT_EQ(g.colour_step, r.colour_step);
        EXPECT_EQ(g.colour_count, r.colour_count);
        // An exact comparison, so a row also fails when a layout flag appears that it does not
        // name. "124 plain" gains CACHE_HWALIGN because 124 plus the 4-byte link is 128, four
        // whole lines.
        EXPECT_EQ(g.flags, r.flags | r.flags_out);
    }
}

TEST(SlabGeometry, LinkArrayLimitStepsBackOneOrder)
{
    // 4096-byte objects on a large machine would take order 2 (4 objects);
    // a limit of 1 link sends them back to order 1... which has 2: back to
    // the order below the first that broke it.
    slab_geometry g;
    // One link permits one object a slab. Order 1 already holds two objects of 4096 bytes, so the
    // search has to end at order 0.
    ASSERT_TRUE(compute_geometry(4096, 0, 0, machine_limits(1, 2), &g));
    EXPECT_EQ(g.order, 0u);
    EXPECT_EQ(g.num, 1u);
}

// ---- Run-time fixture ------------------------------------------------------------

class Slab : public ::testing::Test {
protected:
    void SetUp() override { boot(16); }

    // Starts the allocators from nothing, in the order the kernel needs: boot-time memory, the
    // page allocator on top, then the cache of caches and the general caches. Tests call it again
    // for another memory size or to drop a damaged state. Keep mb within MM_HOST_RAM_MB, since
    // slabs write to the pages they get.
    void boot(unsigned long mb)
    {
        ASSERT_TRUE(mm_host_map_ram()) << "address range of the fake RAM is taken";
        mm_host_reset();
        mm_host_probe(mb);
        mm_host_paging();
        local_irq_count = local_bh_count = 0;
        flushes = 0;
        kmem_cache_init();
        kmem_cache_sizes_init();
        // Drops what start-up printed, so that a test can compare the log exactly.
        seam::log.clear();
    }

    // Returns the log and empties it, so each check sees only what was printed since the one
    // before.
    static std::string log_take()
    {
        std::string s = seam::log;
        seam::log.clear();
        return s;
    }

    // While a page belongs to a slab, its list.next holds the cache and list.prev the slab instead
    // of list links. The PG_slab flag has to be tested first, as otherwise the cast would read an
    // ordinary pointer as a cache.
    static kmem_cache* cache_of(const void* obj)
    {
        page* pg = sl_ram_page(obj);
        return pg && (pg->flags & (1UL << PG_slab)) ? (kmem_cache*)pg->list.next : nullptr;
    }

    // The slabs form a ring closed by the cache's own list head, so the walk ends when it is back
    // at c->list; an empty cache gives 0.
    static unsigned long slab_count(const kmem_cache* c)
    {
        unsigned long n = 0;
        for (const slab_head* h = c->list.next; h != &c->list; h = h->next)
            n++;
        return n;
    }

    static unsigned long objects_in_use(const kmem_cache* c)
    {
        unsigned long n = 0;
        for (const slab_head* h = c->list.next; h != &c->list; h = h->next)
            n += h->in_use;
        return n;
    }

    // The list is full slabs, then partly used, then free; first_free_slab
    // is the first that is not full; every free list is as long as the slab
    // has free objects; every slab's pages point back at it.
    static void expect_well_formed(const kmem_cache* c)
    {
        int phase = 0; // 0 full, 1 partial, 2 free
        // The list head stands for "no such slab": the value expected of first_free_slab when the
        // cache has no slab or only full ones.
        const slab_head* first_not_full = &c->list;
        unsigned long num = c->list.objs_per_slab;
        for (const slab_head* h = c->list.next; h != &c->list; h = h->next) {
            ASSERT_EQ(h->next->prev, h);
            ASSERT_EQ(h->magic, SLAB_MAGIC_ACTIVE);
            ASSERT_LE(h->in_use, num);
            // As the phase may only rise along the list, a partly used slab behind a free one, or
            // a full one behind either, fails the check below.
            int p = h->in_use == num ? 0 : h->in_use ? 1 : 2;
            ASSERT_GE(p, phase) << "slab order broken in " << c->name;
            phase = p;
            if (p && first_not_full == &c->list)
                first_not_full = h;
            // Each free object's link word holds the address of the next link. The count is
            // bounded inside the loop, so a free list bent into a circle fails here and does not
            // spin forever.
            unsigned long free_links = 0;
            for (void** l = h->free; l; l = (void**)*l)
                ASSERT_LE(++free_links, num);
            ASSERT_EQ(free_links + h->in_use, num);
            const slab* s = static_cast<const slab*>(h);
            // mem points at the first object, which lies the slab's colour behind the page start.
            // Taking the colour off gives the first page; the mask is needed because the same
            // field also carries the DMA bit.
            page* pg = sl_ram_page(s->mem - (s->colour & sl_colour_mask));
            for (unsigned long i = 0; i < (1UL << c->page_order); i++) {
                ASSERT_TRUE(pg[i].flags & (1UL << PG_slab));
                ASSERT_EQ((const kmem_cache*)pg[i].list.next, c);
                ASSERT_EQ((const slab*)pg[i].list.prev, s);
            }
        }
        // Checked last, once the whole list has been walked and its first slab with a free object
        // is known.
        ASSERT_EQ(c->first_free_slab, first_not_full);
    }

    // Newest first, so link arrays and records go back before the caches
    // that hold them are shrunk.
    static void shrink_all()
    {
        // Starts behind the chain's head: the cache of caches holds the live cache records and is
        // left alone. A nonzero answer means some object was not freed.
        for (kmem_cache* c = sl_cache_cache.next_cache; c != &sl_cache_cache; c = c->next_cache)
            EXPECT_EQ(kmem_cache_shrink(c), 0) << c->name;
    }

    // The text is written into one page, and its length is the return value. The string copies it,
    // so a later call does not disturb an earlier result.
    static std::string slabinfo()
    {
        static char page_buf[PAGE_SIZE];
        int n = slabinfo_read(page_buf);
        return std::string(page_buf, n);
    }
};

// ---- kmalloc and kfree -------------------------------------------------------------

TEST_F(Slab, KmallocServesEverySizeFromTheSmallestFittingCache)
{
    // Mostly sizes on either side of a power of two, where a request moves to the next cache: 32
    // stays in size-32 while 33 goes to size-64. Size 0 must still give an object, from the
    // smallest cache.
    const unsigned long sizes[] = {0,   1,    31,   32,   33,   64,   65,    200,   256,   257,   511,   512,
                                   513, 1024, 1500, 2048, 4095, 4096, 8192,  10000, 16384, 32768, 65535, 131072};
    // Taken after start-up, so the comparison at the end covers just the pages this test caused to
    // be used.
    unsigned long before = nr_free_pages();
    std::vector<std::pair<unsigned char*, unsigned long>> live;
    for (unsigned long size : sizes) {
        SCOPED_TRACE(size);
        unsigned char* p = (unsigned char*)kmalloc(size, ALLOC_KERNEL);
        ASSERT_NE(p, nullptr);
        kmem_cache* c = cache_of(p);
        ASSERT_NE(c, nullptr);
        // The expected cache by plain doubling from 32: a request of 10000 ends at 16384.
        unsigned long want = 32;
        while (want < size)
            want <<= 1;
        EXPECT_EQ(std::string(c->name), "size-" + std::to_string(want));
        EXPECT_EQ(kmem_find_general_cachep(size), c);
        // The byte is made from the size and is never zero: 200 writes 0xc9, and 256, whose low
        // byte is 0, writes 1.
        std::memset(p, (int)(size & 0xff) | 1, size);
        live.push_back({p, size});
    }
    // Every object kept its bytes: none overlaps another.
    for (auto& [p, size] : live) {
        for (unsigned long i = 0; i < size; i++)
            ASSERT_EQ(p[i], (unsigned char)((size & 0xff) | 1)) << "size " << size << " byte " << i;
        kfree(p);
    }
    EXPECT_EQ(log_take(), "");
    shrink_all();
    EXPECT_EQ(nr_free_pages(), before);

    // One byte over the largest general cache: refused with a message by kmalloc, and with a null
    // by the lookup.
    EXPECT_EQ(kmalloc(131073, ALLOC_KERNEL), nullptr);
    EXPECT_EQ(log_take(), "<3>kmalloc: Size (131073) too large\n");
    EXPECT_EQ(kmem_find_general_cachep(131073), nullptr);
}

// Allocates enough objects to need several slabs, then frees them in a shuffled order, so that
// slabs move between the full, partly used and free parts of the list in no regular way.
TEST_F(Slab, ObjectsAreDistinctAlignedAndAllPagesComeBack)
{
    unsigned long before = nr_free_pages();
    kmem_cache* c = kmem_find_general_cachep(32);
    std::vector<char*> objs;
    for (int i = 0; i < 700; i++) {
        char* p = (char*)kmalloc(32, ALLOC_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((unsigned long)p % 32, 0u);
        objs.push_back(p);
    }
    std::vector<char*> sorted = objs;
    std::sort(sorted.begin(), sorted.end());
    // Neighbours in address order at least 32 bytes apart prove that no two objects overlap and
    // that none was given out twice.
    for (size_t i = 1; i < sorted.size(); i++)
        ASSERT_GE(sorted[i] - sorted[i - 1], 32);
    EXPECT_EQ(objects_in_use(c), 700u);
    // The division rounds up: with 63 objects a slab, 700 objects need 12 slabs. A higher count
    // would mean the cache grew while it still had room.
    EXPECT_EQ(slab_count(c), (700 + c->list.objs_per_slab - 1) / c->list.objs_per_slab);
    expect_well_formed(c);

    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(7);
    std::shuffle(objs.begin(), objs.end(), rng);
    for (char* p : objs)
        kfree(p);
    expect_well_formed(c);
    EXPECT_EQ(objects_in_use(c), 0u);
    // Freeing objects leaves the empty slabs in the cache; only the shrink hands their pages back
    // to the page allocator.
    EXPECT_EQ(kmem_cache_shrink(c), 0);
    EXPECT_EQ(slab_count(c), 0u);
    EXPECT_EQ(nr_free_pages(), before);
}

TEST_F(Slab, RandomAllocAndFreeKeepTheListsOrderedAndObjectsIntact)
{
    // Inline links, a link array, and an off-slab record without one.
    kmem_cache* caches[] = {
        kmem_cache_create("t-inline", 72, 0, 0, nullptr, nullptr),
        kmem_cache_create("t-array", 1024, 0, 0, nullptr, nullptr),
        kmem_cache_create("t-offslab", 812, 0, 0, nullptr, nullptr), // 5 a page, 16 bytes over
    };
    // The run below is worth nothing if two of the caches share a layout, so the three layouts are
    // confirmed first.
    EXPECT_FALSE(caches[0]->flags & (CACHE_LINK_ARRAY | CACHE_OFF_SLAB));
    EXPECT_TRUE(caches[1]->flags & CACHE_LINK_ARRAY);
    EXPECT_EQ(caches[2]->flags & (CACHE_LINK_ARRAY | CACHE_OFF_SLAB), CACHE_OFF_SLAB);
    std::mt19937 rng(42);
    for (kmem_cache* c : caches) {
        SCOPED_TRACE(c->name);
        // A model of the cache: each live object with the byte it was filled with. The allocator
        // has to agree with it after every step.
        std::map<unsigned char*, unsigned char> live;
        unsigned char tag = 0;
        for (int step = 0; step < 3000; step++) {
            // Allocation is chosen 60 times in 100 for the first half and 35 times after it, so
            // the cache first grows over many slabs and then drains. With nothing live it must
            // allocate, as there is nothing to free.
            bool alloc = live.empty() || rng() % 100 < (step < 1500 ? 60 : 35);
            if (alloc) {
                unsigned char* p = (unsigned char*)kmem_cache_alloc(c, ALLOC_KERNEL);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(live.count(p), 0u);
                // Fills the object to its full size, so a link or record that overlaps it gets
                // damaged and shows up in the list check. The tag wraps after 255, which does no
                // harm because the map keeps each object's own value.
                std::memset(p, ++tag, c->obj_size);
                live[p] = tag;
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                // Looks at the bytes before the free, since afterwards the memory is the
                // allocator's again.
                for (unsigned long i = 0; i < c->obj_size; i++)
                    ASSERT_EQ(it->first[i], it->second);
                kmem_cache_free(c, it->first);
                live.erase(it);
            }
            // A fatal failure inside the helper returns only from the helper; this macro makes it
            // end the test too.
            ASSERT_NO_FATAL_FAILURE(expect_well_formed(c));
            ASSERT_EQ(objects_in_use(c), live.size());
        }
        for (auto& [p, t] : live)
            kmem_cache_free(c, p);
        // Destroying succeeds only when every object is back, so this also confirms the final
        // count.
        EXPECT_EQ(kmem_cache_destroy(c), 0);
    }
    EXPECT_EQ(log_take(), "");
}

// Fills every slab completely, so that none is reused and each one stays where it was put. The
// cache has colour_count + 1 start offsets, zero included, and three slabs more than colour_count
// make the cycle wrap around.
TEST_F(Slab, SuccessiveSlabsCycleThroughTheColours)
{
    kmem_cache* c = kmem_cache_create("t-colour", 96, 0, 0, nullptr, nullptr);
    ASSERT_GE(c->colour_count, 2u);
    unsigned long slabs = c->colour_count + 3, num = c->list.objs_per_slab;
    for (unsigned long i = 0; i < slabs * num; i++)
        ASSERT_NE(kmem_cache_alloc(c, ALLOC_KERNEL), nullptr);
    // Along the list the colour counts down and starts over after 0: with a colour_count of 2, the
    // five slabs begin at 2, 1, 0, 2 and 1 steps.
    unsigned long expect = c->colour_count;
    std::set<unsigned long> offsets;
    for (const slab_head* h = c->list.next; h != &c->list; h = h->next) {
        const slab* s = static_cast<const slab*>(h);
        unsigned long off = (unsigned long)s->mem & (PAGE_SIZE - 1);
        EXPECT_EQ(off, expect * c->colour_step);
        // The slab's record must agree with the real address, since the page start is worked out
        // from this field.
        EXPECT_EQ(s->colour & sl_colour_mask, off);
        offsets.insert(off);
        expect = expect ? expect - 1 : c->colour_count;
    }
    // Fewer distinct offsets would mean that a colour was skipped or used too early.
    EXPECT_EQ(offsets.size(), c->colour_count + 1);
}

// What the constructor and destructor saw. The flags of all calls are merged with OR, so comparing
// them exactly also shows that no single call carried another flag.
struct ctor_log {
    int constructed, destroyed;
    unsigned long ctor_flags, dtor_flags;
};
ctor_log ctors;

void test_ctor(void* obj, kmem_cache* c, unsigned long flags)
{
    ctors.constructed++;
    ctors.ctor_flags |= flags;
    std::memcpy(obj, "made", 4);
}
// Expects the constructor's mark to be still there, so neither the free link nor the release of an
// object may touch the start of a constructed object.
void test_dtor(void* obj, kmem_cache* c, unsigned long flags)
{
    ctors.destroyed++;
    ctors.dtor_flags |= flags;
    EXPECT_EQ(std::memcmp(obj, "made", 4), 0);
}

TEST_F(Slab, ConstructorsRunPerGrownSlabAndDestructorsAtShrink)
{
    for (unsigned long size : {40UL, 2048UL}) { // inline links, link array
        SCOPED_TRACE(size);
        ctors = {};
        kmem_cache* c = kmem_cache_create("t-ctor", size, 0, 0, test_ctor, test_dtor);
        ASSERT_NE(c, nullptr);
        int num = (int)c->list.objs_per_slab;
        std::vector<void*> objs;
        // One object more than a slab holds, which forces a second slab.
        for (int i = 0; i < num + 1; i++) {
            void* p = kmem_cache_alloc(c, ALLOC_KERNEL);
            EXPECT_EQ(std::memcmp(p, "made", 4), 0);
            objs.push_back(p);
        }
        // Construction happens for a whole slab as it is added, not for each allocation, so two
        // slabs give 2 * num calls although only num + 1 objects were asked for.
        EXPECT_EQ(ctors.constructed, 2 * num);
        EXPECT_EQ(ctors.ctor_flags, CTOR_CONSTRUCT);
        for (void* p : objs)
            kmem_cache_free(c, p);
        EXPECT_EQ(ctors.destroyed, 0); // freeing never destroys
        EXPECT_EQ(kmem_cache_shrink(c), 0);
        EXPECT_EQ(ctors.destroyed, 2 * num);
        EXPECT_EQ(ctors.dtor_flags, 0u);

        // The shrink left no slab behind, so this single atomic allocation has to grow the cache,
        // and the constructor has to learn that it must not sleep.
        ctors = {};
        kmem_cache_free(c, kmem_cache_alloc(c, ALLOC_ATOMIC));
        EXPECT_EQ(ctors.ctor_flags, CTOR_CONSTRUCT | CTOR_ATOMIC);
        EXPECT_EQ(kmem_cache_destroy(c), 0);
    }
}

TEST_F(Slab, ShrinkGivesBackOnlyCompletelyFreeSlabs)
{
    kmem_cache* c = kmem_cache_create("t-shrink", 500, 0, 0, nullptr, nullptr);
    unsigned long num = c->list.objs_per_slab;
    std::vector<void*> objs;
    for (unsigned long i = 0; i < 3 * num; i++)
        objs.push_back(kmem_cache_alloc(c, ALLOC_KERNEL));
    // Measured with all three slabs full; the frees alone give no pages back.
    unsigned long free_before = nr_free_pages();
    void* keep = objs[num + 1]; // in the second slab
    for (void* p : objs)
        if (p != keep)
            kmem_cache_free(c, p);
    expect_well_formed(c);
    // The answer 1 says that a slab is left in the cache because an object is still live.
    EXPECT_EQ(kmem_cache_shrink(c), 1);
    EXPECT_EQ(slab_count(c), 1u);
    // Two of the three slabs go. At page order 0 that is 2 pages, at order 1 it is 4.
    EXPECT_EQ(nr_free_pages(), free_before + (2UL << c->page_order));
    EXPECT_EQ(cache_of(keep), c);
    kmem_cache_free(c, keep);
    EXPECT_EQ(kmem_cache_shrink(c), 0);
}

// A refused destroy must leave the cache fully working and on the chain; it goes through once the
// last object is back. The second half tries pointers that are not caches which may be destroyed.
TEST_F(Slab, DestroyKeepsACacheThatStillHasObjects)
{
    kmem_cache* c = kmem_cache_create("t-destroy", 64, 0, 0, nullptr, nullptr);
    void* p = kmem_cache_alloc(c, ALLOC_KERNEL);
    EXPECT_EQ(kmem_cache_destroy(c), 1);
    EXPECT_NE(log_take().find("<3>kmem_destroy: Can't free all objects"), std::string::npos);
    EXPECT_NE(slabinfo().find("t-destroy"), std::string::npos);
    void* q = kmem_cache_alloc(c, ALLOC_KERNEL); // still usable
    EXPECT_NE(q, nullptr);
    kmem_cache_free(c, p);
    kmem_cache_free(c, q);
    EXPECT_EQ(kmem_cache_destroy(c), 0);
    EXPECT_EQ(slabinfo().find("t-destroy"), std::string::npos);

    // A record that is not on the chain, and below the head of the chain itself, are both refused
    // with the same message.
    kmem_cache stray{};
    EXPECT_EQ(kmem_cache_destroy(&stray), 1);
    EXPECT_NE(log_take().find("<3>kmem_destroy: Invalid cache addr"), std::string::npos);
    EXPECT_EQ(kmem_cache_destroy(&sl_cache_cache), 1);
    EXPECT_NE(log_take().find("Invalid cache addr"), std::string::npos);
    EXPECT_EQ(kmem_cache_destroy(nullptr), 1);
    EXPECT_EQ(log_take(), "<3>kmem_destroy: NULL ptr\n");
}

// ---- Bad frees ---------------------------------------------------------------------

struct BadFree {
    const char* what;
    const char* message; // in the log before the stop
    // Makes the bad call; returns the cache whose counts must not change.
    kmem_cache* (*run)(void);
};

// The second allocation stays live, so after the first kfree the slab is still partly used and the
// repeated free is caught by the free-list check, not by an empty slab.
kmem_cache* free_twice_inline()
{
    void* p = kmalloc(32, ALLOC_KERNEL);
    kmalloc(32, ALLOC_KERNEL);
    kfree(p);
    kfree(p);
    return nullptr;
}
// 8 bytes into an object no slot begins, so the place where its link would be holds none.
kmem_cache* free_middle_of_object()
{
    char* p = (char*)kmalloc(100, ALLOC_KERNEL);
    kfree(p + 8);
    return nullptr;
}
// The page lies in RAM but was never marked as a slab page, so it has no cache to go back to.
kmem_cache* free_page_never_from_slab()
{
    kfree((void*)__get_free_page(ALLOC_KERNEL));
    return nullptr;
}
// 0xc0001000 is more than 1 GB above KSEG0, far past the booted 16 MB, so no page record belongs
// to it.
kmem_cache* free_outside_ram()
{
    kfree((void*)0xc0001000);
    return nullptr;
}
// The page names the size-64 cache as its owner, which differs from the cache passed in.
kmem_cache* free_into_other_cache()
{
    void* p = kmalloc(64, ALLOC_KERNEL);
    kmem_cache_free(kmem_find_general_cachep(32), p);
    return nullptr;
}
// With two objects out the slab is not full yet, so first_free_slab is still the slab that holds
// p, and its magic word can be spoiled there.
kmem_cache* free_into_corrupt_slab()
{
    void* p = kmalloc(64, ALLOC_KERNEL);
    kmalloc(64, ALLOC_KERNEL);
    static_cast<slab*>(kmem_find_general_cachep(64)->first_free_slab)->magic = SLAB_MAGIC_DESTROYED;
    kfree(p);
    return nullptr;
}

const BadFree bad_frees[] = {
    {"double free, inline links", "kmem_free: Either bad obj addr or double free", free_twice_inline},
    {"inside an object", "kmem_free: Either bad obj addr or double free", free_middle_of_object},
    {"a page of the page allocator", "<3>kfree: Bad obj ", free_page_never_from_slab},
    {"outside RAM", "<3>kfree: Bad obj 0x", free_outside_ram},
    {"into another cache", "<3>kmem_free: Bad obj addr", free_into_other_cache},
    {"into a destroyed slab", "<3>kmem_free: free from inactive slab", free_into_corrupt_slab},
};

// Each case gets a fresh boot, because a stop leaves the slab lists in an unknown state. The BUG
// arrives as an exception that unwinds out of the allocator, so interrupts must have been restored
// before it is raised.
TEST_F(Slab, BadFreesStopWithABugInSlabC)
{
    for (const BadFree& b : bad_frees) {
        SCOPED_TRACE(b.what);
        boot(16);
        try {
            b.run();
            ADD_FAILURE() << "no BUG stop";
        } catch (const seam::bug_stop& bug) {
            EXPECT_EQ(bug.file, "slab.cpp"); // reported as slab.c
        }
        EXPECT_NE(seam::log.find(b.message), std::string::npos) << seam::log;
        EXPECT_EQ(seam::irqs_on(), 1u) << "stopped with interrupts left off";
    }
}

// With a link array a bad free is only reported and the call returns, unlike the inline caches,
// where it stops. The test therefore has to show that counts, lists and later allocations are
// unaffected.
TEST_F(Slab, LinkArrayDoubleFreeIsReportedAndChangesNothing)
{
    kmem_cache* c = kmem_find_general_cachep(512);
    ASSERT_TRUE(c->flags & CACHE_LINK_ARRAY);
    char* p = (char*)kmalloc(512, ALLOC_KERNEL);
    char* q = (char*)kmalloc(512, ALLOC_KERNEL);
    kfree(p);
    log_take();
    // p is already free, and q + 4 lies inside a live object; each must leave q as the one object
    // in use.
    for (char* bad : {p, q + 4}) {
        kfree(bad);
        EXPECT_NE(log_take().find("<3>kmem_free: Either bad obj addr or double free"), std::string::npos);
        EXPECT_EQ(objects_in_use(c), 1u);
        expect_well_formed(c);
    }
    // The next two allocations are p and then a fresh object, not p twice.
    EXPECT_EQ(kmalloc(512, ALLOC_KERNEL), p);
    // Had the second free put p on the list twice, this allocation would return it again.
    EXPECT_NE(kmalloc(512, ALLOC_KERNEL), p);
}

// Wrong calls that print a message and return. The lambdas capture nothing, so they convert to the
// plain function pointers of the table; the object p is passed to those that need a real one.
TEST_F(Slab, ReportedMistakesOnlyPrint)
{
    void* p = kmalloc(100, ALLOC_KERNEL);
    struct Case {
        const char* what;
        void (*call)(void*);
        const char* message;
    } cases[] = {
        {"null cache", [](void* o) { kmem_cache_free(nullptr, o); }, "<3>kmem_free: NULL ptr (objp="},
        {"null object", [](void*) { kmem_cache_free(kmem_find_general_cachep(32), nullptr); },
         ", name=size-32)\n"},
        {"kfree_s larger than the cache", [](void* o) { kfree_s(o, 129); }, "<3>kfree_s: Bad obj "},
        {"kfree_s outside RAM", [](void*) { kfree_s((void*)0xc0000000, 4); }, "<3>kfree_s: Bad obj "},
        {"alloc from no cache", [](void*) { EXPECT_EQ(kmem_cache_alloc(nullptr, ALLOC_KERNEL), nullptr); },
         "<3>kmem_alloc: NULL ptr (name=unknown)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_take();
        c.call(p);
        EXPECT_NE(seam::log.find(c.message), std::string::npos) << seam::log;
    }
    // A null pointer is accepted by kfree and must change nothing. The count of 1 below then
    // proves that none of the calls above freed p.
    kfree(nullptr);
    EXPECT_EQ(objects_in_use(kmem_find_general_cachep(128)), 1u);
    // p came from size-128, so 128 is the largest size kfree_s accepts for it; 129 was refused
    // above.
    kfree_s(p, 128);
    EXPECT_EQ(objects_in_use(kmem_find_general_cachep(128)), 0u);
}

// ---- Creation --------------------------------------------------------------------------

TEST_F(Slab, CreationChecksItsArguments)
{
    // made tells whether a cache results in spite of the message: some mistakes are refused,
    // others are corrected and only reported. An empty message means that nothing at all may be
    // printed.
    struct Case {
        const char* name;
        unsigned long size, offset, flags;
        kmem_ctor_t ctor, dtor;
        bool made;
        const char* message;
    } cases[] = {
        {nullptr, 64, 0, 0, nullptr, nullptr, false, "<3>kmem_create: NULL ptr\n"},
        {"a-name-of-20-chars!!", 64, 0, 0, nullptr, nullptr, false, "<3>kmem_create: name too long\n"},
        {"a-name-of-19-chars!", 64, 0, 0, nullptr, nullptr, true, ""},
        {"huge", 131073, 0, 0, nullptr, nullptr, false, "<3>kmem_create: Size too large 131073 - huge\n"},
        {"largest", 131072, 0, 0, nullptr, nullptr, true, ""},
        {"tiny", 1, 0, 0, nullptr, nullptr, true, "<3>kmem_create: Size too small 1 - tiny\n"},
        {"decon", 64, 0, 0, nullptr, test_dtor, false, "<3>kmem_create: Decon but no con - decon\n"},
        {"weird", 64, 65, 0, nullptr, nullptr, true, "<3>kmem_create: Offset weird 65 - weird\n"},
        {"flags", 64, 0, 0x13000, nullptr, nullptr, true, "<3>kmem_create: Illgl flg 13000 - flags\n"},
        {"odd", 66, 0, 0, nullptr, nullptr, true, "<3>kmem_create: Forcing size word alignment - odd\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name ? k.name : "(null)");
        log_take();
        kmem_cache* c = kmem_cache_create(k.name, k.size, k.offset, k.flags, k.ctor, k.dtor);
        EXPECT_EQ(c != nullptr, k.made);
        EXPECT_EQ(seam::log, k.message);
        if (!c)
            continue;
        void* o = kmem_cache_alloc(c, ALLOC_KERNEL);
        ASSERT_NE(o, nullptr);
        // Writes obj_size bytes and not k.size, because creation may have enlarged the object, as
        // it does for 66.
        std::memset(o, 0x5a, c->obj_size);
        kmem_cache_free(c, o);
        EXPECT_EQ(kmem_cache_destroy(c), 0);
    }

    log_take();
    // Stays at 1 until the end of the test; the next boot() resets it.
    local_irq_count = 1;
    EXPECT_EQ(kmem_cache_create("in-irq", 64, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(log_take(), "<3>kmem_create: Called during int - in-irq\n");
}

TEST_F(Slab, DuplicateNamesAreReportedAndBothCachesExist)
{
    kmem_cache* a = kmem_cache_create("twin", 64, 0, 0, nullptr, nullptr);
    log_take();
    kmem_cache* b = kmem_cache_create("twin", 64, 0, 0, nullptr, nullptr);
    EXPECT_EQ(log_take(), "<3>kmem_create: Dup name - twin\n");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    std::string info = slabinfo();
    // The first and the last match differ only if the name is listed twice.
    EXPECT_NE(info.find("twin"), info.rfind("twin"));
    // The newest cache comes right after the head of the chain.
    EXPECT_EQ(sl_cache_cache.next_cache, b);
    EXPECT_EQ(b->next_cache, a);
}

// ---- Allocation flags and contexts ------------------------------------------------------

TEST_F(Slab, DmaRequestsAreServedFromDmaSlabs)
{
    // With 64 MB the DMA zone is the first 16 MB and the Normal zone holds the other 48, so an
    // address shows which zone a slab came from.
    boot(64); // a Normal zone above the first 16 MB
    kmem_cache* c = kmem_cache_create("t-dma", 200, 0, 0, nullptr, nullptr);
    void* normal = kmem_cache_alloc(c, ALLOC_KERNEL);
    ASSERT_NE(normal, nullptr);
    EXPECT_GE((unsigned long)normal - KSEG0, 16UL << 20);
    void* dma = kmem_cache_alloc(c, ALLOC_KERNEL | ALLOC_DMA);
    ASSERT_NE(dma, nullptr);
    EXPECT_LT((unsigned long)dma - KSEG0, 16UL << 20);
    // The DMA request needed a slab of its own although the first one had free objects, since that
    // one lies above 16 MB.
    EXPECT_EQ(slab_count(c), 2u);
    // The DMA slab moved in front of the other partly used one.
    EXPECT_TRUE(static_cast<slab*>(c->first_free_slab)->colour & SLAB_DMA_BIT);
    expect_well_formed(c);
    void* dma2 = kmem_cache_alloc(c, ALLOC_KERNEL | ALLOC_DMA);
    // Both pages name the same slab record, so the second DMA request found the DMA slab at the
    // front.
    EXPECT_EQ(sl_ram_page(dma2)->list.prev, sl_ram_page(dma)->list.prev); // same slab, no new one
    EXPECT_EQ(slab_count(c), 2u);
}

// Checks the alias by its address alone and never touches it, since the host maps only the KSEG0
// range. On MIPS both segments show the same memory: 0xa0001000 and 0x80001000 are one place.
TEST_F(Slab, UncachedKmallocHandsOutTheUncachedAlias)
{
    char* p = (char*)kmalloc(64, ALLOC_KERNEL | ALLOC_UNCACHED);
    ASSERT_NE(p, nullptr);
    // The object's lines have to leave the cache once before anyone uses the uncached address.
    EXPECT_EQ(flushes, 1);
    unsigned long a = (unsigned long)p;
    EXPECT_GE(a, KSEG1);
    EXPECT_LT(a, KSEG2);
    kmem_cache* c = cache_of((void*)(a - KSEG1 + KSEG0));
    ASSERT_EQ(c, kmem_find_general_cachep(64));
    EXPECT_EQ(objects_in_use(c), 1u);
    EXPECT_EQ(log_take(), ""); // the uncached bit is not a grow flag
    // kfree is given the alias and must find the cached address by itself.
    kfree(p);
    EXPECT_EQ(objects_in_use(c), 0u);
}

// Each entry point reacts in its own way: an allocation prints and carries on as atomic, a reap
// and a destroy print and do nothing, a shrink stops with a BUG.
TEST_F(Slab, InterruptContextRules)
{
    ctors = {};
    kmem_cache* c = kmem_cache_create("t-irq", 64, 0, 0, test_ctor, nullptr);
    local_irq_count = 1;
    void* p = kmem_cache_alloc(c, ALLOC_KERNEL);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(log_take(), "<3>kmem_grow: Called nonatomically from int - t-irq\n");
    EXPECT_EQ(ctors.ctor_flags, CTOR_CONSTRUCT | CTOR_ATOMIC);
    kmem_cache_reap(ALLOC_ATOMIC);
    EXPECT_EQ(log_take(), "kmem_cache_reap() called within int!\n");
    EXPECT_EQ(kmem_cache_destroy(c), 1);
    EXPECT_EQ(log_take(), "<3>kmem_destroy: Called during int - t-irq\n");
    EXPECT_THROW(kmem_cache_shrink(c), seam::bug_stop);
    local_irq_count = 0;
    local_bh_count = 1;
    EXPECT_THROW(kmem_cache_shrink(c), seam::bug_stop);
    local_bh_count = 0;
    // Back in normal context the shrink runs, and it answers 1 because p is still live.
    EXPECT_EQ(kmem_cache_shrink(c), 1);
    kmem_cache stray{};
    EXPECT_THROW(kmem_cache_shrink(&stray), seam::bug_stop);
    EXPECT_THROW(kmem_cache_shrink(nullptr), seam::bug_stop);
}

TEST_F(Slab, NoGrowAndIllegalFlags)
{
    kmem_cache* c = kmem_cache_create("t-flags", 64, 0, 0, nullptr, nullptr);
    // The cache is still empty, so an object could only come from a new slab, which the flag
    // forbids. The result is a quiet null.
    EXPECT_EQ(kmem_cache_alloc(c, ALLOC_KERNEL | ALLOC_NO_GROW), nullptr);
    EXPECT_EQ(slab_count(c), 0u);
    EXPECT_EQ(log_take(), "");
    // 0x40 is not a flag that growing knows. It is reported, as part of the 47 in the message, and
    // dropped, and the allocation still succeeds.
    void* p = kmem_cache_alloc(c, ALLOC_KERNEL | 0x40);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(log_take(), "<4>kmem_grow: Illegal flgs 47 (correcting) - t-flags\n");
    // With a slab in place, NO_GROW is no obstacle.
    EXPECT_NE(kmem_cache_alloc(c, ALLOC_KERNEL | ALLOC_NO_GROW), nullptr);
}

// 4 MB is 1024 pages, which keeps the loop short. After the failure the whole amount must be
// recoverable.
TEST_F(Slab, ExhaustionGivesNullAndEverythingComesBack)
{
    boot(4);
    unsigned long before = nr_free_pages();
    std::vector<void*> objs;
    for (;;) {
        void* p = kmalloc(4096, ALLOC_ATOMIC);
        if (!p)
            break;
        objs.push_back(p);
        // At most 1024 objects of 4096 bytes can exist in 4 MB, so reaching this bound means
        // memory is being handed out twice.
        ASSERT_LT(objs.size(), 4096u);
    }
    EXPECT_GT(objs.size(), 100u);
    for (void* p : objs)
        kfree(p);
    shrink_all();
    EXPECT_EQ(nr_free_pages(), before);
}

// ---- Reaping ------------------------------------------------------------------------------

TEST_F(Slab, ReapSkipsACacheGrownSinceTheLastReap)
{
    kmem_cache* c = kmem_cache_create("t-reap", 256, 0, 0, nullptr, nullptr);
    std::vector<void*> objs;
    for (unsigned long i = 0; i < 3 * c->list.objs_per_slab; i++)
        objs.push_back(kmem_cache_alloc(c, ALLOC_KERNEL));
    for (void* p : objs)
        kmem_cache_free(c, p);
    EXPECT_EQ(slab_count(c), 3u);
    // Points the scan at this cache. It has to be set before each reap, because a reap moves the
    // hand on.
    sl_reap_hand = c;
    kmem_cache_reap(ALLOC_KERNEL);
    // The first reap only clears the mark that says the cache has grown, so a cache in active use
    // is spared once.
    EXPECT_EQ(slab_count(c), 3u) << "grown since the last reap";
    sl_reap_hand = c;
    kmem_cache_reap(ALLOC_KERNEL);
    EXPECT_EQ(slab_count(c), 0u) << "all its free slabs go";
}

TEST_F(Slab, DmaReapTakesOnlyDmaSlabs)
{
    boot(64);
    kmem_cache* c = kmem_cache_create("t-reapdma", 256, 0, 0, nullptr, nullptr);
    void* normal = kmem_cache_alloc(c, ALLOC_KERNEL);
    void* dma = kmem_cache_alloc(c, ALLOC_KERNEL | ALLOC_DMA);
    kmem_cache_free(c, normal);
    // Clears the grown mark by hand, so the reap considers the cache right away and its decision
    // depends on the slabs alone.
    c->dyn_flags = 0;
    sl_reap_hand = c;
    // The normal slab is free but the DMA slab still has an object, so a DMA reap finds nothing
    // here it could use.
    kmem_cache_reap(ALLOC_KERNEL | ALLOC_DMA);
    EXPECT_EQ(slab_count(c), 2u) << "no free DMA slab: not a candidate";
    kmem_cache_free(c, dma);
    c->dyn_flags = 0;
    sl_reap_hand = c;
    kmem_cache_reap(ALLOC_KERNEL | ALLOC_DMA);
    ASSERT_EQ(slab_count(c), 1u) << "only the DMA slab goes";
    EXPECT_FALSE(static_cast<slab*>(c->list.next)->colour & SLAB_DMA_BIT);
    expect_well_formed(c);
}

TEST_F(Slab, ReapPrefersTheCacheWithMostFreeSlabsAndNeverNoReapOnes)
{
    kmem_cache* few = kmem_cache_create("t-few", 256, 0, 0, nullptr, nullptr);
    kmem_cache* many = kmem_cache_create("t-many", 256, 0, 0, nullptr, nullptr);
    kmem_cache* kept = kmem_cache_create("t-kept", 256, 0, CACHE_NO_REAP, nullptr, nullptr);
    // Leaves the cache with the given number of entirely free slabs and no grown mark, so it is a
    // candidate at once.
    auto fill = [](kmem_cache* c, unsigned long slabs) {
        std::vector<void*> objs;
        for (unsigned long i = 0; i < slabs * c->list.objs_per_slab; i++)
            objs.push_back(kmem_cache_alloc(c, ALLOC_KERNEL));
        for (void* p : objs)
            kmem_cache_free(c, p);
        c->dyn_flags = 0;
    };
    fill(few, 1);
    fill(many, 3);
    // It has the most free slabs of the three, so only CACHE_NO_REAP can keep it from being
    // chosen.
    fill(kept, 5);
    sl_reap_hand = kept; // chain order from here: kept, many, few, ...
    kmem_cache_reap(ALLOC_KERNEL);
    EXPECT_EQ(slab_count(kept), 5u);
    EXPECT_EQ(slab_count(many), 0u);
    EXPECT_EQ(slab_count(few), 1u);

    // On a tie the later of the examined caches wins.
    kmem_cache* older = kmem_cache_create("t-older", 256, 0, 0, nullptr, nullptr);
    kmem_cache* newer = kmem_cache_create("t-newer", 256, 0, 0, nullptr, nullptr);
    fill(older, 2);
    fill(newer, 2);
    sl_reap_hand = newer; // examined first
    kmem_cache_reap(ALLOC_KERNEL);
    EXPECT_EQ(slab_count(newer), 2u);
    EXPECT_EQ(slab_count(older), 0u);
}

// ---- The text ----------------------------------------------------------------------------

TEST_F(Slab, SlabinfoListsEveryCacheInChainOrder)
{
    kmem_cache* c = kmem_cache_create("t-info", 300, 0, 0, nullptr, nullptr);
    for (int i = 0; i < 5; i++)
        kmem_cache_alloc(c, ALLOC_KERNEL);
    std::string info = slabinfo();
    ASSERT_EQ(info.rfind("slabinfo - version: 1.0\n", 0), 0u);
    // Chain order: the head, the newest cache, then older ones.
    std::vector<std::string> names;
    // Skips the version line; the name in each row runs up to its first space.
    size_t pos = info.find('\n') + 1;
    while (pos < info.size()) {
        size_t end = info.find('\n', pos);
        names.push_back(info.substr(pos, info.find(' ', pos) - pos));
        pos = end + 1;
    }
    // The 13 general caches, the cache of caches, slab_cache and t-info make 16.
    ASSERT_GE(names.size(), 16u);
    EXPECT_EQ(names[0], "kmem_cache");
    EXPECT_EQ(names[1], "t-info");
    EXPECT_EQ(names.back(), "slab_cache");
    char line[80];
    // The columns are the name, objects in use, objects in all slabs and the link offset. Five
    // objects of 300 bytes fit one slab, so the total is a single slab's count.
    std::snprintf(line, sizeof line, "%-17s %6lu %6lu %6lu\n", "t-info", 5UL, c->list.objs_per_slab,
                  c->list.obj_offset);
    EXPECT_NE(info.find(line), std::string::npos) << info;
    // A general cache nobody has used shows zero in both counts, and its last column is the whole
    // slot, as its links live in an array.
    std::snprintf(line, sizeof line, "%-17s %6lu %6lu %6lu\n", "size-131072", 0UL, 0UL, 131072UL);
    EXPECT_NE(info.find(line), std::string::npos) << info;
}

} // namespace
