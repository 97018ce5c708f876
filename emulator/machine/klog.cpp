/*
 * Turns the kernel's in-memory log ring into text on the host, and remembers enough of it to
 * answer for the last lines and the first panic. open() picks the destination, attach() supplies
 * the ring's addresses, and poll() then copies what is new out of RAM. The bytes go through
 * emit(), which strips level prefixes, splits lines and spots a panic, and then to out(), which
 * writes them. Until attach() has given a ring size, poll() returns at once. The prefix state and
 * the unfinished line live across polls, so a line may arrive in pieces.
 */
#include "machine/klog.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "devices/serial_host.h"

namespace emu {

namespace {
constexpr size_t kRecent = 200;  // lines kept for the monitor's log tail
}

KlogView::~KlogView() {
    flush();
    if (own_ && out_) std::fclose(out_);
    if (pty_master_ >= 0) ::close(pty_master_);
    if (pty_slave_ >= 0) ::close(pty_slave_);
}

bool KlogView::open(const std::string& dest, bool raw, std::string& err) {
    raw_ = raw;
    if (dest == "stdout") out_ = stdout;
    else if (dest == "stderr") out_ = stderr;
    else if (dest == "none") out_ = nullptr;
    else if (dest == "pty") {
        if (!SerialHost::open_pty(pty_master_, pty_slave_, pty_name_, err)) return false;
    }
    else if (dest.rfind("file:", 0) == 0 && dest.size() > 5) {
        out_ = std::fopen(dest.c_str() + 5, "wb");
        if (!out_) {
            err = "cannot open kernel-log file " + dest.substr(5) + ": " + std::strerror(errno);
            return false;
        }
        own_ = true;
    } else {
        err = "unknown --klog value '" + dest + "' (stdout, stderr, pty, file:PATH or none)";
        return false;
    }
    return true;
}

void KlogView::attach(uint32_t buf_pa, uint32_t ring, uint32_t oldest_pa, uint32_t count_pa) {
    buf_ = buf_pa;
    ring_ = ring;
    oldest_ = oldest_pa;
    count_ = count_pa;
    shown_ = 0;
}

void KlogView::out(const std::string& s) {
    if (s.empty()) return;
    if (pty_master_ >= 0) {
        // A terminal program on the other side shows bare line feeds as
        // such; with nobody reading, a full buffer drops the text.
        std::string t;
        for (char c : s) {
            if (c == '\n') t += '\r';
            t += c;
        }
        size_t done = 0;
        while (done < t.size()) {
            ssize_t n = ::write(pty_master_, t.data() + done, t.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        return;
    }
    if (!out_) return;
    const int fd = ::fileno(out_);
    const bool tty = !own_ && ::isatty(fd);
    const std::string t = tty ? SerialHost::for_terminal(fd, s) : s;
    if (std::fwrite(t.data(), 1, t.size(), out_) != t.size() && error_.empty())
        error_ = std::string("kernel-log output: ") + std::strerror(errno);
    if (tty && out_ == stdout) SerialHost::note_terminal_output(s.back() == '\n');
}

void KlogView::emit(const char* p, size_t n) {
    std::string o;
    o.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (!raw_) {
            if (state_ == 1 && c == '<') {
                held_ = c;
                state_ = 2;
                continue;
            }
            if (state_ == 2 && c >= '0' && c <= '9') {
                held_ += c;
                state_ = 3;
                continue;
            }
            if (state_ == 3 && c == '>') {
                held_.clear();
                state_ = 0;
                continue;
            }
            // The text "<4>abc" loses its prefix, but "<x" fails at the x: the held '<' goes out
            // first and the x follows as ordinary text. held_ lives across calls, so a prefix cut
            // by the end of a chunk is still recognised.
            if (state_ >= 2) {  // not a level prefix after all
                o += held_;
                line_ += held_;
                held_.clear();
            }
        }
        o += c;
        if (c == '\n') {
            last_ = line_;
            if (!panic_seen_ && line_.rfind("Kernel panic: ", 0) == 0) {
                panic_seen_ = true;
                panic_ = line_.substr(14);
            }
            recent_.push_back(line_);
            if (recent_.size() > kRecent) recent_.pop_front();
            line_.clear();
            state_ = 1;
        } else {
            if (line_.size() < 4096) line_ += c;  // a log without newlines stays bounded
            state_ = 0;
        }
    }
    out(o);
}

void KlogView::poll(const Bus& bus) {
    if (!ring_) return;
    uint32_t oldest, count;
    if (!bus.peek(oldest_, &oldest, 4) || !bus.peek(count_, &count, 4)) return;
    if (count > ring_) return;  // not initialised yet, or clobbered
    uint32_t end = oldest + count;
    // Stream indices wrap at 32 bits, so order is judged by the sign of the difference. With
    // shown_ 0xFFFFFFF0 and end 0x10 the difference is 32 and printing goes on; with shown_ 5000
    // and end 300 it is -4700, so printing resumes at oldest.
    if (int32_t(end - shown_) < 0) shown_ = oldest;  // the kernel started its log over
    if (end == shown_) return;
    if (int32_t(oldest - shown_) > 0) {
        char m[64];
        // With shown_ 1000 and oldest 1500, 500 bytes were overwritten before a poll read them.
        // The notice goes through out() and not emit(), so it stays out of tail() and last_line().
        std::snprintf(m, sizeof m, "[... %u bytes lost]\n", oldest - shown_);
        if (state_ != 1 && !line_.empty()) emit("\n", 1);
        out(m);
        shown_ = oldest;
    }
    std::vector<char> chunk(end - shown_);
    for (uint32_t i = 0; i < chunk.size(); ++i) {
        uint32_t idx = (shown_ + i) & (ring_ - 1);
        bus.peek(buf_ + idx, &chunk[i], 1);
    }
    emit(chunk.data(), chunk.size());
    shown_ = end;
}

void KlogView::end_line() {
    if (state_ != 1 && (!line_.empty() || !held_.empty())) emit("\n", 1);
}

void KlogView::flush() {
    if (out_ && (std::fflush(out_) != 0 || std::ferror(out_))) {
        // The first failure stays in error_ for output_ok(); clearing the stream's own flag does
        // not undo it.
        if (error_.empty()) error_ = std::string("kernel-log output: ") + std::strerror(errno);
        std::clearerr(out_);
    }
}

bool KlogView::take_panic(std::string& msg) {
    if (!panic_seen_ || panic_taken_) return false;
    panic_taken_ = true;
    msg = panic_;
    return true;
}

std::vector<std::string> KlogView::tail(size_t n) const {
    std::vector<std::string> v;
    size_t have = recent_.size() + (line_.empty() ? 0 : 1);
    // With 200 complete lines, an unfinished one and n = 10, have is 201 and skip 191: nine
    // complete lines, then the unfinished one.
    size_t skip = have > n ? have - n : 0;
    for (size_t i = skip; i < recent_.size(); ++i) v.push_back(recent_[i]);
    if (!line_.empty() && v.size() < n) v.push_back(line_);
    return v;
}

std::string KlogView::last_line() const { return line_.empty() ? last_ : line_; }

}  // namespace emu
