// The small VR41xx units: bus unit, power management and the deadman switch.
#pragma once
#include "devices/unit.h"

namespace emu {

// Bus unit: revision and clock-speed constants the kernel computes its clock
// rates from.
class Bcu : public Unit16 {
public:
    static constexpr uint16_t kRevision = 0x3000;    // product code 3 (bits 12-15)
    static constexpr uint16_t kClockSpeed = 0x2010;  // n = 16, bus divisor 2
    // Core clock the clock-speed register stands for: (18432000 / n) * 64 Hz.
    static uint64_t core_hz(uint16_t clock_speed = kClockSpeed);

    explicit Bcu(UnitContext& ctx) : Unit16(ctx, "bus unit"), regs_(ctx, "bus unit", 0x00, 0x1E) {}
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    RegisterFile regs_;
};

// Power management: the power-switch interrupt (0x0B0000A0 bit 0, write 1 to
// clear) goes to level-1 bit 1.
class Pmu : public Unit16 {
public:
    Pmu(UnitContext& ctx, Line power) : Unit16(ctx, "power unit"), line_(std::move(power)),
                                        regs_(ctx, "power unit", 0xA0, 0xBE) {}
    void press_power();
    bool power_pending() const { return int_ & 1; }
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    Line line_;
    uint16_t int_ = 0;
    RegisterFile regs_;
};

// Deadman switch: clear (0xE4), set time in seconds (0xE2), enable (0xE0).
// When enabled and not cleared for the set time, the machine resets.
class Dsu : public Unit16 {
public:
    Dsu(UnitContext& ctx, std::function<void()> reset);
    bool armed() const { return ctx_.clock.pending(event_); }
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    void rearm();
    std::function<void()> reset_;
    int event_;
    bool enabled_ = false;
    uint16_t set_ = 0;
    uint64_t cleared_at_ = 0;
};

}  // namespace emu
