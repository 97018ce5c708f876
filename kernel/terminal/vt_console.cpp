// Console work that does not run in a writer's context: the console
// tasklet (replies, switch requests, blank-timer pokes, view shifts), the
// screen blanker on static timer 0, the kernel-log console "tty", and the
// three start-up steps of the virtual consoles.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <tamro/mm.h>
#include <tamro/chardevs.h>
#include <tamro/console.h>
#include <tamro/init.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/tty.h>
#include <asm/uaccess.h>
#include <tamro/vt.h>

namespace {

constexpr int kBlankTimer = 0; // slot of the old timer table

void console_deferred_work(unsigned long);

// Bit 0: a log write is in progress, so a message printed from inside
// the console code does not come back into it.
unsigned long log_printing;

inline vt_control* control_of(int n)
{
    return vt_control_table[n];
}

// The control block must exist, so callers test vc_is_allocated first or already work on a live
// console.
inline bool text_mode(int n)
{
    return control_of(n)->display_mode == KD_TEXT;
}

void blank_timer_set(void (*fn)(void))
{
    timer_table[kBlankTimer].function = fn;
}

// The expiry time goes in before the active bit, so the slot is not live with an old deadline.
void blank_timer_arm(unsigned long when)
{
    timer_table[kBlankTimer].expires = when;
    timer_active |= 1UL << kBlankTimer;
}

void blank_timer_stop()
{
    timer_active &= ~(1UL << kBlankTimer);
}

void vc_blank_timeout()
{
    vc_blank(0);
}

// Takes the display down the rest of the way after vc_blank. That function already sent
// powerdown_mode + 1 for a non-zero mode, so modes 1 and 2 go on from 2 or 3 to 4, while mode 3
// has already sent 4 and needs nothing more.
void vc_power_down_step()
{
    vt_console* vc = vc_table[fg_console];
    switch (powerdown_mode) {
    case 0: vc->sw->con_blank(vc, 2); break;
    case 1:
    case 2: vc->sw->con_blank(vc, 4); break;
    default: break;
    }
}

// The second blanking stage, armed by vc_blank when powerdown_interval is set. It leaves
// vc_unblank as the handler with the timer stopped, so the next poke brings the screen back.
void vc_powerdown_timeout()
{
    blank_timer_set(vc_unblank);
    blank_timer_stop();
    if (vc_is_allocated(fg_console))
        vc_power_down_step();
}

void carriage_return(vt_console* vc)
{
    // pos is a byte address and a cell takes two bytes, so column 5 means stepping back 10 bytes.
    vc->pos -= vc->x * 2;
    vc->x = 0;
    vc->need_wrap = 0;
}

} // namespace

