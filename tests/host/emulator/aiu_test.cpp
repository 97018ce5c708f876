// The audio unit's speaker and its DMA channel driven through their
// registers: what makes it run, the page timing at each rate code, the
// base address taken at each page end, the page-start status under the
// interrupt unit's sub-mask, the 25-bit reach, and the WAV capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bus.h"
#include "devices/aiu.h"
#include "devices/icu.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

// Clock ticks per second, despite the name. At 8000 samples a second one sample takes 73728000 /
// 8000 = 9216 ticks.
constexpr uint64_t kHz = 73728000;
constexpr uint32_t kMaskAiu = 0x90, kMaskLevel1 = 0x8C;

// The process id and test name keep tests that run in parallel from sharing a file.
std::string temp_path(const char* name) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + std::to_string(getpid()) + "_" + t->name() + "_" + name;
}

// A file that can't be opened gives an empty vector, which the size checks in the tests then
// report.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Member order matters: icu and aiu are built from the members above them. Both callbacks capture
// the fixture, so the line's level lands in ip2, and a change to cmu is seen the next time aiu
// asks for it.
struct DevAiuFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    // 64 MB, so that the block at 44 MB in the reach test lies inside RAM.
    Bus bus{64u << 20};
    bool ip2 = false;
    Icu icu{ctx, [this](bool l) { ip2 = l; }};
    uint16_t cmu = Aiu::kClockBit;
    Aiu aiu{ctx, bus, icu, [this] { return cmu; }};

    uint16_t rd(uint32_t off) { return uint16_t(aiu.read(kUnitBase + off, 2)); }
    void wr(uint32_t off, uint16_t v) { aiu.write(kUnitBase + off, 2, v); }
    void set_base(uint32_t a) {
        wr(Aiu::kBaseLow, uint16_t(a));
        wr(Aiu::kBaseHigh, uint16_t(a >> 16));
    }
    void set_current(uint32_t a) {
        wr(Aiu::kCurLow, uint16_t(a));
        wr(Aiu::kCurHigh, uint16_t(a >> 16));
    }
    // A page of one value at physical address a.
    void fill(uint32_t a, uint16_t v) {
        // Stores each 16-bit sample low byte first.
        for (uint32_t i = 0; i < Aiu::kPageBytes; i += 2) {
            bus.ram()[a + i] = uint8_t(v);
            bus.ram()[a + i + 1] = uint8_t(v >> 8);
        }
    }
    // Everything on but the speaker sequencer, at rate code `code`.
    void ready(uint16_t code) {
        wr(Aiu::kSpkRate, code);
        wr(Aiu::kDmaRst, 1);
        wr(Aiu::kDmaMsk, Aiu::kChannelAudioOut);
        wr(Aiu::kDmaSen, 1);
        wr(Aiu::kSpkCtl, Aiu::kOutputEnable);
    }
};

TEST_F(DevAiuFixture, RunsOnlyWithEveryEnableOn) {
    set_current(0x10000);
    ready(4);
    struct Case {
        uint32_t off;
        uint16_t off_value;
    } gates[] = {{Aiu::kDmaRst, 0}, {Aiu::kDmaSen, 0}, {Aiu::kDmaMsk, 0}, {Aiu::kSpkCtl, 0}, {Aiu::kSpkRate, 3}};
    // Each gate is closed before the sequencer is switched on and opened after it, so the speaker
    // must start whichever enable comes last. Rate code 3 closes its gate because it is reserved
    // and has no rate.
    for (const Case& g : gates) {
        const uint16_t on = rd(g.off);
        wr(g.off, g.off_value);
        wr(Aiu::kSeq, Aiu::kSpeakerRun);
        EXPECT_FALSE(aiu.running()) << std::hex << g.off;
        wr(g.off, on);
        EXPECT_TRUE(aiu.running()) << std::hex << g.off;
        wr(Aiu::kSeq, 0);
        EXPECT_FALSE(aiu.running());
    }
    // Takes the clock bit away with all the registers still set, so the clock is the one thing
    // that can hold the speaker back.
    cmu = 0;
    wr(Aiu::kSeq, Aiu::kSpeakerRun);
    EXPECT_FALSE(aiu.running());
}

