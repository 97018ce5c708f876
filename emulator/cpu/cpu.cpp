// The core is a threaded interpreter over decoded 4 KB physical pages. Each
// page holds one decoded op per word, a second copy of every op for use in a
// branch delay slot (so neither copy tests for "am I in a delay slot"), and
// three fixed trailer ops that leave the page. Ops are decoded lazily and
// reset when the RAM under them is written. Loads, stores and fetches go
// through a small direct-mapped cache of virtual page -> host address per
// privilege mode, tagged with the ASID and built so that one compare also
// rejects misaligned addresses.
#include "cpu/cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/trace.h"
#include "cpu/disasm.h"
#include "cpu/jit.h"
#include "cpu/op_list.h"

namespace emu {

namespace {

using u8a = uint8_t __attribute__((may_alias));
using u16a = uint16_t __attribute__((may_alias));
using u32a = uint32_t __attribute__((may_alias));
using u64a = uint64_t __attribute__((may_alias));

constexpr uint32_t kResetVector = 0xBFC00000;
constexpr int kSoftBits = 10;
constexpr uint32_t kSoftMask = (1u << kSoftBits) - 1;
constexpr uint32_t kSoftEmpty = 0xFFFFFFFF;  // never equals a lookup key (bit 11)
constexpr uint64_t kChunk = 1u << 20;         // longest stretch without looking around

// Decoded page layout.
constexpr int kPageEnd = 1024;    // falls off the page: continue at +4096
constexpr int kPageEnd2 = 1025;   // not-taken branch in the last word: +4100
constexpr int kDsBase = 1026;     // delay-slot copies of words 0..1023
constexpr int kCrossDs = kDsBase + 1024;  // delay slot lies in the next page
constexpr int kOpsPerPage = kCrossDs + 1;
constexpr size_t kPageAlign = 1u << 16;

// CP0 register numbers.
enum {
    kIndex = 0, kRandom = 1, kEntryLo0 = 2, kEntryLo1 = 3, kContext = 4,
    kPageMask = 5, kWired = 6, kBadVAddr = 8, kCount = 9, kEntryHi = 10,
    kCompare = 11, kStatus = 12, kCause = 13, kEPC = 14, kPRId = 15,
    kConfig = 16, kLLAddr = 17, kWatchLo = 18, kWatchHi = 19, kTagLo = 28,
    kTagHi = 29, kErrorEPC = 30,
};

enum {
    kExcInt = 0, kExcMod = 1, kExcTLBL = 2, kExcTLBS = 3, kExcAdEL = 4,
    kExcAdES = 5, kExcIBE = 6, kExcDBE = 7, kExcSys = 8, kExcBp = 9,
    kExcRI = 10, kExcCpU = 11, kExcOv = 12, kExcTr = 13,
};

constexpr uint32_t kPageMaskBits = 0x0007F800;  // PageMask bits 18:11
constexpr uint32_t kStIE = 1, kStEXL = 2, kStERL = 4, kStUX = 0x20, kStSX = 0x40;
constexpr uint32_t kStBEV = 1u << 22, kStCU0 = 1u << 28;

enum Mode { kKernel = 0, kSuper = 1, kUser = 2, kKernelErl = 3 };
enum Access { kLoad = 0, kStore = 1, kFetch = 2 };

enum OpId {
#define EMU_ENUM(n) K_##n,
    EMU_OP_LIST(EMU_ENUM) EMU_BR_LIST(EMU_ENUM)
#undef EMU_ENUM
    kNumOps
};

struct Op {
    const void* h;  // first: translated code reads it
    uint8_t rs, rt, rd, sa;
    int32_t imm;
};

// A translated run starting at a word: entered instead of the word's op
// when the whole run fits in what is left of the stretch.
// Before that, a word that can start a run counts its executions (warm)
// and is translated at the kJitWarm-th: code run a few times is not worth
// it (a run costs some microseconds to translate, as much as interpreting
// a thousand instructions: at 16 rather than 2 the test image makes
// 49,000 runs rather than 72,000 and runs about as many instructions
// translated, 95%).
struct JitHead {
    JitFn fn;
    const void* orig;  // the word's own handler, run when the run cannot be
    uint16_t n;
    uint8_t need;  // kJitNeed64, kJitNeedCp0
    uint8_t heat;  // executions while warm
};
constexpr int kJitMaxRun = 64;
constexpr uint8_t kJitWarm = 16;
constexpr uint32_t kNoSite = 0xFFFFFFFF;

struct DPage {
    Op ops[kOpsPerPage];  // first: the page is found from an op pointer
    uint32_t pa;
    bool code = false;  // holds decoded ops; no fast write path may reach it
    uint32_t writes = 0;
    JitHead heads[1024];  // valid where the plain op's handler is the run's
    uint64_t entry[1024] = {};  // what translated code looks up (JitLayout)
    // The first run exit going to each word (then Impl::site_next_), or
    // empty while none does.
    std::vector<uint32_t> sites_in;
};

struct SoftEnt {
    uint32_t tag;
    uintptr_t add;  // host address minus virtual page (data), DPage* (code)
};

struct SoftTabs {
    SoftEnt r[1u << kSoftBits], w[1u << kSoftBits], x[1u << kSoftBits];
};

struct TlbEntry {
    uint32_t mask = 0, vpn2 = 0x80000000, lo0 = 0, lo1 = 0;
    uint32_t cmp = ~0x7FFu, sel = 0x400;
    uint8_t asid = 0;
    bool g = false;
};

// The soft-TLB entry for va: (va >> 12) & mask, scaled by the 16-byte entry
// in one shift and one mask.
inline const SoftEnt* soft_ent(const SoftEnt* tab, uint32_t va) {
    static_assert(sizeof(SoftEnt) == 16);
    return reinterpret_cast<const SoftEnt*>(reinterpret_cast<const char*>(tab) +
                                            ((va >> 8) & (kSoftMask << 4)));
}

inline uint64_t sx32(uint64_t v) { return uint64_t(int64_t(int32_t(uint32_t(v)))); }

}  // namespace

struct Cpu::Impl final : RamWatcher {
    Cpu& c;
    Bus& bus;
    Clock& clock;
    uint8_t* ram_;
    uint32_t ram_size_;

    uint32_t cp0_[32] = {};
    uint32_t count_off_ = 0;
    uint64_t compare_cycle_ = UINT64_MAX;
    TlbEntry tlb_[32];

    // Derived from Status/EntryHi at every run-loop boundary.
    int mode_ = kKernel;
    uint32_t akey_ = 0;
    bool allow64_ = true, cp0ok_ = true;

    SoftTabs* tabs_;  // [4] modes
    std::vector<DPage*> pages_;

    // Pending exception, filled by whoever detects it.
    int exc_code_ = 0, exc_ce_ = 0;
    bool exc_badva_ = false, exc_tlb_ = false, exc_refill_ = false;
    uint32_t exc_va_ = 0;
    int nested_ = 0;

    // A run ended between a branch and its delay slot (pc is the slot).
    bool in_ds_ = false;
    uint32_t ds_resume_pc_ = 0, ds_target_ = 0;

    int stop_req_ = -1;
    bool need_bnd_ = false;
    // Run-loop state the handlers rarely need.
    uint64_t end_ = 0;     // cycle at which the current stretch ends
    uint32_t vbase_ = 0;   // virtual base of the page being run
    uint64_t insns_ = 0;
    const SoftTabs* cur_tabs_ = nullptr;
    uint32_t cur_akey_ = 0;

    // Tracing (see core/trace.h); the flags keep the hot paths free of it.
    Trace* trace_ = nullptr;
    bool tr_exc_ = false, tr_tlb_ = false, tr_insn_ = false, tr_irqoff_ = false;
    // --trace irqoff: the stretch of instructions under way in which the
    // core takes no interrupt (Status IE clear, or EXL or ERL set), where
    // it began, and the longest so far.
    static constexpr uint32_t kFromStart = 0xFFFFFFFFu;  // began before the trace did
    bool irqoff_ = true;
    uint64_t irqoff_from_ = 0, irqoff_longest_ = 0;
    uint32_t irqoff_pc_ = kFromStart;
    uint64_t exec_start_ = 0;  // clock.now when the current exec() began
    bool in_exec_ = false;
    uint32_t access_pc_ = 0;   // pc of the instruction in a device access
    uint64_t insn_at(uint64_t now) const { return insns_ + (in_exec_ ? now - exec_start_ : 0); }
    void trace_insn(uint64_t now, uint32_t pc);
    // Inside the traced window: trace the instruction at pc and run it alone.
    // Before it: end the stretch where the window opens.
    uint64_t insn_window(uint64_t now, uint32_t pc) {
        const TraceOptions& o = trace_->options();
        const uint64_t n = insn_at(now);
        if (n < o.insn_from) return now + (o.insn_from - n);
        if (n - o.insn_from >= o.insn_count) return UINT64_MAX;
        trace_insn(now, pc);
        return now + 1;
    }
    void trace_tlb(uint64_t now, const char* what, int index);

