// Virtual-file-system services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/vfs/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_VFS_H
#define _TAMRO_VFS_H
#include <tamro/fs.h>

extern "C" {
void dcache_init(void);
void buffer_init(unsigned long pages);
void kiobuf_setup(void);
void bdev_cache_init(void);
void inode_init(void);
void filp_cache_init(void);
void filesystem_setup(void);
void mount_root(void);

int bdflush_init(void);       // initcall 1
int init_script_binfmt(void); // initcall 2
int init_elf_binfmt(void);    // initcall 3
int device_setup(void);       // initcall 4

// Writes a core file for a task that a signal ends; 1 when one was written.
struct trap_frame;
int do_coredump(long signr, trap_frame* frame);
}

#endif
