// The RPC client against the portmapper of a real host: with the boot word
// rpc_server=A.B.C.D (a network lab's host on the card's tap), eth0 takes
// A.B.C.2/24 and the cases ask the host's rpcbind for ports, directly and
// through a client that looks its own port up, and call a program there.
#include <abi/if.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <asm/current.h>
#include <tamro/init.h>
#include <tamro/sched.h>
#include <tamro/inetdevice.h>
#include <tamro/netdevice.h>
#include <tamro/string.h>
#include <tamro/slab.h>
#include <tamro/mm.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>
#include <tamro/sock.h>

#include "ktest.h"
#include "ktest_inet.h"

namespace {

// Gives the address after the boot word in network byte order, or 0 when the word is absent, which
// the lab cases take as their cue to return without testing.
u32 lab_server()
{
    const char* w = strstr(saved_boot_line, "rpc_server=");
    if (!w)
        return 0;
    // Steps over the 11 characters of "rpc_server=" to the first digit.
    w += 11;
    u32 a = 0;
    for (int i = 0; i < 4; i++) {
        a = (a << 8) | (u32)simple_strtoul(w, (char**)&w, 10);
        if (*w == '.')
            w++;
    }
    return net_htonl(a);
}

// Serves for both the address and the netmask, as both travel in ifr_addr; addr is already in
// network order.
int set_addr(unsigned cmd, u32 addr)
{
    if_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.ifr_name, "eth0");
    auto* sin = (sockaddr_in*)&r.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    // The request lies on the kernel stack while the ioctl handler copies it as from a user
    // pointer, so the address limit has to stay raised until the call returns.
    kernel_addr_limit_scope k;
    return devinet_ioctl(cmd, &r);
}

// eth0 up with the lab's address; false without a card.
bool lab_interface(u32 server)
{
    // Set only after every step has worked, so later cases reuse the interface, and a failed
    // attempt is tried again by the next case.
    static bool done;
    if (done)
        return true;
    net_device* dev = nullptr;
    // The card may register its device after the tests start, hence a wait of up to 500 ticks.
    for (int i = 0; i < 500 && !(dev = __dev_get_by_name("eth0")); i++)
        ktest_next_tick();
    if (!dev)
        return false;
    rtnl_lock();
    // An interface that is already up counts as success; opening it again is avoided. The flags
    // are read and changed under the rtnl lock.
    int err = (dev->flags & IFF_UP) ? 0 : dev_open(dev);
    rtnl_unlock();
    if (err)
        return false;
    u32 mine = (server & net_htonl(0xffffff00u)) | net_htonl(2);
    if (set_addr(SIOCSIFADDR, mine) || set_addr(SIOCSIFNETMASK, net_htonl(0xffffff00u)))
        return false;
    done = true;
    return true;
}

// The lab host's address, its port to be looked up or given.
sockaddr_in lab_sin(u32 addr, u16 port = 0)
{
    // The port is stored as given, so callers pass it in network order; 0 leaves it to be looked
    // up.
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = port;
    return sin;
}

// For procedures whose reply carries no result: there is nothing to read after the header, and 0
// reports success.
int decode_nothing(rpc_rqst*, u32*, void*)
{
    return 0;
}
rpc_procinfo lab_procs[1] = {{"lab_null", nullptr, decode_nothing, 0, 0}};
rpc_version lab_v1 = {1, 1, lab_procs};
// Indexed by version number, so slot 0 stays empty and version 1 sits in slot 1; the 2 in
// lab_program is this array's length.
rpc_version* lab_versions[2] = {nullptr, &lab_v1};
rpc_stat lab_stats;
rpc_program lab_program = {"lab", 300001, 2, lab_versions, &lab_stats};

} // namespace

