// The power switch and button device (misc minor 180): every open file has
// a ring of 16 event bytes, and every event goes to every ring. The parts
// below are what the board code and the tests reach.
#ifndef _TAMRO_VRBUTTONS_H
#define _TAMRO_VRBUTTONS_H
#include <tamro/types.h>

#define VRBUTTONS_MINOR 180
#define VRBUTTONS_RING 16

// Event byte: source in bits 0-5, new level in bit 7, "events were lost
// before this one" in bit 6.
#define VRBUTTONS_SOURCE_POWER 63
#define VRBUTTONS_EV_HIGH 0x80
#define VRBUTTONS_EV_LOST 0x40
#define VRBUTTONS_EV_POWER (VRBUTTONS_EV_HIGH | VRBUTTONS_SOURCE_POWER)

// What read returns, 16 bits per event: the flags, ORed with the pin's key code.
#define VRBUTTONS_READ_HIGH 0x8000
#define VRBUTTONS_READ_LOST 0x4000

struct trap_frame;

extern "C" {
// One key code per GPIO pin, 0 = not a button: board configuration, empty
// on this board. An entry is dropped when its pin is an output or its
// interrupt cannot be had.
extern u16 vrbuttons_keymap[32];

int vrbuttons_init(void);
void vrbuttons_queue_event(u8 event);
void vrbuttons_power_interrupt(int irq, void* dev_id, trap_frame* frame);
void vrbuttons_gpio_interrupt(int irq, void* dev_id, trap_frame* frame);
void vrbuttons_debounce_timer(unsigned long data);
// Pins whose reported change is still being confirmed.
u32 vrbuttons_busy_pins(void);
}

#endif
