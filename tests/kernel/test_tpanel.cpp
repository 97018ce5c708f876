// In-kernel tests of the touch panel device: the unit powered only while
// the device is open, the ring's drop rule fed through the queueing routine
// with the pen idle, and (boot word "touch_test", with the stroke that
// tests/boot/touch.cmake scripts) the scan restart after lost data.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <ktest_misc.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/tpanel.h>
#include <tamro/wait.h>
#include <vr41xx/cmu.h>
#include <vr41xx/icu.h>
#include <vr41xx/piu.h>

namespace {

constexpr u32 SAMPLE = 0x40000000, PEN_DOWN = 0xc0000000, RESTART = 0x10000000;

tpanel_record records[64];

void sleep_ticks(long ticks)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(ticks);
}

bool unit_running()
{
    return (vr41xx_read16(VR41XX_CMUCLKMSK) & CMUCLKMSK_PIU) && vr41xx_read16(VR41XX_PIUCNT) == PIUCNT_AUTO &&
           vr41xx_read16(VR41XX_MPIUINT) == PIUINT_MASK_ALL && irq_action_table[IRQ_TOUCH] &&
           !strcmp(irq_action_table[IRQ_TOUCH]->name, "vr41xxtpanel");
}

bool unit_off()
{
    return !(vr41xx_read16(VR41XX_CMUCLKMSK) & CMUCLKMSK_PIU) && vr41xx_read16(VR41XX_PIUCNT) == 0 &&
           vr41xx_read16(VR41XX_MPIUINT) == 0 && !irq_action_table[IRQ_TOUCH];
}

} // namespace

KTEST(tpanel_unit_runs_while_open)
{
    KEXPECT_TRUE(!(vr41xx_read16(VR41XX_CMUCLKMSK) & CMUCLKMSK_PIU));
    KEXPECT_TRUE(!irq_action_table[IRQ_TOUCH]);
    {
        ktest_misc_file a(TPANEL_MINOR);
        KEXPECT_EQ(a.error, 0);
        KEXPECT_TRUE(unit_running());
        KEXPECT_EQ(vr41xx_read16(VR41XX_PIUSIVL), 333);
        KEXPECT_EQ(vr41xx_read16(VR41XX_PIUSTBL), 16);
        {
            ktest_misc_file b(TPANEL_MINOR);
            KEXPECT_EQ(b.error, 0);
        }
        KEXPECT_TRUE(unit_running()); // one opener left
    }
    KEXPECT_TRUE(unit_off());
}

void other_handler(int, void*, trap_frame*) {}

// With interrupt 13 held by someone else the first open fails and takes
// its count back, so the next open starts the unit afresh.
KTEST(tpanel_open_refused_while_its_interrupt_is_taken)
{
    KEXPECT_EQ(request_irq(IRQ_TOUCH, other_handler, 0, "other", nullptr), 0);
    {
        ktest_misc_file f(TPANEL_MINOR);
        KEXPECT_EQ(f.error, -EBUSY);
    }
    free_irq(IRQ_TOUCH, nullptr);
    {
        ktest_misc_file f(TPANEL_MINOR);
        KEXPECT_EQ(f.error, 0);
        KEXPECT_TRUE(unit_running());
    }
    KEXPECT_TRUE(unit_off());
}

