// The lock manager's client against scripted answers: what every call
// carries, the statuses and RPC errors as the caller sees them, a blocked
// lock woken by GRANTED or ended by a signal, the exiting process's unlock,
// the GRANTED matching, reboot notices and the reclaimer, and the grant
// arguments the server sends.
#include <gtest/gtest.h>

#include <cstring>

#include "client_world.h"

using cw::w;

namespace {

// Drives the client through its lock, grant, recovery and reclaim entry points and then checks the
// results, the recorded calls, the lock's flags and the log. The fixture resets the shared world
// before each test. Scripted answers are used in order, and the sleep hook plays events that
// arrive during a wait. An asynchronous call stays open until the test runs its recorded
// completion, unless inline completion is switched on. A host count back at 1 and no allocations
// left show that references and records were returned.
u32 cookie_of(const nlm_call_args& a)
{
    u32 v;
    std::memcpy(&v, a.cookie.data, 4);
    return v;
}

struct ClntTest : ::testing::Test {
    void SetUp() override { cw::reset(); }
};

TEST_F(ClntTest, EveryCallCarriesCookieStateCallerOwnerAndHandle)
{
    file_lock fl = cw::lock(F_WRLCK, 100, 109);
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_GETLK, &fl), 0);
    ASSERT_EQ(w.calls.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const nlm_call_args& a = w.calls[i].args;
        EXPECT_EQ(a.cookie.len, 4u);
        // New requests number their cookies upwards by one. A request sent again keeps its old
        // number, as the blocked-lock tests show.
        EXPECT_EQ(cookie_of(a), cookie_of(w.calls[0].args) + i) << "one cookie a call";
        EXPECT_EQ(a.state, 7);
        EXPECT_STREQ(a.lock.caller, "tamro");
        // The owner text is the process id and the node name joined by an at sign, here from pid
        // 42 set in reset.
        EXPECT_EQ(w.calls[i].owner, "42@tamro");
        EXPECT_EQ(std::memcmp(&a.lock.fh, &w.fh, sizeof w.fh), 0);
        EXPECT_EQ(a.lock.fl.fl_pid, 42);
        EXPECT_EQ(a.lock.fl.fl_start, 100);
        EXPECT_EQ(a.lock.fl.fl_end, 109);
        EXPECT_EQ(a.reclaim, 0);
    }
    EXPECT_EQ(w.calls[0].proc, (u32)NLMPROC_LOCK);
    EXPECT_EQ(w.calls[0].args.block, 0);
    EXPECT_EQ(w.calls[1].proc, (u32)NLMPROC_TEST);
    EXPECT_EQ(fl.fl_lmdata.flags & NLM_LOCK_GRANTED, (unsigned long)NLM_LOCK_GRANTED);
    EXPECT_EQ(w.host.count, 1u) << "every lookup released";
}

TEST_F(ClntTest, StatusesAndRpcErrorsAsTheCallerSeesThem)
{
    // Each answer holds an RPC error, a server status and a holder. An unreachable server looks to
    // the caller like a lock held by someone else, -EAGAIN, while a status the client does not
    // expect becomes -ENOLCK with a log line. The last row is a command the client does not know.
    struct {
        int cmd;
        cw::answer a;
        int want;
        const char* logged;
    } cases[] = {
        {F_SETLK, {0, NLM_LCK_GRANTED, {}}, 0, ""},
        {F_SETLK, {0, NLM_LCK_DENIED, {}}, -EAGAIN, ""},
        {F_SETLK, {0, NLM_LCK_DENIED_NOLOCKS, {}}, -ENOLCK, ""},
        {F_SETLK, {0, 9, {}}, -ENOLCK, "<5>lockd: unexpected server status 9\n"},
        {F_GETLK, {0, NLM_LCK_BLOCKED, {}}, -ENOLCK, "<5>lockd: unexpected status NLM_BLOCKED\n"},
        {F_SETLK, {-ECONNREFUSED, 0, {}}, -EAGAIN, ""},
        {F_SETLK, {-ETIMEDOUT, 0, {}}, -EAGAIN, ""},
        {F_SETLK, {-ENOTCONN, 0, {}}, -EAGAIN, ""},
        {F_SETLK, {-EPROTONOSUPPORT, 0, {}}, -EINVAL, ""},
        {F_SETLK, {-EIO, 0, {}}, -EIO, ""},
        {F_SETLK, {-ERESTARTSYS, 0, {}}, -ERESTARTSYS, ""},
        {F_SETLK + 100, {}, -EINVAL, ""},
    };
    for (auto& c : cases) {
        cw::reset();
        w.script = {c.a};
        file_lock fl = cw::lock(F_WRLCK, 0, OFFSET_MAX);
        EXPECT_EQ(nlmclnt_proc(&w.ino, c.cmd, &fl), c.want) << c.a.status << " " << c.a.error;
        // The whole log is compared, so a message in a row that expects silence also fails.
        EXPECT_EQ(seam::log, c.logged);
    }
    // interrupted: a pending signal turns the restart into EINTR
    cw::reset();
    w.script = {{-ERESTARTSYS, 0, {}}};
    // The same RPC error stayed -ERESTARTSYS in the table above. Only the pending signal makes the
    // difference.
    cw::raise_signal();
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -EINTR);
}

