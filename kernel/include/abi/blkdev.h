/* Block-device, loop and raw-device requests and their user records. */
#ifndef _ABI_BLKDEV_H
#define _ABI_BLKDEV_H
#include <abi/types.h>

/* Every block device. */
#define BLKROSET 0x2000125D
#define BLKROGET 0x2000125E
#define BLKGETSIZE 0x20001260 /* sectors of 512 bytes, as a long */
#define BLKFLSBUF 0x20001261
#define BLKSSZGET 0x20001268

/* Loop units (block major 7). */
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03

#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32
#define LO_CRYPT_NONE 0
#define LO_CRYPT_XOR 1
#define LO_FLAGS_DO_BMAP 1
#define LO_FLAGS_READ_ONLY 2

/* 140 bytes. */
struct loop_status {
    int lo_number;
    unsigned short lo_device;
    unsigned short lo_pad0;
    unsigned long lo_inode;
    unsigned short lo_rdevice;
    unsigned short lo_pad1;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    unsigned char lo_encrypt_key[LO_KEY_SIZE];
    unsigned long lo_init[2];
    char reserved[4];
};
ABI_ASSERT_ILP32(sizeof(struct loop_status) == 140, "loop status record");

/* Raw devices (character major 162; minor 0 is the control node). */
#define RAW_MAJOR 162
#define RAW_SETBIND 0x2000AC00
#define RAW_GETBIND 0x2000AC01

/* 24 bytes. */
struct raw_config_request {
    int raw_minor;
    int raw_pad;
    unsigned long long block_major;
    unsigned long long block_minor;
};
ABI_ASSERT(sizeof(struct raw_config_request) == 24, "raw binding request");

#endif
