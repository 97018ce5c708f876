/* Handlers on the old and the real-time frame: arguments, the frame
 * contents (trampoline, information record, user context, saved mask), the
 * blocked set while a handler runs and after it, one-shot and no-defer
 * actions, restorers, queued real-time signals, the default actions
 * that do nothing to a running task, and the fault address in both frames
 * (and no stale word there when no fault sent the signal). */
#include <abi/mman.h>
#include <tamro_setjmp.h>
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

/* Sends this process signals and memory faults, and checks what the handlers find on their stack
   and what is left after they return. The handlers copy the return address, frame address, blocked
   mask and records into static variables, which the tests read once raise() is back, so a test
   first clears the counters it uses. Actions go in through install() and the mask through
   block_only(), and some checks inside handlers rely on the mask their test set. The fault
   handlers leave by longjmp instead of returning. Actions stay installed until a later call
   replaces them. */
void restore_old(void);
void restore_rt(void);
__asm__(".set push\n.set noreorder\n"
        ".globl restore_old\nrestore_old:\n\tli $2, " TAMRO_STR(SYS_sigreturn) "\n\tsyscall\n"
        ".globl restore_rt\nrestore_rt:\n\tli $2, " TAMRO_STR(SYS_rt_sigreturn) "\n\tsyscall\n"
        ".set pop\n");

static int calls, depth, max_depth;
static sigset_t seen_blocked;
static void* seen_ra;
static unsigned long seen_sp;
static siginfo_t seen_info;
static struct user_context seen_uc;
static unsigned int seen_code[2];
static int order[8], norder;

/* The handler's return address is the trampoline, 16 bytes into the frame. This holds only without
   a restorer: with SA_RESTORER the return address lies in this program's own code. */
static unsigned long frame_start(void* ra)
{
    return (unsigned long)ra - 16;
}

static void old_handler(int sig, int code, struct sigcontext* sc)
{
    calls++;
    seen_ra = __builtin_return_address(0);
    seen_blocked = blocked_now();
    CHECK_EQ(sig, SIGUSR1);
    CHECK_EQ(code, 0);
    /* The context lies behind 16 bytes and the two trampoline words, 16 + 8 = 24. Counting from sc
       and not from the return address keeps this right when a restorer is used. */
    seen_sp = (unsigned long)sc - 24; /* where the frame starts */
    struct sigframe* sf = (struct sigframe*)seen_sp;
    seen_code[0] = sf->sf_code[0];
    seen_code[1] = sf->sf_code[1];
    /* Both tests that raise into this handler must have blocked SIGHUP and nothing else by then,
       or this check fails. */
    CHECK_EQ(sf->sf_mask.sig[0], 1u << (SIGHUP - 1)); /* the mask before delivery */
    /* The frame takes 624 bytes below the interrupted stack pointer and is rounded down to a
       multiple of 8: 0x7fff0004 gives 0x7ffefd94, then 0x7ffefd90. */
    CHECK_EQ(seen_sp, ((unsigned long)sc->sc_regs[29] - 624) & ~7ul);
}

static void rt_handler(int sig, siginfo_t* info, struct user_context* uc)
{
    calls++;
    seen_ra = __builtin_return_address(0);
    seen_blocked = blocked_now();
    /* Both records are copied whole because the frame is given up when the handler returns. */
    seen_info = *info;
    seen_uc = *uc;
    seen_sp = (unsigned long)info - 24;
    struct rt_sigframe* rs = (struct rt_sigframe*)seen_sp;
    seen_code[0] = rs->rs_code[0];
    seen_code[1] = rs->rs_code[1];
    CHECK_EQ((unsigned long)uc, seen_sp + 152);
    CHECK_EQ(seen_sp, ((unsigned long)uc->uc_mcontext.sc_regs[29] - 776) & ~7ul);
}

