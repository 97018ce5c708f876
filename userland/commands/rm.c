/* /bin/rm [-r] [-f] PATH...: removes each file (-r: directories with what
 * they hold; -f: a missing one is no error). */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

static int force, recursive;

static int remove_path(const char* path);

/* Removes what the directory holds, a block of entries at a time (the
 * block is read again after each removal round, as removing moves them). */
static int empty_dir(const char* path)
{
    static char buf[1024];
    for (;;) {
        long fd = open((long)path, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0)
            return -1;
        long n = getdents(fd, (long)buf, sizeof buf);
        close_fd(fd);
        if (n < 0)
            return -1;
        int removed = 0;
        for (long off = 0; off < n;) {
            struct dirent* d = (struct dirent*)(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            char child[256];
            if (join_path(child, sizeof child, path, d->d_name) < 0) {
                errno = ENAMETOOLONG;
                return -1;
            }
            if (remove_path(child))
                return -1;
            removed++;
        }
        if (!removed)
            return 0;
    }
}

static int remove_path(const char* path)
{
    struct stat_record st;
    if (lstat((long)path, (long)&st) < 0) {
        if (force && errno == ENOENT)
            return 0;
    } else if (S_ISDIR(st.st_mode)) {
        if (!recursive)
            errno = EISDIR;
        else if (empty_dir(path) == 0 && rmdir((long)path) == 0)
            return 0;
    } else if (unlink((long)path) == 0) {
        return 0;
    }
    dprintf(2, "rm: %s: %s\n", path, strerror(errno));
    return 1;
}

int main(int argc, char** argv)
{
    int i = 1, status = 0;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* o = argv[i] + 1; *o; o++) {
            if (*o == 'r' || *o == 'R')
                recursive = 1;
            else if (*o == 'f')
                force = 1;
            else {
                dprintf(2, "usage: rm [-r] [-f] PATH...\n");
                return 2;
            }
        }
    if (i == argc && !force) {
        dprintf(2, "usage: rm [-r] [-f] PATH...\n");
        return 2;
    }
    for (; i < argc; i++)
        status |= remove_path(argv[i]);
    return status;
}
