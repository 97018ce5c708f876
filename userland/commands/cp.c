/* /bin/cp [-r] SOURCE TARGET, cp [-r] SOURCE... DIR: copies files (-r:
 * directories with what they hold); the copy gets the source's
 * permission bits. */
#include <abi/dirent.h>
#include <abi/stat.h>
#include <tamro_cmd.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>

static int recursive;

/* Declared early because copy and copy_dir call each other, one level of directories at a time. */
static int copy(const char* from, const char* to);

static int fail(const char* path)
{
    dprintf(2, "cp: %s: %s\n", path, strerror(errno));
    return 1;
}

/* Moves the data through one static block, which is enough because no other copy starts before
   this one returns. */
static int copy_file(const char* from, const char* to, unsigned mode)
{
    long in = open((long)from, O_RDONLY, 0);
    if (in < 0)
        return fail(from);
    long out = open((long)to, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
    if (out < 0) {
        close_fd(in);
        return fail(to);
    }
    static char buf[4096];
    long n;
    int status = 0;
    while ((n = read((int)in, buf, sizeof buf)) > 0)
        if (write((int)out, buf, (size_t)n) != n) {
            status = fail(to);
            break;
        }
    /* A failed write leaves the loop with n above 0, so this reports read errors alone. */
    if (n < 0)
        status = fail(from);
    close_fd(in);
    /* Closing the target can bring up a late write error, so it counts as a failure too; a copy
       that already failed gets no second message. */
    if (close_fd(out) < 0 && !status)
        status = fail(to);
    return status;
}

static int copy_dir(const char* from, const char* to, unsigned mode)
{
    /* A directory that is already there is merged into, not refused. */
    if (mkdir((long)to, mode & 07777) < 0 && errno != EEXIST)
        return fail(to);
    long fd = open((long)from, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return fail(from);
    static char buf[1024];
    int status = 0;
    long n;
    long offset = 0;
    /* Each entry's copy reuses buf: read from where the last block ended. */
    while ((n = getdents(fd, (long)buf, sizeof buf)) > 0) {
        /* The names of one block are gathered on the stack before anything is copied, because a
           nested copy_dir overwrites the static buf. They fit, as each name is shorter than the
           record it came from. */
        char names[1024];
        long used = 0;
        for (long off = 0; off < n;) {
            struct dirent* d = (struct dirent*)(buf + off);
            off += d->d_reclen;
            size_t len = strlen(d->d_name) + 1;
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && used + (long)len <= (long)sizeof names) {
                memcpy(names + used, d->d_name, len);
                used += (long)len;
            }
        }
        /* Remembers where this block ended (1 is SEEK_CUR); the position is set again after the
           copies, so the next getdents goes on from there. */
        offset = lseek(fd, 0, 1);
        for (long at = 0; at < used; at += (long)strlen(names + at) + 1) {
            char a[256], b[256];
            /* Paths of 256 bytes or more are refused here, which also bounds how deep the
               recursion can go. The other entries are still copied. */
            if (join_path(a, sizeof a, from, names + at) || join_path(b, sizeof b, to, names + at)) {
                errno = ENAMETOOLONG;
                status |= fail(names + at);
                continue;
            }
            status |= copy(a, b);
        }
        lseek(fd, offset, 0);
    }
    close_fd(fd);
    return status;
}

static int copy(const char* from, const char* to)
{
    struct stat_record st;
    if (stat((long)from, (long)&st) < 0)
        return fail(from);
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            dprintf(2, "cp: %s: is a directory (not copied without -r)\n", from);
            return 1;
        }
        return copy_dir(from, to, st.st_mode);
    }
    return copy_file(from, to, st.st_mode);
}

int main(int argc, char** argv)
{
    int i = 1;
    if (i < argc && !strcmp(argv[i], "-r")) {
        recursive = 1;
        i++;
    }
    if (argc - i < 2) {
        dprintf(2, "usage: cp [-r] SOURCE TARGET | cp [-r] SOURCE... DIR\n");
        return 2;
    }
    const char* target = argv[argc - 1];
    struct stat_record st;
    /* A target that does not exist counts as no directory, so a single source is copied to that
       very name; with several sources it is an error. */
    int into_dir = stat((long)target, (long)&st) == 0 && S_ISDIR(st.st_mode);
    if (argc - i > 2 && !into_dir) {
        dprintf(2, "cp: %s: not a directory\n", target);
        return 1;
    }
    int status = 0;
    for (; i < argc - 1; i++) {
        char to[256];
        if (!into_dir)
            status |= copy(argv[i], target);
        else if (join_path(to, sizeof to, target, base_name(argv[i])) == 0)
            status |= copy(argv[i], to);
        else
            status |= (errno = ENAMETOOLONG, fail(argv[i]));
    }
    return status;
}
