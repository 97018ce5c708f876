// The frame-buffer console: the consoles drawn on a frame-buffer device
// through a per-depth drawing switch, with a font per display, a scrolling
// strategy, a blinking software cursor, the history of lines scrolled off
// the foreground console, font requests and the boot logo.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/fb.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/vt.h>

extern "C" {
// Draws text consoles on frame-buffer devices through the fb_con table, keeping one fbcon_display
// per console. Binding copies the device's display, then configure chooses font, scroll mode and
// size. Drawing calls turn screen rows into rows of video memory by way of yscroll and hand them
// to the depth's drawing switch. A timer blinks the cursor through flags that the drawing code
// shares with it. Rows scrolled off the foreground console go into a ring, which view scrolling
// shows above the live text until other cursor activity or a console switch closes the view.
fbcon_display fb_display[MAX_NR_CONSOLES];
long fbcon_history_size = 32768;
// Text rows covered by the logo, worked out in configure from the font height.
int logo_lines;
int fbcon_logo_state = -1; // -1 none, -2 waiting for the first switch, else the console
}

namespace {

constexpr int kBlinkRate = 20;
// The timer runs every 2 jiffies and counts down from 20, so the cursor changes state every 40
// jiffies.
constexpr int kBlinkTicks = 2;
constexpr int kLogoSize = 80;
constexpr int kHistoryMinRows = 5;

// Font data made by a font request: a header just before the glyphs.
struct font_header {
    // count is the number of glyphs, 256 or 512, and size is the glyph data in bytes. refcount is
    // the number of displays using the block, which is freed when it drops to zero.
    u32 checksum, count, size, refcount;
};
// Valid only for data that came from a font request, that is, while userfont is set: built-in
// fonts have no header in front of them.
inline font_header* header_of(unsigned char* data)
{
    return (font_header*)data - 1;
}

kernel_timer cursor_timer;
bool cursor_timer_running;
int cursor_blink_rate = kBlinkRate;
// Timer runs left until the cursor cell is next inverted. Zero holds the blinking still, and 1
// makes the next run invert it.
int cursor_count;
// cursor_on says that a cursor is wanted; cursor_drawn says that its cell is inverted at this
// moment.
bool cursor_on, cursor_drawn;

// The history ring of the foreground console.
u16* history;
// One past the last whole row of the ring. When it equals history, the ring is switched off even
// though the buffer exists.
u16* history_end;
u16* history_write; // where the next row scrolled off the top goes
u16* history_oldest;
u16* history_view;
int history_shown; // lines of history above the live screen

// Rows for looking back through spare video memory, used when the history ring is off: how far
// back the view is now, how far it may go after the scrolling so far, and whether the scroll mode
// allows it at all.
int view_offset, view_max, view_max_phys;

u16 palette_red[16], palette_green[16], palette_blue[16];
fb_colour_map palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

// No-op drawing: consoles on an unsupported layout keep their buffer only.
void dummy_setup(fbcon_display*) {}
void dummy_bmove(fbcon_display*, int, int, int, int, int, int) {}
void dummy_clear(vt_console*, fbcon_display*, int, int, int, int) {}
void dummy_putc(vt_console*, fbcon_display*, int, int, int) {}
void dummy_putcs(vt_console*, fbcon_display*, const u16*, int, int, int) {}
void dummy_revc(fbcon_display*, int, int) {}

inline fbcon_display* disp(const vt_console* vc)
{
    return &fb_display[vc->number];
}

inline bool text_mode(const vt_console* vc)
{
    vt_control* c = vt_control_table[vc->number];
    return !c || c->display_mode == KD_TEXT;
}

// Nothing is drawn while the console layer has the screen blanked, unless
// the display blanks by itself.
inline bool drawing_blocked(const fbcon_display* p)
{
    return blanked_console && !p->can_soft_blank;
}

inline bool width_supported(const fbcon_display* p)
{
    return p->dispsw->fontwidthmask & (1u << 7);
}

// Gives the exponent for 4, 8, 16, 32 and 64 and 0 for other sizes: 16 gives 4, while 14 gives 0.
u16 log2_of(unsigned v)
{
    for (u16 n = 2; n <= 6; n++)
        if (v == (1u << n))
            return n;
    return 0;
}

// Video memory is used as a circle of vrows rows that begins at yscroll. With vrows 60 and yscroll
// 50, row 15 lies at 5. One subtraction is enough as long as row and yscroll are both below vrows.
inline int real_row(const fbcon_display* p, int row)
{
    int r = row + p->yscroll;
    return r >= p->vrows ? r - p->vrows : r;
}

inline int cell_bytes(const vt_console* vc)
{
    return (int)vc->row_bytes;
}

void set_vrows(fbcon_display* p)
{
    int fh = p->fontheight ? p->fontheight : 16;
    p->vrows = (int)(p->var.yres_virtual / (unsigned)fh);
    // A screen height that is not a whole number of rows leaves a strip at the bottom, and the
    // virtual height must have room for it too. With 600 visible lines, 1200 virtual lines and a
    // 16-line font, the strip is 8 lines but 1200 leaves 0, so 75 rows become 74.
    if ((p->var.yres % (unsigned)fh) && (p->var.yres_virtual % (unsigned)fh) < (p->var.yres % (unsigned)fh))
        p->vrows--;
}

void choose_scroll_mode(fbcon_display* p)
{
    if (p->scrollmode & SCROLL_FIXED)
        return;
    unsigned fh = p->fontheight;
    u16 flags = p->scrollmode & ~SCROLL_MASK;
    // Preference goes to wrapping, then panning, then redrawing or moving. A step of zero means
    // the device cannot do it; otherwise the font height must be a multiple of the step. Wrapping
    // also needs the virtual height to be whole rows, and panning at least one spare row. Flags
    // outside SCROLL_MASK are kept.
    if (p->ywrapstep && fh % p->ywrapstep == 0 && p->var.yres_virtual % fh == 0)
        p->scrollmode = flags | SCROLL_WRAP;
    else if (p->ypanstep && fh % p->ypanstep == 0 && p->var.yres_virtual >= p->var.yres + fh)
        p->scrollmode = flags | SCROLL_PAN;
    else if (p->scrollmode & SCROLL_NO_MOVE)
        p->scrollmode = flags | SCROLL_REDRAW;
    else
        p->scrollmode = flags | SCROLL_MOVE;
}

void release_font(fbcon_display* p)
{
    if (p->userfont && p->fontdata) {
        font_header* h = header_of(p->fontdata);
        if (--h->refcount == 0)
            kfree(h);
    }
    p->fontdata = nullptr;
    p->userfont = 0;
}

void history_set_end(vt_console* vc)
{
    if (!history)
        return;
    // The usable length depends on the console's width: 32768 bytes at 160 bytes a row give 204
    // rows. With 5 rows or fewer the history is turned off by moving the end onto the start.
    long rows = fbcon_history_size / cell_bytes(vc);
    if (rows > kHistoryMinRows) {
        history_end = (u16*)((unsigned char*)history + rows * cell_bytes(vc));
    } else {
        history_oldest = nullptr;
        history_end = history; // off
    }
}

inline bool history_on()
{
    return history && history_end > history;
}

void history_reset()
{
    history_write = history_oldest = history_view = history;
    history_shown = 0;
}

// Pushes count rows starting at row t of the console into the ring.
void history_push(vt_console* vc, int t, int count)
{
    if (!history_on())
        return;
    int rb = cell_bytes(vc);
    for (int i = 0; i < count; i++) {
        memcpy(history_write, (unsigned char*)vc->origin + (t + i) * rb, (size_t)rb);
        history_write = (u16*)((unsigned char*)history_write + rb);
        if (history_write >= history_end)
            history_write = history;
        // The ring is full when the write position catches up with the oldest row, so that row is
        // given up. A ring of 204 rows therefore holds at most 203, and equal positions are left
        // to mean an empty ring.
        if (history_write == history_oldest)
            history_oldest = (u16*)((unsigned char*)history_oldest + rb) >= history_end
                                 ? history
                                 : (u16*)((unsigned char*)history_oldest + rb);
        if (history_oldest == nullptr)
            history_oldest = history;
    }
    history_view = history_write;
}

// Draws cells [0, count) of a row as runs of equal attribute.
void draw_runs(vt_console* vc, fbcon_display* p, const u16* cells, int count, int row, int col0)
{
    int start = 0;
    for (int x = 1; x <= count; x++) {
        // The end test comes first, so cells[count] is not read. The last run is drawn by the same
        // branch as the others, and a count of zero draws nothing.
        if (x == count || (cells[x] & 0xFF00) != (cells[start] & 0xFF00)) {
            p->dispsw->putcs(vc, p, cells + start, x - start, real_row(p, row), col0 + start);
            start = x;
        }
    }
}

// Redraws count rows from line, taking each new cell offset cells away,
// writing it into the buffer and drawing only the runs that changed.
void redraw_lines(vt_console* vc, fbcon_display* p, int line, int count, int offset)
{
    int cols = (int)vc->columns;
    u16* base = (u16*)vc->origin;
    // The walk follows the sign of offset so that a source row is read before it is overwritten.
    // Scrolling up one row at 80 columns uses offset 80 and goes down the screen; scrolling down
    // uses -80 and goes up.
    int step = offset >= 0 ? 1 : -1;
    for (int n = 0; n < count; n++, line += step) {
        u16* row = base + line * cols;
        int x = 0;
        while (x < cols) {
            u16 fresh = row[x + offset];
            if (fresh == row[x]) {
                x++;
                continue;
            }
            int start = x;
            u16 attr = fresh & 0xFF00;
            while (x < cols && row[x + offset] != row[x] && (row[x + offset] & 0xFF00) == attr) {
                row[x] = row[x + offset];
                x++;
            }
            p->dispsw->putcs(vc, p, row + start, x - start, real_row(p, line), start);
        }
    }
}

void cursor_stop()
{
    cursor_count = 0;
}

// The cursor cell lies in the area: it is taken down before the drawing
// and comes back at the next blink.
struct cursor_guard {
    bool hit;
    cursor_guard(vt_console* vc, int row, int col, int h, int w)
    {
        hit = vc->number == (unsigned)fg_console && (int)vc->y >= row && (int)vc->y < row + h &&
              (int)vc->x >= col && (int)vc->x < col + w;
        if (hit) {
            // Nothing is inverted back here, because the drawing that follows overwrites the cell;
            // only the flag has to change. The stopped count keeps the timer off the cell
            // meanwhile.
            cursor_drawn = false;
            cursor_stop();
        }
    }
    ~cursor_guard()
    {
        if (hit)
            cursor_count = 1;
    }
};

void cursor_blink(unsigned long)
{
    if (cursor_on && cursor_count && vc_is_allocated((unsigned)fg_console)) {
        // At zero the cell is inverted once more and the count starts again. The timer is re-armed
        // below in either case, so blinking can resume after cursor_stop.
        if (--cursor_count == 0) {
            fbcon_display* p = &fb_display[fg_console];
            vt_console* vc = vc_table[fg_console];
            if (p->conp == vc && text_mode(vc) && !drawing_blocked(p))
                p->dispsw->revc(p, p->cursor_x, real_row(p, p->cursor_y));
            cursor_drawn = !cursor_drawn;
            cursor_count = cursor_blink_rate;
        }
    }
    mod_timer(&cursor_timer, jiffies + kBlinkTicks);
}

const char* fbcon_start()
{
    // The timer is set up once, by the first call made with a device registered; later calls just
    // return the name.
    if (num_registered_fb && !cursor_timer_running) {
        cursor_timer_running = true;
        cursor_blink_rate = kBlinkRate;
        init_timer(&cursor_timer);
        cursor_timer.function = cursor_blink;
        cursor_timer.expires = jiffies + kBlinkTicks;
        add_timer(&cursor_timer);
    }
    return "frame buffer device";
}

void fbcon_view_reset_internal(vt_console* vc);

void clear_margins(vt_console* vc, fbcon_display* p, int bottom_only)
{
    if (p->dispsw->clear_margins && text_mode(vc))
        p->dispsw->clear_margins(vc, p, bottom_only);
}

// Fits console n to its display. The order matters: the font decides scroll mode and row count,
// room for the logo is made while the old size still holds, and the drawing switch is set up
// before anything is redrawn. With init the size is stored directly; otherwise the console is
// resized, or redrawn if its size is unchanged.
void configure(unsigned n, int init, int logo)
{
    vt_console* vc = vc_table[n];
    fbcon_display* p = &fb_display[n];
    fb_device* info = p->fb_info;
    logo = logo && (int)n == fg_console && info && !(info->flags & 1) && p->type != FB_TYPE_TEXT;
    p->var.xoffset = p->var.yoffset = 0;
    p->yscroll = 0;
    if ((int)n == fg_console && p->type != FB_TYPE_TEXT) {
        // The buffer is allocated the first time the foreground console is configured. If that
        // fails, the size becomes zero, so later calls do not try again.
        if (fbcon_history_size && !history) {
            history = (u16*)kmalloc((unsigned)fbcon_history_size, ALLOC_KERNEL);
            if (!history)
                fbcon_history_size = 0;
        }
        if (!fbcon_history_size) {
            kfree(history);
            history = history_end = nullptr;
        }
        if (history)
            history_reset();
        history_shown = 0;
    }

    int other = -1;
    // A console takes its font from the first other console bound to the same device, if there is
    // one. A user font gains a reference, since two displays now point at one block.
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++)
        if (i != n && fb_display[i].conp && fb_display[i].fb_info == info && fb_display[i].fontdata) {
            other = (int)i;
            break;
        }
    release_font(p);
    if (other >= 0 && width_supported(p)) {
        fbcon_display* o = &fb_display[other];
        p->fontwidth = o->fontwidth;
        p->fontheight = o->fontheight;
        p->fontwidthlog = o->fontwidthlog;
        p->fontheightlog = o->fontheightlog;
        p->fontdata = o->fontdata;
        p->userfont = o->userfont;
        if (p->userfont)
            header_of(p->fontdata)->refcount++;
        (void)unimap_copy(n, (unsigned)other);
    }
    // With no font to share, the font named by the device is tried first, then the default for the
    // resolution.
    if (!p->fontdata) {
        const console_font_desc* f = nullptr;
        if (info && info->fontname[0])
            f = console_font_find(info->fontname);
        if (!f)
            f = console_font_default((int)p->var.xres, (int)p->var.yres);
        p->fontwidth = (u16)f->width;
        p->fontheight = (u16)f->height;
        p->fontdata = (unsigned char*)f->data;
        p->fontwidthlog = log2_of(p->fontwidth);
        p->fontheightlog = log2_of(p->fontheight);
    }
    if (!width_supported(p)) {
        printk("<3>fbcon_setup: No support for fontwidth %d\n", 8);
        p->dispsw = &fbcon_dummy;
    }
    if (p->dispsw->set_font)
        (void)p->dispsw->set_font(p, 8, p->fontheight);
    choose_scroll_mode(p);

