/*
 * Models the card in two layers: the controller with its registers, buffer memory and receive
 * ring, and the PC card around it with configuration registers, a backend and a simulated wire.
 * Guest register accesses pass through the card to the chip only while it is powered, out of reset
 * and in I/O mode. Outgoing frames leave buffer memory when the transmit event fires and go to the
 * backend; incoming ones are polled, queued, delayed by their wire time and then written to the
 * ring. Changes to interrupt status or mask end in lines(), which reports only a changed request
 * level.
 */
#include "devices/ne2000.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

enum : uint8_t {
    CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04, CR_RD = 0x38, CR_PS = 0xC0,
    RD_READ = 0x08, RD_WRITE = 0x10, RD_ABORT = 0x20,
    ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_RXE = 0x04, ISR_TXE = 0x08, ISR_OVW = 0x10, ISR_CNT = 0x20,
    ISR_RDC = 0x40, ISR_RST = 0x80,
    RCR_AR = 0x02, RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10, RCR_MON = 0x20,
    TCR_LB = 0x06,
    DCR_WTS = 0x01,
    RSR_PRX = 0x01, RSR_PHY = 0x20,
    TSR_PTX = 0x01,
};

// The frame check sequence: the reflected CRC-32 of the frame, a byte a
// step (bit by bit it was a busy lab's largest cost).
struct FcsTable {
    uint32_t t[256];
    constexpr FcsTable() : t() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
            t[i] = c;
        }
    }
};
constexpr FcsTable kFcs;

// Returns the register without the final inversion. hash_index() needs it raw; receive() inverts
// it to get the check sequence it appends.
uint32_t fcs_register(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kFcs.t[(crc ^ p[i]) & 0xFF];
    return crc;
}

}  // namespace

unsigned Dp8390::hash_index(const uint8_t* addr) {
    // The chip latches the six most significant bits of the CRC register
    // (transmitted first: the reflected register's six lowest, reversed).
    const uint32_t r = fcs_register(addr, 6);
    unsigned idx = 0;
    // Bit 0 of the register ends up as bit 5 of the index: low bits 000001 give 32, and 000011
    // give 48.
    for (int b = 0; b < 6; ++b) idx = (idx << 1) | ((r >> b) & 1);
    return idx;
}

Dp8390::Dp8390(Clock& clock, const uint8_t mac[6]) : clock_(clock), ram_(kMemEnd - kMemStart, 0) {
    for (int i = 0; i < 6; ++i) prom_[2 * i] = prom_[2 * i + 1] = mac[i];
    for (int i = 28; i < 32; ++i) prom_[i] = 'W';
    tx_event_ = clock_.add_event([this] { transmit_done(); });
}

// Registers not listed here, among them the ring bounds, the addresses and the tally counters,
// keep their values, as does buffer memory. The pending transmit must be cancelled, since its TXP
// bit is gone.
void Dp8390::hard_reset() {
    clock_.cancel(tx_event_);
    cr_ = CR_STP | RD_ABORT;
    isr_ = ISR_RST;
    imr_ = 0;
    dcr_ = 0;
    tcr_ = 0;
    rcr_ = 0;
    rbcr_ = 0;
    lines();
}

// Must follow any change to isr_ or imr_. The callback runs synchronously, so callers finish
// updating their own state first.
void Dp8390::lines() {
    const bool now = irq();
    if (now != last_irq_) {
        last_irq_ = now;
        if (on_irq_change) on_irq_change();
    }
}

void Dp8390::set_isr(uint8_t bits) {
    isr_ |= bits;
    lines();
}

// The counter sticks at 0xFF instead of wrapping. From 0x80 on each further count raises CNT
// again, even if it was just acknowledged, until a read clears the counter.
void Dp8390::count(int n) {
    if (cntr_[n] < 0xFF) ++cntr_[n];
    if (cntr_[n] & 0x80) set_isr(ISR_CNT);
}

// The 32 PROM bytes repeat through everything below 0x4000; addresses from 0x8000 up read 0xFF.
// Writes outside buffer memory are dropped.
uint8_t Dp8390::mem_read(uint16_t addr) const {
    if (addr >= kMemStart && addr < kMemEnd) return ram_[addr - kMemStart];
    if (addr < kMemStart) return prom_[addr & 0x1F];
    return 0xFF;
}

void Dp8390::mem_write(uint16_t addr, uint8_t v) {
    if (addr >= kMemStart && addr < kMemEnd) ram_[addr - kMemStart] = v;
}

