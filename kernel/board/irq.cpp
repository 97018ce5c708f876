// The VR41xx interrupt unit: 72 numbers over the processor lines, the unit's
// two levels and the GPIO pins; decode, delivery, masking, the handler
// chains, the autoprobe and the "interrupts" text.
//
// Sources are masked at their mask register for the length of a delivery
// instead of being acknowledged here: a level-triggered device cannot
// re-enter its handler, and its driver acknowledges it in its own unit.
#include <abi/errno.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/kernel_stat.h>
#include <vr41xx/giu.h>
#include <vr41xx/icu.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>

extern "C" {

irq_action* irq_action_table[NR_IRQS];
unsigned long spurious_irq_count;
unsigned int local_irq_count;

// The tick's; the clock start-up links it.
irq_action timer_irq_action = {vr41xx_timer_interrupt, IRQ_ACTION_FAST, 0, "timer", nullptr, nullptr};

} // extern "C"

// The unit's own numbers never reach a handler; one record serves both
// numbers of each pair, its next link never used.
static irq_action cascade_action = {nullptr, IRQ_ACTION_FAST, 0, "cascade", nullptr, nullptr};
static irq_action reserved_action = {nullptr, IRQ_ACTION_FAST, 0, "reserved", nullptr, nullptr};

// Probe save area: Status bits 0-15, then the level-1, level-2, GPIO low and
// GPIO high masks. Bit irq + 8 of the 80 bits belongs to irq.
#define PROBE_WORDS 5
static u16 probe_saved[PROBE_WORDS];

static const unsigned long probe_mask_regs[PROBE_WORDS] = {
    0, VR41XX_MSYSINT1, VR41XX_MSYSINT2, VR41XX_MGIUINTL, VR41XX_MGIUINTH,
};

static u16 probe_word_now(int w)
{
    return w == 0 ? (u16)read_c0_status() : vr41xx_read16(probe_mask_regs[w]);
}

// Lowest set bit of a non-zero word: a nibble at a time while the low
// nibble is clear, then a bit at a time.
static inline int lowest_bit(unsigned int v)
{
    int n = 0;
    while (!(v & 0xf)) {
        v >>= 4;
        n += 4;
    }
    while (!(v & 1)) {
        v >>= 1;
        n++;
    }
    return n;
}

// Where a number's mask bit lives: Status for 0-7 (mask_reg 0), else a
// unit mask register.
struct irq_mask_bit {
    unsigned long mask_reg;
    u16 bit;
};

static inline irq_mask_bit mask_bit_of(unsigned int irq)
{
    if (irq < IRQ_LEVEL1_BASE)
        return {0, (u16)(1u << irq)}; // IM0-IM7, shifted by IP_SHIFT at the use
    if (irq < IRQ_LEVEL2_BASE)
        return {VR41XX_MSYSINT1, (u16)(1u << (irq - IRQ_LEVEL1_BASE))};
    if (irq < IRQ_GPIO_BASE)
        return {VR41XX_MSYSINT2, (u16)(1u << (irq - IRQ_LEVEL2_BASE))};
    if (irq < IRQ_GPIO_HIGH_BASE)
        return {VR41XX_MGIUINTL, (u16)(1u << (irq - IRQ_GPIO_BASE))};
    return {VR41XX_MGIUINTH, (u16)(1u << (irq - IRQ_GPIO_HIGH_BASE))};
}

// Both with interrupts off.
static void mask_source(unsigned int irq)
{
    irq_mask_bit m = mask_bit_of(irq);
    if (!m.mask_reg)
        write_c0_status(read_c0_status() & ~((unsigned long)m.bit << IP_SHIFT));
    else
        vr41xx_write16(m.mask_reg, vr41xx_read16(m.mask_reg) & ~m.bit);
}

static void unmask_source(unsigned int irq)
{
    irq_mask_bit m = mask_bit_of(irq);
    if (!m.mask_reg) {
        write_c0_status(read_c0_status() | ((unsigned long)m.bit << IP_SHIFT));
        return;
    }
    // A held edge from before would fire at once: discard it.
    if (irq >= IRQ_GPIO_BASE) {
        unsigned long half = irq >= IRQ_GPIO_HIGH_BASE ? VR41XX_GIU_HIGH : 0;
        if (vr41xx_read16(VR41XX_GIUINTHTSEL + half) & m.bit)
            vr41xx_write16(VR41XX_GIUINTSTAT + half, m.bit);
    }
    vr41xx_write16(m.mask_reg, vr41xx_read16(m.mask_reg) | m.bit);
}

