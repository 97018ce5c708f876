/* The IPv4 socket family without traffic: creation by type and protocol
 * and the rights it needs, binding (privileged ports, repeats, ports in
 * use and address reuse), automatic ports, names, shutdown, the family's
 * ioctls (time stamp, queue sizes, the interface addresses reached
 * through an IPv4 socket, the owner), the raw ICMP filter option, and
 * /proc/net/udp, raw and sockstat. */
#include <abi/in.h>
#include <abi/if.h>
#include <abi/ioctls.h>
#include <abi/socket.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>
#include <tamro_text.h>

/* Checks socket calls on the IPv4 family from a single program, comparing each result or error
   code with a fixed expectation. The groups run one after another from main, and each closes the
   sockets it opened, so that later groups find ports such as 5001 free and the socket counts at
   rest. Groups that test missing rights go through run_as_user, while the rest need the rights
   main started with. The /proc checks share one buffer, text, which every read_text call replaces,
   so values must be taken out of it before the next read. main mounts /proc before the groups and
   unmounts it only if it did the mounting. */
#define P(s) ((long)(s))
/* Not null, but in the lowest page; the EFAULT checks rely on nothing being mapped there. */
#define BAD_PTR 0x10

/* Swapping two bytes is its own inverse, so the tests also use this to turn a received sin_port
   back into host order: 5001 is 0x1389, stored as 0x8913, and swaps back to 0x1389. */
static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

static struct sockaddr_in sin_of(unsigned addr_host_order, unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    /* Reverses the four bytes: 0x7f000001 becomes 0x0100007f, which a little-endian machine lays
       out in memory as 127, 0, 0, 1, the network order. */
    a.sin_addr.s_addr = ((addr_host_order >> 24) & 0xff) | ((addr_host_order >> 8) & 0xff00) |
                        ((addr_host_order << 8) & 0xff0000) | (addr_host_order << 24);
    return a;
}

static void creation(void)
{
    /* A result of 0 means the socket must be created; any other entry is the negative error code
       that err_of is expected to give. */
    static const struct {
        long type, protocol, result;
    } cases[] = {
        {SOCK_DGRAM, 0, 0},
        {SOCK_DGRAM, IPPROTO_UDP, 0},
        {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
        {SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT},
        {SOCK_RAW, 0, -EPROTONOSUPPORT},
        {SOCK_RAW, IPPROTO_ICMP, 0},
        {SOCK_RAW, IPPROTO_UDP, 0},
        {SOCK_RAW, IPPROTO_RAW, 0},
        {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT},
        {SOCK_PACKET, 0, -EINVAL}, /* the obsolete packet type: no packet family */
        {99, 0, -ESOCKTNOSUPPORT},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = err_of(socket(AF_INET, cases[i].type, cases[i].protocol));
        if (cases[i].result == 0) {
            /* The descriptor number is not fixed, so any value from 0 up is folded to 0; a failure
               keeps its negative code and shows up in the failed check. */
            CHECK_EQ(r >= 0 ? 0 : r, 0);
            if (r >= 0)
                close_fd(r);
        } else {
            CHECK_EQ(r, cases[i].result);
        }
    }
}

static void raw_without_right(void)
{
    /* Creating a raw ICMP socket succeeds in creation(), so here only the missing right can make
       the difference. */
    CHECK_ERR(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), EPERM);
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = sin_of(0, 80);
    CHECK_ERR(bind(s, P(&a), sizeof(a)), EACCES);
    /* The refused bind must leave the socket unbound, or this second bind on the same descriptor
       would fail with EINVAL. Port 0 asks for an automatic port, which needs no right. */
    a = sin_of(0, 0);
    CHECK_EQ(bind(s, P(&a), sizeof(a)), 0);
    close_fd(s);
    /* A fresh socket is needed because the first one now has a port. 1101 lies above the
       privileged range, which ends at 1023. */
    s = socket(AF_INET, SOCK_DGRAM, 0);
    a = sin_of(0, 1024 + 77);
    CHECK_EQ(bind(s, P(&a), sizeof(a)), 0);
    close_fd(s);
}

