/* IPv4 helpers: see tamro_inet.h. */
#include <tamro_inet.h>
#include <tamro_user.h>

/* Wants exactly four decimal parts and nothing after them. *addr is written only on success, with
   the first part in the lowest byte in memory, which is network order. */
int inet_parse(const char* text, unsigned* addr)
{
    unsigned char b[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9')
            return -1;
        unsigned v = 0;
        /* Stopping once v passes 255 keeps a long run of digits from overflowing. */
        while (*p >= '0' && *p <= '9' && v <= 255)
            v = v * 10 + (unsigned)(*p++ - '0');
        if (v > 255 || (i < 3 && *p++ != '.'))
            return -1;
        b[i] = (unsigned char)v;
    }
    if (*p)
        return -1;
    memcpy(addr, b, 4);
    return 0;
}

/* out needs 16 bytes for the longest address. The last part's separator is the terminator. */
char* inet_text(unsigned addr, char* out)
{
    const unsigned char* b = (const unsigned char*)&addr;
    char* p = out;
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100)
            *p++ = (char)('0' + v / 100);
        if (v >= 10)
            *p++ = (char)('0' + v / 10 % 10);
        *p++ = (char)('0' + v % 10);
        *p++ = i < 3 ? '.' : 0;
    }
    return out;
}

struct sockaddr_in inet_sockaddr(unsigned addr, unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

unsigned short inet_checksum(const void* data, int len)
{
    const unsigned char* p = data;
    unsigned sum = 0;
    for (; len > 1; len -= 2, p += 2)
        sum += (unsigned)(p[0] | (p[1] << 8));
    if (len)
        sum += p[0];
    /* Carries are folded back in: 0x1fffe becomes 0xffff, whose complement is 0. */
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}
