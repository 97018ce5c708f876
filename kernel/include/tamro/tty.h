// Terminals: driver families, line records, line disciplines and the
// flip buffer between them.
#ifndef _TAMRO_TTY_H
#define _TAMRO_TTY_H
#include <abi/termios.h>
#include <asm/semaphore.h>
#include <tamro/list.h>
#include <tamro/softirq.h>
#include <tamro/types.h>
#include <tamro/wait.h>

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
// Subtypes are numbered afresh for each type: 1 is a terminal, a pty master or a normal serial
// line, so test type before subtype.
#define SYSTEM_TYPE_TTY 1
#define SYSTEM_TYPE_CONSOLE 2
#define SYSTEM_TYPE_SYSCONS 3
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2
#define SERIAL_TYPE_NORMAL 1
#define SERIAL_TYPE_CALLOUT 2

// tty_driver flags
#define TTY_DRIVER_INSTALLED 0x1
#define TTY_DRIVER_RESET_TERMIOS 0x2
#define TTY_DRIVER_REAL_RAW 0x4
#define TTY_DRIVER_NO_DEVFS 0x8

// tty_struct flag bit numbers
#define TTY_THROTTLED 0
// Bit positions, unlike the driver flags above, which are ready masks: TTY_IO_ERROR is mask 0x2
// and TTY_NO_WRITE_SPLIT is 0x20000. Testing flags & TTY_CLOSING would look at bits 0 to 2 instead
// of bit 7.
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_PUSH 6
#define TTY_CLOSING 7
#define TTY_DONT_FLIP 8
#define TTY_HW_COOK_OUT 14
#define TTY_HW_COOK_IN 15
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17

// flip buffer flag bytes
#define TTY_NORMAL 0
// Plain values to be compared for equality: TTY_PARITY (3) has the bits of both TTY_BREAK and
// TTY_FRAME, so a mask test would confuse them.
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

#define TTY_FLIPBUF_SIZE 512
// Must stay a multiple of 32: read_flags keeps one bit per buffer byte, 4096 / 32 = 128 words, and
// a remainder would leave the last bytes without a bit.
#define N_TTY_BUF_SIZE 4096
#define NR_LDISCS 16
#define N_TTY 0

struct filp;
struct inode;
struct poll_table;
struct fasync_struct;
struct tty_struct;

struct tty_driver {
    u32 magic;
    const char* driver_name;
    const char* name;
    int name_base;
    u16 major;
    s16 minor_start;
    s16 num;
    s16 type;
    s16 subtype;
    termios init_termios;
    u32 flags;
    // A pointer because tty_struct holds this record by value: every copy then reaches the same
    // counter. The three table pointers below are shared in the same way.
    int* refcount;
    void* proc_entry;
    tty_driver* other;
    tty_struct** table;
    termios** termios_table;
    termios** termios_locked;
    void* driver_state;

    int (*open)(tty_struct* tty, filp* file);
    void (*close)(tty_struct* tty, filp* file);
    int (*write)(tty_struct* tty, int from_user, const unsigned char* buf, int count);
    void (*put_char)(tty_struct* tty, unsigned char ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*ioctl)(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, termios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    void (*break_ctl)(tty_struct* tty, int state);
    void (*flush_buffer)(tty_struct* tty);
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, int timeout);
    void (*send_xchar)(tty_struct* tty, char ch);
    int (*read_proc)(char* page, char** start, off_t off, int count, int* eof, void* data);
    int (*write_proc)(filp* file, const char* buffer, unsigned long count, void* data);

    tty_driver* next;
    tty_driver* prev;
};

#define LDISC_FLAG_DEFINED 0x1

// Also copied by value into each tty_struct, so editing an ldisc_table entry does not alter lines
// that already hold a copy.
struct tty_ldisc {
    u32 magic;
    const char* name;
    int num;
    u32 flags;
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    ssize_t (*read)(tty_struct* tty, filp* file, unsigned char* buf, size_t nr);
    ssize_t (*write)(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr);
    int (*ioctl)(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, termios* old);
    unsigned int (*poll)(tty_struct* tty, filp* file, poll_table* wait);
    void (*receive_buf)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
    int (*receive_room)(tty_struct* tty);
    void (*write_wakeup)(tty_struct* tty);
};

// Drivers fill the receiving half and push; the other half is being
// delivered.
struct tty_flip_buffer {
    task_queue_entry tqueue;
    semaphore pty_sem;
    unsigned char* char_buf_ptr;
    char* flag_buf_ptr;
    int count;
    int buf_num;
    // Two halves back to back, bytes 0 to 511 and 512 to 1023, with flag_buf laid out alike so
    // that a character and its flag share an index. Filling must stop at TTY_FLIPBUF_SIZE
    // characters: one more would land in the other half or past the array.
    unsigned char char_buf[2 * TTY_FLIPBUF_SIZE];
    char flag_buf[2 * TTY_FLIPBUF_SIZE];
};

