// The virtual consoles as one terminal driver (major 4, minors 1-63), the
// console subcommands of TIOCTAMRO, and the palette, colour-map and font
// operations the console ioctls call.
#include <abi/errno.h>
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <tamro/utsname.h>
#include <asm/uaccess.h>
#include <tamro/vt.h>

extern "C" {

tty_driver vc_tty_driver;
// Indexed like vc_table. vc_resize looks here for the terminal whose window size it updates and
// whose process group it signals.
tty_struct* vc_tty_table[MAX_NR_CONSOLES];
static termios* vc_termios[MAX_NR_CONSOLES];
static termios* vc_termios_locked[MAX_NR_CONSOLES];
static int vc_tty_refcount;

// Three parallel tables, indexed by colour: entry 3 is 0xAA, 0x55, 0. They are not constant, as
// vc_set_colour_map overwrites them, and vc_setup and vc_reset_palette copy the current values.
int default_red[16] = {0, 0xAA, 0, 0xAA, 0, 0xAA, 0, 0xAA, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF, 0x55, 0xFF};
int default_grn[16] = {0, 0, 0xAA, 0x55, 0, 0, 0xAA, 0xAA, 0x55, 0x55, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF};
int default_blu[16] = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};

// Besides testing, a success marks the process as having used its privilege. Call it last in a
// condition, so that the mark is set only when the privilege is really needed.
bool vt_suser(void)
{
    if (current->euid != 0 || (securebits & 1))
        return false;
    current->flags |= PF_SUPERPRIV;
    return true;
}

void screen_dev_node_hook(unsigned int, int) {}

} // extern "C"

namespace {

inline vt_control* control(tty_struct* tty)
{
    return (vt_control*)tty->driver_data;
}

// Minor 1 is console 0. A minor below minor_start wraps to a huge unsigned number, which vc_create
// refuses with -ENXIO.
int vc_tty_open(tty_struct* tty, filp*)
{
    unsigned n = MINOR(tty->device) - (unsigned)tty->driver.minor_start;
    int err = vc_create(n);
    if (err)
        return err;
    vt_control* ctl = vt_control_table[n];
    ctl->number = n;
    tty->driver_data = ctl;
    // A size already set on the terminal is kept; only an entirely empty one is taken from the
    // console.
    if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
        tty->winsize.ws_row = (u16)vc_table[n]->rows;
        tty->winsize.ws_col = (u16)vc_table[n]->columns;
    }
    if (tty->count == 1)
        screen_dev_node_hook(n, 0);
    return 0;
}

void vc_tty_close(tty_struct* tty, filp*)
{
    // Only the last close detaches the control record. The null driver_data left behind is what
    // the handlers testing control(tty) look for.
    if (tty->count != 1)
        return;
    if (vt_control* ctl = control(tty))
        screen_dev_node_hook(ctl->number, 1);
    tty->driver_data = nullptr;
}

void vc_tty_flush_chars(tty_struct* tty)
{
    vt_control* ctl = control(tty);
    if (ctl && vc_is_allocated(ctl->number)) {
        irq_guard guard;
        vc_cursor_show(ctl->number);
    }
}

// The cursor is shown once after the whole buffer. vc_tty_put_char leaves that out, so its callers
// finish with flush_chars.
int vc_tty_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    int r = vc_write(tty, from_user, buf, count);
    vc_tty_flush_chars(tty);
    return r;
}

void vc_tty_put_char(tty_struct* tty, unsigned char ch)
{
    (void)vc_write(tty, 0, &ch, 1);
}

int vc_tty_write_room(tty_struct* tty)
{
    // Output goes straight to vc_write and no queue is kept here, so the room is a fixed figure,
    // or 0 while the terminal is stopped. For the same reason no characters are ever reported as
    // waiting.
    return tty->stopped ? 0 : 4096;
}

int vc_tty_chars_in_buffer(tty_struct*)
{
    return 0;
}

void vc_tty_throttle(tty_struct*) {}

void vc_tty_unthrottle(tty_struct* tty)
{
    // Wakes those sleeping on paste_wait, the queue that vc_setup initialises, now that the
    // terminal takes input again.
    if (vt_control* ctl = control(tty))
        wake_up_interruptible(&ctl->paste_wait);
}

// Only changes the lock light's flag for this console and schedules the keyboard tasklet; it does
// not hold back output itself.
void set_scroll_lock(tty_struct* tty, bool on)
{
    vt_control* ctl = control(tty);
    if (!ctl || !vc_is_allocated(ctl->number))
        return;
    kbd_state& k = kbd_state_table[ctl->number];
    k.led_flags = on ? (k.led_flags | VC_LED_SCROLL) : (k.led_flags & ~VC_LED_SCROLL);
    tasklet_schedule(&keyboard_tasklet);
}

