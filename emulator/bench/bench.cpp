// Runs the benchmark workload image on our core (both engines), on gxemul and
// on QEMU's TCG (its Malta board variant) and compares instruction rates
// phase by phase. Phases are delimited by "BENCH <name>" lines on the serial
// unit; every run is timed between those lines, and the instruction counts
// come from our core (the same loops, instruction for instruction).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "cpu/cpu.h"

namespace {

using Wall = std::chrono::steady_clock;

// One finished serial line. insns holds the cycle count at its newline for our core and stays 0
// for the other emulators, which yield host times only. A phase is the stretch from one mark to
// the next.
struct Mark {
    std::string line;
    uint64_t insns;
    Wall::time_point t;
};

// Just enough 16550 for polled output: THR always empty.
class MiniUart : public emu::Mmio {
public:
    MiniUart(emu::Clock& clk) : clock_(clk) {}
    // Offset 5 is the line status register. 0x60 sets its two transmitter-empty bits and leaves
    // data-ready clear, so the guest's polling loop passes at once and sees no input.
    uint32_t read(uint32_t pa, unsigned) override { return (pa & 7) == 5 ? 0x60 : 0; }
    // Bytes gather in cur_ until a newline turns them into a mark. There is no filter for the
    // "BENCH " prefix here as there is in run_other, so the image has to print nothing else on
    // this unit or the marker counts differ.
    void write(uint32_t pa, unsigned, uint32_t v) override {
        if ((pa & 7) != 0) return;
        if (char(v) == '\n') {
            // The core brings now up to date before each device access, and one instruction is one
            // cycle, so this is the exact instruction count at the store.
            marks.push_back(Mark{cur_, clock_.now, Wall::now()});
            cur_.clear();
        } else {
            cur_ += char(v);
        }
    }
    std::vector<Mark> marks;

private:
    emu::Clock& clock_;
    std::string cur_;
};

// Copies the PT_LOAD segments of a 32-bit little-endian ELF into RAM. An unreadable file gives an
// empty buffer and fails the size test. The memory size of a segment is not read: its zero-filled
// tail relies on the RAM of a new Bus reading as zero.
bool load_elf(const std::string& path, emu::Bus& bus, uint32_t& entry) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
    auto u16 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8); };
    auto u32 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24); };
    // The header takes 52 bytes. u16 and u32 do not check their offsets, so this test has to
    // precede their first use.
    if (d.size() < 52 || std::memcmp(d.data(), "\177ELF\1\1", 6) != 0) return false;
    entry = u32(24);
    const uint32_t phoff = u32(28), phent = u16(42), phnum = u16(44);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t p = phoff + size_t(i) * phent;
        if (p + 32 > d.size()) return false;
        if (u32(p) != 1) continue;  // PT_LOAD
        const uint32_t off = u32(p + 4), va = u32(p + 8), filesz = u32(p + 16);
        // Widened to size_t before the addition, so that a large offset cannot wrap round in 32
        // bits and pass.
        if (size_t(off) + filesz > d.size()) return false;
        // Dropping the top three bits turns a kseg0 or kseg1 address into a physical one:
        // 0x80001000 becomes 0x1000. poke refuses a segment that does not fit in RAM.
        if (!bus.poke(va & 0x1FFFFFFF, d.data() + off, filesz)) return false;
    }
    return true;
}

// Builds a new machine for each run, so no RAM, decoded code or cycle count carries over. marks
// and total are set only when the guest ends by hibernating.
bool run_ours(const std::string& image, bool jit, std::vector<Mark>& marks, uint64_t& total) {
    emu::Bus bus(16u << 20);
    emu::Clock clock(73728000);
    MiniUart uart(clock);
    bus.map(emu::kSerialBase, 8, &uart, "serial");
    emu::Cpu cpu(bus, clock);
    cpu.set_engine(jit ? emu::Cpu::Engine::Jit : emu::Cpu::Engine::Interp);
    uint32_t entry;
    if (!load_elf(image, bus, entry)) {
        std::fprintf(stderr, "bench: cannot load %s\n", image.c_str());
        return false;
    }
    cpu.pc = entry;
    // Register 12 is the MIPS Status register. The value has only bit 28 (CU0) set, so interrupts
    // are not enabled.
    cpu.set_cp0(12, 0x10000000);
    for (;;) {
        // A stop for a reason other than the three tested below simply resumes the run.
        emu::Stop s = cpu.run(UINT64_MAX);
        if (s == emu::Stop::Hibernate) break;
        if (s == emu::Stop::Fault) {
            std::fprintf(stderr, "bench: our core faulted: %s\n", cpu.fault_message().c_str());
            return false;
        }
        if (s == emu::Stop::Reset) {
            std::fprintf(stderr, "bench: reset\n");
            return false;
        }
    }
    marks = uart.marks;
    total = cpu.instructions();
    return true;
}

