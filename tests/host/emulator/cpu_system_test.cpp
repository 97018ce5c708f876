// The core as the kernel sees it: TLB and its exceptions, privilege checks,
// interrupts and the timer, power instructions, decoded-code coherence,
// faults that end a run, and the debugger hooks.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "cpu_rig.h"

using namespace cpu_test;
using namespace mips;

namespace {

constexpr uint64_t S(int64_t v) { return uint64_t(v); }
constexpr uint32_t kUser = 0x10;  // KSU = user

// ---- TLB ----

TEST(Tlb, RefillLoadsBadVAddrEntryHiAndContext) {
    struct {
        uint32_t insn;
        uint32_t va;
        unsigned exc;
    } cases[] = {
        {lbu(t0, 0x123, t1), 0x00400123, 2},
        {sw(t0, 0x120, t1), 0x00400120, 3},
        {lw(t0, -4, t2), 0x7FFFEFFC, 2},
        {lw(t0, 0x10, t3), 0xC0001810, 2},  // kseg2 is mapped too
    };
    for (auto& c : cases) {
        Rig rig;
        rig.cpu.set_cp0(Context, 0xFE000000);
        rig.cpu.set_cp0(EntryHi, 0x42);  // ASID
        rig.cpu.gpr[t1] = 0x00400000;
        rig.cpu.gpr[t2] = 0x7FFFF000;
        rig.cpu.gpr[t3] = S(int32_t(0xC0001800));
        rig.code({nop, c.insn});
        rig.finish();
        ASSERT_EQ(rig.cpu.pc, kRefillStop) << std::hex << c.va << " exc " << rig.exc();
        EXPECT_EQ(rig.exc(), c.exc);
        EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4);
        EXPECT_EQ(rig.cpu.cp0(BadVAddr), c.va);
        EXPECT_EQ(rig.cpu.cp0(EntryHi), (c.va & ~0x7FFu) | 0x42);
        EXPECT_EQ(rig.cpu.cp0(Context), 0xFE000000u | ((c.va >> 11) << 4));
        // The refill handler's pair offset: (Context >> 3) & 0xff8.
        EXPECT_EQ((rig.cpu.cp0(Context) >> 3) & 0xFF8, ((c.va >> 13) & 0x1FF) << 3);
        EXPECT_NE(rig.cpu.cp0(Status) & 2, 0u);
    }
}

TEST(Tlb, MissWithExlSetGoesToTheGeneralVectorAndKeepsEpc) {
    Rig rig;
    rig.cpu.set_cp0(Status, kCU0 | 2);
    rig.cpu.set_cp0(EPC, 0x1234);
    rig.cpu.gpr[t1] = 0x00400000;
    rig.code({lw(t0, 0, t1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 2u);
    EXPECT_EQ(rig.cpu.cp0(EPC), 0x1234u);
}

TEST(Tlb, MappedAccessUsesTheRightHalfOfThePair) {
    Rig rig;
    rig.tlb(3, 0x00400000, lo(0x10000), lo(0x20000));
    rig.put(0x80010008, {0x1111});
    rig.put(0x80020008, {0x2222});
    rig.cpu.gpr[t1] = 0x00400000;
    rig.cpu.gpr[t4] = 0x5555;
    rig.code({lw(t2, 8, t1), lw(t3, 0x1008, t1), sw(t4, 0x100C, t1)});
    rig.finish();
    ASSERT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t2], 0x1111u);
    EXPECT_EQ(rig.cpu.gpr[t3], 0x2222u);
    EXPECT_EQ(rig.word(0x8002000C), 0x5555u);
    uint32_t pa = 0;
    EXPECT_TRUE(rig.cpu.translate_debug(0x00401234, false, pa));
    EXPECT_EQ(pa, 0x20234u);
    EXPECT_FALSE(rig.cpu.translate_debug(0x00600000, false, pa));
}

TEST(Tlb, OneKilobytePages) {
    Rig rig;
    rig.tlb(0, 0x00400000, lo(0x10000), lo(0x20000), 0);
    rig.put(0x80020004, {0xABCD});
    rig.cpu.gpr[t1] = 0x00400000;
    rig.code({lw(t2, 0x404, t1), lw(t3, 0x800, t1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t2], 0xABCDu);
    ASSERT_EQ(rig.cpu.pc, kRefillStop);  // 0x00400800 is outside the 2 KB pair
    EXPECT_EQ(rig.cpu.cp0(BadVAddr), 0x00400800u);
}

// Code on 1 KB pages: the even page of the pair sits in the last quarter of
// its 4 KB frame, the odd one at the start of another frame, so a fetch
// that indexed the frame by the virtual offset would run other words.
// Execution falls through from one page to the next, takes a jump whose
// delay slot lies across the boundary, loops inside a page and traps there.
TEST(Tlb, CodeOnOneKilobytePages) {
    Rig rig;
    rig.tlb(0, 0x00400000, lo(0x10C00), lo(0x20000), 0);
    rig.put(0x800103F8, {hibernate});  // what the virtual offset would fetch
    rig.put(0x80010FF8, {addiu(t2, zero, 3), j(0x00400408)});
    rig.put(0x80020000, {
        addiu(t3, t2, 4),     // 0x400: the jump's delay slot
        addiu(t4, zero, 99),  // 0x404: jumped over
        addiu(t5, t3, 1),     // 0x408
        addiu(t6, zero, 5),   // 0x40C
        addiu(t6, t6, -1),    // 0x410
        bne(t6, zero, -2),    // 0x414: back to 0x410
        addiu(t7, t7, 1),     // 0x418: its slot, five times
        syscall_,             // 0x41C
    });
    rig.cpu.gpr[t1] = 0x004003F8;
    rig.code({jr(t1), nop});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t2], 3u);
    EXPECT_EQ(rig.cpu.gpr[t3], 7u);
    EXPECT_EQ(rig.cpu.gpr[t4], 0u);
    EXPECT_EQ(rig.cpu.gpr[t5], 8u);
    EXPECT_EQ(rig.cpu.gpr[t7], 5u);
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 8u);
    EXPECT_EQ(rig.cpu.cp0(EPC), 0x0040041Cu);
    EXPECT_EQ(rig.cpu.instructions(), 2u + 7 + 15 + 2);  // tlbwi, hibernate first
}

