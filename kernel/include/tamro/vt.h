// Virtual consoles: the console and drawing-driver records, the screen
// buffer primitives, the output engine and the character maps.
#ifndef _TAMRO_VT_H
#define _TAMRO_VT_H
#include <tamro/softirq.h>
#include <tamro/types.h>
#include <tamro/wait.h>

// Sizes the per-console arrays below, so a console number is an index from 0 to 62. Changing it
// resizes vc_table, vt_control_table, vc_switch_map, charmap_current, kbd_state_table and
// vc_tty_table together.
#define MAX_NR_CONSOLES 63
#define VC_MAJOR 4 // the consoles; 4:0 is the foreground one
#define VC_DEFAULT_COLUMNS 80
#define VC_DEFAULT_ROWS 25
// Tied to vt_console::tab_stop, whose five 32-bit words hold one bit per column: 5 * 32 = 160.
// Raise one and the other must follow.
#define VC_TAB_COLUMNS 160 // columns that can carry a tab stop
#define VC_NPAR 16
#define VC_TRANSFER_SIZE 4096

// Cursor type word.
#define CUR_SIZE_MASK 0x0F
// The low four bits hold a size code and the flags start at 0x10, so both fit in one cursor_type.
// For example 0x12 is CUR_SW with CUR_DEFAULT, and masking it with CUR_SIZE_MASK gives back 2.
#define CUR_NONE 1
#define CUR_DEFAULT 2
#define CUR_SW 0x10
#define CUR_ALWAYS_BG 0x20
#define CUR_INVERT_FG_BG 0x40

// console_switch::con_cursor modes and con_scroll directions.
#define CM_DRAW 1
#define CM_ERASE 2
#define SM_UP 1
#define SM_DOWN 2

// Display modes of a vt_control.
#define KD_TEXT 0
#define KD_GRAPHICS 1

// Escape-parser states.
enum : u32 {
    ES_NORMAL = 0,
    ES_ESC = 1,
    ES_SQUARE = 2,
    ES_GETPARS = 3,
    ES_GOTPARS = 4,
    ES_FUNCKEY = 5,
    ES_HASH = 6,
    ES_SETG0 = 7,
    ES_SETG1 = 8,
    ES_PERCENT = 9,
    ES_NONSTD = 11,
    ES_PALETTE = 12,
};

struct vt_console;
struct unimap;

// A font operation from the console ioctls to the drawing driver.
struct console_font_request {
    u32 op;    // 0 set, 1 get, 2 set default; others go to the driver
    u32 flags; // 0x80000000: the old interface
    u32 width, height;
    u32 charcount;
    unsigned char* data;
};

