// Signals and capabilities (signal_host.h): sending with its
// origin and permission rules, the record queue and its limit, blocking,
// the pending flag, the signal calls, and capable, capget and capset.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <abi/errno.h>

#include "signal_host.h"

// ---- Fixture: a small task list ----------------------------------------------

namespace {

// Faults: an address in the unmapped first page.
void* const BAD = reinterpret_cast<void*>(0x10);

// Bundles a task with a private action table, so changing a handler in one task leaves the others
// alone. Tasks are allocated one by one because the list links, sig and sigqueue_tail all hold
// addresses inside this object, so it must not move or be copied.
struct Task {
    task_struct t{};
    signal_action_table sig{};
};

// Each test starts with an empty circular task list and one caller, pid 100 with uid 1000, as
// current. SetUp puts the shared kernel globals back by hand, since they outlive the fixture
// object. TearDown then checks that the test gave back its queue records and left interrupts on.
class Signals : public ::testing::Test {
protected:
    // Owns the tasks that make() creates. They stay allocated until TearDown, even when a test has
    // finished with one, because the task list still links them.
    std::vector<Task*> tasks;

    void SetUp() override
    {
        // Comes before the rest so that the values set below are the ones a test starts with.
        seam::reset();
        // This wipes the list links and sig as well, so both have to be filled in again before
        // make() can link a task.
        std::memset(&init_task_union, 0, sizeof init_task_union);
        // An empty circular list is the head pointing at itself. make() relies on that: the first
        // task's neighbours are both init_task.
        init_task.next_task = init_task.prev_task = &init_task;
        init_task.sig = &init_signals_table;
        nr_queued_signals = 0;
        // Put back for each test, because the limit test lowers it to 3 and the variable is shared
        // by all tests.
        max_queued_signals = MAX_QUEUED_SIGNALS;
        // Only an address that is not null. It points at an int, so nothing may read a kmem_cache
        // through it.
        signal_queue_cache = reinterpret_cast<kmem_cache*>(&cache_token);
        cap_bset = 0xffffffff;
        ks.slab_fails = false;
        ks.slab_live = 0;
        seam::log.clear();
        ks.woken.clear();
        ks.woken_irq_off = 0;
        ks.queue_wakes.clear();
        ks.sleeps.clear();
        ks.while_asleep = nullptr;
        seam::set_irqs(true);
        // Has to follow the list set-up, since make() links the new task before init_task. With
        // pgrp and session left out, the caller leads group 100 and session 100.
        seam::current_task = make(100, 1000);
    }

    void TearDown() override
    {
        // Signals still pending at the end of a test are no leak, so they are flushed first.
        // Whatever the counters show afterwards is a record that was lost or counted wrongly.
        for (Task* k : tasks)
            flush_signals(&k->t);
        EXPECT_EQ(ks.slab_live, 0) << "records leaked";
        // A test that sets this counter by hand must set it back to the true count before it ends,
        // or this check fails.
        EXPECT_EQ(nr_queued_signals, 0);
        EXPECT_TRUE(seam::irqs_on()) << "interrupts left disabled";
        for (Task* k : tasks)
            delete k;
    }

    // A task with its own action table, at the task-list tail.
    task_struct* make(int pid, uid_t uid, int pgrp = 0, int session = 0)
    {
        Task* k = new Task;
        task_struct* t = &k->t;
        t->pid = pid;
        // 0 stands for the task's own pid, as with session below, so a task leads its own group
        // unless the test names another.
        t->pgrp = pgrp ? pgrp : pid;
        t->session = session ? session : pid;
        t->uid = t->euid = t->suid = t->fsuid = uid;
        t->sig = &k->sig;
        // An empty queue has its tail pointing at the head link. A zeroed task has a null tail
        // instead, and appending through that would fault.
        t->sigqueue_tail = &t->sigqueue;
        t->parent = t->birth_parent = &init_task;
        // Inserts between the old tail and the head. The old tail's next_task must be set while
        // init_task.prev_task still names that tail, so the head's own link is changed last.
        t->prev_task = init_task.prev_task;
        t->next_task = &init_task;
        init_task.prev_task->next_task = t;
        init_task.prev_task = t;
        tasks.push_back(k);
        return t;
    }

    static bool pending(task_struct* t, int sig) { return sig_is_member(&t->pending, sig); }
    // Counts queued records, not pending bits. The two can differ: a signal posted without memory
    // has a bit and no record, and a discarded classic signal can leave a record with no bit.
    static int records(task_struct* t, int sig)
    {
        int n = 0;
        for (signal_queue* q = t->sigqueue; q; q = q->next)
            n += q->info.si_signo == sig;
        return n;
    }
    // Walks to the link that holds null and compares its address with the stored tail. It catches
    // a removal that unlinked the last record but left the tail pointing into it, where the next
    // append would be lost.
    static bool tail_ok(task_struct* t)
    {
        signal_queue** link = &t->sigqueue;
        while (*link)
            link = &(*link)->next;
        return t->sigqueue_tail == link;
    }
    // Takes the next signal the way delivery does.
    static int take(siginfo* info)
    {
        // Works on current, so a test first makes the receiving task current. It passes the
        // address of current->blocked itself, not a copy: with that mask a stray sigpending is
        // reported, while a separate mask stays silent, as the dequeue test shows.
        unsigned long f = local_irq_save();
        int sig = dequeue_signal(&current->blocked, info);
        local_irq_restore(f);
        return sig;
    }
    // Builds a record whose fields can be told apart from what the kernel would fill in: pid 4242
    // belongs to no task here, and value lets a test tell two records of one signal apart.
    static siginfo user_info(int sig, int code, int value)
    {
        siginfo i{};
        i.si_signo = sig;
        i.si_code = code;
        i.si_pid = 4242;
        i.si_value = value;
        // A different word in each slot makes a whole-record comparison fail if the copy is cut
        // short or words are shifted.
        for (int k = 0; k < 24; k++)
            i.si_rest[k] = 0x5a000000 + k;
        return i;
    }

    // The action table of init_task. As a member it is fresh for each test, and SetUp points
    // init_task.sig at it again.
    signal_action_table init_signals_table{};
    int cache_token = 0;
};

// ---- Signal numbers ----------------------------------------------------------

TEST_F(Signals, BadSignalNumbersAreRefusedEverywhere)
{
    task_struct* t = make(200, 1000);
    // 129 is one past the highest valid number, 128. The last value is the most negative int,
    // where negating or subtracting 1 would overflow, so the range check has to come before any
    // arithmetic.
    const int bad[] = {129, 130, -1, -9, -128, (int)0x80000000};
    for (int sig : bad) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(send_sig_info(sig, SEND_FROM_KERNEL, t), -EINVAL);
        EXPECT_EQ(send_sig_info(sig, SEND_FROM_USER, t), -EINVAL);
        EXPECT_EQ(force_sig_info(sig, SEND_FROM_KERNEL, t), -EINVAL);
        EXPECT_EQ(sys_kill(200, sig), -EINVAL);
        // SI_QUEUE is a code that a user may send, so the refusal below comes from the signal
        // number and not from the rule about codes.
        siginfo q = user_info(sig, SI_QUEUE, 0);
        EXPECT_EQ(sys_rt_sigqueueinfo(200, sig, (long)&q), -EINVAL);
        signal_action act{}, old{};
        EXPECT_EQ(set_signal_action(sig, &act, &old), -EINVAL);
        // Reading an action is refused as well as setting one, because either would index the
        // table with the bad number.
        EXPECT_EQ(set_signal_action(sig, nullptr, &old), -EINVAL);
        EXPECT_EQ(sys_rt_sigaction(sig, (long)&act, (long)&old, 16), -EINVAL);
    }
    // 0 is an action-less number as well.
    signal_action act{};
    // kill accepts 0 as a probe, but actions are stored at sig - 1, so 0 would index the slot
    // before the table.
    EXPECT_EQ(set_signal_action(0, &act, nullptr), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(0, 0, (long)&act, 16), -EINVAL);
    // After all the refused calls the target must be untouched: no pending bit, no flag and no
    // record.
    for (int w = 0; w < NSIG_WORDS; w++)
        EXPECT_EQ(t->pending.sig[w], 0u);
    EXPECT_EQ(t->sigpending, 0);
    EXPECT_EQ(t->sigqueue, nullptr);
}

