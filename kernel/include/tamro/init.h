// Boot-time tables: the boot-option records and the initcalls. Both live in
// the init sections and are freed, with the code they point at, before the
// init program starts.
//
// Each table has fixed slots, and the slot, not the link order of the files
// that define the entries, decides where an entry goes: every record goes to
// its own input section ".setup.init.NN" / ".initcall.init.NN", which the
// linker script collects sorted by name into ".setup.init" / ".initcall.init".
#ifndef _TAMRO_INIT_H
#define _TAMRO_INIT_H
#include <tamro/compiler.h>

typedef int (*initcall_t)(void);

// A handler gets the rest of the word after the name and returns non-zero
// when it consumed the word.
struct boot_option {
    const char* name;
    int (*handler)(char* rest);
};

#define BOOT_OPTION_COUNT 20
#define INITCALL_COUNT 18

#define __init_str(x) #x

// Explicit slot (two digits): for names shared by several slots.
#define __setup_slot(slot, str, fn)                                                   \
    static const boot_option __setup_##slot##_##fn __used                              \
        __section(".setup.init." __init_str(slot)) = {str, fn}
#define __initcall_slot(slot, fn)                                                     \
    static const initcall_t __initcall_##slot##_##fn __used                            \
        __section(".initcall.init." __init_str(slot)) = fn

#define __setup_at(slot, str, fn) __setup_slot(slot, str, fn)
#define __initcall_at(slot, fn) __initcall_slot(slot, fn)

// The usual form: the handler's name gives its slot.
#define __setup(str, fn) __setup_at(SETUP_SLOT_##fn, str, fn)
#define __initcall(fn) __initcall_at(INITCALL_SLOT_##fn, fn)

// Boot-option slots; matching follows this order.
#define SETUP_SLOT_profile_option 00
#define SETUP_SLOT_root_option 01
#define SETUP_SLOT_ro_option 02
#define SETUP_SLOT_rw_option 03
#define SETUP_SLOT_debug_option 04
#define SETUP_SLOT_panic_timeout_option 05
#define SETUP_SLOT_console_option 06
#define SETUP_SLOT_reserve_option 07
#define SETUP_SLOT_setup_mem_frac 08
#define SETUP_SLOT_max_loop_option 09
#define SETUP_SLOT_ramdisk_start_option 10
#define SETUP_SLOT_load_ramdisk_option 11
#define SETUP_SLOT_prompt_ramdisk_option 12
// 13 "ramdisk=" and 14 "ramdisk_size=" share ramdisk_size_option: use __setup_slot.
#define SETUP_SLOT_ramdisk_blocksize_option 15
#define SETUP_SLOT_ide_boot_option 16
#define SETUP_SLOT_video_option 17
#define SETUP_SLOT_ether_setup_option 18
#define SETUP_SLOT_kcardd_option 19

// Initcall slots, run in this order by the init thread.
#define INITCALL_SLOT_kswapd_init 00
#define INITCALL_SLOT_bdflush_init 01
#define INITCALL_SLOT_init_script_binfmt 02
#define INITCALL_SLOT_init_elf_binfmt 03
#define INITCALL_SLOT_device_setup 04
#define INITCALL_SLOT_init_ext2_fs 05
#define INITCALL_SLOT_init_fat_fs 06
#define INITCALL_SLOT_init_vfat_fs 07
#define INITCALL_SLOT_init_proc_fs 08
#define INITCALL_SLOT_init_nls_cp437 09
#define INITCALL_SLOT_serial_init 10
#define INITCALL_SLOT_rtc_init 11
#define INITCALL_SLOT_ppp_init 12
#define INITCALL_SLOT_ppp_async_init 13
#define INITCALL_SLOT_init_pcmcia_cs 14
#define INITCALL_SLOT_init_i82365 15
#define INITCALL_SLOT_init_ide_cs 16
#define INITCALL_SLOT_init_pcnet_cs 17

extern "C" {
// Linker-made table bounds.
extern const boot_option __setup_start[], __setup_end[];
extern const initcall_t __initcall_start[], __initcall_end[];
extern char __init_begin[], __init_end[];

// The boot command line.
#define BOOT_LINE_SIZE 80
extern char boot_line[BOOT_LINE_SIZE];
extern char saved_boot_line[BOOT_LINE_SIZE];

// The init program and its vectors.
// argv: "init", then up to 8 boot words; envp: "HOME=/", "TERM=tamro", then
// up to 7 boot words; each ends with a null.
#define INIT_VECTOR_SIZE 10
#define MAX_INIT_ARGS 8
#define MAX_INIT_ENVS 7
extern const char* init_program;
extern const char* init_argv[INIT_VECTOR_SIZE];
extern const char* init_envp[INIT_VECTOR_SIZE];

// Root file system settings.
extern int root_mount_flags;
extern unsigned short ROOT_DEV;
extern char root_name[64];

extern int profile_shift;

void parse_boot_options(char* line);
int match_boot_option(char* word);
int get_option(char** cursor, int* result);
char* get_options(char* text, int count, int* ints);
unsigned short root_name_to_device(const char* name);

int profile_option(char* rest);
int root_option(char* rest);
int ro_option(char* rest);
int rw_option(char* rest);
int debug_option(char* rest);

// The start-up sequence.
struct task_struct;
extern unsigned long loops_per_sec;
extern void (*cpu_wait_hook)(void);
// The version line the start routine prints first.
extern const char kernel_version_banner[];
extern char kernel_entry[]; // the image's first instruction; profile step 0
extern unsigned long profile_count;
extern unsigned int* profile_counters;
extern task_struct* orphan_reaper;
extern unsigned long zero_page_base;
extern unsigned long zero_page_mask;
extern unsigned long managed_pages;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern void* high_memory;

__noreturn void arch_boot_init(int argc, char** argv);
__noreturn void kernel_start(void);
void arch_setup(char** command_line);
void boot_paging_setup(void);
void boot_memory_finish(void);
void calibrate_delay_loop(void);
void check_wait_instruction(void);
void release_init_sections(void);
void run_initcalls(void);
void init_basic_setup(void);
int init_thread(void* unused);
__noreturn void idle_loop(void);
}

#endif
