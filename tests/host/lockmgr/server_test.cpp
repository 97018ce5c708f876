// The lock manager's server on a fake file service: the answers without a
// file service and in the grace period, conflicting and blocked locks and
// the GRANTED_MSG that follows, the retry times of blocked records,
// shares, FREE_ALL, the _MSG callbacks, and the status monitor's
// notification from where it may come.
#include <gtest/gtest.h>

#include <cstring>

#include "lockd_world.h"

using lw::w;

namespace {

constexpr u32 HOST_A = 0x0a630001; // 10.99.0.1
constexpr u32 HOST_B = 0x0a630003;
constexpr u32 HOST_C = 0x0a630004;
constexpr u32 LOCALHOST = 0x7f000001;

svc_serv lockd_serv;

// A request as the RPC server would hand it over: address and port in network order, version 1
// over UDP. The default port 800 is a privileged one. Without authentication the client pointer is
// null.
struct request {
    svc_rqst rq{};
    explicit request(u32 addr, u16 port = 800, bool authenticated = true)
    {
        rq.addr.sin_family = AF_INET;
        rq.addr.sin_addr.s_addr = rpc_htonl(addr);
        rq.addr.sin_port = rpc_htons(port);
        rq.prot = IPPROTO_UDP;
        rq.vers = 1;
        rq.server = &lockd_serv;
        rq.client = authenticated ? lw::client_of(addr) : nullptr;
    }
};

// The arguments a decoder leaves: a lock of pid on [start, end] of file
// n, or one owner's share.
struct args {
    // The caller and owner strings are borrowed, not copied, so they must outlive the request; the
    // tests pass literals. The cookie is the four bytes of the pid, which lets a test recognise
    // the request in a later callback.
    nlm_call_args a{};
    args(int file, int pid, long start, long end, int type = F_WRLCK, const char* owner = "owner")
    {
        a.cookie.len = 4;
        std::memcpy(a.cookie.data, &pid, 4);
        a.lock.caller = const_cast<char*>("client");
        a.lock.fh = lw::handle(file);
        a.lock.oh.len = (u32)std::strlen(owner);
        a.lock.oh.data = reinterpret_cast<u8*>(const_cast<char*>(owner));
        a.lock.fl.fl_flags = FL_POSIX;
        a.lock.fl.fl_type = (unsigned char)type;
        a.lock.fl.fl_pid = pid;
        a.lock.fl.fl_start = start;
        a.lock.fl.fl_end = end;
    }
};

// Expects the RPC itself to succeed: a refusal comes back in res.status, not as the return value
// of the procedure. The _MSG forms are not called through here, since they take no result.
u32 call(svc_procfunc proc, request& r, args& ar, nlm_call_res* out = nullptr)
{
    nlm_call_res res{};
    EXPECT_EQ(proc(&r.rq, &ar.a, &res), rpc_success);
    if (out)
        *out = res;
    return res.status;
}

// All locks made here carry the owner handle "owner", so the tests tell lock holders apart by host
// and pid.
u32 lock(u32 host, int file, int pid, long start, long end, bool wait, int type = F_WRLCK)
{
    request r(host);
    args a(file, pid, start, end, type);
    a.a.block = wait;
    return call(nlm_srv_lock, r, a);
}

u32 unlock(u32 host, int file, int pid, long start, long end)
{
    request r(host);
    args a(file, pid, start, end, F_UNLCK);
    return call(nlm_srv_unlock, r, a);
}

// Serves SHARE and, with another proc, UNSHARE. The lock range is unused filler; what counts is
// the file, the host, the owner string and the two bit masks.
u32 share(u32 host, int file, const char* owner, int access, int mode, svc_procfunc proc = nlm_srv_share)
{
    request r(host);
    args a(file, 0, 0, 0, F_RDLCK, owner);
    a.a.lock.fl.fl_pid = -1;
    a.a.share_access = access;
    a.a.share_mode = mode;
    return call(proc, r, a);
}

int blocked_count()
{
    int n = 0;
    for (nlm_blocked_lock* b = nlm_blocked_list; b; b = b->next)
        n++;
    return n;
}

class LockdServer : public ::testing::Test {
protected:
    void SetUp() override { lw::reset(); }
    void TearDown() override
    {
        // Everything a test left goes with its hosts, as FREE_ALL would.
        nlm_walk_files(nullptr, NLM_ACT_UNLOCK);
        nlm_walk_files(nullptr, NLM_ACT_CHECK);
        // The list is global and lw::reset() does not clear it, so a record left here would turn
        // up in the next test.
        EXPECT_EQ(nlm_blocked_list, nullptr);
    }
};

// ---- without a file service, and in the grace period ----

struct refusal_case {
    const char* name;
    svc_procfunc proc;
    bool reclaim;
    bool grace;
    bool with_service;
    u32 want;
};

// The order of the checks shows in the answers. In grace a request without a service gets the
// grace answer, so grace is looked at first. A reclaiming LOCK passes that check and then meets
// the missing service, while TEST ignores the reclaim flag.
TEST_F(LockdServer, RefusalsWithoutFileServiceAndInGrace)
{
    const refusal_case cases[] = {
        {"TEST, no service", nlm_srv_test, false, false, false, nlm_denied_nolocks},
        {"LOCK, no service", nlm_srv_lock, false, false, false, nlm_denied_nolocks},
        {"UNLOCK, no service", nlm_srv_unlock, false, false, false, nlm_denied_nolocks},
        {"CANCEL, no service", nlm_srv_cancel, false, false, false, nlm_denied_nolocks},
        {"SHARE, no service", nlm_srv_share, false, false, false, nlm_denied_nolocks},
        {"UNSHARE, no service", nlm_srv_unshare, false, false, false, nlm_denied_nolocks},
        {"NM_LOCK, no service", nlm_srv_nm_lock, false, false, false, nlm_denied_nolocks},
        {"TEST in grace", nlm_srv_test, false, true, false, nlm_denied_grace_period},
        {"LOCK in grace", nlm_srv_lock, false, true, false, nlm_denied_grace_period},
        {"UNLOCK in grace", nlm_srv_unlock, false, true, false, nlm_denied_grace_period},
        {"SHARE in grace", nlm_srv_share, false, true, false, nlm_denied_grace_period},
        {"LOCK reclaim in grace, no service", nlm_srv_lock, true, true, false, nlm_denied_nolocks},
        {"TEST reclaim in grace", nlm_srv_test, true, true, false, nlm_denied_grace_period},
        {"LOCK in grace with service", nlm_srv_lock, false, true, true, nlm_denied_grace_period},
        {"LOCK reclaim in grace with service", nlm_srv_lock, true, true, true, nlm_granted},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also puts nlmsvc_ops back, which the case before may have set to null; the next line
        // relies on that.
        lw::reset();
        nlmsvc_ops = c.with_service ? nlmsvc_ops : nullptr;
        // The period is given as its end in ticks: reset sets jiffies to 5000, so it ends at 6000.
        // Zero means no grace period.
        nlmsvc_grace_period = c.grace ? jiffies + 1000 : 0;
        request r(HOST_A);
        args a(1, 10, 0, 99);
        a.a.reclaim = c.reclaim;
        // Three bytes instead of the usual four, so that the length has to be copied along with
        // the data.
        a.a.cookie.len = 3;
        std::memcpy(a.a.cookie.data, "abc", 3);
        nlm_call_res res{};
        EXPECT_EQ(call(c.proc, r, a, &res), c.want);
        EXPECT_EQ(res.cookie.len, 3u);
        EXPECT_EQ(std::memcmp(res.cookie.data, "abc", 3), 0) << "the cookie comes back";
        if (!c.with_service)
            EXPECT_EQ(w.opens, 0);
        // Has to end before the unlock below, which would otherwise get the grace answer, too.
        nlmsvc_grace_period = 0;
        if (c.want == nlm_granted)
            EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    }
}

TEST_F(LockdServer, UnauthenticatedOrUnopenableRequestsGetNoLocks)
{
    // Has an address but no export client, which is what makes it unauthenticated; the log line
    // gives the address in hex and the port in decimal.
    request stranger(HOST_B, 1001, false);
    args a(1, 10, 0, 99);
    EXPECT_EQ(call(nlm_srv_lock, stranger, a), nlm_denied_nolocks);
    EXPECT_NE(seam::log.find("<5>lockd: unauthenticated request from (0a630003:1001)\n"), std::string::npos)
        << seam::log;

    // The open hook's own status is not passed on.
    w.open_error = nlm_wire(70);
    EXPECT_EQ(lock(HOST_A, 2, 10, 0, 99, false), nlm_denied_nolocks);
    w.open_error = 0;

    w.monitor_result = -5;
    request r(HOST_A);
    args m(3, 10, 0, 99);
    // Asks for the caller to be monitored. The attempt is counted and fails, and the reference to
    // the host has to be given back.
    m.a.monitor = 1;
    EXPECT_EQ(call(nlm_srv_lock, r, m), nlm_denied_nolocks) << "a host that cannot be monitored";
    EXPECT_EQ(w.monitors, 1);
    EXPECT_EQ(lw::host_refs(), 0);
    // fake_fopen counts successful opens only, so the failed one above does not show. This zero
    // means that neither the stranger's request nor the unmonitored one opened a file.
    EXPECT_EQ(w.opens, 0);
}

// ---- locks ----

TEST_F(LockdServer, ConflictsAnswerDeniedOrBlockedAndTestNamesTheHolder)
{
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    struct {
        const char* name;
        u32 host;
        int pid;
        long start, end;
        int type;
        u32 want;
    } cases[] = {
        {"a read lock beside it", HOST_B, 20, 100, 199, F_RDLCK, nlm_granted},
        {"a write lock over its end", HOST_B, 21, 50, 120, F_WRLCK, nlm_denied},
        {"a read lock inside it", HOST_C, 30, 10, 10, F_RDLCK, nlm_denied},
        {"the same owner again", HOST_A, 10, 0, 49, F_RDLCK, nlm_granted},
    };
    // The cases build on each other, so their order matters. The read lock at 10 is denied because
    // A holds a write lock there; the last case turns A's 0 to 49 into a read lock, after which it
    // would be granted.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lock(c.host, 1, c.pid, c.start, c.end, false, c.type), c.want);
    }
    EXPECT_EQ(nlm_blocked_list, nullptr) << "nothing waits without the block flag";

