// Instruction encoders for the core's unit tests (little-endian MIPS words).
#pragma once
#include <cstdint>

namespace mips {

enum Reg : unsigned {
    zero = 0, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra
};

// Opcode 0 format: the top six bits stay zero and fn picks the operation. Fields are shifted in
// without masks, so a register number or sa above 31 would spill into the field above it. addu(v0,
// a0, a1) arrives as fn 0x21, rs 4, rt 5, rd 2 and gives 0x00851021.
constexpr uint32_t R(unsigned fn, unsigned rs, unsigned rt, unsigned rd, unsigned sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
// Only the immediate is masked, because a negative one would otherwise set all the bits above it:
// addiu(sp, sp, -24) keeps 0xFFE8 and gives 0x27BDFFE8. An immediate wider than 16 bits is cut
// without notice.
constexpr uint32_t I(unsigned op, unsigned rs, unsigned rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}

// The same word as sll(zero, zero, 0), whose result is discarded because register 0 cannot be
// changed.
constexpr uint32_t nop = 0;
constexpr uint32_t sll(unsigned rd, unsigned rt, unsigned sa) { return R(0x00, 0, rt, rd, sa); }
constexpr uint32_t srl(unsigned rd, unsigned rt, unsigned sa) { return R(0x02, 0, rt, rd, sa); }
constexpr uint32_t sra(unsigned rd, unsigned rt, unsigned sa) { return R(0x03, 0, rt, rd, sa); }
// The value to shift comes before the register holding the count, so rt precedes rs here, unlike
// in addu.
constexpr uint32_t sllv(unsigned rd, unsigned rt, unsigned rs) { return R(0x04, rs, rt, rd); }
constexpr uint32_t srav(unsigned rd, unsigned rt, unsigned rs) { return R(0x07, rs, rt, rd); }
constexpr uint32_t jr(unsigned rs) { return R(0x08, rs, 0, 0); }
constexpr uint32_t jalr(unsigned rd, unsigned rs) { return R(0x09, rs, 0, rd); }
constexpr uint32_t syscall_ = 0x0000000C;
// Bits 6 to 25 are a code field, zero here; a caller can OR a code in.
constexpr uint32_t break_ = 0x0000000D;
constexpr uint32_t mfhi(unsigned rd) { return R(0x10, 0, 0, rd); }
constexpr uint32_t mflo(unsigned rd) { return R(0x12, 0, 0, rd); }
// There is no rd: the result goes to HI and LO, which mfhi and mflo read.
constexpr uint32_t mult(unsigned rs, unsigned rt) { return R(0x18, rs, rt, 0); }
constexpr uint32_t multu(unsigned rs, unsigned rt) { return R(0x19, rs, rt, 0); }
constexpr uint32_t div(unsigned rs, unsigned rt) { return R(0x1A, rs, rt, 0); }
constexpr uint32_t divu(unsigned rs, unsigned rt) { return R(0x1B, rs, rt, 0); }
constexpr uint32_t add(unsigned rd, unsigned rs, unsigned rt) { return R(0x20, rs, rt, rd); }
constexpr uint32_t addu(unsigned rd, unsigned rs, unsigned rt) { return R(0x21, rs, rt, rd); }
constexpr uint32_t sub(unsigned rd, unsigned rs, unsigned rt) { return R(0x22, rs, rt, rd); }
constexpr uint32_t subu(unsigned rd, unsigned rs, unsigned rt) { return R(0x23, rs, rt, rd); }
// The underscore is needed because "or" and "xor" are operator tokens in C++; "nor" is not.
constexpr uint32_t or_(unsigned rd, unsigned rs, unsigned rt) { return R(0x25, rs, rt, rd); }
constexpr uint32_t xor_(unsigned rd, unsigned rs, unsigned rt) { return R(0x26, rs, rt, rd); }
constexpr uint32_t nor(unsigned rd, unsigned rs, unsigned rt) { return R(0x27, rs, rt, rd); }
constexpr uint32_t slt(unsigned rd, unsigned rs, unsigned rt) { return R(0x2A, rs, rt, rd); }
constexpr uint32_t sltu(unsigned rd, unsigned rs, unsigned rt) { return R(0x2B, rs, rt, rd); }
constexpr uint32_t dadd(unsigned rd, unsigned rs, unsigned rt) { return R(0x2C, rs, rt, rd); }
constexpr uint32_t daddu(unsigned rd, unsigned rs, unsigned rt) { return R(0x2D, rs, rt, rd); }
constexpr uint32_t tge(unsigned rs, unsigned rt) { return R(0x30, rs, rt, 0); }
constexpr uint32_t teq(unsigned rs, unsigned rt) { return R(0x34, rs, rt, 0); }
constexpr uint32_t tne(unsigned rs, unsigned rt) { return R(0x36, rs, rt, 0); }
// sa is the shift amount less 32, since the field holds only 0 to 31: an sa of 4 shifts by 36.
constexpr uint32_t dsll32(unsigned rd, unsigned rt, unsigned sa) { return R(0x3C, 0, rt, rd, sa); }
constexpr uint32_t dsra32(unsigned rd, unsigned rt, unsigned sa) { return R(0x3F, 0, rt, rd, sa); }
// Under opcode 1 the rt field selects the operation instead of naming a register, so the constant
// passed as rt is what tells these instructions apart.
constexpr uint32_t teqi(unsigned rs, int32_t imm) { return I(1, rs, 0x0C, imm); }
constexpr uint32_t bltzal(unsigned rs, int32_t off) { return I(1, rs, 0x10, off); }
constexpr uint32_t bgezl(unsigned rs, int32_t off) { return I(1, rs, 0x03, off); }
// Takes a byte address and stores its word index in 26 bits, so the top four address bits are
// lost: 0x80007b64 gives 0x08001ED9. The processor supplies those bits from the delay slot's
// address.
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
// off counts instructions from the delay slot, not bytes from the branch, and is stored as given:
// -1 branches to itself and 0 to the delay slot.
constexpr uint32_t beq(unsigned rs, unsigned rt, int32_t off) { return I(4, rs, rt, off); }
constexpr uint32_t bne(unsigned rs, unsigned rt, int32_t off) { return I(5, rs, rt, off); }
constexpr uint32_t blez(unsigned rs, int32_t off) { return I(6, rs, 0, off); }
constexpr uint32_t bgtz(unsigned rs, int32_t off) { return I(7, rs, 0, off); }
constexpr uint32_t bltz(unsigned rs, int32_t off) { return I(1, rs, 0x00, off); }
constexpr uint32_t bgez(unsigned rs, int32_t off) { return I(1, rs, 0x01, off); }
constexpr uint32_t addi(unsigned rt, unsigned rs, int32_t imm) { return I(8, rs, rt, imm); }
constexpr uint32_t addiu(unsigned rt, unsigned rs, int32_t imm) { return I(9, rs, rt, imm); }
constexpr uint32_t slti(unsigned rt, unsigned rs, int32_t imm) { return I(10, rs, rt, imm); }
constexpr uint32_t sltiu(unsigned rt, unsigned rs, int32_t imm) { return I(11, rs, rt, imm); }
// The logical immediates are zero-extended by the processor, hence the unsigned parameter. ori
// with 0x8000 sets just bit 15, while addiu with the same field adds -32768.
constexpr uint32_t andi(unsigned rt, unsigned rs, uint32_t imm) { return I(12, rs, rt, int32_t(imm)); }
constexpr uint32_t ori(unsigned rt, unsigned rs, uint32_t imm) { return I(13, rs, rt, int32_t(imm)); }
constexpr uint32_t xori(unsigned rt, unsigned rs, uint32_t imm) { return I(14, rs, rt, int32_t(imm)); }
// imm is the upper half itself, not a full address: 0x8003 stands for 0x80030000.
constexpr uint32_t lui(unsigned rt, uint32_t imm) { return I(15, 0, rt, int32_t(imm)); }
constexpr uint32_t mfc0(unsigned rt, unsigned rd) { return (0x10u << 26) | (rt << 16) | (rd << 11); }
// rd is a CP0 register number, not a Reg. The general register comes first in both moves, so here
// the first operand is the source.
constexpr uint32_t mtc0(unsigned rt, unsigned rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
// Bit 25 marks a CP0 operation rather than a move, and the low six bits select which.
constexpr uint32_t tlbr = 0x42000001, tlbwi = 0x42000002, tlbwr = 0x42000006, tlbp = 0x42000008;
constexpr uint32_t eret = 0x42000018;
constexpr uint32_t standby = 0x42000021, suspend = 0x42000022, hibernate = 0x42000023;
constexpr uint32_t mfc1(unsigned rt, unsigned fs) { return (0x11u << 26) | (rt << 16) | (fs << 11); }
constexpr uint32_t mfc2(unsigned rt, unsigned rd) { return (0x12u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t cop3 = 0x4C000000;
constexpr uint32_t bc1f(int32_t off) { return (0x11u << 26) | (8u << 21) | (uint32_t(off) & 0xFFFF); }
// The likely forms cancel the delay slot when the branch is not taken.
constexpr uint32_t beql(unsigned rs, unsigned rt, int32_t off) { return I(20, rs, rt, off); }
constexpr uint32_t bnel(unsigned rs, unsigned rt, int32_t off) { return I(21, rs, rt, off); }
// Loads and stores follow the written form rt, off(base); base lands in the rs field. For stores
// rt is the value written.
constexpr uint32_t lb(unsigned rt, int32_t off, unsigned base) { return I(32, base, rt, off); }
constexpr uint32_t lh(unsigned rt, int32_t off, unsigned base) { return I(33, base, rt, off); }
constexpr uint32_t lwl(unsigned rt, int32_t off, unsigned base) { return I(34, base, rt, off); }
constexpr uint32_t lw(unsigned rt, int32_t off, unsigned base) { return I(35, base, rt, off); }
constexpr uint32_t lbu(unsigned rt, int32_t off, unsigned base) { return I(36, base, rt, off); }
constexpr uint32_t lhu(unsigned rt, int32_t off, unsigned base) { return I(37, base, rt, off); }
constexpr uint32_t lwr(unsigned rt, int32_t off, unsigned base) { return I(38, base, rt, off); }
constexpr uint32_t sb(unsigned rt, int32_t off, unsigned base) { return I(40, base, rt, off); }
constexpr uint32_t sh(unsigned rt, int32_t off, unsigned base) { return I(41, base, rt, off); }
constexpr uint32_t swl(unsigned rt, int32_t off, unsigned base) { return I(42, base, rt, off); }
constexpr uint32_t sw(unsigned rt, int32_t off, unsigned base) { return I(43, base, rt, off); }
constexpr uint32_t swr(unsigned rt, int32_t off, unsigned base) { return I(46, base, rt, off); }
constexpr uint32_t ldl(unsigned rt, int32_t off, unsigned base) { return I(26, base, rt, off); }
constexpr uint32_t ldr(unsigned rt, int32_t off, unsigned base) { return I(27, base, rt, off); }
constexpr uint32_t sdl(unsigned rt, int32_t off, unsigned base) { return I(44, base, rt, off); }
constexpr uint32_t sdr(unsigned rt, int32_t off, unsigned base) { return I(45, base, rt, off); }
// op is the cache operation number and takes the place of rt.
constexpr uint32_t cache(unsigned op, int32_t off, unsigned base) { return I(47, base, op, off); }
constexpr uint32_t ll(unsigned rt, int32_t off, unsigned base) { return I(48, base, rt, off); }
constexpr uint32_t lwc1(unsigned ft, int32_t off, unsigned base) { return I(49, base, ft, off); }
constexpr uint32_t lld(unsigned rt, int32_t off, unsigned base) { return I(52, base, rt, off); }
constexpr uint32_t ld(unsigned rt, int32_t off, unsigned base) { return I(55, base, rt, off); }
// rt is both the value to store and the register that receives the success flag.
constexpr uint32_t sc(unsigned rt, int32_t off, unsigned base) { return I(56, base, rt, off); }
constexpr uint32_t sdc1(unsigned ft, int32_t off, unsigned base) { return I(61, base, ft, off); }
constexpr uint32_t sd(unsigned rt, int32_t off, unsigned base) { return I(63, base, rt, off); }

}  // namespace mips
