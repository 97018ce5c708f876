/* IPv4 datagrams over lo as a program sees them: UDP datagrams past the
 * device's MTU leave as fragments and come back whole, byte for byte
 * (the counters of /proc/net/snmp say so); the receive control messages
 * (packet info, TTL, TOS, options as received); record route set with
 * IP_OPTIONS and seen by the receiver; IP_MTU of a connected socket; a
 * closed port's unreachable on the error queue (MSG_ERRQUEUE, the ICMP
 * origin, the offender, the destination as the name) and as ECONNREFUSED;
 * a datagram too big for a socket that never fragments, refused with
 * EMSGSIZE and reported with the MTU. */
#include <abi/in.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
/* The sizes below are built on this value, and connected_mtu() checks that the kernel reports the
   same. With 20 bytes of IP header and 8 of UDP, the largest payload that fits in one packet is
   3896. */
#define LO_MTU 3924

static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static const unsigned LOOPBACK = 0x0100007f; /* 127.0.0.1 as it lies in memory */

/* Takes the port in host order and swaps it here, so callers pass plain numbers. */
static struct sockaddr_in lo_port(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LOOPBACK;
    return a;
}

static long udp_bound(unsigned short port)
{
    /* The caller owns the descriptor and closes it. A failed bind is recorded by the check, but
       the descriptor is still returned. */
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = lo_port(port);
    CHECK_EQ(bind(s, P(&a), sizeof(a)), 0);
    return s;
}

/* An IP counter of /proc/net/snmp by name. */
static long ip_counter(const char* name)
{
    if (read_text("/proc/net/snmp") <= 0)
        return -1;
    const char* head = line_of(text, "Ip: Forwarding");
    /* Header and values both start with "Ip: ", so the value line is told apart by its first
       number, the forwarding state, which is 1 or 2. */
    const char* vals = line_of(text, "Ip: 1") ? line_of(text, "Ip: 1") : line_of(text, "Ip: 2");
    if (!head || !vals)
        return -1;
    size_t n = strlen(name);
    /* the field's index in the header line, then the same field's value */
    int field = 0;
    /* Counts blanks to number the fields: in "Ip: Forwarding DefaultTTL" the name DefaultTTL is
       field 2. The character after the name must be a blank or newline, so a name that merely
       begins another does not match. */
    for (const char* p = head; *p && *p != '\n'; p++) {
        if (*p == ' ') {
            field++;
            if (!strncmp(p + 1, name, n) && (p[1 + n] == ' ' || p[1 + n] == '\n'))
                break;
        }
    }
    const char* v = vals;
    /* Passes the same number of blanks in the value line and stops just behind the last one: for
       field 2 of "Ip: 2 64" that is at 64. */
    for (int f = 0; f < field && *v && *v != '\n'; v++)
        if (*v == ' ')
            f++;
    const char* end;
    return strtol10(v, &end);
}

/* Static because two 64 KB arrays are a heavy load for a stack; out is also the payload source in
   too_big_without_fragments(). */
static unsigned char out[65536], in[65536];

