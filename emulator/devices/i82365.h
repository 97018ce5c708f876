// The board's PC Card controller: an i82365SL B-step compatible chip with two
// sockets, index port 0x3E0 and data port 0x3E1 in the I/O port window, 64
// registers per socket (socket 1 at index 0x40). Each socket has five memory
// windows (host addresses at 4 KB steps in the low 16 MB of the I/O memory
// window, to attribute or common memory at a 4 KB card offset) and two I/O
// windows (host ports passed to the card as they are). Card detect, ready
// and battery changes latch into the status-change register when enabled in
// the status-change interrupt configuration; the software-interrupt bit 0x20
// of register 0x16 raises the status-change line as well. Power (Vcc, output
// enable) and RESET reach the card as they are programmed.
//
// Interrupt wiring on this board: the controller's interrupt outputs 3, 5,
// 9, 10, 11 and 15 reach GPIO pins 19-24 (active low; IRQ 59-64); the other
// indexes go nowhere.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "devices/pccard.h"
#include "devices/unit.h"

namespace emu {

class Giu;

class I82365 : public Mmio {
public:
    static constexpr uint32_t kPort = 0x3E0;
    static constexpr int kSockets = 2;
    static constexpr uint8_t kId = 0x83;  // i82365SL B step
    // GPIO pin of each controller interrupt index, -1 where unwired.
    static int pin_of_index(unsigned index);

    // open_bus answers the ports and memory no window decodes.
    I82365(Giu& giu, Mmio& open_ports, Mmio& open_mem);

    // The port and memory windows of the board: the controller sits on both.
    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;

    // Slots. insert refuses an occupied slot; eject of an empty one is a
    // no-op answering false.
    bool insert(int slot, std::unique_ptr<PcCard> card, std::string& err);
    bool eject(int slot);
    PcCard* card(int slot) const { return sockets_[slot].card.get(); }

    // Register r of socket s as the chip holds it (no side effects).
    uint8_t peek(int s, uint8_t r) const;
    std::string describe() const;      // `units pcic`
    std::string describe_cards() const;  // `info cards`

private:
    struct Socket {
        std::unique_ptr<PcCard> card;
        uint8_t regs[64] = {};
        uint8_t csc = 0;          // latched status changes (register 0x04)
        uint8_t last_status = 0;  // the interface status last seen
    };
    uint8_t status_of(int s) const;  // register 0x01
    uint8_t reg_read(uint8_t index);
    void reg_write(uint8_t index, uint8_t v);
    void apply_power(int s);
    void card_changed(int s);
    void update_lines();
    PcCard* io_card(uint32_t port) const;
    PcCard* mem_card(uint32_t host, uint32_t& card_addr, bool& attr, bool& wp) const;

    Giu& giu_;
    Mmio& open_ports_;
    Mmio& open_mem_;
    uint8_t index_ = 0;
    std::array<Socket, kSockets> sockets_;
    uint16_t lines_ = 0;  // interrupt outputs asserted, bit per index
};

}  // namespace emu
