// Virtual-console records and their screen buffers: creation, resizing,
// drawing-driver binding and the buffer primitives the output engine,
// selection and screen-memory devices are built on.
//
// The buffer is always the truth; the drawing driver is only called while
// the console is on the display (its display-front variable points at it).
#include <abi/errno.h>
#include <abi/termios.h>
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <tamro/vt.h>

extern "C" {
// A null slot in vc_table means the console does not exist. vc_switch_map is kept apart from the
// records so that a driver can be assigned to a number before its console is created;
// vc_bind_switch reads the slot later and uses default_console_switch where it is null.
vt_console* vc_table[MAX_NR_CONSOLES];
const console_switch* vc_switch_map[MAX_NR_CONSOLES];
const console_switch* default_console_switch;
// vc_bind_switch points the display_fg of a record here, so moving the display is one store that
// changes vc_visible for the old and the new console together. It goes null when the shown console
// is destroyed.
vt_console* display_front;
// Holds the cell hidden under the software cursor, 0 to 0xFFFF, or -1 while none is drawn. It is
// an int because every u16 value is a possible cell, which leaves no room for the marker in 16
// bits.
int soft_cursor_saved = -1;
int fg_console;
}

namespace {

// The one pointer mark of the system.
struct pointer_mark {
    // Null while no mark is drawn; otherwise the marked cell, whose content before masking is kept
    // in old so that it can be put back.
    u16* cell = nullptr;
    u16 old = 0;
    int x = 0, y = 0;
} mark;

inline u16* cells_at(unsigned long addr)
{
    return (u16*)addr;
}

void fill_cells(u16* p, u16 cell, unsigned count)
{
    while (count--)
        *p++ = cell;
}

// Cells take two bytes, so the byte distance from origin is halved first. With 80 columns, a
// pointer 330 bytes in is cell 165, which is column 5 here and row 2 in cursor_y_of. The pointer
// must not lie before origin.
inline int cursor_x_of(const vt_console* vc, const u16* p)
{
    return (int)((((unsigned long)p - vc->origin) / 2) % vc->columns);
}

inline int cursor_y_of(const vt_console* vc, const u16* p)
{
    return (int)((((unsigned long)p - vc->origin) / 2) / vc->columns);
}

// Sizes beyond this are refused before they can wrap the byte count.
constexpr unsigned long kMaxBufferBytes = KMALLOC_MAX_SIZE;

// The product is taken in 64 bits: 65535 x 65535 cells need about 8.6 billion bytes, which would
// wrap in 32. A zero in either dimension is refused too, so an accepted size has at least one
// cell.
bool size_fits(unsigned long rows, unsigned long columns)
{
    return rows && columns && rows <= 0xFFFF && columns <= 0xFFFF &&
           (unsigned long long)rows * columns * 2 <= kMaxBufferBytes;
}

vt_control* control_of(unsigned n)
{
    return vt_control_table[n];
}

// A number without a control record counts as being in text mode, so a missing record does not
// suppress drawing.
bool in_text_mode(unsigned n)
{
    vt_control* c = control_of(n);
    return !c || c->display_mode == KD_TEXT;
}

} // namespace

