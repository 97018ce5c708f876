// The fake RAM: host memory at the direct-mapped kernel address.
#include <sys/mman.h>

namespace {
constexpr int RAM_PROT = PROT_READ | PROT_WRITE;
constexpr int RAM_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
} // namespace

#include "page_host.h"

bool mm_host_map_ram()
{
    static bool mapped;
    if (mapped)
        return true;
    void* want = (void*)KSEG0;
    void* got = mmap(want, MM_HOST_RAM_MB << 20, RAM_PROT, RAM_FLAGS, -1, 0);
    if (got == MAP_FAILED)
        return false;
    // Without support for MAP_FIXED_NOREPLACE the address is only a hint, so a mapping placed
    // elsewhere is undone and reported as failure, and mapped stays false for a later try.
    if (got != want) {
        munmap(got, MM_HOST_RAM_MB << 20);
        return false;
    }
    mapped = true;
    return true;
}
