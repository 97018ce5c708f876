// Boot loader pieces: ELF checks and loading, the argument vector, the
// kernel-log view, and whole-machine runs of tiny hand-assembled images.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "machine/bootargs.h"
#include "machine/elf.h"
#include "machine/klog.h"
#include "machine/machine.h"
#include "cpu_asm.h"
#include "dev_helpers.h"

// ctest runs every test in its own process at the same time: each one needs
// its own files (in the build tree: ctest sets TEST_TMPDIR), and they go
// when its process ends.
namespace {
struct temp_files {
    std::vector<std::string> paths;
    ~temp_files() {
        for (const std::string& p : paths) std::remove(p.c_str());
    }
} made_here;
}  // namespace

static std::string unique_temp(const char* name)
{
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + (t ? t->name() : "") + "_" + name;
    made_here.paths.push_back(path);
    return path;
}

using namespace emu;
using emu_test::ElfLayout;
using emu_test::make_elf;

namespace {

uint32_t ram32(const Bus& bus, uint32_t pa) {
    uint32_t v = 0;
    bus.peek(pa, &v, 4);
    return v;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(DevElfTest, LoadsSegmentAtItsPhysicalAddressAndClearsTheTail) {
    ElfLayout s;
    s.code = {1, 2, 3, 4, 5};
    s.bss = 11;
    Bus bus(1 << 20);
    std::vector<uint8_t> junk(64, 0xAA);
    bus.poke(0x1000, junk.data(), uint32_t(junk.size()));
    ElfImage img;
    std::string err;
    ASSERT_TRUE(img.parse(make_elf(s), err)) << err;
    ASSERT_TRUE(img.load(bus, err)) << err;
    uint8_t got[20];
    bus.peek(0x1000, got, sizeof got);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], i + 1);
    for (int i = 5; i < 16; ++i) EXPECT_EQ(got[i], 0) << i;
    EXPECT_EQ(got[16], 0xAA);  // past memsz: untouched
    EXPECT_EQ(img.entry(), 0x80001000u);
}

TEST(DevElfTest, KsegLoadAddressesMeanPhysical) {
    ElfLayout s;
    s.paddr = 0x80002000;  // linked without a separate load address
    s.code = {7};
    Bus bus(1 << 20);
    ElfImage img;
    std::string err;
    ASSERT_TRUE(img.parse(make_elf(s), err)) << err;
    ASSERT_TRUE(img.load(bus, err)) << err;
    uint8_t b = 0;
    bus.peek(0x2000, &b, 1);
    EXPECT_EQ(b, 7);
}

TEST(DevElfTest, RejectsBadImagesWithAReason) {
    ElfLayout good;
    good.code = std::vector<uint8_t>(64, 0x11);
    auto with = [&](auto change) {
        ElfLayout s = good;
        change(s);
        return make_elf(s);
    };
    std::vector<uint8_t> full = make_elf(good);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not an ELF"},
        {"text file", std::vector<uint8_t>(100, 'x'), "not an ELF"},
        {"cut in the header", std::vector<uint8_t>(full.begin(), full.begin() + 40), "truncated"},
        {"cut in the program headers", std::vector<uint8_t>(full.begin(), full.begin() + 70), "truncated"},
        {"cut in the segment", std::vector<uint8_t>(full.begin(), full.end() - 10), "truncated"},
        {"wrong machine", with([](ElfLayout& s) { s.machine = 3; }), "not a MIPS"},
        {"64-bit", with([](ElfLayout& s) { s.cls = 2; }), "32-bit"},
        {"big-endian", with([](ElfLayout& s) { s.data = 2; }), "little-endian"},
        {"relocatable", with([](ElfLayout& s) { s.type = 1; }), "not an executable"},
        {"misaligned entry", with([](ElfLayout& s) { s.entry = 0x80001002; }), "aligned"},
    };
    for (auto& c : cases) {
        ElfImage img;
        std::string err;
        EXPECT_FALSE(img.parse(c.bytes, err)) << c.what;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    }
}

