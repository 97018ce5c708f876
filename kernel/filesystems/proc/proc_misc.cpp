// The system files of the /proc root: the texts that wrap other
// subsystems' reports (each makes its whole text and hands out the window
// asked for), the kernel log "kmsg" and the profile counters "profile".
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/cpuinfo.h>
#include <asm/uaccess.h>
#include <asm/irq.h>
#include <asm/page.h>
#include <tamro/devices.h>
#include <tamro/dma.h>
#include <tamro/fs.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/locks.h>
#include <tamro/mm.h>
#include <tamro/pagemap.h>
#include <tamro/poll.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/sysinfo.h>
#include <tamro/timer.h>
#include <tamro/mount.h>
#include <tamro/personality.h>
#include <tamro/proc_fs.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/swap.h>

#include "proc_internal.h"

namespace {

// Fills the /proc root with system files, most of them driven by the misc_files table. For a table
// text, whole_text writes the complete report into the page and then lets proc_calc_metrics work
// out the window, so the report is rebuilt for each call and must fit the page. The lock list does
// its own windowing, while kmsg and profile bypass the page and copy to the user through their own
// file operations. proc_misc_init creates the entries and also starts kcore.
template <int (*text)(char*)> int whole_text(char* page, char** start, off_t off, int count, int* eof, void*)
{
    return proc_calc_metrics(page, start, off, count, eof, text(page));
}

// Fixed point with 11 fraction bits, rounded to hundredths.
unsigned long load_int(unsigned long v)
{
    // The 10 is about half a hundredth in units of 1/2048. A load of 2040 (0.996) becomes 2050 and
    // prints as 1.00; load_frac has to add the same 10, or the carry would reach one half of the
    // number and not the other.
    return (v + 10) >> LOAD_FSHIFT;
}

unsigned long load_frac(unsigned long v)
{
    // For 3072 (1.5) the low 11 bits of 3082 are 1034, and 1034 * 100 >> 11 gives 50.
    return (((v + 10) & (LOAD_FIXED_1 - 1)) * 100) >> LOAD_FSHIFT;
}

int loadavg_text(char* page)
{
    unsigned long a = load_averages[0], b = load_averages[1], c = load_averages[2];
    return sprintf(page, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", (int)load_int(a), (int)load_frac(a), (int)load_int(b),
                   (int)load_frac(b), (int)load_int(c), (int)load_frac(c), nr_running, nr_threads, last_pid);
}

int uptime_text(char* page)
{
    unsigned long up = jiffies;
    // Idle time is the run time charged to init_task, user and system ticks together.
    unsigned long idle = (unsigned long)(init_task.user_ticks + init_task.system_ticks);
    return sprintf(page, "%lu.%02lu %lu.%02lu\n", up / HZ, up % HZ, idle / HZ, idle % HZ);
}

int meminfo_text(char* page)
{
    sysinfo i;
    // Two calls fill one record: the first supplies the memory fields, the second the swap fields.
    si_meminfo(&i);
    si_swapinfo(&i);
    unsigned long cached = page_cache_pages;
    int len = sprintf(page,
                      "        total:    used:    free:  shared: buffers:  cached:\n"
                      "Mem:  %8lu %8lu %8lu %8lu %8lu %8u\n"
                      "Swap: %8lu %8lu %8lu\n",
                      i.totalram << PAGE_SHIFT, (i.totalram - i.freeram) << PAGE_SHIFT, i.freeram << PAGE_SHIFT,
                      i.sharedram << PAGE_SHIFT, i.bufferram << PAGE_SHIFT, (unsigned)(cached << PAGE_SHIFT),
                      i.totalswap << PAGE_SHIFT, (i.totalswap - i.freeswap) << PAGE_SHIFT, i.freeswap << PAGE_SHIFT);
    // Turns pages into kB directly: with 4096-byte pages the shift is 2, so 300 pages print as
    // 1200 kB. The table above shifts by PAGE_SHIFT because it shows bytes.
    constexpr int KB_SHIFT = PAGE_SHIFT - 10;
    return len + sprintf(page + len,
                         "MemTotal:  %8lu kB\nMemFree:   %8lu kB\nMemShared: %8lu kB\nBuffers:   %8lu kB\n"
                         "Cached:    %8u kB\nHighTotal: %8lu kB\nHighFree:  %8lu kB\nLowTotal:  %8lu kB\n"
                         "LowFree:   %8lu kB\nSwapTotal: %8lu kB\nSwapFree:  %8lu kB\n",
                         i.totalram << KB_SHIFT, i.freeram << KB_SHIFT, i.sharedram << KB_SHIFT,
                         i.bufferram << KB_SHIFT, (unsigned)(cached << KB_SHIFT), i.totalhigh << KB_SHIFT,
                         i.freehigh << KB_SHIFT, (i.totalram - i.totalhigh) << KB_SHIFT,
                         (i.freeram - i.freehigh) << KB_SHIFT, i.totalswap << KB_SHIFT, i.freeswap << KB_SHIFT);
}

int version_text(char* page)
{
    return sprintf(page, "%s", kernel_version_banner);
}

// Every interrupt this board has is counted, all of them shown.
int kstat_text(char* page)
{
    const kernel_stat& k = kstat;
    unsigned long ticks = jiffies;
    unsigned int busy = k.cpu_user + k.cpu_nice + k.cpu_system;
    char* p = page;
    // Idle is not counted by itself here; it is what remains of the ticks since boot after user,
    // nice and system time.
    p += sprintf(p, "cpu  %u %u %u %lu\n", k.cpu_user, k.cpu_nice, k.cpu_system, ticks - busy);
    const struct {
        const char* name;
        const unsigned int* v;
    } disks[] = {{"disk", k.dk_drive},
                 {"disk_rio", k.dk_drive_rio},
                 {"disk_wio", k.dk_drive_wio},
                 {"disk_rblk", k.dk_drive_rblk},
                 {"disk_wblk", k.dk_drive_wblk}};
    for (const auto& d : disks)
        p += sprintf(p, "%s %u %u %u %u\n", d.name, d.v[0], d.v[1], d.v[2], d.v[3]);
    // The total is printed ahead of the single counts, so it needs a pass of its own.
    unsigned int sum = 0;
    for (unsigned int n : k.irqs)
        sum += n;
    p += sprintf(p, "page %u %u\nswap %u %u\nintr %u", k.pgpgin, k.pgpgout, k.pswpin, k.pswpout, sum);
    for (unsigned int n : k.irqs)
        p += sprintf(p, " %u", n);
    // Boot time is derived as the present time less the uptime in seconds: a clock of 1000000
    // after 500 seconds gives 999500. Setting the clock therefore shifts it.
    p += sprintf(p, "\nctxt %u\nbtime %lu\nprocesses %lu\n", k.context_switches,
                 (unsigned long)xtime.tv_sec - ticks / HZ, total_forks);
    return (int)(p - page);
}

int ioports_text(char* page)
{
    return list_resources(&ioport_resource, page, PAGE_SIZE);
}

int iomem_text(char* page)
{
    return list_resources(&iomem_resource, page, PAGE_SIZE);
}

int cmdline_text(char* page)
{
    return sprintf(page, "%s\n", saved_boot_line);
}

// The lock list is long: it windows itself.
int locks_read_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    int len = get_locks_status(page, start, off, count);
    // A window that is not filled means the list has ended. A full one leaves eof alone, as more
    // may follow.
    if (len < count)
        *eof = 1;
    return len;
}

