// The SRAM memory card: the device tuple's size byte for each size a
// tuple can give (and none for the others), its card information, common
// memory kept in its file, the write-protect switch, and the files the
// card refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/sram_card.h"

using namespace emu;

namespace {

std::string make_file(size_t size, uint8_t fill)
{
    char name[] = "/tmp/sram_cardXXXXXX";
    int fd = mkstemp(name);
    std::vector<uint8_t> bytes(size, fill);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return name;
}

TEST(SramCard, SizeCodes)
{
    const struct {
        uint32_t size;
        int code;
    } cases[] = {{512, 0x00},       {1024, 0x08},      {2048, 0x01},        {16384, 0x0A},
                 {65536, 0x0B},     {131072, 0x04},    {1u << 20, 0x0D},    {4u << 20, 0x0E},
                 {64u << 20, 0xFE}, {0, -1},           {513, -1},           {96u << 20, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(SramCard::size_code(c.size), c.code) << c.size;
}

TEST(SramCard, InformationMemoryAndItsFile)
{
    std::string path = make_file(65536, 0xA5);
    {
        SramCard card;
        std::string err;
        ASSERT_TRUE(card.open(path, false, err)) << err;
        // device: SRAM, 250 ns, 64 KB; then version 1 and the function
        const std::vector<uint8_t> head = {0x01, 0x03, 0x61, 0x0B, 0xFF, 0x15};
        for (size_t i = 0; i < head.size(); i++)
            EXPECT_EQ(card.attr_read(uint32_t(2 * i)), head[i]) << i;
        EXPECT_EQ(card.attr_read(1), 0xFF);
        const auto& cis = card.cis();
        EXPECT_EQ(cis[cis.size() - 5], 0x21);
        EXPECT_EQ(cis[cis.size() - 3], 0x01); // memory card
        EXPECT_EQ(cis[6] + 7u + 5u, cis.size());
        EXPECT_EQ(card.common_read(0x1234), 0xA5);
        card.common_write(0x1234, 0x42);
        card.common_write(65536, 0x42); // past the end: nothing
        EXPECT_EQ(card.common_read(0x1234), 0x42);
        EXPECT_EQ(card.common_read(65536), 0xFF);
        EXPECT_TRUE(card.ready());
        EXPECT_FALSE(card.io_mode());
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<char> back((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(back.size(), 65536u);
    EXPECT_EQ((uint8_t)back[0x1234], 0x42);
    EXPECT_EQ((uint8_t)back[0x1235], 0xA5);
    // Write protected: the switch in the device tuple, writes ignored.
    SramCard ro;
    std::string err;
    ASSERT_TRUE(ro.open(path, true, err)) << err;
    EXPECT_EQ(ro.attr_read(4), 0x69);
    ro.common_write(0x1234, 0x00);
    EXPECT_EQ(ro.common_read(0x1234), 0x42);
    unlink(path.c_str());
}

TEST(SramCard, RefusedFiles)
{
    Clock clock{131072000};
    for (size_t size : {size_t(0), size_t(1000)}) {
        std::string path = make_file(size, 0);
        std::string err;
        EXPECT_EQ(make_card("sram=" + path, clock, err), nullptr);
        EXPECT_NE(err.find("an SRAM card holds"), std::string::npos) << err;
        unlink(path.c_str());
    }
    std::string err;
    EXPECT_EQ(make_card("sram=/nonexistent/card", clock, err), nullptr);
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    EXPECT_EQ(make_card("sram", clock, err), nullptr);
    EXPECT_NE(err.find("needs an image file"), std::string::npos) << err;
    EXPECT_EQ(make_card("sram=x,fast", clock, err), nullptr);
    EXPECT_NE(err.find("unknown option 'fast'"), std::string::npos) << err;
}

} // namespace
