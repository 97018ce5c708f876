/* Raw devices: the control node binds raw minors to block devices and
 * reports the bindings (refusing bad minors and majors, an open minor, a
 * caller without the administrator's capability); a raw minor reads and
 * writes whole sectors straight between the caller's memory and the
 * driver. raw1 reads the memory disk's first partition, whose sectors hold
 * a known pattern; raw2 writes /dev/ram3, whose buffered node must then
 * see the same bytes (and the other way round). Misaligned positions and
 * sizes are refused, the device's end cuts a transfer short. */
#include <abi/blkdev.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define KB 1024L
#define TMDA1_START (63L * 512) /* its first byte on the memory disk */
#define TMDA1_SIZE (2048L * 512)

static unsigned char disk_pattern(unsigned long off)
{
    return (unsigned char)((off ^ (off >> 8) ^ (off >> 16) ^ 0x5a) + (off >> 9));
}

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static unsigned char buf[256 * 1024] __attribute__((aligned(4096)));
static unsigned char other[64 * 1024] __attribute__((aligned(4096)));

static long bind_raw(long ctl, int raw, long major, long minor)
{
    struct raw_config_request rq = {raw, 0, (unsigned long long)major, (unsigned long long)minor};
    return err_of(ioctl(ctl, RAW_SETBIND, P(&rq)));
}

static void bind_as_user(void)
{
    long ctl = open(P("/raw_ctl"), O_RDWR, 0);
    CHECK(ctl >= 0);
    CHECK_EQ(bind_raw(ctl, 5, 60, 1), -EPERM);
    struct raw_config_request rq = {1, 0, 7, 7};
    CHECK_EQ(ioctl(ctl, RAW_GETBIND, P(&rq)), 0); /* asking is anyone's */
    CHECK_EQ((long)rq.block_major, 60);
    close(ctl, 0, 0);
}

static int is_disk(const unsigned char* p, long pos, long n)
{
    for (long i = 0; i < n; i++)
        if (p[i] != disk_pattern(TMDA1_START + pos + i))
            return 0;
    return 1;
}

