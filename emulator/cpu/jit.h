// Native code for straight runs of register-only instructions, the
// translating engine's part of the core. The interpreter stays the machine's
// definition: it decides what goes into a run and when one may be entered,
// and a run does exactly what its instructions' handlers would, with no
// exception, memory access or control transfer inside it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace emu {

// What a translated instruction does (operands as the decoder leaves them).
enum class JitKind : uint8_t {
    Nop,
    Sll, Srl, Sra, Sllv, Srlv, Srav,
    Mfhi, Mthi, Mflo, Mtlo, Mult, Multu,
    Addu, Subu, And, Or, Xor, Nor, Move, Slt, Sltu,
    Addiu, Li, Slti, Sltiu, Andi, Ori, Xori,
    // 64-bit ones (the run is entered only while they are allowed)
    Dsllv, Dsrlv, Dsrav, Daddu, Dsubu, Dsll, Dsrl, Dsra, Dsll32, Dsrl32, Dsra32, Daddiu,
};

struct JitInsn {
    JitKind kind;
    uint8_t rs, rt, rd, sa;
    int32_t imm;
};

// Entry of a translated run: gpr is the register file, with HI and LO at
// the offsets given to the translator.
using JitFn = void (*)(uint64_t* gpr);

class Jit {
public:
    // False where this host has no translator (then nothing is translated).
    static bool available();
    Jit(ptrdiff_t hi_off, ptrdiff_t lo_off);
    ~Jit();
    // Translates n instructions into one entry; nullptr when the code
    // buffer is full (the caller then drops every translation and calls
    // reset()).
    JitFn translate(const JitInsn* insns, int n);
    void reset();
    size_t used() const;

private:
    struct Gen;
    std::unique_ptr<Gen> gen_;
};

}  // namespace emu
