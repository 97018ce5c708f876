// The host end of the serial line (standard input/output, an output file, a
// pseudo-terminal, or nothing) and the console: when standard input is a
// terminal and the emulator is the foreground job, it reads the keys raw and
// takes Ctrl-A sequences as requests to the emulator, whatever the line is
// connected to. A background job never touches the terminal.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include <poll.h>
#include <termios.h>

namespace emu {

class SerialHost {
public:
    enum class Kind { None, Stdio, File, Pty, Tcp };
    // Ctrl-A then a key (Ctrl-A x sets quit_requested() instead).
    enum class Request { None, Help, Monitor, Break, PowerSwitch };

    SerialHost() = default;
    ~SerialHost();
    SerialHost(const SerialHost&) = delete;
    SerialHost& operator=(const SerialHost&) = delete;

    // where: "stdio", "file:PATH", "pty", "tcp:PORT" (a listener on
    // 127.0.0.1, one client at a time) or "none". With read_input false the
    // host side never sends (input comes from elsewhere, e.g. a script file).
    bool open(const std::string& where, bool read_input, std::string& err);
    Kind kind() const { return kind_; }
    const std::string& pty_name() const { return pty_name_; }
    int tcp_port() const { return tcp_port_; }
    // What is typed on the console (not the line, not an escape) is kept
    // for take_console_text(): the monitor on stdio.
    void keep_console_text() { keep_console_text_ = true; }
    std::string take_console_text() { return std::exchange(console_text_, {}); }

    void put(uint8_t c);
    void flush();
    // False once writing the line's output failed (a closed pipe, a full
    // disk); output_error() says why.
    bool output_ok() const { return out_error_.empty(); }
    const std::string& output_error() const { return out_error_; }

    // Non-blocking: bytes for the line typed or arrived so far (0 if none).
    // Also reads console keys when the console is not the line.
    size_t read_input(uint8_t* buf, size_t max);
    // Fills fds (room for 3) with what to wait on for line input and
    // console keys; returns how many.
    int poll_fds(struct pollfd* fds) const;
    bool input_open() const { return input_open_; }

    // The next escape-key request, or None.
    Request take_request();
    bool quit_requested() const { return quit_; }
    // True while the console's keys are read raw (a terminal we hold).
    bool console_held() const { return raw_; }
    // Takes the terminal when the emulator has become the foreground job,
    // lets it go when it no longer is.
    void check_console();
    // Reads one edited line from the console for the monitor prompt; the
    // echo goes to stderr. False at Ctrl-D on an empty line, end of input,
    // or when stop() turns true.
    bool read_console_line(std::string& line, const std::function<bool()>& stop);

    // Puts the terminal back (also done by the destructor).
    void restore_terminal();
    // Puts the terminal back if some SerialHost holds it; safe in a signal
    // handler.
    static void restore_saved_terminal();

    // The held terminal has output processing off, so that the guest's
    // "\r\n" arrives as it is: the emulator's own lines on it end in
    // "\r\n" instead. install_stderr_filter() makes standard error do that
    // (when it is a terminal), and start the emulator's messages on a line
    // of their own when the guest or the log view left one unfinished.
    static void install_stderr_filter();
    // True while the terminal's output processing is off.
    static bool terminal_raw();
    // The text s (own lines, "\n" ends them) as the terminal on fd needs it.
    static std::string for_terminal(int fd, const std::string& s);
    // Something other than the emulator's messages wrote to the terminal;
    // ends_line says whether it ended with a newline.
    static void note_terminal_output(bool ends_line);
    // A pseudo-terminal whose slave side this process holds open (so the
    // master stays usable with nobody attached), raw and non-blocking.
    static bool open_pty(int& master, int& slave, std::string& name, std::string& err);

private:
    bool foreground() const;
    bool looked_ = false;  // check_console() has looked at the foreground
    int64_t looked_ns_ = 0;  // when (CLOCK_MONOTONIC_COARSE)
    void take_console();
    size_t console_keys(const uint8_t* in, size_t n, uint8_t* out, bool to_line);
    void note_output_error(const char* what);
    void serve_tcp();
    void drop_client();

    Kind kind_ = Kind::None;
    FILE* out_ = nullptr;  // stdio and file
    bool own_out_ = false;
    bool out_tty_ = false;
    int pty_master_ = -1, pty_slave_ = -1;
    std::string pty_buf_;
    std::string pty_name_;
    int listen_fd_ = -1, client_fd_ = -1, tcp_port_ = 0;
    bool keep_console_text_ = false;
    std::string console_text_;
    int in_fd_ = -1;           // the line's input
    bool input_open_ = false;
    bool console_ = false;     // stdin is a terminal: watch it for escape keys
    bool console_is_line_ = false;
    bool raw_ = false;
    bool escape_ = false;
    bool quit_ = false;
    bool announced_ = false;
    std::deque<Request> requests_;
    std::string out_error_;
    struct termios saved_ {};
};

}  // namespace emu
