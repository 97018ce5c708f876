// The system-call interface: numbers 4000-4218, their handlers and argument
// counts. A handler is an ordinary function returning a 32-bit signed result;
// a result in -1133..-1 reaches the program as a positive error number with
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

#define NR_SYSCALL_BASE 4000
#define NR_SYSCALLS 219
#define NR_SYSCALL_LIMIT (NR_SYSCALL_BASE + NR_SYSCALLS) /* 4219 */

// Error results the entry itself produces.
#define SYSCALL_ENOSYS 89
#define SYSCALL_EFAULT 14
// The largest error number: results in -SYSCALL_MAX_ERRNO..-1 are errors.
#define SYSCALL_MAX_ERRNO 1133

// X(number, handler, argument count) for every row of the table.
#define SYSCALL_TABLE(X) \
    X(4000, sys_syscall, 0) \
    X(4001, sys_exit, 1) \
    X(4002, sys_fork, 0) \
    X(4003, sys_read, 3) \
    X(4004, sys_write, 3) \
    X(4005, sys_open, 3) \
    X(4006, sys_close, 3) \
    X(4007, sys_waitpid, 3) \
    X(4008, sys_creat, 2) \
    X(4009, sys_link, 2) \
    X(4010, sys_unlink, 1) \
    X(4011, sys_execve, 0) \
    X(4012, sys_chdir, 1) \
    X(4013, sys_time, 1) \
    X(4014, sys_mknod, 3) \
    X(4015, sys_chmod, 2) \
    X(4016, sys_lchown, 3) \
    X(4017, sys_not_implemented, 0) \
    X(4018, sys_oldstat, 2) \
    X(4019, sys_lseek, 3) \
    X(4020, sys_getpid, 0) \
    X(4021, sys_mount, 5) \
    X(4022, sys_umount, 1) \
    X(4023, sys_setuid, 1) \
    X(4024, sys_getuid, 0) \
    X(4025, sys_stime, 1) \
    X(4026, sys_ptrace, 4) \
    X(4027, sys_alarm, 1) \
    X(4028, sys_oldfstat, 2) \
    X(4029, sys_not_implemented, 0) \
    X(4030, sys_utime, 2) \
    X(4031, sys_not_implemented, 0) \
    X(4032, sys_not_implemented, 0) \
    X(4033, sys_access, 2) \
    X(4034, sys_nice, 1) \
    X(4035, sys_not_implemented, 0) \
    X(4036, sys_sync, 0) \
    X(4037, sys_kill, 2) \
    X(4038, sys_rename, 2) \
    X(4039, sys_mkdir, 2) \
    X(4040, sys_rmdir, 1) \
    X(4041, sys_dup, 1) \
    X(4042, sys_pipe, 0) \
    X(4043, sys_times, 1) \
    X(4044, sys_not_implemented, 0) \
    X(4045, sys_brk, 1) \
    X(4046, sys_setgid, 1) \
    X(4047, sys_getgid, 0) \
    X(4048, sys_not_implemented, 0) \
    X(4049, sys_geteuid, 0) \
    X(4050, sys_getegid, 0) \
    X(4051, sys_nosys_4051, 0) \
    X(4052, sys_umount2, 2) \
    X(4053, sys_not_implemented, 0) \
    X(4054, sys_ioctl, 3) \
    X(4055, sys_fcntl, 3) \
    X(4056, sys_not_implemented, 2) \
    X(4057, sys_setpgid, 2) \
    X(4058, sys_not_implemented, 0) \
    X(4059, sys_uname_short, 1) \
    X(4060, sys_umask, 1) \
    X(4061, sys_chroot, 1) \
    X(4062, sys_ustat, 2) \
    X(4063, sys_dup2, 2) \
    X(4064, sys_getppid, 0) \
    X(4065, sys_getpgrp, 0) \
    X(4066, sys_setsid, 0) \
    X(4067, sys_sigaction, 3) \
    X(4068, sys_sgetmask, 0) \
    X(4069, sys_ssetmask, 1) \
    X(4070, sys_setreuid, 2) \
    X(4071, sys_setregid, 2) \
    X(4072, sys_sigsuspend, 0) \
    X(4073, sys_sigpending, 1) \
    X(4074, sys_sethostname, 2) \
    X(4075, sys_setrlimit, 2) \
    X(4076, sys_getrlimit, 2) \
    X(4077, sys_getrusage, 2) \
    X(4078, sys_gettimeofday, 2) \
    X(4079, sys_settimeofday, 2) \
    X(4080, sys_getgroups, 2) \
    X(4081, sys_setgroups, 2) \
    X(4082, sys_not_implemented, 0) \
    X(4083, sys_symlink, 2) \
    X(4084, sys_oldlstat, 2) \
    X(4085, sys_readlink, 3) \
    X(4086, sys_uselib, 1) \
    X(4087, sys_swapon, 2) \
    X(4088, sys_reboot, 3) \
    X(4089, sys_readdir, 3) \
    X(4090, sys_mmap, 6) \
    X(4091, sys_munmap, 2) \
    X(4092, sys_truncate, 2) \
    X(4093, sys_ftruncate, 2) \
    X(4094, sys_fchmod, 2) \
    X(4095, sys_fchown, 3) \
    X(4096, sys_getpriority, 2) \
    X(4097, sys_setpriority, 3) \
    X(4098, sys_not_implemented, 0) \
    X(4099, sys_statfs, 2) \
    X(4100, sys_fstatfs, 2) \
    X(4101, sys_nosys_4101, 3) \
    X(4102, sys_socketcall, 2) \
    X(4103, sys_syslog, 3) \
    X(4104, sys_setitimer, 3) \
    X(4105, sys_getitimer, 2) \
    X(4106, sys_stat, 2) \
    X(4107, sys_lstat, 2) \
    X(4108, sys_fstat, 2) \
    X(4109, sys_uname_nodomain, 1) \
    X(4110, sys_nosys_4110, 0) \
    X(4111, sys_vhangup, 0) \
    X(4112, sys_not_implemented, 0) \
    X(4113, sys_nosys_4113, 1) \
    X(4114, sys_wait4, 4) \
    X(4115, sys_swapoff, 1) \
    X(4116, sys_sysinfo, 1) \
    X(4117, sys_ipc, 6) \
    X(4118, sys_fsync, 1) \
    X(4119, sys_sigreturn, 0) \
    X(4120, sys_clone, 0) \
    X(4121, sys_setdomainname, 2) \
    X(4122, sys_uname, 1) \
    X(4123, sys_not_implemented, 0) \
    X(4124, sys_adjtimex, 1) \
    X(4125, sys_mprotect, 3) \
    X(4126, sys_sigprocmask, 3) \
    X(4127, sys_create_module, 2) \
    X(4128, sys_init_module, 5) \
    X(4129, sys_delete_module, 1) \
    X(4130, sys_get_kernel_syms, 1) \
    X(4131, sys_nosys_4131, 0) \
    X(4132, sys_getpgid, 1) \
    X(4133, sys_fchdir, 1) \
    X(4134, sys_bdflush, 2) \
    X(4135, sys_sysfs, 3) \
    X(4136, sys_personality, 1) \
    X(4137, sys_not_implemented, 0) \
    X(4138, sys_setfsuid, 1) \
    X(4139, sys_setfsgid, 1) \
    X(4140, sys_llseek, 5) \
    X(4141, sys_getdents, 3) \
    X(4142, sys_select, 5) \
    X(4143, sys_flock, 2) \
    X(4144, sys_msync, 3) \
    X(4145, sys_readv, 3) \
    X(4146, sys_writev, 3) \
    X(4147, sys_cacheflush, 3) \
    X(4148, sys_nosys_4148, 3) \
    X(4149, sys_mips_control, 4) \
    X(4150, sys_not_implemented, 0) \
    X(4151, sys_getsid, 1) \
    X(4152, sys_fdatasync, 0) \
    X(4153, sys_sysctl, 1) \
    X(4154, sys_mlock, 2) \
    X(4155, sys_munlock, 2) \
    X(4156, sys_mlockall, 1) \
    X(4157, sys_munlockall, 0) \
    X(4158, sys_sched_setparam, 2) \
    X(4159, sys_sched_getparam, 2) \
    X(4160, sys_sched_setscheduler, 3) \
    X(4161, sys_sched_getscheduler, 1) \
    X(4162, sys_sched_yield, 0) \
    X(4163, sys_sched_get_priority_max, 1) \
    X(4164, sys_sched_get_priority_min, 1) \
    X(4165, sys_sched_rr_get_interval, 2) \
    X(4166, sys_nanosleep, 2) \
    X(4167, sys_mremap, 4) \
    X(4168, sys_accept, 3) \
    X(4169, sys_bind, 3) \
    X(4170, sys_connect, 3) \
    X(4171, sys_getpeername, 3) \
    X(4172, sys_getsockname, 3) \
    X(4173, sys_getsockopt, 5) \
    X(4174, sys_listen, 2) \
    X(4175, sys_recv, 4) \
    X(4176, sys_recvfrom, 6) \
    X(4177, sys_recvmsg, 3) \
    X(4178, sys_send, 4) \
    X(4179, sys_sendmsg, 3) \
    X(4180, sys_sendto, 6) \
    X(4181, sys_setsockopt, 5) \
    X(4182, sys_shutdown, 2) \
    X(4183, sys_socket, 3) \
    X(4184, sys_socketpair, 4) \
    X(4185, sys_setresuid, 3) \
    X(4186, sys_getresuid, 3) \
    X(4187, sys_query_module, 5) \
    X(4188, sys_poll, 3) \
    X(4189, sys_nfsservctl, 3) \
    X(4190, sys_setresgid, 3) \
    X(4191, sys_getresgid, 3) \
    X(4192, sys_prctl, 5) \
    X(4193, sys_rt_sigreturn, 0) \
    X(4194, sys_rt_sigaction, 4) \
    X(4195, sys_rt_sigprocmask, 4) \
    X(4196, sys_rt_sigpending, 2) \
    X(4197, sys_rt_sigtimedwait, 4) \
    X(4198, sys_rt_sigqueueinfo, 3) \
    X(4199, sys_rt_sigsuspend, 0) \
    X(4200, sys_pread, 6) \
    X(4201, sys_pwrite, 6) \
    X(4202, sys_chown, 3) \
    X(4203, sys_getcwd, 2) \
    X(4204, sys_capget, 2) \
    X(4205, sys_capset, 2) \
    X(4206, sys_sigaltstack, 0) \
    X(4207, sys_sendfile, 3) \
    X(4208, sys_not_implemented, 0) \
    X(4209, sys_not_implemented, 0) \
    X(4210, sys_mmap2, 6) \
    X(4211, sys_truncate64, 2) \
    X(4212, sys_ftruncate64, 2) \
    X(4213, sys_stat64, 3) \
    X(4214, sys_lstat64, 3) \
    X(4215, sys_fstat64, 3) \
    X(4216, sys_pivot_root, 2) \
    X(4217, sys_mincore, 3) \
    X(4218, sys_madvise, 3)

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

