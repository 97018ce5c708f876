/* Process tracing from a tracer's side: a child that asks to be traced
 * has its data and text read and written, its registers read and written,
 * stops before and after every system call, hits a breakpoint, and gets
 * the signals its tracer passes on (and not those it cancels). Attaching
 * to a running child and to another's orphan, detaching, killing, and the
 * refusals: init, oneself, a second attach, another user's process, bad
 * addresses and numbers; a traced program's own children. Also the extra
 * cost of a traced call. */
#include <abi/ptrace.h>
#include <abi/time.h>
#include <tamro_syscalls.h>
#include <tamro_signal.h>
#include <tamro_test.h>

#define P(x) ((long)(x))
#define INSN_SYSCALL 0x0000000cUL
#define INSN_LI_V0_7 0x24020007UL  /* addiu v0, zero, 7 */
#define INSN_LI_V0_42 0x2402002aUL /* addiu v0, zero, 42 */
#define PR_SET_DUMPABLE 4
#define SPEED_CALLS 64

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))
#define CHECK_OK(call) CHECK_EQ(err_of(call), 0)

/* answer() returns 7 until a tracer rewrites its delay slot. */
extern int answer(void);
extern char answer_value[], breakpoint_site[];
__asm__(".text\n.set push\n.set noreorder\n"
        ".globl answer\n.type answer, @function\nanswer:\n"
        "\tjr $31\n.globl answer_value\nanswer_value:\n\taddiu $2, $0, 7\n"
        ".globl hit_breakpoint\n.type hit_breakpoint, @function\nhit_breakpoint:\n"
        ".globl breakpoint_site\nbreakpoint_site:\n\tbreak\n\tjr $31\n\tnop\n"
        ".set pop\n");
extern void hit_breakpoint(void);

static volatile long data_word = 0x1234;
static volatile int got_usr1, got_usr2;

static void on_usr1(int sig) { got_usr1 += sig == SIGUSR1; }
static void on_usr2(int sig) { got_usr2 += sig == SIGUSR2; }

static void nap(void)
{
    long ts[2] = {0, 5 * 1000 * 1000};
    nanosleep(P(ts), 0);
}

static void loop_forever(void)
{
    for (;;)
        nap();
}

/* The status of the child's next stop or end. */
static int wait_for(int pid)
{
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    return status;
}

static int stopped_by(int status, int sig)
{
    return WIFSTOPPED(status) && WSTOPSIG(status) == sig;
}

static unsigned long peek(int req, int pid, unsigned long at)
{
    unsigned long v = 0xdeadbeef;
    CHECK_OK(ptrace(req, pid, P(at), P(&v)));
    return v;
}

/* ---- the traced child ---- */

static int traced_child(void)
{
    int fails = 0;
    set_handler(SIGUSR1, (void*)on_usr1, 0);
    set_handler(SIGUSR2, (void*)on_usr2, 0);
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
        return 100;
    fails += err_of(ptrace(PTRACE_TRACEME, 0, 0, 0)) != -EPERM;
    raise(SIGSTOP); /* the tracer reads and writes us here */
    fails += data_word != 0x5678;
    fails += answer() != 42;
    raise(SIGUSR2); /* cancelled by the tracer, which turns on call stops */
    fails += got_usr2 != 0;
    fails += getpid() != 777;   /* result rewritten at the exit stop */
    umask(077);                 /* argument rewritten at the entry stop */
    fails += umask(0) != 011;
    getppid();                  /* SIGUSR1 passed on at its exit stop */
    fails += got_usr1 != 1;
    hit_breakpoint();           /* the tracer steps over the break */
    return fails;
}

