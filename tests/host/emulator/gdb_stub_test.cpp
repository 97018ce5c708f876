// The gdb remote stub over a socket pair: packet framing and acks, the
// register and memory packets, breakpoints, stepping, Ctrl-C and the ways
// a session ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cpu_rig.h"
#include "gdb/gdbstub.h"

namespace {

using namespace mips;
using cpu_test::kCode;
using cpu_test::kData;
using emu::GdbStub;
using emu::Stop;

std::string frame(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + body + "#" + cs;
}

std::string le32(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                  v >> 24);
    return b;
}

class GdbStubTest : public ::testing::Test {
protected:
    cpu_test::Rig rig;
    GdbStub stub{rig.cpu, rig.bus};
    int client = -1;
    std::thread server;
    bool acks = true;

    // The machine's side: run in slices until the core stops or gdb
    // interrupts; bounded so that a broken stub cannot hang the test.
    GdbStub::Resume resume = [this](bool single, const std::function<bool()>& interrupted) {
        if (single) return rig.cpu.step();
        for (int i = 0; i < 20000; i++) {
            Stop s = rig.cpu.run(rig.clock.now + 5000);
            if (s != Stop::Budget && s != Stop::Yield) return s;
            if (interrupted()) return Stop::Break;
        }
        return Stop::Budget;
    };

    void SetUp() override {
        // A counting loop: t0 += 1 forever.
        rig.code({addiu(t0, t0, 1), beq(zero, zero, -2), nop});
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        stub.attach(sv[0]);
        client = sv[1];
        server = std::thread([this] { stub.serve(resume); });
    }
    void TearDown() override {
        if (client >= 0) ::close(client);
        server.join();
    }

    void raw(const std::string& s) { ASSERT_EQ(::write(client, s.data(), s.size()), ssize_t(s.size())); }
    // One byte, or -1 after a timeout or at end of stream.
    int byte(int ms = 5000) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        unsigned char c;
        return ::read(client, &c, 1) == 1 ? c : -1;
    }
    // The next reply packet's body (acknowledged), or "<timeout>".
    std::string reply(int ms = 5000) {
        int c;
        do {
            c = byte(ms);
            if (c < 0) return "<timeout>";
        } while (c != '$');
        std::string body;
        while ((c = byte(ms)) != '#') {
            if (c < 0) return "<timeout>";
            body += char(c);
        }
        int h = byte(ms), l = byte(ms);
        unsigned sum = 0;
        for (unsigned char b : body) sum += b;
        char cs[3];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        EXPECT_EQ(std::string({char(h), char(l)}), std::string(cs)) << body;
        if (acks) raw("+");
        return body;
    }
    std::string ask(const std::string& body) {
        raw(frame(body));
        if (acks) EXPECT_EQ(byte(), '+') << body;
        return reply();
    }
    void wait_end() {
        ::close(client);
        client = -1;
        server.join();
        server = std::thread([] {});
    }
};

TEST_F(GdbStubTest, QueriesAndUnknownPackets) {
    struct Case {
        const char* ask;
        const char* want;
    } cases[] = {
        {"qAttached", "1"},      {"qC", "QC1"},      {"vCont?", ""},
        {"vMustReplyEmpty", ""}, {"qTStatus", ""},   {"Hg0", "OK"},
        {"qfThreadInfo", "m1"},  {"qsThreadInfo", "l"}, {"Z5,80001000,4", ""},
        {"qXfer:features:read:other.xml:0,100", "E00"},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.ask), c.want) << c.ask;
    std::string sup = ask("qSupported:multiprocess+;swbreak+");
    EXPECT_NE(sup.find("PacketSize="), std::string::npos) << sup;
    EXPECT_NE(sup.find("QStartNoAckMode+"), std::string::npos) << sup;
    EXPECT_EQ(ask("?").substr(0, 3), "T05");
}

