// A static-RAM memory card for a PC Card slot: common memory of the size
// of its backing file (battery-backed: what is written is written to the
// file), its card information structure in attribute memory (a device
// tuple naming one SRAM device of 250 ns and that size, version-1 strings
// "QUELT" "SRAM CARD", function identification memory card), always ready,
// no I/O interface, and a write-protect switch (",ro": writes are ignored).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "devices/pccard.h"

namespace emu {

class SramCard : public PcCard {
public:
    SramCard() = default;
    ~SramCard() override;
    // The file's size must be one a device tuple can give: 1 to 32 units
    // of 512 B, 2 KB, 8 KB, 32 KB, 128 KB, 512 KB or 2 MB.
    bool open(const std::string& path, bool read_only, std::string& err, bool snapshot = false);

    std::string describe() const override;
    uint8_t attr_read(uint32_t addr) override;
    void attr_write(uint32_t, uint8_t) override {}
    uint8_t common_read(uint32_t addr) override;
    void common_write(uint32_t addr, uint8_t v) override;
    uint16_t io_read(uint32_t, unsigned size) override { return size == 2 ? 0xFFFF : 0xFF; }
    void io_write(uint32_t, unsigned, uint16_t) override {}
    void power(bool) override {}
    void reset(bool) override {}
    bool ready() const override { return true; }
    bool irq() const override { return false; }
    bool io_mode() const override { return false; }

    const std::vector<uint8_t>& cis() const { return cis_; }
    // The device tuple's size byte for a size, or -1 when none encodes it.
    static int size_code(uint32_t size);

private:
    std::string path_;
    std::vector<uint8_t> mem_, cis_;
    std::FILE* file_ = nullptr; // null: read-only or snapshot
    bool read_only_ = false, snapshot_ = false;
};

}  // namespace emu
