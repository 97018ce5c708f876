// The RPC client: client records, the call entry points and the call
// state machine whose steps every task runs.
#include <abi/signal.h>
#include <asm/current.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/utsname.h>

// Creates and destroys RPC clients and carries each call from a request slot to a decoded result.
// rpc_call_sync and rpc_call_async prepare a task, rpc_call_setup gives it a credential and its
// first step, and each step then names the next in task->action, where null ends the call. The
// usual path is reserve, allocate, encode, bind, transmit, status and decode, with detours for
// reconnecting, refreshing credentials and timeouts. task->status hands the outcome of one step to
// the next, so steps that recover from an error clear it first.
#define NFS_PROGRAM 100003
#define NFSERR_PERM 1
#define NFSERR_ACCES 13

#define call_dprintk(...) rpc_dprintk(RPCDBG_CALL, __VA_ARGS__)

// Shared by all clients, so a wakeup may concern another one and the sleeper must look at its own
// user count again.
static wait_queue_head destroy_wait = WAIT_QUEUE_HEAD_INIT(destroy_wait);

// Ends the steps and leaves the status as the result of the call. The task itself is not released
// here.
static void rpc_exit(rpc_task* task, int status)
{
    task->status = status;
    task->action = nullptr;
}

// Returns null on failure and leaves the transport to the caller; after success rpc_destroy_client
// destroys it along with the client. The servname pointer is kept, not copied, so the string must
// outlive the client.
rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* servname, rpc_program* program, u32 vers, int flavor)
{
    call_dprintk("RPC: creating %s client for %s (xprt %p)\n", program->name, servname, xprt);
    rpc_register_sysctl();
    if (!xprt)
        return nullptr;
    // The version table may have gaps, so a number within range can still have no entry.
    if (vers >= program->version_count || !program->versions[vers])
        return nullptr;
    rpc_version* version = program->versions[vers];

    rpc_clnt* clnt = (rpc_clnt*)rpc_allocate(0, sizeof(rpc_clnt));
    if (!clnt) {
        printk("<6>RPC: out of memory in rpc_create_client\n");
        return nullptr;
    }
    memset(clnt, 0, sizeof(*clnt));
    clnt->xprt = xprt;
    clnt->procs = version->procs;
    clnt->proc_count = version->proc_count;
    clnt->prog = program->number;
    clnt->vers = version->number;
    clnt->prot = xprt->prot;
    clnt->stats = program->stats;
    clnt->server = servname;
    clnt->program_name = program->name;
    clnt->port = xprt->addr.sin_port;
    // A transport without a port makes call_bind ask for one. The flag also lets call_status and
    // call_timeout forget a port that stopped working and ask again.
    if (!clnt->port)
        clnt->flags |= RPC_CLNT_AUTO_PORT;
    rpc_init_waitqueue(&clnt->bindwait, "bindwait");

    size_t len = strlen(system_utsname.nodename);
    // A longer name is cut. The copy gets no terminator of its own, so readers must go by
    // node_len.
    if (len > RPC_NODE_MAX)
        len = RPC_NODE_MAX;
    memcpy(clnt->node_name, system_utsname.nodename, len);
    clnt->node_len = (u32)len;

    if (!rpcauth_create((unsigned)flavor, clnt)) {
        printk("<6>RPC: Couldn't create auth handle (flavor %d)\n", flavor);
        rpc_free(clnt);
        return nullptr;
    }
    return clnt;
}

// Kills the client's tasks, waits until the last user has let go and only then destroys the
// client. It may sleep, and the client pointer is dead afterwards.
int rpc_shutdown_client(rpc_clnt* clnt)
{
    call_dprintk("RPC: shutting down %s client for %s\n", clnt->program_name, clnt->server);
    while (clnt->users) {
        call_dprintk("RPC: rpc_shutdown_client: client %s, tasks=%d\n", clnt->program_name, clnt->users);
        // With these flags set, the last rpc_release_client would destroy the client itself, and
        // the call after the loop would then use freed memory.
        clnt->flags &= ~(u32)(RPC_CLNT_SINGLE_USE | RPC_CLNT_DEAD);
        rpc_killall_tasks(clnt);
        sleep_on(&destroy_wait);
    }
    return rpc_destroy_client(clnt);
}

