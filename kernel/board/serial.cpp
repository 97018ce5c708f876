// The serial driver: the VR41xx serial interface unit (a 16550A at
// 0xAC000000, interrupt 17) as the terminal lines "tts/%d" (major 4) and
// "cua/%d" (major 5, the callout device). The lower half moves characters
// between the UART and the terminal layer: the interrupt handler with its
// receive, transmit and modem-status paths, the write ring (one page per
// started line), write wake-ups deferred to bottom half 3, the poll timer,
// and speed and format programming. The upper half opens (with the carrier
// wait and the callout rules), closes with a drain, hangs up, serves the
// serial requests and the "serial" /proc text, and registers both drivers.
//
// One processor: all exclusion is by disabling interrupts. The interrupt
// handler runs with interrupts enabled and is the only consumer of the
// ring's tail; writers update the head with interrupts off.
//
// Received characters are taken from the UART only while the line
// discipline has room for them. A line whose reader falls behind leaves
// its characters in the UART, which then overruns: the loss is the
// hardware's, counted and flagged, and nothing is dropped silently above it.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/serial.h>
#include <asm/current.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/blkdev.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/module.h>
#include <tamro/resource.h>
#include <tamro/sched.h>
#include <tamro/serial.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/tty.h>
#include <tamro/wait.h>
#include <vr41xx/cmu.h>
#include <vr41xx/siu.h>

#define SERIAL_MAJOR 4
#define CALLOUT_MAJOR 5
#define SERIAL_MINOR_START 64
#define SERIAL_DRIVER_NORMAL 1
#define SERIAL_DRIVER_CALLOUT SERIAL_TYPE_CALLOUT
#define RS_TIMER 2
#define RS_STROBE_TIME 1000 // ticks between full polls of every interrupt
// The handler tests this after each pass with a post-increment, so a UART that keeps reporting
// work is left after 258 passes, when pass stood at 257 before the test.
#define RS_ISR_PASS_LIMIT 256
#define WAKEUP_CHARS 256
#define RS_MAX_IGNORED 100
// With this value in closing_wait, rs_close skips the drain through tty_wait_until_sent. A started
// line still waits for the UART's own transmitter in rs_wait_until_sent.
#define CLOSING_WAIT_NONE 65535

static const char serial_name[] = "VR41xx Serial driver";
static const char serial_version[] = "0.2";
static const char serial_revdate[] = "14-April-2000";

