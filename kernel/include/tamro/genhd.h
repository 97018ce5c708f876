// Disks and their partitions: the record a driver of whole disks supplies,
// the MS-DOS partition-table reader that fills its tables, disk names and
// the /proc "partitions" text.
#ifndef _TAMRO_GENHD_H
#define _TAMRO_GENHD_H
#include <tamro/types.h>

struct block_device_operations;

// Sectors of 512 bytes.
struct hd_struct {
    unsigned long start_sect;
    unsigned long nr_sects;
};

struct gendisk {
    int major;
    const char* major_name;
    int minor_shift; // units = minor >> minor_shift
    int max_p;       // minors per unit
    hd_struct* part; // by minor
    int* sizes;      // by minor, in 1024-byte blocks
    int nr_real;     // units
    void* real_devices;
    gendisk* next;
    block_device_operations* fops;
};

// Partition types.
#define DOS_EXTENDED_PARTITION 0x05
#define WIN98_EXTENDED_PARTITION 0x0f
#define EXTENDED_85_PARTITION 0x85
#define DM6_AUX1PARTITION 0x51
#define DM6_AUX3PARTITION 0x53
#define DM6_PARTITION 0x54
#define EZD_PARTITION 0x55

// ide_translate_geometry modes.
#define XLATE_EZD (-1)
#define XLATE_GEOMETRY 0
#define XLATE_DM6_DDO 1
#define XLATE_PLAIN 2

extern "C" {
extern gendisk* gendisk_head;
extern int warn_no_part;

void register_disk(gendisk* disk, kdev_t dev, unsigned int minors, block_device_operations* ops, long size);
void grok_partitions(gendisk* disk, int unit, unsigned int minors, long size);
void check_partition(gendisk* disk, kdev_t dev, int first_minor);
int msdos_partition(gendisk* disk, kdev_t dev, unsigned long first_sector, int first_minor);
void add_gd_partition(gendisk* disk, int minor, unsigned long start, unsigned long count);
char* disk_name(gendisk* disk, int minor, char* buf);
int get_partition_list(char* page);
int get_hardsect_size(kdev_t dev);
int get_ptable_blocksize(kdev_t dev);
void devfs_register_partitions(gendisk* disk, unsigned int minor, int unregister);

// The IDE driver's hook (block layer): non-zero when it changed the
// drive's translation; 0 for any disk that is not IDE.
int ide_translate_geometry(kdev_t dev, int mode, unsigned int heads, const char* label);
}

#endif
