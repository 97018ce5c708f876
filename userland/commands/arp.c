/* /bin/arp: the ARP table from /proc/net/arp;
 * arp -s ADDRESS HWADDR [dev IF] [temp] [pub] sets an entry (permanent
 * unless temp; pub answers for ADDRESS on others' behalf);
 * arp -d ADDRESS [dev IF] [pub] deletes one. */
#include <abi/if_arp.h>
#include <tamro_netcmd.h>
#include <tamro_syscalls.h>

/* Shows or changes the kernel's ARP table: show() splits each row of the proc text into columns
   with field(), and main() turns the options into one arpreq for a single ioctl. field() skips
   leading spaces, copies one word and returns where it stopped, so chained calls walk along a row.
   It does not step over a newline, so a short row yields empty columns instead of running into the
   next one. */
static const char* field(const char* s, char* out, size_t size)
{
    while (*s == ' ')
        s++;
    size_t n = 0;
    while (*s && *s != ' ' && *s != '\n') {
        /* An overlong word is cut to fit, but its remaining characters are still consumed, so the
           next call starts at the next column. */
        if (n + 1 < size)
            out[n++] = *s;
        s++;
    }
    out[n] = 0;
    return s;
}

static int show(void)
{
    static char text[8192];
    if (read_file("/proc/net/arp", text, sizeof(text)) < 0) {
        dprintf(2, "arp: /proc/net/arp: %s\n", strerror(errno));
        return 1;
    }
    printf("Address          HWtype  HWaddress           Flags Mask            Iface\n");
    /* line points at the newline before each row. The first one ends the heading, and a newline
       with nothing after it ends the loop. */
    const char* line = strchr(text, '\n');
    while (line && line[1]) {
        char ip[20], type[16], flags[16], hw[32], mask[20], dev[20];
        const char* p = field(line + 1, ip, sizeof(ip));
        p = field(p, type, sizeof(type));
        p = field(p, flags, sizeof(flags));
        p = field(p, hw, sizeof(hw));
        p = field(p, mask, sizeof(mask));
        p = field(p, dev, sizeof(dev));
        unsigned f = 0;
        /* Skips the "0x" and gathers hex digits, four bits each: "0x1a" gives 1, then 16 | 10 =
           26. OR-ing 0x20 folds capitals to lower case. */
        for (const char* c = flags + 2; *c; c++)
            f = f << 4 | (unsigned)(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
        char ftext[4];
        int k = 0;
        if (f & ATF_COM)
            ftext[k++] = 'C';
        if (f & ATF_PERM)
            ftext[k++] = 'M';
        if (f & ATF_PUBL)
            ftext[k++] = 'P';
        ftext[k] = 0;
        /* An entry neither complete nor published has no usable hardware address, so its type,
           flags and mask columns stay blank. */
        if (f & ATF_COM || f & ATF_PUBL)
            printf("%-16s %-7s %-19s %-5s %-15s %s\n", ip, strcmp(type, "0x1") == 0 ? "ether" : type, hw, ftext,
                   strcmp(mask, "*") == 0 ? "" : mask, dev);
        else
            printf("%-16s %-7s %-19s %-5s %-15s %s\n", ip, "", "(incomplete)", "", "", dev);
        line = strchr(p, '\n');
    }
    return 0;
}

static int usage(void)
{
    dprintf(2, "usage: arp [-s ADDRESS HWADDR [dev IF] [temp] [pub] | -d ADDRESS [dev IF] [pub]]\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc == 1 || (argc == 2 && (strcmp(argv[1], "-a") == 0 || strcmp(argv[1], "-n") == 0)))
        return show();
    int set = strcmp(argv[1], "-s") == 0;
    if ((!set && strcmp(argv[1], "-d") != 0) || argc < 3)
        return usage();
    struct arpreq r;
    memset(&r, 0, sizeof(r));
    unsigned addr;
    if (inet_parse(argv[2], &addr) < 0) {
        dprintf(2, "arp: %s: not an address\n", argv[2]);
        return 1;
    }
    set_sockaddr(&r.arp_pa, addr);
    int i = 3;
    if (set) {
        if (argc < 4 || parse_mac(argv[3], (unsigned char*)r.arp_ha.sa_data) < 0) {
            dprintf(2, "arp: a hardware address xx:xx:xx:xx:xx:xx is needed\n");
            return 2;
        }
        r.arp_ha.sa_family = ARPHRD_ETHER;
        /* A new entry is permanent by default; "temp" below clears that bit. For -d the flags stay
           0 unless "pub" is given. */
        r.arp_flags = ATF_COM | ATF_PERM;
        i = 4;
    }
    for (; i < argc; i++) {
        /* A trailing "dev" without a name fails this test and ends in usage(). */
        if (strcmp(argv[i], "dev") == 0 && i + 1 < argc) {
            const char* d = argv[++i];
            size_t n = strlen(d);
            /* Copies at most one byte less than the field; the memset above supplies the
               terminating zero. */
            memcpy(r.arp_dev, d, n < sizeof(r.arp_dev) ? n : sizeof(r.arp_dev) - 1);
        } else if (set && strcmp(argv[i], "temp") == 0) {
            r.arp_flags &= ~ATF_PERM;
        } else if (strcmp(argv[i], "pub") == 0) {
            r.arp_flags |= ATF_PUBL;
        } else {
            return usage();
        }
    }
    int sock = inet_socket("arp");
    if (ioctl(sock, set ? SIOCSARP : SIOCDARP, (long)&r) < 0) {
        dprintf(2, "arp: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
