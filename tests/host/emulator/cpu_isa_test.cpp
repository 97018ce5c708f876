// Instruction semantics of the core: results as the architecture defines
// them for 64-bit registers run in 32-bit mode, and the exceptions raised.
#include <cstring>
#include <string>

#include "cpu_rig.h"

using namespace cpu_test;
using namespace mips;

namespace {

// Runs short hand-assembled MIPS snippets on a newly built Rig and compares the registers, CP0
// state and RAM left behind. Two tables, one of whole snippets and one of single unaligned
// accesses, feed parameterised tests; the plain tests below them cover delay slots, absent
// coprocessors and CP0. The usual path is to set registers, let Rig::code place the words and
// append HIBERNATE, call finish(), then look at pc to tell a normal end from an exception vector.
// Registers are 64 bits wide, so negative 32-bit values are written sign-extended through S.
constexpr uint64_t S(int64_t v) { return uint64_t(v); }
// Lies outside the 5-bit ExcCode range of 0 to 31; 0 would not do, since it is the code for an
// interrupt.
constexpr int kNone = -1;

// One table row. Registers missing from `in` are expected to start at zero: the beql rows add to
// t2 without setting it first.
struct Case {
    const char* name;
    std::vector<std::pair<unsigned, uint64_t>> in;
    // Rig::code appends the final HIBERNATE, so rows omit it. Branch offsets count words from the
    // delay slot: offset 2 at index 0 lands on index 3, the HIBERNATE after a three-word row.
    std::vector<uint32_t> code;
    // Compared over the full 64 bits, so a missing sign extension fails: 0x7FFFFFFF + 1 through
    // addu must give 0xFFFFFFFF80000000.
    std::vector<std::pair<unsigned, uint64_t>> out;
    int exc = kNone;  // expected ExcCode, raised by code[exc_at]
    // Index in words, not bytes; the addi row starts with a nop, so its 1 means EPC 0x80001004.
    unsigned exc_at = 0;
};

// Names must stay distinct once punctuation becomes underscores, because they turn into test
// names. In the branch rows the amounts added tell which words ran: 1 means the delay slot alone,
// while 101 would mean that the branch fell through. In the jal row, jal enters at index 4, jr
// returns to index 2, and the beq there leaves for the HIBERNATE at index 6.
const Case kCases[] = {
    {"addu wraps and sign-extends", {{t0, 0x7FFFFFFF}, {t1, 1}}, {addu(t2, t0, t1)}, {{t2, S(-0x80000000ll)}}},
    {"add overflow traps, rd kept", {{t0, 0x7FFFFFFF}, {t1, 1}, {t2, 0x55}}, {add(t2, t0, t1)}, {{t2, 0x55}}, 12},
    {"add of negatives", {{t0, S(-5)}, {t1, 3}}, {add(t2, t0, t1)}, {{t2, S(-2)}}},
    {"addi overflow traps", {{t0, 0x7FFFFFF0}}, {nop, addi(t2, t0, 0x10)}, {}, 12, 1},
    {"sub overflow traps", {{t0, S(INT32_MIN)}, {t1, 1}}, {sub(t2, t0, t1)}, {}, 12},
    {"subu borrows", {{t1, 1}}, {subu(t2, zero, t1)}, {{t2, S(-1)}}},
    {"sll into bit 31 sign-extends", {{t0, 1}}, {sll(t2, t0, 31)}, {{t2, S(INT32_MIN)}}},
    {"srl is logical", {{t0, S(INT32_MIN)}}, {srl(t2, t0, 31)}, {{t2, 1}}},
    {"sra is arithmetic", {{t0, S(INT32_MIN)}}, {sra(t2, t0, 31)}, {{t2, S(-1)}}},
    {"sllv uses 5 bits", {{t0, 1}, {t1, 33}}, {sllv(t2, t0, t1)}, {{t2, 2}}},
    {"srav", {{t0, S(INT32_MIN)}, {t1, 4}}, {srav(t2, t0, t1)}, {{t2, S(int32_t(0xF8000000))}}},
    {"slt signed, sltu unsigned", {{t0, S(-1)}, {t1, 1}}, {slt(t2, t0, t1), sltu(t3, t0, t1)}, {{t2, 1}, {t3, 0}}},
    {"sltiu sign-extends then compares unsigned", {{t0, 5}}, {sltiu(t2, t0, -1)}, {{t2, 1}}},
    {"andi zero-extends", {{t0, S(-1)}}, {andi(t2, t0, 0x8000)}, {{t2, 0x8000}}},
    {"ori zero-extends", {}, {ori(t2, zero, 0xFFFF)}, {{t2, 0xFFFF}}},
    {"lui sign-extends", {}, {lui(t2, 0x8000)}, {{t2, S(INT32_MIN)}}},
    {"nor", {}, {nor(t2, zero, zero)}, {{t2, S(-1)}}},
    {"mult signed", {{t0, S(-2)}, {t1, 3}}, {mult(t0, t1), mflo(t2), mfhi(t3)}, {{t2, S(-6)}, {t3, S(-1)}}},
    {"multu", {{t0, S(-1)}, {t1, 2}}, {multu(t0, t1), mflo(t2), mfhi(t3)}, {{t2, S(-2)}, {t3, 1}}},
    {"div truncates toward zero", {{t0, S(-7)}, {t1, 2}}, {div(t0, t1), mflo(t2), mfhi(t3)}, {{t2, S(-3)}, {t3, S(-1)}}},
    {"div INT_MIN by -1 does not trap", {{t0, S(INT32_MIN)}, {t1, S(-1)}}, {div(t0, t1), mflo(t2), mfhi(t3)},
     {{t2, S(INT32_MIN)}, {t3, 0}}},
    {"div by zero does not trap", {{t0, 9}}, {div(t0, zero), addiu(t2, zero, 1)}, {{t2, 1}}},
    {"divu", {{t0, S(-1)}, {t1, 2}}, {divu(t0, t1), mflo(t2), mfhi(t3)}, {{t2, 0x7FFFFFFF}, {t3, 1}}},
    {"divu by zero does not trap", {{t0, 9}}, {divu(t0, zero), addiu(t2, zero, 1)}, {{t2, 1}}},
    {"daddu is 64-bit in kernel mode", {{t0, 0x7FFFFFFF}, {t1, 1}}, {daddu(t2, t0, t1)}, {{t2, 0x80000000ull}}},
    {"dsll32 / dsra32", {{t0, 1}}, {dsll32(t2, t0, 0), dsra32(t3, t2, 0)}, {{t2, 1ull << 32}, {t3, 1}}},
    {"dadd overflow traps", {{t0, 0x7FFFFFFFFFFFFFFFull}, {t1, 1}}, {dadd(t2, t0, t1)}, {}, 12},
    {"teq traps", {{t0, 5}, {t1, 5}}, {teq(t0, t1)}, {}, 13},
    {"tne does not trap on equal", {{t0, 5}, {t1, 5}}, {tne(t0, t1), addiu(t2, zero, 1)}, {{t2, 1}}},
    {"tge is signed", {{t0, S(-1)}}, {tge(t0, zero), addiu(t2, zero, 1)}, {{t2, 1}}},
    {"teqi sign-extends", {{t0, S(-3)}}, {teqi(t0, -3)}, {}, 13},
    {"syscall", {}, {nop, syscall_}, {}, 8, 1},
    {"break", {}, {break_}, {}, 9},
    {"$0 stays zero", {{t1, kData}}, {addiu(zero, zero, 5), lw(zero, 0, t1), or_(t2, zero, zero)}, {{t2, 0}}},
    {"lb sign-extends", {{t1, kData}, {t0, 0x80}}, {sb(t0, 3, t1), lb(t2, 3, t1), lbu(t3, 3, t1)},
     {{t2, S(-128)}, {t3, 0x80}}},
    {"lh sign-extends", {{t1, kData}, {t0, 0x8001}}, {sh(t0, 2, t1), lh(t2, 2, t1), lhu(t3, 2, t1)},
     {{t2, S(int16_t(0x8001))}, {t3, 0x8001}}},
    {"lw misaligned is AdEL", {{t1, kData}}, {lw(t2, 2, t1)}, {}, 4},
    {"sh misaligned is AdES", {{t1, kData}}, {sh(t2, 1, t1)}, {}, 5},
    {"ld/sd move 64 bits in kernel mode", {{t1, kData}, {t0, 0x1122334455667788ull}}, {sd(t0, 8, t1), ld(t2, 8, t1), lw(t3, 12, t1)},
     {{t2, 0x1122334455667788ull}, {t3, 0x11223344}}},
    {"beql not taken nullifies its delay slot", {{t0, 1}}, {beql(t0, zero, 2), addiu(t2, t2, 1), nop}, {{t2, 0}}},
    {"beql taken runs its delay slot", {}, {beql(zero, zero, 2), addiu(t2, t2, 1), addiu(t2, t2, 100)}, {{t2, 1}}},
    {"bnel taken", {{t0, 1}}, {bnel(t0, zero, 2), addiu(t2, t2, 1), addiu(t2, t2, 100)}, {{t2, 1}}},
    {"bgezl not taken", {{t0, S(-1)}}, {bgezl(t0, 2), addiu(t2, t2, 1), addiu(t3, t3, 1)}, {{t2, 0}, {t3, 1}}},
    {"bltzal links when not taken", {{t0, 1}}, {bltzal(t0, 2), nop}, {{ra, S(int32_t(kCode + 8))}}},
    {"branch delay slot runs before the target", {},
     {beq(zero, zero, 3), addiu(t2, zero, 7), addiu(t2, zero, 100), addiu(t2, zero, 100)}, {{t2, 7}}},
    {"jal/jr return past the delay slot", {},
     {jal(kCode + 16), addiu(t2, zero, 1), beq(zero, zero, 3), nop, jr(ra), addiu(t3, zero, 2)},
     {{t2, 1}, {t3, 2}, {ra, S(int32_t(kCode + 8))}}},
    {"jalr links to rd", {{t0, S(int32_t(kCode + 12))}}, {jalr(t4, t0), nop, nop}, {{t4, S(int32_t(kCode + 8))}}},
};

class Isa : public ::testing::TestWithParam<Case> {};

TEST_P(Isa, Runs) {
    const Case& tc = GetParam();
    Rig rig;
    for (auto [reg, v] : tc.in) rig.cpu.gpr[reg] = v;
    rig.code(tc.code);
    rig.finish();
    // finish() succeeds in both cases, since the vectors hold HIBERNATE too; the final pc is what
    // separates them.
    if (tc.exc == kNone) {
        EXPECT_FALSE(rig.at_vector()) << "unexpected exception, ExcCode " << rig.exc() << " at EPC "
                                      << std::hex << rig.cpu.cp0(EPC);
    } else {
        // Stops the test here if the general vector was not reached, as Cause and EPC would then
        // say nothing about the expected exception.
        ASSERT_EQ(rig.cpu.pc, kGeneralStop);
        EXPECT_EQ(int(rig.exc()), tc.exc);
        EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4 * tc.exc_at);
        // Bit 31 is BD. It must be clear because the rows that trap do so outside a delay slot,
        // with EPC at the instruction itself.
        EXPECT_EQ(rig.cpu.cp0(Cause) & 0x80000000u, 0u);
    }
    // Also checked after an exception, which is how the add overflow row proves that t2 still
    // holds 0x55.
    for (auto [reg, v] : tc.out) EXPECT_EQ(rig.cpu.gpr[reg], v) << "register " << reg;
}

