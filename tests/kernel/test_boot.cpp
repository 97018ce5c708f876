// Start-up and boot line on the real processor path: the linker-made option
// and initcall tables, the parser with the real handlers and number readers,
// the loader's argument joining, the CPU type and the boot task.
#include <asm/bootinfo.h>
#include <asm/current.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <ktest.h>
#include <tamro/block.h>
#include <tamro/board.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/net.h>
#include <tamro/pccard.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/rd.h>
#include <tamro/terminal.h>
#include <tamro/vfs.h>

// These tests look at what start-up left in the running kernel and call the boot-line code again
// on text of their own. Some only read: the linker-made tables, the saved line, the CPU type and
// the boot task. The others write to the same globals the real boot used, so each must put them
// back before it ends. SavedBootState does this for the init vectors, root settings, log level and
// profile shift, and what it does not cover is restored by hand.
extern "C" unsigned long cpu_type_from_prid(unsigned long prid);

namespace {

// Saves and restores what a parse run changes, so later tests and the
// rest of the boot see the state the boot line made.
struct SavedBootState {
    // Only the pointers are saved, not the strings behind them.
    const char* argv[INIT_VECTOR_SIZE];
    const char* envp[INIT_VECTOR_SIZE];
    const char* program;
    int flags;
    unsigned short dev;
    // This member's size sets the length of both copies, so root_name must hold at least 64 bytes.
    char name[64];
    int loglevel;
    int shift;

    SavedBootState()
    {
        memcpy(argv, init_argv, sizeof(argv));
        memcpy(envp, init_envp, sizeof(envp));
        program = init_program;
        flags = root_mount_flags;
        dev = ROOT_DEV;
        memcpy(name, root_name, sizeof(name));
        loglevel = console_loglevel;
        shift = profile_shift;
    }
    // Runs when the test's scope ends, so no pointer a test put in the init vectors stays there
    // after its local strings are gone.
    ~SavedBootState()
    {
        memcpy(init_argv, argv, sizeof(argv));
        memcpy(init_envp, envp, sizeof(envp));
        init_program = program;
        root_mount_flags = flags;
        ROOT_DEV = dev;
        memcpy(root_name, name, sizeof(name));
        console_loglevel = loglevel;
        profile_shift = shift;
    }
};

// After this the vectors hold one argument and two environment strings, so a parse adds its first
// words at init_argv[1] and init_envp[2]. Every slot is cleared first because count() stops at the
// first null.
void reset_vectors()
{
    init_program = nullptr;
    for (auto& p : init_argv)
        p = nullptr;
    for (auto& p : init_envp)
        p = nullptr;
    init_argv[0] = "init";
    init_envp[0] = "HOME=/";
    init_envp[1] = "TERM=tamro";
}

int count(const char* const* v)
{
    int n = 0;
    // The bound is tested before the element is read, so a full vector without a null is not read
    // past its end.
    while (n < INIT_VECTOR_SIZE && v[n])
        n++;
    return n;
}

} // namespace

KTEST(boot_option_table_order)
{
    // Position matters: entry i here is compared with table entry i, so a new boot option must be
    // added at the same place in this list.
    static const char* const names[BOOT_OPTION_COUNT] = {
        "profile=", "root=",          "ro",           "rw",
        "debug",    "panic=",         "console=",     "reserve=",
        "memfrac=", "max_loop=",      "ramdisk_start=", "load_ramdisk=",
        "prompt_ramdisk=", "ramdisk=", "ramdisk_size=", "ramdisk_blocksize=",
        "",         "video=",         "ether=",       "kcardd=",
    };
    KEXPECT_EQ(__setup_end - __setup_start, (long)BOOT_OPTION_COUNT);
    // The second condition keeps the loop inside the table if it is shorter than expected.
    for (int i = 0; i < BOOT_OPTION_COUNT && __setup_start + i < __setup_end; i++) {
        KEXPECT_STREQ(__setup_start[i].name, names[i]);
        KEXPECT_TRUE(__setup_start[i].handler != nullptr);
    }
    // The fixed indexes below mean something only when the table has the expected length. Entries
    // 13 and 14, "ramdisk=" and "ramdisk_size=", share one handler.
    if (__setup_end - __setup_start == BOOT_OPTION_COUNT) {
        KEXPECT_TRUE(__setup_start[0].handler == profile_option);
        KEXPECT_TRUE(__setup_start[5].handler == panic_timeout_option);
        KEXPECT_TRUE(__setup_start[13].handler == ramdisk_size_option);
        KEXPECT_TRUE(__setup_start[14].handler == ramdisk_size_option);
        KEXPECT_TRUE(__setup_start[16].handler == ide_boot_option);
        KEXPECT_TRUE(__setup_start[18].handler == ether_setup_option);
    }
}