// The VR4121 pages: 4 KB to 256 KB (PageMask bits 18:11); a larger R4000
// mask is cut to 256 KB. Each pair maps its last word and ends right after
// it, and rewriting the entry drops translations at its far end.
TEST(Tlb, PageSizesUpTo256K) {
    struct {
        uint32_t mask, kept, page;
    } cases[] = {
        {0x00001800, 0x00001800, 0x1000},  {0x00007800, 0x00007800, 0x4000},
        {0x0001F800, 0x0001F800, 0x10000}, {0x0007F800, 0x0007F800, 0x40000},
        {0x01FFF800, 0x0007F800, 0x40000},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.mask);
        Rig rig;
        const uint32_t last = 2 * k.page - 4;
        rig.put(0x80080000 + k.page - 4, {0x1234});
        rig.put(0x800C0000 + k.page - 4, {0x5678});
        rig.tlb(1, 0, lo(0x40000), lo(0x80000), k.mask);
        rig.cpu.set_cp0(Index, 1);
        rig.code({tlbr});
        rig.finish();
        EXPECT_EQ(rig.cpu.cp0(PageMask), k.kept);
        rig.cpu.gpr[t1] = last;
        rig.code({lw(t0, 0, t1)});
        rig.finish();
        EXPECT_EQ(rig.cpu.gpr[t0], 0x1234u);
        rig.tlb(1, 0, lo(0x40000), lo(0xC0000), k.mask);
        rig.code({lw(t0, 0, t1), lw(t2, 4, t1)});
        rig.finish();
        EXPECT_EQ(rig.cpu.gpr[t0], 0x5678u);
        EXPECT_EQ(rig.cpu.pc, kRefillStop);
        EXPECT_EQ(rig.cpu.cp0(BadVAddr), 2 * k.page);
    }
}

TEST(Tlb, InvalidAndModified) {
    struct {
        uint32_t lo0;
        uint32_t insn;
        unsigned exc;
        uint32_t badva;
    } cases[] = {
        {lo(0x10000, true, false), lw(t0, 0, t1), 2, 0x00400000},   // V=0 load: TLBL
        {lo(0x10000, true, false), sw(t0, 0, t1), 3, 0x00400000},   // V=0 store: TLBS
        {lo(0x10000, false, true), sw(t0, 0, t1), 1, 0x00400000},   // D=0 store: Mod
        {lo(0x10000, false, true), swl(t0, 1, t1), 1, 0x00400001},  // partial stores too
        {lo(0x10000, true, false), lwr(t0, 2, t1), 2, 0x00400002},
    };
    for (auto& c : cases) {
        Rig rig;
        rig.cpu.set_cp0(EntryHi, 7);
        rig.tlb(5, 0x00400000, c.lo0, lo(0x11000));
        rig.cpu.gpr[t1] = 0x00400000;
        rig.code({c.insn});
        rig.finish();
        ASSERT_EQ(rig.cpu.pc, kGeneralStop);  // not the refill vector
        EXPECT_EQ(rig.exc(), c.exc);
        EXPECT_EQ(rig.cpu.cp0(BadVAddr), c.badva);
        EXPECT_EQ(rig.cpu.cp0(EntryHi), 0x00400007u);
    }
    // A clean page can still be read.
    Rig rig;
    rig.tlb(5, 0x00400000, lo(0x10000, false, true), 0);
    rig.put(0x80010000, {77});
    rig.cpu.gpr[t1] = 0x00400000;
    rig.code({lw(t0, 0, t1)});
    rig.finish();
    EXPECT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t0], 77u);
}

TEST(Tlb, AsidMatchingAndGlobalEntries) {
    Rig rig;
    rig.tlb(1, 0x00400000 | 5, lo(0x10000, true, true, false), lo(0x11000, true, true, false));
    rig.tlb(2, 0x00800000 | 9, lo(0x12000), lo(0x13000));  // global
    rig.put(0x80010000, {1});
    rig.put(0x80012000, {2});
    rig.cpu.gpr[t1] = 0x00400000;
    rig.cpu.gpr[t3] = 0x00800000;
    rig.cpu.set_cp0(EntryHi, 5);
    rig.code({lw(t0, 0, t1), lw(t2, 0, t3)});
    rig.finish();
    ASSERT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t0], 1u);
    EXPECT_EQ(rig.cpu.gpr[t2], 2u);
    // Same code under another ASID: the global page still maps, the other misses.
    rig.cpu.set_cp0(EntryHi, 6);
    rig.code({lw(t2, 0, t3), lw(t0, 0, t1)});
    rig.cpu.gpr[t2] = 0;
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t2], 2u);
    ASSERT_EQ(rig.cpu.pc, kRefillStop);
    EXPECT_EQ(rig.cpu.cp0(EntryHi), 0x00400006u);
}

