// The 8390 core's host-visible arithmetic: the multicast hash against the
// CRC rule (positions computed with zlib's CRC-32, bit-reversed and without
// its final inversion), the filter image and receive mode for lists and
// flags, the transmit side's buffer choice and zero padding, and the
// watchdog's recovery of a hung transmit, over a register file in host
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/seam/seam.h"
#include <tamro/8390.h>
#include <tamro/slab.h>

namespace {
// The chip's registers as plain bytes: SetUp points mips_io_port_base here and sets io_base to 0.
// Nothing reacts to a write, so a test reads back the last value the driver stored.
u8 regs[0x40];
// One entry for each copy_to_card call, in step with copied_pages: entry i holds the bytes that
// went to page copied_pages[i].
std::vector<std::vector<u8>> copied;
std::vector<int> copied_pages;
int chip_resets;
} // namespace

#include "fake_timers.h"

extern "C" {
unsigned int local_irq_count, local_bh_count;
softirq_state_record softirq_state;
softnet_data softnet;
volatile unsigned long jiffies;
unsigned long mips_io_port_base;
int irq_disabled;

void netif_rx(sk_buff* skb)
{
    // The buffer is the callee's once handed over, so it is freed here; no stack takes it further.
    kfree_skb(skb);
}
u16 eth_type_trans(sk_buff*, net_device*)
{
    return 0;
}
void ether_setup(net_device* dev)
{
    dev->hw_addr_len = 6;
}
void mdelay(unsigned long) {}
int tap_count;
void dev_queue_xmit_nit(sk_buff*, net_device*) {}
int net_ratelimit(void)
{
    return 1;
}
long sys_sched_yield(void)
{
    return 0;
}
void schedule(void) {}
void disable_irq(unsigned int)
{
    // A count rather than a flag, so nested or unbalanced calls show. SetUp does not clear it:
    // each test has to leave it at 0.
    irq_disabled++;
}
void enable_irq(unsigned int)
{
    irq_disabled--;
}
}

namespace {

struct HashCase {
    u8 addr[6];
    int byte, bit;
};

// byte = crc >> 29, bit = (crc >> 26) & 7, crc from zlib as described above
const HashCase hash_cases[] = {
    {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 3, 7}, {{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff}, 2, 7},
    {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 7, 6}, {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 7, 7},
    {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, 3, 1}, {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x05}, 7, 1},
    {{0xcf, 0x00, 0x00, 0x00, 0x00, 0x00}, 5, 7}, {{0x09, 0x00, 0x07, 0xff, 0xff, 0xff}, 7, 7},
};

TEST(EiHash, PositionsFollowTheCrcRule)
{
    // The first row worked through: 0x7fa32d9b >> 29 is 3 and (0x7fa32d9b >> 26) & 7 is 7, the
    // byte and bit that the table gives.
    EXPECT_EQ(ei_ether_crc(hash_cases[0].addr, 6), 0x7fa32d9bu);
    for (const HashCase& c : hash_cases) {
        int byte, bit;
        ei_hash_position(c.addr, &byte, &bit);
        EXPECT_EQ(byte, c.byte);
        EXPECT_EQ(bit, c.bit);
    }
}

void copy_to_card(net_device*, int count, const unsigned char* buf, int page)
{
    // Takes its own copy of the bytes, so a test can look at them whatever has become of the
    // driver's buffer.
    copied.emplace_back(buf, buf + count);
    copied_pages.push_back(page);
}

struct EiTest : ::testing::Test {
    net_device dev{};
    char name[16] = "eth0";
    ei_state* ei = nullptr;
    std::vector<dev_mc_entry> entries;

