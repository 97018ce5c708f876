/* /dev/random and /dev/urandom through nodes of the test root: reads
 * limited by the estimate, blocking until entropy arrives, the requests
 * with their capability rule and bad pointers, poll, writes that mix
 * without credit; the cost of 100 bytes of /dev/urandom. */
#include <abi/mman.h>
#include <abi/poll.h>
#include <abi/random.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

/* Drives the random devices through three descriptors that main() opens once and the test
   functions share. Most checks first put the entropy estimate at a known number of bits with
   set_estimate(), then compare a byte count, poll mask or error with what that number allows. The
   estimate is one value behind both nodes, so each function sets its own start instead of relying
   on the one before. */
#define P(s) ((long)(s))
#define DEV(minor) ((1 << 8) | (minor))

/* Folds a failed call into -errno, so a single CHECK_EQ covers both the result and the error code. */
static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static long rnd, nb, urnd;
static unsigned char buf[400];

static int estimate(void)
{
    int n = -1;
    CHECK_EQ(ioctl(rnd, RNDGETENTCNT, P(&n)), 0);
    return n;
}

/* RNDADDTOENTCNT adds to the current estimate, so it is zeroed first to make the result absolute. */
static void set_estimate(int bits)
{
    CHECK_EQ(ioctl(rnd, RNDZAPENTCNT, 0), 0);
    CHECK_EQ(ioctl(rnd, RNDADDTOENTCNT, P(&bits)), 0);
}

static short poll_bits(void)
{
    struct pollfd p = {(int)rnd, POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(P(&p), 1, 0), 1);
    return p.revents;
}

/* Argument of both pool requests. size counts 32-bit words for RNDGETPOOL but bytes for
   RNDADDENTROPY. */
static struct {
    int count, size;
    unsigned int words[1001];
} pool;

static void reads_by_estimate(void)
{
    set_estimate(20);
    CHECK_EQ(estimate(), 20);
    /* 20 bits cover two whole bytes; the 4 left over give none. */
    CHECK_EQ(read(rnd, buf, 100), 2);
    set_estimate(7);
    /* 7 bits make no whole byte. This needs the O_NONBLOCK descriptor, as rnd would sleep here. */
    CHECK_EQ(err_of(read(nb, buf, 100)), -EAGAIN);
    CHECK_EQ(read(nb, buf, 0), 0);
    set_estimate(4000);
    /* 4000 bits would cover 500 bytes, so 340 is a limit per read, not the estimate's. */
    CHECK_EQ(read(rnd, buf, 400), 340);
    set_estimate(800);
    CHECK_EQ(err_of(read(rnd, (void*)16, 10)), -EFAULT);

    /* Poll: readable from 8 bits, writable below 128. */
    CHECK_EQ(ioctl(rnd, RNDZAPENTCNT, 0), 0);
    CHECK_EQ(poll_bits(), POLLOUT);
    set_estimate(8);
    CHECK_EQ(poll_bits(), POLLIN | POLLOUT);
    set_estimate(128);
    CHECK_EQ(poll_bits(), POLLIN);
}

static void blocking_read(void)
{
    CHECK_EQ(ioctl(rnd, RNDZAPENTCNT, 0), 0);
    long pid = fork();
    if (pid == 0) {
        long n = read(rnd, buf, 50);
        /* The parent credits 80 bits, so the woken read returns 10 of the 50 bytes asked for. */
        _exit(n == 10 ? 0 : 1);
    }
    CHECK(pid > 0);
    /* 50 ms for the child to reach its read and fall asleep. */
    long ts[2] = {0, 50 * 1000 * 1000};
    CHECK_EQ(nanosleep(P(ts), 0), 0);
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 1 /* WNOHANG */), 0); /* still asleep */
    int bits = 80;
    CHECK_EQ(ioctl(rnd, RNDADDTOENTCNT, P(&bits)), 0);
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK_EQ(status, 0);
}

