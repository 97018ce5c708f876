/* /bin/sh: a small interactive shell. A line holds pipelines separated by
 * ';' or '&' (run in the background); words take '...', "..." and
 * backslash quoting and "$?"; redirections are <, >, >>, N>, N>> and N>&M.
 * Programs come from /bin and /sbin unless the name holds a '/'.
 *
 * On a terminal it does job control: each pipeline is a process group,
 * the foreground one owns the terminal (TIOCSPGRP) while the shell waits,
 * and jobs, fg and bg work on the table of the others. The built-ins are
 * cd, pwd, echo, exit, jobs, fg and bg.
 *
 * Job lines: "[N] PID" when started in the background, then "[N] STATE
 * TEXT" for jobs, for a background job that changed before the next
 * prompt and for a foreground job that stops. */
#include <abi/termios.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(x) ((long)(x))
#define MAX_LINE 1024
#define MAX_ARGS 32
#define MAX_REDIRS 8
#define MAX_CMDS 8
#define MAX_JOBS 16

enum { REDIR_IN, REDIR_OUT, REDIR_APPEND, REDIR_DUP };

struct redir {
    int kind;
    int fd;   /* the descriptor it sets */
    int from; /* REDIR_DUP: the descriptor copied */
    char* path;
};

struct command {
    char* argv[MAX_ARGS + 1];
    int argc;
    struct redir redirs[MAX_REDIRS];
    int nredirs;
};

struct pipeline {
    struct command cmds[MAX_CMDS];
    int ncmds;
    int background;
    char text[128]; /* the pipeline as typed, for job lines */
};

enum { P_RUNNING, P_STOPPED, P_DONE };

struct job {
    int used;
    int pgid;
    int npids;
    int pids[MAX_CMDS];
    int state[MAX_CMDS];
    int status[MAX_CMDS]; /* the last wait status of each */
    int changed;          /* to be told before the next prompt */
    char text[128];
};

static struct job jobs[MAX_JOBS + 1]; /* numbered from 1 */
static int last_status;
static int interactive; /* job control on the terminal of fd 0 */
static int shell_pgid;
static struct termios shell_modes;
static char** environment;
static volatile int interrupted;

static void copy_text(char* d, const char* s)
{
    memcpy(d, s, strlen(s) + 1);
}

static void say_error(const char* what, const char* detail)
{
    if (detail)
        dprintf(2, "sh: %s: %s\n", what, detail);
    else
        dprintf(2, "sh: %s\n", what);
}

/* The shell leads its terminal's session, so its end hangs the line up,
 * which drops what is still to be sent: that goes out first. */
__attribute__((noreturn)) static void leave(int status)
{
    if (interactive)
        ioctl(0, TCSBRK, 1);
    exit(status);
}

/* ---- Words ---- */

enum { T_WORD, T_PIPE, T_AMP, T_SEMI, T_REDIR, T_END, T_ERROR };

struct token {
    int type;
    char* word;     /* T_WORD */
    struct redir r; /* T_REDIR */
    const char* at; /* where it starts in the line */
};

struct lexer {
    const char* p;
    char* out; /* unquoted words go here, each ended by 0 */
    char* out_end;
};

static int put_char(struct lexer* lx, char c)
{
    if (lx->out == lx->out_end)
        return -1;
    *lx->out++ = c;
    return 0;
}

