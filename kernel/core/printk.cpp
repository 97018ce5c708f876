// The kernel log: printk and its 16 KB ring, the console list, the log
// system call and panic.
#include <abi/errno.h>
#include <tamro/capability.h>
#include <tamro/console.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/notifier.h>
#include <tamro/wait.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/board.h>
#include <tamro/core.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {
constexpr unsigned int WAKE_INTERRUPTIBLE = 0x21;
} // namespace

extern "C" {
char log_buf[LOG_BUF_LEN];
unsigned long log_oldest;
unsigned long log_count;
unsigned long log_readable;

int console_loglevel = 7;
int default_msg_level = 4;
int min_console_level = 1;
int default_console_level = 7;

wait_queue_head log_readers = WAIT_QUEUE_HEAD_INIT(log_readers);

console* console_list;
console_selection console_selections[MAX_CONSOLE_SELECTIONS];
int preferred_selection = -1;

int panic_reboot_delay;
notifier_block* panic_notifier_list;
}

static char printk_buf[PRINTK_BUF_LEN];
// Level of the line in progress; -1 at the start of a line.
static signed char line_level = -1;

static inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "<d>" with d in 0-7 at p (p is NUL-terminated or has 3 bytes).
static inline bool has_level_prefix(const char* p)
{
    return p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}

// Caller has interrupts off.
static inline void log_put(char c)
{
    log_buf[(log_oldest + log_count) & LOG_BUF_MASK] = c;
    if (log_count == LOG_BUF_LEN)
        log_oldest++;
    else
        log_count++;
    log_readable++;
}

static void write_consoles(const char* text, unsigned len)
{
    for (console* c = console_list; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->write)
            c->write(c, text, len);
}

extern "C" int printk(const char* fmt, ...)
{
    unsigned long flags = local_irq_save();

    va_list args;
    va_start(args, fmt);
    // Cut at the buffer's end: vscnprintf stores at most PRINTK_TEXT_MAX.
    int len = vscnprintf(printk_buf + PRINTK_PREFIX_ROOM, PRINTK_BUF_LEN - PRINTK_PREFIX_ROOM, fmt, args);
    va_end(args);

    char* p = printk_buf + PRINTK_PREFIX_ROOM;
    char* const end = p + len;
    while (p < end) {
        // Where the log copy of this line starts; p is where the consoles' copy does.
        char* logged = p;
        if (line_level < 0) {
            if (has_level_prefix(p)) {
                line_level = p[1] - '0';
                p += 3;
            } else {
                // The three bytes before the line are free: the prefix room
                // for the first line, the already handled previous line else.
                logged = p - 3;
                logged[0] = '<';
                logged[1] = (char)('0' + default_msg_level);
                logged[2] = '>';
                line_level = (signed char)default_msg_level;
            }
        }

        char* q = p;
        while (q < end && *q++ != '\n') {
        }
        for (const char* s = logged; s < q; s++)
            log_put(*s);

        if (line_level < console_loglevel && console_list && q > p)
            write_consoles(p, (unsigned)(q - p));

        if (q[-1] == '\n')
            line_level = -1;
        p = q;
    }

    local_irq_restore(flags);
    __wake_up(&log_readers, WAKE_INTERRUPTIBLE);
    return len;
}

extern "C" void console_print(const char* text)
{
    unsigned long flags = local_irq_save();
    write_consoles(text, (unsigned)strlen(text));
    local_irq_restore(flags);
}

