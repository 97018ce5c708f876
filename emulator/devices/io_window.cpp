#include "devices/io_window.h"

namespace emu {

namespace {
bool read_only(uint8_t index) {
    // Per socket (0x00 and 0x40 banks): 0x00 identification, 0x01 status.
    return (index & 0x3F) <= 0x01;
}
}  // namespace

uint32_t Pcic::read(uint32_t pa, unsigned size) {
    uint32_t port = pa - kIoPortBase;
    uint8_t v;
    if (port == kPort) {
        v = index_;
    } else {
        uint8_t i = index_;
        if ((i & 0x3F) == 0x00) v = 0x83;       // i82365SL, revision step
        else if ((i & 0x3F) == 0x01) v = 0x00;  // no card detected, no power
        else v = regs_[i];
    }
    return size == 1 ? v : (v | 0xFFFFFF00u) & (size == 2 ? 0xFFFF : 0xFFFFFFFFu);
}

void Pcic::write(uint32_t pa, unsigned size, uint32_t value) {
    uint32_t port = pa - kIoPortBase;
    if (port == kPort) index_ = uint8_t(value);
    else if (!read_only(index_)) regs_[index_] = uint8_t(value);
}

}  // namespace emu