namespace {

constexpr int NR_PORTS = 1;

// This entry has ASYNC_BOOT_AUTOCONF but not ASYNC_AUTO_IRQ. serial_init probes for an interrupt
// only when both are set, so the number given here is kept. serial_init fills in the type, FIFO
// size, delays and saved settings.
rs_line_state rs_line_table[NR_PORTS] = {
    {.baud_base = VR41XX_SIU_BAUD_BASE,
     .port = KSEG1 + VR41XX_SIU_BASE,
     .irq = VR41XX_SIU_IRQ,
     .flags = ASYNC_BOOT_AUTOCONF | ASYNC_SKIP_TEST},
};

// Whether a line's receive path is holding characters in the UART until
// the line discipline has room, and whether an overrun was seen meanwhile
// (its flag goes in front of the next character delivered). While held,
// the room is looked at again every tick (the discipline unthrottling the
// line is quicker, but a flip buffer filled between two ticks is not the
// discipline's to report).
struct rx_hold {
    bool held;
    bool lost;
    task_queue_entry recheck;
};
rx_hold rs_rx_hold[NR_PORTS];
// Receiving stops when room falls below 2 and the timed recheck resumes it at 64 or more. The gap
// keeps a slow reader from making the receive interrupts go off and on for every character or two.
constexpr int RX_RESUME_ROOM = 64;
bool rs_region_held[NR_PORTS]; // an I/O region claimed by TIOCSSERIAL

// Heads of the chains of started lines, one per interrupt number, linked through next_port and
// prev_port. The address of a slot also serves as the device id for request_irq, so free_irq must
// be given the same slot address.
rs_line* rs_irq_lines[RS_NR_IRQS];
int rs_irq_timeout[RS_NR_IRQS];
// Singly linked list of the event tasks of lines with pending events. Entries are pushed at the
// front with interrupts off, and rs_event_bh takes the whole list at once.
task_queue rs_event_queue;
unsigned long rs_last_strobe;

// Staging page for user data in rs_write, shared by all lines and guarded by rs_write_sem. The
// first open allocates it, and it stays allocated after the last close.
unsigned char* rs_write_page;
semaphore rs_write_sem = SEMAPHORE_INIT(rs_write_sem, 1);

tty_driver serial_driver, callout_driver;
int serial_refcount;
tty_struct* serial_table[NR_PORTS];
termios* serial_termios[NR_PORTS];
termios* serial_termios_locked[NR_PORTS];

// UART registers: byte N at the line's port address plus N.
inline u8 serial_in(const rs_line* info, unsigned reg)
{
    // The access must be volatile because reads have effects: reading LSR clears the error bits it
    // reports, and reading RX takes a character out of the FIFO. A merged, repeated or dropped
    // access would lose state.
    return *(volatile u8*)(info->port + reg);
}

inline void serial_out(const rs_line* info, unsigned reg, u8 value)
{
    *(volatile u8*)(info->port + reg) = value;
}

// The mask register holds the clock bits of other units too, so the read and the write back must
// not be split by an interrupt that changes another bit. A start calls this before its first UART
// access.
void vr41xx_serial_clock_on()
{
    irq_guard off;
    vr41xx_write16(VR41XX_CMUCLKMSK, vr41xx_read16(VR41XX_CMUCLKMSK) | CMUCLKMSK_SIU);
}

void vr41xx_serial_clock_off()
{
    irq_guard off;
    vr41xx_write16(VR41XX_CMUCLKMSK, vr41xx_read16(VR41XX_CMUCLKMSK) & ~CMUCLKMSK_SIU);
}

// One slot stays unused so that equal head and tail can only mean empty. With head 5 and tail 3
// the result is (3 - 5 - 1) masked, which is SERIAL_XMIT_SIZE - 3, while ring_used gives 2. The
// masking needs a size that is a power of two.
inline int ring_free(const rs_line* info)
{
    return (info->xmit_tail - info->xmit_head - 1) & (SERIAL_XMIT_SIZE - 1);
}

inline int ring_used(const rs_line* info)
{
    return (info->xmit_head - info->xmit_tail) & (SERIAL_XMIT_SIZE - 1);
}

// The most that one memcpy at the head can take. With the head 10 short of the end and the tail at
// 100, 109 slots are free but the result is 10. The next round of rs_write then finds the head at
// 0 and 99 free.
inline int ring_space_to_end(const rs_line* info)
{
    int free = ring_free(info), to_end = SERIAL_XMIT_SIZE - info->xmit_head;
    return free < to_end ? free : to_end;
}

inline bool output_stopped(const tty_struct* tty)
{
    return tty->stopped || tty->hw_stopped;
}

// The arrays rs_rx_hold and rs_region_held run parallel to rs_line_table, so the position of the
// state entry indexes them as well. The state pointer must point into that table.
inline int line_index(const rs_line* info)
{
    return (int)(info->state - rs_line_table);
}

bool serial_paranoia_check(const rs_line* info, kdev_t device, const char* routine)
{
    if (!info) {
        printk("Warning: null async_struct for (%s) in %s\n", kdevname(device), routine);
        return true;
    }
    if (info->magic != SERIAL_MAGIC) {
        printk("Warning: bad magic number for serial struct (%s) in %s\n", kdevname(device), routine);
        return true;
    }
    return false;
}

// Turns a terminal into its line record for the terminal operations. The result is null, with a
// warning printed, when driver_data is unset or lacks the magic number, so callers must test it
// before use.
rs_line* line_of(tty_struct* tty, const char* routine)
{
    auto* info = (rs_line*)tty->driver_data;
    return serial_paranoia_check(info, tty->device, routine) ? nullptr : info;
}

inline bool admin()
{
    return capable(CAP_SYS_ADMIN);
}

// Sets the event bit before queueing, so that the task finds it when it runs. TQ_QUEUED keeps an
// entry from being linked a second time, which would overwrite its next pointer and damage the
// list. An event raised while the entry is queued just adds its bit.
void rs_sched_event(rs_line* info, int event)
{
    info->event |= 1UL << event;
    {
        irq_guard off;
        if (!(info->tqueue.sync & TQ_QUEUED)) {
            info->tqueue.sync |= TQ_QUEUED;
            info->tqueue.next = rs_event_queue;
            rs_event_queue = &info->tqueue;
        }
    }
    mark_bh(SERIAL_BH);
}

// Detaches the whole list with interrupts off and then runs the tasks with interrupts on. Events
// raised meanwhile start a new list and mark the bottom half again.
void rs_event_bh()
{
    task_queue_entry* list;
    {
        irq_guard off;
        list = rs_event_queue;
        rs_event_queue = nullptr;
    }
    while (list) {
        // Everything needed from the entry is read before sync is cleared. From then on an
        // interrupt may queue the entry again and overwrite its next pointer.
        task_queue_entry* next = list->next;
        void (*routine)(void*) = list->routine;
        void* data = list->data;
        list->sync = 0;
        routine(data);
        list = next;
    }
}

// Wakes the writers of a line from the bottom half, outside the interrupt handler. A line closed
// or hung up since the event was raised has no terminal, and the event is dropped.
void rs_event_task(void* data)
{
    auto* info = (rs_line*)data;
    tty_struct* tty = info->tty;
    if (!tty)
        return;
    bool due;
    {
        // Testing and clearing the bit in one step with interrupts off means that a wake-up raised
        // in between is not erased unseen.
        irq_guard off;
        due = info->event & (1UL << RS_EVENT_WRITE_WAKEUP);
        info->event &= ~(1UL << RS_EVENT_WRITE_WAKEUP);
    }
    if (due) {
        if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
            tty->ldisc.write_wakeup(tty);
        wake_up_interruptible(&tty->write_wait);
    }
}

// Characters the line discipline can still take beyond what waits in the
// flip buffer.
int rx_room(tty_struct* tty)
{
    // Characters in the flip buffer have not reached the discipline yet, so they count against
    // both limits. With 20 waiting and a receive_room of 50, the discipline has 30 left, and the
    // smaller of that and the free flip slots is returned. The result can be negative.
    int room = TTY_FLIPBUF_SIZE - tty->flip.count;
    if (tty->ldisc.receive_room) {
        int ld = tty->ldisc.receive_room(tty) - tty->flip.count;
        if (ld < room)
            room = ld;
    }
    return room;
}

// Call with interrupts off, as rx_recheck and rs_unthrottle do. Characters still in the UART raise
// an interrupt once IER_RDI is back. A recheck that is still queued finds held cleared and does
// nothing.
void rx_resume(rs_line* info)
{
    rs_rx_hold[line_index(info)].held = false;
    info->IER |= IER_RDI | IER_RLSI;
    serial_out(info, UART_IER, (u8)info->IER);
}

// Runs from the timer task queue while a hold lasts and queues itself again until there is room
// for RX_RESUME_ROOM characters. The hold may have ended by rs_unthrottle, or the line may have
// been closed since it was queued, so both are tested first.
void rx_recheck(void* data)
{
    auto* info = (rs_line*)data;
    rx_hold& hold = rs_rx_hold[line_index(info)];
    irq_guard off;
    if (!hold.held)
        return;
    if (!info->tty || !(info->flags & ASYNC_INITIALIZED)) {
        hold.held = false;
        return;
    }
    if (rx_room(info->tty) >= RX_RESUME_ROOM)
        rx_resume(info);
    else
        (void)queue_task(&hold.recheck, &tq_timer);
}

// Leaves further characters in the UART: its receive interrupts off until
// there is room again.
void rx_hold_on(rs_line* info)
{
    rx_hold& hold = rs_rx_hold[line_index(info)];
    // Once this is set, rs_interrupt no longer calls rs_rx_chars for the line and only notes
    // overruns. The receive interrupts must go off too, or the waiting characters would keep the
    // UART interrupting.
    hold.held = true;
    info->IER &= ~(IER_RDI | IER_RLSI);
    serial_out(info, UART_IER, (u8)info->IER);
    hold.recheck.routine = rx_recheck;
    hold.recheck.data = info;
    (void)queue_task(&hold.recheck, &tq_timer);
}

// Counts at most one of break, parity and framing for a character, with break first, since a break
// usually shows up as a framing error as well. An overrun is counted on its own: BI, FE and OE
// together add one to brk and one to overrun, and frame stays as it was.
void count_status(rs_line_state* st, u32 status)
{
    if (status & LSR_BI) {
        st->icount.brk++;
    } else if (status & LSR_PE) {
        st->icount.parity++;
    } else if (status & LSR_FE) {
        st->icount.frame++;
    }
    if (status & LSR_OE)
        st->icount.overrun++;
}

// One flag slot marking an overrun, stored without a character. A
// discipline in real raw mode takes the characters and not their flags,
// so there the slot would be a byte the line never carried: the overrun
// is only counted.
bool put_overrun_mark(tty_struct* tty)
{
    if (tty->real_raw)
        return true;
    // False means that the mark is still owed. rs_rx_chars then leaves hold.lost set and tries
    // again on its next call.
    if (tty->flip.count >= TTY_FLIPBUF_SIZE)
        return false;
    *tty->flip.flag_buf_ptr++ = TTY_OVERRUN;
    *tty->flip.char_buf_ptr++ = 0;
    tty->flip.count++;
    return true;
}

// Moves characters from the UART into the flip buffer until the UART is empty, room runs out or
// too many were ignored. On entry status must be an LSR value with data ready. It is refreshed
// after each character, so the caller goes on with a current value for its transmit test.
void rs_rx_chars(rs_line* info, u32* status)
{
    tty_struct* tty = info->tty;
    rs_line_state* st = info->state;
    rx_hold& hold = rs_rx_hold[line_index(info)];
    int ignored = 0;
    if (hold.lost && rx_room(tty) > 0 && put_overrun_mark(tty))
        hold.lost = false;
    do {
        // Room for the character and an overrun mark behind it.
        if (rx_room(tty) < 2) {
            // The character has not been read yet, so it stays in the UART and is not lost here.
            // Receiving goes on after rx_resume.
            rx_hold_on(info);
            break;
        }
        unsigned char ch = serial_in(info, UART_RX);
        *tty->flip.char_buf_ptr = ch;
        st->icount.rx++;
        *tty->flip.flag_buf_ptr = TTY_NORMAL;
        // The character and its flag are already written at the current slot, but they count only
        // once the pointers advance. Clearing keep lets the next character overwrite the slot.
        bool keep = true;
        if (*status & LSR_ERRORS) {
            // A break is treated as a break alone. Without this, IGNPAR would discard it for the
            // framing or parity bit that came with it, although IGNBRK is not set.
            if (*status & LSR_BI)
                *status &= ~(LSR_FE | LSR_PE);
            count_status(st, *status);
        }
        // Data ready is in the ignore mask when CREAD is clear: then every
        // character goes, not only those with an error.
        if (*status & info->ignore_status_mask) {
            // The 101st ignored character ends the loop, so that a stream of unwanted input cannot
            // hold the handler here. That character has already been read and is dropped. Later
            // ones wait for the next pass.
            if (++ignored > RS_MAX_IGNORED)
                break;
            keep = false;
        } else {
            // Only conditions that the terminal settings ask for become flags. With INPCK off, for
            // example, a character with a parity error is delivered as TTY_NORMAL, though
            // count_status has counted the error.
            u32 s = *status & info->read_status_mask;
            if (s & LSR_BI) {
                *tty->flip.flag_buf_ptr = TTY_BREAK;
                if (info->flags & ASYNC_SAK)
                    do_SAK(tty);
            } else if (s & LSR_PE) {
                *tty->flip.flag_buf_ptr = TTY_PARITY;
            } else if (s & LSR_FE) {
                *tty->flip.flag_buf_ptr = TTY_FRAME;
            }
            if (s & LSR_OE) {
                // The character is stored first and the overrun mark goes into the slot behind it,
                // which is why the loop asks for room for two. With 10 in the buffer, the
                // character takes slot 10 and the mark slot 11, and the count ends at 12. Clearing
                // keep stops the code below from advancing again.
                tty->flip.count++;
                tty->flip.flag_buf_ptr++;
                tty->flip.char_buf_ptr++;
                keep = false;
                (void)put_overrun_mark(tty);
            }
        }
        if (keep) {
            tty->flip.count++;
            tty->flip.flag_buf_ptr++;
            tty->flip.char_buf_ptr++;
        }
        *status = serial_in(info, UART_LSR);
    } while (*status & LSR_DR);
    tty_flip_buffer_push(tty);
}

// Refills the transmitter. Call it only when LSR reports the holding register empty, as it writes
// up to a full FIFO without looking again.
void rs_tx_chars(rs_line* info)
{
    rs_line_state* st = info->state;
    // A flow control character goes ahead of the ring and is sent even while output is stopped,
    // since the other end needs it most then. The ring is left for the next transmit interrupt.
    if (info->x_char) {
        serial_out(info, UART_TX, (u8)info->x_char);
        st->icount.tx++;
        info->x_char = 0;
        return;
    }
    // With nothing to send, the transmit interrupt must go off, or the empty transmitter would go
    // on asking for service. rs_write, rs_flush_chars, rs_start or a returning CTS turns it on
    // again.
    if (info->xmit_head == info->xmit_tail || output_stopped(info->tty)) {
        info->IER &= ~IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
        return;
    }
    // The transmitter is empty, so a whole FIFO load fits. With 40 characters in the ring and a
    // FIFO of 16, three calls send 16, 16 and 8.
    for (u32 n = info->xmit_fifo_size; n > 0; n--) {
        serial_out(info, UART_TX, info->xmit_buf[info->xmit_tail]);
        info->xmit_tail = (info->xmit_tail + 1) & (SERIAL_XMIT_SIZE - 1);
        st->icount.tx++;
        if (info->xmit_head == info->xmit_tail)
            break;
    }
    // Writers are woken while up to 255 characters are still queued, so they can refill the ring
    // before the line runs dry. The wake-up goes through the bottom half, as the discipline's
    // callback may write again.
    if (ring_used(info) < WAKEUP_CHARS)
        rs_sched_event(info, RS_EVENT_WRITE_WAKEUP);
    if (info->xmit_head == info->xmit_tail) {
        info->IER &= ~IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
    }
}

void rs_modem_status(rs_line* info)
{
    // Reading MSR clears its change bits, so the counters, the carrier check and the CTS check
    // must all work from this one value.
    u32 status = serial_in(info, UART_MSR);
    rs_line_state* st = info->state;
    tty_struct* tty = info->tty;
    if (status & MSR_ANY_DELTA) {
        if (status & MSR_TERI)
            st->icount.rng++;
        if (status & MSR_DDSR)
            st->icount.dsr++;
        if (status & MSR_DDCD)
            st->icount.dcd++;
        if (status & MSR_DCTS)
            st->icount.cts++;
        wake_up_interruptible(&info->delta_msr_wait);
    }
    // A carrier that appears lets a blocked open go on, and one that drops hangs up the terminal.
    // The exception is an active callout user with ASYNC_CALLOUT_NOHUP, whose session outlives the
    // loss of carrier.
    if ((info->flags & ASYNC_CHECK_CD) && (status & MSR_DDCD)) {
        if (status & MSR_DCD)
            wake_up_interruptible(&info->open_wait);
        else if (!((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_CALLOUT_NOHUP)))
            tty_hangup(tty);
    }
    // CTS acts as a gate on the transmit interrupt. When it drops, hw_stopped is set and the ring
    // keeps its contents. When it returns, the interrupt comes back on and writers are woken. The
    // level is tested rather than the change bit, so a missed change is caught up on a later call.
    if (info->flags & ASYNC_CTS_FLOW) {
        if (tty->hw_stopped) {
            if (status & MSR_CTS) {
                tty->hw_stopped = 0;
                info->IER |= IER_THRI;
                serial_out(info, UART_IER, (u8)info->IER);
                rs_sched_event(info, RS_EVENT_WRITE_WAKEUP);
            }
        } else if (!(status & MSR_CTS)) {
            tty->hw_stopped = 1;
            info->IER &= ~IER_THRI;
            serial_out(info, UART_IER, (u8)info->IER);
        }
    }
}

// Finds the line from the interrupt number and ignores the device id, which lets rs_timer call it
// directly. A line without a terminal is left alone, because the paths below use the terminal
// without testing it.
void rs_interrupt(int irq, void*, trap_frame*)
{
    if (irq < 0 || irq >= RS_NR_IRQS)
        return;
    rs_line* info = rs_irq_lines[irq];
    if (!info || !info->tty)
        return;
    rx_hold& hold = rs_rx_hold[line_index(info)];
    int pass = 0;
    // Each pass serves receive, modem status and transmit whatever cause the UART gave, and the
    // loop ends when IIR shows nothing pending. During a hold the receive interrupts are off, so
    // characters left in the UART do not keep it going.
    do {
        u32 status = serial_in(info, UART_LSR);
        if (hold.held) {
            // Characters wait in the UART; an overrun it reports now is
            // counted here, since reading LSR has cleared it.
            if (status & LSR_OE) {
                info->state->icount.overrun++;
                hold.lost = true;
            }
        } else if (status & LSR_DR) {
            rs_rx_chars(info, &status);
        }
        rs_modem_status(info);
        // After rs_rx_chars this is the LSR value read last, not the one from the start of the
        // pass, so a transmitter that emptied during reception is refilled at once.
        if (status & LSR_THRE)
            rs_tx_chars(info);
        if (pass++ > RS_ISR_PASS_LIMIT)
            break;
    } while (!(serial_in(info, UART_IIR) & IIR_NO_INT));
    info->last_active = jiffies;
}

void rs_timer()
{
    if (time_reached(jiffies, rs_last_strobe + RS_STROBE_TIME)) {
        for (int i = 0; i < RS_NR_IRQS; i++) {
            if (!rs_irq_lines[i])
                continue;
            // A direct call must not be interrupted by the real interrupt for the same line, as
            // both would move the tail of the ring.
            irq_guard off;
            rs_interrupt(i, nullptr, nullptr);
        }
    }
    rs_last_strobe = jiffies;
    timer_table[RS_TIMER].expires = jiffies + RS_STROBE_TIME;
    timer_active |= 1UL << RS_TIMER;
    // A line with interrupt number 0 has no handler requested for it and depends on this poll. The
    // next run is set from its own timeout instead of the long strobe interval.
    if (rs_irq_lines[0]) {
        {
            irq_guard off;
            rs_interrupt(0, nullptr, nullptr);
        }
        timer_table[RS_TIMER].expires = jiffies + rs_irq_timeout[0] - 2;
    }
}

// Takes the shortest timeout of the lines on this interrupt, at most 60 seconds. For interrupt 0
// it is halved, so that the poll comes before a FIFO can fill: lines at 8 and 12 ticks give 4. A
// result of 0 becomes 1. Call it after the chain changes.
void rs_update_irq_timeout(int irq)
{
    int timeout = 60 * HZ;
    for (rs_line* p = rs_irq_lines[irq]; p; p = p->next_port)
        if ((int)p->timeout < timeout)
            timeout = (int)p->timeout;
    if (!rs_irq_lines[irq])
        timeout = 60 * HZ;
    else if (irq == 0)
        timeout = timeout / 2;
    rs_irq_timeout[irq] = timeout ? timeout : 1;
}

void rs_program_line(rs_line* info, termios* old);

// Takes over page: it becomes the transmit ring or is freed when it is not needed. After a failure
// past that point the page stays in xmit_buf, and the next start uses it and frees its own.
// Interrupts are off on entry, and saved is the state to restore around request_irq.
int rs_line_start_locked(rs_line* info, unsigned long page, unsigned long saved)
{
    rs_line_state* st = info->state;
    tty_struct* tty = info->tty;
    if (info->flags & ASYNC_INITIALIZED) {
        free_page(page);
        return 0;
    }
    vr41xx_serial_clock_on();
    *(volatile u8*)(KSEG1 + VR41XX_SIU_START) = 0;
    // An unconfigured line still opens, but with TTY_IO_ERROR set. rs_wait_carrier then does not
    // block, and rs_ioctl still accepts TIOCSSERIAL, so the port and type can be set through the
    // open file.
    if (!st->port || !st->type) {
        if (tty)
            tty->flags |= 1UL << TTY_IO_ERROR;
        free_page(page);
        return 0;
    }
    if (info->xmit_buf)
        free_page(page);
    else
        info->xmit_buf = (unsigned char*)page;

    serial_out(info, UART_FCR, FCR_CLEAR_RCVR | FCR_CLEAR_XMIT);
    // An LSR of all ones would mean every error together with an empty transmitter, which is what
    // a missing device reads as. An administrator gets the line with TTY_IO_ERROR set so that it
    // can be configured, and others get -ENODEV.
    if (serial_in(info, UART_LSR) == 0xff) {
        printk("LSR safety check engaged!\n");
        if (admin()) {
            if (tty)
                tty->flags |= 1UL << TTY_IO_ERROR;
            return 0;
        }
        return -ENODEV;
    }
    if (st->irq) {
        rs_line* head = rs_irq_lines[st->irq];
        if (!head) {
            local_irq_restore(saved);
            int err = request_irq(st->irq, rs_interrupt, IRQ_ACTION_SHARED, "serial", &rs_irq_lines[st->irq]);
            (void)local_irq_save();
            if (err) {
                if (admin()) {
                    if (tty)
                        tty->flags |= 1UL << TTY_IO_ERROR;
                    return 0;
                }
                return err;
            }
        } else if (!head->next_port) {
            return -EBUSY;
        }
    }
    info->prev_port = nullptr;
    info->next_port = rs_irq_lines[st->irq];
    if (info->next_port)
        info->next_port->prev_port = info;
    // The line becomes visible to the interrupt handler and the timer here. Interrupts stay off
    // until the UART and the ring have been set up below.
    rs_irq_lines[st->irq] = info;
    rs_update_irq_timeout(st->irq);

    (void)serial_in(info, UART_RX);
    (void)serial_in(info, UART_IIR);
    (void)serial_in(info, UART_MSR);
    // Besides choosing 8 bits this clears the divisor latch bit, so that offsets 0 and 1 are the
    // data and interrupt enable registers in the steps below. rs_program_line sets the real format
    // afterwards.
    serial_out(info, UART_LCR, LCR_WLEN8);
    info->MCR = 0;
    // A speed of B0 means that the line is hung up, so DTR and RTS are raised only when a speed is
    // set.
    if (tty && (tty->termios->c_cflag & CBAUD))
        info->MCR = MCR_DTR | MCR_RTS;
    if (st->irq)
        info->MCR |= MCR_OUT2;
    serial_out(info, UART_MCR, (u8)info->MCR);

    // The transmit interrupt is left out because the ring is empty. The first write turns it on.
    info->IER = IER_MSI | IER_RLSI | IER_RDI;
    serial_out(info, UART_IER, (u8)info->IER);
    (void)serial_in(info, UART_LSR);
    (void)serial_in(info, UART_RX);
    (void)serial_in(info, UART_IIR);
    (void)serial_in(info, UART_MSR);
    rs_rx_hold[line_index(info)].held = rs_rx_hold[line_index(info)].lost = false;

    if (tty)
        tty->flags &= ~(1UL << TTY_IO_ERROR);
    info->xmit_head = info->xmit_tail = 0;

    timer_table[RS_TIMER].expires = jiffies + 2;
    timer_active |= 1UL << RS_TIMER;

    if (tty) {
        if (int alt = rs_alt_speed(info->flags))
            tty->alt_speed = alt;
    }
    rs_program_line(info, nullptr);
    // Set only when the whole start has succeeded. rs_line_stop does nothing without this flag,
    // and a second start returns early because of it.
    info->flags |= ASYNC_INITIALIZED;
    return 0;
}

// Interrupts off throughout, except around request_irq, which may sleep for
// its record: the line is not linked yet, so nothing reaches it meanwhile.
int rs_line_start(rs_line* info)
{
    // The page is allocated before interrupts go off, because the allocation may sleep. If the
    // line turns out to be running already, rs_line_start_locked frees it again.
    unsigned long page = __get_free_page(ALLOC_KERNEL);
    if (!page)
        return -ENOMEM;
    memset((void*)page, 0, PAGE_SIZE);
    unsigned long flags = local_irq_save();
    int err = rs_line_start_locked(info, page, flags);
    local_irq_restore(flags);
    return err;
}

// Undoes a start, and does nothing on a line that is not started, so close, hang-up and a port
// change may each call it. It reads info->tty for HUPCL and marks it with TTY_IO_ERROR, so callers
// clear that pointer only afterwards.
void rs_line_stop(rs_line* info)
{
    rs_line_state* st = info->state;
    if (!(info->flags & ASYNC_INITIALIZED))
        return;
    irq_guard off;
    // Releases sleepers in rs_wait_modem_change. They find no counter changed and return -EIO.
    wake_up_interruptible(&info->delta_msr_wait);

    if (info->next_port)
        info->next_port->prev_port = info->prev_port;
    if (info->prev_port)
        info->prev_port->next_port = info->next_port;
    else
        rs_irq_lines[st->irq] = info->next_port;
    info->next_port = info->prev_port = nullptr;
    rs_update_irq_timeout(st->irq);

    if (st->irq && (!rs_irq_lines[st->irq] || !rs_irq_lines[st->irq]->next_port)) {
        free_irq(st->irq, &rs_irq_lines[st->irq]);
        if (rs_irq_lines[st->irq]) {
            int err = request_irq(st->irq, rs_interrupt, IRQ_ACTION_SHARED, "serial", &rs_irq_lines[st->irq]);
            if (err)
                printk("serial shutdown: request_irq: error %d  Couldn't reacquire IRQ.\n", err);
        }
    }
    // The line has left the interrupt chain by now, so the handler can no longer reach the ring.
    // The null pointer tells rs_write and rs_put_char to take nothing more.
    if (info->xmit_buf) {
        free_page((unsigned long)info->xmit_buf);
        info->xmit_buf = nullptr;
    }
    info->IER = 0;
    serial_out(info, UART_IER, 0);
    info->MCR &= ~MCR_OUT2;
    serial_out(info, UART_LCR, serial_in(info, UART_LCR) & ~LCR_SBC);
    // Without HUPCL, DTR and RTS keep their state, so a modem stays connected across the close.
    if (!info->tty || (info->tty->termios->c_cflag & HUPCL))
        info->MCR &= ~(MCR_DTR | MCR_RTS);
    serial_out(info, UART_MCR, (u8)info->MCR);
    // The clear bits of a 16550 FIFO control register take effect only when the enable bit is
    // written with them. The second write then turns the FIFOs off.
    serial_out(info, UART_FCR, FCR_ENABLE | FCR_CLEAR_RCVR | FCR_CLEAR_XMIT);
    serial_out(info, UART_FCR, 0);
    (void)serial_in(info, UART_RX);
    rs_rx_hold[line_index(info)].held = rs_rx_hold[line_index(info)].lost = false;
    if (info->tty)
        info->tty->flags |= 1UL << TTY_IO_ERROR;
    // The clock goes off after the last register access, since the UART needs it to answer.
    vr41xx_serial_clock_off();
    info->flags &= ~ASYNC_INITIALIZED;
}

// Derives everything that depends on the terminal settings: divisor, timeout, interrupt enables,
// status masks and format. old holds the previous settings to fall back on, or is null when there
// are none.
void rs_program_line(rs_line* info, termios* old)
{
    tty_struct* tty = info->tty;
    if (!tty || !tty->termios || !info->port)
        return;
    rs_line_state* st = info->state;
    u32 cflag = tty->termios->c_cflag;
    rs_format fmt = rs_line_format(cflag);

    int baud = tty_get_baud_rate(tty);
    // B0 yields no speed, but the UART still needs a divisor, so 9600 stands in. Dropping DTR and
    // RTS for B0 is done in rs_set_termios.
    if (!baud)
        baud = 9600;
    u32 quot = rs_divisor_for(baud, st->baud_base, info->flags, st->custom_divisor);
    // A zero divisor means that the requested speed cannot be had. The old speed is written back
    // into the terminal settings, so that a program reading them sees what the line really runs
    // at.
    if (!quot && old) {
        tty->termios->c_cflag = (tty->termios->c_cflag & ~CBAUD) | (old->c_cflag & CBAUD);
        baud = tty_get_baud_rate(tty);
        if (!baud)
            baud = 9600;
        quot = rs_divisor_for(baud, st->baud_base, info->flags, st->custom_divisor);
    }
    // Last resort when the old speed fails too or there is none. A base of 1152000 gives 120.
    // TIOCSSERIAL refuses a base below 9600, for which this division would give 0.
    if (!quot)
        quot = st->baud_base / 9600;
    info->quot = quot;
    info->timeout = rs_line_timeout(info->xmit_fifo_size, fmt.bits, quot, st->baud_base);
    u32 fcr = rs_fifo_control(st->baud_base, quot);

    // The modem status interrupt is rebuilt from nothing: it is on when CTS flow control, the
    // carrier check or ASYNC_HARDPPS_CD needs it, and off otherwise.
    info->IER &= ~IER_MSI;
    if (info->flags & ASYNC_HARDPPS_CD)
        info->IER |= IER_MSI;
    if (cflag & CRTSCTS) {
        info->flags |= ASYNC_CTS_FLOW;
        info->IER |= IER_MSI;
    } else {
        info->flags &= ~ASYNC_CTS_FLOW;
    }
    if (cflag & CLOCAL) {
        info->flags &= ~ASYNC_CHECK_CD;
    } else {
        info->flags |= ASYNC_CHECK_CD;
        info->IER |= IER_MSI;
    }
    serial_out(info, UART_IER, (u8)info->IER);

    u32 iflag = tty->termios->c_iflag;
    // read_status_mask chooses which conditions rs_rx_chars turns into flags, and
    // ignore_status_mask which ones discard the character. Overruns are reported regardless of the
    // settings, unless IGNBRK and IGNPAR are both set, which puts LSR_OE into the ignore mask.
    info->read_status_mask = LSR_OE | LSR_THRE | LSR_DR;
    if (iflag & INPCK)
        info->read_status_mask |= LSR_FE | LSR_PE;
    if (iflag & (BRKINT | PARMRK))
        info->read_status_mask |= LSR_BI;
    info->ignore_status_mask = 0;
    if (iflag & IGNPAR)
        info->ignore_status_mask |= LSR_PE | LSR_FE;
    if (iflag & IGNBRK) {
        info->ignore_status_mask |= LSR_BI;
        if (iflag & IGNPAR)
            info->ignore_status_mask |= LSR_OE;
    }
    if (!(cflag & CREAD))
        info->ignore_status_mask |= LSR_DR;

    // While DLAB is set, the divisor takes the place of the data and interrupt enable registers. A
    // handler running now would read or write the divisor instead, so interrupts stay off until
    // DLAB is clear. A divisor of 384 (0x180) is written as 0x80 in DLL and 1 in DLM.
    irq_guard off;
    serial_out(info, UART_LCR, (u8)(fmt.lcr | LCR_DLAB));
    serial_out(info, UART_DLL, (u8)(quot & 0xff));
    serial_out(info, UART_DLM, (u8)(quot >> 8));
    serial_out(info, UART_LCR, (u8)fmt.lcr);
    // The copy without DLAB is what rs_break changes and writes back.
    info->LCR = fmt.lcr;
    serial_out(info, UART_FCR, (u8)fcr);
}

// Terminal operations of the lower half.

void rs_put_char(tty_struct* tty, unsigned char ch)
{
    rs_line* info = line_of(tty, "rs_put_char");
    if (!info || !info->xmit_buf)
        return;
    irq_guard off;
    if (ring_free(info) <= 0)
        return;
    info->xmit_buf[info->xmit_head] = ch;
    info->xmit_head = (info->xmit_head + 1) & (SERIAL_XMIT_SIZE - 1);
}

// Enabling the interrupt is enough to start sending: an idle transmitter interrupts at once, and
// rs_tx_chars takes the characters from the ring.
void rs_flush_chars(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_flush_chars");
    if (!info || info->xmit_head == info->xmit_tail || output_stopped(tty) || !info->xmit_buf)
        return;
    irq_guard off;
    info->IER |= IER_THRI;
    serial_out(info, UART_IER, (u8)info->IER);
}

// Returns the number of characters taken, which is less than count when the ring fills and 0 when
// it is full already. A bad user address gives -EFAULT only if nothing was taken before it.
int rs_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    rs_line* info = line_of(tty, "rs_write");
    if (!info || !info->xmit_buf || !rs_write_page)
        return 0;
    // Each round takes at most the contiguous room at the head. A user
    // buffer goes through the staging page first, with interrupts on, as
    // the copy may fault and sleep; only the ring update is protected.
    int ret = 0;
    // The semaphore guards the shared staging page. Kernel buffers need neither the page nor the
    // semaphore, so that path does not sleep.
    if (from_user)
        down(&rs_write_sem);
    while (count > 0) {
        int c = ring_space_to_end(info);
        if (count < c)
            c = count;
        if (c <= 0)
            break;
        const unsigned char* src = buf;
        if (from_user) {
            // copy_from_user returns the number of bytes it could not copy. If 100 are wanted and
            // 30 fail, 70 go into the ring. The next round starts at the bad address, copies
            // nothing and ends the loop with the count so far.
            c -= (int)copy_from_user(rs_write_page, buf, c);
            if (!c) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            src = rs_write_page;
        }
        irq_guard off;
        // Interrupts were on during the copy, so rs_put_char may have used some of the room
        // measured above. If less is left now, the surplus in the staging page is copied again
        // next round, because buf advances only by what was stored.
        int room = ring_space_to_end(info);
        if (room < c)
            c = room;
        memcpy(info->xmit_buf + info->xmit_head, src, c);
        info->xmit_head = (info->xmit_head + c) & (SERIAL_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    if (from_user)
        up(&rs_write_sem);
    irq_guard off;
    if (info->xmit_head != info->xmit_tail && !output_stopped(tty) && !(info->IER & IER_THRI)) {
        info->IER |= IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
    }
    return ret;
}

int rs_write_room(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_write_room");
    return info ? ring_free(info) : 0;
}

int rs_chars_in_buffer(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_chars_in_buffer");
    return info ? ring_used(info) : 0;
}

// Discards what waits in the ring, though characters already in the UART still go out. The handler
// moves the tail, so both indexes are reset with interrupts off. Writers are then woken directly,
// without the bottom half.
void rs_flush_buffer(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_flush_buffer");
    if (!info)
        return;
    {
        irq_guard off;
        info->xmit_head = info->xmit_tail = 0;
    }
    wake_up_interruptible(&tty->write_wait);
    if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
        tty->ldisc.write_wakeup(tty);
}

// Leaves one character for rs_tx_chars to send ahead of the ring. A newer one replaces one still
// waiting, and a ch of 0 just cancels it.
void rs_send_char(tty_struct* tty, char ch)
{
    rs_line* info = line_of(tty, "rs_send_char");
    if (!info)
        return;
    info->x_char = (unsigned char)ch;
    if (ch) {
        irq_guard off;
        info->IER |= IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
    }
}

// Asks the other end to pause, by a stop character, by dropping RTS or by both, as the settings
// allow. Characters already on their way still arrive and are received while there is room.
void rs_throttle(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_throttle");
    if (!info)
        return;
    if (TTY_I(tty, IXOFF))
        rs_send_char(tty, (char)TTY_CC(tty, VSTOP));
    if (tty->termios->c_cflag & CRTSCTS)
        info->MCR &= ~MCR_RTS;
    irq_guard off;
    serial_out(info, UART_MCR, (u8)info->MCR);
}

void rs_unthrottle(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_unthrottle");
    if (!info)
        return;
    if (TTY_I(tty, IXOFF)) {
        // If the stop character has not gone out yet, cancelling it is enough, as the other end
        // was never stopped. Otherwise a start character has to follow it.
        if (info->x_char)
            info->x_char = 0;
        else
            rs_send_char(tty, (char)TTY_CC(tty, VSTART));
    }
    if (tty->termios->c_cflag & CRTSCTS)
        info->MCR |= MCR_RTS;
    irq_guard off;
    serial_out(info, UART_MCR, (u8)info->MCR);
    // The reader made room: what waits in the UART may come in again.
    if (rs_rx_hold[line_index(info)].held && (info->flags & ASYNC_INITIALIZED))
        rx_resume(info);
}

// Turns off the transmit interrupt and leaves the ring untouched. Characters already in the UART's
// FIFO still go out.
void rs_stop(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_stop");
    if (!info)
        return;
    irq_guard off;
    if (info->IER & IER_THRI) {
        info->IER &= ~IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
    }
}

void rs_start(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_start");
    if (!info)
        return;
    irq_guard off;
    if (info->xmit_head != info->xmit_tail && info->xmit_buf && !(info->IER & IER_THRI)) {
        info->IER |= IER_THRI;
        serial_out(info, UART_IER, (u8)info->IER);
    }
}

void rs_break(tty_struct* tty, int state)
{
    rs_line* info = line_of(tty, "rs_break");
    if (!info || (!info->port && !info->iomem_base))
        return;
    irq_guard off;
    if (state == -1)
        info->LCR |= LCR_SBC;
    else
        info->LCR &= ~LCR_SBC;
    serial_out(info, UART_LCR, (u8)info->LCR);
}

// The upper half: open, close, hang-up, settings and requests.

void rs_wait_until_sent(tty_struct* tty, int timeout)
{
    rs_line* info = line_of(tty, "rs_wait_until_sent");
    if (!info || !info->state->type || !info->xmit_fifo_size)
        return;
    unsigned long orig = jiffies;
    // Aims at five looks per character time. With a line timeout of 162 ticks and a FIFO of 16,
    // (162 - 2) / 16 / 5 gives 2 ticks between looks. Fast lines round down to 0 and use 1.
    long char_time = ((long)info->timeout - 2) / (long)info->xmit_fifo_size / 5;
    if (char_time <= 0)
        char_time = 1;
    if (timeout && timeout < char_time)
        char_time = timeout;
    // Twice the line's own timeout is the upper bound, and a request of 0 gets that bound too, so
    // a transmitter that never empties cannot hold the caller for good. At a line timeout of 162
    // the wait ends after 324 ticks.
    if (!timeout || timeout > 2 * (int)info->timeout)
        timeout = 2 * (int)info->timeout;
    while (!(serial_in(info, UART_LSR) & LSR_TEMT)) {
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(char_time);
        if (signal_pending(current))
            break;
        if (timeout && time_reached(jiffies, orig + timeout))
            break;
    }
    current->state = TASK_RUNNING;
}

// Counts the open and hands out the line's record, creating it on first use. The record stays with
// the line for later opens. The count is taken back if memory runs out.
int rs_get_line_record(int line, rs_line** ret)
{
    rs_line_state* st = &rs_line_table[line];
    st->count++;
    if (st->info) {
        *ret = st->info;
        return 0;
    }
    auto* info = (rs_line*)kmalloc(sizeof(rs_line), ALLOC_KERNEL);
    if (!info) {
        st->count--;
        return -ENOMEM;
    }
    memset(info, 0, sizeof *info);
    init_waitqueue_head(&info->open_wait);
    init_waitqueue_head(&info->close_wait);
    init_waitqueue_head(&info->delta_msr_wait);
    info->magic = SERIAL_MAGIC;
    info->port = st->port;
    info->flags = st->flags;
    info->io_type = st->io_type;
    info->iomem_base = st->iomem_base;
    info->iomem_reg_shift = st->iomem_reg_shift;
    info->xmit_fifo_size = st->xmit_fifo_size;
    info->line = (u32)line;
    info->tqueue = {nullptr, 0, rs_event_task, info};
    info->state = st;
    // The allocation may sleep, so another open can have installed a record meanwhile. That one is
    // used and this one freed, so that the line has a single record.
    if (st->info) {
        kfree(info);
        *ret = st->info;
        return 0;
    }
    *ret = st->info = info;
    return 0;
}

inline bool is_callout(const tty_struct* tty)
{
    return tty->driver.subtype == SERIAL_DRIVER_CALLOUT;
}

// Waits for a close in progress to finish, but reports an error in either case. With -ERESTARTSYS
// the open is started again from the beginning and finds the line in its final state.
// ASYNC_HUP_NOTIFY turns that into -EAGAIN.
int closing_or_hung_up(rs_line* info, filp* file)
{
    if (info->flags & ASYNC_CLOSING)
        interruptible_sleep_on(&info->close_wait);
    return (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
}

int rs_wait_carrier(tty_struct* tty, filp* file, rs_line* info)
{
    rs_line_state* st = info->state;
    if (tty_hung_up_p(file) || (info->flags & ASYNC_CLOSING))
        return closing_or_hung_up(info, file);

    // A callout open does not wait for carrier, since it is the one that will dial. It fails while
    // a normal open is active. With the lockout flags set, it also fails when the callout user
    // belongs to another session or process group.
    if (is_callout(tty)) {
        if (info->flags & ASYNC_NORMAL_ACTIVE)
            return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_SESSION_LOCKOUT) &&
            info->session != current->session)
            return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_PGRP_LOCKOUT) &&
            info->pgrp != current->pgrp)
            return -EBUSY;
        info->flags |= ASYNC_CALLOUT_ACTIVE;
        return 0;
    }
    // These opens do not wait for carrier either, but they must not take the line from an active
    // callout user.
    if ((file->f_flags & O_NONBLOCK) || tty_flag(tty, TTY_IO_ERROR)) {
        if (info->flags & ASYNC_CALLOUT_ACTIVE)
            return -EBUSY;
        info->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    // While the callout device is in use, the terminal holds that user's settings. The normal
    // device's CLOCAL then has to come from its saved settings.
    bool do_clocal = (info->flags & ASYNC_CALLOUT_ACTIVE) ? (st->normal_termios.c_cflag & CLOCAL)
                                                          : (tty->termios->c_cflag & CLOCAL);

    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&info->open_wait, &wait);
    bool dropped = false;
    {
        // A waiting open must not count as a user, or closing the callout device would not be the
        // last close and would not shut the line down. With the callout at 1, this open raises the
        // count to 2 and drops it to 1 here, and the close then reaches 0. After a hang-up the
        // count is already 0 and is left alone.
        irq_guard off;
        if (!tty_hung_up_p(file)) {
            dropped = true;
            st->count--;
        }
    }
    info->blocked_open++;
    int ret = 0;
    for (;;) {
        {
            irq_guard off;
            if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && (tty->termios->c_cflag & CBAUD))
                serial_out(info, UART_MCR, serial_in(info, UART_MCR) | MCR_DTR | MCR_RTS);
        }
        // The state is set before the conditions are tested. A wake-up arriving between the test
        // and schedule() then makes the task runnable again and is not lost.
        current->state = TASK_INTERRUPTIBLE;
        if (tty_hung_up_p(file) || !(info->flags & ASYNC_INITIALIZED)) {
            ret = (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        // The open goes ahead when the callout user is gone, no close is under way, and there is
        // carrier or the settings say to ignore it.
        if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && !(info->flags & ASYNC_CLOSING) &&
            (do_clocal || (serial_in(info, UART_MSR) & MSR_DCD)))
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&info->open_wait, &wait);
    if (dropped)
        st->count++;
    info->blocked_open--;
    if (ret)
        return ret;
    info->flags |= ASYNC_NORMAL_ACTIVE;
    return 0;
}

