/* /bin/statd: the status monitor, program 100024 version 1 over UDP:
 * SM_STAT, SM_MON, SM_UNMON, SM_UNMON_ALL and SM_NOTIFY.
 *
 * Its state number lives in /etc/statd.state: odd while the monitor runs,
 * one step further at each start (written once the root is writable,
 * when it is still read-only at the start). Programs on this machine (127.0.0.1)
 * ask it to watch a peer (SM_MON) and name the procedure to call back
 * with 16 bytes of their own; when that peer says it rebooted (SM_NOTIFY,
 * by its name or from its address), statd calls each such procedure on
 * 127.0.0.1 from a privileged port with the peer's name, new state and
 * the 16 bytes, and says so on its standard error. It registers with the
 * local portmapper, which must run first (init starts both).
 *
 * The peers watched are kept in /etc/statd.peers, one name a line, so
 * that a monitor started anew (after a reboot) can tell each of them, by
 * an SM_NOTIFY to the status monitor their portmapper names, that this
 * machine has a new state; then it forgets them. */
#include <abi/in.h>
#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/utsname.h>
#include <tamro_fcntl.h>
#include <tamro_rpc.h>
#include <tamro_syscalls.h>

#define SM_PROG 100024
#define SM_VERS 1
#define SM_STAT 1
#define SM_MON 2
#define SM_UNMON 3
#define SM_UNMON_ALL 4
#define SM_NOTIFY 6
#define STAT_SUCC 0
#define STAT_FAIL 1
#define NAME_MAX_LEN 64 /* the names kept; longer ones are refused */
#define MAX_WATCHES 32
#define STATE_FILE "/etc/statd.state"
#define PEERS_FILE "/etc/statd.peers"

struct watch {
    char mon[NAME_MAX_LEN + 1];
    char my_name[NAME_MAX_LEN + 1];
    unsigned prog, vers, proc;
    unsigned char priv[16];
};
static struct watch watches[MAX_WATCHES];
static int nwatches;
static unsigned state;
static int callback_fd; /* privileged port: portmapper calls and callbacks */

static int state_saved;

/* The state into its file; until that works (the root still read-only at
   boot) each request tries again, quietly, as init's line is the shell's
   too. */
