// The bus windows of the PC Card / ISA side: I/O ports at 0x14000000 + port
// and I/O memory at 0x10000000. Nothing answers there unless a device model
// claims its ports (by mapping over the window) or the PC Card controller
// decodes them into a card: reads float high, writes vanish.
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

}  // namespace emu