// Does not look at the user count: callers come here only once it is zero or when no task was ever
// started. The auth handle and the transport go before the client that points to them.
int rpc_destroy_client(rpc_clnt* clnt)
{
    call_dprintk("RPC: destroying %s client for %s\n", clnt->program_name, clnt->server);
    if (clnt->auth) {
        rpcauth_destroy(clnt->auth);
        clnt->auth = nullptr;
    }
    if (clnt->xprt) {
        xprt_destroy(clnt->xprt);
        clnt->xprt = nullptr;
    }
    rpc_free(clnt);
    return 0;
}

void rpc_release_client(rpc_clnt* clnt)
{
    call_dprintk("RPC:      rpc_release_client(%p, %d)\n", clnt, clnt->users);
    // A surplus release is reported and ignored, which keeps the count from dropping below zero.
    if (!clnt->users) {
        printk("rpc_release_client: %s client already free??\n", clnt->program_name);
        return;
    }
    if (--clnt->users)
        return;
    wake_up(&destroy_wait);
    if (clnt->flags & (RPC_CLNT_SINGLE_USE | RPC_CLNT_DEAD))
        rpc_destroy_client(clnt);
}

// Blocks signals for the length of a call, saving the old mask for rpc_clnt_sigunmask. SIGKILL
// stays open, and on an interruptible client so do SIGINT and SIGQUIT, but only where the process
// left their handlers at the default.
void rpc_clnt_sigmask(rpc_clnt* clnt, signal_set* oldset)
{
    irq_guard g;
    *oldset = current->blocked;
    signal_set s;
    for (auto& w : s.sig)
        w = ~0u;
    sig_del(&s, SIGKILL);
    if ((clnt->flags & RPC_CLNT_INTR) && current->sig) {
        signal_action* act = current->sig->action;
        // The action table starts at index 0 while signal numbers start at 1, so signal n is entry
        // n - 1.
        if (act[SIGINT - 1].sa_handler == SIG_DFL)
            sig_del(&s, SIGINT);
        if (act[SIGQUIT - 1].sa_handler == SIG_DFL)
            sig_del(&s, SIGQUIT);
    }
    current->blocked = s;
    // What counts as pending depends on the blocked mask, so it is worked out again after each
    // change.
    recalc_sigpending(current);
}

void rpc_clnt_sigunmask(rpc_clnt*, signal_set* oldset)
{
    irq_guard g;
    current->blocked = *oldset;
    recalc_sigpending(current);
}

int rpc_call_sync(rpc_clnt* clnt, rpc_message* msg, int flags)
{
    if (clnt->flags & RPC_CLNT_DEAD)
        return -EIO;
    if (flags & RPC_TASK_ASYNC) {
        printk("rpc_call_sync: Illegal flag combination for synchronous task\n");
        // The task lives in this stack frame and must be finished before the function returns,
        // which an asynchronous one need not be.
        flags &= ~RPC_TASK_ASYNC;
    }
    signal_set oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, flags);
    rpc_call_setup(&task, msg, 0);
    int status = task.status;
    // If setup failed, for want of a credential for instance, no step runs, but the task is still
    // released and the signal mask restored.
    if (!status)
        status = rpc_execute(&task);
    rpc_release_task(&task);
    rpc_clnt_sigunmask(clnt, &oldset);
    return status;
}

void rpc_default_exit(rpc_task* task)
{
    rpc_release_task(task);
}

