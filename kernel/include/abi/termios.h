/* Terminal settings records, their flag bits and control-character
 * indices, and the terminal requests (MIPS numbering). Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_TERMIOS_H
#define _ABI_TERMIOS_H

/* Lays out the records and numbers that pass between a program and the kernel when terminal
   settings are read or changed. A request number selects the operation, and the records or small
   values below serve as its argument. Flag words mix single bits with multi-bit fields, which must
   be masked before they are compared. */
#define NCCS 23
/* Slots 0 to 7 only: VINTR to VSWTC fit, while VSTART, VEOF and the other higher indices need
   struct termios. */
#define NCC 8

/* 16 bytes of flags, 1 of c_line and 23 of c_cc, with no padding, so changing NCCS changes the
   record's size. */
struct termios { /* 40 bytes */
    unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[NCCS];
};

/* The 16-bit flag words cannot carry CMSPAR or CRTSCTS. */
struct termio { /* the older record */
    unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[NCC];
};

struct winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

struct sgttyb {
    unsigned char sg_ispeed, sg_ospeed, sg_erase, sg_kill;
    int sg_flags;
};

struct ltchars {
    unsigned char t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};

/* c_cc indices; 0 disables a character. */
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
/* A count, not a character: 0 here is a valid minimum, not a disabled key. */
#define VMIN 4
#define VTIME 5
#define VEOL2 6
#define VSWTC 7
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE 14
#define VLNEXT 15
#define VEOF 16
#define VEOL 17

/* c_iflag */
#define IGNBRK 0x1
#define BRKINT 0x2
#define IGNPAR 0x4
#define PARMRK 0x8
#define INPCK 0x10
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define ICRNL 0x100
#define IUCLC 0x200
#define IXON 0x400
#define IXANY 0x800
#define IXOFF 0x1000
#define IMAXBEL 0x2000

/* c_oflag */
#define OPOST 0x1
#define OLCUC 0x2
#define ONLCR 0x4
#define OCRNL 0x8
#define ONOCR 0x10
#define ONLRET 0x20
#define TABDLY 0x1800
#define XTABS 0x1800

/* c_cflag */
#define CBAUD 0x100f
#define CBAUDEX 0x1000
#define B0 0x0
#define B50 0x1
#define B75 0x2
#define B110 0x3
#define B134 0x4
#define B150 0x5
#define B200 0x6
#define B300 0x7
#define B600 0x8
#define B1200 0x9
#define B1800 0xa
#define B2400 0xb
#define B4800 0xc
#define B9600 0xd
#define B19200 0xe
#define B38400 0xf
#define B57600 0x1001
#define B115200 0x1002
#define B230400 0x1003
#define B460800 0x1004
#define B500000 0x1005
#define B576000 0x1006
#define B921600 0x1007
#define B1000000 0x1008
#define B1152000 0x1009
#define B1500000 0x100a
#define B2000000 0x100b
/* A two-bit field to clear before setting: CS6 | CS7 gives 0x30, which is CS8. */
#define CSIZE 0x30
#define CS5 0x00
#define CS6 0x10
#define CS7 0x20
#define CS8 0x30
#define CSTOPB 0x40
#define CREAD 0x80
#define PARENB 0x100
#define PARODD 0x200
#define HUPCL 0x400
#define CLOCAL 0x800
#define CMSPAR 0x40000000 /* stick parity */
#define CRTSCTS 0x80000000

/* c_lflag */
#define ISIG 0x1
#define ICANON 0x2
#define ECHO 0x8
#define ECHOE 0x10
#define ECHOK 0x20
#define ECHONL 0x40
#define NOFLSH 0x80
#define IEXTEN 0x100
#define ECHOCTL 0x200
#define ECHOPRT 0x400
#define ECHOKE 0x800
#define TOSTOP 0x8000

/* Settings requests. */
#define TCGETA 0x5401
#define TCSETA 0x5402
#define TCSETAW 0x5403
#define TCSETAF 0x5404
#define TCSBRK 0x5405
#define TCXONC 0x5406
#define TCFLSH 0x5407
#define TCGETS 0x540d
/* Applies at once; TCSETSW first waits for output to drain, and TCSETSF also discards unread
   input. */
#define TCSETS 0x540e
#define TCSETSW 0x540f
#define TCSETSF 0x5410
#define TIOCSBRK 0x5427
#define TIOCCBRK 0x5428
#define TIOCPKT 0x5470
#define TIOCNOTTY 0x5471
#define TIOCSTI 0x5472
#define TIOCSCTTY 0x5480
#define TIOCGSOFTCAR 0x5481
#define TIOCSSOFTCAR 0x5482
#define TCSBRKP 0x5486
#define TIOCTTYGSTRUCT 0x5487
#define TIOCGLCKTRMIOS 0x548b
#define TIOCSLCKTRMIOS 0x548c
#define TIOCGETD 0x7400
#define TIOCSETD 0x7401
#define TIOCEXCL 0x740d
#define TIOCNXCL 0x740e
#define TIOCGSID 0x7416
#define TIOCGETP 0x7408
#define TIOCSETP 0x7409
#define TIOCSETN 0x740a
#define TIOCOUTQ 0x7472
#define TIOCGLTC 0x7474
#define TIOCSLTC 0x7475
#define TIOCSPGRP 0x80047476
#define TIOCGPGRP 0x40047477
#define TIOCCONS 0x80047478
/* The argument's size sits from bit 16 up: 0x80087467 says 8 bytes, the four shorts of struct
   winsize. The top digit gives the direction, 8 for in and 4 for out. */
#define TIOCSWINSZ 0x80087467
#define TIOCGWINSZ 0x40087468
#define TIOCSPTLCK 0x80045431

/* TCXONC and TCFLSH arguments. */
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

/* Packet-mode status bytes of a pseudo-terminal master. */
#define TIOCPKT_DATA 0x00
/* From here on the values are single bits that can be combined: both flushes together give 0x03. */
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20

#endif
