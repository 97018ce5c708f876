// BUG stops. The oops report they end in (print_oops) is the traps code's,
// in kernel/mips/trap_handlers.cpp.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tamro/bug.h>
#include <tamro/string.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

extern "C" __noreturn void __bug(const char* file, int line)
{
    // The report names the file as "name.c", the form tools and users match.
    int n = (int)strlen(file);
    if (n > 4 && file[n - 4] == '.' && file[n - 3] == 'c' && file[n - 2] == 'p' && file[n - 1] == 'p')
        n -= 2;
    printk("kernel BUG at %.*s:%d!\n", n, file, line);
    print_oops("Oops", nullptr, nullptr, 0);
}