// Steps in order: find the record, make sure of the staging page, stay out of a close in progress,
// start the line, wait for carrier. Session and process group are recorded last, for the callout
// lockout in rs_wait_carrier.
int rs_open(tty_struct* tty, filp* file)
{
    int line = (int)MINOR(tty->device) - tty->driver.minor_start;
    if (line != 0)
        return -ENODEV;
    rs_line* info;
    if (int err = rs_get_line_record(line, &info))
        return err;
    tty->driver_data = info;
    info->tty = tty;
    tty->low_latency = (info->flags & ASYNC_LOW_LATENCY) ? 1 : 0;

    if (!rs_write_page) {
        unsigned long page = __get_free_page(ALLOC_KERNEL);
        if (!page)
            return -ENOMEM;
        memset((void*)page, 0, PAGE_SIZE);
        // The allocation may have slept while another open installed a page, in which case this
        // one is surplus.
        if (rs_write_page)
            free_page(page);
        else
            rs_write_page = (unsigned char*)page;
    }
    if (tty_hung_up_p(file) || (info->flags & ASYNC_CLOSING))
        return closing_or_hung_up(info, file);
    if (int err = rs_line_start(info))
        return err;
    if (int err = rs_wait_carrier(tty, file, info))
        return err;
    rs_line_state* st = info->state;
    // With ASYNC_SPLIT_TERMIOS, the normal and the callout device each get back the settings that
    // rs_close saved for them. This applies to the first open only, so that a line in use is not
    // changed under its user.
    if (st->count == 1 && (info->flags & ASYNC_SPLIT_TERMIOS)) {
        *tty->termios = tty->driver.subtype == SERIAL_DRIVER_NORMAL ? st->normal_termios : st->callout_termios;
        rs_program_line(info, nullptr);
    }
    info->session = current->session;
    info->pgrp = current->pgrp;
    return 0;
}

