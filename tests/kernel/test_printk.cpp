// The kernel log on the processor: interrupt exclusion around the ring and
// the consoles, the real formatter, the log system call through the
// kernel-mode entry and its capability check, the delay arithmetic.
#include <asm/current.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <tamro/capability.h>
#include <tamro/console.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// The newest n bytes of the ring, NUL-terminated.
void log_tail(char* out, unsigned long n)
{
    // Interrupts stay off for the whole copy, so a message logged from an interrupt cannot move
    // the end of the ring between the sum and the last byte.
    unsigned long flags = local_irq_save();
    unsigned long end = log_oldest + log_count;
    // The position is masked on each step, so a tail that crosses the end of log_buf is still read
    // in order. out needs room for n + 1 bytes.
    for (unsigned long i = 0; i < n; i++)
        out[i] = log_buf[(end - n + i) & LOG_BUF_MASK];
    out[n] = '\0';
    local_irq_restore(flags);
}

unsigned long irq_enabled()
{
    return read_c0_status() & ST0_IE;
}

// con has to stay the first member: capture_write is handed a console pointer and casts it back to
// the whole record.
struct CaptureConsole {
    console con;
    char text[256];
    unsigned long len;
    int writes;
    int writes_irq_on;
};

CaptureConsole capture;

void capture_write(console* c, const char* text, unsigned len)
{
    CaptureConsole* cc = reinterpret_cast<CaptureConsole*>(c);
    cc->writes++;
    if (irq_enabled())
        cc->writes_irq_on++;
    // Keep the newest text only: the replay at registration is long.
    for (unsigned i = 0; i < len; i++) {
        // The last byte is kept for the terminator. After 255 characters the next one goes to
        // text[0], and the terminator written below hides what is left of the older text. A test
        // starts a fresh capture by setting len to 0.
        if (cc->len == sizeof cc->text - 1)
            cc->len = 0;
        cc->text[cc->len++] = text[i];
    }
    cc->text[cc->len] = '\0';
}

// The console set-up a test changes, put back afterwards.
struct SavedConsoleState {
    console* list = console_list;
    int preferred = preferred_selection;
    console_selection selections[MAX_CONSOLE_SELECTIONS];
    int level = console_loglevel;

    SavedConsoleState() { memcpy(selections, console_selections, sizeof selections); }
    ~SavedConsoleState()
    {
        // An interrupt that logs could otherwise meet the old list together with the new level or
        // selections.
        unsigned long flags = local_irq_save();
        console_list = list;
        preferred_selection = preferred;
        memcpy(console_selections, selections, sizeof selections);
        console_loglevel = level;
        local_irq_restore(flags);
    }
};

} // namespace

KTEST(irq_exclusion_writes_back_only_the_enable_bit)
{
    unsigned long before = read_c0_status();
    // The case needs interrupts enabled on entry; the nested checks below mean nothing otherwise.
    KEXPECT_EQ(before & ST0_IE, 1UL);

    unsigned long outer = local_irq_save();
    KEXPECT_EQ(outer, before);
    KEXPECT_EQ(irq_enabled(), 0UL);
    // The inner save records an already cleared enable bit, so its restore leaves interrupts off
    // and the outer restore turns them on again.
    unsigned long inner = local_irq_save();
    KEXPECT_EQ(inner & ST0_IE, 0UL);
    local_irq_restore(inner);
    KEXPECT_EQ(irq_enabled(), 0UL); // the inner section must not enable early
    local_irq_restore(outer);
    KEXPECT_EQ(read_c0_status(), before);

    // Only bit 0 of the saved value counts.
    outer = local_irq_save();
    // A saved value with every bit set except the enable bit: if the restore wrote the whole word
    // back, the other status bits would change and the next check would fail.
    local_irq_restore(~0UL & ~ST0_IE);
    KEXPECT_EQ(read_c0_status(), before & ~ST0_IE);
    local_irq_restore(outer);
    KEXPECT_EQ(read_c0_status(), before);
}

KTEST(printk_formats_prefixes_and_keeps_the_interrupt_state)
{
    char tail[64];
    // The result counts the 25 characters of the text and leaves out the "<4>" that printk puts in
    // front of a message without a level. The ring holds both, hence a tail of 28.
    KEXPECT_EQ(printk("ktest %s %d|%08lx|%c\n", "word", -5, 0xbeefUL, 'z'), 25);
    log_tail(tail, 28);
    KEXPECT_STREQ(tail, "<4>ktest word -5|0000beef|z\n");
    KEXPECT_EQ(irq_enabled(), 1UL);

    // With interrupts off nothing can log between the two halves. The first half has no newline,
    // so the second continues its line and "<2>" lands in the middle: 9 + 13 = 22 bytes.
    unsigned long flags = local_irq_save();
    printk("<6>quiet ");
    printk("<2>same line\n");
    KEXPECT_EQ(irq_enabled(), 0UL);
    local_irq_restore(flags);
    log_tail(tail, 22);
    KEXPECT_STREQ(tail, "<6>quiet <2>same line\n");
}

KTEST(printk_cuts_a_message_longer_than_the_line_buffer)
{
    static char big[1501];
    memset(big, 'q', 1500);
    big[1500] = '\0';
    // Oldest position plus count is a running total. It grows by the bytes added even when the
    // ring is full and old text is dropped, so the difference is what this message stored.
    unsigned long total = log_oldest + log_count;
    KEXPECT_EQ(printk("<7>%s", big), PRINTK_TEXT_MAX);
    KEXPECT_EQ(log_oldest + log_count - total, (unsigned long)PRINTK_TEXT_MAX); // its own prefix included
    // The cut message has no newline; this ends its line so that the next message starts a new
    // one.
    printk("\n");
}

