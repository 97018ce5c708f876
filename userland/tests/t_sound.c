/* The sound devices through nodes of the test root: tones and blocks of
 * every sample format through /dev/dsp and /dev/audio, which the emulator
 * captures (--audio-wav) and check_sound_capture.py judges with sox; the
 * settings requests with unknown formats and rates, odd write lengths, bad
 * buffers, the second writer, the mixer and the status text; and a reader
 * and a mixer opened and closed beside a playing writer, which must leave
 * its settings and the unit alone.
 *
 * What is played, in order (the checker expects exactly this):
 *   8000 Hz:  a 1000 Hz tone, unsigned 8 bit, 4000 frames; then one block
 *             (1024 frames) of each entry of `blocks`;
 *   22050 Hz: a 441 Hz tone, signed 16 bit little-endian, 11025 frames in
 *             two writes with the reader and mixer in between;
 *   44100 Hz: (asked for as 48000) a 2000 Hz tone, unsigned 8 bit stereo,
 *             4096 frames;
 *   11025 Hz: (asked for as 12000) a 500 Hz tone, signed 16 bit big-endian,
 *             2048 frames. */
#include <abi/soundcard.h>
#include <tamro_fcntl.h>
#include <tamro_syscalls.h>
#include <tamro_test.h>

#define P(s) ((long)(s))
#define DEV(minor) ((SOUND_MAJOR << 8) | (minor))
#define FRAMES 1024 /* one block */

static long err_of(long r)
{
    return r == -1 ? -errno : r;
}

/* A quarter of a sine, 256 steps to the period, amplitude 32767. */
static const short quarter[65] = {0,     804,   1608,  2410,  3212,  4011,  4808,  5602,  6393,  7179,  7962,
                                  8739,  9512,  10278, 11039, 11793, 12539, 13279, 14010, 14732, 15446, 16151,
                                  16846, 17530, 18204, 18868, 19519, 20159, 20787, 21403, 22005, 22594, 23170,
                                  23731, 24279, 24811, 25329, 25832, 26319, 26790, 27245, 27683, 28105, 28510,
                                  28898, 29268, 29621, 29956, 30273, 30571, 30852, 31113, 31356, 31580, 31785,
                                  31971, 32137, 32285, 32412, 32521, 32609, 32678, 32728, 32757, 32767};

static int sine(unsigned int phase)
{
    unsigned int k = phase >> 24;
    int q = k & 63;
    switch (k >> 6) {
    case 0:
        return quarter[q];
    case 1:
        return quarter[64 - q];
    case 2:
        return -quarter[q];
    default:
        return -quarter[64 - q];
    }
}

/* Phase steps: frequency * 2^32 / rate. */
#define STEP_1000_AT_8000 536870912u
#define STEP_441_AT_22050 85899346u
#define STEP_2000_AT_44100 194783097u
#define STEP_500_AT_11025 194783097u

static unsigned char buf[16384];

static long open_node(const char* path, long minor, long flags)
{
    long r = err_of(mknod(P(path), S_IFCHR | 0666, DEV(minor)));
    CHECK(r == 0 || r == -EEXIST);
    return err_of(open(P(path), flags, 0));
}

static long set_int(long fd, long cmd, int value)
{
    int v = value;
    long r = err_of(ioctl(fd, cmd, P(&v)));
    CHECK_EQ(r, 0);
    return v;
}

static void write_all(long fd, const unsigned char* data, long n)
{
    CHECK_EQ(err_of(write(fd, data, n)), n);
}

static void close_dsp(long fd)
{
    CHECK_EQ(err_of(close(fd, 0, 0)), 0);
}

/* ---- The conversion blocks ---- */

static unsigned int word(int i)
{
    return (unsigned int)(i * 40503 + 12345) & 0xffff;
}

enum kind { MONO8, STEREO8, MONO16, STEREO16 };
struct block {
    const char* node; /* /dsp or /audio */
    int format;       /* 0: the node's own */
    enum kind kind;
    int chunk; /* bytes per write; 0: all at once */
};

static const struct block blocks[] = {
    {"/audio", 0, MONO8, 0},
    {"/dsp", AFMT_A_LAW, MONO8, 0},
    {"/dsp", AFMT_S8, MONO8, 0},
    {"/dsp", AFMT_U8, MONO8, 0},
    {"/dsp", AFMT_U8, STEREO8, 0},
    {"/dsp", AFMT_S8, STEREO8, 0},
    {"/dsp", AFMT_MU_LAW, STEREO8, 0},
    {"/dsp", AFMT_S16_LE, MONO16, 0},
    {"/dsp", AFMT_S16_BE, MONO16, 0},
    {"/dsp", AFMT_U16_LE, MONO16, 0},
    {"/dsp", AFMT_U16_BE, MONO16, 0},
    {"/dsp", AFMT_S16_LE, STEREO16, 0},
    {"/dsp", AFMT_U16_BE, STEREO16, 0},
    {"/dsp", AFMT_S16_LE, MONO16, 3},
    {"/dsp", AFMT_A_LAW, STEREO8, 0},
};

