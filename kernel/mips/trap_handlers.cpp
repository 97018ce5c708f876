// The traps that end in a signal for the program (breakpoints, trap
// instructions, reserved and coprocessor-unusable instructions, overflow,
// floating-point exceptions), bus errors, watch and reserved codes, the
// resume address after an exception in a branch delay slot, and the oops
// report that stops the machine on an internal error.
#include <asm/insn_emul.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/trap_emul.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/signal.h>

using namespace insn_emul;

static_assert(SIG_ILL == SIGILL && SIG_TRAP == SIGTRAP && SIG_FPE == SIGFPE && SIG_BUS == SIGBUS &&
              SIG_SEGV == SIGSEGV && CAUSE_BD_BIT == CAUSE_BD);

extern "C" {
extern char kernel_entry[], _etext[];
extern task_struct* fpu_owner;
}

namespace {

// Loadable modules live here once they exist; return addresses inside it
// belong in a call trace too.
constexpr unsigned long MODULE_AREA_START = 0xc0000000UL;
constexpr unsigned long MODULE_AREA_END = 0xc0800000UL;
constexpr unsigned long OOPS_PAGE_SIZE = 4096;

u32 read_fcr31()
{
    u32 v;
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(v));
    return v;
}

void write_fcr31(u32 v)
{
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" : : "r"(v));
}

// The machine around compute_return_epc.
struct epc_env {
    const trap_frame* frame;

    bool fetch(u32 addr, u32& w) { return __get_user(w, (const u32*)addr) == 0; }

    // The unit's own register while the task holds it, else its image.
    u32 fcr31()
    {
        if ((frame->status & ST0_CU1) && fpu_owner == current)
            return read_fcr31();
        return (u32)current->thread.fpu_csr;
    }

    void unaligned_epc()
    {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
        force_sig(SIGBUS, current);
    }

    void bad_fetch() { force_sig(SIGSEGV, current); }
};

// The instruction that trapped, for the handlers that look at it. Its
// address must pass the task's address limit; SIGSEGV otherwise.
bool fetch_trapping_insn(const trap_frame* f, u32& w)
{
    if (get_user(w, (const u32*)faulting_pc(*f)) == 0)
        return true;
    force_sig(SIGSEGV, current);
    return false;
}

} // namespace

