// The real-time clock device's periodic rate as the unit's period
// register holds it: round(32768 / f) counts in the low half, 0 in the
// high half, and a refused rate leaves the register as it was.
#include <abi/rtc.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <ktest_misc.h>
#include <vr41xx/rtc.h>

KTEST(rtc_periodic_rate_programs_the_period)
{
    ktest_misc_file rtc(RTC_MINOR);
    KEXPECT_EQ(rtc.error, 0);
    static const struct {
        unsigned long hz;
        int result;
        u16 period; // what the register holds afterwards
    } cases[] = {
        {2, 0, 16384}, {64, 0, 512},    {100, 0, 328},      {1024, 0, 32},        {7281, 0, 5},  {3, 0, 10923},
        {1, 0, 32768}, {0, -22, 32768}, {7282, -22, 32768}, {100000, -22, 32768}, {1000, 0, 33}, {7282, -22, 33},
    };
    for (const auto& c : cases) {
        vr41xx_write16(VR41XX_RTCL2 + VR41XX_RTC_HIGH, 0x55);
        KEXPECT_EQ(rtc.ioctl(RTC_IRQP_SET, (void*)c.hz), c.result);
        KEXPECT_EQ(vr41xx_read16(VR41XX_RTCL2), c.period);
        KEXPECT_EQ(vr41xx_read16(VR41XX_RTCL2 + VR41XX_RTC_HIGH), c.result ? 0x55 : 0);
        vr41xx_write16(VR41XX_RTCL2 + VR41XX_RTC_HIGH, 0);
    }
    unsigned long f = 0;
    KEXPECT_EQ(rtc.ioctl(RTC_IRQP_READ, &f), 0);
    KEXPECT_EQ(f, 1000UL);
    KEXPECT_EQ(rtc.ioctl(RTC_IRQP_SET, (void*)1024), 0);
}