static void put16(unsigned char* p, unsigned int w, int big)
{
    p[big] = (unsigned char)w;
    p[!big] = (unsigned char)(w >> 8);
}

/* One block of a format's input: 8-bit codes i and -i, 16-bit words w(i)
 * and w(i + 1024). */
static long fill_block(const struct block* b)
{
    int big = b->format == AFMT_S16_BE || b->format == AFMT_U16_BE;
    long n = 0;
    for (int i = 0; i < FRAMES; i++) {
        switch (b->kind) {
        case MONO8:
            buf[n++] = (unsigned char)i;
            break;
        case STEREO8:
            buf[n++] = (unsigned char)i;
            buf[n++] = (unsigned char)-i;
            break;
        case MONO16:
            put16(buf + n, word(i), big);
            n += 2;
            break;
        case STEREO16:
            put16(buf + n, word(i), big);
            put16(buf + n + 2, word(i + FRAMES), big);
            n += 4;
            break;
        }
    }
    return n;
}

static void play_block(const struct block* b)
{
    long fd = open_node(b->node, b->node[1] == 'a' ? SND_CLASS_AUDIO : SND_CLASS_DSP, O_WRONLY);
    CHECK(fd > 2);
    if (b->format)
        CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, b->format), b->format);
    int stereo = b->kind == STEREO8 || b->kind == STEREO16;
    if (b->node[1] == 'd')
        CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, stereo + 1), stereo + 1);
    long n = fill_block(b);
    if (!b->chunk) {
        write_all(fd, buf, n);
    } else {
        /* Odd lengths: each write takes the whole frames it was offered. */
        long done = 0;
        while (done < n) {
            long want = n - done < b->chunk ? n - done : b->chunk;
            long r = err_of(write(fd, buf + done, want));
            CHECK_EQ(r, want & ~1L);
            if (r <= 0)
                break;
            done += r;
        }
    }
    close_dsp(fd);
}

/* ---- Tones ---- */

static unsigned int tone(unsigned char* out, long frames, unsigned int phase, unsigned int step, int format,
                         int stereo)
{
    long n = 0;
    for (long i = 0; i < frames; i++, phase += step) {
        int s = sine(phase);
        for (int c = 0; c <= stereo; c++) {
            if (format == AFMT_U8) {
                out[n++] = (unsigned char)(128 + s / 258);
            } else {
                put16(out + n, (unsigned int)s & 0xffff, format == AFMT_S16_BE);
                n += 2;
            }
        }
    }
    return phase;
}

static long frame_bytes(int format, int stereo)
{
    return (format == AFMT_U8 ? 1 : 2) * (stereo + 1);
}

static void play_tone(int speed_asked, int speed, int format, int stereo, unsigned int step, long frames)
{
    long fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK(fd > 2);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, speed_asked), speed);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, format), format);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, stereo + 1), stereo + 1);
    tone(buf, frames, 0, step, format, stereo);
    write_all(fd, buf, frames * frame_bytes(format, stereo));
    close_dsp(fd);
}

/* ---- Settings requests and bad input ---- */

static long read_status(char* text, long size)
{
    long fd = open_node("/sndstat", SND_CLASS_STATUS, O_RDONLY);
    CHECK(fd > 2);
    CHECK_EQ(err_of(open(P("/sndstat"), O_RDONLY, 0)), -EBUSY);
    long n = 0, r;
    /* In 10-byte pieces: the whole text, then 0. */
    while (n + 10 < size && (r = err_of(read(fd, text + n, 10))) > 0)
        n += r;
    text[n] = 0;
    CHECK_EQ(err_of(close(fd, 0, 0)), 0);
    return n;
}

static int contains(const char* text, const char* part)
{
    long m = (long)strlen(part);
    for (; *text; text++)
        if (!memcmp(text, part, (size_t)m))
            return 1;
    return 0;
}

