// RAM disks (block major 1), the boot-time load of an image into RAM disk
// 0, and the gzip inflater that load uses.
#ifndef _TAMRO_RD_H
#define _TAMRO_RD_H
#include <tamro/types.h>

struct filp;
struct inode;

#define RAMDISK_MAJOR 1
#define NUM_RAMDISKS 16

extern "C" {
// Boot settings.
extern int rd_size;        // KB per disk, "ramdisk=" and "ramdisk_size="
extern int rd_blocksize;   // "ramdisk_blocksize="
extern int rd_doload;      // "load_ramdisk=" & 3
extern int rd_prompt;      // "prompt_ramdisk=" & 1
extern int rd_image_start; // "ramdisk_start=", in 1024-byte blocks

extern unsigned long rd_length[NUM_RAMDISKS]; // bytes
extern int rd_blocksizes[256];
extern int rd_kbsize[256];

int rd_init(void);
void rd_load(void);
void rd_load_secondary(void);
// Size in 1024-byte blocks, 0 for a gzip image, -1 for none.
int identify_ramdisk_image(kdev_t device, filp* input, int start_block);

// Byte source and sink of the inflater: bytes moved, 0 (or less) at the
// end of the input; a sink that takes less than it is given fails the run.
typedef int (*gz_read_fn)(void* ctx, unsigned char* buf, int count);
typedef int (*gz_write_fn)(void* ctx, const unsigned char* buf, int count);
// Inflates one gzip member from read to write, checking its CRC-32 and
// length: 0, or -1 after the reason went to the log.
int gunzip_stream(gz_read_fn read, gz_write_fn write, void* ctx);

// Inflates the gzip file read from in into out: 0, or -1 after the
// reason went to the log.
int crd_load(filp* in, filp* out);
}

#endif
