// Kernel images: ELF32 little-endian MIPS executables, loaded at the physical
// addresses of their PT_LOAD segments. The symbol table is kept for the log
// view and for naming addresses in reports.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bus.h"

namespace emu {

struct ElfSegment {
    uint32_t offset, vaddr, paddr, filesz, memsz;
};

struct ElfSymbol {
    uint32_t value = 0, size = 0;
    bool function = false;
};

// Reads a whole regular file of at most max bytes (a directory, an endless
// device or a larger file is refused). On failure, err names the file and
// says why.
bool read_host_file(const std::string& path, size_t max, std::vector<uint8_t>& out,
                    std::string& err);

class ElfImage {
public:
    // Parses and checks an image held in memory. On failure, err says why.
    bool parse(std::vector<uint8_t> bytes, std::string& err);
    bool read_file(const std::string& path, std::string& err);

    // Copies the segments into RAM and clears their zero-filled tails.
    // Fails, touching nothing, when a segment does not fit in RAM or would
    // overlap [reserved_lo, reserved_hi).
    bool load(Bus& bus, std::string& err, uint32_t reserved_lo = 0, uint32_t reserved_hi = 0) const;
    // Reads the symbols and lets the file's bytes go (load() then fails):
    // a file mapped for the run could be rewritten under it.
    void drop_bytes();

    uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segs_; }
    const ElfSymbol* symbol(const std::string& name) const;
    // Looks for several names in one pass over the tables; symbol() then
    // has them (or knows they are not there) at no further cost.
    void look_up(const std::vector<std::string>& names) const;
    // "name+0x10" for an address inside a known function or object, else "".
    std::string describe(uint32_t addr) const;
    // Physical address a segment's bytes go to.
    static uint32_t load_address(const ElfSegment& s);

private:
    bool parse_held(std::string& err);
    void read_symbols() const;
    // The file's bytes: a read-only mapping of a regular file, or a copy.
    struct Held;
    std::shared_ptr<const Held> held_;
    const uint8_t* d_ = nullptr;
    size_t n_ = 0;
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segs_;
    // The symbol and string tables, copied out when the bytes go so that
    // the maps are made only at the first look-up: a test image's table
    // has 160,000 entries, which a run that names no address never needs.
    struct SymbolTable {
        std::vector<uint8_t> entries, strings;
        uint32_t entsize = 0;
    };
    void copy_symbol_tables() const;
    mutable bool tables_copied_ = false;
    mutable std::vector<SymbolTable> tables_;
    mutable bool syms_read_ = false;
    mutable unsigned described_ = 0;
    mutable std::map<std::string, ElfSymbol> syms_;
    mutable std::vector<std::string> absent_;  // names look_up() did not find
    mutable std::map<uint32_t, std::pair<uint32_t, std::string>> by_addr_;  // value -> (size, name)
};

}  // namespace emu
