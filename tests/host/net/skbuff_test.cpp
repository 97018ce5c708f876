// Socket buffers: the arithmetic of the in-place operations as a table of
// steps with their bounds, data-area sizes, the free-head pool's limit,
// shared data of clones and the copies' room.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/net/skb_memory.h"
#include "tests/host/seam/seam.h"
#include <tamro/skbuff.h>
#include <tamro/slab.h>

extern "C" {
// Defined here with C linkage so the program links; both start at zero, as static storage does.
unsigned int local_irq_count, local_bh_count;
}

namespace {

// The buffer code is set up once for the suite, so the pool of free heads carries over from test
// to test. This fixture does not clear the skb_memory counts, so tests take a reading first and
// compare against it.
struct SkbTest : ::testing::Test {
    static void SetUpTestSuite() { skb_init(); }
    void SetUp() override { seam::reset(); }
};

TEST_F(SkbTest, DataAreaIsRoundedTo16BytesWithTheCountBehindIt)
{
    // Sizes go up to the next multiple of 16: 16 stays 16, 17 becomes 32 and 4081 becomes 4096.
    // Zero stays zero and still yields a usable buffer.
    static const struct {
        unsigned size, room;
    } rows[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {4080, 4080}, {4081, 4096}};
    for (const auto& r : rows) {
        sk_buff* skb = alloc_skb(r.size, 0);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->end - skb->head, (long)r.room) << r.size;
        // The charge is the rounded room plus the head object, so a request for 17 bytes is
        // charged 32 + sizeof(sk_buff).
        EXPECT_EQ(skb->truesize, r.room + sizeof(sk_buff)) << r.size;
        EXPECT_EQ(skb->head, skb->data);
        EXPECT_EQ(skb->data, skb->tail);
        // Two separate counts start at one: the references to the data area, and the users of this
        // head.
        EXPECT_EQ(*skb_dataref(skb), 1);
        EXPECT_EQ(skb->users, 1);
        kfree_skb(skb);
    }
}

// One step on a 64-byte buffer: the operation, its amount, and the
// headroom, length and tailroom after it (a null pull changes nothing).
enum class op { reserve, put, push, pull, trim };
struct step {
    op o;
    unsigned n;
    bool null_result;
    int headroom, len, tailroom;
};

TEST_F(SkbTest, InPlaceOperationsKeepTheirBounds)
{
    // Each row starts from the state the row before left, so the order matters. The three sizes
    // add up to 64 after each step. Pulling 57 of 56 bytes is refused, and trimming to 10 when the
    // length is 6 changes nothing, while trimming to 2 gives 4 bytes back to the tailroom (8 to
    // 12).
    static const step steps[] = {
        {op::reserve, 16, false, 16, 0, 48}, {op::put, 40, false, 16, 40, 8},  {op::push, 16, false, 0, 56, 8},
        {op::pull, 57, true, 0, 56, 8},      {op::pull, 56, false, 56, 0, 8},  {op::push, 6, false, 50, 6, 8},
        {op::trim, 10, false, 50, 6, 8},     {op::trim, 2, false, 50, 2, 12},  {op::put, 12, false, 50, 14, 0},
        {op::pull, 0, false, 50, 14, 0},
    };
    sk_buff* skb = alloc_skb(64, 0);
    for (const auto& s : steps) {
        unsigned char* before = skb->data;
        unsigned char* r = nullptr;
        switch (s.o) {
        case op::reserve: skb_reserve(skb, s.n); break;
        // The result is the old tail, the start of the bytes just added, where the caller writes.
        case op::put: r = skb_put(skb, s.n); EXPECT_EQ(r, skb->tail - s.n); break;
        case op::push: r = skb_push(skb, s.n); EXPECT_EQ(r, skb->data); break;
        case op::pull:
            r = skb_pull(skb, s.n);
            EXPECT_EQ(r == nullptr, s.null_result);
            if (s.null_result)
                EXPECT_EQ(skb->data, before);
            break;
        case op::trim: skb_trim(skb, s.n); break;
        }
        EXPECT_EQ(skb_headroom(skb), s.headroom) << (int)s.o << " " << s.n;
        EXPECT_EQ((int)skb->len, s.len) << (int)s.o << " " << s.n;
        EXPECT_EQ(skb_tailroom(skb), s.tailroom) << (int)s.o << " " << s.n;
        EXPECT_EQ(skb->tail - skb->data, (long)skb->len);
    }
    kfree_skb(skb);
}

TEST_F(SkbTest, PutPastTheEndAndPushBeforeTheHeadStop)
{
    // 16 is already a multiple of 16, so rounding adds no slack and one byte more is past the end;
    // a request for 15 would have hidden it.
    sk_buff* skb = alloc_skb(16, 0);
    skb_put(skb, 16);
    EXPECT_THROW(skb_put(skb, 1), seam::bug_stop);
    EXPECT_NE(seam::log.find("skput:over: "), std::string::npos);
    sk_buff* b = alloc_skb(16, 0);
    // Reserving 4 and pushing 4 brings data back to head, so a push of a single byte must stop.
    skb_reserve(b, 4);
    skb_push(b, 4);
    EXPECT_THROW(skb_push(b, 1), seam::bug_stop);
    EXPECT_NE(seam::log.find("skput:under: "), std::string::npos);
}

