// Real-time clock unit: the 48-bit elapsed-time counter at 32768 Hz with its
// alarm compare, the tick timer (long 1, IP3), the periodic timer (long 2,
// IP4), the TClock counter, and the write-1-to-clear status at 0x1DE.
#pragma once
#include "devices/unit.h"

namespace emu {

class Rtc : public Unit16 {
public:
    static constexpr uint64_t kHz = 32768;
    // Status bits (0x0B0001DE).
    static constexpr uint16_t kAlarm = 1, kTick = 2, kPeriodic = 4, kTClock = 8;

    struct Lines {
        Line alarm;     // interrupt unit level-1 bit 3
        Line tick;      // IP3
        Line periodic;  // IP4
    };
    Rtc(UnitContext& ctx, Lines lines, uint64_t initial_count);

    uint64_t counter() const;  // elapsed-time counter now
    uint16_t status() const { return status_; }
    bool tick_running() const { return timers_[0].period != 0; }
    bool periodic_running() const { return timers_[1].period != 0; }
    bool alarm_armed() const { return ctx_.clock.pending(alarm_event_); }

    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    struct Timer {
        uint32_t period = 0;     // in 32768 Hz counts, 24 bits
        uint64_t start = 0;      // cycle the current count-down series began
        int event = -1;
        uint16_t bit = 0;
    };
    uint64_t counts_since(uint64_t cycle) const;  // whole counts from cycle to now
    uint64_t cycle_after_counts(uint64_t from, uint64_t counts) const;
    void set_counter(uint64_t value);
    void rearm_alarm();
    void start_timer(Timer& t);
    void expire(Timer& t);
    void schedule_next(Timer& t);
    uint32_t countdown(const Timer& t) const;
    void raise(uint16_t bits);
    void drive();

    Lines lines_;
    uint64_t base_count_;   // counter value at base_cycle_
    uint64_t base_cycle_ = 0;
    uint64_t cycles_per_count_ = 0;  // core cycles per count, 0 if not whole
    uint64_t compare_ = 0;
    int alarm_event_;
    Timer timers_[3];       // long 1, long 2, TClock
    uint16_t status_ = 0;
    uint16_t driven_ = 0;
};

}  // namespace emu
