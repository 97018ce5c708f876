// The selection: one system-wide marked region of the foreground console,
// shown inverted, its text kept as characters for pasting into a terminal.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/string.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/tty.h>
#include <asm/uaccess.h>
#include <tamro/vt.h>

extern "C" {
// Turns pointer coordinates into a range of screen cells, inverts that range and copies its
// characters to a heap buffer, which paste_selection feeds to a terminal's line discipline.
// Positions are byte offsets into the screen, two bytes a cell, and both ends of the range are
// inclusive. A start of -1 means nothing is highlighted, though the last text may still be there
// to paste. A cell is restored by inverting it a second time, so the stored range and console
// number must match what was drawn.
int selection_console;
int selection_start = -1;
int selection_end;
unsigned char* selection_text;
int selection_length;
// Characters that belong to words: digits, letters, '_' and Latin-1
// letters (not the multiplication and division signs).
u32 word_class_bits[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
                          0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};
}

namespace {

inline bool is_space(unsigned char c)
{
    return c == ' ';
}

inline bool in_word(unsigned char c)
{
    // The top three bits pick the word and the low five the bit: '_' is 95, so word 2, bit 31,
    // which is set.
    return (word_class_bits[c >> 5] >> (c & 31)) & 1;
}

inline bool at_row_start(int p, int row_bytes)
{
    return p % row_bytes == 0;
}

inline bool at_row_end(int p, int row_bytes)
{
    // With 160-byte rows the last cell of the first row is at 158.
    return (p + 2) % row_bytes == 0;
}

// Inverts cells a..b inclusive (byte offsets) on the viewed screen.
void highlight(int a, int b)
{
    // b is where the last cell begins, hence the extra 2: a single cell, with a equal to b, is 2
    // bytes long.
    vc_invert_cells((unsigned)selection_console, a, b - a + 2, 1);
}

u16 clamp_coord(u16 v, u32 limit)
{
    // Coordinates arrive counted from 1. With a limit of 80, both 80 and 200 give 79, and so does
    // 0, which wraps to 65535 first.
    v = (u16)(v - 1);
    return v > limit - 1 ? (u16)(limit - 1) : v;
}

} // namespace

