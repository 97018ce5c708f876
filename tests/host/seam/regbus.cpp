// The unit register bus.
#include <tamro/host_seam.h>

#include "seam.h"

extern "C" {

// With no handler set, a read gives 0, so the kernel code still runs.
u16 vr41xx_read16(unsigned long pa)
{
    return seam::read16 ? seam::read16(pa) : 0;
}

void vr41xx_write16(unsigned long pa, u16 value)
{
    if (seam::write16)
        seam::write16(pa, value);
}
}
