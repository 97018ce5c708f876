/* The NLM test peer: a network lock manager (program 100021, versions 1
 * and 3) over UDP on the host, on the XDR routines rpcgen makes from the
 * standard nlm_prot.x and sm_inter.x, registered with the host's rpcbind.
 * It runs inside a test's own network namespace, next to the NFS peer.
 *
 * nlm_peer --log FILE [--control FIFO] [--port N] [--state N] [--name NAME]
 *          [--grace SECONDS] [--notify ADDR]...
 *
 * It keeps a real lock table (POSIX ranges per file handle and owner;
 * an owner is a caller name with an svid). A LOCK that
 * conflicts is denied, or, with block set, answered blocked and queued;
 * when the holder goes the waiter is granted and told by a GRANTED call
 * (or GRANTED_MSG) to the client's lock manager, whose port is asked of
 * the client's portmapper.
 *
 * The log gets one line per call and per callback, key=value words after
 * the procedure name, e.g.
 *   call LOCK vers=1 from=10.99.0.2:1001 cookie=35120000 caller=tamro
 *        svid=12 oh=12@tamro fh=54464e53... offset=0 len=10 excl=1
 *        block=1 reclaim=0 state=1 -> blocked
 *   send GRANTED to=10.99.0.2 cookie=... svid=12 offset=0 len=10 -> 0
 * and "control ..." for each command, "table ..." for each lock on "dump".
 *
 * Commands, one a line, come through the control FIFO:
 *   hold FH OFFSET LEN EXCL [SVID]  a host process takes a lock (FH in hex
 *                                   as the log shows it)
 *   release [SVID]                  the host process lets its locks go
 *   grant                           the first waiter is granted at once
 *                                   (host-process locks in its way go)
 *   callback granted|granted_msg    how waiters are told
 *   endgrace                        the grace period ends now
 *   dump                            the lock table into the log
 *   restart                         the peer reboots: it runs itself anew
 *                                   with state + 2, forgetting every lock,
 *                                   and notifies every client it knew
 *                                   (SM_NOTIFY to their status monitors)
 * After a start with --notify, SM_NOTIFY (status monitor procedure 6) goes
 * to each address's status monitor with this peer's name and state; until
 * the grace period ends, only reclaims are granted.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>

#include "../rpc_peer.h"

#include "nlm_prot.h"
#include "sm_inter.h"

#define MSG_MAX 9000
#define MAX_LOCKS 256
#define MAX_WAITERS 64
#define MAX_CLIENTS 16
/* File handles are compared and copied as exactly this many bytes. A handle from the network must
   pass fh_ok before it reaches the lock table or the queue. */
#define FH_SIZE 32
#define OH_MAX 1024
#define SM_NOTIFY 6
/* The end of a lock whose length is 0, which in NLM means up to the end of the file however far it
   grows. */
#define WHOLE_FILE 0xffffffffffffffffull

/* Who holds or wants a lock. same_owner looks at caller, svid and host_process; oh is kept for the
   log and to be sent back. oh holds ohlen raw bytes and has no terminating zero. */
struct owner {
    char caller[LM_MAXSTRLEN + 1];
    int svid;
    unsigned ohlen;
    char oh[OH_MAX];
    int host_process; /* held on command, not by a client */
};

/* Locks of one owner on one file do not overlap, because apply cuts the new range out of the old
   locks first. The bounds have 64 bits since offset plus length can pass 32: offset 0xffffffff
   with length 2 ends at 0x100000000. */
struct range_lock {
    int used;
    char fh[FH_SIZE];
    struct owner who;
    unsigned long long start, end; /* inclusive */
    int excl;
};

/* A blocked LOCK. The range stays as the client sent it, offset and length, because the callback
   must repeat it and find_waiter compares it. client and vers say where and in which version the
   callback goes. */
struct waiter {
    int used;
    char fh[FH_SIZE];
    struct owner who;
    unsigned offset, len;
    int excl;
    struct sockaddr_in client;
    unsigned vers;
};

static struct range_lock locks[MAX_LOCKS];
static struct waiter waiters[MAX_WAITERS];
static struct in_addr clients[MAX_CLIENTS];
static int nclients;

static FILE* log_file;
/* control_fd stays -1 without --control, and the main loop then watches the UDP socket alone. */
static int udp_fd, control_fd = -1;
/* The paths, the name and self_path are kept because restart builds the next command line from
   them. */
static const char* control_path;
static const char* log_path;
static const char* my_name;
static char self_path[4096];
static int port, state = 1, grace_seconds, callback_msg;
/* Zero means that no grace period is running; endgrace sets it back to zero. */
static time_t grace_end;
static unsigned my_cookie = 1;
static volatile sig_atomic_t stop;

/* A log line may be put together from several calls: log_lock leaves its line open, and the
   procedure adds its own words, the result and the newline. Each piece is flushed at once. */
static void logf_(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fflush(log_file);
}

/* out needs 2 * n + 1 bytes. The cast to unsigned char matters where char is signed: without it
   the byte f0 would print as fffffff0 and overrun its two places. */
static void hex(char* out, const char* bytes, unsigned n)
{
    for (unsigned k = 0; k < n; k++)
        sprintf(out + 2 * k, "%02x", (unsigned char)bytes[k]);
    out[2 * n] = 0;
}

/* The owner handle as text when it is printable, else in hex. */
static void owner_text(char* out, const struct owner* o)
{
    /* A space counts as unprintable because the log separates its words with spaces: "12@tamro" is
       written as it is, while "a b" becomes 612062. An empty handle gives an empty string. out
       must have room for the hex form, 2 * OH_MAX + 1 bytes. */
    int printable = o->ohlen > 0;
    for (unsigned k = 0; k < o->ohlen; k++)
        printable &= o->oh[k] > ' ' && o->oh[k] < 127;
    if (printable) {
        memcpy(out, o->oh, o->ohlen);
        out[o->ohlen] = 0;
    } else {
        hex(out, o->oh, o->ohlen);
    }
}