    request r(HOST_C);
    // A write lock at 150, which runs into B's read lock on 100 to 199.
    args t(1, 30, 150, 150);
    nlm_call_res res{};
    EXPECT_EQ(call(nlm_srv_test, r, t, &res), nlm_denied);
    // The holder is described by pid, type and range only; the caller is a fixed name and the
    // owner handle stays empty.
    EXPECT_STREQ(res.lock.caller, "somehost");
    EXPECT_EQ(res.lock.oh.len, 0u);
    EXPECT_EQ(res.lock.fl.fl_pid, 20);
    EXPECT_EQ(res.lock.fl.fl_type, F_RDLCK);
    EXPECT_EQ(res.lock.fl.fl_start, 100);
    EXPECT_EQ(res.lock.fl.fl_end, 199);
    args free_range(1, 30, 300, OFFSET_MAX);
    EXPECT_EQ(call(nlm_srv_test, r, free_range), nlm_granted);
}

TEST_F(LockdServer, BlockedLockIsGrantedByCallbackWhenTheHolderUnlocks)
{
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    request rb(HOST_B);
    args b(1, 20, 50, 60);
    b.a.block = 1;
    // B waits for 50 to 60 inside A's 0 to 99. The same request and arguments are sent twice, as a
    // client does that repeats its call, and must find the first record again.
    EXPECT_EQ(call(nlm_srv_lock, rb, b), nlm_blocked);
    EXPECT_EQ(call(nlm_srv_lock, rb, b), nlm_blocked) << "the same request again";
    ASSERT_EQ(blocked_count(), 1) << "one record for the repeated request";
    EXPECT_EQ(nlm_blocked_list->when, NLM_NEVER);
    EXPECT_EQ(nlmsvc_retry_blocked(), 0x7FFFFFFFul) << "waiting behind a lock is never retried";
    EXPECT_TRUE(w.sent.empty());

    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    // Time 0 is always due, so the next nlmsvc_retry_blocked() takes the record whatever jiffies
    // is.
    EXPECT_EQ(nlm_blocked_list->when, 0ul) << "the unlock queues it at once";
    EXPECT_EQ(w.wakeups, 1);
    // The grant has gone out, and the answer is the number of ticks until it is sent again if no
    // completion comes.
    EXPECT_EQ(nlmsvc_retry_blocked(), 3000ul);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].proc, (u32)NLMPROC_GRANTED_MSG);
    EXPECT_EQ(w.sent[0].call->host->addr.sin_addr.s_addr, rpc_htonl(HOST_B));
    EXPECT_EQ(std::memcmp(w.sent[0].cookie.data, b.a.cookie.data, 4), 0) << "the client's own cookie";
    EXPECT_EQ(w.sent[0].lock.fl.fl_pid, 20);
    EXPECT_EQ(w.sent[0].lock.fl.fl_start, 50);
    EXPECT_EQ(w.sent[0].lock.fl.fl_end, 60);

    // The lock is B's now.
    request rc(HOST_C);
    args t(1, 30, 55, 55);
    nlm_call_res res{};
    EXPECT_EQ(call(nlm_srv_test, rc, t, &res), nlm_denied);
    EXPECT_EQ(res.lock.fl.fl_pid, 20);

    // The call took a reference of its own to B's host; the completion drops it, which leaves the
    // one held by the blocked record.
    lw::complete(0, 0);
    EXPECT_EQ(lw::host_refs(), 1) << "only the blocked record holds its host";
    // B's unlock ends the record and the lock.
    EXPECT_EQ(unlock(HOST_B, 1, 20, 50, 60), nlm_granted);
    EXPECT_EQ(nlm_blocked_list, nullptr);
    // The range that was denied to C above is free again, so the unlock removed the lock itself
    // and not just the record.
    EXPECT_EQ(call(nlm_srv_test, rc, t), nlm_granted);
    EXPECT_EQ(lw::host_refs(), 0);
    EXPECT_EQ(w.closes, w.opens) << "the file closes with its last lock";
    EXPECT_EQ(w.live_allocs, 0);
}

