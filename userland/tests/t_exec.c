/* execve from user mode: the initial stack of a static program, "#!"
 * scripts and their rewritten arguments, set-user-id and set-group-id
 * programs, the errors that leave the caller running (missing, not
 * executable, busy, too many arguments, bad pointers, malformed ELF files
 * of every kind), and core dumps: the core of a program killed by SIGSEGV
 * is checked here and printed as hex lines ("core: ...") for the boot test
 * that hands it to a debugger. Also the speed of fork+execve+exit+wait. */
#include <abi/elf.h>
#include <abi/sched.h>
#include <abi/signal.h>
#include <abi/wait.h>
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PROBE "/bin/exec_probe"
#define OUT "/probe.out"

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static char image[65536];
static long image_len;
static char text[8192];

static long read_file(const char* path, char* buf, long size)
{
    long fd = open(P(path), O_RDONLY, 0);
    if (fd < 0)
        return -errno;
    long n = 0, r;
    while (n < size && (r = read(fd, buf + n, size - n)) > 0)
        n += r;
    close_fd(fd);
    return n;
}

static int write_file(const char* path, const void* data, long len, int mode)
{
    unlink(P(path));
    long fd = open(P(path), O_CREAT | O_TRUNC | O_WRONLY, mode);
    if (fd < 0)
        return -errno;
    long n = write(fd, data, len);
    close_fd(fd);
    chmod(P(path), mode);
    return n == len ? 0 : -1;
}

/* Runs path in a child; the wait status, or -1000 - errno when execve
 * failed (the child then reports its errno as its exit status). */
static int run(const char* path, char* const* argv, char* const* envp)
{
    unlink(P(OUT));
    long pid = fork();
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(100 + errno);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100)
        return -1000 - (WEXITSTATUS(status) - 100);
    return status;
}

