// TCP over IPv4 against a fake IPv4 below it: segments handed to the
// receive entry as (state, segment) and what was sent back, from tables;
// port allocation and its sharing rules; the listener's open requests and
// /proc/net/tcp; TIME-WAIT records on their death row and calendar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "host_names.h"
#include "klib_names.h"
#include <abi/errno.h>
#include <asm/checksum.h>
#include <tamro/icmp.h>
#include <tamro/inetdevice.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/mm.h>
#include <tamro/route.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/tcp.h>

namespace {

// What the fake slab remembers about a cache: the object size to malloc and the constructor to run
// on what it hands out.
struct CacheInfo {
    unsigned long size;
    kmem_ctor_t ctor;
};
std::map<kmem_cache*, CacheInfo> caches;
// Raised on allocation and lowered on free, so a case can check for leaks or freed records. The
// "sock" entry is kept by hand in new_sock and sk_free, since socks here come from new and not
// from a cache. Nothing sets the counts back between cases, hence the many before-and-after
// comparisons.
std::map<std::string, int> live; // objects out of each named cache
std::map<kmem_cache*, std::string> cache_names;

// A segment that left, as the peer would see it.
struct Sent {
    // The TCP header, its options and the payload, without an IP header. th() points into this
    // vector, so a pointer or a reference to an element of sent must not be used after another
    // segment is pushed.
    std::vector<u8> tcp;
    // Network order as stored. Both stay 0 for segments that leave through ip_queue_xmit, which is
    // not given the addresses.
    u32 saddr, daddr;
    const tcphdr* th() const { return reinterpret_cast<const tcphdr*>(tcp.data()); }
    u32 seq() const { return net_ntohl(th()->seq); }
    u32 ack() const { return net_ntohl(th()->ack_seq); }
};
std::vector<Sent> sent;

// The two differ in rt_type alone: one marks a datagram as addressed to this host, the other does
// not.
rtable local_rt, unicast_rt;
// What secure_tcp_sequence_number returns, fixed so that the sequence number of a SYN-ACK can be
// predicted.
u32 next_isn = 0x12345678;
task_struct task;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
// The clock stands still unless a case moves it, so expiry times can be compared exactly.
volatile unsigned long jiffies = 100000;
time_val xtime = {1000000, 0};
// 4096 pages of 4 KB make 16 MB. tcp_init sizes its hash tables from this, and
// BootSizesTheTablesByMemory depends on the value.
unsigned long num_physpages = 4096;
pg_data contig_page_data;
// Each counter has two copies, the second one a full table length after the first; mib() adds the
// two.
u32 ip_statistics[2 * IP_MIB_WORDS], icmp_statistics[2 * ICMP_MIB_WORDS], tcp_statistics[2 * TCP_MIB_WORDS],
    net_statistics[2 * NET_MIB_WORDS];
int sock_rmem_max = 65535, sock_wmem_max = 65535;

// Indexed by the ICMP unreachable code: first the errno, then whether the error is fatal. Code 3,
// port unreachable, gives ECONNREFUSED and ends a connection that is being opened, as
// IcmpErrorsByQuote checks. Entries past the fourth are zero.
extern const icmp_err icmp_unreach_errno[NR_ICMP_UNREACH + 1] = {{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},
                                               {ECONNREFUSED, 1}};

void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}
kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long, unsigned long, kmem_ctor_t ctor,
                              kmem_ctor_t)
{
    // The handle is a single byte whose address serves as the key of the two maps. The fakes never
    // look inside it.
    auto* c = reinterpret_cast<kmem_cache*>(new char[1]);
    caches[c] = {size, ctor};
    cache_names[c] = name;
    return c;
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    void* p = std::malloc(caches[c].size);
    // Runs on every allocation, because kmem_cache_free returns the memory to malloc and no
    // constructed object is kept for reuse.
    if (caches[c].ctor)
        caches[c].ctor(p, c, 0);
    live[cache_names[c]]++;
    return p;
}
void kmem_cache_free(kmem_cache* c, void* p)
{
    live[cache_names[c]]--;
    std::free(p);
}
page* __alloc_pages(zonelist*, unsigned long order)
{
    // Four descriptors are used in rotation, so a fifth allocation overwrites the address held in
    // the first. That is enough for a few tables made at boot, but a caller that keeps more pages
    // would need a larger array.
    static page pages[4];
    static int used;
    page* p = &pages[used++ & 3];
    // Aligned to a page and 4096 << order bytes long: order 1 gives 8192. The memory is not
    // zeroed.
    p->virtual_address = std::aligned_alloc(4096, 4096UL << order);
    return p;
}
void netdev_finish_unregister(net_device*) {}
int net_ratelimit(void)
{
    return 1;
}
u32 secure_tcp_sequence_number(u32, u32, u16, u16)
{
    return next_isn;
}

// Timers: pending is all that matters here; the tests run the functions.
void add_timer(kernel_timer* t)
{
    // A non-null slot_link is what marks a timer as pending. Pointing it at the timer's own next
    // field gives a valid address without any timer list.
    t->slot_link = &t->next;
}
int mod_timer(kernel_timer* t, unsigned long expires)
{
    // Must be read before slot_link is set below, as the return value tells whether the timer was
    // already pending.
    int was = t->slot_link != nullptr;
    t->expires = expires;
    t->slot_link = &t->next;
    return was;
}
int del_timer(kernel_timer* t)
{
    int was = t->slot_link != nullptr;
    t->slot_link = nullptr;
    return was;
}

