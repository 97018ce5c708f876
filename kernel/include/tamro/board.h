// VR41xx board services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/board/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_BOARD_H
#define _TAMRO_BOARD_H
#include <tamro/compiler.h>

#define MACH_GROUP_VR41XX 10
#define MACH_QUELT_ARVO2 20

#define LOADER_COMMAND_LINE_SIZE 80

struct ide_hw_regs;
struct trap_frame;

// Board hooks of the IDE layer, in slot order.
struct ide_ops {
    int (*default_irq)(unsigned long base);
    unsigned long (*default_base)(int index);
    void (*setup_ports)(ide_hw_regs* hw, unsigned long data_port, unsigned long ctrl_port, int* irq);
    int (*request_irq)(unsigned int irq, void (*handler)(int, void*, trap_frame*), unsigned long flags,
                       const char* name, void* cookie);
    void (*free_irq)(unsigned int irq, void* cookie);
    int (*check_region)(unsigned long from, unsigned long extent);
    void (*request_region)(unsigned long from, unsigned long extent, const char* name);
    void (*release_region)(unsigned long from, unsigned long extent);
};

extern "C" {
// Running hardware interrupt handlers (interrupt context when non-zero).
extern unsigned int local_irq_count;
extern char loader_command_line[LOADER_COMMAND_LINE_SIZE];
extern unsigned long mips_machgroup;
extern unsigned long mips_machtype;
extern struct ide_ops no_ide_ops;
extern struct ide_ops* ide_ops;

extern struct ide_ops vr41xx_ide_ops;

// Added to I/O port numbers and to I/O memory addresses.
extern unsigned long mips_io_port_base;
extern unsigned long mips_iomem_base;

// Installed by the board set-up; machine_restart, machine_halt and
// machine_power_off call them.
extern void (*restart_hook)(char* command);
extern void (*halt_hook)(void);
extern void (*power_off_hook)(void);

int vr41xx_parse_args(int argc, char** argv);
unsigned long vr41xx_join_args(int argc, char** argv);
unsigned long vr41xx_probe_ram(void);
void vr41xx_board_setup(void);
void vr41xx_board_late_hook(void);
void vr41xx_pcic_write(unsigned char reg, unsigned char value);
void board_free_firmware_memory(void);
int board_page_is_ram(unsigned long frame);
__noreturn void vr41xx_restart(char* command);
// HIBERNATE; returns when the processor wakes.
void vr41xx_hibernate(void);
__noreturn void machine_restart(char* command);
// Both return when the processor wakes again.
void machine_halt(void);
void machine_power_off(void);

void vr41xx_irq_init(void);
void vr41xx_time_init(void);

int serial_init(void); // initcall 10
int rtc_init(void);    // initcall 11
}

#endif