TEST_F(Signals, SignalZeroProbesWithoutPostingAndHighestNumberWorks)
{
    task_struct* mine = make(200, 1000);
    task_struct* other = make(201, 2000);
    EXPECT_EQ(sys_kill(200, 0), 0);
    // The caller has uid 1000 and the target 2000, so a real signal would be refused too. That
    // makes the probe usable for asking whether a signal could be sent.
    EXPECT_EQ(sys_kill(201, 0), -EPERM) << "the probe checks permission";
    EXPECT_EQ(sys_kill(999, 0), -ESRCH);
    EXPECT_EQ(mine->sigpending, 0);
    EXPECT_EQ(mine->sigqueue, nullptr);
    EXPECT_EQ(other->sigqueue, nullptr);

    // 128 is the last valid number: top bit of the last word.
    EXPECT_EQ(sys_kill(200, 128), 0);
    // Bits count from signal 1: 128 - 1 = 127, which is word 127 / 32 = 3 and bit 127 % 32 = 31,
    // hence 0x80000000.
    EXPECT_EQ(mine->pending.sig[3], 0x80000000u);
    EXPECT_EQ(mine->sigpending, 1);
}

// ---- Origins and permissions -------------------------------------------------

TEST_F(Signals, OriginDecidesTheRecordedInformation)
{
    current->uid = 1000;
    task_struct* t = make(200, 1000);
    siginfo supplied = user_info(SIGRTMIN + 8, SI_QUEUE, 77);

    ASSERT_EQ(send_sig_info(SIGUSR1, SEND_FROM_USER, t), 0);
    ASSERT_EQ(send_sig_info(SIGUSR2, SEND_FROM_KERNEL, t), 0);
    ASSERT_EQ(send_sig_info(SIGRTMIN + 8, &supplied, t), 0);

    // take() reads current, so the receiver becomes current while its signals are collected. The
    // sends are already done by then, which is why the first record names pid 100.
    task_struct* me = current;
    seam::current_task = t;
    siginfo got;
    ASSERT_EQ(take(&got), SIGUSR1);
    EXPECT_EQ(got.si_code, SI_USER);
    EXPECT_EQ(got.si_pid, 100);
    EXPECT_EQ(got.si_uid, 1000u);
    EXPECT_EQ(got.si_errno, 0);

    // A signal from the kernel has no sending process, so pid and uid are 0 although the same task
    // was current when it was sent.
    ASSERT_EQ(take(&got), SIGUSR2);
    EXPECT_EQ(got.si_code, SI_KERNEL);
    EXPECT_EQ(got.si_pid, 0);
    EXPECT_EQ(got.si_uid, 0u);

    ASSERT_EQ(take(&got), SIGRTMIN + 8);
    EXPECT_EQ(std::memcmp(&got, &supplied, sizeof got), 0) << "a supplied record is kept whole";
    EXPECT_EQ(take(&got), 0);
    seam::current_task = me;
}

