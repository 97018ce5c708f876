// The power switch (interrupt 9) and buttons on GPIO pins (interrupt 40 +
// pin) as the misc device "vrbuttons". Each open file has its own ring;
// every event is put into every ring. With no file open, the power switch
// halts the machine: a kernel thread writes the dirty buffers back first,
// since that sleeps and the interrupt must not.
//
// Rings, masks and the timer change with interrupts off; the reader list
// changes only in open and release. GPIO buttons are debounced: a reported
// change is committed by the next timer run, and a pin whose level no
// longer matches by then gets the change back.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/buffer.h>
#include <tamro/chardevs.h>
#include <tamro/fasync.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/vrbuttons.h>
#include <tamro/wait.h>
#include <vr41xx/giu.h>
#include <vr41xx/pmu.h>

namespace {

constexpr unsigned long VRBUTTONS_IRQ_FLAGS = IRQ_ACTION_FAST | IRQ_ACTION_ENTROPY;
constexpr int DEBOUNCE_TICKS = 2;

struct vrbuttons_reader {
    vrbuttons_reader* next;
    filp* file;
    fasync_struct* fasync;
    wait_queue_head wait;
    // Counted modulo twice the ring, so that a full ring (head - tail ==
    // 16) differs from an empty one (head == tail): all 16 slots hold events.
    u8 head, tail;
    u8 ring[VRBUTTONS_RING];
};

vrbuttons_reader* vrbuttons_readers;

u32 vrbuttons_state;    // level last reported, per pin
u32 vrbuttons_busy;     // reported change not yet confirmed: further interrupts ignored
u32 vrbuttons_deferred; // joins the pending mask after the next run
kernel_timer vrbuttons_timer; // its data word is the pending mask, 0 exactly when not armed

// The power switch with nobody listening: written back, then halted.
wait_queue_head vrbuttons_halt_wait = WAIT_QUEUE_HEAD_INIT(vrbuttons_halt_wait);
volatile bool vrbuttons_halt_wanted;

u8 ring_next(u8 index)
{
    return (u8)((index + 1) % (2 * VRBUTTONS_RING));
}

u16 giu_read(unsigned long reg, int pin)
{
    return vr41xx_read16(reg + GIU_PIN_HALF(pin));
}

// Read-modify-write of one pin's bit; interrupts are off.
void giu_change(unsigned long reg, int pin, bool set)
{
    unsigned long a = reg + GIU_PIN_HALF(pin);
    u16 v = vr41xx_read16(a);
    vr41xx_write16(a, set ? (u16)(v | GIU_PIN_BIT(pin)) : (u16)(v & ~GIU_PIN_BIT(pin)));
}

u32 giu_levels(void)
{
    return vr41xx_read16(VR41XX_GIUPIOD) | (u32)vr41xx_read16(VR41XX_GIUPIOD + VR41XX_GIU_HIGH) << 16;
}

// The change of pin p away from its reported state.
u8 change_event(int p, u32 state)
{
    return (u8)(p | (state & (1u << p) ? 0 : VRBUTTONS_EV_HIGH));
}

void vrbuttons_start(void)
{
    init_timer(&vrbuttons_timer);
    vrbuttons_timer.function = vrbuttons_debounce_timer;
    vrbuttons_timer.data = 0;
    for (int pin = 0; pin < 32; pin++) {
        if (!vrbuttons_keymap[pin])
            continue;
        if (giu_read(VR41XX_GIUIOSEL, pin) & GIU_PIN_BIT(pin)) {
            vrbuttons_keymap[pin] = 0;
            continue;
        }
        {
            irq_guard off;
            giu_change(VR41XX_GIUINTTYP, pin, false);
            giu_change(VR41XX_GIUINTALSEL, pin, true);
            giu_change(VR41XX_GIUINTHTSEL, pin, true);
        }
        if (request_irq(IRQ_GPIO_BASE + pin, vrbuttons_gpio_interrupt, VRBUTTONS_IRQ_FLAGS, "vrbuttons", nullptr))
            vrbuttons_keymap[pin] = 0;
    }
}

void vrbuttons_stop(void)
{
    for (int pin = 0; pin < 32; pin++)
        if (vrbuttons_keymap[pin])
            free_irq(IRQ_GPIO_BASE + pin, nullptr);
    del_timer(&vrbuttons_timer);
    irq_guard off;
    vrbuttons_deferred = 0;
    vrbuttons_timer.data = 0;
    vrbuttons_busy = 0;
    vrbuttons_state = 0;
}

int vrbuttons_open(inode*, filp* file)
{
    if (file->private_data)
        return -EINVAL;
    auto* r = (vrbuttons_reader*)kmalloc(sizeof(vrbuttons_reader), ALLOC_KERNEL);
    if (!r)
        return -ENOMEM;
    memset(r, 0, sizeof *r);
    r->file = file;
    init_waitqueue_head(&r->wait);
    if (!vrbuttons_readers)
        vrbuttons_start();
    vrbuttons_reader** link = &vrbuttons_readers;
    while (*link)
        link = &(*link)->next;
    {
        irq_guard off;
        *link = r;
    }
    file->private_data = r;
    return 0;
}

int vrbuttons_fasync(int fd, filp* file, int on)
{
    auto* r = (vrbuttons_reader*)file->private_data;
    if (!r)
        return 0;
    int err = fasync_helper(fd, file, on, &r->fasync);
    return err < 0 ? err : 0;
}

int vrbuttons_release(inode*, filp* file)
{
    (void)vrbuttons_fasync(-1, file, 0);
    auto* mine = (vrbuttons_reader*)file->private_data;
    vrbuttons_reader* found = nullptr;
    {
        irq_guard off;
        for (vrbuttons_reader** link = &vrbuttons_readers; *link; link = &(*link)->next)
            if ((*link)->file == file || *link == mine) {
                found = *link;
                *link = found->next;
                break;
            }
    }
    if (found)
        kfree(found);
    if (mine && mine != found)
        kfree(mine);
    if (!vrbuttons_readers)
        vrbuttons_stop();
    file->private_data = nullptr;
    return 0;
}

ssize_t vrbuttons_read(filp* file, char* buf, size_t count, loff_t*)
{
    auto* r = (vrbuttons_reader*)file->private_data;
    if (count < 2)
        return -EINVAL;
    {
        irq_guard off;
        while (r->head == r->tail) {
            if (file->f_flags & O_NONBLOCK)
                return -EAGAIN;
            interruptible_sleep_on(&r->wait);
            if (signal_pending(current))
                return -ERESTARTSYS;
        }
    }
    size_t done = 0;
    while (done + 2 <= count) {
        u8 ev;
        {
            irq_guard off;
            if (r->head == r->tail)
                break;
            ev = r->ring[r->tail % VRBUTTONS_RING];
            r->tail = ring_next(r->tail);
        }
        int source = ev & 0x3f;
        u16 value = (ev & VRBUTTONS_EV_HIGH ? VRBUTTONS_READ_HIGH : 0) | (ev & VRBUTTONS_EV_LOST ? VRBUTTONS_READ_LOST : 0);
        if (source < 32)
            value |= vrbuttons_keymap[source];
        if (put_user(value, (u16*)(buf + done)))
            return -EFAULT;
        done += 2;
    }
    return (ssize_t)done;
}

unsigned int vrbuttons_poll(filp* file, poll_table* wait)
{
    auto* r = (vrbuttons_reader*)file->private_data;
    poll_wait(file, &r->wait, wait);
    irq_guard off;
    return r->head != r->tail ? POLLIN | POLLRDNORM : 0;
}

int vrbuttons_ioctl(inode*, filp*, unsigned int, unsigned long)
{
    return -EINVAL;
}

loff_t vrbuttons_llseek(filp*, loff_t, int)
{
    return -ESPIPE;
}

file_operations vrbuttons_fops = {
    .llseek = vrbuttons_llseek,
    .read = vrbuttons_read,
    .poll = vrbuttons_poll,
    .ioctl = vrbuttons_ioctl,
    .open = vrbuttons_open,
    .release = vrbuttons_release,
    .fasync = vrbuttons_fasync,
};

misc_device vrbuttons_misc_device = {VRBUTTONS_MINOR, "vrbuttons", &vrbuttons_fops, nullptr, nullptr, nullptr};

int vrbuttons_halt_thread(void*)
{
    strcpy(current->comm, "kbuttond");
    for (;;) {
        {
            irq_guard off;
            while (!vrbuttons_halt_wanted) {
                interruptible_sleep_on(&vrbuttons_halt_wait);
                flush_signals(current);
            }
            vrbuttons_halt_wanted = false;
        }
        fsync_dev(0);
        machine_halt();
    }
}

} // namespace

