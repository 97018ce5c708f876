// IPv4 datagrams in the running kernel, on hand-made routes through "lo":
// the input checks of every header field, padding trimmed, the protocol
// table's clones, fragments built by output and rebuilt by input,
// datagrams built last fragment first with one identification, the
// refusals of DF, multicast and broadcast looped back through the receive
// path, the route without a link header, the IP socket options and the
// error queue; and the input path's cost per datagram.
#include <abi/errno.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_inet.h>
#include <ktest_speed.h>
#include <tamro/dst.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/neighbour.h>
#include <tamro/netdevice.h>
#include <tamro/protocol.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/snmp.h>
#include <tamro/sock.h>
#include <tamro/string.h>
#include <tamro/tcp.h>
#include <tamro/udp.h>

namespace {

constexpr u8 TEST_PROTO = 253; // experimental number

const u32 SRC = A(10, 1, 0, 1), DST = A(10, 1, 0, 2);

// Tests take this value before an action and compare the difference afterwards, since the counters
// keep running across tests. A counter is stored in two copies and mib_fold adds them up.
u32 ipstat(int counter)
{
    return mib_fold(ip_statistics, IP_MIB_WORDS, counter);
}

// What the test protocol received.
struct Got {
    int calls;
    unsigned short len;
    // Kept for pointer comparison and nothing else: keep() has already freed the buffer by the
    // time a test looks here.
    sk_buff* skb;
    u8 is_clone;
    // Holds the datagram from its IP header on, so the size must stay above the largest one a test
    // compares in full, 3020 bytes in the reassembly test.
    unsigned char bytes[4096];
    unsigned nbytes;
} got, got2;

// Takes over the buffer the way a real protocol handler does. Everything a test needs is copied
// out first, because the last step frees the buffer.
void keep(Got& g, sk_buff* skb, unsigned short len)
{
    g.calls++;
    g.len = len;
    g.skb = skb;
    g.is_clone = skb->is_clone;
    // The buffer still starts at the IP header when the handler runs, so this count includes it: 6
    // payload bytes give 26 here while len is 6. Longer datagrams are cut to the size of the
    // array.
    g.nbytes = skb->len < sizeof(g.bytes) ? skb->len : sizeof(g.bytes);
    memcpy(g.bytes, skb->network_hdr, g.nbytes);
    kfree_skb(skb);
}

int test_handler(sk_buff* skb, unsigned short len)
{
    keep(got, skb, len);
    return 0;
}

int test_handler2(sk_buff* skb, unsigned short len)
{
    keep(got2, skb, len);
    return 0;
}

// Both records carry the same protocol number on purpose, so that registering the two together
// makes the input path hand out a clone.
inet_protocol test_prot = {test_handler, nullptr, nullptr, TEST_PROTO, 0, nullptr, "TEST"};
inet_protocol test_prot2 = {test_handler2, nullptr, nullptr, TEST_PROTO, 0, nullptr, "TEST2"};

// Routes made by hand, their entries never freed.
rtable local_rt, out_rt;
sk_buff_head sent; // what out_rt's output got

// Stands in for a device's output. It takes over the buffer and queues it at the tail, so tests
// dequeue in the order the buffers were sent, and it reports success.
int capture_output(sk_buff* skb)
{
    skb_queue_tail(&sent, skb);
    return 0;
}

// Resets both routes and the capture queue, so it has to run before a test builds a datagram or
// copies one of the routes.
void make_routes()
{
    memset(&local_rt, 0, sizeof(local_rt));
    // The route's own reference. Buffers add and drop theirs on top of it, so the count does not
    // reach zero while a test still uses the static entry.
    local_rt.dst.refcnt = 1;
    local_rt.dst.dev = &loopback_dev;
    local_rt.dst.input = ip_local_deliver;
    local_rt.dst.output = dst_discard_out;
    // Leaves 1480 data bytes per fragment after a 20-byte header, the number the fragment sizes
    // below are worked out from.
    local_rt.dst.pmtu = 1500;
    local_rt.rt_type = RTN_LOCAL;
    local_rt.rt_flags = ROUTE_LOCAL;
    local_rt.rt_dst = DST;
    local_rt.rt_src = SRC;
    local_rt.rt_spec_dst = DST;
    local_rt.rt_iif = loopback_dev.ifindex;
    // Copied once local_rt is complete, so device, path MTU, addresses and the single reference
    // carry over and the lines below set just what differs.
    out_rt = local_rt;
    out_rt.dst.input = ip_local_deliver;
    out_rt.dst.output = capture_output;
    out_rt.rt_type = RTN_UNICAST;
    out_rt.rt_flags = 0;
    out_rt.rt_gateway = DST;
    // Reinitialises the list without freeing what is on it, so a test has to dequeue or purge what
    // it captured before it ends.
    skb_queue_head_init(&sent);
}

// A datagram of payload bytes (a counting pattern) with the given header
// fields, pad bytes of link-level padding behind it, on the local route.
struct Hdr {
    u8 version = 4, ihl = 5, ttl = 64, protocol = TEST_PROTO;
    int tot_len = -1; // -1: right
    // In host order, flag bits included; datagram() converts it.
    u16 frag_off = 0;
    bool bad_check = false;
    int truncate = -1; // buffer length, -1: the whole datagram
};

// The buffer comes back holding one reference on local_rt. A test that wants another route has to
// swap the pointer and move the reference too: dst_get on the new entry, dst_put on the old one.
sk_buff* datagram(const Hdr& h, int payload, int pad = 0)
{
    // A header length field below 5 still gets 20 real bytes, so the malformed field is the sole
    // defect: ihl 4 claims 16 bytes but is laid out as 20, while ihl 15 is laid out as 60.
    int hl = h.ihl * 4 < 20 ? 20 : h.ihl * 4;
    int total = hl + payload;
    // Of the 32 spare bytes, 16 become headroom by the reserve below and 16 stay free at the tail.
    sk_buff* skb = alloc_skb((unsigned)(total + pad + 32), ALLOC_KERNEL);
    skb_reserve(skb, 16);
    unsigned char* p = skb_put(skb, (unsigned)(total + pad));
    memset(p, 0, (unsigned long)(total + pad));
    skb->network_hdr = p;
    auto* iph = (iphdr*)p;
    iph->version = h.version;
    iph->ihl = h.ihl;
    iph->ttl = h.ttl;
    iph->protocol = h.protocol;
    iph->tot_len = ip_net16((u16)(h.tot_len >= 0 ? h.tot_len : total));
    iph->frag_off = ip_net16(h.frag_off);
    iph->saddr = SRC;
    iph->daddr = DST;
    // Option space is filled with no-operation bytes, so a longer header parses as valid until a
    // test writes a real option over it.
    for (int i = 20; i < hl; i++)
        p[i] = IPOPT_NOOP;
    // The pattern wraps every 256 bytes; a reader has to compare with the index cut to one byte.
    for (int i = 0; i < payload; i++)
        p[hl + i] = (unsigned char)i;
    for (int i = 0; i < pad; i++)
        p[total + i] = 0xEE;
    // Runs after all header fields and options are in place and while the check field is still
    // zero from the memset. At least five words are summed, so the ihl 4 row has a sum over its
    // whole 20 bytes. Code that edits the header later must compute it again.
    iph->check = ip_fast_csum(iph, iph->ihl >= 5 ? iph->ihl : 5);
    if (h.bad_check)
        iph->check ^= 0x0101;
    // Cuts the buffer after the header was written, so the header goes on claiming the full
    // length.
    if (h.truncate >= 0)
        skb_trim(skb, (unsigned)h.truncate);
    skb->dev = &loopback_dev;
    skb->protocol = 0x0008;
    skb->dst = &local_rt.dst;
    dst_get(skb->dst);
    return skb;
}

// Sets up routes, cleared records and the registered test protocol for one test, and unregisters
// the protocol on every way out. The records are cleared before registration, so call counts start
// at zero.
struct ProtoScope {
    ProtoScope()
    {
        make_routes();
        got = Got{};
        got2 = Got{};
        inet_add_protocol(&test_prot);
    }
    ~ProtoScope() { inet_del_protocol(&test_prot); }
};

} // namespace