TEST(Tlb, RewritingAnEntryTakesEffectImmediately) {
    Rig rig;
    rig.put(0x80010000, {0xA});
    rig.put(0x80020000, {0xB});
    rig.cpu.gpr[t1] = 0x00400000;
    rig.tlb(4, 0x00400000, lo(0x10000), 0);
    rig.code({lw(t0, 0, t1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 0xAu);
    rig.tlb(4, 0x00400000, lo(0x20000), 0);
    rig.code({lw(t0, 0, t1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 0xBu);
    // Dropping it (the kernel parks entries at kseg0 addresses) unmaps it.
    rig.tlb(4, 0x80000000, 0, 0);
    rig.code({lw(t0, 0, t1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.pc, kRefillStop);
}

TEST(Tlb, ProbeAndRead) {
    Rig rig;
    rig.tlb(7, 0x00402000 | 3, lo(0x10000, true, true, false), lo(0x11000, false, true, false));
    rig.cpu.set_cp0(EntryHi, 0x00402000 | 3);
    rig.code({tlbp, mfc0(t0, Index)});
    rig.finish();
    EXPECT_EQ(uint32_t(rig.cpu.gpr[t0]), 7u);
    rig.cpu.set_cp0(EntryHi, 0x00402000 | 4);  // other ASID, not global
    rig.code({tlbp, mfc0(t0, Index)});
    rig.finish();
    EXPECT_NE(uint32_t(rig.cpu.gpr[t0]) & 0x80000000u, 0u);
    rig.cpu.set_cp0(Index, 7);
    rig.cpu.set_cp0(EntryHi, 0);
    rig.code({tlbr});
    rig.finish();
    EXPECT_EQ(rig.cpu.cp0(EntryHi), 0x00402003u);
    EXPECT_EQ(rig.cpu.cp0(EntryLo0), lo(0x10000, true, true, false));
    EXPECT_EQ(rig.cpu.cp0(EntryLo1), lo(0x11000, false, true, false));
    EXPECT_EQ(rig.cpu.cp0(PageMask), 0x1800u);
}

TEST(Tlb, RandomStaysWithinWiredAnd31AndTlbwrUsesIt) {
    Rig rig;
    rig.cpu.set_cp0(Wired, 8);
    EXPECT_EQ(rig.cpu.cp0(Random), 31u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        const uint32_t r = rig.cpu.cp0(Random);
        ASSERT_GE(r, 8u);
        ASSERT_LE(r, 31u);
        seen.insert(r);
        rig.cpu.set_cp0(EntryHi, 0x00400000 + (uint32_t(i) << 13));
        rig.code({mfc0(t0, Random), tlbwr, tlbp, mfc0(t1, Index)});
        rig.finish();
        EXPECT_EQ(rig.cpu.gpr[t1], rig.cpu.gpr[t0]);
    }
    EXPECT_EQ(seen.size(), 24u);
}

TEST(Tlb, ParkedDuplicateEntriesAreHarmless) {
    Rig rig;
    for (unsigned i = 0; i < 32; ++i) rig.tlb(i, 0x80000000, 0, 0);
    rig.put(kData, {42});
    rig.cpu.gpr[t1] = S(int32_t(kData));
    rig.cpu.gpr[t2] = 0x00400000;
    rig.code({lw(t0, 0, t1), lw(t3, 0, t2)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 42u);
    EXPECT_EQ(rig.cpu.pc, kRefillStop);
}

// ---- privilege ----

struct UserRig : Rig {
    // User code at VA 0x00400000 (physical 0x40000), data page at 0x00401000.
    void user(std::vector<uint32_t> w, bool cu0 = false) {
        w.push_back(hibernate);
        put(0x80040000, w);
        tlb(0, 0x00400000, lo(0x40000), lo(0x41000));
        cpu.set_cp0(Status, kUser | (cu0 ? kCU0 : 0));
        cpu.pc = 0x00400000;
    }
};

TEST(Privilege, UserModeChecks) {
    struct {
        const char* what;
        uint32_t insn;
        unsigned exc, ce;
        uint32_t badva;  // 0: not checked
    } cases[] = {
        {"load from kseg0", lw(t0, 0, t1), 4, 0, 0x80002000},
        {"store to kseg1", sw(t0, 0, t2), 5, 0, 0xA0002000},
        {"64-bit op with UX=0", daddu(t0, t0, t0), 10, 0, 0},
        {"64-bit load with UX=0", ld(t0, 0, t3), 10, 0, 0},
        {"mfc0 without CU0", mfc0(t0, Status), 11, 0, 0},
        {"cache without CU0", cache(0x15, 0, t3), 11, 0, 0},
        {"eret without CU0", eret, 11, 0, 0},
        {"COP1", mfc1(t0, 1), 11, 1, 0},
    };
    for (auto& c : cases) {
        UserRig rig;
        rig.cpu.gpr[t1] = S(int32_t(0x80002000));
        rig.cpu.gpr[t2] = S(int32_t(0xA0002000));
        rig.cpu.gpr[t3] = 0x00401000;
        rig.user({nop, c.insn});
        rig.finish();
        ASSERT_EQ(rig.cpu.pc, kGeneralStop) << c.what;
        EXPECT_EQ(rig.exc(), c.exc) << c.what;
        EXPECT_EQ((rig.cpu.cp0(Cause) >> 28) & 3, c.ce) << c.what;
        EXPECT_EQ(rig.cpu.cp0(EPC), 0x00400004u) << c.what;
        if (c.badva) EXPECT_EQ(rig.cpu.cp0(BadVAddr), c.badva) << c.what;
    }
}

TEST(Privilege, UserModeRunsThroughTheTlbAndCu0UnlocksCp0) {
    UserRig rig;
    rig.cpu.gpr[t3] = 0x00401000;
    rig.cpu.gpr[t4] = 99;
    rig.user({sw(t4, 0, t3), lw(t5, 0, t3), mfc0(t6, PRId)}, true);
    rig.finish();
    EXPECT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t5], 99u);
    EXPECT_EQ(rig.word(0x80041000), 99u);
    EXPECT_EQ(rig.cpu.gpr[t6], 0x0C60u);
}

// ---- interrupts, timer, power ----

TEST(Interrupt, TakenOnlyWhenEnabledAndUnmasked) {
    struct {
        uint32_t status;
        bool taken;
    } cases[] = {
        {kCU0 | 0x0401, true},    // IE, IM2
        {kCU0 | 0x0400, false},   // IE clear
        {kCU0 | 0x0801, false},   // IP2 masked
        {kCU0 | 0x0403, false},   // EXL set
    };
    for (auto& c : cases) {
        Rig rig;
        rig.cpu.set_cp0(Status, c.status);
        rig.code({addiu(t2, zero, 1)});
        rig.cpu.set_irq(2, true);
        rig.finish();
        if (c.taken) {
            ASSERT_EQ(rig.cpu.pc, kGeneralStop);
            EXPECT_EQ(rig.exc(), 0u);
            EXPECT_EQ(rig.cpu.cp0(EPC), kCode);
            EXPECT_NE(rig.cpu.cp0(Cause) & 0x400, 0u);
            EXPECT_EQ(rig.cpu.gpr[t2], 0u);
        } else {
            EXPECT_FALSE(rig.at_vector() && rig.exc() == 0);
            EXPECT_EQ(rig.cpu.gpr[t2], 1u);
        }
    }
}

// A device that raises IP3 when written, as a unit would from inside an access.
struct IrqDevice : emu::Mmio {
    emu::Cpu* cpu = nullptr;
    bool yield = false;
    uint32_t read(uint32_t, unsigned) override {
        if (yield) cpu->yield();
        return 0;
    }
    void write(uint32_t, unsigned, uint32_t v) override { cpu->set_irq(3, v != 0); }
};

TEST(Interrupt, RaisedByADeviceIsTakenAfterTheAccess) {
    Rig rig;
    IrqDevice dev;
    dev.cpu = &rig.cpu;
    rig.bus.map(0x0B000000, 0x100, &dev, "dev");
    rig.cpu.set_cp0(Status, kCU0 | 0x0801);
    rig.cpu.gpr[t1] = S(int32_t(0xAB000000));
    rig.cpu.gpr[t4] = 1;
    rig.code({sw(t4, 0, t1), addiu(t2, zero, 1), addiu(t3, zero, 1)});
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4);
    EXPECT_EQ(rig.cpu.gpr[t2], 0u);
}

// A clock event raises IP3 while the core spins in a three-instruction loop
// whose chunks may all end in the delay slot: the interrupt must still be
// taken within a few instructions, whatever the phase.
// A device access that schedules an event a few cycles on (a timer armed
// by a register write) has it fire on its cycle, in the middle of a stretch.
TEST(Interrupt, EventScheduledByADeviceFiresOnItsCycle) {
    struct TimerDevice : emu::Mmio {
        emu::Clock* clock;
        int ev;
        uint32_t read(uint32_t, unsigned) override { return 0; }
        void write(uint32_t, unsigned, uint32_t v) override { clock->schedule(ev, clock->now + v); }
    };
    for (uint32_t delay : {1u, 2u, 5u, 6u}) {
        SCOPED_TRACE(delay);
        Rig rig;
        TimerDevice dev;
        dev.clock = &rig.clock;
        dev.ev = rig.clock.add_event([&] { rig.cpu.set_irq(3, true); });
        rig.bus.map(0x0B000000, 0x100, &dev, "dev");
        rig.cpu.set_cp0(Status, kCU0 | 0x0801);
        rig.cpu.gpr[t1] = S(int32_t(0xAB000000));
        rig.cpu.gpr[t4] = delay;
        rig.code({sw(t4, 0, t1), addiu(t2, t2, 1), addiu(t2, t2, 1), addiu(t2, t2, 1),
                  addiu(t2, t2, 1), addiu(t2, t2, 1), addiu(t2, t2, 1), addiu(t2, t2, 1)});
        rig.finish();
        ASSERT_EQ(rig.cpu.pc, kGeneralStop);
        // The store ran at cycle 0, the event is due at `delay`: that many
        // instructions have run, the store included.
        EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4 * delay);
        EXPECT_EQ(rig.cpu.gpr[t2], delay - 1);
    }
}

TEST(Interrupt, EventDuringASpinLoopIsTakenInEveryPhase) {
    for (uint64_t when = 1000; when < 1012; ++when) {
        Rig rig;
        rig.cpu.set_cp0(Status, kCU0 | 0x0801);
        rig.cpu.gpr[t1] = S(int32_t(kData));
        // 1: lw t2,0(t1); beq t2,zero,1b; nop
        rig.code({lw(t2, 0, t1), beq(t2, zero, -2), 0});
        int ev = rig.clock.add_event([&] { rig.cpu.set_irq(3, true); });
        rig.clock.schedule(ev, when);
        emu::Stop s = rig.cpu.run(3 * 737280);
        ASSERT_EQ(s, emu::Stop::Hibernate) << "event at " << when;
        ASSERT_EQ(rig.cpu.pc, kGeneralStop) << "event at " << when;
        EXPECT_LE(rig.clock.now, when + 4) << "event at " << when;
    }
}

// How a run of a loop ended, to compare a run in pieces with a stepped one.
struct LoopEnd {
    uint64_t now, ahead;
    uint32_t pc, epc, cause, word;
    std::vector<uint64_t> gpr;
    uint64_t reads = 0, writes = 0;
};

// At cycle `when` an event writes value to the word at va and raises IP3.
void at_cycle(Rig& rig, uint64_t when, uint32_t va, uint32_t value) {
    const int ev = rig.clock.add_event([&rig, va, value] {
        rig.bus.poke(va & 0x1FFFFFFF, &value, 4);
        rig.cpu.set_irq(3, true);
    });
    rig.clock.schedule(ev, when);
}

// Runs to HIBERNATE or cycle limit, one instruction at a time or in pieces
// as long as piece() says, so that stretches end anywhere.
LoopEnd run_loop(Rig& rig, uint64_t limit, bool stepped, const std::function<uint64_t()>& piece) {
    if (stepped) {
        while (rig.clock.now < limit && rig.cpu.step() != emu::Stop::Hibernate) {}
    } else {
        while (rig.clock.now < limit &&
               rig.cpu.run(std::min(rig.clock.now + piece(), limit)) != emu::Stop::Hibernate) {}
    }
    return LoopEnd{rig.clock.now, rig.cpu.fast_forwarded, rig.cpu.pc, rig.cpu.cp0(EPC), rig.cpu.cp0(Cause),
                   rig.word(kData + 8), std::vector<uint64_t>(rig.cpu.gpr, rig.cpu.gpr + 32)};
}

void expect_same_end(const LoopEnd& a, const LoopEnd& stepped) {
    EXPECT_EQ(a.now, stepped.now);
    EXPECT_EQ(a.pc, stepped.pc);
    EXPECT_EQ(a.epc, stepped.epc);
    EXPECT_EQ(a.cause, stepped.cause);
    EXPECT_EQ(a.gpr, stepped.gpr);
    EXPECT_EQ(a.word, stepped.word);
    EXPECT_EQ(a.reads, stepped.reads);
    EXPECT_EQ(a.writes, stepped.writes);
    EXPECT_EQ(stepped.ahead, 0u);
}

// Loops the core runs many turns at once end exactly where running them
// one instruction at a time ends: same cycle, same registers, the interrupt
// taken on the same instruction (branch or delay slot), and a poll loop sees
// RAM changed by an event at once. So do the loops it must not run ahead:
// one that counts, one whose turn reaches a device (each access is seen)
// or stores, and one whose load would fault. Without the interrupt the
// event's write ends the waits, on the same instruction.
TEST(Interrupt, FastForwardedLoopsEndExactlyAsSteppedOnes) {
    struct Case {
        const char* name;
        std::vector<uint32_t> loop;
        uint64_t t0;  // initial t0
        int ahead;    // 1: runs turns at once (given 1000 cycles), 0: never
    } cases[] = {
        {"j .", {j(kCode), nop}, 0, 1},
        {"b .", {beq(zero, zero, -1), nop}, 0, 1},
        {"bnez, nop", {bne(t0, zero, -1), nop}, 5, 1},
        {"delay loop", {bne(t0, zero, -1), addiu(t0, t0, -1)}, 30000, 1},
        {"delay loop, 64-bit value", {bne(t0, zero, -1), addiu(t0, t0, -1)}, 0x100000005ull, -1},
        {"poll beq", {lw(t2, 0, t1), beq(t2, zero, -2), nop}, 0, 1},
        {"poll bne", {lw(t2, 0, t1), bne(t2, t3, -2), nop}, 0, 1},
        // while (jiffies - start < 1) and while ((long)(timeout - jiffies) > 0)
        {"jiffies wait", {lw(at, 0, t1), subu(at, at, t6), sltiu(at, at, 1), bne(at, zero, -4), nop}, 0, 1},
        {"jiffies timeout", {lw(t2, 0, t1), subu(t2, t3, t2), bgtz(t2, -3), nop}, 0, 1},
        {"wait, work in the slot", {lw(t2, 0, t1), sll(t4, t2, 2), beq(t4, zero, -3), or_(t7, t4, t3)}, 0, 1},
        {"counter", {addiu(t0, t0, -1), nop, nop, bne(t0, zero, -4), nop}, 20000, 0},
        {"counter by a register", {addu(t0, t0, t3), sltiu(at, t0, 20000), nop, bne(at, zero, -4), nop}, 0, 0},
        {"device load", {lw(t2, 0, t8), lw(t4, 0, t1), or_(t2, t2, t4), beq(t2, zero, -4), nop}, 0, 0},
        {"device store", {sw(zero, 0, t8), lw(t2, 0, t1), beq(t2, zero, -3), nop}, 0, 0},
        {"store to RAM", {lw(t2, 0, t1), sw(t2, 8, t1), beq(t2, zero, -3), nop}, 0, 0},
        // Entered at the branch: the first load of the loop faults.
        {"misaligned load", {beq(zero, zero, 3), addiu(at, zero, 1), lw(t2, 2, t1), sltiu(at, t2, 1),
                             bne(at, zero, -3), nop}, 0, 0},
        {"unmapped load", {beq(zero, zero, 3), addiu(at, zero, 1), lw(t2, 0, t9), sltiu(at, t2, 1),
                           bne(at, zero, -3), nop}, 0, 0},
    };
    struct Counter : emu::Mmio {
        uint64_t reads = 0, writes = 0;
        uint32_t read(uint32_t, unsigned) override {
            ++reads;
            return 0;
        }
        void write(uint32_t, unsigned, uint32_t) override { ++writes; }
    };
    auto go = [](const Case& k, uint64_t when, bool irq, bool stepped) {
        Rig rig;
        Counter dev;
        rig.bus.map(0x0B000000, 0x100, &dev, "counter");
        rig.cpu.set_cp0(Status, kCU0 | (irq ? 0x0801 : 0));
        rig.cpu.gpr[t0] = k.t0;
        rig.cpu.gpr[t1] = S(int32_t(kData));
        rig.cpu.gpr[t3] = 1;  // the word "poll bne" waits for
        rig.cpu.gpr[t8] = S(int32_t(0xAB000000));
        rig.cpu.gpr[t9] = 0x00400000;
        std::vector<uint32_t> code = k.loop;
        code.push_back(addiu(t5, zero, 1));
        rig.code(code);
        at_cycle(rig, when, kData, 1);  // ends the waits
        LoopEnd end = run_loop(rig, 400000, stepped, [] { return 7919; });
        end.reads = dev.reads;
        end.writes = dev.writes;
        return end;
    };
    for (const Case& k : cases) {
        for (uint64_t when : {3u, 1000u, 1001u, 1002u, 59999u, 60000u, 60001u, 300001u}) {
            for (bool irq : {true, false}) {
                SCOPED_TRACE(std::string(k.name) + ", event at " + std::to_string(when) +
                             (irq ? ", interrupt" : ", no interrupt"));
                const LoopEnd a = go(k, when, irq, false);
                expect_same_end(a, go(k, when, irq, true));
                if (k.ahead == 0) EXPECT_EQ(a.ahead, 0u);
                if (k.ahead == 1 && when >= 1000) EXPECT_GT(a.ahead, 0u);
            }
        }
    }
}

// Seeded random short loops of register arithmetic and loads from the words
// an event rewrites, back from any of the six branches, run in pieces and
// stepped: wherever the core runs turns at once, its check of a turn agrees
// with the handlers (and it does so in a good share of them).
TEST(Interrupt, RandomShortLoopsEndAsSteppedOnes) {
    std::mt19937 g(2126);
    const unsigned regs[] = {at, t0, t2, t3, t4, t6};  // t1 holds the words' address
    auto reg = [&] { return regs[g() % 6]; };
    auto op = [&]() -> uint32_t {
        const unsigned d = reg(), a = reg(), b = reg();
        switch (g() % 16) {
        case 0: case 1: return lw(d, int32_t(4 * (g() % 4)), t1);
        case 2: return lbu(d, int32_t(g() % 16), t1);
        case 3: return lh(d, int32_t(2 * (g() % 8)), t1);
        case 4: return addu(d, a, b);
        case 5: return subu(d, a, b);
        case 6: return sltiu(d, a, int32_t(g() % 4));
        case 7: return slti(d, a, int32_t(g() % 4) - 1);
        case 8: return (g() & 1) ? sll(d, a, g() % 32) : (g() & 1) ? srl(d, a, g() % 32) : sra(d, a, g() % 32);
        case 9: return (g() & 1) ? andi(d, a, g() & 0xFFFF) : ori(d, a, g() & 0xFFFF);
        case 10: return (g() & 1) ? slt(d, a, b) : sltu(d, a, b);
        case 11: return (g() & 1) ? lui(d, g() & 0xFFFF) : xori(d, a, g() & 0xFFFF);
        case 12: return (g() & 1) ? nor(d, a, b) : xor_(d, a, b);
        case 13: return or_(d, a, b);
        case 14: return addiu(d, a, int32_t(g() % 3) - 1);
        default: return nop;
        }
    };
    constexpr uint64_t kLimit = 20000;
    int ahead = 0;
    for (int n = 0; n < 300; ++n) {
        std::vector<uint32_t> loop;
        const int body = 1 + int(g() % 13);
        for (int i = 0; i < body; ++i) loop.push_back(op());
        const unsigned a = reg(), b = reg();
        const int32_t back = -body - 1;
        const uint32_t branches[] = {beq(a, b, back), bne(a, b, back), blez(a, back),
                                     bgtz(a, back), bltz(a, back), bgez(a, back)};
        loop.push_back(branches[g() % 6]);
        loop.push_back(op());
        loop.push_back(addiu(t5, zero, 1));
        uint32_t words[4], init[6];
        for (uint32_t& w : words) w = (g() & 1) ? g() % 3 : g();
        for (uint32_t& v : init) v = (g() & 1) ? g() % 3 : g();
        const uint64_t when = g() % (kLimit + 5000);
        const uint32_t poked = (g() & 1) ? g() % 3 : g(), at_word = g() % 4;
        const bool irq = g() & 1;
        auto go = [&](bool stepped) {
            Rig rig;
            rig.put(kData, std::vector<uint32_t>(words, words + 4));
            rig.cpu.set_cp0(Status, kCU0 | (irq ? 0x0801 : 0));
            for (int i = 0; i < 6; ++i) rig.cpu.gpr[regs[i]] = S(int32_t(init[i]));
            rig.cpu.gpr[t1] = S(int32_t(kData));
            rig.code(loop);
            at_cycle(rig, when, kData + 4 * at_word, poked);
            return run_loop(rig, kLimit, stepped, [&] { return 1 + g() % 9000; });
        };
        SCOPED_TRACE("loop " + std::to_string(n));
        const LoopEnd x = go(false);
        expect_same_end(x, go(true));
        if (HasFailure()) return;
        if (x.ahead) ++ahead;
    }
    EXPECT_GE(ahead, 100);  // (109 now: a check that gets a turn wrong fails more)
}

TEST(Interrupt, SoftwareInterruptFromCause) {
    Rig rig;
    rig.cpu.set_cp0(Status, kCU0 | 0x0101);
    rig.cpu.gpr[t0] = 0x100;
    rig.code({mtc0(t0, Cause), addiu(t2, zero, 1)});
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4);
}

TEST(Timer, CountRunsAtHalfTheClockAndCompareRaisesIp7) {
    Rig rig;
    // A spin loop: 2 instructions per turn.
    rig.code({beq(zero, zero, -1), nop});
    const uint32_t c0 = rig.cpu.cp0(Count);
    EXPECT_EQ(rig.run(1000), emu::Stop::Budget);
    EXPECT_EQ(rig.cpu.cp0(Count) - c0, 500u);

    Rig t;
    t.cpu.set_cp0(Status, kCU0 | 0x8001);
    t.cpu.set_cp0(Count, 0);
    t.cpu.set_cp0(Compare, 50);
    t.code({beq(zero, zero, -1), nop});
    t.finish();
    ASSERT_EQ(t.cpu.pc, kGeneralStop);
    EXPECT_NE(t.cpu.cp0(Cause) & 0x8000, 0u);
    EXPECT_EQ(t.cpu.instructions(), 101u);  // 100 cycles to Count 50, then HIBERNATE
    t.cpu.set_cp0(Compare, 1000);  // writing Compare acknowledges
    EXPECT_EQ(t.cpu.cp0(Cause) & 0x8000, 0u);
}

TEST(Power, StandbyStopsUnlessAnInterruptIsPending) {
    Rig rig;
    rig.code({standby, addiu(t2, zero, 1)});
    EXPECT_EQ(rig.run(), emu::Stop::Standby);
    EXPECT_EQ(rig.cpu.pc, kCode + 4);
    EXPECT_EQ(rig.cpu.gpr[t2], 0u);
    EXPECT_FALSE(rig.cpu.interrupt_pending());

    Rig p;  // IP2 pending and unmasked, interrupts disabled: STANDBY falls through
    p.cpu.set_cp0(Status, kCU0 | 0x0400);
    p.cpu.set_irq(2, true);
    EXPECT_TRUE(p.cpu.interrupt_pending());
    p.code({suspend, addiu(t2, zero, 1)});
    p.finish();
    EXPECT_EQ(p.cpu.gpr[t2], 1u);

    Rig h;
    h.code({addiu(t2, zero, 1)});
    EXPECT_EQ(h.run(), emu::Stop::Hibernate);
    EXPECT_EQ(h.cpu.pc, kCode + 8);
}

// ---- decoded code stays coherent with RAM ----

TEST(Coherence, SelfModifyingStoreIsSeen) {
    Rig rig;
    rig.cpu.gpr[t3] = addiu(t0, t0, 100);
    rig.cpu.gpr[t4] = S(int32_t(kCode));
    rig.code({
        addiu(t0, t0, 1),    // 0: rewritten below
        bne(t1, zero, 5),    // 1: second time round: out
        nop,
        sw(t3, 0, t4),       // 3
        addiu(t1, zero, 1),  // 4
        j(kCode),            // 5
        nop,                 // 6
    });
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 101u);
}

TEST(Coherence, PokeAndRamWrittenDropDecodedCode) {
    Rig rig;
    rig.code({addiu(t0, zero, 1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 1u);
    rig.code({addiu(t0, zero, 2)});  // through Bus::poke
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 2u);
    const uint32_t w = addiu(t0, zero, 3);  // as a DMA engine would
    std::memcpy(rig.bus.ram() + (kCode & 0x1FFFFFFF), &w, 4);
    rig.bus.ram_written(kCode & 0x1FFFFFFF, 4);
    rig.cpu.pc = kCode;
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t0], 3u);
}

