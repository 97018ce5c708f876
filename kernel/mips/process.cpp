// The processor side of tasks: a new task's kernel stack and registers,
// the register set of a new program, the wait-channel report, the
// floating-point bookkeeping and the fork and clone calls.
#include <asm/current.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/wait.h>

// Where a task's first trap frame lies in its block.
#define FRAME_OFFSET (KERNEL_STACK_TOP_OFFSET - TRAP_FRAME_SIZE)
static_assert(FRAME_OFFSET == 0x1f30);

extern "C" {

// Nobody is ever granted the floating-point unit, so this stays null and
// the owner paths below never run; they are kept for the day one is.
task_struct* fpu_owner;

static void cp1_enable(void)
{
    write_c0_status(read_c0_status() | ST0_CU1);
}

static void fpu_save(task_struct* t)
{
    cp1_enable();
    unsigned long* r = (unsigned long*)t->thread.fpu_regs;
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\t"
                         "swc1 $f0, 0(%0)\n\tswc1 $f1, 4(%0)\n\tswc1 $f2, 8(%0)\n\tswc1 $f3, 12(%0)\n\t"
                         "swc1 $f4, 16(%0)\n\tswc1 $f5, 20(%0)\n\tswc1 $f6, 24(%0)\n\tswc1 $f7, 28(%0)\n\t"
                         "swc1 $f8, 32(%0)\n\tswc1 $f9, 36(%0)\n\tswc1 $f10, 40(%0)\n\tswc1 $f11, 44(%0)\n\t"
                         "swc1 $f12, 48(%0)\n\tswc1 $f13, 52(%0)\n\tswc1 $f14, 56(%0)\n\tswc1 $f15, 60(%0)\n\t"
                         "swc1 $f16, 64(%0)\n\tswc1 $f17, 68(%0)\n\tswc1 $f18, 72(%0)\n\tswc1 $f19, 76(%0)\n\t"
                         "swc1 $f20, 80(%0)\n\tswc1 $f21, 84(%0)\n\tswc1 $f22, 88(%0)\n\tswc1 $f23, 92(%0)\n\t"
                         "swc1 $f24, 96(%0)\n\tswc1 $f25, 100(%0)\n\tswc1 $f26, 104(%0)\n\tswc1 $f27, 108(%0)\n\t"
                         "swc1 $f28, 112(%0)\n\tswc1 $f29, 116(%0)\n\tswc1 $f30, 120(%0)\n\tswc1 $f31, 124(%0)\n\t"
                         "cfc1 $8, $31\n\t"
                         "sw $8, 128(%0)\n\t"
                         ".set pop"
                         :
                         : "r"(r)
                         : "$8", "memory");
    static_assert(offsetof(thread_state, fpu_csr) - offsetof(thread_state, fpu_regs) == 128);
}

static void fpu_drain(void)
{
    cp1_enable();
    unsigned long csr;
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(csr));
    (void)csr;
}

int copy_thread_frame(int nr, unsigned long clone_flags, unsigned long usp, task_struct* child,
                      trap_frame* frame)
{
    if (fpu_owner == current)
        fpu_save(child);

    unsigned long block = (unsigned long)child;
    trap_frame* cf = (trap_frame*)(block + FRAME_OFFSET);
    *cf = *frame;

    cf->regs[7] = 0;
    cf->regs[2] = 0;
    frame->regs[2] = child->pid;
    if (current->personality != 0) {
        cf->regs[3] = 1;
        frame->regs[3] = 0;
    }

    if (frame->status & ST0_CU0) {
        // From the kernel: the child runs on its own kernel stack.
        cf->regs[28] = block;
        cf->regs[29] = block + KERNEL_STACK_TOP_OFFSET;
        child->thread.addr_limit = KERNEL_ADDR_LIMIT;
    } else {
        cf->regs[29] = usp;
        child->thread.addr_limit = USER_ADDR_LIMIT;
    }

    child->thread.own_stack_top = 0; // the parent's, in the parent's stack
    child->thread.own_pgd = nullptr;
    child->thread.reg29 = (unsigned long)cf;
    child->thread.reg31 = (unsigned long)fork_return_path;
    child->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2 | ST0_CU3 | ST0_KSU);
    cf->status &= ~(ST0_CU1 | ST0_CU2 | ST0_CU3);
    return 0;
}

void start_thread(trap_frame* frame, unsigned long entry, unsigned long sp)
{
    for (int i = 1; i < 32; i++)
        frame->regs[i] = 0;
    frame->status = (frame->status & ~(ST0_CU0 | ST0_KSU)) | ST0_KSU_USER;
    frame->epc = entry;
    frame->regs[29] = sp;
    current->thread.addr_limit = USER_ADDR_LIMIT;
}

void release_fpu_on_exit(void)
{
    if (fpu_owner == current) {
        fpu_drain();
        fpu_owner = nullptr;
    }
}

