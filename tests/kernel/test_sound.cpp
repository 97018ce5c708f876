// The sound core's minors and dispatch, the converters and expansion
// tables, the blocks' placement for the DMA, and the cost of one block's
// interrupt. Playback as the emulator captures it is t_sound's.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/soundcard.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/sound.h>
#include <tamro/string.h>
#include <vr41xx/aiu.h>
#include <vr41xx/dmaau.h>

namespace {

struct kernel_limit {
    unsigned long saved = get_addr_limit();
    kernel_limit() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_limit() { set_addr_limit(saved); }
};

// A sound node opened as a private file.
struct sound_file {
    dentry* d = nullptr;
    filp f;
    int error;
    sound_file(int minor, unsigned int mode, unsigned int flags = 0)
    {
        inode* ino = get_empty_inode();
        init_special_inode(ino, S_IFCHR | 0600, MKDEV(SOUND_MAJOR, minor));
        d = d_alloc_root(ino);
        // The open must see the flags: the record first, then the open.
        file_operations* fops = ino->i_fop;
        ino->i_fop = nullptr;
        init_private_file(&f, d, (int)mode);
        ino->i_fop = f.f_op = fops;
        f.f_flags = flags;
        error = fops->open(ino, &f);
    }
    ~sound_file()
    {
        if (!error && f.f_op->release)
            f.f_op->release(d->d_inode, &f);
        dput(d);
    }
    ssize_t write(const void* buf, size_t n)
    {
        kernel_limit k;
        loff_t pos = 0;
        return f.f_op->write(&f, (const char*)buf, n, &pos);
    }
    int ioctl(unsigned int cmd, int* v)
    {
        kernel_limit k;
        return f.f_op->ioctl(d->d_inode, &f, cmd, (unsigned long)v);
    }
};

int probe_opens;
int probe_open(inode*, filp*)
{
    probe_opens++;
    return 0;
}
file_operations probe_fops = {.open = probe_open};

} // namespace

// Before any writer has set a queue up, a reset has no ring to step
// through: it stops the unit and leaves the front at 0.
KTEST(sound_reset_before_any_writer)
{
    KEXPECT_EQ(sq.max_count, 0);
    sound_file r(SND_CLASS_DSP, FMODE_READ);
    KEXPECT_EQ(r.error, 0);
    KEXPECT_EQ(r.ioctl(SNDCTL_DSP_RESET, nullptr), 0);
    KEXPECT_EQ(sq.front, 0);
    KEXPECT_EQ(sq.count, 0);
}

KTEST(sound_core_minors_by_class)
{
    // The DMA sound driver holds DSP 3, mixer 0 and status 6 from boot.
    int a = register_sound_dsp(&probe_fops, -1);
    KEXPECT_EQ(a, 19);
    KEXPECT_EQ(register_sound_dsp(&probe_fops, 0), -EBUSY);
    KEXPECT_EQ(register_sound_dsp(&probe_fops, 2), 35);
    KEXPECT_EQ(register_sound_dsp(&probe_fops, -1), 51);
    unregister_sound_dsp(19);
    KEXPECT_EQ(register_sound_dsp(&probe_fops, -1), 19);
    KEXPECT_EQ(register_sound_mixer(&probe_fops, -1), 16);
    KEXPECT_EQ(register_sound_special(&probe_fops, 6), -ENOENT);
    KEXPECT_EQ(register_sound_special(&probe_fops, 22), 22);
    KEXPECT_EQ(register_sound_synth(&probe_fops, 7), 9 + 7 * 16);
    KEXPECT_EQ(register_sound_midi(&probe_fops, -1), 2);

    // Card 1's audio (20) and class 5 (21) are its DSP (19).
    probe_opens = 0;
    static const int dsp_side[] = {19, 20, 21};
    for (int minor : dsp_side) {
        sound_file f(minor, FMODE_READ);
        KEXPECT_EQ(f.error, 0);
    }
    KEXPECT_EQ(probe_opens, 3);
    {
        sound_file f(67, FMODE_READ); // card 4's DSP: nobody
        KEXPECT_EQ(f.error, -ENODEV);
        f.error = -1;
    }
    static const int dsps[] = {19, 35, 51};
    for (int minor : dsps)
        unregister_sound_dsp(minor);
    unregister_sound_mixer(16);
    unregister_sound_special(22);
    unregister_sound_synth(9 + 7 * 16);
    unregister_sound_midi(2);
    unsigned long pos = ktest_log_end();
    unregister_sound_dsp(35);
    static char log[128];
    ktest_log_since(pos, log, sizeof log);
    KEXPECT_STREQ(log, "<3>Sound device 35 went missing!\n");
}

