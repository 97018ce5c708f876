/* RAM disks from user mode: t_ramdisk [DIR KB], where DIR holds fs.img (a
 * 1 MB ext2 volume fresh from mke2fs) and KB is the "ramdisk_size=" of
 * the boot (without them: 4096 and no volume). The volume is written onto /dev/ram1, mounted, filled,
 * unmounted and mounted again; a pattern on /dev/ram2 survives memory
 * pressure (its buffers are protected); BLKFLSBUF needs the
 * administrator and at most two openers; ram1 is copied to DIR/ram1.img
 * for e2fsck and debugfs after the run, and both disks are flushed. */
#include <abi/blkdev.h>
#include <abi/mman.h>
#include <abi/statfs.h>
#include <abi/sysinfo.h>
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

static char path_buf[2][160];

static const char* at(int i, const char* dir, const char* name)
{
    char* p = path_buf[i];
    unsigned long n = strlen(dir);
    memcpy(p, dir, n);
    p[n] = '/';
    memcpy(p + n + 1, name, strlen(name) + 1);
    return p;
}

static unsigned char pat(unsigned long i, unsigned seed)
{
    return (unsigned char)(i * 31 + (i >> 11) + seed);
}

static unsigned char buf[64 * 1024];

/* Copies n bytes from one file to another in 64 KB pieces; bytes copied. */
static long copy(long from, long to, long n)
{
    long done = 0;
    while (done < n) {
        long want = n - done < (long)sizeof buf ? n - done : (long)sizeof buf;
        long r = read(from, buf, want);
        if (r <= 0)
            break;
        if (write(to, buf, r) != r)
            break;
        done += r;
    }
    return done;
}