    int old_cols = (int)vc->columns, old_rows = (int)vc->rows;
    int cols = (int)(p->var.xres / 8);
    int rows = (int)(p->var.yres / p->fontheight);
    u16* saved = nullptr;
    if (logo) {
        // Rounded up so that the rows cover the whole logo: 80 lines take 5 rows of a 16-line font
        // and 6 rows of a 14-line one.
        logo_lines = (kLogoSize + p->fontheight - 1) / p->fontheight;
        // The bottom logo_lines rows of the old screen: kept when they
        // hold anything and the new screen is tall enough.
        bool empty = true;
        u16* q = (u16*)vc->origin + (old_rows > logo_lines ? old_rows - logo_lines : 0) * old_cols;
        for (int i = 0; i < logo_lines * old_cols && q + i < (u16*)vc->scr_end; i++)
            if (q[i] != vc->erase_cell)
                empty = false;
        bool moved = empty;
        if (!empty && rows >= old_rows + logo_lines) {
            saved = (u16*)kmalloc((unsigned)(logo_lines * cols * 2), ALLOC_KERNEL);
            if (saved) {
                // Blanked first, because a new screen wider than the old one leaves cells at the
                // right that the copy does not fill.
                for (int i = 0; i < logo_lines * cols; i++)
                    saved[i] = vc->erase_cell;
                int w = old_cols < cols ? old_cols : cols;
                for (int r = 0; r < logo_lines; r++)
                    memcpy(saved + r * cols, q + r * old_cols, (size_t)w * 2);
                moved = true;
            }
        }
        if (moved && old_rows > logo_lines) {
            u16* b = (u16*)vc->origin;
            // Copies from the bottom up, since source and destination overlap. With 25 rows and 5
            // logo rows, row 19 goes to 24 first and row 0 goes to 5 last.
            for (int r = old_rows - logo_lines - 1; r >= 0; r--)
                memcpy(b + (r + logo_lines) * old_cols, b + r * old_cols, (size_t)old_cols * 2);
            // With saved rows the cursor moves later, when those rows are put back after the
            // resize.
            if (!saved) {
                vc->y += logo_lines;
                vc->pos += logo_lines * vc->row_bytes;
            }
        }
        u16* b = (u16*)vc->origin;
        for (int i = 0; i < logo_lines * old_cols && b + i < (u16*)vc->scr_end; i++)
            b[i] = vc->erase_cell;
    }
    if (init) {
        vc->columns = (u32)cols;
        vc->rows = (u32)rows;
    }
    set_vrows(p);

