/* Descriptor helpers of the t_* test programs, apart from the reporting
 * every program links: only the programs that call them carry them. */
#include <abi/fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

void test_keep_low_fds(void)
{
    long fd;
    do
        fd = open((long)"/", O_RDONLY, 0);
    while (fd >= 0 && fd < 2);
    CHECK(fd >= 2);
}

unsigned long test_best_write_read(int wfd, int rfd, const void* out, void* in, long size, int rounds)
{
    unsigned long best = ~0UL;
    for (int r = 0; r < rounds; r++) {
        unsigned long t = test_clock();
        write(wfd, out, (size_t)size);
        read(rfd, in, (size_t)size);
        t = test_clock_since(t);
        if (t < best)
            best = t;
    }
    return best;
}