KTEST(ipv4_input_header_checks_from_a_table)
{
    ProtoScope scope;
    // With 8 payload bytes the right total is 28. A tot_len of 29 is therefore one past the frame,
    // 16 is less than the header, and 20 is legal with no payload. The ihl 15 row claims a 60-byte
    // header in a buffer cut to 40.
    static const struct {
        const char* what;
        Hdr h;
        int payload;
        bool delivered;
    } rows[] = {
        {"good", {}, 8, true},
        {"19 bytes", {.truncate = 19}, 0, false},
        {"IHL 4", {.ihl = 4}, 8, false},
        {"IHL past the buffer", {.ihl = 15, .truncate = 40}, 8, false},
        {"version 6", {.version = 6}, 8, false},
        {"bad checksum", {.bad_check = true}, 8, false},
        {"total length below the header", {.tot_len = 16}, 8, false},
        {"total length past the frame", {.tot_len = 29}, 8, false},
        {"total length just the header", {.tot_len = 20}, 8, true},
        {"TTL 0 is delivered locally", {.ttl = 0}, 8, true},
        {"options", {.ihl = 6}, 8, true},
    };
    for (const auto& r : rows) {
        u32 before = ipstat(IpInHdrErrors), rx = ipstat(IpInReceives);
        got.calls = 0;
        ip_rcv(datagram(r.h, r.payload), &loopback_dev, &ip_packet_type);
        // A good row must reach the handler once and leave the error counter alone; a bad row must
        // do the reverse, adding exactly one error. The row's name is printed because the line
        // number is the same for all rows.
        if (got.calls != (r.delivered ? 1 : 0) || ipstat(IpInHdrErrors) != before + (r.delivered ? 0 : 1))
            ktest_fail(__FILE__, __LINE__, r.what);
        // Malformed datagrams count as received too, so this rises by one whatever the row's
        // outcome.
        KEXPECT_EQ(ipstat(IpInReceives), rx + 1);
    }
    // Another host's frame changes no counter.
    u32 rx = ipstat(IpInReceives);
    sk_buff* skb = datagram({}, 8);
    skb->pkt_class = PACKET_OTHERHOST;
    got.calls = 0;
    ip_rcv(skb, &loopback_dev, &ip_packet_type);
    KEXPECT_EQ(got.calls, 0);
    KEXPECT_EQ(ipstat(IpInReceives), rx);
}

KTEST(ipv4_input_trims_padding_and_gives_the_transport_length)
{
    ProtoScope scope;
    // The buffer is 46 bytes: 20 of header, 6 of payload and 20 of padding.
    ip_rcv(datagram({}, 6, 20), &loopback_dev, &ip_packet_type);
    KEXPECT_EQ(got.calls, 1);
    KEXPECT_EQ(got.len, 6);
    KEXPECT_EQ(got.nbytes, 26u);
    // Index 25 is the last payload byte, the sixth of the counting pattern, so its value is 5.
    // Padding left in place would also have made nbytes larger than 26.
    KEXPECT_EQ(got.bytes[25], 5);
}

