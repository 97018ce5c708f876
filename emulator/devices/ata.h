// The board's IDE port: up to two ATA disks (units 0 and 1) on the task file
// at I/O ports 0x1F0-0x1F7 with the device control / alternate status
// register at 0x3F6, each backed by a host image file. Both units take every
// register write; the one the drive/head register selects answers reads and
// runs commands. An absent unit 1, selected, reads status 0 and takes no
// commands. Programmed I/O only: READ/WRITE
// SECTORS and MULTIPLE, READ VERIFY SECTORS, SEEK, IDENTIFY DEVICE,
// INITIALIZE DEVICE PARAMETERS, RECALIBRATE, SET MULTIPLE MODE, SET
// FEATURES (transfer mode, write cache, look-ahead, defaults), the power
// commands (IDLE, IDLE IMMEDIATE, STANDBY, STANDBY IMMEDIATE, CHECK POWER
// MODE), FLUSH CACHE and EXECUTE DEVICE DIAGNOSTIC; anything else (SMART
// among them: the drive does not offer it) aborts.
// Addressing by CHS (the current translation) or LBA (28 bits).
//
// Sector writes go to the image file as each sector completes, so the file
// holds them by the time the machine stops; a snapshot disk keeps them in
// memory instead and the file is never written. The image is locked while
// open: exclusively for writing, shared for reading and for a snapshot.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "devices/unit.h"

namespace emu {

struct AtaFaults {
    std::set<uint32_t> unc;   // reads of these sectors fail: ERR, error UNC
    std::set<uint32_t> idnf;  // reads and writes of these fail: ERR, error IDNF
    std::set<uint32_t> busy;  // a command reaching these leaves the drive busy until reset
};

namespace ata {
enum : uint8_t {
    ST_ERR = 0x01, ST_DRQ = 0x08, ST_DSC = 0x10, ST_DRDY = 0x40, ST_BSY = 0x80,
    ER_ABRT = 0x04, ER_IDNF = 0x10, ER_UNC = 0x40,
    CTL_NIEN = 0x02, CTL_SRST = 0x04,
    SEL_DEV1 = 0x10, SEL_LBA = 0x40,
};
constexpr uint32_t kDataPort = 0x1F0, kControlPort = 0x3F6;
constexpr unsigned kMaxMultiple = 16;  // sectors per READ/WRITE MULTIPLE block
}  // namespace ata

class AtaDisk : public Mmio {
public:
    // intrq drives the board's interrupt wire (true = asserted).
    AtaDisk(Clock& clock, Line intrq);
    ~AtaDisk() override;

    // Opens the image. False with a one-line reason: missing, not a regular
    // file, empty, not a whole number of 512-byte sectors, too large for
    // 28-bit addressing, or locked by another emulator.
    bool open(const std::string& path, bool read_only, std::string& err, bool snapshot = false);
    // Unit 0 or 1 on the port (the drive/head register's DEV bit).
    void set_unit(int u) { unit_ = u; }
    const std::string& path() const { return path_; }
    bool read_only() const { return read_only_; }
    bool snapshot() const { return snapshot_; }
    // A snapshot's written sectors, handed from one machine to the next
    // when it reboots in place.
    using Overlay = std::map<uint32_t, std::vector<uint8_t>>;
    Overlay take_overlay() { return std::exchange(overlay_, {}); }
    void set_overlay(Overlay o) { overlay_ = std::move(o); }
    void set_faults(AtaFaults f) { faults_ = std::move(f); }
    // A drive without LBA support: identify clears the capability and only
    // CHS addresses are accepted.
    void set_lba(bool on) { lba_capable_ = on; }

    uint32_t sectors() const { return total_; }
    uint16_t cyls() const { return cyls_; }
    uint8_t heads() const { return heads_; }
    uint8_t spt() const { return spt_; }
    std::vector<uint16_t> identify() const;

    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;

