// Signal frames built by deliver_signals, looked at byte by byte: the
// frames go onto a "user stack" in kernel memory, which a kernel thread's
// address limit lets through. Each case runs in its own thread, whose
// actions and masks it may change freely. Also the restart decisions, the
// alternate stack choice, frames that cannot be placed, and reading a
// context back.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sigcontext.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_tasks.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

// Nothing is placed at HANDLER or RESTORER and nothing jumps there. The cases hand deliver_signals
// a local trap_frame and look at the values it leaves, so these are just recognisable numbers.
constexpr unsigned long HANDLER = 0x00400100;
constexpr unsigned long RESTORER = 0x00400200;
// The stacks are filled with this byte before a frame is built, so a field that still reads
// 0xeeeeeeee was not written.
constexpr unsigned char FILL = 0xee;

// The alignment makes stack_top() a multiple of 8, so the cases can expect a frame at exactly top
// - 624 or top - 776 with no rounding. The buffers are shared by the case threads, which works
// because run_case waits for one thread before the next starts.
alignas(8) unsigned char stack_area[8192];
alignas(8) unsigned char alt_area[4096];

unsigned long stack_top() { return (unsigned long)stack_area + sizeof stack_area; }

// A frame as an interrupted program would leave it: register n holds
// 0x1000 + n, the control registers their own patterns.
trap_frame program_frame(unsigned long sp)
{
    // Slot 0 stays zero from the memset, which deliver_signals takes as "not in a system call";
    // restart_case fills it in itself.
    trap_frame f;
    memset(&f, 0, sizeof f);
    for (int i = 1; i < 32; i++)
        f.regs[i] = 0x1000 + i;
    // Replaces the 0x101d pattern that the loop put in the stack pointer's slot.
    f.regs[29] = sp;
    f.hi = 0x4411;
    f.lo = 0x4422;
    f.epc = 0x00400abc;
    f.status = 0x0000ff13;
    f.cause = 0x24;
    f.badvaddr = 0x7777;
    return f;
}

// A mask_sig of 0 leaves sa_mask empty, since signal numbers start at 1.
void set_action(int sig, unsigned long handler, u32 flags, int mask_sig = 0, unsigned long restorer = 0)
{
    signal_action ka;
    memset(&ka, 0, sizeof ka);
    ka.sa_handler = handler;
    ka.sa_flags = flags;
    if (mask_sig)
        sig_add(&ka.sa_mask, mask_sig);
    ka.sa_restorer = restorer;
    KEXPECT_EQ(set_signal_action(sig, &ka, nullptr), 0);
}

// Blocks exactly the signals of `word0` (signals 1-32).
void set_blocked(u32 word0)
{
    // Interrupts stay off from the mask change to the recalculation, so that nothing sees a new
    // blocked set with a sigpending flag worked out from the old one.
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    sig_empty(&t->blocked);
    t->blocked.sig[0] = word0;
    recalc_sigpending(t);
    local_irq_restore(flags);
}

// `before` must be a copy made ahead of deliver_signals, because delivery rewrites the live frame
// to start the handler.
void check_context(const sigcontext* sc, const trap_frame& before)
{
    KEXPECT_EQ(sc->sc_regmask, 0xeeeeeeeeu); // not written
    KEXPECT_EQ(sc->sc_status, (u32)before.status);
    KEXPECT_EQ(sc->sc_pc, (u64)before.epc);
    KEXPECT_EQ(sc->sc_regs[0], 0ull);
    // Compared by hand so that a failure reports the register number and the value found in its
    // slot.
    for (int i = 1; i < 32; i++)
        if (sc->sc_regs[i] != (u64)before.regs[i])
            ktest_fail_values(__FILE__, __LINE__, "register slot", "==", "frame", i, sc->sc_regs[i]);
    KEXPECT_EQ(sc->sc_mdhi, 0x4411ull);
    KEXPECT_EQ(sc->sc_mdlo, 0x4422ull);
    KEXPECT_EQ(sc->sc_cause, 0x24u);
    KEXPECT_EQ(sc->sc_badvaddr, 0x7777u);
    KEXPECT_EQ(sc->sc_fpregs[3], 0xeeeeeeeeeeeeeeeeull);
    KEXPECT_EQ(sc->sc_ownedfp, 0xeeeeeeeeu);
    KEXPECT_EQ(sc->sc_sigset[0], 0xeeeeeeeeu);
}

