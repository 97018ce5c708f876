// The translator emits x86-64 through xbyak (header-only, so nothing is
// linked). The guest registers a run uses most live in host registers
// through it (also round its own loop) and are written back at every way
// out, so each exit leaves the register file exactly as the handlers would.
// In a run: rdi the register file, rsi the JitCtx, r8 the soft-TLB tables,
// r9d the ASID key, r10d the next pc across a delay slot (before the
// branch, r10 and r11 the pages of groups of loads or stores), r15 the
// budget left, rbx, rbp and r12-r14 guest registers; rax, rcx and rdx are
// scratch.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu/jit.h"

#if defined(__x86_64__) && __has_include(<xbyak/xbyak.h>)
#define EMU_HAVE_JIT 1
#include <xbyak/xbyak.h>
#endif

namespace emu {

#if EMU_HAVE_JIT

namespace {
constexpr int kCount = 9, kStatus = 12, kCause = 13;  // CP0 registers
constexpr size_t kMaxInsnBytes = 256;  // longest sequence one instruction emits, exit included
}  // namespace

struct Jit::Gen : Xbyak::CodeGenerator {
    ptrdiff_t hi, lo;
    uint32_t soft_mask, store_off;
    JitLayout lay;
    uint32_t* cp0;
    const uint64_t* end;
    const uint32_t* count_off;
    const uint8_t* dispatch = nullptr;
    size_t code_size;
    // TAMRO_JIT_PERFMAP set: each run is named in /tmp/perf-PID.map (its
    // physical address and length), where perf looks for names of code
    // made at run time.
    FILE* perf_map = nullptr;
    Gen(ptrdiff_t h, ptrdiff_t l, uint32_t m, uint32_t so, const JitLayout& ly, uint32_t* c0, const uint64_t* e,
        const uint32_t* co, size_t cs)
        : Xbyak::CodeGenerator(cs), hi(h), lo(l), soft_mask(m), store_off(so), lay(ly), cp0(c0), end(e),
          count_off(co), code_size(cs) {
        if (std::getenv("TAMRO_JIT_PERFMAP")) {
            char name[64];
            std::snprintf(name, sizeof name, "/tmp/perf-%d.map", int(getpid()));
            perf_map = std::fopen(name, "w");
        }
        for (int n = 0; n < 32; ++n) {
            mem64.push_back(qword[rdi + n * 8]);
            mem32.push_back(dword[rdi + n * 8]);
        }
        emit_dispatch();
    }
    ~Gen() {
        if (perf_map) std::fclose(perf_map);
    }
    // Entry from the interpreter: (register file, context, run). The host
    // registers that cache guest ones are the callee-saved ones.
    const uint8_t* enter = nullptr;
    void emit_enter() {
        enter = getCurr();
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        sub(rsp, 8);
        mov(r15, qword[rsi + int(offsetof(JitCtx, left))]);
        call(rdx);
        mov(qword[rsi + int(offsetof(JitCtx, left))], r15);
        add(rsp, 8);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
    }
    // Shared tail of the runs ending in a branch: r10d the next pc. Goes
    // straight on to the run starting there when the interpreter would
    // enter it (a run's head, the budget holds all of it, the mode allows
    // it), in this page or in another one the fetch side of the soft TLB
    // knows, else returns to the interpreter.
    void emit_dispatch() {
        emit_enter();
        emit_dispatch(false);
        emit_dispatch(true);
    }
    // guess: entered from a computed jump's exit with rbx its Guess (the
    // guest registers are written back, so rbx and rbp are free): a run
    // found at a kseg0 target is noted there.
    void emit_dispatch(bool guess) {
        Xbyak::Label out, far;
        (guess ? dispatch_guess : dispatch) = getCurr();
        mov(NEXT(), r10d);
        mov(eax, r10d);
        sub(eax, VBASE());
        cmp(eax, 0xFFF);
        ja(far, T_NEAR);
        test(al, 3);
        jnz(out, T_NEAR);
        mov(rdx, qword[rsi + int(offsetof(JitCtx, page))]);
        // eax the offset in the page at rdx: rcx the entry of the run there
        // when the budget holds it and the mode allows it, or out.
        auto head = [&] {
            mov(rcx, qword[rdx + rax * 2 + int(lay.entry_off)]);
            test(rcx, rcx);
            jz(out, T_NEAR);
            mov(rax, rcx);
            shr(rax, 48);
            movzx(r11d, al);
            cmp(LEFT(), r11);
            jle(out, T_NEAR);
            if (guess) mov(ebp, r11d);
            movzx(eax, ah);
            mov(r11d, dword[rsi + int(offsetof(JitCtx, allowed))]);
            not_(r11d);
            test(eax, r11d);
            jnz(out, T_NEAR);
            shl(rcx, 16);
            shr(rcx, 16);
        };
        // rcx the run found, rdx its page, VBASE its page's base.
        auto note = [&] {
            if (!guess) return;
            Xbyak::Label skip;
            mov(eax, r10d);
            sub(eax, 0x80000000u);
            cmp(eax, 0x1FFFFFFF);
            ja(skip);
            mov(dword[rbx + int(offsetof(Guess, va))], r10d);
            mov(eax, VBASE());
            mov(dword[rbx + int(offsetof(Guess, page_va))], eax);
            mov(rax, reinterpret_cast<uintptr_t>(&generation));
            mov(rax, qword[rax]);
            mov(qword[rbx + int(offsetof(Guess, gen))], rax);
            mov(rax, qword[rsi + int(offsetof(JitCtx, tabs))]);
            mov(qword[rbx + int(offsetof(Guess, tabs))], rax);
            mov(qword[rbx + int(offsetof(Guess, len))], rbp);
            mov(qword[rbx + int(offsetof(Guess, page))], rdx);
            mov(qword[rbx + int(offsetof(Guess, entry))], rcx);
            L(skip);
        };
        head();
        note();
        jmp(rcx);
        L(far);
        // The fetch table's entry for the pc (tag: page, low bits, ASID key).
        mov(r11, qword[rsi + int(offsetof(JitCtx, tabs))]);
        mov(eax, r10d);
        mov(ecx, eax);
        shr(ecx, 8);
        and_(ecx, soft_mask << 4);
        mov(edx, eax);
        and_(edx, 0xFFFFF003u);
        or_(edx, dword[rsi + int(offsetof(JitCtx, akey))]);
        cmp(edx, dword[r11 + rcx + 2 * store_off]);
        jne(out, T_NEAR);
        mov(rdx, qword[r11 + rcx + 2 * store_off + 8]);
        and_(eax, 0xFFF);
        head();
        mov(qword[rsi + int(offsetof(JitCtx, page))], rdx);
        mov(eax, r10d);
        and_(eax, ~0xFFFu);
        mov(VBASE(), eax);
        note();
        jmp(rcx);
        L(out);
        ret();
    }
    // What a computed jump's exit last found at a kseg0 target (in kernel
    // mode, where that mapping is fixed and the mode allows every run):
    // taken again while the target, the mode's tables and the generation
    // are the same (every run dropped or changed moves the generation).
    struct Guess {
        uint32_t va, page_va;
        uint64_t gen;
        const void* tabs;
        int64_t len;
        const void* page;
        const void* entry;
    };
    uint64_t generation = 1;
    std::vector<std::unique_ptr<Guess[]>> guesses;
    size_t guesses_used = 0;
    static constexpr size_t kGuessBlock = 1024;
    Guess* new_guess() {
        const size_t k = guesses_used++;
        if (k / kGuessBlock == guesses.size()) guesses.emplace_back(new Guess[kGuessBlock]());
        return &guesses[k / kGuessBlock][k % kGuessBlock];
    }
    const uint8_t* dispatch_guess = nullptr;
    // A computed jump's exit (registers written back, r10d the target):
    // straight to the run its Guess holds, or through the look-up.
    void guessed_jump() {
        Guess* g = new_guess();
        Xbyak::Label miss;
        mov(rbx, reinterpret_cast<uintptr_t>(g));
        cmp(r10d, dword[rbx + int(offsetof(Guess, va))]);
        jne(miss, T_NEAR);
        mov(rax, reinterpret_cast<uintptr_t>(&generation));
        mov(rax, qword[rax]);
        cmp(rax, qword[rbx + int(offsetof(Guess, gen))]);
        jne(miss, T_NEAR);
        mov(rax, qword[rsi + int(offsetof(JitCtx, tabs))]);
        cmp(rax, qword[rbx + int(offsetof(Guess, tabs))]);
        jne(miss, T_NEAR);
        cmp(LEFT(), qword[rbx + int(offsetof(Guess, len))]);
        jle(miss, T_NEAR);
        mov(rax, qword[rbx + int(offsetof(Guess, page))]);
        mov(qword[rsi + int(offsetof(JitCtx, page))], rax);
        mov(eax, dword[rbx + int(offsetof(Guess, page_va))]);
        mov(VBASE(), eax);
        jmp(qword[rbx + int(offsetof(Guess, entry))]);
        L(miss);
        jmp(dispatch_guess, T_NEAR);
    }