TEST_F(SkbTest, ThePoolKeeps128HeadsAndGivesTheRestBack)
{
    static sk_buff* bufs[200];
    // 200 allocations are more than the pool can hold, so they empty it of heads left by earlier
    // tests. The frees then pool bufs[0] to bufs[127] and hand the other 72 back to the head
    // cache.
    for (auto& b : bufs)
        b = alloc_skb(1, 0);
    for (auto& b : bufs)
        kfree_skb(b);
    EXPECT_EQ(skb_pool_len(), 128u);
    int frees = skb_memory::head_frees;
    int allocs = skb_memory::head_allocs;
    // The last head freed is the first taken.
    sk_buff* again = alloc_skb(1, 0);
    EXPECT_EQ(again, bufs[127]);
    EXPECT_EQ(skb_memory::head_allocs, allocs);
    // Two heads out leave 126 in the pool, so both fit again when freed and the head cache sees
    // neither an allocation nor a free.
    sk_buff* more = alloc_skb(1, 0);
    kfree_skb(more);
    kfree_skb(again);
    EXPECT_EQ(skb_memory::head_frees, frees);
    EXPECT_EQ(skb_pool_len(), 128u);
    sk_buff* extra = alloc_skb(1, 0);
    sk_buff* extra2 = alloc_skb(1, 0);
    kfree_skb(extra);
    kfree_skb(extra2);
    EXPECT_EQ(skb_pool_len(), 128u);
}

TEST_F(SkbTest, ClonesShareTheDataUntilTheLastHeadGoes)
{
    sk_buff* skb = alloc_skb(32, 0);
    std::memcpy(skb_put(skb, 5), "hello", 5);
    sk_buff* c = skb_clone(skb, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, skb->data);
    EXPECT_EQ(*skb_dataref(skb), 2);
    EXPECT_TRUE(skb_cloned(skb));
    EXPECT_TRUE(c->is_clone);
    // Freeing the original must only drop the count from 2 to 1; the clone still reads the same
    // bytes. The data area goes back to kmalloc with the second free.
    int frees = skb_memory::data_frees;
    kfree_skb(skb);
    EXPECT_EQ(skb_memory::data_frees, frees);
    EXPECT_EQ(*skb_dataref(c), 1);
    EXPECT_EQ(std::memcmp(c->data, "hello", 5), 0);
    kfree_skb(c);
    EXPECT_EQ(skb_memory::data_frees, frees + 1);
}

TEST_F(SkbTest, SharedHeadsCountUsers)
{
    sk_buff* skb = alloc_skb(8, 0);
    // skb_get adds a user to the head, not a reference to the data, so the first kfree_skb only
    // lowers users and the head may still be read after it.
    skb_get(skb);
    EXPECT_TRUE(skb_shared(skb));
    int frees = skb_memory::data_frees;
    kfree_skb(skb);
    EXPECT_EQ(skb->users, 1);
    EXPECT_EQ(skb_memory::data_frees, frees);
    kfree_skb(skb);
    EXPECT_EQ(skb_memory::data_frees, frees + 1);
}

TEST_F(SkbTest, CopiesKeepOrChangeTheRoom)
{
    sk_buff* skb = alloc_skb(64, 0);
    skb_reserve(skb, 8);
    std::memcpy(skb_put(skb, 4), "abcd", 4);
    skb->csum = 0x1234;
    // This pointer leads into the buffer's own data, so a copy has to move it to the same offset,
    // 2, in its new area instead of taking over the address.
    skb->transport_hdr = skb->data + 2;
    sk_buff* c = skb_copy(skb, 0);
    EXPECT_EQ(skb_headroom(c), 8);
    EXPECT_EQ(skb_tailroom(c), skb_tailroom(skb));
    EXPECT_EQ(c->csum, 0x1234u);
    EXPECT_EQ(c->transport_hdr, c->data + 2);
    EXPECT_EQ(std::memcmp(c->data, "abcd", 4), 0);
    // The expanded copy gets the headroom asked for, 32 instead of 8, and unlike skb_copy does not
    // carry the checksum over.
    sk_buff* e = skb_copy_expand(skb, 32, 3, 0);
    EXPECT_EQ(e->data, e->head + 32);
    EXPECT_EQ(e->len, 4u);
    EXPECT_EQ(e->csum, 0u);
    EXPECT_EQ(e->transport_hdr, e->data + 2);
    EXPECT_EQ(std::memcmp(e->data, "abcd", 4), 0);
    kfree_skb(skb);
    kfree_skb(c);
    kfree_skb(e);
}

TEST_F(SkbTest, QueuesLinkAndCount)
{
    sk_buff_head q;
    skb_queue_head_init(&q);
    sk_buff* a = alloc_skb(1, 0);
    sk_buff* b = alloc_skb(1, 0);
    sk_buff* c = alloc_skb(1, 0);
    skb_queue_tail(&q, a);
    skb_queue_tail(&q, b);
    // The order is now c, a, b; unlinking a from the middle leaves c, b, which the dequeues below
    // confirm.
    skb_queue_head(&q, c);
    EXPECT_EQ(skb_queue_len(&q), 3u);
    EXPECT_EQ(skb_peek(&q), c);
    EXPECT_EQ(a->list, &q);
    skb_unlink(a);
    EXPECT_EQ(a->list, nullptr);
    EXPECT_EQ(skb_dequeue(&q), c);
    EXPECT_EQ(skb_dequeue(&q), b);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_TRUE(seam::irqs_on());
    // A buffer still queued cannot be freed.
    skb_queue_tail(&q, a);
    // The stop comes before anything is released, so the buffer can still be unlinked and freed
    // properly afterwards.
    EXPECT_THROW(kfree_skb(a), seam::bug_stop);
    skb_unlink(a);
    kfree_skb(a);
    kfree_skb(b);
    kfree_skb(c);
}

} // namespace