// Old-style frame of 624 bytes: 16 bytes of argument space, the trampoline at + 16, the context at
// + 24 and then the saved mask.
int old_frame_case(void*)
{
    memset(stack_area, FILL, sizeof stack_area);
    set_action(SIGUSR1, HANDLER, 0, SIGUSR2);
    set_blocked(sig_bit(SIGHUP));
    // An odd stack pointer: the frame is rounded down to 8 bytes.
    trap_frame f = program_frame(stack_top() - 3);
    trap_frame before = f;
    send_sig(SIGUSR1, current, 1);
    KEXPECT_EQ(deliver_signals(nullptr, &f), 1);

    // The top is a multiple of 8, so top - 3 - 624 = top - 627 rounds down to top - 632. The frame
    // then ends at top - 8, and the byte there must still be FILL.
    unsigned long at = (stack_top() - 3 - 624) & ~7UL;
    auto* sf = (sigframe*)at;
    KEXPECT_EQ(sf->sf_ass[0], 0xeeeeeeeeu);
    KEXPECT_EQ(sf->sf_code[0], 0x24021017u);
    KEXPECT_EQ(sf->sf_code[1], 0x0000000cu);
    check_context(&sf->sf_sc, before);
    // The frame keeps the mask from before delivery, SIGHUP alone. SIGUSR1 and the SIGUSR2 of
    // sa_mask are added to the task's blocked set, checked at the end, and must not show up here.
    KEXPECT_EQ(sf->sf_mask.sig[0], sig_bit(SIGHUP));
    KEXPECT_EQ(sf->sf_mask.sig[3], 0u);
    // Nothing above the frame was touched.
    KEXPECT_EQ(*(unsigned char*)(at + 624), FILL);

    // The handler's view: signal number, zero and context address as its arguments, the stack
    // pointer at the frame, and the return address at the trampoline in sf_code.
    KEXPECT_EQ(f.regs[4], (unsigned long)SIGUSR1);
    KEXPECT_EQ(f.regs[5], 0ul);
    KEXPECT_EQ(f.regs[6], at + 24);
    KEXPECT_EQ(f.regs[29], at);
    KEXPECT_EQ(f.regs[31], at + 16);
    // Register 25 holds the handler's address as well as EPC, because position-independent MIPS
    // code works out its global pointer from that register on entry.
    KEXPECT_EQ(f.regs[25], HANDLER);
    KEXPECT_EQ(f.epc, HANDLER);
    KEXPECT_EQ(f.regs[16], before.regs[16]);
    KEXPECT_EQ(f.status, before.status);

    task_struct* t = current;
    KEXPECT_TRUE(sig_is_member(&t->blocked, SIGUSR1) && sig_is_member(&t->blocked, SIGUSR2) &&
                 sig_is_member(&t->blocked, SIGHUP));
    return 0;
}

