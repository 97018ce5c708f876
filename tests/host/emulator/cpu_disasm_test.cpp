// The instruction trace's disassembler: one word of each format, the short
// forms the assembler uses, branch targets made absolute, and words that are
// no instruction of the VR4121.
#include <gtest/gtest.h>

#include "cpu/disasm.h"
#include "cpu_asm.h"

namespace {

using namespace mips;

// Feeds encoded words to emu::disassemble and compares the text with literal strings, so the
// encoders and the disassembler are checked against each other. Most words come from the mips
// helpers; raw numbers serve for words with no instruction behind them. The table covers the plain
// forms and the operand patterns that turn into a short form, such as addu with zero becoming
// move. The later tests check the name lookups and the region a jump lands in.
TEST(Disasm, EveryFormatAndTheShortForms) {
    // Branch targets in the table count from the delay slot at 0x80001004: an offset of 4 gives
    // 0x80001004 + 16 = 0x80001014, and -1 gives pc itself.
    constexpr uint32_t pc = 0x80001000;
    struct {
        uint32_t word;
        const char* text;
    } cases[] = {
        {nop, "nop"},
        {sll(t0, t1, 3), "sll t0, t1, 3"},
        {sllv(t0, t1, a0), "sllv t0, t1, a0"},
        {addu(v0, a0, a1), "addu v0, a0, a1"},
        {addu(v0, a0, zero), "move v0, a0"},
        {or_(s0, a1, zero), "move s0, a1"},
        {nor(t0, t1, t2), "nor t0, t1, t2"},
        {subu(t0, zero, t1), "negu t0, t1"},
        {jr(ra), "jr ra"},
        {jalr(ra, t9), "jalr t9"},
        {jalr(t0, t9), "jalr t0, t9"},
        {mult(a0, a1), "mult a0, a1"},
        {mfhi(v1), "mfhi v1"},
        {teq(a0, zero), "teq a0, zero"},
        {dsll32(t0, t1, 4), "dsll32 t0, t1, 4"},
        {syscall_, "syscall"},
        {break_ | (7u << 16), "break 0x1c00"},
        {addiu(sp, sp, -24), "addiu sp, sp, -24"},
        {addiu(a0, zero, -1), "li a0, -1"},
        {ori(a0, zero, 0x8000), "li a0, 0x8000"},
        {ori(a0, a1, 0xff), "ori a0, a1, 0xff"},
        {andi(v0, v0, 0x20), "andi v0, v0, 0x20"},
        {lui(at, 0x8003), "lui at, 0x8003"},
        {sltiu(at, a0, 72), "sltiu at, a0, 72"},
        {lw(t9, 24, s0), "lw t9, 24(s0)"},
        {sb(t1, -4, fp), "sb t1, -4(s8)"},
        {ld(a0, 8, sp), "ld a0, 8(sp)"},
        {lwl(t0, 3, a0), "lwl t0, 3(a0)"},
        {beq(zero, zero, -1), "b 0x80001000"},
        {beq(a0, zero, 4), "beqz a0, 0x80001014"},
        {bne(a1, zero, -1), "bnez a1, 0x80001000"},
        {beq(t0, t1, 5), "beq t0, t1, 0x80001018"},
        {bnel(a0, a1, 2), "bnel a0, a1, 0x8000100c"},
        {bltzal(a0, 1), "bltzal a0, 0x80001008"},
        {bgezl(a0, -2), "bgezl a0, 0x80000ffc"},
        {teqi(a0, 5), "teqi a0, 5"},
        {j(0x80007b64), "j 0x80007b64"},
        {jal(0x80006930), "jal 0x80006930"},
        {mfc0(v1, 12), "mfc0 v1, Status"},
        {mtc0(t0, 10), "mtc0 t0, EntryHi"},
        {tlbwi, "tlbwi"},
        {tlbp, "tlbp"},
        {eret, "eret"},
        {standby, "standby"},
        {hibernate, "hibernate"},
        {cache(0x15, 0, a0), "cache 0x15, 0(a0)"},
        {ll(t0, 0, a0), "ll t0, 0(a0)"},
        {lwc1(2, 4, sp), "lwc1 $f2, 4(sp)"},
        {mfc1(t0, 2), "cop1 0x0081000"},
        {0x00000005, ".word 0x00000005"},
        {0xEC000000, ".word 0xec000000"},
    };
    // The word is printed in hex on a mismatch to identify the row, and the loop goes on to the
    // remaining rows.
    for (auto& k : cases) EXPECT_EQ(emu::disassemble(k.word, pc), k.text) << std::hex << k.word;
}

TEST(Disasm, RegisterNames) {
    EXPECT_STREQ(emu::gpr_name(0), "zero");
    // Register 30 is fp in the encoder's enum but is printed as s8.
    EXPECT_STREQ(emu::gpr_name(30), "s8");
    EXPECT_STREQ(emu::cp0_name(12), "Status");
    // A register without a name here falls back to its number.
    EXPECT_STREQ(emu::cp0_name(7), "$7");
}

TEST(Disasm, JumpTargetsStayInTheirRegion) {
    // j takes the top four bits from the delay slot's address.
    EXPECT_EQ(emu::disassemble(j(0x00400010), 0x0040000C), "j 0x00400010");
    // The delay slot is at 0x90000000, so the target takes 9 as its top digit; the jump's own
    // address would have given 0x80400010.
    EXPECT_EQ(emu::disassemble(j(0x00400010), 0x8FFFFFFC), "j 0x90400010");
}

}  // namespace