// A user's signal passes when the sender's real or effective uid equals the target's real or saved
// uid. Failing that, CAP_KILL lets it through, and so does SIGCONT within one session. A record
// with a positive code counts as coming from the kernel and skips these checks; one with a
// negative code is checked like a user's.
TEST_F(Signals, PermissionRules)
{
    struct Case {
        const char* what;
        // The sender and target ids are picked so that one pair matches at a time. In "effective
        // uid meets saved uid", sender 1/3 meets target 2/3 only through 3.
        uid_t sender_uid, sender_euid;
        uid_t target_uid, target_suid;
        int sig;
        int origin; // 0 user, 1 kernel, 2 record with code -1, 3 record with code 1
        bool kill_cap;
        bool same_session;
        int expect;
    } cases[] = {
        {"other user", 1, 1, 2, 2, SIGTERM, 0, false, false, -EPERM},
        {"effective uid meets real uid", 1, 2, 2, 3, SIGTERM, 0, false, false, 0},
        {"effective uid meets saved uid", 1, 3, 2, 3, SIGTERM, 0, false, false, 0},
        {"real uid meets saved uid", 3, 1, 2, 3, SIGTERM, 0, false, false, 0},
        {"real uid meets real uid", 2, 1, 2, 3, SIGTERM, 0, false, false, 0},
        {"kill capability", 1, 1, 2, 2, SIGTERM, 0, true, false, 0},
        {"SIGCONT in the session", 1, 1, 2, 2, SIGCONT, 0, false, true, 0},
        {"SIGCONT outside the session", 1, 1, 2, 2, SIGCONT, 0, false, false, -EPERM},
        {"other signal in the session", 1, 1, 2, 2, SIGTERM, 0, false, true, -EPERM},
        {"from the kernel", 1, 1, 2, 2, SIGTERM, 1, false, false, 0},
        {"user record", 1, 1, 2, 2, SIGTERM, 2, false, false, -EPERM},
        {"kernel record", 1, 1, 2, 2, SIGTERM, 3, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session is the caller's or the target's own 300. That is all that separates the two
        // SIGCONT rows.
        task_struct* t = make(300, c.target_uid, 0, c.same_session ? current->session : 300);
        // make() sets all four ids to the same uid, so the saved uid has to be changed afterwards.
        t->suid = c.target_suid;
        t->sig->action[SIGCONT - 1].sa_handler = 0x1000; // caught, so it is recorded
        current->uid = c.sender_uid;
        current->euid = c.sender_euid;
        current->cap_effective = c.kill_cap ? 1u << CAP_KILL : 0;
        // Cleared for each row, so the PF_SUPERPRIV check below sees this send only.
        current->flags = 0;
        siginfo rec = user_info(c.sig, c.origin == 2 ? -1 : 1, 0);
        // The first two origins are special pointer values and not real records. rec is passed
        // only for origins 2 and 3, where its code decides the treatment.
        siginfo* info = c.origin == 0 ? SEND_FROM_USER : c.origin == 1 ? SEND_FROM_KERNEL : &rec;
        EXPECT_EQ(send_sig_info(c.sig, info, t), c.expect);
        EXPECT_EQ(pending(t, c.sig), c.expect == 0);
        // The capability counts as used only when it was what let the signal through.
        EXPECT_EQ((current->flags & PF_SUPERPRIV) != 0, c.kill_cap);
        flush_signals(t);
        t->pid = -1; // out of the way of the next case
    }
}

TEST_F(Signals, KillCapabilityMustAlsoBeInTheBoundingSet)
{
    task_struct* t = make(200, 2000);
    current->uid = current->euid = 1;
    current->cap_effective = 1u << CAP_KILL;
    // The uids do not match and cap_effective holds CAP_KILL, so the bounding set alone decides
    // here. The refused attempt must not mark the privilege as used.
    cap_bset = ~(1u << CAP_KILL);
    EXPECT_EQ(sys_kill(200, SIGTERM), -EPERM);
    EXPECT_EQ(current->flags & PF_SUPERPRIV, 0u);
    cap_bset = 0xffffffff;
    EXPECT_EQ(sys_kill(200, SIGTERM), 0);
    EXPECT_NE(current->flags & PF_SUPERPRIV, 0u);
    EXPECT_TRUE(pending(t, SIGTERM));
}

// ---- Queue and its limit -----------------------------------------------------

TEST_F(Signals, ClassicSignalsQueueOnceRealTimeSignalsEveryTime)
{
    task_struct* t = make(200, 1000);
    ASSERT_EQ(sys_kill(200, SIGINT), 0);
    ASSERT_EQ(sys_kill(200, SIGINT), 0);
    // The second kill returns 0 but adds nothing, since SIGINT is already pending. The sender
    // cannot tell the two cases apart.
    EXPECT_EQ(records(t, SIGINT), 1);

    siginfo a = user_info(40, SI_QUEUE, 1), b = user_info(40, SI_QUEUE, 2);
    ASSERT_EQ(sys_rt_sigqueueinfo(200, 40, (long)&a), 0);
    ASSERT_EQ(sys_rt_sigqueueinfo(200, 40, (long)&b), 0);
    EXPECT_EQ(records(t, 40), 2);
    // One record for the two SIGINTs plus two for signal 40.
    EXPECT_EQ(nr_queued_signals, 3);
    EXPECT_TRUE(tail_ok(t));

    seam::current_task = t;
    siginfo got;
    EXPECT_EQ(take(&got), SIGINT);
    EXPECT_EQ(take(&got), 40);
    EXPECT_EQ(got.si_value, 1);
    // For a real-time signal the bit may be cleared only with its last record. Clearing it on the
    // first take would strand the record with value 2.
    EXPECT_TRUE(pending(t, 40)) << "a second record keeps it pending";
    EXPECT_EQ(t->sigpending, 1);
    EXPECT_EQ(take(&got), 40);
    EXPECT_EQ(got.si_value, 2);
    EXPECT_FALSE(pending(t, 40));
    EXPECT_EQ(t->sigpending, 0);
    EXPECT_EQ(take(&got), 0);
    EXPECT_EQ(nr_queued_signals, 0);
    EXPECT_TRUE(tail_ok(t));
}

// Without a record a signal can still be posted as a bare pending bit. That is enough for kill and
// for the kernel, but queued information would be lost without notice, so that call fails with
// EAGAIN and posts nothing.
TEST_F(Signals, OutOfRecordsKillStillPostsButQueuedInfoFails)
{
    struct {
        const char* what;
        // Makes record allocation fail in one of two ways: by filling the system-wide count or by
        // making the slab allocator fail. Callers should see the same result from both.
        std::function<void(Signals*)> exhaust;
    } ways[] = {
        {"system-wide limit", [](Signals*) { nr_queued_signals = max_queued_signals; }},
        {"no memory", [](Signals*) { ks.slab_fails = true; }},
    };
    for (auto& way : ways) {
        SCOPED_TRACE(way.what);
        task_struct* t = make(200, 1000);
        way.exhaust(this);

        EXPECT_EQ(sys_kill(200, SIGUSR1), 0);
        EXPECT_TRUE(pending(t, SIGUSR1));
        EXPECT_EQ(t->sigqueue, nullptr);

        siginfo q = user_info(40, SI_QUEUE, 9);
        EXPECT_EQ(sys_rt_sigqueueinfo(200, 40, (long)&q), -EAGAIN);
        EXPECT_FALSE(pending(t, 40)) << "nothing is added when the sender can retry";
        // Real-time from the kernel or by kill carries no promise of information.
        EXPECT_EQ(send_sig_info(41, SEND_FROM_KERNEL, t), 0);
        EXPECT_EQ(sys_kill(200, 42), 0);
        EXPECT_TRUE(pending(t, 41));
        EXPECT_TRUE(pending(t, 42));

        task_struct* me = current;
        seam::current_task = t;
        siginfo got;
        // Filled with ones so that zeros in the result prove that the dequeue wrote the whole
        // record, even with no queued one to copy from.
        std::memset(&got, 0xff, sizeof got);
        EXPECT_EQ(take(&got), SIGUSR1);
        siginfo bare{};
        bare.si_signo = SIGUSR1;
        EXPECT_EQ(std::memcmp(&got, &bare, sizeof got), 0) << "code 0, pid 0, everything else 0";
        seam::current_task = me;

        // No record was allocated in either round, so 0 is the true count. Left at the limit, it
        // would spoil the next round and the check in TearDown.
        nr_queued_signals = 0;
        ks.slab_fails = false;
        flush_signals(t);
        t->pid = -1;
    }
}

TEST_F(Signals, TheLimitCountsRecordsOfAllTasks)
{
    // A small limit makes sharing visible: two records for a and one for b use it up, so b is
    // refused its second. Flushing a gives two back, the count drops to 1, and b can queue again.
    max_queued_signals = 3;
    task_struct* a = make(200, 1000);
    task_struct* b = make(201, 1000);
    siginfo q = user_info(50, SI_QUEUE, 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(200, 50, (long)&q), 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(200, 50, (long)&q), 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(201, 50, (long)&q), 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(201, 50, (long)&q), -EAGAIN);
    EXPECT_EQ(nr_queued_signals, 3);
    flush_signals(a);
    EXPECT_EQ(nr_queued_signals, 1);
    EXPECT_EQ(sys_rt_sigqueueinfo(201, 50, (long)&q), 0);
    EXPECT_EQ(records(b, 50), 2);
}

TEST_F(Signals, DequeueTakesLowestFirstAndHonoursTheMask)
{
    task_struct* t = make(200, 1000);
    // Sent out of order and spread over all four mask words: SIGHUP and SIGTERM in word 0, 33 and
    // 64 at the two ends of word 1, 65 at the start of word 2 and 100 in word 3.
    for (int sig : {100, SIGTERM, 33, SIGHUP, 64, 65})
        ASSERT_EQ(send_sig_info(sig, SEND_FROM_KERNEL, t), 0);
    seam::current_task = t;
    signal_set mask{};
    sig_add(&mask, SIGHUP);
    sig_add(&mask, 64);
    std::vector<int> order;
    siginfo got;
    // Ends when nothing outside the mask is left. The task itself blocks nothing, so SIGHUP and 64
    // still justify its sigpending flag although this dequeue returns 0, and reporting a wrong
    // flag here would be mistaken.
    for (int sig; (sig = dequeue_signal(&mask, &got));)
        order.push_back(sig);
    EXPECT_EQ(order, (std::vector<int>{SIGTERM, 33, 65, 100}));
    EXPECT_TRUE(pending(t, SIGHUP));
    EXPECT_TRUE(pending(t, 64));
    EXPECT_EQ(records(t, SIGHUP) + records(t, 64), 2);
    EXPECT_TRUE(tail_ok(t));
    EXPECT_EQ(seam::log, "") << "a foreign mask never reports the flag";
}

// ---- Blocking and the pending flag -------------------------------------------

TEST_F(Signals, KillAndStopCanNeverBeBlocked)
{
    const u32 all = 0xffffffff;
    u32 set4[4] = {all, all, all, all};
    u32 old = 0;
    // The old call takes and returns a single word, so only signals 1 to 32 can be changed through
    // it.
    EXPECT_EQ(sys_sigprocmask(SIG_BLOCK, (long)&set4, (long)&old), 0);
    EXPECT_EQ(current->blocked.sig[0], all & ~SIG_UNBLOCKABLE);
    EXPECT_EQ(current->blocked.sig[1], 0u) << "the old call sees one word only";

    EXPECT_EQ(sys_rt_sigprocmask(SIG_SETMASK, (long)&set4, 0, 16), 0);
    EXPECT_EQ(current->blocked.sig[0], all & ~SIG_UNBLOCKABLE);
    EXPECT_EQ(current->blocked.sig[3], all);

    // The return value is the first word of the previous mask, which already lacks the two
    // unblockable signals.
    EXPECT_EQ(sys_ssetmask(all), (long)(all & ~SIG_UNBLOCKABLE));
    EXPECT_EQ(current->blocked.sig[0], all & ~SIG_UNBLOCKABLE);
    EXPECT_EQ(current->blocked.sig[1], 0u) << "ssetmask clears the other words";
    EXPECT_EQ(sys_sgetmask(), (long)(all & ~SIG_UNBLOCKABLE));

    // Actions for them cannot be set, only read; masks never hold them.
    signal_action act{}, old_act{};
    act.sa_handler = SIG_IGN;
    EXPECT_EQ(set_signal_action(SIGKILL, &act, nullptr), -EINVAL);
    EXPECT_EQ(set_signal_action(SIGSTOP, &act, nullptr), -EINVAL);
    // A null new action makes this a read, which is allowed even for SIGKILL.
    EXPECT_EQ(set_signal_action(SIGKILL, nullptr, &old_act), 0);
    act.sa_handler = 0x400000;
    // The unblockable signals lie in word 0. They are stripped from that word when the action is
    // stored, while word 2 must come back with all its bits.
    act.sa_mask.sig[0] = all;
    act.sa_mask.sig[2] = all;
    EXPECT_EQ(set_signal_action(SIGUSR1, &act, nullptr), 0);
    EXPECT_EQ(current->sig->action[SIGUSR1 - 1].sa_mask.sig[0], all & ~SIG_UNBLOCKABLE);
    EXPECT_EQ(current->sig->action[SIGUSR1 - 1].sa_mask.sig[2], all);
}

TEST_F(Signals, SigprocmaskHowAndItsErrors)
{
    // Each row runs through the old one-word call and the rt call. Rows with an unknown how must
    // leave the mask as it was.
    struct Case {
        long how;
        u32 before, change, after;
        long result;
    } cases[] = {
        {SIG_BLOCK, 0x0f, 0xf0, 0xff, 0},
        {SIG_UNBLOCK, 0xff, 0x0f, 0xf0, 0},
        {SIG_SETMASK, 0xff, 0x200, 0x200, 0},
        {SIG_SETMASK, 0xff, 0x400102, 0x2, 0}, // SIGKILL and SIGSTOP dropped
        {0, 0x0f, 0xf0, 0x0f, -EINVAL},
        {4, 0x0f, 0xf0, 0x0f, -EINVAL},
        {-1, 0x0f, 0xf0, 0x0f, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        for (bool rt : {false, true}) {
            sig_empty(&current->blocked);
            current->blocked.sig[0] = c.before;
            // The rt run repeats the row in word 3, where nothing is stripped. For the change
            // 0x400102, word 0 drops 0x400100 and ends as 0x2, but word 3 keeps 0x400102 in full.
            current->blocked.sig[3] = rt ? c.before : 0;
            u32 change[4] = {c.change, 0, 0, c.change};
            // Starts with ones to show which words get written: the rt call stores 0 into word 1,
            // the old call leaves the 1 there.
            u32 old[4] = {1, 1, 1, 1};
            long r = rt ? sys_rt_sigprocmask(c.how, (long)change, (long)old, 16)
                        : sys_sigprocmask(c.how, (long)change, (long)old);
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(current->blocked.sig[0], c.after);
            // Only the first word holds the two unblockable signals.
            u32 raw = c.how == SIG_BLOCK     ? c.before | c.change
                      : c.how == SIG_UNBLOCK ? c.before & ~c.change
                      : c.how == SIG_SETMASK ? c.change
                                             : c.before;
            if (rt)
                EXPECT_EQ(current->blocked.sig[3], raw);
            if (c.result == 0) {
                EXPECT_EQ(old[0], c.before) << "the old set is the one before the change";
                EXPECT_EQ(old[1], rt ? 0u : 1u) << "the old call stores one word";
            }
        }
    }
    // No new set: only the old one is stored, whatever how says.
    current->blocked.sig[0] = 0x1234;
    u32 old[4] = {};
    EXPECT_EQ(sys_rt_sigprocmask(99, 0, (long)old, 16), 0);
    EXPECT_EQ(old[0], 0x1234u);
    // The size must be the full 16 bytes, four words of 32 bits, even when no new set is given.
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, 0, (long)old, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, (long)BAD, 0, 16), -EFAULT);
    EXPECT_EQ(sys_sigprocmask(SIG_BLOCK, 0, (long)BAD), -EFAULT);
    EXPECT_EQ(current->blocked.sig[0], 0x1234u);
}

