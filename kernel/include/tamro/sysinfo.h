// The system-information record of sysinfo (user ABI, 64 bytes; sizes in
// units of mem_unit bytes) and the memory part of filling it.
#ifndef _TAMRO_SYSINFO_H
#define _TAMRO_SYSINFO_H
#include <tamro/types.h>

struct sysinfo {
    long uptime;            // seconds
    unsigned long loads[3]; // 1.0 = 65536
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    u16 procs;
    u16 pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char reserved[8];
};
static_assert(sizeof(sysinfo) == 64 && __builtin_offsetof(sysinfo, procs) == 40 &&
                  __builtin_offsetof(sysinfo, mem_unit) == 52,
              "the user's record");

extern "C" {
// RAM fields: total, free, shared (0), buffers, high memory (0), unit.
void si_meminfo(sysinfo* info);
// Memory report on the console.
void show_mem(void);
}

#endif
