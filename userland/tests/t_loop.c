/* Loop units: t_loop [DIR]. Without DIR, /dev/loop0 over the RAM disk
 * /dev/ram4 with the XOR transfer at an offset that is no block multiple:
 * what goes through the unit lands XORed on the disk and comes back
 * plain; the refusals (attached twice, free units, bad keys and transfer
 * numbers, a negative offset, a directory, the unit onto itself or in a
 * ring of units, a detach while another opener holds it, an unknown
 * request) and the key hidden from other users. With DIR (an ext2 volume
 * holding xor.img: 4096 bytes of header, then an ext2 volume XORed with
 * "abc"), the file is attached at offset 4096 with that key, its volume
 * mounted from /dev/loop0, read and written; e2fsck and debugfs judge it
 * on the host after the run. */
#include <abi/blkdev.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L
#define KB 1024L

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static unsigned char buf[64 * 1024];
static unsigned char disk[64 * 1024 + 4096];
static const char key[] = "abc";

static unsigned char data_byte(long i)
{
    return (unsigned char)(i * 11 + (i >> 9) + 7);
}

static long set_status(long lo, int type, const char* k, int keylen, int offset, const char* name)
{
    struct loop_status info;
    memset(&info, 0, sizeof info);
    info.lo_encrypt_type = type;
    info.lo_encrypt_key_size = keylen;
    info.lo_offset = offset;
    if (k)
        memcpy(info.lo_encrypt_key, k, keylen > 0 && keylen <= 32 ? keylen : 0);
    if (name)
        memcpy(info.lo_name, name, strlen(name) + 1);
    return err_of(ioctl(lo, LOOP_SET_STATUS, P(&info)));
}

static void status_as_user(void)
{
    long lo = open(P("/lo_loop0"), O_RDONLY, 0);
    CHECK(lo >= 0);
    struct loop_status info;
    CHECK_EQ(ioctl(lo, LOOP_GET_STATUS, P(&info)), 0);
    CHECK_EQ(info.lo_encrypt_type, LO_CRYPT_XOR);
    CHECK_EQ(info.lo_encrypt_key_size, 0); /* the key is the administrator's to see */
    CHECK_EQ(info.lo_encrypt_key[0], 0);
    /* Nor may another user replace it. */
    CHECK_EQ(set_status(lo, LO_CRYPT_NONE, 0, 0, 0, 0), -EPERM);
    close(lo, 0, 0);
}

