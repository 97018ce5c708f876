/* One stub per system call of the table: the C calling convention puts the
   arguments where the kernel wants them (a0-a3, then sp+16 and sp+20), so a
   stub only loads the number into v0 right before syscall (a restarted call
   re-runs that load) and turns the error flag in a3 into errno and -1.
   read, write and _exit live in basic.c. */
#ifndef TAMRO_SYSCALLS_H
#define TAMRO_SYSCALLS_H

/* Gives programs the kernel's call numbers and the C prototypes of the matching stubs. A call
   passes its arguments as longs, pointers cast, and comes back as the kernel's result or as -1
   with errno set. The numbers follow the MIPS o32 convention of starting at 4000, so 4037 is entry
   37 of the table. Number, prototype and stub have to change together, since the compiler cannot
   see a mismatch between a row of longs and what the kernel reads from it. */
#define SYS_syscall 4000
#define SYS_exit 4001
#define SYS_fork 4002
/* The numbers of read and write stand here, but their prototypes are in tamro_user.h, with a real
   pointer and a size_t; a program that calls them has to include that header. */
#define SYS_read 4003
#define SYS_write 4004
#define SYS_open 4005
#define SYS_close 4006
#define SYS_waitpid 4007
#define SYS_creat 4008
#define SYS_link 4009
#define SYS_unlink 4010
#define SYS_execve 4011
#define SYS_chdir 4012
#define SYS_time 4013
#define SYS_mknod 4014
#define SYS_chmod 4015
#define SYS_lchown 4016
/* 4017 has no name here, and there are more such gaps further down, so a number cannot be found by
   counting rows. */
#define SYS_oldstat 4018
#define SYS_lseek 4019
#define SYS_getpid 4020
#define SYS_mount 4021
#define SYS_umount 4022
#define SYS_setuid 4023
#define SYS_getuid 4024
#define SYS_stime 4025
#define SYS_ptrace 4026
#define SYS_alarm 4027
#define SYS_oldfstat 4028
#define SYS_utime 4030
#define SYS_access 4033
#define SYS_nice 4034
#define SYS_sync 4036
/* Has to stay a bare decimal literal: TAMRO_STR pastes it into inline assembly as "li $2, 4037",
   where a cast, a suffix or a C expression would not assemble. */
#define SYS_kill 4037
#define SYS_rename 4038
#define SYS_mkdir 4039
#define SYS_rmdir 4040
#define SYS_dup 4041
#define SYS_pipe 4042
#define SYS_times 4043
#define SYS_brk 4045
#define SYS_setgid 4046
#define SYS_getgid 4047
#define SYS_geteuid 4049
#define SYS_getegid 4050
#define SYS_umount2 4052
#define SYS_ioctl 4054
#define SYS_fcntl 4055
#define SYS_setpgid 4057
#define SYS_uname_short 4059
#define SYS_umask 4060
#define SYS_chroot 4061
#define SYS_ustat 4062
#define SYS_dup2 4063
#define SYS_getppid 4064
#define SYS_getpgrp 4065
#define SYS_setsid 4066
#define SYS_sigaction 4067
#define SYS_sgetmask 4068
#define SYS_ssetmask 4069
#define SYS_setreuid 4070
#define SYS_setregid 4071
#define SYS_sigsuspend 4072
#define SYS_sigpending 4073
#define SYS_sethostname 4074
#define SYS_setrlimit 4075
#define SYS_getrlimit 4076
#define SYS_getrusage 4077
#define SYS_gettimeofday 4078
#define SYS_settimeofday 4079
#define SYS_getgroups 4080
#define SYS_setgroups 4081
#define SYS_symlink 4083
#define SYS_oldlstat 4084
#define SYS_readlink 4085
#define SYS_uselib 4086
#define SYS_swapon 4087
#define SYS_reboot 4088
#define SYS_readdir 4089
#define SYS_mmap 4090
#define SYS_munmap 4091
#define SYS_truncate 4092
#define SYS_ftruncate 4093
#define SYS_fchmod 4094
#define SYS_fchown 4095
#define SYS_getpriority 4096
#define SYS_setpriority 4097
#define SYS_statfs 4099
#define SYS_fstatfs 4100
/* Carries many socket operations behind one number, while 4168 to 4184 give socket operations
   numbers of their own. */
