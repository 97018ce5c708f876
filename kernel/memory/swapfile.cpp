// Swap areas: the table of at most eight, their on-disk headers, the slot
// counts, slot allocation in priority order, swapon and swapoff, and the
// "swaps" text.
//
// Invariants: slot 0 of every area is the header and counts SWAP_MAP_BAD,
// so no valid entry is 0; free_swap_pages is the number of free slots of
// the areas that take new slots (flags SWP_WRITEOK); a slot's count is the
// number of page-table entries and swap-cache pages naming it.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/sysinfo.h>
#include <tamro/blkdev.h>
#include <tamro/block_dev.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/ipc.h>
#include <tamro/kernel.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/namei.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/syscalls.h>
#include <tamro/vmalloc.h>

// Hands out, shares and takes back page-sized swap slots, each with a 16-bit user count in its
// area's map; an entry packs the area's index and the slot number. sys_swapon reads the header,
// builds the map and links the area by priority; get_swap_page then walks that list from
// swap_list.next and scan_area picks the slot. swap_duplicate and swap_free move the count, and
// its drop to zero frees the slot. sys_swapoff unlinks the area first, then try_to_unuse brings
// the slots still in use back into memory. A slot's count, the lowest_bit/highest_bit bounds and
// free_swap_pages have to change together.
#define CAP_SYS_ADMIN 21
#define SWAP_CLUSTER_MAX_RUN 256
// The bad-slot list runs from byte 1536 of the header to the signature at 4086: 2550 bytes, room
// for 637 four-byte numbers.
#define MAX_BAD_PAGES 637
#define MAX_SWAP_OFFSET 0xfffffeUL
// The version 1 header page is a bitmap with one bit per slot: 4096 bytes of 8 bits.
#define V1_MAX_PAGES 32768

extern "C" {

swap_area swap_areas[MAX_SWAPFILES];
unsigned int nr_swap_areas;
// Indices into swap_areas, -1 for none: the head of the priority list and the area where the next
// allocation starts.
swap_list_t swap_list = {-1, -1};
unsigned long free_swap_pages;
// Counts down for areas that ask for no priority: the first gets -1, the second -2, so a later one
// ranks below an earlier one.
static int least_priority;

} // extern "C"

