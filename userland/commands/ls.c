/* /bin/ls [-a] [DIR...]: the names in each directory, sorted, one a line
 * (names starting with '.' only with -a); a name that is no directory is
 * printed as it is. */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_user.h>

#define MAX_NAMES 512

static char pool[16384];
static char* names[MAX_NAMES];

static int list(const char* path, int all, int heading)
{
    long fd = open((long)path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        struct stat_record st;
        if (errno == ENOTDIR && stat((long)path, (long)&st) == 0) {
            printf("%s\n", path);
            return 0;
        }
        dprintf(2, "ls: %s: %s\n", path, strerror(errno));
        return 1;
    }
    int count = 0, used = 0, status = 0;
    static char buf[2048];
    for (;;) {
        long n = getdents(fd, (long)buf, sizeof buf);
        if (n < 0) {
            dprintf(2, "ls: %s: %s\n", path, strerror(errno));
            status = 1;
        }
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            struct dirent* d = (struct dirent*)(buf + off);
            off += d->d_reclen;
            size_t len = strlen(d->d_name);
            if ((d->d_name[0] == '.' && !all) || count == MAX_NAMES || used + len + 1 > sizeof pool)
                continue;
            names[count] = pool + used;
            memcpy(pool + used, d->d_name, len + 1);
            used += len + 1;
            /* Insertion sort: directories here are small. */
            int i = count++;
            while (i > 0 && strcmp(names[i - 1], names[i]) > 0) {
                char* t = names[i - 1];
                names[i - 1] = names[i];
                names[i] = t;
                i--;
            }
        }
    }
    close_fd(fd);
    if (heading)
        printf("%s:\n", path);
    for (int i = 0; i < count; i++)
        printf("%s\n", names[i]);
    return status;
}

int main(int argc, char** argv)
{
    int all = 0, i = 1;
    if (argc > 1 && !strcmp(argv[1], "-a")) {
        all = 1;
        i = 2;
    }
    if (i == argc)
        return list(".", all, 0);
    int status = 0;
    for (int first = i; i < argc; i++)
        status |= list(argv[i], all, argc - first > 1);
    return status;
}
