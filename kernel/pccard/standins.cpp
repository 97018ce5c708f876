// What the start-up sequence calls of PC Card services, which are not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <tamro/init.h>
#include <tamro/pccard.h>

extern "C" {

// STANDIN init_pcnet_cs: registers the "pcnet_cs" client driver.
__init int init_pcnet_cs(void)
{
    return 0;
}

} // extern "C"

__initcall(init_pcmcia_cs);
__initcall(init_i82365);
__initcall(init_pcnet_cs);
