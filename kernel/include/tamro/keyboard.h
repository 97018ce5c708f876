// The keyboard driver's tables and entry points, the console terminal
// driver, the console work outside a writer's context, the selection, the
// screen-memory devices and the console ioctls.
#ifndef _TAMRO_KEYBOARD_H
#define _TAMRO_KEYBOARD_H
#include <tamro/types.h>
#include <tamro/vt.h>

// Forward declarations suffice because the prototypes below take these types by pointer.
// vc_log_console and vc_tty_driver are only declared here, so code that touches their fields needs
// the full definitions in view.
struct tty_struct;
struct tty_driver;
struct filp;
struct console;

// Keyboard modes as a console's kbd_state holds them.
#define VC_KBD_XLATE 0
#define VC_KBD_MEDIUMRAW 1
#define VC_KBD_RAW 2
#define VC_KBD_UNICODE 3

// One composition rule: diacr and base together give result. All three are single bytes, so a
// result above 255 cannot be stored.
struct kbd_accent {
    unsigned char diacr, base, result;
};

extern "C" {
// Keyboard driver.
extern u32 kbd_shift_state;
// The slots are pointers, so the array itself fixes neither the length of a map nor that a slot is
// filled.
extern u16* kbd_keymaps[256];
extern unsigned kbd_keymap_count;
extern char* kbd_func_strings[256];
extern char* kbd_func_buf;
extern unsigned kbd_func_bufsize;
// Unsigned like kbd_func_bufsize, so a size check must compare before it subtracts: 3 - 5 wraps to
// a huge value instead of going negative.
extern unsigned kbd_func_free;
extern kbd_accent kbd_accent_table[256];
extern unsigned kbd_accent_count;
// A variable holding a function pointer, so assigning it redirects later calls made through it.
extern void (*kbd_ledfunc)(unsigned int);
extern int kbd_spawn_pid;
extern int kbd_spawn_signal;
bool kbd_is_builtin_func_buf(const char* p);
int kbd_wait_for_keypress(void);
unsigned char kbd_get_led_state(void);
void kbd_register_leds(int console_nr, unsigned int led, u32* address, u32 mask);
[[nodiscard]] int kbd_get_keycode(unsigned int scancode);
[[nodiscard]] int kbd_set_keycode(unsigned int scancode, unsigned int keycode);

// Switching, blanking and the kernel-log console.
extern int previous_console;
extern int poke_request;
extern int pending_view_shift;
extern int powerdown_mode;
extern int (*console_blank_hook)(int);
extern int vc_log_ready;
extern int log_console;
extern console vc_log_console;
void vc_view_back(int lines);
void vc_view_forward(int lines);
void vc_blank(int entering_graphics);
void vc_unblank(void);
// Returns nothing, so the caller cannot learn from the call whether the argument was accepted.
void vc_set_powerdown_mode(const unsigned char* user_arg);
void vc_log_write(console* c, const char* text, unsigned count);
kdev_t vc_log_device(console* c);
void console_unimaps_init(void);

// The console terminal driver.
extern tty_driver vc_tty_driver;
void vc_tty_driver_setup(void);
bool vt_suser(void);
[[nodiscard]] int vc_subcommand(tty_struct* tty, unsigned long arg);
[[nodiscard]] int vc_set_colour_map(unsigned char* user);
[[nodiscard]] int vc_get_colour_map(unsigned char* user);
[[nodiscard]] int vc_font_op(unsigned int n, console_font_request* req);
void screen_dev_node_hook(unsigned int console_nr, int remove);

// Selection.
extern int selection_start;
extern int selection_end;
extern unsigned char* selection_text;
extern int selection_length;
// Eight 32-bit words give 256 bits, enough for one per 8-bit character code. Taking code / 32 as
// the word and code % 32 as the bit, 'A' (65) falls on bit 1 of word 2.
extern u32 word_class_bits[8];
// The pointer type is the same for either source, so from_user has to match where arg really
// points.
[[nodiscard]] int set_selection(const unsigned char* arg, tty_struct* tty, int from_user);
int paste_selection(tty_struct* tty);
[[nodiscard]] int selection_load_word_classes(const unsigned char* user);
unsigned char selection_char_at(int offset);

// Console ioctls and VT switching.
extern unsigned char vt_switch_locked;
extern unsigned char vt_keyboard_type;
extern int video_scan_lines;
extern int video_font_height;
int vt_console_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);
void vt_change_console(int n);
void vt_complete_switch(int n);
[[nodiscard]] int vt_wait_active(int n);
void vt_no_sound(unsigned int count, unsigned int ticks);
}

#endif
