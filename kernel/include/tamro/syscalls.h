// The kernel side of the system-call interface, whose table of numbers,
// names and argument counts is abi/syscalls.h. A handler is an ordinary function returning a 32-bit signed result;
// a result in -EMAXERRNO..-1 reaches the program as a positive error number with
// the error flag (a3) set.
//
// Handlers receive arguments 1-6 as ordinary o32 arguments: 1-4 in a0-a3,
// 5 and 6 on the stack. The handler is entered with its stack pointer at the
// call's trap_frame, whose slots 0x10/0x14 are the handler's stack-argument
// slots, so a handler that needs the frame (fork, clone, execve, pipe, the
// signal calls, ptrace, syscall, mmap, mmap2) finds it at its incoming stack
// pointer. SYSCALL_FRAME_HANDLER(sys_x) turns that into a C++ argument: it
// defines sys_x as a two-instruction shim that calls
//     extern "C" long sys_x_frame(trap_frame* frame);
// with a0-a3 and the stack arguments readable in the frame.
// SYSCALL_SAVED_FRAME_HANDLER(sys_x) also stores s0-s7 and fp into the frame
// first, for handlers that copy the frame or rewrite the register set
// (fork, clone, sigsuspend, rt_sigsuspend, sigreturn, rt_sigreturn); those
// that rewrite it leave through return_through_trap_return(frame).
#ifndef _TAMRO_SYSCALLS_H
#define _TAMRO_SYSCALLS_H

#include <abi/syscalls.h>

#ifndef __ASSEMBLY__
#include <asm/ptrace.h>

extern "C" {
typedef long (*syscall_handler)(long, long, long, long, long, long);

// Indexed directly by the call number: entries below 4000 are empty.
extern const syscall_handler syscall_handlers[NR_SYSCALL_LIMIT];
extern const unsigned char syscall_arg_counts[NR_SYSCALL_LIMIT];

// Set by a failing system call made from kernel mode (kernel_syscall).
extern long kernel_call_error;

// Issue system call `number` from kernel mode through the ordinary entry.
// Returns the result, or -1 with the positive error number left in
// kernel_call_error. Arguments 5 and 6 travel on the (kernel) stack, which
// the entry refuses with EFAULT as it is not a user address.
long kernel_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);

// Called before and after a handler for a task with system-call tracing.
void syscall_trace_hook(void);
}

// One prototype per row; a row's argument count is its handler's.
#define SYSCALL_PARAMS_0 void
#define SYSCALL_PARAMS_1 long
#define SYSCALL_PARAMS_2 long, long
#define SYSCALL_PARAMS_3 long, long, long
#define SYSCALL_PARAMS_4 long, long, long, long
#define SYSCALL_PARAMS_5 long, long, long, long, long
#define SYSCALL_PARAMS_6 long, long, long, long, long, long
#define SYSCALL_DECLARE_real(name, n) extern "C" long sys_##name(SYSCALL_PARAMS_##n);
#define SYSCALL_DECLARE_standin SYSCALL_DECLARE_real
#define SYSCALL_DECLARE_nosys(name, n) extern "C" long sys_##name(void);
#define SYSCALL_DECLARE(nr, name, n, state) SYSCALL_DECLARE_##state(name, n)
SYSCALL_TABLE(SYSCALL_DECLARE)

static inline long kernel_syscall0(long n) { return kernel_syscall(n, 0, 0, 0, 0, 0, 0); }
static inline long kernel_syscall1(long n, long a) { return kernel_syscall(n, a, 0, 0, 0, 0, 0); }
static inline long kernel_syscall3(long n, long a, long b, long c) { return kernel_syscall(n, a, b, c, 0, 0, 0); }

// Frame shims (see the top of this file). The offsets are trap_frame's.
#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#else
#define SYSCALL_FRAME_HANDLER(name)                                                     \
    extern "C" long name##_frame(trap_frame*);                                          \
    __asm__(".pushsection .text\n\t.globl " #name "\n\t.type " #name ", @function\n" #name ":\n"    \
            "\t.set push\n\t.set noreorder\n\tj " #name "_frame\n\tmove $4, $29\n"      \
            "\t.set pop\n\t.size " #name ", 8\n.popsection\n")

#define SYSCALL_SAVED_FRAME_HANDLER(name)                                               \
    extern "C" long name##_frame(trap_frame*);                                          \
    __asm__(".pushsection .text\n\t.globl " #name "\n\t.type " #name ", @function\n" #name ":\n"    \
            "\t.set push\n\t.set noreorder\n"                                           \
            "\tsw $16, 0x58($29)\n\tsw $17, 0x5c($29)\n\tsw $18, 0x60($29)\n"           \
            "\tsw $19, 0x64($29)\n\tsw $20, 0x68($29)\n\tsw $21, 0x6c($29)\n"           \
            "\tsw $22, 0x70($29)\n\tsw $23, 0x74($29)\n\tsw $30, 0x90($29)\n"           \
            "\tj " #name "_frame\n\tmove $4, $29\n"                                     \
            "\t.set pop\n\t.size " #name ", 44\n.popsection\n")
#endif
static_assert(offsetof(trap_frame, regs[16]) == 0x58 && offsetof(trap_frame, regs[30]) == 0x90);
#endif

#endif