extern "C" {

bool vc_visible(const vt_console* vc)
{
    return *vc->display_fg == vc;
}

bool vc_is_allocated(unsigned int n)
{
    return n < MAX_NR_CONSOLES && vc_table[n];
}

// Attaches the record to its driver; vc_table[n] must already be filled. Fields that depend on the
// driver are cleared before con_init, so what they hold afterwards is this driver's answer and
// nothing left from the previous one.
void vc_bind_switch(unsigned int n, int first)
{
    vt_console* vc = vc_table[n];
    vc->sw = vc_switch_map[n] ? vc_switch_map[n] : default_console_switch;
    vc->number = (u16)n;
    vc->display_fg = &display_front;
    // A console rebound to another driver gives its map back first, so a
    // shared map never keeps a reference nobody holds.
    if (vc->unimap_loc == &vc->unimap_word && vc->unimap_word)
        unimap_detach(vc);
    // Back to the console's own empty map word before con_init runs, as the driver may redirect
    // unimap_loc to a map shared between consoles.
    vc->unimap_loc = &vc->unimap_word;
    vc->unimap_word = 0;
    vc->hi_font_mask = 0;
    vc->pointer_mask = 0;
    vc->can_do_colour = 0;
    vc->sw->con_init(vc, first);
    // A driver that set no mask gets a default: 0x7700 flips the three foreground and three
    // background colour bits, 0x0800 flips the bit that vc_make_attr uses for reverse on mono.
    if (!vc->pointer_mask)
        vc->pointer_mask = vc->can_do_colour ? 0x7700 : 0x0800;
    vc->s_pointer_mask = vc->pointer_mask;
    // Computed after con_init because the driver may have set or changed rows and columns there.
    vc->row_bytes = vc->columns * 2;
    vc->buf_bytes = vc->rows * vc->row_bytes;
}

// An existing console is a success and is left untouched, so callers such as vc_tty_open can call
// this on each open. On failure both table slots are null again.
int vc_create(unsigned int n)
{
    if (n >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_table[n])
        return 0;
    // Both records share one allocation, the control record directly behind the console record.
    // Freeing the console pointer therefore releases both, and the control pointer must never be
    // freed by itself.
    auto* block = (unsigned char*)kmalloc(sizeof(vt_console) + sizeof(vt_control), ALLOC_KERNEL);
    if (!block)
        return -ENOMEM;
    memset(block, 0, sizeof(vt_console) + sizeof(vt_control));
    vt_console* vc = (vt_console*)block;
    // The tables are filled before the console is ready because vc_bind_switch and vc_setup take
    // only the number and look the record up themselves.
    vc_table[n] = vc;
    vt_control_table[n] = (vt_control*)(block + sizeof(vt_console));
    vt_control_table[n]->number = n;
    vc_bind_switch(n, 1);
    if (!*vc->unimap_loc)
        (void)unimap_set_default(vc); // without a map glyphs fall back to the byte
    // The record was zeroed, so rows and columns come from the driver's con_init. If it left
    // either at 0, size_fits fails and creation ends with -ENOMEM.
    u16* buf = size_fits(vc->rows, vc->columns) ? (u16*)kmalloc(vc->buf_bytes, ALLOC_KERNEL)
                                                : nullptr;
    if (!buf) {
        if (vc->unimap_word)
            unimap_detach(vc);
        kfree(block);
        vc_table[n] = nullptr;
        vt_control_table[n] = nullptr;
        return -ENOMEM;
    }
    vc->screen_buf = buf;
    vc->kmalloced = 1;
    vc_setup(n, vc->rows, vc->columns, 1);
    return 0;
}

// Puts a console into its start state for a given size. screen_buf must already hold rows x
// columns cells, since nothing is allocated here and vc_reset_origin derives the buffer limits
// from that size.
void vc_setup(unsigned int n, unsigned int rows, unsigned int columns, int clear)
{
    vt_console* vc = vc_table[n];
    vc->columns = columns;
    vc->rows = rows;
    vc->row_bytes = columns * 2;
    vc->buf_bytes = rows * vc->row_bytes;
    vc_reset_origin(n);
    // vc_reset_origin placed pos according to the x and y still in the record; this moves it to
    // the first cell.
    vc->pos = vc->origin;
    vt_reset(n);
    // The palette is a flat run of 48 bytes, red, green and blue for each of the 16 colours;
    // colour 3 sits at bytes 9 to 11.
    for (int i = 0, k = 0; i < 16; i++) {
        vc->palette[k++] = (u8)default_red[i];
        vc->palette[k++] = (u8)default_grn[i];
        vc->palette[k++] = (u8)default_blu[i];
    }
    vc->def_colour = 0x07;
    vc->ul_colour = 0x0F;
    vc->half_colour = 0x08;
    init_waitqueue_head(&vt_control_table[n]->paste_wait);
    vc_reset(vc, clear);
}

// Does nothing for a number that is out of range or not allocated. The driver is released first,
// while the record and buffer it may still use exist.
void vc_destroy(unsigned int n)
{
    if (!vc_is_allocated(n))
        return;
    vt_console* vc = vc_table[n];
    vc->sw->con_deinit(vc);
    if (vc->unimap_loc == &vc->unimap_word && vc->unimap_word)
        unimap_detach(vc);
    // kmalloced tells whether the buffer came from kmalloc; any other buffer is not ours to free.
    if (vc->kmalloced)
        kfree(vc->screen_buf);
    // A record that comes back at the same address must not count as shown.
    if (*vc->display_fg == vc)
        *vc->display_fg = nullptr;
    // Console 0 keeps its memory and its control record; only its vc_table slot is cleared.
    if (n)
        kfree(vc);
    vc_table[n] = nullptr;
    if (n)
        vt_control_table[n] = nullptr;
}

// Works in two passes: the first allocates all new buffers, the second copies and switches over. A
// failed allocation thus frees what was gathered and returns with every console still at its old
// size.
int vc_resize(unsigned int rows, unsigned int columns, unsigned int first, unsigned int last)
{
    // Only a size left at 0 is taken from the foreground console, which
    // need not exist yet.
    if ((!rows || !columns) && !vc_is_allocated(fg_console))
        return -ENXIO;
    unsigned cc = columns ? columns : vc_table[fg_console]->columns;
    unsigned ll = rows ? rows : vc_table[fg_console]->rows;
    if (!size_fits(ll, cc))
        return -ENOMEM;
    unsigned sr = cc * 2;
    unsigned ss = sr * ll;
    if (last >= MAX_NR_CONSOLES)
        last = MAX_NR_CONSOLES - 1;

    // Indexed by console number; a null entry marks a console that the second pass must leave
    // alone.
    u16* newbuf[MAX_NR_CONSOLES] = {};
    bool any = false;
    for (unsigned n = first; n <= last; n++) {
        if (!vc_is_allocated(n) || vc_table[n]->buf_bytes == ss)
            continue;
        newbuf[n] = (u16*)kmalloc(ss, ALLOC_KERNEL);
        if (!newbuf[n]) {
            for (unsigned k = first; k < n; k++)
                if (newbuf[k])
                    kfree(newbuf[k]);
            return -ENOMEM;
        }
        any = true;
    }
    if (!any)
        return 0;

    for (unsigned n = first; n <= last; n++) {
        if (!newbuf[n])
            continue;
        vt_console* vc = vc_table[n];
        unsigned oll = vc->rows, occ = vc->columns, osr = vc->row_bytes;
        vc->rows = ll;
        vc->columns = cc;
        vc->row_bytes = sr;
        vc->buf_bytes = ss;
        // Only the columns that both sizes share are copied. Going from 80 to 132 columns copies
        // 160 bytes per row and fills the other 52 cells with blanks; going to 40 copies 80 bytes
        // and drops the rest.
        unsigned rlth = osr < sr ? osr : sr;
        unsigned long ol = vc->origin;
        // With fewer rows the top ones are dropped and the bottom ones kept: from 50 rows to 25,
        // copying starts at old row 25. This also keeps the copy within the new buffer.
        if (ll < oll)
            ol += (oll - ll) * osr;
        unsigned long old_end = vc->origin + oll * osr;
        unsigned long nl = (unsigned long)newbuf[n];
        unsigned long nend = nl + ss;
        // Brings erase_cell up to date before it is used for the padding below.
        vc_refresh_attr(n);
        while (ol < old_end) {
            memcpy((void*)nl, (void*)ol, rlth);
            fill_cells(cells_at(nl + rlth), vc->erase_cell, (sr - rlth) / 2);
            ol += osr;
            nl += sr;
        }
        // With more rows than before, the space below the copied text is blanked.
        if (nl < nend)
            fill_cells(cells_at(nl), vc->erase_cell, (nend - nl) / 2);
        // The old buffer can go only now, since origin may point into it and the loop above reads
        // from there.
        if (vc->kmalloced)
            kfree(vc->screen_buf);
        vc->screen_buf = newbuf[n];
        vc->kmalloced = 1;
        vc_reset_origin(n);
        vc->top = 0;
        vc->bottom = vc->rows;
        // Clamps a cursor that lies outside the new size and recomputes pos. The scroll region was
        // reset just before because in origin mode the clamp uses top and bottom.
        vc_move_cursor(n, (int)vc->x, (int)vc->y);
        vc_save_state(vc);

        tty_struct* tty = vc_tty_table[n];
        if (tty) {
            winsize ws = {};
            ws.ws_row = (u16)ll;
            ws.ws_col = (u16)cc;
            if ((ws.ws_row != tty->winsize.ws_row || ws.ws_col != tty->winsize.ws_col) &&
                tty->pgrp > 0)
                kill_pg(tty->pgrp, SIGWINCH, 1);
            tty->winsize = ws;
        }
        (void)occ;
        if (vc_visible(vc))
            vc_redraw(n, 0);
    }
    return 0;
}

// Cells keep their glyph and take the rest from the erase cell, so that
// attributes built for a mono driver never show as colours or back.
static void vc_sanitise_attributes(vt_console* vc)
{
    // The low byte is the glyph; with a 512-glyph font, bit 8 belongs to it as well. With a zero
    // mask and an erase cell of 0x0720, a cell 0x0F41 becomes 0x0741.
    u16 keep = 0xFF | vc->hi_font_mask;
    u16* p = cells_at(vc->origin);
    for (unsigned i = 0; i < vc->buf_bytes / 2; i++)
        p[i] = (p[i] & keep) | (vc->erase_cell & ~keep);
}

// Hands consoles first to last, counted from 0, to another driver. If con_startup returns null,
// nothing has been changed yet and the call has no effect.
void take_over_console(const console_switch* sw, int first, int last, int make_default)
{
    const char* desc = sw->con_startup();
    if (!desc)
        return;
    if (make_default)
        default_console_switch = sw;
    if (first < 0)
        first = 0;
    if (last >= MAX_NR_CONSOLES)
        last = MAX_NR_CONSOLES - 1;
    int handled = -1;
    for (int n = first; n <= last; n++) {
        // Recorded even when the console does not exist, so that a later vc_create binds it to
        // this driver.
        vc_switch_map[n] = sw;
        vt_console* vc = vc_table[n];
        if (!vc || !vc->sw)
            continue;
        handled = n;
        // The old driver saves the visible contents before con_deinit, while it is still bound to
        // the console.
        if (vc_visible(vc) && vc->sw->con_save_screen)
            vc->sw->con_save_screen(vc);
        unsigned old_colour = vc->can_do_colour;
        vc->sw->con_deinit(vc);
        vc_bind_switch(n, 0);
        // Attribute bytes are built differently for colour and mono, so they are rebuilt once the
        // new driver has set can_do_colour.
        vc_refresh_attr(n);
        if (old_colour != vc->can_do_colour)
            vc_sanitise_attributes(vc);
        if (vc_visible(vc))
            vc_redraw(n, 0);
    }
    printk("Console: switching ");
    if (!make_default)
        printk("consoles %d-%d ", first + 1, last + 1);
    if (handled >= 0) {
        vt_console* vc = vc_table[handled];
        printk("to %s %s %dx%d\n", vc->can_do_colour ? "colour" : "mono", desc,
               (int)vc->columns, (int)vc->rows);
    } else {
        printk("to %s\n", desc);
    }
}

// Clears only the assignments used by future binds; a console already bound keeps its sw pointer.
void give_up_console(const console_switch* sw)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_switch_map[i] == sw)
            vc_switch_map[i] = nullptr;
}