TEST_F(DevAiuFixture, PagesLastTheirRateCodesSamples) {
    struct Case {
        uint16_t code;
        unsigned rate;
    } cases[] = {{0, 11025}, {1, 22050}, {2, 44100}, {4, 8000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Aiu::rate_of(c.code), c.rate);
        // The clock and the sample count run on from case to case, so each case measures from its
        // own start.
        const uint64_t t0 = clock.now;
        const uint64_t played0 = aiu.samples_played();
        set_current(0x20000);
        set_base(0x20000);
        ready(c.code);
        wr(Aiu::kSeq, Aiu::kSpeakerRun);
        // Multiplied before dividing, to lose less than one tick. Code 4 gives 9437184 ticks
        // exactly, and code 0 gives 6847843 after rounding down.
        const uint64_t page = 1024 * kHz / c.rate;
        advance_to(clock, t0 + page - 1);
        EXPECT_EQ(aiu.samples_played() - played0, 0u);
        advance_to(clock, t0 + page);
        EXPECT_EQ(aiu.samples_played() - played0, 1024u) << c.rate;
        // Stopped half way through the next page: the samples whole by then
        // are kept.
        advance_to(clock, t0 + page + page / 2);
        wr(Aiu::kSeq, 0);
        // Half of a rounded page can fall just short of a whole sample: at 11025 it is 3423921
        // ticks, slightly under 512 samples, so 511 passes too.
        EXPECT_GE(aiu.samples_played() - played0, 1024u + 511) << c.rate;
        EXPECT_LE(aiu.samples_played() - played0, 1024u + 512) << c.rate;
        // The second page began at the base, 0x20000, and each sample moves the address by 2
        // bytes. Only the low half is compared, so 512 samples read as 0x400.
        EXPECT_EQ(rd(Aiu::kCurLow), uint16_t(0x20000 + 2 * (aiu.samples_played() - played0 - 1024))) << c.rate;
    }
    for (uint16_t reserved : {3, 5, 6, 7}) EXPECT_EQ(Aiu::rate_of(reserved), 0u);
}

TEST_F(DevAiuFixture, PageEndTakesTheBaseAndRaisesPageStartUnderTheSubMask) {
    icu.write(kUnitBase + kMaskLevel1, 2, 1u << Icu::kAudio);
    set_current(0x30000);
    set_base(0x30000);
    ready(4);
    wr(Aiu::kSeq, Aiu::kSpeakerRun);
    // The first page raises its page start as soon as the speaker runs, before the clock moves.
    EXPECT_EQ(aiu.status() & Aiu::kPageStart, Aiu::kPageStart);
    EXPECT_FALSE(ip2);  // sub-mask closed
    icu.write(kUnitBase + kMaskAiu, 2, Aiu::kPageStart);
    EXPECT_TRUE(ip2);
    wr(Aiu::kInt, 0xE);  // write 1 to clear
    EXPECT_EQ(rd(Aiu::kInt), 0);
    EXPECT_FALSE(ip2);
    // The current address walks through the page; the next comes from the
    // base register as it stands at the page's end.
    const uint64_t page = 1024 * kHz / 8000;
    advance_to(clock, page / 4);
    // Addition binds tighter than &, so this is 0x30200 & 0xFFFF = 0x200: a quarter page is 256
    // samples of 2 bytes.
    EXPECT_EQ(rd(Aiu::kCurLow), 0x30000 + 2 * 256 & 0xFFFF);
    // Written in mid-page: the page being played must go on, and the new base counts only from its
    // end.
    set_base(0x38800);
    advance_to(clock, page);
    EXPECT_EQ(rd(Aiu::kCurLow), 0x8800);
    EXPECT_EQ(rd(Aiu::kCurHigh), 0x3);
    EXPECT_TRUE(ip2);
    wr(Aiu::kInt, 0x8);
    // Not rewritten: the same page again.
    advance_to(clock, 2 * page);
    EXPECT_EQ(rd(Aiu::kCurLow), 0x8800);
    EXPECT_TRUE(ip2);
}