    vc->can_do_colour = p->var.bits_per_pixel != 1;
    vc->pointer_mask = vc->can_do_colour ? 0x7700 : 0x0800;
    // A font of 512 glyphs needs nine bits of the cell for the character, so the colour fields and
    // the pointer mask move up one bit. Other fonts use eight bits, with the foreground from bit 8
    // and the background from bit 12.
    if (!p->fontdata || !p->userfont || header_of(p->fontdata)->count != 512) {
        vc->hi_font_mask = 0;
        p->fgshift = 8;
        p->bgshift = 12;
        p->charmask = 0xFF;
    } else {
        vc->hi_font_mask = 0x100;
        if (vc->can_do_colour)
            vc->pointer_mask <<= 1;
        p->fgshift = 9;
        p->bgshift = 13;
        p->charmask = 0x1FF;
    }
    if (p->dispsw == &fbcon_dummy)
        printk("<4>fbcon_setup: type %d (aux %d, depth %d) not supported\n", (int)p->type,
               (int)p->type_aux, (int)p->var.bits_per_pixel);
    p->dispsw->setup(p);
    // The default foreground must fit the depth: 1 at one bit, 3 at two bits and 7 above that.
    p->fgcol = p->var.bits_per_pixel > 2 ? 7 : (1 << p->var.bits_per_pixel) - 1;
    p->bgcol = 0;

    if (!init) {
        if ((int)vc->columns != cols || (int)vc->rows != rows) {
            (void)vc_resize((unsigned)rows, (unsigned)cols, n, n);
        } else if (vc_visible(vc) && text_mode(vc)) {
            clear_margins(vc, p, 0);
            vc_redraw(n, 0);
        }
        if (saved) {
            // The saved rows go right below the text that was moved down. With 25 old rows, 5 logo
            // rows and 37 new rows, old rows 0 to 19 are now at 5 to 24 and old rows 20 to 24 land
            // at 25 to 29. If the screen did not grow, the last rows are used.
            u16* b = (u16*)vc->origin + (old_rows < (int)vc->rows ? old_rows : (int)vc->rows - logo_lines) *
                                            (int)vc->columns;
            if (b + logo_lines * cols <= (u16*)vc->scr_end)
                memcpy(b, saved, (size_t)(logo_lines * cols * 2));
            vc->y += logo_lines;
            vc->pos += logo_lines * vc->row_bytes;
        }
    }
    kfree(saved);
    if (logo) {
        // The logo itself is drawn by the next fbcon_switch_to. Raising top keeps scrolling below
        // the logo rows until then and while it is shown.
        fbcon_logo_state = -2;
        vc->top = (u32)logo_lines;
    }
    // Done last because the number of rows in the ring depends on the final row width.
    if ((int)n == fg_console && history)
        history_set_end(vc);
}

void fbcon_bind(vt_console* vc, int init)
{
    unsigned n = vc->number;
    fb_device* info = registered_fb[fb_console_map[n]];
    if (!info)
        return;
    info->console_changed = fbcon_device_changed;
    // The whole display is copied from the device, so the console's own fields must be set after
    // this. The colour map is emptied because fbcon_unbind releases it, and the device's map must
    // not go with it.
    fbcon_display* p = &fb_display[n];
    *p = *info->disp;
    p->conp = vc;
    p->fb_info = info;
    p->cmap = {};
    // The logo is asked for only when an existing console is taken over, not when one is being set
    // up.
    configure(n, init, !init);
    vc->display_fg = info->display_fg;
    if (!*info->display_fg)
        *info->display_fg = vc;
}

void fbcon_unbind(vt_console* vc)
{
    fbcon_display* p = disp(vc);
    release_font(p);
    (void)fb_alloc_cmap(&p->cmap, 0, 0); // the console's colours go with it
    // Later drawing calls land in the empty switch, and a null conp keeps fbcon_device_changed and
    // the search for shared fonts away from this display.
    p->dispsw = &fbcon_dummy;
    p->conp = nullptr;
}

void fbcon_clear_area(vt_console* vc, int row, int col, int h, int w)
{
    fbcon_display* p = disp(vc);
    if (drawing_blocked(p) || !h || !w)
        return;
    cursor_guard g(vc, row, col, h, w);
    int first = p->vrows - p->yscroll; // rows before the wrap point
    // An area across the wrap point is not contiguous in video memory. With vrows 60 and yscroll
    // 50 the wrap comes at row 10, so clearing 5 rows from row 8 clears 2 rows at 58 and 3 rows at
    // 0.
    if (row < first && row + h > first) {
        p->dispsw->clear(vc, p, real_row(p, row), col, first - row, w);
        p->dispsw->clear(vc, p, real_row(p, first), col, h - (first - row), w);
    } else {
        p->dispsw->clear(vc, p, real_row(p, row), col, h, w);
    }
}