TEST(Coherence, CodePageWrittenAsDataStaysCorrect) {
    // Many stores into a page that also holds running code.
    Rig rig;
    rig.cpu.gpr[t4] = S(int32_t(kCode + 0x800));
    rig.cpu.gpr[t5] = 300;
    rig.code({sw(t5, 0, t4), addiu(t4, t4, 4), addiu(t5, t5, -1), bne(t5, zero, -4), nop,
              lw(t6, -4, t4)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t6], 1u);
    EXPECT_EQ(rig.word(kCode + 0x800), 300u);
}

// ---- faults and stops ----

TEST(Fault, UnclaimedAddressEndsTheRunNamingAddressAndPc) {
    Rig rig;
    rig.cpu.gpr[t1] = S(int32_t(0xB8000000));
    rig.code({nop, lw(t0, 0x10, t1)});
    EXPECT_EQ(rig.run(), emu::Stop::Fault);
    const std::string m = rig.cpu.fault_message();
    EXPECT_NE(m.find("0x18000010"), std::string::npos) << m;
    EXPECT_NE(m.find("0x80001004"), std::string::npos) << m;
    EXPECT_EQ(rig.cpu.pc, kCode + 4);
}

TEST(Fault, BusErrorExceptionWhenAsked) {
    Rig rig;
    rig.cpu.bus_error_raises = true;
    rig.cpu.gpr[t1] = S(int32_t(0xB8000000));
    rig.code({sw(t0, 0, t1)});
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 7u);
}