/* Raises its own signal once, on the first call. If the signal is deferred, the second call starts
   after depth is back to 0, so max_depth stays 1; with SA_NODEFER it starts inside raise() and
   max_depth becomes 2. The counters must be zero beforehand. */
static void nest_handler(int sig)
{
    calls++;
    depth++;
    if (depth > max_depth)
        max_depth = depth;
    if (calls == 1)
        raise(sig); /* nests only when the signal is not deferred */
    depth--;
}

static void order_handler(int sig, siginfo_t* info, void* uc)
{
    if (norder < 8)
        order[norder++] = info->si_value;
}

/* Fills in every field, since the record starts out uninitialised on the stack. mask0 is only the
   first mask word, so it can name signals 1 to 32; the last argument, 16, is the mask size in
   bytes. */
static int install(int sig, void* handler, unsigned flags, unsigned mask0, void* restorer)
{
    struct signal_action sa;
    sa.sa_flags = flags;
    sa.sa_handler = (sighandler_t)handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_mask.sig[0] = mask0;
    sa.sa_restorer = (void (*)(void))restorer;
    sa.sa_reserved = 0;
    return (int)rt_sigaction(sig, (long)&sa, 0, 16);
}

static void block_only(int sig)
{
    sigset_t s;
    sigemptyset(&s);
    if (sig)
        sigaddset(&s, sig);
    rt_sigprocmask(SIG_SETMASK, (long)&s, 0, 16);
}

static void test_old_frame(void)
{
    calls = 0;
    block_only(SIGHUP);
    CHECK_EQ(install(SIGUSR1, old_handler, 0, 1u << (SIGUSR2 - 1), 0), 0);
    CHECK_EQ(raise(SIGUSR1), 0);
    CHECK_EQ(calls, 1);
    /* The trampoline in the frame, and ra pointing at it. */
    CHECK_EQ(seen_code[0], 0x24021017u);
    /* 0x0000000c is the MIPS syscall instruction; the word before it loads 0x1017 into $2, so the
       pair does the same job as restore_old. */
    CHECK_EQ(seen_code[1], 0x0000000cu);
    CHECK_EQ(frame_start(seen_ra), seen_sp);
    /* While running: the old mask, the action's mask and the signal. */
    CHECK(sigismember(&seen_blocked, SIGHUP));
    /* SIGUSR1 is not in the action's mask; it is blocked because SA_NODEFER was not given. */
    CHECK(sigismember(&seen_blocked, SIGUSR1));
    CHECK(sigismember(&seen_blocked, SIGUSR2));
    /* Afterwards the old mask again. */
    sigset_t now = blocked_now();
    CHECK_EQ(now.sig[0], 1u << (SIGHUP - 1));
    CHECK(now.sig[1] == 0 && now.sig[2] == 0 && now.sig[3] == 0);
}

static void test_rt_frame(void)
{
    calls = 0;
    block_only(SIGHUP);
    CHECK_EQ(install(SIGUSR2, rt_handler, SA_SIGINFO, 0, 0), 0);
    CHECK_EQ(raise(SIGUSR2), 0);
    CHECK_EQ(calls, 1);
    CHECK_EQ(seen_code[0], 0x24021061u);
    CHECK_EQ(seen_code[1], 0x0000000cu);
    CHECK_EQ(frame_start(seen_ra), seen_sp);
    CHECK_EQ(seen_info.si_signo, SIGUSR2);
    CHECK_EQ(seen_info.si_code, SI_USER);
    CHECK_EQ(seen_info.si_pid, getpid());
    CHECK_EQ(seen_info.si_uid, 0);
    CHECK_EQ(seen_uc.uc_flags, 0);
    CHECK_EQ(seen_uc.uc_link, 0);
    CHECK_EQ(seen_uc.uc_stack.ss_flags, SS_DISABLE);
    CHECK_EQ(seen_uc.uc_sigmask.sig[0], 1u << (SIGHUP - 1));
    CHECK_EQ(seen_uc.uc_mcontext.sc_regs[0], 0);
    /* These bits are the processor mode in the MIPS status register, and 0x10 means user mode. */
    CHECK_EQ(seen_uc.uc_mcontext.sc_status & 0x18, 0x10);
    CHECK(sigismember(&seen_blocked, SIGUSR2));
    CHECK_EQ(blocked_now().sig[0], 1u << (SIGHUP - 1));
    block_only(0);
}

