// Execution domains (lookup by the personality's low byte, module
// references, registration, the foreign call gate, the "execdomains" text)
// and the DMA channel claims with the "dma" text.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <ktest.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/syscalls.h>
#include <tamro/dma.h>
#include <tamro/filesystems.h>
#include <tamro/kernel.h>
#include <tamro/module.h>
#include <tamro/personality.h>
#include <tamro/string.h>

namespace {

// The result, or minus the error number.
long personality_call(long pers)
{
    // A return of -1 alone is ambiguous, so the error variable is cleared first; otherwise a
    // number left by an earlier failed call would turn a genuine -1 into an error.
    kernel_call_error = 0;
    long r = kernel_syscall(4136, pers, 0, 0, 0, 0, 0);
    return r == -1 && kernel_call_error ? -kernel_call_error : r;
}

// The text of the /proc entry name, NUL-terminated.
int proc_text(const char* name, char* page)
{
    proc_entry* e = proc_root.subdir;
    while (e && strcmp(e->name, name))
        e = e->next;
    // Covers both ends of the walk: a null e means that no entry matched the name.
    if (!e || !e->read_proc)
        return -1;
    char* start = page;
    int eof = 0;
    // start goes in pointing at page and eof as 0, so the check below accepts only a handler that
    // wrote the whole text at the buffer's beginning in one call.
    int n = e->read_proc(page, &start, 0, PAGE_SIZE, &eof, e->data);
    if (n < 0 || start != page || !eof)
        return -1;
    // Needs n below PAGE_SIZE, since the callers' buffer is exactly one page.
    page[n] = '\0';
    return n;
}

char page[PAGE_SIZE];

// The use count starts at 0 and only MOD_RUNNING is set, so any other flag or count seen later
// comes from the domain code under test. The name is kept by pointer and must outlive the module.
module make_module(const char* name)
{
    module m = {};
    m.size_of_struct = sizeof(module);
    m.name = name;
    m.flags = MOD_RUNNING;
    return m;
}

trap_frame* forwarded_frame;
void forward_handler(trap_frame* frame)
{
    forwarded_frame = frame;
}

} // namespace

KTEST(execdomain_personality_matches_the_low_byte)
{
    task_struct* t = current;
    unsigned long saved = t->personality;
    exec_domain* saved_domain = t->exec_domain;

    // Personality -1 is a query: it returns the current value and changes nothing. Any other value
    // returns the previous one, which is why each call below expects what the call before it set.
    KEXPECT_EQ(personality_call(-1), (long)saved);
    KEXPECT_EQ(t->personality, saved);
    KEXPECT_EQ(personality_call(0x4000001), (long)saved);
    KEXPECT_EQ(personality_call(-1), 0x4000001L);
    KEXPECT_TRUE(t->exec_domain == &default_exec_domain);
    KEXPECT_TRUE(lookup_exec_domain(0x4000001) == lookup_exec_domain(1));
    KEXPECT_EQ(personality_call(1), 0x4000001L);
    KEXPECT_EQ(personality_call((long)saved), 1L);
    KEXPECT_TRUE(t->exec_domain == saved_domain);

    // The built-in domain: all personalities, identity signal maps.
    KEXPECT_STREQ(default_exec_domain.name, "Tamro");
    KEXPECT_EQ(default_exec_domain.pers_low, 0);
    KEXPECT_EQ(default_exec_domain.pers_high, 255);
    KEXPECT_TRUE(default_exec_domain.lcall7 == default_lcall7);
    for (unsigned long i = 0; i < 32; i++) {
        KEXPECT_EQ(default_exec_domain.signal_map[i], i);
        KEXPECT_EQ(default_exec_domain.signal_invmap[i], i);
    }
}

