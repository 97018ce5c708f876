/*
 * Turns CPU accesses of one, two or four bytes into whole 16-bit register calls on the derived
 * unit, so reg_read() and reg_write() see even offsets. Other widths are reported through
 * odd_width() but still carried out. RegisterFile is the plain storage behind that interface.
 */
#include "devices/unit.h"

#include <algorithm>
#include <cstdio>

namespace emu {

void Unit16::odd_width(uint32_t pa, unsigned size, bool write) {
    if (!ctx_.reject) return;
    char msg[128];
    std::snprintf(msg, sizeof msg, "%u-bit %s of %s register at 0x%08x (16-bit only)",
                  size * 8, write ? "write" : "read", name_, pa);
    ctx_.reject(msg);
}

uint32_t Unit16::read(uint32_t pa, unsigned size) {
    uint32_t off = pa - kUnitBase;
    if (size == 2) return reg_read(off & ~1u);
    odd_width(pa, size, false);
    // A byte at odd offset 0x81 is the high half of register 0x80, so it is shifted down by 8.
    if (size == 1) return (reg_read(off & ~1u) >> ((off & 1) * 8)) & 0xFF;
    return reg_read(off & ~3u) | uint32_t(reg_read((off & ~3u) + 2)) << 16;
}

void Unit16::write(uint32_t pa, unsigned size, uint32_t value) {
    uint32_t off = pa - kUnitBase;
    if (size == 2) {
        reg_write(off & ~1u, uint16_t(value));
        return;
    }
    odd_width(pa, size, true);
    if (size == 1) {
        unsigned shift = (off & 1) * 8;
        // A byte write reads the register first, so any side effect of reg_read() happens here
        // too.
        uint16_t cur = reg_read(off & ~1u);
        cur = uint16_t((cur & ~(0xFF << shift)) | ((value & 0xFF) << shift));
        reg_write(off & ~1u, cur);
        return;
    }
    reg_write(off & ~3u, uint16_t(value));
    reg_write((off & ~3u) + 2, uint16_t(value >> 16));
}

bool RegisterFile::silent(uint32_t off) const {
    return std::find(silent_.begin(), silent_.end(), off) != silent_.end();
}

uint16_t RegisterFile::reg_read(uint32_t off) {
    // The test against first_ must come before the subtraction, which is unsigned and would wrap.
    if (off < first_ || silent(off)) return 0;
    size_t i = (off - first_) / 2;
    return i < regs_.size() ? regs_[i] : 0;
}

void RegisterFile::reg_write(uint32_t off, uint16_t value) {
    if (off < first_ || silent(off)) return;
    size_t i = (off - first_) / 2;
    if (i < regs_.size()) regs_[i] = value;
}

void RegisterFile::set(uint32_t off, uint16_t value) {
    size_t i = (off - first_) / 2;
    if (off >= first_ && i < regs_.size()) regs_[i] = value;
}

}  // namespace emu
