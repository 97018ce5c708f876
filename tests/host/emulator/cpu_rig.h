// A bare core on 1 MB of RAM for the unit tests: code at kseg0 0x80001000,
// both exception vectors hold HIBERNATE, so run() stops at the first
// exception with the CP0 state it left.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "cpu/cpu.h"
#include "cpu_asm.h"

namespace cpu_test {

constexpr uint32_t kCode = 0x80001000;
constexpr uint32_t kData = 0x80002000;
constexpr uint32_t kScratch = 0x80003000;
constexpr uint32_t kRefillStop = 0x80000004;   // pc after the refill vector's HIBERNATE
constexpr uint32_t kGeneralStop = 0x80000184;  // pc after the general vector's HIBERNATE
constexpr uint32_t kCU0 = 0x10000000;

enum Cp0 { Index = 0, Random = 1, EntryLo0 = 2, EntryLo1 = 3, Context = 4, PageMask = 5, Wired = 6,
           BadVAddr = 8, Count = 9, EntryHi = 10, Compare = 11, Status = 12, Cause = 13, EPC = 14,
           PRId = 15, Config = 16 };

struct Rig {
    emu::Bus bus{1u << 20};
    emu::Clock clock{73728000};
    emu::Cpu cpu{bus, clock};

    Rig() {
        put(0x80000000, {mips::hibernate});
        put(0x80000180, {mips::hibernate});
        cpu.set_cp0(Status, kCU0);
        cpu.pc = kCode;
    }
    void put(uint32_t va, std::vector<uint32_t> w) {
        ASSERT_TRUE(bus.poke(va & 0x1FFFFFFF, w.data(), uint32_t(w.size() * 4)));
    }
    // Code at kCode, ending in HIBERNATE.
    void code(std::vector<uint32_t> w) {
        w.push_back(mips::hibernate);
        put(kCode, w);
        cpu.pc = kCode;
    }
    emu::Stop run(uint64_t budget = 100000) { return cpu.run(clock.now + budget); }
    // Runs to the HIBERNATE that ends the snippet or a vector.
    void finish() {
        emu::Stop s = run();
        ASSERT_EQ(s, emu::Stop::Hibernate) << cpu.fault_message();
    }
    unsigned exc() { return (cpu.cp0(Cause) >> 2) & 31; }
    bool at_vector() { return cpu.pc == kGeneralStop || cpu.pc == kRefillStop; }
    uint32_t word(uint32_t va) {
        uint32_t v = 0;
        bus.peek(va & 0x1FFFFFFF, &v, 4);
        return v;
    }
    // Writes one TLB entry with tlbwi, run from a scratch page.
    void tlb(unsigned index, uint32_t hi, uint32_t lo0, uint32_t lo1, uint32_t mask = 0x1800) {
        const uint32_t save_hi = cpu.cp0(EntryHi), save_pc = cpu.pc;
        cpu.set_cp0(Index, index);
        cpu.set_cp0(EntryHi, hi);
        cpu.set_cp0(EntryLo0, lo0);
        cpu.set_cp0(EntryLo1, lo1);
        cpu.set_cp0(PageMask, mask);
        put(kScratch, {mips::tlbwi, mips::hibernate});
        cpu.pc = kScratch;
        ASSERT_EQ(run(), emu::Stop::Hibernate);
        cpu.set_cp0(EntryHi, save_hi);
        cpu.pc = save_pc;
    }
};

// EntryLo for a 4 KB page at physical pa: PFN = pa >> 10 in bits 28:6.
constexpr uint32_t lo(uint32_t pa, bool d = true, bool v = true, bool g = true) {
    return ((pa >> 10) << 6) | (3u << 3) | (d ? 4u : 0) | (v ? 2u : 0) | (g ? 1u : 0);
}

}  // namespace cpu_test
