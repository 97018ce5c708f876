// Shared helpers of the trap and system-call tests.
#ifndef _KTEST_TRAPS_H
#define _KTEST_TRAPS_H
#include <asm/ptrace.h>

extern "C" {
// Entry stub (test_traps_entry.S) that calls ktest_trap_action(frame).
extern char ktest_trap_entry[];
extern void (*ktest_trap_action)(trap_frame* frame);

unsigned long ktest_break_roundtrip(unsigned long out[34]);
long ktest_enter_user(trap_frame* frame);
[[noreturn]] void ktest_leave_user(long value);
extern char ktest_user_call[], ktest_user_call_end[], ktest_user_loop[], ktest_user_loop_end[];
}

// True when the kernel log ring holds `text`.
bool ktest_log_contains(const char* text);

#endif