    // Breakpoints. Those in kseg0/kseg1 (a fixed mapping) are patched into
    // the decoded ops: a bkpt op stops the run at its address and otherwise
    // runs the op it replaced, so the code runs at full speed. Those in
    // mapped segments are checked before every instruction outside
    // kseg0/kseg1 (bps_slow_).
    std::vector<uint32_t> bps_, bps_slow_;
    std::vector<uint32_t> bp_pas_;                           // physical words of the patched ones
    std::vector<std::pair<Op*, const void*>> bp_patches_;    // bkpt op -> handler it replaced
    bool bp_resume_ = false;
    bool bp_fixed_ = false;  // a stretch with mapped-segment breakpoints set, in kseg0/kseg1
    struct Watch {
        uint32_t va, len;
        unsigned kinds;
    };
    std::vector<Watch> watches_;
    Cpu::WatchHit watch_hit_{};
    bool watch_hit_valid_ = false;
    uint32_t bp_resume_pc_ = 0;
    static bool fixed_map(uint32_t va) { return va >= 0x80000000u && va < 0xC0000000u; }
    bool is_bp(uint32_t va) const { return std::find(bps_.begin(), bps_.end(), va) != bps_.end(); }
    // Puts a bkpt op over the decoded op (undecoded ones get it at decode).
    void patch_bp(Op* o) {
        if (o->h == lab_n_[K_decode_me] || o->h == lab_n_[K_bkpt]) return;
        const bool head = o->h == lab_jit_;
        auto it = std::find_if(bp_patches_.begin(), bp_patches_.end(), [&](const auto& pr) { return pr.first == o; });
        if (it != bp_patches_.end())
            it->second = o->h;
        else
            bp_patches_.push_back({o, o->h});
        o->h = lab_n_[K_bkpt];
        if (head) head_changed(op_pa(o));
    }
    const void* bp_original(const Op* o) const {
        for (const auto& pr : bp_patches_)
            if (pr.first == o) return pr.second;
        return lab_n_[K_decode_me];  // (not reached: every bkpt op is listed)
    }
    static uint32_t op_pa(const Op* o) {
        const auto* p = reinterpret_cast<const DPage*>(reinterpret_cast<uintptr_t>(o) & ~uintptr_t(kPageAlign - 1));
        return p->pa + uint32_t(o - p->ops) * 4;
    }
    Op* op_at(uint32_t pa) {
        if (pa >= ram_size_ || (pa & 3)) return nullptr;
        return &page_for(pa >> 12)->ops[(pa & 0xFFF) >> 2];
    }
    void apply_bps() {
        if (!lab_n_) return;  // before the first run: decode patches them
        for (uint32_t pa : bp_pas_)
            if (Op* o = op_at(pa)) patch_bp(o);
    }
    void add_bp(uint32_t va) {
        if (is_bp(va)) return;
        bps_.push_back(va);
        if (!fixed_map(va)) {
            bps_slow_.push_back(va);
            if (jit_on_) set_jit(true);  // held
            return;
        }
        bp_pas_.push_back(va & 0x1FFFFFFF);
        apply_bps();
        // No translated run may go past a breakpoint.
        const uint32_t pa = va & 0x1FFFFFFF;
        if (pa < ram_size_ && pages_[pa >> 12])
            drop_runs(pages_[pa >> 12], int((pa & 0xFFF) >> 2), int((pa & 0xFFF) >> 2));
    }
    void remove_bp(uint32_t va) {
        if (!is_bp(va)) return;
        bps_.erase(std::remove(bps_.begin(), bps_.end(), va), bps_.end());
        bps_slow_.erase(std::remove(bps_slow_.begin(), bps_slow_.end(), va), bps_slow_.end());
        if (bps_slow_.empty() && jit_held_) set_jit(true);
        if (!fixed_map(va)) return;
        const uint32_t pa = va & 0x1FFFFFFF;
        // The kseg0 and kseg1 aliases share the patch.
        const bool still = std::any_of(bps_.begin(), bps_.end(),
                                       [&](uint32_t b) { return fixed_map(b) && (b & 0x1FFFFFFF) == pa; });
        bp_pas_.erase(std::find(bp_pas_.begin(), bp_pas_.end(), pa));
        if (still || !lab_n_) return;
        Op* o = op_at(pa);
        for (auto it = bp_patches_.begin(); it != bp_patches_.end(); ++it) {
            if (it->first != o) continue;
            if (o->h == lab_n_[K_bkpt]) o->h = it->second;
            if (o->h == lab_jit_) head_changed(pa);
            bp_patches_.erase(it);
            break;
        }
    }

    const void* const* lab_n_ = nullptr;
    const void* const* lab_d_ = nullptr;
    const void* lab_fixed_[3] = {};
    const void* lab_jit_ = nullptr;
    const void* lab_warm_ = nullptr;

    // ---- translated runs ----
    std::unique_ptr<Jit> jit_;
    JitEnter jit_enter_ = nullptr;  // jit_->enter()
    bool jit_on_ = false;
    size_t jit_buffer_ = size_t(32) << 20;
    uint8_t jit_warm_ = kJitWarm;
    uint64_t jit_runs_ = 0, jit_resets_ = 0;
    static bool jit_kind(int id, JitKind& k, bool& local);
    // The handler a word's op had before it became a run's head (a
    // breakpoint may sit on top).
    const void* head_handler(const Op* o) const {
        return o->h == lab_n_[K_bkpt] ? bp_original(o) : o->h;
    }
    // The run exits going to a word (linked to the run there or not), in
    // lists from DPage::sites_in.
    std::vector<uint32_t> site_next_;
    void add_site(uint32_t id) {
        const uint32_t key = jit_->site(id).key;
        site_next_.resize(id + 1, kNoSite);
        if (key >= ram_size_) return;  // never linked
        DPage* p = page_for(key >> 12);
        if (p->sites_in.empty()) p->sites_in.assign(1024, kNoSite);
        uint32_t& first = p->sites_in[(key & 0xFFF) >> 2];
        site_next_[id] = first;
        first = id;
    }
    // The op at word i of p is no longer what its exits were linked to (or
    // may now be a run's head): they go back to asking.
    void rearm(const DPage* p, uint32_t i) {
        if (p->sites_in.empty()) return;
        for (uint32_t id = p->sites_in[i]; id != kNoSite; id = site_next_[id]) jit_->arm(id);
    }
    // Whether word i of p is a run's head changed (or what breakpoint
    // covers it): what translated code looks up follows, and the exits to
    // it ask again.
    void head_changed(DPage* p, uint32_t i) {
        const JitHead& h = p->heads[i];
        const uint64_t was = p->entry[i];
        p->entry[i] = p->ops[i].h == lab_jit_ ? jit_entry(h.fn, h.n, h.need) : 0;
        if (was && was != p->entry[i]) jit_->forget_guesses();
        rearm(p, i);
    }
    void head_changed(uint32_t pa) { head_changed(pages_[pa >> 12], (pa & 0xFFF) >> 2); }
    // An exit of a run asked to go straight to the run at its word (through
    // the entry that looks at the mode when that run needs more of it).
    void link_site(uint32_t id) {
        const Jit::Site st = jit_->site(id);
        DPage* p = st.key < ram_size_ ? pages_[st.key >> 12] : nullptr;
        const uint32_t i = (st.key & 0xFFF) >> 2;
        if (p && p->ops[i].h == lab_jit_)
            jit_->link(id, p->heads[i].fn, p->heads[i].n, p, p->heads[i].need & ~st.need);
        else
            jit_->unlink(id);
    }
    // Drops the runs covering words first..last of p.
    void drop_runs(DPage* p, int first, int last) {
        if (!lab_jit_) return;
        for (int s = std::max(0, first - kJitMaxRun + 1); s <= last && s < 1024; ++s)
            if (head_handler(&p->ops[s]) == lab_jit_ && s + p->heads[s].n > first) {
                p->ops[s].h = lab_n_[K_decode_me];
                head_changed(p, uint32_t(s));
            }
    }
    void drop_all_runs() {
        for (DPage* p : pages_) {
            if (!p) continue;
            if (p->code) {
                drop_runs(p, 0, 1023);
                for (Op& o : p->ops)
                    if (o.h == lab_warm_) o.h = lab_n_[K_decode_me];
            }
            p->sites_in.clear();
        }
        site_next_.clear();
        if (jit_) {
            jit_->reset();
            jit_enter_ = jit_->enter();
        }
    }
    // Mapped-segment breakpoints are looked for before every instruction
    // outside kseg0/kseg1, which translated code does not do: while one is
    // set the translator is held (jit_held_) and the interpreter runs.
    bool jit_held_ = false;
    void set_jit(bool on) {
        jit_held_ = on && !bps_slow_.empty() && Jit::available();
        if (jit_held_) on = false;
        if (on && !jit_ && Jit::available()) {
            const auto base = reinterpret_cast<const char*>(c.gpr);
            jit_.reset(new Jit(reinterpret_cast<const char*>(&c.hi) - base,
                               reinterpret_cast<const char*>(&c.lo) - base, kSoftMask,
                               uint32_t(sizeof(SoftEnt) << kSoftBits),
                               JitLayout{uint32_t(offsetof(DPage, entry))},
                               cp0_, &end_, &count_off_, jit_buffer_));
        }
        if (jit_) jit_enter_ = jit_->enter();
        if (jit_on_ && !on) drop_all_runs();
        jit_on_ = on && jit_;
    }
    // The word at idx of p, decoded into o: make it the head of a
    // translated run when the straight code from it is long enough.
    void try_run(DPage* p, uint32_t idx, int id, Op& o);
    // The word at idx of p was just decoded into o: can it start a run?
    // Then it is warm.
    void warm(DPage* p, uint32_t idx, int id, Op& o) {
        JitKind k;
        bool local;
        if (!jit_kind(id, k, local) || (k == JitKind::Mtc0Status && o.rd != kStatus)) return;
        p->heads[idx].orig = o.h;
        p->heads[idx].heat = 0;
        o.h = lab_warm_;
    }

    Impl(Cpu& cpu, Bus& b, Clock& clk)
        : c(cpu), bus(b), clock(clk), ram_(b.ram()), ram_size_(b.ram_size()) {
        tabs_ = new SoftTabs[4];
        pages_.assign(ram_size_ >> 12, nullptr);
        flush_all();
        bus.set_ram_watcher(this);
    }
    ~Impl() override {
        bus.set_ram_watcher(nullptr);
        for (DPage* p : pages_) {
            if (!p) continue;
            p->~DPage();
            std::free(p);
        }
        delete[] tabs_;
    }

    // ---- soft TLB ----
    void flush_all() {
        for (int m = 0; m < 4; ++m) {
            for (auto& e : tabs_[m].r) e.tag = kSoftEmpty;
            for (auto& e : tabs_[m].w) e.tag = kSoftEmpty;
            for (auto& e : tabs_[m].x) e.tag = kSoftEmpty;
        }
    }
    void flush_writes() {
        for (int m = 0; m < 4; ++m)
            for (auto& e : tabs_[m].w) e.tag = kSoftEmpty;
    }
    void flush_vpage(uint32_t vp) {
        const uint32_t i = (vp >> 12) & kSoftMask;
        for (int m = 0; m < 4; ++m) {
            SoftEnt* t[3] = {&tabs_[m].r[i], &tabs_[m].w[i], &tabs_[m].x[i]};
            for (SoftEnt* e : t)
                if (e->tag != kSoftEmpty && (e->tag & ~0xFFFu) == vp) e->tag = kSoftEmpty;
        }
    }
    void flush_tlb_range(const TlbEntry& e) {
        // Entries parked in kseg0/kseg1 never translate anything.
        if (e.vpn2 >= 0x80000000u && e.vpn2 < 0xC0000000u) return;
        // A pair spans at most 512 KB (128 soft-TLB pages).
        const uint32_t size = (e.mask | 0x7FF) + 1;
        const uint32_t start = e.vpn2 & ~0xFFFu;
        const uint32_t n = size <= 0x1000 ? 1 : size >> 12;
        for (uint32_t k = 0; k < n; ++k) flush_vpage(start + (k << 12));
    }
    void fill(SoftEnt* tab, uint32_t va, uint32_t pa) { fill_host(tab, va, ram_ + (pa & ~0xFFFu)); }
    void fill_host(SoftEnt* tab, uint32_t va, uint8_t* page) {
        SoftEnt& e = tab[(va >> 12) & kSoftMask];
        e.tag = (va & ~0xFFFu) | akey_;
        e.add = uintptr_t(page) - uintptr_t(va & ~0xFFFu);
    }

