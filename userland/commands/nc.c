/* /bin/nc [-u] [-w SECONDS] ADDRESS PORT, or nc [-u] -l [-w SECONDS] PORT:
 * connects to (or waits for one peer on) a TCP or, with -u, UDP port and
 * copies standard input to the peer and what the peer sends to standard
 * output. A UDP listener answers the sender of the first datagram. At the
 * end of the input a TCP connection is shut for writing and read to its
 * end; UDP stops then, or after -w seconds without traffic. */
#include <abi/poll.h>
#include <abi/socket.h>
#include <tamro_inet.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static char buf[65536];

static void usage(void)
{
    dprintf(2, "usage: nc [-u] [-w SECONDS] ADDRESS PORT\n       nc [-u] -l [-w SECONDS] PORT\n");
    _exit(2);
}

static int fail(const char* what)
{
    dprintf(2, "nc: %s: %s\n", what, strerror(errno));
    return 1;
}

static int parse_port(const char* s)
{
    const char* end;
    long v = strtol10(s, &end);
    if (*end || v <= 0 || v > 65535)
        usage();
    return (int)v;
}

/* Copies both ways until the peer ends a TCP stream, the input of a UDP
 * exchange ends (without -w), or nothing moved for wait_ms. */
static int relay(long s, int udp, long wait_ms)
{
    int in_open = 1;
    for (;;) {
        if (!in_open && udp && wait_ms < 0)
            return 0;
        struct pollfd p[2] = {{in_open ? 0 : -1, POLLIN, 0}, {(int)s, POLLIN, 0}};
        long r = poll((long)p, 2, wait_ms);
        if (r < 0)
            return fail("poll");
        if (r == 0)
            return 0;
        if (p[0].revents) {
            long n = read(0, buf, sizeof(buf));
            if (n <= 0) {
                in_open = 0;
                if (!udp)
                    shutdown(s, SHUT_WR);
            } else if (write(s, buf, n) != n) {
                return fail("write");
            }
        }
        if (p[1].revents) {
            long n = read(s, buf, sizeof(buf));
            if (n < 0)
                return fail("read");
            if (n == 0 && !udp)
                return 0;
            write(1, buf, n);
        }
    }
}

int main(int argc, char** argv)
{
    int udp = 0, listening = 0;
    long wait_ms = -1;
    const char* args[2];
    int nargs = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-u"))
            udp = 1;
        else if (!strcmp(argv[i], "-l"))
            listening = 1;
        else if (!strcmp(argv[i], "-w") && i + 1 < argc)
            wait_ms = parse_port(argv[++i]) * 1000L;
        else if (argv[i][0] != '-' && nargs < 2)
            args[nargs++] = argv[i];
        else
            usage();
    }
    if (nargs != (listening ? 1 : 2))
        usage();

    long s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s < 0)
        return fail("socket");
    if (listening) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (long)&on, sizeof(on));
        struct sockaddr_in me = inet_sockaddr(0, (unsigned short)parse_port(args[0]));
        if (bind(s, (long)&me, sizeof(me)) < 0)
            return fail("bind");
        struct sockaddr_in peer;
        int len = sizeof(peer);
        if (udp) {
            /* the first datagram names the peer */
            struct pollfd p = {(int)s, POLLIN, 0};
            if (wait_ms >= 0 && poll((long)&p, 1, wait_ms) == 0)
                return 1;
            long n = recvfrom(s, (long)buf, sizeof(buf), 0, (long)&peer, (long)&len);
            if (n < 0)
                return fail("recvfrom");
            write(1, buf, n);
            if (connect(s, (long)&peer, sizeof(peer)) < 0)
                return fail("connect");
        } else {
            if (listen(s, 1) < 0)
                return fail("listen");
            long c = accept(s, (long)&peer, (long)&len);
            if (c < 0)
                return fail("accept");
            close_fd(s);
            s = c;
        }
    } else {
        unsigned addr;
        if (inet_parse(args[0], &addr) < 0)
            usage();
        struct sockaddr_in to = inet_sockaddr(addr, (unsigned short)parse_port(args[1]));
        if (connect(s, (long)&to, sizeof(to)) < 0)
            return fail("connect");
    }
    int r = relay(s, udp, wait_ms);
    close_fd(s);
    return r;
}
