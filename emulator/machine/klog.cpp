#include "machine/klog.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace emu {

KlogView::~KlogView() {
    flush();
    if (own_ && out_) std::fclose(out_);
}

bool KlogView::open(const std::string& dest, bool raw, std::string& err) {
    raw_ = raw;
    if (dest == "stdout") out_ = stdout;
    else if (dest == "stderr") out_ = stderr;
    else if (dest == "none") out_ = nullptr;
    else if (dest.rfind("file:", 0) == 0 && dest.size() > 5) {
        out_ = std::fopen(dest.c_str() + 5, "wb");
        if (!out_) {
            err = "cannot open kernel-log file " + dest.substr(5) + ": " + std::strerror(errno);
            return false;
        }
        own_ = true;
    } else {
        err = "unknown --klog value '" + dest + "' (stdout, stderr, file:PATH or none)";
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
    if (out_) std::fwrite(s.data(), 1, s.size(), out_);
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
            if (state_ >= 2) {  // not a level prefix after all
                o += held_;
                line_ += held_;
                held_.clear();
            }
        }
        o += c;
        if (c == '\n') {
            last_ = line_;
            line_.clear();
            state_ = 1;
        } else {
            line_ += c;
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
    if (int32_t(end - shown_) < 0) shown_ = oldest;  // the kernel started its log over
    if (end == shown_) return;
    if (int32_t(oldest - shown_) > 0) {
        char m[64];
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
    if (out_) std::fflush(out_);
}

std::string KlogView::last_line() const { return line_.empty() ? last_ : line_; }

}  // namespace emu
