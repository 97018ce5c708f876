// DMA sound, the device side: the ring of 2 KB blocks between writers and
// the audio unit's DMA channel, the end-of-block interrupt that advances
// it, and the DSP (also the audio minor), mixer and status devices of the
// sound core.
//
// The DMA holds at most two blocks, the playing one and the next. The
// interrupt changes `count`, `active` and `front` and hands blocks on;
// writers commit a filled block with the audio interrupt masked, and play
// runs with it masked from start to end. One writer holds the queue; files
// opened only for reading never touch it, nor the playing writer's
// settings or the unit.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/soundcard.h>
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/blkdev.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/sound.h>
#include <tamro/string.h>
#include <tamro/wait.h>
#include <vr41xx/aiu.h>
#include <vr41xx/dcu.h>
#include <vr41xx/dmaau.h>

extern "C" {
dmasound_queue sq;
int dmasound_num_buffers = 64;
int dmasound_buffer_kb = 2;
int dmasound_catch_radius = 0;
u8** dmasound_blocks;
void** dmasound_allocs;
}

namespace {

constexpr long SLEEP_TICKS = 100;
constexpr int STATUS_TEXT = 512;

struct {
    int busy;
    char text[STATUS_TEXT];
    int length;
    int position;
} status;

int mixer_modify_counter;

// The block's address as the DMA address unit takes it.
unsigned long block_dma_address(const u8* block)
{
    return (unsigned long)block & 0x1fffffffUL;
}

// ---- Block memory ----

// A block the DMA can reach: 2 KB aligned, below 32 MB (the DMA zone lies
// inside that), written through the uncached alias.
u8* alloc_block(int i)
{
    void* p = kmalloc(2048, ALLOC_KERNEL | ALLOC_DMA);
    if (p && ((unsigned long)p & 2047)) {
        kfree(p);
        p = kmalloc(4096, ALLOC_KERNEL | ALLOC_DMA);
    }
    dmasound_allocs[i] = p;
    if (!p)
        return nullptr;
    unsigned long a = ((unsigned long)p + 2047) & ~2047UL;
    if (block_dma_address((u8*)a) + 2048 > DMAAU_REACH)
        return nullptr;
    // No cached line of the block may be written back over what the
    // uncached writes put there.
    dma_cache_wback_inv(a, 2048);
    return (u8*)(a | KSEG1);
}

// ---- DSP device ----

loff_t dmasound_llseek(filp*, loff_t, int)
{
    return -ESPIPE;
}

int dmasound_dsp_open(inode* ino, filp* file)
{
    if (file->f_mode & FMODE_WRITE) {
        while (sq.busy) {
            if (file->f_flags & O_NONBLOCK)
                return -EBUSY;
            interruptible_sleep_on_timeout(&sq.open_wait, SLEEP_TICKS);
            if (signal_pending(current))
                return -EINTR;
        }
        sq.busy = 1;
        if (dmasound_alloc_buffers()) {
            sq.busy = 0;
            __wake_up(&sq.open_wait, WAKE_INTERRUPTIBLE_ONE);
            return -ENOMEM;
        }
        dmasound_queue_setup(dmasound_num_buffers, dmasound_buffer_kb * 1024, dmasound_blocks);
        sq.writer_flags = (int)file->f_flags;
    } else if (sq.busy) {
        // A reader beside a playing writer: the writer's settings stay.
        return 0;
    }
    sound.minor_class = (int)(MINOR(ino->i_rdev) & 15);
    sound.requested = sound.applied = sound.defaults;
    dmasound_apply();
    if (sound.minor_class == SND_CLASS_AUDIO) {
        dmasound_set_speed(8000);
        dmasound_set_stereo(0);
        dmasound_set_format(AFMT_MU_LAW);
    }
    return 0;
}

ssize_t dmasound_dsp_write(filp*, const char* buf, size_t length, loff_t*)
{
    if (!length)
        return 0;
    ssize_t written = 0, r = 0;
    if (sq.count > 0 && sq.rear_size < sq.block_size) {
        ssize_t used = sq.rear_size;
        r = dmasound_convert(buf, length, sq.buffers[sq.rear], &used, sq.block_size - sq.rear_size);
        if (r <= 0)
            return r;
        buf += r;
        length -= (size_t)r;
        written += r;
        sq.rear_size = (int)used;
    }
    for (;;) {
        while (sq.count == sq.max_active) {
            dmasound_kick();
            if (sq.writer_flags & O_NONBLOCK)
                return written ? written : -EAGAIN;
            interruptible_sleep_on_timeout(&sq.room_wait, SLEEP_TICKS);
            if (signal_pending(current))
                return written ? written : -EINTR;
        }
        int next = (sq.rear + 1) % sq.max_count;
        ssize_t used = 0;
        r = dmasound_convert(buf, length, sq.buffers[next], &used, sq.block_size);
        if (r <= 0)
            break;
        buf += r;
        length -= (size_t)r;
        written += r;
        if (!used)
            break;
        disable_irq(IRQ_AUDIO);
        sq.rear = next;
        sq.rear_size = (int)used;
        sq.count++;
        enable_irq(IRQ_AUDIO);
    }
    dmasound_kick();
    return r < 0 ? r : written;
}

int dmasound_dsp_release(inode*, filp* file)
{
    if (!(file->f_mode & FMODE_WRITE)) {
        // The queue and the unit are the writer's while one holds them.
        if (!sq.busy) {
            sound.requested = sound.applied = sound.defaults;
            dmasound_apply_silent();
        }
        return 0;
    }
    int result = 0;
    if (sq.busy)
        result = dmasound_drain(file);
    sound.requested = sound.applied = sound.defaults;
    dmasound_apply_silent();
    dmasound_free_buffers();
    sq.busy = 0;
    __wake_up(&sq.open_wait, WAKE_INTERRUPTIBLE_ONE);
    return result;
}

int dmasound_mixer_ioctl(inode*, filp*, unsigned int cmd, unsigned long arg);

// A file that does not hold the queue while another does: it may ask, but
// must not drain, reset or change what the writer plays.
bool bystander(const filp* file)
{
    return sq.busy && !(file->f_mode & FMODE_WRITE);
}

// Reads an int, applies `set` and writes its result back, after the queue
// has run empty. A value that only asks (`asks`) changes nothing, so a
// bystander may send it, without the drain.
template <typename F> int int_setting(filp* file, unsigned long arg, bool (*asks)(int), F set)
{
    const bool aside = bystander(file);
    if (!aside)
        (void)dmasound_drain(file);
    int v;
    if (get_user(v, (int*)arg))
        return -EFAULT;
    if (aside && !asks(v))
        return -EBUSY;
    return put_user(set(v), (int*)arg) ? -EFAULT : 0;
}

bool negative(int v)
{
    return v < 0;
}

bool below_one(int v)
{
    return v < 1;
}

bool zero(int v)
{
    return v == 0;
}

int dmasound_dsp_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case SNDCTL_DSP_RESET:
        if (bystander(file))
            return -EBUSY;
        dmasound_queue_reset();
        return 0;
    case SNDCTL_DSP_SYNC:
    case SNDCTL_DSP_POST:
        return bystander(file) ? -EBUSY : dmasound_drain(file);
    case SNDCTL_DSP_SPEED:
        return int_setting(file, arg, negative, [](int v) { return dmasound_set_speed(v); });
    case SNDCTL_DSP_STEREO:
        return int_setting(file, arg, negative, [](int v) { return dmasound_set_stereo(v); });
    case SNDCTL_DSP_CHANNELS:
        return int_setting(file, arg, below_one, [](int v) { return dmasound_set_stereo(v - 1) + 1; });
    case SNDCTL_DSP_SETFMT:
        return int_setting(file, arg, zero, [](int v) { return dmasound_set_format(v); });
    case SNDCTL_DSP_GETFMTS:
        return put_user(dmasound_supported_formats(), (int*)arg) ? -EFAULT : 0;
    case SNDCTL_DSP_GETBLKSIZE: {
        int applied = sound.applied.size * (sound.applied.stereo + 1);
        int size = applied ? sq.block_size * sound.requested.size * (sound.requested.stereo + 1) / applied
                           : sq.block_size;
        return put_user(size, (int*)arg) ? -EFAULT : 0;
    }
    case SNDCTL_DSP_SUBDIVIDE:
    case SNDCTL_DSP_SETFRAGMENT:
        return -EINVAL;
    default:
        return dmasound_mixer_ioctl(ino, file, cmd, arg);
    }
}

