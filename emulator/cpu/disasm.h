// A MIPS III disassembler for the instruction trace and the debugger: the
// VR4121's integer and CP0 instructions with the assembler's register names
// and the usual short forms (nop, move, li, b, beqz, bnez).
#pragma once
#include <cstdint>
#include <string>

namespace emu {

// One instruction word at address pc (branch targets are absolute).
std::string disassemble(uint32_t word, uint32_t pc);

}  // namespace emu