// Does its work on the last close only. Earlier ones just lower the count. A file that was hung up
// returns at once, since rs_hangup has already stopped the line and cleared the count.
void rs_close(tty_struct* tty, filp* file)
{
    rs_line* info = line_of(tty, "rs_close");
    if (!info)
        return;
    rs_line_state* st = info->state;
    {
        irq_guard off;
        if (tty_hung_up_p(file))
            return;
        // The terminal layer's count is believed over the driver's: if this is the terminal's last
        // close, the line must be shut down even when the two disagree.
        if (tty->count == 1 && st->count != 1) {
            printk("rs_close: bad serial port count; tty->count is 1, state->count is %d\n", st->count);
            st->count = 1;
        }
        if (--st->count < 0) {
            printk("rs_close: bad serial port count for ttys%d: %d\n", info->line, st->count);
            st->count = 0;
        }
        if (st->count)
            return;
        // From here until the flag is cleared, new opens sleep on close_wait, as the drain below
        // may take long.
        info->flags |= ASYNC_CLOSING;
    }
    if (info->flags & ASYNC_NORMAL_ACTIVE)
        st->normal_termios = *tty->termios;
    if (info->flags & ASYNC_CALLOUT_ACTIVE)
        st->callout_termios = *tty->termios;
    tty->closing = 1;
    if (st->closing_wait != CLOSING_WAIT_NONE)
        tty_wait_until_sent(tty, st->closing_wait);
    info->IER &= ~IER_RLSI;
    info->read_status_mask &= ~LSR_DR;
    if (info->flags & ASYNC_INITIALIZED) {
        serial_out(info, UART_IER, (u8)info->IER);
        // The last characters must leave the UART before rs_line_stop clears its FIFOs.
        rs_wait_until_sent(tty, (int)info->timeout);
    }
    if (tty->driver.flush_buffer)
        tty->driver.flush_buffer(tty);
    if (tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    rs_line_stop(info);
    tty->closing = 0;
    info->event = 0;
    info->tty = nullptr;
    if (info->blocked_open) {
        // DTR stays low for close_delay before a waiting open raises it again, so that the modem
        // has time to notice the hang-up.
        if (st->close_delay) {
            current->state = TASK_INTERRUPTIBLE;
            schedule_timeout(st->close_delay);
        }
        wake_up_interruptible(&info->open_wait);
    }
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_CLOSING);
    wake_up_interruptible(&info->close_wait);
}

