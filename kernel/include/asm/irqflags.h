/* Interrupt exclusion: save Status, clear IE, do the work, then write back
 * only the saved IE bit, so code that runs with interrupts off never turns
 * them on by accident. */
#ifndef _ASM_IRQFLAGS_H
#define _ASM_IRQFLAGS_H

#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#else

/* Returns the Status value before IE was cleared. */
static inline unsigned long local_irq_save(void)
{
    unsigned long flags, tmp;
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n\t"
                         "mfc0\t%0, $12\n\t"
                         "nop\n\t"
                         "ori\t%1, %0, 1\n\t"
                         "xori\t%1, %1, 1\n\t"
                         "mtc0\t%1, $12\n\t"
                         "nop\n\t"
                         "nop\n\t"
                         "nop\n\t"
                         ".set pop"
                         : "=&r"(flags), "=&r"(tmp)
                         :
                         : "memory");
    return flags;
}

static inline void local_irq_restore(unsigned long flags)
{
    unsigned long tmp;
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n\t"
                         "mfc0\t%0, $12\n\t"
                         "nop\n\t"
                         "ori\t%0, %0, 1\n\t"
                         "xori\t%0, %0, 1\n\t"
                         "or\t%0, %0, %1\n\t"
                         "mtc0\t%0, $12\n\t"
                         "nop\n\t"
                         "nop\n\t"
                         "nop\n\t"
                         ".set pop"
                         : "=&r"(tmp)
                         : "r"(flags & 1)
                         : "memory");
}

static inline void local_irq_disable(void)
{
    (void)local_irq_save();
}

static inline void local_irq_enable(void)
{
    local_irq_restore(1);
}

#endif /* !TAMRO_HOST_TEST */

#ifdef __cplusplus
/* Interrupts off for the guard's scope, whichever way it is left. */
struct irq_guard {
    unsigned long flags = local_irq_save();
    irq_guard() = default;
    irq_guard(const irq_guard&) = delete;
    irq_guard& operator=(const irq_guard&) = delete;
    ~irq_guard() { local_irq_restore(flags); }
};
#endif
#endif
