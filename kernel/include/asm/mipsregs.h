/* Coprocessor 0 registers and bits. */
#ifndef _ASM_MIPSREGS_H
#define _ASM_MIPSREGS_H

#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19
#define CP0_TAGLO $28
#define CP0_TAGHI $29
#define CP0_ERROREPC $30

#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_KSU_USER 0x00000010
#define ST0_SX 0x00000040
#define ST0_KX 0x00000080
#define ST0_IM 0x0000ff00
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000
#define ST0_CU2 0x40000000
#define ST0_CU3 0x80000000

#define CAUSE_EXCCODE 0x0000007c
#define CAUSE_IP 0x0000ff00
#define CAUSE_CE 0x30000000
#define CAUSE_BD 0x80000000

/* Instructions the assembler of this build does not know, as words for
 * inline assembly: WAIT (R4650 class), and the VR41xx power modes, which
 * stop the pipeline until an interrupt (HIBERNATE: until the power switch
 * or a reset). */
#define INSN_WAIT ".word 0x42000020\n\t"
#define INSN_STANDBY ".word 0x42000021\n\t"
#define INSN_HIBERNATE ".word 0x42000023\n\t"

/* Index after a TLB probe: P set when nothing matched. */
#define INDEX_P 0x80000000

/* PRId: implementation and major revision, the minor revision dropped. */
#define PRID_REV_MASK 0x0000fff0
#define PRID_R4600_V1 0x00002010
#define PRID_R4600_V2 0x00002020

/* Config: the cache attribute of kernel segment 0. */
#define CONF_K0 0x00000007
#define CONF_CM_NONCOHERENT 3 /* cacheable, non-coherent, write-back */

/* Interrupt lines IP0-IP7: Cause pending bits and Status mask bits alike. */
#define IP_SHIFT 8
#define IP_BIT(n) (1u << (IP_SHIFT + (n)))

#ifndef __ASSEMBLY__
#ifdef TAMRO_HOST_TEST
#include <tamro/host_seam.h>
#define __read_c0(reg) host_read_c0(reg)
#define __write_c0(reg, val) host_write_c0(reg, (unsigned long)(val))
#else
#define __read_c0(reg)                                            \
    ({                                                            \
        unsigned long __v;                                        \
        __asm__ __volatile__("mfc0 %0, $" #reg "\n\tnop" : "=r"(__v)); \
        __v;                                                      \
    })
#define __write_c0(reg, val)                                                      \
    __asm__ __volatile__("mtc0 %z0, $" #reg "\n\tnop\n\tnop" : : "Jr"((unsigned long)(val)))
#endif

#define read_c0_index() __read_c0(0)
#define write_c0_index(v) __write_c0(0, v)
#define read_c0_entrylo0() __read_c0(2)
#define write_c0_entrylo0(v) __write_c0(2, v)
#define read_c0_entrylo1() __read_c0(3)
#define write_c0_entrylo1(v) __write_c0(3, v)
#define read_c0_context() __read_c0(4)
#define write_c0_context(v) __write_c0(4, v)
#define read_c0_pagemask() __read_c0(5)
#define write_c0_pagemask(v) __write_c0(5, v)
#define read_c0_wired() __read_c0(6)
#define write_c0_wired(v) __write_c0(6, v)
#define read_c0_badvaddr() __read_c0(8)
#define read_c0_count() __read_c0(9)
#define write_c0_count(v) __write_c0(9, v)
#define read_c0_entryhi() __read_c0(10)
#define write_c0_entryhi(v) __write_c0(10, v)
#define read_c0_compare() __read_c0(11)
#define write_c0_compare(v) __write_c0(11, v)
#define read_c0_status() __read_c0(12)
#define write_c0_status(v) __write_c0(12, v)
#define read_c0_cause() __read_c0(13)
#define write_c0_cause(v) __write_c0(13, v)
#define read_c0_epc() __read_c0(14)
#define write_c0_epc(v) __write_c0(14, v)
#define read_c0_prid() __read_c0(15)
#define read_c0_config() __read_c0(16)
#define write_c0_config(v) __write_c0(16, v)
#endif

#endif
