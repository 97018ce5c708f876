/* Printed names of the processor and machine, the VR41xx clock rates and
 * the text of /proc "cpuinfo". */
#ifndef _ASM_CPUINFO_H
#define _ASM_CPUINFO_H
#include <tamro/types.h>

extern "C" {
/* Name tables, indexed by mips_cputype, mips_machgroup and, per group,
 * mips_machtype. Out-of-range numbers name "unknown". */
const char* cpu_type_name(unsigned long type);
const char* mach_group_name(unsigned long group);
const char* mach_type_name(unsigned long group, unsigned long type);

/* Clock rates in Hz for given register values; 0 when the registers do
 * not say. */
int vr41xx_core_hz(u16 clock_speed);
int vr41xx_bus_hz(u16 revision, u16 clock_speed);

/* The same from the bus unit itself. */
int vr41xx_cpu_clock(void);
int vr41xx_bus_clock(void);

/* Writes the whole text at buffer (a page is ample) and returns its
 * length; the reader's offset is the /proc layer's business. */
int cpuinfo_proc_read(char* buffer);
}

#endif
