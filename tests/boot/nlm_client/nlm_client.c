/* The host's side of the handheld's lock manager: NLM version 1 calls on
 * rpcgen's routines (nlm_prot.x) and libtirpc, and a listener for the _RES
 * calls the handheld sends back.
 *
 *   nlm_client call SERVER PORT WHAT [WHAT...]
 *     one line per call, "WHAT STATUS": the NLM status number, "void" for
 *     an empty reply, or "rpc:N" for a failed call (N a clnt_stat).
 *     WHAT is null, test, lock, lock-reclaim, lock-msg, granted,
 *     cookie9 (a TEST with a 9-byte cookie), fh64 (a TEST with a 64-byte
 *     handle), notify (the status monitor's notification, procedure 24),
 *     share.
 *   nlm_client listen LOG SECONDS
 *     registers an NLM version 1 and 3 service over UDP with rpcbind and
 *     writes "res PROC COOKIE STATUS" to LOG for each _RES call; ends after
 *     SECONDS or when its parent goes.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include "nlm_prot.h"

#define NLM_NULL 0
#define NLM_SM_NOTIFY 24

// The argument structures point at these static buffers instead of copying them. That is why the
// calls free their decoded results with xdr_free but leave their arguments alone.
static unsigned char fh_bytes[64];
static char caller[] = "labhost";
static char owner[] = "4242@labhost";
// run_calls puts the low 16 bits of the process ID into bits 8 to 23, so process 0x1234 starts at
// 0x51123400. The low byte does the counting, which leaves 256 cookies before the count reaches
// the process bits.
static unsigned int next_cookie = 0x51000000;
static unsigned char cookie_bytes[16];

// Describes a lock on bytes 0 to 99 that borrows caller, owner and fh_bytes, so nothing in it may
// be freed. The handle bytes are 0xf0 ^ i: f0, f1, f2 and so on, with e0 at index 16. fhlen must
// not exceed 64, the size of fh_bytes.
static void fill_lock(struct nlm_lock* l, unsigned int fhlen)
{
    memset(l, 0, sizeof *l);
    l->caller_name = caller;
    for (unsigned int i = 0; i < sizeof fh_bytes; i++)
        fh_bytes[i] = (unsigned char)(0xf0 ^ i);
    l->fh.n_len = fhlen;
    l->fh.n_bytes = (char*)fh_bytes;
    l->oh.n_len = (unsigned int)strlen(owner);
    l->oh.n_bytes = owner;
    l->svid = 4242;
    l->l_offset = 0;
    l->l_len = 100;
}

// The counter goes first in network byte order, then filler: cookie(9) at count 0x51000000 gives
// 51 00 00 00 5c 5c 5c 5c 5c. The bytes live in one static buffer, so a second call overwrites the
// first cookie; call() makes at most one per request. len may be 16 at most.
static netobj cookie(unsigned int len)
{
    netobj c;
    unsigned int v = htonl(next_cookie++);
    memset(cookie_bytes, 0x5c, sizeof cookie_bytes);
    memcpy(cookie_bytes, &v, 4);
    c.n_len = len;
    c.n_bytes = (char*)cookie_bytes;
    return c;
}

/* The notification's arguments: the monitored name, its state and the 16
 * private bytes whose first word names the rebooted host. */
struct sm_notify_args {
    char* name;
    int state;
    char priv[16];
};

// The private bytes go out as fixed-size opaque data, with no length word in front. With the name
// "labhost" the arguments take 32 bytes: 4 for the name's length, 8 for the padded name, 4 for the
// state and 16 for priv.
static bool_t xdr_sm_notify_args(XDR* x, struct sm_notify_args* a)
{
    return xdr_string(x, &a->name, 1024) && xdr_int(x, &a->state) && xdr_opaque(x, a->priv, 16);
}

static void print_rpc(const char* what, enum clnt_stat st)
{
    printf("%s rpc:%d\n", what, (int)st);
}

