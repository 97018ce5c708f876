// A registered program format.
#ifndef _TAMRO_BINFMT_H
#define _TAMRO_BINFMT_H

struct module;
struct binprm;
struct trap_frame;
struct filp;

struct binfmt {
    binfmt* next;
    module* owner; // null for the built-in formats
    int (*load_program)(binprm* bprm, trap_frame* frame); // -8: not this format
    int (*load_library)(filp* file);
    int (*write_core)(long signr, trap_frame* frame, filp* file);
    unsigned long min_coredump; // no dump below this core-size limit
};

#endif