static int put_status(struct lexer* lx)
{
    char digits[12];
    int n = 0;
    unsigned v = (unsigned)last_status;
    do
        digits[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        if (put_char(lx, digits[--n]))
            return -1;
    return 0;
}

/* One word with its quotes removed; 0 when there is none, -1 on an
 * unterminated quote or a full buffer. */
static int lex_word(struct lexer* lx, char** word)
{
    const char* p = lx->p;
    char* start = lx->out;
    int any = 0;
    for (;;) {
        char c = *p;
        if (!c || c == ' ' || c == '\t' || c == '\n' || strchr("|&;<>", c))
            break;
        any = 1;
        if (c == '\'') {
            for (p++; *p != '\''; p++)
                if (!*p || put_char(lx, *p))
                    return -1;
            p++;
        } else if (c == '"') {
            for (p++; *p != '"'; p++) {
                if (!*p)
                    return -1;
                if (*p == '\\' && p[1] && strchr("\\\"$", p[1]))
                    p++;
                else if (*p == '$' && p[1] == '?') {
                    p++;
                    if (put_status(lx))
                        return -1;
                    continue;
                }
                if (put_char(lx, *p))
                    return -1;
            }
            p++;
        } else if (c == '\\') {
            if (!p[1])
                return -1;
            if (put_char(lx, p[1]))
                return -1;
            p += 2;
        } else if (c == '$' && p[1] == '?') {
            if (put_status(lx))
                return -1;
            p += 2;
        } else {
            if (put_char(lx, c))
                return -1;
            p++;
        }
    }
    lx->p = p;
    if (!any)
        return 0;
    if (put_char(lx, 0))
        return -1;
    *word = start;
    return 1;
}

static void next_token(struct lexer* lx, struct token* t)
{
    while (*lx->p == ' ' || *lx->p == '\t' || *lx->p == '\n')
        lx->p++;
    const char* p = lx->p;
    t->at = p;
    t->type = T_ERROR;
    if (!*p) {
        t->type = T_END;
        return;
    }
    if (*p == '|' || *p == '&' || *p == ';') {
        t->type = *p == '|' ? T_PIPE : *p == '&' ? T_AMP : T_SEMI;
        lx->p++;
        return;
    }
    /* A redirection, with its descriptor number written right before. */
    int fd = -1;
    if (*p >= '0' && *p <= '9' && (p[1] == '<' || p[1] == '>'))
        fd = *p++ - '0';
    if (*p == '<' || *p == '>') {
        struct redir* r = &t->r;
        if (*p == '<') {
            r->kind = REDIR_IN;
            r->fd = fd < 0 ? 0 : fd;
            p++;
        } else {
            r->fd = fd < 0 ? 1 : fd;
            r->kind = p[1] == '>' ? REDIR_APPEND : REDIR_OUT;
            p += r->kind == REDIR_APPEND ? 2 : 1;
            if (r->kind == REDIR_OUT && *p == '&' && p[1] >= '0' && p[1] <= '9') {
                r->kind = REDIR_DUP;
                r->from = p[1] - '0';
                lx->p = p + 2;
                t->type = T_REDIR;
                return;
            }
        }
        lx->p = p;
        while (*lx->p == ' ' || *lx->p == '\t')
            lx->p++;
        if (lex_word(lx, &r->path) == 1)
            t->type = T_REDIR;
        return;
    }
    if (lex_word(lx, &t->word) == 1)
        t->type = T_WORD;
}

/* The next pipeline of the line into pl; 1 when there is one, 0 at the
 * end of the line, -1 after a syntax error (said). */
static int parse_pipeline(struct lexer* lx, struct pipeline* pl)
{
    memset(pl, 0, sizeof *pl);
    struct token t;
    struct command* c = &pl->cmds[0];
    const char* start = 0;
    const char* end = lx->p;
    pl->ncmds = 1;
    for (;;) {
        next_token(lx, &t);
        if (!start && t.type != T_SEMI)
            start = t.at;
        if (t.type == T_ERROR) {
            say_error("syntax error", "unterminated quote or missing name");
            return -1;
        }
        if (t.type == T_WORD || t.type == T_REDIR) {
            if (t.type == T_WORD) {
                if (c->argc == MAX_ARGS) {
                    say_error("too many arguments", 0);
                    return -1;
                }
                c->argv[c->argc++] = t.word;
            } else {
                if (c->nredirs == MAX_REDIRS) {
                    say_error("too many redirections", 0);
                    return -1;
                }
                c->redirs[c->nredirs++] = t.r;
            }
            end = lx->p;
            continue;
        }
        int empty = c->argc == 0 && c->nredirs == 0;
        if (t.type == T_PIPE) {
            if (empty || pl->ncmds == MAX_CMDS) {
                say_error("syntax error", empty ? "empty command before '|'" : "pipeline too long");
                return -1;
            }
            c = &pl->cmds[pl->ncmds++];
            continue;
        }
        /* T_END, T_SEMI or T_AMP ends the pipeline. */
        if (empty) {
            if (pl->ncmds > 1 || t.type == T_AMP) {
                say_error("syntax error", "empty command");
                return -1;
            }
            if (t.type == T_END)
                return 0;
            start = 0; /* a lone ';' */
            continue;
        }
        pl->background = t.type == T_AMP;
        long n = end - start;
        if (n > (long)sizeof pl->text - 1)
            n = sizeof pl->text - 1;
        memcpy(pl->text, start, n);
        pl->text[n] = 0;
        return 1;
    }
}

/* ---- Jobs ---- */

static const char* signal_text(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "Hangup";
    case SIGINT:
        return "Interrupt";
    case SIGQUIT:
        return "Quit";
    case SIGKILL:
        return "Killed";
    case SIGSEGV:
        return "Segmentation fault";
    case SIGPIPE:
        return "Broken pipe";
    case SIGTERM:
        return "Terminated";
    case SIGTSTP:
        return "Stopped";
    case SIGSTOP:
        return "Stopped (signal)";
    case SIGTTIN:
        return "Stopped (tty input)";
    case SIGTTOU:
        return "Stopped (tty output)";
    }
    static char text[16];
    char* p = text + sizeof text;
    *--p = 0;
    do
        *--p = (char)('0' + sig % 10);
    while (sig /= 10);
    memcpy(p -= 7, "Signal ", 7);
    return p;
}