// A host whose address (host order) is given, with the request's
// identity; null when there is none.
nlm_host* host_at(u32 addr)
{
    // Finds the record of the server's own lookups. Records for callbacks are made without a
    // client, and client_of never returns null, so those do not match even at the same address.
    for (auto& h : w.hosts)
        if (h->addr.sin_addr.s_addr == rpc_htonl(addr) && h->svc_client == lw::client_of(addr))
            return h.get();
    return nullptr;
}

// One host more, looked up and let go: past NLM_HOST_MAX this makes a
// collection due at the next lookup.
void one_more_host()
{
    // Static because the host records survive lw::reset(): a new address each time is sure to add
    // a record.
    static u32 next = 0x0a620001; // 10.98.0.1 on
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = rpc_htonl(next++);
    nlm_release_host(nlmclnt_lookup_host(&sin, IPPROTO_UDP, 1));
}

TEST_F(LockdServer, CollectionFromInsideALockRequestMarksItsHosts)
{
    // Off after reset, so that the other tests run without collections.
    w.collect_over_max = true;
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    // Ends because each round adds a record and nothing removes one, so the table passes
    // NLM_HOST_MAX at some point.
    while (!w.collect_due)
        one_more_host();
    // The request's own host lookup collects, and makes a host more; so
    // does its blocked record's, while the file's semaphore is held. A
    // peer never seen has no hosts yet.
    static u32 fresh = 0x0a610001; // 10.97.0.1 on
    EXPECT_EQ(lock(fresh++, 1, 20, 50, 60, true), nlm_blocked);
    // The request's lookup runs the first collection and adds a record, which makes the next one
    // due. The lookup for the blocked record's callback host runs that one and adds a record
    // again, so the collection by one_more_host() below is the third.
    EXPECT_EQ(w.collections, 2);
    ASSERT_NE(host_at(HOST_A), nullptr);
    EXPECT_TRUE(host_at(HOST_A)->flags & NLM_HOST_IN_USE) << "the holder of a lock";
    one_more_host();
    EXPECT_EQ(w.collections, 3);
    ASSERT_EQ(blocked_count(), 1);
    EXPECT_TRUE(nlm_blocked_list->host->flags & NLM_HOST_IN_USE) << "the host of a blocked request";
    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    nlmsvc_retry_blocked();
    ASSERT_EQ(w.sent.size(), 1u) << "the blocked request is granted";
    lw::complete(0, 0);
}

