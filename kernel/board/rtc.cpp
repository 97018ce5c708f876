// The real-time clock device: the elapsed-time counter and its alarm
// compare as broken-down dates, the alarm (interrupt 11) and periodic
// (interrupt 4, the RTC unit's long 2 timer) interrupts waited for by read,
// poll or SIGIO, the periodic rate and the epoch year; "driver/rtc".
//
// One opener at a time, so the event word has one consumer. The event word
// and the enable bits change with interrupts off; the handler is fast.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/rtc.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/capability.h>
#include <tamro/chardevs.h>
#include <tamro/fasync.h>
#include <tamro/filesystems.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/signal.h>
#include <tamro/wait.h>
#include <vr41xx/rtc.h>

namespace {

constexpr unsigned RTC_IS_OPEN = 0x01;
constexpr unsigned RTC_PIE = 0x04; // periodic interrupt installed
constexpr unsigned RTC_AIE = 0x08; // alarm interrupt installed
constexpr unsigned RTC_DST = 0x10; // daylight flag of the last time or alarm set

constexpr unsigned long RTC_MAX_UNPRIVILEGED_HZ = 64;
constexpr unsigned long RTC_MIN_PERIOD = 5; // counts: the fastest the driver keeps up with
constexpr int RTC_BOOT_PERIOD = 32;         // 1024 Hz

unsigned rtc_status;
u32 rtc_event_word;
unsigned long rtc_periodic_freq = 1024;
unsigned long rtc_epoch_year = 1970;
wait_queue_head rtc_wait_queue = WAIT_QUEUE_HEAD_INIT(rtc_wait_queue);
fasync_struct* rtc_fasync_list;

const unsigned char month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap_year(unsigned long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Seconds from 1970-01-01 00:00 to the given time, month 1-12. Month 0
// with day 0 is accepted and lands on the same day of the year before, so
// differences of (y, 0, 0) give whole years.
unsigned long long rtc_mktime(unsigned long year, int month, int day, int hour, int minute, int second)
{
    long long m = month - 2, y = (long long)year;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    long long days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + day + 365 * y - 719499;
    return (unsigned long long)(((days * 24 + hour) * 60 + minute) * 60 + second);
}

// Interrupt (fast): one more event, the sources of this one in the low byte.
void rtc_interrupt(int, void*, trap_frame*)
{
    rtc_event_word += 0x100;
    rtc_event_word &= ~0xffu;
    // The periodic timer runs whether or not its interrupt is wanted: only
    // the sources that are enabled are reported (and acknowledged).
    u16 wanted = (rtc_status & RTC_AIE ? VR41XX_RTCINT_ALARM : 0) | (rtc_status & RTC_PIE ? VR41XX_RTCINT_LONG2 : 0);
    u16 bits = vr41xx_read16(VR41XX_RTCINT) & wanted;
    vr41xx_write16(VR41XX_RTCINT, bits);
    rtc_event_word |= bits;
    wake_up_interruptible(&rtc_wait_queue);
    if (rtc_fasync_list)
        kill_fasync(&rtc_fasync_list, SIGIO, POLL_IN);
}

// request_irq may sleep for its record, so it runs with interrupts on; the
// single opener and process context keep the enable bits to one writer.
// The bit is set first: the handler acknowledges only enabled sources, and
// a source already pending interrupts as soon as it is opened.
[[nodiscard]] int rtc_irq_enable(unsigned int irq, unsigned bit)
{
    if (!(rtc_status & bit)) {
        {
            irq_guard off;
            rtc_status |= bit;
        }
        if (int err = request_irq(irq, rtc_interrupt, IRQ_ACTION_FAST, "rtc", nullptr)) {
            irq_guard off;
            rtc_status &= ~bit;
            return err;
        }
    }
    irq_guard off;
    rtc_event_word = 0;
    return 0;
}

void rtc_irq_disable(unsigned int irq, unsigned bit)
{
    if (rtc_status & bit)
        free_irq(irq, nullptr);
    irq_guard off;
    rtc_status &= ~bit;
    rtc_event_word = 0;
}

void rtc_counter_to_tm(rtc_time* tm, unsigned long base)
{
    unsigned long s;
    {
        irq_guard off;
        s = vr41xx_get_elapsed_seconds(base);
    }
    tm->tm_sec = (int)(s % 60);
    tm->tm_min = (int)(s / 60 % 60);
    unsigned long h = s / 3600;
    tm->tm_isdst = 0;
    if (rtc_status & RTC_DST) {
        tm->tm_isdst = 1;
        h += 1;
    }
    tm->tm_hour = (int)(h % 24);
    unsigned long days = h / 24;
    tm->tm_wday = (int)((days + 4) % 7 + 1);

    // A calendar whose years start on 1 March, so the leap day is last.
    unsigned long z = days + 719468;
    unsigned long era = z / 146097;
    unsigned long doe = z - era * 146097;                                      // 0..146096
    unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // 0..399
    unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // 0..365, from 1 March
    unsigned long mp = (5 * doy + 2) / 153;                                    // 0 = March
    unsigned long year = yoe + era * 400;
    int mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    int mon = mp < 10 ? (int)mp + 2 : (int)mp - 10; // 0 = January
    if (mon < 2)
        year++;
    int yday = mday;
    for (int i = 0; i < mon; i++)
        yday += month_days[i] + (i == 1 && leap_year(year));
    tm->tm_mday = mday;
    tm->tm_mon = mon;
    tm->tm_year = (int)(year - 1900);
    tm->tm_yday = yday;
}

// Hour 24 and minute or second 60 are taken and folded forward. Negative
// fields, times before the epoch year and times past the 32-bit seconds
// the counter routines carry are refused rather than wrapped.
[[nodiscard]] int rtc_tm_to_counter(const rtc_time* tm, unsigned long base)
{
    long year = (long)tm->tm_year + 1900;
    if (year < 1970 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_hour < 0 || tm->tm_hour > 24 ||
        tm->tm_min < 0 || tm->tm_min > 60 || tm->tm_sec < 0 || tm->tm_sec > 60)
        return -EINVAL;
    int length = month_days[tm->tm_mon] + (tm->tm_mon == 1 && leap_year((unsigned long)year));
    if (tm->tm_mday < 1 || tm->tm_mday > length)
        return -EINVAL;
    unsigned long long s = rtc_mktime((unsigned long)year, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                                      tm->tm_sec);
    bool dst = tm->tm_isdst != 0;
    if (dst) {
        if (s < 3600)
            return -EINVAL;
        s -= 3600;
    }
    if (s < rtc_epoch_offset || s > 0xffffffffULL)
        return -EINVAL;
    {
        irq_guard off;
        if (dst)
            rtc_status |= RTC_DST;
        else
            rtc_status &= ~RTC_DST;
    }
    vr41xx_set_elapsed_seconds((unsigned long)s, base);
    return 0;
}

[[nodiscard]] int rtc_set_periodic_freq(unsigned long f)
{
    if (!f)
        return -EINVAL;
    if (f > RTC_MAX_UNPRIVILEGED_HZ && !capable(CAP_SYS_RESOURCE))
        return -EACCES;
    unsigned long period = (VR41XX_RTC_HZ + f / 2) / f;
    if (period < RTC_MIN_PERIOD)
        return -EINVAL;
    rtc_periodic_freq = f;
    irq_guard off;
    vr41xx_write16(VR41XX_RTCL2, (u16)period);
    vr41xx_write16(VR41XX_RTCL2 + VR41XX_RTC_HIGH, 0);
    return 0;
}

[[nodiscard]] int rtc_set_epoch(unsigned long y)
{
    // Past 2105 the seconds from 1970 would not fit the counter routines.
    if (y < 1970 || y > 2105)
        return -EINVAL;
    if (!capable(CAP_SYS_TIME))
        return -EACCES;
    rtc_epoch_year = y;
    rtc_epoch_offset = (unsigned long)(rtc_mktime(y, 0, 0, 0, 0, 0) - rtc_mktime(1970, 0, 0, 0, 0, 0));
    return 0;
}

int rtc_ioctl(inode*, filp*, unsigned int cmd, unsigned long arg)
{
    rtc_time tm;
    void* user = (void*)arg;
    switch (cmd) {
    case RTC_AIE_ON:
        return rtc_irq_enable(IRQ_RTC_ALARM, RTC_AIE);
    case RTC_AIE_OFF:
        rtc_irq_disable(IRQ_RTC_ALARM, RTC_AIE);
        return 0;
    case RTC_PIE_ON:
        if (rtc_periodic_freq > RTC_MAX_UNPRIVILEGED_HZ && !capable(CAP_SYS_RESOURCE))
            return -EACCES;
        return rtc_irq_enable(IRQ_RTC_LONG2, RTC_PIE);
    case RTC_PIE_OFF:
        rtc_irq_disable(IRQ_RTC_LONG2, RTC_PIE);
        return 0;
    case RTC_ALM_SET:
    case RTC_SET_TIME:
        if (cmd == RTC_SET_TIME && !capable(CAP_SYS_TIME))
            return -EACCES;
        if (copy_from_user(&tm, user, sizeof tm))
            return -EFAULT;
        return rtc_tm_to_counter(&tm, cmd == RTC_ALM_SET ? VR41XX_ECMP : VR41XX_ETIME);
    case RTC_ALM_READ:
    case RTC_RD_TIME:
        rtc_counter_to_tm(&tm, cmd == RTC_ALM_READ ? VR41XX_ECMP : VR41XX_ETIME);
        return copy_to_user(user, &tm, sizeof tm) ? -EFAULT : 0;
    case RTC_IRQP_READ:
        return put_user(rtc_periodic_freq, (unsigned long*)user);
    case RTC_IRQP_SET:
        return rtc_set_periodic_freq(arg);
    case RTC_EPOCH_READ:
        return put_user(rtc_epoch_year, (unsigned long*)user);
    case RTC_EPOCH_SET:
        return rtc_set_epoch(arg);
    default:
        return -EINVAL;
    }
}

ssize_t rtc_read(filp* file, char* buf, size_t count, loff_t*)
{
    if (count < sizeof(u32))
        return -EINVAL;
    return wait_for_read(&rtc_wait_queue, file->f_flags & O_NONBLOCK, [buf]() -> ssize_t {
        u32 word;
        {
            irq_guard off;
            word = rtc_event_word;
            rtc_event_word = 0;
        }
        if (!word)
            return -EAGAIN;
        return put_user(word, (u32*)buf) ? -EFAULT : (ssize_t)sizeof word;
    });
}

unsigned int rtc_poll(filp* file, poll_table* wait)
{
    poll_wait(file, &rtc_wait_queue, wait);
    return rtc_event_word ? POLLIN | POLLRDNORM : 0;
}

int rtc_open(inode*, filp*)
{
    irq_guard off;
    if (rtc_status & RTC_IS_OPEN)
        return -EBUSY;
    rtc_status |= RTC_IS_OPEN;
    rtc_event_word = 0;
    return 0;
}

int rtc_fasync(int fd, filp* file, int on)
{
    return fasync_helper(fd, file, on, &rtc_fasync_list);
}

int rtc_release(inode*, filp* file)
{
    rtc_irq_disable(IRQ_RTC_ALARM, RTC_AIE);
    rtc_irq_disable(IRQ_RTC_LONG2, RTC_PIE);
    if (file->f_flags & O_ASYNC)
        (void)rtc_fasync(-1, file, 0);
    irq_guard off;
    rtc_status &= ~RTC_IS_OPEN;
    return 0;
}

loff_t rtc_llseek(filp*, loff_t, int)
{
    return -ESPIPE;
}

file_operations rtc_fops = {
    .llseek = rtc_llseek,
    .read = rtc_read,
    .poll = rtc_poll,
    .ioctl = rtc_ioctl,
    .open = rtc_open,
    .release = rtc_release,
    .fasync = rtc_fasync,
};

misc_device rtc_misc_device = {RTC_MINOR, "rtc", &rtc_fops, nullptr, nullptr, nullptr};

int rtc_proc_text(char* p)
{
    rtc_time tm;
    rtc_counter_to_tm(&tm, VR41XX_ETIME);
    char* s = p;
    s += sprintf(s, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04lu\n", tm.tm_hour,
                 tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, rtc_epoch_year);
    rtc_counter_to_tm(&tm, VR41XX_ECMP);
    s += sprintf(s, "alarm time\t: %02d:%02d:%02d\nalarm date\t: %04d-%02d-%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    s += sprintf(s, "DST_enable\t: %s\nalarm_IRQ\t: %s\nperiodic_IRQ\t: %s\nperiodic_freq\t: %ld\n",
                 rtc_status & RTC_DST ? "yes" : "no", rtc_status & RTC_AIE ? "yes" : "no",
                 rtc_status & RTC_PIE ? "yes" : "no", (long)rtc_periodic_freq);
    return (int)(s - p);
}

int rtc_read_proc(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = rtc_proc_text(page);
    if (offset + count >= len)
        *eof = 1;
    *start = page + offset;
    int left = len - (int)offset;
    if (left > count)
        left = count;
    return left > 0 ? left : 0;
}

proc_entry* rtc_proc_entry;

} // namespace

extern "C" {

__init int rtc_init(void)
{
    (void)misc_register(&rtc_misc_device);
    rtc_proc_entry = create_proc_entry("driver/rtc", 0, nullptr);
    if (rtc_proc_entry) {
        rtc_proc_entry->read_proc = rtc_read_proc;
        rtc_proc_entry->data = nullptr;
    }
    {
        irq_guard off;
        vr41xx_write16(VR41XX_RTCL2, RTC_BOOT_PERIOD);
        vr41xx_write16(VR41XX_RTCL2 + VR41XX_RTC_HIGH, 0);
    }
    rtc_periodic_freq = 1024;
    rtc_epoch_year = 1970;
    printk("<6>VR41xx Real Time Clock Driver v1.0\n");
    return 0;
}

} // extern "C"
__initcall(rtc_init);
