/* /bin/sh: a small shell, for the terminal and for the scripts the tests
 * write. A line holds pipelines joined by ';', '&' (run in the
 * background), '&&' and '||' (run the next when the last succeeded,
 * failed); words take '...', "..." and backslash quoting, and $NAME,
 * ${NAME}, $?, $$, $# and $0-$9; NAME=value before a command sets a
 * variable (for that command alone when one follows); '#' starts a
 * comment; redirections are <, >, >>, N>, N>> and N>&M. Programs come from
 * /bin and /sbin unless the name holds a '/'.
 *
 *   sh                 commands from standard input (a terminal: the prompt)
 *   sh -c COMMAND [NAME [ARG...]]   COMMAND, with $0 NAME and $1... ARG
 *   sh FILE [ARG...]   the script FILE, with $0 FILE and $1... ARG
 *
 * What it does not do, it refuses with a message and runs nothing: file
 * name patterns (* and ?), subshells, command substitution, and lines with
 * control characters (arrow keys: there is no history or line editing
 * beyond the terminal's own).
 *
 * On a terminal it does job control: each pipeline is a process group,
 * the foreground one owns the terminal (TIOCSPGRP) while the shell waits,
 * and jobs, fg and bg work on the table of the others; "kill %N" names a
 * job's group. The built-ins are cd, pwd, echo, exit, export, unset,
 * jobs, fg and bg.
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
#define MAX_ASSIGNS 8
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
    char* assigns[MAX_ASSIGNS]; /* NAME=value words before the command */
    int nassigns;
};

