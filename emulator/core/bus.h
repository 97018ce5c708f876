// Physical address space of the handheld: RAM, the probe hole above it, and
// memory-mapped units. The CPU core keeps its own fast path for RAM; everything
// else comes through Bus::read/Bus::write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Mmio {
public:
    virtual ~Mmio() = default;
    // size is 1, 2 or 4; pa is the full physical address.
    virtual uint32_t read(uint32_t pa, unsigned size) = 0;
    virtual void write(uint32_t pa, unsigned size, uint32_t value) = 0;
    // A unit that is plain memory (reads and writes have no other effect)
    // gives the host bytes of the 4 KB page at pa, so that the core reaches
    // them as it reaches RAM; others give nullptr.
    virtual uint8_t* plain_page(uint32_t /*pa*/) { return nullptr; }
};

// Physical memory layout.
constexpr uint32_t kMaxRam = 64u << 20;        // RAM and the probe hole end here
constexpr uint32_t kIoMemBase = 0x10000000;    // I/O memory window (kseg1 0xB0000000)
constexpr uint32_t kIoPortBase = 0x14000000;   // I/O port window (kseg1 0xB4000000)
constexpr uint32_t kUnitBase = 0x0B000000;     // VR41xx units
constexpr uint32_t kSerialBase = 0x0C000000;   // 16550 serial unit
constexpr uint32_t kLcdBase = 0x0A200000;      // LCD frame buffer

// Told about RAM written behind the CPU's back (loader, debugger, DMA), so
// that code the core has decoded from it is dropped.
class RamWatcher {
public:
    virtual ~RamWatcher() = default;
    virtual void ram_written(uint32_t pa, uint32_t len) = 0;
};

class Bus {
public:
    explicit Bus(uint32_t ram_bytes);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    uint8_t* ram() { return ram_; }
    uint32_t ram_size() const { return ram_size_; }

    // Claims [base, base+size). Later maps win over earlier ones.
    void map(uint32_t base, uint32_t size, Mmio* dev, std::string name);

    // Non-RAM accesses (RAM is served too, for the slow path and the debugger).
    // Return false when no region claims the address: a bus error.
    bool read(uint32_t pa, unsigned size, uint32_t& value);
    bool write(uint32_t pa, unsigned size, uint32_t value);

    // The host bytes of the 4 KB page at pa when a unit that is plain
    // memory holds all of it (and no other map covers any of it).
    uint8_t* plain_page(uint32_t pa) const;

    // Name of the region holding pa, or "" (diagnostics).
    const char* region_name(uint32_t pa) const;

    // Debugger/loader access to RAM only; false outside RAM.
    bool peek(uint32_t pa, void* out, uint32_t len) const;
    bool poke(uint32_t pa, const void* in, uint32_t len);
    bool zero(uint32_t pa, uint32_t len);

    // A device that writes RAM through ram() directly (DMA) calls this
    // afterwards. poke() and write() do it themselves.
    void ram_written(uint32_t pa, uint32_t len) {
        if (watcher_) watcher_->ram_written(pa, len);
    }
    void set_ram_watcher(RamWatcher* w) { watcher_ = w; }

private:
    struct Region {
        uint32_t base, size;
        Mmio* dev;
        std::string name;
        bool shadowed;  // a later map covers part of it
    };
    const Region* find(uint32_t pa) const;
    // The address space cut where the maps begin and end: each span's
    // addresses all go to one region (the last mapped that holds them), so
    // a span can be remembered whatever window or map it is. The last two
    // are: a device store looks up its register and then the page it lies
    // in (plain_page), which for the IDE task file is the card window's.
    struct Span {
        uint32_t base, size;
        const Region* region;
    };
    void make_spans();
    uint8_t* ram_;
    size_t ram_map_ = 0;
    uint32_t ram_size_;
    std::vector<Region> regions_;
    std::vector<Span> spans_;  // by base, apart, the gaps left out
    mutable const Span* last_[2] = {nullptr, nullptr};
    RamWatcher* watcher_ = nullptr;
};

}  // namespace emu
