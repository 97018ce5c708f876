/* /bin/pppup LINE LOCAL [vj]: brings a PPP link up on a serial line at
 * 115200 bit/s.
 * Opens /dev/ppp and makes a unit, puts the line in discipline 3 and
 * joins its channel to the unit, agrees LCP (asking for an empty control
 * character map) and IPCP (offering LOCAL, taking the peer's address,
 * and with "vj" header compression both ways) with the peer, gives ppp0
 * its addresses and brings it up. It then stays in the background,
 * answering echo requests, until the peer ends the link. */
#include <abi/if.h>
#include <abi/poll.h>
#include <abi/termios.h>
#include <tamro_fcntl.h>
#include <tamro_netcmd.h>
#include <tamro_syscalls.h>

#define P(x) ((long)(x))
#define PPPIOCNEWUNIT 0xC004743E
#define PPPIOCATTACH 0x8004743D
#define PPPIOCSFLAGS 0x80047459
#define PPPIOCSMAXCID 0x80047451
#define SC_COMP_TCP 0x04
#define PROTO_LCP 0xC021
#define PROTO_IPCP 0x8021

enum { CONF_REQ = 1, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ, PROT_REJ, ECHO_REQ, ECHO_REP };

static long line, unit_fd;
static int unit;
static unsigned local, remote;
static int want_vj, peer_vj;
static unsigned char frame[1600];

struct proto {
    unsigned short number;
    const char* name;
    int id;        /* of our pending request */
    int acked;     /* our request was acked */
    int ack_sent;  /* we acked the peer's request */
};
static struct proto lcp = {PROTO_LCP, "LCP", 1, 0, 0};
static struct proto ipcp = {PROTO_IPCP, "IPCP", 1, 0, 0};

/* Control frames go out on the line's channel (LCP) or the unit (the rest). */
static void send_ctl(struct proto* p, int code, int id, const unsigned char* data, int len)
{
    unsigned char out[300];
    out[0] = (unsigned char)(p->number >> 8);
    out[1] = (unsigned char)p->number;
    out[2] = (unsigned char)code;
    out[3] = (unsigned char)id;
    out[4] = (unsigned char)((len + 4) >> 8);
    out[5] = (unsigned char)(len + 4);
    memcpy(out + 6, data, len);
    write(p->number == PROTO_LCP ? line : unit_fd, out, len + 6);
}

static void send_request(struct proto* p)
{
    unsigned char o[16];
    int n = 0;
    if (p == &lcp) {
        /* An empty control character map: only flag and escape escaped. */
        unsigned char accm[] = {2, 6, 0, 0, 0, 0};
        memcpy(o, accm, sizeof accm);
        n = sizeof accm;
    } else {
        o[n++] = 3;
        o[n++] = 6;
        memcpy(o + n, &local, 4);
        n += 4;
        if (want_vj) {
            unsigned char vj[] = {2, 6, 0x00, 0x2D, 15, 1};
            memcpy(o + n, vj, sizeof vj);
            n += sizeof vj;
        }
    }
    send_ctl(p, CONF_REQ, p->id, o, n);
}

/* One control frame from the peer (data from the code on, len bytes). */
static int handle(struct proto* p, unsigned char* d, int len)
{
    if (len < 4)
        return 0;
    int code = d[0], id = d[1], dlen = d[2] << 8 | d[3];
    if (dlen < 4 || dlen > len)
        return 0;
    unsigned char* opt = d + 4;
    int olen = dlen - 4;
    switch (code) {
    case CONF_REQ:
        if (p == &ipcp)
            for (int i = 0; i + 2 <= olen && opt[i + 1] >= 2 && i + opt[i + 1] <= olen; i += opt[i + 1]) {
                if (opt[i] == 3 && opt[i + 1] == 6)
                    memcpy(&remote, opt + i + 2, 4);
                if (opt[i] == 2 && opt[i + 1] >= 4 && opt[i + 2] == 0 && opt[i + 3] == 0x2D)
                    peer_vj = 1;
            }
        send_ctl(p, CONF_ACK, id, opt, olen);
        p->ack_sent = 1;
        break;
    case CONF_ACK:
        if (id == p->id)
            p->acked = 1;
        break;
    case CONF_NAK:
    case CONF_REJ:
        if (p == &ipcp && code == CONF_NAK && olen >= 6 && opt[0] == 3)
            memcpy(&local, opt + 2, 4);
        if (code == CONF_REJ)
            want_vj = 0;
        p->id++;
        send_request(p);
        break;
    case TERM_REQ:
        send_ctl(p, TERM_ACK, id, 0, 0);
        return -1;
    case ECHO_REQ:
        if (p == &lcp && dlen >= 8) {
            d[0] = ECHO_REP;
            memset(d + 4, 0, 4); /* no magic number of our own */
            send_ctl(p, ECHO_REP, id, d + 4, dlen - 4);
        }
        break;
    }
    return 0;
}

