// The suite's fakes of what the allocators call elsewhere in the kernel,
// and the start-up steps the tests repeat.
#include <algorithm>
#include <cstring>

#include "page_host.h"

mm_host_record mm_host;
task_struct mm_host_task;

extern "C" {
unsigned long max_mapnr;
unsigned long num_physpages;
unsigned long lru_pages;
wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);
// Set by boot options that "memfrac=" shares the parser with.
int console_loglevel = 7;
int profile_shift;

void __wake_up(wait_queue_head* head, unsigned int mode)
{
    if (head == &kswapd_wait && mode == 0x21)
        mm_host.kswapd_wakeups++;
}

int try_to_free_pages(unsigned int mask, zone* z)
{
    mm_host.reclaims++;
    return (mask & ALLOC_WAIT) ? mm_host.reclaim_result : 1;
}

int kswapd(void*)
{
    return 0;
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    mm_host.threads++;
    return 1;
}

void show_swap_cache_info(void) {}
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
    seam::reset();
    seam::current_task = &mm_host_task;
    mm_host_task.flags = 0;
    mm_host = {};
}

unsigned long mm_host_probe(unsigned long mb, unsigned long map_frame)
{
    unsigned long frames = mb << (20 - PAGE_SHIFT);
    // Stale records and bitmaps must not pass for fresh ones: the RAM
    // probed (only that: touching all of it costs each case 60 ms).
    std::memset((void*)KSEG0, 0xa5, std::min(mb, MM_HOST_RAM_MB) << 20);
    unsigned long bytes = init_bootmem(map_frame, frames);
    unsigned long first = (map_frame << PAGE_SHIFT) + bytes;
    free_bootmem(first, (frames << PAGE_SHIFT) - first);
    return bytes;
}

unsigned long mm_host_paging()
{
    unsigned long zones[MAX_NR_ZONES] = {0, 0, 0};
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
