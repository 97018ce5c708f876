// In-kernel tests of the keyboard unit's driver. The test image is linked
// with --wrap=handle_scancode, so every key event the driver hands on
// passes through the recorder below on its way to the keyboard driver.
//
// The scripted case runs only with the boot word "kiu_test", by the boot
// test whose emulator presses keys of the matrix (tests/boot/kiu.cmake):
// it checks the events, their order and the repeat timings against that
// script, a data-lost report, and measures one key event from the scan
// interrupt to handle_scancode.
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kiu.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/wait.h>
#include <vr41xx/cmu.h>
#include <vr41xx/icu.h>
#include <vr41xx/kiu.h>

namespace {

struct key_event {
    u8 code;
    u8 down;
    unsigned long jiffies;
    unsigned long instructions; // from the spinning reader's last mark, 0 if none
};

constexpr int MAX_EVENTS = 256;
key_event events[MAX_EVENTS];
volatile int event_count;
volatile bool recording;
// Set by a reader spinning with interrupts on: the processor's count just
// before the interrupt came.
volatile unsigned long spin_mark;
volatile bool spinning;

} // namespace

extern "C" void __real_handle_scancode(unsigned char scancode, int down);
extern "C" void __wrap_handle_scancode(unsigned char scancode, int down)
{
    unsigned long now = read_c0_count();
    if (recording && event_count < MAX_EVENTS) {
        key_event& e = events[event_count];
        e.code = scancode;
        e.down = down ? 1 : 0;
        e.jiffies = jiffies;
        // The count runs at half the instruction rate.
        e.instructions = spinning ? (now - spin_mark) * 2 : 0;
        event_count = event_count + 1;
    }
    __real_handle_scancode(scancode, down);
}

namespace {

void sleep_ticks(long ticks)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(ticks);
}

// Waits until n events are recorded or jiffies reaches limit.
void wait_events(int n, unsigned long limit)
{
    while (event_count < n && (long)(jiffies - limit) < 0)
        sleep_ticks(1);
}

int count_code(u8 code, u8 down)
{
    int n = 0;
    for (int i = 0; i < event_count; i++)
        n += events[i].code == code && events[i].down == down;
    return n;
}

} // namespace

KTEST(kiu_board_hooks)
{
    unsigned char code = 0;
    KEXPECT_EQ(vr41xx_kiu_translate(42, &code, 0), 1);
    KEXPECT_EQ(code, 42);
    KEXPECT_EQ(vr41xx_kiu_translate(95, &code, 1), 1);
    KEXPECT_EQ(code, 95);
    KEXPECT_EQ(vr41xx_kiu_getkeycode(17), -22);
    KEXPECT_EQ(vr41xx_kiu_setkeycode(17, 30), -22);
    vr41xx_kiu_leds(7);
    unsigned long pos = ktest_log_end();
    KEXPECT_EQ(vr41xx_kiu_unexpected_up(0x2a), 0x80);
    char log[128];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<4>vr41xx_kiu: unexpected up, keycode 0x2a\n");
}

// The keyboard start-up (from the terminal start-up) left the unit clocked,
// scanning on a key, with its data sources unmasked and the handler in.
KTEST(kiu_started_at_boot)
{
    KEXPECT_TRUE(vr41xx_read16(VR41XX_CMUCLKMSK) & CMUCLKMSK_KIU);
    KEXPECT_EQ(vr41xx_read16(VR41XX_KIUSCANREP), 0x8013);
    KEXPECT_EQ(vr41xx_read16(VR41XX_KIUWKS), 0x2108);
    KEXPECT_EQ(vr41xx_read16(VR41XX_KIUWKI), 0x01c2);
    KEXPECT_EQ(vr41xx_read16(VR41XX_KIUSCANLINE), 2);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MKIUINT), 6);
    irq_action* a = irq_action_table[IRQ_KEYBOARD];
    KEXPECT_TRUE(a && a->handler == vr41xx_kiu_interrupt && !strcmp(a->name, "keyboard") && a->flags == 0);
}

