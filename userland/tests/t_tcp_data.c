/* TCP data over lo between two processes: bulk transfers of 0 B, 1 B,
 * 64 KB and 16 MB checked by a hash of the bytes, urgent data (the mark,
 * SIOCATMARK, FIONREAD, out-of-band reads, POLLPRI), the read calls
 * (peeking, MSG_WAITALL across ten writes, non-blocking, the end of data,
 * EPIPE once the peer's reset came), a peer that never
 * reads (the sender fills the windows, blocks, and wakes when the reader
 * drains them, with no memory growing meanwhile), sockets closed with data
 * queued both ways; figures for bulk transfer per byte against the two
 * copies of a pipe and for a 1-byte request/response round trip. */
#include <abi/if.h>
#include <abi/in.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <abi/socket.h>
#include <abi/time.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_signal.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))

static struct sockaddr_in loopback(unsigned short port)
{
    return inet_sockaddr(htonl(0x7f000001), port);
}

/* 127.0.0.1/8 on "lo" (set again when it already is: no change). */
static void loopback_up(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    struct if_request req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, "lo", 3);
    *(struct sockaddr_in*)&req.ifr_addr = loopback(0);
    CHECK_EQ(err_of(ioctl(s, SIOCSIFADDR, P(&req))), 0);
    close_fd(s);
}

static unsigned short next_port = 7100;

/* A connected pair over lo: *c the connecting end, *s the accepted one. */
static int tcp_pair(long* c, long* s)
{
    unsigned short port = next_port++;
    long l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    struct sockaddr_in a = loopback(port);
    CHECK_EQ(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, P(&on), sizeof on), 0);
    CHECK_EQ(bind(l, P(&a), sizeof a), 0);
    CHECK_EQ(listen(l, 4), 0);
    *c = socket(AF_INET, SOCK_STREAM, 0);
    long r = err_of(connect(*c, P(&a), sizeof a));
    CHECK_EQ(r, 0);
    *s = r == 0 ? accept(l, 0, 0) : -1;
    CHECK(*s >= 0);
    close_fd(l);
    return r == 0 && *s >= 0;
}

/* The bytes of a transfer: 64 KB blocks of words, each word its index in
 * the stream times a constant; a hash over the words (FNV-style), the tail
 * byte by byte. Cheap enough that 16 MB fits the run's time. */
#define BLOCK 65536
static unsigned out[BLOCK / 4], in[BLOCK / 4];

static void fill_block(unsigned long first_word)
{
    for (unsigned i = 0; i < BLOCK / 4; i++)
        out[i] = (unsigned)(first_word + i) * 2654435761u;
}
static unsigned hash_block(unsigned h, const unsigned* w, long n)
{
    long words = n / 4;
    for (long i = 0; i < words; i++)
        h = (h ^ w[i]) * 16777619u;
    const unsigned char* tail = (const unsigned char*)(w + words);
    for (long i = 0; i < n % 4; i++)
        h = (h ^ tail[i]) * 16777619u;
    return h;
}
#define HASH_START 2166136261u

/* Sends n bytes in writes of chunk bytes from a child, which reports the
 * hash of what it sent through a pipe; the parent reads to the end, hashes
 * what came and checks both. */
static void bulk(long n, long chunk)
{
    long c, s;
    int hp[2];
    if (!tcp_pair(&c, &s))
        return;
    CHECK_EQ(pipe(hp), 0);
    int pid = fork();
    if (pid == 0) {
        close_fd(s);
        unsigned h = HASH_START;
        for (long done = 0; done < n;) {
            long k = n - done < BLOCK ? n - done : BLOCK;
            fill_block((unsigned long)done / 4);
            h = hash_block(h, out, k);
            for (long w = 0; w < k;) {
                long piece = k - w < chunk ? k - w : chunk;
                long r = write(c, (char*)out + w, piece);
                if (r <= 0)
                    exit(2);
                w += r;
            }
            done += k;
        }
        close_fd(c);
        write(hp[1], &h, sizeof h);
        exit(0);
    }
    close_fd(c);
    close_fd(hp[1]);
    unsigned got = HASH_START;
    long total = 0;
    for (int end = 0; !end;) {
        long have = 0;
        while (have < BLOCK) {
            long r = read(s, (char*)in + have, BLOCK - have);
            if (r <= 0) {
                CHECK_EQ(err_of(r), 0);
                end = 1;
                break;
            }
            have += r;
        }
        got = hash_block(got, in, have);
        total += have;
    }
    unsigned sent = 0;
    CHECK_EQ(read(hp[0], &sent, sizeof sent), (long)sizeof sent);
    close_fd(hp[0]);
    CHECK_EQ(total, n);
    CHECK_EQ(got, sent);
    if (n == 1)
        CHECK_EQ(got, (HASH_START ^ 0) * 16777619u); /* word 0 is 0 */
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(s);
}

