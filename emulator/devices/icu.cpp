/*
 * Gathers interrupt sources into two summary words and one output level. Devices report lines,
 * unit status or GPIO pins through the setters, while the processor changes masks through
 * reg_write; both routes end in update. The summaries are computed on demand from the current
 * status and masks, so a source that goes idle leaves no stale bit behind. A unit with its own
 * mask must pass that mask and then the summary mask to reach the output.
 */
#include "devices/icu.h"

namespace emu {

namespace {
// Register offsets from 0x0B000000.
enum : uint32_t {
    SYSINT1 = 0x80, PIUINT = 0x82, AIUINT = 0x84, KIUINT = 0x86, GIUINTL = 0x88,
    DSIUINT = 0x8A, MSYSINT1 = 0x8C, MPIUINT = 0x8E, MAIUINT = 0x90, MKIUINT = 0x92,
    MGIUINTL = 0x94, MDSIUINT = 0x96, NMI = 0x98, SOFTINT = 0x9A,
    SYSINT2 = 0x200, GIUINTH = 0x202, FIRINT = 0x204, MSYSINT2 = 0x206, MGIUINTH = 0x208,
    MFIRINT = 0x20A,
};
}  // namespace

void Icu::set_line1(int bit, bool level) {
    uint16_t m = uint16_t(1u << bit);
    lines1_ = level ? (lines1_ | m) : (lines1_ & ~m);
    update();
}

void Icu::set_line2(int bit, bool level) {
    uint16_t m = uint16_t(1u << bit);
    lines2_ = level ? (lines2_ | m) : (lines2_ & ~m);
    update();
}

void Icu::set_unit_status(Sub unit, uint16_t status) {
    // Replaces the unit's whole status word, so the caller must pass all its pending bits, not
    // just new ones.
    sub_status_[unit] = status;
    update();
}

void Icu::set_gpio_pending(uint16_t low, uint16_t high) {
    gpio_low_ = low;
    gpio_high_ = high;
    update();
}

uint16_t Icu::level1() const {
    uint16_t s = lines1_;
    auto sub = [&](Sub u, int bit) {
        // Any status bit that survives the unit's mask sets the single summary bit: status 0x0006
        // with mask 0x0004 sets it, with mask 0x0001 it does not.
        if (sub_status_[u] & sub_mask_[u]) s |= uint16_t(1u << bit);
    };
    sub(Touch, kTouch);
    sub(Audio, kAudio);
    sub(Keyboard, kKeyboard);
    // The summary bit follows the masked pins only: an unmasked but idle
    // GPIO line must not keep IP2 up.
    if ((gpio_low_ & gpio_mask_low_) | (gpio_high_ & gpio_mask_high_))
        s |= uint16_t(1u << kGpio);
    return s;
}

uint16_t Icu::level2() const {
    uint16_t s = lines2_;
    if (sub_status_[Dsiu] & sub_mask_[Dsiu]) s |= uint16_t(1u << kDsiu);
    if (sub_status_[Fir] & sub_mask_[Fir]) s |= uint16_t(1u << kFir);
    return s;
}

void Icu::update() {
    bool level = ((level1() & mask1_) | (level2() & mask2_)) != 0;
    // The callback hears only changes of level. out_ is stored before the call and is kept up even
    // when no callback is set.
    if (level != out_) {
        out_ = level;
        if (ip2_) ip2_(level);
    }
}

uint16_t Icu::reg_read(uint32_t off) {
    switch (off) {
    // The summary masks are not applied here, so software can see a source that is barred from the
    // output.
    case SYSINT1: return level1();
    case PIUINT: return sub_status_[Touch];
    case AIUINT: return sub_status_[Audio];
    case KIUINT: return sub_status_[Keyboard];
    // Pin status is returned before masking, unlike the GPIO bit in the summary word.
    case GIUINTL: return gpio_low_;
    case DSIUINT: return sub_status_[Dsiu];
    case MSYSINT1: return mask1_;
    case MPIUINT: return sub_mask_[Touch];
    case MAIUINT: return sub_mask_[Audio];
    case MKIUINT: return sub_mask_[Keyboard];
    case MGIUINTL: return gpio_mask_low_;
    case MDSIUINT: return sub_mask_[Dsiu];
    case NMI: return nmi_;
    case SOFTINT: return soft_;
    case SYSINT2: return level2();
    case GIUINTH: return gpio_high_;
    case FIRINT: return sub_status_[Fir];
    case MSYSINT2: return mask2_;
    case MGIUINTH: return gpio_mask_high_;
    case MFIRINT: return sub_mask_[Fir];
    default: return 0;
    }
}

void Icu::reg_write(uint32_t off, uint16_t v) {
    switch (off) {
    case MSYSINT1: mask1_ = v; break;
    case MPIUINT: sub_mask_[Touch] = v; break;
    case MAIUINT: sub_mask_[Audio] = v; break;
    case MKIUINT: sub_mask_[Keyboard] = v; break;
    case MGIUINTL: gpio_mask_low_ = v; break;
    case MDSIUINT: sub_mask_[Dsiu] = v; break;
    // This value and the next are only stored and read back; neither enters the output level.
    case NMI: nmi_ = v; break;
    case SOFTINT: soft_ = v; break;
    case MSYSINT2: mask2_ = v; break;
    case MGIUINTH: gpio_mask_high_ = v; break;
    case MFIRINT: sub_mask_[Fir] = v; break;
    default: return;  // status views belong to their units
    }
    // A mask change can raise or drop the output with no device activity, so it is worked out
    // again here.
    update();
}

}  // namespace emu
