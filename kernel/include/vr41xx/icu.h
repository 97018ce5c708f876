/* Interrupt control unit: one processor line (IP2) with two levels of
 * status and mask registers behind it, per-unit sub-masks, and the GPIO
 * pins as the unit sees them. Mask bits are 1 = enabled. */
#ifndef _VR41XX_ICU_H
#define _VR41XX_ICU_H

#define VR41XX_SYSINT1 0x0b000080  /* level-1 status */
#define VR41XX_GIUINTL 0x0b000088  /* GPIO pins 0-15 pending */
#define VR41XX_MSYSINT1 0x0b00008c /* level-1 mask */
#define VR41XX_MPIUINT 0x0b00008e  /* touch panel sub-mask */
#define VR41XX_MAIUINT 0x0b000090  /* audio sub-mask */
#define VR41XX_MKIUINT 0x0b000092  /* keyboard sub-mask */
#define VR41XX_MGIUINTL 0x0b000094 /* GPIO pins 0-15 mask */
#define VR41XX_MDSIUINT 0x0b000096 /* debug serial sub-mask */
#define VR41XX_SYSINT2 0x0b000200  /* level-2 status */
#define VR41XX_GIUINTH 0x0b000202  /* GPIO pins 16-31 pending */
#define VR41XX_MSYSINT2 0x0b000206 /* level-2 mask */
#define VR41XX_MGIUINTH 0x0b000208 /* GPIO pins 16-31 mask */
#define VR41XX_MFIRINT 0x0b00020a  /* infrared sub-mask */

/* Level-1 status and mask bits. */
#define SYSINT1_POWER (1 << 1)  /* power switch */
#define SYSINT1_RSV2 (1 << 2)   /* never delivered */
#define SYSINT1_ETIMER (1 << 3) /* RTC alarm */
#define SYSINT1_PIU (1 << 5)    /* touch panel */
#define SYSINT1_AIU (1 << 6)    /* audio */
#define SYSINT1_KIU (1 << 7)    /* keyboard */
#define SYSINT1_GIU (1 << 8)    /* summary of the GPIO pins */
#define SYSINT1_SIU (1 << 9)    /* serial */
#define SYSINT1_BELOW_GIU (SYSINT1_GIU - 1)

/* Level-2 status and mask bits. */
#define SYSINT2_RSV0 (1 << 0) /* never delivered */
#define SYSINT2_RSV2 (1 << 2) /* never delivered */

#endif
