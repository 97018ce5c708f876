// Where execution resumes after an exception in a branch delay slot: every
// branch and jump kind, taken and not, with its link register, plus the
// refusals (misaligned or unreadable EPC).
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <abi/errno.h>

#include "traps_host.h"

using namespace ktraps;
using insn_emul::compute_return_epc_with;

namespace {

// Runs the delay-slot decoder on one hand-encoded instruction at a time and checks the return
// value, the new epc, the registers and the signals that the host machine recorded. A table drives
// the main test, and the smaller tests build a frame and a machine by hand. The instruction must
// be placed in the machine's code map at the frame's epc, because a fetch from an address not in
// the map fails. An accepted instruction returns 0, and a refused one returns -EFAULT with epc
// left where it was.
constexpr uint32_t EPC = 0x00400100;
// The offset counts words from the delay slot: 0x10 words are 0x40 bytes, so the target is
// 0x00400104 + 0x40 = 0x00400144.
constexpr uint32_t TAKEN = EPC + 4 + 0x40; // offset 0x10 words
// An untaken branch resumes after its delay slot, at 0x00400108, and not at the slot itself.
constexpr uint32_t FALL = EPC + 8;
constexpr uint32_t NEG = 0x80000000u; // most negative: signed tests must see it below 0

// One row of the table. The registers in regs are laid over a filler pattern, so a row names just
// the ones its instruction reads. A row whose instruction is no branch wants EPC itself,
// unchanged.
struct branch_case {
    const char* name;
    uint32_t insn;
    std::vector<std::pair<int, uint32_t>> regs;
    uint32_t want;
    // The default of -1 matches no register, so a row without a link also proves that register 31
    // was left alone.
    int link = -1; // register that must hold EPC + 8 afterwards
    // Condition 0 sits at bit 23, but conditions 1 to 7 sit at bits 25 to 31. Condition 3 is
    // therefore 1u << 27, and bit 24 belongs to none of them.
    uint32_t fcr31 = 0;
};

// Linking branches expect their link even when not taken. For j, the field 0x0123456 shifted left
// by two gives 0x0048d158, and the region bits from EPC + 4 are zero. The backward row compares
// register 0 with itself, so it is taken: -2 words from 0x00400104 gives 0x004000fc.
const std::vector<branch_case> cases = {
    {"jr", rtype(5, 0, 0, 0x08), {{5, 0x00412340}}, 0x00412340},
    {"jalr", rtype(6, 0, 7, 0x09), {{6, 0x00500000}}, 0x00500000, 7},
    {"jalr rd=31", rtype(6, 0, 31, 0x09), {{6, 0x00500000}}, 0x00500000, 31},
    {"bltz taken", regimm(0x00, 4, 0x10), {{4, 0xffffffff}}, TAKEN},
    {"bltz on most negative", regimm(0x00, 4, 0x10), {{4, NEG}}, TAKEN},
    {"bltz zero", regimm(0x00, 4, 0x10), {{4, 0}}, FALL},
    {"bgez zero", regimm(0x01, 4, 0x10), {{4, 0}}, TAKEN},
    {"bgez negative", regimm(0x01, 4, 0x10), {{4, NEG}}, FALL},
    {"bltzl taken", regimm(0x02, 4, 0x10), {{4, 0xfffffff0}}, TAKEN},
    {"bltzl not", regimm(0x02, 4, 0x10), {{4, 1}}, FALL},
    {"bgezl taken", regimm(0x03, 4, 0x10), {{4, 0x7fffffff}}, TAKEN},
    {"bgezl not", regimm(0x03, 4, 0x10), {{4, 0xffffffff}}, FALL},
    {"bltzal taken", regimm(0x10, 4, 0x10), {{4, 0xffffffff}}, TAKEN, 31},
    {"bltzal not, links anyway", regimm(0x10, 4, 0x10), {{4, 5}}, FALL, 31},
    {"bgezal taken", regimm(0x11, 4, 0x10), {{4, 5}}, TAKEN, 31},
    {"bgezal not", regimm(0x11, 4, 0x10), {{4, NEG}}, FALL, 31},
    {"bltzall taken", regimm(0x12, 4, 0x10), {{4, NEG}}, TAKEN, 31},
    {"bgezall not", regimm(0x13, 4, 0x10), {{4, 0xfffffffe}}, FALL, 31},
    {"j", jtype(2, 0x0123456), {}, 0x0048d158},
    {"jal", jtype(3, 0x0100000), {}, 0x00400000, 31},
    {"beq equal", itype(4, 8, 9, 0x10), {{8, 77}, {9, 77}}, TAKEN},
    {"beq differ", itype(4, 8, 9, 0x10), {{8, 77}, {9, 78}}, FALL},
    {"beql equal", itype(0x14, 8, 9, 0x10), {{8, 3}, {9, 3}}, TAKEN},
    {"beql differ", itype(0x14, 8, 9, 0x10), {{8, 3}, {9, 4}}, FALL},
    {"bne differ", itype(5, 8, 9, 0x10), {{8, 1}, {9, 2}}, TAKEN},
    {"bne equal", itype(5, 8, 9, 0x10), {{8, 2}, {9, 2}}, FALL},
    {"bnel differ", itype(0x15, 8, 0, 0x10), {{8, 1}}, TAKEN},
    {"bnel equal", itype(0x15, 8, 0, 0x10), {{8, 0}}, FALL},
    {"blez zero", itype(6, 10, 0, 0x10), {{10, 0}}, TAKEN},
    {"blez negative", itype(6, 10, 0, 0x10), {{10, NEG}}, TAKEN},
    {"blez positive", itype(6, 10, 0, 0x10), {{10, 1}}, FALL},
    {"blezl positive", itype(0x16, 10, 0, 0x10), {{10, 0x7fffffff}}, FALL},
    {"blezl zero", itype(0x16, 10, 0, 0x10), {{10, 0}}, TAKEN},
    {"bgtz positive", itype(7, 10, 0, 0x10), {{10, 1}}, TAKEN},
    {"bgtz zero", itype(7, 10, 0, 0x10), {{10, 0}}, FALL},
    {"bgtz most negative", itype(7, 10, 0, 0x10), {{10, NEG}}, FALL},
    {"bgtzl positive", itype(0x17, 10, 0, 0x10), {{10, 9}}, TAKEN},
    {"bgtzl negative", itype(0x17, 10, 0, 0x10), {{10, 0xffffffff}}, FALL},
    {"backward offset", itype(4, 0, 0, -2), {}, EPC + 4 - 8},
    {"bc1f cc0 clear", bc1(0, false, false, 0x10), {}, TAKEN, -1, 0},
    {"bc1f cc0 set", bc1(0, false, false, 0x10), {}, FALL, -1, 1u << 23},
    {"bc1t cc0 set", bc1(0, false, true, 0x10), {}, TAKEN, -1, 1u << 23},
    {"bc1t cc0 ignores cc1", bc1(0, false, true, 0x10), {}, FALL, -1, 1u << 25},
    {"bc1tl cc0 set", bc1(0, true, true, 0x10), {}, TAKEN, -1, 1u << 23},
    {"bc1fl cc0 set", bc1(0, true, false, 0x10), {}, FALL, -1, 1u << 23},
    {"bc1t cc3 set", bc1(3, false, true, 0x10), {}, TAKEN, -1, 1u << 27},
    {"bc1t cc3 only cc0", bc1(3, false, true, 0x10), {}, FALL, -1, 1u << 23},
    {"bc1f cc7 set", bc1(7, false, false, 0x10), {}, FALL, -1, 1u << 31},
    {"addu is no branch", rtype(1, 2, 3, 0x21), {}, EPC},
    {"syscall is no branch", 0x0000000c, {}, EPC},
    {"regimm trap is no branch", regimm(0x0c, 4, 0), {{4, 0}}, EPC},
    {"cop1 arithmetic is no branch", cop1(16, 2, 4, 6, 0), {}, EPC},
};

TEST(KtrapsBranch, EveryKindResumesWhereTheBranchGoes)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine m;
        m.code[EPC] = c.insn;
        m.fcr31_value = c.fcr31;
        frame f;
        // Each register gets its own value, so a write to the wrong register or a copy from
        // another one shows up below.
        for (int r = 1; r < 32; r++)
            f.regs[r] = 0xdead0000u + r;
        f.regs[0] = 0x1234; // a stale restart number must not survive
        // This must follow the filler loop, which would otherwise overwrite the operands of the
        // row.
        for (auto [r, v] : c.regs)
            f.regs[r] = v;
        // The copy is taken before the call, so the loop below compares against the inputs and not
        // against what the decoder wrote.
        frame before = f;
        f.epc = EPC;

