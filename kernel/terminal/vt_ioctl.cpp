// The console terminal's ioctls: tones, LEDs, display and keyboard modes,
// the keyboard tables, fonts, maps and colour maps, and VT switching with
// process control, waiting for a console and resetting it.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/kd.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <tamro/capability.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/tty.h>
#include <asm/uaccess.h>
#include <tamro/vt.h>

extern "C" {
// An entry may be null, which vt_complete_switch allows for on the console being left.
vt_control* vt_control_table[MAX_NR_CONSOLES];
// While set, vt_change_console ignores every request, including those from VT_ACTIVATE.
unsigned char vt_switch_locked;
unsigned char vt_keyboard_type = 2;
// Used by resize_geometry when the caller gives no scan-line count.
int video_scan_lines;
int video_font_height;
// vt_wait_active sleeps here, and vt_complete_switch wakes all sleepers after each switch.
wait_queue_head vt_activation_queue = WAIT_QUEUE_HEAD_INIT(vt_activation_queue);

// The default hook, which lets the tone ioctls call through the pointer without a null test.
void vt_no_sound(unsigned int, unsigned int) {}
void (*vt_sound_hook)(unsigned int count, unsigned int ticks) = vt_no_sound;
}

namespace {

constexpr unsigned kTicksPerSecond = HZ;
// Divided by a frequency in hertz, this gives the count for the hook: 1193180 / 440 = 2711.
constexpr unsigned kToneClock = 1193180;

// Largest value a user may store for each known key type.
constexpr unsigned char kTypeMax[14] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 7, 255, 7, 255};

// XOR with 0xF000 undoes itself, so the same function converts in both directions: stored 0xF200
// is user value 0x0200, and back again.
inline u16 to_user(u16 stored)
{
    return stored ^ 0xF000;
}

inline unsigned type_of(u16 user_value)
{
    return user_value >> 8;
}

bool console_in_use(unsigned n)
{
    tty_struct* t = vc_tty_table[n];
    return t && t->count;
}

// A console is also busy while it is on display or holds the selection, even if nobody has it
// open.
bool console_busy(unsigned n)
{
    return console_in_use(n) || (int)n == fg_console || (int)n == selection_console;
}

// Only records the wish. The switch happens later in console_deferred_work, so callers return
// before the console has changed.
void request_switch(int n)
{
    requested_console = n;
    tasklet_schedule(&vc_tasklet);
}

template <typename T> int copy_in(T& v, unsigned long arg)
{
    return copy_from_user(&v, (const void*)arg, sizeof v) ? -EFAULT : 0;
}

template <typename T> int copy_out(unsigned long arg, const T& v)
{
    return copy_to_user((void*)arg, &v, sizeof v) ? -EFAULT : 0;
}

int put_int(unsigned long arg, int v)
{
    return put_user(v, (int*)arg) ? -EFAULT : 0;
}

int put_byte(unsigned long arg, unsigned char v)
{
    return put_user(v, (unsigned char*)arg) ? -EFAULT : 0;
}

// Arguments 2 and 3 are accepted as other ways to ask for text. For a background console only the
// mode is stored; vt_complete_switch blanks or unblanks when that console comes to the front.
int set_display_mode(unsigned n, unsigned long arg)
{
    unsigned mode;
    switch (arg) {
    case KD_TEXT:
    case 2:
    case 3: mode = KD_TEXT; break;
    case KD_GRAPHICS: mode = KD_GRAPHICS; break;
    default: return -EINVAL;
    }
    vt_control* ctl = vt_control_table[n];
    if (ctl->display_mode == mode)
        return 0;
    ctl->display_mode = (u8)mode;
    if ((int)n == fg_console) {
        irq_guard guard;
        if (mode == KD_TEXT)
            vc_unblank();
        else
            vc_blank(1);
    }
    return 0;
}

