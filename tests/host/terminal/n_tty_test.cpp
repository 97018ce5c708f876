// N_TTY on the host, through its discipline record, over a fake driver
// that records what it is given to write: tables of settings, input bytes
// with their flag bytes, and the echo and read results they must give;
// the buffer limits; the VMIN/VTIME rows; output processing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "n_tty_host.h"

#include <abi/errno.h>
#include <abi/fcntl.h>

namespace {

// Both put_char and write append here, so echo and written output appear in the order the driver
// got them.
std::string echoed;
// How many bytes one fake_write accepts and what write_room reports. It isn't used up by writes,
// and fake_put_char ignores it.
int room;

void fake_put_char(tty_struct*, unsigned char c)
{
    echoed += (char)c;
}
int fake_write(tty_struct*, int, const unsigned char* buf, int n)
{
    // A short count is returned when the room is smaller than the request, as a real driver with a
    // nearly full buffer would do.
    if (n > room)
        n = room;
    echoed.append((const char*)buf, n);
    return n;
}
int fake_write_room(tty_struct*)
{
    return room;
}

// A line on the fake driver with N_TTY open on it.
struct Line : ::testing::Test {
    tty_struct* tty;
    termios settings;
    termios locks{};
    inode ino{};
    dentry dent{};
    filp file{};

    void SetUp() override
    {
        seam::reset();
        // seam::reset() has just cleared the current task, and the constructor in kernel_fakes.cpp
        // ran once at startup, so it must be set again for each test.
        seam::current_task = &nt_task;
        nt = nt_world{};
        echoed.clear();
        room = 1 << 20;
        tty = (tty_struct*)std::aligned_alloc(4096, 4096);
        // aligned_alloc gives uninitialized memory, and SetUp fills in just some of the fields.
        memset(tty, 0, sizeof *tty);
        tty->magic = TTY_MAGIC;
        tty->driver.magic = TTY_DRIVER_MAGIC;
        tty->driver.type = TTY_DRIVER_TYPE_SERIAL;
        tty->driver.put_char = fake_put_char;
        tty->driver.write = fake_write;
        tty->driver.write_room = fake_write_room;
        tty->count = 1;
        tty->pgrp = 42;
        settings = {};
        settings.c_iflag = ICRNL | IXON;
        settings.c_oflag = OPOST | ONLCR;
        settings.c_cflag = B38400 | CS8 | CREAD;
        settings.c_lflag = 0xB3B;
        // The input bytes in the tables depend on these values. For example, 21 is the "\x15" of
        // the KILL rows and 127 the "\x7f" of the ERASE rows, so a change here breaks them.
        static const unsigned char cc[18] = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0};
        memcpy(settings.c_cc, cc, sizeof cc);
        tty->termios = &settings;
        tty->termios_locked = &locks;
        tty->ldisc = tty_ldisc_N_TTY;
        sema_init(&tty->atomic_read, 1);
        init_waitqueue_head(&tty->read_wait);
        init_waitqueue_head(&tty->write_wait);
        ino.i_rdev = 0x4040;
        dent.d_inode = &ino;
        file.f_dentry = &dent;
        // Opened last, when the settings, driver functions and wait queues it may use are in
        // place.
        ASSERT_EQ(tty->ldisc.open(tty), 0);
    }
    void TearDown() override
    {
        // Close has to come before the free, since the discipline works on tty. After it,
        // live_pages must be back at 0, which shows that the pages taken for the line were given
        // back.
        tty->ldisc.close(tty);
        std::free(tty);
        EXPECT_EQ(nt.live_pages, 0);
    }

    // Tests edit settings in place, and tty->termios points straight at it, so the discipline has
    // to be told by hand. No old settings are passed. A test that edits settings and doesn't call
    // this runs on the discipline's earlier state.
    void settings_now()
    {
        tty->ldisc.set_termios(tty, nullptr);
        tty->icanon = (settings.c_lflag & ICANON) != 0;
    }
    // Without flags the discipline gets a null flag pointer, meaning ordinary characters.
    // Otherwise flags must hold one byte per character of s, since just the length of s is passed.
    void feed(const std::string& s, const std::string& flags = "")
    {
        tty->ldisc.receive_buf(tty, (const unsigned char*)s.data(), flags.empty() ? nullptr : flags.data(),
                               (int)s.size());
    }
    // One read of up to n bytes: its result and, when positive, the bytes.
    std::pair<long, std::string> read(size_t n = 8192)
    {
        // n must not exceed the size of this buffer. The returned string is a copy, so a later
        // read doesn't change it.
        static unsigned char buf[8192];
        long r = tty->ldisc.read(tty, &file, buf, n);
        return {r, r > 0 ? std::string((char*)buf, r) : std::string()};
    }
};

