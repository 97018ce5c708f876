// Calibrated busy-wait delays.
#include <asm/delay.h>

extern "C" {

void udelay(unsigned long usecs)
{
    for (; usecs > 1000; usecs -= 1000)
        __delay(delay_loops(1000));
    __delay(delay_loops(usecs));
}

// A millisecond at a time keeps the product in delay_loops within 64 bits
// for any loops_per_sec.
void mdelay(unsigned long msecs)
{
    while (msecs--)
        __delay(delay_loops(1000));
}
}
