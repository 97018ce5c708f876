// The system-call entry: numbers, results and the error flag, the restart
// slots, arguments 5 and 6 from the user stack, kernel-mode calls.
#include <abi/errno.h>
#include <abi/sched.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <ktest_traps.h>
#include <tamro/kernel_stat.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

extern "C" void (*_flush_cache_all)(void);

// A frame below the stack pointer, copied before anything reuses the space.
static trap_frame read_dead_frame(const trap_frame* f)
{
    trap_frame c;
    auto* src = reinterpret_cast<const volatile unsigned long*>(f);
    auto* dst = reinterpret_cast<unsigned long*>(&c);
    for (unsigned i = 0; i < sizeof(c) / 4; i++)
        dst[i] = src[i];
    return c;
}

// Some rows get test handlers for the length of a test; the table lives in
// RAM like everything else.
static syscall_handler patch_row(int nr, const void* handler)
{
    auto* t = const_cast<volatile syscall_handler*>(syscall_handlers);
    syscall_handler old = t[nr];
    t[nr] = reinterpret_cast<syscall_handler>(const_cast<void*>(handler));
    return old;
}

// Row 4020 (no arguments): returns `value_to_return`, records its frame.
static long value_to_return;
static trap_frame* value_frame;
static trap_frame value_seen;
SYSCALL_FRAME_HANDLER(ktest_sys_value);
extern "C" long ktest_sys_value(void);
extern "C" long ktest_sys_value_frame(trap_frame* f)
{
    value_frame = f;
    value_seen = *f;
    return value_to_return;
}

extern "C" long ktest_sys_zero(void) { return 0; }

// Rows 4021 (five arguments) and 4090 (six): record what arrived.
static int args_calls;
static long args_seen[6];
extern "C" long ktest_sys_args(long a1, long a2, long a3, long a4, long a5, long a6)
{
    args_calls++;
    long v[6] = {a1, a2, a3, a4, a5, a6};
    for (int i = 0; i < 6; i++)
        args_seen[i] = v[i];
    return 0x600d;
}

KTEST(kernel_call_unknown_numbers_are_enosys)
{
    // Beyond the table, the empty low entries, and rows without a call.
    const long numbers[] = {4219, 3999, 0, 0x7fffffff, 4017, 4051, 4131, 4208};
    for (long nr : numbers) {
        kernel_call_error = 0;
        long r = kernel_syscall(nr, 1, 2, 3, 4, 0, 0);
        if (r != -1 || kernel_call_error != ENOSYS)
            ktest_fail_values(__FILE__, __LINE__, "number", "->", "result", nr, r);
    }
}

