/* Interrupt numbers of the VR41xx and the handler chains behind them.
 *
 *   0-1    processor software interrupts IP0, IP1 (Status IM0, IM1)
 *   2      IP2: the interrupt unit itself (cascade, never delivered)
 *   3      IP3: the 10 ms tick
 *   4-7    IP4-IP7
 *   8-23   level-1 status bit (irq - 8), level-1 mask
 *   24-39  level-2 status bit (irq - 24), level-2 mask
 *   40-55  GPIO pin (irq - 40), GPIO low mask
 *   56-71  GPIO pin 16 + (irq - 56), GPIO high mask
 *
 * A source is masked while its handlers run and while it has none. */
#ifndef _ASM_IRQ_H
#define _ASM_IRQ_H

#define NR_IRQS 72

#define IRQ_CASCADE 2
#define IRQ_TICK 3
#define IRQ_RTC_LONG2 4
#define IRQ_LEVEL1_BASE 8
#define IRQ_LEVEL2_BASE 24
#define IRQ_GPIO_BASE 40
#define IRQ_GPIO_HIGH_BASE 56

#define IRQ_POWER 9
#define IRQ_GPIO_RESERVED 10 /* level-1 bit 2, never delivered */
#define IRQ_RTC_ALARM 11
#define IRQ_TOUCH 13
#define IRQ_AUDIO 14
#define IRQ_KEYBOARD 15
#define IRQ_GPIO_SUMMARY 16 /* level-1 bit 8, never delivered itself */
#define IRQ_SERIAL 17
#define IRQ_LEVEL2_RESERVED 24

#define GPIO_IRQ(pin) ((pin) < 16 ? IRQ_GPIO_BASE + (pin) : IRQ_GPIO_HIGH_BASE + (pin) - 16)

/* irq_action flags; the others are kept and not looked at. */
#define IRQ_ACTION_FAST 0x20000000    /* handlers run with interrupts off */
#define IRQ_ACTION_ENTROPY 0x10000000 /* deliveries feed the entropy pool */
#define IRQ_ACTION_SHARED 0x02000000  /* may share the number */

/* probe_irq_on's cookie, to be handed to probe_irq_off. */
#define IRQ_PROBE_COOKIE 0x12345678UL

#ifndef __ASSEMBLY__
struct trap_frame;

typedef void (*irq_handler_t)(int irq, void* dev_id, trap_frame* frame);

struct irq_action {
    irq_handler_t handler;
    unsigned long flags;
    unsigned long mask; /* always 0 */
    const char* name;   /* shown in /proc "interrupts" */
    void* dev_id;       /* identifies the action to free_irq */
    irq_action* next;   /* next handler of the same number */
};

extern "C" {
/* One chain per number, null while no handler is installed. */
extern irq_action* irq_action_table[NR_IRQS];
/* Entries that found nothing to deliver. */
extern unsigned long spurious_irq_count;
/* The tick's record: static, fast, never freed. */
extern irq_action timer_irq_action;

[[nodiscard]] int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned int irq, void* dev_id);
/* Links a ready action; the first on an empty chain opens the source. */
[[nodiscard]] int setup_irq_action(unsigned int irq, irq_action* action);

/* Neither waits for a running handler. */
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

/* Interrupts must be on: probe_irq_on waits 10 ticks for noisy sources. */
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long cookie);

/* The exception-code-0 entry (assembly), what it decodes with interrupts
 * off, and the delivery of one number. */
extern char vr41xx_irq_entry[];
int vr41xx_irq_decode(void); /* the number to deliver, or -1 */
void vr41xx_irq_dispatch(trap_frame* frame);
void vr41xx_do_irq(int irq, trap_frame* frame);

/* The text of /proc "interrupts"; returns its length. */
int interrupts_proc_read(char* buffer);
}
#endif

#endif
