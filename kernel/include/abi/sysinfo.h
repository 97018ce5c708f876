/* The record of sysinfo (64 bytes; memory sizes in units of mem_unit
 * bytes). Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_SYSINFO_H
#define _ABI_SYSINFO_H
#include <abi/types.h>

struct sysinfo {
    long uptime;            /* seconds */
    unsigned long loads[3]; /* 1.0 = 65536 */
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char reserved[8];
};
ABI_ASSERT(sizeof(struct sysinfo) == 64 && __builtin_offsetof(struct sysinfo, procs) == 40 &&
                  __builtin_offsetof(struct sysinfo, mem_unit) == 52,
              "the user's record");

#endif