#define SYS_socketcall 4102
#define SYS_syslog 4103
#define SYS_setitimer 4104
#define SYS_getitimer 4105
#define SYS_stat 4106
#define SYS_lstat 4107
#define SYS_fstat 4108
#define SYS_uname_nodomain 4109
#define SYS_vhangup 4111
#define SYS_wait4 4114
#define SYS_swapoff 4115
#define SYS_sysinfo 4116
#define SYS_ipc 4117
#define SYS_fsync 4118
#define SYS_sigreturn 4119
#define SYS_clone 4120
#define SYS_setdomainname 4121
#define SYS_uname 4122
#define SYS_adjtimex 4124
#define SYS_mprotect 4125
#define SYS_sigprocmask 4126
#define SYS_create_module 4127
#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_get_kernel_syms 4130
#define SYS_getpgid 4132
#define SYS_fchdir 4133
#define SYS_bdflush 4134
#define SYS_sysfs 4135
#define SYS_personality 4136
#define SYS_setfsuid 4138
#define SYS_setfsgid 4139
#define SYS_llseek 4140
#define SYS_getdents 4141
#define SYS_select 4142
#define SYS_flock 4143
#define SYS_msync 4144
#define SYS_readv 4145
#define SYS_writev 4146
#define SYS_cacheflush 4147
#define SYS_mips_control 4149
#define SYS_getsid 4151
#define SYS_fdatasync 4152
#define SYS_sysctl 4153
#define SYS_mlock 4154
#define SYS_munlock 4155
#define SYS_mlockall 4156
#define SYS_munlockall 4157
#define SYS_sched_setparam 4158
#define SYS_sched_getparam 4159
#define SYS_sched_setscheduler 4160
#define SYS_sched_getscheduler 4161
#define SYS_sched_yield 4162
#define SYS_sched_get_priority_max 4163
#define SYS_sched_get_priority_min 4164
#define SYS_sched_rr_get_interval 4165
#define SYS_nanosleep 4166
#define SYS_mremap 4167
#define SYS_accept 4168
#define SYS_bind 4169
#define SYS_connect 4170
#define SYS_getpeername 4171
#define SYS_getsockname 4172
#define SYS_getsockopt 4173
#define SYS_listen 4174
#define SYS_recv 4175
#define SYS_recvfrom 4176
#define SYS_recvmsg 4177
#define SYS_send 4178
#define SYS_sendmsg 4179
#define SYS_sendto 4180
#define SYS_setsockopt 4181
#define SYS_shutdown 4182
#define SYS_socket 4183
#define SYS_socketpair 4184
#define SYS_setresuid 4185
#define SYS_getresuid 4186
#define SYS_query_module 4187
#define SYS_poll 4188
#define SYS_nfsservctl 4189
#define SYS_setresgid 4190
#define SYS_getresgid 4191
#define SYS_prctl 4192
#define SYS_rt_sigreturn 4193
#define SYS_rt_sigaction 4194
#define SYS_rt_sigprocmask 4195
#define SYS_rt_sigpending 4196
#define SYS_rt_sigtimedwait 4197
#define SYS_rt_sigqueueinfo 4198
#define SYS_rt_sigsuspend 4199
#define SYS_pread 4200
#define SYS_pwrite 4201
#define SYS_chown 4202
#define SYS_getcwd 4203
#define SYS_capget 4204
#define SYS_capset 4205
#define SYS_sigaltstack 4206
#define SYS_sendfile 4207
#define SYS_mmap2 4210
#define SYS_truncate64 4211
#define SYS_ftruncate64 4212
#define SYS_stat64 4213
#define SYS_lstat64 4214
#define SYS_fstat64 4215
#define SYS_pivot_root 4216
#define SYS_mincore 4217
#define SYS_madvise 4218

