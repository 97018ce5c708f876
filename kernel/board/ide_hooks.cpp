// The VR41xx board's IDE hooks: interfaces 0 and 1 at the usual ports, the
// interrupt left to the IDE layer's autoprobe, ports laid out as data port
// + 0..7 with the control port at + 0x206, interrupts always shared, and
// port regions in the I/O-port tree (board port numbers are 16 bits).
#include <asm/irq.h>
#include <tamro/board.h>
#include <tamro/ide.h>
#include <tamro/resource.h>

extern "C" {

static int vr41xx_ide_default_irq(unsigned long base)
{
    return 0;
}

static unsigned long vr41xx_ide_default_base(int index)
{
    return index == 0 ? 0x1f0 : index == 1 ? 0x170 : 0;
}

static void vr41xx_ide_setup_ports(ide_hw_regs* hw, unsigned long data_port, unsigned long ctrl_port, int* irq)
{
    for (int i = IDE_DATA_OFFSET; i <= IDE_STATUS_OFFSET; i++)
        hw->ports[i] = (u16)(data_port + i);
    hw->ports[IDE_CONTROL_OFFSET] = (u16)(ctrl_port ? ctrl_port : hw->ports[IDE_DATA_OFFSET] + 0x206);
    if (irq)
        *irq = 0;
}

static int vr41xx_ide_request_irq(unsigned int irq, void (*handler)(int, void*, trap_frame*), unsigned long flags,
                                  const char* name, void* cookie)
{
    return request_irq(irq, handler, IRQ_ACTION_SHARED, name, cookie);
}

static void vr41xx_ide_free_irq(unsigned int irq, void* cookie)
{
    free_irq(irq, cookie);
}

static int vr41xx_ide_check_region(unsigned long from, unsigned long extent)
{
    return __check_region(&ioport_resource, from & 0xffff, extent);
}

static void vr41xx_ide_request_region(unsigned long from, unsigned long extent, const char* name)
{
    (void)__request_region(&ioport_resource, from & 0xffff, extent, name);
}

static void vr41xx_ide_release_region(unsigned long from, unsigned long extent)
{
    __release_region(&ioport_resource, from & 0xffff, extent);
}

struct ide_ops vr41xx_ide_ops = {
    vr41xx_ide_default_irq,    vr41xx_ide_default_base, vr41xx_ide_setup_ports,
    vr41xx_ide_request_irq,    vr41xx_ide_free_irq,        vr41xx_ide_check_region,
    vr41xx_ide_request_region, vr41xx_ide_release_region,
};

} // extern "C"
