/* The VR41xx on-chip units: 16-bit registers at physical 0x0B000000 and up,
 * reached uncached through KSEG1 with 16-bit accesses only. A driver changes
 * only its own bits of a shared register, by read-modify-write with
 * interrupts off; counting registers are read until two reads agree. */
#ifndef _ASM_VR41XX_H
#define _ASM_VR41XX_H
#include <tamro/types.h>

/* Interrupt unit. */
#define VR41XX_SYSINT1 0x0b000080    /* level-1 status */
#define VR41XX_GIUINTL 0x0b000088    /* GPIO pins 0-15 pending */
#define VR41XX_MSYSINT1 0x0b00008c   /* level-1 mask, 1 = enabled */
#define VR41XX_MPIUINT 0x0b00008e    /* touch panel sub-mask */
#define VR41XX_MAIUINT 0x0b000090    /* audio sub-mask */
#define VR41XX_MKIUINT 0x0b000092    /* keyboard sub-mask */
#define VR41XX_MGIUINTL 0x0b000094   /* GPIO pins 0-15 mask */
#define VR41XX_MDSIUINT 0x0b000096   /* debug serial sub-mask */
#define VR41XX_SYSINT2 0x0b000200    /* level-2 status */
#define VR41XX_GIUINTH 0x0b000202    /* GPIO pins 16-31 pending */
#define VR41XX_MSYSINT2 0x0b000206   /* level-2 mask */
#define VR41XX_MGIUINTH 0x0b000208   /* GPIO pins 16-31 mask */
#define VR41XX_MFIRINT 0x0b00020a    /* infrared sub-mask */

/* GPIO unit; each pair is pins 0-15, then 16-31 at +2. */
#define VR41XX_GIUIOSEL 0x0b000100   /* direction, 1 = output */
#define VR41XX_GIUINTSTAT 0x0b000108 /* held edges, write 1 to clear */
#define VR41XX_GIUINTEN 0x0b00010c   /* interrupt enable */
#define VR41XX_GIUINTHTSEL 0x0b000118 /* hold select */

/* Real-time clock unit. */
#define VR41XX_ETIME 0x0b0000c0      /* elapsed time, 3 x 16 bits, 32768 Hz */
#define VR41XX_ECMP 0x0b0000c8       /* alarm compare, same layout */
#define VR41XX_RTCL1 0x0b0000d0      /* tick timer period, low and high */
#define VR41XX_RTCL1CNT 0x0b0000d4   /* tick timer countdown, low half */
#define VR41XX_RTCINT 0x0b0001de     /* timer status, write 1 to clear */
#define VR41XX_RTCINT_ALARM 0x1
#define VR41XX_RTCINT_TICK 0x2
#define VR41XX_RTCINT_LONG2 0x4

#define VR41XX_RTC_HZ 32768

#ifdef TAMRO_HOST_TEST
/* The host tests back these with a register file of their own. */
u16 vr41xx_read16(unsigned long pa);
void vr41xx_write16(unsigned long pa, u16 value);
#else
static inline u16 vr41xx_read16(unsigned long pa)
{
    return *(volatile u16*)(0xa0000000UL + pa);
}

static inline void vr41xx_write16(unsigned long pa, u16 value)
{
    *(volatile u16*)(0xa0000000UL + pa) = value;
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
