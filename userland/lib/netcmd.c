/* The network commands' helpers: see tamro_netcmd.h. */
#include <abi/fcntl.h>
#include <abi/socket.h>
#include <tamro_netcmd.h>
#include <tamro_syscalls.h>

/* Copies a whole sockaddr_in with port 0, so sa must have room for one. */
void set_sockaddr(void* sa, unsigned addr)
{
    struct sockaddr_in sin = inet_sockaddr(addr, 0);
    memcpy(sa, &sin, sizeof(sin));
}

unsigned sockaddr_addr(const void* sa)
{
    return ((const struct sockaddr_in*)sa)->sin_addr.s_addr;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Wants two hex digits for each byte, so "0:1:2:3:4:5" is refused. On -1 the first bytes of mac
   may already be written. */
int parse_mac(const char* s, unsigned char* mac)
{
    for (int i = 0; i < 6; i++) {
        int h = hexval(s[0]), l = hexval(s[1]);
        if (h < 0 || l < 0 || s[2] != (i < 5 ? ':' : 0))
            return -1;
        mac[i] = (unsigned char)(h << 4 | l);
        s += 3;
    }
    return 0;
}

/* Ends the program on failure, so a caller needs no test of the result. */
int inet_socket(const char* who)
{
    long fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        dprintf(2, "%s: socket: %s\n", who, strerror(errno));
        exit(1);
    }
    return (int)fd;
}

long read_file(const char* path, char* buf, size_t size)
{
    long fd = open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    size_t len = 0;
    long n;
    /* Read in a loop, as one read may return only part of a file. A longer file is cut to size - 1
       bytes, and a read error ends the text like the file's end. size must be at least 1. */
    while (len + 1 < size && (n = read((int)fd, buf + len, size - 1 - len)) > 0)
        len += (size_t)n;
    close(fd, 0, 0);
    buf[len] = 0;
    return (long)len;
}
