// Block-device settings taken from the boot line.
//
// The RAM-disk settings are in tamro/rd.h.
#ifndef _TAMRO_BLOCK_H
#define _TAMRO_BLOCK_H
#include <tamro/softirq.h>

extern "C" {
// Unplugs the block queues when run; every sleeper on a locked buffer, page
// or kiobuf runs it first.
extern task_queue tq_disk;

extern int max_loop; // number of loop units

int max_loop_option(char* rest);
int ramdisk_start_option(char* rest);
int load_ramdisk_option(char* rest);
int prompt_ramdisk_option(char* rest);
int ramdisk_size_option(char* rest);
int ramdisk_blocksize_option(char* rest);
// The IDE driver's boot-option handler: sees every word, consumes none.
int ide_boot_option(char* word);
}

#endif