void fbcon_put_char(vt_console* vc, int c, int row, int col)
{
    fbcon_display* p = disp(vc);
    if (drawing_blocked(p) || !text_mode(vc))
        return;
    cursor_guard g(vc, row, col, 1, 1);
    p->dispsw->putc(vc, p, c, real_row(p, row), col);
}

void fbcon_put_chars(vt_console* vc, const u16* s, int count, int row, int col)
{
    fbcon_display* p = disp(vc);
    if (drawing_blocked(p) || !text_mode(vc))
        return;
    cursor_guard g(vc, row, col, 1, count);
    p->dispsw->putcs(vc, p, s, count, real_row(p, row), col);
}

// Added to a cursor mode by callers that want the history view left open. Without it, cursor_op
// first returns the screen to the live text.
constexpr int kCursorHistory = 0x100;

void cursor_op(vt_console* vc, int mode)
{
    fbcon_display* p = disp(vc);
    int y = (int)vc->y;
    if (mode & kCursorHistory) {
        mode &= ~kCursorHistory;
        if (history_shown) {
            // The live text is pushed down by the history rows above it, and the cursor with it.
            // Once it falls below the last row it is erased instead of drawn.
            y += history_shown;
            if (y >= (int)vc->rows)
                mode = CM_ERASE;
        }
    } else if (history_shown) {
        fbcon_view_reset_internal(vc);
    }
    // A driver with its own cursor gets the new position and mode directly. cursor_on is not set
    // on this path, so the timer does not start blinking for it.
    if (p->dispsw->cursor) {
        p->cursor_x = (u16)vc->x;
        p->cursor_y = (u16)y;
        p->dispsw->cursor(p, mode, (int)vc->x, real_row(p, y));
        return;
    }
    if (p->cursor_x == vc->x && p->cursor_y == y && (mode == CM_ERASE) == !cursor_on)
        return;
    // Cleared before the cell is touched, so a blink in between does nothing. The inversion undoes
    // itself: the first revc restores the old cell, and in drawing mode a second one shows the
    // cursor at its new place if it was visible before.
    cursor_on = false;
    if (cursor_drawn && !drawing_blocked(p))
        p->dispsw->revc(p, p->cursor_x, real_row(p, p->cursor_y));
    p->cursor_x = (u16)vc->x;
    p->cursor_y = (u16)y;
    if (mode == CM_ERASE) {
        cursor_drawn = false;
        return;
    }
    if (cursor_drawn && !drawing_blocked(p))
        p->dispsw->revc(p, p->cursor_x, real_row(p, p->cursor_y));
    cursor_count = 1;
    cursor_on = true;
}

void fbcon_cursor_op(vt_console* vc, int mode)
{
    cursor_op(vc, mode);
}

void move_block(vt_console* vc, fbcon_display* p, int sy, int sx, int dy, int dx, int h, int w)
{
    // A source or destination that crosses the wrap point moves in two
    // parts, the one that would be overwritten first going first.
    int first = p->vrows - p->yscroll;
    int part = 0;
    if (sy < first && sy + h > first)
        part = first - sy;
    else if (dy < first && dy + h > first)
        part = first - dy;
    // The second part may still cross the wrap point on the other side, and the recursion splits
    // it again. With the wrap at row 10, moving 6 rows from 8 to 7 becomes 2 rows from 8, 1 row
    // from 10 and 3 rows from 11.
    if (part) {
        if (dy < sy) {
            move_block(vc, p, sy, sx, dy, dx, part, w);
            move_block(vc, p, sy + part, sx, dy + part, dx, h - part, w);
        } else {
            move_block(vc, p, sy + part, sx, dy + part, dx, h - part, w);
            move_block(vc, p, sy, sx, dy, dx, part, w);
        }
        return;
    }
    p->dispsw->bmove(p, real_row(p, sy), sx, real_row(p, dy), dx, h, w);
}

void fbcon_move_block(vt_console* vc, int sy, int sx, int dy, int dx, int h, int w)
{
    fbcon_display* p = disp(vc);
    if (drawing_blocked(p) || !h || !w)
        return;
    // An inverted cursor cell in the source would be copied along with the text, so the cursor is
    // erased before the move.
    bool in_src = (int)vc->y >= sy && (int)vc->y < sy + h && (int)vc->x >= sx && (int)vc->x < sx + w;
    bool in_dst = (int)vc->y >= dy && (int)vc->y < dy + h && (int)vc->x >= dx && (int)vc->x < dx + w;
    if (in_src || in_dst)
        cursor_op(vc, CM_ERASE | kCursorHistory);
    move_block(vc, p, sy, sx, dy, dx, h, w);
}

void update_offset(vt_console* vc, fbcon_display* p)
{
    p->var.xoffset = 0;
    p->var.yoffset = (unsigned)p->yscroll * p->fontheight;
    if (p->fb_info && p->fb_info->update_offset)
        (void)p->fb_info->update_offset((int)vc->number, p->fb_info);
}

