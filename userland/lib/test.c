/* Reporting of the t_* test programs. */
#include <abi/wait.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

/* Raised by each reported failure; run_as_user turns its child's count into an exit status. */
int test_failures;

void test_fail(const char* file, int line, const char* what)
{
    test_failures++;
    printf("FAIL %s:%d: %s\n", file, line, what);
}

void test_fail_values(const char* file, int line, const char* what, long a, long b)
{
    test_failures++;
    printf("FAIL %s:%d: %s: %ld (0x%lx) and %ld (0x%lx)\n", file, line, what, a, a, b, b);
}

void test_exit(void)
{
    _exit(test_result());
}

void expect_signal(int sig)
{
    printf("expect signal %d\n", sig);
}

/* The count is the result of a zero-length write to TEST_CLOCK_FD. */
static unsigned long clock_read(void)
{
    return (unsigned long)__syscall(SYS_write, TEST_CLOCK_FD, 0, 0, 0, 0, 0);
}

/* What one read of the clock adds between two counts: the least of a few
 * back-to-back pairs (a tick may land in one), measured before the first
 * count a program takes, so that no measurement holds it. */
static unsigned long clock_cost = ~0UL;

unsigned long test_clock_cost(void)
{
    /* All ones stands for not yet measured, so the pairs are timed once per program. */
    if (clock_cost == ~0UL) {
        unsigned long best = ~0UL;
        for (int i = 0; i < 8; i++) {
            unsigned long a = clock_read();
            /* The mask keeps the difference right when the 30-bit count wraps: from 0x3ffffff0 to
               0x10 gives 0x20. An interval must stay below 2^30 counts. */
            unsigned long d = (clock_read() - a) & 0x3fffffffUL;
            if (d < best)
                best = d;
        }
        clock_cost = best;
    }
    return clock_cost;
}

unsigned long test_clock(void)
{
    (void)test_clock_cost();
    return clock_read();
}

unsigned long test_clock_since(unsigned long start)
{
    /* The clock is read before the cost is asked for, so that a first measurement of the cost does
       not fall into the interval. */
    unsigned long d = (clock_read() - start) & 0x3fffffffUL;
    unsigned long cost = test_clock_cost();
    /* A reading below the usual cost gives 0 rather than wrapping to a huge number. */
    return d > cost ? d - cost : 0;
}

/* Runs fn in a child as user 1000, group 100, so the parent keeps its rights. Changes fn makes to
   memory are lost; only the exit status comes back, and a bad one counts as a failure here. */
void run_as_user(void (*fn)(void))
{
    int pid = fork();
    if (pid == 0) {
        /* The group goes first: once the user is 1000 the right to change it is gone. */
        if (setgid(100) != 0 || setuid(1000) != 0)
            _exit(2);
        /* The child inherits the parent's count, and earlier failures must not be taken for fn's. */
        test_failures = 0;
        fn();
        _exit(test_failures ? 1 : 0);
    }
    /* -1 does not read as a normal exit, so a failed waitpid fails the checks below too. */
    int status = -1;
    CHECK_EQ(waitpid(pid, (long)&status, 0), pid);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
}

/* Writes 1024 sectors, 512 KB, from the descriptor's current offset. Sector 0 is the boot sector,
   the two FATs start at 1 and 4, the 80 root entries fill sectors 7 to 11, and the clusters begin
   at 12. */
void make_fat12_volume(long fd)
{
    static unsigned char sec[512];
    for (int s = 0; s < 1024; s++) {
        memset(sec, 0, sizeof sec);
        if (s == 0) {
            static const unsigned char head[] = {0xEB, 0x3C, 0x90, 'T', 'A', 'M', 'R', 'O', ' ', ' ', ' ',
                                                 0x00, 0x02, /* 512-byte sectors */
                                                 2,          /* sectors per cluster */
                                                 1, 0,       /* reserved */
                                                 2,          /* FATs */
                                                 80, 0,      /* root entries */
                                                 0x00, 0x04, /* 1024 sectors */
                                                 0xF8, 3, 0, /* media, sectors per FAT */
                                                 32, 0, 2, 0};
            memcpy(sec, head, sizeof head);
            sec[510] = 0x55;
            sec[511] = 0xAA;
        } else if (s == 1 || s == 4) {
            /* Entries are 12 bits wide, so F8 FF FF holds 0xFF8, with the media byte 0xF8 in its
               low bits, and 0xFFF. */
            sec[0] = 0xF8; /* entries 0 and 1 */
            sec[1] = 0xFF;
            sec[2] = 0xFF;
        }
        CHECK_EQ(write(fd, sec, sizeof sec), 512);
    }
}

/* Returns the device's open descriptor, which the caller keeps for fat12_ram_release. */
long fat12_ram_mount(const char* node, int minor, const char* dir, const char* options)
{
    CHECK_EQ(mknod((long)node, 060600, (1 << 8) | minor), 0);
    long dev = open((long)node, 2 /* O_RDWR */, 0);
    CHECK(dev >= 0);
    make_fat12_volume(dev);
    /* The volume must be written out before the mount reads it from the device. */
    CHECK_EQ(fsync(dev), 0);
    CHECK_EQ(mkdir((long)dir, 0755), 0);
    CHECK_EQ(mount((long)node, (long)dir, (long)"vfat", 0xC0ED0000, (long)options), 0);
    return dev;
}

void fat12_ram_release(long dev, const char* node, const char* dir)
{
    /* Unmounted before the flush, which discards the contents the mounted volume would still need. */
    CHECK_EQ(umount((long)dir), 0);
    CHECK_EQ(rmdir((long)dir), 0);
    CHECK_EQ(ioctl(dev, 0x20001261, 0), 0); /* BLKFLSBUF: the disk's memory back */
    CHECK_EQ(close(dev, 0, 0), 0);
    CHECK_EQ(unlink((long)node), 0);
}
