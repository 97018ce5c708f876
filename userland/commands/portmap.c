/* /bin/portmap: the portmapper, program 100000 version 2 on UDP and TCP
 * port 111: NULL, SET, UNSET, GETPORT and DUMP. Anyone may ask; only a
 * program on this machine (127.0.0.1) calling from a privileged port may
 * set or unset a mapping, so that nobody else can take over a service's
 * name. SET refuses a program, version and protocol that are mapped
 * already; UNSET drops every protocol of a program and version. Runs
 * until killed; init starts it. */
#include <abi/in.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_rpc.h>
#include <tamro_syscalls.h>

#define MAX_MAPS 64
#define MAX_CONNS 8

struct mapping {
    unsigned prog, vers, prot, port;
};
static struct mapping maps[MAX_MAPS];
static int nmaps;

static int trusted(const struct sockaddr_in* from)
{
    return from->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from->sin_port) < 1024;
}

static int find(unsigned prog, unsigned vers, unsigned prot)
{
    for (int i = 0; i < nmaps; i++)
        if (maps[i].prog == prog && maps[i].vers == vers && maps[i].prot == prot)
            return i;
    return -1;
}

/* The reply to one call in r, or 0 when there is none to send. */
static int answer(const unsigned* buf, long len, const struct sockaddr_in* from, struct rpc_reply* r)
{
    struct rpc_call c;
    int parsed = rpc_parse_call(buf, len, &c, r);
    if (parsed)
        return parsed > 0;
    if (c.prog != PMAP_PROG) {
        rpc_accept(r, &c, RPC_PROG_UNAVAIL);
        return 1;
    }
    if (c.vers != PMAP_VERS) {
        rpc_accept(r, &c, RPC_PROG_MISMATCH);
        rpc_put(r, PMAP_VERS);
        rpc_put(r, PMAP_VERS);
        return 1;
    }
    if (c.proc > PMAPPROC_DUMP) {
        rpc_accept(r, &c, RPC_PROC_UNAVAIL);
        return 1;
    }
    struct mapping m = {0, 0, 0, 0};
    if (c.proc >= PMAPPROC_SET && c.proc <= PMAPPROC_GETPORT) {
        if (c.nargs < 4) {
            rpc_accept(r, &c, RPC_GARBAGE_ARGS);
            return 1;
        }
        m.prog = ntohl(c.args[0]), m.vers = ntohl(c.args[1]), m.prot = ntohl(c.args[2]), m.port = ntohl(c.args[3]);
    }
    rpc_accept(r, &c, RPC_SUCCESS);
    int i;
    switch (c.proc) {
    case PMAPPROC_SET: {
        int ok = trusted(from) && m.port && m.port < 65536 && find(m.prog, m.vers, m.prot) < 0 && nmaps < MAX_MAPS;
        if (ok)
            maps[nmaps++] = m;
        rpc_put(r, (unsigned)ok);
        break;
    }
    case PMAPPROC_UNSET: {
        int ok = 0;
        if (trusted(from)) {
            for (i = 0; i < nmaps;) {
                if (maps[i].prog == m.prog && maps[i].vers == m.vers) {
                    maps[i] = maps[--nmaps];
                    ok = 1;
                } else {
                    i++;
                }
            }
        }
        rpc_put(r, (unsigned)ok);
        break;
    }
    case PMAPPROC_GETPORT:
        i = find(m.prog, m.vers, m.prot);
        rpc_put(r, i < 0 ? 0 : maps[i].port);
        break;
    case PMAPPROC_DUMP:
        for (i = 0; i < nmaps; i++) {
            rpc_put(r, 1); /* another follows */
            rpc_put(r, maps[i].prog);
            rpc_put(r, maps[i].vers);
            rpc_put(r, maps[i].prot);
            rpc_put(r, maps[i].port);
        }
        rpc_put(r, 0);
        break;
    }
    return 1;
}

/* A TCP connection: the record being read (fragments joined). */
struct conn {
    int fd;
    struct sockaddr_in from;
    unsigned buf[RPC_MAX_WORDS];
    long have;       /* bytes of buf */
    unsigned marker; /* the current fragment's marker */
    long want;       /* bytes of it still to come; -1: its marker */
    int marker_bytes;
};
static struct conn conns[MAX_CONNS];

static void drop(struct conn* k)
{
    close_fd(k->fd);
    k->fd = -1;
}