int set_keyboard_mode(tty_struct* tty, kbd_state& kb, unsigned long arg)
{
    switch (arg) {
    case K_RAW: kb.kbd_mode = VC_KBD_RAW; break;
    case K_XLATE:
        kb.kbd_mode = VC_KBD_XLATE;
        kbd_compute_shift_state();
        break;
    case K_MEDIUMRAW: kb.kbd_mode = VC_KBD_MEDIUMRAW; break;
    case K_UNICODE:
        kb.kbd_mode = VC_KBD_UNICODE;
        kbd_compute_shift_state();
        break;
    default: return -EINVAL;
    }
    // What was typed in the old mode means nothing in the new one.
    if (tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    return 0;
}

// The table is indexed by the stored mode, so its order must follow the numeric values of the
// VC_KBD constants.
int get_keyboard_mode(const kbd_state& kb, unsigned long arg)
{
    static constexpr int kUserMode[4] = {K_XLATE, K_MEDIUMRAW, K_RAW, K_UNICODE};
    return put_int(arg, kUserMode[kb.kbd_mode]);
}

int get_keymap_entry(const kbd_state& kb, unsigned long arg)
{
    kbentry e;
    if (copy_in(e, arg))
        return -EFAULT;
    if (e.kb_index >= 128)
        return -EINVAL;
    u16* map = kbd_keymaps[e.kb_table];
    u16 v;
    if (!map) {
        // A missing table is reported at index 0 as K_NOSUCHMAP, so a caller can detect it with
        // one request; its other keys read as holes.
        v = e.kb_index ? K_HOLE : K_NOSUCHMAP;
    } else {
        v = to_user(map[e.kb_index]);
        // Types from 14 up are shown only in Unicode mode; in other modes the key looks empty.
        if (kb.kbd_mode != VC_KBD_UNICODE && type_of(v) >= 14)
            v = K_HOLE;
    }
    // Only the value field, two bytes into the record, is written back.
    return put_user(v, (unsigned short*)(arg + 2)) ? -EFAULT : 0;
}

// Changes one key or, through index 0, creates nothing but can remove a whole table. The index is
// checked before ownership, so a bad index gives -EINVAL even to a caller without permission.
int set_keymap_entry(const kbd_state& kb, unsigned long arg, bool owner)
{
    kbentry e;
    if (copy_in(e, arg))
        return -EFAULT;
    if (e.kb_index >= 128)
        return -EINVAL;
    if (!owner)
        return -EPERM;
    unsigned i = e.kb_table;
    u16 v = e.kb_value;
    if (!e.kb_index && v == K_NOSUCHMAP) {
        u16* map = kbd_keymaps[i];
        // Table 0 can't be removed, and removing an absent table succeeds quietly.
        if (!i || !map)
            return 0;
        kbd_keymaps[i] = nullptr;
        // The marker in slot 0 tells a table allocated below from a built-in one. Built-in tables
        // are only unhooked, not freed, and don't change the count.
        if (map[0] == 0xF27E) {
            kfree(map);
            kbd_keymap_count--;
        }
        return 0;
    }
    unsigned t = type_of(v);
    // Known types have a limit for their low byte. For example, 0x0205 is type 2 with value 5,
    // within its limit of 19. Higher types are accepted only in Unicode mode.
    if (t < 14) {
        if ((v & 0xFF) > kTypeMax[t])
            return -EINVAL;
    } else if (kb.kbd_mode != VC_KBD_UNICODE) {
        return -EINVAL;
    }
    // Slot 0 holds the marker, so a write to it succeeds without storing anything.
    if (!e.kb_index)
        return 0;
    u16* map = kbd_keymaps[i];
    if (!map) {
        if (kbd_keymap_count >= 256 && !capable(CAP_SYS_RESOURCE))
            return -EPERM;
        // 256 bytes hold 128 entries of two bytes, one for each valid index.
        map = (u16*)kmalloc(256, ALLOC_KERNEL);
        if (!map)
            return -ENOMEM;
        map[0] = 0xF27E; // allocated at run time: may be freed
        for (int k = 1; k < 128; k++)
            map[k] = 0xF200;
        kbd_keymaps[i] = map;
        kbd_keymap_count++;
    }
    u16 old = to_user(map[e.kb_index]);
    // An unchanged value returns before the privilege check, so rewriting the same K_SAK entry
    // needs no extra right.
    if (old == v)
        return 0;
    // Both adding and removing the K_SAK key need the privilege.
    if ((old == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    map[e.kb_index] = to_user(v);
    // Only a shift key gained or lost in table 0 makes the held modifiers be worked out again.
    if (!i && (type_of(old) == KT_SHIFT || type_of(v) == KT_SHIFT))
        kbd_compute_shift_state();
    return 0;
}

// The record holds a 512-byte string, so it is kept on the heap and not on the kernel stack. A
// longer string is cut to 511 characters and still copied out, with -EOVERFLOW as the result; a
// failed copy overrides that with -EFAULT.
int get_func_string(unsigned long arg)
{
    auto* rec = (kbsentry*)kmalloc(sizeof(kbsentry), ALLOC_KERNEL);
    if (!rec)
        return -ENOMEM;
    int r = 0;
    if (copy_from_user(rec, (const void*)arg, sizeof *rec)) {
        r = -EFAULT;
    } else {
        rec->kb_string[511] = 0;
        const char* s = kbd_func_strings[rec->kb_func];
        unsigned len = 0;
        if (s)
            while (s[len] && len < 511) {
                rec->kb_string[len] = (unsigned char)s[len];
                len++;
            }
        rec->kb_string[len] = 0;
        if (s && s[len])
            r = -EOVERFLOW;
        if (copy_to_user((void*)arg, rec, sizeof *rec))
            r = -EFAULT;
    }
    kfree(rec);
    return r;
}

// The strings lie end to end in one buffer, in order of function number, with kbd_func_free unused
// bytes at its end. Changing one string shifts all later ones, and their pointers must move by the
// same amount.
int set_func_string(unsigned long arg)
{
    auto* rec = (kbsentry*)kmalloc(sizeof(kbsentry), ALLOC_KERNEL);
    if (!rec)
        return -ENOMEM;
    if (copy_from_user(rec, (const void*)arg, sizeof *rec)) {
        kfree(rec);
        return -EFAULT;
    }
    rec->kb_string[511] = 0; // at most 511 characters
    unsigned i = rec->kb_func;
    const char* s = (const char*)rec->kb_string;
    char* q = kbd_func_strings[i];
    char* first_free = kbd_func_buf + kbd_func_bufsize - kbd_func_free;
    // Finds the next function that has a string. Its start, or the end of the used area if there
    // is none, is where the tail begins and where a new string is inserted.
    unsigned j = i + 1;
    while (j < 256 && !kbd_func_strings[j])
        j++;
    char* fj = j < 256 ? kbd_func_strings[j] : first_free;
    // Replacing "abc" with "hello" needs 5 - 3 = 2 more bytes, while a new "hello" needs 6 with
    // its terminator. The result may be negative, which closes the gap.
    int delta = q ? (int)strlen(s) - (int)strlen(q) : (int)strlen(s) + 1;
    if (delta <= (int)kbd_func_free) {
        if (j < 256) {
            memmove(fj + delta, fj, (size_t)(first_free - fj));
            for (unsigned k = j; k < 256; k++)
                if (kbd_func_strings[k])
                    kbd_func_strings[k] += delta;
        }
        if (!q)
            kbd_func_strings[i] = fj;
        kbd_func_free -= delta;
    } else {
        // The needed size is the used bytes plus the change, rounded up by doubling from 256. With
        // 500 bytes used and 20 more wanted, 520 becomes 1024.
        unsigned need = (unsigned)((int)(kbd_func_bufsize - kbd_func_free) + delta);
        unsigned size = 256;
        while (size < need)
            size <<= 1;
        char* nb = (char*)kmalloc(size, ALLOC_KERNEL);
        // No pointer or count has been changed yet, so a failed allocation leaves the old strings
        // intact.
        if (!nb) {
            kfree(rec);
            return -ENOMEM;
        }
        // For a moment this points into the old buffer; the loop up to j moves it to the new one
        // along with the earlier strings.
        if (!q)
            kbd_func_strings[i] = fj;
        char* old = kbd_func_buf;
        if (fj > old)
            memmove(nb, old, (size_t)(fj - old));
        for (unsigned k = 0; k < j; k++)
            if (kbd_func_strings[k])
                kbd_func_strings[k] = nb + (kbd_func_strings[k] - old);
        // The tail is copied delta bytes further along than before, which leaves room for the new
        // text, so its pointers get the same extra offset.
        if (fj < first_free) {
            memmove(nb + (fj - old) + delta, fj, (size_t)(first_free - fj));
            for (unsigned k = j; k < 256; k++)
                if (kbd_func_strings[k])
                    kbd_func_strings[k] = nb + (kbd_func_strings[k] - old) + delta;
        }
        // The built-in buffer did not come from kmalloc and must not be freed.
        if (!kbd_is_builtin_func_buf(old))
            kfree(old);
        // Uses the old buffer size, so it must come before the next line. With 12 bytes free of
        // 512 and delta 20, growing to 1024 gives 12 - 20 + 1024 - 512 = 504.
        kbd_func_free = kbd_func_free - delta + size - kbd_func_bufsize;
        kbd_func_bufsize = size;
        kbd_func_buf = nb;
    }
    // Runs only after the gap has the right size, as the copy also writes the terminator.
    strcpy(kbd_func_strings[i], s);
    kfree(rec);
    return 0;
}

// The user's record is a four-byte count followed directly by the table.
int get_accents(unsigned long arg)
{
    if (put_user(kbd_accent_count, (unsigned int*)arg))
        return -EFAULT;
    if (copy_to_user((void*)(arg + 4), kbd_accent_table, kbd_accent_count * sizeof(kbd_accent)))
        return -EFAULT;
    return 0;
}

int set_accents(unsigned long arg)
{
    unsigned count;
    if (get_user(count, (unsigned int*)arg))
        return -EFAULT;
    if (count >= 256)
        return -EINVAL;
    kbd_accent_count = count;
    if (copy_from_user(kbd_accent_table, (const void*)(arg + 4), count * sizeof(kbd_accent)))
        return -EFAULT;
    return 0;
}

int font_request(unsigned n, console_font_request& req)
{
    return vc_font_op(n, &req);
}

int wait_active(int n)
{
    return vt_wait_active(n);
}

// Works out rows and columns from the screen and character sizes where the caller left them 0, and
// otherwise requires them to agree. With 400 scan lines and 16-line characters there are 25 rows;
// 720 dots with 9-dot characters give 80 columns.
int resize_geometry(unsigned long arg)
{
    vt_consize g;
    if (copy_in(g, arg))
        return -EFAULT;
    unsigned rows = g.v_rows, cols = g.v_cols;
    unsigned lines = g.v_vlin ? g.v_vlin : (unsigned)video_scan_lines;
    if (g.v_clin) {
        if (g.v_clin > 32)
            return -EINVAL;
        if (rows) {
            if (rows != lines / g.v_clin)
                return -EINVAL;
        } else {
            rows = lines / g.v_clin;
        }
    }
    if (g.v_vcol && g.v_ccol) {
        if (cols) {
            if (cols != (unsigned)g.v_vcol / g.v_ccol)
                return -EINVAL;
        } else {
            cols = (unsigned)g.v_vcol / g.v_ccol;
        }
    }
    // The shared values change only after every check has passed, so a rejected request leaves
    // them alone.
    if (g.v_vlin)
        video_scan_lines = g.v_vlin;
    if (g.v_clin)
        video_font_height = g.v_clin;
    return vc_resize(rows, cols, 0, MAX_NR_CONSOLES - 1);
}

// The process controlling the display answers a switch request that vt_change_console left in
// new_vt. An argument of 0 refuses, and any other value lets the switch go ahead.
int release_display(unsigned n, unsigned long arg)
{
    vt_control* ctl = vt_control_table[n];
    if (ctl->mode.mode != VT_PROCESS)
        return -EINVAL;
    if (ctl->new_vt >= 0) {
        if (arg == 0) {
            ctl->new_vt = -1;
            return 0;
        }
        int target = ctl->new_vt;
        ctl->new_vt = -1;
        // The target may have been destroyed while the process was deciding, so it is ensured
        // before the switch.
        int err = vc_create((unsigned)target);
        if (err)
            return err;
        irq_guard guard;
        vt_complete_switch(target);
        return 0;
    }
    // With no switch pending, the only valid answer is the acknowledgement of having acquired the
    // display.
    return arg == VT_ACKACQ ? 0 : -EINVAL;
}

// Console numbers are one-based here, and 0 means every idle console. The loop starts at 1 because
// console 0 is never destroyed; naming it when it is idle succeeds without doing anything.
int disallocate(unsigned long arg)
{
    if (arg > MAX_NR_CONSOLES)
        return -ENXIO;
    if (!arg) {
        for (unsigned i = 1; i < MAX_NR_CONSOLES; i++)
            if (vc_is_allocated(i) && !console_busy(i))
                vc_destroy(i);
        return 0;
    }
    unsigned k = (unsigned)arg - 1;
    if (console_busy(k))
        return -EBUSY;
    if (k)
        vc_destroy(k);
    return 0;
}

} // namespace

extern "C" {

int vt_console_ioctl(tty_struct* tty, filp*, unsigned int cmd, unsigned long arg)
{
    auto* ctl = (vt_control*)tty->driver_data;
    if (!ctl || !vc_is_allocated(ctl->number))
        return -ENOIOCTLCMD;
    unsigned n = ctl->number;
    // Most changes need the caller's controlling terminal to be this one, or superuser rights.
    bool owner = current->tty == tty || vt_suser();
    kbd_state& kb = kbd_state_table[n];

    switch (cmd) {
    case KIOCSOUND:
        if (!owner)
            return -EPERM;
        vt_sound_hook(arg ? kToneClock / (unsigned)arg : 0, 0);
        return 0;
    case KDMKTONE: {
        if (!owner)
            return -EPERM;
        // The high half of the argument is a time in milliseconds and the low half a frequency.
        // 0x00FA01B8 asks for 250 ms at 440 Hz. If the time rounds down to 0 ticks, the frequency
        // is dropped too, so the hook gets a count of 0.
        unsigned ticks = (unsigned)((arg >> 16) * kTicksPerSecond / 1000);
        unsigned f = ticks ? (unsigned)(arg & 0xFFFF) : 0;
        vt_sound_hook(f ? kToneClock / f : 0, ticks);
        return 0;
    }
    case KDGETLED: return put_byte(arg, kbd_get_led_state());
    case KDSETLED:
        if (!owner)
            return -EPERM;
        kbd_set_led_state(&kb, (int)arg);
        return 0;
    case KDGKBTYPE: return put_byte(arg, vt_keyboard_type);
    case KDSETMODE:
        if (!owner)
            return -EPERM;
        return set_display_mode(n, arg);
    case KDGETMODE: return put_int(arg, ctl->display_mode);
    case KDMAPDISP:
    case KDUNMAPDISP: return -EINVAL;
    case GIO_SCRNMAP: return charmap_get_user_bytes((unsigned char*)arg);
    case PIO_SCRNMAP:
        if (!owner)
            return -EPERM;
        return charmap_set_user_bytes((const unsigned char*)arg);
    case KDGKBMODE: return get_keyboard_mode(kb, arg);
    case KDSKBMODE:
        if (!owner)
            return -EPERM;
        return set_keyboard_mode(tty, kb, arg);
    case KDGKBENT: return get_keymap_entry(kb, arg);
    case KDSKBENT: return set_keymap_entry(kb, arg, owner);
    case KDGKBSENT: return get_func_string(arg);
    case KDSKBSENT:
        if (!owner)
            return -EPERM;
        return set_func_string(arg);
    case KDGKBDIACR: return get_accents(arg);
    case KDSKBDIACR:
        if (!owner)
            return -EPERM;
        return set_accents(arg);
    case KDGETKEYCODE: {
        kbkeycode k;
        if (copy_in(k, arg))
            return -EFAULT;
        int r = kbd_get_keycode(k.scancode);
        if (r < 0)
            return r;
        return put_user((unsigned)r, (unsigned int*)(arg + 4)) ? -EFAULT : 0;
    }
    case KDSETKEYCODE: {
        if (!owner)
            return -EPERM;
        kbkeycode k;
        if (copy_in(k, arg))
            return -EFAULT;
        return kbd_set_keycode(k.scancode, k.keycode);
    }
    case KDSIGACCEPT:
        if (!owner || !capable(CAP_KILL))
            return -EPERM;
        // SIGKILL is refused, as are numbers outside 1 to 128.
        if (arg < 1 || arg > 128 || arg == SIGKILL)
            return -EINVAL;
        kbd_spawn_pid = current->pid;
        kbd_spawn_signal = (int)arg;
        return 0;
    case GIO_FONT: {
        // The old font calls act on the foreground console, whichever terminal received the ioctl;
        // KDFONTOP acts on the terminal's own console.
        console_font_request req = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, (unsigned char*)arg};
        return font_request((unsigned)fg_console, req);
    }
    case PIO_FONT: {
        if (!owner)
            return -EPERM;
        console_font_request req = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0, 256,
                                    (unsigned char*)arg};
        return font_request((unsigned)fg_console, req);
    }
    case KDGKBMETA: return put_int(arg, (kb.mode_flags & VC_KBD_META_ESC) ? K_ESCPREFIX : K_METABIT);
    case KDSKBMETA:
        // It changes what the console types: the terminal's owner's.
        if (!owner)
            return -EPERM;
        if (arg == K_METABIT)
            kb.mode_flags &= ~VC_KBD_META_ESC;
        else if (arg == K_ESCPREFIX)
            kb.mode_flags |= VC_KBD_META_ESC;
        else
            return -EINVAL;
        return 0;
    case KDGKBLED: return put_byte(arg, (unsigned char)(kb.led_flags | (kb.default_led_flags << 4)));
    case KDSKBLED:
        if (!owner)
            return -EPERM;
        // Only bits 0 to 2, the current flags, and bits 4 to 6, the defaults, may be set. For 0x21
        // the current flags become 1 and the defaults 2.
        if (arg & ~0x77UL)
            return -EINVAL;
        kb.led_flags = arg & 7;
        kb.default_led_flags = (arg >> 4) & 7;
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    case GIO_UNIMAP:
    case PIO_UNIMAP: {
        if (cmd == PIO_UNIMAP && !owner)
            return -EPERM;
        unimapdesc d;
        if (copy_in(d, arg))
            return -EFAULT;
        if (d.entries && !access_ok(d.entries, (unsigned long)d.entry_ct * 4))
            return -EFAULT;
        vt_console* fg = vc_table[fg_console];
        if (cmd == GIO_UNIMAP)
            return unimap_get_pairs(fg, d.entry_ct, (u16*)arg, (unipair*)(unsigned long)d.entries);
        return unimap_add_pairs(fg, d.entry_ct, (const unipair*)(unsigned long)d.entries);
    }
    case PIO_UNIMAPCLR: {
        if (!owner)
            return -EPERM;
        unimapinit init;
        if (copy_in(init, arg))
            return -EFAULT;
        (void)unimap_clear(vc_table[fg_console]);
        return 0;
    }
    case GIO_UNISCRNMAP: return charmap_get_user_unicode((u16*)arg);
    case PIO_UNISCRNMAP:
        if (!owner)
            return -EPERM;
        return charmap_set_user_unicode((const u16*)arg);
    case GIO_FONTX:
    case PIO_FONTX: {
        if (cmd == PIO_FONTX && !owner)
            return -EPERM;
        consolefontdesc d;
        if (copy_in(d, arg))
            return -EFAULT;
        console_font_request req = {cmd == GIO_FONTX ? (unsigned)KD_FONT_OP_GET : (unsigned)KD_FONT_OP_SET,
                                    KD_FONT_FLAG_OLD, 8, d.charheight, d.charcount,
                                    (unsigned char*)(unsigned long)d.chardata};
        int r = font_request((unsigned)fg_console, req);
        // The request may come back with the real glyph count and height, which a reading caller
        // needs to interpret the data.
        if (!r && cmd == GIO_FONTX) {
            d.charcount = (unsigned short)req.charcount;
            d.charheight = (unsigned short)req.height;
            r = copy_out(arg, d);
        }
        return r;
    }
    case PIO_FONTRESET: {
        if (!owner)
            return -EPERM;
        console_font_request req = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
        int r = font_request((unsigned)fg_console, req);
        // The default font needs the default character map, so it is restored only once the font
        // has been set.
        if (!r)
            (void)unimap_set_default(vc_table[fg_console]);
        return r;
    }
    case GIO_CMAP: return vc_get_colour_map((unsigned char*)arg);
    case PIO_CMAP:
        if (!owner)
            return -EPERM;
        return vc_set_colour_map((unsigned char*)arg);
    case KDFONTOP: {
        console_font_op u;
        if (copy_in(u, arg))
            return -EFAULT;
        // Reading a font is open to all callers; every other operation needs ownership.
        if (u.op != KD_FONT_OP_GET && !owner)
            return -EPERM;
        console_font_request req = {u.op, u.flags, u.width, u.height, u.charcount,
                                    (unsigned char*)(unsigned long)u.data};
        int r = font_request(n, req);
        if (!r) {
            u = {req.op, req.flags, req.width, req.height, req.charcount, (unsigned)(unsigned long)req.data};
            r = copy_out(arg, u);
        }
        return r;
    }
    case VT_OPENQRY: {
        int i = 0;
        while (i < MAX_NR_CONSOLES && console_in_use((unsigned)i))
            i++;
        // Gives the one-based number of the first console that nobody has open, or 255 when all
        // are open.
        return put_int(arg, i < MAX_NR_CONSOLES ? i + 1 : 255);
    }
    case VT_GETMODE: {
        vt_mode m = {ctl->mode.mode, ctl->mode.waitv, ctl->mode.relsig, ctl->mode.acqsig, ctl->mode.frsig};
        return copy_out(arg, m);
    }
    case VT_SETMODE: {
        if (!owner)
            return -EPERM;
        vt_mode m;
        if (copy_in(m, arg))
            return -EFAULT;
        if (m.mode != VT_AUTO && m.mode != VT_PROCESS)
            return -EINVAL;
        // The tasklet reads these fields in vt_change_console, so they change together with
        // interrupts off. Clearing new_vt drops any switch that was waiting for an answer.
        irq_guard guard;
        ctl->mode = {m.mode, m.waitv, m.relsig, m.acqsig, 0};
        ctl->pid = current->pid;
        ctl->new_vt = -1;
        return 0;
    }
    case VT_GETSTATE: {
        vt_stat s;
        if (copy_in(s, arg))
            return -EFAULT;
        // Bit 0 is always set, and console i uses bit i + 1, so 15 consoles fit in the 16 bits.
        // With consoles 0 and 2 open the result is 1 + 2 + 8 = 11.
        unsigned short state = 1;
        for (unsigned i = 0; i < 15; i++)
            if (console_in_use(i))
                state |= (unsigned short)(1u << (i + 1));
        // Only the first and third fields are written; the user's middle field stays as it was.
        if (put_user((unsigned short)(fg_console + 1), (unsigned short*)arg) ||
            put_user(state, (unsigned short*)(arg + 4)))
            return -EFAULT;
        return 0;
    }
    case VT_RELDISP:
        if (!owner)
            return -EPERM;
        return release_display(n, arg);
    case VT_ACTIVATE: {
        if (!owner)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        // The console is created first, since the tasklet ignores a request for one that is not
        // allocated. A caller that needs the switch finished follows with VT_WAITACTIVE.
        int err = vc_create((unsigned)arg - 1);
        if (err)
            return err;
        request_switch((int)arg - 1);
        return 0;
    }
    case VT_WAITACTIVE:
        if (!owner)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return wait_active((int)arg - 1);
    case VT_DISALLOCATE:
        // Destroying consoles is the terminal's owner's business.
        if (!owner)
            return -EPERM;
        return disallocate(arg);
    case VT_RESIZE: {
        if (!owner)
            return -EPERM;
        vt_sizes s;
        if (copy_in(s, arg))
            return -EFAULT;
        return vc_resize(s.v_rows, s.v_cols, 0, MAX_NR_CONSOLES - 1);
    }
    case VT_RESIZEX:
        if (!owner)
            return -EPERM;
        return resize_geometry(arg);
    case VT_LOCKSWITCH:
        if (!vt_suser())
            return -EPERM;
        vt_switch_locked = 1;
        return 0;
    case VT_UNLOCKSWITCH:
        if (!vt_suser())
            return -EPERM;
        vt_switch_locked = 0;
        return 0;
    default: return -ENOIOCTLCMD;
    }
}

// Puts a console back to text, translated keys and automatic switching. It is also the fallback
// when the controlling process can't be signalled.
void vt_reset(unsigned int n)
{
    vt_control* ctl = vt_control_table[n];
    ctl->display_mode = KD_TEXT;
    kbd_state_table[n].kbd_mode = VC_KBD_XLATE;
    ctl->mode = {VT_AUTO, 0, 0, 0, 0};
    ctl->pid = -1;
    ctl->new_vt = -1;
    vc_reset_palette(n);
}

void vt_complete_switch(int n)
{
    previous_console = fg_console;
    // Taken before the redraw and the possible reset, so the comparison below is with the console
    // being left.
    unsigned old_mode = vt_control_table[fg_console] ? vt_control_table[fg_console]->display_mode : KD_TEXT;
    vc_redraw((unsigned)n, 1);
    vt_control* ctl = vt_control_table[n];
    // If the new console's process can't be signalled, the console is reset. This must come before
    // the mode comparison, because the reset returns it to text.
    if (ctl->mode.mode == VT_PROCESS && kill_proc(ctl->pid, ctl->mode.acqsig, 1) != 0)
        vt_reset((unsigned)n);
    // Blanking changes only when the two consoles differ in mode; entering graphics blanks, and
    // returning to text unblanks.
    if (ctl->display_mode != old_mode) {
        if (ctl->display_mode == KD_TEXT)
            vc_unblank();
        else
            vc_blank(1);
    }
    wake_up_interruptible_all(&vt_activation_queue);
}

// Starts a switch, which may not finish here. Under process control it signals the owner and notes
// the target in new_vt; release_display completes it when the owner answers.
void vt_change_console(int n)
{
    if (n == fg_console || vt_switch_locked || !vc_is_allocated((unsigned)n))
        return;
    vt_control* fg = vt_control_table[fg_console];
    if (fg->mode.mode == VT_PROCESS) {
        if (kill_proc(fg->pid, fg->mode.relsig, 1) == 0) {
            fg->new_vt = n;
            return;
        }
        // The controlling process could not be signalled. The reset also sets text mode, so the
        // graphics check below no longer stops the switch.
        vt_reset((unsigned)fg_console);
    }
    // A graphics console under automatic switching can't be left, as there is no process to save
    // its display.
    if (fg->display_mode == KD_GRAPHICS)
        return;
    vt_complete_switch(n);
}

int vt_wait_active(int n)
{
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&vt_activation_queue, &wait);
    int r;
    for (;;) {
        // The state is set before the console is tested, so a wake-up between the test and
        // schedule() is not lost: it makes the task runnable again and schedule() returns. Every
        // wake-up repeats the test, since each switch wakes all waiters, whichever console they
        // want.
        current->state = TASK_INTERRUPTIBLE;
        if (n == fg_console) {
            r = 0;
            break;
        }
        if (signal_pending(current)) {
            r = -EINTR;
            break;
        }
        schedule();
    }
    remove_wait_queue(&vt_activation_queue, &wait);
    current->state = TASK_RUNNING;
    return r;
}

} // extern "C"