// Another emulator given its serial line on stdout, stdin kept open (gxemul
// stops when stdin closes); timed at the lines it prints.
bool run_other(const std::vector<const char*>& argv, std::vector<Mark>& marks) {
    // The child reads in and writes out. The parent keeps in[1] open, without writing to it, until
    // it has sent the signal.
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(in[1]);
        close(out[0]);
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit leaves alone the stdio buffers copied from the
        // parent, which then reads end of file with no marks and returns false.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, fgets would never see end of file after the child
    // exits.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) {
        // Taken before the line is copied and trimmed, so that this work is not counted in the
        // phase.
        auto t = Wall::now();
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.rfind("BENCH ", 0) != 0) continue;
        marks.push_back(Mark{l, 0, t});
        // The emulator may go on running after its last marker, so reading stops here and the
        // signal below ends it.
        if (l == "BENCH end") break;
    }
    kill(pid, SIGTERM);
    close(in[1]);
    std::fclose(f);
    // Collects the child's status, so that no zombie is left behind after each round.
    waitpid(pid, nullptr, 0);
    return !marks.empty() && marks.back().line == "BENCH end";
}

// gxemul's stdout line buffered through stdbuf.
bool run_gxemul(const std::string& image, std::vector<Mark>& marks) {
    // Into a pipe, stdio would hold back whole blocks, and the markers would be timed at the flush
    // instead of at the print.
    return run_other({"stdbuf", "-oL", "gxemul", "-q", "-E", "hpcmips", "-e", "z50", image.c_str()}, marks);
}

// QEMU's Malta board with nothing but the image: no network card, no VGA
// (neither ROM is needed), the board's reset ends the run.
bool run_qemu(const std::string& image, std::vector<Mark>& marks) {
    return run_other({"qemu-system-mipsel", "-M", "malta", "-m", "64", "-kernel", image.c_str(), "-vga", "none",
                      "-nic", "none", "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"},
                     marks);
}

