/* /bin/sh on a pseudo-terminal, as a user at the terminal sees it: lines
 * typed on the master (with erase, kill and word erase), the screen read
 * back exactly: commands, quoting, $?, pipelines, redirections, built-ins,
 * && and ||, variables, sh -c and scripts, what the shell refuses,
 * ^C, ^\ and ^Z to the foreground job, jobs/fg/bg, SIGTTIN for a
 * background reader, a nested shell's exit status, and the master's close
 * hanging up the shell and its jobs. */
#include <abi/poll.h>
#include <abi/sched.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(x) ((long)(x))
#define PAIR 4 /* t_pty uses the first pairs */

static long master;
static char screen[8192];
static long numbers[4]; /* what the %d of the last pattern matched */

static void pause_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(ts), 0);
}

/* Whether text[0..n) is the pattern: "\n" stands for the terminal's
 * "\r\n" and "%d" for a decimal number. */
static int matches(const char* text, long n, const char* pat)
{
    long i = 0;
    int k = 0;
    for (; *pat; pat++) {
        if (*pat == '%' && pat[1] == 'd') {
            pat++;
            long v = 0, start = i;
            while (i < n && text[i] >= '0' && text[i] <= '9')
                v = v * 10 + (text[i++] - '0');
            if (i == start)
                return 0;
            if (k < 4)
                numbers[k++] = v;
            continue;
        }
        if (*pat == '\n') {
            if (i + 1 >= n || text[i] != '\r' || text[i + 1] != '\n')
                return 0;
            i += 2;
            continue;
        }
        if (i >= n || text[i] != *pat)
            return 0;
        i++;
    }
    return i == n;
}

static void show(const char* what, const char* s, long n)
{
    printf("%s \"", what);
    for (long i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\r')
            printf("\\r");
        else if (c == '\n')
            printf("\\n");
        else if (c < ' ' || c >= 0x7f)
            printf("\\x%02x", c);
        else
            printf("%c", c);
    }
    printf("\"\n");
}

/* Types input, then reads the screen until it shows exactly expected
 * (at most two seconds). */
static int step(const char* input, const char* expected)
{
    long len = (long)strlen(input);
    if (len)
        CHECK_EQ(write(master, input, len), len);
    long n = 0;
    for (;;) {
        if (matches(screen, n, expected))
            return 1;
        struct pollfd p = {(int)master, POLLIN, 0};
        if (poll(P(&p), 1, 2000) != 1 || !(p.revents & POLLIN))
            break;
        long r = read(master, screen + n, sizeof screen - 1 - n);
        if (r <= 0)
            break;
        n += r;
    }
    test_failures++;
    show("FAIL typed", input, len);
    show("  expected", expected, (long)strlen(expected));
    show("  screen  ", screen, n);
    return 0;
}

/* A command line and what it shows after its echo, up to the next
 * prompt. */
static int run(const char* line, const char* output)
{
    static char input[2048], expected[4096];
    long l = (long)strlen(line), o = (long)strlen(output);
    memcpy(input, line, l);
    input[l] = '\n';
    input[l + 1] = 0;
    memcpy(expected, line, l);
    expected[l] = '\n';
    memcpy(expected + l + 1, output, o);
    memcpy(expected + l + 1 + o, "$ ", 3);
    return step(input, expected);
}

