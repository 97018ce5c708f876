/* ONC RPC messages for the small daemons and rpcinfo (tamro_rpc.h). */
#include <abi/in.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_rpc.h>
#include <tamro_syscalls.h>

/* Returns 0 for a call taken apart into c, 1 when r holds a refusal ready to send, and -1 for a
   message to drop. c->args points into buf, which must therefore outlast c. */
int rpc_parse_call(const unsigned* buf, long len, struct rpc_call* c, struct rpc_reply* r)
{
    int n = (int)(len / 4);
    if (n < 6 || buf[1] != 0) /* a reply, or too short to be a call */
        return -1;
    c->xid = buf[0];
    if (ntohl(buf[2]) != 2) {
        /* The xid is kept in network order and copied back as it came; rpc_put would swap it. */
        r->w[0] = c->xid;
        r->n = 1;
        rpc_put(r, 1); /* reply */
        rpc_put(r, 1); /* denied */
        rpc_put(r, 0); /* version mismatch */
        /* The lowest and highest RPC version spoken, both 2. */
        rpc_put(r, 2);
        rpc_put(r, 2);
        return 1;
    }
    c->prog = ntohl(buf[3]);
    c->vers = ntohl(buf[4]);
    c->proc = ntohl(buf[5]);
    int at = 6;
    for (int k = 0; k < 2; k++) { /* credential, verifier: flavour, length, body */
        if (at + 2 > n)
            return -1;
        unsigned body = ntohl(buf[at + 1]);
        /* 400 bytes is the protocol's limit for such a body; holding to it also keeps the sum in
           at small. Bodies are padded to whole words, so 5 bytes advance at by 2 + 2. */
        if (body > 400)
            return -1;
        at += 2 + (int)((body + 3) / 4);
    }
    /* The last body may claim more than the message holds, which only this test notices. */
    if (at > n)
        return -1;
    c->args = buf + at;
    c->nargs = n - at;
    return 0;
}

/* A word that no longer fits is dropped silently. r->n must be set before, as rpc_accept does. */
void rpc_put(struct rpc_reply* r, unsigned v)
{
    if (r->n < RPC_MAX_WORDS)
        r->w[r->n++] = htonl(v);
}

/* Starts the reply afresh, dropping what r held; results are then appended with rpc_put and
   rpc_put_string. */
void rpc_accept(struct rpc_reply* r, const struct rpc_call* c, unsigned status)
{
    r->w[0] = c->xid;
    r->n = 1;
    rpc_put(r, 1); /* reply */
    rpc_put(r, 0); /* accepted */
    rpc_put(r, 0); /* null verifier */
    rpc_put(r, 0);
    rpc_put(r, status);
}

void rpc_put_string(struct rpc_reply* r, const char* s, unsigned len)
{
    unsigned words = (len + 3) / 4;
    /* The 1 is the length word. A string that does not fit is left out whole, length included. */
    if (r->n + 1 + (int)words > RPC_MAX_WORDS)
        return;
    rpc_put(r, len);
    /* Zeroed first so that the padding is zero: 5 bytes take 2 words, and the last 3 bytes stay 0.
       For an empty string this is the length word, already 0. */
    r->w[r->n + (int)words - 1] = 0;
    memcpy(r->w + r->n, s, len);
    r->n += (int)words;
}

/* Returns the length and moves *p past the padded string; on -1 *p stays put. *s points into the
   message and has no terminator. */
int rpc_get_string(const unsigned** p, const unsigned* end, const char** s, unsigned max)
{
    if (*p >= end)
        return -1;
    unsigned len = ntohl(**p);
    unsigned words = (len + 3) / 4;
    if (len > max || (long)words > end - *p - 1)
        return -1;
    *s = (const char*)(*p + 1);
    *p += 1 + words;
    return (int)len;
}

/* Returns the number of result words stored in res, which may be 0; -1 when no answer came in all
   tries; -2 when the call could not be sent or was refused. The buffers are static, so calls must
   not overlap. */
int rpc_udp_call(int fd, unsigned addr, unsigned short port, unsigned prog, unsigned vers, unsigned proc,
                 const unsigned* args, int nargs, unsigned* res, int room, int tries, int wait_ms)
{
    static unsigned xid;
    if (!xid)
        xid = (unsigned)getpid() << 16 | 0x1a2b;
    static unsigned call[RPC_MAX_WORDS], reply[RPC_MAX_WORDS];
    if (nargs > RPC_MAX_WORDS - 10)
        return -2;
    /* One id serves every attempt, so a late answer to an earlier send still counts. */
    unsigned id = htonl(++xid);
    unsigned head[10] = {id, 0, htonl(2), htonl(prog), htonl(vers), htonl(proc), 0, 0, 0, 0};
    memcpy(call, head, sizeof head);
    memcpy(call + 10, args, (size_t)nargs * 4);
    struct sockaddr_in to = inet_sockaddr(addr, port);
    for (int attempt = 0; attempt < tries; attempt++) {
        if (sendto(fd, (long)call, (10 + nargs) * 4, 0, (long)&to, sizeof to) < 0)
            return -2;
        struct pollfd pf = {fd, POLLIN, 0};
        /* Datagrams that are not the answer to this id are skipped, and the wait then begins anew. */
        while (poll((long)&pf, 1, wait_ms) > 0) {
            long n = recvfrom(fd, (long)reply, sizeof reply, 0, 0, 0);
            /* xid, reply, accepted, verifier, accept status */
            if (n < 24 || reply[0] != id || reply[1] != htonl(1))
                continue;
            if (reply[2])
                return -2;
            unsigned vwords = (ntohl(reply[4]) + 3) / 4;
            /* An empty verifier puts the accept status at word 5 and the results from word 6. */
            int at = 5 + (int)vwords;
            if (at + 1 > n / 4 || reply[at])
                return -2;
            int got = (int)(n / 4) - at - 1;
            if (got > room)
                got = room;
            memcpy(res, reply + at + 1, (size_t)got * 4);
            return got;
        }
    }
    return -1;
}

/* Looks for a free port from 1023 down to 600, the range that needs privilege to bind. The caller
   owns the descriptor; -1 means no socket or no port. */
int rpc_reserved_socket(void)
{
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    for (unsigned short port = 1023; port >= 600; port--) {
        struct sockaddr_in a = inet_sockaddr(0, port);
        if (bind(fd, (long)&a, sizeof a) == 0)
            return fd;
    }
    close_fd(fd);
    return -1;
}
