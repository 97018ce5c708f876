/* Touch panel interface unit: control and status, the sample timing, and
 * two pages of four 10-bit samples with an auxiliary A/D value each. */
#ifndef _VR41XX_PIU_H
#define _VR41XX_PIU_H

#define VR41XX_PIUCNT 0x0b000122  /* control; bit 13 reads the pen */
#define VR41XX_PIUINT 0x0b000124  /* interrupt status, write 1 to clear */
#define VR41XX_PIUSIVL 0x0b000126 /* sample interval, 30 us units */
#define VR41XX_PIUSTBL 0x0b000128 /* stable time, 30 us units */
#define VR41XX_PIUPB(page, n) (0x0b0002a0 + 8 * (page) + 2 * (n)) /* sample n (0-3) of a page */
#define VR41XX_PIUAB(page) (0x0b0002bc + 2 * (page))             /* auxiliary value of a page */

/* Control bits and the values the driver writes. */
#define PIUCNT_PWR 0x0002        /* powered (standby with nothing else) */
#define PIUCNT_SEQEN 0x0004      /* sequencer running */
#define PIUCNT_SCANTYPE 0x0020
#define PIUCNT_SCANSTART 0x0040  /* start a series now */
#define PIUCNT_ATSTART 0x0100    /* start a series at the next touch */
#define PIUCNT_ATSTOP 0x0200     /* end it when the pen lifts */
#define PIUCNT_PENSTC 0x2000     /* pen touching */
#define PIUCNT_STANDBY PIUCNT_PWR
#define PIUCNT_AUTO_IDLE (PIUCNT_ATSTOP | PIUCNT_ATSTART | PIUCNT_SCANTYPE | PIUCNT_PWR) /* 0x0322 */
#define PIUCNT_AUTO (PIUCNT_AUTO_IDLE | PIUCNT_SEQEN)                                     /* 0x0326 */
#define PIUCNT_STOPPED (PIUCNT_SCANTYPE | PIUCNT_PWR)                                    /* 0x0022 */
#define PIUCNT_NOW_IDLE (PIUCNT_SCANSTART | PIUCNT_SCANTYPE | PIUCNT_PWR)               /* 0x0062 */
#define PIUCNT_NOW (PIUCNT_NOW_IDLE | PIUCNT_SEQEN)                                       /* 0x0066 */

/* Status sources. */
#define PIUINT_PENCHG 0x0001  /* pen state changed */
#define PIUINT_DLOST 0x0004   /* a sample was lost: the scan stopped */
#define PIUINT_PAGE0 0x0008   /* page 0 ready */
#define PIUINT_PAGE1 0x0010   /* page 1 ready */
#define PIUINT_ADP 0x0020     /* A/D port scan done */
#define PIUINT_CMD 0x0040     /* command scan done */
#define PIUINT_OVP 0x8000     /* page 0 overwritten */
#define PIUINT_PAGES (PIUINT_PAGE0 | PIUINT_PAGE1)
#define PIUINT_SCAN (PIUINT_DLOST | PIUINT_PAGES)
#define PIUINT_USED (PIUINT_OVP | PIUINT_CMD | PIUINT_ADP | PIUINT_SCAN | PIUINT_PENCHG) /* 0x807D */
#define PIUINT_MASK_ALL 0x007d /* the sub-mask of every source used */

#define PIU_SAMPLE_BITS 0x03ff

#endif
