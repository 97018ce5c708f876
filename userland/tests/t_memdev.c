/* The memory devices through nodes of the test root: null, zero and full,
 * physical memory up to the end of RAM, kernel memory across the end of
 * the direct mapping, the open rules (raw-I/O capability, absent minors),
 * bad and half-bad user buffers; the cost of a 4 KB read of /dev/zero. */
#include <abi/mman.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096L
#define DEV(minor) ((1 << 8) | (minor))

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static int all_bytes(const unsigned char* p, unsigned char c, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i] != c)
            return 0;
    return 1;
}

static long node(const char* path, int minor, int flags)
{
    CHECK_EQ(mknod(P(path), S_IFCHR | 0666, DEV(minor)), 0);
    return open(P(path), flags, 0);
}

/* A 64-bit seek; the new position, or the error. */
static long long seek64(long fd, unsigned long long pos)
{
    long long result = -1;
    long r = llseek(fd, (long)(pos >> 32), (long)pos, P(&result), 0);
    return r ? err_of(r) : result;
}

static unsigned char buf[3 * 4096];

static void null_full_and_absent(void)
{
    long null = node("/null", 3, O_RDWR), full = node("/full", 7, O_RDWR);
    CHECK(null >= 0 && full >= 0);
    CHECK_EQ(read(null, buf, 100), 0);
    CHECK_EQ(write(null, buf, 5000), 5000);
    CHECK_EQ(write(null, (void*)16, 5000), 5000); /* the data is never touched */
    CHECK_EQ(lseek(null, 1234, 0), 0);
    CHECK_EQ(lseek(null, 99, 2), 0);
    CHECK_EQ(err_of(write(full, buf, 10)), -ENOSPC);
    memset(buf, 0x33, 300);
    CHECK_EQ(read(full, buf, 300), 300);
    CHECK(all_bytes(buf, 0, 300));
    CHECK_EQ(lseek(full, 77, 0), 0);
    close_fd(null);
    close_fd(full);

    /* No port device, nothing past the table. */
    static const int absent[] = {0, 4, 6, 10, 200};
    static const char* names[] = {"/mem0", "/mem4", "/mem6", "/mem10", "/mem200"};
    for (unsigned i = 0; i < sizeof absent / sizeof absent[0]; i++)
        CHECK_EQ(err_of(node(names[i], absent[i], O_RDONLY)), -ENXIO);
}