    // ---- decoded pages ----
    DPage* page_for(uint32_t ppn) {
        DPage*& p = pages_[ppn];
        if (!p) {
            // 64 KB alignment lets the interpreter find the page from any op.
            void* mem = std::aligned_alloc(kPageAlign, (sizeof(DPage) + kPageAlign - 1) & ~(kPageAlign - 1));
            if (!mem) throw std::bad_alloc();
            p = new (mem) DPage;
            p->pa = ppn << 12;
            for (int i = 0; i < 1024; ++i) {
                p->ops[i].h = lab_n_[K_decode_me];
                p->ops[kDsBase + i].h = lab_d_[K_decode_me];
            }
            p->ops[kPageEnd].h = lab_fixed_[0];
            p->ops[kPageEnd2].h = lab_fixed_[1];
            p->ops[kCrossDs].h = lab_fixed_[2];
        }
        return p;
    }
    void promote(DPage* p) {
        p->code = true;
        p->writes = 0;
        flush_writes();
    }
    void demote(DPage* p) {
        for (uint32_t i = 0; i < 1024; ++i) {
            const bool head = p->ops[i].h == lab_jit_;
            p->ops[i].h = lab_n_[K_decode_me];
            p->ops[kDsBase + i].h = lab_d_[K_decode_me];
            if (head) head_changed(p, i);
        }
        p->code = false;
        p->writes = 0;
    }
    // RAM under decoded code changed: re-decode those words when next run.
    // A page written often is handed back to the fast write path.
    void code_written(DPage* p, uint32_t pa, uint32_t len) {
        if (len >= 1024 || ++p->writes > 64) {
            demote(p);
            return;
        }
        const uint32_t first = (pa & 0xFFF) >> 2, last = ((pa & 0xFFF) + len - 1) >> 2;
        for (uint32_t i = first; i <= last && i < 1024; ++i) {
            const bool head = p->ops[i].h == lab_jit_;
            p->ops[i].h = lab_n_[K_decode_me];
            p->ops[kDsBase + i].h = lab_d_[K_decode_me];
            if (head) head_changed(p, i);
        }
        drop_runs(p, int(first), int(last));
    }
    void ram_written(uint32_t pa, uint32_t len) override {
        if (!len || pa >= ram_size_) return;
        if (len > ram_size_ - pa) len = ram_size_ - pa;
        uint32_t end = pa + len;
        while (pa < end) {
            uint32_t pend = std::min(end, (pa & ~0xFFFu) + 0x1000);
            DPage* p = pages_[pa >> 12];
            if (p && p->code) code_written(p, pa, pend - pa);
            pa = pend;
        }
    }

    int decode(uint32_t w, uint32_t idx, Op& o);
    // Short loops the branch at their end may run many turns at once.
    static constexpr int kLoopMax = 16;  // words in a turn, branch and slot included
    int loop_kind(const DPage* p, uint32_t idx, int id, Op& o);
    bool loop_step(int id, const Op& o, uint64_t* x, const SoftEnt* rtab, uint32_t akey) const;
    bool stationary(const DPage* p, uint32_t br, int32_t back, const SoftEnt* rtab, uint32_t akey);

    // ---- exceptions ----
    void set_exc(int code, int ce = 0) {
        exc_code_ = code;
        exc_ce_ = ce;
        exc_badva_ = exc_tlb_ = exc_refill_ = false;
    }
    void addr_exc(int code, uint32_t va) {
        set_exc(code);
        exc_badva_ = true;
        exc_va_ = va;
    }
    void tlb_exc(int code, uint32_t va, bool refill) {
        addr_exc(code, va);
        exc_tlb_ = true;
        exc_refill_ = refill;
    }
    uint32_t take_exception(uint32_t epc, bool bd, uint64_t now);
    // After a change of Status at pc: the end of a stretch with interrupts
    // off is reported when it is the longest yet, or with irqoff=MIN when
    // it is at least MIN instructions long.
    void irq_edge(uint64_t now, uint32_t pc) {
        const bool off = (cp0_[kStatus] & (kStIE | kStEXL | kStERL)) != kStIE;
        if (off == irqoff_) return;
        irqoff_ = off;
        const uint64_t at = insn_at(now);
        if (off) {
            irqoff_from_ = at;
            irqoff_pc_ = pc;
            return;
        }
        const uint64_t n = at - irqoff_from_, min = trace_->options().irqoff_min;
        if (min ? n >= min : n > irqoff_longest_) {
            char from[16] = "the start";
            if (irqoff_pc_ != kFromStart) std::snprintf(from, sizeof from, "0x%08x", irqoff_pc_);
            trace_->line(at, "irqoff %llu instructions from %s (instruction %llu) to 0x%08x%s",
                         (unsigned long long)n, from, (unsigned long long)irqoff_from_, pc,
                         n > irqoff_longest_ ? ", the longest yet" : "");
        }
        if (n > irqoff_longest_) irqoff_longest_ = n;
    }
    uint32_t do_eret() {
        uint32_t& st = cp0_[kStatus];
        nested_ = 0;
        if (st & kStERL) {
            st &= ~kStERL;
            return cp0_[kErrorEPC];
        }
        st &= ~kStEXL;
        return cp0_[kEPC];
    }

    // ---- translation ----
    bool tlb_translate(uint32_t va, int acc, uint32_t& pa, bool& big, bool probe_only) {
        const uint8_t asid = uint8_t(cp0_[kEntryHi]);
        for (const TlbEntry& e : tlb_) {
            if ((va & e.cmp) != e.vpn2 || !(e.g || e.asid == asid)) continue;
            const uint32_t lo = (va & e.sel) ? e.lo1 : e.lo0;
            if (!(lo & 2)) {
                if (!probe_only) tlb_exc(acc == kStore ? kExcTLBS : kExcTLBL, va, false);
                return false;
            }
            if (acc == kStore && !(lo & 4)) {
                if (!probe_only) tlb_exc(kExcMod, va, false);
                return false;
            }
            const uint32_t off = e.sel - 1;
            pa = (uint32_t(((lo >> 6) & 0x7FFFFF) << 10) & ~off) | (va & off);
            big = e.sel >= 0x1000;
            return true;
        }
        if (!probe_only) tlb_exc(acc == kStore ? kExcTLBS : kExcTLBL, va, true);
        return false;
    }
    bool translate(uint32_t va, int acc, uint32_t& pa, bool& big) {
        big = true;
        if (va < 0x80000000u) {
            if (mode_ == kKernelErl) {
                pa = va;
                return true;
            }
            return tlb_translate(va, acc, pa, big, false);
        }
        if (mode_ == kUser || (mode_ == kSuper && (va < 0xC0000000u || va >= 0xE0000000u))) {
            addr_exc(acc == kStore ? kExcAdES : kExcAdEL, va);
            return false;
        }
        if (va < 0xC0000000u) {
            pa = va & 0x1FFFFFFF;
            return true;
        }
        return tlb_translate(va, acc, pa, big, false);
    }

    // A data access through a slow path. True when its page holds a watched
    // range (it must then stay out of the soft TLB); a hit stops the run
    // right after this instruction.
    bool watched(uint32_t va, unsigned size, unsigned kind) {
        bool page = false;
        for (const Watch& w : watches_) {
            const uint64_t ws = w.va, we = ws + w.len, pg = va & ~0xFFFu;
            if (ws < pg + 0x1000 && we > pg) page = true;
            if ((w.kinds & kind) && ws < uint64_t(va) + size && we > va && !watch_hit_valid_) {
                watch_hit_ = {std::max(va, w.va), kind, w.kinds};
                watch_hit_valid_ = true;
                stop_req_ = int(Stop::Break);
                need_bnd_ = true;
            }
        }
        return page;
    }

