// Speed in emulated instructions for the suites: the least count of
// several runs of fn with interrupts off, less the cost of reading the
// clock. Count runs at half the instruction rate.
#ifndef _KTEST_SPEED_H
#define _KTEST_SPEED_H
#include <asm/irqflags.h>
#include <asm/mipsregs.h>

template <typename Fn>
unsigned long ktest_best_of(Fn fn, int rounds = 8)
{
    unsigned long best = ~0UL;
    for (int round = 0; round < rounds; round++) {
        unsigned long flags = local_irq_save();
        unsigned long c0 = read_c0_count();
        unsigned long c1 = read_c0_count();
        fn();
        unsigned long c2 = read_c0_count();
        local_irq_restore(flags);
        unsigned long n = ((c2 - c1) - (c1 - c0)) * 2;
        if (n < best)
            best = n;
    }
    return best;
}

#endif
