/* /bin/touch FILE...: makes each file that is missing; sets the times of
 * each to now. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        dprintf(2, "usage: touch FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        long fd = open((long)argv[i], O_WRONLY | O_CREAT, 0666);
        if (fd >= 0)
            close_fd(fd);
        if ((fd < 0 && errno != EISDIR) || utime((long)argv[i], 0) < 0) {
            dprintf(2, "touch: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