struct pipeline {
    struct command cmds[MAX_CMDS];
    int ncmds;
    int background;
    int end;        /* the token after it */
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
static volatile int interrupted;

static void copy_text(char* d, const char* s)
{
    memcpy(d, s, strlen(s) + 1);
}

/* Text from the line goes out with its control characters as '?', so that
 * no error message sends raw escapes to the terminal. */
static const char* printable(const char* s)
{
    static char buf[160];
    size_t n = 0;
    for (; *s && n < sizeof buf - 1; s++)
        buf[n++] = (unsigned char)*s < ' ' || *s == 0x7f ? '?' : *s;
    buf[n] = 0;
    return buf;
}

static void say_error(const char* what, const char* detail)
{
    if (detail)
        dprintf(2, "sh: %s: %s\n", printable(what), detail);
    else
        dprintf(2, "sh: %s\n", printable(what));
}

/* The shell leads its terminal's session, so its end hangs the line up,
 * which drops what is still to be sent: that goes out first. */
__attribute__((noreturn)) static void leave(int status)
{
    if (interactive)
        ioctl(0, TCSBRK, 1);
    exit(status);
}

/* ---- Variables ---- */

/* Each variable is kept as its "NAME=value" text, so that the exported
 * ones can be handed to execve as they are. */
#define MAX_VARS 64
#define VAR_TEXT 256

struct var {
    int used;
    int exported;
    char text[VAR_TEXT];
};

static struct var vars[MAX_VARS];
static char** positional; /* $0, $1, ... */
static int npositional;

static int is_name_char(char c, int first)
{
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

/* The length of the variable name at s (0 when there is none). */
static int name_length(const char* s)
{
    int n = 0;
    while (is_name_char(s[n], n == 0))
        n++;
    return n;
}

static struct var* find_var(const char* name, int len)
{
    for (int i = 0; i < MAX_VARS; i++)
        if (vars[i].used && !strncmp(vars[i].text, name, len) && vars[i].text[len] == '=')
            return &vars[i];
    return 0;
}

static const char* get_var(const char* name, int len)
{
    struct var* v = find_var(name, len);
    return v ? v->text + len + 1 : 0;
}

/* Sets NAME=value from its text; exported (when asked) stays so. -1 when
 * it does not fit. */
static int set_var(const char* assignment, int export)
{
    int len = name_length(assignment);
    size_t total = strlen(assignment);
    if (!len || assignment[len] != '=' || total >= VAR_TEXT) {
        say_error(total >= VAR_TEXT ? "variable too long" : "bad variable name", 0);
        return -1;
    }
    struct var* v = find_var(assignment, len);
    for (int i = 0; !v && i < MAX_VARS; i++)
        if (!vars[i].used)
            v = &vars[i];
    if (!v) {
        say_error("too many variables", 0);
        return -1;
    }
    if (!v->used)
        v->exported = 0;
    v->used = 1;
    v->exported |= export;
    memcpy(v->text, assignment, total + 1);
    return 0;
}

/* The exported variables as an environment for execve. */
static char** environment(void)
{
    static char* env[MAX_VARS + 1];
    int n = 0;
    for (int i = 0; i < MAX_VARS; i++)
        if (vars[i].used && vars[i].exported)
            env[n++] = vars[i].text;
    env[n] = 0;
    return env;
}

/* ---- Words ---- */

enum { T_WORD, T_PIPE, T_AMP, T_SEMI, T_AND, T_OR, T_REDIR, T_END, T_ERROR };

struct token {
    int type;
    char* word;     /* T_WORD */
    int assignment; /* T_WORD: NAME=... as written */
    struct redir r; /* T_REDIR */
    const char* at; /* where it starts in the line */
};

struct lexer {
    const char* p;
    char* out; /* unquoted words go here, each ended by 0 */
    char* out_end;
    const char* error; /* why the last token is T_ERROR */
};

static int put_char(struct lexer* lx, char c)
{
    if (lx->out == lx->out_end) {
        lx->error = "line too long after expansion";
        return -1;
    }
    *lx->out++ = c;
    return 0;
}

static int put_text(struct lexer* lx, const char* s)
{
    for (; s && *s; s++)
        if (put_char(lx, *s))
            return -1;
    return 0;
}

static int put_number(struct lexer* lx, unsigned v)
{
    char digits[12];
    int n = 0;
    do
        digits[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        if (put_char(lx, digits[--n]))
            return -1;
    return 0;
}

/* A "$..." at p: its value goes out, and the length it takes in the line
 * (0 when the '$' is a plain character). */
static int put_expansion(struct lexer* lx, const char* p, int* used)
{
    *used = 0;
    char c = p[1];
    if (c == '?' || c == '$' || c == '#') {
        *used = 2;
        return put_number(lx, c == '?' ? (unsigned)last_status : c == '$' ? (unsigned)getpid()
                                                                           : (unsigned)(npositional ? npositional - 1 : 0));
    }
    if (c >= '0' && c <= '9') {
        *used = 2;
        return c - '0' < npositional ? put_text(lx, positional[c - '0']) : 0;
    }
    if (c == '(') {
        lx->error = "command substitution is not supported";
        return -1;
    }
    int braced = c == '{';
    const char* name = p + 1 + braced;
    int len = name_length(name);
    if (braced && (!len || name[len] != '}')) {
        lx->error = "bad ${NAME}";
        return -1;
    }
    if (!len)
        return 0;
    *used = 1 + braced + len + braced;
    return put_text(lx, get_var(name, len));
}

/* One word with its quotes removed and its $ expanded; 0 when there is
 * none (a word made only of expansions that came out empty is none, too),
 * -1 with lx->error on an error. */
static int lex_word(struct lexer* lx, char** word)
{
    const char* p = lx->p;
    char* start = lx->out;
    int any = 0, used;
    for (;;) {
        char c = *p;
        if (!c || c == ' ' || c == '\t' || c == '\n' || strchr("|&;<>", c))
            break;
        if (c == '\'') {
            any = 1;
            for (p++; *p != '\''; p++)
                if (!*p || put_char(lx, *p))
                    goto unterminated;
            p++;
        } else if (c == '"') {
            any = 1;
            for (p++; *p != '"'; p++) {
                if (!*p)
                    goto unterminated;
                if (*p == '\\' && p[1] && strchr("\\\"$`", p[1]))
                    p++;
                else if (*p == '$') {
                    if (put_expansion(lx, p, &used))
                        return -1;
                    if (used) {
                        p += used - 1;
                        continue;
                    }
                } else if (*p == '`') {
                    lx->error = "command substitution is not supported";
                    return -1;
                }
                if (put_char(lx, *p))
                    return -1;
            }
            p++;
        } else if (c == '\\') {
            any = 1;
            if (!p[1] || put_char(lx, p[1]))
                goto unterminated;
            p += 2;
        } else if (c == '$') {
            if (put_expansion(lx, p, &used))
                return -1;
            if (!used) {
                any = 1;
                if (put_char(lx, c))
                    return -1;
                used = 1;
            }
            p += used;
        } else if (strchr("*?`()", c)) {
            lx->error = c == '`'   ? "command substitution is not supported"
                        : c == '(' || c == ')' ? "no subshells: quote '(' and ')'"
                                               : "no file name patterns: quote '*' and '?'";
            return -1;
        } else {
            any = 1;
            if (put_char(lx, c))
                return -1;
            p++;
        }
    }
    lx->p = p;
    if (!any && lx->out == start)
        return 0;
    if (put_char(lx, 0))
        return -1;
    *word = start;
    return 1;
unterminated:
    if (!lx->error)
        lx->error = "unterminated quote";
    return -1;
}

static void skip_blanks(struct lexer* lx)
{
    for (;;) {
        while (*lx->p == ' ' || *lx->p == '\t')
            lx->p++;
        if (*lx->p != '#')
            return;
        while (*lx->p && *lx->p != '\n') /* a comment */
            lx->p++;
    }
}

static void next_token(struct lexer* lx, struct token* t)
{
    skip_blanks(lx);
    const char* p = lx->p;
    t->at = p;
    t->type = T_ERROR;
    t->assignment = 0;
    lx->error = 0;
    if (!*p) {
        t->type = T_END;
        return;
    }
    if ((p[0] == '&' || p[0] == '|') && p[1] == p[0]) {
        t->type = *p == '&' ? T_AND : T_OR;
        lx->p += 2;
        return;
    }
    if (*p == '|' || *p == '&' || *p == ';' || *p == '\n') {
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
        else if (!lx->error)
            lx->error = "missing file name";
        return;
    }
    int len = name_length(p);
    t->assignment = len && p[len] == '=';
    int r = lex_word(lx, &t->word);
    if (r == 1)
        t->type = T_WORD;
    else if (r == 0)
        next_token(lx, t); /* the word came out empty */
}

static const char* const op_names[] = {[T_PIPE] = "|", [T_AMP] = "&", [T_SEMI] = ";", [T_AND] = "&&", [T_OR] = "||"};

/* The next pipeline of the line into pl, with what ends it (pl->end:
 * T_SEMI, T_AMP, T_AND, T_OR or T_END); 1 when there is one, 0 at the end
 * of the line, -1 after a syntax error (said). */
static int parse_pipeline(struct lexer* lx, struct pipeline* pl, int after_and_or)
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
            say_error("syntax error", lx->error ? lx->error : "bad word");
            return -1;
        }
        if (t.type == T_WORD && t.assignment && c->argc == 0) {
            if (c->nassigns == MAX_ASSIGNS) {
                say_error("too many assignments", 0);
                return -1;
            }
            c->assigns[c->nassigns++] = t.word;
            end = lx->p;
            continue;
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
        int empty = c->argc == 0 && c->nredirs == 0 && c->nassigns == 0;
        if (t.type == T_PIPE) {
            if (empty || pl->ncmds == MAX_CMDS) {
                say_error("syntax error", empty ? "empty command before '|'" : "pipeline too long");
                return -1;
            }
            c = &pl->cmds[pl->ncmds++];
            continue;
        }
        /* T_END, T_SEMI, T_AMP, T_AND or T_OR ends the pipeline. */
        if (empty) {
            if (pl->ncmds > 1 || after_and_or || t.type == T_AMP || t.type == T_AND || t.type == T_OR) {
                static char why[40];
                const char* op = t.type == T_END ? 0 : op_names[t.type];
                if (!op || after_and_or) {
                    say_error("syntax error", pl->ncmds > 1 ? "empty command after '|'" : "nothing after && or ||");
                } else {
                    memcpy(why, "empty command before '", 22);
                    memcpy(why + 22, op, strlen(op));
                    memcpy(why + 22 + strlen(op), "'", 2);
                    say_error("syntax error", why);
                }
                return -1;
            }
            if (t.type == T_END)
                return 0;
            start = 0; /* a lone ';' */
            continue;
        }
        pl->end = t.type;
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
    /* A job that ended by itself leaves the settings it made (stty); one
     * that was stopped or killed may have left them half done. */
    if (interactive) {
        int s = j->status[j->npids - 1];
        if (!job_stopped(j) && WIFEXITED(s))
            ioctl(0, TCGETS, P(&shell_modes));
        else
            ioctl(0, TCSETSW, P(&shell_modes));
    }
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

/* export NAME[=value]... marks them for the programs started; alone it
 * lists them. unset NAME... forgets them. */
static int builtin_export_unset(struct command* c, int export)
{
    if (export && c->argc == 1) {
        for (char** e = environment(); *e; e++)
            printf("export %s\n", *e);
        return 0;
    }
    int status = 0;
    for (int i = 1; i < c->argc; i++) {
        const char* a = c->argv[i];
        int len = name_length(a);
        struct var* v = find_var(a, len);
        if (!len || (a[len] && (a[len] != '=' || !export))) {
            say_error(a, "bad variable name");
            status = 1;
        } else if (!export) {
            if (v)
                v->used = 0;
        } else if (a[len] == '=') {
            status |= set_var(a, 1) ? 1 : 0;
        } else if (v) {
            v->exported = 1;
        } else {
            static char empty[VAR_TEXT];
            memcpy(empty, a, len);
            memcpy(empty + len, "=", 2);
            status |= set_var(empty, 1) ? 1 : 0;
        }
    }
    return status;
}

/* -1 when the command is no built-in, else its status. */
static int run_builtin(struct command* c)
{
    const char* name = c->argv[0];
    if (!strcmp(name, "echo"))
        return builtin_echo(c);
    if (!strcmp(name, "cd")) {
        const char* home = get_var("HOME", 4);
        const char* dir = c->argc > 1 ? c->argv[1] : home && *home ? home : "/";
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
    if (!strcmp(name, "export") || !strcmp(name, "unset"))
        return builtin_export_unset(c, name[0] == 'e');
    if (!strcmp(name, "fg"))
        return builtin_fg_bg(c, 1);
    if (!strcmp(name, "bg"))
        return builtin_fg_bg(c, 0);
    return -1;
}

static int is_builtin(const char* name)
{
    static const char* const names[] = {"echo", "cd", "pwd", "exit", "export", "unset", "jobs", "fg", "bg"};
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
        execve(name, c->argv, environment());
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
            execve(path, c->argv, environment());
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

/* "kill %N": the job's process group, as kill's -PGID. */
static int job_groups(struct command* c)
{
    static char groups[MAX_ARGS][12];
    for (int i = 1; i < c->argc; i++) {
        if (c->argv[i][0] != '%')
            continue;
        int n = find_job(c->argv[i]);
        if (!n) {
            say_error(c->argv[i], "no such job");
            return -1;
        }
        char* p = groups[i] + sizeof groups[i];
        unsigned v = (unsigned)jobs[n].pgid;
        *--p = 0;
        do
            *--p = (char)('0' + v % 10);
        while (v /= 10);
        *--p = '-';
        c->argv[i] = p;
    }
    return 0;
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
    if (pl->ncmds == 1 && !pl->background && (!first->argc || is_builtin(first->argv[0]))) {
        int saved[MAX_REDIRS], applied;
        int st = apply_redirs(first, saved, &applied) ? 1 : 0;
        for (int i = 0; !st && i < first->nassigns; i++)
            st = set_var(first->assigns[i], 0) ? 1 : 0;
        if (!st && first->argc)
            st = run_builtin(first);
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
            for (int k = 0; k < c->nassigns; k++)
                if (set_var(c->assigns[k], c->argc > 0))
                    _exit(1);
            if (!c->argc)
                _exit(0);
            if (!strcmp(c->argv[0], "kill") && job_groups(c))
                _exit(1);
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

/* Runs the line pipeline by pipeline (so that $? and $NAME in one see what
 * the ones before did); after && or || the next runs only when the last
 * status says so, and a skipped one passes that status on. */
static void run_line(const char* line)
{
    static char words[MAX_LINE * 4];
    static struct pipeline pl;
    /* A first pass only parses: a line with a syntax error runs nothing. */
    for (int run = 0; run < 2; run++) {
        struct lexer lx = {line, words, words + sizeof words, 0};
        int r, skip = 0, and_or = 0;
        while ((r = parse_pipeline(&lx, &pl, and_or)) > 0) {
            if (pl.background && (and_or || pl.end == T_AND || pl.end == T_OR)) {
                say_error("syntax error", "'&' after a list with && or || is not supported");
                r = -1;
                break;
            }
            if (run && !skip)
                last_status = run_pipeline(&pl);
            and_or = pl.end == T_AND || pl.end == T_OR;
            skip = (pl.end == T_AND && last_status != 0) || (pl.end == T_OR && last_status == 0);
            lx.out = words; /* the words of the pipeline run are done with */
        }
        if (r < 0) {
            last_status = 2;
            return;
        }
    }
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

/* One line from fd into buf, without its newline: 1, or 2 when it did
 * not fit (it is dropped whole, never run cut short); -1 at the end of
 * input, 0 after an interrupt (the line is dropped). */
static int read_line(int fd, char* buf, int size)
{
    int n = 0, too_long = 0;
    for (;;) {
        char c;
        long r = read(fd, &c, 1);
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

/* Lines with control characters are refused whole: they come from keys
 * the shell has no use for (arrows, function keys), and running or
 * echoing them would do what nobody typed. */
static int has_control(const char* line, int newlines)
{
    for (; *line; line++)
        if (((unsigned char)*line < ' ' && *line != '\t' && !(newlines && *line == '\n')) || *line == 0x7f)
            return 1;
    return 0;
}

/* Reads and runs the lines of fd; the prompt on a terminal. */
static void run_input(int fd)
{
    static char line[MAX_LINE];
    for (;;) {
        if (interactive) {
            report_jobs(0);
            write(1, "$ ", 2);
        }
        interrupted = 0;
        int r = read_line(fd, line, sizeof line);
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
        if (has_control(line, 0)) {
            say_error("control characters in the line (no history, arrow keys or completion here): not run",
                      0);
            last_status = 2;
            continue;
        }
        run_line(line);
    }
    if (interactive)
        write(1, "\n", 1);
}

int main(int argc, char** argv, char** envp)
{
    for (char** e = envp; *e; e++)
        if (name_length(*e) && (*e)[name_length(*e)] == '=' && strlen(*e) < VAR_TEXT)
            set_var(*e, 1);
    positional = argv;
    npositional = argc > 0 ? 1 : 0;
    if (argc > 1 && !strcmp(argv[1], "-c")) {
        if (argc < 3) {
            say_error("-c: a command is needed", 0);
            return 2;
        }
        /* sh -c COMMAND NAME ARG...: $0 is NAME. */
        positional = argc > 3 ? argv + 3 : argv;
        npositional = argc > 3 ? argc - 3 : 1;
        if (strlen(argv[2]) >= MAX_LINE) {
            say_error("line too long", 0);
            return 2;
        }
        if (has_control(argv[2], 1)) {
            say_error("control characters in the command: not run", 0);
            return 2;
        }
        run_line(argv[2]);
        leave(last_status);
    }
    if (argc > 1 && argv[1][0] == '-') {
        dprintf(2, "usage: sh [-c COMMAND [NAME [ARG...]] | FILE [ARG...]]\n");
        return 2;
    }
    if (argc > 1) {
        long fd = open(P(argv[1]), O_RDONLY, 0);
        if (fd < 0) {
            say_error(argv[1], strerror(errno));
            return 127;
        }
        fcntl(fd, F_SETFD, 1); /* not the programs' */
        positional = argv + 1;
        npositional = argc - 1;
        run_input((int)fd);
        leave(last_status);
    }
    take_terminal();
    run_input(0);
    leave(last_status);
}