// Test names may hold only letters, digits and underscores, so "add overflow traps, rd kept"
// becomes add_overflow_traps__rd_kept. The cast keeps isalnum within its defined range where char
// is signed.
INSTANTIATE_TEST_SUITE_P(Table, Isa, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

// Unaligned loads and stores at every byte offset, little-endian. Memory at
// kData holds 11 22 33 44 55 66 77 88; the register holds 0xAABBCCDD.
struct PartCase {
    uint32_t insn;  // without base/offset
    // Byte offset within the aligned word at kData, 0 to 3.
    unsigned k;
    uint64_t reg;                // expected register (loads)
    // Empty marks a load row, and that choice decides whether the register or memory is checked.
    std::vector<uint8_t> bytes;  // expected first 4 bytes (stores)
};

// ORs in the base register and the offset, which works only because the table encodes both fields
// as zero.
uint32_t with(uint32_t insn, unsigned k) { return insn | (t1 << 21) | k; }

// With k=1, lwl puts bytes 11 22 at the top and keeps CCDD, giving 0x2211CCDD; lwr puts 22 33 44
// at the bottom and keeps AA, giving 0xAA443322. For stores, swl writes BB AA to bytes 0 and 1,
// and swr writes DD CC BB from byte 1 up. Memory bytes outside the access keep their old values.
const PartCase kParts[] = {
    {lwl(t0, 0, 0), 0, 0x11BBCCDD, {}},
    {lwl(t0, 0, 0), 1, 0x2211CCDD, {}},
    {lwl(t0, 0, 0), 2, 0x332211DD, {}},
    {lwl(t0, 0, 0), 3, 0x44332211, {}},
    {lwr(t0, 0, 0), 0, 0x44332211, {}},
    {lwr(t0, 0, 0), 1, S(int32_t(0xAA443322)), {}},
    {lwr(t0, 0, 0), 2, S(int32_t(0xAABB4433)), {}},
    {lwr(t0, 0, 0), 3, S(int32_t(0xAABBCC44)), {}},
    {swl(t0, 0, 0), 0, 0, {0xAA, 0x22, 0x33, 0x44}},
    {swl(t0, 0, 0), 1, 0, {0xBB, 0xAA, 0x33, 0x44}},
    {swl(t0, 0, 0), 2, 0, {0xCC, 0xBB, 0xAA, 0x44}},
    {swl(t0, 0, 0), 3, 0, {0xDD, 0xCC, 0xBB, 0xAA}},
    {swr(t0, 0, 0), 0, 0, {0xDD, 0xCC, 0xBB, 0xAA}},
    {swr(t0, 0, 0), 1, 0, {0x11, 0xDD, 0xCC, 0xBB}},
    {swr(t0, 0, 0), 2, 0, {0x11, 0x22, 0xDD, 0xCC}},
    {swr(t0, 0, 0), 3, 0, {0x11, 0x22, 0x33, 0xDD}},
};

class Unaligned : public ::testing::TestWithParam<PartCase> {};

TEST_P(Unaligned, EveryOffset) {
    const PartCase& pc = GetParam();
    Rig rig;
    const uint8_t mem[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The bus takes physical addresses, so the mask strips the segment bits: 0x80002000 becomes
    // 0x2000.
    rig.bus.poke(kData & 0x1FFFFFFF, mem, 8);
    rig.cpu.gpr[t1] = S(int32_t(kData));
    rig.cpu.gpr[t0] = S(int32_t(0xAABBCCDD));
    rig.code({with(pc.insn, pc.k)});
    rig.finish();
    // These instructions must accept any byte offset without an address error.
    ASSERT_FALSE(rig.at_vector());
    if (pc.bytes.empty()) {
        EXPECT_EQ(rig.cpu.gpr[t0], pc.reg) << "k=" << pc.k;
    } else {
        uint8_t got[4];
        rig.bus.peek(kData & 0x1FFFFFFF, got, 4);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 4), pc.bytes) << "k=" << pc.k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Unaligned, ::testing::ValuesIn(kParts));

TEST(Unaligned, PairsAssembleWordsAndDoublewords) {
    Rig rig;
    const uint8_t mem[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
    rig.bus.poke(kData & 0x1FFFFFFF, mem, 16);
    rig.cpu.gpr[t1] = S(int32_t(kData));
    rig.cpu.gpr[t4] = 0x0102030405060708ull;
    // Little-endian pairs put the "right" half at the lowest byte and the "left" half at the
    // highest, so lwl is at +3 and ldl at +7 from their partners. Here ldr takes bytes 3 to 7 (44
    // to 88) and ldl bytes 8 to 10 (99 AA BB), merging into the same register.
    rig.code({lwr(t0, 1, t1), lwl(t0, 4, t1),                 // word at kData+1
              ldr(t2, 3, t1), ldl(t2, 10, t1),                // doubleword at kData+3
              sdr(t4, 0x103, t1), sdl(t4, 0x10A, t1)});       // store it at kData+0x103
    rig.finish();
    ASSERT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t0], 0x55443322u);
    EXPECT_EQ(rig.cpu.gpr[t2], 0xBBAA998877665544ull);
    uint8_t got[10];
    // Starts one byte before the stored doubleword and ends one after it; the zeros at both ends
    // show that the stores did not spill over.
    rig.bus.peek((kData & 0x1FFFFFFF) + 0x102, got, 10);
    const uint8_t want[10] = {0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0};
    EXPECT_EQ(std::memcmp(got, want, 10), 0);
}

