// The keyboard unit: its scan interrupt turns changes of the six data
// registers into press and release events for handle_scancode, and repeats
// the last key pressed while it stays down. Repeats come only from scan
// interrupts, which the unit raises on every scan while a key is held.
//
// The saved words and the repeat state belong to the interrupt handler
// alone (and to start-up, before the interrupt is requested).
#include <abi/errno.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/vr41xx.h>
#include <tamro/kernel.h>
#include <tamro/kiu.h>
#include <tamro/timer.h>
#include <vr41xx/cmu.h>
#include <vr41xx/icu.h>
#include <vr41xx/kiu.h>

namespace {

u16 vr41xx_kiu_scan_state[VR41XX_KIU_DATA_REGS];
int vr41xx_kiu_repeat_key = -1; // the last key pressed that is still down
unsigned long vr41xx_kiu_repeat_time;
const unsigned long vr41xx_kiu_repeat_delay = KIU_REPEAT_DELAY;
const unsigned long vr41xx_kiu_repeat_rate = KIU_REPEAT_RATE;

void kiu_key_change(int key, bool down)
{
    if (down) {
        vr41xx_kiu_repeat_key = key;
        vr41xx_kiu_repeat_time = jiffies + vr41xx_kiu_repeat_delay;
    } else if (key == vr41xx_kiu_repeat_key) {
        vr41xx_kiu_repeat_key = -1;
    }
    handle_scancode((unsigned char)key, down);
}

} // namespace

extern "C" {

void vr41xx_kiu_interrupt(int, void*, trap_frame*)
{
    u16 status = vr41xx_read16(VR41XX_KIUINT);
    vr41xx_write16(VR41XX_KIUINT, status);
    if (status & KIUINT_KDATRDY) {
        for (int r = 0; r < VR41XX_KIU_DATA_REGS; r++) {
            u16 now = vr41xx_read16(VR41XX_KIUDAT0 + 2 * r);
            u16 changed = now ^ vr41xx_kiu_scan_state[r];
            vr41xx_kiu_scan_state[r] = now;
            // A nibble at a time, so a register with one change costs little.
            for (int nibble = 0; changed >> nibble; nibble += 4) {
                if (!((changed >> nibble) & 0xf))
                    continue;
                for (int bit = nibble; bit < nibble + 4; bit++)
                    if (changed & (1u << bit))
                        kiu_key_change(16 * r + bit, now & (1u << bit));
            }
        }
        if (vr41xx_kiu_repeat_key >= 0 && (long)(jiffies - vr41xx_kiu_repeat_time) >= 0) {
            vr41xx_kiu_repeat_time = jiffies + vr41xx_kiu_repeat_rate;
            handle_scancode((unsigned char)vr41xx_kiu_repeat_key, 1);
        }
    }
    if (status & KIUINT_KDATLOST)
        printk("<4>vr41xx_kiu: keyboard data lost\n");
}

void vr41xx_kiu_leds(unsigned char) {}

int vr41xx_kiu_setkeycode(unsigned int, unsigned int)
{
    return -EINVAL;
}

int vr41xx_kiu_getkeycode(unsigned int)
{
    return -EINVAL;
}

int vr41xx_kiu_translate(unsigned char scancode, unsigned char* keycode, char)
{
    *keycode = scancode;
    return 1;
}

unsigned char vr41xx_kiu_unexpected_up(unsigned char keycode)
{
    printk("<4>vr41xx_kiu: unexpected up, keycode 0x%x\n", keycode);
    return 0x80;
}

void vr41xx_kiu_init(void)
{
    printk("<6>Keyboard driver version 0.2 for VR41XX KIU\n");
    {
        irq_guard off;
        vr41xx_write16(VR41XX_CMUCLKMSK, vr41xx_read16(VR41XX_CMUCLKMSK) | CMUCLKMSK_KIU);
    }
    vr41xx_write16(VR41XX_KIURST, KIURST_RESET);
    vr41xx_write16(VR41XX_KIUSCANLINE, KIUSCANLINE_BOOT);
    vr41xx_write16(VR41XX_KIUSCANREP, KIUSCANREP_BOOT);
    vr41xx_write16(VR41XX_KIUWKS, KIUWKS_BOOT);
    vr41xx_write16(VR41XX_KIUWKI, KIUWKI_BOOT);
    vr41xx_write16(VR41XX_KIUINT, KIUINT_ALL);
    // Without its handler the source simply stays masked.
    if (request_irq(IRQ_KEYBOARD, vr41xx_kiu_interrupt, 0, "keyboard", nullptr))
        printk("<3>vr41xx_kiu: interrupt %d is taken\n", IRQ_KEYBOARD);
    vr41xx_write16(VR41XX_MKIUINT, KIUINT_KDATRDY | KIUINT_KDATLOST);
}

} // extern "C"
