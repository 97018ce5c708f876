// gdb remote serial protocol stub for the emulated core: gdb-multiarch
// attaches over TCP ("set architecture mips", "target remote :PORT"), reads
// and writes registers and memory, sets breakpoints, continues and steps.
//
// Watchpoints (Z2 write, Z3 read, Z4 access) stop right after the
// accessing instruction, with the address in the stop reply. "monitor CMD"
// (qRcmd) goes to the machine's monitor commands.
//
// Registers follow gdb's default 32-bit MIPS layout: r0-r31, sr, lo, hi,
// bad, cause, pc (0-37), then f0-f31, fsr, fir (38-71), which this
// FPU-less core reports as unavailable.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "cpu/cpu.h"

namespace emu {

class GdbStub {
public:
    GdbStub(Cpu& cpu, Bus& bus);
    ~GdbStub();
    // The machine rebuilt in place (a reboot): its new core and bus.
    void rebind(Cpu& cpu, Bus& bus) {
        cpu_ = &cpu;
        bus_ = &bus;
    }

    // What the stub asks of the machine beyond the core. Unset members fall
    // back to the core's own breakpoints and to no monitor commands.
    struct Hooks {
        std::function<void(uint32_t)> set_breakpoint, clear_breakpoint;
        // Answers a monitor command's text; sets quit to end the session.
        std::function<std::string(const std::string&, bool& quit)> monitor;
        // Called about ten times a second while the stub waits for gdb (to
        // connect, or for its next packet): true when the emulator must stop
        // (a signal, a quit from the console), which ends the wait.
        std::function<bool()> stop_requested;
        // After a resume: the exit status gdb should see when the machine
        // has ended (the session then ends), or -1 while it can go on.
        std::function<int()> exit_status;
    };
    void set_hooks(Hooks h) { hooks_ = std::move(h); }
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // TCP on 127.0.0.1:port; blocks until gdb attaches. Prints
    // "gdb: listening on 127.0.0.1:PORT" to stderr once gdb can connect.
    // On failure returns false; error() says why.
    bool listen(int port);
    // The same in steps: open_listener() binds and listens (and prints the
    // line); connection_waiting() looks without blocking; accept_client()
    // waits for gdb (a signal ends the wait: false).
    bool open_listener(int port);
    bool connection_waiting() const;
    bool accept_client();
    // Serves an already connected stream socket instead (tests). Takes
    // ownership of fd.
    void attach(int fd);

    // Runs the target. single_step: exactly one instruction. interrupted()
    // turns true once gdb sent Ctrl-C; the callback should then stop soon
    // and return (any Stop; Break is usual).
    using Resume = std::function<Stop(bool single_step, const std::function<bool()>& interrupted)>;
    // Runs the session until gdb detaches, kills, disconnects, or the
    // target ends (HIBERNATE, reset, run limit), which gdb sees as an exit.
    void serve(const Resume& resume);

    enum class End { None, Detach, Kill, Disconnect, TargetExit, Stopped };
    End end_reason() const { return end_; }
    // The Stop that ended the session when end_reason() is TargetExit.
    Stop final_stop() const { return final_stop_; }
    const std::string& error() const { return error_; }

    // Register count of the 'g' packet and its layout.
    static constexpr int kNumRegs = 72;
    static constexpr int kRegSr = 32, kRegLo = 33, kRegHi = 34, kRegBad = 35,
                         kRegCause = 36, kRegPc = 37, kRegFirstFp = 38;

private:
    bool wait_readable(int fd);
    bool read_byte(uint8_t& c, bool block);
    bool get_packet(std::string& out);
    void put_packet(const std::string& data);
    bool poll_interrupt();
    void handle(const std::string& pkt, const Resume& resume, bool& done);
    std::string stop_reply(int sig) const;
    std::string read_registers() const;
    void write_registers(const std::string& hex);
    bool reg_value(int n, uint32_t& v) const;
    bool set_reg(int n, uint32_t v);
    std::string read_memory(uint32_t addr, uint32_t len) const;
    bool write_memory(uint32_t addr, const std::string& bytes);
    std::string resume_target(const std::string& pkt, bool single, const Resume& resume, bool& done);
    std::string point(const std::string& pkt);
    void remove_all_points();
    std::string monitor_command(const std::string& pkt, bool& done);

    Cpu* cpu_;
    Bus* bus_;
    Hooks hooks_;
    int listen_fd_ = -1;
    int port_ = 0;
    int fd_ = -1;
    bool ack_ = true;
    bool interrupted_ = false;
    bool closed_ = false;
    End end_ = End::None;
    Stop final_stop_ = Stop::Break;
    std::string error_;
    std::string inbuf_;
    size_t inpos_ = 0;
    struct Watch {
        uint32_t va, len;
        unsigned kinds;
        bool operator==(const Watch&) const = default;
    };
    std::vector<uint32_t> bps_;     // what gdb set, removed when the session ends
    std::vector<Watch> watches_;
};

}  // namespace emu
