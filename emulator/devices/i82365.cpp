/*
 * Models the controller between the host's port and memory windows and two card sockets. An access
 * goes to the index and data ports, to a card whose enabled window matches, or to the open-bus
 * handlers. Power and interrupt control writes reach the card first, and then card_changed
 * compares the socket's status with the last one seen and latches enabled differences.
 * update_lines recomputes the outputs from both sockets and drives the GPIO pins that changed, so
 * code that alters an interrupt source must end there.
 */
#include "devices/i82365.h"

#include <cstdio>

#include "core/bus.h"
#include "devices/giu.h"

namespace emu {

namespace {
enum : uint8_t {
    R_ID = 0x00, R_STATUS = 0x01, R_POWER = 0x02, R_INTCTL = 0x03, R_CSC = 0x04, R_CSCINT = 0x05,
    R_WINDOWS = 0x06, R_IOCTL = 0x07, R_GENCTL = 0x16,
};
enum : uint8_t {
    ST_BVD1 = 0x01, ST_BVD2 = 0x02, ST_DETECT = 0x0C, ST_WP = 0x10, ST_READY = 0x20, ST_POWER = 0x40,
    PWR_VCC = 0x10, PWR_OUTPUTS = 0x80,
    INT_IOCARD = 0x20, INT_NORESET = 0x40,
    CSC_BVD1 = 0x01, CSC_BVD2 = 0x02, CSC_READY = 0x04, CSC_DETECT = 0x08,
    GEN_SOFTINT = 0x20,
};
constexpr uint32_t kHostMemSpan = 0x1000000;  // 24 address bits

// Controller interrupt index -> GPIO pin.
constexpr int kWiring[16] = {-1, -1, -1, 19, -1, 20, -1, -1, -1, 21, 22, 23, -1, -1, -1, 24};

// Window registers come in pairs, low byte at the lower index.
uint16_t pair(const uint8_t* regs, unsigned r) { return uint16_t(regs[r] | regs[r + 1] << 8); }
}  // namespace

int I82365::pin_of_index(unsigned index) { return index < 16 ? kWiring[index] : -1; }

I82365::I82365(Giu& giu, Mmio& open_ports, Mmio& open_mem)
    : giu_(giu), open_ports_(open_ports), open_mem_(open_mem) {
    // The outputs are active low and lines_ starts at 0, so the pins must start high to agree with
    // it; update_lines later drives only differences.
    for (int pin : kWiring)
        if (pin >= 0) giu_.set_input(pin, true);  // idle high
}

uint8_t I82365::status_of(int s) const {
    const Socket& k = sockets_[s];
    // An empty socket reads as all zeros, so inserting or ejecting a card shows up as a change in
    // the detect and battery bits.
    if (!k.card) return 0;
    uint8_t v = ST_DETECT | ST_BVD1 | ST_BVD2;
    const bool vcc = k.regs[R_POWER] & PWR_VCC;
    if (vcc) v |= ST_POWER;
    // In the I/O interface pin 16 is the interrupt request, not RDY/BSY.
    if (vcc && ((k.regs[R_INTCTL] & INT_IOCARD) ? true : k.card->ready())) v |= ST_READY;
    return v;
}

uint8_t I82365::peek(int s, uint8_t r) const {
    const Socket& k = sockets_[s];
    r &= 0x3F;
    if (r == R_ID) return kId;
    if (r == R_STATUS) return status_of(s);
    if (r == R_CSC) return k.csc;
    return k.regs[r];
}

uint8_t I82365::reg_read(uint8_t index) {
    // The top two index bits pick the socket: 0x43 is register 3 of socket 1, while 0x80 and above
    // name no socket.
    const int s = index >> 6;
    if (s >= kSockets) return 0xFF;  // no such socket: the bus floats
    const uint8_t r = index & 0x3F;
    // Reading the status-change register acknowledges it: the latched bits clear, and the
    // interrupt line falls unless another source holds it.
    if (r == R_CSC) {
        const uint8_t v = sockets_[s].csc;
        sockets_[s].csc = 0;
        update_lines();
        return v;
    }
    return peek(s, r);
}

void I82365::reg_write(uint8_t index, uint8_t v) {
    const int s = index >> 6;
    if (s >= kSockets) return;
    const uint8_t r = index & 0x3F;
    if (r == R_ID || r == R_STATUS || r == R_CSC) return;
    sockets_[s].regs[r] = v;
    // The card must see the new power and reset state before its status is compared, because its
    // ready state feeds that status.
    if (r == R_POWER || r == R_INTCTL) {
        apply_power(s);
        card_changed(s);
    }
    if (r == R_INTCTL || r == R_CSCINT || r == R_GENCTL) update_lines();
}

void I82365::apply_power(int s) {
    Socket& k = sockets_[s];
    if (!k.card) return;
    const bool vcc = k.regs[R_POWER] & PWR_VCC;
    // The register bit is active low: 0 holds the card in reset. Reset is set before power, so a
    // card being powered up already knows whether it is held.
    k.card->reset(!(k.regs[R_INTCTL] & INT_NORESET));
    k.card->power(vcc);
}

void I82365::card_changed(int s) {
    Socket& k = sockets_[s];
    const uint8_t now = status_of(s), was = k.last_status, en = k.regs[R_CSCINT];
    // Updated even when the change is not enabled, so enabling a source later does not report an
    // old change.
    k.last_status = now;
    const uint8_t diff = now ^ was;
    uint8_t latch = 0;
    if (diff & ST_DETECT) latch |= CSC_DETECT;
    if (diff & ST_READY) latch |= CSC_READY;
    if (diff & ST_BVD1) latch |= CSC_BVD1;
    if (diff & ST_BVD2) latch |= CSC_BVD2;
    // Example: a card put into an unpowered socket takes the status from 0x00 to 0x0F, giving
    // latch 0x0B. With only the detect enable 0x08 set, csc gains 0x08.
    k.csc |= latch & en & 0x0F;
    update_lines();
}

void I82365::update_lines() {
    uint16_t lines = 0;
    for (const Socket& k : sockets_) {
        // The upper four bits steer the status-change interrupt and the lower four are its
        // enables. Index 0 means no output.
        const unsigned csc_index = k.regs[R_CSCINT] >> 4;
        if (csc_index && (k.csc || (k.regs[R_GENCTL] & GEN_SOFTINT))) lines |= uint16_t(1u << csc_index);
        const unsigned card_index = k.regs[R_INTCTL] & 0x0F;
        // The card's own request counts only in the I/O interface with Vcc on. Sources that share
        // an index are ORed together.
        if (card_index && k.card && (k.regs[R_INTCTL] & INT_IOCARD) && (k.regs[R_POWER] & PWR_VCC) &&
            k.card->irq())
            lines |= uint16_t(1u << card_index);
    }
    const uint16_t diff = lines ^ lines_;
    lines_ = lines;
    // An asserted output drives its pin low. Unwired indexes still appear in lines_ but move no
    // pin.
    for (unsigned i = 0; i < 16; ++i)
        if ((diff & (1u << i)) && kWiring[i] >= 0) giu_.set_input(kWiring[i], !(lines & (1u << i)));
}

bool I82365::insert(int slot, std::unique_ptr<PcCard> card, std::string& err) {
    if (slot < 0 || slot >= kSockets) {
        err = "no slot " + std::to_string(slot) + " (0 or 1)";
        return false;
    }
    Socket& k = sockets_[slot];
    if (k.card) {
        err = "slot " + std::to_string(slot) + " holds a card: eject it first";
        return false;
    }
    k.card = std::move(card);
    // The callback keeps the slot number, so a change inside the card updates the right socket. It
    // also refreshes the card's interrupt line when no status bit differs.
    k.card->set_changed([this, slot] { card_changed(slot); });
    // The socket registers outlive a card, so a new one takes on whatever power and reset state is
    // already programmed.
    apply_power(slot);
    card_changed(slot);
    return true;
}

bool I82365::eject(int slot) {
    if (slot < 0 || slot >= kSockets || !sockets_[slot].card) return false;
    Socket& k = sockets_[slot];
    // The callback is removed before power-off, so the removal is reported once, by the
    // card_changed call after the card is gone.
    k.card->set_changed(nullptr);
    k.card->power(false);
    k.card.reset();
    card_changed(slot);
    return true;
}

PcCard* I82365::io_card(uint32_t port) const {
    for (const Socket& k : sockets_) {
        if (!k.card || !(k.regs[R_POWER] & PWR_VCC) || !(k.regs[R_POWER] & PWR_OUTPUTS)) continue;
        for (unsigned n = 0; n < 2; ++n) {
            if (!(k.regs[R_WINDOWS] & (0x40u << n))) continue;
            // I/O window n has its start at 0x08 + 4n and its stop at 0x0A + 4n, both inclusive.
            // If windows overlap, the lower socket wins.
            const uint16_t start = pair(k.regs, 0x08 + 4 * n), stop = pair(k.regs, 0x0A + 4 * n);
            if (port >= start && port <= stop) return k.card.get();
        }
    }
    return nullptr;
}

// The three outputs are set only when a card is returned, so callers must test the result before
// using them.
PcCard* I82365::mem_card(uint32_t host, uint32_t& card_addr, bool& attr, bool& wp) const {
    if (host >= kHostMemSpan) return nullptr;
    for (const Socket& k : sockets_) {
        if (!k.card || !(k.regs[R_POWER] & PWR_VCC) || !(k.regs[R_POWER] & PWR_OUTPUTS)) continue;
        for (unsigned n = 0; n < 5; ++n) {
            if (!(k.regs[R_WINDOWS] & (1u << n))) continue;
            const uint32_t start = uint32_t(pair(k.regs, 0x10 + 8 * n) & 0xFFF) << 12;
            const uint32_t stop = (uint32_t(pair(k.regs, 0x12 + 8 * n) & 0xFFF) << 12) | 0xFFF;
            if (host < start || host > stop) continue;
            const uint16_t off = pair(k.regs, 0x14 + 8 * n);
            // The offset is added modulo 64 MB, so it can also move an address down. Host 0xD0000
            // with offset 0x3F30 gives 0x4000000, which wraps to card address 0.
            card_addr = (host + (uint32_t(off & 0x3FFF) << 12)) & 0x3FFFFFF;
            attr = off & 0x4000;
            wp = off & 0x8000;
            return k.card.get();
        }
    }
    return nullptr;
}

uint32_t I82365::read(uint32_t pa, unsigned size) {
    if (pa >= kIoPortBase) {
        const uint32_t port = pa - kIoPortBase;
        if (port == kPort || port == kPort + 1) {
            const uint8_t v = port == kPort ? index_ : reg_read(index_);
            // The chip's ports are 8 bits wide, so the upper bytes of a wider read are ones: value
            // 0x83 reads as 0xFF83 in 16 bits.
            return size == 1 ? v : (v | 0xFFFFFF00u) & (size == 2 ? 0xFFFF : 0xFFFFFFFFu);
        }
        if (PcCard* c = io_card(port)) {
            if (size == 4) return c->io_read(port, 2) | uint32_t(c->io_read(port, 2)) << 16;
            return c->io_read(port, size);
        }
        return open_ports_.read(pa, size);
    }
    uint32_t addr;
    bool attr, wp;
    PcCard* c = mem_card(pa - kIoMemBase, addr, attr, wp);
    if (!c) return open_mem_.read(pa, size);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const uint32_t a = (addr + i) & 0x3FFFFFF;
        v |= uint32_t(attr ? c->attr_read(a) : c->common_read(a)) << (8 * i);
    }
    return v;
}

