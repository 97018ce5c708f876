// The interrupt unit and the clock on the processor: real interrupt entries
// from the software lines IP0/IP1 and the RTC alarm, the chains and their
// masks, the autoprobe, and the tick measured against the elapsed-time
// counter, which runs from the same 32768 Hz crystal.
#include <abi/errno.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <tamro/board.h>
#include <tamro/filesystems.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <vr41xx/giu.h>
#include <vr41xx/icu.h>
#include <vr41xx/rtc.h>

namespace {

// The 48-bit elapsed-time counter in counts.
u64 rtc_counts()
{
    u16 lo, mid, hi;
    do {
        lo = vr41xx_read16_stable(VR41XX_ETIME);
        mid = vr41xx_read16_stable(VR41XX_ETIME + 2);
        hi = vr41xx_read16_stable(VR41XX_ETIME + 4);
    } while (vr41xx_read16_stable(VR41XX_ETIME) != lo);
    return ((u64)hi << 32) | ((u64)mid << 16) | lo;
}

bool irqs_on()
{
    return read_c0_status() & ST0_IE;
}

// Waits for the next tick; false after two seconds of counter without one.
bool wait_tick()
{
    unsigned long j = jiffies;
    u64 give_up = rtc_counts() + 2 * VR41XX_RTC_HZ;
    while (jiffies == j)
        if (rtc_counts() > give_up)
            return false;
    return true;
}

// Sleeps in STANDBY while cond() holds, so that long waits cost no polling.
// cond() is judged with interrupts off: one that comes first is pending,
// and a pending interrupt ends STANDBY at once, so none is slept through.
template <typename Cond>
void sleep_while(Cond cond)
{
    for (;;) {
        unsigned long flags = local_irq_save();
        bool more = cond();
        if (more)
            __asm__ __volatile__(".set push\n\t"
                                 ".set noreorder\n\t"
                                 INSN_STANDBY
                                 "nop\n\t"
                                 ".set pop" ::: "memory");
        local_irq_restore(flags);
        if (!more)
            return;
    }
}

unsigned long im_bit(int line)
{
    return 1UL << (8 + line);
}

void raise_soft(int line)
{
    unsigned long flags = local_irq_save();
    write_c0_cause(read_c0_cause() | im_bit(line));
    local_irq_restore(flags);
}

void clear_soft(int line)
{
    unsigned long flags = local_irq_save();
    write_c0_cause(read_c0_cause() & ~im_bit(line));
    local_irq_restore(flags);
}

// What a handler saw of its own call.
struct Seen {
    int calls;
    int irq;
    void* dev_id;
    trap_frame* frame;
    bool irqs_on;
    bool own_line_open;
    unsigned int nesting;
    int order; // position among the handlers of one delivery
};

Seen seen_a, seen_b;
int call_order;

void record(Seen& s, int irq, void* dev_id, trap_frame* frame)
{
    s.calls++;
    s.irq = irq;
    s.dev_id = dev_id;
    s.frame = frame;
    s.irqs_on = irqs_on();
    s.own_line_open = irq < 8 && (read_c0_status() & im_bit(irq));
    s.nesting = local_irq_count;
    s.order = ++call_order;
    // The software line stays up until its handler drops it.
    if (irq < 2)
        write_c0_cause(read_c0_cause() & ~im_bit(irq));
}

void handler_a(int irq, void* dev_id, trap_frame* frame)
{
    record(seen_a, irq, dev_id, frame);
}

void handler_b(int irq, void* dev_id, trap_frame* frame)
{
    record(seen_b, irq, dev_id, frame);
}

void reset_seen()
{
    seen_a = {};
    seen_b = {};
    call_order = 0;
}

// Raises the line and gives the entry a moment to run.
void fire_soft(int line, const Seen& s)
{
    int before = s.calls;
    raise_soft(line);
    for (int i = 0; i < 1000 && s.calls == before; i++)
        barrier();
}

// The line of /proc "interrupts" for irq, or an empty string.
void interrupts_line(int irq, char* out)
{
    static char text[4096];
    interrupts_proc_read(text);
    char head[8];
    sprintf(head, "%2d:", irq);
    out[0] = 0;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (!end)
            break;
        if (!strncmp(line, head, 3)) {
            memcpy(out, line, end - line);
            out[end - line] = 0;
            return;
        }
        line = end + 1;
    }
}

int cookie_a, cookie_b;

// The log holds exactly text after position pos (log_oldest + log_count).
bool logged_since(unsigned long pos, const char* text)
{
    unsigned long n = strlen(text);
    if (log_oldest + log_count - pos != n)
        return false;
    for (unsigned long i = 0; i < n; i++)
        if (log_buf[(pos + i) & LOG_BUF_MASK] != text[i])
            return false;
    return true;
}

} // namespace