// A drawing driver. The core passes the console first.
struct console_switch {
    // The only entry that takes no console, so it can be called before a console record exists.
    const char* (*con_startup)(void);
    void (*con_init)(vt_console* vc, int first);
    void (*con_deinit)(vt_console* vc);
    void (*con_clear)(vt_console* vc, int y, int x, int height, int width);
    // Positions go to the driver row first, then column, while vc_move_cursor takes x before y.
    // These are plain ints, so a swapped pair compiles without a warning.
    void (*con_putc)(vt_console* vc, int cell, int y, int x);
    // count is in 16-bit cells, not bytes: a full 80-column row is 80 here and 160 bytes in
    // memory.
    void (*con_putcs)(vt_console* vc, const u16* cells, int count, int y, int x);
    void (*con_cursor)(vt_console* vc, int mode);
    int (*con_scroll)(vt_console* vc, int top, int bottom, int dir, int lines);
    // Source row and column, destination row and column, then the size as height before width.
    void (*con_bmove)(vt_console* vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(vt_console* vc);
    int (*con_blank)(vt_console* vc, int mode);
    int (*con_font_op)(vt_console* vc, console_font_request* req);
    int (*con_set_palette)(vt_console* vc, const unsigned char* table);
    int (*con_scrolldelta)(vt_console* vc, int lines);
    int (*con_set_origin)(vt_console* vc);
    void (*con_save_screen)(vt_console* vc);
    // Takes its arguments in the same order as vc_make_attr. The five values are all u8, so the
    // compiler cannot catch two that change places.
    u8 (*con_build_attr)(vt_console* vc, u8 colour, u8 intensity, u8 blink, u8 underline,
                         u8 reverse);
    void (*con_invert_region)(vt_console* vc, u16* first, int count);
    u16* (*con_screen_pos)(vt_console* vc, int offset);
    unsigned long (*con_getxy)(vt_console* vc, unsigned long pos, int* x, int* y);
};

struct vt_console {
    u16 number;
    u32 columns;
    u32 rows;
    // Cells are 16 bits wide, so 80 columns take 160 bytes, and 25 such rows bring buf_bytes to
    // 4000.
    u32 row_bytes;
    const console_switch* sw;
    u16* screen_buf;
    u32 buf_bytes;
    u8 attr;
    u8 def_colour;
    u8 colour;
    u8 s_colour;
    u8 ul_colour;
    u8 half_colour;
    u16 pointer_mask;
    u16 hi_font_mask;
    u16 erase_cell;
    u16 s_pointer_mask;
    u32 x, y;
    u32 top, bottom;
    u32 state;
    u32 npar;
    // Room for VC_NPAR (16) parameters. npar is a full u32 that nothing here limits, so code that
    // stores through it must keep it below 16.
    u32 par[VC_NPAR];
    // These positions are integers, not u16 pointers, so the compiler does not scale arithmetic on
    // them: the next cell is 2 further on here, but 1 further on from screen_buf.
    unsigned long origin;
    unsigned long scr_end;
    unsigned long visible_origin;
    unsigned long pos;
    u32 saved_x, saved_y;
    // Mode flags, least significant bit first.
    u32 charset : 1, s_charset : 1, disp_ctrl : 1, toggle_meta : 1, decscnm : 1, decom : 1,
        decawm : 1, deccm : 1, decim : 1, deccolm : 1, intensity : 2, underline : 1, blink : 1,
        reverse : 1, s_intensity : 2, s_underline : 1, s_blink : 1, s_reverse : 1, ques : 1,
        need_wrap : 1, can_do_colour : 1, report_mouse : 2, kmalloced : 1, utf : 1;
    u8 utf_count;
    s32 utf_char;
    u32 tab_stop[5];
    // Three bytes for each of 16 colours, 48 in total, the same 16 entries that default_red,
    // default_grn and default_blu have.
    u8 palette[48];
    u16* translate;
    u8 G0_charset, G1_charset, saved_G0, saved_G1;
    u32 bell_pitch;
    u32 bell_duration;
    u32 cursor_type;
    // Points to a pointer to a console, so one store to that pointer is seen by every record that
    // refers to it, with no need to visit them.
    vt_console** display_fg;
    unsigned long unimap_word;
    unsigned long* unimap_loc;
};

// The console's switching record, allocated behind its vt_console.
struct vt_mode_record {
    // Two chars followed by three 16-bit values fill 8 bytes with no padding.
    char mode, waitv;
    s16 relsig, acqsig, frsig;
};
struct vt_control {
    u32 number;
    u8 display_mode; // KD_TEXT or KD_GRAPHICS
    vt_mode_record mode;
    int pid;
    int new_vt;
    // Needs init_waitqueue_head before its first use, because queue operations check that the
    // magic word equals its own address. For the same reason a vt_control cannot be copied or
    // moved as plain bytes once it is set up.
    wait_queue_head paste_wait;
};

// One packed keyboard state per console.
#define VC_KBD_APPLIC_KEYPAD 0x01
#define VC_KBD_CURSOR_KEYS 0x02
#define VC_KBD_REPEAT 0x04
#define VC_KBD_CRLF 0x08
#define VC_KBD_META_ESC 0x10
#define VC_LED_SCROLL 1
// mode_flags is five bits wide and the VC_KBD_ flags 0x01 to 0x10 fill it exactly. A sixth flag,
// 0x20, would be cut off on assignment unless the field is widened.
struct kbd_state {
    u32 lock_state : 8, sticky_state : 8, led_mode : 2, led_flags : 3, default_led_flags : 3,
        kbd_mode : 2, mode_flags : 5;
};
// The fields use 31 of 32 bits. One more bit still fits; a second would spill into another word,
// make the record 8 bytes and stop the build here.
static_assert(sizeof(kbd_state) == 4, "one packed word per console");

// A Unicode-to-glyph map shared by consoles.
#define UNIMAP_NO_GLYPH 0xFFFF
// A lookup goes from dir through a table of row pointers to a row of glyph numbers. Thirty-two
// entries spread evenly over the 16-bit codes cover 2048 codes each, so 0x2500 falls under entry
// 4. UNIMAP_NO_GLYPH takes the value 0xFFFF, so no real glyph can have that number.
struct unimap {
    u16** dir[32];
    // Consoles share a map, so while the count is above one a change made in place shows on the
    // others too, and the memory must outlive the last user.
    int refcount;
    u32 sum;
    // One table for each of the four in charmap_tables, leading back from a glyph to a character
    // byte.
    u8* inverse[4];
    int readonly;
};

// One pair of a user-memory pair list.
struct unipair {
    // Two 16-bit halves without padding, so a list of n pairs occupies 4 * n bytes of user memory.
    u16 unicode;
    u16 fontpos;
};

struct console_font_desc {
    u32 index;
    const char* name;
    u32 width;
    u32 height;
    const void* data;
    s32 pref;
};

struct tty_struct;

extern "C" {
extern vt_console* vc_table[MAX_NR_CONSOLES];
extern vt_control* vt_control_table[MAX_NR_CONSOLES];
extern const console_switch* vc_switch_map[MAX_NR_CONSOLES];
extern const console_switch* default_console_switch;
extern vt_console* display_front;
extern int soft_cursor_saved;
extern int fg_console;
extern const console_switch dummy_console_switch;

// Console records and drawing-driver binding.
bool vc_is_allocated(unsigned int n);
[[nodiscard]] int vc_create(unsigned int n);
void vc_destroy(unsigned int n);
// rows comes before columns, and both are unsigned, so a reversed call such as 80, 25 is accepted
// by the compiler as a different size.
[[nodiscard]] int vc_resize(unsigned int rows, unsigned int columns, unsigned int first,
                            unsigned int last);
void take_over_console(const console_switch* sw, int first, int last, int make_default);
void give_up_console(const console_switch* sw);
void vc_bind_switch(unsigned int n, int first);
void vc_setup(unsigned int n, unsigned int rows, unsigned int columns, int clear);

// Buffer primitives.
void vc_scroll_up(unsigned int n, unsigned int t, unsigned int b, int nr);
void vc_scroll_down(unsigned int n, unsigned int t, unsigned int b, int nr);
void vc_draw_region(unsigned int n, const u16* first, int count);
void vc_refresh_region(unsigned int n, const u16* first, int count);
u8 vc_make_attr(vt_console* vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse);
void vc_refresh_attr(unsigned int n);
void vc_invert_cells(unsigned int n, int offset, int bytes, int viewed);
void vc_mark_pointer(unsigned int n, int offset);
void vc_insert_cells(unsigned int n, unsigned int count);
void vc_delete_cells(unsigned int n, unsigned int count);
void vc_cursor_hide(unsigned int n);
void vc_cursor_show(unsigned int n);
void vc_reset_origin(unsigned int n);
void vc_redraw(unsigned int n, int switching);
// x is the column and comes first, the reverse of the driver calls in console_switch.
void vc_move_cursor(unsigned int n, int x, int y);
void vc_move_cursor_origin(unsigned int n, int x, int y);
bool vc_visible(const vt_console* vc);

// Cell access.
u16* vc_cell_address(unsigned int n, int offset, int viewed);
u16 vc_glyph_at(unsigned int n, int offset);
u16 vc_read_cell(unsigned int n, const u16* address);
void vc_write_cell(unsigned int n, u16 value, u16* address);
// xy is a pair of bytes, so a column or row above 255 cannot be represented in it.
void vc_get_cursor_xy(unsigned int n, unsigned char* xy);
void vc_put_cursor_xy(unsigned int n, const unsigned char* xy);

// Output and escape sequences.
int vc_write(tty_struct* tty, int from_user, const unsigned char* buf, int count);
void vc_handle_control(tty_struct* tty, vt_console* vc, int c);
void vc_reset(vt_console* vc, int clear);
void vc_save_state(vt_console* vc);
void vc_restore_state(vt_console* vc);
void vc_line_feed(vt_console* vc);
void vc_reverse_line_feed(vt_console* vc);
void vc_erase_display(vt_console* vc, u32 mode);
void vc_erase_line(vt_console* vc, u32 mode);
void vc_erase_chars(vt_console* vc, u32 count);
void vc_reply(tty_struct* tty, const char* text);
void vc_report_cursor(tty_struct* tty, vt_console* vc);
void vc_open_lines(vt_console* vc, u32 count);
void vc_close_lines(vt_console* vc, u32 count);
void vc_default_rendition(vt_console* vc);
void vc_select_rendition(vt_console* vc);
void vc_set_modes(vt_console* vc, bool on);
void vc_private_command(vt_console* vc);
extern const unsigned char color_table[16];

// Character and Unicode maps.
extern u16 charmap_tables[4][256];
extern unsigned char charmap_current[MAX_NR_CONSOLES];
extern unimap* default_unimap;
int unicode_to_glyph(vt_console* vc, int code);
u16* charmap_select(int table, vt_console* vc);
unsigned char charmap_glyph_to_char(vt_console* vc, int glyph);
[[nodiscard]] int charmap_set_user_bytes(const unsigned char* user);
[[nodiscard]] int charmap_get_user_bytes(unsigned char* user);
[[nodiscard]] int charmap_set_user_unicode(const u16* user);
[[nodiscard]] int charmap_get_user_unicode(u16* user);
[[nodiscard]] int unimap_clear(vt_console* vc);
[[nodiscard]] int unimap_add_pairs(vt_console* vc, unsigned int count, const unipair* user);
[[nodiscard]] int unimap_set_default(vt_console* vc);
[[nodiscard]] int unimap_copy(unsigned int dest, unsigned int src);
// user_count and user are both user-space pointers. capacity is counted in pairs, so user needs
// room for 4 * capacity bytes.
[[nodiscard]] int unimap_get_pairs(vt_console* vc, unsigned int capacity, u16* user_count,
                                   unipair* user);
void unimap_set_readonly(vt_console* vc, int flag);
void unimap_detach(vt_console* vc);

// Dummy console and fonts.
const char* dummy_console_start(void);
void dummy_console_init(vt_console* vc, int init);
const console_font_desc* console_font_find(const char* name);
const console_font_desc* console_font_default(int width, int height);

// The rest of the console system (switching, keyboard, selection).
extern kbd_state kbd_state_table[MAX_NR_CONSOLES];
extern tasklet keyboard_tasklet;
extern tasklet vc_tasklet;
extern task_queue vc_work_queue;
extern int requested_console;
extern int blanked_console;
extern long blank_interval;
extern long powerdown_interval;
extern int selection_console;
extern int default_red[16], default_grn[16], default_blu[16];
extern tty_struct* vc_tty_table[MAX_NR_CONSOLES];
void vt_reset(unsigned int n);
void vc_load_palette(unsigned int n);
void vc_reset_palette(unsigned int n);
void kbd_set_led_state(kbd_state* state, int leds);
void kbd_compute_shift_state(void);
extern void (*vt_sound_hook)(unsigned int count, unsigned int ticks);
void vc_poke_blank_timer(void);
void selection_clear(void);
}

// A bare array read with no range check: n must be below MAX_NR_CONSOLES, and the result is null
// for a slot that holds no console. Callers that are unsure of the number should ask
// vc_is_allocated first.
static inline vt_console* vc_of(unsigned int n)
{
    return vc_table[n];
}

#endif