// Scrolls rows t to b, with b excluded, by count. It tries to shift the start of the display
// first, then redraws from the buffer or moves blocks on the screen. The result is 1 when the
// cells in the buffer have been moved here as well, and 0 when they have not.
int fbcon_scroll_area(vt_console* vc, int t, int b, int dir, int count)
{
    fbcon_display* p = disp(vc);
    if (drawing_blocked(p) || !count || !text_mode(vc))
        return 0;
    cursor_op(vc, CM_ERASE | kCursorHistory);
    if (count > (int)vc->rows)
        count = (int)vc->rows;
    int rows = (int)vc->rows, cols = (int)vc->columns;
    int mode = p->scrollmode & SCROLL_MASK;
    // The logo exists only as pixels, so shifting the display start would carry it away; redrawing
    // touches just the text rows.
    if (fbcon_logo_state >= 0)
        mode = SCROLL_REDRAW;
    u16* buf = (u16*)vc->origin;
    if (dir == SM_UP) {
        // The rows are saved from the buffer, so this must come before redraw_lines overwrites
        // them.
        if ((int)vc->number == fg_console)
            history_push(vc, t, count);
        // Shifting the display start pays off only when most of the screen moves, as the fixed
        // rows must then be copied back into place. With 25 rows the limit is 18: a full scroll by
        // one moves 24 rows and passes, a region of 15 rows moves 14 and does not.
        bool whole = b - t - count > 3 * rows / 4;
        if ((mode == SCROLL_WRAP && whole) ||
            (mode == SCROLL_PAN && p->yscroll + count <= 2 * (p->vrows - rows) &&
             ((p->scrollmode & SCROLL_NO_PARTIAL) ? (t == 0 && b == rows) : whole))) {
            // Rows above the region must appear to stand still, so they are copied down by count
            // before the display start moves by the same amount.
            if (t > 0)
                move_block(vc, p, 0, 0, count, 0, t, cols);
            // Panning has run out of spare rows, so the rows that stay are copied to the start of
            // video memory. With vrows 60, 25 rows and yscroll 35, a scroll by one copies rows 36
            // to 59 to 0; yscroll becomes -1 here and 0 after the addition below.
            if (mode == SCROLL_PAN && p->yscroll + count > p->vrows - rows) {
                p->dispsw->bmove(p, p->yscroll + count, 0, 0, 0, rows - count, cols);
                p->yscroll -= (s16)(p->yscroll + count);
            }
            p->yscroll = (s16)((p->yscroll + count) % p->vrows);
            if (mode == SCROLL_WRAP)
                p->var.vmode |= FB_VMODE_YWRAP;
            else
                p->var.vmode &= ~FB_VMODE_YWRAP;
            update_offset(vc, p);
            view_max = view_max + count < p->vrows - rows ? view_max + count : p->vrows - rows;
            view_offset = 0;
            if (mode == SCROLL_PAN)
                clear_margins(vc, p, 1);
            if (b < rows)
                move_block(vc, p, b, 0, b - count, 0, rows - b, cols);
            fbcon_clear_area(vc, b - count, 0, count, cols);
            return 0;
        }
        // Here redraw_lines moves the cells in the buffer as it draws, so the freed rows must be
        // erased in the buffer too, and the result is 1.
        if (mode == SCROLL_REDRAW ||
            ((mode == SCROLL_WRAP || mode == SCROLL_PAN) && (p->scrollmode & SCROLL_REDRAW_FALLBACK))) {
            redraw_lines(vc, p, t, b - t - count, count * cols);
            fbcon_clear_area(vc, b - count, 0, count, cols);
            for (int i = (b - count) * cols; i < b * cols; i++)
                buf[i] = vc->erase_cell;
            return 1;
        }
        fbcon_move_block(vc, t + count, 0, t, 0, b - t - count, cols);
        fbcon_clear_area(vc, b - count, 0, count, cols);
        return 0;
    }
    if (dir == SM_DOWN) {
        bool whole = b - t - count > 3 * rows / 4;
        if ((mode == SCROLL_WRAP && whole) ||
            (mode == SCROLL_PAN && count - p->yscroll <= p->vrows - rows &&
             ((p->scrollmode & SCROLL_NO_PARTIAL) ? (t == 0 && b == rows) : whole))) {
            // Rows below the region are copied up first; the shift of the display start then
            // brings them back down to where they were.
            if (b < rows)
                move_block(vc, p, b, 0, b - count, 0, rows - b, cols);
            int y = p->yscroll - count;
            if (y < 0) {
                if (mode == SCROLL_PAN) {
                    // At the start of video memory panning jumps to its end. With vrows 60, 25
                    // rows, yscroll 0 and count 1, rows 0 to 23 are copied to 35 and yscroll
                    // becomes 34, so the old top row shows at row 1.
                    p->dispsw->bmove(p, 0, 0, p->vrows - rows - count + count, 0, rows - count, cols);
                    y += p->vrows - rows;
                } else {
                    y += p->vrows;
                }
            }
            p->yscroll = (s16)y;
            if (mode == SCROLL_WRAP)
                p->var.vmode |= FB_VMODE_YWRAP;
            else
                p->var.vmode &= ~FB_VMODE_YWRAP;
            update_offset(vc, p);
            view_max = view_max - count > 0 ? view_max - count : 0;
            view_offset = 0;
            if (t > 0)
                move_block(vc, p, count, 0, 0, 0, t, cols);
            fbcon_clear_area(vc, t, 0, count, cols);
            return 0;
        }
        if (mode == SCROLL_REDRAW ||
            ((mode == SCROLL_WRAP || mode == SCROLL_PAN) && (p->scrollmode & SCROLL_REDRAW_FALLBACK))) {
            redraw_lines(vc, p, b - 1, b - t - count, -count * cols);
            fbcon_clear_area(vc, t, 0, count, cols);
            for (int i = t * cols; i < (t + count) * cols; i++)
                buf[i] = vc->erase_cell;
            return 1;
        }
        fbcon_move_block(vc, t, 0, t + count, 0, b - t - count, cols);
        fbcon_clear_area(vc, t, 0, count, cols);
        return 0;
    }
    return 0;
}

int draw_logo();

int fbcon_switch_to(vt_console* vc)
{
    fbcon_display* p = disp(vc);
    if (history) {
        if (history_shown)
            fbcon_view_reset_internal(vc);
        // Stored rows have the width of the console they came from, so the ring is emptied and
        // measured again for the new one. The reset comes first, because history_set_end may clear
        // history_oldest to turn the history off.
        history_reset();
        history_set_end(vc);
    }
    if (fbcon_logo_state >= 0) {
        vt_console* lv = vc_table[fbcon_logo_state];
        // The rows reserved for the logo are given back only if the scroll region is still the one
        // configure set; a region changed since then is left alone.
        if (lv && lv->top == (u32)logo_lines && lv->bottom == lv->rows)
            lv->top = 0;
        fbcon_logo_state = -1;
    }
    p->var.yoffset = 0;
    p->yscroll = 0;
    int rows = (int)vc->rows;
    // With 60 rows of memory and a screen of 25, wrapping leaves 35 rows to look back through.
    // Panning counts two screens as taken and leaves 10.
    if ((p->scrollmode & SCROLL_MASK) == SCROLL_WRAP)
        view_max_phys = p->vrows - rows;
    else if ((p->scrollmode & SCROLL_MASK) == SCROLL_PAN)
        view_max_phys = p->vrows - 2 * rows > 0 ? p->vrows - 2 * rows : 0;
    else
        view_max_phys = 0;
    view_max = view_offset = 0;
    if (p->fb_info && p->fb_info->switch_console)
        (void)p->fb_info->switch_console((int)vc->number, p->fb_info);
    if (text_mode(vc))
        clear_margins(vc, p, 0);
    // The logo waits for this first switch. Only the rows below it are redrawn, so its pixels
    // survive, and the result is 0; in other cases the text has not been drawn here and the result
    // is 1.
    if (fbcon_logo_state == -2) {
        fbcon_logo_state = fg_console;
        (void)draw_logo();
        vc_refresh_region(vc->number, (u16*)vc->origin + logo_lines * (int)vc->columns,
                          (int)(vc->columns * (vc->rows - (u32)logo_lines)));
        return 0;
    }
    return 1;
}

int fbcon_blank_op(vt_console* vc, int level)
{
    fbcon_display* p = disp(vc);
    if (level < 0)
        return 0;
    cursor_op(vc, level ? CM_ERASE : CM_DRAW);
    if (p->can_soft_blank) {
        if (p->fb_info && p->fb_info->blank)
            p->fb_info->blank(level, p->fb_info);
        return 0;
    }
    if (!level)
        return 1;
    // On this visual a set bit is black, so the blank screen is filled with ones.
    if (p->visual == FB_VISUAL_MONO01) {
        if (p->screen_base)
            memset(p->screen_base, 0xFF, p->var.xres_virtual * p->var.yres_virtual * p->var.bits_per_pixel / 8);
        return 0;
    }
    u16 saved = vc->erase_cell;
    // Only the character bits are kept, so the clearing below paints with colour 0. The real erase
    // cell is put back afterwards.
    vc->erase_cell = (u16)(vc->erase_cell & p->charmask);
    // Blank rows straight through the switch: the console layer is blanked.
    int rows = (int)vc->rows, first = p->vrows - p->yscroll;
    if (rows > first) {
        p->dispsw->clear(vc, p, real_row(p, 0), 0, first, (int)vc->columns);
        p->dispsw->clear(vc, p, real_row(p, first), 0, rows - first, (int)vc->columns);
    } else {
        p->dispsw->clear(vc, p, real_row(p, 0), 0, rows, (int)vc->columns);
    }
    vc->erase_cell = saved;
    return 0;
}

