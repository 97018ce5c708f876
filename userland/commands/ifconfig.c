/* /bin/ifconfig [IFACE [ADDRESS] [netmask M] [broadcast B] [up|down]]:
 * shows every interface (from /proc/net/dev) or one, or sets its IPv4
 * address, mask and broadcast address and brings it up or down. */
#include <abi/if.h>
#include <tamro_netcmd.h>
#include <tamro_syscalls.h>

/* The socket that the interface ioctls go through; main opens it before calling anything that uses
   it. */
static int sock;

/* Clears the request and fills in the name, then runs one ioctl whose answer lands in *r. A name
   too long is cut to IFNAMSIZ - 1 bytes, so the cleared last byte still ends it. */
static int get(const char* name, unsigned cmd, struct if_request* r)
{
    memset(r, 0, sizeof(*r));
    memcpy(r->ifr_name, name, strlen(name) < IFNAMSIZ ? strlen(name) : IFNAMSIZ - 1);
    return ioctl(sock, (long)cmd, (long)r) < 0 ? -1 : 0;
}

/* An address that cannot be read comes back as 0, which show prints as 0.0.0.0. */
static unsigned get_addr(const char* name, unsigned cmd)
{
    struct if_request r;
    return get(name, cmd, &r) == 0 ? sockaddr_addr(&r.ifr_addr) : 0;
}

