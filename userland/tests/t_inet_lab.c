/* The handheld's side of the IPv4 lab (tests/boot/check_inet_lab.py, the
 * host's stack as the peer on a tap): run only when chosen (uprog=), else
 * it passes at once. It puts 10.99.0.2/24 on eth0 and then does what the
 * host asks in command datagrams on UDP port 7000, answering each to its
 * sender:
 *   "ping ARGS"   runs /bin/ping ARGS; answers "exit N"
 *   "send N..."   sends datagrams of N bytes (pattern k*7+i) to the asker's
 *                 port 7001; answers "sent"
 *   "recv N"      receives N datagrams on port 7002 within 5 s; answers
 *                 their lengths and whether each held its pattern
 *   "join GROUP"  joins a group on eth0 with a socket on port 7004
 *   "groups"      answers what that socket received within 2 s
 *   "file PATH"   answers the text of PATH (up to 1400 bytes)
 *   "nc ARGS"     runs /bin/nc ARGS with no input; answers "exit N"
 *   "pingcost N"  pings the asker N times from a raw socket, spinning on
 *                 the socket instead of sleeping; answers the least
 *                 instructions of a round trip, the empty receives taken out
 *   "udpcost N"   sends N datagrams of 1472 bytes to the asker's port 7001,
 *                 each with the card idle; answers the least instructions
 *                 of one sendto
 *   "burst N"     sends N datagrams of 1472 bytes to the asker's port 7001
 *                 back to back; answers how many sends failed (with
 *                 -l -u, first "listening" once its port is bound)
 *   "bye"         ends the program */
#include <abi/if.h>
#include <abi/if_arp.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_inet.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_text.h>

#define P(s) ((long)(s))

static unsigned char data[65536];
static char reply[1500];
static long group_sock = -1;

static int ifreq_call(long s, unsigned cmd, unsigned addr, short flags)
{
    struct if_request req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, "eth0", 5);
    if (cmd == 0x8914) /* SIOCSIFFLAGS */
        req.ifr_flags = flags;
    else
        *(struct sockaddr_in*)&req.ifr_addr = inet_sockaddr(addr, 0);
    return (int)err_of(ioctl(s, cmd, P(&req)));
}

/* Whether /proc/net/udp holds a socket bound to port. */
static int udp_bound(unsigned port)
{
    static char text[4096];
    long fd = open(P("/proc/net/udp"), O_RDONLY, 0);
    long n = fd < 0 ? 0 : read(fd, text, sizeof(text) - 1);
    if (fd >= 0)
        close_fd(fd);
    text[n < 0 ? 0 : n] = 0;
    char want[8];
    sprintf(want, ":%04X ", port);
    for (char* p = text; *p; p++)
        if (!strncmp(p, want, 6))
            return 1;
    return 0;
}

/* The port of a UDP listener's arguments (-u and -l; the port is the last
 * word), else 0. */
static unsigned udp_listener_port(const char* args)
{
    int udp = 0, listening = 0;
    const char* last = args;
    for (const char* p = args; *p; p++) {
        if (p != args && p[-1] != ' ')
            continue;
        udp |= !strncmp(p, "-u", 2) && (p[2] == ' ' || !p[2]);
        listening |= !strncmp(p, "-l", 2) && (p[2] == ' ' || !p[2]);
        if (*p != ' ')
            last = p;
    }
    return udp && listening ? (unsigned)strtol10(last, 0) : 0;
}

/* The exit status of /bin/NAME with the words of args (space separated).
 * With a port, tells the asker "listening" once the child has bound it, so
 * the host sends when it can be heard rather than after a guessed time. */
static int run(const char* name, char* args, long control, const struct sockaddr_in* asker, unsigned port)
{
    char path[32] = "/bin/";
    memcpy(path + 5, name, strlen(name) + 1);
    char* argv[16] = {(char*)name};
    int n = 1;
    for (char* p = args; *p && n < 15;) {
        while (*p == ' ')
            *p++ = 0;
        if (!*p)
            break;
        argv[n++] = p;
        while (*p && *p != ' ')
            p++;
    }
    argv[n] = 0;
    long pid = fork();
    if (pid == 0) {
        long nul = open(P("/dev/null"), O_RDONLY, 0);
        if (nul >= 0) {
            dup2(nul, 0);
        }
        char* envp[] = {0};
        execve(path, argv, envp);
        _exit(127);
    }
    int status = 0, reaped = 0;
    if (port) {
        while (!udp_bound(port) && !(reaped = wait4(pid, P(&status), WNOHANG, 0) == pid)) {
            long ts[2] = {0, 10000000};
            nanosleep(P(ts), 0);
        }
        sendto(control, P("listening"), 9, 0, P(asker), sizeof(*asker));
    }
    if (!reaped)
        wait4(pid, P(&status), 0, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (status & 0x7f);
}

static long udp_socket(unsigned short port)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 65535;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, P(&size), 4);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, P(&size), 4);
    struct sockaddr_in a = inet_sockaddr(0, port);
    if (bind(s, P(&a), sizeof(a)) < 0)
        dprintf(2, "bind %d: %s\n", port, strerror(errno));
    return s;
}