void release_fpu_on_exec(void)
{
    release_fpu_on_exit();
}

int dump_fpu_regs(trap_frame* frame, void* buffer)
{
    if (!(frame->status & ST0_CU1))
        return 0;
    // The registers and the control word, exactly the record: the note's
    // room beyond it is the caller's.
    static_assert(offsetof(thread_state, fpu_csr) == offsetof(thread_state, fpu_regs) + 16 * 8);
    memcpy(buffer, current->thread.fpu_regs, sizeof current->thread.fpu_regs + sizeof current->thread.fpu_csr);
    return 1;
}

// ---- wait channel ----
//
// Compiled code keeps no frame pointer, so the frames are found from the
// prologues: "addiu sp, sp, -N" gives the frame size and "sw ra, K(sp)"
// the slot of the return address.

struct frame_shape {
    unsigned long size;
    long ra_slot; // -1: the routine keeps ra in its register
};

static frame_shape prologue_of(const void* fn)
{
    frame_shape s = {0, -1};
    const unsigned int* pc = (const unsigned int*)fn;
    for (int i = 0; i < 32; i++) {
        unsigned int insn = pc[i];
        if ((insn & 0xffff0000u) == 0x27bd0000u && (insn & 0x8000u)) // addiu sp, sp, -N
            s.size = 0x10000u - (insn & 0xffffu);
        else if ((insn & 0xffff0000u) == 0xafbf0000u) // sw ra, K(sp)
            s.ra_slot = insn & 0xffffu;
        else if (insn == 0x03e00008u) // jr ra: end of the routine
            break;
        if (s.size && s.ra_slot >= 0)
            break;
    }
    return s;
}

static unsigned long saved_ra(unsigned long sp, const void* fn, unsigned long* caller_sp)
{
    frame_shape s = prologue_of(fn);
    if (s.ra_slot < 0 || !s.size)
        return 0;
    if (caller_sp)
        *caller_sp = sp + s.size;
    return *(const unsigned long*)(sp + s.ra_slot);
}

// The scheduler's routines lie between scheduling_code_begin and
// scheduling_code_end; one ends where the next known one starts.
static const void* const scheduler_routines[] = {
    (const void*)schedule,         (const void*)schedule_timeout,
    (const void*)sleep_on,         (const void*)interruptible_sleep_on,
    (const void*)sleep_on_timeout, (const void*)interruptible_sleep_on_timeout,
};

static bool in_routine(unsigned long pc, const void* fn)
{
    unsigned long start = (unsigned long)fn;
    unsigned long end = (unsigned long)scheduling_code_end;
    for (const void* o : scheduler_routines)
        if ((unsigned long)o > start && (unsigned long)o < end)
            end = (unsigned long)o;
    return pc >= start && pc < end;
}

// The place a switched-out task will resume: a new task's first return
// path, else the caller of schedule.
unsigned long thread_saved_pc(task_struct* t)
{
    unsigned long ra = t->thread.reg31;
    if (ra == (unsigned long)fork_return_path)
        return ra;
    frame_shape s = prologue_of((const void*)schedule);
    if (s.ra_slot < 0)
        return ra;
    return *(const unsigned long*)(t->thread.reg29 + s.ra_slot);
}

unsigned long get_wchan(task_struct* t)
{
    if (!t || t == current || t->state == TASK_RUNNING)
        return 0;

    unsigned long pc = t->thread.reg31;
    if (pc == (unsigned long)fork_return_path)
        return pc;

    // The switch is called from schedule: step out of its frame, and out
    // of schedule_timeout's when a timed sleep stands in between.
    unsigned long sp = t->thread.reg29;
    pc = saved_ra(sp, (const void*)schedule, &sp);
    if (pc && in_routine(pc, (const void*)schedule_timeout))
        pc = saved_ra(sp, (const void*)schedule_timeout, &sp);
    if (!pc)
        return 0;

    for (int i = 2; i < 6; i++)
        if (in_routine(pc, scheduler_routines[i]))
            return saved_ra(sp, scheduler_routines[i], nullptr);
    if (pc >= (unsigned long)schedule && pc < (unsigned long)scheduling_code_end)
        printk(KERN_DEBUG "Bug in %s\n", "get_wchan");
    return pc;
}

// ---- fork and clone ----

SYSCALL_SAVED_FRAME_HANDLER(sys_fork);
SYSCALL_SAVED_FRAME_HANDLER(sys_clone);

long sys_fork_frame(trap_frame* frame)
{
    return fork_task(SIGCHLD, frame->regs[29], frame);
}

long sys_clone_frame(trap_frame* frame)
{
    unsigned long flags = frame->regs[4];
    unsigned long sp = frame->regs[5];
    if (!sp)
        sp = frame->regs[29];
    return fork_task(flags, sp, frame);
}

} // extern "C"
