// Serial unit: a 16550-compatible UART with 16-byte FIFOs. Characters take
// their real line time (baud base 1152000 / divisor, and the bits of the
// programmed format), on the emulated clock, so a deterministic run stays
// deterministic. The far end of the line sends at the rate the UART is
// programmed for; while it is connected it asserts carrier, DSR and CTS.
#pragma once
#include <deque>
#include <map>
#include <string>

#include "devices/unit.h"

namespace emu {

class Uart : public Mmio {
public:
    static constexpr uint64_t kBaudBase = 1152000;
    static constexpr size_t kFifo = 16;

    // irq: the unit's interrupt output (interrupt unit level-1 bit 9).
    // tx: a character left the transmitter (not called in loopback).
    Uart(UnitContext& ctx, Line irq, std::function<void(uint8_t)> tx);

    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;

    // Register access by offset 0..7 (DLAB honoured), as the CPU sees it.
    uint8_t reg_read(unsigned off);
    void reg_write(unsigned off, uint8_t value);

    // Error bits a received character carries in the FIFO (LSR positions).
    static constexpr uint8_t kParityError = 0x04, kFramingError = 0x08, kBreak = 0x10;
    enum class LineError { Parity, Framing, Break };

    // A character arriving from the line now. Returns false on overrun
    // (the FIFO is full: the character is lost and LSR shows OE).
    bool receive(uint8_t c, uint8_t errors = 0);
    // A break on the line (held low for more than a character time): a
    // zero character with the break indication in LSR.
    void receive_break();
    // The registers as the CPU would read them, without reading them.
    std::string describe() const;
    // Bytes sent by the far end: one per character time, whether or not
    // the guest reads them (a full FIFO overruns and the byte is lost).
    void feed(const uint8_t* data, size_t n);
    size_t line_backlog() const { return line_.size(); }
    // The byte fed at position index (0 = the first byte ever fed) arrives
    // with a parity error (only when parity is enabled) or a framing
    // error, or a break comes on the line just before it.
    void inject(uint64_t index, LineError e) { injected_.emplace(index, e); }
    // Whether more input can still arrive from the host side.
    void set_input_open(bool open) { input_open_ = open; }
    // A far end that sends only while the guest holds DTR and RTS up (a
    // terminal honouring data-terminal-ready and hardware flow control).
    void set_sender_waits_for_dtr_rts(bool on);
    // The far end connected: carrier, DSR and CTS; changes set the delta
    // bits of MSR and raise the modem-status interrupt when enabled.
    void set_connected(bool on);
    bool connected() const { return connected_; }
    // Breaks the guest has sent (LCR bit 6) to the far end.
    uint64_t breaks_sent() const { return breaks_sent_; }

    // At the end of a run: hands what is still queued for the line to the
    // host at once.
    void drain();

    uint64_t char_cycles() const;
    bool irq() const { return irq_out_; }
    // Could the unit raise its interrupt without the CPU touching it?
    bool may_interrupt_later() const;

private:
    uint8_t iir() const;
    uint8_t lsr() const;
    uint8_t msr_lines() const;
    size_t rx_capacity() const { return fifo_on_ ? kFifo : 1; }
    size_t rx_trigger() const;
    void load_shift();
    void tx_done();
    void line_deliver();
    bool line_may_send() const;
    void schedule_line(uint64_t at);
    void break_edge(bool was, bool now);
    void touch_rx();
    void update_msr();
    void update();

    UnitContext& ctx_;
    Line irq_line_;
    std::function<void(uint8_t)> tx_;
    bool irq_out_ = false;

    uint8_t ier_ = 0, lcr_ = 0x03, mcr_ = 0, scr_ = 0, fcr_ = 0;
    uint16_t divisor_ = 10;  // 115200 baud until the driver sets its own
    bool fifo_on_ = false;
    uint8_t lsr_err_ = 0;    // OE, cleared by reading LSR
    uint8_t msr_ = 0;        // line bits 4-7 and deltas 0-3
    struct RxChar {
        uint8_t c;
        uint8_t err;  // PE/FE/BI, shown in LSR while at the top of the FIFO
    };
    struct LineChar {
        uint8_t c;
        uint8_t err;  // kParityError, kFramingError or kBreak (a break, no byte)
    };
    std::deque<RxChar> rx_;
    std::deque<uint8_t> tx_fifo_;
    std::deque<LineChar> line_;
    std::map<uint64_t, LineError> injected_;
    uint64_t fed_ = 0;
    bool connected_ = true;
    bool sender_gated_ = false;
    uint64_t breaks_sent_ = 0;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    bool thre_pending_ = false;
    bool timeout_ = false;
    bool input_open_ = false;
    uint64_t last_line_ = 0;
    int tx_event_, line_event_, timeout_event_, break_event_;
};

}  // namespace emu