TEST(DevElfTest, RejectsSegmentsOutsideRamOrOverTheArguments) {
    struct Case {
        uint32_t paddr, bss;
        const char* reason;
    } cases[] = {
        {0x00FFF000, 0x2000, "outside RAM"},    // runs past the end of 16 MB
        {0x04000000, 0, "outside RAM"},
        {0x00000800, 0, "boot arguments"},
    };
    for (auto& c : cases) {
        ElfLayout s;
        s.paddr = c.paddr;
        s.code = {1, 2, 3, 4};
        s.bss = c.bss;
        Bus bus(16 << 20);
        ElfImage img;
        std::string err;
        ASSERT_TRUE(img.parse(make_elf(s), err)) << err;
        EXPECT_FALSE(img.load(bus, err, kArgAreaStart, kArgAreaEnd));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(ram32(bus, c.paddr & 0xFFFFFF), 0u) << "nothing loaded on failure";
    }
}

TEST(DevElfTest, SymbolsAndAddressNames) {
    ElfLayout s;
    s.code = {0};
    s.symbols = {{"log_buf", 0x80010000, 16384}, {"kernel_start", 0x80001100, 0x40}};
    ElfImage img;
    std::string err;
    ASSERT_TRUE(img.parse(make_elf(s), err)) << err;
    ASSERT_NE(img.symbol("log_buf"), nullptr);
    EXPECT_EQ(img.symbol("log_buf")->size, 16384u);
    EXPECT_EQ(img.symbol("missing"), nullptr);
    EXPECT_EQ(img.describe(0x80001108), "kernel_start+0x8");
    EXPECT_EQ(img.describe(0x80001140), "");
}

// An image file is mapped while it loads; once its bytes are let go, the
// file may be cut or rewritten under the run (a rebuild) and the loaded
// RAM and the symbols stay as they were.
TEST(DevElfTest, AnImageFileRewrittenAfterLoadingChangesNothing) {
    ElfLayout s;
    s.code = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    s.bss = 8;
    s.symbols = {{"kernel_start", 0x80001000, 8}};
    const std::vector<uint8_t> bytes = make_elf(s);
    const std::string path = unique_temp("image");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ElfImage img;
    std::string err;
    ASSERT_TRUE(img.read_file(path, err)) << err;
    Bus bus(16 << 20);
    ASSERT_TRUE(img.load(bus, err)) << err;
    img.drop_bytes();
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(ram32(bus, 0x1000), 0x44332211u);
    EXPECT_EQ(ram32(bus, 0x1004), 0x88776655u);
    EXPECT_EQ(img.describe(0x80001004), "kernel_start+0x4");
    ASSERT_NE(img.symbol("kernel_start"), nullptr);
    EXPECT_FALSE(img.load(bus, err)) << "no bytes to load again";
    // The same file, empty, is refused as before.
    ElfImage again;
    EXPECT_FALSE(again.read_file(path, err));
    EXPECT_NE(err.find("not an ELF file"), std::string::npos) << err;
}