static void test_restorers(void)
{
    calls = 0;
    CHECK_EQ(install(SIGUSR1, old_handler, SA_RESTORER, 0, restore_old), 0);
    /* old_handler and the check at the end both expect SIGHUP as the saved mask. */
    block_only(SIGHUP);
    raise(SIGUSR1);
    CHECK_EQ(calls, 1);
    CHECK(seen_ra == (void*)restore_old);
    CHECK_EQ(install(SIGUSR2, rt_handler, SA_SIGINFO | SA_RESTORER, 0, restore_rt), 0);
    raise(SIGUSR2);
    CHECK_EQ(calls, 2);
    CHECK(seen_ra == (void*)restore_rt);
    CHECK_EQ(blocked_now().sig[0], 1u << (SIGHUP - 1));
    block_only(0);
}

static void count_handler(int sig)
{
    calls++;
}

static void test_one_shot_and_defer(void)
{
    struct signal_action old;
    calls = 0;
    CHECK_EQ(install(SIGUSR1, count_handler, SA_RESETHAND, 0, 0), 0);
    raise(SIGUSR1);
    CHECK_EQ(calls, 1);
    CHECK_EQ(rt_sigaction(SIGUSR1, 0, (long)&old, 16), 0);
    CHECK(old.sa_handler == SIG_DFL); /* one shot: default again */

    calls = depth = max_depth = 0;
    CHECK_EQ(install(SIGUSR2, nest_handler, 0, 0, 0), 0);
    raise(SIGUSR2);
    CHECK_EQ(calls, 2); /* the second ran after the first returned */
    CHECK_EQ(max_depth, 1);

    calls = depth = max_depth = 0;
    CHECK_EQ(install(SIGUSR2, nest_handler, SA_NODEFER, 0, 0), 0);
    raise(SIGUSR2);
    CHECK_EQ(calls, 2);
    CHECK_EQ(max_depth, 2); /* nested inside the first */
    set_handler(SIGUSR2, SIG_DFL, 0);
}

static void test_queued_realtime(void)
{
    int sig = SIGRTMIN + 8;
    norder = 0;
    CHECK_EQ(install(sig, order_handler, SA_SIGINFO, 0, 0), 0);
    /* Blocked first, so that all three signals have to wait in the queue. The values 11, 22 and 33
       then show a lost, merged or reordered one. */
    block_only(sig);
    for (int v = 1; v <= 3; v++) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        info.si_code = -1;
        info.si_value = v * 11;
        CHECK_EQ(rt_sigqueueinfo(getpid(), sig, (long)&info), 0);
    }
    CHECK_EQ(norder, 0);
    block_only(0); /* all three arrive, in order */
    getpid();
    CHECK_EQ(norder, 3);
    CHECK(order[0] == 11 && order[1] == 22 && order[2] == 33);
}

/* Reaching the next line is part of the test: a default action that killed or stopped the task
   would end it here. */
static void test_harmless_defaults(void)
{
    /* A running task ignores these by default. */
    CHECK_EQ(raise(SIGCONT), 0);
    CHECK_EQ(raise(SIGCHLD), 0);
    CHECK_EQ(raise(SIGWINCH), 0);
    CHECK_EQ(raise(SIGURG), 0);
}

static jmp_buf fault_jump;
static unsigned long fault_badvaddr, fault_si_addr;
static int fault_sig;

/* Returning would run the faulting instruction again and fault once more, so the handler jumps
   back to the setjmp. */