// sigpending has to be 1 exactly when some pending signal is not blocked. It is therefore worked
// out again when the mask changes, not just when a signal arrives, and this test moves both sides
// in turn.
TEST_F(Signals, PendingFlagFollowsPendingAndBlocked)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    u32 usr1 = sig_bit(SIGUSR1);
    ASSERT_EQ(sys_sigprocmask(SIG_BLOCK, (long)&usr1, 0), 0);
    ASSERT_EQ(send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t), 0);
    EXPECT_TRUE(pending(t, SIGUSR1));
    EXPECT_EQ(t->sigpending, 0) << "a blocked signal is not ready";

    u32 word = 0;
    EXPECT_EQ(sys_sigpending((long)&word), 0);
    EXPECT_EQ(word, usr1) << "pending and blocked";
    // Non-zero filler shows that the rt call overwrites the words that have nothing to report.
    u32 set[4] = {9, 9, 9, 9};
    EXPECT_EQ(sys_rt_sigpending((long)set, 16), 0);
    EXPECT_EQ(set[0], usr1);
    EXPECT_EQ(set[1], 0u);

    // Nothing new is sent here. Unblocking alone has to raise the flag, or the waiting signal
    // would go unnoticed.
    ASSERT_EQ(sys_sigprocmask(SIG_UNBLOCK, (long)&usr1, 0), 0);
    EXPECT_EQ(t->sigpending, 1);
    ASSERT_EQ(sys_ssetmask(usr1), 0);
    EXPECT_EQ(t->sigpending, 0);
    ASSERT_EQ(sys_ssetmask(0), (long)usr1);
    EXPECT_EQ(t->sigpending, 1);
    EXPECT_EQ(sys_sigpending((long)&word), 0);
    EXPECT_EQ(word, 0u) << "no longer blocked";

    siginfo got;
    EXPECT_EQ(take(&got), SIGUSR1);
    EXPECT_EQ(t->sigpending, 0);

    // A flag set without cause is reported and repaired by the task's own take.
    t->sigpending = 1;
    EXPECT_EQ(take(&got), 0);
    EXPECT_EQ(t->sigpending, 0);
    EXPECT_EQ(seam::log, "<2>SIG: sigpending lied\n");

    EXPECT_EQ(sys_sigpending((long)BAD), -EFAULT);
    // A shorter size is refused, not answered with a partial set.
    EXPECT_EQ(sys_rt_sigpending((long)set, 4), -EINVAL);
    EXPECT_EQ(sys_rt_sigpending((long)BAD, 16), -EFAULT);
}

TEST_F(Signals, IgnoringOrDefaultingDiscardsPending)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    // SIGURG with the default action is the odd row. A new one would not be recorded, as
    // IgnoredSignalsAreNotRecorded shows, yet one already pending survives the change to the
    // default.
    struct Case {
        int sig;
        u32 handler;
        bool discards;
    } cases[] = {
        {SIGCHLD, SIG_DFL, true}, {SIGCHLD, SIG_IGN, true},  {SIGCONT, SIG_DFL, true},
        {SIGWINCH, SIG_DFL, true}, {SIGURG, SIG_DFL, false}, {SIGTERM, SIG_DFL, false},
        {SIGTERM, SIG_IGN, true},  {SIGTERM, 0x1000, false}, {45, SIG_IGN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        // With a handler in place the signal is recorded whatever its default would be, so there
        // is something to discard.
        t->sig->action[c.sig - 1].sa_handler = 0x2000; // caught while it is sent
        ASSERT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, t), 0);
        // Two records show that discarding a real-time signal drops all of them and not just the
        // first.
        if (c.sig >= SIGRTMIN)
            ASSERT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, t), 0);
        ASSERT_EQ(t->sigpending, 1);
        signal_action act{};
        act.sa_handler = c.handler;
        ASSERT_EQ(set_signal_action(c.sig, &act, nullptr), 0);
        EXPECT_EQ(pending(t, c.sig), !c.discards);
        EXPECT_EQ(t->sigpending, !c.discards);
        if (c.sig >= SIGRTMIN)
            EXPECT_EQ(records(t, c.sig), c.discards ? 0 : 2) << "real-time records go with it";
        EXPECT_TRUE(tail_ok(t));
        flush_signals(t);
    }
}

// Discarding a classic signal leaves its record behind; the next one sent
// queues behind it, and taking the signal takes the older record.
TEST_F(Signals, DiscardedClassicRecordStaysQueued)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    signal_action caught{}, ignore{};
    caught.sa_handler = 0x1000;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(set_signal_action(SIGUSR1, &caught, nullptr), 0);
    siginfo first = user_info(SIGUSR1, SI_QUEUE, 1), second = user_info(SIGUSR1, SI_QUEUE, 2);
    ASSERT_EQ(send_sig_info(SIGUSR1, &first, t), 0);
    // Ignoring clears the pending bit but not the queued record. With the bit clear, the next send
    // is not treated as a duplicate and queues a second record.
    ASSERT_EQ(set_signal_action(SIGUSR1, &ignore, nullptr), 0);
    EXPECT_FALSE(pending(t, SIGUSR1));
    EXPECT_EQ(records(t, SIGUSR1), 1);
    ASSERT_EQ(set_signal_action(SIGUSR1, &caught, nullptr), 0);
    ASSERT_EQ(send_sig_info(SIGUSR1, &second, t), 0);
    EXPECT_EQ(records(t, SIGUSR1), 2);

    siginfo got;
    EXPECT_EQ(take(&got), SIGUSR1);
    EXPECT_EQ(got.si_value, 1);
    EXPECT_FALSE(pending(t, SIGUSR1)) << "a classic signal is taken once";
    EXPECT_EQ(t->sigpending, 0);
    // Dequeuing goes by the pending bits, so the record that is left cannot be taken by itself. It
    // stays until the flush in TearDown.
    EXPECT_EQ(take(&got), 0);
}

