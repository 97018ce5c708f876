// What the RPC layer declares and has not built yet; the tags list them
// (`make standins`). Each fails the way the real one fails when it cannot
// do its work.
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>

// STANDIN rpc_create_client: builds the client of one program version over a transport.
rpc_clnt* rpc_create_client(rpc_xprt*, const char*, rpc_program*, u32, int)
{
    return nullptr;
}
// STANDIN rpc_shutdown_client: kills the client's tasks, waits for them and destroys it.
int rpc_shutdown_client(rpc_clnt*)
{
    return 0;
}
// STANDIN rpc_destroy_client: destroys the auth handle, the transport and the client.
int rpc_destroy_client(rpc_clnt*)
{
    return 0;
}
// STANDIN rpc_release_client: drops one user of the client.
void rpc_release_client(rpc_clnt*) {}
// STANDIN rpc_clnt_sigmask: blocks every signal but SIGKILL (and SIGINT, SIGQUIT when interruptible).
void rpc_clnt_sigmask(rpc_clnt*, signal_set*) {}
// STANDIN rpc_clnt_sigunmask: restores the saved blocked-signal set.
void rpc_clnt_sigunmask(rpc_clnt*, signal_set*) {}
// STANDIN rpc_call_sync: runs one call in the calling process.
int rpc_call_sync(rpc_clnt*, rpc_message*, int)
{
    return -EIO;
}
// STANDIN rpc_call_async: starts one call run by rpciod.
int rpc_call_async(rpc_clnt*, rpc_message*, int, rpc_action, void*)
{
    return -EIO;
}
// STANDIN rpc_call_setup: binds message and credential to a task.
void rpc_call_setup(rpc_task* task, rpc_message*, int)
{
    task->status = -EIO;
}
// STANDIN rpc_restart_call: sends the task through the call steps again.
void rpc_restart_call(rpc_task*) {}
// STANDIN rpc_default_exit: releases a finished asynchronous task.
void rpc_default_exit(rpc_task*) {}

// STANDIN rpc_init_task: fills a caller-provided task.
void rpc_init_task(rpc_task* task, rpc_clnt* clnt, rpc_action exit, int flags)
{
    task->client = clnt;
    task->exit = exit;
    task->flags = (u16)flags;
}
// STANDIN rpc_new_task: allocates and fills a task.
rpc_task* rpc_new_task(rpc_clnt*, rpc_action, int)
{
    return nullptr;
}
// STANDIN rpc_release_task: unlinks and frees a task with its slot, credential and buffer.
void rpc_release_task(rpc_task*) {}
// STANDIN rpc_execute: runs a task's steps.
int rpc_execute(rpc_task*)
{
    return -EIO;
}
// STANDIN rpc_sleep_on: puts a task to sleep on an RPC wait queue.
void rpc_sleep_on(rpc_wait_queue*, rpc_task*, rpc_action, rpc_action) {}
// STANDIN rpc_delay: sleeps a task for some ticks.
void rpc_delay(rpc_task*, unsigned long) {}
// STANDIN rpc_wake_up_task: wakes one task.
void rpc_wake_up_task(rpc_task*) {}
// STANDIN rpc_wake_up_next: wakes the first task of a queue.
rpc_task* rpc_wake_up_next(rpc_wait_queue*)
{
    return nullptr;
}
// STANDIN rpc_wake_up_queue: wakes every task of a queue.
void rpc_wake_up_queue(rpc_wait_queue*) {}
// STANDIN rpc_wake_up_status: wakes every task of a queue with a status.
void rpc_wake_up_status(rpc_wait_queue*, int) {}
// STANDIN rpc_killall_tasks: ends every task of a client with -EIO.
void rpc_killall_tasks(rpc_clnt*) {}
// STANDIN rpc_allocate: memory for tasks, buffers, clients and credentials.
void* rpc_allocate(unsigned int, unsigned int)
{
    return nullptr;
}
// STANDIN rpc_free: gives rpc_allocate's memory back.
void rpc_free(void*) {}
// STANDIN rpciod_up: counts a user of rpciod and starts it.
int rpciod_up(void)
{
    return -ENOSYS;
}
// STANDIN rpciod_down: drops a user of rpciod and stops it after the last.
void rpciod_down(void) {}
// STANDIN rpc_show_tasks: prints the task list.
void rpc_show_tasks(void) {}

// STANDIN xprt_create_proto: a transport to a server over UDP or TCP.
rpc_xprt* xprt_create_proto(int, const sockaddr_in*, const rpc_timeout*)
{
    return nullptr;
}
// STANDIN xprt_default_timeout: 5 retries of 500 (UDP) or 6000 (TCP) ticks.
void xprt_default_timeout(rpc_timeout*, int) {}
// STANDIN xprt_set_timeout: a linear timeout of retries steps of increment.
void xprt_set_timeout(rpc_timeout*, unsigned int, unsigned long) {}
// STANDIN xprt_destroy: shuts the transport down, closes its socket and frees it.
int xprt_destroy(rpc_xprt*)
{
    return 0;
}

// STANDIN rpcauth_lookupcred: the current process's credential of a handle.
rpc_cred* rpcauth_lookupcred(rpc_auth*, int)
{
    return nullptr;
}
// STANDIN rpcauth_releasecred: drops one holder of a credential.
void rpcauth_releasecred(rpc_auth*, rpc_cred*) {}

// STANDIN rpc_proc_register: /proc/net/rpc/NAME for a client statistics record.
proc_entry* rpc_proc_register(rpc_stat*)
{
    return nullptr;
}
// STANDIN rpc_proc_unregister: removes /proc/net/rpc/NAME.
void rpc_proc_unregister(const char*) {}
// STANDIN pmap_register: registers a program with the local portmapper.
int pmap_register(u32, u32, int, unsigned short, int*)
{
    return -EACCES;
}
