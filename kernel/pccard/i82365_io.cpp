// The controller's index and data ports, through the board's I/O window.
#include <tamro/board.h>

#include "i82365.h"

extern "C" {

u8 pcic_inb(unsigned int port)
{
    return *(volatile u8*)(mips_io_port_base + port);
}

void pcic_outb(u8 value, unsigned int port)
{
    *(volatile u8*)(mips_io_port_base + port) = value;
}

} // extern "C"