    // A way out before an instruction, reached by forward jumps (their
    // rel32 fields) and emitted after the run's code.
    struct Exit {
        uint8_t* from[2];
        int jumps;
        int count;
        uint32_t idx;
        bool bound;
    };
    std::vector<Exit> exits;
    Xbyak::Address VBASE() { return dword[rsi + int(offsetof(JitCtx, page_va))]; }
    Xbyak::Address NEXT() { return dword[rsi + int(offsetof(JitCtx, next_pc))]; }
    // The budget lives in r15 from entry to return.
    const Xbyak::Reg64& LEFT() const { return r15; }
    // Leaves with count executed; the interpreter goes on at word idx
    // (after looking around when bound).
    void leave(int count, uint32_t idx, bool bound = false) {
        write_back();
        mov(eax, VBASE());
        add(eax, idx * 4);
        mov(NEXT(), eax);
        sub(LEFT(), count);
        if (bound) mov(dword[rsi + int(offsetof(JitCtx, bound))], 1);
        ret();
    }
    size_t exit_at(int k, uint32_t idx, bool bound = false) {
        exits.push_back({{}, 0, k, idx, bound});
        return exits.size() - 1;
    }
    // Jumps to exit e when condition cc (x86's: 0 overflow, 4 equal, 5 not
    // equal) holds. (Labels of xbyak's cost a hash table's work each.)
    static constexpr int kO = 0, kE = 4, kNe = 5;
    void exit_if(int cc, size_t e) {
        db(0x0F);
        db(0x80 | cc);
        exits[e].from[exits[e].jumps++] = const_cast<uint8_t*>(getCurr());
        dd(0);
    }
    // A forward jump (cc as above, or kJmp) whose rel32 land() fills in:
    // the bytes xbyak's near jumps to a label make, without the label.
    static constexpr int kJmp = -1, kA = 7, kL = 0xC, kGe = 0xD, kLe = 0xE, kG = 0xF;
    uint8_t* fwd(int cc) {
        if (cc == kJmp) {
            db(0xE9);
        } else {
            db(0x0F);
            db(0x80 | cc);
        }
        uint8_t* at = const_cast<uint8_t*>(getCurr());
        dd(0);
        return at;
    }
    void land(uint8_t* at) {
        const int32_t rel = int32_t(getCurr() - (at + 4));
        std::memcpy(at, &rel, 4);
    }
    // jmp back to an address already emitted, short when it reaches (as
    // xbyak's jmp to an address)
    void jmp_back(const uint8_t* to) {
        const int64_t d = to - (getCurr() + 2);
        if (d >= -128 && d <= 127) {
            db(0xEB);
            db(int(d));
        } else {
            db(0xE9);
            dd(uint32_t(int32_t(to - (getCurr() + 4))));
        }
    }
    // jcc rel32 back to an address already emitted
    void back(int cc, const uint8_t* to) {
        db(0x0F);
        db(0x80 | cc);
        dd(uint32_t(int32_t(to - (getCurr() + 4))));
    }
    // mov between guest register n's place in the register file and host
    // register h (store: to the file), as xbyak encodes it: these are most
    // of what a run's entry and exits emit.
    void file_mov(bool store, unsigned n, const Xbyak::Reg64& h) {
        const int idx = h.getIdx(), disp = int(n) * 8;
        db(0x48 | (idx >= 8 ? 4 : 0));
        db(store ? 0x89 : 0x8B);
        if (disp < 128) {
            db(0x40 | (idx & 7) << 3 | 7);
            db(disp);
        } else {
            db(0x80 | (idx & 7) << 3 | 7);
            dd(uint32_t(disp));
        }
    }
    // The exits: each sets the word and the count and goes to one tail
    // that writes the registers back.
    void emit_exits() {
        if (exits.empty()) return;
        const uint8_t* tail = getCurr();
        write_back();
        add(eax, VBASE());
        mov(NEXT(), eax);
        sub(LEFT(), rdx);
        ret();
        for (const Exit& e : exits) {
            for (int j = 0; j < e.jumps; ++j) {
                const int32_t rel = int32_t(getCurr() - (e.from[j] + 4));
                std::memcpy(e.from[j], &rel, 4);
            }
            if (e.bound) {
                leave(e.count, e.idx, true);
                continue;
            }
            db(0xB8);  // mov eax, imm32
            dd(e.idx * 4);
            db(0xBA);  // mov edx, imm32
            dd(uint32_t(e.count));
            jmp_back(tail);
        }
        exits.clear();
    }
    // The soft-TLB look-up of a load or store: rcx the host address, or
    // off to exit miss.
    void probe(const JitInsn& i, size_t miss) {
        static const uint32_t align[] = {0, 0, 1, 1, 3, 3, 7, 0, 1, 3, 7};
        const int m = int(i.kind) - int(JitKind::Lb);
        memo(rs_memo[i.rs][host32[i.rs] ? host32[i.rs]->getIdx() : 16], [&] { mov(eax, R32(i.rs)); });
        if (i.imm >= -128 && i.imm <= 127) {  // add eax, imm: as xbyak encodes it
            if (i.imm) {
                db(0x83);
                db(0xC0);
                db(i.imm & 0xFF);
            }
        } else {
            db(0x05);
            dd(uint32_t(i.imm));
        }
        probe_at(i.kind >= JitKind::Sb, align[m], miss);
    }
    // The same for the address in eax (align: the low bits that must be 0).
    // Its two halves are the same bytes each time for the same kind:
    // encoded once, then copied.
    void probe_at(bool store, uint32_t align, size_t miss) {
        const int t = store ? int(store_off) : 0;
        Memo* m = probe_memo[store][align == 0 ? 0 : align == 1 ? 1 : align == 3 ? 2 : 3];
        memo(m[0], [&] {
            mov(ecx, eax);
            shr(ecx, 8);
            and_(ecx, soft_mask << 4);
            mov(edx, eax);
            and_(edx, 0xFFFFF000u | align);
            or_(edx, r9d);
            cmp(edx, dword[r8 + rcx + t]);
        });
        exit_if(kNe, miss);
        memo(m[1], [&] {
            mov(rcx, qword[r8 + rcx + t + 8]);
            add(rcx, rax);
        });
    }
    // Code without jumps or addresses of its own, kept as bytes after its
    // first encoding (xbyak's encoder is most of a translation's cost).
    struct Memo {
        std::vector<uint8_t> b;
        bool made = false;
    };
    Memo probe_memo[2][4][2], m_r10_vbase, m_arm, m_far;
    Memo rs_memo[32][17];  // mov eax, guest register: by register and its host register
    // The last four bytes emitted (a memo's imm32) become v.
    void set_imm32(uint32_t v) { std::memcpy(top_ + size_ - 4, &v, 4); }
    template <class F>
    void memo(Memo& m, F&& f) {
        if (m.made && size_ + m.b.size() <= maxSize_) {
            std::memcpy(top_ + size_, m.b.data(), m.b.size());
            size_ += m.b.size();
            return;
        }
        const size_t from = getSize();
        f();
        m.b.assign(getCode() + from, getCurr());
        m.made = true;
    }
    // A load of i's kind from host address a into r (r32 its low half);
    // false for a store.
    bool load_to(const JitInsn& i, const Xbyak::RegExp& a, const Xbyak::Reg64& r, const Xbyak::Reg32& r32) {
        switch (i.kind) {
        case JitKind::Lb: movsx(r, byte[a]); return true;
        case JitKind::Lbu: movzx(r32, byte[a]); return true;
        case JitKind::Lh: movsx(r, word[a]); return true;
        case JitKind::Lhu: movzx(r32, word[a]); return true;
        case JitKind::Lw: movsxd(r, dword[a]); return true;
        case JitKind::Lwu: mov(r32, dword[a]); return true;
        case JitKind::Ld: mov(r, qword[a]); return true;
        default: return false;
        }
    }
    // The load or store at host address a.
    void access(const JitInsn& i, const Xbyak::RegExp& a) {
        if (i.rt && host64[i.rt]) {  // straight to or from the host register
            const Xbyak::Reg64& d = *host64[i.rt];
            const Xbyak::Reg32& d32 = *host32[i.rt];
            if (load_to(i, a, d, d32)) return;
            switch (i.kind) {
            case JitKind::Sw: mov(dword[a], d32); return;
            case JitKind::Sd: mov(qword[a], d); return;
            default: break;  // sb, sh: through edx
            }
        }
        if (load_to(i, a, rdx, edx)) {
            if (i.rt) mov(R(i.rt), rdx);
            return;
        }
        switch (i.kind) {
        case JitKind::Sb: mov(edx, R32(i.rt)); mov(byte[a], dl); return;
        case JitKind::Sh: mov(edx, R32(i.rt)); mov(word[a], dx); return;
        case JitKind::Sw: mov(edx, R32(i.rt)); mov(dword[a], edx); return;
        case JitKind::Sd: mov(rdx, R(i.rt)); mov(qword[a], rdx); return;
        default: return;
        }
    }
    void access(const JitInsn& i) { access(i, rcx); }
    // Loads (or stores) of one size off one base register that no
    // instruction between them writes, their offsets within 64 bytes and
    // alike modulo the size (a stack frame's saves, a block copy's words):
    // the first looks up the page for all of them, which then reach it
    // through r10 or r11 (grp_reg).
    struct Group {
        int32_t lo, hi;  // the least and the greatest offset
        int members;
    };
    static constexpr int kMaxRun = 64;  // longest run the core asks for
    std::vector<Group> groups;
    int grp[kMaxRun];          // the group of each instruction, or -1
    bool grp_first[kMaxRun];   // the instruction that looks the page up
    int grp_reg_of[kMaxRun];   // 10 or 11, by group
    static uint32_t writes_of(const JitInsn& i) {
        if ((i.kind >= JitKind::Sb && i.kind <= JitKind::Sd) || i.kind == JitKind::Swl || i.kind == JitKind::Swr ||
            i.kind == JitKind::Nop || i.kind == JitKind::Cache || i.kind == JitKind::Mtc0Status ||
            i.kind == JitKind::Teq || i.kind == JitKind::Tne || (i.kind >= JitKind::Mthi && i.kind <= JitKind::Multu) ||
            i.kind == JitKind::Div || i.kind == JitKind::Divu)
            return 0;
        return ((1u << i.rt) | (1u << i.rd)) & ~1u;  // (more than it writes does no harm)
    }
    void plan_groups(const JitInsn* in, int n) {
        groups.clear();
        struct Open {
            int g;
            unsigned base;
            bool store;
            JitKind size;
        } open[2];
        int nopen = 0, next_reg = 0;
        for (int k = 0; k < n && k < kMaxRun; ++k) {
            grp[k] = -1;
            grp_first[k] = false;
        }
        auto size_of = [](JitKind x) {
            switch (x) {
            case JitKind::Lb: case JitKind::Lbu: case JitKind::Sb: return 1;
            case JitKind::Lh: case JitKind::Lhu: case JitKind::Sh: return 2;
            case JitKind::Ld: case JitKind::Sd: return 8;
            default: return 4;
            }
        };
        for (int k = 0; k < n; ++k) {
            const JitInsn& i = in[k];
            if (jit_is_branch(i.kind)) break;
            if (i.kind >= JitKind::Lwl && i.kind <= JitKind::Swr) nopen = 0;  // it uses r10 and r11
            if (jit_is_mem(i.kind)) {
                const bool store = i.kind >= JitKind::Sb;
                const int sz = size_of(i.kind);
                int hit = -1;
                for (int o = 0; o < nopen; ++o) {
                    Group& g = groups[open[o].g];
                    if (open[o].base == i.rs && open[o].store == store && size_of(open[o].size) == sz &&
                        ((i.imm - g.lo) & (sz - 1)) == 0 && std::max(g.hi, i.imm) - std::min(g.lo, i.imm) <= 64)
                        hit = o;
                }
                if (hit >= 0) {
                    Group& g = groups[open[hit].g];
                    g.lo = std::min(g.lo, i.imm);
                    g.hi = std::max(g.hi, i.imm);
                    ++g.members;
                    grp[k] = open[hit].g;
                } else {
                    const int reg = next_reg;
                    next_reg ^= 1;
                    // The group that used this register ends.
                    for (int o = 0; o < nopen;)
                        if (grp_reg_of[open[o].g] == 10 + reg)
                            open[o] = open[--nopen];
                        else
                            ++o;
                    groups.push_back({i.imm, i.imm, 1});
                    const int gi = int(groups.size()) - 1;
                    grp_reg_of[gi] = 10 + reg;
                    open[nopen++] = {gi, i.rs, store, i.kind};
                    grp[k] = gi;
                    grp_first[k] = true;
                }
            }
            const uint32_t w = writes_of(i);
            for (int o = 0; o < nopen;)
                if (w >> open[o].base & 1)
                    open[o] = open[--nopen];
                else
                    ++o;
        }
        for (int k = 0; k < n; ++k)
            if (grp[k] >= 0 && groups[grp[k]].members < 2) grp[k] = -1;
    }
    // Instruction k of the run reaches memory through the soft TLB, or the
    // run ends before it.
    void emit_mem(const JitInsn& i, int k) {
        if (grp[k] < 0) {
            probe(i, exit_at(k, i.idx));
            access(i);
            return;
        }
        const Group& g = groups[grp[k]];
        const Xbyak::Reg64& base = grp_reg_of[grp[k]] == 10 ? r10 : r11;
        if (grp_first[k]) {
            static const uint32_t align[] = {0, 0, 1, 1, 3, 3, 7, 0, 1, 3, 7};
            const size_t miss = exit_at(k, i.idx);
            const uint32_t span = uint32_t(g.hi - g.lo) + align[int(i.kind) - int(JitKind::Lb)] + 1;
            mov(eax, R32(i.rs));
            add(eax, g.lo);
            mov(ecx, eax);
            and_(ecx, 0xFFF);
            cmp(ecx, 0x1000 - span);
            db(0x0F);  // ja: the group would cross a page
            db(0x87);
            exits[miss].from[exits[miss].jumps++] = const_cast<uint8_t*>(getCurr());
            dd(0);
            probe_at(i.kind >= JitKind::Sb, align[int(i.kind) - int(JitKind::Lb)], miss);
            mov(base, rcx);
        }
        access(i, base + (i.imm - g.lo));
    }
    // lwl, lwr, swl, swr at position k: the aligned word through the soft
    // TLB (or the run ends before it), merged as the byte offset says.
    void emit_part(const JitInsn& i, int k) {
        const bool store = i.kind == JitKind::Swl || i.kind == JitKind::Swr;
        mov(eax, R32(i.rs));
        add(eax, i.imm);
        mov(r10d, eax);
        and_(eax, ~3u);
        probe_at(store, 0, exit_at(k, i.idx));
        mov(r11, rcx);
        mov(ecx, r10d);
        and_(ecx, 3);
        shl(ecx, 3);  // 8 * the byte offset
        switch (i.kind) {
        case JitKind::Lwl:  // (w << (24 - 8k)) | (rt & (~0u >> (8k + 8)))
            mov(edx, dword[r11]);
            mov(r10d, 24);
            sub(r10d, ecx);
            add(ecx, 8);
            mov(eax, 0xFFFFFFFFu);
            shr(rax, cl);
            and_(eax, R32(i.rt));
            mov(ecx, r10d);
            shl(edx, cl);
            or_(eax, edx);
            put32(i.rt);
            break;
        case JitKind::Lwr:  // (w >> 8k) | (rt & ~(~0u >> 8k))
            mov(edx, dword[r11]);
            shr(edx, cl);
            mov(eax, 0xFFFFFFFFu);
            shr(eax, cl);
            not_(eax);
            and_(eax, R32(i.rt));
            or_(eax, edx);
            put32(i.rt);
            break;
        case JitKind::Swl:  // mask ~0u >> (24 - 8k), rt shifted as far
            neg(ecx);
            add(ecx, 24);
            [[fallthrough]];
        default: {  // swr: mask ~0u << 8k, rt shifted as far
            const bool right = i.kind == JitKind::Swl;
            mov(eax, 0xFFFFFFFFu);
            mov(edx, R32(i.rt));
            if (right) {
                shr(eax, cl);
                shr(edx, cl);
            } else {
                shl(eax, cl);
                shl(edx, cl);
            }
            not_(eax);
            and_(eax, dword[r11]);
            or_(eax, edx);
            mov(dword[r11], eax);
            break;
        }
        }
    }
    // Compares rs for a branch on it; the condition code of the taken case.
    void cmp_regs(unsigned s, unsigned t) {
        if (host64[s]) {
            cmp(*host64[s], R(t));
            return;
        }
        mov(rax, R(s));
        cmp(rax, R(t));
    }
    int cond(const JitInsn& i) {
        switch (i.kind) {
        case JitKind::Beq: case JitKind::Beql: cmp_regs(i.rs, i.rt); return 0;
        case JitKind::Bne: case JitKind::Bnel: cmp_regs(i.rs, i.rt); return 1;
        case JitKind::Blez: case JitKind::Blezl: cmp(R(i.rs), 0); return 2;
        case JitKind::Bgtz: case JitKind::Bgtzl: cmp(R(i.rs), 0); return 3;
        case JitKind::Bltz: case JitKind::Bltzl: case JitKind::Bltzal: case JitKind::Bltzall:
            cmp(R(i.rs), 0); return 4;
        default: cmp(R(i.rs), 0); return 5;  // bgez, bgezl, bgezal, bgezall
        }
    }
    void link(unsigned d, const JitInsn& b) {
        if (!d) return;
        mov(eax, VBASE());
        add(eax, b.idx * 4 + 8);
        movsxd(rax, eax);
        mov(R(d), rax);
    }
    // An exit to word t of this page with the new budget in r15 (r10d the
    // pc when r10_set). See Jit::Site: armed, linked or plain. One to
    // another page (far) goes through a stub that makes that page the
    // run's before the jump.
    struct SiteCode {
        uint8_t *cmp, *jmp, *arm, *plain;
        uint8_t *far_page = nullptr, *far_jmp = nullptr, *far = nullptr;
        uint32_t key;
        uint8_t need;
    };
    std::vector<SiteCode> sites;
    uint32_t page_pa = 0;
    uint8_t need = 0;
    void site(uint32_t t, bool r10_set) {
        site_to(page_pa + t * 4, [&] {
            if (r10_set) return;
            memo(m_r10_vbase, [&] { mov(r10d, VBASE()); });
            // add r10d, imm: xbyak's choice of imm8 or imm32
            db(0x41);
            if (t * 4 < 128) {
                db(0x83);
                db(0xC2);
                db(int(t * 4));
            } else {
                db(0x81);
                db(0xC2);
                dd(t * 4);
            }
        }, 0);
    }
    // An exit to virtual va in kseg0 while this run runs there too (va
    // pa + 0x80000000): the mapping is fixed, so the run at va can be
    // linked as in the page. Elsewhere the shared look-up decides.
    void far_site(uint32_t va, bool r10_set) {
        const uint32_t base = 0x80000000u | page_pa;
        if (va >= 0x80000000u && va < 0xA0000000u) {
            cmp(VBASE(), base);
            uint8_t* other = fwd(kNe);
            site_to(va & 0x1FFFFFFFu, [&] {
                if (!r10_set) mov(r10d, va);
            }, va & ~0xFFFu);
            land(other);
        }
        if (!r10_set) {
            mov(r10d, VBASE());
            add(r10d, int32_t(va - base));
        }
        jmp(dispatch, T_NEAR);
    }
    template <class SetPc>
    void site_to(uint32_t key, SetPc&& set_pc, uint32_t far_va) {
        const uint32_t id = uint32_t(sites.size());
        SiteCode sc{};
        sc.key = key;
        sc.need = need;
        sc.cmp = const_cast<uint8_t*>(getCurr());
        db(0x49);  // cmp r15, imm32: the linked run's length
        db(0x81);
        db(0xFF);
        dd(0x80000000u);
        uint8_t* plain = fwd(kLe);
        sc.jmp = const_cast<uint8_t*>(getCurr());
        land(fwd(kJmp));  // to the arm, just after
        sc.arm = const_cast<uint8_t*>(getCurr());
        set_pc();
        memo(m_arm, [&] {
            mov(NEXT(), r10d);
            mov(dword[rsi + int(offsetof(JitCtx, link))], 0);
        });
        set_imm32(id + 1);
        db(0xC3);  // ret
        land(plain);
        sc.plain = const_cast<uint8_t*>(getCurr());
        set_pc();
        db(0xE9);  // jmp rel32 to the shared look-up
        dd(uint32_t(int32_t(dispatch - (getCurr() + 4))));
        if (far_va) {
            sc.far = const_cast<uint8_t*>(getCurr());
            db(0x48);  // mov rdx, imm64: the page linked to
            db(0xBA);
            sc.far_page = const_cast<uint8_t*>(getCurr());
            dq(0);
            memo(m_far, [&] {
                mov(qword[rsi + int(offsetof(JitCtx, page))], rdx);
                mov(VBASE(), 0);
            });
            set_imm32(far_va);
            sc.far_jmp = const_cast<uint8_t*>(getCurr());
            db(0xE9);  // jmp rel32: the run linked to
            dd(0);
        }
        sites.push_back(sc);
    }
    // Branch b at position k, its delay slot s after it: the run ends there.
    // A load or store in the slot is looked up before the branch does
    // anything, so that a miss leaves the run before the branch. Each way
    // out runs the slot (but a likely branch not taken) and goes on to a
    // fixed word of the page through an exit that can be linked, or to a
    // computed pc through the shared look-up. A branch back to the run's
    // first word (head) runs the run again while the budget holds a whole
    // turn more.
    void emit_branch(const JitInsn& b, const JitInsn& s, int k, uint32_t head, const uint8_t* top) {
        const bool likely = b.kind >= JitKind::Beql && b.kind <= JitKind::Bgezall;
        const bool links = b.kind == JitKind::Bltzal || b.kind == JitKind::Bgezal ||
                           b.kind == JitKind::Bltzall || b.kind == JitKind::Bgezall;
        const bool mem_slot = jit_is_mem(s.kind);
        const int n = k + 2;
        if (mem_slot) probe(s, exit_at(k, b.idx));
        auto slot = [&] {
            if (mem_slot)
                access(s);
            else
                emit(s, k + 1);
        };
        auto count = [&](int executed) { sub(LEFT(), executed); };
        auto to_word = [&](uint32_t t, bool r10_set) {
            if (t == head) {
                cmp(LEFT(), n);
                back(kG, top);
            }
            write_back();
            site(t, r10_set);
        };
        auto to_offset = [&](int32_t off) {
            if (off >= 0 && off < 0x1000) {
                to_word(uint32_t(off) >> 2, false);
                return;
            }
            write_back();
            far_site((0x80000000u | page_pa) + uint32_t(off), false);
        };
        switch (b.kind) {
        case JitKind::J:
        case JitKind::Jal: {
            mov(r10d, VBASE());
            and_(r10d, 0xF0000000u);
            or_(r10d, b.imm);
            if (b.kind == JitKind::Jal) link(31, b);
            slot();
            count(n);
            mov(eax, r10d);
            xor_(eax, VBASE());
            cmp(eax, 0xFFF);
            uint8_t* far = fwd(kA);
            to_word((uint32_t(b.imm) & 0xFFF) >> 2, true);
            land(far);
            write_back();
            far_site(0x80000000u | uint32_t(b.imm), true);
            return;
        }
        case JitKind::Jr:
        case JitKind::Jalr: {
            mov(r10d, R32(b.rs));
            if (b.kind == JitKind::Jalr) link(b.rd, b);
            slot();
            count(n);
            mov(edx, VBASE());
            add(edx, head * 4);
            cmp(r10d, edx);
            db(0x75);  // jne rel8 past the turn
            uint8_t* out = const_cast<uint8_t*>(getCurr());
            db(0);
            cmp(LEFT(), n);
            back(kG, top);
            *out = uint8_t(getCurr() - (out + 1));
            write_back();
            guessed_jump();
            return;
        }
        default: break;
        }
        static const int cc[] = {kE, kNe, kLe, kG, kL, kGe};
        uint8_t* taken = fwd(cc[cond(b)]);
        if (links) link(31, b);
        if (likely) {
            count(k + 1);  // the slot is skipped
        } else {
            slot();
            count(n);
        }
        to_offset(int32_t(b.idx + 2) * 4);
        land(taken);
        if (links) link(31, b);
        slot();
        count(n);
        to_offset(b.imm);
    }