TEST(Fault, AboveRamReadsZeroAndDropsWrites) {
    Rig rig;  // 1 MB of RAM
    rig.cpu.gpr[t1] = S(int32_t(0xA0200000 - 16));
    rig.cpu.gpr[t2] = 0x1234A5A5;
    rig.code({sw(t2, 0, t1), lw(t3, 0, t1)});
    rig.cpu.gpr[t3] = 7;
    rig.finish();
    EXPECT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t3], 0u);
}

TEST(Fault, FetchOutsideRamAndTheResetVector) {
    Rig rig;
    rig.cpu.gpr[t1] = S(int32_t(0xA0200000));
    rig.code({jr(t1), nop});
    EXPECT_EQ(rig.run(), emu::Stop::Fault);
    EXPECT_NE(rig.cpu.fault_message().find("0xa0200000"), std::string::npos) << rig.cpu.fault_message();

    Rig r;
    r.cpu.gpr[t1] = S(int32_t(0xBFC00000));
    r.code({jr(t1), addiu(t2, zero, 1)});
    EXPECT_EQ(r.run(), emu::Stop::Reset);
    EXPECT_EQ(r.cpu.pc, 0xBFC00000u);
    EXPECT_EQ(r.cpu.gpr[t2], 1u);
}

TEST(Fault, RunawayExceptions) {
    Rig rig;
    rig.put(0x80000180, {syscall_});  // the handler itself traps, EXL stays set
    rig.code({syscall_});
    EXPECT_EQ(rig.run(), emu::Stop::Fault);
    EXPECT_NE(rig.cpu.fault_message().find("runaway"), std::string::npos);
}