KTEST(result_rule_error_flag_and_restart_slots)
{
    syscall_handler old = patch_row(4020, (const void*)ktest_sys_value);
    struct {
        long value;
        long result; // what kernel_syscall returns
        long error;  // kernel_call_error, and the register 0 slot
    } const cases[] = {
        {0, 0, 0},
        {7, 7, 0},
        {-1, -1, 1},
        {-ENOSYS, -1, ENOSYS},
        {-1133, -1, 1133},
        {-1134, -1134, 0},
        {-4096, -4096, 0},
        {(long)0x80000000, (long)0x80000000, 0},
    };
    unsigned long flags = local_irq_save();
    for (const auto& c : cases) {
        value_to_return = c.value;
        kernel_call_error = 0;
        value_frame = nullptr;
        long r = kernel_syscall(4020, 11, 22, 33, 0x5a5a1234, 0, 0);
        trap_frame after = read_dead_frame(value_frame);
        if (r != c.result || (c.result == -1 && kernel_call_error != c.error))
            ktest_fail_values(__FILE__, __LINE__, "value", "->", "result", c.value, r);
        KEXPECT_EQ(after.regs[0], (unsigned long)c.error);
        KEXPECT_EQ(after.regs[7], c.result == -1 && c.error ? 1UL : 0UL);
        KEXPECT_EQ(after.regs[2], (unsigned long)(c.error ? c.error : c.value));
    }
    local_irq_restore(flags);

    // What the handler saw on entry: register 0 slot clear, argument 4 kept
    // in the register 26 slot, arguments in place, kernel-mode Status.
    KEXPECT_EQ(value_seen.regs[0], 0UL);
    KEXPECT_EQ(value_seen.regs[26], 0x5a5a1234UL);
    KEXPECT_EQ(value_seen.regs[7], 0x5a5a1234UL);
    KEXPECT_EQ(value_seen.regs[4], 11UL);
    KEXPECT_EQ(value_seen.regs[6], 33UL);
    KEXPECT_EQ(value_seen.regs[2], 4020UL);
    KEXPECT_EQ(value_seen.status & ST0_CU0, (unsigned long)ST0_CU0);
    KEXPECT_EQ((value_seen.cause & CAUSE_EXCCODE) >> 2, 8UL);
    // Resumes after the syscall instruction.
    KEXPECT_EQ(*reinterpret_cast<unsigned long*>(value_seen.epc - 4), 0x0000000cUL);

    // A number without a handler leaves the register 0 slot at 0; the frame
    // of a call from the same place lands at the same address.
    value_frame->regs[0] = 0x1111;
    flags = local_irq_save();
    long r = kernel_syscall(4219, 11, 22, 33, 0x5a5a1234, 0, 0);
    trap_frame after = read_dead_frame(value_frame);
    local_irq_restore(flags);
    KEXPECT_EQ(r, -1);
    KEXPECT_EQ(after.regs[0], 0UL);
    KEXPECT_EQ(after.regs[2], 89UL);
    KEXPECT_EQ(after.regs[7], 1UL);
    patch_row(4020, (const void*)old);
}

KTEST(kernel_call_with_stack_arguments_is_efault)
{
    // Arguments 5 and 6 come from "the user stack", which for a call from
    // kernel mode is a kernel address: refused before the handler runs.
    syscall_handler o6 = patch_row(4090, (const void*)ktest_sys_args);
    args_calls = 0;
    kernel_call_error = 0;
    long r = kernel_syscall(4090, 1, 2, 3, 4, 5, 6);
    patch_row(4090, (const void*)o6);
    KEXPECT_EQ(r, -1);
    KEXPECT_EQ(kernel_call_error, 14);
    KEXPECT_EQ(args_calls, 0);
}

// ---- Calls from user mode ------------------------------------------------
// A small user address space: one code page at 0x00400000 and one stack
// page at 0x7ffff000, mapped through a test page directory that the refill
// handler walks; every other directory entry points at an empty table.

namespace {
constexpr unsigned long USER_CODE = 0x00400000UL;
constexpr unsigned long USER_STACK_PAGE = 0x7ffff000UL;

alignas(4096) unsigned long test_pgd[1024];
alignas(4096) unsigned long pt_code[1024];
alignas(4096) unsigned long pt_stack[1024];
alignas(4096) unsigned long pt_empty[1024];
alignas(4096) unsigned char code_page[4096];
alignas(4096) unsigned char stack_page[4096];

struct user_result {
    unsigned long v0, a3, epc, code;
};
user_result result;

void user_break(trap_frame* f)
{
    result = {f->regs[2], f->regs[7], f->epc, (f->cause & CAUSE_EXCCODE) >> 2};
    ktest_leave_user(1);
}

unsigned long* user_stack_word(unsigned long va)
{
    return reinterpret_cast<unsigned long*>(stack_page + (va - USER_STACK_PAGE));
}

// Runs code [start, end) at USER_CODE in user mode with the registers
// given, until its break. Returns false when it did not come back.
bool run_user(const char* start, const char* end, unsigned long sp, const unsigned long regs[32])
{
    // The refill handler's pair offsets are those of 4 KB pages.
    if (read_c0_pagemask() != 0x1800UL)
        ktest_fail(__FILE__, __LINE__, "PageMask is not 0x1800 (4 KB pages): odd user pages map wrongly");
    for (int i = 0; i < 1024; i++) {
        test_pgd[i] = reinterpret_cast<unsigned long>(pt_empty);
        pt_code[i] = pt_stack[i] = pt_empty[i] = 0;
    }
    test_pgd[USER_CODE >> 22] = reinterpret_cast<unsigned long>(pt_code);
    test_pgd[USER_STACK_PAGE >> 22] = reinterpret_cast<unsigned long>(pt_stack);
    pt_code[(USER_CODE >> 12) & 0x3ff] = pte_for(code_page);
    pt_stack[(USER_STACK_PAGE >> 12) & 0x3ff] = pte_for(stack_page);
    memcpy(code_page, start, end - start);
    _flush_cache_all();

    trap_frame f;
    memset(&f, 0, sizeof(f));
    for (int i = 1; i < 32; i++)
        f.regs[i] = regs[i];
    f.regs[29] = sp;
    f.epc = USER_CODE;
    f.status = ST0_KSU_USER | ST0_EXL; // user mode, interrupts off

    // A switch away while the call runs (a handler that sleeps) brings the
    // task back with the stack top ktest_enter_user set and this
    // directory.
    unsigned long flags = local_irq_save();
    unsigned long* saved_pgd = current_pgd;
    current->thread.own_pgd = test_pgd;
    void* old = set_trap_handler(9, ktest_trap_entry);
    ktest_trap_action = user_break;
    result = {};
    current_pgd = test_pgd;
    long back = ktest_enter_user(&f);
    current->thread.own_pgd = nullptr;
    current_pgd = saved_pgd;
    set_trap_handler(9, old);
    forget_tlb(USER_CODE);
    forget_tlb(USER_STACK_PAGE);
    forget_tlb(sp);
    local_irq_restore(flags);
    return back == 1;
}

} // namespace