TEST_F(ClntTest, ATestReportsTheHolderOrAnUnlockedRange)
{
    // The holder's range 5 to 14 overlaps the 0 to 9 asked for, but is not equal to it, so the
    // checks can tell the holder's values from the caller's.
    file_lock holder = cw::lock(F_RDLCK, 5, 14, 77);
    w.script = {{0, NLM_LCK_DENIED, holder}, {0, NLM_LCK_GRANTED, {}}};
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    // A denied test is still a successful query: the call returns 0 and the caller's lock is
    // overwritten with the holder.
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.fl_type, F_RDLCK);
    EXPECT_EQ(fl.fl_pid, 77);
    EXPECT_EQ(fl.fl_start, 5);
    EXPECT_EQ(fl.fl_end, 14);
    // The first query replaced type, pid and range, so the request is built again.
    fl = cw::lock(F_WRLCK, 0, 9);
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.fl_type, F_UNLCK);
    EXPECT_EQ(w.monitors, 0) << "a test needs no monitor";
}

TEST_F(ClntTest, TheFirstLockMonitorsTheServer)
{
    // Without the monitored flag the client has to ask the status monitor first. The fake sets the
    // flag on success, which is why the second lock adds no further attempt.
    w.host.flags = 0;
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    EXPECT_EQ(w.monitors, 1);
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    EXPECT_EQ(w.monitors, 1);
    w.host.flags = 0;
    w.monitor_result = -EIO;
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -ENOLCK);
    EXPECT_EQ(seam::log, "<5>lockd: failed to monitor 10.99.0.1\n");
    // Still the two earlier calls: when monitoring fails, the lock request is not sent.
    EXPECT_EQ(w.calls.size(), 2u);
}

