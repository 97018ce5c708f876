/* The system files of /proc from a program: loadavg, uptime, meminfo,
 * version and stat checked field by field against sysinfo, uname and what
 * the program does (forks, sleeps); kmsg consumed, polled, blocking until
 * a signal and refused to users (it only ever takes log text the emulator
 * has shown: the log view reads the same ring); the tty tables; kcore's ELF header, notes and memory; profile
 * when the boot asked for it (the run with "profile=2"). */
#include <abi/elf.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <abi/sysinfo.h>
#include <abi/utsname.h>
#include <tamro_fcntl.h>
#include <tamro_signal.h>
#include <tamro_test.h>
#include <tamro_text.h>

/* Runs a series of checks on system files under /proc, comparing their text and bytes with what
   sysinfo, uname, stat and time report. Each check reads a file into the shared buffer text, which
   the next read_text replaces, so values needed later are parsed or copied first. Small parsers
   walk a cursor through the text and check separators as they go. Several checks read a file twice
   with a fork or a nap in between and test by how much the figures moved. The main function mounts
   /proc before the checks and unmounts it after them. */
#define P(s) ((long)(s))
#define MGC 0xC0ED0000L

/* Second buffer for piecewise reads, so that the whole file stays in text for comparison. */
static char again[TEXT_MAX];

static void nap(long ms)
{
    /* Splits the milliseconds: 300 gives 0 s and 300000000 ns, 1500 gives 1 s and 500000000 ns.
       The nanosecond part thus stays below one second, as nanosleep requires. */
    struct {
        long s, ns;
    } t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(P(&t), 0);
}

/* The child is reaped before the return, so it no longer counts as a process, yet its pid is the
   newest one given out. Callers use that pid, or the single fork it adds to the totals. */
static long child_that_exits(void)
{
    long pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    CHECK_EQ(waitpid(pid, P(&st), 0), pid);
    return pid;
}

/* A number at p, then the separator sep; p moves past both. */
static long field(const char** p, char sep)
{
    const char* end;
    long v = strtol10(*p, &end);
    /* At least one digit must have been read; otherwise an empty field would pass as 0. */
    CHECK(end > *p);
    CHECK_EQ(*end, sep);
    *p = end + 1;
    return v;
}

/* "%lu.%02lu": in hundredths */
static long hundredths(const char** p, char sep)
{
    long whole = field(p, '.');
    const char* q = *p;
    /* Both decimals must be digits. "12.34" then gives 12 * 100 + 34 = 1234, while "12.5" is
       refused instead of being read as 1205. */
    CHECK(q[0] >= '0' && q[0] <= '9' && q[1] >= '0' && q[1] <= '9');
    long frac = field(p, sep);
    /* Two digits and the separator: a third decimal would make this 4. */
    CHECK_EQ(*p - q, 3);
    return whole * 100 + frac;
}

/* ---- loadavg, uptime ---- */

static void loadavg(void)
{
    /* Forks first, so that the last pid in the file is known. No other process may be started
       before the read. */
    long pid = child_that_exits();
    long n = read_text("/proc/loadavg");
    CHECK(n > 0);
    const char* p = text;
    for (int i = 0; i < 3; i++)
        CHECK(hundredths(&p, ' ') >= 0);
    long running = field(&p, '/');
    long total = field(&p, ' ');
    long last = field(&p, '\n');
    CHECK_EQ(*p, 0);
    CHECK(running >= 1 && running <= total);
    struct sysinfo si;
    CHECK_EQ(sysinfo(P(&si)), 0);
    CHECK_EQ(total, si.procs + 1);
    CHECK_EQ(last, pid);
    /* Five bytes, then the rest from position 5. */
    long fd = open(P("/proc/loadavg"), O_RDONLY, 0);
    CHECK_EQ(read(fd, again, 5), 5);
    CHECK(!memcmp(again, text, 5));
    /* Asks for more than is left; the read must stop at the end of the text, and the one after it
       must return 0. */
    CHECK_EQ(read(fd, again + 5, 100), n - 5);
    CHECK(!memcmp(again, text, n));
    CHECK_EQ(read(fd, again, 100), 0);
    close_fd(fd);
}

