// The start routine, the end-of-boot memory set-up, the init thread and the
// idle loop.
#include <asm/arch.h>
#include <asm/bootinfo.h>
#include <asm/current.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <generated/compile.h>
#include <tamro/board.h>
#include <tamro/core.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/module.h>
#include <tamro/net.h>
#include <tamro/pccard.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>
#include <tamro/vfs.h>
#ifdef TAMRO_TEST_IMAGE
#include <floppy.h>
#include <ktest.h>
#include <memdisk.h>
#include <testfs.h>
#endif

// Takes the processor from the boot entry to the first user program. kernel_start installs traps,
// interrupts, the scheduler and the clock, enables interrupts, calibrates the delay loop, moves
// memory from the boot allocator to the page allocator and then sets up the caches. It finally
// creates a thread running init_thread and itself becomes the idle loop. init_thread runs the
// initcalls, mounts the root, frees the init sections and tries to execve an init program. Code
// marked __init must therefore have finished before release_init_sections runs.
extern "C" const char kernel_version_banner[] = "Tamro version " TAMRO_RELEASE " (" TAMRO_COMPILE_BY "@" TAMRO_COMPILE_HOST
                             ") (" TAMRO_COMPILER ") #" TAMRO_BUILD_NUMBER " " TAMRO_BUILD_DATE "\n";

extern "C" {

// Image layout, from the linker script.
extern char kernel_entry[], _text[], _etext[], _edata[];

// Holds loops per tick while calibrate_delay_loop works and loops per second only after its final
// multiplication by HZ.
unsigned long loops_per_sec = 4096;
void (*cpu_wait_hook)(void);
// Zero means no profiling; otherwise one counter covers 2^profile_shift bytes of text, starting at
// kernel_entry.
int profile_shift;
unsigned long profile_count;
unsigned int* profile_counters;
task_struct* orphan_reaper;
unsigned long zero_page_base;
unsigned long zero_page_mask;
// Grows by what the boot allocator frees and by each released init page; shrinks by the zero
// pages.
unsigned long managed_pages;
unsigned long max_mapnr;
unsigned long num_physpages;
void* high_memory;

__init void calibrate_delay_loop(void)
{
    printk("Calibrating delay loop... ");
    loops_per_sec = 4096;

    // Coarse: the first power of two whose loop outlasts a tick.
    while ((loops_per_sec <<= 1)) {
        // Waiting for jiffies to change starts the measurement at the beginning of a tick. The
        // clock interrupt must already be running, or this spin never ends.
        unsigned long t = jiffies;
        while (t == jiffies)
            ;
        t = jiffies;
        __delay(loops_per_sec);
        if (t != jiffies)
            break;
    }

    // Fine: eight more bits, each kept when the loop still fits in a tick.
    loops_per_sec >>= 1;
    // If the coarse loop stopped at 32768, the base is 16384 and the rounds try adding 8192, 4096
    // and so on down to 64. The result is at most the true count, to within about 64 loops.
    unsigned long bit = loops_per_sec;
    for (int round = 0; round < 8 && bit; round++) {
        bit >>= 1;
        loops_per_sec |= bit;
        unsigned long t = jiffies;
        while (t == jiffies)
            ;
        t = jiffies;
        __delay(loops_per_sec);
        if (t != jiffies)
            loops_per_sec &= ~bit;
    }

    loops_per_sec *= HZ;
    // 500000 loops per second print as 1.00, and the added 2500 rounds to the nearest hundredth:
    // 66560000 prints as 133.12.
    printk("%lu.%02lu BogoMIPS\n", (loops_per_sec + 2500) / 500000, ((loops_per_sec + 2500) / 5000) % 100);
}

// R3081: the halt bit of its configuration register (coprocessor 0 $3).
static void wait_halt_bit(void)
{
    // Reads the register, sets bit 25 (0x02000000) and writes it back, so the other configuration
    // bits keep their values.
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n\t"
                         "mfc0\t$8, $3\n\t"
                         "lui\t$9, 0x0200\n\t"
                         "or\t$8, $8, $9\n\t"
                         "mtc0\t$8, $3\n\t"
                         "nop\n\t"
                         ".set pop" ::: "$8", "$9", "memory");
}

