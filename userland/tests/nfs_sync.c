/* nfs_sync PATH HOW: one line written to PATH (made anew) and the call
 * that is to put it on the wire, then "HOW returned" once that call has
 * returned; the program then waits for a line on its input before it
 * closes the file and says "done". HOW is
 *   write  the write alone: the file stays open (the flush daemon's);
 *   close  the write and the close;
 *   fsync  the write and fsync;
 *   osync  the write to a file opened with O_SYNC. */
#include <tamro_fcntl.h>
#include <tamro_user.h>

int main(int argc, char** argv)
{
    const char* how = argc == 3 ? argv[2] : "";
    int osync = !strcmp(how, "osync"), closing = !strcmp(how, "close"), syncing = !strcmp(how, "fsync");
    if (!osync && !closing && !syncing && strcmp(how, "write")) {
        dprintf(2, "usage: nfs_sync PATH write|close|fsync|osync\n");
        return 2;
    }
    long fd = open((long)argv[1], O_WRONLY | O_CREAT | O_TRUNC | (osync ? O_SYNC : 0), 0644);
    if (fd < 0) {
        dprintf(2, "nfs_sync: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    char line[32];
    int len = sprintf(line, "%s line\n", how);
    if (write((int)fd, line, (size_t)len) != len || (syncing && fsync(fd) < 0) || (closing && close_fd(fd) < 0)) {
        dprintf(2, "nfs_sync: %s: %s\n", how, strerror(errno));
        return 1;
    }
    printf("%s returned\n", how);
    char c;
    read(0, &c, 1);
    if (!closing)
        close_fd(fd);
    puts("done");
    return 0;
}
