/* System-call stubs; see tamro_syscalls.h. */
	.set	noreorder
	.text

	.macro	STUB name, nr
	.globl	\name
	.type	\name, @function
\name:
	li	$2, \nr
	syscall
	bnez	$7, __syscall_failed
	nop
	jr	$31
	nop
	.size	\name, . - \name
	.endm

/* Shared failure tail: errno = the positive error number, result -1. */
	.type	__syscall_failed, @function
__syscall_failed:
	la	$8, errno
	sw	$2, 0($8)
	jr	$31
	li	$2, -1
	.size	__syscall_failed, . - __syscall_failed

	STUB	syscall, 4000
	.globl	exit
	.type	exit, @function
exit:
1:	li	$2, 4001
	syscall
	b	1b
	nop
	.size	exit, . - exit
	STUB	fork, 4002
	STUB	open, 4005
	STUB	close, 4006
	STUB	waitpid, 4007
	STUB	creat, 4008
	STUB	link, 4009
	STUB	unlink, 4010
	STUB	execve, 4011
	STUB	chdir, 4012
	STUB	time, 4013
	STUB	mknod, 4014
	STUB	chmod, 4015
	STUB	lchown, 4016
	STUB	oldstat, 4018
	STUB	lseek, 4019
	STUB	getpid, 4020
	STUB	mount, 4021
	STUB	umount, 4022
	STUB	setuid, 4023
	STUB	getuid, 4024
	STUB	stime, 4025
	STUB	ptrace, 4026
	STUB	alarm, 4027
	STUB	oldfstat, 4028
	STUB	utime, 4030
	STUB	access, 4033
	STUB	nice, 4034
	STUB	sync, 4036
	STUB	kill, 4037
	STUB	rename, 4038
	STUB	mkdir, 4039
	STUB	rmdir, 4040
	STUB	dup, 4041
	.globl	pipe
	.type	pipe, @function
pipe:
	li	$2, 4042
	syscall
	bnez	$7, __syscall_failed
	nop
	sw	$2, 0($4)
	sw	$3, 4($4)
	jr	$31
	move	$2, $0
	.size	pipe, . - pipe
	STUB	times, 4043
	STUB	brk, 4045
	STUB	setgid, 4046
	STUB	getgid, 4047
	STUB	geteuid, 4049
	STUB	getegid, 4050
	STUB	umount2, 4052
	STUB	ioctl, 4054
	STUB	fcntl, 4055
	STUB	setpgid, 4057
	STUB	uname_short, 4059
	STUB	umask, 4060
	STUB	chroot, 4061
	STUB	ustat, 4062
	STUB	dup2, 4063
	STUB	getppid, 4064
	STUB	getpgrp, 4065
	STUB	setsid, 4066
	STUB	sigaction, 4067
	STUB	sgetmask, 4068
	STUB	ssetmask, 4069
	STUB	setreuid, 4070
	STUB	setregid, 4071
	STUB	sigsuspend, 4072
	STUB	sigpending, 4073
	STUB	sethostname, 4074
	STUB	setrlimit, 4075
	STUB	getrlimit, 4076
	STUB	getrusage, 4077
	STUB	gettimeofday, 4078
	STUB	settimeofday, 4079
	STUB	getgroups, 4080
	STUB	setgroups, 4081
	STUB	symlink, 4083
	STUB	oldlstat, 4084
	STUB	readlink, 4085
	STUB	uselib, 4086
	STUB	swapon, 4087
	STUB	reboot, 4088
	STUB	readdir, 4089
	STUB	mmap, 4090
	STUB	munmap, 4091
	STUB	truncate, 4092
	STUB	ftruncate, 4093
	STUB	fchmod, 4094
	STUB	fchown, 4095
	STUB	getpriority, 4096
	STUB	setpriority, 4097
	STUB	statfs, 4099
	STUB	fstatfs, 4100
	STUB	socketcall, 4102
	STUB	syslog, 4103
	STUB	setitimer, 4104
	STUB	getitimer, 4105
	STUB	stat, 4106
	STUB	lstat, 4107
	STUB	fstat, 4108
	STUB	uname_nodomain, 4109
	STUB	vhangup, 4111
	STUB	wait4, 4114
	STUB	swapoff, 4115
	STUB	sysinfo, 4116
	STUB	ipc, 4117
	STUB	fsync, 4118
	STUB	sigreturn, 4119
	STUB	clone, 4120
	STUB	setdomainname, 4121
	STUB	uname, 4122
	STUB	adjtimex, 4124
	STUB	mprotect, 4125
	STUB	sigprocmask, 4126
	STUB	create_module, 4127
	STUB	init_module, 4128
	STUB	delete_module, 4129
	STUB	get_kernel_syms, 4130
	STUB	getpgid, 4132
	STUB	fchdir, 4133
	STUB	bdflush, 4134
	STUB	sysfs, 4135
	STUB	personality, 4136
	STUB	setfsuid, 4138
	STUB	setfsgid, 4139
	STUB	llseek, 4140
	STUB	getdents, 4141
	STUB	select, 4142
	STUB	flock, 4143
	STUB	msync, 4144
	STUB	readv, 4145
	STUB	writev, 4146
	STUB	cacheflush, 4147
	STUB	mips_control, 4149
	STUB	getsid, 4151
	STUB	fdatasync, 4152
	STUB	sysctl, 4153
	STUB	mlock, 4154
	STUB	munlock, 4155
	STUB	mlockall, 4156
	STUB	munlockall, 4157
	STUB	sched_setparam, 4158
	STUB	sched_getparam, 4159
	STUB	sched_setscheduler, 4160
	STUB	sched_getscheduler, 4161
	STUB	sched_yield, 4162
	STUB	sched_get_priority_max, 4163
	STUB	sched_get_priority_min, 4164
	STUB	sched_rr_get_interval, 4165
	STUB	nanosleep, 4166
	STUB	mremap, 4167
	STUB	accept, 4168
	STUB	bind, 4169
	STUB	connect, 4170
	STUB	getpeername, 4171
	STUB	getsockname, 4172
	STUB	getsockopt, 4173
	STUB	listen, 4174
	STUB	recv, 4175
	STUB	recvfrom, 4176
	STUB	recvmsg, 4177
	STUB	send, 4178
	STUB	sendmsg, 4179
	STUB	sendto, 4180
	STUB	setsockopt, 4181
	STUB	shutdown, 4182
	STUB	socket, 4183
	STUB	socketpair, 4184
	STUB	setresuid, 4185
	STUB	getresuid, 4186
	STUB	query_module, 4187
	STUB	poll, 4188
	STUB	nfsservctl, 4189
	STUB	setresgid, 4190
	STUB	getresgid, 4191
	STUB	prctl, 4192
	STUB	rt_sigreturn, 4193
	STUB	rt_sigaction, 4194
	STUB	rt_sigprocmask, 4195
	STUB	rt_sigpending, 4196
	STUB	rt_sigtimedwait, 4197
	STUB	rt_sigqueueinfo, 4198
	STUB	rt_sigsuspend, 4199
	STUB	pread, 4200
	STUB	pwrite, 4201
	STUB	chown, 4202
	STUB	getcwd, 4203
	STUB	capget, 4204
	STUB	capset, 4205
	STUB	sigaltstack, 4206
	STUB	sendfile, 4207
	STUB	mmap2, 4210
	STUB	truncate64, 4211
	STUB	ftruncate64, 4212
	STUB	stat64, 4213
	STUB	lstat64, 4214
	STUB	fstat64, 4215
	STUB	pivot_root, 4216
	STUB	mincore, 4217
	STUB	madvise, 4218
