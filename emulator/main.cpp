// tamro-emu: runs a kernel image on the emulated "Quelt Arvo 2" handheld.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/status.h"
#include "devices/net_backend.h"
#include "gdb/gdbstub.h"
#include "machine/machine.h"

using namespace emu;

namespace {

// The ranges and defaults named here are plain text, repeated from the checks in emulate and from
// constants elsewhere; nothing ties them together. A new or changed option therefore needs its
// branch in emulate, its entry in kOptions and its lines here changed together.
const char kUsage[] =
    "usage: tamro-emu [options] IMAGE [BOOT-WORD...]\n"
    "\n"
    "Boots the kernel ELF image IMAGE on the emulated Quelt Arvo 2 handheld. The\n"
    "kernel gets argv[0] = the image's file name, then the boot words (for example\n"
    "mem=8 root=/dev/hda1); nothing is added to them.\n"
    "\n"
    "Machine:\n"
    "  --mem MB              RAM size in MB, 1..64 (default 16)\n"
    "  --append \"WORDS\"      more boot words, split at blanks, after the others\n"
    "  --rtc-time SECONDS    start the real-time clock at this many seconds since\n"
    "                        1970 (default: the host's time)\n"
    "  --press-power-at S    press the power switch at S emulated seconds, up to\n"
    "                        1e9 (may be given several times)\n"
    "  --press-button PIN,S,HOLD  drive GPIO input pin PIN (0..31, not the IDE\n"
    "                        pin 14) high at S emulated seconds for HOLD seconds,\n"
    "                        as a pressed button (may be given several times)\n"
    "  --press-key LINE,SENSE,S,HOLD  hold the key on scan line LINE (0..11) and\n"
    "                        sense line SENSE (0..7) of the keyboard matrix down\n"
    "                        from S emulated seconds for HOLD seconds (several\n"
    "                        times; the key numbered 8 * LINE + SENSE)\n"
    "  --touch-stroke S,HOLD,X,Y[,X1,Y1]  touch the panel at S emulated seconds\n"
    "                        for HOLD seconds at raw position X,Y (0..1023),\n"
    "                        moving in a straight line to X1,Y1 when given\n"
    "                        (several times; strokes may not overlap)\n"
    "  --realtime[=K]        emulated time follows the host clock (interactive use),\n"
    "                        K times as fast with =K (1 to 64; tests with host peers);\n"
    "                        the default is deterministic: time follows executed\n"
    "                        instructions and STANDBY skips to the next event\n"
    "  --realtime-from S     with --realtime: time runs deterministically until\n"
    "                        emulated second S (the boot), then follows the host\n"
    "                        clock\n"
    "  --strict              reject unit register accesses of the wrong width\n"
    "  --clock-start S       start the emulated clock at S seconds, as if the machine\n"
    "                        had been on that long (with --realtime: that long in\n"
    "                        host time); scripted times are on the same clock\n"
    "\n"
    "IDE port (task file 0x1F0-0x1F7, control 0x3F6; interrupt on GPIO pin 14,\n"
    "IRQ 54):\n"
    "  --disk FILE           an ATA disk backed by FILE (a whole number of 512-byte\n"
    "                        sectors); writes reach FILE as each sector completes;\n"
    "                        given twice, unit 0 (hda) and unit 1 (hdb). The file\n"
    "                        is locked: another emulator cannot write it meanwhile\n"
    "  --snapshot            disk writes go to memory and are dropped at the end;\n"
    "                        the files are only read\n"
    "  --disk-read-only      the disks refuse writes (error ABRT)\n"
    "  --disk-no-lba         the disks offer CHS addressing only\n"
    "  --disk-fault KIND:SECTOR[,KIND:SECTOR..]  KIND unc (reads fail, error UNC),\n"
    "                        idnf (reads and writes fail, error IDNF) or busy (a\n"
    "                        command reaching the sector leaves the drive busy\n"
    "                        until a reset); SECTOR is an LBA sector number of hda\n"
    "\n"
    "PC Card controller (i82365SL at ports 0x3E0/0x3E1, slots 0 and 1; its\n"
    "interrupt outputs 3, 5, 9, 10, 11, 15 on GPIO pins 19-24, IRQ 59-64):\n"
    "  --card SLOT:CARD      a card in SLOT at power-on; CARD ata=FILE[,ro][,busy]\n"
    "                        an ATA flash card backed by FILE (as --disk; busy:\n"
    "                        it never becomes ready);\n"
    "                        sram=FILE[,ro] an SRAM memory card of FILE's size\n"
    "                        (what is written goes to FILE; ro: write protected);\n"
    "                        ne2000[,mac=XX:XX:XX:XX:XX:XX][,net=BACKEND][,hostfwd=..]\n"
    "                        an NE2000-compatible Ethernet card: BACKEND none\n"
    "                        (default), user (user-mode network through libslirp,\n"
    "                        the handheld at 10.0.2.15; hostfwd=tcp:HOSTPORT-:GUESTPORT\n"
    "                        or udp:HOSTPORT-:GUESTPORT forwards 127.0.0.1:HOSTPORT\n"
    "                        to it) or tap:IFNAME (a host\n"
    "                        tap device); use --realtime with a live backend\n"
    "  --net-dump FILE       write every frame the Ethernet cards send and receive\n"
    "                        to FILE (pcap, emulated time stamps)\n"
    "  --card-insert S,SLOT:CARD  insert that card at S emulated seconds\n"
    "  --card-eject S,SLOT   pull the card out of SLOT at S emulated seconds\n"
    "\n"
    "Audio unit (speaker with its DMA channel, interrupt on IRQ 14):\n"
    "  --audio-wav FILE      capture what the speaker plays to FILE as 16-bit mono\n"
    "                        WAV at the rate the kernel set; a later, different\n"
    "                        rate goes on in FILE with .2, .3, ... before the\n"
    "                        extension\n"
    "\n"
    "LCD (640 x 480, RGB 5-6-5; display memory at 0x0A200000):\n"
    "  --screenshot FILE     write the LCD as a PNG to FILE when the run ends\n"
    "  --screenshot-at S,FILE  the same at S emulated seconds (may be repeated)\n"
    "  --display sdl|none    sdl: a window shows the LCD; keys typed in it reach\n"
    "                        the keyboard unit as the handheld's keys, the left\n"
    "                        mouse button drives the touch panel, and closing it\n"
    "                        ends the run as Ctrl-A x (default none)\n"
    "\n"
    "Serial line (16550 at 0x0C000000):\n"
    "  --serial stdio        standard input and output (default); on a terminal,\n"
    "                        keys go to the machine raw\n"
    "  --serial file:PATH    output to a file, no input\n"
    "  --serial pty          a pseudo-terminal (its name is printed)\n"
    "  --serial tcp:PORT     a TCP listener on 127.0.0.1:PORT, one client at a time\n"
    "                        (what is sent while nobody is connected is lost)\n"
    "  --serial none         not connected\n"
    "  --serial-input FILE   feed FILE into the line at its line rate instead of\n"
    "                        host input (scripted tests); it is sent while the\n"
    "                        guest holds DTR and RTS up, and overruns a guest\n"
    "                        that does not read\n"
    "  --serial-inject POS:KIND[,POS:KIND..]  the byte at POS (0 = first) of the\n"
    "                        serial input arrives with a parity error (KIND\n"
    "                        parity, when parity is on) or framing error\n"
    "                        (framing), or a break comes before it (break)\n"
    "  --serial-carrier S[,S..]  the far end disconnects at emulated second S\n"
    "                        (carrier, DSR, CTS drop), reconnects at the next,\n"
    "                        and so on\n"
    "\n"
    "Kernel log (read from the image's log_buf/log_oldest/log_count):\n"
    "  --klog stdout|stderr|pty|file:PATH|none   where to show it (default stdout;\n"
    "                        pty: a pseudo-terminal, its name is printed)\n"
    "  --klog-raw            keep the <N> level prefixes\n"
    "\n"
    "Limits and reports:\n"
    "  --max-insns N         stop after N instructions\n"
    "  --engine interp|jit   the core's engine: the interpreter, or host code\n"
    "                        translated from it (default jit on x86-64\n"
    "                        hosts; both run the same machine to the\n"
    "                        instruction)\n"
    "  --jit-buffer KB       the translator's code buffer (64 to 1048576 KB,\n"
    "                        default 32768): when full, every translation\n"
    "                        is dropped and made again as it runs\n"
    "  --max-seconds S       stop after S emulated seconds (up to 1e9)\n"
    "  --exit-on-panic       end the run shortly after the kernel reaches panic\n"
    "                        (status 6); a panic is always noted on stderr\n"
    "  --stats               print instructions, emulated seconds, STANDBY entries,\n"
    "                        exceptions and TLB refills at the end\n"
    "  --jit-stats           print the translator's runs translated and code\n"
    "                        buffer resets at the end\n"
    "  --quiet               no \"powered off\" note\n"
    "\n"
    "Tracing (off by default; each line starts with [instructions executed]):\n"
    "  --trace WHAT[,WHAT..] unimp  accesses to unmodelled unit registers and\n"
    "                               windows, with pc and width\n"
    "                        exc    every exception and interrupt, with Cause,\n"
    "                               EPC, BadVAddr and Status\n"
    "                        tlb    TLB writes, reads and probes\n"
    "                        insn[=START[:COUNT]]  executed instructions,\n"
    "                               disassembled (from instruction START, COUNT\n"
    "                               of them)\n"
    "                        all    unimp, exc, tlb and insn\n"
    "                        irqoff[=MIN]  each stretch in which the core takes\n"
    "                               no interrupt (Status IE clear, EXL or\n"
    "                               ERL set) that is the longest yet, or every\n"
    "                               one of at least MIN instructions: its\n"
    "                               length, where it began and ended\n"
    "  --trace-file PATH     write traces to PATH (default standard error)\n"
    "\n"
    "Debugging:\n"
    "  --monitor stdio|pty|tcp:PORT  the monitor's commands on a channel of their\n"
    "                        own while the machine runs (stdio: with the serial\n"
    "                        line elsewhere; pty: its name is printed; tcp: on\n"
    "                        127.0.0.1); Ctrl-A c works as well\n"
    "  --gdb PORT            let gdb attach (target remote :PORT) at any time\n"
    "  --gdb-wait            with --gdb: wait for gdb before the first instruction\n"
    "  -s                    --gdb 1234\n"
    "  -S                    --gdb-wait\n"
    "  --version             the emulator's version\n"
    "  --help                this text\n"
    "\n"
    "Keys on the terminal (standard input, whatever --serial says):\n"
    "  Ctrl-A x quit (pulling the plug: nothing is written back), Ctrl-A p press\n"
    "  the power switch (the kernel writes back and powers off), Ctrl-A h help,\n"
    "  Ctrl-A c monitor prompt (the commands of gdb's \"monitor help\"), Ctrl-A b\n"
    "  break on the serial line, Ctrl-A Ctrl-A a Ctrl-A for the machine\n"
    "\n"
    "Exit status: 0 powered off (HIBERNATE), 1 error, 2 reset, 3 limit reached,\n"
    "4 hang (nothing can wake the processor), 5 fault, 6 kernel panic with\n"
    "--exit-on-panic, 7 quit (Ctrl-A x, monitor quit, gdb kill); ended by a\n"
    "signal, the emulator dies of that signal.\n";

// Every option, for the warning about options written after the image.
const char* const kOptions[] = {
    "--mem", "--append", "--clock-start", "--rtc-time", "--press-power-at", "--press-button", "--press-key", "--touch-stroke", "--realtime", "--realtime-from", "--strict", "--serial",
    "--serial-input", "--serial-inject", "--serial-carrier", "--monitor", "--klog", "--klog-raw", "--max-insns", "--engine", "--jit-buffer", "--jit-stats", "--max-seconds", "--exit-on-panic",
    "--stats", "--quiet", "--trace", "--trace-file", "--gdb", "--gdb-wait", "--version", "--help",
    "--disk", "--snapshot", "--disk-read-only", "--disk-no-lba", "--disk-fault", "--audio-wav", "--screenshot", "--screenshot-at", "--display",
    "--card", "--card-insert", "--card-eject", "--net-dump",
    "-h", "-s", "-S",
};

constexpr double kMaxSeconds = 1e9;  // emulated seconds: cycle counts stay far from 2^64

// std::exit does not unwind the stack, so the destructors of the callers' locals do not run. Code
// that already holds a Machine which may have changed the terminal must call release_terminal
// before it comes here.
[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "tamro-emu: %s\n", msg.c_str());
    std::exit(int(Exit::Error));
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. A leading '-' is refused
// before the conversion because strtoull would accept "-1" and wrap it to 2^64 - 1.
uint64_t parse_u64(const std::string& opt, const std::string& v) {
    if (v.empty() || v[0] == '-') die(opt + " needs a non-negative number, not '" + v + "'");
    errno = 0;
    char* end;
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // *end catches trailing text such as the M of "16M", and errno catches a number that does not
    // fit 64 bits. errno has to be cleared first, since strtoull leaves an old value in place on
    // success.
    if (*end || errno) die(opt + " needs a number, not '" + v + "'");
    return n;
}

// Returns a finite value from 0 to max or does not return. The fraction is kept, so "0.25" is a
// quarter of a second.
double parse_secs(const std::string& opt, const std::string& v, double max) {
    errno = 0;
    char* end;
    double d = std::strtod(v.c_str(), &end);
    // Writing the test as !(d >= 0) refuses NaN along with negative numbers, since a comparison
    // with NaN is false; d < 0 would let it through. "inf" passes here and is stopped by the
    // comparison with max.
    if (v.empty() || *end || errno || !(d >= 0))
        die(opt + " needs a non-negative number of seconds, not '" + v + "'");
    if (d > max) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", max);
        die(opt + " must be at most " + b + " seconds, not '" + v + "'");
    }
    return d;
}

