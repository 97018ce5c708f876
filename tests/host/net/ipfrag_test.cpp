// Reassembly of IPv4 fragments on a fake clock: overlapping, duplicate,
// out-of-order, empty and missing fragments from a table, each datagram's
// bytes checked against which data should win; timeouts freeing
// everything; oversized datagrams; the memory thresholds dropping queues;
// the spare buffer for a rebuild when memory is in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/net/skb_memory.h"
#include "tests/host/seam/seam.h"
#include <tamro/ip.h>
#include <tamro/slab.h>
#include <tamro/snmp.h>
#include <tamro/timer.h>

namespace {
// What kmalloc and the head cache gave out since the test began; the
// heads count the free-head pool as it was then.
int data_base, heads_base;
// Counts the data blocks handed out and not yet freed since SetUp, because data_base holds the
// balance of that moment; 0 means the test has given everything back.
int allocs_live()
{
    return skb_memory::data_allocs - skb_memory::data_frees - data_base;
}
// SetUp takes the pooled heads out of heads_base, so this count includes the pool. With 10 heads
// out and 4 of them pooled, the base is 6 and the result 4, equal to skb_pool_len(). The two stay
// equal as long as each head the test took is freed or back in the pool.
int heads_live()
{
    return skb_memory::head_allocs - skb_memory::head_frees - heads_base;
}
struct IcmpCall {
    int type, code, frag_offset;
};
std::vector<IcmpCall> icmp_calls;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
volatile unsigned long jiffies;
u32 ip_statistics[2 * IP_MIB_WORDS];
}

#include "fake_timers.h"

extern "C" {

// Says yes each time, so a message behind the rate limit is still printed and the tests can look
// for it in seam::log.
int net_ratelimit(void)
{
    return 1;
}
// Records the call and leaves the buffer to the caller. The flag bits are masked off and the
// offset turned from units of 8 bytes into bytes: a field of 0x2002 gives 2 * 8 = 16.
void icmp_send(sk_buff* skb, int type, int code, u32)
{
    const iphdr* iph = ip_hdr(skb);
    icmp_calls.push_back({type, code, (ip_net16(iph->frag_off) & IP_OFFSET) * 8});
}
}