// Real-time frame of 776 bytes: the siginfo starts at + 24 and the ucontext at + 152, so the
// handler gets pointers to both instead of a zero and a bare context.
int rt_frame_case(void*)
{
    memset(stack_area, FILL, sizeof stack_area);
    set_action(SIGUSR2, HANDLER, SA_SIGINFO);
    set_blocked(sig_bit(SIGINT));
    trap_frame f = program_frame(stack_top());
    trap_frame before = f;
    siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGUSR2;
    info.si_code = -1;
    info.si_value = 0x5151;
    // A word far behind the named fields, to show that the tail of the siginfo reaches the frame
    // too.
    info.si_rest[23] = 0x6161;
    send_sig_info(SIGUSR2, &info, current);
    KEXPECT_EQ(deliver_signals(nullptr, &f), 1);

    unsigned long at = stack_top() - 776;
    auto* rs = (rt_sigframe*)at;
    KEXPECT_EQ(rs->rs_code[0], 0x24021061u);
    KEXPECT_EQ(rs->rs_code[1], 0x0000000cu);
    KEXPECT_EQ(rs->rs_info.si_signo, SIGUSR2);
    KEXPECT_EQ(rs->rs_info.si_code, -1);
    KEXPECT_EQ(rs->rs_info.si_value, 0x5151);
    KEXPECT_EQ(rs->rs_info.si_rest[23], 0x6161);
    KEXPECT_EQ(rs->rs_uc.uc_flags, 0u);
    KEXPECT_EQ(rs->rs_uc.uc_link, 0u);
    // This thread has set no alternate stack, so the frame records a zero base and size together
    // with SS_DISABLE.
    KEXPECT_EQ(rs->rs_uc.uc_stack.ss_sp, 0u);
    KEXPECT_EQ(rs->rs_uc.uc_stack.ss_size, 0u);
    KEXPECT_EQ(rs->rs_uc.uc_stack.ss_flags, SS_DISABLE);
    // uc_flags, uc_link and the three words of uc_stack take 20 bytes from + 152 and end at + 172.
    // The context holds 64-bit fields and so starts at the next multiple of 8, + 176.
    KEXPECT_EQ(*(u32*)(at + 172), 0xeeeeeeeeu); // the gap before the context
    check_context(&rs->rs_uc.uc_mcontext, before);
    KEXPECT_EQ(rs->rs_uc.uc_sigmask.sig[0], sig_bit(SIGINT));

    KEXPECT_EQ(f.regs[4], (unsigned long)SIGUSR2);
    KEXPECT_EQ(f.regs[5], at + 24);
    KEXPECT_EQ(f.regs[6], at + 152);
    KEXPECT_EQ(f.regs[29], at);
    KEXPECT_EQ(f.regs[31], at + 16);
    KEXPECT_EQ(f.epc, HANDLER);
    return 0;
}

int restorer_case(void*)
{
    memset(stack_area, FILL, sizeof stack_area);
    // No sa_mask is given and SA_NODEFER is set, so delivery should add nothing to the blocked
    // set.
    set_action(SIGUSR1, HANDLER, SA_RESTORER | SA_NODEFER | SA_ONESHOT, 0, RESTORER);
    set_blocked(0);
    trap_frame f = program_frame(stack_top());
    send_sig(SIGUSR1, current, 1);
    KEXPECT_EQ(deliver_signals(nullptr, &f), 1);
    auto* sf = (sigframe*)(stack_top() - 624);
    // The return address is the caller's restorer and no longer points into the frame at + 16.
    KEXPECT_EQ(f.regs[31], RESTORER);
    KEXPECT_EQ(sf->sf_code[0], 0xeeeeeeeeu); // no trampoline written
    task_struct* t = current;
    KEXPECT_TRUE(!sig_is_member(&t->blocked, SIGUSR1)); // not deferred
    KEXPECT_EQ(t->sig->action[SIGUSR1 - 1].sa_handler, SIG_DFL); // one shot
    return 0;
}

// Where the frame goes for each combination of flag and stack state.
int alt_stack_case(void*)
{
    task_struct* t = current;
    // The stack grows down, so a first frame on the alternate stack is placed just below its end.
    const unsigned long alt_top = (unsigned long)alt_area + sizeof alt_area;
    // ss_flags describes the stack the program was on when interrupted, not where the frame goes:
    // row one moves to the alternate stack yet records 0. In row two the stack pointer is already
    // inside alt_area, so the frame goes below it, at alt_top - 1776, instead of overwriting the
    // top.
    struct {
        bool onstack_flag;
        bool alt_set;
        unsigned long sp;
        unsigned long frame;
        int ss_flags;
    } const cases[] = {
        {true, true, stack_top() - 64, alt_top - 776, 0},
        {true, true, alt_top - 1000, (alt_top - 1000 - 776) & ~7UL, SS_ONSTACK}, // nests
        {false, true, stack_top() - 64, stack_top() - 64 - 776, 0},
        {true, false, stack_top() - 64, stack_top() - 64 - 776, SS_DISABLE},
    };
    for (const auto& c : cases) {
        t->altstack_base = c.alt_set ? (unsigned long)alt_area : 0;
        t->altstack_size = c.alt_set ? sizeof alt_area : 0;
        // SA_SIGINFO asks for the real-time frame, whose uc_stack holds the flags compared below.
        set_action(SIGUSR1, HANDLER, SA_SIGINFO | (c.onstack_flag ? SA_ONSTACK : 0));
        // Needed in each round: without SA_NODEFER the last delivery left SIGUSR1 blocked, and the
        // next one would stay pending.
        set_blocked(0);
        trap_frame f = program_frame(c.sp);
        send_sig(SIGUSR1, current, 1);
        KEXPECT_EQ(deliver_signals(nullptr, &f), 1);
        KEXPECT_EQ(f.regs[29], c.frame);
        KEXPECT_EQ(((rt_sigframe*)c.frame)->rs_uc.uc_stack.ss_flags, c.ss_flags);
    }
    t->altstack_base = t->altstack_size = 0;
    return 0;
}

