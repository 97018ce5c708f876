// Console output: UTF-8 decoding and byte translation to glyphs, cells
// written into the screen buffer and drawn in runs, and the VT102-like
// control and escape-sequence engine with its replies.
//
// The parser state lives in the console record, so a sequence may arrive
// split over any number of writes.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <tamro/ctype.h>
#include <tamro/kernel.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <tamro/vt.h>

extern "C" {
// Swaps bit 0 and bit 2 of the colour number, because escape sequences count red as 1 and blue as
// 4 while the attribute byte has them the other way round. Red, 1, becomes 4; bright red, 9,
// becomes 12.
const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
// Shared with the screen-memory devices.
semaphore vc_transfer_lock = SEMAPHORE_INIT(vc_transfer_lock, 1);
// vc_write fills this from user memory while holding vc_transfer_lock, then hands it to
// write_chunk.
unsigned char vc_transfer_buffer[VC_TRANSFER_SIZE];
}

namespace {

// Set after the first warning in vc_write, so repeated writes to an unallocated console do not
// flood the log.
bool unallocated_warned;

// Bit n set: code n is a control, not a glyph.
constexpr u32 kCtrlMap = 0x0D00FF81;
// Used while disp_ctrl is set. Codes 7, 9, 11, 24 and 26 lose their bit and can be drawn as
// glyphs; 0, 8, 10, 12 to 15 and 27 stay controls.
constexpr u32 kCtrlMapDisplay = 0x0800F501;

inline unsigned num(const vt_console* vc)
{
    return vc->number;
}

inline kbd_state& kbd_of(const vt_console* vc)
{
    return kbd_state_table[vc->number];
}

// Positions and counts from parameters, bounded so that arithmetic on
// them never wraps; the cursor clamps to the screen anyway.
inline int bounded(u32 v)
{
    return v > 0xFFFF ? 0xFFFF : (int)v;
}

// Parameters are cleared to 0 before parsing, so an omitted count and an explicit 0 look the same,
// and both mean 1.
inline int at_least_one(u32 v)
{
    return v ? bounded(v) : 1;
}

// pos, origin and scr_end are byte addresses and a cell takes two bytes, hence the factors of 2
// throughout.
inline u16* cells(unsigned long addr)
{
    return (u16*)addr;
}

void fill(u16* p, u16 cell, unsigned count)
{
    while (count--)
        *p++ = cell;
}

// x and pos describe the same place and have to change together. Dropping need_wrap makes the next
// glyph land in column 0 of this row instead of the next one.
void carriage_return(vt_console* vc)
{
    vc->pos -= vc->x * 2;
    vc->x = 0;
    vc->need_wrap = 0;
}

// Moves without erasing, and stops at column 0 rather than going up to the previous row.
void backspace(vt_console* vc)
{
    if (vc->x) {
        vc->pos -= 2;
        vc->x--;
        vc->need_wrap = 0;
    }
}

// One bit per column, 32 to a word: column 40 is bit 8 of word 1. Columns from VC_TAB_COLUMNS on
// have no stops.
bool tab_stop_at(const vt_console* vc, u32 x)
{
    return x < VC_TAB_COLUMNS && (vc->tab_stop[x >> 5] & (1u << (x & 31)));
}

// Takes pos back to column 0, steps x to the next stop, then adds the new offset. From column 3
// with a stop at 8, pos goes back 6 bytes and forward 16. With no stop left, the cursor ends in
// the last column.
void tab(vt_console* vc)
{
    vc->pos -= vc->x * 2;
    while (vc->x < vc->columns - 1) {
        vc->x++;
        if (tab_stop_at(vc, vc->x))
            break;
    }
    vc->pos += vc->x * 2;
}

// translate is derived from charset and the two G slots. Call this after changing the slot in use,
// or output keeps going through the old map.
void select_translation(vt_console* vc)
{
    vc->translate = charmap_select(vc->charset ? vc->G1_charset : vc->G0_charset, vc);
}

} // namespace

// Changes the separate fields but not the attribute built from them, so the caller must follow
// with vc_refresh_attr. Intensity runs 0 for dim, 1 for normal, 2 for bold.
void vc_default_rendition(vt_console* vc)
{
    vc->intensity = 1;
    vc->underline = 0;
    vc->reverse = 0;
    vc->blink = 0;
    vc->colour = vc->def_colour;
}


