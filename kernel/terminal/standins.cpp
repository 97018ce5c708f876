// What the kernel calls of the terminals and consoles, which are not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kiu.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/terminal.h>
#include <tamro/vt.h>

extern "C" {

// STANDIN video_setup_text: the frame-buffer settings of "video=".
char* video_setup_text;

// STANDIN vc_boot_init: the first virtual console, its terminal driver and the "tty"
// kernel-log console. Now: no console; the kernel log is read from its ring.
__init void vc_boot_init(void) {}

// STANDIN video_option: also records the frame-buffer settings of its sub-words. Never
// consumes the word, so it reaches the init program's environment too.
__init int video_option(char* rest)
{
    video_setup_text = rest;
    return 0;
}

// STANDIN handle_scancode: feeds the event to the entropy pool, schedules the console's
// keyboard work, takes the key code from vr41xx_kiu_translate, keeps the key-down bitmap
// (vr41xx_kiu_unexpected_up for a release of a key not down) and applies the foreground
// console's keymap. Now: the event goes nowhere.
void handle_scancode(unsigned char scancode, int down) {}

// STANDIN kbd_start: sets up the 63 consoles' keyboard records, takes the virtual
// consoles' terminal table, starts the keyboard unit (vr41xx_kiu_init) and schedules the
// keyboard tasklet. Now: only the keyboard unit is started.
int kbd_start(void)
{
    vr41xx_kiu_init();
    return 0;
}

// STANDIN vc_register_device_names: names the virtual consoles' device nodes. Now: there
// are no virtual consoles to name.
void vc_register_device_names(void) {}

// STANDIN screen_dev_init: registers the screen-memory devices (major 7). Now: none.
void screen_dev_init(void) {}

// STANDIN fb_devices_init: the frame-buffer major 29 and the board's frame buffer. Now:
// no frame buffer.
void fb_devices_init(void) {}

// STANDIN vt_control_table: the 63 consoles' switching records (display mode, VT switching
// mode, paste wait queue). Now: filled by console creation only.
vt_control* vt_control_table[MAX_NR_CONSOLES];

// STANDIN vt_reset: back to text mode, automatic switching and the default palette. Now:
// text mode and automatic switching only.
void vt_reset(unsigned int n)
{
    vt_control* c = vt_control_table[n];
    c->display_mode = KD_TEXT;
    c->mode = {};
    c->pid = -1;
    c->new_vt = -1;
}

// STANDIN vc_tty_table: the console terminal driver's per-minor terminals. Now: no console
// terminal is ever open.
tty_struct* vc_tty_table[MAX_NR_CONSOLES];

// STANDIN default_red: the default colour map, with default_grn and default_blu.
int default_red[16] = {0, 0xAA, 0, 0xAA, 0, 0xAA, 0, 0xAA, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF};
int default_grn[16] = {0, 0, 0xAA, 0x55, 0, 0, 0xAA, 0xAA, 0x55, 0x55, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF};
int default_blu[16] = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};

// STANDIN vc_load_palette: hands the console's palette to its drawing driver unless the
// console is in graphics mode. Now: the same, for the drivers there are.
void vc_load_palette(unsigned int n)
{
    vt_console* vc = vc_table[n];
    if (vt_control_table[n]->display_mode != KD_GRAPHICS)
        vc->sw->con_set_palette(vc, color_table);
}

// STANDIN vc_reset_palette: the default colour map into the palette, then loaded.
void vc_reset_palette(unsigned int n)
{
    vt_console* vc = vc_table[n];
    for (int i = 0, k = 0; i < 16; i++) {
        vc->palette[k++] = (u8)default_red[i];
        vc->palette[k++] = (u8)default_grn[i];
        vc->palette[k++] = (u8)default_blu[i];
    }
    vc_load_palette(n);
}

static void standin_tasklet_nop(unsigned long) {}

// STANDIN kbd_state_table: the 63 consoles' keyboard states, set up by the keyboard driver.
kbd_state kbd_state_table[MAX_NR_CONSOLES];

// STANDIN keyboard_tasklet: shows the foreground console's LED state. Now: does nothing.
tasklet keyboard_tasklet = {nullptr, 0, 0, standin_tasklet_nop, 0};

// STANDIN kbd_set_led_state: the LED value set by a console, then the LED update. Now: the
// value is only recorded in the LED mode.
void kbd_set_led_state(kbd_state* state, int leds)
{
    state->led_mode = (leds & ~7) ? 0 : 1;
    tasklet_schedule(&keyboard_tasklet);
}

// STANDIN kbd_compute_shift_state: rebuilds the shift state from the keys down. Now: no
// keys are tracked.
void kbd_compute_shift_state(void) {}

// STANDIN vt_sound_hook: sounds the bell at a pitch for some ticks. Now: silent.
void vt_sound_hook(unsigned int pitch, unsigned int ticks) {}

// STANDIN vc_tasklet: the console's deferred work (replies, switch requests, blank-timer
// pokes, view shifts). Now: does nothing; replies stay queued on vc_work_queue.
tasklet vc_tasklet = {nullptr, 0, 0, standin_tasklet_nop, 0};
// STANDIN vc_work_queue: the replies' flip-buffer pushes, run by vc_tasklet.
task_queue vc_work_queue;
// STANDIN requested_console: the console a switch was asked for, -1 none.
int requested_console = -1;
// STANDIN blanked_console: non-zero while the screen is blanked.
int blanked_console;
// STANDIN blank_interval: ticks of idleness before blanking (10 minutes).
long blank_interval = 60000;
// STANDIN powerdown_interval: ticks from blanking to powering down, 0 never.
long powerdown_interval;

// STANDIN vc_poke_blank_timer: restarts the blank timer. Now: there is no blank timer.
void vc_poke_blank_timer(void) {}

// STANDIN selection_console: the console holding the selection, -1 none.
int selection_console = -1;

// STANDIN selection_clear: removes the pointer mark and the selection's highlight. Now:
// there is no selection.
void selection_clear(void) {}

} // extern "C"

__setup("video=", video_option);
