/* TCP connections over lo without data: connect, accept and close with
 * the states /proc/net/tcp shows on the way (TIME-WAIT, and its end), a
 * closed port refusing, accept without waiting, the sending half shut
 * down, a close with a zero linger time resetting the peer, the open
 * counted at both ends in /proc/net/snmp, the TCP
 * socket options, and 10,000 connections opened and closed leaving no
 * sock, record or memory behind. */
#include <abi/in.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))
#define SOL_TCP 6
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_KEEPALIVE_IDLE 4
#define TCP_ACCEPT_DEFER 9

static struct sockaddr_in loopback(unsigned short port)
{
    return inet_sockaddr(htonl(INADDR_LOOPBACK), port);
}

static long listener(unsigned short port)
{
    long s = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(s >= 0);
    int one = 1;
    CHECK_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, P(&one), sizeof(one)), 0);
    struct sockaddr_in a = loopback(port);
    CHECK_EQ(bind(s, P(&a), sizeof(a)), 0);
    CHECK_EQ(listen(s, 8), 0);
    return s;
}

/* A connected pair: the client's end and the one the listener accepted. */
struct pair {
    long c, a;
};

static struct pair connect_pair(long ls, unsigned short port)
{
    struct pair p;
    p.c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(port);
    CHECK_EQ(connect(p.c, P(&a), sizeof(a)), 0);
    p.a = accept(ls, 0, 0);
    CHECK(p.a >= 0);
    return p;
}

/* The line of /proc/net/tcp with this local and remote port, or 0. */
static void put_hex4(char* p, unsigned v)
{
    for (int i = 3; i >= 0; i--, v >>= 4)
        p[i] = "0123456789ABCDEF"[v & 15];
}

static const char* tcp_line(unsigned short lport, unsigned short rport)
{
    char key[] = "0100007F:xxxx 0100007F:xxxx ";
    put_hex4(key + 9, lport);
    put_hex4(key + 23, rport);
    read_text("/proc/net/tcp");
    for (const char* p = text; *p; p++)
        if ((p == text || p[-1] == '\n') && p[4] == ':' && !strncmp(p + 6, key, strlen(key)))
            return p;
    return 0;
}

static int tcp_state(unsigned short lport, unsigned short rport)
{
    const char* l = tcp_line(lport, rport);
    if (!l)
        return -1;
    const char* st = l + 6 + 28;
    int v = 0;
    for (int i = 0; i < 2; i++)
        v = v * 16 + (st[i] >= 'A' ? st[i] - 'A' + 10 : st[i] - '0');
    return v;
}