static void requests_and_bad_input(void)
{
    long fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK(fd > 2);
    /* Unknown formats become signed 8 bit; 0 asks. */
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, 0x1234), AFMT_S8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_QUERY), AFMT_S8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, 0x200), AFMT_S8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_GETFMTS, 0), 0x1FB);
    /* Rates without a code become the nearest the unit has; negative asks. */
    static const int rates[][2] = {{1, 8000},      {0, 8000},      {9000, 8000},        {9600, 11025},
                                   {16000, 11025}, {16538, 22050}, {32000, 22050},      {33075, 22050},
                                   {33076, 44100}, {96000, 44100}, {0x7fffffff, 44100}, {11025, 11025},
                                   {22050, 22050}, {8000, 8000}};
    for (unsigned int i = 0; i < sizeof rates / sizeof rates[0]; i++)
        CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, rates[i][0]), rates[i][1]);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, -1), 8000);
    /* Channels: 0 asks, 2 and more are stereo. */
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 1), 1);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 0), 1);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 5), 2);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_STEREO, -1), 1);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_STEREO, 0), 0);
    /* The block size of the requested settings against the applied ones:
     * the format request does not apply them. */
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_U8), AFMT_U8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 8000), 8000);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_GETBLKSIZE, 0), 2048);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_S16_LE);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_GETBLKSIZE, 0), 4096);
    int v = 0;
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_SUBDIVIDE, P(&v))), -EINVAL);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_SETFRAGMENT, P(&v))), -EINVAL);
    CHECK_EQ(err_of(ioctl(fd, 0x12345678, P(&v))), -EINVAL);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_SPEED, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_GETFMTS, 16)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_SYNC, 0)), 0);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_RESET, 0)), 0);
    /* Writes: less than a frame takes nothing; a frame and a half takes
     * the frame; a buffer that cannot be read is EFAULT. Nothing of this
     * is played: the queue is reset. */
    CHECK_EQ(err_of(write(fd, buf, 1)), 0);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 2), 2);
    CHECK_EQ(err_of(write(fd, buf, 6)), 4);
    CHECK_EQ(err_of(write(fd, buf, 3)), 0);
    CHECK_EQ(err_of(write(fd, (const void*)16, 400)), -EFAULT);
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_RESET, 0)), 0);
    /* Seeking a sound device is ESPIPE. */
    CHECK_EQ(err_of(lseek(fd, 0, 0)), -ESPIPE);
    /* One writer at a time; a reader is not limited. */
    CHECK_EQ(err_of(open(P("/dsp"), O_WRONLY | O_NONBLOCK, 0)), -EBUSY);
    long reader = err_of(open(P("/dsp"), O_RDONLY, 0));
    CHECK(reader > 2);
    CHECK_EQ(err_of(close(reader, 0, 0)), 0);
    close_dsp(fd);

    /* The closing restored the defaults, which requests through /dev/dsp
     * changed: stereo signed 16 bit at 8000 Hz. Back to unsigned 8 bit mono. */
    fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_QUERY), AFMT_S16_LE);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 0), 2);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_U8), AFMT_U8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 1), 1);
    close_dsp(fd);
    /* What a speed request through /dev/dsp leaves for the next open is
     * the rate it answered. */
    fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 96000), 44100);
    close_dsp(fd);
    fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, -1), 44100);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 8000), 8000);
    close_dsp(fd);
    /* The audio minor's settings last only while it is open. */
    fd = open_node("/audio", SND_CLASS_AUDIO, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_QUERY), AFMT_MU_LAW);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 22050), 22050);
    close_dsp(fd);
    fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_QUERY), AFMT_U8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, -1), 8000);
    close_dsp(fd);

    /* The mixer: version, information record and its counter of
     * write-direction requests (two so far: the two writes below). */
    long mixer = open_node("/mixer", SND_CLASS_MIXER, O_RDONLY);
    CHECK(mixer > 2);
    CHECK_EQ(set_int(mixer, OSS_GETVERSION, 0), SOUND_VERSION);
    CHECK_EQ(set_int(mixer, SOUND_MIXER_WRITE_VOLUME, 50), 0);
    CHECK_EQ(set_int(mixer, SOUND_MIXER_READ_DEVMASK, 1), 0);
    CHECK_EQ(err_of(ioctl(mixer, 0xC0044D55, P(&v))), -EINVAL);
    struct mixer_info info;
    CHECK_EQ(err_of(ioctl(mixer, SOUND_MIXER_INFO, P(&info))), 0);
    CHECK_EQ(strcmp(info.id, "VR41XX"), 0);
    CHECK_EQ(strcmp(info.name, "VR41XX"), 0);
    CHECK_EQ(info.modify_counter, 2);
    CHECK_EQ(err_of(ioctl(mixer, SOUND_MIXER_INFO, 16)), -EFAULT);
    CHECK_EQ(err_of(close(mixer, 0, 0)), 0);
}

