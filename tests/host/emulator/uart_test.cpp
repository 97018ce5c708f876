// The 16550 serial unit: LSR/IIR behaviour, the THRE interrupt, FIFOs and
// line timing.
#include <gtest/gtest.h>

#include <string>

#include "devices/uart.h"
#include "dev_helpers.h"

using namespace emu;
using emu_test::advance_to;

namespace {

enum { RBR = 0, THR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

struct DevUartFixture : ::testing::Test {
    Clock clock{73728000};
    UnitContext ctx{clock};
    bool irq = false;
    std::string sent;
    Uart uart{ctx, [this](bool l) { irq = l; }, [this](uint8_t c) { sent += char(c); }};

    void set_divisor(uint16_t d) {
        uart.reg_write(LCR, 0x83);
        uart.reg_write(0, uint8_t(d));
        uart.reg_write(1, uint8_t(d >> 8));
        uart.reg_write(LCR, 0x03);
    }
    void run_for(uint64_t cycles) { advance_to(clock, clock.now + cycles); }
};

TEST_F(DevUartFixture, IdleRegistersLookLikeAPresentUart) {
    EXPECT_EQ(uart.reg_read(LSR), 0x60);  // THRE | TEMT
    EXPECT_EQ(uart.reg_read(IIR), 0x01);
    EXPECT_EQ(uart.reg_read(MSR) & 0xB0, 0xB0);
    uart.reg_write(SCR, 0x5A);
    EXPECT_EQ(uart.reg_read(SCR), 0x5A);
    // Even after overruns and with everything happening, never 0xFF.
    for (int i = 0; i < 40; ++i) uart.receive(uint8_t(i));
    EXPECT_NE(uart.reg_read(LSR), 0xFF);
    // The line-start byte after the registers is accepted.
    uart.write(kSerialBase + 8, 1, 0);
    EXPECT_EQ(uart.read(kSerialBase + 8, 1), 0u);
}

TEST_F(DevUartFixture, CharacterTimeFollowsTheDivisor) {
    struct { uint16_t div; uint8_t lcr; uint64_t cycles; } cases[] = {
        {1, 0x03, 640},     // 115200*10 baud: 10 bits at 1152000 baud
        {10, 0x03, 6400},   // 115200 baud
        {96, 0x03, 61440},  // 12000 baud
        {10, 0x1F, 7680},   // 8 data, even parity, 2 stop bits: 12 bits
    };
    for (auto& c : cases) {
        set_divisor(c.div);
        uart.reg_write(LCR, c.lcr);
        EXPECT_EQ(uart.char_cycles(), c.cycles) << "divisor " << c.div;
    }
}

TEST_F(DevUartFixture, TransmitTakesOneCharacterTimeAndSetsTemt) {
    set_divisor(10);
    uart.reg_write(THR, 'A');
    // Moved into the shift register at once: holding register empty again.
    EXPECT_EQ(uart.reg_read(LSR) & 0x60, 0x20);
    run_for(6399);
    EXPECT_EQ(sent, "");
    run_for(1);
    EXPECT_EQ(sent, "A");
    EXPECT_EQ(uart.reg_read(LSR) & 0x60, 0x60);
}

TEST_F(DevUartFixture, ThreInterruptClearedByIirReadOrThrWrite) {
    uart.reg_write(IER, 0x02);  // enabling with an empty holding register raises it
    EXPECT_TRUE(irq);
    EXPECT_EQ(uart.reg_read(IIR), 0x02);
    EXPECT_FALSE(irq);  // the read acknowledged it
    EXPECT_EQ(uart.reg_read(IIR), 0x01);

    // Fill FIFO and shift register: THRE stays off until the FIFO drains.
    uart.reg_write(FCR, 0x07);
    for (int i = 0; i < 17; ++i) uart.reg_write(THR, uint8_t('a' + i));
    EXPECT_FALSE(irq);
    EXPECT_EQ(uart.reg_read(LSR) & 0x20, 0);
    run_for(16 * uart.char_cycles());  // 16 characters out, the last now shifting
    EXPECT_TRUE(irq);
    EXPECT_EQ(uart.reg_read(IIR), 0xC2);
    uart.reg_write(IER, 0x02);
    run_for(uart.char_cycles());
    EXPECT_EQ(sent, "abcdefghijklmnopq");

    // A THR write acknowledges it too (here it waits behind the shifting one).
    uart.reg_write(IER, 0x00);
    uart.reg_write(THR, 'r');
    uart.reg_write(IER, 0x02);
    EXPECT_TRUE(irq);
    uart.reg_write(SCR, 0);  // an unrelated write leaves it
    EXPECT_TRUE(irq);
    uart.reg_write(THR, 's');
    EXPECT_FALSE(irq);
}

TEST_F(DevUartFixture, ReceiveFifoOverrunSetsOeAndKeepsTheFirstSixteen) {
    uart.reg_write(FCR, 0x01);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(uart.receive(uint8_t('A' + i)));
    EXPECT_FALSE(uart.receive('!'));
    uint8_t lsr = uart.reg_read(LSR);
    EXPECT_EQ(lsr & 0x03, 0x03);             // DR | OE
    EXPECT_EQ(uart.reg_read(LSR) & 0x02, 0);  // OE cleared by the read
    std::string got;
    while (uart.reg_read(LSR) & 0x01) got += char(uart.reg_read(RBR));
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
}

TEST_F(DevUartFixture, ReceiveInterruptAtTriggerLevelOrAfterTimeout) {
    uart.reg_write(FCR, 0x81);  // trigger at 8
    uart.reg_write(IER, 0x01);
    for (int i = 0; i < 7; ++i) uart.receive('x');
    EXPECT_FALSE(irq);
    EXPECT_EQ(uart.reg_read(IIR), 0xC1);
    run_for(4 * uart.char_cycles());
    EXPECT_TRUE(irq);
    EXPECT_EQ(uart.reg_read(IIR), 0xCC);  // character timeout
    uart.receive('x');
    EXPECT_EQ(uart.reg_read(IIR), 0xC4);
    while (uart.reg_read(LSR) & 1) uart.reg_read(RBR);
    EXPECT_FALSE(irq);
    // Receiver line status has the highest priority.
    uart.reg_write(IER, 0x05);
    uart.reg_write(FCR, 0x01);
    for (int i = 0; i < 17; ++i) uart.receive('y');
    EXPECT_EQ(uart.reg_read(IIR), 0xC6);
}

// The far end sends at the line rate whether or not the guest reads: once
// the FIFO is full, each further byte is lost and OE is set until LSR is
// read; what the FIFO kept comes out in order.
TEST_F(DevUartFixture, LineInputArrivesAtLineRateAndOverrunsWhenNotRead) {
    uart.reg_write(FCR, 0x01);
    std::string text = "the quick brown fox jumps";
    uart.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    run_for(uart.char_cycles() - 1);
    EXPECT_EQ(uart.reg_read(LSR) & 1, 0);
    run_for(1);
    EXPECT_EQ(uart.reg_read(LSR) & 1, 1);
    run_for(100 * uart.char_cycles());  // far more than fits
    EXPECT_EQ(uart.line_backlog(), 0u);
    EXPECT_EQ(uart.reg_read(LSR) & 0x03, 0x03);  // full, and overrun
    EXPECT_EQ(uart.reg_read(LSR) & 0x02, 0);
    std::string got;
    while (uart.reg_read(LSR) & 1) got += char(uart.reg_read(RBR));
    EXPECT_EQ(got, text.substr(0, 16));
}

// A scripted far end honouring DTR and RTS: nothing while either is down,
// and it pauses again when one drops.
TEST_F(DevUartFixture, GatedSenderWaitsForDtrAndRts) {
    uart.reg_write(FCR, 0x01);
    uart.set_sender_waits_for_dtr_rts(true);
    std::string text = "abcdef";
    uart.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    run_for(10 * uart.char_cycles());
    EXPECT_EQ(uart.reg_read(LSR) & 1, 0);
    uart.reg_write(MCR, 0x01);  // DTR only
    run_for(10 * uart.char_cycles());
    EXPECT_EQ(uart.reg_read(LSR) & 1, 0);
    uart.reg_write(MCR, 0x03);
    run_for(2 * uart.char_cycles());
    uart.reg_write(MCR, 0x01);  // RTS down: held after the second byte
    run_for(10 * uart.char_cycles());
    std::string got;
    while (uart.reg_read(LSR) & 1) got += char(uart.reg_read(RBR));
    EXPECT_EQ(got, "ab");
    uart.reg_write(MCR, 0x03);
    run_for(10 * uart.char_cycles());
    while (uart.reg_read(LSR) & 1) got += char(uart.reg_read(RBR));
    EXPECT_EQ(got, text);
}

// Modem lines follow the far end: carrier, DSR and CTS while connected;
// each change sets its delta bit and raises the modem-status interrupt
// when it is enabled; reading MSR clears the deltas.
TEST_F(DevUartFixture, ModemLinesFollowTheFarEnd) {
    EXPECT_EQ(uart.reg_read(MSR), 0xB0);
    uart.reg_write(IER, 0x08);
    EXPECT_FALSE(irq);
    uart.set_connected(false);
    EXPECT_TRUE(irq);
    EXPECT_EQ(uart.reg_read(IIR) & 0x0F, 0x00);
    EXPECT_EQ(uart.reg_read(MSR), 0x0B);  // DCTS, DDSR, DDCD; lines down
    EXPECT_FALSE(irq);
    EXPECT_EQ(uart.reg_read(MSR), 0x00);
    uart.set_connected(true);
    EXPECT_EQ(uart.reg_read(MSR), 0xBB);
    // Without the enable the deltas are set but nothing interrupts.
    uart.reg_write(IER, 0x00);
    uart.set_connected(false);
    EXPECT_FALSE(irq);
    EXPECT_EQ(uart.reg_read(MSR) & 0x0F, 0x0B);
}

// Injected errors: parity only when the frame has parity, framing always;
// each shows in LSR while its character is at the top of the FIFO, with
// bit 7 while any character in the FIFO has one, and the line-status
// interrupt; an injected break arrives as a zero character with BI.
TEST_F(DevUartFixture, InjectedLineErrorsTravelWithTheirCharacters) {
    struct Row {
        uint8_t lcr;
        Uart::LineError e;
        uint8_t lsr_of_second;
        std::string got;
    } rows[] = {
        {0x03, Uart::LineError::Parity, 0x00, "xyz"},     // 8N1: no parity bit to be wrong
        {0x1B, Uart::LineError::Parity, 0x04, "xyz"},     // 8E1
        {0x03, Uart::LineError::Framing, 0x08, "xyz"},
        {0x03, Uart::LineError::Break, 0x10, std::string("x\0yz", 4)},  // break before the y
    };
    for (const Row& r : rows) {
        Clock c{73728000};
        UnitContext x{c};
        bool line = false;
        Uart u{x, [&](bool l) { line = l; }, nullptr};
        u.reg_write(LCR, r.lcr);
        u.reg_write(FCR, 0x01);
        u.reg_write(IER, 0x04);
        uint64_t base = 5;  // positions count every byte ever fed
        std::string pad(base, 'p');
        u.feed(reinterpret_cast<const uint8_t*>(pad.data()), pad.size());
        u.inject(base + 1, r.e);
        u.feed(reinterpret_cast<const uint8_t*>("xyz"), 3);
        advance_to(c, c.now + 10 * u.char_cycles());
        for (size_t i = 0; i < base; ++i) u.reg_read(RBR);
        std::string got;
        std::vector<uint8_t> status;
        while (true) {
            uint8_t lsr = u.reg_read(LSR);
            if (!(lsr & 1)) break;
            status.push_back(lsr);
            got += char(u.reg_read(RBR));
        }
        EXPECT_EQ(got, r.got) << int(r.lcr);
        ASSERT_GE(status.size(), 2u);
        EXPECT_EQ(status[0] & 0x1E, 0);
        EXPECT_EQ(status[1] & 0x1C, r.lsr_of_second);
        EXPECT_EQ(bool(status[0] & 0x80), r.lsr_of_second != 0);  // an error waits behind
        EXPECT_FALSE(line);
    }
}

TEST_F(DevUartFixture, LoopbackReturnsTransmittedBytes) {
    uart.reg_write(MCR, 0x10 | 0x03);
    EXPECT_EQ(uart.reg_read(MSR) & 0xF0, 0x30);  // CTS <- RTS, DSR <- DTR
    uart.reg_write(THR, 'Z');
    run_for(uart.char_cycles());
    EXPECT_EQ(sent, "");
    EXPECT_EQ(uart.reg_read(RBR), 'Z');
}

// A break from the host (Ctrl-A b): a zero character with BI, the line
// status interrupt when enabled, cleared by reading LSR.
TEST_F(DevUartFixture, BreakArrivesAsZeroWithBreakIndication) {
    uart.reg_write(IER, 0x05);  // received data and line status
    uart.receive_break();
    EXPECT_TRUE(irq);
    EXPECT_EQ(uart.reg_read(IIR) & 0x0F, 0x06);  // line status first
    EXPECT_EQ(uart.reg_read(LSR) & 0x11, 0x11);  // BI and DR
    EXPECT_EQ(uart.reg_read(LSR) & 0x10, 0);     // BI reads once
    EXPECT_EQ(uart.reg_read(RBR), 0);
    EXPECT_FALSE(irq);
    // Looped back, the line is not connected: no break arrives.
    uart.reg_write(MCR, 0x10);
    uart.receive_break();
    EXPECT_EQ(uart.reg_read(LSR) & 0x11, 0);
}

// A break the guest sends (LCR bit 6): counted as sent; looped back, its own
// receiver sees it after a character time; a break shorter than that
// leaves nothing.
TEST_F(DevUartFixture, SentBreakIsCountedAndLoopsBack) {
    uart.reg_write(LCR, 0x43);
    uart.reg_write(LCR, 0x03);
    EXPECT_EQ(uart.breaks_sent(), 1u);
    uart.reg_write(MCR, 0x10);
    uart.reg_write(LCR, 0x43);
    run_for(uart.char_cycles() / 2);
    uart.reg_write(LCR, 0x03);
    run_for(2 * uart.char_cycles());
    EXPECT_EQ(uart.reg_read(LSR) & 0x11, 0);
    uart.reg_write(LCR, 0x43);
    run_for(2 * uart.char_cycles());
    uart.reg_write(LCR, 0x03);
    EXPECT_EQ(uart.reg_read(LSR) & 0x11, 0x11);
    EXPECT_EQ(uart.reg_read(RBR), 0);
    EXPECT_EQ(uart.breaks_sent(), 3u);
    EXPECT_EQ(sent, "");
}

}  // namespace