// Guards the match between a released lock and its waiting record. A search by pid and range alone
// would find file 2's record first, wake that one and leave the request on file 1 waiting.
TEST_F(LockdServer, UnlockWakesTheRequestOfItsOwnFile)
{
    // The same pid and range wait on two files, file 2's queued first.
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 9, false), nlm_granted);
    EXPECT_EQ(lock(HOST_A, 2, 10, 0, 9, false), nlm_granted);
    EXPECT_EQ(lock(HOST_B, 2, 20, 0, 9, true), nlm_blocked);
    EXPECT_EQ(lock(HOST_B, 1, 20, 0, 9, true), nlm_blocked);
    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 9), nlm_granted);
    EXPECT_EQ(nlmsvc_retry_blocked(), 3000ul);
    ASSERT_EQ(w.sent.size(), 1u);
    // The two waiting requests have the same pid and range, so only the file handle tells which
    // was granted.
    nfs_fh first = lw::handle(1);
    EXPECT_EQ(std::memcmp(&w.sent[0].lock.fh, &first, sizeof first), 0) << "file 1's request is granted";
    lw::complete(0, 0);
    // File 2's record must still be there and get its own callback, the second one sent.
    EXPECT_EQ(unlock(HOST_A, 2, 10, 0, 9), nlm_granted);
    EXPECT_EQ(nlmsvc_retry_blocked(), 3000ul);
    ASSERT_EQ(w.sent.size(), 2u);
    lw::complete(1, 0);
}