static void over_ram_disk(void)
{
    CHECK_EQ(mknod(P("/lo_loop0"), S_IFBLK | 0600, (7 << 8) | 0), 0);
    CHECK_EQ(chmod(P("/lo_loop0"), 0644), 0);
    CHECK_EQ(mknod(P("/lo_loop1"), S_IFBLK | 0600, (7 << 8) | 1), 0);
    CHECK_EQ(mknod(P("/lo_ram4"), S_IFBLK | 0600, (1 << 8) | 4), 0);
    long lo = open(P("/lo_loop0"), O_RDWR, 0);
    long lo1 = open(P("/lo_loop1"), O_RDWR, 0);
    long ram = open(P("/lo_ram4"), O_RDWR, 0);
    CHECK(lo >= 0 && lo1 >= 0 && ram >= 0);

    long ram_sectors = 0;
    CHECK_EQ(ioctl(ram, BLKGETSIZE, P(&ram_sectors)), 0);

    /* A free unit. */
    struct loop_status info;
    CHECK_EQ(err_of(ioctl(lo, LOOP_CLR_FD, 0)), -ENXIO);
    CHECK_EQ(err_of(ioctl(lo, LOOP_GET_STATUS, P(&info))), -ENXIO);
    CHECK_EQ(set_status(lo, LO_CRYPT_NONE, 0, 0, 0, 0), -ENXIO);
    long sectors = -1;
    CHECK_EQ(err_of(ioctl(lo, BLKGETSIZE, P(&sectors))), -ENXIO);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_FD, 999)), -EBADF);
    long dir = open(P("/"), O_RDONLY, 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_FD, dir)), -EINVAL);
    close(dir, 0, 0);
    /* Onto itself, directly or through another unit. */
    long self = open(P("/lo_loop0"), O_RDWR, 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_FD, self)), -EINVAL);
    CHECK_EQ(ioctl(lo1, LOOP_SET_FD, self), 0); /* loop1 over loop0 */
    long one = open(P("/lo_loop1"), O_RDWR, 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_FD, one)), -EINVAL);
    close(one, 0, 0);
    close(self, 0, 0);
    CHECK_EQ(ioctl(lo1, LOOP_CLR_FD, 0), 0);

    /* Attached over ram4, with the XOR transfer at offset 1536. */
    CHECK_EQ(ioctl(lo, LOOP_SET_FD, ram), 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_FD, ram)), -EBUSY);
    CHECK_EQ(ioctl(lo, BLKGETSIZE, P(&sectors)), 0);
    CHECK_EQ(sectors, ram_sectors);
    CHECK_EQ(err_of(ioctl(lo, BLKGETSIZE, 0)), -EINVAL);
    CHECK_EQ(set_status(lo, LO_CRYPT_XOR, key, 33, 0, 0), -EINVAL);
    CHECK_EQ(set_status(lo, LO_CRYPT_XOR, key, -1, 0, 0), -EINVAL);
    CHECK_EQ(set_status(lo, LO_CRYPT_XOR, key, 0, 0, 0), -EINVAL);
    CHECK_EQ(set_status(lo, 20, key, 3, 0, 0), -EINVAL);
    CHECK_EQ(set_status(lo, -1, key, 3, 0, 0), -EINVAL);
    CHECK_EQ(set_status(lo, 2, key, 3, 0, 0), -EINVAL); /* no such transfer */
    CHECK_EQ(set_status(lo, LO_CRYPT_NONE, 0, 0, -512, 0), -EINVAL);
    CHECK_EQ(err_of(ioctl(lo, LOOP_SET_STATUS, 16)), -EFAULT);
    CHECK_EQ(set_status(lo, LO_CRYPT_XOR, key, 3, 1536, "ram4 with a key"), 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_GET_STATUS, 0)), -EINVAL);
    CHECK_EQ(err_of(ioctl(lo, 0x4C7F, 0)), -EINVAL);
    CHECK_EQ(ioctl(lo, LOOP_GET_STATUS, P(&info)), 0);
    CHECK_EQ(info.lo_number, 0);
    CHECK_EQ(info.lo_rdevice, (1 << 8) | 4);
    CHECK_EQ(info.lo_offset, 1536);
    CHECK_EQ(info.lo_encrypt_type, LO_CRYPT_XOR);
    CHECK_EQ(info.lo_encrypt_key_size, 3);
    CHECK(!memcmp(info.lo_encrypt_key, key, 3));
    CHECK(!strcmp(info.lo_name, "ram4 with a key"));
    CHECK_EQ(info.lo_flags & LO_FLAGS_READ_ONLY, 0);
    run_as_user(status_as_user);
    /* One block less than the RAM disk: the offset eats into the last. */
    CHECK_EQ(ioctl(lo, BLKGETSIZE, P(&sectors)), 0);
    CHECK_EQ(sectors, ram_sectors - 2);

    /* Through the unit, then the disk underneath. */
    for (long i = 0; i < 64 * KB; i++)
        buf[i] = data_byte(i);
    CHECK_EQ(lseek(lo, 8 * KB, 0), 8 * KB);
    CHECK_EQ(write(lo, buf, 64 * KB), 64 * KB);
    CHECK_EQ(fsync(lo), 0);
    CHECK_EQ(lseek(ram, 8 * KB + 1536, 0), 8 * KB + 1536);
    CHECK_EQ(read(ram, disk, 64 * KB), 64 * KB);
    int xored = 1;
    for (long i = 0; i < 64 * KB && xored; i++)
        if (disk[i] != (unsigned char)(data_byte(i) ^ key[(i % 512) % 3]))
            xored = 0;
    CHECK(xored);
    memset(buf, 0, sizeof buf);
    CHECK_EQ(lseek(lo, 8 * KB, 0), 8 * KB);
    CHECK_EQ(read(lo, buf, 64 * KB), 64 * KB);
    int plain = 1;
    for (long i = 0; i < 64 * KB && plain; i++)
        if (buf[i] != data_byte(i))
            plain = 0;
    CHECK(plain);

    /* A detach while someone else has the unit open. */
    long other = open(P("/lo_loop0"), O_RDONLY, 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_CLR_FD, 0)), -EBUSY);
    close(other, 0, 0);
    CHECK_EQ(ioctl(lo, LOOP_CLR_FD, 0), 0);
    CHECK_EQ(err_of(ioctl(lo, LOOP_GET_STATUS, P(&info))), -ENXIO);

    /* A backing device opened read-only makes a read-only unit. */
    long ro = open(P("/lo_ram4"), O_RDONLY, 0);
    CHECK_EQ(ioctl(lo, LOOP_SET_FD, ro), 0);
    CHECK_EQ(set_status(lo, LO_CRYPT_NONE, 0, 0, 0, 0), 0);
    CHECK_EQ(ioctl(lo, LOOP_GET_STATUS, P(&info)), 0);
    CHECK_EQ(info.lo_flags & LO_FLAGS_READ_ONLY, LO_FLAGS_READ_ONLY);
    CHECK_EQ(err_of(write(lo, buf, 1024)) < 0 || err_of(fsync(lo)) < 0, 1);
    CHECK_EQ(ioctl(lo, LOOP_CLR_FD, 0), 0);
    close(ro, 0, 0);

    close(lo1, 0, 0);
    close(lo, 0, 0);
    CHECK_EQ(ioctl(ram, BLKFLSBUF, 0), 0);
    close(ram, 0, 0);
}