// A nonzero return means the call never started. After a zero return the outcome reaches the
// caller only through the callback; without one, rpc_default_exit just releases the task. Signals
// are blocked during allocation and setup, not while the task runs.
int rpc_call_async(rpc_clnt* clnt, rpc_message* msg, int flags, rpc_action callback, void* call_data)
{
    if (clnt->flags & RPC_CLNT_DEAD)
        return -EIO;
    signal_set oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_task* task = rpc_new_task(clnt, callback ? callback : rpc_default_exit, flags | RPC_TASK_ASYNC);
    if (!task) {
        rpc_clnt_sigunmask(clnt, &oldset);
        return -ENOMEM;
    }
    // Set before rpc_execute, because the callback may already run inside it.
    task->call_data = call_data;
    rpc_call_setup(task, msg, 0);
    rpc_clnt_sigunmask(clnt, &oldset);
    int status = task->status;
    if (!status) {
        // Once started the task belongs to its exit callback, even when it
        // ends inside rpc_execute: its status there is the callback's
        // business, and a caller told of it would free the call data twice.
        rpc_execute(task);
        return 0;
    }
    rpc_release_task(task);
    return status;
}

// Copies the message record but not what it points to, so arguments and result storage must stay
// valid until the call is over. A credential supplied in the message gets an extra count;
// otherwise one is looked up for the current user.
void rpc_call_setup(rpc_task* task, rpc_message* msg, int flags)
{
    task->msg = *msg;
    task->flags |= (u16)flags;
    if (task->msg.cred)
        rpcauth_holdcred(task);
    else
        rpcauth_bindcred(task);
    // A task that already failed gets no first step, and its status tells the entry points not to
    // run it.
    task->action = task->status == 0 ? call_reserve : nullptr;
    rpc_clnt* clnt = task->client;
    // A bad procedure number is only kept out of the counters here; call_reserve refuses it.
    if (task->msg.proc < clnt->proc_count)
        clnt->procs[task->msg.proc].calls++;
}

// Sends a finished call round again from the first step, counting it as a new call. A killed task
// is released instead, so the caller must not touch it afterwards.
void rpc_restart_call(rpc_task* task)
{
    if (task->flags & RPC_TASK_KILLED) {
        rpc_release_task(task);
        return;
    }
    task->action = call_reserve;
    task->status = 0;
    rpc_clnt* clnt = task->client;
    if (task->msg.proc < clnt->proc_count)
        clnt->procs[task->msg.proc].calls++;
    // The exit callback runs after the loop let go of the task.
    if (rpc_is_async(task))
        rpc_make_runnable(task);
}

// ---- the steps ----

void call_reserve(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    call_dprintk("RPC: %4d call_reserve\n", task->task_id);
    // Later steps index procs with this number unchecked, so it has to be refused here.
    if (task->msg.proc >= clnt->proc_count) {
        printk("<4>%s (vers %d): bad procedure number %d\n", clnt->program_name, (int)clnt->vers,
               (int)task->msg.proc);
        rpc_exit(task, -EIO);
        return;
    }
    // A stale credential is renewed before a slot is taken, so no slot is held meanwhile.
    if (!rpcauth_uptodatecred(task)) {
        task->action = call_refresh;
        return;
    }
    task->status = 0;
    // The next step is named before xprt_reserve, whose outcome call_reserveresult reads from
    // task->status and task->request.
    task->action = call_reserveresult;
    task->timeout = clnt->xprt->timeout.reserve;
    clnt->stats->calls++;
    xprt_reserve(task);
}

void call_reserveresult(rpc_task* task)
{
    int status = task->status;
    call_dprintk("RPC: %4d call_reserveresult (status %d)\n", task->task_id, status);
    if (status >= 0 && task->request) {
        task->action = call_allocate;
        return;
    }
    // Status and slot disagree here: success without a request, or an error with one. The first
    // ends the call, the second is handled by its error code.
    if (status >= 0 || task->request)
        printk("<3>call_reserveresult: status=%d, request=%p??\n", status, task->request);
    if (status >= 0) {
        // Every later step needs the slot it was promised.
        rpc_exit(task, -EIO);
        return;
    }
    task->status = 0;
    // A shortage of slots goes back for another try, a timeout goes through call_timeout, and
    // other errors end the call.
    switch (status) {
    case -EAGAIN:
    case -ENOBUFS:
        task->timeout = task->client->xprt->timeout.reserve;
        task->action = call_reserve;
        break;
    case -ETIMEDOUT:
        task->action = call_timeout;
        break;
    default:
        if (!task->request) {
            printk("<6>RPC: task has no request, exit EIO\n");
            status = -EIO;
        }
        rpc_exit(task, status);
    }
}

