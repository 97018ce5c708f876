// Address errors: misaligned halfword, word and doubleword loads and stores
// are carried out byte by byte for tasks that ask for it (the default), the
// rest become signals. Kernel code gets the same service, so that a
// get_user or put_user on a misaligned user pointer still works and still
// takes its fix-up when the user address is bad.
#include <asm/insn_emul.h>
#include <asm/ptrace.h>
#include <asm/trap_emul.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tamro/bug.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/signal.h>

extern "C" {
unsigned long unaligned_instructions;
}

namespace {

// The bytes are reached through the user-access fix-ups, which also work
// for kernel addresses: a bad address of either kind comes back as an
// error here instead of a nested oops.
struct ade_env {
    int compute_return_epc(trap_frame& f) { return ::compute_return_epc(&f); }
    bool emulate_enabled() { return current->thread.mflags & UNALIGNED_EMULATE; }
    bool fetch(u32 addr, u32& w) { return __get_user(w, (const u32*)addr) == 0; }

    bool load(u32 addr, u8* buf, unsigned n, u32& bad)
    {
        for (unsigned i = 0; i < n; i++) {
            if (__get_user(buf[i], (const u8*)(addr + i))) {
                bad = addr + i;
                return false;
            }
        }
        return true;
    }

    bool store(u32 addr, const u8* buf, unsigned n, u32& bad)
    {
        for (unsigned i = 0; i < n; i++) {
            if (__put_user(buf[i], (u8*)(addr + i))) {
                bad = addr + i;
                return false;
            }
        }
        return true;
    }

    void force(int sig) { force_sig(sig, current); }
    void send(int sig) { send_sig(sig, current, 1); }
    u32 fixup(u32 pc) { return (u32)ex_table_search(pc); }

    void forwarding(u32 pc, u32 fix, u32 bad)
    {
        // The fix-ups of the copy routines count from this address.
        current->thread.cp0_baduaddr = bad;
        printk(KERN_DEBUG "%s: Forwarding exception at [<%lx>] (%lx)\n", current->comm, (unsigned long)pc,
               (unsigned long)fix);
    }

    [[noreturn]] void kernel_fault(trap_frame& f, u32 bad)
    {
        printk(KERN_ALERT "Unable to handle kernel paging request at virtual address %08lx, epc == %08lx, "
                          "ra == %08lx\n",
               (unsigned long)bad, f.epc, f.regs[31]);
        print_oops("Oops", &f, nullptr, 0);
    }

    void count() { unaligned_instructions++; }
};

} // namespace

extern "C" void emulate_unaligned_access(trap_frame* frame)
{
    // Kernel code that jumped to a misaligned address would only fault
    // again at the same place: stop with the report instead.
    if (!user_mode(frame) && frame->badvaddr == frame->epc)
        print_oops("Kernel unaligned instruction access", frame, nullptr, 0);
    ade_env env;
    insn_emul::emulate_unaligned_with(*frame, env);
}