// Host files the machine reads (the image, scripted serial input): only a
// regular file's whole contents, and never more than the limit, whatever
// the file is.
TEST(DevElfTest, HostFilesAreBoundedAndRegular) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(read_host_file(testing::TempDir(), 1024, out, err));
    EXPECT_NE(err.find("is a directory"), std::string::npos) << err;
    EXPECT_FALSE(read_host_file("/dev/zero", 3 << 20, out, err));
    EXPECT_NE(err.find("/dev/zero: larger than 3 MB"), std::string::npos) << err;
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(read_host_file(unique_temp("absent"), 1024, out, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    const std::string path = unique_temp("small");
    {
        std::ofstream f(path, std::ios::binary);
        f << "four";
    }
    ASSERT_TRUE(read_host_file(path, 4, out, err)) << err;
    EXPECT_EQ(std::string(out.begin(), out.end()), "four");
    EXPECT_FALSE(read_host_file(path, 3, out, err));  // one byte over
    std::remove(path.c_str());
}

TEST(DevBootArgsTest, PlacesArgvAsKseg0PointersInLowRam) {
    Bus bus(1 << 20);
    std::vector<std::string> args = {"tamro.elf", "root=/dev/hda1", "mem=8", "console=ttyS0"};
    BootArgs ba;
    std::string err;
    ASSERT_TRUE(place_boot_args(bus, args, ba, err)) << err;
    EXPECT_EQ(ba.argc, 4u);
    EXPECT_EQ(ba.argv, 0x80000300u);
    for (size_t i = 0; i < args.size(); ++i) {
        uint32_t p = ram32(bus, 0x300 + uint32_t(i) * 4);
        ASSERT_GE(p, 0x80000300u);
        ASSERT_LT(p, 0x80001000u);
        char buf[64] = {};
        bus.peek(p & 0x1FFFFFFF, buf, uint32_t(args[i].size() + 1));
        EXPECT_EQ(std::string(buf), args[i]);
    }
    EXPECT_EQ(ram32(bus, 0x300 + 16), 0u);  // argv[argc] = NULL
}

TEST(DevBootArgsTest, RefusesWhatDoesNotFit) {
    Bus bus(1 << 20);
    BootArgs ba;
    std::string err;
    EXPECT_FALSE(place_boot_args(bus, {"k", std::string(4000, 'a')}, ba, err));
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
    std::vector<std::string> many(1000, "w");
    EXPECT_FALSE(place_boot_args(bus, many, ba, err));
    // The largest that fits still works.
    std::vector<std::string> fits = {"k", std::string(0xD00 - 12 - 3, 'b')};
    EXPECT_TRUE(place_boot_args(bus, fits, ba, err)) << err;
}

struct DevKlogFixture : ::testing::Test {
    static constexpr uint32_t kBuf = 0x10000, kOldest = 0x20000, kCount = 0x20004, kRing = 16384;
    Bus bus{1 << 20};
    uint32_t total = 0;
    std::string path = unique_temp("emu_dev_klog.txt");
    KlogView view;

    void open(bool raw) {
        std::string err;
        ASSERT_TRUE(view.open("file:" + path, raw, err)) << err;
        view.attach(kBuf, kRing, kOldest, kCount);
    }
    // The kernel's log_put, from the outside.
    void log(const std::string& s) {
        for (char c : s) {
            bus.poke(kBuf + (total & (kRing - 1)), &c, 1);
            ++total;
        }
        uint32_t oldest = total > kRing ? total - kRing : 0, count = total - oldest;
        bus.poke(kOldest, &oldest, 4);
        bus.poke(kCount, &count, 4);
    }
    std::string output() {
        view.flush();
        return read_text(path);
    }
};

TEST_F(DevKlogFixture, StripsLevelPrefixesAcrossPolls) {
    open(false);
    log("<6>Tamro version 2.3.99-pre3 (x)\n<");
    view.poll(bus);
    log("4>warn");
    view.poll(bus);
    log("ing\nplain <1> inside\n<x>not a level\n");
    view.poll(bus);
    EXPECT_EQ(output(), "Tamro version 2.3.99-pre3 (x)\nwarning\nplain <1> inside\n<x>not a level\n");
    EXPECT_EQ(view.last_line(), "<x>not a level");
}

TEST_F(DevKlogFixture, RawKeepsPrefixes) {
    open(true);
    log("<6>hello\n");
    view.poll(bus);
    EXPECT_EQ(output(), "<6>hello\n");
}

TEST_F(DevKlogFixture, ReportsBytesLostToAnOverrun) {
    open(false);
    log("first\n");
    view.poll(bus);
    std::string big;
    for (int i = 0; i < 2000; ++i) big += "0123456789\n";  // 22000 bytes
    log(big);
    view.poll(bus);
    std::string out = output();
    uint32_t lost = 6 + 22000 - kRing - 6;
    std::string marker = "[... " + std::to_string(lost) + " bytes lost]\n";
    ASSERT_EQ(out.rfind("first\n", 0), 0u);
    EXPECT_NE(out.find(marker), std::string::npos) << out.substr(0, 80);
    EXPECT_EQ(out.size(), 6 + marker.size() + kRing);
}

// Whole machine, with images of a few hand-assembled instructions.
struct MachineRun {
    MachineOptions opt;
    MachineRun() {
        opt.serial = "none";
        opt.klog = "none";
        opt.rtc_time = 0;
    }
    Outcome run(std::vector<uint8_t> code, std::unique_ptr<Machine>& m) {
        ElfLayout s;
        s.code = std::move(code);
        std::string path = unique_temp("emu_dev_image.elf");
        std::vector<uint8_t> elf = make_elf(s);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()),
                                                    std::streamsize(elf.size()));
        m = std::make_unique<Machine>(opt);
        std::string err;
        EXPECT_TRUE(m->boot(path, {"mem=8"}, err)) << err;
        EXPECT_TRUE(m->open_host(err)) << err;
        return m->run();
    }
};