// Exceptions raised in a delay slot point EPC at the branch and set BD.
TEST(DelaySlot, ExceptionSetsBdAndEpcAtBranch) {
    Rig rig;
    rig.cpu.gpr[t1] = S(int32_t(kData));
    // The misaligned lw is at index 2, in the slot of the branch at index 1, so EPC must be kCode
    // + 4 and not kCode + 8.
    rig.code({nop, beq(zero, zero, 3), lw(t0, 1, t1), nop, nop});
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 4u);
    EXPECT_EQ(rig.cpu.cp0(EPC), kCode + 4);
    EXPECT_NE(rig.cpu.cp0(Cause) & 0x80000000u, 0u);
    // The faulting data address, unaffected by EPC being moved back to the branch.
    EXPECT_EQ(rig.cpu.cp0(BadVAddr), kData + 1);
}

// A branch in the last word of a page, its delay slot in the next page.
TEST(DelaySlot, AcrossAPageBoundary) {
    const uint32_t b = 0x80001FFC;
    struct {
        uint32_t branch, slot;
        uint32_t end_pc;  // where HIBERNATE stops
        uint64_t t2;
    } cases[] = {
        {beq(zero, zero, 4), addiu(t2, t2, 7), 0x80002014, 7},      // taken
        {bne(zero, zero, 4), addiu(t2, t2, 7), 0x80002008, 7},      // not taken: slot, then on
        {bnel(zero, zero, 4), addiu(t2, t2, 7), 0x80002008, 0},     // likely, not taken: slot skipped
    };
    for (auto& c : cases) {
        Rig rig;
        // The branch is at 0x80001FFC and its slot at 0x80002000. Not taken, execution reaches the
        // HIBERNATE at 0x80002004; taken, it goes to 0x80002000 + 16 = 0x80002010. In both cases
        // pc stops one word further on.
        rig.put(b, {c.branch, c.slot, mips::hibernate, nop, nop, mips::hibernate});
        // put() leaves pc alone, unlike code(), so it has to be set by hand.
        rig.cpu.pc = b;
        rig.finish();
        EXPECT_EQ(rig.cpu.pc, c.end_pc);
        EXPECT_EQ(rig.cpu.gpr[t2], c.t2);
    }
    Rig rig;
    // Needs no HIBERNATE of its own: the syscall in the slot ends the run at the general vector,
    // with EPC back in the previous page.
    rig.put(b, {beq(zero, zero, 4), syscall_});
    rig.cpu.pc = b;
    rig.finish();
    ASSERT_EQ(rig.cpu.pc, kGeneralStop);
    EXPECT_EQ(rig.exc(), 8u);
    EXPECT_EQ(rig.cpu.cp0(EPC), b);
    EXPECT_NE(rig.cpu.cp0(Cause) & 0x80000000u, 0u);
}

