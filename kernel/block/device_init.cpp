// The device start-up of the device initcall.
#include <asm/irqflags.h>
#include <tamro/blkdev.h>
#include <tamro/chardevs.h>
#include <tamro/init.h>
#include <tamro/netdevice.h>
#include <tamro/terminal.h>

extern "C" {

// Character devices, then the block devices with their probing, then
// interrupts on for the network devices and the console maps.
__init void device_init(void)
{
    char_devices_init();
    blk_dev_init();
    local_irq_enable();
    net_dev_init();
    console_unimaps_init();
}

} // extern "C"
