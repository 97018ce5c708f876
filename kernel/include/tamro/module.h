// The module record: the first 72 bytes of every module image, filled by
// the user-space loader (so its layout is fixed), and the state bits.
#ifndef _TAMRO_MODULE_H
#define _TAMRO_MODULE_H

#define MOD_RUNNING 0x1
#define MOD_DELETED 0x2
#define MOD_AUTOCLEAN 0x4
#define MOD_VISITED 0x8 // used since the last auto-clean pass
#define MOD_USED_ONCE 0x10
#define MOD_JUST_FREED 0x20
#define MOD_INITIALIZING 0x40

struct module_symbol {
    unsigned long value;
    const char* name;
};

struct module_ref;
struct ex_table_entry;

struct module {
    unsigned long size_of_struct;
    module* next;
    const char* name;
    unsigned long size;
    long usecount;
    unsigned long flags;
    unsigned nsyms;
    unsigned ndeps;
    const module_symbol* syms;
    module_ref* deps;
    module_ref* refs;
    int (*init)(void);
    void (*cleanup)(void);
    const ex_table_entry* ex_table_start;
    const ex_table_entry* ex_table_end;
    const void* persist_start;
    const void* persist_end;
    int (*can_unload)(void);
};

static_assert(sizeof(module) == 72, "the loader fills 72 bytes");

extern "C" {
// The kernel's own record, last on the module list; it carries the
// exported symbols.
extern module kernel_module;
extern const module_symbol __start___ksymtab[], __stop___ksymtab[];
}

// A use reference of a module. One on its way out takes no new users;
// code that is built in (no module) always can.
static inline bool module_try_get(module* m)
{
    if (!m)
        return true;
    if (m->flags & MOD_DELETED)
        return false;
    m->usecount++;
    m->flags |= MOD_VISITED | MOD_USED_ONCE;
    return true;
}

static inline void module_put(module* m)
{
    if (m) {
        m->usecount--;
        m->flags |= MOD_VISITED;
    }
}

#endif
