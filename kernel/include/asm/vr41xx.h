/* Access to the VR41xx on-chip units: 16-bit registers at physical
 * 0x0B000000 and up, reached uncached through KSEG1 with 16-bit accesses
 * only. The registers and their bits are named in <vr41xx/UNIT.h>. A driver
 * changes only its own bits of a shared register, by read-modify-write with
 * interrupts off; counting registers are read until two reads agree. */
#ifndef _ASM_VR41XX_H
#define _ASM_VR41XX_H
#include <asm/page.h>
#include <tamro/types.h>

#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#else
static inline u16 vr41xx_read16(unsigned long pa)
{
    return *(volatile u16*)(KSEG1 + pa);
}

static inline void vr41xx_write16(unsigned long pa, u16 value)
{
    *(volatile u16*)(KSEG1 + pa) = value;
}
#endif

/* A counting register: read until two successive reads agree. */
static inline u16 vr41xx_read16_stable(unsigned long pa)
{
    u16 v = vr41xx_read16(pa), w;
    while ((w = vr41xx_read16(pa)) != v)
        v = w;
    return v;
}

#endif
