// Loop units (block major 7): a regular file or another block device seen
// as a block device, every block passed through a transfer (plain copy or
// XOR with a key) on its way. Transfers live in a table of 20 that other
// code may extend.
#ifndef _TAMRO_LOOP_H
#define _TAMRO_LOOP_H
#include <abi/blkdev.h>
#include <tamro/types.h>

struct dentry;
struct filp;

#define LOOP_MAJOR 7
#define MAX_LO_CRYPT 20

struct loop_device;

// raw is the backing side, loop the loop device's side; 0 or non-zero for
// a failure.
typedef int (*transfer_proc_t)(loop_device* lo, int cmd, char* raw, char* loop, int size, int block);

struct loop_device {
    int lo_index;
    dentry* lo_backing_dentry; // null while free
    int lo_users;
    kdev_t lo_backing_dev;
    int lo_byte_offset;
    int lo_cipher;
    int lo_key_len;
    int lo_mode_flags; // LO_FLAGS_*
    transfer_proc_t lo_transfer;
    char lo_file_name[LO_NAME_SIZE];
    unsigned char lo_key[LO_KEY_SIZE];
    unsigned long lo_init_words[2];
    uid_t lo_key_uid;
    int (*lo_cipher_ioctl)(loop_device* lo, int cmd, unsigned long arg);
    filp* lo_backing_file; // file-backed units
    void* lo_cipher_data;
    unsigned char lo_cipher_space[48];
};

struct loop_cipher {
    int number;
    transfer_proc_t transfer;
    int (*init)(loop_device* lo, const loop_status* info);
    int (*release)(loop_device* lo);
    int (*ioctl)(loop_device* lo, int cmd, unsigned long arg);
    void (*lock)(loop_device* lo);
    void (*unlock)(loop_device* lo);
};

extern "C" {
extern int max_loop;
int loop_init(void);
int loop_register_transfer(loop_cipher* cipher);
int loop_unregister_transfer(int number);
int max_loop_option(char* rest);
}

#endif