KTEST(initcall_table_order)
{
    // If INITCALL_COUNT grows without a new name here, the last element is null and matches no
    // real initcall.
    static const initcall_t calls[INITCALL_COUNT] = {
        kswapd_init,  bdflush_init, init_script_binfmt, init_elf_binfmt, device_setup,   init_ext2_fs,
        init_fat_fs,  init_vfat_fs, init_proc_fs,       init_nls_cp437,  serial_init,    rtc_init,
        ppp_init,     ppp_async_init, init_pcmcia_cs,   init_i82365,     init_ide_cs,    init_pcnet_cs,
    };
    KEXPECT_EQ(__initcall_end - __initcall_start, (long)INITCALL_COUNT);
    for (int i = 0; i < INITCALL_COUNT && __initcall_start + i < __initcall_end; i++)
        KEXPECT_TRUE(__initcall_start[i] == calls[i]);
}

KTEST(boot_tables_live_in_the_init_sections)
{
    // The end symbols point one past the last entry, so they may equal __init_end, while the
    // parser's address below must lie strictly before it.
    KEXPECT_TRUE((char*)__setup_start >= __init_begin && (char*)__setup_end <= __init_end);
    KEXPECT_TRUE((char*)__initcall_start >= __init_begin && (char*)__initcall_end <= __init_end);
    char* parser = (char*)&parse_boot_options;
    KEXPECT_TRUE(parser >= __init_begin && parser < __init_end);
}

KTEST(parse_with_the_real_handlers)
{
    SavedBootState saved;
    reset_vectors();
    // SavedBootState does not hold these three, so they are put back at the end of the test.
    int old_loop = max_loop, old_size = rd_size, old_load = rd_doload;
    char line[] = "x=1 early init=/bin/sh single hda=noprobe max_loop=0x10 ramdisk=4096 "
                  "load_ramdisk=7 ro debug";
    parse_boot_options(line);
    KEXPECT_STREQ(init_program, "/bin/sh");
    // "init" and "single" remain: "early" came before init= and is dropped from the arguments,
    // while "x=1", also before it, stays in the environment.
    KEXPECT_EQ(count(init_argv), 2);
    KEXPECT_STREQ(init_argv[1], "single");
    KEXPECT_EQ(count(init_envp), 4);
    KEXPECT_STREQ(init_envp[2], "x=1");
    KEXPECT_STREQ(init_envp[3], "hda=noprobe");
    KEXPECT_EQ(max_loop, 16);
    KEXPECT_EQ(rd_size, 4096);
    KEXPECT_EQ(rd_doload, 3); // only the low two bits
    KEXPECT_EQ(root_mount_flags & 1, 1);
    KEXPECT_EQ(console_loglevel, 10);
    max_loop = old_loop;
    rd_size = old_size;
    rd_doload = old_load;
}

KTEST(parse_limits_of_the_vectors)
{
    SavedBootState saved;
    reset_vectors();
    char args[] = "a1 a2 a3 a4 a5 a6 a7 a8 a9 rw";
    // Starts as read-only so that a handled "rw" would show as a changed flag.
    root_mount_flags = 1;
    parse_boot_options(args);
    // "init" plus a1 to a8 make nine; a9 finds no room and ends the parse.
    KEXPECT_EQ(count(init_argv), 9);
    KEXPECT_STREQ(init_argv[8], "a8");
    KEXPECT_EQ(root_mount_flags, 1); // parsing ended before "rw"

    reset_vectors();
    char envs[] = "e1=1 e2=2 e3=3 e4=4 e5=5 e6=6 e7=7 e8=8 rw";
    parse_boot_options(envs);
    // The two default strings plus e1 to e7 make nine, so e8 is the one that does not fit.
    KEXPECT_EQ(count(init_envp), 9);
    KEXPECT_STREQ(init_envp[8], "e7=7");
    KEXPECT_EQ(root_mount_flags, 1);
}

