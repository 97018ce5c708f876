// VR4121-class core: MIPS III integer ISA run in 32-bit mode, VR41xx CP0 and
// a 32-entry software-refilled TLB. No FPU.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/bus.h"
#include "core/clock.h"

namespace emu {

class Trace;

// Why Cpu::run returned.
enum class Stop {
    Budget,     // reached the cycle limit given to run()
    Yield,      // something asked the core to return (irq change, new event)
    Standby,    // executed STANDBY/SUSPEND; no unmasked interrupt pending
    Hibernate,  // executed HIBERNATE
    Break,      // hit a debugger breakpoint or finished a single step
    Reset,      // jumped to the reset vector 0xBFC00000
    Fault,      // emulation cannot go on (see fault_message())
};

class Cpu {
public:
    Cpu(Bus& bus, Clock& clock);
    ~Cpu();

    // Register file (sign-extended 64-bit GPRs, as the core holds them).
    uint64_t gpr[32] = {};
    uint64_t hi = 0, lo = 0;
    uint32_t pc = 0;

    void reset();  // cold reset state: BEV=1, ERL=1, pc = 0xBFC00000

    // Runs until clock.now >= until, or an earlier Stop. Keeps clock.now current
    // (exact at every device access) and fires due Clock events itself at
    // their cycle. Budgets are exact, so a run may end between a branch and
    // its delay slot: pc is then the slot, and the next run()/step() goes on
    // from there (nothing can be taken in between).
    Stop run(uint64_t until);
    // Executes exactly one instruction (or takes one exception).
    Stop step();

    // Hardware interrupt inputs: ip is 2..6 (Cause.IP2..IP6); IP7 is the
    // core's own Count/Compare timer. Called from a device access the change
    // is seen before the next instruction. Emulation thread only.
    void set_irq(int ip, bool level);
    // Ask run() to return at the next instruction boundary (Stop::Yield).
    // Safe from another thread (noticed within about a million cycles).
    void yield() { yield_ = true; }
    // Earliest cycle at which the core itself raises an interrupt (Compare), or UINT64_MAX.
    uint64_t next_internal_event() const;
    // True when Status/Cause allow an interrupt to be taken or to end STANDBY.
    bool interrupt_pending() const;
    // Could any interrupt ever wake the core? (IE set or an IM bit set for a live line.)
    bool interrupts_possible() const;

    // CP0 access for the debugger and tests (register number 0..31).
    uint32_t cp0(int reg) const;
    void set_cp0(int reg, uint32_t value);

    // A TLB entry as TLBR would read it (PageMask, EntryHi, EntryLo0/1).
    struct TlbView {
        uint32_t page_mask, entry_hi, entry_lo0, entry_lo1;
    };
    TlbView tlb_entry(int index) const;

    // Debugger: translate a virtual address without side effects.
    bool translate_debug(uint32_t va, bool write, uint32_t& pa) const;
    void add_breakpoint(uint32_t va);
    void remove_breakpoint(uint32_t va);

    // Debugger watchpoints on virtual data addresses: a load (kWatchRead) or
    // store (kWatchWrite) touching [va, va+len) ends run()/step() with
    // Stop::Break right after the accessing instruction. Pages holding a
    // watched range never enter the soft TLB, so unwatched code runs at
    // full speed.
    static constexpr unsigned kWatchWrite = 1, kWatchRead = 2;
    void add_watchpoint(uint32_t va, uint32_t len, unsigned kinds);
    void remove_watchpoint(uint32_t va, uint32_t len, unsigned kinds);
    struct WatchHit {
        uint32_t va;      // first watched byte the access touched
        unsigned kind;    // the access: kWatchWrite or kWatchRead
        unsigned kinds;   // what the watchpoint it hit watches
    };
    // The access that ended the last run()/step(), if a watchpoint did.
    const WatchHit* watch_hit() const;

    // Tracing of exceptions, TLB operations and instructions as t's options
    // say (nullptr: none). The trace outlives the core's use of it.
    void set_trace(Trace* t);
    // The instruction behind the device access in progress (for traces).
    uint32_t access_pc() const;

    // The engine: the interpreter, or the translator of straight register-only
    // code into host code on top of it (x86-64 hosts). Both run the same
    // machine to the instruction. set_engine is false when the engine
    // asked for is not on this host (the interpreter then runs).
    enum class Engine { Interp, Jit };
    bool set_engine(Engine e);
    Engine engine() const;
    static bool jit_available();
    // The translator's code buffer in bytes (before set_engine; the
    // default is 32 MB). When it fills, every translation is dropped.
    static constexpr uint32_t kJitBufferMinKb = 64, kJitBufferMaxKb = 1u << 20;
    void set_jit_buffer(size_t bytes);
    // A word is translated at its n-th execution (1..255; tests make it
    // 1 so that everything that can be is).
    void set_jit_warm(unsigned n);
    uint64_t translated_runs() const;
    uint64_t jit_resets() const;  // times the code buffer filled

    // Statistics. instructions() is exact during a device access too.
    uint64_t instructions() const;
    uint64_t standby_count = 0;
    uint64_t exception_count = 0;
    uint64_t tlb_refill_count = 0;
    uint64_t fast_forwarded = 0;  // instructions of loops counted many turns at once

    const std::string& fault_message() const { return fault_msg_; }

    // A data access that no region claims: false (default) ends run() with
    // Stop::Fault; true raises a bus error exception (DBE/IBE) instead.
    bool bus_error_raises = false;

    // Drop decoded code for RAM changed behind the core. Bus::poke/write and
    // Bus::ram_written already do this; the core's own stores are tracked.
    void invalidate_code(uint32_t pa, uint32_t len);

    struct Impl;

private:
    Impl* impl_;
    std::atomic<bool> yield_{false};
    std::string fault_msg_;
    friend struct Impl;
};

}  // namespace emu