// Canonical editing and its echo, row by row: local modes, input, the
// echo the driver is given and the line a read returns.
struct edit_row {
    // The fields are C strings compared by length up to the NUL, so a row here can't hold a NUL
    // byte.
    const char* what;
    unsigned int lflag;
    const char* input;
    const char* echo;
    const char* line;
};

constexpr unsigned int STD = 0xB3B; // ISIG ICANON ECHO ECHOE ECHOK IEXTEN ECHOCTL ECHOKE

// Adjacent literals are split where a hex escape would otherwise swallow the next letter, as in
// "\x7f" followed by "c". In the tab row the cursor is at column 2 after "ab" and the tab moves it
// to 8, so ERASE sends six backspaces. With ECHOPRT the erased characters are shown in the order
// they go, between a backslash and a slash: "abc" less two gives "\cb/".
const edit_row edit_rows[] = {
    {"plain line", STD, "abc\n", "abc\r\n", "abc\n"},
    {"ERASE with ECHOE", STD,
     "ab\x7f"
     "c\n",
     "ab\b \bc\r\n", "ac\n"},
    {"ERASE without ECHOE", STD & ~ECHOE, "ab\x7f\n", "ab^?\r\n", "a\n"},
    {"ERASE of a control character, ECHOCTL", STD, "a\x01\x7f\n", "a^A\b \b\b \b\r\n", "a\n"},
    {"ERASE of a control character without ECHOCTL", STD & ~ECHOCTL, "a\x01\x7f\n", "a\x01\r\n", "a\n"},
    {"ERASE on an empty line", STD,
     "\x7f"
     "a\n",
     "a\r\n", "a\n"},
    {"ERASE of a tab", STD,
     "ab\t\x7f"
     "c\n",
     "ab\t\b\b\b\b\b\bc\r\n", "abc\n"},
    {"ERASE with ECHOPRT", ICANON | ECHO | ECHOPRT | IEXTEN,
     "abc\x7f\x7f"
     "d\n",
     "abc\\cb/d\r\n", "ad\n"},
    {"KILL with ECHOKE", STD, "xy\x15z\n", "xy\b \b\b \bz\r\n", "z\n"},
    {"KILL with ECHOK only", STD & ~ECHOKE, "xy\x15z\n", "xy^U\r\nz\r\n", "z\n"},
    {"KILL without ECHOK", STD & ~(ECHOKE | ECHOK), "xy\x15z\n", "xy^Uz\r\n", "z\n"},
    {"KILL without ECHO", ICANON, "xy\x15z\n", "", "z\n"},
    {"WERASE", STD, "foo bar\x17\n", "foo bar\b \b\b \b\b \b\r\n", "foo \n"},
    {"WERASE over trailing blanks", STD, "ab  \x17\n", "ab  \b \b\b \b\b \b\b \b\r\n", "\n"},
    {"WERASE needs IEXTEN", STD & ~IEXTEN, "ab\x17\n", "ab^W\r\n", "ab\x17\n"},
    {"LNEXT", STD, "\x16\x7f\n", "^\b^?\r\n", "\x7f\n"},
    {"REPRINT", STD,
     "ab\x12"
     "c\n",
     "ab^R\r\nabc\r\n", "abc\n"},
    {"no ECHO", STD & ~ECHO,
     "ab\x7f"
     "c\n",
     "", "ac\n"},
    {"ECHONL alone", ICANON | ECHONL, "ab\n", "\r\n", "ab\n"},
};

TEST_F(Line, CanonicalEditingAndEcho)
{
    for (const edit_row& r : edit_rows) {
        SCOPED_TRACE(r.what);
        settings.c_lflag = r.lflag;
        settings_now();
        echoed.clear();
        feed(r.input);
        EXPECT_EQ(echoed, r.echo);
        auto [n, got] = read();
        EXPECT_EQ(got, r.line);
        EXPECT_EQ(n, (long)strlen(r.line));
        // Rows share one line, so each read must leave the buffer empty for the next row.
        EXPECT_EQ(tty->read_cnt, 0);
    }
}

