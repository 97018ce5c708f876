// The floating-point simulator behind the unimplemented-operation
// exception: it completes conversions to a 32-bit integer of special
// values, leaves the other arithmetic alone and refuses what it does not
// know. The VR41xx has no unit and never grants coprocessor 1, so on this
// board nothing reaches it; it serves processors of the family that do.
#include <asm/insn_emul.h>
#include <asm/trap_emul.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>

// The register moves. A coprocessor register number is part of the
// instruction, so each routine jumps into a table of fixed moves: 8 bytes
// per single register (jr ra + the move in its delay slot), 16 per pair.
#define FP_GET1(n) "\tjr $31\n\tmfc1 $2, $f" #n "\n"
#define FP_SET1(n) "\tjr $31\n\tmtc1 $5, $f" #n "\n"
#define FP_GET2(lo, hi) "\tmfc1 $2, $f" #lo "\n\tjr $31\n\tmfc1 $3, $f" #hi "\n\tnop\n"
#define FP_EACH(M)                                                                                    \
    M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15) M(16) M(17) \
    M(18) M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31)

__asm__(".text\n"
        "\t.set push\n\t.set noreorder\n\t.set noat\n\t.set hardfloat\n"

        "\t.globl fp_get_single\n\t.type fp_get_single, @function\n\t.align 3\n"
        "fp_get_single:\n"
        "\tandi $4, $4, 31\n\tsll $4, $4, 3\n\tlui $1, %hi(1f)\n\taddiu $1, $1, %lo(1f)\n"
        "\taddu $1, $1, $4\n\tjr $1\n\tnop\n\tnop\n"
        "1:\n" FP_EACH(FP_GET1)
        "\t.size fp_get_single, . - fp_get_single\n"

        "\t.globl fp_set_single\n\t.type fp_set_single, @function\n\t.align 3\n"
        "fp_set_single:\n"
        "\tandi $4, $4, 31\n\tsll $4, $4, 3\n\tlui $1, %hi(2f)\n\taddiu $1, $1, %lo(2f)\n"
        "\taddu $1, $1, $4\n\tjr $1\n\tnop\n\tnop\n"
        "2:\n" FP_EACH(FP_SET1)
        "\t.size fp_set_single, . - fp_set_single\n"

        "\t.globl fp_get_double\n\t.type fp_get_double, @function\n\t.align 3\n"
        "fp_get_double:\n"
        "\tandi $4, $4, 30\n\tsll $4, $4, 3\n\tlui $1, %hi(3f)\n\taddiu $1, $1, %lo(3f)\n"
        "\taddu $1, $1, $4\n\tjr $1\n\tnop\n\tnop\n"
        "3:\n" FP_GET2(0, 1) FP_GET2(2, 3) FP_GET2(4, 5) FP_GET2(6, 7) FP_GET2(8, 9) FP_GET2(10, 11)
            FP_GET2(12, 13) FP_GET2(14, 15) FP_GET2(16, 17) FP_GET2(18, 19) FP_GET2(20, 21) FP_GET2(22, 23)
                FP_GET2(24, 25) FP_GET2(26, 27) FP_GET2(28, 29) FP_GET2(30, 31)
        "\t.size fp_get_double, . - fp_get_double\n"

        "\t.set pop\n");

namespace {

struct hw_fp_regs {
    u32 get_single(unsigned n) { return fp_get_single(n); }
    void set_single(unsigned n, u32 v) { fp_set_single(n, v); }
    u64 get_double(unsigned n) { return fp_get_double(n); }
};

} // namespace

extern "C" void fp_simulate(unsigned long insn)
{
    hw_fp_regs regs;
    if (insn_emul::fp_simulate_with((u32)insn, regs))
        return;
    printk(KERN_DEBUG "fpsim: unknown floating-point instruction %08lx\n", insn);
    printk("fpsim: please report this instruction word to tamro-kernel@quelt.example\n");
    force_sig(SIGILL, current);
}