// Coprocessors that are not there, and instructions the VR41xx lacks.
TEST(Unimplemented, CoprocessorsAndLinkedAccess) {
    // Code 11 is coprocessor unusable, with the unit number in `ce`; code 10 is reserved
    // instruction. The Rig enables only CU0, so units 1 to 3 are refused.
    struct {
        uint32_t insn;
        unsigned exc, ce;
    } cases[] = {
        {mfc1(t0, 0), 11, 1}, {lwc1(0, 0, t1), 11, 1}, {sdc1(0, 0, t1), 11, 1}, {bc1f(2), 11, 1},
        {mfc2(t0, 0), 11, 2}, {cop3, 11, 3},
        {ll(t0, 0, t1), 10, 0}, {sc(t0, 0, t1), 10, 0}, {lld(t0, 0, t1), 10, 0},
        {R(0x01, 0, 0, t0), 10, 0},  // SPECIAL function 1 (MIPS IV movci)
    };
    for (auto& c : cases) {
        Rig rig;
        // A valid, aligned RAM address, so that no address exception can take the place of the
        // expected one.
        rig.cpu.gpr[t1] = S(int32_t(kData));
        rig.code({c.insn});
        rig.finish();
        ASSERT_EQ(rig.cpu.pc, kGeneralStop) << std::hex << c.insn;
        EXPECT_EQ(rig.exc(), c.exc) << std::hex << c.insn;
        EXPECT_EQ((rig.cpu.cp0(Cause) >> 28) & 3, c.ce) << std::hex << c.insn;
        EXPECT_EQ(rig.cpu.cp0(EPC), kCode);
    }
}

