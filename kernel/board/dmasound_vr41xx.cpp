// DMA sound, the audio unit's side: the settings and their operations, the
// machine record, the register sequences that start, stop and pace the
// speaker and its DMA channel, and the sample converters with the two
// G.711 expansion tables.
//
// Every user frame becomes one 16-bit word holding a 10-bit value (0x200
// is silence); converters read user memory one sample at a time through
// the checked routines and write straight into the block through its
// uncached address. `applied` changes only in vr41xx_sound_init.
#include <abi/errno.h>
#include <abi/soundcard.h>
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/kernel.h>
#include <tamro/sound.h>
#include <vr41xx/aiu.h>
#include <vr41xx/cmu.h>
#include <vr41xx/dcu.h>
#include <vr41xx/icu.h>

namespace {

// ---- Expansion tables ----

// Each entry is the 16-bit linear value of the code, scaled to 10 bits.
constexpr u16 to_10bit(int linear)
{
    return (u16)((linear + 32767) >> 6);
}

constexpr int ulaw_linear(int code)
{
    int u = ~code & 0xff;
    int e = (u >> 4) & 7, m = u & 15;
    int t = (((m << 3) + 132) << e) - 132;
    return u & 0x80 ? -t : t;
}

constexpr int alaw_linear(int code)
{
    int a = code ^ 0x55;
    int m = a & 15, s = (a >> 4) & 7;
    int t = s == 0 ? (m << 4) + 8 : s == 1 ? (m << 4) + 264 : ((m << 4) + 264) << (s - 1);
    return a & 0x80 ? t : -t;
}

struct expansion {
    u16 v[256];
};

template <int (*linear)(int)> constexpr expansion make_expansion()
{
    expansion x{};
    for (int c = 0; c < 256; c++)
        x.v[c] = to_10bit(linear(c));
    return x;
}

constexpr expansion ulaw = make_expansion<ulaw_linear>();
constexpr expansion alaw = make_expansion<alaw_linear>();
static_assert(ulaw.v[0x00] == 10 && ulaw.v[0x80] == 1013 && ulaw.v[0x7f] == 511 && ulaw.v[0xff] == 511);
static_assert(alaw.v[0x00] == 425 && alaw.v[0x80] == 597 && alaw.v[0xd5] == 512);

// ---- Converters ----

// Slot of a format in the converter table, -1 for none.
int converter_slot(int format)
{
    switch (format) {
    case AFMT_MU_LAW:
        return 0;
    case AFMT_A_LAW:
        return 1;
    case AFMT_S8:
        return 2;
    case AFMT_U8:
        return 3;
    case AFMT_S16_BE:
        return 4;
    case AFMT_U16_BE:
        return 5;
    case AFMT_S16_LE:
        return 6;
    case AFMT_U16_LE:
        return 7;
    default:
        return -1;
    }
}

constexpr int slot_formats[DMASOUND_CONVERTERS] = {AFMT_MU_LAW, AFMT_A_LAW,  AFMT_S8,     AFMT_U8,
                                                   AFMT_S16_BE, AFMT_U16_BE, AFMT_S16_LE, AFMT_U16_LE};

// One user sample, widened; false when it cannot be read.
template <typename T, bool swap> bool read_sample(const char* user, unsigned& out)
{
    T v;
    if (get_user(v, (const T*)user))
        return false;
    out = v;
    if (swap)
        out = ((out & 0xff) << 8) | (out >> 8);
    return true;
}

// A sample's value before the final scaling: both samples of a stereo
// frame are summed on this scale and halved.
struct law {
    using sample = u8;
    static constexpr int bytes = 1;
    static unsigned value(unsigned c) { return sound.requested.format == AFMT_MU_LAW ? ulaw.v[c] : alaw.v[c]; }
    static unsigned scale(unsigned v) { return v; }
};
template <unsigned flip> struct pcm8 {
    using sample = u8;
    static constexpr int bytes = 1;
    static unsigned value(unsigned c) { return c ^ flip; }
    static unsigned scale(unsigned v) { return v << 2; }
};
template <unsigned flip> struct pcm16 {
    using sample = u16;
    static constexpr int bytes = 2;
    static unsigned value(unsigned w) { return w ^ flip; }
    static unsigned scale(unsigned v) { return v >> 6; }
};

template <typename F, bool swap>
ssize_t convert(const char* user, size_t count, u8* block, ssize_t* used, ssize_t left)
{
    using sample_t = typename F::sample;
    const bool stereo = sound.applied.stereo != 0;
    const size_t frame = (size_t)F::bytes * (stereo ? 2 : 1);
    size_t n = count / frame;
    if ((size_t)(left / 2) < n)
        n = (size_t)(left / 2);
    u16* out = (u16*)(block + *used);
    for (size_t i = 0; i < n; i++, user += frame) {
        unsigned a, b;
        if (!read_sample<sample_t, swap>(user, a))
            return -EFAULT;
        unsigned v = F::value(a);
        if (stereo) {
            if (!read_sample<sample_t, swap>(user + F::bytes, b))
                return -EFAULT;
            v = (v + F::value(b)) >> 1;
        }
        *out++ = (u16)F::scale(v);
    }
    *used += (ssize_t)(2 * n);
    // The unfilled tail plays as silence should the block go out short.
    for (ssize_t k = (left - (ssize_t)(2 * n)) / 2; k > 0; k--)
        *out++ = AIU_SILENCE;
    return (ssize_t)(n * frame);
}

// Read-modify-write of bits in a register other drivers share.
void change_bits(unsigned long reg, u16 set, u16 clear)
{
    irq_guard off;
    vr41xx_write16(reg, (u16)((vr41xx_read16(reg) | set) & ~clear));
}

} // namespace

