/* The frame-buffer devices (character major 29): the screen records and
 * requests of /dev/fb*. Shared by the kernel (C++) and the user library
 * (C); plain C, little-endian. */
#ifndef _ABI_FB_H
#define _ABI_FB_H

#define FB_MAJOR 29
#define FB_MAX 32

#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606
#define FBIOGET_CON2FBMAP 0x460F
#define FBIOPUT_CON2FBMAP 0x4610
#define FBIOBLANK 0x4611

#define FB_TYPE_PACKED_PIXELS 0
#define FB_TYPE_TEXT 3

#define FB_VISUAL_MONO01 0
#define FB_VISUAL_TRUECOLOR 2
#define FB_VISUAL_PSEUDOCOLOR 3
#define FB_VISUAL_STATIC_PSEUDOCOLOR 5

#define FB_ACTIVATE_NOW 0
#define FB_ACTIVATE_NXTOPEN 1
#define FB_ACTIVATE_TEST 2
/* Selects the low four bits, which hold one value, not flags. FB_ACTIVATE_ALL lies outside: 0x42 &
   15 gives 2, FB_ACTIVATE_TEST, with the ALL bit separate. */
#define FB_ACTIVATE_MASK 15
#define FB_ACTIVATE_ALL 0x40

#define FB_VMODE_YWRAP 0x100
#define FB_VMODE_CONUPDATE 0x200

/* Places one colour within a pixel, in bits. In 5-6-5 pixels red is offset 11, length 5; green 5
   and 6; blue 0 and 5. */
struct fb_bitfield {
    unsigned int offset;
    unsigned int length;
    unsigned int msb_right;
};

/* 160 bytes. */
struct fb_var_screeninfo {
    unsigned int xres, yres;
    unsigned int xres_virtual, yres_virtual;
    unsigned int xoffset, yoffset;
    unsigned int bits_per_pixel;
    unsigned int grayscale;
    struct fb_bitfield red, green, blue, transp;
    unsigned int nonstd;
    unsigned int activate;
    unsigned int height, width;
    unsigned int accel_flags;
    unsigned int pixclock;
    unsigned int left_margin, right_margin, upper_margin, lower_margin;
    unsigned int hsync_len, vsync_len;
    unsigned int sync;
    unsigned int vmode;
    /* The fields above fill 34 words, and these six bring the record to 40 words, 160 bytes. A new
       field has to take its space from here. */
    unsigned int reserved[6];
};

/* 68 bytes. */
struct fb_fix_screeninfo {
    char id[16];
    unsigned int smem_start;
    unsigned int smem_len;
    unsigned int type;
    unsigned int type_aux;
    unsigned int visual;
    unsigned short xpanstep, ypanstep, ywrapstep;
    /* Three shorts end at offset 42; this fills the gap so that line_length starts at 44, on a
       4-byte boundary. */
    unsigned short pad0;
    /* Bytes from one row to the next. With 1280 here and 16-bit pixels, pixel x 2 of row 1 starts
       at 1280 + 4 = 1284. */
    unsigned int line_length;
    unsigned int mmio_start;
    unsigned int mmio_len;
    unsigned int accel;
    unsigned short reserved[3];
    unsigned short pad1;
};

/* 24 bytes: the arrays are user addresses of 16-bit components. */
struct fb_cmap_user {
    unsigned int start;
    unsigned int len;
    unsigned int red, green, blue, transp;
};

struct fb_con2fbmap {
    unsigned int console;
    unsigned int framebuffer;
};

#endif
