// The system-information record of sysinfo (user ABI, 64 bytes; sizes in
// units of mem_unit bytes) and the memory part of filling it.
#ifndef _TAMRO_SYSINFO_H
#define _TAMRO_SYSINFO_H
#include <abi/sysinfo.h>
#include <tamro/types.h>

extern "C" {
// RAM fields: total, free, shared (0), buffers, high memory (0), unit.
void si_meminfo(sysinfo* info);
// Memory report on the console.
void show_mem(void);
}

#endif