KTEST(ipv4_two_records_of_one_number_newest_first_with_a_clone)
{
    ProtoScope scope;
    inet_add_protocol(&test_prot2);
    // The flag marks a record that has another one of the same number behind it and so must be
    // given a clone. The older record is last in line and keeps 0, which lets it take the original
    // buffer.
    KEXPECT_EQ(test_prot2.copy, 1);
    KEXPECT_EQ(test_prot.copy, 0);
    sk_buff* skb = datagram({}, 8);
    ip_rcv(skb, &loopback_dev, &ip_packet_type);
    KEXPECT_EQ(got.calls, 1);
    KEXPECT_EQ(got2.calls, 1);
    KEXPECT_EQ(got2.is_clone, 1); // the newer one
    // Compares addresses without touching the buffer, which the handler has already freed.
    KEXPECT_EQ(got.skb, skb);     // the older one: the buffer itself
    KEXPECT_EQ(inet_del_protocol(&test_prot2), 0);
    KEXPECT_EQ(inet_del_protocol(&test_prot2), -1);
    KEXPECT_EQ(test_prot.copy, 0);
}

KTEST(ipv4_fragments_of_output_rebuilt_by_input)
{
    ProtoScope scope;
    u32 creates = ipstat(IpFragCreates), oks = ipstat(IpFragOKs), reasm = ipstat(IpReasmOKs);
    sk_buff* skb = datagram({}, 3000);
    // Moves the datagram from the local route to the capturing one. The new reference is taken and
    // the old one dropped, so both counts stay balanced when the buffer is freed.
    skb->dst = &out_rt.dst; // its pmtu is 1500
    dst_get(&out_rt.dst);
    dst_put(&local_rt.dst);
    KEXPECT_EQ(ip_fragment(skb, capture_output), 0);
    KEXPECT_EQ(skb_queue_len(&sent), 3u);
    // Pieces are counted one by one, but the success counter below rises once for the whole
    // datagram.
    KEXPECT_EQ(ipstat(IpFragCreates), creates + 3);
    KEXPECT_EQ(ipstat(IpFragOKs), oks + 1);
    // The pieces: 1480, 1480 and 40 bytes, MF on all but the last.
    static const int sizes[] = {1480, 1480, 40};
    int i = 0;
    sk_buff* pieces[3] = {};
    while (sk_buff* f = skb_dequeue(&sent)) {
        iphdr* iph = ip_hdr(f);
        if (i < 3) {
            KEXPECT_EQ(ip_net16(iph->tot_len), 20 + sizes[i]);
            // Offsets are in units of 8 bytes: the pieces start at 0, 1480 and 2960, which gives
            // 0, 185 and 370 in the field.
            KEXPECT_EQ(ip_net16(iph->frag_off), (u16)((i * 1480 / 8) | (i < 2 ? IP_MF : 0)));
            // Summing a header together with its own correct checksum yields zero, so this proves
            // each piece's checksum was recomputed.
            KEXPECT_EQ(ip_fast_csum(iph, 5), 0);
            pieces[i] = f;
        } else {
            kfree_skb(f);
        }
        i++;
    }
    // Delivered last first: the datagram comes whole to the protocol.
    for (int k = 2; k >= 0; k--) {
        if (!pieces[k])
            continue;
        // The pieces inherited the output route. They go back on the local one, with the
        // references moved along, so that input delivers them to the protocol.
        pieces[k]->dst = &local_rt.dst;
        dst_get(&local_rt.dst);
        dst_put(&out_rt.dst);
        ip_rcv(pieces[k], &loopback_dev, &ip_packet_type);
    }
    // Two incomplete arrivals must not reach the handler; the single call comes with the piece
    // that fills the last gap.
    KEXPECT_EQ(got.calls, 1);
    KEXPECT_EQ(got.len, 3000);
    KEXPECT_EQ(ipstat(IpReasmOKs), reasm + 1);
    bool same = got.nbytes == 3020;
    for (unsigned k = 20; same && k < got.nbytes; k++)
        same = got.bytes[k] == (unsigned char)(k - 20);
    KEXPECT_TRUE(same);
    // Memory charged to fragments waiting for reassembly is back to zero, so the finished queue
    // left nothing behind.
    KEXPECT_EQ(frag_mem, 0);
}

namespace {

// A bare sock with no socket behind it. The fields the IP output path reads are filled in by hand
// here, since no protocol's own setup runs.
struct SockScope {
    sock* sk;
    SockScope()
    {
        sk = sk_alloc(AF_INET, ALLOC_KERNEL, 1);
        sock_init_data(nullptr, sk);
        sk->type = SOCK_DGRAM;
        sk->protocol = TEST_PROTO;
        sk->ip.ttl = 64;
        sk->ip.mc_ttl = 1;
        sk->ip.mc_loop = 1;
        // With this setting datagrams carry DF where they fit, yet oversized ones are still
        // fragmented by the sender. Tests override it to get the strict or the lax behaviour.
        sk->ip.pmtudisc = IP_PMTUDISC_WANT;
        // Has no part in building the datagrams; the error queue test expects it back as the port
        // of the reported destination.
        sk->dport = ip_net16(4000);
    }
    ~SockScope()
    {
        skb_queue_purge(&sk->error_queue);
        // Options set through the socket option belong to the sock and are freed here; without any
        // the pointer is null, which kfree accepts.
        kfree(sk->ip.opt);
        sock_put(sk);
    }
};

unsigned char pattern[9000];

// The data source for ip_build_xmit. It may be called once per fragment and in any order, so it
// relies on offset alone, counted from the start of the transport data. Offset plus count must
// stay within the 9000 bytes.
int copy_pattern(const void*, char* to, unsigned int offset, unsigned int count)
{
    memcpy(to, pattern + offset, count);
    return 0;
}

} // namespace

