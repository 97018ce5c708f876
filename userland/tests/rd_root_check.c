/* An init for a root loaded into the RAM disk at boot (load_ramdisk=1):
 * it says on the serial line which device holds "/" and what /marker
 * says, writes a file and reads it back (the RAM disk is read-write
 * memory), and powers the machine off. */
#include <abi/stat.h>
#include <abi/utsname.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define P(s) ((long)(s))
#define MGC 0xC0ED0000L

int main(void)
{
    long fd = open(P("/dev/ttyS0"), O_RDWR | O_NOCTTY, 0);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    struct stat_record st;
    long r = stat(P("/"), P(&st));
    dprintf(1, "rd_root_check: stat /: %ld, device %02x:%02x\n", r, st.st_dev >> 8, st.st_dev & 0xff);
    char marker[64] = {0};
    long m = open(P("/marker"), O_RDONLY, 0);
    long n = m >= 0 ? read(m, marker, sizeof marker - 1) : -1;
    if (n > 0 && marker[n - 1] == '\n')
        marker[n - 1] = 0;
    dprintf(1, "rd_root_check: marker: %s\n", n > 0 ? marker : "(none)");
    long rw = mount(P("/dev/root"), P("/"), P("ext2"), MGC | 32, 0); /* remount read-write */
    long w = open(P("/written"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char text[] = "written on the RAM disk";
    long wn = w >= 0 ? write(w, text, sizeof text) : -1;
    close(w, 0, 0);
    char back[64] = {0};
    long b = open(P("/written"), O_RDONLY, 0);
    long bn = b >= 0 ? read(b, back, sizeof back) : -1;
    dprintf(1, "rd_root_check: remount %ld, wrote %ld, read back %ld: %s\n", rw, wn, bn,
            bn == (long)sizeof text && !memcmp(back, text, sizeof text) ? "same" : "DIFFERENT");
    sync();
    /* The last close of the line drains its output. */
    close(1, 0, 0);
    close(2, 0, 0);
    close(fd, 0, 0);
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF);
    return 1;
}
