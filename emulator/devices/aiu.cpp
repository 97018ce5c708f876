/*
 * Plays guest memory as timed 2 KB pages and writes the samples to WAV files. Register writes end
 * in update(), which compares should_run() with running_ and starts or stops a run. begin_page()
 * copies a page from RAM and schedules the clock event, and page_end() captures it and goes on
 * with the base address or stops. The position inside a page is not counted but worked out from
 * the clock, so the address the guest reads and the samples captured early agree.
 */
#include "devices/aiu.h"

#include <cerrno>
#include <cstring>

namespace emu {

namespace {
// Byte by byte, low byte first as WAV wants it, whatever the host's own byte order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}
}  // namespace

// ---- WavCapture ----

WavCapture::~WavCapture() { close(); }

// A failure clears path_, which is what makes active() false again.
bool WavCapture::open(const std::string& path, std::string& err) {
    path_ = path;
    rate_ = 8000;  // until the first run names its rate
    if (start_file()) return true;
    err = "audio capture " + file_name_ + ": " + std::strerror(errno);
    path_.clear();
    return false;
}

// With files_ at 1, "cap.wav" becomes "cap.2.wav". A dot that belongs to a directory does not
// count: "rec.d/cap" becomes "rec.d/cap.2".
bool WavCapture::start_file() {
    file_name_ = path_;
    if (files_ > 0) {
        const size_t slash = path_.find_last_of('/');
        const size_t dot = path_.find_last_of('.');
        const std::string n = "." + std::to_string(files_ + 1);
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            file_name_ = path_ + n;
        else
            file_name_ = path_.substr(0, dot) + n + path_.substr(dot);
    }
    f_ = std::fopen(file_name_.c_str(), "wb");
    if (!f_) return false;
    samples_ = 0;
    write_header();
    return true;
}

// Rewritten in place after each append, then the position goes back to the end so the next samples
// follow the old ones. The RIFF size leaves out its own first 8 bytes, hence 36 and not 44.
void WavCapture::write_header() {
    if (!f_) return;
    const uint32_t data = uint32_t(samples_ * 2);
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 1);  // mono
    put32(h + 24, rate_);
    put32(h + 28, rate_ * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    std::fseek(f_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f_);
    std::fseek(f_, 0, SEEK_END);
    std::fflush(f_);
}

// A WAV header holds one rate, so a file that has samples is closed and a new one begun, while an
// empty one just gets its header again. rate_ is set before start_file(), which writes it out.
void WavCapture::set_rate(unsigned rate) {
    if (!f_ || rate == rate_) return;
    if (samples_ != 0) {
        std::fclose(f_);
        f_ = nullptr;
        ++files_;
        rate_ = rate;
        if (!start_file()) {
            std::fprintf(stderr, "tamro-emu: audio capture %s: %s\n", file_name_.c_str(),
                         std::strerror(errno));
            path_.clear();
        }
        return;
    }
    rate_ = rate;
    write_header();
}

// The scale of 64 fills the 16-bit range: 0 becomes -32768, 0x200 becomes 0 and 0x3FF becomes
// 32704.
void WavCapture::add(const uint16_t* s, size_t n) {
    if (!f_ || !n) return;
    std::vector<uint8_t> out(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // 10 bits, 0x200 the silence level, to signed 16 bits.
        const int v = (int(s[i] & 0x3FF) - 0x200) * 64;
        put16(&out[i * 2], uint16_t(int16_t(v)));
    }
    std::fwrite(out.data(), 1, out.size(), f_);
    samples_ += n;
    write_header();
}

void WavCapture::close() {
    if (!f_) return;
    write_header();
    std::fclose(f_);
    f_ = nullptr;
}

// ---- Aiu ----

Aiu::Aiu(UnitContext& ctx, Bus& bus, Icu& icu, std::function<uint16_t()> clock_mask)
    : Unit16(ctx, "audio unit"),
      bus_(bus),
      icu_(icu),
      clock_mask_(std::move(clock_mask)),
      regs_(0x180 / 2, 0) {
    event_ = ctx_.clock.add_event([this] { page_end(); });
}

unsigned Aiu::rate_of(uint16_t code) {
    switch (code & 7) {
        case 0:
            return 11025;
        case 1:
            return 22050;
        case 2:
            return 44100;
        case 4:
            return 8000;
        default:
            return 0;
    }
}

// A reserved rate code keeps this false, so rate_ is not zero in a run and cycle_of_sample() can
// divide by it.
bool Aiu::should_run() const {
    auto r = [this](uint32_t off) { return regs_[off / 2]; };
    return (clock_mask_ ? clock_mask_() & kClockBit : 0) && (r(kDmaRst) & 1) && (r(kDmaSen) & 1) &&
           (r(kDmaMsk) & kChannelAudioOut) && (r(kSpkCtl) & kOutputEnable) && (r(kSeq) & kSpeakerRun) &&
           rate_of(r(kSpkRate));
}

// Counted from the start of the run so that rounding does not add up page by page. With a 100 MHz
// clock at 44100 Hz, sample 3072 ends at cycle 6965986; three rounded pages of 2321995 would give
// 6965985.
uint64_t Aiu::cycle_of_sample(uint64_t n) const { return run_start_ + n * ctx_.clock.hz() / rate_; }

// Both conversions round down, so right at a page's start the total can be one short of
// run_samples_; the clamp to 0 keeps the subtraction from wrapping.
uint64_t Aiu::samples_done_now() const {
    const uint64_t total = (ctx_.clock.now - run_start_) * rate_ / ctx_.clock.hz();
    const uint64_t done = total > run_samples_ ? total - run_samples_ : 0;
    return done < page_len_ ? done : page_len_;
}

uint32_t Aiu::current() const {
    if (!running_) return uint32_t(regs_[kCurHigh / 2] & 0x1FF) << 16 | regs_[kCurLow / 2];
    return page_addr_ + uint32_t(samples_done_now() * 2);
}

void Aiu::raise(uint16_t bits) {
    status_ |= bits;
    icu_.set_unit_status(Icu::Audio, status_);
}

// emitted_ makes sure a sample is captured once, even when flush() or a stop comes in the middle
// of a page.
void Aiu::emit(uint64_t upto) {
    if (upto <= emitted_) return;
    capture_.add(page_.data() + emitted_, size_t(upto - emitted_));
    played_ += upto - emitted_;
    emitted_ = upto;
}

// A start inside a page plays just to the next 2 KB boundary: from 0x1F00 that is 256 bytes, 128
// samples.
void Aiu::begin_page(uint32_t address) {
    address &= kAddressMask & ~1u;
    page_addr_ = address;
    page_len_ = (kPageBytes - (address & (kPageBytes - 1))) / 2;
    page_.assign(page_len_, 0);
    const uint8_t* ram = bus_.ram();
    for (uint32_t i = 0; i < page_len_; ++i) {
        const uint32_t a = address + 2 * i;
        // Past the end of RAM the bus floats low.
        if (a + 1 < bus_.ram_size()) page_[i] = uint16_t(ram[a] | ram[a + 1] << 8);
    }
    emitted_ = 0;
    regs_[kCurLow / 2] = uint16_t(address);
    regs_[kCurHigh / 2] = uint16_t(address >> 16);
    ctx_.clock.schedule(event_, cycle_of_sample(run_samples_ + page_len_));
    raise(kPageStart);
}

// The page is emitted by its full length, since samples_done_now() may round to one less here.
// run_samples_ must move on before begin_page(), which schedules from it.
void Aiu::page_end() {
    emit(page_len_);
    run_samples_ += page_len_;
    // The clock gate is looked at here too: it is another unit's register.
    if (!should_run()) {
        running_ = false;
        regs_[kCurLow / 2] = uint16_t(page_addr_ + kPageBytes);
        regs_[kCurHigh / 2] = uint16_t((page_addr_ + kPageBytes) >> 16);
        return;
    }
    begin_page(base());
}

// A new valid rate code written during a run changes nothing until the next start, as rate_ is
// read there. On a stop, current() has to be taken while running_ is still true; after that it
// returns the stored registers.
void Aiu::update() {
    const bool want = should_run();
    if (want == running_) return;
    if (want) {
        running_ = true;
        rate_ = rate_of(regs_[kSpkRate / 2]);
        run_start_ = ctx_.clock.now;
        run_samples_ = 0;
        capture_.set_rate(rate_);
        begin_page(uint32_t(regs_[kCurHigh / 2] & 0x1FF) << 16 | regs_[kCurLow / 2]);
        return;
    }
    // Stopped: what played so far is kept, and the current address stays
    // where the DMA got to.
    const uint32_t at = current();
    emit(samples_done_now());
    ctx_.clock.cancel(event_);
    running_ = false;
    regs_[kCurLow / 2] = uint16_t(at);
    regs_[kCurHigh / 2] = uint16_t(at >> 16);
}

void Aiu::flush() {
    if (running_) emit(samples_done_now());
    capture_.close();
}

uint16_t Aiu::reg_read(uint32_t off) {
    if (off >= regs_.size() * 2) return 0;
    switch (off) {
        case kCurLow:
            return uint16_t(current());
        case kCurHigh:
            return uint16_t(current() >> 16) & 0x1FF;
        case kBaseHigh:
            return regs_[off / 2] & 0x1FF;
        case kInt:
            return status_;
        default:
            return regs_[off / 2];
    }
}

// Writing 1 clears a status bit, so 0x8 acknowledges a page start. A current address written
// during a run has no effect: the next page or the stop overwrites it.
void Aiu::reg_write(uint32_t off, uint16_t v) {
    if (off >= regs_.size() * 2) return;
    if (off == kInt) {
        status_ &= uint16_t(~(v & kStatusBits));
        icu_.set_unit_status(Icu::Audio, status_);
        return;
    }
    if (off == kSpkRate && rate_of(v) == 0 && !warned_rate_) {
        warned_rate_ = true;
        std::fprintf(stderr, "tamro-emu: audio rate code %u is reserved: the speaker does not run\n", v & 7u);
    }
    regs_[off / 2] = v;
    update();
}

}  // namespace emu