extern "C" {

int compute_return_epc(trap_frame* frame)
{
    epc_env env{frame};
    return compute_return_epc_with(*frame, env);
}

int skip_faulting_instruction(trap_frame* frame)
{
    if (frame->cause & CAUSE_BD)
        return compute_return_epc(frame);
    frame->epc += 4;
    return 0;
}

// A debugger's breakpoint: the program sees the break itself again unless
// its handler moves on.
void trap_breakpoint(trap_frame* frame)
{
    u32 w;
    if (fetch_trapping_insn(frame, w))
        force_sig(SIGTRAP, current);
}

void trap_trap_instruction(trap_frame* frame)
{
    u32 w;
    if (fetch_trapping_insn(frame, w))
        force_sig(SIGTRAP, current);
}

// Load-linked and store-conditional land here as well: the VR41xx has
// neither, and programs built for it must not use them.
void trap_reserved_instruction(trap_frame* frame)
{
    u32 w;
    if (!fetch_trapping_insn(frame, w))
        printk("[%s:%ld] Illegal instruction %08lx at %08lx, ra=%08lx, CP0_STATUS=%08lx\n", current->comm,
               (long)current->pid, (unsigned long)w, frame->epc, frame->regs[31], frame->status);
    if (skip_faulting_instruction(frame))
        return;
    force_sig(SIGILL, current);
}

// Programs never get the floating-point unit, so their FP instructions end
// here: SIGFPE, and the program goes on after the instruction if it
// survives. Any other coprocessor is simply unavailable.
void trap_coprocessor_unusable(trap_frame* frame)
{
    if (((frame->cause & CAUSE_CE) >> 28) == 1) {
        if (skip_faulting_instruction(frame))
            return;
        force_sig(SIGFPE, current);
        return;
    }
    force_sig(SIGILL, current);
}

void trap_overflow(trap_frame* frame)
{
    if (skip_faulting_instruction(frame))
        return;
    force_sig(SIGFPE, current);
}

void trap_fp_exception(trap_frame* frame, unsigned long control)
{
    if (control & (1UL << 17)) {
        // Unimplemented operation: first try the unit again with
        // denormals flushed, and only then simulate.
        if (!(control & (1UL << 24))) {
            printk("Setting flush to zero for %s.\n", current->comm);
            write_fcr31((u32)((control & ~(1UL << 17)) | (1UL << 24)));
            return;
        }
        u32 w;
        if (get_user(w, (const u32*)faulting_pc(*frame))) {
            force_sig(SIGSEGV, current);
            return;
        }
        printk(KERN_DEBUG "Unimplemented exception for insn %08x at 0x%08lx in %s.\n", (unsigned)w, frame->epc,
               current->comm);
        fp_simulate(w);
    }
    if (skip_faulting_instruction(frame))
        return;
    force_sig(SIGFPE, current);
}

// A program's bus error is its own problem; the kernel's stops the
// machine through the board's hook.
void trap_insn_bus_error(trap_frame* frame)
{
    if (user_mode(frame)) {
        force_sig(SIGBUS, current);
        return;
    }
    insn_bus_error_hook(frame);
}

void trap_data_bus_error(trap_frame* frame)
{
    if (user_mode(frame)) {
        force_sig(SIGBUS, current);
        return;
    }
    data_bus_error_hook(frame);
}

void bus_error_default(trap_frame* frame)
{
    printk("Got Bus Error at %08x\n", (unsigned)frame->epc);
    dump_registers(frame);
    for (;;)
        barrier();
}

void trap_watch(trap_frame* frame)
{
    dump_registers(frame);
    panic("Caught WATCH exception - probably caused by stack overflow.");
}

void trap_reserved_code(trap_frame* frame)
{
    panic("Caught reserved exception - should not happen.");
}

} // extern "C"

// ---- The oops report ---------------------------------------------------

namespace {

// The registers of a report that came without a frame (BUG stops). One is
// enough: a report never returns.
trap_frame captured_frame;

__attribute__((noinline)) void capture_registers(trap_frame* f)
{
    __asm__ __volatile__(".set push\n\t.set noat\n\t"
                         "sw $1, 0x1c(%0)\n\tsw $2, 0x20(%0)\n\tsw $3, 0x24(%0)\n\tsw $4, 0x28(%0)\n\t"
                         "sw $5, 0x2c(%0)\n\tsw $6, 0x30(%0)\n\tsw $7, 0x34(%0)\n\tsw $8, 0x38(%0)\n\t"
                         "sw $9, 0x3c(%0)\n\tsw $10, 0x40(%0)\n\tsw $11, 0x44(%0)\n\tsw $12, 0x48(%0)\n\t"
                         "sw $13, 0x4c(%0)\n\tsw $14, 0x50(%0)\n\tsw $15, 0x54(%0)\n\tsw $16, 0x58(%0)\n\t"
                         "sw $17, 0x5c(%0)\n\tsw $18, 0x60(%0)\n\tsw $19, 0x64(%0)\n\tsw $20, 0x68(%0)\n\t"
                         "sw $21, 0x6c(%0)\n\tsw $22, 0x70(%0)\n\tsw $23, 0x74(%0)\n\tsw $24, 0x78(%0)\n\t"
                         "sw $25, 0x7c(%0)\n\tsw $28, 0x88(%0)\n\tsw $29, 0x8c(%0)\n\tsw $30, 0x90(%0)\n\t"
                         "sw $31, 0x94(%0)\n\t.set pop"
                         :
                         : "r"(f)
                         : "memory");
    static_assert(offsetof(trap_frame, regs[1]) == 0x1c && offsetof(trap_frame, regs[31]) == 0x94);
}

// Whether a report may read the word at addr without faulting: a fault
// would put the fix-up path's own lines into the middle of the report, and
// reading past the end of RAM through the unmapped segments raises a bus
// error that stops the machine before the report is out.
bool readable(unsigned long addr)
{
    const unsigned long ram = high_memory ? (unsigned long)high_memory - KSEG0 : 0x00800000UL;
    if (addr >= KSEG0 && addr < KSEG0 + ram)
        return true;
    if (addr >= KSEG1 && addr < KSEG1 + ram)
        return true;
    if (addr >= KSEG0 && addr < KSEG2)
        return false;
    // Mapped: only when the page is there and readable now.
    if (!current_pgd)
        return false;
    const unsigned long table = current_pgd[pgd_index(addr)];
    if (table < KSEG0 || table >= KSEG0 + ram || (table & 3))
        return false;
    const unsigned long pte = ((const unsigned long*)table)[pte_index(addr)];
    return (pte & (PTE_PRESENT | PTE_READ)) == (PTE_PRESENT | PTE_READ);
}

bool read_word(unsigned long addr, unsigned long& v)
{
    return readable(addr) && __get_user(v, (const unsigned long*)addr) == 0;
}

bool in_kernel_code(unsigned long a)
{
    return (a >= (unsigned long)kernel_entry && a < (unsigned long)_etext) ||
           (a >= MODULE_AREA_START && a < MODULE_AREA_END);
}

// Words from sp to the end of its page: a whole page when sp is aligned.
unsigned long words_to_page_end(unsigned long sp)
{
    return (OOPS_PAGE_SIZE - (sp & (OOPS_PAGE_SIZE - 1))) / 4;
}

} // namespace