static int readable(long s, int ms)
{
    struct pollfd p = {(int)s, POLLIN, 0};
    return poll(P(&p), 1, ms) == 1;
}

static void do_send(struct sockaddr_in to, char* args)
{
    long s = udp_socket(0);
    to.sin_port = htons(7001);
    for (char* p = args; *p;) {
        long n = strtol10(p, (const char**)&p);
        while (*p == ' ')
            p++;
        for (long k = 0; k < n; k++)
            data[k] = (unsigned char)(k * 7 + n);
        if (sendto(s, P(data), n, 0, P(&to), sizeof(to)) != n)
            dprintf(2, "send %ld: %s\n", n, strerror(errno));
    }
    close_fd(s);
    sprintf(reply, "sent");
}

static void send_echo(long s, unsigned addr, unsigned short seq)
{
    unsigned char e[64];
    memset(e, 0, sizeof(e));
    e[0] = 8;
    e[6] = (unsigned char)(seq >> 8);
    e[7] = (unsigned char)seq;
    for (int i = 8; i < 64; i++)
        e[i] = (unsigned char)i;
    unsigned short sum = inet_checksum(e, 64);
    memcpy(e + 2, &sum, 2);
    struct sockaddr_in to = inet_sockaddr(addr, 0);
    sendto(s, P(e), 64, 0, P(&to), sizeof(to));
}

/* Spins on receives from s until one succeeds or limit failed; how many
 * failed. */
static unsigned long spin_recv(long s, unsigned long limit)
{
    unsigned long spins = 0;
    while (recv(s, P(data), sizeof(data), MSG_DONTWAIT) < 0 && spins < limit)
        spins++;
    return spins;
}

static void do_pingcost(unsigned addr, long count)
{
    long s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned filter = ~(1u << 0); /* echo replies only */
    setsockopt(s, SOL_RAW, ICMP_FILTER, P(&filter), 4);
    /* 100 receives that find nothing, the least of five batches (a tick
     * may land in one) */
    unsigned long empty100 = ~0ul;
    for (int i = 0; i < 5; i++) {
        unsigned long start = test_clock();
        spin_recv(s, 100);
        unsigned long took = test_clock_since(start);
        if (took < empty100)
            empty100 = took;
    }
    unsigned long best = ~0ul;
    for (long i = 0; i < count; i++) {
        unsigned long start = test_clock();
        send_echo(s, addr, (unsigned short)i);
        unsigned long spins = spin_recv(s, 200000);
        unsigned long took = test_clock_since(start) - spins * empty100 / 100;
        if (spins < 200000 && took < best)
            best = took;
    }
    close_fd(s);
    sprintf(reply, "pingcost %lu", best);
}

static void do_udpcost(struct sockaddr_in to, long count)
{
    long s = udp_socket(0);
    to.sin_port = htons(7001);
    for (long k = 0; k < 1472; k++)
        data[k] = (unsigned char)(k * 7 + 1472);
    unsigned long best = ~0ul;
    for (long i = 0; i < count; i++) {
        long ts[2] = {0, 20000000}; /* the card sends the one before */
        nanosleep(P(ts), 0);
        unsigned long start = test_clock();
        long n = sendto(s, P(data), 1472, 0, P(&to), sizeof(to));
        unsigned long took = test_clock_since(start);
        if (n == 1472 && took < best)
            best = took;
    }
    close_fd(s);
    sprintf(reply, "udpcost %lu", best);
}

static void do_burst(struct sockaddr_in to, long count)
{
    long s = udp_socket(0);
    to.sin_port = htons(7001);
    for (long k = 0; k < 1472; k++)
        data[k] = (unsigned char)(k * 7 + 1472);
    long failed = 0;
    for (long i = 0; i < count; i++)
        failed += sendto(s, P(data), 1472, 0, P(&to), sizeof(to)) != 1472;
    close_fd(s);
    sprintf(reply, "burst %ld", failed);
}

static void do_recv(long s, long count)
{
    char* r = reply;
    r += sprintf(r, "got");
    for (long i = 0; i < count && readable(s, 5000); i++) {
        long n = recv(s, P(data), sizeof(data), 0);
        int ok = n >= 0;
        for (long k = 0; ok && k < n; k++)
            ok = data[k] == (unsigned char)(k * 7 + n);
        r += sprintf(r, " %ld%s", n, ok ? "" : "!");
    }
}

