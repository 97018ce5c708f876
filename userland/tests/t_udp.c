/* UDP over "lo": datagrams of 0, 1, 1472, 1473, 8192 and 65507 bytes
 * arrive exactly as sent with the sender's name, the largest also on a
 * socket of the default receive buffer; short reads, peeking,
 * the queue sizes and the time stamp; the more specific of two bound
 * sockets wins; a closed port answers port unreachable, which a connected
 * socket sees as ECONNREFUSED and IP_RECVERR queues as a report with the
 * datagram; the counters of /proc/net/snmp and the queue in
 * /proc/net/udp; group memberships on "lo" (repeats, a local address, the
 * limit of 20, leaving what was not joined). */
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/time.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define LO 0x0100007f /* 127.0.0.1 in network order */

static unsigned char out[65536], in[65600];

static long udp_bound(unsigned addr, unsigned short port)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 65535;
    CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, P(&size), 4), 0);
    CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_SNDBUF, P(&size), 4), 0);
    struct sockaddr_in a = inet_sockaddr(addr, port);
    CHECK_EQ(bind(s, P(&a), sizeof(a)), 0);
    return s;
}

static int port_of(long s)
{
    struct sockaddr_in a;
    int len = sizeof(a);
    getsockname(s, P(&a), P(&len));
    return ntohs(a.sin_port);
}

/* Waits (at most 2 s) for one of the events on s. */
static int wait_for(long s, short events)
{
    struct pollfd p = {(int)s, events, 0};
    return poll(P(&p), 1, 2000) == 1 ? p.revents : 0;
}

static unsigned long snmp_udp(int field)
{
    read_text("/proc/net/snmp");
    const char* l = line_of(text, "Udp: ");
    if (!l)
        return 0;
    l = line_of(l + 1, "Udp: ");
    if (!l)
        return 0;
    const char* p = l + 4;
    for (int i = 0; i <= field; i++) {
        while (*p == ' ')
            p++;
        if (i == field)
            return (unsigned long)strtol10(p, 0);
        while (*p > ' ')
            p++;
    }
    return 0;
}

static void sizes(void)
{
    static const long lengths[] = {0, 1, 1472, 1473, 8192, 65507};
    long r = udp_bound(LO, 6001), s = udp_bound(0, 0);
    unsigned long before = snmp_udp(0);
    struct sockaddr_in to = inet_sockaddr(LO, 6001);
    for (unsigned i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
        long n = lengths[i];
        for (long k = 0; k < n; k++)
            out[k] = (unsigned char)(k * 7 + i);
        CHECK_EQ(err_of(sendto(s, P(out), n, 0, P(&to), sizeof(to))), n);
        CHECK(wait_for(r, POLLIN) & POLLIN);
        struct sockaddr_in from;
        int len = sizeof(from);
        memset(in, 0xee, (size_t)n + 1);
        CHECK_EQ(err_of(recvfrom(r, P(in), sizeof(in), MSG_DONTWAIT, P(&from), P(&len))), n);
        CHECK_EQ(memcmp(in, out, (size_t)n), 0);
        CHECK_EQ(len, 16);
        CHECK_EQ(from.sin_addr.s_addr, LO);
        CHECK_EQ(ntohs(from.sin_port), port_of(s));
    }
    CHECK_EQ(snmp_udp(0) - before, 6); /* InDatagrams */
    close_fd(r);
    close_fd(s);
}

/* A socket that never set its receive buffer takes the largest datagram
 * when its queue is empty, and nothing more while that one waits. */
static void default_receive_buffer(void)
{
    long r = socket(AF_INET, SOCK_DGRAM, 0), s = udp_bound(0, 0);
    struct sockaddr_in to = inet_sockaddr(LO, 6003);
    CHECK_EQ(bind(r, P(&to), sizeof(to)), 0);
    int rcvbuf = 0, size = 4;
    CHECK_EQ(getsockopt(r, SOL_SOCKET, SO_RCVBUF, P(&rcvbuf), P(&size)), 0);
    CHECK_EQ(rcvbuf, 32767);
    for (long k = 0; k < 65507; k++)
        out[k] = (unsigned char)(k * 11);
    unsigned long errors = snmp_udp(2);
    for (int i = 0; i < 3; i++)
        CHECK_EQ(sendto(s, P(out), i < 2 ? 65507 : 100, 0, P(&to), sizeof(to)), i < 2 ? 65507 : 100);
    CHECK(wait_for(r, POLLIN) & POLLIN);
    CHECK_EQ(recv(r, P(in), sizeof(in), MSG_DONTWAIT), 65507);
    CHECK_EQ(memcmp(in, out, 65507), 0);
    CHECK_ERR(recv(r, P(in), sizeof(in), MSG_DONTWAIT), EAGAIN);
    CHECK_EQ(snmp_udp(2) - errors, 2); /* InErrors */
    close_fd(r);
    close_fd(s);
}

