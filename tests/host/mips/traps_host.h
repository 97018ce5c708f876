// Host side of the trap decoder tests: a register record shaped like the
// trap frame, instruction encoders and a small machine with memory that
// faults outside its windows.
#ifndef KTRAPS_HOST_H
#define KTRAPS_HOST_H

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/include/asm/insn_emul.h"

namespace ktraps {

struct frame {
    uint32_t regs[32] = {};
    uint32_t epc = 0;
    uint32_t badvaddr = 0;
    uint32_t cause = 0;
};

// Encoders of the instruction formats.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | ((uint32_t)imm & 0xffff);
}
constexpr uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t fn)
{
    return rs << 21 | rt << 16 | rd << 11 | fn;
}
constexpr uint32_t jtype(uint32_t op, uint32_t target) { return op << 26 | (target & 0x03ffffff); }
constexpr uint32_t regimm(uint32_t rt, uint32_t rs, int32_t imm) { return itype(1, rs, rt, imm); }
// bc1f/bc1t: nd = likely, tf = true form.
constexpr uint32_t bc1(uint32_t cc, bool likely, bool true_form, int32_t imm)
{
    return 0x11u << 26 | 8u << 21 | cc << 18 | (likely ? 1u : 0u) << 17 | (true_form ? 1u : 0u) << 16 |
           ((uint32_t)imm & 0xffff);
}
// A COP1 arithmetic instruction: fmt 16 single, 17 double, 20 word.
constexpr uint32_t cop1(uint32_t fmt, uint32_t ft, uint32_t fs, uint32_t fd, uint32_t fn)
{
    return 0x11u << 26 | fmt << 21 | ft << 16 | fs << 11 | fd << 6 | fn;
}

constexpr uint32_t BD = 0x80000000u;

// Memory in windows of bytes; everything else faults. Instruction words
// are kept apart so that a test can make data and code disagree.
struct machine {
    struct window {
        uint32_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<window> windows;
    std::map<uint32_t, uint32_t> code;
    std::map<uint32_t, uint32_t> fixups;
    uint32_t fcr31_value = 0;
    int fcr31_reads = 0;
    bool emulate = true;

    // What the handler did.
    std::vector<int> forced, sent;
    int unaligned_epc_reports = 0, bad_fetches = 0, counted = 0;
    struct forward {
        uint32_t pc, fixup, bad;
    };
    std::vector<forward> forwarded;

    uint8_t* byte(uint32_t a)
    {
        for (auto& w : windows)
            if (a >= w.base && a - w.base < w.bytes.size())
                return &w.bytes[a - w.base];
        return nullptr;
    }

    // compute_return_epc's environment.
    bool fetch(uint32_t a, uint32_t& w)
    {
        auto it = code.find(a);
        if (it == code.end())
            return false;
        w = it->second;
        return true;
    }
    uint32_t fcr31()
    {
        fcr31_reads++;
        return fcr31_value;
    }
    void unaligned_epc()
    {
        unaligned_epc_reports++;
        forced.push_back(insn_emul::SIG_BUS);
    }
    void bad_fetch()
    {
        bad_fetches++;
        forced.push_back(insn_emul::SIG_SEGV);
    }

    // The address-error handler's environment.
    int compute_return_epc(frame& f) { return insn_emul::compute_return_epc_with(f, *this); }
    bool emulate_enabled() { return emulate; }
    bool load(uint32_t a, uint8_t* buf, unsigned n, uint32_t& bad)
    {
        for (unsigned i = 0; i < n; i++) {
            uint8_t* p = byte(a + i);
            if (!p) {
                bad = a + i;
                return false;
            }
            buf[i] = *p;
        }
        return true;
    }
    bool store(uint32_t a, const uint8_t* buf, unsigned n, uint32_t& bad)
    {
        for (unsigned i = 0; i < n; i++) {
            uint8_t* p = byte(a + i);
            if (!p) {
                bad = a + i;
                return false;
            }
            *p = buf[i];
        }
        return true;
    }
    void force(int sig) { forced.push_back(sig); }
    void send(int sig) { sent.push_back(sig); }
    uint32_t fixup(uint32_t pc)
    {
        auto it = fixups.find(pc);
        return it == fixups.end() ? 0 : it->second;
    }
    void forwarding(uint32_t pc, uint32_t fix, uint32_t bad) { forwarded.push_back({pc, fix, bad}); }
    std::vector<uint32_t> kernel_faults; // the bad addresses of kernel stops
    template <class F> void kernel_fault(F&, uint32_t bad) { kernel_faults.push_back(bad); }
    void count() { counted++; }
};

} // namespace ktraps

#endif
