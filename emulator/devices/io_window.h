// The bus windows of the PC Card / ISA side: I/O ports at 0x14000000 + port
// and I/O memory at 0x10000000. Nothing answers there unless a device model
// claims its ports (by mapping over the window): reads float high, writes
// vanish.
#pragma once
#include "devices/unit.h"

namespace emu {

class OpenBus : public Mmio {
public:
    uint32_t read(uint32_t, unsigned size) override {
        return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFFu;
    }
    void write(uint32_t, unsigned, uint32_t) override {}
};

// PC Card controller (i82365-compatible) index/data ports 0x3E0/0x3E1: a
// register file that accepts the board's set-up writes. Identification
// reads as an i82365SL with both sockets empty.
class Pcic : public Mmio {
public:
    static constexpr uint32_t kPort = 0x3E0;
    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;
    uint8_t reg(uint8_t index) const { return regs_[index]; }

private:
    uint8_t index_ = 0;
    uint8_t regs_[256] = {};
};

}  // namespace emu
