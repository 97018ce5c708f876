// The boot-time allocator and the page allocator, compiled once for the
// host under the names of mm_host.h, and the host stand-ins they call.
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "page_host.h"

#define _TAMRO_STRING_H // the host's memset
// Renames loff_t only while the kernel sources are read, so their typedef does not clash with the
// one the host headers already made; the #undef ends it.
#define loff_t kernel_loff_t // the host's is a different type of the same width
#include "kernel/memory/bootmem.cpp"
#include "kernel/memory/page_alloc.cpp"
#undef loff_t

unsigned long mm_host_irq_on = 1;
mm_host_task mm_host_current;
mm_host_record mm_host;

extern "C" {
unsigned long max_mapnr;
unsigned long num_physpages;
unsigned long lru_pages;
wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);

int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    mm_host.log += buf;
    return n;
}

void __bug(const char* file, int line)
{
    throw mm_host_bug{file, line};
}

// Counts a wake-up only when both the queue and the mode match exactly. Any other call is silently
// dropped.
void __wake_up(wait_queue_head* head, unsigned int mode)
{
    if (head == &kswapd_wait && mode == 0x21)
        mm_host.kswapd_wakeups++;
}

// The answer set by a test counts only for masks that may wait; a mask without ALLOC_WAIT gets 1,
// though the call is still counted.
int try_to_free_pages(unsigned int mask, zone* z)
{
    mm_host.reclaims++;
    return (mask & ALLOC_WAIT) ? mm_host.reclaim_result : 1;
}

int kswapd(void*)
{
    return 0;
}

// Never runs fn: the call is counted and 1 is returned as if a thread had started.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    mm_host.threads++;
    return 1;
}

void show_swap_cache_info(void) {}
}

bool mm_host_map_ram()
{
    static bool mapped;
    if (mapped)
        return true;
    void* want = (void*)KSEG0;
    void* got = mmap(want, MM_HOST_RAM_MB << 20, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return false;
    // A host kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and
    // may map elsewhere, so that mapping is given back and the call fails.
    if (got != want) {
        munmap(got, MM_HOST_RAM_MB << 20);
        return false;
    }
    mapped = true;
    return true;
}

void mm_host_reset()
{
    std::memset(&contig_page_data, 0, sizeof contig_page_data);
    contig_page_data.bdata = &contig_bootmem_data;
    std::memset(&contig_bootmem_data, 0, sizeof contig_bootmem_data);
    node_list = nullptr;
    mem_map = nullptr;
    max_mapnr = num_physpages = max_low_frame = 0;
    lru_pages = 0;
    free_reserve = {};
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        balance_ratio[j] = 128;
        balance_min[j] = 10;
        balance_max[j] = 255;
    }
    readahead_order = 0;
    mm_host_irq_on = 1;
    mm_host_current.flags = 0;
    mm_host = {};
    // Stale records and bitmaps must not pass for fresh ones.
    std::memset((void*)KSEG0, 0xa5, MM_HOST_RAM_MB << 20);
}

unsigned long mm_host_probe(unsigned long mb, unsigned long map_frame)
{
    unsigned long frames = mb << (20 - PAGE_SHIFT);
    unsigned long bytes = init_bootmem(map_frame, frames);
    // The first byte behind the bitmap. Only memory from here up is freed; with map_frame 513 the
    // bitmap starts at 0x201000 and everything below it is never handed to free_bootmem.
    unsigned long first = (map_frame << PAGE_SHIFT) + bytes;
    free_bootmem(first, (frames << PAGE_SHIFT) - first);
    return bytes;
}

unsigned long mm_host_paging()
{
    unsigned long zones[MAX_NR_ZONES] = {0, 0, 0};
    // Frames below 4096, the first 16 MB, form the DMA zone. 64 MB gives 4096 and 12288 frames;
    // exactly 16 MB takes this branch too, with an empty Normal zone.
    if (max_low_frame > 4095) {
        zones[ZONE_DMA] = 4096;
        zones[ZONE_NORMAL] = max_low_frame - 4096;
    } else {
        zones[ZONE_DMA] = max_low_frame;
    }
    free_area_init(zones);
    max_mapnr = num_physpages = max_low_frame;
    return free_all_bootmem();
}
