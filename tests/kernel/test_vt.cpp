// A virtual console on the board's drawing driver (the dummy console):
// created, written and destroyed in the running kernel, and the output
// routine's cost per byte.
#include <abi/errno.h>
#include <abi/kd.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <tamro/fb.h>
#include <tamro/keyboard.h>
#include <tamro/kiu.h>
#include <tamro/vt.h>

namespace {

constexpr unsigned N = 7; // a console no other suite uses

tty_struct console_tty;

void sleep_ticks(long n)
{
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(n);
}

int put(const char* s)
{
    return vc_write(&console_tty, 0, (const unsigned char*)s, (int)strlen(s));
}

u16 cell(unsigned x, unsigned y)
{
    vt_console* vc = vc_table[N];
    return vc->screen_buf[y * vc->columns + x];
}

} // namespace

KTEST(vt_console_on_the_dummy_console)
{
    // Console 0 holds the default map from start-up on.
    KEXPECT_TRUE(default_unimap != nullptr);
    int holders = default_unimap ? default_unimap->refcount : 0;
    KEXPECT_EQ(vc_create(N), 0);
    vt_console* vc = vc_table[N];
    KEXPECT_TRUE(vc->sw == &fb_con); // the LCD's frame buffer took the consoles over
    KEXPECT_EQ(vc->columns, 80u);
    KEXPECT_EQ(vc->rows, 30u);
    KEXPECT_TRUE(default_unimap != nullptr);
    console_tty.driver_data = vt_control_table[N];
    put("\033[30;1H"); // the bottom row: resizing keeps the bottom rows
    KEXPECT_EQ(put("A\033[1;31mB\xE9"), 10);
    KEXPECT_EQ(cell(0, 29), 0x0741);
    KEXPECT_EQ(cell(1, 29), 0x0C42);
    KEXPECT_EQ(cell(2, 29), 0x0C82);
    KEXPECT_EQ(vc->x, 3u);
    // Rebinding to the dummy console resizes to 80 x 25 and keeps the text,
    // with no foreground console to take a size from.
    KEXPECT_EQ(vc_resize(30, 100, N, N), 0);
    KEXPECT_EQ(cell(2, 29), 0x0C82);
    take_over_console(&dummy_console_switch, N, N, 0);
    KEXPECT_EQ(vc->columns, 80u);
    KEXPECT_EQ(vc->rows, 25u);
    KEXPECT_EQ(cell(1, 24), 0x0C42);
    give_up_console(&dummy_console_switch);
    vc_destroy(N);
    KEXPECT_TRUE(!vc_is_allocated(N));
    KEXPECT_TRUE(default_unimap != nullptr);
    KEXPECT_EQ(default_unimap ? default_unimap->refcount : -1, holders);
}

KTEST(vt_speed_of_console_output)
{
    KEXPECT_EQ(vc_create(N), 0);
    console_tty.driver_data = vt_control_table[N];
    static char line[81];
    memset(line, 'x', 80);
    static const char sgr[] = "\033[1;31;44m";
    unsigned long text = ktest_best_of([] { put("\r"); put(line); });
    unsigned long seq = ktest_best_of([] { put(sgr); });
    printk("speed: console output %lu instructions per character of text, %lu per byte of "
           "an SGR sequence\n",
           text / 80, seq / (sizeof sgr - 1));
    KEXPECT_TRUE(text / 80 < 200);
    KEXPECT_TRUE(seq / (sizeof sgr - 1) < 200);
    vc_destroy(N);
}

