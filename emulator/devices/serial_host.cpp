#include "devices/serial_host.h"

#include <sys/socket.h>

#include "core/hostio.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace emu {

namespace {
// The settings a signal handler puts back; valid while held is set.
struct termios g_saved;
volatile sig_atomic_t g_held = 0;
// Set on SIGCONT: whoever stopped us may have reset the terminal.
volatile sig_atomic_t g_continued = 0;
void on_continue(int) { g_continued = 1; }
// The last bytes on the terminal came from the guest or the log view and
// did not end a line.
bool g_dirty = false;

ssize_t stderr_write(void*, const char* buf, size_t n) {
    std::string s(buf, n);
    if (g_dirty && n) {
        std::fflush(stdout);  // the guest's unfinished line goes out first
        s.insert(0, "\n");
        g_dirty = false;
    }
    s = SerialHost::for_terminal(2, s);
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = ::write(2, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? ssize_t(n) : -1;
        done += size_t(w);
    }
    return ssize_t(n);
}

bool readable(int fd, bool& gone) {
    struct pollfd p = {fd, POLLIN, 0};
    gone = false;
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLNVAL) {
        gone = true;
        return false;
    }
    return p.revents & (POLLIN | POLLHUP | POLLERR);
}
}  // namespace

SerialHost::~SerialHost() {
    flush();
    restore_terminal();
    if (own_out_ && out_) std::fclose(out_);
    if (pty_master_ >= 0) ::close(pty_master_);
    if (client_fd_ >= 0) ::close(client_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (pty_slave_ >= 0) ::close(pty_slave_);
}

// Async-signal-safe: only sigprocmask and tcsetattr.
static void set_terminal(const struct termios& t) {
    // Even from the background: with SIGTTOU blocked the change is made and
    // the process is not stopped.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &old);
    ::tcsetattr(0, TCSANOW, &t);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void SerialHost::restore_saved_terminal() {
    if (g_held) set_terminal(g_saved);
}

bool SerialHost::terminal_raw() { return g_held; }

std::string SerialHost::for_terminal(int fd, const std::string& s) {
    if (!g_held || !::isatty(fd)) return s;
    std::string o;
    o.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) o += '\r';
        o += s[i];
    }
    return o;
}

void SerialHost::note_terminal_output(bool ends_line) { g_dirty = !ends_line; }

void SerialHost::install_stderr_filter() {
    if (!::isatty(2)) return;
    cookie_io_functions_t io{};
    io.write = stderr_write;
    if (FILE* f = ::fopencookie(nullptr, "w", io)) {
        std::setvbuf(f, nullptr, _IOLBF, 0);
        stderr = f;
    }
}

bool SerialHost::open_pty(int& master, int& slave, std::string& name, std::string& err) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        master = -1;
        return false;
    }
    const char* n = ::ptsname(master);
    name = n ? n : "?";
    slave = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        struct termios t;
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}

bool SerialHost::open(const std::string& where, bool read_input, std::string& err) {
    console_ = ::isatty(0);
    if (where == "none") {
        kind_ = Kind::None;
    } else if (where == "stdio") {
        kind_ = Kind::Stdio;
        out_ = stdout;
        out_tty_ = ::isatty(1);
        if (read_input) {
            in_fd_ = 0;
            input_open_ = true;
            console_is_line_ = console_;
        }
    } else if (where.rfind("file:", 0) == 0) {
        std::string path = where.substr(5);
        if (path.empty()) {
            err = "--serial file: needs a path";
            return false;
        }
        out_ = std::fopen(path.c_str(), "wb");
        if (!out_) {
            err = "cannot open serial output " + path + ": " + std::strerror(errno);
            return false;
        }
        own_out_ = true;
        kind_ = Kind::File;
    } else if (where == "pty") {
        if (!open_pty(pty_master_, pty_slave_, pty_name_, err)) return false;
        kind_ = Kind::Pty;
        if (read_input) {
            in_fd_ = pty_master_;
            input_open_ = true;
        }
    } else if (where.rfind("tcp:", 0) == 0) {
        listen_fd_ = listen_tcp_option("--serial", where, tcp_port_, err);
        if (listen_fd_ < 0) return false;
        kind_ = Kind::Tcp;
        input_open_ = read_input;
    } else {
        err = "unknown --serial value '" + where + "' (stdio, file:PATH, pty, tcp:PORT or none)";
        return false;
    }
    check_console();
    return true;
}