    void SetUp() override
    {
        seam::reset();
        skb_init();
        std::memset(regs, 0, sizeof(regs));
        mips_io_port_base = (unsigned long)regs;
        copied.clear();
        copied_pages.clear();
        chip_resets = 0;
        fake_timers::pending.clear();
        jiffies = 1000;
        softnet.output_queue = nullptr;
        dev.name = name;
        dev.io_base = 0;
        // Has to succeed before ei_local is used, as the hooks and page numbers below are written
        // into the state it returns.
        ASSERT_EQ(ei_device_setup(&dev), 0);
        ei = ei_local(&dev);
        ei->copy_to_card = copy_to_card;
        ei->chip_reset = [](net_device*) { chip_resets++; };
        // Twelve pages lie between 0x40 and 0x4c, room for two transmit buffers of six. A page is
        // 256 bytes, so each holds 1536 and a full 1514-byte frame fits; the second buffer starts
        // at 0x46.
        ei->tx_first_page = 0x40;
        ei->rx_first_page = 0x4c;
        ei->rx_stop_page = 0x80;
        dev.state |= 1UL << LINK_STATE_START;
    }
    void TearDown() override { kfree(dev.priv); }
    // Rebuilds dev.mc_list from the given addresses. The list points into entries, so it is good
    // only until the next call. The copy has no bound of its own: an address must fit dmi_addr.
    void set_list(std::initializer_list<std::vector<u8>> addrs)
    {
        entries.clear();
        entries.reserve(addrs.size());
        for (const auto& a : addrs) {
            dev_mc_entry e{};
            std::memcpy(e.dmi_addr, a.data(), a.size());
            e.dmi_addrlen = (u8)a.size();
            entries.push_back(e);
        }
        // Linked in a second pass, when the vector no longer grows and the element addresses are
        // final.
        for (size_t i = 0; i < entries.size(); i++)
            entries[i].next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
        dev.mc_list = entries.empty() ? nullptr : &entries[0];
    }
};

// The expected images follow from hash_cases: all_hosts is byte 3, bit 7, giving 0x80, and group5
// is byte 7, bit 1, giving 0x02. The mode gains 0x08 for a list or all-multicast, and 0x10 more
// for promiscuous.
TEST_F(EiTest, FilterImageAndReceiveModeFollowTheListAndFlags)
{
    const std::vector<u8> all_hosts = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const std::vector<u8> group5 = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    const std::vector<u8> short5 = {0x01, 0x00, 0x5e, 0x00, 0x00};
    struct Case {
        const char* what;
        std::initializer_list<std::vector<u8>> list;
        u16 flags;
        u8 filter[8];
        u8 rcr;
    } cases[] = {
        {"empty", {}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0x04},
        {"two groups", {all_hosts, group5}, 0, {0, 0, 0, 0x80, 0, 0, 0, 0x02}, 0x0c},
        {"a bad length is skipped", {short5, all_hosts}, 0, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0c},
        {"all-multicast", {}, IFF_ALLMULTI, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0c},
        {"promiscuous", {all_hosts}, IFF_PROMISC, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x1c},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that the log check below sees this case's messages alone.
        seam::log.clear();
        set_list(c.list);
        dev.flags = c.flags;
        ei_load_mc_filter(&dev);
        EXPECT_EQ(std::memcmp(ei->mc_filter, c.filter, 8), 0);
        EXPECT_EQ(regs[EN0_RXCR], c.rcr);
        // Checks both ways: the complaint must appear for the short address and must be absent in
        // the other cases.
        EXPECT_EQ(seam::log.find("invalid multicast address length") != std::string::npos,
                  std::string(c.what) == "a bad length is skipped");
    }
}

// Builds a frame with every byte set to fill. Callers use a nonzero fill, so padding zeros stand
// out from data.
sk_buff* frame(unsigned len, u8 fill)
{
    sk_buff* skb = alloc_skb(len + 16, 0);
    std::memset(skb_put(skb, len), fill, len);
    return skb;
}

