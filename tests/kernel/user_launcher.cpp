// TEST IMAGE ONLY: the user-mode launcher. It writes every embedded
// program (userland/commands/*.c, userland/tests/*.c) into /bin of the test root as
// /bin/NAME, mode 0755, then runs each whose name starts with "t_" and
// prints one line per program, "ktest: NAME ok" or "ktest: NAME FAILED",
// then "user programs: N passed, N failed"; the suite user_programs fails
// when any program does.
//
// Each program runs in a new kernel thread that executes /bin/NAME with
// execve, argv[] = {NAME}, envp[] = {"TAMRO_TEST=1"}. The thread leads its
// own session and process group, so whatever the program leaves behind is
// killed and collected after it. The programs that are not "t_" are run
// by the t_ programs themselves.
//
// The boot word "uprog=PREFIX" runs only the programs whose names begin
// with PREFIX (a run with a disk attached, say), and tells them so with
// "TAMRO_SELECTED=1" in their environment: a boot test may script the
// emulator for them; "uprog_limit=SECONDS" lets them run that long.
//
// Verdict: a program passes when it exits with status 0. A program that is
// meant to die by a signal first writes the line "expect signal N" (N in
// decimal; userland's expect_signal(N)) to fd 1 or 2, and then passes only
// when it dies by signal N. A program still running after RUN_LIMIT ticks
// is killed and fails.
//
// Output: writes to fds 1 and 2 reach the kernel log a line at a time as
// "NAME: text": the test image is linked with --wrap=sys_write, so every
// write reaches __wrap_sys_write below, which takes those while the
// programs run (but those of a terminal's session to real files) and passes all others
// on to the kernel's own. A write
// to TEST_CLOCK_FD with no data returns the emulated instruction count
// modulo 2^30, which the speed tests use.
#include <abi/errno.h>
#include <abi/mman.h>
#include <abi/fcntl.h>
#include <abi/wait.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <embedded_programs.h>
#include <testfs.h>
#include <tamro/binfmt.h>
#include <tamro/blkdev.h>
#include <tamro/err.h>
#include <tamro/init.h>
#include <tamro/namei.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <ktest_tasks.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/timer.h>
#include <tamro/file.h>

