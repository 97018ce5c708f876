/* The system-call table: every call number, its name, how many arguments
 * the entry passes on, and whether the call is built yet. The kernel (C++)
 * builds its handler table, argument counts and prototypes from it; the user
 * library's stubs, prototypes and SYS_ numbers are generated from it at build
 * time (userland/CMakeLists.txt). Plain C and assembly-safe: nothing but
 * #defines. */
#ifndef _ABI_SYSCALLS_H
#define _ABI_SYSCALLS_H

/* Keeps the call list as one macro that takes another macro: SYSCALL_TABLE(X) expands X once per
   row, so each user defines a four-parameter X, expands the table and gets one item per call. Rows
   run from 4000 to 4218 in ascending order without a gap, and numbers that do nothing keep a row
   too, so a row's position equals its number minus the base. Numbers are unique but names are not:
   not_implemented fills many rows, so an expansion that defines something per name must cope with
   repeats. The base is also baked into abi/sigcontext.h, whose trampoline words hold 0x1017 (4119,
   sigreturn) and 0x1061 (4193, rt_sigreturn) in their low 16 bits. */
#define NR_SYSCALL_BASE 4000
/* Must equal the number of rows in SYSCALL_TABLE, and nothing here checks it: the last row is
   4218, and 4218 - 4000 + 1 = 219. A call added at the end takes number 4219 and raises this to
   220; the row before it then needs a trailing backslash, or the macro ends early and the new row
   falls outside it. To retire a call, turn its row into a nosys one instead of deleting it, since
   a deleted row would shift every later call in a table filled by position. */
#define NR_SYSCALLS 219
/* Exclusive bound: a number n has a row exactly when NR_SYSCALL_BASE <= n < NR_SYSCALL_LIMIT. For
   example, 4218 (madvise) gives index 218, the last one, while 4219 would give 219, one past the
   end of a 219-entry table. Both ends matter, because 3999 gives index -1, or 0xffffffff as an
   unsigned 32-bit word. The outer parentheses keep the sum whole inside a larger expression, and
   the plain decimal constants, with no cast or suffix, let assembly source use the same names. */
#define NR_SYSCALL_LIMIT (NR_SYSCALL_BASE + NR_SYSCALLS) /* 4219 */

/* X(number, name, argument count, state): the kernel's handler is sys_NAME,
 * the user library's call NAME. Arguments 1-4 travel in a0-a3, 5 and 6 on
 * the user stack. A handler that reads the trap frame instead (fork, clone,
 * execve, pipe, the signal-return and suspend calls, sigaltstack, syscall)
 * counts 0.
 *
 * state:
 *   real     built.
 *   standin  not built yet: the handler is generated in
 *            kernel/mips/standins.cpp and answers ENOSYS. Whoever builds the
 *            call writes sys_NAME and changes the state to real.
 *   nosys    ENOSYS by design, for good (kernel/core/stubs.cpp); no user
 *            stub. */
