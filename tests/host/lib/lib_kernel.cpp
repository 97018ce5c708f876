// The kernel library sources, compiled once for the host under renamed
// symbols (klib_rename.h). memcpy is the kernel's assembly routine; the host
// stands in with its own.
#include <cstring>

extern "C" void* kl_memcpy(void* dst, const void* src, size_t n)
{
    return std::memcpy(dst, src, n);
}

#include "klib_rename.h"

#include "kernel/lib/ctype.cpp"
#include "kernel/lib/string.cpp"
#include "kernel/lib/vsprintf.cpp"
#include "kernel/lib/checksum.cpp"
#include "kernel/lib/div64.cpp"
