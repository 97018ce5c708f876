// Shared helpers for the device and machine tests: stepping a clock through
// its events, and building small ELF images in memory.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"

namespace emu_test {

// Moves time forward to `to`, firing each event at its own deadline.
inline void advance_to(emu::Clock& c, uint64_t to) {
    while (c.next_deadline() <= to) {
        if (c.next_deadline() > c.now) c.now = c.next_deadline();
        c.fire_due();
    }
    if (to > c.now) c.now = to;
}

struct ElfLayout {
    uint32_t entry = 0x80001000;
    uint32_t vaddr = 0x80001000;
    uint32_t paddr = 0x1000;
    std::vector<uint8_t> code;     // file bytes of the one segment
    uint32_t bss = 0;              // memsz - filesz
    uint16_t machine = 8;          // EM_MIPS
    uint16_t type = 2;             // ET_EXEC
    uint8_t cls = 1, data = 1;     // ELF32, little-endian
    // Symbols (name, value, size), written as global objects, or as
    // functions when named in `functions`.
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> symbols;
    std::vector<std::string> functions;
};

inline void put16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
    b[o] = uint8_t(v);
    b[o + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
}

// Layout: header, one program header, segment bytes, then (with symbols)
// .symtab, .strtab and three section headers (null, symtab, strtab).
inline std::vector<uint8_t> make_elf(const ElfLayout& s) {
    std::vector<uint8_t> b(52 + 32, 0);
    std::memcpy(b.data(), "\x7f" "ELF", 4);
    b[4] = s.cls;
    b[5] = s.data;
    b[6] = 1;
    put16(b, 16, s.type);
    put16(b, 18, s.machine);
    put32(b, 20, 1);
    put32(b, 24, s.entry);
    put32(b, 28, 52);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    put16(b, 46, 40);
    size_t seg = b.size();
    put32(b, 52, 1);  // PT_LOAD
    put32(b, 56, uint32_t(seg));
    put32(b, 60, s.vaddr);
    put32(b, 64, s.paddr);
    put32(b, 68, uint32_t(s.code.size()));
    put32(b, 72, uint32_t(s.code.size()) + s.bss);
    put32(b, 76, 7);
    b.resize(seg + s.code.size());
    if (!s.code.empty()) std::memcpy(&b[seg], s.code.data(), s.code.size());
    if (s.symbols.empty()) return b;

    std::string strtab(1, '\0');
    std::vector<uint8_t> symtab(16, 0);  // null symbol
    for (auto& [name, value, size] : s.symbols) {
        std::vector<uint8_t> e(16, 0);
        put32(e, 0, uint32_t(strtab.size()));
        put32(e, 4, value);
        put32(e, 8, size);
        bool fn = std::find(s.functions.begin(), s.functions.end(), name) != s.functions.end();
        e[12] = fn ? 0x12 : 0x11;  // global function or object
        put16(e, 14, 1);
        symtab.insert(symtab.end(), e.begin(), e.end());
        strtab += name;
        strtab += '\0';
    }
    size_t symoff = b.size();
    b.insert(b.end(), symtab.begin(), symtab.end());
    size_t stroff = b.size();
    b.insert(b.end(), strtab.begin(), strtab.end());
    while (b.size() % 4) b.push_back(0);
    size_t shoff = b.size();
    b.resize(shoff + 3 * 40, 0);
    size_t sh1 = shoff + 40, sh2 = shoff + 80;
    put32(b, sh1 + 4, 2);  // SHT_SYMTAB
    put32(b, sh1 + 16, uint32_t(symoff));
    put32(b, sh1 + 20, uint32_t(symtab.size()));
    put32(b, sh1 + 24, 2);  // link: strtab
    put32(b, sh1 + 36, 16);
    put32(b, sh2 + 4, 3);  // SHT_STRTAB
    put32(b, sh2 + 16, uint32_t(stroff));
    put32(b, sh2 + 20, uint32_t(strtab.size()));
    put32(b, 32, uint32_t(shoff));
    put16(b, 48, 3);
    return b;
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b;
    for (uint32_t x : w)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
    return b;
}

}  // namespace emu_test