// A call from user mode whose handler sleeps: the task is switched away
// and back, and the user code's next trap (its break) still finds the
// stack top and directory of the test, not the task's own.
extern "C" long ktest_sys_sleeps(long, long, long, long, long, long)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(2);
    return 0x51ee9;
}

KTEST(user_call_sleeps_and_comes_back)
{
    syscall_handler o = patch_row(4090, (const void*)ktest_sys_sleeps);
    unsigned long switches = kstat.context_switches;
    // The outermost frames of this task, at the stack's real top, where a
    // user-mode trap would land if the switch had given the task its
    // real top back.
    static unsigned char top_before[TRAP_FRAME_SIZE];
    const unsigned char* top = (const unsigned char*)current + KERNEL_STACK_TOP_OFFSET - sizeof top_before;
    memcpy(top_before, top, sizeof top_before);
    unsigned long regs[32] = {};
    regs[8] = 4090;
    bool back = run_user(ktest_user_call, ktest_user_call_end, 0x7ffff800UL, regs);
    bool top_kept = memcmp(top_before, top, sizeof top_before) == 0;
    patch_row(4090, (const void*)o);
    KEXPECT_TRUE(back);
    KEXPECT_EQ(result.v0, 0x51ee9UL);
    KEXPECT_EQ(result.a3, 0UL);
    KEXPECT_EQ(result.code, 9UL);
    KEXPECT_TRUE(kstat.context_switches > switches);
    KEXPECT_TRUE(top_kept);
}