/* A writer playing at 22050 Hz in signed 16 bit; meanwhile a reader opens
 * and closes /dev/dsp and /dev/audio and the mixer is opened and closed. */
static void reader_beside_writer(void)
{
    static char text[600];
    long fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK(fd > 2);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 22050), 22050);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE), AFMT_S16_LE);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 1), 1);
    unsigned int phase = tone(buf, 6000, 0, STEP_441_AT_22050, AFMT_S16_LE, 0);
    write_all(fd, buf, 12000);

    for (int minor = SND_CLASS_DSP; minor <= SND_CLASS_AUDIO; minor++) {
        long r = open_node(minor == SND_CLASS_DSP ? "/dsp" : "/audio", minor, O_RDONLY);
        CHECK(r > 2);
        /* A reader may ask, without waiting for the queue; it may not
         * change, drain or reset what the writer plays. */
        CHECK_EQ(set_int(r, SNDCTL_DSP_SPEED, -1), 22050);
        CHECK_EQ(set_int(r, SNDCTL_DSP_SETFMT, AFMT_QUERY), AFMT_S16_LE);
        CHECK_EQ(set_int(r, SNDCTL_DSP_CHANNELS, 0), 1);
        int v = 8000;
        CHECK_EQ(err_of(ioctl(r, SNDCTL_DSP_SPEED, P(&v))), -EBUSY);
        v = AFMT_U8;
        CHECK_EQ(err_of(ioctl(r, SNDCTL_DSP_SETFMT, P(&v))), -EBUSY);
        v = 2;
        CHECK_EQ(err_of(ioctl(r, SNDCTL_DSP_CHANNELS, P(&v))), -EBUSY);
        CHECK_EQ(err_of(ioctl(r, SNDCTL_DSP_SYNC, 0)), -EBUSY);
        CHECK_EQ(err_of(ioctl(r, SNDCTL_DSP_RESET, 0)), -EBUSY);
        CHECK_EQ(err_of(close(r, 0, 0)), 0);
    }
    long mixer = open_node("/mixer", SND_CLASS_MIXER, O_RDONLY);
    CHECK(mixer > 2);
    CHECK_EQ(err_of(close(mixer, 0, 0)), 0);

    read_status(text, sizeof text);
    CHECK(contains(text, "Vr41xx DMA sound driver:\n"));
    CHECK(contains(text, "\tsound.format = 0x10 (signed 16 bit little)\n"));
    CHECK(contains(text, "\tsound.speed = 22050Hz (phys. 22050Hz)\n"));
    CHECK(contains(text, "\tsound.stereo = 0x0 (mono)\n"));
    CHECK(contains(text, "\tsq.block_size = 2048 sq.max_count = 64 sq.max_active = 64\n"));
    CHECK(contains(text, "\tsq.active = 3 sq.syncing = 0\n"));
    int blksize = 0;
    CHECK_EQ(err_of(ioctl(fd, SNDCTL_DSP_GETBLKSIZE, P(&blksize))), 0);
    CHECK_EQ(blksize, 2048);

    tone(buf, 5025, phase, STEP_441_AT_22050, AFMT_S16_LE, 0);
    write_all(fd, buf, 10050);
    close_dsp(fd);
    /* Back to the 8000 Hz unsigned 8-bit defaults, without playing. */
    fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 8000), 8000);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_U8), AFMT_U8);
    close_dsp(fd);
}

int main(void)
{
    long low;
    do
        low = open(P("/"), O_RDONLY, 0);
    while (low >= 0 && low < 2);

    play_tone(8000, 8000, AFMT_U8, 0, STEP_1000_AT_8000, 4000);
    for (unsigned int i = 0; i < sizeof blocks / sizeof blocks[0]; i++)
        play_block(&blocks[i]);
    requests_and_bad_input();
    reader_beside_writer();
    play_tone(48000, 44100, AFMT_U8, 1, STEP_2000_AT_44100, 4096);
    play_tone(12000, 11025, AFMT_S16_BE, 0, STEP_500_AT_11025, 2048);
    /* The defaults again, for whoever plays next. */
    long fd = open_node("/dsp", SND_CLASS_DSP, O_WRONLY);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SPEED, 8000), 8000);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_SETFMT, AFMT_U8), AFMT_U8);
    CHECK_EQ(set_int(fd, SNDCTL_DSP_CHANNELS, 1), 1);
    close_dsp(fd);
    return test_result();
}