KTEST(execdomain_module_domains_hold_references)
{
    task_struct* t = current;
    unsigned long saved = t->personality;
    module mod = make_module("svr4");
    exec_domain svr4 = {"SVR4", forward_handler, 0x10, 0x1f, nullptr, nullptr, &mod, nullptr};

    KEXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
    KEXPECT_EQ(register_exec_domain(&svr4), 0);
    KEXPECT_TRUE(exec_domains == &svr4 && svr4.next == &default_exec_domain);
    KEXPECT_EQ(register_exec_domain(&svr4), -EBUSY);
    // This domain was never registered, but a non-null next is enough for it to be taken as
    // already on a list.
    exec_domain linked = {"linked", nullptr, 0, 0, nullptr, nullptr, nullptr, &default_exec_domain};
    KEXPECT_EQ(register_exec_domain(&linked), -EBUSY);

    KEXPECT_EQ(list_exec_domains(page), (int)strlen(page));
    KEXPECT_STREQ(page, "16-31\tSVR4            \t[svr4]\n"
                        "0-255\tTamro           \t[kernel]\n");

    // The low byte of 0x4000012 is 0x12, inside 0x10-0x1f, so SVR4 is chosen; the task then holds
    // one reference on its module.
    KEXPECT_EQ(personality_call(0x4000012), (long)saved);
    KEXPECT_TRUE(t->exec_domain == &svr4);
    KEXPECT_EQ(mod.usecount, 1);
    KEXPECT_EQ(mod.flags, (unsigned long)(MOD_RUNNING | MOD_VISITED | MOD_USED_ONCE));
    // Outside its range the default serves; the reference goes back.
    mod.flags = MOD_RUNNING;
    KEXPECT_EQ(personality_call(0x20), 0x4000012L);
    KEXPECT_TRUE(t->exec_domain == &default_exec_domain);
    KEXPECT_EQ(mod.usecount, 0);
    // The flags were reset to MOD_RUNNING while the reference was held, so MOD_VISITED here was
    // set by the switch away from SVR4.
    KEXPECT_EQ(mod.flags, (unsigned long)(MOD_RUNNING | MOD_VISITED));

    // A module on its way out serves nobody new.
    mod.flags |= MOD_DELETED;
    // 0x11 lies in SVR4's range, yet the lookup passes over the deleted module and goes on to the
    // default.
    exec_domain* d = lookup_exec_domain(0x11);
    KEXPECT_TRUE(d == &default_exec_domain);
    KEXPECT_EQ(mod.usecount, 0);
    mod.flags &= ~MOD_DELETED;

    // svr4 lives on this function's stack, so it must be off the list before the test returns.
    KEXPECT_EQ(unregister_exec_domain(&svr4), 0);
    KEXPECT_TRUE(svr4.next == nullptr && exec_domains == &default_exec_domain);
    KEXPECT_EQ(unregister_exec_domain(&svr4), -EINVAL);
    KEXPECT_EQ(personality_call((long)saved), 0x20L);
}

KTEST(execdomain_no_domain_is_refused_and_logged)
{
    task_struct* t = current;
    unsigned long saved = t->personality;
    exec_domain* saved_domain = t->exec_domain;
    exec_domain narrow = {"narrow", nullptr, 0x30, 0x30, nullptr, nullptr, nullptr, nullptr};
    exec_domain* saved_list = exec_domains;
    exec_domains = &narrow; // only for this test: nothing serves 0x31

    unsigned long pos = ktest_log_end();
    // Only the low byte counts: 0x131 gives 0x31, just past the single value 0x30 that narrow
    // serves, and the message prints the masked number.
    KEXPECT_TRUE(lookup_exec_domain(0x131) == nullptr);
    char text[120];
    ktest_log_since(pos, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "No execution domain for personality 0x31\n") != nullptr);
    KEXPECT_EQ(personality_call(0x31), -EINVAL);
    KEXPECT_EQ(t->personality, saved);
    KEXPECT_TRUE(t->exec_domain == saved_domain);
    KEXPECT_TRUE(lookup_exec_domain(0x30) == &narrow);

    // Reached on every path, as a failed expectation does not leave the function; the list must
    // not keep pointing at narrow on this stack.
    exec_domains = saved_list;
}


