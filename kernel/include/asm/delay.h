/* Busy-wait delays, counted in iterations of one two-instruction loop;
 * loops_per_sec says how many of them make a second. They need neither
 * interrupts nor the clock tick, so panic can use them. */
#ifndef _ASM_DELAY_H
#define _ASM_DELAY_H
#include <tamro/compiler.h>

extern "C" unsigned long loops_per_sec;

#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#else
static inline void __delay(unsigned long loops)
{
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n"
                         "1:\tbnez\t%0, 1b\n\t"
                         "subu\t%0, 1\n\t"
                         ".set pop"
                         : "=r"(loops)
                         : "0"(loops));
}

/* One turn of a loop that waits for an interrupt handler to change memory. */
static inline void cpu_relax(void)
{
    barrier();
}
#endif

/* Loops for usecs microseconds: usecs * loops_per_sec / 10^6, computed as
 * (usecs * 4294 * loops_per_sec) >> 32 (4294 ~ 2^32 / 10^6). */
static inline unsigned long delay_loops(unsigned long usecs)
{
    return (unsigned long)(((unsigned long long)(usecs * 4294UL) * loops_per_sec) >> 32);
}

extern "C" {
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
}

#endif
