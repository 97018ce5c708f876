// The interpreter and the translator on the same seeded random programs: the
// same registers, CP0 state, memory, counts and stops after every slice of a
// run cut at random budgets. Programs are uniform words or words biased to
// valid encodings (ALU, loads and stores near live data, branches, CP0,
// TLB, CACHE, ERET, STANDBY, device addresses).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "cpu/cpu.h"

namespace {

constexpr uint32_t kRam = 128u << 10;
constexpr uint32_t kCode = 0x80001000;
constexpr int kWords = 1536;  // two pages: jumps and returns cross between them

struct Machine {
    emu::Bus bus{kRam};
    emu::Clock clock{73728000};
    emu::Cpu cpu{bus, clock};
};

uint32_t biased(std::mt19937& g) {
    auto r = [&](uint32_t n) { return uint32_t(g() % n); };
    auto reg = [&] { return r(4) ? 8 + r(8) : r(32); };  // mostly t0..t7
    const uint32_t rs = reg(), rt = reg(), rd = reg(), sa = r(32);
    const uint32_t imm = r(3) ? (r(64) * 4 - 128) & 0xFFFF : g() & 0xFFFF;
    auto R = [&](uint32_t fn) { return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn; };
    auto I = [&](uint32_t op) { return (op << 26) | (rs << 21) | (rt << 16) | imm; };
    static const uint32_t alu_fn[] = {0x00, 0x02, 0x03, 0x04, 0x06, 0x07, 0x10, 0x11, 0x12, 0x13,
                                      0x14, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
                                      0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A,
                                      0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x38, 0x3A, 0x3B, 0x3C, 0x3E,
                                      0x3F, 0x30, 0x34, 0x36, 0x0C, 0x0D, 0x08, 0x09};
    static const uint32_t imm_op[] = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25};
    static const uint32_t mem_op[] = {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 46, 26, 27, 44, 45, 55, 63};
    static const uint32_t br_op[] = {1, 4, 5, 6, 7, 20, 21, 22, 23};
    switch (r(16)) {
    case 0: case 1: case 2: case 3: case 4:
        return R(alu_fn[r(sizeof alu_fn / 4)]);
    case 5: case 6: case 7:
        return I(imm_op[r(sizeof imm_op / 4)]);
    case 8: case 9: case 10:
        // Base registers t0..t3 point at RAM data, t4 at a device, see setup.
        return (mem_op[r(sizeof mem_op / 4)] << 26) | ((8 + r(5)) << 21) | (rt << 16) | (r(32) * (1u << r(3)) & 0xFFFF);
    case 11: case 12: {
        const uint32_t op = br_op[r(sizeof br_op / 4)];
        const uint32_t off = (r(24) - 12) & 0xFFFF;
        uint32_t w = (op << 26) | (rs << 21) | (rt << 16) | off;
        if (op == 1) w = (w & ~(31u << 16)) | (uint32_t(r(4) | (r(2) << 4)) << 16);
        return w;
    }
    case 13: {  // CP0
        static const uint32_t co[] = {0x42000001, 0x42000002, 0x42000006, 0x42000008, 0x42000018,
                                      0x42000021, 0x42000022, 0x42000023};
        if (r(2)) return co[r(8)];
        const uint32_t cr = r(3) ? (r(2) ? 12 : 13) : r(32);
        return (0x10u << 26) | ((r(2) ? 0u : 4u) << 21) | (rt << 16) | (cr << 11);
    }
    case 14: return (47u << 26) | ((8 + r(4)) << 21) | (r(32) << 16) | (imm & 0xFFFF);  // cache
    case 15:  // j / jal anywhere in kseg0, mostly past the end of RAM
        if (r(4) == 0) return (2u + r(2)) << 26 | (g() & 0x03FFFFFF);
        [[fallthrough]];
    default: return (2u + r(2)) << 26 | ((kCode >> 2) + r(kWords)) % (1u << 26);  // j / jal
    }
}