int ip_route_output(rtable** rp, u32, u32, u32, int)
{
    // The caller receives a reference of its own and will drop it, so one has to be taken on each
    // lookup.
    dst_get(&local_rt.dst);
    *rp = &local_rt;
    return 0;
}
void ip_build_and_send(sk_buff* skb, sock*, u32 saddr, u32 daddr, ip_options*)
{
    // The checksum over the pseudo-header must come out right.
    EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, (unsigned short)skb->len, IPPROTO_TCP,
                                csum_partial(skb->data, (int)skb->len, 0)),
              0);
    // The bytes are copied out before the buffer is freed; the sk_buff belongs to this function
    // from the moment of the call.
    sent.push_back({std::vector<u8>(skb->data, skb->data + skb->len), saddr, daddr});
    kfree_skb(skb);
}
void ip_send_reply(sock*, sk_buff* skb, ip_reply_parts* arg, unsigned int len)
{
    std::vector<u8> seg((u8*)arg->iov[0].data, (u8*)arg->iov[0].data + arg->iov[0].len);
    // The caller passes the pseudo-header sum in arg->csum and leaves the rest to IP, so this fake
    // has to finish the checksum before it can be verified.
    u16 check = csum_fold(csum_partial(seg.data(), (int)len, arg->csum));
    // csumoffset counts 16-bit words, hence the doubling: the TCP checksum at byte 16 is word 8.
    memcpy(&seg[arg->csumoffset * 2], &check, 2);
    iphdr* iph = ip_hdr(skb);
    EXPECT_EQ(csum_tcpudp_magic(iph->daddr, iph->saddr, (unsigned short)len, IPPROTO_TCP,
                                csum_partial(seg.data(), (int)len, 0)),
              0);
    // A reply goes back the way the segment came, so source and destination are exchanged. The
    // received skb stays with the caller and is not freed here.
    sent.push_back({seg, iph->daddr, iph->saddr});
}
int ip_queue_xmit(sk_buff* skb)
{
    tcphdr* th = (tcphdr*)skb->transport_hdr;
    // Takes everything from the TCP header to the tail. Unlike the two senders above, this one
    // does not verify the checksum.
    sent.push_back({std::vector<u8>((u8*)th, skb->tail), 0, 0});
    kfree_skb(skb);
    return 0;
}
int ip_options_reverse(ip_options* dopt, sk_buff*)
{
    *dopt = ip_options{};
    return 0;
}
void rt_bind_peer(rtable*, int) {}
inet_peer* inet_getpeer(u32, int)
{
    // No peer is ever found here, so timestamps remembered from an earlier connection appear only
    // where a case puts a peer in rt_peer itself.
    return nullptr;
}
void inet_putpeer(inet_peer*) {}
void ip_rt_lower_pmtu(dst_entry*, u32) {}
int ip_dont_fragment(const sock*, const rtable*)
{
    return 0;
}
int ip_setsockopt(sock*, int, int, char*, int)
{
    return -ENOPROTOOPT;
}
int ip_getsockopt(sock*, int, int, char*, int*)
{
    return -ENOPROTOOPT;
}
void dst_destroy(dst_entry*) {}
void sk_free(sock* sk)
{
    live["sock"]--;
    delete sk;
}
void sock_wfree(sk_buff* skb)
{
    skb->sk->wmem_alloc -= (int)skb->truesize;
    // The write side gives back its charge and also drops a reference to the sock, whereas
    // sock_rfree only gives back the charge.
    sock_put(skb->sk);
}
void sock_rfree(sk_buff* skb)
{
    skb->sk->rmem_alloc -= (int)skb->truesize;
}
sk_buff* sock_wmalloc(sock* sk, unsigned long size, int, int priority)
{
    // The send buffer limit is not looked at and nothing waits, so a case may queue as much as it
    // likes.
    sk_buff* skb = alloc_skb((unsigned)size, priority);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}
void schedule(void) {}
long schedule_timeout(long)
{
    // Reports no time left, so a wait with a timeout is over at once instead of blocking the test.
    return 0;
}
void __wake_up(wait_queue_head*, unsigned int) {}
void init_waitqueue_entry(wait_queue_entry*, task_struct*) {}
void init_waitqueue_head(wait_queue_head*) {}
void add_wait_queue(wait_queue_head*, wait_queue_entry*) {}
void add_wait_queue_tail(wait_queue_head*, wait_queue_entry*) {}
void remove_wait_queue(wait_queue_head*, wait_queue_entry*) {}

// The engine's calls, which these cases do not reach or only count.
int engine_calls;
int tcp_rcv_established(sock*, sk_buff* skb, tcphdr*, unsigned)
{
    engine_calls++;
    // The engine owns the segment it is given and has to free it, even in a fake.
    kfree_skb(skb);
    return 0;
}
// As the engine does for a listener: a SYN opens a request, a RST is
// dropped, anything else is reset.
int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned)
{
    engine_calls++;
    // Returning 1 asks the caller to send a reset, and the segment is left unfreed for it to
    // answer from. The paths that return 0 free it here.
    if (sk->state != TCP_LISTEN || (th->flags & TCPH_ACK))
        return 1;
    // conn_request reads the SYN but does not take it over, so control falls through to the free
    // below.
    if (th->flags & TCPH_SYN)
        tcp_sk(sk)->af_ops->conn_request(sk, skb);
    kfree_skb(skb);
    return 0;
}
sock* tcp_check_req(sock*, sk_buff*, open_request*, open_request**)
{
    // No child is made, so a segment that reaches a pending request shows up as engine_calls
    // rising by one and nothing more.
    engine_calls++;
    return nullptr;
}
sock* tcp_create_openreq_child(sock*, open_request*, sk_buff*)
{
    return nullptr;
}
int tcp_child_process(sock*, sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
void tcp_init_xmit_timers(sock* sk)
{
    init_timer(&sk->tp_pinfo.rexmit_timer);
    init_timer(&sk->tp_pinfo.dack_timer);
    init_timer(&sk->tp_pinfo.zwp_timer);
    init_timer(&sk->timer);
}
void reset_xmit_timer(sock*, int, unsigned long) {}
void tcp_keepalive_arm(sock* sk, unsigned long len)
{
    mod_timer(&sk->timer, jiffies + len);
}
void tcp_keepalive_stop(sock* sk)
{
    del_timer(&sk->timer);
}
void tcp_clear_xmit_timers(sock*) {}
bool tcp_paws_reject(tcb* tp, int rst)
{
    // The signed difference keeps the order right when the clock wraps: with ts_recent 0xffffffff
    // and rcv_tsval 5 it is 6, so the segment is newer. With 500 and 499 it is -1, so it is older
    // and goes on to the age test.
    if ((s32)(tp->rcv_tsval - tp->ts_recent) >= 0)
        return false;
    long now = xtime.tv_sec;
    // An older timestamp counts against a segment only while ts_recent is itself recent enough. A
    // RST must also fall within the TCP_PAWS_MSL limit, so that a stale timestamp does not block
    // it for as long as it would block data.
    return now < tp->ts_recent_when + TCP_PAWS_WINDOW && (!rst || now < tp->ts_recent_when + TCP_PAWS_MSL);
}
void tcp_pmtu_retransmit(sock*) {}
void tcp_save_route_metrics(sock*) {}
void tcp_space_callback(sock*) {}
void tcp_listen_space_callback(sock*) {}
void tcp_push_pending(sock*, unsigned) {}
void tcp_sack_mark(sock*, const u8*, int) {}
int tcp_ioctl(sock*, int, unsigned long)
{
    return -ENOIOCTLCMD;
}
int tcp_sendmsg(sock*, msghdr*, int)
{
    return -EPIPE;
}
int tcp_recvmsg(sock*, msghdr*, int, int, int, int*)
{
    return 0;
}
}
void lock_sock(sock*) {}
void release_sock(sock*) {}

