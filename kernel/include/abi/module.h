/* Module records shared by the kernel (C++) and user-space loaders (C):
 * the header at the start of every module image, which the loader fills
 * and the kernel keeps as its record of the module, the symbol and
 * dependency records, and the answers of query_module and get_kernel_syms.
 * All words are 32 bits; plain C. */
#ifndef _ABI_MODULE_H
#define _ABI_MODULE_H
#include <abi/types.h>

#define MOD_RUNNING 0x1
#define MOD_DELETED 0x2
#define MOD_AUTOCLEAN 0x4
#define MOD_VISITED 0x8 /* used since the last auto-clean pass */
#define MOD_USED_ONCE 0x10
#define MOD_JUST_FREED 0x20 /* a dependant went in this auto-clean pass */
#define MOD_INITIALIZING 0x40

/* Sizes of the header a loader may know; can_unload needs the full one. */
#define MODULE_HEADER_MIN 60
#define MODULE_HEADER_MAX 136

/* query_module's "which". */
#define QM_MODULES 1
#define QM_DEPS 2
#define QM_REFS 3
#define QM_SYMBOLS 4
#define QM_INFO 5

struct module_symbol {
    unsigned long value;
    const char* name;
};

struct module;
struct ex_table_entry;

/* One dependency: `dep` is needed by `ref`; linked on dep's refs list. */
struct module_ref {
    struct module* dep;
    struct module* ref;
    struct module_ref* next_ref;
};

struct module {
    unsigned long size_of_struct;
    struct module* next;
    const char* name;
    unsigned long size;
    long usecount;
    unsigned long flags;
    unsigned int nsyms;
    unsigned int ndeps;
    const struct module_symbol* syms;
    struct module_ref* deps;
    struct module_ref* refs;
    int (*init)(void);
    void (*cleanup)(void);
    const struct ex_table_entry* ex_table_start;
    const struct ex_table_entry* ex_table_end;
    const void* persist_start;
    const void* persist_end;
    int (*can_unload)(void);
};

/* QM_INFO. usecount is -1 for a module that decides itself (can_unload). */
struct module_info {
    unsigned long address;
    unsigned long size;
    unsigned long flags;
    long usecount;
};

/* get_kernel_syms: a module's own record ("#name") then its symbols. */
#define KERNEL_SYM_NAME_LEN 60
struct kernel_sym {
    unsigned long value;
    char name[KERNEL_SYM_NAME_LEN];
};

ABI_ASSERT_ILP32(sizeof(struct module) == 72 && __builtin_offsetof(struct module, init) == 44 &&
               __builtin_offsetof(struct module, ex_table_start) == 52 &&
               __builtin_offsetof(struct module, can_unload) == 68,
           "the header the loader fills");
ABI_ASSERT_ILP32(sizeof(struct module_symbol) == 8 && sizeof(struct module_ref) == 12 &&
               sizeof(struct module_info) == 16 && sizeof(struct kernel_sym) == 64,
           "the user's records");

#endif