TEST_F(ClntTest, UnlocksSynchronouslyOrForAnExitingProcessInRpciod)
{
    file_lock fl = cw::lock(F_UNLCK, 0, 9);
    // Marks the lock as held, so that the check after the unlock can see the flag being cleared.
    fl.fl_lmdata.flags = NLM_LOCK_GRANTED;
    w.script = {{0, NLM_LCK_GRANTED, {}}, {0, NLM_LCK_DENIED_NOLOCKS, {}}, {0, NLM_LCK_DENIED, {}}};
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    EXPECT_EQ(fl.fl_lmdata.flags & NLM_LOCK_GRANTED, 0ul);
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLKW, &fl), -ENOLCK);
    // Both refusals give -ENOLCK, but only the plain denial is logged as unexpected.
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -ENOLCK);
    EXPECT_EQ(seam::log, "lockd: unexpected unlock status: 1\n");
    ASSERT_EQ(w.calls.size(), 3u);
    EXPECT_FALSE(w.calls[0].async);

    // exiting: every signal blocked while it starts, a heap record, the
    // host kept for the completion
    w.task.flags |= PF_EXITING;
    // With one signal blocked beforehand, restoring the old set can be told apart from merely
    // clearing it.
    sig_add(&w.task.blocked, SIGINT);
    signal_set before = w.task.blocked;
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    ASSERT_EQ(w.calls.size(), 4u);
    // This refers to an element of w.calls, and the next recorded call may move the elements. It
    // is used only before that.
    const cw::sent& s = w.calls[3];
    EXPECT_TRUE(s.async);
    EXPECT_EQ(s.proc, (u32)NLMPROC_UNLOCK);
    for (unsigned word : s.blocked.sig)
        EXPECT_EQ(word, ~0u);
    EXPECT_EQ(std::memcmp(&w.task.blocked, &before, sizeof before), 0) << "restored";
    // One reference is the test's and the other belongs to the call still under way.
    EXPECT_EQ(w.host.count, 2u);
    EXPECT_EQ(w.allocs, 1);

    // its completion: an RPC error sends it again; then it ends
    auto* task = new rpc_task{};
    task->call_data = s.call;
    task->status = -EIO;
    // On an RPC error the completion binds the host again and restarts the call. Task and record
    // stay alive, which lets the same task be completed a second time below.
    s.done(task);
    EXPECT_EQ(w.restarts, 1);
    EXPECT_EQ(w.rebinds, 1);
    task->status = 0;
    s.call->res.status = NLM_LCK_GRANTED;
    // This time the completion ends the call: it releases the task, the record and the host
    // reference, so neither the task nor the record may be used after it.
    s.done(task);
    EXPECT_EQ(w.host.count, 1u);
    EXPECT_EQ(w.allocs, 0);

    // a failed start frees the record; a host never monitored sends nothing
    w.async_result = -EIO;
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -EIO);
    EXPECT_EQ(w.allocs, 0);
    EXPECT_EQ(w.host.count, 1u) << "the completion's reference given back";
    w.host.flags = 0;
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -ENOLCK);
    // The failed start was still recorded as the fifth call. The count stays there, so the
    // unmonitored host caused no sixth.
    EXPECT_EQ(w.calls.size(), 5u);
    EXPECT_EQ(w.allocs, 0);
}

// The server's completion of a message it sends: the host and the record
// go with the task.
void message_done(rpc_task* task)
{
    auto* call = static_cast<nlm_call*>(task->call_data);
    // The host is released before the record is freed, because rpc_free wipes the record and the
    // host pointer with it.
    nlm_release_host(call->host);
    rpc_release_task(task);
    rpc_free(call);
}

TEST_F(ClntTest, ACallThatEndsInsideItsStartLeavesItsRecordAndHostToTheCompletion)
{
    // a message needing no answer, sent or failed at once: started either
    // way, for its completion has freed the record
    for (int ended : {0, -EIO}) {
        cw::reset();
        w.async_inline = true;
        w.inline_status = ended;
        nlm_call* call = nlmclnt_alloc_call();
        call->flags = RPC_TASK_ASYNC;
        call->host = &w.host;
        w.host.count++; // the sender's
        // The result is 0 even when the call ended in -EIO: that status goes to the completion.
        // The record is already freed on return, so it must not be touched here.
        EXPECT_EQ(nlmclnt_async_call(call, NLMPROC_GRANTED_MSG, message_done), 0) << ended;
        EXPECT_EQ(w.allocs, 0);
        // The count goes from 1 to 2 for the sender, to 3 for the call, back to 2 in the
        // completion and to 1 here.
        nlm_release_host(&w.host);
        EXPECT_EQ(w.host.count, 1u) << ended;
    }
    // an exiting process's unlock answered at once
    cw::reset();
    w.async_inline = true;
    w.task.flags |= PF_EXITING;
    file_lock fl = cw::lock(F_UNLCK, 0, 9);
    // The unlock's completion runs before the start returns, so the client has to leave the record
    // and the host reference alone afterwards.
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    EXPECT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.allocs, 0);
    EXPECT_EQ(w.host.count, 1u);
}