    // Counts for tests and statistics.
    uint64_t commands() const { return commands_; }
    uint64_t interrupts() const { return interrupts_; }

private:
    enum class Xfer { None, Read, Write, Identify };
    enum class Next { Finish, LoadBlock, WriteBlock, ResetDone };
    uint8_t status_now() const;
    void command(uint8_t cmd);
    void start_read(bool multiple);
    void start_write(bool multiple);
    void set_features();
    void verify();
    void finish_after(uint64_t ns, uint8_t status, uint8_t error, bool irq);
    void complete();
    void load_block();       // next read block into buf_, or the error
    void write_block();      // the block the host filled, to the image
    bool sector_fails(uint32_t s, bool writing);  // a fault ends the transfer
    void schedule(Next what, uint64_t ns);
    void data_word_in(uint16_t w);
    uint16_t data_word_out();
    bool address(uint32_t& lba) const;  // current task-file address
    void set_address(uint32_t lba);
    bool fail_sector(uint32_t lba, bool writing, uint8_t& error) const;
    void raise_irq();
    void set_intrq(bool on);
    void update_line();
    unsigned block_sectors() const;

    bool selected() const { return bool(select_ & ata::SEL_DEV1) == (unit_ == 1); }
    bool transfer_sector(uint32_t s, bool writing);

    Clock& clock_;
    Line line_;
    int event_;
    int fd_ = -1;
    int unit_ = 0;
    std::string path_;
    bool read_only_ = false;
    bool snapshot_ = false;
    std::map<uint32_t, std::vector<uint8_t>> overlay_;  // snapshot: the sectors written
    bool lba_capable_ = true;
    AtaFaults faults_;
    uint32_t total_ = 0;
    uint16_t cyls_ = 0;
    uint8_t heads_ = 0, spt_ = 0;
    uint8_t cur_heads_ = 0, cur_spt_ = 0;  // INITIALIZE DEVICE PARAMETERS
    unsigned multiple_ = 0;
    int sw_dma_ = -1, mw_dma_ = -1;  // selected DMA mode, -1 none
    bool write_cache_ = true;
    bool revert_on_reset_ = true;   // a soft reset restores the settings above
    bool standby_ = false;          // spun down until the next media access
    bool pend_signature_ = false;   // the pending completion sets the signature

    // Task file.
    uint8_t feature_ = 0, nsect_ = 0, sect_ = 0, lcyl_ = 0, hcyl_ = 0, select_ = 0;
    uint8_t error_ = 0, status_ = ata::ST_DRDY | ata::ST_DSC, control_ = 0;
    bool intrq_ = false, line_level_ = false;
    bool stuck_ = false;  // busy until reset (fault injection)

    // The transfer in progress.
    Xfer xfer_ = Xfer::None;
    uint32_t left_ = 0;        // sectors still to move, this one included
    uint32_t lba_ = 0;         // sector at the head of buf_
    unsigned block_ = 0;       // sectors in the current DRQ block
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;           // byte offset within buf_

    // What the pending event completes to.
    uint8_t pend_status_ = 0, pend_error_ = 0;
    bool pend_irq_ = false;
    bool multi_xfer_ = false;  // READ/WRITE MULTIPLE: blocks of multiple_ sectors
    Next next_ = Next::Finish;

    uint64_t commands_ = 0, interrupts_ = 0;
};

// The port's wiring of the units: register writes reach both, reads come
// from the selected unit (from unit 0 when unit 1 is absent: it answers for
// it), and the interrupt wire is asserted by whichever unit drives it.
class AtaPort : public Mmio {
public:
    explicit AtaPort(Line intrq) : line_(std::move(intrq)) {}
    // The line each unit drives (give it to the unit's constructor).
    Line unit_line(int u);
    void attach(int u, AtaDisk* d) { unit_[u & 1] = d; }
    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;

private:
    Line line_;
    AtaDisk* unit_[2] = {};
    bool level_[2] = {};
    bool dev1_ = false;
};

}  // namespace emu
