// The lock-manager server suite's fakes: hosts, the lock-manager client
// and status monitor it calls, the RPC pieces of a callback, the file
// service behind nlmsvc_ops, and the little kernel the POSIX lock code
// needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lockd_world.h"

#include <tamro/devices.h>

// Stands in for what the lock manager's server calls, and keeps what happened in one shared
// object, lw::w, which the tests read and steer. Lookups hand out counted host records; a callback
// is stored in w.sent, and a test ends it through lw::complete, which runs the stored completion.
// lw::reset starts each test: it clears results and counters but keeps hosts, inodes and dentries,
// so a generation number in the handles keeps the files of different tests apart. Kernel calls
// that must not happen here throw.
lw::world lw::w;

namespace {
task_struct lockd_task;
// Entries outlive lw::reset(), so an address gives the same svc_client pointer in every test and
// still matches the host records kept in w.hosts.
std::map<u32, std::unique_ptr<int>> clients; // an export client is any distinct address
u32 grant_cookie = 0x1234;

struct machine_at_start {
    machine_at_start() { seam::current_task = &lockd_task; }
} at_start;

// The inode is found by the raw bytes of the handle, so two opens of one handle meet on the same
// inode and their locks conflict. The dentry is new for each open. An injected error returns
// before opens is counted.
u32 fake_fopen(svc_rqst*, nfs_fh* fh, filp* file)
{
    if (lw::w.open_error)
        return lw::w.open_error;
    lw::w.opens++;
    std::string key(reinterpret_cast<char*>(fh->data), sizeof fh->data);
    auto& ino = lw::w.inodes[key];
    if (!ino) {
        ino = std::make_unique<inode>();
        // The lookup above has already inserted the empty slot, so size() counts this inode too:
        // the first one gets 100 + 1 = 101.
        ino->i_ino = 100 + lw::w.inodes.size();
        ino->i_dev = 0x0801;
    }
    auto d = std::make_unique<dentry>();
    d->d_inode = ino.get();
    file->f_dentry = d.get();
    file->f_count = 1;
    lw::w.dentries.push_back(std::move(d));
    return 0;
}

// Only the pointer is dropped; the dentry stays owned by w.dentries.
void fake_fclose(filp* file)
{
    lw::w.closes++;
    file->f_dentry = nullptr;
}

svc_client* fake_getclient(const sockaddr_in* sin)
{
    return lw::client_of(rpc_ntohl(sin->sin_addr.s_addr));
}

void nop() {}

nlmsvc_binding file_service = {nop, nop, fake_getclient, fake_fopen, fake_fclose};
} // namespace

namespace lw {

// A share keeps its file open for good: each test names files of its own.
static int generation;

void reset()
{
    seam::reset();
    seam::current_task = &lockd_task;
    w.sent.clear();
    w.async_result = 0;
    w.wakeups = w.monitors = w.monitor_result = 0;
    w.granted_answer = nlm_denied;
    w.recoveries.clear();
    w.opens = w.closes = 0;
    w.open_error = 0;
    w.fail_allocs = 0;
    w.live_allocs = 0;
    w.collect_over_max = w.collect_due = false;
    w.collections = 0;
    // Changes the handles that handle() makes from here on, so file 1 of this test is not file 1
    // of the one before.
    generation++;
    nlmsvc_grace_period = 0;
    nlmsvc_ops = &file_service;
    nlm_debug = 0;
    jiffies = 5000;
}

svc_client* client_of(u32 addr)
{
    auto& c = clients[addr];
    if (!c)
        c = std::make_unique<int>(addr);
    return reinterpret_cast<svc_client*>(c.get());
}

int host_refs()
{
    int n = 0;
    for (auto& h : w.hosts)
        n += h->count;
    return n;
}

// Ends the call at this place in w.sent. The entry stays in the list, so later indexes do not
// shift, and each index may be completed only once. The task made here is deleted by
// rpc_release_task.
void complete(size_t index, int status)
{
    sent_call& s = w.sent.at(index);
    auto* task = new rpc_task{};
    task->status = status;
    task->call_data = s.call;
    task->task_id = (u16)(index + 1);
    s.done(task);
}

void advance(unsigned long ticks)
{
    jiffies = jiffies + ticks;
}

nfs_fh handle(int n)
{
    nfs_fh fh{};
    for (size_t i = 0; i < sizeof fh.data; i++)
        fh.data[i] = (u8)(n * 7 + i);
    // Bytes 24 to 27 carry the generation; the rest follows n, so handle(1) starts 7, 8, 9 and
    // handle(2) starts 14, 15, 16.
    std::memcpy(fh.data + 24, &generation, sizeof generation);
    return fh;
}
} // namespace lw

