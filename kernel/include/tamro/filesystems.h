// Local file-system services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/filesystems/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_FILESYSTEMS_H
#define _TAMRO_FILESYSTEMS_H
#include <tamro/types.h>

// A /proc read routine: puts the text from offset into page (or points
// *start into it), sets *eof at the end and returns the bytes given.
typedef int (*read_proc_t)(char* page, char** start, off_t offset, int count, int* eof, void* data);

// One /proc entry (the fields its creators fill in).
struct proc_entry {
    const char* name;
    mode_t mode;
    proc_entry* parent;
    proc_entry* next;   // next entry of the same directory
    proc_entry* subdir; // first entry of a directory
    read_proc_t read_proc;
    void* data;
};

extern "C" {
extern proc_entry proc_root;

void proc_root_init(void);
// A null parent is the root; without type or permission bits the entry
// becomes a regular file of mode 0444. Null when it cannot be made.
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent);

int init_ext2_fs(void);   // initcall 5
int init_fat_fs(void);    // initcall 6
int init_vfat_fs(void);   // initcall 7
int init_proc_fs(void);   // initcall 8
int init_nls_cp437(void); // initcall 9
}

#endif