void I82365::write(uint32_t pa, unsigned size, uint32_t value) {
    if (pa >= kIoPortBase) {
        const uint32_t port = pa - kIoPortBase;
        if (port == kPort) {
            index_ = uint8_t(value);
            return;
        }
        if (port == kPort + 1) {
            reg_write(index_, uint8_t(value));
            return;
        }
        if (PcCard* c = io_card(port)) {
            if (size == 4) {
                // A 32-bit write becomes two 16-bit writes to the same port, low half first, as a
                // data register expects.
                c->io_write(port, 2, uint16_t(value));
                c->io_write(port, 2, uint16_t(value >> 16));
            } else {
                c->io_write(port, size, uint16_t(value));
            }
            return;
        }
        open_ports_.write(pa, size, value);
        return;
    }
    uint32_t addr;
    bool attr, wp;
    PcCard* c = mem_card(pa - kIoMemBase, addr, attr, wp);
    if (!c) {
        open_mem_.write(pa, size, value);
        return;
    }
    // A write-protected window swallows the write; it does not fall through to open memory.
    if (wp) return;
    for (unsigned i = 0; i < size; ++i) {
        const uint32_t a = (addr + i) & 0x3FFFFFF;
        const uint8_t b = uint8_t(value >> (8 * i));
        if (attr) c->attr_write(a, b);
        else c->common_write(a, b);
    }
}

