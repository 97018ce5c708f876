/* A block-device node from user mode: reads and writes through the buffer
 * cache at any offset, the device end (a short count, then 0 or ENOSPC),
 * pread/pwrite and readv/writev, user buffers that fault part way or at
 * once (only the bytes really copied count, the rest of the block keeps
 * the disk's data), then fsync and sync. The test image's memory disk
 * holds the pattern below on its data partitions; the in-kernel check
 * disk_after_user_programs then reads the disk's memory itself. */
#include <abi/mman.h>
#include <abi/uio.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define PAGE 4096L
#define NODE "/tmda6"
#define DEV ((60 << 8) | 6) /* the memory disk's sixth partition */
#define PART_START (2837L * 512) /* its first byte on the disk */
#define PART_SIZE (500L * 512)

/* The disk's bytes: memdisk_pattern() of tests/kernel/memdisk.h. */
static unsigned char disk_pattern(unsigned long off)
{
    return (unsigned char)((off ^ (off >> 8) ^ (off >> 16) ^ 0x5a) + (off >> 9));
}

static unsigned char written(unsigned long i)
{
    return (unsigned char)(i * 7 + 1);
}

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static int is_disk_data(const unsigned char* p, long pos, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i] != disk_pattern(PART_START + pos + i))
            return 0;
    return 1;
}

static int is_filled(const unsigned char* p, unsigned char c, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i] != c)
            return 0;
    return 1;
}

static unsigned char buf[6000];

