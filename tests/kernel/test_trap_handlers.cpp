// The trap handlers on the machine: misaligned kernel accesses emulated and
// counted (the user-access fix-ups included), break in the kernel, and
// program traps run in user mode through a small test address space. The
// handlers under test are called from test entries, which look at the
// signals they post before anything could deliver them.
#include <abi/errno.h>
#include <abi/sched.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/trap_emul.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_mmu.h>
#include <ktest_traps.h>
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>

extern "C" {
extern void (*_flush_cache_all)(void);
extern char ktest_ade_entry[];
void ktest_ade_handler(trap_frame* frame);
}

namespace {

// ---- Instruction words ---------------------------------------------------

constexpr u32 itype(u32 op, u32 rs, u32 rt, int imm) { return op << 26 | rs << 21 | rt << 16 | ((u32)imm & 0xffff); }
constexpr u32 rtype(u32 rs, u32 rt, u32 rd, u32 fn) { return rs << 21 | rt << 16 | rd << 11 | fn; }
constexpr u32 BREAK = 0x0000000d;
constexpr u32 NOP = 0;
constexpr u32 LI_9_BAD = itype(0x09, 0, 9, 0xbad); // addiu $9, $0, 0xbad
constexpr u32 LW(u32 rt, u32 base, int off) { return itype(0x23, base, rt, off); }
constexpr u32 SW(u32 rt, u32 base, int off) { return itype(0x2b, base, rt, off); }
constexpr u32 LHU(u32 rt, u32 base, int off) { return itype(0x25, base, rt, off); }
constexpr u32 BLTZ(u32 rs, int off) { return itype(0x01, rs, 0, off); }
constexpr u32 LL_9_0_4 = itype(0x30, 4, 9, 0);
constexpr u32 ADD_S = 0x46041000;    // add.s $f0, $f2, $f4
constexpr u32 TEQ_0_0 = 0x00000034;  // teq $0, $0
constexpr u32 ADD_9_8_8 = rtype(8, 8, 9, 0x20);
constexpr u32 MFC0_9_STATUS = 0x40096000;

// The signals on the current task, lowest first; cleared afterwards
// together with everything the sends changed.
struct signal_snapshot {
    int first = 0;
    int count = 0;
};

signal_snapshot take_signals(const signal_set& blocked_before)
{
    signal_snapshot s;
    for (int sig = 1; sig < SIGRTMIN; sig++) {
        if (sig_is_member(&current->pending, sig)) {
            if (!s.first)
                s.first = sig;
            s.count++;
        }
    }
    flush_signals(current);
    unsigned long flags = local_irq_save();
    current->blocked = blocked_before;
    recalc_sigpending(current);
    local_irq_restore(flags);
    return s;
}

// ---- Misaligned kernel accesses ----------------------------------------

alignas(8) unsigned char kbuf[32];

void fill_kbuf()
{
    for (unsigned i = 0; i < sizeof kbuf; i++)
        kbuf[i] = (unsigned char)(0x91 + 13 * i);
}

u64 ref_read(const unsigned char* p, unsigned n)
{
    u64 v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= (u64)p[i] << (8 * i);
    return v;
}

struct kernel_access {
    const char* name;
    unsigned size;
    bool store;
    unsigned long (*run)(unsigned char* p, unsigned long v);
};

const kernel_access kernel_accesses[] = {
    {"lh", 2, false,
     [](unsigned char* p, unsigned long) {
         unsigned long v;
         __asm__ __volatile__("lh %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
         return v;
     }},
    {"lhu", 2, false,
     [](unsigned char* p, unsigned long) {
         unsigned long v;
         __asm__ __volatile__("lhu %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
         return v;
     }},
    {"lw", 4, false,
     [](unsigned char* p, unsigned long) {
         unsigned long v;
         __asm__ __volatile__("lw %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
         return v;
     }},
    {"ld", 8, false,
     [](unsigned char* p, unsigned long) {
         unsigned long v;
         __asm__ __volatile__(".set push\n\t.set mips3\n\tld %0, 0(%1)\n\t.set pop" : "=r"(v) : "r"(p) : "memory");
         return v;
     }},
    {"sh", 2, true,
     [](unsigned char* p, unsigned long v) {
         __asm__ __volatile__("sh %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
         return 0UL;
     }},
    {"sw", 4, true,
     [](unsigned char* p, unsigned long v) {
         __asm__ __volatile__("sw %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
         return 0UL;
     }},
    {"sd", 8, true,
     [](unsigned char* p, unsigned long v) {
         __asm__ __volatile__(".set push\n\t.set mips3\n\tsd %0, 0(%1)\n\t.set pop" : : "r"(v), "r"(p) : "memory");
         return 0UL;
     }},
};

} // namespace

KTEST(trap_kernel_misaligned_accesses_are_emulated_and_counted)
{
    KEXPECT_TRUE(current->thread.mflags & UNALIGNED_EMULATE);
    for (const kernel_access& a : kernel_accesses) {
        for (unsigned off = 1; off < a.size; off++) {
            fill_kbuf();
            unsigned char want[sizeof kbuf];
            memcpy(want, kbuf, sizeof kbuf);
            const unsigned long value = 0x80c1e2f3UL + off;
            unsigned long before = unaligned_instructions;
            unsigned long got = a.run(kbuf + 8 + off, value);
            unsigned long counted = unaligned_instructions - before;
            if (counted != 1)
                ktest_fail_values(__FILE__, __LINE__, a.name, "counted", "1", off, counted);

            unsigned long expect = 0;
            if (a.store) {
                const u64 wide = (u64)(s64)(s32)value;
                for (unsigned i = 0; i < a.size; i++)
                    want[8 + off + i] = (unsigned char)(wide >> (8 * i));
            } else {
                const u64 raw = ref_read(want + 8 + off, a.size);
                expect = a.size == 2 ? (!strcmp(a.name, "lhu") ? (unsigned long)(u16)raw : (unsigned long)(s32)(s16)raw)
                                     : (unsigned long)(u32)raw;
            }
            if (memcmp(want, kbuf, sizeof kbuf) != 0)
                ktest_fail_values(__FILE__, __LINE__, a.name, "memory at", "offset", off, 0);
            if (!a.store && got != expect)
                ktest_fail_values(__FILE__, __LINE__, a.name, "loaded", "reference", got, expect);
        }
    }
}

KTEST(trap_kernel_misaligned_load_in_taken_delay_slot_resumes_at_target)
{
    fill_kbuf();
    unsigned long v = 0;
    const long minus = -1;
    unsigned long before = unaligned_instructions;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "bltz %2, 1f\n\t"
                         " lw %0, 0(%1)\n\t"
                         "li %0, 0xbad\n"
                         "1:\n\t.set pop"
                         : "=&r"(v)
                         : "r"(kbuf + 3), "r"(minus)
                         : "memory");
    KEXPECT_EQ(v, (unsigned long)(u32)ref_read(kbuf + 3, 4));
    KEXPECT_EQ(unaligned_instructions - before, 1UL);
}

KTEST(trap_user_access_on_misaligned_pointer_works_and_takes_fixups)
{
    fill_kbuf();
    // A valid (kernel) address under the kernel's address limit: emulated.
    u32 word = 0;
    KEXPECT_EQ(get_user(word, (const u32*)(kbuf + 5)), 0L);
    KEXPECT_EQ(word, (u32)ref_read(kbuf + 5, 4));
    KEXPECT_EQ(put_user((u16)0xbeef, (u16*)(kbuf + 9)), 0L);
    KEXPECT_EQ(kbuf[9], 0xefU);
    KEXPECT_EQ(kbuf[10], 0xbeU);

    // Nothing is mapped at the bottom of user space: the byte accesses
    // fail, and the access resumes at its own fix-up with -14.
    signal_set blocked = current->blocked;
    word = 0x1234;
    unsigned long before = unaligned_instructions;
    long err = get_user(word, (const u32*)0x00000101);
    KEXPECT_EQ(err, -EFAULT);
    KEXPECT_EQ(word, 0U);
    KEXPECT_EQ(put_user(0x55667788U, (u32*)0x00000203), -EFAULT);
    KEXPECT_EQ(unaligned_instructions - before, 2UL);
    KEXPECT_TRUE(ktest_log_contains(": Forwarding exception at [<"));
    signal_snapshot s = take_signals(blocked);
    KEXPECT_EQ(s.count, 0);
}

namespace {
unsigned long break_epc;
signal_snapshot break_signals;
signal_set break_blocked;

void breakpoint_then_skip(trap_frame* f)
{
    trap_breakpoint(f);
    break_epc = f->epc;
    break_signals = take_signals(break_blocked);
    f->epc += 4;
}
} // namespace

KTEST(trap_break_in_kernel_sends_sigtrap_and_stays_on_the_break)
{
    break_blocked = current->blocked;
    break_epc = 0;
    void* old = set_trap_handler(EXC_BP, ktest_trap_entry);
    ktest_trap_action = breakpoint_then_skip;
    unsigned long out[34];
    unsigned long at = ktest_break_roundtrip(out);
    set_trap_handler(EXC_BP, old);

    KEXPECT_EQ(break_epc, at);
    KEXPECT_EQ(break_signals.first, SIGTRAP);
    KEXPECT_EQ(break_signals.count, 1);
}

// ---- Program traps in user mode ----------------------------------------
// One code page at 0x00400000 and one data page at 0x7ffff000, the top of
// user space, through a test page directory the refill handler walks.

namespace {

constexpr unsigned long UCODE = 0x00400000UL;
constexpr unsigned long UDATA = 0x7ffff000UL;

alignas(4096) unsigned long u_pgd[1024];
alignas(4096) unsigned long u_pt_code[1024];
alignas(4096) unsigned long u_pt_data[1024];
alignas(4096) unsigned long u_pt_empty[1024];
alignas(4096) unsigned char u_code[4096];
alignas(4096) unsigned char u_data[4096];

struct user_case {
    const char* name;
    u32 code[6];
    int exc;                      // exception the handler under test serves
    unsigned long regs[4][2];     // {register, value}, register 0 ends the list
    int signal;                   // expected signal, 0 for none
    unsigned long epc;            // EPC after the handler (none: where the final break sits)
    unsigned long r9;             // $9 afterwards
    unsigned long counted;        // unaligned_instructions added
    bool emulation_off;
};

// u_data[i] = 0x40 + i, so any misaligned word has a known value.
constexpr u32 data_word(unsigned off)
{
    return (u32)((0x40 + off) & 0xff) | (u32)((0x41 + off) & 0xff) << 8 | (u32)((0x42 + off) & 0xff) << 16 |
           (u32)((0x43 + off) & 0xff) << 24;
}

const user_case user_cases[] = {
    {"misaligned lw emulated", {LW(9, 4, 0), BREAK}, EXC_ADEL, {{4, UDATA + 0x101}}, 0, UCODE + 4,
     data_word(0x101), 1, false},
    {"misaligned lw in a taken bltz slot", {BLTZ(8, 2), LW(9, 4, 0), LI_9_BAD, BREAK, BREAK}, EXC_ADEL,
     {{4, UDATA + 0x203}, {8, (unsigned long)-5}}, 0, UCODE + 12, data_word(0x203), 1, false},
    {"misaligned sw emulated", {SW(8, 4, 0), LW(9, 5, 0), BREAK}, EXC_ADES,
     {{4, UDATA + 0x302}, {5, UDATA + 0x300}, {8, 0xa1b2c3d4UL}}, 0, UCODE + 8, 0xc3d44140UL, 1, false},
    {"misaligned lw with emulation off", {LW(9, 4, 0), BREAK}, EXC_ADEL, {{4, UDATA + 0x101}}, SIGBUS,
     UCODE + 4, 9, 0, true},
    {"lhu reaching kernel space", {LHU(9, 4, 0), BREAK}, EXC_ADEL, {{4, 0x7fffffffUL}}, SIGBUS, UCODE + 4, 9,
     1, false},
    {"aligned lw of a kernel address", {LW(9, 4, 0), BREAK}, EXC_ADEL, {{4, 0x80001000UL}}, SIGBUS, UCODE + 4,
     9, 1, false},
    {"misaligned lw of an unmapped address", {LW(9, 4, 0), BREAK}, EXC_ADEL, {{4, 0x00001001UL}}, SIGSEGV,
     UCODE + 4, 9, 1, false},
    {"break", {BREAK, BREAK}, EXC_BP, {}, SIGTRAP, UCODE, 9, 0, false},
    {"teq", {TEQ_0_0, BREAK}, EXC_TR, {}, SIGTRAP, UCODE, 9, 0, false},
    {"ll", {LL_9_0_4, BREAK}, EXC_RI, {{4, UDATA}}, SIGILL, UCODE + 4, 9, 0, false},
    {"floating-point add", {ADD_S, BREAK}, EXC_CPU, {}, SIGFPE, UCODE + 4, 9, 0, false},
    {"coprocessor 0 from user mode", {MFC0_9_STATUS, BREAK}, EXC_CPU, {}, SIGILL, UCODE, 9, 0, false},
    {"add overflow", {ADD_9_8_8, BREAK}, EXC_OV, {{8, 0x7fffffffUL}}, SIGFPE, UCODE + 4, 9, 0, false},
    {"ll in a bltz slot", {BLTZ(8, 2), LL_9_0_4, NOP, BREAK, BREAK}, EXC_RI, {{4, UDATA}, {8, (unsigned long)-1}},
     SIGILL, UCODE + 12, 9, 0, false},
};

struct user_outcome {
    bool handled;       // the handler under test ran
    bool finished;      // reached a break afterwards
    int unexpected;     // another exception code, or -1
    unsigned long epc;  // after the handler / at the final break
    unsigned long r9;
    unsigned long cause;
    signal_snapshot signals;
};

const user_case* running;
user_outcome outcome;
signal_set user_blocked;

void call_handler(trap_frame* f)
{
    switch (running->exc) {
    case EXC_ADEL:
    case EXC_ADES: emulate_unaligned_access(f); break;
    case EXC_BP: trap_breakpoint(f); break;
    case EXC_TR: trap_trap_instruction(f); break;
    case EXC_RI: trap_reserved_instruction(f); break;
    case EXC_CPU: trap_coprocessor_unusable(f); break;
    case EXC_OV: trap_overflow(f); break;
    }
}

void user_dispatch(trap_frame* f)
{
    const int code = (int)((f->cause & CAUSE_EXCCODE) >> 2);
    if (!outcome.handled && code == running->exc) {
        outcome.handled = true;
        outcome.cause = f->cause;
        call_handler(f);
        outcome.epc = f->epc;
        outcome.r9 = f->regs[9];
        outcome.signals = take_signals(user_blocked);
        // A signal ends the run here: nothing may deliver it to this task.
        if (outcome.signals.count)
            ktest_leave_user(1);
        return;
    }
    if (code == EXC_BP && outcome.handled) {
        outcome.finished = true;
        outcome.epc = f->epc;
        outcome.r9 = f->regs[9];
        ktest_leave_user(1);
    }
    outcome.unexpected = code;
    outcome.epc = f->epc;
    ktest_leave_user(2);
}

} // namespace

extern "C" void ktest_ade_handler(trap_frame* frame)
{
    // The bad address is in the frame already; the rest is common.
    user_dispatch(frame);
}

namespace {

long run_user_case(const user_case& c)
{
    for (int i = 0; i < 1024; i++) {
        u_pgd[i] = reinterpret_cast<unsigned long>(u_pt_empty);
        u_pt_code[i] = u_pt_data[i] = u_pt_empty[i] = 0;
    }
    u_pgd[UCODE >> 22] = reinterpret_cast<unsigned long>(u_pt_code);
    u_pgd[UDATA >> 22] = reinterpret_cast<unsigned long>(u_pt_data);
    u_pt_code[(UCODE >> 12) & 0x3ff] = pte_for(u_code);
    u_pt_data[(UDATA >> 12) & 0x3ff] = pte_for(u_data);
    memset(u_code, 0, sizeof u_code);
    memcpy(u_code, c.code, sizeof c.code);
    for (unsigned i = 0; i < sizeof u_data; i++)
        u_data[i] = (unsigned char)(0x40 + i);
    _flush_cache_all();

    trap_frame f;
    memset(&f, 0, sizeof(f));
    for (int i = 1; i < 32; i++)
        f.regs[i] = i;
    for (const auto& r : c.regs)
        if (r[0])
            f.regs[r[0]] = r[1];
    f.regs[29] = UDATA + 0xff0;
    f.epc = UCODE;
    f.status = ST0_KSU_USER | ST0_EXL; // user mode, interrupts off

    running = &c;
    outcome = {};
    outcome.unexpected = -1;
    user_blocked = current->blocked;
    // The page directory above is not the task's own, and the handlers run
    // with interrupts on: a switch to a daemon woken meanwhile comes back
    // to this directory and the stack top ktest_enter_user sets.
    current->thread.own_pgd = u_pgd;
    const unsigned long mflags = current->thread.mflags;
    if (c.emulation_off)
        current->thread.mflags &= ~UNALIGNED_EMULATE;

    unsigned long flags = local_irq_save();
    unsigned long* saved_pgd = current_pgd;
    void* old_bp = set_trap_handler(EXC_BP, ktest_trap_entry);
    void* old_exc = nullptr;
    if (c.exc != EXC_BP)
        old_exc = set_trap_handler(c.exc, (c.exc == EXC_ADEL || c.exc == EXC_ADES) ? ktest_ade_entry : ktest_trap_entry);
    ktest_trap_action = user_dispatch;
    current_pgd = u_pgd;
    long back = ktest_enter_user(&f);
    current_pgd = saved_pgd;
    if (c.exc != EXC_BP)
        set_trap_handler(c.exc, old_exc);
    set_trap_handler(EXC_BP, old_bp);
    forget_tlb(UCODE);
    forget_tlb(UDATA);
    local_irq_restore(flags);

    current->thread.mflags = mflags;
    current->thread.own_pgd = nullptr;
    take_signals(user_blocked);
    return back;
}

} // namespace

KTEST(trap_program_traps_give_their_signals_and_resume_points)
{
    if (read_c0_pagemask() != 0x1800UL) {
        ktest_fail(__FILE__, __LINE__, "PageMask is not 0x1800 (4 KB pages)");
        return;
    }
    for (const user_case& c : user_cases) {
        unsigned long before = unaligned_instructions;
        long back = run_user_case(c);
        unsigned long counted = unaligned_instructions - before;
        bool ok = back == 1 && outcome.handled && outcome.unexpected < 0 && outcome.epc == c.epc &&
                  outcome.r9 == c.r9 && counted == c.counted && outcome.signals.first == c.signal &&
                  outcome.signals.count == (c.signal ? 1 : 0) && (c.signal != 0 || outcome.finished);
        if (!ok) {
            printk("%s: back %ld handled %d finished %d unexpected %d epc %08lx r9 %08lx counted %lu signal %d/%d\n",
                   c.name, back, outcome.handled, outcome.finished, outcome.unexpected, outcome.epc, outcome.r9,
                   counted, outcome.signals.first, outcome.signals.count);
            ktest_fail(__FILE__, __LINE__, c.name);
        }
    }
}

namespace {
const user_case& find_case(const char* name)
{
    for (const user_case& c : user_cases)
        if (!strcmp(c.name, name))
            return c;
    return user_cases[0];
}
} // namespace

KTEST(trap_cause_tells_coprocessor_and_delay_slot)
{
    // The unusable-coprocessor field is what separates SIGFPE from SIGILL,
    // the delay-slot bit where the program resumes.
    run_user_case(find_case("floating-point add"));
    KEXPECT_EQ((outcome.cause & CAUSE_CE) >> 28, 1UL);
    KEXPECT_EQ(outcome.cause & CAUSE_BD, 0UL);
    run_user_case(find_case("ll in a bltz slot"));
    KEXPECT_EQ(outcome.cause & CAUSE_BD, (unsigned long)CAUSE_BD);
}

// ---- The oops report ----------------------------------------------------

namespace {
__attribute__((noinline)) void jump_target(void)
{
    __asm__ __volatile__("nop\n\tnop");
}
} // namespace

namespace {
unsigned long oops_page[1024] __attribute__((aligned(4096)));

// What the report prints for the words of oops_page from index first on:
// eight to a line, at most 40, then " ..." when the page goes on.
void expected_stack(char* out, unsigned first)
{
    char* o = out + sprintf(out, "Stack:");
    unsigned n = 0;
    for (unsigned i = first; i < 1024; i++) {
        if (n == 40) {
            o += sprintf(o, " ...");
            break;
        }
        o += sprintf(o, " %08lx", oops_page[i]);
        if (++n % 8 == 0)
            o += sprintf(o, "\n      ");
    }
}

// The log since pos without the level marks that begin its lines.
void logged_text(unsigned long pos, char* out, unsigned long n)
{
    ktest_log_since(pos, out, n);
    char* o = out;
    for (const char* i = out; *i;) {
        if ((i == out || i[-1] == '\n') && i[0] == '<' && i[1] && i[2] == '>')
            i += 3;
        else
            *o++ = *i++;
    }
    *o = '\0';
}
} // namespace

// The stack words and the call trace run from the stack pointer to the end
// of its page, whatever its place in the page (an aligned one is the whole
// page, not none).
KTEST(oops_stack_and_trace_cover_the_rest_of_the_page)
{
    const unsigned long text = (unsigned long)jump_target;
    for (unsigned i = 0; i < 1024; i++)
        oops_page[i] = 0x5a000000 + i;
    oops_page[3] = text;
    oops_page[1021] = text + 4;
    const struct {
        unsigned long sp;
        unsigned first; // the word the dump starts at
        const char* trace;
    } cases[] = {
        {0, 0, "\nCall Trace: [<%08lx>] [<%08lx>]"},         // aligned: the whole page
        {4 * 1021, 1021, "\nCall Trace: [<%08lx>]"},          // three words left
        {4 * 1023 + 2, 1023, "\nCall Trace:"},                // unaligned, in the last word
        {4 * 984, 984, "\nCall Trace: [<%08lx>]"},            // exactly 40 words: no " ..."
    };
    static char got[1024], want[1024], trace[64];
    for (const auto& c : cases) {
        const unsigned long sp = (unsigned long)oops_page + c.sp;
        printk("\n");
        unsigned long pos = ktest_log_end();
        show_stack(sp);
        logged_text(pos, got, sizeof got);
        expected_stack(want, c.first);
        KEXPECT_STREQ(got, want);
        pos = ktest_log_end();
        show_trace(sp);
        logged_text(pos, got, sizeof got);
        if (c.first == 0)
            sprintf(trace, c.trace, text, text + 4);
        else
            sprintf(trace, c.trace, text + 4);
        KEXPECT_STREQ(got, trace);
    }
    printk("\n");
}

// Only with the boot word "traps_bug=bug", "traps_bug=badframe" or
// "traps_bug=misjump": the report stops the machine, which the boot test
// checks.
KTEST(trap_oops_on_request)
{
    if (strstr(saved_boot_line, "traps_bug=bug"))
        BUG();
    if (strstr(saved_boot_line, "traps_bug=misjump")) {
        void (*volatile f)(void) = (void (*)(void))((unsigned long)jump_target + 2);
        f();
    }
    if (strstr(saved_boot_line, "traps_bug=badframe")) {
        // A frame whose stack pointer and EPC lead nowhere: the report says
        // so instead of faulting again.
        static trap_frame f;
        memset(&f, 0, sizeof f);
        f.regs[29] = 0x00000f80;
        f.epc = 0x00000010;
        print_oops("Oops", &f, "test_trap_handlers.c", 1);
    }
}