/* The last byte of a range, inclusive: offset 10 with length 5 gives 14. The offset is widened
   before the addition so that the sum cannot wrap at 32 bits. */
static unsigned long long range_end(unsigned offset, unsigned len)
{
    return len ? (unsigned long long)offset + len - 1 : WHOLE_FILE;
}

/* A client's lock is its caller name's and svid's: a reclaim sent for it
 * by another process of the client carries another owner handle. */
static int same_owner(const struct owner* a, const struct owner* b)
{
    return a->host_process == b->host_process && a->svid == b->svid && !strcmp(a->caller, b->caller);
}

static void owner_of(struct owner* o, const nlm_lock* l)
{
    /* Zeroing also clears host_process, so a client that calls itself "host" is still a different
       owner from the locks held by command. */
    memset(o, 0, sizeof *o);
    snprintf(o->caller, sizeof o->caller, "%s", l->caller_name ? l->caller_name : "");
    o->svid = l->svid;
    o->ohlen = l->oh.n_len < OH_MAX ? l->oh.n_len : OH_MAX;
    memcpy(o->oh, l->oh.n_bytes, o->ohlen);
}

/* ---- the lock table ---- */

static struct range_lock* conflict(const char* fh, const struct owner* who, unsigned long long start,
                                   unsigned long long end, int excl)
{
    for (int k = 0; k < MAX_LOCKS; k++) {
        struct range_lock* l = &locks[k];
        if (l->used && !memcmp(l->fh, fh, FH_SIZE) && !same_owner(&l->who, who) && l->start <= end &&
            start <= l->end && (excl || l->excl))
            return l;
    }
    return 0;
}

static struct range_lock* free_slot(void)
{
    for (int k = 0; k < MAX_LOCKS; k++) {
        if (!locks[k].used)
            return &locks[k];
    }
    return 0;
}

/* Takes [start, end] out of the owner's locks on the file, splitting a
 * lock that reaches past it on both sides; 0, or -1 when no slot is left. */
static int cut(const char* fh, const struct owner* who, unsigned long long start, unsigned long long end)
{
    /* Every slot is looked at, because the range may touch several locks of the owner. A tail
       placed in a later slot is met again, but it starts at end + 1 and is skipped. */
    for (int k = 0; k < MAX_LOCKS; k++) {
        struct range_lock* l = &locks[k];
        if (!l->used || memcmp(l->fh, fh, FH_SIZE) || !same_owner(&l->who, who) || l->end < start ||
            end < l->start)
            continue;
        /* Cutting 40..59 out of 0..99 leaves 0..39 in this slot and 60..99 in a new one. The copy
           must be made before l->end changes. As an owner's locks do not overlap, no other lock
           was touched when this case fails for lack of a slot. */
        if (l->start < start && l->end > end) {
            struct range_lock* tail = free_slot();
            if (!tail)
                return -1;
            *tail = *l;
            /* end + 1 cannot wrap, since l->end lies above end; start - 1 is just as sound, since
               l->start lies below start. */
            tail->start = end + 1;
            l->end = start - 1;
        } else if (l->start < start) {
            l->end = start - 1;
        } else if (l->end > end) {
            l->start = end + 1;
        } else {
            l->used = 0;
        }
    }
    return 0;
}

/* A lock of the owner replaces what it held of the range. */
static int apply(const char* fh, const struct owner* who, unsigned long long start, unsigned long long end, int excl)
{
    /* Cutting first is what turns a shared lock into an exclusive one or back. An owner with a
       shared 0..99 that locks 40..59 exclusively ends with three entries: 0..39, 40..59 and
       60..99. Conflicts with other owners are not checked here; callers do that before. */
    if (cut(fh, who, start, end))
        return -1;
    struct range_lock* l = free_slot();
    if (!l)
        return -1;
    l->used = 1;
    memcpy(l->fh, fh, FH_SIZE);
    l->who = *who;
    l->start = start;
    l->end = end;
    l->excl = excl;
    return 0;
}

/* Unlike the call lines, which give offset and length, a table line gives the inclusive end, with
   -1 for a lock that reaches the end of the file. The last line has the totals, so a reader knows
   that the dump is complete. */
static void dump_table(void)
{
    int n = 0;
    for (int k = 0; k < MAX_LOCKS; k++) {
        struct range_lock* l = &locks[k];
        if (!l->used)
            continue;
        char fh[2 * FH_SIZE + 1], oh[2 * OH_MAX + 1];
        hex(fh, l->fh, FH_SIZE);
        owner_text(oh, &l->who);
        logf_("table fh=%s caller=%s svid=%d oh=%s start=%llu end=%lld excl=%d host=%d\n", fh, l->who.caller,
              l->who.svid, oh, l->start, l->end == WHOLE_FILE ? -1ll : (long long)l->end, l->excl,
              l->who.host_process);
        n++;
    }
    int w = 0;
    for (int k = 0; k < MAX_WAITERS; k++)
        w += waiters[k].used;
    logf_("table locks=%d waiters=%d\n", n, w);
}

/* ---- callbacks to clients ---- */

/* A client of a program on ADDR, its port asked of ADDR's portmapper. */
static CLIENT* client_at(struct in_addr addr, unsigned long prog, unsigned long vers)
{
    /* The port is left at zero, which makes clntudp_create ask the portmapper. The result is null
       when that fails, and clnt_spcreateerror then has the reason. The caller must destroy the
       client, which also closes its socket. */
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr = addr};
    int sock = RPC_ANYSOCK;
    struct timeval retry = {1, 0};
    return clntudp_create(&a, prog, vers, retry, &sock);
}

/* Keeps each address once. restart hands the list on as --notify arguments, and its arrays are
   sized by MAX_CLIENTS, so the limit here must hold. */
static void remember_client(struct in_addr a)
{
    for (int k = 0; k < nclients; k++) {
        if (clients[k].s_addr == a.s_addr)
            return;
    }
    if (nclients < MAX_CLIENTS)
        clients[nclients++] = a;
}

