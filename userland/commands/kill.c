/* /bin/kill [-SIGNAL] PID...: sends SIGNAL (a number or a name without
 * "SIG", as kill -l lists them; TERM by default); a negative PID names a
 * process group (the shell turns "%N" into job N's). kill -l [NUMBER]:
 * the names, or the one of NUMBER. */
#include <abi/signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Sends one signal to a list of processes, or prints the signal table. The table serves both
   directions: one function searches it by number for -l, another by name for the signal argument.
   The main function settles on the signal first, so a bad one stops the command before anything is
   sent, then works through the targets and remembers any failure in the exit status. */
static const struct {
    const char* name;
    int sig;
} names[] = {
    {"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},     {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},   {"EMT", SIGEMT},     {"FPE", SIGFPE},       {"KILL", SIGKILL}, {"BUS", SIGBUS},
    {"SEGV", SIGSEGV},   {"SYS", SIGSYS},     {"PIPE", SIGPIPE},     {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"USR1", SIGUSR1},   {"USR2", SIGUSR2},   {"CHLD", SIGCHLD},     {"PWR", SIGPWR},   {"WINCH", SIGWINCH},
    {"URG", SIGURG},     {"IO", SIGIO},       {"STOP", SIGSTOP},     {"TSTP", SIGTSTP}, {"CONT", SIGCONT},
    {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},
};
#define NAMES (sizeof names / sizeof names[0])

static int list(int argc, char** argv)
{
    /* Six entries go on a line, and the last entry ends its line even when the row is not full. */
    if (argc == 2) {
        for (unsigned i = 0; i < NAMES; i++)
            printf("%2d %s%s", names[i].sig, names[i].name, i % 6 == 5 || i + 1 == NAMES ? "\n" : "\t");
        return 0;
    }
    const char* end;
    long n = strtol10(argv[2], &end);
    /* Also takes a shell exit status, which is 128 plus the signal: 137 finds KILL, number 9. */
    for (unsigned i = 0; i < NAMES && !*end; i++)
        if (names[i].sig == n || names[i].sig == n - 128) {
            printf("%s\n", names[i].name);
            return 0;
        }
    dprintf(2, "kill: bad signal number: %s\n", argv[2]);
    return 1;
}

static int signal_of(const char* s)
{
    const char* end;
    if (!strncmp(s, "SIG", 3))
        s += 3;
    /* A leading digit means a number, so strtol10 has at least one digit to read. 0 is let
       through; kill with signal 0 checks the target without sending anything. */
    if (*s >= '0' && *s <= '9') {
        long n = strtol10(s, &end);
        return *end || n > 128 ? -1 : (int)n;
    }
    for (unsigned i = 0; i < NAMES; i++)
        if (!strcmp(s, names[i].name))
            return names[i].sig;
    return -1;
}

int main(int argc, char** argv)
{
    int sig = SIGTERM, i = 1;
    if (argc > 1 && !strcmp(argv[1], "-l") && argc <= 3)
        return list(argc, argv);
    /* A lone argument such as -5 is a target, process group 5, and gets the default signal; with
       more arguments after it, -5 is the signal. */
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