KTEST(rpc_lab_portmapper_getport)
{
    u32 server = lab_server();
    if (!server)
        return;
    KEXPECT_TRUE(lab_interface(server));
    sockaddr_in sin = lab_sin(server);
    rpc_clnt* pm = pmap_create("lab", &sin, RPC_PROTO_UDP);
    KEXPECT_TRUE(pm != nullptr);
    if (!pm)
        return;
    pm->flags &= ~(u32)RPC_CLNT_SINGLE_USE; // several questions, then shut down
    struct {
        // The protocols are IP numbers, 17 for UDP and 6 for TCP. Program 100000 is the portmapper
        // itself.
        u32 prog, vers, prot;
    } asks[] = {{100000, 2, 17}, {100000, 2, 6}, {300001, 1, 17}, {300099, 1, 17}};
    for (auto& a : asks) {
        rpc_portmap map = {a.prog, a.vers, a.prot, 0};
        // The portmapper answers 0 for a program that is not registered, and the call still
        // succeeds. Starting from 0xffff tells that answer from a result never written, and the
        // port is printed, not checked, because it depends on the host.
        u16 port = 0xffff;
        rpc_message msg = {PMAP_PROC_GETPORT, &map, &port, nullptr};
        unsigned long start = jiffies;
        int status = rpc_call_sync(pm, &msg, 0);
        KEXPECT_EQ(status, 0);
        printk("rpc: getport %u %u %s = %u (status %d, %lu ticks)\n", (unsigned)a.prog, (unsigned)a.vers,
               a.prot == 17 ? "udp" : "tcp", (unsigned)port, status, jiffies - start);
    }
    // The questions count against the portmapper client's own program, not lab_program. This holds
    // only until a client of lab_program makes a call, so this case must run before the one that
    // does.
    KEXPECT_EQ(lab_stats.calls, 0u);
    rpc_shutdown_client(pm);
}

// The same question over TCP: record marking, the connection made by the
// first call, the reply read by rpciod.
KTEST(rpc_lab_portmapper_over_tcp)
{
    u32 server = lab_server();
    if (!server)
        return;
    KEXPECT_TRUE(lab_interface(server));
    KEXPECT_EQ(rpciod_up(), 0);
    sockaddr_in sin = lab_sin(server);
    rpc_clnt* pm = pmap_create("lab", &sin, RPC_PROTO_TCP);
    KEXPECT_TRUE(pm != nullptr);
    if (pm) {
        pm->flags &= ~(u32)RPC_CLNT_SINGLE_USE;
        static const u32 progs[] = {100000u, 300001u};
        for (u32 prog : progs) {
            // The portmapper is asked about its version 2, the lab program about version 1. The 17
            // asks for the UDP port even though the question itself goes over TCP.
            rpc_portmap map = {prog, prog == 100000 ? 2u : 1u, 17, 0};
            u16 port = 0xffff;
            rpc_message msg = {PMAP_PROC_GETPORT, &map, &port, nullptr};
            unsigned long start = jiffies;
            int status = rpc_call_sync(pm, &msg, 0);
            KEXPECT_EQ(status, 0);
            printk("rpc: tcp getport %u %u udp = %u (status %d, %lu ticks)\n", (unsigned)map.prog,
                   (unsigned)map.vers, (unsigned)port, status, jiffies - start);
        }
        // Read before the shutdown, which gives up the client that leads to these statistics.
        printk("rpc: tcp reconnects %u\n", (unsigned)pm->stats->reconnects);
        rpc_shutdown_client(pm);
    }
    rpciod_down();
}

KTEST(rpc_lab_call_through_a_looked_up_port)
{
    u32 server = lab_server();
    if (!server)
        return;
    KEXPECT_TRUE(lab_interface(server));
    KEXPECT_EQ(rpciod_up(), 0); // the lookup runs as a child task
    sockaddr_in sin = lab_sin(server); // port 0: looked up
    rpc_xprt* xprt = xprt_create_proto(RPC_PROTO_UDP, &sin, nullptr);
    rpc_clnt* clnt = rpc_create_client(xprt, "lab", &lab_program, 1, RPC_AUTH_UNIX);
    KEXPECT_TRUE(clnt != nullptr);
    if (clnt) {
        // The zero port in sin is what makes the client look its port up before the first call.
        KEXPECT_TRUE(clnt->flags & RPC_CLNT_AUTO_PORT);
        // A soft client gives up with an error after its timeouts, so a silent host fails the case
        // instead of hanging it.
        clnt->flags |= RPC_CLNT_SOFT;
        rpc_message msg = {0, nullptr, nullptr, nullptr};
        int status = rpc_call_sync(clnt, &msg, 0);
        KEXPECT_EQ(status, 0);
        printk("rpc: lab call status %d, port %u, calls %u, retransmits %u\n", status,
               (unsigned)net_htons(clnt->port), (unsigned)lab_stats.calls, (unsigned)lab_stats.retransmits);
        rpc_shutdown_client(clnt);
    }
    rpciod_down();
}

