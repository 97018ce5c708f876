// The dummy console: a drawing driver that draws nothing, so that the
// virtual consoles exist and keep their text in memory until a display
// registers.
#include <tamro/vt.h>

namespace {
// Every drawing slot; the console keeps its state in its buffer only.
template <typename... Args> int nop(vt_console*, Args...)
{
    return 0;
}
template <typename... Args> void nop_void(vt_console*, Args...) {}
} // namespace

extern "C" {

const char* dummy_console_start(void)
{
    return "dummy device";
}

void dummy_console_init(vt_console* vc, int init)
{
    vc->can_do_colour = 1;
    if (init) {
        vc->columns = VC_DEFAULT_COLUMNS;
        vc->rows = VC_DEFAULT_ROWS;
    } else {
        (void)vc_resize(VC_DEFAULT_ROWS, VC_DEFAULT_COLUMNS, vc->number, vc->number);
    }
}

const console_switch dummy_console_switch = {
    dummy_console_start,
    dummy_console_init,
    nop_void<>,
    nop_void<int, int, int, int>,
    nop_void<int, int, int>,
    nop_void<const u16*, int, int, int>,
    nop_void<int>,
    nop<int, int, int, int>,
    nop_void<int, int, int, int, int, int>,
    nop<>,
    nop<int>,
    nop<console_font_request*>,
    nop<const unsigned char*>,
    nop<int>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // extern "C"