static void requests(void)
{
    CHECK_EQ(err_of(ioctl(rnd, RNDGETENTCNT, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(rnd, 0x5200, P(&pool))), -EINVAL);
    CHECK_EQ(err_of(ioctl(urnd, 0x40045299, P(&pool))), -EINVAL);

    set_estimate(100);
    pool.size = 1000;
    /* Marks the word just past the 128 expected, to show that asking for 1000 writes no further. */
    pool.words[128] = 0xdeadbeef;
    CHECK_EQ(ioctl(rnd, RNDGETPOOL, P(&pool)), 0);
    CHECK_EQ(pool.count, 100);
    CHECK_EQ(pool.size, 128);
    CHECK_EQ(pool.words[128], 0xdeadbeef);
    static unsigned int before[128];
    memcpy(before, pool.words, sizeof before);
    pool.size = -1;
    CHECK_EQ(err_of(ioctl(rnd, RNDGETPOOL, P(&pool))), -EINVAL);
    /* The refused call has still replaced -1 with the pool's size. */
    CHECK_EQ(pool.size, 128);
    CHECK_EQ(err_of(ioctl(rnd, RNDGETPOOL, 16)), -EFAULT);

    /* A write mixes without credit. */
    memset(buf, 0xa5, 150);
    CHECK_EQ(write(rnd, buf, 150), 150);
    CHECK_EQ(err_of(write(urnd, (void*)16, 10)), -EFAULT);
    pool.size = 128;
    CHECK_EQ(ioctl(rnd, RNDGETPOOL, P(&pool)), 0);
    CHECK_EQ(pool.count, 100);
    CHECK(memcmp(before, pool.words, sizeof before) != 0);

    /* RNDADDENTROPY: bytes and a credit, up to the pool's 4096 bits. */
    pool.count = 64;
    pool.size = 8;
    memcpy(pool.words, "entropy!", 8);
    CHECK_EQ(ioctl(urnd, RNDADDENTROPY, P(&pool)), 0);
    /* 100 bits from before plus the 64 credited; the plain write added nothing. */
    CHECK_EQ(estimate(), 164);
    pool.count = 5000;
    CHECK_EQ(ioctl(rnd, RNDADDENTROPY, P(&pool)), 0);
    /* 164 + 5000 would be 5164, held at 4096. */
    CHECK_EQ(estimate(), 4096);
    pool.count = -1;
    CHECK_EQ(err_of(ioctl(rnd, RNDADDENTROPY, P(&pool))), -EINVAL);
    CHECK_EQ(err_of(ioctl(rnd, RNDADDENTROPY, 16)), -EFAULT);
    int minus = -10000;
    CHECK_EQ(ioctl(rnd, RNDADDTOENTCNT, P(&minus)), 0);
    /* 4096 - 10000 is negative, held at 0. */
    CHECK_EQ(estimate(), 0);
    CHECK_EQ(ioctl(rnd, RNDCLEARPOOL, 0), 0);
    CHECK_EQ(estimate(), 0);
}

static void unprivileged(void)
{
    int n = -1;
    CHECK_EQ(ioctl(rnd, RNDGETENTCNT, P(&n)), 0);
    CHECK_EQ(err_of(ioctl(rnd, RNDZAPENTCNT, 0)), -EPERM);
    CHECK_EQ(err_of(ioctl(rnd, RNDADDTOENTCNT, P(&n))), -EPERM);
    CHECK_EQ(err_of(ioctl(urnd, RNDGETPOOL, P(&pool))), -EPERM);
    /* An unknown request gives EINVAL even without the capability, not EPERM. */
    CHECK_EQ(err_of(ioctl(rnd, 0x1234, 0)), -EINVAL);
    CHECK_EQ(write(urnd, "abc", 3), 3); /* anyone may stir the pool */
}

static void urandom(void)
{
    static unsigned char a[100], b[100];
    /* With the estimate at zero, /dev/urandom must still deliver full counts. */
    CHECK_EQ(ioctl(rnd, RNDZAPENTCNT, 0), 0);
    CHECK_EQ(read(urnd, a, 100), 100);
    CHECK_EQ(read(urnd, b, 100), 100);
    CHECK(memcmp(a, b, 100) != 0);
    CHECK_EQ(read(urnd, a, 0), 0);
    CHECK_EQ(err_of(read(urnd, (void*)16, 100)), -EFAULT);
    /* A buffer that ends in a hole gets what fits before it. */
    long area = mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area > 0);
    CHECK_EQ(munmap(area + 4096, 4096), 0);
    /* Starts 25 bytes before the unmapped page, so at most 25 of the 100 can be stored. */
    long fit = read(urnd, (void*)(area + 4096 - 25), 100);
    CHECK(fit >= 20 && fit <= 25); /* as far as the copy routine says it got */
    CHECK_EQ(err_of(read(urnd, (void*)(area + 4096), 100)), -EFAULT);

    unsigned long best = ~0UL;
    for (int i = 0; i < 4; i++) {
        unsigned long t = test_clock();
        read(urnd, a, 100);
        t = test_clock_since(t);
        if (t < best)
            best = t;
    }
    printf("read of 100 bytes from /dev/urandom: %lu instructions\n", best);
}

int main(void)
{
    long low;
    /* Fills descriptors up to 2 with the root directory, so the devices get higher ones; a failed
       open also ends the loop. */
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    CHECK_EQ(mknod(P("/random"), S_IFCHR | 0666, DEV(8)), 0);
    CHECK_EQ(mknod(P("/urandom"), S_IFCHR | 0666, DEV(9)), 0);
    rnd = open(P("/random"), O_RDWR, 0);
    nb = open(P("/random"), O_RDONLY | O_NONBLOCK, 0);
    urnd = open(P("/urandom"), O_RDWR, 0);
    CHECK(rnd > 2 && nb > 2 && urnd > 2);
    reads_by_estimate();
    blocking_read();
    requests();
    run_as_user(unprivileged);
    urandom();
    return test_result();
}
