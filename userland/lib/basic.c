#include <tamro_syscalls.h>

int errno;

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
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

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

int puts(const char* s)
{
    write(1, s, strlen(s));
    write(1, "\n", 1);
    return 0;
}