static void fault_rt(int sig, siginfo_t* info, struct user_context* uc)
{
    fault_sig = sig;
    fault_si_addr = (unsigned long)info->si_addr;
    fault_badvaddr = uc->uc_mcontext.sc_badvaddr;
    longjmp(fault_jump, 1);
}

static void fault_old(int sig, int code, struct sigcontext* sc)
{
    (void)code;
    fault_sig = sig;
    fault_badvaddr = sc->sc_badvaddr;
    longjmp(fault_jump, 1);
}

static void test_fault_addresses(void)
{
    unsigned long ro = (unsigned long)mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned long gone = (unsigned long)mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* A failed mmap gives -1, the highest unsigned value, so this catches it too. */
    CHECK(ro < 0x80000000UL && gone < 0x80000000UL);
    *(volatile int*)gone = 1; /* a TLB entry that the unmap must drop */
    CHECK_EQ(munmap(gone, 8192), 0);
    /* base picks what off is added to: 0 nothing, 1 the read-only page, 2 the unmapped pair. So
       {0x1008, 2, 1} stores 8 bytes into the second unmapped page, which was never touched.
       Addresses from 0x80000000 up expect SIGBUS instead of SIGSEGV. */
    static const struct {
        unsigned long off;
        int base, store, sig;
    } cases[] = {
        {0x10, 0, 0, SIGSEGV},         {0x1234, 0, 1, SIGSEGV},     {0x8, 1, 1, SIGSEGV},
        {0xffc, 2, 0, SIGSEGV},        {0x1008, 2, 1, SIGSEGV},     {0x80000000UL, 0, 0, SIGBUS},
        {0xc0001000UL, 0, 1, SIGBUS},  {0x7ffff000UL - 0x10000000UL, 0, 0, SIGSEGV},
    };
    for (int style = 0; style < 2; style++) {
        void* h = style ? (void*)fault_old : (void*)fault_rt;
        /* The handlers never go through sigreturn, so a signal blocked on entry could stay blocked
           after the jump; SA_NODEFER keeps the next fault deliverable. */
        unsigned flags = (style ? 0 : SA_SIGINFO) | SA_NODEFER;
        CHECK_EQ(install(SIGSEGV, h, flags, 0, 0), 0);
        CHECK_EQ(install(SIGBUS, h, flags, 0, 0), 0);
        for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            unsigned long at = cases[i].off + (cases[i].base == 1 ? ro : cases[i].base == 2 ? gone : 0);
            fault_sig = 0;
            /* No case uses address 1, so a value that no handler wrote fails the checks. */
            fault_badvaddr = fault_si_addr = 1;
            if (!setjmp(fault_jump)) {
                if (cases[i].store)
                    *(volatile int*)at = 5;
                else
                    (void)*(volatile int*)at;
            }
            CHECK_EQ(fault_sig, cases[i].sig);
            CHECK_EQ(fault_badvaddr, at);
            if (!style && cases[i].sig == SIGSEGV)
                CHECK_EQ(fault_si_addr, at);
        }
        /* A signal no fault sent: nothing stale in the address word. */
        CHECK_EQ(install(SIGUSR1, h, flags, 0, 0), 0);
        /* The last fault was at 0x6ffff000; the handler must find 0 here, neither that address nor
           this 1. */
        fault_badvaddr = 1;
        if (!setjmp(fault_jump))
            raise(SIGUSR1);
        CHECK_EQ(fault_sig, SIGUSR1);
        CHECK_EQ(fault_badvaddr, 0);
    }
    install(SIGSEGV, SIG_DFL, 0, 0, 0);
    install(SIGBUS, SIG_DFL, 0, 0, 0);
    install(SIGUSR1, SIG_DFL, 0, 0, 0);
    block_only(0);
    munmap(ro, 4096);
}

int main(void)
{
    test_old_frame();
    test_rt_frame();
    test_restorers();
    test_one_shot_and_defer();
    test_queued_realtime();
    test_harmless_defaults();
    test_fault_addresses();
    return test_result();
}
