// A virtual console on the board's drawing driver (the dummy console):
// created, written and destroyed in the running kernel, and the output
// routine's cost per byte.
#include <ktest.h>
#include <ktest_speed.h>
#include <tamro/kernel.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <tamro/vt.h>

namespace {

constexpr unsigned N = 7; // a console no other suite uses

tty_struct console_tty;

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
    KEXPECT_TRUE(vc->sw == &dummy_console_switch);
    KEXPECT_EQ(vc->columns, 80u);
    KEXPECT_EQ(vc->rows, 25u);
    KEXPECT_TRUE(default_unimap != nullptr);
    console_tty.driver_data = vt_control_table[N];
    KEXPECT_EQ(put("A\033[1;31mB\xE9"), 10);
    KEXPECT_EQ(cell(0, 0), 0x0741);
    KEXPECT_EQ(cell(1, 0), 0x0C42);
    KEXPECT_EQ(cell(2, 0), 0x0C82);
    KEXPECT_EQ(vc->x, 3u);
    // Rebinding to the dummy console resizes to 80 x 25 and keeps the text,
    // with no foreground console to take a size from.
    KEXPECT_EQ(vc_resize(25, 100, N, N), 0);
    KEXPECT_EQ(cell(2, 0), 0x0C82);
    take_over_console(&dummy_console_switch, N, N, 0);
    KEXPECT_EQ(vc->columns, 80u);
    KEXPECT_EQ(vc->rows, 25u);
    KEXPECT_EQ(cell(1, 0), 0x0C42);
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
