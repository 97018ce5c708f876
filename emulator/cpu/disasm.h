// A MIPS III disassembler for the instruction trace and the debugger: the
// VR4121's integer and CP0 instructions with the assembler's register names
// and the usual short forms (nop, move, li, b, beqz, bnez).
#pragma once
#include <cstdint>
#include <string>

namespace emu {

// One instruction word at address pc (branch targets are absolute).
std::string disassemble(uint32_t word, uint32_t pc);

// The assembler's names of general register r and of CP0 register r
// ("$7" for a number the VR4121 leaves empty); r is taken modulo 32.
const char* gpr_name(unsigned r);
const char* cp0_name(unsigned r);

}  // namespace emu