// Finishing the count puts the command field back to abort, so further data port accesses do
// nothing until a new command. A word access with one byte left also ends at 0 rather than
// wrapping to 0xFFFF.
void Dp8390::dma_step(unsigned n) {
    rsar_ = uint16_t(rsar_ + n);
    rbcr_ = rbcr_ > n ? uint16_t(rbcr_ - n) : 0;
    if (rbcr_ == 0) {
        cr_ = uint8_t((cr_ & ~CR_RD) | RD_ABORT);
        set_isr(ISR_RDC);
    }
}

uint16_t Dp8390::data_read(unsigned size) {
    // Without a read command in progress the port returns all ones and moves neither address nor
    // count.
    if ((cr_ & CR_RD) != RD_READ || rbcr_ == 0) return size == 2 ? 0xFFFF : 0xFF;
    uint16_t v = mem_read(rsar_);
    if (size == 2) v = uint16_t(v | mem_read(uint16_t(rsar_ + 1)) << 8);
    dma_step(size == 2 ? 2 : 1);
    return v;
}

void Dp8390::data_write(unsigned size, uint16_t v) {
    if ((cr_ & CR_RD) != RD_WRITE || rbcr_ == 0) return;
    mem_write(rsar_, uint8_t(v));
    if (size == 2) mem_write(uint16_t(rsar_ + 1), uint8_t(v >> 8));
    dma_step(size == 2 ? 2 : 1);
}

uint16_t Dp8390::read(unsigned reg, unsigned size) {
    reg &= 0x1F;
    if (reg >= 0x10 && reg < 0x18) return data_read(size);
    if (reg >= 0x18) {
        hard_reset();  // reading the reset port resets the card
        return 0xFF;
    }
    return reg_read(reg);
}

void Dp8390::write(unsigned reg, unsigned size, uint16_t v) {
    reg &= 0x1F;
    if (reg >= 0x10 && reg < 0x18) return data_write(size, v);
    if (reg >= 0x18) return;  // only a read of the reset port resets
    reg_write(reg, uint8_t(v));
}

uint8_t Dp8390::reg_read(unsigned reg) {
    if (reg == 0) return cr_;
    // The top two bits of CR choose the register page; register 0 is handled before this because
    // it is CR on every page.
    switch (cr_ >> 6) {
    case 0:
        switch (reg) {
        case 3: return bnry_;
        case 4: return tsr_;
        case 5: return 0;  // collisions: none on this wire
        case 7: return isr_;
        case 8: return uint8_t(rsar_);
        case 9: return uint8_t(rsar_ >> 8);
        case 0xC: return rsr_;
        case 0xD:
        case 0xE:
        case 0xF: {
            // reading a tally counter clears it
            const uint8_t v = cntr_[reg - 0xD];
            cntr_[reg - 0xD] = 0;
            return v;
        }
        default: return 0xFF;
        }
    case 1:
        if (reg <= 6) return par_[reg - 1];
        if (reg == 7) return curr_;
        return mar_[reg - 8];
    case 2:
        switch (reg) {
        case 1: return pstart_;
        case 2: return pstop_;
        case 4: return tpsr_;
        case 0xC: return rcr_;
        case 0xD: return tcr_;
        case 0xE: return dcr_;
        case 0xF: return imr_;
        default: return 0xFF;
        }
    default: return 0xFF;
    }
}

void Dp8390::reg_write(unsigned reg, uint8_t v) {
    if (reg == 0) return command(v);
    switch (cr_ >> 6) {
    case 0:
        switch (reg) {
        case 1: pstart_ = v; break;
        case 2: pstop_ = v; break;
        case 3: bnry_ = v; break;
        case 4: tpsr_ = v; break;
        case 5: tbcr_ = uint16_t((tbcr_ & 0xFF00) | v); break;
        case 6: tbcr_ = uint16_t((tbcr_ & 0x00FF) | v << 8); break;
        case 7:
            // RST is masked out of the acknowledgement, because command() and hard_reset() alone
            // set or clear it.
            isr_ &= uint8_t(~(v & 0x7F));  // write 1 to acknowledge; RST follows the stop state
            lines();
            break;
        case 8: rsar_ = uint16_t((rsar_ & 0xFF00) | v); break;
        case 9: rsar_ = uint16_t((rsar_ & 0x00FF) | v << 8); break;
        case 0xA: rbcr_ = uint16_t((rbcr_ & 0xFF00) | v); break;
        case 0xB: rbcr_ = uint16_t((rbcr_ & 0x00FF) | v << 8); break;
        case 0xC: rcr_ = v & 0x3F; break;
        case 0xD: tcr_ = v & 0x1F; break;
        case 0xE: dcr_ = v & 0x7F; break;
        case 0xF:
            imr_ = v & 0x7F;
            lines();
            break;
        }
        break;
    case 1:
        if (reg <= 6) par_[reg - 1] = v;
        else if (reg == 7) curr_ = v;
        else mar_[reg - 8] = v;
        break;
    default: break;  // page 2 is read-only here; page 3 is reserved
    }
}