KTEST(ipv4_build_xmit_sends_the_last_fragment_first_with_one_identification)
{
    ProtoScope scope;
    SockScope s;
    for (unsigned i = 0; i < sizeof(pattern); i++)
        pattern[i] = (unsigned char)(i * 7);
    ip_send_params ipc{};
    u32 creates = ipstat(IpFragCreates);
    // 1473 data bytes and an 8-byte transport header on a 1500-byte path.
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 1481, &ipc, &out_rt, IPBX_NOWAIT), 0);
    KEXPECT_EQ(skb_queue_len(&sent), 2u);
    KEXPECT_EQ(ipstat(IpFragCreates), creates + 2);
    // The queue keeps sending order, so the first buffer taken off is the datagram's last
    // fragment.
    sk_buff* last = skb_dequeue(&sent);
    sk_buff* first = skb_dequeue(&sent);
    if (last && first) {
        iphdr* l = ip_hdr(last);
        iphdr* f = ip_hdr(first);
        KEXPECT_EQ(ip_net16(l->tot_len), 21);
        // DF rides along: the socket discovers the path MTU.
        KEXPECT_EQ(ip_net16(l->frag_off), IP_DF | 1480 / 8);
        KEXPECT_EQ(ip_net16(f->tot_len), 1500);
        KEXPECT_EQ(ip_net16(f->frag_off), IP_DF | IP_MF);
        // The receiver matches fragments by identification, so both must carry the same one even
        // though they are built separately.
        KEXPECT_EQ(l->id, f->id);
        KEXPECT_EQ(f->protocol, TEST_PROTO);
        KEXPECT_EQ(f->saddr, SRC);
        KEXPECT_EQ(f->daddr, DST);
        KEXPECT_EQ(f->ttl, 64);
        KEXPECT_EQ(ip_fast_csum(f, 5), 0);
        KEXPECT_EQ(ip_fast_csum(l, 5), 0);
        // The single byte of the last fragment must come from offset 1480: 1480 times 7 is 10360,
        // which is 120 in one byte.
        KEXPECT_EQ(((unsigned char*)l)[20], pattern[1480]);
        KEXPECT_EQ(memcmp((unsigned char*)f + 20, pattern, 1480), 0);
    }
    if (last)
        kfree_skb(last);
    if (first)
        kfree_skb(first);

    // Exactly the path MTU with DF: one datagram, identification 0.
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 1480, &ipc, &out_rt, IPBX_NOWAIT), 0);
    if (sk_buff* one = skb_dequeue(&sent)) {
        KEXPECT_EQ(ip_net16(ip_hdr(one)->tot_len), 1500);
        KEXPECT_EQ(ip_net16(ip_hdr(one)->frag_off), IP_DF);
        KEXPECT_EQ(ip_hdr(one)->id, 0);
        kfree_skb(one);
    }
    KEXPECT_EQ(skb_queue_len(&sent), 0u);
}

KTEST(ipv4_always_dont_fragment_refuses_with_a_report_on_the_error_queue)
{
    ProtoScope scope;
    SockScope s;
    // Unlike the default of this scope, this forbids the sender's own fragmentation, so one byte
    // too many has to fail instead of leaving in two pieces.
    s.sk->ip.pmtudisc = IP_PMTUDISC_DO;
    s.sk->ip.recverr = 1;
    ip_send_params ipc{};
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 1481, &ipc, &out_rt, IPBX_NOWAIT), -EMSGSIZE);
    KEXPECT_EQ(skb_queue_len(&sent), 0u);
    KEXPECT_EQ(skb_queue_len(&s.sk->error_queue), 1u);

    unsigned char data[16];
    iovec iov = {data, sizeof(data)};
    sockaddr_in from{};
    // Aligned because the area is read back through structures with 4-byte fields.
    alignas(4) unsigned char ctl[64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    // Lets the user-copy routines accept the kernel addresses in msg until the end of the test.
    kernel_addr_limit_scope k;
    // Zero is the number of data bytes returned: a locally raised report has no packet contents,
    // and its substance is in the name and the control message.
    KEXPECT_EQ(ip_recv_error(s.sk, &msg, sizeof(data)), 0);
    KEXPECT_TRUE(msg.msg_flags & MSG_ERRQUEUE);
    KEXPECT_EQ(from.sin_family, AF_INET);
    KEXPECT_EQ(from.sin_addr.s_addr, DST);
    KEXPECT_EQ(from.sin_port, ip_net16(4000));
    auto* cm = (cmsghdr*)ctl;
    KEXPECT_EQ(cm->cmsg_level, SOL_IP);
    KEXPECT_EQ(cm->cmsg_type, IP_RECVERR);
    // The 32 bytes are the 16-byte error record followed by a 16-byte socket address.
    KEXPECT_EQ(cm->cmsg_len, CMSG_LEN(32u));
    auto* ee = (sock_extended_err*)CMSG_DATA(cm);
    KEXPECT_EQ(ee->ee_errno, (unsigned)EMSGSIZE);
    KEXPECT_EQ(ee->ee_origin, SO_EE_ORIGIN_LOCAL);
    // For a datagram that is too big the report carries the path MTU, so the application learns
    // the size that would fit.
    KEXPECT_EQ(ee->ee_info, 1500u);
    // The first read took the one report off the queue. A second finds nothing and returns at
    // once, and no pending error may be left on the sock.
    KEXPECT_EQ(ip_recv_error(s.sk, &msg, sizeof(data)), -EAGAIN);
    KEXPECT_EQ(s.sk->err, 0);
}

namespace {

// Looks through every hash chain for IPv4's receive entry. The looped-back test adds the entry if
// it is missing and later removes it only in that case, so a running stack keeps its own
// registration.
bool ip_type_registered()
{
    for (packet_type* p : ptype_hash)
        for (; p; p = p->next)
            if (p == &ip_packet_type)
                return true;
    return false;
}

} // namespace