// Shuts the line down without a drain. During a close, the stopping is left to rs_close. The count
// goes to 0 because rs_close returns early for files that were hung up, and opens waiting for
// carrier are woken to fail.
void rs_hangup(tty_struct* tty)
{
    rs_line* info = line_of(tty, "rs_hangup");
    if (!info)
        return;
    rs_flush_buffer(tty);
    if (info->flags & ASYNC_CLOSING)
        return;
    rs_line_stop(info);
    info->event = 0;
    info->state->count = 0;
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE);
    info->tty = nullptr;
    wake_up_interruptible(&info->open_wait);
}

void rs_set_termios(tty_struct* tty, termios* old)
{
    rs_line* info = line_of(tty, "rs_set_termios");
    if (!info)
        return;
    u32 cflag = tty->termios->c_cflag;
    // The line is reprogrammed only if a control flag or one of the five lowest input flag bits
    // has changed. Other changes do not disturb the UART.
    if (cflag == old->c_cflag && ((tty->termios->c_iflag ^ old->c_iflag) & 0x1f) == 0)
        return;
    rs_program_line(info, old);
    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        info->MCR &= ~(MCR_DTR | MCR_RTS);
        irq_guard off;
        serial_out(info, UART_MCR, (u8)info->MCR);
    }
    if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        info->MCR |= MCR_DTR;
        // RTS stays low if the reader is throttled under hardware flow control. rs_unthrottle
        // raises it later.
        if (!(cflag & CRTSCTS) || !tty_flag(tty, TTY_THROTTLED))
            info->MCR |= MCR_RTS;
        irq_guard off;
        serial_out(info, UART_MCR, (u8)info->MCR);
    }
    // With CRTSCTS off, rs_modem_status no longer looks at CTS and would not clear hw_stopped.
    // Output stopped by CTS at this moment would stay stopped, so it is released and restarted
    // here.
    if ((old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        tty->hw_stopped = 0;
        rs_start(tty);
    }
}