static void reading(void)
{
    long r = udp_bound(LO, 6002), s = udp_bound(0, 0);
    struct sockaddr_in to = inet_sockaddr(LO, 6002);
    for (int k = 0; k < 100; k++)
        out[k] = (unsigned char)k;
    CHECK_EQ(sendto(s, P(out), 20, 0, P(&to), sizeof(to)), 20);
    CHECK_EQ(sendto(s, P(out), 30, 0, P(&to), sizeof(to)), 30);
    CHECK_EQ(sendto(s, P(out), 100, 0, P(&to), sizeof(to)), 100);
    wait_for(r, POLLIN);
    int n = -1;
    CHECK_EQ(ioctl(r, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 20); /* the first datagram only */

    read_text("/proc/net/udp");
    CHECK(contains(text, "0100007F:1772 00000000:0000 07 00000000:")); /* something queued */

    CHECK_EQ(recv(r, P(in), sizeof(in), MSG_PEEK), 20);
    CHECK_EQ(recv(r, P(in), sizeof(in), 0), 20); /* the peeked one again */
    CHECK_EQ(recv(r, P(in), sizeof(in), 0), 30);
    /* a short read: the rest of the datagram goes */
    struct iovec v = {in, 10};
    struct msghdr m = {0, 0, &v, 1, 0, 0, 0};
    CHECK_EQ(recvmsg(r, P(&m), 0), 10);
    CHECK(m.msg_flags & MSG_TRUNC);
    CHECK_EQ(memcmp(in, out, 10), 0);
    CHECK_EQ(ioctl(r, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 0);
    CHECK_ERR(recv(r, P(in), sizeof(in), MSG_DONTWAIT), EAGAIN);

    struct time_val stamp = {0, 0}, now;
    CHECK_EQ(ioctl(r, SIOCGSTAMP, P(&stamp)), 0);
    gettimeofday(P(&now), 0);
    CHECK(stamp.tv_sec > 0 && stamp.tv_sec <= now.tv_sec && stamp.tv_usec < 1000000);
    close_fd(r);
    close_fd(s);
}

/* A datagram to 127.0.0.1 goes to the socket bound to it, one to another
 * loopback address to the wildcard one. */
static void specific_wins(void)
{
    long wild = socket(AF_INET, SOCK_DGRAM, 0), exact = socket(AF_INET, SOCK_DGRAM, 0), s = udp_bound(0, 0);
    int on = 1;
    setsockopt(wild, SOL_SOCKET, SO_REUSEADDR, P(&on), 4);
    setsockopt(exact, SOL_SOCKET, SO_REUSEADDR, P(&on), 4);
    struct sockaddr_in a = inet_sockaddr(0, 6003), b = inet_sockaddr(LO, 6003);
    CHECK_EQ(bind(wild, P(&a), sizeof(a)), 0);
    CHECK_EQ(bind(exact, P(&b), sizeof(b)), 0);
    CHECK_EQ(sendto(s, P("one"), 3, 0, P(&b), sizeof(b)), 3);
    struct sockaddr_in other = inet_sockaddr(0x0200007f, 6003); /* 127.0.0.2 */
    CHECK_EQ(sendto(s, P("two"), 3, 0, P(&other), sizeof(other)), 3);
    CHECK(wait_for(exact, POLLIN) & POLLIN);
    CHECK(wait_for(wild, POLLIN) & POLLIN);
    CHECK_EQ(recv(exact, P(in), sizeof(in), MSG_DONTWAIT), 3);
    CHECK_EQ(memcmp(in, "one", 3), 0);
    CHECK_EQ(recv(wild, P(in), sizeof(in), MSG_DONTWAIT), 3);
    CHECK_EQ(memcmp(in, "two", 3), 0);
    CHECK_ERR(recv(exact, P(in), sizeof(in), MSG_DONTWAIT), EAGAIN);
    close_fd(wild);
    close_fd(exact);
    close_fd(s);
}

static void port_unreachable(void)
{
    int closed = 6999; /* nobody's: outside the automatic range */
    unsigned long noports = snmp_udp(1);

    long c = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = inet_sockaddr(LO, (unsigned short)closed);
    CHECK_EQ(connect(c, P(&to), sizeof(to)), 0);
    struct sockaddr_in peer;
    int len = sizeof(peer);
    CHECK_EQ(getpeername(c, P(&peer), P(&len)), 0);
    CHECK_EQ(ntohs(peer.sin_port), closed);
    CHECK_EQ(send(c, P("x"), 1, 0), 1);
    CHECK(wait_for(c, POLLIN) & POLLERR);
    CHECK_ERR(recv(c, P(in), sizeof(in), MSG_DONTWAIT), ECONNREFUSED);
    CHECK_ERR(recv(c, P(in), sizeof(in), MSG_DONTWAIT), EAGAIN); /* reported once */
    CHECK_EQ(snmp_udp(1) - noports, 1);
    close_fd(c);

    /* unconnected with IP_RECVERR: a report on the error queue */
    long u = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    CHECK_EQ(setsockopt(u, SOL_IP, IP_RECVERR, P(&on), 4), 0);
    CHECK_EQ(sendto(u, P("hello"), 5, 0, P(&to), sizeof(to)), 5);
    CHECK(wait_for(u, POLLIN) & POLLERR);
    int err = 0;
    len = 4;
    CHECK_EQ(getsockopt(u, SOL_SOCKET, SO_ERROR, P(&err), P(&len)), 0);
    CHECK_EQ(err, ECONNREFUSED); /* also the pending error */
    unsigned char control[64];
    struct sockaddr_in name;
    struct iovec v = {in, sizeof(in)};
    struct msghdr m = {&name, sizeof(name), &v, 1, control, sizeof(control), 0};
    CHECK_EQ(recvmsg(u, P(&m), MSG_ERRQUEUE), 5);
    CHECK_EQ(memcmp(in, "hello", 5), 0); /* the datagram sent */
    CHECK_EQ(name.sin_addr.s_addr, LO);
    CHECK_EQ(ntohs(name.sin_port), closed);
    struct cmsghdr* cm = (struct cmsghdr*)control;
    CHECK(m.msg_controllen >= CMSG_LEN(32));
    CHECK_EQ(cm->cmsg_level, SOL_IP);
    CHECK_EQ(cm->cmsg_type, IP_RECVERR);
    struct sock_extended_err* ee = (struct sock_extended_err*)CMSG_DATA(cm);
    CHECK_EQ(ee->ee_errno, ECONNREFUSED);
    CHECK_EQ(ee->ee_origin, SO_EE_ORIGIN_ICMP);
    CHECK_EQ(ee->ee_type, 3);
    CHECK_EQ(ee->ee_code, 3);
    struct sockaddr_in* offender = (struct sockaddr_in*)(ee + 1);
    CHECK_EQ(offender->sin_family, AF_INET);
    CHECK_EQ(offender->sin_addr.s_addr, LO); /* who sent the ICMP message */
    CHECK_ERR(recvmsg(u, P(&m), MSG_ERRQUEUE | MSG_DONTWAIT), EAGAIN);
    close_fd(u);
}

static long membership(long s, int option, const char* group, unsigned local)
{
    struct { unsigned multi, local; int ifindex; } m = {0, local, 1 /* lo */};
    inet_parse(group, &m.multi);
    return err_of(setsockopt(s, SOL_IP, option, P(&m), sizeof(m)));
}

static void memberships(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "10.0.0.1", 0), -EINVAL); /* not a group */
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.0.1", 0), 0);
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.0.1", 0), 0); /* a repeat: two leaves */
    CHECK_EQ(membership(s, IP_DROP_MEMBERSHIP, "239.0.0.1", 0), 0);
    CHECK_EQ(membership(s, IP_DROP_MEMBERSHIP, "239.0.0.1", 0), 0);
    CHECK_EQ(membership(s, IP_DROP_MEMBERSHIP, "239.0.0.1", 0), -EADDRNOTAVAIL);
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.0.2", LO), 0);
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.0.2", LO), -EADDRINUSE); /* with a local address */
    char group[16];
    for (int i = 0; i < 19; i++) {
        sprintf(group, "239.0.1.%d", i);
        CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, group, 0), 0);
    }
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.2.1", 0), -ENOBUFS); /* the 21st */
    close_fd(s); /* leaves them all */
    s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ(membership(s, IP_ADD_MEMBERSHIP, "239.0.2.1", 0), 0);
    close_fd(s);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    test_lo_address();
    sizes();
    default_receive_buffer();
    reading();
    specific_wins();
    port_unreachable();
    memberships();
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