extern "C" {

u16 vrbuttons_keymap[32];

u32 vrbuttons_busy_pins(void)
{
    return vrbuttons_busy;
}

void vrbuttons_queue_event(u8 event)
{
    irq_guard off;
    for (vrbuttons_reader* r = vrbuttons_readers; r; r = r->next) {
        if ((r->head - r->tail + 2 * VRBUTTONS_RING) % (2 * VRBUTTONS_RING) == VRBUTTONS_RING) {
            // Full: the oldest goes, and the oldest kept says so.
            r->tail = ring_next(r->tail);
            r->ring[r->tail % VRBUTTONS_RING] |= VRBUTTONS_EV_LOST;
        }
        r->ring[r->head % VRBUTTONS_RING] = event;
        r->head = ring_next(r->head);
        wake_up_interruptible(&r->wait);
        if (r->fasync)
            kill_fasync(&r->fasync, SIGIO, POLL_IN);
    }
}

void vrbuttons_power_interrupt(int, void*, trap_frame*)
{
    vrbuttons_queue_event(VRBUTTONS_EV_POWER);
    vr41xx_write16(VR41XX_PMUINT, PMUINT_POWERSW);
    if (!vrbuttons_readers) {
        vrbuttons_halt_wanted = true;
        wake_up_interruptible(&vrbuttons_halt_wait);
    }
}

void vrbuttons_gpio_interrupt(int irq, void*, trap_frame*)
{
    int p = irq - IRQ_GPIO_BASE;
    u32 m = 1u << p;
    {
        irq_guard off;
        // The line is level-triggered: wait next for the other level, then
        // let the held interrupt go, which would otherwise stay pending.
        giu_change(VR41XX_GIUINTALSEL, p, !(giu_read(VR41XX_GIUPIOD, p) & GIU_PIN_BIT(p)));
        vr41xx_write16(VR41XX_GIUINTSTAT + GIU_PIN_HALF(p), GIU_PIN_BIT(p));
    }
    if (!vrbuttons_keymap[p] || (vrbuttons_busy & m))
        return;
    vrbuttons_queue_event(change_event(p, vrbuttons_state));
    irq_guard off;
    vrbuttons_busy |= m;
    if (!vrbuttons_timer.data) {
        vrbuttons_timer.data = m;
        mod_timer(&vrbuttons_timer, jiffies + DEBOUNCE_TICKS);
    } else if ((long)(vrbuttons_timer.expires - DEBOUNCE_TICKS - jiffies) < 0) {
        // The armed run comes within the interval: this pin waits for the next.
        vrbuttons_deferred |= m;
    } else {
        vrbuttons_timer.data |= m;
    }
}

void vrbuttons_debounce_timer(unsigned long)
{
    irq_guard off;
    u32 pending = vrbuttons_timer.data;
    u32 state = vrbuttons_state ^ pending;
    u32 bounced = pending & (giu_levels() ^ state);
    vrbuttons_busy &= ~(pending & ~bounced);
    vrbuttons_state = state;
    for (int p = 0; p < 32; p++)
        if (bounced & (1u << p))
            vrbuttons_queue_event(change_event(p, state));
    vrbuttons_timer.data = vrbuttons_deferred | bounced;
    vrbuttons_deferred = 0;
    if (vrbuttons_timer.data)
        mod_timer(&vrbuttons_timer, jiffies + 1);
}

__init int vrbuttons_init(void)
{
    if (int err = misc_register(&vrbuttons_misc_device); err < 0)
        return err;
    if (request_irq(IRQ_POWER, vrbuttons_power_interrupt, VRBUTTONS_IRQ_FLAGS, "vrbuttons", nullptr))
        printk("<3>vrbuttons: Unable to get power button IRQ.\n");
    kernel_thread(vrbuttons_halt_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
    return 0;
}

} // extern "C"
