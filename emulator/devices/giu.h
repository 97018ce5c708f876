// General-purpose I/O unit. The board wires no buttons to it, so its pins sit
// at their idle levels and nothing is pending unless a model raises a pin.
#pragma once
#include "devices/icu.h"

namespace emu {

class Giu : public Unit16 {
public:
    Giu(UnitContext& ctx, Icu& icu) : Unit16(ctx, "GPIO unit"), icu_(icu) {}

    // For device models: drive an input pin. Edge-type pins latch a pending
    // interrupt on the active edge; level-type pins are pending while active.
    void set_input(int pin, bool level);

    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    void update();
    Icu& icu_;
    uint32_t dir_ = 0, out_ = 0, in_ = 0, status_ = 0, enable_ = 0, type_ = 0, active_ = 0,
             hold_ = 0;
};

}  // namespace emu
