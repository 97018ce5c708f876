/* The IDE drive ioctls from user mode through /dev/hda nodes, on the
 * emulator's disk of the ide boot tests (run by the in-kernel case
 * ide_drive_ioctls_from_user): raw drive commands and what the drive
 * answers (identify data, power modes, SET FEATURES transfer modes and the
 * identify words re-read after them, the speed check that refuses Ultra
 * DMA 3 and up, commands the drive aborts), the nice flags, the big
 * geometry, interface registration and removal refused while the disk is
 * open, bad pointers, an unprivileged caller and unknown numbers. */
#include <abi/mman.h>
#include <tamro_signal.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define HDA5_START 4160
#define CMD 0x31F

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

static long node(const char* path, long minor)
{
    long r = mknod(P(path), S_IFBLK | 0600, (3 << 8) | minor);
    CHECK(r == 0 || errno == EEXIST);
    long fd = open(P(path), O_RDONLY, 0);
    CHECK(fd >= 0);
    return fd;
}

static unsigned char block[4 + 512];
static unsigned short identity[256];

/* One drive command; the ioctl's result, its block left in block[]. */
static long drive_cmd(long fd, int cmd, int nsect, int feature, int sectors)
{
    memset(block, 0xEE, sizeof block);
    block[0] = (unsigned char)cmd;
    block[1] = (unsigned char)nsect;
    block[2] = (unsigned char)feature;
    block[3] = (unsigned char)sectors;
    return err_of(ioctl(fd, CMD, P(block)));
}

static unsigned short word(int i)
{
    return (unsigned short)(block[4 + 2 * i] | block[5 + 2 * i] << 8);
}

static unsigned short id_word(long fd, int i)
{
    CHECK_EQ(ioctl(fd, 0x30D, P(identity)), 0);
    return identity[i];
}

static void commands(long fd)
{
    CHECK_EQ(err_of(ioctl(fd, CMD, 0)), 0); /* waits for what is queued */
    /* IDENTIFY DEVICE with its data sector: the drive's own words */
    CHECK_EQ(drive_cmd(fd, 0xEC, 0, 0, 1), 0);
    CHECK_EQ(block[0] & 0xF9, 0x50);
    CHECK_EQ(word(0), 0x0040);
    CHECK_EQ(word(1), id_word(fd, 1));
    CHECK_EQ(word(60), id_word(fd, 60));
    CHECK(!memcmp(&block[4 + 54], "ATRM OMELUTADED SI K", 20)); /* the model, unswapped */
    /* power: standby, and a media access wakes the drive */
    CHECK_EQ(drive_cmd(fd, 0xE5, 0, 0, 0), 0);
    CHECK_EQ(block[2], 0xFF);
    CHECK_EQ(drive_cmd(fd, 0xE0, 0, 0, 0), 0);
    CHECK_EQ(drive_cmd(fd, 0xE5, 0, 0, 0), 0);
    CHECK_EQ(block[2], 0x00);
    CHECK_EQ(drive_cmd(fd, 0xE1, 0, 0, 0), 0);
    CHECK_EQ(drive_cmd(fd, 0xE5, 0, 0, 0), 0);
    CHECK_EQ(block[2], 0xFF);
    CHECK_EQ(drive_cmd(fd, 0xE7, 0, 0, 0), 0); /* flush cache */
    /* aborted: SMART (not offered) and a command no drive knows */
    CHECK_EQ(drive_cmd(fd, 0xB0, 0, 0xD8, 0), -EIO);
    CHECK_EQ(block[0], 0x51);
    CHECK_EQ(block[1], 0x04);
    CHECK_EQ(drive_cmd(fd, 0x77, 0, 0, 0), -EIO);
    CHECK_EQ(block[1], 0x04);
    /* transfer modes: the identify words follow the drive */
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x22, 0x03, 0), 0); /* MW DMA 2 */
    CHECK_EQ(id_word(fd, 63), 0x0407);
    CHECK_EQ(id_word(fd, 62), 0x0007);
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x10, 0x03, 0), 0); /* SW DMA 0 */
    CHECK_EQ(id_word(fd, 62), 0x0107);
    CHECK_EQ(id_word(fd, 63), 0x0007);
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x0C, 0x03, 0), 0); /* PIO 4: no DMA word changes */
    CHECK_EQ(id_word(fd, 62), 0x0107);
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x42, 0x03, 0), -EIO); /* UDMA 2: the drive has none */
    CHECK_EQ(block[1], 0x04);
    /* UDMA 4 on an interface without the 80-wire check: never sent */
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x44, 0x03, 0), 0);
    CHECK(block[0] == 0xEF && block[1] == 0x44 && block[2] == 0x03 && block[3] == 0);
    CHECK_EQ(drive_cmd(fd, 0xEF, 0x01, 0x03, 0), 0); /* PIO default */
    /* IDENTIFY without room for its sector: the data is refused, the
       drive takes the next command all the same */
    CHECK_EQ(drive_cmd(fd, 0xEC, 0, 0, 0), -EIO);
    CHECK_EQ(block[0], 0x58);
    CHECK_EQ(drive_cmd(fd, 0xE5, 0, 0, 0), 0);
    CHECK_EQ(block[2], 0xFF);
    /* the drive is still well */
    CHECK_EQ(drive_cmd(fd, 0xEC, 0, 0, 1), 0);
    CHECK_EQ(word(0), 0x0040);
}