int fbcon_set_colours(vt_console* vc, const unsigned char* table)
{
    fbcon_display* p = disp(vc);
    if (!vc->can_do_colour || drawing_blocked(p))
        return -EINVAL;
    for (int i = 0; i < 16; i++) {
        int k = table[i];
        // The 8-bit value is repeated in both bytes to cover the full 16-bit range: 0xAA becomes
        // 0xAAAA and 0xFF becomes 0xFFFF. The table gives the palette slot for console colour i.
        palette_red[k] = (u16)((vc->palette[3 * i] << 8) | vc->palette[3 * i]);
        palette_green[k] = (u16)((vc->palette[3 * i + 1] << 8) | vc->palette[3 * i + 1]);
        palette_blue[k] = (u16)((vc->palette[3 * i + 2] << 8) | vc->palette[3 * i + 2]);
    }
    palette_cmap.start = 0;
    // Depths up to 4 bits have fewer colours or just enough, 2 at one bit and 16 at four; deeper
    // displays still get the 16 console colours.
    palette_cmap.len = p->var.bits_per_pixel <= 4 ? (1u << p->var.bits_per_pixel) : 16;
    if (!p->fb_info)
        return 0;
    return p->fb_info->fbops->set_colours(&palette_cmap, 1, (int)vc->number, p->fb_info);
}

u16* next_cell(vt_console* vc, u16* q)
{
    q++;
    // Wrapping is tested before the write position, because that position can be the start of the
    // ring. From there the text continues in the live screen, so a walk crosses from history into
    // the buffer.
    if (history_on() && q == history_end)
        q = history;
    if (history_on() && q == history_write && q >= history && q < history_end)
        q = (u16*)vc->origin;
    return q;
}

void fbcon_invert_cells(vt_console* vc, u16* p, int count)
{
    fbcon_display* d = disp(vc);
    while (count-- > 0) {
        u16 a = *p;
        // Monochrome flips one attribute bit. In colour, foreground and background change places
        // while the two brightness bits stay: 0x0741 becomes 0x7041. With 512 glyphs the fields
        // sit one bit higher, so 0x0E41 becomes 0xE041.
        if (!vc->can_do_colour)
            a ^= 0x0800;
        else if (d->charmask == 0x1FF)
            a = (u16)((a & 0x11FF) | ((a & 0xE000) >> 4) | ((a & 0x0E00) << 4));
        else
            a = (u16)((a & 0x88FF) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
        *p = a;
        p = next_cell(vc, p);
    }
}

// ---- fonts ----

int apply_font(vt_console* vc, console_font_request* req, unsigned char* data, bool user)
{
    fbcon_display* p = disp(vc);
    if (!width_supported(p)) {
        if (user && req->op != KD_FONT_OP_COPY)
            kfree(header_of(data));
        return -ENXIO;
    }
    if (vc_visible(vc) && history_shown)
        fbcon_view_reset_internal(vc);
    bool resize = req->width != 8 || req->height != p->fontheight;
    unsigned char* old = p->userfont ? p->fontdata : nullptr;
    unsigned old_count = old ? header_of(old)->count : 256;
    p->fontdata = data;
    p->userfont = user;
    // The new reference is taken before the old one is dropped at the end, so setting the font
    // already in use cannot free it in between.
    if (user)
        header_of(data)->refcount++;
    p->fontwidth = 8;
    p->fontheight = (u16)req->height;
    unsigned count = user ? header_of(data)->count : 256;
    u16* buf = (u16*)vc->origin;
    unsigned cells = vc->buf_bytes / 2;
    // Cells already in the buffer must follow the change of layout. Going to 256 glyphs, colour
    // attributes move down one bit and the ninth character bit is dropped: 0x0E41 becomes 0x0741,
    // and so does 0x0F41.
    if (old_count == 512 && count == 256) {
        vc->hi_font_mask = 0;
        if (vc->can_do_colour)
            vc->pointer_mask >>= 1;
        p->fgshift--;
        p->bgshift--;
        p->charmask = 0xFF;
        if (vc->can_do_colour) {
            for (unsigned i = 0; i < cells; i++)
                buf[i] = (u16)(((buf[i] & 0xFE00) >> 1) | (buf[i] & 0xFF));
            vc->erase_cell = (u16)(((vc->erase_cell & 0xFE00) >> 1) | (vc->erase_cell & 0xFF));
            vc->attr >>= 1;
        }
    } else if (old_count == 256 && count == 512) {
        vc->hi_font_mask = 0x100;
        if (vc->can_do_colour)
            vc->pointer_mask <<= 1;
        p->fgshift++;
        p->bgshift++;
        p->charmask = 0x1FF;
        // The opposite change turns 0x0741 into 0x0E41, and the top attribute bit is lost.
        // Monochrome cells keep their attributes in place and only clear bit 8, which now belongs
        // to the character.
        for (unsigned i = 0; i < cells; i++)
            buf[i] = vc->can_do_colour ? (u16)(((buf[i] & 0xFF00) << 1) | (buf[i] & 0xFF))
                                       : (u16)(buf[i] & ~0x100);
        vc->erase_cell = vc->can_do_colour ? (u16)(((vc->erase_cell & 0xFF00) << 1) | (vc->erase_cell & 0xFF))
                                           : (u16)(vc->erase_cell & ~0x100);
        if (vc->can_do_colour)
            vc->attr <<= 1;
    }
    p->fontwidthlog = log2_of(p->fontwidth);
    p->fontheightlog = log2_of(p->fontheight);
    if (resize) {
        p->var.xoffset = p->var.yoffset = 0;
        p->yscroll = 0;
        set_vrows(p);
        choose_scroll_mode(p);
        (void)vc_resize(p->var.yres / p->fontheight, p->var.xres / 8, vc->number, vc->number);
        if ((int)vc->number == fg_console)
            history_set_end(vc);
    } else if (vc_visible(vc) && text_mode(vc)) {
        clear_margins(vc, p, 0);
        vc_redraw(vc->number, 0);
    }
    if (old) {
        font_header* h = header_of(old);
        if (--h->refcount == 0)
            kfree(h);
    }
    return 0;
}

int fbcon_font_request(vt_console* vc, console_font_request* req)
{
    fbcon_display* p = disp(vc);
    switch (req->op) {
    case KD_FONT_OP_GET: {
        req->width = 8;
        req->height = p->fontheight;
        req->charcount = p->charmask == 0x1FF ? 512 : 256;
        if (req->data && p->fontdata) {
            // Requests hold each glyph in a 32-byte slot, one byte per pixel line, while the
            // stored font is packed. A 16-line glyph fills 16 bytes and the remaining 16 are
            // zeroed.
            for (unsigned i = 0; i < req->charcount; i++) {
                memcpy(req->data + 32 * i, p->fontdata + i * p->fontheight, p->fontheight);
                memset(req->data + 32 * i + p->fontheight, 0, 32 - p->fontheight);
            }
        }
        return 0;
    }
    case KD_FONT_OP_SET: {
        if (req->width != 8 || (req->charcount != 256 && req->charcount != 512))
            return -EINVAL;
        unsigned size = req->height * req->charcount;
        auto* h = (font_header*)kmalloc(sizeof(font_header) + size, ALLOC_KERNEL);
        if (!h)
            return -ENOMEM;
        auto* data = (unsigned char*)(h + 1);
        h->size = size;
        h->count = req->charcount;
        // Starts at zero because apply_font adds the reference for this console.
        h->refcount = 0;
        for (unsigned i = 0; i < req->charcount; i++)
            memcpy(data + i * req->height, req->data + 32 * i, req->height);
        u32 sum = 0;
        for (unsigned i = 0; i + 4 <= size; i += 4) {
            u32 w;
            memcpy(&w, data + i, 4);
            sum += w;
        }
        h->checksum = sum;
        // The same font loaded on several consoles is kept once. The checksum and size rule out
        // most candidates cheaply, and memcmp decides; on a match the new copy is freed and the
        // existing data used.
        for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
            fbcon_display* o = &fb_display[i];
            if (!o->conp || !o->userfont || !o->fontdata)
                continue;
            font_header* oh = header_of(o->fontdata);
            if (oh->checksum == sum && oh->size == size && !memcmp(o->fontdata, data, size)) {
                kfree(h);
                data = o->fontdata;
                break;
            }
        }
        return apply_font(vc, req, data, true);
    }
    case KD_FONT_OP_SET_DEFAULT: {
        const console_font_desc* f;
        // With data given, it is the name of a built-in font in user memory, of which at most 31
        // characters are read. With none, the default for the resolution is used.
        if (req->data) {
            char name[32];
            long n = strncpy_from_user(name, (const char*)req->data, sizeof name - 1);
            if (n < 0)
                return -EFAULT;
            name[n] = 0;
            f = console_font_find(name);
            if (!f)
                return -ENOENT;
        } else {
            f = console_font_default((int)p->var.xres, (int)p->var.yres);
        }
        req->width = f->width;
        req->height = f->height;
        return apply_font(vc, req, (unsigned char*)f->data, false);
    }
    case KD_FONT_OP_COPY: {
        // For a copy, height carries the number of the source console. It must be read before the
        // field is overwritten with the real font height below.
        int src = (int)req->height;
        if (src < 0 || !vc_is_allocated((unsigned)src))
            return -ENOTTY;
        if (src == (int)vc->number || fb_display[src].fontdata == p->fontdata)
            return 0;
        fbcon_display* o = &fb_display[src];
        req->width = 8;
        req->height = o->fontheight;
        return apply_font(vc, req, o->fontdata, o->userfont);
    }
    default: return -ENOSYS;
    }
}