KTEST(console_gets_lines_without_prefix_and_with_interrupts_off)
{
    // Declared first, so its destructor puts the real consoles back after the test console has
    // been unregistered.
    SavedConsoleState saved;
    // As if no "console=" had been given and nothing had registered.
    memset(console_selections, 0, sizeof console_selections);
    preferred_selection = -1;
    console_list = nullptr;

    memset(&capture, 0, sizeof capture);
    memcpy(capture.con.name, "ktest", 6);
    capture.con.write = capture_write;
    capture.con.index = -1;
    // CON_PRINTBUFFER asks for the replay of the existing log, which the writes count below
    // confirms.
    capture.con.flags = CON_PRINTBUFFER;
    register_console(&capture.con);
    KEXPECT_EQ(console_list, &capture.con);
    KEXPECT_EQ(capture.con.flags, CON_PRINTBUFFER | CON_ENABLED | CON_CONSDEV);
    KEXPECT_TRUE(capture.writes > 0); // the log so far was replayed

    // Drops the replayed text, so that the comparison sees one message alone.
    capture.len = 0;
    printk("<6>to the console\n");
    KEXPECT_STREQ(capture.text, "to the console\n");
    capture.len = 0;
    printk("<7>debug level stays in the log\n");
    KEXPECT_EQ(capture.len, 0UL);
    // console_print takes text without a level; len is still 0 here, so the buffer must hold
    // exactly this text.
    console_print("raw");
    KEXPECT_STREQ(capture.text, "raw");
    KEXPECT_EQ(capture.writes_irq_on, 0);

    KEXPECT_EQ(unregister_console(&capture.con), 0);
    KEXPECT_EQ(unregister_console(&capture.con), 1);
    KEXPECT_EQ(console_list, nullptr);
}

KTEST(log_system_call_reads_the_tail_and_checks_its_arguments)
{
    static char buf[64];
    printk("<6>syslog tail marker\n");
    KEXPECT_EQ(kernel_syscall3(4103, SYSLOG_READ_ALL, (long)buf, 22), 22L);
    // The call returns a byte count and adds no terminator within it.
    buf[22] = '\0';
    KEXPECT_STREQ(buf, "<6>syslog tail marker\n");

    // Each row breaks one rule: an unknown type, a null buffer, a negative length, or a console
    // level outside the accepted range. 22 is EINVAL.
    struct {
        long type, buf, len, error;
    } bad[] = {
        {9, (long)buf, 8, 22},
        {-1, (long)buf, 8, 22},
        {SYSLOG_READ_ALL, 0, 8, 22},
        {SYSLOG_READ_ALL, (long)buf, -1, 22},
        {SYSLOG_CONSOLE_LEVEL, 0, 9, 22},
        {SYSLOG_CONSOLE_LEVEL, 0, 0, 22},
    };
    for (auto& b : bad) {
        // Cleared for each row, so the 22 of the row before cannot satisfy the check.
        kernel_call_error = 0;
        KEXPECT_EQ(kernel_syscall3(4103, b.type, b.buf, b.len), -1L);
        KEXPECT_EQ(kernel_call_error, b.error);
    }

    int level = console_loglevel;
    KEXPECT_EQ(kernel_syscall3(4103, SYSLOG_CONSOLE_LEVEL, 0, 5), 0L);
    KEXPECT_EQ(console_loglevel, 5);
    console_loglevel = level;
}

KTEST(log_system_call_needs_administration_except_to_read_all)
{
    static char buf[8];
    task_struct* t = current;
    unsigned long caps = t->cap_effective;
    int level = console_loglevel;

    // Takes the one capability away from the running task itself. The level change must then fail
    // with 1, EPERM, and leave the level alone, while reading the log still works.
    t->cap_effective = caps & ~(1u << CAP_SYS_ADMIN);
    kernel_call_error = 0;
    KEXPECT_EQ(kernel_syscall3(4103, SYSLOG_CONSOLE_LEVEL, 0, 3), -1L);
    KEXPECT_EQ(kernel_call_error, 1L);
    KEXPECT_EQ(console_loglevel, level);
    KEXPECT_EQ(kernel_syscall3(4103, SYSLOG_READ_ALL, (long)buf, sizeof buf), (long)sizeof buf);

    t->cap_effective = caps;
    KEXPECT_EQ(kernel_syscall3(4103, SYSLOG_CONSOLE_LEVEL, 0, 3), 0L);
    KEXPECT_EQ(console_loglevel, 3);
    console_loglevel = level;
}

// The results fit usecs * 4294 * loops_per_sec / 2^32, rounded down, where 4294 is 2^32 / 1000000
// cut short. For 1000 microseconds at 1000000 loops that is 999.77, so 999 and not 1000.
KTEST(delay_loop_counts_from_loops_per_sec)
{
    unsigned long saved = loops_per_sec;
    struct {
        unsigned long lps, usecs, loops;
    } cases[] = {
        {1000000, 1000, 999}, {4096, 1000, 4}, {0xffffffffUL, 1000, 4293999}, {2000000, 1, 1}, {500000, 0, 0},
    };
    for (auto& c : cases) {
        loops_per_sec = c.lps;
        KEXPECT_EQ(delay_loops(c.usecs), c.loops);
    }
    // Delays count from this global, so the measured value has to be back before anything else
    // waits.
    loops_per_sec = saved;
}