static void fragments_come_back_whole(void)
{
    /* Covers the empty datagram, both sides of the 1500-byte packet limit (1472 + 28), and both
       sides of lo's own limit, 3896 and 3897. */
    static const long sizes[] = {0, 1, 1472, 1473, LO_MTU - 28, LO_MTU - 27, 8192, 30000};
    long rx = udp_bound(6001), tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = lo_port(6001);
    /* Counters run on from earlier traffic, so only the differences from these starting values are
       compared. */
    long creates = ip_counter("FragCreates"), reasm = ip_counter("ReasmOKs");
    CHECK(creates >= 0 && reasm >= 0);
    int rcvbuf = 200000;
    /* Raised before any traffic so that the large datagrams find room in the receive queue. */
    CHECK_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, P(&rcvbuf), 4), 0);
    long pieces = 0, whole = 0;
    for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        long n = sizes[i];
        /* Adding i shifts the pattern for each size, so data left from the previous datagram would
           not compare equal. */
        for (long k = 0; k < n; k++)
            out[k] = (unsigned char)(k * 13 + i);
        CHECK_EQ(sendto(tx, P(out), n, 0, P(&to), sizeof(to)), n);
        struct sockaddr_in from;
        int flen = sizeof(from);
        /* Wipes the earlier payload, so the comparison can only succeed on bytes that this receive
           delivered. */
        memset(in, 0, (size_t)n + 1);
        CHECK_EQ(recvfrom(rx, P(in), sizeof(in), MSG_DONTWAIT, P(&from), P(&flen)), n);
        CHECK_EQ(memcmp(in, out, (size_t)n), 0);
        CHECK_EQ(from.sin_addr.s_addr, LOOPBACK);
        /* 3896 + 28 is exactly 3924 and goes out in one packet; 3897 makes 3925 and has to be
           split. */
        if (n + 28 > LO_MTU) {
            /* payloads of 3896 bytes a piece, 8-byte aligned: (MTU - 20) & ~7 */
            pieces += (n + 8 + 3895) / 3896;
            whole++;
        }
    }
    /* The largest datagram: 17 pieces, rebuilt (and left unread). */
    CHECK_EQ(sendto(tx, P(out), 65507, 0, P(&to), sizeof(to)), 65507);
    pieces += 17;
    whole++;
    /* The sizes 3897, 8192 and 30000 add 2, 3 and 8 pieces, and the largest datagram 17, so 30
       pieces and 4 rebuilt datagrams are expected. */
    CHECK_EQ(ip_counter("FragCreates") - creates, pieces);
    CHECK_EQ(ip_counter("ReasmOKs") - reasm, whole);
    /* one byte past the largest datagram */
    CHECK_ERR(sendto(tx, P(out), 65508, 0, P(&to), sizeof(to)), EMSGSIZE);
    close_fd(rx);
    close_fd(tx);
}

