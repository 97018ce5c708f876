#ifndef _TAMRO_KERNEL_H
#define _TAMRO_KERNEL_H
#include <stdarg.h>
#include <tamro/compiler.h>
#include <tamro/types.h>

extern "C" {
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
__noreturn void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#endif
