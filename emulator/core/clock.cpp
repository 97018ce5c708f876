#include "core/clock.h"

namespace emu {

int Clock::add_event(Handler h) {
    events_.push_back(Event{std::move(h), UINT64_MAX});
    return int(events_.size()) - 1;
}

void Clock::schedule(int id, uint64_t when) {
    if (id < 0 || size_t(id) >= events_.size()) return;
    events_[id].when = when;
    if (when < next_) next_ = when;
    else recompute();
}

void Clock::cancel(int id) {
    if (id < 0 || size_t(id) >= events_.size()) return;
    uint64_t old = events_[id].when;
    events_[id].when = UINT64_MAX;
    if (old == next_) recompute();
}

bool Clock::pending(int id) const {
    return id >= 0 && size_t(id) < events_.size() && events_[id].when != UINT64_MAX;
}

void Clock::recompute() {
    uint64_t n = UINT64_MAX;
    for (const Event& e : events_)
        if (e.when < n) n = e.when;
    next_ = n;
}

void Clock::fire_due() {
    // One at a time: a handler may reschedule itself or others. An event
    // fires at most once per call: one a handler sets due again (a deadline
    // at or before now) waits for the next cycle, so every deadline lies in
    // the future when this returns, whatever the devices ask for.
    fired_.assign(events_.size(), false);
    while (next_ <= now) {
        size_t best = 0;
        uint64_t w = UINT64_MAX;
        for (size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].when < w) {
                w = events_[i].when;
                best = i;
            }
        }
        if (w > now) {
            next_ = w;
            break;
        }
        if (best < fired_.size() && fired_[best]) {
            events_[best].when = now + 1;
            recompute();
            continue;
        }
        if (best < fired_.size()) fired_[best] = true;
        events_[best].when = UINT64_MAX;
        recompute();
        Handler fn = events_[best].fn;  // the vector may grow under it
        if (fn) fn();
    }
}

}  // namespace emu