namespace {

// Network order read as a little-endian number: the bytes in memory are 7f 00 00 01. /proc/net/tcp
// prints the same number, which is why its text shows 0100007F.
const u32 HOST = 0x0100007f; // 127.0.0.1 as stored
const u32 PEER = 0x0200007f; // 127.0.0.2

// Counter of a MIB array, both copies.
u32 mib(const u32* a, int words, int c)
{
    return a[c] + a[words + c];
}

// Ports and sequence numbers are in host order, and make_rx converts them. The tables fill this
// struct by position, so a new field belongs at the end or every row shifts.
struct Seg {
    u16 sport = 4000, dport = 80;
    u32 seq = 1000, ack = 0;
    u8 flags = TCPH_SYN;
    std::vector<u8> opts;
    // Number of payload bytes, all zero.
    int data = 0;
    bool bad_sum = false;
    rtable* rt = &local_rt;
};

// A received datagram as IPv4 input hands it on: data at the IP header,
// the transport header marked, the checksum not yet checked.
sk_buff* make_rx(const Seg& s)
{
    std::vector<u8> opts = s.opts;
    // The data offset counts 32-bit words, so options have to fill whole words. Zero is the
    // end-of-options kind and is ignored by a parser.
    while (opts.size() % 4)
        opts.push_back(0);
    int tcplen = 20 + (int)opts.size() + s.data;
    sk_buff* skb = alloc_skb(200 + (unsigned)tcplen, 0);
    skb_reserve(skb, 16);
    iphdr* iph = (iphdr*)skb_put(skb, 20);
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = PEER;
    iph->daddr = HOST;
    skb->network_hdr = (unsigned char*)iph;
    tcphdr* th = (tcphdr*)skb_put(skb, (unsigned)tcplen);
    memset(th, 0, (size_t)tcplen);
    skb->transport_hdr = (unsigned char*)th;
    th->source = net_htons(s.sport);
    th->dest = net_htons(s.dport);
    th->seq = net_htonl(s.seq);
    th->ack_seq = net_htonl(s.ack);
    // The header length in words sits in the upper four bits: 20 bytes of options give 40 / 4 =
    // 10, stored as 0xa0.
    th->doff_res = (u8)(((20 + opts.size()) / 4) << 4);
    th->flags = s.flags;
    th->window = net_htons(8192);
    memcpy(th + 1, opts.data(), opts.size());
    // Has to come after all other fields and the options are in place. The check field itself is
    // still zero from the memset, as the sum requires.
    th->check = csum_tcpudp_magic(PEER, HOST, (unsigned short)tcplen, IPPROTO_TCP, csum_partial(th, tcplen, 0));
    if (s.bad_sum)
        th->check ^= 0x5a5a;
    // The skb holds a reference to its route, so it is taken here before the pointer is stored.
    dst_get(&s.rt->dst);
    skb->dst = &s.rt->dst;
    return skb;
}

int receive(const Seg& s)
{
    sk_buff* skb = make_rx(s);
    // tcp_v4_rcv wants the length of the TCP part, so the 20-byte IP header comes off. It is read
    // before the call, since the segment belongs to tcp_v4_rcv afterwards.
    unsigned len = skb->len - 20;
    return tcp_v4_rcv(skb, (unsigned short)len);
}

sock* new_sock()
{
    sock* sk = new sock{};
    live["sock"]++;
    // The one reference belongs to the case, until it calls sk_free or the TCP code drops it.
    sk->refcnt = 1;
    sk->family = AF_INET;
    sk->type = SOCK_STREAM;
    sk->rcvbuf = sk->sndbuf = 65535;
    skb_queue_head_init(&sk->receive_queue);
    skb_queue_head_init(&sk->write_queue);
    skb_queue_head_init(&sk->error_queue);
    // Runs last, on a sock whose queues and buffer sizes are already set.
    tcp_v4_init_sock(sk);
    return sk;
}

// The tables, caches and routes, made once for every case (ctest runs
// each case in a process of its own).
void lab_init()
{
    static bool done;
    if (done)
    return;
    done = true;
    contig_page_data.zonelists[ALLOC_ATOMIC].mask = ALLOC_ATOMIC;
    skb_init();
    // The skb and TCP caches and tables must exist before new_sock is called below and before a
    // case allocates a segment.
    tcp_init();
    local_rt.rt_type = RTN_LOCAL;
    local_rt.rt_iif = 1;
    local_rt.rt_dst = PEER;
    local_rt.rt_src = HOST;
    local_rt.dst.pmtu = 16436;
    // The MTU less 40 bytes of IP and TCP headers. This is the MSS a SYN-ACK offers: 16396 is
    // 0x400c, the bytes 0x40, 0x0c checked in the listener case.
    local_rt.dst.advmss = 16396;
    // Large enough that uneven gets and puts do not bring a static route to zero and have it
    // destroyed.
    local_rt.dst.refcnt = 1000000;
    // Copied after the fields above are filled, so the type is the one difference.
    unicast_rt = local_rt;
    unicast_rt.rt_type = RTN_UNICAST;
    // The control socket: a sock of its own, never hashed.
    static socket ctl;
    ctl.sk = new_sock();
    tcp_control_socket = &ctl;
}

// Clears the log of sent segments and the engine counter for each case, but leaves hash tables,
// MIB counters, live and jiffies as they are. Cases therefore use different ports and measure
// those counters as differences.
struct TcpV4 : ::testing::Test {
    void SetUp() override
    {
        lab_init();
        seam::reset();
        task.thread.addr_limit = KERNEL_ADDR_LIMIT;
        seam::current_task = &task;
        sent.clear();
        engine_calls = 0;
    }
};

TEST_F(TcpV4, BootSizesTheTablesByMemory)
{
    // 16 MB: order 1.
    EXPECT_EQ(tcp_conn_hash_size, 512);
    EXPECT_EQ(tcp_port_hash_size, 1024);
    EXPECT_EQ(tcp_local_port_range[0], 2048);
    EXPECT_EQ(tcp_local_port_range[1], 4999);
    EXPECT_EQ(tcp_max_syn_backlog, 128);
}

// A closed port, by segment: what goes back.
TEST_F(TcpV4, ClosedPortAnswers)
{
    // The answer follows the reset rules. A segment with ACK gets a bare RST whose sequence number
    // is the acknowledged one, 5000. One without gets RST and ACK from sequence 0, acknowledging
    // all it occupied: 1000 + 1 for the SYN, or 7 + 10 data bytes + 1 for the FIN = 18. A RST is
    // never answered. The two bad checksums cover a 20-byte and a 220-byte segment.
    struct Row {
        const char* what;
        Seg seg;
        bool answered;
        u8 flags;
        u32 seq, ack;
    } rows[] = {
        {"syn", {4000, 81, 1000, 0, TCPH_SYN}, true, TCPH_RST | TCPH_ACK, 0, 1001},
        {"ack", {4000, 81, 1000, 5000, TCPH_ACK}, true, TCPH_RST, 5000, 0},
        {"data and fin", {4000, 81, 7, 0, TCPH_FIN, {}, 10}, true, TCPH_RST | TCPH_ACK, 0, 18},
        {"rst", {4000, 81, 7, 0, TCPH_RST}, false, 0, 0, 0},
        {"rst ack", {4000, 81, 7, 9, TCPH_RST | TCPH_ACK}, false, 0, 0, 0},
        {"not for a local route", {4000, 81, 1000, 0, TCPH_SYN, {}, 0, false, &unicast_rt}, false, 0, 0, 0},
        {"bad checksum", {4000, 81, 1000, 0, TCPH_SYN, {}, 0, true}, false, 0, 0, 0},
        {"bad checksum, long", {4000, 81, 1000, 0, TCPH_ACK, {}, 200, true}, false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        sent.clear();
        u32 rsts = mib(tcp_statistics, TCP_MIB_WORDS, TcpOutRsts);
        EXPECT_EQ(receive(r.seg), 0);
        ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.what;
        if (!r.answered)
            continue;
        const Sent& a = sent[0];
        EXPECT_EQ(a.th()->flags, r.flags) << r.what;
        EXPECT_EQ(a.seq(), r.seq) << r.what;
        // Without the ACK flag the acknowledgement field has no meaning, so it is left unchecked.
        if (r.flags & TCPH_ACK)
            EXPECT_EQ(a.ack(), r.ack) << r.what;
        EXPECT_EQ(net_ntohs(a.th()->source), r.seg.dport);
        EXPECT_EQ(net_ntohs(a.th()->dest), r.seg.sport);
        EXPECT_EQ(tcp_doff(a.th()), 5u);
        EXPECT_EQ(a.saddr, HOST);
        EXPECT_EQ(a.daddr, PEER);
        EXPECT_EQ(mib(tcp_statistics, TCP_MIB_WORDS, TcpOutRsts), rsts + 1);
    }
}

TEST_F(TcpV4, MalformedHeadersAreCountedAndDropped)
{
    u32 errs = mib(tcp_statistics, TCP_MIB_WORDS, TcpInErrs);
    // Transport length below a header.
    sk_buff* skb = make_rx({});
    EXPECT_EQ(tcp_v4_rcv(skb, 12), 0);
    // A data offset below 5 words, and one past the segment.
    for (u8 doff : {4, 15}) {
        // The default segment is a bare 20-byte header. An offset of 4 words claims 16 bytes, less
        // than a header; 15 words claim 60, more than the segment holds.
        skb = make_rx({});
        tcphdr* th = (tcphdr*)skb->transport_hdr;
        th->doff_res = (u8)(doff << 4);
        // The changed offset spoils the old checksum. It is computed again over a zeroed field, so
        // that the drop can only come from the offset and not from the sum.
        th->check = 0;
        th->check = csum_tcpudp_magic(PEER, HOST, 20, IPPROTO_TCP, csum_partial(th, 20, 0));
        EXPECT_EQ(tcp_v4_rcv(skb, 20), 0);
    }
    EXPECT_EQ(mib(tcp_statistics, TCP_MIB_WORDS, TcpInErrs), errs + 3);
    EXPECT_TRUE(sent.empty());
}

// Ephemeral ports: the search walks the range once from the rover.
TEST_F(TcpV4, EphemeralPortsWrapAndRunOut)
{
    int saved[2] = {tcp_local_port_range[0], tcp_local_port_range[1]};
    tcp_local_port_range[0] = 3000;
    tcp_local_port_range[1] = 3003;
    // The search starts one past the rover, so the first port handed out is 3003 and the next
    // wraps to 3000.
    tcp_port_rover = 3002;
    std::vector<sock*> socks;
    std::vector<int> got;
    for (int i = 0; i < 4; i++) {
        sock* sk = new_sock();
        ASSERT_EQ(tcp_v4_get_port(sk, 0), 0);
        got.push_back(sk->num);
        socks.push_back(sk);
    }
    EXPECT_EQ(got, (std::vector<int>{3003, 3000, 3001, 3002}));
    sock* extra = new_sock();
    // All four ports are taken, so the search returns 1 after one full round. That round brings
    // the rover back to 3002 and leaves the sock attached to no bucket.
    EXPECT_EQ(tcp_v4_get_port(extra, 0), 1);
    EXPECT_EQ(tcp_port_rover, 3002);
    EXPECT_EQ(extra->prev, nullptr);
    // A port given back is found again.
    tcp_port_release(socks[1]);
    // socks[1] held 3000. From rover 3002 the search finds 3003 taken, wraps, and stops at 3000.
    EXPECT_EQ(tcp_v4_get_port(extra, 0), 0);
    EXPECT_EQ(extra->num, 3000);
    // socks[1] was released above and goes through here again, so a release has to accept a sock
    // that holds no port. The bucket count must still come out at zero.
    for (sock* sk : socks)
        tcp_port_release(sk);
    tcp_port_release(extra);
    EXPECT_EQ(live["tcp_bind_bucket"], 0);
    tcp_local_port_range[0] = saved[0];
    tcp_local_port_range[1] = saved[1];
}

// Sharing a port: (first, second) -> may the second bind.
TEST_F(TcpV4, PortSharingRules)
{
    struct Side {
        u32 addr;
        u8 reuse;
        bool listen;
        int dev;
    };
    struct Row {
        const char* what;
        Side a, b;
        bool shared;
    } rows[] = {
        {"both plain", {0, 0, false, 0}, {0, 0, false, 0}, false},
        {"both reuse", {0, 1, false, 0}, {0, 1, false, 0}, true},
        {"reuse, first listens", {0, 1, true, 0}, {0, 1, false, 0}, false},
        // Only a listener already there keeps others out.
        {"reuse, second listens", {0, 1, false, 0}, {0, 1, true, 0}, true},
        {"reuse, both listen", {0, 1, true, 0}, {0, 1, true, 0}, false},
        {"addresses differ", {HOST, 0, false, 0}, {PEER, 0, false, 0}, true},
        {"one on any address", {HOST, 0, false, 0}, {0, 0, false, 0}, false},
        {"same address", {HOST, 0, false, 0}, {HOST, 0, false, 0}, false},
        {"other devices", {0, 0, false, 1}, {0, 0, false, 2}, true},
    };
    for (const Row& r : rows) {
        sock* a = new_sock();
        sock* b = new_sock();
        // Address, reuse flag, device and state are what the conflict test compares, so both socks
        // are filled in before either asks for the port.
        a->rcv_saddr = r.a.addr, a->reuse = r.a.reuse, a->bound_dev_if = r.a.dev;
        b->rcv_saddr = r.b.addr, b->reuse = r.b.reuse, b->bound_dev_if = r.b.dev;
        a->state = r.a.listen ? TCP_LISTEN : TCP_CLOSE;
        b->state = r.b.listen ? TCP_LISTEN : TCP_CLOSE;
        ASSERT_EQ(tcp_v4_get_port(a, 6000), 0) << r.what;
        int got = tcp_v4_get_port(b, 6000);
        EXPECT_EQ(got == 0, r.shared) << r.what;
        tcp_port_release(a);
        tcp_port_release(b);
        // With both released the bucket must be gone; otherwise port 6000 would carry its owners
        // into the next row.
        EXPECT_EQ(live["tcp_bind_bucket"], 0) << r.what;
        sk_free(a);
        sk_free(b);
    }
}

std::vector<u8> syn_opts_all()
{
    // MSS 1460 (0x05b4), SACK permitted, timestamps with value 77 and echo 0, one NOP for
    // alignment, window scale 2: 4 + 2 + 10 + 1 + 3 = 20 bytes.
    return {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 77, 0, 0, 0, 0, 1, 3, 3, 2};
}

// A listening sock for the length of a scope. A case may close sk and put another in its place;
// the destructor closes whichever is there at the end.
struct Listener {
    sock* sk;
    explicit Listener(u16 port)
    {
        sk = new_sock();
        sk->num = port;
        sk->max_ack_backlog = 5;
        EXPECT_EQ(tcp_listen_start(sk), 0);
    }
    ~Listener()
    {
        tcp_close(sk, 0);
    }
    tcp_listen_state* lopt() const { return tcp_sk(sk)->listen_state; }
};

TEST_F(TcpV4, ListenerAnswersASynWithItsOptions)
{
    Listener l(80);
    ASSERT_EQ(l.sk->state, TCP_LISTEN);
    // The peer's last connection had later timestamps (a peer may start
    // each connection's clock anywhere): no reason to refuse this one.
    static inet_peer peer;
    peer.peer_daddr = PEER;
    peer.tcp_ts = 100000;
    peer.tcp_ts_stamp = (u32)xtime.tv_sec;
    // The route is shared by all segments, so the peer has to be taken off again further down.
    local_rt.rt_peer = &peer;
    Seg syn;
    syn.opts = syn_opts_all();
    EXPECT_EQ(receive(syn), 0);
    ASSERT_EQ(sent.size(), 1u);
    const Sent& a = sent[0];
    EXPECT_EQ(a.th()->flags, TCPH_SYN | TCPH_ACK);
    EXPECT_EQ(a.seq(), next_isn);
    EXPECT_EQ(a.ack(), 1001u);
    EXPECT_EQ(net_ntohs(a.th()->source), 80);
    EXPECT_EQ(net_ntohs(a.th()->dest), 4000);
    // MSS, SACK permitted with timestamps (echoing the peer's 77), window scale.
    ASSERT_EQ(tcp_hdrlen(a.th()), 40u);
    const u8* o = a.tcp.data() + 20;
    // The MSS offered is this side's 16396, not the peer's 1460. Bytes 8 to 11 hold our own
    // timestamp and are skipped, and the value of the shift in byte 19 is not checked either.
    EXPECT_EQ(std::vector<u8>(o, o + 8), (std::vector<u8>{2, 4, 0x40, 0x0c, 4, 2, 8, 10}));
    EXPECT_EQ(std::vector<u8>(o + 12, o + 16), (std::vector<u8>{0, 0, 0, 77}));
    EXPECT_EQ(std::vector<u8>(o + 16, o + 19), (std::vector<u8>{1, 3, 3}));
    ASSERT_EQ(l.lopt()->qlen, 1);
    // The request hash takes the remote port in network order. With a single request, the head of
    // the slot is the one wanted.
    open_request* req = l.lopt()->slots[tcp_v4_request_hash(PEER, net_htons(4000))];
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->mss, 1460);
    EXPECT_TRUE(req->ts_on && req->sack_on && req->ws_on);
    EXPECT_EQ(req->snd_wnd_shift, 2);
    EXPECT_EQ(req->ts_recent, 77u);
    local_rt.rt_peer = nullptr;
    // Its next segment goes to the request.
    Seg ack{4000, 80, 1001, next_isn + 1, TCPH_ACK};
    engine_calls = 0;
    receive(ack);
    EXPECT_EQ(engine_calls, 1);

    // /proc/net/tcp: the header, the listener, its request with the same sl.
    static char buf[4096];
    char* start;
    // Each line is padded to 128 characters, so offsets into the file translate directly into line
    // numbers.
    int n = tcp_get_info(buf, &start, 0, sizeof buf);
    ASSERT_EQ(n, 3 * 128);
    EXPECT_EQ(start, buf);
    std::string text(buf, (size_t)n);
    EXPECT_EQ(text.substr(0, 5), "  sl ");
    EXPECT_EQ(text.substr(128, 41), "   0: 00000000:0050 00000000:0000 0A 0000");
    EXPECT_EQ(text.substr(256, 36), "   0: 0100007F:0050 0200007F:0FA0 03");
    for (int line = 0; line < 3; line++)
        EXPECT_EQ(text[(size_t)line * 128 + 127], '\n');
    // Read from an offset inside the second line: the rest of that line.
    n = tcp_get_info(buf, &start, 200, 100);
    // The second line covers bytes 128 to 255, so from offset 200 there are 256 - 200 = 56 left,
    // although 100 were asked for.
    EXPECT_EQ(n, 56);
    EXPECT_EQ(std::string(start, 56), std::string(text, 200, 56));
}

TEST_F(TcpV4, ListenerDropsSynsBeyondItsRequestTable)
{
    Listener l(81);
    int limit = 1 << l.lopt()->qlen_limit_log;
    EXPECT_EQ(limit, 128);
    u32 fails = mib(tcp_statistics, TCP_MIB_WORDS, TcpAttemptFails);
    for (int i = 0; i < limit + 20; i++) {
        Seg syn;
        syn.dport = 81;
        // A different source port each time makes each SYN a new request and not a retransmission
        // of an earlier one.
        syn.sport = (u16)(10000 + i);
        receive(syn);
    }
    EXPECT_EQ(l.lopt()->qlen, limit);
    EXPECT_EQ((int)sent.size(), limit);
    // The 20 SYNs past the limit get no answer, and each adds one to the failed attempts.
    EXPECT_EQ(mib(tcp_statistics, TCP_MIB_WORDS, TcpAttemptFails), fails + 20);
    // Closing the listener frees every request.
    int before = live["tcp_open_request"];
    tcp_close(l.sk, 0);
    // The first sock is gone after the close, so a fresh listener takes its place for the
    // destructor. Listening on 81 again also shows that the close gave the port back.
    l.sk = new_sock();
    l.sk->num = 81;
    EXPECT_EQ(tcp_listen_start(l.sk), 0);
    EXPECT_EQ(live["tcp_open_request"], before - limit);
}

// A connection handed to a TIME-WAIT record.
struct TimeWait {
    // Not owned. It dangles once the record is killed, so cases that end the record look at live
    // or the hash afterwards.
    tcp_tw_bucket* tw;
    TimeWait(int substate, u16 lport, u16 rport, bool with_ts, sock* listener = nullptr)
    {
        sock* sk = new_sock();
        sk->saddr = sk->rcv_saddr = HOST;
        sk->daddr = PEER;
        sk->dport = net_htons(rport);
        sk->sport = net_htons(lport);
        sk->sock_socket = nullptr;
        // Lets a later sock that also has reuse set join the port beside the record.
        sk->reuse = 1;
        if (listener) { // a child shares its listener's port
            sk->num = lport;
            tcp_port_inherit(listener, sk);
        } else {
            EXPECT_EQ(tcp_v4_get_port(sk, lport), 0);
        }
        sk->state = TCP_ESTABLISHED;
        tcp_v4_hash(sk);
        tcb* tp = tcp_sk(sk);
        // The base for all expected answers: the peer's next byte is 5000, ours is 9000, and 4000
        // bytes of window are on offer from 5000.
        tp->rcv_nxt = 5000;
        tp->snd_nxt = 9000;
        tp->rcv_wnd = 4000;
        tp->rcv_adv_base = 5000;
        tp->peer_isn = 4000;
        if (with_ts) {
            tp->ts_recent = 500;
            tp->ts_recent_when = (int)xtime.tv_sec;
        }
        sk->dead = 1;
        // A dead sock has no user left and counts as an orphan. The count is raised by hand
        // because no tcp_close ran.
        tcp_orphans++;
        // tcp_time_wait gives up the sock, so its hash slot has to be saved first.
        int slot = sk->hashent;
        tcp_time_wait(sk, substate, substate == TCP_FIN_WAIT2 ? 6000 : 0);
        // TIME-WAIT records live in the second half of the table, tcp_conn_hash_size buckets past
        // the connection's own slot. The new record is taken from the head of that chain.
        tw = (tcp_tw_bucket*)tcp_conn_hash[slot + tcp_conn_hash_size].chain;
    }
};

TEST_F(TcpV4, TimeWaitAnswersLateSegments)
{
    TimeWait t(TCP_TIME_WAIT, 82, 4001, false);
    ASSERT_NE(t.tw, nullptr);
    EXPECT_EQ(t.tw->state, TCP_TIME_WAIT);
    EXPECT_EQ(t.tw->rcv_wnd, 4000u);
    int tw_live = live["tcp_tw_bucket"];
    // A retransmitted FIN: the ACK of the record.
    receive({4001, 82, 4999, 9000, TCPH_FIN | TCPH_ACK});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags, TCPH_ACK);
    EXPECT_EQ(sent[0].seq(), 9000u);
    EXPECT_EQ(sent[0].ack(), 5000u);
    EXPECT_EQ(net_ntohs(sent[0].th()->window), 4000);
    // /proc shows it as state 06 with timer kind 3.
    static char buf[8192];
    char* start;
    int n = tcp_get_info(buf, &start, 0, sizeof buf);
    std::string text(buf, (size_t)n);
    // 0052 is port 82 and 0FA1 is 4001, both in hex.
    EXPECT_NE(text.find("0100007F:0052 0200007F:0FA1 06 00000000:00000000 03:"), std::string::npos) << text;
    // A RST at rcv_nxt ends it.
    sent.clear();
    receive({4001, 82, 5000, 0, TCPH_RST});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(live["tcp_tw_bucket"], tw_live - 1);
    // Now the port is closed.
    receive({4001, 82, 5000, 0, TCPH_SYN});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags, TCPH_RST | TCPH_ACK);
}

