// The device layer's pure parts on a fake clock: the neighbour state
// machine run from its own transition table, the neighbour scenarios of
// resolution, probing and collection, the destination cache's parking and
// its collector's back-off, pfifo_fast's band order and limits, and the
// Ethernet classification of received frames (Ethernet II and 802.3).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "tests/host/seam/seam.h"
#include <tamro/dst.h>
#include <tamro/neighbour.h>
#include <tamro/slab.h>

namespace {
// A cache handle carries no data of its own, so the object size and the constructor are looked up
// by the handle's address.
std::map<kmem_cache*, unsigned long> cache_sizes;
std::map<kmem_cache*, kmem_ctor_t> cache_ctors;
int allocs_live;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
softirq_state_record softirq_state;
softnet_data softnet;
volatile unsigned long jiffies;
int tap_count;
}

#include "fake_timers.h"

extern "C" {

void* kmalloc(unsigned long size, int)
{
    allocs_live++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    if (p)
        allocs_live--;
    std::free(const_cast<void*>(p));
}
kmem_cache* kmem_cache_create(const char*, unsigned long size, unsigned long, unsigned long, kmem_ctor_t ctor,
                              kmem_ctor_t)
{
    // One byte is allocated just to get a unique address as the key of the maps; nothing may read
    // through the handle.
    auto* c = reinterpret_cast<kmem_cache*>(new char[1]);
    cache_sizes[c] = size;
    cache_ctors[c] = ctor;
    return c;
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    allocs_live++;
    void* p = std::malloc(cache_sizes[c]);
    // Each object comes straight from malloc and goes back to free, so it has to be constructed on
    // each allocation and not once per slab.
    if (cache_ctors[c])
        cache_ctors[c](p, c, 0);
    return p;
}
void kmem_cache_free(kmem_cache*, void* p)
{
    allocs_live--;
    std::free(p);
}

void netdev_finish_unregister(net_device*) {}
net_device loopback_dev;
notifier_block* netdev_notifier_chain;
int register_netdevice_notifier(notifier_block* nb)
{
    // New blocks go to the front, so the last one registered is called first. The same block must
    // not be pushed twice in a row: its next would point to itself and notifier_call_chain would
    // not end.
    nb->next = netdev_notifier_chain;
    netdev_notifier_chain = nb;
    return 0;
}
int notifier_call_chain(notifier_block** list, unsigned long event, void* v)
{
    int ret = NOTIFY_DONE;
    // The next pointer is read after the callback returns, so a callback must leave its own block
    // intact. A result with a NOTIFY_STOP_MASK bit ends the walk and becomes the return value; an
    // empty chain gives NOTIFY_DONE.
    for (notifier_block* nb = *list; nb; nb = nb->next)
        if ((ret = nb->notifier_call(nb, event, v)) & NOTIFY_STOP_MASK)
            break;
    return ret;
}
void dev_queue_xmit_nit(sk_buff*, net_device*) {}
long sys_sched_yield(void)
{
    return 0;
}
void schedule(void) {}
// Takes over the packet and frees it, so the caller must not touch it afterwards.
int dev_queue_xmit(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
int arp_find(unsigned char*, sk_buff* skb)
{
    kfree_skb(skb);
    return 1;
}
u32 net_random(void)
{
    return 0; // reachable_time becomes exactly base / 2
}
int net_ratelimit(void)
{
    return 1;
}
}

namespace {

using fake_timers::advance;

struct Counters {
    int solicits = 0;
    int errors = 0;
    int queued_out = 0;
} counts;

// Leaves the packet alone, since it still belongs to the entry's queue while the solicitation goes
// out. fake_error, in contrast, owns the packet it is handed and frees it.
void fake_solicit(neighbour*, sk_buff*)
{
    counts.solicits++;
}
void fake_error(neighbour*, sk_buff* skb)
{
    counts.errors++;
    kfree_skb(skb);
}
int slow_out(sk_buff* skb)
{
    counts.queued_out++;
    kfree_skb(skb);
    return 0;
}
// Behaves like slow_out but has its own address, so a test can compare n->output with it and tell
// whether an entry is on the connected path.
int fast_out(sk_buff* skb)
{
    return slow_out(skb);
}
int hh_out(sk_buff* skb)
{
    return slow_out(skb);
}

neigh_ops fake_ops = {2, nullptr, fake_solicit, fake_error, slow_out, fast_out, hh_out, dev_queue_xmit};

u32 hash4(const void* key, const net_device*)
{
    // The key arrives as untyped bytes and is copied out, since reading it through a cast pointer
    // could be misaligned. The mask keeps the result inside the hash table.
    u32 k;
    std::memcpy(&k, key, 4);
    return k & NEIGH_HASHMASK;
}

// A new entry has no hardware address yet, so it starts on the slow output; neigh_update moves it
// to fast_out once it is reachable.
int ctor(neighbour* n)
{
    n->ops = &fake_ops;
    n->output = slow_out;
    return 0;
}

// The initialiser is positional, so a field added to neigh_parms would shift the values after it.
// The tests count on these settings: solicitations 100 ticks apart, a delay of 500 ticks before
// the first probe, and a queue that holds three packets.
const neigh_parms arp_like = {nullptr, nullptr, nullptr, 3000, 100, 6000, 3000, 500, 3, 3, 0, 3, 100, 80, 64, 100};

// Gives each test its own table and device on a reset clock. The device name points into the
// fixture, so it lives as long as the device does.
struct NeighTest : ::testing::Test {
    neigh_table tbl{};
    net_device dev{};
    char name[16] = "eth0";

    void SetUp() override
    {
        seam::reset();
        skb_init();
        // Must come before neigh_table_init, which arms the table's collection timer: clearing the
        // list afterwards would drop that timer and the periodic run would not happen.
        fake_timers::pending.clear();
        counts = {};
        // The clock starts well above zero because tests set times as far back as jiffies - 10000,
        // which would wrap around on a lower start.
        jiffies = 100000;
        dev.name = name;
        dev.hw_addr_len = 6;
        dev.refcount = 1;
        // The four extra bytes hold the key, which is stored behind the structure. They must grow
        // together with key_len.
        tbl.entry_size = (int)sizeof(neighbour) + 4;
        tbl.key_len = 4;
        tbl.hash = hash4;
        tbl.constructor = ctor;
        tbl.id = "arp_cache";
        tbl.parms = arp_like;
        tbl.gc_interval = 3000;
        tbl.gc_thresh1 = 128;
        tbl.gc_thresh2 = 512;
        tbl.gc_thresh3 = 1024;
        neigh_table_init(&tbl);
    }
    void TearDown() override { neigh_table_clear(&tbl); }

    // Returns an entry with a reference for the caller, besides the one the table holds. Each call
    // needs its own neigh_put.
    neighbour* make(u32 key)
    {
        neighbour* n = neigh_create(&tbl, &key, &dev);
        EXPECT_NE(n, nullptr);
        return n;
    }
    sk_buff* packet() { return alloc_skb(64, 0); }
};

const u8 all_states[] = {NUD_NONE,  NUD_INCOMPLETE, NUD_REACHABLE, NUD_STALE,    NUD_DELAY,
                         NUD_PROBE, NUD_FAILED,     NUD_NOARP,     NUD_PERMANENT};

// Every (state, event) pair, run through the real code; the table says what
// must happen.
TEST_F(NeighTest, EveryStateAndEventDoesWhatTheTableSays)
{
    for (u8 state : all_states) {
        for (int e = 0; e < NEV_COUNT; e++) {
            auto ev = (neigh_event)e;
            // The expectation is taken from the table first; the real functions then run on an
            // entry forced into the same state, and both the new state and the side effects are
            // compared.
            neigh_transition want = neigh_next(state, ev);
            SCOPED_TRACE(testing::Message() << "state " << std::hex << (int)state << " event " << e);
            counts = {};
            seam::log.clear();
            // Each pair needs a key of its own, because the table keeps earlier entries and
            // neigh_create would hand one back for a known key. State 2 with event 3 gives 35 *
            // 256 = 0x2300, so the key is 0x0a002301.
            u32 key = 0x0a000001u + (u32)(state * 16 + e) * 256u;
            neighbour* n = make(key);
            // The state is written directly, without the steps that normally lead to it, so the
            // output has to be set to match. Otherwise a later check on the output would start
            // from a combination that real entries do not have.
            n->nud_state = state;
            n->output = (state & NUD_CONNECTED) ? fast_out : slow_out;
            // With no multicast solicitations allowed, a send on an unresolved entry has nothing
            // to ask with. The table is shared by the pairs, so the value is put back to 3 for the
            // other events.
            tbl.parms.max_mcast_solicit = ev == NEV_SEND_NOSOLICIT ? 0 : 3;
            int queued_before = 0;
            // An incomplete entry normally has a packet waiting. Starting with one lets the checks
            // see the queue grow from 1 to 2, or one error reported on failure.
            if (state == NUD_INCOMPLETE) {
                skb_queue_head(&n->unres_queue, packet());
                queued_before = 1;
            }
            // A value the send path does not return, so an expectation on ret fails if the event
            // never called __neigh_event_send.
            int ret = -99;
            switch (ev) {
            case NEV_SEND:
            case NEV_SEND_NOSOLICIT:
                ret = __neigh_event_send(n, packet());
                break;
            case NEV_TIMER_FRESH:
            case NEV_TIMER:
            case NEV_TIMER_EXHAUSTED:
                // One tick old counts as recently confirmed; 10000 ticks is far beyond the
                // reachable time.
                n->confirmed = ev == NEV_TIMER_FRESH ? jiffies - 1 : jiffies - 10000;
                // Six is the whole allowance, three unicast and three multicast probes, so the
                // handler has to give up. With 1 there are still probes left.
                n->probes = ev == NEV_TIMER_EXHAUSTED ? 6 : 1;
                neigh_get(n); // the reference a running timer holds
                neigh_timer_handler((unsigned long)n);
                break;
            case NEV_AGED:
                // Recent use with an old confirmation puts just the age of the confirmation to the
                // test. The reference from make() keeps the entry alive through the run.
                n->confirmed = jiffies - 10000;
                n->used = jiffies;
                // The handler is called by hand, so the armed timer is taken down first, just as
                // it would no longer be pending when it fires.
                del_timer(&tbl.gc_timer);
                neigh_periodic_timer((unsigned long)&tbl);
                break;
            default:
                break;
            }
            EXPECT_EQ(n->nud_state, want.next);
            bool pending = timer_pending(&n->timer);
            switch (want.action) {
            case NA_START:
                EXPECT_EQ(ret, 1);
                EXPECT_EQ(counts.solicits, 1);
                EXPECT_TRUE(pending);
                EXPECT_EQ(n->probes, 4); // the unicast allowance counts as used
                EXPECT_EQ(skb_queue_len(&n->unres_queue), 1u);
                break;
            case NA_QUEUE:
                EXPECT_EQ(ret, 1);
                EXPECT_EQ(counts.solicits, 0);
                EXPECT_EQ(skb_queue_len(&n->unres_queue), (u32)queued_before + 1);
                break;
            // The return value is 1 here too: the packet has been consumed, and the caller must
            // not send it although nothing was queued.
            case NA_DROP:
                EXPECT_EQ(ret, 1);
                EXPECT_EQ(skb_queue_len(&n->unres_queue), 0u);
                break;
            case NA_ARM_DELAY:
                EXPECT_EQ(ret, 0);
                EXPECT_TRUE(pending);
                EXPECT_EQ(n->timer.expires, jiffies + 500);
                break;
            case NA_SOLICIT:
                EXPECT_EQ(counts.solicits, 1);
                EXPECT_TRUE(pending);
                EXPECT_EQ(n->timer.expires, jiffies + 100);
                break;
            case NA_FIRST_PROBE:
                EXPECT_EQ(counts.solicits, 1);
                // The count was 1 or 6 when the timer ran, so a value of 1 after a solicitation
                // shows that counting started over. Carrying on would have given 2 or 7.
                EXPECT_EQ(n->probes, 1);
                EXPECT_TRUE(pending);
                break;
            case NA_FAST:
                EXPECT_EQ(n->output, fast_out);
                EXPECT_FALSE(pending);
                break;
            case NA_FAIL:
                // A failing incomplete entry reports its one waiting packet; a failing probe had
                // none queued and must report nothing.
                EXPECT_EQ(counts.errors, queued_before);
                EXPECT_EQ(skb_queue_len(&n->unres_queue), 0u);
                EXPECT_FALSE(pending);
                break;
            case NA_SLOW:
                EXPECT_EQ(n->output, slow_out);
                break;
            case NA_TIMER_BUG:
                EXPECT_NE(seam::log.find("neigh: timer & !nud_in_timer"), std::string::npos);
                break;
            case NA_NONE:
                if (ev == NEV_SEND || ev == NEV_SEND_NOSOLICIT)
                    EXPECT_EQ(ret, 0);
                break;
            }
            // A timer that was armed again owns a reference. It is cancelled and its reference
            // dropped here, so that it cannot fire during a later pair.
            if (timer_pending(&n->timer) && del_timer(&n->timer))
                neigh_put(n);
            neigh_put(n);
        }
    }
}

// Solicitations go out at ticks 0, 100 and 200, and the entry fails at tick 300. Four packets are
// offered but the queue holds three, so three errors are reported: the displaced packet is dropped
// without one.
TEST_F(NeighTest, UnansweredResolutionFailsAfterThreeSolicitationsAndReportsQueuedPackets)
{
    neighbour* n = make(0x0a000002);
    EXPECT_EQ(__neigh_event_send(n, packet()), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(__neigh_event_send(n, packet()), 1);
    EXPECT_EQ(skb_queue_len(&n->unres_queue), 3u); // the fourth displaced the oldest
    EXPECT_EQ(counts.solicits, 1);
    advance(100);
    EXPECT_EQ(counts.solicits, 2);
    advance(100);
    EXPECT_EQ(counts.solicits, 3);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    advance(100);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_EQ(counts.errors, 3);
    EXPECT_EQ(tbl.res_failed, 1u);
    EXPECT_EQ(n->refcnt, 2); // the table's and ours: the timer's is gone
    neigh_put(n);
}

TEST_F(NeighTest, ResolutionSendsTheQueueNewestFirstThroughTheOutput)
{
    neighbour* n = make(0x0a000003);
    __neigh_event_send(n, packet());
    __neigh_event_send(n, packet());
    const u8 mac[6] = {2, 0, 0, 0, 0, 9};
    // The update has to send both waiting packets itself, switch the output and stop the
    // solicitation timer, since nothing else will run for this entry afterwards.
    EXPECT_EQ(neigh_update(n, mac, NUD_REACHABLE, 0, 1), 0);
    EXPECT_EQ(counts.queued_out, 2);
    EXPECT_EQ(n->output, fast_out);
    EXPECT_EQ(std::memcmp(n->ha, mac, 6), 0);
    EXPECT_FALSE(timer_pending(&n->timer));
    // the same address reported stale does not downgrade a connected entry
    EXPECT_EQ(neigh_update(n, mac, NUD_STALE, 0, 1), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // another address without override is refused, with override taken
    const u8 other[6] = {2, 0, 0, 0, 0, 10};
    EXPECT_EQ(neigh_update(n, other, NUD_REACHABLE, 0, 1), -1);
    EXPECT_EQ(neigh_update(n, other, NUD_STALE, 1, 1), 0);
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(std::memcmp(n->ha, other, 6), 0);
    neigh_put(n);
}

TEST_F(NeighTest, StaleEntryInUseDelaysThenProbesSixTimesThenFails)
{
    neighbour* n = make(0x0a000004);
    const u8 mac[6] = {2, 0, 0, 0, 0, 4};
    neigh_update(n, mac, NUD_STALE, 1, 1);
    EXPECT_EQ(__neigh_event_send(n, packet()), 0); // a known address goes out now
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    // The two advances stand on either side of the 500-tick delay: one tick early the entry must
    // still be waiting.
    advance(499);
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    advance(1);
    EXPECT_EQ(n->nud_state, NUD_PROBE);
    EXPECT_EQ(counts.solicits, 1);
    // The first probe went out at tick 500. Ticks 600 to 1000 bring five more, which uses up the
    // allowance of six, and the timer at tick 1100 finds none left.
    advance(500);
    EXPECT_EQ(counts.solicits, 6);
    advance(100);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    neigh_put(n);
}

TEST_F(NeighTest, ConfirmationDuringDelayMakesItReachable)
{
    neighbour* n = make(0x0a000005);
    const u8 mac[6] = {2, 0, 0, 0, 0, 5};
    neigh_update(n, mac, NUD_STALE, 1, 1);
    // Passing no packet still moves a stale entry to the delay state, so the test has nothing to
    // free.
    __neigh_event_send(n, nullptr);
    n->confirmed = jiffies + 200; // a reply seen meanwhile
    // When the delay ends, the confirmation is 300 ticks old, which is within the reachable time.
    // The entry therefore becomes reachable without a probe being sent.
    advance(500);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    EXPECT_EQ(counts.solicits, 0);
    neigh_put(n);
}

TEST_F(NeighTest, PeriodicRunAgesReachableAndCollectsFailedEntries)
{
    neighbour* a = make(0x0a000006);
    const u8 mac[6] = {2, 0, 0, 0, 0, 6};
    neigh_update(a, mac, NUD_REACHABLE, 1, 1);
    neighbour* b = make(0x0a000007);
    b->nud_state = NUD_FAILED;
    neigh_put(b); // only the table holds it now
    int before = tbl.entries;
    // After reachable_time + 1 ticks the confirmation is too old, and a periodic run follows
    // within another gc_interval. The sum therefore ensures that a run sees the expired entry,
    // wherever the timer stood.
    advance((unsigned long)tbl.gc_interval + (unsigned long)tbl.parms.reachable_time + 1);
    EXPECT_EQ(a->nud_state, NUD_STALE);
    EXPECT_EQ(a->output, slow_out);
    EXPECT_EQ(tbl.entries, before - 1);
    neigh_put(a);
}

TEST_F(NeighTest, CreatingTheSameKeyTwiceGivesTheFirstEntry)
{
    neighbour* a = make(0x0a000008);
    neighbour* b = make(0x0a000008);
    EXPECT_EQ(a, b);
    // One reference belongs to the table and one to each of the two make() calls.
    EXPECT_EQ(a->refcnt, 3);
    neigh_put(a);
    neigh_put(b);
}

TEST_F(NeighTest, ProxyEntryForAnyDeviceIsFoundButNotDeletedByADevice)
{
    u32 key = 0x0a000009;
    // The last argument asks for the entry to be created if it is missing; the lookup after it
    // passes 0 and so can only find what is there.
    ASSERT_NE(pneigh_lookup(&tbl, &key, nullptr, 1), nullptr);
    EXPECT_NE(pneigh_lookup(&tbl, &key, &dev, 0), nullptr);
    // A lookup accepts an entry without a device for any device, but deletion needs an exact
    // match. Otherwise removing one device's proxy entry could take away the one shared by the
    // others.
    EXPECT_EQ(pneigh_delete(&tbl, &key, &dev), -ENOENT);
    EXPECT_EQ(pneigh_delete(&tbl, &key, nullptr), 0);
}

// ---- forced collection and the destination cache ----

TEST_F(NeighTest, AnAllocationPastTheSecondThresholdCollectsFirst)
{
    tbl.gc_thresh2 = 8;
    tbl.gc_thresh3 = 16;
    // The ninth creation finds eight entries, which is not above the threshold of 8, so none is
    // collected during the loop. The creation after it finds nine.
    for (u32 k = 0; k < 9; k++)
        neigh_put(make(0x0b000000 + k)); // only the table holds them
    EXPECT_EQ(tbl.entries, 9);
    advance(501);
    neighbour* n = make(0x0b0000ff);
    EXPECT_EQ(tbl.entries, 1); // the nine idle ones went first
    neigh_put(n);
}

struct DstTest : ::testing::Test {
    // Runs once for the suite because it hooks into the notifier chain, which outlives a single
    // test.
    static void SetUpTestSuite() { dst_init(); }
    kmem_cache* cache = nullptr;
    dst_ops ops{};
    net_device dev{};
    char name[16] = "eth0";

    void SetUp() override
    {
        seam::reset();
        fake_timers::pending.clear();
        jiffies = 50000;
        cache = kmem_cache_create("dst", sizeof(dst_entry), 0, 0, nullptr, nullptr);
        ops.entry_size = sizeof(dst_entry);
        ops.kmem_cachep = cache;
        dev.name = name;
        dev.refcount = 1;
        dev.flags = IFF_UP;
        // The collector's list, timer and back-off are global. Putting them back to idle makes the
        // next parked entry start again with the shortest wait, whatever the test before left
        // behind.
        dst_gc_increment = DST_GC_MAX;
        dst_gc_interval = 0;
        del_timer(&dst_collector_timer);
        dst_garbage_list = nullptr;
    }
    dst_entry* entry()
    {
        dst_entry* d = dst_alloc(&ops);
        d->dev = &dev;
        // The entry owns a reference to its device and gives it back when it is destroyed, which
        // the tests follow through dev.refcount.
        netdev_get(&dev);
        // Differs from dst_discard_out, so a switch to discarding shows up in a pointer
        // comparison.
        d->output = neigh_blackhole;
        return d;
    }
};

TEST_F(DstTest, UnreferencedEntriesGoAtOnceAndParkedOnesWhenReleased)
{
    dst_entry* a = entry();
    EXPECT_EQ(ops.entries, 1);
    dst_retire(a);
    EXPECT_EQ(ops.entries, 0);
    EXPECT_FALSE(timer_pending(&dst_collector_timer));
    EXPECT_EQ(dev.refcount, 1);

    dst_entry* b = entry();
    dst_get(b);
    dst_retire(b);
    EXPECT_EQ(b->obsolete, 2);
    EXPECT_TRUE(timer_pending(&dst_collector_timer));
    EXPECT_EQ(dst_collector_timer.expires, jiffies + 100);
    // the runs back off while the entry stays referenced
    std::vector<unsigned long> gaps;
    unsigned long last = jiffies;
    for (int run = 0; run < 8; run++) {
        unsigned long due = dst_collector_timer.expires;
        advance(due - jiffies);
        gaps.push_back(jiffies - last);
        last = jiffies;
    }
    // The wait grows by a step that itself grows by 500: 100 + 500 = 600, then + 1000 = 1600, then
    // + 1500 = 3100. The eighth would be 10600 + 3500 = 14100 and is held at the ceiling of 12000.
    EXPECT_EQ(gaps, (std::vector<unsigned long>{100, 600, 1600, 3100, 5100, 7600, 10600, 12000}));
    dst_put(b);
    // The next run finds the entry released, destroys it and, with nothing left to watch, does not
    // arm the timer again.
    advance(dst_collector_timer.expires - jiffies);
    EXPECT_EQ(ops.entries, 0);
    EXPECT_FALSE(timer_pending(&dst_collector_timer));
    EXPECT_EQ(dev.refcount, 1);
}

TEST_F(DstTest, ADeviceGoingAwayTurnsParkedEntriesToDiscardThenToLoopback)
{
    dst_entry* d = entry();
    dst_get(d);
    dst_retire(d);
    EXPECT_EQ(d->output, neigh_blackhole); // the device is up: it still sends
    notifier_call_chain(&netdev_notifier_chain, NETDEV_UNREGISTER, &dev);
    EXPECT_EQ(d->output, dst_discard_out);
    EXPECT_EQ(d->input, dst_discard_in);
    EXPECT_TRUE(d->dev == &dev);
    // Read after the first event, which left the entry on its device. The second event moves it to
    // the loopback device, and that is when the reference is given back.
    int refs = dev.refcount;
    notifier_call_chain(&netdev_notifier_chain, NETDEV_UNREGISTER, &dev);
    EXPECT_TRUE(d->dev == &loopback_dev);
    EXPECT_EQ(dev.refcount, refs - 1);
    dst_put(d);
    advance(dst_collector_timer.expires - jiffies);
    EXPECT_EQ(ops.entries, 0);
}

// ---- pfifo_fast ----

struct QdiscTest : ::testing::Test {
    net_device dev{};
    char name[16] = "eth0";
    std::vector<u32> sent;
    // start_xmit is a plain function pointer without a context argument, so xmit reaches the
    // running test through this pointer. SetUp must set it before a frame is sent.
    static QdiscTest* self;

    static int xmit(sk_buff* skb, net_device*)
    {
        // The priority has to be recorded before the frame is freed. Returning 0 tells the queue
        // that the driver took it.
        self->sent.push_back(skb->priority);
        kfree_skb(skb);
        return 0;
    }
    void SetUp() override
    {
        seam::reset();
        skb_init();
        self = this;
        dev.name = name;
        dev.tx_queue_len = 100;
        dev.refcount = 1;
        dev.start_xmit = xmit;
    }
    sk_buff* frame(u32 prio)
    {
        sk_buff* skb = alloc_skb(64, 0);
        skb->priority = prio;
        skb->dev = &dev;
        return skb;
    }
};
QdiscTest* QdiscTest::self;

TEST_F(QdiscTest, PriorityMapsToTheBandsInOrder)
{
    const u8 want[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int p = 0; p < 16; p++)
        EXPECT_EQ(pfifo_fast_prio2band[p], want[p]) << p;
    qdisc* q = qdisc_create_dflt(&dev, &pfifo_fast_ops);
    ASSERT_NE(q, nullptr);
    dev.qdisc = q;
    // Only the low four bits choose the band: 16 + 6 = 22 is treated as 6 and goes to band 0, but
    // the frame keeps its priority and appears as 22 in the sent list.
    for (u32 prio : {1u, 0u, 7u, 2u, 6u, 4u, 16u + 6u})
        EXPECT_EQ(q->enqueue(frame(prio), q), NET_XMIT_SUCCESS);
    EXPECT_EQ(q->q.qlen, 7u);
    // A negative result means that a frame was sent and there may be more, so the loop runs until
    // the queue is drained.
    while (qdisc_restart(&dev) < 0) {
    }
    // band 0 (6, 7), then band 1 (0, 4), then band 2 (1, 2), each in arrival order
    EXPECT_EQ(sent, (std::vector<u32>{7, 6, 22, 0, 4, 1, 2}));
    EXPECT_EQ(q->q.qlen, 0u);
    qdisc_destroy(q);
}

TEST_F(QdiscTest, ABandTakesItsLimitPlusOneWhileOthersStillAccept)
{
    qdisc* q = qdisc_create_dflt(&dev, &pfifo_fast_ops);
    // The length is compared before the frame is added, so with a limit of 100 a band holding
    // exactly 100 still takes one more. Priority 0 maps to band 1; priority 6 further down maps to
    // band 0, which counts separately.
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(q->enqueue(frame(0), q), NET_XMIT_SUCCESS);
    EXPECT_EQ(q->enqueue(frame(0), q), NET_XMIT_DROP);
    EXPECT_EQ(q->stats.drops, 1u);
    EXPECT_EQ(q->enqueue(frame(6), q), NET_XMIT_SUCCESS);
    EXPECT_EQ(q->q.qlen, 102u);
    qdisc_reset(q);
    EXPECT_EQ(q->q.qlen, 0u);
    qdisc_destroy(q);
}

TEST_F(QdiscTest, AStoppedQueueKeepsTheFrameAtTheHeadOfItsBand)
{
    qdisc* q = qdisc_create_dflt(&dev, &pfifo_fast_ops);
    dev.qdisc = q;
    // Priorities 1 and 2 share band 2, so only the position within the band decides their order. A
    // frame put back at the tail would come out as 2, 1.
    q->enqueue(frame(1), q);
    q->enqueue(frame(2), q);
    netif_stop_queue(&dev);
    EXPECT_EQ(qdisc_restart(&dev), 1);
    EXPECT_EQ(q->q.qlen, 2u);
    EXPECT_TRUE(sent.empty());
    netif_start_queue(&dev);
    while (qdisc_restart(&dev) < 0) {
    }
    EXPECT_EQ(sent, (std::vector<u32>{1, 2}));
    qdisc_destroy(q);
}

// ---- Ethernet classification ----

struct EthCase {
    const char* what;
    u8 dest[6];
    u16 type;
    u8 payload0, payload1;
    unsigned frame_len;
    u8 pkt_class;
    u16 protocol; // host order
};

const EthCase eth_cases[] = {
    {"broadcast IPv4", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0800, 0x45, 0, 60, PACKET_BROADCAST, 0x0800},
    {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, 0x45, 0, 60, PACKET_MULTICAST, 0x0800},
    {"another host", {0x02, 0, 0, 0, 0, 0x77}, 0x0806, 0, 1, 60, PACKET_OTHERHOST, 0x0806},
    {"to us", {0x02, 0, 0, 0, 0, 0x01}, 0x0806, 0, 1, 60, PACKET_HOST, 0x0806},
    {"802.3 with LLC", {0x02, 0, 0, 0, 0, 0x01}, 0x05dc, 0xaa, 0xaa, 60, PACKET_HOST, ETH_P_802_2},
    {"raw 802.3", {0x02, 0, 0, 0, 0, 0x01}, 0x05dc, 0xff, 0xff, 60, PACKET_HOST, ETH_P_802_3},
    {"type 0x0600 is a type", {0x02, 0, 0, 0, 0, 0x01}, 0x0600, 0xff, 0xff, 60, PACKET_HOST, 0x0600},
    {"type 0x05ff is a length", {0x02, 0, 0, 0, 0, 0x01}, 0x05ff, 0x00, 0x00, 60, PACKET_HOST, ETH_P_802_2},
    {"header only", {0x02, 0, 0, 0, 0, 0x01}, 0x0800, 0, 0, 14, PACKET_HOST, 0x0800},
    {"runt shorter than a header", {0x02, 0, 0, 0, 0, 0x01}, 0x0800, 0, 0, 10, PACKET_HOST, 0},
};

TEST(EthTypeTrans, ClassifiesByDestinationAndTypeField)
{
    seam::reset();
    skb_init();
    net_device dev{};
    char name[16] = "eth0";
    dev.name = name;
    ether_setup(&dev);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(dev.hw_addr, own, 6);
    for (const EthCase& c : eth_cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = alloc_skb(128, 0);
        u8* p = skb_put(skb, c.frame_len);
        std::memset(p, 0, c.frame_len);
        std::memcpy(p, c.dest, std::min(6u, c.frame_len));
        // A runt ends before the type field, so writing it would go past the bytes claimed with
        // skb_put.
        if (c.frame_len >= 14) {
            p[12] = (u8)(c.type >> 8);
            p[13] = (u8)c.type;
        }
        if (c.frame_len >= 16) {
            p[14] = c.payload0;
            p[15] = c.payload1;
        }
        u16 proto = eth_type_trans(skb, &dev);
        EXPECT_EQ(net_ntohs(proto), c.protocol);
        EXPECT_EQ(skb->pkt_class, c.pkt_class);
        // The link header stays at the start of the frame while the data moves past it: a 60-byte
        // frame is left with 46 bytes. The runt is left out of the length check because it has no
        // full header to remove.
        EXPECT_EQ(skb->link_hdr, p);
        if (c.frame_len >= 14)
            EXPECT_EQ(skb->len, c.frame_len - 14);
        kfree_skb(skb);
    }
}

TEST(EthHeader, BuildsLengthsTypesAndLeavesNoArpDestinationsZero)
{
    seam::reset();
    skb_init();
    net_device dev{};
    char name[16] = "eth0";
    dev.name = name;
    ether_setup(&dev);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01}, peer[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(dev.hw_addr, own, 6);
    struct Case {
        unsigned short type;
        const u8* daddr;
        u16 flags;
        int ret;
        u8 t0, t1;
        bool zero_dest;
    } cases[] = {
        {0x0800, peer, 0x1002, 14, 0x08, 0x00, false},
        {ETH_P_802_3, peer, 0x1002, 14, 0x00, 42, false},
        {0x0800, nullptr, 0x1002, -14, 0x08, 0x00, false},
        {0x0800, peer, IFF_NOARP, 14, 0x08, 0x00, true},
    };
    for (const Case& c : cases) {
        sk_buff* skb = alloc_skb(128, 0);
        // The header is pushed in front of the data, so at least 14 bytes of headroom must exist
        // beforehand.
        skb_reserve(skb, 16);
        skb_put(skb, 42);
        dev.flags = c.flags;
        EXPECT_EQ(eth_header(skb, &dev, c.type, c.daddr, nullptr, 42), c.ret);
        EXPECT_EQ(skb->data[12], c.t0);
        EXPECT_EQ(skb->data[13], c.t1);
        EXPECT_EQ(std::memcmp(skb->data + 6, own, 6), 0);
        if (c.zero_dest)
            EXPECT_EQ(std::memcmp(skb->data, "\0\0\0\0\0\0", 6), 0);
        else if (c.daddr)
            EXPECT_EQ(std::memcmp(skb->data, peer, 6), 0);
        kfree_skb(skb);
    }
    // Each value is just outside the accepted range of 68 to 1500; the loop after it takes the two
    // limits themselves.
    for (int mtu : {67, 1501})
        EXPECT_EQ(ether_change_mtu(&dev, mtu), -EINVAL);
    for (int mtu : {68, 1500})
        EXPECT_EQ(ether_change_mtu(&dev, mtu), 0);
}

TEST(EthHeaderCache, RefusesLengthFramesAndRightAlignsTheHeader)
{
    net_device dev{};
    ether_setup(&dev);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(dev.hw_addr, own, 6);
    // The key lies behind the structure, so plain sizeof(neighbour) would be too small. The buffer
    // is aligned by hand because it is declared as bytes.
    alignas(8) unsigned char nbuf[sizeof(neighbour) + 4] = {};
    auto* n = reinterpret_cast<neighbour*>(nbuf);
    n->dev = &dev;
    const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(n->ha, peer, 6);
    header_cache hh{};
    // An 802.3 header holds the length of its own frame, so one cached copy cannot serve others.
    // The refusal leaves the length at 0.
    hh.type = net_htons(ETH_P_802_3);
    EXPECT_EQ(eth_header_cache(n, &hh), -1);
    EXPECT_EQ(hh.length, 0);
    hh.type = net_htons(ETH_P_IP);
    EXPECT_EQ(eth_header_cache(n, &hh), 0);
    EXPECT_EQ(hh.length, 14);
    // The 14-byte header sits at offset 2 of a 16-byte area: destination at 2, source at 8, type
    // at 14. It thus ends on a 16-byte boundary.
    EXPECT_EQ(std::memcmp(hh.data + 2, peer, 6), 0);
    EXPECT_EQ(std::memcmp(hh.data + 8, own, 6), 0);
    EXPECT_EQ(hh.data[14], 0x08);
    const u8 moved[6] = {0x02, 0, 0, 0, 0, 0x03};
    eth_header_cache_update(&hh, &dev, moved);
    EXPECT_EQ(std::memcmp(hh.data + 2, moved, 6), 0);
}

} // namespace