void call_allocate(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    call_dprintk("RPC: %4d call_allocate (status %d)\n", task->task_id, task->status);
    task->action = call_encode;
    // A retry that comes through here again keeps the buffer it already has.
    if (task->buffer)
        return;
    u32 size = clnt->procs[task->msg.proc].buffer_size + RPC_SLACK_SPACE;
    task->buffer = rpc_allocate(task->flags, size);
    if (task->buffer) {
        task->buffer_size = size;
        return;
    }
    printk("<6>RPC: buffer allocation failed for task %p\n", task);
    // Only a synchronous caller on an interruptible client can give up because of a signal; other
    // tasks wait and try again.
    if (!rpc_is_async(task) && (clnt->flags & RPC_CLNT_INTR) && signal_pending(current)) {
        rpc_exit(task, -ERESTARTSYS);
        return;
    }
    // The slot is given back during the wait so that other tasks can use it, which is why the
    // retry starts at call_reserve.
    xprt_release(task);
    task->action = call_reserve;
    rpc_delay(task, 6);
}

void call_encode(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_rqst* req = task->request;
    call_dprintk("RPC: %4d call_encode (status %d)\n", task->task_id, task->status);
    task->action = call_bind;
    u32 bufsiz = task->buffer_size;
    // Call and reply share one buffer, so an arriving reply overwrites the encoded call. Retries
    // therefore check reply_data, cleared below, to learn whether they must encode again.
    req->send_vec[0].iov_base = task->buffer;
    req->send_vec[0].iov_len = bufsiz;
    req->send_count = 1;
    req->send_len = 0;
    req->recv_vec[0].iov_base = task->buffer;
    req->recv_vec[0].iov_len = bufsiz;
    req->recv_count = 1;
    req->recv_len = bufsiz;
    req->reply_data = 0;
    req->reply_len = 0;
    // authunix_marshal counts on these zeros for the padding after the node name.
    memset(task->buffer, 0, bufsiz);

    u32* p = call_header(task);
    if (!p) {
        printk("<6>RPC: call_header failed, exit EIO\n");
        rpc_exit(task, -EIO);
        return;
    }
    kxdrproc_t encode = clnt->procs[task->msg.proc].encode;
    // Without an encoder the call is only its header. With the NULL flavour that is 6 words plus 4
    // for credential and verifier, so 40 bytes, or 44 on a stream with its record marker.
    if (!encode) {
        req->send_len = (u32)((char*)p - (char*)task->buffer);
        req->send_vec[0].iov_len = req->send_len;
        return;
    }
    int status = encode(req, p, task->msg.args);
    if (status < 0) {
        printk("<4>%s: can't encode arguments: %d\n", clnt->program_name, -status);
        rpc_exit(task, status);
    }
}

// Writes the fixed call header at the start of the task's buffer and returns the place where the
// arguments begin, or null if the flavour could not write its credential.
u32* call_header(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_rqst* req = task->request;
    u32* p = (u32*)task->buffer;
    if (xprt_is_stream(clnt->xprt))
        p++; // the record marker, written at transmit time
    *p++ = req->xid;
    *p++ = rpc_htonl(RPC_CALL);
    *p++ = rpc_htonl(RPC_VERSION);
    *p++ = rpc_htonl(clnt->prog);
    *p++ = rpc_htonl(clnt->vers);
    *p++ = rpc_htonl(task->msg.proc);
    return rpcauth_marshalcred(task, p);
}