// The kernel-log console on a console of its own (log_console = N + 1):
// text as it comes, a long line wrapping at the last column, "\n" alone
// moving to column 0 of the next row, nothing drawn in graphics mode, and a
// target that is not there falling back to the foreground console.
KTEST(vt_log_console_writes_and_wraps)
{
    KEXPECT_EQ(vc_create(N), 0);
    vt_console* vc = vc_table[N];
    int saved = log_console;
    log_console = N + 1;
    static char line[100];
    memset(line, 'w', sizeof line);
    vc_log_write(&vc_log_console, "ab\r", 3);
    vc_log_write(&vc_log_console, "c\n", 2);
    KEXPECT_EQ(cell(0, 0) & 0xFF, 'c');
    KEXPECT_EQ(cell(1, 0) & 0xFF, 'b');
    KEXPECT_EQ(cell(0, 0) >> 8, 0x07);
    KEXPECT_EQ(vc->y, 1u);
    KEXPECT_EQ(vc->x, 0u);
    vc_log_write(&vc_log_console, line, 85);
    KEXPECT_EQ(cell(79, 1) & 0xFF, 'w');
    KEXPECT_EQ(cell(4, 2) & 0xFF, 'w');
    KEXPECT_EQ(cell(5, 2) & 0xFF, ' ');
    KEXPECT_EQ(vc->x, 5u);
    vc_log_write(&vc_log_console, "\bZ", 2);
    KEXPECT_EQ(cell(4, 2) & 0xFF, 'Z');
    // A full row leaves the wrap pending, not a blank row.
    vc_log_write(&vc_log_console, "\r", 1);
    vc_log_write(&vc_log_console, line, 80);
    KEXPECT_EQ(vc->y, 2u);
    KEXPECT_EQ(vc->x, 79u);
    KEXPECT_EQ(vc->need_wrap, 1u);
    vc_log_write(&vc_log_console, "q", 1);
    KEXPECT_EQ(cell(0, 3) & 0xFF, 'q');

    vt_control_table[N]->display_mode = KD_GRAPHICS;
    vc_log_write(&vc_log_console, "zz", 2);
    KEXPECT_EQ(cell(1, 3) & 0xFF, ' ');
    vt_control_table[N]->display_mode = KD_TEXT;

    unsigned long per_char = ktest_best_of([] { vc_log_write(&vc_log_console, line, 64); }) / 64;
    printk("speed: log console %lu instructions per character onto the dummy screen\n", per_char);
    vc_destroy(N);
    log_console = N + 1; // no longer there: the foreground console takes it
    unsigned long fg_y = vc_table[fg_console]->y;
    vc_log_write(&vc_log_console, "\n", 1);
    KEXPECT_TRUE(vc_table[fg_console]->y != fg_y || fg_y == vc_table[fg_console]->rows - 1);
    log_console = saved;
}

// The blanker on static timer 0: blanking after the interval, a key event
// unblanking at the next tick (not in the interrupt), no blanking with an
// interval of 0.
KTEST(vt_blank_after_the_interval_and_unblank_on_a_key)
{
    long saved = blank_interval;
    blank_interval = 5;
    vc_poke_blank_timer();
    KEXPECT_EQ(blanked_console, 0);
    sleep_ticks(8);
    KEXPECT_EQ(blanked_console, fg_console + 1);
    handle_scancode(7, 1); // a void key: nothing typed
    handle_scancode(7, 0);
    KEXPECT_EQ(blanked_console, fg_console + 1);
    sleep_ticks(3);
    KEXPECT_EQ(blanked_console, 0);
    blank_interval = 0;
    vc_poke_blank_timer();
    sleep_ticks(8);
    KEXPECT_EQ(blanked_console, 0);
    blank_interval = saved;
    vc_poke_blank_timer();
}

// A full-screen scroll: a line feed on the bottom row of a console in the
// buffer only, and of the console on the LCD, redrawn cell by cell.
KTEST(vt_speed_of_a_scroll_and_a_key_event)
{
    KEXPECT_EQ(vc_create(N), 0);
    console_tty.driver_data = vt_control_table[N];
    put("\033[99;1H");
    unsigned long scroll = ktest_best_of([] { put("\n"); });
    console_tty.driver_data = vt_control_table[fg_console];
    put("\033[99;1H");
    unsigned long shown = ktest_best_of([] {
        put("\n");
        put("a line of text to scroll up the screen, like the log's");
    });
    unsigned long text = ktest_best_of([] { put("\rthe same line of text, drawn again in place on the LCD"); });
    printk("speed: on the LCD a full-screen scroll by redraw %lu instructions, one character cell %lu\n",
           shown - text, text / 54);
    console_tty.driver_data = vt_control_table[N];
    unsigned long key = ktest_best_of([] {
        handle_scancode(11, 1);
        handle_scancode(11, 0);
    });
    printk("speed: full-screen scroll %lu instructions; key press and release through the "
           "keyboard driver %lu\n",
           scroll, key);
    vc_destroy(N);
}

