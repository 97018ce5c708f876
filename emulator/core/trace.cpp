/*
 * Turns a comma-separated list of trace kinds into options and writes the trace lines to standard
 * error or to a file. Until open() succeeds there is no stream, and line() and flush() do nothing.
 */
#include "core/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace emu {

namespace {
// Base 0 accepts decimal, 0x hex and leading-0 octal. A minus sign is refused because strtoull
// would negate the value instead of failing. errno is cleared first so that an overflow shows.
bool number(const std::string& s, uint64_t& v) {
    if (s.empty() || s[0] == '-') return false;
    errno = 0;
    char* end;
    v = std::strtoull(s.c_str(), &end, 0);
    return !*end && !errno;
}
}  // namespace

// Options add up from word to word, and those before a bad word stay set when this fails. An empty
// word, as after a trailing comma, is an unknown kind.
bool parse_trace(const std::string& words, TraceOptions& out, std::string& err) {
    size_t pos = 0;
    for (;;) {
        const size_t comma = words.find(',', pos);
        const std::string w = words.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (w == "unimp") {
            out.unimp = true;
        } else if (w == "exc") {
            out.exc = true;
        } else if (w == "tlb") {
            out.tlb = true;
        } else if (w == "all") {
            // irqoff is not part of "all" and has to be named.
            out.unimp = out.exc = out.tlb = out.insn = true;
        } else if (w == "insn") {
            out.insn = true;
        } else if (w.rfind("insn=", 0) == 0) {
            const std::string a = w.substr(5);
            const size_t colon = a.find(':');
            uint64_t from = 0, count = UINT64_MAX;
            // "100:5" gives from 100 and count 5; "100" alone leaves the count unlimited.
            if (!number(a.substr(0, colon), from) ||
                (colon != std::string::npos && (!number(a.substr(colon + 1), count) || !count))) {
                err = "--trace insn=START[:COUNT] needs numbers (COUNT at least 1), not '" + a + "'";
                return false;
            }
            out.insn = true;
            out.insn_from = from;
            out.insn_count = count;
        } else if (w == "irqoff") {
            out.irqoff = true;
        } else if (w.rfind("irqoff=", 0) == 0) {
            uint64_t min = 0;
            if (!number(w.substr(7), min) || !min) {
                err = "--trace irqoff=MIN needs a number of instructions (at least 1), not '" + w.substr(7) + "'";
                return false;
            }
            out.irqoff = true;
            out.irqoff_min = min;
        } else {
            err = "--trace: unknown kind '" + w + "' (unimp, exc, tlb, insn[=START[:COUNT]], irqoff[=MIN], all)";
            return false;
        }
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

Trace::~Trace() {
    flush();
    // Only a file opened here is closed, never stderr.
    if (own_) std::fclose(f_);
}

bool Trace::open(std::string& err) {
    if (opt_.file.empty() || opt_.file == "-") {
        f_ = stderr;
        return true;
    }
    f_ = std::fopen(opt_.file.c_str(), "w");
    if (!f_) {
        err = "cannot open trace file " + opt_.file + ": " + std::strerror(errno);
        return false;
    }
    own_ = true;
    // setvbuf has to come before the first output. Lines then wait in a 64 KB buffer until it
    // fills or is flushed.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    return true;
}

void Trace::line(uint64_t insn, const char* fmt, ...) {
    if (!f_) return;
    std::fprintf(f_, "[%llu] ", (unsigned long long)insn);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f_, fmt, ap);
    va_end(ap);
    std::fputc('\n', f_);
}

void Trace::flush() {
    if (f_) std::fflush(f_);
}

}  // namespace emu