extern "C" {

int previous_console;
// -1 means no request. There is one slot, so a later request replaces one that the tasklet has not
// yet handled.
int requested_console = -1;
int poke_request;
// Lines still to scroll the view: negative is back, positive is forward. Requests add up until the
// tasklet runs.
int pending_view_shift;
task_queue vc_work_queue;
// Disabled until the consoles are set up.
tasklet vc_tasklet = {nullptr, 0, 1, console_deferred_work, 0};
// 0 while the screen is lit, otherwise the blanked console's number plus one, so console 0 can be
// told from "not blanked".
int blanked_console;
// In timer ticks; 0 turns automatic blanking off.
long blank_interval = 10 * 60 * HZ;
long powerdown_interval;
int powerdown_mode;
// Called with 1 after blanking, where a non-zero result skips the power-down step, and with 0 when
// unblanking, where the result is ignored.
int (*console_blank_hook)(int);
int vc_log_ready;
// 0 sends the log to the foreground console, otherwise this is the target's number plus one.
int log_console;

void vc_view_back(int lines)
{
    // A count of 0 means half a screen: 12 lines on a console of 25 rows.
    if (!lines && vc_is_allocated(fg_console))
        lines = (int)vc_table[fg_console]->rows / 2;
    pending_view_shift -= lines;
    tasklet_schedule(&vc_tasklet);
}

void vc_view_forward(int lines)
{
    if (!lines && vc_is_allocated(fg_console))
        lines = (int)vc_table[fg_console]->rows / 2;
    pending_view_shift += lines;
    tasklet_schedule(&vc_tasklet);
}

// Does nothing when already blanked. Entering graphics saves the text and hands the display over
// without touching the timer; ordinary blanking also chooses what the timer does next.
void vc_blank(int entering_graphics)
{
    if (blanked_console || !vc_is_allocated(fg_console))
        return;
    vt_console* vc = vc_table[fg_console];
    if (entering_graphics) {
        vc_cursor_hide(fg_console);
        if (vc->sw->con_save_screen)
            vc->sw->con_save_screen(vc);
        vc->sw->con_blank(vc, -1);
        blanked_console = fg_console + 1;
        vc_reset_origin(fg_console);
        return;
    }
    if (!text_mode(fg_console)) {
        blanked_console = fg_console + 1; // graphics is never blanked
        return;
    }
    vc_cursor_hide(fg_console);
    // With a power-down interval the timer runs the second stage next. Without one it stays
    // stopped, with vc_unblank ready for vc_poke_blank_timer to arm.
    if (powerdown_interval) {
        blank_timer_set(vc_powerdown_timeout);
        blank_timer_arm(jiffies + powerdown_interval);
    } else {
        blank_timer_stop();
        blank_timer_set(vc_unblank);
    }
    if (vc->sw->con_save_screen)
        vc->sw->con_save_screen(vc);
    int r = vc->sw->con_blank(vc, 1);
    blanked_console = fg_console + 1;
    if (r)
        vc_reset_origin(fg_console);
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (powerdown_mode)
        vc->sw->con_blank(vc, powerdown_mode + 1);
}

void vc_unblank(void)
{
    if (!blanked_console)
        return;
    if (!vc_is_allocated(fg_console)) {
        printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    // Blanking left another handler in the slot, so the normal one is put back before the timer is
    // armed.
    blank_timer_set(vc_blank_timeout);
    if (blank_interval)
        blank_timer_arm(jiffies + blank_interval);
    blanked_console = 0;
    if (console_blank_hook)
        (void)console_blank_hook(0);
    vt_console* vc = vc_table[fg_console];
    // A non-zero result means that the contents must be drawn again from the console's buffer.
    if (vc->sw->con_blank(vc, 0))
        vc_redraw(fg_console, 0);
    vc_cursor_show(fg_console);
}

void vc_poke_blank_timer(void)
{
    blank_timer_stop();
    // A foreground console in graphics mode leaves the timer stopped, so it does not time out.
    if (vc_is_allocated(fg_console) && !text_mode(fg_console))
        return;
    // On a blanked screen the timer is set to expire at once, so vc_unblank runs from the timer
    // and not inside the caller. On a lit screen only the deadline moves.
    if (blanked_console) {
        blank_timer_set(vc_unblank);
        blank_timer_arm(jiffies);
    } else if (blank_interval) {
        blank_timer_arm(jiffies + blank_interval);
    }
}

void vc_set_powerdown_mode(const unsigned char* user_arg)
{
    unsigned char mode = 0;
    // The mode is the second byte of the user's argument. If it can't be read the old mode stays;
    // values above 3 become 0.
    if (get_user(mode, user_arg + 1))
        return;
    powerdown_mode = mode > 3 ? 0 : mode;
}

// Writes characters straight into the console's buffer and collects them in a run, which goes to
// the driver in one call. vc->x moves only when the run is flushed, while pos and column advance
// with each character.
void vc_log_write(console*, const char* text, unsigned count)
{
    irq_guard guard; // the console lock
    if (!vc_log_ready || (log_printing & 1))
        return;
    log_printing |= 1;
    int n = fg_console;
    // A chosen log console that is not allocated falls back to the foreground one.
    if (log_console && vc_is_allocated((unsigned)log_console - 1))
        n = log_console - 1;
    if (vc_is_allocated(n) && text_mode(n)) {
        vt_console* vc = vc_table[n];
        u16 column = (u16)vc->x;
        if (n == fg_console)
            vc_cursor_hide(n);
        u16* start = (u16*)vc->pos;
        int run = 0;
        auto flush_run = [&] {
            if (!run)
                return;
            // A console that is not on display only has its buffer updated.
            if (vc_visible(vc))
                vc->sw->con_putcs(vc, start, run, (int)vc->y, (int)vc->x);
            // At the right edge the cursor stays on the last column. With 80 columns, two
            // characters from column 78 give 78 + 2 = 80, and the pending wrap brings x back to
            // 79, which matches pos.
            vc->x += run;
            if (vc->need_wrap)
                vc->x--;
            run = 0;
        };
        while (count--) {
            unsigned char c = (unsigned char)*text++;
            // These characters, or a pending wrap, move the cursor, so the run is flushed first to
            // bring vc->x up to date.
            if (c == 10 || c == 13 || c == 8 || vc->need_wrap) {
                flush_run();
                if (c == 8) {
                    if (vc->x > 0) {
                        vc->pos -= 2;
                        vc->x--;
                        vc->need_wrap = 0;
                    }
                    start = (u16*)vc->pos;
                    column = (u16)vc->x;
                    continue;
                }
                // A line feed also returns to column 0, while a carriage return stays on its line.
                // An ordinary character that met a pending wrap falls through and is stored at the
                // start of the new line.
                if (c != 13)
                    vc_line_feed(vc);
                carriage_return(vc);
                start = (u16*)vc->pos;
                column = (u16)vc->x;
                if (c == 10 || c == 13)
                    continue;
            }
            *(u16*)vc->pos = (u16)((vc->attr << 8) + c);
            run++;
            // The wrap is put off until another character arrives, so filling the last column does
            // not scroll by itself.
            if (column == vc->columns - 1) {
                vc->need_wrap = 1;
                continue;
            }
            vc->pos += 2;
            column++;
        }
        flush_run();
        if (vc->x == vc->columns) {
            vc->x = vc->columns - 1;
            vc->need_wrap = 1;
        }
        vc_cursor_show(n);
        // Log output counts as activity: it restarts the timeout or wakes a blanked screen.
        vc_poke_blank_timer();
    }
    log_printing &= ~1UL;
}

kdev_t vc_log_device(console* c)
{
    return MKDEV(VC_MAJOR, c->index > 0 ? c->index : fg_console + 1);
}

static int vc_log_wait_key(console*)
{
    return kbd_wait_for_keypress();
}

static void vc_log_unblank(console*)
{
    vc_unblank();
}

console vc_log_console = {
    "tty", vc_log_write, nullptr, vc_log_device, vc_log_wait_key, vc_log_unblank, nullptr,
    CON_PRINTBUFFER, -1, 0, nullptr,
};

// Console 0 comes from boot memory: the general allocator does not exist
// yet when the first messages should reach the screen.
__init void vc_boot_init(void)
{
    const char* desc = default_console_switch ? default_console_switch->con_startup() : nullptr;
    // Without a working display driver the log stays off and the tasklet stays disabled.
    if (!desc) {
        fg_console = 0;
        return;
    }
    vc_tty_driver_setup();
    if (tty_register_driver(&vc_tty_driver))
        panic("Couldn't register console driver\n");

    blank_timer_set(vc_blank_timeout);
    timer_table[kBlankTimer].expires = 0;
    if (blank_interval)
        blank_timer_arm(jiffies + blank_interval);

    auto* vc = (vt_console*)alloc_bootmem(sizeof(vt_console), 32, 0);
    auto* ctl = (vt_control*)alloc_bootmem(sizeof(vt_control), 32, 0);
    memset(vc, 0, sizeof *vc);
    memset(ctl, 0, sizeof *ctl);
    vc_table[0] = vc;
    vt_control_table[0] = ctl;
    // The control structure was just zeroed, so this call must supply the buf_bytes used for the
    // buffer allocation that follows.
    vc_bind_switch(0, 1);
    vc->screen_buf = (u16*)alloc_bootmem(vc->buf_bytes, 32, 0);
    // Marks the buffer as not coming from kmalloc, so it must not be given to kfree.
    vc->kmalloced = 0;
    vc_setup(0, vc->rows, vc->columns, vc->sw->con_save_screen ? 0 : 1);

    fg_console = 0;
    display_front = vc;
    vc_reset_origin(0);
    if (vc->sw->con_save_screen)
        vc->sw->con_save_screen(vc);
    vc_move_cursor(0, (int)vc->x, (int)vc->y);
    vc_erase_display(vc, 0);
    vc_redraw(0, 0);

    printk("Console: %s %s %dx%d", vc->can_do_colour ? "colour" : "mono", desc, (int)vc->columns,
           (int)vc->rows);
    // Must be set before registration: CON_PRINTBUFFER makes register_console replay earlier
    // messages, and vc_log_write drops everything while this is 0.
    vc_log_ready = 1;
    printk("\n");
    register_console(&vc_log_console);
    // The tasklet was created disabled. Scheduling it now handles requests made before this point.
    tasklet_enable(&vc_tasklet);
    tasklet_schedule(&vc_tasklet);
}

void vc_register_device_names(void)
{
    for (int i = 0; i < vc_tty_driver.num; i++)
        tty_register_devfs(&vc_tty_driver, 0, (unsigned)(vc_tty_driver.minor_start + i));
}

void console_unimaps_init(void)
{
    // Only consoles whose map pointer still leads to null get the default, so an existing map is
    // kept.
    for (unsigned n = 0; n < MAX_NR_CONSOLES; n++)
        if (vc_is_allocated(n) && !*vc_table[n]->unimap_loc)
            (void)unimap_set_default(vc_table[n]);
}

} // extern "C"

namespace {

void console_deferred_work(unsigned long)
{
    // The pushes run with interrupts on: the discipline they feed may
    // write back into the console.
    run_task_queue(&vc_work_queue);

    irq_guard guard;
    if (requested_console >= 0) {
        // An unallocated target is ignored, and vt_change_console may refuse as well. The request
        // is cleared either way and is not retried.
        if (requested_console != fg_console && vc_is_allocated((unsigned)requested_console)) {
            vc_cursor_hide(fg_console);
            vt_change_console(requested_console);
        }
        requested_console = -1;
    }
    if (poke_request) {
        poke_request = 0;
        vc_poke_blank_timer();
    }
    if (pending_view_shift) {
        // The selection is dropped before the view moves; in graphics mode the collected shift is
        // thrown away.
        selection_clear();
        if (vc_is_allocated(fg_console) && text_mode(fg_console)) {
            vt_console* vc = vc_table[fg_console];
            vc->sw->con_scrolldelta(vc, pending_view_shift);
        }
        pending_view_shift = 0;
    }
}

} // namespace