// ---- the history view ----

u16* ring_advance(vt_console* vc, u16* q, int rows)
{
    int rb = cell_bytes(vc);
    long span = (unsigned char*)history_end - (unsigned char*)history;
    long at = (unsigned char*)q - (unsigned char*)history + (long)rows * rb;
    // The remainder keeps the sign of its operand, so a step back past the start needs the
    // correction. In a ring of 204 rows, 5 rows back from row 2 gives -3 and then 201. The ring
    // must be on, as its span is the divisor.
    at %= span;
    if (at < 0)
        at += span;
    return (u16*)((unsigned char*)history + at);
}

// The cell shown at (row, col) for a view that starts at view and shows
// shown history rows above the live screen.
u16 shown_cell(vt_console* vc, u16* view, int shown, int row, int col)
{
    int cols = (int)vc->columns;
    // With 3 history rows shown, screen rows 0 to 2 come from the ring and screen row 3 is row 0
    // of the live buffer.
    if (row < shown) {
        u16* r = ring_advance(vc, view, row);
        return r[col];
    }
    return ((u16*)vc->origin)[(row - shown) * cols + col];
}

// Moves the view by delta rows, negative going further back. The old and the new view are compared
// cell by cell and only runs that differ are drawn; the live buffer is not changed.
void redraw_history(vt_console* vc, fbcon_display* p, int delta)
{
    u16* old_view = history_view;
    int old_shown = history_shown;
    int shown = history_shown - delta;
    int rb_rows_max = 0;
    // Rows between the oldest line and the write position.
    {
        long span_rows = ((unsigned char*)history_end - (unsigned char*)history) / cell_bytes(vc);
        long w = ((unsigned char*)history_write - (unsigned char*)history) / cell_bytes(vc);
        long o = history_oldest ? ((unsigned char*)history_oldest - (unsigned char*)history) / cell_bytes(vc) : w;
        // Adding the span keeps the difference positive when the write position has wrapped: with
        // 204 rows, write at 3 and oldest at 4 there are 203 rows stored. The view cannot go back
        // further than that.
        long stored = (w - o + span_rows) % span_rows;
        if (history_oldest && history_oldest != history_write && stored == 0)
            stored = span_rows;
        rb_rows_max = (int)stored;
    }
    if (shown > rb_rows_max)
        shown = rb_rows_max;
    if (shown < 0)
        shown = 0;
    if (shown == old_shown)
        return;
    history_shown = shown;
    history_view = ring_advance(vc, history_write, -shown);
    int cols = (int)vc->columns, rows = (int)vc->rows;
    // Collects the new cells of one run for a single putcs call. A run of more than 256 cells is
    // drawn in pieces.
    static u16 line[256];
    for (int r = 0; r < rows; r++) {
        int x = 0;
        while (x < cols) {
            u16 fresh = shown_cell(vc, history_view, shown, r, x);
            u16 before = shown_cell(vc, old_view, old_shown, r, x);
            if (fresh == before) {
                x++;
                continue;
            }
            int start = x, n = 0;
            u16 attr = fresh & 0xFF00;
            while (x < cols && n < 256) {
                u16 f = shown_cell(vc, history_view, shown, r, x);
                if (f == shown_cell(vc, old_view, old_shown, r, x) || (f & 0xFF00) != attr)
                    break;
                line[n++] = f;
                x++;
            }
            p->dispsw->putcs(vc, p, line, n, real_row(p, r), start);
        }
    }
}

int fbcon_view_scroll(vt_console* vc, int lines)
{
    fbcon_display* p = disp(vc);
    // The ring takes precedence over spare video memory. The cursor is erased and drawn with
    // kCursorHistory, since a plain call would close the view being opened.
    if (history_on()) {
        if ((int)vc->number != fg_console || !text_mode(vc) || !lines)
            return 0;
        if (fbcon_logo_state >= 0) {
            vt_console* lv = vc_table[fbcon_logo_state];
            if (lv && lv->top == (u32)logo_lines && lv->bottom == lv->rows)
                lv->top = 0;
            fbcon_logo_state = -1;
        }
        cursor_op(vc, CM_ERASE | kCursorHistory);
        redraw_history(vc, p, lines);
        cursor_op(vc, CM_DRAW | kCursorHistory);
        return 0;
    }
    if (!view_max_phys)
        return -ENOSYS;
    int old = view_offset;
    view_offset -= lines;
    if (view_offset < 0)
        view_offset = 0;
    if (view_offset > view_max)
        view_offset = view_max;
    if (view_offset == old || drawing_blocked(p) || !text_mode(vc))
        return 0;
    cursor_op(vc, CM_ERASE);
    int offset = p->yscroll - view_offset;
    int limit = (p->var.vmode & FB_VMODE_YWRAP) ? p->vrows : p->vrows - (int)vc->rows;
    if (limit > 0) {
        // The offset is brought back into the range the device can show. With wrapping, 60 rows,
        // yscroll 2 and a view 5 rows back, -3 becomes 57. yscroll itself stays as it is, so the
        // live position is not lost.
        while (offset < 0)
            offset += limit;
        while (offset >= limit)
            offset -= limit;
    }
    p->var.xoffset = 0;
    p->var.yoffset = (unsigned)offset * p->fontheight;
    if (p->fb_info && p->fb_info->update_offset)
        (void)p->fb_info->update_offset((int)vc->number, p->fb_info);
    if (!view_offset)
        cursor_op(vc, CM_DRAW);
    return 0;
}

