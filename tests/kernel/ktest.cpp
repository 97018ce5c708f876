// Runner of the in-kernel tests.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ktest.h>
#include <tamro/keyboard.h>
#include <tamro/vt.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>

static bool ktest_failed;

static void print_value(unsigned long long v)
{
    unsigned long hi = (unsigned long)(v >> 32), lo = (unsigned long)v;
    // Small negative numbers read best in decimal.
    if (hi == 0 || (hi == 0xffffffffUL && (lo & 0x80000000UL)))
        printk("%ld (0x%lx)", (long)lo, lo);
    else
        printk("0x%08lx%08lx", hi, lo);
}

extern "C" {

unsigned long ktest_log_end(void)
{
    return log_oldest + log_count;
}

void ktest_log_since(unsigned long pos, char* out, unsigned long n)
{
    unsigned long flags = local_irq_save();
    unsigned long have = log_oldest + log_count - pos, i = 0;
    for (; i < have && i + 1 < n; i++)
        out[i] = log_buf[(pos + i) & LOG_BUF_MASK];
    out[i] = '\0';
    local_irq_restore(flags);
}

bool ktest_next_tick(void)
{
    const unsigned long counts_per_second = 73728000 / 2; // Count runs at half the clock
    unsigned long j = jiffies, start = read_c0_count();
    while (jiffies == j)
        if (read_c0_count() - start > 2 * counts_per_second)
            return false;
    return true;
}

void ktest_fail(const char* file, int line, const char* what)
{
    ktest_failed = true;
    printk("%s:%d: %s\n", file, line, what);
}

void ktest_fail_values(const char* file, int line, const char* a_text, const char* op, const char* b_text,
                       unsigned long long a, unsigned long long b)
{
    ktest_failed = true;
    printk("%s:%d: expected %s %s %s, got ", file, line, a_text, op, b_text);
    print_value(a);
    printk(" and ");
    print_value(b);
    printk("\n");
}

bool ktest_strings_equal(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

void ktest_fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a,
                        const char* b)
{
    ktest_failed = true;
    printk("%s:%d: expected %s == %s, got \"%s\" and \"%s\"\n", file, line, a_text, b_text, a ? a : "(null)",
           b ? b : "(null)");
}

// The boot word "ktest=PREFIX" runs only the cases whose names begin with
// PREFIX (a run with a disk attached, say); without it every case runs.
static bool selected(const char* name)
{
    const char* w = strstr(saved_boot_line, "ktest=");
    if (!w)
        return true;
    w += 6;
    for (; *w && *w != ' '; w++, name++)
        if (*w != *name)
            return false;
    return true;
}

// With the boot word "ktest_stack" every task forked from here on has its
// stack painted and measured at its release, and the runner paints its own
// below its frame before each case and measures it after: the closing
// lines name the case and the task that went deepest.
static void paint_own_stack(void)
{
    unsigned long sp;
    __asm__ volatile("move %0, $29" : "=r"(sp));
    unsigned long flags = local_irq_save(); // no interrupt frame in the area being painted
    stack_paint(current, (unsigned long*)(sp - 64));
    local_irq_restore(flags);
}

static void print_stack_depth(const char* what, const char* name, unsigned long bytes)
{
    unsigned long room = KERNEL_STACK_SIZE - bytes - ((char*)(task_stack_guard(current) + 1) - (char*)current);
    printk("stack: %s %s: %lu bytes of the kernel stack, %lu never touched above the guard\n", what, name, bytes,
           room);
}

__noreturn void ktest_run_all(void)
{
    int passed = 0, failed = 0;
    bool measure = strstr(saved_boot_line, "ktest_stack") != nullptr;
    const char* deepest_case = nullptr;
    unsigned long deepest_case_bytes = 0;
    stack_paint_on = measure;
    for (const ktest_case* t = __ktest_start; t < __ktest_end; t++) {
        if (!selected(t->name))
            continue;
        ktest_failed = false;
        if (measure)
            paint_own_stack();
        // The kernel's stack guard, checked after every case as well: a case
        // whose frames ran past it fails even when it never switched away.
        *task_stack_guard(current) = STACK_GUARD_MAGIC;
        t->fn();
        if (*task_stack_guard(current) != STACK_GUARD_MAGIC) {
            printk("ktest: %s ran past the bottom of the kernel stack\n", t->name);
            ktest_failed = true;
        }
        if (measure && stack_depth(current) > deepest_case_bytes) {
            deepest_case_bytes = stack_depth(current);
            deepest_case = t->name;
        }
        if (ktest_failed) {
            failed++;
            printk("ktest: %s FAILED\n", t->name);
        } else {
            passed++;
            printk("ktest: %s ok\n", t->name);
        }
    }
    if (measure && deepest_case)
        print_stack_depth("deepest in-kernel case", deepest_case, deepest_case_bytes);
    if (measure && deepest_stack.bytes) {
        char name[TASK_COMM_LEN + 16];
        snprintf(name, sizeof name, "%s (pid %d)", deepest_stack.comm, deepest_stack.pid);
        print_stack_depth("deepest task reaped", name, deepest_stack.bytes);
    }
    printk("%d passed, %d failed\n", passed, failed);
    // Power-off comes back only if something wakes the machine again.
    for (;;)
        machine_power_off();
}

// The runs' log is long: it goes to the last console, off the LCD and
// out of the way of the consoles the cases use, for drawing every line on
// the LCD would cost more than the cases themselves.
static void log_off_the_screen(void)
{
    if (vc_create(MAX_NR_CONSOLES - 1) == 0)
        log_console = MAX_NR_CONSOLES;
}

void ktest_start(void)
{
    log_off_the_screen();
    if (!strstr(saved_boot_line, "ktest=none"))
        ktest_run_all();
    // "ktest_bin=empty" leaves /bin empty: no program, not even a shell,
    // for the kernel's own search for an init.
    if (strstr(saved_boot_line, "ktest_bin=empty"))
        return;
    if (!install_programs())
        printk("ktest: the programs are not in /bin\n");
}

} // extern "C"