static void binding(void)
{
    long a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in any = sin_of(0, 5001), lo = sin_of(0x7f000001, 5001);
    /* 15 is one byte short of the 16-byte address. The refusal must not bind the socket, since the
       next line binds it with the same address. */
    CHECK_ERR(bind(a, P(&any), 15), EINVAL);
    CHECK_EQ(bind(a, P(&any), sizeof(any)), 0);
    CHECK_ERR(bind(a, P(&any), sizeof(any)), EINVAL); /* already bound */
    CHECK_ERR(bind(b, P(&lo), sizeof(lo)), EADDRINUSE);
    CHECK_EQ(test_local_port(b), 0); /* left unbound */
    struct sockaddr_in name;
    int len = sizeof(name);
    CHECK_EQ(getsockname(b, P(&name), P(&len)), 0);
    CHECK_EQ(name.sin_addr.s_addr, 0);
    close_fd(a);
    close_fd(b);

    /* both with reuse: the more specific and the wildcard side by side */
    a = socket(AF_INET, SOCK_DGRAM, 0);
    b = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    /* Both sockets set the option, and do so before either bind, because the conflict is judged at
       bind time from both sides. */
    CHECK_EQ(setsockopt(a, SOL_SOCKET, SO_REUSEADDR, P(&on), 4), 0);
    CHECK_EQ(setsockopt(b, SOL_SOCKET, SO_REUSEADDR, P(&on), 4), 0);
    CHECK_EQ(bind(a, P(&lo), sizeof(lo)), 0);
    CHECK_EQ(bind(b, P(&any), sizeof(any)), 0);
    len = sizeof(name);
    CHECK_EQ(getsockname(a, P(&name), P(&len)), 0);
    CHECK_EQ(len, 16);
    CHECK_EQ(name.sin_family, AF_INET);
    /* The wildcard bind that came second must not have changed the first socket's own address. */
    CHECK_EQ(name.sin_addr.s_addr, lo.sin_addr.s_addr);
    CHECK_EQ(htons(name.sin_port), 5001);
    close_fd(a);
    close_fd(b);

    /* a port once freed can be bound again */
    a = socket(AF_INET, SOCK_DGRAM, 0);
    /* Reuse is not set on this socket, so the bind works only if both earlier holders of port 5001
       have really let go of it. */
    CHECK_EQ(bind(a, P(&lo), sizeof(lo)), 0);
    close_fd(a);
}

static void automatic_ports(void)
{
    long a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in any = sin_of(0, 0);
    CHECK_EQ(bind(a, P(&any), sizeof(any)), 0);
    CHECK_EQ(bind(b, P(&any), sizeof(any)), 0);
    int pa = test_local_port(a), pb = test_local_port(b);
    /* Both sockets are still open here, so the two ports must differ; the second bind is expected
       to take the very next number, for example 1030 after 1029. */
    CHECK(pa >= 1024 && pa <= 4999);
    CHECK_EQ(pb, pa + 1);
    close_fd(a);
    close_fd(b);
}

static void names_and_shutdown(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in name;
    int len = sizeof(name);
    CHECK_ERR(getpeername(s, P(&name), P(&len)), ENOTCONN);
    /* 3 and -2 lie outside the valid values 0 to 2. The socket is unconnected as well, so EINVAL
       here shows that the argument is judged before the connection state. */
    CHECK_ERR(shutdown(s, 3), EINVAL);
    CHECK_ERR(shutdown(s, -2), EINVAL);
    CHECK_ERR(shutdown(s, SHUT_RDWR), ENOTCONN); /* never connected */
    int sv[2];
    CHECK_ERR(socketpair(AF_INET, SOCK_DGRAM, 0, P(sv)), EOPNOTSUPP);
    CHECK_ERR(listen(s, 5), EOPNOTSUPP);
    close_fd(s);
}

static void ioctls(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned stamp[2];
    CHECK_ERR(ioctl(s, SIOCGSTAMP, P(stamp)), ENOENT); /* nothing received yet */
    /* Starts at -1 so that the 0 checked below must have been written by the call. */
    int n = -1;
    CHECK_EQ(ioctl(s, FIONREAD, P(&n)), 0);
    CHECK_EQ(n, 0);
    CHECK_EQ(ioctl(s, SIOCOUTQ, P(&n)), 0);
    CHECK_EQ(n, 0);
    CHECK_ERR(ioctl(s, FIONREAD, BAD_PTR), EFAULT);
    CHECK_ERR(ioctl(s, 0x8940, 0), ENOPKG);

    /* the interface requests of the IPv4 family reach the address code */
    struct if_request req;
    memset(&req, 0, sizeof(req));
    /* Three bytes take the terminating zero along with the name. */
    memcpy(req.ifr_name, "lo", 3);
    CHECK_EQ(err_of(ioctl(s, SIOCGIFADDR, P(&req))), 0);
    struct sockaddr_in* a = (struct sockaddr_in*)&req.ifr_addr;
    CHECK_EQ(a->sin_family, AF_INET);
    CHECK_EQ(a->sin_addr.s_addr, 0x0100007f);
    /* The same request is passed again, so its name field must still say lo after the first call. */
    CHECK_EQ(ioctl(s, SIOCGIFFLAGS, P(&req)), 0); /* and the device's */
    /* Bit 0 is the flag for an interface that is up. */
    CHECK(req.ifr_flags & 1);
    CHECK_ERR(ioctl(s, SIOCGIFADDR, BAD_PTR), EFAULT);

    /* the owner of I/O signals: the caller, its group, or nobody else */
    int pid = (int)getpid(), owner = 0;
    CHECK_EQ(ioctl(s, SIOCSPGRP, P(&pid)), 0);
    /* Set through one request name and read through another: both must reach the same owner field. */
    CHECK_EQ(ioctl(s, FIOGETOWN, P(&owner)), 0);
    CHECK_EQ(owner, pid);
    close_fd(s);
}