TEST_F(ClntTest, ABlockedLockWokenByGrantedIsSentAgainWithItsCookie)
{
    file_lock fl = cw::lock(F_WRLCK, 100, 109);
    w.script = {{0, NLM_LCK_BLOCKED, {}}, {0, NLM_LCK_GRANTED, {}}};
    u32 answer = 0;
    // The hook runs inside the client's sleep, the one moment when its wait is linked into
    // nlmclnt_blocked and a GRANTED can find it.
    w.on_sleep = [&] {
        ASSERT_NE(nlmclnt_blocked, nullptr);
        nlm_lock granted{};
        granted.fl = cw::lock(F_WRLCK, 100, 109);
        answer = nlmclnt_grant(&granted);
    };
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLKW, &fl), 0);
    EXPECT_EQ(answer, nlm_granted);
    // Exactly one sleep, of the usual length. The grant changes the wait's status, and the client
    // then asks the server again instead of taking the lock as its own.
    EXPECT_EQ(w.sleeps, std::vector<long>{NLM_CLNT_BLOCK_WAIT});
    ASSERT_EQ(w.calls.size(), 2u);
    EXPECT_EQ(w.calls[0].args.block, 1);
    // The same cookie marks the second LOCK as a repeat of the first request.
    EXPECT_EQ(cookie_of(w.calls[1].args), cookie_of(w.calls[0].args));
    EXPECT_EQ(nlmclnt_blocked, nullptr) << "the wait unlinked";
    EXPECT_EQ(fl.fl_lmdata.flags & NLM_LOCK_GRANTED, (unsigned long)NLM_LOCK_GRANTED);
}

TEST_F(ClntTest, GrantedMatchesPidStartEndAndType)
{
    // The waiting lock is a write lock of pid 42 on 100 to 109. A grant of type F_UNLCK matches as
    // well as the exact type, while a read lock, another pid or another start or end is refused.
    struct {
        int type, pid;
        long start, end;
        u32 want;
    } cases[] = {
        {F_WRLCK, 42, 100, 109, nlm_granted}, {F_UNLCK, 42, 100, 109, nlm_granted},
        {F_RDLCK, 42, 100, 109, nlm_denied},  {F_WRLCK, 43, 100, 109, nlm_denied},
        {F_WRLCK, 42, 101, 109, nlm_denied},  {F_WRLCK, 42, 100, OFFSET_MAX, nlm_denied},
    };
    file_lock waiting = cw::lock(F_WRLCK, 100, 109);
    // The wait is built on the stack and linked in by hand, so the matching is tested without a
    // sleeping call.
    nlm_wait wait{};
    wait.lock = &waiting;
    for (auto& c : cases) {
        // A match turns the status into granted, so it is put back to blocked before each row.
        wait.status = NLM_LCK_BLOCKED;
        nlmclnt_blocked = &wait;
        nlm_lock granted{};
        granted.fl = cw::lock(c.type, c.start, c.end, c.pid);
        int woken = w.wakeups;
        EXPECT_EQ(nlmclnt_grant(&granted), c.want) << c.type << " " << c.pid << " " << c.start << "-" << c.end;
        EXPECT_EQ(wait.status, c.want == nlm_granted ? (u32)NLM_LCK_GRANTED : (u32)NLM_LCK_BLOCKED);
        // The counter keeps growing across rows, so only the increase is checked: one wake-up for
        // a match and none for a refusal.
        EXPECT_EQ(w.wakeups - woken, c.want == nlm_granted ? 1 : 0);
    }
    // Unlinks the local wait before it goes out of scope. It also sets up the last case, a grant
    // that finds an empty list.
    nlmclnt_blocked = nullptr;
    nlm_lock granted{};
    granted.fl = cw::lock(F_WRLCK, 100, 109);
    EXPECT_EQ(nlmclnt_grant(&granted), nlm_denied) << "nobody waits";
}