/* What the probe wrote, or "" */
static const char* probe_output(void)
{
    long n = read_file(OUT, text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    return text;
}

static void expect_text(const char* want)
{
    const char* got = probe_output();
    if (strcmp(got, want)) {
        printf("want:\n%s\ngot:\n%s\n", want, got);
        CHECK(!"probe output as expected");
    }
}

static void stack_layout(void)
{
    char* argv[] = {"exec_probe", "one", "two words", "", 0};
    char* envp[] = {"A=1", "LONGER=yes", 0};
    CHECK_EQ(run(PROBE, argv, envp), 0);
    expect_text("argc 4\nargv exec_probe\nargv one\nargv two words\nargv \nenvp A=1\nenvp LONGER=yes\n"
                "path /bin/exec_probe\nids 0 0 0 0\n");
    /* Empty vectors: no arguments at all. */
    char* none[] = {0};
    CHECK_EQ(run(PROBE, none, none), 0);
    expect_text("argc 0\npath /bin/exec_probe\nids 0 0 0 0\n");
}

static void scripts(void)
{
    char* envp[] = {"S=1", 0};
    char* argv[] = {"./s", "a", "b", 0};
    static const char s1[] = "#!/bin/exec_probe -x -v\n";
    CHECK_EQ(write_file("/s", s1, sizeof s1 - 1, 0755), 0);
    CHECK_EQ(run("/s", argv, envp), 0);
    expect_text("argc 5\nargv /bin/exec_probe\nargv -x -v\nargv /s\nargv a\nargv b\nenvp S=1\n"
                "path /s\nids 0 0 0 0\n");

    /* Blanks and tabs around the name, no argument, no newline at all. */
    static const char s2[] = "#! \t/bin/exec_probe \t ";
    CHECK_EQ(write_file("/s", s2, sizeof s2 - 1, 0755), 0);
    CHECK_EQ(run("/s", argv, envp), 0);
    expect_text("argc 4\nargv /bin/exec_probe\nargv /s\nargv a\nargv b\nenvp S=1\npath /s\nids 0 0 0 0\n");

    /* A line longer than the header buffer: cut at its 127th byte. */
    char line[300] = "#!/bin/exec_probe ";
    int n = strlen(line);
    while (n < 250)
        line[n++] = 'q';
    line[n++] = '\n';
    CHECK_EQ(write_file("/s", line, n, 0755), 0);
    CHECK_EQ(run("/s", argv, envp), 0);
    const char* got = probe_output();
    char want[200] = "argc 5\nargv /bin/exec_probe\nargv ";
    int w = strlen(want);
    for (int i = 0; i < 127 - 18; i++)
        want[w++] = 'q';
    want[w] = 0;
    CHECK(!memcmp(got, want, w) && got[w] == '\n');

    static const char blank[] = "#!  \t \n/bin/exec_probe\n";
    CHECK_EQ(write_file("/s", blank, sizeof blank - 1, 0755), 0);
    CHECK_EQ(run("/s", argv, envp), -1000 - ENOEXEC);
    static const char missing[] = "#!/no/such/interpreter\n";
    CHECK_EQ(write_file("/s", missing, sizeof missing - 1, 0755), 0);
    CHECK_EQ(run("/s", argv, envp), -1000 - ENOENT);
    /* A script run by a script is refused. */
    CHECK_EQ(write_file("/s", s1, sizeof s1 - 1, 0755), 0);
    static const char nested[] = "#!/s\n";
    CHECK_EQ(write_file("/s2", nested, sizeof nested - 1, 0755), 0);
    CHECK_EQ(run("/s2", argv, envp), -1000 - ENOEXEC);
    unlink(P("/s2"));
}

static char* const plain_argv[] = {"p", 0};
static char* const plain_envp[] = {0};

static void as_user_runs_setid(void)
{
    CHECK_EQ(run("/sid", plain_argv, plain_envp), 0);
    expect_text("argc 1\nargv p\npath /sid\nids 1000 5 100 6\n");
    /* A set-user-id script: the ids come from the interpreter. */
    CHECK_EQ(run("/s", plain_argv, plain_envp), 0);
    expect_text("argc 3\nargv /bin/exec_probe\nargv -x -v\nargv /s\npath /s\nids 1000 1000 100 100\n");
}

static void as_user_runs_setid_no_gid(void)
{
    CHECK_EQ(run("/sid", plain_argv, plain_envp), 0);
    expect_text("argc 1\nargv p\npath /sid\nids 1000 5 100 100\n");
}

/* A set-user-id program is not dumpable: it dies without a core. */
static void as_user_runs_setid_core(void)
{
    char* argv[] = {"cm", 0};
    int status = run("/cm", argv, plain_envp);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    CHECK_EQ(status & 0x80, 0);
    CHECK_EQ(read_file("/core", text, 4), -ENOENT);
}

static void set_id_programs(void)
{
    static char cm[65536];
    long cm_len = read_file("/bin/core_maker", cm, sizeof cm);
    CHECK(cm_len > 0 && cm_len < (long)sizeof cm);
    unlink(P("/core"));
    CHECK_EQ(write_file("/cm", cm, cm_len, 0755), 0);
    CHECK_EQ(chown(P("/cm"), 5, 6), 0);
    CHECK_EQ(chmod(P("/cm"), 04755), 0);
    run_as_user(as_user_runs_setid_core);
    unlink(P("/cm"));

    CHECK_EQ(write_file("/sid", image, image_len, 0755), 0);
    CHECK_EQ(chown(P("/sid"), 5, 6), 0);
    CHECK_EQ(chmod(P("/sid"), 06755), 0);
    CHECK_EQ(chown(P("/s"), 5, 6), 0);
    CHECK_EQ(chmod(P("/s"), 06755), 0);
    run_as_user(as_user_runs_setid);
    /* Set-group-id without group execute is no set-group-id. */
    CHECK_EQ(chmod(P("/sid"), 06745), 0);
    run_as_user(as_user_runs_setid_no_gid);
    unlink(P("/sid"));
}

/* Past the point of no return a segment that cannot be mapped (here: the
 * address-space limit) kills the task; the program never starts. */
static void late_failure_kills(void)
{
    unlink(P(OUT));
    long pid = fork();
    if (pid == 0) {
        unsigned long limit[2] = {2 * 4096, 2 * 4096};
        setrlimit(RLIMIT_AS, P(limit));
        char* argv[] = {"exec_probe", 0};
        execve(PROBE, argv, plain_envp);
        _exit(100 + errno);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    CHECK_EQ(read_file(OUT, text, 10), -ENOENT);
}

static void errors(void)
{
    CHECK_EQ(run("/no/such/file", plain_argv, plain_envp), -1000 - ENOENT);
    CHECK_EQ(run("/bin", plain_argv, plain_envp), -1000 - EACCES);
    CHECK_EQ(write_file("/x", image, image_len, 0644), 0);
    CHECK_EQ(run("/x", plain_argv, plain_envp), -1000 - EACCES);
    static const char junk[] = "just some text, no format knows it\n";
    CHECK_EQ(write_file("/x", junk, sizeof junk - 1, 0755), 0);
    CHECK_EQ(run("/x", plain_argv, plain_envp), -1000 - ENOEXEC);
    /* uselib: a file no format loads as a library, a missing one. */
    CHECK_EQ(err_of(uselib(P("/x"))), -ENOEXEC);
    CHECK_EQ(err_of(uselib(P("/no/such/library"))), -ENOENT);

    /* Open for writing: busy. */
    CHECK_EQ(write_file("/x", image, image_len, 0755), 0);
    long fd = open(P("/x"), O_WRONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(run("/x", plain_argv, plain_envp), -1000 - ETXTBSY);
    close_fd(fd);
    CHECK_EQ(run("/x", plain_argv, plain_envp), 0);

    /* In the caller itself: it survives each. */
    CHECK_EQ(err_of(execve("/no/such/file", plain_argv, plain_envp)), -ENOENT);
    static char* const* volatile bad_vector = (char* const*)0x10;
    CHECK_EQ(err_of(execve(PROBE, bad_vector, plain_envp)), -EFAULT);
    char* bad_string[] = {"p", (char*)0x7ffff000 + 0x1000000, 0};
    CHECK_EQ(err_of(execve(PROBE, bad_string, plain_envp)), -EFAULT);
    CHECK_EQ(err_of(execve((const char*)0x10, plain_argv, plain_envp)), -EFAULT);

    /* Argument strings beyond the 128 KB area, file name included. */
    static char big[4096];
    memset(big, 'b', sizeof big - 1);
    static char* many[40];
    for (int i = 0; i < 33; i++)
        many[i] = big;
    many[33] = 0;
    CHECK_EQ(err_of(execve(PROBE, many, plain_envp)), -E2BIG);
    /* 31 strings of 4 KB and a last one that just fits, or just does not. */
    static char last[4096];
    many[31] = last;
    many[32] = 0;
    long room = 131068 - 31 * 4096 - (long)sizeof PROBE;
    memset(last, 'l', room - 1);
    last[room - 1] = 0;
    CHECK_EQ(run(PROBE, many, plain_envp), 0);
    memset(last, 'l', room);
    last[room] = 0;
    CHECK_EQ(run(PROBE, many, plain_envp), -1000 - E2BIG);
    unlink(P("/x"));
}

/* A copy of the probe with its headers changed; its execve result. */
static elf32_header* eh;
static elf32_phdr* ph;

static int run_variant(long len)
{
    CHECK_EQ(write_file("/bad", image, len, 0755), 0);
    return run("/bad", plain_argv, plain_envp);
}

static void restore(void)
{
    read_file(PROBE, image, sizeof image);
}

static int other; /* the probe's header that is no loadable segment */

static void malformed_elf(void)
{
    eh = (elf32_header*)image;
    ph = (elf32_phdr*)(image + eh->e_phoff);
    /* Truncated at every boundary of the headers. */
    long cuts[] = {0, 3, 4, 16, 51, 52, (long)eh->e_phoff + 1, (long)eh->e_phoff + 32 * eh->e_phnum - 1};
    for (unsigned i = 0; i < sizeof cuts / sizeof cuts[0]; i++) {
        int r = run_variant(cuts[i]);
        if (r != -1000 - ENOEXEC)
            printf("cut at %ld: %d\n", cuts[i], r);
        CHECK_EQ(r, -1000 - ENOEXEC);
    }
    /* The last loadable segment's data past the end of the file. */
    int last = -1;
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_LOAD)
            last = i;
    CHECK(last >= 0 && eh->e_phnum >= 2);
    other = last ? 0 : 1;
    CHECK_EQ(run_variant(ph[last].p_offset + ph[last].p_filesz - 1), -1000 - ENOEXEC);

    struct {
        const char* what;
        int field; /* which change, below */
        unsigned long value;
        int err; /* 0: runs */
    } cases[] = {
        {"type 1 (relocatable)", 0, 1, ENOEXEC},
        {"type 3 (a shared object, loaded where its first segment lands)", 0, 3, 0},
        {"machine 3", 1, 3, ENOEXEC},
        {"machine 10", 1, 10, 0},
        {"architecture level 1", 2, 0x10000000, ENOEXEC},
        {"no program headers", 3, 0, ENOEXEC},
        {"2049 headers (65568 bytes)", 3, 2049, ENOMEM},
        {"65535 headers", 3, 65535, ENOMEM},
        {"2048 headers, past the end", 3, 2048, ENOEXEC},
        {"header entry size 33", 4, 33, ENOEXEC},
        {"header table past the end", 5, 0x7ffffff0, ENOEXEC},
        {"entry outside every segment", 6, 0x10000000, ENOEXEC},
        {"segments overlapping", 7, 0, EINVAL},
        {"segment reaching the kernel", 8, 0x7fff0000, EINVAL},
        {"segment over the argument area", 8, 0x7ffe0000 - 0x1000, EINVAL},
        {"file size above memory size", 9, 0, EINVAL},
        {"offset not congruent with the address", 10, 0, EINVAL},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        restore();
        switch (cases[i].field) {
        case 0: eh->e_type = cases[i].value; break;
        case 1: eh->e_machine = cases[i].value; break;
        case 2: eh->e_flags |= cases[i].value; break;
        case 3: eh->e_phnum = cases[i].value; break;
        case 4: eh->e_phentsize = cases[i].value; break;
        case 5: eh->e_phoff = cases[i].value; break;
        case 6: eh->e_entry = cases[i].value; break;
        case 7:
            ph[other] = ph[last];
            ph[other].p_vaddr += 0x1000;
            ph[other].p_offset += 0x1000;
            ph[other].p_filesz = ph[other].p_memsz = 0x1000;
            break;
        case 8:
            ph[last].p_vaddr = cases[i].value + (ph[last].p_offset & 0xfff);
            ph[last].p_memsz += 0x20000;
            break;
        case 9: ph[last].p_filesz = ph[last].p_memsz + 1; break;
        case 10: ph[last].p_vaddr += 4; break;
        }
        int r = run_variant(image_len);
        int want = cases[i].err ? -1000 - cases[i].err : 0;
        if (r != want)
            printf("%s: %d, want %d\n", cases[i].what, r, want);
        CHECK_EQ(r, want);
    }
    /* An interpreter that is neither ELF nor a.out; one that is missing. */
    restore();
    int at = -1;
    for (long i = 0; i + 11 <= image_len && at < 0; i++)
        if (!memcmp(image + i, OUT, sizeof OUT))
            at = i;
    CHECK(at > 0);
    ph[other].p_type = PT_INTERP;
    ph[other].p_offset = at;
    ph[other].p_filesz = sizeof OUT;
    CHECK_EQ(write_file("/bad", image, image_len, 0755), 0);
    static const char junk[] = "not a program at all, neither ELF nor a.out";
    CHECK_EQ(write_file(OUT, junk, sizeof junk, 0755), 0);
    CHECK_EQ(err_of(execve("/bad", plain_argv, plain_envp)), -ELIBBAD);
    /* An a.out interpreter (magic 0x107: text from offset 32 at address 0)
     * whose code is exit(42); one that cannot be loaded (0xcc: its text
     * would lie above its break) leaves the program killed by SIGSEGV. */
    static const unsigned aout[] = {0x107, 16, 0, 0, 0, 0, 0, 0,
                                    0x2404002a /* li a0, 42 */, 0x24020fa1 /* li v0, 4001 */,
                                    0x0000000c /* syscall */, 0};
    CHECK_EQ(write_file(OUT, aout, sizeof aout, 0755), 0);
    long pid = fork();
    if (pid == 0) {
        execve("/bad", plain_argv, plain_envp);
        _exit(100 + errno);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    static unsigned broken[12];
    memcpy(broken, aout, sizeof aout);
    broken[0] = 0xcc;
    CHECK_EQ(write_file(OUT, broken, sizeof broken, 0755), 0);
    pid = fork();
    if (pid == 0) {
        execve("/bad", plain_argv, plain_envp);
        _exit(100 + errno);
    }
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    unlink(P(OUT));
    CHECK_EQ(err_of(execve("/bad", plain_argv, plain_envp)), -ENOENT);
    restore();
    unlink(P("/bad"));
}

static void core_dump(void)
{
    char* argv[] = {"core_maker", 0};
    unlink(P("/core"));
    int status = run("/bin/core_maker", argv, plain_envp);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    CHECK(status & 0x80); /* dumped */
    static char core[65536];
    long n = read_file("/core", core, sizeof core);
    CHECK(n > 4096 && n < (long)sizeof core);
    elf32_header* h = (elf32_header*)core;
    CHECK(!memcmp(h->e_ident, "\177ELF\1\1\1", 7));
    CHECK_EQ(h->e_type, ET_CORE);
    CHECK_EQ(h->e_machine, EM_MIPS);
    elf32_phdr* notes = (elf32_phdr*)(core + h->e_phoff);
    CHECK_EQ(notes->p_type, PT_NOTE);
    CHECK_EQ(notes->p_offset, 52 + 32 * h->e_phnum);
    CHECK_EQ(notes->p_filesz, 1464); /* no floating-point note */
    /* The status note: SIGSEGV, the pid, and s0 as the program set it. */
    char* status_note = core + notes->p_offset + 12 + 4;
    CHECK_EQ(*(unsigned*)status_note, SIGSEGV);
    CHECK_EQ(*(unsigned*)(status_note + 72 + 24 + 16 * 4), 0x51510000);
    /* The last load header ends the file. */
    elf32_phdr* lastp = notes + h->e_phnum - 1;
    CHECK_EQ(lastp->p_offset + lastp->p_filesz, n);

    static const char hex[] = "0123456789abcdef";
    for (long at = 0; at < n; at += 64) {
        char line[140];
        int k = 0;
        for (long i = at; i < at + 64 && i < n; i++) {
            line[k++] = hex[(unsigned char)core[i] >> 4];
            line[k++] = hex[core[i] & 15];
        }
        line[k] = 0;
        printf("core: %s\n", line);
    }
    printf("core end: %ld bytes\n", n);

    /* A core file that is not the dumper's alone is left as it is. */
    CHECK_EQ(link(P("/core"), P("/core.link")), 0);
    CHECK_EQ(run("/bin/core_maker", argv, plain_envp) & 0x80, 0);
    CHECK_EQ(read_file("/core", core, sizeof core), n);
    unlink(P("/core.link"));
    CHECK_EQ(chown(P("/core"), 5, 5), 0);
    CHECK_EQ(run("/bin/core_maker", argv, plain_envp) & 0x80, 0);
    CHECK_EQ(read_file("/core", core, sizeof core), n);
    unlink(P("/core"));
    /* Nor is a symbolic link named core followed, nor a directory used. */
    CHECK_EQ(symlink(P("/core-target"), P("/core")), 0);
    CHECK_EQ(run("/bin/core_maker", argv, plain_envp) & 0x80, 0);
    CHECK_EQ(read_file("/core-target", core, 4), -ENOENT);
    unlink(P("/core"));
    CHECK_EQ(mkdir(P("/core"), 0755), 0);
    CHECK_EQ(run("/bin/core_maker", argv, plain_envp) & 0x80, 0);
    rmdir(P("/core"));
}

static void speed(void)
{
    char* argv[] = {"exec_exit", 0};
    unsigned long best = ~0UL;
    for (int i = 0; i < 4; i++) {
        unsigned long t0 = test_clock();
        long pid = fork();
        if (pid == 0) {
            execve("/bin/exec_exit", argv, plain_envp);
            _exit(99);
        }
        int status = -1;
        waitpid(pid, P(&status), 0);
        unsigned long t = test_clock_since(t0);
        CHECK_EQ(status, 0);
        if (t < best)
            best = t;
    }
    printf("speed: fork+execve+exit+wait of a static program %lu instructions\n", best);
}

int main(void)
{
    image_len = read_file(PROBE, image, sizeof image);
    CHECK(image_len > 52 && image_len < (long)sizeof image);
    stack_layout();
    scripts();
    set_id_programs();
    errors();
    malformed_elf();
    late_failure_kills();
    core_dump();
    speed();
    unlink(P(OUT));
    unlink(P("/s"));
    return test_result();
}
