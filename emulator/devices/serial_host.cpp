#include "devices/serial_host.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace emu {

SerialHost::~SerialHost() {
    flush();
    restore_terminal();
    if (own_out_ && out_) std::fclose(out_);
    if (pty_master_ >= 0) ::close(pty_master_);
    if (pty_slave_ >= 0) ::close(pty_slave_);
}

bool SerialHost::open(const std::string& where, bool read_input, std::string& err) {
    if (where == "none") {
        kind_ = Kind::None;
        return true;
    }
    if (where == "stdio") {
        kind_ = Kind::Stdio;
        out_ = stdout;
        if (read_input) {
            in_fd_ = 0;
            input_open_ = true;
            if (::isatty(0) && ::tcgetattr(0, &saved_) == 0) {
                // Keys go to the machine one by one, unechoed; output
                // processing stays on so the log view's lines still end.
                struct termios t = saved_;
                t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
                t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
                t.c_cc[VMIN] = 1;
                t.c_cc[VTIME] = 0;
                if (::tcsetattr(0, TCSANOW, &t) == 0) raw_ = true;
            }
        }
        return true;
    }
    if (where.rfind("file:", 0) == 0) {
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
        return true;
    }
    if (where == "pty") {
        pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0) {
            err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        const char* name = ::ptsname(pty_master_);
        pty_name_ = name ? name : "?";
        // Holding the slave open ourselves keeps the master readable and
        // writable while no terminal program is attached.
        pty_slave_ = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY);
        if (pty_slave_ >= 0) {
            struct termios t;
            if (::tcgetattr(pty_slave_, &t) == 0) {
                ::cfmakeraw(&t);
                ::tcsetattr(pty_slave_, TCSANOW, &t);
            }
        }
        ::fcntl(pty_master_, F_SETFL, ::fcntl(pty_master_, F_GETFL) | O_NONBLOCK);
        kind_ = Kind::Pty;
        if (read_input) {
            in_fd_ = pty_master_;
            input_open_ = true;
        }
        return true;
    }
    err = "unknown --serial value '" + where + "' (stdio, file:PATH, pty or none)";
    return false;
}

void SerialHost::put(uint8_t c) {
    switch (kind_) {
    case Kind::Stdio:
    case Kind::File: std::fputc(c, out_); break;
    case Kind::Pty: pty_buf_.push_back(char(c)); break;
    case Kind::None: break;
    }
}

void SerialHost::flush() {
    if (out_) std::fflush(out_);
    while (!pty_buf_.empty() && pty_master_ >= 0) {
        ssize_t n = ::write(pty_master_, pty_buf_.data(), pty_buf_.size());
        if (n <= 0) {
            // Nobody reads the terminal and its buffer is full: the line
            // drops what it cannot send, as a cable without a listener would.
            if (n < 0 && errno == EINTR) continue;
            pty_buf_.clear();
            break;
        }
        pty_buf_.erase(0, size_t(n));
    }
}

size_t SerialHost::read_input(uint8_t* buf, size_t max) {
    if (!input_open_ || max == 0) return 0;
    struct pollfd p = {in_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    if (p.revents & POLLNVAL) {
        input_open_ = false;
        return 0;
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return 0;
    uint8_t tmp[256];
    // One spare byte: a pending Ctrl-A may expand to two.
    size_t want = max > 1 ? max - 1 : 1;
    ssize_t n = ::read(in_fd_, tmp, want < sizeof tmp ? want : sizeof tmp);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == EIO) return 0;
        input_open_ = false;
        return 0;
    }
    if (n == 0) {
        input_open_ = false;  // end of input: nothing more will arrive
        return 0;
    }
    if (!raw_) {
        std::memcpy(buf, tmp, size_t(n));
        return size_t(n);
    }
    size_t out = 0;
    for (ssize_t i = 0; i < n; ++i) {
        uint8_t c = tmp[i];
        if (escape_) {
            escape_ = false;
            if (c == 'x' || c == 'X') {
                quit_ = true;
                continue;
            }
            if (c != 0x01) buf[out++] = 0x01;
            buf[out++] = c;
        } else if (c == 0x01) {
            escape_ = true;
        } else {
            buf[out++] = c;
        }
    }
    return out;
}

void SerialHost::restore_terminal() {
    if (raw_) {
        ::tcsetattr(0, TCSANOW, &saved_);
        raw_ = false;
    }
}

}  // namespace emu