TEST_F(ClntTest, ASignalDuringTheWaitCancelsTheRequestUnlessTheServerRebooted)
{
    for (bool rebooted : {false, true}) {
        cw::reset();
        file_lock fl = cw::lock(F_WRLCK, 0, 9);
        w.script = {{0, NLM_LCK_BLOCKED, {}}};
        // Both events happen during the sleep. The changed reboot count tells the client that the
        // server has forgotten the blocked request, so there is nothing to cancel.
        w.on_sleep = [&] {
            cw::raise_signal();
            if (rebooted)
                w.host.reboot_count++;
        };
        EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLKW, &fl), -ERESTARTSYS);
        EXPECT_EQ(w.sleeps.size(), 1u) << "the signal does not end the wait early";
        // The LOCK alone after a reboot, otherwise the LOCK followed by its CANCEL.
        ASSERT_EQ(w.calls.size(), rebooted ? 1u : 2u);
        if (rebooted)
            continue;
        const cw::sent& cancel = w.calls[1];
        EXPECT_TRUE(cancel.async);
        EXPECT_EQ(cancel.proc, (u32)NLMPROC_CANCEL);
        EXPECT_EQ(cancel.args.lock.fl.fl_start, 0);
        // The cancel is a request of its own and takes a fresh cookie.
        EXPECT_GT(cookie_of(cancel.args), cookie_of(w.calls[0].args));
        // the server has no locks: sent again after 3000 ticks; then done
        auto* task = new rpc_task{};
        task->call_data = cancel.call;
        // With this status the completion restarts the call but replaces the restart's action with
        // one that delays first.
        cancel.call->res.status = NLM_LCK_DENIED_NOLOCKS;
        cancel.done(task);
        EXPECT_EQ(w.restarts, 1);
        ASSERT_NE(task->action, nullptr);
        // Runs the action the completion left in the task, which must ask for the delay and not
        // send at once.
        task->action(task);
        EXPECT_EQ(w.delays, 1);
        EXPECT_EQ(task->timeout, (u32)NLM_CLNT_BLOCK_WAIT);
        // A status the completion does not know is logged and ends the call, so the record and the
        // host reference are returned.
        cancel.call->res.status = 7;
        cancel.done(task);
        EXPECT_EQ(seam::log, "<5>lockd: weird return 7 for CANCEL call\n");
        EXPECT_EQ(w.allocs, 0);
        EXPECT_EQ(w.host.count, 1u);
    }
}

TEST_F(ClntTest, TheGracePeriodIsWaitedOutExceptByAReclaim)
{
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    w.script = {{0, NLM_LCK_DENIED_GRACE_PERIOD, {}}, {0, NLM_LCK_GRANTED, {}}};
    // Even the non-blocking command waits out the grace period: it sleeps once and sends the same
    // request again.
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    EXPECT_EQ(w.sleeps, std::vector<long>{NLM_CLNT_GRACE_WAIT});
    EXPECT_EQ(w.calls.size(), 2u);

    w.script = {{0, NLM_LCK_DENIED_GRACE_PERIOD, {}}};
    // A reclaim is what the grace period exists for, so a refusal on that ground is not waited
    // out. It fails at once with -ENOLCK.
    EXPECT_EQ(nlmclnt_reclaim(&w.host, &fl), -ENOLCK);
    EXPECT_EQ(seam::log, "<4>lockd: spurious grace period reject?!\n"
                         "<4>lockd: failed to reclaim lock for pid 42 (errno -46, status 4)\n");
}

TEST_F(ClntTest, RebootNoticesStartOneReclaimer)
{
    // A state number different from the stored one means a reboot. Here 1 becomes 3.
    w.host.nsm_state = 1;
    nlmclnt_recovery(&w.host, 3);
    EXPECT_EQ(w.threads, 1);
    EXPECT_EQ(w.thread_arg, &w.host);
    // The flags are compared as a whole: the host is being reclaimed and no longer counts as
    // monitored. The fake starts no thread, so this state holds until the end of the case.
    EXPECT_EQ(w.host.flags, (u32)NLM_HOST_RECLAIMING);
    EXPECT_EQ(w.host.nsm_state, 3u);
    EXPECT_EQ(w.host.reboot_count, 1u);
    EXPECT_EQ(w.host.count, 2u) << "the reclaimer's reference";

    nlmclnt_recovery(&w.host, 3);
    EXPECT_EQ(w.host.reboot_count, 1u) << "the same state again changes nothing";
    EXPECT_EQ(seam::log, "");

    // The flag is set again to show that a notice arriving during a reclaim also clears it. The
    // new state and reboot are noted, but no second thread is started and no further reference
    // taken.
    w.host.flags |= NLM_HOST_MONITORED;
    nlmclnt_recovery(&w.host, 5);
    EXPECT_EQ(seam::log, "<4>lockd: Uh-oh! Interfering reclaims for host 10.99.0.1");
    EXPECT_EQ(w.host.flags, (u32)NLM_HOST_RECLAIMING);
    EXPECT_EQ(w.host.nsm_state, 5u);
    EXPECT_EQ(w.host.reboot_count, 2u);
    EXPECT_EQ(w.threads, 1);

    // no thread to be had: nothing is left waiting for one
    cw::reset();
    w.thread_result = -ENOMEM;
    nlmclnt_recovery(&w.host, 3);
    // Left set, this flag would keep later calls waiting for a reclaim that nobody carries out.
    EXPECT_EQ(w.host.flags & NLM_HOST_RECLAIMING, 0u);
    EXPECT_EQ(w.host.count, 1u);
}

