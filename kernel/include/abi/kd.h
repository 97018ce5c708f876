/* The virtual consoles' requests and records: the console ioctls of a
 * console terminal, the keyboard tables they read and change, VT switching,
 * and the console subcommands of TIOCTAMRO. Shared by the kernel (C++) and
 * the user library (C); plain C, little-endian, no padding unless shown. */
#ifndef _ABI_KD_H
#define _ABI_KD_H

#define TIOCTAMRO 0x5483 /* console subcommands: the first byte of the argument */

/* Subcodes of TIOCTAMRO. */
#define TAMRO_SETSEL 2
#define TAMRO_PASTESEL 3
#define TAMRO_UNBLANK 4
#define TAMRO_SETWORDCLASSES 5
#define TAMRO_GETSHIFTSTATE 6
#define TAMRO_GETMOUSEMODE 7
#define TAMRO_SETPOWERDOWN 10
#define TAMRO_SETLOGCONSOLE 11
#define TAMRO_GETFGCONSOLE 12

/* Selection modes (the sixth 16-bit value of a TAMRO_SETSEL request). */
#define SEL_CHARS 0
#define SEL_WORDS 1
#define SEL_LINES 2
#define SEL_POINTER 3
#define SEL_CLEAR 4
#define SEL_MOUSE_REPORT 16

#define KIOCSOUND 0x4B2F
#define KDMKTONE 0x4B30
#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBTYPE 0x4B33
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define KDMAPDISP 0x4B3C
#define KDUNMAPDISP 0x4B3D
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT 0x4B4E
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72

#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define VT_LOCKSWITCH 0x560B
#define VT_UNLOCKSWITCH 0x560C

/* Display modes (KDSETMODE). */
#define KD_TEXT 0
#define KD_GRAPHICS 1

/* Keyboard modes as KDGKBMODE/KDSKBMODE number them. */
#define K_RAW 0
#define K_XLATE 1
#define K_MEDIUMRAW 2
#define K_UNICODE 3

/* KDGKBMETA/KDSKBMETA. */
#define K_METABIT 3
#define K_ESCPREFIX 4

/* LED bits. */
#define LED_SCR 1
#define LED_NUM 2
#define LED_CAP 4

/* VT modes. */
#define VT_AUTO 0
#define VT_PROCESS 1
#define VT_ACKACQ 2

/* Keymap entry values in user form: type in the high byte, value low. */
#define KT_LATIN 0
#define KT_FN 1
#define KT_SPEC 2
#define KT_PAD 3
#define KT_DEAD 4
#define KT_CONS 5
#define KT_CUR 6
#define KT_SHIFT 7
#define KT_META 8
#define KT_ASCII 9
#define KT_LOCK 10
#define KT_LETTER 11
#define KT_SLOCK 12
#define KT_DEAD2 13
#define K_ENTRY(t, v) (((t) << 8) | (v))
#define K_HOLE K_ENTRY(KT_SPEC, 0)
#define K_NOSUCHMAP K_ENTRY(KT_SPEC, 0x7F)
#define K_SAK K_ENTRY(KT_SPEC, 15)

/* Modifier groups. */
#define KG_SHIFT 0
#define KG_ALTGR 1
#define KG_CTRL 2
#define KG_ALT 3
#define KG_CAPSSHIFT 8

struct kbentry {
    unsigned char kb_table;
    unsigned char kb_index;
    unsigned short kb_value;
};

struct kbsentry {
    unsigned char kb_func;
    unsigned char kb_string[512];
};

struct kbdiacr {
    unsigned char diacr, base, result;
};
struct kbdiacrs {
    unsigned int kb_cnt;
    struct kbdiacr kbdiacr[256];
};

struct kbkeycode {
    unsigned int scancode, keycode;
};

struct vt_mode {
    char mode;
    char waitv;
    short relsig;
    short acqsig;
    short frsig;
};

struct vt_stat {
    unsigned short v_active;
    unsigned short v_signal;
    unsigned short v_state;
};

struct vt_sizes {
    unsigned short v_rows;
    unsigned short v_cols;
    unsigned short v_scrollsize;
};

struct vt_consize {
    unsigned short v_rows;
    unsigned short v_cols;
    unsigned short v_vlin;
    unsigned short v_clin;
    unsigned short v_vcol;
    unsigned short v_ccol;
};

/* The font operation record of KDFONTOP. */
#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_OLD 0x80000000u
#define KD_FONT_FLAG_DONT_RECALC 1
struct console_font_op {
    unsigned int op;
    unsigned int flags;
    unsigned int width, height;
    unsigned int charcount;
    unsigned int data; /* user address */
};

struct consolefontdesc {
    unsigned short charcount;
    unsigned short charheight;
    unsigned int chardata; /* user address */
};

struct unimapdesc {
    unsigned short entry_ct;
    unsigned short pad;
    unsigned int entries; /* user address of {unicode, fontpos} pairs */
};

struct unimapinit {
    unsigned short advised_hashsize;
    unsigned short advised_hashstep;
    unsigned short advised_hashlevel;
};

/* The screen-memory devices: major 7, minor = console (0 the shown one,
 * n console n - 1), + 128 with attributes. */
#define VCS_MAJOR 7
#define VCS_ATTR 128

#endif
