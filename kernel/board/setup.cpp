// Board set-up of the VR41xx handheld: the I/O windows, the IDE and console
// hooks, a quiet PC Card controller, and restart, halt and power-off.
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/terminal.h>
#include <vr41xx/dsu.h>
#include <vr41xx/memmap.h>

#define PCIC_INDEX 0x3e0
#define PCIC_DATA 0x3e1

extern "C" {

unsigned long mips_io_port_base;
unsigned long mips_iomem_base;

void (*restart_hook)(char* command);
void (*halt_hook)(void);
void (*power_off_hook)(void);

void vr41xx_pcic_write(unsigned char reg, unsigned char value)
{
    *(volatile unsigned char*)(mips_io_port_base + PCIC_INDEX) = reg;
    *(volatile unsigned char*)(mips_io_port_base + PCIC_DATA) = value;
}

__noreturn void vr41xx_restart(char* command)
{
    printk("try deadman reset\n");
    for (int n = VR41XX_DSU_NREGS - 1; n >= 0; n--)
        vr41xx_write16(VR41XX_DSU_REG(n), 1);
    mdelay(2000);
    printk("try jump start address\n");
    ((void (*)(void))(KSEG1 + VR41XX_RESET_VECTOR))();
    for (;;)
        barrier();
}

// Returns when the processor wakes again.
void vr41xx_hibernate(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         INSN_HIBERNATE
                         "nop\n\tnop\n\t.set pop" ::: "memory");
}

__init void vr41xx_board_setup(void)
{
    mips_io_port_base = KSEG1 + VR41XX_IOPORT_BASE;
    mips_iomem_base = KSEG1 + VR41XX_IOMEM_BASE;
    ide_ops = &vr41xx_ide_ops;
    default_console_switch = &dummy_console_switch;

    // Interrupts and general control to "card type" only, power off, for
    // both sockets, until the card services take the controller.
    vr41xx_pcic_write(0x03, 0x20);
    vr41xx_pcic_write(0x43, 0x20);
    vr41xx_pcic_write(0x02, 0x00);
    vr41xx_pcic_write(0x42, 0x00);

    restart_hook = vr41xx_restart;
    halt_hook = vr41xx_hibernate;
    power_off_hook = vr41xx_hibernate;

    vr41xx_board_late_hook();
}

// Nothing of this board needs either.
__init void vr41xx_board_late_hook(void) {}
void board_free_firmware_memory(void) {}

// RAM has no holes here.
int board_page_is_ram(unsigned long frame)
{
    return 1;
}

} // extern "C"
