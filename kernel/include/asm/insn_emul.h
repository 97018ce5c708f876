/* Instruction decoding behind the trap handlers: where execution resumes
 * after a branch, the emulation of unaligned loads and stores, and the
 * floating-point simulator's cases.
 *
 * Portable on purpose: only fixed-width integers and the error numbers, no
 * other kernel header. The caller supplies the register record (anything with
 * regs[32], epc, cause and, for address errors, badvaddr) and an environment
 * object that reaches memory, the coprocessor and the signal code, so that
 * the host tests run these exact decoders against reference machines. */
#ifndef _ASM_INSN_EMUL_H
#define _ASM_INSN_EMUL_H
#include <abi/errno.h>
#include <stdint.h>

namespace insn_emul {

/* Signal numbers the decoders ask for (the kernel checks they match). */
enum : int { SIG_ILL = 4, SIG_TRAP = 5, SIG_FPE = 8, SIG_BUS = 10, SIG_SEGV = 11 };

constexpr uint32_t CAUSE_BD_BIT = 0x80000000u;

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t fn_of(uint32_t w) { return w & 63; }
constexpr uint32_t offset_of(uint32_t w) { return (uint32_t)(int32_t)(int16_t)(w & 0xffff) << 2; }

/* ---- Branches ------------------------------------------------------- */

/* Where the branch or jump `w` at f.epc continues, with its link register
 * written. Anything that is not a branch continues at its own address
 * (the caller then has nothing to skip). fcr31() is called only for the
 * floating-point branches. */
template <class Frame, class Fcr31> uint32_t branch_resume(Frame& f, uint32_t w, Fcr31&& fcr31)
{
    const uint32_t epc = (uint32_t)f.epc;
    const uint32_t taken = epc + 4 + offset_of(w);
    const uint32_t fall = epc + 8;
    auto sreg = [&](uint32_t n) { return (int32_t)(uint32_t)f.regs[n]; };
    auto pick = [&](bool cond) { return cond ? taken : fall; };
    uint32_t next = epc;

    switch (op_of(w)) {
    case 0x00: /* jr, jalr */
        if (fn_of(w) == 0x09)
            f.regs[rd_of(w)] = fall;
        if (fn_of(w) == 0x08 || fn_of(w) == 0x09)
            next = (uint32_t)f.regs[rs_of(w)];
        break;
    case 0x01: /* the REGIMM branches, rt selects */
        switch (rt_of(w)) {
        case 0x10: case 0x12: /* bltzal, bltzall */
            f.regs[31] = fall;
            [[fallthrough]];
        case 0x00: case 0x02: /* bltz, bltzl */
            next = pick(sreg(rs_of(w)) < 0);
            break;
        case 0x11: case 0x13: /* bgezal, bgezall */
            f.regs[31] = fall;
            [[fallthrough]];
        case 0x01: case 0x03: /* bgez, bgezl */
            next = pick(sreg(rs_of(w)) >= 0);
            break;
        default:
            break;
        }
        break;
    case 0x03: /* jal */
        f.regs[31] = fall;
        [[fallthrough]];
    case 0x02: /* j */
        next = ((epc + 4) & 0xf0000000u) | ((w & 0x03ffffffu) << 2);
        break;
    case 0x04: case 0x14: /* beq, beql */
        next = pick(f.regs[rs_of(w)] == f.regs[rt_of(w)]);
        break;
    case 0x05: case 0x15: /* bne, bnel */
        next = pick(f.regs[rs_of(w)] != f.regs[rt_of(w)]);
        break;
    case 0x06: case 0x16: /* blez, blezl */
        next = pick(sreg(rs_of(w)) <= 0);
        break;
    case 0x07: case 0x17: /* bgtz, bgtzl */
        next = pick(sreg(rs_of(w)) > 0);
        break;
    case 0x11: /* bc1f, bc1t, bc1fl, bc1tl: rs = 8 */
        if (rs_of(w) == 8) {
            const uint32_t cc = (w >> 18) & 7;
            const bool set = (fcr31() >> (cc ? 24 + cc : 23)) & 1;
            next = pick((w & 0x10000u) ? set : !set);
        }
        break;
    default:
        break;
    }
    /* A link into register 0 must not stick. */
    f.regs[0] = 0;
    return next;
}

/* The environment of compute_return_epc:
 *   bool fetch(uint32_t addr, uint32_t& word)  read an instruction word
 *   uint32_t fcr31()                           floating-point control value
 *   void unaligned_epc()                       report and SIGBUS
 *   void bad_fetch()                           SIGSEGV
 * Returns 0, or -14 after the signal. */
template <class Frame, class Env> int compute_return_epc_with(Frame& f, Env& env)
{
    const uint32_t epc = (uint32_t)f.epc;
    if (epc & 3) {
        env.unaligned_epc();
        return -EFAULT;
    }
    f.regs[0] = 0;
    uint32_t w;
    if (!env.fetch(epc, w)) {
        env.bad_fetch();
        return -EFAULT;
    }
    f.epc = branch_resume(f, w, [&] { return env.fcr31(); });
    return 0;
}

/* The address of the instruction that raised the exception. */
template <class Frame> uint32_t faulting_pc(const Frame& f)
{
    return (uint32_t)f.epc + (((uint32_t)f.cause & CAUSE_BD_BIT) ? 4 : 0);
}

/* Step past the faulting instruction: through the branch when it sat in a
 * delay slot. env.compute_return_epc(f) as above; 0 or -14. */
template <class Frame, class Env> int skip_instruction_with(Frame& f, Env& env)
{
    if ((uint32_t)f.cause & CAUSE_BD_BIT)
        return env.compute_return_epc(f);
    f.epc = (uint32_t)f.epc + 4;
    return 0;
}

/* ---- Unaligned loads and stores ----------------------------------- */

/* Opcodes that can only fail on a misaligned address by being the wrong
 * kind of access (byte, partial-word, linked, coprocessor): SIGBUS. */
constexpr bool unaligned_refused(uint32_t op)
{
    switch (op) {
    case 0x1a: case 0x1b: case 0x20: case 0x22: case 0x24: case 0x26: case 0x28:
    case 0x2a: case 0x2c: case 0x2d: case 0x2e: case 0x30: case 0x31: case 0x34:
    case 0x35: case 0x38: case 0x39: case 0x3c: case 0x3d:
        return true;
    default:
        return false;
    }
}

/* The whole range below 0x80000000, without wrapping. */
constexpr bool user_range(uint32_t addr, uint32_t size)
{
    return ((addr | size | (addr + size)) & 0x80000000u) == 0;
}

/* The environment of the address-error handler:
 *   int compute_return_epc(Frame&)
 *   bool emulate_enabled()                     the task's mode flag
 *   bool fetch(uint32_t addr, uint32_t& word)
 *   bool load(uint32_t addr, uint8_t* buf, unsigned n, uint32_t& bad)
 *   bool store(uint32_t addr, const uint8_t* buf, unsigned n, uint32_t& bad)
 *        byte by byte; false with the failing byte's address in bad
 *   void force(int sig)                        for the task, even if blocked
 *   void send(int sig)                         privileged send
 *   uint32_t fixup(uint32_t pc)                exception-table fix-up or 0
 *   void forwarding(uint32_t pc, uint32_t fixup, uint32_t bad)  note it
 *   void kernel_fault(Frame&, uint32_t bad)    kernel code, no fix-up: stop
 *   void count()                               one more emulated access */
template <class Frame, class Env> void emulate_unaligned_with(Frame& f, Env& env)
{
    const uint32_t addr = (uint32_t)f.badvaddr;
    if (addr == (uint32_t)f.epc) {
        /* The fetch itself was misaligned: nothing to emulate. */
        env.force(SIG_BUS);
        return;
    }
    const uint32_t pc = faulting_pc(f);
    const uint32_t epc = (uint32_t)f.epc;
    if (skip_instruction_with(f, env))
        return;
    if (!env.emulate_enabled()) {
        env.force(SIG_BUS);
        return;
    }

    f.regs[0] = 0;
    uint32_t w = 0, bad = pc;
    uint8_t b[8];
    bool ok = env.fetch(pc, w);
    if (ok) {
        const uint32_t op = op_of(w), rt = rt_of(w);
        unsigned size = 0;
        bool store = false;
        switch (op) {
        case 0x21: case 0x25: size = 2; break;              /* lh, lhu */
        case 0x23: case 0x27: size = 4; break;              /* lw, lwu */
        case 0x37: size = 8; break;                         /* ld */
        case 0x29: size = 2; store = true; break;           /* sh */
        case 0x2b: size = 4; store = true; break;           /* sw */
        case 0x3f: size = 8; store = true; break;           /* sd */
        default: break;
        }
        if (!size) {
            env.send(unaligned_refused(op) ? SIG_BUS : SIG_ILL);
            env.count();
            return;
        }
        if (!(pc & 0x80000000u) && !user_range(addr, size)) {
            env.send(SIG_BUS);
            env.count();
            return;
        }
        if (store) {
            const uint32_t v = (uint32_t)f.regs[rt];
            const uint32_t high = (v & 0x80000000u) ? 0xffffffffu : 0;
            for (unsigned i = 0; i < 4; i++) {
                b[i] = (uint8_t)(v >> (8 * i));
                b[4 + i] = (uint8_t)(high >> (8 * i));
            }
            ok = env.store(addr, b, size, bad);
        } else {
            ok = env.load(addr, b, size, bad);
            if (ok) {
                uint32_t v = 0;
                for (unsigned i = 0; i < (size < 4 ? size : 4); i++)
                    v |= (uint32_t)b[i] << (8 * i);
                if (op == 0x21)
                    v = (uint32_t)(int32_t)(int16_t)v;
                f.regs[rt] = v;
                f.regs[0] = 0;
            }
        }
    }
    if (!ok) {
        const uint32_t fix = env.fixup(pc);
        if (fix) {
            env.forwarding(pc, fix, bad);
            f.epc = fix;
        } else if (pc & 0x80000000u) {
            /* A signal would only be seen on the way back to user mode;
             * the kernel code would run on with a stale register first,
             * and a loop over the same bad pointer would never get there. */
            f.epc = epc;
            env.kernel_fault(f, bad);
            return;
        } else {
            env.send(SIG_SEGV);
        }
    }
    env.count();
}

/* ---- Floating-point simulator ------------------------------------- */

enum class fp_kind : uint8_t { unknown, no_effect, cvt_w };

/* Treatment by function code (bits 0-5). */
constexpr fp_kind fp_kind_of(uint32_t fn)
{
    if (fn <= 15 || fn == 32 || fn == 33 || fn >= 48)
        return fp_kind::no_effect;
    if (fn == 36)
        return fp_kind::cvt_w;
    return fp_kind::unknown;
}

/* Conversion to a 32-bit integer of a value whose exponent field is `exp`
 * (all ones = `max_exp`), `mantissa_nonzero`, sign, and, for finite values,
 * the unbiased magnitude exponent. NaN gives the largest integer, infinity
 * and magnitudes of 2^31 and more the integer limit of their sign, the rest
 * (denormals and all below 1 included) truncate toward zero. */
inline uint32_t fp_to_word(bool negative, int32_t exp, int32_t max_exp, int32_t bias, bool mantissa_nonzero,
                           uint64_t mantissa, int mant_bits)
{
    if (exp == max_exp && mantissa_nonzero)
        return 0x7fffffffu;
    const uint32_t limit = negative ? 0x80000000u : 0x7fffffffu;
    if (exp == max_exp)
        return limit;
    if (exp == 0)
        return 0; /* zero or denormal: magnitude below 1 */
    const int32_t e = exp - bias;
    if (e < 0)
        return 0;
    if (e >= 31)
        return limit;
    const uint64_t full = mantissa | ((uint64_t)1 << mant_bits);
    const uint64_t mag = e >= mant_bits ? full << (e - mant_bits) : full >> (mant_bits - e);
    return negative ? (uint32_t)(-(int64_t)mag) : (uint32_t)mag;
}

inline uint32_t cvt_w_single(uint32_t v)
{
    return fp_to_word(v >> 31, (int32_t)((v >> 23) & 0xff), 0xff, 127, (v & 0x7fffff) != 0, v & 0x7fffff, 23);
}

inline uint32_t cvt_w_double(uint32_t upper, uint32_t lower)
{
    const uint64_t mant = ((uint64_t)(upper & 0xfffff) << 32) | lower;
    return fp_to_word(upper >> 31, (int32_t)((upper >> 20) & 0x7ff), 0x7ff, 1023, mant != 0, mant, 52);
}

/* Runs the instruction on the registers of `r`:
 *   uint32_t get_single(unsigned n); void set_single(unsigned n, uint32_t v);
 *   uint64_t get_double(unsigned even_n)   upper word from the odd register
 * Returns false for an operation the simulator does not know. */
template <class Regs> bool fp_simulate_with(uint32_t w, Regs& r)
{
    const uint32_t fd = (w >> 6) & 31, fs = (w >> 11) & 31, fmt = (w >> 21) & 7;
    switch (fp_kind_of(fn_of(w))) {
    case fp_kind::no_effect:
        return true;
    case fp_kind::cvt_w:
        if (fmt == 0) {
            r.set_single(fd, cvt_w_single(r.get_single(fs)));
            return true;
        }
        if (fmt == 1) {
            const uint64_t d = r.get_double(fs & ~1u);
            r.set_single(fd, cvt_w_double((uint32_t)(d >> 32), (uint32_t)d));
            return true;
        }
        return false;
    case fp_kind::unknown:
        break;
    }
    return false;
}

} // namespace insn_emul

#endif
