// Kernel log ring. The emulator's log view reads log_buf/log_oldest/log_count.
#include <tamro/kernel.h>

extern "C" {
char log_buf[16384];
unsigned long log_oldest;
unsigned long log_count;
unsigned long log_readable;
}

static void log_put(char c)
{
    log_buf[(log_oldest + log_count) & 16383] = c;
    if (log_count == 16384)
        log_oldest++;
    else
        log_count++;
    log_readable++;
}

extern "C" int printk(const char* fmt, ...)
{
    int n = 0;
    for (const char* p = fmt; *p; p++, n++)
        log_put(*p);
    return n;
}

extern "C" void panic(const char* fmt, ...)
{
    printk("<0>Kernel panic: ");
    printk("%s", fmt);
    printk("\n");
    for (;;) {
    }
}
