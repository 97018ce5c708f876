/* /bin/rmdir DIR...: removes each empty directory. */
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Tries every argument even after a failure; one failed directory makes the exit status 1, and no
   argument gives 2. */
int main(int argc, char** argv)
{
    int status = 0;
    if (argc < 2) {
        dprintf(2, "usage: rmdir DIR...\n");
        return 2;
    }
    for (int i = 1; i < argc; i++)
        if (rmdir((long)argv[i]) < 0) {
            dprintf(2, "rmdir: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    return status;
}