static void wait_instruction(void)
{
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n\t"
                         INSN_WAIT
                         "nop\n\t"
                         ".set pop" ::: "memory");
}

__init void check_wait_instruction(void)
{
    printk("Checking for 'wait' instruction... ");
    switch (mips_cputype) {
    case CPU_R3081:
    case CPU_R3081E:
        cpu_wait_hook = wait_halt_bit;
        printk(" available.\n");
        break;
    case CPU_R4200:
    case CPU_R4600:
    case CPU_R4300:
    case CPU_R4650:
    case CPU_R4700:
    case CPU_R5000:
    case CPU_R4640:
    case CPU_NEVADA:
        cpu_wait_hook = wait_instruction;
        printk(" available.\n");
        break;
    // The hook stays null here, so a caller has to test it before use.
    default:
        printk(" unavailable.\n");
        break;
    }
}

__init void boot_memory_finish(void)
{
    max_mapnr = num_physpages = max_low_frame;
    high_memory = (void*)(KSEG0 + (max_low_frame << PAGE_SHIFT));
    // Must precede alloc_pages below, which can only hand out pages the boot allocator has given
    // up.
    managed_pages += free_all_bootmem();

    // One zero page per cache colour where the caches have virtual colours.
    unsigned int order = 0;
    if (mips_cputype == CPU_R4000SC || mips_cputype == CPU_R4000MC || mips_cputype == CPU_R4400SC ||
        mips_cputype == CPU_R4400MC)
        order = 3;
    page* zp = alloc_pages(ALLOC_KERNEL, order);
    if (!zp)
        panic("Oh boy, that early out of memory?");
    // Each page of the block is marked by itself, since the flags and count belong to single
    // pages.
    for (unsigned long i = 0; i < (1UL << order); i++) {
        zp[i].flags |= 1UL << PG_reserved;
        zp[i].count = 0;
    }
    zero_page_base = (unsigned long)zp->virtual_address;
    // With 4 KiB pages, order 3 gives 0x7000, so an address ANDed with it picks one of eight zero
    // pages; order 0 gives 0, which always picks the single page.
    zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
    memset((void*)zero_page_base, 0, PAGE_SIZE << order);
    managed_pages -= 1UL << order;

    // Runs after the zero pages were marked, so they count as reserved. Frames that are not RAM
    // enter neither total.
    unsigned long ram = 0, reserved = 0;
    for (unsigned long frame = 0; frame < max_mapnr; frame++) {
        if (!board_page_is_ram(frame))
            continue;
        ram++;
        if (mem_map[frame].flags & (1UL << PG_reserved))
            reserved++;
    }
    printk("Memory: %luk/%luk available (%ldk kernel code, %ldk reserved, %ldk data, %ldk init)\n",
           nr_free_pages() << (PAGE_SHIFT - 10), ram << (PAGE_SHIFT - 10), (long)(_etext - _text) >> 10,
           (long)reserved << (PAGE_SHIFT - 10), (long)(_edata - _etext) >> 10,
           (long)(__init_end - __init_begin) >> 10);
}

// Runs after the init sections are gone: not itself in them.
void release_init_sections(void)
{
    board_free_firmware_memory();
    // Steps by whole pages, so __init_begin has to be page aligned; otherwise the first frame
    // freed would also hold something still in use.
    for (char* a = __init_begin; a < __init_end; a += PAGE_SIZE) {
        unsigned long frame = ((unsigned long)a - KSEG0) >> PAGE_SHIFT;
        if (frame >= max_mapnr)
            continue;
        page* p = mem_map + frame;
        // Undoes the boot-time reservation and leaves one reference, which __free_page then drops
        // to release the page.
        p->flags &= ~(1UL << PG_reserved);
        p->count = 1;
        __free_page(p);
        managed_pages++;
    }
    printk("Freeing unused kernel memory: %dk freed\n", (int)((__init_end - __init_begin) >> 10));
}

__init void run_initcalls(void)
{
    // Calls run in table order and their results are ignored, so a failing initcall does not stop
    // the boot.
    for (const initcall_t* call = __initcall_start; call < __initcall_end; call++)
        (*call)();
}