extern "C" void unblank_consoles(void)
{
    for (console* c = console_list; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank(c);
}

// Writes the held log to a console just registered, in pieces of at most 15
// bytes that never span a line, each line at its own level. Interrupts off.
static void replay_log(console* c)
{
    char piece[16];
    unsigned n = 0;
    int level = -1;
    unsigned long start = log_oldest;
    unsigned long count = log_count;

    for (unsigned long i = 0; i < count; i++) {
        char ch = log_buf[(start + i) & LOG_BUF_MASK];
        piece[n++] = ch;
        if (ch != '\n' && i + 1 < count && n < 15)
            continue;

        const char* text = piece;
        unsigned len = n;
        if (level < 0) {
            if (len >= 3 && has_level_prefix(text)) {
                level = text[1] - '0';
                text += 3;
                len -= 3;
            } else {
                level = default_msg_level;
            }
        }
        if (level < console_loglevel && len)
            c->write(c, text, len);
        if (ch == '\n')
            level = -1;
        n = 0;
    }
}

extern "C" void register_console(console* c)
{
    // Without "console=" the first console that can be set up is taken.
    if (preferred_selection < 0) {
        if (c->index < 0)
            c->index = 0;
        if (!c->setup || c->setup(c, nullptr) == 0) {
            c->flags |= CON_ENABLED | CON_CONSDEV;
            preferred_selection = 0;
        }
    }

    for (int i = 0; i < MAX_CONSOLE_SELECTIONS && console_selections[i].name[0]; i++) {
        console_selection* sel = &console_selections[i];
        if (strncmp(sel->name, c->name, sizeof c->name) != 0)
            continue;
        if (c->index >= 0 && c->index != sel->index)
            continue;
        if (c->index < 0)
            c->index = (s16)sel->index;
        // The first match decides, even when its setup fails.
        if (c->setup && c->setup(c, sel->options) != 0)
            break;
        c->flags |= CON_ENABLED;
        c->index = (s16)sel->index;
        if (i == preferred_selection)
            c->flags |= CON_CONSDEV;
        break;
    }

    if (!(c->flags & CON_ENABLED))
        return;

    unsigned long flags = local_irq_save();
    if ((c->flags & CON_CONSDEV) || !console_list) {
        c->next = console_list;
        console_list = c;
    } else {
        c->next = console_list->next;
        console_list->next = c;
    }
    if ((c->flags & CON_PRINTBUFFER) && c->write)
        replay_log(c);
    local_irq_restore(flags);
}

extern "C" int unregister_console(console* c)
{
    int result = 1;
    unsigned long flags = local_irq_save();
    for (console** link = &console_list; *link; link = &(*link)->next) {
        if (*link == c) {
            *link = c->next;
            result = 0;
            break;
        }
    }
    local_irq_restore(flags);
    return result;
}

// "console=NAME[UNIT][,OPTIONS]"; a value that starts with a digit names a
// serial port: "console=0" is ttyS0.
extern "C" __init int console_option(char* rest)
{
    char name[sizeof console_selections[0].name];
    char* options = strchr(rest, ',');
    if (options)
        *options++ = '\0';

    unsigned i = 0;
    if (is_digit(*rest)) {
        for (const char* s = "ttyS"; *s; s++)
            name[i++] = *s;
    }
    for (const char* s = rest; *s && i < sizeof name - 1; s++)
        name[i++] = *s;
    name[i] = '\0';

    char* unit = name;
    while (*unit && !is_digit(*unit))
        unit++;
    int index = 0;
    for (const char* s = unit; is_digit(*s); s++)
        index = index * 10 + (*s - '0');
    *unit = '\0';

    // An empty name would end the table and silence every console.
    if (!name[0])
        return 1;

    int n;
    for (n = 0; n < MAX_CONSOLE_SELECTIONS && console_selections[n].name[0]; n++) {
        if (strcmp(console_selections[n].name, name) == 0 && console_selections[n].index == index) {
            preferred_selection = n;
            return 1;
        }
    }
    if (n == MAX_CONSOLE_SELECTIONS)
        return 1;

    console_selection* sel = &console_selections[n];
    strcpy(sel->name, name);
    sel->index = index;
    sel->options = options;
    preferred_selection = n;
    return 1;
}

extern "C" __init int panic_timeout_option(char* rest)
{
    panic_reboot_delay = (int)simple_strtoul(rest, nullptr, 0);
    return 1;
}

__setup("panic=", panic_timeout_option);
__setup("console=", console_option);

// Moves the oldest bytes to the user, consuming them; sleeps while the log
// is empty.
static int syslog_read(char* buf, int len)
{
    unsigned long flags;
    for (;;) {
        // With interrupts off nothing can be logged between the test and
        // the sleeper joining the queue.
        flags = local_irq_save();
        if (log_count)
            break;
        if (current->sigpending) {
            local_irq_restore(flags);
            return -ERESTARTSYS;
        }
        interruptible_sleep_on(&log_readers);
        local_irq_restore(flags);
    }

    int done = 0;
    // A byte leaves the log only once the reader has it: a bad buffer
    // loses nothing.
    while (done < len && log_count) {
        unsigned long at = log_oldest;
        char c = log_buf[at & LOG_BUF_MASK];
        local_irq_restore(flags);
        if (__put_user(c, buf + done))
            return done ? done : -EFAULT;
        flags = local_irq_save();
        if (log_oldest == at) { // not overwritten meanwhile
            log_oldest++;
            log_count--;
        }
        done++;
    }
    local_irq_restore(flags);
    return done;
}

// Copies the newest min(len, ring size, log_readable) bytes, newest first so
// that printk overwriting the oldest ones meanwhile only cuts the copy short.
static int syslog_read_all(char* buf, int len)
{
    unsigned long count = (unsigned long)len;
    if (count > LOG_BUF_LEN)
        count = LOG_BUF_LEN;

    unsigned long flags = local_irq_save();
    if (count > log_readable)
        count = log_readable;
    unsigned long limit = log_oldest + log_count;
    local_irq_restore(flags);

    unsigned long done;
    for (done = 0; done < count; done++) {
        unsigned long at = limit - 1 - done;
        flags = local_irq_save();
        bool overwritten = at + LOG_BUF_LEN < log_oldest + log_count;
        char c = log_buf[at & LOG_BUF_MASK];
        local_irq_restore(flags);
        if (overwritten)
            break;
        if (__put_user(c, buf + count - 1 - done))
            return -EFAULT;
    }

    if (done < count) {
        // The copied tail sits at the end of the buffer: move it to the start.
        unsigned long offset = count - done;
        for (unsigned long i = 0; i < done; i++) {
            char c;
            if (__get_user(c, buf + offset + i) || __put_user(c, buf + i))
                return -EFAULT;
        }
    }
    return (int)done;
}

extern "C" int syslog_control(int type, char* buf, int len)
{
    unsigned long flags;
    int result;

    switch (type) {
    case SYSLOG_CLOSE:
    case SYSLOG_OPEN:
        return 0;
    case SYSLOG_READ:
    case SYSLOG_READ_ALL:
    case SYSLOG_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, len))
            return -EFAULT;
        if (type == SYSLOG_READ)
            return syslog_read(buf, len);
        result = syslog_read_all(buf, len);
        if (type == SYSLOG_READ_CLEAR) {
            flags = local_irq_save();
            log_readable = 0;
            local_irq_restore(flags);
        }
        return result;
    case SYSLOG_CLEAR:
        flags = local_irq_save();
        log_readable = 0;
        local_irq_restore(flags);
        return 0;
    case SYSLOG_CONSOLE_OFF:
        console_loglevel = min_console_level;
        return 0;
    case SYSLOG_CONSOLE_ON:
        console_loglevel = default_console_level;
        return 0;
    case SYSLOG_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        console_loglevel = len < min_console_level ? min_console_level : len;
        return 0;
    default:
        return -EINVAL;
    }
}

// Reading everything (type 3) is open to all; the rest needs the
// system-administration capability.
extern "C" long sys_syslog(long type, long buf, long len)
{
    if (type != SYSLOG_READ_ALL && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return syslog_control((int)type, (char*)buf, (int)len);
}

static char panic_buf[1024];

extern "C" __noreturn void panic(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vscnprintf(panic_buf, sizeof panic_buf, fmt, args);
    va_end(args);
    printk("<0>Kernel panic: %s\n", panic_buf);

    if (local_irq_count + local_bh_count)
        printk("<0>In interrupt handler - not syncing\n");
    else if (current->pid == 0)
        printk("<0>In idle task - not syncing\n");
    else
        sys_sync();

    unblank_consoles();

    for (notifier_block* n = panic_notifier_list; n; n = n->next)
        if (n->notifier_call(n, 0, nullptr) & NOTIFY_STOP_MASK)
            break;

    if (panic_reboot_delay > 0) {
        // Interrupts and timers may be what failed: count loops instead.
        printk("<0>Rebooting in %d seconds..", panic_reboot_delay);
        for (int s = 0; s < panic_reboot_delay; s++)
            mdelay(1000);
        machine_restart(nullptr);
    }

    local_irq_enable();
    for (;;)
        barrier();
}
