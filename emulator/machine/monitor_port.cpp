/*
 * Carries the monitor's text between the machine and a terminal, a pseudo-terminal or one TCP
 * client. Input is polled, not waited for: take_lines accepts a client, reads what is ready and
 * passes it to take_bytes, which edits it into partial_ and moves finished lines to lines_. Output
 * goes through send, which adapts line ends to the channel and drops text that nobody reads. open
 * must succeed first, because it sets the kind_ and the descriptors that the other methods branch
 * on.
 */
#include "machine/monitor_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hostio.h"

namespace emu {

namespace {
constexpr const char* kPrompt = "(tamro) ";
constexpr size_t kMaxLine = 4096;  // a longer line is cut there
}  // namespace

MonitorPort::~MonitorPort() {
    // Under Stdio in_fd_ is 0 or -1, and descriptor 0 belongs to the process, so it stays open.
    // For the other kinds out_fd_ equals in_fd_, and one close serves both.
    if (kind_ == Kind::Pty || kind_ == Kind::Tcp) {
        if (in_fd_ >= 0) ::close(in_fd_);
    }
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool MonitorPort::open(const std::string& where, SerialHost& serial, std::string& err) {
    serial_ = &serial;
    if (where == "stdio") {
        if (serial.kind() == SerialHost::Kind::Stdio) {
            err = "--monitor stdio needs the serial line elsewhere (--serial pty, tcp:PORT, file:PATH or none)";
            return false;
        }
        kind_ = Kind::Stdio;
        out_fd_ = 1;
        if (::isatty(0)) {
            serial.keep_console_text();  // the console's keys reach us through it
            echo_ = true;
        } else {
            in_fd_ = 0;
        }
    } else if (where == "pty") {
        std::string name;
        if (!SerialHost::open_pty(in_fd_, pty_slave_, name, err)) return false;
        out_fd_ = in_fd_;
        kind_ = Kind::Pty;
        echo_ = true;
        std::fprintf(stderr, "tamro-emu: monitor on %s\n", name.c_str());
    } else if (where.rfind("tcp:", 0) == 0) {
        int port = 0;
        listen_fd_ = listen_tcp_option("--monitor", where, port, err);
        if (listen_fd_ < 0) return false;
        kind_ = Kind::Tcp;
        std::fprintf(stderr, "tamro-emu: monitor on tcp 127.0.0.1:%d\n", port);
    } else {
        err = "unknown --monitor value '" + where + "' (stdio, pty or tcp:PORT)";
        return false;
    }
    std::fflush(stderr);
    // A TCP port has no client yet; its first prompt is sent after the accept in take_lines.
    if (kind_ != Kind::Tcp) send(kPrompt);
    return true;
}

int MonitorPort::poll_fds(struct pollfd* fds) const {
    int n = 0;
    if (listen_fd_ >= 0) fds[n++] = {listen_fd_, POLLIN, 0};
    // At end of input a descriptor stays readable for good, so leaving it in the set would make
    // each wait return at once.
    if (in_fd_ >= 0 && in_open_) fds[n++] = {in_fd_, POLLIN, 0};
    return n;
}

// The half-typed line goes too, or the next client would begin in the middle of it. Lines already
// complete stay in lines_ and are still returned.
void MonitorPort::drop_client() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = out_fd_ = -1;
    partial_.clear();
}

void MonitorPort::send(const std::string& s) {
    if (out_fd_ < 0) return;
    // A terminal at the other end shows bare line feeds as such.
    std::string t = kind_ == Kind::Stdio ? SerialHost::for_terminal(out_fd_, s) : s;
    if (kind_ == Kind::Pty) {
        t.clear();
        for (char c : s) {
            if (c == '\n') t += '\r';
            t += c;
        }
    }
    // The text below goes straight to the descriptor, so whatever stdio still buffers must leave
    // first to keep the order.
    if (kind_ == Kind::Stdio) std::fflush(stdout);
    size_t done = 0;
    while (done < t.size()) {
        ssize_t n = kind_ == Kind::Tcp ? ::send(out_fd_, t.data() + done, t.size() - done, MSG_NOSIGNAL)
                                       : ::write(out_fd_, t.data() + done, t.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full socket buffer (EAGAIN) costs the rest of this text but keeps the client;
            // another failure ends the connection, which sets both descriptors to -1.
            if (kind_ == Kind::Tcp && !(n < 0 && errno == EAGAIN)) drop_client();
            return;  // nobody reads: the answer is dropped
        }
        done += size_t(n);
    }
    if (kind_ == Kind::Stdio && !s.empty() && ::isatty(out_fd_)) SerialHost::note_terminal_output(s.back() == '\n');
}

// Typed bytes into lines, with the echo and the erase keys a raw terminal
// leaves to the program.
void MonitorPort::take_bytes(const char* p, size_t n) {
    std::string echo;
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\r' || c == '\n') {
            // CR LF within one buffer is a single line end: "help\r\n" gives one line, not a
            // second empty one.
            if (c == '\n' && i > 0 && p[i - 1] == '\r') continue;
            lines_.push_back(partial_);
            partial_.clear();
            echo += "\n";
        } else if (c == 0x7F || c == 0x08) {
            if (!partial_.empty()) {
                partial_.pop_back();
                echo += "\b \b";
            }
        } else if (c == 0x15) {
            for (size_t k = 0; k < partial_.size(); ++k) echo += "\b \b";
            partial_.clear();
        } else if (c >= 0x20 && c < 0x7F && partial_.size() < kMaxLine) {
            partial_ += c;
            echo += c;
        }
    }
    if (echo_ && !echo.empty()) send(echo);
}

std::vector<std::string> MonitorPort::take_lines() {
    if (kind_ == Kind::Tcp && listen_fd_ >= 0) {
        struct pollfd l = {listen_fd_, POLLIN, 0};
        if (::poll(&l, 1, 0) > 0) {
            int fd = accept_nonblocking(listen_fd_);
            if (fd >= 0 && in_fd_ >= 0) {
                static const char busy[] = "the monitor has a client already\n";
                (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
                ::close(fd);
            } else if (fd >= 0) {
                in_fd_ = out_fd_ = fd;
                send(kPrompt);
            }
        }
    }
    if (kind_ == Kind::Stdio && in_fd_ < 0) {
        const std::string t = serial_->take_console_text();
        take_bytes(t.data(), t.size());
    } else if (in_fd_ >= 0 && in_open_) {
        for (;;) {
            // The zero timeout means read is called only when something is ready, so a blocking
            // descriptor 0 does not stall the machine.
            struct pollfd r = {in_fd_, POLLIN, 0};
            if (::poll(&r, 1, 0) <= 0) break;
            char buf[512];
            ssize_t n = ::read(in_fd_, buf, sizeof buf);
            // None of these errors means end of input, so the channel stays open and the next call
            // tries again.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) break;
            if (n <= 0) {
                if (kind_ == Kind::Tcp) drop_client();
                else in_open_ = false;  // end of input: the machine runs on
                break;
            }
            take_bytes(buf, size_t(n));
        }
    }
    return std::exchange(lines_, {});
}

void MonitorPort::answer(const std::string& text) { send(text + kPrompt); }

}  // namespace emu
