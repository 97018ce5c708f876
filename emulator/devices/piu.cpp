/*
 * Models a touch panel scanner as one clock event that re-arms itself while a series runs. Pen
 * input and control writes start or stop the series; each sample fills one of two pages, marks it
 * ready and passes the status to the interrupt unit. The guest must clear a page's ready bit
 * before that page comes round again, or scanning halts.
 */
#include "devices/piu.h"

namespace emu {

namespace {
enum : uint32_t {
    PIUCNT = 0x122, PIUINT = 0x124, PIUSIVL = 0x126, PIUSTBL = 0x128,
    PIUPB00 = 0x2A0, PIUPB13 = 0x2AE, PIUAB_PAGE0 = 0x2BC, PIUAB_PAGE1 = 0x2BE,
};
constexpr uint64_t kCountHz = 32768;
constexpr uint16_t kValid = 0x8000;
constexpr uint16_t kControlBits = 0x033E;  // reset and the two commands read 0
}  // namespace

Piu::Piu(UnitContext& ctx, Icu& icu, std::function<bool()> clocked)
    : Unit16(ctx, "touch panel unit"), icu_(icu), clocked_(std::move(clocked)) {
    event_ = ctx_.clock.add_event([this] { sample(); });
}

bool Piu::running() const {
    return (control_ & kPower) && (control_ & kSeqEnable) && !halted_ && clocked_();
}

// Works out the order bit on read. If page 0 is acknowledged and refilled while page 1 still
// waits, both are ready and next_page_ is 1, so page 1 is the older.
uint16_t Piu::status() const {
    const bool both = (status_ & (kPage0 | kPage1)) == (kPage0 | kPage1);
    return uint16_t(status_ | (both && next_page_ == 1 ? kPage1First : 0));
}

void Piu::update() { icu_.set_unit_status(Icu::Touch, status()); }

void Piu::raise(uint16_t bits) {
    status_ |= bits;
    update();
}

void Piu::start_series() {
    scanning_ = true;
    const uint64_t per_count = ctx_.clock.hz() / kCountHz;
    // An interval of 0 counts as 1, so the event cannot re-arm for the current cycle. With stable
    // 3 and interval 10 the first sample comes after 13 counts, later ones after 10.
    uint64_t interval = interval_ ? interval_ : 1;
    ctx_.clock.schedule(event_, ctx_.clock.now + (stable_ + interval) * per_count);
}

void Piu::stop_series() {
    scanning_ = false;
    ctx_.clock.cancel(event_);
}

void Piu::sample() {
    // The unit's clock can go off without any call here, so a pending event checks again before
    // sampling.
    if (!running()) {
        stop_series();
        return;
    }
    const uint16_t ready = next_page_ ? kPage1 : kPage0;
    if (status_ & ready) {
        // The page has not been taken: this sample has nowhere to go.
        stop_series();
        // Clearing the status does not lift this; it takes a reset or turning power and sequencer
        // on anew.
        halted_ = true;
        raise(kDataLost);
        return;
    }
    uint16_t* p = page_[next_page_];
    if (pen_down_) {
        p[0] = uint16_t(kValid | x_);
        // The minus readings mirror the plus ones: x 0x155 gives 0x8155 and 0x82AA.
        p[1] = uint16_t(kValid | (0x3FF - x_));
        p[2] = uint16_t(kValid | y_);
        p[3] = uint16_t(kValid | (0x3FF - y_));
    } else {
        for (int i = 0; i < 4; ++i) p[i] = kValid;
    }
    aux_[next_page_] = uint16_t(kValid | kAuxValue);
    next_page_ ^= 1;
    raise(ready);
    const uint64_t per_count = ctx_.clock.hz() / kCountHz;
    ctx_.clock.schedule(event_, ctx_.clock.now + uint64_t(interval_ ? interval_ : 1) * per_count);
}

void Piu::pen(bool down, uint16_t x, uint16_t y) {
    x_ = uint16_t(x & 0x3FF);
    y_ = uint16_t(y & 0x3FF);
    // A moving pen only updates the coordinates for the next sample; no status bit is raised.
    if (down == pen_down_) return;
    pen_down_ = down;
    if (!running()) return;
    raise(kPenChange);
    if (down && !scanning_ && (control_ & kAutoStart)) start_series();
    else if (!down && scanning_ && (control_ & kAutoStop)) stop_series();
}

uint16_t Piu::reg_read(uint32_t off) {
    // Eight bytes per page, two per register: 0x2AA is 10 bytes in, so page 1, register 1.
    if (off >= PIUPB00 && off <= PIUPB13) return page_[(off - PIUPB00) / 8][((off - PIUPB00) % 8) / 2];
    switch (off) {
    case PIUCNT: {
        bool touching = pen_down_ && (control_ & kPower) && clocked_();
        return uint16_t((control_ & kControlBits) | (touching ? kPenTouch : 0));
    }
    case PIUINT: return status();
    case PIUSIVL: return interval_;
    case PIUSTBL: return stable_;
    case PIUAB_PAGE0: return aux_[0];
    case PIUAB_PAGE1: return aux_[1];
    default: break;
    }
    if (off >= 0x120 && off < 0x140) return other_[(off - 0x120) / 2];
    return 0;
}

void Piu::reg_write(uint32_t off, uint16_t v) {
    switch (off) {
    case PIUCNT: {
        // Reset leaves the pen state and the page contents as they are.
        if (v & kReset) {
            stop_series();
            control_ = status_ = interval_ = stable_ = 0;
            halted_ = false;
            next_page_ = 0;
            update();
            return;
        }
        const bool was = (control_ & kPower) && (control_ & kSeqEnable);
        control_ = uint16_t(v & kControlBits);
        const bool now = (control_ & kPower) && (control_ & kSeqEnable);
        if (!now) {
            stop_series();
            return;
        }
        // Only the off-to-on step restarts at page 0; rewriting the register mid-series keeps the
        // page order.
        if (!was) {
            halted_ = false;
            next_page_ = 0;
        }
        if (!running()) return;
        // A pen already down when the sequencer comes on starts a series too, as no pen change
        // will follow. If start and stop are written together, stop wins.
        if (!scanning_ && ((v & kScanStart) || (!was && (control_ & kAutoStart) && pen_down_))) start_series();
        if ((v & kScanStop) && scanning_) stop_series();
        return;
    }
    case PIUINT:
        status_ &= uint16_t(~v);
        update();
        return;
    case PIUSIVL: interval_ = uint16_t(v & 0x7FF); return;
    case PIUSTBL: stable_ = uint16_t(v & 0x3F); return;
    default: break;
    }
    if (off >= 0x120 && off < 0x140) other_[(off - 0x120) / 2] = v;
}

}  // namespace emu
