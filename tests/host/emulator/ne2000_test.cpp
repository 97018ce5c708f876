// The NE2000 card model: its card information and configuration register,
// the station-address PROM through remote DMA, buffer memory written and
// read back through the data port, transmit with its completion interrupt,
// the receive ring (headers, wrap, overflow that holds until acknowledged),
// the address filter (station, broadcast, the multicast hash against the
// CRC rule, promiscuous), and the reset port; frames from the backend
// reaching the chip one wire time apart through the card's bounded queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/ne2000.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

constexpr uint64_t kHz = 131072000;

struct Ne2000Fixture : ::testing::Test {
    Clock clock{kHz};
    std::unique_ptr<Ne2000Card> card;
    std::vector<std::vector<uint8_t>> sent;
    const uint8_t mac[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};

    void SetUp() override {
        std::string err;
        auto c = make_ne2000({}, clock, err);
        ASSERT_TRUE(c) << err;
        card.reset(static_cast<Ne2000Card*>(c.release()));
        card->power(true);
        card->reset(false);
        card->attr_write(Ne2000Card::kConfigBase, 0x21);
        card->chip().on_transmit = [this](const uint8_t* f, size_t n) { sent.emplace_back(f, f + n); };
    }
    uint8_t in(unsigned r) { return uint8_t(card->io_read(0x300 + r, 1)); }
    void out(unsigned r, uint8_t v) { card->io_write(0x300 + r, 1, v); }
    void remote(uint8_t cmd, uint16_t addr, uint16_t count) {
        out(0x0A, uint8_t(count));
        out(0x0B, uint8_t(count >> 8));
        out(0x08, uint8_t(addr));
        out(0x09, uint8_t(addr >> 8));
        out(0x00, cmd);
    }
    std::vector<uint8_t> read_mem(uint16_t addr, uint16_t count) {
        remote(0x0A, addr, count);
        std::vector<uint8_t> v;
        for (uint16_t i = 0; i < count; ++i) v.push_back(uint8_t(card->io_read(0x310, 1)));
        return v;
    }
    void write_mem(uint16_t addr, const std::vector<uint8_t>& bytes) {
        remote(0x12, addr, uint16_t(bytes.size()));
        for (uint8_t b : bytes) card->io_write(0x310, 1, b);
    }
    // The kernel's start: ring 0x4C-0x80, transmit at 0x40.
    void start(uint8_t rcr = 0x04) {
        out(0, 0x21);
        out(0x0E, 0x48);
        out(0x01, 0x4C);
        out(0x02, 0x80);
        out(0x03, 0x7F);
        out(0, 0x61);
        for (int i = 0; i < 6; ++i) out(1 + unsigned(i), mac[i]);
        out(7, 0x4C);
        out(0, 0x22);
        out(0x07, 0xFF);
        out(0x0F, 0x3F);
        out(0x0C, rcr);
        out(0x0D, 0x00);
    }
    std::vector<uint8_t> frame(const uint8_t* dest, size_t len, uint8_t fill) {
        std::vector<uint8_t> f(len, fill);
        std::memcpy(f.data(), dest, 6);
        std::memcpy(f.data() + 6, mac, 6);
        return f;
    }
};

TEST_F(Ne2000Fixture, CardInformationAndConfigurationRegister) {
    const auto& cis = Ne2000Card::cis();
    EXPECT_EQ(card->attr_read(0), cis[0]);
    EXPECT_EQ(card->attr_read(1), 0xFF);  // odd attribute bytes do not exist
    EXPECT_EQ(card->attr_read(Ne2000Card::kConfigBase), 0x21);
    EXPECT_TRUE(card->io_mode());
    card->attr_write(Ne2000Card::kConfigBase, 0x80);  // soft reset
    EXPECT_FALSE(card->io_mode());
    EXPECT_EQ(card->io_read(0x300, 1), 0xFF);  // no I/O interface until configured
}

TEST_F(Ne2000Fixture, PromHoldsTheAddressDoubledAndTheWordMarks) {
    out(0, 0x21);
    out(0x0E, 0x48);
    std::vector<uint8_t> p = read_mem(0, 32);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p[size_t(2 * i)], mac[i]);
        EXPECT_EQ(p[size_t(2 * i + 1)], mac[i]);
    }
    EXPECT_EQ(p[28], 'W');
    EXPECT_EQ(p[30], 'W');
    EXPECT_TRUE(in(7) & 0x40);  // remote DMA complete
}

TEST_F(Ne2000Fixture, BufferMemoryThroughTheDataPortAndTransmit) {
    start();
    std::vector<uint8_t> f(60);
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7);
    write_mem(0x4000, f);
    EXPECT_EQ(read_mem(0x4000, 60), f);
    // word-wide transfers move two bytes a cycle
    remote(0x0A, 0x4000, 4);
    EXPECT_EQ(card->io_read(0x310, 2), uint16_t(f[0] | f[1] << 8));
    out(0x04, 0x40);
    out(0x05, 60);
    out(0x06, 0);
    out(0x07, 0xFF);
    out(0, 0x26);
    EXPECT_TRUE(in(0) & 0x04);  // transmitting
    EXPECT_TRUE(sent.empty());
    advance_to(clock, clock.now + clock.ns_to_cycles(100000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], f);
    EXPECT_EQ(in(4) & 0x01, 0x01);
    EXPECT_TRUE(in(7) & 0x02);
    EXPECT_TRUE(card->irq());
    out(0x07, 0x02);
    EXPECT_FALSE(card->irq());
}

