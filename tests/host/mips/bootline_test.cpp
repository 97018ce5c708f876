// The boot-line parser, the option matcher, the number readers and the root
// device names, with a table of recording handlers in place of the
// linker-made one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tamro/init.h>
#include <tamro/kernel.h>

// The log level and profile shift the options set live elsewhere in the
// kernel.
extern "C" {
// Both variables have C linkage so that C declarations of them resolve here. SetUp() puts the same
// start values, 7 and 0, back before each BootLine test.
int console_loglevel = 7;
int profile_shift;
}

namespace {

// One handler call as the recorders saw it: the table word that matched and the text passed to the
// handler.
struct Call {
    std::string option;
    std::string rest;
};
// Shared by the recorders and filled in call order, so a test can check the order in which slots
// were tried. SetUp() empties it.
std::vector<Call> calls;

// Recording stand-ins for the later slots, with the consume results the
// real handlers give.
template <int Slot, int Result>
int record(char* rest)
{
    // Indexed by Slot - 5, because the first five table entries use the real handlers. Slot 5
    // gives "panic=" and slot 16 the empty word. "ether=" has its own recorder and no name here,
    // so "kcardd=" is slot 18 although it stands at table index 19. A new recorder needs its name
    // at the matching place.
    static const char* const names[] = {"panic=", "console=", "reserve=", "memfrac=", "max_loop=",
                                        "ramdisk_start=", "load_ramdisk=", "prompt_ramdisk=", "ramdisk=",
                                        "ramdisk_size=", "ramdisk_blocksize=", "", "video=", "kcardd="};
    calls.push_back({names[Slot - 5], rest});
    return Result;
}

// Consumes the word only if text is left after the numbers. "5,0x300" is read to its end and gives
// 0, while "5,0x300,eth0" leaves "eth0" and gives 1. The array holds the count in ints[0] and up
// to four numbers after it.
int record_ether(char* rest)
{
    calls.push_back({"ether=", rest});
    int ints[5];
    return *get_options(rest, 5, ints) ? 1 : 0;
}

// The kernel's table is made by the linker; this one takes its place.
__attribute__((section("host_boot_options"), used)) const boot_option table[BOOT_OPTION_COUNT] = {
    {"profile=", profile_option},
    {"root=", root_option},
    {"ro", ro_option},
    {"rw", rw_option},
    {"debug", debug_option},
    {"panic=", record<5, 1>},
    {"console=", record<6, 1>},
    {"reserve=", record<7, 1>},
    {"memfrac=", record<8, 1>},
    {"max_loop=", record<9, 1>},
    {"ramdisk_start=", record<10, 1>},
    {"load_ramdisk=", record<11, 1>},
    {"prompt_ramdisk=", record<12, 1>},
    {"ramdisk=", record<13, 1>},
    {"ramdisk_size=", record<14, 1>},
    {"ramdisk_blocksize=", record<15, 1>},
    {"", record<16, 0>},
    {"video=", record<17, 0>},
    {"ether=", record_ether},
    {"kcardd=", record<18, 1>},
};

// Copies the entries up to the first null, or up to INIT_VECTOR_SIZE if there is none, so that a
// vector can be compared as a whole.
std::vector<std::string> vec(const char* const* v)
{
    std::vector<std::string> out;
    for (int i = 0; i < INIT_VECTOR_SIZE && v[i]; i++)
        out.push_back(v[i]);
    return out;
}

class BootLine : public ::testing::Test {
protected:
    // A member rather than a local of parse(), so the text still exists when a test reads the
    // vectors after parse() has returned.
    char line[BOOT_LINE_SIZE + 64];

    // The parser's results are globals that outlive a test, so each one is set again here. The
    // vectors are cleared in full first, since entries left by an earlier test would otherwise
    // show up after the preset ones.
    void SetUp() override
    {
        init_program = nullptr;
        for (auto& p : init_argv)
            p = nullptr;
        for (auto& p : init_envp)
            p = nullptr;
        init_argv[0] = "init";
        init_envp[0] = "HOME=/";
        init_envp[1] = "TERM=tamro";
        root_mount_flags = 1;
        ROOT_DEV = 0;
        memset(root_name, 0, sizeof(root_name));
        console_loglevel = 7;
        profile_shift = 0;
        calls.clear();
    }

    // Works on a writable copy. strncpy() adds no terminator when the text fills the buffer, hence
    // the explicit zero. Nothing is reset here, so a second parse() in one test starts from the
    // state the first one left.
    void parse(const char* text)
    {
        strncpy(line, text, sizeof(line) - 1);
        line[sizeof(line) - 1] = 0;
        parse_boot_options(line);
    }

