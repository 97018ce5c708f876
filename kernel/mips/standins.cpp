// What the processor side calls but nothing builds yet. Each stand-in keeps
// its final name and signature; its tag says what the real one does
// (`make standins` lists the tags and the table's standin rows).
#include <abi/errno.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/syscalls.h>

// The system calls whose state in abi/syscalls.h is standin: each answers
// ENOSYS until its own code is written and its row says real.
#define SYSCALL_STANDIN_real(name, n)
#define SYSCALL_STANDIN_nosys(name, n)
#define SYSCALL_STANDIN_standin(name, n) \
    extern "C" long sys_##name(SYSCALL_PARAMS_##n) { return -ENOSYS; }
#define SYSCALL_STANDIN(nr, name, n, state) SYSCALL_STANDIN_##state(name, n)
SYSCALL_TABLE(SYSCALL_STANDIN)
