// What the lock manager's server runs against in its host suite: a fake
// clock, hosts counted by reference, callbacks recorded instead of sent, a
// file service (the nlmsvc_ops hooks) that opens files by handle on
// inodes of its own, and the real POSIX lock code beneath.
#ifndef TESTS_HOST_LOCKMGR_LOCKD_WORLD_H
#define TESTS_HOST_LOCKMGR_LOCKD_WORLD_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "seam/seam.h"

#include "host_names.h"

#include <abi/errno.h>
#include <tamro/fs.h>
#include <tamro/lockd.h>
#include <tamro/locks.h>
#include <tamro/sched.h>
#include <tamro/timer.h>

namespace lw {

// A callback the server started: GRANTED_MSG or a _RES.
struct sent_call {
    nlm_call* call;
    u32 proc;
    rpc_action done;
    nlm_call_res res; // a _RES's result, as it was when sent
    nlm_lock lock;    // a GRANTED_MSG's lock
    nlm_cookie cookie;
};

struct world {
    std::vector<std::unique_ptr<nlm_host>> hosts;
    std::vector<sent_call> sent;
    int async_result = 0;      // what nlmclnt_async_call answers
    int wakeups = 0;           // svc_wake_up calls
    int monitors = 0;          // nsm_monitor calls
    int monitor_result = 0;
    u32 granted_answer = 0;    // what nlmclnt_grant answers (network order)
    std::vector<std::pair<nlm_host*, u32>> recoveries;
    int opens = 0, closes = 0; // the file service's hooks
    u32 open_error = 0;        // an NFS status the open hook answers
    int fail_allocs = 0;       // kmalloc calls about to fail
    long live_allocs = 0;
    std::map<std::string, std::unique_ptr<inode>> inodes; // by handle
    std::vector<std::unique_ptr<dentry>> dentries;
    std::map<const sockaddr_in*, int> dummy;
    // Host collections as the real table runs them: due at once once a
    // lookup made more than NLM_HOST_MAX hosts, run by the next lookup.
    bool collect_over_max = false;
    bool collect_due = false;
    int collections = 0;
};
extern world w;

void reset();
// The export client the file service gives a caller at this address
// (host order), made on first use.
svc_client* client_of(u32 addr);
// The current count of references of all hosts.
int host_refs();
// A GRANTED_MSG or _RES ends: the completion runs with this task status.
void complete(size_t index, int status);
// Ticks pass.
void advance(unsigned long ticks);

nfs_fh handle(int n);
} // namespace lw

#endif
