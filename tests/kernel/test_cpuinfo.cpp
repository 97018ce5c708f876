// The processor and machine names, the clock decoding of the bus unit and
// the exact /proc "cpuinfo" text on the emulated Quelt Arvo 2.
#include <asm/bootinfo.h>
#include <asm/cpuinfo.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/trap_emul.h>
#include <asm/traps.h>
#include <asm/vr41xx.h>
#include <ktest.h>
#include <tamro/board.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/string.h>
#include <vr41xx/bcu.h>

namespace {

// Shared by the text tests below: text receives what cpuinfo_proc_read prints, and want holds the
// text to compare it with.
char text[4096];
char want[4096];

void idle_stub(void) {}

// The state the text reads, set for one check and put back afterwards.
struct cpu_state {
    unsigned long lps, unaligned, vced, vcei;
    void (*wait)(void);
    unsigned char vce, iv, watch;

    void save()
    {
        lps = loops_per_sec;
        unaligned = unaligned_instructions;
        vced = vced_count;
        vcei = vcei_count;
        wait = cpu_wait_hook;
        vce = vce_available;
        iv = dedicated_iv_available;
        watch = watch_available;
    }
    void restore() const
    {
        loops_per_sec = lps;
        unaligned_instructions = unaligned;
        vced_count = vced;
        vcei_count = vcei;
        cpu_wait_hook = wait;
        vce_available = vce;
        dedicated_iv_available = iv;
        watch_available = watch;
    }
};

// Line n (from 0) of text, without its newline; "" past the end.
void line_of(const char* t, int n, char* out)
{
    // The loop's t++ also steps over the newline that brings n to 0, so t stops on the first
    // character of the wanted line. If the text ends first, t rests on the zero byte and the copy
    // below yields "".
    for (; n > 0 && *t; t++)
        if (*t == '\n')
            n--;
    // The copy has no bound of its own: out must have room for the whole line and its zero byte.
    int i = 0;
    while (t[i] && t[i] != '\n') {
        out[i] = t[i];
        i++;
    }
    out[i] = 0;
}

} // namespace

KTEST(cpuinfo_name_tables)
{
    struct {
        unsigned long type;
        const char* name;
    } cpus[] = {{CPU_UNKNOWN, "unknown"}, {CPU_R2000, "R2000"},   {CPU_R4000SC, "R4000SC"},
                {CPU_R4600, "R4600"},     {CPU_R10000, "R10000"}, {CPU_R4640, "R4640"},
                {CPU_NEVADA, "Nevada"},   {CPU_VR41XX, "VR41XX"}, {CPU_R39XX, "R39XX"},
                {30, "unknown"},          {0xffffffffUL, "unknown"}};
    for (auto& c : cpus)
        KEXPECT_STREQ(cpu_type_name(c.type), c.name);

    // The position in this array is the group number, so the order matters. Type 0 is "unknown" in
    // each of the twelve groups.
    const char* group_names[] = {"unknown", "Jazz",   "Digital", "ARC",     "SNI",    "ACN",
                                 "SGI",     "Cobalt", "NEC DDB", "Baget",   "VR41XX", "R39XX"};
    for (unsigned long g = 0; g < 12; g++) {
        KEXPECT_STREQ(mach_group_name(g), group_names[g]);
        KEXPECT_STREQ(mach_type_name(g, 0), "unknown");
    }
    KEXPECT_STREQ(mach_group_name(12), "unknown");

    KEXPECT_STREQ(mach_type_name(MACH_GROUP_VR41XX, 1), "Quelt Arvo");
    KEXPECT_STREQ(mach_type_name(MACH_GROUP_VR41XX, MACH_QUELT_ARVO2), "Quelt Arvo 2");
    // Every row of the handheld table has a real name; it ends at row 21.
    for (unsigned long t = 1; t <= 21; t++)
        KEXPECT_TRUE(strcmp(mach_type_name(MACH_GROUP_VR41XX, t), "unknown") != 0);
    KEXPECT_STREQ(mach_type_name(MACH_GROUP_VR41XX, 22), "unknown");
    KEXPECT_STREQ(mach_type_name(99, 1), "unknown");

    // The board set-up picks the build's own handheld.
    KEXPECT_EQ(mips_machgroup, (unsigned long)MACH_GROUP_VR41XX);
    KEXPECT_EQ(mips_machtype, (unsigned long)MACH_QUELT_ARVO2);
}

