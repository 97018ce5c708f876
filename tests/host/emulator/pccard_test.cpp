// The PC Card controller and the ATA flash card: identification, detect and
// ready through the status registers and the status-change latch, power and
// reset reaching the card, the card information structure read through a
// memory window placed at an arbitrary 4 KB host address, the configuration
// registers switching the card to an I/O window, IDENTIFY through that
// window, and the card's and the software interrupt reaching their GPIO pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "devices/ata_card.h"
#include "devices/giu.h"
#include "devices/i82365.h"
#include "devices/icu.h"
#include "devices/io_window.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

constexpr uint64_t kHz = 131072000;

struct PccardFixture : ::testing::Test {
    Clock clock{kHz};
    UnitContext ctx{clock};
    Icu icu{ctx, [](bool) {}};
    Giu giu{ctx, icu};
    OpenBus ports, mem;
    I82365 pcic{giu, ports, mem};
    std::string image;

    void SetUp() override {
        // GPIO pins as the kernel leaves them: inputs, interrupts enabled,
        // level, active low.
        giu.reg_write(0x10C, 0xFFFF);
        giu.reg_write(0x10E, 0xFFFF);
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        image = testing::TempDir() + std::to_string(getpid()) + "_" + t->name() + ".img";
        std::vector<char> d(64 * 512, 0);
        std::ofstream(image, std::ios::binary).write(d.data(), std::streamsize(d.size()));
        // An image is one writer's: slot 1's card has its own.
        std::ofstream(image + ".1", std::ios::binary).write(d.data(), std::streamsize(d.size()));
    }
    void TearDown() override {
        ::unlink(image.c_str());
        ::unlink((image + ".1").c_str());
    }

    void set(uint8_t index, uint8_t v) {
        pcic.write(kIoPortBase + 0x3E0, 1, index);
        pcic.write(kIoPortBase + 0x3E1, 1, v);
    }
    uint8_t get(uint8_t index) {
        pcic.write(kIoPortBase + 0x3E0, 1, index);
        return uint8_t(pcic.read(kIoPortBase + 0x3E1, 1));
    }
    void insert(int slot) {
        std::string err;
        auto card = make_card("ata=" + image + (slot ? ".1" : ""), clock, err);
        ASSERT_TRUE(card) << err;
        ASSERT_TRUE(pcic.insert(slot, std::move(card), err)) << err;
    }
    bool pin_low(int pin) { return !(giu.reg_read(pin < 16 ? 0x104 : 0x106) & (1u << (pin & 15))); }
    // Powered, out of reset, ready.
    void power_up(uint8_t base) {
        set(base + 0x02, 0x90);  // outputs, Vcc
        set(base + 0x03, 0x00);  // reset asserted
        set(base + 0x03, 0x40);
        advance_to(clock, clock.now + clock.ns_to_cycles(AtaCard::kReadyNs + 3000000));
    }
    // Memory window 0 of the socket at host 0x0D5000, to card offset 0.
    void map_window(uint8_t base, bool attr) {
        const uint32_t host = 0xD5000;
        set(base + 0x10, uint8_t(host >> 12));
        set(base + 0x11, uint8_t(host >> 20));
        set(base + 0x12, uint8_t(host >> 12));
        set(base + 0x13, uint8_t(host >> 20));
        const uint16_t off = uint16_t((0x4000000 - host) >> 12) & 0x3FFF;  // card 0 = host + offset, 26 bits
        set(base + 0x14, uint8_t(off));
        set(base + 0x15, uint8_t((off >> 8) | (attr ? 0x40 : 0)));
        set(base + 0x06, get(base + 0x06) | 0x01);
    }
};

TEST_F(PccardFixture, IdentifiesAsBStepWithTwoSocketsAndFloatsBeyond) {
    EXPECT_EQ(get(0x00), 0x83);
    EXPECT_EQ(get(0x40), 0x83);
    EXPECT_EQ(get(0x80), 0xFF);  // no third socket
    set(0x14, 0x11);
    set(0x54, 0x22);
    EXPECT_EQ(get(0x14), 0x11);  // the sockets decode apart
    EXPECT_EQ(get(0x54), 0x22);
    EXPECT_EQ(get(0x01), 0x00);  // empty
}

TEST_F(PccardFixture, DetectAndReadyLatchOnlyWhenEnabled) {
    set(0x05, 0xF8);  // detect changes on index 15
    set(0x45, 0x00);
    insert(0);
    insert(1);
    EXPECT_EQ(get(0x01) & 0x0C, 0x0C);
    EXPECT_EQ(get(0x41) & 0x0C, 0x0C);
    EXPECT_TRUE(pin_low(24));
    EXPECT_EQ(get(0x44), 0x00);
    EXPECT_EQ(get(0x04), 0x08);
    EXPECT_EQ(get(0x04), 0x00);  // a read clears it
    EXPECT_FALSE(pin_low(24));
    EXPECT_EQ(get(0x01) & 0x60, 0x00);  // unpowered, not ready
    set(0x05, 0xFC);                    // ready changes too
    power_up(0x00);
    EXPECT_EQ(get(0x01) & 0x60, 0x60);
    EXPECT_EQ(get(0x04), 0x04);
    EXPECT_TRUE(pcic.eject(0));
    EXPECT_EQ(get(0x04) & 0x08, 0x08);
    EXPECT_EQ(get(0x01), 0x00);
    EXPECT_FALSE(pcic.eject(0));
}

