// Emulated time. One executed instruction is one core clock cycle; devices
// schedule events on the cycle count. In real-time mode the machine throttles
// the core so that cycles track the host clock.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

class Clock {
public:
    explicit Clock(uint64_t hz) : hz_(hz) {}
    uint64_t hz() const { return hz_; }

    // Current cycle. The CPU core updates it before every device access and
    // whenever it leaves its run loop.
    uint64_t now = 0;

    using Handler = std::function<void()>;
    // An event slot, fired once when now >= its deadline.
    int add_event(Handler h);
    void schedule(int id, uint64_t when);  // replaces a pending deadline
    void cancel(int id);
    bool pending(int id) const;
    // Earliest pending deadline, or UINT64_MAX.
    uint64_t next_deadline() const { return next_; }
    // Fires every event whose deadline <= now, in deadline order; afterwards
    // every deadline is later than now.
    void fire_due();

    // Through 128 bits: at 73.7 MHz a 64-bit product overflows after 250 s.
    uint64_t ns_to_cycles(uint64_t ns) const { return uint64_t((unsigned __int128)ns * hz_ / 1000000000u); }
    uint64_t cycles_to_ns(uint64_t c) const { return uint64_t((unsigned __int128)c * 1000000000u / hz_); }

private:
    struct Event {
        Handler fn;
        uint64_t when = UINT64_MAX;
    };
    void recompute();
    uint64_t hz_;
    uint64_t next_ = UINT64_MAX;
    std::vector<Event> events_;
    std::vector<bool> fired_;  // in the current fire_due()
};

}  // namespace emu