static int show(const char* name)
{
    struct if_request r;
    if (get(name, SIOCGIFFLAGS, &r) < 0) {
        dprintf(2, "ifconfig: %s: %s\n", name, strerror(errno));
        return 1;
    }
    /* Kept apart from r, because each later get clears and refills it. The cast to unsigned short
       stops a set top bit from spreading into the upper half. */
    unsigned flags = (unsigned short)r.ifr_flags;
    printf("%-10s", name);
    if (flags & IFF_LOOPBACK) {
        printf("Link encap:Local Loopback\n");
    } else if (get(name, SIOCGIFHWADDR, &r) == 0) {
        const unsigned char* m = (const unsigned char*)r.ifr_addr.sa_data;
        printf("Link encap:Ethernet  HWaddr %02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    } else {
        printf("\n");
    }
    char a[16], b[16], m[16];
    if (get(name, SIOCGIFADDR, &r) == 0) {
        inet_text(sockaddr_addr(&r.ifr_addr), a);
        inet_text(get_addr(name, SIOCGIFNETMASK), m);
        /* The broadcast address is asked for only when the interface has one. */
        if (flags & IFF_BROADCAST)
            printf("          inet addr:%s  Bcast:%s  Mask:%s\n", a,
                   inet_text(get_addr(name, SIOCGIFBRDADDR), b), m);
        else
            printf("          inet addr:%s  Mask:%s\n", a, m);
    }
    static const struct {
        unsigned bit;
        const char* text;
    } names[] = {{IFF_UP, "UP"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
                 {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
                 {IFF_PROMISC, "PROMISC"}, {IFF_MULTICAST, "MULTICAST"}};
    printf("         ");
    for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        if (flags & names[i].bit)
            printf(" %s", names[i].text);
    int mtu = get(name, SIOCGIFMTU, &r) == 0 ? r.ifr_ivalue : 0;
    printf("  MTU:%d\n\n", mtu);
    return 0;
}

static int show_all(void)
{
    static char text[4096];
    if (read_file("/proc/net/dev", text, sizeof(text)) < 0) {
        dprintf(2, "ifconfig: /proc/net/dev: %s\n", strerror(errno));
        return 1;
    }
    int status = 0;
    char* line = strchr(text, '\n');
    line = line ? strchr(line + 1, '\n') : 0; /* two header lines */
    /* line stands on the newline before the next entry, so stepping past it gives the entry's
       first character, or the NUL that ends the text. */
    while (line && *++line) {
        char* colon = strchr(line, ':');
        char* end = strchr(line, '\n');
        /* A colon beyond the newline belongs to a later line, so this one names no interface. */
        if (!colon || (end && colon > end))
            break;
        while (*line == ' ')
            line++;
        *colon = 0;
        /* The name was cut off at its colon in place; end was found before that, so the walk can
           still go on to the next line. */
        status |= show(line);
        line = end ? end : colon + 1;
        if (!end)
            break;
    }
    return status;
}

static int set_addr(const char* name, unsigned cmd, const char* text)
{
    unsigned addr;
    /* The text is checked before the ioctl, so a bad address changes nothing. */
    if (inet_parse(text, &addr) < 0) {
        dprintf(2, "ifconfig: %s: not an address\n", text);
        return 1;
    }
    struct if_request r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_name, name, strlen(name) < IFNAMSIZ ? strlen(name) : IFNAMSIZ - 1);
    set_sockaddr(&r.ifr_addr, addr);
    if (ioctl(sock, (long)cmd, (long)&r) < 0) {
        dprintf(2, "ifconfig: %s %s: %s\n", name, text, strerror(errno));
        return 1;
    }
    return 0;
}

static int set_up(const char* name, int up)
{
    struct if_request r;
    /* The present flags are read first so that only IFF_UP changes and the others are written back
       as they were. */
    if (get(name, SIOCGIFFLAGS, &r) < 0) {
        dprintf(2, "ifconfig: %s: %s\n", name, strerror(errno));
        return 1;
    }
    r.ifr_flags = (short)(up ? r.ifr_flags | IFF_UP : r.ifr_flags & ~IFF_UP);
    if (ioctl(sock, SIOCSIFFLAGS, (long)&r) < 0) {
        dprintf(2, "ifconfig: %s: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}

/* A netmask without a broadcast address: the subnet's own (as the
 * classful one the address brought would be wrong). */
static int default_broadcast(const char* name)
{
    struct if_request r;
    if (get(name, SIOCGIFFLAGS, &r) < 0 || !(r.ifr_flags & IFF_BROADCAST))
        return 0;
    unsigned addr = get_addr(name, SIOCGIFADDR), mask = get_addr(name, SIOCGIFNETMASK);
    char text[16];
    return set_addr(name, SIOCSIFBRDADDR, inet_text((addr & mask) | ~mask, text));
}

int main(int argc, char** argv)
{
    sock = inet_socket("ifconfig");
    if (argc == 1)
        return show_all();
    const char* name = argv[1];
    if (argc == 2)
        return show(name);
    int mask_given = 0, broadcast_given = 0;
    /* The words take effect one by one from left to right, and the first failure ends the run;
       what came before it stays set. */
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        int err;
        if (strcmp(w, "up") == 0)
            err = set_up(name, 1);
        else if (strcmp(w, "down") == 0)
            err = set_up(name, 0);
        else if (strcmp(w, "netmask") == 0 && i + 1 < argc) {
            /* Takes the next word as its value. A "netmask" or "broadcast" at the very end has
               none and falls through to the usage message. */
            err = set_addr(name, SIOCSIFNETMASK, argv[++i]);
            mask_given = 1;
        } else if (strcmp(w, "broadcast") == 0 && i + 1 < argc) {
            err = set_addr(name, SIOCSIFBRDADDR, argv[++i]);
            broadcast_given = 1;
        }
        else if (w[0] >= '0' && w[0] <= '9')
            err = set_addr(name, SIOCSIFADDR, w);
        else {
            dprintf(2, "usage: ifconfig [IFACE [ADDRESS] [netmask M] [broadcast B] [up|down]]\n");
            return 2;
        }
        if (err)
            return 1;
    }
    /* Done after the loop, so that the address and mask are both in place whatever order they were
       given in. A broadcast address the user gave is left alone. */
    if (mask_given && !broadcast_given)
        return default_broadcast(name);
    return 0;
}
