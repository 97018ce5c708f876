// The DMA sound driver's audio-unit side against a fake register file: the
// start sequence's order, its rate codes and settling wait, the stop
// sequence that keeps the other drivers' bits of shared registers, the
// interrupt set-up, and the setting rules of the format and speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <abi/errno.h>
#include <abi/soundcard.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <tamro/slab.h>
#include <tamro/sound.h>
#include <vr41xx/aiu.h>
#include <vr41xx/cmu.h>
#include <vr41xx/dcu.h>
#include <vr41xx/icu.h>

#include "seam/seam.h"

namespace snd {
// Stands in for the hardware registers, keyed by physical address. The read16 and write16 hooks
// set in SetUp go through it, and tests also seed it directly; a register nobody set reads as 0.
std::map<unsigned long, u16> regs;
// Holds writes in the order the driver made them, with the value as written, which for
// VR41XX_AIUINT differs from what regs keeps. Seeding regs directly adds nothing here.
std::vector<std::pair<unsigned long, u16>> writes;
std::vector<std::string> irq_calls; // "request 14 DMA sound", "disable 14", ...
int request_result;
} // namespace snd

extern "C" {
// Feeds the expected delay in the start test: 1000000 * 4294000 >> 32 is 999 loops for a
// millisecond, so 50 rounds make 49950.
unsigned long loops_per_sec = 1000000;

void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}

void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char* name, void*)
{
    EXPECT_EQ(handler, vr41xx_sound_interrupt);
    snd::irq_calls.push_back("request " + std::to_string(irq) + " " + name);
    return snd::request_result;
}

void disable_irq(unsigned int irq)
{
    snd::irq_calls.push_back("disable " + std::to_string(irq));
}

void enable_irq(unsigned int irq)
{
    snd::irq_calls.push_back("enable " + std::to_string(irq));
}

// Empty, but its address matters: request_irq above compares the handler it is given with this
// function.
void vr41xx_sound_interrupt(int, void*, trap_frame*) {}
void vr41xx_sound_play(void) {}
}