static void uptime(void)
{
    read_text("/proc/uptime");
    const char* p = text;
    long up = hundredths(&p, ' ');
    long idle = hundredths(&p, '\n');
    CHECK_EQ(*p, 0);
    CHECK(idle <= up);
    struct sysinfo si;
    CHECK_EQ(sysinfo(P(&si)), 0);
    /* sysinfo is asked after the file was read, so a second may have passed in between: a file
       value of 1299 allows 12 or 13. */
    CHECK(si.uptime == up / 100 || si.uptime == up / 100 + 1);
    nap(300);
    read_text("/proc/uptime");
    p = text;
    long later = hundredths(&p, ' ');
    long idle_later = hundredths(&p, '\n');
    /* 300 ms are 30 hundredths. The upper bound leaves room for a late wake-up but still catches a
       wrong unit. */
    CHECK(later >= up + 30 && later < up + 100);
    CHECK(idle_later >= idle + 20); /* asleep: the idle task ran */
}

/* ---- meminfo ---- */

static unsigned long kb_line(const char* t, const char* name)
{
    const char* l = line_of(t, name);
    CHECK(l != 0);
    if (!l)
        return 0;
    /* The names passed in are padded to 11 characters and the number is right-aligned in the next
       8, so it has to end at column 19. */
    const char* d = l + 11;
    while (*d == ' ')
        d++;
    const char* end;
    long v = strtol10(d, &end);
    CHECK(end == l + 19 && starts_with(end, " kB\n"));
    return (unsigned long)v;
}

static void meminfo(void)
{
    struct sysinfo si;
    CHECK_EQ(sysinfo(P(&si)), 0);
    long n = read_text("/proc/meminfo");
    CHECK(n > 0);
    CHECK(starts_with(text, "        total:    used:    free:  shared: buffers:  cached:\nMem:  "));
    /* The heading line is 60 characters with its newline and "Mem:  " adds 6, so the first number
       field starts at 66. */
    const char* p = text + 66;
    unsigned long mem[6];
    for (int i = 0; i < 6; i++) {
        CHECK_EQ(p[0] == ' ' || (p[0] >= '0' && p[0] <= '9'), 1);
        const char* d = p;
        while (*d == ' ')
            d++;
        const char* end;
        mem[i] = strtol10(d, &end);
        /* Each field is exactly eight columns wide, padding included. A byte count of 100000000 or
           more would need nine digits and fail here. */
        CHECK_EQ(end - p, 8);
        CHECK_EQ(*end, i < 5 ? ' ' : '\n');
        p = end + 1;
    }
    CHECK_EQ(mem[0], si.totalram * si.mem_unit);
    CHECK_EQ(mem[1], mem[0] - mem[2]);
    CHECK(mem[2] > 0 && mem[2] < mem[0]);
    CHECK(starts_with(p, "Swap: "));
    CHECK_EQ(mem[0] % 4096, 0);
    const char* kb = line_of(text, "MemTotal:");
    /* Searching from the start and from the swap line must find the same place: no MemTotal line
       may come before the table's end. */
    CHECK(kb != 0 && kb == line_of(p, "MemTotal:"));
    static const char* const names[] = {"MemTotal:  ", "MemFree:   ", "MemShared: ", "Buffers:   ",
                                        "Cached:    ", "HighTotal: ", "HighFree:  ", "LowTotal:  ",
                                        "LowFree:   ", "SwapTotal: ", "SwapFree:  "};
    unsigned long v[11];
    for (int i = 0; i < 11; i++)
        v[i] = kb_line(kb ? kb : text, names[i]);
    /* The table is in bytes and the lines below are in kB, so the same quantity must agree after
       multiplying by 1024. */
    CHECK_EQ(v[0] * 1024, mem[0]);
    CHECK_EQ(v[0], si.totalram * (si.mem_unit / 1024));
    CHECK_EQ(v[1] * 1024, mem[2]);
    CHECK_EQ(v[4] * 1024, mem[5]);
    /* With no high memory, the low memory lines must repeat the total and free lines. */
    CHECK_EQ(v[5], 0);
    CHECK_EQ(v[7], v[0]);
    CHECK_EQ(v[8], v[1]);
    CHECK_EQ(v[9], si.totalswap * (si.mem_unit / 1024));
    /* Free memory changes between the sysinfo call and the read of the file, so 256 kB of
       difference is allowed either way. */
    CHECK(v[1] * 1024 >= si.freeram * si.mem_unit - 256 * 1024 && v[1] * 1024 <= si.freeram * si.mem_unit + 256 * 1024);
    CHECK_EQ(text[n - 1], '\n');
    CHECK_EQ(kb_line(text, "SwapFree:  "), v[10]);
}

