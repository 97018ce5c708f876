// tamro-emu: runs a kernel image on the emulated "Quelt Arvo 2" handheld.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/status.h"
#include "gdb/gdbstub.h"
#include "machine/machine.h"

using namespace emu;

namespace {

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
    "  --press-power-at S    press the power switch at S emulated seconds\n"
    "                        (may be given several times)\n"
    "  --realtime            emulated time follows the host clock (interactive use);\n"
    "                        the default is deterministic: time follows executed\n"
    "                        instructions and STANDBY skips to the next event\n"
    "  --strict              reject unit register accesses of the wrong width\n"
    "\n"
    "Serial line (16550 at 0x0C000000):\n"
    "  --serial stdio        standard input and output (default); on a terminal,\n"
    "                        keys go to the machine raw and Ctrl-A x quits\n"
    "  --serial file:PATH    output to a file, no input\n"
    "  --serial pty          a pseudo-terminal (its name is printed)\n"
    "  --serial none         not connected\n"
    "  --serial-input FILE   feed FILE into the line at its line rate instead of\n"
    "                        host input (scripted tests)\n"
    "\n"
    "Kernel log (read from the image's log_buf/log_oldest/log_count):\n"
    "  --klog stdout|stderr|file:PATH|none   where to show it (default stdout)\n"
    "  --klog-raw            keep the <N> level prefixes\n"
    "\n"
    "Limits and reports:\n"
    "  --max-insns N         stop after N instructions\n"
    "  --max-seconds S       stop after S emulated seconds\n"
    "  --stats               print instructions, emulated seconds, STANDBY entries,\n"
    "                        exceptions and TLB refills at the end\n"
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
    "                        all    all of these\n"
    "  --trace-file PATH     write traces to PATH (default standard error)\n"
    "  --gdb PORT            wait for gdb (target remote :PORT) before running\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 powered off (HIBERNATE), 1 error, 2 reset, 3 limit reached,\n"
    "4 hang (nothing can wake the processor), 5 fault.\n";

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "tamro-emu: %s\n", msg.c_str());
    std::exit(int(Exit::Error));
}

uint64_t parse_u64(const std::string& opt, const std::string& v) {
    if (v.empty() || v[0] == '-') die(opt + " needs a non-negative number, not '" + v + "'");
    errno = 0;
    char* end;
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (*end || errno) die(opt + " needs a number, not '" + v + "'");
    return n;
}

double parse_secs(const std::string& opt, const std::string& v) {
    errno = 0;
    char* end;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end || errno || !(d >= 0) || d > 1e12)
        die(opt + " needs a non-negative number of seconds, not '" + v + "'");
    return d;
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

void on_signal(int sig) { Machine::signal_seen = sig; }

}  // namespace

int main(int argc, char** argv) {
    // A closed standard descriptor would be taken by the first file opened
    // (the image, a log file) and then read or written as the terminal.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd ? O_WRONLY : O_RDONLY) != fd) return 1;

    MachineOptions opt;
    std::optional<int> gdb_port;
    std::string image;
    std::vector<std::string> words, appended;

    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;  // the image; the rest are boot words
        std::string val;
        bool has_val = false;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_val = true;
        }
        auto value = [&]() -> std::string {
            if (has_val) return val;
            if (i + 1 >= argc) die(a + " needs a value (see --help)");
            return argv[++i];
        };
        auto no_value = [&] {
            if (has_val) die(a + " takes no value");
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--mem") {
            uint64_t mb = parse_u64(a, value());
            if (mb < 1 || mb > 64) die("--mem must be 1..64 (MB)");
            opt.mem_mb = uint32_t(mb);
        } else if (a == "--append") {
            for (auto& w : split_words(value())) appended.push_back(w);
        } else if (a == "--max-insns") {
            opt.max_insns = parse_u64(a, value());
            if (!opt.max_insns) die("--max-insns must be at least 1");
        } else if (a == "--max-seconds") {
            opt.max_seconds = parse_secs(a, value());
            if (opt.max_seconds <= 0) die("--max-seconds must be above 0");
        } else if (a == "--realtime") {
            no_value();
            opt.realtime = true;
        } else if (a == "--rtc-time") {
            opt.rtc_time = parse_secs(a, value());
        } else if (a == "--press-power-at") {
            opt.power_presses.push_back(parse_secs(a, value()));
        } else if (a == "--serial") {
            opt.serial = value();
        } else if (a == "--serial-input") {
            opt.serial_input = value();
            if (opt.serial_input.empty()) die("--serial-input needs a file");
        } else if (a == "--klog") {
            opt.klog = value();
        } else if (a == "--klog-raw") {
            no_value();
            opt.klog_raw = true;
        } else if (a == "--stats") {
            no_value();
            opt.stats = true;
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
        } else if (a == "--gdb") {
            uint64_t p = parse_u64(a, value());
            if (p < 1 || p > 65535) die("--gdb needs a TCP port 1..65535");
            gdb_port = int(p);
        } else {
            die("unknown option " + a + " (see --help)");
        }
    }
    if (i >= argc) die("no kernel image given (see --help)");
    image = argv[i++];
    for (; i < argc; ++i) words.push_back(argv[i]);
    words.insert(words.end(), appended.begin(), appended.end());

    std::signal(SIGPIPE, SIG_IGN);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, on_signal);

    Outcome outcome;
    Exit status;
    {
        Machine m(opt);
        std::string err;
        if (!m.boot(image, words, err)) die(err);
        if (!m.open_host(err)) die(err);
        if (gdb_port) {
            GdbStub stub(m.cpu(), m.bus());
            std::fprintf(stderr, "tamro-emu: waiting for gdb on port %d\n", *gdb_port);
            if (!stub.listen(*gdb_port)) {
                m.release_terminal();
                die("gdb: " + stub.error());
            }
            stub.serve([&m](bool step, const std::function<bool()>& interrupted) {
                return m.resume(step, interrupted);
            });
            switch (stub.end_reason()) {
            case GdbStub::End::TargetExit:
                outcome = m.ended() ? *m.ended() : Outcome::Fault;
                break;
            case GdbStub::End::Detach:
                outcome = m.run();  // the machine goes on without the debugger
                break;
            default:
                outcome = Outcome::Quit;  // killed, or gdb went away
                break;
            }
        } else {
            outcome = m.run();
        }
        status = m.finish(outcome);
    }
    if (outcome == Outcome::Signal && Machine::signal_seen) {
        std::signal(Machine::signal_seen, SIG_DFL);
        std::raise(Machine::signal_seen);
    }
    return int(status);
}