// What the client's own work costs, without the network: the header with a
// UNIX credential and a 16-byte argument, a cached credential's lookup,
// and the check of an accepted reply, in emulated instructions.
namespace {
// The length is measured from the start of the send buffer, not from p, so it takes in the RPC
// header already written before the four argument words.
int encode_four_words(rpc_rqst* req, u32* p, void*)
{
    for (int i = 0; i < 4; i++)
        *p++ = rpc_htonl((u32)i);
    req->send_len = (u32)((char*)p - (char*)req->send_vec[0].iov_base);
    return 0;
}
rpc_procinfo cost_procs[1] = {{"cost", encode_four_words, decode_nothing, 16, 0}};
rpc_version cost_v1 = {1, 1, cost_procs};
rpc_version* cost_versions[2] = {nullptr, &cost_v1};
rpc_stat cost_stats;
rpc_program cost_program = {"cost", 300002, 2, cost_versions, &cost_stats};
} // namespace

#include "ktest_speed.h"

KTEST(rpc_client_costs)
{
    sockaddr_in sin = lab_sin(net_htonl(0x7f000001), net_htons(2049));
    rpc_xprt* xprt = xprt_setup(nullptr, RPC_PROTO_UDP, &sin, nullptr);
    rpc_clnt* clnt = rpc_create_client(xprt, "cost", &cost_program, 1, RPC_AUTH_UNIX);
    KEXPECT_TRUE(clnt != nullptr);
    if (!clnt)
        return;
    rpc_task task;
    rpc_init_task(&task, clnt, nullptr, 0);
    rpc_message msg = {0, nullptr, nullptr, nullptr};
    rpc_call_setup(&task, &msg, 0);
    // The task is never handed to the scheduler; the case marks it active and running itself and
    // calls the steps directly, in the order a real call takes them: a request slot first, then
    // the buffer that belongs to it.
    task.run_state |= RPC_ACTIVE;
    task.flags |= RPC_TASK_RUNNING;
    call_reserve(&task);
    call_reserveresult(&task);
    call_allocate(&task);
    KEXPECT_TRUE(task.request != nullptr && task.buffer != nullptr);
    if (!task.request || !task.buffer) {
        rpc_release_task(&task);
        rpc_shutdown_client(clnt);
        return;
    }
    unsigned long encode = ktest_best_of([&] { call_encode(&task); });
    KEXPECT_EQ(task.status, 0);
    unsigned long lookup = ktest_best_of([&] {
        // Each run drops the reference it took, so repeating the measurement leaves the
        // credential's count level.
        rpc_cred* c = rpcauth_lookupcred(clnt->auth, 0);
        rpcauth_releasecred(clnt->auth, c);
    });
    u32* r = (u32*)task.buffer;
    // An accepted reply, word by word: the request's xid, 1 for a reply, 0 for accepted, an empty
    // verifier (flavour 0, length 0), 0 for success, then the result 7. The header is six words,
    // so call_verify must return r + 6, where the result begins.
    const u32 reply[] = {task.request->xid, net_htonl(1), 0, 0, 0, 0, net_htonl(7)};
    unsigned long verify = ktest_best_of([&] {
        memcpy(r, reply, sizeof(reply));
        task.request->reply_len = sizeof(reply);
        // A received reply's length arrives in the status, so both fields are set to the same 28
        // bytes before each check.
        task.status = sizeof(reply);
        KEXPECT_TRUE(call_verify(&task) == r + 6);
    });
    printk("rpc: client costs: call_encode %lu (buffer of %u bytes zeroed), cached credential %lu, "
           "call_verify %lu instructions\n",
           encode, (unsigned)task.buffer_size, lookup, verify);
    task.action = nullptr;
    rpc_release_task(&task);
    rpc_shutdown_client(clnt);
}