KTEST(sound_expansion_tables_and_converters)
{
    KEXPECT_EQ(dmasound_ulaw_table[0x00], 10);
    KEXPECT_EQ(dmasound_ulaw_table[0x80], 1013);
    KEXPECT_EQ(dmasound_ulaw_table[0xff], 511);
    KEXPECT_EQ(dmasound_alaw_table[0x00], 425);
    KEXPECT_EQ(dmasound_alaw_table[0x80], 597);
    KEXPECT_EQ(dmasound_alaw_table[0xd5], 512);
    u16 lo = 1024, hi = 0;
    for (int c = 0; c < 256; c++) {
        lo = dmasound_alaw_table[c] < lo ? dmasound_alaw_table[c] : lo;
        hi = dmasound_alaw_table[c] > hi ? dmasound_alaw_table[c] : hi;
    }
    KEXPECT_EQ(lo, 7);
    KEXPECT_EQ(hi, 1015);

    dmasound_state saved = sound;
    static u8 block[2048];
    kernel_limit k;
    struct row {
        int format, stereo;
        u8 in[8];
        size_t count;
        ssize_t consumed;
        u16 first;
    };
    static const row rows[] = {
        {AFMT_S16_LE, 1, {0, 0x80, 0, 0x80, 0, 0x80}, 6, 4, 0},
        {AFMT_S8, 1, {0x01, 0xff}, 2, 2, 512},
        {AFMT_U8, 0, {0xff}, 1, 1, 1020},
        {AFMT_MU_LAW, 0, {0xff}, 1, 1, 511},
        {AFMT_A_LAW, 0, {0xd5}, 1, 1, 512},
        {AFMT_U16_BE, 0, {0xff, 0xc0}, 2, 2, 0x3ff},
        {AFMT_S16_BE, 1, {0x80, 0x00, 0x7f, 0xff}, 4, 4, 511},
        {AFMT_S16_LE, 0, {0x01}, 1, 0, AIU_SILENCE},
    };
    for (const row& r : rows) {
        sound.requested.format = sound.applied.format = r.format;
        sound.applied.stereo = r.stereo;
        sound.trans = dmasound_converters;
        ssize_t used = 0;
        KEXPECT_EQ(dmasound_convert((const char*)r.in, r.count, block, &used, 2048), r.consumed);
        KEXPECT_EQ(((u16*)block)[0], r.first);
    }
    // 100 frames into a fresh block: 200 bytes used, the rest silence.
    static u8 frames[100];
    memset(frames, 0x80, sizeof frames);
    sound.requested.format = AFMT_U8;
    sound.applied.stereo = 0;
    ssize_t used = 0;
    KEXPECT_EQ(dmasound_convert((const char*)frames, 100, block, &used, 2048), 100);
    KEXPECT_EQ(used, 200);
    int silent = 0;
    for (int i = 100; i < 1024; i++)
        silent += ((u16*)block)[i] == AIU_SILENCE;
    KEXPECT_EQ(silent, 924);
    // A user buffer that cannot be read.
    {
        set_addr_limit(USER_ADDR_LIMIT);
        used = 0;
        KEXPECT_EQ(dmasound_convert((const char*)16, 100, block, &used, 2048), -EFAULT);
        KEXPECT_EQ(used, 0);
        set_addr_limit(KERNEL_ADDR_LIMIT);
    }

    sound.minor_class = SND_CLASS_AUDIO;
    KEXPECT_EQ(vr41xx_sound_set_format(4), AFMT_S8);
    KEXPECT_EQ(vr41xx_sound_set_format(AFMT_QUERY), AFMT_S8);
    KEXPECT_EQ(dmasound_set_speed(48000), 44100);
    KEXPECT_EQ(dmasound_set_speed(-1), 44100);
    KEXPECT_EQ(vr41xx_aiu_rate_code(44100), SPKRATE_44100);
    KEXPECT_EQ(vr41xx_aiu_rate_code(48000), -1);
    sound = saved;
    dmasound_apply_silent();
}