/* A counter of /proc/net/netstat's TcpExt lines, or -1. */
static long netstat_counter(const char* name)
{
    if (read_text("/proc/net/netstat") <= 0)
        return -1;
    const char* names = line_of(text, "TcpExt: ");
    const char* values = names ? line_of(names + 1, "TcpExt: ") : 0;
    if (!values)
        return -1;
    size_t n = strlen(name);
    for (const char *p = names + 8, *v = values + 8; *p && *p != '\n' && *v && *v != '\n';) {
        if (!strncmp(p, name, n) && (p[n] == ' ' || p[n] == '\n'))
            return strtol10(v, 0);
        while (*p && *p != ' ' && *p != '\n')
            p++;
        while (*p == ' ')
            p++;
        while (*v && *v != ' ' && *v != '\n')
            v++;
        while (*v == ' ')
            v++;
    }
    return -1;
}

static void bulk_sizes(void)
{
    bulk(0, 1);
    bulk(1, 1);
    bulk(65536, 1000); /* odd writes: segments grow while unsent */
    long direct = netstat_counter("TCPDirectCopyFromPrequeue");
    bulk(16 << 20, 65536);
    /* Much of it went straight into the waiting reader's buffer (about
     * 4.7 MB of the 16 today). */
    CHECK(direct >= 0 && netstat_counter("TCPDirectCopyFromPrequeue") - direct > 1 << 20);
}

static long wait_for(long fd, short events)
{
    struct pollfd p = {(int)fd, events, 0};
    long r = poll(P(&p), 1, 5000);
    return r == 1 ? p.revents : err_of(r);
}

