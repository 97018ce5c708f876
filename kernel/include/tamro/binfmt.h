// Program formats and the state of one exec while a format loads it.
#ifndef _TAMRO_BINFMT_H
#define _TAMRO_BINFMT_H
#include <tamro/types.h>

struct module;
struct binprm;
struct trap_frame;
struct filp;
struct page;
struct task_struct;

struct binfmt {
    binfmt* next;
    module* owner; // null for the built-in formats
    int (*load_program)(binprm* bprm, trap_frame* frame); // -8: not this format
    int (*load_library)(filp* file);
    int (*write_core)(long signr, trap_frame* frame, filp* file);
    unsigned long min_coredump; // no dump below this core-size limit
};

#define BINPRM_BUF_SIZE 128
#define MAX_ARG_PAGES 32
#define ARG_AREA_SIZE (MAX_ARG_PAGES * 4096UL)
#define STACK_BASE (0x80000000UL - ARG_AREA_SIZE)

// Lives on the exec caller's stack. The argument area grows down from the
// top of ARG_AREA_SIZE bytes; p is the lowest byte copied so far, an offset
// into the area until setup_arg_pages makes it a user address.
struct binprm {
    char buf[BINPRM_BUF_SIZE];
    page* pages[MAX_ARG_PAGES];
    unsigned long p;
    int script_depth;
    filp* file;
    uid_t e_uid;
    gid_t e_gid;
    u32 cap_inheritable, cap_permitted, cap_effective;
    int argc, envc;
    const char* filename;
    unsigned long loader, exec;
};

extern "C" {
extern binfmt* formats;

int register_binfmt(binfmt* fmt);
int unregister_binfmt(binfmt* fmt);
int do_execve(const char* filename, const char* const* argv, const char* const* envp, trap_frame* frame);
int search_binary_handler(binprm* bprm, trap_frame* frame);
[[nodiscard]] filp* open_exec(const char* name);
long kernel_read(filp* file, unsigned long offset, char* buf, unsigned long count);
int prepare_binprm(binprm* bprm);
void compute_creds(binprm* bprm);
int flush_old_exec(binprm* bprm);
int setup_arg_pages(binprm* bprm);
void remove_arg_zero(binprm* bprm);
int copy_strings(int argc, const char* const* argv, binprm* bprm);
int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm);
void put_dirty_page(task_struct* tsk, page* p, unsigned long address);
int do_coredump(long signr, trap_frame* frame);

int elf_core_dump(long signr, trap_frame* frame, filp* file);
int init_elf_binfmt(void);
int init_script_binfmt(void);
}

#endif