bool SerialHost::foreground() const { return ::tcgetpgrp(0) == ::getpgrp(); }

// Only the foreground job may change the terminal: from the background,
// tcsetattr stops the process (SIGTTOU), and so would a read (SIGTTIN).
void SerialHost::check_console() {
    if (!console_) return;
    // The job changes between foreground and background by job control,
    // which continues it (SIGCONT); short of that a look every 50 ms of
    // the host's clock is soon enough: two system calls at every poll of
    // the input were a busy lab's largest host cost.
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (!g_continued && looked_ && now - looked_ns_ < 50000000) return;
    looked_ = true;
    looked_ns_ = now;
    if (g_continued) {
        g_continued = 0;
        if (raw_) {  // taken again below, from the settings found now
            raw_ = false;
            g_held = 0;
        }
    }
    bool fg = foreground();
    if (fg && !raw_) take_console();
    else if (!fg && raw_) restore_terminal();
}

void SerialHost::take_console() {
    if (::tcgetattr(0, &saved_) != 0) {
        console_ = false;
        return;
    }
    // Keys come one by one, unechoed; output goes out as it is (the guest
    // ends its lines with "\r\n" itself).
    struct termios t = saved_;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_saved = saved_;
    g_held = 1;
    if (::tcsetattr(0, TCSANOW, &t) != 0) {
        g_held = 0;
        console_ = false;
        return;
    }
    raw_ = true;
    static bool handler = false;
    if (!handler) {
        handler = true;
        struct sigaction sa {};
        sa.sa_handler = on_continue;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGCONT, &sa, nullptr);
    }
    if (!announced_) {
        announced_ = true;
        std::fprintf(stderr, "tamro-emu: Ctrl-A x quits, Ctrl-A h lists the other keys\n");
    }
}

void SerialHost::restore_terminal() {
    if (raw_) {
        set_terminal(saved_);
        raw_ = false;
        g_held = 0;
    }
}

void SerialHost::note_output_error(const char* what) {
    if (out_error_.empty()) out_error_ = std::string(what) + ": " + std::strerror(errno);
}

void SerialHost::put(uint8_t c) {
    switch (kind_) {
    case Kind::Stdio:
        std::fputc(c, out_);
        if (out_tty_) note_terminal_output(c == '\n');
        break;
    case Kind::File: std::fputc(c, out_); break;
    case Kind::Pty: pty_buf_.push_back(char(c)); break;
    case Kind::Tcp:
        if (client_fd_ >= 0) pty_buf_.push_back(char(c));  // nobody connected: lost
        break;
    case Kind::None: break;
    }
}

void SerialHost::flush() {
    if (out_ && (std::fflush(out_) != 0 || std::ferror(out_))) {
        note_output_error("serial output");
        std::clearerr(out_);
    }
    const int fd = kind_ == Kind::Tcp ? client_fd_ : pty_master_;
    while (!pty_buf_.empty() && fd >= 0) {
        ssize_t n = kind_ == Kind::Tcp ? ::send(fd, pty_buf_.data(), pty_buf_.size(), MSG_NOSIGNAL)
                                       : ::write(fd, pty_buf_.data(), pty_buf_.size());
        if (n <= 0) {
            // Nobody reads the terminal and its buffer is full: the line
            // drops what it cannot send, as a cable without a listener would.
            if (n < 0 && errno == EINTR) continue;
            if (kind_ == Kind::Tcp && n < 0 && errno != EAGAIN) drop_client();
            pty_buf_.clear();
            break;
        }
        pty_buf_.erase(0, size_t(n));
    }
}

void SerialHost::drop_client() {
    if (client_fd_ < 0) return;
    ::close(client_fd_);
    client_fd_ = in_fd_ = -1;
    pty_buf_.clear();
}

