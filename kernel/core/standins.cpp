// What the kernel core calls but nothing builds yet. Each stand-in keeps its
// final name and signature; its tag says what the real one does (`make
// standins` lists them).
#include <tamro/module.h>

extern "C" {

// STANDIN kernel_module: the kernel's own module record, last on the module
// list, with the kernel's exception table. Only its symbol count is used.
module kernel_module = {sizeof(module), nullptr, "", 0, 0, MOD_RUNNING, 0, 0, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

} // extern "C"
