// The translator emits x86-64 through xbyak (header-only, so nothing is
// linked). Guest registers stay in memory: a run is short and its entry and
// exit must leave the register file exactly as the handlers would.
#include "cpu/jit.h"

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#define EMU_HAVE_JIT 1
#include <xbyak/xbyak.h>
#endif

namespace emu {

#if EMU_HAVE_JIT

namespace {
constexpr size_t kCodeSize = 32u << 20;
constexpr size_t kMaxInsnBytes = 48;  // longest sequence one instruction emits
}  // namespace

struct Jit::Gen : Xbyak::CodeGenerator {
    ptrdiff_t hi, lo;
    Gen(ptrdiff_t h, ptrdiff_t l) : Xbyak::CodeGenerator(kCodeSize), hi(h), lo(l) {}

    Xbyak::Address R(unsigned n) { return qword[rdi + int(n * 8)]; }
    Xbyak::Address R32(unsigned n) { return dword[rdi + int(n * 8)]; }
    Xbyak::Address HI() { return qword[rdi + int(hi)]; }
    Xbyak::Address LO() { return qword[rdi + int(lo)]; }

    // rax holds a 32-bit result: store it sign-extended.
    void put32(unsigned d) {
        movsxd(rax, eax);
        mov(R(d), rax);
    }
    void shift32(const JitInsn& i, int how) {
        mov(eax, R32(i.rt));
        if (how == 0) shl(eax, i.sa);
        else if (how == 1) shr(eax, i.sa);
        else sar(eax, i.sa);
        put32(i.rd);
    }
    void shiftv32(const JitInsn& i, int how) {
        mov(ecx, R32(i.rs));
        mov(eax, R32(i.rt));
        if (how == 0) shl(eax, cl);
        else if (how == 1) shr(eax, cl);
        else sar(eax, cl);
        put32(i.rd);
    }
    void shift64(const JitInsn& i, int how, int amount) {
        if (!i.rd) return;
        mov(rax, R(i.rt));
        if (how == 0) shl(rax, amount);
        else if (how == 1) shr(rax, amount);
        else sar(rax, amount);
        mov(R(i.rd), rax);
    }
    void shiftv64(const JitInsn& i, int how) {
        if (!i.rd) return;
        mov(rcx, R(i.rs));
        mov(rax, R(i.rt));
        if (how == 0) shl(rax, cl);
        else if (how == 1) shr(rax, cl);
        else sar(rax, cl);
        mov(R(i.rd), rax);
    }
    // dst = (rs OP src) compared: setcc into a 0/1 value.
    template <class F>
    void setcc_to(unsigned d, F&& f) {
        xor_(ecx, ecx);
        f();
        mov(R(d), rcx);
    }

