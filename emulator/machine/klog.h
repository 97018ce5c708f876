// Kernel-log view: reads the kernel's log ring out of RAM through the image's
// symbols, as a hardware debugger would, and prints what is new.
//   log_buf      the ring (16384 bytes)
//   log_oldest   32-bit stream index of the oldest byte still in the ring
//   log_count    32-bit number of bytes held
// Byte i of the stream is at log_buf[i % ring]; the stream has reached
// log_oldest + log_count.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/bus.h"

namespace emu {

class KlogView {
public:
    KlogView() = default;
    ~KlogView();
    KlogView(const KlogView&) = delete;
    KlogView& operator=(const KlogView&) = delete;

    // dest: "stdout", "stderr", "pty" (a pseudo-terminal; pty_name() says
    // which), "file:PATH" or "none".
    bool open(const std::string& dest, bool raw, std::string& err);
    // Physical addresses of the three symbols. ring must be a power of two.
    void attach(uint32_t buf_pa, uint32_t ring, uint32_t oldest_pa, uint32_t count_pa);
    bool attached() const { return ring_ != 0; }

    // Prints the bytes written since the last poll.
    void poll(const Bus& bus);
    void flush();
    const std::string& pty_name() const { return pty_name_; }
    // Ends an unfinished last line on the output, so that what follows on
    // the same terminal starts on a line of its own.
    void end_line();

    // The last complete line of the log (level prefix removed), or the
    // unfinished one when there is nothing after it.
    std::string last_line() const;
    // True when what was shown ends with a complete line (or is nothing).
    bool at_line_start() const { return state_ == 1; }
    // The message of the first "Kernel panic: " line, once.
    bool take_panic(std::string& msg);

    // Up to n of the last lines (the unfinished one included), oldest first.
    std::vector<std::string> tail(size_t n) const;

    // False once writing the view failed (a closed pipe, a full disk);
    // error() says why.
    bool output_ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void emit(const char* p, size_t n);
    void out(const std::string& s);

    FILE* out_ = nullptr;
    int pty_master_ = -1, pty_slave_ = -1;
    std::string pty_name_;
    bool own_ = false;
    bool raw_ = false;
    uint32_t buf_ = 0, ring_ = 0, oldest_ = 0, count_ = 0;
    uint32_t shown_ = 0;  // stream index printed up to
    // Level-prefix state at line starts: 0 = in a line, 1 = at a line start,
    // 2 = saw '<', 3 = saw '<' and a digit.
    int state_ = 1;
    std::string held_;
    std::string line_, last_;
    std::deque<std::string> recent_;  // complete lines, newest last
    std::string panic_;
    bool panic_seen_ = false, panic_taken_ = false;
    std::string error_;
};

}  // namespace emu
