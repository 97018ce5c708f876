// The handheld's LCD: 614,400 bytes of display memory at physical
// 0x0A200000 that the panel shows as 640 x 480 pixels of RGB 5-6-5,
// little-endian. The panel has no registers; it shows what the memory holds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.h"

namespace emu {

class Lcd : public Mmio {
public:
    static constexpr uint32_t kWidth = 640, kHeight = 480;
    static constexpr uint32_t kBytes = kWidth * kHeight * 2;

    Lcd() : mem_(kBytes, 0) {}
    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;
    uint8_t* plain_page(uint32_t pa) override { return &mem_[pa - kLcdBase]; }

    uint16_t pixel(uint32_t x, uint32_t y) const {
        const uint8_t* p = &mem_[(y * kWidth + x) * 2];
        return uint16_t(p[0] | (p[1] << 8));
    }
    // The display memory as the panel reads it.
    const uint8_t* memory() const { return mem_.data(); }
    // The screen as 8-bit RGB rows, each 5- or 6-bit field widened by
    // repeating its top bits.
    std::vector<uint8_t> rgb() const;
    // A PNG of the screen; the same screen gives the same bytes.
    bool write_png(const std::string& path, std::string& err) const;

private:
    std::vector<uint8_t> mem_;
};

}  // namespace emu
