/* /bin/mount: the mounted file systems; mount [-r] [-t TYPE] [-o OPTIONS]
 * DEVICE DIR mounts one (TYPE by default ext2; OPTIONS joined by ',': ro,
 * rw, remount, nosuid, nodev, noexec, sync, and the rest passed to the
 * file system); mount -o remount[,ro|rw] DIR changes one (the call wants
 * a type then too, which it does not look at).
 *
 * mount -t nfs [-o OPTIONS] HOST:PATH DIR asks the server's mount service
 * (found through its portmapper) for the handle of PATH and passes it in
 * the binary NFS mount record; OPTIONS: rsize=, wsize=, timeo=, retrans=,
 * acregmin=, acregmax=, acdirmin=, acdirmax=, bsize=, port=, mountport=,
 * soft, hard, intr, posix, nocto, noac, tcp, udp, lock (the default: the
 * kernel's lock manager starts for the mount, which wants the portmapper
 * running here), nolock (locks stay local). */
#include <abi/in.h>
#include <abi/nfs_mount.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <tamro_cmd.h>
#include <tamro_syscalls.h>

/* Prints the mount table when given no arguments, and otherwise turns the command line into one
   mount call. Option words found in the flag table become bits, and the rest are joined in a
   buffer. A type other than nfs gets that buffer as a string. For nfs the words fill a binary
   record instead, and the server is asked over UDP for what is still lacking: the mount service's
   port, the root handle, then the NFS port. Both option parsers cut their strings in place, so
   these must be writable. */
static const struct {
    const char* name;
    unsigned set, clear;
} flag_words[] = {
    {"ro", MS_RDONLY, 0},   {"rw", 0, MS_RDONLY},     {"remount", MS_REMOUNT, 0},  {"nosuid", MS_NOSUID, 0},
    {"nodev", MS_NODEV, 0}, {"noexec", MS_NOEXEC, 0}, {"sync", MS_SYNCHRONOUS, 0}, {"defaults", 0, 0},
};