constexpr uint32_t NOP = 0, HIBERNATE = 0x42000023, STANDBY = 0x42000021;
constexpr uint32_t LUI_T0_AB00 = 0x3C08AB00, LOOP = 0x1000FFFF;

TEST(DevMachineTest, BootLoaderHandsOverArgcArgvAndPowersOff) {
    MachineRun r;
    std::unique_ptr<Machine> m;
    EXPECT_EQ(r.run(emu_test::words({HIBERNATE, NOP}), m), Outcome::PowerOff);
    EXPECT_EQ(m->cpu().gpr[4], 2u);                     // a0 = argc
    EXPECT_EQ(uint32_t(m->cpu().gpr[5]), 0x80000300u);  // a1 = argv
    EXPECT_EQ(m->cpu().gpr[5] >> 32, 0xFFFFFFFFu);      // sign-extended
    EXPECT_EQ(m->cpu().cp0(12) & 0x00400006, 0x00400000u);  // BEV, not ERL/EXL
    char word[8] = {};
    m->bus().peek(ram32(m->bus(), 0x304) & 0x1FFFFFFF, word, 6);
    EXPECT_STREQ(word, "mem=8");
}

// An image whose `panic` is reached with a format and an argument: the
// notice on stderr carries the message as the kernel would format it, and
// a debugger stepping into panic is not held at the machine's own stop.
struct PanicImage {
    std::unique_ptr<Machine> m;
    PanicImage() {
        ElfLayout s;
        s.code = emu_test::words({
            0x3C048000,  // lui a0, 0x8000
            0x34841040,  // ori a0, a0, 0x1040: the format
            0x3405002A,  // ori a1, zero, 42
            0x0C000408,  // jal 0x80001020 (panic)
            NOP, NOP, NOP, NOP,
            HIBERNATE,   // panic
            NOP, NOP, NOP, NOP, NOP, NOP, NOP,
            0x6D6F6F62, 0x20642520, 0x00732540,  // "boom %d @%s"
        });
        s.symbols = {{"panic", 0x80001020, 4}};
        s.functions = {"panic"};
        std::string path = unique_temp("panic.elf");
        std::vector<uint8_t> elf = make_elf(s);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()),
                                                    std::streamsize(elf.size()));
        MachineOptions opt;
        opt.serial = "none";
        opt.klog = "none";
        opt.quiet = true;
        m = std::make_unique<Machine>(opt);
        std::string err;
        EXPECT_TRUE(m->boot(path, {}, err)) << err;
        EXPECT_TRUE(m->open_host(err)) << err;
        std::remove(path.c_str());
    }
};