KTEST(root_option_names)
{
    SavedBootState saved;
    struct {
        const char* text;
        unsigned short dev;
        // The device number has the major in the high byte and the minor in the low one: sda10 is
        // major 8, minor 10, hence 0x080a. A bare number such as "0802" is read as hexadecimal.
        const char* name;
    } cases[] = {
        {"/dev/hda1", 0x0301, "hda1"}, {"hda1", 0x0301, "hda1"}, {"0802", 0x0802, "0802"},
        {"nfs", 0x00ff, "nfs"},        {"sda10", 0x080a, "sda10"},
    };
    for (auto& c : cases) {
        char buf[32];
        strcpy(buf, c.text);
        KEXPECT_EQ(root_option(buf), 1);
        KEXPECT_EQ(ROOT_DEV, c.dev);
        KEXPECT_STREQ(root_name, c.name);
    }
}

KTEST(number_readers)
{
    char a[] = "1,2,3";
    int ints[3];
    // The size 3 includes ints[0], which receives the count, so only two numbers fit and the
    // unread "3" is returned.
    char* rest = get_options(a, 3, ints);
    KEXPECT_EQ(ints[0], 2);
    KEXPECT_EQ(ints[1], 1);
    KEXPECT_EQ(ints[2], 2);
    KEXPECT_STREQ(rest, "3");

    char b[] = "0x1f,-3";
    char* cur = b;
    int v = 0;
    // The result tells what followed: 2 for a number with a comma after it, 1 for a number without
    // one, 0 for no number. The cursor moves past what was read.
    KEXPECT_EQ(get_option(&cur, &v), 2);
    KEXPECT_EQ(v, 31);
    KEXPECT_EQ(get_option(&cur, &v), 1);
    KEXPECT_EQ(v, -3);
    KEXPECT_EQ(get_option(&cur, &v), 0);

    char c[] = "none";
    cur = c;
    KEXPECT_EQ(get_option(&cur, &v), 0);
    KEXPECT_TRUE(cur == c);
}

KTEST(saved_boot_line_is_intact)
{
    // The parser cut boot_line into words; the saved copy keeps the line.
    KEXPECT_STREQ(saved_boot_line, loader_command_line);
    KEXPECT_EQ(saved_boot_line[BOOT_LINE_SIZE - 1], 0);
}

KTEST(loader_arguments_are_joined)
{
    // (vr41xx_parse_args itself also clears Status, which a running kernel
    // must not have done to it.)
    char saved_line[LOADER_COMMAND_LINE_SIZE];
    // Joining overwrites the live line, which saved_boot_line_is_intact compares with the saved
    // copy, so it is restored below.
    memcpy(saved_line, loader_command_line, sizeof(saved_line));

    char w0[] = "tamro", w1[] = "root=/dev/hda1", w2[] = "mem=8", w3[] = "console=ttyS0";
    char* argv[] = {w0, w1, w2, w3};
    // The program name and "mem=8" are left out of the line; the latter becomes the result, 8 <<
    // 20 = 8388608 bytes.
    KEXPECT_EQ(vr41xx_join_args(4, argv), 8ul << 20);
    KEXPECT_STREQ(loader_command_line, "root=/dev/hda1 console=ttyS0");
    // With two words "mem=8" is not seen, so the size falls back to 64 MB. The line is also built
    // afresh, not appended to the previous one.
    KEXPECT_EQ(vr41xx_join_args(2, argv), 64ul << 20);
    KEXPECT_STREQ(loader_command_line, "root=/dev/hda1");

    // 30 words of 5 characters make 179 characters: the line keeps 79.
    char word[] = "abcde";
    char* many[31];
    many[0] = w0;
    for (int i = 1; i <= 30; i++)
        many[i] = word;
    vr41xx_join_args(31, many);
    KEXPECT_EQ(strlen(loader_command_line), (size_t)LOADER_COMMAND_LINE_SIZE - 1);
    KEXPECT_TRUE(memcmp(loader_command_line, "abcde abcde ", 12) == 0);
    KEXPECT_EQ(mips_machgroup, 10ul);
    KEXPECT_EQ(mips_machtype, 20ul);

    memcpy(loader_command_line, saved_line, sizeof(saved_line));
}

