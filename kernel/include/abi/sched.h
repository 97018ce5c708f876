/* Processes as the process calls see them: scheduling policies, the clone
 * flags, and the resource limits with their record. Shared by the kernel
 * (C++) and the user library (C); plain C. */
#ifndef _ABI_SCHED_H
#define _ABI_SCHED_H

/* Scheduling policies. */
#define SCHED_OTHER 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_YIELD 0x10

/* Clone flags. */
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PID 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000

/* Resource limits, in the order of rlim[]. */
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#define RLIMIT_NPROC 8
#define RLIMIT_MEMLOCK 9
#define RLIM_NLIMITS 10
#define RLIM_INFINITY 0x7fffffffUL

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

#endif