TEST(Cp0, IdentityAndConfig) {
    Rig rig;
    EXPECT_EQ(rig.cpu.cp0(PRId), 0x0C60u);
    const uint32_t cfg = rig.cpu.cp0(Config);
    EXPECT_EQ((cfg >> 9) & 7, 4u);   // IC 16 KB
    EXPECT_EQ((cfg >> 6) & 7, 3u);   // DC 8 KB
    EXPECT_EQ(cfg & 0x30, 0u);       // IB = DB = 0
    EXPECT_NE(cfg & (1u << 17), 0u);
    EXPECT_EQ(cfg & (1u << 15), 0u);  // little-endian
    // Sets nearly every bit, with 3 in the low three. Only those three may change, so the
    // read-back must be the old value with its low field replaced by 3.
    rig.cpu.gpr[t0] = 0xFFFFFFF3;
    rig.code({mtc0(t0, Config), mfc0(t1, Config)});
    rig.finish();
    EXPECT_EQ(uint32_t(rig.cpu.gpr[t1]), (cfg & ~7u) | 3u);
}

TEST(Cp0, EretReturnsToEpcAndClearsExl) {
    Rig rig;
    // Bit 1 is EXL; with it set, eret returns through EPC.
    rig.cpu.set_cp0(Status, kCU0 | 2);
    rig.cpu.set_cp0(EPC, kCode + 12);
    // eret has no delay slot, so the word after it must not run: t2 stays 0, and execution resumes
    // at index 3, which sets t3.
    rig.code({eret, addiu(t2, zero, 100), nop, addiu(t3, zero, 1)});
    rig.finish();
    EXPECT_EQ(rig.cpu.gpr[t2], 0u);
    EXPECT_EQ(rig.cpu.gpr[t3], 1u);
    EXPECT_EQ(rig.cpu.cp0(Status) & 2, 0u);
}

TEST(Cp0, CacheIsANopInKernelMode) {
    Rig rig;
    rig.cpu.gpr[t1] = S(int32_t(kData));
    // The addiu after the two cache operations shows that execution carried on past them.
    rig.code({cache(0x15, 0, t1), cache(0x10, 0, t1), addiu(t2, zero, 1)});
    rig.finish();
    EXPECT_FALSE(rig.at_vector());
    EXPECT_EQ(rig.cpu.gpr[t2], 1u);
}

}  // namespace