/* A call that gets no reply (a _MSG), from the peer's own socket to the
 * port ADDR's portmapper names; 0 when it has none. */
static int send_message(struct in_addr addr, unsigned long prog, unsigned long vers, unsigned long proc,
                        xdrproc_t args_proc, void* args)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr = addr};
    /* pmap_getport returns the port in host byte order, hence the htons below. */
    u_short to = pmap_getport(&a, prog, vers, IPPROTO_UDP);
    if (!to)
        return 0;
    a.sin_port = htons(to);
    /* The message is built by hand because clnt_call would wait for a reply that a _MSG does not
       get. Sending through udp_fd makes it come from the port the peer serves on. The static xid
       gives each message its own number. */
    static unsigned xid = 0x4e4c4d00;
    struct rpc_msg m;
    memset(&m, 0, sizeof m);
    m.rm_xid = ++xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    m.rm_call.cb_prog = prog;
    m.rm_call.cb_vers = vers;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred = _null_auth;
    m.rm_call.cb_verf = _null_auth;
    static char out[MSG_MAX];
    XDR e;
    xdrmem_create(&e, out, MSG_MAX, XDR_ENCODE);
    int ok = xdr_callmsg(&e, &m) && args_proc(&e, args);
    if (ok)
        sendto(udp_fd, out, xdr_getpos(&e), 0, (struct sockaddr*)&a, sizeof a);
    xdr_destroy(&e);
    return ok;
}

/* Tells the waiter its lock is granted; the client's answer, or -1 when
 * none came (a GRANTED_MSG's comes as a GRANTED_RES call). */
static int send_granted(const struct waiter* w)
{
    const char* name = callback_msg ? "GRANTED_MSG" : "GRANTED";
    /* In network byte order, so the log shows the number as it reads: the first callback has
       cookie=00000001. */
    unsigned cookie = htonl(my_cookie++);
    char cookie_hex[9], oh[2 * OH_MAX + 1];
    hex(cookie_hex, (const char*)&cookie, 4);
    owner_text(oh, &w->who);
    /* The arguments borrow the waiter's memory and the local cookie, so they are not passed to
       xdr_free. */
    nlm_testargs args;
    memset(&args, 0, sizeof args);
    args.cookie.n_len = 4;
    args.cookie.n_bytes = (char*)&cookie;
    args.exclusive = w->excl;
    args.alock.caller_name = (char*)w->who.caller;
    args.alock.fh.n_len = FH_SIZE;
    args.alock.fh.n_bytes = (char*)w->fh;
    args.alock.oh.n_len = w->who.ohlen;
    args.alock.oh.n_bytes = (char*)w->who.oh;
    args.alock.svid = w->who.svid;
    args.alock.l_offset = w->offset;
    args.alock.l_len = w->len;
    if (callback_msg) {
        int sent = send_message(w->client.sin_addr, NLM_PROG, w->vers, NLM_GRANTED_MSG, (xdrproc_t)xdr_nlm_testargs,
                                &args);
        logf_("send %s to=%s cookie=%s svid=%d oh=%s offset=%u len=%u -> %s\n", name,
              inet_ntoa(w->client.sin_addr), cookie_hex, w->who.svid, oh, w->offset, w->len,
              sent ? "sent" : "no port");
        /* The message itself brings no answer. grant takes -1 as "keep the lock", and the client's
           GRANTED_RES is later only logged by serve. */
        return -1;
    }
    CLIENT* c = client_at(w->client.sin_addr, NLM_PROG, w->vers);
    if (!c) {
        logf_("send %s to=%s cookie=%s svid=%d oh=%s offset=%u len=%u -> no port (%s)\n", name,
              inet_ntoa(w->client.sin_addr), cookie_hex, w->who.svid, oh, w->offset, w->len,
              clnt_spcreateerror("portmapper"));
        return -1;
    }
    nlm_res res;
    memset(&res, 0, sizeof res);
    /* The peer has one thread, so while this call waits, for up to 10 seconds, no other request or
       command is handled; they stay queued in the socket and the FIFO. */
    struct timeval total = {10, 0};
    enum clnt_stat st = clnt_call(c, NLM_GRANTED, (xdrproc_t)xdr_nlm_testargs, (caddr_t)&args, (xdrproc_t)xdr_nlm_res,
                                  (caddr_t)&res, total);
    /* An RPC failure becomes -1, which is different from every NLM status, so a client that does
       not answer keeps its lock. */
    int answer = st == RPC_SUCCESS ? (int)res.stat.stat : -1;
    logf_("send %s to=%s cookie=%s svid=%d oh=%s offset=%u len=%u -> %s%d\n", name, inet_ntoa(w->client.sin_addr),
          cookie_hex, w->who.svid, oh, w->offset, w->len, st == RPC_SUCCESS ? "" : "rpc error ",
          st == RPC_SUCCESS ? answer : (int)st);
    xdr_free((xdrproc_t)xdr_nlm_res, (char*)&res);
    clnt_destroy(c);
    return answer;
}

static void wake_waiters(void);

/* Grants a waiter: the lock is taken for it and the client told. A client
 * that answers it no longer waits gets its lock taken back. */
static void grant(struct waiter* w)
{
    /* The waiter leaves the queue before anything else, so a nested wake_waiters cannot grant it a
       second time; the work goes on with the copy. */
    struct waiter copy = *w;
    w->used = 0;
    /* The lock is in the table before the client is told, so whatever the client sends in response
       finds it held. */
    if (apply(copy.fh, &copy.who, copy.offset, range_end(copy.offset, copy.len), copy.excl)) {
        logf_("grant svid=%d -> table full\n", copy.who.svid);
        return;
    }
    /* Only a plain "denied" takes the lock back; no answer or another status leaves it. The range
       is then free again, so the others get their chance. The recursion ends because each grant
       removes a waiter. */
    if (send_granted(&copy) == nlm_denied) {
        cut(copy.fh, &copy.who, copy.offset, range_end(copy.offset, copy.len));
        logf_("grant svid=%d -> not waiting, lock dropped\n", copy.who.svid);
        wake_waiters();
    }
}

