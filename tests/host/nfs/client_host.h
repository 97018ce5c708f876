// What the NFS client tests (kernel/nfs/inode.cpp, dir.cpp, the messages)
// run against: the directory-entry and inode caches themselves, the
// vfs suite's fakes of the slab and the pages, and this suite's fakes
// (client_fakes.cpp): a page cache of host pages and an RPC client whose
// calls go to the server model a test installs.
#ifndef NFS_CLIENT_HOST_H
#define NFS_CLIENT_HOST_H

#include <functional>
#include <map>

#include "tests/host/vfs/vfs_host.h"

#include <tamro/nfs_fs.h>
#include <tamro/namei.h>
#include <tamro/pagemap.h>
#include <tamro/nfs_write.h>
#include <tamro/sunrpc/clnt.h>

struct nh_world {
    // The server: answers one call (its status), given the message.
    std::function<int(rpc_message*)> server;
    std::map<u32, int> calls; // by procedure
    int cached_pages;         // pages in the fake page cache
    int clients, xprts;       // live RPC clients and transports
    int rpciod_users;
    int async_calls;
    int write_calls, live_tasks, creds; // the write-back path
    long slept_ticks;
};
extern nh_world nh;

// Drops the cached pages nobody holds, of one mapping or of all.
void nh_forget_pages(address_space* mapping = nullptr);

// Runs the model of rpciod until nothing is runnable (sleeping tasks whose
// time has come first); the number of steps.
int nh_rpciod(void);
int nh_sleeping_tasks(void);

#endif