// Follows one granted record through its callbacks. From tick 5000 the grant is sent and fails, is
// sent again at 6000 and goes out, is announced at 12000 and, with no completion, once more at
// 15000.
TEST_F(LockdServer, RetryTimesFollowTheCallback)
{
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    EXPECT_EQ(lock(HOST_B, 1, 20, 0, 9, true), nlm_blocked);
    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    struct {
        const char* step;
        int status;           // the GRANTED_MSG's end; 1: none (a retry)
        unsigned long passes; // ticks before the retry
        unsigned long next;   // what retry_blocked then answers
        size_t calls;         // GRANTED_MSGs sent so far
    } steps[] = {
        {"first grant", 1, 0, 3000, 1},
        {"the call failed", -EIO, 0, 1000, 1},
        {"retried after 1000", 1, 1000, 3000, 2},
        {"the call went out", 0, 0, 6000, 2},
        {"announced again after 6000", 1, 6000, 3000, 3},
        {"no completion within 3000", 1, 3000, 3000, 4},
    };
    // Index of the oldest call still open. The steps complete calls 0 and 1, so calls 2 and 3 are
    // under way when the cancel comes.
    size_t completed = 0;
    for (auto& s : steps) {
        SCOPED_TRACE(s.step);
        lw::advance(s.passes);
        // Status 1 stands for a pass without a completion. Otherwise the completion sets the
        // record's time, and since no tick passes in between, the retry answers the full wait.
        if (s.status == 1) {
            EXPECT_EQ(nlmsvc_retry_blocked(), s.next);
        } else {
            lw::complete(completed++, s.status);
            EXPECT_EQ(nlm_blocked_list->when, jiffies + s.next);
            EXPECT_EQ(nlmsvc_retry_blocked(), s.next);
        }
        EXPECT_EQ(w.sent.size(), s.calls);
    }
    EXPECT_EQ(w.sent.back().call->host->next_rebind, jiffies + 6000) << "a granted record's host is rebound";

    // Cancelled while the last two calls are under way: the completions
    // free it.
    request rb(HOST_B);
    args c(1, 20, 0, 9);
    // The open calls still refer to the record, so the cancel releases the lock but only marks the
    // record done.
    EXPECT_EQ(call(nlm_srv_cancel, rb, c), nlm_granted);
    ASSERT_EQ(blocked_count(), 1);
    EXPECT_TRUE(nlm_blocked_list->done);
    EXPECT_EQ(lock(HOST_C, 1, 30, 0, 9, false), nlm_granted) << "the granted lock went with the cancel";
    lw::complete(2, 0);
    lw::complete(3, 0);
    // The completions make the record due at once; the retry below then frees it and finds nothing
    // else to wait for.
    EXPECT_EQ(nlm_blocked_list->when, 0ul);
    EXPECT_EQ(nlmsvc_retry_blocked(), 0x7FFFFFFFul);
    EXPECT_EQ(nlm_blocked_list, nullptr);
    EXPECT_EQ(unlock(HOST_C, 1, 30, 0, 9), nlm_granted);
    EXPECT_EQ(lw::host_refs(), 0);
}