static void owner_without_right(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    /* Process 1 is not the caller, and naming a foreign process as owner takes a right this user
       lacks. */
    int other = 1;
    CHECK_ERR(ioctl(s, FIOSETOWN, P(&other)), EPERM);
    struct if_request req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, "lo", 3);
    struct sockaddr_in* a = (struct sockaddr_in*)&req.ifr_addr;
    *a = sin_of(0x7f000002, 0);
    /* Name and address are filled in properly, so that the refusal comes from the missing right
       and not from a malformed request. */
    CHECK_ERR(ioctl(s, SIOCSIFADDR, P(&req)), EACCES);
    close_fd(s);
}

static void icmp_filter_option(void)
{
    long icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), udp = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    /* got starts at 0, so reading back 1 proves that the filter was stored and returned. */
    unsigned filter = 0x1, got = 0;
    int len = 4;
    CHECK_EQ(setsockopt(icmp, SOL_RAW, ICMP_FILTER, P(&filter), 4), 0);
    CHECK_EQ(getsockopt(icmp, SOL_RAW, ICMP_FILTER, P(&got), P(&len)), 0);
    CHECK_EQ(got, 1);
    CHECK_EQ(len, 4);
    /* a shorter value changes only its first bytes; a read of 2 gives 2 */
    unsigned char two[2] = {0xff, 0xff};
    CHECK_EQ(setsockopt(icmp, SOL_RAW, ICMP_FILTER, P(two), 2), 0);
    len = 2;
    /* Cleared because a 2-byte read fills only the low half of got; a leftover upper half would
       spoil the comparison with 0xffff. */
    got = 0;
    CHECK_EQ(getsockopt(icmp, SOL_RAW, ICMP_FILTER, P(&got), P(&len)), 0);
    CHECK_EQ(len, 2);
    CHECK_EQ(got, 0xffff);
    len = -1; /* taken as large */
    CHECK_EQ(getsockopt(icmp, SOL_RAW, ICMP_FILTER, P(&got), P(&len)), 0);
    /* The length is cut to the filter's real size and reported back through len. */
    CHECK_EQ(len, 4);
    CHECK_ERR(setsockopt(icmp, SOL_RAW, ICMP_FILTER, BAD_PTR, 4), EFAULT);
    CHECK_ERR(setsockopt(icmp, SOL_RAW, 2, P(&filter), 4), ENOPROTOOPT);
    /* The same option on a raw socket of another protocol gets a different error from an unknown
       option on the ICMP socket. */
    CHECK_ERR(setsockopt(udp, SOL_RAW, ICMP_FILTER, P(&filter), 4), EOPNOTSUPP);

    /* binding: local addresses only; the port is ignored */
    struct sockaddr_in a = sin_of(0x0a000001, 9);
    CHECK_ERR(bind(icmp, P(&a), sizeof(a)), EADDRNOTAVAIL);
    a = sin_of(0x7f000001, 9);
    CHECK_EQ(bind(icmp, P(&a), sizeof(a)), 0);
    CHECK_EQ(test_local_port(icmp), IPPROTO_ICMP); /* the protocol stands as the port */
    close_fd(icmp);
    close_fd(udp);
}

/* The line of the listing whose local part is ADDR:PORT, or null. */
static const char* table_line(const char* t, const char* local)
{
    /* Only positions at the start of the text or just after a newline are tried, so an address in
       the middle of a line cannot match. */
    for (const char* p = t; *p; p++)
        if ((p == t || p[-1] == '\n')) {
            /* Skips the padding and the slot number, as in "  18: ", and then expects the colon
               and blank. The header line has no digits there and drops out. Since local is
               compared as a prefix, callers may add the remote address and state to it. */
            const char* c = p;
            while (*c == ' ')
                c++;
            while (*c >= '0' && *c <= '9')
                c++;
            if (c[0] == ':' && c[1] == ' ' && strncmp(c + 2, local, strlen(local)) == 0)
                return p;
        }
    return 0;
}

