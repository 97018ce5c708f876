// The "lockd" service: lockd_up and lockd_down counting users around one
// thread, their complaints (each failed start, the first of a row of
// socket failures, a thread that does not go), and the thread's loop on a
// scripted RPC server: the grace period, the blocked-lock retries as its
// receive timeout, a signal while users remain flushed, the end once the
// last user has gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <abi/errno.h>
#include <tamro/lockd.h>
#include <tamro/sched.h>
#include <tamro/timer.h>

namespace {

struct service_world {
    // the RPC server's answers
    bool no_service = false;
    int makesock_error[2] = {0, 0}; // UDP, TCP
    int thread_error = 0;
    bool thread_exits_on_kill = true;
    // what happened
    int services = 0, destroyed = 0, threads = 0, kills = 0, shutdowns = 0, exits = 0;
    svc_program* program = nullptr;
    unsigned bufsize = 0, xdrsize = 0;
    // the thread's loop: one step per svc_recv, with the timeout it got
    std::vector<long> timeouts;
    std::function<int(int)> recv; // by call number
    int processed = 0;
    std::vector<unsigned long> grace_when_processed;
    unsigned long retry_in = 0x7FFFFFFF;
} sw;

files_struct files;
task_struct task;
svc_serv the_serv;
svc_rqst the_rqst;

struct LockdService : ::testing::Test {
    void SetUp() override
    {
        seam::reset();
        sw = service_world{};
        task = task_struct{};
        task.files = &files;
        task.pid = 42;
        seam::current_task = &task;
        nlmsvc_users = 0;
        nlmsvc_pid = 0;
        nlm_timeout = 0;
        nlmsvc_grace_period = 0;
    }
};

TEST_F(LockdService, UsersShareOneThread)
{
    ASSERT_EQ(lockd_up(), 0);
    EXPECT_EQ(sw.threads, 1);
    EXPECT_EQ(nlmsvc_pid, 77);
    EXPECT_EQ(sw.program, &nlmsvc_program);
    EXPECT_EQ(sw.bufsize, 4096u);
    EXPECT_EQ(sw.xdrsize, 156u);
    EXPECT_EQ(sw.destroyed, 1) << "the creator's reference goes: the thread holds the service";
    ASSERT_EQ(lockd_up(), 0);
    EXPECT_EQ(sw.threads, 1) << "a second user only counts";
    EXPECT_EQ(nlmsvc_users, 2);
    lockd_down();
    EXPECT_EQ(sw.kills, 0);
    EXPECT_EQ(nlmsvc_pid, 77);
    lockd_down();
    EXPECT_EQ(sw.kills, 1);
    EXPECT_EQ(nlmsvc_pid, 0);
    EXPECT_EQ(seam::log, "");
}

TEST_F(LockdService, FailedStartsKeepTheUserCountedAndSaySo)
{
    const struct {
        const char* what;
        bool no_service;
        int udp, tcp, thread;
        int result;
        std::string log;
    } cases[] = {
        {"no service", true, 0, 0, 0, -ENOMEM, "<4>lockd_up: create service failed\n"},
        {"no UDP socket", false, -EADDRINUSE, 0, 0, -EADDRINUSE,
         "<4>lockd_up: makesock failed, error=" + std::to_string(-EADDRINUSE) + "\n"},
        // the second failure in a row is not told again
        {"no TCP socket", false, 0, -ENOBUFS, 0, -ENOBUFS, ""},
        {"no thread", false, 0, 0, -EAGAIN, -EAGAIN,
         "<4>lockd_up: create thread failed, error=" + std::to_string(-EAGAIN) + "\n"},
    };
    int users = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seam::log.clear();
        sw.no_service = c.no_service;
        sw.makesock_error[0] = c.udp, sw.makesock_error[1] = c.tcp;
        sw.thread_error = c.thread;
        EXPECT_EQ(lockd_up(), c.result);
        EXPECT_EQ(nlmsvc_users, ++users);
        EXPECT_EQ(nlmsvc_pid, 0);
        // every start after the first finds users and no thread
        std::string want = users > 1 ? "<4>lockd_up: no pid, " + std::to_string(users) + " users??\n" : "";
        EXPECT_EQ(seam::log, want + c.log);
    }
    // The users are dropped; without a thread that is told once.
    seam::log.clear();
    for (int i = 0; i < users; i++)
        lockd_down();
    EXPECT_EQ(seam::log, "<4>lockd_down: no lockd running.\n");
    seam::log.clear();
    lockd_down();
    EXPECT_EQ(seam::log, "<4>lockd_down: no users! pid=0\n");
}

TEST_F(LockdService, AThreadThatDoesNotGoIsForgotten)
{
    ASSERT_EQ(lockd_up(), 0);
    sw.thread_exits_on_kill = false;
    lockd_down();
    EXPECT_EQ(sw.kills, 1);
    EXPECT_EQ(nlmsvc_pid, 0);
    EXPECT_EQ(seam::log, "<4>lockd_down: lockd failed to exit, clearing pid\n");
}