/* Variadic, so the compiler checks neither the count nor the types of what follows the number.
   This and the other prototypes repeated in tamro_user.h must agree with it exactly, or a program
   that includes both headers does not compile. */
long syscall(long number, ...);
void exit(int status) __attribute__((noreturn));
int fork(void);
/* The mode has to be passed even when O_CREAT is not among the flags, because the prototype has no
   optional argument. */
long open(long, long, long);
/* Only the first argument matters to an ordinary caller; close_fd in tamro_fcntl.h fills the other
   two with 0. */
long close(long, long, long);
long waitpid(long, long, long);
long creat(long, long);
long link(long, long);
long unlink(long);
/* Both arrays end with a null pointer. It returns only when it fails, since success replaces the
   calling program. */
int execve(const char* path, char* const argv[], char* const envp[]);
long chdir(long);
long time(long);
long mknod(long, long, long);
long chmod(long, long);
long lchown(long, long, long);
long oldstat(long, long);
long lseek(long, long, long);
long getpid(void);
long mount(long, long, long, long, long);
long umount(long);
long setuid(long);
long getuid(void);
long stime(long);
long ptrace(long, long, long, long);
long alarm(long);
long oldfstat(long, long);
/* A second argument of 0 in place of a times record means now, which is how touch uses it. */
long utime(long, long);
long access(long, long);
long nice(long);
long sync(void);
long kill(long, long);
long rename(long, long);
long mkdir(long, long);
long rmdir(long);
long dup(long);
/* Typed as an array rather than a long; fds needs room for two ints, the read end going into
   fds[0] and the write end into fds[1]. */
int pipe(int fds[2]);
long times(long);
long brk(long);
long setgid(long);
long getgid(void);
long geteuid(void);
long getegid(void);
long umount2(long, long);
long ioctl(long, long, long);
long fcntl(long, long, long);
long setpgid(long, long);
long uname_short(long);
long umask(long);
long chroot(long);
long ustat(long, long);
long dup2(long, long);
long getppid(void);
long getpgrp(void);
long setsid(void);
long sigaction(long, long, long);
long sgetmask(void);
long ssetmask(long);
long setreuid(long, long);
long setregid(long, long);
long sigsuspend(long mask);
long sigpending(long);
long sethostname(long, long);
long setrlimit(long, long);
long getrlimit(long, long);
long getrusage(long, long);
long gettimeofday(long, long);
long settimeofday(long, long);
long getgroups(long, long);
long setgroups(long, long);
long symlink(long, long);
long oldlstat(long, long);
long readlink(long, long, long);
long uselib(long);
long swapon(long, long);
long reboot(long, long, long);
long readdir(long, long, long);
/* Six arguments, so the descriptor and the offset are the two that travel on the stack at sp+16
   and sp+20. Failure is -1, not a null pointer. */
long mmap(long, long, long, long, long, long);
long munmap(long, long);
long truncate(long, long);
long ftruncate(long, long);
long fchmod(long, long);
long fchown(long, long, long);
long getpriority(long, long);
long setpriority(long, long, long);
long statfs(long, long);
long fstatfs(long, long);
long socketcall(long, long);
long syslog(long, long, long);
long setitimer(long, long, long);
long getitimer(long, long);
/* The oldstat, stat and stat64 families fill records of different layouts. The buffer is passed as
   a plain long, so a record of the wrong family compiles without a warning. */
long stat(long, long);
long lstat(long, long);
long fstat(long, long);
long uname_nodomain(long);
long vhangup(void);
long wait4(long, long, long, long);
long swapoff(long);
long sysinfo(long);
long ipc(long, long, long, long, long, long);
long fsync(long);
/* Takes no arguments because the kernel finds the saved context through the stack pointer; it
   makes sense only at the end of a signal handler, with the stack where the signal frame left it. */
