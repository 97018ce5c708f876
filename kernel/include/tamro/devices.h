// Device nodes: the character-driver registry, the default tables of
// device, FIFO and socket inodes, and device numbers as text.
#ifndef _TAMRO_DEVICES_H
#define _TAMRO_DEVICES_H
#include <tamro/fs.h>

#define MAX_CHRDEV 255 // majors 0..254

extern "C" {
extern file_operations def_chr_fops;
extern file_operations def_fifo_fops;

[[nodiscard]] int register_chrdev(unsigned int major, const char* name, file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);
file_operations* get_chrfops(unsigned int major);
int chrdev_open(inode* ino, filp* file);
// File systems call this for every device, FIFO or socket node they read
// or make; device is major << 8 | minor.
void init_special_inode(inode* ino, unsigned int mode, int device);
const char* kdevname(kdev_t dev); // "MM:mm" in hex
const char* cdevname(kdev_t dev); // "name(major,minor)"
int get_device_list(char* page);  // the /proc "devices" text
}

#endif
