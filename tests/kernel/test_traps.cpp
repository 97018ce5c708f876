// Exception vectors, the handler table, the entry stubs and trap_return.
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <generated/asm-offsets.h>
#include <ktest.h>
#include <ktest_traps.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>

// The generated offsets the assembly uses are those of the C++ records.
static_assert(TF_SIZE == sizeof(trap_frame) && TF_SIZE == 176);
static_assert(TF_ARG5 == 0x10 && TF_ARG6 == 0x14 && TF_R0 == 0x18 && TF_R2 == 0x20 && TF_R4 == 0x28 &&
              TF_R7 == 0x34 && TF_R26 == 0x80 && TF_R27 == 0x84 && TF_R29 == 0x8c && TF_R31 == 0x94);
static_assert(TF_LO == 0x98 && TF_HI == 0x9c && TF_EPC == 0xa0 && TF_BADVADDR == 0xa4 && TF_STATUS == 0xa8 &&
              TF_CAUSE == 0xac);
static_assert(TASK_FLAGS == offsetof(task_struct, flags) && TASK_SIGPENDING == offsetof(task_struct, sigpending) &&
              TASK_NEED_RESCHED == offsetof(task_struct, need_resched));
static_assert(THREAD_REG16 == offsetof(task_struct, thread) && THREAD_ADDR_LIMIT ==
              offsetof(task_struct, thread) + offsetof(thread_state, addr_limit));
// thread_state in its documented order.
static_assert(TS_REG29 == 32 && TS_REG31 == 40 && TS_STATUS == 44 && TS_FPU == 48 && TS_FPU_CSR == 176 &&
              TS_BADVADDR < TS_BADUADDR && TS_BADUADDR < TS_ERROR_CODE && TS_ERROR_CODE < TS_TRAP_NO &&
              TS_TRAP_NO < TS_MFLAGS && TS_MFLAGS < TS_ADDR_LIMIT);

extern "C" {
void (*ktest_trap_action)(trap_frame* frame);
void ktest_trap_handler(trap_frame* frame) { ktest_trap_action(frame); }
extern const char except_vec0_vr41xx[], except_vec3_generic[];
}

bool ktest_log_contains(const char* text)
{
    size_t n = strlen(text);
    for (unsigned long i = 0; i + n <= log_count; i++) {
        size_t k = 0;
        while (k < n && log_buf[(log_oldest + i + k) & LOG_BUF_MASK] == text[k])
            k++;
        if (k == n)
            return true;
    }
    return false;
}

static const unsigned long* vector(unsigned long offset)
{
    return reinterpret_cast<const unsigned long*>(0x80000000UL + offset);
}

KTEST(vectors_and_table_installed)
{
    // The VR41xx refill handler at 0x80000000 and its copy at 0x80000100.
    KEXPECT_EQ(memcmp(vector(0), except_vec0_vr41xx, 128), 0);
    KEXPECT_EQ(memcmp(vector(0x100), vector(0), 128), 0);
    KEXPECT_EQ(memcmp(vector(0x180), except_vec3_generic, 32), 0);
    // At most 32 instructions up to its eret (0x42000018).
    int n = 0;
    while (n < 32 && vector(0)[n] != 0x42000018UL)
        n++;
    KEXPECT_TRUE(n < 32);

    struct {
        int code;
        const char* stub;
    } const table[] = {
        {1, handle_mod},  {2, handle_tlbl}, {3, handle_tlbs},  {4, handle_adel},     {5, handle_ades},
        {6, handle_ibe},  {7, handle_dbe},  {8, handle_sys},   {9, handle_bp},       {10, handle_ri},
        {11, handle_cpu}, {12, handle_ov},  {13, handle_tr},   {14, handle_reserved}, {15, handle_fpe},
        {16, handle_reserved}, {22, handle_reserved}, {23, handle_watch}, {24, handle_reserved},
        {31, handle_reserved},
    };
    for (const auto& e : table)
        if (exception_handlers[e.code] != reinterpret_cast<unsigned long>(e.stub))
            ktest_fail_values(__FILE__, __LINE__, "code", "->", "stub", e.code, exception_handlers[e.code]);
    KEXPECT_EQ(watch_available, 1);
    KEXPECT_EQ(read_c0_status() & ST0_BEV, 0UL);
    KEXPECT_TRUE(current_pgd != nullptr);
    // The refill handler's pair offset assumes 4 KB pages (set by the TLB
    // set-up at boot); with 1 KB pages odd pages map wrongly.
    unsigned long pagemask = read_c0_pagemask();
    KEXPECT_EQ(pagemask, 0x1800UL);
}

