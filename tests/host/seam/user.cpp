// User memory: host memory with faulting ranges at both ends.
#include <cstring>

#include <tamro/host_seam.h>

#include "seam.h"

namespace {

// The half-open range must lie within [fault_below, fault_from), so a range ending exactly at
// fault_from passes. The a + n < a test catches a length that wraps past the top of the address
// space.
bool faults(const volatile void* p, unsigned long n)
{
    unsigned long a = (unsigned long)p;
    return a < seam::user.fault_below || a + n < a || a + n > seam::user.fault_from;
}

// Bytes before the first faulting one.
unsigned long reachable(const volatile void* p, unsigned long n)
{
    unsigned long a = (unsigned long)p, ok = 0;
    while (ok < n && !faults((const void*)(a + ok), 1))
        ok++;
    return ok;
}

} // namespace

extern "C" {

// Copies the prefix before the first faulting byte and returns the number of bytes left over: 10
// bytes with 4 reachable copies 4 and returns 6. to_user picks which pointer is checked; the other
// is used as plain host memory.
unsigned long host_user_copy(void* to, const void* from, unsigned long n, int to_user)
{
    unsigned long ok = reachable(to_user ? to : from, n);
    std::memcpy(to, from, ok);
    return n - ok;
}

unsigned long host_user_clear(void* to, unsigned long n)
{
    unsigned long ok = reachable(to, n);
    std::memset(to, 0, ok);
    return n - ok;
}

long host_user_load(void* value, const volatile void* ptr, unsigned long size)
{
    if (faults(ptr, size)) {
        // The value is zeroed on a fault so the caller doesn't go on with stale bytes.
        std::memset(value, 0, size);
        return -14;
    }
    std::memcpy(value, (const void*)ptr, size);
    return 0;
}

long host_user_store(const void* value, volatile void* ptr, unsigned long size)
{
    if (faults(ptr, size))
        return -14;
    std::memcpy((void*)ptr, value, size);
    // Counted after the bytes are in place, so faulting stores don't count and on_store already
    // sees the new value.
    seam::user.stores++;
    if (!seam::irqs_on())
        seam::user.stores_irqs_off++;
    if (seam::user.on_store)
        seam::user.on_store();
    return 0;
}

// The assembly string routines of lib/uaccess.S.
long __strncpy_from_user_asm(char* dst, const char* src, long n)
{
    long i = 0;
    for (; i < n; i++) {
        if (faults(src + i, 1))
            return -14;
        if (!(dst[i] = src[i]))
            return i;
    }
    return n;
}

long __strnlen_user_asm(const char* s, long n)
{
    // The limit is tested before the byte, so s[n] isn't touched.
    for (long i = 0; i <= n; i++) {
        if (i == n)
            return n + 1;
        if (faults(s + i, 1))
            return 0;
        if (!s[i])
            return i + 1;
    }
    return n + 1;
}

long __strlen_user_asm(const char* s)
{
    return __strnlen_user_asm(s, 0x7fffffff);
}
}