TEST(Fault, InstructionFetchAddressError) {
    Rig rig;
    rig.cpu.gpr[t1] = S(int32_t(kCode + 2));
    rig.code({jr(t1), nop});
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 4u);
    EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 2);
    EXPECT_EQ(rig.cpu.cp0(BadVAddr), kCode + 2);
}

// ---- run loop, debugger ----

TEST(RunLoop, BudgetYieldAndEventsAreExact) {
    Rig rig;
    rig.code({beq(zero, zero, -1), nop});
    EXPECT_EQ(rig.cpu.run(1001), emu::Stop::Budget);  // ends between branch and slot
    EXPECT_EQ(rig.clock.now, 1001u);
    EXPECT_EQ(rig.cpu.pc, kCode + 4);
    EXPECT_EQ(rig.cpu.run(1002), emu::Stop::Budget);
    EXPECT_EQ(rig.cpu.pc, kCode);
    EXPECT_EQ(rig.cpu.instructions(), 1002u);

    uint64_t fired_at = 0;
    int ev = rig.clock.add_event([&] { fired_at = rig.clock.now; });
    rig.clock.schedule(ev, 1500);
    EXPECT_EQ(rig.cpu.run(3000), emu::Stop::Budget);
    EXPECT_EQ(fired_at, 1500u);

    Rig y;
    IrqDevice dev;
    dev.cpu = &y.cpu;
    dev.yield = true;
    y.bus.map(0x0B000000, 0x100, &dev, "dev");
    y.cpu.gpr[t1] = S(int32_t(0xAB000000));
    y.code({lw(t0, 0, t1), addiu(t2, zero, 1)});
    EXPECT_EQ(y.run(), emu::Stop::Yield);
    EXPECT_EQ(y.cpu.pc, kCode + 4);
    EXPECT_EQ(y.cpu.instructions(), 1u);
}