void vc_select_rendition(vt_console* vc)
{
    // The bound is inclusive because npar is the index of the last parameter. A bare ESC [ m
    // therefore still handles par[0], which is 0, and resets. With 0;1;31 the order matters:
    // reset, then bold, then red in the low four bits.
    for (u32 i = 0; i <= vc->npar; i++) {
        u32 p = vc->par[i];
        switch (p) {
        case 0: vc_default_rendition(vc); break;
        case 1: vc->intensity = 2; break;
        case 2: vc->intensity = 0; break;
        case 4: vc->underline = 1; break;
        case 5: vc->blink = 1; break;
        case 7: vc->reverse = 1; break;
        case 10:
            select_translation(vc);
            vc->disp_ctrl = 0;
            vc->toggle_meta = 0;
            break;
        // Both codes switch to map 2 and show most control codes as glyphs. Code 12 also sets
        // toggle_meta, which makes write_chunk set the high bit of a byte before translating it.
        case 11:
        case 12:
            vc->translate = charmap_select(2, vc);
            vc->disp_ctrl = 1;
            vc->toggle_meta = p == 12;
            break;
        case 21:
        case 22: vc->intensity = 1; break;
        case 24: vc->underline = 0; break;
        case 25: vc->blink = 0; break;
        case 27: vc->reverse = 0; break;
        // 38 and 39 both restore the default foreground and keep the background; they differ in
        // turning underline on or off.
        case 38:
            vc->colour = (vc->def_colour & 0x0F) | (vc->colour & 0xF0);
            vc->underline = 1;
            break;
        case 39:
            vc->colour = (vc->def_colour & 0x0F) | (vc->colour & 0xF0);
            vc->underline = 0;
            break;
        case 49: vc->colour = (vc->def_colour & 0xF0) | (vc->colour & 0x0F); break;
        default:
            // Foreground sits in the low four bits of colour and background in the high four. 41
            // gives color_table[1] = 4, stored as 0x40.
            if (p >= 30 && p <= 37)
                vc->colour = color_table[p - 30] | (vc->colour & 0xF0);
            else if (p >= 40 && p <= 47)
                vc->colour = (color_table[p - 40] << 4) | (vc->colour & 0x0F);
            break;
        }
    }
    // One refresh after the loop covers all the parameters.
    vc_refresh_attr(num(vc));
}

namespace {

void set_kbd_flag(vt_console* vc, u32 flag, bool on)
{
    kbd_state& k = kbd_of(vc);
    k.mode_flags = on ? (k.mode_flags | flag) : (k.mode_flags & ~flag);
}

} // namespace

// Runs for final bytes h (on) and l (off). The ques flag chooses between two separate number
// spaces, so 3 means one thing after '?' and another without it. Unknown numbers are skipped and
// the rest of the list still applies.
void vc_set_modes(vt_console* vc, bool on)
{
    for (u32 i = 0; i <= vc->npar; i++) {
        u32 m = vc->par[i];
        if (vc->ques) {
            switch (m) {
            case 1: set_kbd_flag(vc, VC_KBD_CURSOR_KEYS, on); break;
            case 3: vc->deccolm = on; break;
            case 5:
                // Inverting the cells is a toggle, so setting a mode that is already set must do
                // nothing, or the screen would flip back.
                if (vc->decscnm != on) {
                    vc->decscnm = on;
                    vc_invert_cells(num(vc), 0, (int)vc->buf_bytes, 0);
                    vc_refresh_attr(num(vc));
                }
                break;
            case 6:
                vc->decom = on;
                vc_move_cursor_origin(num(vc), 0, 0);
                break;
            case 7: vc->decawm = on; break;
            case 8: set_kbd_flag(vc, VC_KBD_REPEAT, on); break;
            // Modes 9 and 1000 share report_mouse: the later one wins, and switching either off
            // stops reporting altogether.
            case 9: vc->report_mouse = on ? 1 : 0; break;
            case 25: vc->deccm = on; break;
            case 1000: vc->report_mouse = on ? 2 : 0; break;
            }
        } else {
            switch (m) {
            case 3: vc->disp_ctrl = on; break;
            case 4: vc->decim = on; break;
            case 20: set_kbd_flag(vc, VC_KBD_CRLF, on); break;
            }
        }
    }
}


// Handles ESC [ ... ], where par[0] picks the command and par[1] is its argument, 0 if omitted.
void vc_private_command(vt_console* vc)
{
    switch (vc->par[0]) {
    case 1:
        if (vc->can_do_colour && vc->par[1] < 16) {
            vc->ul_colour = color_table[vc->par[1]];
            // The new colour shows in the current attribute just when underline is on; otherwise
            // it waits for a later refresh.
            if (vc->underline)
                vc_refresh_attr(num(vc));
        }
        break;
    case 2:
        if (vc->can_do_colour && vc->par[1] < 16) {
            vc->half_colour = color_table[vc->par[1]];
            if (vc->intensity == 0)
                vc_refresh_attr(num(vc));
        }
        break;
    case 8:
        // With a 0x100 font mask the lowest attribute bit belongs to the glyph number and the
        // colour bits sit one place higher, so they are shifted back before being kept as the
        // default.
        vc->def_colour = vc->hi_font_mask == 0x100 ? (u8)(vc->attr >> 1) : vc->attr;
        vc_default_rendition(vc);
        vc_refresh_attr(num(vc));
        break;
    case 9:
        // The argument is capped at 60, so the interval is at most 360000; an argument of 0 gives
        // an interval of 0.
        blank_interval = (long)(vc->par[1] < 60 ? vc->par[1] : 60) * 60 * 100;
        vc_poke_blank_timer();
        break;
    // npar tells a missing argument from an explicit 0: the first gives the default pitch, the
    // second is stored as it is.
    case 10: vc->bell_pitch = vc->npar >= 1 ? vc->par[1] : 750; break;
    case 11:
        // 500 is stored as 50. A value of 2000 or more becomes 0, which silences the bell, since
        // control 7 skips the sound hook when the duration is 0.
        if (vc->npar >= 1)
            vc->bell_duration = vc->par[1] < 2000 ? vc->par[1] / 10 : 0;
        else
            vc->bell_duration = 12;
        break;
    case 12:
        // The argument counts consoles from 1, so 3 asks for console 2. Testing for at least 1
        // first keeps the subtraction from wrapping. The switch is just recorded here and left to
        // the tasklet.
        if (vc->par[1] >= 1 && vc_is_allocated(vc->par[1] - 1)) {
            requested_console = (int)vc->par[1] - 1;
            tasklet_schedule(&vc_tasklet);
        }
        break;
    case 13: vc_poke_blank_timer(); break;
    case 14:
        powerdown_interval = (long)(vc->par[1] < 60 ? vc->par[1] : 60) * 60 * 100;
        break;
    }
}


