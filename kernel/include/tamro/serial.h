// The serial driver's records: the configured line (rs_line_state), the
// open line (rs_line, whose whole image TIOCSERGSTRUCT hands out, so its
// layout is fixed), and the speed and format arithmetic shared with the
// host tests.
#ifndef _TAMRO_SERIAL_H
#define _TAMRO_SERIAL_H
#include <abi/serial.h>
#include <abi/termios.h>
#include <tamro/softirq.h>
#include <tamro/types.h>
#include <tamro/wait.h>

#define SERIAL_MAGIC 0x5301
#define SSTATE_MAGIC 0x5302

// Internal line flags, above the user-visible ASYNC_FLAGS.
#define ASYNC_CHECK_CD 0x02000000
#define ASYNC_CTS_FLOW 0x04000000
#define ASYNC_CLOSING 0x08000000
#define ASYNC_BOOT_AUTOCONF 0x10000000
#define ASYNC_NORMAL_ACTIVE 0x20000000
#define ASYNC_CALLOUT_ACTIVE 0x40000000
#define ASYNC_INITIALIZED 0x80000000
#define ASYNC_INTERNAL_FLAGS 0xff000000

#define SERIAL_XMIT_SIZE 4096
#define RS_EVENT_WRITE_WAKEUP 0
#define RS_NR_IRQS 64

struct tty_struct;
struct rs_line;

struct rs_line_counters {
    u32 cts, dsr, rng, dcd, tx, rx, frame, parity, overrun, brk, buf_overrun;
};

struct rs_line_state {
    u32 magic;
    u32 baud_base;
    u32 port;
    u32 irq;
    u32 flags;
    u32 hub6;
    u32 type;
    u32 line;
    u32 revision;
    u32 xmit_fifo_size;
    u32 custom_divisor;
    int count;
    unsigned char* iomem_base;
    u16 iomem_reg_shift;
    u16 close_delay;
    u16 closing_wait;
    rs_line_counters icount;
    termios normal_termios;
    termios callout_termios;
    int io_type;
    rs_line* info;
};

struct rs_line {
    u32 magic;
    u32 port;
    u32 hub6;
    u32 flags;
    u32 xmit_fifo_size;
    rs_line_state* state;
    tty_struct* tty;
    u32 read_status_mask;
    u32 ignore_status_mask;
    u32 timeout;
    u32 quot;
    int x_char;
    u32 reserved48;
    u16 reserved52;
    u16 reserved54;
    u32 IER;
    u32 MCR;
    u32 LCR;
    u32 reserved68;
    unsigned long event;
    unsigned long last_active;
    u32 line;
    int blocked_open;
    int session;
    int pgrp;
    unsigned char* xmit_buf;
    int xmit_head;
    int xmit_tail;
    u32 reserved108;
    unsigned char* iomem_base;
    u16 iomem_reg_shift;
    int io_type;
    task_queue_entry tqueue;
    wait_queue_head open_wait;
    wait_queue_head close_wait;
    wait_queue_head delta_msr_wait;
    rs_line* next_port;
    rs_line* prev_port;
};

#if !defined(__x86_64__)
static_assert(sizeof(rs_line) == SERIAL_LINE_RECORD_SIZE, "the open-line record's image is 208 bytes");
static_assert(__builtin_offsetof(rs_line, tty) == 24 && __builtin_offsetof(rs_line, quot) == 40 &&
                  __builtin_offsetof(rs_line, IER) == 56 && __builtin_offsetof(rs_line, event) == 72 &&
                  __builtin_offsetof(rs_line, xmit_buf) == 96 && __builtin_offsetof(rs_line, iomem_base) == 112 &&
                  __builtin_offsetof(rs_line, io_type) == 120 && __builtin_offsetof(rs_line, tqueue) == 124 &&
                  __builtin_offsetof(rs_line, open_wait) == 140 && __builtin_offsetof(rs_line, next_port) == 200,
              "open-line record offsets");
#endif

// Speed and format, from the control flags and the line's settings.
struct rs_format {
    u32 lcr;  // word length, stop bits, parity
    u32 bits; // per character, start bit included
};

extern "C" {
// LCR bits and bit count for the control flags c.
rs_format rs_line_format(u32 cflag);
// The divisor for a speed in bits/s (0 = none); 134 is 134.5 bits/s; 38400
// with speed flags ASYNC_SPD_CUST takes the custom divisor.
u32 rs_divisor_for(int baud, u32 baud_base, u32 spd_flags, u32 custom_divisor);
// The alternate speed ASYNC_SPD_* selects for 38400, or 0.
int rs_alt_speed(u32 flags);
// Ticks to send a full FIFO, plus 2.
u32 rs_line_timeout(u32 fifo_size, u32 bits, u32 divisor, u32 baud_base);
// FCR: trigger at 1 character below 2400 bits/s, else at 8.
u32 rs_fifo_control(u32 baud_base, u32 divisor);

int register_serial(rs_line_info* req);
void unregister_serial(int line);
int rs_detect_irq(rs_line_state* state);
int rs_proc_read(char* page, char** start, off_t off, int count, int* eof, void* data);
int serial_init(void);
}

#endif
