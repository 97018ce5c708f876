// The RPC server: services, their threads, registration with the local
// portmapper, and the processing of one call into its reply.
#include <asm/current.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>

// Runs the server half of RPC, from building a service to answering one call. svc_process reads
// the header words from argbuf, has svc_authenticate check the credential through a handler table
// indexed by flavour, finds the procedure by program, version and number, runs it, and ends in
// svc_send or svc_drop, which both give the socket back. A service lives by nr_threads, which
// counts its creator as well as its threads; the svc_destroy that brings it to zero closes the
// sockets and frees it. Status constants go into replies unconverted, being already in network
// byte order.
#define dsp_dprintk(...) rpc_dprintk(RPCDBG_SVCDSP, __VA_ARGS__)

// Takes a word already in network order and keeps buf and len in step. The caller has to leave
// room for it.
static inline void svc_putlong(svc_buf* b, u32 w)
{
    *b->buf++ = w;
    b->len++;
}

svc_serv* svc_create(svc_program* prog, unsigned int bufsize, unsigned int xdrsize)
{
    xdr_init();
    rpc_register_sysctl();
    svc_serv* serv = (svc_serv*)kmalloc(sizeof(svc_serv), ALLOC_KERNEL);
    if (!serv)
        return nullptr;
    memset(serv, 0, sizeof(*serv));
    serv->program = prog;
    // This first count belongs to the creator, who gives it up with a svc_destroy of its own;
    // until then threads can come and go without ending the service.
    serv->nr_threads = 1;
    serv->stats = prog->stats;
    // The statistics reader finds the version tables through this pointer.
    if (serv->stats)
        serv->stats->program = prog;
    serv->buf_size = bufsize ? bufsize : 4096;
    serv->xdr_size = xdrsize;
    serv->name = prog->name;
    // Registrations a previous instance left behind.
    svc_register(serv, 0, 0);
    return serv;
}

void svc_destroy(svc_serv* serv)
{
    dsp_dprintk("RPC: svc_destroy(%s, %d)\n", serv->program->name, (int)serv->nr_threads);
    if (serv->nr_threads) {
        if (--serv->nr_threads != 0)
            return;
    } else {
        printk("svc_destroy: no threads for serv=%p!\n", serv);
    }
    // svc_delete_socket unlinks the socket from all_socks, which is what moves this loop on to the
    // next one.
    while (serv->all_socks)
        svc_delete_socket(serv->all_socks);
    svc_register(serv, 0, 0);
    kfree(serv);
}

static int svc_init_buffer(svc_buf* buf, unsigned int size)
{
    u32* area = (u32*)kmalloc(size, ALLOC_KERNEL);
    if (!area)
        return 0;
    buf->area = buf->base = buf->buf = area;
    // buf_len and len count words, iov_len counts bytes: 4096 bytes give a buf_len of 1024.
    buf->buf_len = size >> 2;
    buf->len = 0;
    buf->iov[0].iov_base = area;
    buf->iov[0].iov_len = size;
    buf->iov_count = 1;
    return 1;
}

static int svc_thread_start(void* arg)
{
    svc_rqst* rqstp = (svc_rqst*)arg;
    rqstp->thread_fn(rqstp);
    return 0;
}

int svc_create_thread(void (*func)(svc_rqst*), svc_serv* serv)
{
    svc_rqst* rqstp = (svc_rqst*)kmalloc(sizeof(svc_rqst), ALLOC_KERNEL);
    if (!rqstp)
        return -ENOMEM;
    memset(rqstp, 0, sizeof(*rqstp));
    init_waitqueue_head(&rqstp->wait);
    rqstp->argp = kmalloc(serv->xdr_size ? serv->xdr_size : 4, ALLOC_KERNEL);
    rqstp->resp = kmalloc(serv->xdr_size ? serv->xdr_size : 4, ALLOC_KERNEL);
    int error = -ENOMEM;
    if (rqstp->argp && rqstp->resp && svc_init_buffer(&rqstp->defbuf, serv->buf_size)) {
        // The count and the server pointer are set together. If kernel_thread then fails,
        // svc_exit_thread finds the pointer and drops the count again; after a failed allocation
        // the pointer is still null and the count stays untouched.
        serv->nr_threads++;
        rqstp->server = serv;
        rqstp->thread_fn = func;
        error = kernel_thread(svc_thread_start, rqstp, 0);
        if (error >= 0)
            return 0;
    }
    svc_exit_thread(rqstp);
    return error;
}

