// The Internet checksum the plain way, to hold the kernel's to: the
// ones'-complement sum of little-endian 16-bit units from the start of the
// buffer, the last odd byte as a low byte, folded to 16 bits.
#ifndef PLAIN_CHECKSUM_H
#define PLAIN_CHECKSUM_H
#include <cstddef>
#include <cstdint>

inline uint32_t plain_checksum(const unsigned char* p, size_t len)
{
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += p[i] | p[i + 1] << 8;
    if (len & 1)
        s += p[len - 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint32_t)s;
}

#endif