void vc_report_cursor(tty_struct* tty, vt_console* vc)
{
    // Two ints of up to 11 characters, four fixed characters and the terminator need 27 bytes, so
    // 40 is enough.
    char buf[40];
    sprintf(buf, "\033[%d;%dR", (int)(vc->y + (vc->decom ? vc->top : 0) + 1), (int)vc->x + 1);
    vc_reply(tty, buf);
}


// Shifts the rows from the cursor to the bottom of the scroll region down; rows above the cursor
// stay. The cursor keeps its place but loses a pending wrap.
void vc_open_lines(vt_console* vc, u32 n)
{
    vc_scroll_down(num(vc), vc->y, vc->bottom, (int)n);
    vc->need_wrap = 0;
}


void vc_close_lines(vt_console* vc, u32 n)
{
    vc_scroll_up(num(vc), vc->y, vc->bottom, (int)n);
    vc->need_wrap = 0;
}

namespace {

// Carries out a sequence once its final byte c has arrived, using the parameters gathered in par.
// Unknown final bytes do nothing.
void complete_sequence(tty_struct* tty, vt_console* vc, int c)
{
    unsigned n = num(vc);
    // Going back to normal first means that no return below can leave the parser inside the
    // sequence.
    vc->state = ES_NORMAL;
    u32 p0 = vc->par[0], p1 = vc->par[1];
    if (vc->ques) {
        switch (c) {
        case 'h': vc_set_modes(vc, true); return;
        case 'l': vc_set_modes(vc, false); return;
        case 'c':
            // Packs three parameters into one word: 1;2;3 becomes 0x030201. A first parameter of 0
            // restores the default shape.
            vc->cursor_type = p0 ? (p0 | (p1 << 8) | (vc->par[2] << 16)) : CUR_DEFAULT;
            return;
        case 'm':
            selection_clear();
            vc->pointer_mask = p0 ? (u16)((p0 << 8) | p1) : vc->s_pointer_mask;
            return;
        case 'n': return;
        }
        vc->ques = 0;
        return;
    }
    // Signed copies, so that moving up 5 from row 2 gives -3 for the cursor code to clamp, not a
    // huge unsigned number.
    int x = (int)vc->x, y = (int)vc->y;
    switch (c) {
    case 'h': vc_set_modes(vc, true); return;
    case 'l': vc_set_modes(vc, false); return;
    case 'n':
        if (p0 == 5)
            vc_reply(tty, "\033[0n");
        else if (p0 == 6)
            vc_report_cursor(tty, vc);
        return;
    case 'G':
    case '`': vc_move_cursor(n, at_least_one(p0) - 1, y); return;
    case 'A': vc_move_cursor(n, x, y - at_least_one(p0)); return;
    case 'B':
    case 'e': vc_move_cursor(n, x, y + at_least_one(p0)); return;
    case 'C':
    case 'a': vc_move_cursor(n, x + at_least_one(p0), y); return;
    case 'D': vc_move_cursor(n, x - at_least_one(p0), y); return;
    case 'E': vc_move_cursor(n, 0, y + at_least_one(p0)); return;
    case 'F': vc_move_cursor(n, 0, y - at_least_one(p0)); return;
    case 'd': vc_move_cursor_origin(n, x, at_least_one(p0) - 1); return;
    // The row comes first in the sequence and both count from 1: 5;10 means x = 9, y = 4.
    case 'H':
    case 'f': vc_move_cursor_origin(n, at_least_one(p1) - 1, at_least_one(p0) - 1); return;
    case 'J': vc_erase_display(vc, p0); return;
    case 'K': vc_erase_line(vc, p0); return;
    // The count is cut to the rows left before the minimum of 1 is applied. On 25 rows with the
    // cursor in row 20, a count of 9 becomes 5 and a count of 0 becomes 1.
    case 'L': vc_open_lines(vc, at_least_one(p0 > vc->rows - vc->y ? vc->rows - vc->y : p0)); return;
    case 'M': vc_close_lines(vc, at_least_one(p0 > vc->rows - vc->y ? vc->rows - vc->y : p0)); return;
    case 'P':
        vc_delete_cells(n, at_least_one(p0 > vc->columns - vc->x ? vc->columns - vc->x : p0));
        return;
    case 'X': vc_erase_chars(vc, p0); return;
    case '@':
        vc_insert_cells(n, at_least_one(p0 > vc->columns - vc->x ? vc->columns - vc->x : p0));
        return;
    case 'c':
        if (!p0)
            vc_reply(tty, "\033[?6c");
        return;
    case 'g':
        if (!p0) {
            if (vc->x < VC_TAB_COLUMNS)
                vc->tab_stop[vc->x >> 5] &= ~(1u << (vc->x & 31));
        } else if (p0 == 3) {
            for (u32& w : vc->tab_stop)
                w = 0;
        }
        return;
    case 'm': vc_select_rendition(vc); return;
    // Turns the parameter into a bit mask with at most one LED: 0, 1, 2 and 3 become 0, 1, 2 and
    // 4. Larger values are ignored.
    case 'q':
        if (p0 < 4)
            kbd_set_led_state(&kbd_of(vc), p0 < 3 ? (int)p0 : 4);
        return;
    case 'r':
        if (!p0)
            p0 = 1;
        if (!p1)
            p1 = vc->rows;
        // The parameters are 1-based and inclusive, while top is 0-based and bottom is one past
        // the last row: 5;20 gives top 4 and bottom 20. A region of fewer than two rows, or one
        // reaching past the screen, is ignored and the cursor stays put.
        if (p0 < p1 && p1 <= vc->rows) {
            vc->top = p0 - 1;
            vc->bottom = p1;
            vc_move_cursor_origin(n, 0, 0);
        }
        return;
    case 's': vc_save_state(vc); return;
    case 'u': vc_restore_state(vc); return;
    case ']': vc_private_command(vc); return;
    }
}

// Stores a map number in G0 or G1. An unknown designator leaves the slot unchanged but still ends
// the sequence.
void designate(vt_console* vc, int c, bool g1)
{
    int t;
    switch (c) {
    case '0': t = 1; break;
    case 'B': t = 0; break;
    case 'U': t = 2; break;
    case 'K': t = 3; break;
    default: t = -1; break;
    }
    if (t >= 0) {
        if (g1)
            vc->G1_charset = (u8)t;
        else
            vc->G0_charset = (u8)t;
        // If the slot is the one in use, the change has to reach translate at once.
        if (vc->charset == (g1 ? 1u : 0u))
            select_translation(vc);
    }
    vc->state = ES_NORMAL;
}

void fill_with_e(vt_console* vc)
{
    // Borrows the full-screen erase by making its fill character 'E', then puts the space back
    // while keeping the attribute in the high byte.
    vc->erase_cell = (vc->erase_cell & 0xFF00) | 'E';
    vc_erase_display(vc, 2);
    vc->erase_cell = (vc->erase_cell & 0xFF00) | ' ';
    // The erase also calls con_clear, which is passed no character, so the screen is drawn again
    // from the buffer.
    vc_draw_region(num(vc), cells(vc->origin), (int)(vc->buf_bytes / 2));
}

// One pending run of cells, drawn with a single putcs.
struct run {
    // Byte addresses of the first cell and one past the last. x is the starting column, and a
    // negative x means there is no run.
    unsigned long from = 0, to = 0;
    int x = -1;
    // The row is taken from vc->y at the time of drawing, so a run has to be drawn before the
    // cursor leaves its row or the cells move. Drawing an empty run does nothing.
    void draw(vt_console* vc)
    {
        if (x < 0)
            return;
        if (to > from)
            vc->sw->con_putcs(vc, cells(from), (int)((to - from) / 2), (int)vc->y, x);
        x = -1;
    }
};

// Returns how many bytes it consumed, which is less than count if the tty is stopped on the way.
// Glyphs go into the buffer at once but reach the display in runs; other bytes go to
// vc_handle_control.
int write_chunk(tty_struct* tty, vt_console* vc, const unsigned char* buf, int count)
{
    irq_guard console_lock;
    // A font with a ninth glyph bit has 512 glyphs, otherwise 256.
    int glyph_mask = vc->hi_font_mask ? 0x1FF : 0xFF;
    bool visible = vc_visible(vc);
    if ((int)vc->number == fg_console)
        vc_cursor_hide(vc->number);
    run pending;
    int taken = 0;
    // Checked before each byte is taken, so bytes behind a stop are left uncounted for the caller.
    while (!tty->stopped && count) {
        int c = *buf++;
        count--;
        taken++;
        int tc;
        if (vc->utf) {
            // A plain ASCII byte abandons an unfinished multibyte character and is handled
            // normally.
            if (c < 0x80) {
                vc->utf_count = 0;
            } else if ((c & 0xC0) == 0x80 && vc->utf_count) {
                // Each continuation byte adds six bits, and utf_count says how many are still due.
                // E2 82 AC builds 0x2, then 0x82, then 0x20AC. Both fields live in the console, so
                // a character may straddle two writes.
                vc->utf_char = (vc->utf_char << 6) | (c & 0x3F);
                if (--vc->utf_count)
                    continue;
                c = vc->utf_char;
            } else {
                // A lead byte keeps its payload bits and restarts decoding, even in the middle of
                // another character. Bytes that fit no pattern, such as a continuation byte nobody
                // was waiting for, are dropped.
                if ((c & 0xE0) == 0xC0) {
                    vc->utf_count = 1;
                    vc->utf_char = c & 0x1F;
                } else if ((c & 0xF0) == 0xE0) {
                    vc->utf_count = 2;
                    vc->utf_char = c & 0x0F;
                } else if ((c & 0xF8) == 0xF0) {
                    vc->utf_count = 3;
                    vc->utf_char = c & 0x07;
                } else if ((c & 0xFC) == 0xF8) {
                    vc->utf_count = 4;
                    vc->utf_char = c & 0x03;
                } else if ((c & 0xFE) == 0xFC) {
                    vc->utf_count = 5;
                    vc->utf_char = c & 0x01;
                } else {
                    vc->utf_count = 0;
                }
                continue;
            }
            tc = c;
        } else {
            tc = vc->translate[vc->toggle_meta ? (c | 0x80) : c];
        }
        u32 ctrl = vc->disp_ctrl ? kCtrlMapDisplay : kCtrlMap;
        // Below 32 a code can be drawn only outside UTF-8 mode and if its bit in the map is clear.
        // DEL needs disp_ctrl, and 155 is never drawn because it opens a sequence.
        bool displayable = tc && (c >= 32 || (!vc->utf && !((ctrl >> c) & 1))) &&
                           (c != 127 || vc->disp_ctrl) && c != 155;
        // While a sequence is open, even printable bytes must go to the parser.
        if (vc->state == ES_NORMAL && displayable) {
            int g = unicode_to_glyph(vc, tc);
            // For -4 the replacement character U+FFFD is tried, then the raw code; for -3 the raw
            // code is used directly.
            if (g == -4) {
                g = unicode_to_glyph(vc, 0xFFFD);
                if (g < 0)
                    g = c;
            } else if (g == -3) {
                g = c;
            }
            // Drops numbers beyond the font. A negative result has high bits set and is dropped
            // here too.
            if (g & ~glyph_mask)
                continue;
            // Wrapping changes the row and inserting shifts the cells, and the pending run depends
            // on both.
            if (vc->need_wrap || vc->decim)
                pending.draw(vc);
            // The wrap was put off when the last column was filled, so text that exactly fills a
            // row does not scroll until another glyph follows.
            if (vc->need_wrap) {
                carriage_return(vc);
                vc_line_feed(vc);
            }
            if (vc->decim)
                vc_insert_cells(vc->number, 1);
            u16 cell;
            // The ninth glyph bit takes over one attribute bit: with mask 0x100, glyph 0x141
            // stores 0x41 in the low byte and sets bit 8.
            if (vc->hi_font_mask)
                cell = (u16)((((u16)vc->attr << 8) & ~vc->hi_font_mask) |
                             ((g & 0x100) ? vc->hi_font_mask : 0) | (g & 0xFF));
            else
                cell = (u16)(((u16)vc->attr << 8) | g);
            *cells(vc->pos) = cell;
            // On a hidden console no run is ever started, so the draws do nothing and only the
            // buffer changes.
            if (visible && pending.x < 0) {
                pending.x = (int)vc->x;
                pending.from = vc->pos;
            }
            // The cursor stays on the last column. With decawm off need_wrap stays clear, and
            // further glyphs overwrite this same cell.
            if (vc->x == vc->columns - 1) {
                vc->need_wrap = vc->decawm;
                pending.to = vc->pos + 2;
            } else {
                vc->x++;
                pending.to = (vc->pos += 2);
            }
            continue;
        }
        // The control may move the cursor, scroll or erase, so earlier glyphs must be on the
        // display first.
        pending.draw(vc);
        vc_handle_control(tty, vc, c);
    }
    pending.draw(vc);
    return taken;
}

} // namespace