// Requests.

int rs_get_line_info(rs_line* info, rs_line_info* user)
{
    if (!user)
        return -EFAULT;
    rs_line_state* st = info->state;
    rs_line_info s;
    // The structure is cleared first, so that fields not set below and any padding do not carry
    // old stack contents to user space.
    memset(&s, 0, sizeof s);
    s.type = (int)st->type;
    s.line = (int)st->line;
    s.port = st->port;
    s.irq = (int)st->irq;
    s.flags = (int)st->flags;
    s.xmit_fifo_size = (int)st->xmit_fifo_size;
    s.custom_divisor = (int)st->custom_divisor;
    s.baud_base = (int)st->baud_base;
    s.close_delay = st->close_delay;
    s.io_type = (signed char)st->io_type;
    s.closing_wait = st->closing_wait;
    return copy_to_user(user, &s, sizeof s) ? -EFAULT : 0;
}

int rs_set_line_info(rs_line* info, rs_line_info* user)
{
    rs_line_info s;
    if (copy_from_user(&s, user, sizeof s))
        return -EFAULT;
    rs_line_state* st = info->state;
    rs_line_state old = *st;
    bool change_port = s.port != st->port;
    bool change_irq = (u32)s.irq != st->irq;

    // Without administrator rights, only the flags in ASYNC_USR_MASK and the custom divisor may
    // change. A request that alters a port, interrupt, type, base, delay, FIFO size or other flag
    // is refused before anything is stored.
    if (!admin()) {
        if (change_port || change_irq || (u32)s.baud_base != st->baud_base || (u32)s.type != st->type ||
            s.close_delay != st->close_delay || (u32)s.xmit_fifo_size != st->xmit_fifo_size ||
            (((u32)s.flags & ~ASYNC_USR_MASK) != (st->flags & ~ASYNC_USR_MASK)))
            return -EPERM;
        st->flags = (st->flags & ~ASYNC_USR_MASK) | ((u32)s.flags & ASYNC_USR_MASK);
        info->flags = (info->flags & ~ASYNC_USR_MASK) | ((u32)s.flags & ASYNC_USR_MASK);
        st->custom_divisor = (u32)s.custom_divisor;
    } else {
        if (s.irq < 0 || s.irq >= RS_NR_IRQS || s.baud_base < 9600 || s.type < PORT_UNKNOWN ||
            s.type > PORT_MAX || s.type == 5 || s.type == 9)
            return -EINVAL;
        if ((u32)s.type != st->type || s.xmit_fifo_size <= 0)
            s.xmit_fifo_size = 16;
        if (s.type) {
            for (int i = 0; i < NR_PORTS; i++)
                if (&rs_line_table[i] != st && rs_line_table[i].port == s.port && rs_line_table[i].type)
                    return -EADDRINUSE;
        }
        // The caller's own open counts as one, so a count above 1 means that another user would
        // lose the port beneath it.
        if ((change_port || change_irq) && st->count > 1)
            return -EBUSY;
        st->baud_base = (u32)s.baud_base;
        st->flags = (st->flags & ~ASYNC_FLAGS) | ((u32)s.flags & ASYNC_FLAGS);
        // The record keeps its own internal state bits, such as ASYNC_INITIALIZED, and takes the
        // rest from the new flags.
        info->flags = (info->flags & ASYNC_INTERNAL_FLAGS) | (st->flags & ~ASYNC_INTERNAL_FLAGS);
        st->custom_divisor = (u32)s.custom_divisor;
        st->close_delay = s.close_delay;
        st->closing_wait = s.closing_wait;
        if (info->tty)
            info->tty->low_latency = (info->flags & ASYNC_LOW_LATENCY) ? 1 : 0;
        info->xmit_fifo_size = st->xmit_fifo_size = (u32)s.xmit_fifo_size;

        // Only a region this request once claimed is given back.
        if (old.type && st->port && rs_region_held[line_index(info)]) {
            __release_region(&ioport_resource, st->port, 8);
            rs_region_held[line_index(info)] = false;
        }
        st->type = (u32)s.type;
        if (change_port || change_irq) {
            // The line is stopped while irq and port still have their old values, because
            // rs_line_stop uses them to unlink the line and to quiet the UART. The rs_line_start
            // at the end brings it up on the new ones.
            rs_line_stop(info);
            st->irq = (u32)s.irq;
            info->port = st->port = s.port;
        }
        if (st->type && st->port)
            rs_region_held[line_index(info)] = __request_region(&ioport_resource, st->port, 8, "serial(set)");
    }
    if (!st->port || !st->type)
        return 0;
    if (info->flags & ASYNC_INITIALIZED) {
        if ((old.flags & ASYNC_SPD_MASK) != (st->flags & ASYNC_SPD_MASK) ||
            old.custom_divisor != st->custom_divisor) {
            // No alternate speed for the custom divisor: 38400 must reach
            // the divisor choice as itself.
            if (info->tty)
                info->tty->alt_speed = rs_alt_speed(info->flags);
            rs_program_line(info, nullptr);
        }
        return 0;
    }
    return rs_line_start(info);
}

