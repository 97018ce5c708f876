/*
 * Reads a 32-bit little-endian MIPS executable, places its segments in the emulated RAM and
 * answers symbol questions both ways, name to address and address to name. read_file() and parse()
 * take hold of the bytes and pass them to parse_held(), which checks the headers and collects the
 * segments that load() later copies. Symbols are worked out on demand: copy_symbol_tables() takes
 * the tables out of the file, early look-ups scan those copies, and read_symbols() builds full
 * maps once many addresses are asked for. After drop_bytes() symbols still work, but load() fails.
 */
#include "machine/elf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

namespace {
// Put together byte by byte, so neither the host's byte order nor the alignment of o matters.
// Nothing is checked here: the caller must know that the bytes exist.
uint16_t u16(const uint8_t* d, size_t o) { return uint16_t(d[o] | d[o + 1] << 8); }
uint32_t u32(const uint8_t* d, size_t o) {
    return uint32_t(d[o]) | uint32_t(d[o + 1]) << 8 | uint32_t(d[o + 2]) << 16 |
           uint32_t(d[o + 3]) << 24;
}
// Compares by subtraction, so off + len is never formed and cannot wrap. With total 100, off 90
// and len 20 fail because 20 > 10, while off 100 with len 0 passes.
bool inside(uint64_t off, uint64_t len, size_t total) { return off <= total && len <= total - off; }
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2;
// A symbol the look-ups know: defined in a section, of no type, an object
// or a function (e is the table entry).
bool kept_kind(const uint8_t* e) { return u16(e, 14) != 0 && (e[12] & 0xF) <= 2; }
// The name at offset at of a string table, or "" when the look-ups pass it
// over (past the table, unterminated, empty, a mapping or local label).
std::string_view kept_name(const std::vector<uint8_t>& strings, uint32_t at) {
    if (at >= strings.size()) return {};
    const char* s = reinterpret_cast<const char*>(strings.data()) + at;
    size_t len = strnlen(s, strings.size() - at);
    if (len == 0 || len == strings.size() - at || s[0] == '$' || s[0] == '.') return {};
    return {s, len};
}
constexpr uint16_t ET_EXEC = 2, EM_MIPS = 8;
}  // namespace

