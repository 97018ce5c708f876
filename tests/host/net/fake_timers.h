// A fake clock for the network host suites: pending timers in a list, the
// suite's jiffies advanced tick by tick, each timer run when it falls due.
// The timer calls are defined here: include it from one file of a suite.
#ifndef TESTS_HOST_NET_FAKE_TIMERS_H
#define TESTS_HOST_NET_FAKE_TIMERS_H
#include <vector>

#include <tamro/timer.h>

namespace fake_timers {
inline std::vector<kernel_timer*> pending;
}

extern "C" {
void add_timer(kernel_timer* t)
{
    t->slot_link = &t->next;
    fake_timers::pending.push_back(t);
}
int del_timer(kernel_timer* t)
{
    auto& p = fake_timers::pending;
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (*it == t) {
            p.erase(it);
            t->slot_link = nullptr;
            return 1;
        }
    }
    return 0;
}
int mod_timer(kernel_timer* t, unsigned long expires)
{
    int was = del_timer(t);
    t->expires = expires;
    add_timer(t);
    return was;
}
}

namespace fake_timers {

// Advances the clock tick by tick, running the timers that fall due.
inline void advance(unsigned long ticks)
{
    for (unsigned long i = 0; i < ticks; i++) {
        jiffies = jiffies + 1;
        for (bool ran = true; ran;) {
            ran = false;
            for (kernel_timer* t : pending) {
                if (time_reached(jiffies, t->expires)) {
                    del_timer(t);
                    t->function(t->data);
                    ran = true;
                    break;
                }
            }
        }
    }
}

} // namespace fake_timers

#endif
