// What the kernel calls of the terminals and consoles, which are not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/kiu.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/terminal.h>

extern "C" {

// STANDIN video_setup_text: the frame-buffer settings of "video=".
char* video_setup_text;

// STANDIN dummy_console_switch: the dummy console's operations (its start-up reports "dummy
// device"). Now: only its address is used.
struct console_switch {
    const char* (*con_startup)(void);
};
const console_switch dummy_console_switch = {nullptr};
const console_switch* default_console_switch;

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

} // extern "C"

__setup("video=", video_option);