TEST(DevMachineTest, PanicIsNotedWithItsFormattedMessage) {
    PanicImage p;
    p.m->cpu().gpr[6] = 0x80001048;  // a2 for "%s": the format's own tail, "@%s"
    testing::internal::CaptureStderr();
    const Outcome o = p.m->run();
    p.m->finish(o);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o, Outcome::PowerOff);
    EXPECT_NE(err.find("tamro-emu: kernel panicked: boom 42 @@%s\n"), std::string::npos) << err;
}

TEST(DevMachineTest, SteppingIntoPanicGoesOn) {
    PanicImage p;
    const std::function<bool()> never = [] { return false; };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p.m->resume(true, never), Stop::Break) << i;
    ASSERT_EQ(p.m->cpu().pc, 0x80001020u);
    EXPECT_EQ(p.m->resume(true, never), Stop::Hibernate);
    testing::internal::GetCapturedStderr();
}

// The monitor's commands answer every line with text, whatever its words;
// only "quit" asks to end.
TEST(DevMachineTest, MonitorAnswersAnyLine) {
    PanicImage p;
    const char* const words[] = {"regs", "cp0", "tlb", "all", "log", "units", "stats", "help",
                                 "icu", "rtc", "serial", "0", "-1", "99999999999", "x", "",
                                 "%s%n", "\x01"};
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 500; ++i) {
        std::string line;
        for (uint32_t k = rnd(4); k > 0; --k) line += std::string(words[rnd(std::size(words))]) + " ";
        bool quit = true;
        const std::string out = p.m->monitor(line, quit);
        EXPECT_FALSE(quit) << line;
        std::string first = line.substr(0, line.find(' '));
        if (!first.empty()) EXPECT_FALSE(out.empty()) << line;
    }
    bool quit = false;
    EXPECT_EQ(p.m->monitor("quit", quit), "");
    EXPECT_TRUE(quit);
    EXPECT_NE(p.m->monitor("tlb all", quit).find("31  "), std::string::npos);
    EXPECT_NE(p.m->monitor("units serial", quit).find("LSR 0x60"), std::string::npos);
    EXPECT_NE(p.m->monitor("units aiu", quit).find("speaker stopped, status 0, 0 samples played"),
              std::string::npos);
    EXPECT_NE(p.m->monitor("log", quit).find("view is off"), std::string::npos);
}

TEST(DevMachineTest, StandbySkipsToTheTickAndCountsTheEntry) {
    MachineRun r;
    std::unique_ptr<Machine> m;
    auto code = emu_test::words({
        LUI_T0_AB00,
        0x34090148,  // ori t1, zero, 328
        0xA50900D0,  // sh t1, 0xD0(t0): tick period
        0x340A0800,  // ori t2, zero, 0x800: IM3
        0x408A6000,  // mtc0 t2, Status
        STANDBY, NOP, HIBERNATE, NOP,
    });
    EXPECT_EQ(r.run(code, m), Outcome::PowerOff);
    EXPECT_EQ(m->cpu().standby_count, 1u);
    EXPECT_GE(m->clock().now, 327u * 2250);   // slept until the first tick
    EXPECT_LT(m->cpu().instructions(), 100u); // without executing through it
}

TEST(DevMachineTest, StandbyWithNothingToWakeItIsAHang) {
    MachineRun r;
    std::unique_ptr<Machine> m;
    EXPECT_EQ(r.run(emu_test::words({STANDBY, NOP, HIBERNATE, NOP}), m), Outcome::Hang);
    EXPECT_EQ(m->finish(Outcome::Hang), Exit::Hang);
}

TEST(DevMachineTest, DeadmanSequenceResetsTheMachine) {
    MachineRun r;
    std::unique_ptr<Machine> m;
    auto code = emu_test::words({
        LUI_T0_AB00,
        0x34090001,  // ori t1, zero, 1
        0xA50900E4,  // sh t1, 0xE4(t0)
        0xA50900E2,  // sh t1, 0xE2(t0)
        0xA50900E0,  // sh t1, 0xE0(t0)
        LOOP, NOP,
    });
    EXPECT_EQ(r.run(code, m), Outcome::Reset);
    EXPECT_EQ(m->finish(Outcome::Reset), Exit::Reset);
    double secs = double(m->clock().now) / double(m->clock().hz());
    EXPECT_GT(secs, 0.99);
    EXPECT_LT(secs, 1.01);
}

