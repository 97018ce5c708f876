// Native code for runs of guest instructions, the translating engine's part
// of the core. The interpreter stays the machine's definition: it decides
// what goes into a run and when one may be entered. A run does exactly what
// its instructions' handlers would; a load or store that misses the soft TLB
// leaves the run before that instruction, so the interpreter's own handler
// runs it (slow path, device access, exception). A run may end in a branch
// and its delay slot when the slot cannot leave early.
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
    // CP0 ones (the run is entered only while CP0 is usable): a register
    // read, CACHE and a write of Status (which leaves the run when it
    // changes the mode or lets an interrupt in)
    Mfc0, Cache, Mtc0Status,
    // Ones that can leave the run before them: trapping arithmetic (on
    // overflow), traps (when taken), and the unaligned loads and stores
    // (on a soft-TLB miss); the interpreter then runs them. None is taken
    // in a delay slot.
    Add, Sub, Addi, Dadd, Dsub, Daddi, Teq, Tne, Lwl, Lwr, Swl, Swr,
    // Divisions (no exception)
    Div, Divu,
    // Loads and stores through the soft TLB (Lwu, Ld, Sd are 64-bit ones)
    Lb, Lbu, Lh, Lhu, Lw, Lwu, Ld, Sb, Sh, Sw, Sd,
    // Branches: imm is the target as a byte offset from the page's virtual
    // base (J/Jal: the instruction's 26-bit field, shifted)
    Beq, Bne, Blez, Bgtz, Bltz, Bgez, Bltzal, Bgezal,
    Beql, Bnel, Blezl, Bgtzl, Bltzl, Bgezl, Bltzall, Bgezall,
    J, Jal, Jr, Jalr,
};

inline bool jit_needs_cp0(JitKind k) { return k >= JitKind::Mfc0 && k <= JitKind::Mtc0Status; }
inline bool jit_may_leave(JitKind k) { return k >= JitKind::Mtc0Status && k <= JitKind::Swr; }
inline bool jit_is_mem(JitKind k) { return k >= JitKind::Lb && k <= JitKind::Sd; }
inline bool jit_is_branch(JitKind k) { return k >= JitKind::Beq; }
// Kinds with a destination (or source) register in rd.
inline bool jit_has_rd(JitKind k) {
    return (k >= JitKind::Sll && k <= JitKind::Mflo && k != JitKind::Mthi) ||
           (k >= JitKind::Addu && k <= JitKind::Sltu) || (k >= JitKind::Dsllv && k <= JitKind::Dsra32) ||
           k == JitKind::Add || k == JitKind::Sub || k == JitKind::Dadd || k == JitKind::Dsub || k == JitKind::Jalr;
}
inline bool jit_is_64(JitKind k) {
    return (k >= JitKind::Dsllv && k <= JitKind::Daddiu) || (k >= JitKind::Dadd && k <= JitKind::Daddi) ||
           k == JitKind::Lwu || k == JitKind::Ld || k == JitKind::Sd;
}

struct JitInsn {
    JitKind kind;
    uint8_t rs, rt, rd, sa;
    uint16_t idx;  // word in the page
    int32_t imm;
};

// What a run needs of the core at entry, and where it leaves.
struct JitCtx {
    const void* tabs;  // the mode's soft-TLB tables: loads, then stores
    uint32_t akey;     // the ASID key of the soft-TLB tags
    uint32_t page_va;  // virtual base of the page the run is in
    uint32_t next_pc;  // out: where the interpreter goes on
    int64_t left;      // the stretch's budget, less what the run executed
    // For going from run to run without the interpreter.
    const void* page;       // the decoded page the run is in (out: where it left)
    uint32_t allowed;       // kJitNeed64, kJitNeedCp0: what the mode allows
    uint32_t link;          // out: 1 + the exit that asks to be linked, or 0
    uint32_t bound;         // out: the run loop must look around before next_pc
};

// What a run needs of the mode.
constexpr uint8_t kJitNeed64 = 1, kJitNeedCp0 = 2;
// The Status bits the mode is made of: EXL, ERL, KSU, UX, SX, CU0.
constexpr uint32_t kJitModeBits = 0x1000007Eu;

// Entry of a translated run: gpr is the register file, with HI and LO at
// the offsets given to the translator. A run that executed nothing leaves
// left as it was (the first instruction is then the interpreter's).
using JitFn = void (*)(uint64_t* gpr, JitCtx* ctx);
// Where the interpreter keeps a page's runs (see cpu.cpp): a word per
// instruction word of the page, from entry_off of its start, that is 0 or
// the entry of the run there that the interpreter would enter, with its
// length and what it needs of the mode in the top 16 bits.
struct JitLayout {
    uint32_t entry_off;
};
inline uint64_t jit_entry(JitFn fn, unsigned n, uint8_t need) {
    return uint64_t(reinterpret_cast<uintptr_t>(fn)) | uint64_t(n) << 48 | uint64_t(need) << 56;
}

// How the interpreter enters a run: through a stub that keeps the host
// registers a run may use for guest ones.
using JitEnter = void (*)(uint64_t* gpr, JitCtx* ctx, JitFn run);

class Jit {
public:
    // False where this host has no translator (then nothing is translated).
    static bool available();
    // hi_off, lo_off: HI and LO from the register file; soft_mask,
    // store_tab_off: the soft TLB's index mask and where its store table is.
    // cp0: the CP0 registers as MFC0 reads them; Count reads as
    // *count_off + (cycle >> 1), the cycle being *end less the budget left.
    // code_size: the code buffer's bytes (at least 64 KB).
    Jit(ptrdiff_t hi_off, ptrdiff_t lo_off, uint32_t soft_mask, uint32_t store_tab_off, const JitLayout& lay,
        uint32_t* cp0, const uint64_t* end, const uint32_t* count_off, size_t code_size);
    ~Jit();
    // Translates n instructions of the page at physical page_pa into one
    // entry that needs what need says of the mode; nullptr when the code
    // buffer is full (the caller then drops every translation and calls
    // reset()).
    JitFn translate(const JitInsn* insns, int n, uint32_t page_pa, uint8_t need);
    JitEnter enter() const;

    // Exits to a fixed word of the run's own page, or of another page in
    // kseg0 while the run runs in kseg0. Each starts armed: the run returns
    // with JitCtx::link set, and the caller links it to the run at that
    // word (a direct jump, taken while the budget holds that run; page is
    // the decoded page it is in) or makes it a plain exit through the
    // shared look-up. Whatever changes the run at a word must arm its exits
    // again.
    struct Site {
        uint32_t key;  // physical address of the word it goes to
        uint8_t need;  // what the run holding it needs of the mode
    };
    size_t sites() const;
    Site site(size_t id) const;
    // checked: the run at to needs more of the mode than the one the exit
    // is in, and is entered kCheckedEntry bytes before to, where the mode
    // is looked at.
    void link(size_t id, JitFn to, int n, const void* page, bool checked);
    static constexpr size_t kCheckedEntry = 32;
    void unlink(size_t id);
    void arm(size_t id);
    void reset();
    // A run was dropped or changed: what computed jumps noted of runs is
    // forgotten.
    void forget_guesses();
    size_t used() const;

private:
    struct Gen;
    std::unique_ptr<Gen> gen_;
};

}  // namespace emu