TEST_F(Line, EndOfFile)
{
    // An end-of-file character on an empty line ends a line of no bytes: the read returns 0, and
    // the character itself is neither echoed nor delivered.
    feed("\x04");
    EXPECT_EQ(echoed, "");
    EXPECT_EQ(read().first, 0); // a zero-length line
    feed("ab\x04");
    EXPECT_TRUE(tty_flag(tty, TTY_PUSH));
    auto [n, got] = read();
    EXPECT_EQ(got, "ab");
    EXPECT_FALSE(tty_flag(tty, TTY_PUSH)); // cleared: fewer bytes than asked
    // One line per read; a short buffer takes it in pieces.
    feed("abc\nde\n");
    EXPECT_EQ(read(2).second, "ab");
    EXPECT_EQ(read().second, "c\n");
    EXPECT_EQ(read().second, "de\n");
    // Nothing is buffered now. A blocking read would end up in the fake schedule(), which throws,
    // so the empty case is tried without blocking.
    file.f_flags = O_NONBLOCK;
    EXPECT_EQ(read().first, -EAGAIN);
}

TEST_F(Line, InputTranslation)
{
    // With ISTRIP the top bit goes, so 0xe1 becomes 0x61, 'a'. The IUCLC row shows that lowering
    // also covers letters above ASCII: 0xc0 becomes 0xe0.
    static const struct {
        const char* what;
        unsigned int iflag;
        const char *input, *line;
    } rows[] = {
        {"ICRNL", ICRNL, "a\r", "a\n"},           {"IGNCR", IGNCR, "a\rb\n", "ab\n"},
        {"neither", 0, "a\r\n", "a\r\n"},         {"INLCR", INLCR | ICRNL, "ab\x7f\n", "a\r"},
        {"ISTRIP", ISTRIP, "\xe1\xe2\n", "ab\n"}, {"IUCLC", IUCLC, "AbC\xc0\n", "abc\xe0\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        settings.c_iflag = r.iflag;
        settings.c_lflag = STD & ~ECHO;
        settings_now();
        feed(r.input);
        // The 'b' is erased and the '\r' made from '\n' isn't turned back by ICRNL, so "a\r" stays
        // as an unfinished line. A canonical read would wait for its end, so the buffer is
        // examined directly and then flushed for the next row.
        if (r.iflag & INLCR) { // the '\n' became a '\r', which ends no line
            EXPECT_EQ(tty->canon_data, 0);
            EXPECT_EQ(tty->read_cnt, 2);
            EXPECT_EQ(std::string((char*)tty->read_buf + tty->read_tail, 2), r.line);
            tty->ldisc.flush_buffer(tty);
            continue;
        }
        EXPECT_EQ(read().second, r.line);
    }
}

TEST_F(Line, SignalCharacters)
{
    feed("abc\x03");
    ASSERT_EQ(nt.signals.size(), 1u);
    EXPECT_EQ(nt.signals[0], std::make_pair(42, SIGINT));
    EXPECT_EQ(tty->read_cnt, 0); // flushed
    EXPECT_EQ(echoed, "abc");
    settings.c_lflag |= NOFLSH;
    settings_now();
    // With NOFLSH the signals are still sent, but "de" stays queued.
    feed("de\x1c\x1a");
    EXPECT_EQ(nt.signals[1], std::make_pair(42, SIGQUIT));
    EXPECT_EQ(nt.signals[2], std::make_pair(42, SIGTSTP));
    EXPECT_EQ(tty->read_cnt, 2);
    // Without ISIG the 0x03 is plain data. It joins the "de" left from the step before, so the
    // next line read is "de\x03\n".
    settings.c_lflag &= ~ISIG;
    settings_now();
    feed("\x03\n");
    EXPECT_EQ(nt.signals.size(), 3u);
    EXPECT_EQ(read().second, "de\x03\n");
    // Flow control: ^S stops and ^Q starts, neither is queued.
    feed("\x13\x11");
    EXPECT_EQ(nt.stops, 1);
    EXPECT_EQ(nt.starts, 1);
    EXPECT_EQ(tty->read_cnt, 0);
}

// Error flags in non-canonical mode: what reaches the buffer.
TEST_F(Line, BreaksAndErrors)
{
    static const struct {
        const char* what;
        unsigned int iflag;
        char flag;
        unsigned char ch;
        std::string queued;
        // Rows that leave this out get false.
        bool sigint;
    } rows[] = {
        {"parity, no flags", 0, TTY_PARITY, 'x', "x"},
        {"parity, IGNPAR", IGNPAR, TTY_PARITY, 'x', ""},
        {"parity, PARMRK", PARMRK, TTY_PARITY, 'x', std::string("\xff\0x", 3)},
        {"parity, INPCK", INPCK, TTY_PARITY, 'x', std::string("\0", 1)},
        {"framing, PARMRK", PARMRK, TTY_FRAME, 'y', std::string("\xff\0y", 3)},
        {"break, IGNBRK", IGNBRK | BRKINT, TTY_BREAK, 0, ""},
        {"break, BRKINT", BRKINT, TTY_BREAK, 0, "", true},
        {"break, no flags", 0, TTY_BREAK, 0, std::string("\0", 1)},
        {"break, PARMRK", PARMRK, TTY_BREAK, 0, std::string("\xff\0\0", 3)},
        {"0xFF, PARMRK", PARMRK, TTY_NORMAL, 0xff, "\xff\xff"},
        {"0xFF, no PARMRK", 0, TTY_NORMAL, 0xff, "\xff"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        settings.c_iflag = r.iflag;
        settings.c_lflag = 0;
        // A minimum of 0 lets the read return with nothing, which the rows that queue no byte
        // need; otherwise it would wait.
        settings.c_cc[VMIN] = 0;
        settings_now();
        nt.signals.clear();
        feed(std::string(1, (char)r.ch), std::string(1, r.flag));
        EXPECT_EQ(read().second, r.queued);
        EXPECT_EQ(nt.signals.size(), r.sigint ? 1u : 0u);
    }
    // Overruns are counted and reported at most once per 100 ticks.
    jiffies = 1000;
    seam::log.clear();
    // The first overrun is reported at once with a count of 1. The other two come at the same
    // jiffies value, so they are held back in num_overrun, which ends at 2.
    feed("abc", std::string(3, TTY_OVERRUN));
    EXPECT_EQ(seam::log, "ttyT: 1 input overrun(s)\n");
    EXPECT_EQ(tty->num_overrun, 2);
    EXPECT_EQ(tty->read_cnt, 0);
}

TEST_F(Line, BufferLimits)
{
    // Raw: the 4096th character is the last one kept.
    settings.c_lflag = 0;
    settings.c_iflag = 0;
    settings_now();
    feed(std::string(4097, 'r'));
    EXPECT_EQ(tty->read_cnt, 4096);
    EXPECT_EQ(tty->ldisc.receive_room(tty), 0);
    // A full buffer throttles the sender, and the read that empties it lifts the throttle again.
    EXPECT_TRUE(tty_flag(tty, TTY_THROTTLED));
    EXPECT_EQ(read().first, 4096);
    EXPECT_FALSE(tty_flag(tty, TTY_THROTTLED));

    // With echo a character needs two free places: the 4096th is
    // refused with a bell.
    settings.c_lflag = ECHO;
    settings_now();
    echoed.clear();
    // After 4095 characters one place is free, which is fewer than the two needed, so the last one
    // is answered with a bell.
    feed(std::string(4096, 'e'));
    EXPECT_EQ(tty->read_cnt, 4095);
    EXPECT_EQ(echoed, std::string(4095, 'e') + "\a");
    read();

    // Canonical: room 4096 while no line is complete, so that a full
    // buffer still takes ERASE.
    settings.c_lflag = STD;
    settings_now();
    echoed.clear();
    // 4095 characters are kept and the remaining five each ring the bell.
    feed(std::string(4100, 'c'));
    EXPECT_EQ(tty->read_cnt, 4095);
    EXPECT_EQ(echoed, std::string(4095, 'c') + std::string(5, '\a'));
    EXPECT_EQ(tty->ldisc.receive_room(tty), 4096);
    // Two erases leave 4093 characters and the newline makes 4094. Before that, no complete line
    // was available to read.
    feed("\x7f\x7f\n");
    EXPECT_EQ(tty->read_cnt, 4094);
    auto [n, got] = read();
    EXPECT_EQ(n, 4094);
    EXPECT_EQ(got.back(), '\n');
    feed("ab\n");
    // With a complete line waiting, the room is the plain free space again: the three bytes of
    // "ab\n" leave 4092.
    EXPECT_EQ(tty->ldisc.receive_room(tty), 4095 - 3);
}

// Non-canonical reads: VMIN, VTIME, what is buffered and the request.
TEST_F(Line, VminVtime)
{
    // One VTIME unit becomes ten ticks, so 5 sleeps 50 and 3 sleeps 30. An empty sleeps list means
    // the read must return without waiting. A request smaller than VMIN is met by the request
    // alone: with VMIN 3 and five bytes buffered, asking for 2 gives 2. With VMIN 2, VTIME 3 and
    // one byte buffered, the timer runs out and that one byte is returned.
    static const struct {
        int vmin, vtime, buffered;
        size_t request;
        bool nonblock;
        long result;
        std::vector<long> sleeps;
    } rows[] = {
        {0, 0, 0, 100, false, 0, {}}, {0, 0, 3, 100, false, 3, {}},      {0, 5, 0, 100, false, 0, {50}},
        {0, 5, 2, 100, false, 2, {}}, {3, 0, 3, 100, false, 3, {}},      {3, 0, 5, 2, false, 2, {}},
        {3, 0, 1, 100, true, 1, {}},  {1, 0, 0, 100, true, -EAGAIN, {}}, {2, 3, 1, 100, false, 1, {30}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "VMIN " << r.vmin << " VTIME " << r.vtime << " buffered "
                                          << r.buffered << " request " << r.request);
        settings.c_lflag = 0;
        settings.c_iflag = 0;
        settings.c_cc[VMIN] = r.vmin;
        settings.c_cc[VTIME] = r.vtime;
        settings_now();
        // A row may leave bytes behind, as the one that reads 2 of 5 does, and they would count
        // towards the next row's VMIN.
        tty->ldisc.flush_buffer(tty);
        nt.sleeps.clear();
        feed(std::string(r.buffered, 'v'));
        file.f_flags = r.nonblock ? O_NONBLOCK : 0;
        EXPECT_EQ(read(r.request).first, r.result);
        EXPECT_EQ(nt.sleeps, r.sleeps);
    }
}

TEST_F(Line, OutputProcessing)
{
    static const struct {
        const char* what;
        unsigned int oflag;
        unsigned int column;
        const char *text, *out;
    } rows[] = {
        {"ONLCR", OPOST | ONLCR, 0, "a\nb", "a\r\nb"},
        {"no OPOST", ONLCR, 0, "a\n\t", "a\n\t"},
        {"XTABS at column 0", OPOST | XTABS, 0, "a\tb", "a       b"},
        {"XTABS at column 5", OPOST | XTABS, 5, "\tx", "   x"},
        {"OLCUC", OPOST | OLCUC, 0, "ab1", "AB1"},
        {"OCRNL", OPOST | OCRNL, 3, "\r", "\n"},
        {"ONOCR at column 0", OPOST | ONOCR, 0, "\rx", "x"},
        {"ONOCR elsewhere", OPOST | ONOCR, 2, "\r", "\r"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        settings.c_oflag = r.oflag;
        // Tabs and the ONOCR test depend on the column. From column 5 a tab needs three spaces to
        // reach 8; after an 'a' at column 0 it needs seven.
        tty->column = r.column;
        echoed.clear();
        // The result counts the bytes taken from the caller, not those sent: "\rx" at column 0
        // returns 2 although just "x" reaches the driver, and "a\nb" returns 3 although four bytes
        // go out.
        EXPECT_EQ(tty->ldisc.write(tty, &file, (const unsigned char*)r.text, strlen(r.text)),
                  (long)strlen(r.text));
        EXPECT_EQ(echoed, r.out);
    }
    // A full driver: a non-blocking write takes nothing.
    room = 0;
    file.f_flags = O_NONBLOCK;
    EXPECT_EQ(tty->ldisc.write(tty, &file, (const unsigned char*)"x", 1), -EAGAIN);
}

TEST_F(Line, SettingsChangesAndLocks)
{
    // Leaving canonical mode keeps an unfinished line for the reader.
    settings.c_lflag = STD & ~ECHO;
    settings_now();
    feed("abc");
    // A separate copy is changed here, because tty_change_termios must compare the new settings
    // with those still in force.
    termios t = settings;
    t.c_lflag &= ~ICANON;
    // The three bytes already typed satisfy a minimum of 1, so the read returns them without a
    // newline.
    t.c_cc[VMIN] = 1;
    tty_change_termios(tty, &t);
    EXPECT_EQ(read().second, "abc");
    // A locked VINTR and locked flag bits keep their old values.
    locks.c_cc[VINTR] = 1;
    locks.c_lflag = ECHO;
    t.c_cc[VINTR] = 9;
    t.c_cc[VQUIT] = 10;
    t.c_lflag |= ECHO;
    tty_change_termios(tty, &t);
    EXPECT_EQ(settings.c_cc[VINTR], 3);
    EXPECT_EQ(settings.c_cc[VQUIT], 10);
    EXPECT_EQ(settings.c_lflag & ECHO, 0u);
}

} // namespace
