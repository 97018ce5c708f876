// What the boot loader hands over: the argument words, of which "mem="
// is ours and the rest become the command line, and the memory behind
// the image, which we size ourselves and give to the boot-time allocator.
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/string.h>

extern "C" char _end[];

#define MB (1UL << 20)
// The most memory the board can hold, and the limit without "mem=".
#define RAM_MAX (64 * MB)
// Beyond this a limit in bytes would not fit in a word; any value above
// RAM_MAX already means "all of it".
#define LIMIT_MB_MAX 4095ULL

#define PROBE_PATTERN 0x1234a5a5UL
#define PROBE_DRIVE 0x00ff00ffUL

extern "C" {

char loader_command_line[LOADER_COMMAND_LINE_SIZE];
unsigned long mips_machgroup;
unsigned long mips_machtype;

// Joins argv[1..] into loader_command_line, blank-separated; takes "mem="
// out and returns the memory limit in bytes (64 MB without one).
__init unsigned long vr41xx_join_args(int argc, char** argv)
{
    unsigned long limit = RAM_MAX;
    size_t len = 0;
    loader_command_line[0] = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a)
            break;
        if (a[0] == 'm' && a[1] == 'e' && a[2] == 'm' && a[3] == '=') {
            unsigned long long mb = simple_strtoull(a + 4, nullptr, 10);
            if (mb > LIMIT_MB_MAX)
                mb = LIMIT_MB_MAX;
            printk("Command line argument limits memory to %dMB.\n", (int)mb);
            limit = (unsigned long)mb * MB;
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

// Megabyte by megabyte from the first boundary above the image, through
// uncached addresses: write a pattern near the top of the megabyte, then
// drive the bus with another value elsewhere so that an empty bus cannot
// echo the first, and read the pattern back.
__init unsigned long vr41xx_probe_ram(void)
{
    unsigned long m = ((unsigned long)_end - KSEG0 + MB - 1) & ~(MB - 1);
    if (m > RAM_MAX)
        return m;
    for (;;) {
        volatile unsigned long* word = (volatile unsigned long*)(KSEG1 + m + MB - 16);
        volatile unsigned long* drive = (volatile unsigned long*)(KSEG1 + m + MB - 32);
        unsigned long saved_word = *word, saved_drive = *drive;
        *word = PROBE_PATTERN;
        *drive = PROBE_DRIVE;
        if (*word != PROBE_PATTERN)
            return m;
        m += MB;
        *word = saved_word;
        *drive = saved_drive;
        if (m > RAM_MAX - 1)
            return m;
    }
}

__init int vr41xx_parse_args(int argc, char** argv)
{
    write_c0_status(0);
    unsigned long limit = vr41xx_join_args(argc, argv);
    mips_machgroup = MACH_GROUP_VR41XX;
    mips_machtype = MACH_QUELT_ARVO2;

    unsigned long size = vr41xx_probe_ram();
    unsigned long use = limit < size ? limit : size;

    // The boot-time allocator's bitmap goes on the first page above the
    // image; everything after it up to the end of memory is free.
    const unsigned long first = ((unsigned long)_end - KSEG0 + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long map_bytes = (((use >> PAGE_SHIFT) + 7) / 8 + 3) & ~3UL;
    if (limit < size && use < first + map_bytes + PAGE_SIZE) {
        // A limit that leaves no page beside the image and the bitmap
        // (0, or no number at all) would stop the boot: keep what is there.
        printk("Memory limit of %dMB leaves no room beside the kernel (%luk): ignored.\n", (int)(limit / MB),
               (first + map_bytes) >> 10);
        use = size;
    }
    printk("Detected %dMB of memory.  Will use %dMB of it.\n", (int)(size / MB), (int)(use / MB));

    map_bytes = init_bootmem(first >> PAGE_SHIFT, use >> PAGE_SHIFT);
    free_bootmem(first + map_bytes, use - (first + map_bytes));
    return 0;
}

} // extern "C"
