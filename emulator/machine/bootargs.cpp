/*
 * Lays out the kernel's argument vector in one local buffer, pointer array first and strings
 * straight after it, and pokes it into RAM only once every check has passed, so a failure leaves
 * RAM and out untouched.
 */
#include "machine/bootargs.h"

namespace emu {

bool place_boot_args(Bus& bus, const std::vector<std::string>& args, BootArgs& out, std::string& err) {
    constexpr uint32_t kseg0 = 0x80000000u;
    const uint32_t room = kArgAreaEnd - kArgAreaStart;
    uint64_t need = uint64_t(args.size() + 1) * 4;
    for (const std::string& a : args) {
        if (a.find('\0') != std::string::npos) {
            err = "boot argument contains a NUL byte";
            return false;
        }
        need += a.size() + 1;
    }
    if (need > room) {
        err = "boot arguments too long: " + std::to_string(args.size()) + " words need " +
              std::to_string(need) + " bytes, " + std::to_string(room) + " available";
        return false;
    }
    if (bus.ram_size() < kArgAreaEnd) {
        err = "RAM too small for the boot arguments";
        return false;
    }
    std::vector<uint8_t> area(need, 0);
    // The strings follow the pointers and their null terminator: with two arguments that is 3 * 4
    // = 12 bytes, so the first string lies at physical 0x30c and argv[0] holds 0x8000030c.
    uint32_t str = kArgAreaStart + uint32_t(args.size() + 1) * 4;
    for (size_t i = 0; i < args.size(); ++i) {
        uint32_t p = kseg0 | str;
        for (int b = 0; b < 4; ++b) area[i * 4 + b] = uint8_t(p >> (8 * b));
        std::copy(args[i].begin(), args[i].end(), area.begin() + (str - kArgAreaStart));
        str += uint32_t(args[i].size()) + 1;
    }
    bus.poke(kArgAreaStart, area.data(), uint32_t(area.size()));
    out.argc = uint32_t(args.size());
    out.argv = kseg0 | kArgAreaStart;
    return true;
}

}  // namespace emu