    // ---- slow paths: 0 done, 1 exception pending, 2 fault ----
    int fault(const char* what, uint32_t va, uint32_t pa, uint32_t pc) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "bus error: %s physical 0x%08" PRIx32 " (virtual 0x%08" PRIx32
                      ") at pc 0x%08" PRIx32 ": no device there",
                      what, pa, va, pc);
        c.fault_msg_ = buf;
        return 2;
    }
    // The run loop needs a boundary after a device access only when it moved
    // an event into the current stretch, changed an interrupt line (set_irq)
    // or asked the core to return.
    void after_device() {
        if (clock.next_deadline() < end_ || c.yield_.load(std::memory_order_relaxed)) need_bnd_ = true;
    }
    int dev_read(uint32_t va, uint32_t pa, unsigned size, uint64_t& out, uint32_t pc, uint64_t now) {
        clock.now = now;
        access_pc_ = pc;
        uint32_t v = 0, v2 = 0;
        bool ok = size == 8 ? bus.read(pa, 4, v) && bus.read(pa + 4, 4, v2) : bus.read(pa, size, v);
        after_device();
        if (!ok) {
            if (c.bus_error_raises) {
                set_exc(kExcDBE);
                return 1;
            }
            return fault("data read of", va, pa, pc);
        }
        out = size == 8 ? (uint64_t(v2) << 32 | v) : v;
        return 0;
    }
    int dev_write(uint32_t va, uint32_t pa, unsigned size, uint64_t v, uint32_t pc, uint64_t now) {
        clock.now = now;
        access_pc_ = pc;
        bool ok = size == 8 ? bus.write(pa, 4, uint32_t(v)) && bus.write(pa + 4, 4, uint32_t(v >> 32))
                            : bus.write(pa, size, uint32_t(v));
        after_device();
        if (!ok) {
            if (c.bus_error_raises) {
                set_exc(kExcDBE);
                return 1;
            }
            return fault("data write to", va, pa, pc);
        }
        return 0;
    }
    int load_slow(uint32_t va, unsigned size, uint64_t& out, uint32_t pc, uint64_t now) {
        if (va & (size - 1)) {
            addr_exc(kExcAdEL, va);
            return 1;
        }
        uint32_t pa;
        bool big;
        if (!translate(va, kLoad, pa, big)) return 1;
        if (!watches_.empty() && watched(va, size, Cpu::kWatchRead)) big = false;
        if (pa < ram_size_) {
            uint64_t v = 0;
            std::memcpy(&v, ram_ + pa, size);
            out = v;
            if (big) fill(tabs_[mode_].r, va, pa);
            return 0;
        }
        const int s = dev_read(va, pa, size, out, pc, now);
        // Display memory and the like are reached as RAM from then on.
        if (!s && big)
            if (uint8_t* h = bus.plain_page(pa)) fill_host(tabs_[mode_].r, va, h);
        return s;
    }
    void ram_store(uint32_t va, uint32_t pa, bool big, const void* src, unsigned size) {
        std::memcpy(ram_ + pa, src, size);
        DPage* p = pages_[pa >> 12];
        if (p && p->code)
            code_written(p, pa, size);
        else if (big)
            fill(tabs_[mode_].w, va, pa);
    }
    int store_slow(uint32_t va, unsigned size, uint64_t v, uint32_t pc, uint64_t now) {
        if (va & (size - 1)) {
            addr_exc(kExcAdES, va);
            return 1;
        }
        uint32_t pa;
        bool big;
        if (!translate(va, kStore, pa, big)) return 1;
        if (!watches_.empty() && watched(va, size, Cpu::kWatchWrite)) big = false;
        if (pa < ram_size_) {
            ram_store(va, pa, big, &v, size);
            return 0;
        }
        const int s = dev_write(va, pa, size, v, pc, now);
        if (!s && big)
            if (uint8_t* h = bus.plain_page(pa)) fill_host(tabs_[mode_].w, va, h);
        return s;
    }
    // lwl/lwr/ldl/ldr: the aligned unit holding va, no alignment check.
    int load_part_slow(uint32_t va, unsigned size, uint64_t& out, uint32_t pc, uint64_t now) {
        uint32_t pa;
        bool big;
        if (!translate(va, kLoad, pa, big)) return 1;
        pa &= ~(size - 1);
        if (!watches_.empty() && watched(va & ~(size - 1), size, Cpu::kWatchRead)) big = false;
        if (pa < ram_size_) {
            uint64_t v = 0;
            std::memcpy(&v, ram_ + pa, size);
            out = v;
            if (big) fill(tabs_[mode_].r, va, pa);
            return 0;
        }
        return dev_read(va, pa, size, out, pc, now);
    }
    // swl/swr/sdl/sdr: merge val under mask into the aligned unit holding va.
    int rmw_slow(uint32_t va, unsigned size, uint64_t val, uint64_t mask, uint32_t pc, uint64_t now) {
        uint32_t pa;
        bool big;
        if (!translate(va, kStore, pa, big)) return 1;
        pa &= ~(size - 1);
        const uint32_t al = va & ~(size - 1);
        if (!watches_.empty() && watched(al, size, Cpu::kWatchWrite)) big = false;
        uint64_t old = 0;
        if (pa < ram_size_) {
            std::memcpy(&old, ram_ + pa, size);
            uint64_t nv = (old & ~mask) | (val & mask);
            ram_store(al, pa, big, &nv, size);
            return 0;
        }
        int s = dev_read(al, pa, size, old, pc, now);
        if (s) return s;
        return dev_write(al, pa, size, (old & ~mask) | (val & mask), pc, now);
    }
    // Finds the decoded page for an instruction address; off is the word's
    // offset in that 4 KB frame. Code on a 1 KB page sets fetch_small_: the
    // frame then holds words of unrelated virtual pages, so the run loop
    // goes through translation for every instruction there.
    bool fetch_small_ = false;
    int fetch_page(uint32_t pc, DPage*& out, uint32_t& off) {
        if (pc & 3) {
            addr_exc(kExcAdEL, pc);
            return 1;
        }
        uint32_t pa;
        bool big;
        if (!translate(pc, kFetch, pa, big)) return 1;
        if (pa >= ram_size_) {
            if (c.bus_error_raises) {
                set_exc(kExcIBE);
                return 1;
            }
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "instruction fetch from physical 0x%08" PRIx32 " (virtual 0x%08" PRIx32
                          "): not RAM",
                          pa, pc);
            c.fault_msg_ = buf;
            return 2;
        }
        out = page_for(pa >> 12);
        off = pa & 0xFFF;
        fetch_small_ = !big;
        if (big) {
            SoftEnt& e = tabs_[mode_].x[(pc >> 12) & kSoftMask];
            e.tag = (pc & ~0xFFFu) | akey_;
            e.add = uintptr_t(out);
        }
        return 0;
    }

    // ---- CP0 ----
    uint32_t count(uint64_t now) const { return count_off_ + uint32_t(now >> 1); }
    void recompute_compare(uint64_t now) {
        const uint32_t d = cp0_[kCompare] - count(now);
        const uint64_t dd = d ? d : (1ull << 32);
        compare_cycle_ = ((now >> 1) + dd) << 1;
    }
    uint32_t cp0_read(int reg, uint64_t now) const {
        switch (reg) {
        case kCount: return count(now);
        default: return cp0_[reg];
        }
    }
    // MTC0: true when the run loop must look around before the next
    // instruction (the timer moved, the mode or the ASID changed, an
    // interrupt may be taken now).
    bool mtc0(int reg, uint32_t v, uint64_t now) {
        const uint32_t st = cp0_[kStatus], hi = cp0_[kEntryHi];
        cp0_write(reg, v, now);
        switch (reg) {
        case kStatus: return ((st ^ cp0_[kStatus]) & kJitModeBits) || irq_ready();
        case kEntryHi: return ((hi ^ cp0_[kEntryHi]) & 0xFF) != 0;
        case kCount:
        case kCompare:
        case kCause: return true;
        default: return false;
        }
    }
    void cp0_write(int reg, uint32_t v, uint64_t now) {
        switch (reg) {
        case kIndex: cp0_[kIndex] = v & 31; break;
        case kEntryLo0:
        case kEntryLo1: cp0_[reg] = v & 0x1FFFFFFF; break;
        case kContext: cp0_[kContext] = (cp0_[kContext] & 0x01FFFFFF) | (v & 0xFE000000); break;
        case kPageMask: cp0_[kPageMask] = v & kPageMaskBits; break;
        case kWired:
            cp0_[kWired] = v & 31;
            cp0_[kRandom] = 31;
            break;
        case kCount:
            count_off_ = v - uint32_t(now >> 1);
            recompute_compare(now);
            break;
        case kEntryHi: cp0_[kEntryHi] = v & 0xFFFFF8FF; break;
        case kCompare:
            cp0_[kCompare] = v;
            cp0_[kCause] &= ~0x8000u;
            recompute_compare(now);
            break;
        case kStatus: cp0_[kStatus] = v; break;
        case kCause: cp0_[kCause] = (cp0_[kCause] & ~0x300u) | (v & 0x300); break;
        case kConfig: cp0_[kConfig] = (cp0_[kConfig] & ~7u) | (v & 7); break;
        case kEPC:
        case kLLAddr:
        case kWatchLo:
        case kWatchHi:
        case kTagLo:
        case kTagHi:
        case kErrorEPC: cp0_[reg] = v; break;
        default: break;  // read-only or absent
        }
    }
    uint32_t next_random() {
        const uint32_t r = cp0_[kRandom];
        cp0_[kRandom] = (r <= cp0_[kWired] || r > 31) ? 31 : r - 1;
        return r > 31 ? 31 : r;
    }
    // The VR4121's page sizes: 1 KB (mask 0), 4 KB, 16 KB, 64 KB and 256 KB
    // (masks 0x1800, 0x7800, 0x1F800, 0x7F800). Other patterns are
    // undefined there; they take the smallest size covering their top bit.
    static uint32_t page_mask(uint32_t pm) {
        const uint32_t m = (pm & kPageMaskBits) >> 11;
        if (!m) return 0;
        const int group = (31 - __builtin_clz(m)) >> 1;
        return ((4u << (2 * group)) - 1) << 11;
    }
    void tlb_write(uint32_t i) {
        TlbEntry& e = tlb_[i & 31];
        flush_tlb_range(e);
        e.mask = page_mask(cp0_[kPageMask]);
        e.cmp = ~(e.mask | 0x7FF);
        e.sel = ((e.mask | 0x7FF) + 1) >> 1;
        e.vpn2 = cp0_[kEntryHi] & e.cmp;
        e.asid = uint8_t(cp0_[kEntryHi]);
        e.lo0 = cp0_[kEntryLo0] & ~1u;
        e.lo1 = cp0_[kEntryLo1] & ~1u;
        e.g = (cp0_[kEntryLo0] & cp0_[kEntryLo1] & 1) != 0;
        flush_tlb_range(e);
    }
    void tlb_read(uint64_t now) {
        const TlbEntry& e = tlb_[cp0_[kIndex] & 31];
        cp0_[kPageMask] = e.mask;
        cp0_[kEntryHi] = e.vpn2 | e.asid;
        cp0_[kEntryLo0] = e.lo0 | (e.g ? 1 : 0);
        cp0_[kEntryLo1] = e.lo1 | (e.g ? 1 : 0);
        if (tr_tlb_) trace_tlb(now, "read", int(cp0_[kIndex] & 31));
    }
    void tlb_probe(uint64_t now) {
        const uint32_t hi = cp0_[kEntryHi];
        cp0_[kIndex] = 0x80000000u;
        for (int i = 0; i < 32; ++i) {
            const TlbEntry& e = tlb_[i];
            if ((hi & e.cmp) == e.vpn2 && (e.g || e.asid == uint8_t(hi))) {
                cp0_[kIndex] = uint32_t(i);
                break;
            }
        }
        if (tr_tlb_)
            trace_->line(insn_at(now), "tlb probe EntryHi 0x%08x: %s %u", hi,
                         (cp0_[kIndex] >> 31) ? "miss, Index" : "index", cp0_[kIndex] & 31);
    }

    void reload_mode() {
        const uint32_t st = cp0_[kStatus];
        if (st & kStERL)
            mode_ = kKernelErl;
        else if (st & kStEXL)
            mode_ = kKernel;
        else
            mode_ = std::min<int>((st >> 3) & 3, kUser);
        akey_ = (cp0_[kEntryHi] & 0xFF) << 3;
        allow64_ = mode_ == kKernel || mode_ == kKernelErl || (mode_ == kUser && (st & kStUX)) ||
                   (mode_ == kSuper && (st & kStSX));
        cp0ok_ = mode_ == kKernel || mode_ == kKernelErl || (st & kStCU0);
    }
    bool irq_ready() const {
        const uint32_t st = cp0_[kStatus];
        return (st & (kStIE | kStEXL | kStERL)) == kStIE && (cp0_[kCause] & st & 0xFF00);
    }

    void reset() {
        std::memset(cp0_, 0, sizeof cp0_);
        cp0_[kStatus] = kStBEV | kStERL;
        cp0_[kRandom] = 31;
        cp0_[kPRId] = 0x0C60;
        cp0_[kConfig] = (1u << 17) | (4u << 9) | (3u << 6) | 2;
        cp0_[kPageMask] = 0x1800;
        for (TlbEntry& e : tlb_) e = TlbEntry{};
        count_off_ = 0;
        cp0_[kCompare] = 0;
        recompute_compare(clock.now);
        nested_ = 0;
        stop_req_ = -1;
        in_ds_ = false;
        flush_all();
        reload_mode();
    }

    Stop exec(uint64_t until, bool single);
};

