/*
 * Presents an AtaDisk as a PC Card and builds cards from text descriptions. Attribute memory holds
 * the card information table and four configuration registers, and the index written to the option
 * register decides how the host reaches the drive. Common memory and I/O accesses are both reduced
 * to a register number from 0 to 15, which reg_read and reg_write turn into the port addresses the
 * disk expects. Power, the reset line and the option register's reset bit each hold the drive
 * through its own soft reset bit, and letting go starts a ready delay. State changes are announced
 * through changed().
 */
#include "devices/ata_card.h"
#include "devices/sram_card.h"
#include "devices/ne2000.h"

#include <cstdlib>

namespace emu {

namespace {
// Each tuple is a code, a length and that many bytes, and a reader steps by the lengths, so
// editing a tuple in the fixed tables means correcting its length by hand.
std::vector<uint8_t> build_cis() {
    std::vector<uint8_t> c = {
        0x01, 0x03, 0xD9, 0x01, 0xFF,              // device: function-specific, 250 ns, 2 KB
        0x18, 0x02, 0xDF, 0x01,                    // JEDEC identifier
        0x20, 0x04, 0x51, 0x01, 0x01, 0x00,        // manufacturer 0x0151, card 0x0001
    };
    const char* strings[] = {"QUELT", "ATA FLASH CARD", "QAF1"};
    // The version tuple is assembled separately so that its length follows the strings: 2 version
    // bytes, 6 + 15 + 5 for the terminated strings and the closing 0xFF make 29. The length is
    // stored in one byte, so the body must stay below 256.
    std::vector<uint8_t> v1 = {0x04, 0x01};
    for (const char* s : strings) {
        for (; *s; ++s) v1.push_back(uint8_t(*s));
        v1.push_back(0);
    }
    v1.push_back(0xFF);
    c.push_back(0x15);
    c.push_back(uint8_t(v1.size()));
    c.insert(c.end(), v1.begin(), v1.end());
    const uint8_t rest[] = {
        0x21, 0x02, 0x04, 0x01,                    // function: fixed disk, POST
        0x22, 0x02, 0x01, 0x01,                    // disk interface: ATA
        0x22, 0x03, 0x02, 0x0C, 0x0F,              // ATA features
        0x1A, 0x05, 0x01, 0x03, 0x00, 0x02, 0x0F,  // config: base 0x200, last index 3, 4 registers
        // 0: memory mapped (default), 5 V, 2 KB of common memory.
        0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20,
        // 1: 16 ports anywhere, 8- and 16-bit, any interrupt, level.
        0x1B, 0x0A, 0x81, 0x41, 0x99, 0x01, 0x55, 0x64, 0x30, 0xFF, 0xFF, 0x20,
        // 2: primary ATA ports, interrupt 14.
        0x1B, 0x0F, 0x82, 0x41, 0x99, 0x01, 0x55, 0xEA, 0x61, 0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0x2E, 0x20,
        // 3: secondary ATA ports, interrupt 15.
        0x1B, 0x0F, 0x83, 0x41, 0x99, 0x01, 0x55, 0xEA, 0x61, 0x70, 0x01, 0x07, 0x76, 0x03, 0x01, 0x2F, 0x20,
        0x14, 0x00,                                // no long link
        0xFF,
    };
    c.insert(c.end(), std::begin(rest), std::end(rest));
    return c;
}

constexpr uint8_t kCorReset = 0x80;
}  // namespace

const std::vector<uint8_t>& AtaCard::cis() {
    static const std::vector<uint8_t> c = build_cis();
    return c;
}

AtaCard::AtaCard(Clock& clock) : clock_(clock) {
    // The callback captures this, so the card must stay at one address while the disk lives.
    // Repeated levels are dropped, and intrq_ is stored before changed() so that whoever is told
    // reads the new level.
    disk_ = std::make_unique<AtaDisk>(clock, [this](bool l) {
        if (l == intrq_) return;
        intrq_ = l;
        changed();
    });
    event_ = clock_.add_event([this] { changed(); });
}

bool AtaCard::open(const std::string& path, bool read_only, std::string& err, bool snapshot) {
    path_ = path;
    read_only_ = read_only;
    return disk_->open(path, read_only, err, snapshot);
}

std::string AtaCard::describe() const {
    return "ata=" + path_ + (read_only_ ? ",ro" : "") + (disk_->snapshot() ? " (snapshot)" : "") + ", " + std::to_string(disk_->sectors()) + " sectors";
}

// Polls the alternate status register, because reading the main status register would acknowledge
// a pending interrupt. The cast is needed since the disk's read is not const.
bool AtaCard::ready() const {
    if (never_ready_ || !powered_ || in_reset_ || clock_.now < ready_at_) return false;
    return !(const_cast<AtaDisk&>(*disk_).read(kIoPortBase + ata::kControlPort, 1) & ata::ST_BSY);
}

// Time passing changes ready() without any register access, so the event calls changed() at the
// moment the delay ends.
void AtaCard::start_ready_wait() {
    ready_at_ = clock_.now + clock_.ns_to_cycles(kReadyNs);
    clock_.schedule(event_, ready_at_);
}

void AtaCard::power(bool on) {
    if (on == powered_) return;
    powered_ = on;
    // Power off forgets the configuration; the drive is held until the
    // card comes up again.
    cor_ = ccsr_ = prr_ = scr_ = 0;
    // Written straight to the disk, since reg_write drops accesses while the card is unpowered or
    // in reset. If power comes up with the reset line still asserted, the drive stays held and
    // reset(false) releases it.
    disk_->write(kIoPortBase + ata::kControlPort, 1, ata::CTL_SRST);
    if (on && !in_reset_) {
        disk_->write(kIoPortBase + ata::kControlPort, 1, 0);
        start_ready_wait();
    }
    changed();
}

void AtaCard::reset(bool asserted) {
    if (asserted == in_reset_) return;
    in_reset_ = asserted;
    // Without power only the line's level is recorded; power() looks at it when the card comes up.
    if (!powered_) return;
    if (asserted) {
        cor_ = ccsr_ = prr_ = scr_ = 0;
        disk_->write(kIoPortBase + ata::kControlPort, 1, ata::CTL_SRST);
    } else {
        disk_->write(kIoPortBase + ata::kControlPort, 1, 0);
        start_ready_wait();
    }
    changed();
}

// Only even addresses carry data, so table byte n is read at address 2n. The table is checked
// first and would hide the registers if it grew up to kConfigBase; its 125 bytes now end at
// address 248.
uint8_t AtaCard::attr_read(uint32_t addr) {
    if (!powered_ || (addr & 1)) return 0xFF;
    const auto& c = cis();
    if (addr / 2 < c.size()) return c[addr / 2];
    switch (addr) {
    case kConfigBase + 0: return cor_;
    // The interrupt and ready bits are computed on each read; the write masks keep them out of the
    // stored values.
    case kConfigBase + 2: return uint8_t((ccsr_ & ~0x02) | (intrq_ ? 0x02 : 0));
    case kConfigBase + 4: return uint8_t(prr_ | (ready() ? 0x02 : 0));
    case kConfigBase + 6: return scr_;
    default: return 0xFF;
    }
}

void AtaCard::attr_write(uint32_t addr, uint8_t v) {
    if (!powered_) return;
    switch (addr) {
    case kConfigBase + 0:
        if (v & kCorReset) {
            // Soft reset through the option register: back to memory mode.
            cor_ = kCorReset;
            disk_->write(kIoPortBase + ata::kControlPort, 1, ata::CTL_SRST);
        } else {
            // The drive is released only on the step from reset set to reset clear. Writing 0x80
            // and then 0x41 holds it, releases it and selects index 1, while a later change of
            // index alone leaves the drive running.
            if (cor_ & kCorReset) {
                disk_->write(kIoPortBase + ata::kControlPort, 1, 0);
                start_ready_wait();
            }
            cor_ = v;
        }
        changed();
        break;
    case kConfigBase + 2: ccsr_ = v & 0x64; break;
    case kConfigBase + 4: prr_ = v & 0xF0; break;
    case kConfigBase + 6: scr_ = v; break;
    default: break;
    }
}

// Maps a host port to a register number under the current index, or -1 when the card does not
// decode it.
int AtaCard::reg_of_port(uint32_t port) const {
    switch (cor_ & 0x3F) {
    case 1: return int(port & 0xF);
    case 2:
    case 3: {
        const uint32_t base = (cor_ & 0x3F) == 2 ? 0x1F0 : 0x170;
        // The subtraction is unsigned, so a port below the base wraps to a huge value and fails
        // the test. With base 0x1F0, port 0x1F6 gives 6 and 0x3F6 gives 0xE.
        if (port - base < 8) return int(port - base);
        if (port == base + 0x206) return 0xE;
        if (port == base + 0x207) return 0xF;
        return -1;
    }
    default: return -1;
    }
}

// Registers 8 and 9 repeat the data register and 0xD repeats register 1. Anything undecoded reads
// as all ones at the access width.
uint32_t AtaCard::reg_read(int reg, unsigned size) {
    if (!powered_ || in_reset_ || reg < 0) return size == 2 ? 0xFFFF : 0xFF;
    uint32_t pa;
    if (reg < 8) pa = kIoPortBase + ata::kDataPort + uint32_t(reg);
    else if (reg == 8 || reg == 9) pa = kIoPortBase + ata::kDataPort;
    else if (reg == 0xD) pa = kIoPortBase + ata::kDataPort + 1;
    else if (reg == 0xE) pa = kIoPortBase + ata::kControlPort;
    else return size == 2 ? 0xFFFF : 0xFF;
    return disk_->read(pa, size);
}

void AtaCard::reg_write(int reg, unsigned size, uint32_t v) {
    if (!powered_ || in_reset_ || reg < 0) return;
    uint32_t pa;
    if (reg < 8) pa = kIoPortBase + ata::kDataPort + uint32_t(reg);
    else if (reg == 8 || reg == 9) pa = kIoPortBase + ata::kDataPort;
    else if (reg == 0xD) pa = kIoPortBase + ata::kDataPort + 1;
    else if (reg == 0xE) pa = kIoPortBase + ata::kControlPort;
    else return;
    disk_->write(pa, size, v);
}

uint8_t AtaCard::common_read(uint32_t addr) {
    if (io_mode() || addr >= 0x800) return 0xFF;
    // The upper 1 KB is a window onto the data register, so a block copy through rising addresses
    // keeps moving sector data. Below it the 16 registers repeat: address 0x17 is register 7.
    return uint8_t(reg_read(addr >= 0x400 ? 8 : int(addr & 0xF), 1));
}

void AtaCard::common_write(uint32_t addr, uint8_t v) {
    if (io_mode() || addr >= 0x800) return;
    reg_write(addr >= 0x400 ? 8 : int(addr & 0xF), 1, v);
}

uint16_t AtaCard::io_read(uint32_t port, unsigned size) {
    return uint16_t(reg_read(io_mode() ? reg_of_port(port) : -1, size));
}

void AtaCard::io_write(uint32_t port, unsigned size, uint16_t v) {
    if (io_mode()) reg_write(reg_of_port(port), size, v);
}

// Splits "ata=disk.img,ro" into kind "ata", argument "disk.img" and option "ro". The first comma
// ends the argument, so a file name cannot contain one, though it may contain '='. On failure the
// result is null and err holds the reason.
std::unique_ptr<PcCard> make_card(const std::string& desc, Clock& clock, std::string& err, bool snapshot) {
    std::string kind = desc, arg;
    std::vector<std::string> opts;
    size_t comma = desc.find(',');
    std::string head = desc.substr(0, comma);
    if (comma != std::string::npos) {
        std::string rest = desc.substr(comma + 1);
        size_t p;
        while ((p = rest.find(',')) != std::string::npos) {
            opts.push_back(rest.substr(0, p));
            rest = rest.substr(p + 1);
        }
        // A trailing comma leaves an empty option here, which the ata and sram branches reject as
        // unknown.
        opts.push_back(rest);
    }
    size_t eq = head.find('=');
    kind = head.substr(0, eq);
    if (eq != std::string::npos) arg = head.substr(eq + 1);
    if (kind == "ata") {
        bool ro = false, busy = false;
        for (const std::string& o : opts) {
            if (o == "ro") ro = true;
            else if (o == "busy") busy = true;
            else {
                err = "card ata: unknown option '" + o + "' (ro, busy)";
                return nullptr;
            }
        }
        if (arg.empty()) {
            err = "card ata needs an image file: ata=FILE[,ro]";
            return nullptr;
        }
        auto card = std::make_unique<AtaCard>(clock);
        if (!card->open(arg, ro, err, snapshot)) {
            err = "card ata: " + err;
            return nullptr;
        }
        // With the busy option the image is opened as usual, but ready() stays false, which lets a
        // host's handling of a card that never comes up be exercised.
        card->set_never_ready(busy);
        return card;
    }
    if (kind == "ne2000") {
        if (!arg.empty()) {
            err = "card ne2000 takes options, not a file: ne2000[,mac=..][,net=..]";
            return nullptr;
        }
        return make_ne2000(opts, clock, err);
    }
    if (kind == "sram") {
        bool ro = false;
        for (const std::string& o : opts) {
            if (o == "ro") ro = true;
            else {
                err = "card sram: unknown option '" + o + "' (ro)";
                return nullptr;
            }
        }
        if (arg.empty()) {
            err = "card sram needs an image file: sram=FILE[,ro]";
            return nullptr;
        }
        auto card = std::make_unique<SramCard>();
        if (!card->open(arg, ro, err, snapshot)) {
            err = "card sram: " + err;
            return nullptr;
        }
        return card;
    }
    err = "unknown card kind '" + kind + "' (ata=FILE[,ro], sram=FILE[,ro] or ne2000)";
    return nullptr;
}

}  // namespace emu