KTEST(user_call_gets_arguments_five_and_six)
{
    syscall_handler o5 = patch_row(4021, (const void*)ktest_sys_args);
    syscall_handler o6 = patch_row(4090, (const void*)ktest_sys_args);
    struct {
        long nr;
        unsigned long sp;
        bool called; // else EFAULT before the handler
    } const cases[] = {
        {4090, 0x7fffffe8UL, true},  // words at 0x7ffffff8, 0x7ffffffc
        {4090, 0x7ffffff0UL, false}, // the sixth would be 0x80000004
        {4021, 0x7fffffecUL, true},  // the fifth at 0x7ffffffc
        {4021, 0x7ffffff0UL, false}, // the fifth would be 0x80000000
        {4090, 0x80001000UL, false}, // stack pointer in kernel space
        {4090, 0x7f800000UL, false}, // unmapped: the load faults
        {4021, 0x7ffff800UL, true},
    };
    for (const auto& c : cases) {
        unsigned long regs[32] = {};
        regs[8] = c.nr; // t0: the number
        regs[4] = 0x11;
        regs[5] = 0x22;
        regs[6] = 0x33;
        regs[7] = 0x44;
        if (c.sp >= USER_STACK_PAGE && c.sp < 0x80000000UL) {
            for (unsigned long a = c.sp + 16; a < 0x80000000UL && a < c.sp + 24; a += 4)
                *user_stack_word(a) = 0x55 + ((a - c.sp - 16) / 4) * 0x11;
        }
        args_calls = 0;
        memset(args_seen, 0, sizeof(args_seen));
        bool back = run_user(ktest_user_call, ktest_user_call_end, c.sp, regs);
        KEXPECT_TRUE(back);
        // The program goes on after the syscall instruction.
        KEXPECT_EQ(result.epc, USER_CODE + 8);
        KEXPECT_EQ(result.code, 9UL);
        if (c.called) {
            KEXPECT_EQ(args_calls, 1);
            KEXPECT_EQ(result.v0, 0x600dUL);
            KEXPECT_EQ(result.a3, 0UL);
            KEXPECT_EQ(args_seen[0], 0x11);
            KEXPECT_EQ(args_seen[3], 0x44);
            KEXPECT_EQ(args_seen[4], 0x55);
            if (c.nr == 4090)
                KEXPECT_EQ(args_seen[5], 0x66);
        } else {
            if (args_calls != 0 || result.v0 != 14 || result.a3 != 1)
                ktest_fail_values(__FILE__, __LINE__, "sp", "->", "v0", c.sp, result.v0);
        }
    }
    patch_row(4021, (const void*)o5);
    patch_row(4090, (const void*)o6);
}

KTEST(kernel_call_returns_without_user_work)
{
    current->need_resched = 1;
    current->sigpending = 1;
    long r = kernel_syscall(4219, 0, 0, 0, 0, 0, 0);
    long resched = current->need_resched;
    current->need_resched = 0;
    current->sigpending = 0;
    KEXPECT_EQ(r, -1);
    KEXPECT_EQ(resched, 1);
}

KTEST(user_call_reschedules_on_the_way_out)
{
    unsigned long regs[32] = {};
    regs[8] = 4219;
    current->need_resched = 1;
    bool back = run_user(ktest_user_call, ktest_user_call_end, 0x7fffff00UL, regs);
    long resched = current->need_resched;
    current->need_resched = 0;
    KEXPECT_TRUE(back);
    KEXPECT_EQ(resched, 0);
    KEXPECT_EQ(result.v0, 89UL);
}

KTEST(user_call_unknown_number_sets_error_flag)
{
    const long numbers[] = {3999, 4219, 4017};
    for (long nr : numbers) {
        unsigned long regs[32] = {};
        regs[8] = nr;
        bool back = run_user(ktest_user_call, ktest_user_call_end, 0x7fffff00UL, regs);
        KEXPECT_TRUE(back);
        KEXPECT_EQ(result.v0, 89UL);
        KEXPECT_EQ(result.a3, 1UL);
        KEXPECT_EQ(result.epc, USER_CODE + 8);
    }
}

// The cost of a null call from user mode, entry to return, in executed
// instructions: Count advances once every two instructions here.
KTEST(null_system_call_cost)
{
    syscall_handler old = patch_row(4020, (const void*)ktest_sys_zero);
    unsigned long counts[2];
    const unsigned long calls[2] = {0, 2000};
    for (int i = 0; i < 2; i++) {
        unsigned long regs[32] = {};
        regs[16] = calls[i]; // s0
        regs[17] = 4020;     // s1
        unsigned long c0 = read_c0_count();
        bool back = run_user(ktest_user_loop, ktest_user_loop_end, 0x7fffff00UL, regs);
        counts[i] = read_c0_count() - c0;
        KEXPECT_TRUE(back);
        KEXPECT_EQ(result.v0, 0UL);
    }
    patch_row(4020, (const void*)old);
    // Each loop turn is the syscall plus four user instructions.
    unsigned long per_call = (counts[1] - counts[0]) * 2 / calls[1];
    printk("null system call: %lu instructions per call from user mode (%lu with the loop)\n",
           per_call - 4, per_call);
    KEXPECT_TRUE(per_call > 4 && per_call < 160);
}
