// The keyboard driver: key events from the keyboard unit become input for
// the foreground console's terminal, through keymaps chosen by the held
// modifier groups and sixteen key-type handlers, with the LEDs kept in
// step with the foreground console from a tasklet.
#include <abi/kd.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <tamro/keyboard.h>
#include <tamro/kernel.h>
#include <tamro/kiu.h>
#include <tamro/random.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>
#include <tamro/sysinfo.h>
#include <tamro/tty.h>
#include <tamro/utsname.h>
#include <tamro/vt.h>

namespace {

// Stored entries: a key type t with value v is (0xF0 + t) << 8 | v.
constexpr u16 K(int t, int v)
{
    // Type 0 gives 0xF0 in the high byte, so K(0, 0x60) is 0xF060. An entry whose high byte is
    // below 0xF0 is not a typed entry: handle_scancode sends it as a 16-bit character through
    // kbd_put_utf8.
    return (u16)(((0xF0 + t) << 8) | v);
}
// Fills every slot make_map does not bind. Pressing such a key runs special(0), which recounts the
// held modifiers instead of sending anything.
constexpr u16 kVoid = K(KT_SPEC, 0);

struct letter {
    int code;
    char ch;
};
constexpr letter kLetters[] = {
    {3, 'q'},  {9, 'z'},  {10, 'x'}, {11, 'a'}, {12, 's'}, {13, 'w'}, {14, 'e'},
    {18, 'c'}, {19, 'v'}, {20, 'd'}, {21, 'f'}, {22, 'r'}, {24, 'b'}, {25, 'n'},
    {26, 'g'}, {27, 'h'}, {28, 't'}, {29, 'y'}, {32, 'm'}, {34, 'j'}, {35, 'k'},
    {36, 'u'}, {37, 'i'}, {42, 'l'}, {43, 'o'}, {44, 'p'},
};

// Keys that mean the same in every map.
struct fixed_key {
    int code;
    u16 entry;
};
constexpr fixed_key kFixed[] = {
    {0, K(KT_SHIFT, KG_SHIFT)}, {56, K(KT_SHIFT, KG_SHIFT)}, {6, K(KT_SHIFT, KG_ALT)},
    {16, K(KT_SHIFT, KG_ALT)},  {40, K(KT_SHIFT, KG_ALT)},  {8, K(KT_SHIFT, KG_CTRL)},
    {1, K(KT_LATIN, 0x09)},     {4, K(KT_LATIN, 0x1B)},     {17, K(KT_LATIN, 0x20)},
    {41, K(KT_SPEC, 7)},        {61, K(KT_SPEC, 1)},
};

struct pair_key {
    int code;
    u16 plain, shift;
};
// The shift column applies only to the shift map; the other maps leave these keys void, apart from
// key 15, which make_map sets by hand. The last four keys send cursor sequences when plain and
// function strings 20, 23, 24 and 25 with shift.
constexpr pair_key kPairs[] = {
    {2, K(0, 0x60), K(0, 0x7E)},   {5, K(0, 0x31), K(0, 0x21)},   {15, K(0, 0x32), K(0, 0x40)},
    {23, K(0, 0x33), K(0, 0x23)},  {30, K(0, 0x34), K(0, 0x24)},  {31, K(0, 0x35), K(0, 0x25)},
    {38, K(0, 0x36), K(0, 0x5E)},  {39, K(0, 0x37), K(0, 0x26)},  {45, K(0, 0x38), K(0, 0x2A)},
    {46, K(0, 0x39), K(0, 0x28)},  {47, K(0, 0x30), K(0, 0x29)},  {33, K(0, 0x2C), K(0, 0x3C)},
    {48, K(0, 0x5B), K(0, 0x7B)},  {49, K(0, 0x5D), K(0, 0x7D)},  {51, K(0, 0x2E), K(0, 0x3E)},
    {52, K(0, 0x2F), K(0, 0x3F)},  {53, K(0, 0x3B), K(0, 0x3A)},  {54, K(0, 0x2D), K(0, 0x5F)},
    {55, K(0, 0x3D), K(0, 0x2B)},  {60, K(0, 0x27), K(0, 0x22)},  {62, K(0, 0x5C), K(0, 0x7C)},
    {63, K(0, 0x08), K(0, 0x7F)},  {50, K(KT_CUR, 1), K(KT_FN, 20)}, {57, K(KT_CUR, 2), K(KT_FN, 23)},
    {58, K(KT_CUR, 3), K(KT_FN, 24)}, {59, K(KT_CUR, 0), K(KT_FN, 25)},
};

enum class built_in { plain, shift, altgr, control, alt, control_alt };

struct keymap_table {
    u16 e[128];
};

// Layers a map in order: void everywhere, then the fixed keys, the letters and the keys special to
// this map. Modifier keys sit in the fixed layer, so a press and its release find the same entry
// even if the map changed in between.
constexpr keymap_table make_map(built_in which)
{
    keymap_table m{};
    for (auto& e : m.e)
        e = kVoid;
    for (const auto& f : kFixed)
        m.e[f.code] = f.entry;
    for (const auto& l : kLetters) {
        int lower = l.ch, upper = l.ch - 'a' + 'A';
        switch (which) {
        case built_in::plain:
        case built_in::altgr: m.e[l.code] = K(KT_LETTER, lower); break;
        case built_in::shift: m.e[l.code] = K(KT_LETTER, upper); break;
        // Keeps the low five bits, so 'c' (0x63) becomes 0x03. The control_alt case does the same
        // but stores a meta entry.
        case built_in::control: m.e[l.code] = K(KT_LATIN, lower & 0x1F); break;
        case built_in::alt: m.e[l.code] = K(KT_META, lower); break;
        case built_in::control_alt: m.e[l.code] = K(KT_META, lower & 0x1F); break;
        }
    }
    switch (which) {
    case built_in::plain:
    case built_in::shift:
        for (const auto& p : kPairs)
            m.e[p.code] = which == built_in::plain ? p.plain : p.shift;
        break;
    case built_in::altgr: m.e[15] = K(KT_LATIN, 0x40); break;
    case built_in::control: m.e[15] = K(KT_LATIN, 0x00); break;
    case built_in::alt: m.e[15] = K(KT_META, 0x32); break;
    case built_in::control_alt: break;
    }
    return m;
}

keymap_table plain_map = make_map(built_in::plain);
keymap_table shift_map = make_map(built_in::shift);
keymap_table altgr_map = make_map(built_in::altgr);
keymap_table ctrl_map = make_map(built_in::control);
// A separate copy of the control layout, so a change to one table does not show in the other.
keymap_table shift_ctrl_map = make_map(built_in::control);
keymap_table alt_map = make_map(built_in::alt);
keymap_table ctrl_alt_map = make_map(built_in::control_alt);

// The default function-key strings, packed with no free space.
char func_defaults[153] = "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
                          "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
                          "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"
                          "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
                          "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
                          "\033[M\0\033[P";
static_assert(sizeof func_defaults == 153, "the defaults fill their area exactly");

// State shared by the handlers. handle_scancode sets tty and kbd for the foreground console before
// it dispatches; tty may be null, and kbd is null until the first key event, so code that reads
// kbd relies on that order.
struct driver_state {
    u32 down_bitmap[256 / 32];
    // Counts the held keys of each modifier group, 0 to 8. With two shift keys down the count is
    // 2, and releasing one leaves shift active.
    unsigned char group_down[9];
    bool repeat;
    bool compose;
    unsigned char diacritic;
    // The character code being typed digit by digit, or -1 when no digit has been entered. Zero
    // can't mark the empty state because it is a valid code.
    int numeric = -1;
    kbd_state* kbd;
    tty_struct* tty;
    unsigned char led_value = 0xFF; // the first update always happens
    unsigned char ioctl_leds;
    struct {
        u32* address;
        u32 mask;
        bool valid;
    } led_binding[3];
};
driver_state ks;

wait_queue_head keypress_wait = WAIT_QUEUE_HEAD_INIT(keypress_wait);
tty_struct** terminal_table;

void keyboard_leds(unsigned long);

constexpr unsigned char kDeadIndex[6] = {0x60, 0x27, 0x5E, 0x7E, 0x22, 0x2C};
constexpr char kPadChars[] = "0123456789+-*/\r,.?()";
constexpr char kPadApplication[] = "pqrstuvwxylSRQMnnmPQ";
// Indexed by cursor key value: 0 down, 1 left, 2 right, 3 up. do_keypad uses the same order for
// pad keys 2, 4, 6 and 8.
constexpr char kCursorLetters[] = "BDCA";

inline bool test_down(unsigned c)
{
    // One bit per keycode: keycode 37 is bit 5 of word 1.
    return (ks.down_bitmap[c >> 5] >> (c & 31)) & 1;
}

// Appends one byte to the flip buffer, which takes at most its size.
void flip_put(tty_struct* tty, unsigned char c, char flag)
{
    // When the buffer is full the byte is dropped, so a long string can be cut short but nothing
    // is written past the end.
    if (tty->flip.count >= TTY_FLIPBUF_SIZE)
        return;
    *tty->flip.char_buf_ptr++ = c;
    *tty->flip.flag_buf_ptr++ = flag;
    tty->flip.count++;
}

void schedule_push(tty_struct* tty)
{
    queue_task(&tty->flip.tqueue, &vc_work_queue);
    tasklet_schedule(&vc_tasklet);
}

void kbd_put_char(unsigned char c)
{
    // Waiters wake even when there is no terminal to receive the byte, so kbd_wait_for_keypress
    // does not depend on an open console.
    wake_up(&keypress_wait);
    if (!ks.tty)
        return;
    flip_put(ks.tty, c, TTY_NORMAL);
    schedule_push(ks.tty);
}

void kbd_put_string(const char* s)
{
    wake_up(&keypress_wait);
    if (!ks.tty)
        return;
    while (*s)
        flip_put(ks.tty, (unsigned char)*s++, TTY_NORMAL);
    schedule_push(ks.tty);
}

void kbd_put_appl_key(char letter, bool application)
{
    // Letter 'A' gives ESC [ A in normal mode and ESC O A in application mode.
    char s[4] = {'\033', application ? 'O' : '[', letter, 0};
    kbd_put_string(s);
}

// A u16 needs at most three bytes: 0xE9 is sent as C3 A9 and 0x20AC as E2 82 AC.
void kbd_put_utf8(u16 u)
{
    if (u < 0x80) {
        kbd_put_char((unsigned char)u);
    } else if (u < 0x800) {
        kbd_put_char((unsigned char)(0xC0 | (u >> 6)));
        kbd_put_char((unsigned char)(0x80 | (u & 0x3F)));
    } else {
        kbd_put_char((unsigned char)(0xE0 | (u >> 12)));
        kbd_put_char((unsigned char)(0x80 | ((u >> 6) & 0x3F)));
        kbd_put_char((unsigned char)(0x80 | (u & 0x3F)));
    }
}

void request_switch(int n)
{
    // Only records the target and leaves the switch to the tasklet. There is one slot, so a second
    // request made before it is handled replaces the first.
    requested_console = n;
    tasklet_schedule(&vc_tasklet);
}

inline bool mode_flag(unsigned f)
{
    return ks.kbd->mode_flags & f;
}

inline bool raw_mode()
{
    return ks.kbd->kbd_mode == VC_KBD_RAW || ks.kbd->kbd_mode == VC_KBD_MEDIUMRAW;
}

unsigned char kbd_compose_diacritic(unsigned char ch)
{
    unsigned char d = ks.diacritic;
    // Cleared before the lookup, so an accent is used up by the next character whether or not the
    // two combine.
    ks.diacritic = 0;
    for (unsigned i = 0; i < kbd_accent_count; i++)
        if (kbd_accent_table[i].diacr == d && kbd_accent_table[i].base == ch)
            return kbd_accent_table[i].result;
    // With no table match, a space or the accent typed again yields the bare accent. Any other
    // character sends the accent first and is then returned itself, so no keystroke is lost.
    if (ch == ' ' || ch == d)
        return d;
    kbd_put_char(d);
    return ch;
}

void put_fn(unsigned v)
{
    if (v < 256 && kbd_func_strings[v])
        kbd_put_string(kbd_func_strings[v]);
}

void do_latin(unsigned char v, unsigned char up)
{
    if (up)
        return;
    if (ks.diacritic)
        v = kbd_compose_diacritic(v);
    // After special(14) the next character is held back as the accent and the one after it is
    // combined with it. A pending accent is resolved first, so its result can itself become the
    // new accent.
    if (ks.compose) {
        ks.compose = false;
        ks.diacritic = v;
        return;
    }
    kbd_put_char(v);
}

void do_function(unsigned char v, unsigned char up)
{
    if (!up)
        put_fn(v);
}

void switch_by_step(int step)
{
    int n = fg_console;
    for (int i = 0; i < MAX_NR_CONSOLES - 1; i++) {
        // Adding MAX_NR_CONSOLES keeps the dividend from going negative: step -1 from console 0
        // lands on the last console. The loop tries every other console once, and if none is
        // allocated the current one is requested.
        n = (n + step + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
        if (vc_is_allocated((unsigned)n)) {
            request_switch(n);
            return;
        }
    }
    request_switch(fg_console);
}

void special(unsigned v)
{
    switch (v) {
    case 0: kbd_compute_shift_state(); break;
    case 1:
        // An accent still waiting for its base character is sent before the carriage return, so it
        // does not attach to the next line.
        if (ks.diacritic) {
            kbd_put_char(ks.diacritic);
            ks.diacritic = 0;
        }
        kbd_put_char('\r');
        if (mode_flag(VC_KBD_CRLF))
            kbd_put_char('\n');
        break;
    case 2: break; // the keyboard interrupt records no register snapshot
    case 3: show_mem(); break;
    case 4: print_task_states(); break;
    case 5:
        if (ks.tty) {
            flip_put(ks.tty, 0, TTY_BREAK);
            schedule_push(ks.tty);
        }
        break;
    case 6: request_switch(previous_console); break;
    case 7:
        // The lock keys toggle on the first press only; otherwise holding the key would flip the
        // LED flag on each repeat.
        if (!ks.repeat)
            ks.kbd->led_flags ^= LED_CAP;
        break;
    case 8:
        // In application keypad mode this key sends ESC O P and leaves the num flag alone. Value
        // 19 toggles the flag in either mode.
        if (mode_flag(VC_KBD_APPLIC_KEYPAD)) {
            kbd_put_appl_key('P', true);
            break;
        }
        [[fallthrough]];
    case 19:
        if (!ks.repeat)
            ks.kbd->led_flags ^= LED_NUM;
        break;
    case 9:
        if (ks.repeat || !ks.tty)
            break;
        if (ks.tty->stopped)
            tty_start_output(ks.tty);
        else
            tty_stop_output(ks.tty);
        break;
    case 10: vc_view_forward(0); break;
    case 11: vc_view_back(0); break;
    case 12: handle_ctrl_alt_del(); break;
    case 13:
        if (!ks.repeat)
            ks.kbd->led_flags |= LED_CAP;
        break;
    case 14: ks.compose = true; break;
    case 15:
        if (ks.tty)
            do_SAK(ks.tty);
        vt_reset((unsigned)fg_console);
        break;
    case 16: switch_by_step(-1); break;
    case 17: switch_by_step(1); break;
    case 18:
        // The pid is forgotten once signalling it fails, so later presses do not keep trying a
        // process that can't be reached.
        if (kbd_spawn_pid && kill_proc(kbd_spawn_pid, kbd_spawn_signal, 1))
            kbd_spawn_pid = 0;
        break;
    default: break;
    }
}

void do_special(unsigned char v, unsigned char up)
{
    if (up || v >= 20)
        return;
    // handle_scancode lets special keys through in the raw modes, and this test narrows them to
    // value 15. The attention key therefore works while a program reads raw codes.
    if (raw_mode() && v != 15)
        return;
    special(v);
}

void do_keypad(unsigned char v, unsigned char up)
{
    if (up || v >= 20)
        return;
    // Holding shift bypasses application mode, so the key then acts by the num flag as usual.
    if (mode_flag(VC_KBD_APPLIC_KEYPAD) && !(kbd_shift_state & (1u << KG_SHIFT))) {
        kbd_put_appl_key(kPadApplication[v], true);
        return;
    }
    // With the num flag off, digits and the two separator keys act as cursor and editing keys. The
    // operators and Enter match no case and fall through to their characters below.
    if (!(ks.kbd->led_flags & LED_NUM)) {
        switch (v) {
        case 0: put_fn(21); return;
        case 1: put_fn(23); return;
        case 2: kbd_put_appl_key(kCursorLetters[0], mode_flag(VC_KBD_CURSOR_KEYS)); return;
        case 3: put_fn(25); return;
        case 4: kbd_put_appl_key(kCursorLetters[1], mode_flag(VC_KBD_CURSOR_KEYS)); return;
        case 5: kbd_put_appl_key('G', mode_flag(VC_KBD_APPLIC_KEYPAD)); return;
        case 6: kbd_put_appl_key(kCursorLetters[2], mode_flag(VC_KBD_CURSOR_KEYS)); return;
        case 7: put_fn(20); return;
        case 8: kbd_put_appl_key(kCursorLetters[3], mode_flag(VC_KBD_CURSOR_KEYS)); return;
        case 9: put_fn(24); return;
        case 15:
        case 16: put_fn(22); return;
        default: break;
        }
    }
    kbd_put_char((unsigned char)kPadChars[v]);
    // Index 14 of kPadChars is the carriage return, which gains a line feed in CRLF mode as the
    // main Enter key does.
    if (v == 14 && mode_flag(VC_KBD_CRLF))
        kbd_put_char('\n');
}

void do_dead_direct(unsigned char v, unsigned char up)
{
    if (up)
        return;
    // Two accents in a row are combined first, and the result stays pending. Typing the same
    // accent twice with no matching table entry leaves that accent pending.
    if (ks.diacritic)
        v = kbd_compose_diacritic(v);
    ks.diacritic = v;
}

void do_dead_index(unsigned char v, unsigned char up)
{
    if (v < 6)
        do_dead_direct(kDeadIndex[v], up);
}

void do_console(unsigned char v, unsigned char up)
{
    if (!up)
        request_switch(v);
}

void do_cursor(unsigned char v, unsigned char up)
{
    if (!up && v < 4)
        kbd_put_appl_key(kCursorLetters[v], mode_flag(VC_KBD_CURSOR_KEYS));
}

void do_modifier(unsigned char v, unsigned char up)
{
    // A repeat is another press without a release; counting it would leave the group held after
    // the key came up.
    if (ks.repeat)
        return;
    // This group counts as shift, and pressing it also clears the caps flag.
    if (v == KG_CAPSSHIFT) {
        v = KG_SHIFT;
        if (!up)
            ks.kbd->led_flags &= ~LED_CAP;
    }
    if (v > 8)
        return;
    u32 old = kbd_shift_state;
    if (up) {
        // A release with no counted press leaves the count at 0 instead of wrapping to 255, which
        // would hold the modifier down.
        if (ks.group_down[v])
            ks.group_down[v]--;
    } else {
        ks.group_down[v]++;
    }
    if (ks.group_down[v])
        kbd_shift_state |= 1u << v;
    else
        kbd_shift_state &= ~(1u << v);
    // A typed code is sent when a release takes a modifier group out of the state, not on each
    // digit. Releasing one of two held keys of a group changes nothing, so the code stays pending.
    if (up && kbd_shift_state != old && ks.numeric != -1) {
        if (ks.kbd->kbd_mode == VC_KBD_UNICODE)
            kbd_put_utf8((u16)ks.numeric);
        else
            kbd_put_char((unsigned char)ks.numeric);
        ks.numeric = -1;
    }
}

void do_meta_char(unsigned char v, unsigned char up)
{
    if (up)
        return;
    // Meta 'a' is sent as ESC followed by 'a', or as the single byte 0xE1 when the escape mode is
    // off.
    if (mode_flag(VC_KBD_META_ESC)) {
        kbd_put_char(0x1B);
        kbd_put_char(v);
    } else {
        kbd_put_char((unsigned char)(v | 0x80));
    }
}

void do_numeric(unsigned char v, unsigned char up)
{
    if (up || v > 25)
        return;
    // Values 0 to 9 are decimal digits and 10 to 25 are hexadecimal digits 0 to 15. Entering 2, 3,
    // 3 builds 233, while 14 then 19 builds 0x49.
    int base = v < 10 ? 10 : 16;
    int digit = v < 10 ? v : v - 10;
    ks.numeric = ks.numeric == -1 ? digit : ks.numeric * base + digit;
}

void do_modifier_lock(unsigned char v, unsigned char up)
{
    if (up || ks.repeat || v > 7)
        return;
    ks.kbd->lock_state ^= 1u << v;
}

void do_sticky(unsigned char v, unsigned char up)
{
    // A sticky key also works as an ordinary modifier while held. The sticky bit then outlasts its
    // release, because handle_scancode clears sticky_state only for other key types.
    do_modifier(v, up);
    if (up || ks.repeat || v > 7)
        return;
    ks.kbd->sticky_state ^= 1u << v;
    // If the accumulated groups select no keymap, only the newest one is kept, which avoids a
    // combination that can't be typed.
    if (!kbd_keymaps[(ks.kbd->lock_state ^ ks.kbd->sticky_state) & 0xFF])
        ks.kbd->sticky_state = 1u << v;
}

// handle_scancode turns KT_LETTER into KT_LATIN before it dispatches, so letters go to do_latin.
void do_lowercase(unsigned char, unsigned char)
{
    printk("<3>keyboard.c: do_lowercase was called - impossible\n");
}

void do_nothing(unsigned char, unsigned char) {}

using key_handler = void (*)(unsigned char value, unsigned char up);
// Indexed by key type. The type is the entry's high byte less 0xF0, so it is between 0 and 15 and
// needs no bounds check; the order must match the KT_ values.
constexpr key_handler kHandlers[16] = {
    do_latin,   do_function,      do_special,  do_keypad,    do_dead_index,  do_console,
    do_cursor,  do_modifier,      do_meta_char, do_numeric,  do_modifier_lock, do_lowercase,
    do_sticky,  do_dead_direct,   do_nothing,  do_nothing,
};

} // namespace

extern "C" {

kbd_state kbd_state_table[MAX_NR_CONSOLES];
u32 kbd_shift_state;
// The index is a bit mask of modifier groups: 1 shift, 2 AltGr, 4 control, 8 alt. Control with alt
// is 12, and a null slot is a combination without a map.
u16* kbd_keymaps[256] = {
    plain_map.e, shift_map.e, altgr_map.e, nullptr, ctrl_map.e, shift_ctrl_map.e, nullptr, nullptr,
    alt_map.e,   nullptr,     nullptr,     nullptr, ctrl_alt_map.e,
};
unsigned kbd_keymap_count = 7;
char* kbd_func_strings[256];
char* kbd_func_buf = func_defaults;
unsigned kbd_func_bufsize = sizeof func_defaults;
// Zero because the packed defaults leave no room in their buffer.
unsigned kbd_func_free;
kbd_accent kbd_accent_table[256];
unsigned kbd_accent_count;
void (*kbd_ledfunc)(unsigned int);
// The count of 1 keeps the tasklet disabled until kbd_start enables it, so a run scheduled earlier
// waits.
tasklet keyboard_tasklet = {nullptr, 0, 1, keyboard_leds, 0};
int kbd_spawn_pid;
int kbd_spawn_signal;

bool kbd_is_builtin_func_buf(const char* p)
{
    return p == func_defaults;
}

// Takes one key event through raw delivery, translation, repeat detection, map choice and
// dispatch. The terminal and console are looked up anew for each event, so input follows the
// foreground console.
void handle_scancode(unsigned char scancode, int down)
{
    unsigned char up = down ? 0 : 0x80;
    poke_request = 1;
    tasklet_schedule(&vc_tasklet);
    add_keyboard_randomness((unsigned char)(scancode | up));

    ks.tty = terminal_table ? terminal_table[fg_console] : nullptr;
    if (ks.tty && !ks.tty->driver_data)
        ks.tty = nullptr;
    ks.kbd = &kbd_state_table[fg_console];
    bool raw = ks.kbd->kbd_mode == VC_KBD_RAW;
    // The untranslated byte goes out first, with bit 7 set for a release. Processing then
    // continues, so modifier state and the down bitmap stay right for a later change of mode.
    if (raw)
        kbd_put_char((unsigned char)(scancode | up));

    unsigned char keycode;
    if (!vr41xx_kiu_translate(scancode, &keycode, raw))
        return;

    if (up) {
        ks.repeat = false;
        bool was;
        {
            irq_guard guard;
            was = test_down(keycode);
            ks.down_bitmap[keycode >> 5] &= ~(1u << (keycode & 31));
        }
        // A release for a key not recorded as down is left to the keyboard unit, whose answer
        // replaces the release flag.
        if (!was)
            up = vr41xx_kiu_unexpected_up(keycode);
    } else {
        irq_guard guard;
        // A press of a key already marked down is a repeat. The bit is tested before it is set,
        // with interrupts held off so the two steps act as one.
        ks.repeat = test_down(keycode);
        ks.down_bitmap[keycode >> 5] |= 1u << (keycode & 31);
    }

    if (ks.kbd->kbd_mode == VC_KBD_MEDIUMRAW) {
        kbd_put_char((unsigned char)(keycode + up));
        raw = true;
    }

    if (ks.repeat) {
        // A repeat passes only if the console allows it and either echo is on or the driver has no
        // output waiting, so a held key does not run ahead of the program reading it.
        bool go = mode_flag(VC_KBD_REPEAT) && ks.tty &&
                  (TTY_L(ks.tty, ECHO) || !ks.tty->driver.chars_in_buffer ||
                   ks.tty->driver.chars_in_buffer(ks.tty) == 0);
        if (!go)
            return;
    }

    // Sticky groups add to the held ones, while locked groups invert them: with shift locked,
    // holding shift gives 1 ^ 1 = 0, the plain map.
    unsigned index = ((kbd_shift_state | ks.kbd->sticky_state) ^ ks.kbd->lock_state) & 0xFF;
    u16* map = kbd_keymaps[index];
    if (!map) {
        // No map exists for this combination, such as shift with AltGr (3). The state is rebuilt
        // from the keys actually down, so a stale modifier can't block further input.
        kbd_compute_shift_state();
        ks.kbd->sticky_state = 0;
        return;
    }
    // Each keymap holds 128 entries, so higher keycodes must stop before the lookup.
    if (keycode >= 128)
        return;
    u16 entry = map[keycode];
    if ((entry >> 8) < 0xF0) {
        if (!up && !raw)
            kbd_put_utf8(entry);
        return;
    }
    unsigned type = (entry >> 8) - 0xF0;
    // In the raw modes the program already has the code. Modifiers still pass so that their state
    // stays current, and special keys pass so that do_special can pick out value 15.
    if (raw && type != KT_SPEC && type != KT_SHIFT)
        return;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        // Flipping bit 0 selects the map with the opposite shift state, so caps with shift gives
        // lower case. Where that map is missing, as for AltGr (3), the letter is used unchanged.
        if ((ks.kbd->led_flags & LED_CAP) && kbd_keymaps[index ^ 1])
            entry = kbd_keymaps[index ^ 1][keycode];
    }
    kHandlers[type]((unsigned char)entry, up);
    if (type != KT_SLOCK)
        ks.kbd->sticky_state = 0;
}

int kbd_wait_for_keypress(void)
{
    // Woken by kbd_put_char and kbd_put_string, so a key that sends no character, such as a
    // modifier outside the raw modes, does not end the wait.
    sleep_on(&keypress_wait);
    return 0;
}

// Rebuilds the group counts and the mask from the down bitmap. It reads plain_map whatever map is
// active: with keys 0 and 56 both down, the shift count becomes 2.
void kbd_compute_shift_state(void)
{
    kbd_shift_state = 0;
    for (auto& c : ks.group_down)
        c = 0;
    for (unsigned w = 0; w < 256 / 32; w++) {
        if (!ks.down_bitmap[w])
            continue;
        for (unsigned b = 0; b < 32; b++) {
            unsigned code = w * 32 + b;
            if (!((ks.down_bitmap[w] >> b) & 1) || code >= 128)
                continue;
            u16 e = plain_map.e[code];
            unsigned type = (e >> 8) - 0xF0;
            if ((e >> 8) < 0xF0 || (type != KT_SHIFT && type != KT_SLOCK))
                continue;
            unsigned g = e & 0xFF;
            if (g == KG_CAPSSHIFT)
                g = KG_SHIFT;
            if (g > 8)
                continue;
            ks.group_down[g]++;
            kbd_shift_state |= 1u << g;
        }
    }
}

unsigned char kbd_get_led_state(void)
{
    // The value last sent to the LEDs, or 0xFF until keyboard_leds has run on an allocated
    // console.
    return ks.led_value;
}

void kbd_set_led_state(kbd_state* state, int leds)
{
    // Values 0 to 7 override the LEDs; anything else hands them back to the console's flags. The
    // mode is kept per console, but the override value is shared by all of them.
    if (!(leds & ~7)) {
        ks.ioctl_leds = (unsigned char)leds;
        state->led_mode = 1;
    } else {
        state->led_mode = 0;
    }
    tasklet_schedule(&keyboard_tasklet);
}

void kbd_register_leds(int console_nr, unsigned int led, u32* address, u32 mask)
{
    if ((unsigned)console_nr >= MAX_NR_CONSOLES)
        return;
    kbd_state& k = kbd_state_table[console_nr];
    if (led < 3) {
        // keyboard_leds reads through this pointer on later runs, so the address must stay valid
        // while the binding is in use. A led number of 3 or more returns the console to its flags.
        ks.led_binding[led] = {address, mask, true};
        k.led_mode = 2;
    } else {
        k.led_mode = 0;
    }
}

int kbd_get_keycode(unsigned int scancode)
{
    return vr41xx_kiu_getkeycode(scancode);
}

int kbd_set_keycode(unsigned int scancode, unsigned int keycode)
{
    return vr41xx_kiu_setkeycode(scancode, keycode);
}

int kbd_start(void)
{
    for (auto& k : kbd_state_table) {
        k = {};
        k.kbd_mode = VC_KBD_XLATE;
        k.mode_flags = VC_KBD_REPEAT | VC_KBD_META_ESC;
    }
    char* p = func_defaults;
    for (int i = 0; i < 256; i++)
        kbd_func_strings[i] = nullptr;
    // The defaults are strings 0-26 and 29, packed in index order.
    for (int i = 0; i < 30; i++) {
        if (i == 27 || i == 28)
            continue;
        kbd_func_strings[i] = p;
        while (*p)
            p++;
        // Steps over the terminator to the next string. Skipping 27 and 28 leaves them null, and
        // put_fn sends nothing for a null string.
        p++;
    }
    terminal_table = vc_tty_driver.table;
    vr41xx_kiu_init();
    // Enabled after vr41xx_kiu_init, so keyboard_leds does not drive the LEDs before the unit is
    // set up.
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}

} // extern "C"

namespace {

void keyboard_leds(unsigned long)
{
    if (!vc_is_allocated(fg_console))
        return;
    kbd_state& k = kbd_state_table[fg_console];
    unsigned char leds;
    if (k.led_mode == 1) {
        leds = ks.ioctl_leds;
    } else {
        leds = (unsigned char)k.led_flags;
        if (k.led_mode == 2) {
            for (unsigned i = 0; i < 3; i++) {
                if (!ks.led_binding[i].valid)
                    continue;
                // A bound LED follows its memory word and an unbound one keeps its flag: flags of
                // 4 with LED 0 bound to a nonzero masked word give 5.
                if (*ks.led_binding[i].address & ks.led_binding[i].mask)
                    leds |= (unsigned char)(1u << i);
                else
                    leds &= (unsigned char)~(1u << i);
            }
        }
    }
    // The hardware and the hook are touched only when the value changes.
    if (leds == ks.led_value)
        return;
    ks.led_value = leds;
    vr41xx_kiu_leds(leds);
    if (kbd_ledfunc)
        kbd_ledfunc(leds);
}

} // namespace