// The restart rules: {v0, register 0 slot, SA_RESTART, handler runs} ->
// {EPC moved back by 8, v0 after}.
int restart_case(void*)
{
    // A non-zero slot 0 marks a system call. With a handler, 512 restarts if SA_RESTART is set,
    // 513 restarts regardless, and 514 turns into 4 even with the flag. With no handler to run,
    // all three restart. Other values, such as 4 and 11, pass through unchanged.
    struct {
        unsigned long v0, slot0;
        bool restart_flag, with_handler;
        bool rewound;
        unsigned long v0_after;
    } const cases[] = {
        {512, 512, false, true, false, 4},
        {512, 512, true, true, true, 512},
        {513, 513, false, true, true, 513},
        {514, 514, true, true, false, 4},
        {512, 0, false, true, false, 512}, // not in a system call
        {4, 4, true, true, false, 4},
        {512, 512, false, false, true, 512},
        {513, 513, false, false, true, 513},
        {514, 514, false, false, true, 514},
        {514, 0, false, false, false, 514},
        {11, 11, false, false, false, 11},
    };
    for (const auto& c : cases) {
        set_action(SIGUSR1, HANDLER, c.restart_flag ? SA_RESTART : 0);
        set_blocked(0);
        trap_frame f = program_frame(stack_top());
        f.regs[2] = c.v0;
        f.regs[0] = c.slot0;
        f.regs[7] = 1;           // the error flag
        f.regs[26] = 0x0a3a0a3a; // a3 as the call received it
        if (c.with_handler)
            send_sig(SIGUSR1, current, 1);
        // With nothing sent the result is 0, but the restart decision is still made and shows up
        // in f.
        KEXPECT_EQ(deliver_signals(nullptr, &f), c.with_handler ? 1 : 0);
        // When a handler runs, f already describes the handler, so the adjusted program state is
        // in the frame's saved context and takes effect once that is restored. SA_SIGINFO is not
        // set, so register 29 points to an old-style sigframe.
        unsigned long epc = c.with_handler ? ((sigframe*)f.regs[29])->sf_sc.sc_pc : f.epc;
        unsigned long v0 = c.with_handler ? ((sigframe*)f.regs[29])->sf_sc.sc_regs[2] : f.regs[2];
        unsigned long a3 = c.with_handler ? ((sigframe*)f.regs[29])->sf_sc.sc_regs[7] : f.regs[7];
        // A restart moves EPC back two instructions, from 0x00400abc to 0x00400ab4. Register 7
        // must also get its argument back from slot 26, because the error flag had overwritten it
        // and the repeated call would otherwise receive 1.
        if (epc != (c.rewound ? 0x00400abc - 8 : 0x00400abc) || v0 != c.v0_after ||
            a3 != (c.rewound ? 0x0a3a0a3aUL : 1UL))
            ktest_fail_values(__FILE__, __LINE__, "case v0", "->", "epc", c.v0 * 1000 + c.slot0, epc);
        // Slot 0 is cleared on the way into a handler, so a later delivery does not take the
        // handler for an interrupted system call and rewind it.
        if (c.with_handler)
            KEXPECT_EQ(f.regs[0], 0ul);
    }
    return 0;
}