static void urgent_data(void)
{
    long c, s;
    if (!tcp_pair(&c, &s))
        return;
    CHECK_EQ(send(c, P("ab"), 2, 0), 2);
    CHECK_EQ(send(c, P("X"), 1, MSG_OOB), 1);
    CHECK_EQ(send(c, P("cd"), 2, 0), 2);
    CHECK(wait_for(s, POLLPRI) & POLLPRI);
    int n = -1, mark = -1;
    CHECK_EQ(ioctl(s, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 2); /* the bytes before the urgent one */
    CHECK_EQ(ioctl(s, SIOCATMARK, P(&mark)), 0);
    CHECK_EQ(mark, 0);
    char b[8] = {0};
    CHECK_EQ(read(s, b, sizeof b), 2); /* stops at the mark */
    CHECK_EQ(memcmp(b, "ab", 2), 0);
    CHECK_EQ(ioctl(s, SIOCATMARK, P(&mark)), 0);
    CHECK_EQ(mark, 1);
    CHECK_EQ(recv(s, P(b), 1, MSG_OOB | MSG_PEEK), 1);
    CHECK_EQ(b[0], 'X');
    b[0] = 0;
    CHECK_EQ(recv(s, P(b), 1, MSG_OOB), 1);
    CHECK_EQ(b[0], 'X');
    CHECK_ERR(recv(s, P(b), 1, MSG_OOB), EINVAL);
    memset(b, 0, sizeof b);
    CHECK_EQ(read(s, b, sizeof b), 2); /* the urgent byte is not in line */
    CHECK_EQ(memcmp(b, "cd", 2), 0);
    close_fd(c);
    close_fd(s);
}

static void sleep_ms(long ms)
{
    struct time_spec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

/* The read side's calls: peeking, waiting for all, non-blocking, FIONREAD,
 * the end of data after the peer's FIN, and writes after the peer went. */
static void read_calls(void)
{
    long c, s;
    if (!tcp_pair(&c, &s))
        return;
    char b[1200];
    CHECK_ERR(recv(s, P(b), 10, MSG_DONTWAIT), EAGAIN);
    CHECK_EQ(send(c, P("peekaboo"), 8, 0), 8);
    CHECK(wait_for(s, POLLIN) & POLLIN);
    int n = -1;
    CHECK_EQ(ioctl(s, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 8);
    CHECK_EQ(recv(s, P(b), 4, MSG_PEEK), 4);
    CHECK_EQ(memcmp(b, "peek", 4), 0);
    CHECK_EQ(recv(s, P(b), sizeof b, 0), 8);
    CHECK_EQ(memcmp(b, "peekaboo", 8), 0);

    int pid = fork();
    if (pid == 0) {
        close_fd(s);
        for (int i = 0; i < 10; i++) {
            sleep_ms(20);
            if (write(c, out, 100) != 100)
                exit(2);
        }
        exit(0);
    }
    CHECK_EQ(recv(s, P(b), 1000, MSG_WAITALL), 1000); /* ten writes, one read */
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);

    CHECK_EQ(shutdown(c, SHUT_WR), 0);
    CHECK(wait_for(s, POLLIN) & POLLIN);
    CHECK_EQ(read(s, b, sizeof b), 0);
    CHECK_EQ(read(s, b, sizeof b), 0);
    close_fd(c); /* nothing unread there: a FIN, not a reset */
    sleep_ms(50);
    CHECK_EQ(write(s, b, 10), 10); /* the closed end answers with a reset */
    sleep_ms(50);
    CHECK_ERR(write(s, b, 10), EPIPE);
    close_fd(s);
}

static long meminfo_free_kb(void)
{
    if (read_text("/proc/meminfo") <= 0)
        return -1;
    const char* p = line_of(text, "MemFree:");
    if (!p)
        return -1;
    p += 8;
    while (*p == ' ')
        p++;
    return strtol10(p, 0);
}


/* The sender fills both ends' buffers; then a blocked writer waits until
 * the reader drains them. */
static void peer_never_reads(void)
{
    long c, s;
    if (!tcp_pair(&c, &s))
        return;
    fill_block(0);
    /* Fill until a pause (ACKs and window updates arrive) frees nothing. */
    long queued = 0;
    for (int round = 0; round < 50; round++) {
        long before = queued;
        for (int i = 0; i < 10000; i++) {
            long r = send(c, P(out), 4096, MSG_DONTWAIT);
            if (r < 0) {
                CHECK_EQ(err_of(r), -EAGAIN);
                break;
            }
            queued += r;
        }
        if (queued == before)
            break;
        sleep_ms(50);
    }
    CHECK(queued > 0);
    CHECK(queued < 1 << 20);
    long free_before = meminfo_free_kb();
    for (int i = 0; i < 2000; i++)
        CHECK_ERR(send(c, P(out), 4096, MSG_DONTWAIT), EAGAIN);
    long free_after = meminfo_free_kb();
    CHECK(free_before > 0);
    CHECK(free_before - free_after < 64);
    if (free_before - free_after >= 64)
        printf("free memory %ld kB before, %ld kB after\n", free_before, free_after);
    struct pollfd p = {(int)c, POLLOUT, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 0);

    int pid = fork();
    if (pid == 0) {
        close_fd(s);
        long w = 0;
        while (w < 65536) {
            long r = write(c, (char*)out + w, 65536 - w);
            if (r <= 0)
                exit(2);
            w += r;
        }
        exit(0);
    }
    sleep_ms(200);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), WNOHANG), 0); /* still blocked */
    long total = 0;
    while (total < queued + 65536) {
        long r = read(s, in, sizeof in);
        if (r <= 0)
            break;
        total += r;
    }
    CHECK_EQ(total, queued + 65536);
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
    close_fd(c);
    close_fd(s);
}

#define NO_COUNT (-100000)
/* The hashed TCP socks of /proc/net/sockstat. */
static int sockstat_tcp_inuse(void)
{
    if (read_text("/proc/net/sockstat") <= 0)
        return NO_COUNT;
    const char* p = line_of(text, "TCP: inuse ");
    return p ? (int)strtol10(p + 11, 0) : NO_COUNT;
}