static void send_record(int fd, struct rpc_reply* r)
{
    static unsigned out[RPC_MAX_WORDS + 1];
    out[0] = htonl(0x80000000u | (unsigned)(r->n * 4));
    memcpy(out + 1, r->w, (size_t)r->n * 4);
    long left = (r->n + 1) * 4;
    const char* p = (const char*)out;
    while (left > 0) {
        long w = write(fd, p, (size_t)left);
        if (w <= 0)
            return;
        p += w, left -= w;
    }
}

/* Reads what the connection has; answers each whole record. */
static void tcp_input(struct conn* k)
{
    static struct rpc_reply r;
    if (k->want < 0) {
        long n = read(k->fd, (char*)&k->marker + k->marker_bytes, (size_t)(4 - k->marker_bytes));
        if (n <= 0) {
            drop(k);
            return;
        }
        k->marker_bytes += (int)n;
        if (k->marker_bytes < 4)
            return;
        k->marker_bytes = 0;
        k->want = ntohl(k->marker) & 0x7fffffff;
        if (k->have + k->want > (long)sizeof k->buf) {
            drop(k); /* no call of ours is this long */
            return;
        }
        if (k->want)
            return;
    } else {
        long n = read(k->fd, (char*)k->buf + k->have, (size_t)k->want);
        if (n <= 0) {
            drop(k);
            return;
        }
        k->have += n;
        k->want -= n;
        if (k->want)
            return;
    }
    k->want = -1;
    if (!(ntohl(k->marker) & 0x80000000u))
        return; /* more fragments follow */
    if (answer(k->buf, k->have, &k->from, &r))
        send_record(k->fd, &r);
    k->have = 0;
}

static int open_socket(int type)
{
    int fd = (int)socket(AF_INET, type, 0);
    int one = 1;
    struct sockaddr_in a = inet_sockaddr(INADDR_ANY, PMAP_PORT);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one) < 0 ||
        bind(fd, (long)&a, sizeof a) < 0 || (type == SOCK_STREAM && listen(fd, 8) < 0)) {
        dprintf(2, "portmap: port %d (%s): %s\n", PMAP_PORT, type == SOCK_STREAM ? "tcp" : "udp", strerror(errno));
        return -1;
    }
    return fd;
}

int main(void)
{
    int udp = open_socket(SOCK_DGRAM), tcp = open_socket(SOCK_STREAM);
    if (udp < 0 || tcp < 0)
        return 1;
    for (int i = 0; i < MAX_CONNS; i++)
        conns[i].fd = -1;
    maps[nmaps++] = (struct mapping){PMAP_PROG, PMAP_VERS, 6, PMAP_PORT};
    maps[nmaps++] = (struct mapping){PMAP_PROG, PMAP_VERS, 17, PMAP_PORT};
    static unsigned buf[RPC_MAX_WORDS];
    static struct rpc_reply r;
    for (;;) {
        struct pollfd p[2 + MAX_CONNS];
        p[0] = (struct pollfd){udp, POLLIN, 0};
        p[1] = (struct pollfd){tcp, POLLIN, 0};
        for (int i = 0; i < MAX_CONNS; i++)
            p[2 + i] = (struct pollfd){conns[i].fd, POLLIN, 0};
        if (poll((long)p, 2 + MAX_CONNS, -1) < 0)
            continue;
        if (p[0].revents & POLLIN) {
            struct sockaddr_in from;
            int flen = sizeof from;
            long n = recvfrom(udp, (long)buf, sizeof buf, 0, (long)&from, (long)&flen);
            if (n > 0 && answer(buf, n, &from, &r))
                sendto(udp, (long)r.w, r.n * 4, 0, (long)&from, sizeof from);
        }
        if (p[1].revents & POLLIN) {
            struct sockaddr_in from;
            int flen = sizeof from;
            long fd = accept(tcp, (long)&from, (long)&flen);
            int slot = -1;
            for (int i = 0; i < MAX_CONNS && slot < 0 && fd >= 0; i++)
                if (conns[i].fd < 0)
                    slot = i;
            if (slot < 0) {
                if (fd >= 0)
                    close_fd(fd); /* busy: the caller tries again */
            } else {
                struct conn* k = &conns[slot];
                k->fd = (int)fd, k->from = from, k->have = 0, k->want = -1, k->marker_bytes = 0;
            }
        }
        for (int i = 0; i < MAX_CONNS; i++)
            if (conns[i].fd >= 0 && (p[2 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                tcp_input(&conns[i]);
    }
}
