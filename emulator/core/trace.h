// Tracing for kernel developers: accesses to units and windows the machine
// does not model, every exception and interrupt, TLB writes, reads and
// probes, and a window of executed instructions. Each line starts with the
// number of instructions executed before the event. Off by default; when
// off the core pays for none of it outside its slow paths.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace emu {

struct TraceOptions {
    bool unimp = false, exc = false, tlb = false, insn = false, irqoff = false;
    uint64_t insn_from = 0;              // first instruction traced (0-based)
    uint64_t insn_count = UINT64_MAX;    // how many
    uint64_t irqoff_min = 0;             // irqoff: every stretch this long (0: each longest yet)
    std::string file;                    // empty: standard error
    bool any() const { return unimp || exc || tlb || insn || irqoff; }
};

// Parses a --trace list: WHAT[,WHAT...] with WHAT one of unimp, exc, tlb,
// all, insn, insn=START, insn=START:COUNT, irqoff or irqoff=MIN. Adds to
// `out`.
[[nodiscard]] bool parse_trace(const std::string& words, TraceOptions& out, std::string& err);

class Trace {
public:
    explicit Trace(TraceOptions opt) : opt_(std::move(opt)) {}
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    [[nodiscard]] bool open(std::string& err);
    const TraceOptions& options() const { return opt_; }
    // One line, "[insn] " then the formatted text.
    void line(uint64_t insn, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void flush();

private:
    TraceOptions opt_;
    FILE* f_ = nullptr;
    bool own_ = false;
};

}  // namespace emu
