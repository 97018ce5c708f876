// The boot option of the loop driver, which is not built yet: the handler
// is final and records its setting for that driver to read.
#include <tamro/block.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {

int max_loop; // 0: the loop driver's default

__init int max_loop_option(char* rest)
{
    max_loop = (int)simple_strtol(rest, nullptr, 0);
    return 1;
}

} // extern "C"

__setup("max_loop=", max_loop_option);