static const struct cmsghdr* find_cmsg(const struct msghdr* m, int type)
{
    /* Walks the control buffer entry by entry and returns a pointer into it, valid only as long as
       the caller's buffer. Null means that no IP-level entry of this type was found. */
    const unsigned char* p = (const unsigned char*)m->msg_control;
    unsigned long left = m->msg_controllen;
    while (left >= sizeof(struct cmsghdr)) {
        const struct cmsghdr* c = (const struct cmsghdr*)p;
        /* A length below the header size could stall the walk, and one beyond the remaining bytes
           would lead outside the buffer, so either ends the search. */
        if (c->cmsg_len < sizeof(struct cmsghdr) || c->cmsg_len > left)
            return 0;
        if (c->cmsg_level == SOL_IP && c->cmsg_type == type)
            return c;
        unsigned long step = CMSG_ALIGN(c->cmsg_len);
        /* The last entry's padding may reach past the end. Stopping here keeps the unsigned left
           from wrapping round to a huge value. */
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}

static void control_messages(void)
{
    long rx = udp_bound(6002), tx = socket(AF_INET, SOCK_DGRAM, 0);
    /* A TTL of 9 and a TOS of 0x10 are not the defaults, so seeing them at the receiver shows that
       they came from the sender's options. */
    int on = 1, ttl = 9, tos = 0x10;
    CHECK_EQ(setsockopt(rx, SOL_IP, IP_PKTINFO, P(&on), 4), 0);
    CHECK_EQ(setsockopt(rx, SOL_IP, IP_RECVTTL, P(&on), 4), 0);
    CHECK_EQ(setsockopt(rx, SOL_IP, IP_RECVTOS, P(&on), 4), 0);
    CHECK_EQ(setsockopt(rx, SOL_IP, IP_RECVOPTS, P(&on), 4), 0);
    CHECK_EQ(setsockopt(tx, SOL_IP, IP_TTL, P(&ttl), 4), 0);
    CHECK_EQ(setsockopt(tx, SOL_IP, IP_TOS, P(&tos), 4), 0);
    /* record route with three empty slots */
    unsigned char rr[16] = {7, 15, 4};
    CHECK_EQ(setsockopt(tx, SOL_IP, IP_OPTIONS, P(rr), 15), 0);
    unsigned char back[40];
    int blen = sizeof(back);
    CHECK_EQ(getsockopt(tx, SOL_IP, IP_OPTIONS, P(back), P(&blen)), 0);
    /* 15 bytes were set, but IP options fill whole 4-byte words, so 16 come back; the zero at the
       end of rr matches the padding. */
    CHECK_EQ(blen, 16);
    CHECK_EQ(memcmp(back, rr, 16), 0);

    struct sockaddr_in to = lo_port(6002);
    CHECK_EQ(sendto(tx, P("hello"), 5, 0, P(&to), sizeof(to)), 5);
    char data[16];
    struct iovec iov = {data, sizeof(data)};
    unsigned char ctl[256];
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    CHECK_EQ(recvmsg(rx, P(&m), MSG_DONTWAIT), 5);
    CHECK_EQ(m.msg_flags & MSG_CTRUNC, 0);
    const struct cmsghdr* c = find_cmsg(&m, IP_PKTINFO);
    CHECK(c != 0);
    if (c) {
        struct ip_pktinfo_record pi;
        memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(pi)));
        CHECK_EQ(pi.ipi_ifindex, 1); /* lo */
        CHECK_EQ(pi.ipi_addr.s_addr, LOOPBACK);
        CHECK_EQ(pi.ipi_spec_dst.s_addr, LOOPBACK);
    }
    /* Switched on with IP_RECVTTL, but the message itself carries the type IP_TTL; the same holds
       for IP_RECVTOS and IP_TOS below. */
    c = find_cmsg(&m, IP_TTL);
    CHECK(c != 0);
    if (c) {
        int got;
        memcpy(&got, CMSG_DATA(c), 4);
        CHECK_EQ(got, 9);
    }
    c = find_cmsg(&m, IP_TOS);
    CHECK(c != 0 && *CMSG_DATA(c) == 0x10);
    c = find_cmsg(&m, IP_RECVOPTS);
    CHECK(c != 0);
    if (c) {
        const unsigned char* o = CMSG_DATA(c);
        CHECK_EQ(c->cmsg_len, CMSG_LEN(16));
        CHECK_EQ(o[0], 7);
        CHECK_EQ(o[1], 15);
        /* the sender's slot and the receiver's, both 127.0.0.1 */
        CHECK_EQ(o[2], 12);
        unsigned a1, a2;
        /* Copied out because the slots at offsets 3 and 7 are not aligned for an int. */
        memcpy(&a1, o + 3, 4);
        memcpy(&a2, o + 7, 4);
        CHECK_EQ(a1, LOOPBACK);
        CHECK_EQ(a2, LOOPBACK);
    }
    close_fd(rx);
    close_fd(tx);
}

static void connected_mtu(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    int mtu, len = sizeof(mtu);
    CHECK_ERR(getsockopt(s, SOL_IP, IP_MTU, P(&mtu), P(&len)), ENOTCONN);
    struct sockaddr_in to = lo_port(6003);
    CHECK_EQ(connect(s, P(&to), sizeof(to)), 0);
    /* getsockopt uses len for input and output, so it is set again after the refused call. */
    len = sizeof(mtu);
    CHECK_EQ(getsockopt(s, SOL_IP, IP_MTU, P(&mtu), P(&len)), 0);
    CHECK_EQ(mtu, LO_MTU);
    close_fd(s);
}

/* The first error report: its length, with the extended error and the
 * name filled in. */