TEST_F(ClntTest, TheReclaimerSendsTheGrantedLocksOfThatServer)
{
    // Builds a second mounted file system whose transport leads to another address. Its locks sit
    // in the same global table, so the reclaimer has to tell the servers apart.
    super_block other_sb{};
    rpc_clnt other_clnt{};
    rpc_xprt other_xprt{};
    other_xprt.addr.sin_addr.s_addr = rpc_htonl(0x0a630009);
    other_clnt.xprt = &other_xprt;
    other_sb.s_magic = NFS_SUPER_MAGIC;
    NFS_SB(&other_sb)->client = &other_clnt;
    inode other_ino{};
    other_ino.i_sb = &other_sb;
    dentry other_d{};
    other_d.d_inode = &other_ino;
    other_d.d_fsdata = &w.fh;
    filp other_file{};
    other_file.f_dentry = &other_d;

    // Locks stamped with state 0 date from before this reboot. One stamped 1 was granted after it
    // and needs no reclaim.
    w.host.reboot_count = 1;
    w.host.flags = NLM_HOST_RECLAIMING;
    file_lock locks[5];
    locks[0] = cw::lock(F_WRLCK, 0, 9, 50);   // reclaimed
    locks[1] = cw::lock(F_RDLCK, 20, 29, 51); // not granted
    locks[2] = cw::lock(F_WRLCK, 40, 49, 52); // granted since the reboot
    locks[3] = cw::lock(F_WRLCK, 60, 69, 53); // another server's
    locks[4] = cw::lock(F_RDLCK, 80, 89, 54); // reclaimed
    locks[3].fl_file = &other_file;
    for (int i = 0; i < 5; i++) {
        locks[i].fl_lmdata.flags = i == 1 ? 0 : NLM_LOCK_GRANTED;
        locks[i].fl_lmdata.state = i == 2 ? 1 : 0;
        locks[i].fl_nextlink = i < 4 ? &locks[i + 1] : nullptr;
    }
    file_lock_table = &locks[0];
    // Two answers for the two locks that qualify: the first is got back and the last is refused.
    w.script = {{0, NLM_LCK_GRANTED, {}}, {0, NLM_LCK_DENIED, {}}};
    file_lock waiting = cw::lock(F_WRLCK, 100, 109);
    nlm_wait wait{};
    wait.lock = &waiting;
    wait.host = &w.host;
    wait.status = NLM_LCK_BLOCKED;
    nlmclnt_blocked = &wait;
    // The second reference stands for the one nlmclnt_recovery takes for the reclaimer, which
    // gives it back when it ends.
    w.host.count = 2;
    // A pid unlike that of any lock shows where each number comes from: the owner text uses the
    // running process, 9, while the lock itself keeps its holder's pid, 50 or 54.
    w.task.pid = 9;

    EXPECT_EQ(nlmclnt_reclaimer(&w.host), 0);
    ASSERT_EQ(w.calls.size(), 2u);
    int pids[] = {50, 54};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(w.calls[i].proc, (u32)NLMPROC_LOCK);
        EXPECT_EQ(w.calls[i].args.reclaim, 1);
        EXPECT_EQ(w.calls[i].args.lock.fl.fl_pid, pids[i]);
        EXPECT_EQ(w.calls[i].owner, "9@tamro") << "the reclaimer's own";
    }
    EXPECT_EQ(w.monitors, 1) << "watched again before the first reclaim";
    EXPECT_EQ(w.host.flags, (u32)NLM_HOST_MONITORED);
    EXPECT_EQ(locks[0].fl_lmdata.flags, (unsigned long)NLM_LOCK_GRANTED) << "got back";
    // A lock got back is stamped with the current reboot count, so it would not be reclaimed twice
    // for one reboot.
    EXPECT_EQ(locks[0].fl_lmdata.state, 1ul);
    EXPECT_EQ(locks[4].fl_lmdata.flags, 0ul) << "refused: no longer held";
    EXPECT_EQ(seam::log, "<4>lockd: failed to reclaim lock for pid 54 (errno 0, status 1)\n");
    EXPECT_EQ(locks[2].fl_lmdata.flags, (unsigned long)NLM_LOCK_GRANTED);
    EXPECT_EQ(locks[3].fl_lmdata.flags, (unsigned long)NLM_LOCK_GRANTED);
    EXPECT_EQ(w.host.flags & NLM_HOST_RECLAIMING, 0u);
    EXPECT_EQ(wait.status, (u32)NLM_LCK_DENIED_GRACE_PERIOD) << "the waiter sends its LOCK again";
    EXPECT_EQ(w.host.count, 1u);
    // The lockd use the reclaimer takes while it runs has been given back.
    EXPECT_EQ(w.lockd_users, 0);
    // lockd waits for no child: the orphans' reaper has it
    EXPECT_EQ(w.task.parent, &w.reaper);
    EXPECT_EQ(w.task.birth_parent, &w.reaper);
    EXPECT_EQ(w.task.exit_signal, SIGCHLD);
    EXPECT_EQ(w.reaper.youngest_child, &w.task);
    EXPECT_EQ(w.lockd.youngest_child, nullptr);
    nlmclnt_blocked = nullptr;
}