/* A call's line: its NLM status, or how the call failed. */
static void print_status(const char* what, enum clnt_stat st, int status)
{
    if (st == RPC_SUCCESS)
        printf("%s %d\n", what, status);
    else
        print_rpc(what, st);
}

// Returns 0 even when the RPC fails, since the printed line carries the outcome. The exceptions
// are lock-msg, which returns 1 on a failed call, and an unknown word, which returns 2 and prints
// to stderr only.
static int call(CLIENT* cl, const char* what)
{
    // The limit for the whole call. run_calls sets a retry interval of 1 second, so an unanswered
    // request is sent again within this time.
    struct timeval tv = {5, 0};
    enum clnt_stat st;
    if (!strcmp(what, "null")) {
        st = clnt_call(cl, NLM_NULL, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, tv);
        if (st == RPC_SUCCESS)
            printf("%s void\n", what);
        else
            print_rpc(what, st);
    } else if (!strcmp(what, "test") || !strcmp(what, "cookie9") || !strcmp(what, "fh64")) {
        nlm_testargs a;
        nlm_testres r;
        memset(&a, 0, sizeof a);
        // The result must start zeroed: XDR decoding allocates memory where it finds null
        // pointers, and xdr_free after a failed call then finds nothing to free.
        memset(&r, 0, sizeof r);
        a.cookie = cookie(!strcmp(what, "cookie9") ? 9 : 4);
        a.exclusive = 1;
        fill_lock(&a.alock, !strcmp(what, "fh64") ? 64 : 32);
        st = clnt_call(cl, NLM_TEST, (xdrproc_t)xdr_nlm_testargs, (char*)&a, (xdrproc_t)xdr_nlm_testres, (char*)&r,
                       tv);
        // The status is printed only if the reply repeats the request's cookie. The lengths are
        // compared first, so memcmp reads no further than the reply's own bytes.
        if (st != RPC_SUCCESS)
            print_rpc(what, st);
        else if (r.cookie.n_len != a.cookie.n_len || memcmp(r.cookie.n_bytes, a.cookie.n_bytes, a.cookie.n_len))
            printf("%s cookie-mismatch\n", what);
        else
            printf("%s %d\n", what, (int)r.stat.stat);
        xdr_free((xdrproc_t)xdr_nlm_testres, (char*)&r);
    } else if (!strcmp(what, "lock") || !strcmp(what, "lock-reclaim") || !strcmp(what, "lock-msg")) {
        nlm_lockargs a;
        nlm_res r;
        memset(&a, 0, sizeof a);
        memset(&r, 0, sizeof r);
        a.cookie = cookie(4);
        // With block 0 the server is asked to refuse a conflicting lock instead of queueing it.
        a.block = 0;
        a.exclusive = 1;
        fill_lock(&a.alock, 32);
        a.reclaim = !strcmp(what, "lock-reclaim");
        a.state = 3;
        if (!strcmp(what, "lock-msg")) {
            // This reply carries no lock status; that comes back as a separate _RES call to the
            // listener. The cookie is printed in the same %08x form that nlm_res_dispatch logs, so
            // the two lines can be matched.
            st = clnt_call(cl, NLM_LOCK_MSG, (xdrproc_t)xdr_nlm_lockargs, (char*)&a, (xdrproc_t)xdr_void, NULL, tv);
            if (st == RPC_SUCCESS)
                printf("%s void %08x\n", what, ntohl(*(unsigned int*)a.cookie.n_bytes));
            else
                print_rpc(what, st);
            return st != RPC_SUCCESS;
        }
        st = clnt_call(cl, NLM_LOCK, (xdrproc_t)xdr_nlm_lockargs, (char*)&a, (xdrproc_t)xdr_nlm_res, (char*)&r, tv);
        print_status(what, st, (int)r.stat.stat);
        xdr_free((xdrproc_t)xdr_nlm_res, (char*)&r);
    } else if (!strcmp(what, "granted")) {
        nlm_testargs a;
        nlm_res r;
        memset(&a, 0, sizeof a);
        memset(&r, 0, sizeof r);
        a.cookie = cookie(4);
        a.exclusive = 1;
        fill_lock(&a.alock, 32);
        st = clnt_call(cl, NLM_GRANTED, (xdrproc_t)xdr_nlm_testargs, (char*)&a, (xdrproc_t)xdr_nlm_res, (char*)&r,
                       tv);
        print_status(what, st, (int)r.stat.stat);
        xdr_free((xdrproc_t)xdr_nlm_res, (char*)&r);
    } else if (!strcmp(what, "share")) {
        nlm_shareargs a;
        nlm_shareres r;
        memset(&a, 0, sizeof a);
        memset(&r, 0, sizeof r);
        a.cookie = cookie(4);
        a.share.caller_name = caller;
        a.share.fh.n_len = 32;
        a.share.fh.n_bytes = (char*)fh_bytes;
        a.share.oh.n_len = (unsigned int)strlen(owner);
        a.share.oh.n_bytes = owner;
        a.share.mode = fsm_DN;
        a.share.access = fsa_R;
        st = clnt_call(cl, NLM_SHARE, (xdrproc_t)xdr_nlm_shareargs, (char*)&a, (xdrproc_t)xdr_nlm_shareres,
                       (char*)&r, tv);
        print_status(what, st, (int)r.stat);
        xdr_free((xdrproc_t)xdr_nlm_shareres, (char*)&r);
    } else if (!strcmp(what, "notify")) {
        struct sm_notify_args a;
        memset(&a, 0, sizeof a);
        a.name = caller;
        a.state = 5;
        // inet_addr already gives network byte order, and neither memcpy nor xdr_opaque swaps it.
        // The other 12 private bytes stay zero.
        unsigned int addr = inet_addr("10.99.0.1");
        memcpy(a.priv, &addr, 4);
        st = clnt_call(cl, NLM_SM_NOTIFY, (xdrproc_t)xdr_sm_notify_args, (char*)&a, (xdrproc_t)xdr_void, NULL, tv);
        if (st == RPC_SUCCESS)
            printf("%s void\n", what);
        else
            print_rpc(what, st);
    } else {
        fprintf(stderr, "nlm_client: no call %s\n", what);
        return 2;
    }
    fflush(stdout);
    return 0;
}