namespace {

constexpr unsigned SIGNATURE_AT = 4086;

// An index below nr_swap_areas gives its table place even when the area there has been taken down,
// so a non-null result says nothing about flags.
swap_area* area_of(unsigned long type)
{
    return type < nr_swap_areas ? &swap_areas[type] : nullptr;
}

// Takes slot s of area a for a page with `count` users.
unsigned long take_slot(swap_area* a, unsigned int s, int count)
{
    // The bounds move by one only when an edge slot goes, so they are loose: slots between them
    // may be in use, and the scans still test each count.
    if (s == a->lowest_bit)
        a->lowest_bit++;
    if (s == a->highest_bit)
        a->highest_bit--;
    a->map[s] = (unsigned short)count;
    free_swap_pages--;
    a->cluster_next = s + 1;
    return swp_entry(a - swap_areas, s);
}

// Tries three things in turn: the next free slot of the current cluster, the start of a fresh run
// of free slots, and finally the first free slot. Returns 0 when the area is full.
unsigned long scan_area(swap_area* a, int count)
{
    // cluster_nr is how many more slots to hand out from cluster_next onward before looking for a
    // new run. Pages written one after another so land in neighbouring slots, which
    // swap_readahead_run can pick up together.
    if (a->cluster_nr) {
        while (a->cluster_next <= a->highest_bit) {
            unsigned int s = a->cluster_next++;
            if (a->map[s])
                continue;
            a->cluster_nr--;
            return take_slot(a, s, count);
        }
    }
    a->cluster_nr = SWAP_CLUSTER_MAX_RUN;
    // The first run of SWAP_CLUSTER_MAX_RUN free slots.
    unsigned int run_start = a->lowest_bit;
    for (unsigned int s = a->lowest_bit; s <= a->highest_bit; s++) {
        if (a->map[s]) {
            run_start = s + 1;
            continue;
        }
        // With run_start 10 the test holds at s = 265, since 265 - 10 + 1 is 256. Slot 10 is taken
        // and cluster_next becomes 11, so the following calls continue through the run.
        if (s - run_start + 1 == SWAP_CLUSTER_MAX_RUN)
            return take_slot(a, run_start, count);
    }
    // Too fragmented for a whole run. The cluster restarts behind whichever slot is found here, so
    // the search for a run is not repeated on each call.
    for (unsigned int s = a->lowest_bit; s <= a->highest_bit; s++)
        if (!a->map[s])
            return take_slot(a, s, count);
    return 0;
}

// The priority list: before the first area of lower or equal priority.
void insert_by_priority(int type)
{
    int prev = -1;
    int i = swap_list.head;
    while (i >= 0 && swap_areas[i].prio > swap_areas[type].prio) {
        prev = i;
        i = swap_areas[i].next;
    }
    swap_areas[type].next = i;
    // No area ranks strictly higher, so this one becomes the head, and allocation has to start
    // with it at once. Otherwise swap_list.next stays as it is.
    if (prev < 0) {
        swap_list.head = swap_list.next = type;
    } else {
        swap_areas[prev].next = type;
    }
}

// Does nothing if the area is not on the list. The area's own next field is left alone;
// insert_by_priority sets it again.
void unlink_from_list(int type)
{
    int prev = -1;
    for (int i = swap_list.head; i >= 0; prev = i, i = swap_areas[i].next) {
        if (i != type)
            continue;
        if (prev < 0)
            swap_list.head = swap_areas[i].next;
        else
            swap_areas[prev].next = swap_areas[i].next;
        // Allocation must not start at an area that has left the list. When the last one goes,
        // both fields become -1 and get_swap_page returns 0.
        if (swap_list.next == type)
            swap_list.next = swap_list.head;
        return;
    }
}

// unuse: every entry of the area naming `entry` maps `p` again.
void unuse_area(vm_area_struct* vma, unsigned long entry, page* p)
{
    mm_struct* mm = vma->vm_mm;
    for (unsigned long addr = vma->vm_start; addr < vma->vm_end;) {
        unsigned long* pmd = pgd_entry(mm->pgd, addr);
        // No page table here, so nothing in its range can name the entry: go on at the start of
        // the next directory entry's range.
        if (pmd_none(*pmd)) {
            addr = (addr + PGDIR_SIZE) & PGDIR_MASK;
            continue;
        }
        if (pmd_bad(*pmd)) {
            printk("%s:%d: bad pmd %016lx.\n", "swapfile", __LINE__, *pmd);
            pmd_clear(pmd);
            addr = (addr + PGDIR_SIZE) & PGDIR_MASK;
            continue;
        }
        unsigned long* pte = pte_offset(pmd, addr);
        unsigned long v = *pte;
        if (!pte_none(v)) {
            // The table entry gives up its slot reference and takes a page reference instead. It
            // is made dirty because the copy in the slot is about to be given up, so the page in
            // memory must not pass for one with a good copy on disk. A table entry that already
            // maps p is made dirty for the same reason.
            if (!pte_present(v) && v == entry) {
                *pte = pte_mkdirty(mk_pte(p, vma->vm_page_prot));
                swap_free(entry, 1);
                get_page(p);
                mm->rss++;
                flush_tlb_page(vma, addr);
            } else if (pte_present(v) && pte_frame(v) == (unsigned long)(p - mem_map)) {
                *pte = pte_mkdirty(v);
                flush_tlb_page(vma, addr);
            }
        }
        addr += PAGE_SIZE;
    }
}

void unuse_process(mm_struct* mm, unsigned long entry, page* p)
{
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next)
        unuse_area(vma, entry, p);
}

// The area's release on a failed swapon or a finished swapoff.
void clear_area(swap_area* a)
{
    // Map and dentry may each still be null, as sys_swapon can fail before it has them. Zeroed
    // flags are what let a later sys_swapon reuse this table place.
    if (a->map)
        vfree(a->map);
    if (a->swap_file)
        dput(a->swap_file);
    a->map = nullptr;
    a->swap_file = nullptr;
    a->device = 0;
    a->flags = 0;
}