TEST_F(Signals, IgnoredSignalsAreNotRecorded)
{
    task_struct* t = make(200, 1000);
    // An ignored signal is still recorded if it is blocked, since its action may change before it
    // is unblocked, or if the task is traced, since the tracer is to see it. An explicitly ignored
    // SIGCHLD is recorded too, unlike one with the default action.
    struct Case {
        const char* what;
        int sig;
        u32 handler;
        bool blocked, traced, recorded;
    } cases[] = {
        {"default SIGCONT", SIGCONT, SIG_DFL, false, false, false},
        {"default SIGWINCH", SIGWINCH, SIG_DFL, false, false, false},
        {"default SIGCHLD", SIGCHLD, SIG_DFL, false, false, false},
        {"default SIGURG", SIGURG, SIG_DFL, false, false, false},
        {"default SIGTERM", SIGTERM, SIG_DFL, false, false, true},
        {"ignored SIGTERM", SIGTERM, SIG_IGN, false, false, false},
        {"ignored SIGCHLD is still sent", SIGCHLD, SIG_IGN, false, false, true},
        {"ignored but blocked", SIGTERM, SIG_IGN, true, false, true},
        {"ignored but traced", SIGTERM, SIG_IGN, false, true, true},
        {"caught", SIGWINCH, 0x4000, false, false, true},
        {"ignored real-time", 70, SIG_IGN, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t->sig->action[c.sig - 1].sa_handler = c.handler;
        if (c.blocked)
            sig_add(&t->blocked, c.sig);
        t->flags = c.traced ? PF_TRACED : 0;
        // The predicate and the send must agree, so both are checked against the same column.
        EXPECT_EQ(signal_is_ignored(t, c.sig), !c.recorded);
        // Dropping an ignored signal is success for the sender, which gets no hint that nothing
        // was posted.
        EXPECT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, t), 0);
        EXPECT_EQ(pending(t, c.sig), c.recorded);
        EXPECT_EQ(records(t, c.sig), c.recorded ? 1 : 0);
        sig_empty(&t->blocked);
        t->sig->action[c.sig - 1].sa_handler = SIG_DFL;
        flush_signals(t);
    }
}

// ---- Job control and wake-ups ------------------------------------------------

TEST_F(Signals, ContinueAndStopCancelEachOther)
{
    task_struct* t = make(200, 1000);
    for (int sig : {SIGTSTP, SIGTTIN})
        ASSERT_EQ(send_sig_info(sig, SEND_FROM_KERNEL, t), 0);
    // The stopped state is set by hand, as no signal is delivered in this test. The stop signals
    // sent above are merely pending.
    t->state = TASK_STOPPED;
    t->exit_code = SIGTSTP;
    // With the default action SIGCONT would resume the task but not be recorded, and the pending
    // check below needs the record.
    t->sig->action[SIGCONT - 1].sa_handler = 0x1000;
    ASSERT_EQ(send_sig_info(SIGCONT, SEND_FROM_KERNEL, t), 0);
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_EQ(t->exit_code, 0);
    ASSERT_EQ(ks.woken.size(), 1u);
    // Only the first pending stop signal found goes, in the order SIGSTOP,
    // SIGTSTP, SIGTTOU, SIGTTIN.
    EXPECT_FALSE(pending(t, SIGTSTP));
    EXPECT_TRUE(pending(t, SIGTTIN));
    EXPECT_TRUE(pending(t, SIGCONT));
    EXPECT_EQ(records(t, SIGTSTP), 0);
    flush_signals(t);
    // All three stop signals are pending now, and SIGSTOP is found first, so SIGTSTP stays this
    // time although it was the one removed above.
    for (int sig : {SIGTTIN, SIGTSTP, SIGSTOP})
        ASSERT_EQ(send_sig_info(sig, SEND_FROM_KERNEL, t), 0);
    ASSERT_EQ(send_sig_info(SIGCONT, SEND_FROM_KERNEL, t), 0);
    EXPECT_FALSE(pending(t, SIGSTOP));
    EXPECT_TRUE(pending(t, SIGTSTP));
    EXPECT_TRUE(pending(t, SIGTTIN));
    EXPECT_EQ(records(t, SIGTSTP), 1);

    ASSERT_EQ(send_sig_info(SIGSTOP, SEND_FROM_KERNEL, t), 0);
    EXPECT_FALSE(pending(t, SIGCONT)) << "a stop discards a pending continue";
    EXPECT_EQ(records(t, SIGCONT), 0);
    EXPECT_TRUE(pending(t, SIGSTOP));

    // SIGKILL acts like SIGCONT here: it resumes the stopped task and drops the pending SIGSTOP,
    // because a stopped task could not act on the kill.
    t->state = TASK_STOPPED;
    ASSERT_EQ(send_sig_info(SIGKILL, SEND_FROM_KERNEL, t), 0);
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_FALSE(pending(t, SIGSTOP));
    EXPECT_TRUE(pending(t, SIGKILL));
    EXPECT_TRUE(tail_ok(t));
}