file_operations dmasound_dsp_fops = {
    .llseek = dmasound_llseek,
    .write = dmasound_dsp_write,
    .ioctl = dmasound_dsp_ioctl,
    .open = dmasound_dsp_open,
    .release = dmasound_dsp_release,
};

// ---- Mixer device ----

int dmasound_mixer_open(inode*, filp*)
{
    return 0;
}

// Leaves the unit alone: a writer may be playing.
int dmasound_mixer_release(inode*, filp*)
{
    return 0;
}

int dmasound_mixer_ioctl(inode*, filp*, unsigned int cmd, unsigned long arg)
{
    if (cmd & 0x80000000u)
        mixer_modify_counter++;
    switch (cmd) {
    case OSS_GETVERSION:
        return put_user(SOUND_VERSION, (int*)arg) ? -EFAULT : 0;
    case SOUND_MIXER_INFO: {
        mixer_info info;
        memset(&info, 0, sizeof info);
        strlcpy(info.id, "VR41XX", sizeof info.id);
        strlcpy(info.name, "VR41XX", sizeof info.name);
        info.modify_counter = mixer_modify_counter;
        return copy_to_user((void*)arg, &info, sizeof info) ? -EFAULT : 0;
    }
    case SOUND_MIXER_READ_VOLUME:
    case SOUND_MIXER_READ_TREBLE:
    case SOUND_MIXER_READ_STEREODEVS:
    case SOUND_MIXER_READ_RECMASK:
    case SOUND_MIXER_READ_DEVMASK:
    case SOUND_MIXER_WRITE_VOLUME:
    case SOUND_MIXER_WRITE_TREBLE:
        return put_user(0, (int*)arg) ? -EFAULT : 0;
    default:
        return -EINVAL;
    }
}