void svc_exit_thread(svc_rqst* rqstp)
{
    // Read before rqstp is freed. The svc_destroy below may drop the last count, so the service
    // may be gone too when this returns.
    svc_serv* serv = rqstp->server;
    kfree(rqstp->defbuf.area);
    kfree(rqstp->resp);
    kfree(rqstp->argp);
    kfree(rqstp);
    if (serv)
        svc_destroy(serv);
}

// Port 0 withdraws the program from the portmapper and any other port announces it, with one call
// for each filled version slot and the slot index as version number. The first failure ends the
// loop and is returned.
int svc_register(svc_serv* serv, int proto, unsigned short port)
{
    svc_program* prog = serv->program;
    dsp_dprintk("RPC: svc_register(%s, %s, %d)\n", prog->name, proto == RPC_PROTO_UDP ? "udp" : "tcp", port);
    int saved = 0;
    if (!port) {
        // A thread that is being killed must still be able to unregister.
        irq_guard g;
        saved = current->sigpending;
        current->sigpending = 0;
    }
    int error = 0;
    for (u32 i = 0; i < prog->version_count; i++) {
        if (!prog->versions[i])
            continue;
        int dummy = 0;
        error = pmap_register(prog->number, i, proto, port, &dummy);
        if (error < 0)
            break;
        // The portmapper call can succeed and still leave dummy at 0; that counts as a refusal
        // when announcing and is ignored when withdrawing.
        if (port && !dummy) {
            error = -EACCES;
            break;
        }
    }
    if (!port) {
        irq_guard g;
        current->sigpending = saved;
        // Worked out afresh, so that a signal that came in during the portmapper calls is not
        // hidden by the saved value.
        recalc_sigpending(current);
    }
    return error;
}

// ---- authentication ----

static svc_authfunc authtab[RPC_AUTH_MAXFLAVOR] = {svcauth_null, svcauth_unix};

int svc_auth_register(u32 flavor, svc_authfunc func)
{
    // A taken slot is refused: a flavour has to be unregistered before another handler can have
    // it.
    if (flavor >= RPC_AUTH_MAXFLAVOR || authtab[flavor])
        return -EINVAL;
    authtab[flavor] = func;
    return 0;
}

void svc_auth_unregister(u32 flavor)
{
    if (flavor < RPC_AUTH_MAXFLAVOR)
        authtab[flavor] = nullptr;
}

void svc_authenticate(svc_rqst* rqstp, u32* statp, u32* authp)
{
    *statp = rpc_success;
    *authp = rpc_auth_ok;
    svc_buf* argp = &rqstp->argbuf;
    if (argp->len < 1) {
        *statp = rpc_garbage_args;
        return;
    }
    // The flavour word is consumed here, so a handler starts at the credential's length word. Both
    // results are preset to success, and the handlers below write them only to refuse.
    u32 flavor = rpc_ntohl(*argp->buf++);
    argp->len--;
    if (flavor >= RPC_AUTH_MAXFLAVOR || !authtab[flavor]) {
        *authp = rpc_autherr_badcred;
        return;
    }
    rqstp->cred.flavor = flavor;
    authtab[flavor](rqstp, statp, authp);
}

int svcauth_null(svc_rqst* rqstp, u32* statp, u32* authp)
{
    svc_buf* argp = &rqstp->argbuf;
    svc_buf* resp = &rqstp->resbuf;
    // The three words are a credential length of 0, then a verifier of null flavour and length 0.
    if (argp->len < 3) {
        *statp = rpc_garbage_args;
        return 0;
    }
    if (*argp->buf++ != 0) {
        rpc_dprintk(RPCDBG_AUTH, "svc: bad null cred\n");
        *authp = rpc_autherr_badcred;
        return 0;
    }
    if (*argp->buf++ != rpc_htonl(RPC_AUTH_NULL) || *argp->buf++ != 0) {
        rpc_dprintk(RPCDBG_AUTH, "svc: bad null verf\n");
        *authp = rpc_autherr_badverf;
        return 0;
    }
    argp->len -= 3;
    rqstp->cred.uid = (u32)-1;
    rqstp->cred.gid = (u32)-1;
    rqstp->cred.groups[0] = (u32)-1;
    // The reply's verifier is written on success only. svc_process relies on that: after a refusal
    // the word just before resp->buf is still the accepted mark it has to change.
    svc_putlong(resp, rpc_htonl(RPC_AUTH_NULL));
    svc_putlong(resp, 0);
    return 0;
}