void call_bind(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->xprt;
    call_dprintk("RPC: %4d call_bind xprt %p %s connected\n", task->task_id, xprt,
                 xprt_connected(xprt) ? "is" : "is not");
    task->action = xprt_connected(xprt) ? call_transmit : call_reconnect;
    // An unknown port overrides the choice above: rpc_getport is asked first, and its result is
    // met in call_reconnect.
    if (!clnt->port) {
        task->action = call_reconnect;
        task->timeout = xprt->timeout.maximum;
        rpc_getport(task, clnt);
    }
}

void call_reconnect(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    call_dprintk("RPC: %4d call_reconnect status %d\n", task->task_id, task->status);
    task->action = call_transmit;
    // A datagram transport has nothing to connect. An error left by the port lookup is passed on:
    // call_transmit sends nothing when it sees one, and call_status decides what to do.
    if (task->status < 0 || !xprt_is_stream(clnt->xprt) || xprt_connected(clnt->xprt))
        return;
    clnt->stats->reconnects++;
    xprt_reconnect(task);
}

void call_transmit(rpc_task* task)
{
    call_dprintk("RPC: %4d call_transmit (status %d)\n", task->task_id, task->status);
    task->action = call_status;
    if (task->status < 0)
        return;
    xprt_transmit(task);
    // A procedure without a decoder expects no reply, so the call is over once it is sent, and the
    // task is woken rather than left waiting.
    if (!task->client->procs[task->msg.proc].decode && task->status >= 0) {
        task->action = nullptr;
        rpc_wake_up_task(task);
    }
}

static void call_status_timer(rpc_task* task)
{
    // call_transmit gives up on a negative status, so it must be clear before the task goes on.
    task->status = 0;
    task->timeout = 0;
    rpc_wake_up_task(task);
}

void call_status(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->xprt;
    rpc_rqst* req = task->request;
    int status = task->status;
    call_dprintk("RPC: %4d call_status (status %d)\n", task->task_id, status);
    // From here on a status that is not negative is the length of the reply in bytes, which
    // call_decode checks.
    if (status >= 0) {
        task->action = call_decode;
        return;
    }
    task->status = 0;
    switch (status) {
    case -ENOTCONN:
    case -ECONNREFUSED:
        // Nothing sent over the lost connection counts, so the message goes out from its first
        // byte again.
        if (req)
            req->bytes_sent = 0;
        // The server may have moved to another port, so the old one is forgotten and call_bind
        // looks it up anew.
        if ((clnt->flags & RPC_CLNT_AUTO_PORT) || !clnt->port) {
            clnt->port = 0;
            task->action = call_bind;
            break;
        }
        if (xprt_is_stream(xprt)) {
            task->action = call_reconnect;
            break;
        }
        // Nobody listens yet: try again in five seconds.
        task->timeout = 5 * HZ;
        rpc_sleep_on(&xprt->sending, task, nullptr, call_status_timer);
        // The fall through picks the step that follows the wait and counts the retransmission.
        [[fallthrough]];
    case -ENOMEM:
    case -EAGAIN:
        // Once reply data has gone into the shared buffer the call must be encoded afresh;
        // otherwise its bytes can be sent again as they are.
        task->action = (req && req->reply_data) ? call_encode : call_transmit;
        clnt->stats->retransmits++;
        break;
    case -ETIMEDOUT:
        task->action = call_timeout;
        break;
    default:
        if (clnt->flags & RPC_CLNT_VERBOSE)
            printk("%s: RPC call returned error %d\n", clnt->program_name, -status);
        rpc_exit(task, status);
    }
}

