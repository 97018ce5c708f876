/*
 * An ATA disk on an image file, driven through its task-file registers. command() decodes a
 * command, and what follows runs from one clock event: schedule() shows busy and notes the next
 * step, and complete() publishes a parked result or moves a block. Reads alternate between
 * load_block() and data_word_out(), writes between data_word_in() and write_block(), with buf_,
 * pos_, lba_ and left_ as the shared state. As there is a single event, a command is refused while
 * the drive is busy. AtaPort puts up to two disks behind one set of ports and one interrupt line.
 */
#include "devices/ata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

using namespace ata;

namespace {
// Drive latencies. Short against the driver's 10 ms tick, long enough that
// a driver reading status straight after a command sees it busy.
constexpr uint64_t kCommandNs = 20000;  // non-data commands, first sector of a read
constexpr uint64_t kSectorNs = 2000;    // each further sector of a block
constexpr uint64_t kDrqNs = 1000;       // write command to the first DRQ
constexpr uint64_t kResetNs = 2000000;  // soft reset to ready

constexpr uint64_t kMaxSectors = 1u << 28;

// ATA strings have the first character of each pair in the high byte and are padded with spaces:
// "1.0" in four words gives 0x312E, 0x3020, 0x2020, 0x2020.
void put_string(std::vector<uint16_t>& id, int first, int words, const char* s) {
    size_t n = std::strlen(s);
    for (int i = 0; i < words; ++i) {
        uint8_t hi = size_t(2 * i) < n ? uint8_t(s[2 * i]) : ' ';
        uint8_t lo = size_t(2 * i + 1) < n ? uint8_t(s[2 * i + 1]) : ' ';
        id[first + i] = uint16_t(hi << 8 | lo);
    }
}
}  // namespace

AtaDisk::AtaDisk(Clock& clock, Line intrq) : clock_(clock), line_(std::move(intrq)) {
    event_ = clock_.add_event([this] { complete(); });
}

// Only an image opened for writing can have changes to push out; a snapshot's writes live in
// overlay_ and end with the object.
AtaDisk::~AtaDisk() {
    if (fd_ >= 0) {
        if (!read_only_ && !snapshot_) ::fsync(fd_);
        ::close(fd_);
    }
}