// Reads and checks the header into a; 0 or the error, with its message.
int parse_header(swap_area* a, unsigned char* hdr, unsigned long known_pages)
{
    // Some error returns leave a->map allocated; the caller releases it through clear_area.
    int version;
    if (!memcmp(hdr + SIGNATURE_AT, "SWAP-SPACE", 10)) {
        version = 1;
    } else if (!memcmp(hdr + SIGNATURE_AT, "SWAPSPACE2", 10)) {
        version = 2;
    } else {
        printk("Unable to find swap-space signature\n");
        return -EINVAL;
    }
    int usable = 0;
    if (version == 1) {
        // The signature lies inside the bitmap. Left in place, its bytes 4086 to 4095 would be
        // read as slots 32688 to 32767.
        memset(hdr + SIGNATURE_AT, 0, 10);
        unsigned int first = 0, last = 0;
        // A set bit means a usable slot: bit 0 of byte 1 is slot 8. Slot 0 is skipped, being the
        // header itself.
        for (unsigned int i = 1; i < V1_MAX_PAGES; i++) {
            if (hdr[i / 8] & (1u << (i % 8))) {
                if (!first)
                    first = i;
                last = i;
                usable++;
            }
        }
        a->lowest_bit = first;
        a->highest_bit = last;
        a->max = last + 1;
        if (!usable)
            goto empty;
        a->map = (unsigned short*)vmalloc(a->max * 2);
        if (!a->map)
            return -ENOMEM;
        // The sense turns round here: a set bit becomes count 0, free, and a clear one
        // SWAP_MAP_BAD.
        for (unsigned int i = 1; i < a->max; i++)
            a->map[i] = (hdr[i / 8] & (1u << (i % 8))) ? 0 : SWAP_MAP_BAD;
    } else {
        // The words at byte 1024 are the header version, the size in slots and the number of bad
        // slots; the list of bad slots starts at byte 1536.
        const u32* w = (const u32*)(hdr + 1024);
        if (w[0] != 1) {
            printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)w[0]);
            return -EINVAL;
        }
        unsigned long size = w[1];
        if (size > MAX_SWAP_OFFSET)
            size = MAX_SWAP_OFFSET;
        a->max = size;
        a->lowest_bit = 1;
        // A size of 0 must not wrap round to a huge upper bound; it is turned away as empty below.
        a->highest_bit = size ? size - 1 : 0;
        u32 nr_bad = w[2];
        // Checked before the list is read, so that the loop stays inside the header page.
        if (nr_bad > MAX_BAD_PAGES)
            return -EINVAL;
        if (size < 2)
            goto empty;
        a->map = (unsigned short*)vmalloc(size * 2);
        if (!a->map)
            return -ENOMEM;
        memset(a->map, 0, size * 2);
        const u32* bad = (const u32*)(hdr + 1536);
        int err = 0;
        for (u32 i = 0; i < nr_bad; i++) {
            // The signed test refuses 0, the header slot, as well as numbers with the top bit set;
            // the other one keeps the store inside the map.
            if ((int)bad[i] <= 0 || bad[i] >= size) {
                err = -EINVAL;
                continue;
            }
            // A slot listed twice is subtracted once. With size 100 and the list 5, 5, 9, usable
            // falls to -2 and then rises by 99 to 97.
            if (a->map[bad[i]] != SWAP_MAP_BAD)
                usable--;
            a->map[bad[i]] = SWAP_MAP_BAD;
        }
        if (err)
            return err;
        usable += (int)size - 1;
    }
    // known_pages of 0 means the size is not known, and the header is taken at its word.
    if (known_pages && a->max > known_pages) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    // Reached with 0 when each slot past the header is bad: size 2 with slot 1 bad gives -1 + 1.
    // The jumps to the label come from places where the map is not allocated yet.
    if (usable <= 0) {
empty:
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    // Neither layout's code has marked slot 0. pages leaves out both the header and the bad slots,
    // so it is the number of slots that can be handed out.
    a->map[0] = SWAP_MAP_BAD;
    a->pages = usable;
    return 0;
}

// Tells whether another area already uses the device, or the file when dev is 0. self is passed
// over because sys_swapon has marked it used and filled in its device before asking.
int swap_area_busy(swap_area* self, kdev_t dev, inode* file)
{
    for (unsigned int i = 0; i < nr_swap_areas; i++) {
        swap_area* o = &swap_areas[i];
        if (o == self || !(o->flags & SWP_USED) || !o->swap_file)
            continue;
        if (dev ? o->device == dev : (!o->device && o->swap_file->d_inode == file))
            return 1;
    }
    return 0;
}

} // namespace