/* Every waiter whose range has become free, in the order they came. */
static void wake_waiters(void)
{
    /* Each grant enters the table before the next waiter is checked. Of two exclusive waiters for
       0..9 the first gets the lock and the second now conflicts and stays; two shared ones both
       get it. */
    for (int k = 0; k < MAX_WAITERS; k++) {
        struct waiter* w = &waiters[k];
        if (w->used && !conflict(w->fh, &w->who, w->offset, range_end(w->offset, w->len), w->excl))
            grant(w);
    }
}

/* The offset and length must match exactly, not just overlap. The lock's kind is not compared. */
static struct waiter* find_waiter(const char* fh, const struct owner* who, unsigned offset, unsigned len)
{
    for (int k = 0; k < MAX_WAITERS; k++) {
        struct waiter* w = &waiters[k];
        if (w->used && !memcmp(w->fh, fh, FH_SIZE) && same_owner(&w->who, who) && w->offset == offset &&
            w->len == len)
            return w;
    }
    return 0;
}

/* ---- the procedures ---- */

static int in_grace(void)
{
    return grace_end && time(0) < grace_end;
}

static const char* stat_name(int s)
{
    /* The index is the NLM status number, 0 for granted to 4 for denied_grace_period, so the order
       must stay. */
    static const char* const names[] = {"granted", "denied", "denied_nolocks", "blocked", "denied_grace_period"};
    return s >= 0 && s <= 4 ? names[s] : "?";
}

/* Writes the start of a call's line without a newline. Cookies are cut at 32 bytes and handles at
   FH_SIZE to fit the buffers, so a longer handle, which fh_ok refuses, still gets logged. */
static void log_lock(const char* proc, unsigned vers, const struct sockaddr_in* from, const netobj* cookie,
                     const nlm_lock* l)
{
    char cookie_hex[2 * 32 + 1], fh[2 * FH_SIZE + 1], oh[2 * OH_MAX + 1];
    struct owner who;
    owner_of(&who, l);
    owner_text(oh, &who);
    hex(cookie_hex, cookie->n_bytes, cookie->n_len < 32 ? cookie->n_len : 32);
    hex(fh, l->fh.n_bytes, l->fh.n_len < FH_SIZE ? l->fh.n_len : FH_SIZE);
    logf_("call %s vers=%u from=%s:%u cookie=%s caller=%s svid=%d oh=%s fh=%s offset=%u len=%u", proc, vers,
          inet_ntoa(from->sin_addr), ntohs(from->sin_port), cookie_hex, l->caller_name ? l->caller_name : "",
          l->svid, oh, fh, l->l_offset, l->l_len);
}

static int fh_ok(const nlm_lock* l)
{
    return l->fh.n_len == FH_SIZE;
}

static void do_test(const nlm_testargs* a, nlm_testres* r, unsigned vers, const struct sockaddr_in* from)
{
    log_lock("TEST", vers, from, &a->cookie, &a->alock);
    logf_(" excl=%d", a->exclusive);
    /* The result borrows the argument's cookie, so serve must encode the reply before it frees the
       arguments. This holds for the other procedures too. */
    r->cookie = a->cookie;
    struct owner who;
    owner_of(&who, &a->alock);
    struct range_lock* c = 0;
    /* The order matters: conflict compares FH_SIZE bytes, so the handle's length has to be checked
       before. During grace a TEST is refused without a look at the table. */
    if (!fh_ok(&a->alock))
        r->stat.stat = nlm_denied_nolocks;
    else if (in_grace())
        r->stat.stat = nlm_denied_grace_period;
    else if ((c = conflict(a->alock.fh.n_bytes, &who, a->alock.l_offset,
                           range_end(a->alock.l_offset, a->alock.l_len), a->exclusive))) {
        r->stat.stat = nlm_denied;
        nlm_holder* h = &r->stat.nlm_testrply_u.holder;
        h->exclusive = c->excl;
        h->svid = c->who.svid;
        h->oh.n_len = c->who.ohlen;
        /* Points into the lock table, which does not change before the reply is encoded. */
        h->oh.n_bytes = c->who.oh;
        h->l_offset = (u_int)c->start;
        /* Back from inclusive bounds to a length: a holder of 10..14 is reported as offset 10,
           length 5, and a lock to the end of the file as length 0. */
        h->l_len = c->end == WHOLE_FILE ? 0 : (u_int)(c->end - c->start + 1);
    } else {
        r->stat.stat = nlm_granted;
    }
    logf_(" -> %s", stat_name(r->stat.stat));
    if (c)
        logf_(" holder_svid=%d holder_offset=%u holder_len=%u holder_excl=%d", c->who.svid,
              r->stat.nlm_testrply_u.holder.l_offset, r->stat.nlm_testrply_u.holder.l_len, c->excl);
    logf_("\n");
}