KTEST(ipv4_multicast_and_broadcast_are_looped_back_through_lo)
{
    ProtoScope scope;
    SockScope s;
    bool registered = ip_type_registered();
    if (!registered)
        dev_add_pack(&ip_packet_type);
    rtable mc = local_rt;
    // The copied count is replaced by one reference for this stack entry. Buffers still in flight
    // point at it, so the test waits for their delivery before it goes out of scope.
    mc.dst.refcnt = 1;
    mc.rt_type = RTN_MULTICAST;
    mc.rt_flags = ROUTE_MULTICAST | ROUTE_LOCAL;
    mc.dst.output = ip_mc_output;
    ip_send_params ipc{};

    // TTL 0 with loop on: looped back, never sent (no link header on this
    // hand-made route would print "khm").
    s.sk->ip.mc_ttl = 0;
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 100, &ipc, &mc, IPBX_NOWAIT), 0);
    // The looped copy travels through the receive path of lo, so its arrival is checked after a
    // tick and not right after the send.
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(got.calls, 1);
    KEXPECT_EQ(got.len, 100);
    char log[256];
    ktest_log_since(pos, log, sizeof(log));
    KEXPECT_TRUE(!strstr(log, "khm"));

    // Loop off: not looped but sent, TTL 0 or not, and this route has no
    // way to the link.
    s.sk->ip.mc_loop = 0;
    pos = ktest_log_end();
    // The error comes from the link side of the output, where this route has neither a header
    // cache nor a neighbour. The call count staying at 1 shows no copy was looped.
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 100, &ipc, &mc, IPBX_NOWAIT), -EINVAL);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(got.calls, 1);
    ktest_log_since(pos, log, sizeof(log));
    KEXPECT_TRUE(strstr(log, "<7>khm\n") != nullptr);

    // Broadcast: looped whatever the loop setting.
    rtable bc = mc;
    bc.dst.refcnt = 1;
    bc.rt_type = RTN_BROADCAST;
    bc.rt_flags = ROUTE_BROADCAST | ROUTE_LOCAL;
    // Both outcomes are checked on one send: the transmission fails for want of a link, yet the
    // looped copy still arrives and raises the call count to 2. Multicast loop is still off from
    // above.
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 50, &ipc, &bc, IPBX_NOWAIT), -EINVAL);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(got.calls, 2);
    KEXPECT_EQ(got.len, 50);
    if (!registered)
        dev_remove_pack(&ip_packet_type);
}

