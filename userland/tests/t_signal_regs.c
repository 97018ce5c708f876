/* Every register survives a handler: the interrupted context is saved in
 * the sigcontext with the right values, the return through sigreturn (old
 * frame) and rt_sigreturn (real-time frame) loads every register from it,
 * including the changes the handler made, and nothing the handler left in
 * the registers leaks back. Two ways in: a break instruction (a trap with
 * the full frame) and a timer signal taken in a spin loop. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define PAT(n) (0xa5000000u | ((unsigned)(n) << 16) | (unsigned)(n))
#define PAT_HI 0x1234abcdu
#define PAT_LO 0x5678ef01u
#define NEW_S0 0x600d0016u
#define NEW_V1 0x600d0003u
#define NEW_HI 0x600d00ffu

/* out[n] = register n after the round trip (out[26], out[27], out[29] are
 * not checked), out[32] = HI, out[33] = LO. */
void break_roundtrip(unsigned int out[34]);
void alarm_roundtrip(unsigned int out[34]);
void asm_handler(int sig, void* a1, void* a2);
extern char break_insn[], spin_start[], spin_end[];
volatile int alarm_seen;
unsigned int entry_ra, entry_t9;

__asm__(
    "	.set	push\n"
    "	.set	noreorder\n"
    "	.set	noat\n"
    /* Saves what the C caller expects back, loads the patterns. */
    "	.macro	LOAD_PATTERNS\n"
    "	addiu	$29, $29, -192\n"
    "	sw	$31, 188($29)\n"
    "	sw	$16, 152($29)\n"
    "	sw	$17, 156($29)\n"
    "	sw	$18, 160($29)\n"
    "	sw	$19, 164($29)\n"
    "	sw	$20, 168($29)\n"
    "	sw	$21, 172($29)\n"
    "	sw	$22, 176($29)\n"
    "	sw	$23, 180($29)\n"
    "	sw	$30, 184($29)\n"
    "	sw	$28, 148($29)\n"
    "	sw	$4, 144($29)\n"
    "	li	$2, " TAMRO_STR(PAT_HI) "\n"
    "	mthi	$2\n"
    "	li	$2, " TAMRO_STR(PAT_LO) "\n"
    "	mtlo	$2\n"
    "	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30,31\n"
    "	li	$\\n, (0xa5000000 | (\\n << 16) | \\n)\n"
    "	.endr\n"
    "	.endm\n"
    /* Stores every register to the stack, copies them out, returns. */
    "	.macro	STORE_AND_RETURN\n"
    "	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30,31\n"
    "	sw	$\\n, (\\n * 4)($29)\n"
    "	.endr\n"
    "	mfhi	$2\n"
    "	sw	$2, 128($29)\n"
    "	mflo	$2\n"
    "	sw	$2, 132($29)\n"
    "	lw	$4, 144($29)\n"
    "	move	$5, $29\n"
    "	li	$6, 34\n"
    "1:	lw	$7, 0($5)\n"
    "	addiu	$6, $6, -1\n"
    "	sw	$7, 0($4)\n"
    "	addiu	$5, $5, 4\n"
    "	bnez	$6, 1b\n"
    "	addiu	$4, $4, 4\n"
    "	lw	$31, 188($29)\n"
    "	lw	$16, 152($29)\n"
    "	lw	$17, 156($29)\n"
    "	lw	$18, 160($29)\n"
    "	lw	$19, 164($29)\n"
    "	lw	$20, 168($29)\n"
    "	lw	$21, 172($29)\n"
    "	lw	$22, 176($29)\n"
    "	lw	$23, 180($29)\n"
    "	lw	$30, 184($29)\n"
    "	lw	$28, 148($29)\n"
    "	jr	$31\n"
    "	addiu	$29, $29, 192\n"
    "	.endm\n"
    "	.text\n"
    "	.globl	break_roundtrip\n"
    "break_roundtrip:\n"
    "	LOAD_PATTERNS\n"
    "	.globl	break_insn\n"
    "break_insn:\n"
    "	break\n"
    "	STORE_AND_RETURN\n"
    "	.globl	alarm_roundtrip\n"
    "alarm_roundtrip:\n"
    "	LOAD_PATTERNS\n"
    /* Only $1 serves the loop; everything else keeps its pattern. */
    "	.globl	spin_start\n"
    "spin_start:\n"
    "	lui	$1, %hi(alarm_seen)\n"
    "	lw	$1, %lo(alarm_seen)($1)\n"
    "	nop\n"
    "	beqz	$1, spin_start\n"
    "	nop\n"
    "	.globl	spin_end\n"
    "spin_end:\n"
    "	STORE_AND_RETURN\n"
    /* The handler: checks in C, then trashes every register but sp and
     * ra before it returns into the trampoline. */
    "	.globl	asm_handler\n"
    "asm_handler:\n"
    "	lui	$8, %hi(entry_ra)\n"
    "	sw	$31, %lo(entry_ra)($8)\n"
    "	lui	$8, %hi(entry_t9)\n"
    "	sw	$25, %lo(entry_t9)($8)\n"
    "	move	$7, $29\n"
    "	addiu	$29, $29, -32\n"
    "	sw	$31, 28($29)\n"
    "	jal	check_context\n"
    "	nop\n"
    "	lw	$31, 28($29)\n"
    "	addiu	$29, $29, 32\n"
    "	li	$2, 0xdeadbeef\n"
    "	mthi	$2\n"
    "	mtlo	$2\n"
    "	.irp	n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30\n"
    "	li	$\\n, (0xdead0000 | \\n)\n"
    "	.endr\n"
    "	jr	$31\n"
    "	nop\n"
    "	.set	pop\n");