static long read_report(long s, struct sock_extended_err* ee, unsigned* offender, struct sockaddr_in* name)
{
    char data[64];
    struct iovec iov = {data, sizeof(data)};
    unsigned char ctl[128];
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = name;
    m.msg_namelen = sizeof(*name);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    /* Reads from the error queue, not the data queue; n is the length of the payload returned with
       the report. */
    long n = recvmsg(s, P(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
    /* On failure the caller's ee, offender and name are not filled from control data. */
    if (n < 0)
        return n;
    CHECK(m.msg_flags & MSG_ERRQUEUE);
    const struct cmsghdr* c = find_cmsg(&m, IP_RECVERR);
    CHECK(c != 0);
    if (c) {
        /* 16 bytes of extended error are followed by the offender's 16-byte address, which is why
           the copy below starts at offset 16. */
        CHECK_EQ(c->cmsg_len, CMSG_LEN(32));
        memcpy(ee, CMSG_DATA(c), sizeof(*ee));
        struct sockaddr_in off;
        memcpy(&off, CMSG_DATA(c) + 16, sizeof(off));
        *offender = off.sin_addr.s_addr;
    }
    return n;
}

static void closed_port_on_the_error_queue(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    /* Must be on before the send, as a report is queued only for a socket that asked for it. */
    CHECK_EQ(setsockopt(s, SOL_IP, IP_RECVERR, P(&on), 4), 0);
    struct sockaddr_in to = lo_port(6004); /* nobody there */
    CHECK_EQ(connect(s, P(&to), sizeof(to)), 0);
    /* The send itself succeeds; the refusal arrives afterwards as an ICMP message. */
    CHECK_EQ(send(s, P("knock"), 5, 0), 5);
    struct sock_extended_err ee;
    memset(&ee, 0, sizeof(ee));
    unsigned offender = 0;
    struct sockaddr_in name;
    memset(&name, 0, sizeof(name));
    long n = read_report(s, &ee, &offender, &name);
    CHECK(n >= 0);
    CHECK_EQ(ee.ee_errno, ECONNREFUSED);
    CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
    /* ICMP type 3 with code 3 is destination unreachable, port unreachable. */
    CHECK_EQ(ee.ee_type, 3);
    CHECK_EQ(ee.ee_code, 3);
    CHECK_EQ(offender, LOOPBACK);
    CHECK_EQ(name.sin_family, AF_INET);
    CHECK_EQ(name.sin_addr.s_addr, LOOPBACK);
    CHECK_EQ(htons(name.sin_port), 6004);
    /* one report only */
    CHECK_ERR(read_report(s, &ee, &offender, &name), EAGAIN);
    close_fd(s);

    /* Without IP_RECVERR the connected socket gets the error itself. */
    s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ(connect(s, P(&to), sizeof(to)), 0);
    CHECK_EQ(send(s, P("knock"), 5, 0), 5);
    char buf[8];
    /* The pending error is handed out by an ordinary receive here, with no report to fetch. */
    CHECK_ERR(recv(s, P(buf), sizeof(buf), MSG_DONTWAIT), ECONNREFUSED);
    close_fd(s);
}

static void too_big_without_fragments(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, mode = IP_PMTUDISC_DO;
    CHECK_EQ(setsockopt(s, SOL_IP, IP_RECVERR, P(&on), 4), 0);
    CHECK_EQ(setsockopt(s, SOL_IP, IP_MTU_DISCOVER, P(&mode), 4), 0);
    struct sockaddr_in to = lo_port(6005);
    /* 3924 bytes of payload and 28 of headers make 3952, over the MTU, and this mode forbids
       splitting. */
    CHECK_ERR(sendto(s, P(out), LO_MTU, 0, P(&to), sizeof(to)), EMSGSIZE);
    struct sock_extended_err ee;
    memset(&ee, 0, sizeof(ee));
    /* Starts at 1 so that the 0 expected below proves the field was filled in: a local error has
       no offender. */
    unsigned offender = 1;
    struct sockaddr_in name;
    /* The report carries no payload, so the length is 0 and not an error. */
    CHECK_EQ(read_report(s, &ee, &offender, &name), 0);
    CHECK_EQ(ee.ee_errno, EMSGSIZE);
    CHECK_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    CHECK_EQ(ee.ee_info, LO_MTU);
    CHECK_EQ(offender, 0);
    CHECK_EQ(name.sin_addr.s_addr, LOOPBACK);
    /* a datagram that fits goes */
    CHECK_EQ(sendto(s, P(out), LO_MTU - 28, 0, P(&to), sizeof(to)), LO_MTU - 28);
    close_fd(s);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    fragments_come_back_whole();
    control_messages();
    connected_mtu();
    closed_port_on_the_error_queue();
    too_big_without_fragments();
    /* Unmounts only what this program mounted itself. */
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