// The server on live sockets: a service thread serving program 400001 on
// UDP and TCP over lo, called by the kernel's own client over both.
namespace {
u32 svc_add_one(svc_rqst*, void* argp, void* resp)
{
    *(u32*)resp = *(u32*)argp + 1;
    return rpc_success;
}
// Server hooks return 1 for success and 0 for arguments that cannot be decoded, the reverse of the
// client hooks' 0 or negative error. argbuf.len counts words, so less than 1 means no argument is
// there.
int svc_dec_word(svc_rqst* rqstp, u32* p, void* argp)
{
    if (rqstp->argbuf.len < 1)
        return 0;
    *(u32*)argp = rpc_ntohl(*p);
    return 1;
}
int svc_enc_word(svc_rqst* rqstp, u32* p, void* resp)
{
    *p++ = rpc_htonl(*(u32*)resp);
    // Counted in 32-bit words from the buffer's base, reply header included, whereas the client's
    // send_len is in bytes.
    rqstp->resbuf.len = (u32)(p - rqstp->resbuf.base);
    return 1;
}
svc_procedure loop_procs[1] = {{svc_add_one, svc_dec_word, svc_enc_word, nullptr, 4, 4, 0}};
svc_version loop_sv1 = {1, 1, loop_procs, nullptr};
svc_version* loop_svs[2] = {nullptr, &loop_sv1};
svc_stat loop_svc_stats;
svc_program loop_svc_program = {400001, 1, 1, 2, loop_svs, "loop", &loop_svc_stats};

int enc_word(rpc_rqst* req, u32* p, void* arg)
{
    *p++ = rpc_htonl(*(u32*)arg);
    req->send_len = (u32)((char*)p - (char*)req->send_vec[0].iov_base);
    return 0;
}
int dec_word(rpc_rqst* req, u32* p, void* res)
{
    // A reply too short to hold the one result word ends in -EIO instead of a read past its end.
    if (!xdr_room(p, rpc_reply_end(req), 1))
        return -EIO;
    *(u32*)res = rpc_ntohl(*p);
    return 0;
}
rpc_procinfo loop_procs_c[1] = {{"add_one", enc_word, dec_word, 8, 0}};
rpc_version loop_v1 = {1, 1, loop_procs_c};
rpc_version* loop_versions[2] = {nullptr, &loop_v1};
rpc_stat loop_stats;
rpc_program loop_program = {"loop", 400001, 2, loop_versions, &loop_stats};

// Shared between the test case and the service thread: the case sets loop_stop, the thread reports
// through the other two. They are volatile so that the waiting loops read them afresh.
volatile bool loop_stop;
volatile int loop_served, loop_thread_done;

void loop_thread(svc_rqst* rqstp)
{
    svc_serv* serv = rqstp->server;
    while (!loop_stop) {
        // The wait is limited to a tenth of a second, so loop_stop is noticed even when no request
        // comes. A timeout or a signal only goes round again; another error ends the thread.
        int err = svc_recv(serv, rqstp, HZ / 10);
        if (err == -EAGAIN || err == -EINTR)
            continue;
        if (err < 0)
            break;
        svc_process(serv, rqstp);
        loop_served = loop_served + 1;
    }
    loop_thread_done = 1;
    svc_exit_thread(rqstp);
}

int loop_socket(svc_serv* serv, int proto, u16 port)
{
    socket* sock;
    int err = sock_create(PF_INET, proto == RPC_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM, proto, &sock);
    if (err < 0)
        return err;
    sockaddr_in sin = lab_sin(net_htonl(0x7f000001), net_htons(port));
    err = sock->ops->bind(sock, (sockaddr*)&sin, sizeof(sin));
    // Only the stream socket listens; UDP and TCP have separate port spaces, so both can bind the
    // same number.
    if (!err && proto == RPC_PROTO_TCP)
        err = sock->ops->listen(sock, 5);
    if (!err && !svc_setup_socket(serv, sock, &err, 0))
        return err;
    // Reached with an error when bind or listen failed: the service has not been given the socket
    // yet, so it is released here.
    if (err)
        sock_release(sock);
    return err;
}
} // namespace