    using V = std::vector<std::string>;
};

TEST_F(BootLine, EmptyLineKeepsTheVectors)
{
    parse("");
    EXPECT_EQ(vec(init_argv), V({"init"}));
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro"}));
    EXPECT_EQ(init_program, nullptr);
}

TEST_F(BootLine, UnknownWordsGoToArgumentsAndEnvironment)
{
    parse("single foo=bar 5");
    EXPECT_EQ(vec(init_argv), V({"init", "single", "5"}));
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro", "foo=bar"}));
}

TEST_F(BootLine, InitWordDropsEarlierArguments)
{
    // "early" is dropped from the arguments, but x=1 stays in the environment: init= clears only
    // the argument side, and "single" then takes slot 1.
    parse("early x=1 init=/bin/sh single");
    ASSERT_NE(init_program, nullptr);
    EXPECT_STREQ(init_program, "/bin/sh");
    EXPECT_EQ(vec(init_argv), V({"init", "single"}));
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro", "x=1"}));
}

TEST_F(BootLine, NinthArgumentEndsParsing)
{
    // "init" and a1 to a8 fill slots 0 to 8. Slot 9 must stay null as the end mark, so a9 has no
    // place.
    parse("a1 a2 a3 a4 a5 a6 a7 a8 a9 ro");
    EXPECT_EQ(vec(init_argv), V({"init", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}));
    EXPECT_EQ(init_argv[9], nullptr);
    // "ro" came after the stop: never seen, so the flag keeps its start value.
    EXPECT_EQ(root_mount_flags, 1);
}

TEST_F(BootLine, EighthEnvironmentWordEndsParsing)
{
    // Two preset entries and seven new ones fill slots 0 to 8, so e8=8 is the word that stops the
    // parser.
    parse("e1=1 e2=2 e3=3 e4=4 e5=5 e6=6 e7=7 e8=8 rw later");
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro", "e1=1", "e2=2", "e3=3", "e4=4", "e5=5", "e6=6", "e7=7"}));
    EXPECT_EQ(init_envp[9], nullptr);
    EXPECT_EQ(root_mount_flags, 1); // "rw" was not processed
    EXPECT_EQ(vec(init_argv), V({"init"}));
}

TEST_F(BootLine, RepeatedBlanksMakeNoEmptyWords)
{
    parse("a  b ");
    EXPECT_EQ(vec(init_argv), V({"init", "a", "b"}));
}

TEST_F(BootLine, LastOfRoAndRwWins)
{
    // The first line leaves bit 0 clear, so the second shows that a later "ro" sets it again.
    parse("rw ro rw");
    EXPECT_EQ(root_mount_flags & 1, 0);
    parse("rw ro");
    EXPECT_EQ(root_mount_flags & 1, 1);
}

TEST_F(BootLine, OptionsConsumeOnlyTheirExactWord)
{
    // "rox" starts with "ro" and "debugging" with "debug", yet both must end up as arguments: a
    // matching prefix alone does not consume these words.
    parse("rox debugging debug");
    EXPECT_EQ(vec(init_argv), V({"init", "rox", "debugging"}));
    EXPECT_EQ(root_mount_flags, 1);
    EXPECT_EQ(console_loglevel, 10);
}

TEST_F(BootLine, EveryWordReachesTheIdeSlotAndIdeWordsGoOn)
{
    parse("hda=noprobe video=vc:2 console=ttyS0");
    // hda=noprobe: IDE slot, not consumed, lands in the environment.
    // video=: seen by the IDE slot and by video=, neither consumes it.
    // console=: consumed before the IDE slot.
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto& c : calls)
        seen.push_back({c.option, c.rest});
    // The empty table word matches at the start of any word, so its recorder gets the whole word,
    // while "video=" gets only what follows the prefix. The order of the pairs follows the table
    // order.
    std::vector<std::pair<std::string, std::string>> want = {
        {"", "hda=noprobe"}, {"", "video=vc:2"}, {"video=", "vc:2"}, {"console=", "ttyS0"}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro", "hda=noprobe", "video=vc:2"}));
}

TEST_F(BootLine, EtherWordWithoutNameIsNotConsumed)
{
    parse("ether=5,0x300 ether=5,0x300,eth0");
    EXPECT_EQ(vec(init_envp), V({"HOME=/", "TERM=tamro", "ether=5,0x300"}));
}

TEST_F(BootLine, ProfileShift)
{
    parse("profile=2");
    EXPECT_EQ(profile_shift, 2);
    parse("profile=x");
    EXPECT_EQ(profile_shift, 2); // no number: unchanged, still consumed
    EXPECT_EQ(vec(init_argv), V({"init"}));
}

struct RootCase {
    const char* word;
    unsigned dev;
    const char* name;
};

// BootLine already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RootOption : public BootLine, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RootOption, DeviceAndName)
{
    const RootCase& c = GetParam();
    parse(c.word);
    EXPECT_EQ(ROOT_DEV, c.dev) << c.word;
    EXPECT_STREQ(root_name, c.name) << c.word;
    // The vector still holds only "init", so the root= word was consumed in each case.
    EXPECT_EQ(vec(init_argv), V({"init"}));
}

// The expected names lose a leading "/dev/" and anything from a comma on. Partition numbers are
// decimal, so sda10 is 0x0800 + 10 = 0x080a, and hdb starts at minor 64, giving 0x0340. Bare
// digits are read as hex: "0802" is 0x0802, and "ffff1" keeps the low 16 bits of 0xffff1, which is
// 0xfff1.
INSTANTIATE_TEST_SUITE_P(Names, RootOption,
                         ::testing::Values(RootCase{"root=/dev/hda1", 0x0301, "hda1"},
                                           RootCase{"root=hda1", 0x0301, "hda1"},
                                           RootCase{"root=0802", 0x0802, "0802"},
                                           RootCase{"root=nfs", 0x00ff, "nfs"},
                                           RootCase{"root=sda10", 0x080a, "sda10"},
                                           RootCase{"root=hdb", 0x0340, "hdb"},
                                           RootCase{"root=cm206cd", 0x2000, "cm206cd"},
                                           RootCase{"root=/dev/ram0,ro", 0x0100, "ram0"},
                                           RootCase{"root=ffff1", 0xfff1, "ffff1"}));

TEST(RootName, LongNameIsCutAt63)
{
    std::string w = "root=" + std::string(100, '1');
    std::vector<char> buf(w.begin(), w.end());
    buf.push_back(0);
    // Calls the handler directly, with the 5 characters of "root=" skipped as the parser would do.
    root_option(buf.data() + 5);
    EXPECT_EQ(strlen(root_name), 63u);
}

// A result of 0 means no number, 1 a number, and 2 a number whose following comma was also passed
// over.
struct OptionCase {
    const char* text;
    int result;
    int value;
    const char* rest; // where the cursor ends
};

class GetOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(GetOption, ResultValueAndCursor)
{
    const OptionCase& c = GetParam();
    std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
    char* cur = buf.data();
    // A start value that no case expects, so a write to v when no number is found would show.
    int v = -12345;
    EXPECT_EQ(get_option(&cur, &v), c.result) << c.text;
    if (c.result)
        EXPECT_EQ(v, c.value) << c.text;
    else
        EXPECT_EQ(v, -12345) << c.text;
    EXPECT_STREQ(cur, c.rest) << c.text;
}

// The prefix picks the base: "0x1f" is 31 and "010" is 8. A lone "-" is no number, and the cursor
// stays in front of it.
INSTANTIATE_TEST_SUITE_P(Cases, GetOption,
                         ::testing::Values(OptionCase{"", 0, 0, ""}, OptionCase{"abc", 0, 0, "abc"},
                                           OptionCase{"-", 0, 0, "-"}, OptionCase{"12", 1, 12, ""},
                                           OptionCase{"12,7", 2, 12, "7"}, OptionCase{"0x1f,", 2, 31, ""},
                                           OptionCase{"010x", 1, 8, "x"}, OptionCase{"-5,x", 2, -5, "x"},
                                           OptionCase{"7 8", 1, 7, " 8"}));

// Both the cursor pointer and the text it points to may be null; either gives 0, the same as no
// number.
TEST(GetOption, NullCursor)
{
    int v;
    EXPECT_EQ(get_option(nullptr, &v), 0);
    char* null_text = nullptr;
    EXPECT_EQ(get_option(&null_text, &v), 0);
}

TEST(GetOptions, StopsAtCountAndReturnsTheRest)
{
    char text[] = "1,2,3";
    // The size passed counts ints[0], which receives the number of values read. With 3, only two
    // values fit, and the comma after "2" is already passed when reading stops at "3".
    int ints[3] = {-1, -1, -1};
    char* rest = get_options(text, 3, ints);
    EXPECT_EQ(ints[0], 2);
    EXPECT_EQ(ints[1], 1);
    EXPECT_EQ(ints[2], 2);
    EXPECT_STREQ(rest, "3");
}

TEST(GetOptions, StopsAfterANumberWithoutComma)
{
    char text[] = "4,5 eth0";
    int ints[5] = {};
    char* rest = get_options(text, 5, ints);
    EXPECT_EQ(ints[0], 2);
    EXPECT_EQ(ints[1], 4);
    EXPECT_EQ(ints[2], 5);
    EXPECT_STREQ(rest, " eth0");
}

TEST(GetOptions, StopsWhereNoNumberIs)
{
    // The comma after 9 lets reading go on, but "eth1" gives no number, so the count stays 1 and
    // the name is returned whole.
    char text[] = "9,eth1";
    int ints[5] = {};
    char* rest = get_options(text, 5, ints);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[1], 9);
    EXPECT_STREQ(rest, "eth1");
}

} // namespace
