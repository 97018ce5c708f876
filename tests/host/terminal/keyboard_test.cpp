// The keyboard driver over the board's built-in keymaps: key events in,
// the bytes the foreground console's terminal receives out, one table row
// per case and keyboard mode.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "keyboard_host.h"

#include <abi/kd.h>

namespace {

// Builds a keymap entry with the type, offset by 0xF0, in the high byte and the value in the low
// one: type 2 with value 14 gives 0xF20E.
constexpr u16 K(int t, int v)
{
    return (u16)(((0xF0 + t) << 8) | v);
}

struct keyboard_fixture : ::testing::Test {
    tty_struct tty{};
    termios settings{};
    vt_console console0{};

    void SetUp() override
    {
        // The driver, keymaps and console tables are globals shared by the whole suite, so each
        // test starts by putting back what the fakes recorded and pointing console 0 at this
        // fixture's own objects.
        kw = kb_world{};
        seam::log.clear();
        vc_table[0] = &console0;
        fg_console = 0;
        requested_console = -1;
        settings.c_lflag = ECHO;
        tty.termios = &settings;
        tty.driver_data = &tty; // open
        vc_tty_table[0] = &tty;
        ASSERT_EQ(kbd_start(), 0);
        clear();
    }
    void TearDown() override
    {
        // The shift state lives in the driver and outlasts the fixture, so a modifier left down
        // would change the bytes of later tests.
        EXPECT_EQ(kbd_shift_state, 0u) << "a row left a modifier down";
        vc_tty_table[0] = nullptr;
        vc_table[0] = nullptr;
    }
    void clear()
    {
        // Both write pointers and the count go back together; received() takes the count as the
        // length from the start of char_buf, so they must agree.
        tty.flip.char_buf_ptr = tty.flip.char_buf;
        tty.flip.flag_buf_ptr = tty.flip.flag_buf;
        tty.flip.count = 0;
    }
    std::string received() const
    {
        // The explicit length keeps NUL bytes, which Control and raw rows do produce.
        return std::string((const char*)tty.flip.char_buf, (size_t)tty.flip.count);
    }
    // "+11" presses key 11, "-11" releases it, "11" does both.
    void type(const std::string& script)
    {
        // Words are split at blanks and run in order: "+0 11 -0" presses 0, presses 11, releases
        // 11 and releases 0. Each number is a decimal scancode; a word without digits makes
        // std::stoi throw.
        std::istringstream in(script);
        std::string w;
        while (in >> w) {
            if (w[0] == '+')
                handle_scancode((unsigned char)std::stoi(w.substr(1)), 1);
            else if (w[0] == '-')
                handle_scancode((unsigned char)std::stoi(w.substr(1)), 0);
            else {
                handle_scancode((unsigned char)std::stoi(w), 1);
                handle_scancode((unsigned char)std::stoi(w), 0);
            }
        }
    }
};

struct key_row {
    const char* name;
    int mode; // VC_KBD_*
    unsigned flags;
    const char* script;
    // A std::string rather than a C string, so that a row can expect a NUL byte.
    std::string expect;
};

// Rows that drop VC_KBD_META_ESC get the meta bit instead of an Esc prefix: 'a' is 0x61 and
// arrives as 0xe1.
constexpr unsigned kDefault = VC_KBD_REPEAT | VC_KBD_META_ESC;

// Keys: 11 a, 5 "1", 0/56 Shift, 8 Control, 6 Alt, 41 Caps Lock, 61 Enter,
// 63 Backspace, 50/57/58/59 left/right/up/down, 1 Tab, 4 Esc, 17 Space.
const key_row kRows[] = {
    {"letter", VC_KBD_XLATE, kDefault, "11", "a"},
    {"shift_letter", VC_KBD_XLATE, kDefault, "+0 11 -0", "A"},
    {"right_shift_letter", VC_KBD_XLATE, kDefault, "+56 3 -56", "Q"},
    {"both_shifts_release_one", VC_KBD_XLATE, kDefault, "+0 +56 -0 11 -56 11", "Aa"},
    {"shift_digit", VC_KBD_XLATE, kDefault, "5 +0 5 -0", "1!"},
    {"caps_lock_letters_only", VC_KBD_XLATE, kDefault, "41 11 5 41 11", "A1a"},
    {"caps_lock_with_shift", VC_KBD_XLATE, kDefault, "41 +0 11 -0 41", "a"},
    {"control_letter", VC_KBD_XLATE, kDefault, "+8 11 3 -8", "\x01\x11"},
    {"control_two_is_nul", VC_KBD_XLATE, kDefault, "+8 15 -8", std::string(1, '\0')},
    {"alt_letter_esc_prefix", VC_KBD_XLATE, kDefault, "+6 11 -6", "\x1b" "a"},
    {"alt_letter_meta_bit", VC_KBD_XLATE, VC_KBD_REPEAT, "+16 11 -16", "\xe1"},
    {"control_alt_letter", VC_KBD_XLATE, kDefault, "+8 +40 11 -40 -8", "\x1b\x01"},
    {"enter", VC_KBD_XLATE, kDefault, "61", "\r"},
    {"enter_with_lf", VC_KBD_XLATE, kDefault | VC_KBD_CRLF, "61", "\r\n"},
    {"backspace_and_delete", VC_KBD_XLATE, kDefault, "63 +0 63 -0", "\x08\x7f"},
    {"tab_esc_space", VC_KBD_XLATE, kDefault, "1 4 17", "\t\x1b "},
    {"arrows", VC_KBD_XLATE, kDefault, "50 57 58 59", "\x1b[D\x1b[C\x1b[A\x1b[B"},
    {"arrows_application", VC_KBD_XLATE, kDefault | VC_KBD_CURSOR_KEYS, "50 58",
     "\x1bOD\x1bOA"},
    {"shift_arrows_are_strings", VC_KBD_XLATE, kDefault, "+0 50 57 58 59 -0",
     "\x1b[1~\x1b[4~\x1b[5~\x1b[6~"},
    {"void_key", VC_KBD_XLATE, kDefault, "7 64", ""},
    {"raw_codes", VC_KBD_RAW, kDefault, "11", "\x0b\x8b"},
    {"raw_shift_still_counts", VC_KBD_RAW, kDefault, "+0 -0", std::string("\x00\x80", 2)},
    {"medium_raw", VC_KBD_MEDIUMRAW, kDefault, "11", std::string("\x0b\x8b", 2)},
    {"unicode_mode_ascii", VC_KBD_UNICODE, kDefault, "+0 11 -0", "A"},
};

TEST_F(keyboard_fixture, BytesByMode)
{
    for (const key_row& r : kRows) {
        SCOPED_TRACE(r.name);
        kbd_state_table[0].kbd_mode = (u32)r.mode;
        kbd_state_table[0].mode_flags = r.flags;
        // Locks outlast a row, so they are cleared here; otherwise a Caps Lock left on by a
        // failing row would change the letters of the next.
        kbd_state_table[0].led_flags = 0;
        clear();
        type(r.script);
        EXPECT_EQ(received(), r.expect);
        // Checked after each row as well as in TearDown, so that the trace names the row that left
        // a modifier down.
        EXPECT_EQ(kbd_shift_state, 0u);
    }
}

TEST_F(keyboard_fixture, RawModeKeepsTheShiftState)
{
    kbd_state_table[0].kbd_mode = VC_KBD_RAW;
    handle_scancode(0, 1);
    EXPECT_EQ(kbd_shift_state, 1u << KG_SHIFT);
    handle_scancode(0, 0);
    EXPECT_EQ(kbd_shift_state, 0u);
}

// Repeated presses without a release stand for autorepeat. They pass while the terminal echoes;
// they are dropped when the repeat flag is off, or when echo is off and the driver still reports
// output waiting, here 3 characters. The first press gets through in each case.
TEST_F(keyboard_fixture, RepeatOnlyWhileEchoedOrConsumed)
{
    type("+11 +11 +11 -11");
    EXPECT_EQ(received(), "aaa");
    clear();
    kbd_state_table[0].mode_flags = VC_KBD_META_ESC; // no autorepeat
    type("+11 +11 -11");
    EXPECT_EQ(received(), "a");
    clear();
    kbd_state_table[0].mode_flags = kDefault;
    settings.c_lflag = 0;
    tty.driver.chars_in_buffer = [](tty_struct*) { return 3; };
    type("+11 +11 -11");
    EXPECT_EQ(received(), "a");
}

TEST_F(keyboard_fixture, UnicodeEntryQueuedAsUtf8InTranslateAndUnicodeOnly)
{
    // The keymaps are global, so the entry is saved here and put back at the end of the test.
    u16 saved = kbd_keymaps[0][7];
    // A plain 16-bit code rather than a K() entry. 0x20AC splits into the bits 0010, 000010 and
    // 101100, which gives the bytes e2 82 ac. The two raw modes send the keycode 7 instead.
    kbd_keymaps[0][7] = 0x20AC;
    for (int mode : {VC_KBD_XLATE, VC_KBD_UNICODE, VC_KBD_RAW, VC_KBD_MEDIUMRAW}) {
        kbd_state_table[0].kbd_mode = (u32)mode;
        clear();
        type("+7");
        std::string got = received();
        if (mode == VC_KBD_RAW)
            EXPECT_EQ(got, "\x07");
        else if (mode == VC_KBD_MEDIUMRAW)
            EXPECT_EQ(got, "\x07");
        else
            EXPECT_EQ(got, "\xe2\x82\xac");
        // Released after the bytes are taken, since in the raw modes the release queues a byte of
        // its own.
        type("-7");
    }
    kbd_keymaps[0][7] = saved;
}

// Under Alt (key 6, keymap 8) the two keys act as number pad digits. They add up in decimal, 6 *
// 10 + 5 = 65, and nothing is queued until Alt goes up, when 65 arrives as "A".
TEST_F(keyboard_fixture, NumericEntrySentWhenTheModifierIsReleased)
{
    u16 a = kbd_keymaps[8][5], b = kbd_keymaps[8][31];
    kbd_keymaps[8][5] = K(KT_ASCII, 6);
    kbd_keymaps[8][31] = K(KT_ASCII, 5);
    type("+6 5 31");
    EXPECT_EQ(received(), "");
    type("-6");
    EXPECT_EQ(received(), "A"); // 65
    kbd_keymaps[8][5] = a;
    kbd_keymaps[8][31] = b;
}

TEST_F(keyboard_fixture, ComposeAndDeadKeysWithTheEmptyAccentTable)
{
    // With no accent entries a pair can't combine, so both characters come out. A dead key
    // followed by Space gives the accent character alone.
    u16 saved = kbd_keymaps[0][7];
    kbd_keymaps[0][7] = K(KT_SPEC, 14); // compose
    type("7 11 14");
    EXPECT_EQ(received(), "ae");
    clear();
    kbd_keymaps[0][7] = K(KT_DEAD, 3); // tilde
    type("7 17");
    EXPECT_EQ(received(), "~");
    clear();
    type("7 11");
    EXPECT_EQ(received(), "~a");
    clear();
    // With an accent entry the pair composes.
    kbd_accent_table[0] = {'~', 'a', 0xE3};
    // The count is what makes the entry visible to the lookup; setting it back to 0 below hides it
    // again from later tests, though the entry stays in the table.
    kbd_accent_count = 1;
    type("7 11");
    EXPECT_EQ(received(), "\xe3");
    kbd_accent_count = 0;
    kbd_keymaps[0][7] = saved;
}

// The handlers just store the wanted console in requested_console. Nothing here carries out the
// switch, so fg_console stays 0 and each search starts from console 0 again.
TEST_F(keyboard_fixture, ConsoleKeysRequestSwitches)
{
    u16 saved = kbd_keymaps[0][7];
    kbd_keymaps[0][7] = K(KT_SPEC, 17); // next console
    type("7");
    EXPECT_EQ(requested_console, 0) << "only console 0 is allocated";
    vt_console c3{};
    vc_table[3] = &c3;
    type("7");
    // The search skips the empty slots 1 and 2 and stops at 3.
    EXPECT_EQ(requested_console, 3);
    kbd_keymaps[0][7] = K(KT_SPEC, 16); // previous console: wraps down
    type("7");
    EXPECT_EQ(requested_console, 3);
    kbd_keymaps[0][7] = K(KT_CONS, 5);
    type("7");
    // A direct console key asks for its number even though slot 5 is empty.
    EXPECT_EQ(requested_console, 5);
    // c3 is local to this test and TearDown clears just slot 0, so the pointer must be removed
    // here.
    vc_table[3] = nullptr;
    kbd_keymaps[0][7] = saved;
    EXPECT_EQ(poke_request, 1) << "every key event pokes the blank timer";
}

// One key is rebound to one special function after another, and each effect is read from the
// fakes' counters or from the terminal itself. The key is pressed and released each time, so the
// counts also show that the release doesn't run the function again.
TEST_F(keyboard_fixture, SpecialFunctions)
{
    u16 saved = kbd_keymaps[0][7];
    kbd_keymaps[0][7] = K(KT_SPEC, 11); // scroll back
    type("7");
    EXPECT_LT(kw.view_shift, 0);
    kbd_keymaps[0][7] = K(KT_SPEC, 12);
    type("7");
    EXPECT_EQ(kw.reboots, 1);
    kbd_keymaps[0][7] = K(KT_SPEC, 9); // hold
    type("7");
    EXPECT_EQ(tty.stopped, 1u);
    type("7");
    EXPECT_EQ(tty.stopped, 0u);
    kbd_keymaps[0][7] = K(KT_SPEC, 5); // break
    clear();
    type("7");
    EXPECT_EQ(tty.flip.count, 1);
    // A break shows in the flag byte, not in the character, so the flag is what is checked.
    EXPECT_EQ(tty.flip.flag_buf[0], TTY_BREAK);
    kbd_state_table[0].kbd_mode = VC_KBD_RAW;
    kbd_keymaps[0][7] = K(KT_SPEC, 15); // the secure attention key runs even raw
    type("7");
    EXPECT_EQ(kw.saks, 1);
    ASSERT_EQ(kw.resets.size(), 1u);
    kbd_keymaps[0][7] = saved;
}

TEST_F(keyboard_fixture, FlipBufferTakesAtMost512)
{
    // Nothing empties the flip buffer between the keys, so the presses past its size are dropped
    // instead of written beyond the array.
    for (int i = 0; i < 600; i++)
        type("11");
    EXPECT_EQ(tty.flip.count, TTY_FLIPBUF_SIZE);
}

TEST_F(keyboard_fixture, NoOpenTerminalStillTracksModifiersAndLocks)
{
    // Null driver_data marks the terminal as not open. Characters then have nowhere to go, but
    // modifiers and locks must still be followed so that they are right once it is opened.
    tty.driver_data = nullptr;
    type("+0");
    EXPECT_EQ(kbd_shift_state, 1u << KG_SHIFT);
    type("-0 41");
    EXPECT_TRUE(kbd_state_table[0].led_flags & LED_CAP);
    EXPECT_EQ(received(), "");
    // Turns Caps Lock off again, because the lock state is global.
    type("41");
}

TEST_F(keyboard_fixture, ReleaseOfAKeyNotDownIsReported)
{
    handle_scancode(11, 0);
    EXPECT_EQ(kw.unexpected_ups, 1);
    EXPECT_EQ(received(), "");
}

TEST_F(keyboard_fixture, DefaultFunctionStrings)
{
    ASSERT_NE(kbd_func_strings[0], nullptr);
    EXPECT_STREQ(kbd_func_strings[0], "\x1b[[A");
    EXPECT_STREQ(kbd_func_strings[25], "\x1b[6~");
    EXPECT_STREQ(kbd_func_strings[26], "\x1b[M");
    // Slots without a default string hold a null pointer, not an empty string, so code that walks
    // the table has to test for it.
    EXPECT_EQ(kbd_func_strings[27], nullptr);
    EXPECT_STREQ(kbd_func_strings[29], "\x1b[P");
    EXPECT_EQ(kbd_func_strings[30], nullptr);
    EXPECT_EQ(kbd_keymap_count, 7u);
}

} // namespace
