// STAND-INS for the board code of later work: each keeps its final name and
// signature and does only what the start-up sequence needs now. The comment
// on each says what the real one will do.
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {

// Real: raised and lowered around interrupt handlers by the interrupt
// delivery. Nothing is delivered yet.
unsigned int local_irq_count;

char loader_command_line[LOADER_COMMAND_LINE_SIZE];
unsigned long mips_machgroup;
unsigned long mips_machtype;

// Joins argv[1..] into loader_command_line, blank-separated; takes "mem=" out
// and returns the memory limit in bytes (64 MB without one).
__init unsigned long vr41xx_join_args(int argc, char** argv)
{
    unsigned long limit = 64 << 20;
    size_t len = 0;
    loader_command_line[0] = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a)
            break;
        if (a[0] == 'm' && a[1] == 'e' && a[2] == 'm' && a[3] == '=') {
            limit = simple_strtoul(a + 4, nullptr, 10) << 20;
            printk("Command line argument limits memory to %dMB.\n", (int)(limit >> 20));
            continue;
        }
        // What does not fit in the 80 bytes is cut off.
        if (len && len < LOADER_COMMAND_LINE_SIZE - 1)
            loader_command_line[len++] = ' ';
        for (; *a && len < LOADER_COMMAND_LINE_SIZE - 1; a++)
            loader_command_line[len++] = *a;
        loader_command_line[len] = 0;
    }
    return limit;
}

// Real: also sizes memory with vr41xx_probe_ram ("Detected %dMB of memory.
// Will use %dMB of it.") and starts the boot-time allocator on the frames
// above the image. Now: the argument joining and the "mem=" limit only;
// nothing is printed about memory that was not probed.
__init int vr41xx_parse_args(int argc, char** argv)
{
    write_c0_status(0);
    unsigned long limit = vr41xx_join_args(argc, argv);
    mips_machgroup = MACH_GROUP_VR41XX;
    mips_machtype = MACH_QUELT_ARVO2;
    (void)limit; // the memory probe takes it
    return 0;
}

// Real: I/O bases, the VR41xx IDE hooks, the dummy console switch, quiets
// the PC Card controller and installs the restart/halt/power-off hooks.
__init void vr41xx_board_setup(void)
{
    vr41xx_board_late_hook();
}

// Empty on this board, also in the real code.
__init void vr41xx_board_late_hook(void) {}
void board_free_firmware_memory(void) {}

int board_page_is_ram(unsigned long frame)
{
    return 1;
}

// Real (with the board's hook table): the deadman switch, then the reset
// vector. The same steps here so that "panic=" can reboot.
__noreturn void vr41xx_restart(char* command)
{
    volatile unsigned short* dsu = (volatile unsigned short*)0xab0000e0;
    printk("try deadman reset\n");
    dsu[2] = 1; // 0x0b0000e4
    dsu[1] = 1; // 0x0b0000e2
    dsu[0] = 1; // 0x0b0000e0
    mdelay(2000);
    printk("try jump start address\n");
    ((void (*)(void))0xbfc00000)();
    for (;;) {
    }
}

// Real: calls the restart hook installed by board set-up.
__noreturn void machine_restart(char* command)
{
    vr41xx_restart(command);
}

// Real: masks every source of the interrupt unit and installs the dispatch.
__init void vr41xx_irq_init(void) {}

// Real: starts the 10 ms tick from the RTC tick timer and reads the time of
// day from the elapsed-time counter. Now: no tick (see BOARD_TICK_STANDIN).
__init void vr41xx_time_init(void) {}

// Real: registers the serial terminal drivers and probes the port.
__init int serial_init(void)
{
    return 0;
}

// Real: the "rtc" misc device and "driver/rtc".
__init int rtc_init(void)
{
    return 0;
}

// IDE hooks of a board without IDE: every resource slot is a configuration
// fault. The board set-up replaces them with the VR41xx hooks.
static int no_ide_default_irq(unsigned long base)
{
    return 0;
}
static unsigned long no_ide_default_io_base(int index)
{
    return 0;
}
static void no_ide_init_hwif_ports(ide_hw_ports* hw, unsigned long data_port, unsigned long ctrl_port, int* irq) {}
static int no_ide_request_irq(unsigned int irq, void (*handler)(int, void*, void*), unsigned long flags,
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
    no_ide_default_irq,  no_ide_default_io_base, no_ide_init_hwif_ports, no_ide_request_irq,
    no_ide_free_irq,     no_ide_check_region,    no_ide_request_region,  no_ide_release_region,
};

struct ide_ops* ide_ops = &no_ide_ops;

} // extern "C"

__initcall(serial_init);
__initcall(rtc_init);