/* Waits up to a second for control frames and handles them; -1 at the end. */
static int serve(void)
{
    struct pollfd fds[2] = {{(int)line, POLLIN, 0}, {(int)unit_fd, POLLIN, 0}};
    if (poll(P(fds), 2, 1000) <= 0)
        return 0;
    for (int i = 0; i < 2; i++) {
        if (fds[i].revents & POLLHUP)
            return -1;
        if (!(fds[i].revents & POLLIN))
            continue;
        long n = read(fds[i].fd, frame, sizeof frame);
        if (n < 6)
            continue;
        unsigned proto = frame[0] << 8 | frame[1];
        struct proto* p = proto == PROTO_LCP ? &lcp : proto == PROTO_IPCP ? &ipcp : 0;
        if (p && handle(p, frame + 2, (int)n - 2) < 0)
            return -1;
    }
    return 0;
}

static int negotiate(struct proto* p)
{
    for (int tries = 0; tries < 20; tries++) {
        if (!p->acked)
            send_request(p);
        if (serve() < 0)
            return -1;
        if (p->acked && p->ack_sent)
            return 0;
    }
    dprintf(2, "pppup: %s: no agreement with the peer\n", p->name);
    return -1;
}

static void set_addr(int sock, unsigned cmd, unsigned addr)
{
    struct if_request r;
    memset(&r, 0, sizeof r);
    memcpy(r.ifr_name, "ppp0", 5);
    r.ifr_name[3] = (char)('0' + unit);
    set_sockaddr(&r.ifr_addr, addr);
    if (ioctl(sock, (long)cmd, P(&r)) < 0)
        dprintf(2, "pppup: ioctl %x: %s\n", cmd, strerror(errno));
}

int main(int argc, char** argv)
{
    if (argc < 3 || inet_parse(argv[2], &local) < 0) {
        dprintf(2, "usage: pppup LINE LOCAL [vj]\n");
        return 2;
    }
    want_vj = argc > 3 && !strcmp(argv[3], "vj");
    line = open(P(argv[1]), O_RDWR, 0);
    unit_fd = open(P("/dev/ppp"), O_RDWR, 0);
    if (line < 0 || unit_fd < 0) {
        dprintf(2, "pppup: cannot open %s: %s\n", line < 0 ? argv[1] : "/dev/ppp", strerror(errno));
        return 1;
    }
    struct termios t;
    ioctl(line, TCGETS, P(&t));
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CBAUD)) | CS8 | CREAD | CLOCAL | B115200;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(line, TCSETS, P(&t));
    int disc = 3;
    unit = -1;
    if (ioctl(line, TIOCSETD, P(&disc)) < 0 || ioctl(unit_fd, PPPIOCNEWUNIT, P(&unit)) < 0 ||
        ioctl(line, PPPIOCATTACH, P(&unit)) < 0) {
        dprintf(2, "pppup: setting up the channel: %s\n", strerror(errno));
        return 1;
    }
    if (negotiate(&lcp) < 0)
        return 1;
    if (want_vj) {
        int slots = 15 << 16 | 15;
        ioctl(unit_fd, PPPIOCSMAXCID, P(&slots));
    }
    if (negotiate(&ipcp) < 0)
        return 1;
    int flags = want_vj && peer_vj ? SC_COMP_TCP : 0;
    ioctl(unit_fd, PPPIOCSFLAGS, P(&flags));

    int sock = inet_socket("pppup");
    set_addr(sock, SIOCSIFADDR, local);
    set_addr(sock, SIOCSIFDSTADDR, remote);
    struct if_request r;
    memset(&r, 0, sizeof r);
    memcpy(r.ifr_name, "ppp0", 5);
    r.ifr_name[3] = (char)('0' + unit);
    ioctl(sock, SIOCGIFFLAGS, P(&r));
    r.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(sock, SIOCSIFFLAGS, P(&r)) < 0)
        dprintf(2, "pppup: bringing ppp%d up: %s\n", unit, strerror(errno));
    char a[16], b[16];
    printf("pppup: ppp%d up, local %s remote %s%s\n", unit, inet_text(local, a), inet_text(remote, b),
           flags ? ", VJ" : "");
    if (fork() > 0)
        return 0;
    while (serve() >= 0)
        ;
    return 0;
}