__init void init_basic_setup(void)
{
    orphan_reaper = current;
    sock_init();
    run_initcalls();
    filesystem_setup();
    ds_init();
    // Last: the drivers and file systems above are what the root needs.
    // The test image mounts its own in-memory root instead, unless the
    // root is on its floppy.
#ifdef TAMRO_TEST_IMAGE
    if (test_floppy_root())
#endif
        mount_root();
}

static void run_init_program(const char* path)
{
    // A successful execve does not come back here; returning means failure, and init_thread goes
    // on to its next path.
    kernel_syscall3(4011, (long)path, (long)init_argv, (long)init_envp); // execve
}

int init_thread(void* unused)
{
    init_basic_setup();
#ifdef TAMRO_TEST_IMAGE
    // The test image runs its suites instead of an init program; they need
    // the boot tables, so this comes before the init sections go. Their
    // root is the in-memory test file system; the memory disk holds a
    // partitioned disk.
    if (!test_floppy_root()) {
        testfs_mount_root();
        memdisk_init();
        ktest_start();
    }
#endif
    release_init_sections();

    // Open and dup take the lowest free number, so with no file open these become 0, 1 and 2. A
    // failure only warns, and the boot goes on without a console.
    if (kernel_syscall3(4005, (long)"/dev/console", 2, 0) < 0) // open, read-write
        printk("Warning: unable to open an initial console.\n");
    kernel_syscall1(4041, 0); // dup: descriptor 1
    kernel_syscall1(4041, 0); // dup: descriptor 2

    if (init_program)
        run_init_program(init_program);
    run_init_program("/sbin/init");
    run_init_program("/etc/init");
    run_init_program("/bin/init");
    run_init_program("/bin/sh");
    panic("No init found.  Try passing init= option to kernel.");
}

static inline void standby(void)
{
    // The memory clobber makes the compiler reload need_resched on each turn of the loop in
    // idle_loop.
    __asm__ __volatile__(".set push\n\t"
                         ".set noreorder\n\t"
                         INSN_STANDBY
                         "nop\n\t"
                         ".set pop" ::: "memory");
}

__noreturn void idle_loop(void)
{
    current->priority = 0;
    current->counter = -100;
    idle_task_init();
    for (;;) {
        while (!current->need_resched)
            standby();
        schedule();
        // Reached only when the idle task gets the processor back, so the trimming uses otherwise
        // idle time.
        trim_pgt_cache(25, 50);
    }
}

__init __noreturn void kernel_start(void)
{
    printk("%s", kernel_version_banner);

    char* command_line;
    arch_setup(&command_line);
    trap_setup();
    vr41xx_irq_init();
    scheduler_init();
    vr41xx_time_init();
    softirq_init();
    parse_boot_options(command_line);
    tty_early_init();
    module_table_init();

    // Needs the boot allocator, so it comes before boot_memory_finish. With a shift of 4, 1 MiB of
    // text needs 65536 counters of 4 bytes.
    if (profile_shift) {
        profile_count = (unsigned long)(_etext - kernel_entry) >> profile_shift;
        profile_counters = (unsigned int*)alloc_bootmem(4 * profile_count + 4095, 32, 0x1000000);
    }

    kmem_cache_init();

    // EXL or ERL would hold interrupts off even with IE set, so they are cleared together;
    // clearing KSU keeps the processor in kernel mode.
    unsigned long st = read_c0_status();
    st &= ~(ST0_EXL | ST0_ERL | ST0_KSU);
    st |= ST0_IE;
    write_c0_status(st);

    // Has to follow the interrupt enable above, because it waits for jiffies to advance.
    calibrate_delay_loop();

    boot_memory_finish();
    kmem_cache_sizes_init();
    proc_root_init();
    module_proc_init();
    task_limits_init(num_physpages);
    files_cache_init();
    dcache_init();
    vma_init();
    buffer_init(num_physpages);
    page_cache_init(num_physpages);
    kiobuf_setup();
    signals_init();
    bdev_cache_init();
    inode_init();
    filp_cache_init();
    check_wait_instruction();
    printk("POSIX conformance testing thanks to the PCTS suite.\n");

    kernel_thread(init_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);

    // Makes idle_loop skip standby on its first pass and call schedule at once, so the new thread
    // need not wait for an interrupt to request it.
    current->need_resched = 1;
    idle_loop();
}

} // extern "C"
