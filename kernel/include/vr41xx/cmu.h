/* Clock mask unit: one register gating the clocks of several units. Each
 * driver sets and clears only its own bits. */
#ifndef _VR41XX_CMU_H
#define _VR41XX_CMU_H

#define VR41XX_CMUCLKMSK 0x0b000060
#define CMUCLKMSK_PIU 0x0001 /* touch panel */
#define CMUCLKMSK_AIU 0x0004 /* audio */
#define CMUCLKMSK_KIU 0x0008 /* keyboard */
#define CMUCLKMSK_SIU 0x0102 /* serial: both bits */

#endif
