// IPv4 options from tables: every option of a received header with good,
// short, zero and overlong lengths and pointers (the bytes left, the
// offsets found and the parameter problem's pointer), the same checks on
// options a socket sets, writing options into new headers and fragments,
// and reversing a received route for a reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/ip.h>
#include <tamro/ip_fib.h>
#include <tamro/route.h>
#include <tamro/slab.h>

namespace {
struct IcmpCall {
    int type, code;
    u32 info;
};
std::vector<IcmpCall> icmp_calls;
// The answer capable() gives for whatever right is asked about; SetUp turns it off and the socket
// table sets it row by row.
bool net_raw_capable;
int allocs_live;
// Network byte order as a little-endian machine loads it: the bytes are 192, 168, 1, 1.
const u32 LOCAL = 0x0101a8c0;   // 192.168.1.1: this host
const u32 SPEC_DST = 0x0101a8c0;    // the route's specific destination
// Differs from SPEC_DST in its third byte in memory order being equal and its last being 2, so a
// test can tell which of the two addresses was written into a slot.
const u32 SOURCE = 0x0201a8c0;  // the route's source for options
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
void* kmalloc(unsigned long size, int)
{
    allocs_live++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    // A null pointer is not counted, since the socket table also frees the null left by a refused
    // row.
    if (p)
        allocs_live--;
    std::free(const_cast<void*>(p));
}
void icmp_send(sk_buff*, int type, int code, u32 info)
{
    icmp_calls.push_back({type, code, info});
}
bool capable(int)
{
    return net_raw_capable;
}
void do_gettimeofday(time_val* tv)
{
    // The three whole days must drop out, because the option carries milliseconds since midnight
    // UTC: 3600 * 1000 + 250 = 3600250, the value in TIME.
    tv->tv_sec = 86400 * 3 + 3600; // 01:00:00.250 UTC
    tv->tv_usec = 250000;
}
int inet_addr_type(u32 addr)
{
    // Only LOCAL counts as this host's own address, which decides whether a prespecified timestamp
    // slot is filled.
    return addr == LOCAL ? RTN_LOCAL : RTN_UNICAST;
}
void ip_rt_source_address(u8* where, rtable*)
{
    // Copied byte by byte because an address slot may start at any offset: a record route's first
    // slot is 3 bytes into the option.
    memcpy(where, &SOURCE, 4);
}
int ip_route_input(sk_buff*, u32, u32, u8, net_device*)
{
    return -EINVAL;
}
}