static void do_join(const char* group)
{
    struct { unsigned multi, local; int ifindex; } mreq = {0, 0, 0};
    inet_parse(group, &mreq.multi);
    struct if_request req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, "eth0", 5);
    ioctl(group_sock, 0x8933 /* SIOCGIFINDEX */, P(&req));
    mreq.ifindex = req.ifr_ivalue;
    sprintf(reply, "join %ld", err_of(setsockopt(group_sock, SOL_IP, IP_ADD_MEMBERSHIP, P(&mreq), 12)));
}

static void do_groups(void)
{
    char* r = reply;
    r += sprintf(r, "groups");
    while (readable(group_sock, 2000)) {
        long n = recv(group_sock, P(data), 100, 0);
        if (n > 0 && n < 100) {
            data[n] = 0;
            r += sprintf(r, " %s", (char*)data);
        }
    }
}

static void do_file(const char* path)
{
    long fd = open(P(path), O_RDONLY, 0);
    long n = fd < 0 ? 0 : read(fd, reply, sizeof(reply) - 1);
    reply[n < 0 ? 0 : n] = 0;
    if (fd >= 0)
        close_fd(fd);
}

int main(int argc, char** argv, char** envp)
{
    int chosen = 0;
    for (char** e = envp; *e; e++)
        chosen |= !strcmp(*e, "TAMRO_SELECTED=1");
    if (!chosen)
        return 0;
    long mount_result = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    (void)mount_result;
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    /* the card's interface may come a little after the launcher starts */
    for (int i = 0; i < 50 && ifreq_call(s, 0x8913 /* SIOCGIFFLAGS */, 0, 0) < 0; i++) {
        long ts[2] = {0, 100000000};
        nanosleep(P(ts), 0);
    }
    CHECK_EQ(ifreq_call(s, 0x8914, 0, 0x1043 /* up, broadcast, running, multicast */), 0);
    unsigned me;
    inet_parse("10.99.0.2", &me);
    CHECK_EQ(ifreq_call(s, 0x8916 /* SIOCSIFADDR */, me, 0), 0);
    CHECK_EQ(ifreq_call(s, 0x891c /* SIOCSIFNETMASK */, 0x00ffffff, 0), 0);
    /* the host's entry, permanent (the lab gives tap0 this address) */
    struct arpreq ar;
    memset(&ar, 0, sizeof(ar));
    struct sockaddr_in host = inet_sockaddr(0, 0);
    inet_parse("10.99.0.1", &host.sin_addr.s_addr);
    memcpy(&ar.arp_pa, &host, sizeof(host));
    ar.arp_ha.sa_family = ARPHRD_ETHER;
    static const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x01};
    memcpy(ar.arp_ha.sa_data, mac, 6);
    ar.arp_flags = ATF_PERM | ATF_COM;
    memcpy(ar.arp_dev, "eth0", 5);
    CHECK_EQ(err_of(ioctl(s, SIOCSARP, P(&ar))), 0);
    close_fd(s);

    long control = udp_socket(7000), in = udp_socket(7002);
    group_sock = udp_socket(7004);
    printf("lab: ready\n");
    for (;;) {
        struct sockaddr_in from;
        int len = sizeof(from);
        char cmd[256];
        long n = recvfrom(control, P(cmd), sizeof(cmd) - 1, 0, P(&from), P(&len));
        if (n <= 0)
            break;
        cmd[n] = 0;
        reply[0] = 0;
        if (!strncmp(cmd, "ping ", 5))
            sprintf(reply, "exit %d", run("ping", cmd + 5, control, &from, 0));
        else if (!strncmp(cmd, "nc ", 3)) {
            unsigned port = udp_listener_port(cmd + 3);
            sprintf(reply, "exit %d", run("nc", cmd + 3, control, &from, port));
        }
        else if (!strncmp(cmd, "pingcost ", 9))
            do_pingcost(from.sin_addr.s_addr, strtol10(cmd + 9, 0));
        else if (!strncmp(cmd, "udpcost ", 8))
            do_udpcost(from, strtol10(cmd + 8, 0));
        else if (!strncmp(cmd, "burst ", 6))
            do_burst(from, strtol10(cmd + 6, 0));
        else if (!strncmp(cmd, "send ", 5))
            do_send(from, cmd + 5);
        else if (!strncmp(cmd, "recv ", 5))
            do_recv(in, strtol10(cmd + 5, 0));
        else if (!strncmp(cmd, "join ", 5))
            do_join(cmd + 5);
        else if (!strcmp(cmd, "groups"))
            do_groups();
        else if (!strncmp(cmd, "file ", 5))
            do_file(cmd + 5);
        else if (!strcmp(cmd, "bye"))
            break;
        else
            sprintf(reply, "what?");
        sendto(control, P(reply), strlen(reply), 0, P(&from), sizeof(from));
    }
    return test_result();
}
