// An ATA flash card (CompactFlash-style) for a PC Card slot: its card
// information structure in attribute memory (device, JEDEC, manufacturer,
// version-1 strings, function identification "fixed disk" with its ATA
// extensions, configuration, four configuration-table entries: memory
// mapped, contiguous I/O, primary and secondary ATA ports), the
// configuration registers at attribute address 0x200 (option, status, pin
// replacement, socket and copy), and the board disk's ATA model behind
// either the common memory (memory interface) or the I/O window.
//
// Task-file decoding by the option register's index: 0 memory mapped
// (common memory 0x000-0x00F, data also at 0x400-0x7FF), 1 any 16-port
// block (port & 0xF), 2 ports 0x1F0-0x1F7 and 0x3F6-0x3F7, 3 ports
// 0x170-0x177 and 0x376-0x377. Registers 0-7 the task file, 8 and 9 the data
// register, 0xD the error register, 0xE alternate status and device control.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devices/ata.h"
#include "devices/pccard.h"

namespace emu {

class AtaCard : public PcCard {
public:
    static constexpr uint32_t kConfigBase = 0x200;  // card byte address
    // Reset released (or power applied) to RDY.
    static constexpr uint64_t kReadyNs = 2500000;

    explicit AtaCard(Clock& clock);
    bool open(const std::string& path, bool read_only, std::string& err, bool snapshot = false);

    std::string describe() const override;
    uint8_t attr_read(uint32_t addr) override;
    void attr_write(uint32_t addr, uint8_t v) override;
    uint8_t common_read(uint32_t addr) override;
    void common_write(uint32_t addr, uint8_t v) override;
    uint16_t io_read(uint32_t port, unsigned size) override;
    void io_write(uint32_t port, unsigned size, uint16_t v) override;
    void power(bool on) override;
    void reset(bool asserted) override;
    bool ready() const override;
    bool irq() const override { return io_mode() && intrq_; }
    bool io_mode() const override { return (cor_ & 0x3F) != 0; }

    // A faulty card: its RDY pin never rises after power and reset.
    void set_never_ready(bool on) { never_ready_ = on; }
    static const std::vector<uint8_t>& cis();
    uint8_t option() const { return cor_; }
    AtaDisk& disk() { return *disk_; }

private:
    int reg_of_port(uint32_t port) const;  // -1: not decoded
    uint32_t reg_read(int reg, unsigned size);
    void reg_write(int reg, unsigned size, uint32_t v);
    void start_ready_wait();

    Clock& clock_;
    std::unique_ptr<AtaDisk> disk_;
    std::string path_;
    bool read_only_ = false;
    bool never_ready_ = false;
    int event_;
    bool powered_ = false, in_reset_ = false, intrq_ = false;
    uint64_t ready_at_ = 0;
    uint8_t cor_ = 0, ccsr_ = 0, prr_ = 0, scr_ = 0;
};

}  // namespace emu
