#include "devices/rtc.h"

namespace emu {

namespace {
constexpr uint64_t kMask48 = (uint64_t(1) << 48) - 1;
enum : uint32_t {
    R_ETIME = 0xC0, R_ECMP = 0xC8, R_L1 = 0xD0, R_L1CNT = 0xD4, R_L2 = 0xD8, R_L2CNT = 0xDC,
    R_TCLK = 0x1C0, R_TCLKCNT = 0x1C4, R_RTCINT = 0x1DE,
};
uint16_t part(uint64_t v, unsigned i) { return uint16_t(v >> (16 * i)); }
uint64_t with_part(uint64_t v, unsigned i, uint16_t p) {
    return (v & ~(uint64_t(0xFFFF) << (16 * i))) | uint64_t(p) << (16 * i);
}
}  // namespace

Rtc::Rtc(UnitContext& ctx, Lines lines, uint64_t initial_count)
    : Unit16(ctx, "RTC unit"), lines_(std::move(lines)), base_count_(initial_count & kMask48) {
    base_cycle_ = ctx_.clock.now;
    if (ctx_.clock.hz() % kHz == 0) cycles_per_count_ = ctx_.clock.hz() / kHz;
    alarm_event_ = ctx_.clock.add_event([this] {
        if (counter() >= compare_) raise(kAlarm);
        else rearm_alarm();
    });
    const uint16_t bits[3] = {kTick, kPeriodic, kTClock};
    for (int i = 0; i < 3; ++i) {
        Timer& t = timers_[i];
        t.bit = bits[i];
        t.event = ctx_.clock.add_event([this, &t] { expire(t); });
    }
}

// The core clocks are whole multiples of 32768 Hz: one 64-bit division, not
// a 128-bit one, on every counter read.
uint64_t Rtc::counts_since(uint64_t cycle) const {
    uint64_t d = ctx_.clock.now > cycle ? ctx_.clock.now - cycle : 0;
    if (cycles_per_count_) return d / cycles_per_count_;
    return uint64_t((unsigned __int128)d * kHz / ctx_.clock.hz());
}

// First cycle at which `counts` whole counts have passed since `from`.
uint64_t Rtc::cycle_after_counts(uint64_t from, uint64_t counts) const {
    if (cycles_per_count_ && counts <= UINT64_MAX / cycles_per_count_)
        return from + counts * cycles_per_count_;
    unsigned __int128 c = (unsigned __int128)counts * ctx_.clock.hz();
    return from + uint64_t((c + kHz - 1) / kHz);
}

uint64_t Rtc::counter() const { return (base_count_ + counts_since(base_cycle_)) & kMask48; }

void Rtc::set_counter(uint64_t value) {
    base_count_ = value & kMask48;
    base_cycle_ = ctx_.clock.now;
    rearm_alarm();
}

void Rtc::rearm_alarm() {
    const uint64_t elapsed = counts_since(base_cycle_);
    const uint64_t now = (base_count_ + elapsed) & kMask48;
    if (now == compare_) {
        ctx_.clock.cancel(alarm_event_);
        raise(kAlarm);
    } else if (compare_ > now) {
        // Counted from now, not from the base: the counter may have wrapped
        // since, and the deadline must lie ahead.
        ctx_.clock.schedule(alarm_event_, cycle_after_counts(base_cycle_, elapsed + (compare_ - now)));
    } else {
        ctx_.clock.cancel(alarm_event_);  // only a wrap of 48 bits would reach it
    }
}

void Rtc::start_timer(Timer& t) {
    t.start = ctx_.clock.now;
    if (!t.period) {
        ctx_.clock.cancel(t.event);
        return;
    }
    // The status rises as the countdown enters 1, one count before the reload.
    ctx_.clock.schedule(t.event, cycle_after_counts(t.start, t.period - 1));
}

void Rtc::expire(Timer& t) {
    if (!t.period) return;
    raise(t.bit);
    // Until the status bit is cleared further expiries change nothing (the
    // countdown is worked out when read), so none is scheduled: a masked
    // timer nobody acknowledges costs no events.
}

// The next expiry after now, computed from the series start, so time
// skipped over (STANDBY, a slow host) raises the status once and keeps the
// phase.
void Rtc::schedule_next(Timer& t) {
    if (!t.period) return;
    uint64_t n = (counts_since(t.start) + 1) / t.period + 1;
    ctx_.clock.schedule(t.event, cycle_after_counts(t.start, n * t.period - 1));
}

// Counts period..1: the period right after the reload; the status rose at 1.
uint32_t Rtc::countdown(const Timer& t) const {
    if (!t.period) return 0;
    return t.period - uint32_t(counts_since(t.start) % t.period);
}

void Rtc::raise(uint16_t bits) {
    status_ |= bits;
    drive();
}

void Rtc::drive() {
    uint16_t changed = status_ ^ driven_;
    driven_ = status_;
    if ((changed & kAlarm) && lines_.alarm) lines_.alarm(status_ & kAlarm);
    if ((changed & kTick) && lines_.tick) lines_.tick(status_ & kTick);
    if ((changed & kPeriodic) && lines_.periodic) lines_.periodic(status_ & kPeriodic);
}

uint16_t Rtc::reg_read(uint32_t off) {
    switch (off) {
    case R_ETIME: case R_ETIME + 2: case R_ETIME + 4: return part(counter(), (off - R_ETIME) / 2);
    case R_ECMP: case R_ECMP + 2: case R_ECMP + 4: return part(compare_, (off - R_ECMP) / 2);
    case R_L1: case R_L1 + 2: return part(timers_[0].period, (off - R_L1) / 2);
    case R_L1CNT: case R_L1CNT + 2: return part(countdown(timers_[0]), (off - R_L1CNT) / 2);
    case R_L2: case R_L2 + 2: return part(timers_[1].period, (off - R_L2) / 2);
    case R_L2CNT: case R_L2CNT + 2: return part(countdown(timers_[1]), (off - R_L2CNT) / 2);
    case R_TCLK: case R_TCLK + 2: return part(timers_[2].period, (off - R_TCLK) / 2);
    case R_TCLKCNT: case R_TCLKCNT + 2: return part(countdown(timers_[2]), (off - R_TCLKCNT) / 2);
    case R_RTCINT: return status_;
    default: return 0;
    }
}

void Rtc::reg_write(uint32_t off, uint16_t v) {
    auto set_period = [&](Timer& t, uint32_t base) {
        uint32_t p = with_part(t.period, (off - base) / 2, v) & 0xFFFFFF;
        t.period = p;
        start_timer(t);
    };
    switch (off) {
    case R_ETIME: case R_ETIME + 2: case R_ETIME + 4:
        set_counter(with_part(counter(), (off - R_ETIME) / 2, v));
        break;
    case R_ECMP: case R_ECMP + 2: case R_ECMP + 4:
        compare_ = with_part(compare_, (off - R_ECMP) / 2, v) & kMask48;
        rearm_alarm();
        break;
    case R_L1: case R_L1 + 2: set_period(timers_[0], R_L1); break;
    case R_L2: case R_L2 + 2: set_period(timers_[1], R_L2); break;
    case R_TCLK: case R_TCLK + 2: set_period(timers_[2], R_TCLK); break;
    case R_RTCINT:
        for (Timer& t : timers_)
            if ((v & t.bit) && (status_ & t.bit) && !ctx_.clock.pending(t.event)) schedule_next(t);
        status_ &= ~(v & 0xF);
        drive();
        break;
    default: break;
    }
}

}  // namespace emu