static void commands(void)
{
    run("echo hello,   world", "hello, world\n");
    run("echo 'a  b' \"c  $? d\" e\\ \\ f \"q\\\"x\" '$?'", "a  b c  0 d e  f q\"x $?\n");
    run("true; echo $?; false; echo $?", "0\n1\n");
    run("nosuch arg", "sh: nosuch: not found\n");
    run("echo $?", "127\n");
    run("echo 'open", "sh: syntax error: unterminated quote\n");
    run("echo a | | b", "sh: syntax error: empty command before '|'\n");
    run("echo $?", "2\n");
    run("pwd; cd /; pwd; cd /shtest", "/shtest\n/\n");
    run("cd /nope", "sh: cd: /nope: No such file or directory\n");
    run("/bin/echo_absent", "sh: /bin/echo_absent: not found\n");

    /* Lines past the shell's limits are refused whole. */
    static char line[1200];
    memcpy(line, "echo ", 5);
    memset(line + 5, 'x', sizeof line - 6);
    line[sizeof line - 1] = 0;
    run(line, "sh: line too long\n");
    char* p = line + 4;
    for (int i = 0; i < 40; i++, p += 2)
        memcpy(p, " a", 2);
    *p = 0;
    run(line, "sh: too many arguments\n");
    run("echo a|b|c|d|e|f|g|h|i", "sh: syntax error: pipeline too long\n");
    run("echo $?", "2\n");

    /* Line editing by the terminal: erase, kill, word erase. */
    step("echo abx\x7f", "echo abx\b \b");
    step("c\n", "c\nabc\n$ ");
    step("junk\x15", "junk\b \b\b \b\b \b\b \b");
    step("echo one two\x17three\n", "echo one two\b \b\b \b\b \bthree\none three\n$ ");
}

static void pipes_and_files(void)
{
    run("echo one two three | wc", "1 3 14\n");
    run("echo a b | cat | cat | wc", "1 2 4\n");
    run("echo first > f; echo second >> f; cat < f", "first\nsecond\n");
    run("echo new > f; cat f f", "new\nnew\n");
    run("cat nosuch 2> err; echo $?; cat err", "1\ncat: nosuch: No such file or directory\n");
    run("cat nosuch 2>&1 | wc -l", "1\n");
    run("ls", "err\nf\n");
    run("ls /shtest/f nope", "/shtest/f\nls: nope: No such file or directory\n");
    run("echo x > /nodir/f", "sh: /nodir/f: No such file or directory\n");
    run("echo $?", "1\n");
}

/* Lists with && and ||, variables, sh -c and scripts, and what the shell
 * refuses rather than half does. */
static void lists_and_scripts(void)
{
    run("true && echo yes; false && echo no; echo $?", "yes\n1\n");
    run("false || echo rescued; true || echo never", "rescued\n");
    run("false && echo a || echo b; true || false && echo c", "b\nc\n");
    run("echo a &&", "sh: syntax error: nothing after && or ||\n");
    run("|| echo a", "sh: syntax error: empty command before '||'\n");
    run("echo ran; echo x && sleep 1 &", "sh: syntax error: '&' after a list with && or || is not supported\n");
    run("echo $?", "2\n");

    run("X=one; Y=\"two  three\"; echo $X \"$Y\" ${X}s '$X' [$NOPE] $NOPE.", "one two  three ones $X [] .\n");
    run("X=inner sh -c 'echo $X'; echo $X", "inner\none\n");
    run("sh -c 'echo [$X]'; export X; sh -c 'echo $X $0 $1 $#' name arg", "[]\none name arg 1\n");
    run("unset X; sh -c 'echo [$X]; exit 3'; echo $?", "[]\n3\n");
    run("echo 'echo script $1 $#  # a comment' > s; echo 'exit 4' >> s; sh s arg; echo $?",
        "script arg 1\n4\n");
    run("sh nosuch", "sh: nosuch: No such file or directory\n");

    run("echo *", "sh: syntax error: no file name patterns: quote '*' and '?'\n");
    run("echo '*' \"?\"", "* ?\n");
    run("echo $(true) `true`", "sh: syntax error: command substitution is not supported\n");
    step("echo up\x1b[A\n", "echo up^[[A\nsh: control characters in the line (no history, arrow keys or completion "
                              "here): not run\n$ ");

    run("sleep 5 &", "[1] %d\n");
    run("kill %1; sleep 0.2", "[1] Terminated  sleep 5\n");
    run("kill %3", "sh: %3: no such job\n");
}

static void signals(void)
{
    /* The keys reach the running job, not the shell. */
    step("sleep 5\n", "sleep 5\n");
    pause_ms(300);
    step("\x03", "$ ");
    run("echo $?", "130\n");
    step("sleep 5\n", "sleep 5\n");
    pause_ms(300);
    step("\x1c", "Quit\n$ ");
    run("echo $?", "131\n");
    /* ^C at the prompt drops the line typed so far (and the echo not yet
     * read, which the terminal discards with it). */
    step("echo never", "echo never");
    step("\x03", "\n$ ");
    run("echo $?", "130\n");
}