KTEST(cpuinfo_clock_decoding)
{
    // The expected core clock is 18432000 divided by the low clock-speed field, then times 64: for
    // 0x2010, 18432000 / 16 * 64 = 73728000. Dividing first matters for 7: 2633142 * 64 =
    // 168521088, while multiplying first would give 168521142. The bus clock is the core clock
    // over a divisor whose coding depends on the revision's top four bits. For 0x3000 the top
    // digit is the divisor itself; for 0x2000 the top three bits are a code, with 0x6 giving 2,
    // 0xa giving 3 and 0xc giving 4. Unknown codes and products expect 0.
    struct {
        u16 revision, clock_speed;
        int core, bus;
    } cases[] = {
        {0x3000, 0x2010, 73728000, 36864000}, // the emulated board
        {0x3000, 0x3010, 73728000, 24576000},
        {0x3000, 0x0010, 73728000, 0},        // divisor field 0
        {0x3000, 0x2000, 0, 0},               // core divisor 0
        {0x3000, 0x200a, 117964800, 58982400},
        {0x3000, 0x2007, 168521088, 84260544}, // 18432000 / 7 truncates first
        {0x2000, 0x6010, 73728000, 36864000},
        {0x2000, 0xa010, 73728000, 24576000},
        {0x2000, 0xc010, 73728000, 18432000},
        {0x2000, 0x2010, 73728000, 0},        // unknown divisor code
        {0x2000, 0xe010, 73728000, 0},
        {0x2000, 0x7010, 73728000, 36864000}, // bit 12 is not part of the code
        {0x1000, 0x2010, 73728000, 0},        // unknown product
        {0x4000, 0x6010, 73728000, 0},
        {0x30ff, 0x2010, 73728000, 36864000}, // revision low bits ignored
    };
    for (auto& c : cases) {
        KEXPECT_EQ(vr41xx_core_hz(c.clock_speed), c.core);
        KEXPECT_EQ(vr41xx_bus_hz(c.revision, c.clock_speed), c.bus);
    }

    // The emulated bus unit: product 3, clock speed 0x2010.
    KEXPECT_EQ(vr41xx_read16(VR41XX_BCU_REVISION) & 0xf000, 0x3000);
    KEXPECT_EQ(vr41xx_read16(VR41XX_BCU_CLKSPEED), (u16)0x2010);
    KEXPECT_EQ(vr41xx_cpu_clock(), 73728000);
    KEXPECT_EQ(vr41xx_bus_clock(), 36864000);
}

KTEST(cpuinfo_text_on_this_machine)
{
    cpu_state saved;
    saved.save();
    // With interrupts off, no handler on this processor can run while the globals hold test
    // values, or change them before the text is printed.
    unsigned long flags = local_irq_save();
    loops_per_sec = 4096; // the uncalibrated value
    unaligned_instructions = 4242;

    const unsigned long prid = read_c0_prid();
    // The nonzero fill keeps old zero bytes or text from an earlier test from passing for output
    // of this call.
    memset(text, 0x55, sizeof(text));
    int len = cpuinfo_proc_read(text);
    // The real values return before the first check, so a failing check cannot leave the test
    // values in place.
    saved.restore();
    local_irq_restore(flags);

    KEXPECT_EQ(mips_cputype, (unsigned long)CPU_VR41XX);
    KEXPECT_EQ(prid & 0xff00, 0x0c00UL);
    // The two version numbers come from the processor's own id register, high nibble then low
    // nibble of its last byte, so the text is not tied to one revision.
    sprintf(want,
            "cpu\t\t\t: MIPS\n"
            "cpu model\t\t: VR41XX V%lu.%lu\n"
            "system type\t\t: VR41XX Quelt Arvo 2\n"
            "cpu_mhz\t\t\t: 73.728000\n"
            "bus_mhz\t\t\t: 36.864000\n"
            "BogoMIPS\t\t: 0.01\n"
            "byteorder\t\t: little endian\n"
            "unaligned accesses\t: 4242\n"
            "wait instruction\t: no\n"
            "microsecond timers\t: no\n"
            "extra interrupt vector\t: no\n"
            "hardware watchpoint\t: yes\n"
            "VCED exceptions\t\t: not available\n"
            "VCEI exceptions\t\t: not available\n",
            (prid >> 4) & 0xf, prid & 0xf);
    KEXPECT_EQ(len, (int)strlen(want));
    // The length is clamped to 0..4095 before it serves as an index, so a wrong result fails the
    // comparison instead of writing outside text.
    text[len < 0 ? 0 : len < 4095 ? len : 4095] = 0;
    KEXPECT_STREQ(text, want);
}