// Straight-line code is charged a block at a time; a run that ends inside
// a block (on any of its instructions, on a branch or between it and its
// slot, after a likely branch that skips its slot, at the page's end) stops
// exactly there, like stepping does.
TEST(RunLoop, BudgetsEndingAnywhereInABlock) {
    // Round the loop until t0 is 60, then the same loop for ever at the end
    // of a page, its likely branch in the page's last word.
    std::vector<uint32_t> prog = {
        addiu(t0, t0, 1), addiu(t1, t1, 2), sw(t0, 0, t2), lw(t3, 0, t2), addu(t4, t4, t3),
        bnel(t0, t5, 2),   // taken but once (t0 == t5: its slot is skipped)
        addiu(t6, t6, 1),  // the likely branch's slot
        addiu(t7, t7, 1),
        bne(t0, t9, -9), addiu(t8, t8, 1),
        j(0x80004FE8), nop,
    };
    auto rig_for = [&](Rig& r) {
        r.cpu.gpr[t0] = 30;
        r.cpu.gpr[t2] = S(int32_t(kData));
        r.cpu.gpr[t5] = 70;
        r.cpu.gpr[t9] = 60;
        r.code(prog);
        std::vector<uint32_t> tail(prog.begin(), prog.begin() + 10);
        tail[8] = beq(zero, zero, -9);
        r.put(0x80004FE8, tail);
    };
    Rig ref;
    rig_for(ref);
    std::vector<std::vector<uint64_t>> states;
    auto snap = [](Rig& r) {
        std::vector<uint64_t> v(r.cpu.gpr, r.cpu.gpr + 32);
        v.push_back(r.cpu.pc);
        v.push_back(r.clock.now);
        return v;
    };
    for (int i = 0; i < 900; ++i) {
        ASSERT_EQ(ref.cpu.step(), emu::Stop::Break);
        states.push_back(snap(ref));
    }
    ASSERT_GT(ref.cpu.gpr[t0], 70u);  // both loops ran, the second past t0 == t5
    for (uint64_t piece = 1; piece <= 23; ++piece) {
        SCOPED_TRACE(piece);
        Rig rig;
        rig_for(rig);
        while (rig.clock.now + piece <= 900) {
            ASSERT_EQ(rig.run(piece), emu::Stop::Budget);
            ASSERT_EQ(snap(rig), states[rig.clock.now - 1]) << "after " << rig.clock.now;
        }
    }
}

TEST(RunLoop, SameProgramSameCounts) {
    auto once = [] {
        Rig rig;
        rig.cpu.gpr[t0] = 1000;
        rig.cpu.gpr[t1] = S(int32_t(kData));
        rig.code({sw(t0, 0, t1), lw(t2, 0, t1), addiu(t0, t0, -1), bne(t0, zero, -4), nop});
        rig.finish();
        return std::make_pair(rig.cpu.instructions(), rig.cpu.cp0(Count));
    };
    auto a = once(), b = once();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.first, 5001u);  // 1000 turns of 5, then HIBERNATE
}

TEST(Debugger, BreakpointsAndSingleStep) {
    Rig rig;
    rig.code({addiu(t0, zero, 1), addiu(t1, zero, 2), addiu(t2, zero, 3), addiu(t3, zero, 4)});
    rig.cpu.add_breakpoint(kCode + 8);
    EXPECT_EQ(rig.run(), emu::Stop::Break);
    EXPECT_EQ(rig.cpu.pc, kCode + 8);
    EXPECT_EQ(rig.cpu.gpr[t1], 2u);
    EXPECT_EQ(rig.cpu.gpr[t2], 0u);
    EXPECT_EQ(rig.cpu.step(), emu::Stop::Break);
    EXPECT_EQ(rig.cpu.pc, kCode + 12);
    EXPECT_EQ(rig.cpu.gpr[t2], 3u);
    rig.cpu.remove_breakpoint(kCode + 8);
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t3], 4u);

    Rig br;  // stepping a branch stops in its delay slot
    br.code({beq(zero, zero, 2), addiu(t0, zero, 5), nop, addiu(t1, zero, 6)});
    EXPECT_EQ(br.cpu.step(), emu::Stop::Break);
    EXPECT_EQ(br.cpu.pc, kCode + 4);
    EXPECT_EQ(br.cpu.step(), emu::Stop::Break);
    EXPECT_EQ(br.cpu.pc, kCode + 12);
    EXPECT_EQ(br.cpu.gpr[t0], 5u);
    EXPECT_EQ(br.cpu.instructions(), 2u);

    Rig again;  // resuming at a breakpoint runs it
    again.code({addiu(t0, t0, 1), beq(zero, zero, -2), nop});
    again.cpu.add_breakpoint(kCode);
    EXPECT_EQ(again.run(), emu::Stop::Break);
    EXPECT_EQ(again.cpu.gpr[t0], 0u);
    EXPECT_EQ(again.run(), emu::Stop::Break);
    EXPECT_EQ(again.cpu.gpr[t0], 1u);
    EXPECT_EQ(again.cpu.pc, kCode);
}

