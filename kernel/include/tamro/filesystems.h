// Local file-system services used by the start-up sequence.
//
// STAND-IN: kernel/filesystems/standins.cpp provides these until /proc, ext2,
// FAT, VFAT and the character-set tables arrive; they then replace that file
// and keep these declarations.
#ifndef _TAMRO_FILESYSTEMS_H
#define _TAMRO_FILESYSTEMS_H

extern "C" {
void proc_root_init(void);

int init_ext2_fs(void);   // initcall 5
int init_fat_fs(void);    // initcall 6
int init_vfat_fs(void);   // initcall 7
int init_proc_fs(void);   // initcall 8
int init_nls_cp437(void); // initcall 9
}

#endif