// One open line, in a page of its own.
struct tty_struct {
    u32 magic;
    tty_driver driver; // a copy, refreshed at every open
    tty_ldisc ldisc;   // a copy of the discipline in use
    struct termios* termios;
    struct termios* termios_locked;
    int pgrp;    // foreground group; -1 none
    int session; // controlling session; 0 none
    kdev_t device;
    unsigned long flags;
    int count; // open files; a slave also counts its open master
    struct winsize winsize;
    // These bits share storage, so setting one rewrites its neighbours; a change made by an
    // interrupt in between would be lost. Writers in different contexts need to exclude each
    // other.
    unsigned stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1, low_latency : 1, warned : 1;
    unsigned char ctrl_status;
    tty_struct* link;
    fasync_struct* fasync;
    tty_flip_buffer flip;
    int alt_speed;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    task_queue_entry tq_hangup;
    void* disc_data;
    void* driver_data;
    list_head tty_files;

    // N_TTY's part.
    unsigned int column;
    unsigned lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1, closing : 1;
    unsigned short minimum_to_wake;
    unsigned long overrun_time;
    int num_overrun;
    // One bit for each of the 256 byte values, in 8 words. Index with an unsigned character: 0xff
    // taken as a signed char is -1 and would fall outside the map.
    u32 process_char_map[256 / 32];
    // Kept outside the record, because N_TTY_BUF_SIZE bytes alone would fill the page that the
    // whole record must fit.
    unsigned char* read_buf;
    int read_head, read_tail, read_cnt;
    u32 read_flags[N_TTY_BUF_SIZE / 32];
    int canon_data;
    unsigned int canon_head;
    unsigned int canon_column;
    semaphore atomic_read;
};

// The flip arrays take 2048 bytes and read_flags 512, which leaves 1536 for everything else,
// including the driver and discipline copies. Adding operations to either copied record eats into
// that.
static_assert(sizeof(tty_struct) <= 4096, "a line record fits its page");

// The settings fields, by the names the rules use.
#define TTY_I(tty, f) ((tty)->termios->c_iflag & (f))
#define TTY_O(tty, f) ((tty)->termios->c_oflag & (f))
#define TTY_C(tty, f) ((tty)->termios->c_cflag & (f))
#define TTY_L(tty, f) ((tty)->termios->c_lflag & (f))
#define TTY_CC(tty, i) ((tty)->termios->c_cc[i])

// Brings the wanted bit down to position 0 and masks off the rest: with flags 0x82, TTY_CLOSING
// (7) gives 1 and TTY_THROTTLED (0) gives 0. It takes no lock, so the answer can be out of date
// once returned.
static inline bool tty_flag(const tty_struct* tty, int bit)
{
    return (tty->flags >> bit) & 1;
}

struct file_operations;

extern "C" {
extern termios tty_std_termios;
extern tty_ldisc ldisc_table[NR_LDISCS];
// A driver's file in /proc/tty/driver, when it has a /proc text.
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);
extern tty_ldisc tty_ldisc_N_TTY;
extern file_operations tty_file_ops;
extern file_operations hungup_file_ops;

int tty_register_driver(tty_driver* driver);
void tty_register_devfs(tty_driver* driver, unsigned int flags, unsigned int minor);
void tty_unregister_devfs(tty_driver* driver, unsigned int minor);
int tty_unregister_driver(tty_driver* driver);
tty_driver* tty_find_driver(kdev_t device);
// Registered drivers, the newest first.
extern tty_driver* tty_drivers;
char* tty_line_name(tty_struct* tty, char* buf);
int tty_check_magic(tty_struct* tty, kdev_t device, const char* routine);
// Has the signature of the driver's put_char, so it can fill that slot for a driver that supplies
// only write.
void tty_put_char_via_write(tty_struct* tty, unsigned char ch);

int tty_register_ldisc(int disc, tty_ldisc* ldisc);
int tty_change_ldisc(tty_struct* tty, int disc);

void tty_hangup(tty_struct* tty);
void tty_hangup_now(tty_struct* tty);
void do_tty_hangup(void* tty);
int tty_hung_up_p(filp* file);
void tty_detach_session(int on_exit);
void disassociate_ctty(int on_exit);
void do_SAK(tty_struct* tty);

int tty_check_change(tty_struct* tty);
void tty_flip_buffer_push(tty_struct* tty);
void tty_stop_output(tty_struct* tty);
void tty_start_output(tty_struct* tty);
int tty_get_baud_rate(tty_struct* tty);
void tty_wait_until_sent(tty_struct* tty, long timeout);
void tty_change_termios(tty_struct* tty, const termios* new_termios);
int n_tty_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);
bool n_tty_signal_ignored(int sig);

void tty_init(void);
int pty_init(void);
}

#endif
