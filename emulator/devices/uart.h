// Serial unit: a 16550-compatible UART with 16-byte FIFOs. Characters take
// their real line time (baud base 1152000 / divisor), on the emulated clock,
// so a deterministic run stays deterministic.
#pragma once
#include <deque>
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

    // A character arriving from the line now. Returns false on overrun.
    bool receive(uint8_t c);
    // A break on the line (held low for more than a character time): a
    // zero character with the break indication in LSR.
    void receive_break();
    // The registers as the CPU would read them, without reading them.
    std::string describe() const;
    // Bytes waiting on the line: delivered one per character time, held
    // while the receive FIFO is full (nothing is lost to a slow driver).
    void feed(const uint8_t* data, size_t n);
    size_t line_backlog() const { return line_.size(); }
    // Whether more input can still arrive from the host side.
    void set_input_open(bool open) { input_open_ = open; }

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
    void schedule_line(uint64_t at);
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
    uint8_t lsr_err_ = 0;    // OE/PE/FE/BI, cleared by reading LSR
    uint8_t msr_ = 0;        // line bits 4-7 and deltas 0-3
    std::deque<uint8_t> rx_, tx_fifo_, line_;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    bool thre_pending_ = false;
    bool timeout_ = false;
    bool input_open_ = false;
    uint64_t last_line_ = 0;
    int tx_event_, line_event_, timeout_event_;
};

}  // namespace emu
