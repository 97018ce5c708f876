/* DMA control unit: the controller and sequencer enables and the mask of
 * channels allowed to run. */
#ifndef _VR41XX_DCU_H
#define _VR41XX_DCU_H

#define VR41XX_DMARST 0x0b000040 /* controller */
#define DMARST_ENABLE 0x1
#define VR41XX_DMASEN 0x0b000044 /* sequencer */
#define DMASEN_ENABLE 0x1
#define VR41XX_DMAMSK 0x0b000046 /* channels allowed to run */
#define DMAMSK_AIU_OUT 0x4       /* audio output */

#endif