void call_timeout(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_xprt* xprt = clnt->xprt;
    rpc_rqst* req = task->request;
    call_dprintk("RPC: %4d call_timeout\n", task->task_id);
    // A minor timeout just retransmits. A major one ends the call on a soft client, while a hard
    // client gives notice and keeps trying. A task still without a slot has no timeout record to
    // adjust, so its timeout counts as major.
    bool minor = false;
    if (req) {
        minor = xprt_adjust_timeout(&req->timeout);
        if (!minor)
            req->timeout.retries = xprt->timeout.retries;
    }
    if (!minor) {
        if (clnt->flags & RPC_CLNT_SOFT) {
            if ((clnt->flags & RPC_CLNT_VERBOSE) && !task->exit)
                printk("<5>%s: server %s not responding, timed out\n", clnt->program_name, clnt->server);
            rpc_exit(task, -EIO);
            return;
        }
        // The flag limits the notice to one per outage; call_decode clears it when the server
        // answers.
        if ((clnt->flags & RPC_CLNT_VERBOSE) && !(task->flags & RPC_TASK_NOTICE_SHOWN)) {
            task->flags |= RPC_TASK_NOTICE_SHOWN;
            if (req)
                printk("<5>%s: server %s not responding, still trying\n", clnt->program_name, clnt->server);
            else
                printk("<5>%s: task %d can't get a request slot\n", clnt->program_name, task->task_id);
        }
        if (clnt->flags & RPC_CLNT_AUTO_PORT)
            clnt->port = 0;
    }
    if (req) {
        // Encoding is tested first because call_encode leads on to call_bind, so a port cleared
        // above is still looked up on that path.
        if (req->reply_data)
            task->action = call_encode;
        else if (!clnt->port)
            task->action = call_bind;
        else if (xprt_is_stream(xprt) && !xprt_connected(xprt))
            task->action = call_reconnect;
        else
            task->action = call_transmit;
        clnt->stats->retransmits++;
    } else {
        task->action = call_reserve;
    }
    task->status = 0;
}

void call_decode(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_rqst* req = task->request;
    int status = task->status;
    call_dprintk("RPC: %4d call_decode (status %d)\n", task->task_id, status);
    if ((task->flags & RPC_TASK_NOTICE_SHOWN) && (clnt->flags & RPC_CLNT_VERBOSE)) {
        printk("<5>%s: server %s OK\n", clnt->program_name, clnt->server);
        task->flags &= (u16)~RPC_TASK_NOTICE_SHOWN;
    }
    // call_verify reads the first three words, 3 * 4 = 12 bytes, without testing for room, so a
    // shorter reply must stop here.
    if (status < 12) {
        printk("<4>%s: too small RPC reply size (%d bytes)\n", clnt->program_name, status);
        rpc_exit(task, -EIO);
        return;
    }
    u32* p = call_verify(task);
    // call_verify has already chosen the next step or ended the call.
    if (!p)
        return;
    if (clnt->prog == NFS_PROGRAM && xdr_room(p, rpc_reply_end(req), 1)) {
        // Only a look ahead: p stays on the status word for the decoder to read.
        u32 nfs_status = rpc_ntohl(*p);
        if ((nfs_status == NFSERR_PERM || nfs_status == NFSERR_ACCES) && (task->flags & RPC_TASK_IDS_DIFFER) &&
            task->id_retries) {
            task->id_retries--;
            // Switches between the real and the filesystem ids. They are part of the call header,
            // so the call is encoded again, and id_retries limits how often this can happen.
            task->flags ^= RPC_TASK_REAL_IDS;
            task->action = call_encode;
            task->status = 0;
            call_dprintk("RPC: %4d retry squashed uid\n", task->task_id);
            return;
        }
    }
    task->action = nullptr;
    kxdrproc_t decode = clnt->procs[task->msg.proc].decode;
    if (decode)
        task->status = decode(req, p, task->msg.result);
    call_dprintk("RPC: %4d call_decode result %d\n", task->task_id, task->status);
}

void call_refresh(rpc_task* task)
{
    call_dprintk("RPC: %4d call_refresh\n", task->task_id);
    // The slot goes back before the renewal, and call_refreshresult returns to call_reserve for a
    // new one.
    xprt_release(task);
    task->action = call_refreshresult;
    task->status = 0;
    task->client->stats->cred_refreshes++;
    rpcauth_refreshcred(task);
}