// Reads up to max bytes. out is filled only after the last read has succeeded, so it is empty
// after a failure.
bool read_host_file(const std::string& path, size_t max, std::vector<uint8_t>& out,
                    std::string& err) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        err = path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Devices and pipes may never end: read at most one byte past the limit,
    // into memory not cleared first (an endless one fills it all).
    std::unique_ptr<uint8_t[]> buf(new uint8_t[max + 1]);
    size_t have = 0;
    for (;;) {
        // have is at most max here, so at least one byte is asked for and a result of 0 can only
        // mean the end of the file. Short reads are normal and simply go round again.
        ssize_t n = ::read(fd, buf.get() + have, std::min<size_t>(max + 1 - have, 1 << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        have += size_t(n);
        if (have > max) {
            // A limit of whole megabytes is printed as such, 32 << 20 as "32 MB", and any other in
            // bytes.
            err = path + ": larger than " +
                  (max % (1 << 20) ? std::to_string(max) + " bytes" : std::to_string(max >> 20) + " MB");
            ::close(fd);
            return false;
        }
    }
    out.assign(buf.get(), buf.get() + have);
    ::close(fd);
    return true;
}

// Owns the image's bytes in one of two forms, a vector or a mapping; d_ and n_ describe whichever
// is in use and are valid only while this object lives.
struct ElfImage::Held {
    std::vector<uint8_t> copy;
    void* map = nullptr;
    size_t map_len = 0;
    ~Held() {
        if (map) ::munmap(map, map_len);
    }
};

bool ElfImage::read_file(const std::string& path, std::string& err) {
    // A regular file is mapped, not read: a test image is 22 MB, most of it
    // debugging sections the machine never looks at.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Whatever fails this test, a failed open or an empty file included, goes to the plain read
    // below, which produces the error message or gives the bytes to parse().
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        uint64_t(st.st_size) <= kMaxRam) {
        // A mapping outlives its descriptor, so fd is closed whether or not this worked. If it did
        // not, control falls through to the plain read.
        void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (m != MAP_FAILED) {
            auto h = std::make_shared<Held>();
            h->map = m;
            h->map_len = size_t(st.st_size);
            held_ = h;
            d_ = static_cast<const uint8_t*>(m);
            n_ = h->map_len;
            if (!parse_held(err)) {
                err = path + ": " + err;
                return false;
            }
            return true;
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    // No image this machine can hold is larger than its largest RAM.
    std::vector<uint8_t> bytes;
    if (!read_host_file(path, kMaxRam, bytes, err)) return false;
    if (!parse(std::move(bytes), err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

bool ElfImage::parse(std::vector<uint8_t> bytes, std::string& err) {
    auto h = std::make_shared<Held>();
    h->copy = std::move(bytes);
    held_ = h;
    // Taken after the move, so that it points into the buffer Held now owns.
    d_ = h->copy.data();
    n_ = h->copy.size();
    return parse_held(err);
}

// The checks are ordered so that each read is in range: 52 bytes cover the ELF header, the program
// header table is tested as a whole before the loop, and a segment's file range is tested before
// the segment is kept.
bool ElfImage::parse_held(std::string& err) {
    segs_.clear();
    syms_.clear();
    by_addr_.clear();
    syms_read_ = false;
    tables_.clear();
    tables_copied_ = false;
    const uint8_t* d = d_;
    const size_t n = n_;
    if (n < 52) {
        err = n >= 4 && std::memcmp(d, "\x7f" "ELF", 4) == 0
                  ? "truncated ELF header"
                  : "not an ELF file";
        return false;
    }
    if (std::memcmp(d, "\x7f" "ELF", 4) != 0) {
        err = "not an ELF file";
        return false;
    }
    if (d[4] != 1) {
        err = "not a 32-bit ELF file";
        return false;
    }
    if (d[5] != 1) {
        err = "not a little-endian ELF file";
        return false;
    }
    if (u16(d, 18) != EM_MIPS) {
        err = "not a MIPS ELF file (machine " + std::to_string(u16(d, 18)) + ")";
        return false;
    }
    if (u16(d, 16) != ET_EXEC) {
        err = "not an executable ELF file (type " + std::to_string(u16(d, 16)) + ")";
        return false;
    }
    entry_ = u32(d, 24);
    uint32_t phoff = u32(d, 28);
    uint16_t phentsize = u16(d, 42), phnum = u16(d, 44);
    if (phnum == 0) {
        err = "no program headers";
        return false;
    }
    // Entries may be longer than the 32 bytes used here, so the loop steps by phentsize. The
    // product is widened first, as two 16-bit values multiply as int and 65535 * 65535 does not
    // fit.
    if (phentsize < 32 || !inside(phoff, uint64_t(phentsize) * phnum, n)) {
        err = "program headers outside the file (truncated?)";
        return false;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        size_t o = phoff + size_t(i) * phentsize;
        if (u32(d, o) != PT_LOAD) continue;
        // In file order: offset, virtual address, physical address, size in the file, size in
        // memory.
        ElfSegment s{u32(d, o + 4), u32(d, o + 8), u32(d, o + 12), u32(d, o + 16), u32(d, o + 20)};
        if (!inside(s.offset, s.filesz, n)) {
            err = "segment " + std::to_string(i) + " extends past the end of the file (truncated?)";
            return false;
        }
        // load() zeroes memsz - filesz bytes, an unsigned difference that would wrap to a huge
        // count if filesz were the larger.
        if (s.filesz > s.memsz) {
            err = "segment " + std::to_string(i) + " has more file bytes than memory bytes";
            return false;
        }
        // Segments that take no memory are dropped, so a file with nothing else ends in the error
        // below.
        if (s.memsz) segs_.push_back(s);
    }
    if (segs_.empty()) {
        err = "no loadable segments";
        return false;
    }
    if (entry_ & 3) {
        err = "entry point " + hex(entry_) + " is not word-aligned";
        return false;
    }
    return true;
}

// A broken symbol table only costs the symbols, not the image.
void ElfImage::copy_symbol_tables() const {
    if (tables_copied_ || !d_) return;
    // Set before the headers are looked at, so a file without a usable table is not examined
    // again. The copies are what keeps look-ups working once the file's bytes are gone.
    tables_copied_ = true;
    const uint8_t* d = d_;
    const size_t n = n_;
    uint32_t shoff = u32(d, 32);
    uint16_t shentsize = u16(d, 46), shnum = u16(d, 48);
    if (!shoff || shentsize < 40 || !inside(shoff, uint64_t(shentsize) * shnum, n)) return;
    for (unsigned i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (u32(d, sh + 4) != SHT_SYMTAB) continue;
        uint32_t off = u32(d, sh + 16), size = u32(d, sh + 20), link = u32(d, sh + 24);
        uint32_t entsize = u32(d, sh + 36);
        // A failed check skips this table alone. Entries need 16 bytes because the look-ups read
        // that far into each, and link is the index of the section holding the names.
        if (entsize < 16 || !inside(off, size, n) || link >= shnum) continue;
        size_t strsh = shoff + size_t(link) * shentsize;
        uint32_t stroff = u32(d, strsh + 16), strsize = u32(d, strsh + 20);
        if (!inside(stroff, strsize, n)) continue;
        SymbolTable t;
        t.entries.assign(d + off, d + off + size);
        t.strings.assign(d + stroff, d + stroff + strsize);
        t.entsize = entsize;
        tables_.push_back(std::move(t));
    }
}

void ElfImage::read_symbols() const {
    if (syms_read_) return;
    syms_read_ = true;
    copy_symbol_tables();
    for (const SymbolTable& t : tables_) {
        const uint8_t* d = t.entries.data();
        const size_t size = t.entries.size();
        // A trailing piece shorter than an entry is ignored: 40 bytes with entsize 16 give two
        // entries, at 0 and 16.
        for (size_t so = 0; so + t.entsize <= size; so += t.entsize) {
            if (!kept_kind(d + so)) continue;
            std::string_view kept = kept_name(t.strings, u32(d, so));
            if (kept.empty()) continue;
            std::string n(kept);
            uint32_t value = u32(d, so + 4), sz = u32(d, so + 8);
            uint8_t info = d[so + 12];
            unsigned type = info & 0xF;
            ElfSymbol sym{value, sz, type == 2};
            auto it = syms_.find(n);
            // Prefer the global definition over same-named locals.
            if (it == syms_.end() || (info >> 4) != 0) syms_[n] = sym;
            // One name per address: an object or function replaces what is there, an untyped
            // symbol only fills a gap. Of untyped a, function b and untyped c at one address, b
            // stays. describe() must choose the same way when it scans.
            if (type != 0 || !by_addr_.count(value)) by_addr_[value] = {sz, n};
        }
    }
}

// Before the maps are made a name is looked for in the tables themselves:
// the machine names four symbols at start, and making the maps for them
// was 40% of a short run's start. look_up() takes them in one pass.
const ElfSymbol* ElfImage::symbol(const std::string& name) const {
    auto it = syms_.find(name);
    // Once the maps are complete a miss is final. Before that it only means the name has not been
    // found yet, and absent_ lists the names already searched for in vain.
    if (it != syms_.end() || syms_read_) return it == syms_.end() ? nullptr : &it->second;
    if (std::find(absent_.begin(), absent_.end(), name) != absent_.end()) return nullptr;
    look_up({name});
    it = syms_.find(name);
    return it == syms_.end() ? nullptr : &it->second;
}

void ElfImage::look_up(const std::vector<std::string>& names) const {
    if (syms_read_) return;
    copy_symbol_tables();
    struct Want {
        const std::string* name;
        bool found = false;
        ElfSymbol sym;
    };
    std::vector<Want> want;
    // Two quick filters for the scan: first marks the initial bytes of the wanted names and
    // shortest bounds the usable offsets, so an entry can be rejected without comparing it with
    // each name.
    bool first[256] = {};
    size_t shortest = ~size_t(0);
    for (const std::string& n : names) {
        // Names of these forms cannot be in the maps either, since kept_name() rejects them.
        if (n.empty() || n[0] == '$' || n[0] == '.' || syms_.count(n)) continue;
        want.push_back(Want{&n, false, ElfSymbol{}});
        first[uint8_t(n[0])] = true;
        shortest = std::min(shortest, n.size());
    }
    if (want.empty()) return;
    for (const SymbolTable& t : tables_) {
        const uint8_t* d = t.entries.data();
        const size_t size = t.entries.size(), strsize = t.strings.size();
        // Such a table cannot hold even the shortest name with its NUL. Skipping it also keeps
        // strsize - shortest below from wrapping.
        if (strsize <= shortest) continue;
        const char* strings = reinterpret_cast<const char*>(t.strings.data());
        for (size_t so = 0; so + t.entsize <= size; so += t.entsize) {
            uint32_t at = u32(d, so);
            // The offset must leave room for the shortest name and its NUL: with strsize 20 and
            // shortest 4, the last one accepted is 15.
            if (at >= strsize - shortest || !first[uint8_t(strings[at])]) continue;
            const char* s = strings + at;
            for (Want& w : want) {
                const size_t len = w.name->size();
                if (at >= strsize - len || s[len] != 0 || std::memcmp(s, w.name->data(), len) != 0) continue;
                if (!kept_kind(d + so)) continue;
                uint8_t info = d[so + 12];
                unsigned type = info & 0xF;
                // the global definition over same-named locals, as in the maps
                if (!w.found || (info >> 4) != 0) w.sym = ElfSymbol{u32(d, so + 4), u32(d, so + 8), type == 2};
                w.found = true;
            }
        }
    }
    // Found names join syms_ and the rest go to absent_, so symbol() need not scan for either
    // again.
    for (const Want& w : want) {
        if (w.found)
            syms_.emplace(*w.name, w.sym);
        else
            absent_.push_back(*w.name);
    }
}

// The first few addresses are looked for in the tables themselves, as names
// are: a run's end names two (pc, EPC), and the maps of a test image's
// 160,000 symbols cost that run more than the rest of its start.
std::string ElfImage::describe(uint32_t addr) const {
    uint32_t value = 0, size = 0;
    std::string name;
    // The first eight calls scan the tables; the ninth builds the maps, and from then on the count
    // stands still.
    if (!syms_read_ && ++described_ <= 8) {
        copy_symbol_tables();
        bool found = false;
        for (const SymbolTable& t : tables_) {
            const uint8_t* d = t.entries.data();
            const size_t n = t.entries.size();
            for (size_t so = 0; so + t.entsize <= n; so += t.entsize) {
                uint32_t v = u32(d, so + 4);
                unsigned type = d[so + 12] & 0xF;
                // Keeps the highest value not above addr. The name is tested last, so an entry
                // without a usable one never displaces an earlier candidate.
                if (v > addr || (found && v < value) || !kept_kind(d + so)) continue;
                // the same choice as the maps': at one value the last that is
                // not notype, else the first
                if (found && v == value && type == 0) continue;
                std::string_view kept = kept_name(t.strings, u32(d, so));
                if (kept.empty()) continue;
                found = true;
                value = v;
                size = u32(d, so + 8);
                name.assign(kept);
            }
        }
        if (!found) return "";
    } else {
        read_symbols();
        // upper_bound() gives the first symbol above addr, so the one before it is the nearest at
        // or below; at begin() there is none.
        auto it = by_addr_.upper_bound(addr);
        if (it == by_addr_.begin()) return "";
        --it;
        value = it->first;
        size = it->second.first;
        name = it->second.second;
    }
    uint32_t off = addr - value;
    // A symbol with a size covers just its own bytes, one without is taken to reach 64 KB. For
    // value 0x1000 and size 0x20, address 0x101c gives the name with +0x1c and 0x1020 gives "". No
    // lower symbol is tried instead.
    if (size ? off >= size : off >= 0x10000) return "";
    if (!off) return name;
    char b[24];
    std::snprintf(b, sizeof b, "+0x%x", off);
    return name + b;
}

// kseg0 and kseg1 are two views of the same low 512 MB, so clearing the top three bits gives the
// physical address: 0x80100000 and 0xa0100000 both become 0x00100000.
uint32_t ElfImage::load_address(const ElfSegment& s) {
    // Images linked for kseg0/kseg1 without a separate load address.
    if (s.paddr >= 0x80000000u && s.paddr < 0xC0000000u) return s.paddr & 0x1FFFFFFFu;
    return s.paddr;
}

void ElfImage::drop_bytes() {
    // Must come before d_ is cleared, because the copying reads through it. The entry point and
    // the segment list are kept as well.
    copy_symbol_tables();
    held_.reset();
    d_ = nullptr;
    n_ = 0;
}

bool ElfImage::load(Bus& bus, std::string& err, uint32_t reserved_lo, uint32_t reserved_hi) const {
    if (!d_) {
        err = "the image's bytes are no longer held";
        return false;
    }
    // All segments are checked before the first byte is written, so a rejected image leaves RAM as
    // it was. The sum is taken in 64 bits, where an address plus a size cannot wrap.
    for (const ElfSegment& s : segs_) {
        uint64_t pa = load_address(s), end = pa + s.memsz;
        if (end > bus.ram_size()) {
            err = "segment at " + hex(uint32_t(pa)) + " (" + std::to_string(s.memsz) +
                  " bytes) lies outside RAM (" + std::to_string(bus.ram_size() >> 20) + " MB)";
            return false;
        }
        // Both ranges are half-open: a segment ending exactly at reserved_lo or starting at
        // reserved_hi is accepted. A reserved_hi of 0 turns the test off.
        if (pa < reserved_hi && end > reserved_lo) {
            err = "segment at " + hex(uint32_t(pa)) + " overlaps the boot arguments at " +
                  hex(reserved_lo) + ".." + hex(reserved_hi - 1);
            return false;
        }
    }
    for (const ElfSegment& s : segs_) {
        uint32_t pa = load_address(s);
        bus.poke(pa, d_ + s.offset, s.filesz);
        // The tail that has no bytes in the file, typically .bss, must read as zero whatever RAM
        // held before.
        bus.zero(pa + s.filesz, s.memsz - s.filesz);
    }
    return true;
}

}  // namespace emu