KTEST(cpuinfo_lines_follow_their_sources)
{
    cpu_state saved;
    saved.save();
    static char line[128];
    // The expected figures are loops_per_sec plus 2500, cut down to hundredths of 500000. So
    // 2497499 becomes 2499999 and prints 4.99, while 2497500 becomes 2500000 and prints 5.00. For
    // 0xffffffff the 32-bit sum wraps to 2499, which prints 0.00.
    struct {
        unsigned long lps;
        const char* bogomips;
    } bogo[] = {
        {4096, "BogoMIPS\t\t: 0.01"},
        {0, "BogoMIPS\t\t: 0.00"},
        {2497499, "BogoMIPS\t\t: 4.99"},
        {2497500, "BogoMIPS\t\t: 5.00"}, // rounds at half a hundredth
        {36700160, "BogoMIPS\t\t: 73.40"},
        {0xffffffffUL, "BogoMIPS\t\t: 0.00"}, // the rounding wraps, unsigned
    };
    unsigned long flags = local_irq_save();
    for (auto& b : bogo) {
        loops_per_sec = b.lps;
        cpuinfo_proc_read(text);
        line_of(text, 5, line);
        KEXPECT_STREQ(line, b.bogomips);
    }

    cpu_wait_hook = idle_stub;
    dedicated_iv_available = 1;
    watch_available = 0;
    // With this flag set, the two VCE lines print their counters instead of "not available"; the
    // zero count below must still print as 0.
    vce_available = 1;
    vced_count = 17;
    vcei_count = 0;
    unaligned_instructions = 0;
    int len = cpuinfo_proc_read(text);
    saved.restore();
    local_irq_restore(flags);

    const char* lines[] = {"unaligned accesses\t: 0",     "wait instruction\t: yes",
                           "microsecond timers\t: no",    "extra interrupt vector\t: yes",
                           "hardware watchpoint\t: no",   "VCED exceptions\t\t: 17",
                           "VCEI exceptions\t\t: 0",      ""};
    for (int i = 0; i < 8; i++) {
        line_of(text, 7 + i, line);
        KEXPECT_STREQ(line, lines[i]);
    }
    // The test writes no terminator here, so this also checks that a zero byte stands right after
    // the returned length.
    KEXPECT_EQ(len, (int)strlen(text));
}

KTEST(cpuinfo_proc_entry_windows_the_text)
{
    proc_entry* e = proc_root.subdir;
    while (e && strcmp(e->name, "cpuinfo"))
        e = e->next;
    KEXPECT_TRUE(e && e->read_proc);
    // The checks above do not replace this return, which keeps a missing entry from being
    // dereferenced below.
    if (!e || !e->read_proc)
        return;
    // Octal 0100444 is a regular file that everyone may read and nobody may write.
    KEXPECT_EQ(e->mode, (mode_t)0100444);
    KEXPECT_TRUE(e->parent == &proc_root);

    static char page[4096];
    // The full text is the reference for the windows below, so it has to stay the same from this
    // call to the last read.
    int len = cpuinfo_proc_read(want);
    // A window that reaches the end of the text sets eof: offset len - 3 with room for 100 gives 3
    // bytes and eof 1. At or past the end the result is 0 bytes, still with eof, not an error.
    struct {
        off_t offset;
        int count, n, eof;
    } reads[] = {
        {0, 4000, len, 1},
        {0, 10, 10, 0},
        {7, 20, 20, 0},
        {len - 3, 100, 3, 1},
        {len, 100, 0, 1},
        {len + 50, 100, 0, 1},
    };
    for (auto& r : reads) {
        char* start = nullptr;
        int eof = 0;
        int n = e->read_proc(page, &start, r.offset, r.count, &eof, e->data);
        KEXPECT_EQ(n, r.n);
        KEXPECT_EQ(eof, r.eof);
        // The bytes are looked for at start, not at page, since the reader reports through it
        // where the window begins. An empty read has nothing to compare.
        if (n > 0)
            KEXPECT_TRUE(start && !strncmp(start, want + r.offset, n));
    }
}