// For the last entry find gives npos, which min clamps to the length. With "/bin:/usr/bin" (13
// characters) the entries start at 0 and 5, then at becomes 14 and the loop ends.
bool on_path(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    size_t at = 0;
    while (at <= p.size()) {
        const size_t end = std::min(p.find(':', at), p.size());
        const std::string f = p.substr(at, end - at) + "/" + prog;
        if (access(f.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

double secs(Wall::time_point a, Wall::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Per phase: instructions, and each emulator's times over the rounds (the
// median is shown). Every round runs them all, one after the other.
struct Phase {
    std::string name;
    uint64_t insns = 0;
    // Seconds, one entry a round. gx and qemu may stay empty or fall short of the rounds, so they
    // are read only while have_gx or have_qemu holds.
    std::vector<double> jit, interp, gx, qemu;
};

// Sorts its own copy, leaving the rounds in order. v must not be empty. {3, 1, 2} gives 2, and {4,
// 1, 2, 3} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
    const char* usage = "usage: %s workload.elf [--malta workload-malta.elf] [--no-gxemul] [--rounds N]\n";
    if (argc < 2) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    const std::string image = argv[1];
    std::string malta;
    bool want_gx = true;
    int rounds = 5;
    for (int a = 2; a < argc; ++a) {
        if (std::strcmp(argv[a], "--no-gxemul") == 0) {
            want_gx = false;
        } else if (std::strcmp(argv[a], "--malta") == 0 && a + 1 < argc) {
            malta = argv[++a];
        } else if (std::strcmp(argv[a], "--rounds") == 0 && a + 1 < argc) {
            rounds = std::atoi(argv[++a]);
            // atoi gives 0 for text that is not a number, so this range test rejects that too.
            if (rounds < 1 || rounds > 100) {
                std::fprintf(stderr, "bench: --rounds needs 1..100\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }

    std::vector<Phase> phases;
    uint64_t total = 0;
    bool have_gx = want_gx && on_path("gxemul");
    if (want_gx && !have_gx) std::fprintf(stderr, "bench: gxemul is not installed\n");
    bool have_qemu = !malta.empty() && on_path("qemu-system-mipsel");
    if (!malta.empty() && !have_qemu)
        std::fprintf(stderr, "bench: qemu-system-mipsel is not installed (Debian's qemu-system-mips)\n");
    // Another emulator's markers into the phases, or false.
    auto take = [&](const char* who, bool ok, const std::vector<Mark>& m, std::vector<double> Phase::*t) {
        if (!ok) {
            std::fprintf(stderr, "bench: the %s run failed; it is left out\n", who);
            return false;
        }
        // n phases need n + 1 markers, as each phase ends where the next begins. With another
        // count the times would be credited to the wrong phases.
        if (m.size() != phases.size() + 1) {
            std::fprintf(stderr, "bench: %s printed %zu markers, we printed %zu\n", who, m.size(), phases.size() + 1);
            return false;
        }
        for (size_t i = 0; i < phases.size(); ++i) (phases[i].*t).push_back(secs(m[i].t, m[i + 1].t));
        return true;
    };
    // Running every emulator within each round spreads a slow spell of the host over all of them
    // instead of charging it to one.
    for (int round = 0; round < rounds; ++round) {
        std::vector<Mark> ours, interp, gx, qm;
        if (!run_ours(image, false, interp, total)) return 1;
        // Without a JIT on this host the second run is interpreted as well, and the jit column
        // then shows the interpreter again. total is overwritten by each run, so the last one
        // counts.
        if (!run_ours(image, emu::Cpu::jit_available(), ours, total)) return 1;
        if (phases.empty())
            for (size_t i = 0; i + 1 < ours.size(); ++i)
                phases.push_back(Phase{ours[i].line.substr(6), ours[i + 1].insns - ours[i].insns, {}, {}, {}, {}});
        // Also catches a first run that printed nothing: phases is then empty and 0 differs from
        // 1.
        if (ours.size() != phases.size() + 1) {
            std::fprintf(stderr, "bench: our run printed %zu markers, then %zu\n", phases.size() + 1, ours.size());
            return 1;
        }
        if (interp.size() != ours.size()) {
            std::fprintf(stderr, "bench: the engines printed %zu and %zu markers\n", interp.size(), ours.size());
            return 1;
        }
        for (size_t i = 0; i < phases.size(); ++i) {
            phases[i].jit.push_back(secs(ours[i].t, ours[i + 1].t));
            phases[i].interp.push_back(secs(interp[i].t, interp[i + 1].t));
        }
        // The flag stays false after the first failure: the emulator is not started again, and its
        // columns vanish from the report, earlier rounds included.
        if (have_gx) have_gx = take("gxemul", run_gxemul(image, gx), gx, &Phase::gx);
        if (have_qemu) have_qemu = take("QEMU", run_qemu(malta, qm), qm, &Phase::qemu);
    }

    std::printf("(median of %d interleaved rounds; M/s: million guest instructions a second)\n", rounds);
    std::printf("%-8s %11s %8s %8s", "phase", "insns", "jit", "interp");
    if (have_gx) std::printf(" %8s", "gxemul");
    if (have_qemu) std::printf(" %8s", "qemu");
    std::printf(" %8s", "jit/int");
    if (have_gx) std::printf(" %8s", "jit/gx");
    if (have_qemu) std::printf(" %8s", "jit/qemu");
    std::printf("\n");
    uint64_t ins_all = 0;
    double t_jit = 0, t_int = 0, t_gx = 0, t_qemu = 0;
    // Rates are instructions over seconds, ratios are time over time. With n = 300 million, j =
    // 1.5 and in = 6, the row shows 200.0, 50.0 and 4.00x: above 1 the JIT is faster.
    auto row = [&](const char* name, uint64_t n, double j, double in, double g, double q) {
        std::printf("%-8s %11llu %8.1f %8.1f", name, (unsigned long long)n, n / j / 1e6, n / in / 1e6);
        if (have_gx) std::printf(" %8.1f", n / g / 1e6);
        if (have_qemu) std::printf(" %8.1f", n / q / 1e6);
        std::printf(" %7.2fx", in / j);
        if (have_gx) std::printf(" %7.2fx", g / j);
        if (have_qemu) std::printf(" %7.2fx", q / j);
        std::printf("\n");
    };
    for (const Phase& ph : phases) {
        const double j = median(ph.jit), in = median(ph.interp);
        const double g = have_gx ? median(ph.gx) : 0, q = have_qemu ? median(ph.qemu) : 0;
        ins_all += ph.insns;
        // The total row adds up the medians of the phases; it is not the median of whole runs.
        t_jit += j;
        t_int += in;
        t_gx += g;
        t_qemu += q;
        row(ph.name.c_str(), ph.insns, j, in, g, q);
    }
    row("total", ins_all, t_jit, t_int, t_gx, t_qemu);
    // Can exceed the total row, since it includes instructions before the first marker and after
    // the last.
    std::printf("(our core executed %llu instructions in all)\n", (unsigned long long)total);
    return 0;
}
