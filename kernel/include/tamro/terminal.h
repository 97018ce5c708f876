// Terminal and console services used by the start-up sequence.
//
#ifndef _TAMRO_TERMINAL_H
#define _TAMRO_TERMINAL_H
#include <tamro/random.h> // the interrupt path's entropy samples

// The drawing operations of a virtual console (tamro/vt.h).
struct console_switch;

extern "C" {
// The driver the virtual consoles draw with until a frame buffer takes
// them over; the board set-up points it at the dummy console.
extern const console_switch dummy_console_switch;
extern const console_switch* default_console_switch;

void tty_early_init(void);
void vc_boot_init(void);
int video_option(char* rest); // "video=": the frame-buffer settings

// Hangs tty up at once on the calling task; a null terminal does nothing.
struct tty_struct;
void tty_hangup_now(tty_struct* tty);

// Drops the session's controlling terminal; on_exit is 1 from exit.
void disassociate_ctty(int on_exit);

// Device set-up's steps for the consoles, screens, raw and frame-buffer
// devices.
void vc_register_device_names(void);
int screen_dev_init(void);
void console_unimaps_init(void);
void raw_devices_init(void);
void fb_devices_init(void);

}

#endif