static void zero(void)
{
    long fd = node("/zero", 5, O_RDWR);
    CHECK(fd >= 0);
    CHECK_EQ(read(fd, buf, 0), 0);
    memset(buf, 0x77, sizeof buf);
    CHECK_EQ(read(fd, buf + 1, 5000), 5000);
    CHECK(buf[0] == 0x77 && all_bytes(buf + 1, 0, 5000) && buf[5001] == 0x77);
    CHECK_EQ(err_of(read(fd, (void*)16, 100)), -EFAULT);
    CHECK_EQ(err_of(read(fd, (void*)0x80000000, 100)), -EFAULT);
    CHECK_EQ(write(fd, buf, 100), 100);

    /* 64 KB into private memory: mapped, not cleared, and still private. */
    long n = 16 * PAGE;
    long area = mmap(0, n + 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area > 0);
    unsigned char* a = (unsigned char*)area;
    memset(a, 0x55, n + 2 * PAGE);
    CHECK_EQ(read(fd, a + 100, n), n);
    CHECK(a[99] == 0x55 && all_bytes(a + 100, 0, n) && a[n + 100] == 0x55);
    a[PAGE * 3] = 9; /* a copy-on-write fault on the zero page */
    CHECK(a[PAGE * 3] == 9 && a[PAGE * 3 + 1] == 0 && a[PAGE * 4] == 0);
    CHECK(all_bytes(a + 5 * PAGE, 0, PAGE));

    /* A large read that runs into a hole ends there. */
    CHECK_EQ(munmap(area + 8 * PAGE, PAGE), 0);
    memset(a, 0x44, 8 * PAGE);
    CHECK_EQ(read(fd, a + 10, 12 * PAGE), 8 * PAGE - 10);
    CHECK(a[9] == 0x44 && all_bytes(a + 10, 0, 8 * PAGE - 10));
    CHECK_EQ(err_of(read(fd, a + 8 * PAGE, 5 * PAGE)), -EFAULT);
    /* A small one ends at the hole too, counting what it cleared. */
    memset(a, 0x44, 8 * PAGE);
    CHECK_EQ(read(fd, a + 8 * PAGE - 100, 1000), 100);
    CHECK(all_bytes(a + 8 * PAGE - 100, 0, 100));

    /* A shared area is cleared in place. */
    long shared = mmap(0, 6 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared > 0) {
        memset((void*)shared, 0x66, 6 * PAGE);
        CHECK_EQ(read(fd, (void*)shared, 5 * PAGE), 5 * PAGE);
        CHECK(all_bytes((unsigned char*)shared, 0, 5 * PAGE) && ((unsigned char*)shared)[5 * PAGE] == 0x66);
    }

    /* A private mapping of /dev/zero reads zeros and takes writes. */
    long m = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK(m > 0);
    CHECK(all_bytes((unsigned char*)m, 0, 2 * PAGE));
    ((unsigned char*)m)[PAGE] = 3;
    CHECK_EQ(((unsigned char*)m)[PAGE], 3);
    CHECK_EQ(err_of(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)), -EINVAL);

    /* Speed: one 4 KB read into a page already written. */
    memset(buf, 1, sizeof buf);
    unsigned long best = ~0UL;
    for (int i = 0; i < 5; i++) {
        unsigned long t = test_clock();
        read(fd, buf, PAGE);
        t = test_clock_since(t);
        if (t < best)
            best = t;
    }
    printf("read of 4096 bytes from /dev/zero: %lu instructions\n", best);
    /* And 64 KB into private memory already written, which is mapped. */
    long big = mmap(0, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(big > 0);
    best = ~0UL;
    for (int i = 0; i < 3; i++) {
        memset((void*)big, 1, 16 * PAGE);
        unsigned long t = test_clock();
        CHECK_EQ(read(fd, (void*)big, 16 * PAGE), 16 * PAGE);
        t = test_clock_since(t);
        if (t < best)
            best = t;
    }
    CHECK(all_bytes((unsigned char*)big, 0, 16 * PAGE));
    printf("read of 65536 bytes from /dev/zero into written private pages: %lu instructions\n", best);

    close_fd(fd);
}