void fbcon_view_reset_internal(vt_console* vc)
{
    // Going towards the live text by the number of rows shown leaves none, which closes the view.
    // While the screen is blanked nothing is drawn and the view stays open.
    if (history_shown && !blanked_console) {
        fbcon_display* p = disp(vc);
        redraw_history(vc, p, history_shown);
    }
}

int fbcon_view_reset(vt_console* vc)
{
    fbcon_view_reset_internal(vc);
    return 0;
}

u16* fbcon_cell_address(vt_console* vc, int offset)
{
    int cols = (int)vc->columns;
    if ((int)vc->number == fg_console && history_shown) {
        int row = offset / 2 / cols, col = offset / 2 % cols;
        // offset counts bytes from the top of what is visible. At 80 columns with 3 history rows
        // shown, offset 480 is cell 240, which is cell 0 of the live buffer.
        if (row < history_shown)
            return ring_advance(vc, history_view, row) + col;
        return (u16*)vc->origin + (offset / 2 - history_shown * cols);
    }
    return (u16*)((unsigned char*)vc->origin + offset);
}

// Turns a cell address, in the live buffer or in the ring, into a column and a row on the screen,
// and returns the address where the following row starts. An address in neither place gives column
// 0, row 0 and the start of the live buffer.
unsigned long fbcon_cell_position(vt_console* vc, unsigned long pos, int* px, int* py)
{
    int cols = (int)vc->columns;
    int rb = cell_bytes(vc);
    int x = 0, y = 0;
    unsigned long next;
    if (pos >= vc->origin && pos < vc->scr_end) {
        unsigned long off = (pos - vc->origin) / 2;
        x = (int)(off % (unsigned long)cols);
        y = (int)(off / (unsigned long)cols);
        next = pos + (unsigned long)(cols - x) * 2;
        if ((int)vc->number == fg_console)
            y += history_shown;
    } else if (history_on() && pos >= (unsigned long)history && pos < (unsigned long)history_end) {
        long off = (long)(pos - (unsigned long)history_view) / 2;
        if (off < 0)
            off += ((unsigned char*)history_end - (unsigned char*)history) / 2;
        x = (int)(off % cols);
        y = (int)(off / cols);
        next = pos + (unsigned long)(cols - x) * 2;
        // Same order as in next_cell: wrap at the end of the ring first, then pass from the newest
        // history row to the live buffer.
        if (next == (unsigned long)history_end)
            next = (unsigned long)history;
        if (next == (unsigned long)history_write)
            next = vc->origin;
    } else {
        next = vc->origin;
    }
    (void)rb;
    if (px)
        *px = x;
    if (py)
        *py = y;
    return next;
}

// ---- the logo ----

#include "logo_data.h"

int draw_logo()
{
    if (!vc_is_allocated((unsigned)fg_console))
        return 0;
    fbcon_display* p = &fb_display[fg_console];
    if (!p->screen_base || !p->fb_info)
        return 0;
    fb_device* info = p->fb_info;
    if (info->fbops->raster_image)
        (void)info->fbops->raster_image(info, 1);
    unsigned depth = p->var.bits_per_pixel;
    bool drawn = false;
    // The logo is drawn only where pixels hold their colour directly and take whole bytes.
    // Elsewhere the result is 0 and the reserved rows stay blank.
    if (p->visual == FB_VISUAL_TRUECOLOR && depth % 8 == 0) {
        static const u8 masks[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
        auto field = [](u8 v, const fb_bitfield& f) -> u32 {
            unsigned len = f.length > 8 ? 8 : f.length;
            // Moves the top bits of a colour into its field of the pixel. A 5-bit field at offset
            // 11 shifts left by 8, so 0xFF gives 0xF800; one at offset 0 shifts right by 3 and
            // gives 0x1F.
            int shift = (int)(f.offset + len) - 8;
            u32 c = v & masks[len];
            return shift >= 0 ? c << shift : c >> -shift;
        };
        unsigned bpp = depth / 8;
        for (int y = 0; y < kLogoSize; y++) {
            unsigned char* row = p->screen_base + (unsigned)y * p->next_line;
            for (int x = 0; x < kLogoSize; x++) {
                u8 idx = logo_pixels[y * kLogoSize + x];
                u32 v = field(logo_red[idx], p->var.red) | field(logo_green[idx], p->var.green) |
                        field(logo_blue[idx], p->var.blue);
                unsigned char* d = row + (unsigned)x * bpp;
                // Stored byte by byte, lowest first, so the same loop serves 8, 16, 24 and 32 bits
                // per pixel.
                for (unsigned k = 0; k < bpp; k++)
                    d[k] = (unsigned char)(v >> (8 * k));
            }
        }
        drawn = true;
    }
    if (info->fbops->raster_image)
        (void)info->fbops->raster_image(info, 0);
    return drawn ? logo_lines : 0;
}

} // namespace

extern "C" {

// The optional hooks are null, and the code above tests for that before it calls set_font, cursor
// or clear_margins.
const fbcon_drawing_switch fbcon_dummy = {dummy_setup, dummy_bmove, dummy_clear, dummy_putc,
                                          dummy_putcs, dummy_revc, nullptr, nullptr, nullptr, 0};

const console_switch fb_con = {
    fbcon_start,
    fbcon_bind,
    fbcon_unbind,
    fbcon_clear_area,
    fbcon_put_char,
    fbcon_put_chars,
    fbcon_cursor_op,
    fbcon_scroll_area,
    fbcon_move_block,
    fbcon_switch_to,
    fbcon_blank_op,
    fbcon_font_request,
    fbcon_set_colours,
    fbcon_view_scroll,
    fbcon_view_reset,
    nullptr,
    nullptr,
    fbcon_invert_cells,
    fbcon_cell_address,
    fbcon_cell_position,
};

// Called through the device's console_changed pointer. It fits the console to the new mode without
// a logo; numbers out of range and unbound consoles are ignored.
int fbcon_device_changed(int con)
{
    if (con >= 0 && con < MAX_NR_CONSOLES && fb_display[con].conp)
        configure((unsigned)con, 0, 0);
    return 0;
}

// A bmove for sideways moves that redraws from the buffer instead of copying pixels. It reads the
// cells at sx and draws them at dx, so the buffer must still hold the text at its old place. A
// move between rows panics.
void fbcon_redraw_bmove(fbcon_display* p, int sy, int sx, int dy, int dx, int h, int w)
{
    if (sy != dy)
        panic("fbcon_redraw_bmove width sy != dy");
    vt_console* vc = p->conp;
    if (!vc)
        return;
    u16* buf = (u16*)vc->origin;
    int cols = (int)vc->columns;
    for (int r = 0; r < h; r++) {
        u16* row = buf + (sy + r) * cols;
        draw_runs(vc, p, row + sx, w, sy + r, dx);
    }
}

} // extern "C"