// Points origin at the driver's memory if the console is shown and con_set_origin accepts it,
// otherwise at the console's own buffer. All derived addresses follow, so this must run after a
// change of size, buffer or visibility.
void vc_reset_origin(unsigned int n)
{
    vt_console* vc = vc_table[n];
    if (!vc_visible(vc) || !vc->sw->con_set_origin || !vc->sw->con_set_origin(vc))
        vc->origin = (unsigned long)vc->screen_buf;
    vc->visible_origin = vc->origin;
    vc->scr_end = vc->origin + vc->buf_bytes;
    vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

// Moves rows t to b - 1 up by nr, with b exclusive, and blanks the rows opened at the bottom. When
// nr reaches the region height it is cut to one less: for rows 0 to 24, 30 becomes 24 and the last
// row moves to the top.
void vc_scroll_up(unsigned int n, unsigned int t, unsigned int b, int nr)
{
    vt_console* vc = vc_table[n];
    if (t + nr >= b)
        nr = (int)(b - t) - 1;
    if (b > vc->rows || t >= b || nr < 1)
        return;
    // A nonzero return means that the driver has moved the cells itself; otherwise the buffer is
    // moved here.
    if (vc_visible(vc) && vc->sw->con_scroll(vc, (int)t, (int)b, SM_UP, nr))
        return;
    u16* d = cells_at(vc->origin + vc->row_bytes * t);
    u16* s = cells_at(vc->origin + vc->row_bytes * (t + nr));
    memmove(d, s, (b - t - nr) * vc->row_bytes);
    fill_cells(d + (b - t - nr) * vc->columns, vc->erase_cell, nr * vc->columns);
}

void vc_scroll_down(unsigned int n, unsigned int t, unsigned int b, int nr)
{
    vt_console* vc = vc_table[n];
    if (t + nr >= b)
        nr = (int)(b - t) - 1;
    if (b > vc->rows || t >= b || nr < 1)
        return;
    if (vc_visible(vc) && vc->sw->con_scroll(vc, (int)t, (int)b, SM_DOWN, nr))
        return;
    u16* s = cells_at(vc->origin + vc->row_bytes * t);
    // Source and target overlap when nr is smaller than the number of rows kept, hence memmove and
    // not memcpy.
    memmove(s + nr * vc->columns, s, (b - t - nr) * vc->row_bytes);
    fill_cells(s, vc->erase_cell, nr * vc->columns);
}

// Draws count cells row by row, splitting each row into runs of equal attribute so that con_putcs
// gets a single attribute per call. The buffer is not changed and visibility is not tested, which
// is left to the caller.
void vc_draw_region(unsigned int n, const u16* first, int count)
{
    vt_console* vc = vc_table[n];
    const u16* p = first;
    int x, y;
    unsigned long next_row = 0;
    // A driver with con_getxy may keep rows out of sequence, so it supplies the position and the
    // address of the next row. Without it rows are contiguous and p simply runs on.
    if (vc->sw->con_getxy) {
        next_row = vc->sw->con_getxy(vc, (unsigned long)first, &x, &y);
    } else {
        x = cursor_x_of(vc, first);
        y = cursor_y_of(vc, first);
    }
    while (count) {
        const u16* start = p;
        int startx = x;
        u16 attrib = *p & 0xFF00;
        while (x < (int)vc->columns && count) {
            // The attribute changed: the run so far is sent and a new one starts at this cell.
            if (attrib != (*p & 0xFF00)) {
                if (p > start)
                    vc->sw->con_putcs(vc, start, (int)(p - start), y, startx);
                startx = x;
                start = p;
                attrib = *p & 0xFF00;
            }
            p++;
            x++;
            count--;
        }
        if (p > start)
            vc->sw->con_putcs(vc, start, (int)(p - start), y, startx);
        y++;
        x = 0;
        if (vc->sw->con_getxy) {
            p = (const u16*)next_row;
            next_row = vc->sw->con_getxy(vc, next_row, nullptr, nullptr);
        }
    }
}

// The cursor is taken off first, so that a software cursor's altered cell is not drawn as text,
// and is shown again over the new contents.
void vc_refresh_region(unsigned int n, const u16* first, int count)
{
    vt_console* vc = vc_table[n];
    if (!vc_visible(vc))
        return;
    vc_cursor_hide(n);
    vc_draw_region(n, first, count);
    vc_cursor_show(n);
}

// Builds the attribute byte, which is the high byte of a cell. A driver with its own
// con_build_attr decides alone. Intensity 0 selects half_colour, 2 toggles the bright bit and 1
// leaves the colour as it is.
u8 vc_make_attr(vt_console* vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse)
{
    if (vc->sw->con_build_attr)
        return vc->sw->con_build_attr(vc, colour, intensity, blink, underline, reverse);
    if (!vc->can_do_colour)
        return (u8)(intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
    u8 a = colour;
    if (underline)
        a = (a & 0xF0) | vc->ul_colour;
    else if (intensity == 0)
        a = (a & 0xF0) | vc->half_colour;
    // Swaps the foreground and background colours but leaves bits 3 and 7 in place: 0x07 becomes
    // 0x70, and 0x0F becomes 0x78.
    if (reverse)
        a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77);
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    // Bit 0 of the attribute is bit 8 of the cell, which a 512-glyph font needs for the glyph
    // number. The colours move up one bit, so 0x07 becomes 0x0E.
    if (vc->hi_font_mask == 0x100)
        a <<= 1;
    return a;
}

void vc_refresh_attr(unsigned int n)
{
    vt_console* vc = vc_table[n];
    vc->attr = vc_make_attr(vc, vc->colour, vc->intensity, vc->blink, vc->underline,
                            vc->reverse ^ vc->decscnm);
    // Blanks use normal intensity, no underline and only the screen-wide reverse, so erased areas
    // do not inherit those from the current text. Colour 0x07 gives the cell 0x0720.
    vc->erase_cell = (u16)((vc_make_attr(vc, vc->colour, 1, vc->blink, 0, vc->decscnm) << 8) | ' ');
}

// The offset counts cells, while con_screen_pos takes bytes. With viewed set, the address follows
// what the display shows, which can differ from origin.
u16* vc_cell_address(unsigned int n, int offset, int viewed)
{
    vt_console* vc = vc_table[n];
    if (!viewed)
        return cells_at(vc->origin + 2 * offset);
    if (vc->sw->con_screen_pos)
        return vc->sw->con_screen_pos(vc, 2 * offset);
    return cells_at(vc->visible_origin + 2 * offset);
}

// Offset and length are in bytes. Each built-in variant is its own inverse, so calling this twice
// on the same range restores the cells.
void vc_invert_cells(unsigned int n, int offset, int bytes, int viewed)
{
    vt_console* vc = vc_table[n];
    int count = bytes / 2;
    u16* p = vc_cell_address(n, offset / 2, viewed);
    if (vc->sw->con_invert_region) {
        vc->sw->con_invert_region(vc, p, count);
    } else {
        u16* q = p;
        int cnt = count;
        if (!vc->can_do_colour) {
            while (cnt--)
                *q++ ^= 0x0800;
        } else if (vc->hi_font_mask == 0x100) {
            for (; cnt--; q++) {
                // The same swap as below, one bit higher because bit 8 is part of the glyph:
                // 0x0E41 becomes 0xE041.
                u16 a = *q;
                *q = (u16)((a & 0x11FF) | ((a & 0xE000) >> 4) | ((a & 0x0E00) << 4));
            }
        } else {
            for (; cnt--; q++) {
                // Exchanges the two 3-bit colours and keeps glyph, bright bit and blink bit:
                // 0x0741 becomes 0x7041.
                u16 a = *q;
                *q = (u16)((a & 0x88FF) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            }
        }
    }
    if (vc_visible(vc))
        vc_draw_region(n, p, count);
}

// Moves the mark to a byte offset in the viewed screen, or removes it for -1. The old cell is
// restored first, so at most one cell is masked at a time.
void vc_mark_pointer(unsigned int n, int offset)
{
    vt_console* vc = vc_table[n];
    if (mark.cell) {
        *mark.cell = mark.old;
        if (vc_visible(vc))
            vc->sw->con_putc(vc, mark.old, mark.y, mark.x);
    }
    if (offset == -1) {
        mark.cell = nullptr;
        return;
    }
    mark.cell = vc_cell_address(n, offset / 2, 1);
    mark.old = *mark.cell;
    u16 marked = mark.old ^ vc->pointer_mask;
    *mark.cell = marked;
    if (vc_visible(vc)) {
        mark.x = (offset / 2) % (int)vc->columns;
        mark.y = (offset / 2) / (int)vc->columns;
        vc->sw->con_putc(vc, marked, mark.y, mark.x);
    }
}

// Blank cells are drawn with the erase attribute.
static void put_blanks(vt_console* vc, int x, unsigned count)
{
    u8 saved = vc->attr;
    vc->attr = (u8)(vc->erase_cell >> 8);
    while (count--)
        vc->sw->con_putc(vc, vc->erase_cell, (int)vc->y, x++);
    vc->attr = saved;
}

// Opens count blanks at the cursor and pushes the rest of the row right. At column 70 of 80, count
// 3 moves cells 70 to 76 to 73 to 79, and the last three are lost. A count past the row end is
// cut, leaving nothing to move.
void vc_insert_cells(unsigned int n, unsigned int count)
{
    vt_console* vc = vc_table[n];
    if (count > vc->columns - vc->x)
        count = vc->columns - vc->x;
    u16* p = cells_at(vc->pos);
    unsigned rest = vc->columns - vc->x - count;
    memmove(p + count, p, rest * 2);
    fill_cells(p, vc->erase_cell, count);
    vc->need_wrap = 0;
    if (vc_visible(vc)) {
        if (rest)
            vc->sw->con_bmove(vc, (int)vc->y, (int)vc->x, (int)vc->y, (int)(vc->x + count), 1,
                              (int)rest);
        put_blanks(vc, (int)vc->x, count);
    }
}

// The reverse of vc_insert_cells: at column 70 of 80, count 3 moves cells 73 to 79 to 70 to 76 and
// blanks 77 to 79.
void vc_delete_cells(unsigned int n, unsigned int count)
{
    vt_console* vc = vc_table[n];
    if (count > vc->columns - vc->x)
        count = vc->columns - vc->x;
    u16* p = cells_at(vc->pos);
    unsigned rest = vc->columns - vc->x - count;
    memmove(p, p + count, rest * 2);
    fill_cells(p + rest, vc->erase_cell, count);
    vc->need_wrap = 0;
    if (vc_visible(vc)) {
        if (rest)
            vc->sw->con_bmove(vc, (int)vc->y, (int)(vc->x + count), (int)vc->y, (int)vc->x, 1,
                              (int)rest);
        put_blanks(vc, (int)(vc->columns - count), count);
    }
}

static void vc_soft_cursor_draw(vt_console* vc)
{
    // Drawing over a cursor already present would save the altered cell as the original, so a
    // second call does nothing.
    if (!(vc->cursor_type & CUR_SW) || soft_cursor_saved != -1)
        return;
    u16* p = cells_at(vc->pos);
    u16 saved = *p;
    soft_cursor_saved = saved;
    u32 type = vc->cursor_type;
    // Bits 16 to 23 of cursor_type are set in the attribute, then bits 8 to 15 are toggled. With
    // only 0x7700 to toggle, 0x0741 becomes 0x7041.
    u16 i = (u16)(saved | ((type >> 8) & 0xFF00));
    i ^= (u16)(type & 0xFF00);
    // If the background came out unchanged it is flipped, and below, a foreground equal to the
    // background is flipped, so that the glyph stays readable.
    if ((type & CUR_ALWAYS_BG) && (saved & 0x7000) == (i & 0x7000))
        i ^= 0x7000;
    if ((type & CUR_INVERT_FG_BG) && (i & 0x0700) == ((i & 0x7000) >> 4))
        i ^= 0x0700;
    *p = i;
    if (vc_visible(vc))
        vc->sw->con_putc(vc, i, (int)vc->y, (int)vc->x);
}

// Must run before pos changes, because the saved cell is written back to wherever pos points now.
// A selection on this console is dropped as well.
void vc_cursor_hide(unsigned int n)
{
    vt_console* vc = vc_table[n];
    if ((int)n == selection_console)
        selection_clear();
    if (soft_cursor_saved != -1) {
        *cells_at(vc->pos) = (u16)soft_cursor_saved;
        if (vc_visible(vc))
            vc->sw->con_putc(vc, soft_cursor_saved, (int)vc->y, (int)vc->x);
        soft_cursor_saved = -1;
    }
    vc->sw->con_cursor(vc, CM_ERASE);
}

// Shows nothing unless n is the foreground console, the screen is not blanked and the console is
// in text mode. With deccm off it makes sure that the cursor is hidden.
void vc_cursor_show(unsigned int n)
{
    if ((int)n != fg_console || blanked_console || !in_text_mode(n))
        return;
    vt_console* vc = vc_table[n];
    if (vc->deccm) {
        if ((int)n == selection_console)
            selection_clear();
        vc_soft_cursor_draw(vc);
        if ((vc->cursor_type & CUR_SIZE_MASK) != CUR_NONE)
            vc->sw->con_cursor(vc, CM_DRAW);
    } else {
        vc_cursor_hide(n);
    }
}

// Repaints console n, and with switching set first makes it the foreground console. The
// non-switching callers here test vc_visible before calling.
void vc_redraw(unsigned int n, int switching)
{
    if (!vc_is_allocated(n))
        return;
    vt_console* vc = vc_table[n];
    bool skip = false;
    if (switching) {
        if (vc_is_allocated(fg_console))
            vc_cursor_hide(fg_console);
        if ((int)n != fg_console) {
            vt_console* old = *vc->display_fg;
            if (!old)
                old = vc_table[fg_console];
            *vc->display_fg = vc;
            fg_console = (int)n;
            // display_fg has already moved, so vc_reset_origin finds the old console hidden and
            // sends its origin back to its own buffer. The save comes before that, while origin
            // still has its old value.
            if (old && !vc_visible(old)) {
                if (old->sw->con_save_screen)
                    old->sw->con_save_screen(old);
                vc_reset_origin(old->number);
            }
            // The console was already on the display although fg_console named another one, so its
            // picture needs no repaint.
            if (old == vc)
                skip = true;
        }
    } else {
        vc_cursor_hide(n);
    }
    if (!skip) {
        vc_reset_origin(n);
        vc_load_palette(n);
        // A zero return from con_switch means that no drawing is needed; otherwise the whole
        // buffer is sent, 2000 cells for 80 x 25.
        if (vc->sw->con_switch(vc) && in_text_mode(n))
            vc_draw_region(n, cells_at(vc->origin), (int)(vc->buf_bytes / 2));
    }
    vc_cursor_show(n);
    if (switching) {
        tasklet_schedule(&keyboard_tasklet);
        kbd_compute_shift_state();
    }
}

// Takes absolute coordinates and clamps them to the screen, or to rows top to bottom - 1 in origin
// mode. It does not lift the cursor, so a drawn one has to be hidden first, as vc_put_cursor_xy
// does.
void vc_move_cursor(unsigned int n, int x, int y)
{
    vt_console* vc = vc_table[n];
    if (x < 0)
        x = 0;
    else if (x >= (int)vc->columns)
        x = (int)vc->columns - 1;
    int min_y = vc->decom ? (int)vc->top : 0;
    int max_y = vc->decom ? (int)vc->bottom : (int)vc->rows;
    if (y < min_y)
        y = min_y;
    else if (y >= max_y)
        y = max_y - 1;
    vc->x = (u32)x;
    vc->y = (u32)y;
    vc->pos = vc->origin + vc->y * vc->row_bytes + vc->x * 2;
    vc->need_wrap = 0;
}

// In origin mode y counts from the top of the scroll region: with top at 5, y 2 means row 7.
void vc_move_cursor_origin(unsigned int n, int x, int y)
{
    vt_console* vc = vc_table[n];
    vc_move_cursor(n, x, vc->decom ? y + (int)vc->top : y);
}

u16 vc_glyph_at(unsigned int n, int offset)
{
    vt_console* vc = vc_table[n];
    u16 c = *vc_cell_address(n, offset / 2, 1);
    u16 g = c & 0xFF;
    // The ninth glyph bit is returned as 0x100: with a mask of 0x100, the cell 0x0F41 yields glyph
    // 0x141.
    if (c & vc->hi_font_mask)
        g |= 0x100;
    return g;
}

u16 vc_read_cell(unsigned int n, const u16* address)
{
    vt_console* vc = vc_table[n];
    // The buffer holds the altered cell under a software cursor, so the saved original is returned
    // in its place.
    if ((unsigned long)address == vc->pos && soft_cursor_saved != -1)
        return (u16)soft_cursor_saved;
    return *address;
}

void vc_write_cell(unsigned int n, u16 value, u16* address)
{
    vt_console* vc = vc_table[n];
    *address = value;
    if ((unsigned long)address == vc->pos) {
        // The saved cell is outdated once its place is overwritten. Dropping it lets the cursor be
        // drawn again over the new value, which otherwise would be undone by the next
        // vc_cursor_hide.
        soft_cursor_saved = -1;
        vc_soft_cursor_draw(vc);
    }
}

void vc_get_cursor_xy(unsigned int n, unsigned char* xy)
{
    vt_console* vc = vc_table[n];
    xy[0] = (unsigned char)vc->x;
    xy[1] = (unsigned char)vc->y;
}

void vc_put_cursor_xy(unsigned int n, const unsigned char* xy)
{
    vc_cursor_hide(n);
    vc_move_cursor(n, xy[0], xy[1]);
    vc_cursor_show(n);
}

} // extern "C"