namespace {

constexpr long RUN_LIMIT = 10 * HZ;
constexpr long TEST_CLOCK_FD = 1000;


// ---- Program output ----

struct output_state {
    const char* name;
    char line[160];
    int len;
    int expected_signal; // announced by the program, 0 = none
};
output_state out;

void end_line()
{
    out.line[out.len] = 0;
    printk("%s: %s\n", out.name, out.line);
    static const char announce[] = "expect signal ";
    if (!strncmp(out.line, announce, sizeof announce - 1)) {
        int n = 0;
        for (const char* p = out.line + sizeof announce - 1; *p >= '0' && *p <= '9' && n < 1000; p++)
            n = n * 10 + (*p - '0');
        out.expected_signal = n;
    }
    out.len = 0;
}

long user_write(long fd, long buf, long len)
{
    if (fd == TEST_CLOCK_FD)
        return (long)((read_c0_count() * 2UL) & 0x3fffffffUL);
    if (len < 0)
        return -EINVAL;
    long done = 0;
    while (done < len) {
        char chunk[64];
        long n = len - done < (long)sizeof chunk ? len - done : (long)sizeof chunk;
        if (copy_from_user(chunk, (const char*)buf + done, n))
            return done ? done : -EFAULT;
        for (long i = 0; i < n; i++) {
            char c = chunk[i];
            if (c == '\n') {
                end_line();
                continue;
            }
            if (out.len == (int)sizeof out.line - 1)
                end_line();
            out.line[out.len++] = (c >= ' ' && c < 0x7f) ? c : '?';
        }
        done += n;
    }
    return len;
}

// ---- Becoming a user process ----

// The boot word "uprog=PREFIX" is given.
bool programs_chosen(void)
{
    return strstr(saved_boot_line, "uprog=") != nullptr;
}

// "uprog_limit=SECONDS" gives the chosen programs longer than RUN_LIMIT (a
// boot test that drives one from outside for minutes).
long program_limit(void)
{
    const char* w = strstr(saved_boot_line, "uprog_limit=");
    if (!w)
        return RUN_LIMIT;
    long seconds = 0;
    for (w += 12; *w >= '0' && *w <= '9'; w++)
        seconds = seconds * 10 + (*w - '0');
    return seconds > 0 ? seconds * HZ : RUN_LIMIT;
}

struct launch {
    const embedded_program* prog;
    const char* const* args; // argv[1..], null-terminated, or null
    const char* error;       // why the program could not be started
};

// The program as a file of the test root, run with a real execve; returns
// only with the reason it could not be started.
const char* exec_from_file(const embedded_program* prog, const char* const* args)
{
    char path[64];
    snprintf(path, sizeof path, "/bin/%s", prog->name);
    const char* argv[8] = {prog->name};
    for (int i = 1; args && *args && i < 7; i++)
        argv[i] = *args++;
    const char* envp[] = {"TAMRO_TEST=1", programs_chosen() ? "TAMRO_SELECTED=1" : nullptr, nullptr};
    trap_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.status = read_c0_status();
    int err = do_execve(path, argv, envp, &frame);
    if (err < 0) {
        static char why[48];
        snprintf(why, sizeof why, "execve %s: error %d", path, err);
        return why;
    }
    return_through_trap_return(&frame);
}

int run_user_program(void* arg)
{
    auto* l = (launch*)arg;
    task_struct* t = current;
    t->pgrp = t->session = t->pid;
    t->leader = 1;
    strlcpy(t->comm, l->prog->name, sizeof t->comm);

    // A clean signal state, as a new program gets.
    flush_signals(t);
    for (signal_action& ka : t->sig->action)
        memset(&ka, 0, sizeof ka);
    unsigned long flags = local_irq_save();
    sig_empty(&t->blocked);
    recalc_sigpending(t);
    local_irq_restore(flags);
    t->altstack_base = t->altstack_size = 0;

    l->error = exec_from_file(l->prog, l->args);
    return 127;
}

volatile bool watchdog_fired;

void watchdog(unsigned long pid)
{
    watchdog_fired = true;
    kill_proc((pid_t)pid, SIGKILL, 1);
}

long wait_for(long pid, int* status, long options)
{
    long r;
    do
        r = sys_wait4(pid, (long)status, options, 0);
    while (r == -ERESTARTSYS);
    return r;
}

// Runs one program to its end (killed after limit ticks); true when it passed.
bool run_one(const embedded_program* prog, const char* const* args = nullptr, long limit = RUN_LIMIT)
{
    out.name = prog->name;
    out.len = 0;
    out.expected_signal = 0;
    launch l = {prog, args, nullptr};
    int pid = kernel_thread(run_user_program, &l, SIGCHLD);
    if (pid < 0) {
        printk("%s: cannot create its task (%d)\n", prog->name, pid);
        return false;
    }

    kernel_timer w;
    init_timer(&w);
    w.expires = jiffies + limit;
    w.data = (unsigned long)pid;
    w.function = watchdog;
    watchdog_fired = false;
    add_timer(&w);
    int status = 0;
    long r = wait_for(pid, &status, 0);
    del_timer(&w);
    if (out.len)
        end_line();

    // Whatever the program left running goes with it.
    kill_pg(pid, SIGKILL, 1);
    int st;
    while (wait_for(-pid, &st, WAIT_ALL) > 0)
        ;

    if (r != pid) {
        printk("%s: wait gave %ld\n", prog->name, r);
        return false;
    }
    if (l.error) {
        printk("%s: not started: %s\n", prog->name, l.error);
        return false;
    }
    if (watchdog_fired) {
        printk("%s: still running after %ld ticks: killed\n", prog->name, limit);
        return false;
    }
    int sig = status & 0x7f, code = (status >> 8) & 0xff;
    if (!sig) {
        if (code)
            printk("%s: exit status %d\n", prog->name, code);
        else if (out.expected_signal)
            printk("%s: exit status 0, but signal %d was announced\n", prog->name, out.expected_signal);
        return !code && !out.expected_signal;
    }
    if (sig == out.expected_signal)
        return true;
    if (out.expected_signal)
        printk("%s: killed by signal %d, expected signal %d\n", prog->name, sig, out.expected_signal);
    else
        printk("%s: killed by signal %d\n", prog->name, sig);
    return false;
}

bool capturing_writes;

bool program_selected(const char* name)
{
    const char* w = strstr(saved_boot_line, "uprog=");
    if (!w)
        return true;
    for (w += 6; *w && *w != ' '; w++, name++)
        if (*w != *name)
            return false;
    return true;
}

} // namespace