// Applies stop and start first, then remote DMA, then transmit, since a transmit is accepted only
// in the started state that results from this same write.
void Dp8390::command(uint8_t v) {
    const bool was_txp = cr_ & CR_TXP;
    uint8_t n = uint8_t(v & ~CR_TXP);
    if (v & CR_STP) {
        n = uint8_t((n & ~CR_STA) | CR_STP);
        isr_ |= ISR_RST;
    } else if (v & CR_STA) {
        n = uint8_t(n & ~CR_STP);
        isr_ &= uint8_t(~ISR_RST);
    } else {
        // With neither bit written the run state carries over: CR at 0x22 and a write of 0x60 give
        // 0x62, page 1 and still started.
        n = uint8_t(n | (cr_ & (CR_STP | CR_STA)));
    }
    // Software can't clear TXP; it stays until transmit_done() or a hard reset drops it.
    cr_ = n | (was_txp ? CR_TXP : 0);
    if ((v & CR_RD) == RD_READ || (v & CR_RD) == RD_WRITE) {
        // A transfer of zero bytes would never reach the data port, so it completes here at once
        // with RDC set.
        if (rbcr_ == 0) dma_step(0);
    }
    // A second TXP while one is pending doesn't restart the timer. A 60-byte frame takes (60 + 12)
    // * 800 + 9600 = 67,200 ns.
    if ((v & CR_TXP) && !was_txp && (cr_ & CR_STA)) {
        cr_ |= CR_TXP;
        // 10 Mbit/s: 0.8 us a byte, with preamble and the frame check
        // sequence, then the interframe gap.
        const uint64_t ns = uint64_t(tbcr_ + 12) * 800 + 9600;
        clock_.schedule(tx_event_, clock_.now + clock_.ns_to_cycles(ns));
    }
    lines();
}

// The frame is read from buffer memory now, not when TXP was written, so the start page, count and
// data must stay unchanged until PTX. In loopback nothing leaves the chip, yet the transmit still
// completes with PTX.
void Dp8390::transmit_done() {
    if (!(cr_ & CR_TXP)) return;
    cr_ &= uint8_t(~CR_TXP);
    std::vector<uint8_t> frame(tbcr_);
    for (uint16_t i = 0; i < tbcr_; ++i) frame[i] = mem_read(uint16_t(tpsr_ * 256 + i));
    if (!(tcr_ & TCR_LB) && on_transmit) on_transmit(frame.data(), frame.size());
    tsr_ = TSR_PTX;
    set_isr(ISR_PTX);
}

bool Dp8390::accepts(const uint8_t* d) const {
    // The lowest bit of the first address byte marks a group address. Broadcast is decided by its
    // own bit and never reaches the hash.
    if (d[0] & 1) {
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (std::memcmp(d, bcast, 6) == 0) return rcr_ & RCR_AB;
        if (!(rcr_ & RCR_AM)) return false;
        const unsigned h = hash_index(d);
        // The upper three bits of the index choose the register and the lower three the bit: index
        // 29 tests bit 5 of mar_[3].
        return mar_[h >> 3] & (1u << (h & 7));
    }
    return (rcr_ & RCR_PRO) || std::memcmp(d, par_, 6) == 0;
}