// Every block lies where the DMA address registers reach, 2 KB aligned,
// reached uncached; the first open for writing makes 64 of them.
KTEST(sound_blocks_in_dma_reach)
{
    {
        sound_file w(SND_CLASS_DSP, FMODE_WRITE, O_WRONLY);
        KEXPECT_EQ(w.error, 0);
        KEXPECT_EQ(sq.max_count, 64);
        KEXPECT_EQ(sq.block_size, 2048);
        int bad = 0;
        for (int i = 0; i < sq.max_count; i++) {
            unsigned long a = (unsigned long)sq.buffers[i];
            if ((a & 0xe0000000UL) != 0xa0000000UL || (a & 2047) || (a & 0x1fffffffUL) + 2048 > DMAAU_REACH)
                bad++;
        }
        KEXPECT_EQ(bad, 0);
        // A second writer is turned away; a reader is not, nor does it
        // change the writer's settings.
        sound_file w2(SND_CLASS_DSP, FMODE_WRITE, O_WRONLY | O_NONBLOCK);
        KEXPECT_EQ(w2.error, -EBUSY);
        w2.error = -1;
        int v = AFMT_S16_LE;
        KEXPECT_EQ(w.ioctl(SNDCTL_DSP_SETFMT, &v), 0);
        {
            sound_file r(SND_CLASS_AUDIO, FMODE_READ);
            KEXPECT_EQ(r.error, 0);
        }
        KEXPECT_EQ(sound.requested.format, AFMT_S16_LE);
        KEXPECT_EQ(sq.busy, 1);
        KEXPECT_TRUE(sq.buffers != nullptr);
        v = AFMT_U8; // the DSP minor's setting outlives the open
        KEXPECT_EQ(w.ioctl(SNDCTL_DSP_SETFMT, &v), 0);
    }
    KEXPECT_EQ(sq.busy, 0);
    KEXPECT_TRUE(dmasound_blocks == nullptr);
}

namespace {
volatile int block_interrupts;
unsigned long handler_cost;
irq_handler_t saved_handler;

void counting_handler(int irq, void* dev, trap_frame* frame)
{
    unsigned long c0 = read_c0_count();
    saved_handler(irq, dev, frame);
    handler_cost += (read_c0_count() - c0) * 2;
    block_interrupts = block_interrupts + 1;
}
} // namespace

// One block's interrupt, end to end: the time a spinning loop loses to it
// (exception entry, dispatch, the handler handing the next block, exit).
KTEST(sound_speed_block_interrupt)
{
    static u8 data[8 * 1024];
    memset(data, 0x80, sizeof data);
    sound_file w(SND_CLASS_DSP, FMODE_WRITE, O_WRONLY);
    KEXPECT_EQ(w.error, 0);
    irq_action* a = irq_action_table[IRQ_AUDIO];
    KEXPECT_TRUE(a && a->handler == vr41xx_sound_interrupt);
    if (!a)
        return;
    saved_handler = a->handler;
    handler_cost = 0;
    block_interrupts = 0;
    {
        irq_guard off;
        a->handler = counting_handler;
    }
    int v = AFMT_U8;
    KEXPECT_EQ(w.ioctl(SNDCTL_DSP_SETFMT, &v), 0);
    KEXPECT_EQ(w.write(data, sizeof data), (ssize_t)sizeof data);
    // Spin until five more block interrupts have come (eight blocks). Each shows as the one
    // long gap between two successive readings of the counter around the
    // change of the interrupt count; the least of them is the cost with no
    // tick or soft interrupt mixed in.
    unsigned long best = ~0UL, total = 0;
    int seen = 0, b_prev = block_interrupts, start = b_prev;
    unsigned long t_prev = read_c0_count(), gap_before = 0;
    bool pending = false;
    const unsigned long give_up = t_prev + 3 * (73728000UL / 2); // 3 s of the counter at 73.728 MHz
    while ((block_interrupts - start < 5 || pending) && (long)(t_prev - give_up) < 0) {
        unsigned long t = read_c0_count();
        int b = block_interrupts;
        if (pending) {
            unsigned long gap = (t - t_prev) > gap_before ? (t - t_prev) : gap_before;
            gap *= 2;
            best = gap < best ? gap : best;
            total += gap;
            seen++;
            pending = false;
        }
        if (b != b_prev) {
            gap_before = t - t_prev;
            pending = true;
            b_prev = b;
        }
        t_prev = t;
    }
    {
        irq_guard off;
        a->handler = saved_handler;
    }
    int n = block_interrupts;
    printk("sound: one DMA block interrupt costs %lu instructions at best (mean %lu of %d), its handler %lu\n",
           best, seen ? total / seen : 0, seen, n ? handler_cost / n : 0);
    KEXPECT_TRUE(seen > 0);
    KEXPECT_TRUE(best < 20000);
}