    // A guest register: the host register caching it in this run, or its
    // place in the register file.
    const Xbyak::Operand& R(unsigned n) const {
        if (host64[n]) return *host64[n];
        return mem64[n];
    }
    const Xbyak::Operand& R32(unsigned n) const {
        if (host32[n]) return *host32[n];
        return mem32[n];
    }
    std::vector<Xbyak::Address> mem64, mem32;
    const Xbyak::Reg64* host64[32] = {};
    const Xbyak::Reg32* host32[32] = {};
    uint32_t written = 0;  // cached registers the run may write
    // The register file gets what the run wrote into cached registers: at
    // every way out (but round its own loop).
    void write_back() {
        for (unsigned n = 1; n < 32; ++n)
            if (host64[n] && (written >> n & 1)) file_mov(true, n, *host64[n]);
    }
    // The guest registers the run uses most (at least twice, or once when
    // it goes round its own loop) live in host registers through it:
    // loaded at entry, written back on the way out.
    void cache_registers(const JitInsn* insns, int n) {
        const JitInsn& b = insns[n >= 2 ? n - 2 : 0];
        const bool loops = n >= 2 && jit_is_branch(b.kind) && b.kind != JitKind::Jr && b.kind != JitKind::Jalr &&
                           (uint32_t(b.imm) & 0xFFF) == insns[0].idx * 4u;
        const int least = loops ? 1 : 2;
        const Xbyak::Reg64* const regs[] = {&rbx, &rbp, &r12, &r13, &r14};
        const Xbyak::Reg32* const regs32[] = {&ebx, &ebp, &r12d, &r13d, &r14d};
        int uses[32] = {};
        written = 0;
        for (int k = 0; k < n; ++k) {
            const JitInsn& i = insns[k];
            ++uses[i.rs];
            ++uses[i.rt];
            written |= 1u << i.rt;
            if (jit_has_rd(i.kind)) {
                ++uses[i.rd];
                written |= 1u << i.rd;
            }
            if (jit_is_branch(i.kind)) written |= 1u << 31;
        }
        for (auto& h : host64) h = nullptr;
        for (auto& h : host32) h = nullptr;
        for (unsigned slot = 0; slot < 5; ++slot) {
            unsigned best = 0;
            for (unsigned r = 1; r < 32; ++r)
                if (!host64[r] && uses[r] >= least && (!best || uses[r] > uses[best])) best = r;
            if (!best) break;
            host64[best] = regs[slot];
            host32[best] = regs32[slot];
        }
    }
    Xbyak::Address HI() { return qword[rdi + int(hi)]; }
    Xbyak::Address LO() { return qword[rdi + int(lo)]; }

