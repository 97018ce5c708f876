// The boot loader's argument vector: argc/argv for the kernel entry, placed
// in low RAM between the exception vectors and the image, where nothing is
// written before the kernel copies the words.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.h"

namespace emu {

constexpr uint32_t kArgAreaStart = 0x300;  // physical
constexpr uint32_t kArgAreaEnd = 0x1000;   // the image starts here

struct BootArgs {
    uint32_t argc = 0;
    uint32_t argv = 0;  // KSEG0 address of the pointer array
};

// Writes the pointer array (NULL-terminated) and the strings. Fails with a
// message when they do not fit.
bool place_boot_args(Bus& bus, const std::vector<std::string>& args, BootArgs& out, std::string& err);

}  // namespace emu