TEST_F(TcpV4, TimeWaitHandsANewSynToTheListener)
{
    Listener l(83);
    // Declared after the listener because the child inherits its port.
    TimeWait t(TCP_TIME_WAIT, 83, 4002, false, l.sk);
    int tw_live = live["tcp_tw_bucket"];
    // Sequence 6000 is beyond the record's rcv_nxt of 5000, so this cannot be an old duplicate.
    // The record gives way and the SYN opens a request with the listener.
    receive({4002, 83, 6000, 0, TCPH_SYN});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags, TCPH_SYN | TCPH_ACK);
    EXPECT_EQ(sent[0].seq(), 9002u); // the record's snd_nxt + 2
    EXPECT_EQ(live["tcp_tw_bucket"], tw_live - 1);
    EXPECT_EQ(l.lopt()->qlen, 1);
}

TEST_F(TcpV4, FinWait2RecordResetsDataAndTakesTheFin)
{
    TimeWait t(TCP_FIN_WAIT2, 84, 4003, false);
    ASSERT_EQ(t.tw->tw_state, TCP_FIN_WAIT2);
    // The FIN sits exactly at rcv_nxt and uses one sequence number, so the acknowledgement is
    // 5001. The same record then changes to TIME-WAIT.
    receive({4003, 84, 5000, 9000, TCPH_FIN | TCPH_ACK});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags, TCPH_ACK);
    EXPECT_EQ(sent[0].ack(), 5001u);
    EXPECT_EQ(t.tw->tw_state, TCP_TIME_WAIT);

    TimeWait d(TCP_FIN_WAIT2, 85, 4004, false);
    int tw_live = live["tcp_tw_bucket"];
    sent.clear();
    Seg data{4004, 85, 5000, 9000, TCPH_ACK, {}, 10};
    receive(data);
    // The record is gone and the segment is answered as for no socket.
    EXPECT_EQ(live["tcp_tw_bucket"], tw_live - 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags, TCPH_RST);
    // A bare RST takes its sequence number from the ACK field of the segment it answers.
    EXPECT_EQ(sent[0].seq(), 9000u);
}