// Frames outside the task's address range: SIGSEGV instead, with the
// registers left alone; a SIGSEGV that cannot be delivered loses its
// handler.
int unplaceable_case(void*)
{
    task_struct* t = current;
    set_addr_limit(USER_ADDR_LIMIT); // the kernel buffer is out of reach now
    for (int sig : (const int[]){SIGUSR1, SIGSEGV}) {
        // In the SIGUSR1 round this gives SIGSEGV a handler of its own, which must survive. In the
        // SIGSEGV round the failing signal is SIGSEGV itself, and its handler must fall back to
        // SIG_DFL.
        set_action(SIGSEGV, HANDLER, 0);
        set_action(sig, HANDLER, 0);
        set_blocked(0);
        trap_frame f = program_frame(stack_top());
        trap_frame before = f;
        send_sig(sig, current, 1);
        // The result is 1 although no frame was built: a signal with a handler was taken, and its
        // failure left a SIGSEGV pending.
        KEXPECT_EQ(deliver_signals(nullptr, &f), 1);
        KEXPECT_EQ(f.regs[29], before.regs[29]);
        KEXPECT_EQ(f.epc, before.epc);
        KEXPECT_EQ(f.regs[4], before.regs[4]);
        KEXPECT_TRUE(sig_is_member(&t->pending, SIGSEGV));
        KEXPECT_EQ(t->sig->action[SIGSEGV - 1].sa_handler, sig == SIGSEGV ? SIG_DFL : HANDLER);
        // Drops the forced SIGSEGV, which would otherwise still be pending in the next round.
        flush_signals(t);
    }
    set_addr_limit(KERNEL_ADDR_LIMIT);
    return 0;
}

int quiet_defaults_case(void*)
{
    set_blocked(0);
    for (int sig : (const int[]){SIGCHLD, SIGWINCH, SIGCONT}) {
        set_action(sig, SIG_DFL, 0);
        trap_frame f = program_frame(stack_top());
        trap_frame before = f;
        // Queued by force (a default-ignored signal is not even recorded
        // otherwise), then taken and dropped.
        sig_add(&current->pending, sig);
        // The bit was set directly in pending, so the sigpending flag has to be brought up to date
        // by hand.
        recalc_sigpending(current);
        KEXPECT_EQ(deliver_signals(nullptr, &f), 0);
        KEXPECT_EQ(f.epc, before.epc);
        // Shows that the signal was consumed and not merely skipped.
        KEXPECT_EQ(current->sigpending, 0);
    }
    return 0;
}

// The cases return 0 even if an expectation in them fails. A status of 0 means that the thread got
// to its end, while one ended by a signal would give the signal's number.
int run_case(int (*fn)(void*))
{
    int pid = ktest_spawn(fn, nullptr);
    // Starts at -1 so that a wait which stores nothing cannot pass for success.
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    return status;
}

} // namespace

KTEST(signal_old_frame_layout_and_handler_registers)
{
    KEXPECT_EQ(run_case(old_frame_case), 0);
}

KTEST(signal_rt_frame_layout_and_handler_registers)
{
    KEXPECT_EQ(run_case(rt_frame_case), 0);
}

KTEST(signal_restorer_nodefer_and_one_shot)
{
    KEXPECT_EQ(run_case(restorer_case), 0);
}

KTEST(signal_frame_placement_with_alternate_stack)
{
    KEXPECT_EQ(run_case(alt_stack_case), 0);
}

KTEST(signal_system_call_restart_rules)
{
    KEXPECT_EQ(run_case(restart_case), 0);
}

KTEST(signal_frame_outside_user_space_forces_sigsegv)
{
    KEXPECT_EQ(run_case(unplaceable_case), 0);
}

KTEST(signal_default_ignored_signals_do_nothing)
{
    KEXPECT_EQ(run_case(quiet_defaults_case), 0);
}

KTEST(signal_default_terminate_ends_the_task_with_the_number)
{
    // Terminating and core-dumping defaults (no core is written yet).
    for (int sig : (const int[]){SIGUSR1, SIGTERM, SIGSEGV, SIGQUIT, SIGRTMIN + 3}) {
        // The signal number travels inside the pointer argument. The thread should end within
        // deliver_signals, so getting past that call gives 99 and fails the comparison.
        int pid = ktest_spawn(
            [](void* s) {
                int sig = (int)(long)s;
                set_blocked(0);
                set_action(sig, SIG_DFL, 0);
                trap_frame f = program_frame(stack_top());
                send_sig(sig, current, 1);
                deliver_signals(nullptr, &f);
                return 99; // not reached
            },
            (void*)(long)sig);
        int status = -1;
        KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
        // The status is the bare signal number, also for SIGSEGV and SIGQUIT: the 0x80 that marks
        // a dumped core in a wait status must be absent.
        KEXPECT_EQ(status, sig);
    }
}