static void job_control(void)
{
    step("sleep 5\n", "sleep 5\n");
    pause_ms(300);
    step("\x1a", "[1] Stopped  sleep 5\n$ ");
    run("echo $?", "152\n");
    run("jobs", "[1] Stopped  sleep 5\n");
    run("bg", "[1] sleep 5 &\n");
    run("jobs", "[1] Running  sleep 5\n");
    step("fg\n", "fg\nsleep 5\n");
    pause_ms(100);
    step("\x03", "$ ");
    run("jobs", "");

    /* A background reader of the terminal is stopped by SIGTTIN; in the
     * foreground it reads. */
    run("cat &", "[1] %d\n");
    pause_ms(300);
    run("jobs", "[1] Stopped (tty input)  cat\n");
    step("fg %1\n", "fg %1\ncat\n");
    step("typed\n", "typed\ntyped\n");
    step("\x04", "$ ");
    run("echo $?", "0\n");

    /* Ended background jobs are told of before the next prompt. The
     * failing job lasts a tenth of a second, so that it has never ended
     * by the prompt right after it starts. */
    run("sleep 0.2 & sleep 0.1 | false &", "[1] %d\n[2] %d\n");
    run("sleep 0.6", "[1] Done  sleep 0.2\n[2] Exit 1  sleep 0.1 | false\n");
    run("fg", "sh: fg: no such job\n");

    /* The cost of a command: "true" typed, run from /bin and the next
     * prompt seen. */
    unsigned long best = ~0UL;
    for (int i = 0; i < 3; i++) {
        unsigned long t0 = test_clock();
        run("true", "");
        t0 = test_clock_since(t0);
        if (t0 < best)
            best = t0;
    }
    printf("a command line run by the shell (true): %lu instructions\n", best);

    /* A shell within the shell takes the terminal and gives it back. */
    step("sh\n", "sh\n$ ");
    run("echo inner", "inner\n");
    run("exit 3", "");
    run("echo $?", "3\n");
}

/* The shell, session leader on the slave, holds the write end of watch
 * (as every job it starts does): when the read end gives end of file,
 * all are gone. */
static long start_shell(int* watch)
{
    CHECK_EQ(pipe(watch), 0);
    long pid = fork();
    if (pid == 0) {
        close_fd(master);
        close_fd(watch[0]);
        setsid();
        long s = open(P("/shtest_pts"), O_RDWR, 0);
        if (s < 0)
            _exit(90);
        for (int fd = 0; fd < 3; fd++)
            dup2(s, fd);
        close_fd(s);
        chdir(P("/shtest"));
        static char* const argv[] = {"sh", 0};
        static char* const envp[] = {"PATH=/bin:/sbin", 0};
        execve("/bin/sh", argv, envp);
        _exit(91);
    }
    close_fd(watch[1]);
    return pid;
}

int main(void)
{
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    struct rlimit no_core = {0, 0};
    CHECK_EQ(setrlimit(RLIMIT_CORE, P(&no_core)), 0); /* ^\ dumps no core */
    CHECK_EQ(mkdir(P("/shtest"), 0755), 0);
    CHECK_EQ(mknod(P("/shtest_ptm"), S_IFCHR | 0666, (2 << 8) | PAIR), 0);
    CHECK_EQ(mknod(P("/shtest_pts"), S_IFCHR | 0666, (3 << 8) | PAIR), 0);
    master = open(P("/shtest_ptm"), O_RDWR, 0);
    CHECK(master > 2);
    int watch[2];
    long pid = start_shell(watch);

    if (step("", "$ ")) {
        commands();
        pipes_and_files();
        lists_and_scripts();
        signals();
        job_control();
    }

    /* Hang-up: the shell passes SIGHUP to its jobs and dies of it. */
    run("sleep 50 &", "[1] %d\n");
    close_fd(master);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGHUP);
    struct pollfd p = {watch[0], POLLIN, 0};
    CHECK_EQ(poll(P(&p), 1, 2000), 1);
    char c;
    CHECK_EQ(read(watch[0], &c, 1), 0);
    return test_result();
}
