/* Raw sockets and ICMP over "lo": a raw UDP socket sees every UDP datagram
 * whole with its IP header; a header-included send goes out with the
 * source, length and checksum completed, and a header whose length is
 * below 5 words or past the bytes written is refused; echo requests are
 * answered (also to the broadcast address) while two raw ICMP sockets
 * see them, one filtering replies out; a timestamp request gets equal
 * receive and transmit times within a day; and the round trip of a ping
 * in instructions. */
#include <abi/poll.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define LO 0x0100007f
#define LO_BROADCAST 0xffffff7f /* 127.255.255.255 */

static unsigned char buf[2048];

static int readable(long s)
{
    struct pollfd p = {(int)s, POLLIN, 0};
    return poll(P(&p), 1, 2000) == 1;
}

static void raw_udp_sees_the_datagram(void)
{
    long raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    long r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = inet_sockaddr(LO, 6101);
    CHECK_EQ(bind(r, P(&a), sizeof(a)), 0);
    CHECK_EQ(sendto(s, P("abcdefgh"), 8, 0, P(&a), sizeof(a)), 8);
    CHECK(readable(raw));
    long n = recv(raw, P(buf), sizeof(buf), MSG_DONTWAIT);
    CHECK_EQ(n, 20 + 8 + 8);
    CHECK_EQ(buf[0], 0x45);
    CHECK_EQ(buf[9], IPPROTO_UDP);
    CHECK_EQ(buf[2] * 256 + buf[3], 36);
    CHECK_EQ(memcmp(buf + 16, &a.sin_addr, 4), 0);
    CHECK_EQ(buf[22] * 256 + buf[23], 6101);
    CHECK_EQ(memcmp(buf + 28, "abcdefgh", 8), 0);
    /* the UDP socket got it too */
    CHECK(readable(r));
    CHECK_EQ(recv(r, P(buf), sizeof(buf), MSG_DONTWAIT), 8);
    close_fd(raw);
    close_fd(r);
    close_fd(s);
}

/* A UDP datagram of 4 bytes to port on lo as one header-included send. */
static long send_whole(long raw, int ihl_words, long written, unsigned short port)
{
    unsigned char d[64];
    memset(d, 0, sizeof(d));
    d[0] = (unsigned char)(0x40 | ihl_words);
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    memcpy(d + 16, &(unsigned){LO}, 4); /* source 0: the kernel's */
    int h = ihl_words >= 5 ? ihl_words * 4 : 20;
    for (int i = 20; i < h; i++)
        d[i] = 1; /* no-op options */
    d[h + 2] = (unsigned char)(port >> 8);
    d[h + 3] = (unsigned char)port;
    d[h + 5] = 12; /* UDP length; checksum 0: none */
    memcpy(d + h + 8, "WXYZ", 4);
    struct sockaddr_in to = inet_sockaddr(LO, 0);
    return err_of(sendto(raw, P(d), written ? written : h + 12, 0, P(&to), sizeof(to)));
}

static void header_included(void)
{
    long raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int on = -1, len = 4;
    CHECK_EQ(getsockopt(raw, SOL_IP, IP_HDRINCL, P(&on), P(&len)), 0);
    CHECK_EQ(on, 1);
    long r = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = inet_sockaddr(LO, 6102);
    CHECK_EQ(bind(r, P(&a), sizeof(a)), 0);
    CHECK_EQ(send_whole(raw, 5, 0, 6102), 32);
    CHECK(readable(r));
    struct sockaddr_in from;
    len = sizeof(from);
    CHECK_EQ(recvfrom(r, P(buf), sizeof(buf), MSG_DONTWAIT, P(&from), P(&len)), 4);
    CHECK_EQ(memcmp(buf, "WXYZ", 4), 0);
    CHECK_EQ(from.sin_addr.s_addr, LO); /* the source was filled in */
    CHECK_EQ(send_whole(raw, 6, 0, 6102), 36); /* one word of options */
    CHECK(readable(r));
    CHECK_EQ(recv(r, P(buf), sizeof(buf), MSG_DONTWAIT), 4);

    /* header lengths that do not fit what was written */
    CHECK_EQ(send_whole(raw, 4, 0, 6102), -EINVAL);
    CHECK_EQ(send_whole(raw, 0, 0, 6102), -EINVAL);
    CHECK_EQ(send_whole(raw, 15, 40, 6102), -EINVAL);
    CHECK_EQ(send_whole(raw, 5, 19, 6102), -EINVAL);
    CHECK_EQ(recv(r, P(buf), sizeof(buf), MSG_DONTWAIT), -1); /* nothing went */
    /* options of the socket's own do not mix with a header of the user's */
    unsigned char opt[4] = {1, 1, 1, 0};
    CHECK_EQ(setsockopt(raw, SOL_IP, IP_OPTIONS, P(opt), 4), 0);
    CHECK_EQ(send_whole(raw, 5, 0, 6102), -EINVAL);
    close_fd(raw);
    close_fd(r);
}

