/* Speed: a signal sent to oneself, delivered to an empty handler and
 * returned from, on the old and the real-time frame, in emulated
 * instructions. The kill call itself is measured apart (with signal 0,
 * which only checks) and taken off. */
#include <tamro_signal.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define BATCH 32
#define ROUNDS 6

static void empty(int sig) {}

/* sig < 0: getpid instead, the cheapest call, as a yardstick. */
static unsigned long per_call(int sig)
{
    long pid = getpid();
    unsigned long best = ~0ul;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        for (int i = 0; i < BATCH; i++)
            if (sig < 0)
                getpid();
            else
                kill(pid, sig);
        unsigned long d = test_clock_since(t) / BATCH;
        if (d < best)
            best = d;
    }
    return best;
}

int main(void)
{
    unsigned long base = per_call(0);
    CHECK_EQ(set_handler(SIGUSR1, empty, 0), 0);
    unsigned long old_frame = per_call(SIGUSR1) - base;
    CHECK_EQ(set_handler(SIGUSR1, empty, SA_SIGINFO), 0);
    unsigned long rt_frame = per_call(SIGUSR1) - base;
    printf("speed: kill(self, 0) %lu instructions (getpid %lu); signal delivery and return, empty handler: "
           "old frame %lu, real-time frame %lu instructions (send included); the test clock's own read %lu, "
           "taken out of every figure\n",
           base, per_call(-1), old_frame, rt_frame, test_clock_cost());
    CHECK(old_frame < 4000);
    CHECK(rt_frame < 5000);
    return test_result();
}
