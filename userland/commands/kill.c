/* /bin/kill [-SIGNAL] PID...: sends SIGNAL (a number or a name without
 * "SIG": HUP INT QUIT KILL TERM STOP CONT TSTP USR1 USR2; TERM by
 * default); a negative PID names a process group. */
#include <abi/signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

static const struct {
    const char* name;
    int sig;
} names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
    {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"TSTP", SIGTSTP}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

static int signal_of(const char* s)
{
    const char* end;
    if (*s >= '0' && *s <= '9') {
        long n = strtol10(s, &end);
        return *end || n > 128 ? -1 : (int)n;
    }
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++)
        if (!strcmp(s, names[i].name))
            return names[i].sig;
    return -1;
}

int main(int argc, char** argv)
{
    int sig = SIGTERM, i = 1;
    if (argc > 1 && argv[1][0] == '-' && !(argv[1][1] >= '0' && argv[1][1] <= '9' && argc == 2)) {
        sig = signal_of(argv[1] + 1);
        if (sig < 0) {
            dprintf(2, "kill: bad signal: %s\n", argv[1] + 1);
            return 2;
        }
        i = 2;
    }
    if (i == argc) {
        dprintf(2, "usage: kill [-SIGNAL] PID...\n");
        return 2;
    }
    int status = 0;
    for (; i < argc; i++) {
        const char* end;
        long pid = strtol10(argv[i], &end);
        if (*end || end == argv[i]) {
            dprintf(2, "kill: bad process number: %s\n", argv[i]);
            status = 1;
        } else if (kill(pid, sig) < 0) {
            dprintf(2, "kill: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
