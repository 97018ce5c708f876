// Processor and machine names, the VR41xx clock rates and the /proc
// "cpuinfo" text.
#include <asm/bootinfo.h>
#include <asm/cpuinfo.h>
#include <asm/mipsregs.h>
#include <asm/trap_emul.h>
#include <asm/traps.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/string.h>
#include <vr41xx/bcu.h>

namespace {

// Shared with the group table: the two processor groups print the same
// words as their processors.
const char vr41xx_name[] = "VR41XX";
const char r39xx_name[] = "R39XX";

// Row order follows the CPU_* numbers.
const char* const cpu_names[] = {
    "unknown", "R2000",   "R3000",   "R3000A",  "R3041",   "R3051",   "R3052",   "R3081",
    "R3081E",  "R4000PC", "R4000SC", "R4000MC", "R4200",   "R4400PC", "R4400SC", "R4400MC",
    "R4600",   "R6000",   "R6000A",  "R8000",   "R10000",  "R4300",   "R4650",   "R4700",
    "R5000",   "R5000A",  "R4640",   "Nevada",  vr41xx_name, r39xx_name,
};
// The highest number, CPU_R39XX, must index the last row, so a row added or dropped without its
// number stops the build. Two swapped rows would still pass.
static_assert(ARRAY_SIZE(cpu_names) == CPU_R39XX + 1);

// In this table and those after it the index is the machine type within one group, and row 0 is
// the unknown machine. A row inserted in the middle would rename every machine below it.
const char* const jazz_names[] = {"unknown", "Acer PICA 61", "Mips Magnum 4000", "Olivetti M700"};
const char* const digital_names[] = {"unknown", "DECstation 2100/3100", "DECstation 5000/1xx",
                                     "Personal DECstation 5000/xx", "DECstation 5000/2x0",
                                     "DECsystem 5900"};
const char* const arc_names[] = {"unknown", "Deskstation rPC44", "Deskstation Tyne"};
const char* const sni_names[] = {"unknown", "RM200 PCI"};
const char* const acn_names[] = {"unknown", "ACN mainboard"};
const char* const sgi_names[] = {"unknown", "Indy"};
const char* const cobalt_names[] = {"unknown", "Cobalt Qube", "Cobalt RaQ"};
const char* const nec_ddb_names[] = {"unknown", "NEC Vrc-5074"};
const char* const baget_names[] = {"unknown", "Baget 361", "Baget 362"};

// The handhelds built on the VR41xx; row 20 is the one this image is for.
const char* const vr41xx_machine_names[] = {
    "unknown",                   // 0
    "Quelt Arvo",                // 1
    "Casio Cassiopeia E-10",     // 2
    "Casio Cassiopeia E-11",     // 3
    "Casio Cassiopeia E-15",     // 4
    "Casio Cassiopeia E-55",     // 5
    "Casio Cassiopeia E-65",     // 6
    "Casio Cassiopeia E-100",    // 7
    "Casio Cassiopeia E-105",    // 8
    "Everex Freestyle",          // 9
    "NEC MobilePro 700",         // 10
    "NEC MobilePro 750c",        // 11
    "NEC MobilePro 770",         // 12
    "NEC MobilePro 780",         // 13
    "NEC MobilePro 800",         // 14
    "NEC MobilePro 880",         // 15
    "NEC MobileGear MC-R300",    // 16
    "NEC MobileGear MC-R500",    // 17
    "NEC MobileGear MC-R700",    // 18
    "Compaq Aero 1500",          // 19
    "Quelt Arvo 2",              // 20
    "Compaq Aero 2100",          // 21
};
static_assert(ARRAY_SIZE(vr41xx_machine_names) == 22);

const char* const r39xx_machine_names[] = {
    "unknown", "Philips Nino 300", "Philips Nino 500", "Sharp Mobilon HC-4100",
    "VTech Helio", "Compaq C-Series 2010c",
};

struct machine_group {
    const char* name;
    const char* const* machines;
    // Number of rows in machines, the bound for a type. It is 0 where machines is null, so no type
    // passes the check in mach_type_name.
    unsigned long count;
};

// The row count comes from the array itself, so table must be a real array and not a pointer. The
// unknown group has no array and is written out by hand.
#define GROUP(name, table) {name, table, ARRAY_SIZE(table)}
const machine_group groups[] = {
    {"unknown", nullptr, 0},
    GROUP("Jazz", jazz_names),
    GROUP("Digital", digital_names),
    GROUP("ARC", arc_names),
    GROUP("SNI", sni_names),
    GROUP("ACN", acn_names),
    GROUP("SGI", sgi_names),
    GROUP("Cobalt", cobalt_names),
    GROUP("NEC DDB", nec_ddb_names),
    GROUP("Baget", baget_names),
    GROUP(vr41xx_name, vr41xx_machine_names),
    GROUP(r39xx_name, r39xx_machine_names),
};
#undef GROUP
static_assert(ARRAY_SIZE(groups) == 12);
// Pins the VR41XX row to its group number; a group inserted above it would otherwise shift the
// names unnoticed.
static_assert(MACH_GROUP_VR41XX == 10);

const char* yes_no(bool set)
{
    return set ? "yes" : "no";
}

} // namespace