// A loop of five words that waits on a word of RAM with some arithmetic
// on it, as a kernel waits on jiffies: a load, an ALU step, a compare and
// a branch back to the load with its slot. Its registers are drawn from
// few, so that some loops carry a register from turn to turn and some
// do the same thing at every turn.
void wait_loop(std::mt19937& g, uint32_t* at) {
    auto r = [&](uint32_t n) { return uint32_t(g() % n); };
    auto reg = [&] { return 8 + r(6); };
    static const uint32_t alu_fn[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x2B};
    const uint32_t a = reg(), b = reg(), c = reg(), d = reg();
    at[0] = (35u << 26) | ((8 + r(4)) << 21) | (a << 16) | (r(64) * 4);          // lw a, off(t0..t3)
    at[1] = (a << 21) | (c << 16) | (b << 11) | alu_fn[r(6)];                     // op b, a, c
    at[2] = (11u << 26) | (b << 21) | (d << 16) | (r(2) ? r(16) : 0x8000 + r(16));  // sltiu d, b, imm
    at[3] = ((r(2) ? 5u : 4u) << 26) | (d << 21) | (0xFFFCu);                     // bnez/beqz d, at[0]
    at[4] = r(2) ? 0 : (b << 21) | (c << 16) | (reg() << 11) | alu_fn[r(6)];       // slot: nop or op
}

// Loads or stores of one size off one base register, as a stack frame's
// saves and restores or a block copy: the base set to an aligned word of
// the data (now and then near the end of a page, so that the accesses
// cross into the next one, now and then misaligned), sometimes changed
// between them. 2 + 2 to 5 words.
void mem_group(std::mt19937& g, uint32_t* at) {
    auto r = [&](uint32_t n) { return uint32_t(g() % n); };
    static const uint32_t ops[][2] = {{32, 0}, {40, 0}, {33, 1}, {41, 1}, {35, 2}, {43, 2}, {55, 3}, {63, 3}};
    const uint32_t base = 8 + r(4), pick = r(8), op = ops[pick][0], size = 1u << ops[pick][1];
    const uint32_t spot = r(3) ? 0x4000 + r(0x1800) * 8 : 0x4FC0 + r(16) * 4 + r(2);
    at[0] = (15u << 26) | (base << 16) | 0x8000;                 // lui base, 0x8000
    at[1] = (13u << 26) | (base << 21) | (base << 16) | spot;    // ori base, base, spot
    const int n = 2 + int(r(4));
    for (int k = 0; k < n; ++k) {
        const uint32_t rt = 8 + r(8);
        at[2 + k] = r(6) ? (op << 26) | (base << 21) | (rt << 16) | (r(16) * size)
                         : (9u << 26) | (base << 21) | (base << 16) | (r(2) ? 0 : 8);  // addiu base, base, 0/8
    }
}

// Registers, Status, Compare and pc as a pass over the program starts.
void start(Machine& m, std::mt19937& g, uint32_t seed) {
    for (int i = 1; i < 32; ++i) m.cpu.gpr[i] = uint64_t(int64_t(int32_t(g())));
    for (int i = 8; i < 12; ++i) m.cpu.gpr[i] = 0xFFFFFFFF80000000ull + 0x4000 + (g() % 0x1B000);
    m.cpu.gpr[12] = 0xFFFFFFFFAC000000ull;  // no device there: a fault or a bus error
    m.cpu.set_cp0(12, 0x10000000u | ((seed & 2) ? 0xFF01u : 0u));
    m.cpu.set_cp0(11, 3000 + seed % 5000);
    m.cpu.pc = kCode;
}