TEST_F(PccardFixture, SoftwareInterruptReachesTheIndexPin) {
    for (unsigned k = 0; k < 16; ++k) {
        set(0x05, uint8_t(k << 4 | 0x08));
        set(0x16, 0x20);
        const int pin = I82365::pin_of_index(k);
        if (pin >= 0) EXPECT_TRUE(pin_low(pin)) << k;
        set(0x05, 0x00);
        if (pin >= 0) EXPECT_FALSE(pin_low(pin)) << k;
        set(0x16, 0x00);
    }
}

TEST_F(PccardFixture, CisThroughAMemoryWindowAndIoConfiguration) {
    insert(1);
    power_up(0x40);
    map_window(0x40, true);
    const auto& cis = AtaCard::cis();
    for (size_t i = 0; i < cis.size(); ++i)
        ASSERT_EQ(pcic.read(kIoMemBase + 0xD5000 + 2 * uint32_t(i), 1), cis[i]) << i;
    EXPECT_EQ(cis[0], 0x01);
    EXPECT_EQ(cis.back(), 0xFF);
    // Configuration: index 1 (16 ports anywhere) at attribute 0x200.
    pcic.write(kIoMemBase + 0xD5000 + 0x200, 1, 0x41);
    EXPECT_EQ(pcic.read(kIoMemBase + 0xD5200, 1), 0x41);
    // I/O window 0 at 0x100-0x10F, 16-bit, interrupt index 10.
    set(0x48, 0x00);
    set(0x49, 0x01);
    set(0x4A, 0x0F);
    set(0x4B, 0x01);
    set(0x47, 0x01);
    set(0x43, 0x40 | 0x20 | 10);
    set(0x46, get(0x46) | 0x40);
    EXPECT_EQ(pcic.read(kIoPortBase + 0x107, 1) & 0xC0, 0x40);  // status: ready, not busy
    pcic.write(kIoPortBase + 0x106, 1, 0xA0);
    pcic.write(kIoPortBase + 0x107, 1, 0xEC);  // IDENTIFY DEVICE
    advance_to(clock, clock.now + clock.ns_to_cycles(1000000));
    EXPECT_TRUE(pin_low(22));  // index 10's pin
    EXPECT_EQ(pcic.read(kIoPortBase + 0x107, 1) & 0x08, 0x08);
    EXPECT_FALSE(pin_low(22));  // the status read acknowledged it
    std::vector<uint16_t> id(256);
    for (auto& w : id) w = uint16_t(pcic.read(kIoPortBase + 0x100, 2));
    EXPECT_EQ(uint32_t(id[60] | id[61] << 16), 64u);
    // Outside the window the ports float.
    EXPECT_EQ(pcic.read(kIoPortBase + 0x110, 1), 0xFFu);
    // Power off: the card forgets its configuration.
    set(0x42, 0x00);
    set(0x42, 0x90);
    EXPECT_EQ(pcic.read(kIoMemBase + 0xD5200, 1), 0x00);
}

TEST_F(PccardFixture, CardDescriptionsRefusedWithAReason) {
    std::string err;
    EXPECT_FALSE(make_card("ne2000,speed=9", clock, err));
    EXPECT_NE(err.find("card ne2000: unknown option"), std::string::npos);
    EXPECT_FALSE(make_card("ne2000=file", clock, err));
    EXPECT_NE(err.find("takes options"), std::string::npos);
    EXPECT_FALSE(make_card("ata", clock, err));
    EXPECT_NE(err.find("needs an image"), std::string::npos);
    EXPECT_FALSE(make_card("ata=" + image + ",rw", clock, err));
    EXPECT_NE(err.find("unknown option"), std::string::npos);
    EXPECT_FALSE(make_card("floppy", clock, err));
    EXPECT_FALSE(make_card("ata=/nonexistent/x.img", clock, err));
    insert(0);
    auto second = make_card("ata=" + image + ".1,ro", clock, err);
    ASSERT_TRUE(second);
    EXPECT_FALSE(pcic.insert(0, std::move(second), err));
    EXPECT_NE(err.find("holds a card"), std::string::npos);
}

}  // namespace

namespace {

// Under --snapshot an ATA card's disk keeps its writes in memory, as the
// IDE disks do.
TEST_F(PccardFixture, SnapshotReachesTheAtaCardsDisk) {
    std::string err;
    auto card = make_card("ata=" + image, clock, err, true);
    ASSERT_TRUE(card) << err;
    EXPECT_NE(card->describe().find("(snapshot)"), std::string::npos) << card->describe();
    auto plain = make_card("ata=" + image + ".1", clock, err);
    ASSERT_TRUE(plain) << err;
    EXPECT_EQ(plain->describe().find("snapshot"), std::string::npos);
}

}  // namespace