namespace {

using Bytes = std::vector<unsigned char>;

const u32 TIME = net_htonl(3600 * 1000 + 250);

// A received header of 20 bytes plus the options, in a buffer whose route
// gives the specific destination.
struct Received {
    // 60 bytes is the longest IPv4 header, 15 words of 4, so the options may take at most 40. The
    // alignment is for the iphdr laid over the bytes.
    alignas(4) unsigned char hdr[60];
    sk_buff skb{};
    rtable rt{};
    explicit Received(const Bytes& opts)
    {
        memset(hdr, 0, sizeof(hdr));
        auto* iph = (iphdr*)hdr;
        iph->version = 4;
        // The length field counts 32-bit words, so the options must come padded to a multiple of
        // 4: 8 bytes give 5 + 2 = 7.
        iph->ihl = (u8)(5 + opts.size() / 4);
        iph->saddr = 0x0a0a0a0a;
        iph->daddr = LOCAL;
        memcpy(hdr + 20, opts.data(), opts.size());
        // The buffer points into this same object, here at the header and below at the route, so a
        // Received must not be copied or moved.
        skb.network_hdr = hdr;
        rt.rt_spec_dst = SPEC_DST;
        rt.rt_dst = LOCAL;
        skb.dst = &rt.dst;
    }
    Bytes opts() const { return Bytes(hdr + 20, hdr + ((const iphdr*)hdr)->ihl * 4); }
    ip_options& opt() { return IPCB(&skb)->opt; }
};

// The four bytes lowest first, as a u32 lies in memory on a little-endian machine: LOCAL gives
// 192, 168, 1, 1.
Bytes le(u32 v)
{
    return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct OptTest : ::testing::Test {
    void SetUp() override
    {
        seam::reset();
        icmp_calls.clear();
        net_raw_capable = false;
        allocs_live = 0;
    }
};

TEST_F(OptTest, ReceivedOptionsFromATable)
{
    const Bytes z4 = {0, 0, 0, 0};
    // An option's pointer byte counts from 1 at the type byte. Record route starts at 4, and a
    // 4-byte slot at pointer p needs p + 3 within the length: with length 7, pointer 4 fits and
    // moves on to 8, 5 does not, and 8 means full. Timestamps start at 5, behind the byte that
    // holds the overflow count in its high half and the flag in its low half.
    static const struct Row {
        const char* what;
        Bytes in;
        // Counted from the start of the IP header, where options begin at 20. A bad length byte in
        // the first option is at 21, a bad pointer byte at 22; a lone type byte after three
        // no-operations is at 23.
        int pointer; // -1: accepted; else the parameter problem pointer
        Bytes out;   // the bytes after parsing when accepted (empty: unchanged)
        // Offsets from the start of the IP header, 20 for the first option, with 0 for an option
        // not found. Router alert is reported only when its value is 0.
        u8 rr, ts, srr, ra;
    } rows[] = {
        {"end of list, then garbage", {0, 5, 0, 0}, -1, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"no operations", {1, 1, 1, 1}, -1, {}, 0, 0, 0, 0},
        {"a type byte with no length byte", {1, 1, 1, 7}, 23, {}, 0, 0, 0, 0},
        {"length 0", {7, 0, 4, 0}, 20, {}, 0, 0, 0, 0},
        {"length 1", {1, 7, 1, 0}, 21, {}, 0, 0, 0, 0},
        {"length past the options", {7, 9, 4, 0}, 20, {}, 0, 0, 0, 0},
        {"record route, length 2", {7, 2, 1, 1}, 21, {}, 0, 0, 0, 0},
        {"record route, pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"record route, no room at the pointer", {7, 7, 5, 0, 0, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"record route filled", {7, 7, 4, 0, 0, 0, 0, 0}, -1,
         cat({{7, 7, 8}, le(SPEC_DST), {0}}), 20, 0, 0, 0},
        {"record route full", {7, 7, 8, 1, 2, 3, 4, 0}, -1, {}, 20, 0, 0, 0},
        {"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, 23, {}, 0, 0, 0, 0},
        {"timestamp, length 3", {68, 3, 5, 0}, 21, {}, 0, 0, 0, 0},
        {"timestamp, pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"timestamp, no room at the pointer", {68, 8, 6, 0, 0, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"timestamp only", {68, 8, 5, 0, 0, 0, 0, 0}, -1, cat({{68, 8, 9, 0}, le(TIME)}), 0, 20, 0, 0},
        {"timestamp and address", cat({{68, 12, 5, 1}, z4, z4}), -1,
         cat({{68, 12, 13, 1}, le(SPEC_DST), le(TIME)}), 0, 20, 0, 0},
        {"timestamp and address without room for both", cat({{68, 8, 5, 1}, z4}), 22, {}, 0, 0, 0, 0},
        {"prespecified: another host's address", cat({{68, 12, 5, 3}, le(0x0a0a0a0a), z4}), -1, {}, 0, 20,
         0, 0},
        {"prespecified: this host", cat({{68, 12, 5, 3}, le(LOCAL), z4}), -1,
         cat({{68, 12, 13, 3}, le(LOCAL), le(TIME)}), 0, 20, 0, 0},
        {"timestamp full, overflow 14", cat({{68, 8, 9, 0xe0}, z4}), -1, cat({{68, 8, 9, 0xf0}, z4}), 0, 20, 0,
         0},
        {"timestamp full, overflow 15", cat({{68, 8, 9, 0xf0}, z4}), 23, {}, 0, 0, 0, 0},
        {"timestamp with an unknown flag", cat({{68, 8, 5, 5}, z4}), -1, {}, 0, 0, 0, 0},
        {"two timestamps", {68, 4, 5, 0, 68, 4, 5, 0}, 24, {}, 0, 0, 0, 0},
        {"loose source route, length 2", {131, 2, 1, 1}, 21, {}, 0, 0, 0, 0},
        {"loose source route, pointer 3", cat({{131, 7, 3}, z4, {0}}), 22, {}, 0, 0, 0, 0},
        {"loose source route", cat({{131, 7, 4}, le(0x05050505), {0}}), -1, {}, 0, 0, 20, 0},
        {"strict after loose", cat({{131, 3, 4, 137, 7, 4}, z4, {0, 0}}), 23, {}, 0, 0, 0, 0},
        {"router alert, length 3", {148, 3, 0, 0}, 21, {}, 0, 0, 0, 0},
        {"router alert", {148, 4, 0, 0}, -1, {}, 0, 0, 0, 20},
        {"router alert with another value", {148, 4, 0, 1}, -1, {}, 0, 0, 0, 0},
        {"security passes unchanged", {130, 4, 1, 2}, -1, {}, 0, 0, 0, 0},
        {"unknown option passes unchanged", {99, 4, 1, 2}, -1, {}, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.in.size() % 4, 0u);
        icmp_calls.clear();
        // Built anew for each row, since parsing fills slots in the header itself.
        Received rx(r.in);
        int err = ip_options_compile(nullptr, &rx.skb);
        if (r.pointer >= 0) {
            EXPECT_EQ(err, -EINVAL);
            ASSERT_EQ(icmp_calls.size(), 1u);
            EXPECT_EQ(icmp_calls[0].type, 12);
            EXPECT_EQ(icmp_calls[0].code, 0);
            EXPECT_EQ(icmp_calls[0].info, (u32)r.pointer);
            continue;
        }
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(icmp_calls.empty());
        EXPECT_EQ(rx.opts(), r.out.empty() ? r.in : r.out);
        // The empty out of an unchanged row also differs from in, so it has to be ruled out first.
        EXPECT_EQ(rx.opt().is_changed, !r.out.empty() && r.out != r.in);
        EXPECT_EQ(rx.opt().optlen, r.in.size());
        EXPECT_EQ(rx.opt().rr, r.rr);
        EXPECT_EQ(rx.opt().ts, r.ts);
        EXPECT_EQ(rx.opt().srr, r.srr);
        EXPECT_EQ(rx.opt().router_alert, r.ra);
    }
}

TEST_F(OptTest, SocketOptionsFromATable)
{
    const Bytes a1 = le(0x01010101), a2 = le(0x02020202);
    // A socket's source route must start at pointer 4 and hold whole addresses: length 8 leaves 5
    // bytes after the 3 of type, length and pointer, and length 3 leaves none. 41 bytes is one
    // more than a header has room for.
    static const struct Row {
        const char* what;
        Bytes in;
        bool cap;
        int err;
    } rows[] = {
        {"nothing", {}, false, 0},
        {"record route", {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
        {"loose route of two", cat({{131, 11, 4}, a1, a2}), false, 0},
        {"loose route, pointer 8", cat({{131, 11, 8}, a1, a2}), false, -EINVAL},
        {"loose route, length 8", cat({{131, 8, 4}, a1, {0}}), false, -EINVAL},
        {"loose route, length 3", {131, 3, 4}, false, -EINVAL},
        {"an unknown option", {99, 4, 0, 0}, false, -EINVAL},
        {"an unknown option with the right", {99, 4, 0, 0}, true, 0},
        {"timestamp flag 5", cat({{68, 8, 5, 5}, le(0)}), false, -EINVAL},
        {"timestamp flag 5 with the right", cat({{68, 8, 5, 5}, le(0)}), true, 0},
        {"length 0", {7, 0, 4, 0}, false, -EINVAL},
        {"41 bytes", Bytes(41, 1), false, -EINVAL},
        {"40 no-operations", Bytes(40, 1), false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        net_raw_capable = r.cap;
        ip_options* opt = nullptr;
        EXPECT_EQ(ip_options_from_user(&opt, r.in.data(), (int)r.in.size(), 0), r.err);
        EXPECT_EQ(opt != nullptr, r.err == 0);
        if (opt) {
            // Rounded up to whole words: 11 bytes become 12, and 0 stays 0.
            EXPECT_EQ(opt->optlen, (r.in.size() + 3) & ~3u);
            EXPECT_TRUE(opt->is_setbyuser);
            EXPECT_TRUE(opt->is_data);
        }
        kfree(opt);
        // Errors in a socket's options come back as the return value; there is no sender to tell
        // by ICMP.
        EXPECT_TRUE(icmp_calls.empty());
    }
    // Rows that were refused handed nothing back, so a balance of 0 shows that those calls freed
    // what they had allocated.
    EXPECT_EQ(allocs_live, 0);
}

TEST_F(OptTest, ASocketsSourceRouteKeepsItsFirstHopApartAndReadsBackAsSet)
{
    const Bytes in = cat({{131, 11, 4}, le(0x01010101), le(0x02020202)});
    ip_options* opt = nullptr;
    ASSERT_EQ(ip_options_from_user(&opt, in.data(), (int)in.size(), 0), 0);
    // The first hop is where the packet goes first, so it leaves the list and the second hop moves
    // down into the slot at byte 3.
    EXPECT_EQ(opt->faddr, 0x01010101u);
    EXPECT_EQ(opt->srr, 20);
    const unsigned char* b = ip_options_data(opt);
    EXPECT_EQ(Bytes(b + 3, b + 7), le(0x02020202));
    // Puts the first hop back in front within the same bytes, so the shifted list has to be
    // checked before this call. The twelfth byte is the padding added to the 11 given.
    ip_options_undo(opt);
    EXPECT_EQ(Bytes(b, b + 12), cat({in, {0}}));
    kfree(opt);
}

TEST_F(OptTest, WrittenIntoTheFirstFragmentAndBlankedInTheOthers)
{
    // Record route and timestamp with reserved slots, and a loose route.
    const Bytes in = cat({{7, 7, 4}, le(0), {68, 12, 5, 1}, le(0), le(0), {131, 7, 4}, le(0x01010101), {0, 0}});
    // The layout the offsets below rely on: record route at 0 to 6, timestamp at 7 to 18, source
    // route at 19 to 25, then two bytes of padding.
    ASSERT_EQ(in.size(), 28u);
    ip_options* opt = nullptr;
    ASSERT_EQ(ip_options_from_user(&opt, in.data(), (int)in.size(), 0), 0);
    rtable rt{};
    for (int frag = 0; frag < 2; frag++) {
        SCOPED_TRACE(frag);
        alignas(4) unsigned char hdr[60] = {};
        sk_buff skb{};
        skb.network_hdr = hdr;
        // The same options are written twice, as for the first fragment (0) and for a later one
        // (1), each time into an empty header.
        ip_options_write(&skb, opt, 0x09090909, &rt, frag);
        const unsigned char* o = hdr + 20;
        // The final destination in the source route's last slot.
        EXPECT_EQ(Bytes(o + 22, o + 26), le(0x09090909));
        if (frag == 0) {
            EXPECT_EQ(Bytes(o + 3, o + 7), le(SOURCE));
            EXPECT_EQ(Bytes(o + 11, o + 15), le(SOURCE));
            EXPECT_EQ(Bytes(o + 15, o + 19), le(TIME));
        } else {
            // Record route and timestamp, 7 + 12 = 19 bytes, become no-operations. The source
            // route behind them stays, because its type has the copied bit 0x80 set.
            EXPECT_EQ(Bytes(o, o + 19), Bytes(19, IPOPT_NOOP));
            EXPECT_EQ(IPCB(&skb)->opt.rr, 0);
            EXPECT_EQ(IPCB(&skb)->opt.ts, 0);
        }
    }
    kfree(opt);
}

TEST_F(OptTest, StrippingForLaterFragmentsKeepsOnlyCopiedOptions)
{
    // Type 7 lacks the copied bit 0x80, while 148 and 130 have it. The record route's pointer 8 is
    // past its length 7, so parsing leaves it as it is.
    Received rx(cat({{7, 7, 8}, le(1), {148, 4, 0, 0}, {130, 4, 1, 2}, {1, 0, 0, 0, 0}}));
    ASSERT_EQ(ip_options_compile(nullptr, &rx.skb), 0);
    ip_options_fragment_strip(&rx.skb);
    // Seven no-operations take the place of the record route, so the later options keep their
    // offsets and the header its length.
    EXPECT_EQ(rx.opts(), cat({Bytes(7, 1), {148, 4, 0, 0}, {130, 4, 1, 2}, {1, 0, 0, 0, 0}}));
    EXPECT_EQ(rx.opt().rr, 0);
}

TEST_F(OptTest, RepliesReverseTheRecordedSourceRoute)
{
    const u32 h1 = 0x01010101, h2 = 0x02020202, h3 = 0x03030303;
    // In the first row pointer 12 is past length 11, so both hops were visited. The reply goes to
    // h2 first, which becomes faddr, and the list holds h1 and then SPEC_DST, with the pointer
    // back at 4. In the second row the first hop equals the saddr that Received sets, so it is
    // dropped and the length falls from 15 to 11.
    static const struct Row {
        const char* what;
        Bytes in;
        Bytes out; // reply option bytes
        u32 faddr;
    } rows[] = {
        {"two hops recorded", cat({{131, 11, 12}, le(h1), le(h2), {0}}), cat({{131, 11, 4}, le(h1), le(SPEC_DST), {0}}),
         h2},
        {"three hops, the first the sender itself",
         cat({{131, 15, 16}, le(0x0a0a0a0a), le(h2), le(h3), {0}}), cat({{131, 11, 4}, le(h2), le(SPEC_DST), {0}}), h3},
        {"nothing recorded yet", cat({{131, 7, 4}, le(h1), {0}}), {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Received rx(r.in);
        // Arrived at this host as the last hop: the route type is local.
        ASSERT_EQ(ip_options_compile(nullptr, &rx.skb), 0);
        ip_options_buf reply;
        // Works from what ip_options_compile left in the buffer, so parsing has to come first.
        ASSERT_EQ(ip_options_reverse(&reply.opt, &rx.skb), 0);
        EXPECT_EQ(Bytes(reply.data, reply.data + reply.opt.optlen), r.out);
        EXPECT_EQ(reply.opt.faddr, r.faddr);
        EXPECT_EQ(reply.opt.srr != 0, !r.out.empty());
    }
}

TEST_F(OptTest, RepliesReserveRecordRouteAndTimestampSlots)
{
    Received rx(cat({{7, 11, 4}, le(0), le(0), {1}, {68, 12, 5, 0}, le(0), le(0)}));
    ASSERT_EQ(ip_options_compile(nullptr, &rx.skb), 0);
    ip_options_buf reply;
    ASSERT_EQ(ip_options_reverse(&reply.opt, &rx.skb), 0);
    // 11 bytes of record route and 12 of timestamp make 23, padded to 24; the no-operation that
    // stood between them is not carried over.
    EXPECT_EQ(reply.opt.optlen, 24);
    EXPECT_EQ(reply.data[2], 12); // filled by the host, then one more slot
    // The pointer already counts the slot, but its address is still to be written when the reply
    // is sent.
    EXPECT_TRUE(reply.opt.rr_needaddr);
    // Parsing filled the first 4-byte time and moved the pointer from 5 to 9; reserving the second
    // moves it to 13, past the length of 12.
    EXPECT_EQ(reply.data[11 + 2], 13); // right behind the 11 bytes of record route
    EXPECT_TRUE(reply.opt.ts_needtime);
}

} // namespace
