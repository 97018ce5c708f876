/*
 * Turns pin levels and register writes into a 32-pin pending word for the interrupt controller. An
 * input change is judged against the direction, enable, type and polarity words, which the
 * registers expose as 16-bit halves, offset bit 1 choosing the upper one. Input changes and
 * register writes both end in update, which passes on the enabled pending pins.
 */
#include "devices/giu.h"

namespace emu {

namespace {
enum : uint32_t {
    IOSEL = 0x100, PIOD = 0x104, INTSTAT = 0x108, INTEN = 0x10C, INTTYP = 0x110,
    INTALSEL = 0x114, INTHTSEL = 0x118,
};

void set_half(uint32_t& r, bool high, uint16_t v) {
    r = high ? ((r & 0xFFFF) | uint32_t(v) << 16) : ((r & 0xFFFF0000u) | v);
}
}  // namespace

void Giu::set_input(int pin, bool level) {
    uint32_t m = 1u << (pin & 31);
    bool was = in_ & m;
    in_ = level ? (in_ | m) : (in_ & ~m);
    bool active_high = active_ & m;
    bool edge = type_ & m;  // 1 = edge
    // The level is recorded above in any case, but an output or disabled pin leaves its status bit
    // as it was.
    if (!(dir_ & m) && (enable_ & m)) {
        bool now_active = level == active_high;
        if (edge ? (was != level && now_active) : now_active) status_ |= m;
        else if (!edge && !(hold_ & m)) status_ &= ~m;
    }
    update();
}

void Giu::update() {
    uint32_t p = status_ & enable_;
    icu_.set_gpio_pending(uint16_t(p), uint16_t(p >> 16));
}

uint16_t Giu::reg_read(uint32_t off) {
    bool high = off & 2;
    uint32_t v;
    switch (off & ~2u) {
    case IOSEL: v = dir_; break;
    case PIOD: v = (dir_ & out_) | (~dir_ & in_); break;
    case INTSTAT: v = status_; break;
    case INTEN: v = enable_; break;
    case INTTYP: v = type_; break;
    case INTALSEL: v = active_; break;
    case INTHTSEL: v = hold_; break;
    default: return 0;
    }
    return uint16_t(high ? v >> 16 : v);
}

void Giu::reg_write(uint32_t off, uint16_t v) {
    bool high = off & 2;
    switch (off & ~2u) {
    case IOSEL: set_half(dir_, high, v); break;
    case PIOD: set_half(out_, high, v); break;
    // Writing ones clears those pending bits; zeros leave theirs alone.
    case INTSTAT: status_ &= ~(high ? uint32_t(v) << 16 : uint32_t(v)); break;
    case INTEN: set_half(enable_, high, v); break;
    case INTTYP: set_half(type_, high, v); break;
    case INTALSEL: {
        // A level-type pin whose new active level is its input's is pending
        // at once, as if its input had just become active.
        uint32_t was = active_;
        set_half(active_, high, v);
        // Example: pin 3 is an enabled level-type input at 1. Changing its polarity bit from 0 to
        // 1 makes both XOR terms select it, so it becomes pending.
        uint32_t now_active = (was ^ active_) & ~type_ & ~dir_ & enable_ & ~(in_ ^ active_);
        status_ |= now_active;
        break;
    }
    case INTHTSEL: set_half(hold_, high, v); break;
    default: return;
    }
    update();
}

}  // namespace emu