static void physical_and_kernel(void)
{
    long mem = node("/mem", 1, O_RDWR), kmem = node("/kmem", 2, O_RDWR);
    CHECK(mem >= 0 && kmem >= 0);

    /* The end of RAM, found by reading: the first position that reads 0. */
    unsigned long lo = PAGE, hi = 0x20000000;
    while (hi - lo > 1) {
        unsigned long mid = lo + (hi - lo) / 2;
        CHECK_EQ(seek64(mem, mid), mid);
        if (read(mem, buf, 1) == 1)
            lo = mid;
        else
            hi = mid;
    }
    unsigned long end = hi;
    CHECK_EQ(end % PAGE, 0);
    CHECK_EQ(seek64(mem, end - 10), end - 10);
    CHECK_EQ(read(mem, buf, 100), 10);
    CHECK_EQ(read(mem, buf, 100), 0);
    CHECK_EQ(seek64(mem, 0x1ffffffffULL), 0x1ffffffffLL);
    CHECK_EQ(read(mem, buf, 100), 0);
    CHECK_EQ(write(mem, buf, 100), 0);
    CHECK_EQ(err_of(lseek(mem, 0, 2)), -EINVAL);
    CHECK_EQ(lseek(mem, 100, 0), 100);
    CHECK_EQ(lseek(mem, 50, 1), 150);

    /* The same bytes at a physical address and at its kernel address. */
    static unsigned char k[256];
    CHECK_EQ(seek64(mem, 0x2000), 0x2000);
    CHECK_EQ(read(mem, buf, 256), 256);
    CHECK_EQ(seek64(kmem, 0x80002000UL), 0x80002000LL);
    CHECK_EQ(read(kmem, k, 256), 256);
    CHECK(!memcmp(buf, k, 256));
    CHECK_EQ(seek64(mem, 0x2000), 0x2000);
    CHECK_EQ(err_of(read(mem, (void*)16, 256)), -EFAULT);
    CHECK_EQ(err_of(read(kmem, (void*)16, 16)), -EFAULT);

    /* A write through /dev/mem is seen through /dev/kmem and by the
     * program itself: in a page of its own, found in physical memory by a
     * marker made at run time (no copy of it lies page-aligned elsewhere). */
    static unsigned char own[2 * PAGE];
    unsigned char* page = (unsigned char*)(((unsigned long)own + PAGE - 1) & ~(PAGE - 1UL));
    unsigned long seed = (unsigned long)getpid() * 2654435761UL ^ (unsigned long)times(0);
    for (int i = 0; i < 16; i++)
        page[i] = (unsigned char)(seed >> (i % 4 * 8)) ^ (unsigned char)(0xA5 + 7 * i);
    unsigned long spot = 0;
    for (unsigned long p = 0; p < end && !spot; p += PAGE) {
        CHECK_EQ(seek64(mem, p), p);
        CHECK_EQ(read(mem, k, 16), 16);
        if (!memcmp(k, page, 16))
            spot = p;
    }
    CHECK(spot != 0);
    memcpy(buf, "memory devices!", 16);
    CHECK_EQ(seek64(mem, spot), spot);
    CHECK_EQ(write(mem, buf, 16), 16);
    CHECK(!memcmp(page, "memory devices!", 16));
    CHECK_EQ(seek64(kmem, 0x80000000UL + spot), 0x80000000LL + spot);
    static unsigned char back[16];
    CHECK_EQ(read(kmem, back, 16), 16);
    CHECK(!memcmp(back, "memory devices!", 16));
    CHECK_EQ(seek64(kmem, 0x80000000UL + spot), 0x80000000LL + spot);
    CHECK_EQ(write(kmem, k, 16), 16); /* put the marker back, through the other device */
    CHECK(!memcmp(page, k, 16));

    /* Across the end of the direct mapping: its part, then the virtual
     * areas' part (zeros where nothing is mapped); the position follows. */
    unsigned long high = 0x80000000UL + end;
    CHECK_EQ(seek64(kmem, high - 16), (long long)high - 16);
    memset(buf, 0x5a, 64);
    long got = read(kmem, buf, 32);
    CHECK(got >= 16 && got <= 32);
    long long at = -1;
    CHECK_EQ(llseek(kmem, 0, 0, P(&at), 1), 0);
    CHECK_EQ(at, (long long)high - 16 + got);
    CHECK_EQ(seek64(mem, end - 16), end - 16);
    CHECK_EQ(read(mem, k, 16), 16);
    CHECK(!memcmp(buf, k, 16));
    CHECK(all_bytes(buf + 16, 0, got - 16));
    CHECK_EQ(seek64(kmem, high), (long long)high);
    CHECK_EQ(write(kmem, buf, 16), 0);
    close_fd(mem);
    close_fd(kmem);
}

static void unprivileged(void)
{
    CHECK_EQ(err_of(open(P("/mem"), O_RDONLY, 0)), -EPERM);
    CHECK_EQ(err_of(open(P("/kmem"), O_RDONLY, 0)), -EPERM);
    long fd = open(P("/zero"), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(read(fd, buf, 10), 10);
}

int main(void)
{
    /* Fds 1 and 2 are the launcher's output: keep the devices above them. */
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);
    null_full_and_absent();
    zero();
    physical_and_kernel();
    run_as_user(unprivileged);
    return test_result();
}