std::string I82365::describe() const {
    std::string s;
    char b[96];
    for (int k = 0; k < kSockets; ++k) {
        std::snprintf(b, sizeof b, "PC Card controller (i82365SL B step at 0x3e0), socket %d, index 0x%02x:\n", k,
                      k * 0x40);
        s += b;
        for (unsigned row = 0; row < 64; row += 16) {
            std::snprintf(b, sizeof b, "  %02x:", row);
            s += b;
            for (unsigned i = 0; i < 16; ++i) {
                // peek is used because reg_read would clear the latched status changes.
                std::snprintf(b, sizeof b, " %02x", peek(k, uint8_t(row + i)));
                s += b;
            }
            s += "\n";
        }
    }
    std::snprintf(b, sizeof b, "  interrupt outputs asserted: %04x\n", lines_);
    return s + b;
}

std::string I82365::describe_cards() const {
    std::string s;
    for (int k = 0; k < kSockets; ++k) {
        const Socket& so = sockets_[k];
        s += "slot " + std::to_string(k) + ": ";
        if (!so.card) {
            s += "empty\n";
            continue;
        }
        const uint8_t st = status_of(k);
        s += so.card->describe() + "; " + ((st & ST_POWER) ? "powered" : "unpowered") +
             ((so.regs[R_INTCTL] & INT_NORESET) ? "" : ", in reset") + ((st & ST_READY) ? ", ready" : "") +
             (so.card->io_mode() ? ", I/O interface" : ", memory interface") + "\n";
    }
    return s;
}

}  // namespace emu