TEST_F(ClntTest, AReclaimedLockIsUnlockedAtTheServerAndReclaimedAfterEachReboot)
{
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    // The lock is obtained from the server in the normal way, so its flags and state are the
    // client's own and not set by hand.
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    file_lock_table = &fl;
    for (u32 state : {3u, 5u}) {
        nlmclnt_recovery(&w.host, state);
        // The notice drops the monitored flag, so each reclaimer has to ask the monitor again.
        // This gives the two attempts counted below.
        EXPECT_EQ(w.host.flags & NLM_HOST_MONITORED, 0u);
        // Runs the reclaimer with the argument the fake kernel_thread saved, in place of a real
        // thread.
        nlmclnt_reclaimer(w.thread_arg);
        EXPECT_EQ(w.calls.back().args.reclaim, 1) << state;
        EXPECT_EQ(w.calls.back().proc, (u32)NLMPROC_LOCK);
        EXPECT_EQ(fl.fl_lmdata.state, w.host.reboot_count);
    }
    // One original LOCK plus one reclaim for each of the two reboots.
    EXPECT_EQ(w.calls.size(), 3u) << "one reclaim a reboot";
    EXPECT_EQ(w.monitors, 2);
    // The unlock works on a copy. The lock in the table keeps its granted flag and is therefore
    // reclaimed once more in the last step.
    file_lock unlock = fl;
    unlock.fl_type = F_UNLCK;
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &unlock), 0);
    ASSERT_EQ(w.calls.size(), 4u);
    EXPECT_EQ(w.calls.back().proc, (u32)NLMPROC_UNLOCK);
    EXPECT_EQ(w.host.count, 1u);
    EXPECT_EQ(seam::log, "");

    // no monitor to be had: the reclaim still goes, and says so
    nlmclnt_recovery(&w.host, 7);
    w.monitor_result = -EIO;
    nlmclnt_reclaimer(w.thread_arg);
    // A failed monitor stops a new lock, but not a reclaim, which is sent as the fifth call.
    EXPECT_EQ(w.calls.size(), 5u);
    EXPECT_EQ(seam::log, "<5>lockd: failed to monitor 10.99.0.1\n");
}