static void do_lock(const char* proc, const nlm_lockargs* a, nlm_res* r, unsigned vers,
                    const struct sockaddr_in* from)
{
    log_lock(proc, vers, from, &a->cookie, &a->alock);
    logf_(" excl=%d block=%d reclaim=%d state=%d", a->exclusive, a->block, a->reclaim, a->state);
    r->cookie = a->cookie;
    /* Remembered whatever the outcome, so that a restart notifies this client as well. */
    remember_client(from->sin_addr);
    struct owner who;
    owner_of(&who, &a->alock);
    const nlm_lock* l = &a->alock;
    unsigned long long end = range_end(l->l_offset, l->l_len);
    if (!fh_ok(l)) {
        /* NLM version 1 has no status for a bad handle, so a wrong length gets the same answer as
           a full table. */
        r->stat.stat = nlm_denied_nolocks;
    } else if (in_grace() && !a->reclaim) {
        /* A reclaim passes here during grace but still has to get past the conflict check; outside
           grace it is treated like any other LOCK. */
        r->stat.stat = nlm_denied_grace_period;
    } else if (!conflict(l->fh.n_bytes, &who, l->l_offset, end, a->exclusive)) {
        /* A client may ask again for a lock it is queued for. If the range is free by now the lock
           is given in this reply, and the queue entry must go, or a GRANTED callback would follow
           for the same lock. */
        struct waiter* w = find_waiter(l->fh.n_bytes, &who, l->l_offset, l->l_len);
        if (w)
            w->used = 0;
        r->stat.stat = apply(l->fh.n_bytes, &who, l->l_offset, end, a->exclusive) ? nlm_denied_nolocks : nlm_granted;
    } else if (!a->block) {
        r->stat.stat = nlm_denied;
    } else {
        /* a re-sent LOCK keeps its place in the queue */
        struct waiter* w = find_waiter(l->fh.n_bytes, &who, l->l_offset, l->l_len);
        /* Runs only if the request is not queued yet and takes the first unused slot. w->used
           below then tells a new entry from a re-sent one. */
        for (int k = 0; !w && k < MAX_WAITERS; k++) {
            if (!waiters[k].used)
                w = &waiters[k];
        }
        if (!w) {
            r->stat.stat = nlm_denied_nolocks;
        } else {
            if (!w->used) {
                memset(w, 0, sizeof *w);
                w->used = 1;
                memcpy(w->fh, l->fh.n_bytes, FH_SIZE);
                w->who = who;
                w->offset = l->l_offset;
                w->len = l->l_len;
                w->excl = a->exclusive;
            }
            /* Updated on a re-send too, so the callback follows the client's latest address and
               version. */
            w->client = *from;
            w->vers = vers;
            r->stat.stat = nlm_blocked;
        }
    }
    logf_(" -> %s\n", stat_name(r->stat.stat));
}

static void do_cancel(const nlm_cancargs* a, nlm_res* r, unsigned vers, const struct sockaddr_in* from)
{
    log_lock("CANCEL", vers, from, &a->cookie, &a->alock);
    logf_(" excl=%d block=%d", a->exclusive, a->block);
    r->cookie = a->cookie;
    struct owner who;
    owner_of(&who, &a->alock);
    /* Cancelling takes away the queue entry alone and does not touch a lock already granted. The
       entry goes even during grace, though the answer is then denied_grace_period. */
    struct waiter* w = fh_ok(&a->alock) ? find_waiter(a->alock.fh.n_bytes, &who, a->alock.l_offset, a->alock.l_len) : 0;
    if (w)
        w->used = 0;
    /* Outside grace the answer is granted whether or not something was waiting; the log tells the
       two cases apart. */
    r->stat.stat = in_grace() ? nlm_denied_grace_period : nlm_granted;
    logf_(" -> %s%s\n", stat_name(r->stat.stat), w ? " (was waiting)" : "");
}

static void do_unlock(const nlm_unlockargs* a, nlm_res* r, unsigned vers, const struct sockaddr_in* from)
{
    log_lock("UNLOCK", vers, from, &a->cookie, &a->alock);
    r->cookie = a->cookie;
    struct owner who;
    owner_of(&who, &a->alock);
    if (!fh_ok(&a->alock))
        r->stat.stat = nlm_denied_nolocks;
    else if (in_grace())
        r->stat.stat = nlm_denied_grace_period;
    else
        r->stat.stat = cut(a->alock.fh.n_bytes, &who, a->alock.l_offset,
                           range_end(a->alock.l_offset, a->alock.l_len)) ? nlm_denied_nolocks : nlm_granted;
    logf_(" -> %s\n", stat_name(r->stat.stat));
}

static void do_free_all(const nlm_notify* a, const struct sockaddr_in* from)
{
    logf_("call FREE_ALL vers=3 from=%s:%u name=%s state=%ld\n", inet_ntoa(from->sin_addr), ntohs(from->sin_port),
          a->name, a->state);
    /* Locks are matched by caller name alone, for any svid, and those held by command stay. Since
       the caller's waiters are dropped here too, the wake_waiters that follows in serve cannot
       grant one of them. */
    for (int k = 0; k < MAX_LOCKS; k++) {
        if (locks[k].used && !locks[k].who.host_process && !strcmp(locks[k].who.caller, a->name))
            locks[k].used = 0;
    }
    for (int k = 0; k < MAX_WAITERS; k++) {
        if (waiters[k].used && !strcmp(waiters[k].who.caller, a->name))
            waiters[k].used = 0;
    }
}

/* ---- messages ---- */

union nlm_args {
    nlm_testargs test;
    nlm_lockargs lock;
    nlm_cancargs cancel;
    nlm_unlockargs unlock;
    nlm_res res;
    nlm_testres testres;
    nlm_notify notify;
};

union nlm_results {
    nlm_testres test;
    nlm_res res;
};

/* The argument decoder of a procedure the peer serves, or null. */
static xdrproc_t args_of(unsigned proc, unsigned vers)
{
    /* A null result makes serve answer PROC_UNAVAIL. Procedures without a case, such as the share
       calls and the _MSG calls from clients, end there, as do NM_LOCK and FREE_ALL in any version
       but 3. */
    switch (proc) {
    case NLM_TEST:
        return (xdrproc_t)xdr_nlm_testargs;
    case NLM_LOCK:
        return (xdrproc_t)xdr_nlm_lockargs;
    case NLM_CANCEL:
        return (xdrproc_t)xdr_nlm_cancargs;
    case NLM_UNLOCK:
        return (xdrproc_t)xdr_nlm_unlockargs;
    case NLM_TEST_RES:
        return (xdrproc_t)xdr_nlm_testres;
    case NLM_LOCK_RES:
    case NLM_CANCEL_RES:
    case NLM_UNLOCK_RES:
    case NLM_GRANTED_RES:
        return (xdrproc_t)xdr_nlm_res;
    case NLM_NM_LOCK:
        return vers == NLM_VERSX ? (xdrproc_t)xdr_nlm_lockargs : 0;
    case NLM_FREE_ALL:
        return vers == NLM_VERSX ? (xdrproc_t)xdr_nlm_notify : 0;
    case 0:
        return (xdrproc_t)xdr_void;
    }
    return 0;
}