KTEST(irq_boot_chains_show_in_interrupts_text)
{
    char line[128], want[128];
    const struct {
        int irq;
        const char* name;
    } fixed[] = {{2, "cascade"}, {3, "timer"}, {10, "reserved"}, {16, "cascade"}, {24, "reserved"}};
    for (auto& f : fixed) {
        // No tick between the text and the count it is held to.
        unsigned long flags = local_irq_save();
        interrupts_line(f.irq, line);
        sprintf(want, "%2d: %8d + %s", f.irq, kstat.irqs[f.irq], f.name);
        local_irq_restore(flags);
        KEXPECT_STREQ(line, want);
    }
    interrupts_line(0, line);
    KEXPECT_STREQ(line, "");

    // The unit's own lines are open, the power switch's (bit 1), the audio
    // unit's (bit 6) and the keyboard unit's (bit 7), which the button device,
    // DMA sound and the keyboard start-up hold from boot on; the rest of the
    // unit is closed.
    KEXPECT_EQ(read_c0_status() & (im_bit(2) | im_bit(3)), im_bit(2) | im_bit(3));
    KEXPECT_EQ(vr41xx_read16(VR41XX_MSYSINT1), (u16)0x01c6);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MSYSINT2), (u16)0x0001);

    // The /proc entry serves the same text, windowed by offset.
    proc_entry* e = proc_root.subdir;
    while (e && strcmp(e->name, "interrupts"))
        e = e->next;
    KEXPECT_TRUE(e && e->read_proc);
    if (e && e->read_proc) {
        static char page[4096], whole[4096];
        int len = interrupts_proc_read(whole);
        char* start = nullptr;
        int eof = 0;
        int n = e->read_proc(page, &start, 5, 4000, &eof, e->data);
        KEXPECT_EQ(n, len - 5);
        KEXPECT_EQ(eof, 1);
        KEXPECT_TRUE(start && !strncmp(start, whole + 5, len - 5));
    }
}

KTEST(irq_handler_runs_with_its_line_masked_and_interrupts_on)
{
    KEXPECT_TRUE(irqs_on());
    reset_seen();
    unsigned int count = kstat.irqs[0];
    KEXPECT_EQ(request_irq(0, handler_a, 0, "soft0", &cookie_a), 0);
    KEXPECT_TRUE(read_c0_status() & im_bit(0));

    fire_soft(0, seen_a);
    KEXPECT_EQ(seen_a.calls, 1);
    KEXPECT_EQ(seen_a.irq, 0);
    KEXPECT_TRUE(seen_a.dev_id == &cookie_a);
    KEXPECT_TRUE(seen_a.frame != nullptr);
    KEXPECT_TRUE(seen_a.irqs_on);
    KEXPECT_TRUE(!seen_a.own_line_open);
    KEXPECT_EQ(seen_a.nesting, 1U);
    KEXPECT_EQ(kstat.irqs[0], count + 1);
    KEXPECT_EQ(local_irq_count, 0U);
    KEXPECT_TRUE(read_c0_status() & im_bit(0)); // open again after the delivery

    free_irq(0, &cookie_a);
    KEXPECT_TRUE(!(read_c0_status() & im_bit(0)));
    KEXPECT_TRUE(irq_action_table[0] == nullptr);
    clear_soft(0);
}

KTEST(irq_fast_handler_runs_with_interrupts_off)
{
    reset_seen();
    KEXPECT_EQ(request_irq(1, handler_b, IRQ_ACTION_FAST, "soft1", &cookie_b), 0);
    fire_soft(1, seen_b);
    KEXPECT_EQ(seen_b.calls, 1);
    KEXPECT_EQ(seen_b.irq, 1);
    KEXPECT_TRUE(!seen_b.irqs_on);
    KEXPECT_TRUE(!seen_b.own_line_open);
    char line[128], want[128];
    interrupts_line(1, line);
    sprintf(want, " 1: %8d + soft1", kstat.irqs[1]);
    KEXPECT_STREQ(line, want);
    free_irq(1, &cookie_b);
    clear_soft(1);
}