TEST_F(Signals, ASleeperIsWokenOnlyByASignalItCanTake)
{
    task_struct* t = make(200, 1000);
    sig_add(&t->blocked, SIGUSR2);
    // The state is tested by its bits and not as a whole: TASK_EXCLUSIVE added to an interruptible
    // sleep must not prevent the wake-up.
    struct Case {
        long state;
        int sig;
        bool woken;
    } cases[] = {
        {TASK_INTERRUPTIBLE, SIGUSR1, true},
        {TASK_INTERRUPTIBLE | TASK_EXCLUSIVE, SIGUSR1, true},
        {TASK_INTERRUPTIBLE, SIGUSR2, false},
        {TASK_UNINTERRUPTIBLE, SIGUSR1, false},
        {TASK_RUNNING, SIGUSR1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ks.woken.clear();
        t->state = c.state;
        ASSERT_EQ(send_sig_info(c.sig, SEND_FROM_KERNEL, t), 0);
        EXPECT_EQ(ks.woken.size(), c.woken ? 1u : 0u);
        // Needed between rows: a classic signal that is still pending makes the next send a
        // duplicate, and no wake-up would be tried.
        flush_signals(t);
    }
    // Counts over all rows. Waking is left until after the interrupt state is restored.
    EXPECT_EQ(ks.woken_irq_off, 0) << "sleepers are woken after interrupts are restored";
}

// A forced signal must reach the task even if it is blocked or ignored. An ignoring action is
// turned back to the default and the signal is unblocked before it is sent, while a real handler
// is kept.
TEST_F(Signals, ForcedSignalsGetThroughIgnoreAndBlock)
{
    task_struct* t = make(200, 1000);
    t->sig->action[SIGSEGV - 1].sa_handler = SIG_IGN;
    sig_add(&t->blocked, SIGSEGV);
    force_sig(SIGSEGV, t);
    EXPECT_EQ(t->sig->action[SIGSEGV - 1].sa_handler, SIG_DFL);
    EXPECT_FALSE(sig_is_member(&t->blocked, SIGSEGV));
    EXPECT_TRUE(pending(t, SIGSEGV));
    EXPECT_EQ(t->sigpending, 1);

    // A caught handler stays.
    t->sig->action[SIGBUS - 1].sa_handler = 0x1000;
    EXPECT_EQ(force_sig_info(SIGBUS, SEND_FROM_KERNEL, t), 0);
    EXPECT_EQ(t->sig->action[SIGBUS - 1].sa_handler, 0x1000u);

    // A null action table marks a task that has exited. Forcing a signal on it reports ESRCH,
    // while an ordinary send succeeds and does nothing.
    t->sig = nullptr;
    EXPECT_EQ(force_sig_info(SIGBUS, SEND_FROM_KERNEL, t), -ESRCH);
    EXPECT_EQ(send_sig_info(SIGBUS, SEND_FROM_KERNEL, t), 0) << "a zombie takes nothing";
}

// ---- Groups, sessions and kill's targets -------------------------------------

TEST_F(Signals, KillTargetsAndResults)
{
    // The caller is an ordinary user in group 10 and session 10. It may signal same_a, same_b and
    // mixed, but not foreign, which shares group and session 20 with mixed.
    current->uid = current->euid = 1000;
    current->pgrp = 10;
    current->session = 10;
    task_struct* init = make(1, 0, 1, 1);
    task_struct* same_a = make(201, 1000, 10, 10);
    task_struct* same_b = make(202, 1000, 10, 10);
    task_struct* foreign = make(203, 2000, 20, 20);
    task_struct* mixed = make(204, 1000, 20, 20);
    foreign->leader = 1;
    mixed->leader = 0;

    EXPECT_EQ(sys_kill(0, SIGUSR1), 0);
    EXPECT_TRUE(pending(current, SIGUSR1)) << "the caller's group includes the caller";
    EXPECT_TRUE(pending(same_a, SIGUSR1));
    EXPECT_TRUE(pending(same_b, SIGUSR1));
    EXPECT_FALSE(pending(mixed, SIGUSR1));

    // A group with one refusal and one success: success.
    EXPECT_EQ(sys_kill(-20, SIGUSR2), 0);
    EXPECT_TRUE(pending(mixed, SIGUSR2));
    EXPECT_FALSE(pending(foreign, SIGUSR2));
    // Leaves foreign as the only member of group 20, so there is no success left to hide the
    // refusal.
    mixed->pgrp = 21;
    EXPECT_EQ(sys_kill(-20, SIGUSR2), -EPERM) << "only refusals: the last error";
    // A negative pid names the group -pid, so this looks for group 77, which has no members.
    EXPECT_EQ(sys_kill(-77, SIGUSR2), -ESRCH);
    EXPECT_EQ(sys_kill((int)0x80000000, SIGUSR2), -EINVAL) << "the most negative pid names no group";
    // A group number must be positive. The last argument chooses the origin: 1 sends as the kernel
    // without permission checks, 0 as the caller, as the two kill_proc calls on 203 show below.
    EXPECT_EQ(kill_pg(0, SIGUSR2, 1), -EINVAL);
    EXPECT_EQ(kill_pg(-3, SIGUSR2, 1), -EINVAL);

    // Everyone: not the caller, not process 1; refusals do not count.
    EXPECT_EQ(sys_kill(-1, SIGTERM), 0);
    EXPECT_FALSE(pending(current, SIGTERM));
    EXPECT_FALSE(pending(init, SIGTERM));
    EXPECT_TRUE(pending(same_a, SIGTERM));
    EXPECT_TRUE(pending(mixed, SIGTERM));
    EXPECT_FALSE(pending(foreign, SIGTERM));
    EXPECT_EQ(sys_kill(-1, 200), -EINVAL) << "a real error counts";

    // Session leaders of a session.
    EXPECT_EQ(kill_sl(20, SIGHUP, 1), 0);
    EXPECT_TRUE(pending(foreign, SIGHUP));
    EXPECT_FALSE(pending(mixed, SIGHUP));
    // Session 10 has members, but none is marked as leader, so nobody is signalled.
    EXPECT_EQ(kill_sl(10, SIGHUP, 1), -ESRCH);
    EXPECT_EQ(kill_sl(0, SIGHUP, 1), -EINVAL);

    EXPECT_EQ(kill_proc(203, SIGINT, 0), -EPERM);
    EXPECT_EQ(kill_proc(203, SIGINT, 1), 0);
    EXPECT_EQ(kill_proc(999, SIGINT, 1), -ESRCH);
}

TEST_F(Signals, KillEveryoneWithNobodyElseIsNoSuchProcess)
{
    // Process 1 and the caller are both left out, so no task is tried at all and the result is
    // ESRCH.
    make(1, 0);
    EXPECT_EQ(sys_kill(-1, SIGTERM), -ESRCH);
    current->uid = current->euid = 5;
    // This task is tried and refused. A target was found, so the result is 0, although nobody
    // received the signal.
    make(300, 6);
    EXPECT_EQ(sys_kill(-1, SIGTERM), 0) << "refusals leave the result at 0";
}

TEST_F(Signals, QueuedInformationNeedsANegativeCode)
{
    task_struct* t = make(200, 1000);
    // Codes of 0 and above mark signals from kill or the kernel. Refusing them here keeps a user
    // from queuing a record that passes for one of those.
    for (int code : {0, 1, SI_KERNEL, 5}) {
        siginfo q = user_info(40, code, 0);
        EXPECT_EQ(sys_rt_sigqueueinfo(200, 40, (long)&q), -EPERM) << code;
    }
    EXPECT_FALSE(pending(t, 40));
    // The record claims signal 99 while the call below sends 40, to show which of the two numbers
    // is stored.
    siginfo q = user_info(99, -6, 3);
    EXPECT_EQ(sys_rt_sigqueueinfo(999, 40, (long)&q), -ESRCH);
    EXPECT_EQ(sys_rt_sigqueueinfo(200, 40, (long)BAD), -EFAULT);
    ASSERT_EQ(sys_rt_sigqueueinfo(200, 40, (long)&q), 0);
    ASSERT_EQ(t->sigqueue != nullptr, true);
    EXPECT_EQ(t->sigqueue->info.si_signo, 40) << "the number is the call's, not the record's";
    EXPECT_EQ(t->sigqueue->info.si_code, -6);
}

// ---- Parents -----------------------------------------------------------------

TEST_F(Signals, NotifyParentCodes)
{
    task_struct* parent = make(200, 1000);
    parent->sig->action[SIGCHLD - 1].sa_handler = 0x1000;
    task_struct* child = make(201, 1000);
    // make() sets init_task as the parent, so this has to be changed before any notification.
    child->parent = parent;
    child->user_ticks = 7;
    child->system_ticks = 9;
    // The exit code follows the wait status layout. 3 << 8 is exit status 3 with no signal, a bare
    // SIGTERM means killed, and the added 0x80 means that a core was dumped. For a stopped child
    // it holds the stop signal itself.
    struct Case {
        long state;
        int exit_code;
        int code;
    } cases[] = {
        {TASK_ZOMBIE, 3 << 8, CLD_EXITED}, {TASK_ZOMBIE, SIGTERM, CLD_KILLED},
        {TASK_ZOMBIE, SIGSEGV | 0x80, CLD_DUMPED}, {TASK_STOPPED, SIGTSTP, CLD_STOPPED},
        {TASK_RUNNING, 0, SI_KERNEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        child->state = c.state;
        child->exit_code = c.exit_code;
        ks.queue_wakes.clear();
        notify_parent(child, SIGCHLD);
        ASSERT_NE(parent->sigqueue, nullptr);
        const siginfo& i = parent->sigqueue->info;
        EXPECT_EQ(i.si_signo, SIGCHLD);
        EXPECT_EQ(i.si_code, c.code);
        EXPECT_EQ(i.si_pid, 201);
        EXPECT_EQ(i.si_utime, 7);
        EXPECT_EQ(i.si_stime, 9);
        // The child runs as uid 1000, yet the record carries 0.
        EXPECT_EQ(i.si_uid, 0u);
        ASSERT_EQ(ks.queue_wakes.size(), 1u);
        EXPECT_EQ(ks.queue_wakes[0].first, &parent->child_exit_wait);
        EXPECT_EQ(ks.queue_wakes[0].second, 0x21u);
        // Without this the next SIGCHLD would count as a duplicate and the old record would be
        // checked again.
        flush_signals(parent);
    }
    // One message for the whole table, from the last row: a running child is neither dead nor
    // stopped, so its record keeps SI_KERNEL as the code.
    EXPECT_EQ(seam::log, "<7>eh? notify_parent with state 0?\n");
}

// ---- rt_sigtimedwait ---------------------------------------------------------

struct Timespec {
    s32 sec, nsec;
};

TEST_F(Signals, TimedWaitTakesAPendingSignalWithoutSleeping)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    // Blocked, so that it stays pending for the wait to collect instead of being ready for
    // ordinary delivery.
    sig_add(&t->blocked, SIGUSR1);
    siginfo q = user_info(SIGUSR1, SI_QUEUE, 5);
    ASSERT_EQ(send_sig_info(SIGUSR1, &q, t), 0);
    signal_set want{};
    sig_add(&want, SIGUSR1);
    siginfo got{};
    EXPECT_EQ(sys_rt_sigtimedwait((long)&want, (long)&got, 0, 16), SIGUSR1);
    EXPECT_EQ(got.si_value, 5);
    EXPECT_TRUE(ks.sleeps.empty());
    EXPECT_TRUE(sig_is_member(&t->blocked, SIGUSR1)) << "the blocked set is the caller's business";
}

TEST_F(Signals, TimedWaitSleepsWithTheWantedSignalsUnblocked)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    sig_add(&t->blocked, SIGUSR1);
    sig_add(&t->blocked, SIGUSR2);
    signal_set saved = t->blocked;
    signal_set want{};
    sig_add(&want, SIGUSR1);
    sig_add(&want, SIGKILL); // never part of the wait

    // Runs in place of the sleep. It receives the requested ticks and returns how many are left,
    // so the test can look at the task in mid-wait and send signals to it.
    ks.while_asleep = [&](long ticks) -> long {
        EXPECT_FALSE(sig_is_member(&t->blocked, SIGUSR1));
        EXPECT_TRUE(sig_is_member(&t->blocked, SIGUSR2));
        EXPECT_EQ(send_sig_info(SIGUSR2, SEND_FROM_KERNEL, t), 0);
        EXPECT_EQ(t->state, TASK_INTERRUPTIBLE) << "a blocked signal does not wake";
        EXPECT_EQ(send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t), 0);
        EXPECT_EQ(t->state, TASK_RUNNING) << "a wanted one does";
        // A remainder above 0 means that the wait was cut short. The wanted signal was found, so
        // its number is returned and not EINTR.
        return ticks - 3;
    };
    Timespec ts = {2, 0};
    siginfo got{};
    EXPECT_EQ(sys_rt_sigtimedwait((long)&want, (long)&got, (long)&ts, 16), SIGUSR1);
    EXPECT_EQ(got.si_code, SI_KERNEL);
    ASSERT_EQ(ks.sleeps.size(), 1u);
    // 2 seconds at 100 ticks each, plus one tick so that the wait cannot end early inside the
    // current tick.
    EXPECT_EQ(ks.sleeps[0], 201);
    EXPECT_EQ(std::memcmp(&t->blocked, &saved, sizeof saved), 0) << "blocked set restored";
    EXPECT_TRUE(pending(t, SIGUSR2));
    // SIGUSR2 arrived during the wait but is blocked again once the old set is back, so it is
    // pending without being ready.
    EXPECT_EQ(t->sigpending, 0);
}