KTEST(cpu_type_table)
{
    // Some rows differ only in the low byte, as 0x0220 and 0x0230 do, so the high byte alone does
    // not settle the type.
    struct {
        unsigned long prid, type;
    } cases[] = {
        {0x0100, CPU_R2000},   {0x0220, CPU_R3000},   {0x0230, CPU_R3000A}, {0x0300, CPU_R6000},
        {0x0400, CPU_R4000SC}, {0x0440, CPU_R4400SC}, {0x0600, CPU_R6000A}, {0x0900, CPU_R10000},
        {0x0c80, CPU_VR41XX},  {0x1000, CPU_R8000},   {0x2000, CPU_R4600},  {0x2100, CPU_R4700},
        {0x2200, CPU_R39XX},   {0x2300, CPU_R5000},   {0x2800, CPU_NEVADA}, {0x0500, CPU_UNKNOWN},
        {0xff00, CPU_UNKNOWN},
    };
    for (auto& c : cases)
        KEXPECT_EQ(cpu_type_from_prid(c.prid), c.type);
    // This machine is a VR41xx, which has no usable wait instruction.
    KEXPECT_EQ(mips_cputype, (unsigned long)CPU_VR41XX);
    KEXPECT_TRUE(cpu_wait_hook == nullptr);
}

KTEST(boot_task)
{
    // The suites run in the init thread; the boot task became the idle task.
    task_struct* t = &init_task;
    KEXPECT_TRUE(current != t);
    KEXPECT_EQ(current->pid, 1);
    KEXPECT_TRUE(orphan_reaper == current);
    KEXPECT_TRUE(current->birth_parent == t && current->parent == t);
    KEXPECT_TRUE(current->fs == &init_fs && current->files == &init_files && current->sig == &init_signals);
    KEXPECT_EQ(t->pid, 0);
    KEXPECT_STREQ(t->comm, "swapper");
    KEXPECT_EQ(t->priority, 0L); // the idle loop's
    KEXPECT_EQ(t->kernel_lock_depth, -1);
    // A list node linked to itself is on no list, so the idle task is not on the run queue.
    KEXPECT_TRUE(t->run_list.next == &t->run_list && t->run_list.prev == &t->run_list);
    KEXPECT_TRUE(t->parent == t && t->birth_parent == t);
    // Away from the processor the idle task holds no address space.
    KEXPECT_TRUE(t->mm == nullptr && t->active_mm == nullptr);
    // All bits but bit 8 are set; the permitted set below has that one too.
    KEXPECT_EQ(t->cap_effective, 0xfffffeffu);
    KEXPECT_EQ(t->cap_permitted, 0xffffffffu);
    KEXPECT_EQ(t->rlim[RLIMIT_STACK].rlim_cur, 0x800000ul);
    KEXPECT_EQ(t->rlim[RLIMIT_CORE].rlim_cur, 0ul);
    KEXPECT_EQ(t->rlim[RLIMIT_NOFILE].rlim_max, 1024ul);
    KEXPECT_EQ(t->rlim[RLIMIT_CPU].rlim_cur, RLIM_INFINITY);
    KEXPECT_EQ(t->thread.addr_limit, 0ul);
    KEXPECT_TRUE(t->fs == &init_fs && init_fs.umask == 0022);
    KEXPECT_TRUE(t->files == &init_files && init_files.fd == init_files.fd_array);
    KEXPECT_EQ(init_files.max_fds, 32);
    // With an empty queue the tail points at the head pointer, so the first append fills the head.
    KEXPECT_TRUE(t->sigqueue_tail == &t->sigqueue);
    KEXPECT_EQ(t->exit_semaphore.count, 1);
    KEXPECT_TRUE(t->exit_semaphore.magic == &t->exit_semaphore);
    // The running task's block top less 32 is its kernel stack top.
    KEXPECT_EQ(kernel_stack_top, (unsigned long)current + 8192 - 32);
}