    // rax holds a 32-bit result: store it sign-extended.
    void put32(unsigned d) {
        if (host64[d]) {
            movsxd(*host64[d], eax);
            return;
        }
        movsxd(rax, eax);
        mov(R(d), rax);
    }
    // d = s OP t on whole registers (OP commutes), in place when d is cached.
    template <class Op>
    void logic64(unsigned d, unsigned s, unsigned t, Op&& op) {
        if (host64[d] && (d == s || d == t)) {
            op(*host64[d], R(d == s ? t : s));
            return;
        }
        mov(rax, R(s));
        op(rax, R(t));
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

    // Instruction i at position k of the run.
    void emit(const JitInsn& i, int k) {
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
        case JitKind::Addu:
            if (host32[i.rd] && (i.rd == i.rs || i.rd == i.rt)) {
                add(*host32[i.rd], R32(i.rd == i.rs ? i.rt : i.rs));
                movsxd(*host64[i.rd], *host32[i.rd]);
                break;
            }
            mov(eax, R32(i.rs));
            add(eax, R32(i.rt));
            put32(i.rd);
            break;
        case JitKind::Subu:
            if (host32[i.rd] && i.rd == i.rs && i.rs != i.rt) {
                sub(*host32[i.rd], R32(i.rt));
                movsxd(*host64[i.rd], *host32[i.rd]);
                break;
            }
            mov(eax, R32(i.rs));
            sub(eax, R32(i.rt));
            put32(i.rd);
            break;
        case JitKind::And:
            logic64(i.rd, i.rs, i.rt, [&](const Xbyak::Operand& a, const Xbyak::Operand& b) { and_(a, b); });
            break;
        case JitKind::Or:
            logic64(i.rd, i.rs, i.rt, [&](const Xbyak::Operand& a, const Xbyak::Operand& b) { or_(a, b); });
            break;
        case JitKind::Xor:
            logic64(i.rd, i.rs, i.rt, [&](const Xbyak::Operand& a, const Xbyak::Operand& b) { xor_(a, b); });
            break;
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
        case JitKind::Addiu:
            if (host32[i.rt] && i.rt == i.rs) {
                add(*host32[i.rt], i.imm);
                movsxd(*host64[i.rt], *host32[i.rt]);
                break;
            }
            mov(eax, R32(i.rs));
            add(eax, i.imm);
            put32(i.rt);
            break;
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
        case JitKind::Mfc0:
            if (!i.rt) break;
            if (i.rd == kCount) {
                // The instruction's cycle: the stretch's end less what is
                // left of it there.
                mov(rax, reinterpret_cast<uintptr_t>(end));
                mov(rax, qword[rax]);
                sub(rax, LEFT());
                add(rax, k);
                shr(rax, 1);
                mov(rdx, reinterpret_cast<uintptr_t>(count_off));
                add(eax, dword[rdx]);
                put32(i.rt);
                break;
            }
            mov(rax, reinterpret_cast<uintptr_t>(cp0 + i.rd));
            movsxd(rax, dword[rax]);
            mov(R(i.rt), rax);
            break;
        case JitKind::Cache: break;
        case JitKind::Mtc0Status: {
            // Leaves after it when the mode changes or an interrupt can now
            // be taken: the run loop looks around then, as after any MTC0.
            const size_t bound = exit_at(k + 1, i.idx + 1u, true);
            Xbyak::Label stay;
            mov(rdx, reinterpret_cast<uintptr_t>(cp0 + kStatus));
            mov(eax, R32(i.rt));
            mov(ecx, dword[rdx]);
            mov(dword[rdx], eax);
            xor_(ecx, eax);
            test(ecx, kJitModeBits);
            exit_if(kNe, bound);
            mov(ecx, eax);
            and_(ecx, 7);
            cmp(ecx, 1);  // IE without EXL or ERL
            jne(stay);
            and_(eax, dword[rdx + (kCause - kStatus) * 4]);
            test(eax, 0xFF00);
            exit_if(kNe, bound);
            L(stay);
            break;
        }
        case JitKind::Add:
        case JitKind::Sub:
        case JitKind::Addi:
        case JitKind::Dadd:
        case JitKind::Dsub:
        case JitKind::Daddi: {
            const bool wide = i.kind >= JitKind::Dadd, imm = i.kind == JitKind::Addi || i.kind == JitKind::Daddi;
            const Xbyak::Reg& acc = wide ? static_cast<const Xbyak::Reg&>(rax) : eax;
            mov(acc, wide ? R(i.rs) : R32(i.rs));
            if (imm)
                add(acc, i.imm);
            else if (i.kind == JitKind::Sub || i.kind == JitKind::Dsub)
                sub(acc, wide ? R(i.rt) : R32(i.rt));
            else
                add(acc, wide ? R(i.rt) : R32(i.rt));
            exit_if(kO, exit_at(k, i.idx));
            const unsigned d = imm ? i.rt : i.rd;
            if (d && wide)
                mov(R(d), rax);
            else if (d)
                put32(d);
            break;
        }
        case JitKind::Teq:
        case JitKind::Tne:
            mov(rax, R(i.rs));
            cmp(rax, R(i.rt));
            exit_if(i.kind == JitKind::Teq ? kE : kNe, exit_at(k, i.idx));
            break;
        case JitKind::Div: {
            Xbyak::Label zero, done, normal;
            mov(eax, R32(i.rs));
            mov(ecx, R32(i.rt));
            test(ecx, ecx);
            jz(zero);
            cmp(ecx, -1);
            jne(normal);
            cmp(eax, 0x80000000u);
            jne(normal);
            movsxd(rax, eax);  // INT_MIN / -1: the dividend, remainder 0
            mov(LO(), rax);
            mov(qword[rdi + int(hi)], 0);
            jmp(done);
            L(normal);
            cdq();
            idiv(ecx);
            movsxd(rax, eax);
            mov(LO(), rax);
            movsxd(rdx, edx);
            mov(HI(), rdx);
            jmp(done);
            L(zero);  // lo: -1 for a dividend >= 0, else 1; hi: the dividend
            movsxd(rax, eax);
            mov(HI(), rax);
            sar(rax, 63);
            lea(rax, ptr[rax * 2 + 1]);
            neg(rax);
            mov(LO(), rax);
            L(done);
            break;
        }
        case JitKind::Divu: {
            Xbyak::Label zero, done;
            mov(eax, R32(i.rs));
            mov(ecx, R32(i.rt));
            test(ecx, ecx);
            jz(zero);
            xor_(edx, edx);
            div(ecx);
            movsxd(rax, eax);
            mov(LO(), rax);
            movsxd(rdx, edx);
            mov(HI(), rdx);
            jmp(done);
            L(zero);
            movsxd(rax, eax);
            mov(HI(), rax);
            mov(rax, -1);
            mov(LO(), rax);
            L(done);
            break;
        }
        case JitKind::Lwl:
        case JitKind::Lwr:
        case JitKind::Swl:
        case JitKind::Swr: emit_part(i, k); break;
        default: break;  // memory and branches: emit_mem, emit_branch
        }
    }
};

bool Jit::available() { return true; }

Jit::Jit(ptrdiff_t hi_off, ptrdiff_t lo_off, uint32_t soft_mask, uint32_t store_tab_off, const JitLayout& lay,
         uint32_t* cp0, const uint64_t* end, const uint32_t* count_off, size_t code_size)
    : gen_(new Gen(hi_off, lo_off, soft_mask, store_tab_off, lay, cp0, end, count_off, code_size)) {}
Jit::~Jit() = default;

JitFn Jit::translate(const JitInsn* insns, int n, uint32_t page_pa, uint8_t need) {
    Gen& g = *gen_;
    if (g.getSize() + size_t(n) * kMaxInsnBytes + 512 > g.code_size) return nullptr;
    g.page_pa = page_pa;
    g.need = need;
    g.align(16);
    if (need) {
        // The entry for exits of runs that need less of the mode: the run
        // is left before its first instruction unless the mode allows it.
        const uint8_t* checked = g.getCurr();
        Xbyak::Label go;
        g.mov(g.eax, g.dword[g.rsi + int(offsetof(JitCtx, allowed))]);
        g.not_(g.eax);
        g.test(g.al, need);
        g.jz(go);
        g.mov(g.eax, g.VBASE());
        g.add(g.eax, insns[0].idx * 4);
        g.mov(g.NEXT(), g.eax);
        g.ret();
        if (g.getCurr() > checked + kCheckedEntry) std::abort();
        while (g.getCurr() < checked + kCheckedEntry) g.nop();
        g.L(go);
    }
    const uint8_t* start = g.getCurr();
    g.exits.clear();
    bool branched = false;
    if (std::any_of(insns, insns + n, [](const JitInsn& i) {
            return jit_is_mem(i.kind) || (i.kind >= JitKind::Lwl && i.kind <= JitKind::Swr);
        })) {
        g.mov(g.r8, g.qword[g.rsi + int(offsetof(JitCtx, tabs))]);
        g.mov(g.r9d, g.dword[g.rsi + int(offsetof(JitCtx, akey))]);
    }
    g.cache_registers(insns, n);
    g.plan_groups(insns, n);
    for (unsigned r = 1; r < 32; ++r)
        if (g.host64[r]) g.file_mov(false, r, *g.host64[r]);
    const uint8_t* top = g.getCurr();  // a turn round the run's own loop starts here
    for (int k = 0; k < n; ++k) {
        const JitInsn& i = insns[k];
        if (jit_is_mem(i.kind)) {
            g.emit_mem(i, k);
        } else if (jit_is_branch(i.kind) && k + 1 < n) {
            g.emit_branch(i, insns[k + 1], k, insns[0].idx, top);
            branched = true;
            break;
        } else {
            g.emit(i, k);
        }
    }
    if (!branched) g.leave(n, insns[n - 1].idx + 1u);
    g.emit_exits();
    if (g.perf_map)
        std::fprintf(g.perf_map, "%lx %lx run_%08x_%d\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)),
                     static_cast<unsigned long>(g.getCurr() - start), page_pa + insns[0].idx * 4u, n);
    return reinterpret_cast<JitFn>(const_cast<uint8_t*>(start));
}

void Jit::forget_guesses() { ++gen_->generation; }

void Jit::reset() {
    gen_->reset();
    gen_->sites.clear();
    gen_->guesses.clear();
    gen_->guesses_used = 0;
    ++gen_->generation;
    gen_->emit_dispatch();
}
JitEnter Jit::enter() const { return reinterpret_cast<JitEnter>(const_cast<uint8_t*>(gen_->enter)); }
size_t Jit::used() const { return gen_->getSize(); }

namespace {
void set_jmp(uint8_t* at, const uint8_t* to) {
    const int32_t rel = int32_t(to - (at + 5));
    std::memcpy(at + 1, &rel, 4);
}
void set_len(uint8_t* cmp, uint32_t n) { std::memcpy(cmp + 3, &n, 4); }
}  // namespace

size_t Jit::sites() const { return gen_->sites.size(); }
Jit::Site Jit::site(size_t id) const { return {gen_->sites[id].key, gen_->sites[id].need}; }
void Jit::link(size_t id, JitFn fn, int n, const void* page, bool checked) {
    auto& sc = gen_->sites[id];
    const uint8_t* to = reinterpret_cast<const uint8_t*>(fn) - (checked ? kCheckedEntry : 0);
    set_len(sc.cmp, uint32_t(n));
    if (sc.far) {
        std::memcpy(sc.far_page, &page, 8);
        set_jmp(sc.far_jmp, to);
        set_jmp(sc.jmp, sc.far);
        return;
    }
    set_jmp(sc.jmp, to);
}
void Jit::unlink(size_t id) { set_jmp(gen_->sites[id].jmp, gen_->sites[id].plain); }
void Jit::arm(size_t id) {
    auto& sc = gen_->sites[id];
    set_len(sc.cmp, 0x80000000u);
    set_jmp(sc.jmp, sc.arm);
}

#else

struct Jit::Gen {};
bool Jit::available() { return false; }
Jit::Jit(ptrdiff_t, ptrdiff_t, uint32_t, uint32_t, const JitLayout&, uint32_t*, const uint64_t*, const uint32_t*, size_t) {}
Jit::~Jit() = default;
JitFn Jit::translate(const JitInsn*, int, uint32_t, uint8_t) { return nullptr; }
void Jit::reset() {}
void Jit::forget_guesses() {}
size_t Jit::used() const { return 0; }
size_t Jit::sites() const { return 0; }
Jit::Site Jit::site(size_t) const { return {}; }
JitEnter Jit::enter() const { return nullptr; }
void Jit::link(size_t, JitFn, int, const void*, bool) {}
void Jit::unlink(size_t) {}
void Jit::arm(size_t) {}

#endif

}  // namespace emu