/* ---- version ---- */

static void version(void)
{
    struct new_utsname u;
    CHECK_EQ(uname(P(&u)), 0);
    long n = read_text("/proc/version");
    CHECK(n > 20 && text[n - 1] == '\n');
    CHECK(starts_with(text, "Tamro version "));
    /* "Tamro version " is 14 characters long; the release follows at once and must end at " (". */
    CHECK(starts_with(text + 14, u.release));
    CHECK(starts_with(text + 14 + strlen(u.release), " ("));
    /* The only newline may be the last character, so the file is a single line. */
    for (long i = 0; i + 1 < n; i++)
        CHECK(text[i] != '\n');
}

/* ---- stat ---- */

struct kstat_text {
    /* The rows of disk follow the order of the five disk lines in the file. The irqs member holds
       how many entries of intr were filled. */
    long cpu[4], disk[5][4], page[2], swap[2], intr_sum, intr[72], ctxt, btime, processes;
    int irqs;
};

/* Takes the lines strictly in file order and returns 0 at the first label that doesn't fit. The
   fields behind that point then keep their earlier values, so the result must be checked before k
   is used. */
static int parse_kstat(const char* t, struct kstat_text* k)
{
    const char* p = t;
    if (!starts_with(p, "cpu  "))
        return 0;
    p += 5;
    for (int i = 0; i < 4; i++)
        k->cpu[i] = field(&p, i < 3 ? ' ' : '\n');
    static const char* const disks[] = {"disk ", "disk_rio ", "disk_wio ", "disk_rblk ", "disk_wblk "};
    for (int d = 0; d < 5; d++) {
        if (!starts_with(p, disks[d]))
            return 0;
        p += strlen(disks[d]);
        for (int i = 0; i < 4; i++)
            k->disk[d][i] = field(&p, i < 3 ? ' ' : '\n');
    }
    if (!starts_with(p, "page "))
        return 0;
    p += 5;
    k->page[0] = field(&p, ' ');
    k->page[1] = field(&p, '\n');
    if (!starts_with(p, "swap "))
        return 0;
    p += 5;
    k->swap[0] = field(&p, ' ');
    k->swap[1] = field(&p, '\n');
    if (!starts_with(p, "intr "))
        return 0;
    p += 5;
    const char* end;
    k->intr_sum = strtol10(p, &end);
    p = end;
    k->irqs = 0;
    /* Stops at 72 numbers to stay inside intr. A 73rd would leave a space here, and the newline
       test below would then reject the text. */
    while (*p == ' ' && k->irqs < 72) {
        k->intr[k->irqs++] = strtol10(p + 1, &end);
        p = end;
    }
    if (*p++ != '\n' || !starts_with(p, "ctxt "))
        return 0;
    p += 5;
    k->ctxt = field(&p, '\n');
    if (!starts_with(p, "btime "))
        return 0;
    p += 6;
    k->btime = field(&p, '\n');
    if (!starts_with(p, "processes "))
        return 0;
    p += 10;
    k->processes = field(&p, '\n');
    /* Text after the last line also counts as a failure. */
    return *p == 0;
}

