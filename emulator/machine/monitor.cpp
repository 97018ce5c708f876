// The machine as a debugger sees it: the monitor commands (gdb's "monitor"
// and the Ctrl-A c prompt), and the kernel's panic message read from its
// arguments.
#include <cerrno>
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

// Lets a user look into and steer the emulated machine with text commands, and rebuilds the text
// of a guest printf call from its format and arguments. A command line is split into words,
// matched against one table of handlers, and answered as a string, so gdb and the console prompt
// share the same code. Flags in the call record tell a handler who is asking and carry back
// whether to end the run or leave the prompt. Guest memory is read with debug translation followed
// by a bus peek, and a failed read becomes a message in the answer. Commands that stop, resume or
// reboot set flags in the machine for its run loop, while stepping drives the core directly.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// GCC takes the format attribute on a declaration but not in this position on a definition, hence
// the separate declaration, which gets the arguments checked against the format.
std::string fmt(const char* f, ...) {
    // A result longer than 511 characters is cut, so text of unbounded length should be joined
    // with + outside this function.
    char b[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// The CP0 registers the VR4121 has, in the order the listing shows them.
const int kCp0Regs[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 28, 29, 30};

}  // namespace

// Answers false at the first byte that cannot be translated or peeked, with out holding what was
// read before it. Reaching max without a NUL still answers true, so true does not prove that the
// string was complete.
bool Machine::read_string(uint32_t va, size_t max, std::string& out) const {
    out.clear();
    for (size_t i = 0; i < max; ++i) {
        uint32_t pa;
        char c;
        // Translating byte by byte lets a string run across a page boundary into a frame that is
        // not adjacent in physical memory.
        if (!cpu_->translate_debug(va + uint32_t(i), false, pa) || !bus_->peek(pa, &c, 1)) return false;
        if (!c) return true;
        out += c;
    }
    return true;
}

// Argument word `slot` of a call that has just been entered (o32: a0-a3,
// then the caller's stack from sp+16).
uint32_t Machine::arg_word(int slot) const {
    // Register 4 is a0, so slots 0 to 3 are registers 4 to 7. This holds at the entry of the call,
    // before the callee reuses the registers or moves sp.
    if (slot < 4) return uint32_t(cpu_->gpr[4 + slot]);
    // Slot 4 lies at sp + 16, because o32 reserves 16 bytes on the stack for the four register
    // arguments. v starts at 0, which is the answer when the address has no translation.
    uint32_t va = uint32_t(cpu_->gpr[29]) + 4u * uint32_t(slot), pa, v = 0;
    if (cpu_->translate_debug(va, false, pa)) bus_->peek(pa, &v, 4);
    return v;
}

// The kernel's printf format at fmt_va with its variable arguments from
// slot first_arg on, formatted as the kernel would.
std::string Machine::kernel_printf(uint32_t fmt_va, int first_arg) const {
    // Each conversion is parsed here and rebuilt for the host's snprintf, since the arguments are
    // 32-bit guest words and cannot be passed on as a va_list. The slot counter advances with each
    // argument taken, so a conversion that takes the wrong number of slots shifts all that follow.
    std::string f;
    // When the format is readable in part, that part is returned raw, without substituting
    // arguments.
    if (!read_string(fmt_va, 1024, f)) return f.empty() ? "(message not readable)" : f;
    std::string out;
    int slot = first_arg;
    // The size of out is tested once per format item, so the last conversion may carry the text
    // somewhat past 1024 characters.
    for (size_t i = 0; i < f.size() && out.size() < 1024; ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        std::string conversion = "%";
        size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0", f[j])) conversion += f[j++];
        while (j < f.size() && (std::isdigit(uint8_t(f[j])) || f[j] == '*')) {
            // A star takes its number from the next argument slot, ahead of the value itself, and
            // is written out as digits. A width of -8 thus becomes "%-8d", which keeps its meaning
            // of left alignment.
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
        // Counts length in units of a 32-bit long: "l" gives 1 and stays one word, while "ll", "q"
        // and "L" give 2 and take 64 bits. The letters are left out of the rebuilt conversion,
        // because the host's sizes need not match the guest's.
        int longs = 0;
        while (j < f.size() && std::strchr("hlLqzjt", f[j])) {
            if (f[j] == 'l' || f[j] == 'L' || f[j] == 'q') ++longs;
            if (f[j] == 'q' || f[j] == 'L') ++longs;
            ++j;
        }
        // A format that ends inside a conversion drops that unfinished piece.
        if (j >= f.size()) break;
        const char conv = f[j];
        // Leaves i on the conversion letter, so the loop's increment goes on with the character
        // after it.
        i = j;
        // Bounds one converted item to 127 characters, however large a width the guest's format
        // asks for.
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
            // A null pointer is not followed. A string that breaks off at an unreadable byte is
            // shown as far as it was read, and the "(unreadable)" note stands for one with no
            // readable byte at all.
            if (!a) str = "<NULL>";
            else if (!read_string(a, 256, str) && str.empty()) str = "(unreadable)";
            std::snprintf(b, sizeof b, (conversion + "s").c_str(), str.c_str());
            out += b;
            break;
        }
        case 'p':
            // Flags and width are ignored here: a guest pointer is shown as eight hex digits.
            std::snprintf(b, sizeof b, "%08x", arg_word(slot++));
            out += b;
            break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
            uint64_t v;
            if (longs >= 2) {
                // Rounds up to an even slot, as o32 does: from slot 1 the value is in slots 2 and
                // 3 (a2 and a3), and from slot 2 it stays there. The lower slot holds the low
                // word, the little-endian order.
                slot = (slot + 1) & ~1;  // 64-bit arguments take an even pair
                v = uint64_t(arg_word(slot)) | uint64_t(arg_word(slot + 1)) << 32;
                slot += 2;
            } else {
                uint32_t w = arg_word(slot++);
                // Signed conversions are sign-extended and the others zero-extended to 64 bits.
                // The word ffffffff therefore prints as -1 with "d" but as ffffffff with "x", not
                // as sixteen digits.
                v = (conv == 'd' || conv == 'i') ? uint64_t(int64_t(int32_t(w))) : w;
            }
            // v is 64 bits wide by now whatever the guest's length was, so the host conversion
            // needs "ll" in each case.
            std::string s2 = conversion + "ll" + conv;
            std::snprintf(b, sizeof b, s2.c_str(), (unsigned long long)v);
            out += b;
            break;
        }
        // An unknown letter is echoed with its flags and width and takes no value slot, so later
        // arguments stay in step unless it really had one.
        default: out += conversion + conv; break;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Shows the low 32 bits of each register, four to a row, with pc given through where().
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
    // The list has 23 registers, which makes five full rows and one of three, so the last row
    // needs its own line end.
    if (col % 4) s += "\n";
    // CP0 register 12 is Status and 13 is Cause.
    const uint32_t st = cpu_->cp0(12), ca = cpu_->cp0(13);
    // Indexed by the two KSU bits of Status, where 3 is reserved. This is the raw field: with EXL
    // or ERL set the core runs in kernel mode whatever KSU says, so "EXL, user mode" describes an
    // exception taken from user code.
    static const char* const kModes[] = {"kernel", "supervisor", "user", "?"};
    s += fmt("Status: IM %02x%s%s%s%s, %s mode%s%s\n", (st >> 8) & 0xFF, (st & 1) ? " IE" : "",
             (st & 2) ? " EXL" : "", (st & 4) ? " ERL" : "", (st & (1u << 22)) ? " BEV" : "",
             kModes[(st >> 3) & 3], (st & (1u << 28)) ? ", CU0" : "", (st & (1u << 29)) ? ", CU1" : "");
    // A Cause of 8000000c, for example, gives ExcCode 3 and BD. With BD set, EPC points at the
    // branch and the faulting instruction is in its delay slot.
    s += fmt("Cause:  ExcCode %u, IP %02x%s, CE %u;  EPC %s\n", (ca >> 2) & 31, (ca >> 8) & 0xFF,
             (ca & 0x80000000u) ? ", BD" : "", (ca >> 28) & 3, where(cpu_->cp0(14)).c_str());
    return s;
}

// Lists entries that can take part in a translation; mon_tlb with "all" prints the raw registers
// of the others too.
std::string Machine::monitor_tlb() const {
    std::string s = " i  PageMask  VPN2      ASID  PFN0 C D V    PFN1 C D V  G  page\n";
    for (int i = 0; i < 32; ++i) {
        const Cpu::TlbView e = cpu_->tlb_entry(i);
        // Address bits covered by the page mask take no part in the match, so they are cleared
        // before VPN2 is shown and compared.
        const uint32_t vpn2 = e.entry_hi & ~0x7FFu & ~e.page_mask;
        // Addresses from 80000000 up to c0000000 are kseg0 and kseg1, which bypass the TLB, so an
        // entry holding one can never match and is left out.
        const bool parked = vpn2 >= 0x80000000u && vpn2 < 0xC0000000u;
        // Bit 1 of an EntryLo is V. One valid half of the even and odd pair is enough for the
        // entry to be listed.
        const bool valid = (e.entry_lo0 | e.entry_lo1) & 2;
        if (parked || !valid) continue;
        // Splits an EntryLo into PFN, cache attribute, dirty and valid bits: 5f reads as "00001 3
        // 1 1", and its lowest bit is G, printed separately.
        auto lo = [](uint32_t l) {
            return fmt("%05x %u %u %u", (l >> 6) & 0xFFFFF, (l >> 3) & 7, (l >> 2) & 1, (l >> 1) & 1);
        };
        // An entry maps a pair of pages, so the span covered by the mask is halved. Mask 1800
        // gives (1fff + 1) / 2 = 1000, a 4K page, and mask 0 gives 400, a 1K page.
        const uint32_t page = ((e.page_mask | 0x7FF) + 1) >> 1;
        // G is the AND of both halves, because the entry ignores the ASID only when both G bits
        // are set.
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
    // One window of unit registers. off counts from kUnitBase, and a unit with registers in
    // separate places has several rows under the same key.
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
    // The serial unit and the PC Card controller have no row in the table, so their names must be
    // accepted here or the request would end in the "no unit" answer. An empty name selects
    // everything.
    bool known = which.empty() || which == "serial" || which == "pcic";
    for (const Win& w : wins) {
        if (!which.empty() && which != w.key) continue;
        known = true;
        s += fmt("%s:\n", w.name);
        for (uint32_t row = 0; row < w.size; row += 16) {
            s += fmt("  %08x:", kUnitBase + w.off + row);
            // The registers are 16 bits wide, hence eight to a 16-byte row. reg_read gets the
            // offset from kUnitBase, not from the start of the window.
            for (uint32_t i = 0; i < 16; i += 2) s += fmt(" %04x", w.unit->reg_read(w.off + row + i));
            s += "\n";
        }
        // The offset test ties the decoded line to one window; the unit's second window would
        // otherwise repeat it.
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

// The monitor's commands: one row each. A row's handler gets the words
// after the command (and the format after a '/', as in x/8i).
const std::vector<Machine::MonitorCommand>& Machine::monitor_commands() {
    // Rows are listed by help in this order and searched from the top. Names and aliases must stay
    // distinct, since the first match wins. x and xp share a handler that tells them apart by the
    // command word.
    static const std::vector<MonitorCommand> table = {
        {"help", "h ?", "", "this list", &Machine::mon_help},
        {"info", "", "registers|disks|cards|tlb", "registers (all, CP0 decoded), disks, PC Card slots, TLB",
         &Machine::mon_info},
        {"regs", "r", "", "general registers, hi, lo, pc", &Machine::mon_regs},
        {"cp0", "", "", "CP0 registers, with Status and Cause decoded", &Machine::mon_cp0},
        {"tlb", "", "[all]", "the valid TLB entries ('all': every one)", &Machine::mon_tlb},
        {"x", "", "/Nf ADDR", "N units at virtual ADDR (f: x d u c words, b h bytes/halves, i instructions)",
         &Machine::mon_x},
        {"xp", "", "/Nf ADDR", "the same at physical ADDR (RAM)", &Machine::mon_x},
        {"log", "", "[N]", "the last N kernel-log lines (default 20)", &Machine::mon_log},
        {"units", "", "[NAME]", "VR41xx unit registers (bcu cmu icu pmu rtc dsu giu aiu piu kiu serial pcic)",
         &Machine::mon_units},
        {"card", "", "insert SLOT CARD|eject SLOT", "put a PC card in slot 0 or 1 (CARD as --card: ata=FILE[,ro]), "
         "or pull it out", &Machine::mon_card},
        {"stats", "", "", "instructions, emulated time, exceptions", &Machine::mon_stats},
        {"stop", "", "", "stop the machine (it waits; cont runs it again)", &Machine::mon_stop},
        {"cont", "c continue", "", "run the machine again (and leave the prompt)", &Machine::mon_cont},
        {"step", "s stepi", "[N]", "execute N instructions (default 1) of a stopped machine", &Machine::mon_step},
        {"sendkey", "", "KEY|LINE,SENSE [MS]", "hold key KEY (8 x LINE + SENSE) of the keyboard for MS "
         "emulated ms (default 100)", &Machine::mon_sendkey},
        {"screendump", "", "FILE", "write the LCD as a PNG to FILE now", &Machine::mon_screendump},
        {"system_powerdown", "", "", "press the power switch (the kernel writes back and powers off)",
         &Machine::mon_powerdown},
        {"system_reset", "", "", "reboot in place: the machine is reset and boots the image again (disks, "
         "terminal and channels stay)", &Machine::mon_reset},
        {"quit", "q", "", "end the run (exit status 7)", &Machine::mon_quit},
    };
    return table;
}

std::string Machine::monitor(const std::string& line, bool& quit) {
    MonitorCall call;
    call.gdb = true;
    std::string out = monitor_run(line, call);
    // quit is overwritten on each call, also with false. The leave flag is not passed on, as gdb
    // has no prompt to leave.
    quit = call.quit;
    return out;
}

// Words are split at blanks with no quoting, so an argument such as a file name cannot contain a
// space.
std::string Machine::monitor_run(const std::string& line, MonitorCall& call) {
    std::istringstream in(line);
    std::string cmd, w;
    in >> cmd;
    while (in >> w) call.args.push_back(w);
    if (cmd.empty()) return "";
    // The format belongs to the command word: "x/8i $pc" gives the name "x", the format "8i" and
    // one argument. In "x /8i $pc" the format would count as an argument.
    const size_t slash = cmd.find('/');
    if (slash != std::string::npos) {
        call.format = cmd.substr(slash + 1);
        cmd.resize(slash);
    }
    // Holds the word as typed, so after an alias the handler sees the alias and not the name in
    // the table.
    call.name = cmd;
    for (const MonitorCommand& c : monitor_commands()) {
        std::istringstream aliases(c.aliases);
        bool hit = cmd == c.name;
        while (!hit && aliases >> w) hit = cmd == w;
        if (hit) return (this->*c.fn)(call);
    }
    return "unknown command '" + cmd + "' (help lists them)\n";
}

std::string Machine::mon_help(MonitorCall&) {
    std::string s = "monitor commands:\n";
    for (const MonitorCommand& c : monitor_commands()) {
        // A usage that starts with a slash is joined to the name without a blank, giving "x/Nf
        // ADDR", the way it has to be typed.
        std::string head = std::string(c.name) + (c.usage[0] && c.usage[0] != '/' ? " " : "") + c.usage;
        // A head too wide for the 26-character column gets its own line. The 29 blanks are the two
        // of indent, the column and the separating blank, so the help texts line up.
        if (head.size() > 26) s += "  " + head + "\n" + std::string(29, ' ') + c.help + "\n";
        else s += fmt("  %-26s %s\n", head.c_str(), c.help);
    }
    return s;
}

std::string Machine::mon_info(MonitorCall& call) {
    const std::string what = call.args.empty() ? "" : call.args[0];
    if (what == "registers" || what == "reg" || what == "r") return monitor_regs() + monitor_cp0();
    if (what == "disks" || what == "block") return monitor_disks();
    if (what == "cards") return pcic_->describe_cards();
    if (what == "tlb") return monitor_tlb();
    return "info needs a subject: info registers, info disks, info cards, info tlb\n";
}

std::string Machine::mon_regs(MonitorCall&) { return monitor_regs(); }
std::string Machine::mon_cp0(MonitorCall&) { return monitor_cp0(); }

std::string Machine::mon_tlb(MonitorCall& call) {
    if (call.args.empty() || call.args[0] != "all") return monitor_tlb();
    std::string s = " i  PageMask  EntryHi   EntryLo0  EntryLo1\n";
    for (int i = 0; i < 32; ++i) {
        const Cpu::TlbView e = cpu_->tlb_entry(i);
        s += fmt("%2d  %08x  %08x  %08x  %08x\n", i, e.page_mask, e.entry_hi, e.entry_lo0, e.entry_lo1);
    }
    return s;
}

std::string Machine::mon_log(MonitorCall& call) {
    if (!klog_.attached()) return "the kernel-log view is off (no log symbols in the image)\n";
    size_t n = 20;
    if (!call.args.empty()) {
        char* end;
        unsigned long v = std::strtoul(call.args[0].c_str(), &end, 10);
        if (*end || !v) return "log needs a line count, not '" + call.args[0] + "'\n";
        // Counts above 200 are reduced to 200 instead of being refused.
        n = std::min<unsigned long>(v, 200);
    }
    // Polled first so that lines the kernel has logged since the last poll are in the answer.
    klog_.poll(*bus_);
    std::string s;
    for (const std::string& l : klog_.tail(n)) s += l + "\n";
    return s.empty() ? "(the kernel log is empty)\n" : s;
}

std::string Machine::mon_units(MonitorCall& call) {
    return monitor_units(call.args.empty() ? "" : call.args[0]);
}

std::string Machine::mon_card(MonitorCall& call) {
    std::string rest;
    // monitor_card parses a stream, so the words are joined again with blanks between them.
    for (const std::string& a : call.args) rest += a + " ";
    std::istringstream args(rest);
    return monitor_card(args);
}

std::string Machine::mon_stats(MonitorCall&) {
    return fmt("instructions %" PRIu64 ", emulated seconds %.6f, standby entries %" PRIu64 ", exceptions %" PRIu64
               ", TLB refills %" PRIu64 "%s%s\n",
               cpu_->instructions(), double(clock_->now) / double(clock_->hz()), cpu_->standby_count,
               cpu_->exception_count, cpu_->tlb_refill_count, panicked_ ? "; the kernel panicked" : "",
               paused_ ? "; stopped" : "");
}

std::string Machine::mon_quit(MonitorCall& call) {
    call.quit = true;
    return "";
}

// An address: a number, a register ($pc, $sp, $a0, ...) or a symbol, with
// an optional +N or -N.
bool Machine::monitor_address(const std::string& expr, uint32_t& out) const {
    // The search starts at the second character, so an operator always has something before it.
    // "$sp+16" splits into the base "$sp" and the offset 16.
    size_t op = expr.find_first_of("+-", 1);
    std::string base = expr.substr(0, op);
    int64_t off = 0;
    if (op != std::string::npos) {
        char* end;
        const std::string o = expr.substr(op + 1);
        off = int64_t(std::strtoull(o.c_str(), &end, 0));
        if (o.empty() || *end) return false;
        if (expr[op] == '-') off = -off;
    }
    uint32_t v = 0;
    char* end;
    // Base 0 follows C notation: a number without 0x is decimal, so 80001000 means 04c4b7e8. errno
    // is cleared first because strtoull sets it on overflow but never resets it.
    if (!base.empty() && std::isdigit(uint8_t(base[0]))) {
        errno = 0;
        unsigned long long n = std::strtoull(base.c_str(), &end, 0);
        if (*end || errno || n > 0xFFFFFFFFull) return false;
        v = uint32_t(n);
    } else if (!base.empty() && base[0] == '$') {
        const std::string r = base.substr(1);
        if (r == "pc") v = cpu_->pc;
        else if (r == "hi") v = uint32_t(cpu_->hi);
        else if (r == "lo") v = uint32_t(cpu_->lo);
        else {
            int found = -1;
            // Accepts a register by name or by number, so $a0 and $4 are the same.
            for (unsigned i = 0; i < 32; ++i)
                if (r == gpr_name(i) || r == std::to_string(i)) found = int(i);
            if (found < 0) return false;
            v = uint32_t(cpu_->gpr[found]);
        }
    } else {
        const ElfSymbol* sym = image_.symbol(base);
        if (!sym) return false;
        v = sym->value;
    }
    // The sum wraps at 32 bits: 0-4 gives fffffffc.
    out = uint32_t(int64_t(v) + off);
    return true;
}

// x/Nf ADDR and xp/Nf ADDR: memory read without side effects (RAM only).
std::string Machine::mon_x(MonitorCall& call) {
    const bool phys = call.name == "xp";
    if (call.args.size() != 1) return call.name + " needs an address: " + call.name + "/Nf ADDR (f: x d u c b h i)\n";
    unsigned count = 1;
    char f = 'x';
    size_t i = 0;
    const std::string& letters = call.format;
    if (i < letters.size() && std::isdigit(uint8_t(letters[i]))) {
        count = unsigned(std::strtoul(letters.c_str(), nullptr, 10));
        while (i < letters.size() && std::isdigit(uint8_t(letters[i]))) ++i;
    }
    unsigned size = 4;
    // Kind and size letters may come in any order, and the last of each kind counts.
    for (; i < letters.size(); ++i) {
        const char c = letters[i];
        if (c == 'b') size = 1;
        else if (c == 'h') size = 2;
        else if (c == 'w') size = 4;
        else if (std::strchr("xduci", c)) f = c;
        else return fmt("unknown format letter '%c' (x d u c i, sizes b h w)\n", c);
    }
    // Instructions and characters have a fixed size that overrides a size letter, so this must
    // follow the parsing of all letters.
    if (f == 'i' || f == 'c') size = f == 'i' ? 4 : 1;
    if (count == 0 || count > 1024) return "count must be 1..1024\n";
    uint32_t addr;
    if (!monitor_address(call.args[0], addr)) return "not an address: '" + call.args[0] + "'\n";
    if (addr % size) return fmt("0x%08x is not aligned to %u bytes\n", addr, size);
    std::string s;
    // A row covers 16 bytes: four words, eight halves or sixteen bytes. Instructions get a row
    // each to leave room for the disassembly.
    const unsigned per_line = f == 'i' ? 1 : (f == 'c' ? 16 : 16 / size);
    for (unsigned k = 0; k < count; ++k) {
        const uint32_t a = addr + k * size;
        if (k % per_line == 0) {
            if (k) s += "\n";
            // Symbols carry virtual addresses, so naming a physical address by them would mislead.
            std::string sym = phys ? "" : image_.describe(a);
            s += sym.empty() ? fmt("%08x:", a) : fmt("%08x <%s>:", a, sym.c_str());
        }
        // For xp the evaluated address is used as it is, even if it came from a register or
        // symbol. v is cleared for each unit because a peek of one or two bytes leaves the rest of
        // it untouched.
        uint32_t pa = a, v = 0;
        // Each unit is translated on its own, so a dump can cross pages. The first unreadable one
        // ends the dump, and what was printed before it is kept.
        if ((!phys && !cpu_->translate_debug(a, false, pa)) || !bus_->peek(pa, &v, size)) {
            s += phys ? " (not RAM)" : " (not mapped to RAM)";
            break;
        }
        switch (f) {
        case 'i': s += fmt(" %08x  %s", v, disassemble(v, a).c_str()); break;
        // The cast narrows v to the unit's size so that its sign counts: the byte ff prints as -1
        // here and as 255 with "u".
        case 'd': s += fmt(" %d", size == 4 ? int32_t(v) : size == 2 ? int16_t(v) : int8_t(v)); break;
        case 'u': s += fmt(" %u", v); break;
        case 'c': s += (v >= 0x20 && v < 0x7F) ? fmt(" %c", int(v)) : fmt(" \\%03o", v); break;
        default: s += fmt(" %0*x", int(size * 2), v); break;
        }
    }
    return s + "\n";
}

std::string Machine::monitor_disks() const {
    std::string s;
    for (size_t u = 0; u < disks_.size(); ++u) {
        const AtaDisk& d = *disks_[u];
        // ATA sectors of 512 bytes make 2048 to the megabyte, so 204800 sectors show as 100.0 MB.
        s += fmt("hd%c (IDE unit %zu): %s, %u sectors (%.1f MB), C/H/S %u/%u/%u%s%s%s\n", char('a' + u), u,
                 d.path().c_str(), d.sectors(), d.sectors() / 2048.0, d.cyls(), d.heads(), d.spt(),
                 d.read_only() ? ", read-only" : "", d.snapshot() ? ", snapshot (writes are dropped at the end)" : "",
                 opt_.disk_lba ? "" : ", CHS only");
    }
    return s.empty() ? "no disks on the IDE port\n" : s;
}

std::string Machine::mon_stop(MonitorCall& call) {
    if (call.gdb) return "gdb has the machine: use its own interrupt, continue and stepi\n";
    if (paused_) return "the machine is stopped already\n";
    // The flag outlives the prompt: leaving with Ctrl-D does not clear it, whereas cont and
    // system_reset do.
    paused_ = true;
    return "stopped (cont runs it again)\n";
}

std::string Machine::mon_cont(MonitorCall& call) {
    if (call.gdb) return "gdb has the machine: use its own interrupt, continue and stepi\n";
    paused_ = false;
    call.leave = true;
    return "";
}

// Runs the core one instruction at a time in place of the run loop, so it has to do the loop's
// work itself: own breakpoints, due clock events, standby and the end of the machine.
std::string Machine::mon_step(MonitorCall& call) {
    if (call.gdb) return "gdb has the machine: use its own interrupt, continue and stepi\n";
    // At the prompt the machine stands still anyway; a caller elsewhere must have stopped it
    // first.
    if (!call.prompt && !paused_) return "the machine is running: stop it first\n";
    unsigned long n = 1;
    if (!call.args.empty()) {
        char* end;
        n = std::strtoul(call.args[0].c_str(), &end, 10);
        if (*end || n == 0 || n > 100000) return "step needs a count 1..100000\n";
    }
    std::string s;
    // An end recorded by an earlier step command keeps the loop from executing anything more, and
    // the answer below says so again.
    for (unsigned long k = 0; k < n && !pending_end_; ++k) {
        const uint64_t before = cpu_->instructions();
        Stop st = cpu_->step();
        // An unchanged instruction count means the core stopped before executing. If the stop was
        // one of the machine's own breakpoints, own_stop deals with it and the step is repeated,
        // so that it still executes an instruction.
        if (st == Stop::Break && cpu_->instructions() == before && own_stop()) st = cpu_->step();
        // Fires events that the step has made due, so that timers and devices keep up with
        // emulated time.
        clock_->fire_due();
        switch (st) {
        case Stop::Standby:
            // Standby may itself end the machine, and that outcome is kept like the ones below.
            // With a null callback there is no interrupt test to pass on.
            if (auto o = standby(nullptr)) pending_end_ = o;
            else s += "(STANDBY until an interrupt)\n";
            break;
        // The handler can answer nothing but text, so the outcome is parked in pending_end_ for
        // the run to finish with.
        case Stop::Hibernate: pending_end_ = Outcome::PowerOff; break;
        case Stop::Reset: pending_end_ = Outcome::Reset; break;
        case Stop::Fault: pending_end_ = Outcome::Fault; break;
        default: break;
        }
    }
    // Shows what the kernel logged during the steps before the next instruction is printed.
    poll_log();
    uint32_t pa, w = 0;
    if (pending_end_) return s + "the machine ended; cont finishes the run\n";
    if (cpu_->translate_debug(cpu_->pc, false, pa) && bus_->peek(pa, &w, 4))
        s += fmt("%s: %08x  %s\n", where(cpu_->pc).c_str(), w, disassemble(w, cpu_->pc).c_str());
    else
        s += fmt("%s: (not mapped to RAM)\n", where(cpu_->pc).c_str());
    return s;
}

std::string Machine::mon_sendkey(MonitorCall& call) {
    if (call.args.empty() || call.args.size() > 2) return "sendkey needs a key: sendkey KEY|LINE,SENSE [MS]\n";
    int line, sense;
    char* end;
    const std::string& k = call.args[0];
    const size_t comma = k.find(',');
    if (comma != std::string::npos) {
        line = int(std::strtol(k.c_str(), &end, 10));
        // The number must end exactly at the comma. A bad part becomes -1, so the range check
        // below reports bad syntax and bad values alike.
        if (end != k.c_str() + comma) line = -1;
        sense = int(std::strtol(k.c_str() + comma + 1, &end, 10));
        if (*end || comma + 1 == k.size()) sense = -1;
    } else {
        const long key = std::strtol(k.c_str(), &end, 10);
        if (k.empty() || *end || key < 0) line = sense = -1;
        else line = int(key / Kiu::kSense), sense = int(key % Kiu::kSense);
    }
    if (line < 0 || line >= Kiu::kLines || sense < 0 || sense >= Kiu::kSense)
        return "sendkey needs a key 0..95 or LINE,SENSE (scan line 0..11, sense line 0..7)\n";
    unsigned long ms = 100;
    if (call.args.size() == 2) {
        ms = std::strtoul(call.args[1].c_str(), &end, 10);
        if (*end || ms == 0 || ms > 60000) return "sendkey needs a hold of 1..60000 ms\n";
    }
    // The hold is in emulated cycles, so in host time it lasts as long as the machine takes to run
    // them.
    press_key_now(line, sense, clock_->hz() / 1000 * ms);
    return fmt("key %d (line %d, sense %d) down for %lu ms\n", line * Kiu::kSense + sense, line, sense, ms);
}

std::string Machine::mon_screendump(MonitorCall& call) {
    if (call.args.size() != 1) return "screendump needs a file: screendump FILE\n";
    std::string err;
    if (!lcd_->write_png(call.args[0], err)) return err + "\n";
    return "screen written to " + call.args[0] + "\n";
}

std::string Machine::mon_reset(MonitorCall& call) {
    if (call.gdb) return "not from gdb: use the Ctrl-A c prompt or --monitor\n";
    // A request and not the reboot itself, since the machine cannot be rebuilt from inside its own
    // handler. Clearing paused_ and leaving the prompt let a stopped machine get as far as acting
    // on it.
    reboot_requested_ = true;
    paused_ = false;
    call.leave = true;
    return "rebooting\n";
}

std::string Machine::mon_powerdown(MonitorCall&) {
    // Returns right after the press: the shutdown is up to the kernel, which has to be running to
    // see the switch.
    pmu_->press_power();
    return "power switch pressed\n";
}

std::string Machine::monitor_card(std::istringstream& args) {
    std::string what, slot_word, card_desc;
    args >> what >> slot_word >> card_desc;
    char* end;
    const long slot = std::strtol(slot_word.c_str(), &end, 10);
    if (slot_word.empty() || *end || slot < 0 || slot >= I82365::kSockets)
        return "card needs a slot 0 or 1: card insert SLOT CARD, card eject SLOT\n";
    if (what == "eject") {
        if (!pcic_->eject(int(slot))) return fmt("slot %ld is empty\n", slot);
        return fmt("slot %ld: card ejected\n", slot);
    }
    if (what == "insert") {
        if (card_desc.empty()) return "card insert needs a card: card insert SLOT ata=FILE[,ro]\n";
        // Tested before the card is made, so that an occupied slot does not cause the image to be
        // set up for nothing.
        if (pcic_->card(int(slot))) return fmt("slot %ld holds a card: eject it first\n", slot);
        std::string err;
        auto card = make_card(card_desc, *clock_, err, opt_.snapshot);
        // A card that could not be made is never handed to insert, and err holds the reason for
        // either failure.
        if (!card || !pcic_->insert(int(slot), std::move(card), err)) return err + "\n";
        // card has been moved from by now, so the description comes from the controller's slot.
        return fmt("slot %ld: %s inserted\n", slot, pcic_->card(int(slot))->describe().c_str());
    }
    return "card insert SLOT CARD or card eject SLOT\n";
}

// Reads and runs commands until one leaves the prompt or ends the run. The dialogue goes to
// stderr, which keeps it out of guest output sent to stdout.
bool Machine::monitor_prompt() {
    std::fputs("\ntamro-emu monitor: 'help' lists the commands, 'c' or Ctrl-D goes on, 'quit' ends "
               "the run\n",
               stderr);
    for (;;) {
        std::fputs("(tamro) ", stderr);
        std::fflush(stderr);
        std::string line;
        // The callback lets a signal break the wait for a line. A failed read, by signal or by
        // Ctrl-D, counts as leaving and not as quitting.
        if (!serial_.read_console_line(line, [] { return signal_seen != 0; })) return true;
        MonitorCall call;
        call.prompt = true;
        std::string out = monitor_run(line, call);
        if (call.quit) return false;
        // Printed before the leave test, so that the answer of a command that closes the prompt,
        // such as "rebooting", is still seen.
        std::fputs(out.c_str(), stderr);
        if (call.leave) return true;
    }
}

}  // namespace emu
