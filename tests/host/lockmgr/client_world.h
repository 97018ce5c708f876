// What the lock manager's client runs against in its host suite: one NFS
// mount of one server, its host record, RPC calls answered from a script
// and recorded, sleeps that return at once (after a hook, where a test
// lets a GRANTED arrive or a signal come), and threads that are only
// noted.
#ifndef TESTS_HOST_LOCKMGR_CLIENT_WORLD_H
#define TESTS_HOST_LOCKMGR_CLIENT_WORLD_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "seam/seam.h"

#include "host_names.h"

#include <abi/errno.h>
#include <tamro/fs.h>
#include <tamro/lockd.h>
#include <tamro/locks.h>
#include <tamro/nfs_fs.h>
#include <tamro/sched.h>

namespace cw {

// One call as it went out: its procedure and a copy of its arguments.
struct sent {
    u32 proc;
    nlm_call_args args;
    std::string owner;
    bool async;
    signal_set blocked; // the caller's blocked signals then
    nlm_call* call;
    rpc_action done;
};

// The answer a synchronous call gets: an RPC error, or a status (and the
// holder of a TEST).
struct answer {
    int error = 0;
    u32 status = NLM_LCK_GRANTED;
    file_lock holder{};
};

struct world {
    task_struct task;             // the caller
    task_struct lockd, reaper;    // its parent, and the orphans' reaper
    nlm_host host;
    super_block sb;
    inode ino;
    dentry d;
    nfs_fh fh;
    filp file;
    rpc_clnt nfs_clnt, nlm_clnt;
    rpc_xprt nfs_xprt;
    std::vector<answer> script;   // answers of the next synchronous calls
    std::vector<sent> calls;
    int async_result = 0;
    bool async_inline = false;    // an async call runs to its completion inside the start
    int inline_status = 0;        // ... with this task status
    std::map<void*, size_t> sizes; // rpc_allocate's records by address
    std::vector<void*> freed;     // rpc_free's, zeroed and kept until the reset
    bool bind_fails = false;
    int monitor_result = 0, monitors = 0;
    int rebinds = 0, restarts = 0, delays = 0;
    int threads = 0, thread_result = 1;
    void* thread_arg = nullptr;
    int lockd_users = 0;
    int allocs = 0;               // records of kmalloc and rpc_allocate not freed
    std::vector<long> sleeps;     // the timeouts of the sleeps, in order
    std::function<void()> on_sleep;
    int wakeups = 0;
};
extern world w;

// A fresh mount of server 10.99.0.1, its host monitored and bound, the
// caller process 42 without signals.
void reset();
// A POSIX lock of the caller on the mount's file.
file_lock lock(int type, long start, long end, int pid = 42);
// A signal pending for the caller.
void raise_signal();
} // namespace cw

#endif
