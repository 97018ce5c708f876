/* Power management unit. */
#ifndef _VR41XX_PMU_H
#define _VR41XX_PMU_H

#define VR41XX_PMUINT 0x0b0000a0 /* interrupt status, write 1 to acknowledge */
#define PMUINT_POWERSW (1 << 0)  /* the power switch was pressed */

#endif
