/* What the portable kernel code needs from the machine below it, when it is
 * compiled into a host test suite (TAMRO_HOST_TEST): interrupt exclusion,
 * the coprocessor 0 registers, the running task, the unit register bus,
 * delays, user memory, the boot-option table and the system-call frame
 * shims. On the handheld each of these is a few instructions in its asm/
 * header; those headers include this one in their place, and
 * tests/host/seam implements it once. printk's sink, BUG and
 * panic need nothing here: they are plain functions (tamro/kernel.h,
 * tamro/bug.h) that a suite either compiles from the kernel or takes from
 * the seam. */
#ifndef _TAMRO_HOST_SEAM_H
#define _TAMRO_HOST_SEAM_H
#ifndef TAMRO_HOST_TEST
#error "tamro/host_seam.h belongs to host test builds"
#endif
#include <tamro/types.h>

struct task_struct;

extern "C" {
/* Interrupt exclusion on the modelled Status register's IE bit (bit 0). */
unsigned long local_irq_save(void);
void local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);

/* Coprocessor 0 register reg, as mfc0 and mtc0 see it. */
unsigned long host_read_c0(int reg);
void host_write_c0(int reg, unsigned long value);

struct task_struct* get_current(void);

/* A 16-bit unit register at physical address pa. */
u16 vr41xx_read16(unsigned long pa);
void vr41xx_write16(unsigned long pa, u16 value);

/* A delay of loops turns of the calibrated loop; one turn of a loop that
 * waits for an interrupt handler (where a host test lets time pass). */
void __delay(unsigned long loops);
void cpu_relax(void);

/* User memory: copies return the bytes not done, single accesses 0 or -14. */
unsigned long host_user_copy(void* to, const void* from, unsigned long n, int to_user);
unsigned long host_user_clear(void* to, unsigned long n);
long host_user_load(void* value, const volatile void* ptr, unsigned long size);
long host_user_store(const void* value, volatile void* ptr, unsigned long size);

/* The boot-option table: a suite that wants one puts it in the section
 * host_boot_options, whose bounds the host linker provides. */
struct boot_option;
extern const boot_option __start_host_boot_options[] __attribute__((weak));
extern const boot_option __stop_host_boot_options[] __attribute__((weak));
}
/* A system call that takes the trap frame: the machine-code shim that
 * passes it is the handheld's; a host suite calls name_frame itself. */
struct trap_frame;
#define SYSCALL_FRAME_HANDLER(name) extern "C" long name##_frame(trap_frame*)
#define SYSCALL_SAVED_FRAME_HANDLER(name) extern "C" long name##_frame(trap_frame*)

#define __setup_start __start_host_boot_options
#define __setup_end __stop_host_boot_options

#endif