extern "C" long __real_sys_write(long fd, long buf, long len);
// A process of a terminal's session (a shell its test runs on a
// pseudo-terminal, and what that shell starts) writes to its own fds 1 and
// 2 when they are real files: the terminal, pipes, redirections. The
// programs' own fds 1 and 2 are closed or a directory.
bool session_output(long fd)
{
    if (!current->tty)
        return false;
    filp* f = fcheck((unsigned int)fd);
    return f && f->f_dentry && f->f_dentry->d_inode && !S_ISDIR(f->f_dentry->d_inode->i_mode);
}

// Only fds 1 and 2 and the clock descriptor are the launcher's; every other
// write is the kernel's own, so programs reach real files once there are any.
extern "C" long __wrap_sys_write(long fd, long buf, long len)
{
    bool ours = ((fd == 1 || fd == 2) && !session_output(fd)) || fd == TEST_CLOCK_FD;
    return capturing_writes && ours ? user_write(fd, buf, len) : __real_sys_write(fd, buf, len);
}

// The device nodes of the test root, as the root disk has them.
bool make_device_nodes(void)
{
    static const struct {
        const char* path;
        unsigned int dev;
    } nodes[] = {
        {"/dev/ttyS0", MKDEV(4, 64)},
        {"/dev/cua0", MKDEV(5, 64)},
    };
    long r = sys_mkdir((long)"/dev", 0755);
    if (r && r != -EEXIST) {
        printk("launcher: mkdir /dev: %ld\n", r);
        return false;
    }
    for (const auto& n : nodes) {
        r = sys_mknod((long)n.path, S_IFCHR | 0600, n.dev);
        if (r && r != -EEXIST) {
            printk("launcher: mknod %s: %ld\n", n.path, r);
            return false;
        }
    }
    return true;
}

// Every embedded program becomes /bin/NAME, mode 0755.
extern "C" bool install_programs(void)
{
    long r = sys_mkdir((long)"/bin", 0755);
    if (r && r != -EEXIST) {
        printk("launcher: mkdir /bin: %ld\n", r);
        return false;
    }
    if (!make_device_nodes())
        return false;
    for (unsigned long i = 0; i < embedded_program_count; i++) {
        const embedded_program* prog = &embedded_programs[i];
        char path[64];
        snprintf(path, sizeof path, "/bin/%s", prog->name);
        int err = testfs_write_file(path, prog->start, prog->end - prog->start, 0755);
        if (err) {
            printk("launcher: cannot write %s: %d\n", path, err);
            return false;
        }
    }
    return true;
}

// One program of /bin with arguments, its output in the log, as the
// launcher runs the t_ ones; the programs must be installed.
bool ktest_run_program(const char* name, const char* const* args, long limit_ticks)
{
    for (unsigned long i = 0; i < embedded_program_count; i++) {
        const embedded_program* prog = &embedded_programs[i];
        if (strcmp(prog->name, name))
            continue;
        capturing_writes = true;
        bool ok = run_one(prog, args, limit_ticks);
        capturing_writes = false;
        return ok;
    }
    printk("launcher: no program %s\n", name);
    return false;
}

KTEST(user_programs)
{
    bool installed = install_programs();
    KEXPECT_TRUE(installed);
    if (!installed)
        return;
    capturing_writes = true;
    int passed = 0, failed = 0;
    for (unsigned long i = 0; i < embedded_program_count; i++) {
        const embedded_program* prog = &embedded_programs[i];
        if (strncmp(prog->name, "t_", 2) || !program_selected(prog->name))
            continue;
        bool ok = run_one(prog, nullptr, program_limit());
        printk("ktest: %s %s\n", prog->name, ok ? "ok" : "FAILED");
        (ok ? passed : failed)++;
    }
    capturing_writes = false;
    printk("user programs: %d passed, %d failed\n", passed, failed);
    KEXPECT_EQ(failed, 0);
}
