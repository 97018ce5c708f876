// STAND-INS for PC Card services of later work: each keeps its final name
// and signature and does only what the start-up sequence needs now. The
// comment on each says what the real one will do.
#include <tamro/init.h>
#include <tamro/pccard.h>

extern "C" {

// Real: binds driver services to each socket, starts "kcardd", waits for
// the sockets to settle and registers the "pcmcia" device.
__init int ds_init(void)
{
    return 0;
}

// Real: prints the card-services release and options lines and creates
// the "pccard" /proc directory.
__init int init_pcmcia_cs(void)
{
    return 0;
}

// Real: probes for the i82365 controller ("Intel PCIC probe: ") and
// registers its sockets.
__init int init_i82365(void)
{
    return 0;
}

// Real: registers the "ide_cs" client driver.
__init int init_ide_cs(void)
{
    return 0;
}

// Real: registers the "pcnet_cs" client driver.
__init int init_pcnet_cs(void)
{
    return 0;
}

} // extern "C"

__initcall(init_pcmcia_cs);
__initcall(init_i82365);
__initcall(init_ide_cs);
__initcall(init_pcnet_cs);
