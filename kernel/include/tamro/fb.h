// The frame-buffer layer, the frame-buffer console and its drawing
// switches, and the LCD driver.
#ifndef _TAMRO_FB_H
#define _TAMRO_FB_H
#include <abi/fb.h>
#include <tamro/types.h>
#include <tamro/vt.h>

using fb_screen_var = fb_var_screeninfo;
using fb_screen_fix = fb_fix_screeninfo;
// Any change of a field that alters a record's size stops the build here, but swapping two fields
// of equal size passes unnoticed.
static_assert(sizeof(fb_screen_var) == 160, "the variable record as user programs see it");
static_assert(sizeof(fb_screen_fix) == 68, "the fixed record as user programs see it");
static_assert(sizeof(fb_cmap_user) == 24, "the colour map record as user programs see it");

// A colour map in the kernel: the arrays are kernel memory, or user
// addresses where an operation says so.
struct fb_colour_map {
    u32 start;
    u32 len;
    // The four arrays run in parallel: index i in each belongs to colour register start + i. With
    // start 16 and len 4 they cover registers 16 to 19.
    u16* red;
    u16* green;
    u16* blue;
    u16* transp;
};

// The device and the console display point to each other, so both names must be known before
// either is defined.
struct fb_device;
struct fbcon_display;
struct inode;
struct filp;
struct vm_area_struct;

struct fb_device_ops {
    int (*open)(fb_device* info, int user);
    int (*release)(fb_device* info, int user);
    int (*get_fixed)(fb_screen_fix* fix, int con, fb_device* info);
    int (*get_variable)(fb_screen_var* var, int con, fb_device* info);
    int (*set_variable)(fb_screen_var* var, int con, fb_device* info);
    // kspc tells whether the arrays in cmap are kernel memory or user addresses. The pointer types
    // are the same for both, so the compiler cannot catch a wrong value.
    int (*get_colours)(fb_colour_map* cmap, int kspc, int con, fb_device* info);
    int (*set_colours)(fb_colour_map* cmap, int kspc, int con, fb_device* info);
    int (*pan)(fb_screen_var* var, int con, fb_device* info);
    int (*ioctl)(inode* ino, filp* file, unsigned int cmd, unsigned long arg, int con,
                 fb_device* info);
    int (*mmap)(fb_device* info, filp* file, vm_area_struct* vma);
    int (*raster_image)(fb_device* info, int start);
};

struct fb_monitor_limits {
    u32 hfmin, hfmax;
    u16 vfmin, vfmax;
    unsigned dpms : 1;
};

struct fb_device {
    char modename[40];
    kdev_t node;
    u32 flags; // bit 0: a loadable module (no logo)
    int open_count;
    // Held by value, and each fbcon_display has a var of its own, so a change made here does not
    // reach the displays by itself.
    fb_screen_var var;
    fb_screen_fix fix;
    fb_monitor_limits monspecs;
    // Assigning this structure copies only the array pointers, and both maps then share the same
    // colours; fb_copy_cmap takes a separate destination map.
    fb_colour_map cmap;
    const fb_device_ops* fbops;
    unsigned char* screen_base;
    fbcon_display* disp;
    // The address of a console pointer, not of a console: reading through it each time follows a
    // change of that pointer.
    vt_console** display_fg;
    char fontname[40];
    void* devfs_handle;
    void* devfs_lhandle;
    int (*console_changed)(int con);
    int (*switch_console)(int con, fb_device* info);
    int (*update_offset)(int con, fb_device* info);
    void (*blank)(int level, fb_device* info);
};

