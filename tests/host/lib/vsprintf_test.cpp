// Formatted output: conversions, flags, widths, precision, qualifiers and the
// bounded forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {
// The host's printf, reached before the kernel names take over.
std::string host_format(const char* fmt, int value)
{
    // The widest text sent through here is a number padded to at most 13 columns between two
    // brackets, far below 128 bytes.
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}
} // namespace

#include "klib_names.h"

namespace {

// Formats with the kernel's vsprintf and also checks that the returned count equals the length of
// the text. The output is unbounded, so a format must stay under 512 bytes with its NUL.
std::string F(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    std::string s(buf);
    EXPECT_EQ(n, (int)s.size()) << "return value of " << fmt;
    return s;
}

// The text is formatted while the table is being built, so check only compares finished strings
// and needs no arguments.
struct Case {
    const char* format;
    std::string got;
    const char* want;
};
// The expected text comes first, as the rows are easier to read that way round. At least one
// argument must follow the format, so rows that consume none pass a dummy 0.
#define C(want, fmt, ...) Case{fmt, F(fmt, __VA_ARGS__), want}

void check(const Case* cases, size_t n)
{
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "format \"" << cases[i].format << "\"";
}

TEST(KlibVsprintf, WidthFlagsAndSigns)
{
    // The sign is part of the width: "%+05d" of 3 is a plus and four digits, five columns in all.
    // Where both plus and space are given, plus wins.
    const Case cases[] = {
        C("42", "%d", 42),
        C("   42", "%5d", 42),
        C("42   |", "%-5d|", 42),
        C("00042", "%05d", 42),
        C("42   |", "%-05d|", 42), // left-justify cancels zero-pad
        C("+5", "%+d", 5),
        C(" 5", "% d", 5),
        C("+5", "%+ d", 5),
        C("-5", "%+d", -5),
        C("-5", "% d", -5),
        C("+0003", "%+05d", 3),
        C("+3   |", "%-+5d|", 3),
        C("   -7", "%5d", -7),
        C("-0007", "%05d", -7),
        C("5", "%+u", 5), // no sign on unsigned conversions
        C("42", "%1d", 42),
        C("   42", "%*d", 5, 42),
        C("42   |", "%*d|", -5, 42), // negative width: left-justified
        C("-2147483648", "%d", INT_MIN),
        C("4294967295", "%u", -1),
        C("-3", "%i", -3),
        C("0", "%d", 0),
    };
    check(cases, sizeof cases / sizeof *cases);
}

TEST(KlibVsprintf, BasesAndAlternateForm)
{
    // The prefix is printed for zero too, giving "0x0" and "00" where standard C prints a single
    // 0. It also counts towards the width: "%#08x" of 255 is two prefix characters, four zeros and
    // ff.
    const Case cases[] = {
        C("ff", "%x", 255),
        C("FF", "%X", 255),
        C("0xff", "%#x", 255),
        C("0XFF", "%#X", 255),
        C("010", "%#o", 8),
        C("10", "%o", 8),
        C("ffffffff", "%x", -1),
        C("0x0", "%#x", 0),
        C("00", "%#o", 0),
        C("    0xff", "%#8x", 255),
        C("0x0000ff", "%#08x", 255),
        C("0xff    |", "%-#8x|", 255),
        C("deadbeef", "%lx", 0xdeadbeefUL),
        C("DEADBEEF", "%lX", 0xdeadbeefUL),
        C("37777777777", "%o", UINT32_MAX),
    };
    check(cases, sizeof cases / sizeof *cases);
}

TEST(KlibVsprintf, Precision)
{
    // Precision sets the least number of digits, without sign or prefix. "%8.3d" of -7 makes 007,
    // adds the minus and pads with four spaces. "%#.4x" of 127 has four digits after the 0x.
    const Case cases[] = {
        C("007", "%.3d", 7),
        C("    -007", "%8.3d", -7),
        C("-0000007", "%08.3d", -7), // zero-pad still fills the width
        C("0", "%.0d", 0),           // zero still prints one digit
        C("5", "%.d", 5),
        C("12345", "%.3d", 12345),
        C("0x007f", "%#.4x", 127),
        C("007", "%.*d", 3, 7),
        C("7", "%.*d", -4, 7), // negative precision counts as 0
        C("  007", "%5.3u", 7),
    };
    check(cases, sizeof cases / sizeof *cases);
}

TEST(KlibVsprintf, StringsCharactersAndPointers)
{
    // A null string prints as <NULL>, and precision applies to that text as to any other: "%4.2s"
    // cuts it to <N and then pads to four columns.
    const char* null = nullptr;
    const Case cases[] = {
        C("<NULL>", "%s", null),
        C("ab", "%.2s", "abcd"),
        C("   abc", "%6s", "abc"),
        C("abc   |", "%-6s|", "abc"),
        C("    x", "%*s", 5, "x"),
        C("x    |", "%*s|", -5, "x"),
        C("ab", "%.*s", 2, "abcd"),
        C("", "%.*s", -1, "abcd"),
        C("abcd", "%2s", "abcd"),
        C("  <N", "%4.2s", null),
        C("A", "%c", 'A'),
        C("  A", "%3c", 'A'),
        C("A  |", "%-3c|", 'A'),
        C("A", "%c", 0x141), // low byte only
        C("00001234", "%p", (void*)0x1234),
        C("    1234", "%8p", (void*)0x1234), // a width turns off the zero fill
        C("1234    |", "%-8p|", (void*)0x1234),
        C("0x001234", "%#p", (void*)0x1234),
        C("00000000", "%p", nullptr),
    };
    check(cases, sizeof cases / sizeof *cases);
}

TEST(KlibVsprintf, Qualifiers)
{
    // The h qualifier keeps the low 16 bits: 0x18000 becomes 0x8000, printed as -32768 when
    // signed. L reads a 64-bit argument, and the row with numbers on both sides of one shows that
    // the arguments after it are still found. In "%13.10Ld" ten digits and a minus make 11
    // columns, so two spaces lead.
    const Case cases[] = {
        C("4294967296", "%Ld", 1LL << 32),
        C("-9223372036854775808", "%Ld", (long long)INT64_MIN),
        C("18446744073709551615", "%Lu", (unsigned long long)UINT64_MAX),
        C("1777777777777777777777", "%Lo", (unsigned long long)UINT64_MAX),
        C("123456789abcdef0", "%Lx", 0x123456789abcdef0ULL),
        C("  -0000000042", "%13.10Ld", -42LL),
        C("1 4294967296 2", "%d %Ld %d", 1, 1LL << 32, 2), // 64-bit slot mid-list
        C("-32768", "%hd", 0x18000),
        C("65535", "%hu", -1),
        C("2345", "%hx", 0x12345),
        C("-1", "%hi", 0xffff),
        C("-1", "%ld", -1L),
        C("4294967295", "%lu", 4294967295UL),
        C("123", "%Zu", (size_t)123),
        C("4294967295", "%Zd", (size_t)0xffffffffu), // a size is unsigned
        C("ab", "%ls", "ab"),
        C("x", "%lc", 'x'),
    };
    check(cases, sizeof cases / sizeof *cases);
}

TEST(KlibVsprintf, PercentAndUnknownConversions)
{
    // An unknown conversion prints a percent sign and its letter, dropping flags, width and
    // qualifier, and takes no argument, so the %s after %y still receives "b". A format that ends
    // inside a conversion leaves just the percent sign.
    const Case cases[] = {
        C("100%", "100%%", 0),
        C("%", "%5%", 0),
        C("%q", "%q", 0),
        C("%q", "%-5lq", 0),
        C("a%y b", "a%y %s", "b"), // no argument taken
        C("abc%", "abc%", 0),
        C("abc%", "abc%-5", 0),
        C("abc%", "abc%l", 0),
    };
    check(cases, sizeof cases / sizeof *cases);
}

// Where the conversions agree with C (no precision, non-zero values), random
// flag and width combinations must print exactly as the host does.
TEST(KlibVsprintf, AgreesWithHostPrintfOnPlainIntegers)
{
    std::mt19937 rng(2026);
    const char flags[] = "-+ #0";
    const char convs[] = "diuxXo";
    for (int i = 0; i < 5000; i++) {
        std::string fmt = "[%";
        // Each flag is added with an even chance, so all 32 combinations can occur, including
        // those where one flag overrides another.
        for (int f = 0; f < 5; f++)
            if (rng() & 1)
                fmt += flags[f];
        if (rng() % 3)
            fmt += std::to_string(rng() % 14);
        fmt += convs[rng() % 6];
        fmt += "]";
        int value = (int)rng();
        // A quarter of the values are cut to at most three digits. Without them most numbers would
        // fill the width and leave little padding to compare.
        if (rng() % 4 == 0)
            value %= 300;
        // Zero is avoided because the kernel's alternate form prints "0x0" for it and the host
        // prints "0".
        if (!value)
            value = 1;
        ASSERT_EQ(F(fmt.c_str(), value), host_format(fmt.c_str(), value)) << fmt << " " << value;
    }
}

TEST(KlibVsprintf, CountStoredThroughN)
{
    // Starting at -1 shows that %hn stores a whole int. A 16-bit store would leave the upper half
    // of n2 set, and it would not compare equal to 5.
    int n1 = -1, n2 = -1;
    EXPECT_EQ(F("ab%ncde%hn!", &n1, &n2), "abcde!");
    EXPECT_EQ(n1, 2);
    EXPECT_EQ(n2, 5);
    int n3 = -1;
    EXPECT_EQ(F("%5d%n", 1, &n3), "    1");
    EXPECT_EQ(n3, 5);
}

TEST(KlibVsprintf, SprintfReturnsLengthWithoutNul)
{
    char buf[32];
    std::fill_n(buf, sizeof buf, 'X');
    EXPECT_EQ(sprintf(buf, "<%s:%d>", "ab", 12), 7);
    // Seven characters, the NUL that the returned count leaves out, then an untouched byte.
    EXPECT_EQ(std::string(buf, 9), std::string("<ab:12>\0X", 9));
    const char* empty = "";
    EXPECT_EQ(sprintf(buf, empty), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST(KlibVsnprintf, TruncatesAndReportsFullLength)
{
    char buf[16];
    std::fill_n(buf, sizeof buf, 'X');
    // A size of 8 stores seven characters and a NUL, while the result stays 11, the length the
    // whole text would have had. A result not below the size therefore means truncation.
    EXPECT_EQ(snprintf(buf, 8, "%s", "hello world"), 11);
    EXPECT_EQ(std::string(buf, 9), std::string("hello w\0X", 9));

    std::fill_n(buf, sizeof buf, 'X');
    EXPECT_EQ(snprintf(buf, 12, "%s", "hello world"), 11); // exact fit
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(buf[12], 'X');

    std::fill_n(buf, sizeof buf, 'X');
    EXPECT_EQ(snprintf(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'X');

    std::fill_n(buf, sizeof buf, 'X');
    // With size 0 nothing is written, not even a NUL, so the null buffer below is allowed and
    // serves to measure a text.
    EXPECT_EQ(snprintf(buf, 0, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(snprintf(nullptr, 0, "%08x", 1), 8);

    // Truncation inside padding and inside a number.
    std::fill_n(buf, sizeof buf, 'X');
    // The six padding spaces alone overrun the three usable bytes, so no digit is stored, yet all
    // eight columns are counted.
    EXPECT_EQ(snprintf(buf, 4, "%8d", 42), 8);
    EXPECT_STREQ(buf, "   ");
    EXPECT_EQ(snprintf(buf, 4, "%d", -123456), 7);
    EXPECT_STREQ(buf, "-12");

    int n = 0;
    // %n reports the position in the full text: 6, although only "ab" fits in the buffer.
    EXPECT_EQ(snprintf(buf, 3, "abcdef%n", &n), 6);
    EXPECT_EQ(n, 6);
}

TEST(KlibVsnprintf, ScnprintfCountsStoredCharacters)
{
    char buf[8];
    // Unlike snprintf, the result is what was really stored, without the NUL: 7 for a buffer of 8.
    // Sizes 1 and 0 both give 0, so the result can be added to a write position.
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%s", "hello world"), 7);
    EXPECT_STREQ(buf, "hello w");
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 42), 2);
    EXPECT_EQ(scnprintf(buf, 1, "%d", 42), 0);
    EXPECT_EQ(scnprintf(buf, 0, "%d", 42), 0);
}

} // namespace
