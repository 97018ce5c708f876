/* Bus control unit: the chip's revision and its clock dividers. */
#ifndef _VR41XX_BCU_H
#define _VR41XX_BCU_H

#define VR41XX_BCU_REVISION 0x0b000010
#define BCUREVISION_PRODUCT 0xf000 /* product code */
#define BCUREVISION_PRODUCT_2 0x2000
#define BCUREVISION_PRODUCT_3 0x3000

#define VR41XX_BCU_CLKSPEED 0x0b000014
#define CLKSPEED_CORE_DIV 0x001f  /* processor clock = 18.432 MHz * 64 / this */
#define CLKSPEED_BUS_SHIFT 12     /* product 3: the bus divisor in bits 12-15 */
#define CLKSPEED_BUS_CODE 0xe000  /* product 2: a code for the bus divisor */
#define CLKSPEED_BUS_DIV2 0x6000
#define CLKSPEED_BUS_DIV3 0xa000
#define CLKSPEED_BUS_DIV4 0xc000

#endif