extern "C" {

void disable_irq(unsigned int irq)
{
    if (irq >= NR_IRQS)
        return;
    unsigned long flags = local_irq_save();
    mask_source(irq);
    local_irq_restore(flags);
}

void enable_irq(unsigned int irq)
{
    if (irq >= NR_IRQS)
        return;
    unsigned long flags = local_irq_save();
    unmask_source(irq);
    local_irq_restore(flags);
}

// Fixed priority: the tick, the other processor lines, the unit, then the
// software interrupts.
int vr41xx_irq_decode(void)
{
    const unsigned int pending = read_c0_cause() & read_c0_status() & ST0_IM;
    const unsigned int lines_4_7 = IP_BIT(4) | IP_BIT(5) | IP_BIT(6) | IP_BIT(7);

    if (pending & IP_BIT(IRQ_TICK))
        return IRQ_TICK;
    if (pending & lines_4_7)
        return 4 + lowest_bit(pending >> (IP_SHIFT + 4));
    if (pending & IP_BIT(IRQ_CASCADE)) {
        unsigned int level1 = vr41xx_read16(VR41XX_SYSINT1) & ~SYSINT1_RSV2 & vr41xx_read16(VR41XX_MSYSINT1);
        if (!level1) {
            unsigned int level2 = vr41xx_read16(VR41XX_SYSINT2) & ~(SYSINT2_RSV0 | SYSINT2_RSV2) &
                                  vr41xx_read16(VR41XX_MSYSINT2);
            return level2 ? IRQ_LEVEL2_BASE + lowest_bit(level2) : -1;
        }
        // The GPIO summary counts only when no lower unit bit is up; the
        // bits above it wait for the next entry.
        if (!(level1 & SYSINT1_BELOW_GIU) && (level1 & SYSINT1_GIU)) {
            unsigned int g = vr41xx_read16(VR41XX_GIUINTL) & vr41xx_read16(VR41XX_MGIUINTL);
            if (g)
                return IRQ_GPIO_BASE + lowest_bit(g);
            g = vr41xx_read16(VR41XX_GIUINTH) & vr41xx_read16(VR41XX_MGIUINTH);
            return g ? IRQ_GPIO_HIGH_BASE + lowest_bit(g) : -1;
        }
        return IRQ_LEVEL1_BASE + lowest_bit(level1);
    }
    if (pending & IP_BIT(0))
        return 0;
    if (pending & IP_BIT(1))
        return 1;
    return -1;
}

// Entered with interrupts off; leaves with them off.
void vr41xx_do_irq(int irq, trap_frame* frame)
{
    local_irq_count++;
    kstat.irqs[irq]++;
    mask_source(irq);

    irq_action* action = irq_action_table[irq];
    if (action) {
        if (!(action->flags & IRQ_ACTION_FAST))
            local_irq_enable();
        unsigned long all_flags = 0;
        do {
            all_flags |= action->flags;
            if (action->handler)
                action->handler(irq, action->dev_id, frame);
            action = action->next;
        } while (action);
        if (all_flags & IRQ_ACTION_ENTROPY)
            add_interrupt_randomness(irq);
        local_irq_disable();
        unmask_source(irq);
    }
    // Without handlers the source stays masked: the autoprobe counts on it.
    local_irq_count--;
}

// Called by vr41xx_irq_entry with the frame and interrupts off; the entry
// leaves through trap_return.
void vr41xx_irq_dispatch(trap_frame* frame)
{
    int irq = vr41xx_irq_decode();
    if (irq < 0) {
        spurious_irq_count++;
        return;
    }
    vr41xx_do_irq(irq, frame);
}

int setup_irq_action(unsigned int irq, irq_action* action)
{
    irq_action* first = irq_action_table[irq];
    if (first) {
        if (!(first->flags & action->flags & IRQ_ACTION_SHARED))
            return -EBUSY;
        if ((first->flags ^ action->flags) & IRQ_ACTION_FAST)
            return -EBUSY;
    }
    if (action->flags & IRQ_ACTION_ENTROPY)
        random_irq_state_alloc(irq);

    unsigned long flags = local_irq_save();
    irq_action** link = &irq_action_table[irq];
    while (*link)
        link = &(*link)->next;
    *link = action;
    if (link == &irq_action_table[irq])
        unmask_source(irq);
    local_irq_restore(flags);
    return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id)
{
    if (irq >= NR_IRQS || !handler)
        return -EINVAL;
    irq_action* action = (irq_action*)kmalloc(sizeof(irq_action), ALLOC_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = flags;
    action->mask = 0;
    action->name = name;
    action->dev_id = dev_id;
    action->next = nullptr;
    int err = setup_irq_action(irq, action);
    if (err)
        kfree(action);
    return err;
}

void free_irq(unsigned int irq, void* dev_id)
{
    if (irq >= NR_IRQS) {
        printk("Error - trying to free invalid IRQ %d\n", irq);
        return;
    }
    unsigned long flags = local_irq_save();
    for (irq_action** link = &irq_action_table[irq]; *link; link = &(*link)->next) {
        irq_action* action = *link;
        if (action->dev_id != dev_id)
            continue;
        *link = action->next;
        if (!irq_action_table[irq])
            mask_source(irq);
        local_irq_restore(flags);
        // The static records are not from kmalloc.
        if (action != &cascade_action && action != &reserved_action && action != &timer_irq_action)
            kfree(action);
        return;
    }
    local_irq_restore(flags);
}

unsigned long probe_irq_on(void)
{
    for (int w = 0; w < PROBE_WORDS; w++)
        probe_saved[w] = probe_word_now(w);

    for (unsigned int irq = NR_IRQS - 1; irq > 0; irq--)
        if (irq != 7 && !irq_action_table[irq])
            enable_irq(irq);

    // Noisy sources fire now and stay masked, out of the count.
    unsigned long start = jiffies;
    while (jiffies - start < 10)
        cpu_relax();

    for (int w = 0; w < PROBE_WORDS; w++)
        probe_saved[w] |= (u16)~probe_word_now(w);
    return IRQ_PROBE_COOKIE;
}

// A candidate was masked before, still open after the settling time, and
// masked now: it fired with no handler to reopen it.
int probe_irq_off(unsigned long cookie)
{
    if (cookie != IRQ_PROBE_COOKIE)
        printk("Bad IRQ probe detected\n");

    unsigned long flags = local_irq_save();
    for (int w = 0; w < PROBE_WORDS; w++) {
        u16 now = probe_word_now(w);
        u16 keep = now & probe_saved[w];
        if (w == 0)
            write_c0_status((read_c0_status() & ~(unsigned long)ST0_IM) | (keep & ST0_IM));
        else
            vr41xx_write16(probe_mask_regs[w], keep);
        probe_saved[w] |= now;
    }
    local_irq_restore(flags);

    int found = 0, count = 0;
    for (int irq = NR_IRQS - 1; irq > 0; irq--) {
        int bit = irq + 8;
        if (!(probe_saved[bit >> 4] & (1u << (bit & 15)))) {
            found = irq;
            count++;
        }
    }
    return count > 1 ? -found : found;
}

int interrupts_proc_read(char* buffer)
{
    char* p = buffer;
    for (int irq = 0; irq < NR_IRQS; irq++) {
        irq_action* action = irq_action_table[irq];
        if (!action)
            continue;
        p += sprintf(p, "%2d: %8d %c %s", irq, kstat.irqs[irq], (action->flags & IRQ_ACTION_FAST) ? '+' : ' ',
                     action->name);
        for (action = action->next; action; action = action->next)
            p += sprintf(p, ",%s %s", (action->flags & IRQ_ACTION_FAST) ? " +" : "", action->name);
        *p++ = '\n';
    }
    *p = 0;
    return (int)(p - buffer);
}

__init void vr41xx_irq_init(void)
{
    set_trap_handler(0, vr41xx_irq_entry);

    static const unsigned long masks[] = {
        VR41XX_MSYSINT1, VR41XX_MSYSINT2, VR41XX_MPIUINT,  VR41XX_MAIUINT,  VR41XX_MKIUINT,
        VR41XX_MDSIUINT, VR41XX_MGIUINTL, VR41XX_MGIUINTH, VR41XX_MFIRINT,
    };
    for (unsigned long reg : masks)
        vr41xx_write16(reg, 0);

    // Inputs interrupt, outputs never.
    for (unsigned long half = 0; half <= VR41XX_GIU_HIGH; half += VR41XX_GIU_HIGH)
        vr41xx_write16(VR41XX_GIUINTEN + half, (u16)~vr41xx_read16(VR41XX_GIUIOSEL + half));

    const struct {
        unsigned int irq;
        irq_action* action;
    } own[] = {
        {IRQ_CASCADE, &cascade_action},
        {IRQ_GPIO_SUMMARY, &cascade_action},
        {IRQ_GPIO_RESERVED, &reserved_action},
        {IRQ_LEVEL2_RESERVED, &reserved_action},
    };
    // The first actions on their lines; a refusal means a driver got there
    // before the unit was set up.
    for (const auto& o : own)
        if (int error = setup_irq_action(o.irq, o.action))
            printk("IRQ %u: the unit's own action was refused (%d)\n", o.irq, error);
}

} // extern "C"