file_operations dmasound_mixer_fops = {
    .llseek = dmasound_llseek,
    .ioctl = dmasound_mixer_ioctl,
    .open = dmasound_mixer_open,
    .release = dmasound_mixer_release,
};

// ---- Status device ----

const char* format_name(int format)
{
    switch (format) {
    case AFMT_MU_LAW:
        return " (mu-law)";
    case AFMT_A_LAW:
        return " (A-law)";
    case AFMT_U8:
        return " (unsigned 8 bit)";
    case AFMT_S8:
        return " (signed 8 bit)";
    case AFMT_S16_BE:
        return " (signed 16 bit big)";
    case AFMT_U16_BE:
        return " (unsigned 16 bit big)";
    case AFMT_S16_LE:
        return " (signed 16 bit little)";
    case AFMT_U16_LE:
        return " (unsigned 16 bit little)";
    default:
        return "";
    }
}

int dmasound_status_open(inode*, filp*)
{
    if (status.busy)
        return -EBUSY;
    status.busy = 1;
    status.position = 0;
    char* p = status.text;
    char* end = status.text + sizeof status.text;
    auto add = [&](int n) { p += n < end - p ? n : end - p - 1; };
    add(snprintf(p, end - p, "%sDMA sound driver:\n",
                 sound.mach.machine_type == DMASOUND_VR41XX ? "Vr41xx " : ""));
    add(snprintf(p, end - p, "\tsound.format = 0x%x%s\n", sound.requested.format,
                 format_name(sound.requested.format)));
    add(snprintf(p, end - p, "\tsound.speed = %dHz (phys. %dHz)\n", sound.requested.speed, sound.applied.speed));
    add(snprintf(p, end - p, "\tsound.stereo = 0x%x (%s)\n", sound.requested.stereo,
                 sound.requested.stereo ? "stereo" : "mono"));
    add(snprintf(p, end - p, "\tsq.block_size = %d sq.max_count = %d sq.max_active = %d\n", sq.block_size,
                 sq.max_count, sq.max_active));
    add(snprintf(p, end - p, "\tsq.count = %d sq.rear_size = %d\n", sq.count, sq.rear_size));
    add(snprintf(p, end - p, "\tsq.active = %d sq.syncing = %d\n", sq.active, sq.syncing));
    status.length = (int)(p - status.text);
    return 0;
}

