/* /bin/ls [-a] [-l] [DIR...]: the names in each directory, sorted, one a
 * line (names starting with '.' only with -a); a name that is no
 * directory is printed as it is. -l: each with its mode, links, owner,
 * group, size (or device numbers), modification time (UTC) and, for a
 * symbolic link, what it points to. */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

#define MAX_NAMES 512

static char pool[16384];
static char* names[MAX_NAMES];
static int long_form;

/* One name; in the long form with what lstat says of dir/name. */
static int show(const char* dir, const char* name)
{
    if (!long_form) {
        printf("%s\n", name);
        return 0;
    }
    char path[256];
    struct stat_record st;
    if ((dir ? join_path(path, sizeof path, dir, name) : (strlen(name) < sizeof path ? 0 : -1)) < 0) {
        dprintf(2, "ls: %s: %s\n", name, strerror(ENAMETOOLONG));
        return 1;
    }
    if (!dir)
        memcpy(path, name, strlen(name) + 1);
    if (lstat((long)path, (long)&st) < 0) {
        dprintf(2, "ls: %s: %s\n", path, strerror(errno));
        return 1;
    }
    char mode[11], date[20];
    mode_text(st.st_mode, mode);
    date_text(st.st_mtime, date);
    date[16] = 0; /* to the minute */
    printf("%s %2u %4u %4u ", mode, st.st_nlink, st.st_uid, st.st_gid);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        printf("%4u, %3u", st.st_rdev >> 8, st.st_rdev & 0xff);
    else
        printf("%9u", st.st_size);
    printf(" %s %s", date, name);
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        long n = readlink((long)path, (long)target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        printf(" -> %s", target);
    }
    printf("\n");
    return 0;
}

static int list(const char* path, int all, int heading)
{
    long fd = open((long)path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        struct stat_record st;
        if (errno == ENOTDIR && lstat((long)path, (long)&st) == 0)
            return show(0, path);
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
        status |= show(path, names[i]);
    return status;
}

int main(int argc, char** argv)
{
    int all = 0, i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* o = argv[i] + 1; *o; o++) {
            if (*o == 'a')
                all = 1;
            else if (*o == 'l')
                long_form = 1;
            else {
                dprintf(2, "usage: ls [-a] [-l] [DIR...]\n");
                return 2;
            }
        }
    if (i == argc)
        return list(".", all, 0);
    int status = 0;
    for (int first = i; i < argc; i++)
        status |= list(argv[i], all, argc - first > 1);
    return status;
}
