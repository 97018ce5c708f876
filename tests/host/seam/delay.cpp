// udelay and mdelay, counted rather than spent.
#include "seam.h"

#include <asm/delay.h>

extern "C" {
unsigned long loops_per_sec = 1000000;

void udelay(unsigned long usecs)
{
    seam::delay_us += usecs;
}

void mdelay(unsigned long msecs)
{
    seam::delay_us += msecs * 1000;
}
}
