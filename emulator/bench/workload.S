# Fixed workload for the emulator benchmark: a register-only loop, a memory
# loop through kseg0 and a loop that runs in kuseg (code and data mapped
# through the TLB). Each phase starts with a line "BENCH <name>" on the
# serial unit; "BENCH end" closes the last one, then HIBERNATE powers off.
# Built with -DMALTA it is the same workload for a MIPS Malta board: its
# 16550 at ISA port 0x3F8, 4 KB pages in PageMask 0 and 4 KB frames in
# EntryLo, and the board's software reset for the end (the emulator there
# runs with -no-reboot).
    .set noreorder
    .set noat

#define ALU_ITERS   40000000    /* 7 instructions each */
#define MEM_PASSES  8000        /* 4096 words x 5 instructions */
#define TLB_PASSES  8000

/* EntryLo's frame number counts 4 KB frames there, 1 KB ones here. */
#ifdef MALTA
#define UART        0xB80003F8
#define PAGEMASK_4K 0
#define ELO_SHIFT   6
#else
#define UART        0xAC000000
#define PAGEMASK_4K 0x1800
#define ELO_SHIFT   4
#endif
#define ELO_4K      (0x1000 >> ELO_SHIFT)

    .text
    .globl _start
_start:
    lui     $8, 0x1000          # Status: CU0, kernel mode, BEV/ERL/EXL clear
    mtc0    $8, $12
    lui     $29, 0x8020         # stack

    la      $4, m_alu
    jal     puts
    nop
    li      $8, ALU_ITERS
    move    $9, $0
    move    $10, $0
    move    $12, $0
1:  addiu   $9, $9, 3
    xor     $10, $10, $9
    sll     $11, $10, 2
    addu    $12, $12, $11
    addiu   $8, $8, -1
    bnez    $8, 1b
    srl     $13, $12, 1

    la      $4, m_mem
    jal     puts
    nop
    li      $14, MEM_PASSES
2:  lui     $8, 0x8010          # 16 KB buffer at 0x80100000
    lui     $15, 0x8010
    ori     $15, $15, 0x4000
3:  lw      $10, 0($8)
    addiu   $8, $8, 4
    addu    $10, $10, $14
    bne     $8, $15, 3b
    sw      $10, -4($8)
    addiu   $14, $14, -1
    bnez    $14, 2b
    nop

    la      $4, m_tlb
    jal     puts
    nop
    # Pair 0: VA 0x00400000 -> the page holding kuseg_loop and the next.
    # Pairs 1-2: VA 0x00800000..0x00803FFF -> PA 0x00180000.
    mtc0    $0, $6              # Wired
    li      $8, PAGEMASK_4K     # 4 KB pages
    mtc0    $8, $5
    la      $9, kuseg_loop
    li      $8, 0x1FFFF000
    and     $10, $9, $8         # physical page of the loop
    andi    $11, $9, 0xFFF      # its offset
    lui     $8, 0x0040
    mtc0    $8, $10             # EntryHi, ASID 0
    srl     $12, $10, ELO_SHIFT # EntryLo: the frame number << 6
    ori     $12, $12, 0x1F      # C=3 D V G
    mtc0    $12, $2
    addiu   $12, $12, ELO_4K    # next 4 KB page
    mtc0    $12, $3
    mtc0    $0, $0
    nop
    tlbwi
    lui     $8, 0x0080
    mtc0    $8, $10
    li      $12, (0x00180000 >> ELO_SHIFT) | 0x1F
    mtc0    $12, $2
    addiu   $12, $12, ELO_4K
    mtc0    $12, $3
    li      $8, 1
    mtc0    $8, $0
    nop
    tlbwi
    lui     $8, 0x0080
    ori     $8, $8, 0x2000
    mtc0    $8, $10
    li      $12, (0x00182000 >> ELO_SHIFT) | 0x1F
    mtc0    $12, $2
    addiu   $12, $12, ELO_4K
    mtc0    $12, $3
    li      $8, 2
    mtc0    $8, $0
    nop
    tlbwi
    nop
    lui     $8, 0x0040
    or      $8, $8, $11
    li      $4, TLB_PASSES
    jalr    $8
    nop

    la      $4, m_end
    jal     puts
    nop
#ifdef MALTA
    lui     $8, 0xBF00          # the board's SOFTRES register
    li      $9, 0x42
    sw      $9, 0x500($8)
#else
    .word   0x42000023          # HIBERNATE
#endif
9:  b       9b
    nop

# puts(a0): polled output on the 16550.
puts:
    li      $24, UART
1:  lbu     $25, 0($4)
    beqz    $25, 3f
    nop
2:  lbu     $1, 5($24)
    andi    $1, $1, 0x20
    beqz    $1, 2b
    nop
    sb      $25, 0($24)
    b       1b
    addiu   $4, $4, 1
3:  jr      $31
    nop

# Runs from VA 0x00400000 + offset: position independent, data at 0x00800000.
    .balign 4096
kuseg_loop:
1:  lui     $8, 0x0080
    ori     $15, $8, 0x4000
2:  lw      $10, 0($8)
    addiu   $8, $8, 4
    addu    $10, $10, $4
    bne     $8, $15, 2b
    sw      $10, -4($8)
    addiu   $4, $4, -1
    bnez    $4, 1b
    nop
    jr      $31
    nop

    .data
m_alu:  .asciz "BENCH alu\n"
m_mem:  .asciz "BENCH mem\n"
m_tlb:  .asciz "BENCH tlb\n"
m_end:  .asciz "BENCH end\n"