/* An echo request with a 56-byte body, sent through s. */
static void send_echo(long s, unsigned addr, unsigned short seq)
{
    unsigned char e[64];
    memset(e, 0, sizeof(e));
    e[0] = 8;
    e[4] = 0x12;
    e[5] = 0x34;
    e[6] = (unsigned char)(seq >> 8);
    e[7] = (unsigned char)seq;
    for (int i = 8; i < 64; i++)
        e[i] = (unsigned char)i;
    unsigned short sum = inet_checksum(e, 64);
    memcpy(e + 2, &sum, 2);
    struct sockaddr_in to = inet_sockaddr(addr, 0);
    CHECK_EQ(sendto(s, P(e), 64, 0, P(&to), sizeof(to)), 64);
}

/* The ICMP type of the next datagram on s, -1 when none comes. */
static int next_type(long s)
{
    if (!readable(s))
        return -1;
    long n = recv(s, P(buf), sizeof(buf), MSG_DONTWAIT);
    return n >= 28 ? buf[20] : -2;
}

static void echo_and_filter(void)
{
    long all = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), noreply = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned filter = 1u << 0;
    CHECK_EQ(setsockopt(noreply, SOL_RAW, ICMP_FILTER, P(&filter), 4), 0);
    send_echo(all, LO, 1);
    CHECK_EQ(next_type(all), 8); /* the request itself, looped back */
    CHECK_EQ(next_type(all), 0); /* the kernel's answer */
    long n = 0;
    (void)n;
    /* the answer: same identifier, sequence and body, from the address asked */
    CHECK_EQ(memcmp(buf + 12, &(unsigned){LO}, 4), 0);
    CHECK_EQ(buf[24], 0x12);
    CHECK_EQ(buf[27], 1);
    CHECK_EQ(buf[40], 20);
    CHECK_EQ(next_type(noreply), 8);
    CHECK_EQ(next_type(noreply), -1); /* the reply was filtered */

    /* a broadcast echo is answered (the default) */
    int on = 1;
    CHECK_EQ(setsockopt(all, SOL_SOCKET, SO_BROADCAST, P(&on), 4), 0);
    send_echo(all, LO_BROADCAST, 2);
    CHECK_EQ(next_type(all), 8);
    CHECK_EQ(next_type(all), 0);
    close_fd(all);
    close_fd(noreply);
}

static void timestamp(void)
{
    long s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned filter = ~(1u << 14); /* only timestamp replies */
    CHECK_EQ(setsockopt(s, SOL_RAW, ICMP_FILTER, P(&filter), 4), 0);
    unsigned char t[20];
    memset(t, 0, sizeof(t));
    t[0] = 13;
    t[8] = 0xaa; /* originate time, returned as it is */
    unsigned short sum = inet_checksum(t, 20);
    memcpy(t + 2, &sum, 2);
    struct sockaddr_in to = inet_sockaddr(LO, 0);
    CHECK_EQ(sendto(s, P(t), 20, 0, P(&to), sizeof(to)), 20);
    CHECK_EQ(next_type(s), 14);
    unsigned recv_time, xmit_time;
    memcpy(&recv_time, buf + 32, 4);
    memcpy(&xmit_time, buf + 36, 4);
    CHECK_EQ(buf[28], 0xaa);
    CHECK_EQ(recv_time, xmit_time);
    CHECK(ntohl(recv_time) < 86400000u);
    close_fd(s);
}

static void ping_figure(void)
{
    long s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned filter = ~(1u << 0);
    CHECK_EQ(setsockopt(s, SOL_RAW, ICMP_FILTER, P(&filter), 4), 0);
    unsigned long best = ~0ul;
    for (int i = 0; i < 5; i++) {
        unsigned long start = test_clock();
        send_echo(s, LO, (unsigned short)(10 + i));
        CHECK_EQ(next_type(s), 0);
        unsigned long took = test_clock_since(start);
        if (took < best)
            best = took;
    }
    printf("speed: ping round trip over lo (56 bytes, send to reply read): %lu instructions\n", best);
    close_fd(s);
}

int main(void)
{
    test_lo_address();
    raw_udp_sees_the_datagram();
    header_included();
    echo_and_filter();
    timestamp();
    ping_figure();
    return test_result();
}
