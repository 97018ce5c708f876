#ifndef _ASM_PAGE_H
#define _ASM_PAGE_H
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define KSEG0 0x80000000UL
#define KSEG1 0xa0000000UL
#define KSEG2 0xc0000000UL
/* Kernel stack and task record share one 8 KB block. */
#define KERNEL_STACK_SIZE 8192
#define KERNEL_STACK_TOP_OFFSET (KERNEL_STACK_SIZE - 32)
#endif