static int run_calls(const char* server, int port, int vers, char** whats, int n)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(server);
    sin.sin_port = htons((unsigned short)port);
    int sock = RPC_ANYSOCK;
    struct timeval wait = {1, 0};
    // A nonzero port is used as it is; with port 0 clntudp_create asks the server's portmapper.
    // RPC_ANYSOCK makes the client open its own socket, which clnt_destroy closes again.
    CLIENT* cl = clntudp_create(&sin, NLM_PROG, (unsigned long)vers, wait, &sock);
    if (!cl) {
        clnt_pcreateerror("nlm_client");
        return 1;
    }
    // Cookies of one run apart from another's.
    next_cookie = 0x51000000u | ((unsigned)getpid() & 0xffff) << 8;
    // The results are ORed and the remaining calls still run after a failure. A failed lock-msg
    // (1) and an unknown word (2) together give exit status 3.
    int status = 0;
    for (int i = 0; i < n; i++)
        status |= call(cl, whats[i]);
    clnt_destroy(cl);
    return status;
}

static FILE* res_log;

// Serves both registered versions. Arguments that cannot be decoded leave no line in the log, and
// a _RES call is not answered in either case.
static void nlm_res_dispatch(struct svc_req* rq, SVCXPRT* xprt)
{
    if (rq->rq_proc == NLM_NULL) {
        svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
        return;
    }
    // TEST_RES needs its own decoder because its result can carry the holder of the conflicting
    // lock, which nlm_res has no place for.
    if (rq->rq_proc == NLM_TEST_RES) {
        nlm_testres r;
        memset(&r, 0, sizeof r);
        if (svc_getargs(xprt, (xdrproc_t)xdr_nlm_testres, (char*)&r)) {
            // A cookie shorter than 4 bytes is logged as 00000000, since reading a whole word from
            // it would run past its end.
            fprintf(res_log, "res %u %08x %d\n", (unsigned)rq->rq_proc,
                    r.cookie.n_len >= 4 ? ntohl(*(unsigned int*)r.cookie.n_bytes) : 0, (int)r.stat.stat);
            svc_freeargs(xprt, (xdrproc_t)xdr_nlm_testres, (char*)&r);
        }
    } else if (rq->rq_proc >= NLM_LOCK_RES && rq->rq_proc <= NLM_GRANTED_RES) {
        nlm_res r;
        memset(&r, 0, sizeof r);
        if (svc_getargs(xprt, (xdrproc_t)xdr_nlm_res, (char*)&r)) {
            fprintf(res_log, "res %u %08x %d\n", (unsigned)rq->rq_proc,
                    r.cookie.n_len >= 4 ? ntohl(*(unsigned int*)r.cookie.n_bytes) : 0, (int)r.stat.stat);
            svc_freeargs(xprt, (xdrproc_t)xdr_nlm_res, (char*)&r);
        }
    } else {
        fprintf(res_log, "call %u\n", (unsigned)rq->rq_proc);
        svcerr_noproc(xprt);
    }
    // Flushed for each call so that a test can read the log while the listener runs, and because
    // on_term leaves through _exit, which does not write out stdio buffers.
    fflush(res_log);
    /* one-way messages: no reply */
}