// Filters first, then checks for room, and only then writes to the ring, so a refused frame leaves
// the ring and CURR untouched. Frames dropped for run state, length, address or a bad ring setup
// are not counted as missed; those lost to overflow are.
void Dp8390::receive(const uint8_t* frame, size_t len) {
    if (!(cr_ & CR_STA) || (cr_ & CR_STP) || (rcr_ & RCR_MON)) return;
    if (len < 14) return;  // not even a header: nothing a segment carries
    if (len > 4096) return;
    if (!accepts(frame)) return;
    // Reversed or equal bounds give 0, which must be rejected before the modulo below. CURR inside
    // the bounds also guarantees that put() starts with room before the ring's end.
    const unsigned ring = pstop_ > pstart_ ? unsigned(pstop_ - pstart_) : 0;
    if (!ring || curr_ < pstart_ || curr_ >= pstop_) return;
    if (isr_ & ISR_OVW) {  // until the overflow is acknowledged nothing more is taken
        ++missed_total_;
        count(2);
        return;
    }
    std::vector<uint8_t> f;
    f.reserve(std::max<size_t>(len, 60) + 4);
    f.assign(frame, frame + len);
    if (f.size() < 60) f.resize(60, 0);
    const uint32_t fcs = ~fcs_register(f.data(), f.size());
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(fcs >> (8 * i)));
    const unsigned count_bytes = unsigned(f.size());
    // The 4-byte header shares the first page, and the sum rounds up. A minimum frame is 64 bytes
    // with its check sequence, so 68 fit in 1 page; a 1514-byte frame gives 1518 + 4 = 1522, which
    // needs 6.
    const unsigned pages = (count_bytes + 4 + 255) / 256;
    // A BNRY outside the ring counts as the last page.
    const unsigned b = (bnry_ >= pstart_ && bnry_ < pstop_) ? bnry_ : pstop_ - 1u;
    // Free pages from CURR up to BNRY, around the ring. With PSTART 0x46, PSTOP 0x80, CURR 0x47
    // and BNRY 0x46 this is (70 + 58 - 71) % 58 = 57. CURR equal to BNRY gives 0, which means
    // full, so the driver must keep BNRY behind CURR for an empty ring.
    const unsigned avail = (b + ring - curr_) % ring;
    if (pages > avail) {
        ++missed_total_;
        count(2);
        set_isr(ISR_OVW);
        return;
    }
    // In the same ring, a 6-page frame at 0x7E gives 0x84, less 58 pages is 0x4A.
    unsigned next = curr_ + pages;
    if (next >= pstop_) next -= ring;
    const uint8_t status = uint8_t(RSR_PRX | ((frame[0] & 1) ? RSR_PHY : 0));
    const uint8_t hdr[4] = {status, uint8_t(next), uint8_t(count_bytes), uint8_t(count_bytes >> 8)};
    unsigned addr = curr_ * 256u;
    // In pieces up to the ring's end, each clipped to the buffer memory
    // as mem_write() does a byte.
    auto put = [&](const uint8_t* p, size_t n) {
        // The room check has shown that header and frame fit, so wrapping can't overwrite pages
        // the driver hasn't released. addr carries over between the two calls, which puts the
        // frame right behind its header.
        while (n) {
            const size_t run = std::min<size_t>(n, pstop_ * 256u - addr);
            const unsigned lo = std::max<unsigned>(addr, kMemStart);
            const unsigned hi = unsigned(std::min<size_t>(addr + run, kMemEnd));
            if (lo < hi) std::memcpy(&ram_[lo - kMemStart], p + (lo - addr), hi - lo);
            p += run;
            n -= run;
            addr += unsigned(run);
            if (addr >= pstop_ * 256u) addr = pstart_ * 256u;
        }
    };
    put(hdr, sizeof hdr);
    put(f.data(), f.size());
    // CURR and the receive status are updated before PRX is set, because set_isr() may call out at
    // once and whoever looks then must see the finished frame.
    curr_ = uint8_t(next);
    rsr_ = status;
    ++received_;
    set_isr(ISR_PRX);
}

std::string Dp8390::describe() const {
    char b[160];
    std::snprintf(b, sizeof b,
                  "CR %02x ISR %02x IMR %02x RCR %02x TCR %02x PSTART %02x PSTOP %02x BNRY %02x CURR %02x, "
                  "%u received, %u missed",
                  cr_, isr_, imr_, rcr_, tcr_, pstart_, pstop_, bnry_, curr_, received_, missed_total_);
    return b;
}

// ---- the card ----

