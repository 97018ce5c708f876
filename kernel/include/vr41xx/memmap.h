/* Physical address map of the VR41xx and this board. Plain constants, no
 * dependencies: the emulator may share them. The kernel reaches all of it
 * uncached through KSEG1 (0xA0000000 + physical). */
#ifndef _VR41XX_MEMMAP_H
#define _VR41XX_MEMMAP_H

#define VR41XX_UNIT_BASE 0x0b000000  /* on-chip units, 16-bit registers */
#define VR41XX_IOPORT_BASE 0x14000000 /* I/O ports: base + port number */
#define VR41XX_IOMEM_BASE 0x10000000  /* I/O memory (PC Card windows) */
#define VR41XX_RESET_VECTOR 0x1fc00000 /* where the processor starts */

#endif
