// The kernel library's assembly routines (memcpy.S with memmove, memset.S),
// on the host's.
#include <cstring>

extern "C" {
void* kl_memcpy(void* dst, const void* src, size_t n)
{
    return std::memcpy(dst, src, n);
}

void* kl_memmove(void* dst, const void* src, size_t n)
{
    return std::memmove(dst, src, n);
}

void* kl_memset(void* dst, int c, size_t n)
{
    return std::memset(dst, c, n);
}
}
