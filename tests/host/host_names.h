// The names the host's C headers also use for constants and types, once: a
// test includes this after its host headers and before the kernel's. The
// host's macros are dropped, so that the kernel's constants of the same
// names take their place, and the clashing types renamed.
#ifndef HOST_NAMES_H
#define HOST_NAMES_H

// Types.
#define fd_set kernel_fd_set

// Signal numbers, their record's fields and flags, and the memory-map
// constants.
#undef si_pid
#undef si_uid
#undef si_value
#undef si_status
#undef si_utime
#undef si_stime
#undef si_addr
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGUSR1
#undef SIGUSR2
#undef SIGCHLD
#undef SIGPWR
#undef SIGWINCH
#undef SIGURG
#undef SIGIO
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGTTIN
#undef SIGTTOU
#undef SIGVTALRM
#undef SIGPROF
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIG_DFL
#undef SIG_IGN
#undef SA_NOCLDSTOP
#undef SA_SIGINFO
#undef SA_RESTORER
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_ONESHOT
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_STOPPED
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SA_RESETHAND
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef sa_handler
#undef sa_sigaction
#undef PROT_NONE
#undef PROT_READ
#undef PROT_WRITE
#undef PROT_EXEC
#undef MAP_SHARED
#undef MAP_PRIVATE
#undef MAP_TYPE
#undef MAP_FIXED
#undef MAP_NORESERVE
#undef MAP_ANONYMOUS
#undef MAP_GROWSDOWN
#undef MAP_DENYWRITE
#undef MAP_EXECUTABLE
#undef MAP_LOCKED
#undef MCL_CURRENT
#undef MCL_FUTURE
#undef MREMAP_MAYMOVE
#undef MREMAP_FIXED

#endif
