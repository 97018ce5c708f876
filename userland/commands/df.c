/* /bin/df [DIR...]: blocks (of 1 KB) and use of each mounted file system,
 * or of those holding DIR. */
#include <abi/statfs.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

static int show(const char* device, const char* dir)
{
    struct statfs_record s;
    if (statfs((long)dir, (long)&s) < 0) {
        dprintf(2, "df: %s: %s\n", dir, strerror(errno));
        return 1;
    }
    unsigned long k = (unsigned long)s.f_bsize / 512;
    unsigned long total = (unsigned long)s.f_blocks * k / 2, free = (unsigned long)s.f_bfree * k / 2;
    unsigned long avail = (unsigned long)s.f_bavail * k / 2, used = total - free;
    unsigned long part = used + avail;
    printf("%-16s %9lu %9lu %9lu %3lu%% %s\n", device, total, used, avail,
           part ? (used * 100 + part - 1) / part : 0, dir);
    return 0;
}

int main(int argc, char** argv)
{
    printf("Filesystem       1K-blocks      Used Available Use%% Mounted on\n");
    int status = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; i++)
            status |= show("-", argv[i]);
        return status;
    }
    static char text[2048];
    long fd = open((long)"/proc/mounts", O_RDONLY, 0);
    if (fd < 0) {
        dprintf(2, "df: /proc/mounts: %s\n", strerror(errno));
        return 1;
    }
    long n = read((int)fd, text, sizeof text - 1);
    close_fd(fd);
    text[n > 0 ? n : 0] = 0;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* dir = strchr(line, ' ');
        char* type = dir ? strchr(dir + 1, ' ') : 0;
        if (type) {
            *dir++ = 0;
            *type++ = 0;
            /* Only what holds blocks: not proc. */
            if (strncmp(type, "proc ", 5))
                status |= show(line, dir);
        }
        if (!end)
            break;
        line = end + 1;
    }
    return status;
}