static int list(void)
{
    struct mount_entry m[MAX_MOUNTS];
    int n = read_mounts(m);
    if (n < 0) {
        dprintf(2, "mount: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    for (int k = 0; k < n; k++)
        printf("%s on %s type %s (%s)\n", m[k].device, m[k].dir, m[k].type, m[k].options);
    return 0;
}

/* ---- NFS: HOST:PATH, HOST a dotted IPv4 address ---- */

#define PMAP_PORT 111
#define MOUNT_PROGRAM 100005
#define NFS_PROGRAM 100003

/* Swaps the four bytes, which on a little-endian machine converts to network order and back: 111,
   or 0x6f, becomes 0x6f000000. */
static unsigned wire(unsigned v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

static int parse_ipv4(const char* s, unsigned* addr)
{
    unsigned a = 0;
    for (int k = 0; k < 4; k++) {
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4)
            v = v * 10 + (unsigned)(*s++ - '0'), digits++;
        /* The dot is consumed after the first three numbers only; what follows the fourth is left
           for the end-of-string check. */
        if (!digits || v > 255 || (k < 3 && *s++ != '.'))
            return -1;
        a = a << 8 | v;
    }
    if (*s)
        return -1;
    *addr = wire(a);
    return 0;
}

/* One RPC call over UDP (the null credential): the result words after the
 * accepted reply's header and their count, or -1. */
static int rpc_call(unsigned addr, unsigned port, unsigned prog, unsigned vers, unsigned proc,
                    const unsigned* args, int nargs, unsigned* res, int room)
{
    static unsigned xid;
    /* The process number in the upper half keeps calls of different processes apart, and the
       increment below gives each call its own number. The resends of one call share it, so a late
       answer to an earlier attempt still counts. */
    if (!xid)
        xid = (unsigned)getpid() << 16 | 0x5a5a;
    unsigned call[64];
    /* The buffer holds 64 words, ten of them header, which leaves 54 for arguments. */
    if (nargs > 54)
        return -1;
    /* In order: call number, message type 0 for a call, RPC version 2, program, version,
       procedure, then flavour and length of an empty credential and an empty verifier. The call
       number needs no swap, as the server returns it unchanged. */
    unsigned head[10] = {++xid, 0, wire(2), wire(prog), wire(vers), wire(proc), 0, 0, 0, 0};
    memcpy(call, head, sizeof head);
    memcpy(call + 10, args, (size_t)nargs * 4);
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in to = {AF_INET, (unsigned short)(wire(port) >> 16), {addr}, {0}};
    static unsigned reply[2048];
    int got = -1;
    /* UDP may lose either message, so the call is sent up to five times, with a wait of two
       seconds for an answer. A datagram that does not match is skipped and the wait starts anew. */
    for (int attempt = 0; attempt < 5 && got < 0; attempt++) {
        if (sendto(fd, (long)call, (10 + nargs) * 4, 0, (long)&to, sizeof to) < 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll((long)&p, 1, 2000) > 0) {
            long n = recvfrom(fd, (long)reply, sizeof reply, 0, 0, 0);
            /* xid, reply, accepted, verifier, accept status */
            if (n < 24 || reply[0] != xid || reply[1] != wire(1) || reply[2])
                continue;
            /* The verifier's length is in bytes but it is padded to whole words: 5 bytes take 2
               words, which puts the accept status at word 7. With an empty verifier it is word 5. */
            unsigned vlen = (wire(reply[4]) + 3) / 4;
            int at = 5 + (int)vlen;
            /* The status word must lie inside the datagram before it is read, since the verifier's
               length came from the network. */
            if (at + 1 > n / 4 || reply[at]) {
                got = -2;
                break;
            }
            /* The results are the words after the accept status, cut to the caller's room: a
               GETPORT reply of 28 bytes has 7 words, and with the status at word 5 one result is
               left. */
            got = (int)(n / 4) - at - 1;
            if (got > room)
                got = room;
            memcpy(res, reply + at + 1, (size_t)got * 4);
            break;
        }
    }
    close(fd, 0, 0);
    return got;
}

/* The port of a program on the server (portmapper GETPORT), or 0. */
static unsigned getport(unsigned addr, unsigned prog, unsigned vers, unsigned prot)
{
    /* The port field of the query is sent as 0. The caller sees 0 both when nothing answered and
       when the program is not registered. */
    unsigned args[4] = {wire(prog), wire(vers), wire(prot), 0}, res[1];
    return rpc_call(addr, PMAP_PORT, 100000, 2, 3, args, 4, res, 1) == 1 ? wire(res[0]) : 0;
}

static const struct {
    const char* name;
    int flag;
} nfs_flag_words[] = {
    {"soft", NFS_MOUNT_SOFT},   {"intr", NFS_MOUNT_INTR}, {"posix", NFS_MOUNT_POSIX},
    {"nocto", NFS_MOUNT_NOCTO}, {"noac", NFS_MOUNT_NOAC}, {"tcp", NFS_MOUNT_TCP},
    {"nolock", NFS_MOUNT_NONLM},
};

static int nfs_mount(const char* device, const char* dir, unsigned flags, char* options)
{
    static struct nfs_mount_data data;
    /* What the options do not name keeps the values set here; rsize, wsize and bsize stay 0 from
       the clearing. */
    memset(&data, 0, sizeof data);
    data.version = NFS_MOUNT_VERSION;
    data.fd = -1;
    data.timeo = 7;
    data.retrans = 3;
    data.acregmin = 3, data.acregmax = 60, data.acdirmin = 30, data.acdirmax = 60;
    data.namlen = 255;
    data.flags = 0;
    unsigned nfs_port = 0, mount_port = 0;
    /* Ties option names to the integers they set, in the record or in the two local port
       variables. A null pointer marks a word that is accepted while its value is ignored, as with
       vers. */
    struct {
        const char* name;
        int* value;
    } numbers[] = {{"rsize", &data.rsize},       {"wsize", &data.wsize},           {"timeo", &data.timeo},
                   {"retrans", &data.retrans},   {"acregmin", &data.acregmin},     {"acregmax", &data.acregmax},
                   {"acdirmin", &data.acdirmin}, {"acdirmax", &data.acdirmax},     {"bsize", (int*)&data.bsize},
                   {"port", (int*)&nfs_port},    {"mountport", (int*)&mount_port}, {"vers", 0}};
    for (char* w = options; w && *w;) {
        char* comma = strchr(w, ',');
        if (comma)
            *comma = 0;
        char* eq = strchr(w, '=');
        int known = 0;
        if (eq) {
            *eq = 0;
            for (unsigned k = 0; k < sizeof numbers / sizeof numbers[0]; k++) {
                if (!strcmp(w, numbers[k].name)) {
                    if (numbers[k].value)
                        *numbers[k].value = (int)strtol10(eq + 1, 0);
                    known = 1;
                }
            }
        } else if (!strcmp(w, "udp") || !strcmp(w, "hard")) {
            known = 1;
        } else if (!strcmp(w, "lock")) {
            /* Undoes an earlier nolock, so the later of the two words wins. */
            data.flags &= ~NFS_MOUNT_NONLM;
            known = 1;
        } else {
            for (unsigned k = 0; k < sizeof nfs_flag_words / sizeof nfs_flag_words[0]; k++) {
                if (!strcmp(w, nfs_flag_words[k].name)) {
                    data.flags |= nfs_flag_words[k].flag;
                    known = 1;
                }
            }
        }
        if (!known) {
            dprintf(2, "mount: unknown NFS option %s\n", w);
            return 2;
        }
        w = comma ? comma + 1 : 0;
    }
    char host[NFS_MOUNT_HOSTLEN];
    const char* colon = strchr(device, ':');
    unsigned addr;
    /* The host part must leave room for its terminating zero, both here and in the record's
       hostname. */
    if (!colon || colon - device >= (long)sizeof host) {
        dprintf(2, "mount: %s: not HOST:PATH\n", device);
        return 2;
    }
    memcpy(host, device, (size_t)(colon - device));
    host[colon - device] = 0;
    if (parse_ipv4(host, &addr)) {
        dprintf(2, "mount: %s: not an IPv4 address\n", host);
        return 2;
    }
    const char* path = colon + 1;
    /* A port given with mountport= saves the query to the portmapper. 17 is the protocol number of
       UDP, which rpc_call uses. */
    if (!mount_port && !(mount_port = getport(addr, MOUNT_PROGRAM, 1, 17))) {
        dprintf(2, "mount: %s: no mount service\n", host);
        return 1;
    }
    /* MNT: the path as a string; the reply is a status and the handle */
    unsigned args[260], res[9];
    size_t len = strlen(path);
    if (len > 1024) {
        dprintf(2, "mount: %s: path too long\n", path);
        return 2;
    }
    args[0] = wire((unsigned)len);
    /* Clears the last word before the copy so that the padding is zero: a path of 5 bytes ends one
       byte into args[2], and the other three stay 0. Doing this after the copy would wipe the end
       of the path. */
    args[(len + 3) / 4] = 0;
    memcpy(args + 1, path, len);
    int n = rpc_call(addr, mount_port, MOUNT_PROGRAM, 1, 1, args, 1 + (int)(len + 3) / 4, res, 9);
    if (n < 1) {
        dprintf(2, "mount: %s: the mount service does not answer\n", host);
        return 1;
    }
    /* A full answer is nine words: status 0 and the eight of the handle. The handle is copied only
       after this check. */
    if (res[0] || n < 9) {
        dprintf(2, "mount: %s:%s: refused by the server (%s)\n", host, path, strerror((int)wire(res[0])));
        return 1;
    }
    memcpy(data.root, res + 1, NFS_MOUNT_FHSIZE);
    /* The NFS port is looked up for the transport the mount will use, 6 for TCP or 17 for UDP,
       although the query itself travels over UDP. */
    unsigned prot = (data.flags & NFS_MOUNT_TCP) ? 6 : 17;
    if (!nfs_port && !(nfs_port = getport(addr, NFS_PROGRAM, 2, prot))) {
        dprintf(2, "mount: %s: no NFS service\n", host);
        return 1;
    }
    data.addr.family = AF_INET;
    data.addr.port = (unsigned short)(wire(nfs_port) >> 16);
    data.addr.addr = addr;
    memcpy(data.hostname, host, strlen(host) + 1);
    if (mount((long)device, (long)dir, (long)"nfs", MS_MGC_VAL | flags, (long)&data) < 0) {
        dprintf(2, "mount: %s on %s: %s\n", device, dir, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 1)
        return list();
    const char* type = "ext2";
    unsigned flags = 0;
    static char data[256];
    size_t data_len = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-r")) {
            flags |= MS_RDONLY;
        } else if ((!strcmp(argv[i], "-t") || !strcmp(argv[i], "-o")) && i + 1 < argc) {
            /* Tells -t from -o by its letter and steps on to the value in the same expression; the
               loop's own increment then passes the value. */
            if (argv[i++][1] == 't') {
                type = argv[i];
                continue;
            }
            for (char* w = argv[i]; w && *w;) {
                char* comma = strchr(w, ',');
                if (comma)
                    *comma = 0;
                unsigned k = 0, known = sizeof flag_words / sizeof flag_words[0];
                while (k < known && strcmp(w, flag_words[k].name))
                    k++;
                if (k < known) {
                    /* Words apply from left to right, so ro,rw ends writable and rw,ro read-only.
                       This also lets rw cancel an earlier -r. */
                    flags = (flags | flag_words[k].set) & ~flag_words[k].clear;
                } else if (data_len + strlen(w) + 2 < sizeof data) {
                    if (data_len)
                        data[data_len++] = ',';
                    /* Copies the terminating zero too, so the buffer is a valid string after each
                       word; the next word's comma overwrites it. Words from several -o options end
                       up in one list. */
                    memcpy(data + data_len, w, strlen(w) + 1);
                    data_len += strlen(w);
                }
                w = comma ? comma + 1 : 0;
            }
        } else {
            break;
        }
    }
    const char *device, *dir;
    /* A remount is known by its directory, so a placeholder fills the device argument. */
    if ((flags & MS_REMOUNT) && argc - i == 1) {
        device = "none";
        dir = argv[i];
    } else if (argc - i == 2) {
        device = argv[i];
        dir = argv[i + 1];
    } else {
        dprintf(2, "usage: mount [-r] [-t TYPE] [-o OPTIONS] DEVICE DIR | mount -o remount[,ro|,rw] DIR\n");
        return 2;
    }
    if (!strcmp(type, "nfs"))
        return nfs_mount(device, dir, flags, data);
    /* Without words for the file system the call gets a null pointer rather than an empty string. */
    if (mount((long)device, (long)dir, (long)type, MS_MGC_VAL | flags, data_len ? (long)data : 0) < 0) {
        dprintf(2, "mount: %s on %s: %s\n", device, dir, strerror(errno));
        return 1;
    }
    return 0;
}