static void serve(const char* in, size_t len, const struct sockaddr_in* from)
{
    static struct rpc_peer_call call;
    /* A datagram that cannot be read as a call is dropped without a reply or a log line. */
    if (!rpc_peer_read_call(&call, in, len))
        return;
    XDR* x = &call.x;
    unsigned prog = (unsigned)call.msg.rm_call.cb_prog, vers = (unsigned)call.msg.rm_call.cb_vers;
    unsigned proc = (unsigned)call.msg.rm_call.cb_proc;
    static union nlm_args args;
    static union nlm_results res;
    /* The decoders allocate strings and byte arrays where they find null pointers, so leftovers of
       the previous call must be cleared. */
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    struct rpc_msg reply;
    rpc_peer_reply(&reply, &call);
    xdrproc_t args_proc = 0, res_proc = (xdrproc_t)xdr_void;
    int one_way = proc >= NLM_TEST_RES && proc <= NLM_GRANTED_RES;
    /* The checks stop at the first failure. args_proc stays null when the program, version or
       procedure is not served, and then there is nothing to decode or free. */
    if (prog != NLM_PROG || (vers != NLM_VERS && vers != NLM_VERSX))
        reply.acpted_rply.ar_stat = PROG_UNAVAIL;
    else if (!(args_proc = args_of(proc, vers)))
        reply.acpted_rply.ar_stat = PROC_UNAVAIL;
    else if (!args_proc(x, &args))
        reply.acpted_rply.ar_stat = GARBAGE_ARGS;
    if (reply.acpted_rply.ar_stat != SUCCESS) {
        logf_("call proc=%u vers=%u from=%s:%u -> %s\n", proc, vers, inet_ntoa(from->sin_addr),
              ntohs(from->sin_port),
              reply.acpted_rply.ar_stat == PROC_UNAVAIL ? "unavailable"
              : reply.acpted_rply.ar_stat == GARBAGE_ARGS ? "garbage" : "no such program");
    } else {
        switch (proc) {
        case 0:
            logf_("call NULL vers=%u from=%s:%u\n", vers, inet_ntoa(from->sin_addr), ntohs(from->sin_port));
            break;
        case NLM_TEST:
            do_test(&args.test, &res.test, vers, from);
            res_proc = (xdrproc_t)xdr_nlm_testres;
            break;
        case NLM_LOCK:
        case NLM_NM_LOCK:
            do_lock(proc == NLM_LOCK ? "LOCK" : "NM_LOCK", &args.lock, &res.res, vers, from);
            res_proc = (xdrproc_t)xdr_nlm_res;
            break;
        case NLM_CANCEL:
            do_cancel(&args.cancel, &res.res, vers, from);
            res_proc = (xdrproc_t)xdr_nlm_res;
            break;
        case NLM_UNLOCK:
            do_unlock(&args.unlock, &res.res, vers, from);
            res_proc = (xdrproc_t)xdr_nlm_res;
            break;
        case NLM_FREE_ALL:
            do_free_all(&args.notify, from);
            break;
        /* args_of lets no other procedures through, so only the _RES calls come here. TEST_RES has
           a layout of its own, hence the two ways to reach the cookie and the status. */
        default: {
            /* a client's answer to a _MSG callback */
            char cookie_hex[2 * 32 + 1];
            const netobj* c = proc == NLM_TEST_RES ? &args.testres.cookie : &args.res.cookie;
            hex(cookie_hex, c->n_bytes, c->n_len < 32 ? c->n_len : 32);
            logf_("call proc=%u vers=%u from=%s:%u cookie=%s -> status %d\n", proc, vers, inet_ntoa(from->sin_addr),
                  ntohs(from->sin_port), cookie_hex,
                  proc == NLM_TEST_RES ? (int)args.testres.stat.stat : (int)args.res.stat.stat);
            break;
        }
        }
    }
    /* Both members of the union start at the same address, so one pointer serves either encoder.
       The encoder is used only when the call was accepted. */
    reply.acpted_rply.ar_results.where = (caddr_t)&res;
    reply.acpted_rply.ar_results.proc = res_proc;
    /* A well-formed _RES call gets no reply, while one whose arguments cannot be decoded gets the
       error reply. */
    if (!one_way || reply.acpted_rply.ar_stat != SUCCESS) {
        static char out[MSG_MAX];
        XDR e;
        xdrmem_create(&e, out, MSG_MAX, XDR_ENCODE);
        if (xdr_replymsg(&e, &reply))
            sendto(udp_fd, out, xdr_getpos(&e), 0, (const struct sockaddr*)from, sizeof *from);
        else
            fprintf(stderr, "nlm_peer: cannot encode the reply to %u/%u\n", prog, proc);
        xdr_destroy(&e);
    }
    /* With XDR_FREE the same routine releases what decoding allocated, also after a decode that
       stopped halfway. The result is not freed, since its cookie is the argument's and would be
       released twice. */
    x->x_op = XDR_FREE;
    if (args_proc)
        args_proc(x, &args);
    /* after the reply: an unlock may let waiters in, and their GRANTED
     * must not overtake the answer to the call that freed the range */
    if (proc == NLM_UNLOCK || proc == NLM_FREE_ALL)
        wake_waiters();
}

/* ---- rebooting and notifying ---- */

/* SM_NOTIFY's argument: the rebooted host's name and its new state. */
static bool_t xdr_stat_chge(XDR* x, void* p)
{
    /* This layout must match the unnamed struct in notify, whose address arrives here as a plain
       pointer. */
    struct {
        char* name;
        int state;
    }* s = p;
    return xdr_string(x, &s->name, SM_MAXSTRLEN) && xdr_int(x, &s->state);
}

/* A failure is logged and otherwise ignored. The call waits up to 10 seconds, and nothing else is
   served in that time. */
