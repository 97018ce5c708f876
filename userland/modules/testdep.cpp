// A test module that uses a symbol of testmod, so that loading it makes a
// dependency link. The loader may set two words before init: fail_init
// makes init fail (the module stays uninitialised), pinned makes
// can_unload hold the module until testmod has been read once more.
#include <tamro/kernel.h>

extern "C" {
extern unsigned long testmod_reads;
int testdep_fail_init;
int testdep_pinned;
}

namespace {
unsigned long reads_at_init;
}

extern "C" int init_module(void)
{
    reads_at_init = testmod_reads;
    printk("testdep: testmod has %lu reads\n", testmod_reads);
    return testdep_fail_init ? -5 : 0;
}

extern "C" int can_unload(void)
{
    return testdep_pinned && testmod_reads == reads_at_init;
}
