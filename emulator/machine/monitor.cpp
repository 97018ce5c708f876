// The machine as a debugger sees it: the monitor commands (gdb's "monitor"
// and the Ctrl-A c prompt), and the kernel's panic message read from its
// arguments.
#include <cinttypes>
#include <cstdarg>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cpu/disasm.h"
#include "machine/machine.h"

namespace emu {

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// The CP0 registers the VR4121 has, in the order the listing shows them.
const int kCp0Regs[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 28, 29, 30};

const char kHelp[] =
    "monitor commands:\n"
    "  regs            general registers, hi, lo, pc\n"
    "  cp0             CP0 registers, with Status and Cause decoded\n"
    "  tlb             the 32 TLB entries (valid ones; 'tlb all' for every one)\n"
    "  log [N]         the last N kernel-log lines (default 20)\n"
    "  units [NAME]    VR41xx unit registers (bcu cmu icu pmu rtc dsu giu aiu piu kiu serial pcic)\n"
    "  card insert SLOT SPEC  put a PC card in slot 0 or 1 (SPEC as --card: ata=FILE[,ro])\n"
    "  card eject SLOT        pull the card out of the slot\n"
    "  info cards      what each PC Card slot holds and its state\n"
    "  stats           instructions, emulated time, exceptions\n"
    "  quit            end the run (exit status 7)\n"
    "  help            this list\n";

}  // namespace

bool Machine::read_string(uint32_t va, size_t max, std::string& out) const {
    out.clear();
    for (size_t i = 0; i < max; ++i) {
        uint32_t pa;
        char c;
        if (!cpu_->translate_debug(va + uint32_t(i), false, pa) || !bus_->peek(pa, &c, 1)) return false;
        if (!c) return true;
        out += c;
    }
    return true;
}

// Argument word `slot` of a call that has just been entered (o32: a0-a3,
// then the caller's stack from sp+16).
uint32_t Machine::arg_word(int slot) const {
    if (slot < 4) return uint32_t(cpu_->gpr[4 + slot]);
    uint32_t va = uint32_t(cpu_->gpr[29]) + 4u * uint32_t(slot), pa, v = 0;
    if (cpu_->translate_debug(va, false, pa)) bus_->peek(pa, &v, 4);
    return v;
}