static void notify(struct in_addr to)
{
    struct {
        char* name;
        int state;
    } args = {(char*)my_name, state};
    CLIENT* c = client_at(to, SM_PROG, SM_VERS);
    if (!c) {
        logf_("send SM_NOTIFY to=%s name=%s state=%d -> no port (%s)\n", inet_ntoa(to), my_name, state,
              clnt_spcreateerror("portmapper"));
        return;
    }
    struct timeval total = {10, 0};
    enum clnt_stat st = clnt_call(c, SM_NOTIFY, (xdrproc_t)xdr_stat_chge, (caddr_t)&args, (xdrproc_t)xdr_void, 0, total);
    logf_("send SM_NOTIFY to=%s name=%s state=%d -> %s\n", inet_ntoa(to), my_name, state,
          st == RPC_SUCCESS ? "ok" : clnt_sperrno(st));
    clnt_destroy(c);
}

/* Replaces the process by a fresh one with the same port, name and files. The tables vanish with
   the old image. The callback choice is not passed on, so the new peer starts with GRANTED calls
   again. */
static void restart(void)
{
    char state_arg[16], port_arg[16], grace_arg[16];
    /* Status monitors count an odd state as up and an even one as down, so a reboot moves the
       number by two: 1 becomes 3. */
    snprintf(state_arg, sizeof state_arg, "%d", state + 2);
    snprintf(port_arg, sizeof port_arg, "%d", port);
    snprintf(grace_arg, sizeof grace_arg, "%d", grace_seconds);
    /* The fixed words take 13 places at most and the closing null one more. With two for each of
       16 clients that makes 46 of the 48 here; a new option must keep within this. */
    char* argv[16 + 2 * MAX_CLIENTS];
    int n = 0;
    argv[n++] = self_path;
    argv[n++] = "--log";
    argv[n++] = (char*)log_path;
    if (control_path) {
        argv[n++] = "--control";
        argv[n++] = (char*)control_path;
    }
    argv[n++] = "--port";
    argv[n++] = port_arg;
    argv[n++] = "--state";
    argv[n++] = state_arg;
    argv[n++] = "--name";
    argv[n++] = (char*)my_name;
    argv[n++] = "--grace";
    argv[n++] = grace_arg;
    /* inet_ntoa reuses one buffer, so each address needs its own copy. A dotted address has at
       most 15 characters and the zero. */
    static char addrs[MAX_CLIENTS][16];
    for (int k = 0; k < nclients; k++) {
        snprintf(addrs[k], sizeof addrs[k], "%s", inet_ntoa(clients[k]));
        argv[n++] = "--notify";
        argv[n++] = addrs[k];
    }
    argv[n] = 0;
    logf_("restart state=%d\n", state + 2);
    pmap_unset(NLM_PROG, NLM_VERS);
    pmap_unset(NLM_PROG, NLM_VERSX);
    /* udp_fd and control_fd are close-on-exec, which frees the port for the new process to bind.
       The log was opened without that flag, so it is closed by hand. */
    fclose(log_file);
    execv(self_path, argv);
    /* Reached only if execv fails; the rpcbind entries and the log are gone by then, so the peer
       cannot carry on. */
    perror("nlm_peer: exec");
    exit(1);
}

/* ---- commands ---- */

static int parse_fh(char* out, const char* text)
{
    /* Exactly 64 digits are needed, two for each byte: "5446..." starts with the bytes 0x54 and
       0x46. */
    if (strlen(text) != 2 * FH_SIZE)
        return -1;
    for (int k = 0; k < FH_SIZE; k++) {
        unsigned b;
        if (sscanf(text + 2 * k, "%2x", &b) != 1)
            return -1;
        out[k] = (char)b;
    }
    return 0;
}

static void command(char* line)
{
    /* a1 takes up to 65 characters, one more than a valid handle. A handle that is too long thus
       fails parse_fh's length check instead of being cut down to a valid one. */
    char word[32] = "", a1[2 * FH_SIZE + 2] = "";
    unsigned offset = 0, len = 0;
    int excl = 0, svid = 0;
    int n = sscanf(line, "%31s %65s %u %u %d %d", word, a1, &offset, &len, &excl, &svid);
    if (n < 1)
        return;
    logf_("control %s\n", line);
    if (!strcmp(word, "hold") && n >= 5) {
        /* n counts the words that were read: "hold FH 0 10 1" gives 5 and svid 1, and a sixth word
           sets the svid. Holds with different svids are different owners and can conflict with
           each other. */
        struct owner who = {.caller = "host", .host_process = 1, .svid = n >= 6 ? svid : 1};
        char fh[FH_SIZE];
        unsigned long long end = range_end(offset, len);
        if (parse_fh(fh, a1))
            logf_("control hold -> bad handle\n");
        else if (conflict(fh, &who, offset, end, excl))
            logf_("control hold -> conflict\n");
        else
            logf_("control hold -> %s\n", apply(fh, &who, offset, end, excl) ? "table full" : "held");
    } else if (!strcmp(word, "release")) {
        /* The svid was read as text into a1. No number, or 0, releases the locks of all host
           processes. */
        int only = n >= 2 ? atoi(a1) : 0;
        for (int k = 0; k < MAX_LOCKS; k++) {
            if (locks[k].used && locks[k].who.host_process && (!only || locks[k].who.svid == only))
                locks[k].used = 0;
        }
        logf_("control release -> done\n");
        wake_waiters();
    } else if (!strcmp(word, "grant")) {
        struct waiter* w = 0;
        for (int k = 0; !w && k < MAX_WAITERS; k++) {
            if (waiters[k].used)
                w = &waiters[k];
        }
        if (!w) {
            logf_("control grant -> nobody waits\n");
            return;
        }
        struct range_lock* c;
        /* Each round removes one host lock in the way, the whole of it even if only a part
           overlaps. The loop ends when nothing conflicts, or with c on a client's lock, which is
           not broken. */
        while ((c = conflict(w->fh, &w->who, w->offset, range_end(w->offset, w->len), w->excl)) &&
               c->who.host_process)
            c->used = 0;
        if (c)
            logf_("control grant -> a client holds the range\n");
        else
            grant(w);
    } else if (!strcmp(word, "callback")) {
        /* Any other word than "granted_msg", or none, selects GRANTED calls. */
        callback_msg = !strcmp(a1, "granted_msg");
        logf_("control callback -> %s\n", callback_msg ? "granted_msg" : "granted");
    } else if (!strcmp(word, "endgrace")) {
        grace_end = 0;
        logf_("control endgrace -> done\n");
    } else if (!strcmp(word, "dump")) {
        dump_table();
    } else if (!strcmp(word, "restart")) {
        restart();
    } else {
        logf_("control %s -> unknown\n", word);
    }
}

