/* Processor type found at boot. */
#ifndef _ASM_BOOTINFO_H
#define _ASM_BOOTINFO_H

/* Indexes of the CPU name table. */
#define CPU_UNKNOWN 0
/* These numbers are table positions, so inserting or reordering one means changing the name table
   in step. */
#define CPU_R2000 1
#define CPU_R3000 2
#define CPU_R3000A 3
#define CPU_R3041 4
#define CPU_R3051 5
#define CPU_R3052 6
#define CPU_R3081 7
#define CPU_R3081E 8
#define CPU_R4000PC 9
#define CPU_R4000SC 10
#define CPU_R4000MC 11
#define CPU_R4200 12
#define CPU_R4400PC 13
#define CPU_R4400SC 14
#define CPU_R4400MC 15
#define CPU_R4600 16
#define CPU_R6000 17
#define CPU_R6000A 18
#define CPU_R8000 19
#define CPU_R10000 20
#define CPU_R4300 21
#define CPU_R4650 22
#define CPU_R4700 23
#define CPU_R5000 24
#define CPU_R5000A 25
#define CPU_R4640 26
#define CPU_NEVADA 27
#define CPU_VR41XX 28
#define CPU_R39XX 29

#ifndef __ASSEMBLY__
/* Holds one of the CPU_ values above. The declaration is hidden from assembly, which can use the
   defines but cannot parse C++. */
extern "C" unsigned long mips_cputype;
#endif

#endif