extern "C" {

// Scrolls just when the cursor is on the last row of the scroll region. Below the region it moves
// down and stops at the bottom of the screen without scrolling. The column is kept.
void vc_line_feed(vt_console* vc)
{
    if (vc->y + 1 == vc->bottom)
        vc_scroll_up(num(vc), vc->top, vc->bottom, 1);
    else if (vc->y < vc->rows - 1) {
        vc->y++;
        vc->pos += vc->row_bytes;
    }
    vc->need_wrap = 0;
}

// Mirror of vc_line_feed: scrolls down at the top of the region, and above the region stops at row
// 0.
void vc_reverse_line_feed(vt_console* vc)
{
    if (vc->y == vc->top)
        vc_scroll_down(num(vc), vc->top, vc->bottom, 1);
    else if (vc->y > 0) {
        vc->y--;
        vc->pos -= vc->row_bytes;
    }
    vc->need_wrap = 0;
}

// Mode 0 clears from the cursor to the end, 1 from the start through the cursor, 2 everything;
// other modes do nothing. The cursor does not move. The buffer is filled even when the console is
// hidden.
void vc_erase_display(vt_console* vc, u32 mode)
{
    unsigned long start;
    unsigned count;
    bool visible = vc_visible(vc);
    switch (mode) {
    case 0:
        count = (unsigned)((vc->scr_end - vc->pos) / 2);
        start = vc->pos;
        if (visible) {
            // con_clear takes a rectangle, so the rest of the cursor row and the full rows below
            // need separate calls.
            vc->sw->con_clear(vc, (int)vc->y, (int)vc->x, 1, (int)(vc->columns - vc->x));
            vc->sw->con_clear(vc, (int)vc->y + 1, 0, (int)(vc->rows - vc->y - 1),
                              (int)vc->columns);
        }
        break;
    case 1:
        // The cell under the cursor is included: at row 2, column 10 of an 80-column screen this
        // gives 170 + 1 = 171 cells.
        count = (unsigned)((vc->pos - vc->origin) / 2) + 1;
        start = vc->origin;
        if (visible) {
            vc->sw->con_clear(vc, 0, 0, (int)vc->y, (int)vc->columns);
            vc->sw->con_clear(vc, (int)vc->y, 0, 1, (int)vc->x + 1);
        }
        break;
    case 2:
        count = vc->columns * vc->rows;
        start = vc->origin;
        if (visible)
            vc->sw->con_clear(vc, 0, 0, (int)vc->rows, (int)vc->columns);
        break;
    default: return;
    }
    fill(cells(start), vc->erase_cell, count);
    vc->need_wrap = 0;
}

void vc_erase_line(vt_console* vc, u32 mode)
{
    unsigned long start;
    unsigned count;
    bool visible = vc_visible(vc);
    switch (mode) {
    case 0:
        count = vc->columns - vc->x;
        start = vc->pos;
        if (visible)
            vc->sw->con_clear(vc, (int)vc->y, (int)vc->x, 1, (int)count);
        break;
    case 1:
        // pos less the column offset is the start of the row; the count includes the cursor cell.
        start = vc->pos - vc->x * 2;
        count = vc->x + 1;
        if (visible)
            vc->sw->con_clear(vc, (int)vc->y, 0, 1, (int)count);
        break;
    case 2:
        start = vc->pos - vc->x * 2;
        count = vc->columns;
        if (visible)
            vc->sw->con_clear(vc, (int)vc->y, 0, 1, (int)count);
        break;
    default: return;
    }
    fill(cells(start), vc->erase_cell, count);
    vc->need_wrap = 0;
}

// Blanks cells in place without pulling the rest of the row left. The count is cut at the row's
// end so it cannot run into the next row.
void vc_erase_chars(vt_console* vc, u32 n)
{
    if (!n)
        n = 1;
    if (n > vc->columns - vc->x)
        n = vc->columns - vc->x;
    fill(cells(vc->pos), vc->erase_cell, n);
    if (vc_visible(vc))
        vc->sw->con_clear(vc, (int)vc->y, (int)vc->x, 1, (int)n);
    vc->need_wrap = 0;
}

// There is a single slot, so a second save replaces the first. The attribute and translate are not
// stored, as they can be rebuilt from what is.
void vc_save_state(vt_console* vc)
{
    vc->saved_x = vc->x;
    vc->saved_y = vc->y;
    vc->s_intensity = vc->intensity;
    vc->s_underline = vc->underline;
    vc->s_blink = vc->blink;
    vc->s_reverse = vc->reverse;
    vc->s_charset = vc->charset;
    vc->s_colour = vc->colour;
    vc->saved_G0 = vc->G0_charset;
    vc->saved_G1 = vc->G1_charset;
}

void vc_restore_state(vt_console* vc)
{
    // Going through vc_move_cursor, rather than copying x and y, keeps pos in step with them.
    vc_move_cursor(num(vc), (int)vc->saved_x, (int)vc->saved_y);
    vc->intensity = vc->s_intensity;
    vc->underline = vc->s_underline;
    vc->blink = vc->s_blink;
    vc->reverse = vc->s_reverse;
    vc->charset = vc->s_charset;
    vc->colour = vc->s_colour;
    vc->G0_charset = vc->saved_G0;
    vc->G1_charset = vc->saved_G1;
    // The charset fields must be restored before this, and the rendition fields before the
    // refresh, because both calls derive their results from them.
    select_translation(vc);
    vc_refresh_attr(num(vc));
    vc->need_wrap = 0;
}

// Returns the console to its starting modes. The screen contents stay unless clear is nonzero.
void vc_reset(vt_console* vc, int clear)
{
    vc->top = 0;
    vc->bottom = vc->rows;
    vc->state = ES_NORMAL;
    vc->ques = 0;
    vc->translate = charmap_select(0, vc);
    vc->G0_charset = 0;
    vc->G1_charset = 1;
    vc->charset = 0;
    vc->need_wrap = 0;
    vc->report_mouse = 0;
    vc->utf = 0;
    vc->utf_count = 0;
    vc->disp_ctrl = 0;
    vc->toggle_meta = 0;
    vc->decscnm = 0;
    vc->decom = 0;
    vc->decawm = 1;
    vc->deccm = 1;
    vc->decim = 0;

    kbd_state& k = kbd_of(vc);
    k.mode_flags = (k.mode_flags | VC_KBD_REPEAT) &
                   ~(VC_KBD_CURSOR_KEYS | VC_KBD_APPLIC_KEYPAD | VC_KBD_CRLF);
    k.lock_state = 0;
    k.sticky_state = 0;
    k.led_mode = 0;
    k.led_flags = k.default_led_flags;
    tasklet_schedule(&keyboard_tasklet);

    vc->cursor_type = CUR_DEFAULT;
    vc->pointer_mask = vc->s_pointer_mask;
    vc_default_rendition(vc);
    vc_refresh_attr(num(vc));
    // Stops at columns 8, 16 and 24, none at column 0; the following words place one at every
    // eighth column from 32 on.
    vc->tab_stop[0] = 0x01010100;
    for (int i = 1; i < 5; i++)
        vc->tab_stop[i] = 0x01010101;
    vc->bell_pitch = 750;
    vc->bell_duration = 12;
    vc_move_cursor(num(vc), 0, 0);
    // Saved after the defaults are in place, so a restore with no save since the reset comes back
    // to them.
    vc_save_state(vc);
    if (clear)
        vc_erase_display(vc, 2);
}

// Puts the text in the tty's input buffer, so the program reads the answer as if it had been
// typed. Characters that do not fit are dropped.
void vc_reply(tty_struct* tty, const char* text)
{
    while (*text) {
        if (tty->flip.count < TTY_FLIPBUF_SIZE) {
            *tty->flip.char_buf_ptr++ = (unsigned char)*text;
            *tty->flip.flag_buf_ptr++ = TTY_NORMAL;
            tty->flip.count++;
        }
        text++;
    }
    queue_task(&tty->flip.tqueue, &vc_work_queue);
    tasklet_schedule(&vc_tasklet);
}

// The first switch acts on control codes in any parser state. A backspace inside a sequence is
// carried out and the sequence then goes on; 24 and 26 cancel it, and 27 starts a new one.
// Whatever is left goes to the state machine below.
void vc_handle_control(tty_struct* tty, vt_console* vc, int c)
{
    switch (c) {
    case 0: return;
    case 7:
        if (vc->bell_duration)
            vt_sound_hook(vc->bell_pitch, vc->bell_duration);
        return;
    case 8: backspace(vc); return;
    case 9: tab(vc); return;
    case 10:
    case 11:
    case 12:
        vc_line_feed(vc);
        if (kbd_of(vc).mode_flags & VC_KBD_CRLF)
            carriage_return(vc);
        return;
    case 13: carriage_return(vc); return;
    // Shifts to G1 and also lets more control codes show as glyphs; code 15 undoes both.
    case 14:
        vc->charset = 1;
        vc->translate = charmap_select(vc->G1_charset, vc);
        vc->disp_ctrl = 1;
        return;
    case 15:
        vc->charset = 0;
        vc->translate = charmap_select(vc->G0_charset, vc);
        vc->disp_ctrl = 0;
        return;
    case 24:
    case 26: vc->state = ES_NORMAL; return;
    case 27: vc->state = ES_ESC; return;
    case 127: return;
    // A single-byte form of ESC [.
    case 155: vc->state = ES_SQUARE; return;
    }

    unsigned n = num(vc);
    switch (vc->state) {
    case ES_ESC:
        // Assume a two-character sequence; the openers of longer ones overwrite this.
        vc->state = ES_NORMAL;
        switch (c) {
        case '[': vc->state = ES_SQUARE; return;
        case ']': vc->state = ES_NONSTD; return;
        case '%': vc->state = ES_PERCENT; return;
        case '#': vc->state = ES_HASH; return;
        case '(': vc->state = ES_SETG0; return;
        case ')': vc->state = ES_SETG1; return;
        case 'E':
            carriage_return(vc);
            vc_line_feed(vc);
            return;
        case 'M': vc_reverse_line_feed(vc); return;
        case 'D': vc_line_feed(vc); return;
        case 'H':
            if (vc->x < VC_TAB_COLUMNS)
                vc->tab_stop[vc->x >> 5] |= 1u << (vc->x & 31);
            return;
        case 'Z': vc_reply(tty, "\033[?6c"); return;
        case '7': vc_save_state(vc); return;
        case '8': vc_restore_state(vc); return;
        case 'c': vc_reset(vc, 1); return;
        case '>': set_kbd_flag(vc, VC_KBD_APPLIC_KEYPAD, false); return;
        case '=': set_kbd_flag(vc, VC_KBD_APPLIC_KEYPAD, true); return;
        }
        return;
    case ES_NONSTD:
        if (c == 'P') {
            for (u32& p : vc->par)
                p = 0;
            vc->npar = 0;
            vc->state = ES_PALETTE;
            return;
        }
        if (c == 'R')
            vc_reset_palette(n);
        vc->state = ES_NORMAL;
        return;
    // Collects seven hex digits, one per par entry: a colour index, then two digits each for three
    // components. 1AA0000 sets palette[3] to 0xAA and the next two bytes to 0. A non-hex byte
    // cancels with the palette untouched.
    case ES_PALETTE: {
        int h = hex_digit_value(c);
        if (h < 0) {
            vc->state = ES_NORMAL;
            return;
        }
        vc->par[vc->npar++] = (u32)h;
        if (vc->npar == 7) {
            u32 i = vc->par[0] * 3;
            vc->palette[i++] = (u8)(16 * vc->par[1] + vc->par[2]);
            vc->palette[i++] = (u8)(16 * vc->par[3] + vc->par[4]);
            vc->palette[i] = (u8)(16 * vc->par[5] + vc->par[6]);
            vc_load_palette(n);
            vc->state = ES_NORMAL;
        }
        return;
    }
    case ES_SQUARE:
        // Clearing here is what makes omitted parameters read as 0 and stops values from an
        // earlier sequence leaking in.
        for (u32& p : vc->par)
            p = 0;
        vc->npar = 0;
        vc->state = ES_GETPARS;
        if (c == '[') {
            vc->state = ES_FUNCKEY;
            return;
        }
        vc->ques = c == '?';
        if (vc->ques)
            return;
        // Anything but '[' or '?' is already a parameter byte or the final byte, so the same byte
        // is handled on.
        [[fallthrough]];
    case ES_GETPARS:
        // The limit keeps npar inside par. A ';' beyond the last slot is treated as the final byte
        // and ends the sequence with no effect.
        if (c == ';' && vc->npar < VC_NPAR - 1) {
            vc->npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            // Builds the number digit by digit: "25" gives 2, then 2 * 10 + 5.
            vc->par[vc->npar] = vc->par[vc->npar] * 10 + (u32)(c - '0');
            return;
        }
        vc->state = ES_GOTPARS;
        [[fallthrough]];
    case ES_GOTPARS: complete_sequence(tty, vc, c); return;
    // Swallows the one byte after ESC [ [ so that it is not printed.
    case ES_FUNCKEY: vc->state = ES_NORMAL; return;
    case ES_PERCENT:
        vc->state = ES_NORMAL;
        if (c == '@')
            vc->utf = 0;
        else if (c == 'G' || c == '8')
            vc->utf = 1;
        return;
    case ES_HASH:
        vc->state = ES_NORMAL;
        if (c == '8')
            fill_with_e(vc);
        return;
    case ES_SETG0: designate(vc, c, false); return;
    case ES_SETG1: designate(vc, c, true); return;
    default: vc->state = ES_NORMAL; return;
    }
}

// Returns the number of bytes consumed, which may be fewer than asked, or -EFAULT if the very
// first copy from user memory fails. An unallocated console consumes nothing.
int vc_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    auto* ctl = (vt_control*)tty->driver_data;
    unsigned n = ctl ? ctl->number : MAX_NR_CONSOLES;
    if (!vc_is_allocated(n)) {
        if (!unallocated_warned) {
            printk("con_write: tty %d not allocated\n", (int)n + 1);
            unallocated_warned = true;
        }
        return 0;
    }
    vt_console* vc = vc_table[n];
    if (count <= 0)
        return 0;
    if (!from_user)
        return write_chunk(tty, vc, buf, count);

    // The transfer buffer is shared, so it is held for the whole loop. The lock and the user copy
    // may sleep, so both come before write_chunk turns interrupts off.
    down(&vc_transfer_lock);
    int done = 0;
    while (count > 0) {
        int chunk = count < VC_TRANSFER_SIZE ? count : VC_TRANSFER_SIZE;
        if (copy_from_user(vc_transfer_buffer, buf, (unsigned long)chunk)) {
            // Bytes already shown have to be reported, so a fault in a later chunk returns the
            // count so far rather than an error.
            if (!done)
                done = -EFAULT;
            break;
        }
        int took = write_chunk(tty, vc, vc_transfer_buffer, chunk);
        done += took;
        buf += took;
        count -= took;
        // A short chunk means the tty was stopped. If 40 of 100 bytes were taken, done grows by 40
        // and the caller still has the other 60 to send again.
        if (took < chunk || tty->stopped)
            break;
    }
    up(&vc_transfer_lock);
    return done;
}

} // extern "C"