// One row makes one file. Each use of whole_text with another text function yields a separate
// function of the read_proc_t shape, so no per-file data pointer is needed.
struct misc_file {
    const char* name;
    read_proc_t read_proc;
};

// In creation order (each new entry goes first in the directory).
const misc_file misc_files[] = {
    {"loadavg", whole_text<loadavg_text>},
    {"uptime", whole_text<uptime_text>},
    {"meminfo", whole_text<meminfo_text>},
    {"version", whole_text<version_text>},
    {"cpuinfo", whole_text<cpuinfo_proc_read>},
    {"stat", whole_text<kstat_text>},
    {"devices", whole_text<get_device_list>},
    {"partitions", whole_text<get_partition_list>},
    {"interrupts", whole_text<interrupts_proc_read>},
    {"filesystems", whole_text<get_filesystem_list>},
    {"dma", whole_text<list_dma_channels>},
    {"ioports", whole_text<ioports_text>},
    {"cmdline", whole_text<cmdline_text>},
    {"locks", locks_read_proc},
    {"mounts", whole_text<get_filesystem_info>},
    {"swaps", whole_text<swaps_read>},
    {"slabinfo", whole_text<slabinfo_read>},
    {"iomem", whole_text<iomem_text>},
    {"execdomains", whole_text<list_exec_domains>},
};