// The kernel's printf format at fmt_va with its variable arguments from
// slot first_arg on, formatted as the kernel would.
std::string Machine::kernel_printf(uint32_t fmt_va, int first_arg) const {
    std::string f;
    if (!read_string(fmt_va, 1024, f)) return f.empty() ? "(message not readable)" : f;
    std::string out;
    int slot = first_arg;
    for (size_t i = 0; i < f.size() && out.size() < 1024; ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        std::string conversion = "%";
        size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0", f[j])) conversion += f[j++];
        while (j < f.size() && (std::isdigit(uint8_t(f[j])) || f[j] == '*')) {
            if (f[j] == '*') conversion += std::to_string(int32_t(arg_word(slot++)));
            else conversion += f[j];
            ++j;
        }
        if (j < f.size() && f[j] == '.') {
            conversion += f[j++];
            while (j < f.size() && (std::isdigit(uint8_t(f[j])) || f[j] == '*')) {
                if (f[j] == '*') conversion += std::to_string(int32_t(arg_word(slot++)));
                else conversion += f[j];
                ++j;
            }
        }
        int longs = 0;
        while (j < f.size() && std::strchr("hlLqzjt", f[j])) {
            if (f[j] == 'l' || f[j] == 'L' || f[j] == 'q') ++longs;
            if (f[j] == 'q' || f[j] == 'L') ++longs;
            ++j;
        }
        if (j >= f.size()) break;
        const char conv = f[j];
        i = j;
        char b[128];
        switch (conv) {
        case '%': out += '%'; break;
        case 'c':
            std::snprintf(b, sizeof b, (conversion + "c").c_str(), int(uint8_t(arg_word(slot++))));
            out += b;
            break;
        case 's': {
            std::string str;
            uint32_t a = arg_word(slot++);
            if (!a) str = "<NULL>";
            else if (!read_string(a, 256, str) && str.empty()) str = "(unreadable)";
            std::snprintf(b, sizeof b, (conversion + "s").c_str(), str.c_str());
            out += b;
            break;
        }
        case 'p':
            std::snprintf(b, sizeof b, "%08x", arg_word(slot++));
            out += b;
            break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
            uint64_t v;
            if (longs >= 2) {
                slot = (slot + 1) & ~1;  // 64-bit arguments take an even pair
                v = uint64_t(arg_word(slot)) | uint64_t(arg_word(slot + 1)) << 32;
                slot += 2;
            } else {
                uint32_t w = arg_word(slot++);
                v = (conv == 'd' || conv == 'i') ? uint64_t(int64_t(int32_t(w))) : w;
            }
            std::string s2 = conversion + "ll" + conv;
            std::snprintf(b, sizeof b, s2.c_str(), (unsigned long long)v);
            out += b;
            break;
        }
        default: out += conversion + conv; break;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string Machine::monitor_regs() const {
    std::string s;
    for (int i = 0; i < 32; ++i)
        s += fmt("%-4s %08x%s", gpr_name(i), uint32_t(cpu_->gpr[i]), (i % 4 == 3) ? "\n" : "   ");
    s += fmt("hi   %08x   lo   %08x   pc   %s\n", uint32_t(cpu_->hi), uint32_t(cpu_->lo),
             where(cpu_->pc).c_str());
    return s;
}

std::string Machine::monitor_cp0() const {
    std::string s;
    int col = 0;
    for (int reg : kCp0Regs) {
        s += fmt("%-9s %08x%s", cp0_name(reg), cpu_->cp0(reg), (++col % 4 == 0) ? "\n" : "   ");
    }
    if (col % 4) s += "\n";
    const uint32_t st = cpu_->cp0(12), ca = cpu_->cp0(13);
    static const char* const kModes[] = {"kernel", "supervisor", "user", "?"};
    s += fmt("Status: IM %02x%s%s%s%s, %s mode%s%s\n", (st >> 8) & 0xFF, (st & 1) ? " IE" : "",
             (st & 2) ? " EXL" : "", (st & 4) ? " ERL" : "", (st & (1u << 22)) ? " BEV" : "",
             kModes[(st >> 3) & 3], (st & (1u << 28)) ? ", CU0" : "", (st & (1u << 29)) ? ", CU1" : "");
    s += fmt("Cause:  ExcCode %u, IP %02x%s, CE %u;  EPC %s\n", (ca >> 2) & 31, (ca >> 8) & 0xFF,
             (ca & 0x80000000u) ? ", BD" : "", (ca >> 28) & 3, where(cpu_->cp0(14)).c_str());
    return s;
}

std::string Machine::monitor_tlb() const {
    std::string s = " i  PageMask  VPN2      ASID  PFN0 C D V    PFN1 C D V  G  page\n";
    for (int i = 0; i < 32; ++i) {
        const Cpu::TlbView e = cpu_->tlb_entry(i);
        const uint32_t vpn2 = e.entry_hi & ~0x7FFu & ~e.page_mask;
        const bool parked = vpn2 >= 0x80000000u && vpn2 < 0xC0000000u;
        const bool valid = (e.entry_lo0 | e.entry_lo1) & 2;
        if (parked || !valid) continue;
        auto lo = [](uint32_t l) {
            return fmt("%05x %u %u %u", (l >> 6) & 0xFFFFF, (l >> 3) & 7, (l >> 2) & 1, (l >> 1) & 1);
        };
        const uint32_t page = ((e.page_mask | 0x7FF) + 1) >> 1;
        s += fmt("%2d  %08x  %08x  %02x    %s  %s  %u  %uK\n", i, e.page_mask, vpn2, e.entry_hi & 0xFF,
                 lo(e.entry_lo0).c_str(), lo(e.entry_lo1).c_str(), e.entry_lo0 & e.entry_lo1 & 1,
                 page >> 10);
    }
    s += fmt("Wired %u, Random %u, EntryHi %08x (ASID %02x)\n", cpu_->cp0(6), cpu_->cp0(1),
             cpu_->cp0(10), cpu_->cp0(10) & 0xFF);
    return s;
}

// Unit registers through the units' own register reads, which have no side
// effects (the serial unit's do, so it describes itself).
std::string Machine::monitor_units(const std::string& which) const {
    struct Win {
        const char* key;
        const char* name;
        Unit16* unit;
        uint32_t off, size;
    };
    const Win wins[] = {
        {"bcu", "bus unit", bcu_.get(), 0x00, 0x20},
        {"cmu", "clock mask unit", cmu_.get(), 0x60, 0x20},
        {"icu", "interrupt unit", icu_.get(), 0x80, 0x20},
        {"icu", "interrupt unit 2", icu_.get(), 0x200, 0x20},
        {"pmu", "power unit", pmu_.get(), 0xA0, 0x20},
        {"rtc", "RTC unit", rtc_.get(), 0xC0, 0x20},
        {"rtc", "RTC unit 2", rtc_.get(), 0x1C0, 0x20},
        {"dsu", "deadman switch", dsu_.get(), 0xE0, 0x20},
        {"giu", "GPIO unit", giu_.get(), 0x100, 0x20},
        {"aiu", "DMA address unit", aiu_.get(), 0x20, 0x20},
        {"aiu", "DMA control unit", aiu_.get(), 0x40, 0x10},
        {"aiu", "audio unit", aiu_.get(), 0x160, 0x20},
        {"piu", "touch panel unit", piu_.get(), 0x120, 0x20},
        {"piu", "touch panel unit 2", piu_.get(), 0x2A0, 0x20},
        {"kiu", "keyboard unit", kiu_.get(), 0x180, 0x20},
    };
    std::string s;
    bool known = which.empty() || which == "serial" || which == "pcic";
    for (const Win& w : wins) {
        if (!which.empty() && which != w.key) continue;
        known = true;
        s += fmt("%s:\n", w.name);
        for (uint32_t row = 0; row < w.size; row += 16) {
            s += fmt("  %08x:", kUnitBase + w.off + row);
            for (uint32_t i = 0; i < 16; i += 2) s += fmt(" %04x", w.unit->reg_read(w.off + row + i));
            s += "\n";
        }
        if (w.unit == icu_.get() && w.off == 0x80)
            s += fmt("  level 1 %04x mask %04x, level 2 %04x mask %04x, IP2 %s\n", icu_->level1(),
                     icu_->mask1(), icu_->level2(), icu_->mask2(), icu_->ip2() ? "high" : "low");
        if (w.unit == rtc_.get() && w.off == 0xC0)
            s += fmt("  counter %012" PRIx64 ", status %x, tick %s, periodic %s, alarm %s\n",
                     rtc_->counter(), rtc_->status(), rtc_->tick_running() ? "on" : "off",
                     rtc_->periodic_running() ? "on" : "off", rtc_->alarm_armed() ? "armed" : "off");
        if (w.unit == aiu_.get() && w.off == 0x160)
            s += fmt("  speaker %s, status %x, %" PRIu64 " samples played\n", aiu_->running() ? "running" : "stopped",
                     aiu_->status(), aiu_->samples_played());
    }
    if (which.empty() || which == "serial") s += "serial unit (16550 at 0c000000):\n  " + uart_->describe();
    if (which.empty() || which == "pcic") s += pcic_->describe();
    if (!known) return "no unit '" + which + "' (bcu cmu icu pmu rtc dsu giu aiu piu kiu serial pcic)\n";
    return s;
}

std::string Machine::monitor(const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    quit = false;
    if (cmd.empty()) return "";
    if (cmd == "help" || cmd == "h" || cmd == "?") return kHelp;
    if (cmd == "regs" || cmd == "r") return monitor_regs();
    if (cmd == "cp0") return monitor_cp0();
    if (cmd == "tlb") {
        if (arg != "all") return monitor_tlb();
        std::string s = " i  PageMask  EntryHi   EntryLo0  EntryLo1\n";
        for (int i = 0; i < 32; ++i) {
            const Cpu::TlbView e = cpu_->tlb_entry(i);
            s += fmt("%2d  %08x  %08x  %08x  %08x\n", i, e.page_mask, e.entry_hi, e.entry_lo0,
                     e.entry_lo1);
        }
        return s;
    }
    if (cmd == "log") {
        if (!klog_.attached()) return "the kernel-log view is off (no log symbols in the image)\n";
        size_t n = 20;
        if (!arg.empty()) {
            char* end;
            unsigned long v = std::strtoul(arg.c_str(), &end, 10);
            if (*end || !v) return "log needs a line count, not '" + arg + "'\n";
            n = std::min<unsigned long>(v, 200);
        }
        klog_.poll(*bus_);
        std::string s;
        for (const std::string& l : klog_.tail(n)) s += l + "\n";
        return s.empty() ? "(the kernel log is empty)\n" : s;
    }
    if (cmd == "units") return monitor_units(arg);
    if (cmd == "card") {
        std::istringstream rest(line);
        std::string skip;
        rest >> skip;
        return monitor_card(rest);
    }
    if (cmd == "info") {
        if (arg == "cards") return pcic_->describe_cards();
        return "info needs a subject: info cards\n";
    }
    if (cmd == "stats") {
        return fmt("instructions %" PRIu64 ", emulated seconds %.6f, standby entries %" PRIu64
                   ", exceptions %" PRIu64 ", TLB refills %" PRIu64 "%s\n",
                   cpu_->instructions(), double(clock_->now) / double(clock_->hz()),
                   cpu_->standby_count, cpu_->exception_count, cpu_->tlb_refill_count,
                   panicked_ ? "; the kernel panicked" : "");
    }
    if (cmd == "quit" || cmd == "q") {
        quit = true;
        return "";
    }
    return "unknown command '" + cmd + "' (help lists them)\n";
}

std::string Machine::monitor_card(std::istringstream& args) {
    std::string what, slot_word, spec;
    args >> what >> slot_word >> spec;
    char* end;
    const long slot = std::strtol(slot_word.c_str(), &end, 10);
    if (slot_word.empty() || *end || slot < 0 || slot >= I82365::kSockets)
        return "card needs a slot 0 or 1: card insert SLOT SPEC, card eject SLOT\n";
    if (what == "eject") {
        if (!pcic_->eject(int(slot))) return fmt("slot %ld is empty\n", slot);
        return fmt("slot %ld: card ejected\n", slot);
    }
    if (what == "insert") {
        if (spec.empty()) return "card insert needs a card: card insert SLOT ata=FILE[,ro]\n";
        std::string err;
        auto card = make_card(spec, *clock_, err);
        if (!card || !pcic_->insert(int(slot), std::move(card), err)) return err + "\n";
        return fmt("slot %ld: %s inserted\n", slot, pcic_->card(int(slot))->describe().c_str());
    }
    return "card insert SLOT SPEC or card eject SLOT\n";
}

bool Machine::monitor_prompt() {
    std::fputs("\ntamro-emu monitor: 'help' lists the commands, 'c' or Ctrl-D goes on, 'quit' ends "
               "the run\n",
               stderr);
    for (;;) {
        std::fputs("(tamro) ", stderr);
        std::fflush(stderr);
        std::string line;
        if (!serial_.read_console_line(line, [] { return signal_seen != 0; })) return true;
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "c" || cmd == "cont" || cmd == "continue") return true;
        bool quit;
        std::string out = monitor(line, quit);
        if (quit) return false;
        std::fputs(out.c_str(), stderr);
    }
}

}  // namespace emu
