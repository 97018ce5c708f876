/* Keyboard interface unit: six data registers with one bit per key of the
 * matrix (bit b of register r set while key 16 * r + b is down), the scan
 * control and timing registers and the write-1-to-clear status. */
#ifndef _VR41XX_KIU_H
#define _VR41XX_KIU_H

#define VR41XX_KIUDAT0 0x0b000180  /* data registers 0-5, 2 bytes apart */
#define VR41XX_KIU_DATA_REGS 6
#define VR41XX_KIUSCANREP 0x0b000190 /* scan control */
#define VR41XX_KIUSCANS 0x0b000192   /* scan state */
#define VR41XX_KIUWKS 0x0b000194     /* scan settle times */
#define VR41XX_KIUWKI 0x0b000196     /* wait between scans */
#define VR41XX_KIUINT 0x0b000198     /* interrupt status */
#define VR41XX_KIURST 0x0b00019a     /* unit reset */
#define VR41XX_KIUGPEN 0x0b00019c    /* scan lines given to GPIO */
#define VR41XX_KIUSCANLINE 0x0b00019e /* scan line configuration */

/* Scan control: keys enabled, one empty scan before auto-stop, auto-stop,
 * auto-start on a key. */
#define KIUSCANREP_KEYEN 0x8000
#define KIUSCANREP_STPREP(n) ((n) << 4)
#define KIUSCANREP_SCANSTP 0x0008
#define KIUSCANREP_SCANSTART 0x0004
#define KIUSCANREP_ATSTP 0x0002
#define KIUSCANREP_ATSCAN 0x0001
#define KIUSCANREP_BOOT (KIUSCANREP_KEYEN | KIUSCANREP_STPREP(1) | KIUSCANREP_ATSTP | KIUSCANREP_ATSCAN)

#define KIUWKS_BOOT 0x2108      /* the three settle times: 8 counts each */
#define KIUWKI_BOOT 0x01c2      /* 450 counts between scans */
#define KIUSCANLINE_BOOT 2      /* the board's matrix */

/* Status bits; a pending bit is cleared by writing it back. */
#define KIUINT_SCANINT 0x1  /* a key started a series of scans */
#define KIUINT_KDATRDY 0x2  /* scan data ready */
#define KIUINT_KDATLOST 0x4 /* a scan's data was overwritten unread */
#define KIUINT_ALL (KIUINT_SCANINT | KIUINT_KDATRDY | KIUINT_KDATLOST)

#define KIURST_RESET 0x1

#endif
