/* /bin/dmesg [-c]: the kernel log as it is kept (-c: then cleared). */
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define READ_ALL 3
#define READ_CLEAR 4

int main(int argc, char** argv)
{
    static char buf[16384];
    int clear = argc > 1 && !strcmp(argv[1], "-c");
    long n = syslog(clear ? READ_CLEAR : READ_ALL, (long)buf, sizeof buf);
    if (n < 0) {
        dprintf(2, "dmesg: %s\n", strerror(errno));
        return 1;
    }
    return write(1, buf, (size_t)n) == n ? 0 : 1;
}
