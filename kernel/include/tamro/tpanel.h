// The touch panel device "vr41xxtpanel": what the misc start-up and the
// tests reach.
#ifndef _TAMRO_TPANEL_H
#define _TAMRO_TPANEL_H
#include <abi/tpanel.h>
#include <tamro/types.h>

struct trap_frame;

#define TPANEL_RING_WORDS 128 // two words per entry; one entry stays free

extern "C" {
int vr41xxtpanel_init(void);
void tpanel_interrupt(int irq, void* dev_id, trap_frame* frame);
// Puts one entry in the ring (interrupt context, or interrupts off).
void tpanel_queue_sample(u32 first, u32 second);
// Entries waiting in the ring.
unsigned int tpanel_queued(void);
}

#endif
