// Emulation of misaligned loads and stores: every width at every
// misalignment against a little-endian reference, and each way the
// handler refuses (fetch misaligned, mode off, user range, wrong opcode,
// fault with and without a fix-up).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "traps_host.h"

using namespace ktraps;
using insn_emul::SIG_BUS;
using insn_emul::SIG_ILL;
using insn_emul::SIG_SEGV;

namespace {

constexpr uint32_t PC = 0x00400200;
constexpr uint32_t DATA = 0x10000000;
constexpr uint32_t KPC = 0x80012340; // an instruction in the kernel image

struct rig {
    machine m;
    frame f;

    explicit rig(uint32_t pc = PC)
    {
        machine::window w{DATA, std::vector<uint8_t>(64)};
        for (size_t i = 0; i < w.bytes.size(); i++)
            w.bytes[i] = (uint8_t)(0x81 + 7 * i); // high bits set: sign extension shows
        m.windows.push_back(w);
        for (int r = 1; r < 32; r++)
            f.regs[r] = 0x5a5a0000u + r;
        f.epc = pc;
    }
    // The instruction at the frame's EPC, faulting on addr.
    void at(uint32_t insn, uint32_t addr)
    {
        m.code[f.epc] = insn;
        f.badvaddr = addr;
    }
    std::vector<uint8_t>& mem() { return m.windows[0].bytes; }
    void run() { insn_emul::emulate_unaligned_with(f, m); }
};

// Reference: what a processor that allows misaligned access would do.
uint64_t ref_read(const std::vector<uint8_t>& mem, uint32_t off, unsigned size)
{
    uint64_t v = 0;
    std::memcpy(&v, mem.data() + off, size); // host is little-endian like the handheld
    return v;
}

struct width {
    const char* name;
    uint32_t op;
    unsigned size;
    bool store;
};
const width widths[] = {
    {"lh", 0x21, 2, false}, {"lhu", 0x25, 2, false}, {"lw", 0x23, 4, false}, {"lwu", 0x27, 4, false},
    {"ld", 0x37, 8, false}, {"sh", 0x29, 2, true},   {"sw", 0x2b, 4, true},  {"sd", 0x3f, 8, true},
};

uint32_t expected_load(const width& w, uint64_t raw)
{
    switch (w.op) {
    case 0x21: return (uint32_t)(int32_t)(int16_t)raw;
    case 0x25: return (uint32_t)(uint16_t)raw;
    default: return (uint32_t)raw; // lw, lwu, and the low half of ld
    }
}

TEST(KtrapsUnaligned, EveryWidthAtEveryMisalignmentMatchesTheReference)
{
    for (const width& w : widths) {
        for (uint32_t off = 1; off < w.size; off++) {
            for (uint32_t value : {0x89abcdefu, 0x12345678u}) {
                SCOPED_TRACE(::testing::Message() << w.name << " at +" << off << " value " << std::hex << value);
                rig r;
                const uint32_t addr = DATA + 8 + off;
                // base register 4 holds addr - 3, immediate 3: the address is
                // the fault's, not recomputed.
                r.f.regs[4] = addr - 3;
                r.f.regs[9] = value;
                r.at(itype(w.op, 4, 9, 3), addr);
                std::vector<uint8_t> want = r.mem();
                frame before = r.f;
                r.run();

                EXPECT_EQ(r.f.epc, PC + 4);
                EXPECT_EQ(r.m.counted, 1);
                EXPECT_TRUE(r.m.sent.empty() && r.m.forced.empty());
                if (w.store) {
                    const uint64_t wide = (uint64_t)(int64_t)(int32_t)value; // sd sign-extends
                    std::memcpy(want.data() + 8 + off, &wide, w.size);
                    EXPECT_EQ(r.mem(), want);
                    EXPECT_EQ(r.f.regs[9], value);
                } else {
                    EXPECT_EQ(r.mem(), want);
                    EXPECT_EQ(r.f.regs[9], expected_load(w, ref_read(want, 8 + off, w.size)));
                }
                for (int k = 1; k < 32; k++) {
                    if (k != 9) {
                        EXPECT_EQ(r.f.regs[k], before.regs[k]) << "register " << k;
                    }
                }
            }
        }
    }
}

TEST(KtrapsUnaligned, LoadIntoRegisterZeroChangesNothing)
{
    rig r;
    r.at(itype(0x23, 4, 0, 0), DATA + 1);
    r.run();
    EXPECT_EQ(r.f.regs[0], 0u);
    EXPECT_EQ(r.m.counted, 1);
}

TEST(KtrapsUnaligned, StoreOfRegisterZeroWritesZeros)
{
    rig r;
    r.f.regs[0] = 99; // a stale restart number in the slot
    r.at(itype(0x2b, 4, 0, 0), DATA + 5);
    r.run();
    EXPECT_EQ(ref_read(r.mem(), 5, 4), 0u);
}

TEST(KtrapsUnaligned, DelaySlotOfTakenBranchResumesAtTheTarget)
{
    rig r;
    r.f.cause = BD;
    r.f.regs[8] = 0xffffffff;                        // bltz $8 is taken
    r.m.code[PC] = regimm(0x00, 8, 0x20);            // target PC + 4 + 0x80
    r.m.code[PC + 4] = itype(0x23, 4, 9, 0);         // lw $9, 0($4) in the slot
    r.f.badvaddr = DATA + 1;
    r.run();
    EXPECT_EQ(r.f.epc, PC + 4 + 0x80);
    EXPECT_EQ(r.f.regs[9], (uint32_t)ref_read(r.mem(), 1, 4));
    EXPECT_EQ(r.m.counted, 1);
}

TEST(KtrapsUnaligned, DelaySlotOfUntakenBranchResumesAfterTheSlot)
{
    rig r;
    r.f.cause = BD;
    r.f.regs[8] = 4;
    r.m.code[PC] = itype(4, 8, 0, 0x20); // beq $8, $0: not taken
    r.m.code[PC + 4] = itype(0x29, 4, 9, 0);
    r.f.badvaddr = DATA + 3;
    r.run();
    EXPECT_EQ(r.f.epc, PC + 8);
    EXPECT_EQ(ref_read(r.mem(), 3, 2), 0x5a5a0009u & 0xffff);
}

TEST(KtrapsUnaligned, MisalignedFetchIsSigbusAndNotEmulated)
{
    rig r;
    r.f.epc = PC + 2;
    r.f.badvaddr = PC + 2;
    r.run();
    EXPECT_EQ(r.m.forced, std::vector<int>{SIG_BUS});
    EXPECT_EQ(r.f.epc, PC + 2);
    EXPECT_EQ(r.m.counted, 0);
}

TEST(KtrapsUnaligned, ModeOffGivesSigbusPastTheInstruction)
{
    rig r;
    r.m.emulate = false;
    r.at(itype(0x23, 4, 9, 0), DATA + 1);
    frame before = r.f;
    r.run();
    EXPECT_EQ(r.m.forced, std::vector<int>{SIG_BUS});
    EXPECT_EQ(r.f.epc, PC + 4);
    EXPECT_EQ(r.f.regs[9], before.regs[9]);
    EXPECT_EQ(r.m.counted, 0);
}

TEST(KtrapsUnaligned, UserAccessReachingKernelSpaceIsSigbus)
{
    struct {
        uint32_t op, addr;
    } const cases[] = {
        {0x25, 0x7fffffff}, // lhu: 0x7fffffff..0x80000001
        {0x23, 0x7ffffffd}, // lw reaching 0x80000001
        {0x2b, 0x80000001}, // sw into the kernel
        {0x37, 0x7ffffff9}, // ld reaching 0x80000001
    };
    for (const auto& c : cases) {
        rig r;
        // Make the bytes readable: refusal must come from the range check.
        r.m.windows.push_back({0x7ffffff0, std::vector<uint8_t>(32)});
        r.at(itype(c.op, 4, 9, 0), c.addr);
        r.run();
        EXPECT_EQ(r.m.sent, std::vector<int>{SIG_BUS}) << std::hex << c.addr;
        EXPECT_EQ(r.f.epc, PC + 4);
        EXPECT_EQ(r.m.counted, 1);
        EXPECT_EQ(r.f.regs[9], 0x5a5a0009u);
    }
}

TEST(KtrapsUnaligned, KernelInstructionMayReachKernelSpace)
{
    rig r(KPC);
    r.m.windows.push_back({0x7ffffff0, std::vector<uint8_t>(32, 0x11)});
    r.at(itype(0x25, 4, 9, 0), 0x7fffffff);
    r.run();
    EXPECT_TRUE(r.m.sent.empty());
    EXPECT_EQ(r.f.regs[9], 0x1111u);
    EXPECT_EQ(r.f.epc, KPC + 4);
}

TEST(KtrapsUnaligned, OtherOpcodesAreSigbusOrSigill)
{
    const uint32_t bus[] = {0x1a, 0x1b, 0x20, 0x22, 0x24, 0x26, 0x28, 0x2a, 0x2c, 0x2d,
                            0x2e, 0x30, 0x31, 0x34, 0x35, 0x38, 0x39, 0x3c, 0x3d};
    for (uint32_t op = 0; op < 64; op++) {
        const bool handled = op == 0x21 || op == 0x25 || op == 0x23 || op == 0x27 || op == 0x37 ||
                             op == 0x29 || op == 0x2b || op == 0x3f;
        if (handled)
            continue;
        bool is_bus = false;
        for (uint32_t b : bus)
            is_bus |= b == op;
        rig r;
        r.at(itype(op, 4, 9, 0), DATA + 1);
        std::vector<uint8_t> mem = r.mem();
        r.run();
        EXPECT_EQ(r.m.sent, std::vector<int>{is_bus ? SIG_BUS : SIG_ILL}) << "opcode " << op;
        EXPECT_EQ(r.f.epc, PC + 4);
        EXPECT_EQ(r.f.regs[9], 0x5a5a0009u);
        EXPECT_EQ(r.mem(), mem);
        EXPECT_EQ(r.m.counted, 1);
    }
}

TEST(KtrapsUnaligned, FaultWithFixupResumesThere)
{
    // A kernel get_user on a misaligned, unmapped user pointer.
    rig r(KPC);
    r.m.fixups[KPC] = 0x80099000;
    r.at(itype(0x23, 4, 9, 0), 0x00000ffe); // nothing mapped there
    r.run();
    ASSERT_EQ(r.m.forwarded.size(), 1u);
    EXPECT_EQ(r.m.forwarded[0].pc, KPC);
    EXPECT_EQ(r.m.forwarded[0].fixup, 0x80099000u);
    EXPECT_EQ(r.m.forwarded[0].bad, 0x00000ffeu);
    EXPECT_EQ(r.f.epc, 0x80099000u);
    EXPECT_TRUE(r.m.sent.empty());
    EXPECT_EQ(r.m.counted, 1);
}

TEST(KtrapsUnaligned, FaultWithoutFixupIsSigsegv)
{
    rig r;
    // Only the first two bytes exist: the store faults half way.
    r.m.windows[0].bytes.resize(2);
    r.at(itype(0x2b, 4, 9, 0), DATA + 1);
    r.run();
    EXPECT_EQ(r.m.sent, std::vector<int>{SIG_SEGV});
    EXPECT_TRUE(r.m.forwarded.empty());
    EXPECT_EQ(r.f.epc, PC + 4);
    EXPECT_EQ(r.m.counted, 1);
}

TEST(KtrapsUnaligned, KernelFaultWithoutFixupStopsInsteadOfRunningOn)
{
    // Kernel code, not a user-access routine, loading through a misaligned
    // pointer made of text: a signal would wait for a return to user mode
    // that a kernel loop over the same pointer never makes.
    for (uint32_t cause : {0u, BD}) {
        rig r(KPC);
        r.f.cause = cause;
        r.m.code[KPC] = cause ? jtype(2, 0) : itype(0x23, 4, 9, 0);
        r.m.code[KPC + 4] = itype(0x23, 4, 9, 0);
        r.f.badvaddr = 0x2d797274; // "try-"
        const uint32_t before = r.f.regs[9];
        r.run();
        EXPECT_EQ(r.m.kernel_faults, std::vector<uint32_t>{0x2d797274});
        EXPECT_TRUE(r.m.sent.empty());
        EXPECT_TRUE(r.m.forced.empty());
        EXPECT_TRUE(r.m.forwarded.empty());
        EXPECT_EQ(r.f.epc, KPC); // the report shows the faulting place
        EXPECT_EQ(r.f.regs[9], before);
    }
}

TEST(KtrapsUnaligned, FaultInTheDelaySlotLooksUpTheSlotInstruction)
{
    rig r(KPC);
    r.f.cause = BD;
    r.m.code[KPC] = jtype(2, 0);
    r.m.code[KPC + 4] = itype(0x21, 4, 9, 0);
    r.m.fixups[KPC + 4] = 0x80077000;
    r.f.badvaddr = 0x00000003;
    r.run();
    EXPECT_EQ(r.f.epc, 0x80077000u);
    ASSERT_EQ(r.m.forwarded.size(), 1u);
    EXPECT_EQ(r.m.forwarded[0].bad, 0x00000003u);
}

} // namespace
