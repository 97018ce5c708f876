/* Speed of the name and lock calls as a program sees them, in emulated
 * instructions (the clock is read through the launcher), best of several
 * batches: access() of a cached four-component path and of one component
 * (their difference is the walk's cost of three components), and an
 * F_SETLK + F_UNLCK pair on an unlocked file. Printed as "speed: ..." lines. */
#include <tamro_fcntl.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define ROUNDS 5
#define BATCH 20

static unsigned long best_per_call(long (*fn)(void))
{
    unsigned long best = ~0ul;
    for (int r = 0; r < ROUNDS; r++) {
        unsigned long t = test_clock();
        for (int i = 0; i < BATCH; i++)
            fn();
        unsigned long d = test_clock_since(t) / BATCH;
        if (d < best)
            best = d;
    }
    return best;
}

static long access_four(void)
{
    return access(P("/ts1/ts2/ts3/ts4"), 0);
}

static long access_one(void)
{
    return access(P("/ts1"), 0);
}

static long lock_fd = -1;

static long lock_unlock(void)
{
    lock_range(lock_fd, F_SETLK, F_WRLCK, 0, 100);
    return lock_range(lock_fd, F_SETLK, F_UNLCK, 0, 100);
}

int main(void)
{
    CHECK_EQ(mkdir(P("/ts1"), 0755), 0);
    CHECK_EQ(mkdir(P("/ts1/ts2"), 0755), 0);
    CHECK_EQ(mkdir(P("/ts1/ts2/ts3"), 0755), 0);
    lock_fd = open(P("/ts1/ts2/ts3/ts4"), O_CREAT | O_RDWR, 0644);
    CHECK(lock_fd >= 0);
    CHECK_EQ(access_four(), 0);
    CHECK_EQ(lock_unlock(), 0);

    unsigned long four = best_per_call(access_four);
    unsigned long one = best_per_call(access_one);
    unsigned long lock = best_per_call(lock_unlock);
    printf("speed: access() of a cached four-component path %lu instructions, of one component %lu "
           "(%lu per further component)\n",
           four, one, (four - one) / 3);
    printf("speed: fcntl F_SETLK + F_UNLCK of 100 bytes on an unlocked file %lu instructions\n", lock);
    CHECK((four - one) / 3 < 400);
    CHECK(lock < 4000);
    return test_result();
}
