// The audio interface unit's speaker side with its DMA channel, and the
// capture of what it plays to WAV files.
//
// Three register windows: the DMA address unit (0x20-0x3E; the audio
// output channel's base address at 0x28/0x2A and current address at
// 0x2C/0x2E, 25 bits, so the first 32 MB only), the DMA control unit
// (0x40 controller, 0x44 sequencer, 0x46 channel mask with bit 2 the audio
// output) and the audio unit (0x168 speaker control with the output enable
// in bit 15, 0x16A rate code: 0 11025 Hz, 1 22050 Hz, 2 44100 Hz, 4 8000
// Hz; 0x17A sequencer, bit 0 runs the speaker; 0x17C status, write 1 to
// clear). The other registers of the windows hold what is written.
//
// The speaker runs while its clock (clock mask unit bit 2), the DMA
// controller, sequencer and channel, the output enable and the speaker
// sequencer are all on, with a valid rate code. It plays 2 KB pages, one
// 16-bit word (10 bits used, 0x200 silence) per sample: a page begins at
// the current address, which is when the DMA reads it; at the page's end
// the base address (the same again if no one rewrote it) becomes the
// current address and the next page begins. Each page start sets status
// bit 3, the interrupt unit's audio source under its sub-mask.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "core/bus.h"
#include "devices/icu.h"
#include "devices/unit.h"

namespace emu {

// The played samples as 16-bit mono PCM WAV: one file per rate, the first
// at the given path, a later rate in PATH with ".2", ".3", ... before the
// extension. The header is kept right after every page written.
class WavCapture {
public:
    ~WavCapture();
    bool open(const std::string& path, std::string& err);
    bool active() const { return !path_.empty(); }
    void set_rate(unsigned rate);
    void add(const uint16_t* samples, size_t n);  // 10-bit values
    void close();
    const std::string& current_file() const { return file_name_; }

private:
    bool start_file();
    void write_header();
    std::string path_, file_name_;
    std::FILE* f_ = nullptr;
    unsigned rate_ = 0;
    unsigned files_ = 0;
    uint64_t samples_ = 0;
};

class Aiu : public Unit16 {
public:
    // Register offsets from 0x0B000000.
    static constexpr uint32_t kBaseLow = 0x28, kBaseHigh = 0x2A, kCurLow = 0x2C, kCurHigh = 0x2E;
    static constexpr uint32_t kDmaRst = 0x40, kDmaSen = 0x44, kDmaMsk = 0x46;
    static constexpr uint32_t kSpkCtl = 0x168, kSpkRate = 0x16A, kSeq = 0x17A, kInt = 0x17C;
    static constexpr uint16_t kChannelAudioOut = 0x4, kOutputEnable = 0x8000, kSpeakerRun = 0x1;
    static constexpr uint16_t kPageStart = 0x8, kStatusBits = 0xE;
    static constexpr uint16_t kClockBit = 0x0004;  // clock mask unit
    static constexpr uint32_t kPageBytes = 2048, kAddressMask = 0x01FFFFFF;

    // clock_mask reads the clock mask unit's register.
    Aiu(UnitContext& ctx, Bus& bus, Icu& icu, std::function<uint16_t()> clock_mask);
    // Samples go to the capture from then on (may stay inactive).
    WavCapture& capture() { return capture_; }
    // The rate code's rate, or 0 for a reserved code.
    static unsigned rate_of(uint16_t code);

    bool running() const { return running_; }
    uint16_t status() const { return status_; }
    uint64_t samples_played() const { return played_; }
    // Captures what has played up to now (at the end of a run).
    void flush();

    uint16_t reg_read(uint32_t off) override;
    void reg_write(uint32_t off, uint16_t value) override;

private:
    uint32_t base() const { return uint32_t(regs_[kBaseHigh / 2] & 0x1FF) << 16 | regs_[kBaseLow / 2]; }
    uint32_t current() const;
    bool should_run() const;
    void update();
    void begin_page(uint32_t address);
    void page_end();
    uint64_t cycle_of_sample(uint64_t n) const;  // run-relative sample n ends
    uint64_t samples_done_now() const;           // whole samples of the page played by now
    void emit(uint64_t upto);                    // captures page samples [emitted_, upto)
    void raise(uint16_t bits);

    Bus& bus_;
    Icu& icu_;
    std::function<uint16_t()> clock_mask_;
    WavCapture capture_;
    std::vector<uint16_t> regs_;  // 0x000-0x17E, by offset / 2
    bool running_ = false;
    bool warned_rate_ = false;
    unsigned rate_ = 0;
    uint64_t run_start_ = 0;    // cycle the run began
    uint64_t run_samples_ = 0;  // samples of the run before the current page
    uint32_t page_addr_ = 0;
    uint32_t page_len_ = 0;       // samples in the current page
    uint64_t emitted_ = 0;        // of the current page
    std::vector<uint16_t> page_;  // the current page as the DMA read it
    uint64_t played_ = 0;
    uint16_t status_ = 0;
    int event_;
};

}  // namespace emu