TEST_F(Ne2000Fixture, ReceiveRingHeadersWrapAndOverflow) {
    start();
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // 42 bytes arrive padded to 60, plus the check sequence: count 64
    auto f = frame(bcast, 42, 0x11);
    card->inject(f.data(), f.size());
    EXPECT_TRUE(card->irq());
    std::vector<uint8_t> h = read_mem(0x4C00, 4);
    EXPECT_EQ(h[0], 0x21);  // intact, multicast/broadcast
    EXPECT_EQ(h[1], 0x4D);
    EXPECT_EQ(h[2] | h[3] << 8, 64);
    std::vector<uint8_t> body = read_mem(0x4C04, 60);
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 42), f);
    for (size_t i = 42; i < 60; ++i) EXPECT_EQ(body[i], 0);
    // fill the ring with 1514-byte frames (6 pages each) until it overflows
    const uint8_t own[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};
    auto big = frame(own, 1514, 0x22);
    int taken = 1;
    for (int i = 0; i < 20 && !(in(7) & 0x10); ++i) {
        card->inject(big.data(), big.size());
        if (!(in(7) & 0x10)) ++taken;
    }
    EXPECT_EQ(taken, 9);  // 1 + 8 x 6 pages of the 52, BNRY at 0x7F
    EXPECT_TRUE(in(7) & 0x10);
    const uint8_t curr_full = card->chip().curr();
    card->inject(big.data(), big.size());  // held off until acknowledged
    EXPECT_EQ(card->chip().curr(), curr_full);
    EXPECT_EQ(card->chip().missed(), 2u);
    // drain everything, acknowledge: frames come in again, wrapping past PSTOP
    out(0, 0x60);
    const uint8_t curr = in(7);
    out(0, 0x20);
    out(0x03, uint8_t(curr == 0x4C ? 0x7F : curr - 1));
    out(0x07, 0x10);
    card->inject(big.data(), big.size());
    EXPECT_FALSE(in(7) & 0x10);
    out(0, 0x60);
    const uint8_t after = in(7);
    out(0, 0x20);
    EXPECT_EQ(after, uint8_t(((curr - 0x4C + 6) % 0x34) + 0x4C));
    EXPECT_EQ(read_mem(uint16_t(curr * 256), 4)[1], after);
}

TEST_F(Ne2000Fixture, AddressFilterByStationBroadcastHashAndPromiscuous) {
    const uint8_t own[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};
    const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};   // hash bit 31
    const uint8_t group2[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};  // hash bit 57
    EXPECT_EQ(Dp8390::hash_index(group), 31u);
    EXPECT_EQ(Dp8390::hash_index(group2), 57u);
    struct Case {
        uint8_t rcr;
        uint8_t mar3;
        const uint8_t* dest;
        bool taken;
    } cases[] = {
        {0x04, 0x00, own, true},     {0x04, 0x00, other, false}, {0x04, 0x00, bcast, true},
        {0x00, 0x00, bcast, false},  {0x0C, 0x80, group, true},  {0x0C, 0x80, group2, false},
        {0x04, 0x80, group, false},  {0x1C, 0x00, other, true},  {0x20, 0x80, own, false},
    };
    for (const Case& c : cases) {
        start(c.rcr);
        out(0, 0x62);
        out(0x08 + 3, c.mar3);
        out(0, 0x22);
        const uint32_t before = card->chip().received();
        auto f = frame(c.dest, 100, 0x33);
        card->inject(f.data(), f.size());
        EXPECT_EQ(card->chip().received() - before, c.taken ? 1u : 0u)
            << "rcr " << int(c.rcr) << " dest " << int(c.dest[5]);
    }
}

TEST_F(Ne2000Fixture, ResetPortStopsTheChip) {
    start();
    EXPECT_FALSE(in(7) & 0x80);
    in(0x1F);
    EXPECT_TRUE(in(7) & 0x80);
    EXPECT_TRUE(in(0) & 0x01);
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto f = frame(bcast, 60, 0);
    const uint32_t before = card->chip().received();
    card->inject(f.data(), f.size());
    EXPECT_EQ(card->chip().received(), before);  // a stopped chip takes nothing
}

// A backend whose host side has a burst ready at once.
struct BurstBackend : NetBackend {
    std::vector<std::vector<uint8_t>>* ready;
    explicit BurstBackend(std::vector<std::vector<uint8_t>>* r) : ready(r) {}
    void send(const uint8_t*, size_t) override {}
    void poll(const std::function<void(const uint8_t*, size_t)>& deliver) override {
        for (auto& f : *ready) deliver(f.data(), f.size());
        ready->clear();
    }
    std::string describe() const override { return "burst"; }
};