TEST_F(LockdServer, GrantFailureOrNewConflictRequeues)
{
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    EXPECT_EQ(lock(HOST_B, 1, 20, 0, 9, true), nlm_blocked);
    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    // Someone else took the range before the retry.
    EXPECT_EQ(lock(HOST_C, 1, 30, 5, 5, false), nlm_granted);
    // The unlock made B's record due, but the test lock now finds C at 5. The record goes back to
    // waiting behind a lock, with no callback sent and no time set.
    EXPECT_EQ(nlmsvc_retry_blocked(), 0x7FFFFFFFul);
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(nlm_blocked_list->when, NLM_NEVER);

    // It goes; applying the lock finds no memory.
    EXPECT_EQ(unlock(HOST_C, 1, 30, 5, 5), nlm_granted);
    // Just the next kmalloc fails, the one made while the lock is applied; the retry 1000 ticks
    // later has memory again.
    w.fail_allocs = 1;
    EXPECT_EQ(nlmsvc_retry_blocked(), 1000ul);
    EXPECT_NE(seam::log.find("<4>lockd: unexpected error 46 in nlmsvc_grant_blocked!\n"), std::string::npos)
        << seam::log;
    lw::advance(1000);
    EXPECT_EQ(nlmsvc_retry_blocked(), 3000ul);
    EXPECT_EQ(w.sent.size(), 1u);
    lw::complete(0, 0);
}

TEST_F(LockdServer, CancelOfNeverBlockedLockIsGranted)
{
    request r(HOST_B);
    args c(1, 20, 0, 9);
    // A cancel is granted in three situations: nothing is locked at all, another host holds the
    // range but nothing waits, and a request really waits.
    EXPECT_EQ(call(nlm_srv_cancel, r, c), nlm_granted);
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    EXPECT_EQ(call(nlm_srv_cancel, r, c), nlm_granted);
    EXPECT_EQ(lock(HOST_B, 1, 20, 0, 9, true), nlm_blocked);
    EXPECT_EQ(call(nlm_srv_cancel, r, c), nlm_granted);
    EXPECT_EQ(nlm_blocked_list, nullptr) << "the cancel took the waiting request";
    EXPECT_EQ(unlock(HOST_A, 1, 10, 0, 99), nlm_granted);
    // The cancelled request must also be gone from the queue behind A's lock; otherwise this
    // unlock would notify a record that no longer exists.
    EXPECT_EQ(seam::log.find("notification for unknown block"), std::string::npos) << seam::log;
    EXPECT_TRUE(w.sent.empty());
}

// ---- shares ----

TEST_F(LockdServer, ShareReservationsConflictByAccessAndMode)
{
    // Bits for access and for the mode, which names the access denied to others. Two shares
    // conflict when the access of either one meets the mode of the other: the writer's 2 meets A's
    // mode 2, and the mode 1 of a reader denying readers meets A's access 1.
    constexpr int R = 1, W = 2;
    // A holds read access and denies writers.
    EXPECT_EQ(share(HOST_A, 1, "a", R, W), nlm_granted);
    struct {
        const char* name;
        u32 host;
        const char* owner;
        int access, mode;
        u32 want;
    } cases[] = {
        {"another reader denying nothing", HOST_B, "b", R, 0, nlm_granted},
        {"a writer", HOST_C, "c", W, 0, nlm_denied},
        {"a reader denying readers", HOST_C, "c", R, R, nlm_denied},
        {"the same owner of another host", HOST_B, "a", W, 0, nlm_denied},
        {"the first owner changes its own", HOST_A, "a", R | W, W, nlm_granted},
    };
    // Runs against the shares granted so far. The owner string "a" from host B is a different
    // owner, so the host is part of the identity. A's own change to access 3 is checked against
    // B's entry only, which denies nothing.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(share(c.host, 1, c.owner, c.access, c.mode), c.want);
    }
    EXPECT_EQ(share(HOST_B, 1, "b", 0, 0, nlm_srv_unshare), nlm_granted);
    EXPECT_EQ(share(HOST_B, 1, "never", 0, 0, nlm_srv_unshare), nlm_granted) << "unsharing nothing";
    // A's mode is still W, so the writer stays out although B's entry is gone.
    EXPECT_EQ(share(HOST_C, 1, "c", W, 0), nlm_denied) << "A's own entry kept its new bits";
}

