// The lock-manager client suite's fakes: the host table, status monitor
// and RPC calls it uses, sleeps and wake-ups, threads, memory and the
// node name.
#include <cstdlib>
#include <cstring>

#include "client_world.h"

#include <tamro/signal.h>
#include <tamro/utsname.h>
#include <tamro/wait.h>

// One global object holds the state that the tests set up and the client under test changes
// through these functions. Calls to the server are recorded and then answered from a script or
// from flags, and nothing goes over a network. Sleeps return at once after noting their ticks and
// running a hook, through which a test makes things happen while the client waits. Counters for
// references, allocations and wake-ups let tests check that work is balanced. reset rebuilds all
// of it and has to run before a test uses any of it.
cw::world cw::w;

namespace cw {

void reset()
{
    seam::reset();
    // The list of released records lives inside the world object, so its blocks must go back to
    // the heap before the object is destroyed.
    for (void* p : w.freed)
        free(p);
    // Destroying and rebuilding in place keeps the object's address while dropping all state of
    // the previous test. The pointers into it are then set up anew below.
    w.~world();
    new (&w) world();
    seam::current_task = &w.task;
    w.task.pid = 42;
    w.task.parent = w.task.birth_parent = &w.lockd;
    link_child(&w.task);
    orphan_reaper = &w.reaper;
    w.host.addr.sin_family = AF_INET;
    w.host.addr.sin_addr.s_addr = rpc_htonl(0x0a630001);
    std::strcpy(w.host.name, "10.99.0.1");
    w.host.version = 1;
    w.host.proto = IPPROTO_UDP;
    w.host.flags = NLM_HOST_MONITORED;
    // This one reference belongs to the test, so a balanced run ends with the count back at 1.
    w.host.count = 1;
    w.host.rpc_client = &w.nlm_clnt;
    init_waitqueue_head(&w.host.grace_wait);
    w.nfs_xprt.addr = w.host.addr;
    w.nfs_xprt.addr.sin_port = rpc_htons(2049);
    w.nfs_clnt.xprt = &w.nfs_xprt;
    w.nfs_clnt.flags = RPC_CLNT_INTR;
    w.sb.s_magic = NFS_SUPER_MAGIC;
    NFS_SB(&w.sb)->client = &w.nfs_clnt;
    w.ino.i_sb = &w.sb;
    // Each byte differs from its neighbours, so a shifted or partial copy of the handle shows up
    // in a comparison.
    for (size_t i = 0; i < sizeof w.fh.data; i++)
        w.fh.data[i] = (u8)(0xa0 + i);
    w.d.d_inode = &w.ino;
    w.d.d_fsdata = &w.fh;
    w.file.f_dentry = &w.d;
    // These globals live outside the world object and would otherwise carry over into the next
    // test.
    nlmclnt_blocked = nullptr;
    file_lock_table = nullptr;
    nsm_local_state = 7;
    nlm_debug = 0;
}

file_lock lock(int type, long start, long end, int pid)
{
    file_lock fl{};
    init_waitqueue_head(&fl.fl_wait);
    fl.fl_flags = FL_POSIX;
    fl.fl_type = (unsigned char)type;
    fl.fl_start = start;
    fl.fl_end = end;
    fl.fl_pid = pid;
    fl.fl_file = &w.file;
    return fl;
}

void raise_signal()
{
    sig_add(&w.task.pending, SIGTERM);
    // Queueing the signal does not update the task's sigpending flag, so it is recomputed here.
    recalc_sigpending(&w.task);
}

namespace {
void record(nlm_call* call, u32 proc, bool async, rpc_action done)
{
    // The arguments and the owner's bytes are copied now because the record may be reused or freed
    // later. The record's address and callback are kept so that a test can run the completion
    // itself.
    sent s{proc, call->args, std::string(reinterpret_cast<char*>(call->args.lock.oh.data), call->args.lock.oh.len),
           async, w.task.blocked, call, done};
    w.calls.push_back(s);
}

void slept(long ticks)
{
    w.sleeps.push_back(ticks);
    if (w.on_sleep)
        w.on_sleep();
}
} // namespace
} // namespace cw

using cw::w;