enum { BREAK_TRAP, SPIN_ALARM };
static int mode;
static int rt;
static int handled;

static const int checked[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                              15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 30, 31};

/* Called from asm_handler with its entry a0-a2 and stack pointer. */
void check_context(int sig, void* a1, void* a2, unsigned long frame)
{
    handled++;
    struct sigcontext* sc;
    CHECK_EQ(entry_t9, (unsigned long)asm_handler);
    CHECK_EQ(entry_ra, frame + 16); /* the trampoline in the frame */
    if (rt) {
        struct rt_sigframe* rs = (struct rt_sigframe*)frame;
        CHECK_EQ((unsigned long)a1, (unsigned long)&rs->rs_info);
        CHECK_EQ((unsigned long)a2, (unsigned long)&rs->rs_uc);
        CHECK_EQ(rs->rs_code[0], 0x24021061u);
        CHECK_EQ(rs->rs_code[1], 0x0000000cu);
        CHECK_EQ(rs->rs_info.si_signo, sig);
        sc = &rs->rs_uc.uc_mcontext;
        CHECK_EQ(frame, ((unsigned long)sc->sc_regs[29] - 776) & ~7ul);
    } else {
        struct sigframe* sf = (struct sigframe*)frame;
        CHECK_EQ((unsigned long)a1, 0);
        CHECK_EQ((unsigned long)a2, (unsigned long)&sf->sf_sc);
        CHECK_EQ(sf->sf_code[0], 0x24021017u);
        CHECK_EQ(sf->sf_code[1], 0x0000000cu);
        sc = &sf->sf_sc;
        CHECK_EQ(frame, ((unsigned long)sc->sc_regs[29] - 624) & ~7ul);
    }
    CHECK_EQ(frame & 7, 0);

    CHECK(sc->sc_regs[0] == 0);
    for (unsigned i = 0; i < sizeof checked / sizeof checked[0]; i++) {
        int n = checked[i];
        if (n == 1 && mode == SPIN_ALARM)
            continue; /* the spin loop's own register */
        if (sc->sc_regs[n] != PAT(n))
            test_fail_values(__FILE__, __LINE__, "saved register (number, value)", n,
                             (long)(unsigned)sc->sc_regs[n]);
        if (sc->sc_regs[n] >> 32)
            test_fail_values(__FILE__, __LINE__, "high word of register slot", n, (long)(sc->sc_regs[n] >> 32));
    }
    CHECK(sc->sc_mdhi == PAT_HI && sc->sc_mdlo == PAT_LO);
    CHECK_EQ(sc->sc_status & 0x18, 0x10); /* interrupted in user mode */
    if (mode == BREAK_TRAP) {
        CHECK_EQ(sig, SIGTRAP);
        CHECK(sc->sc_pc == (unsigned long)break_insn);
        CHECK_EQ((sc->sc_cause >> 2) & 31, 9);
        sc->sc_pc += 4; /* break leaves EPC on itself */
    } else {
        CHECK_EQ(sig, SIGALRM);
        CHECK(sc->sc_pc >= (unsigned long)spin_start && sc->sc_pc < (unsigned long)spin_end);
        CHECK_EQ((sc->sc_cause >> 2) & 31, 0);
        alarm_seen = 1;
    }
    /* The return must take these from the context. */
    sc->sc_regs[16] = NEW_S0;
    sc->sc_regs[3] = NEW_V1;
    sc->sc_mdhi = NEW_HI;
}

static void run(int how, int realtime)
{
    unsigned int out[34];
    mode = how;
    rt = realtime;
    handled = 0;
    alarm_seen = 0;
    int sig = how == BREAK_TRAP ? SIGTRAP : SIGALRM;
    CHECK_EQ(set_handler(sig, asm_handler, realtime ? SA_SIGINFO : 0), 0);
    if (how == BREAK_TRAP) {
        break_roundtrip(out);
    } else {
        /* A one-shot 20 ms real timer: the spin loop runs two ticks, not a
         * whole second as alarm(1) would make it. */
        long once[4] = {0, 0, 0, 20000};
        CHECK_EQ(setitimer(0, (long)once, 0), 0);
        alarm_roundtrip(out);
    }
    CHECK_EQ(handled, 1);
    for (unsigned i = 0; i < sizeof checked / sizeof checked[0]; i++) {
        int n = checked[i];
        unsigned want = n == 16 ? NEW_S0 : n == 3 ? NEW_V1 : PAT(n);
        if (n == 1 && how == SPIN_ALARM)
            continue;
        if (out[n] != want) {
            printf("mode %d rt %d: register %d is %08x, expected %08x\n", how, realtime, n, out[n], want);
            test_failures++;
        }
    }
    CHECK_EQ(out[32], NEW_HI);
    CHECK_EQ(out[33], PAT_LO);
    set_handler(sig, SIG_DFL, 0);
}

int main(void)
{
    run(BREAK_TRAP, 0);
    run(BREAK_TRAP, 1);
    run(SPIN_ALARM, 0);
    run(SPIN_ALARM, 1);
    return test_result();
}