KTEST(ipv4_socket_options_from_a_table)
{
    SockScope s;
    sock* sk = s.sk;
    kernel_addr_limit_scope k;
    // Passes the address of v, so with len 1 the kernel sees just its first byte, the low one on
    // this little-endian machine.
    auto set = [&](int name, int v, int len = 4) { return ip_setsockopt(sk, SOL_IP, name, (char*)&v, len); };
    KEXPECT_EQ(set(IP_TOS, 0x10), 0);
    KEXPECT_EQ(sk->priority, 6u);
    KEXPECT_EQ(set(IP_TOS, 0x11), -EINVAL);
    KEXPECT_EQ(set(IP_TTL, 0), -EINVAL);
    KEXPECT_EQ(set(IP_TTL, 256), -EINVAL);
    KEXPECT_EQ(set(IP_TTL, 9), 0);
    KEXPECT_EQ(sk->ip.ttl, 9);
    // Minus one is the request for the default and not a value, so it is accepted where 0 and 256
    // are refused.
    KEXPECT_EQ(set(IP_TTL, -1), 0);
    KEXPECT_EQ(sk->ip.ttl, 64);
    KEXPECT_EQ(set(IP_TTL, 7, 1), 0); // one byte
    KEXPECT_EQ(sk->ip.ttl, 7);
    KEXPECT_EQ(set(IP_MTU_DISCOVER, 3), -EINVAL);
    KEXPECT_EQ(set(IP_HDRINCL, 1), -ENOPROTOOPT);
    KEXPECT_EQ(set(IP_MTU, 1), -ENOPROTOOPT);
    KEXPECT_EQ(set(IP_ROUTER_ALERT, 0), -EINVAL); // not a raw socket
    KEXPECT_EQ(ip_setsockopt(sk, 6, IP_TTL, nullptr, 0), -ENOPROTOOPT);

    static const struct {
        // The columns are the length asked for, the length reported back and the bytes really
        // written. Below 4 a small value is returned as one byte, so asking for 2 yields 1; from 4
        // up, and for -1, it is a whole int.
        int len, stored, bytes;
    } reads[] = {{1, 1, 1}, {2, 1, 1}, {4, 4, 4}, {8, 4, 4}, {-1, 4, 4}};
    for (const auto& r : reads) {
        unsigned char buf[8];
        memset(buf, 0xAA, sizeof(buf));
        int len = r.len;
        KEXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_TTL, (char*)buf, &len), 0);
        KEXPECT_EQ(len, r.stored);
        KEXPECT_EQ(buf[0], 7);
        // The first byte behind the result must still hold the fill value, which proves nothing
        // was written past the reported length.
        KEXPECT_EQ(buf[r.bytes], 0xAA);
    }
    int len = 4, v;
    KEXPECT_EQ(ip_getsockopt(sk, 6, IP_TTL, (char*)&v, &len), -EOPNOTSUPP);
    // The path MTU belongs to a cached route, and this sock was never connected.
    KEXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_MTU, (char*)&v, &len), -ENOTCONN);

    // A loose route of two hops reads back as set, then one end of list.
    const unsigned char lsrr[11] = {131, 11, 4, 1, 1, 1, 1, 2, 2, 2, 2};
    KEXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, (char*)lsrr, 11), 0);
    unsigned char back[40];
    len = sizeof(back);
    KEXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_OPTIONS, (char*)back, &len), 0);
    // Header options occupy whole 4-byte words, so the 11 bytes set are padded to 12.
    KEXPECT_EQ(len, 12);
    KEXPECT_EQ(memcmp(back, lsrr, 11), 0);
    KEXPECT_EQ(back[11], 0);
    // One byte over the limit: a header is at most 60 bytes, which leaves 40 for options.
    unsigned char big[41];
    memset(big, 1, sizeof(big));
    KEXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, (char*)big, 41), -EINVAL);

    // Router alert on a raw socket that never asked for it.
    sk->type = SOCK_RAW;
    sk->num = 1;
    KEXPECT_EQ(set(IP_ROUTER_ALERT, 0), -ENOBUFS);
    KEXPECT_EQ(set(IP_ROUTER_ALERT, 1), 0);
    KEXPECT_EQ(set(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    // Has to be undone before the scope ends, because the alert chain is global and would
    // otherwise still refer to a sock that is being released.
    KEXPECT_EQ(set(IP_ROUTER_ALERT, 0), 0);
}

KTEST(ipv4_options_of_a_stream_socket_shrink_its_segments)
{
    socket* so = nullptr;
    KEXPECT_EQ(sock_create(AF_INET, SOCK_STREAM, 0, &so), 0);
    if (!so)
        return;
    tcb* tp = tcp_sk(so->sk);
    tp->mss_limit = 1460; // as a connection's peer would offer
    tcp_set_mss_for_pmtu(so->sk, 1500);
    int mss = tp->snd_mss;
    // A record-route option of 11 bytes with two empty address slots; the bytes not listed are
    // zero.
    const unsigned char rr[11] = {7, 11, 4};
    kernel_addr_limit_scope k;
    KEXPECT_EQ(ip_setsockopt(so->sk, SOL_IP, IP_OPTIONS, (char*)rr, 11), 0);
    KEXPECT_EQ(tp->ip_opt_len, 12);
    // The 12 bytes are the 11 option bytes rounded up to a word. They come out of each segment's
    // room, so the segment size falls by as much and returns when a zero length removes the
    // options.
    KEXPECT_EQ(tp->snd_mss, mss - 12);
    KEXPECT_EQ(ip_setsockopt(so->sk, SOL_IP, IP_OPTIONS, (char*)rr, 0), 0);
    KEXPECT_EQ(tp->ip_opt_len, 0);
    KEXPECT_EQ(tp->snd_mss, mss);
    sock_release(so);
}

KTEST(ipv4_send_control_messages)
{
    alignas(4) unsigned char ctl[64];
    memset(ctl, 0, sizeof(ctl));
    auto* cm = (cmsghdr*)ctl;
    cm->cmsg_level = SOL_IP;
    cm->cmsg_type = IP_PKTINFO;
    ip_pktinfo_record info = {3, {A(1, 2, 3, 4)}, {0}};
    memcpy(CMSG_DATA(cm), &info, sizeof(info));
    msghdr msg{};
    msg.msg_control = ctl;
    ip_send_params ipc{};
    // The message needs 24 bytes, 12 of header and 12 of record, so 20 cuts the record short by 4.
    cm->cmsg_len = 20;
    msg.msg_controllen = 20;
    KEXPECT_EQ(ip_cmsg_send(&msg, &ipc), -EINVAL);
    cm->cmsg_len = 24;
    msg.msg_controllen = 24;
    KEXPECT_EQ(ip_cmsg_send(&msg, &ipc), 0);
    KEXPECT_EQ(ipc.oif, 3);
    KEXPECT_EQ(ipc.addr, A(1, 2, 3, 4));
    // The control area is still 24 bytes long, so a message claiming 40 would run beyond it.
    cm->cmsg_len = 40; // past the control area
    KEXPECT_EQ(ip_cmsg_send(&msg, &ipc), -EINVAL);
    cm->cmsg_len = 8; // shorter than a header
    KEXPECT_EQ(ip_cmsg_send(&msg, &ipc), -EINVAL);
}

KTEST(ipv4_paths_too_narrow_for_eight_bytes_refuse)
{
    ProtoScope scope;
    SockScope s;
    u32 fails = ipstat(IpFragFails);
    rtable narrow = out_rt;
    narrow.dst.refcnt = 1;
    // Fragment offsets count in 8-byte units, so 4 bytes of room round down to nothing and no
    // fragment could make progress.
    narrow.dst.pmtu = 24; // a 20-byte header and 4 bytes
    sk_buff* skb = datagram({}, 100);
    skb->dst = &narrow.dst;
    dst_get(&narrow.dst);
    dst_put(&local_rt.dst);
    KEXPECT_EQ(ip_fragment(skb, capture_output), -EMSGSIZE);
    KEXPECT_EQ(ipstat(IpFragFails), fails + 1);
    ip_send_params ipc{};
    // Allows fragmentation without DF, so the refusal can only be due to the narrow path.
    s.sk->ip.pmtudisc = IP_PMTUDISC_DONT;
    KEXPECT_EQ(ip_build_xmit(s.sk, copy_pattern, nullptr, 100, &ipc, &narrow, IPBX_NOWAIT), -EMSGSIZE);
    KEXPECT_EQ(skb_queue_len(&sent), 0u);
    // Back to the route's own reference, which shows that the refused datagram was freed by
    // ip_fragment and not left to the caller.
    KEXPECT_EQ(narrow.dst.refcnt, 1);
}

KTEST(ipv4_icmp_errors_queue_reports_only_with_the_returned_header)
{
    SockScope s;
    s.sk->ip.recverr = 1;
    // An ICMP port unreachable quoting a header of `quoted` bytes.
    static const int quoted_lengths[] = {28, 19};
    for (int quoted : quoted_lengths) {
        sk_buff* skb = alloc_skb(128, ALLOC_KERNEL);
        unsigned char* p = skb_put(skb, (unsigned)(20 + 8 + quoted));
        memset(p, 0, (unsigned long)(20 + 8 + quoted));
        skb->network_hdr = p;
        auto* outer = (iphdr*)p;
        outer->version = 4;
        outer->ihl = 5;
        outer->saddr = A(10, 9, 9, 9);
        skb->transport_hdr = p + 20;
        p[20] = 3;
        p[21] = 3;
        if (quoted >= 20)
            ((iphdr*)(p + 28))->daddr = DST;
        // The last argument points at the returned transport data. For 28 quoted bytes that is 20
        // bytes into the quote; for 19 it is the very end of the buffer. The caller keeps the
        // buffer and frees it itself.
        ip_icmp_error(s.sk, skb, ECONNREFUSED, ip_net16(53), 0, p + 28 + (quoted >= 28 ? 20 : quoted));
        kfree_skb(skb);
    }
    KEXPECT_EQ(skb_queue_len(&s.sk->error_queue), 1u);
    sk_buff* r = skb_peek(&s.sk->error_queue);
    if (r) {
        KEXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_origin, SO_EE_ORIGIN_ICMP);
        KEXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_type, 3);
        KEXPECT_EQ(SKB_EXT_ERR(r)->ee.ee_errno, (u32)ECONNREFUSED);
        // Of the 28 quoted bytes the 20 of IP header are stripped, leaving 8.
        KEXPECT_EQ(r->len, 8u); // the returned transport header
    }
}