TEST(DevMachineTest, LimitsStopARunawayKernel) {
    {
        MachineRun r;
        r.opt.max_insns = 5000;
        std::unique_ptr<Machine> m;
        EXPECT_EQ(r.run(emu_test::words({LOOP, NOP}), m), Outcome::Limit);
        EXPECT_EQ(m->cpu().instructions(), 5000u);
        EXPECT_EQ(m->finish(Outcome::Limit), Exit::Limit);
    }
    {
        MachineRun r;
        r.opt.max_seconds = 0.01;
        std::unique_ptr<Machine> m;
        EXPECT_EQ(r.run(emu_test::words({LOOP, NOP}), m), Outcome::Limit);
        EXPECT_EQ(m->clock().now, 737280u);
    }
}

// A kernel that keeps sleeping executes almost nothing; the instruction
// limit still ends the run, counting the cycles slept.
TEST(DevMachineTest, InstructionLimitBoundsARunThatKeepsSleeping) {
    {
        MachineRun r;
        r.opt.max_insns = 100000;
        std::unique_ptr<Machine> m;
        auto code = emu_test::words({
            0x34088000,  // ori t0, zero, 0x8000: IM7, interrupts off
            0x40886000,  // mtc0 t0, Status
            0x40094800,  // 1: mfc0 t1, Count
            0x3C0A1000,  // lui t2, 0x1000
            0x012A4821,  // addu t1, t1, t2
            0x40895800,  // mtc0 t1, Compare
            STANDBY,
            0x1000FFFA,  // b 1b
            NOP,
        });
        EXPECT_EQ(r.run(code, m), Outcome::Limit);
        EXPECT_EQ(m->clock().now, 100000u);
        EXPECT_LT(m->cpu().instructions(), 100u);
        EXPECT_EQ(m->finish(Outcome::Limit), Exit::Limit);
    }
}

// --trace: one image touches an unmodelled unit register and the I/O port
// window, writes and probes a TLB entry and makes a system call; each kind
// of trace reports its events, and the instruction trace its window only.
TEST(DevMachineTest, TracesGoToTheTraceFile) {
    using namespace mips;
    MachineRun r;
    const std::string path = unique_temp("emu_trace.txt");
    std::string err;
    ASSERT_TRUE(parse_trace("unimp,exc,tlb,insn=2:3", r.opt.trace, err)) << err;
    r.opt.trace.file = path;
    std::unique_ptr<Machine> m;
    auto code = emu_test::words({
        mtc0(zero, 12),           // 0x1000 Status: BEV off, vectors in RAM
        lui(t0, 0xAB00),          // 0x1004
        lhu(t1, 0x240, t0),       // 0x1008 a unit without a model (LED)
        lui(t2, 0xB400),          // 0x100C
        sb(t1, 0x3F8, t2),        // 0x1010 I/O port 0x3F8: nothing there
        lui(t3, 0x0040),          // 0x1014
        ori(t3, t3, 0x2000),      // 0x1018
        mtc0(t3, 10),             // 0x101C EntryHi
        addiu(t4, zero, 3),       // 0x1020
        mtc0(t4, 0),              // 0x1024 Index
        tlbwi,                    // 0x1028
        tlbp,                     // 0x102C
        lui(t5, 0x4200),          // 0x1030
        ori(t5, t5, 0x23),        // 0x1034 HIBERNATE
        lui(t6, 0x8000),          // 0x1038
        sw(t5, 0x180, t6),        // 0x103C at the general exception vector
        syscall_,                 // 0x1040
    });
    EXPECT_EQ(r.run(code, m), Outcome::PowerOff);
    m->finish(Outcome::PowerOff);
    const std::string t = read_text(path);
    for (const char* want : {
             "[2] 0x80001008: 95090240  lhu t1, 576(t0)\n"
             "[2] unimp: pc 0x80001008 16-bit read of unmodelled unit register 0x0b000240 -> 0x0000\n"
             "[3] 0x8000100c: 3c0ab400  lui t2, 0xb400\n"
             "[4] 0x80001010: a14903f8  sb t1, 1016(t2)\n"
             "[4] unimp: pc 0x80001010 8-bit write of I/O port window 0x140003f8 <- 0x00\n"
             "[10] tlb write 3: EntryHi 0x00402000 ",
             "[11] tlb probe EntryHi 0x00402000: index 3\n",
             "[16] exc Sys at 0x80001040: Cause 0x00000020 EPC 0x80001040 BadVAddr 0x00000000 "
             "Status 0x00000000 -> 0x80000180\n",
         })
        EXPECT_NE(t.find(want), std::string::npos) << want << "\nin:\n" << t;
    EXPECT_EQ(t.find("[1] "), std::string::npos) << t;
    EXPECT_EQ(t.find("[5] 0x"), std::string::npos) << t;

    TraceOptions bad;
    for (const char* words : {"", "exc,", "insn=", "insn=x", "insn=1:0", "cache"})
        EXPECT_FALSE(parse_trace(words, bad, err)) << words;
}

