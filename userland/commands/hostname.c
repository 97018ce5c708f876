/* /bin/hostname [NAME]: the host name, or sets it to NAME. */
#include <abi/utsname.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    if (argc > 2) {
        dprintf(2, "usage: hostname [NAME]\n");
        return 2;
    }
    if (argc == 2) {
        /* The name goes to the kernel with its length, without counting the NUL. */
        if (sethostname((long)argv[1], (long)strlen(argv[1])) < 0) {
            dprintf(2, "hostname: %s\n", strerror(errno));
            return 1;
        }
        return 0;
    }
    /* Without NAME the host name comes from the nodename field that uname fills in. */
    struct new_utsname u;
    if (uname((long)&u) < 0) {
        dprintf(2, "hostname: %s\n", strerror(errno));
        return 1;
    }
    printf("%s\n", u.nodename);
    return 0;
}
