// Interrupt unit: two levels of status and mask, sub-masks for the units that
// have several sources of their own, and the GPIO pending views. Drives IP2.
#pragma once
#include "devices/unit.h"

namespace emu {

class Icu : public Unit16 {
public:
    // Level-1 bits.
    static constexpr int kPower = 1, kRtcLong1 = 2, kAlarm = 3, kTouch = 5, kAudio = 6,
                         kKeyboard = 7, kGpio = 8, kSerial = 9;
    // Level-2 bits.
    static constexpr int kFir = 4, kDsiu = 5;
    // Units whose level bit is (their status AND their sub-mask) != 0.
    enum Sub { Touch, Audio, Keyboard, Dsiu, Fir, kSubCount };

    Icu(UnitContext& ctx, Line ip2) : Unit16(ctx, "interrupt unit"), ip2_(std::move(ip2)) {}

    // A directly wired level source.
    void set_line1(int bit, bool level);
    void set_line2(int bit, bool level);
    void set_unit_status(Sub unit, uint16_t status);
    // Pending-and-enabled GPIO pins 0-15 and 16-31 (from the GPIO unit).
    void set_gpio_pending(uint16_t low, uint16_t high);

    uint16_t level1() const;
    uint16_t level2() const;
    uint16_t mask1() const { return mask1_; }
    uint16_t mask2() const { return mask2_; }
    bool ip2() const { return out_; }

    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    void update();
    Line ip2_;
    bool out_ = false;
    uint16_t lines1_ = 0, lines2_ = 0;
    uint16_t mask1_ = 0, mask2_ = 0;
    uint16_t sub_status_[kSubCount] = {}, sub_mask_[kSubCount] = {};
    uint16_t gpio_low_ = 0, gpio_high_ = 0, gpio_mask_low_ = 0, gpio_mask_high_ = 0;
    uint16_t nmi_ = 0, soft_ = 0;
};

}  // namespace emu