KTEST(irq_shared_chain_runs_in_order_and_refuses_mismatches)
{
    reset_seen();
    KEXPECT_EQ(request_irq(0, handler_a, IRQ_ACTION_SHARED, "first", &cookie_a), 0);
    KEXPECT_EQ(request_irq(0, handler_b, IRQ_ACTION_SHARED, "second", &cookie_b), 0);
    // Not shared, or shared but fast under a slow first: busy.
    KEXPECT_EQ(request_irq(0, handler_b, 0, "third", &cookie_b), -EBUSY);
    KEXPECT_EQ(request_irq(0, handler_b, IRQ_ACTION_SHARED | IRQ_ACTION_FAST, "third", &cookie_b), -EBUSY);

    fire_soft(0, seen_b);
    KEXPECT_EQ(seen_a.calls, 1);
    KEXPECT_EQ(seen_b.calls, 1);
    KEXPECT_EQ(seen_a.order, 1);
    KEXPECT_EQ(seen_b.order, 2);
    KEXPECT_TRUE(seen_b.dev_id == &cookie_b);

    char line[128], want[128];
    interrupts_line(0, line);
    sprintf(want, " 0: %8d   first, second", kstat.irqs[0]);
    KEXPECT_STREQ(line, want);

    // A cookie not on the chain changes nothing; the line stays open until
    // the last handler goes.
    unsigned long logged = log_oldest + log_count;
    free_irq(0, &cookie_b + 1);
    KEXPECT_EQ(log_oldest + log_count, logged);
    free_irq(0, &cookie_a);
    KEXPECT_TRUE(read_c0_status() & im_bit(0));
    KEXPECT_TRUE(irq_action_table[0] && irq_action_table[0]->dev_id == &cookie_b);
    free_irq(0, &cookie_b);
    KEXPECT_TRUE(!(read_c0_status() & im_bit(0)));
    clear_soft(0);
}

KTEST(irq_request_and_free_refuse_bad_numbers)
{
    KEXPECT_EQ(request_irq(72, handler_a, 0, "x", &cookie_a), -EINVAL);
    KEXPECT_EQ(request_irq(0xffffffffU, handler_a, 0, "x", &cookie_a), -EINVAL);
    KEXPECT_EQ(request_irq(0, nullptr, 0, "x", &cookie_a), -EINVAL);
    KEXPECT_TRUE(irq_action_table[0] == nullptr);
    unsigned long logged = log_oldest + log_count;
    free_irq(72, &cookie_a);
    KEXPECT_TRUE(logged_since(logged, "<4>Error - trying to free invalid IRQ 72\n"));
    // Masking refuses them quietly.
    u16 m2 = vr41xx_read16(VR41XX_MGIUINTH);
    disable_irq(72);
    enable_irq(72);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MGIUINTH), m2);
}

namespace {
// The RTC alarm on level-1 bit 3: compare = now + counts.
void arm_alarm(u64 counts)
{
    u64 at = rtc_counts() + counts;
    vr41xx_write16(VR41XX_ECMP + 4, (u16)(at >> 32));
    vr41xx_write16(VR41XX_ECMP + 2, (u16)(at >> 16));
    vr41xx_write16(VR41XX_ECMP, (u16)at);
}

void disarm_alarm()
{
    vr41xx_write16(VR41XX_ECMP, 0);
    vr41xx_write16(VR41XX_ECMP + 2, 0);
    vr41xx_write16(VR41XX_ECMP + 4, 0);
    vr41xx_write16(VR41XX_RTCINT, VR41XX_RTCINT_ALARM);
}

void wait_delivery(int irq, unsigned int before)
{
    u64 give_up = rtc_counts() + VR41XX_RTC_HZ / 10;
    while (kstat.irqs[irq] == before && rtc_counts() < give_up)
        barrier();
}
} // namespace

KTEST(irq_probe_reports_the_lines_that_fired)
{
    KEXPECT_TRUE(irqs_on());
    u16 masks[4] = {vr41xx_read16(VR41XX_MSYSINT1), vr41xx_read16(VR41XX_MSYSINT2),
                    vr41xx_read16(VR41XX_MGIUINTL), vr41xx_read16(VR41XX_MGIUINTH)};
    unsigned long im = read_c0_status() & ST0_IM;

    // Nothing fires.
    KEXPECT_EQ(probe_irq_off(probe_irq_on()), 0);

    // One line: the software line IP1, left masked by its empty chain.
    unsigned long cookie = probe_irq_on();
    unsigned int before = kstat.irqs[1];
    raise_soft(1);
    wait_delivery(1, before);
    clear_soft(1);
    KEXPECT_EQ(probe_irq_off(cookie), 1);

    // Two: IP1 and the RTC alarm (11); the lower one, negated.
    cookie = probe_irq_on();
    before = kstat.irqs[11];
    arm_alarm(3);
    wait_delivery(11, before);
    KEXPECT_EQ(kstat.irqs[11], before + 1);
    before = kstat.irqs[1];
    raise_soft(1);
    wait_delivery(1, before);
    clear_soft(1);
    KEXPECT_EQ(probe_irq_off(cookie), -1);
    disarm_alarm();

    // Everything is as before the probes.
    KEXPECT_EQ(vr41xx_read16(VR41XX_MSYSINT1), masks[0]);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MSYSINT2), masks[1]);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MGIUINTL), masks[2]);
    KEXPECT_EQ(vr41xx_read16(VR41XX_MGIUINTH), masks[3]);
    KEXPECT_EQ(read_c0_status() & ST0_IM, im);
}