extern "C" {

// ---- slot references ----

int swap_duplicate(unsigned long entry)
{
    // Limits the overflow message to the first five times.
    static int overflow;
    if (!entry)
        return 0;
    swap_area* a = area_of(swp_type(entry));
    unsigned long off = swp_offset(entry);
    if (!a) {
        printk("Bad swap file entry %08lx\n", entry);
        return 0;
    }
    if (off >= a->max) {
        printk("Bad swap offset entry %08lx\n", entry);
        return 0;
    }
    // A count of 0 means nobody holds the slot, so there is no reference to share and the caller
    // gets 0.
    if (!a->map[off]) {
        printk("Unused swap offset entry in swap_dup %08lx\n", entry);
        return 0;
    }
    // A count that has reached SWAP_MAP_MAX no longer tells the number of users, so it sticks
    // there: swap_free leaves it alone too, and try_to_unuse clears it at swapoff.
    if (a->map[off] < SWAP_MAP_MAX) {
        a->map[off]++;
    } else if (a->map[off] != SWAP_MAP_BAD) {
        if (overflow++ < 5)
            printk("VM: swap entry overflow\n");
        a->map[off] = SWAP_MAP_MAX;
    }
    return 1;
}

// Drops n references at once. An entry that fails a check is reported and left as it was.
void swap_free(unsigned long entry, int n)
{
    if (!entry)
        return;
    swap_area* a = area_of(swp_type(entry));
    if (!a) {
        printk("swap_free: Trying to free nonexistent swap-page\n");
        return;
    }
    if (!(a->flags & SWP_USED)) {
        printk("swap_free: Trying to free swap from unused swap-device\n");
        return;
    }
    unsigned long off = swp_offset(entry);
    if (off >= a->max) {
        printk("swap_free: offset exceeds max\n");
        return;
    }
    if (!a->map[off]) {
        printk("VM: Bad swap entry %08lx\n", entry);
        return;
    }
    int type = a - swap_areas;
    // Brings the allocation start back to an area of higher priority, so that get_swap_page does
    // not go on filling a lower one while this one has room.
    if (swap_list.next >= 0 && a->prio > swap_areas[swap_list.next].prio)
        swap_list.next = type;
    if (a->map[off] >= SWAP_MAP_MAX)
        return;
    // Taking off more than is held would wrap the unsigned count and leave the slot looking
    // heavily used.
    if (a->map[off] < n) {
        printk(KERN_ERR "VM: Bad count %hd current count %hd\n", (short)n, (short)a->map[off]);
        return;
    }
    a->map[off] -= n;
    // The last user is gone, so the bounds must take the slot in again or scan_area would not look
    // at it: with bounds 40 to 90, freeing slot 12 makes them 12 to 90.
    if (!a->map[off]) {
        if (off < a->lowest_bit)
            a->lowest_bit = off;
        if (off > a->highest_bit)
            a->highest_bit = off;
        // Also while the area is being taken down: swapoff took all its
        // usable slots off the count, in use or not.
        free_swap_pages++;
    }
}

// Reads the entry from the page's index, so it is meant for a page whose index is a swap entry.
// The result includes the swap cache's own reference; 0 means the entry is bad.
int swap_count(page* p)
{
    unsigned long entry = p->index;
    if (!entry) {
        printk(KERN_ERR "swap_count: null entry!\n");
        return 0;
    }
    swap_area* a = area_of(swp_type(entry));
    if (!a) {
        printk("Bad swap file entry %08lx\n", entry);
        return 0;
    }
    unsigned long off = swp_offset(entry);
    if (off >= a->max) {
        printk("Bad swap offset entry %08lx\n", entry);
        return 0;
    }
    if (!a->map[off]) {
        printk("Unused swap offset entry in swap_count %08lx\n", entry);
        return 0;
    }
    return a->map[off];
}

// ---- slot allocation ----

unsigned long get_swap_page(int count)
{
    // A slot that started at SWAP_MAP_MAX would be stuck from the outset, since swap_free does not
    // lower such a count.
    if (count >= SWAP_MAP_MAX) {
        printk(KERN_ERR "get_swap_page: bad count %hd from %p\n", (short)count, __builtin_return_address(0));
        return 0;
    }
    int type = swap_list.next;
    if (type < 0 || !free_swap_pages)
        return 0;
    bool wrapped = false;
    while (type >= 0) {
        swap_area* a = &swap_areas[type];
        // The whole mask is compared, so an area marked just SWP_USED, while it is set up or taken
        // down, gives out no slots.
        if ((a->flags & SWP_WRITEOK) == SWP_WRITEOK) {
            unsigned long entry = scan_area(a, count);
            if (entry) {
                int nx = a->next;
                // Areas of equal priority take turns. With areas 0 and 1 at priority 5 and area 2
                // at 1, a slot from 0 makes 1 the next start, and a slot from 1 leads back to the
                // head, 0. Area 2 is reached when both are full.
                swap_list.next = (nx >= 0 && swap_areas[nx].prio == a->prio) ? nx : swap_list.head;
                return entry;
            }
        }
        int nx = a->next;
        // The walk may have started in the middle of a group of equals, so it returns to the head
        // once before going down in priority. Starting at 1 in the case above, it tries 1, then 0,
        // 1 and 2. wrapped makes it end.
        if (!wrapped && (nx < 0 || swap_areas[nx].prio != a->prio)) {
            type = swap_list.head;
            wrapped = true;
        } else {
            type = nx;
        }
    }
    return 0;
}

// While PG_swap_entry is set, the page's index still names the slot it had before. If that slot is
// free it is taken again, and otherwise get_swap_page finds another. Either way the slot comes
// back with a count of 1.
unsigned long acquire_swap_entry(page* p)
{
    if (p->flags & (1UL << PG_swap_entry)) {
        unsigned long entry = p->index;
        swap_area* a = entry ? area_of(swp_type(entry)) : nullptr;
        unsigned long off = swp_offset(entry);
        // The slot may have gone to another page since, or its area may be on its way out; a
        // nonzero count or missing SWP_WRITEOK shows it.
        if (a && (a->flags & SWP_WRITEOK) == SWP_WRITEOK && off && off < a->max && !a->map[off]) {
            a->map[off] = 1;
            free_swap_pages--;
            // The bounds follow as in take_slot, but cluster_next stays, so the current cluster is
            // not disturbed.
            if (off == a->lowest_bit)
                a->lowest_bit++;
            if (off == a->highest_bit)
                a->highest_bit--;
            return entry;
        }
    }
    return get_swap_page(1);
}

// Finds the slots in use from the start of the aligned cluster that holds entry. Each slot counted
// in the result has its count raised, unless stuck at SWAP_MAP_MAX, and the caller has to give
// those references back.
int swap_readahead_run(unsigned long entry, unsigned long* first)
{
    unsigned long cluster = 1UL << readahead_order;
    // With readahead_order 4 the cluster is 16 slots, and offset 37 gives start 32. If slot 35 is
    // free the run is 32 to 34, and the result is 3.
    unsigned long start = swp_offset(entry) & ~(cluster - 1);
    swap_area* a = area_of(swp_type(entry));
    *first = start;
    int n = 0;
    if (!a || start >= a->max)
        return 0;
    for (unsigned long off = start; n < (int)cluster && off < a->max; off++, n++) {
        unsigned short c = a->map[off];
        if (!c || c == SWAP_MAP_BAD)
            break;
        if (c < SWAP_MAP_MAX)
            a->map[off]++;
    }
    return n;
}

// Turns an entry into a place to read or write: a device with a null inode for a partition, or
// device 0 with the inode for a swap file. On false the outputs may have been written already.
bool swap_location(unsigned long entry, unsigned long* offset, kdev_t* dev, inode** swapf)
{
    unsigned long type = swp_type(entry);
    if (type >= nr_swap_areas) {
        printk("Internal error: bad swap-device\n");
        return false;
    }
    swap_area* a = &swap_areas[type];
    unsigned long off = swp_offset(entry);
    if (off >= a->max) {
        printk("rw_swap_page: weirdness\n");
        return false;
    }
    // The header slot passes this test, because SWAP_MAP_BAD is not 0.
    if (!a->map[off]) {
        printk("VM: Bad swap entry %08lx\n", entry);
        return false;
    }
    if (!(a->flags & SWP_USED)) {
        printk(KERN_ERR "rw_swap_page: Trying to swap to unused swap-device\n");
        return false;
    }
    *offset = off;
    *dev = a->device;
    *swapf = (!a->device && a->swap_file) ? a->swap_file->d_inode : nullptr;
    if (!*dev && !*swapf) {
        printk(KERN_ERR "rw_swap_page: no swap file or device\n");
        return false;
    }
    return true;
}

// ---- taking an area down ----

int try_to_unuse(unsigned int type)
{
    // Each round empties the lowest slot in use and then searches from slot 1 again, so a
    // reference gained by an earlier slot during a read is met as well. Slot 0 is the header and
    // is left out.
    swap_area* a = &swap_areas[type];
    for (;;) {
        unsigned long off = 1;
        while (off < a->max && (!a->map[off] || a->map[off] == SWAP_MAP_BAD))
            off++;
        if (off >= a->max)
            return 0;
        unsigned long entry = swp_entry(type, off);
        // An extra reference keeps the slot from being released and reused while the read sleeps.
        // A stuck count needs none, as swap_free cannot bring it down.
        bool temporary = a->map[off] < SWAP_MAP_MAX;
        if (temporary)
            a->map[off]++;
        page* p = read_swap_cache_async(entry, 1);
        if (!p) {
            if (temporary)
                swap_free(entry, 1);
            return -ENOMEM;
        }
        // Page tables come first, then shared memory, and the swap cache last, each giving up its
        // slot references. Tasks that share an address space have it walked once for each.
        task_struct* t;
        for_each_task(t) {
            if (t->mm)
                unuse_process(t->mm, entry, p);
        }
        ipc_shm_unuse(entry, p);
        if (p->flags & (1UL << PG_swap_cache))
            delete_from_swap_cache(p);
        __free_page(p);
        if (temporary)
            swap_free(entry, 1);
        // With the temporary reference gone, a count stuck at SWAP_MAP_MAX is expected here, and
        // another value is reported. Both are forced to 0, or the next round would find the same
        // slot again.
        if (a->map[off]) {
            if (a->map[off] != SWAP_MAP_MAX)
                printk("VM: Undead swap entry %08lx\n", entry);
            a->map[off] = 0;
            free_swap_pages++;
        }
    }
}

// ---- the calls ----

long sys_swapon(long path, long swap_flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Takes the lowest place not in use. nr_swap_areas grows when needed and does not shrink
    // again, not even when the call fails later.
    unsigned int type = 0;
    while (type < nr_swap_areas && (swap_areas[type].flags & SWP_USED))
        type++;
    if (type >= MAX_SWAPFILES)
        return -EPERM;
    if (type >= nr_swap_areas)
        nr_swap_areas = type + 1;
    swap_area* a = &swap_areas[type];
    *a = swap_area{};
    // Claimed before anything that can sleep, so that another swapon does not choose the same
    // place. A max of 1 lets just the header slot be addressed until the real size is known.
    a->flags = SWP_USED;
    a->max = 1;
    a->next = -1;
    bool auto_prio = !(swap_flags & SWAP_FLAG_PREFER);
    a->prio = auto_prio ? --least_priority : (int)(swap_flags & SWAP_FLAG_PRIO_MASK);

    bdev* opened = nullptr;
    unsigned long known_pages = 0;
    page* hdr_page = nullptr;
    int err;
    dentry* d = namei((const char*)path);
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
        goto fail;
    }
    // The area now owns the dentry reference, and clear_area drops it.
    a->swap_file = d;
    {
        inode* ino = d->d_inode;
        if (S_ISBLK(ino->i_mode)) {
            kdev_t dev = ino->i_rdev;
            a->device = dev;
            err = -ENODEV;
            if (!dev)
                goto fail;
            (void)set_blocksize(dev, PAGE_SIZE);
            bdev* bd = ino->i_bdev ? ino->i_bdev : bdget(dev);
            err = bd ? blkdev_get(bd, FMODE_READ | FMODE_WRITE, 0, BDEV_SWAP) : -ENOMEM;
            if (err)
                goto fail;
            // Set after blkdev_get has succeeded, so the failure path puts back just what was
            // really opened.
            opened = bd;
            (void)set_blocksize(dev, PAGE_SIZE);
            err = -ENODEV;
            int* sizes = blk_size[MAJOR(dev)];
            if (sizes && !sizes[MINOR(dev)])
                goto fail;
            err = -EBUSY;
            if (swap_area_busy(a, dev, nullptr))
                goto fail;
            // blk_size counts kilobytes, four to a page: 130 gives 32 pages, without the broken
            // tail. With no size table the result is 0, unknown to parse_header.
            known_pages = sizes ? sizes[MINOR(dev)] / 4 : 0;
        } else if (S_ISREG(ino->i_mode)) {
            err = -EBUSY;
            if (swap_area_busy(a, 0, ino))
                goto fail;
            known_pages = ino->i_size >> PAGE_SHIFT;
        } else {
            err = -EINVAL;
            goto fail;
        }
    }
    hdr_page = alloc_page(ALLOC_USER);
    if (!hdr_page) {
        printk("Unable to start swapping: out of memory :-)\n");
        err = -ENOMEM;
        goto fail;
    }
    lock_page(hdr_page);
    // The header slot reads as in use while it is read.
    a->map = (unsigned short*)vmalloc(2);
    if (!a->map) {
        unlock_page(hdr_page);
        err = -ENOMEM;
        goto fail;
    }
    a->map[0] = SWAP_MAP_BAD;
    rw_swap_page_nolock(0, swp_entry(type, 0), (char*)page_address(hdr_page), 1);
    // The one-slot map served the header read; parse_header allocates one of the area's real size.
    vfree(a->map);
    a->map = nullptr;
    // The read left its buffers, and their page reference, on the page.
    lock_page(hdr_page);
    if (hdr_page->buffers)
        (void)try_to_free_buffers(hdr_page);
    unlock_page(hdr_page);
    // An unreadable header is no header (a swap file must map every block).
    if (!page_uptodate(hdr_page)) {
        err = -EINVAL;
        goto fail;
    }
    err = parse_header(a, (unsigned char*)page_address(hdr_page), known_pages);
    if (err)
        goto fail;
    // Every block of a swap file must be on the disk: a page put into a
    // hole could be neither written nor read back, and would be lost.
    if (!a->device) {
        inode* f = a->swap_file->d_inode;
        // With 1024-byte blocks a page takes 4 of them, so slot 3 is blocks 12 to 15 of the file.
        // Bad slots are passed over, since no page is put there.
        int bits = f->i_sb->s_blocksize_bits;
        int per_page = PAGE_SIZE >> bits;
        for (unsigned long slot = 1; slot < a->max; slot++) {
            if (a->map[slot] == SWAP_MAP_BAD)
                continue;
            for (int i = 0; i < per_page; i++)
                if (!bmap(f, (int)(slot << (PAGE_SHIFT - bits)) + i)) {
                    printk(KERN_WARNING "Swap file has holes\n");
                    err = -EINVAL;
                    goto fail;
                }
        }
    }
    // Nothing after this point can fail, so the failure path never has to undo the count or the
    // list.
    a->flags = SWP_WRITEOK;
    free_swap_pages += a->pages;
    printk(KERN_INFO "Adding Swap: %dk swap-space (priority %d)\n", a->pages * 4, a->prio);
    insert_by_priority(type);
    __free_page(hdr_page);
    return 0;

fail:
    // Undoes just what was reached, judged by what is set. An automatic priority is handed back,
    // so failed calls leave no gaps in the numbering.
    if (opened)
        blkdev_put(opened, BDEV_SWAP);
    clear_area(a);
    if (auto_prio)
        least_priority++;
    if (hdr_page)
        __free_page(hdr_page);
    return err;
}