// A breakpoint in a mapped segment is looked for before every instruction
// outside kseg0/kseg1 only: kernel code runs whole stretches (its waits at
// once) until it leaves for mapped code, where it stops on the word. The
// translator is held while such a breakpoint is set, and back after.
TEST(Debugger, MappedBreakpointLetsKernelCodeRun) {
    for (emu::Cpu::Engine engine : {emu::Cpu::Engine::Interp, emu::Cpu::Engine::Jit}) {
        Rig rig;
        rig.cpu.set_engine(engine);
        rig.tlb(0, 0x00400000, lo(0x40000), lo(0x41000));
        rig.put(0x80040000, {addiu(t2, zero, 1), addiu(t3, zero, 2), hibernate});
        rig.cpu.gpr[t0] = 50000;
        rig.cpu.gpr[t4] = 0x00400000;
        rig.code({bne(t0, zero, -1), addiu(t0, t0, -1), jr(t4), nop});
        rig.cpu.add_breakpoint(0x00400004);
        const uint64_t from = rig.cpu.instructions();
        ASSERT_EQ(rig.run(1000000), emu::Stop::Break);
        EXPECT_EQ(rig.cpu.pc, 0x00400004u);
        EXPECT_EQ(rig.cpu.gpr[t2], 1u);
        EXPECT_EQ(rig.cpu.gpr[t3], 0u);
        EXPECT_EQ(rig.cpu.instructions() - from, 2 * 50001u + 2 + 1);
        EXPECT_GT(rig.cpu.fast_forwarded, 0u);
        EXPECT_EQ(rig.cpu.engine(), engine);
        rig.cpu.remove_breakpoint(0x00400004);
        EXPECT_EQ(rig.cpu.engine(), engine);
        rig.finish();
        EXPECT_EQ(rig.cpu.gpr[t3], 2u);
    }
}

}  // namespace

namespace {

// Breakpoints in kseg0 live in the decoded ops: they are hit on every turn
// of a loop (the delay loop is not run ahead past them), on code decoded
// before they were set and on code rewritten after, not through the kseg1
// alias; and gone once removed. One in a mapped segment still stops.
TEST(Debugger, BreakpointsInDecodedCode) {
    Rig loop;
    loop.cpu.gpr[t1] = 3;
    loop.code({addiu(t0, t0, 1), bne(t0, t1, -2), nop});
    EXPECT_EQ(loop.run(), emu::Stop::Hibernate);  // decoded, then broken into
    loop.cpu.gpr[t0] = 0;
    loop.cpu.pc = kCode;
    loop.cpu.add_breakpoint(kCode);
    for (uint64_t turn = 0; turn < 3; ++turn) {
        ASSERT_EQ(loop.run(), emu::Stop::Break);
        EXPECT_EQ(loop.cpu.pc, kCode);
        EXPECT_EQ(loop.cpu.gpr[t0], turn);
    }
    loop.cpu.remove_breakpoint(kCode);
    loop.finish();
    EXPECT_EQ(loop.cpu.gpr[t0], 3u);

    Rig delay;
    delay.cpu.gpr[t0] = 1000;
    delay.code({bne(t0, zero, -1), addiu(t0, t0, -1)});
    delay.cpu.add_breakpoint(kCode);
    for (uint64_t left = 1000; left > 995; --left) {
        ASSERT_EQ(delay.run(), emu::Stop::Break);
        EXPECT_EQ(delay.cpu.gpr[t0], left);
    }

    // Nor is a wait on RAM: a breakpoint on any word of it, or a watchpoint
    // on the word it reads, stops every turn.
    for (uint32_t at_word : {0u, 4u, 12u}) {
        Rig wait;
        wait.cpu.gpr[t1] = S(int32_t(kData));
        wait.code({lw(at, 0, t1), subu(at, at, t6), sltiu(at, at, 1), bne(at, zero, -4), nop});
        EXPECT_EQ(wait.run(100000), emu::Stop::Budget);
        EXPECT_EQ(wait.cpu.instructions(), 100000u);
        wait.cpu.add_breakpoint(kCode + at_word);
        for (int turn = 0; turn < 3; ++turn) {
            const uint64_t before = wait.cpu.instructions();
            ASSERT_EQ(wait.run(), emu::Stop::Break);
            EXPECT_EQ(wait.cpu.pc, kCode + at_word);
            if (turn) EXPECT_EQ(wait.cpu.instructions() - before, 5u);
        }
        wait.cpu.remove_breakpoint(kCode + at_word);
        wait.cpu.add_watchpoint(kData, 4, emu::Cpu::kWatchRead);
        for (int turn = 0; turn < 3; ++turn) {
            const uint64_t before = wait.cpu.instructions();
            ASSERT_EQ(wait.run(), emu::Stop::Break);
            ASSERT_NE(wait.cpu.watch_hit(), nullptr);
            EXPECT_EQ(wait.cpu.pc, kCode + 4);
            if (turn) EXPECT_EQ(wait.cpu.instructions() - before, 5u);
        }
    }

    Rig alias;
    alias.code({addiu(t0, zero, 1), addiu(t1, zero, 2)});
    alias.cpu.add_breakpoint(kCode + 4);
    alias.cpu.pc = kCode | 0x20000000;  // the same words through kseg1
    alias.finish();
    EXPECT_EQ(alias.cpu.gpr[t1], 2u);
    alias.cpu.pc = kCode;
    EXPECT_EQ(alias.run(), emu::Stop::Break);
    EXPECT_EQ(alias.cpu.pc, kCode + 4);
    alias.put(kCode + 4, {addiu(t1, zero, 7)});  // rewritten under the breakpoint
    alias.cpu.pc = kCode;
    EXPECT_EQ(alias.run(), emu::Stop::Break);
    EXPECT_EQ(alias.cpu.pc, kCode + 4);
    alias.finish();
    EXPECT_EQ(alias.cpu.gpr[t1], 7u);

    Rig mapped;
    mapped.tlb(0, 0x00400000, lo(0x40000), lo(0x41000));
    mapped.put(0x80040000, {addiu(t0, zero, 1), addiu(t1, zero, 2), hibernate});
    mapped.cpu.add_breakpoint(0x00400004);
    mapped.cpu.pc = 0x00400000;
    EXPECT_EQ(mapped.run(), emu::Stop::Break);
    EXPECT_EQ(mapped.cpu.pc, 0x00400004u);
    EXPECT_EQ(mapped.cpu.gpr[t1], 0u);
}

}  // namespace
