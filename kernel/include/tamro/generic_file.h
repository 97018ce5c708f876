// Generic file read, write and mapping through the page cache: the read,
// write and mmap slots of file systems whose data lives there.
#ifndef _TAMRO_GENERIC_FILE_H
#define _TAMRO_GENERIC_FILE_H
#include <tamro/fs.h>

extern "C" {
ssize_t generic_file_read(filp* file, char* buf, size_t count, loff_t* ppos);
ssize_t generic_file_write(filp* file, const char* buf, size_t count, loff_t* ppos);
int generic_file_mmap(filp* file, vm_area_struct* area);
extern file_operations generic_ro_fops;
}

#endif