extern "C" {

const u16 dmasound_ulaw_table[256] = {
#define E(i) ulaw.v[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E
};
const u16 dmasound_alaw_table[256] = {
#define E(i) alaw.v[i]
    E64(0), E64(64), E64(128), E64(192)
#undef E
#undef E8
#undef E64
};

const dmasound_converter dmasound_converters[DMASOUND_CONVERTERS] = {
    convert<law, false>,          convert<law, false>,     convert<pcm8<0x80>, false>,    convert<pcm8<0>, false>,
    convert<pcm16<0x8000>, true>, convert<pcm16<0>, true>, convert<pcm16<0x8000>, false>, convert<pcm16<0>, false>,
};

const dmasound_machine_ops dmasound_machine = {
    .machine_type = DMASOUND_VR41XX,
    .dma_alloc = nullptr,
    .dma_free = nullptr,
    .irqinit = vr41xx_sound_irqinit,
    .init = vr41xx_sound_init,
    .silence = vr41xx_sound_silence,
    .set_format = vr41xx_sound_set_format,
    .set_volume = nullptr,
    .set_bass = nullptr,
    .set_treble = nullptr,
    .set_gain = nullptr,
    .play = vr41xx_sound_play,
};

dmasound_state sound;
u8 dmasound_first_start = 1;

void vr41xx_aiu_irq_on(void)
{
    vr41xx_write16(VR41XX_MAIUINT, MAIUINT_SPKPAGE);
    enable_irq(IRQ_AUDIO);
}

void vr41xx_aiu_irq_off(void)
{
    disable_irq(IRQ_AUDIO);
    vr41xx_write16(VR41XX_MAIUINT, 0);
}

int vr41xx_aiu_rate_code(int speed)
{
    switch (speed) {
    case 8000:
        return SPKRATE_8000;
    case 11025:
        return SPKRATE_11025;
    case 22050:
        return SPKRATE_22050;
    case 44100:
        return SPKRATE_44100;
    default:
        return -1;
    }
}

int vr41xx_aiu_nearest_rate(int speed)
{
    static const int rates[] = {8000, 11025, 22050, 44100};
    int best = rates[0];
    for (int r : rates)
        if ((speed > r ? speed - r : r - speed) < (speed > best ? speed - best : best - speed))
            best = r;
    return best;
}

void vr41xx_aiu_start(void)
{
    int code = vr41xx_aiu_rate_code(sound.requested.speed);
    if (code < 0) {
        printk("DMA sound: Illegal sound rate %d\n", sound.requested.speed);
        code = SPKRATE_8000;
    }
    vr41xx_write16(VR41XX_SPKRATE, (u16)code);
    change_bits(VR41XX_DMARST, DMARST_ENABLE, 0);
    change_bits(VR41XX_DMAMSK, DMAMSK_AIU_OUT, 0);
    change_bits(VR41XX_DMASEN, DMASEN_ENABLE, 0);
    change_bits(VR41XX_SPKCTL, SPKCTL_ENABLE, 0);
    // The output settles for about 50 ms before the sequencer runs.
    const unsigned long ms = (unsigned long)(((unsigned long long)loops_per_sec * 4294000ULL) >> 32);
    for (int i = 0; i < 50; i++)
        __delay(ms);
    vr41xx_write16(VR41XX_SPKSEQ, SPKSEQ_RUN);
}

void vr41xx_aiu_stop(void)
{
    change_bits(VR41XX_DMAMSK, 0, DMAMSK_AIU_OUT);
    vr41xx_write16(VR41XX_AIUINT, AIUINT_ALL);
    vr41xx_aiu_irq_off();
    vr41xx_write16(VR41XX_SPKSEQ, 0);
    change_bits(VR41XX_SPKCTL, 0, SPKCTL_ENABLE);
    change_bits(VR41XX_CMUCLKMSK, 0, CMUCLKMSK_AIU);
}

// The queue ran dry: the channel would take its unchanged base address
// again and replay the last block, so the sequencer stops and the next
// block handed starts the unit afresh from its current address.
void vr41xx_aiu_pause(void)
{
    change_bits(VR41XX_DMAMSK, 0, DMAMSK_AIU_OUT);
    vr41xx_write16(VR41XX_SPKSEQ, 0);
    dmasound_first_start = 1;
}

int vr41xx_sound_irqinit(void)
{
    change_bits(VR41XX_DMAMSK, 0, DMAMSK_AIU_OUT);
    vr41xx_write16(VR41XX_AIUINT, AIUINT_ALL);
    vr41xx_aiu_stop();
    return request_irq(IRQ_AUDIO, vr41xx_sound_interrupt, 0, "DMA sound", nullptr) == 0;
}

void vr41xx_sound_init(void)
{
    sound.applied = sound.requested;
    sound.trans = dmasound_converters;
    dmasound_first_start = 1;
    change_bits(VR41XX_CMUCLKMSK, CMUCLKMSK_AIU, 0);
}

void vr41xx_sound_silence(void)
{
    vr41xx_aiu_stop();
}

int vr41xx_sound_set_format(int format)
{
    if (format == AFMT_QUERY)
        return sound.requested.format;
    int size;
    switch (format) {
    case AFMT_MU_LAW:
    case AFMT_A_LAW:
    case AFMT_U8:
    case AFMT_S8:
        size = 8;
        break;
    case AFMT_S16_LE:
    case AFMT_S16_BE:
    case AFMT_U16_LE:
    case AFMT_U16_BE:
        size = 16;
        break;
    default:
        format = AFMT_S8;
        size = 8;
        break;
    }
    sound.requested.format = format;
    sound.requested.size = size;
    if (sound.minor_class == SND_CLASS_DSP) {
        sound.defaults.format = format;
        sound.defaults.size = size;
    }
    return format;
}

// ---- Settings ----

// A speed the unit has no rate code for becomes the nearest one it has, so
// that the speed reported back is the speed played.
int dmasound_set_speed(int speed)
{
    if (speed < 0)
        return sound.requested.speed;
    sound.requested.speed = vr41xx_aiu_nearest_rate(speed);
    sound.mach.init();
    if (sound.minor_class == SND_CLASS_DSP)
        sound.defaults.speed = sound.requested.speed;
    return sound.requested.speed;
}

int dmasound_set_stereo(int stereo)
{
    if (stereo < 0)
        return sound.requested.stereo;
    sound.requested.stereo = stereo ? 1 : 0;
    if (sound.minor_class == SND_CLASS_DSP)
        sound.defaults.stereo = sound.requested.stereo;
    sound.mach.init();
    return sound.requested.stereo;
}

int dmasound_set_format(int format)
{
    return sound.mach.set_format(format);
}

void dmasound_apply(void)
{
    sound.mach.init();
}

void dmasound_apply_silent(void)
{
    sound.mach.init();
    sound.mach.silence();
}

ssize_t dmasound_convert(const char* user, size_t count, u8* block, ssize_t* used, ssize_t left)
{
    int slot = converter_slot(sound.requested.format);
    dmasound_converter c = slot >= 0 && sound.trans ? sound.trans[slot] : nullptr;
    return c ? c(user, count, block, used, left) : 0;
}

// The formats the table in use can convert.
int dmasound_supported_formats(void)
{
    int mask = 0;
    for (int i = 0; i < DMASOUND_CONVERTERS; i++)
        if (sound.trans && sound.trans[i])
            mask |= slot_formats[i];
    return mask;
}

} // extern "C"