        // A failure here ends the whole test, so later rows are not tried; the EXPECT checks below
        // let the table run on.
        ASSERT_EQ(compute_return_epc_with(f, m), 0);
        EXPECT_EQ(f.epc, c.want);
        EXPECT_EQ(f.regs[0], 0u);
        // Register 0 is left out because it was changed to zero on purpose and has its own check
        // above.
        for (int r = 1; r < 32; r++) {
            const uint32_t want = r == c.link ? EPC + 8 : before.regs[r];
            EXPECT_EQ(f.regs[r], want) << "register " << r;
        }
        EXPECT_TRUE(m.forced.empty());
        // Only the floating-point branches consult the control register.
        EXPECT_EQ(m.fcr31_reads > 0, (c.insn >> 21) == ((0x11u << 5) | 8));
    }
}

TEST(KtrapsBranch, JumpKeepsTheRegionOfTheDelaySlot)
{
    // The region comes from EPC + 4, which here is already the next 256 MB.
    machine m;
    frame f;
    f.epc = 0x0ffffffc;
    // The slot is at 0x10000000 and 0x40 words are 0x100 bytes, giving 0x10000100. Taking the
    // region from EPC itself would give 0x00000100.
    m.code[f.epc] = jtype(2, 0x40);
    ASSERT_EQ(compute_return_epc_with(f, m), 0);
    EXPECT_EQ(f.epc, 0x10000100u);
}