long sys_not_implemented(void);
long sys_syscall(void);
long sys_exit(long);
long sys_fork(void);
long sys_read(long, long, long);
long sys_write(long, long, long);
long sys_open(long, long, long);
long sys_close(long, long, long);
long sys_waitpid(long, long, long);
long sys_creat(long, long);
long sys_link(long, long);
long sys_unlink(long);
long sys_execve(void);
long sys_chdir(long);
long sys_time(long);
long sys_mknod(long, long, long);
long sys_chmod(long, long);
long sys_lchown(long, long, long);
long sys_oldstat(long, long);
long sys_lseek(long, long, long);
long sys_getpid(void);
long sys_mount(long, long, long, long, long);
long sys_umount(long);
long sys_setuid(long);
long sys_getuid(void);
long sys_stime(long);
long sys_ptrace(long, long, long, long);
long sys_alarm(long);
long sys_oldfstat(long, long);
long sys_utime(long, long);
long sys_access(long, long);
long sys_nice(long);
long sys_sync(void);
long sys_kill(long, long);
long sys_rename(long, long);
long sys_mkdir(long, long);
long sys_rmdir(long);
long sys_dup(long);
long sys_pipe(void);
long sys_times(long);
long sys_brk(long);
long sys_setgid(long);
long sys_getgid(void);
long sys_geteuid(void);
long sys_getegid(void);
long sys_nosys_4051(void);
long sys_umount2(long, long);
long sys_ioctl(long, long, long);
long sys_fcntl(long, long, long);
long sys_setpgid(long, long);
long sys_uname_short(long);
long sys_umask(long);
long sys_chroot(long);
long sys_ustat(long, long);
long sys_dup2(long, long);
long sys_getppid(void);
long sys_getpgrp(void);
long sys_setsid(void);
long sys_sigaction(long, long, long);
long sys_sgetmask(void);
long sys_ssetmask(long);
long sys_setreuid(long, long);
long sys_setregid(long, long);
long sys_sigsuspend(void);
long sys_sigpending(long);
long sys_sethostname(long, long);
long sys_setrlimit(long, long);
long sys_getrlimit(long, long);
long sys_getrusage(long, long);
long sys_gettimeofday(long, long);
long sys_settimeofday(long, long);
long sys_getgroups(long, long);
long sys_setgroups(long, long);
long sys_symlink(long, long);
long sys_oldlstat(long, long);
long sys_readlink(long, long, long);
long sys_uselib(long);
long sys_swapon(long, long);
long sys_reboot(long, long, long);
long sys_readdir(long, long, long);
long sys_mmap(long, long, long, long, long, long);
long sys_munmap(long, long);
long sys_truncate(long, long);
long sys_ftruncate(long, long);
long sys_fchmod(long, long);
long sys_fchown(long, long, long);
long sys_getpriority(long, long);
long sys_setpriority(long, long, long);
long sys_statfs(long, long);
long sys_fstatfs(long, long);
long sys_nosys_4101(long, long, long);
long sys_socketcall(long, long);
long sys_syslog(long, long, long);
long sys_setitimer(long, long, long);
long sys_getitimer(long, long);
long sys_stat(long, long);
long sys_lstat(long, long);
long sys_fstat(long, long);
long sys_uname_nodomain(long);
long sys_nosys_4110(void);
long sys_vhangup(void);
long sys_nosys_4113(long);
long sys_wait4(long, long, long, long);
long sys_swapoff(long);
long sys_sysinfo(long);
long sys_ipc(long, long, long, long, long, long);
long sys_fsync(long);
long sys_sigreturn(void);
long sys_clone(void);
long sys_setdomainname(long, long);
long sys_uname(long);
long sys_adjtimex(long);
long sys_mprotect(long, long, long);
long sys_sigprocmask(long, long, long);
long sys_create_module(long, long);
long sys_init_module(long, long, long, long, long);
long sys_delete_module(long);
long sys_get_kernel_syms(long);
long sys_nosys_4131(void);
long sys_getpgid(long);
long sys_fchdir(long);
long sys_bdflush(long, long);
long sys_sysfs(long, long, long);
long sys_personality(long);
long sys_setfsuid(long);
long sys_setfsgid(long);
long sys_llseek(long, long, long, long, long);
long sys_getdents(long, long, long);
long sys_select(long, long, long, long, long);
long sys_flock(long, long);
long sys_msync(long, long, long);
long sys_readv(long, long, long);
long sys_writev(long, long, long);
long sys_cacheflush(long, long, long);
long sys_nosys_4148(long, long, long);
long sys_mips_control(long, long, long, long);
long sys_getsid(long);
long sys_fdatasync(void);
long sys_sysctl(long);
long sys_mlock(long, long);
long sys_munlock(long, long);
long sys_mlockall(long);
long sys_munlockall(void);
long sys_sched_setparam(long, long);
long sys_sched_getparam(long, long);
long sys_sched_setscheduler(long, long, long);
long sys_sched_getscheduler(long);
long sys_sched_yield(void);
long sys_sched_get_priority_max(long);
long sys_sched_get_priority_min(long);
long sys_sched_rr_get_interval(long, long);
long sys_nanosleep(long, long);
long sys_mremap(long, long, long, long);
long sys_accept(long, long, long);
long sys_bind(long, long, long);
long sys_connect(long, long, long);
long sys_getpeername(long, long, long);
long sys_getsockname(long, long, long);
long sys_getsockopt(long, long, long, long, long);
long sys_listen(long, long);
long sys_recv(long, long, long, long);
long sys_recvfrom(long, long, long, long, long, long);
long sys_recvmsg(long, long, long);
long sys_send(long, long, long, long);
long sys_sendmsg(long, long, long);
long sys_sendto(long, long, long, long, long, long);
long sys_setsockopt(long, long, long, long, long);
long sys_shutdown(long, long);
long sys_socket(long, long, long);
long sys_socketpair(long, long, long, long);
long sys_setresuid(long, long, long);
long sys_getresuid(long, long, long);
long sys_query_module(long, long, long, long, long);
long sys_poll(long, long, long);
long sys_nfsservctl(long, long, long);
long sys_setresgid(long, long, long);
long sys_getresgid(long, long, long);
long sys_prctl(long, long, long, long, long);
long sys_rt_sigreturn(void);
long sys_rt_sigaction(long, long, long, long);
long sys_rt_sigprocmask(long, long, long, long);
long sys_rt_sigpending(long, long);
long sys_rt_sigtimedwait(long, long, long, long);
long sys_rt_sigqueueinfo(long, long, long);
long sys_rt_sigsuspend(void);
long sys_pread(long, long, long, long, long, long);
long sys_pwrite(long, long, long, long, long, long);
long sys_chown(long, long, long);
long sys_getcwd(long, long);
long sys_capget(long, long);
long sys_capset(long, long);
long sys_sigaltstack(void);
long sys_sendfile(long, long, long);
long sys_mmap2(long, long, long, long, long, long);
long sys_truncate64(long, long);
long sys_ftruncate64(long, long);
long sys_stat64(long, long, long);
long sys_lstat64(long, long, long);
long sys_fstat64(long, long, long);
long sys_pivot_root(long, long);
long sys_mincore(long, long, long);
long sys_madvise(long, long, long);
}

static inline long kernel_syscall0(long n) { return kernel_syscall(n, 0, 0, 0, 0, 0, 0); }
static inline long kernel_syscall1(long n, long a) { return kernel_syscall(n, a, 0, 0, 0, 0, 0); }
static inline long kernel_syscall3(long n, long a, long b, long c) { return kernel_syscall(n, a, b, c, 0, 0, 0); }

// Frame shims (see the top of this file). The offsets are trap_frame's.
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
static_assert(offsetof(trap_frame, regs[16]) == 0x58 && offsetof(trap_frame, regs[30]) == 0x90);
#endif

#endif