void vc_tty_stop(tty_struct* tty)
{
    set_scroll_lock(tty, true);
}

void vc_tty_start(tty_struct* tty)
{
    set_scroll_lock(tty, false);
}

// Exactly the largest font that vc_font_op accepts: 512 glyphs of 32 rows with 4 bytes per row.
constexpr unsigned kFontMaxBytes = 65536;

} // namespace

extern "C" {

// Only fills in the driver record. name_base and minor_start are both 1, so table index 0 appears
// as vc/1 on minor 1.
void vc_tty_driver_setup(void)
{
    memset(&vc_tty_driver, 0, sizeof vc_tty_driver);
    tty_driver& d = vc_tty_driver;
    d.magic = TTY_DRIVER_MAGIC;
    d.driver_name = "vc";
    d.name = "vc/%d";
    d.name_base = 1;
    d.major = VC_MAJOR;
    d.minor_start = 1;
    d.num = MAX_NR_CONSOLES;
    d.type = TTY_DRIVER_TYPE_CONSOLE;
    d.init_termios = tty_std_termios;
    d.flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_NO_DEVFS;
    d.refcount = &vc_tty_refcount;
    d.table = vc_tty_table;
    d.termios_table = vc_termios;
    d.termios_locked = vc_termios_locked;
    d.open = vc_tty_open;
    d.close = vc_tty_close;
    d.write = vc_tty_write;
    d.put_char = vc_tty_put_char;
    d.flush_chars = vc_tty_flush_chars;
    d.write_room = vc_tty_write_room;
    d.chars_in_buffer = vc_tty_chars_in_buffer;
    d.ioctl = vt_console_ioctl;
    d.throttle = vc_tty_throttle;
    d.unthrottle = vc_tty_unthrottle;
    d.stop = vc_tty_stop;
    d.start = vc_tty_start;
}

// The first byte at arg selects the command, and parameters follow it. The caller must own this
// terminal or be privileged; the owner passes without vt_suser being called.
int vc_subcommand(tty_struct* tty, unsigned long arg)
{
    if (tty->driver.type != TTY_DRIVER_TYPE_CONSOLE)
        return -EINVAL;
    if (current->tty != tty && !vt_suser())
        return -EPERM;
    auto* user = (unsigned char*)arg;
    unsigned char code;
    if (get_user(code, user))
        return -EFAULT;
    switch (code) {
    case TAMRO_SETSEL: return set_selection(user, tty, 1);
    case TAMRO_PASTESEL: return paste_selection(tty);
    case TAMRO_UNBLANK: {
        irq_guard guard;
        vc_unblank();
        return 0;
    }
    case TAMRO_SETWORDCLASSES: return selection_load_word_classes(user);
    case TAMRO_GETSHIFTSTATE: {
        unsigned char v = (unsigned char)kbd_shift_state;
        // The answer replaces the command byte in the caller's buffer.
        return put_user(v, user) ? -EFAULT : 0;
    }
    case TAMRO_GETMOUSEMODE: {
        unsigned char v = vc_is_allocated(fg_console) ? (unsigned char)vc_table[fg_console]->report_mouse
                                                      : 0;
        return put_user(v, user) ? -EFAULT : 0;
    }
    case TAMRO_SETPOWERDOWN: vc_set_powerdown_mode(user); return 0;
    case TAMRO_SETLOGCONSOLE: {
        // Asked again because the check above also lets an unprivileged owner through.
        if (!vt_suser())
            return -EPERM;
        unsigned char v;
        if (get_user(v, user + 1))
            return -EFAULT;
        log_console = v;
        return 0;
    }
    // The number, counted from 0, is the return value itself; nothing is written to the buffer.
    case TAMRO_GETFGCONSOLE: return fg_console;
    default: return -EINVAL;
    }
}

void vc_load_palette(unsigned int n)
{
    vt_console* vc = vc_table[n];
    // In graphics mode the driver is left alone. The console's palette stays stored and is loaded
    // by a later vc_redraw.
    if (vt_control_table[n]->display_mode != KD_GRAPHICS)
        vc->sw->con_set_palette(vc, color_table);
}

void vc_reset_palette(unsigned int n)
{
    vt_console* vc = vc_table[n];
    for (int i = 0, k = 0; i < 16; i++) {
        vc->palette[k++] = (u8)default_red[i];
        vc->palette[k++] = (u8)default_grn[i];
        vc->palette[k++] = (u8)default_blu[i];
    }
    vc_load_palette(n);
}

// Single bytes that fault are left as they were: the call always succeeds.
static int vc_colour_map_op(unsigned char* user, bool set)
{
    for (int i = 0; i < 16; i++) {
        if (set) {
            unsigned char r = 0, g = 0, b = 0;
            if (!get_user(r, user + 3 * i))
                default_red[i] = r;
            if (!get_user(g, user + 3 * i + 1))
                default_grn[i] = g;
            if (!get_user(b, user + 3 * i + 2))
                default_blu[i] = b;
        } else {
            (void)put_user((unsigned char)default_red[i], user + 3 * i);
            (void)put_user((unsigned char)default_grn[i], user + 3 * i + 1);
            (void)put_user((unsigned char)default_blu[i], user + 3 * i + 2);
        }
    }
    // The new defaults replace the palette of each allocated console, including colours changed on
    // one console alone.
    if (set) {
        for (unsigned n = 0; n < MAX_NR_CONSOLES; n++) {
            if (!vc_is_allocated(n))
                continue;
            irq_guard guard;
            vc_reset_palette(n);
        }
    }
    return 0;
}

int vc_set_colour_map(unsigned char* user)
{
    return vc_colour_map_op(user, true);
}

int vc_get_colour_map(unsigned char* user)
{
    return vc_colour_map_op(user, false);
}

// Runs a font request through the driver with a kernel buffer in place of the caller's. Allocation
// and user copies stay outside the irq_guard sections, as they may sleep.
int vc_font_op(unsigned int n, console_font_request* req)
{
    if (vt_control_table[n]->display_mode != KD_TEXT)
        return -EINVAL;
    // The driver overwrites the request with the real font size, so the caller's limits are kept
    // for the checks after a get.
    console_font_request asked = *req;
    unsigned size;
    vt_console* vc = vc_table[n];
    bool old = req->flags & KD_FONT_FLAG_OLD;
    if (req->op == KD_FONT_OP_SET) {
        if (!req->data || req->charcount > 512)
            return -EINVAL;
        if (!req->height) {
            if (!old)
                return -EINVAL;
            // The old call gives no height, so it is found from the data. Glyphs are 32 bytes
            // apart with one byte per row; the scan goes from row 32 upwards to the first row used
            // by some glyph. If byte 15 is the last one in use, the height is 16. An all-blank
            // font is refused.
            unsigned h = 32;
            for (; h > 0; h--) {
                bool found = false;
                for (unsigned i = 0; i < req->charcount && !found; i++) {
                    unsigned char b;
                    if (get_user(b, req->data + 32 * i + h - 1))
                        return -EFAULT;
                    found = b != 0;
                }
                if (found)
                    break;
            }
            if (!h)
                return -EINVAL;
            req->height = h;
        }
        if (req->width > 32 || req->height > 32)
            return -EINVAL;
        // Rows are padded to whole bytes and glyphs to 32 rows: 256 glyphs 8 wide take 8192 bytes,
        // and 9 wide take twice that.
        unsigned long long bytes = (unsigned long long)((req->width + 7) / 8) * 32 * req->charcount;
        if (bytes > kFontMaxBytes)
            return -ENOSPC;
        size = (unsigned)bytes;
    } else if (req->op == KD_FONT_OP_GET) {
        // The font's size is not known before the driver answers, so room is made for the largest.
        size = kFontMaxBytes;
    } else {
        irq_guard guard;
        return vc->sw->con_font_op(vc, req);
    }

    unsigned char* user_data = req->data;
    unsigned char* copy = nullptr;
    if (user_data) {
        copy = (unsigned char*)kmalloc(size, ALLOC_KERNEL);
        if (!copy)
            return -ENOMEM;
        if (req->op == KD_FONT_OP_SET && copy_from_user(copy, user_data, size)) {
            kfree(copy);
            return -EFAULT;
        }
        if (req->op == KD_FONT_OP_GET)
            memset(copy, 0, size);
        req->data = copy;
    }
    int r;
    {
        irq_guard guard;
        r = vc->sw->con_font_op(vc, req);
    }
    // The caller gets its own pointer back on success and on failure, never the kernel buffer
    // about to be freed.
    req->data = user_data;
    if (!r && req->op == KD_FONT_OP_GET) {
        // The glyph count matters only when data is wanted; a get without a buffer can ask for the
        // count. The old form carries only fonts 8 wide, and there an asked height of 0 means no
        // limit but 32.
        if (user_data && req->charcount > asked.charcount)
            r = -ENOSPC;
        else if (!old && (req->width > asked.width || req->height > asked.height))
            r = -ENOSPC;
        else if (old && req->width != 8)
            r = -EIO;
        else if (old && ((asked.height && req->height > asked.height) || req->height > 32))
            r = -ENOSPC;
        if (!r && user_data) {
            unsigned long long bytes = (unsigned long long)((req->width + 7) / 8) * 32 * req->charcount;
            if (bytes > size || copy_to_user(user_data, copy, (unsigned long)bytes))
                r = -EFAULT;
        }
    }
    kfree(copy);
    return r;
}

} // extern "C"