// The script of tests/boot/kiu.cmake (emulated seconds; key = 8 * line +
// sense):
//   7.0-7.5 key 17 alone;
//   8.0-8.6 key 3 and 8.0-8.3 key 12, pressed in one scan;
//   9.0-9.8 key 40 and 9.1-10.0 key 41 (the later press takes the repeat
//           over; the earlier key's release leaves it running);
//   10.5-10.7 key 50 while the test holds the unit's interrupt off;
//   11.0, 11.2, 11.4 key 51 for 0.05 s each, while the test spins.
KTEST(kiu_scripted_keys)
{
    if (!strstr(saved_boot_line, "kiu_test"))
        return;
    // The scan series of a held key: one scan per 514 counts of 32768 Hz,
    // so a repeat comes at most one scan (2 ticks) after it is due.
    constexpr unsigned long SCAN_SLACK = 2;
    KEXPECT_TRUE(jiffies < 690);
    event_count = 0;
    recording = true;

    wait_events(64, 1020);
    // The changes, in order; every other event is a repeat.
    static const struct {
        u8 code, down;
        unsigned long after; // ticks after the previous change, +-SCAN_SLACK
    } changes[] = {
        {17, 1, 0}, {17, 0, 50}, {3, 1, 50},  {12, 1, 0},  {12, 0, 30},
        {3, 0, 30}, {40, 1, 40}, {41, 1, 10}, {40, 0, 70}, {41, 0, 20},
    };
    constexpr int NCHANGES = sizeof changes / sizeof changes[0];
    int change = 0;
    bool down[KIU_KEYS] = {};
    int repeat_key = -1;
    unsigned long last_change = 0, due = 0;
    for (int i = 0; i < event_count; i++) {
        const key_event& e = events[i];
        bool repeat = e.down && down[e.code];
        if (repeat) {
            // Only the last key pressed repeats, and only once it is due.
            KEXPECT_EQ(e.code, repeat_key);
            KEXPECT_TRUE(e.jiffies >= due && e.jiffies <= due + SCAN_SLACK);
            due = e.jiffies + KIU_REPEAT_RATE;
            continue;
        }
        KEXPECT_TRUE(change < NCHANGES);
        if (change >= NCHANGES)
            break;
        KEXPECT_EQ(e.code, changes[change].code);
        KEXPECT_EQ(e.down, changes[change].down);
        if (change) {
            unsigned long gap = e.jiffies - last_change;
            KEXPECT_TRUE(gap + SCAN_SLACK >= changes[change].after && gap <= changes[change].after + SCAN_SLACK);
        }
        // No repeat was missed: the repeat key went up before its next was due.
        if (repeat_key >= 0)
            KEXPECT_TRUE(e.jiffies <= due + SCAN_SLACK);
        change++;
        last_change = e.jiffies;
        down[e.code] = e.down;
        if (e.down) {
            repeat_key = e.code;
            due = e.jiffies + KIU_REPEAT_DELAY;
        } else if (e.code == repeat_key) {
            repeat_key = -1;
        }
    }
    KEXPECT_EQ(change, NCHANGES);
    // Key 17 alone for 50 ticks: repeats from tick 25 every 4 ticks.
    KEXPECT_TRUE(count_code(17, 1) >= 1 + 5 && count_code(17, 1) <= 1 + 7);
    // Key 3 never repeats: 12 was pressed in the same scan, after it.
    KEXPECT_EQ(count_code(3, 1), 1);
    KEXPECT_TRUE(count_code(12, 1) >= 2);
    // Key 40 was overtaken before its first repeat; 41 repeats on after 40 goes.
    KEXPECT_EQ(count_code(40, 1), 1);
    KEXPECT_TRUE(count_code(41, 1) >= 1 + 12);

    // Key 50 goes down and up while the interrupt is held off: several scans
    // pile up, the unit reports the loss, and the last scan shows no change.
    int before = event_count;
    disable_irq(IRQ_KEYBOARD);
    unsigned long pos = ktest_log_end();
    while ((long)(jiffies - 1090) < 0)
        sleep_ticks(1);
    enable_irq(IRQ_KEYBOARD);
    sleep_ticks(2);
    char log[256];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_TRUE(strstr(log, "<4>vr41xx_kiu: keyboard data lost\n") != nullptr);
    KEXPECT_EQ(event_count, before);

    // One key event from the scan interrupt to handle_scancode, while this
    // task spins marking the count: the least of six.
    before = event_count;
    spin_mark = read_c0_count();
    spinning = true;
    while (event_count < before + 6 && (long)(jiffies - 1180) < 0)
        spin_mark = read_c0_count();
    spinning = false;
    recording = false;
    KEXPECT_EQ(event_count, before + 6);
    unsigned long best = ~0UL;
    for (int i = before; i < event_count; i++) {
        KEXPECT_EQ(events[i].code, 51);
        KEXPECT_EQ(events[i].down, (i - before + 1) % 2);
        if (events[i].instructions < best)
            best = events[i].instructions;
    }
    printk("kiu: one key event from the scan interrupt to handle_scancode: %lu instructions\n", best);
    KEXPECT_TRUE(best > 0 && best < 2000);
}