uint32_t Cpu::Impl::take_exception(uint32_t epc, bool bd, uint64_t now) {
    uint32_t& st = cp0_[kStatus];
    uint32_t& ca = cp0_[kCause];
    const bool exl = st & kStEXL;
    if (exl) {
        if (++nested_ > 1000 && stop_req_ < 0) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "runaway exceptions: more than 1000 taken without eret (last ExcCode %d "
                          "at 0x%08" PRIx32 ", BadVAddr 0x%08" PRIx32 ")",
                          exc_code_, epc, exc_badva_ ? exc_va_ : cp0_[kBadVAddr]);
            c.fault_msg_ = buf;
            stop_req_ = int(Stop::Fault);
        }
    } else {
        cp0_[kEPC] = epc;
        ca = bd ? (ca | 0x80000000u) : (ca & ~0x80000000u);
    }
    ca = (ca & ~(0x7Cu | 0x30000000u)) | (uint32_t(exc_code_) << 2) | (uint32_t(exc_ce_ & 3) << 28);
    if (exc_badva_) cp0_[kBadVAddr] = exc_va_;
    if (exc_tlb_) {
        const uint32_t va = exc_va_;
        cp0_[kContext] = (cp0_[kContext] & 0xFE000000u) | ((va >> 7) & 0x01FFFFF0u);
        // VPN2 is VA[31:11] whatever PageMask says; tlbp masks it per entry.
        cp0_[kEntryHi] = (va & ~0x7FFu) | (cp0_[kEntryHi] & 0xFF);
    }
    const uint32_t status = st;
    st |= kStEXL;
    ++c.exception_count;
    if (exc_refill_) ++c.tlb_refill_count;
    const uint32_t base = (st & kStBEV) ? 0xBFC00200u : 0x80000000u;
    const uint32_t vector = base + ((exc_refill_ && !exl) ? 0 : 0x180);
    if (tr_exc_) {
        static const char* const names[32] = {
            "Int", "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys", "Bp", "RI", "CpU", "Ov", "Tr",
        };
        const char* name = names[exc_code_ & 31] ? names[exc_code_ & 31] : "?";
        trace_->line(insn_at(now),
                     "exc %s%s at 0x%08x%s: Cause 0x%08x EPC 0x%08x BadVAddr 0x%08x Status 0x%08x -> 0x%08x",
                     name, exc_refill_ ? " refill" : "", epc, bd ? " (delay slot)" : "", ca, cp0_[kEPC],
                     cp0_[kBadVAddr], status, vector);
    }
    if (tr_irqoff_) irq_edge(now, epc);
    return vector;
}

void Cpu::Impl::trace_insn(uint64_t now, uint32_t pc) {
    uint32_t pa, w = 0;
    if (!c.translate_debug(pc, false, pa) || !bus.peek(pa, &w, 4)) {
        trace_->line(insn_at(now), "0x%08x: (not in RAM)", pc);
        return;
    }
    trace_->line(insn_at(now), "0x%08x: %08x  %s", pc, w, disassemble(w, pc).c_str());
}

void Cpu::Impl::trace_tlb(uint64_t now, const char* what, int index) {
    const TlbEntry& e = tlb_[index & 31];
    trace_->line(insn_at(now), "tlb %s %d: EntryHi 0x%08x EntryLo0 0x%08x EntryLo1 0x%08x PageMask 0x%08x",
                 what, index, e.vpn2 | e.asid, e.lo0 | (e.g ? 1 : 0), e.lo1 | (e.g ? 1 : 0), e.mask);
}

int Cpu::Impl::decode(uint32_t w, uint32_t idx, Op& o) {
    const unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const unsigned sa = (w >> 6) & 31, fn = w & 63;
    const int32_t simm = int16_t(w & 0xFFFF);
    const int32_t uimm = int32_t(w & 0xFFFF);
    o.rs = uint8_t(rs);
    o.rt = uint8_t(rt);
    o.rd = uint8_t(rd);
    o.sa = uint8_t(sa);
    o.imm = simm;
    // Branch targets inside this page become op offsets, others virtual
    // offsets from the page base.
    auto br = [&](int local, int far) {
        const int32_t t = int32_t(idx) + 1 + simm;
        if (t >= 0 && t < 1024) {
            o.imm = 1 + simm;
            return local;
        }
        o.imm = t * 4;
        return far;
    };
    auto pure = [&](unsigned dst, int id) { return dst ? id : int(K_nop); };
    switch (op) {
    case 0:
        switch (fn) {
        case 0x00: return pure(rd, K_sll);
        case 0x02: return pure(rd, K_srl);
        case 0x03: return pure(rd, K_sra);
        case 0x04: return pure(rd, K_sllv);
        case 0x06: return pure(rd, K_srlv);
        case 0x07: return pure(rd, K_srav);
        case 0x08: return K_jr;
        case 0x09: return K_jalr;
        case 0x0C: return K_syscall;
        case 0x0D: return K_brk;
        case 0x0F: return K_nop;  // sync
        case 0x10: return pure(rd, K_mfhi);
        case 0x11: return K_mthi;
        case 0x12: return pure(rd, K_mflo);
        case 0x13: return K_mtlo;
        case 0x14: return K_dsllv;
        case 0x16: return K_dsrlv;
        case 0x17: return K_dsrav;
        case 0x18: return K_mult;
        case 0x19: return K_multu;
        case 0x1A: return K_div;
        case 0x1B: return K_divu;
        case 0x1C: return K_dmult;
        case 0x1D: return K_dmultu;
        case 0x1E: return K_ddiv;
        case 0x1F: return K_ddivu;
        case 0x20: return K_add;
        case 0x21: return pure(rd, K_addu);
        case 0x22: return K_sub;
        case 0x23: return pure(rd, K_subu);
        case 0x24: return pure(rd, K_and_);
        case 0x25: return pure(rd, rt == 0 ? K_move : K_or_);
        case 0x26: return pure(rd, K_xor_);
        case 0x27: return pure(rd, K_nor);
        case 0x2A: return pure(rd, K_slt);
        case 0x2B: return pure(rd, K_sltu);
        case 0x2C: return K_dadd;
        case 0x2D: return K_daddu;
        case 0x2E: return K_dsub;
        case 0x2F: return K_dsubu;
        case 0x30: return K_tge;
        case 0x31: return K_tgeu;
        case 0x32: return K_tlt;
        case 0x33: return K_tltu;
        case 0x34: return K_teq;
        case 0x36: return K_tne;
        case 0x38: return K_dsll;
        case 0x3A: return K_dsrl;
        case 0x3B: return K_dsra;
        case 0x3C: return K_dsll32;
        case 0x3E: return K_dsrl32;
        case 0x3F: return K_dsra32;
        default: return K_ri;
        }
    case 1:
        switch (rt) {
        case 0x00: return br(K_bltz_l, K_bltz_f);
        case 0x01: return br(K_bgez_l, K_bgez_f);
        case 0x02: return br(K_bltzl_l, K_bltzl_f);
        case 0x03: return br(K_bgezl_l, K_bgezl_f);
        case 0x08: return K_tgei;
        case 0x09: return K_tgeiu;
        case 0x0A: return K_tlti;
        case 0x0B: return K_tltiu;
        case 0x0C: return K_teqi;
        case 0x0E: return K_tnei;
        case 0x10: return br(K_bltzal_l, K_bltzal_f);
        case 0x11: return br(K_bgezal_l, K_bgezal_f);
        case 0x12: return br(K_bltzall_l, K_bltzall_f);
        case 0x13: return br(K_bgezall_l, K_bgezall_f);
        default: return K_ri;
        }
    case 2:
        o.imm = int32_t((w & 0x03FFFFFF) << 2);
        return (uint32_t(o.imm) & 0xFFF) == idx * 4 ? K_j_self : K_j;  // maybe `j .`
    case 3: o.imm = int32_t((w & 0x03FFFFFF) << 2); return K_jal;
    // A branch to itself the run loop may fast-forward (longer loops are
    // loop_kind's).
    case 4: {
        const int id = br(K_beq_l, K_beq_f);
        if (id == K_beq_l && o.imm == 0) return K_beq_self;
        return id;
    }
    case 5: {
        const int id = br(K_bne_l, K_bne_f);
        if (id == K_bne_l && o.imm == 0) return K_bne_self;
        return id;
    }
    case 6: return br(K_blez_l, K_blez_f);
    case 7: return br(K_bgtz_l, K_bgtz_f);
    case 8: return K_addi;
    case 9: return pure(rt, rs == 0 ? K_li : K_addiu);
    case 10: return pure(rt, K_slti);
    case 11: return pure(rt, K_sltiu);
    case 12: o.imm = uimm; return pure(rt, K_andi);
    case 13: o.imm = uimm; return pure(rt, rs == 0 ? K_li : K_ori);
    case 14: o.imm = uimm; return pure(rt, K_xori);
    case 15: o.imm = int32_t(uint32_t(uimm) << 16); return pure(rt, K_lui);
    case 16:
        if (rs & 0x10) {
            switch (fn) {
            case 0x01: return K_tlbr;
            case 0x02: return K_tlbwi;
            case 0x06: return K_tlbwr;
            case 0x08: return K_tlbp;
            case 0x18: return K_eret;
            case 0x21:  // STANDBY
            case 0x22:  // SUSPEND
                return K_standby;
            case 0x23: return K_hibernate;
            default: return K_cop0_ri;
            }
        }
        switch (rs) {
        case 0: case 1: return K_mfc0;  // dmfc0: the registers are 32-bit here
        case 4: case 5: return K_mtc0;
        default: return K_cop0_ri;
        }
    case 17: o.sa = 1; return K_cpu_unusable;
    case 18: o.sa = 2; return K_cpu_unusable;
    case 19: o.sa = 3; return K_cpu_unusable;
    case 20: return br(K_beql_l, K_beql_f);
    case 21: return br(K_bnel_l, K_bnel_f);
    case 22: return br(K_blezl_l, K_blezl_f);
    case 23: return br(K_bgtzl_l, K_bgtzl_f);
    case 24: return K_daddi;
    case 25: return K_daddiu;
    case 26: return K_ldl;
    case 27: return K_ldr;
    default: break;
    }
    if (rt == 0) {
        // Loads into $0: size in sa, rd bit 0 = 64-bit op, bit 1 = unaligned kind.
        switch (op) {
        case 32: case 36: o.sa = 1; o.rd = 0; return K_ldz;
        case 33: case 37: o.sa = 2; o.rd = 0; return K_ldz;
        case 35: o.sa = 4; o.rd = 0; return K_ldz;
        case 39: o.sa = 4; o.rd = 1; return K_ldz;
        case 55: o.sa = 8; o.rd = 1; return K_ldz;
        case 34: case 38: o.sa = 4; o.rd = 2; return K_ldz;
        default: break;
        }
    }
    switch (op) {
    case 32: return K_lb;
    case 33: return K_lh;
    case 34: return K_lwl;
    case 35: return K_lw;
    case 36: return K_lbu;
    case 37: return K_lhu;
    case 38: return K_lwr;
    case 39: return K_lwu;
    case 40: return K_sb;
    case 41: return K_sh;
    case 42: return K_swl;
    case 43: return K_sw;
    case 44: return K_sdl;
    case 45: return K_sdr;
    case 46: return K_swr;
    case 47: return K_cache;
    case 49: case 53: case 57: case 61: o.sa = 1; return K_cpu_unusable;  // lwc1 ldc1 swc1 sdc1
    case 50: case 54: case 58: case 62: o.sa = 2; return K_cpu_unusable;
    case 55: return K_ld;
    case 63: return K_sd;
    default: return K_ri;  // ll, sc, lld, scd, jalx, mips16, the rest
    }
}

