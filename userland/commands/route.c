/* /bin/route: the main routing table from /proc/net/route, numerically;
 * route add|del [-net|-host] TARGET [netmask M] [gw G] [metric N] [dev IF]
 * adds or deletes a route ("default" is 0.0.0.0 with mask 0.0.0.0). */
#include <abi/route.h>
#include <tamro_netcmd.h>
#include <tamro_syscalls.h>

/* Prints the kernel's routes as a table, or turns the command words into one rtentry and hands it
   to a single ioctl. For the table, show moves one cursor through the text: hex_word and strtol10
   read a number and leave the cursor just after it, and next_field carries it to the following
   column, so the reads must keep the column order of the text. For add and del, main fills the
   request from left to right and opens a socket only once it is complete. */
static unsigned hex_word(const char** s)
{
    unsigned v = 0;
    for (;; (*s)++) {
        char c = **s;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v << 4 | (unsigned)d;
    }
}

/* A run of tabs counts as one separator. Stops at a newline without passing it, so a row with too
   few columns cannot borrow from the next. */
static const char* next_field(const char* s)
{
    while (*s && *s != '\t' && *s != '\n')
        s++;
    while (*s == '\t')
        s++;
    return s;
}

static int show(void)
{
    static char text[8192];
    if (read_file("/proc/net/route", text, sizeof(text)) < 0) {
        dprintf(2, "route: /proc/net/route: %s\n", strerror(errno));
        return 1;
    }
    printf("Kernel IP routing table\n");
    printf("Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n");
    /* line rests on the newline before the row to print, so the first one skips the heading, and a
       newline with nothing after it ends the loop. */
    const char* line = strchr(text, '\n');
    while (line && line[1]) {
        const char* p = line + 1;
        char iface[16];
        int n = 0;
        /* Longer names are cut to 15 characters, leaving room for the null; next_field then skips
           the rest. */
        while (*p && *p != '\t' && n < 15)
            iface[n++] = *p++;
        iface[n] = 0;
        p = next_field(p);
        unsigned dst = hex_word(&p);
        p = next_field(p);
        unsigned gw = hex_word(&p);
        p = next_field(p);
        unsigned flags = hex_word(&p);
        p = next_field(p);
        long ref = strtol10(p, &p);
        p = next_field(p);
        long use = strtol10(p, &p);
        p = next_field(p);
        long metric = strtol10(p, &p);
        p = next_field(p);
        unsigned mask = hex_word(&p);
        char d[16], g[16], m[16], f[8];
        int k = 0;
        f[k++] = 'U';
        if (flags & RTF_GATEWAY)
            f[k++] = 'G';
        if (flags & RTF_HOST)
            f[k++] = 'H';
        if (flags & RTF_REJECT)
            f[k++] = '!';
        f[k] = 0;
        /* A route that is not up keeps its other letters: UG turns into -G. */
        if (!(flags & RTF_UP))
            f[0] = '-';
        printf("%-15s %-15s %-15s %-5s %-6ld %-6ld %3ld %s\n", inet_text(dst, d), inet_text(gw, g), inet_text(mask, m),
               f, metric, ref, use, iface);
        line = strchr(p, '\n');
    }
    return 0;
}

static int usage(void)
{
    dprintf(2, "usage: route [add|del [-net|-host] TARGET [netmask M] [gw G] [metric N] [dev IF]]\n");
    return 2;
}

/* Reports a bad address itself, so callers only return 1. */
static int address(const char* text, unsigned* addr)
{
    if (inet_parse(text, addr) == 0)
        return 0;
    dprintf(2, "route: %s: not an address\n", text);
    return -1;
}

int main(int argc, char** argv)
{
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "-n") == 0))
        return show();
    unsigned cmd;
    if (strcmp(argv[1], "add") == 0)
        cmd = SIOCADDRT;
    else if (strcmp(argv[1], "del") == 0)
        cmd = SIOCDELRT;
    else
        return usage();
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    rt.rt_flags = RTF_UP;
    int i = 2, have_mask = 0;
    unsigned addr;
    if (i < argc && strcmp(argv[i], "-host") == 0) {
        rt.rt_flags |= RTF_HOST;
        i++;
    } else if (i < argc && strcmp(argv[i], "-net") == 0) {
        i++;
    }
    if (i >= argc)
        return usage();
    /* Counts as having a mask, which the check after the options demands of a network route. */
    if (strcmp(argv[i], "default") == 0) {
        addr = 0;
        have_mask = 1;
        set_sockaddr(&rt.rt_genmask, 0);
    } else if (address(argv[i], &addr) < 0) {
        return 1;
    }
    set_sockaddr(&rt.rt_dst, addr);
    for (i++; i < argc; i++) {
        const char* w = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        if (strcmp(w, "netmask") == 0) {
            if (address(v, &addr) < 0)
                return 1;
            set_sockaddr(&rt.rt_genmask, addr);
            have_mask = 1;
        } else if (strcmp(w, "gw") == 0) {
            if (address(v, &addr) < 0)
                return 1;
            set_sockaddr(&rt.rt_gateway, addr);
            rt.rt_flags |= RTF_GATEWAY;
        } else if (strcmp(w, "metric") == 0) {
            const char* end;
            long m = strtol10(v, &end);
            /* The limit is 32766 because the stored value is one more: 32766 becomes 32767, the
               largest short, and 0 becomes 1. */
            if (*end || m < 0 || m > 32766)
                return usage();
            rt.rt_metric = (short)(m + 1); /* the kernel keeps metric + 1 here */
        } else if (strcmp(w, "dev") == 0) {
            /* Only the pointer is kept; argv outlives the ioctl. */
            rt.rt_dev = (char*)v;
        } else {
            return usage();
        }
    }
    if (!(rt.rt_flags & RTF_HOST) && !have_mask) {
        dprintf(2, "route: a network route needs its netmask\n");
        return 2;
    }
    int sock = inet_socket("route");
    if (ioctl(sock, (long)cmd, (long)&rt) < 0) {
        dprintf(2, "route: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