int svcauth_unix(svc_rqst* rqstp, u32* statp, u32* authp)
{
    svc_buf* argp = &rqstp->argbuf;
    svc_buf* resp = &rqstp->resbuf;
    svc_cred* cred = &rqstp->cred;
    u32* bufp = argp->buf;
    int len = (int)argp->len;

    // len is charged before the words are read. Take 12 words with a 5-byte name and 2 groups:
    // length, stamp and name length leave 9; two name words, uid, gid and group count leave 4; two
    // groups and the two verifier words leave 0 for the arguments.
    if ((len -= 3) < 0) {
        *statp = rpc_garbage_args;
        return 0;
    }
    bufp++; // length
    bufp++; // stamp
    u32 slen = XDR_QUADLEN(rpc_ntohl(*bufp++)); // machine name
    // Every word read is counted, the ids and the group count too.
    if (slen > 64 || (len -= (int)slen + 3) < 0)
        goto badcred;
    bufp += slen;
    cred->uid = rpc_ntohl(*bufp++);
    cred->gid = rpc_ntohl(*bufp++);
    slen = rpc_ntohl(*bufp++); // groups
    if (slen > 16 || (len -= (int)slen + 2) < 0)
        goto badcred;
    for (u32 i = 0; i < slen; i++)
        cred->groups[i] = rpc_ntohl(*bufp++);
    // With the full 16 groups the end mark lands in groups[16], so the array needs 17 entries.
    cred->groups[slen] = (u32)-1;
    if (*bufp++ != rpc_htonl(RPC_AUTH_NULL) || *bufp++ != 0) {
        *authp = rpc_autherr_badverf;
        return 0;
    }
    // argbuf moves on only here; a refusal leaves it where the handler found it.
    argp->buf = bufp;
    argp->len = (u32)len;
    svc_putlong(resp, rpc_htonl(RPC_AUTH_NULL));
    svc_putlong(resp, 0);
    return 0;

badcred:
    *authp = rpc_autherr_badcred;
    return 0;
}

// ---- processing ----