#define SYSCALL_TABLE(X) \
    X(4000, syscall, 0, real) \
    X(4001, exit, 1, real) \
    X(4002, fork, 0, real) \
    X(4003, read, 3, real) \
    X(4004, write, 3, real) \
    X(4005, open, 3, real) \
    X(4006, close, 3, real) \
    X(4007, waitpid, 3, real) \
    X(4008, creat, 2, real) \
    X(4009, link, 2, real) \
    X(4010, unlink, 1, real) \
    X(4011, execve, 0, real) \
    X(4012, chdir, 1, real) \
    X(4013, time, 1, real) \
    X(4014, mknod, 3, real) \
    X(4015, chmod, 2, real) \
    X(4016, lchown, 3, real) \
    X(4017, not_implemented, 0, nosys) \
    X(4018, oldstat, 2, real) \
    X(4019, lseek, 3, real) \
    X(4020, getpid, 0, real) \
    X(4021, mount, 5, real) \
    X(4022, umount, 1, real) \
    X(4023, setuid, 1, real) \
    X(4024, getuid, 0, real) \
    X(4025, stime, 1, real) \
    X(4026, ptrace, 4, real) \
    X(4027, alarm, 1, real) \
    X(4028, oldfstat, 2, real) \
    X(4029, not_implemented, 0, nosys) \
    X(4030, utime, 2, real) \
    X(4031, not_implemented, 0, nosys) \
    X(4032, not_implemented, 0, nosys) \
    X(4033, access, 2, real) \
    X(4034, nice, 1, real) \
    X(4035, not_implemented, 0, nosys) \
    X(4036, sync, 0, real) \
    X(4037, kill, 2, real) \
    X(4038, rename, 2, real) \
    X(4039, mkdir, 2, real) \
    X(4040, rmdir, 1, real) \
    X(4041, dup, 1, real) \
    X(4042, pipe, 0, real) \
    X(4043, times, 1, real) \
    X(4044, not_implemented, 0, nosys) \
    X(4045, brk, 1, real) \
    X(4046, setgid, 1, real) \
    X(4047, getgid, 0, real) \
    X(4048, not_implemented, 0, nosys) \
    X(4049, geteuid, 0, real) \
    X(4050, getegid, 0, real) \
    X(4051, nosys_4051, 0, nosys) \
    X(4052, umount2, 2, real) \
    X(4053, not_implemented, 0, nosys) \
    X(4054, ioctl, 3, real) \
    X(4055, fcntl, 3, real) \
    X(4056, not_implemented, 2, nosys) \
    X(4057, setpgid, 2, real) \
    X(4058, not_implemented, 0, nosys) \
    X(4059, uname_short, 1, real) \
    X(4060, umask, 1, real) \
    X(4061, chroot, 1, real) \
    X(4062, ustat, 2, real) \
    X(4063, dup2, 2, real) \
    X(4064, getppid, 0, real) \
    X(4065, getpgrp, 0, real) \
    X(4066, setsid, 0, real) \
    X(4067, sigaction, 3, real) \
    X(4068, sgetmask, 0, real) \
    X(4069, ssetmask, 1, real) \
    X(4070, setreuid, 2, real) \
    X(4071, setregid, 2, real) \
    X(4072, sigsuspend, 0, real) \
    X(4073, sigpending, 1, real) \
    X(4074, sethostname, 2, real) \
    X(4075, setrlimit, 2, real) \
    X(4076, getrlimit, 2, real) \
    X(4077, getrusage, 2, real) \
    X(4078, gettimeofday, 2, real) \
    X(4079, settimeofday, 2, real) \
    X(4080, getgroups, 2, real) \
    X(4081, setgroups, 2, real) \
    X(4082, not_implemented, 0, nosys) \
    X(4083, symlink, 2, real) \
    X(4084, oldlstat, 2, real) \
    X(4085, readlink, 3, real) \
    X(4086, uselib, 1, real) \
    X(4087, swapon, 2, real) \
    X(4088, reboot, 3, real) \
    X(4089, readdir, 3, real) \
    X(4090, mmap, 6, real) \
    X(4091, munmap, 2, real) \
    X(4092, truncate, 2, real) \
    X(4093, ftruncate, 2, real) \
    X(4094, fchmod, 2, real) \
    X(4095, fchown, 3, real) \
    X(4096, getpriority, 2, real) \
    X(4097, setpriority, 3, real) \
    X(4098, not_implemented, 0, nosys) \
    X(4099, statfs, 2, real) \
    X(4100, fstatfs, 2, real) \
    X(4101, nosys_4101, 3, nosys) \
    X(4102, socketcall, 2, real) \
    X(4103, syslog, 3, real) \
    X(4104, setitimer, 3, real) \
    X(4105, getitimer, 2, real) \
    X(4106, stat, 2, real) \
    X(4107, lstat, 2, real) \
    X(4108, fstat, 2, real) \
    X(4109, uname_nodomain, 1, real) \
    X(4110, nosys_4110, 0, nosys) \
    X(4111, vhangup, 0, real) \
    X(4112, not_implemented, 0, nosys) \
    X(4113, nosys_4113, 1, nosys) \
    X(4114, wait4, 4, real) \
    X(4115, swapoff, 1, real) \
    X(4116, sysinfo, 1, real) \
    X(4117, ipc, 6, real) \
    X(4118, fsync, 1, real) \
    X(4119, sigreturn, 0, real) \
    X(4120, clone, 0, real) \
    X(4121, setdomainname, 2, real) \
    X(4122, uname, 1, real) \
    X(4123, not_implemented, 0, nosys) \
    X(4124, adjtimex, 1, real) \
    X(4125, mprotect, 3, real) \
    X(4126, sigprocmask, 3, real) \
    X(4127, create_module, 2, real) \
    X(4128, init_module, 5, real) \
    X(4129, delete_module, 1, real) \
    X(4130, get_kernel_syms, 1, real) \
    X(4131, nosys_4131, 0, nosys) \
    X(4132, getpgid, 1, real) \
    X(4133, fchdir, 1, real) \
    X(4134, bdflush, 2, real) \
    X(4135, sysfs, 3, real) \
    X(4136, personality, 1, real) \
    X(4137, not_implemented, 0, nosys) \
    X(4138, setfsuid, 1, real) \
    X(4139, setfsgid, 1, real) \
    X(4140, llseek, 5, real) \
    X(4141, getdents, 3, real) \
    X(4142, select, 5, real) \
    X(4143, flock, 2, real) \
    X(4144, msync, 3, real) \
    X(4145, readv, 3, real) \
    X(4146, writev, 3, real) \
    X(4147, cacheflush, 3, real) \
    X(4148, nosys_4148, 3, nosys) \
    X(4149, mips_control, 4, real) \
    X(4150, not_implemented, 0, nosys) \
    X(4151, getsid, 1, real) \
    X(4152, fdatasync, 0, real) \
    X(4153, sysctl, 1, real) \
    X(4154, mlock, 2, real) \
    X(4155, munlock, 2, real) \
    X(4156, mlockall, 1, real) \
    X(4157, munlockall, 0, real) \
    X(4158, sched_setparam, 2, real) \
    X(4159, sched_getparam, 2, real) \
    X(4160, sched_setscheduler, 3, real) \
    X(4161, sched_getscheduler, 1, real) \
    X(4162, sched_yield, 0, real) \
    X(4163, sched_get_priority_max, 1, real) \
    X(4164, sched_get_priority_min, 1, real) \
    X(4165, sched_rr_get_interval, 2, real) \
    X(4166, nanosleep, 2, real) \
    X(4167, mremap, 4, real) \
    X(4168, accept, 3, real) \
    X(4169, bind, 3, real) \
    X(4170, connect, 3, real) \
    X(4171, getpeername, 3, real) \
    X(4172, getsockname, 3, real) \
    X(4173, getsockopt, 5, real) \
    X(4174, listen, 2, real) \
    X(4175, recv, 4, real) \
    X(4176, recvfrom, 6, real) \
    X(4177, recvmsg, 3, real) \
    X(4178, send, 4, real) \
    X(4179, sendmsg, 3, real) \
    X(4180, sendto, 6, real) \
    X(4181, setsockopt, 5, real) \
    X(4182, shutdown, 2, real) \
    X(4183, socket, 3, real) \
    X(4184, socketpair, 4, real) \
    X(4185, setresuid, 3, real) \
    X(4186, getresuid, 3, real) \
    X(4187, query_module, 5, real) \
    X(4188, poll, 3, real) \
    X(4189, nfsservctl, 3, real) \
    X(4190, setresgid, 3, real) \
    X(4191, getresgid, 3, real) \
    X(4192, prctl, 5, real) \
    X(4193, rt_sigreturn, 0, real) \
    X(4194, rt_sigaction, 4, real) \
    X(4195, rt_sigprocmask, 4, real) \
    X(4196, rt_sigpending, 2, real) \
    X(4197, rt_sigtimedwait, 4, real) \
    X(4198, rt_sigqueueinfo, 3, real) \
    X(4199, rt_sigsuspend, 0, real) \
    X(4200, pread, 6, real) \
    X(4201, pwrite, 6, real) \
    X(4202, chown, 3, real) \
    X(4203, getcwd, 2, real) \
    X(4204, capget, 2, real) \
    X(4205, capset, 2, real) \
    X(4206, sigaltstack, 0, real) \
    X(4207, sendfile, 4, real) \
    X(4208, not_implemented, 0, nosys) \
    X(4209, not_implemented, 0, nosys) \
    X(4210, mmap2, 6, real) \
    X(4211, truncate64, 4, real) \
    X(4212, ftruncate64, 4, real) \
    X(4213, stat64, 3, real) \
    X(4214, lstat64, 3, real) \
    X(4215, fstat64, 3, real) \
    X(4216, pivot_root, 2, real) \
    X(4217, mincore, 3, real) \
    X(4218, madvise, 3, real)

#endif