extern "C" {

unsigned char selection_char_at(int offset)
{
    return charmap_glyph_to_char(vc_table[selection_console], vc_glyph_at((unsigned)selection_console, offset));
}

void selection_clear(void)
{
    if (vc_is_allocated((unsigned)selection_console))
        vc_mark_pointer((unsigned)selection_console, -1);
    if (selection_start != -1) {
        if (vc_is_allocated((unsigned)selection_console))
            highlight(selection_start, selection_end);
        // The text and its length are left alone, so pasting still works once the highlight is
        // gone.
        selection_start = -1;
    }
}

int selection_load_word_classes(const unsigned char* user)
{
    return copy_from_user(word_class_bits, user + 4, sizeof word_class_bits) ? -EFAULT : 0;
}

int set_selection(const unsigned char* arg, tty_struct* tty, int from_user)
{
    {
        // The guard ends with this block because the copy from user memory below may sleep on a
        // page fault.
        irq_guard guard;
        vc_unblank();
        vc_poke_blank_timer();
    }
    u16 v[5];
    if (from_user) {
        // After two skipped bytes come five 16-bit values: start column and row, end column and
        // row, then the mode.
        if (copy_from_user(v, arg + 2, sizeof v))
            return -EFAULT;
    } else {
        memcpy(v, arg + 2, sizeof v);
    }
    if (!vc_is_allocated(fg_console))
        return -ENXIO;
    vt_console* vc = vc_table[fg_console];
    int xs = clamp_coord(v[0], vc->columns), ys = clamp_coord(v[1], vc->rows);
    int xe = clamp_coord(v[2], vc->columns), ye = clamp_coord(v[3], vc->rows);
    int mode = v[4];
    int rb = (int)vc->row_bytes;
    // With 160-byte rows, column 5 of row 2, both counted from 0, is 2 * 160 + 2 * 5 = 330.
    int ps = ys * rb + 2 * xs;
    int pe = ye * rb + 2 * xe;

    if (mode == SEL_CLEAR) {
        selection_clear();
        return 0;
    }
    // The click goes to the program that asked for mouse reports, and the selection isn't touched.
    // Coordinates are sent as characters, counted from 1 and offset by 32: column 0 goes out as
    // '!'.
    if (vc->report_mouse && (mode & SEL_MOUSE_REPORT)) {
        char reply[8] = {'\x1b', '[', 'M', (char)(32 + (mode & 15)), (char)(33 + xs), (char)(33 + ys), 0};
        vc_reply(tty, reply);
        return 0;
    }
    if (ps > pe) {
        int t = ps;
        ps = pe;
        pe = t;
    }
    // selection_clear works on selection_console, so the old highlight has to go before the number
    // changes.
    if (selection_console != fg_console) {
        selection_clear();
        selection_console = fg_console;
    }

    int new_start, new_end;
    switch (mode) {
    case SEL_CHARS:
        new_start = ps;
        new_end = pe;
        break;
    case SEL_WORDS: {
        bool s = is_space(selection_char_at(ps));
        auto fits = [s](unsigned char c) { return s ? is_space(c) : in_word(c); };
        new_start = ps;
        // The cell at ps is taken whatever it holds; the walk left then continues over cells that
        // fit and stops at the row's start. Beginning on the '.' of " foo." it moves new_start to
        // the 'f'.
        for (int p = ps;; p -= 2) {
            if (!fits(selection_char_at(p)) && p != ps)
                break;
            new_start = p;
            if (at_row_start(p, rb))
                break;
        }
        s = is_space(selection_char_at(pe));
        new_end = pe;
        for (int p = pe;; p += 2) {
            if (!fits(selection_char_at(p)) && p != pe)
                break;
            new_end = p;
            if (at_row_end(p, rb))
                break;
        }
        break;
    }
    case SEL_LINES:
        new_start = ps - ps % rb;
        // With 160-byte rows, pe = 330 gives 330 + 160 - 10 - 2 = 478, the last cell of that row.
        new_end = pe + rb - pe % rb - 2;
        break;
    case SEL_POINTER: {
        irq_guard guard;
        vc_mark_pointer((unsigned)selection_console, pe);
        return 0;
    }
    default: return -EINVAL;
    }

    // Interrupts stay off from here to the end of the function, which is why the text buffer is
    // requested with ALLOC_ATOMIC.
    irq_guard guard;
    vc_mark_pointer((unsigned)selection_console, -1);

    // A selection ending in trailing blanks runs on to the end of its row.
    if (new_end > new_start && !at_row_start(new_end, rb) && !at_row_end(new_end, rb) &&
        is_space(selection_char_at(new_end))) {
        // Looks ahead over blanks. If other text comes first the end stays put; if the blanks
        // reach the row's last cell, that cell becomes the end, which lets the copy below see a
        // row end and write a line break.
        int p = new_end + 2;
        for (;; p += 2) {
            if (!is_space(selection_char_at(p)) || at_row_start(p, rb) || at_row_end(p, rb))
                break;
        }
        if (is_space(selection_char_at(p)))
            new_end = p;
    }

    // While one end stays fixed just the difference is inverted: growing from 0..10 to 0..20
    // inverts 12..20, and shrinking back inverts the same cells again.
    if (selection_start == -1) {
        highlight(new_start, new_end);
    } else if (new_start == selection_start) {
        if (new_end == selection_end)
            return 0;
        if (new_end > selection_end)
            highlight(selection_end + 2, new_end);
        else
            highlight(new_end + 2, selection_end);
    } else if (new_end == selection_end) {
        if (new_start < selection_start)
            highlight(new_start, selection_start - 2);
        else
            highlight(selection_start, new_start - 2);
    } else {
        selection_clear();
        highlight(new_start, new_end);
    }
    selection_start = new_start;
    selection_end = new_end;

    // One byte a cell is enough: a '\r' added at a row end replaces at least one blank.
    auto* text = (unsigned char*)kmalloc((unsigned)((selection_end - selection_start) / 2 + 1), ALLOC_ATOMIC);
    if (!text) {
        printk("<4>selection: kmalloc() failed\n");
        selection_clear();
        return -ENOMEM;
    }
    // Released after the new buffer exists, so a failed allocation leaves the previous text for
    // pasting.
    kfree(selection_text);
    selection_text = text;
    unsigned char* bp = text;
    unsigned char* after_word = text;
    for (int p = selection_start; p <= selection_end; p += 2) {
        unsigned char c = selection_char_at(p);
        *bp++ = c;
        if (!is_space(c))
            after_word = bp;
        if (at_row_end(p, rb)) {
            // A row ending in blanks loses them and gets a '\r': "ab" and 78 blanks shrink to
            // three characters. A row filled to its last cell gets no break, so text wrapped over
            // rows is pasted as one line.
            if (after_word < bp) {
                bp = after_word;
                *bp++ = '\r';
            }
            after_word = bp;
        }
    }
    selection_length = (int)(bp - text);
    return 0;
}

int paste_selection(tty_struct* tty)
{
    vt_control* ctl = (vt_control*)tty->driver_data;
    {
        irq_guard guard;
        vc_poke_blank_timer();
    }
    if (!ctl)
        return 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&ctl->paste_wait, &wait);
    int pasted = 0;
    while (selection_text && pasted < selection_length) {
        // Set before the throttle test, so a wakeup arriving between the test and schedule isn't
        // lost.
        current->state = TASK_INTERRUPTIBLE;
        // A signal ends the paste rather than spin on a throttled line.
        if (signal_pending(current))
            break;
        if (tty_flag(tty, TTY_THROTTLED)) {
            schedule();
            continue;
        }
        int count = selection_length - pasted;
        // A discipline without receive_room gets the whole rest in one piece.
        int room = tty->ldisc.receive_room ? tty->ldisc.receive_room(tty) : count;
        if (count > room)
            count = room;
        if (tty->ldisc.receive_buf)
            tty->ldisc.receive_buf(tty, selection_text + pasted, nullptr, count);
        pasted += count;
        if (!count)
            schedule_timeout(1); // no room yet, and no throttle to wait for
    }
    remove_wait_queue(&ctl->paste_wait, &wait);
    // The loop can end with the task still marked as sleeping.
    current->state = TASK_RUNNING;
    return 0;
}

} // extern "C"