// A block at 44 MB is fetched from 12 MB: the channel sees 25 bits.
TEST_F(DevAiuFixture, AddressesHaveTwentyFiveBits) {
    // The high register keeps 9 bits, 0x1FF, which with the 16 low bits makes 25, a reach of 32
    // MB.
    set_base(0xFFFFFFFF);
    EXPECT_EQ(rd(Aiu::kBaseHigh), 0x1FF);
    const std::string path = temp_path("reach.wav");
    std::string err;
    ASSERT_TRUE(aiu.capture().open(path, err)) << err;
    // The two blocks lie exactly 32 MB apart and hold different values, so the captured samples
    // show which one was fetched.
    fill(0x00C10000, 0x155);
    fill(0x02C10000, 0x2AA);
    set_current(0x02C10000);
    set_base(0x02C10000);
    ready(4);
    wr(Aiu::kSeq, Aiu::kSpeakerRun);
    // 0x2C1 & 0x1FF = 0xC1: the current address is cut as well.
    EXPECT_EQ(rd(Aiu::kCurHigh), 0xC1);
    advance_to(clock, 1024 * kHz / 8000);
    aiu.flush();
    std::vector<uint8_t> a = slurp(path);
    ASSERT_EQ(a.size(), 44u + 2 * 1024);
    // Samples are centred on 0x200 and scaled by 64, so 0x155 gives -171 * 64 = -10944. The block
    // at 44 MB would have given +10880.
    EXPECT_EQ(int16_t(a[44] | a[45] << 8), (0x155 - 0x200) * 64);
    std::remove(path.c_str());
}

TEST_F(DevAiuFixture, CaptureIsTheWordsPlayedAtTheRateSetOneFilePerRate) {
    const std::string path = temp_path("cap.wav");
    // Drops ".wav" and adds ".2.wav", the name the capture gives its second file.
    const std::string second = path.substr(0, path.size() - 4) + ".2.wav";
    std::string err;
    ASSERT_TRUE(aiu.capture().open(path, err)) << err;
    fill(0x40000, 0x200 + 100);
    fill(0x40800, 0x3FF);
    set_current(0x40000);
    // The first page plays from the current address and the second from the base, so setting both
    // before the start queues two different pages.
    set_base(0x40800);
    ready(1);
    wr(Aiu::kSeq, Aiu::kSpeakerRun);
    advance_to(clock, 2 * 1024 * kHz / 22050);  // both pages
    wr(Aiu::kSeq, 0);
    const uint64_t t1 = clock.now;
    set_current(0x40000);
    ready(4);  // another rate: another file
    wr(Aiu::kSeq, Aiu::kSpeakerRun);
    // Ten samples at 8000 a second, 92160 ticks, counted from t1 because the clock has already run
    // through the first capture.
    advance_to(clock, t1 + 10 * kHz / 8000);
    aiu.flush();

    std::vector<uint8_t> a = slurp(path), b = slurp(second);
    ASSERT_EQ(a.size(), 44u + 2 * 2048);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 4), "RIFF");
    auto u32 = [](const std::vector<uint8_t>& v, size_t o) {
        // The top byte is widened before its shift, since an int shifted by 24 could reach the
        // sign bit.
        return uint32_t(v[o] | v[o + 1] << 8 | v[o + 2] << 16 | uint32_t(v[o + 3]) << 24);
    };
    // Takes a sample number, not a byte offset, and skips the 44-byte WAV header.
    auto s16 = [](const std::vector<uint8_t>& v, size_t i) { return int16_t(v[44 + 2 * i] | v[45 + 2 * i] << 8); };
    EXPECT_EQ(u32(a, 24), 22050u);
    EXPECT_EQ(u32(a, 40), 2u * 2048);
    EXPECT_EQ(s16(a, 0), 100 * 64);
    EXPECT_EQ(s16(a, 1023), 100 * 64);
    // Sample 1024 is the first of the second page. The largest word, 0x3FF, gives 511 * 64 =
    // 32704, which still fits 16 bits.
    EXPECT_EQ(s16(a, 1024), (0x3FF - 0x200) * 64);
    ASSERT_EQ(b.size(), 44u + 2 * 10);
    EXPECT_EQ(u32(b, 24), 8000u);
    std::remove(path.c_str());
    std::remove(second.c_str());
}

}  // namespace
