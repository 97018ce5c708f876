/* /bin/readlink LINK...: the target of each symbolic link. */
#include <tamro_syscalls.h>
#include <tamro_user.h>

/* Handles the arguments one by one and carries on after a failure, so the exit status is 1 if any
   link could not be read. */
int main(int argc, char** argv)
{
    if (argc < 2) {
        dprintf(2, "usage: readlink LINK...\n");
        return 2;
    }
    int status = 0;
    static char target[1025];
    for (int i = 1; i < argc; i++) {
        /* readlink adds no terminating null, so one byte is held back for it. */
        long n = readlink((long)argv[i], (long)target, sizeof target - 1);
        if (n < 0) {
            dprintf(2, "readlink: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        target[n] = 0;
        printf("%s\n", target);
    }
    return status;
}
