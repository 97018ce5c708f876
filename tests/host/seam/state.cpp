// The seam's state, apart from the functions that use it, so that linking
// one piece never drags in another.
#include "seam.h"

namespace seam {

unsigned long c0[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; // Status: IE
std::function<void()> on_irq_enable;
std::function<void()> on_relax;
task_struct* current_task;
std::function<u16(unsigned long)> read16;
std::function<void(unsigned long, u16)> write16;
unsigned long delay_loops, delay_us;
user_memory user;
std::string log;

void reset()
{
    for (unsigned long& r : c0)
        r = 0;
    c0[C0_STATUS] = 1;
    on_irq_enable = nullptr;
    on_relax = nullptr;
    current_task = nullptr;
    read16 = nullptr;
    write16 = nullptr;
    delay_loops = delay_us = 0;
    user = user_memory{};
    log.clear();
}

} // namespace seam
