// What the IDE driver calls of its parts that are not built yet. Each
// stand-in keeps its final name and signature; its tag says what the real
// one does (`make standins` lists them). Weak, so that the real one wins.
#include <tamro/ide.h>

extern "C" {

// STANDIN ide_replace_subdriver: unbinds the drive's subdriver and binds the one of that
// name through the module list; 0 when that name is bound afterwards. Now:
// refuses, nothing changes.
__attribute__((weak)) int ide_replace_subdriver(ide_drive*, const char*)
{
    return 1;
}

} // extern "C"