namespace {

// A forwarding route whose neighbour hands what leaves to `sent`.
neighbour fwd_neighbour;

// Copies out_rt, so make_routes must have run first. The result is a local of the test with one
// reference of its own; the tests end by checking that the count is back at 1, meaning no buffer
// still points at it.
rtable forwarding_route()
{
    memset(&fwd_neighbour, 0, sizeof(fwd_neighbour));
    fwd_neighbour.output = capture_output;
    rtable fwd = out_rt;
    fwd.dst.refcnt = 1;
    fwd.dst.neighbour = &fwd_neighbour;
    fwd.dst.input = ip_forward;
    fwd.dst.output = ip_output;
    return fwd;
}

} // namespace

KTEST(ipv4_forwarding_decrements_ttl_refuses_and_fragments)
{
    ProtoScope scope;
    rtable fwd = forwarding_route();
    fwd.dst.pmtu = 576;
    // Sends a datagram through the normal input entry with the route already attached, so no
    // lookup takes place and ip_rcv leads on to ip_forward.
    auto forward = [&](Hdr h, int payload) {
        sk_buff* skb = datagram(h, payload);
        dst_put(skb->dst);
        skb->dst = &fwd.dst;
        dst_get(&fwd.dst);
        return ip_rcv(skb, &loopback_dev, &ip_packet_type);
    };

    // TTL 2 leaves with TTL 1 and the checksum a full recomputation gives.
    u32 fw = ipstat(IpForwDatagrams);
    KEXPECT_EQ(forward({.ttl = 2}, 100), 0);
    KEXPECT_EQ(ipstat(IpForwDatagrams), fw + 1);
    if (sk_buff* out = skb_dequeue(&sent)) {
        iphdr* iph = ip_hdr(out);
        KEXPECT_EQ(iph->ttl, 1);
        // Saved first because ip_send_check overwrites the field. Equality shows that the checksum
        // adjusted on the way for the lower TTL is right.
        u16 check = iph->check;
        ip_send_check(iph);
        KEXPECT_EQ(check, iph->check);
        kfree_skb(out);
    }
    // TTL 1 and 0 go no further.
    KEXPECT_EQ(forward({.ttl = 1}, 100), -1);
    KEXPECT_EQ(forward({.ttl = 0}, 100), -1);
    KEXPECT_EQ(skb_queue_len(&sent), 0u);

    // 1500 bytes towards a 576-byte path: DF refuses, otherwise pieces.
    u32 fails = ipstat(IpFragFails), oks = ipstat(IpFragOKs);
    KEXPECT_EQ(forward({.frag_off = IP_DF}, 1480), -1);
    KEXPECT_EQ(ipstat(IpFragFails), fails + 1);
    KEXPECT_EQ(skb_queue_len(&sent), 0u);
    KEXPECT_EQ(forward({}, 1480), 0);
    KEXPECT_EQ(ipstat(IpFragOKs), oks + 1);
    // The path leaves 556 bytes after the header, rounded down to a multiple of 8, which is 552.
    // Two such pieces take 1104 of the 1480 bytes and 376 remain.
    KEXPECT_EQ(skb_queue_len(&sent), 3u); // 552 + 552 + 376
    int total = 0;
    while (sk_buff* f = skb_dequeue(&sent)) {
        KEXPECT_TRUE(f->len <= 576);
        KEXPECT_EQ(ip_hdr(f)->ttl, 63);
        total += (int)f->len - 20;
        kfree_skb(f);
    }
    KEXPECT_EQ(total, 1480);

    // A reserved record-route slot gets the output route's source.
    sk_buff* skb = datagram({.ihl = 7}, 8);
    unsigned char* o = skb->network_hdr + 20;
    // Record route, 7 bytes long, with its pointer at 4, the first free slot; the eighth byte is
    // the end of the list and fills the word.
    const unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    memcpy(o, rr, 8);
    ip_send_check(ip_hdr(skb));
    dst_put(skb->dst);
    skb->dst = &fwd.dst;
    dst_get(&fwd.dst);
    KEXPECT_EQ(ip_rcv(skb, &loopback_dev, &ip_packet_type), 0);
    if (sk_buff* out = skb_dequeue(&sent)) {
        const unsigned char* oo = out->network_hdr + 20;
        u32 slot;
        memcpy(&slot, oo + 3, 4);
        // The pointer moved from 4 to 8, past the option's 7 bytes, which marks the option as
        // full.
        KEXPECT_EQ(oo[2], 8);
        KEXPECT_EQ(slot, fwd.rt_src);
        KEXPECT_EQ(ip_fast_csum(ip_hdr(out), 7), 0);
        kfree_skb(out);
    }
    KEXPECT_EQ(fwd.dst.refcnt, 1);
}

