/* Reading the texts of /proc: see tamro_text.h. */
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>
#include <tamro_text.h>

/* Loads files as NUL-terminated strings, searches them line by line and times repeated reads.
   read_text and best_read fill this one buffer, so a pointer line_of returned into it holds only
   until either runs again. */
char text[TEXT_MAX];

long err_of(long r)
{
    return r == -1 ? -errno : r;
}

long read_in_steps(const char* path, char* out, long step)
{
    long fd = open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return -errno;
    long len = 0, r = 0;
    /* A read starts only while a full step still leaves a byte for the terminator, so a longer
       file is cut without an error. */
    while (len + step < TEXT_MAX && (r = read(fd, out + len, step)) > 0)
        len += r;
    /* errno is taken before close_fd, which may change it. */
    if (r < 0)
        len = -errno;
    close_fd(fd);
    if (len >= 0)
        out[len] = 0;
    return len;
}

long read_text(const char* path)
{
    return read_in_steps(path, text, 4096);
}

int starts_with(const char* s, const char* prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return 0;
    return 1;
}

int contains(const char* t, const char* part)
{
    for (; *t; t++)
        if (starts_with(t, part))
            return 1;
    return 0;
}

const char* line_of(const char* t, const char* prefix)
{
    for (const char* p = t; *p;) {
        if (starts_with(p, prefix))
            return p;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return 0;
}

/* A prefix is enough: "ab" is found in a line "abc", unless the argument ends in a newline itself. */
int has_line(const char* t, const char* line)
{
    return line_of(t, line) != 0;
}

int lines_ok(const char* t, int (*check)(const char* line, int len))
{
    while (*t) {
        int len = 0;
        while (t[len] && t[len] != '\n')
            len++;
        /* A last line without its newline fails, while empty text passes. */
        if (t[len] != '\n' || !check(t, len))
            return 0;
        t += len + 1;
    }
    return 1;
}

struct stat_record st_of(const char* path, int follow)
{
    struct stat_record st;
    memset(&st, 0xff, sizeof st);
    /* A mode of 0 tells the caller that the call failed. */
    if ((follow ? stat((long)path, (long)&st) : lstat((long)path, (long)&st)) != 0)
        st.st_mode = 0;
    return st;
}

/* With a negative fd each round times open, read and close; otherwise it rewinds fd and reads. The
   smallest of five rounds counts. */
static unsigned long best_read(const char* path, long fd)
{
    unsigned long best = ~0UL;
    for (int i = 0; i < 5; i++) {
        unsigned long t = test_clock();
        long f = fd;
        if (f < 0)
            f = open((long)path, O_RDONLY, 0);
        else
            lseek(f, 0, 0);
        long n = read(f, text, 4096);
        if (fd < 0)
            close_fd(f);
        t = test_clock_since(t);
        CHECK(n > 0);
        if (t < best)
            best = t;
    }
    return best;
}

void read_speed(const char* path)
{
    printf("speed: open+read+close of %s %lu instructions\n", path, best_read(path, -1));
    long fd = open((long)path, O_RDONLY, 0);
    printf("speed: lseek+read of %s %lu instructions\n", path, best_read(path, fd));
    close_fd(fd);
}