// Entries queued straight into the ring of an open device; the pen is idle
// (no stroke in this run), so nothing else arrives.
KTEST(tpanel_full_ring_keeps_the_newest)
{
    static const struct {
        const char* what;
        bool pen_first;     // the first entry a pen-down, the rest samples
        bool restart_first; // the first entry the first after a restart
        int entries;
        int kept;
        u16 oldest_status; // of the oldest kept
        int oldest_index;  // which entry that is
    } cases[] = {
        {"63 fit", false, false, 63, 63, 0xc000, 0},
        {"70 samples", false, false, 70, 63, 0xe007, 7},
        {"a pen event dropped counts no sample", true, false, 70, 63, 0xe006, 7},
        {"the restart mark passes on", false, true, 64, 63, 0xf001, 1},
        {"the count stops at 255", false, false, 63 + 300, 63, 0xe0ff, 300},
    };
    for (const auto& c : cases) {
        ktest_misc_file f(TPANEL_MINOR, O_NONBLOCK);
        KEXPECT_EQ(f.error, 0);
        {
            irq_guard off;
            for (int i = 0; i < c.entries; i++) {
                u32 first = i == 0 && c.pen_first ? PEN_DOWN : SAMPLE | (u32)(i & 0x3ff) << 8;
                if (i == 0 && c.restart_first)
                    first |= RESTART;
                tpanel_queue_sample(first, (u32)i);
            }
        }
        KEXPECT_EQ(tpanel_queued(), (unsigned)c.kept);
        ssize_t n = f.read(records, sizeof records);
        if (n != (ssize_t)(c.kept * sizeof(tpanel_record)))
            printk("tpanel case: %s\n", c.what);
        KEXPECT_EQ(n, (ssize_t)(c.kept * sizeof(tpanel_record)));
        KEXPECT_EQ(records[0].status, c.oldest_status);
        KEXPECT_EQ(records[0].sample0, c.oldest_index & 0x3ff);
        KEXPECT_EQ(records[0].aux, c.oldest_index & 0x3ff);
        for (int i = 1; i < c.kept; i++)
            KEXPECT_EQ(records[i].status, 0xc000);
        KEXPECT_EQ(f.read(records, sizeof records), -EAGAIN);
    }
}

KTEST(tpanel_read_sizes)
{
    ktest_misc_file f(TPANEL_MINOR, O_NONBLOCK);
    KEXPECT_EQ(f.error, 0);
    KEXPECT_EQ(f.read(records, 11), -EINVAL);
    KEXPECT_EQ(f.read(records, 12), -EAGAIN);
    {
        irq_guard off;
        tpanel_queue_sample(PEN_DOWN, 0);
        tpanel_queue_sample(SAMPLE | 5 << 18 | 6 << 8, 7u << 20 | 8 << 10 | 9);
    }
    KEXPECT_EQ(f.read(records, 20), 12);
    KEXPECT_EQ(records[0].status, 0x4000);
    KEXPECT_EQ(f.read(records, 23), 12);
    const tpanel_record want = {0xc000, 5, 6, 7, 8, 9};
    KEXPECT_EQ(memcmp(&records[0], &want, sizeof want), 0);
    // Opening again (already open) keeps what is queued; a first open drops it.
    {
        irq_guard off;
        tpanel_queue_sample(SAMPLE, 0);
    }
    {
        ktest_misc_file g(TPANEL_MINOR);
    }
    KEXPECT_EQ(tpanel_queued(), 1u);
}

// Run only with the boot word "touch_test": the stroke at 7 s for 0.5 s
// from (300, 400) to (800, 900). With the unit's interrupt held off both
// pages fill and the next sample is lost, which stops the unit; the driver
// takes the older page first, restarts the unit with the pen down, and the
// first entry after that says so. The samples stay in the pen's order.
KTEST(tpanel_restart_after_data_lost)
{
    if (!strstr(saved_boot_line, "touch_test"))
        return;
    ktest_misc_file f(TPANEL_MINOR);
    KEXPECT_EQ(f.error, 0);
    while (tpanel_queued() < 2 && jiffies < 800)
        sleep_ticks(1);
    disable_irq(IRQ_TOUCH);
    sleep_ticks(5);
    KEXPECT_EQ(vr41xx_read16(VR41XX_PIUINT) & PIUINT_SCAN, PIUINT_SCAN);
    enable_irq(IRQ_TOUCH);
    sleep_ticks(60);
    ssize_t n = f.read(records, sizeof records);
    int count = (int)(n / (ssize_t)sizeof(tpanel_record));
    KEXPECT_TRUE(count >= 10);
    KEXPECT_EQ(records[0].status, 0x4000);
    KEXPECT_EQ(records[count - 1].status, 0x0000);
    int restarts = 0, at = 0;
    for (int i = 1; i < count - 1; i++) {
        KEXPECT_EQ(records[i].status & ~0x1000, 0xc000);
        KEXPECT_TRUE(records[i].sample0 >= 300 && records[i].sample0 <= 800);
        KEXPECT_EQ(records[i].sample2, records[i].sample0 + 100);
        if (i > 1)
            KEXPECT_TRUE(records[i].sample0 > records[i - 1].sample0);
        if (records[i].status & 0x1000) {
            restarts++;
            at = i;
        }
    }
    KEXPECT_EQ(restarts, 1);
    // The pen-down, the sample before the hold-off and the two pages.
    KEXPECT_TRUE(at >= 4);
}
