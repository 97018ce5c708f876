#ifndef _TAMRO_COMPILER_H
#define _TAMRO_COMPILER_H

/* Boot-only code and data; the init thread frees these pages. */
#define __init __attribute__((section(".text.init"), noinline))
#define __initdata __attribute__((section(".data.init")))
#define __noreturn __attribute__((noreturn))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __used __attribute__((used))
#define __section(s) __attribute__((section(s)))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Elements of an array (not of a pointer). */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define barrier() __asm__ __volatile__("" : : : "memory")

#define C_LINKAGE extern "C"

#endif