TEST_F(GdbStubTest, TargetDescriptionReadsInPieces) {
    std::string xml;
    for (int guard = 0; guard < 100; guard++) {
        std::string r = ask("qXfer:features:read:target.xml:" + [&] {
            char b[32];
            std::snprintf(b, sizeof b, "%zx,40", xml.size());
            return std::string(b);
        }());
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        xml += r.substr(1);
        if (r[0] == 'l') break;
    }
    EXPECT_NE(xml.find("<architecture>mips</architecture>"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.mips.cpu"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
}

TEST_F(GdbStubTest, BadChecksumIsNakedAndNotObeyed) {
    raw("$P8=11111111#00");
    EXPECT_EQ(byte(), '-');
    EXPECT_EQ(rig.cpu.gpr[8], 0u);
    EXPECT_EQ(ask("p8"), "00000000");
    // Noise between packets is ignored.
    raw("xyz+++");
    EXPECT_EQ(ask("qC"), "QC1");
}

TEST_F(GdbStubTest, RegisterPacketLayout) {
    rig.cpu.gpr[8] = 0x11223344;
    rig.cpu.gpr[29] = 0xFFFFFFFF80100000ull;  // sign-extended, as the core holds it
    rig.cpu.lo = 0x55;
    rig.cpu.hi = 0xFFFFFFFFFFFFFFFFull;
    rig.cpu.pc = 0x80001004;
    std::string g = ask("g");
    ASSERT_EQ(g.size(), size_t(GdbStub::kNumRegs * 8));
    EXPECT_EQ(g.substr(8 * 8, 8), "44332211");
    EXPECT_EQ(g.substr(29 * 8, 8), "00001080");
    EXPECT_EQ(g.substr(GdbStub::kRegSr * 8, 8), le32(rig.cpu.cp0(12)));
    EXPECT_EQ(g.substr(GdbStub::kRegLo * 8, 8), "55000000");
    EXPECT_EQ(g.substr(GdbStub::kRegHi * 8, 8), "ffffffff");
    EXPECT_EQ(g.substr(GdbStub::kRegPc * 8, 8), "04100080");
    EXPECT_EQ(g.substr(GdbStub::kRegFirstFp * 8), std::string(34 * 8, 'x'));

    // G writes them back; the core keeps 32-bit values sign-extended.
    g.replace(9 * 8, 8, "00000080");
    g.replace(GdbStub::kRegPc * 8, 8, "08100080");
    g.replace(0, 8, "01000000");  // r0 stays zero
    EXPECT_EQ(ask("G" + g), "OK");
    EXPECT_EQ(rig.cpu.gpr[9], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(rig.cpu.gpr[0], 0u);
    EXPECT_EQ(rig.cpu.pc, 0x80001008u);
}

TEST_F(GdbStubTest, SingleRegisters) {
    struct Case {
        const char* ask;
        const char* want;
    } cases[] = {
        {"P8=78563412", "OK"}, {"p8", "78563412"},
        {"P25=10100080", "OK"}, {"p25", "10100080"},    // pc
        {"P22=00000080", "OK"}, {"p22", "00000080"},    // hi
        {"p26", "xxxxxxxx"},                            // f0: no FPU
        {"p5a", "xxxxxxxx"},                            // past the set
        {"P8=1234", "E01"}, {"P8", "E01"}, {"pzz", "E01"},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.ask), c.want) << c.ask;
    EXPECT_EQ(rig.cpu.gpr[8], 0x12345678u);
    EXPECT_EQ(rig.cpu.pc, 0x80001010u);
    EXPECT_EQ(rig.cpu.hi, 0xFFFFFFFF80000000ull);
}

TEST_F(GdbStubTest, Memory) {
    // 1 MB of RAM: kseg0 0x800ffffe is its last halfword.
    struct Case {
        const char* ask;
        const char* want;
    } cases[] = {
        {"M80002000,4:efbeadde", "OK"},
        {"m80002000,4", "efbeadde"},
        {"mA0002001,2", "bead"},          // the same RAM through kseg1
        {"M800ffffe,2:3412", "OK"},
        {"m800ffffe,8", "3412"},          // cut short at the end of RAM
        {"m80100000,4", "E14"},           // beyond RAM
        {"m00400000,4", "E14"},           // kuseg, nothing mapped
        {"M00400000,1:00", "E14"},
        {"m80002000,0", ""},
        {"m80002000", "E01"},
        {"M80002000,4:efbe", "E01"},      // length and data disagree
        {"m1ffffffff,4", "E01"},
        {"mffffffff80002000,4", "efbeadde"},  // sign-extended, as a 64-bit gdb sends it
        {"m7fffffff80002000,4", "E01"},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.ask), c.want) << c.ask;
    EXPECT_EQ(rig.word(kData), 0xDEADBEEFu);
}

TEST_F(GdbStubTest, BinaryWriteUnescapes) {
    // '#', '$', '}' and '*' travel escaped as '}' followed by c ^ 0x20.
    raw(frame(std::string("X80002000,4:") + "}\x03}\x04}\x5d}\x0a"));
    EXPECT_EQ(byte(), '+');
    EXPECT_EQ(reply(), "OK");
    EXPECT_EQ(rig.word(kData), 0x2A7D2423u);
    EXPECT_EQ(ask("X80002000,0:"), "OK");
}

TEST_F(GdbStubTest, BreakpointContinueAndStep) {
    const uint32_t loop = kCode;
    ASSERT_EQ(ask("Z0,80001000,4"), "OK");
    rig.cpu.pc = kCode + 4;  // start past it: the first stop is one lap later
    std::string r = ask("c");
    EXPECT_EQ(r.substr(0, 3), "T05") << r;
    EXPECT_NE(r.find("25:" + le32(loop) + ";"), std::string::npos) << r;
    EXPECT_EQ(rig.cpu.pc, loop);
    const uint64_t t0_first = rig.cpu.gpr[8];
    // Continuing from the breakpoint runs one lap and stops there again.
    EXPECT_EQ(ask("c").substr(0, 3), "T05");
    EXPECT_EQ(rig.cpu.pc, loop);
    EXPECT_EQ(rig.cpu.gpr[8], t0_first + 1);
    EXPECT_EQ(ask("z0,80001000,4"), "OK");
    EXPECT_EQ(ask("s").substr(0, 3), "T05");
    EXPECT_EQ(rig.cpu.pc, loop + 4);
    EXPECT_EQ(rig.cpu.gpr[8], t0_first + 2);
    // Z1 (hardware breakpoint) works the same; c/s take a start address.
    EXPECT_EQ(ask("Z1,80001004,4"), "OK");
    EXPECT_EQ(ask("c80001000").substr(0, 3), "T05");
    EXPECT_EQ(rig.cpu.pc, loop + 4);
    EXPECT_EQ(ask("z1,80001004,4"), "OK");
    EXPECT_EQ(ask("s80001000").substr(0, 3), "T05");
    EXPECT_EQ(rig.cpu.pc, loop + 4);
    EXPECT_EQ(ask("cxyz"), "E01");
}

// Watchpoints stop right after the accessing instruction and name the
// watched address; the page's other accesses run on unnoticed.
TEST_F(GdbStubTest, WatchpointsStopAfterTheAccess) {
    rig.code({lui(t1, 0x8000), ori(t1, t1, 0x2000),
              addiu(t0, t0, 1),   // kCode+8: the loop
              lw(t2, 8, t1),      // reads kData+8
              sw(t0, 4, t1),      // writes kData+4
              sw(t0, 12, t1),     // writes kData+12, same page
              beq(zero, zero, -5), nop});
    EXPECT_EQ(ask("Z2,80002004,4"), "OK");
    std::string r = ask("c");
    EXPECT_EQ(r.substr(0, 3), "T05") << r;
    EXPECT_NE(r.find("watch:80002004;"), std::string::npos) << r;
    EXPECT_EQ(rig.cpu.pc, kCode + 20);
    EXPECT_EQ(rig.cpu.gpr[8], 1u);
    r = ask("c");
    EXPECT_NE(r.find("watch:80002004;"), std::string::npos) << r;
    EXPECT_EQ(rig.cpu.gpr[8], 2u);
    EXPECT_EQ(ask("z2,80002004,4"), "OK");

    EXPECT_EQ(ask("Z3,80002008,4"), "OK");
    r = ask("c");
    EXPECT_NE(r.find("rwatch:80002008;"), std::string::npos) << r;
    EXPECT_EQ(rig.cpu.pc, kCode + 16);
    EXPECT_EQ(ask("z3,80002008,4"), "OK");

    // An access watchpoint on the upper half of the stored word.
    EXPECT_EQ(ask("Z4,80002006,2"), "OK");
    r = ask("c");
    EXPECT_NE(r.find("awatch:80002006;"), std::string::npos) << r;
    EXPECT_EQ(ask("z4,80002006,2"), "OK");

    // Nothing watched is touched: the breakpoint is what stops the run.
    EXPECT_EQ(ask("Z2,80002010,4"), "OK");
    EXPECT_EQ(ask("Z0,80001008,4"), "OK");
    r = ask("c");
    EXPECT_EQ(r.find("watch"), std::string::npos) << r;
    EXPECT_EQ(rig.cpu.pc, kCode + 8);
    EXPECT_EQ(ask("Z2,80002004,0"), "E01");
    EXPECT_EQ(ask("Z2,80002004"), "E01");
}

TEST_F(GdbStubTest, CtrlCStopsARunningTarget) {
    raw(frame("c"));
    EXPECT_EQ(byte(), '+');
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    raw("\x03");
    std::string r = reply();
    EXPECT_EQ(r.substr(0, 3), "T02") << r;
    EXPECT_GT(rig.cpu.gpr[8], 0u);  // it did run
    // Ctrl-C while stopped just repeats the stop.
    raw("\x03");
    EXPECT_EQ(reply().substr(0, 3), "T02");
    EXPECT_EQ(ask("s").substr(0, 3), "T05");
}

TEST_F(GdbStubTest, NoAckMode) {
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    acks = false;
    EXPECT_EQ(ask("qC"), "QC1");
    rig.cpu.gpr[4] = 7;
    EXPECT_EQ(ask("p4"), "07000000");
    // A bad checksum is dropped silently; the next packet still works.
    raw("$p4#00");
    EXPECT_EQ(ask("qAttached"), "1");
}

TEST_F(GdbStubTest, OversizedPacketIsRefused) {
    raw(frame("M80002000,4:" + std::string(40000, '0')));
    EXPECT_EQ(byte(), '-');
    EXPECT_EQ(ask("qC"), "QC1");
}

TEST_F(GdbStubTest, HibernateEndsTheSessionAsAnExit) {
    rig.code({addiu(t0, zero, 3), hibernate});
    EXPECT_EQ(ask("c"), "W00");
    wait_end();
    EXPECT_EQ(stub.end_reason(), GdbStub::End::TargetExit);
    EXPECT_EQ(stub.final_stop(), Stop::Hibernate);
}

TEST_F(GdbStubTest, Detach) {
    EXPECT_EQ(ask("D"), "OK");
    wait_end();
    EXPECT_EQ(stub.end_reason(), GdbStub::End::Detach);
}

// The machine runs on after gdb leaves: nothing gdb set may stop it then.
TEST_F(GdbStubTest, LeavingRemovesBreakpointsAndWatchpoints) {
    rig.code({lui(t1, 0x8000), sw(t0, 0x2000, t1), addiu(t0, t0, 1), beq(zero, zero, -3), nop});
    EXPECT_EQ(ask("Z0,8000100c,4"), "OK");
    EXPECT_EQ(ask("Z2,80002000,4"), "OK");
    EXPECT_EQ(ask("D"), "OK");
    wait_end();
    EXPECT_EQ(rig.cpu.run(rig.clock.now + 10000), Stop::Budget);
    EXPECT_EQ(rig.cpu.watch_hit(), nullptr);
}

// With the machine's hooks: monitor commands and breakpoints through it.
struct GdbStubMonitorTest : GdbStubTest {
    std::vector<std::string> commands;
    std::vector<uint32_t> set, cleared;
    void SetUp() override {
        GdbStub::Hooks h;
        h.monitor = [this](const std::string& c, bool& quit) {
            commands.push_back(c);
            quit = c == "quit";
            return c == "long" ? std::string(3000, 'x') + "end\n" : c == "quiet" ? "" : "text\n";
        };
        h.set_breakpoint = [this](uint32_t va) { set.push_back(va); };
        h.clear_breakpoint = [this](uint32_t va) { cleared.push_back(va); };
        stub.set_hooks(std::move(h));
        GdbStubTest::SetUp();
    }
    static std::string hex(const std::string& t) {
        std::string h;
        char b[3];
        for (unsigned char c : t) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    }
};

TEST_F(GdbStubMonitorTest, CommandsAnswerInConsolePackets) {
    EXPECT_EQ(ask("qRcmd," + hex("cp0")), "O" + hex("text\n"));
    EXPECT_EQ(reply(), "OK");
    EXPECT_EQ(ask("qRcmd," + hex("quiet")), "OK");
    // A long answer comes in pieces that fit a packet.
    std::string text;
    std::string r = ask("qRcmd," + hex("long"));
    while (r != "OK" && r.size() > 1 && r[0] == 'O') {
        EXPECT_LE(r.size(), 1 + 2 * 1024u);
        for (size_t i = 1; i + 1 < r.size(); i += 2) text += char(std::stoi(r.substr(i, 2), nullptr, 16));
        r = reply();
    }
    EXPECT_EQ(r, "OK");
    EXPECT_EQ(text, std::string(3000, 'x') + "end\n");
    EXPECT_EQ(ask("qRcmd,6"), "E01");  // odd hex
    EXPECT_EQ(commands, (std::vector<std::string>{"cp0", "quiet", "long"}));
    // Breakpoints go to the machine, not to the core.
    EXPECT_EQ(ask("Z0,80001000,4"), "OK");
    EXPECT_EQ(ask("z0,80001000,4"), "OK");
    EXPECT_EQ(set, std::vector<uint32_t>{0x80001000});
    EXPECT_EQ(cleared, std::vector<uint32_t>{0x80001000});
    // "monitor quit" ends the session as a kill.
    EXPECT_EQ(ask("qRcmd," + hex("quit")), "O" + hex("text\nquitting\n"));
    EXPECT_EQ(reply(), "OK");
    wait_end();
    EXPECT_EQ(stub.end_reason(), GdbStub::End::Kill);
}

TEST_F(GdbStubTest, KillEndsWithoutReply) {
    raw(frame("k"));
    EXPECT_EQ(byte(), '+');
    EXPECT_EQ(byte(200), -1);  // no reply, and the stub hangs up
    wait_end();
    EXPECT_EQ(stub.end_reason(), GdbStub::End::Kill);
}

TEST_F(GdbStubTest, HangUpWhileRunning) {
    raw(frame("c"));
    EXPECT_EQ(byte(), '+');
    wait_end();  // closes our end while the target runs
    EXPECT_EQ(stub.end_reason(), GdbStub::End::Disconnect);
}

TEST_F(GdbStubTest, RandomPacketsAllGetAnAnswer) {
    // Everything but the packets that resume or end the session.
    const char first[] = "gGpPmMXZzqQvHT?";
    const char rest[] = "0123456789abcdefABCDEF,:=;xXZz-}*mMgpP.";
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 3000; i++) {
        std::string body(1, first[rnd(sizeof first - 1)]);
        const uint32_t len = rnd(40);
        for (uint32_t k = 0; k < len; k++) body += rest[rnd(sizeof rest - 1)];
        if (body == "QStartNoAckMode") continue;
        ASSERT_NE(ask(body), "<timeout>") << body;
    }
    EXPECT_EQ(ask("qC"), "QC1");
}

TEST(GdbStubListen, RefusesABadPort) {
    cpu_test::Rig rig;
    GdbStub stub(rig.cpu, rig.bus);
    EXPECT_FALSE(stub.listen(0));
    EXPECT_NE(stub.error().find("127.0.0.1:0"), std::string::npos) << stub.error();
}

}  // namespace