TEST_F(LockdServer, FreeAllRemovesLocksBlocksAndShares)
{
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    EXPECT_EQ(lock(HOST_A, 2, 11, 0, 0, false), nlm_granted);
    EXPECT_EQ(lock(HOST_B, 2, 20, 0, 0, true), nlm_blocked);
    // A waits behind a lock of its own, since another pid holds it; so A has a blocked record for
    // FREE_ALL to remove.
    EXPECT_EQ(lock(HOST_A, 1, 12, 0, 0, true), nlm_blocked);
    EXPECT_EQ(share(HOST_A, 3, "a", 1, 3), nlm_granted);
    EXPECT_EQ(blocked_count(), 2);

    // B's block holds the host its callback goes to.
    nlm_host* a = nlm_lookup_host(lw::client_of(HOST_A), nullptr, 0, 0);
    sockaddr_in sin{};
    sin.sin_addr.s_addr = rpc_htonl(HOST_B);
    nlm_host* b = nlmclnt_lookup_host(&sin, IPPROTO_UDP, 1);
    // Both references go back at once, so the marking below has to find the hosts in use by what
    // they hold. The pointers stay valid because w.hosts keeps its records.
    nlm_release_host(a);
    nlm_release_host(b);
    for (auto& h : w.hosts)
        h->flags &= ~NLM_HOST_IN_USE;
    nlmsvc_mark_resources();
    EXPECT_TRUE(a->flags & NLM_HOST_IN_USE) << "A holds locks, a block and a share";
    EXPECT_TRUE(b->flags & NLM_HOST_IN_USE) << "B holds a block";

    request r(HOST_A);
    args all(0, 0, 0, 0);
    // The host to clear is the one that sent the request, here A.
    EXPECT_EQ(nlm_srv_free_all(&r.rq, &all.a, nullptr), rpc_success);

    EXPECT_EQ(blocked_count(), 1) << "B's block stays, A's went";
    EXPECT_EQ(nlm_blocked_list->host->addr.sin_addr.s_addr, rpc_htonl(HOST_B));
    EXPECT_EQ(lock(HOST_C, 1, 30, 0, 99, false), nlm_granted) << "A's locks went";
    EXPECT_EQ(share(HOST_C, 3, "c", 1, 3), nlm_granted) << "A's share went";
    EXPECT_EQ(nlmsvc_retry_blocked(), 3000ul) << "B is granted the lock A held";
    ASSERT_EQ(w.sent.size(), 1u);
    lw::complete(0, 0);
    // The flag is only ever added by the marking, so it is cleared again before the second look.
    for (auto& h : w.hosts)
        h->flags &= ~NLM_HOST_IN_USE;
    nlmsvc_mark_resources();
    EXPECT_FALSE(a->flags & NLM_HOST_IN_USE) << "A holds nothing";
}

// ---- _MSG answers ----

TEST_F(LockdServer, MessageFormsAnswerByCallback)
{
    // Gives each of the first four forms a known answer without opening a file. The GRANTED form
    // does not depend on it and returns what nlmclnt_grant answers, nlm_denied after a reset.
    nlmsvc_grace_period = jiffies + 1000;
    struct {
        svc_procfunc proc;
        u32 res_proc;
        u32 status;
    } cases[] = {
        {nlm_srv_test_msg, NLMPROC_TEST_RES, nlm_denied_grace_period},
        {nlm_srv_lock_msg, NLMPROC_LOCK_RES, nlm_denied_grace_period},
        {nlm_srv_cancel_msg, NLMPROC_CANCEL_RES, nlm_denied_grace_period},
        {nlm_srv_unlock_msg, NLMPROC_UNLOCK_RES, nlm_denied_grace_period},
        {nlm_srv_granted_msg, NLMPROC_GRANTED_RES, nlm_denied},
    };
    for (auto& c : cases) {
        request r(HOST_A);
        args a(1, 10, 0, 99);
        EXPECT_EQ(c.proc(&r.rq, &a.a, nullptr), rpc_success);
        ASSERT_FALSE(w.sent.empty());
        const lw::sent_call& s = w.sent.back();
        EXPECT_EQ(s.proc, c.res_proc);
        EXPECT_EQ(s.res.status, c.status);
        EXPECT_EQ(std::memcmp(s.res.cookie.data, a.a.cookie.data, 4), 0);
        // The answer goes to a record found by the caller's address with the version and protocol
        // of the request, not to the server's own record for that client.
        EXPECT_EQ(s.call->host->addr.sin_addr.s_addr, rpc_htonl(HOST_A));
        EXPECT_EQ(s.call->host->version, 1u);
        EXPECT_EQ(s.call->host->proto, IPPROTO_UDP);
    }
    // The first callback times out and the others succeed; in both cases the completion has to
    // free the call and release the host.
    for (size_t i = 0; i < w.sent.size(); i++)
        lw::complete(i, i ? 0 : -ETIMEDOUT);
    EXPECT_EQ(lw::host_refs(), 0);
    EXPECT_EQ(w.live_allocs, 0) << "each call freed by its completion";

    request r(HOST_A);
    args a(1, 10, 0, 99);
    // The callback cannot even be started, so no completion will ever run. The server has to free
    // the call and release the host itself and report the failure to the caller.
    w.async_result = -EIO;
    EXPECT_EQ(nlm_srv_lock_msg(&r.rq, &a.a, nullptr), rpc_system_err);
    EXPECT_EQ(lw::host_refs(), 0);
    EXPECT_EQ(w.live_allocs, 0);
}