    void emit(const JitInsn& i) {
        switch (i.kind) {
        case JitKind::Nop: break;
        case JitKind::Sll: shift32(i, 0); break;
        case JitKind::Srl: shift32(i, 1); break;
        case JitKind::Sra: shift32(i, 2); break;
        case JitKind::Sllv: shiftv32(i, 0); break;
        case JitKind::Srlv: shiftv32(i, 1); break;
        case JitKind::Srav: shiftv32(i, 2); break;
        case JitKind::Mfhi: mov(rax, HI()); mov(R(i.rd), rax); break;
        case JitKind::Mflo: mov(rax, LO()); mov(R(i.rd), rax); break;
        case JitKind::Mthi: mov(rax, R(i.rs)); mov(HI(), rax); break;
        case JitKind::Mtlo: mov(rax, R(i.rs)); mov(LO(), rax); break;
        case JitKind::Mult:
            movsxd(rax, R32(i.rs));
            movsxd(rcx, R32(i.rt));
            imul(rax, rcx);
            movsxd(rdx, eax);
            mov(LO(), rdx);
            sar(rax, 32);
            mov(HI(), rax);
            break;
        case JitKind::Multu:
            mov(eax, R32(i.rs));
            mov(ecx, R32(i.rt));
            imul(rax, rcx);
            movsxd(rdx, eax);
            mov(LO(), rdx);
            shr(rax, 32);
            movsxd(rax, eax);
            mov(HI(), rax);
            break;
        case JitKind::Addu: mov(eax, R32(i.rs)); add(eax, R32(i.rt)); put32(i.rd); break;
        case JitKind::Subu: mov(eax, R32(i.rs)); sub(eax, R32(i.rt)); put32(i.rd); break;
        case JitKind::And: mov(rax, R(i.rs)); and_(rax, R(i.rt)); mov(R(i.rd), rax); break;
        case JitKind::Or: mov(rax, R(i.rs)); or_(rax, R(i.rt)); mov(R(i.rd), rax); break;
        case JitKind::Xor: mov(rax, R(i.rs)); xor_(rax, R(i.rt)); mov(R(i.rd), rax); break;
        case JitKind::Nor:
            mov(rax, R(i.rs));
            or_(rax, R(i.rt));
            not_(rax);
            mov(R(i.rd), rax);
            break;
        case JitKind::Move: mov(rax, R(i.rs)); mov(R(i.rd), rax); break;
        case JitKind::Slt:
            setcc_to(i.rd, [&] { mov(rax, R(i.rs)); cmp(rax, R(i.rt)); setl(cl); });
            break;
        case JitKind::Sltu:
            setcc_to(i.rd, [&] { mov(rax, R(i.rs)); cmp(rax, R(i.rt)); setb(cl); });
            break;
        case JitKind::Addiu: mov(eax, R32(i.rs)); add(eax, i.imm); put32(i.rt); break;
        case JitKind::Li: mov(rax, int64_t(i.imm)); mov(R(i.rt), rax); break;
        case JitKind::Slti:
            setcc_to(i.rt, [&] { mov(rax, R(i.rs)); cmp(rax, i.imm); setl(cl); });
            break;
        case JitKind::Sltiu:
            setcc_to(i.rt, [&] { mov(rax, R(i.rs)); cmp(rax, i.imm); setb(cl); });
            break;
        case JitKind::Andi: mov(rax, R(i.rs)); and_(rax, i.imm); mov(R(i.rt), rax); break;
        case JitKind::Ori: mov(rax, R(i.rs)); or_(rax, i.imm); mov(R(i.rt), rax); break;
        case JitKind::Xori: mov(rax, R(i.rs)); xor_(rax, i.imm); mov(R(i.rt), rax); break;
        case JitKind::Dsllv: shiftv64(i, 0); break;
        case JitKind::Dsrlv: shiftv64(i, 1); break;
        case JitKind::Dsrav: shiftv64(i, 2); break;
        case JitKind::Daddu:
            if (!i.rd) break;
            mov(rax, R(i.rs));
            add(rax, R(i.rt));
            mov(R(i.rd), rax);
            break;
        case JitKind::Dsubu:
            if (!i.rd) break;
            mov(rax, R(i.rs));
            sub(rax, R(i.rt));
            mov(R(i.rd), rax);
            break;
        case JitKind::Dsll: shift64(i, 0, i.sa); break;
        case JitKind::Dsrl: shift64(i, 1, i.sa); break;
        case JitKind::Dsra: shift64(i, 2, i.sa); break;
        case JitKind::Dsll32: shift64(i, 0, i.sa + 32); break;
        case JitKind::Dsrl32: shift64(i, 1, i.sa + 32); break;
        case JitKind::Dsra32: shift64(i, 2, i.sa + 32); break;
        case JitKind::Daddiu:
            if (!i.rt) break;
            mov(rax, R(i.rs));
            add(rax, i.imm);
            mov(R(i.rt), rax);
            break;
        }
    }
};

bool Jit::available() { return true; }

Jit::Jit(ptrdiff_t hi_off, ptrdiff_t lo_off) : gen_(new Gen(hi_off, lo_off)) {}
Jit::~Jit() = default;

JitFn Jit::translate(const JitInsn* insns, int n) {
    Gen& g = *gen_;
    if (g.getSize() + size_t(n) * kMaxInsnBytes + 64 > kCodeSize) return nullptr;
    g.align(16);
    const uint8_t* start = g.getCurr();
    for (int k = 0; k < n; ++k) g.emit(insns[k]);
    g.ret();
    return reinterpret_cast<JitFn>(const_cast<uint8_t*>(start));
}

void Jit::reset() { gen_->reset(); }
size_t Jit::used() const { return gen_->getSize(); }

#else

struct Jit::Gen {};
bool Jit::available() { return false; }
Jit::Jit(ptrdiff_t, ptrdiff_t) {}
Jit::~Jit() = default;
JitFn Jit::translate(const JitInsn*, int) { return nullptr; }
void Jit::reset() {}
size_t Jit::used() const { return 0; }

#endif

}  // namespace emu
