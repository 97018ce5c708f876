/* Real-time clock unit, counting a 32768 Hz crystal. The 48-bit values are
 * three 16-bit registers, low part first; counting registers are read
 * until two reads agree. */
#ifndef _VR41XX_RTC_H
#define _VR41XX_RTC_H

#define VR41XX_RTC_HZ 32768

#define VR41XX_ETIME 0x0b0000c0    /* elapsed time, bits 0-15, 16-31, 32-47 */
#define VR41XX_ECMP 0x0b0000c8     /* alarm compare, same layout */
#define VR41XX_RTCL1 0x0b0000d0    /* tick timer period, low and high */
#define VR41XX_RTCL1CNT 0x0b0000d4 /* tick timer countdown, low half */
#define VR41XX_RTCL2 0x0b0000d8    /* periodic timer period, low and high */
#define VR41XX_RTC_HIGH 2          /* offset of a period's high half */

#define VR41XX_RTCINT 0x0b0001de   /* timer status, write 1 to clear */
#define VR41XX_RTCINT_ALARM 0x1    /* elapsed time reached the compare */
#define VR41XX_RTCINT_TICK 0x2     /* tick timer ran out */
#define VR41XX_RTCINT_LONG2 0x4    /* periodic timer ran out */

/* The seconds of a 48-bit count: count / 32768, from its three parts. */
#define VR41XX_ETIME_SECONDS(hi, mid, lo) \
    (((unsigned long)(hi) << 17) | ((unsigned long)(mid) << 1) | ((unsigned long)(lo) >> 15))

#endif