static void bad_pointers(long fd, long five)
{
    CHECK_EQ(err_of(ioctl(fd, CMD, 16)), -EFAULT);
    /* read-only block: the command runs, its answer cannot be written back */
    unsigned char* ro = (unsigned char*)mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(ro != (unsigned char*)-1);
    ro[0] = 0xE5;
    CHECK_EQ(mprotect(P(ro), 4096, PROT_READ), 0);
    CHECK_EQ(err_of(ioctl(fd, CMD, P(ro))), -EFAULT);
    /* a data sector asked for past the end of the mapping */
    CHECK_EQ(mprotect(P(ro), 4096, PROT_READ | PROT_WRITE), 0);
    ro[4092] = 0xEC;
    ro[4093] = 0;
    ro[4094] = 0;
    ro[4095] = 1;
    CHECK_EQ(err_of(ioctl(fd, CMD, P(ro + 4092))), -EFAULT);
    CHECK_EQ(munmap(P(ro), 4096), 0);
    CHECK_EQ(err_of(ioctl(fd, 0x30D, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, 0x307, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(five, 0x30D, P(identity))), -EINVAL); /* a partition has none */
    CHECK_EQ(err_of(ioctl(fd, 0x30C, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, 0x330, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, 0x330, 0)), -EINVAL);
    CHECK_EQ(err_of(ioctl(fd, 0x328, 16)), -EFAULT);
}

static void flags_and_geometry(long fd, long five)
{
    unsigned long nice = 99;
    CHECK_EQ(ioctl(fd, 0x30C, P(&nice)), 0);
    CHECK_EQ(nice, 8); /* nice1 */
    CHECK_EQ(err_of(ioctl(fd, 0x329, 1)), -EPERM); /* the disk cannot overlap */
    CHECK_EQ(err_of(ioctl(fd, 0x329, 2)), -EPERM); /* not a flag that is set */
    CHECK_EQ(ioctl(fd, 0x329, 0), 0);
    CHECK_EQ(ioctl(fd, 0x30C, P(&nice)), 0);
    CHECK_EQ(nice, 0);
    CHECK_EQ(ioctl(fd, 0x329, 8), 0);
    CHECK_EQ(ioctl(fd, 0x30C, P(&nice)), 0);
    CHECK_EQ(nice, 8);
    struct {
        unsigned char heads, sectors;
        unsigned short pad;
        unsigned int cylinders;
        unsigned long start;
    } g;
    for (int cmd = 0x330; cmd <= 0x331; cmd++) {
        memset(&g, 0xEE, sizeof g);
        CHECK_EQ(ioctl(five, cmd, P(&g)), 0);
        CHECK_EQ(g.heads, 16);
        CHECK_EQ(g.sectors, 63);
        CHECK_EQ(g.cylinders, 16);
        CHECK_EQ(g.start, HDA5_START);
    }
}

static void interfaces(long fd)
{
    /* the open disk's interface is neither replaced nor removed */
    int regs[3] = {0x1F0, 0x3F6, 54};
    CHECK_EQ(err_of(ioctl(fd, 0x328, P(regs))), -EIO);
    CHECK_EQ(ioctl(fd, 0x32A, 0), 0);
    CHECK_EQ(ioctl(fd, 0x32A, 7), 0); /* no such interface: nothing */
    CHECK_EQ(ioctl(fd, 0x32A, -1), 0);
    /* the second port has no drive: registered, found empty */
    int second[3] = {0x170, 0x376, 0};
    CHECK_EQ(err_of(ioctl(fd, 0x328, P(second))), -EIO);
    int none[3] = {0, 0, 0}; /* no ports at all */
    CHECK_EQ(err_of(ioctl(fd, 0x328, P(none))), -EIO);
    CHECK_EQ(drive_cmd(fd, 0xE5, 0, 0, 0), 0);
    static char sector[1024];
    CHECK_EQ(read(fd, sector, sizeof sector), (long)sizeof sector);
}

static void unprivileged(long fd)
{
    int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0)
            _exit(2);
        int bad = 0;
        unsigned char args[4] = {0xE5, 0, 0, 0};
        int regs[3] = {0x170, 0x376, 0};
        bad += err_of(ioctl(fd, CMD, P(args))) != -EACCES;
        bad += err_of(ioctl(fd, CMD, 0)) != -EACCES;
        bad += err_of(ioctl(fd, 0x329, 8)) != -EACCES;
        bad += err_of(ioctl(fd, 0x328, P(regs))) != -EACCES;
        bad += err_of(ioctl(fd, 0x32A, 1)) != -EACCES;
        unsigned long nice;
        bad += ioctl(fd, 0x30C, P(&nice)) != 0; /* reading is anyone's */
        _exit(bad);
    }
    int status = -1;
    CHECK_EQ(waitpid(pid, P(&status), 0), pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
    long fd = node("/hda", 0), five = node("/hda5", 5);
    commands(fd);
    bad_pointers(fd, five);
    flags_and_geometry(fd, five);
    interfaces(fd);
    unprivileged(fd);
    CHECK_EQ(err_of(ioctl(fd, 0x3FF, 0)), -EIO); /* unknown: the disk subdriver has no ioctls of its own */
    CHECK_EQ(err_of(ioctl(five, 0x12345, 0)), -EIO);
    close_fd(five);
    close_fd(fd);
    if (!test_failures)
        puts("drive commands, flags, geometry and interfaces as the drive and driver answer");
    return test_result();
}