namespace {

// Each tuple is a code, the body length and the body; the lone 0xFF ends the chain. The length
// comes from the list itself, so editing a body needs no second change.
std::vector<uint8_t> build_cis() {
    std::vector<uint8_t> t;
    auto tuple = [&](uint8_t code, std::initializer_list<uint8_t> body) {
        t.push_back(code);
        t.push_back(uint8_t(body.size()));
        t.insert(t.end(), body);
    };
    tuple(0x01, {0x00, 0xFF});                               // device: none
    tuple(0x15, {0x04, 0x01, 'P', 'C', 'M', 'C', 'I', 'A', 0x00,  // version 1 strings
                 'E', 't', 'h', 'e', 'r', 'n', 'e', 't', 0x00, 0xFF});
    tuple(0x20, {0x49, 0x01, 0x00, 0x20});                   // manufacturer and card id
    tuple(0x21, {0x06, 0x00});                               // function: network adapter
    tuple(0x1A, {0x01, 0x01, 0xF8, 0x03, 0x03});             // configuration: registers at 0x3F8
    // entry 0x21 (default): I/O interface, Vcc 5 V, 32 ports at 0x300
    // (10 lines decoded, 8 and 16-bit), interrupt level-mode, any of IRQ
    // 3, 5, 9-11, 15
    tuple(0x1B, {0xE1, 0x01, 0x19, 0x01, 0x55, 0xEA, 0x60, 0x00, 0x03, 0x1F, 0x30, 0x28, 0x8E});
    t.push_back(0xFF);
    return t;
}

// The trailing %c catches extra characters: it would raise the result to 7, so exactly 6 means the
// string ended after the last byte. An odd first byte is a group address and is refused.
bool parse_mac(const std::string& s, uint8_t mac[6]) {
    unsigned v[6];
    char tail;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
    return !(mac[0] & 1);
}

}  // namespace

const std::vector<uint8_t>& Ne2000Card::cis() {
    static const std::vector<uint8_t> c = build_cis();
    return c;
}

Ne2000Card::Ne2000Card(Clock& clock, const uint8_t mac[6], std::unique_ptr<NetBackend> backend, PcapDump* dump)
    : clock_(clock), chip_(clock, mac), backend_(std::move(backend)), dump_(dump) {
    std::memcpy(mac_, mac, 6);
    chip_.on_irq_change = [this] { changed(); };
    // The capture happens when transmission completes, stamped with emulated time, and before the
    // backend sees the frame.
    chip_.on_transmit = [this](const uint8_t* f, size_t n) {
        if (dump_) dump_->write(f, n, clock_.cycles_to_ns(clock_.now));
        backend_->send(f, n);
    };
    poll_event_ = clock_.add_event([this] { poll_backend(); });
    wire_event_ = clock_.add_event([this] { wire_done(); });
}

Ne2000Card::~Ne2000Card() {
    clock_.cancel(poll_event_);
    clock_.cancel(wire_event_);
}

std::string Ne2000Card::describe() const {
    char b[80];
    std::snprintf(b, sizeof b, "ne2000 Ethernet %02x:%02x:%02x:%02x:%02x:%02x, ", mac_[0], mac_[1], mac_[2], mac_[3],
                  mac_[4], mac_[5]);
    char q[64];
    std::snprintf(q, sizeof q, ", wire queue %zu, %llu dropped", wire_.size(), (unsigned long long)wire_dropped_);
    return b + backend_->describe() + "; " + chip_.describe() + q;
}

// Only even addresses carry data, so CIS byte i sits at address 2 * i. The configuration registers
// are tested first and would hide any CIS byte at the same address.
uint8_t Ne2000Card::attr_read(uint32_t addr) {
    if (addr & 1) return 0xFF;
    if (addr == kConfigBase) return cor_;
    if (addr == kConfigBase + 2) return uint8_t(ccsr_ | (chip_.irq() ? 0x02 : 0));
    const auto& c = cis();
    const uint32_t i = addr / 2;
    return i < c.size() ? c[i] : 0xFF;
}

void Ne2000Card::attr_write(uint32_t addr, uint8_t v) {
    if (addr == kConfigBase) {
        if (v & 0x80) {  // soft reset: back to the memory interface
            cor_ = 0;
            chip_.hard_reset();
        } else {
            cor_ = v & 0x7F;
        }
        // The option register decides io_mode(), which gates irq(), so the request can change here
        // although the chip's own level did not.
        changed();
    } else if (addr == kConfigBase + 2) {
        ccsr_ = v & 0x7C;
    }
}

uint16_t Ne2000Card::io_read(uint32_t port, unsigned size) {
    if (!active() || !io_mode()) return size == 2 ? 0xFFFF : 0xFF;
    uint16_t v = chip_.read(port & 0x1F, size);
    // The chip's registers are one byte wide, so the upper half of a word read floats high; the
    // data port at 0x10-0x17 supplies both bytes itself.
    if (size == 2 && (port & 0x1F) < 0x10) v = uint16_t(v | 0xFF00);
    return v;
}

