// The keyboard unit's driver and the hooks the keyboard driver of the
// terminal layer calls; handle_scancode is where its key events go.
#ifndef _TAMRO_KIU_H
#define _TAMRO_KIU_H
#include <tamro/types.h>

struct trap_frame;

#define KIU_KEYS 96         // 16 * data register + bit
#define KIU_REPEAT_DELAY 25 // ticks from a press to its first repeat
#define KIU_REPEAT_RATE 4   // ticks between repeats

extern "C" {
// Start-up of the unit: clock, reset, scan timing, interrupt 15.
void vr41xx_kiu_init(void);
void vr41xx_kiu_interrupt(int irq, void* dev_id, trap_frame* frame);

// The keyboard driver's board hooks: no LEDs and no key-code table; scan
// codes are the key codes.
void vr41xx_kiu_leds(unsigned char leds);
[[nodiscard]] int vr41xx_kiu_setkeycode(unsigned int scancode, unsigned int keycode);
[[nodiscard]] int vr41xx_kiu_getkeycode(unsigned int scancode);
int vr41xx_kiu_translate(unsigned char scancode, unsigned char* keycode, char raw_mode);
unsigned char vr41xx_kiu_unexpected_up(unsigned char keycode);

// The keyboard driver: one key event, down non-zero for a press or repeat.
void handle_scancode(unsigned char scancode, int down);
// The keyboard driver's start-up, from the terminal start-up.
int kbd_start(void);
}

#endif