static int job_alive(const struct job* j)
{
    for (int i = 0; i < j->npids; i++)
        if (j->state[i] != P_DONE)
            return 1;
    return 0;
}

static int job_stopped(const struct job* j)
{
    int stopped = 0;
    for (int i = 0; i < j->npids; i++) {
        if (j->state[i] == P_RUNNING)
            return 0;
        if (j->state[i] == P_STOPPED)
            stopped = 1;
    }
    return stopped;
}

/* A job's exit status: its last process's, 128 + the signal when killed
 * or stopped. */
static int job_status(const struct job* j)
{
    int s = j->status[j->npids - 1];
    if (WIFSTOPPED(s))
        return 128 + WSTOPSIG(s);
    if (WIFSIGNALED(s))
        return 128 + WTERMSIG(s);
    return WEXITSTATUS(s);
}

static void job_state_text(const struct job* j, char* buf)
{
    if (job_stopped(j)) {
        for (int i = 0; i < j->npids; i++)
            if (j->state[i] == P_STOPPED) {
                copy_text(buf, signal_text(WSTOPSIG(j->status[i])));
                return;
            }
    }
    if (job_alive(j)) {
        copy_text(buf, "Running");
        return;
    }
    int s = j->status[j->npids - 1];
    if (WIFSIGNALED(s)) {
        copy_text(buf, signal_text(WTERMSIG(s)));
        if (s & 0x80)
            copy_text(buf + strlen(buf), " (core dumped)");
    } else if (WEXITSTATUS(s)) {
        copy_text(buf, "Exit ");
        char* p = buf + 5;
        int v = WEXITSTATUS(s), n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        p[n] = 0;
        while (n--) {
            p[n] = (char)('0' + v % 10);
            v /= 10;
        }
    } else {
        copy_text(buf, "Done");
    }
}

static void print_job(int n)
{
    char state[40];
    job_state_text(&jobs[n], state);
    printf("[%d] %s  %s\n", n, state, jobs[n].text);
}

/* Records a status that wait gave for pid; 0 when no job has it. */
static int note_status(int pid, int status)
{
    for (int n = 1; n <= MAX_JOBS; n++) {
        struct job* j = &jobs[n];
        if (!j->used)
            continue;
        for (int i = 0; i < j->npids; i++)
            if (j->pids[i] == pid) {
                j->status[i] = status;
                j->state[i] = WIFSTOPPED(status) ? P_STOPPED : P_DONE;
                j->changed = 1;
                return 1;
            }
    }
    return 0;
}

/* Takes every status there is without waiting. */
static void collect_statuses(void)
{
    int status;
    long pid;
    while ((pid = wait4(-1, P(&status), WNOHANG | WUNTRACED, 0)) > 0)
        note_status((int)pid, status);
}

/* Tells of the jobs that changed (every job with all set) and drops the
 * ended ones from the table; a running job is told of only with all. */
static void report_jobs(int all)
{
    collect_statuses();
    for (int n = 1; n <= MAX_JOBS; n++) {
        struct job* j = &jobs[n];
        if (!j->used)
            continue;
        int running = job_alive(j) && !job_stopped(j);
        if (all || (j->changed && !running))
            print_job(n);
        j->changed = 0;
        if (!job_alive(j))
            j->used = 0;
    }
}