// --trace irqoff: stretches without interrupts (IE clear, or EXL set by an
// exception) end at the mtc0 that enables them; each longest yet is
// reported, and with irqoff=MIN every one of at least MIN instructions.
TEST(DevMachineTest, TraceOfStretchesWithInterruptsOff) {
    using namespace mips;
    auto code = emu_test::words({
        mtc0(zero, 12),       // 0x1000 Status 0: off (as from the start)
        ori(t0, zero, 1),     // 0x1004
        mtc0(t0, 12),         // 0x1008 IE: on after 2
        NOP,                  // 0x100C
        mtc0(zero, 12),       // 0x1010 off
        NOP, NOP, NOP,        // 0x1014
        mtc0(t0, 12),         // 0x1020 on after 4, the longest yet
        mtc0(zero, 12),       // 0x1024 off
        mtc0(t0, 12),         // 0x1028 on after 1
        lui(t5, 0x4200),      // 0x102C
        ori(t5, t5, 0x23),    // 0x1030 HIBERNATE
        lui(t6, 0x8000),      // 0x1034
        sw(t5, 0x180, t6),    // 0x1038 at the general exception vector
        syscall_,             // 0x103C EXL: off to the end
    });
    const char* const first = "[2] irqoff 2 instructions from the start (instruction 0) to 0x80001008, the longest yet\n";
    const char* const second = "[8] irqoff 4 instructions from 0x80001010 (instruction 4) to 0x80001020, the longest yet\n";
    const char* const third = "[10] irqoff 1 instructions from 0x80001024 (instruction 9) to 0x80001028\n";
    for (const char* words : {"irqoff", "irqoff=1"}) {
        MachineRun r;
        const std::string path = unique_temp("emu_trace_irqoff.txt");
        std::string err;
        ASSERT_TRUE(parse_trace(words, r.opt.trace, err)) << err;
        r.opt.trace.file = path;
        std::unique_ptr<Machine> m;
        EXPECT_EQ(r.run(code, m), Outcome::PowerOff);
        m->finish(Outcome::PowerOff);
        const std::string want = std::string(first) + second + (words[6] ? third : "");
        EXPECT_EQ(read_text(path), want) << words;
    }
    TraceOptions bad;
    std::string err;
    for (const char* words : {"irqoff=", "irqoff=0", "irqoff=x"})
        EXPECT_FALSE(parse_trace(words, bad, err)) << words;
}