long sys_swapoff(long path)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    dentry* d = namei((const char*)path);
    if (IS_ERR(d))
        return PTR_ERR(d);
    // The area is recognised by its dentry, and just among those open for allocation. d is a
    // reference apart from the area's own, so each way out has to put it.
    int type = swap_list.head;
    for (; type >= 0; type = swap_areas[type].next) {
        swap_area* a = &swap_areas[type];
        if ((a->flags & SWP_WRITEOK) == SWP_WRITEOK && a->swap_file == d)
            break;
    }
    if (type < 0) {
        dput(d);
        return -EINVAL;
    }
    swap_area* a = &swap_areas[type];
    // Unlinking and the change of flags come before try_to_unuse, or new pages could keep filling
    // the area while it is being emptied.
    unlink_from_list(type);
    // All usable slots go, not just the free ones. With 100 usable and 30 in use the area had
    // added 70, so this leaves -30, and each of the 30 releases adds one back.
    free_swap_pages -= a->pages;
    a->flags = SWP_USED;
    int err = try_to_unuse(type);
    if (err) {
        // Slots emptied so far stay free, and the sum still holds: after 10 of those 30 releases
        // the area's share is -20, and adding 100 gives 80 free slots.
        insert_by_priority(type);
        free_swap_pages += a->pages;
        a->flags = SWP_WRITEOK;
        dput(d);
        return err;
    }
    if (a->device) {
        inode* ino = a->swap_file->d_inode;
        // The area keeps the device number and not the bdev, so it is looked up again to drop the
        // hold sys_swapon took.
        bdev* bd = ino->i_bdev ? ino->i_bdev : bdget(a->device);
        if (bd)
            blkdev_put(bd, BDEV_SWAP);
    }
    dput(d);
    clear_area(a);
    return 0;
}

