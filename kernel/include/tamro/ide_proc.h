// /proc/ide: a directory per present interface and drive, with the texts
// and commands of the IDE driver (kernel/ide/ide-proc.cpp).
#ifndef _TAMRO_IDE_PROC_H
#define _TAMRO_IDE_PROC_H
#include <tamro/ide.h>
#include <tamro/proc_fs.h>

// One file of a table; a table ends with a null name.
struct ide_proc_entry {
    const char* name;
    mode_t mode;
    read_proc_t read_proc;
    write_proc_t write_proc; // null: not writable
};

extern "C" {
extern proc_entry* proc_ide_root;
// The disk subdriver's own files (its `proc` table).
extern ide_proc_entry idedisk_proc[];

void proc_ide_create(void);
void proc_ide_destroy(void);
void create_proc_ide_interfaces(void);
void create_proc_ide_drives(ide_hwif* hwif);
void destroy_proc_ide_drives(ide_hwif* hwif);
void destroy_proc_ide_interfaces(void);
void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* table, void* data);
void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* table);
// A bound subdriver's files in its drive's directory, and their removal.
void ide_add_subdriver_proc_entries(ide_drive* drive);
void ide_remove_subdriver_proc_entries(ide_drive* drive);
}

#endif