TEST_F(TcpV4, ConnectReusesATimeWaitTupleOnlyWithATimestamp)
{
    for (bool with_ts : {false, true}) {
        // The bool adds 0 or 1, so the two rounds use ports 86 and 87 and do not meet each other's
        // record.
        TimeWait t(TCP_TIME_WAIT, 86 + with_ts, 4010, with_ts);
        sock* sk = new_sock();
        sk->saddr = sk->rcv_saddr = HOST;
        sk->daddr = PEER;
        sk->dport = net_htons(4010);
        sk->reuse = 1;
        // Joins the port beside the record: not the only owner.
        ASSERT_EQ(tcp_v4_get_port(sk, (u16)(86 + with_ts)), 0);
        sk->state = TCP_SYN_SENT;
        int before = live["tcp_tw_bucket"];
        int r = tcp_v4_hash_connecting(sk);
        if (!with_ts) {
            EXPECT_EQ(r, -EADDRNOTAVAIL);
        } else {
            EXPECT_EQ(r, 0);
            // Two past the record's snd_nxt of 9000, so the new connection's numbers lie beyond
            // those of the old one.
            EXPECT_EQ(tcp_sk(sk)->queue_end_seq, 9002u);
            EXPECT_EQ(live["tcp_tw_bucket"], before - 1);
            // Only on this path was the sock hashed; the refused one has nothing to undo but its
            // port.
            tcp_unhash(sk);
        }
        tcp_port_release(sk);
    }
}