KTEST(execdomain_call_gate_forwards_or_signals)
{
    // With a domain of its own for the gate's personality, the frame goes
    // to its handler and no signal is sent.
    task_struct* t = current;
    unsigned long saved = t->personality;
    exec_domain* saved_domain = t->exec_domain;
    module mod = make_module("gate");
    exec_domain gate = {"gate", forward_handler, 1, 1, nullptr, nullptr, &mod, nullptr};
    KEXPECT_EQ(register_exec_domain(&gate), 0);
    // Only the address matters here, because forward_handler stores the pointer without reading
    // the frame.
    trap_frame* frame = (trap_frame*)page;
    forwarded_frame = nullptr;
    default_lcall7(frame);
    KEXPECT_TRUE(forwarded_frame == frame);
    KEXPECT_EQ(t->personality, PER_SVR4);
    KEXPECT_TRUE(t->exec_domain == &gate);
    KEXPECT_EQ(mod.usecount, 1);
    KEXPECT_TRUE(!sig_is_member(&t->pending, SIGSEGV));
    // Leaving the gate's personality drops the reference and the task's pointer to gate, which has
    // to happen before gate is unregistered and its stack frame goes.
    KEXPECT_EQ(personality_call((long)saved), (long)PER_SVR4);
    KEXPECT_EQ(mod.usecount, 0);
    KEXPECT_TRUE(t->exec_domain == saved_domain);
    KEXPECT_EQ(unregister_exec_domain(&gate), 0);

    // Only the built-in domain: the caller gets SIGSEGV. A kernel thread
    // never returns to user mode, so the signal is only pending; it is
    // taken back at once.
    KEXPECT_TRUE(!sig_is_member(&t->pending, SIGSEGV));
    unsigned long flags = local_irq_save();
    default_lcall7(frame);
    // Sampled before the signal is removed and checked only after interrupts are back on, which
    // keeps the section with interrupts off short.
    bool sent = sig_is_member(&t->pending, SIGSEGV);
    rm_sig_from_queue(SIGSEGV, t);
    // Removing the signal from the queue is not enough: the task's summary of pending signals must
    // be recomputed, or later interruptible sleeps could end early.
    recalc_sigpending(t);
    local_irq_restore(flags);
    KEXPECT_TRUE(sent);
    KEXPECT_EQ(t->personality, PER_SVR4);
    KEXPECT_TRUE(t->exec_domain == &default_exec_domain);
    KEXPECT_EQ(personality_call((long)saved), (long)PER_SVR4);
}

KTEST(execdomain_dma_channels_claim_and_free)
{
    // The boot state: only the cascade.
    KEXPECT_EQ(proc_text("dma", page), 12);
    // The expected length of 12 is the padded number and colon with its space (4), "cascade" (7)
    // and the newline (1).
    KEXPECT_STREQ(page, " 4: cascade\n");
    KEXPECT_TRUE(proc_text("execdomains", page) > 0);
    KEXPECT_STREQ(page, "0-255\tTamro           \t[kernel]\n");

    KEXPECT_EQ(request_dma(8, "bad"), -EINVAL);
    // The largest unsigned value would be -1 in a signed comparison and slip under the upper limit
    // of 8.
    KEXPECT_EQ(request_dma(0xffffffffu, "bad"), -EINVAL);
    KEXPECT_EQ(request_dma(4, "mine"), -EBUSY);
    KEXPECT_EQ(request_dma(2, "sound"), 0);
    KEXPECT_EQ(request_dma(2, "again"), -EBUSY);
    KEXPECT_EQ(request_dma(7, "card"), 0);
    KEXPECT_EQ(list_dma_channels(page), (int)strlen(page));
    // Listed by channel number, not by order of claim, which was 4, 2, 7.
    KEXPECT_STREQ(page, " 2: sound\n 4: cascade\n 7: card\n");

    char text[120];
    unsigned long pos = ktest_log_end();
    free_dma(2);
    free_dma(7);
    ktest_log_since(pos, text, sizeof(text));
    KEXPECT_STREQ(text, "");
    // The log position has not moved, since the two valid frees wrote nothing; this second free of
    // channel 2 is the first to log.
    free_dma(2);
    ktest_log_since(pos, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "Trying to free free DMA2\n") != nullptr);
    pos = ktest_log_end();
    free_dma(9);
    ktest_log_since(pos, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "Trying to free DMA9\n") != nullptr);

    list_dma_channels(page);
    KEXPECT_STREQ(page, " 4: cascade\n");
    KEXPECT_EQ(request_dma(2, "sound"), 0); // free again after release
    free_dma(2);
}
