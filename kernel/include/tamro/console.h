// Console drivers: the output side that printk hands every logged line to.
#ifndef _TAMRO_CONSOLE_H
#define _TAMRO_CONSOLE_H
#include <tamro/types.h>

#define CON_PRINTBUFFER 1 // replay the kernel log when registered
#define CON_CONSDEV 2     // the preferred console (first in the list)
#define CON_ENABLED 4

#define MAX_CONSOLE_SELECTIONS 8

struct console {
    char name[8];
    void (*write)(console* c, const char* text, unsigned len);
    int (*read)(console* c, char* buf, unsigned len);
    kdev_t (*device)(console* c);
    int (*wait_key)(console* c);
    void (*unblank)(console* c);
    int (*setup)(console* c, char* options); // 0: usable
    s16 flags;
    s16 index; // unit number, -1 = any
    int cflag;
    console* next;
};

// One "console=" word: name, unit and the driver's option text.
struct console_selection {
    char name[8];
    int index;
    char* options;
};

extern "C" {
extern console* console_list; // enabled consoles, the preferred one first
extern console_selection console_selections[MAX_CONSOLE_SELECTIONS];
extern int preferred_selection; // -1: no "console=" given

void register_console(console* c);
int unregister_console(console* c); // 0 removed, 1 not in the list
void console_print(const char* text);
// Waits for a key on the first console that can, if any.
void console_wait_key(void);
void unblank_consoles(void);
}

#endif
