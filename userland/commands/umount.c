/* /bin/umount DIR...: detaches each mounted file system (DIR or its
 * device). */
#include <tamro_syscalls.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        dprintf(2, "usage: umount DIR...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++)
        if (umount((long)argv[i]) < 0) {
            dprintf(2, "umount: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    return status;
}