static void kstat(void)
{
    static struct kstat_text a, b;
    read_text("/proc/stat");
    CHECK(parse_kstat(text, &a));
    CHECK_EQ(a.irqs, 72);
    long sum = 0;
    for (int i = 0; i < a.irqs; i++)
        sum += a.intr[i];
    CHECK_EQ(a.intr_sum, sum);
    CHECK(a.intr[3] > 0); /* the tick */
    struct sysinfo si;
    CHECK_EQ(sysinfo(P(&si)), 0);
    /* The four cpu figures together cover all the time since boot in hundredths of a second, so
       their sum divided by 100 must match the uptime to within a second. */
    long ticks = a.cpu[0] + a.cpu[1] + a.cpu[2] + a.cpu[3];
    CHECK(ticks / 100 >= si.uptime - 1 && ticks / 100 <= si.uptime + 1);
    long now = time(0);
    /* The boot time is the current time less the uptime. Both are cut to whole seconds and read at
       different moments, hence the slack. */
    CHECK(a.btime <= now - si.uptime + 1 && a.btime >= now - si.uptime - 2);
    /* Exactly one fork lies between the two reads, which the processes check below relies on. The
       nap supplies the ticks, the idle time and the task switches. */
    child_that_exits();
    nap(50);
    read_text("/proc/stat");
    CHECK(parse_kstat(text, &b));
    CHECK_EQ(b.processes, a.processes + 1);
    CHECK(b.ctxt > a.ctxt);
    CHECK(b.intr[3] > a.intr[3]);
    CHECK(b.cpu[3] > a.cpu[3]); /* the nap was idle */
    CHECK(b.btime >= a.btime - 1 && b.btime <= a.btime + 1);
}

/* ---- kmsg ---- */

static volatile int alarms;

/* Having a handler at all is what matters: without one SIGALRM would end the program instead of
   interrupting the read. */
static void alarm_caught(int sig)
{
    (void)sig;
    alarms++;
}

/* Runs as an ordinary user, for whom the owner-only mode must refuse the open. It covers kcore as
   well as kmsg. */
static void kmsg_refused(void)
{
    CHECK_ERR(open(P("/proc/kmsg"), O_RDONLY, 0), EACCES);
    CHECK_ERR(open(P("/proc/kcore"), O_RDONLY, 0), EACCES);
}

