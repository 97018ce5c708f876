// The touch panel device (misc minor 11): the unit's interrupt turns pen
// changes and full sample pages into entries of one ring shared by all
// openers, which read them as 12-byte records. The unit is clocked and
// scanning only while the device is open.
//
// Entry: two words. First: bit 31 pen event (bit 30 pen down), else a
// sample (bit 30 set) with sample 1 in bits 18-27 and sample 0 in bits
// 8-17; bit 29 entries were dropped before it, bit 28 first after a scan
// restart, bits 0-7 the samples dropped. Second (0 for pen events): sample
// 3 in bits 20-31, sample 2 in bits 10-19, the auxiliary value in 0-9.
//
// The ring changes with interrupts off; its head and tail are word indexes
// advanced by two, equal when it is empty, so it holds 63 entries at most.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/chardevs.h>
#include <tamro/fasync.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/poll.h>
#include <tamro/random.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/tpanel.h>
#include <tamro/wait.h>
#include <vr41xx/cmu.h>
#include <vr41xx/icu.h>
#include <vr41xx/piu.h>

namespace {

constexpr u32 ENTRY_PEN = 0x80000000;
constexpr u32 ENTRY_TOUCH = 0x40000000;
constexpr u32 ENTRY_DROPPED = 0x20000000;
constexpr u32 ENTRY_RESTART = 0x10000000;
constexpr u32 ENTRY_COUNT = 0xff;
constexpr u32 RING_MASK = TPANEL_RING_WORDS - 1;

constexpr u16 BOOT_INTERVAL = 333; // 9990 us
constexpr u16 BOOT_STABLE = 16;    // 480 us
constexpr unsigned STEP_US = 30;
constexpr unsigned INTERVAL_LIMIT = 2048;
constexpr unsigned STABLE_LIMIT = 64;

u32 tpanel_ring[TPANEL_RING_WORDS];
u8 tpanel_head, tpanel_tail;
bool tpanel_restart_flag;
int tpanel_pen_state;
int tpanel_open_count;
wait_queue_head tpanel_wait_queue;
fasync_struct* tpanel_fasync_list;

void clock_unit(bool on)
{
    irq_guard off;
    u16 v = vr41xx_read16(VR41XX_CMUCLKMSK);
    vr41xx_write16(VR41XX_CMUCLKMSK, on ? (u16)(v | CMUCLKMSK_PIU) : (u16)(v & ~CMUCLKMSK_PIU));
}

// The pen bit as the unit reports it now; a change from the last state
// seen sets *changed.
void read_pen(bool* changed)
{
    int pen = vr41xx_read16(VR41XX_PIUCNT) & PIUCNT_PENSTC ? 1 : 0;
    if (pen != tpanel_pen_state)
        *changed = true;
    tpanel_pen_state = pen;
}

void queue_page(int page, u32* first, u32* second)
{
    u32 s0 = vr41xx_read16(VR41XX_PIUPB(page, 0)) & PIU_SAMPLE_BITS;
    u32 s1 = vr41xx_read16(VR41XX_PIUPB(page, 1)) & PIU_SAMPLE_BITS;
    u32 s2 = vr41xx_read16(VR41XX_PIUPB(page, 2)) & PIU_SAMPLE_BITS;
    u32 s3 = vr41xx_read16(VR41XX_PIUPB(page, 3)); // its low 12 bits reach the entry
    u32 aux = vr41xx_read16(VR41XX_PIUAB(page)) & PIU_SAMPLE_BITS;
    *first = ENTRY_TOUCH | s1 << 18 | s0 << 8;
    *second = s3 << 20 | s2 << 10 | aux;
    tpanel_queue_sample(*first, *second);
}

void to_record(u32 first, u32 second, tpanel_record* r)
{
    r->status = (u16)((((first >> 16) & 0xf000) ^ TPANEL_ST_SAMPLE) | (first & ENTRY_COUNT));
    r->sample1 = (u16)((first >> 18) & PIU_SAMPLE_BITS);
    r->sample0 = (u16)((first >> 8) & PIU_SAMPLE_BITS);
    r->sample3 = (u16)((second >> 20) & PIU_SAMPLE_BITS);
    r->sample2 = (u16)((second >> 10) & PIU_SAMPLE_BITS);
    r->aux = (u16)(second & PIU_SAMPLE_BITS);
}

ssize_t tpanel_read(filp* file, char* buf, size_t count, loff_t*)
{
    if (count < TPANEL_RECORD_SIZE)
        return -EINVAL;
    {
        irq_guard off;
        while (tpanel_head == tpanel_tail) {
            if (file->f_flags & O_NONBLOCK)
                return -EAGAIN;
            interruptible_sleep_on(&tpanel_wait_queue);
            if (signal_pending(current))
                return -ERESTARTSYS;
        }
    }
    size_t done = 0;
    while (done + TPANEL_RECORD_SIZE <= count) {
        tpanel_record r;
        u8 at;
        {
            irq_guard off;
            if (tpanel_head == tpanel_tail)
                break;
            at = tpanel_tail;
            to_record(tpanel_ring[at], tpanel_ring[at + 1], &r);
        }
        // The entry leaves the ring only once it has reached the reader:
        // a bad buffer loses nothing, and what was copied before it counts.
        if (copy_to_user(buf + done, &r, TPANEL_RECORD_SIZE))
            return done ? (ssize_t)done : -EFAULT;
        done += TPANEL_RECORD_SIZE;
        irq_guard off;
        // A full ring may have dropped it meanwhile; then the tail has moved.
        if (tpanel_tail == at)
            tpanel_tail = (u8)((at + 2) & RING_MASK);
    }
    return (ssize_t)done;
}

unsigned int tpanel_poll(filp* file, poll_table* wait)
{
    poll_wait(file, &tpanel_wait_queue, wait);
    irq_guard off;
    return tpanel_head != tpanel_tail ? POLLIN | POLLRDNORM : 0;
}

[[nodiscard]] int tpanel_set_timing(tpanel_timing* user)
{
    unsigned int interval, stable;
    if (get_user(interval, &user->interval_us))
        return -EFAULT;
    // In 64 bits, so that a value near 2^32 cannot round up past zero.
    unsigned long long interval_reg = ((unsigned long long)interval + STEP_US / 2) / STEP_US;
    if (interval_reg >= INTERVAL_LIMIT)
        return -EINVAL;
    if (get_user(stable, &user->stable_us))
        return -EFAULT;
    unsigned long long stable_reg = ((unsigned long long)stable + STEP_US / 2) / STEP_US;
    if (stable_reg >= STABLE_LIMIT)
        return -EINVAL;
    vr41xx_write16(VR41XX_PIUSIVL, (u16)interval_reg);
    vr41xx_write16(VR41XX_PIUSTBL, (u16)stable_reg);
    if (put_user((unsigned int)interval_reg * STEP_US, &user->interval_us) ||
        put_user((unsigned int)stable_reg * STEP_US, &user->stable_us))
        return -EFAULT;
    return 0;
}

int tpanel_ioctl(inode*, filp*, unsigned int cmd, unsigned long arg)
{
    auto* user = (tpanel_timing*)arg;
    switch (cmd) {
    case TPANEL_GET_TIMING:
        if (put_user((unsigned int)(vr41xx_read16(VR41XX_PIUSIVL) * STEP_US), &user->interval_us) ||
            put_user((unsigned int)(vr41xx_read16(VR41XX_PIUSTBL) * STEP_US), &user->stable_us))
            return -EFAULT;
        return 0;
    case TPANEL_SET_TIMING:
        return tpanel_set_timing(user);
    default:
        return -EINVAL;
    }
}

int tpanel_open(inode*, filp*)
{
    if (tpanel_open_count++)
        return 0;
    clock_unit(true);
    vr41xx_write16(VR41XX_MPIUINT, 0);
    tpanel_pen_state = 0;
    vr41xx_write16(VR41XX_PIUCNT, PIUCNT_AUTO_IDLE);
    vr41xx_write16(VR41XX_PIUSIVL, BOOT_INTERVAL);
    {
        irq_guard off;
        tpanel_tail = tpanel_head;
    }
    vr41xx_write16(VR41XX_PIUSTBL, BOOT_STABLE);
    vr41xx_write16(VR41XX_MPIUINT, PIUINT_MASK_ALL);
    vr41xx_write16(VR41XX_PIUINT, PIUINT_MASK_ALL);
    if (request_irq(IRQ_TOUCH, tpanel_interrupt, 0, "vr41xxtpanel", nullptr)) {
        tpanel_open_count--;
        return -EBUSY;
    }
    vr41xx_write16(VR41XX_PIUCNT, PIUCNT_AUTO);
    return 0;
}

int tpanel_fasync(int fd, filp* file, int on)
{
    int err = fasync_helper(fd, file, on, &tpanel_fasync_list);
    return err < 0 ? err : 0;
}

int tpanel_release(inode*, filp* file)
{
    (void)tpanel_fasync(-1, file, 0);
    if (--tpanel_open_count)
        return 0;
    vr41xx_write16(VR41XX_MPIUINT, 0);
    vr41xx_write16(VR41XX_PIUCNT, 0);
    free_irq(IRQ_TOUCH, nullptr);
    clock_unit(false);
    return 0;
}

file_operations tpanel_fops = {
    .read = tpanel_read,
    .poll = tpanel_poll,
    .ioctl = tpanel_ioctl,
    .open = tpanel_open,
    .release = tpanel_release,
    .fasync = tpanel_fasync,
};

misc_device tpanel_misc_device = {TPANEL_MINOR, "vr41xxtpanel", &tpanel_fops, nullptr, nullptr, nullptr};

} // namespace