// ---- the status monitor's notification ----

TEST_F(LockdServer, RebootNotificationOnlyFromLocalPrivilegedPort)
{
    // A holds a lock here, and our client has a host record for A.
    EXPECT_EQ(lock(HOST_A, 1, 10, 0, 99, false), nlm_granted);
    sockaddr_in sin{};
    sin.sin_addr.s_addr = rpc_htonl(HOST_A);
    // The record our own client side would use, matched by address, protocol and version. Recovery
    // must be started on this one, not on the server's record for A.
    nlm_host* client_side = nlmclnt_lookup_host(&sin, IPPROTO_UDP, 1);
    nlm_release_host(client_side);

    struct {
        const char* name;
        u32 from;
        u16 port;
        bool accepted;
    } cases[] = {
        {"from another host", HOST_B, 700, false},
        {"from an unprivileged port", LOCALHOST, 1024, false},
        {"from the local status monitor", LOCALHOST, 1023, true},
    };
    // Port 1023 is the last privileged one and 1024 the first that is not, so the two local cases
    // lie on either side of the limit. A rejected notification leaves everything in place for the
    // next case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        seam::log.clear();
        request r(c.from, c.port);
        // The name with its length, 6 for "client", then the new state 7 and the address of the
        // host that restarted.
        nlm_reboot note{const_cast<char*>("client"), 6, 7, rpc_htonl(HOST_A)};
        EXPECT_EQ(nlm_srv_sm_notify(&r.rq, &note, nullptr), c.accepted ? rpc_success : rpc_system_err);
        char want[64];
        std::snprintf(want, sizeof want, "<4>lockd: rejected NSM callback from %08x:%d\n", c.from, c.port);
        EXPECT_EQ(seam::log.find(want) != std::string::npos, !c.accepted) << seam::log;
        EXPECT_EQ(w.recoveries.size(), c.accepted ? 1u : 0u);
        // Doubles as a probe for A's lock on the same range: C is denied as long as it stands and
        // granted once an accepted notification has dropped it.
        EXPECT_EQ(lock(HOST_C, 1, 30, 0, 99, false), c.accepted ? nlm_granted : nlm_denied);
    }
    EXPECT_EQ(w.recoveries[0].first, client_side);
    EXPECT_EQ(w.recoveries[0].second, 7u);
    EXPECT_EQ(lw::host_refs(), 0);
}

TEST_F(LockdServer, DebugTracesUseTheirBits)
{
    nlm_debug = NLMDBG_CLIENT;
    request r(HOST_A);
    args t(1, 10, 0, 99);
    // Only the log matters here, so the status is not looked at.
    call(nlm_srv_test, r, t);
    EXPECT_NE(seam::log.find("lockd: TEST          called\nlockd: TEST          status 0 vers 1\n"),
              std::string::npos)
        << seam::log;
    EXPECT_EQ(seam::log.find("nlm_file_lookup"), std::string::npos);
    seam::log.clear();
    nlm_debug = NLMDBG_SVCSUBS;
    // No lock keeps the file, so each TEST creates and closes it anew and both messages appear
    // again. 08:01 is the device number that fake_fopen gives its inodes.
    call(nlm_srv_test, r, t);
    EXPECT_NE(seam::log.find("lockd: creating file for ("), std::string::npos) << seam::log;
    EXPECT_NE(seam::log.find("lockd: closing file 08:01/"), std::string::npos) << seam::log;
}

} // namespace