TEST(DevMachineTest, SerialOutputAndKernelLogReachTheirFiles) {
    MachineRun r;
    std::string serial = unique_temp("emu_dev_serial.txt");
    std::string klog = unique_temp("emu_dev_klog_machine.txt");
    r.opt.serial = "file:" + serial;
    r.opt.klog = "file:" + klog;
    // Code, then at 0x80001100 log_oldest, log_count and the ring, whose
    // first bytes the image already holds.
    std::vector<uint8_t> img = emu_test::words({
        0x3C08AC00,  // lui t0, 0xAC00: serial unit
        0x34090048,  // ori t1, zero, 'H'
        0xA1090000,  // sb t1, 0(t0)
        0x34090069,  // ori t1, zero, 'i'
        0xA1090000,  // sb t1, 0(t0)
        HIBERNATE, NOP,
    });
    img.resize(0x100, 0);
    std::string text = "<6>boot line\nunfinished";
    auto meta = emu_test::words({0, uint32_t(text.size())});
    img.insert(img.end(), meta.begin(), meta.end());
    img.insert(img.end(), text.begin(), text.end());
    ElfLayout s;
    s.code = img;
    s.bss = 16384;
    s.symbols = {{"log_oldest", 0x80001100, 4}, {"log_count", 0x80001104, 4},
                 {"log_buf", 0x80001108, 16384}};
    std::string path = unique_temp("emu_dev_log_image.elf");
    std::vector<uint8_t> elf = make_elf(s);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()),
                                                std::streamsize(elf.size()));
    {
        Machine m(r.opt);
        std::string err;
        ASSERT_TRUE(m.boot(path, {}, err)) << err;
        ASSERT_TRUE(m.open_host(err)) << err;
        EXPECT_EQ(m.finish(m.run()), Exit::PowerOff);
    }
    // Both characters, though the second was still queued at power-off.
    EXPECT_EQ(read_text(serial), "Hi");
    EXPECT_EQ(read_text(klog), "boot line\nunfinished\n");
}

TEST(DevMachineTest, StrictModeFaultsOnByteAccessToAUnit) {
    MachineRun r;
    r.opt.strict = true;
    std::unique_ptr<Machine> m;
    auto code = emu_test::words({
        LUI_T0_AB00,
        0x91090014,  // lbu t1, 0x14(t0)
        HIBERNATE, NOP,
    });
    EXPECT_EQ(r.run(code, m), Outcome::Fault);
}

TEST(DevMachineTest, IdleUnitsKeepIp2LowUnderTheStartUpMasks) {
    MachineRun r;
    std::unique_ptr<Machine> m;
    r.run(emu_test::words({HIBERNATE, NOP}), m);
    Bus& b = m->bus();
    b.write(kUnitBase + 0x8C, 2, (1u << 2) | (1u << 8));
    b.write(kUnitBase + 0x206, 2, 1);
    b.write(kUnitBase + 0xD0, 2, 328);  // tick running: IP3, not level 1
    b.write(kUnitBase + 0x10C, 2, 0xFFFF);  // GPIO interrupts on for every input pin
    b.write(kUnitBase + 0x10E, 2, 0xFFFF);
    b.write(kUnitBase + 0x94, 2, 0xFFFF);
    b.write(kUnitBase + 0x208, 2, 0xFFFF);
    uint32_t l1 = 1, l2 = 1;
    b.read(kUnitBase + 0x80, 2, l1);
    b.read(kUnitBase + 0x200, 2, l2);
    EXPECT_EQ(l1, 0u);
    EXPECT_EQ(l2, 0u);
    uint32_t gpio = 1;
    b.read(kUnitBase + 0x88, 2, gpio);
    EXPECT_EQ(gpio, 0u);
    EXPECT_EQ(m->cpu().cp0(13) & 0x400, 0u);
    uint32_t lsr = 0;
    b.read(kSerialBase + 5, 1, lsr);
    EXPECT_NE(lsr, 0xFFu);
}

}  // namespace
