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

static unsigned long per_call(int sig)
{
    long pid = getpid();
    unsigned long best = ~0ul;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        for (int i = 0; i < BATCH; i++)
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
    printf("speed: kill(self, 0) %lu instructions; signal delivery and return, empty handler: "
           "old frame %lu, real-time frame %lu instructions (send included)\n",
           base, old_frame, rt_frame);
    CHECK(old_frame < 4000);
    CHECK(rt_frame < 5000);
    return test_result();
}
