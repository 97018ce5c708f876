// The virtual-console suite's fakes: memory from the host allocator, the
// recording drawing driver, and the parts of the console system that are
// not built yet, reduced to what the output engine records in them.
#include <cstdlib>
#include <cstring>
#include <map>

#include "vt_host.h"

#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>

// Keeps a picture of the display in vw, drawn by the recording driver, so that tests can look at
// what reached the screen. Console code calls the rec_ functions through recording_switch, and
// they and several other fakes leave counts and lists in vw. Memory goes through kmalloc and
// kfree, which track the live blocks. The picture has to be sized by a switch or by
// vw_reset_display before anything is drawn, because cells are indexed without a bounds check.
vt_world vw;

namespace {
// The task the tests run as. Its limit lets the host's stack addresses
// pass as user memory; the seam still faults the low pages.
task_struct vt_task;
// The constructor of this static object runs before main, so the current task is in place when the
// first test begins.
struct machine_at_start {
    machine_at_start()
    {
        vt_task.thread.addr_limit = KERNEL_ADDR_LIMIT;
        seam::current_task = &vt_task;
    }
} at_start;

// Blocks handed out by kmalloc and not yet freed. Only the keys matter; the bool is never read.
std::map<const void*, bool> allocations;

// The row stride is the width at the last reset, not the console's present width: with 10 columns,
// row 2 column 3 is index 23.
u16& shown(int y, int x)
{
    return vw.display[(size_t)y * vw.display_columns + x];
}

void rec_init(vt_console* vc, int first)
{
    vc->can_do_colour = 1;
    if (vw.hi_font)
        vc->hi_font_mask = 0x100;
    // Only a first init sets the size; a later one keeps the columns and rows the console has by
    // then.
    if (first) {
        vc->columns = (u32)vw.columns;
        vc->rows = (u32)vw.rows;
    }
}
void rec_deinit(vt_console*) {}
void rec_clear(vt_console* vc, int y, int x, int h, int w)
{
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++)
            shown(r, c) = vc->erase_cell;
}
void rec_putc(vt_console*, int cell, int y, int x)
{
    shown(y, x) = (u16)cell;
}
void rec_putcs(vt_console* vc, const u16* cells, int count, int y, int x)
{
    // Calls and cells are counted apart, so one run of ten cells can be told from ten runs of one.
    vw.putcs_calls++;
    vw.putcs_cells += count;
    for (int i = 0; i < count; i++) {
        // In the flat picture the cell after a row's last is the next row's first, so an overrun
        // would land there unnoticed. With 10 columns, x 8 and count 3, the third cell throws.
        if (x + i >= (int)vc->columns)
            throw seam::bug_stop{"putcs past the row end", 0};
        shown(y, x + i) = cells[i];
    }
}
void rec_cursor(vt_console*, int) {}
// Scrolls the picture as a display would and leaves the buffer to the core.
int rec_scroll(vt_console* vc, int t, int b, int dir, int n)
{
    int w = (int)vc->columns;
    if (dir == SM_UP) {
        // Rows t to b - 1 take part. Moving up copies from the top, so a row is read before it is
        // overwritten: t 0, b 6, n 2 copies row 2 to 0 and lastly 5 to 3, then erases 4 and 5.
        for (int r = t; r < b - n; r++)
            for (int c = 0; c < w; c++)
                shown(r, c) = shown(r + n, c);
        for (int r = b - n; r < b; r++)
            for (int c = 0; c < w; c++)
                shown(r, c) = vc->erase_cell;
    } else {
        // Moving down has to start at the bottom for the same reason: t 0, b 6, n 2 copies row 3
        // to 5 first and erases rows 0 and 1 last.
        for (int r = b - 1; r >= t + n; r--)
            for (int c = 0; c < w; c++)
                shown(r, c) = shown(r - n, c);
        for (int r = t; r < t + n; r++)
            for (int c = 0; c < w; c++)
                shown(r, c) = vc->erase_cell;
    }
    return 0;
}
void rec_bmove(vt_console*, int sy, int sx, int dy, int dx, int h, int w)
{
    // Source and destination may overlap, so the whole block is read before any cell is written.
    std::vector<u16> block;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            block.push_back(shown(sy + r, sx + c));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            shown(dy + r, dx + c) = block[(size_t)r * w + c];
}
int rec_switch(vt_console* vc)
{
    vw_reset_display(vc);
    return 1;
}
int rec_blank(vt_console*, int)
{
    return 0;
}
int rec_font_op(vt_console*, console_font_request*)
{
    return 0;
}
int rec_set_palette(vt_console*, const unsigned char*)
{
    vw.palette_loads++;
    return 0;
}
int rec_scrolldelta(vt_console*, int)
{
    return 0;
}
const char* rec_startup()
{
    return "recorder";
}
} // namespace