// RAM is data (drawn from a generator seeded with the seed), then the
// program; the registers are drawn from g, that generator after the data.
void setup(Machine& m, const std::vector<uint32_t>& prog, const std::vector<uint32_t>& data, std::mt19937 g,
           uint32_t seed, bool jit) {
    m.cpu.set_jit_warm(1);
    ASSERT_TRUE(m.cpu.set_engine(jit ? emu::Cpu::Engine::Jit : emu::Cpu::Engine::Interp));
    ASSERT_TRUE(m.bus.poke(0, data.data(), kRam));
    // Both vectors run on into the program (eret and friends included).
    ASSERT_TRUE(m.bus.poke(0, prog.data(), 0x200));
    ASSERT_TRUE(m.bus.poke(kCode & 0x1FFFFFFF, prog.data(), uint32_t(prog.size() * 4)));
    m.cpu.bus_error_raises = seed & 1;
    start(m, g, seed);
}

::testing::AssertionResult same_memory(Machine& a, Machine& b) {
    std::vector<uint8_t> ma(kRam), mb(kRam);
    a.bus.peek(0, ma.data(), kRam);
    b.bus.peek(0, mb.data(), kRam);
    if (ma != mb) return ::testing::AssertionFailure() << "memory";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same(Machine& a, Machine& b) {
    if (a.cpu.pc != b.cpu.pc) return ::testing::AssertionFailure() << "pc " << std::hex << a.cpu.pc << " vs " << b.cpu.pc;
    for (int i = 0; i < 32; ++i)
        if (a.cpu.gpr[i] != b.cpu.gpr[i])
            return ::testing::AssertionFailure() << "r" << i << " " << std::hex << a.cpu.gpr[i] << " vs " << b.cpu.gpr[i];
    if (a.cpu.hi != b.cpu.hi || a.cpu.lo != b.cpu.lo) return ::testing::AssertionFailure() << "hi/lo";
    for (int i = 0; i < 32; ++i)
        if (a.cpu.cp0(i) != b.cpu.cp0(i)) return ::testing::AssertionFailure() << "cp0 " << i;
    if (a.cpu.instructions() != b.cpu.instructions() || a.clock.now != b.clock.now)
        return ::testing::AssertionFailure() << "count " << a.cpu.instructions() << " vs " << b.cpu.instructions();
    if (a.cpu.exception_count != b.cpu.exception_count) return ::testing::AssertionFailure() << "exceptions";
    if (a.cpu.fault_message() != b.cpu.fault_message()) return ::testing::AssertionFailure() << "fault";
    return ::testing::AssertionSuccess();
}

uint64_t g_runs = 0, g_insns = 0;

// data: the RAM both machines start with; g: the draws after it.
void compare(uint32_t seed, bool uniform, const std::vector<uint32_t>& data, const std::mt19937& gd) {
    std::mt19937 g(seed * 2654435761u + (uniform ? 1 : 0));
    std::vector<uint32_t> prog(kWords);
    for (auto& w : prog) w = uniform ? uint32_t(g()) : biased(g);
    if (!uniform) {
        for (int n = 0; n < 24; ++n) wait_loop(g, &prog[g() % (kWords - 5)]);
        for (int n = 0; n < 48; ++n) mem_group(g, &prog[g() % (kWords - 7)]);
        // Returns, so that the calls above come back (and the exits of
        // computed jumps find their runs again).
        for (int n = 0; n < 32; ++n) prog[g() % kWords] = 0x03E00008;  // jr ra
    }
    Machine a, b;
    setup(a, prog, data, gd, seed, false);
    setup(b, prog, data, gd, seed, true);
    std::mt19937 cut(seed);
    // Code is translated once it has run before: a second pass over the
    // program, from fresh registers, runs much of it translated.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass) {
            std::mt19937 ga(seed + 7), gb(seed + 7);
            start(a, ga, seed);
            start(b, gb, seed);
        }
        for (int slice = 0; slice < 40; ++slice) {
            const uint64_t budget = 1 + cut() % (slice & 1 ? 7 : 400);
            const bool step = cut() % 8 == 0;
            const emu::Stop sa = step ? a.cpu.step() : a.cpu.run(a.clock.now + budget);
            const emu::Stop sb = step ? b.cpu.step() : b.cpu.run(b.clock.now + budget);
            ASSERT_EQ(int(sa), int(sb)) << "seed " << seed << " pass " << pass << " slice " << slice;
            ASSERT_TRUE(same(a, b)) << "seed " << seed << " pass " << pass << " slice " << slice
                                    << (uniform ? " uniform" : " biased");
            if (sa == emu::Stop::Fault || sa == emu::Stop::Reset || sa == emu::Stop::Hibernate) break;
            // Another run may still write code under a translation.
            if (slice == 20) {
                const uint32_t w = prog[cut() % kWords], at = (kCode & 0x1FFFFFFF) + 4 * (cut() % kWords);
                ASSERT_TRUE(a.bus.poke(at, &w, 4));
                ASSERT_TRUE(b.bus.poke(at, &w, 4));
            }
        }
    }
    ASSERT_TRUE(same_memory(a, b)) << "seed " << seed;
    g_runs += b.cpu.translated_runs();
    g_insns += b.cpu.instructions();
}