struct fbcon_drawing_switch {
    void (*setup)(fbcon_display* p);
    // Rows come before columns and height before width here, while revc and cursor take xx before
    // yy and set_font takes width first. All are plain ints, so a swapped pair compiles.
    void (*bmove)(fbcon_display* p, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(vt_console* vc, fbcon_display* p, int sy, int sx, int height, int width);
    void (*putc)(vt_console* vc, fbcon_display* p, int c, int yy, int xx);
    void (*putcs)(vt_console* vc, fbcon_display* p, const u16* s, int count, int yy, int xx);
    void (*revc)(fbcon_display* p, int xx, int yy);
    void (*cursor)(fbcon_display* p, int mode, int xx, int yy);
    int (*set_font)(fbcon_display* p, int width, int height);
    void (*clear_margins)(vt_console* vc, fbcon_display* p, int bottom_only);
    u32 fontwidthmask;
};

// Scroll strategies and flags of fbcon_display::scrollmode.
#define SCROLL_PAN 1
// The strategies are values, not bits: SCROLL_MOVE is 3, which equals SCROLL_PAN | SCROLL_WRAP, so
// testing a single bit would confuse them.
#define SCROLL_WRAP 2
#define SCROLL_MOVE 3
#define SCROLL_REDRAW 4
// Mask before comparing strategies, since the flags share the word. A scrollmode of 0x92 gives 2,
// SCROLL_WRAP, with SCROLL_FIXED and SCROLL_NO_PARTIAL set.
#define SCROLL_MASK 0x0F
#define SCROLL_FIXED 0x10
#define SCROLL_NO_MOVE 0x20
#define SCROLL_REDRAW_FALLBACK 0x40
#define SCROLL_NO_PARTIAL 0x80

struct fbcon_display {
    fb_screen_var var;
    fb_colour_map cmap;
    unsigned char* screen_base;
    u32 visual, type, type_aux;
    u16 ypanstep, ywrapstep;
    u32 line_length;
    u16 can_soft_blank, inverse;
    // The switch is const and can serve many displays, so state belonging to one display has to go
    // in dispsw_data.
    const fbcon_drawing_switch* dispsw;
    void* dispsw_data;
    vt_console* conp;
    fb_device* fb_info;
    int vrows;
    u16 cursor_x, cursor_y;
    int fgcol, bgcol;
    u32 next_line, next_plane;
    unsigned char* fontdata;
    u16 fontheightlog, fontwidthlog;
    u16 fontheight, fontwidth;
    int userfont;
    u16 scrollmode;
    // Signed, unlike the fields around it, so it can hold a negative offset.
    s16 yscroll;
    // The shifts and charmask split a 16-bit screen cell into colours and character. With fgshift
    // 8, bgshift 12 and charmask 0xFF, the cell 0x1741 is character 0x41 in foreground 7 on
    // background 1.
    u8 fgshift, bgshift;
    u16 charmask;
};

extern "C" {
// The frame-buffer layer.
extern fb_device* registered_fb[FB_MAX];
extern int num_registered_fb;
extern unsigned char fb_console_map[MAX_NR_CONSOLES];
extern int fb_first_console, fb_last_console, fb_console_default;
extern char* fb_global_mode;
// registered_fb holds pointers, not copies, so info must stay in place for as long as it is
// registered.
[[nodiscard]] int register_framebuffer(fb_device* info);
// The result must be looked at: after a failure the device may still be in the table, and its
// record must not be given up.
[[nodiscard]] int unregister_framebuffer(fb_device* info);
int GET_FB_IDX(kdev_t node);
[[nodiscard]] int fb_alloc_cmap(fb_colour_map* cmap, int len, int transp);
void fb_copy_cmap(const fb_colour_map* from, fb_colour_map* to, int fsfromto);
using fb_getreg_t = int (*)(unsigned regno, unsigned* red, unsigned* green, unsigned* blue,
                            unsigned* transp, fb_device* info);
using fb_setreg_t = int (*)(unsigned regno, unsigned red, unsigned green, unsigned blue,
                            unsigned transp, fb_device* info);
// The driver supplies getreg for one register at a time and receives kernel pointers, so kspc
// concerns only the map's arrays. Values pass as unsigned but are stored as u16.
int fb_get_cmap(fb_colour_map* cmap, int kspc, fb_getreg_t getreg, fb_device* info);
int fb_set_cmap(fb_colour_map* cmap, int kspc, fb_setreg_t setreg, fb_device* info);
fb_colour_map* fb_default_cmap(int len);
void fb_invert_cmaps(void);
int fb_caller_console(fb_device* info);
int fb_video_option(char* text);
int fbmon_valid_timings(u32 pixclock, u32 htotal, u32 vtotal, const fb_device* info);

// The frame-buffer console.
extern const console_switch fb_con;
extern fbcon_display fb_display[MAX_NR_CONSOLES];
extern const fbcon_drawing_switch fbcon_dummy;
extern long fbcon_history_size;
extern int logo_lines;
extern int fbcon_logo_state;
// It has the signature of the bmove slot, so a drawing switch can use it there directly.
void fbcon_redraw_bmove(fbcon_display* p, int sy, int sx, int dy, int dx, int h, int w);
int fbcon_device_changed(int con);

// 16 bits per pixel.
extern const fbcon_drawing_switch fbcon_cfb16;
// These routines match the slots of fbcon_drawing_switch; a changed slot signature must be changed
// here too.
void fbcon_cfb16_setup(fbcon_display* p);
void fbcon_cfb16_bmove(fbcon_display* p, int sy, int sx, int dy, int dx, int height, int width);
void fbcon_cfb16_clear(vt_console* vc, fbcon_display* p, int sy, int sx, int height, int width);
void fbcon_cfb16_putc(vt_console* vc, fbcon_display* p, int c, int yy, int xx);
void fbcon_cfb16_putcs(vt_console* vc, fbcon_display* p, const u16* s, int count, int yy, int xx);
void fbcon_cfb16_revc(fbcon_display* p, int xx, int yy);
void fbcon_cfb16_clear_margins(vt_console* vc, fbcon_display* p, int bottom_only);

// The LCD driver.
#define SFB_PHYS_BASE 0x0A200000UL
// This is SFB_PHYS_BASE plus 0xA0000000, so the two must be moved together.
#define SFB_KERNEL_BASE 0xAA200000UL
// That is 0x96000 bytes, so the memory ends just below 0x0A296000 physical and 0xAA296000 in the
// kernel.
#define SFB_MEMORY_SIZE 614400UL
extern fb_device sfb_device;
// Sixteen entries, so a colour must be cut to 4 bits before it is used as an index.
extern u16 sfb_pixel_table[16];
int sfb_init(void);
int sfb_setup(char* options);
}

#endif
