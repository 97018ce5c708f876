/*
 * Keeps a memory card's contents in RAM, loaded whole from a file that open() has checked, and
 * serves guest reads and writes from that copy. A writable card also passes each stored byte on to
 * its file, while read-only and snapshot cards close the file once it is loaded. Until open() is
 * called, both memories read as 0xFF.
 */
#include "devices/sram_card.h"

namespace emu {

int SramCard::size_code(uint32_t size) {
    // The largest unit that divides the size, as few units as possible.
    for (int scale = 6; scale >= 0; --scale) {
        // Units grow by a factor of four, from 512 B at scale 0 to 2 MB at scale 6. A 1 MB card is
        // not a multiple of 2 MB, so it becomes two units of 512 KB: (1 << 3) | 5 = 0x0D.
        const uint32_t unit = 512u << (2 * scale);
        if (size % unit == 0 && size / unit >= 1 && size / unit <= 32)
            return int(((size / unit - 1) << 3) | scale);
    }
    return -1;
}

SramCard::~SramCard() {
    if (file_) std::fclose(file_);
}

bool SramCard::open(const std::string& path, bool read_only, std::string& err, bool snapshot) {
    std::FILE* f = std::fopen(path.c_str(), read_only || snapshot ? "rb" : "r+b");
    if (!f) {
        err = "cannot open " + path + (read_only || snapshot ? "" : " for reading and writing");
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // The range check comes before the cast, so a failed ftell() or an oversized file is refused
    // and not truncated to 32 bits.
    const int code = size > 0 && size <= (64L << 20) ? size_code(uint32_t(size)) : -1;
    if (code < 0) {
        std::fclose(f);
        err = path + ": " + std::to_string(size) +
              " bytes: an SRAM card holds 1 to 32 units of 512 B, 2 KB, 8 KB, 32 KB, 128 KB, 512 KB or 2 MB";
        return false;
    }
    mem_.resize(size_t(size));
    if (std::fread(mem_.data(), 1, mem_.size(), f) != mem_.size()) {
        std::fclose(f);
        err = "cannot read " + path;
        return false;
    }
    path_ = path;
    read_only_ = read_only;
    snapshot_ = snapshot;
    if (read_only || snapshot)
        std::fclose(f);
    else
        file_ = f;
    // device: SRAM (type 6), 250 ns, write protected with the switch;
    // version 1; function: memory card; end.
    cis_ = {0x01, 0x03, uint8_t(0x61 | (read_only ? 0x08 : 0)), uint8_t(code), 0xFF,
            0x15, 0x12, 0x04, 0x01, 'Q', 'U', 'E', 'L', 'T', 0x00, 'S', 'R', 'A', 'M', ' ', 'C', 'A', 'R', 'D', 0x00, 0xFF,
            0x21, 0x02, 0x01, 0x00,
            0xFF};
    // The string tuple's length counts the bytes after it through its 0xFF: 31 in all, less 7 up
    // to here and 5 behind the tuple, gives 19.
    cis_[6] = uint8_t(cis_.size() - 7 - 5);
    return true;
}

std::string SramCard::describe() const {
    return "sram=" + path_ + (read_only_ ? ",ro" : "") + (snapshot_ ? " (snapshot)" : "") + ", " +
           std::to_string(mem_.size()) + " bytes";
}

uint8_t SramCard::attr_read(uint32_t addr) {
    if (addr & 1) return 0xFF;
    // Only even addresses carry tuple bytes, so address 12 gives cis_[6].
    const uint32_t i = addr / 2;
    return i < cis_.size() ? cis_[i] : 0xFF;
}

uint8_t SramCard::common_read(uint32_t addr) {
    return addr < mem_.size() ? mem_[addr] : 0xFF;
}

void SramCard::common_write(uint32_t addr, uint8_t v) {
    if (read_only_ || addr >= mem_.size()) return;
    mem_[addr] = v;
    // A snapshot has no file_, so its writes last only as long as this object.
    if (file_ && std::fseek(file_, long(addr), SEEK_SET) == 0) {
        std::fputc(v, file_);
        std::fflush(file_);
    }
}

}  // namespace emu