// Whether a TIME-WAIT record of the four-tuple is in the hash.
bool tw_hashed(u16 lport, u16 rport)
{
    // The local port is passed in host order and the remote one in network order, matching what
    // num and dport hold.
    int h = tcp_conn_hashfn(HOST, lport, PEER, net_htons(rport));
    // Records are chained as socks and share the fields read here, so the walk needs no cast. It
    // looks by tuple because a pointer to a killed record could not be followed.
    for (sock* s = tcp_conn_hash[h + tcp_conn_hash_size].chain; s; s = s->next)
        if (s->num == lport && s->dport == net_htons(rport))
            return true;
    return false;
}

// Death row and calendar: where a wait lands and when it ends.
TEST_F(TcpV4, TimeWaitScheduleSlots)
{
    TimeWait t(TCP_TIME_WAIT, 90, 4020, false);
    EXPECT_EQ(t.tw->expires, (u32)jiffies + 6000);
    // Seven death-row slots ahead: alive after 7 kills, dead at the 8th.
    for (int i = 0; i < 7; i++)
        tcp_twkill(0);
    EXPECT_TRUE(tw_hashed(90, 4020));
    tcp_twkill(0);
    EXPECT_FALSE(tw_hashed(90, 4020));

    // 350 ticks: calendar slot 22, 352 ticks.
    TimeWait c(TCP_TIME_WAIT, 91, 4021, false);
    // Calendar slots are 16 ticks wide and a wait is rounded up: 350 / 16 is a little under 22,
    // and 22 * 16 = 352. The tick at 351 must therefore spare the record and the one at 352 must
    // kill it.
    tcp_tw_arm(c.tw, 350);
    EXPECT_EQ(c.tw->expires, (u32)jiffies + 352);
    jiffies = jiffies + 351;
    tcp_twcal_tick(0);
    EXPECT_TRUE(tw_hashed(91, 4021));
    jiffies = jiffies + 1;
    tcp_twcal_tick(0);
    EXPECT_FALSE(tw_hashed(91, 4021));
}

TEST_F(TcpV4, TimeWaitLimitLeavesNoRecord)
{
    int saved = tcp_timewait_limit;
    // The limit is set to the present count, so the next record would be one too many. The
    // connection then closes without a record, and t.tw must not be used.
    tcp_timewait_limit = tcp_timewait_count;
    int before = live["tcp_tw_bucket"];
    TimeWait t(TCP_TIME_WAIT, 92, 4030, false);
    EXPECT_EQ(live["tcp_tw_bucket"], before);
    EXPECT_NE(seam::log.find("TCP: time wait bucket table overflow"), std::string::npos);
    tcp_timewait_limit = saved;
}