// The register an instruction a loop may hold writes (0 for none), or -1
// when it may do more than write a register from registers and RAM.
static int loop_dst(int id, const Op& o) {
    switch (id) {
    case K_nop: return 0;
    case K_sll: case K_srl: case K_sra: case K_sllv: case K_srlv: case K_srav: case K_mfhi:
    case K_mflo: case K_addu: case K_subu: case K_and_: case K_or_: case K_xor_: case K_nor:
    case K_move: case K_slt: case K_sltu: return o.rd;
    case K_addiu: case K_li: case K_slti: case K_sltiu: case K_andi: case K_ori: case K_xori:
    case K_lui: case K_lb: case K_lbu: case K_lh: case K_lhu: case K_lw: return o.rt;
    default: return -1;
    }
}

// A local branch back at most kLoopMax words, whose turn (the branch, its
// delay slot and the words from its target) holds only register arithmetic
// and loads, may be a wait on RAM that no turn changes: it gets the loop
// kind, which checks that at run time (stationary) and is never translated.
// A register that steps by itself (a counter, a pointer walked, written
// nowhere else in the turn) can never come back to its value: no loop.
int Cpu::Impl::loop_kind(const DPage* p, uint32_t idx, int id, Op& o) {
    int loop;
    switch (id) {
    case K_beq_l: loop = K_beq_loop; break;
    case K_bne_l: loop = K_bne_loop; break;
    case K_blez_l: loop = K_blez_loop; break;
    case K_bgtz_l: loop = K_bgtz_loop; break;
    case K_bltz_l: loop = K_bltz_loop; break;
    case K_bgez_l: loop = K_bgez_loop; break;
    default: return id;
    }
    if (o.imm > -1 || o.imm < 2 - kLoopMax || idx + 1 >= 1024) return id;
    uint8_t writes[32] = {}, steps[32] = {};
    for (uint32_t i = idx + uint32_t(o.imm); i <= idx + 1; ++i) {
        if (i == idx) continue;
        uint32_t w;
        std::memcpy(&w, ram_ + p->pa + i * 4, 4);
        Op b;
        const int bid = decode(w, i, b);
        const int d = loop_dst(bid, b);
        if (d < 0) return id;
        ++writes[d];
        const bool load = bid == K_lb || bid == K_lbu || bid == K_lh || bid == K_lhu || bid == K_lw;
        if (b.rs == d && ((bid == K_addiu && b.imm) || load)) steps[d] = 1;
    }
    for (int d = 1; d < 32; ++d)
        if (writes[d] == 1 && steps[d]) return id;
    o.sa = o.rd = 0;  // the branch's turns before its next check, and its failed checks
    return loop;
}

// One instruction of a loop's turn on the registers x, as its handler runs
// it; false for one it cannot run without acting outside them (anything but
// register arithmetic, a load the soft TLB does not serve).
bool Cpu::Impl::loop_step(int id, const Op& o, uint64_t* x, const SoftEnt* rtab, uint32_t akey) const {
    const int d = loop_dst(id, o);
    if (d <= 0) return d == 0;
    const uint64_t s = x[o.rs], t = x[o.rt], imm = uint64_t(int64_t(o.imm));
    uint64_t v;
    switch (id) {
    case K_sll: v = sx32(uint32_t(t) << o.sa); break;
    case K_srl: v = sx32(uint32_t(t) >> o.sa); break;
    case K_sra: v = sx32(uint32_t(int32_t(t) >> o.sa)); break;
    case K_sllv: v = sx32(uint32_t(t) << (s & 31)); break;
    case K_srlv: v = sx32(uint32_t(t) >> (s & 31)); break;
    case K_srav: v = sx32(uint32_t(int32_t(t) >> (s & 31))); break;
    case K_mfhi: v = c.hi; break;
    case K_mflo: v = c.lo; break;
    case K_addu: v = sx32(s + t); break;
    case K_subu: v = sx32(s - t); break;
    case K_and_: v = s & t; break;
    case K_or_: v = s | t; break;
    case K_xor_: v = s ^ t; break;
    case K_nor: v = ~(s | t); break;
    case K_move: v = s; break;
    case K_slt: v = int64_t(s) < int64_t(t); break;
    case K_sltu: v = s < t; break;
    case K_addiu: v = sx32(s + imm); break;
    case K_li: case K_lui: v = imm; break;
    case K_slti: v = int64_t(s) < int64_t(imm); break;
    case K_sltiu: v = s < imm; break;
    case K_andi: v = s & uint64_t(uint32_t(o.imm)); break;
    case K_ori: v = s | uint64_t(uint32_t(o.imm)); break;
    case K_xori: v = s ^ uint64_t(uint32_t(o.imm)); break;
    default: {
        const unsigned size = id == K_lw ? 4 : (id == K_lh || id == K_lhu) ? 2 : 1;
        const uint32_t va = uint32_t(s) + uint32_t(o.imm);
        const SoftEnt* e = soft_ent(rtab, va);
        if (e->tag != ((va & ~0xFFFu) | (va & (size - 1)) | akey)) return false;
        const uintptr_t a = e->add + va;
        switch (id) {
        case K_lb: v = uint64_t(int64_t(*reinterpret_cast<const int8_t*>(a))); break;
        case K_lbu: v = *reinterpret_cast<const u8a*>(a); break;
        case K_lh: v = uint64_t(int64_t(int16_t(*reinterpret_cast<const u16a*>(a)))); break;
        case K_lhu: v = *reinterpret_cast<const u16a*>(a); break;
        default: v = sx32(*reinterpret_cast<const u32a*>(a)); break;
        }
    }
    }
    x[d] = v;
    return true;
}

// The loop ending in the taken branch at word br of p, from word br + back:
// one more turn leaves every register as it is now. Memory cannot change
// within a stretch (events, interrupts, DMA and device accesses end it),
// so then no turn until the stretch ends changes anything but the count.
bool Cpu::Impl::stationary(const DPage* p, uint32_t br, int32_t back, const SoftEnt* rtab, uint32_t akey) {
    const uint32_t first = br + uint32_t(back);
    for (uint32_t b : bp_pas_)
        if (b >= p->pa + first * 4 && b <= p->pa + (br + 1) * 4) return false;
    uint64_t x[32];
    std::memcpy(x, c.gpr, sizeof x);
    // The slot, then the words from the target.
    for (uint32_t i = br + 1;; i = i == br + 1 ? first : i + 1) {
        if (i == br) break;
        uint32_t w;
        std::memcpy(&w, ram_ + p->pa + i * 4, 4);
        Op o;
        if (!loop_step(decode(w, i, o), o, x, rtab, akey)) return false;
    }
    return std::memcmp(x, c.gpr, sizeof x) == 0;
}

bool Cpu::Impl::jit_kind(int id, JitKind& k, bool& local) {
    local = false;
    switch (id) {
#define EMU_J(op, kind) \
    case K_##op: k = JitKind::kind; return true;
#define EMU_B(op, kind)                 \
    case K_##op##_l: local = true; k = JitKind::kind; return true; \
    case K_##op##_f: k = JitKind::kind; return true;
        EMU_J(nop, Nop) EMU_J(sll, Sll) EMU_J(srl, Srl) EMU_J(sra, Sra) EMU_J(sllv, Sllv)
        EMU_J(srlv, Srlv) EMU_J(srav, Srav) EMU_J(mfhi, Mfhi) EMU_J(mthi, Mthi) EMU_J(mflo, Mflo)
        EMU_J(mtlo, Mtlo) EMU_J(mult, Mult) EMU_J(multu, Multu) EMU_J(addu, Addu) EMU_J(subu, Subu)
        EMU_J(and_, And) EMU_J(or_, Or) EMU_J(xor_, Xor) EMU_J(nor, Nor) EMU_J(move, Move)
        EMU_J(slt, Slt) EMU_J(sltu, Sltu) EMU_J(addiu, Addiu) EMU_J(li, Li) EMU_J(lui, Li)
        EMU_J(slti, Slti) EMU_J(sltiu, Sltiu) EMU_J(andi, Andi) EMU_J(ori, Ori) EMU_J(xori, Xori)
        EMU_J(dsllv, Dsllv) EMU_J(dsrlv, Dsrlv) EMU_J(dsrav, Dsrav) EMU_J(daddu, Daddu)
        EMU_J(dsubu, Dsubu) EMU_J(dsll, Dsll) EMU_J(dsrl, Dsrl) EMU_J(dsra, Dsra)
        EMU_J(dsll32, Dsll32) EMU_J(dsrl32, Dsrl32) EMU_J(dsra32, Dsra32) EMU_J(daddiu, Daddiu)
        EMU_J(lb, Lb) EMU_J(lbu, Lbu) EMU_J(lh, Lh) EMU_J(lhu, Lhu) EMU_J(lw, Lw) EMU_J(lwu, Lwu)
        EMU_J(ld, Ld) EMU_J(sb, Sb) EMU_J(sh, Sh) EMU_J(sw, Sw) EMU_J(sd, Sd)
        EMU_J(j, J) EMU_J(jal, Jal) EMU_J(jr, Jr) EMU_J(jalr, Jalr) EMU_J(mfc0, Mfc0) EMU_J(cache, Cache)
        EMU_J(mtc0, Mtc0Status) EMU_J(add, Add) EMU_J(sub, Sub) EMU_J(addi, Addi) EMU_J(dadd, Dadd)
        EMU_J(dsub, Dsub) EMU_J(daddi, Daddi) EMU_J(teq, Teq) EMU_J(tne, Tne) EMU_J(lwl, Lwl)
        EMU_J(lwr, Lwr) EMU_J(swl, Swl) EMU_J(swr, Swr) EMU_J(div, Div) EMU_J(divu, Divu)
        EMU_B(beq, Beq) EMU_B(bne, Bne) EMU_B(blez, Blez) EMU_B(bgtz, Bgtz) EMU_B(bltz, Bltz)
        EMU_B(bgez, Bgez) EMU_B(bltzal, Bltzal) EMU_B(bgezal, Bgezal) EMU_B(beql, Beql)
        EMU_B(bnel, Bnel) EMU_B(blezl, Blezl) EMU_B(bgtzl, Bgtzl) EMU_B(bltzl, Bltzl)
        EMU_B(bgezl, Bgezl) EMU_B(bltzall, Bltzall) EMU_B(bgezall, Bgezall)
#undef EMU_J
#undef EMU_B
    default: return false;
    }
}