long sigreturn(void);
long clone(long flags, long stack);
long setdomainname(long, long);
/* Fills a struct new_utsname, as /bin/uname passes it. uname_short and uname_nodomain are separate
   calls and need records of their own. */
long uname(long);
long adjtimex(long);
long mprotect(long, long, long);
long sigprocmask(long, long, long);
long create_module(long, long);
long init_module(long, long, long, long, long);
long delete_module(long);
long get_kernel_syms(long);
long getpgid(long);
long fchdir(long);
long bdflush(long, long);
long sysfs(long, long, long);
long personality(long);
long setfsuid(long);
long setfsgid(long);
/* The 64-bit offset goes in as two longs, high half first, and the new position comes back through
   the pointer in the fourth argument: offset 0x100000002 is passed as 1, 2. */
long llseek(long, long, long, long, long);
long getdents(long, long, long);
long select(long, long, long, long, long);
long flock(long, long);
long msync(long, long, long);
long readv(long, long, long);
long writev(long, long, long);
long cacheflush(long, long, long);
long mips_control(long, long, long, long);
long getsid(long);
long fdatasync(long fd);
long sysctl(long);
long mlock(long, long);
long munlock(long, long);
long mlockall(long);
long munlockall(void);
long sched_setparam(long, long);
long sched_getparam(long, long);
long sched_setscheduler(long, long, long);
long sched_getscheduler(long);
long sched_yield(void);
long sched_get_priority_max(long);
long sched_get_priority_min(long);
long sched_rr_get_interval(long, long);
long nanosleep(long, long);
long mremap(long, long, long, long);
long accept(long, long, long);
long bind(long, long, long);
long connect(long, long, long);
long getpeername(long, long, long);
long getsockname(long, long, long);
long getsockopt(long, long, long, long, long);
long listen(long, long);
long recv(long, long, long, long);
long recvfrom(long, long, long, long, long, long);
long recvmsg(long, long, long);
long send(long, long, long, long);
long sendmsg(long, long, long);
long sendto(long, long, long, long, long, long);
long setsockopt(long, long, long, long, long);
long shutdown(long, long);
long socket(long, long, long);
long socketpair(long, long, long, long);
long setresuid(long, long, long);
long getresuid(long, long, long);
long query_module(long, long, long, long, long);
long poll(long, long, long);
long nfsservctl(long, long, long);
long setresgid(long, long, long);
long getresgid(long, long, long);
long prctl(long, long, long, long, long);
long rt_sigreturn(void);
long rt_sigaction(long, long, long, long);
/* The last argument is the size of the signal set in bytes, which the older sigprocmask does not
   take. */
long rt_sigprocmask(long, long, long, long);
long rt_sigpending(long, long);
long rt_sigtimedwait(long, long, long, long);
long rt_sigqueueinfo(long, long, long);
long rt_sigsuspend(long mask, long size);
/* Six longs for four values: o32 passes a 64-bit offset in an aligned pair of slots, so the fourth
   long is padding and the fifth and sixth hold the offset. */
long pread(long, long, long, long, long, long);
long pwrite(long, long, long, long, long, long);
long chown(long, long, long);
long getcwd(long, long);
long capget(long, long);
long capset(long, long);
long sigaltstack(long new_stack, long old_stack);
long sendfile(long, long, long);
/* Unlike mmap, the last argument counts units of 4096 bytes: 3 stands for byte offset 12288. */
long mmap2(long, long, long, long, long, long);
long truncate64(long, long);
long ftruncate64(long, long);
/* Has a third long that stat and lstat lack, so a call cannot be switched between the families by
   name alone. */
long stat64(long, long, long);
long lstat64(long, long, long);
long fstat64(long, long, long);
long pivot_root(long, long);
long mincore(long, long, long);
long madvise(long, long, long);

#endif
