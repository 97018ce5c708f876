/*
 * Turns key presses into timed scan results and interrupt requests. set_key() keeps the matrix up
 * to date, a start command or an auto-start arms the unit's single clock event, and scan_done()
 * then latches the matrix, raises status and re-arms that event until the series ends. Status
 * changes go through update(), which hands the whole status word to the interrupt unit, where the
 * sub-mask is applied.
 */
#include "devices/kiu.h"

namespace emu {

namespace {
enum : uint32_t {
    KIUDAT0 = 0x180, KIUDAT5 = 0x18A, KIUSCANREP = 0x190, KIUSCANS = 0x192, KIUWKS = 0x194,
    KIUWKI = 0x196, KIUINT = 0x198, KIURST = 0x19A, KIUGPEN = 0x19C, SCANLINE = 0x19E,
};
constexpr uint64_t kCountHz = 32768;
}  // namespace

Kiu::Kiu(UnitContext& ctx, Icu& icu, std::function<bool()> clocked)
    : Unit16(ctx, "keyboard unit"), icu_(icu), clocked_(std::move(clocked)) {
    event_ = ctx_.clock.add_event([this] { scan_done(); });
}

// Setting 3 behaves like 2, so masking with 3 keeps any stored value inside the table.
int Kiu::lines() const {
    static const int by_setting[4] = {12, 10, 8, 8};
    return by_setting[scanline_ & 3];
}

bool Kiu::keys_down() const {
    for (int l = 0; l < lines(); ++l)
        if (matrix_[l]) return true;
    return false;
}

// T1 of 0 counts as 1, so a scan takes time even with every timing register at 0. With 12 lines,
// T1 = 2 and an interval of 100, a scan lasts 12 * 2 + 100 = 124 counts.
uint64_t Kiu::scan_counts() const {
    uint64_t t1 = wks_ & 0x1F;
    return uint64_t(lines()) * (t1 ? t1 : 1) + (wki_ & 0x3FF);
}

void Kiu::update() { icu_.set_unit_status(Icu::Keyboard, status_); }

void Kiu::raise(uint16_t bits) {
    status_ |= bits;
    update();
}

// The matrix is left alone because it mirrors which keys are held, not register state; a key held
// across a reset shows in the next scan.
void Kiu::reset() {
    ctx_.clock.cancel(event_);
    scanning_ = false;
    empty_scans_ = 0;
    for (auto& d : data_) d = 0;
    scanrep_ = wks_ = wki_ = status_ = gpen_ = scanline_ = 0;
    update();
}

// The event marks the end of the first scan, not its start: a delay of 5 and a scan of 124 counts
// put it 129 counts from now.
void Kiu::start_series(uint64_t delay_counts) {
    if (!(scanrep_ & kKeyEnable) || !clocked_()) return;
    scanning_ = true;
    empty_scans_ = 0;
    const uint64_t per_count = ctx_.clock.hz() / kCountHz;
    ctx_.clock.schedule(event_, ctx_.clock.now + (delay_counts + scan_counts()) * per_count);
}

void Kiu::scan_done() {
    // Checked again here because the unit's clock may have stopped since the event was scheduled;
    // the series then ends without latching anything.
    if (!(scanrep_ & kKeyEnable) || !clocked_()) {
        scanning_ = false;
        return;
    }
    bool any = false;
    for (int r = 0; r < 6; ++r) {
        // Lines beyond the selected count read as 0: with 10 lines, register 5 is always 0
        // whatever keys are held there.
        uint8_t lo = 2 * r < lines() ? matrix_[2 * r] : 0;
        uint8_t hi = 2 * r + 1 < lines() ? matrix_[2 * r + 1] : 0;
        data_[r] = uint16_t(lo | hi << 8);
        any |= data_[r] != 0;
    }
    raise(status_ & kDataReady ? kDataReady | kDataLost : kDataReady);
    empty_scans_ = any ? 0 : empty_scans_ + 1;
    // A STPREP of 0 counts as 1. KIUSCANREP = 0x8033 gives 3, so the third empty scan in a row
    // ends the series; a scan that sees a key restarts the count.
    unsigned stop_after = (scanrep_ >> 4) & 0x3F;
    if ((scanrep_ & kAutoStop) && empty_scans_ >= (stop_after ? stop_after : 1)) {
        scanning_ = false;
        return;
    }
    const uint64_t per_count = ctx_.clock.hz() / kCountHz;
    ctx_.clock.schedule(event_, ctx_.clock.now + scan_counts() * per_count);
}

void Kiu::set_key(int line, int sense, bool down) {
    if (line < 0 || line >= kLines || sense < 0 || sense >= kSense) return;
    uint8_t m = uint8_t(1u << sense);
    matrix_[line] = down ? (matrix_[line] | m) : (matrix_[line] & ~m);
    // These tests include the ones start_series() makes, so kScanStarted is raised only when a
    // series really begins. The matrix is updated first either way, so a key pressed during a
    // series is picked up by its next scan.
    if (down && !scanning_ && (scanrep_ & kAutoStart) && line < lines() && (scanrep_ & kKeyEnable) &&
        clocked_()) {
        start_series((wks_ >> 10) & 0x1F);
        raise(kScanStarted);
    }
}

uint16_t Kiu::reg_read(uint32_t off) {
    if (off >= KIUDAT0 && off <= KIUDAT5) return data_[(off - KIUDAT0) / 2];
    switch (off) {
    case KIUSCANREP: return scanrep_ & ~(kScanStart | kScanStop);
    case KIUSCANS: return scanning_ ? 3 : 0;
    case KIUWKS: return wks_;
    case KIUWKI: return wki_;
    case KIUINT: return status_;
    case KIUGPEN: return gpen_;
    case SCANLINE: return scanline_;
    default: return 0;
    }
}

void Kiu::reg_write(uint32_t off, uint16_t v) {
    switch (off) {
    case KIUSCANREP:
        // Stored before start_series(), which tests kKeyEnable in it. Stop wins over start when
        // both are written, and a start during a running series changes nothing.
        scanrep_ = uint16_t(v & 0x83FF);
        if (!(v & kKeyEnable) || (v & kScanStop)) {
            ctx_.clock.cancel(event_);
            scanning_ = false;
        } else if ((v & kScanStart) && !scanning_) {
            start_series(0);
        }
        break;
    case KIUWKS: wks_ = uint16_t(v & 0x7FFF); break;
    case KIUWKI: wki_ = uint16_t(v & 0x3FF); break;
    case KIUINT:
        status_ &= uint16_t(~v);
        update();
        break;
    case KIURST:
        if (v & 1) reset();
        break;
    case KIUGPEN: gpen_ = v; break;
    case SCANLINE: scanline_ = uint16_t(v & 3); break;
    default: break;
    }
}

}  // namespace emu