void Cpu::Impl::try_run(DPage* p, uint32_t idx, int id, Op& o) {
    JitInsn run[kJitMaxRun];
    int n = 0;
    uint8_t need = 0;
    bool local;
    // Of the CP0 writes only those of Status are translated.
    auto takes = [&](int id2, const Op& o2, JitKind& k2, bool& l2) {
        return jit_kind(id2, k2, l2) && !(k2 == JitKind::Mtc0Status && o2.rd != kStatus);
    };
    auto needs = [](JitKind k2) {
        return uint8_t((jit_is_64(k2) ? kJitNeed64 : 0) | (jit_needs_cp0(k2) ? kJitNeedCp0 : 0));
    };
    JitKind k;
    Op t = o;
    int tid = id;
    auto bp_at = [&](uint32_t i) {
        return !bp_pas_.empty() && std::find(bp_pas_.begin(), bp_pas_.end(), p->pa + i * 4) != bp_pas_.end();
    };
    for (uint32_t i = idx;;) {
        if (!takes(tid, t, k, local) || (i != idx && bp_at(i))) break;
        JitInsn in{k, t.rs, t.rt, t.rd, t.sa, uint16_t(i), t.imm};
        if (jit_is_branch(k)) {
            // The run ends with the branch and its slot, when the slot is in
            // this page and cannot leave the run early.
            if (local) in.imm = int32_t(i + uint32_t(t.imm)) * 4;
            if (i + 1 >= 1024 || n + 2 > kJitMaxRun || bp_at(i + 1)) break;
            uint32_t w;
            std::memcpy(&w, ram_ + p->pa + (i + 1) * 4, 4);
            Op so;
            JitKind sk;
            bool sl;
            // A load or store in the slot is looked up before the branch
            // links: one whose address or stored value is the link stays out.
            const bool links = k == JitKind::Jal || k == JitKind::Jalr || k == JitKind::Bltzal ||
                               k == JitKind::Bgezal || k == JitKind::Bltzall || k == JitKind::Bgezall;
            const unsigned lr = k == JitKind::Jalr ? t.rd : 31;
            const int sid = decode(w, i + 1, so);
            if (!takes(sid, so, sk, sl) || jit_is_branch(sk) || jit_may_leave(sk) ||
                (jit_is_mem(sk) && links && (so.rs == lr || (sk >= JitKind::Sb && so.rt == lr))))
                break;
            need |= needs(sk);
            run[n++] = in;
            run[n++] = {sk, so.rs, so.rt, so.rd, so.sa, uint16_t(i + 1), so.imm};
            break;
        }
        need |= needs(k);
        run[n++] = in;
        if (n == kJitMaxRun || ++i >= 1024) break;
        uint32_t w;
        std::memcpy(&w, ram_ + p->pa + i * 4, 4);
        tid = loop_kind(p, i, decode(w, i, t), t);
    }
    if (n < 2) return;
    size_t first_site = jit_->sites();
    JitFn fn = jit_->translate(run, n, p->pa, need);
    if (!fn) {
        ++jit_resets_;
        drop_all_runs();
        first_site = 0;
        fn = jit_->translate(run, n, p->pa, need);
        if (!fn) return;
    }
    for (size_t id = first_site; id < jit_->sites(); ++id) add_site(uint32_t(id));
    p->heads[idx] = {fn, o.h, uint16_t(n), need, 0};
    o.h = lab_jit_;
    head_changed(p, idx);
    ++jit_runs_;
}

#pragma GCC push_options
#pragma GCC optimize("no-gcse", "no-crossjumping")

Stop Cpu::Impl::exec(uint64_t until, bool single) {
    static const void* const LN[kNumOps] = {
#define EMU_LAB(n) &&n_##n,
        EMU_OP_LIST(EMU_LAB) EMU_BR_LIST(EMU_LAB)
#undef EMU_LAB
    };
    static const void* const LD[kNumOps] = {
#define EMU_LAB(n) &&d_##n,
#define EMU_RI(n) &&d_ri,
        EMU_OP_LIST(EMU_LAB) EMU_BR_LIST(EMU_RI)
#undef EMU_LAB
#undef EMU_RI
    };
    if (!lab_n_) {
        lab_n_ = LN;
        lab_d_ = LD;
        lab_fixed_[0] = &&page_end;
        lab_fixed_[1] = &&page_end2;
        lab_fixed_[2] = &&cross_ds;
        lab_jit_ = &&n_jit;
        lab_warm_ = &&n_warm;
        apply_bps();
    }

    uint64_t* const r = c.gpr;
    const uint64_t start = clock.now;
    end_ = start;
    exec_start_ = start;
    in_exec_ = true;
    int64_t left = 0;
    uint32_t pc = c.pc;
    Op* ip = nullptr;
    Op* ds_next = nullptr;
    uint32_t ds_pc = 0;
    // The translation tables and ASID key of the current mode live in the
    // object: kept in registers they cost a copy at every dispatch.
#define tabs cur_tabs_
#define akey cur_akey_
    Stop stop = Stop::Budget;
    if (in_ds_ && pc != ds_resume_pc_) in_ds_ = false;  // pc was moved meanwhile

#define NOW() (end_ - uint64_t(left))
#define FORCE()                           \
    do {                                  \
        end_ = end_ - uint64_t(left) + 1; \
        left = 1;                         \
    } while (0)
#define ops (reinterpret_cast<Op*>(reinterpret_cast<uintptr_t>(ip) & ~uintptr_t(kPageAlign - 1)))
#define pg (reinterpret_cast<DPage*>(ops))
#define vbase vbase_
#define RELOAD()                    \
    do {                            \
        reload_mode();              \
        tabs = &tabs_[mode_];       \
        akey = akey_;               \
    } while (0)

    goto bnd;

bnd_ip : {
    uint32_t idx = uint32_t(ip - ops);
    if (idx >= uint32_t(kDsBase)) idx -= kDsBase;
    pc = vbase + (idx << 2);
}
    // Instruction boundary: pc is the next instruction, nothing is pending.
bnd : {
    const uint64_t now = NOW();
    clock.now = now;
    if (stop_req_ >= 0) {
        stop = Stop(stop_req_);
        stop_req_ = -1;
        goto out;
    }
    if (now >= clock.next_deadline()) clock.fire_due();
    if (now >= compare_cycle_) {
        cp0_[kCause] |= 0x8000;
        recompute_compare(now);
    }
    need_bnd_ = false;
    if (c.yield_.exchange(false, std::memory_order_relaxed)) {
        stop = Stop::Yield;
        goto out;
    }
    if (single && now > start) {
        stop = Stop::Break;
        goto out;
    }
    if (in_ds_) {
        // Nothing may come between a branch and its delay slot.
        if (now >= until && !single) {
            stop = Stop::Budget;
            goto out;
        }
        end_ = std::min({until, now + kChunk, clock.next_deadline(), compare_cycle_});
        // A pending interrupt is taken right after the slot; running a whole
        // chunk could end in a slot again and again and never take it.
        if (single || !bps_slow_.empty() || end_ <= now || irq_ready()) end_ = now + 1;
        if (tr_insn_) end_ = std::min(end_, insn_window(now, pc));
        left = int64_t(end_ - now);
        RELOAD();
        goto resume_ds;
    }
    if (irq_ready()) {
        set_exc(kExcInt);
        pc = take_exception(pc, false, now);
        if (single) {
            stop = Stop::Break;
            goto out;
        }
    }
    if (now >= until && !single) {
        stop = Stop::Budget;
        goto out;
    }
    uint64_t e = std::min(until, now + kChunk);
    bp_fixed_ = false;
    if (!bps_slow_.empty()) {
        if (now > start) bp_resume_ = false;
        if (std::find(bps_slow_.begin(), bps_slow_.end(), pc) != bps_slow_.end() &&
            !(bp_resume_ && bp_resume_pc_ == pc)) {
            bp_resume_ = true;
            bp_resume_pc_ = pc;
            stop = Stop::Break;
            goto out;
        }
        // None can be in kseg0/kseg1: code there runs on until it leaves.
        if (fixed_map(pc))
            bp_fixed_ = true;
        else
            e = now + 1;
    }
    if (single) e = now + 1;
    if (tr_insn_) e = std::min(e, insn_window(now, pc));
    e = std::min(e, clock.next_deadline());
    e = std::min(e, compare_cycle_);
    if (e <= now) e = now + 1;
    end_ = e;
    left = int64_t(e - now);
    RELOAD();
}
    goto lookup;

lookup : {
    if (__builtin_expect(bp_fixed_, 0) && !fixed_map(pc)) {
        // Leaving kseg0/kseg1 with mapped-segment breakpoints set: the
        // stretch ends before the instruction, which bnd looks at.
        end_ -= uint64_t(left);
        left = 0;
        goto bnd;
    }
    const SoftEnt* e = &tabs->x[(pc >> 12) & kSoftMask];
    DPage* np;
    if (__builtin_expect(e->tag == ((pc & ~0xFFFu) | (pc & 3) | akey), 1)) {
        np = reinterpret_cast<DPage*>(e->add);
    } else {
        if (pc == kResetVector) {
            stop = Stop::Reset;
            goto out;
        }
        np = nullptr;
        uint32_t off;
        const int s = fetch_page(pc, np, off);
        if (s == 1) {
            pc = take_exception(pc, false, NOW());
            goto after_exc;
        }
        if (s == 2) goto fault_out;
        if (fetch_small_) {
            vbase_ = pc - off;
            ip = reinterpret_cast<Op*>(np) + (off >> 2);
            FORCE();
            goto* ip->h;
        }
    }
    vbase_ = pc & ~0xFFFu;
    ip = reinterpret_cast<Op*>(np) + ((pc & 0xFFF) >> 2);
    goto* ip->h;
}

resume_ds : {
    in_ds_ = false;
    const SoftEnt* e = &tabs->x[(pc >> 12) & kSoftMask];
    DPage* np;
    uint32_t off = pc & 0xFFF;
    if (e->tag == ((pc & ~0xFFFu) | (pc & 3) | akey)) {
        np = reinterpret_cast<DPage*>(e->add);
    } else {
        np = nullptr;
        const int s = fetch_page(pc, np, off);
        if (s == 1) {
            pc = take_exception(pc - 4, true, NOW());
            goto after_exc;
        }
        if (s == 2) goto fault_out;
        if (fetch_small_) FORCE();
    }
    vbase_ = pc - off;
    ip = reinterpret_cast<Op*>(np) + kDsBase + (off >> 2);
    ds_next = nullptr;
    ds_pc = ds_target_;
    goto* ip->h;
}

pend_ds:
    // The budget ran out on a branch: stop with pc at its delay slot.
    ds_target_ = ds_next ? vbase + (uint32_t(ds_next - ops) << 2) : ds_pc;
    pc = vbase + (uint32_t(ip - ops) << 2) + 4;
    in_ds_ = true;
    ds_resume_pc_ = pc;
    goto bnd;

after_exc:
    // The excepting instruction used its cycle; the mode has changed.
    if (--left <= 0 || stop_req_ >= 0) goto bnd;
    RELOAD();
    goto lookup;

ds_done:
    if (ds_next) {
        ip = ds_next;
        if (--left <= 0) goto bnd_ip;
        goto* ip->h;
    }
    pc = ds_pc;
    if (--left <= 0) goto bnd;
    if (pc - vbase < 0x1000 && !(pc & 3)) {
        ip = ops + ((pc - vbase) >> 2);
        goto* ip->h;
    }
    goto lookup;

page_end:
    pc = vbase + 0x1000;
    goto lookup;
page_end2:
    pc = vbase + 0x1004;
    goto lookup;
cross_ds : {
    // The branch was the last word of the page; its delay slot starts the next.
    if (ds_next) {
        ds_pc = vbase + (uint32_t(ds_next - ops) << 2);
        ds_next = nullptr;
    }
    const uint32_t npc = vbase + 0x1000;
    if (bp_fixed_ && !fixed_map(npc)) FORCE();  // (kseg1's last word: a slot is not looked at)
    DPage* np = nullptr;
    uint32_t off;
    const int s = fetch_page(npc, np, off);
    if (s == 1) {
        pc = take_exception(npc - 4, true, NOW());
        goto after_exc;
    }
    if (s == 2) {
        pc = npc;
        goto fault_out;
    }
    if (fetch_small_) FORCE();
    vbase_ = npc - off;
    ip = reinterpret_cast<Op*>(np) + kDsBase + (off >> 2);
    goto* ip->h;
}

#define DS 0
#include "cpu/ops.inc"
#undef DS
#define DS 1
#include "cpu/ops.inc"
#undef DS

n_jit : {
    // A translated run is entered only when it ends inside the stretch:
    // the stretch's end, and so every event, lands where the handlers
    // would have put it. It leaves early before a load or store the soft
    // TLB cannot serve, which the interpreter then runs.
    const JitHead& h = pg->heads[ip - ops];
    const uint32_t allowed = (allow64_ ? kJitNeed64 : 0) | (cp0ok_ ? kJitNeedCp0 : 0);
    if (__builtin_expect(left > h.n && !(h.need & ~allowed), 1)) {
        JitCtx x{tabs, akey, vbase, 0, left, pg, allowed, 0, 0};
        jit_enter_(r, &x, h.fn);
        if (x.link) link_site(x.link - 1);
        if (__builtin_expect(x.left != left, 1)) {
            left = x.left;
            pc = x.next_pc;
            if (x.bound) {
                // As FORCE after the instruction that asked for it.
                end_ -= uint64_t(left);
                left = 0;
                goto bnd;
            }
            // The run may have gone on into another page.
            vbase_ = x.page_va;
            if (pc - vbase < 0x1000 && !(pc & 3)) {
                ip = static_cast<Op*>(const_cast<void*>(x.page)) + ((pc - vbase) >> 2);
                goto* ip->h;
            }
            goto lookup;
        }
    }
    goto* h.orig;
}

n_warm : {
    const uint32_t idx = uint32_t(ip - ops);
    JitHead& h = pg->heads[idx];
    const void* const orig = h.orig;
    // (Reached from under a breakpoint, it stays warm.)
    if (ip->h == lab_warm_ && ++h.heat >= jit_warm_) {
        ip->h = orig;
        if (jit_on_) {
            uint32_t w;
            std::memcpy(&w, ram_ + pg->pa + idx * 4, 4);
            Op o;
            try_run(pg, idx, decode(w, idx, o), *ip);
        }
        goto* ip->h;
    }
    goto* orig;
}

fault_out:
    stop = Stop::Fault;
out:
    c.pc = pc;
    clock.now = NOW();
    insns_ += clock.now - start;
    in_exec_ = false;
    return stop;
#undef NOW
#undef FORCE
#undef RELOAD
#undef tabs
#undef akey
#undef ops
#undef pg
#undef vbase
}