TEST_F(EiTest, ShortFramesGoOutPaddedWithZerosAndTheSecondWaitsInBufferTwo)
{
    EXPECT_EQ(ei_start_xmit(frame(42, 0xaa), &dev), 0);
    ASSERT_EQ(copied.size(), 1u);
    ASSERT_EQ(copied[0].size(), 60u);
    for (int i = 0; i < 42; i++)
        EXPECT_EQ(copied[0][i], 0xaa);
    for (int i = 42; i < 60; i++)
        EXPECT_EQ(copied[0][i], 0) << i;
    EXPECT_EQ(copied_pages[0], 0x40);
    EXPECT_EQ(regs[EN0_TCNTLO], 60);
    EXPECT_EQ(regs[EN0_TPSR], 0x40);
    // The padded length is counted, not the 42 bytes handed in.
    EXPECT_EQ(ei->stats.tx_bytes, 60u);
    // -1 marks the first buffer as being sent, while a positive length, as in tx2 below, is a
    // frame still waiting.
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_FALSE(netif_queue_stopped(&dev));

    EXPECT_EQ(ei_start_xmit(frame(1514, 0x55), &dev), 0);
    EXPECT_EQ(copied[1].size(), 1514u);
    EXPECT_EQ(copied_pages[1], 0x46);
    EXPECT_EQ(ei->tx2, 1514);
    EXPECT_EQ(ei->tx_waiting, 1);
    EXPECT_TRUE(netif_queue_stopped(&dev)); // both buffers in use
    EXPECT_EQ(ei->stats.tx_bytes, 60u + 1514u);
    EXPECT_EQ(irq_disabled, 0);
    EXPECT_FALSE(ei->flags & EI_IRQLOCK);
}

// A lost transmit-done interrupt leaves both buffers taken and the queue
// stopped, so the driver is never called again; the watchdog must recover
// the card, and not before ei_start_xmit's own limits have passed.
TEST_F(EiTest, TheWatchdogRecoversAQueueStoppedByALostInterrupt)
{
    dev.state |= 1UL << LINK_STATE_PRESENT;
    dev.tx_queue_len = 100;
    dev.refcount = 1; // the registration's
    dev_init_scheduler(&dev);
    dev_activate(&dev);
    ASSERT_EQ(fake_timers::pending.size(), 1u); // the watchdog is armed
    ASSERT_EQ(ei_start_xmit(frame(100, 1), &dev), 0);
    ASSERT_EQ(ei_start_xmit(frame(100, 2), &dev), 0);
    ASSERT_TRUE(netif_queue_stopped(&dev));
    const unsigned long sent = dev.tx_start_time;
    unsigned long recovered = 0;
    // Steps one tick at a time so that recovered is the exact tick of the first error. The limit
    // of 100 makes a watchdog that never fires fail the assertion below instead of looping
    // forever.
    for (int i = 0; i < 100 && !recovered; i++) {
        fake_timers::advance(1);
        if (ei->stats.tx_errors)
            recovered = jiffies;
    }
    ASSERT_NE(recovered, 0u);
    EXPECT_GE(recovered - sent, 25u); // past the longest wait in ei_start_xmit
    // Twice the period leaves room for a check that comes just short of the limit and has to wait
    // for the next one.
    EXPECT_LE(recovered - sent, 2u * (unsigned)dev.watchdog_ticks);
    EXPECT_EQ(ei->stats.tx_errors, 1u);
    EXPECT_EQ(chip_resets, 1);
    EXPECT_EQ(irq_disabled, 0);
    EXPECT_FALSE(netif_queue_stopped(&dev));
    EXPECT_EQ(softnet.output_queue, &dev); // the held-back frames go again
    // Both buffers are empty again: the two frames in them are given up, yet count as one error.
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    // The start time is set anew at recovery, so the next timeout is measured from there.
    EXPECT_EQ(dev.tx_start_time, recovered);
    EXPECT_NE(seam::log.find("NETDEV WATCHDOG: eth0: transmit timed out"), std::string::npos);
    EXPECT_NE(seam::log.find("eth0: Tx timed out, cable problem?"), std::string::npos) << seam::log;
    softnet.output_queue = nullptr; // as the soft interrupt takes it
    dev.state &= ~(1UL << LINK_STATE_SCHED);
    // Stops the watchdog before the fixture's device goes away; the count back at 1 shows that
    // only the registration's reference is left.
    dev_deactivate(&dev);
    dev_shutdown(&dev);
    EXPECT_EQ(dev.refcount, 1);
}

} // namespace