// Blanks in a row count as one separator and quotes have no meaning, so a boot word cannot contain
// a blank when it comes this way. An empty string gives no words.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Empty fields between commas are kept, but one after the last comma is not: "1,,2" gives three
// fields and "1,2," gives two. An empty string gives none. Callers that need a fixed number of
// fields check the size before they index.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (std::getline(in, w, ',')) out.push_back(w);
    return out;
}

// The kernel joins the boot words (less mem=, which it takes itself) into
// one line of 80 bytes with its end: what lies beyond 79 characters is
// silently lost, so the emulator says what.
constexpr size_t kBootLineChars = 79;

void warn_long_boot_line(const std::vector<std::string>& words) {
    std::string line;
    std::vector<std::string> cut;
    for (const std::string& w : words) {
        if (w.rfind("mem=", 0) == 0) continue;
        // start is where the word begins in the joined line, counting the blank before it. With 75
        // characters so far, "root=/dev/hda1" starts at 76 and would end at 90; the kernel keeps
        // 79 - 76 = 3 characters, "roo", and the warning quotes "t=/dev/hda1" as cut.
        const size_t start = line.empty() ? 0 : line.size() + 1;
        line += (line.empty() ? "" : " ") + w;
        if (start + w.size() <= kBootLineChars) continue;
        // A word that starts at 79 or later is lost whole. The line keeps growing past the limit,
        // so each later word is measured at its true place and listed too.
        if (start >= kBootLineChars) cut.push_back("'" + w + "'");
        else cut.push_back("'" + w.substr(kBootLineChars - start) + "' of '" + w + "'");
    }
    if (cut.empty()) return;
    std::string list;
    for (size_t k = 0; k < cut.size(); ++k) list += (k ? ", " : "") + cut[k];
    std::fprintf(stderr,
                 "tamro-emu: warning: the boot words make a line of %zu characters and the kernel keeps %zu: "
                 "cut are %s\n",
                 line.size(), kBootLineChars, list.c_str());
}

