// BUG stops and the oops report.
//
// STAND-IN (print_oops): the report ends after the registers and the task
// line; the traps code brings the stack words, the call trace and the code
// words, and then takes print_oops over from this file.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tamro/bug.h>
#include <tamro/string.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>

extern "C" __noreturn void print_oops(const char* title, trap_frame* frame, const char* place, long line)
{
    if (console_loglevel)
        console_loglevel = 15;
    local_irq_disable();

    if (place)
        printk("%s in %s, line %ld:\n", title, place, line);
    else
        printk("%s:\n", title);
    if (frame)
        dump_registers(frame);
    task_struct* t = current;
    printk("Process %s (pid: %ld, stackpage=%08lx)\n", t->comm, (long)t->pid, (unsigned long)t);

    for (;;)
        barrier();
}

extern "C" __noreturn void __bug(const char* file, int line)
{
    // The report names the file as "name.c", the form tools and users match.
    int n = (int)strlen(file);
    if (n > 4 && file[n - 4] == '.' && file[n - 3] == 'c' && file[n - 2] == 'p' && file[n - 1] == 'p')
        n -= 2;
    printk("kernel BUG at %.*s:%d!\n", n, file, line);
    print_oops("Oops", nullptr, nullptr, 0);
}
