/*
 * Register behaviour of three small units, with plain registers left to a RegisterFile in the bus
 * and power units. The power unit drives its interrupt line from bit 0 of int_, while the deadman
 * switch keeps one clock event in step with its registers through rearm().
 */
#include "devices/units.h"

namespace emu {

uint64_t Bcu::core_hz(uint16_t clock_speed) {
    unsigned n = clock_speed & 0x1F;
    // The division comes first and truncates: n = 16 gives 1152000 * 64 = 73728000 Hz. A zero n
    // yields 0 instead of dividing by zero.
    return n ? uint64_t(18432000 / n) * 64 : 0;
}

uint16_t Bcu::reg_read(uint32_t off) {
    switch (off) {
    case 0x10: return kRevision;
    case 0x14: return kClockSpeed;
    default: return regs_.reg_read(off);
    }
}

void Bcu::reg_write(uint32_t off, uint16_t v) {
    if (off != 0x10 && off != 0x14) regs_.reg_write(off, v);
}

void Pmu::press_power() {
    int_ |= 1;
    if (line_) line_(true);
}

uint16_t Pmu::reg_read(uint32_t off) {
    return off == 0xA0 ? int_ : regs_.reg_read(off);
}

void Pmu::reg_write(uint32_t off, uint16_t v) {
    if (off != 0xA0) {
        regs_.reg_write(off, v);
        return;
    }
    int_ &= ~v;
    if (line_) line_(int_ & 1);
}

Dsu::Dsu(UnitContext& ctx, std::function<void()> reset)
    : Unit16(ctx, "deadman switch"), reset_(std::move(reset)) {
    event_ = ctx_.clock.add_event([this] {
        enabled_ = false;
        if (reset_) reset_();
    });
}

void Dsu::rearm() {
    if (!enabled_) {
        ctx_.clock.cancel(event_);
        return;
    }
    // A set time of 0 is not a valid setting; take the shortest one.
    uint64_t secs = set_ ? set_ : 1;
    // The deadline counts from the last clear, not from now, so changing the set time while
    // enabled keeps the seconds already elapsed.
    ctx_.clock.schedule(event_, cleared_at_ + secs * ctx_.clock.hz());
}

uint16_t Dsu::reg_read(uint32_t off) {
    switch (off) {
    case 0xE0: return enabled_;
    case 0xE2: return set_;
    case 0xE6: return enabled_ ? uint16_t((ctx_.clock.now - cleared_at_) / ctx_.clock.hz()) : 0;
    default: return 0;
    }
}

void Dsu::reg_write(uint32_t off, uint16_t v) {
    switch (off) {
    case 0xE0:
        // Writing 1 again while enabled does not restart the count.
        if (!enabled_ && (v & 1)) cleared_at_ = ctx_.clock.now;
        enabled_ = v & 1;
        break;
    case 0xE2: set_ = v & 0xF; break;
    case 0xE4:
        if (!(v & 1)) return;
        cleared_at_ = ctx_.clock.now;
        break;
    default: return;
    }
    rearm();
}

}  // namespace emu