extern "C" {

const char* cpu_type_name(unsigned long type)
{
    return type < ARRAY_SIZE(cpu_names) ? cpu_names[type] : cpu_names[CPU_UNKNOWN];
}

const char* mach_group_name(unsigned long group)
{
    return group < ARRAY_SIZE(groups) ? groups[group].name : "unknown";
}

const char* mach_type_name(unsigned long group, unsigned long type)
{
    // The group is tested first because the second test indexes groups with it. Group 10, type 20
    // gives "Quelt Arvo 2"; group 0 fails for every type, so its null table is never read.
    if (group >= ARRAY_SIZE(groups) || type >= groups[group].count)
        return "unknown";
    return groups[group].machines[type];
}

int vr41xx_core_hz(u16 clock_speed)
{
    unsigned n = clock_speed & CLKSPEED_CORE_DIV;
    // The division comes first and drops its remainder, so the result is a multiple of 64: n = 9
    // gives 2048000 * 64 = 131072000, and n = 7 gives 2633142 * 64 = 168521088. Even n = 1 gives
    // 1179648000, which fits an int. A zero field yields 0 instead of a division by zero.
    return n ? (18432000 / (int)n) * 64 : 0;
}

int vr41xx_bus_hz(u16 revision, u16 clock_speed)
{
    int divisor;
    // The product decides how the bus field is read: one holds a code for 2, 3 or 4, the other the
    // divisor itself. An unlisted product or code returns 0, meaning the rate is not known.
    switch (revision & BCUREVISION_PRODUCT) {
    case BCUREVISION_PRODUCT_2:
        switch (clock_speed & CLKSPEED_BUS_CODE) {
        case CLKSPEED_BUS_DIV2:
            divisor = 2;
            break;
        case CLKSPEED_BUS_DIV3:
            divisor = 3;
            break;
        case CLKSPEED_BUS_DIV4:
            divisor = 4;
            break;
        default:
            return 0;
        }
        break;
    case BCUREVISION_PRODUCT_3:
        divisor = clock_speed >> CLKSPEED_BUS_SHIFT;
        break;
    default:
        return 0;
    }
    // Only the directly read divisor can be 0 here. With a core rate of 131072000 and a divisor of
    // 4 the bus runs at 32768000.
    return divisor ? vr41xx_core_hz(clock_speed) / divisor : 0;
}

int vr41xx_cpu_clock(void)
{
    return vr41xx_core_hz(vr41xx_read16(VR41XX_BCU_CLKSPEED));
}

int vr41xx_bus_clock(void)
{
    // One read serves both uses, since this value carries the core divisor as well as the bus
    // divisor.
    u16 c = vr41xx_read16(VR41XX_BCU_CLKSPEED);
    u16 r = vr41xx_read16(VR41XX_BCU_REVISION);
    return vr41xx_bus_hz(r, c);
}

// Each sprintf appends at buffer + len, overwriting the previous terminator. No size is passed, so
// the caller must provide room for the whole text; the returned length leaves out the final
// terminator.
int cpuinfo_proc_read(char* buffer)
{
    const unsigned long prid = read_c0_prid();
    int len = 0;

    len += sprintf(buffer + len, "cpu\t\t\t: MIPS\n");
    // The two lowest hex digits of the register are the major and minor revision: a low byte of
    // 0x54 prints V5.4.
    len += sprintf(buffer + len, "cpu model\t\t: %s V%d.%d\n", cpu_type_name(mips_cputype), (int)((prid >> 4) & 0xf),
                   (int)(prid & 0xf));
    len += sprintf(buffer + len, "system type\t\t: %s %s\n", mach_group_name(mips_machgroup),
                   mach_type_name(mips_machgroup, mips_machtype));
    const int cpu_hz = vr41xx_cpu_clock();
    // The precision pads the fraction with zeros to six digits, so 131072000 prints as 131.072000
    // and not 131.72000.
    len += sprintf(buffer + len, "cpu_mhz\t\t\t: %d.%.6d\n", cpu_hz / 1000000, cpu_hz % 1000000);
    const int bus_hz = vr41xx_bus_clock();
    len += sprintf(buffer + len, "bus_mhz\t\t\t: %d.%.6d\n", bus_hz / 1000000, bus_hz % 1000000);
    // One hundredth is 5000 loops, so adding 2500 rounds to the nearest. 65536000 loops give
    // 65538500, which prints as 131.07.
    len += sprintf(buffer + len, "BogoMIPS\t\t: %lu.%02lu\n", (loops_per_sec + 2500) / 500000,
                   ((loops_per_sec + 2500) / 5000) % 100);
    len += sprintf(buffer + len, "byteorder\t\t: little endian\n");
    len += sprintf(buffer + len, "unaligned accesses\t: %lu\n", unaligned_instructions);
    len += sprintf(buffer + len, "wait instruction\t: %s\n", yes_no(cpu_wait_hook));
    // Nothing here offers microsecond timers.
    len += sprintf(buffer + len, "microsecond timers\t: %s\n", "no");
    len += sprintf(buffer + len, "extra interrupt vector\t: %s\n", yes_no(dedicated_iv_available));
    len += sprintf(buffer + len, "hardware watchpoint\t: %s\n", yes_no(watch_available));

    // One template serves both coherency lines: its "%%c" survives the
    // first pass as the letter's conversion.
    char vce_format[64];
    // The %s puts in either a live "%d" or plain words, which settles whether the second pass
    // prints a count.
    snprintf(vce_format, sizeof(vce_format), "VCE%%c exceptions\t\t: %s\n", vce_available ? "%d" : "not available");
    // Without the exceptions the template has no "%d" left, and the count is passed but ignored.
    len += sprintf(buffer + len, vce_format, 'D', (int)vced_count);
    len += sprintf(buffer + len, vce_format, 'I', (int)vcei_count);
    return len;
}

} // extern "C"