TEST(TcpOutput, InitialWindowSelection)
{
    // The space is cut to whole segments: 32768 holds 22 of 1460, which is 32120. 131072 becomes
    // 89 * 1460 = 129940, which one shift brings under 65536; the limit is then 65535 << 1 =
    // 131070. The first window stops at 32767. A space smaller than one segment is used as it is.
    const struct {
        u32 space, mss;
        int scaling;
        u32 wnd, limit;
        u8 shift;
    } rows[] = {
        {32768, 1460, 1, 32120, 65535, 0},
        {131072, 1460, 1, 32767, 131070, 1},
        {131072, 1460, 0, 32767, 65535, 0},
        {1000, 1460, 1, 1000, 65535, 0},
    };
    for (auto& r : rows) {
        u32 wnd = 0, limit = 0;
        // Starts from a value no row expects, so a shift that was never written would show.
        u8 shift = 9;
        tcp_select_initial_window(r.space, r.mss, &wnd, &limit, &shift, r.scaling);
        EXPECT_EQ(wnd, r.wnd) << r.space;
        EXPECT_EQ(limit, r.limit) << r.space;
        EXPECT_EQ(shift, r.shift) << r.space;
    }
}

TEST(TcpOutput, MssFromThePathMtu)
{
    sock sk{};
    tcb* tp = tcp_sk(&sk);
    tp->af_ops = &ipv4_tcp_af_ops;
    tp->base_hdr_len = 32;
    tp->mss_limit = 1460;
    // 1500 less 40 bytes of IP and TCP headers is 1460, and the 12 bytes of options in
    // base_hdr_len leave 1448. The peer's limit is applied before the options come off, so 536
    // gives 524 below.
    EXPECT_EQ(tcp_set_mss_for_pmtu(&sk, 1500), 1448);
    tp->mss_limit = 536;
    EXPECT_EQ(tcp_set_mss_for_pmtu(&sk, 1500), 524);
    tp->base_hdr_len = 20;
    EXPECT_EQ(tcp_set_mss_for_pmtu(&sk, 40), 48); // the least
    tp->mss_limit = 1460;
    tp->snd_wnd_max = 1000; // at most half the largest window seen
    EXPECT_EQ(tcp_set_mss_for_pmtu(&sk, 1500), 500);
    EXPECT_EQ(tp->pmtu_seen, 1500u);
}