#pragma GCC pop_options

// ---- public interface ----

Cpu::Cpu(Bus& bus, Clock& clock) : impl_(new Impl(*this, bus, clock)) { reset(); }
Cpu::~Cpu() { delete impl_; }

void Cpu::reset() {
    impl_->reset();
    for (auto& g : gpr) g = 0;
    hi = lo = 0;
    pc = kResetVector;
}

bool Cpu::set_engine(Engine e) {
    impl_->set_jit(e == Engine::Jit);
    return engine() == e;
}
Cpu::Engine Cpu::engine() const {
    return impl_->jit_on_ || impl_->jit_held_ ? Engine::Jit : Engine::Interp;
}
bool Cpu::jit_available() { return Jit::available(); }
void Cpu::set_jit_buffer(size_t bytes) { impl_->jit_buffer_ = bytes; }
void Cpu::set_jit_warm(unsigned n) { impl_->jit_warm_ = uint8_t(std::clamp(n, 1u, 255u)); }
uint64_t Cpu::translated_runs() const { return impl_->jit_runs_; }
uint64_t Cpu::jit_resets() const { return impl_->jit_resets_; }

Stop Cpu::run(uint64_t until) {
    impl_->watch_hit_valid_ = false;
    return impl_->exec(until, false);
}
Stop Cpu::step() {
    impl_->watch_hit_valid_ = false;
    return impl_->exec(0, true);
}

void Cpu::set_irq(int ip, bool level) {
    if (ip < 2 || ip > 6) return;
    const uint32_t bit = 1u << (8 + ip);
    uint32_t& ca = impl_->cp0_[kCause];
    const uint32_t was = ca;
    ca = level ? (ca | bit) : (ca & ~bit);
    if (ca != was) impl_->need_bnd_ = true;
}

uint64_t Cpu::next_internal_event() const {
    return (impl_->cp0_[kStatus] & 0x8000) ? impl_->compare_cycle_ : UINT64_MAX;
}

bool Cpu::interrupt_pending() const {
    uint32_t ca = impl_->cp0_[kCause];
    if (impl_->clock.now >= impl_->compare_cycle_) ca |= 0x8000;
    return (ca & impl_->cp0_[kStatus] & 0xFF00) != 0;
}

bool Cpu::interrupts_possible() const { return (impl_->cp0_[kStatus] & 0xFC00) != 0; }

uint32_t Cpu::cp0(int reg) const { return impl_->cp0_read(reg & 31, impl_->clock.now); }

void Cpu::set_cp0(int reg, uint32_t value) {
    impl_->cp0_write(reg & 31, value, impl_->clock.now);
    impl_->reload_mode();
}

bool Cpu::translate_debug(uint32_t va, bool write, uint32_t& pa) const {
    if (va >= 0x80000000u && va < 0xC0000000u) {
        pa = va & 0x1FFFFFFF;
        return true;
    }
    if (va < 0x80000000u && (impl_->cp0_[kStatus] & kStERL)) {
        pa = va;
        return true;
    }
    bool big;
    return impl_->tlb_translate(va, write ? kStore : kLoad, pa, big, true);
}

void Cpu::add_breakpoint(uint32_t va) { impl_->add_bp(va); }

void Cpu::remove_breakpoint(uint32_t va) { impl_->remove_bp(va); }

uint64_t Cpu::instructions() const { return impl_->insn_at(impl_->clock.now); }

uint32_t Cpu::access_pc() const { return impl_->access_pc_; }

void Cpu::set_trace(Trace* t) {
    Impl& m = *impl_;
    m.trace_ = t;
    m.tr_exc_ = t && t->options().exc;
    m.tr_tlb_ = t && t->options().tlb;
    m.tr_insn_ = t && t->options().insn;
    m.tr_irqoff_ = t && t->options().irqoff;
    m.irqoff_ = (m.cp0_[kStatus] & (kStIE | kStEXL | kStERL)) != kStIE;
    m.irqoff_from_ = m.insn_at(m.clock.now);
    m.irqoff_pc_ = Impl::kFromStart;
}

Cpu::TlbView Cpu::tlb_entry(int index) const {
    const TlbEntry& e = impl_->tlb_[index & 31];
    const uint32_t g = e.g ? 1 : 0;
    return {e.mask, e.vpn2 | e.asid, e.lo0 | g, e.lo1 | g};
}

void Cpu::add_watchpoint(uint32_t va, uint32_t len, unsigned kinds) {
    if (!len || !kinds) return;
    impl_->watches_.push_back({va, len, kinds});
    impl_->flush_all();  // cached translations would skip the check
}

void Cpu::remove_watchpoint(uint32_t va, uint32_t len, unsigned kinds) {
    auto& w = impl_->watches_;
    for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->va == va && it->len == len && it->kinds == kinds) {
            w.erase(it);
            return;
        }
    }
}

const Cpu::WatchHit* Cpu::watch_hit() const {
    return impl_->watch_hit_valid_ ? &impl_->watch_hit_ : nullptr;
}

void Cpu::invalidate_code(uint32_t pa, uint32_t len) { impl_->ram_written(pa, len); }

}  // namespace emu
