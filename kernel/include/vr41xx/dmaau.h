/* DMA address unit: per channel, the base address of the next page and the
 * current address, each as a low half (bits 0-15) and a high half (bits
 * 16-24). Twenty-five bits reach the first 32 MB of memory only. */
#ifndef _VR41XX_DMAAU_H
#define _VR41XX_DMAAU_H

#define VR41XX_AIUOBAL 0x0b000028 /* audio output: base address, low half */
#define VR41XX_AIUOBAH 0x0b00002a /* audio output: base address, high half */
#define VR41XX_AIUOAL 0x0b00002c  /* audio output: current address, low half */
#define VR41XX_AIUOAH 0x0b00002e  /* audio output: current address, high half */
#define DMAAU_HIGH_MASK 0x1ff     /* the high half's bits */
#define DMAAU_REACH 0x02000000    /* first byte out of reach (32 MB) */

#endif