TEST(TcpOutput, SynOptionLayouts)
{
    // The options fill whole 32-bit words. Where timestamps or SACK permitted stand alone, two
    // NOPs make up the missing bytes; together they need none. The window scale takes one NOP
    // before its three bytes.
    const struct {
        int ts, sack, ws;
        std::vector<u8> bytes;
    } rows[] = {
        {0, 0, 0, {2, 4, 5, 0xb4}},
        {1, 1, 0, {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
        {1, 0, 0, {2, 4, 5, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
        {0, 1, 0, {2, 4, 5, 0xb4, 1, 1, 4, 2}},
        {1, 1, 1, {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 3, 3, 7}},
        {0, 1, 1, {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
    };
    for (auto& r : rows) {
        u8 buf[40];
        int n = tcp_syn_build_options(buf, 1460, r.ts, r.sack, r.ws, 7, 1, 2);
        EXPECT_EQ(std::vector<u8>(buf, buf + n), r.bytes) << r.ts << r.sack << r.ws;
        // What this system sends, it parses back.
        std::vector<u8> seg(20, 0);
        seg.insert(seg.end(), buf, buf + n);
        seg[12] = (u8)((seg.size() / 4) << 4);
        // MSS, SACK permitted and window scale count only in a SYN, so the parser has to see the
        // flag.
        seg[13] = TCPH_SYN;
        tcb tp{};
        tcp_parse_options(nullptr, (const tcphdr*)seg.data(), &tp);
        EXPECT_EQ(tp.mss_limit, 1460);
        EXPECT_EQ(tp.ts_on, r.ts);
        EXPECT_EQ(tp.sack_on, r.sack);
        EXPECT_EQ(tp.ws_on, r.ws);
    }
}

TEST(TcpOutput, SackBlocksAfterTheTimestamps)
{
    tcb tp{};
    tp.ts_on = 1;
    tp.ts_recent = 0x01020304;
    tp.sack_on = 1;
    tp.sack_count = 2;
    tp.sack_blocks[0] = {100, 200};
    tp.sack_blocks[1] = {300, 400};
    u8 buf[64];
    int n = tcp_build_options(buf, &tp, 9);
    // Timestamps with two NOPs take 12 bytes, the SACK head with two NOPs takes 4, and two blocks
    // take 8 each. The length byte of the SACK option is 2 + 2 * 8 = 18.
    ASSERT_EQ(n, 12 + 4 + 16);
    EXPECT_EQ(std::vector<u8>(buf, buf + 16),
              (std::vector<u8>{1, 1, 8, 10, 0, 0, 0, 9, 1, 2, 3, 4, 1, 1, 5, 18}));
    // Edges are written in network order, so small values show in the last byte of each four.
    EXPECT_EQ(buf[16 + 3], 100);
    EXPECT_EQ(buf[16 + 7], 200);
}

struct Sender : ::testing::Test {
    sock* sk;
    void SetUp() override
    {
        lab_init();
        sent.clear();
        sk = new_sock();
        sk->state = TCP_ESTABLISHED;
        tcb* tp = tcp_sk(sk);
        // 20 bytes of header and 12 of timestamps. This and mss_limit must be set before
        // tcp_set_mss_for_pmtu, which works out 1448 from them.
        tp->base_hdr_len = 32;
        tp->ts_on = 1;
        tp->mss_limit = 1460;
        tcp_set_mss_for_pmtu(sk, 1500);
        tp->snd_una = tp->snd_nxt = tp->snd_small_end = 1;
        tp->queue_end_seq = 1;
        tp->snd_wnd = 65535;
        // Wide enough, with the send window, that neither holds a segment back unless a case
        // lowers it.
        tp->snd_cwnd = 10;
        tp->rcv_wnd_limit = 65535;
        tp->peer_mss_est = 536;
        tp->last_send_time = (u32)jiffies;
    }
    // A segment as a write makes it, with room to grow.
    sk_buff* segment(int len, u8 flags = TCPH_ACK, int room = 1448)
    {
        tcb* tp = tcp_sk(sk);
        sk_buff* skb = sock_wmalloc(sk, (unsigned long)(len + TCP_CTL_ALLOC - 16 + room), 1, 0);
        skb_reserve(skb, TCP_CTL_RESERVE);
        memset(skb_put(skb, (unsigned)len), 'x', (size_t)len);
        skb->csum = csum_partial(skb->data, len, 0);
        tcp_seg_cb* cb = TCP_SKB_CB(skb);
        *cb = tcp_seg_cb{};
        cb->flags = flags;
        // The number is read but not moved on here, so a segment has to be queued before the next
        // one is made; otherwise the two would overlap.
        cb->seq = tp->queue_end_seq;
        // A FIN uses one sequence number although it adds no byte.
        cb->end_seq = cb->seq + (u32)len + ((flags & TCPH_FIN) ? 1 : 0);
        return skb;
    }
    std::vector<int> payloads() const
    {
        std::vector<int> v;
        for (const Sent& s : sent)
            v.push_back((int)s.tcp.size() - (int)tcp_hdrlen(s.th()));
        return v;
    }
};

TEST_F(Sender, QueuedSegmentLeavesInMssPieces)
{
    // The third argument asks for the segment to be held, which is why nothing has left until
    // tcp_xmit_queued runs.
    tcp_queue_and_send(sk, segment(3000), 1, tcp_current_mss(sk));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tcp_xmit_queued(sk), 0);
    // 3000 = 1448 + 1448 + 104. The single buffer is split as it goes out, and the pieces stay on
    // the write queue until they are acknowledged.
    EXPECT_EQ(payloads(), (std::vector<int>{1448, 1448, 104}));
    tcb* tp = tcp_sk(sk);
    EXPECT_EQ(tp->snd_nxt, 3001u);
    EXPECT_EQ(tp->segs_out, 3u);
    EXPECT_EQ(tp->first_unsent, nullptr);
    EXPECT_EQ(skb_queue_len(&sk->write_queue), 3u);
    // Every segment carries the timestamps, 32-byte headers.
    for (const Sent& s : sent)
        EXPECT_EQ(tcp_hdrlen(s.th()), 32u);
}

TEST_F(Sender, NagleHoldsASecondSmallSegment)
{
    tcb* tp = tcp_sk(sk);
    unsigned mss = tcp_current_mss(sk);
    // Nothing is in flight yet, so even a small segment may leave at once.
    tcp_queue_and_send(sk, segment(100), 0, mss);
    // One that can hardly grow goes while the first is unacknowledged.
    tcp_queue_and_send(sk, segment(100, TCPH_ACK, 0), 0, mss);
    EXPECT_EQ(payloads(), (std::vector<int>{100, 100}));
    // This one still has room for 1448 more bytes, so it waits for more data or an
    // acknowledgement.
    tcp_queue_and_send(sk, segment(100), 0, mss);
    EXPECT_EQ(payloads(), (std::vector<int>{100, 100}));
    EXPECT_NE(tp->first_unsent, nullptr);
    // Nagle off: it goes.
    tp->nagle_mode = 1;
    tcp_xmit_queued(sk);
    EXPECT_EQ(payloads(), (std::vector<int>{100, 100, 100}));
}

TEST_F(Sender, CorkedPartialWaitsButAFinGoes)
{
    tcb* tp = tcp_sk(sk);
    // Mode 2 is the cork: a partial segment waits even with nothing in flight.
    tp->nagle_mode = 2;
    unsigned mss = tcp_current_mss(sk);
    tcp_queue_and_send(sk, segment(100), 0, mss);
    EXPECT_TRUE(sent.empty());
    // A full congestion window holds data but not the FIN.
    tp->snd_cwnd = 0;
    tcp_queue_fin(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].th()->flags & TCPH_FIN, TCPH_FIN);
    // The FIN joins the waiting 100-byte segment, so one segment leaves and not two.
    EXPECT_EQ(payloads(), (std::vector<int>{100}));
}

TEST_F(Sender, OfferedWindowNeverShrinks)
{
    tcb* tp = tcp_sk(sk);
    tp->rcv_nxt = 1000;
    tp->rcv_adv_base = 1000;
    // The peer has been promised everything up to 1000 + 20000 = 21000. Taking that edge back
    // could make bytes already sent fall outside the window, so it is kept: at rcv_nxt 6000 the
    // offer is 21000 - 6000 = 15000.
    tp->rcv_wnd = 20000;
    sk->rmem_alloc = sk->rcvbuf; // no room left: the choice would be 0
    tcp_ack_now(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(net_ntohs(sent[0].th()->window), 20000);
    // After 5000 more bytes, what is left of the old offer.
    tp->rcv_nxt = 6000;
    sent.clear();
    tcp_ack_now(sk);
    EXPECT_EQ(net_ntohs(sent[0].th()->window), 15000);
    sk->rmem_alloc = 0;
}

// An ICMP error quoting one of our segments: type, code, and the quoted
// IP header (ihl words) and 8 bytes of TCP.
void icmp_error(int type, int code, int ihl, u16 sport, u16 dport, u32 seq, int quoted)
{
    static u8 icmp[8];
    static u8 q[64];
    memset(q, 0, sizeof q);
    icmp[0] = (u8)type;
    icmp[1] = (u8)code;
    iphdr* iph = (iphdr*)q;
    iph->ihl = (u8)ihl;
    iph->version = 4;
    iph->saddr = HOST;
    iph->daddr = PEER;
    // Placed where ihl says the header ends. With ihl 1 that is byte 4, on top of the IP fields,
    // which does no harm because such a quote is refused for its length.
    tcphdr* th = (tcphdr*)(q + ihl * 4);
    th->source = net_htons(sport);
    th->dest = net_htons(dport);
    th->seq = net_htonl(seq);
    th->flags = TCPH_SYN;
    // An empty buffer that carries just the pointer to the ICMP header; the quoted packet and its
    // length are passed separately.
    sk_buff skb{};
    skb.transport_hdr = icmp;
    tcp_v4_err(&skb, q, quoted);
}

void note_error(sock*) {}

TEST_F(TcpV4, IcmpErrorsByQuote)
{
    u32 in_errors = mib(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors);
    // A quoted header claiming fewer than 20 bytes, one cut short, one for
    // no connection: counted, nothing else.
    icmp_error(3, 3, 1, 3000, 5000, 1, 12);
    icmp_error(3, 3, 5, 3000, 5000, 1, 20);
    icmp_error(3, 3, 5, 3000, 5000, 1, 28);
    EXPECT_EQ(mib(icmp_statistics, ICMP_MIB_WORDS, IcmpInErrors), in_errors + 3);

    // A connection being opened: port unreachable ends it.
    sock* sk = new_sock();
    sk->saddr = sk->rcv_saddr = HOST;
    sk->daddr = PEER;
    sk->dport = net_htons(5000);
    // Ending the connection reports through these callbacks, so they need a function even if it
    // does nothing.
    sk->error_report = note_error;
    sk->state_change = note_error;
    ASSERT_EQ(tcp_v4_get_port(sk, 3000), 0);
    sk->state = TCP_SYN_SENT;
    tcp_v4_hash(sk);
    tcb* tp = tcp_sk(sk);
    // One sequence number, the SYN's, is outstanding. A quote of 500 is nothing this connection
    // has in flight and is ignored; a quote of 100 is its SYN and is believed.
    tp->snd_una = 100;
    tp->snd_nxt = 101;
    icmp_error(3, 3, 5, 3000, 5000, 500, 28); // outside the send window
    EXPECT_EQ(sk->state, TCP_SYN_SENT);
    icmp_error(3, 3, 5, 3000, 5000, 100, 28);
    EXPECT_EQ(sk->state, TCP_CLOSE);
    EXPECT_EQ(sk->err, ECONNREFUSED);
    tcp_port_release(sk);
}

} // namespace

