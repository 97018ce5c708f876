// Touch panel interface unit. The control register (0x122) powers the unit
// (bit 1), enables its sequencer (bit 2), starts a scan series at once (bit
// 6, a command that reads 0) or on the next pen touch (bit 8, auto-start),
// and ends the series when the pen lifts (bit 9, auto-stop); bit 13 reads
// the pen state (1 = touching) while the unit is powered. The status at
// 0x124 is write-1-to-clear: bit 0 pen state changed, bit 2 data lost, bits
// 3 and 4 page 0 and page 1 ready, bits 5 and 6 A/D and command scans (not
// raised by this model); bit 15 (OVP) reads 1 while both pages are ready
// and page 1 holds the older sample, so it is to be read first (it follows
// the page bits and is not cleared by a write). The status reaches the
// interrupt unit through the touch sub-mask.
//
// A series takes its first sample the stable time (0x128, 6 bits) plus one
// sample interval (0x126, 11 bits) after it starts, then one per interval,
// both in counts of the 32768 Hz clock. Samples fill page 0 and page 1 in
// turn (from page 0 at each sequencer start): registers 0-3 (0x2A0-0x2A6,
// page 1 at 0x2A8-0x2AE) hold X+, X-, Y+ and Y- as 10-bit values with bit
// 15 marking valid data, and the page's A/D port value (0x2BC, page 1
// 0x2BE) the auxiliary input, held at mid-scale. A sample due while its page
// is still unacknowledged raises data lost and halts the sequencer until it
// is enabled again. The unit runs only while its clock (clock mask bit 0),
// power and sequencer are on.
#pragma once
#include <cstdint>
#include <functional>

#include "devices/icu.h"

namespace emu {

class Piu : public Unit16 {
public:
    // Status bits (0x124).
    static constexpr uint16_t kPenChange = 0x1, kDataLost = 0x4, kPage0 = 0x8, kPage1 = 0x10,
                              kPage1First = 0x8000;
    // Control bits (0x122).
    static constexpr uint16_t kReset = 0x1, kPower = 0x2, kSeqEnable = 0x4, kScanStart = 0x40,
                              kScanStop = 0x80, kAutoStart = 0x100, kAutoStop = 0x200, kPenTouch = 0x2000;
    static constexpr uint16_t kAuxValue = 0x200;

    Piu(UnitContext& ctx, Icu& icu, std::function<bool()> clocked);

    // For scripted input: the pen touches at (x, y) (raw 10-bit panel
    // values; a touching pen may move), or lifts.
    void pen(bool down, uint16_t x = 0, uint16_t y = 0);

    bool scanning() const { return scanning_; }
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    bool running() const;
    void start_series();
    void stop_series();
    void sample();
    void raise(uint16_t bits);
    void update();
    uint16_t status() const;

    Icu& icu_;
    std::function<bool()> clocked_;
    int event_;
    bool scanning_ = false;
    bool halted_ = false;  // data lost: waits for the sequencer to be enabled again
    bool pen_down_ = false;
    uint16_t x_ = 0, y_ = 0;
    int next_page_ = 0;  // the page the next sample goes to; the other was filled last
    uint16_t control_ = 0, status_ = 0, interval_ = 0, stable_ = 0;
    uint16_t other_[0x10] = {};  // 0x120-0x13E: command and A/D scan settings, kept
    uint16_t page_[2][4] = {};
    uint16_t aux_[2] = {};
};

}  // namespace emu
