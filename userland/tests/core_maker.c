/* Run by t_exec through execve: dies of SIGSEGV with known values in
 * s0-s7, so that its core file can be checked by a debugger. The store
 * at address 0x10 is the faulting instruction (label core_fault_pc). */
#include <abi/sched.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

int main(void)
{
    unsigned long limit[2] = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, (long)limit);
    chdir((long)"/");
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li $16, 0x51510000\n\tli $17, 0x51510001\n\tli $18, 0x51510002\n\t"
                         "li $19, 0x51510003\n\tli $20, 0x51510004\n\tli $21, 0x51510005\n\t"
                         "li $22, 0x51510006\n\tli $23, 0x51510007\n\tli $30, 0x5151001e\n\t"
                         ".globl core_fault_pc\ncore_fault_pc:\n\t"
                         "sw $16, 0x10($0)\n\tnop\n\t.set pop"
                         :
                         :
                         : "$16", "$17", "$18", "$19", "$20", "$21", "$22", "$23", "memory");
    return 1;
}