extern "C" {

unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;
u32 nsm_local_state;
file_lock* file_lock_table;
task_struct* orphan_reaper;
new_utsname system_utsname = {"Tamro", "tamro", "", "", "", ""};

// ---- hosts and the status monitor ----

nlm_host* nlmclnt_lookup_host(const sockaddr_in* sin, int proto, int version)
{
    if (sin->sin_addr.s_addr != w.host.addr.sin_addr.s_addr || proto != IPPROTO_UDP || version != 1)
        return nullptr;
    // Each successful lookup takes a reference that nlm_release_host must give back.
    w.host.count++;
    return &w.host;
}

rpc_clnt* nlm_bind_host(nlm_host* host)
{
    if (w.bind_fails)
        return nullptr;
    host->rpc_client = &w.nlm_clnt;
    return host->rpc_client;
}

void nlm_rebind_host(nlm_host*)
{
    w.rebinds++;
}

void nlm_release_host(nlm_host* host)
{
    host->count--;
}

int nsm_monitor(nlm_host* host)
{
    // Attempts are counted even when they fail, but only a result of 0 marks the host as
    // monitored.
    w.monitors++;
    if (w.monitor_result == 0)
        host->flags |= NLM_HOST_MONITORED;
    return w.monitor_result;
}

const char* nlm_procname(u32)
{
    return "nlm_proc";
}

int lockd_up(void)
{
    w.lockd_users++;
    return 0;
}

void lockd_down(void)
{
    w.lockd_users--;
}

// ---- the calls ----

int rpc_call_sync(rpc_clnt*, rpc_message* msg, int)
{
    // The message points at the args member inside a larger nlm_call. Subtracting the member's
    // offset gives the enclosing record.
    auto* call = reinterpret_cast<nlm_call*>(reinterpret_cast<char*>(msg->args) - offsetof(nlm_call, args));
    cw::record(call, msg->proc, false, nullptr);
    cw::answer a;
    // Answers are used up in order. Once the script is empty, the default answer applies.
    if (!w.script.empty()) {
        a = w.script.front();
        w.script.erase(w.script.begin());
    }
    // After an RPC error there is no reply, so the result is left untouched.
    if (a.error)
        return a.error;
    auto* res = static_cast<nlm_call_res*>(msg->result);
    res->status = a.status;
    res->lock.fl = a.holder;
    return 0;
}

int rpc_call_async(rpc_clnt*, rpc_message* msg, int, rpc_action callback, void* call_data)
{
    cw::record(static_cast<nlm_call*>(call_data), msg->proc, true, callback);
    // Normally the call is only recorded and the test runs its completion later. A nonzero
    // async_result stands for a failed start, and the callback is then not run.
    if (!w.async_inline || w.async_result)
        return w.async_result;
    auto* task = new rpc_task{};
    task->call_data = call_data;
    task->status = w.inline_status;
    callback(task); // owns the task from here on
    return 0;       // started, however it ended
}

void rpc_restart_call(rpc_task* task)
{
    w.restarts++;
    // A completion can replace this action after asking for the restart, and a test can run the
    // one left here.
    task->action = call_reserve;
}

void call_reserve(rpc_task*) {}

void rpc_delay(rpc_task* task, unsigned long ticks)
{
    w.delays++;
    task->timeout = (u32)ticks;
}

void rpc_release_task(rpc_task* task)
{
    delete task;
}

void* rpc_allocate(unsigned int, unsigned int size)
{
    w.allocs++;
    void* p = malloc(size);
    w.sizes[p] = size;
    return p;
}

// A freed record reads as zeros afterwards, as memory reused at once would
// read as something else.
void rpc_free(void* p)
{
    if (!p)
        return;
    w.allocs--;
    std::memset(p, 0, w.sizes[p]);
    w.sizes.erase(p);
    // The block stays allocated until reset, so a late read sees zeros in valid memory and its
    // address is not handed out again.
    w.freed.push_back(p);
}

void* kmalloc(unsigned long size, int)
{
    w.allocs++;
    return malloc(size);
}

void kfree(const void* p)
{
    if (p)
        w.allocs--;
    free(const_cast<void*>(p));
}

// ---- waits, signals, threads ----

void init_waitqueue_head(wait_queue_head* h)
{
    h->task_list.next = h->task_list.prev = &h->task_list;
    h->magic = h;
}

void __wake_up(wait_queue_head*, unsigned int)
{
    w.wakeups++;
}

long sleep_on_timeout(wait_queue_head*, long ticks)
{
    cw::slept(ticks);
    return 0;
}

void interruptible_sleep_on(wait_queue_head*)
{
    cw::slept(0);
}

long interruptible_sleep_on_timeout(wait_queue_head*, long ticks)
{
    cw::slept(ticks);
    return 0;
}

long schedule_timeout(long ticks)
{
    cw::slept(ticks);
    return 0;
}

void recalc_sigpending(task_struct* t)
{
    int ready = 0;
    // A pending signal counts only if the same bit is not blocked.
    for (int i = 0; i < NSIG_WORDS; i++)
        ready |= (t->pending.sig[i] & ~t->blocked.sig[i]) != 0;
    t->sigpending = ready;
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long)
{
    // No thread is started. The argument is saved so that a test can call the reclaimer itself, at
    // the moment it chooses.
    if (fn != nlmclnt_reclaimer)
        return -EINVAL;
    w.threads++;
    w.thread_arg = arg;
    return w.thread_result;
}
}