static void fill_file(const char* path, long n, unsigned seed)
{
    long fd = open(P(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    for (long off = 0; off < n; off += sizeof buf) {
        long piece = n - off < (long)sizeof buf ? n - off : (long)sizeof buf;
        for (long i = 0; i < piece; i++)
            buf[i] = pat(off + i, seed);
        CHECK_EQ(write(fd, buf, piece), piece);
    }
    CHECK_EQ(close(fd, 0, 0), 0);
}

/* 1 when the file (or device) holds the pattern over n bytes. */
static int holds(const char* path, long n, unsigned seed)
{
    long fd = open(P(path), O_RDONLY, 0);
    if (fd < 0)
        return 0;
    int ok = 1;
    for (long off = 0; off < n && ok; off += sizeof buf) {
        long piece = n - off < (long)sizeof buf ? n - off : (long)sizeof buf;
        if (read(fd, buf, piece) != piece)
            ok = 0;
        for (long i = 0; i < piece && ok; i++)
            if (buf[i] != pat(off + i, seed))
                ok = 0;
    }
    close(fd, 0, 0);
    return ok;
}

/* In a child: anonymous memory touched until little is free, so that
 * reclaim takes every buffer and cached page it may. */
static void squeeze_memory(void)
{
    long pid = fork();
    if (pid == 0) {
        for (int round = 0; round < 200; round++) {
            struct sysinfo si;
            if (sysinfo(P(&si)) != 0 || si.freeram * si.mem_unit < 400 * KB)
                break;
            long len = 256 * KB;
            long p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == -1)
                break;
            for (long i = 0; i < len; i += 4096)
                ((volatile char*)p)[i] = 1;
        }
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
}

static void flush_as_user(void)
{
    long fd = open(P("/rd_ram2"), O_RDONLY, 0);
    CHECK(fd >= 0);
    CHECK_EQ(err_of(ioctl(fd, BLKFLSBUF, 0)), -EACCES);
    close(fd, 0, 0);
}

int main(int argc, char** argv)
{
    const char* dir = argc == 3 ? argv[1] : 0;
    long kb = dir ? 0 : 4096;
    for (const char* s = dir ? argv[2] : ""; *s; s++)
        kb = kb * 10 + (*s - '0');

    /* Descriptors 0-2 taken by directories, so that no device opened here
     * gets 1 or 2, whose writes the test launcher keeps. */
    for (long fd = 0; fd >= 0 && fd < 2;)
        fd = open(P("/"), O_RDONLY, 0);
    CHECK_EQ(mknod(P("/rd_ram1"), S_IFBLK | 0600, (1 << 8) | 1), 0);
    CHECK_EQ(mknod(P("/rd_ram2"), S_IFBLK | 0644, (1 << 8) | 2), 0);
    CHECK_EQ(mknod(P("/rd_ram16"), S_IFBLK | 0600, (1 << 8) | 16), 0);
    CHECK_EQ(err_of(open(P("/rd_ram16"), O_RDONLY, 0)), -ENXIO);

    /* The size of every disk comes from "ramdisk_size=". */
    long r1 = open(P("/rd_ram1"), O_RDWR, 0);
    CHECK(r1 >= 0);
    long sectors = 0;
    CHECK_EQ(ioctl(r1, BLKGETSIZE, P(&sectors)), 0);
    CHECK_EQ(sectors, kb * 2);
    CHECK_EQ(err_of(ioctl(r1, BLKGETSIZE, 0)), -EINVAL);
    CHECK_EQ(err_of(ioctl(r1, 0x1234, 0)), -EINVAL);
    int ssz = 0;
    CHECK_EQ(ioctl(r1, BLKSSZGET, P(&ssz)), 0);
    CHECK_EQ(ssz, 1024);
    /* Writing at the end: nothing past it. */
    CHECK_EQ(lseek(r1, kb * KB - 512, 0), kb * KB - 512);
    CHECK_EQ(write(r1, buf, 4096), 512);
    CHECK_EQ(err_of(write(r1, buf, 1)), -ENOSPC);

    if (!dir) {
        close(r1, 0, 0);
        goto pattern;
    }
    /* The volume mke2fs made, written onto the disk from user mode. */
    long img = open(P(at(0, dir, "fs.img")), O_RDONLY, 0);
    CHECK(img >= 0);
    CHECK_EQ(lseek(r1, 0, 0), 0);
    CHECK_EQ(copy(img, r1, 1024 * KB), 1024 * KB);
    close(img, 0, 0);
    CHECK_EQ(fsync(r1), 0);
    close(r1, 0, 0);

    mkdir(P("/rd_mnt"), 0755);
    CHECK_EQ(err_of(mount(P("/rd_ram1"), P("/rd_mnt"), P("ext2"), MGC, 0)), 0);
    struct statfs_record sf;
    CHECK_EQ(statfs(P("/rd_mnt"), P(&sf)), 0);
    CHECK_EQ(sf.f_bsize, 1024);
    CHECK_EQ(mkdir(P("/rd_mnt/dir"), 0755), 0);
    fill_file("/rd_mnt/dir/big", 300 * KB, 7);
    fill_file("/rd_mnt/small", 1000, 9);
    CHECK(holds("/rd_mnt/dir/big", 300 * KB, 7));
    CHECK_EQ(umount(P("/rd_mnt")), 0);

    /* Nothing of it was anywhere but the disk's buffers. */
    squeeze_memory();
    CHECK_EQ(err_of(mount(P("/rd_ram1"), P("/rd_mnt"), P("ext2"), MGC, 0)), 0);
    CHECK(holds("/rd_mnt/dir/big", 300 * KB, 7));
    CHECK(holds("/rd_mnt/small", 1000, 9));
    CHECK_EQ(umount(P("/rd_mnt")), 0);

pattern:
    /* A pattern on ram2 through the node, then pressure twice over. */
    fill_file("/rd_ram2", 1536 * KB, 3);
    long r2 = open(P("/rd_ram2"), O_RDWR, 0);
    CHECK_EQ(fsync(r2), 0);
    squeeze_memory();
    squeeze_memory();
    CHECK(holds("/rd_ram2", 1536 * KB, 3));

    /* BLKFLSBUF: the administrator's, and not with a third opener. */
    run_as_user(flush_as_user);
    long again = open(P("/rd_ram2"), O_RDONLY, 0);
    CHECK_EQ(err_of(ioctl(r2, BLKFLSBUF, 0)), -EBUSY);
    close(again, 0, 0);
    CHECK_EQ(ioctl(r2, BLKFLSBUF, 0), 0);
    close(r2, 0, 0);

    if (!dir)
        return test_result();
    /* ram1 for the host's e2fsck, then its contents freed as well. */
    r1 = open(P("/rd_ram1"), O_RDONLY, 0);
    long out = open(P(at(1, dir, "ram1.img")), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(out >= 0);
    CHECK_EQ(copy(r1, out, 1024 * KB), 1024 * KB);
    CHECK_EQ(fsync(out), 0);
    close(out, 0, 0);
    CHECK_EQ(ioctl(r1, BLKFLSBUF, 0), 0);
    close(r1, 0, 0);
    return test_result();
}