static void kmsg(void)
{
    struct stat_record st;
    CHECK_EQ(stat(P("/proc/kmsg"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 0100400);
    /* Non-blocking, so that the draining loops end with EAGAIN once the log is empty instead of
       waiting for more. */
    long fd = open(P("/proc/kmsg"), O_RDONLY | O_NONBLOCK, 0);
    CHECK(fd >= 0);
    /* Drain what the log holds: the reads consume it. Every read waits for
     * the machine to go idle first, when the emulator shows the log: what
     * is consumed has been seen. */
    nap(20);
    long r, total = 0;
    while ((r = read(fd, text, sizeof text)) > 0)
        total += r;
    CHECK(total > 0);
    CHECK_EQ(err_of(r), -EAGAIN);
    struct pollfd pf = {(int)fd, POLLIN | POLLRDNORM, 0};
    /* A timeout of 0 asks for the state at this moment: a drained log must not count as readable. */
    CHECK_EQ(poll(P(&pf), 1, 0), 0);
    /* What a program writes goes to the log here: it is there to read. */
    printf("kmsg marker 4711\n");
    nap(20);
    pf.revents = 0;
    CHECK_EQ(poll(P(&pf), 1, 0), 1);
    CHECK_EQ(pf.revents, POLLIN | POLLRDNORM);
    /* Leaves one byte for the terminating zero that the search below needs. */
    r = read(fd, text, sizeof text - 1);
    CHECK(r > 0);
    text[r > 0 ? r : 0] = 0;
    int marked = 0;
    /* Tries every position, because the marker line has a prefix in front and other log text may
       surround it. */
    for (const char* q = text; *q; q++)
        marked |= starts_with(q, "t_proc_sys: kmsg marker 4711\n"); /* raw: with the level prefix */
    /* The log is empty again, so EAGAIN must come before the bad address matters. With text
       waiting, the same call further down gives EFAULT. */
    CHECK_ERR(read(fd, (void*)16, 10), EAGAIN);
    if (!marked)
        printf("kmsg read \"%s\"\n", text);
    CHECK(marked);
    /* A bad buffer: EFAULT. The fault is reported in the log: let it show
     * before the next read takes it. */
    printf("kmsg marker 2\n");
    nap(20);
    CHECK_ERR(read(fd, (void*)16, 10), EFAULT);
    nap(20);
    /* Empties the log again, or the blocking read below would return text at once. */
    while (read(fd, text, sizeof text) > 0)
        ;
    /* A blocking reader waits while the log is empty, until a signal. */
    long bfd = open(P("/proc/kmsg"), O_RDONLY, 0);
    CHECK(bfd >= 0);
    /* The flags are 0, without SA_RESTART, so the caught signal makes the read return EINTR rather
       than start again. */
    CHECK_EQ(set_handler(SIGALRM, (void*)alarm_caught, 0), 0);
    /* A zero interval makes the timer fire once, after 100000 microseconds, so the count of alarms
       must be exactly 1. */
    struct {
        long interval_s, interval_us, value_s, value_us;
    } timer = {0, 0, 0, 100000};
    long t0 = times(0);
    CHECK_EQ(setitimer(0, P(&timer), 0), 0);
    CHECK_ERR(read(bfd, text, sizeof text), EINTR);
    /* 100 ms are 10 ticks; 9 are accepted because the first one may be partly over when t0 is
       taken. */
    CHECK(times(0) - t0 >= 9);
    CHECK_EQ(alarms, 1);
    close_fd(bfd);
    /* The descriptor was opened for reading only, so a write fails on the descriptor itself. */
    CHECK_ERR(write(fd, "x", 1), EBADF);
    close_fd(fd);
    run_as_user(kmsg_refused);
}

/* ---- tty ---- */

/* "%-20s /dev/%-8s %3d %7s %s\n" */
static int driver_line(const char* l, int len)
{
    /* Columns from the format: name 0 to 19, " /dev/" 20 to 25, node 26 to 33, major 35 to 37,
       minors 39 to 45, with single spaces at 34, 38 and 46. */
    return len > 44 && starts_with(l + 20, " /dev/") && l[34] == ' ' && l[38] == ' ' && l[46] == ' ';
}

/* "%-10s %2d\n" */
static int ldisc_line(const char* l, int len)
{
    /* 10 for the name, a space and 2 for the number make 13, so the length is taken without the
       newline. Column 12 is the last digit. */
    return len == 13 && l[10] == ' ' && l[12] >= '0' && l[12] <= '9';
}

static void tty_files(void)
{
    long n = read_text("/proc/tty/drivers");
    CHECK(n > 0);
    CHECK(lines_ok(text, driver_line));
    CHECK(line_of(text, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n") != 0);
    CHECK(line_of(text, "/dev/console         /dev/console    5       1 system:console\n") != 0);
    /* One minor: the number alone; more: the range. */
    CHECK(line_of(text, "serial               /dev/tts/%d     4      64 serial\n") != 0);
    CHECK(line_of(text, "serial               /dev/cua/%d     5      64 serial:callout\n") != 0);
    CHECK(line_of(text, "pty_master           /dev/pty/m%d    2   0-255 pty:master\n") != 0);
    CHECK(line_of(text, "pty_slave            /dev/pty/s%d    3   0-255 pty:slave\n") != 0);
    long whole = n;
    static const long steps[] = {1, 7, 60, 61, 100};
    for (unsigned s = 0; s < sizeof steps / sizeof steps[0]; s++) {
        /* Small reads end in the middle of lines and fields. Whatever the step, the pieces must
           add up to the same bytes as the whole file. */
        CHECK_EQ(read_in_steps("/proc/tty/drivers", again, steps[s]), whole);
        CHECK(!memcmp(again, text, whole));
    }
    n = read_text("/proc/tty/ldiscs");
    CHECK(n > 0);
    CHECK(lines_ok(text, ldisc_line));
    CHECK(starts_with(text, "n_tty       0\n"));
    CHECK_EQ(read_in_steps("/proc/tty/ldiscs", again, 3), n);
    struct stat_record st;
    CHECK_EQ(stat(P("/proc/tty/ldisc"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 040555);
    CHECK_EQ(stat(P("/proc/tty/driver/serial"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 0100444);
    CHECK(read_text("/proc/tty/driver/serial") > 0);
    CHECK_EQ(read_in_steps("/proc/tty/driver/serial", again, 13) > 0, 1);
}

/* ---- kcore ---- */

static void kcore(void)
{
    struct stat_record st;
    CHECK_EQ(stat(P("/proc/kcore"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 0100400);
    long fd = open(P("/proc/kcore"), O_RDONLY, 0);
    CHECK(fd >= 0);
    static unsigned char head[4096];
    /* One read takes the ELF header, the program headers and the notes; everything up to the
       memory checks is looked up in this copy. */
    CHECK_EQ(read(fd, head, sizeof head), sizeof head);
    elf32_header* h = (elf32_header*)head;
    /* The identification bytes say 32-bit, little-endian, ELF version 1, and the rest must be
       zero. */
    CHECK(!memcmp(h->e_ident, "\177ELF\1\1\1\0\0\0\0\0\0\0\0\0", 16));
    CHECK_EQ(h->e_type, ET_CORE);
    CHECK_EQ(h->e_machine, EM_MIPS);
    CHECK_EQ(h->e_version, 1);
    CHECK_EQ(h->e_phoff, 52);
    CHECK_EQ(h->e_shoff, 0);
    CHECK_EQ(h->e_ehsize, 52);
    CHECK_EQ(h->e_phentsize, 32);
    CHECK_EQ(h->e_shnum, 0);
    int phnum = h->e_phnum;
    /* There must be a note segment and at least one memory segment, and the table has to fit in
       the bytes read, since ph is indexed up to phnum. */
    CHECK(phnum >= 2 && 52 + phnum * 32 < 4096);
    elf32_phdr* ph = (elf32_phdr*)(head + 52);
    CHECK_EQ(ph[0].p_type, PT_NOTE);
    /* The notes follow the table directly: with 2 program headers they start at 52 + 64 = 116. */
    CHECK_EQ(ph[0].p_offset, 52 + phnum * 32);
    /* Each of the three notes has 12 bytes of header and 4 of name, then its data: 48 + 256 + 128
       + 1032 = 1464. */
    CHECK_EQ(ph[0].p_filesz, 3 * 16 + 256 + 128 + 1032);
    CHECK_EQ(ph[1].p_type, PT_LOAD);
    CHECK_EQ(ph[1].p_vaddr, 0x80000000);
    CHECK_EQ(ph[1].p_flags, 7);
    CHECK_EQ(ph[1].p_align, 4096);
    /* Where kernel memory starts in the file. From here on, an address maps to the offset address
       - 0x80000000 + buflen. */
    unsigned long buflen = ph[1].p_offset;
    CHECK(buflen >= 4096 && buflen % 4096 == 0);
    struct sysinfo si;
    sysinfo(P(&si));
    CHECK(ph[1].p_filesz >= si.totalram * si.mem_unit);
    unsigned long size_max = buflen + ph[1].p_filesz;
    for (int i = 2; i < phnum; i++) {
        CHECK_EQ(ph[i].p_type, PT_LOAD);
        CHECK(ph[i].p_vaddr >= 0xc0000000);
        /* With a buflen of 0x1000, an area at 0xc0000000 lies at offset 0x40001000. */
        CHECK_EQ(ph[i].p_offset, ph[i].p_vaddr - 0x80000000 + buflen);
        CHECK_EQ(ph[i].p_paddr, ph[i].p_vaddr - 0x80000000);
        if (ph[i].p_offset + ph[i].p_filesz > size_max)
            size_max = ph[i].p_offset + ph[i].p_filesz;
    }
    CHECK_EQ(fstat(fd, P(&st)), 0);
    /* The file ends where the furthest segment ends, not at the sum of the segment sizes. */
    CHECK_EQ(st.st_size, size_max);
    /* The notes: status, information with the name and command line, task. */
    const unsigned char* note = head + ph[0].p_offset;
    static const unsigned types[] = {1, 3, 4}, sizes[] = {256, 128, 1032};
    for (int i = 0; i < 3; i++) {
        /* The three words of an ELF note: name length, data length and type. */
        const unsigned* w = (const unsigned*)note;
        CHECK_EQ(w[0], 4);
        CHECK_EQ(w[1], sizes[i]);
        CHECK_EQ(w[2], types[i]);
        CHECK(!memcmp(note + 12, "CORE", 4));
        if (types[i] == 3) {
            /* In this note's data, byte 1 is the state letter, the name starts at 32 and the
               command line at 48. Only the first 20 bytes of the latter are compared. */
            CHECK_EQ(note[16 + 1], 'R');
            CHECK(!strcmp((const char*)note + 16 + 32, "vmtamro"));
            read_text("/proc/cmdline");
            CHECK(!memcmp(note + 16 + 48, text, 20));
        }
        if (types[i] == 4)
            CHECK_EQ(*(const unsigned*)(note + 16 + 8), 0x0); /* the task's sigpending word: none */
        /* No padding is needed between the notes, as all three data sizes are multiples of 4. */
        note += 16 + sizes[i];
    }
    /* Behind the header: kernel memory from 0x80000000 on, the exception
     * vectors first; the same as /dev/mem shows at physical 0. */
    CHECK_EQ(mknod(P("/kcore_mem"), 020600, (1 << 8) | 1), 0);
    long mem = open(P("/kcore_mem"), O_RDONLY, 0);
    CHECK(mem >= 0);
    static unsigned char a[256], b[256];
    CHECK_EQ(lseek(fd, buflen, 0), buflen);
    CHECK_EQ(read(fd, a, sizeof a), sizeof a);
    CHECK_EQ(read(mem, b, sizeof b), sizeof b);
    CHECK(!memcmp(a, b, sizeof a));
    /* Keeps the first eight bytes of memory, since b is overwritten by the next comparison and
       they are needed again below. */
    unsigned char first[8];
    memcpy(first, b, 8);
    CHECK_EQ(lseek(fd, buflen + 0x1000, 0), buflen + 0x1000);
    CHECK_EQ(lseek(mem, 0x1000, 0), 0x1000);
    CHECK_EQ(read(fd, a, sizeof a), sizeof a);
    CHECK_EQ(read(mem, b, sizeof b), sizeof b);
    CHECK(!memcmp(a, b, sizeof a));
    close_fd(mem);
    CHECK_EQ(unlink(P("/kcore_mem")), 0);
    /* Across the header's end in one read. */
    CHECK_EQ(lseek(fd, buflen - 8, 0), buflen - 8);
    CHECK_EQ(read(fd, a, 16), 16);
    CHECK(!memcmp(a, head + buflen - 8, 0));
    CHECK(!memcmp(a + 8, first, 8));
    /* Past the direct memory and before the virtual areas: zeros, never
     * the uncached or I/O window. */
    long gap = buflen + ph[1].p_filesz + 0x100000;
    /* Only when a virtual area lies further on is there a hole inside the file. The second
       condition keeps the offset below that of 0xc0000000. */
    if (gap + 64 < (long)size_max && gap < (long)(buflen + 0x40000000)) {
        CHECK_EQ(lseek(fd, gap, 0), gap);
        /* Filled with another value first, so that zeros found afterwards must have come from the
           read. */
        memset(a, 0x55, 64);
        CHECK_EQ(read(fd, a, 64), 64);
        int zero = 1;
        for (int i = 0; i < 64; i++)
            zero &= a[i] == 0;
        CHECK(zero);
        long io = buflen + 0x34000000; /* 0xb4000000: the I/O ports */
        CHECK_EQ(lseek(fd, io, 0), io);
        CHECK_EQ(read(fd, a, 64), 64);
        zero = 1;
        for (int i = 0; i < 64; i++)
            zero &= a[i] == 0;
        CHECK(zero);
    }
    CHECK_EQ(lseek(fd, size_max, 0), size_max);
    CHECK_EQ(read(fd, a, 10), 0);
    CHECK_EQ(lseek(fd, 0, 0), 0);
    /* The bad buffer is tried once at the header and once at the memory part. */
    CHECK_ERR(read(fd, (void*)16, 10), EFAULT);
    CHECK_EQ(lseek(fd, buflen, 0), buflen);
    CHECK_ERR(read(fd, (void*)16, 10), EFAULT);
    close_fd(fd);
}

/* ---- profile ---- */

static void profile(void)
{
    read_text("/proc/cmdline");
    int on = 0;
    for (const char* p = text; *p; p++)
        if (starts_with(p, "profile="))
            on = 1;
    struct stat_record st;
    if (!on) {
        /* Without the boot option the file must not exist at all, and the check ends here. */
        CHECK_ERR(stat(P("/proc/profile"), P(&st)), ENOENT);
        return;
    }
    CHECK_EQ(stat(P("/proc/profile"), P(&st)), 0);
    CHECK_EQ(st.st_mode, 0100644);
    long size = st.st_size;
    /* The file consists of 4-byte words: the step first, then the counters. */
    CHECK(size > 8 && size % 4 == 0);
    long fd = open(P("/proc/profile"), O_RDWR, 0);
    CHECK(fd >= 0);
    unsigned int step = 0;
    CHECK_EQ(read(fd, &step, 4), 4);
    /* Ties this check to that one boot setting; another number after "profile=" would need another
       step here and below. */
    CHECK_EQ(step, 4); /* profile=2 */
    CHECK_EQ(write(fd, "x", 1), 1);
    /* After the write every counter is zero, until ticks land. */
    static unsigned int counts[65536];
    /* The buffer holds 65536 words, or 262144 bytes. Of a larger file only the first part is
       checked for zeros. */
    long want = size > (long)sizeof counts ? (long)sizeof counts : size;
    CHECK_EQ(lseek(fd, 0, 0), 0);
    CHECK_EQ(read(fd, counts, want), want);
    /* The write clears the counters but must leave the step word alone. */
    CHECK_EQ(counts[0], 4);
    long nonzero = 0;
    for (long i = 1; i < want / 4; i++)
        nonzero += counts[i] != 0;
    /* A tick or two may land between the write and this read, so a few counters may already be
       non-zero. */
    CHECK(nonzero <= 2);
    /* Byte by byte the step word, then the counters. */
    CHECK_EQ(lseek(fd, 1, 0), 1);
    unsigned char c[3];
    CHECK_EQ(read(fd, c, 3), 3);
    /* The step 4 is stored low byte first as 4, 0, 0, 0, so bytes 1 to 3 are zero. */
    CHECK(c[0] == 0 && c[1] == 0 && c[2] == 0);
    nap(200); /* idle: ticks in the kernel */
    CHECK_EQ(lseek(fd, 0, 0), 0);
    long total = 0;
    long r;
    while ((r = read(fd, counts, sizeof counts)) > 0)
        for (long i = 0; i < r / 4; i++)
            total += counts[i];
    /* The sum includes the step word, hence the 4. The 200 ms nap is worth about 20 ticks, of
       which more than 10 must have been counted. */
    CHECK(total > 4 + 10);
    CHECK_EQ(lseek(fd, size, 0), size);
    CHECK_EQ(read(fd, counts, 8), 0);
    CHECK_EQ(lseek(fd, size - 2, 0), size - 2);
    /* A read that starts inside the last word returns just the 2 bytes left. */
    CHECK_EQ(read(fd, counts, 8), 2);
    CHECK_EQ(lseek(fd, 0, 0), 0);
    CHECK_ERR(read(fd, (void*)16, 8), EFAULT);
    close_fd(fd);
    printf("profile of %ld counters\n", size / 4 - 1);
}

int main(void)
{
    CHECK_EQ(err_of(mount(P("proc"), P("/proc"), P("proc"), MGC, 0)), 0);
    loadavg();
    uptime();
    meminfo();
    version();
    kstat();
    kmsg();
    tty_files();
    kcore();
    profile();
    /* Succeeds only if the checks closed their files, as an open one would keep the file system
       busy. */
    CHECK_EQ(umount(P("/proc")), 0);
    return test_result();
}