namespace {

using fake_timers::advance;

// Adds the counter's two copies, one in each block of IP_MIB_WORDS, so a test need not know which
// block the count went to.
u32 ipstat(int counter)
{
    return ip_statistics[counter] + ip_statistics[IP_MIB_WORDS + counter];
}

// Network byte order as a little-endian machine loads it: the bytes of SRC are 10, 0, 0, 1, which
// the oversize test expects to see printed as 10.0.0.1.
constexpr u32 SRC = 0x0100000a, DST = 0x0200000a;

// A fragment of datagram id: len payload bytes of fill at offset.
sk_buff* frag(u16 id, int offset, int len, bool mf, char fill, int ihl_words = 5)
{
    int ihl = ihl_words * 4;
    sk_buff* skb = alloc_skb((unsigned)(ihl + len), 0);
    unsigned char* p = skb_put(skb, (unsigned)(ihl + len));
    skb->network_hdr = p;
    memset(p, 0, (size_t)ihl);
    auto* iph = (iphdr*)p;
    iph->version = 4;
    iph->ihl = (u8)ihl_words;
    iph->tot_len = ip_net16((u16)(ihl + len));
    iph->id = id;
    // The field counts units of 8 bytes, so offset must be a multiple of 8 or the division loses
    // the rest. Offset 16 with more to come gives 2 | 0x2000 = 0x2002; offset 0 without mf gives
    // 0, which is a whole datagram.
    iph->frag_off = ip_net16((u16)((offset / 8) | (mf ? IP_MF : 0)));
    iph->ttl = 64;
    // Protocol and addresses are the same in every buffer made here, so the id alone decides which
    // datagram a fragment belongs to.
    iph->protocol = 17;
    iph->saddr = SRC;
    iph->daddr = DST;
    for (int i = 20; i < ihl; i++)
        p[i] = IPOPT_NOOP;
    memset(p + ihl, fill, (size_t)len);
    return skb;
}

struct Piece {
    int offset, len;
    bool mf;
    char fill;
};

// Each test starts from fresh counters and balances, and TearDown demands that it ends with
// nothing held. A test must therefore free each datagram it gets back, but may leave incomplete
// queues behind.
struct ReasmTest : ::testing::Test {
    static void SetUpTestSuite() { skb_init(); }
    void SetUp() override
    {
        seam::reset();
        memset(ip_statistics, 0, sizeof(ip_statistics));
        icmp_calls.clear();
        data_base = skb_memory::data_allocs - skb_memory::data_frees;
        heads_base = skb_memory::head_allocs - skb_memory::head_frees - (int)skb_pool_len();
        frag_high_thresh = 256 * 1024;
        frag_low_thresh = 192 * 1024;
        // Set again for each test because the spare-buffer test changes it and leaves it at 2048.
        skb_memory::kmalloc_limit = 65536;
    }
    void TearDown() override
    {
        // A queue's timer runs frag_time ticks from its latest fragment, so one tick more than
        // that ends even a queue touched just now. The balances below can only be checked after
        // this.
        advance((unsigned long)frag_time + 1); // whatever is left expires
        EXPECT_EQ(frag_mem, 0);
        EXPECT_EQ(allocs_live(), 0);
        EXPECT_EQ(heads_live(), (int)skb_pool_len());
        EXPECT_TRUE(fake_timers::pending.empty());
    }
};

// Each row: fragments in arrival order, and the payload expected when the
// datagram completes ("" = it must not complete).
TEST_F(ReasmTest, OverlapsDuplicatesAndOrderFromATable)
{
    // Each piece has its own letter, so the payload shows which fragment supplied each byte. With
    // A held at 0 to 15, a B for 8 to 23 adds only its last 8 bytes. With A held at 16 to 31, a B
    // for 0 to 23 keeps all 24 and A is left with its last 8.
    static const struct {
        const char* what;
        std::vector<Piece> pieces;
        std::string payload;
    } rows[] = {
        {"in order", {{0, 16, true, 'A'}, {16, 8, false, 'B'}}, std::string(16, 'A') + std::string(8, 'B')},
        {"reversed", {{16, 8, false, 'B'}, {0, 16, true, 'A'}}, std::string(16, 'A') + std::string(8, 'B')},
        {"three shuffled",
         {{16, 8, true, 'C'}, {24, 4, false, 'D'}, {0, 16, true, 'A'}},
         std::string(16, 'A') + std::string(8, 'C') + std::string(4, 'D')},
        {"overlaps the end of a held one: held bytes win",
         {{0, 16, true, 'A'}, {8, 16, false, 'B'}},
         std::string(16, 'A') + std::string(8, 'B')},
        {"overlaps the start of held ones: new bytes win",
         {{16, 16, false, 'A'}, {0, 24, true, 'B'}},
         std::string(24, 'B') + std::string(8, 'A')},
        {"covers two held ones wholly",
         {{8, 8, true, 'A'}, {16, 8, true, 'C'}, {32, 8, false, 'D'}, {0, 32, true, 'B'}},
         std::string(32, 'B') + std::string(8, 'D')},
        {"an exact duplicate replaces the held one",
         {{0, 16, true, 'A'}, {0, 16, true, 'B'}, {16, 8, false, 'C'}},
         std::string(16, 'B') + std::string(8, 'C')},
        {"inside a held one starting before it: released",
         {{0, 32, true, 'A'}, {8, 8, true, 'B'}, {32, 8, false, 'C'}},
         std::string(32, 'A') + std::string(8, 'C')},
        {"an empty fragment adds nothing",
         {{8, 0, true, 'X'}, {0, 8, true, 'A'}, {8, 8, false, 'B'}},
         std::string(8, 'A') + std::string(8, 'B')},
        {"a duplicate last fragment", {{8, 8, false, 'B'}, {8, 8, false, 'C'}, {0, 8, true, 'A'}},
         std::string(8, 'A') + std::string(8, 'C')},
        {"a first fragment shorter than the 8 bytes its header keeps",
         {{0, 4, true, 'A'}, {8, 8, false, 'B'}, {0, 8, true, 'C'}},
         std::string(8, 'C') + std::string(8, 'B')},
        {"missing middle", {{0, 8, true, 'A'}, {16, 8, false, 'C'}}, ""},
        {"missing last", {{0, 8, true, 'A'}, {8, 8, true, 'B'}}, ""},
        {"missing first", {{8, 8, true, 'B'}, {16, 8, false, 'C'}}, ""},
    };
    u16 id = 100;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh id per row keeps a queue left incomplete by one row from taking in the next
        // row's fragments.
        id++;
        sk_buff* whole = nullptr;
        for (size_t i = 0; i < r.pieces.size(); i++) {
            const Piece& p = r.pieces[i];
            whole = ip_defrag(frag(id, p.offset, p.len, p.mf, p.fill));
            if (i + 1 < r.pieces.size())
                ASSERT_EQ(whole, nullptr) << "complete early at piece " << i;
        }
        if (r.payload.empty()) {
            EXPECT_EQ(whole, nullptr);
            continue;
        }
        ASSERT_NE(whole, nullptr);
        const iphdr* iph = ip_hdr(whole);
        EXPECT_EQ(iph->frag_off, 0);
        EXPECT_EQ(iph->id, id);
        EXPECT_EQ(ip_net16(iph->tot_len), 20 + r.payload.size());
        EXPECT_EQ(whole->len, 20 + r.payload.size());
        EXPECT_EQ(std::string((const char*)whole->network_hdr + 20, whole->len - 20), r.payload);
        // The rebuilt datagram belongs to the caller; left unfreed, it would upset the balances in
        // TearDown.
        kfree_skb(whole);
    }
}