// The LCD's text colours: every console colour as its 5-6-5 pixel, grey
// text 0xAD55 on black.
KTEST(vt_lcd_colours_of_every_rendition)
{
    static const u16 expected[16] = {0x0000, 0xA800, 0x0540, 0xAAA0, 0x0015, 0xA815, 0x0555, 0xAD55,
                                     0x52AA, 0xFAAA, 0x57EA, 0xFFEA, 0x52BF, 0xFABF, 0x57FF, 0xFFFF};
    for (int i = 0; i < 16; i++) // SGR colour i lands in register color_table[i]
        KEXPECT_EQ(sfb_pixel_table[color_table[i]], expected[i]);
    KEXPECT_EQ(sfb_pixel_table[7], 0xAD55);
    // A console in the background keeps its palette in a map of the
    // sixteen registers, not of 2^16 entries.
    KEXPECT_EQ(vc_create(N), 0);
    KEXPECT_EQ(fb_display[N].cmap.len, 16u);
    vc_destroy(N);
}

// A 512-glyph font on a console of the LCD: the attribute bits of every
// cell move up one (0x0741 becomes 0x0E41), and back with 256 glyphs.
KTEST(vt_lcd_512_glyph_font)
{
    KEXPECT_EQ(vc_create(N), 0);
    vt_console* vc = vc_table[N];
    console_tty.driver_data = vt_control_table[N];
    put("\033[H\033[2JA");
    KEXPECT_EQ(cell(0, 0), 0x0741);
    static unsigned char glyphs[512 * 32];
    for (unsigned i = 0; i < sizeof glyphs; i++)
        glyphs[i] = (unsigned char)(i * 7);
    console_font_request req = {KD_FONT_OP_SET, 0, 8, 16, 512, glyphs};
    KEXPECT_EQ(vc->sw->con_font_op(vc, &req), 0);
    KEXPECT_EQ(cell(0, 0), 0x0E41);
    KEXPECT_EQ(vc->hi_font_mask, 0x100);
    console_font_request get = {KD_FONT_OP_GET, 0, 0, 0, 0, nullptr};
    KEXPECT_EQ(vc->sw->con_font_op(vc, &get), 0);
    KEXPECT_EQ(get.charcount, 512u);
    KEXPECT_EQ(get.height, 16u);
    console_font_request back = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
    KEXPECT_EQ(vc->sw->con_font_op(vc, &back), 0);
    KEXPECT_EQ(cell(0, 0), 0x0741);
    KEXPECT_EQ(vc->hi_font_mask, 0);
    console_font_request bad = {KD_FONT_OP_SET, 0, 9, 16, 256, glyphs};
    KEXPECT_EQ(vc->sw->con_font_op(vc, &bad), -EINVAL);
    console_font_request copy = {KD_FONT_OP_COPY, 0, 0, 70, 0, nullptr};
    KEXPECT_EQ(vc->sw->con_font_op(vc, &copy), -ENOTTY);
    vc_destroy(N);
}

// The history view on the LCD's foreground console: lines scrolled off
// the top are shown again looking back, the live screen looking forward.
// Three scrolls only: each redraws the whole LCD with interrupts off.
KTEST(vt_lcd_history_view)
{
    vt_console* vc = vc_table[fg_console];
    console_tty.driver_data = vt_control_table[fg_console];
    static char line[32];
    // Three lines at the top of the scrolling rows (below the logo while
    // it shows), then three line feeds at the bottom push them off.
    snprintf(line, sizeof line, "\033[%u;1HL00\r\nL01\r\nL02", vc->top + 1);
    put(line);
    put("\033[99;1H\n\n\n");
    auto shown_line = [] {
        static char s[4];
        for (int k = 0; k < 3; k++)
            s[k] = (char)vc_glyph_at((unsigned)fg_console, 2 * k);
        return s;
    };
    KEXPECT_EQ(vc->sw->con_scrolldelta(vc, -1), 0);
    KEXPECT_TRUE(!memcmp(shown_line(), "L02", 3));
    KEXPECT_EQ(vc->sw->con_scrolldelta(vc, -2), 0);
    KEXPECT_TRUE(!memcmp(shown_line(), "L00", 3));
    KEXPECT_EQ(vc->sw->con_scrolldelta(vc, 100), 0); // past the live screen: the live screen
    const u16* live = (const u16*)vc->origin;
    const char* now = shown_line();
    KEXPECT_TRUE(now[0] == (char)(live[0] & 0xFF) && now[1] == (char)(live[1] & 0xFF));
    KEXPECT_EQ(vc->sw->con_set_origin(vc), 0);
}
