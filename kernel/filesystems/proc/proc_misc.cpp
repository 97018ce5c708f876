// The system text files of the /proc root that wrap other subsystems'
// reports: each makes its whole text and hands out the window asked for.
#include <asm/cpuinfo.h>
#include <asm/irq.h>
#include <asm/page.h>
#include <tamro/devices.h>
#include <tamro/dma.h>
#include <tamro/fs.h>
#include <tamro/genhd.h>
#include <tamro/init.h>
#include <tamro/locks.h>
#include <tamro/mount.h>
#include <tamro/personality.h>
#include <tamro/proc_fs.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/swap.h>

namespace {

template <int (*text)(char*)> int whole_text(char* page, char** start, off_t off, int count, int* eof, void*)
{
    return proc_calc_metrics(page, start, off, count, eof, text(page));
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
    if (len < count)
        *eof = 1;
    return len;
}

struct misc_file {
    const char* name;
    read_proc_t read_proc;
};

// In creation order (each new entry goes first in the directory).
const misc_file misc_files[] = {
    {"cpuinfo", whole_text<cpuinfo_proc_read>},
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

} // namespace

extern "C" __init void proc_misc_init(void)
{
    for (const misc_file& f : misc_files)
        (void)create_proc_read_entry(f.name, 0, nullptr, f.read_proc, nullptr);
}
