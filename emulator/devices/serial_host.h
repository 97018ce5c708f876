// The host end of the serial line: standard input/output, an output file, a
// pseudo-terminal, or nothing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include <termios.h>

namespace emu {

class SerialHost {
public:
    enum class Kind { None, Stdio, File, Pty };

    SerialHost() = default;
    ~SerialHost();
    SerialHost(const SerialHost&) = delete;
    SerialHost& operator=(const SerialHost&) = delete;

    // where: "stdio", "file:PATH", "pty" or "none". With read_input false the
    // host side never sends (input comes from elsewhere, e.g. a script file).
    bool open(const std::string& where, bool read_input, std::string& err);
    Kind kind() const { return kind_; }
    const std::string& pty_name() const { return pty_name_; }

    void put(uint8_t c);
    void flush();

    // Non-blocking: bytes typed so far (0 if none). Ctrl-A x on a terminal
    // asks to quit instead of being sent.
    size_t read_input(uint8_t* buf, size_t max);
    int input_fd() const { return input_open_ ? in_fd_ : -1; }
    bool input_open() const { return input_open_; }
    bool quit_requested() const { return quit_; }

    // Puts the terminal back (also done by the destructor).
    void restore_terminal();

private:
    Kind kind_ = Kind::None;
    FILE* out_ = nullptr;  // stdio and file
    bool own_out_ = false;
    int pty_master_ = -1, pty_slave_ = -1;
    std::string pty_name_, pty_buf_;
    int in_fd_ = -1;
    bool input_open_ = false;
    bool raw_ = false;
    bool escape_ = false;
    bool quit_ = false;
    struct termios saved_ {};
};

}  // namespace emu