TEST_F(LockdService, TheThreadServesUntilItsLastUserGoes)
{
    the_rqst = svc_rqst{};
    the_rqst.server = &the_serv;
    nlmsvc_users = 1;
    const unsigned long start = 5000;
    jiffies = start;
    // Step by step: the time it runs at, what svc_recv answers, and the
    // timeout it is to be given.
    const struct {
        unsigned long at;
        int answer; // >0: a request; -EINTR with a signal; -EAGAIN: timed out
        bool signal, last_user_gone;
        long timeout;
    } steps[] = {
        // The grace period runs: the receive waits at most until its end.
        // Each answer comes at the time of the next step.
        {start, 40, false, false, 1000},          // a request in the period
        {start + 400, 40, false, false, 600},     // one that comes at its end
        {start + 1000, -EAGAIN, false, false, 300},
        {start + 1001, -EINTR, true, false, 300}, // killed with a user left
        {start + 1002, 40, false, false, 300},    // flushed: serving on
        {start + 1003, -EINTR, true, true, 300}, // the last user went
    };
    size_t step = 0;
    sw.retry_in = 300;
    sw.recv = [&](int call) -> int {
        EXPECT_LT(step, std::size(steps)) << "called again after the end";
        if (step >= std::size(steps))
            return -EIO;
        const auto& s = steps[step++];
        EXPECT_EQ(sw.timeouts.back(), s.timeout) << "step " << call;
        if (step > 1 && steps[step - 2].signal)
            EXPECT_EQ(task.sigpending, 0) << "the signal was flushed";
        if (s.signal)
            task.sigpending = 1;
        if (s.last_user_gone)
            nlmsvc_users = 0;
        if (step < std::size(steps))
            jiffies = steps[step].at;
        return s.answer;
    };
    jiffies = steps[0].at;
    lockd_thread(&the_rqst);
    EXPECT_EQ(step, std::size(steps));
    EXPECT_EQ(sw.processed, 3);
    EXPECT_EQ(sw.grace_when_processed, (std::vector<unsigned long>{start + 1000, 0, 0}))
        << "the period is over for a request that comes at its end";
    EXPECT_EQ(nlm_timeout, 10u);
    EXPECT_EQ(nlmsvc_timeout, 1000u);
    EXPECT_EQ(nlmsvc_grace_period, 0u);
    EXPECT_EQ(sw.shutdowns, 1);
    EXPECT_EQ(nlmsvc_pid, 0);
    EXPECT_EQ(sw.exits, 1);
    EXPECT_STREQ(task.comm, "lockd");
    EXPECT_EQ(task.session, 1);
}

} // namespace

extern "C" {
volatile unsigned long jiffies;
unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;
svc_program nlmsvc_program;

svc_serv* svc_create(svc_program* prog, unsigned int bufsize, unsigned int xdrsize)
{
    if (sw.no_service)
        return nullptr;
    sw.services++;
    sw.program = prog;
    sw.bufsize = bufsize;
    sw.xdrsize = xdrsize;
    return &the_serv;
}
int svc_makesock(svc_serv*, int protocol, unsigned short)
{
    return sw.makesock_error[protocol == IPPROTO_TCP];
}
// The new thread says it runs by taking the pid and lifting the start
// semaphore (which the fake slow path below stands for).
int svc_create_thread(void (*)(svc_rqst*), svc_serv*)
{
    if (sw.thread_error)
        return sw.thread_error;
    sw.threads++;
    nlmsvc_pid = 77;
    return 0;
}
void svc_destroy(svc_serv*)
{
    sw.destroyed++;
}
int kill_proc(pid_t, int sig, int)
{
    EXPECT_EQ(sig, SIGKILL);
    sw.kills++;
    if (sw.thread_exits_on_kill)
        nlmsvc_pid = 0;
    return 0;
}
long interruptible_sleep_on_timeout(wait_queue_head*, long)
{
    return 0;
}
void recalc_sigpending(task_struct*) {}
void flush_signals(task_struct* t)
{
    t->sigpending = 0;
}
void exit_mm(task_struct*) {}
void exit_files(task_struct*) {}
int rpciod_up(void)
{
    return 0;
}
void rpciod_down(void) {}
int svc_recv(svc_serv*, svc_rqst*, long timeout)
{
    sw.timeouts.push_back(timeout);
    return sw.recv ? sw.recv((int)sw.timeouts.size()) : -EIO;
}
int svc_process(svc_serv*, svc_rqst*)
{
    sw.processed++;
    sw.grace_when_processed.push_back(nlmsvc_grace_period);
    return 0;
}
void svc_exit_thread(svc_rqst*)
{
    sw.exits++;
}
unsigned long nlmsvc_retry_blocked(void)
{
    return sw.retry_in;
}
void nlm_shutdown_hosts(void)
{
    sw.shutdowns++;
}
void __wake_up(wait_queue_head*, unsigned int) {}
void __down(semaphore*) {}
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*)
{
    ADD_FAILURE() << "a semaphore with a bad magic";
}
}