// The jump must still go to the address in register 6, while the link value EPC + 8 must not be
// left in slot 0.
TEST(KtrapsBranch, LinkIntoRegisterZeroDoesNotStick)
{
    machine m;
    frame f;
    f.epc = EPC;
    f.regs[6] = 0x00500000;
    m.code[EPC] = rtype(6, 0, 0, 0x09); // jalr $0, $6
    ASSERT_EQ(compute_return_epc_with(f, m), 0);
    EXPECT_EQ(f.epc, 0x00500000u);
    EXPECT_EQ(f.regs[0], 0u);
}

TEST(KtrapsBranch, MisalignedEpcIsRefusedWithSigbus)
{
    for (uint32_t low : {1u, 2u, 3u}) {
        machine m;
        frame f;
        f.epc = EPC + low;
        f.regs[0] = 7;
        // A valid jump waits at the aligned address, so a decoder that rounded epc down would
        // succeed and fail this test.
        m.code[EPC] = jtype(2, 0);
        EXPECT_EQ(compute_return_epc_with(f, m), -EFAULT);
        EXPECT_EQ(f.epc, EPC + low);
        EXPECT_EQ(m.unaligned_epc_reports, 1);
        // Comparing the whole list also rules out a second signal, such as the SIGSEGV that a
        // failed fetch would add.
        EXPECT_EQ(m.forced, std::vector<int>{insn_emul::SIG_BUS});
    }
}

TEST(KtrapsBranch, UnreadableBranchIsRefusedWithSigsegv)
{
    // With an empty code map, fetch returns false and the decoder has to report it through
    // bad_fetch, which records the signal.
    machine m; // no code at all
    frame f;
    f.epc = EPC;
    EXPECT_EQ(compute_return_epc_with(f, m), -EFAULT);
    EXPECT_EQ(f.epc, EPC);
    EXPECT_EQ(m.forced, std::vector<int>{insn_emul::SIG_SEGV});
}

TEST(KtrapsBranch, SkippingOutsideADelaySlotIsPlusFour)
{
    machine m;
    frame f;
    f.epc = EPC;
    // Were it decoded, epc would become 0x48c instead of EPC + 4.
    m.code[EPC] = jtype(2, 0x123); // must not be decoded
    EXPECT_EQ(insn_emul::skip_instruction_with(f, m), 0);
    EXPECT_EQ(f.epc, EPC + 4);
    // The first call moved epc, so it is put back on the jump before the delay-slot case.
    f.epc = EPC;
    // With BD set, the same jump is now followed: 0x123 words are 0x48c bytes, in region 0.
    f.cause = BD;
    EXPECT_EQ(insn_emul::skip_instruction_with(f, m), 0);
    EXPECT_EQ(f.epc, 0x0000048cu);
}

} // namespace
