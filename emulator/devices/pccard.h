// A PC card as a socket of the card controller sees it: attribute and common
// memory by card byte address, I/O cycles by the host port the controller's
// I/O window passed, and the pins the socket watches (ready/busy, the
// interrupt request, card detect by being present at all). A card model
// implements this and plugs into any slot; the controller owns the slot
// and the card's power and reset pins.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace emu {

class PcCard {
public:
    virtual ~PcCard() = default;

    // What `info cards` shows: kind and backing.
    virtual std::string describe() const = 0;

    // Memory cycles. Attribute memory holds bytes at even addresses only
    // (the card information structure, then the configuration registers).
    virtual uint8_t attr_read(uint32_t addr) = 0;
    virtual void attr_write(uint32_t addr, uint8_t v) = 0;
    virtual uint8_t common_read(uint32_t) { return 0xFF; }
    virtual void common_write(uint32_t, uint8_t) {}

    // I/O cycles of 1 or 2 bytes at a host port an I/O window decoded.
    virtual uint16_t io_read(uint32_t port, unsigned size) = 0;
    virtual void io_write(uint32_t port, unsigned size, uint16_t v) = 0;

    // Pins driven by the socket: Vcc on or off, RESET asserted or released.
    // A card loses its configuration when its power goes.
    virtual void power(bool on) = 0;
    virtual void reset(bool asserted) = 0;

    // Pins the socket reads: RDY/BSY (memory interface; true = ready) and
    // IREQ# (I/O interface; true = requesting) in one, as on the card's pin
    // 16; the socket tells which by its interface type.
    virtual bool ready() const = 0;
    virtual bool irq() const = 0;
    // Whether the card is in an I/O configuration (its pin 16 is IREQ#).
    virtual bool io_mode() const = 0;

    // Called by the card whenever ready() or irq() may have changed.
    void set_changed(std::function<void()> f) { changed_ = std::move(f); }

protected:
    void changed() {
        if (changed_) changed_();
    }

private:
    std::function<void()> changed_;
};

// `--card SLOT:CARD` and the monitor's `card insert SLOT CARD`: CARD is
// KIND[=ARG][,OPTION..]. Builds the card or answers why not; snapshot
// (--snapshot): an ATA card keeps what is written in memory.
std::unique_ptr<PcCard> make_card(const std::string& desc, Clock& clock, std::string& err, bool snapshot = false);

}  // namespace emu