TEST(CpuEngines, SameMachineOnRandomPrograms) {
    if (!emu::Cpu::jit_available()) GTEST_SKIP() << "no translator on this host";
    std::vector<uint32_t> data(kRam / 4);
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        std::mt19937 gd(seed);  // the same RAM for the seed's two programs
        for (auto& w : data) w = uint32_t(gd());
        compare(seed, false, data, gd);
        compare(seed, true, data, gd);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The programs must reach the translator, not only the interpreter.
    EXPECT_GT(g_runs, 1000u);
    std::printf("%llu translated runs, %llu instructions\n", (unsigned long long)g_runs,
                (unsigned long long)g_insns);
}

}  // namespace

namespace {

// A loop of register-only code and a store, run once so that it is
// translated, then again with a breakpoint or a watchpoint in its middle.
void run_loop_with(bool jit, bool watch, uint64_t& at, uint32_t& pc) {
    Machine m;
    ASSERT_TRUE(m.cpu.set_engine(jit ? emu::Cpu::Engine::Jit : emu::Cpu::Engine::Interp));
    const uint32_t code[] = {
        0x24080064,  // li t0, 100
        0x25290003,  // 1: addiu t1, t1, 3
        0x01495026,  // xor t2, t2, t1
        0x000a5880,  // sll t3, t2, 2
        0xae0b0000,  // sw t3, 0(s0)
        0x2508ffff,  // addiu t0, t0, -1
        0x1500fffa,  // bnez t0, 1b
        0x00000000,  // nop
        0x42000023,  // hibernate
    };
    ASSERT_TRUE(m.bus.poke(kCode & 0x1FFFFFFF, code, sizeof code));
    m.cpu.set_cp0(12, 0x10000000u);
    m.cpu.gpr[16] = 0xFFFFFFFF80008000ull;  // s0
    m.cpu.pc = kCode;
    ASSERT_EQ(m.cpu.run(m.clock.now + 10000), emu::Stop::Hibernate);
    if (watch)
        m.cpu.add_watchpoint(0x80008000, 4, emu::Cpu::kWatchWrite);
    else
        m.cpu.add_breakpoint(kCode + 12);
    m.cpu.gpr[8] = 0;
    m.cpu.pc = kCode;
    const uint64_t start = m.cpu.instructions();
    for (int turn = 0; turn < 3; ++turn) ASSERT_EQ(m.cpu.run(m.clock.now + 10000), emu::Stop::Break);
    at = m.cpu.instructions() - start;
    pc = m.cpu.pc;
}

TEST(CpuEngines, BreakpointsAndWatchpointsInsideTranslatedCode) {
    for (bool watch : {false, true}) {
        uint64_t at_i, at_j;
        uint32_t pc_i, pc_j;
        run_loop_with(false, watch, at_i, pc_i);
        run_loop_with(true, watch, at_j, pc_j);
        EXPECT_EQ(at_i, at_j) << (watch ? "watchpoint" : "breakpoint");
        EXPECT_EQ(pc_i, pc_j) << (watch ? "watchpoint" : "breakpoint");
        EXPECT_EQ(pc_j, watch ? kCode + 20 : kCode + 12);
    }
}

}  // namespace