KTEST(signal_restore_sigcontext_takes_low_words_and_never_status)
{
    alignas(8) sigcontext sc;
    memset(&sc, 0, sizeof sc);
    // Context slots are 64 bits wide and registers 32. Slot 5 holds 0xdead000000002005 and must
    // come back as 0x2005.
    for (int i = 0; i < 32; i++)
        sc.sc_regs[i] = 0xdead000000000000ull | (0x2000u + i);
    sc.sc_pc = 0xffffffff00400400ull;
    sc.sc_mdhi = 0x33;
    sc.sc_mdlo = 0x44;
    // A program can change its saved context before it is restored, so status has to keep the
    // value from program_frame whatever is stored here.
    sc.sc_status = 0xffffffff;
    trap_frame f = program_frame(0x7fff0000);
    KEXPECT_EQ(restore_sigcontext(&f, &sc), 0);
    KEXPECT_EQ(f.regs[0], 0ul); // slot 0 is not restored
    for (int i = 1; i < 32; i++)
        if (f.regs[i] != 0x2000u + i)
            ktest_fail_values(__FILE__, __LINE__, "register", "==", "low word", i, f.regs[i]);
    KEXPECT_EQ(f.epc, 0x00400400ul);
    KEXPECT_EQ(f.hi, 0x33ul);
    KEXPECT_EQ(f.lo, 0x44ul);
    KEXPECT_EQ(f.status, 0x0000ff13ul);

    // An unreadable context: non-zero.
    unsigned long saved = get_addr_limit();
    set_addr_limit(USER_ADDR_LIMIT);
    KEXPECT_NE(restore_sigcontext(&f, (const sigcontext*)0x10), 0);
    // This test runs without a thread of its own, so the limit has to be put back for whatever
    // follows.
    set_addr_limit(saved);
}

namespace {
struct frame_costs {
    unsigned long old_frame, rt_frame;
};

// deliver_signals alone for one queued signal, best of several runs; the
// user program t_signal_speed measures the whole round trip.
int frame_cost_case(void* arg)
{
    auto* costs = (frame_costs*)arg;
    // Starts at the largest value, so the first run replaces it.
    costs->old_frame = costs->rt_frame = ~0UL;
    for (int rt = 0; rt < 2; rt++) {
        // SA_NODEFER keeps SIGUSR1 unblocked after a delivery, so one set_blocked covers all eight
        // runs.
        set_action(SIGUSR1, HANDLER, SA_NODEFER | (rt ? SA_SIGINFO : 0));
        set_blocked(0);
        for (int i = 0; i < 8; i++) {
            // Built anew for each run, since the previous delivery left the frame pointing at the
            // handler and its stack.
            trap_frame f = program_frame(stack_top() - 64);
            send_sig(SIGUSR1, current, 1);
            unsigned long c0 = read_c0_count();
            deliver_signals(nullptr, &f);
            // Count moves once for every two instructions in the emulator, hence the factor 2. The
            // unsigned difference survives a wrap: from 0xfffffff0 to 0x10 is 0x20 ticks, or 64
            // instructions.
            unsigned long d = 2 * (read_c0_count() - c0);
            unsigned long& best = rt ? costs->rt_frame : costs->old_frame;
            if (d < best)
                best = d;
        }
    }
    return 0;
}
} // namespace

KTEST(signal_speed_of_setting_up_a_handler)
{
    frame_costs costs;
    // The thread writes into this function's stack, so costs may be read only after the wait.
    int pid = ktest_spawn(frame_cost_case, &costs);
    int status = -1;
    KEXPECT_EQ(ktest_wait(pid, &status), (long)pid);
    printk("speed: deliver_signals into an empty handler: old frame %lu, real-time frame %lu instructions\n",
           costs.old_frame, costs.rt_frame);
    KEXPECT_TRUE(costs.old_frame < 1500 && costs.rt_frame < 1800);
}