KTEST(tick_counts_100_jiffies_per_rtc_second)
{
    KEXPECT_TRUE(irqs_on());
    if (!wait_tick()) {
        ktest_fail(__FILE__, __LINE__, "no tick in two seconds");
        return;
    }
    // 100 ticks are 100 periods of the tick timer...
    unsigned long j0 = jiffies;
    u64 c0 = rtc_counts();
    sleep_while([&] { return jiffies - j0 < 100; });
    u64 d = rtc_counts() - c0;
    KEXPECT_TRUE(d >= 100 * TICK_PERIOD_COUNTS - 2 && d <= 100 * TICK_PERIOD_COUNTS + 2);

    // ...and two seconds of the counter are 199 or 200 ticks (99.9 Hz).
    // Asleep until two ticks before the end, polled for the rest.
    c0 = rtc_counts();
    j0 = jiffies;
    sleep_while([&] { return rtc_counts() - c0 < 2 * VR41XX_RTC_HZ - 2 * TICK_PERIOD_COUNTS; });
    while (rtc_counts() - c0 < 2 * VR41XX_RTC_HZ)
        barrier();
    unsigned long dj = jiffies - j0;
    KEXPECT_TRUE(dj == 199 || dj == 200);
}

KTEST(time_of_day_is_the_elapsed_counter_and_never_steps_back)
{
    time_val tv;
    do_gettimeofday(&tv);
    long rtc = (long)vr41xx_get_elapsed_seconds(VR41XX_ETIME);
    // The 10 ms tick is counted as 10 000 us but lasts 10 010: the clock
    // drifts back by about a millisecond a second since boot.
    KEXPECT_TRUE(tv.tv_sec <= rtc && tv.tv_sec >= rtc - 2);

    // Dense reads across several ticks.
    time_val prev = tv;
    int backwards = 0, ticks = 0;
    unsigned long j = jiffies;
    while (ticks < 3) {
        do_gettimeofday(&tv);
        if (tv.tv_usec < 0 || tv.tv_usec > 999999 ||
            tv.tv_sec < prev.tv_sec || (tv.tv_sec == prev.tv_sec && tv.tv_usec < prev.tv_usec)) {
            if (!backwards)
                printk("time stepped back: %ld.%06ld -> %ld.%06ld\n", prev.tv_sec, prev.tv_usec, tv.tv_sec,
                       tv.tv_usec);
            backwards++;
        }
        prev = tv;
        if (jiffies != j) {
            j = jiffies;
            ticks++;
        }
    }
    KEXPECT_EQ(backwards, 0);
}

KTEST(elapsed_seconds_round_trip_with_epoch_offset)
{
    const unsigned long values[] = {0, 1, 65535, 65536, 0x7fffffffUL, 0xffffffffUL};
    for (unsigned long s : values) {
        vr41xx_set_elapsed_seconds(s, VR41XX_ECMP);
        KEXPECT_EQ(vr41xx_get_elapsed_seconds(VR41XX_ECMP), s);
        KEXPECT_EQ(vr41xx_read16(VR41XX_ECMP), (u16)(s << 15));
    }
    rtc_epoch_offset = 1000;
    vr41xx_set_elapsed_seconds(5000, VR41XX_ECMP);
    KEXPECT_EQ(vr41xx_get_elapsed_seconds(VR41XX_ECMP), 5000UL);
    rtc_epoch_offset = 0;
    KEXPECT_EQ(vr41xx_get_elapsed_seconds(VR41XX_ECMP), 4000UL);
    disarm_alarm();
}

// Last: it rewrites the counter.
KTEST(tick_writes_the_clock_back_only_when_synchronised)
{
    long saved_update = last_rtc_update;
    last_rtc_update = 0;
    wait_tick();
    wait_tick();
    KEXPECT_EQ(last_rtc_update, 0L); // unsynchronised after boot

    unsigned long flags = local_irq_save();
    time_status &= ~STA_UNSYNC;
    local_irq_restore(flags);
    wait_tick();
    wait_tick();
    long written = last_rtc_update;
    flags = local_irq_save();
    time_status |= STA_UNSYNC;
    local_irq_restore(flags);
    KEXPECT_TRUE(written != 0);
    KEXPECT_TRUE(written <= xtime.tv_sec && written >= xtime.tv_sec - 1);
    long rtc = (long)vr41xx_get_elapsed_seconds(VR41XX_ETIME);
    KEXPECT_TRUE(rtc >= written && rtc <= written + 1);
    if (!saved_update)
        last_rtc_update = 0;
}