static void check_user_area(int pid)
{
    unsigned long epc = peek(PTRACE_PEEKUSR, pid, PT_EPC);
    CHECK_EQ(peek(PTRACE_PEEKTEXT, pid, epc - 4), INSN_SYSCALL); /* stopped after kill */
    CHECK_EQ((peek(PTRACE_PEEKUSR, pid, PT_CAUSE) >> 2) & 31, 8);
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, 2), 0); /* kill's result, no error */
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, 7), 0);
    unsigned long sp = peek(PTRACE_PEEKUSR, pid, 29);
    CHECK(sp > 0x7fff0000UL && sp < 0x80000000UL);
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_FPR0), -1); /* never used the unit */
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_FIR), 0);
    long dummy;
    CHECK_ERR(ptrace(PTRACE_PEEKUSR, pid, PT_USER_WORDS, P(&dummy)), EIO);
    CHECK_ERR(ptrace(PTRACE_PEEKUSR, pid, -1, P(&dummy)), EIO);
    CHECK_ERR(ptrace(PTRACE_POKEUSR, pid, PT_CAUSE, 0), EIO);
    CHECK_ERR(ptrace(PTRACE_POKEUSR, pid, PT_BADVADDR, 0), EIO);
    CHECK_ERR(ptrace(PTRACE_POKEUSR, pid, PT_FIR, 0), EIO);
    /* A first write to the floating-point area starts it all ones. */
    CHECK_OK(ptrace(PTRACE_POKEUSR, pid, PT_FPR0 + 8, 0x3f800000));
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_FPR0 + 8), 0x3f800000);
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_FPR0 + 9), -1);
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_FCSR), 0);
    CHECK_OK(ptrace(PTRACE_POKEUSR, pid, PT_HI, 0x1111));
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_HI), 0x1111);
}

static void check_memory(int pid)
{
    CHECK_EQ(peek(PTRACE_PEEKDATA, pid, P(&data_word)), 0x1234);
    CHECK_OK(ptrace(PTRACE_POKEDATA, pid, P(&data_word), 0x5678));
    CHECK_EQ(peek(PTRACE_PEEKDATA, pid, P(&data_word)), 0x5678);
    CHECK_EQ(data_word, 0x1234); /* ours is our own */

    CHECK_EQ(peek(PTRACE_PEEKTEXT, pid, P(answer_value)), INSN_LI_V0_7);
    CHECK_OK(ptrace(PTRACE_POKETEXT, pid, P(answer_value), INSN_LI_V0_42));
    CHECK_EQ(peek(PTRACE_PEEKTEXT, pid, P(answer_value)), INSN_LI_V0_42);
    CHECK_EQ(answer(), 7); /* the child's text page was copied */

    long w;
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, 0, P(&w)), EIO);
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, 0x80000000L, P(&w)), EIO);
    CHECK_ERR(ptrace(PTRACE_POKEDATA, pid, 0x10, 1), EIO);
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, P(&data_word), 0x80000000L), EFAULT);
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, P(&data_word), 0), EFAULT);
}

/* The eight call stops of the child's getpid, umask, umask, getppid. */
static void follow_calls(int pid)
{
    static const long calls[] = {SYS_getpid, SYS_umask, SYS_umask, SYS_getppid};
    for (int i = 0; i < 4; i++) {
        int status = wait_for(pid);
        CHECK(stopped_by(status, SIGTRAP));
        CHECK_EQ(peek(PTRACE_PEEKUSR, pid, 2), calls[i]); /* entry: the number in v0 */
        if (i == 1) {
            CHECK_EQ(peek(PTRACE_PEEKUSR, pid, 4), 077);
            CHECK_OK(ptrace(PTRACE_POKEUSR, pid, 4, 011));
        }
        CHECK_EQ(err_of(ptrace(PTRACE_SYSCALL, pid, 0, 0)), 0);
        status = wait_for(pid);
        CHECK(stopped_by(status, SIGTRAP));
        CHECK_EQ(peek(PTRACE_PEEKUSR, pid, 7), 0); /* exit: the error flag clear */
        unsigned long result = peek(PTRACE_PEEKUSR, pid, 2);
        if (i == 0) {
            CHECK_EQ(result, pid);
            CHECK_OK(ptrace(PTRACE_POKEUSR, pid, 2, 777));
        }
        if (i == 2)
            CHECK_EQ(result, 011);
        if (i == 3) {
            CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, SIGUSR1), SIGUSR1);
            return;
        }
        CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
    }
}

