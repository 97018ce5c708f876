// Local file-system services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/filesystems/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_FILESYSTEMS_H
#define _TAMRO_FILESYSTEMS_H
#include <tamro/proc_fs.h>
#include <tamro/types.h>

extern "C" {
int init_ext2_fs(void);   // initcall 5
int init_fat_fs(void);    // initcall 6
int init_vfat_fs(void);   // initcall 7
int init_nls_cp437(void); // initcall 9
}

#endif