void call_refreshresult(rpc_task* task)
{
    call_dprintk("RPC: %4d call_refreshresult (status %d)\n", task->task_id, task->status);
    // Any failure is reported as -EACCES. The NULL and UNIX flavours both fail their refresh, so
    // with them the call ends here.
    if (task->status < 0)
        rpc_exit(task, -EACCES);
    else
        task->action = call_reserve;
}

// Checks the reply header and returns the start of the results. Null means that task->action
// already holds a retry step or that the call has ended, so the caller must leave both action and
// status alone.
u32* call_verify(rpc_task* task)
{
    rpc_clnt* clnt = task->client;
    rpc_rqst* req = task->request;
    u32* p = (u32*)req->recv_vec[0].iov_base;
    u32* end = rpc_reply_end(req);
    u32 n;

    p++; // the transaction id, matched by the transport
    if ((n = rpc_ntohl(*p++)) != RPC_REPLY) {
        printk("<4>call_verify: not an RPC reply: %x\n", n);
        goto garbage;
    }
    if (rpc_ntohl(*p++) != RPC_MSG_ACCEPTED) {
        if (!xdr_room(p, end, 1))
            goto garbage;
        if ((n = rpc_ntohl(*p++)) != RPC_AUTH_ERROR) {
            printk("<4>call_verify: RPC call rejected: %x\n", n);
            rpc_exit(task, -EACCES);
            return nullptr;
        }
        if (!xdr_room(p, end, 1))
            goto garbage;
        switch (n = rpc_ntohl(*p++)) {
        case RPC_AUTH_BADCRED:
        case RPC_AUTH_BADVERF:
            // Leaving the switch with no retries left ends the call with -EACCES below.
            if (!task->garbage_retries)
                break;
            // The credential may have been damaged on its way, so the same one is encoded again,
            // on the budget that garbage replies also use.
            task->garbage_retries--;
            call_dprintk("RPC: %4d call_verify: retry garbled creds\n", task->task_id);
            task->action = call_encode;
            return nullptr;
        case RPC_AUTH_REJECTEDCRED:
        case RPC_AUTH_REJECTEDVERF:
            if (!task->cred_retries)
                break;
            task->cred_retries--;
            call_dprintk("RPC: %4d call_verify: retry stale creds\n", task->task_id);
            // The server refuses the credential itself, so sending it again would not help. It is
            // marked stale and goes through call_refresh first.
            rpcauth_invalidatecred(task);
            task->action = call_refresh;
            return nullptr;
        case RPC_AUTH_TOOWEAK:
            printk("<5>call_verify: server requires stronger authentication.\n");
            rpc_exit(task, -EIO);
            return nullptr;
        default:
            printk("<4>call_verify: unknown auth error: %x\n", n);
            rpc_exit(task, -EIO);
            return nullptr;
        }
        rpc_exit(task, -EACCES);
        return nullptr;
    }
    // On success p has moved past the verifier, whose length varies, to the accept status.
    if (!(p = rpcauth_checkverf(task, p))) {
        printk("<4>call_verify: auth check failed\n");
        goto garbage;
    }
    if (!xdr_room(p, end, 1))
        goto garbage;
    switch (n = rpc_ntohl(*p++)) {
    case RPC_SUCCESS:
        return p;
    case RPC_GARBAGE_ARGS:
        // The server could not read the arguments, so this is treated like a damaged reply and the
        // call is encoded again.
        break;
    default:
        printk("<4>call_verify: server accept status: %x\n", n);
        break;
    }
// Unreadable replies, failed verifiers and accept errors meet here. With garbage_retries at 2, two
// of them lead to a new encoding and the third ends the call with -EIO.
garbage:
    clnt->stats->garbage_replies++;
    if (task->garbage_retries) {
        task->garbage_retries--;
        printk("<4>RPC: garbage, retrying %4d\n", task->task_id);
        task->action = call_encode;
        return nullptr;
    }
    printk("<4>RPC: garbage, exit EIO\n");
    rpc_exit(task, -EIO);
    return nullptr;
}
