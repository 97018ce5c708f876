// Exit statuses of the emulator. Tests depend on these numbers.
#pragma once

namespace emu {

enum class Exit : int {
    PowerOff = 0,  // HIBERNATE: the kernel powered the machine off
    Error = 1,     // bad command line, missing or malformed image, host failure
    Reset = 2,     // deadman switch or a jump to the reset vector
    Limit = 3,     // --max-insns or --max-seconds reached
    Hang = 4,      // the kernel can make no more progress
    Fault = 5,     // bus error outside every region, runaway exceptions
    Panic = 6,     // --exit-on-panic: the kernel reached panic
    Quit = 7,      // the user quit (Ctrl-A x, the monitor's quit, gdb's kill)
};

}  // namespace emu