static void give_terminal(int pgid)
{
    if (interactive)
        ioctl(0, TIOCSPGRP, P(&pgid));
}

/* Waits while job n runs in the foreground; its status, and the terminal
 * back to the shell in the shell's settings. */
static int wait_foreground(int n)
{
    struct job* j = &jobs[n];
    while (job_alive(j) && !job_stopped(j)) {
        int status;
        long pid = wait4(-1, P(&status), WUNTRACED, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; /* nothing left to wait for */
        }
        note_status((int)pid, status);
    }
    give_terminal(shell_pgid);
    if (interactive)
        ioctl(0, TCSETSW, P(&shell_modes));
    int st = job_status(j);
    j->changed = 0;
    if (job_stopped(j)) {
        print_job(n);
    } else {
        int s = j->status[j->npids - 1];
        /* Deaths by a signal say which, but for ^C and a closed pipe. */
        if (WIFSIGNALED(s) && WTERMSIG(s) != SIGINT && WTERMSIG(s) != SIGPIPE)
            printf("%s%s\n", signal_text(WTERMSIG(s)), (s & 0x80) ? " (core dumped)" : "");
        j->used = 0;
    }
    return st;
}

/* The job a fg or bg argument names ("N" or "%N"), by default the newest. */
static int find_job(const char* arg)
{
    if (arg) {
        if (*arg == '%')
            arg++;
        const char* end;
        long n = strtol10(arg, &end);
        if (*end || n < 1 || n > MAX_JOBS || !jobs[n].used)
            return 0;
        return (int)n;
    }
    for (int n = MAX_JOBS; n > 0; n--)
        if (jobs[n].used)
            return n;
    return 0;
}

static void continue_job(int n)
{
    struct job* j = &jobs[n];
    for (int i = 0; i < j->npids; i++)
        if (j->state[i] == P_STOPPED)
            j->state[i] = P_RUNNING;
    kill(-j->pgid, SIGCONT);
}

/* ---- Built-ins ---- */

static int builtin_fg_bg(struct command* c, int fg)
{
    const char* name = fg ? "fg" : "bg";
    if (!interactive) {
        say_error(name, "no job control");
        return 1;
    }
    int n = find_job(c->argc > 1 ? c->argv[1] : 0);
    if (!n) {
        say_error(name, "no such job");
        return 1;
    }
    if (fg) {
        printf("%s\n", jobs[n].text);
        give_terminal(jobs[n].pgid);
        continue_job(n);
        return wait_foreground(n);
    }
    printf("[%d] %s &\n", n, jobs[n].text);
    continue_job(n);
    jobs[n].changed = 0;
    return 0;
}

static int builtin_echo(struct command* c)
{
    int i = 1, newline = 1;
    if (c->argc > 1 && !strcmp(c->argv[1], "-n")) {
        newline = 0;
        i = 2;
    }
    static char buf[MAX_LINE + 2];
    int n = 0;
    for (; i < c->argc; i++) {
        for (const char* s = c->argv[i]; *s && n < MAX_LINE; s++)
            buf[n++] = *s;
        if (i + 1 < c->argc && n < MAX_LINE)
            buf[n++] = ' ';
    }
    if (newline)
        buf[n++] = '\n';
    return write(1, buf, n) == n ? 0 : 1;
}

