// What the board code calls but nothing builds yet: nothing today. Each
// stand-in keeps its final name and signature; its tag says what the real
// one does (`make standins` lists them). The hooks of a board without IDE
// are final.
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {

// IDE hooks of a board without IDE: every resource slot is a configuration
// fault. The board set-up replaces them with the VR41xx hooks.
static int no_ide_default_irq(unsigned long base)
{
    return 0;
}
static unsigned long no_ide_default_base(int index)
{
    return 0;
}
static void no_ide_setup_ports(ide_hw_regs* hw, unsigned long data_port, unsigned long ctrl_port, int* irq) {}
static int no_ide_request_irq(unsigned int irq, void (*handler)(int, void*, trap_frame*), unsigned long flags,
                              const char* name, void* cookie)
{
    panic("no_no_ide_request_irq called - shouldn't happen");
}
static void no_ide_free_irq(unsigned int irq, void* cookie)
{
    panic("no_ide_free_irq called - shouldn't happen");
}
static int no_ide_check_region(unsigned long from, unsigned long extent)
{
    panic("no_ide_check_region called - shouldn't happen");
}
static void no_ide_request_region(unsigned long from, unsigned long extent, const char* name)
{
    panic("no_ide_request_region called - shouldn't happen");
}
static void no_ide_release_region(unsigned long from, unsigned long extent)
{
    panic("no_ide_release_region called - shouldn't happen");
}

struct ide_ops no_ide_ops = {
    no_ide_default_irq,  no_ide_default_base, no_ide_setup_ports, no_ide_request_irq,
    no_ide_free_irq,     no_ide_check_region,    no_ide_request_region,  no_ide_release_region,
};

struct ide_ops* ide_ops = &no_ide_ops;

} // extern "C"