int main(void)
{
    /* Descriptors 0-2 taken by directories, so that no device opened here
     * gets 1 or 2, whose writes the test launcher keeps. */
    for (long fd = 0; fd >= 0 && fd < 2;)
        fd = open(P("/"), O_RDONLY, 0);
    CHECK_EQ(mknod(P("/raw_ctl"), S_IFCHR | 0600, (RAW_MAJOR << 8) | 0), 0);
    CHECK_EQ(chmod(P("/raw_ctl"), 0666), 0); /* for the unprivileged refusal */
    CHECK_EQ(mknod(P("/raw1"), S_IFCHR | 0600, (RAW_MAJOR << 8) | 1), 0);
    CHECK_EQ(mknod(P("/raw2"), S_IFCHR | 0600, (RAW_MAJOR << 8) | 2), 0);
    CHECK_EQ(mknod(P("/raw_ram3"), S_IFBLK | 0600, (1 << 8) | 3), 0);
    long ctl = open(P("/raw_ctl"), O_RDWR, 0);
    CHECK(ctl >= 0);

    /* Bindings and their refusals. */
    struct raw_config_request rq = {1, 0, 9, 9};
    CHECK_EQ(ioctl(ctl, RAW_GETBIND, P(&rq)), 0);
    CHECK_EQ((long)rq.block_major, 0);
    CHECK_EQ((long)rq.block_minor, 0);
    CHECK_EQ(bind_raw(ctl, 0, 60, 1), -EINVAL);
    CHECK_EQ(bind_raw(ctl, 256, 60, 1), -EINVAL);
    CHECK_EQ(bind_raw(ctl, -1, 60, 1), -EINVAL);
    CHECK_EQ(bind_raw(ctl, 1, 0, 1), -EINVAL);
    CHECK_EQ(bind_raw(ctl, 1, 256, 1), -EINVAL);
    CHECK_EQ(bind_raw(ctl, 1, 60, 256), -EINVAL);
    CHECK_EQ(bind_raw(ctl, 1, 60, 1), 0);
    CHECK_EQ(bind_raw(ctl, 2, 1, 3), 0);
    CHECK_EQ(ioctl(ctl, RAW_GETBIND, P(&rq)), 0);
    CHECK_EQ((long)rq.block_major, 60);
    CHECK_EQ((long)rq.block_minor, 1);
    CHECK_EQ(err_of(ioctl(ctl, 0x2000AC02, P(&rq))), -EINVAL);
    CHECK_EQ(err_of(ioctl(ctl, RAW_GETBIND, 16)), -EFAULT);
    run_as_user(bind_as_user);

    /* raw1: the memory disk's pattern, in sectors of 512 bytes. */
    long r1 = open(P("/raw1"), O_RDONLY, 0);
    CHECK(r1 >= 0);
    CHECK_EQ(bind_raw(ctl, 1, 60, 2), -EBUSY);
    CHECK_EQ(err_of(read(r1, buf, 1000)), -EINVAL);
    CHECK_EQ(read(r1, buf, 1024), 1024);
    CHECK(is_disk(buf, 0, 1024));
    CHECK_EQ(lseek(r1, 100, 0), 100);
    CHECK_EQ(err_of(read(r1, buf, 512)), -EINVAL);
    /* 200 KB from sector 10: four steps of at most 64 KB inside. */
    CHECK_EQ(lseek(r1, 10 * 512, 0), 10 * 512);
    CHECK_EQ(read(r1, buf, 200 * KB), 200 * KB);
    CHECK(is_disk(buf, 10 * 512, 200 * KB));
    CHECK_EQ(lseek(r1, 0, 1), 10 * 512 + 200 * KB);
    /* The end: a short count, then nothing. */
    CHECK_EQ(lseek(r1, TMDA1_SIZE - 512, 0), TMDA1_SIZE - 512);
    CHECK_EQ(read(r1, buf, 4096), 512);
    CHECK(is_disk(buf, TMDA1_SIZE - 512, 512));
    CHECK_EQ(read(r1, buf, 4096), 0);
    CHECK_EQ(lseek(r1, 0, 0), 0);
    CHECK_EQ(err_of(read(r1, (void*)0x1000, 512)), -EFAULT);
    close(r1, 0, 0);
    CHECK_EQ(bind_raw(ctl, 1, 60, 2), 0); /* closed: free to move */

    /* raw2 onto ram3, whose sectors are its 1 KB blocks. */
    long r2 = open(P("/raw2"), O_RDWR, 0);
    CHECK(r2 >= 0);
    long rb = open(P("/raw_ram3"), O_RDWR, 0);
    CHECK(rb >= 0);
    for (long i = 0; i < 64 * KB; i++)
        buf[i] = (unsigned char)(i * 13 + 5);
    CHECK_EQ(lseek(r2, 512, 0), 512);
    CHECK_EQ(err_of(write(r2, buf, 1024)), -EINVAL);
    CHECK_EQ(lseek(r2, 3 * KB, 0), 3 * KB);
    CHECK_EQ(write(r2, buf, 64 * KB), 64 * KB);
    CHECK_EQ(lseek(rb, 3 * KB, 0), 3 * KB);
    CHECK_EQ(read(rb, other, 64 * KB), 64 * KB);
    CHECK(!memcmp(buf, other, 64 * KB));
    for (long i = 0; i < 8 * KB; i++)
        other[i] = (unsigned char)(i * 7 + 1);
    CHECK_EQ(lseek(rb, 100 * KB, 0), 100 * KB);
    CHECK_EQ(write(rb, other, 8 * KB), 8 * KB);
    CHECK_EQ(fsync(rb), 0);
    CHECK_EQ(lseek(r2, 100 * KB, 0), 100 * KB);
    CHECK_EQ(read(r2, buf, 8 * KB), 8 * KB);
    CHECK(!memcmp(buf, other, 8 * KB));
    close(r2, 0, 0);
    CHECK_EQ(ioctl(rb, BLKFLSBUF, 0), 0);
    close(rb, 0, 0);
    close(ctl, 0, 0);
    return test_result();
}