/* Both ends hold data the other has not read, and some not yet sent. */
static void close_with_data_both_ways(void)
{
    int inuse = sockstat_tcp_inuse();
    CHECK(inuse != NO_COUNT);
    for (int round = 0; round < 3; round++) {
        long c, s;
        if (!tcp_pair(&c, &s))
            return;
        fill_block(0);
        CHECK(send(c, P(out), 30000, MSG_DONTWAIT) > 0);
        CHECK(send(s, P(out), 30000, MSG_DONTWAIT) > 0);
        if (round == 0) {
            close_fd(c);
            close_fd(s);
        } else if (round == 1) {
            close_fd(s);
            /* s closed with data unread: its reset comes before the data
             * it had sent, which goes with the connection. */
            CHECK_ERR(read(c, in, sizeof in), ECONNRESET);
            long r, got = 0;
            while ((r = read(c, in, sizeof in)) > 0) /* what came before it */
                got += r;
            CHECK_EQ(r, 0);
            CHECK(got <= 30000);
            CHECK_EQ(read(c, in, sizeof in), 0); /* both directions shut */
            close_fd(c);
        } else {
            CHECK_EQ(shutdown(c, SHUT_WR), 0);
            close_fd(c);
            close_fd(s);
        }
    }
    sleep_ms(100);
    CHECK_EQ(sockstat_tcp_inuse(), inuse);
}

/* Figures: instructions per byte for 1 MB through a connection (both
 * processes, writes and reads of 64 KB), against a pipe (the same two
 * copies, no protocol); and the best of 50 one-byte request/response
 * round trips. */
static void figures(void)
{
    long c, s;
    if (!tcp_pair(&c, &s))
        return;
    const long total = 1 << 20;
    int pid = fork();
    if (pid == 0) {
        close_fd(s);
        for (long done = 0; done < total; done += 65536)
            if (write(c, out, 65536) != 65536)
                exit(2);
        close_fd(c);
        exit(0);
    }
    close_fd(c);
    unsigned long t = test_clock();
    long got = 0;
    for (long r; (r = read(s, in, sizeof in)) > 0;)
        got += r;
    unsigned long spent = test_clock_since(t);
    CHECK_EQ(got, total);
    int status;
    waitpid(pid, P(&status), 0);
    close_fd(s);

    /* Two copies through the kernel's copy routine: a pipe, a page a turn. */
    int pp[2];
    CHECK_EQ(pipe(pp), 0);
    t = test_clock();
    for (long done = 0; done < total; done += 4096)
        if (write(pp[1], out, 4096) != 4096 || read(pp[0], in, 4096) != 4096)
            break;
    unsigned long copy = test_clock_since(t);
    close_fd(pp[0]);
    close_fd(pp[1]);

    if (!tcp_pair(&c, &s))
        return;
    pid = fork();
    if (pid == 0) {
        char b;
        close_fd(s);
        while (read(c, &b, 1) == 1)
            if (write(c, &b, 1) != 1)
                exit(2);
        exit(0);
    }
    unsigned long best = ~0ul;
    char b = 'q';
    for (int i = 0; i < 50; i++) {
        unsigned long t0 = test_clock();
        if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) {
            CHECK(0);
            break;
        }
        unsigned long d = test_clock_since(t0);
        if (d < best)
            best = d;
    }
    close_fd(s);
    waitpid(pid, P(&status), 0);
    printf("tcp over lo: 1 MB in %lu instructions, %lu.%02lu a byte (a pipe's two copies %lu.%02lu a byte); "
           "1-byte round trip %lu instructions\n",
           spent, spent / total, spent * 100 / total % 100, copy / total, copy * 100 / total % 100, best);
}

int main(void)
{
    set_handler(SIGPIPE, (void*)SIG_IGN, 0);
    test_keep_low_fds();
    loopback_up();
    /* /proc for the counts, given back as it was found for the programs
     * after this one. */
    int mounted = read_text("/proc/meminfo") < 0;
    if (mounted)
        CHECK_EQ(mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0), 0);
    bulk_sizes();
    urgent_data();
    read_calls();
    peer_never_reads();
    close_with_data_both_ways();
    figures();
    if (mounted)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