// The open-line record as user space may see it: the addresses of kernel
// memory inside it (records, the ring, the wait-queue links, the event
// task) are cleared unless the caller administers the system.
int rs_copy_line_record(rs_line* info, void* user)
{
    rs_line r = *info;
    if (!admin()) {
        r.state = nullptr;
        r.tty = nullptr;
        r.xmit_buf = nullptr;
        r.iomem_base = nullptr;
        r.tqueue = {};
        r.open_wait = r.close_wait = r.delta_msr_wait = {};
        r.next_port = r.prev_port = nullptr;
    }
    return copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}

int rs_get_lsr(rs_line* info, unsigned int* user)
{
    u8 status;
    {
        irq_guard off;
        status = serial_in(info, UART_LSR);
    }
    unsigned int result = (status & LSR_TEMT) ? TIOCSER_TEMT : 0;
    // The UART may be empty while characters still wait in the driver, so those count as unsent
    // too. Ring contents held back by stopped output do not count, as they will not go out for
    // now.
    if (info->x_char || (ring_used(info) > 0 && !output_stopped(info->tty)))
        result &= ~TIOCSER_TEMT;
    return put_user(result, user);
}

int rs_get_modem_lines(rs_line* info, unsigned int* user)
{
    u8 msr;
    {
        irq_guard off;
        msr = serial_in(info, UART_MSR);
    }
    // The output lines come from the driver's copy of MCR, and the input lines from the UART's
    // status read above.
    u32 mcr = info->MCR;
    unsigned int r = ((mcr & MCR_RTS) ? TIOCM_RTS : 0) | ((mcr & MCR_DTR) ? TIOCM_DTR : 0) |
                     ((mcr & MCR_OUT1) ? TIOCM_OUT1 : 0) | ((mcr & MCR_OUT2) ? TIOCM_OUT2 : 0) |
                     ((msr & MSR_DCD) ? TIOCM_CAR : 0) | ((msr & MSR_RI) ? TIOCM_RNG : 0) |
                     ((msr & MSR_DSR) ? TIOCM_DSR : 0) | ((msr & MSR_CTS) ? TIOCM_CTS : 0);
    return put_user(r, user);
}

u32 modem_word_to_mcr(unsigned int w)
{
    return ((w & TIOCM_RTS) ? MCR_RTS : 0) | ((w & TIOCM_DTR) ? MCR_DTR : 0) | ((w & TIOCM_OUT1) ? MCR_OUT1 : 0) |
           ((w & TIOCM_OUT2) ? MCR_OUT2 : 0) | ((w & TIOCM_LOOP) ? MCR_LOOP : 0);
}

int rs_set_modem_lines(rs_line* info, unsigned int cmd, unsigned int* user)
{
    unsigned int w;
    if (get_user(w, user))
        return -EFAULT;
    u32 bits = modem_word_to_mcr(w);
    switch (cmd) {
    case TIOCMBIS:
        info->MCR |= bits;
        break;
    case TIOCMBIC:
        info->MCR &= ~bits;
        break;
    case TIOCMSET:
        // TIOCMSET replaces all five bits that modem_word_to_mcr can produce, so a line missing
        // from the user's word is dropped, OUT2 included. TIOCMBIS and TIOCMBIC touch only the
        // bits named.
        info->MCR = (info->MCR & ~0x1fu) | bits;
        break;
    default:
        return -EINVAL;
    }
    irq_guard off;
    serial_out(info, UART_MCR, (u8)info->MCR);
    return 0;
}

// Copied with interrupts off, so that the counters all belong to the same moment.
rs_line_counters counters_snapshot(rs_line_state* st)
{
    irq_guard off;
    return st->icount;
}

// Sleeps until a line named in mask changes. If mask holds only TIOCM_CAR and CTS changes, no test
// matches, the new counters become the base and it sleeps again. A wake-up with none of the four
// counters changed, as rs_line_stop causes, returns -EIO.
int rs_wait_modem_change(rs_line* info, unsigned long mask)
{
    rs_line_state* st = info->state;
    rs_line_counters prev = counters_snapshot(st);
    for (;;) {
        interruptible_sleep_on(&info->delta_msr_wait);
        if (signal_pending(current))
            return -ERESTARTSYS;
        rs_line_counters now = counters_snapshot(st);
        if (now.rng == prev.rng && now.dsr == prev.dsr && now.dcd == prev.dcd && now.cts == prev.cts)
            return -EIO;
        if (((mask & TIOCM_RNG) && now.rng != prev.rng) || ((mask & TIOCM_DSR) && now.dsr != prev.dsr) ||
            ((mask & TIOCM_CAR) && now.dcd != prev.dcd) || ((mask & TIOCM_CTS) && now.cts != prev.cts))
            return 0;
        prev = now;
    }
}

int rs_get_counters(rs_line* info, serial_icounter_struct* user)
{
    rs_line_counters c = counters_snapshot(info->state);
    const u32 words[11] = {c.cts, c.dsr, c.rng, c.dcd, c.rx, c.tx, c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
    int* out = (int*)user;
    for (int i = 0; i < 11; i++)
        if (put_user((int)words[i], out + i))
            return -EFAULT;
    return 0;
}

int rs_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)
{
    rs_line* info = line_of(tty, "rs_ioctl");
    if (!info)
        return -ENODEV;
    // A line with TTY_IO_ERROR set may have no working UART, so requests that read or write its
    // registers are refused. The ones let through configure the line or work from the driver's own
    // records.
    if (cmd != TIOCGSERIAL && cmd != TIOCSSERIAL && cmd != TIOCSERCONFIG && cmd != TIOCSERGSTRUCT &&
        cmd != TIOCMIWAIT && cmd != TIOCGICOUNT && tty_flag(tty, TTY_IO_ERROR))
        return -EIO;
    switch (cmd) {
    case TIOCMGET:
        return rs_get_modem_lines(info, (unsigned int*)arg);
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
        return rs_set_modem_lines(info, cmd, (unsigned int*)arg);
    case TIOCGSERIAL:
        return rs_get_line_info(info, (rs_line_info*)arg);
    case TIOCSSERIAL:
        return rs_set_line_info(info, (rs_line_info*)arg);
    case TIOCSERGETLSR:
        return rs_get_lsr(info, (unsigned int*)arg);
    case TIOCSERGSTRUCT:
        return rs_copy_line_record(info, (void*)arg);
    case TIOCMIWAIT:
        return rs_wait_modem_change(info, arg);
    case TIOCGICOUNT:
        return rs_get_counters(info, (serial_icounter_struct*)arg);
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        printk("TIOCSER?WILD ioctl obsolete, ignored.\n");
        return 0;
    }
    // Tells the terminal layer that the driver does not know the request, so that it can be tried
    // elsewhere.
    return -ENOIOCTLCMD;
}

// The "serial" /proc text.

int line_info_text(char* buf, rs_line_state* st)
{
    int n = sprintf(buf, "%d: uart:%s port:%lX irq:%d", (int)st->line, "16550A", (unsigned long)st->port,
                    (int)st->irq);
    if (!st->port || !st->type)
        return n + sprintf(buf + n, "\n");
    rs_line* info = st->info;
    u8 msr, mcr;
    {
        irq_guard off;
        msr = *(volatile u8*)(st->port + UART_MSR);
        mcr = info ? (u8)info->MCR : *(volatile u8*)(st->port + UART_MCR);
    }
    char flags[40];
    // Each name is added with a leading bar, and printing starts at flags + 1 to skip the first
    // one: RTS and CTS print as "RTS|CTS". Clearing flags[1] too makes that an empty text when no
    // line is on. All six names need 23 bytes with the terminator.
    flags[0] = flags[1] = 0;
    if (mcr & MCR_RTS)
        strcat(flags, "|RTS");
    if (msr & MSR_CTS)
        strcat(flags, "|CTS");
    if (mcr & MCR_DTR)
        strcat(flags, "|DTR");
    if (msr & MSR_DSR)
        strcat(flags, "|DSR");
    if (msr & MSR_DCD)
        strcat(flags, "|CD");
    if (msr & MSR_RI)
        strcat(flags, "|RI");
    if (info && info->quot)
        n += sprintf(buf + n, " baud:%d", (int)(st->baud_base / info->quot));
    n += sprintf(buf + n, " tx:%d rx:%d", (int)st->icount.tx, (int)st->icount.rx);
    if (st->icount.frame)
        n += sprintf(buf + n, " fe:%d", (int)st->icount.frame);
    if (st->icount.parity)
        n += sprintf(buf + n, " pe:%d", (int)st->icount.parity);
    if (st->icount.brk)
        n += sprintf(buf + n, " brk:%d", (int)st->icount.brk);
    if (st->icount.overrun)
        n += sprintf(buf + n, " oe:%d", (int)st->icount.overrun);
    return n + sprintf(buf + n, " %s\n", flags + 1);
}

} // namespace

