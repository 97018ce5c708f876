// Interrupt exclusion, coprocessor 0 and the delay loop.
#include <tamro/host_seam.h>

#include "seam.h"

extern "C" {

// Clears only the IE bit but returns all of Status, so pairs of save and restore can nest.
unsigned long local_irq_save(void)
{
    unsigned long flags = seam::c0[seam::C0_STATUS];
    seam::c0[seam::C0_STATUS] &= ~1UL;
    return flags;
}

void local_irq_restore(unsigned long flags)
{
    // Takes just IE from flags; other Status bits changed in between stay.
    seam::c0[seam::C0_STATUS] = (seam::c0[seam::C0_STATUS] & ~1UL) | (flags & 1);
}

void local_irq_disable(void)
{
    seam::c0[seam::C0_STATUS] &= ~1UL;
}

void local_irq_enable(void)
{
    seam::c0[seam::C0_STATUS] |= 1;
    // The hook runs with IE already set; local_irq_restore does not call it.
    if (seam::on_irq_enable)
        seam::on_irq_enable();
}

unsigned long host_read_c0(int reg)
{
    return seam::c0[reg & 31];
}

void host_write_c0(int reg, unsigned long value)
{
    seam::c0[reg & 31] = value;
}

void __delay(unsigned long loops)
{
    seam::delay_loops += loops;
}

void cpu_relax(void)
{
    if (seam::on_relax)
        seam::on_relax();
}
}
