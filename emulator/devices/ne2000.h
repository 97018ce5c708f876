// An NE2000-compatible Ethernet PC card: a DP8390 controller with 16 KB of
// buffer memory (card addresses 0x4000-0x7FFF), the station-address PROM at
// card address 0 (each byte doubled, 'W' 'W' at 28 and 30), the remote-DMA
// data port at register 0x10 and the reset port at 0x1F, behind a card
// information structure and a configuration option register (attribute
// address 0x3F8) that switches the card into its I/O interface.
//
// The chip: register pages 0-2 through CR; transmit from a page start for a
// byte count, completed after the wire time of the frame; receive into the
// ring between PSTART and PSTOP with its 4-byte headers (status, next page,
// count including the frame check sequence), wrap, and overflow (OVW, the
// frame counted as missed, nothing more received until OVW is acknowledged);
// address filtering by station address, broadcast, the 64-bit multicast
// hash and promiscuous mode; ISR/IMR driving the card's interrupt request.
// Frames shorter than 60 bytes arrive padded, as a real segment carries them.
//
// The card's side of the wire: frames the backend hands over wait in a
// bounded queue and reach the chip one at a time, each after its wire time
// at 10 Mbit/s, so a burst from the host arrives as a real segment brings
// it; beyond the bound they are dropped (and counted) as a busy link would.
#pragma once
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/net_backend.h"
#include "devices/pccard.h"

namespace emu {

// The controller alone, on byte registers 0-0x1F of its I/O block.
class Dp8390 {
public:
    static constexpr uint32_t kMemStart = 0x4000, kMemEnd = 0x8000;

    Dp8390(Clock& clock, const uint8_t mac[6]);
    uint16_t read(unsigned reg, unsigned size);
    void write(unsigned reg, unsigned size, uint16_t v);
    void hard_reset();
    // A frame from the wire (without its check sequence).
    void receive(const uint8_t* frame, size_t len);
    bool irq() const { return (isr_ & imr_ & 0x7F) != 0; }

    std::function<void(const uint8_t*, size_t)> on_transmit;
    std::function<void()> on_irq_change;

    // For tests and the monitor.
    uint8_t isr() const { return isr_; }
    uint8_t curr() const { return curr_; }
    uint32_t missed() const { return missed_total_; }
    uint32_t received() const { return received_; }
    // The registers a stuck ring or a lost interrupt shows in, and the counts.
    std::string describe() const;

    // The hash bit (0..63) of a multicast address, from the frame check
    // sequence's CRC as the chip computes it.
    static unsigned hash_index(const uint8_t* addr);

private:
    uint8_t reg_read(unsigned reg);
    void reg_write(unsigned reg, uint8_t v);
    void command(uint8_t v);
    uint8_t mem_read(uint16_t addr) const;
    void mem_write(uint16_t addr, uint8_t v);
    uint16_t data_read(unsigned size);
    void data_write(unsigned size, uint16_t v);
    void dma_step(unsigned n);
    void transmit_done();
    bool accepts(const uint8_t* dest) const;
    void set_isr(uint8_t bits);
    void count(int n);
    void lines();

    Clock& clock_;
    int tx_event_;
    std::array<uint8_t, 32> prom_{};
    std::vector<uint8_t> ram_;
    uint8_t cr_ = 0x21, pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, isr_ = 0x80, rcr_ = 0, tcr_ = 0, dcr_ = 0,
            imr_ = 0, tsr_ = 0, rsr_ = 0, curr_ = 0;
    uint16_t tbcr_ = 0, rsar_ = 0, rbcr_ = 0;
    uint8_t par_[6] = {}, mar_[8] = {};
    uint8_t cntr_[3] = {};
    uint32_t missed_total_ = 0, received_ = 0;
    bool last_irq_ = false;
};

class Ne2000Card : public PcCard {
public:
    static constexpr uint32_t kConfigBase = 0x3F8;
    static constexpr uint64_t kPollNs = 1000000;  // backend polled every emulated millisecond
    static constexpr size_t kWireQueue = 256;      // frames waiting for the wire

    // 10 Mbit/s: preamble, the frame padded to 60 bytes, its check sequence
    // and the interframe gap.
    static constexpr uint64_t wire_ns(size_t len) { return uint64_t((len < 60 ? 60 : len) + 12) * 800 + 9600; }

    Ne2000Card(Clock& clock, const uint8_t mac[6], std::unique_ptr<NetBackend> backend, PcapDump* dump);
    ~Ne2000Card() override;

    std::string describe() const override;
    uint8_t attr_read(uint32_t addr) override;
    void attr_write(uint32_t addr, uint8_t v) override;
    uint16_t io_read(uint32_t port, unsigned size) override;
    void io_write(uint32_t port, unsigned size, uint16_t v) override;
    void power(bool on) override;
    void reset(bool asserted) override;
    bool ready() const override { return powered_ && !in_reset_; }
    bool irq() const override { return io_mode() && chip_.irq(); }
    bool io_mode() const override { return (cor_ & 0x3F) != 0; }

    static const std::vector<uint8_t>& cis();
    Dp8390& chip() { return chip_; }
    // A frame as if the wire brought it (tests).
    void inject(const uint8_t* frame, size_t len);
    // A frame from the backend: queued for the wire.
    void arrive(const uint8_t* frame, size_t len);
    size_t wire_queued() const { return wire_.size(); }
    uint64_t wire_dropped() const { return wire_dropped_; }

private:
    void poll_backend();
    void wire_done();
    bool active() const { return powered_ && !in_reset_; }

    Clock& clock_;
    Dp8390 chip_;
    std::unique_ptr<NetBackend> backend_;
    PcapDump* dump_;
    uint8_t mac_[6];
    int poll_event_, wire_event_;
    std::deque<std::vector<uint8_t>> wire_;
    uint64_t wire_due_ = 0;  // when the frame at the head of the queue reaches the chip
    uint64_t wire_dropped_ = 0;
    bool powered_ = false, in_reset_ = false;
    uint8_t cor_ = 0, ccsr_ = 0;
};

// `ne2000[,mac=XX:XX:XX:XX:XX:XX][,net=none|user|tap:IFNAME][,hostfwd=tcp|udp:H-:G]...`
std::unique_ptr<PcCard> make_ne2000(const std::vector<std::string>& opts, Clock& clock, std::string& err);

}  // namespace emu