extern "C" {

// Serves a window of the text in the old /proc style: begin is the text offset of the first byte
// in page. For 150 bytes of text, an off of 100 and a count of 20, start points 100 bytes into the
// page and 20 is returned. An off at or past the end returns 0.
int rs_proc_read(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    int len = sprintf(page, "serinfo:1.0 driver:%s%s revision:%s\n", serial_version, "", serial_revdate);
    off_t begin = 0;
    int i;
    for (i = 0; i < NR_PORTS && len < 4000; i++) {
        len += line_info_text(page + len, &rs_line_table[i]);
        if (len + begin > off + count)
            goto done;
        // Text that ends before the requested offset is not wanted, so the page is used again from
        // its start and begin takes over its length.
        if (len + begin < off) {
            begin += len;
            len = 0;
        }
    }
    *eof = 1;
done:
    if (off >= len + begin)
        return 0;
    *start = page + (off - begin);
    return count < begin + len - off ? count : (int)(begin + len - off);
}

// Finds the interrupt by causing one: with probing active, it enables the UART's interrupts, sends
// a character and asks which number fired. The scratch record exists only because the register
// helpers take a line. The result is 0 when no single interrupt was found.
int rs_detect_irq(rs_line_state* st)
{
    rs_line scratch;
    memset(&scratch, 0, sizeof scratch);
    scratch.magic = SERIAL_MAGIC;
    scratch.state = st;
    scratch.port = st->port;
    scratch.flags = st->flags;
    scratch.io_type = st->io_type;
    scratch.iomem_base = st->iomem_base;
    scratch.iomem_reg_shift = st->iomem_reg_shift;
    rs_line* info = &scratch;

    (void)probe_irq_off(probe_irq_on());
    u8 save_mcr = serial_in(info, UART_MCR), save_ier = serial_in(info, UART_IER);
    serial_out(info, UART_MCR, MCR_OUT1 | MCR_OUT2);
    unsigned long cookie = probe_irq_on();
    serial_out(info, UART_MCR, 0);
    udelay(10);
    serial_out(info, UART_MCR, (st->flags & ASYNC_FOURPORT) ? MCR_DTR | MCR_RTS : MCR_DTR | MCR_RTS | MCR_OUT2);
    serial_out(info, UART_IER, 0x0f);
    (void)serial_in(info, UART_LSR);
    (void)serial_in(info, UART_RX);
    (void)serial_in(info, UART_IIR);
    (void)serial_in(info, UART_MSR);
    serial_out(info, UART_TX, 0xff);
    udelay(20);
    int irq = probe_irq_off(cookie);
    serial_out(info, UART_MCR, save_mcr);
    serial_out(info, UART_IER, save_ier);
    return irq > 0 ? irq : 0;
}

// Gives a port to the entry that already has its address, or else to an unused one, and returns
// the line number, or -1 if neither exists or the line is open. A baud_base of 0 keeps the entry's
// present value.
int register_serial(rs_line_info* req)
{
    unsigned long flags = local_irq_save();
    int i;
    for (i = 0; i < NR_PORTS; i++)
        if (rs_line_table[i].port == req->port)
            break;
    if (i == NR_PORTS) {
        for (i = 0; i < NR_PORTS; i++)
            if (rs_line_table[i].type == PORT_UNKNOWN && rs_line_table[i].count == 0)
                break;
    }
    if (i == NR_PORTS) {
        local_irq_restore(flags);
        return -1;
    }
    rs_line_state* st = &rs_line_table[i];
    if (st->count) {
        local_irq_restore(flags);
        printk("Couldn't configure serial #%d (port=%ld,irq=%d): device already open\n", i, (long)st->port,
               (int)st->irq);
        return -1;
    }
    st->irq = (u32)req->irq;
    st->port = req->port;
    st->flags = (u32)req->flags;
    st->io_type = req->io_type;
    st->iomem_base = (unsigned char*)(unsigned long)req->iomem_base;
    st->iomem_reg_shift = req->iomem_reg_shift;
    if (req->baud_base)
        st->baud_base = (u32)req->baud_base;
    // rs_get_line_record copies these fields only when it creates a record, so one left from an
    // earlier open has to be brought up to date here.
    if (rs_line* info = st->info) {
        info->port = st->port;
        info->flags = st->flags;
        info->io_type = st->io_type;
        info->iomem_base = st->iomem_base;
        info->iomem_reg_shift = st->iomem_reg_shift;
    }
    st->type = PORT_16550A;
    st->xmit_fifo_size = 16;
    local_irq_restore(flags);
    if (st->iomem_base)
        printk("<6>ttyS%02d at %s 0x%04lx (irq = %d) is a %s\n", (int)st->line, "iomem",
               (unsigned long)st->iomem_base, (int)st->irq, "16550A");
    else
        printk("<6>ttyS%02d at %s 0x%04lx (irq = %d) is a %s\n", (int)st->line, "port", (unsigned long)st->port,
               (int)st->irq, "16550A");
    return (int)st->line;
}

// Hangs up a terminal still on the line and marks the entry PORT_UNKNOWN. register_serial may then
// use the entry again once its count is 0, and until then an open yields a line with TTY_IO_ERROR
// set.
void unregister_serial(int line)
{
    if (line < 0 || line >= NR_PORTS)
        return;
    irq_guard off;
    rs_line_state* st = &rs_line_table[line];
    if (st->info && st->info->tty)
        tty_hangup(st->info->tty);
    st->type = PORT_UNKNOWN;
    printk("<6>tty%02d unloaded\n", line);
}

__init int serial_init(void)
{
    // The timer slot doubles as a claim: if it has a function already, another driver is using it,
    // and this one withdraws before changing anything.
    if (timer_table[RS_TIMER].function) {
        printk("RS_TIMER already set, another serial driver already loaded?\n");
        return -EBUSY;
    }
    init_bh(SERIAL_BH, rs_event_bh);
    timer_table[RS_TIMER].function = rs_timer;
    timer_table[RS_TIMER].expires = 0;
    memset(rs_irq_lines, 0, sizeof rs_irq_lines);
    memset(rs_irq_timeout, 0, sizeof rs_irq_timeout);

    printk("<6>%s version %s%s (%s)\n", serial_name, serial_version, "", serial_revdate);

    tty_driver& d = serial_driver;
    memset(&d, 0, sizeof d);
    d.magic = TTY_DRIVER_MAGIC;
    d.driver_name = "serial";
    d.name = "tts/%d";
    d.major = SERIAL_MAJOR;
    d.minor_start = SERIAL_MINOR_START;
    d.num = NR_PORTS;
    d.type = TTY_DRIVER_TYPE_SERIAL;
    d.subtype = SERIAL_DRIVER_NORMAL;
    d.init_termios = tty_std_termios;
    d.init_termios.c_cflag = 0xcbd; // 9600 bits/s, 8 bits, CREAD, HUPCL, CLOCAL
    d.flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_NO_DEVFS;
    d.refcount = &serial_refcount;
    d.table = serial_table;
    d.termios_table = serial_termios;
    d.termios_locked = serial_termios_locked;
    d.open = rs_open;
    d.close = rs_close;
    d.write = rs_write;
    d.put_char = rs_put_char;
    d.flush_chars = rs_flush_chars;
    d.write_room = rs_write_room;
    d.chars_in_buffer = rs_chars_in_buffer;
    d.ioctl = rs_ioctl;
    d.set_termios = rs_set_termios;
    d.throttle = rs_throttle;
    d.unthrottle = rs_unthrottle;
    d.stop = rs_stop;
    d.start = rs_start;
    d.hangup = rs_hangup;
    d.break_ctl = rs_break;
    d.flush_buffer = rs_flush_buffer;
    d.wait_until_sent = rs_wait_until_sent;
    d.send_xchar = rs_send_char;
    d.read_proc = rs_proc_read;

    // The copy shares the reference count and the terminal and settings tables, so "tts/0" and
    // "cua/0" are two names for the same line. The subtype is what is_callout tells them apart by.
    // Clearing read_proc leaves the /proc text to the first driver alone.
    callout_driver = serial_driver;
    callout_driver.name = "cua/%d";
    callout_driver.major = CALLOUT_MAJOR;
    callout_driver.subtype = SERIAL_DRIVER_CALLOUT;
    callout_driver.read_proc = nullptr;
    callout_driver.proc_entry = nullptr;

    if (tty_register_driver(&serial_driver))
        panic("Couldn't register serial driver\n");
    if (tty_register_driver(&callout_driver))
        panic("Couldn't register callout driver\n");

    for (int i = 0; i < NR_PORTS; i++) {
        rs_line_state* st = &rs_line_table[i];
        st->magic = SSTATE_MAGIC;
        st->line = (u32)i;
        st->type = PORT_16550A;
        st->xmit_fifo_size = 16;
        st->custom_divisor = 0;
        // Half a second of delay for waiting opens after a close, and below it up to 30 seconds
        // for the drain. TIOCSSERIAL can change both.
        st->close_delay = 5 * HZ / 10;
        st->closing_wait = 30 * HZ;
        st->callout_termios = callout_driver.init_termios;
        st->normal_termios = serial_driver.init_termios;
        memset(&st->icount, 0, sizeof st->icount);
    }
    for (int i = 0; i < NR_PORTS; i++) {
        rs_line_state* st = &rs_line_table[i];
        if (!st->type)
            continue;
        if ((st->flags & ASYNC_BOOT_AUTOCONF) && (st->flags & ASYNC_AUTO_IRQ) && st->port)
            st->irq = (u32)rs_detect_irq(st);
        printk("<6>ttyS%02d at 0x%04lx (irq = %d) is a %s\n", (int)st->line, (unsigned long)st->port, (int)st->irq,
               "16550A");
    }
    return 0;
}

} // extern "C"

EXPORT_SYMBOL(register_serial);
EXPORT_SYMBOL(unregister_serial);

__initcall(serial_init);