static void trace_a_child(void)
{
    int pid = fork();
    if (pid == 0)
        _exit(traced_child());

    int status = wait_for(pid);
    CHECK(stopped_by(status, SIGSTOP));
    check_memory(pid);
    check_user_area(pid);
    long dummy;
    CHECK_ERR(ptrace(99, pid, 0, P(&dummy)), EIO);
    CHECK_ERR(ptrace(PTRACE_CONT, pid, 0, PTRACE_SIG_MAX + 1), EIO);
    CHECK_ERR(ptrace(PTRACE_DETACH, pid, 0, PTRACE_SIG_MAX + 1), EIO);
    CHECK_ERR(ptrace(PTRACE_ATTACH, pid, 0, 0), EPERM); /* traced already */
    CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));

    status = wait_for(pid);
    CHECK(stopped_by(status, SIGUSR2));
    CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0)); /* drop the signal */
    follow_calls(pid);

    status = wait_for(pid); /* the passed-on signal stops it once more */
    CHECK(stopped_by(status, SIGUSR1));
    CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, SIGUSR1), SIGUSR1);

    status = wait_for(pid);
    CHECK(stopped_by(status, SIGTRAP));
    CHECK_EQ(peek(PTRACE_PEEKUSR, pid, PT_EPC), P(breakpoint_site));
    CHECK_OK(ptrace(PTRACE_POKEUSR, pid, PT_EPC, P(breakpoint_site) + 4));
    CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));

    status = wait_for(pid);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
}

/* ---- attach, detach, kill ---- */

