// The write-back path's fakes: RPC tasks run by a model of rpciod that a
// test turns by hand (nh_rpciod), the flush daemon's sleeps and wake-ups,
// and the waits of writers (a wait that would block runs rpciod instead).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client_host.h"

#include <tamro/file.h>
#include <tamro/sunrpc/auth.h>

namespace {
std::vector<rpc_task*> runnable, sleeping;
rpc_cred fake_cred;

void finish(rpc_task* t)
{
    if (t->exit)
        t->exit(t);
}

// One step of a task: a call is answered by the server model; the daemon's
// action runs once.
void step(rpc_task* t)
{
    if (t->msg.args && !t->action) {
        nh.calls[t->msg.proc]++;
        if (t->msg.proc == NFSPROC_WRITE)
            nh.write_calls++;
        t->status = nh.server ? nh.server(&t->msg) : -EIO;
        finish(t);
        return;
    }
    rpc_action a = t->action;
    a(t);
    if (!t->action && std::find(sleeping.begin(), sleeping.end(), t) == sleeping.end())
        finish(t);
}
} // namespace

int nh_rpciod(void)
{
    int n = 0;
    for (;;) {
        for (auto it = sleeping.begin(); it != sleeping.end();) {
            rpc_task* t = *it;
            if (t->timeout && long(jiffies - t->timer.expires) >= 0) {
                it = sleeping.erase(it);
                runnable.push_back(t);
            } else {
                ++it;
            }
        }
        if (runnable.empty())
            return n;
        rpc_task* t = runnable.front();
        runnable.erase(runnable.begin());
        step(t);
        n++;
    }
}

int nh_sleeping_tasks(void)
{
    return int(sleeping.size());
}

extern "C" {

void rpc_init_task(rpc_task* task, rpc_clnt* clnt, rpc_action exit, int flags)
{
    std::memset(task, 0, sizeof *task);
    task->client = clnt;
    task->exit = exit;
    task->flags = u16(flags);
    task->magic = RPC_TASK_MAGIC;
    nh.live_tasks++;
}

rpc_task* rpc_new_task(rpc_clnt* clnt, rpc_action exit, int flags)
{
    auto* t = static_cast<rpc_task*>(std::malloc(sizeof(rpc_task)));
    rpc_init_task(t, clnt, exit, flags);
    t->flags |= RPC_TASK_HEAP;
    return t;
}

void rpc_call_setup(rpc_task* task, rpc_message* msg, int)
{
    task->msg = *msg;
    task->action = nullptr;
}

int rpc_execute(rpc_task* task)
{
    if (rpc_is_async(task)) {
        if (task->action) // the daemon's first pass runs in the caller
            step(task);
        else
            runnable.push_back(task);
        return 0;
    }
    step(task);
    return 0;
}

void rpc_sleep_on(rpc_wait_queue*, rpc_task* task, rpc_action, rpc_action)
{
    task->timer.expires = jiffies + task->timeout;
    sleeping.push_back(task);
}

void rpc_wake_up_task(rpc_task* task)
{
    auto it = std::find(sleeping.begin(), sleeping.end(), task);
    if (it == sleeping.end())
        return;
    sleeping.erase(it);
    runnable.push_back(task);
}

void rpc_wake_up_status(rpc_wait_queue*, int status)
{
    for (rpc_task* t : sleeping) {
        t->status = status;
        runnable.push_back(t);
    }
    sleeping.clear();
}

void rpc_release_task(rpc_task* task)
{
    if (task->magic == RPC_TASK_MAGIC)
        nh.live_tasks--;
    task->magic = 0;
    if (task->flags & RPC_TASK_HEAP)
        std::free(task);
}

void rpc_clnt_sigmask(rpc_clnt*, signal_set*) {}
void rpc_clnt_sigunmask(rpc_clnt*, signal_set*) {}

rpc_cred* rpcauth_lookupcred(rpc_auth*, int)
{
    nh.creds++;
    return &fake_cred;
}

void rpcauth_releasecred(rpc_auth*, rpc_cred*)
{
    nh.creds--;
}

int kmem_cache_destroy(kmem_cache*)
{
    return 0;
}

void _fput(filp*) {}

// A writer's wait: what it waits for happens when rpciod has run.
void sleep_on(wait_queue_head*)
{
    nh_rpciod();
}

void interruptible_sleep_on(wait_queue_head*)
{
    nh_rpciod();
}

long sleep_on_timeout(wait_queue_head*, long ticks)
{
    jiffies = jiffies + ticks;
    nh.slept_ticks += ticks;
    nh_rpciod();
    return 0;
}

long interruptible_sleep_on_timeout(wait_queue_head* q, long ticks)
{
    return sleep_on_timeout(q, ticks);
}
}
