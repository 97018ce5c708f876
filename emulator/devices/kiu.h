// Keyboard interface unit: a matrix of 12 scan lines by 8 sense lines, six
// data registers (0x180-0x18A; scan line l is byte l of them, so key
// 8 * line + sense is bit (key % 16) of register key / 16), the scan control
// and timing registers and the write-1-to-clear status at 0x198 (bit 0 a
// series of scans started by a key, bit 1 scan data ready, bit 2 data lost:
// a scan ended while the last one was still unacknowledged), which reaches
// the interrupt unit through its keyboard sub-mask.
//
// Timing, in counts of the 32768 Hz clock: a series starts T3 counts (KIUWKS
// bits 10-14) after a key goes down while the unit is idle (auto-start), or
// at once on the start command; each scan drives every scan line for T1
// counts (bits 0-4) and then waits KIUWKI (bits 0-9) counts. Every scan
// latches the matrix into the data registers and raises data ready, so a
// held key gives an interrupt per scan; with auto-stop the series ends after
// STPREP (KIUSCANREP bits 4-9) scans in a row that saw no key. SCANLINE
// (0x19E) selects 12, 10 or 8 scan lines (values 0, 1, 2); keys on lines
// that are not scanned never show. The unit scans only while its clock
// (clock mask bit 3) and KEYEN (KIUSCANREP bit 15) are on.
#pragma once
#include <cstdint>
#include <functional>

#include "devices/icu.h"

namespace emu {

class Kiu : public Unit16 {
public:
    static constexpr int kLines = 12, kSense = 8;
    // Status bits (0x198).
    static constexpr uint16_t kScanStarted = 1, kDataReady = 2, kDataLost = 4;
    // KIUSCANREP bits.
    static constexpr uint16_t kKeyEnable = 0x8000, kScanStop = 0x8, kScanStart = 0x4, kAutoStop = 0x2,
                              kAutoStart = 0x1;

    // clocked: whether the clock mask unit feeds the unit now.
    Kiu(UnitContext& ctx, Icu& icu, std::function<bool()> clocked);

    // For scripted input: a key of the matrix goes down or up.
    void set_key(int line, int sense, bool down);

    bool scanning() const { return scanning_; }
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    void reset();
    void start_series(uint64_t delay_counts);
    void scan_done();
    uint64_t scan_counts() const;
    int lines() const;
    bool keys_down() const;
    void raise(uint16_t bits);
    void update();

    Icu& icu_;
    std::function<bool()> clocked_;
    int event_;
    bool scanning_ = false;
    unsigned empty_scans_ = 0;
    uint8_t matrix_[kLines] = {};
    uint16_t data_[6] = {};
    uint16_t scanrep_ = 0, wks_ = 0, wki_ = 0, status_ = 0, gpen_ = 0, scanline_ = 0;
};

}  // namespace emu
