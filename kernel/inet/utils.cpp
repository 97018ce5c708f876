// IPv4 addresses to and from dotted-quad text.
#include <tamro/inetdevice.h>
#include <tamro/string.h>

extern "C" {

char* in_ntoa_r(u32 addr, char* buf)
{
    const auto* b = (const unsigned char*)&addr;
    sprintf(buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

char* in_ntoa(u32 addr)
{
    static char buf[16];
    return in_ntoa_r(addr, buf);
}

// Digits are taken as they come and a field above 255 spills into the
// next byte up: the loose reading that old configuration texts rely on.
u32 in_aton(const char* str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str) {
            u32 val = 0;
            while (*str && *str != '.')
                val = val * 10 + (u32)(*str++ - '0');
            l |= val;
            if (*str)
                str++;
        }
    }
    return net_htonl(l);
}

} // extern "C"