static trap_frame* seen_frame;
static trap_frame seen;
static task_struct* seen_current;

static void record_and_skip(trap_frame* f)
{
    seen_frame = f;
    seen = *f;
    seen_current = current;
    f->epc += 4;
}

KTEST(break_in_kernel_runs_stub_on_current_stack)
{
    void* old = set_trap_handler(9, ktest_trap_entry);
    ktest_trap_action = record_and_skip;
    seen_frame = nullptr;
    unsigned long out[34] = {};
    unsigned long at = ktest_break_roundtrip(out);
    set_trap_handler(9, old);

    KEXPECT_TRUE(seen_frame != nullptr);
    if (!seen_frame)
        return;
    KEXPECT_EQ(seen.epc, at);
    KEXPECT_EQ((seen.cause & CAUSE_EXCCODE) >> 2, 9UL);
    // Taken in kernel mode: the frame sits right below the interrupted sp.
    KEXPECT_EQ(seen.regs[29], out[29]);
    KEXPECT_EQ(reinterpret_cast<unsigned long>(seen_frame), out[29] - TRAP_FRAME_SIZE);
    KEXPECT_EQ(seen.status & (ST0_CU0 | ST0_KSU), (unsigned long)ST0_CU0);
    KEXPECT_EQ(seen.regs[0], 0UL);
    KEXPECT_EQ(seen_current, current);
    KEXPECT_EQ(out[28], reinterpret_cast<unsigned long>(current));

    // Every register the test loaded came back, HI and LO included, and the
    // frame saw the same values.
    for (int r = 1; r <= 31; r++) {
        if (r == 26 || r == 27 || r == 28 || r == 29)
            continue;
        unsigned long pat = 0xa5000000UL | (unsigned long)r << 16 | r;
        if (out[r] != pat || seen.regs[r] != pat)
            ktest_fail_values(__FILE__, __LINE__, "register", "==", "pattern", r, out[r]);
    }
    KEXPECT_EQ(out[32], 0x1234abcdUL);
    KEXPECT_EQ(out[33], 0x5678ef01UL);
    KEXPECT_EQ(seen.hi, 0x1234abcdUL);
    KEXPECT_EQ(seen.lo, 0x5678ef01UL);
}

// The handler changes the live interrupt mask and the frame's copy of it;
// the return must keep the live one. IM0/IM1 only fire on the software
// interrupt bits of Cause, which nothing sets.
static void change_masks_and_skip(trap_frame* f)
{
    write_c0_status(read_c0_status() | 0x100);
    f->status |= 0x200;
    f->epc += 4;
}

KTEST(return_to_kernel_keeps_live_mask_and_skips_user_work)
{
    void* old = set_trap_handler(9, ktest_trap_entry);
    ktest_trap_action = change_masks_and_skip;
    unsigned long before = read_c0_status();
    // Pending work for user mode must wait: no reschedule, no signals, when
    // the exception returns to kernel code.
    current->need_resched = 1;
    current->sigpending = 1;
    unsigned long out[34];
    ktest_break_roundtrip(out);
    long resched = current->need_resched;
    current->need_resched = 0;
    current->sigpending = 0;
    unsigned long after = read_c0_status();
    write_c0_status(after & ~0x300UL);
    set_trap_handler(9, old);

    KEXPECT_EQ(resched, 1);
    KEXPECT_EQ(after & 0x300, 0x100UL);
    KEXPECT_EQ(after & ~0x3ffUL, before & ~0x3ffUL);
    KEXPECT_EQ(after & ST0_IE, before & ST0_IE);
}

static unsigned long reserved_epc;

static void reserved_tail(trap_frame* f)
{
    reserved_epc = f->epc;
    f->epc += 4;
}

KTEST(reserved_code_reports_and_reaches_its_handler)
{
    // The reserved-code stub serves every unassigned code; break reaches it
    // here so that the report can be watched.
    void* old = set_trap_handler(9, handle_reserved);
    void (*old_tail)(trap_frame*) = reserved_code_tail;
    reserved_code_tail = reserved_tail;
    reserved_epc = 0;
    unsigned long out[34];
    unsigned long at = ktest_break_roundtrip(out);
    reserved_code_tail = old_tail;
    set_trap_handler(9, old);

    KEXPECT_EQ(reserved_epc, at);
    char line[40];
    sprintf(line, "Got reserved at %08lx.\n", at);
    KEXPECT_TRUE(ktest_log_contains(line));
}
