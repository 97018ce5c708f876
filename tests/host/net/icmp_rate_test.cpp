// ICMP's per-route token bucket from a table: a new route's first use
// fills it from the ticks since boot up to a burst of six messages, each
// message takes one interval's worth, idle ticks refill it, and an
// interval of 0 never refuses.
#include <gtest/gtest.h>

#include "tests/host/seam/seam.h"
#include <tamro/icmp.h>

extern "C" {
unsigned int local_irq_count, local_bh_count;
}

namespace {

struct Step {
    unsigned long now;
    int allowed; // of the messages asked for at that tick
    int asked;
};

struct Case {
    const char* what;
    int interval;
    Step steps[4];
};

const Case cases[] = {
    {"ten port-unreachables in one tick: six go, then one a second",
     100,
     {{5000, 6, 10}, {5100, 1, 3}, {5150, 0, 2}, {5250, 1, 1}}},
    {"soon after boot the bucket holds only the ticks so far", 100, {{250, 2, 5}, {300, 1, 2}, {350, 0, 1}, {450, 1, 1}}},
    {"a long idle time refills no more than the burst", 100, {{900, 6, 6}, {100000, 6, 9}, {0, 0, 0}, {0, 0, 0}}},
    {"an interval of 0 never refuses", 0, {{10, 50, 50}, {10, 50, 50}, {0, 0, 0}, {0, 0, 0}}},
};

TEST(IcmpRate, TokenBucketFromATable)
{
    for (const Case& c : cases) {
        dst_entry d{};
        for (const Step& s : c.steps) {
            if (!s.asked)
                break;
            int allowed = 0;
            for (int i = 0; i < s.asked; i++)
                allowed += icmp_rate_take(&d, c.interval, s.now);
            EXPECT_EQ(allowed, s.allowed) << c.what << " at tick " << s.now;
        }
    }
}

} // namespace
