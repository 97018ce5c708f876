// The console output engine over a 10 x 6 screen drawn by a recording
// driver: what each input leaves in the screen buffer (glyphs and
// attributes), where the cursor ends, what is replied, and that the
// driver's picture always equals the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vt_host.h"

#include <abi/errno.h>
#include <tamro/signal.h>

namespace {

// Feeds byte strings to vc_write through a fake tty and compares the 16-bit cells, cursor and
// replies that result. SetUp builds console 0 and puts it in front, write() sends the bytes, and
// row(), attr_at() and reply() read the outcome back. Plain input and output pairs sit in one
// table run by a single parameterized test, while resizing, driver changes, several consoles and
// global settings have tests of their own. The console tables, the driver record vw and the log
// are globals, so SetUp resets them before creating a console, and a test that alters a global
// SetUp does not reset puts it back itself. The font tests at the end need no console.
struct console_fixture : ::testing::Test {
    tty_struct tty{};
    vt_console* vc = nullptr;

    void SetUp() override
    {
        // This comes before vc_create so that the allocation count TearDown compares with zero
        // covers this test's consoles alone.
        vw = vt_world{};
        seam::log.clear();
        // Take-over tests replace the default driver and fill the switch map without undoing all
        // of it, so both are put back before console 0 is created and picks its driver.
        default_console_switch = &recording_switch;
        for (auto& sw : vc_switch_map)
            sw = nullptr;
        fg_console = 0;
        display_front = nullptr;
        ASSERT_EQ(vc_create(0), 0);
        vc = vc_table[0];
        show(0);
        // vc_write finds its console through driver_data, so this must be set again whenever
        // console 0 is destroyed and recreated.
        tty.driver_data = vt_control_table[0];
        // Replies are collected in the flip buffer. The count is zero from the tty's initialiser,
        // and reply() reads from the start of char_buf, so the write pointers have to begin there
        // too.
        tty.flip.char_buf_ptr = tty.flip.char_buf;
        tty.flip.flag_buf_ptr = tty.flip.flag_buf;
    }
    void TearDown() override
    {
        // Console 0 is kept by its destruction (it is boot memory in the
        // kernel); here it came from kmalloc like the others.
        vt_console* first = vc_table[0];
        // The loop runs over the whole table, so a test may create further consoles and leave them
        // to be destroyed here.
        for (unsigned n = 0; n < MAX_NR_CONSOLES; n++)
            vc_destroy(n);
        // vc_destroy keeps the console 0 structure, so it is freed by hand, through the pointer
        // taken before the loop. Without this the allocation count below would not reach zero.
        kfree(first);
        display_front = nullptr;
        // The default map is shared by reference count, so a null pointer here shows that the last
        // console gave up its reference.
        EXPECT_EQ(default_unimap, nullptr);
        EXPECT_EQ(vw.live_allocations, 0) << "console memory left behind";
    }
    // Makes console n the front one, then redraws it, so that the recorded picture equals the
    // buffer before a test starts drawing piece by piece.
    void show(unsigned n)
    {
        display_front = vc_table[n];
        fg_console = (int)n;
        vc_redraw(n, 0);
    }
    // Returns the number of bytes taken. The 0 says the bytes are in kernel memory; a 1 there
    // makes vc_write copy them from user space. The length is passed explicitly, so a NUL inside
    // the string is sent like any other byte.
    int write(const std::string& s)
    {
        return vc_write(&tty, 0, (const unsigned char*)s.data(), (int)s.size());
    }
    // Takes the low byte of each cell, which is the glyph number; the high byte is the attribute.
    // With a 512-glyph font the ninth glyph bit is in the high byte and is lost here.
    std::string row(int y) const
    {
        std::string r;
        for (u32 x = 0; x < vc->columns; x++)
            r += (char)(vc->screen_buf[y * vc->columns + x] & 0xFF);
        return r;
    }
    u8 attr_at(int x, int y) const { return (u8)(vc->screen_buf[y * vc->columns + x] >> 8); }
    std::string reply() const { return std::string((const char*)tty.flip.char_buf, tty.flip.count); }
    // ASSERT_EQ returns from this helper at the first wrong cell, which avoids a failure for every
    // cell after it; the calling test still carries on.
    void expect_display_matches()
    {
        for (u32 i = 0; i < vc->rows * vc->columns; i++)
            ASSERT_EQ(vw.display[i], vc->screen_buf[i]) << "cell " << i << " drawn wrong";
    }
};

// Coordinates count from 0, unlike the escape sequences, which count from 1.
struct cell_attr {
    int x, y;
    u8 attr;
};

struct output_case {
    const char* name;
    // Splitting the input checks that a half-read escape sequence or UTF-8 character survives from
    // one call to the next.
    std::vector<std::string> writes; // one vc_write each
    std::vector<std::string> screen; // the rows from the top; rows not listed are blank
    int x, y;
    // Compared in every case, so the empty default asserts that the input caused no reply.
    std::string reply = "";
    std::vector<cell_attr> attrs = {};
    // Set when the last column has been filled: the cursor stays on x = 9, and the next printed
    // character moves to the new row first. The flag is what tells this apart from a cursor merely
    // placed on column 9.
    bool wrap_pending = false;
};

// A std::string, so that + joins it to the literals that follow. It must stay above output_cases,
// because both are built at run time in order of definition.
const std::string E = "\033";

// clang-format off
const output_case output_cases[] = {
    {"plain text", {"abc"}, {"abc"}, 3, 0},
    {"80th column leaves wrap pending", {"0123456789"}, {"0123456789"}, 9, 0, "", {}, true},
    {"next character wraps", {"0123456789A"}, {"0123456789", "A"}, 1, 1},
    {"no auto-wrap overwrites the last column", {E + "[?7l0123456789AB"}, {"012345678B"}, 9, 0},
    {"wrap at the bottom scrolls", {"a\r\nb\r\nc\r\nd\r\ne\r\nf0123456789g"},
        {"b", "c", "d", "e", "f012345678", "9g"}, 2, 5},
    {"line feed keeps the column", {"ab\ncd"}, {"ab", "  cd"}, 4, 1},
    {"carriage return", {"abc\rX"}, {"Xbc"}, 1, 0},
    {"backspace stops at column 0", {"ab\b\b\bX"}, {"Xb"}, 1, 0},
    {"backspace clears wrap pending", {"0123456789\bX"}, {"01234567X9"}, 9, 0},
    {"tab to the next stop", {"\tx"}, {"        x"}, 9, 0},
    {"tab past the last stop goes to the last column", {"\t\tx"}, {"         x"}, 9, 0, "", {}, true},
    {"cleared tab stops", {E + "[3g\tx"}, {"         x"}, 9, 0, "", {}, true},
    {"set tab stop", {"ab" + E + "H\r\tx"}, {"abx"}, 3, 0},
    {"clear one tab stop", {"\t" + E + "[g\r\tx"}, {"         x"}, 9, 0, "", {}, true},
    {"bell is not text", {"a\007b"}, {"ab"}, 2, 0},
    {"NUL and DEL are ignored", {std::string("a\0b\177c", 5)}, {"abc"}, 3, 0},
    {"CR/LF mode adds a carriage return", {E + "[20ha\nb"}, {"a", "b"}, 1, 1},
    {"index, reverse index, next line", {"a" + E + "Db" + E + "Mc" + E + "Ed"}, {"a c", "db"}, 1, 1},
    {"reverse line feed at the top scrolls down", {"a" + E + "Mb"}, {" b", "a"}, 2, 0},
    // Scrolling region rows 2..3 (1-based).
    {"region scrolls only its rows", {"A\r\nB\r\nC\r\nD" + E + "[2;3r" + E + "[3;1Hx\ny"},
        {"A", "x", " y", "D"}, 2, 2},
    {"region homes the cursor", {"abc" + E + "[2;4r"}, {"abc"}, 0, 0},
    {"bad region is ignored", {"a" + E + "[4;2r"}, {"a"}, 1, 0},
    {"reverse index at the region top", {"A\r\nB\r\nC" + E + "[2;3r" + E + "[2Hx" + E + "My"},
        {"A", " y", "x"}, 2, 1},
    {"delete lines inside the region", {"A\r\nB\r\nC\r\nD" + E + "[1;3r" + E + "[1H" + E + "[M"},
        {"B", "C", "", "D"}, 0, 0},
    {"insert lines", {"A\r\nB\r\nC" + E + "[2H" + E + "[2L"}, {"A", "", "", "B", "C"}, 0, 1},
    {"insert lines beyond the screen", {"A\r\nB" + E + "[1H" + E + "[99L"}, {"", "", "", "", "", "A"}, 0, 0},
    // Cursor movement.
    {"cursor position", {E + "[5;3Hx"}, {"", "", "", "", "  x"}, 3, 4},
    {"cursor position clamps", {E + "[99;99Hx"}, {"", "", "", "", "", "         x"}, 9, 5, "", {}, true},
    {"huge parameters clamp", {E + "[4294967295C" + E + "[4294967295Bx"},
        {"", "", "", "", "", "         x"}, 9, 5, "", {}, true},
    {"up, down, right, left", {E + "[3;3H" + E + "[2A" + E + "[3B" + E + "[4C" + E + "[2Dx"},
        {"", "", "", "    x"}, 5, 3},
    {"zero counts as one", {E + "[3;3H" + E + "[0A" + E + "[0Cx"}, {"", "   x"}, 4, 1},
    {"column and row absolute", {E + "[4G" + E + "[3dx" + E + "[0Gy"}, {"", "", "y  x"}, 1, 2},
    {"next and previous line", {E + "[3;5H" + E + "[2Ea" + E + "[Fb"}, {"", "", "", "b", "a"}, 1, 3},
    {"home", {"abc" + E + "[HX"}, {"Xbc"}, 1, 0},
    {"origin mode is relative to the region", {E + "[3;5r" + E + "[?6h" + E + "[1;2Hx" + E + "[9;1Hy"},
        {"", "", " x", "", "y"}, 1, 4},
    // Erasing.
    {"erase display and home", {"abc\r\ndef" + E + "[2J" + E + "[H"}, {}, 0, 0},
    {"erase below", {"abc\r\ndef\r\nghi" + E + "[2;2H" + E + "[J"}, {"abc", "d"}, 1, 1},
    {"erase above", {"abc\r\ndef\r\nghi" + E + "[2;2H" + E + "[1J"}, {"", "  f", "ghi"}, 1, 1},
    {"erase line to the end", {"abcdef" + E + "[3G" + E + "[K"}, {"ab"}, 2, 0},
    {"erase line to the cursor", {"abcdef" + E + "[3G" + E + "[1K"}, {"   def"}, 2, 0},
    {"erase whole line", {"abcdef\r\nxy" + E + "[1;3H" + E + "[2K"}, {"", "xy"}, 2, 0},
    {"erase unknown mode does nothing", {"abc" + E + "[1G" + E + "[7K" + E + "[7J"}, {"abc"}, 0, 0},
    {"erase characters", {"abcdef" + E + "[2G" + E + "[2X"}, {"a  def"}, 1, 0},
    {"erase characters stops at the row end", {"abcdef" + E + "[4G" + E + "[99X"}, {"abc"}, 3, 0},
    {"erase clears wrap pending", {"0123456789" + E + "[Kx"}, {"012345678x"}, 9, 0, "", {}, true},
    // Insert and delete characters.
    {"insert blanks", {"abcdef" + E + "[2G" + E + "[2@"}, {"a  bcdef"}, 1, 0},
    {"insert blanks past the end", {"abcdefghij" + E + "[3G" + E + "[99@"}, {"ab"}, 2, 0},
    {"delete characters", {"abcdef" + E + "[2G" + E + "[2P"}, {"adef"}, 1, 0},
    {"insert mode shifts the row", {"abc\r" + E + "[4hXY"}, {"XYabc"}, 2, 0},
    {"insert mode off", {"abc\r" + E + "[4h" + E + "[4lX"}, {"Xbc"}, 1, 0},
    // Renditions.
    {"default attribute", {"a"}, {"a"}, 1, 0, "", {{0, 0, 0x07}}},
    {"bold", {E + "[1ma"}, {"a"}, 1, 0, "", {{0, 0, 0x0F}}},
    {"half intensity", {E + "[2ma"}, {"a"}, 1, 0, "", {{0, 0, 0x08}}},
    {"underline colour", {E + "[4ma" + E + "[24mb"}, {"ab"}, 2, 0, "", {{0, 0, 0x0F}, {1, 0, 0x07}}},
    {"blink", {E + "[5ma"}, {"a"}, 1, 0, "", {{0, 0, 0x87}}},
    {"reverse", {E + "[7ma" + E + "[27mb"}, {"ab"}, 2, 0, "", {{0, 0, 0x70}, {1, 0, 0x07}}},
    {"red on blue", {E + "[31;44ma"}, {"a"}, 1, 0, "", {{0, 0, 0x14}}},
    {"bold red", {E + "[1;31ma"}, {"a"}, 1, 0, "", {{0, 0, 0x0C}}},
    {"default colours back", {E + "[32;45m" + E + "[39;49ma"}, {"a"}, 1, 0, "", {{0, 0, 0x07}}},
    {"reset rendition", {E + "[1;7;31ma" + E + "[mb"}, {"ab"}, 2, 0, "", {{0, 0, 0x48}, {1, 0, 0x07}}},
    {"erase uses the background", {E + "[44m" + E + "[2K"}, {}, 0, 0, "", {{5, 0, 0x17}}},
    {"reverse screen", {"a" + E + "[?5h"}, {"a"}, 1, 0, "", {{0, 0, 0x70}, {5, 3, 0x70}}},
    {"reverse screen new text", {E + "[?5hb"}, {"b"}, 1, 0, "", {{0, 0, 0x70}}},
    // Replies.
    {"cursor report at home", {E + "[6n"}, {}, 0, 0, E + "[1;1R"},
    {"cursor report", {E + "[3;7H" + E + "[6n"}, {}, 6, 2, E + "[3;7R"},
    {"cursor report in origin mode", {E + "[5;6r" + E + "[?6h" + E + "[6n"}, {}, 0, 4, E + "[9;1R"},
    {"status report", {E + "[5n"}, {}, 0, 0, E + "[0n"},
    {"identify", {E + "[c" + E + "Z" + E + "[1c"}, {}, 0, 0, E + "[?6c" + E + "[?6c"},
    // Save and restore.
    {"save and restore", {"ab" + E + "7cd" + E + "8X"}, {"abXd"}, 3, 0},
    {"save and restore with CSI", {"ab" + E + "[s" + E + "[1mcd" + E + "[uX"}, {"abXd"}, 3, 0, "",
        {{2, 0, 0x07}, {3, 0, 0x0F}}},
    // Character sets.
    {"G0 graphics", {E + "(0qx" + E + "(Bq"}, {"\xC4\xB3q"}, 3, 0},
    {"G1 graphics by shift-out", {E + ")0q\016q\017q"}, {"q\xC4q"}, 3, 0},
    {"code page 437", {E + "(U\001\x82"}, {"\001\x82"}, 2, 0},
    {"Latin-1 control position shows nothing", {"\001a"}, {"a"}, 1, 0},
    {"user table is font positions", {E + "(K\x82\x9a"}, {"\x82\x9a"}, 2, 0},
    {"Latin-1 accent", {"\xE9"}, {"\x82"}, 1, 0},
    {"unmapped Latin-1 shows the replacement", {"\xA4"}, {"\xFE"}, 1, 0},
    // UTF-8.
    {"UTF-8 two bytes", {E + "%G\xC3\xA9"}, {"\x82"}, 1, 0},
    {"UTF-8 three bytes", {E + "%G\xE2\x94\x80"}, {"\xC4"}, 1, 0},
    {"UTF-8 beyond the BMP", {E + "%G\xF0\x9F\x98\x80"}, {"\xFE"}, 1, 0},
    {"UTF-8 unmapped", {E + "%G\xE4\xB8\x80"}, {"\xFE"}, 1, 0},
    {"UTF-8 lone continuation dropped", {E + "%Gx\xA9y"}, {"xy"}, 2, 0},
    {"UTF-8 cut by ASCII", {E + "%G\xC3" "A"}, {"A"}, 1, 0},
    {"UTF-8 invalid lead byte dropped", {E + "%G\xFF" "a\xFE" "b"}, {"ab"}, 2, 0},
    {"UTF-8 overlong form decodes", {E + "%G\xC1\x81"}, {"A"}, 1, 0},
    {"UTF-8 overlong NUL shows nothing", {E + "%G\xC0\x80" "a"}, {"a"}, 1, 0},
    {"UTF-8 C1 CSI", {E + "%G\xC2\x9B" "2Cx"}, {"  x"}, 3, 0},
    {"UTF-8 split across writes", {E + "%G\xE2", "\x94", "\x80"}, {"\xC4"}, 1, 0},
    {"UTF-8 off again", {E + "%G" + E + "%@\xE9"}, {"\x82"}, 1, 0},
    {"UTF-8 control position", {E + "%G\001a"}, {"a"}, 1, 0},
    // Parser.
    {"8-bit CSI", {"\x9B" "2Cx"}, {"  x"}, 3, 0},
    {"cancel ends a sequence", {E + "[2\030x"}, {"x"}, 1, 0},
    {"controls act inside a sequence", {"ab" + E + "[\r2Cx"}, {"abx"}, 3, 0},
    {"function-key sequence ends at its byte", {E + "[[Ax"}, {"x"}, 1, 0},
    {"sixteenth separator ends the sequence",
        {E + "[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20m"},
        {"17;18;19;2", "0m"}, 2, 1, "", {{0, 0, 0x07}}},
    {"fifteen separators still apply", {E + "[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mx"}, {"x"}, 1, 0, "",
        {{0, 0, 0x0F}}},
    {"sequence split across writes", {E + "[", "3", ";5H", "x"}, {"", "", "    x"}, 5, 2},
    {"unknown final byte", {E + "[5zx"}, {"x"}, 1, 0},
    {"unknown private final", {E + "[?5zx"}, {"x"}, 1, 0},
    {"fill with E", {"ab" + E + "#8"},
        {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 2, 0},
    {"palette sequence ends in state normal", {E + "]P7ffffffx"}, {"x"}, 1, 0},
    {"short palette sequence is abandoned", {E + "]P7fgx"}, {"x"}, 1, 0},
    {"reset with erase", {"abc" + E + "[1m" + E + "cx"}, {"x"}, 1, 0, "", {{0, 0, 0x07}}},
    {"code page 437 rendition shows controls", {E + "[11m\007\033[10ma\007"}, {"\007a"}, 2, 0},
    {"code page 437 with the meta bit", {E + "[12mA" + E + "[10mA"}, {"\xC1" "A"}, 2, 0},
    {"default colour from the current one", {E + "[31;44m" + E + "[8]" + E + "[0ma"}, {"a"}, 1, 0, "",
        {{0, 0, 0x14}}},
    {"underline colour set by command", {E + "[1;2]" + E + "[4ma"}, {"a"}, 1, 0, "", {{0, 0, 0x02}}},
    {"half-intensity colour", {E + "[2;9]" + E + "[2ma"}, {"a"}, 1, 0, "", {{0, 0, 0x0C}}},
    {"underline colour out of range is ignored", {E + "[1;16]" + E + "[4ma"}, {"a"}, 1, 0, "",
        {{0, 0, 0x0F}}},
    {"reverse screen back", {"a" + E + "[?5h" + E + "[?5lb"}, {"ab"}, 2, 0, "", {{0, 0, 0x07}, {1, 0, 0x07}, {5, 3, 0x07}}},
    {"insert mode at the wrap", {"0123456789\r" + E + "[4h" + E + "[1;10HX"}, {"012345678X"}, 9, 0, "", {}, true},
    {"display controls leave an unprintable code unshown", {E + "[3h\001\033[3l\001"}, {}, 0, 0},
};
// clang-format on

struct output_table : console_fixture, ::testing::WithParamInterface<output_case> {};

TEST_P(output_table, Screen)
{
    const output_case& c = GetParam();
    // Each piece must be consumed whole, including one that ends in the middle of a sequence.
    for (const std::string& w : c.writes)
        EXPECT_EQ(write(w), (int)w.size());
    for (u32 y = 0; y < vc->rows; y++) {
        // Padding to the full width makes the comparison strict: stray text after the expected
        // characters, or on a row the case does not list, fails.
        std::string want = y < c.screen.size() ? c.screen[y] : "";
        want.resize(vc->columns, ' ');
        EXPECT_EQ(row((int)y), want) << "row " << y;
    }
    EXPECT_EQ(vc->x, (u32)c.x);
    EXPECT_EQ(vc->y, (u32)c.y);
    // pos is a byte address kept alongside x and y, so the two can drift apart. With two bytes a
    // cell and 10 columns, x = 3 and y = 4 give 4 * 20 + 3 * 2 = 86 bytes past origin.
    EXPECT_EQ(vc->pos, vc->origin + vc->y * vc->row_bytes + vc->x * 2);
    EXPECT_EQ((bool)vc->need_wrap, c.wrap_pending);
    EXPECT_EQ(reply(), c.reply);
    for (const cell_attr& a : c.attrs)
        EXPECT_EQ(attr_at(a.x, a.y), a.attr) << "attribute at " << a.x << "," << a.y;
    expect_display_matches();
}

// The third argument turns a case's description into a test name, which may hold only letters,
// digits and underscores. Descriptions must still differ after that change, since test names have
// to be unique.
INSTANTIATE_TEST_SUITE_P(Console, output_table, ::testing::ValuesIn(output_cases),
                         [](const ::testing::TestParamInfo<output_case>& info) {
                             std::string n;
                             // "CR/LF mode" becomes "CR_LF_mode". The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char* p = info.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

using console = console_fixture;

// The first write leaves the cursor on column 7. Of the next ten characters three fill columns 7
// to 9 and seven go to the next row, so that write costs two calls and the total is three.
TEST_F(console, RunsOfTextAreDrawnWithOnePutcs)
{
    vw.putcs_calls = vw.putcs_cells = 0;
    write("abcdefg");
    EXPECT_EQ(vw.putcs_calls, 1);
    EXPECT_EQ(vw.putcs_cells, 7);
    write("0123456789");
    EXPECT_EQ(vw.putcs_calls, 3) << "a run is cut at the wrap";
}

TEST_F(console, RedrawDrawsRunsOfEqualAttribute)
{
    // Row 0 now holds "ab" in 0x07, "cd" in 0x0F and blanks in 0x07 again. That makes three runs,
    // plus one for each of the five blank rows: eight calls.
    write("ab" + E + "[1mcd");
    // Cleared after the write, so that only the redraw is counted.
    vw.putcs_calls = 0;
    vc_redraw(0, 0);
    EXPECT_EQ(vw.putcs_calls, 6 + 2) << "row 0 in three runs, the others in one";
    expect_display_matches();
}

TEST_F(console, KeyboardModesFromTheConsole)
{
    write(E + "=" + E + "[?8l" + E + "[2q");
    EXPECT_TRUE(kbd_state_table[0].mode_flags & VC_KBD_APPLIC_KEYPAD);
    EXPECT_FALSE(kbd_state_table[0].mode_flags & VC_KBD_REPEAT);
    EXPECT_EQ(kbd_state_table[0].led_mode, 1u);
    // The opposite sequences follow, so that both setting and clearing are seen whatever the flags
    // were at the start.
    write(E + ">" + E + "[?8h");
    EXPECT_FALSE(kbd_state_table[0].mode_flags & VC_KBD_APPLIC_KEYPAD);
    EXPECT_TRUE(kbd_state_table[0].mode_flags & VC_KBD_REPEAT);
}

TEST_F(console, PointerMaskFromTheConsole)
{
    // The first parameter becomes the high byte and the second the low byte: 1 and 2 give 0x0102.
    // A first parameter of 0 brings back the default, 0x7700, which flips attribute bits and
    // leaves the glyph alone.
    write(E + "[?1;2m");
    EXPECT_EQ(vc->pointer_mask, 0x0102);
    write(E + "[?0m");
    EXPECT_EQ(vc->pointer_mask, 0x7700);
}

TEST_F(console, SwitchRequestNamesAnExistingConsole)
{
    // The sequence counts consoles from 1, so 9 means index 8. That console does not exist yet,
    // and the request has to stay at -1.
    write(E + "[12;9]");
    EXPECT_EQ(requested_console, -1);
    ASSERT_EQ(vc_create(8), 0);
    write(E + "[12;9]");
    EXPECT_EQ(requested_console, 8);
    // SetUp does not reset this global, and this test itself relies on finding -1 at the start.
    requested_console = -1;
}

TEST_F(console, BlankIntervalsInMinutes)
{
    // A minute is 6000 units, so 5 gives 30000. The 99 is cut to the limit of 60 minutes, giving
    // 360000.
    write(E + "[9;5]" + E + "[14;99]");
    EXPECT_EQ(blank_interval, 5 * 6000);
    EXPECT_EQ(powerdown_interval, 60 * 6000);
    // Both intervals are globals that SetUp leaves alone, so they are put back for the tests that
    // follow.
    blank_interval = 60000;
    powerdown_interval = 0;
}

TEST_F(console, FiveHundredTwelveGlyphFont)
{
    vt_console* old = vc_table[0];
    // The font size is taken into account when a console is created, so console 0 is replaced
    // after hi_font is set. vc_destroy leaves its structure allocated, hence the separate kfree.
    vc_destroy(0);
    kfree(old);
    vw.hi_font = true;
    ASSERT_EQ(vc_create(0), 0);
    vc = vc_table[0];
    show(0);
    tty.driver_data = vt_control_table[0];
    // The literal is split before the A because A is a hexadecimal digit and would otherwise be
    // read as part of the \x81 escape.
    write(E + "%G\xEF\x85\x81" "A"); // U+F141: font position 0x141
    // Attribute 0x07 moved up one bit is 0x0E, and bit 8 of glyph 0x141 fills the freed bit,
    // giving 0x0F above the low byte 0x41. The plain A in the next cell lacks that bit and keeps
    // 0x0E.
    EXPECT_EQ(vc->screen_buf[0], 0x0F41) << "attribute shifted left, glyph bit 8 in the mask bit";
    EXPECT_EQ(vc->screen_buf[1], 0x0E41);
    EXPECT_EQ(vc_glyph_at(0, 0), 0x141);
    // The second argument is a byte offset, so 2 means cell 1.
    EXPECT_EQ(vc_glyph_at(0, 2), 0x41);
    write(E + "[7m" + "B");
    EXPECT_EQ(vc->screen_buf[2] >> 8, 0xE0) << "reverse of colour 0x07, shifted";
    expect_display_matches();
}

TEST_F(console, BellUsesPitchAndDuration)
{
    // The first bell sounds with the defaults, the second with the new pitch and a duration of 500
    // that arrives as 50. After a duration of 3000 the third bell must record nothing, which is
    // why two entries are expected.
    write("\a" + E + "[10;440]" + E + "[11;500]\a" + E + "[11;3000]\a");
    ASSERT_EQ(vw.bells.size(), 2u);
    EXPECT_EQ(vw.bells[0], (std::pair<unsigned, unsigned>{750, 12}));
    EXPECT_EQ(vw.bells[1], (std::pair<unsigned, unsigned>{440, 50}));
}

TEST_F(console, CursorVisibilityAndModes)
{
    write(E + "[?25l");
    EXPECT_FALSE(vc->deccm);
    write(E + "[?25h" + E + "[?1h" + E + "[?1000h");
    EXPECT_TRUE(vc->deccm);
    EXPECT_TRUE(kbd_state_table[0].mode_flags & VC_KBD_CURSOR_KEYS);
    EXPECT_EQ(vc->report_mouse, 2u);
    // The three parameters are packed a byte apart, lowest first: 2, 5 and 3 make 0x030502.
    write(E + "[?2;5;3c");
    EXPECT_EQ(vc->cursor_type, 2u | (5u << 8) | (3u << 16));
    // The first sequence restores the default cursor shape. Nothing but the reset after it can
    // clear the cursor-key mode that was set above.
    write(E + "[?0c" + E + "c");
    EXPECT_EQ(vc->cursor_type, 2u);
    EXPECT_FALSE(kbd_state_table[0].mode_flags & VC_KBD_CURSOR_KEYS);
}

TEST_F(console, PaletteEntrySetAndReset)
{
    int loads = vw.palette_loads;
    // The digit 7 picks the entry and six hexadecimal digits follow. Entries take three bytes
    // each, so entry 7 lies at 7 * 3 = 21 to 23. The last digit ends the sequence without a
    // terminator.
    write(E + "]P7ffffff");
    EXPECT_EQ(vc->palette[21], 0xFF);
    EXPECT_EQ(vc->palette[22], 0xFF);
    EXPECT_EQ(vc->palette[23], 0xFF);
    EXPECT_EQ(vc->state, (u32)ES_NORMAL);
    write(E + "]R");
    EXPECT_EQ(vc->palette[21], 0xAA);
    // One load for the changed entry and one for the reset of the palette.
    EXPECT_EQ(vw.palette_loads, loads + 2);
}

TEST_F(console, RepliesStopAtTheFlipBufferSize)
{
    std::string many;
    // Each report from the home position is six bytes long, so 600 bytes are offered; what does
    // not fit has to be dropped, not written past the buffer.
    for (int i = 0; i < 100; i++)
        many += E + "[6n";
    write(many);
    EXPECT_EQ(tty.flip.count, TTY_FLIPBUF_SIZE);
    EXPECT_EQ(vc_work_queue, &tty.flip.tqueue);
    // The queued entry is a member of this fixture's tty and would dangle once the test object is
    // gone.
    vc_work_queue = nullptr;
}

TEST_F(console, StoppedTerminalTakesNothing)
{
    tty.stopped = 1;
    // Zero bytes taken, not an error, so a caller can offer the same text again later.
    EXPECT_EQ(write("abc"), 0);
    EXPECT_EQ(row(0), std::string(10, ' '));
}

TEST_F(console, UnallocatedConsoleWarnsOnce)
{
    vt_control other{};
    other.number = 5;
    tty.driver_data = &other;
    EXPECT_EQ(write("a"), 0);
    EXPECT_EQ(write("a"), 0);
    // The message counts from 1, so number 5 appears as tty 6. The second search starts one
    // character further on and must find no repeat.
    size_t first = seam::log.find("con_write: tty 6 not allocated\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(seam::log.find("con_write", first + 1), std::string::npos);
}

TEST_F(console, UserWritesAreCopiedAndFaultsReported)
{
    std::string text(5000, 'z');
    // 5000 characters are exactly 500 rows of ten, so the last one leaves the wrap pending and the
    // bottom row full. One more would scroll and leave a single z there.
    EXPECT_EQ(vc_write(&tty, 1, (const unsigned char*)text.data(), (int)text.size()), 5000);
    EXPECT_EQ(row(5), std::string(10, 'z'));
    // The address is not readable, and the fault has to come back as -EFAULT instead of a short
    // count or a crash.
    EXPECT_EQ(vc_write(&tty, 1, (const unsigned char*)0x100, 10), -EFAULT);
}

TEST_F(console, TabStopsBeyondTheirBitmapAreNeverTouched)
{
    tty_struct saved = tty;
    vt_console* old = vc_table[0];
    vc_destroy(0);
    kfree(old);
    // The new size must be in place before vc_create, which builds the console from it.
    vw.columns = 200;
    vw.rows = 3;
    ASSERT_EQ(vc_create(0), 0);
    vc = vc_table[0];
    show(0);
    tty = saved;
    tty.driver_data = vt_control_table[0];
    // Five 32-bit words hold stops for columns 0 to 159, while the screen has 200.
    u32 stops[5];
    memcpy(stops, vc->tab_stop, sizeof stops);
    // Parameter 180 is column 179, which would be bit 19 of a sixth word. Setting and clearing a
    // stop there must leave the bitmap as it was, and the tab must not search beyond it.
    write(E + "[180G" + E + "H" + E + "[g\t");
    EXPECT_EQ(memcmp(stops, vc->tab_stop, sizeof stops), 0);
    EXPECT_EQ(vc->x, 199u) << "no stops past the bitmap: a tab goes to the last column";
    expect_display_matches();
}

// Screen-buffer records.
TEST_F(console, CreateRefusesNumbersPastTheTable)
{
    // Valid numbers end at 62. The cast of -1 below gives the largest unsigned value, which checks
    // that the upper bound also catches negative numbers.
    EXPECT_EQ(vc_create(63), -ENXIO);
    EXPECT_FALSE(vc_is_allocated(63));
    EXPECT_FALSE(vc_is_allocated((unsigned)-1));
    u16* buf = vc->screen_buf;
    // Creating a console that exists succeeds and does nothing, so its text is not lost.
    EXPECT_EQ(vc_create(0), 0);
    EXPECT_EQ(vc->screen_buf, buf);
}

// A second console takes a reference to the map already loaded instead of its own copy, so the
// count goes to 2 and returns to 1 when that console is destroyed.
TEST_F(console, ConsolesShareTheDefaultMap)
{
    ASSERT_EQ(vc_create(3), 0);
    EXPECT_EQ(vc_table[3]->unimap_word, vc->unimap_word);
    EXPECT_EQ(((unimap*)vc->unimap_word)->refcount, 2);
    vc_destroy(3);
    EXPECT_EQ(((unimap*)vc->unimap_word)->refcount, 1);
}

// Writes each row's number on that row. The line break goes before every row but the first, not
// after it, so filling the screen exactly does not scroll it.
void fill_rows(console_fixture& f, int rows)
{
    for (int r = 0; r < rows; r++) {
        char line[16];
        snprintf(line, sizeof line, "%s%d", r ? "\r\n" : "", r);
        f.write(line);
    }
}

TEST_F(console, ShrinkKeepsTheBottomRows)
{
    ASSERT_EQ(vc_resize(30, 10, 0, 0), 0);
    EXPECT_EQ(vc->rows, 30u);
    fill_rows(*this, 30);
    // A size of 0 keeps the current value, here the 10 columns. Going from 30 to 25 rows drops the
    // top five, so the row numbered 5 comes first and the cursor moves from y = 29 to 24.
    ASSERT_EQ(vc_resize(25, 0, 0, 0), 0);
    EXPECT_EQ(vc->rows, 25u);
    EXPECT_EQ(vc->columns, 10u);
    EXPECT_EQ(row(0), "5         ");
    EXPECT_EQ(row(24), "29        ");
    EXPECT_EQ(vc->bottom, 25u);
    EXPECT_EQ(vc->y, 24u) << "the cursor clamps to the new screen";
    expect_display_matches();
}

TEST_F(console, GrowPadsWithTheEraseCell)
{
    write(E + "[44m" + "abc\r\ndef");
    ASSERT_EQ(vc_resize(8, 12, 0, 0), 0);
    EXPECT_EQ(row(0), "abc         ");
    EXPECT_EQ(row(1), "def         ");
    // Cell 11 is the end of an old row that became wider, and the cell below it lies in a row that
    // did not exist before; the two are filled separately from copied text.
    EXPECT_EQ(vc->screen_buf[11], vc->erase_cell);
    EXPECT_EQ(vc->screen_buf[7 * 12 + 5], vc->erase_cell);
    // Attribute 0x17, white on the blue background set above, over a space.
    EXPECT_EQ(vc->erase_cell, 0x1720);
    expect_display_matches();
}

TEST_F(console, NarrowingCutsEachRow)
{
    write("0123456789\r\nabcdefghij");
    // Text beyond the new width is dropped, not wrapped onto the next row, and the cursor is
    // pulled back from column 9 to 3.
    ASSERT_EQ(vc_resize(0, 4, 0, 0), 0);
    EXPECT_EQ(row(0), "0123");
    EXPECT_EQ(row(1), "abcd");
    EXPECT_EQ(vc->x, 3u);
}

TEST_F(console, ResizeToTheSameSizeKeepsTheBuffer)
{
    u16* buf = vc->screen_buf;
    // Both sizes are 0, so nothing changes. The last two arguments are the range of consoles,
    // which may include numbers that are not allocated.
    EXPECT_EQ(vc_resize(0, 0, 0, 62), 0);
    EXPECT_EQ(vc->screen_buf, buf);
}

TEST_F(console, ResizeRefusesSizesThatWouldWrap)
{
    u16* buf = vc->screen_buf;
    // This product is 2 to the power 32, which becomes 0 in 32 bits, so a check of the result
    // alone would let it through. The next pair stays within 32 bits but needs more than 2 GB.
    EXPECT_EQ(vc_resize(0x10000, 0x10000, 0, 0), -ENOMEM);
    EXPECT_EQ(vc_resize(0x8000, 0x8001, 0, 0), -ENOMEM);
    EXPECT_EQ(vc_resize(0xFFFF, 0x8001, 0, 0), -ENOMEM) << "a byte count that wraps to 65534";
    // A refused resize must leave the old buffer and size in use.
    EXPECT_EQ(vc->screen_buf, buf);
    EXPECT_EQ(vc->rows, 6u);
}

TEST_F(console, ResizeTellsTheTerminalsGroup)
{
    tty.pgrp = 42;
    // The resize looks up the terminal in this table. The entry is cleared at the end because it
    // points into the fixture.
    vc_tty_table[0] = &tty;
    ASSERT_EQ(vc_resize(7, 0, 0, 0), 0);
    EXPECT_EQ(tty.winsize.ws_row, 7);
    EXPECT_EQ(tty.winsize.ws_col, 10);
    ASSERT_EQ(vw.signals.size(), 1u);
    EXPECT_EQ(vw.signals[0], 42);
    vc_tty_table[0] = nullptr;
}

TEST_F(console, RegionScrollIsBoundedByTheRegion)
{
    fill_rows(*this, 6);
    // Top is 1 and bottom, which is exclusive, is 4. The 99 lines are cut to 4 - 1 - 1 = 2, so row
    // 3 moves to row 1, rows 2 and 3 become blank, and rows 0 and 4 stay.
    vc_scroll_up(0, 1, 4, 99);
    EXPECT_EQ(row(0), "0         ");
    EXPECT_EQ(row(1), "3         ") << "bottom - top - 1 lines";
    EXPECT_EQ(row(3), std::string(10, ' '));
    EXPECT_EQ(row(4), "4         ");
    expect_display_matches();
}

TEST_F(console, DummyConsoleTakesOverAndKeepsText)
{
    write("hello");
    // Consoles 0 to 62 change driver, and the final 1 makes it the default as well. Console 0
    // grows from 10 x 6 to the new driver's 80 x 25, keeping its text. The recorded picture is not
    // compared, as its driver no longer draws.
    take_over_console(&dummy_console_switch, 0, 62, 1);
    EXPECT_EQ(default_console_switch, &dummy_console_switch);
    EXPECT_EQ(vc->sw, &dummy_console_switch);
    EXPECT_EQ(vc->columns, 80u);
    EXPECT_EQ(vc->rows, 25u);
    EXPECT_EQ(row(0).substr(0, 5), "hello");
    EXPECT_NE(seam::log.find("Console: switching to colour dummy device 80x25\n"), std::string::npos);
    EXPECT_STREQ(dummy_console_start(), "dummy device");
}

TEST_F(console, TakeOverWithoutDisplayChangesNothing)
{
    // Only the first entry is set, and returning null from it means there is no display. The
    // take-over has to stop at that answer, before it uses any entry that was left empty.
    static const console_switch none = {[]() -> const char* { return nullptr; }};
    take_over_console(&none, 0, 62, 1);
    EXPECT_EQ(default_console_switch, &recording_switch);
    EXPECT_EQ(vc_switch_map[0], nullptr);
    EXPECT_EQ(seam::log.find("Console"), std::string::npos);
}

TEST_F(console, TakeOverOfSomeConsolesNamesThem)
{
    // The range 2 to 5 is printed as 3-6, counting from 1. With a last argument of 0 the default
    // driver stays, and console 0 is outside the range, so it keeps its own.
    take_over_console(&dummy_console_switch, 2, 5, 0);
    EXPECT_NE(seam::log.find("Console: switching consoles 3-6 to dummy device\n"), std::string::npos);
    EXPECT_EQ(vc->sw, &recording_switch);
    EXPECT_EQ(vc_switch_map[4], &dummy_console_switch);
    give_up_console(&dummy_console_switch);
    EXPECT_EQ(vc_switch_map[4], nullptr);
}

TEST_F(console, SoftwareCursorNeverShowsInReadCells)
{
    // The backspace puts the cursor on the b, so there is a known glyph under it.
    write("ab\b");
    vc->cursor_type = 0x10 | (0x77u << 8);
    // A software cursor is drawn by changing the cell in the screen buffer itself. The original
    // cell is kept in soft_cursor_saved, and vc_read_cell must return that one; -1 means no cell
    // is being held.
    vc_cursor_show(0);
    u16* at = (u16*)vc->pos;
    EXPECT_NE(*at, vc_read_cell(0, at));
    EXPECT_EQ(vc_read_cell(0, at) & 0xFF, 'b');
    vc_cursor_hide(0);
    EXPECT_EQ(*at & 0xFF, 'b');
    EXPECT_EQ(soft_cursor_saved, -1);
}

TEST_F(console, InvertAndPointerMark)
{
    write(E + "[31ma");
    // Offset and length are in bytes, so 0 and 2 cover the first cell alone. Its attribute 0x04
    // has its colours swapped to 0x40.
    vc_invert_cells(0, 0, 2, 0);
    EXPECT_EQ(attr_at(0, 0), 0x40);
    // Byte offset 2 is cell 1, whose blank 0x0720 becomes 0x7020 under the default mask. Applying
    // the same mask again restores it, which is what -1 asks for.
    vc_mark_pointer(0, 2);
    EXPECT_EQ(vc->screen_buf[1], (u16)(0x0720 ^ 0x7700));
    vc_mark_pointer(0, -1);
    EXPECT_EQ(vc->screen_buf[1], 0x0720);
    expect_display_matches();
}

// Fonts.
TEST(console_fonts, FoundByExactName)
{
    const console_font_desc* f = console_font_find("VGA8x16");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 8u);
    EXPECT_EQ(f->height, 16u);
    EXPECT_EQ(console_font_find("vga8x16"), nullptr);
    // A prefix of a font's name must not match, nor may a difference in case.
    EXPECT_EQ(console_font_find("VGA8x1"), nullptr);
    EXPECT_EQ(console_font_default(160, 160), f);
    EXPECT_EQ(console_font_default(640, 480), f);
}

TEST(console_fonts, GlyphsAreCodePage437)
{
    // A glyph is 16 bytes, one for each pixel row, so row r of code c is at c * 16 + r. The apex
    // of the A is at 0x41 * 16 + 2 = 1042, where 0x10 lights a single pixel.
    const auto* g = (const unsigned char*)console_font_find("VGA8x16")->data;
    const unsigned char full[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(g + 0xDB * 16, full, 16), 0) << "0xDB is a full block";
    EXPECT_EQ(g[0xB0 * 16], 0x11) << "0xB0 is a light shade";
    EXPECT_EQ(g[0x41 * 16 + 2], 0x10) << "the apex of the A";
    EXPECT_EQ(g[0x41 * 16 + 7], 0xFE) << "the bar of the A";
    EXPECT_EQ(g[0x20 * 16 + 7], 0x00);
}

} // namespace