extern "C" void show_stack(unsigned long sp)
{
    printk("Stack:");
    int n = 0;
    unsigned long p = sp & ~3UL;
    for (unsigned long left = words_to_page_end(p); left; left--, p += 4) {
        if (n == 40) {
            printk(" ...");
            break;
        }
        unsigned long v;
        if (!read_word(p, v)) {
            printk(" (Bad stack address)");
            break;
        }
        printk(" %08lx", v);
        if (++n % 8 == 0)
            printk("\n      ");
    }
}

extern "C" void show_trace(unsigned long sp)
{
    printk("\nCall Trace:");
    int n = 0;
    unsigned long p = sp & ~3UL;
    for (unsigned long left = words_to_page_end(p); left; left--, p += 4) {
        unsigned long v;
        if (!read_word(p, v)) {
            printk(" (Bad stack address)");
            break;
        }
        if (!in_kernel_code(v))
            continue;
        if (n == 40) {
            printk(" ...");
            break;
        }
        printk(" [<%08lx>]", v);
        n++;
    }
}

namespace {

void show_code(unsigned long epc)
{
    printk("\nCode:");
    const unsigned long pc = epc & ~3UL;
    for (long i = -3; i < 6; i++) {
        unsigned long w;
        if (!read_word(pc + 4 * i, w)) {
            printk(" (Bad address in epc)");
            break;
        }
        printk("%c%08lx%c", i ? ' ' : '<', w, i ? ' ' : '>');
    }
}

} // namespace

extern "C" __noreturn void print_oops(const char* title, trap_frame* frame, const char* place, long line)
{
    if (!frame) {
        // A check that failed in C: report the call that got here.
        frame = &captured_frame;
        capture_registers(frame);
        frame->regs[0] = 0;
        frame->regs[31] = (unsigned long)__builtin_return_address(0);
        frame->epc = frame->regs[31] - 8;
        frame->status = read_c0_status();
        frame->cause = read_c0_cause();
    }
    if (console_loglevel)
        console_loglevel = 15;
    local_irq_disable();

    if (place)
        printk("%s in %s, line %ld:\n", title, place, line);
    else
        printk("%s:\n", title);
    dump_registers(frame);
    task_struct* t = current;
    printk("Process %s (pid: %ld, stackpage=%08lx)\n", t->comm, (long)t->pid, (unsigned long)t);
    show_stack(frame->regs[29]);
    show_trace(frame->regs[29]);
    show_code(frame->epc);
    printk("\n");

    for (;;)
        barrier();
}

// A store to address 0 goes through the fault path, which reports the oops
// with the registers and stops the machine.
extern "C" __noreturn void wq_force_oops(void)
{
    __asm__ __volatile__("sw $0, 0($0)" ::: "memory");
    for (;;)
        barrier();
}