// The line on TCP: one client at a time; a second one is turned away.
void SerialHost::serve_tcp() {
    bool gone;
    if (!readable(listen_fd_, gone)) return;
    int fd = accept_nonblocking(listen_fd_);
    if (fd < 0) return;
    if (client_fd_ >= 0) {
        static const char busy[] = "tamro-emu: the serial line has a client already\r\n";
        (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    client_fd_ = fd;
    if (input_open_) in_fd_ = fd;
}

int SerialHost::poll_fds(struct pollfd* fds) const {
    int n = 0;
    if (kind_ == Kind::Tcp) fds[n++] = {listen_fd_, POLLIN, 0};
    if (input_open_ && in_fd_ >= 0) fds[n++] = {in_fd_, POLLIN, 0};
    if (raw_ && !console_is_line_) fds[n++] = {0, POLLIN, 0};
    return n;
}

SerialHost::Request SerialHost::take_request() {
    if (requests_.empty()) return Request::None;
    Request r = requests_.front();
    requests_.pop_front();
    return r;
}

// Escape keys out of what the console typed; the rest goes to out when the
// console is the line. Returns the bytes left in out.
size_t SerialHost::console_keys(const uint8_t* in, size_t n, uint8_t* out, bool to_line) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = in[i];
        if (escape_) {
            escape_ = false;
            switch (c) {
            case 'x': case 'X': quit_ = true; continue;
            case 'h': case 'H': case '?': requests_.push_back(Request::Help); continue;
            case 'c': case 'C': requests_.push_back(Request::Monitor); continue;
            case 'b': case 'B': requests_.push_back(Request::Break); continue;
            case 'p': case 'P': requests_.push_back(Request::PowerSwitch); continue;
            case 0x01: break;  // Ctrl-A Ctrl-A: one Ctrl-A for the line
            default:
                if (to_line) out[k++] = 0x01;
                break;
            }
            if (to_line) out[k++] = c;
        } else if (c == 0x01) {
            escape_ = true;
        } else if (to_line) {
            out[k++] = c;
        } else if (keep_console_text_) {
            console_text_ += char(c);
        }
    }
    return k;
}

size_t SerialHost::read_input(uint8_t* buf, size_t max) {
    check_console();
    bool gone;
    // Keys on a console that is not the line: only the escapes count.
    if (raw_ && !console_is_line_ && readable(0, gone)) {
        uint8_t tmp[64];
        ssize_t n = ::read(0, tmp, sizeof tmp);
        if (n > 0) console_keys(tmp, size_t(n), nullptr, false);
        else if (n == 0) console_ = false, restore_terminal();
    }
    if (kind_ == Kind::Tcp) serve_tcp();
    if (!input_open_ || max == 0 || in_fd_ < 0) return 0;
    // From the background the console is left alone (a read would stop us).
    if (console_is_line_ && !raw_) return 0;
    if (!readable(in_fd_, gone)) {
        if (gone) input_open_ = false;
        return 0;
    }
    uint8_t tmp[256];
    // One spare byte: a pending Ctrl-A may expand to two.
    size_t want = max > 1 ? max - 1 : 1;
    ssize_t n = ::read(in_fd_, tmp, want < sizeof tmp ? want : sizeof tmp);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == EIO) return 0;
        if (kind_ == Kind::Tcp) drop_client();
        else input_open_ = false;
        return 0;
    }
    if (n == 0) {
        // A TCP client that hangs up leaves the line to the next one; other
        // input has ended for good.
        if (kind_ == Kind::Tcp) drop_client();
        else input_open_ = false;
        return 0;
    }
    if (!console_is_line_) {
        std::memcpy(buf, tmp, size_t(n));
        return size_t(n);
    }
    return console_keys(tmp, size_t(n), buf, true);
}

bool SerialHost::read_console_line(std::string& line, const std::function<bool()>& stop) {
    line.clear();
    if (!raw_) return false;
    for (;;) {
        if (stop && stop()) return false;
        struct pollfd p = {0, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        uint8_t c;
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        if (c == '\r' || c == '\n') {
            std::fputs("\n", stderr);
            return true;
        }
        if (c == 0x04 && line.empty()) {  // Ctrl-D
            std::fputs("\n", stderr);
            return false;
        }
        if (c == 0x7F || c == 0x08) {
            if (!line.empty()) {
                line.pop_back();
                std::fputs("\b \b", stderr);
            }
        } else if (c == 0x15 || c == 0x03) {  // Ctrl-U, Ctrl-C: start over
            for (size_t i = 0; i < line.size(); ++i) std::fputs("\b \b", stderr);
            line.clear();
        } else if (c >= 0x20 && c < 0x7F) {
            line += char(c);
            std::fputc(c, stderr);
        }
        std::fflush(stderr);
    }
}

}  // namespace emu