// A 2000-byte datagram in two fragments, rebuilt or not.
sk_buff* two_pieces(u16 id, char fill)
{
    // 1480 is 185 * 8, so the second piece's offset fits the field exactly. The result is null
    // when the rebuild fails; otherwise the caller frees it.
    EXPECT_EQ(ip_defrag(frag(id, 0, 1480, true, fill)), nullptr);
    return ip_defrag(frag(id, 1480, 520, false, fill));
}

TEST_F(ReasmTest, ARebuildWithNoBufferToBeHadTakesTheSpare)
{
    skb_memory::kmalloc_limit = 1 << 20; // memory still whole, as at start-up
    ipfrag_init();
    // The one block live here is the spare, made before any fragment arrived.
    EXPECT_EQ(allocs_live(), 1);
    skb_memory::kmalloc_limit = 2048; // fragments fit, their 2 KB datagram does not
    sk_buff* a = two_pieces(30, 'A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->len, 2020u);
    EXPECT_EQ(std::string((const char*)a->network_hdr + 20, 2000), std::string(2000, 'A'));
    // The size shows that the bytes lie in the spare, which has to be large enough for the longest
    // IPv4 datagram, and not in a buffer cut to 2020 bytes.
    EXPECT_GT(a->truesize, 65535u);
    // No spare left, none to be made: the next rebuild fails.
    EXPECT_EQ(two_pieces(31, 'B'), nullptr);
    EXPECT_NE(seam::log.find("<3>IP: queue_glue: no memory for gluing queue"), std::string::npos);
    EXPECT_EQ(ipstat(IpReasmFails), 1u);
    kfree_skb(a);
    // With memory to be had, the next datagram makes the spare again and
    // its own rebuild keeps it.
    skb_memory::kmalloc_limit = 1 << 20;
    sk_buff* c = two_pieces(32, 'C');
    ASSERT_NE(c, nullptr);
    // A small buffer of its own: the spare was made again but not used for this datagram.
    EXPECT_LT(c->truesize, 4096u);
    EXPECT_EQ(allocs_live(), 2); // c's bytes and the spare
    kfree_skb(c);
    // The limit drops again, so d can only be built in the spare. Freeing d then releases that
    // block, and TearDown finds none left.
    skb_memory::kmalloc_limit = 2048;
    sk_buff* d = two_pieces(33, 'D');
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->network_hdr[2019], 'D');
    kfree_skb(d);
    EXPECT_EQ(ipstat(IpReasmOKs), 3u);
}