struct Ne2000WireFixture : Ne2000Fixture {
    std::vector<std::vector<uint8_t>> ready;
    void SetUp() override {
        card = std::make_unique<Ne2000Card>(clock, mac, std::make_unique<BurstBackend>(&ready), nullptr);
        card->power(true);
        card->reset(false);
        card->attr_write(Ne2000Card::kConfigBase, 0x21);
    }
    // Runs the clock to END, noting the cycle at which each frame reached the ring.
    std::vector<uint64_t> arrivals(uint64_t end) {
        std::vector<uint64_t> at;
        while (clock.next_deadline() <= end) {
            clock.now = std::max(clock.now, clock.next_deadline());
            const uint32_t before = card->chip().received() + card->chip().missed();
            clock.fire_due();
            for (uint32_t n = card->chip().received() + card->chip().missed(); n > before; --n) at.push_back(clock.now);
        }
        clock.now = std::max(clock.now, end);
        return at;
    }
};

TEST_F(Ne2000WireFixture, ABurstReachesTheChipOneWireTimeApart) {
    start();
    const uint8_t own[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};
    const std::vector<size_t> sizes = {42, 60, 100, 1514, 14, 1000, 60, 1514};
    for (size_t i = 0; i < sizes.size(); ++i) ready.push_back(frame(own, sizes[i], uint8_t(i)));
    const uint64_t poll = clock.ns_to_cycles(Ne2000Card::kPollNs);
    const std::vector<uint64_t> at = arrivals(poll + clock.ns_to_cycles(20000000));
    ASSERT_EQ(at.size(), sizes.size());
    EXPECT_EQ(card->chip().missed(), 0u);
    // all handed over at the first poll, then each after its own wire time:
    // a 60-byte frame (and anything shorter) takes 67.2 us, a 1514-byte one 1.2304 ms
    EXPECT_EQ(Ne2000Card::wire_ns(42), 67200u);
    EXPECT_EQ(Ne2000Card::wire_ns(1514), 1230400u);
    uint64_t due = poll;
    for (size_t i = 0; i < sizes.size(); ++i) {
        due += clock.ns_to_cycles(Ne2000Card::wire_ns(sizes[i]));
        EXPECT_EQ(at[i], due) << "frame " << i << " of " << sizes[i] << " bytes";
    }
    // in order, intact: the second frame's header follows the first's page
    std::vector<uint8_t> h = read_mem(0x4C00, 4);
    EXPECT_EQ(h[2] | h[3] << 8, 64);
    EXPECT_EQ(read_mem(0x4D04, 60), frame(own, 60, 1));
    EXPECT_EQ(card->wire_dropped(), 0u);
    // the same burst a second time: the same instants, shifted
    for (size_t i = 0; i < sizes.size(); ++i) ready.push_back(frame(own, sizes[i], uint8_t(i)));
    out(0x07, 0xFF);
    const uint64_t from = clock.next_deadline();
    const std::vector<uint64_t> again = arrivals(from + clock.ns_to_cycles(20000000));
    ASSERT_EQ(again.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(again[i] - from, at[i] - poll);
}

TEST_F(Ne2000WireFixture, BeyondTheQueueFramesAreDroppedAndCounted) {
    start();
    const uint8_t own[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};
    const size_t extra = 37;
    for (size_t i = 0; i < Ne2000Card::kWireQueue + extra; ++i) ready.push_back(frame(own, 60, uint8_t(i)));
    const uint64_t poll = clock.ns_to_cycles(Ne2000Card::kPollNs);
    advance_to(clock, poll);
    EXPECT_EQ(card->wire_queued(), Ne2000Card::kWireQueue);
    EXPECT_EQ(card->wire_dropped(), extra);
    EXPECT_EQ(card->chip().received(), 0u);  // nothing on the chip before its wire time
    // the queue drains at the wire's pace, not faster
    advance_to(clock, poll + clock.ns_to_cycles(Ne2000Card::wire_ns(60) * 10));
    EXPECT_EQ(card->chip().received() + card->chip().missed(), 10u);
    const std::vector<uint64_t> at = arrivals(poll + clock.ns_to_cycles(Ne2000Card::wire_ns(60) * 300));
    EXPECT_EQ(card->wire_queued(), 0u);
    EXPECT_EQ(at.size() + 10, Ne2000Card::kWireQueue);
    // every queued frame reached the chip: taken into the ring or missed there
    EXPECT_EQ(card->chip().received() + card->chip().missed(), Ne2000Card::kWireQueue);
    EXPECT_GT(card->chip().missed(), 0u);  // the undrained ring overflowed
    EXPECT_EQ(card->wire_dropped(), extra);
}

TEST(Ne2000Options, BadDescriptionsAreRefusedWithAReason) {
    Clock clock{kHz};
    for (const char* bad : {"mac=01:00:00:00:00:01", "mac=zz", "net=carrier-pigeon", "hostfwd=tcp:1-:2", "speed=9"}) {
        std::string err;
        EXPECT_FALSE(make_ne2000({bad}, clock, err)) << bad;
        EXPECT_NE(err.find("ne2000"), std::string::npos) << err;
    }
}

}  // namespace