extern "C" {

// ---- the service's state (the service thread's) ----

unsigned long nlmsvc_grace_period;
nlmsvc_binding* nlmsvc_ops;
unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;
u32 rpc_success = nlm_wire(0), rpc_system_err = nlm_wire(5);
volatile unsigned long jiffies;

// ---- hosts: one record per client identity or address, protocol and version ----

nlm_host* nlm_lookup_host(svc_client* clnt, const sockaddr_in* sin, int proto, int version)
{
    if (lw::w.collect_due) {
        // Cleared before the marking, so that a lookup made from inside it would not start a
        // second collection.
        lw::w.collect_due = false;
        lw::w.collections++;
        for (auto& h : lw::w.hosts)
            h->flags &= ~NLM_HOST_IN_USE;
        nlmsvc_mark_resources();
    }
    for (auto& h : lw::w.hosts) {
        if (h->version != (u32)version || h->proto != proto)
            continue;
        // With a client the identity decides, without one the address, so a caller passes at least
        // one of the two. The server's own lookups use protocol 0 and version 0, which keeps their
        // records apart from those for callbacks.
        if (clnt ? h->svc_client == clnt : h->addr.sin_addr.s_addr == sin->sin_addr.s_addr) {
            h->count++;
            return h.get();
        }
    }
    if (!sin)
        return nullptr;
    auto h = std::make_unique<nlm_host>();
    h->addr = *sin;
    h->addr.sin_port = 0;
    h->svc_client = clnt;
    u32 a = rpc_ntohl(sin->sin_addr.s_addr);
    std::snprintf(h->name, sizeof h->name, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    h->version = version;
    h->proto = (u16)proto;
    h->count = 1;
    lw::w.hosts.push_back(std::move(h));
    // Only a lookup that adds a record gets here, and the collection waits for the next lookup.
    if (lw::w.collect_over_max && lw::w.hosts.size() > NLM_HOST_MAX)
        lw::w.collect_due = true;
    return lw::w.hosts.back().get();
}

nlm_host* nlmclnt_lookup_host(const sockaddr_in* sin, int proto, int version)
{
    return nlm_lookup_host(nullptr, sin, proto, version);
}

nlm_host* nlmsvc_lookup_host(svc_rqst* rqstp)
{
    return nlm_lookup_host(static_cast<svc_client*>(rqstp->client), &rqstp->addr, 0, 0);
}

void nlm_release_host(nlm_host* host)
{
    if (host->count == 0)
        throw seam::bug_stop{std::string("host released once too often: ") + host->name, 0};
    host->count--;
}

void nlm_rebind_host(nlm_host* host)
{
    host->next_rebind = jiffies + 6000;
}

int nsm_monitor(nlm_host* host)
{
    // Counted before the failure is returned, so refused attempts show as well.
    lw::w.monitors++;
    if (lw::w.monitor_result < 0)
        return lw::w.monitor_result;
    host->flags |= NLM_HOST_MONITORED;
    return 0;
}

// ---- the lock-manager client ----

u32 nlmclnt_grant(nlm_lock*)
{
    return lw::w.granted_answer;
}

void nlmclnt_recovery(nlm_host* host, u32 newstate)
{
    lw::w.recoveries.push_back({host, newstate});
}

int nlmclnt_setgrantargs(nlm_call* call, nlm_lock* lock)
{
    u32 cookie = grant_cookie++;
    std::memcpy(call->args.cookie.data, &cookie, 4);
    call->args.cookie.len = 4;
    call->args.lock = *lock;
    call->args.lock.caller = const_cast<char*>("handheld");
    // The struct copy took over the list pointers of the original lock; they are set afresh so
    // that the copy is linked into none of its lists.
    init_waitqueue_head(&call->args.lock.fl.fl_wait);
    call->args.lock.fl.fl_nextblock = call->args.lock.fl.fl_prevblock = nullptr;
    return 1;
}

void nlmclnt_freegrantargs(nlm_call*) {}

// Zeroed, and not subject to fail_allocs. rpc_free is the matching release, and live_allocs shows
// a call that was never freed.
nlm_call* nlmclnt_alloc_call(void)
{
    lw::w.live_allocs++;
    return static_cast<nlm_call*>(std::calloc(1, sizeof(nlm_call)));
}

void rpc_free(void* p)
{
    lw::w.live_allocs--;
    std::free(p);
}

int nlmclnt_async_call(nlm_call* call, u32 proc, rpc_action done)
{
    // A failed start records nothing and takes no host reference, so the caller still has to
    // release what it holds.
    if (lw::w.async_result < 0)
        return lw::w.async_result;
    // A record the server keeps (a blocked lock's) or one of its own: the
    // completion drops the reference the call takes.
    call->host->count++;
    lw::sent_call s{call, proc, done, {}, {}, {}};
    // A _RES carries its result in the memory of args, so the bytes are read as a result. They are
    // copied now because the completion may free the call; for a GRANTED_MSG this copy means
    // nothing.
    std::memcpy(&s.res, &call->args, sizeof s.res);
    s.lock = call->args.lock;
    s.cookie = call->args.cookie;
    lw::w.sent.push_back(s);
    return 0;
}

void rpc_release_task(rpc_task* task)
{
    delete task;
}

void svc_wake_up(svc_serv*)
{
    lw::w.wakeups++;
}

// ---- the kernel beneath ----

void* kmalloc(unsigned long size, int)
{
    // Fails the next fail_allocs calls and then works again; a failed call leaves live_allocs
    // alone.
    if (lw::w.fail_allocs > 0) {
        lw::w.fail_allocs--;
        return nullptr;
    }
    lw::w.live_allocs++;
    return std::malloc(size);
}

void kfree(const void* p)
{
    if (!p)
        return;
    lw::w.live_allocs--;
    std::free(const_cast<void*>(p));
}

const char* kdevname(kdev_t dev)
{
    // One buffer for all callers: the next call overwrites the text. Device 0x0801 gives "08:01".
    static char buf[8];
    std::snprintf(buf, sizeof buf, "%02x:%02x", (dev >> 8) & 255, dev & 255);
    return buf;
}

void sema_init(semaphore* sem, int count)
{
    sem->waking = 0;
    sem->count = count;
    init_waitqueue_head(&sem->wait);
    sem->magic = sem;
}

void __sem_bad_magic(void* sem, void*)
{
    throw seam::bug_stop{"a semaphore that was never set up", 0};
}

void __up(semaphore*)
{
    throw seam::bug_stop{"__up: nobody waits on the lock manager's semaphores here", 0};
}

// What the lock code's system calls release; none runs here.
void _fput(filp*)
{
    throw seam::bug_stop{"_fput", 0};
}

void __down(semaphore*)
{
    throw seam::bug_stop{"__down: the lock manager's semaphores are never contended here", 0};
}

void init_waitqueue_head(wait_queue_head* head)
{
    list_init(&head->task_list);
}

void __wake_up(wait_queue_head*, unsigned int) {}
void schedule(void) {}
void interruptible_sleep_on(wait_queue_head*)
{
    throw seam::bug_stop{"the lock manager never sleeps in the lock code", 0};
}

[[noreturn]] void panic(const char* fmt, ...)
{
    throw seam::panic_stop{fmt};
}

} // extern "C"