static char path[160];

static const char* in_dir(const char* dir, const char* name)
{
    unsigned long n = strlen(dir);
    memcpy(path, dir, n);
    path[n] = '/';
    memcpy(path + n + 1, name, strlen(name) + 1);
    return path;
}

static void fill(const char* file, long n)
{
    long fd = open(P(file), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    for (long i = 0; i < n; i++)
        buf[i % sizeof buf] = data_byte(i);
    for (long off = 0; off < n; off += sizeof buf)
        CHECK_EQ(write(fd, buf, n - off < (long)sizeof buf ? n - off : (long)sizeof buf), n - off < (long)sizeof buf ? n - off : (long)sizeof buf);
    close(fd, 0, 0);
}

static int same(const char* file, long n)
{
    long fd = open(P(file), O_RDONLY, 0);
    if (fd < 0)
        return 0;
    long got = read(fd, buf, sizeof buf);
    close(fd, 0, 0);
    if (got != n)
        return 0;
    for (long i = 0; i < n; i++)
        if (buf[i] != data_byte(i))
            return 0;
    return 1;
}

static void over_file(const char* dir)
{
    long lo = open(P("/lo_loop0"), O_RDWR, 0);
    long img = open(P(in_dir(dir, "xor.img")), O_RDWR, 0);
    CHECK(lo >= 0 && img >= 0);
    CHECK_EQ(ioctl(lo, LOOP_SET_FD, img), 0);
    close(img, 0, 0); /* the unit keeps its own */
    CHECK_EQ(set_status(lo, LO_CRYPT_XOR, key, 3, 4096, "xor.img"), 0);
    struct loop_status info;
    CHECK_EQ(ioctl(lo, LOOP_GET_STATUS, P(&info)), 0);
    CHECK_EQ(info.lo_flags, LO_FLAGS_DO_BMAP);
    CHECK(info.lo_inode != 0);
    long sectors = 0;
    CHECK_EQ(ioctl(lo, BLKGETSIZE, P(&sectors)), 0);
    CHECK_EQ(sectors, 2048);

    mkdir(P("/lo_mnt"), 0755);
    CHECK_EQ(err_of(mount(P("/lo_loop0"), P("/lo_mnt"), P("ext2"), MGC, 0)), 0);
    char hello[64] = {0};
    long h = open(P("/lo_mnt/hello.txt"), O_RDONLY, 0);
    CHECK(h >= 0);
    CHECK_EQ(read(h, hello, sizeof hello), 23);
    close(h, 0, 0);
    CHECK(!strcmp(hello, "hello through the loop\n"));
    CHECK_EQ(mkdir(P("/lo_mnt/made"), 0755), 0);
    fill("/lo_mnt/made/written", 60000);
    /* Busy while mounted. */
    CHECK_EQ(err_of(ioctl(lo, LOOP_CLR_FD, 0)), -EBUSY);
    CHECK_EQ(umount(P("/lo_mnt")), 0);
    CHECK_EQ(err_of(mount(P("/lo_loop0"), P("/lo_mnt"), P("ext2"), MGC, 0)), 0);
    CHECK(same("/lo_mnt/made/written", 60000));
    CHECK_EQ(umount(P("/lo_mnt")), 0);
    CHECK_EQ(ioctl(lo, LOOP_CLR_FD, 0), 0);
    close(lo, 0, 0);
    sync();
}

int main(int argc, char** argv)
{
    /* Descriptors 0-2 taken by directories, so that no device opened here
     * gets 1 or 2, whose writes the test launcher keeps. */
    for (long fd = 0; fd >= 0 && fd < 2;)
        fd = open(P("/"), O_RDONLY, 0);
    over_ram_disk();
    if (argc == 2)
        over_file(argv[1]);
    return test_result();
}