// ---- kmsg: the kernel log, consumed as it is read ----

ssize_t kmsg_read(filp* file, char* buf, size_t count, loff_t*)
{
    // syslog_control is not told about O_NONBLOCK, so an empty log has to be answered here.
    if ((file->f_flags & O_NONBLOCK) && !log_count)
        return -EAGAIN;
    // The length is passed as an int; without the limit a count of 0x80000000 would turn negative.
    return syslog_control(SYSLOG_READ, buf, count > 0x7fffffff ? 0x7fffffff : (int)count);
}

unsigned int kmsg_poll(filp* file, poll_table* wait)
{
    // The caller is put on the wait queue before log_count is looked at, so a message arriving in
    // between still wakes it.
    poll_wait(file, &log_readers, wait);
    return log_count ? POLLIN | POLLRDNORM : 0;
}

int kmsg_open(inode*, filp*)
{
    return syslog_control(SYSLOG_OPEN, nullptr, 0);
}

int kmsg_release(inode*, filp*)
{
    (void)syslog_control(SYSLOG_CLOSE, nullptr, 0);
    // The result of the close call is dropped, so a release does not fail.
    return 0;
}

file_operations proc_kmsg_operations = {
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

// ---- profile: the sample step, then one counter per step of kernel text ----

unsigned long profile_bytes()
{
    // The extra word is the sample step at the front: 1000 counters make a file of 4004 bytes.
    return (profile_count + 1) * sizeof(unsigned int);
}

ssize_t read_profile(filp*, char* buf, size_t count, loff_t* ppos)
{
    if (*ppos < 0 || (unsigned long long)*ppos >= profile_bytes())
        return 0;
    unsigned long p = (unsigned long)*ppos;
    if (count > profile_bytes() - p)
        count = profile_bytes() - p;
    size_t done = 0;
    // A read at position 2 for 10 bytes takes bytes 2 and 3 of this word, then 8 bytes from the
    // first counter on, and leaves the position at 12.
    unsigned int step = 1U << profile_shift;
    // The step word a byte at a time, then the counters as they lie.
    for (; p < sizeof step && done < count; p++, done++)
        if (put_user(((const char*)&step)[p], buf + done))
            return done ? (ssize_t)done : -EFAULT;
    // Whenever this copy runs the loop has brought p to at least sizeof step, so the subtraction
    // gives the offset into the counters.
    if (done < count && copy_to_user(buf + done, (const char*)profile_counters + p - sizeof step, count - done))
        return done ? (ssize_t)done : -EFAULT;
    *ppos += count;
    return (ssize_t)count;
}

// Any write starts the counting afresh.
ssize_t write_profile(filp*, const char*, size_t count, loff_t*)
{
    // The data written is not read. Returning the full count keeps the writer from sending the
    // remainder again.
    memset(profile_counters, 0, profile_count * sizeof(unsigned int));
    return (ssize_t)count;
}

file_operations proc_profile_operations = {
    .read = read_profile,
    .write = write_profile,
};

} // namespace

extern "C" __init void proc_misc_init(void)
{
    // An entry that cannot be made is passed over, so one failure does not keep the other files
    // from appearing.
    for (const misc_file& f : misc_files)
        (void)create_proc_read_entry(f.name, 0, nullptr, f.read_proc, nullptr);
    if (proc_entry* e = create_proc_entry("kmsg", S_IFREG | 0400, nullptr))
        e->fops = &proc_kmsg_operations;
    proc_kcore_init();
    // Without a counter array there is no file, which is why read_profile and write_profile use
    // the pointer untested.
    if (profile_counters) {
        if (proc_entry* e = create_proc_entry("profile", S_IFREG | 0644, nullptr)) {
            e->fops = &proc_profile_operations;
            e->size = profile_bytes();
        }
    }
}