void Ne2000Card::io_write(uint32_t port, unsigned size, uint16_t v) {
    if (!active() || !io_mode()) return;
    chip_.write(port & 0x1F, size, v);
}

void Ne2000Card::power(bool on) {
    if (on == powered_) return;
    powered_ = on;
    // Power-off empties the queue and cancels both events together: a leftover queue entry would
    // make arrive() believe the wire busy and never schedule delivery. Polling starts only for a
    // live backend, and poll_backend() then keeps itself going.
    if (!on) {
        cor_ = 0;
        clock_.cancel(poll_event_);
        clock_.cancel(wire_event_);
        wire_.clear();
    } else if (backend_->live()) {
        clock_.schedule(poll_event_, clock_.now + clock_.ns_to_cycles(kPollNs));
    }
    chip_.hard_reset();
    changed();
}

void Ne2000Card::reset(bool asserted) {
    if (asserted == in_reset_) return;
    in_reset_ = asserted;
    if (asserted) {
        cor_ = 0;
        chip_.hard_reset();
    }
    changed();
}

void Ne2000Card::inject(const uint8_t* frame, size_t len) {
    // Frames due while the card is held in reset are lost before the capture; those the chip later
    // filters out are still captured.
    if (!active()) return;
    if (dump_) dump_->write(frame, len, clock_.cycles_to_ns(clock_.now));
    chip_.receive(frame, len);
}

void Ne2000Card::arrive(const uint8_t* frame, size_t len) {
    if (!powered_) return;
    // The frame now on the wire stays at the head of the queue until wire_done(), so it counts
    // towards the bound.
    if (wire_.size() >= kWireQueue) {
        ++wire_dropped_;
        return;
    }
    wire_.emplace_back(frame, frame + len);
    if (wire_.size() == 1) {
        // an idle wire: this frame starts now
        wire_due_ = clock_.now + clock_.ns_to_cycles(wire_ns(len));
        clock_.schedule(wire_event_, wire_due_);
    }
}

void Ne2000Card::wire_done() {
    if (wire_.empty()) return;
    // Taken out of the queue before delivery, so that the next frame's timing is set from the new
    // head and this one's bytes outlive the removal.
    const std::vector<uint8_t> f = std::move(wire_.front());
    wire_.pop_front();
    // the next frame follows back to back, from when this one ended (not
    // from when the event happened to run), so the spacing stays exact
    if (!wire_.empty()) {
        wire_due_ += clock_.ns_to_cycles(wire_ns(wire_.front().size()));
        clock_.schedule(wire_event_, wire_due_);
    }
    inject(f.data(), f.size());
}

void Ne2000Card::poll_backend() {
    if (!powered_) return;
    backend_->poll([this](const uint8_t* f, size_t n) { arrive(f, n); });
    // The emulated clock drives polling, and the chain ends by itself once the card loses power.
    clock_.schedule(poll_event_, clock_.now + clock_.ns_to_cycles(kPollNs));
}

// Returns null with err set on failure. When mac= or net= is repeated the last one wins, while
// each hostfwd= adds a forward.
std::unique_ptr<PcCard> make_ne2000(const std::vector<std::string>& opts, Clock& clock, std::string& err) {
    uint8_t mac[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01};
    std::string net = "none";
    std::vector<std::string> forwards;
    for (const std::string& o : opts) {
        if (o.rfind("mac=", 0) == 0) {
            if (!parse_mac(o.substr(4), mac)) {
                err = "card ne2000: mac '" + o.substr(4) + "' is not a unicast XX:XX:XX:XX:XX:XX";
                return nullptr;
            }
        } else if (o.rfind("net=", 0) == 0) {
            net = o.substr(4);
        } else if (o.rfind("hostfwd=", 0) == 0) {
            forwards.push_back(o.substr(8));
        } else {
            err = "card ne2000: unknown option '" + o + "' (mac=, net=, hostfwd=)";
            return nullptr;
        }
    }
    auto backend = make_net_backend(net, forwards, err);
    if (!backend) {
        err = "card ne2000: " + err;
        return nullptr;
    }
    PcapDump* dump = net_dump(err);
    // A null dump alone isn't a failure; only err tells the two apart, so the caller must pass it
    // in empty.
    if (!dump && !err.empty()) {
        err = "card ne2000: " + err;
        return nullptr;
    }
    return std::make_unique<Ne2000Card>(clock, mac, std::move(backend), dump);
}

}  // namespace emu
