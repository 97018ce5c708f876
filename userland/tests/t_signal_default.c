/* Default actions, seen from a parent: termination by the signal number
 * (and for the core-dumping ones too, with no core written yet), stop and
 * continue with the parent told, SIGKILL ending a stopped child, and the
 * signals that are ignored by default. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

struct ts {
    long sec, nsec;
};

static void nap(long ms)
{
    struct ts t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep((long)&t, 0);
}

/* A child that sends itself sig, then exits with 0 if it is still alive. */
static int dies_of(int sig)
{
    int pid = fork();
    if (pid == 0) {
        raise(sig);
        getpid();
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    return status;
}

static void terminating(void)
{
    static const int sigs[] = {SIGHUP, SIGINT, SIGUSR1, SIGALRM, SIGTERM, SIGPIPE, SIGRTMIN + 1,
                               SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS};
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
        int status = dies_of(sigs[i]);
        /* Killed by the signal; no core file exists to write. */
        if (status != sigs[i])
            printf("signal %d: status %x, expected %x\n", sigs[i], status, sigs[i]), test_failures++;
    }
    static const int ignored[] = {SIGCHLD, SIGWINCH, SIGCONT, SIGURG};
    for (unsigned i = 0; i < sizeof ignored / sizeof ignored[0]; i++) {
        int status = dies_of(ignored[i]);
        if (status != 0)
            printf("signal %d: status %x, expected a normal exit\n", ignored[i], status), test_failures++;
    }
}

static void stop_and_continue(void)
{
    int pid = fork();
    if (pid == 0) {
        for (;;)
            nap(20);
    }
    int status = -1;
    CHECK_EQ(kill(pid, SIGSTOP), 0);
    CHECK_EQ(waitpid(pid, (long)&status, WUNTRACED), pid);
    CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
    CHECK_EQ(kill(pid, SIGCONT), 0);
    nap(50);
    CHECK_EQ(waitpid(pid, (long)&status, WNOHANG | WUNTRACED), 0); /* running again */
    CHECK_EQ(kill(pid, SIGSTOP), 0);
    CHECK_EQ(waitpid(pid, (long)&status, WUNTRACED), pid);
    CHECK_EQ(kill(pid, SIGKILL), 0); /* ends it although stopped */
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    CHECK_EQ(status, SIGKILL);
}

static int chld;
static void on_chld(int sig)
{
    chld++;
}

static void stop_untold(void)
{
    /* With SA_NOCLDSTOP the parent is neither signalled nor woken for a
     * stop; it finds the stopped child by looking. */
    chld = 0;
    CHECK_EQ(set_handler(SIGCHLD, on_chld, SA_NOCLDSTOP), 0);
    int pid = fork();
    if (pid == 0) {
        raise(SIGSTOP);
        _exit(5);
    }
    int status = -1;
    nap(100);
    CHECK_EQ(waitpid(pid, (long)&status, WUNTRACED | WNOHANG), pid);
    CHECK(WIFSTOPPED(status));
    CHECK_EQ(chld, 0);
    kill(pid, SIGCONT);
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    CHECK_EQ(status, 5 << 8);
    CHECK_EQ(chld, 1); /* the exit is told */
    set_handler(SIGCHLD, SIG_DFL, 0);
}

int main(void)
{
    terminating();
    stop_and_continue();
    stop_untold();
    return test_result();
}