// The text is cut at a line that would not fit the page.
int swaps_read(char* buf)
{
    char* path_page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!path_page)
        return -ENOMEM;
    int len = snprintf(buf, PAGE_SIZE, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    for (unsigned int i = 0; i < nr_swap_areas; i++) {
        swap_area* a = &swap_areas[i];
        if (!(a->flags & SWP_USED) || !a->swap_file || !a->map)
            continue;
        int used = 0;
        for (unsigned long s = 0; s < a->max; s++)
            used += a->map[s] && a->map[s] != SWAP_MAP_BAD;
        const char* name = d_path(a->swap_file, path_page, PAGE_SIZE);
        if (IS_ERR(name))
            name = "(unreachable)";
        char line[128];
        // The name is left blank here and copied separately, because a path can be longer than
        // line. The 31 blanks of the empty name are skipped when the rest is copied.
        int n = snprintf(line, sizeof line, "%-31s %s%d\t%d\t%d\n", "", a->device ? "partition\t" : "file\t\t",
                         a->pages * 4, used * 4, a->prio);
        int name_len = strlen(name);
        // A 9-character name gets 22 blanks; one of 31 or more gets none and pushes the other
        // columns to the right.
        int pad = name_len < 31 ? 31 - name_len : 0;
        // The line is the name, its padding and the rest after column 31.
        int need = name_len + pad + (n - 31);
        // Stopping at equality leaves room for the closing zero byte.
        if (len + need >= (int)PAGE_SIZE)
            break;
        memcpy(buf + len, name, name_len);
        memset(buf + len + name_len, ' ', pad);
        memcpy(buf + len + name_len + pad, line + 31, n - 31);
        len += need;
        buf[len] = 0;
    }
    free_pages((unsigned long)path_page, 0);
    return len;
}

int is_swap_device(kdev_t dev)
{
    for (unsigned int i = 0; i < nr_swap_areas; i++)
        if ((swap_areas[i].flags & SWP_USED) && swap_areas[i].device == dev)
            return 1;
    return 0;
}

// Counts from the maps and not from free_swap_pages. Both results are in pages and leave out
// header and bad slots as well as areas not open for allocation.
void si_swapinfo(sysinfo* info)
{
    unsigned long total = 0, free = 0;
    for (unsigned int i = 0; i < nr_swap_areas; i++) {
        swap_area* a = &swap_areas[i];
        if ((a->flags & SWP_WRITEOK) != SWP_WRITEOK)
            continue;
        for (unsigned long s = 0; s < a->max; s++) {
            if (a->map[s] != SWAP_MAP_BAD) {
                total++;
                free += !a->map[s];
            }
        }
    }
    info->totalswap = total;
    info->freeswap = free;
}

} // extern "C"
