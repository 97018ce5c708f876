// Swap areas, their slots and the swap cache (memory/swapfile.cpp,
// memory/swap_state.cpp), swap I/O (memory/page_io.cpp) and page reclaim
// (memory/vmscan.cpp).
#ifndef _TAMRO_SWAP_H
#define _TAMRO_SWAP_H

#include <tamro/fs.h>
#include <tamro/types.h>

struct page;
struct dentry;
struct sysinfo;
struct zone;
struct mm_struct;
struct vm_area_struct;

#define MAX_SWAPFILES 8

// Slot counts.
#define SWAP_MAP_MAX 0x7fff // saturated: never freed again
#define SWAP_MAP_BAD 0x8000 // bad page or the header

// swapon's flags.
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff

// swap_area.flags
#define SWP_USED 1
#define SWP_WRITEOK 3

struct swap_area {
    unsigned int flags;
    kdev_t device;       // 0 for a swap file
    dentry* swap_file;   // as named at swapon, one reference held
    unsigned short* map; // one count per slot
    unsigned int lowest_bit, highest_bit; // free-slot candidates
    unsigned int cluster_next, cluster_nr;
    int prio;
    int pages;              // usable slots
    unsigned long max;      // size in slots, header included
    int next;               // next area in priority order, -1 at the end
};

struct swap_list_t {
    int head; // highest priority area, -1 for none
    int next; // where the next slot is looked for first
};

extern "C" {
extern swap_area swap_areas[MAX_SWAPFILES];
extern unsigned int nr_swap_areas;
extern swap_list_t swap_list;
extern address_space swapper_space;

// A slot for a page whose slot count starts at count; 0 when none.
unsigned long get_swap_page(int count);
// The slot the page last came from when still free, else a new one.
unsigned long acquire_swap_entry(page* p);
// Resolves an entry for I/O: its offset, and the area's device or file.
// False (with a report) for an entry that must not be read or written.
bool swap_location(unsigned long entry, unsigned long* offset, kdev_t* dev, inode** swapf);
int try_to_unuse(unsigned int type);
int swaps_read(char* buf);
int is_swap_device(kdev_t dev);
void si_swapinfo(sysinfo* info);
void show_swap_cache_info(void);

void add_to_swap_cache(page* p, unsigned long entry);
void __delete_from_swap_cache(page* p);
void delete_from_swap_cache(page* p);

// Swap I/O: rw 0 reads, 1 writes; with wait the call returns after the I/O.
int rw_swap_page_base(int rw, unsigned long entry, page* p, int wait);
void rw_swap_page(int rw, page* p, int wait);
void rw_swap_page_nolock(int rw, unsigned long entry, char* buf, int wait);

// Reclaim.
extern wait_queue_head kswapd_wait;
// kswapd's passes that freed nothing and slept instead of scanning on.
extern unsigned long kswapd_idle_passes;
int kswapd(void* unused);
int try_to_free_pages(unsigned int mask, zone* z);
int do_try_to_free_pages(unsigned int mask, zone* z);
int swap_out(unsigned int priority, int mask);
}

// page.flags: read from swap; its old slot may still be claimed again.
#define PG_swap_entry 11

extern "C" {
// Free slots over all areas.
extern unsigned long free_swap_pages;
// Swap I/O in flight, and the most before starters must wait; the fault
// path's read-ahead starts no more reads beyond it.
extern int nr_async_pages;
extern int swap_io_limit;

// A slot reference more (1) or none for a bad entry (0); drop n.
int swap_duplicate(unsigned long entry);
void swap_free(unsigned long entry, int n);
// The slot's count of a swap-cache page.
int swap_count(page* p);
// The in-use run from entry's cluster start, each slot given a temporary
// reference; *first gets the run's first offset.
int swap_readahead_run(unsigned long entry, unsigned long* first);
// Referenced page of the slot from the cache, or null.
page* lookup_swap_cache(unsigned long entry);
// The slot's page, its read started (waited for with wait); null without.
page* read_swap_cache_async(unsigned long entry, int wait);
// Takes a locked page out of the swap cache.
void remove_from_swap_cache_locked(page* p);
// Drops one mapping's page reference, and the swap cache's hold on the page
// when nobody else shares it.
void release_page_and_swap(page* p);
}

#endif
