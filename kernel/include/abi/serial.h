/* The serial line's requests and the records they exchange with user
 * space: the line description, the counters and the modem-line word.
 * Shared by the kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_SERIAL_H
#define _ABI_SERIAL_H

#define TIOCGSERIAL 0x5484
#define TIOCSSERIAL 0x5485
#define TIOCSERCONFIG 0x5488
#define TIOCSERGWILD 0x5489
#define TIOCSERSWILD 0x548a
#define TIOCSERGSTRUCT 0x548d /* the whole open-line record */
#define TIOCSERGETLSR 0x548e
#define TIOCMIWAIT 0x5491
#define TIOCGICOUNT 0x5492
#define TIOCMSET 0x741a
#define TIOCMBIS 0x741b
#define TIOCMBIC 0x741c
#define TIOCMGET 0x741d

/* Modem-line word. */
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x040
#define TIOCM_CAR 0x100
#define TIOCM_RNG 0x200
#define TIOCM_DSR 0x400
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

/* TIOCSERGETLSR's word. */
#define TIOCSER_TEMT 0x1

/* Line flags. */
#define ASYNC_HUP_NOTIFY 0x0001
#define ASYNC_FOURPORT 0x0002
#define ASYNC_SAK 0x0004
#define ASYNC_SPLIT_TERMIOS 0x0008
#define ASYNC_SPD_HI 0x0010
#define ASYNC_SPD_VHI 0x0020
#define ASYNC_SKIP_TEST 0x0040
#define ASYNC_AUTO_IRQ 0x0080
#define ASYNC_SESSION_LOCKOUT 0x0100
#define ASYNC_PGRP_LOCKOUT 0x0200
#define ASYNC_CALLOUT_NOHUP 0x0400
#define ASYNC_HARDPPS_CD 0x0800
#define ASYNC_SPD_SHI 0x1000
#define ASYNC_LOW_LATENCY 0x2000
#define ASYNC_SPD_MASK 0x1030
#define ASYNC_SPD_CUST 0x0030
#define ASYNC_SPD_WARP 0x1010
#define ASYNC_USR_MASK 0x3430
#define ASYNC_FLAGS 0x3fff

#define PORT_UNKNOWN 0
#define PORT_16550A 4
#define PORT_MAX 12

/* Line description (60 bytes). */
struct rs_line_info {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;
    signed char io_type;
    char reserved_char;
    int hub6;
    unsigned short closing_wait;
    unsigned short closing_wait2;
    unsigned int iomem_base;
    unsigned short iomem_reg_shift;
    unsigned short reserved_short;
    int reserved[2];
};

/* TIOCGICOUNT's record (44 bytes). */
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
};

#define SERIAL_LINE_RECORD_SIZE 208 /* TIOCSERGSTRUCT's copy */

#endif
