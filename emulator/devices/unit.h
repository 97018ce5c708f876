// Common plumbing for the VR41xx on-chip units: 16-bit registers addressed by
// their offset from 0x0B000000, and the hooks a unit needs from the machine.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"

namespace emu {

// What every unit shares with the machine. (The core looks at the clock
// after every device access, so events a register write schedules are seen
// in time without further notice.)
struct UnitContext {
    explicit UnitContext(Clock& c) : clock(c) {}
    Clock& clock;
    // Strict mode: an access the hardware would not accept (wrong width).
    // Empty = tolerate it.
    std::function<void(const std::string&)> reject;
};

using Line = std::function<void(bool)>;

// A unit of 16-bit registers. Word and byte accesses are split or merged so
// that a sloppy driver still works; strict mode reports them instead.
class Unit16 : public Mmio {
public:
    Unit16(UnitContext& ctx, const char* name) : ctx_(ctx), name_(name) {}
    uint32_t read(uint32_t pa, unsigned size) override;
    void write(uint32_t pa, unsigned size, uint32_t value) override;

    // Register access by offset from kUnitBase (0x80 = level-1 status, ...).
    virtual uint16_t reg_read(uint32_t off) = 0;
    virtual void reg_write(uint32_t off, uint16_t value) = 0;

protected:
    void odd_width(uint32_t pa, unsigned size, bool write);
    UnitContext& ctx_;
    const char* name_;
};

// Registers that only hold what was written (units not modelled yet).
// Offsets listed in `write_only` read 0 and drop writes: status registers of
// absent units must not echo the acknowledgement back as a new event.
class RegisterFile : public Unit16 {
public:
    RegisterFile(UnitContext& ctx, const char* name, uint32_t first, uint32_t last)
        : Unit16(ctx, name), first_(first), regs_((last - first) / 2 + 1, 0) {}
    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;
    void set(uint32_t off, uint16_t value);
    void make_silent(uint32_t off) { silent_.push_back(off); }

private:
    bool silent(uint32_t off) const;
    uint32_t first_;
    std::vector<uint16_t> regs_;
    std::vector<uint32_t> silent_;
};

}  // namespace emu