KTEST(ipv4_router_alert_datagrams_go_to_the_raw_sockets_that_asked)
{
    ProtoScope scope;
    rtable fwd = forwarding_route();
    socket* so = nullptr;
    KEXPECT_EQ(sock_create(AF_INET, SOCK_RAW, TEST_PROTO, &so), 0);
    if (!so)
        return;
    {
        int on = 1;
        kernel_addr_limit_scope k;
        KEXPECT_EQ(ip_setsockopt(so->sk, SOL_IP, IP_ROUTER_ALERT, (char*)&on, 4), 0);
    }
    auto forward = [&](bool alert) {
        // Six header words leave 4 option bytes: no-operations by default, or the 4-byte router
        // alert when asked for. The plain variant shows that options alone do not divert a
        // datagram.
        sk_buff* skb = datagram({.ihl = 6}, 8);
        if (alert) {
            const unsigned char ra[4] = {IPOPT_RA, 4, 0, 0};
            memcpy(skb->network_hdr + 20, ra, 4);
            // The option was written after datagram() had computed the checksum, so without this
            // the input check would drop the datagram.
            ip_send_check(ip_hdr(skb));
        }
        dst_put(skb->dst);
        skb->dst = &fwd.dst;
        dst_get(&fwd.dst);
        return ip_rcv(skb, &loopback_dev, &ip_packet_type);
    };
    KEXPECT_EQ(forward(true), 0);
    KEXPECT_EQ(skb_queue_len(&so->sk->receive_queue), 1u);
    KEXPECT_EQ(skb_queue_len(&sent), 0u); // taken, not forwarded
    KEXPECT_EQ(forward(false), 0);
    KEXPECT_EQ(skb_queue_len(&so->sk->receive_queue), 1u);
    KEXPECT_EQ(skb_queue_len(&sent), 1u);
    skb_queue_purge(&sent);
    sock_release(so); // leaves the chain on close
    KEXPECT_TRUE(ip_router_alert_chain == nullptr);
    KEXPECT_EQ(forward(true), 0);
    KEXPECT_EQ(skb_queue_len(&sent), 1u); // nobody asked: forwarded
    skb_queue_purge(&sent);
    KEXPECT_EQ(fwd.dst.refcnt, 1);
}

KTEST(ipv4_input_speed)
{
    ProtoScope scope;
    // A 28-byte datagram to a bound handler, from ip_rcv to the handler's
    // return (its own freeing included).
    constexpr int N = 8;
    // Built before the measurement so that allocation is not counted. The measured call uses up
    // one buffer per run, so the number of runs must equal N; the call count below confirms it.
    sk_buff* skbs[N];
    for (auto& skb : skbs)
        skb = datagram({}, 8);
    int i = 0;
    unsigned long n = ktest_best_of([&] { ip_rcv(skbs[i++], &loopback_dev, &ip_packet_type); }, N);
    KEXPECT_EQ(got.calls, N);
    printk("ipv4: input path %lu instructions per datagram (to the protocol handler)\n", n);
    KEXPECT_TRUE(n < 3000);
}

KTEST(ipv4_input_speed_to_a_bound_udp_socket)
{
    // The test protocol is not needed here, so the routes are set up directly instead of through
    // ProtoScope.
    make_routes();
    socket* so = nullptr;
    KEXPECT_EQ(sock_create(AF_INET, SOCK_DGRAM, 0, &so), 0);
    if (!so)
        return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = ip_net16(7777);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(so->ops->bind(so, (sockaddr*)&sin, sizeof(sin)), 0);
    }
    // 28-byte datagrams (8 data bytes, no UDP checksum) to the bound port,
    // from ip_rcv to the datagram queued on the socket.
    constexpr int N = 8;
    sk_buff* skbs[N];
    for (auto& skb : skbs) {
        // The 16 payload bytes are an 8-byte UDP header, written over the start of the counting
        // pattern, and 8 data bytes.
        skb = datagram({.protocol = IPPROTO_UDP}, 16);
        auto* uh = (udphdr*)(skb->network_hdr + 20);
        uh->source = ip_net16(9);
        uh->dest = ip_net16(7777);
        uh->len = ip_net16(16);
        // Zero tells the receiver that no checksum was computed, which UDP over IPv4 permits, so
        // the figure leaves out checksum work.
        uh->check = 0;
    }
    int i = 0;
    unsigned long n = ktest_best_of([&] { ip_rcv(skbs[i++], &loopback_dev, &ip_packet_type); }, N);
    // Every datagram must have been queued; a dropped one would take a shorter path and could make
    // the best run look too cheap.
    KEXPECT_EQ(skb_queue_len(&so->sk->receive_queue), (u32)N);
    printk("ipv4: input path %lu instructions per UDP datagram to a bound socket\n", n);
    KEXPECT_TRUE(n < 4000);
    sock_release(so);
}