ssize_t dmasound_status_read(filp*, char* buf, size_t wanted, loff_t*)
{
    long left = status.length - status.position;
    long n = (long)wanted < left ? (long)wanted : left;
    if (n <= 0)
        return 0;
    if (copy_to_user(buf, status.text + status.position, (unsigned long)n))
        return -EFAULT;
    status.position += (int)n;
    return n;
}

int dmasound_status_release(inode*, filp*)
{
    status.busy = 0;
    return 0;
}

file_operations dmasound_status_fops = {
    .llseek = dmasound_llseek,
    .read = dmasound_status_read,
    .open = dmasound_status_open,
    .release = dmasound_status_release,
};

} // namespace

extern "C" {

// ---- Queue and hardware ----

void vr41xx_sound_play_next(void)
{
    unsigned long a = block_dma_address(sq.buffers[sq.front]);
    vr41xx_write16(VR41XX_AIUOBAL, (u16)(a & 0xffff));
    vr41xx_write16(VR41XX_AIUOBAH, (u16)((a >> 16) & DMAAU_HIGH_MASK));
    if (dmasound_first_start) {
        vr41xx_write16(VR41XX_AIUOAL, (u16)(a & 0xffff));
        vr41xx_write16(VR41XX_AIUOAH, (u16)((a >> 16) & DMAAU_HIGH_MASK));
    }
    vr41xx_write16(VR41XX_AIUINT, AIUINT_ALL);
    sq.active |= 1;
    sq.front = (sq.front + 1) % sq.max_count;
    {
        irq_guard off;
        vr41xx_write16(VR41XX_DMAMSK, (u16)(vr41xx_read16(VR41XX_DMAMSK) | DMAMSK_AIU_OUT));
    }
    if (dmasound_first_start) {
        vr41xx_aiu_start();
        dmasound_first_start = 0;
    }
}

void vr41xx_sound_play(void)
{
    vr41xx_aiu_irq_off();
    if (!(sq.active & 1)) {
        int needed = sq.active & 2 ? 2 : 1;
        if (sq.count > needed || (sq.count == needed && (sq.rear_size >= sq.block_size || sq.syncing)))
            vr41xx_sound_play_next();
    }
    vr41xx_aiu_irq_on();
}

// A page has started: the block that was next plays now, the one that was
// playing is finished. The status is acknowledged first: when no next
// block is handed, nothing else would, and the held source would count as
// one more page at once (cutting the last block short).
void vr41xx_sound_interrupt(int, void*, trap_frame*)
{
    vr41xx_write16(VR41XX_AIUINT, AIUINT_ALL);
    if (!sq.active) {
        __wake_up(&sq.drain_wait, WAKE_INTERRUPTIBLE_ONE);
        return;
    }
    if (sq.active & 2) {
        sq.count--;
        if (sq.count < sq.wake_level)
            __wake_up(&sq.room_wait, WAKE_INTERRUPTIBLE_ONE);
    }
    int needed = sq.active & 1 ? 2 : 1;
    sq.active = (sq.active << 1) & 3;
    if (sq.count >= needed)
        sound.mach.play();
    if (!sq.active) {
        vr41xx_aiu_pause();
        __wake_up(&sq.drain_wait, WAKE_INTERRUPTIBLE_ONE);
    }
}

void dmasound_kick(void)
{
    sound.mach.play();
}

void dmasound_queue_setup(int blocks, int block_bytes, u8** buffers)
{
    sq.max_count = sq.max_active = blocks;
    sq.block_size = block_bytes;
    sq.buffers = buffers;
    sq.count = 0;
    sq.front = 0;
    sq.rear = -1;
    sq.rear_size = 0;
    sq.syncing = 0;
    sq.active = 0;
    sq.wake_level = (u16)(blocks / 4);
}

void dmasound_queue_reset(void)
{
    dmasound_apply_silent();
    sq.active = 0;
    sq.count = 0;
    if (sq.max_count)
        sq.front = (sq.rear + 1) % sq.max_count;
}

int dmasound_drain(filp*)
{
    int result = 0;
    sq.syncing = 1;
    dmasound_kick();
    while (sq.active) {
        interruptible_sleep_on_timeout(&sq.drain_wait, SLEEP_TICKS);
        if (signal_pending(current)) {
            dmasound_queue_reset();
            result = -EINTR;
            break;
        }
    }
    sq.syncing = 0;
    return result;
}

int dmasound_alloc_buffers(void)
{
    if (dmasound_blocks)
        return 0;
    const unsigned long bytes = sizeof(void*) * (unsigned long)dmasound_num_buffers;
    dmasound_blocks = (u8**)kmalloc(bytes, ALLOC_KERNEL);
    dmasound_allocs = (void**)kmalloc(bytes, ALLOC_KERNEL);
    if (dmasound_blocks && dmasound_allocs) {
        memset(dmasound_allocs, 0, bytes);
        int i = 0;
        while (i < dmasound_num_buffers && (dmasound_blocks[i] = alloc_block(i)))
            i++;
        if (i == dmasound_num_buffers)
            return 0;
    }
    dmasound_free_buffers();
    return -ENOMEM;
}

void dmasound_free_buffers(void)
{
    if (dmasound_allocs)
        for (int i = 0; i < dmasound_num_buffers; i++)
            kfree(dmasound_allocs[i]);
    kfree(dmasound_allocs);
    kfree(dmasound_blocks);
    dmasound_allocs = nullptr;
    dmasound_blocks = nullptr;
}

__init int dmasound_init(void)
{
    sound.mach = dmasound_machine;
    if (register_sound_dsp(&dmasound_dsp_fops, -1) >= 0) {
        init_waitqueue_head(&sq.room_wait);
        init_waitqueue_head(&sq.open_wait);
        init_waitqueue_head(&sq.drain_wait);
        sq.busy = 0;
        sound.defaults = {AFMT_U8, 0, 8, 8000};
        sound.requested = sound.applied = sound.defaults;
        dmasound_apply_silent();
    }
    if (register_sound_special(&dmasound_status_fops, SND_CLASS_STATUS) >= 0)
        status.busy = 0;
    (void)register_sound_mixer(&dmasound_mixer_fops, -1);
    if (!sound.mach.irqinit())
        printk("<3>DMA sound driver: Interrupt initialization failed\n");
    else
        printk("<6>DMA sound driver installed, using %d buffers of %dk.\n", dmasound_num_buffers,
               dmasound_buffer_kb);
    return 0;
}

// Bound to no boot option: the defaults above always hold.
void dmasound_setup(char*, int* ints)
{
    if (ints[0] == 0)
        return;
    if (ints[0] != 2 && ints[0] != 3) {
        printk("dmasound_setup: illegal number of arguments\n");
        return;
    }
    if (ints[0] == 3) {
        if ((unsigned)ints[3] < 11)
            dmasound_catch_radius = ints[3];
        else
            printk("dmasound_setup: illegal catch radius, using default = %d\n", dmasound_catch_radius);
    }
    if (ints[1] >= 4)
        dmasound_num_buffers = ints[1];
    else
        printk("dmasound_setup: illegal number of buffers, using default = %d\n", dmasound_num_buffers);
    if (ints[2] == 2)
        dmasound_buffer_kb = ints[2];
    else
        printk("dmasound_setup: illegal buffer size, using default = %d\n", dmasound_buffer_kb);
}

} // extern "C"