/* -1 when the command is no built-in, else its status. */
static int run_builtin(struct command* c)
{
    const char* name = c->argv[0];
    if (!strcmp(name, "echo"))
        return builtin_echo(c);
    if (!strcmp(name, "cd")) {
        const char* dir = c->argc > 1 ? c->argv[1] : "/";
        if (chdir(P(dir)) < 0) {
            dprintf(2, "sh: cd: %s: %s\n", dir, strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!strcmp(name, "pwd")) {
        char buf[256];
        if (getcwd(P(buf), sizeof buf) < 0) {
            say_error("pwd", strerror(errno));
            return 1;
        }
        printf("%s\n", buf);
        return 0;
    }
    if (!strcmp(name, "exit"))
        leave(c->argc > 1 ? (int)strtol10(c->argv[1], 0) : last_status);
    if (!strcmp(name, "jobs")) {
        report_jobs(1);
        return 0;
    }
    if (!strcmp(name, "fg"))
        return builtin_fg_bg(c, 1);
    if (!strcmp(name, "bg"))
        return builtin_fg_bg(c, 0);
    return -1;
}

static int is_builtin(const char* name)
{
    static const char* const names[] = {"echo", "cd", "pwd", "exit", "jobs", "fg", "bg"};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++)
        if (!strcmp(name, names[i]))
            return 1;
    return 0;
}

/* ---- Running ---- */

/* Applies the redirections; saved[] (when given) keeps what they
 * replaced, -1 for a slot that was closed, and *applied how many took. */
static int apply_redirs(struct command* c, int* saved, int* applied)
{
    *applied = 0;
    for (int i = 0; i < c->nredirs; i++) {
        struct redir* r = &c->redirs[i];
        long fd;
        if (r->kind == REDIR_DUP) {
            fd = dup(r->from);
            if (fd < 0) {
                dprintf(2, "sh: %d: %s\n", r->from, strerror(errno));
                return -1;
            }
        } else {
            long flags = r->kind == REDIR_IN       ? O_RDONLY
                         : r->kind == REDIR_APPEND ? O_WRONLY | O_CREAT | O_APPEND
                                                   : O_WRONLY | O_CREAT | O_TRUNC;
            fd = open(P(r->path), flags, 0666);
            if (fd < 0) {
                say_error(r->path, strerror(errno));
                return -1;
            }
        }
        if (saved)
            saved[i] = (int)dup(r->fd); /* -1 when r->fd was closed */
        if (fd != r->fd) {
            dup2(fd, r->fd);
            close_fd(fd);
        }
        ++*applied;
    }
    return 0;
}

static void restore_redirs(struct command* c, int* saved, int applied)
{
    for (int i = applied - 1; i >= 0; i--) {
        int fd = c->redirs[i].fd;
        if (saved[i] >= 0) {
            dup2(saved[i], fd);
            close_fd(saved[i]);
        } else {
            close_fd(fd);
        }
    }
}

static void default_signals(void)
{
    static const int sigs[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++)
        set_handler(sigs[i], SIG_DFL, 0);
}

static void exec_command(struct command* c)
{
    const char* name = c->argv[0];
    int err = ENOENT;
    if (strchr(name, '/')) {
        execve(name, c->argv, environment);
        err = errno;
    } else {
        static const char* const dirs[] = {"/bin/", "/sbin/"};
        for (unsigned i = 0; i < 2; i++) {
            char path[160];
            size_t dl = strlen(dirs[i]), nl = strlen(name);
            if (dl + nl >= sizeof path)
                break;
            memcpy(path, dirs[i], dl);
            memcpy(path + dl, name, nl + 1);
            execve(path, c->argv, environment);
            if (errno != ENOENT)
                err = errno;
        }
    }
    if (err == ENOENT)
        say_error(name, "not found");
    else
        say_error(name, strerror(err));
    _exit(err == ENOENT ? 127 : 126);
}

static int free_job(void)
{
    for (int n = 1; n <= MAX_JOBS; n++)
        if (!jobs[n].used)
            return n;
    return 0;
}

static int run_pipeline(struct pipeline* pl)
{
    struct command* first = &pl->cmds[0];
    if (pl->ncmds == 1 && !pl->background && first->argc && is_builtin(first->argv[0])) {
        int saved[MAX_REDIRS], applied;
        int st = apply_redirs(first, saved, &applied) ? 1 : run_builtin(first);
        restore_redirs(first, saved, applied);
        return st;
    }
    int n = free_job();
    if (!n) {
        say_error("too many jobs", 0);
        return 1;
    }
    struct job* j = &jobs[n];
    memset(j, 0, sizeof *j);
    memcpy(j->text, pl->text, sizeof j->text);
    int in = -1;
    for (int i = 0; i < pl->ncmds; i++) {
        int fds[2] = {-1, -1};
        if (i + 1 < pl->ncmds && pipe(fds) < 0) {
            say_error("pipe", strerror(errno));
            break;
        }
        long pid = fork();
        if (pid == 0) {
            if (interactive) {
                setpgid(0, j->pgid);
                if (!pl->background)
                    give_terminal(j->pgid ? j->pgid : getpid());
            }
            default_signals();
            if (in >= 0) {
                dup2(in, 0);
                close_fd(in);
            }
            if (fds[1] >= 0) {
                dup2(fds[1], 1);
                close_fd(fds[1]);
                close_fd(fds[0]);
            }
            struct command* c = &pl->cmds[i];
            int applied;
            if (apply_redirs(c, 0, &applied))
                _exit(1);
            if (!c->argc)
                _exit(0);
            int st = run_builtin(c);
            if (st >= 0)
                _exit(st);
            exec_command(c);
        }
        if (pid < 0) {
            say_error("fork", strerror(errno));
            if (fds[0] >= 0) {
                close_fd(fds[0]);
                close_fd(fds[1]);
            }
            break;
        }
        if (!j->pgid)
            j->pgid = (int)pid;
        if (interactive)
            setpgid(pid, j->pgid);
        j->pids[j->npids] = (int)pid;
        j->state[j->npids++] = P_RUNNING;
        if (in >= 0)
            close_fd(in);
        if (fds[1] >= 0)
            close_fd(fds[1]);
        in = fds[0];
    }
    if (in >= 0)
        close_fd(in);
    if (!j->npids)
        return 1;
    j->used = 1;
    if (pl->background) {
        printf("[%d] %d\n", n, j->pids[j->npids - 1]);
        return 0;
    }
    give_terminal(j->pgid);
    return wait_foreground(n);
}

static void run_line(const char* line)
{
    static char words[MAX_LINE * 2];
    struct lexer lx = {line, words, words + sizeof words};
    static struct pipeline pl;
    int r;
    while ((r = parse_pipeline(&lx, &pl)) > 0)
        last_status = run_pipeline(&pl);
    if (r < 0)
        last_status = 2;
}

/* ---- The terminal and the prompt ---- */

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1;
}

