// The user-mode network's fragment order: fragments held until their
// datagram is whole and handed on in offset order with the last piece
// last; broken headers dropped; what is held bounded in count, bytes and
// time; and libslirp itself given a lone last fragment and a datagram sent
// last piece first (it crashed on both before).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/frag_order.h"
#include "devices/net_backend.h"

namespace emu {
namespace {

using Frame = FragmentOrder::Frame;

// An Ethernet frame holding an IPv4 fragment of `len` payload bytes at
// `offset` of datagram `id` from 10.0.2.15 to 10.0.2.2.
Frame piece(uint16_t id, int offset, int len, bool more) {
    Frame f(14 + 20 + size_t(len), 0);
    const uint8_t eth[14] = {0x52, 0x55, 10, 0, 2, 2, 0x02, 0x00, 0x54, 0x4d, 0x52, 0x01, 0x08, 0x00};
    std::copy(eth, eth + 14, f.begin());
    uint8_t* h = f.data() + 14;
    const int total = 20 + len, frag = offset / 8 | (more ? 0x2000 : 0);
    const uint8_t hdr[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), uint8_t(id >> 8), uint8_t(id),
                             uint8_t(frag >> 8), uint8_t(frag), 64, 17, 0, 0, 10, 0, 2, 15, 10, 0, 2, 2};
    std::copy(hdr, hdr + 20, h);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    h[10] = uint8_t(~sum >> 8);
    h[11] = uint8_t(~sum);
    for (int i = 0; i < len; ++i) h[20 + i] = uint8_t(offset + i);
    return f;
}

int offset_of(const Frame& f) { return (f[14 + 6] << 8 | f[14 + 7]) & 0x1fff; }

// The pieces of a 4000-byte datagram: [0,1480) [1480,2960) [2960,4000).
Frame part(uint16_t id, int k) {
    return k < 2 ? piece(id, 1480 * k, 1480, true) : piece(id, 2960, 1040, false);
}

TEST(FragmentOrder, ADatagramGoesOnWholeInOffsetOrderWithTheLastPieceLast) {
    static const struct {
        const char* what;
        std::vector<int> arrivals;  // indexes into part(); -1 a stray last piece at 16
    } rows[] = {
        {"in order", {0, 1, 2}},
        {"last piece first", {2, 1, 0}},
        {"shuffled with a repeat", {1, 2, 1, 0}},
        {"a second last piece, stray, inside the first", {-1, 2, 0, 1}},
    };
    uint16_t id = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FragmentOrder order;
        std::vector<Frame> out;
        for (size_t i = 0; i < r.arrivals.size(); ++i) {
            const Frame f = r.arrivals[i] < 0 ? piece(id, 16, 8, false) : part(id, r.arrivals[i]);
            out = order.take(f.data(), f.size(), 0);
            if (i + 1 < r.arrivals.size()) EXPECT_TRUE(out.empty()) << "handed on at arrival " << i;
        }
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(offset_of(out[0]), 0);
        EXPECT_EQ(offset_of(out[1]), 1480 / 8);
        EXPECT_EQ(offset_of(out[2]), 2960 / 8);
        EXPECT_EQ(out[2], part(id, 2));
        EXPECT_EQ(order.held_datagrams(), 0u);
        EXPECT_EQ(order.held_bytes(), 0u);
        ++id;
    }
}

TEST(FragmentOrder, WhatIsNoFragmentPassesAtOnceAndBrokenFragmentsAreDropped) {
    FragmentOrder order;
    const Frame arp(60, 0x06);
    Frame whole = piece(9, 0, 100, false);
    EXPECT_EQ(order.take(arp.data(), arp.size(), 0), std::vector<Frame>{arp});
    EXPECT_EQ(order.take(whole.data(), whole.size(), 0), std::vector<Frame>{whole});

    static const struct {
        const char* what;
        size_t at;
        uint8_t value;
    } broken[] = {
        {"header checksum", 14 + 10, 0x12},
        {"version 6", 14 + 0, 0x65},
        {"header length 4 words", 14 + 0, 0x44},
        {"total length past the frame", 14 + 2, 0x40},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        Frame f = piece(10, 1480, 100, false);
        f[b.at] = b.value;
        EXPECT_TRUE(order.take(f.data(), f.size(), 0).empty());
        EXPECT_EQ(order.held_datagrams(), 0u);
    }
    Frame odd = piece(11, 0, 13, true);  // a piece with more to come holds a multiple of 8
    EXPECT_TRUE(order.take(odd.data(), odd.size(), 0).empty());
    Frame past = piece(12, 65528, 16, false);  // past 64 KB
    EXPECT_TRUE(order.take(past.data(), past.size(), 0).empty());
    EXPECT_EQ(order.held_datagrams(), 0u);
    EXPECT_EQ(order.dropped(), 6u);
}

TEST(FragmentOrder, WhatIsHeldIsBoundedInCountBytesAndTime) {
    FragmentOrder order;
    for (uint16_t id = 0; id < 300; ++id) {
        const Frame f = part(id, 2);
        EXPECT_TRUE(order.take(f.data(), f.size(), id).empty());
        EXPECT_LE(order.held_datagrams(), FragmentOrder::kMaxDatagrams);
    }
    for (int k = 0; k < 200; ++k) {  // one datagram of many pieces, never whole
        const Frame f = piece(5000, 1480 * k, 1480, true);
        order.take(f.data(), f.size(), 400);
        EXPECT_LE(order.held_bytes(), FragmentOrder::kMaxBytes);
    }
    // The oldest went first: the newest of the 300 is still held and
    // completes; after the longest wait everything else is gone.
    Frame a = part(299, 0), b = part(299, 1);
    order.take(a.data(), a.size(), 500);
    EXPECT_EQ(order.take(b.data(), b.size(), 500).size(), 3u);
    const Frame late = part(7000, 0);
    order.take(late.data(), late.size(), 500 + FragmentOrder::kMaxWaitMs + 1);
    EXPECT_EQ(order.held_datagrams(), 1u);
}

TEST(FragmentOrder, TheUserNetworkTakesALoneLastFragmentAndADatagramSentLastPieceFirst) {
    std::string err;
    std::unique_ptr<NetBackend> net = make_net_backend("user", {}, err);
    if (!net) GTEST_SKIP() << err;
    const Frame lone = piece(1, 1480, 100, false);
    net->send(lone.data(), lone.size());
    for (int k = 2; k >= 0; --k) {
        const Frame f = part(2, k);
        net->send(f.data(), f.size());
    }
    SUCCEED();  // the library crashed on either before
}

}  // namespace
}  // namespace emu
