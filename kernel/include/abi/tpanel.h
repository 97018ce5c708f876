/* The touch panel device "vr41xxtpanel" (misc minor 11): the 12-byte
 * record a read gives per entry and the timing requests. Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_TPANEL_H
#define _ABI_TPANEL_H

#define TPANEL_MINOR 11

/* Six little-endian 16-bit values. The samples are raw 10-bit values;
 * which of them is which coordinate is the panel's business. */
struct tpanel_record {
    unsigned short status;
    unsigned short sample1;
    unsigned short sample0;
    unsigned short sample3;
    unsigned short sample2;
    unsigned short aux;
};
#define TPANEL_RECORD_SIZE 12

#define TPANEL_ST_SAMPLE 0x8000   /* a sample; clear: a pen event */
#define TPANEL_ST_TOUCH 0x4000    /* a sample, or the pen went down */
#define TPANEL_ST_DROPPED 0x2000  /* entries were dropped before this one */
#define TPANEL_ST_RESTART 0x1000  /* first entry after the scan was restarted */
#define TPANEL_ST_DROP_COUNT 0x00ff /* samples dropped before this one, at most 255 */

/* Sample interval and stable time in microseconds; the unit counts in
 * steps of 30 (interval below 2048 steps, stable time below 64). */
struct tpanel_timing {
    unsigned int interval_us;
    unsigned int stable_us;
};
#define TPANEL_GET_TIMING 0x4008B000 /* struct tpanel_timing out */
#define TPANEL_SET_TIMING 0x8008B001 /* struct tpanel_timing in, the values set out */

#endif