TEST_F(Signals, TimedWaitTimeoutsAndResults)
{
    task_struct* t = make(200, 1000);
    seam::current_task = t;
    signal_set want{};
    sig_add(&want, SIGUSR1);
    // ticks is seconds * 100 plus nanoseconds rounded up to 10 ms steps, plus 1 unless the timeout
    // is zero: 3 s and 999999999 ns give 300 + 100 + 1 = 401. The cap 0x7fffffff applies from
    // 21474836 s on, though 2147483600 ticks would still fit. With no signal taken, ticks left
    // over mean EINTR and none left mean EAGAIN.
    struct Case {
        bool given;
        Timespec ts;
        long ticks;
        long left;
        long result;
    } cases[] = {
        {false, {}, 0x7fffffff, 5, -EINTR},
        {true, {0, 0}, 0, 0, -EAGAIN},
        {true, {0, 1}, 2, 0, -EAGAIN},
        {true, {0, 10000000}, 2, 1, -EINTR},
        {true, {0, 10000001}, 3, 0, -EAGAIN},
        {true, {1, 0}, 101, 0, -EAGAIN},
        {true, {3, 999999999}, 401, 0, -EAGAIN},
        {true, {21474835, 0}, 2147483501, 0, -EAGAIN},
        {true, {21474836, 0}, 0x7fffffff, 0, -EAGAIN},
        {true, {0x7fffffff, 0}, 0x7fffffff, 0, -EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ts.sec);
        SCOPED_TRACE(c.ts.nsec);
        ks.sleeps.clear();
        ks.while_asleep = [&](long) { return c.left; };
        EXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, c.given ? (long)&c.ts : 0, 16), c.result);
        // A zero timeout also goes through the sleep once, with 0 ticks.
        ASSERT_EQ(ks.sleeps.size(), 1u);
        EXPECT_EQ(ks.sleeps[0], c.ticks);
    }

    // SIGKILL and SIGSTOP are never taken by a wait.
    ASSERT_EQ(send_sig_info(SIGKILL, SEND_FROM_KERNEL, t), 0);
    signal_set kill_too = want;
    sig_add(&kill_too, SIGKILL);
    sig_add(&kill_too, SIGSTOP);
    // The last callback refers to the loop variable c, so it is removed before the next wait.
    ks.while_asleep = nullptr;
    Timespec zero = {0, 0};
    EXPECT_EQ(sys_rt_sigtimedwait((long)&kill_too, 0, (long)&zero, 16), -EAGAIN);
    EXPECT_TRUE(pending(t, SIGKILL));
    flush_signals(t);

    // Nanoseconds must lie between 0 and 999999999, and seconds must not be negative.
    Timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
    for (const Timespec& ts : bad)
        EXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, (long)&ts, 16), -EINVAL);
    EXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, 0, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigtimedwait((long)BAD, 0, 0, 16), -EFAULT);
    EXPECT_EQ(sys_rt_sigtimedwait((long)&want, 0, (long)BAD, 16), -EFAULT);
    ASSERT_EQ(send_sig_info(SIGUSR1, SEND_FROM_KERNEL, t), 0);
    // A signal is ready, so the wait itself succeeds. Storing its record at the bad address is
    // what fails.
    EXPECT_EQ(sys_rt_sigtimedwait((long)&want, (long)BAD, 0, 16), -EFAULT);
}

// ---- Actions, handlers, the alternate stack -----------------------------------

TEST_F(Signals, RtSigactionCopiesActionsInAndOut)
{
    // The fields hold different values, so swapped ones would show. The first mask word is 1,
    // which contains neither unblockable signal, so the action can come back byte for byte.
    signal_action act{0x10000008, 0x400100, {{1, 2, 3, 4}}, 0x400200, 0};
    signal_action old{};
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (long)&act, 0, 16), 0);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, 0, (long)&old, 16), 0);
    EXPECT_EQ(std::memcmp(&old, &act, sizeof act), 0);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (long)&act, (long)&old, 15), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (long)BAD, 0, 16), -EFAULT);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, 0, (long)BAD, 16), -EFAULT);
    EXPECT_EQ(sys_rt_sigaction(SIGKILL, (long)&act, 0, 16), -EINVAL);
}

TEST_F(Signals, ResetHandlersKeepsOnlyIgnore)
{
    signal_action_table& tab = *current->sig;
    // One caught and one ignored signal. Only the ignored one keeps its handler value, and both
    // lose their flags and mask.
    tab.action[SIGINT - 1] = {SA_RESTART, 0x401000, {{0xff}}, 0, 0};
    tab.action[SIGQUIT - 1] = {SA_ONESHOT, SIG_IGN, {{0xff}}, 0, 0};
    reset_signal_handlers(current);
    EXPECT_EQ(tab.action[SIGINT - 1].sa_handler, SIG_DFL);
    EXPECT_EQ(tab.action[SIGQUIT - 1].sa_handler, SIG_IGN);
    for (const signal_action& a : tab.action) {
        EXPECT_EQ(a.sa_flags, 0u);
        EXPECT_EQ(a.sa_mask.sig[0], 0u);
    }
}

TEST_F(Signals, RealTimeSignalsCannotBeTakenOutOfTheQueueByNumber)
{
    task_struct* t = make(200, 1000);
    ASSERT_EQ(send_sig_info(40, SEND_FROM_KERNEL, t), 0);
    // Refused with a message and a result of 0, and the pending bit is left in place. A real-time
    // signal may have several records, which removal by number does not handle.
    EXPECT_EQ(rm_sig_from_queue(40, t), 0);
    EXPECT_EQ(seam::log, "<2>SIG: rm_sig_from_queue() doesn't support rt signals\n");
    EXPECT_TRUE(pending(t, 40));
    EXPECT_EQ(rm_sig_from_queue(SIGINT, t), 0);
    ASSERT_EQ(send_sig_info(SIGINT, SEND_FROM_KERNEL, t), 0);
    // 1 means that the signal was pending and has been removed. The call two lines up returned 0
    // because there was nothing to remove.
    EXPECT_EQ(rm_sig_from_queue(SIGINT, t), 1);
    EXPECT_EQ(records(t, SIGINT), 0);
    EXPECT_TRUE(tail_ok(t));
}

