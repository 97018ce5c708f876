// Loadable modules: the kernel's side of the records of abi/module.h, the
// exported-symbol table and use references.
#ifndef _TAMRO_MODULE_H
#define _TAMRO_MODULE_H
#include <abi/module.h>
#include <asm/irqflags.h>
#include <tamro/types.h>

extern "C" {
// The kernel's own record, last on the module list; it carries the
// exported symbols and the kernel's exception table.
extern module kernel_module;
// Newest first; ends with kernel_module.
extern module* module_list;
extern const module_symbol __start___ksymtab[], __stop___ksymtab[];

// A live (not deleted) module of that name, or null.
module* find_module(const char* name);
// Runs cleanup, unlinks the dependencies and frees the image; with
// tag_freed, a dependency left without users is marked just-freed.
void free_module_record(module* mod, int tag_freed);
// The value of a symbol of a live module (of any module when module_name
// is null), or 0.
unsigned long get_module_symbol(const char* module_name, const char* symbol);
// The "modules" text into a page; its length.
int list_modules(char* page);
// The "ksyms" text into a page, windowed like any /proc read: *start
// points at the text for offset, the result is its length (at most length).
int list_kernel_symbols(char* buf, char** start, off_t offset, int length);
// The /proc entries "modules" and "ksyms" (after proc_root_init).
void module_proc_init(void);
}

// Exports a kernel symbol to modules: a {value, name} record in the
// __ksymtab section, which the linker gathers between __start___ksymtab
// and __stop___ksymtab.
struct kernel_export {
    const void* value;
    const char* name;
};
static_assert(sizeof(kernel_export) == sizeof(module_symbol), "read as module_symbol records");
#define EXPORT_SYMBOL(sym)                                                                      \
    [[gnu::used, gnu::section("__ksymtab")]] static const kernel_export __ksymtab_##sym = { \
        (const void*)&sym, #sym} // a C cast: data may be volatile

// A use reference of a module. One on its way out takes no new users;
// code that is built in (no module) always can.
static inline bool module_try_get(module* m)
{
    if (!m)
        return true;
    if (m->flags & MOD_DELETED)
        return false;
    unsigned long irq = local_irq_save(); // interrupt handlers take references too
    m->usecount++;
    m->flags |= MOD_VISITED | MOD_USED_ONCE;
    local_irq_restore(irq);
    return true;
}

static inline void module_put(module* m)
{
    if (m) {
        unsigned long irq = local_irq_save();
        m->usecount--;
        m->flags |= MOD_VISITED;
        local_irq_restore(irq);
    }
}

#endif
