/*
 * Turns one 32-bit instruction word into assembler text in a single pass. The word is split into
 * its fields first, then nested switches pick a mnemonic by major opcode and, for opcodes 0, 1 and
 * 16, by a second field. Small lambdas, one per operand layout, pass the fields to a printf-style
 * helper that builds the string. Encodings without a case come out as a .word line, so each input
 * yields text. Nothing is kept between calls; the name tables are constant.
 */
#include "cpu/disasm.h"

#include <cstdarg>
#include <cstdio>

namespace emu {

namespace {

// Indexed by the 5-bit register field, so the order is the encoding: 29 is sp, 31 is ra.
const char* const kGpr[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
};

// The "$n" entries keep later names at their own numbers; dropping "$7" would shift BadVAddr from
// 8 to 7.
const char* const kCp0[32] = {
    "Index",  "Random",  "EntryLo0", "EntryLo1", "Context", "PageMask", "Wired",    "$7",
    "BadVAddr", "Count", "EntryHi",  "Compare",  "Status",  "Cause",    "EPC",      "PRId",
    "Config", "LLAddr",  "WatchLo",  "WatchHi",  "XContext", "$21",     "$22",      "$23",
    "$24",    "$25",     "$26",      "$27",      "TagLo",   "TagHi",    "ErrorEPC", "$31",
};

// Declared apart from its body because GCC rejects a trailing attribute on a definition. With it
// the compiler checks each call's arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf cuts longer text at 95 characters plus the terminator. Today's formats stay well
    // below that; a longer one would be shortened without notice.
    char b[96];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

}  // namespace

const char* gpr_name(unsigned r) { return kGpr[r & 31]; }
const char* cp0_name(unsigned r) { return kCp0[r & 31]; }

// The order of tests matters: each short form is tried before the general form of the same
// encoding, since the first return wins.
std::string disassemble(uint32_t w, uint32_t pc) {
    const unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const unsigned sa = (w >> 6) & 31, fn = w & 63;
    // The cast sign-extends, so 0xFFFC becomes -4. Offsets and arithmetic immediates print this
    // value; the logical ones use the zero-extended uimm.
    const int32_t simm = int16_t(w & 0xFFFF);
    const uint32_t uimm = w & 0xFFFF;
    const char *S = kGpr[rs], *T = kGpr[rt], *D = kGpr[rd];
    // Branch offsets count words from the delay slot. At pc 0x80001000 an immediate of 0xFFFF
    // gives 0x80001004 - 4 = 0x80001000, a branch to itself. Unsigned arithmetic makes wrap-around
    // well defined.
    const uint32_t target = pc + 4 + uint32_t(simm) * 4;
    auto r3 = [&](const char* m) { return fmt("%s %s, %s, %s", m, D, S, T); };
    auto shift = [&](const char* m) { return fmt("%s %s, %s, %u", m, D, T, sa); };
    // The value shifted is rt and the amount is in rs, so the sources print in the reverse of r3's
    // order.
    auto shiftv = [&](const char* m) { return fmt("%s %s, %s, %s", m, D, T, S); };
    auto two = [&](const char* m) { return fmt("%s %s, %s", m, S, T); };
    auto imm = [&](const char* m) { return fmt("%s %s, %s, %d", m, T, S, simm); };
    auto uimm3 = [&](const char* m) { return fmt("%s %s, %s, 0x%x", m, T, S, uimm); };
    auto mem = [&](const char* m) { return fmt("%s %s, %d(%s)", m, T, simm, S); };
    auto br1 = [&](const char* m) { return fmt("%s %s, 0x%08x", m, S, target); };
    auto word = [&] { return fmt(".word 0x%08x", w); };

    switch (op) {
    case 0:
        switch (fn) {
        // Only the all-zero word is a nop; other shifts into register zero still print as sll.
        case 0x00: return w == 0 ? "nop" : shift("sll");
        case 0x02: return shift("srl");
        case 0x03: return shift("sra");
        case 0x04: return shiftv("sllv");
        case 0x06: return shiftv("srlv");
        case 0x07: return shiftv("srav");
        case 0x08: return fmt("jr %s", S);
        case 0x09: return rd == 31 ? fmt("jalr %s", S) : fmt("jalr %s, %s", D, S);
        case 0x0C: return "syscall";
        // With opcode 0, w >> 6 is just the 20-bit code field. For 0x0007000D it is 0x1C00,
        // printed as "break 0x1c00".
        case 0x0D: return (w >> 6) ? fmt("break 0x%x", w >> 6 & 0xFFFFF) : "break";
        case 0x0F: return "sync";
        case 0x10: return fmt("mfhi %s", D);
        case 0x11: return fmt("mthi %s", S);
        case 0x12: return fmt("mflo %s", D);
        case 0x13: return fmt("mtlo %s", S);
        case 0x14: return shiftv("dsllv");
        case 0x16: return shiftv("dsrlv");
        case 0x17: return shiftv("dsrav");
        case 0x18: return two("mult");
        case 0x19: return two("multu");
        case 0x1A: return two("div");
        case 0x1B: return two("divu");
        case 0x1C: return two("dmult");
        case 0x1D: return two("dmultu");
        case 0x1E: return two("ddiv");
        case 0x1F: return two("ddivu");
        case 0x20: return r3("add");
        case 0x21: return rt == 0 ? fmt("move %s, %s", D, S) : r3("addu");
        case 0x22: return r3("sub");
        case 0x23: return rs == 0 ? fmt("negu %s, %s", D, T) : r3("subu");
        case 0x24: return r3("and");
        case 0x25: return rt == 0 ? fmt("move %s, %s", D, S) : r3("or");
        case 0x26: return r3("xor");
        case 0x27: return r3("nor");
        case 0x2A: return r3("slt");
        case 0x2B: return r3("sltu");
        case 0x2C: return r3("dadd");
        case 0x2D: return rt == 0 ? fmt("move %s, %s", D, S) : r3("daddu");
        case 0x2E: return r3("dsub");
        case 0x2F: return r3("dsubu");
        case 0x30: return two("tge");
        case 0x31: return two("tgeu");
        case 0x32: return two("tlt");
        case 0x33: return two("tltu");
        case 0x34: return two("teq");
        case 0x36: return two("tne");
        case 0x38: return shift("dsll");
        case 0x3A: return shift("dsrl");
        case 0x3B: return shift("dsra");
        // The amount printed is the raw field; the instruction itself adds 32, so "dsll32 ..., 4"
        // shifts by 36.
        case 0x3C: return shift("dsll32");
        case 0x3E: return shift("dsrl32");
        case 0x3F: return shift("dsra32");
        default: return word();
        }
    case 1: {
        // Indexed by rt, which selects the operation here. The entries from 24 up have no
        // initializer and are therefore null.
        static const char* const names[32] = {
            "bltz",   "bgez",   "bltzl",   "bgezl",   nullptr, nullptr, nullptr, nullptr,
            "tgei",   "tgeiu",  "tlti",    "tltiu",   "teqi",  nullptr, "tnei",  nullptr,
            "bltzal", "bgezal", "bltzall", "bgezall", nullptr, nullptr, nullptr, nullptr,
        };
        const char* m = names[rt];
        if (!m) return word();
        // These are the traps: their immediate is a number to compare with, not a branch offset.
        if (rt >= 8 && rt < 16) return fmt("%s %s, %d", m, S, simm);
        // Zero is always >= 0, so bgezal on register zero is an unconditional call.
        if (rt == 0x11 && rs == 0) return fmt("bal 0x%08x", target);
        return br1(m);
    }
    case 2:
    case 3:
        // The top four bits come from the delay slot's address, not the jump's: at pc 0x8FFFFFFC
        // the target lies in 0x9xxxxxxx.
        return fmt("%s 0x%08x", op == 2 ? "j" : "jal", ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFF) << 2));
    case 4:
        // Must come before the rt test, which would print this as "beqz zero".
        if (rs == 0 && rt == 0) return fmt("b 0x%08x", target);
        if (rt == 0) return br1("beqz");
        return fmt("beq %s, %s, 0x%08x", S, T, target);
    case 5:
        if (rt == 0) return br1("bnez");
        return fmt("bne %s, %s, 0x%08x", S, T, target);
    case 6: return br1("blez");
    case 7: return br1("bgtz");
    case 8: return imm("addi");
    case 9: return rs == 0 ? fmt("li %s, %d", T, simm) : imm("addiu");
    case 10: return imm("slti");
    // The immediate is sign-extended even though the comparison is unsigned, hence the signed
    // print.
    case 11: return imm("sltiu");
    case 12: return uimm3("andi");
    // ori zero-extends: 0xFFFF loads 0xffff here, but -1 through addiu.
    case 13: return rs == 0 ? fmt("li %s, 0x%x", T, uimm) : uimm3("ori");
    case 14: return uimm3("xori");
    case 15: return fmt("lui %s, 0x%x", T, uimm);
    case 16:
        // Bit 25 set means fn names the operation. Every path inside returns, so the switch on rs
        // below sees only 0 to 15.
        if (rs & 0x10) {
            switch (fn) {
            case 0x01: return "tlbr";
            case 0x02: return "tlbwi";
            case 0x06: return "tlbwr";
            case 0x08: return "tlbp";
            case 0x18: return "eret";
            case 0x21: return "standby";
            case 0x22: return "suspend";
            case 0x23: return "hibernate";
            default: return word();
            }
        }
        switch (rs) {
        case 0: return fmt("mfc0 %s, %s", T, kCp0[rd]);
        case 1: return fmt("dmfc0 %s, %s", T, kCp0[rd]);
        case 4: return fmt("mtc0 %s, %s", T, kCp0[rd]);
        case 5: return fmt("dmtc0 %s, %s", T, kCp0[rd]);
        default: return word();
        }
    case 17:
    case 18:
    case 19: return fmt("cop%u 0x%07x", op - 16, w & 0x03FFFFFF);
    case 20:
        if (rt == 0) return br1("beqzl");
        return fmt("beql %s, %s, 0x%08x", S, T, target);
    case 21:
        if (rt == 0) return br1("bnezl");
        return fmt("bnel %s, %s, 0x%08x", S, T, target);
    case 22: return br1("blezl");
    case 23: return br1("bgtzl");
    case 24: return imm("daddi");
    case 25: return imm("daddiu");
    case 26: return mem("ldl");
    case 27: return mem("ldr");
    case 32: return mem("lb");
    case 33: return mem("lh");
    case 34: return mem("lwl");
    case 35: return mem("lw");
    case 36: return mem("lbu");
    case 37: return mem("lhu");
    case 38: return mem("lwr");
    case 39: return mem("lwu");
    case 40: return mem("sb");
    case 41: return mem("sh");
    case 42: return mem("swl");
    case 43: return mem("sw");
    case 44: return mem("sdl");
    case 45: return mem("sdr");
    case 46: return mem("swr");
    // The rt field holds the cache operation, so it prints as a number, not a register name.
    case 47: return fmt("cache 0x%x, %d(%s)", rt, simm, S);
    case 48: return mem("ll");
    case 49: return fmt("lwc1 $f%u, %d(%s)", rt, simm, S);
    case 50: return fmt("lwc2 $%u, %d(%s)", rt, simm, S);
    case 52: return mem("lld");
    case 53: return fmt("ldc1 $f%u, %d(%s)", rt, simm, S);
    case 54: return fmt("ldc2 $%u, %d(%s)", rt, simm, S);
    case 55: return mem("ld");
    case 56: return mem("sc");
    case 57: return fmt("swc1 $f%u, %d(%s)", rt, simm, S);
    case 58: return fmt("swc2 $%u, %d(%s)", rt, simm, S);
    case 60: return mem("scd");
    case 61: return fmt("sdc1 $f%u, %d(%s)", rt, simm, S);
    case 62: return fmt("sdc2 $%u, %d(%s)", rt, simm, S);
    case 63: return mem("sd");
    // Reached by major opcodes 28 to 31, 51 and 59.
    default: return word();
    }
}

}  // namespace emu