static int line_is_128(const char* line, int len)
{
    /* 127 characters plus the newline make 128. The length is tested first, so index 126 is read
       only when it exists. */
    return len == 127 && line[126] != '\n';
}

static long inuse_of(const char* t, const char* prefix)
{
    const char* l = line_of(t, prefix);
    /* A missing line gives -1, which keeps it apart from a true count of 0. */
    if (!l)
        return -1;
    /* The number is read directly behind the prefix, so callers must pass the prefix with its
       trailing blank. */
    return strtol10(l + strlen(prefix), 0);
}

static void proc_texts(void)
{
    read_text("/proc/net/sockstat");
    CHECK(starts_with(text, "sockets: used "));
    CHECK(line_of(text, "TCP: inuse ") != 0);
    /* Both counts come from one read and are kept as numbers, because the reads below overwrite
       text. */
    long udp_before = inuse_of(text, "UDP: inuse "), raw_before = inuse_of(text, "RAW: inuse ");
    CHECK(udp_before >= 0);

    long u = socket(AF_INET, SOCK_DGRAM, 0), r = socket(AF_INET, SOCK_RAW, 89);
    struct sockaddr_in a = sin_of(0x7f000001, 4242);
    CHECK_EQ(bind(u, P(&a), sizeof(a)), 0);
    read_text("/proc/net/sockstat");
    CHECK_EQ(inuse_of(text, "UDP: inuse "), udp_before + 1);
    CHECK_EQ(inuse_of(text, "RAW: inuse "), raw_before + 1); /* hashed at creation */

    long len = read_text("/proc/net/udp");
    /* The header and at least the entry for the socket just bound take 128 bytes each, hence at
       least 256. */
    CHECK(len >= 256 && len % 128 == 0);
    CHECK(starts_with(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode"));
    CHECK(lines_ok(text, line_is_128));
    const char* l = table_line(text, "0100007F:1092 00000000:0000 07 ");
    CHECK(l != 0);
    if (l)
        CHECK(strncmp(l, "  18: ", 6) == 0); /* slot 4242 & 127 */
    /* the same text in 7-byte steps */
    static char stepped[TEXT_MAX];
    /* 128 is not a multiple of 7, so lines are split across reads and the listing must resume in
       mid-line. The copy goes to its own buffer, leaving text intact for the comparison. */
    CHECK_EQ(read_in_steps("/proc/net/udp", stepped, 7), len);
    CHECK_EQ(memcmp(stepped, text, (size_t)len), 0);

    read_text("/proc/net/raw");
    CHECK(lines_ok(text, line_is_128));
    /* The raw socket was never bound, so its address is zero; its protocol, 89 or 0x59, stands in
       the port's place. */
    l = table_line(text, "00000000:0059 00000000:0000 07 ");
    CHECK(l != 0);
    if (l)
        CHECK(strncmp(l, "  25: ", 6) == 0); /* 89 & 31 */
    close_fd(u);
    close_fd(r);
    read_text("/proc/net/sockstat");
    CHECK_EQ(inuse_of(text, "UDP: inuse "), udp_before);
    CHECK_EQ(inuse_of(text, "RAW: inuse "), raw_before);
    read_text("/proc/net/udp");
    /* The closed socket must leave the listing too, not just the count. */
    CHECK(table_line(text, "0100007F:1092 ") == 0);
}

/* Table lines of a /proc/net listing, leaving out TIME-WAIT (06) and
 * open requests (03): those are not hashed socks. */
static long listed_socks(const char* path)
{
    read_text(path);
    long n = 0;
    /* Points at the newline that ends the header. Without a header it is null, the loop is skipped
       and the result is 0. */
    const char* p = line_of(text, "  sl") ? strchr(text, '\n') : 0;
    /* p rests on the newline before each entry; a zero byte behind it means the end of the text. */
    for (; p && p[1]; p = strchr(p + 1, '\n')) {
        /* Finds the colon after the slot number. From there the local address and port start at
           offset 2, the remote ones at 16, and the two state digits at 30. Text too short to hold
           them ends the count. */
        const char* c = strchr(p + 1, ':');
        if (!c || strlen(c) < 33)
            break;
        if (strncmp(c + 30, "06", 2) != 0 && strncmp(c + 30, "03", 2) != 0)
            n++;
    }
    return n;
}

/* One snapshot of the in-use numbers; a field is -1 if its line was not found. */
struct counts {
    long tcp, udp, raw;
};

static struct counts sockstat_counts(void)
{
    struct counts c;
    /* One read serves all three counts, so they describe the same moment. */
    read_text("/proc/net/sockstat");
    c.tcp = inuse_of(text, "TCP: inuse ");
    c.udp = inuse_of(text, "UDP: inuse ");
    c.raw = inuse_of(text, "RAW: inuse ");
    return c;
}

/* At rest each count is the number of socks its listing shows (the
 * kernel's own control sockets are in none of the tables); opening and
 * closing sockets of each kind moves only its own count, and back. */
static void sockstat_counts_at_rest(void)
{
    /* Held in a struct, since the listings read next replace text. */
    struct counts rest = sockstat_counts();
    CHECK_EQ(rest.tcp, listed_socks("/proc/net/tcp"));
    CHECK_EQ(rest.udp, listed_socks("/proc/net/udp"));
    CHECK_EQ(rest.raw, listed_socks("/proc/net/raw"));

    long lis = socket(AF_INET, SOCK_STREAM, 0), unbound = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = sin_of(0x7f000001, 4243);
    CHECK_EQ(bind(lis, P(&a), sizeof(a)), 0);
    CHECK_EQ(listen(lis, 2), 0);
    long c = socket(AF_INET, SOCK_STREAM, 0);
    /* The same thread connects and only then accepts, so the connection must complete while it
       waits in the listener's queue. */
    CHECK_EQ(connect(c, P(&a), sizeof(a)), 0);
    long acc = accept(lis, 0, 0);
    CHECK(acc >= 0);
    long u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in ua = sin_of(0x7f000001, 4244);
    CHECK_EQ(bind(u, P(&ua), sizeof(ua)), 0);
    long r = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    struct counts open = sockstat_counts();
    CHECK_EQ(open.tcp, rest.tcp + 3); /* listener, both ends; not the unbound one */
    CHECK_EQ(open.udp, rest.udp + 1);
    CHECK_EQ(open.raw, rest.raw + 1);

    close_fd(r);
    close_fd(u);
    close_fd(unbound);
    close_fd(lis);
    close_fd(c); /* the active closer goes to TIME-WAIT, out of the count */
    /* Its peer has already closed, so this end finishes the connection and leaves the table. */
    close_fd(acc);
    struct counts after = sockstat_counts();
    CHECK_EQ(after.tcp, rest.tcp);
    CHECK_EQ(after.udp, rest.udp);
    CHECK_EQ(after.raw, rest.raw);
}

static void send_checks(void)
{
    long s = socket(AF_INET, SOCK_DGRAM, 0);
    /* Large enough for the oversized send to point at valid memory, and static to keep 64 KB off
       the stack. */
    static char big[65536];
    struct sockaddr_in a = sin_of(0x7f000001, 0);
    CHECK_ERR(sendto(s, P(big), 1, 0, P(&a), sizeof(a)), EINVAL); /* port 0 */
    /* A usable port again, so that the following errors come from the length, the address size and
       the flag. */
    a = sin_of(0x7f000001, 9);
    CHECK_ERR(sendto(s, P(big), 65536, 0, P(&a), sizeof(a)), EMSGSIZE);
    CHECK_ERR(sendto(s, P(big), 1, 0, P(&a), 15), EINVAL);
    CHECK_ERR(sendto(s, P(big), 1, MSG_OOB, P(&a), sizeof(a)), EOPNOTSUPP);
    CHECK_ERR(send(s, P(big), 1, 0), ENOTCONN);
    CHECK(test_local_port(s) > 0); /* the send chose a port first */
    /* Everything else in the address stays valid, so only the family can be refused. */
    a.sin_family = 1;
    CHECK_ERR(sendto(s, P(big), 1, 0, P(&a), sizeof(a)), EINVAL);
    close_fd(s);
}

int main(void)
{
    long m = mount(P("proc"), P("/proc"), P("proc"), 0xC0ED0000L, 0);
    /* EBUSY means that /proc is already mounted, which serves the tests just as well; m is then
       not 0 and the mount is left in place at the end. */
    CHECK(m == 0 || errno == EBUSY);
    test_lo_address();
    creation();
    run_as_user(raw_without_right);
    binding();
    automatic_ports();
    names_and_shutdown();
    ioctls();
    run_as_user(owner_without_right);
    icmp_filter_option();
    proc_texts();
    sockstat_counts_at_rest();
    send_checks();
    if (m == 0)
        CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