static void control_input(void)
{
    /* A read may end in the middle of a line, so the rest is kept between calls. After "du" and
       then "mp\nrel" the command "dump" runs and "rel" stays for the next read. */
    static char buf[4096];
    static size_t have;
    ssize_t n = read(control_fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0)
        return;
    have += (size_t)n;
    char* nl;
    while ((nl = memchr(buf, '\n', have))) {
        *nl = 0;
        command(buf);
        size_t used = (size_t)(nl + 1 - buf);
        memmove(buf, nl + 1, have - used);
        have -= used;
    }
    /* A full buffer without a newline is thrown away. Otherwise the next read would have no room,
       return 0, and the line could never end. */
    if (have == sizeof buf - 1)
        have = 0;
}

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv)
{
    struct in_addr notify_to[MAX_CLIENTS];
    int nnotify = 0;
    static char host[256];
    gethostname(host, sizeof host);
    my_name = host;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--log") && i + 1 < argc)
            log_path = argv[++i];
        else if (!strcmp(argv[i], "--control") && i + 1 < argc)
            control_path = argv[++i];
        else if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--state") && i + 1 < argc)
            state = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--name") && i + 1 < argc)
            my_name = argv[++i];
        else if (!strcmp(argv[i], "--grace") && i + 1 < argc)
            grace_seconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--notify") && i + 1 < argc && nnotify < MAX_CLIENTS &&
                 inet_aton(argv[i + 1], &notify_to[nnotify]))
            nnotify++, i++;
        else {
            fprintf(stderr, "usage: nlm_peer --log FILE [--control FIFO] [--port N] [--state N] [--name NAME]\n"
                            "                [--grace SECONDS] [--notify ADDR]...\n");
            return 2;
        }
    }
    if (!log_path) {
        fprintf(stderr, "nlm_peer: --log is needed\n");
        return 2;
    }
    if (!(log_file = fopen(log_path, "a"))) {
        perror(log_path);
        return 1;
    }
    /* The real path of the program lets restart find it whatever argv[0] or the current directory
       is. readlink adds no terminating zero, so one byte is kept for it. */
    ssize_t sl = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (sl <= 0) {
        perror("nlm_peer: /proc/self/exe");
        return 1;
    }
    self_path[sl] = 0;
    if (control_path) {
        /* An existing FIFO is accepted, as it is there already after a restart. */
        if (mkfifo(control_path, 0600) && errno != EEXIST) {
            perror(control_path);
            return 1;
        }
        /* read and write: the FIFO never sees an end when a writer closes */
        control_fd = open(control_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (control_fd < 0) {
            perror(control_path);
            return 1;
        }
    }
    /* The address is left zero, so the peer listens on all interfaces. With port 0 the system
       picks a port, which getsockname then reports. */
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    socklen_t alen = sizeof a;
    udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_fd < 0 || bind(udp_fd, (struct sockaddr*)&a, sizeof a) ||
        getsockname(udp_fd, (struct sockaddr*)&a, &alen)) {
        perror("nlm_peer: udp");
        return 1;
    }
    /* The real port is stored so that rpcbind gets it and restart passes it on, keeping the same
       port over a reboot. */
    port = ntohs(a.sin_port);
    static const unsigned versions[] = {NLM_VERS, NLM_VERSX};
    for (int k = 0; k < 2; k++) {
        /* A mapping left by an earlier process would make pmap_set fail. */
        pmap_unset(NLM_PROG, versions[k]);
        if (!pmap_set(NLM_PROG, versions[k], IPPROTO_UDP, (unsigned short)port)) {
            fprintf(stderr, "nlm_peer: cannot register with rpcbind\n");
            return 1;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    /* Grace runs only after a start with --notify, since only then are there clients with locks to
       reclaim. --grace alone is stored for a later restart. */
    if (nnotify && grace_seconds)
        grace_end = time(0) + grace_seconds;
    logf_("start port=%d state=%d name=%s grace=%d\n", port, state, my_name, nnotify ? grace_seconds : 0);
    printf("nlm_peer: serving on port %d, state %d\n", port, state);
    fflush(stdout);
    for (int k = 0; k < nnotify; k++) {
        /* Remembered before any call arrives, so a second restart notifies these clients even if
           they stay silent. Requests that come in during the notifications wait in the socket. */
        remember_client(notify_to[k]);
        notify(notify_to[k]);
    }
    static char in[MSG_MAX];
    while (!stop) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(udp_fd, &r);
        int top = udp_fd;
        if (control_fd >= 0) {
            FD_SET(control_fd, &r);
            top = control_fd > top ? control_fd : top;
        }
        /* A signal interrupts select, and the loop then comes back to check stop. The set is
           rebuilt each time because select overwrites it. */
        if (select(top + 1, &r, 0, 0, 0) < 0)
            continue;
        if (FD_ISSET(udp_fd, &r)) {
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(udp_fd, in, sizeof in, 0, (struct sockaddr*)&from, &fl);
            if (n > 0)
                serve(in, (size_t)n, &from);
        }
        if (control_fd >= 0 && FD_ISSET(control_fd, &r))
            control_input();
    }
    pmap_unset(NLM_PROG, NLM_VERS);
    pmap_unset(NLM_PROG, NLM_VERSX);
    return 0;
}