// The new file is checked under its own descriptor first, so a path that fails those checks leaves
// the present image open. The lock is tried after the old image is closed.
bool AtaDisk::open(const std::string& path, bool read_only, std::string& err, bool snapshot) {
    int fd = ::open(path.c_str(), (read_only || snapshot ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        err = "disk image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    const char* why = nullptr;
    if (::fstat(fd, &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    else if (st.st_size == 0) why = "empty";
    else if (st.st_size % 512) why = "size is not a whole number of 512-byte sectors";
    else if (uint64_t(st.st_size) / 512 > kMaxSectors) why = "larger than 128 GB (28-bit sector numbers)";
    // Two writers would each cache what the other changes under it. (An
    // image opened before, this one's own, is let go first.)
    const bool exclusive = !read_only && !snapshot;
    // flock() locks belong to the open file description, so opening the same image again would
    // collide with this disk's own lock.
    if (!why && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Readers and snapshots share the lock, a writer needs it alone. LOCK_NB makes a conflict fail
    // at once instead of hanging the emulator.
    if (!why && ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        why = errno == EWOULDBLOCK ? (exclusive ? "in use by another emulator (the image is locked)"
                                                : "open for writing in another emulator (the image is locked)")
                                   : std::strerror(errno);
    if (why) {
        ::close(fd);
        err = "disk image " + path + ": " + why;
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    read_only_ = read_only;
    snapshot_ = snapshot;
    overlay_.clear();
    total_ = uint32_t(st.st_size / 512);
    heads_ = 16;
    spt_ = 63;
    // 16 heads of 63 sectors make 1008 per cylinder. A 200-sector image falls below that and gets
    // 63 sectors, 3 heads and 1 cylinder, so 189 of its sectors can be reached by cylinder, head
    // and sector.
    uint32_t c = total_ / (16 * 63);
    if (c == 0) {  // below 504 kB: one cylinder of whatever fits
        spt_ = uint8_t(std::min<uint32_t>(total_, 63));
        heads_ = uint8_t(std::max<uint32_t>(1, total_ / spt_));
        c = 1;
    }
    // At the cap the default geometry covers 16514064 sectors; what lies beyond needs LBA.
    cyls_ = uint16_t(std::min<uint32_t>(c, 16383));
    // The translation in use starts as the default one. Command 0x91 changes these two and leaves
    // heads_ and spt_ alone, which IDENTIFY reports separately.
    cur_heads_ = heads_;
    cur_spt_ = spt_;
    return true;
}

// Built anew for each IDENTIFY, because the translation, multiple count, DMA mode and write cache
// it reports can change between commands.
std::vector<uint16_t> AtaDisk::identify() const {
    std::vector<uint16_t> id(256, 0);
    id[0] = 0x0040;  // fixed disk
    id[1] = cyls_;
    id[3] = heads_;
    id[6] = spt_;
    put_string(id, 10, 10, "TQA2-0001");
    id[20] = 3;
    id[21] = 64;  // 32 kB buffer
    id[22] = 4;
    put_string(id, 23, 4, "1.0");
    put_string(id, 27, 20, "TAMRO EMULATED DISK");
    id[47] = 0x8000 | kMaxMultiple;
    id[49] = lba_capable_ ? 0x0200 : 0;
    id[51] = 0x0200;  // PIO mode 2 timing
    id[53] = 0x0003;  // words 54-58 and 64-70 valid
    // Single- and multiword DMA 0-2 offered (the board has no DMA engine,
    // the drive does not know), the selected one in the high byte; PIO 3
    // and 4 with flow control.
    id[62] = uint16_t(0x0007 | (sw_dma_ >= 0 ? 0x100 << sw_dma_ : 0));
    // With multiword mode 2 selected this is 0x0407. A mode of -1 means none is selected and must
    // not reach the shift.
    id[63] = uint16_t(0x0007 | (mw_dma_ >= 0 ? 0x100 << mw_dma_ : 0));
    id[64] = 0x0003;
    id[65] = id[66] = 120;
    id[67] = 240;
    id[68] = 120;
    id[80] = 0x001E;  // ATA-1 to ATA-4
    id[82] = 0x4028;  // power management, write cache
    id[83] = 0x4000;
    id[84] = 0x4000;
    id[85] = uint16_t(0x0008 | (write_cache_ ? 0x0020 : 0));
    id[86] = 0x0000;
    id[87] = 0x4000;
    // 1048576 sectors seen as 8 heads of 32 sectors give 4096 cylinders and a capacity of
    // 0x100000, stored low word first as 0x0000 and 0x0010.
    uint32_t cur_cyls = 0;
    if (cur_heads_ && cur_spt_)
        cur_cyls = std::min<uint32_t>(total_ / (uint32_t(cur_heads_) * cur_spt_), 65535);
    id[54] = uint16_t(cur_cyls);
    id[55] = cur_heads_;
    id[56] = cur_spt_;
    uint32_t cur_cap = cur_cyls * cur_heads_ * cur_spt_;
    id[57] = uint16_t(cur_cap);
    id[58] = uint16_t(cur_cap >> 16);
    // Bit 8 marks the count in the low byte as valid.
    id[59] = multiple_ ? uint16_t(0x0100 | multiple_) : 0;
    if (lba_capable_) {
        id[60] = uint16_t(total_);
        id[61] = uint16_t(total_ >> 16);
    }
    return id;
}

// Turns the task file into a sector number. With 16 heads of 63 sectors, cylinder 2, head 3,
// sector 4 is (2 * 16 + 3) * 63 + 3 = 2208; sectors count from 1, so 0 is refused. The result is
// not held against the disk's size here: fail_sector() does that for each sector.
bool AtaDisk::address(uint32_t& lba) const {
    if (select_ & SEL_LBA) {
        if (!lba_capable_) return false;
        lba = uint32_t(select_ & 0x0F) << 24 | uint32_t(hcyl_) << 16 | uint32_t(lcyl_) << 8 | sect_;
        return true;
    }
    unsigned head = select_ & 0x0F, cyl = unsigned(hcyl_) << 8 | lcyl_;
    if (!cur_spt_ || sect_ == 0 || sect_ > cur_spt_ || head >= cur_heads_) return false;
    lba = (uint32_t(cyl) * cur_heads_ + head) * cur_spt_ + (sect_ - 1);
    return true;
}

// The inverse of address(), in whichever form the LBA bit selects: 2208 gives back cylinder 2,
// head 3, sector 4. The upper half of select_ is kept, since it holds the unit and LBA bits.
void AtaDisk::set_address(uint32_t lba) {
    if (select_ & SEL_LBA) {
        sect_ = uint8_t(lba);
        lcyl_ = uint8_t(lba >> 8);
        hcyl_ = uint8_t(lba >> 16);
        select_ = uint8_t((select_ & 0xF0) | ((lba >> 24) & 0x0F));
    } else if (cur_spt_ && cur_heads_) {
        uint32_t track = lba / cur_spt_;
        sect_ = uint8_t(lba % cur_spt_ + 1);
        select_ = uint8_t((select_ & 0xF0) | (track % cur_heads_));
        uint32_t cyl = track / cur_heads_;
        lcyl_ = uint8_t(cyl);
        hcyl_ = uint8_t(cyl >> 8);
    }
}

// Sectors listed in idnf fail both ways, those in unc fail reads alone.
bool AtaDisk::fail_sector(uint32_t lba, bool writing, uint8_t& error) const {
    if (lba >= total_ || faults_.idnf.count(lba)) {
        error = ER_IDNF;
        return true;
    }
    if (!writing && faults_.unc.count(lba)) {
        error = ER_UNC;
        return true;
    }
    return false;
}

// With a multiple count of 8, a 20-sector transfer goes in blocks of 8, 8 and 4. left_ and
// multi_xfer_ must be set before this is called.
unsigned AtaDisk::block_sectors() const {
    unsigned per = multi_xfer_ ? multiple_ : 1;
    return unsigned(std::min<uint32_t>(left_, per));
}

uint8_t AtaDisk::status_now() const {
    if (!selected()) return 0;  // no unit 1
    if (stuck_) return ST_BSY;
    return status_;
}

// intrq_ is the drive's own request, kept even while the wire is masked. Only a change from off to
// on counts as an interrupt.
void AtaDisk::set_intrq(bool on) {
    if (on && !intrq_) ++interrupts_;
    intrq_ = on;
    update_line();
}

// Must follow any change of intrq_, control_ or select_, as the level is made from all three. The
// callback hears of changes only.
void AtaDisk::update_line() {
    // Only the selected unit drives the wire, and only with nIEN clear.
    bool level = intrq_ && !(control_ & CTL_NIEN) && selected();
    if (level != line_level_) {
        line_level_ = level;
        if (line_) line_(level);
    }
}

void AtaDisk::raise_irq() { set_intrq(true); }

// Whatever status_ held is lost to busy here, so the step that runs later has to set it again. The
// wait is at least one cycle, even when the time rounds to none.
void AtaDisk::schedule(Next what, uint64_t ns) {
    status_ = ST_BSY;
    next_ = what;
    clock_.schedule(event_, clock_.now + std::max<uint64_t>(1, clock_.ns_to_cycles(ns)));
}

// The outcome is parked until the event fires, so the guest sees busy and not the result in the
// meantime.
void AtaDisk::finish_after(uint64_t ns, uint8_t status, uint8_t error, bool irq) {
    pend_status_ = status;
    pend_error_ = error;
    pend_irq_ = irq;
    schedule(Next::Finish, ns);
}

void AtaDisk::complete() {
    switch (next_) {
    case Next::Finish:
        status_ = pend_status_;
        error_ = pend_error_;
        if (pend_signature_) {  // the diagnostic's device signature
            pend_signature_ = false;
            nsect_ = sect_ = 1;
            lcyl_ = hcyl_ = 0;
        }
        if (pend_irq_) raise_irq();
        break;
    case Next::LoadBlock: load_block(); break;
    case Next::WriteBlock: write_block(); break;
    case Next::ResetDone:
        // Otherwise the DMA mode and write cache setting survive the reset.
        if (revert_on_reset_) {  // the power-on settings again
            sw_dma_ = mw_dma_ = -1;
            write_cache_ = true;
        }
        status_ = ST_DRDY | ST_DSC;
        error_ = 0x01;  // diagnostics passed
        nsect_ = sect_ = 1;
        lcyl_ = hcyl_ = 0;
        // Reset selects unit 0 again, which can change who drives the wire, hence the
        // update_line() after it.
        select_ = 0;
        update_line();
        break;
    }
}

// One sector between buf_ and the image (or, for a snapshot, the sectors
// written so far).
bool AtaDisk::transfer_sector(uint32_t s, bool writing) {
    // buf_ holds the current block from lba_ on, so lba_ may move only after the whole block is
    // transferred.
    uint8_t* p = buf_.data() + 512 * (s - lba_);
    // Writes go to the overlay and not to the image; a sector not yet written there is read from
    // the image below.
    if (snapshot_) {
        auto it = overlay_.find(s);
        if (writing) {
            if (it == overlay_.end()) it = overlay_.emplace(s, std::vector<uint8_t>(512)).first;
            std::memcpy(it->second.data(), p, 512);
            return true;
        }
        if (it != overlay_.end()) {
            std::memcpy(p, it->second.data(), 512);
            return true;
        }
    }
    // The cast comes before the multiplication because s * 512 in 32 bits would wrap from sector
    // 8388608 on. A short transfer counts as a failure.
    const ssize_t n = writing ? ::pwrite(fd_, p, 512, off_t(s) * 512) : ::pread(fd_, p, 512, off_t(s) * 512);
    return n == 512;
}

// Returns true when the transfer is over. A sector in the busy list hangs the drive: no interrupt
// comes and the status stays busy until a soft reset clears stuck_. Any other failure leaves the
// sector's address in the task file, sets the error and interrupts.
bool AtaDisk::sector_fails(uint32_t s, bool writing) {
    if (faults_.busy.count(s)) {
        stuck_ = true;
        xfer_ = Xfer::None;
        return true;
    }
    uint8_t err = 0;
    bool bad = fail_sector(s, writing, err);
    if (!bad && !transfer_sector(s, writing)) {
        bad = true;
        err = writing ? ER_ABRT : ER_UNC;
    }
    if (!bad) return false;
    set_address(s);
    xfer_ = Xfer::None;
    error_ = err;
    status_ = ST_DRDY | ST_DSC | ST_ERR;
    raise_irq();
    return true;
}

// A read block is checked whole before any of it is offered: a failing
// sector anywhere in a multiple block fails the block, with the task file at
// that sector.
void AtaDisk::load_block() {
    block_ = block_sectors();
    buf_.assign(size_t(block_) * 512, 0);
    for (unsigned i = 0; i < block_; ++i)
        if (sector_fails(lba_ + i, false)) return;
    // Data is offered and the interrupt raised once per block, not once per sector.
    pos_ = 0;
    status_ = ST_DRDY | ST_DSC | ST_DRQ;
    raise_irq();
}

// Sectors ahead of a failing one are already written when it stops the block.
void AtaDisk::write_block() {
    for (unsigned i = 0; i < block_; ++i)
        if (sector_fails(lba_ + i, true)) return;
    set_address(lba_ + block_ - 1);
    left_ -= block_;
    lba_ += block_;
    if (left_) {
        // The next block is asked for at once, with the same interrupt that reports this one as
        // done; the last interrupt comes with DRQ clear.
        block_ = block_sectors();
        buf_.assign(size_t(block_) * 512, 0);
        pos_ = 0;
        status_ = ST_DRDY | ST_DSC | ST_DRQ;
    } else {
        xfer_ = Xfer::None;
        status_ = ST_DRDY | ST_DSC;
    }
    raise_irq();
}

// A sector count of 0 means 256. A multiple read of 8 sectors becomes ready after 20000 + 8 * 2000
// = 36000 ns.
void AtaDisk::start_read(bool multiple) {
    uint32_t lba;
    left_ = nsect_ ? nsect_ : 256;
    if (!address(lba)) {
        finish_after(kCommandNs, ST_DRDY | ST_DSC | ST_ERR, ER_IDNF, true);
        return;
    }
    multi_xfer_ = multiple;
    lba_ = lba;
    xfer_ = Xfer::Read;
    schedule(Next::LoadBlock, kCommandNs + kSectorNs * block_sectors());
}

// A read-only image aborts here, before the guest is asked for any data.
void AtaDisk::start_write(bool multiple) {
    uint32_t lba;
    left_ = nsect_ ? nsect_ : 256;
    if (read_only_) {
        finish_after(kCommandNs, ST_DRDY | ST_DSC | ST_ERR, ER_ABRT, true);
        return;
    }
    if (!address(lba)) {
        finish_after(kCommandNs, ST_DRDY | ST_DSC | ST_ERR, ER_IDNF, true);
        return;
    }
    multi_xfer_ = multiple;
    lba_ = lba;
    xfer_ = Xfer::Write;
    // The buffer is made ready now because the guest may fill it as soon as DRQ shows; words sent
    // earlier are dropped by data_word_in().
    block_ = block_sectors();
    buf_.assign(size_t(block_) * 512, 0);
    pos_ = 0;
    // The first block is asked for without an interrupt.
    finish_after(kDrqNs, ST_DRDY | ST_DSC | ST_DRQ, 0, false);
}

// SET FEATURES: the transfer mode (sector count: 0x00/0x01 PIO default,
// 0x08 + n PIO flow-control mode n, 0x10 + n single-word DMA n, 0x20 + n
// multiword DMA n; no Ultra DMA), the write cache, read look-ahead and the
// power-on defaults. Anything else aborts, with nothing changed.
void AtaDisk::set_features() {
    const uint8_t ok = ST_DRDY | ST_DSC, abort = ST_DRDY | ST_DSC | ST_ERR;
    bool good = true;
    switch (feature_) {
    case 0x03: {
        // The upper five bits give the kind of mode and the lower three its number: 0x22 is
        // multiword DMA mode 2. Choosing one DMA kind clears the other, so at most one is reported
        // as selected. PIO modes are accepted and not stored.
        unsigned mode = nsect_ & 0x07;
        switch (nsect_ & 0xF8) {
        case 0x00: good = nsect_ <= 0x01; break;
        case 0x08: good = mode <= 4; break;
        case 0x10:
            if ((good = mode <= 2)) {
                sw_dma_ = int(mode);
                mw_dma_ = -1;
            }
            break;
        case 0x20:
            if ((good = mode <= 2)) {
                mw_dma_ = int(mode);
                sw_dma_ = -1;
            }
            break;
        default: good = false; break;
        }
        break;
    }
    case 0x02: write_cache_ = true; break;
    case 0x82: write_cache_ = false; break;
    // 0x66 keeps the settings over a soft reset, 0xCC lets ResetDone put the power-on ones back.
    case 0x66: revert_on_reset_ = false; break;
    case 0xCC: revert_on_reset_ = true; break;
    case 0x55: case 0xAA: break;
    default: good = false; break;
    }
    if (good) finish_after(kCommandNs, ok, 0, true);
    else finish_after(kCommandNs, abort, ER_ABRT, true);
}

// READ VERIFY SECTORS: the sectors are read and checked but not offered;
// one interrupt at the end, or at the first that fails with the task file
// at it.
void AtaDisk::verify() {
    uint32_t lba;
    standby_ = false;
    uint32_t n = nsect_ ? nsect_ : 256;
    if (!address(lba)) {
        finish_after(kCommandNs, ST_DRDY | ST_DSC | ST_ERR, ER_IDNF, true);
        return;
    }
    // Each sector is held against the disk's size and the fault lists. The time charged grows with
    // the sectors passed, up to the first that fails.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t err = 0;
        // No event is scheduled, so no interrupt follows; status reads busy through stuck_.
        if (faults_.busy.count(lba + i)) {
            stuck_ = true;
            return;
        }
        if (fail_sector(lba + i, false, err)) {
            set_address(lba + i);
            finish_after(kCommandNs + kSectorNs * i, ST_DRDY | ST_DSC | ST_ERR, err, true);
            return;
        }
    }
    set_address(lba + n - 1);
    finish_after(kCommandNs + kSectorNs * n, ST_DRDY | ST_DSC, 0, true);
}

void AtaDisk::command(uint8_t cmd) {
    // Both units run the diagnostic; only the selected one takes others.
    if (!selected() && cmd != 0x90) return;
    if (stuck_ || (status_ & ST_BSY)) return;     // not accepted while busy
    ++commands_;
    // A new command withdraws the old interrupt and drops any transfer left half done, before its
    // own result is set up.
    set_intrq(false);
    xfer_ = Xfer::None;
    error_ = 0;
    const uint8_t ok = ST_DRDY | ST_DSC, abort = ST_DRDY | ST_DSC | ST_ERR;
    switch (cmd) {
    case 0xEC: {  // IDENTIFY DEVICE
        std::vector<uint16_t> id = identify();
        buf_.resize(512);
        // Low byte first, the order in which data_word_out() puts the words together again.
        for (int i = 0; i < 256; ++i) {
            buf_[2 * i] = uint8_t(id[i]);
            buf_[2 * i + 1] = uint8_t(id[i] >> 8);
        }
        pos_ = 0;
        left_ = 1;
        block_ = 1;
        xfer_ = Xfer::Identify;
        finish_after(kCommandNs, ok | ST_DRQ, 0, true);
        break;
    }
    case 0x91:  // INITIALIZE DEVICE PARAMETERS
        if (nsect_ == 0) {
            finish_after(kCommandNs, abort, ER_ABRT, true);
        } else {
            // The guest gives the highest head number, so 0x0F means 16 heads.
            cur_heads_ = uint8_t((select_ & 0x0F) + 1);
            cur_spt_ = nsect_;
            finish_after(kCommandNs, ok, 0, true);
        }
        break;
    case 0xC6:  // SET MULTIPLE MODE
        // Only powers of two pass: 8 & 7 is 0, 6 & 5 is 4. A count of 0 passes too and turns
        // multiple transfers off, after which 0xC4 and 0xC5 abort.
        if (nsect_ > kMaxMultiple || (nsect_ & (nsect_ - 1))) {
            finish_after(kCommandNs, abort, ER_ABRT, true);
        } else {
            multiple_ = nsect_;
            finish_after(kCommandNs, ok, 0, true);
        }
        break;
    case 0xE1:  // IDLE IMMEDIATE
    case 0x95:
    case 0xE3:  // IDLE (the standby timer is not modelled)
    case 0x97:
        standby_ = false;
        finish_after(kCommandNs, ok, 0, true);
        break;
    case 0xE0:  // STANDBY IMMEDIATE
    case 0x94:
    case 0xE2:  // STANDBY
    case 0x96:
        standby_ = true;
        finish_after(kCommandNs, ok, 0, true);
        break;
    case 0xE5:  // CHECK POWER MODE
    case 0x98:
        // The answer goes in the sector count: 0x00 in standby, 0xFF when active. Asking does not
        // wake the drive.
        nsect_ = standby_ ? 0x00 : 0xFF;
        finish_after(kCommandNs, ok, 0, true);
        break;
    case 0xE7:  // FLUSH CACHE: every write is on the image already
        finish_after(kCommandNs, ok, 0, true);
        break;
    case 0xEF: set_features(); break;
    case 0x90:  // EXECUTE DEVICE DIAGNOSTIC: unit 0 passed, unit 1 passed or absent
        standby_ = false;
        pend_signature_ = true;
        finish_after(kResetNs, ok, 0x01, true);
        break;
    case 0x40: case 0x41: verify(); break;  // READ VERIFY SECTORS
    case 0x70: {  // SEEK
        uint32_t lba;
        standby_ = false;
        // address() does not check an LBA against the disk's size, so it is done here.
        if (!address(lba) || lba >= total_) finish_after(kCommandNs, abort, ER_IDNF, true);
        else finish_after(kCommandNs, ok, 0, true);
        break;
    }
    case 0x20: case 0x21: standby_ = false; start_read(false); break;
    case 0x30: case 0x31: standby_ = false; start_write(false); break;
    case 0xC4:
    case 0xC5:
        if (!multiple_) finish_after(kCommandNs, abort, ER_ABRT, true);
        else if (cmd == 0xC4) start_read(true);
        else start_write(true);
        break;
    default:
        // The low four bits are ignored, so 0x10 to 0x1F are all this command.
        if ((cmd & 0xF0) == 0x10) {  // RECALIBRATE
            lcyl_ = hcyl_ = 0;
            finish_after(kCommandNs, ok, 0, true);
        } else {
            finish_after(kCommandNs, abort, ER_ABRT, true);
        }
        break;
    }
}

uint16_t AtaDisk::data_word_out() {
    if (!selected()) return 0;
    if ((xfer_ != Xfer::Read && xfer_ != Xfer::Identify) || !(status_ & ST_DRQ)) return 0xFFFF;
    uint16_t w = uint16_t(buf_[pos_] | buf_[pos_ + 1] << 8);
    pos_ += 2;
    // The rest runs once, on the word that empties the block.
    if (pos_ < size_t(block_) * 512) return w;
    if (xfer_ == Xfer::Identify) {
        xfer_ = Xfer::None;
        status_ = ST_DRDY | ST_DSC;
        return w;
    }
    set_address(lba_ + block_ - 1);
    left_ -= block_;
    lba_ += block_;
    // A read interrupts before each block, so its end brings no further interrupt.
    if (!left_) {
        xfer_ = Xfer::None;
        status_ = ST_DRDY | ST_DSC;
    } else {
        schedule(Next::LoadBlock, kSectorNs * block_sectors());
    }
    return w;
}

void AtaDisk::data_word_in(uint16_t w) {
    if (!selected()) return;
    if (xfer_ != Xfer::Write || !(status_ & ST_DRQ)) return;
    buf_[pos_] = uint8_t(w);
    buf_[pos_ + 1] = uint8_t(w >> 8);
    pos_ += 2;
    if (pos_ == size_t(block_) * 512) {
        // Dropping the request now lets write_block() raise a new one, which would otherwise be no
        // change on the wire and go uncounted.
        set_intrq(false);
        schedule(Next::WriteBlock, kSectorNs * block_);
    }
}

uint32_t AtaDisk::read(uint32_t pa, unsigned size) {
    uint32_t port = pa - kIoPortBase;
    if (port == kDataPort) {
        // A 32-bit access takes two words, the first in the low half. A byte access still uses up
        // a whole word.
        if (size == 4) {
            uint32_t lo = data_word_out();
            return lo | uint32_t(data_word_out()) << 16;
        }
        uint16_t w = data_word_out();
        return size == 1 ? w & 0xFF : w;
    }
    uint8_t v;
    switch (port) {
    case kDataPort + 1: v = error_; break;
    case kDataPort + 2: v = nsect_; break;
    case kDataPort + 3: v = sect_; break;
    case kDataPort + 4: v = lcyl_; break;
    case kDataPort + 5: v = hcyl_; break;
    case kDataPort + 6: v = select_; break;
    case kDataPort + 7:
        v = status_now();
        // The control port returns the same status without this, so a guest can poll there and
        // keep the interrupt pending.
        if (selected()) set_intrq(false);  // reading status acknowledges
        break;
    case kControlPort: v = status_now(); break;
    default: v = 0xFF; break;
    }
    return v;
}

void AtaDisk::write(uint32_t pa, unsigned size, uint32_t value) {
    uint32_t port = pa - kIoPortBase;
    if (port == kDataPort) {
        data_word_in(uint16_t(value));
        if (size == 4) data_word_in(uint16_t(value >> 16));
        return;
    }
    uint8_t v = uint8_t(value);
    switch (port) {
    case kDataPort + 1: feature_ = v; break;
    case kDataPort + 2: nsect_ = v; break;
    case kDataPort + 3: sect_ = v; break;
    case kDataPort + 4: lcyl_ = v; break;
    case kDataPort + 5: hcyl_ = v; break;
    case kDataPort + 6:
        select_ = v;
        update_line();
        break;
    case kDataPort + 7: command(v); break;
    case kControlPort: {
        // Reset works on both edges: setting SRST holds the drive busy with no event pending, and
        // clearing it starts the wait for ResetDone. Writes that leave SRST clear can change just
        // the interrupt mask.
        bool was_reset = control_ & CTL_SRST;
        control_ = v;
        if (v & CTL_SRST) {
            // Held in reset: busy, whatever was going on is dropped.
            clock_.cancel(event_);
            stuck_ = false;
            xfer_ = Xfer::None;
            multiple_ = 0;
            status_ = ST_BSY;
            set_intrq(false);
        } else if (was_reset) {
            schedule(Next::ResetDone, kResetNs);
        }
        update_line();
        break;
    }
    default: break;
    }
}

// The two units share one wire, so it is high while either asks. The callback keeps a pointer to
// this port, which must therefore stay where it is.
Line AtaPort::unit_line(int u) {
    return [this, u](bool l) {
        level_[u & 1] = l;
        if (line_) line_(level_[0] || level_[1]);
    };
}

// With no unit 1 attached, unit 0 answers for it, showing its task file but a status of 0. Unit 0
// must therefore be present.
uint32_t AtaPort::read(uint32_t pa, unsigned size) {
    AtaDisk* d = unit_[dev1_ ? 1 : 0];
    return (d ? d : unit_[0])->read(pa, size);
}

void AtaPort::write(uint32_t pa, unsigned size, uint32_t value) {
    // The selection is noted before the write is passed on, so it counts from the next data
    // access.
    if (pa - kIoPortBase == ata::kDataPort + 6) dev1_ = value & ata::SEL_DEV1;
    // The data port belongs to the selected unit alone.
    if (pa - kIoPortBase == ata::kDataPort) {
        if (AtaDisk* d = unit_[dev1_ ? 1 : 0]) d->write(pa, size, value);
        return;
    }
    // Both units take register and command writes, which keeps their task files and select bits in
    // step and lets 0x90 run on both; command() drops the others on the unit not selected.
    for (AtaDisk* d : unit_)
        if (d) d->write(pa, size, value);
}

}  // namespace emu