static void unregister(void)
{
    pmap_unset(NLM_PROG, NLM_VERS);
    pmap_unset(NLM_PROG, NLM_VERSX);
}

static void on_term(int sig)
{
    (void)sig;
    unregister();
    _exit(0);
}

static int listen_res(const char* logname, int seconds)
{
    // The kernel sends SIGTERM when the parent dies, and on_term then removes the rpcbind entries,
    // so an aborted test leaves no mapping behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, on_term);
    res_log = fopen(logname, "a");
    if (!res_log) {
        perror(logname);
        return 1;
    }
    SVCXPRT* xprt = svcudp_create(RPC_ANYSOCK);
    if (!xprt) {
        fprintf(stderr, "nlm_client: cannot make the UDP service\n");
        return 1;
    }
    // svc_register fails if rpcbind still maps the program to another port, so entries of an
    // earlier run are cleared first.
    unregister();
    if (!svc_register(xprt, NLM_PROG, NLM_VERS, nlm_res_dispatch, IPPROTO_UDP) ||
        !svc_register(xprt, NLM_PROG, NLM_VERSX, nlm_res_dispatch, IPPROTO_UDP)) {
        fprintf(stderr, "nlm_client: cannot register with rpcbind\n");
        return 1;
    }
    // Written after both registrations, so this line tells a waiting test that the _RES calls can
    // now find their way here.
    fprintf(res_log, "listening %d\n", (int)xprt->xp_port);
    fflush(res_log);
    time_t end = time(NULL) + seconds;
    while (time(NULL) < end) {
        // select overwrites the set it is given, so it gets a copy of svc_fdset. The 0.2 second
        // timeout lets the loop look at the clock even when no call arrives.
        fd_set fds = svc_fdset;
        struct timeval tv = {0, 200000};
        int n = select(FD_SETSIZE, &fds, NULL, NULL, &tv);
        if (n > 0)
            svc_getreqset(&fds);
    }
    unregister();
    return 0;
}

int main(int argc, char** argv)
{
    // At least one WHAT is required. With "call SERVER PORT null test" argc is 6, so argv + 4
    // holds 2 words. The version passed is fixed at 1.
    if (argc >= 5 && !strcmp(argv[1], "call"))
        return run_calls(argv[2], atoi(argv[3]), 1, argv + 4, argc - 4);
    if (argc == 4 && !strcmp(argv[1], "listen"))
        return listen_res(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: nlm_client call SERVER PORT WHAT... | listen LOG SECONDS\n");
    return 2;
}