/* The line was hung up: every job gets SIGHUP (and SIGCONT, should it be
 * stopped), then the shell ends by the same signal. */
static void on_hangup(int sig)
{
    for (int n = 1; n <= MAX_JOBS; n++)
        if (jobs[n].used) {
            kill(-jobs[n].pgid, SIGHUP);
            kill(-jobs[n].pgid, SIGCONT);
        }
    set_handler(sig, SIG_DFL, 0);
    kill(getpid(), sig);
}

/* Takes the terminal of fd 0 for job control: the shell leads its own
 * group and makes it the foreground one. */
static void take_terminal(void)
{
    int pgrp;
    if (ioctl(0, TIOCGPGRP, P(&pgrp)) < 0)
        return;
    interactive = 1;
    static const int ignored[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
    for (unsigned i = 0; i < sizeof ignored / sizeof ignored[0]; i++)
        set_handler(ignored[i], SIG_IGN, 0);
    set_handler(SIGINT, on_interrupt, 0);
    set_handler(SIGHUP, on_hangup, 0);
    shell_pgid = getpid();
    setpgid(0, shell_pgid);
    give_terminal(shell_pgid);
    ioctl(0, TCGETS, P(&shell_modes));
}

/* One line from fd 0 into buf, without its newline: 1, or 2 when it did
 * not fit (it is dropped whole, never run cut short); -1 at the end of
 * input, 0 after an interrupt (the line is dropped). */
static int read_line(char* buf, int size)
{
    int n = 0, too_long = 0;
    for (;;) {
        char c;
        long r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) {
            if (interrupted)
                return 0;
            continue;
        }
        if (r <= 0) {
            if (!n && !too_long)
                return -1;
            break; /* a last line without its newline */
        }
        if (c == '\n')
            break;
        if (n < size - 1)
            buf[n++] = c;
        else
            too_long = 1;
    }
    buf[n] = 0;
    return too_long ? 2 : 1;
}

int main(int argc, char** argv, char** envp)
{
    environment = envp;
    (void)argc;
    (void)argv;
    take_terminal();
    static char line[MAX_LINE];
    for (;;) {
        if (interactive) {
            report_jobs(0);
            write(1, "$ ", 2);
        }
        interrupted = 0;
        int r = read_line(line, sizeof line);
        if (r < 0)
            break;
        if (r == 0) {
            write(1, "\n", 1);
            last_status = 130;
            continue;
        }
        if (r == 2) {
            say_error("line too long", 0);
            last_status = 2;
            continue;
        }
        run_line(line);
    }
    if (interactive)
        write(1, "\n", 1);
    leave(last_status);
}
