// String routines, character classes and the number readers of the kernel
// library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "klib_names.h"

namespace {

// Feeds the kernel's string, character-class and number-reading routines small literal inputs and
// checks their results, mostly at the edges: bytes above 0x7f, zero lengths, empty strings and the
// exact place where a scan stops. The larger tests loop over a table and print the failing row.
// The tests share no data of their own, but strtok keeps its position in the global ___strtok
// between calls, so the order of calls inside its test matters.
TEST(KlibMemcmp, DifferenceOfUnsignedBytesIsNotCutTo8Bits)
{
    const unsigned char a[] = {0x01}, b[] = {0xff};
    // 0x01 - 0xff is 1 - 255 = -254. Kept in a signed byte that would become 2, and the smaller
    // buffer would seem the larger.
    EXPECT_EQ(memcmp(a, b, 1), -254);
    EXPECT_EQ(memcmp(b, a, 1), 254);
    const unsigned char c[] = {0x00}, d[] = {0x80};
    // Read as signed bytes, 0x80 would be -128 and the result would turn positive.
    EXPECT_LT(memcmp(c, d, 1), 0);
}

TEST(KlibMemcmp, FirstUnequalPairDecidesAndLengthBounds)
{
    EXPECT_EQ(memcmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(memcmp("abcX", "abcY", 4), 'X' - 'Y');
    // The first pair, 'b' against 'a', settles the result although the second pair points the
    // other way.
    EXPECT_GT(memcmp("b\x01", "a\xff", 2), 0);
    EXPECT_EQ(memcmp("x", "y", 0), 0);
}

TEST(KlibString, Strnicmp)
{
    // Only the sign of the result is held to the table. The row with bytes 0xc0 and 0xe0 shows
    // that accented Latin-1 letters are folded as well as ASCII ones.
    struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        {"Hello", "hELLO", 5, 0},  {"abc", "abd", 3, -1}, {"abd", "ABC", 3, 1},
        {"abc", "abd", 2, 0},      {"abc", "xyz", 0, 0},  {"abc", "ab", 3, 1},
        {"ab", "abc", 3, -1},      {"ab", "ab", 10, 0},   {"\xc0\xde", "\xe0\xfe", 2, 0},
        {"[", "{", 1, -1}, // punctuation is not folded
    };
    for (auto& c : cases) {
        int r = strnicmp(c.a, c.b, c.n);
        // Reduces any result to -1, 0 or 1: for r = -7 it is 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " n=" << c.n;
    }
    EXPECT_EQ(strnicmp("abc", "abd", 3), 'c' - 'd');
}

TEST(KlibString, StrcmpComparesUnsigned)
{
    EXPECT_GT(strcmp("\xff", "a"), 0);
    EXPECT_LT(strncmp("ab\x01", "ab\xfe", 5), 0);
    EXPECT_EQ(strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(strcmp("same", "same"), 0);
    EXPECT_LT(strcmp("ab", "abc"), 0);
}

TEST(KlibString, StrtokReturnsWordsThenNull)
{
    // strtok writes NULs into the text it splits, so the input has to be a writable array and not
    // a literal.
    char line[] = "  mount  -t ext2\t/dev/hda1 ";
    const char* delim = " \t";
    std::vector<std::string> words;
    for (char* w = strtok(line, delim); w; w = strtok(nullptr, delim))
        words.push_back(w);
    EXPECT_EQ(words, (std::vector<std::string>{"mount", "-t", "ext2", "/dev/hda1"}));
    // Once the words run out the saved position is null, which is why one more call with nullptr
    // returns null instead of scanning old text.
    EXPECT_EQ(___strtok, nullptr);
    EXPECT_EQ(strtok(nullptr, delim), nullptr);

    char last[] = "a,b";
    EXPECT_STREQ(strtok(last, ","), "a");
    EXPECT_STREQ(strtok(nullptr, ","), "b");
    EXPECT_EQ(___strtok, nullptr); // no delimiter after the last token

    char only[] = ",,,";
    EXPECT_EQ(strtok(only, ","), nullptr);
}

TEST(KlibString, StrsepKeepsEmptyFields)
{
    char text[] = "a,,b";
    char* p = text;
    EXPECT_STREQ(strsep(&p, ","), "a");
    // Two commas make three fields, the middle one empty. strtok would have skipped it as a run of
    // delimiters.
    EXPECT_STREQ(strsep(&p, ","), "");
    EXPECT_STREQ(strsep(&p, ","), "b");
    // Handing out the last field sets the caller's pointer to null, and a null pointer then yields
    // null. A loop over fields ends on this.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(strsep(&p, ","), nullptr);
}

TEST(KlibString, StrchrAndStrrchr)
{
    const char* s = "a/b/c";
    // The terminator counts as part of the string, so a search for 0 finds it at offset 5, just
    // past the five characters.
    EXPECT_EQ(strrchr(s, 0), s + 5);
    EXPECT_EQ(strchr(s, 0), s + 5);
    EXPECT_EQ(strrchr(s, '/'), s + 3);
    EXPECT_EQ(strchr(s, '/'), s + 1);
    EXPECT_EQ(strrchr(s, 'a'), s);
    EXPECT_EQ(strrchr(s, 'x'), nullptr);
    EXPECT_EQ(strchr(s, 'x'), nullptr);
    const char* hi = "x\xe9y";
    // Where char is signed the stored byte reads as -23 while the argument is 233, so the match
    // works only if both are brought to the same type.
    EXPECT_EQ(strchr(hi, 0xe9), hi + 1);
}

TEST(KlibString, Strstr)
{
    const char* s = "banana";
    EXPECT_EQ(strstr(s, ""), s);
    EXPECT_EQ(strstr(s, "nan"), s + 2);
    EXPECT_EQ(strstr(s, "a"), s + 1);
    EXPECT_EQ(strstr(s, "banana"), s);
    EXPECT_EQ(strstr(s, "bananas"), nullptr);
    EXPECT_EQ(strstr(s, "nab"), nullptr);
    EXPECT_EQ(strstr("", "a"), nullptr);
}

TEST(KlibString, SpanAndBreak)
{
    EXPECT_EQ(strspn("  \tx ", " \t"), 3u);
    EXPECT_EQ(strspn("abc", ""), 0u);
    EXPECT_EQ(strspn("aaa", "a"), 3u);
    EXPECT_EQ(strcspn("key=value", "=:"), 3u);
    EXPECT_EQ(strcspn("plain", "=:"), 5u);
    const char* s = "key=value";
    EXPECT_EQ(strpbrk(s, ":="), s + 3);
    EXPECT_EQ(strpbrk(s, "#"), nullptr);
}

TEST(KlibString, CopyAndConcatenate)
{
    char buf[16];
    // The filler makes each byte a routine writes, or leaves alone, visible in the comparisons
    // below.
    std::fill_n(buf, sizeof buf, 'X');
    EXPECT_EQ(strcpy(buf, "ab"), buf);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(strcat(buf, "cd"), buf);
    EXPECT_STREQ(buf, "abcd");

    EXPECT_EQ(strncat(buf, "efgh", 0), buf);
    EXPECT_STREQ(buf, "abcd");
    // The bound limits the characters taken from the source, and a NUL is added after them: two
    // from "efgh" give "abcdef".
    strncat(buf, "efgh", 2);
    EXPECT_STREQ(buf, "abcdef");
    strncat(buf, "gh", 10);
    EXPECT_STREQ(buf, "abcdefgh");

    std::fill_n(buf, sizeof buf, 'X');
    strncpy(buf, "ab", 5);
    // A short source is padded with NULs up to n: two letters and three NULs fill the five bytes,
    // and the sixth keeps its X.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0X", 6));
    std::fill_n(buf, sizeof buf, 'X');
    strncpy(buf, "abcdef", 3); // fills n: no NUL
    EXPECT_EQ(std::string(buf, 4), "abcX");

    std::fill_n(buf, sizeof buf, 'X');
    // The result is the length of the source, not of the copy. 6 is not below the size 4, which
    // tells the caller that the text was cut to three characters and a NUL.
    EXPECT_EQ(strlcpy(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "ab", 4), 2u);
    EXPECT_STREQ(buf, "ab");

    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abc", 2), 2u);
    EXPECT_EQ(strnlen("abc", 10), 3u);
    EXPECT_EQ(strnlen("abc", 0), 0u);
}

TEST(KlibString, MemchrAndMemscan)
{
    char buf[] = "abcabc";
    EXPECT_EQ(memchr(buf, 'c', 6), buf + 2);
    EXPECT_EQ(memchr(buf, 'c', 2), nullptr);
    EXPECT_EQ(memscan(buf, 'c', 6), buf + 2);
    // When the byte is absent memscan returns the address just past the area, where memchr returns
    // null.
    EXPECT_EQ(memscan(buf, 'z', 6), buf + 6);
}

// The class table against its documented ranges.
TEST(KlibCtype, TableRanges)
{
    struct {
        int lo, hi;
        unsigned char bits;
    } ranges[] = {
        {0, 8, 0x08},      {9, 13, 0x28},     {14, 31, 0x08},    {32, 32, 0xa0},
        {33, 47, 0x10},    {48, 57, 0x04},    {58, 64, 0x10},    {65, 70, 0x41},
        {71, 90, 0x01},    {91, 96, 0x10},    {97, 102, 0x42},   {103, 122, 0x02},
        {123, 126, 0x10},  {127, 127, 0x08},  {128, 159, 0x00},  {160, 160, 0xa0},
        {161, 191, 0x10},  {192, 214, 0x01},  {215, 215, 0x10},  {216, 222, 0x01},
        {223, 246, 0x02},  {247, 247, 0x10},  {248, 255, 0x02},
    };
    int covered = 0;
    for (auto& r : ranges)
        for (int c = r.lo; c <= r.hi; c++, covered++)
            EXPECT_EQ(_ctype[c], r.bits) << "character " << c;
    // Together with the loop this shows that the ranges add up to the whole table of 256 entries.
    EXPECT_EQ(covered, 256);
}

TEST(KlibCtype, ClassTestsAndCaseConversion)
{
    EXPECT_TRUE(isxdigit('f') && isxdigit('F') && isxdigit('9'));
    EXPECT_FALSE(isxdigit('g'));
    EXPECT_TRUE(isspace('\t') && isspace(' ') && isspace(0xa0));
    EXPECT_FALSE(isspace('\b'));
    EXPECT_TRUE(isprint(' ') && !isgraph(' '));
    // 0x85 lies in the range 128 to 159, whose class bits are all zero, so it belongs to no class.
    EXPECT_FALSE(isprint(0x85));
    EXPECT_TRUE(isalpha(0xc9) && isupper(0xc9) && islower(0xe9));
    EXPECT_FALSE(isalpha(0xd7)); // multiplication sign
    EXPECT_TRUE(isalnum('0') && !isalnum('_') && ispunct('_'));
    EXPECT_TRUE(iscntrl(127) && !iscntrl(128));
    EXPECT_EQ(tolower('Q'), 'q');
    EXPECT_EQ(tolower('q'), 'q');
    EXPECT_EQ(tolower('@'), '@');
    EXPECT_EQ(tolower(0xc0), 0xe0);
    EXPECT_EQ(toupper('z'), 'Z');
    EXPECT_EQ(toupper('{'), '{');
    EXPECT_EQ(toupper(0xe9), 0xc9);
    // A negative char indexes by its unsigned value.
    EXPECT_TRUE(isupper((char)0xc9));
}

TEST(KlibStrtoul, BasesAndStoppingPoints)
{
    // The last column is the offset of the first character not read. With base 0, "0x" counts as a
    // prefix only if a hex digit follows: "0xg" falls back to octal, reads the 0 and stops at
    // offset 1. An explicit base takes no prefix, so "0x1A" in base 16 also stops at the x. In
    // base 2, "101201" gives 5 and stops at the 2.
    struct {
        const char* text;
        unsigned base;
        unsigned long value;
        int end;
    } cases[] = {
        {"0x1A", 0, 26, 4},        {"0x", 0, 0, 1},          {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},         {"0", 0, 0, 1},           {"08", 0, 0, 1},
        {"12", 0, 12, 2},          {"0X1A", 0, 0, 1},        {"0x1A", 16, 0, 1},
        {"19", 8, 1, 1},           {"ff", 16, 255, 2},       {"FFz", 16, 255, 2},
        {"123abc", 10, 123, 3},    {"101201", 2, 5, 3},      {"zz", 36, 0, 0},
        {"4294967295", 10, 4294967295u, 10},
        {"4294967297", 10, 1, 10}, // wraps silently
        {" 12", 10, 0, 0},         {"-5", 10, 0, 0},         {"+5", 10, 0, 0},
        {"", 0, 0, 0},             {"0x1g", 0, 1, 3},        {"9a", 0, 9, 1},
    };
    for (auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - c.text, c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(simple_strtoul("42", nullptr, 0), 42u);
}

TEST(KlibStrtoul, SignedAndLongForms)
{
    char* end;
    EXPECT_EQ(simple_strtol("-17x", &end, 10), -17);
    EXPECT_EQ(*end, 'x');
    // The sign is taken first and the base is chosen from what follows it.
    EXPECT_EQ(simple_strtol("-0x10", &end, 0), -16);
    EXPECT_EQ(simple_strtol("-2147483648", nullptr, 10), INT32_MIN);
    EXPECT_EQ(simple_strtol("2147483647", nullptr, 10), INT32_MAX);
    EXPECT_EQ(simple_strtol("4294967295", nullptr, 10), -1); // 32-bit long
    // One minus is accepted. The second is not a digit, so the value is 0 and the end pointer
    // rests on a dash.
    EXPECT_EQ(simple_strtol("--1", &end, 10), 0);
    EXPECT_EQ(*end, '-');
    EXPECT_EQ(simple_strtoull("18446744073709551615", &end, 10), UINT64_MAX);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(simple_strtoull("0x123456789abcdef0", nullptr, 0), 0x123456789abcdef0ull);
    EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
}

} // namespace
