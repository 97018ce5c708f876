/*
 * Gives user programs their string, memory, number and error-text primitives, with _exit, read and
 * write as thin calls into the kernel. The string and memory routines are plain byte loops that
 * check no pointer, so a caller passes valid buffers and terminated strings. Lasting state is
 * small: the global errno, and a static buffer in which strerror builds the text for a code its
 * table lacks. puts rests on strlen and write, and the other routines work only on their
 * arguments.
 */
#include <tamro_syscalls.h>

int errno;

/* Callers count on this never returning: a forked child that fails to exec would otherwise run on
   in its parent's code. Hence the loop around the call. */
void _exit(int status)
{
    for (;;)
        __syscall(SYS_exit, status, 0, 0, 0, 0, 0);
}

long write(int fd, const void* buf, size_t len) { return __syscall(SYS_write, fd, (long)buf, (long)len, 0, 0, 0); }
long read(int fd, void* buf, size_t len) { return __syscall(SYS_read, fd, (long)buf, (long)len, 0, 0, 0); }

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int strcmp(const char* a, const char* b)
{
    /* When b ends first its null differs from a's byte, so neither string is read past its
       terminator. */
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

/* Copies upwards from the first byte, so the areas must not overlap with d above s. */
void* memcpy(void* d, const void* s, size_t n)
{
    char* dp = d;
    const char* sp = s;
    while (n--)
        *dp++ = *sp++;
    return d;
}

void* memset(void* d, int c, size_t n)
{
    char* dp = d;
    while (n--)
        *dp++ = (char)c;
    return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char *x = a, *y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        /* The match is tested before the terminator, so a search for 0 finds the end of the string
           instead of giving null. */
        if (*s == (char)c)
            return (char*)s;
        if (!*s)
            return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; n--, a++, b++)
        if (*a != *b || !*a)
            return (unsigned char)*a - (unsigned char)*b;
    return 0;
}

/* A decimal number, with an optional sign; *end (when given) is set past
   the digits. */
long strtol10(const char* s, const char** end)
{
    /* No leading blanks are skipped. "-12x" gives -12 with *end at the x; text without digits
       gives 0. */
    int neg = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    if (end)
        *end = s;
    return neg ? -v : v;
}

const char* strerror(int e)
{
    static const struct {
        int e;
        const char* text;
    } texts[] = {
        {EPERM, "Operation not permitted"}, {ENOENT, "No such file or directory"},
        {ESRCH, "No such process"},         {EINTR, "Interrupted system call"},
        {EIO, "Input/output error"},        {ENXIO, "No such device or address"},
        {E2BIG, "Argument list too long"},  {ENOEXEC, "Exec format error"},
        {EBADF, "Bad file descriptor"},     {ECHILD, "No child processes"},
        {EAGAIN, "Resource temporarily unavailable"}, {ENOMEM, "Cannot allocate memory"},
        {EACCES, "Permission denied"},      {EEXIST, "File exists"},
        {ENODEV, "No such device"},         {ENOTDIR, "Not a directory"},
        {EISDIR, "Is a directory"},         {EINVAL, "Invalid argument"},
        {ENOTTY, "Inappropriate ioctl for device"}, {ENOSPC, "No space left on device"},
        {EROFS, "Read-only file system"},   {EPIPE, "Broken pipe"},
        {ENAMETOOLONG, "File name too long"}, {ENOSYS, "Function not implemented"},
        {ENOTEMPTY, "Directory not empty"}, {ECONNRESET, "Connection reset by peer"},
        {ETIMEDOUT, "Connection timed out"}, {ECONNREFUSED, "Connection refused"},
    };
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++)
        if (texts[i].e == e)
            return texts[i].text;
    /* Built backwards from the buffer's end: 200 becomes "Error 200". The next unknown code
       overwrites it, so the text must be used before then. */
    static char other[24];
    char* p = other + sizeof other;
    *--p = 0;
    unsigned v = (unsigned)e;
    do
        *--p = (char)('0' + v % 10);
    while (v /= 10);
    static const char prefix[] = "Error ";
    p -= sizeof prefix - 1;
    memcpy(p, prefix, sizeof prefix - 1);
    return p;
}

int puts(const char* s)
{
    write(1, s, strlen(s));
    write(1, "\n", 1);
    return 0;
}
