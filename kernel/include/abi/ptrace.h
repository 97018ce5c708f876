/* Process tracing and the MIPS control call: request numbers, the traced
 * task's user-area numbering, and the control commands. Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_PTRACE_H
#define _ABI_PTRACE_H

/* ptrace(request, pid, address, data) */
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1 /* word at address stored at user address data */
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3  /* user-area number address stored at data */
#define PTRACE_POKETEXT 4 /* data written as the word at address */
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7     /* resume with signal data (0: none) */
#define PTRACE_KILL 8
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24 /* resume, stopping at the next call's entry or exit */

/* Largest signal number a resuming request accepts. */
#define PTRACE_SIG_MAX 128

/* The user area: word numbers, not byte offsets. */
#define PT_GPR0 0      /* 0-31: general registers as the trap frame holds them */
#define PT_FPR0 32     /* 32-63: single-precision floating-point registers */
#define PT_EPC 64
#define PT_CAUSE 65    /* read only */
#define PT_BADVADDR 66 /* read only */
#define PT_HI 67
#define PT_LO 68
#define PT_FCSR 69     /* floating-point control and status */
#define PT_FIR 70      /* floating-point implementation, read only */
#define PT_USER_WORDS 71

/* mips_control(command, a1, a2) */
#define MIPS_SETNAME 1      /* host name from the string at a1 */
#define MIPS_FLUSH_CACHE 3
#define MIPS_FIXADE 7       /* unaligned-access mode := a1 & 3 */
#define MIPS_RDNVRAM 10     /* no such memory here: EIO */
#define MIPS_ATOMIC_SET 2001 /* word at a1 := a2, the old word returned */

#endif
