// Internal consistency stops: "kernel BUG at FILE:LINE!" and an oops.
#ifndef _TAMRO_BUG_H
#define _TAMRO_BUG_H
#include <tamro/compiler.h>

struct trap_frame;

#ifdef __FILE_NAME__
#define __BUG_FILE __FILE_NAME__
#else
#define __BUG_FILE __FILE__
#endif

#define BUG() __bug(__BUG_FILE, __LINE__)
#define BUG_ON(cond)              \
    do {                          \
        if (unlikely(cond))       \
            BUG();                \
    } while (0)

extern "C" {
__noreturn void __bug(const char* file, int line);
// The oops report: title, " in PLACE, line N" when place is given, the
// registers when there is a frame; stops with interrupts off.
__noreturn void print_oops(const char* title, trap_frame* frame, const char* place, long line);
}

#endif
