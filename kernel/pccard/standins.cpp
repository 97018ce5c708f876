// The start-up order of PC Card services: Card Services, the socket
// driver, then the NE2000 card driver (the ATA card driver registers from
// its own file, before them). Nothing here stands in for anything now;
// `make standins` lists what would.
#include <tamro/init.h>
#include <tamro/pccard.h>

__initcall(init_pcmcia_cs);
__initcall(init_i82365);
__initcall(init_pcnet_cs);