static void attach_and_detach(void)
{
    int pid = fork();
    if (pid == 0) {
        data_word = 0x4321;
        loop_forever();
    }
    long w;
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, P(&data_word), P(&w)), ESRCH); /* not traced */
    nap(); /* the child runs meanwhile */
    CHECK_OK(ptrace(PTRACE_ATTACH, pid, 0, 0));
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK_ERR(ptrace(PTRACE_ATTACH, pid, 0, 0), EPERM);
    CHECK_EQ(peek(PTRACE_PEEKDATA, pid, P(&data_word)), 0x4321);
    CHECK_OK(ptrace(PTRACE_DETACH, pid, 0, 0));
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, P(&data_word), P(&w)), ESRCH);
    CHECK_OK(kill(pid, SIGKILL));
    int status = wait_for(pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

static void kill_traced(void)
{
    int pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        loop_forever();
    }
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK_OK(ptrace(PTRACE_KILL, pid, 0, 0));
    int status = wait_for(pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    /* A traced child that is not stopped dies all the same. */
    pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        loop_forever();
    }
    nap(); /* it runs into its sleep */
    CHECK_OK(ptrace(PTRACE_KILL, pid, 0, 0));
    status = wait_for(pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

/* An orphaned grandchild: the attach adopts it, its end is reported to
 * the tracer first and it is reaped all the same. */
static void attach_to_orphan(void)
{
    int middle = fork();
    if (middle == 0) {
        int pid = fork();
        if (pid == 0)
            loop_forever();
        _exit(pid - getpid());
    }
    int status = wait_for(middle);
    CHECK(WIFEXITED(status));
    int orphan = middle + WEXITSTATUS(status);
    CHECK_OK(ptrace(PTRACE_ATTACH, orphan, 0, 0));
    CHECK(stopped_by(wait_for(orphan), SIGSTOP));
    CHECK_EQ(peek(PTRACE_PEEKDATA, orphan, P(&data_word)), 0x1234);
    CHECK_OK(ptrace(PTRACE_KILL, orphan, 0, 0));
    status = wait_for(orphan);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    CHECK_ERR(waitpid(orphan, 0, WNOHANG), ECHILD); /* handed back */
}

/* A user without the trace capability may attach only to its own. */
static int unprivileged(int root_pid)
{
    int fails = 0;
    if (setuid(1000) != 0 || prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return 100;
    fails += err_of(ptrace(PTRACE_ATTACH, root_pid, 0, 0)) != -EPERM;
    fails += err_of(ptrace(PTRACE_ATTACH, 1, 0, 0)) != -EPERM;
    fails += err_of(ptrace(PTRACE_ATTACH, getpid(), 0, 0)) != -EPERM;
    int own = fork();
    if (own == 0)
        loop_forever();
    fails += err_of(ptrace(PTRACE_ATTACH, own, 0, 0)) != 0;
    int status = -1;
    waitpid(own, P(&status), 0);
    fails += !stopped_by(status, SIGSTOP);
    kill(own, SIGKILL);
    waitpid(own, 0, 0);
    return fails;
}

static void refusals(void)
{
    long w;
    CHECK_ERR(ptrace(PTRACE_ATTACH, 1, 0, 0), EPERM);
    CHECK_ERR(ptrace(PTRACE_PEEKDATA, 1, 0, P(&w)), EPERM);
    CHECK_ERR(ptrace(PTRACE_ATTACH, getpid(), 0, 0), EPERM);
    CHECK_ERR(ptrace(PTRACE_ATTACH, 30000, 0, 0), ESRCH);
    CHECK_ERR(ptrace(PTRACE_CONT, 30000, 0, 0), ESRCH);

    int root_child = fork();
    if (root_child == 0)
        loop_forever();
    int user = fork();
    if (user == 0)
        _exit(unprivileged(root_child));
    int status = wait_for(user);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    kill(root_child, SIGKILL);
    wait_for(root_child);
}

/* ---- cost of a traced call ---- */

static unsigned long time_getpid_calls(void)
{
    unsigned long start = test_clock();
    for (int i = 0; i < SPEED_CALLS; i++)
        getpid();
    return test_clock_since(start);
}

static void traced_call_cost(void)
{
    int pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        unsigned long plain = time_getpid_calls();
        raise(SIGSTOP);
        unsigned long traced = time_getpid_calls();
        printf("traced system call: %lu instructions more than an untraced one (%lu), "
               "two stops with the tracer's wait and resume\n",
               (traced - plain) / SPEED_CALLS, plain / SPEED_CALLS);
        _exit(traced > plain ? 0 : 1);
    }
    CHECK(stopped_by(wait_for(pid), SIGSTOP));
    CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
    for (;;) {
        int status = wait_for(pid);
        if (!WIFSTOPPED(status)) {
            CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
        CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
    }
}

/* A traced program's own children are its own: it waits for them, and
 * the end of one it made traced reaches the tracer as SIGCHLD, whatever
 * exit signal it was given. */
static volatile int tracer_usr1;
static void count_usr1(int sig)
{
    (void)sig;
    tracer_usr1++;
}

static void traced_program_forks(void)
{
    CHECK_OK(set_handler(SIGUSR1, (void*)count_usr1, SA_RESTART));
    long p = fork();
    if (p == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        long c = fork();
        if (c == 0)
            _exit(3);
        int status = -1;
        if (waitpid(c, P(&status), 0) != c || status != 3 << 8)
            _exit(1);
        /* A traced child with SIGUSR1 as its exit signal (clone with no
         * new stack is a fork); the tracer reaps it. */
        c = clone(0x2000 /* CLONE_PTRACE */ | SIGUSR1, 0);
        if (c == 0)
            _exit(4);
        struct time_spec pause = {0, 20000000};
        nanosleep(P(&pause), 0);
        _exit(0);
    }
    int status, p_status = -1, saw_grandchild = 0;
    CHECK_EQ(waitpid(p, P(&status), 0), p);
    CHECK(WIFSTOPPED(status));
    CHECK_OK(ptrace(PTRACE_CONT, p, 0, 0));
    for (long r; (r = waitpid(-1, P(&status), WAIT_ALL)) > 0;) {
        if (r == p && WIFSTOPPED(status))
            CHECK_OK(ptrace(PTRACE_CONT, p, 0, 0));
        else if (r == p)
            p_status = status;
        else if (status == 4 << 8)
            saw_grandchild = 1;
    }
    CHECK_EQ(p_status, 0);
    CHECK(saw_grandchild);
    CHECK_EQ(tracer_usr1, 0);
    CHECK_OK(set_handler(SIGUSR1, SIG_DFL, 0));
}

int main(void)
{
    trace_a_child();
    attach_and_detach();
    kill_traced();
    attach_to_orphan();
    refusals();
    traced_call_cost();
    traced_program_forks();
    if (!test_failures)
        puts("tracing: memory, registers, call stops, signals, attach and refusals");
    return test_result();
}