extern "C" {

void tpanel_queue_sample(u32 first, u32 second)
{
    tpanel_ring[tpanel_head] = first | (tpanel_restart_flag ? ENTRY_RESTART : 0);
    tpanel_ring[tpanel_head + 1] = second;
    tpanel_head = (u8)((tpanel_head + 2) & RING_MASK);
    if (tpanel_head == tpanel_tail) {
        // Full: the oldest goes, and the new oldest says what went.
        u32 old = tpanel_ring[tpanel_tail];
        tpanel_tail = (u8)((tpanel_tail + 2) & RING_MASK);
        u32 dropped = (old & ENTRY_COUNT) + (old & ENTRY_PEN ? 0 : 1);
        if (dropped > ENTRY_COUNT)
            dropped = ENTRY_COUNT;
        u32& oldest = tpanel_ring[tpanel_tail];
        oldest = (oldest & ~ENTRY_COUNT) | dropped | ENTRY_DROPPED | (old & ENTRY_RESTART);
    }
    tpanel_restart_flag = false;
}

unsigned int tpanel_queued(void)
{
    irq_guard off;
    return ((tpanel_head - tpanel_tail) & RING_MASK) / 2;
}

void tpanel_interrupt(int, void*, trap_frame*)
{
    bool pen_changed = false, queued = false;
    u32 first = 0, second = 0;
    vr41xx_write16(VR41XX_PIUCNT, PIUCNT_AUTO);
    u16 status = vr41xx_read16(VR41XX_PIUINT) & PIUINT_USED;
    while (status || pen_changed) {
        read_pen(&pen_changed);
        if (status & PIUINT_PENCHG)
            vr41xx_write16(VR41XX_PIUINT, PIUINT_PENCHG);
        // Data lost with no page to read: the unit stopped; start it again.
        if ((status & PIUINT_SCAN) == PIUINT_DLOST && (!pen_changed || !tpanel_pen_state)) {
            vr41xx_write16(VR41XX_PIUINT, PIUINT_DLOST);
            vr41xx_write16(VR41XX_PIUCNT, PIUCNT_STOPPED);
            read_pen(&pen_changed);
            if (tpanel_pen_state) {
                vr41xx_write16(VR41XX_PIUCNT, PIUCNT_NOW_IDLE);
                vr41xx_write16(VR41XX_PIUCNT, PIUCNT_NOW);
            } else {
                vr41xx_write16(VR41XX_PIUCNT, PIUCNT_AUTO_IDLE);
                vr41xx_write16(VR41XX_PIUCNT, PIUCNT_AUTO);
            }
            tpanel_restart_flag = true;
        }
        // A lift waits until the pages of the same status have been read.
        if (pen_changed && (tpanel_pen_state || !(status & PIUINT_PAGES))) {
            first = tpanel_pen_state ? ENTRY_PEN | ENTRY_TOUCH : ENTRY_PEN;
            second = 0;
            tpanel_queue_sample(first, second);
            queued = true;
            pen_changed = false;
        }
        if (status & (PIUINT_ADP | PIUINT_CMD))
            vr41xx_write16(VR41XX_PIUINT, PIUINT_ADP | PIUINT_CMD);
        if ((status & PIUINT_PAGE0) && (status & (PIUINT_OVP | PIUINT_PAGE1)) != (PIUINT_OVP | PIUINT_PAGE1)) {
            queue_page(0, &first, &second);
            queued = true;
            vr41xx_write16(VR41XX_PIUINT, PIUINT_PAGE0);
        }
        if (status & PIUINT_PAGE1) {
            queue_page(1, &first, &second);
            queued = true;
            vr41xx_write16(VR41XX_PIUINT, PIUINT_PAGE1);
        }
        status = vr41xx_read16(VR41XX_PIUINT) & PIUINT_USED;
    }
    if (!queued)
        return;
    add_mouse_randomness(first);
    if (second)
        add_mouse_randomness(second);
    wake_up_interruptible(&tpanel_wait_queue);
    if (tpanel_fasync_list)
        kill_fasync(&tpanel_fasync_list, SIGIO, POLL_IN);
}

__init int vr41xxtpanel_init(void)
{
    vr41xx_write16(VR41XX_PIUCNT, PIUCNT_STANDBY);
    tpanel_open_count = 0;
    tpanel_head = tpanel_tail = 0;
    init_waitqueue_head(&tpanel_wait_queue);
    tpanel_fasync_list = nullptr;
    printk("<6>VR41xx touch panel initialized, using IRQ %d.\n", IRQ_TOUCH);
    (void)misc_register(&tpanel_misc_device);
    clock_unit(false);
    return 0;
}

} // extern "C"