static void save_state(void)
{
    char text[16];
    int len = sprintf(text, "%u\n", state);
    long fd = open((long)STATE_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    state_saved = write((int)fd, text, (size_t)len) == len && fsync(fd) == 0;
    close_fd(fd);
}

/* The names watched, each once, into their file; retried like the
   state while the root is read-only. A name that cannot be a line of it
   is watched but not kept. */
static int peers_saved = 1;

static int kept_before(int i)
{
    for (int j = 0; j < i; j++)
        if (!strcmp(watches[j].mon, watches[i].mon))
            return 1;
    return 0;
}

static void save_peers(void)
{
    static char text[MAX_WATCHES * (NAME_MAX_LEN + 1)];
    int len = 0;
    for (int i = 0; i < nwatches; i++) {
        if (strchr(watches[i].mon, '\n') || !watches[i].mon[0] || kept_before(i))
            continue;
        len += sprintf(text + len, "%s\n", watches[i].mon);
    }
    peers_saved = 0;
    long fd = open((long)PEERS_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    peers_saved = write((int)fd, text, (size_t)len) == len && fsync(fd) == 0;
    close_fd(fd);
}

/* Tells each peer the last run watched that this machine has state
   new_state: its status monitor's port from its portmapper, then
   SM_NOTIFY with this machine's name; three tries of a second each. */
static void notify_peers(const char* names, unsigned new_state)
{
    struct new_utsname u;
    if (uname((long)&u) < 0)
        memcpy(u.nodename, "localhost", 10);
    int fd = rpc_reserved_socket();
    if (fd < 0) {
        dprintf(2, "statd: no socket to tell the peers of the reboot\n");
        return;
    }
    unsigned args[RPC_MAX_WORDS / 4], res[1], map[4] = {htonl(SM_PROG), htonl(SM_VERS), htonl(17), 0};
    unsigned len = (unsigned)strlen(u.nodename);
    args[0] = htonl(len);
    args[(len + 3) / 4] = 0;
    memcpy(args + 1, u.nodename, len);
    int n = 1 + (int)(len + 3) / 4;
    args[n++] = htonl(new_state);
    for (const char* name = names; *name; name += strlen(name) + 1) {
        unsigned addr;
        if (inet_parse(name, &addr) < 0) {
            dprintf(2, "statd: %s is no address: not told of the reboot\n", name);
            continue;
        }
        int got = rpc_udp_call(fd, addr, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT, map, 4, res, 1, 3, 1000);
        unsigned port = got == 1 ? ntohl(res[0]) : 0;
        if (port)
            got = rpc_udp_call(fd, addr, (unsigned short)port, SM_PROG, SM_VERS, SM_NOTIFY, args, n, res, 0, 3, 1000);
        if (!port || got < 0)
            dprintf(2, "statd: %s has no status monitor that answers: not told of the reboot\n", name);
        else
            dprintf(2, "statd: told %s of the reboot (state %u)\n", name, new_state);
    }
    close_fd(fd);
}

/* The names the last run kept, NUL after each and an empty one last, in
   names (room bytes); how many. */
static int last_peers(char* names, int room)
{
    static char text[MAX_WATCHES * (NAME_MAX_LEN + 1) + 1];
    long fd = open((long)PEERS_FILE, O_RDONLY, 0);
    long got = fd >= 0 ? read((int)fd, text, sizeof text - 1) : 0;
    if (fd >= 0)
        close_fd(fd);
    text[got > 0 ? got : 0] = 0;
    int count = 0, used = 0;
    for (char* line = text; *line;) {
        char* nl = strchr(line, '\n');
        int n = nl ? (int)(nl - line) : (int)strlen(line);
        if (n > 0 && n <= NAME_MAX_LEN && used + n + 2 <= room) {
            memcpy(names + used, line, (size_t)n);
            used += n;
            names[used++] = 0;
            count++;
        }
        line += n + (nl ? 1 : 0);
    }
    names[used] = 0;
    return count;
}

static void start_state(void)
{
    char text[16];
    long fd = open((long)STATE_FILE, O_RDONLY, 0);
    long n = fd >= 0 ? read((int)fd, text, sizeof text - 1) : 0;
    if (fd >= 0)
        close_fd(fd);
    text[n > 0 ? n : 0] = 0;
    long old = strtol10(text, 0);
    state = (unsigned)(old > 0 ? old : 0) + 1;
    if (!(state & 1))
        state++;
    save_state();
}

/* A name from the call into out (NUL-ended); 0, or -1 when it is cut
   short or too long. */
static int get_name(const unsigned** p, const unsigned* end, char* out)
{
    const char* s;
    int len = rpc_get_string(p, end, &s, NAME_MAX_LEN);
    if (len < 0)
        return -1;
    memcpy(out, s, (size_t)len);
    out[len] = 0;
    return 0;
}

/* my_id: my_name, prog, vers, proc. */
static int get_my_id(const unsigned** p, const unsigned* end, struct watch* w)
{
    if (get_name(p, end, w->my_name) < 0 || end - *p < 3)
        return -1;
    w->prog = ntohl((*p)[0]), w->vers = ntohl((*p)[1]), w->proc = ntohl((*p)[2]);
    *p += 3;
    return 0;
}

static int same_caller(const struct watch* a, const struct watch* b)
{
    return a->prog == b->prog && a->vers == b->vers && a->proc == b->proc && !strcmp(a->my_name, b->my_name);
}

/* Drops the watches that match (of mon, unless it is null); how many. */
static int unwatch(const char* mon, const struct watch* caller)
{
    int dropped = 0;
    for (int i = 0; i < nwatches;) {
        if ((!mon || !strcmp(watches[i].mon, mon)) && same_caller(&watches[i], caller)) {
            watches[i] = watches[--nwatches];
            dropped++;
        } else {
            i++;
        }
    }
    return dropped;
}

/* Tells the local program of one watch that its peer has a new state. */
static void call_back(const struct watch* w, const char* peer, unsigned new_state)
{
    unsigned args[RPC_MAX_WORDS / 4], res[4], port_args[4] = {htonl(w->prog), htonl(w->vers), htonl(17), 0};
    unsigned loopback = htonl(INADDR_LOOPBACK);
    int got = rpc_udp_call(callback_fd, loopback, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT, port_args, 4,
                           res, 1, 3, 500);
    unsigned port = got == 1 ? ntohl(res[0]) : 0;
    if (!port) {
        dprintf(2, "statd: %u/%u is not registered: %s's reboot not told\n", w->prog, w->vers, peer);
        return;
    }
    unsigned len = (unsigned)strlen(w->mon);
    int n = 0;
    args[n++] = htonl(len);
    args[n + (int)(len + 3) / 4 - 1] = 0;
    memcpy(args + n, w->mon, len);
    n += (int)(len + 3) / 4;
    args[n++] = htonl(new_state);
    memcpy(args + n, w->priv, 16);
    n += 4;
    got = rpc_udp_call(callback_fd, loopback, (unsigned short)port, w->prog, w->vers, w->proc, args, n, res, 4, 3,
                       1000);
    if (got < 0)
        dprintf(2, "statd: %u/%u/%u did not take %s's reboot\n", w->prog, w->vers, w->proc, peer);
    else
        dprintf(2, "statd: %s rebooted (state %u): told %u/%u/%u\n", peer, new_state, w->prog, w->vers, w->proc);
}

/* The reply to one call in r (r->n 0: none); *notify set for an SM_NOTIFY
   whose callbacks are due. */
static void answer(const unsigned* buf, long len, const struct sockaddr_in* from, struct rpc_reply* r, int* notify)
{
    struct rpc_call c;
    *notify = 0;
    int parsed = rpc_parse_call(buf, len, &c, r);
    if (parsed) {
        if (parsed < 0)
            r->n = 0;
        return;
    }
    if (c.prog != SM_PROG) {
        rpc_accept(r, &c, RPC_PROG_UNAVAIL);
        return;
    }
    if (c.vers != SM_VERS) {
        rpc_accept(r, &c, RPC_PROG_MISMATCH);
        rpc_put(r, SM_VERS);
        rpc_put(r, SM_VERS);
        return;
    }
    const unsigned *p = c.args, *end = c.args + c.nargs;
    int local = from->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    struct watch w;
    memset(&w, 0, sizeof w);
    switch (c.proc) {
    case 0:
        rpc_accept(r, &c, RPC_SUCCESS);
        return;
    case SM_STAT:
        if (get_name(&p, end, w.mon) < 0)
            break;
        rpc_accept(r, &c, RPC_SUCCESS);
        rpc_put(r, STAT_SUCC);
        rpc_put(r, state);
        return;
    case SM_MON: {
        if (get_name(&p, end, w.mon) < 0 || get_my_id(&p, end, &w) < 0 || end - p < 4)
            break;
        memcpy(w.priv, p, 16);
        rpc_accept(r, &c, RPC_SUCCESS);
        /* Only this machine's programs may have peers watched for them;
           the same caller's watch of the same peer is renewed. */
        int ok = 0;
        if (local) {
            unwatch(w.mon, &w);
            if (nwatches < MAX_WATCHES) {
                watches[nwatches++] = w;
                ok = 1;
            }
            save_peers();
        }
        rpc_put(r, ok ? STAT_SUCC : STAT_FAIL);
        rpc_put(r, state);
        return;
    }
    case SM_UNMON:
        if (get_name(&p, end, w.mon) < 0 || get_my_id(&p, end, &w) < 0)
            break;
        if (local && unwatch(w.mon, &w))
            save_peers();
        rpc_accept(r, &c, RPC_SUCCESS);
        rpc_put(r, state);
        return;
    case SM_UNMON_ALL:
        if (get_my_id(&p, end, &w) < 0)
            break;
        if (local && unwatch(0, &w))
            save_peers();
        rpc_accept(r, &c, RPC_SUCCESS);
        rpc_put(r, state);
        return;
    case SM_NOTIFY:
        if (get_name(&p, end, w.mon) < 0 || end - p < 1)
            break;
        rpc_accept(r, &c, RPC_SUCCESS);
        /* The callbacks go out after the reply: the peer need not wait. */
        *notify = 1;
        return;
    default:
        rpc_accept(r, &c, RPC_PROC_UNAVAIL);
        return;
    }
    rpc_accept(r, &c, RPC_GARBAGE_ARGS);
}

/* SM_NOTIFY's work: every watch of the peer, named as it names itself or
   by the address it sent from, is told. */
static void notified(const unsigned* args, int nargs, const struct sockaddr_in* from)
{
    const unsigned *p = args, *end = args + nargs;
    char name[NAME_MAX_LEN + 1], addr[16];
    if (get_name(&p, end, name) < 0 || end - p < 1)
        return;
    unsigned new_state = ntohl(*p);
    inet_text(from->sin_addr.s_addr, addr);
    for (int i = 0; i < nwatches; i++)
        if (!strcmp(watches[i].mon, name) || !strcmp(watches[i].mon, addr))
            call_back(&watches[i], watches[i].mon, new_state);
}

static int register_port(unsigned short port)
{
    unsigned loopback = htonl(INADDR_LOOPBACK), res[1];
    unsigned map[4] = {htonl(SM_PROG), htonl(SM_VERS), htonl(17), htonl(port)};
    for (int attempt = 0; attempt < 50; attempt++) {
        /* a mapping an earlier statd left goes first */
        rpc_udp_call(callback_fd, loopback, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_UNSET, map, 4, res, 1, 1, 200);
        if (rpc_udp_call(callback_fd, loopback, PMAP_PORT, PMAP_PROG, PMAP_VERS, PMAPPROC_SET, map, 4, res, 1, 1, 200) ==
                1 &&
            res[0])
            return 0;
        long tenth[2] = {0, 100000000};
        nanosleep((long)tenth, 0);
    }
    return -1;
}

int main(void)
{
    static char peers[MAX_WATCHES * (NAME_MAX_LEN + 2) + 1];
    int told = last_peers(peers, sizeof peers);
    start_state();
    if (told) {
        /* A child tells them, so that the monitor serves at once. */
        if (fork() == 0) {
            notify_peers(peers, state);
            _exit(0);
        }
        save_peers();
    }
    callback_fd = rpc_reserved_socket();
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = inet_sockaddr(INADDR_ANY, 0);
    int len = sizeof me;
    if (callback_fd < 0 || fd < 0 || bind(fd, (long)&me, sizeof me) < 0 || getsockname(fd, (long)&me, (long)&len) < 0) {
        dprintf(2, "statd: no socket: %s\n", strerror(errno));
        return 1;
    }
    if (register_port(ntohs(me.sin_port)) < 0) {
        dprintf(2, "statd: the portmapper did not take port %u\n", ntohs(me.sin_port));
        return 1;
    }
    static unsigned buf[RPC_MAX_WORDS];
    static struct rpc_reply r;
    for (;;) {
        struct sockaddr_in from;
        int flen = sizeof from;
        long n = recvfrom(fd, (long)buf, sizeof buf, 0, (long)&from, (long)&flen);
        if (n <= 0)
            continue;
        if (!state_saved)
            save_state();
        if (!peers_saved)
            save_peers();
        int notify;
        answer(buf, n, &from, &r, &notify);
        if (r.n)
            sendto(fd, (long)r.w, r.n * 4, 0, (long)&from, sizeof from);
        if (notify) {
            struct rpc_call c;
            if (rpc_parse_call(buf, n, &c, &r) == 0)
                notified(c.args, c.nargs, &from);
        }
    }
}