TEST_F(Signals, AlternateStack)
{
    signal_stack ss{0x7f000000, 8192, 0}, old{};
    // The third argument below is the user stack pointer. on_stack is 4096 bytes into the
    // 8192-byte stack at 0x7f000000, and off_stack lies far above its end.
    const unsigned long off_stack = 0x7fff0000, on_stack = 0x7f001000;

    EXPECT_EQ(change_signal_stack(nullptr, &old, off_stack), 0);
    EXPECT_EQ(old.ss_flags, SS_DISABLE);
    EXPECT_EQ(change_signal_stack(&ss, nullptr, off_stack), 0);
    EXPECT_EQ(current->altstack_base, 0x7f000000u);
    EXPECT_EQ(current->altstack_size, 8192u);
    EXPECT_EQ(change_signal_stack(nullptr, &old, on_stack), 0);
    EXPECT_EQ(old.ss_flags, SS_ONSTACK);
    EXPECT_EQ(old.ss_sp, 0x7f000000u);
    EXPECT_EQ(change_signal_stack(nullptr, &old, off_stack), 0);
    EXPECT_EQ(old.ss_flags, 0);

    signal_stack other{0x7e000000, 4096, 0};
    // The new stack cannot be set while the task runs on the current one, since the frames in use
    // there would lose their protection from being overwritten.
    EXPECT_EQ(change_signal_stack(&other, nullptr, on_stack), -EPERM);
    other.ss_size = MINSIGSTKSZ - 1;
    EXPECT_EQ(change_signal_stack(&other, nullptr, off_stack), -ENOMEM);
    // The size is now the smallest one allowed, so the two refusals that follow are due to the
    // flags alone.
    other.ss_size = MINSIGSTKSZ;
    other.ss_flags = 3;
    EXPECT_EQ(change_signal_stack(&other, nullptr, off_stack), -EINVAL);
    other.ss_flags = -1;
    EXPECT_EQ(change_signal_stack(&other, nullptr, off_stack), -EINVAL);
    EXPECT_EQ(change_signal_stack((signal_stack*)BAD, nullptr, off_stack), -EFAULT);
    EXPECT_EQ(current->altstack_size, 8192u) << "refusals change nothing";

    // The old state is the one before the change; flags 2 disables.
    signal_stack off{0x1234, 99, SS_DISABLE};
    // When disabling, the address and size given are ignored: 99 bytes would otherwise be too
    // small. Both fields are stored as 0.
    EXPECT_EQ(change_signal_stack(&off, &old, off_stack), 0);
    EXPECT_EQ(old.ss_sp, 0x7f000000u);
    EXPECT_EQ(old.ss_size, 8192u);
    EXPECT_EQ(current->altstack_base, 0u);
    EXPECT_EQ(current->altstack_size, 0u);
    EXPECT_EQ(change_signal_stack(nullptr, (signal_stack*)BAD, off_stack), -EFAULT);
}

// ---- Capabilities ------------------------------------------------------------

TEST_F(Signals, CapableNeedsEffectiveAndBoundingSetAndMarksUse)
{
    // Valid numbers run from 0 to 31. 32 and -1 are refused even with all bits set, because
    // shifting a 32-bit word by them is undefined.
    struct Case {
        u32 effective, bset;
        int cap;
        bool yes;
    } cases[] = {
        {1u << 21, 0xffffffff, 21, true}, {1u << 21, ~(1u << 21), 21, false},
        {~(1u << 21), 0xffffffff, 21, false}, {0xffffffff, 0xffffffff, 32, false},
        {0xffffffff, 0xffffffff, -1, false}, {0xffffffff, 0xffffffff, 0, true},
        {0xffffffff, 0xffffffff, 31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        current->cap_effective = c.effective;
        cap_bset = c.bset;
        // Starts with another flag set, to show that marking the use adds PF_SUPERPRIV without
        // losing it.
        current->flags = PF_TRACED;
        EXPECT_EQ(capable(c.cap), c.yes);
        EXPECT_EQ(current->flags, c.yes ? PF_TRACED | PF_SUPERPRIV : (unsigned long)PF_TRACED);
    }
}

TEST_F(Signals, CapgetVersionPidAndFaults)
{
    task_struct* t = make(200, 1000);
    t->cap_effective = 0x11;
    t->cap_permitted = 0x33;
    t->cap_inheritable = 0x22;
    // Version 0 is not supported. The failed call corrects the header, so the same call works the
    // second time and a program can find out the version this way.
    cap_user_header h{0, 200};
    cap_user_data d{};
    EXPECT_EQ(sys_capget((long)&h, (long)&d), -EINVAL);
    EXPECT_EQ(h.version, 0x19980330u) << "the supported version is written back";

    EXPECT_EQ(sys_capget((long)&h, (long)&d), 0);
    EXPECT_EQ(d.effective, 0x11u);
    EXPECT_EQ(d.permitted, 0x33u);
    EXPECT_EQ(d.inheritable, 0x22u);

    current->cap_effective = 0x44;
    // 0 and the caller's own pid must both report the caller.
    for (int pid : {0, 100}) {
        h.pid = pid;
        EXPECT_EQ(sys_capget((long)&h, (long)&d), 0);
        EXPECT_EQ(d.effective, 0x44u);
    }
    // capget reads one task, so -1 is an error here, whereas capset takes it to mean everyone.
    h.pid = -1;
    EXPECT_EQ(sys_capget((long)&h, (long)&d), -EINVAL);
    h.pid = 999;
    EXPECT_EQ(sys_capget((long)&h, (long)&d), -ESRCH);
    h.pid = 200;
    EXPECT_EQ(sys_capget((long)BAD, (long)&d), -EFAULT);
    EXPECT_EQ(sys_capget((long)&h, (long)BAD), -EFAULT);
}

TEST_F(Signals, CapsetRules)
{
    task_struct* other = make(200, 1000, 30);
    task_struct* init = make(1, 0, 30);
    task_struct* grp = make(201, 1000, 30);
    for (task_struct* t : {current, other, init, grp}) {
        t->cap_effective = 0x1;
        t->cap_permitted = 0x3;
        t->cap_inheritable = 0x1;
    }
    cap_user_header h{0x19980330, 200};
    cap_user_data d{0x1, 0x1, 0x1};

    // Another task, everyone or a group needs the set-capabilities capability.
    for (int pid : {200, -1, -30}) {
        h.pid = pid;
        EXPECT_EQ(sys_capset((long)&h, (long)&d), -EPERM) << pid;
    }
    h.pid = 200;
    // The caller gains the capability it lacked above, and the same bit in its permitted set
    // becomes one it may hand on.
    current->cap_effective = current->cap_permitted = 1u << CAP_SETPCAP | 0x3;
    other->cap_inheritable = 0x401;

    // Effective must lie within the new permitted set, and permitted within what caller and target
    // are permitted together. Inheritable must lie within the caller's permitted set and the
    // target's inheritable one. In the last row 0x402 passes because 0x400 is the target's own and
    // 0x2 comes from the caller.
    struct Case {
        const char* what;
        cap_user_data d;
        long result;
    } cases[] = {
        {"effective wider than the new permitted", {0x3, 0x1, 0x0}, -EPERM},
        {"permitted beyond caller and target", {0x0, 0x8, 0x0}, -EPERM},
        {"inheritable beyond caller and target", {0x0, 0x0, 0x10}, -EPERM},
        {"within", {0x2, 0x102, 0x402}, 0}, // inheritable may keep the target's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sys_capset((long)&h, (long)&c.d), c.result);
    }
    EXPECT_EQ(other->cap_effective, 0x2u);
    EXPECT_EQ(other->cap_permitted, 0x102u);
    EXPECT_EQ(other->cap_inheritable, 0x402u);

    // -1: everyone but the caller and process 1.
    h.pid = -1;
    d = {0x100, 0x100, 0x100};
    EXPECT_EQ(sys_capset((long)&h, (long)&d), 0);
    EXPECT_EQ(other->cap_effective, 0x100u);
    EXPECT_EQ(grp->cap_effective, 0x100u);
    // Process 1 keeps the value from the start of the test, as -1 leaves it out.
    EXPECT_EQ(init->cap_effective, 0x1u);
    EXPECT_NE(current->cap_effective, 0x100u);

    // Below -1: a process group.
    h.pid = -30;
    d = {0x2, 0x2, 0x0};
    // Moved out of group 30, so it must keep the 0x100 from the call before while grp changes.
    other->pgrp = 31;
    EXPECT_EQ(sys_capset((long)&h, (long)&d), 0);
    EXPECT_EQ(grp->cap_effective, 0x2u);
    // Process 1 is spared only by -1. As a member of the named group it is changed like the
    // others.
    EXPECT_EQ(init->cap_effective, 0x2u);
    EXPECT_EQ(other->cap_effective, 0x100u);

    h.pid = 999;
    EXPECT_EQ(sys_capset((long)&h, (long)&d), -ESRCH);
    // The failed call writes the supported version back, so the calls after it fail or succeed for
    // their own reasons.
    h.version = 1;
    EXPECT_EQ(sys_capset((long)&h, (long)&d), -EINVAL);
    EXPECT_EQ(h.version, 0x19980330u);
    h.pid = 0;
    EXPECT_EQ(sys_capset((long)&h, (long)BAD), -EFAULT);
    // The caller itself needs no capability to change its own sets.
    current->cap_effective = 0;
    current->cap_permitted = 0x3;
    // Gives up 0x2. The header still has pid 0, which means the caller, and no set-capabilities
    // right is needed for that.
    d = {0x1, 0x1, 0x0};
    EXPECT_EQ(sys_capset((long)&h, (long)&d), 0);
    EXPECT_EQ(current->cap_permitted, 0x1u);
}

} // namespace
