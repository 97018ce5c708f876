// The host table suite's world: heap records for kmalloc, uncontended
// semaphores, a transport and RPC client that only remember how they were
// made, and the server's marking of the hosts it still needs.
#include <cstdlib>
#include <cstring>

#include "tests/host/lockmgr/host_world.h"

host_world hw;

extern "C" {
volatile unsigned long jiffies;
unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;
unsigned long nlmsvc_timeout = 1000;
rpc_program nlm_program;

void* kmalloc(unsigned long size, int)
{
    if (hw.fail_alloc)
        return nullptr;
    hw.live_records++;
    return malloc(size);
}
void kfree(const void* p)
{
    if (p)
        hw.live_records--;
    free(const_cast<void*>(p));
}

void sema_init(semaphore* sem, int count)
{
    memset(sem, 0, sizeof(*sem));
    sem->count = count;
    sem->magic = sem;
}
// Nobody contends in these tests: a slow path would be a wrong count.
void __down(semaphore*)
{
    ADD_FAILURE() << "a semaphore was found taken";
}
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*)
{
    ADD_FAILURE() << "a semaphore with a bad magic";
}

void init_waitqueue_head(wait_queue_head* h)
{
    h->task_list.next = h->task_list.prev = &h->task_list;
    h->magic = h;
}

rpc_xprt* xprt_create_proto(int proto, const sockaddr_in* addr, const rpc_timeout*)
{
    hw.xprt_fsuid = current_task_fsuid();
    hw.xprt_caps = current_task_caps();
    auto* x = new rpc_xprt{};
    x->prot = (u32)proto;
    x->addr = *addr;
    hw.xprts_made++;
    return x;
}
int xprt_destroy(rpc_xprt* x)
{
    delete x;
    return 0;
}
void xprt_set_timeout(rpc_timeout* to, unsigned int retries, unsigned long increment)
{
    to->retries = (s16)retries;
    to->increment = (u32)increment;
}

rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program* program, u32 vers, int flavor)
{
    auto* c = new rpc_clnt{};
    c->xprt = xprt;
    c->server = server;
    c->vers = vers;
    c->port = 0x6f00; // as a portmapper lookup would leave it
    hw.client_program = program;
    hw.client_flavor = flavor;
    return c;
}
int rpc_destroy_client(rpc_clnt* c)
{
    hw.clients_destroyed++;
    xprt_destroy(c->xprt);
    delete c;
    return 0;
}

void nlmsvc_mark_resources(void)
{
    for (nlm_host* h : hw.held_by_server)
        h->flags |= NLM_HOST_IN_USE;
}
}