KTEST(rpc_server_over_lo)
{
    bool lo_made = ktest_inet::lo_ready();
    xdr_init();
    // By hand, as svc_create does it less its unregistration with a
    // portmapper, which the handheld does not run.
    svc_serv* serv = (svc_serv*)kmalloc(sizeof(svc_serv), ALLOC_KERNEL);
    memset(serv, 0, sizeof(*serv));
    serv->program = &loop_svc_program;
    serv->stats = &loop_svc_stats;
    loop_svc_stats.program = &loop_svc_program;
    serv->nr_threads = 1;
    serv->buf_size = 4096;
    serv->xdr_size = 16;
    serv->name = "loop";
    // Both sockets are bound before the thread starts and before a client exists, so the first
    // call already finds its port open.
    KEXPECT_EQ(loop_socket(serv, RPC_PROTO_UDP, 3049), 0);
    KEXPECT_EQ(loop_socket(serv, RPC_PROTO_TCP, 3049), 0);
    loop_stop = false;
    loop_thread_done = 0;
    KEXPECT_EQ(svc_create_thread(loop_thread, serv), 0);
    KEXPECT_EQ(rpciod_up(), 0);

    static const int protos[] = {RPC_PROTO_UDP, RPC_PROTO_TCP};
    for (int proto : protos) {
        rpc_timeout to;
        xprt_set_timeout(&to, 3, HZ);
        sockaddr_in sin = lab_sin(net_htonl(0x7f000001), net_htons(3049));
        rpc_xprt* xprt = xprt_create_proto(proto, &sin, &to);
        rpc_clnt* clnt = rpc_create_client(xprt, "localhost", &loop_program, 1, RPC_AUTH_UNIX);
        KEXPECT_TRUE(clnt != nullptr);
        if (!clnt)
            continue;
        clnt->flags |= RPC_CLNT_SOFT;
        // Arguments 40, 41 and 42 must come back as 41, 42 and 43, which makes three calls for
        // each transport.
        for (u32 arg = 40; arg < 43; arg++) {
            u32 res = 0;
            rpc_message msg = {0, &arg, &res, nullptr};
            unsigned long start = jiffies;
            int status = rpc_call_sync(clnt, &msg, 0);
            KEXPECT_EQ(status, 0);
            KEXPECT_EQ(res, arg + 1);
            // Only the first call is timed in the log; over TCP it includes setting up the
            // connection.
            if (arg == 40)
                printk("rpc: loop call over %s: status %d, result %u, %lu ticks\n",
                       proto == RPC_PROTO_UDP ? "udp" : "tcp", status, (unsigned)res, jiffies - start);
        }
        rpc_shutdown_client(clnt);
    }
    printk("rpc: loop server: %d calls served, udp %u tcp %u connects %u\n", loop_served,
           (unsigned)loop_svc_stats.net_udp_calls, (unsigned)loop_svc_stats.net_tcp_calls,
           (unsigned)loop_svc_stats.net_tcp_connects);
    // Exact counts: a request sent twice and received twice would raise them. The single connect
    // shows that the three TCP calls shared one connection.
    KEXPECT_EQ(loop_svc_stats.net_udp_calls, 3u);
    KEXPECT_EQ(loop_svc_stats.net_tcp_calls, 3u);
    KEXPECT_EQ(loop_svc_stats.net_tcp_connects, 1u);

    // Set before the wake-up, so that the woken thread sees it when it tests its loop condition.
    loop_stop = true;
    svc_wake_up(serv);
    for (int i = 0; i < 300 && !loop_thread_done; i++) {
        current->state = TASK_INTERRUPTIBLE; // let the thread run
        schedule_timeout(1);
    }
    KEXPECT_TRUE(loop_thread_done);
    // Relies on each deletion taking the socket off the head of the list. The list hangs off serv,
    // so it is emptied before serv is freed.
    while (serv->all_socks)
        svc_delete_socket(serv->all_socks);
    kfree(serv);
    rpciod_down();
    ktest_inet::lo_done(lo_made);
}
