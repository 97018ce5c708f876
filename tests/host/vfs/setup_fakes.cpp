// What the set-up's files need around them on the host: caches from the
// host allocator (one of them refused by name), and the rest of the kernel
// they link against, never reached by the set-up itself.
#include <cstdlib>
#include <cstring>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/slab.h>

const char* setup_failing_cache;

extern "C" {

kmem_cache* kmem_cache_create(const char* name, unsigned long size, unsigned long, unsigned long, kmem_ctor_t,
                              kmem_ctor_t)
{
    if (setup_failing_cache && !std::strcmp(name, setup_failing_cache))
        return nullptr;
    static char token;
    return reinterpret_cast<kmem_cache*>(&token);
}

} // extern "C"