void vw_reset_display(const vt_console* vc)
{
    vw.display_columns = (int)vc->columns;
    // A filler other than erase_cell lets a cell nobody has drawn stand out from a cleared one.
    vw.display.assign((size_t)vc->columns * vc->rows, 0xDEAD);
}

const console_switch recording_switch = {
    rec_startup, rec_init, rec_deinit, rec_clear, rec_putc, rec_putcs, rec_cursor,
    rec_scroll, rec_bmove, rec_switch, rec_blank, rec_font_op, rec_set_palette, rec_scrolldelta,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

extern "C" {
softirq_state_record softirq_state;
tasklet_head tasklet_vec, tasklet_hi_vec;
unsigned int local_irq_count, local_bh_count;

void* kmalloc(unsigned long size, int)
{
    void* p = std::malloc(size);
    allocations[p] = true;
    vw.live_allocations++;
    return p;
}
void kfree(const void* p)
{
    if (!p)
        return;
    // erase returns the number of entries removed, so a foreign pointer or a second free gives 0
    // and throws before the count or the heap is touched.
    if (!allocations.erase(p))
        throw seam::bug_stop{"kfree of memory not from kmalloc", 0};
    vw.live_allocations--;
    std::free((void*)p);
}

void init_waitqueue_head(wait_queue_head* h)
{
    list_init(&h->task_list);
}
void __down(semaphore*)
{
    throw seam::bug_stop{"the transfer lock is never contended here", 0};
}
void __up(semaphore*) {}
void __sem_bad_magic(void*, void*)
{
    throw seam::bug_stop{"semaphore magic", 0};
}
int kill_pg(pid_t pgrp, int sig, int)
{
    // Other signals leave no record but still report success.
    if (sig == SIGWINCH)
        vw.signals.push_back(pgrp);
    return 0;
}

// The later console parts, reduced to what these tests look at.
vt_control* vt_control_table[MAX_NR_CONSOLES];
tty_struct* vc_tty_table[MAX_NR_CONSOLES];
kbd_state kbd_state_table[MAX_NR_CONSOLES];
// A real function instead of null, so a tasklet that does get run has something to call.
static void nop_tasklet(unsigned long) {}
tasklet keyboard_tasklet = {nullptr, 0, 0, nop_tasklet, 0};
tasklet vc_tasklet = {nullptr, 0, 0, nop_tasklet, 0};
task_queue vc_work_queue;
int requested_console = -1;
int blanked_console;
long blank_interval = 60000;
long powerdown_interval;
int selection_console = -1;
// Entry i of the three tables together makes colour i: entry 3 is red 0xAA, green 0x55, blue 0.
int default_red[16] = {0, 0xAA, 0, 0xAA, 0, 0xAA, 0, 0xAA, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF};
int default_grn[16] = {0, 0, 0xAA, 0x55, 0, 0, 0xAA, 0xAA, 0x55, 0x55, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF};
int default_blu[16] = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};

void vt_reset(unsigned int n)
{
    vt_control_table[n]->display_mode = KD_TEXT;
}
void vc_load_palette(unsigned int n)
{
    vc_table[n]->sw->con_set_palette(vc_table[n], color_table);
}
void vc_reset_palette(unsigned int n)
{
    vt_console* vc = vc_table[n];
    // Colour i takes bytes 3i to 3i + 2, so colour 3 fills 9, 10 and 11. The load comes after the
    // loop so that the driver is called once, with the console's palette complete.
    for (int i = 0, k = 0; i < 16; i++) {
        vc->palette[k++] = (u8)default_red[i];
        vc->palette[k++] = (u8)default_grn[i];
        vc->palette[k++] = (u8)default_blu[i];
    }
    vc_load_palette(n);
}
void kbd_set_led_state(kbd_state* state, int leds)
{
    // Any bit above the low three gives mode 0: leds 7 gives 1, leds 8 gives 0. The bits
    // themselves are not stored.
    state->led_mode = (leds & ~7) ? 0 : 1;
}
void kbd_compute_shift_state(void) {}
static void record_bell(unsigned int pitch, unsigned int ticks)
{
    vw.bells.push_back({pitch, ticks});
}
void (*vt_sound_hook)(unsigned int, unsigned int) = record_bell;
void vc_poke_blank_timer(void) {}
void selection_clear(void) {}
}