static void nap(long ms)
{
    struct {
        long s, ns;
    } t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

static unsigned short tw_port; /* a client port left in TIME-WAIT */

/* A TCP counter of /proc/net/snmp by its name in the heading line. */
static long tcp_counter(const char* name)
{
    read_text("/proc/net/snmp");
    const char* h = line_of(text, "Tcp: ");
    const char* v = h ? line_of(h + 1, "Tcp: ") : 0;
    if (!v)
        return -1;
    h += 5;
    v += 5;
    for (;;) {
        while (*h == ' ')
            h++;
        while (*v == ' ')
            v++;
        if (*h <= ' ' || *v <= ' ')
            return -1;
        long n = (long)strlen(name);
        if (starts_with(h, name) && h[n] <= ' ')
            return strtol10(v, 0);
        while (*h > ' ')
            h++;
        while (*v > ' ')
            v++;
    }
}

static void connect_accept_close(void)
{
    long ls = listener(5001);
    /* Nothing to accept yet: no waiting asked, none done. */
    CHECK_EQ(fcntl(ls, F_SETFL, O_NONBLOCK), 0);
    CHECK_ERR(accept(ls, 0, 0), EAGAIN);
    CHECK_EQ(fcntl(ls, F_SETFL, 0), 0);
    CHECK_EQ(tcp_state(5001, 0) == -1, 1); /* listeners show remote 00000000 */
    read_text("/proc/net/tcp");
    CHECK(contains(text, "0100007F:1389 00000000:0000 0A "));

    long active = tcp_counter("ActiveOpens"), passive = tcp_counter("PassiveOpens");
    unsigned long t = test_clock();
    struct pair p = connect_pair(ls, 5001);
    unsigned long setup = test_clock_since(t);
    /* one open, counted once at each end */
    CHECK_EQ(tcp_counter("ActiveOpens") - active, 1);
    CHECK_EQ(tcp_counter("PassiveOpens") - passive, 1);
    unsigned short cport = (unsigned short)test_local_port(p.c);
    struct sockaddr_in peer;
    int len = sizeof(peer);
    CHECK_EQ(getpeername(p.a, P(&peer), P(&len)), 0);
    CHECK_EQ(htons(peer.sin_port), cport);
    CHECK_EQ(tcp_state(cport, 5001), 1);
    CHECK_EQ(tcp_state(5001, cport), 1);

    t = test_clock();
    close_fd(p.c);
    close_fd(p.a);
    unsigned long teardown = test_clock_since(t);
    printf("tcp over lo: connect+accept %lu, close both ends %lu instructions\n", setup, teardown);
    nap(20);
    /* The end that closed first waits in TIME-WAIT; the other is gone. */
    CHECK_EQ(tcp_state(cport, 5001), 6);
    CHECK_EQ(tcp_state(5001, cport), -1);
    tw_port = cport;
    close_fd(ls);
}

static void closed_port_refuses(void)
{
    long c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(5002);
    CHECK_ERR(connect(c, P(&a), sizeof(a)), ECONNREFUSED);
    close_fd(c);
}

static void half_close(void)
{
    long ls = listener(5003);
    struct pair p = connect_pair(ls, 5003);
    unsigned short cport = (unsigned short)test_local_port(p.c);
    CHECK_EQ(shutdown(p.c, SHUT_WR), 0);
    nap(20);
    CHECK_EQ(tcp_state(cport, 5003), 5); /* FIN-WAIT-2 */
    CHECK_EQ(tcp_state(5003, cport), 8); /* CLOSE-WAIT */
    close_fd(p.a);
    nap(20);
    CHECK_EQ(tcp_state(5003, cport), -1);
    CHECK_EQ(tcp_state(cport, 5003), 6);
    close_fd(p.c);
    close_fd(ls);
}

static void linger_zero_resets(void)
{
    long ls = listener(5004);
    struct pair p = connect_pair(ls, 5004);
    unsigned short cport = (unsigned short)test_local_port(p.c);
    struct linger l = {1, 0};
    CHECK_EQ(setsockopt(p.c, SOL_SOCKET, SO_LINGER, P(&l), sizeof(l)), 0);
    close_fd(p.c);
    nap(20);
    /* No TIME-WAIT behind an abort; the peer saw the reset. */
    CHECK_EQ(tcp_state(cport, 5004), -1);
    CHECK_EQ(tcp_state(5004, cport), -1);
    int err = 0, len = sizeof(err);
    CHECK_EQ(getsockopt(p.a, SOL_SOCKET, SO_ERROR, P(&err), P(&len)), 0);
    CHECK_EQ(err, ECONNRESET);
    close_fd(p.a);
    close_fd(ls);
}

static void options(void)
{
    long s = socket(AF_INET, SOCK_STREAM, 0);
    int v = 1, len = sizeof(v);
    CHECK_EQ(setsockopt(s, SOL_TCP, TCP_NODELAY, P(&v), sizeof(v)), 0);
    v = 0;
    CHECK_EQ(getsockopt(s, SOL_TCP, TCP_NODELAY, P(&v), P(&len)), 0);
    CHECK_EQ(v, 1);
    v = 7;
    CHECK_ERR(setsockopt(s, SOL_TCP, TCP_MAXSEG, P(&v), sizeof(v)), EINVAL);
    CHECK_EQ(getsockopt(s, SOL_TCP, TCP_KEEPALIVE_IDLE, P(&v), P(&len)), 0);
    CHECK_EQ(v, 7200);
    v = 0x7fffffff; /* the deferral count stays bounded */
    CHECK_EQ(setsockopt(s, SOL_TCP, TCP_ACCEPT_DEFER, P(&v), sizeof(v)), 0);
    CHECK_ERR(setsockopt(s, SOL_TCP, 99, P(&v), sizeof(v)), ENOPROTOOPT);
    CHECK_ERR(setsockopt(s, SOL_TCP, TCP_NODELAY, P(&v), 2), EINVAL);
    CHECK_ERR(getsockopt(s, SOL_TCP, TCP_NODELAY, 0x10, P(&len)), EFAULT);
    close_fd(s);
}

/* The socket and TCP counts of /proc/net/sockstat, and free memory. */
struct counts {
    long used, inuse, orphans, tw, free_kb;
};

static long number_after(const char* path, const char* line, const char* label)
{
    read_text(path);
    const char* l = line_of(text, line);
    for (const char* p = l; p && *p && *p != '\n'; p++)
        if (starts_with(p, label)) {
            p += strlen(label);
            while (*p == ' ')
                p++;
            return strtol10(p, 0);
        }
    return -1;
}

static struct counts counts_now(void)
{
    struct counts c;
    c.used = number_after("/proc/net/sockstat", "sockets:", "used ");
    c.inuse = number_after("/proc/net/sockstat", "TCP:", "inuse ");
    c.orphans = number_after("/proc/net/sockstat", "TCP:", "orphan ");
    c.tw = number_after("/proc/net/sockstat", "TCP:", "tw ");
    c.free_kb = number_after("/proc/meminfo", "MemFree:", "MemFree:");
    return c;
}

/* The counts once the TIME-WAIT records went (at most 5 s). */
static struct counts settled(void)
{
    for (int waited = 0; counts_now().tw > 0 && waited < 5000; waited += 100)
        nap(100);
    return counts_now();
}

/* n connections to the listener, either end closing first; how many were
 * made. */
static int churn(long ls, unsigned short port, int n)
{
    struct sockaddr_in a = loopback(port);
    int done = 0;
    for (; done < n; done++) {
        long c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, P(&a), sizeof(a)) != 0) {
            CHECK_EQ(err_of(c < 0 ? c : -errno), 0);
            break;
        }
        long s = accept(ls, 0, 0);
        if (s < 0) {
            CHECK(s >= 0);
            close_fd(c);
            break;
        }
        close_fd(done & 1 ? s : c);
        close_fd(done & 1 ? c : s);
    }
    return done;
}

