// TEST IMAGE ONLY: "tmd", a block driver whose disks are memory.
//
// Unit 0 holds a disk image made by sfdisk at build time (primary,
// extended and logical partitions; tests/kernel/memdisk.sfdisk), embedded
// in the test image; its data sectors hold memdisk_pattern() of their disk
// offset. Unit 1 is blank scratch memory for tests that write their own
// tables. Units 2 and 3 hold ext2 volumes mke2fs made at build time with
// 1 KB and 4 KB blocks (tests/kernel/make_ext2_images.py); the ext2 tests
// copy the nearly full and damaged volumes (memdisk_ext2_variant) to unit
// 1. (Minors are 8 bits: four units at most.) Requests wait on tq_disk, so their waiters really sleep, and then
// complete with interrupts off, as from a disk interrupt. A test can make
// the next transfers fail.
#ifndef _MEMDISK_H
#define _MEMDISK_H
#include <tamro/genhd.h>
#include <tamro/types.h>

#define MEMDISK_MAJOR 60
#define MEMDISK_SHIFT 6 // 64 minors per unit
#define MEMDISK_UNITS 4
#define MEMDISK0_SECTORS 4096
#define MEMDISK1_SECTORS 512
#define MEMDISK_EXT2_1K 2
#define MEMDISK_EXT2_4K 3

extern "C" {
extern gendisk memdisk_gendisk;
extern int memdisk_blksizes[256];
// Transfers started, and how many of the next ones fail.
extern unsigned long memdisk_requests;
extern int memdisk_fail_next;
// While set, every write fails (a drive that refuses them).
extern int memdisk_fail_writes;
// Units (bit per unit) whose medium is write-protected.
extern unsigned int memdisk_write_protected;

// Registers the driver and reads unit 0's partition table.
void memdisk_init(void);
// The unit's memory and its size in sectors.
unsigned char* memdisk_unit(int unit, unsigned long* sectors);
// The build's ext2 volume "ext2_NAME.img" (a variant of make_ext2_images.py)
// and its size in bytes; null when there is none of that name.
const unsigned char* memdisk_ext2_variant(const char* name, unsigned long* bytes);
}

// The byte the image holds at disk offset off inside its data partitions.
static inline unsigned char memdisk_pattern(unsigned long off)
{
    return (unsigned char)((off ^ (off >> 8) ^ (off >> 16) ^ 0x5a) + (off >> 9));
}

#endif