// A short block waits in the queue until a sync, which plays it (its tail
// silent) and returns once the unit is done with it.
KTEST(sound_partial_block_waits_for_sync)
{
    static u8 data[1000];
    memset(data, 0x80, sizeof data);
    sound_file w(SND_CLASS_DSP, FMODE_WRITE, O_WRONLY);
    KEXPECT_EQ(w.error, 0);
    int v = AFMT_U8;
    KEXPECT_EQ(w.ioctl(SNDCTL_DSP_SETFMT, &v), 0);
    v = 1;
    KEXPECT_EQ(w.ioctl(SNDCTL_DSP_CHANNELS, &v), 0);
    KEXPECT_EQ(w.write(data, sizeof data), 1000);
    KEXPECT_EQ(sq.count, 1);
    KEXPECT_EQ(sq.rear_size, 2000);
    KEXPECT_EQ(sq.active, 0);
    KEXPECT_EQ(((u16*)sq.buffers[sq.rear])[1023], AIU_SILENCE);
    unsigned long start = jiffies;
    KEXPECT_EQ(w.ioctl(SNDCTL_DSP_SYNC, nullptr), 0);
    // 1024 frames at 8000 Hz: 128 ms, after the 50 ms the start waits.
    KEXPECT_TRUE(jiffies - start >= 12);
    KEXPECT_EQ(sq.active, 0);
    KEXPECT_EQ(sq.count, 0);
    KEXPECT_EQ(sq.syncing, 0);
}

// The option parser, bound to no boot word: its refusals and what it keeps.
KTEST(sound_setup_words)
{
    struct row {
        int ints[4];
        const char* message; // null: none
        int buffers, radius;
    };
    static const row rows[] = {
        {{0}, nullptr, 64, 0},
        {{1, 8}, "<4>dmasound_setup: illegal number of arguments\n", 64, 0},
        {{2, 3, 2}, "<4>dmasound_setup: illegal number of buffers, using default = 64\n", 64, 0},
        {{2, 64, 4}, "<4>dmasound_setup: illegal buffer size, using default = 2\n", 64, 0},
        {{3, 64, 2, 11}, "<4>dmasound_setup: illegal catch radius, using default = 0\n", 64, 0},
        {{3, 16, 2, 10}, nullptr, 16, 10},
    };
    static char log[256];
    for (const row& r : rows) {
        unsigned long pos = ktest_log_end();
        int ints[4];
        memcpy(ints, r.ints, sizeof ints);
        dmasound_setup(nullptr, ints);
        ktest_log_since(pos, log, sizeof log);
        KEXPECT_STREQ(log, r.message ? r.message : "");
        KEXPECT_EQ(dmasound_num_buffers, r.buffers);
        KEXPECT_EQ(dmasound_catch_radius, r.radius);
        dmasound_num_buffers = 64;
        dmasound_catch_radius = 0;
    }
}