/* 10,000 connections in two halves: afterwards every count is where it
 * began, and the second half takes no memory the first did not give back
 * (the first leaves its share in the caches). */
static void many_connections(void)
{
    struct counts before = settled();
    CHECK_EQ(before.tw, 0);
    CHECK_EQ(before.inuse, 0);
    long ls = listener(5005);
    unsigned long t = test_clock();
    int done = churn(ls, 5005, 5000);
    unsigned long spent = test_clock_since(t);
    struct counts half = settled();
    done += churn(ls, 5005, 5000);
    close_fd(ls);
    CHECK_EQ(done, 10000);
    struct counts after = settled();
    CHECK_EQ(after.used, before.used);
    CHECK_EQ(after.inuse, before.inuse);
    CHECK_EQ(after.orphans, before.orphans);
    CHECK_EQ(after.tw, 0);
    CHECK(after.free_kb >= half.free_kb - 16);
    printf("tcp over lo: connect, accept and close of both ends, %lu instructions a connection\n", spent / 5000);
    printf("free memory: %ld kB before, %ld kB after 5000 connections, %ld kB after 10000\n", before.free_kb,
           half.free_kb, after.free_kb);
}

/* On lo the peer's timestamps are remembered, so TIME-WAIT lasts 3.5
 * retransmission time-outs instead of a minute. */
static void timewait_expires(void)
{
    CHECK_EQ(tcp_state(tw_port, 5001), 6);
    int waited = 0;
    while (tcp_state(tw_port, 5001) == 6 && waited < 8000) {
        nap(100);
        waited += 100;
    }
    CHECK_EQ(tcp_state(tw_port, 5001), -1);
    printf("tcp over lo: TIME-WAIT gone after about %d ms\n", waited);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    CHECK(m == 0 || errno == EBUSY);
    connect_accept_close();
    timewait_expires();
    closed_port_refuses();
    half_close();
    linger_zero_resets();
    options();
    many_connections();
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