int main(void)
{
    CHECK_EQ(mknod(P(NODE), S_IFBLK | 0600, DEV), 0);
    long fd = open(P(NODE), O_RDWR, 0);
    CHECK(fd >= 0);

    CHECK_EQ(lseek(fd, 100, 0), 100);
    CHECK_EQ(read(fd, buf, 1000), 1000);
    CHECK(is_disk_data(buf, 100, 1000));

    /* 5000 bytes across five blocks, starting inside one. */
    for (long i = 0; i < 5000; i++)
        buf[i] = written(i);
    CHECK_EQ(lseek(fd, 1500, 0), 1500);
    CHECK_EQ(write(fd, buf, 5000), 5000);
    CHECK_EQ(lseek(fd, 0, 1), 6500);
    CHECK_EQ(lseek(fd, 1500, 0), 1500);
    memset(buf, 0, 5000);
    CHECK_EQ(read(fd, buf, 5000), 5000);
    for (long i = 0; i < 5000; i++)
        if (buf[i] != written(i)) {
            CHECK_EQ(i, -1);
            break;
        }

    /* User buffers that end in an unmapped page, or start there. */
    long area = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(area > 0);
    CHECK_EQ(munmap(area + PAGE, PAGE), 0);
    unsigned char* tail = (unsigned char*)(area + PAGE - 300);
    unsigned char* hole = (unsigned char*)(area + PAGE);
    memset(tail, 0xee, 300);
    CHECK_EQ(lseek(fd, 20000, 0), 20000); /* a cached block: read first */
    CHECK_EQ(write(fd, tail, 1000), 300);
    CHECK_EQ(lseek(fd, 0, 1), 20300);
    CHECK_EQ(lseek(fd, 30000, 0), 30000);
    CHECK_EQ(err_of(write(fd, hole, 1000)), -EFAULT);
    CHECK_EQ(lseek(fd, 0, 1), 30000);
    CHECK_EQ(lseek(fd, 40 * 1024, 0), 40 * 1024); /* a whole block, not cached */
    CHECK_EQ(write(fd, tail, 1024), 300);
    CHECK_EQ(lseek(fd, 20000, 0), 20000);
    CHECK_EQ(read(fd, buf, 1000), 1000);
    CHECK(is_filled(buf, 0xee, 300) && is_disk_data(buf + 300, 20300, 700));
    CHECK_EQ(lseek(fd, 30000, 0), 30000);
    CHECK_EQ(read(fd, buf, 1000), 1000);
    CHECK(is_disk_data(buf, 30000, 1000));
    CHECK_EQ(lseek(fd, 40 * 1024, 0), 40 * 1024);
    CHECK_EQ(read(fd, buf, 1024), 1024);
    CHECK(is_filled(buf, 0xee, 300) && is_disk_data(buf + 300, 40 * 1024 + 300, 724));
    /* A read counts what the copy routine says it stored: all of the first
     * block, at most what fits of the second. */
    unsigned char* last = (unsigned char*)(area + PAGE - 1500);
    CHECK_EQ(lseek(fd, 60 * 1024, 0), 60 * 1024);
    long got = read(fd, last, 2048);
    CHECK(got >= 1024 && got <= 1500);
    CHECK(is_disk_data(last, 60 * 1024, got));
    CHECK_EQ(lseek(fd, 0, 1), 60 * 1024 + got);
    CHECK_EQ(err_of(read(fd, hole, 1000)), -EFAULT);

    /* The end of the device. */
    memset(buf, 0x77, 100);
    CHECK_EQ(lseek(fd, PART_SIZE - 10, 0), PART_SIZE - 10);
    CHECK_EQ(write(fd, buf, 100), 10);
    CHECK_EQ(err_of(write(fd, buf, 100)), -ENOSPC);
    CHECK_EQ(read(fd, buf, 100), 0);
    CHECK_EQ(lseek(fd, PART_SIZE - 50, 0), PART_SIZE - 50);
    CHECK_EQ(read(fd, buf, 100), 50);
    CHECK(is_disk_data(buf, PART_SIZE - 50, 40) && is_filled(buf + 40, 0x77, 10));

    /* Per record, a vector read stops at the device end with what it got. */
    struct iovec ends[2] = {{buf, 30}, {buf + 30, 100}};
    CHECK_EQ(lseek(fd, PART_SIZE - 50, 0), PART_SIZE - 50);
    CHECK_EQ(readv(fd, P(ends), 2), 50);
    CHECK(is_disk_data(buf, PART_SIZE - 50, 40) && is_filled(buf + 40, 0x77, 10));

    /* pread and pwrite leave the position; readv and writev move it. */
    CHECK_EQ(lseek(fd, 123, 0), 123);
    CHECK_EQ(pwrite(fd, P("sixteen bytes!!!"), 16, 0, 50000, 0), 16);
    CHECK_EQ(pread(fd, P(buf), 16, 0, 50000, 0), 16);
    CHECK(!memcmp(buf, "sixteen bytes!!!", 16));
    CHECK_EQ(err_of(pread(fd, P(buf), 16, 0, 0, -1)), -EINVAL);
    CHECK_EQ(lseek(fd, 0, 1), 123);
    struct iovec out[2] = {{(void*)"abc", 3}, {(void*)"defgh", 5}};
    CHECK_EQ(lseek(fd, 70000, 0), 70000);
    CHECK_EQ(writev(fd, P(out), 2), 8);
    char a[4] = {0}, b[5] = {0};
    struct iovec in[2] = {{a, 3}, {b, 5}};
    CHECK_EQ(lseek(fd, 70000, 0), 70000);
    CHECK_EQ(readv(fd, P(in), 2), 8);
    CHECK(!memcmp(a, "abc", 3) && !memcmp(b, "defgh", 5));
    CHECK_EQ(lseek(fd, 0, 1), 70008);

    /* Seeks: a bad origin or a negative result leaves the position; llseek
     * stores the 64-bit result, and moves even when it cannot store it. */
    CHECK_EQ(lseek(fd, 500, 0), 500);
    CHECK_EQ(err_of(lseek(fd, 0, 3)), -EINVAL);
    CHECK_EQ(err_of(lseek(fd, -501, 1)), -EINVAL);
    CHECK_EQ(lseek(fd, 0, 1), 500);
    long long res = -1;
    CHECK_EQ(llseek(fd, 0, 1000, P(&res), 0), 0);
    CHECK_EQ((long)res, 1000);
    CHECK_EQ(err_of(llseek(fd, 0, 2000, 16, 0)), -EFAULT);
    CHECK_EQ(lseek(fd, 0, 1), 2000);
    CHECK_EQ(err_of(llseek(fd, 1, 0, P(&res), 0)), 0);
    CHECK_EQ((long)(res >> 32), 1);
    CHECK_EQ(err_of(lseek(fd, 0, 1)), -EOVERFLOW);
    CHECK_EQ(readv(fd, P(in), 0), 0);
    CHECK_EQ(err_of(readv(fd, P(in), 1025)), -EINVAL);
    /* Past descriptors 1 and 2, whose writes the test launcher takes. */
    long low[3], nlow = 0, ro;
    while ((ro = open(P(NODE), O_RDONLY, 0)) >= 0 && ro <= 2)
        low[nlow++] = ro;
    CHECK_EQ(err_of(write(ro, buf, 1)), -EBADF);
    CHECK_EQ(err_of(writev(ro, P(out), 1)), -EBADF);
    CHECK_EQ(close_fd(ro), 0);
    while (nlow)
        CHECK_EQ(close_fd(low[--nlow]), 0);

    CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(sync(), 0);
    CHECK_EQ(close_fd(fd), 0);
    return test_result();
}