// The first SIGINT/SIGTERM/SIGHUP asks the run to end; a second one, should
// the first go unnoticed, puts the terminal back and ends the process.
void on_signal(int sig) {
    // While a handler runs its own signal is blocked, so the one raised here stays pending and
    // ends the process, with the default action, as the handler returns. The second signal need
    // not be the same as the first: after SIGINT, a SIGTERM ends the process as SIGTERM.
    if (Machine::signal_seen) {
        SerialHost::restore_saved_terminal();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    Machine::signal_seen = sig;
}

void install_signals() {
    // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone returns an error to
    // the caller instead of ending the whole emulator.
    std::signal(SIGPIPE, SIG_IGN);
    // No SA_RESTART: a blocking wait (for gdb, for a key) must see EINTR.
    struct sigaction sa {};
    // The empty initializer above leaves sa_flags at 0, and that is what keeps SA_RESTART off. The
    // empty mask lets a different one of the three signals arrive while the handler runs.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

// The machine under the gdb stub: gdb attaches before the first instruction
// (attach) or whenever it connects; after a detach the machine runs on.
Outcome run_with_gdb(Machine& m, GdbStub& stub, bool attach) {
    // Continuing and stepping under gdb go through m.resume, while the free run below uses m.run;
    // the stub calls this each time gdb lets the target go, passing a test for when to stop.
    const auto resume = [&m](bool step, const std::function<bool()>& interrupted) {
        return m.resume(step, interrupted);
    };
    // Two states alternate here. With attach set, a client is accepted and served; otherwise, or
    // after a detach, the machine runs free until connection_waiting interrupts it. attach is not
    // cleared again and need not be: the top of the loop is reached a second time only after such
    // an interruption, when a client is waiting.
    for (;;) {
        if (attach) {
            if (!stub.accept_client()) {
                // A wait for gdb can also end because the user or a signal wants the run over.
                // That is an outcome for the caller to finish in the normal way, not an error to
                // die of.
                if (m.console_idle()) return Machine::signal_seen ? Outcome::Signal : Outcome::Quit;
                m.release_terminal();
                die("gdb: " + stub.error());
            }
            stub.serve(resume);
            switch (stub.end_reason()) {
            // The target ended while gdb had it, so the machine's own outcome is passed on. If it
            // recorded none, the end counts as a fault.
            case GdbStub::End::TargetExit: return m.ended() ? *m.ended() : Outcome::Fault;
            case GdbStub::End::Detach:
                // This break leaves only the switch, so control goes on to the free run below.
                // With a signal pending it must not, and the case falls through to return
                // Outcome::Signal.
                if (!Machine::signal_seen) break;
                [[fallthrough]];
            case GdbStub::End::Stopped: return Machine::signal_seen ? Outcome::Signal : Outcome::Quit;
            default: return Outcome::Quit;  // killed, or gdb went away
            }
        }
        // Outcomes other than Interrupted are final for this machine and go to the caller. Reboot
        // is among them: emulate builds the next machine and calls this function again with the
        // same stub.
        const Outcome o = m.run([&stub] { return stub.connection_waiting(); });
        if (o != Outcome::Interrupted) return o;
        attach = true;
    }
}

// Declared ahead because main stands between the two unnamed namespace blocks. Both blocks are the
// same namespace within this source file, so this declaration and the definition below name one
// function.
int emulate(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // Whatever the host library throws (out of memory, a stream error) ends
    // the run with one line, not an abort.
    try {
        // A normal end returns from here directly. The handlers go from special to general:
        // bad_alloc is derived from std::exception and would be caught by that handler if it came
        // first.
        return emulate(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tamro-emu: out of host memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamro-emu: host error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tamro-emu: host error\n");
    }
    // Reached only after an exception. The saved terminal state is put back here whatever point
    // emulate had got to, so that the shell does not get a terminal in raw mode.
    SerialHost::restore_saved_terminal();
    return int(Exit::Error);
}

namespace {

// Works in phases: fill missing standard descriptors, parse options into opt, check those that
// depend on each other, collect the boot words, then build and run machines until an outcome other
// than Reboot. The descriptors are tried in rising order because open returns the lowest free
// number: if 1 is closed, it gets exactly 1. Any other result returns status 1 without a message,
// since standard error may be the one that is missing.
int emulate(int argc, char** argv) {
    // A closed standard descriptor would be taken by the first file opened
    // (the image, a log file) and then read or written as the terminal.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd ? O_WRONLY : O_RDONLY) != fd) return 1;

    MachineOptions opt;
    std::optional<int> gdb_port;
    bool gdb_wait = false;
    std::string image;
    std::vector<std::string> words, appended;

    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Steps past the "--" itself, so the next argument is the image even if its name begins
        // with '-'.
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;  // the image; the rest are boot words
        std::string val;
        bool has_val = false;
        size_t eq = a.find('=');
        // Only long options are split, and only at the first '=': "--card=0:ata=a.img" becomes
        // "--card" with the value "0:ata=a.img". A short one such as "-s=1" stays whole and ends
        // as an unknown option.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_val = true;
        }
        // The value comes from after the '=' or from the next argument. The second case advances
        // i, so a branch must call this exactly once; a second call would eat the image or another
        // option. What follows is taken as it stands, even when it begins with '-'.
        auto value = [&]() -> std::string {
            if (has_val) return val;
            if (i + 1 >= argc) die(a + " needs a value (see --help)");
            return argv[++i];
        };
        // Makes "--quiet=no" an error, where ignoring the value would switch on what the user
        // meant to switch off.
        auto no_value = [&] {
            if (has_val) die(a + " takes no value");
        };
        // Acts as soon as it is reached: a bad option before it still ends the run with an error,
        // while arguments after it are not looked at.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            no_value();
            std::printf("tamro-emu %s, the Quelt Arvo 2 handheld (NEC VR4121) for Tamro\n",
                        TAMRO_RELEASE);
            return 0;
        } else if (a == "-s") {
            // The same setting as --gdb makes; when both are given, the later one wins.
            gdb_port = 1234;
        } else if (a == "-S" || a == "--gdb-wait") {
            no_value();
            gdb_wait = true;
        } else if (a == "--exit-on-panic") {
            no_value();
            opt.exit_on_panic = true;
        } else if (a == "--mem") {
            uint64_t mb = parse_u64(a, value());
            // The range is checked in 64 bits before the value is narrowed. In the other order
            // 4294967297, which is 2^32 + 1, would turn into 1 and be accepted.
            if (mb < 1 || mb > 64) die("--mem must be 1..64 (MB)");
            opt.mem_mb = uint32_t(mb);
        } else if (a == "--append") {
            // Kept apart from words until the command line has been read to its end, because these
            // go after the boot words that follow the image.
            for (auto& w : split_words(value())) appended.push_back(w);
        } else if (a == "--max-insns") {
            opt.max_insns = parse_u64(a, value());
            if (!opt.max_insns) die("--max-insns must be at least 1");
        } else if (a == "--engine") {
            const std::string e = value();
            if (e != "interp" && e != "jit") die("--engine must be interp or jit");
            opt.jit = e == "jit";
        } else if (a == "--jit-buffer") {
            const uint64_t kb = parse_u64(a, value());
            if (kb < Cpu::kJitBufferMinKb || kb > Cpu::kJitBufferMaxKb) die("--jit-buffer must be 64..1048576 (KB)");
            opt.jit_buffer_kb = uint32_t(kb);
        } else if (a == "--max-seconds") {
            opt.max_seconds = parse_secs(a, value(), kMaxSeconds);
            if (opt.max_seconds <= 0) die("--max-seconds must be above 0");
        } else if (a == "--realtime") {
            opt.realtime = true;
            // The multiple is accepted only in the "=K" form, and value() is not used: in
            // "--realtime vmlinux" it would take the image's name for the number.
            if (has_val) {
                char* end = nullptr;
                errno = 0;
                double k = std::strtod(val.c_str(), &end);
                // The test for end at the start of the string catches "--realtime=" with nothing
                // after it, for which strtod returns 0 without an error. The negated range also
                // refuses NaN.
                if (errno || end == val.c_str() || *end || !(k >= 1 && k <= 64))
                    die("--realtime=K needs a multiple K from 1 to 64, not '" + val + "'");
                opt.realtime_multiple = k;
            }
        } else if (a == "--realtime-from") {
            opt.realtime_from = parse_secs(a, value(), kMaxSeconds);
        } else if (a == "--clock-start") {
            opt.clock_start = parse_secs(a, value(), kMaxSeconds);
        } else if (a == "--rtc-time") {
            // The 48-bit counter at 32768 Hz holds about 8.6e9 seconds.
            opt.rtc_time = parse_secs(a, value(), double(uint64_t(1) << 33));
        } else if (a == "--press-power-at") {
            opt.power_presses.push_back(parse_secs(a, value(), kMaxSeconds));
        } else if (a == "--press-button") {
            auto f = split_list(value());
            if (f.size() != 3) die("--press-button needs PIN,SECONDS,HOLD");
            uint64_t pin = parse_u64(a, f[0]);
            bool card_pin = false;
            // Asks the PC Card controller which pins its interrupt outputs use instead of listing
            // them again; a scripted button on one of those would drive the same input as a card.
            // The cast to int can lose high bits of a huge number, but the test of the full value
            // against 31 below still refuses it.
            for (unsigned k = 0; k < 16; ++k) card_pin |= int(pin) == I82365::pin_of_index(k);
            if (pin > 31 || pin == unsigned(kIdeGpioPin) || card_pin)
                die("--press-button needs a pin 0..31 other than 14 (IDE) and 19-24 (PC Card)");
            opt.button_presses.push_back({int(pin), parse_secs(a, f[1], kMaxSeconds), parse_secs(a, f[2], kMaxSeconds)});
        } else if (a == "--press-key") {
            auto f = split_list(value());
            if (f.size() != 4) die("--press-key needs LINE,SENSE,SECONDS,HOLD");
            uint64_t line = parse_u64(a, f[0]), sense = parse_u64(a, f[1]);
            // Compared as unsigned 64-bit numbers before the casts to int further down, so an
            // oversized number cannot wrap into the matrix.
            if (line >= unsigned(Kiu::kLines) || sense >= unsigned(Kiu::kSense))
                die("--press-key needs a scan line 0..11 and a sense line 0..7");
            opt.key_presses.push_back({int(line), int(sense), parse_secs(a, f[2], kMaxSeconds),
                                       parse_secs(a, f[3], kMaxSeconds)});
        } else if (a == "--touch-stroke") {
            auto f = split_list(value());
            if (f.size() != 4 && f.size() != 6) die("--touch-stroke needs SECONDS,HOLD,X,Y[,X1,Y1]");
            MachineOptions::TouchStroke t{};
            t.at = parse_secs(a, f[0], kMaxSeconds);
            t.hold = parse_secs(a, f[1], kMaxSeconds);
            if (t.hold <= 0) die("--touch-stroke needs a HOLD above 0 seconds, not '" + f[1] + "'");
            int xy[4];
            // Fills x0, y0, x1, y1 in that order. With six fields k is the index itself; with
            // four, k = 4 and 5 fall back to fields 2 and 3. So "1,0.5,100,200" gives 100,200 for
            // both ends, a touch that stays in place.
            for (size_t k = 2; k < 6; ++k) {
                uint64_t v = parse_u64(a, f[k < f.size() ? k : k - 2]);
                if (v > 1023) die("--touch-stroke needs positions 0..1023, not '" + f[k < f.size() ? k : k - 2] + "'");
                xy[k - 2] = int(v);
            }
            t.x0 = xy[0], t.y0 = xy[1], t.x1 = xy[2], t.y1 = xy[3];
            opt.touch_strokes.push_back(t);
        } else if (a == "--serial") {
            opt.serial = value();
        } else if (a == "--serial-input") {
            opt.serial_input = value();
            if (opt.serial_input.empty()) die("--serial-input needs a file");
        } else if (a == "--serial-inject") {
            for (const auto& item : split_list(value())) {
                size_t colon = item.find(':');
                if (colon == std::string::npos) die("--serial-inject needs POS:KIND items");
                std::string kind = item.substr(colon + 1);
                Uart::LineError e;
                if (kind == "parity") e = Uart::LineError::Parity;
                else if (kind == "framing") e = Uart::LineError::Framing;
                else if (kind == "break") e = Uart::LineError::Break;
                else die("--serial-inject: unknown kind '" + kind + "' (parity, framing or break)");
                // e has a value on each path that gets here, because die does not return. The
                // position is parsed only now, so an unknown kind is reported before a bad number.
                opt.serial_inject.push_back({parse_u64(a, item.substr(0, colon)), e});
            }
        } else if (a == "--serial-carrier") {
            for (const auto& item : split_list(value()))
                opt.serial_carrier_toggles.push_back(parse_secs(a, item, kMaxSeconds));
        } else if (a == "--monitor") {
            opt.monitor = value();
            if (opt.monitor.empty()) die("--monitor needs stdio, pty or tcp:PORT");
        } else if (a == "--klog") {
            opt.klog = value();
        } else if (a == "--klog-raw") {
            no_value();
            opt.klog_raw = true;
        } else if (a == "--stats") {
            no_value();
            opt.stats = true;
        } else if (a == "--jit-stats") {
            no_value();
            opt.jit_stats = true;
        } else if (a == "--strict") {
            no_value();
            opt.strict = true;
        } else if (a == "--quiet") {
            no_value();
            opt.quiet = true;
        } else if (a == "--trace") {
            std::string err;
            if (!parse_trace(value(), opt.trace, err)) die(err);
        } else if (a == "--trace-file") {
            opt.trace.file = value();
            if (opt.trace.file.empty()) die("--trace-file needs a file");
        } else if (a == "--net-dump") {
            std::string path = value();
            if (path.empty()) die("--net-dump needs a file");
            // Unlike its neighbours this is not stored in opt but handed over by a call, made
            // during parsing and so before a machine is built.
            emu::set_net_dump_path(path);
        } else if (a == "--disk") {
            const std::string file = value();
            if (file.empty()) die("--disk needs an image file");
            // The order of the options is the unit number: the first file becomes unit 0, the
            // second unit 1. A third is refused here, before it is added.
            if (opt.disks.size() == 2)
                die("--disk " + file + ": the IDE port has two units (hda and hdb), both given already");
            opt.disks.push_back(file);
        } else if (a == "--snapshot") {
            no_value();
            opt.snapshot = true;
        } else if (a == "--disk-read-only") {
            no_value();
            opt.disk_read_only = true;
        } else if (a == "--disk-no-lba") {
            no_value();
            opt.disk_lba = false;
        } else if (a == "--disk-fault") {
            for (auto& f : split_list(value())) {
                // Without a colon, substr(0, npos) yields the whole item, so taking the kind
                // before the check below does no harm.
                size_t colon = f.find(':');
                std::string kind = f.substr(0, colon);
                if (colon == std::string::npos) die("--disk-fault needs KIND:SECTOR, not '" + f + "'");
                uint64_t s = parse_u64(a, f.substr(colon + 1));
                // 28-bit addressing ends at 268435455, which is 2^28 - 1. The check also makes the
                // casts to uint32_t below exact.
                if (s >= (1u << 28)) die("--disk-fault: sector " + f.substr(colon + 1) + " is beyond 28 bits");
                if (kind == "unc") opt.disk_faults.unc.insert(uint32_t(s));
                else if (kind == "idnf") opt.disk_faults.idnf.insert(uint32_t(s));
                else if (kind == "busy") opt.disk_faults.busy.insert(uint32_t(s));
                else die("--disk-fault: unknown kind '" + kind + "' (unc, idnf or busy)");
            }
        } else if (a == "--card" || a == "--card-insert" || a == "--card-eject") {
            std::string v = value();
            double at = 0;
            if (a != "--card") {
                // Only the first comma separates the time, as the card's description may hold more
                // of them: "5,0:ata=a.img,ro" gives 5 seconds and "0:ata=a.img,ro".
                size_t comma = v.find(',');
                if (comma == std::string::npos)
                    die(a + (a == "--card-eject" ? " needs SECONDS,SLOT" : " needs SECONDS,SLOT:CARD"));
                at = parse_secs(a, v.substr(0, comma), kMaxSeconds);
                v = v.substr(comma + 1);
            }
            size_t colon = v.find(':');
            // For an ejection all that is left must be the slot, so "5,0:x" is refused. Otherwise
            // the slot ends at the first colon, and later ones, as in a mac= address, stay with
            // the card. A missing colon makes the whole text the slot word; "0" alone passes here
            // and is refused further down.
            std::string slot_word = a == "--card-eject" ? v : v.substr(0, colon);
            if (slot_word != "0" && slot_word != "1") die(a + " needs slot 0 or 1, not '" + slot_word + "'");
            const int slot = slot_word[0] - '0';
            if (a == "--card-eject") {
                // An empty description is what marks an ejection in card_changes. That is why an
                // insertion with nothing after its colon has to be refused below.
                opt.card_changes.push_back({at, slot, ""});
                continue;
            }
            if (colon == std::string::npos || colon + 1 == v.size()) die(a + " needs SLOT:CARD (ata=FILE[,ro])");
            if (a == "--card") {
                // A slot can hold one card at power-on. Timed changes are not compared with each
                // other, since the same slot may be filled and emptied several times.
                for (const auto& c : opt.cards)
                    if (c.slot == slot) die("--card: slot " + slot_word + " given twice");
                opt.cards.push_back({slot, v.substr(colon + 1)});
            } else {
                opt.card_changes.push_back({at, slot, v.substr(colon + 1)});
            }
        } else if (a == "--screenshot-at") {
            std::string v = value();
            size_t comma = v.find(',');
            // The time ends at the first comma, so the file name may contain commas itself; an
            // empty name is refused.
            if (comma == std::string::npos || comma + 1 == v.size()) die("--screenshot-at needs SECONDS,FILE");
            opt.screenshots_at.push_back({parse_secs(a, v.substr(0, comma), kMaxSeconds), v.substr(comma + 1)});
        } else if (a == "--display") {
            opt.display = value();
            if (opt.display != "sdl" && opt.display != "none")
                die("--display needs sdl or none, not '" + opt.display + "'");
        } else if (a == "--screenshot") {
            opt.screenshot = value();
            if (opt.screenshot.empty()) die("--screenshot needs a file");
        } else if (a == "--audio-wav") {
            opt.audio_wav = value();
            if (opt.audio_wav.empty()) die("--audio-wav needs a file");
        } else if (a == "--gdb") {
            uint64_t p = parse_u64(a, value());
            if (p < 1 || p > 65535) die("--gdb needs a TCP port 1..65535");
            gdb_port = int(p);
        } else {
            die("unknown option " + a + " (see --help)");
        }
    }
    if (i >= argc) die("no kernel image given (see --help)");
    // Checks between options wait until here because the options may come in either order: "-S -s"
    // is as good as "-s -S".
    if (gdb_wait && !gdb_port) die("--gdb-wait (-S) needs --gdb PORT (or -s)");
    if (opt.realtime_from > 0 && !opt.realtime) die("--realtime-from needs --realtime");
    {
        // One pen: a stroke must end before the next one begins.
        auto strokes = opt.touch_strokes;
        // A copy is sorted, so opt keeps the strokes in the order they were given. Once sorted by
        // start, comparing neighbours is enough: if each stroke ends before the next begins, no
        // two overlap. Touching ends are allowed: a stroke at 1 second held for 0.5 may be
        // followed by one at 1.5.
        std::sort(strokes.begin(), strokes.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
        for (size_t k = 1; k < strokes.size(); ++k)
            if (strokes[k].at < strokes[k - 1].at + strokes[k - 1].hold) die("--touch-stroke: strokes overlap");
    }
    image = argv[i++];
    for (; i < argc; ++i) {
        words.push_back(argv[i]);
        std::string w = argv[i];
        // The part before '=' is compared, so "--mem=32" draws the warning, while the boot word
        // "mem=8" does not match. The word still goes to the kernel in either case.
        std::string name = w.substr(0, w.find('='));
        for (const char* o : kOptions) {
            if (name == o) {
                std::fprintf(stderr,
                             "tamro-emu: warning: '%s' comes after the image, so it is a boot word "
                             "for the kernel, not an option (options go before the image)\n",
                             w.c_str());
                break;
            }
        }
    }
    // The length is checked after this, as the warning has to measure the complete line in its
    // final order.
    words.insert(words.end(), appended.begin(), appended.end());
    warn_long_boot_line(words);

    // Up to this point the three signals keep the action they had at the start. From here a first
    // signal only sets signal_seen, so whatever waits or runs below has to look at it.
    install_signals();
    SerialHost::install_stderr_filter();

    Outcome outcome;
    Exit status;
    {
        // These live in a block of their own so that they are destroyed before the signal is
        // raised at the end, which would end the process without running destructors. ends is null
        // on the first pass; after a reboot it carries the host side from the old machine to the
        // new one.
        std::unique_ptr<HostEnds> ends;
        std::unique_ptr<GdbStub> stub;
        for (bool first = true;; first = false) {
            // A reboot in place builds the machine again around the same ends.
            auto m = std::make_unique<Machine>(opt, std::move(ends));
            std::string err;
            // The error path releases the terminal even though open_host has not run on this
            // machine: after a reboot it was given the ends of the previous one.
            if (!m->boot(image, words, err)) {
                m->release_terminal();
                die(err);
            }
            // gdb can connect before the terminal is touched: a background
            // job must never stop on the terminal before it listens.
            if (gdb_port) {
                // The stub outlives each machine, so its listener survives a reboot. The processor
                // and bus it was built with do not: they go with the old machine at the end of the
                // pass, and rebind must replace them before the stub is used again.
                if (!stub) stub = std::make_unique<GdbStub>(m->cpu(), m->bus());
                else stub->rebind(m->cpu(), m->bus());
                // The hooks hold a plain pointer, valid only as long as this pass's machine. They
                // are therefore set anew each time round, before the stub can serve gdb.
                Machine* mp = m.get();
                GdbStub::Hooks h;
                h.set_breakpoint = [mp](uint32_t va) { mp->set_breakpoint(va); };
                h.clear_breakpoint = [mp](uint32_t va) { mp->clear_breakpoint(va); };
                h.monitor = [mp](const std::string& c, bool& quit) { return mp->monitor(c, quit); };
                h.stop_requested = [mp] { return mp->console_idle(); };
                h.exit_status = [mp] { return mp->exit_status(); };
                stub->set_hooks(std::move(h));
                // Opened once, as the listener stays with the stub; opening it again after a
                // reboot would ask for a port already in use.
                if (first && !stub->open_listener(*gdb_port)) die("gdb: " + stub->error());
            }
            if (!m->open_host(err)) {
                m->release_terminal();
                die(err);
            }
            if (gdb_wait && first) std::fprintf(stderr, "tamro-emu: waiting for gdb before the first instruction\n");
            // The wait for gdb applies to the first start only. After a reboot attach is false,
            // the machine runs at once, and gdb is accepted when it connects.
            outcome = stub ? run_with_gdb(*m, *stub, gdb_wait && first) : m->run();
            if (outcome == Outcome::Reboot) {
                // Must be taken out before continue, which ends the pass and destroys the machine.
                // finish is not called on this path; it is for the last machine alone.
                ends = m->release_ends();
                std::fprintf(stderr, "tamro-emu: rebooting in place\n");
                continue;
            }
            status = m->finish(outcome);
            break;
        }
    }
    if (outcome == Outcome::Signal && Machine::signal_seen) {
        // The handler is removed first, or it would catch the raised signal. Dying of the signal
        // itself, and not returning a status, lets a calling shell or script see how the run
        // ended.
        std::signal(Machine::signal_seen, SIG_DFL);
        std::raise(Machine::signal_seen);
    }
    return int(status);
}

}  // namespace
