// Block-device settings taken from the boot line.
//
// What of this is not built yet lives in kernel/block/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_BLOCK_H
#define _TAMRO_BLOCK_H
#include <tamro/softirq.h>

extern "C" {
// Unplugs the block queues when run; every sleeper on a locked buffer, page
// or kiobuf runs it first.
extern task_queue tq_disk;

extern int max_loop;          // number of loop devices
extern int ramdisk_start;     // start block of the image on the boot floppy
extern int load_ramdisk;      // load an image into the RAM disk (0-3)
extern int prompt_ramdisk;    // prompt for the image floppy (0-1)
extern int ramdisk_size;      // RAM-disk size
extern int ramdisk_blocksize; // RAM-disk block size

int max_loop_option(char* rest);
int ramdisk_start_option(char* rest);
int load_ramdisk_option(char* rest);
int prompt_ramdisk_option(char* rest);
int ramdisk_size_option(char* rest);
int ramdisk_blocksize_option(char* rest);
// The IDE driver's boot-option handler: sees every word, consumes none.
int ide_option(char* word);
}

#endif
