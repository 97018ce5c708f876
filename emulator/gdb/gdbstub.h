// gdb remote serial protocol stub for the emulated core: gdb-multiarch
// attaches over TCP ("set architecture mips", "target remote :PORT"), reads
// and writes registers and memory, sets breakpoints, continues and steps.
//
// Registers follow gdb's default 32-bit MIPS layout: r0-r31, sr, lo, hi,
// bad, cause, pc (0-37), then f0-f31, fsr, fir (38-71), which this
// FPU-less core reports as unavailable.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/bus.h"
#include "cpu/cpu.h"

namespace emu {

class GdbStub {
public:
    GdbStub(Cpu& cpu, Bus& bus);
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // TCP on 127.0.0.1:port; blocks until gdb attaches. Prints
    // "gdb: listening on 127.0.0.1:PORT" to stderr once gdb can connect.
    // On failure returns false; error() says why.
    bool listen(int port);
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

    enum class End { None, Detach, Kill, Disconnect, TargetExit };
    End end_reason() const { return end_; }
    // The Stop that ended the session when end_reason() is TargetExit.
    Stop final_stop() const { return final_stop_; }
    const std::string& error() const { return error_; }

    // Register count of the 'g' packet and its layout.
    static constexpr int kNumRegs = 72;
    static constexpr int kRegSr = 32, kRegLo = 33, kRegHi = 34, kRegBad = 35,
                         kRegCause = 36, kRegPc = 37, kRegFirstFp = 38;

private:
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

    Cpu& cpu_;
    Bus& bus_;
    int fd_ = -1;
    bool ack_ = true;
    bool interrupted_ = false;
    bool closed_ = false;
    End end_ = End::None;
    Stop final_stop_ = Stop::Break;
    std::string error_;
    std::string inbuf_;
    size_t inpos_ = 0;
};

}  // namespace emu
