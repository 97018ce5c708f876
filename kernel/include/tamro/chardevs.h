// The small character devices: memory devices on major 1 and the
// miscellaneous devices sharing major 10.
#ifndef _TAMRO_CHARDEVS_H
#define _TAMRO_CHARDEVS_H
#include <tamro/types.h>

#define MEM_MAJOR 1
#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct file_operations;

// Owned by its driver; next and prev are null while not registered.
struct misc_device {
    int minor; // MISC_DYNAMIC_MINOR asks for one
    const char* name;
    file_operations* fops;
    misc_device* next;
    misc_device* prev;
    void* devfs_handle; // always null
};

extern "C" {
int misc_register(misc_device* dev);   // 0, or -16 when linked or no minor is free
int misc_deregister(misc_device* dev); // 0, or -22 when not registered
int misc_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data);
int misc_init(void);
// The device step: memory, random and misc devices.
int char_devices_init(void);
}

#endif