TEST_F(ReasmTest, TwoFragmentsOfOneDatagramCountOnce)
{
    sk_buff* whole = ip_defrag(frag(7, 1480, 520, false, 'B'));
    EXPECT_EQ(whole, nullptr);
    whole = ip_defrag(frag(7, 0, 1480, true, 'A'));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->len, 2020u);
    // Requests are counted per fragment, successes per datagram, hence 2 here and 1 below.
    EXPECT_EQ(ipstat(IpReasmReqds), 2u);
    EXPECT_EQ(ipstat(IpReasmOKs), 1u);
    EXPECT_EQ(ipstat(IpReasmFails), 0u);
    // Checked before the datagram is freed: once complete, its memory is no longer charged to
    // reassembly.
    EXPECT_EQ(frag_mem, 0);
    kfree_skb(whole);
}

TEST_F(ReasmTest, TheFirstFragmentsHeaderWithItsOptionsHeadsTheDatagram)
{
    EXPECT_EQ(ip_defrag(frag(8, 8, 8, false, 'B', 5)), nullptr);
    sk_buff* first = frag(8, 0, 8, true, 'A', 7);
    IPCB(first)->opt.optlen = 8; // as input parsed them
    // The option bytes are only no-operations, so 20 is a mark, not a real offset. It must reach
    // the rebuilt datagram through the control block.
    IPCB(first)->opt.rr = 20;
    sk_buff* whole = ip_defrag(first);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(ip_hdr(whole)->ihl, 7);
    EXPECT_EQ(IPCB(whole)->opt.optlen, 8);
    EXPECT_EQ(IPCB(whole)->opt.rr, 20);
    EXPECT_EQ(whole->len, 28u + 16u);
    EXPECT_EQ(whole->network_hdr[20], IPOPT_NOOP);
    EXPECT_EQ(whole->network_hdr[28], 'A');
    EXPECT_EQ(whole->network_hdr[36], 'B');
    kfree_skb(whole);
}

TEST_F(ReasmTest, AWholeCopyEndsTheQueueAndPassesAsItIs)
{
    EXPECT_EQ(ip_defrag(frag(9, 8, 8, true, 'B')), nullptr);
    // Offset 0 and no more to come make this a complete datagram under the id of the held piece.
    // The same pointer must come back, with no copy made, and the held piece must be gone.
    sk_buff* whole = frag(9, 0, 24, false, 'W');
    EXPECT_EQ(ip_defrag(whole), whole);
    EXPECT_EQ(frag_mem, 0);
    kfree_skb(whole);
}

TEST_F(ReasmTest, AMissingFragmentExpiresWithOneTimeExceeded)
{
    EXPECT_EQ(ip_defrag(frag(10, 0, 8, true, 'A')), nullptr);
    EXPECT_EQ(ip_defrag(frag(10, 16, 8, false, 'C')), nullptr);
    EXPECT_GT(frag_mem, 0);
    advance((unsigned long)frag_time - 1);
    EXPECT_TRUE(icmp_calls.empty());
    EXPECT_GT(frag_mem, 0);
    advance(1);
    EXPECT_EQ(frag_mem, 0);
    ASSERT_EQ(icmp_calls.size(), 1u);
    EXPECT_EQ(icmp_calls[0].type, 11);
    EXPECT_EQ(icmp_calls[0].code, 1);
    // Offset 0 shows that the message was built from the first fragment and not from the one at
    // 16.
    EXPECT_EQ(icmp_calls[0].frag_offset, 0);
    EXPECT_EQ(ipstat(IpReasmTimeout), 1u);
    EXPECT_EQ(ipstat(IpReasmFails), 1u);
    EXPECT_EQ(allocs_live(), 0);
    EXPECT_EQ(heads_live(), (int)skb_pool_len());
}