TEST_F(ClntTest, ABlockedLockNeverGrantedIsSentAgainEveryWait)
{
    file_lock fl = cw::lock(F_WRLCK, 100, 109);
    // No hook is set, so no GRANTED arrives and each sleep simply ends. Three blocked answers mean
    // three waits before the fourth LOCK succeeds.
    w.script = {{0, NLM_LCK_BLOCKED, {}}, {0, NLM_LCK_BLOCKED, {}}, {0, NLM_LCK_BLOCKED, {}}, {0, NLM_LCK_GRANTED, {}}};
    ASSERT_EQ(nlmclnt_proc(&w.ino, F_SETLKW, &fl), 0);
    EXPECT_EQ(w.sleeps, std::vector<long>(3, NLM_CLNT_BLOCK_WAIT));
    ASSERT_EQ(w.calls.size(), 4u);
    for (const cw::sent& c : w.calls) {
        EXPECT_EQ(c.proc, (u32)NLMPROC_LOCK);
        EXPECT_EQ(c.args.block, 1);
        // All four are one request to the server, so they share one cookie.
        EXPECT_EQ(cookie_of(c.args), cookie_of(w.calls[0].args));
    }
    EXPECT_EQ(nlmclnt_blocked, nullptr);
    EXPECT_EQ(fl.fl_lmdata.flags & NLM_LOCK_GRANTED, (unsigned long)NLM_LOCK_GRANTED);
}

TEST_F(ClntTest, CallsWaitWhileTheirServerIsReclaimed)
{
    w.host.flags |= NLM_HOST_RECLAIMING;
    // Ends the reclaim while the client sleeps. Without this the call would find the host still
    // busy and go back to sleep.
    w.on_sleep = [] { w.host.flags &= ~NLM_HOST_RECLAIMING; };
    file_lock fl = cw::lock(F_WRLCK, 0, 9);
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), 0);
    // The fake notes an untimed sleep as 0, so this wait has no time limit and relies on a wake-up
    // or a signal.
    EXPECT_EQ(w.sleeps, std::vector<long>{0});
    EXPECT_EQ(w.calls.size(), 1u);

    w.host.flags |= NLM_HOST_RECLAIMING;
    // Here the reclaim goes on and a signal arrives instead. The call gives up with -EINTR, and
    // the count of calls stays at one because nothing was sent.
    w.on_sleep = [] { cw::raise_signal(); };
    EXPECT_EQ(nlmclnt_proc(&w.ino, F_SETLK, &fl), -EINTR);
    EXPECT_EQ(w.calls.size(), 1u);
}

TEST_F(ClntTest, GrantArgumentsKeepAShortOwnerInTheCallAndALongOneApart)
{
    // One owner well within the limit, one exactly at it and one beyond, so the boundary itself is
    // covered.
    for (size_t len : {size_t(8), size_t(NLM_OWNER_LEN), size_t(100)}) {
        cw::reset();
        std::string owner(len, 'o');
        nlm_lock l{};
        l.caller = const_cast<char*>("peer");
        l.fh = w.fh;
        l.oh.len = (u32)len;
        l.oh.data = reinterpret_cast<u8*>(owner.data());
        l.fl = cw::lock(F_WRLCK, 0, 9, 77);
        nlm_call call{};
        // Filling the cookie with ones first shows that the bytes behind its four-byte value are
        // really cleared.
        std::memset(call.args.cookie.data, 0xff, sizeof call.args.cookie.data);
        ASSERT_EQ(nlmclnt_setgrantargs(&call, &l), 1);
        EXPECT_EQ(call.args.cookie.len, 4u);
        // The OR is 0 only if both the first and the last of the four bytes behind the value are
        // 0.
        EXPECT_EQ(call.args.cookie.data[4] | call.args.cookie.data[7], 0);
        EXPECT_STREQ(call.args.lock.caller, "tamro");
        EXPECT_EQ(call.args.lock.fl.fl_pid, 77);
        // An owner of up to NLM_OWNER_LEN bytes must sit in the call's own array, and a longer one
        // must be elsewhere.
        EXPECT_EQ(call.args.lock.oh.data == reinterpret_cast<u8*>(call.owner), len <= NLM_OWNER_LEN);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(call.args.lock.oh.data), call.args.lock.oh.len), owner);
        // This has to work for both kinds of owner: a separate one is freed, while the array
        // inside the call must not be passed to kfree.
        nlmclnt_freegrantargs(&call);
        EXPECT_EQ(w.allocs, 0);
    }
}

} // namespace
