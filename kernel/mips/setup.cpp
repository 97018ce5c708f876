// Early architecture step and architecture set-up.
#include <asm/arch.h>
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/sched.h>

extern "C" {

unsigned long mips_cputype;

// The kernel's page directory; every task's directory copies its kernel half.
unsigned long swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);

// CPU type from the identity register: implementation byte (bits 8-15),
// with the revision byte telling two pairs apart.
unsigned long cpu_type_from_prid(unsigned long prid)
{
    unsigned long rev = prid & 0xff;
    switch ((prid >> 8) & 0xff) {
    case 0x01:
        return CPU_R2000;
    case 0x02:
        return rev == 0x30 ? CPU_R3000A : CPU_R3000;
    case 0x03:
        return CPU_R6000;
    case 0x04:
        return rev == 0x40 ? CPU_R4400SC : CPU_R4000SC;
    case 0x06:
        return CPU_R6000A;
    case 0x09:
        return CPU_R10000;
    case 0x0c:
        return CPU_VR41XX;
    case 0x10:
        return CPU_R8000;
    case 0x20:
        return CPU_R4600;
    case 0x21:
        return CPU_R4700;
    case 0x22:
        return CPU_R39XX;
    case 0x23:
        return CPU_R5000;
    case 0x28:
        return CPU_NEVADA;
    default:
        return CPU_UNKNOWN;
    }
}

__init __noreturn void arch_boot_init(int argc, char** argv)
{
    *task_stack_guard(&init_task) = STACK_GUARD_MAGIC;
    mips_cputype = cpu_type_from_prid(read_c0_prid());
    vr41xx_parse_args(argc, argv);
    mmu_routines_load();

    // Coprocessor 0 usable marks kernel mode for the exception entry; no
    // coprocessor 1-3 and no 64-bit addressing.
    unsigned long st = read_c0_status();
    st &= ~(ST0_CU1 | ST0_CU2 | ST0_CU3 | ST0_KX | ST0_SX);
    st |= ST0_CU0;
    write_c0_status(st);

    for (;;)
        kernel_start();
}

__init void boot_paging_setup(void)
{
    pgd_init((unsigned long)swapper_pg_dir);
    pgd_init((unsigned long)(swapper_pg_dir + USER_PTRS_PER_PGD));

    // Zone DMA covers the first 16 MB; no high memory.
    unsigned long zones_size[MAX_NR_ZONES] = {0, 0, 0};
    if (max_low_frame > 4095) {
        zones_size[ZONE_DMA] = 4096;
        zones_size[ZONE_NORMAL] = max_low_frame - 4096;
    } else {
        zones_size[ZONE_DMA] = max_low_frame;
    }
    free_area_init(zones_size);
}

__init void arch_setup(char** command_line)
{
    ide_ops = &no_ide_ops;
    if (mips_machgroup != MACH_GROUP_VR41XX)
        panic("Unsupported architecture");
    vr41xx_board_setup();

    int i = 0;
    for (; i < BOOT_LINE_SIZE && loader_command_line[i]; i++)
        boot_line[i] = loader_command_line[i];
    if (i < BOOT_LINE_SIZE)
        boot_line[i] = 0;
    for (int k = 0; k < BOOT_LINE_SIZE; k++)
        saved_boot_line[k] = boot_line[k];
    saved_boot_line[BOOT_LINE_SIZE - 1] = 0;
    // The parser needs an end; a full 80-byte line loses its last byte, as
    // the saved copy does.
    boot_line[BOOT_LINE_SIZE - 1] = 0;
    *command_line = boot_line;

    boot_paging_setup();
}

} // extern "C"
