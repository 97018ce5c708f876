/*
 * Routes physical accesses to RAM first, then to the latest mapped device that holds the address;
 * unclaimed addresses below kMaxRam read as zero and swallow writes. Each map() appends a region
 * and rebuilds a sorted table of spans that do not overlap, which find() searches behind a
 * two-entry cache. The spans point into the region list and the cache points into the spans, so a
 * change to either list has to rebuild what depends on it. Writes to RAM made here are reported to
 * the watcher after the bytes are stored.
 */
#include "core/bus.h"

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace emu {

Bus::Bus(uint32_t ram_bytes) {
    if (ram_bytes > kMaxRam) ram_bytes = kMaxRam;
    // Rounds up to whole 4 KB pages: 5000 becomes 8192. The cap above keeps the addition from
    // overflowing.
    ram_bytes = (ram_bytes + 4095) & ~4095u;
    ram_size_ = ram_bytes;
    // An anonymous mapping: untouched RAM costs no host memory and reads as
    // zero; huge pages, where the host gives them, spare the 4 KB faults
    // of a boot's first touches (thousands a run).
    ram_map_ = ram_bytes ? ram_bytes : 4096;
    constexpr size_t kHuge = 2 << 20;
    // The extra 2 MB guarantee that an aligned start with ram_map_ bytes after it lies inside the
    // mapping.
    void* m = ::mmap(nullptr, ram_map_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    // Keep the huge-page-aligned part only.
    uintptr_t base = reinterpret_cast<uintptr_t>(m), start = (base + kHuge - 1) & ~(kHuge - 1);
    // Returns the unaligned ends. With a base 1 MB past a 2 MB boundary, 1 MB goes in front and 1
    // MB behind; with an aligned base, all 2 MB go behind. The destructor then has exactly
    // ram_map_ bytes to unmap.
    if (start > base) ::munmap(m, start - base);
    if (base + kHuge > start) ::munmap(reinterpret_cast<void*>(start + ram_map_), base + kHuge - start);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(start), ram_map_, MADV_HUGEPAGE);
#endif
    ram_ = reinterpret_cast<uint8_t*>(start);
}

Bus::~Bus() { ::munmap(ram_, ram_map_); }

// Keeps dev without owning it, so the device has to live as long as its addresses are used.
void Bus::map(uint32_t base, uint32_t size, Mmio* dev, std::string name) {
    // In unsigned arithmetic a difference below zero wraps to a huge value, so each comparison
    // tests both ends of a range. Only earlier regions are marked, as the new one wins the
    // overlap.
    for (Region& r : regions_)
        if (base - r.base < r.size || r.base - base < size) r.shadowed = true;
    regions_.push_back(Region{base, size, dev, std::move(name), false});
    make_spans();
}

// Cuts the address space at every region's start and end. A region 0x1000-0x3FFF with a later one
// at 0x2000-0x2FFF gives three spans, the outer two belonging to the first region.
void Bus::make_spans() {
    spans_.clear();
    last_[0] = last_[1] = nullptr;
    std::vector<uint64_t> cuts;
    for (const Region& r : regions_) {
        cuts.push_back(r.base);
        // In 64 bits, since a region that reaches the top of the address space ends at
        // 0x100000000.
        cuts.push_back(uint64_t(r.base) + r.size);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const uint32_t at = uint32_t(cuts[i]);
        const Region* owner = nullptr;
        // Searched from the newest map back. Testing the first address is enough, because no
        // region begins or ends inside a piece.
        for (auto it = regions_.rbegin(); it != regions_.rend() && !owner; ++it)
            if (at - it->base < it->size) owner = &*it;
        if (!owner) continue;
        const uint64_t end = cuts[i + 1];
        if (!spans_.empty() && spans_.back().region == owner && uint64_t(spans_.back().base) + spans_.back().size == at)
            spans_.back().size += uint32_t(end - at);
        else
            spans_.push_back(Span{at, uint32_t(end - at), owner});
    }
}

const Bus::Region* Bus::find(uint32_t pa) const {
    for (const Span* s : last_)
        if (s && pa - s->base < s->size) return s->region;
    // Finds the first span that starts after pa; only the one before it can hold pa.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), pa,
                               [](uint32_t a, const Span& s) { return a < s.base; });
    if (it == spans_.begin()) return nullptr;
    --it;
    if (pa - it->base >= it->size) return nullptr;
    last_[1] = last_[0];
    last_[0] = &*it;
    return it->region;
}

uint8_t* Bus::plain_page(uint32_t pa) const {
    pa &= ~0xFFFu;
    const Region* r = find(pa);
    // For a region under 4 KB the subtraction r->size - 0x1000 wraps, which the last test catches.
    if (!r || r->shadowed || pa - r->base > r->size - 0x1000 || r->size < 0x1000) return nullptr;
    return r->dev->plain_page(pa);
}

// memcpy allows an unaligned p. The value comes out in host byte order, so this relies on a
// little-endian host.
static uint32_t load_le(const uint8_t* p, unsigned size) {
    switch (size) {
    case 1: return p[0];
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    }
}

static void store_le(uint8_t* p, unsigned size, uint32_t v) {
    switch (size) {
    case 1: p[0] = uint8_t(v); break;
    case 2: { uint16_t h = uint16_t(v); std::memcpy(p, &h, 2); break; }
    default: std::memcpy(p, &v, 4); break;
    }
}

bool Bus::read(uint32_t pa, unsigned size, uint32_t& value) {
    // Written as a subtraction so that pa + size cannot wrap. An access that straddles the end of
    // RAM is not split but goes on to the regions.
    if (pa < ram_size_ && ram_size_ - pa >= size) {
        value = load_le(ram_ + pa, size);
        return true;
    }
    if (const Region* r = find(pa)) {
        value = r->dev->read(pa, size);
        return true;
    }
    // Nothing answers between the end of RAM and 64 MB: the memory sizer
    // must see neither its own pattern nor a fault there.
    if (pa < kMaxRam) {
        value = 0;
        return true;
    }
    return false;
}

bool Bus::write(uint32_t pa, unsigned size, uint32_t value) {
    if (pa < ram_size_ && ram_size_ - pa >= size) {
        store_le(ram_ + pa, size, value);
        ram_written(pa, size);
        return true;
    }
    if (const Region* r = find(pa)) {
        r->dev->write(pa, size, value);
        return true;
    }
    return pa < kMaxRam;
}

const char* Bus::region_name(uint32_t pa) const {
    if (pa < ram_size_) return "ram";
    if (const Region* r = find(pa)) return r->name.c_str();
    if (pa < kMaxRam) return "(above ram)";
    return "";
}

bool Bus::peek(uint32_t pa, void* out, uint32_t len) const {
    // pa equal to ram_size_ passes only with len 0. The first test keeps the subtraction from
    // wrapping.
    if (pa > ram_size_ || ram_size_ - pa < len) return false;
    std::memcpy(out, ram_ + pa, len);
    return true;
}

bool Bus::poke(uint32_t pa, const void* in, uint32_t len) {
    if (pa > ram_size_ || ram_size_ - pa < len) return false;
    std::memcpy(ram_ + pa, in, len);
    ram_written(pa, len);
    return true;
}

bool Bus::zero(uint32_t pa, uint32_t len) {
    if (pa > ram_size_ || ram_size_ - pa < len) return false;
    std::memset(ram_ + pa, 0, len);
    ram_written(pa, len);
    return true;
}

}  // namespace emu
