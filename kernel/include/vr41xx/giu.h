/* General-purpose I/O unit: 32 pins. Each register covers pins 0-15; the
 * same register for pins 16-31 follows at + VR41XX_GIU_HIGH. */
#ifndef _VR41XX_GIU_H
#define _VR41XX_GIU_H

#define VR41XX_GIU_HIGH 2

#define VR41XX_GIUIOSEL 0x0b000100    /* direction, 1 = output */
#define VR41XX_GIUPIOD 0x0b000104     /* input levels */
#define VR41XX_GIUINTSTAT 0x0b000108  /* held edges, write 1 to clear */
#define VR41XX_GIUINTEN 0x0b00010c    /* interrupt enable */
#define VR41XX_GIUINTTYP 0x0b000110   /* 1 = edge, 0 = level triggered */
#define VR41XX_GIUINTALSEL 0x0b000114 /* active level, 1 = high */
#define VR41XX_GIUINTHTSEL 0x0b000118 /* 1 = an edge is held until cleared */

#define GIU_PIN_BIT(pin) (1u << ((pin) & 15))
#define GIU_PIN_HALF(pin) ((pin) < 16 ? 0 : VR41XX_GIU_HIGH)

#endif