int svc_process(svc_serv* serv, svc_rqst* rqstp)
{
    svc_buf* argp = &rqstp->argbuf;
    svc_buf* resp = &rqstp->resbuf;
    svc_stat* st = serv->stats;
    u32 *bufp, *statp, dir, vers, prog, proc, rpc_stat, auth_stat;
    svc_program* progp;
    svc_version* versp = nullptr;
    svc_procedure* procp = nullptr;
    kxdrsvcproc_t xdr;

    // svc_recv has already taken the xid. The five words are direction, RPC version, program,
    // program version and procedure.
    if (argp->len < 5) {
        printk("svc: short len %d, dropping request\n", (int)argp->len);
        goto dropit;
    }
    bufp = argp->buf;
    // After svc_recv the argument and reply buffers are the same memory. Direction and version
    // must be read before the two puts below, which on TCP land on these very words.
    dir = rpc_ntohl(*bufp++);
    vers = rpc_ntohl(*bufp++);
    svc_putlong(resp, xdr_one);  // reply
    svc_putlong(resp, xdr_zero); // accepted, until refused
    if (dir != 0) {
        printk("svc: bad direction %d, dropping request\n", (int)dir);
        st->bad_format++;
        goto dropit;
    }
    if (vers != RPC_VERSION) {
        st->bad_format++;
        // Turns the accepted mark just written into a denial; the two words of value 2 that follow
        // are the lowest and highest RPC version supported.
        resp->buf[-1] = xdr_one; // denied
        svc_putlong(resp, xdr_zero); // version mismatch
        svc_putlong(resp, xdr_two);
        svc_putlong(resp, xdr_two);
        goto sendit;
    }
    rqstp->prog = prog = rpc_ntohl(*bufp++);
    rqstp->vers = vers = rpc_ntohl(*bufp++);
    rqstp->proc = proc = rpc_ntohl(*bufp++);
    argp->buf += 5;
    argp->len -= 5;

    svc_authenticate(rqstp, &rpc_stat, &auth_stat);
    if (rpc_stat != rpc_success) {
        printk("svc: failed to decode args\n");
        st->bad_format++;
        // An accepted reply carries a verifier ahead of its status, and the failed handler wrote
        // none.
        svc_putlong(resp, xdr_zero); // a null verifier
        svc_putlong(resp, xdr_zero);
        svc_putlong(resp, rpc_garbage_args);
        goto sendit;
    }
    if (auth_stat != rpc_auth_ok) {
        dsp_dprintk("svc: authentication failed (%d)\n", (int)rpc_ntohl(auth_stat));
        st->bad_auth++;
        resp->buf[-1] = xdr_one; // denied
        svc_putlong(resp, xdr_one); // authentication error
        svc_putlong(resp, auth_stat);
        goto sendit;
    }

    progp = serv->program;
    if (prog != progp->number) {
        printk("svc: unknown program %d (me %d)\n", (int)prog, (int)progp->number);
        st->bad_format++;
        svc_putlong(resp, rpc_prog_unavail);
        goto sendit;
    }
    // Slots are indexed by version number and may be empty, so both the range and the pointer are
    // tested.
    if (vers >= progp->version_count || !(versp = progp->versions[vers])) {
        printk("svc: unknown version (%d)\n", (int)vers);
        st->bad_format++;
        svc_putlong(resp, rpc_prog_mismatch);
        svc_putlong(resp, rpc_htonl(progp->low_vers));
        svc_putlong(resp, rpc_htonl(progp->high_vers));
        goto sendit;
    }
    if (proc >= versp->proc_count || !versp->procs[proc].handler) {
        printk("svc: unknown procedure (%d)\n", (int)proc);
        st->bad_format++;
        svc_putlong(resp, rpc_proc_unavail);
        goto sendit;
    }
    procp = &versp->procs[proc];
    rqstp->server = serv;
    rqstp->procinfo = procp;
    st->calls++;
    procp->calls++;

    // The status slot is remembered and filled with success for now, so that the outcome can be
    // written in after the results have been placed behind it.
    statp = resp->buf;
    svc_putlong(resp, rpc_success);
    memset(rqstp->argp, 0, procp->arg_size);
    memset(rqstp->resp, 0, procp->res_size);

    if (versp->dispatch) {
        dsp_dprintk("svc: calling dispatcher\n");
        if (!versp->dispatch(rqstp, statp))
            goto dropit;
    } else {
        xdr = procp->decode;
        // Whatever the decoder leaves pointing into the call buffer holds only until the encoder
        // starts, as the results are written over the same memory.
        if (xdr && !xdr(rqstp, argp->buf, rqstp->argp)) {
            printk("svc: failed to decode args\n");
            st->bad_format++;
            *statp = rpc_garbage_args;
            resp->len = (u32)(statp + 1 - resp->base);
            goto sendit;
        }
        *statp = procp->handler(rqstp, rqstp->argp, rqstp->resp);
        // The encoder must bring resp->len up to date itself, because sending goes by that count.
        if (*statp == rpc_success && (xdr = procp->encode) && !xdr(rqstp, resp->buf, rqstp->resp)) {
            dsp_dprintk("svc: failed to encode reply\n");
            *statp = rpc_system_err;
        }
    }
    // Drops anything written after the status. Counting from base keeps the TCP marker word in:
    // there statp is base + 6, which gives 7 words.
    if (*statp != rpc_success)
        resp->len = (u32)(statp + 1 - resp->base);
    if (procp->release)
        procp->release(rqstp, nullptr, rqstp->resp);
    // A procedure without an encoder is never answered, although its handler has run.
    if (!procp->encode) {
        dsp_dprintk("svc: svc_process dropit\n");
        goto dropit;
    }
sendit:
    return svc_send(rqstp);
dropit:
    svc_drop(rqstp);
    return 0;
}