TEST_F(ReasmTest, EachFragmentRestartsTheTimer)
{
    EXPECT_EQ(ip_defrag(frag(11, 0, 8, true, 'A')), nullptr);
    advance((unsigned long)frag_time - 10);
    EXPECT_EQ(ip_defrag(frag(11, 16, 8, false, 'C')), nullptr);
    // Now frag_time + 10 ticks after the first fragment but only 20 after the second. A timer that
    // still ran from the first would have dropped the queue.
    advance(20);
    EXPECT_GT(frag_mem, 0);
    sk_buff* whole = ip_defrag(frag(11, 8, 8, true, 'B'));
    ASSERT_NE(whole, nullptr);
    kfree_skb(whole);
    EXPECT_EQ(frag_mem, 0);
    EXPECT_TRUE(icmp_calls.empty());
}

TEST_F(ReasmTest, DatagramsPast64KAreDropped)
{
    EXPECT_EQ(ip_defrag(frag(12, 0, 8, true, 'A')), nullptr);
    // 65528 + 20 + 16 > 65535
    EXPECT_EQ(ip_defrag(frag(12, 65528, 16, false, 'Z')), nullptr);
    EXPECT_EQ(seam::log.find("<6>Oversized packet received from 10.0.0.1\n") != std::string::npos, true)
        << seam::log;
    EXPECT_EQ(ipstat(IpReasmFails), 1u);
    // The queue lives on; the rest never completes.
    EXPECT_GT(frag_mem, 0);
}

TEST_F(ReasmTest, FragmentsPastTheAnnouncedEndFailTheGlue)
{
    EXPECT_EQ(ip_defrag(frag(13, 0, 8, true, 'A')), nullptr);
    // Accepted because the end is not yet known; only the next piece, covering 8 to 15 without mf,
    // sets the end at 16 and leaves this one beyond it.
    EXPECT_EQ(ip_defrag(frag(13, 16, 8, true, 'C')), nullptr);
    // The last fragment says the datagram ends at 16: one held lies past it.
    EXPECT_EQ(ip_defrag(frag(13, 8, 8, false, 'B')), nullptr);
    EXPECT_NE(seam::log.find("<3>Invalid fragment list: Fragment over size.\n"), std::string::npos);
    EXPECT_EQ(ipstat(IpReasmFails), 1u);
    EXPECT_EQ(frag_mem, 0);
}

TEST_F(ReasmTest, TheThresholdsBoundAFloodOfIncompleteDatagrams)
{
    int most = 0, one = 0;
    for (int i = 0; i < 2000; i++) {
        // The largest rise in one call is what a single fragment costs. Memory may pass the high
        // threshold by that much, since the check comes before the new fragment is charged. Calls
        // that evict lower frag_mem and are left out.
        int before = frag_mem;
        EXPECT_EQ(ip_defrag(frag((u16)(1000 + i), 0, 1000, true, 'F')), nullptr);
        if (frag_mem > before)
            one = std::max(one, frag_mem - before);
        most = std::max(most, frag_mem);
    }
    EXPECT_LE(most, frag_high_thresh + one);
    EXPECT_GT(most, frag_high_thresh);
    // One more datagram starts with eviction down to the low threshold.
    u32 fails = ipstat(IpReasmFails);
    // Eviction is due only if the flood left memory above the high threshold, so the low bound is
    // checked in that case alone.
    int before = frag_mem;
    EXPECT_EQ(ip_defrag(frag(1, 0, 8, true, 'F')), nullptr);
    if (before > frag_high_thresh)
        EXPECT_LE(frag_mem, frag_low_thresh + one);
    EXPECT_EQ(ipstat(IpReasmFails), fails); // eviction counts nothing
    EXPECT_EQ(ipstat(IpReasmReqds), 2001u);
}

TEST_F(ReasmTest, ManyTinyFragmentsOfOneDatagramStayBounded)
{
    // 8-byte pieces at every offset of a 64 KB datagram, never the last.
    int most = 0;
    // Steps of 16 with 8-byte pieces leave a gap of 8 after each one, so nothing overlaps and
    // nothing can complete. The last offset is 64992, which makes 4063 pieces.
    for (int off = 0; off < 65000; off += 16) {
        EXPECT_EQ(ip_defrag(frag(14, off, 8, true, 'T')), nullptr);
        most = std::max(most, frag_mem);
    }
    // The 1024 bytes leave room for the one small piece charged after the threshold check.
    EXPECT_LE(most, frag_high_thresh + 1024);
}

} // namespace
