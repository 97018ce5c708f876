/* The real-time clock device (misc minor 135): its broken-down time record
 * and requests, and the word a read returns. Shared by the kernel (C++) and
 * the user library (C); plain C. */
#ifndef _ABI_RTC_H
#define _ABI_RTC_H

#define RTC_MINOR 135

/* 36 bytes. Months count from 0, days of the month from 1, years from
 * 1900; day of week 1 = Sunday ... 7 = Saturday; day of year 1 = 1 January. */
struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

#define RTC_AIE_ON 0x20007001     /* alarm interrupt on */
#define RTC_AIE_OFF 0x20007002
#define RTC_PIE_ON 0x20007005     /* periodic interrupt on; above 64 Hz privileged */
#define RTC_PIE_OFF 0x20007006
#define RTC_ALM_SET 0x80247007    /* struct rtc_time in */
#define RTC_ALM_READ 0x40247008   /* struct rtc_time out */
#define RTC_RD_TIME 0x40247009    /* struct rtc_time out */
#define RTC_SET_TIME 0x8024700A   /* struct rtc_time in; privileged */
#define RTC_IRQP_READ 0x4004700B  /* unsigned long out: periodic rate in Hz */
#define RTC_IRQP_SET 0x8004700C   /* the rate in Hz as the argument */
#define RTC_EPOCH_READ 0x4004700D /* unsigned long out */
#define RTC_EPOCH_SET 0x8004700E  /* the year as the argument; privileged */

/* read: one 32-bit word, the interrupts since the last read in bits 8-31
 * and the sources of the latest in bits 0-7. */
#define RTC_AF 0x01 /* alarm */
#define RTC_PF 0x04 /* periodic */
#define RTC_COUNT(word) ((word) >> 8)

#endif