namespace {

struct DmaSound : ::testing::Test {
    void SetUp() override
    {
        seam::reset();
        snd::regs.clear();
        snd::writes.clear();
        snd::irq_calls.clear();
        snd::request_result = 0;
        seam::read16 = [](unsigned long pa) { return snd::regs[pa]; };
        seam::write16 = [](unsigned long pa, u16 v) {
            snd::writes.push_back({pa, v});
            // VR41XX_AIUINT clears the bits written as 1, so 0x3 written with 0x1 leaves 0x2, and
            // writing 0 clears nothing. The other registers keep the value written.
            snd::regs[pa] = pa == VR41XX_AIUINT ? (u16)(snd::regs[pa] & ~v) : v;
        };
        sound.mach = dmasound_machine;
        sound.defaults = {AFMT_U8, 0, 8, 8000};
        sound.requested = sound.applied = sound.defaults;
        // The DSP class makes the setters change sound.defaults as well as the request; the last
        // test switches to the audio class to see the defaults stay.
        sound.minor_class = SND_CLASS_DSP;
    }
    std::vector<unsigned long> written_regs() const
    {
        std::vector<unsigned long> r;
        for (auto& w : snd::writes)
            r.push_back(w.first);
        return r;
    }
};

TEST_F(DmaSound, StartSetsRateDmaAndOutputThenWaitsThenRunsTheSequencer)
{
    // 48000 has no rate code: the start still runs, with the code for 8000, and logs a message.
    // The four supported rates must log nothing.
    struct Case {
        int speed;
        u16 code;
        const char* message;
    } cases[] = {{8000, SPKRATE_8000, ""},
                 {11025, SPKRATE_11025, ""},
                 {22050, SPKRATE_22050, ""},
                 {44100, SPKRATE_44100, ""},
                 {48000, SPKRATE_8000, "DMA sound: Illegal sound rate 48000\n"}};
    for (const Case& c : cases) {
        snd::writes.clear();
        seam::log.clear();
        seam::delay_loops = 0;
        // Two bits that are not this driver's must survive the start. The other registers keep
        // their values from the previous case, so the write list is what proves that the sequence
        // ran again.
        snd::regs[VR41XX_DMAMSK] = 0x3;
        sound.requested.speed = c.speed;
        vr41xx_aiu_start();
        const std::vector<unsigned long> order = {VR41XX_SPKRATE, VR41XX_DMARST, VR41XX_DMAMSK,
                                                  VR41XX_DMASEN,  VR41XX_SPKCTL, VR41XX_SPKSEQ};
        EXPECT_EQ(written_regs(), order) << c.speed;
        EXPECT_EQ(snd::regs[VR41XX_SPKRATE], c.code) << c.speed;
        EXPECT_EQ(snd::regs[VR41XX_DMAMSK], 0x3 | DMAMSK_AIU_OUT);
        EXPECT_EQ(snd::regs[VR41XX_DMARST] & DMARST_ENABLE, DMARST_ENABLE);
        EXPECT_EQ(snd::regs[VR41XX_DMASEN] & DMASEN_ENABLE, DMASEN_ENABLE);
        EXPECT_EQ(snd::regs[VR41XX_SPKCTL] & SPKCTL_ENABLE, SPKCTL_ENABLE);
        EXPECT_EQ(snd::regs[VR41XX_SPKSEQ], SPKSEQ_RUN);
        EXPECT_EQ(seam::log, c.message);
        // 50 rounds of a millisecond's loop.
        EXPECT_EQ(seam::delay_loops, 50 * ((loops_per_sec * 4294000ULL) >> 32));
    }
}

TEST_F(DmaSound, StopLeavesTheOtherDriversBits)
{
    snd::regs[VR41XX_DMAMSK] = 0x7;
    snd::regs[VR41XX_SPKCTL] = 0x8001;
    snd::regs[VR41XX_CMUCLKMSK] = CMUCLKMSK_AIU | CMUCLKMSK_SIU | CMUCLKMSK_KIU;
    // Ends at 0 only if the driver writes the page bit as 1, by the fake's clearing rule;
    // VR41XX_MAIUINT below is a plain mask that has to be written with the bit cleared.
    snd::regs[VR41XX_AIUINT] = AIUINT_SPKPAGE;
    snd::regs[VR41XX_MAIUINT] = MAIUINT_SPKPAGE;
    vr41xx_aiu_stop();
    EXPECT_EQ(snd::regs[VR41XX_DMAMSK], 0x3);
    EXPECT_EQ(snd::regs[VR41XX_AIUINT], 0);
    EXPECT_EQ(snd::regs[VR41XX_MAIUINT], 0);
    EXPECT_EQ(snd::regs[VR41XX_SPKSEQ], 0);
    EXPECT_EQ(snd::regs[VR41XX_SPKCTL], 0x0001);
    EXPECT_EQ(snd::regs[VR41XX_CMUCLKMSK], CMUCLKMSK_SIU | CMUCLKMSK_KIU);
    EXPECT_EQ(snd::irq_calls, std::vector<std::string>{"disable 14"});
    // The channel stops before the sequencer, the sequencer before the output.
    std::vector<unsigned long> w = written_regs();
    // Gives the index of the first write to r, or w.size() when there was none; the register
    // values checked above show that the writes happened.
    auto at = [&](unsigned long r) { return std::find(w.begin(), w.end(), r) - w.begin(); };
    EXPECT_LT(at(VR41XX_DMAMSK), at(VR41XX_SPKSEQ));
    EXPECT_LT(at(VR41XX_SPKSEQ), at(VR41XX_SPKCTL));
    EXPECT_LT(at(VR41XX_SPKCTL), at(VR41XX_CMUCLKMSK));
}

TEST_F(DmaSound, InterruptSetUpStopsTheUnitAndAsksForIrq14)
{
    for (int result : {0, -EBUSY}) {
        snd::irq_calls.clear();
        snd::request_result = result;
        // Set running in both turns, so the 0 below shows that the unit is stopped whether or not
        // the line is granted.
        snd::regs[VR41XX_SPKSEQ] = SPKSEQ_RUN;
        // Success is 1 and failure 0, unlike request_irq's 0 and negative error.
        EXPECT_EQ(vr41xx_sound_irqinit(), result == 0 ? 1 : 0);
        EXPECT_EQ(snd::regs[VR41XX_SPKSEQ], 0);
        ASSERT_FALSE(snd::irq_calls.empty());
        EXPECT_EQ(snd::irq_calls.back(), "request 14 DMA sound");
    }
}

TEST_F(DmaSound, InitAppliesTheRequestAndClocksTheUnit)
{
    snd::regs[VR41XX_CMUCLKMSK] = CMUCLKMSK_KIU;
    dmasound_first_start = 0;
    sound.requested = {AFMT_S16_LE, 1, 16, 22050};
    vr41xx_sound_init();
    EXPECT_EQ(sound.applied.format, AFMT_S16_LE);
    EXPECT_EQ(sound.applied.speed, 22050);
    EXPECT_EQ(sound.trans, dmasound_converters);
    EXPECT_EQ(dmasound_first_start, 1);
    EXPECT_EQ(snd::regs[VR41XX_CMUCLKMSK], CMUCLKMSK_KIU | CMUCLKMSK_AIU);
}

TEST_F(DmaSound, FormatAndSpeedRulesAndWhatOutlivesTheOpen)
{
    // 4 and 0x1000 are not supported formats, and are stored as AFMT_S8 with 8 bits rather than
    // refused.
    struct Case {
        int asked, stored, size;
    } formats[] = {{AFMT_MU_LAW, AFMT_MU_LAW, 8},
                   {AFMT_A_LAW, AFMT_A_LAW, 8},
                   {AFMT_U8, AFMT_U8, 8},
                   {AFMT_S8, AFMT_S8, 8},
                   {AFMT_S16_LE, AFMT_S16_LE, 16},
                   {AFMT_S16_BE, AFMT_S16_BE, 16},
                   {AFMT_U16_LE, AFMT_U16_LE, 16},
                   {AFMT_U16_BE, AFMT_U16_BE, 16},
                   {4, AFMT_S8, 8},
                   {0x1000, AFMT_S8, 8}};
    for (const Case& c : formats) {
        EXPECT_EQ(dmasound_set_format(c.asked), c.stored);
        EXPECT_EQ(sound.requested.size, c.size);
        // AFMT_QUERY returns the stored format and must leave it alone, as the check of the
        // defaults after it confirms.
        EXPECT_EQ(dmasound_set_format(AFMT_QUERY), c.stored);
        EXPECT_EQ(sound.defaults.format, c.stored); // through the DSP minor
    }
    // The nearest rate wins: 8000 and 11025 meet at 9512.5, so 9512 goes down and 9513 up. 33075
    // lies exactly between 22050 and 44100 and goes down. Requests above 44100 get 44100.
    struct Rate {
        int asked, got;
    } rates[] = {{8000, 8000},   {9512, 8000},   {9513, 11025},  {16537, 11025}, {16538, 22050},
                 {33075, 22050}, {33076, 44100}, {48000, 44100}, {0, 8000}};
    for (const Rate& r : rates) {
        EXPECT_EQ(dmasound_set_speed(r.asked), r.got) << r.asked;
        EXPECT_EQ(sound.defaults.speed, r.got);
        EXPECT_EQ(sound.applied.speed, r.got); // applied by the init
    }
    EXPECT_EQ(dmasound_set_speed(-5), 8000);
    // Through the audio minor the defaults stay.
    sound.minor_class = SND_CLASS_AUDIO;
    EXPECT_EQ(dmasound_set_speed(22050), 22050);
    EXPECT_EQ(dmasound_set_stereo(7), 1);
    EXPECT_EQ(dmasound_set_format(AFMT_A_LAW), AFMT_A_LAW);
    EXPECT_EQ(sound.defaults.speed, 8000);
    EXPECT_EQ(sound.defaults.stereo, 0);
    EXPECT_EQ(sound.defaults.format, AFMT_S8);
    // Bits 0 to 8 without bit 2: the eight formats the table stores unchanged, while the 4 that
    // became AFMT_S8 is the missing bit.
    EXPECT_EQ(dmasound_supported_formats(), 0x1FB);
}

} // namespace
