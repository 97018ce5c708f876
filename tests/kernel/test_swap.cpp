// Swap areas on the memory disk's scratch unit, whose header mkswap made
// at build time: the header formats and their refusals, the area table,
// the "swaps" text and the sysinfo totals; then pages of an address space
// of our own go out to the area and come back intact, by fault and by
// swapoff; and the cost of one page out and in.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/mman.h>
#include <abi/sysinfo.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_space.h>
#include <asm/mipsregs.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/kernel.h>
#include <tamro/kernel_stat.h>
#include <tamro/memory.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/namei.h>
#include <tamro/pagemap.h>
#include <tamro/pgtable.h>
#include <tamro/sched.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/syscalls.h>

extern "C" const unsigned char mkswap_header[4096];

namespace {

constexpr kdev_t SCRATCH = MKDEV(MEMDISK_MAJOR, 1 << MEMDISK_SHIFT);
constexpr const char* NODE = "/kswap";
constexpr unsigned long PAGE = PAGE_SIZE;
constexpr unsigned long BASE = 0x00c00000;

unsigned char* scratch(unsigned long* pages)
{
    unsigned long sectors;
    unsigned char* mem = memdisk_unit(1, &sectors);
    *pages = sectors / 8;
    return mem;
}

// The scratch unit holds exactly `hdr` in its first page, zeros after.
void write_header(const unsigned char* hdr)
{
    unsigned long pages;
    unsigned char* mem = scratch(&pages);
    memset(mem, 0, pages * PAGE);
    memcpy(mem, hdr, PAGE);
}

// A header to edit, starting as mkswap's. Static: a kernel stack is 8 KB.
struct header {
    unsigned char* b;
    header()
    {
        static unsigned char page_buf[4096];
        b = page_buf;
        memcpy(b, mkswap_header, sizeof page_buf);
    }
    u32& word(unsigned at) { return *(u32*)(b + at); }
};

long k_swapon(const char* path, long flags = 0)
{
    kernel_addr_limit_scope k;
    return sys_swapon((long)path, flags);
}

long k_swapoff(const char* path)
{
    kernel_addr_limit_scope k;
    return sys_swapoff((long)path);
}

// The device node, made once and kept.
bool make_node()
{
    static bool made;
    if (made)
        return true;
    kernel_addr_limit_scope k;
    dentry* d = do_mknod(NODE, S_IFBLK | 0600, SCRATCH);
    if (IS_ERR(d))
        return false;
    dput(d);
    made = true;
    return true;
}

// The "swaps" text now, in one static page (a kernel stack is 8 KB).
struct swaps_text {
    const char* buf;
    swaps_text()
    {
        static char page_buf[4096];
        swaps_read(page_buf);
        buf = page_buf;
    }
};

sysinfo swap_totals()
{
    sysinfo s;
    memset(&s, 0, sizeof s);
    si_swapinfo(&s);
    return s;
}

} // namespace

KTEST(swap_mkswap_header_turns_on_and_off)
{
    KEXPECT_TRUE(make_node());
    write_header(mkswap_header);
    unsigned long before = free_swap_pages;
    KEXPECT_EQ(k_swapon(NODE), 0L);
    // mkswap's last page is 63: slots 1..62.
    KEXPECT_EQ(free_swap_pages, before + 62);
    sysinfo s = swap_totals();
    KEXPECT_EQ(s.totalswap, 62UL);
    KEXPECT_EQ(s.freeswap, 62UL);
    swaps_text t;
    KEXPECT_STREQ(t.buf, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n"
                         "/kswap                          partition\t248\t0\t-1\n");
    KEXPECT_EQ(k_swapon(NODE), (long)-EBUSY);
    KEXPECT_EQ(is_swap_device(SCRATCH), 1);
    KEXPECT_EQ(k_swapoff(NODE), 0L);
    KEXPECT_EQ(free_swap_pages, before);
    KEXPECT_EQ(is_swap_device(SCRATCH), 0);
    swaps_text after;
    KEXPECT_STREQ(after.buf, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    KEXPECT_EQ(k_swapoff(NODE), (long)-EINVAL); // not a swap area any more
    KEXPECT_EQ(k_swapoff("/"), (long)-EINVAL);
    KEXPECT_EQ(k_swapon("/"), (long)-EINVAL);       // a directory
    KEXPECT_EQ(k_swapon("/no-such-area"), (long)-ENOENT);
    // A given priority; automatic ones count down from -1.
    KEXPECT_EQ(k_swapon(NODE, SWAP_FLAG_PREFER | 5), 0L);
    swaps_text prio;
    KEXPECT_TRUE(strstr(prio.buf, "partition\t248\t0\t5\n") != nullptr);
    KEXPECT_EQ(k_swapoff(NODE), 0L);
    KEXPECT_EQ(k_swapon(NODE), 0L);
    swaps_text again;
    KEXPECT_TRUE(strstr(again.buf, "\t248\t0\t-") != nullptr);
    KEXPECT_EQ(k_swapoff(NODE), 0L);
    // A whole cycle keeps no page: not the header's, not the map's.
    unsigned long free_pages = nr_free_pages();
    KEXPECT_EQ(k_swapon(NODE), 0L);
    KEXPECT_EQ(k_swapoff(NODE), 0L);
    KEXPECT_EQ(nr_free_pages(), free_pages);
}

// Each header variant, and what swapon makes of it.
KTEST(swap_header_formats_and_refusals)
{
    KEXPECT_TRUE(make_node());
    struct variant {
        const char* what;
        void (*edit)(header& h);
        long result;
        int usable;
    };
    static const variant cases[] = {
        {"no signature", [](header& h) { memset(h.b + 4086, 'x', 10); }, -EINVAL, 0},
        {"version 2 in the version field", [](header& h) { h.word(1024) = 2; }, -EINVAL, 0},
        {"637 bad pages",
         [](header& h) {
             h.word(1032) = 637;
             for (int i = 0; i < 637; i++)
                 h.word(1536 + 4 * i) = 1 + i % 5;
         },
         0, 57},
        {"638 bad pages", [](header& h) { h.word(1032) = 638; }, -EINVAL, 0},
        {"bad page 0", [](header& h) { h.word(1032) = 1; h.word(1536) = 0; }, -EINVAL, 0},
        {"bad page past the end", [](header& h) { h.word(1032) = 1; h.word(1536) = 63; }, -EINVAL, 0},
        {"one bad page", [](header& h) { h.word(1032) = 1; h.word(1536) = 7; }, 0, 61},
        {"larger than the device", [](header& h) { h.word(1028) = 65; }, -EINVAL, 0},
        {"nothing but the header", [](header& h) { h.word(1028) = 1; }, -EINVAL, 0},
        {"version 1, pages 1..50",
         [](header& h) {
             memset(h.b, 0, PAGE);
             for (int i = 1; i <= 50; i++)
                 h.b[i / 8] |= 1 << (i % 8);
             memcpy(h.b + 4086, "SWAP-SPACE", 10);
         },
         0, 50},
        {"version 1, pages 1..100 on 64",
         [](header& h) {
             memset(h.b, 0, PAGE);
             for (int i = 1; i <= 100; i++)
                 h.b[i / 8] |= 1 << (i % 8);
             memcpy(h.b + 4086, "SWAP-SPACE", 10);
         },
         -EINVAL, 0},
        {"version 1, no usable page",
         [](header& h) {
             memset(h.b, 0, PAGE);
             memcpy(h.b + 4086, "SWAP-SPACE", 10);
         },
         -EINVAL, 0},
    };
    for (const variant& c : cases) {
        header h;
        c.edit(h);
        write_header(h.b);
        unsigned long before = free_swap_pages;
        long r = k_swapon(NODE);
        if (r != c.result)
            printk("ktest: swap header \"%s\": %ld, want %ld\n", c.what, r, c.result);
        KEXPECT_EQ(r, c.result);
        if (!r) {
            KEXPECT_EQ(free_swap_pages - before, (unsigned long)c.usable);
            KEXPECT_EQ(k_swapoff(NODE), 0L);
        }
        KEXPECT_EQ(free_swap_pages, before);
    }
    write_header(mkswap_header);
    KEXPECT_EQ(k_swapon(NODE), 0L);
    KEXPECT_EQ(k_swapoff(NODE), 0L);
}

namespace {

// The entry of addr in the space's page tables (0 when it has no table).
unsigned long pte_of(TestSpace& s, unsigned long addr)
{
    unsigned long* pmd = pgd_entry(s.mm->pgd, addr);
    return pmd_none(*pmd) ? 0 : *pte_offset(pmd, addr);
}

long map_anonymous(TestSpace& s, unsigned long addr, unsigned long len)
{
    return s.map(addr, len, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_ANONYMOUS);
}

unsigned long word_of(int page, int word)
{
    return 0x9e3779b9UL * (unsigned long)(page * 1024 + word + 1);
}

void fill(int pages)
{
    for (int p = 0; p < pages; p++)
        for (int w = 0; w < 1024; w += 7)
            (void)put_user(word_of(p, w), (unsigned long*)(BASE + p * PAGE + w * 4));
}

int damaged_pages(int pages)
{
    int bad = 0;
    for (int p = 0; p < pages; p++) {
        for (int w = 0; w < 1024; w += 7) {
            unsigned long v = 0;
            if (get_user(v, (unsigned long*)(BASE + p * PAGE + w * 4)) || v != word_of(p, w)) {
                bad++;
                break;
            }
        }
    }
    return bad;
}

int swapped_ptes(TestSpace& s, int pages)
{
    int n = 0;
    for (int p = 0; p < pages; p++) {
        unsigned long v = pte_of(s, BASE + p * PAGE);
        n += !pte_none(v) && !pte_present(v);
    }
    return n;
}

// Emulated instructions (Count runs at half the instruction rate).
unsigned long clock_now()
{
    return read_c0_count() * 2;
}

// Takes the swap-cache copies of our swapped-out pages out of the cache,
// as reclaim would, so that the next access reads the disk.
void drop_swap_cache(TestSpace& s, int pages)
{
    for (int i = 0; i < pages; i++) {
        unsigned long v = pte_of(s, BASE + i * PAGE);
        if (pte_none(v) || pte_present(v))
            continue;
        page* p = lookup_swap_cache(v);
        if (!p)
            continue;
        lock_page(p);
        if (p->buffers)
            try_to_free_buffers(p); // the swap write's, with their page reference
        if (p->count == 2 && (p->flags & (1UL << PG_swap_cache)))
            remove_from_swap_cache_locked(p);
        unlock_page(p);
        __free_page(p);
    }
}

// Until the writes in flight are done.
void settle()
{
    for (int i = 0; i < 100 && nr_async_pages; i++)
        run_task_queue(&tq_disk);
}

// Scans of our space until `want` of its pages are out (each page is made
// old by one scan and evicted by the next).
void push_out(TestSpace& s, int pages, int want)
{
    for (int i = 0; i < 4 * pages && swapped_ptes(s, pages) < want; i++)
        swap_out(0, ALLOC_USER);
    settle();
}

} // namespace

KTEST(swap_pages_go_out_and_come_back)
{
    KEXPECT_TRUE(make_node());
    write_header(mkswap_header);
    KEXPECT_EQ(k_swapon(NODE), 0L);
    constexpr int PAGES = 24;
    {
        TestSpace s;
        KEXPECT_TRUE(s.mm != nullptr);
        if (!s.mm)
            return;
        KEXPECT_EQ(map_anonymous(s, BASE, PAGES * PAGE), (long)BASE);
        fill(PAGES);
        KEXPECT_EQ(s.mm->rss, (unsigned long)PAGES);
        unsigned long free_before = free_swap_pages;
        push_out(s, PAGES, PAGES);
        KEXPECT_EQ(swapped_ptes(s, PAGES), PAGES);
        KEXPECT_EQ(free_before - free_swap_pages, (unsigned long)PAGES);
        KEXPECT_EQ(s.mm->rss, 0UL);
        KEXPECT_TRUE(swap_totals().freeswap == 62UL - PAGES);
        // The unit now holds the pages: they are really on the disk.
        unsigned long disk_pages;
        unsigned char* mem = scratch(&disk_pages);
        int on_disk = 0;
        for (unsigned long slot = 1; slot < 63; slot++)
            on_disk += memcmp(mem + slot * PAGE, mem + 63 * PAGE, 16) != 0;
        KEXPECT_EQ(on_disk, PAGES);
        // Drop the swap-cache copies, so the faults read the disk.
        drop_swap_cache(s, PAGES);
        unsigned long reads = kstat.pswpin;
        KEXPECT_EQ(damaged_pages(PAGES), 0);
        KEXPECT_TRUE(kstat.pswpin - reads >= (unsigned)PAGES); // read back from the disk
        KEXPECT_EQ(swapped_ptes(s, PAGES), 0);
        KEXPECT_EQ(s.mm->rss, (unsigned long)PAGES);

        // Out again, then swapoff brings every page back in.
        push_out(s, PAGES, PAGES / 2);
        KEXPECT_TRUE(swapped_ptes(s, PAGES) >= PAGES / 2);
        unsigned long others = free_swap_pages - swap_totals().freeswap;
        KEXPECT_EQ(k_swapoff(NODE), 0L);
        KEXPECT_EQ(free_swap_pages, others); // none of its slots counted
        KEXPECT_EQ(swapped_ptes(s, PAGES), 0);
        KEXPECT_EQ(damaged_pages(PAGES), 0);
        swaps_text t;
        KEXPECT_TRUE(strstr(t.buf, NODE) == nullptr);
    }
    // With no area, dirty anonymous pages stay where they are.
    {
        TestSpace s;
        KEXPECT_EQ(map_anonymous(s, BASE, 4 * PAGE), (long)BASE);
        fill(4);
        for (int i = 0; i < 16; i++)
            swap_out(0, ALLOC_USER);
        KEXPECT_EQ(swapped_ptes(s, 4), 0);
        KEXPECT_EQ(s.mm->rss, 4UL);
        KEXPECT_EQ(damaged_pages(4), 0);
    }
}

KTEST(swap_speed_one_page_out_and_in)
{
    KEXPECT_TRUE(make_node());
    write_header(mkswap_header);
    KEXPECT_EQ(k_swapon(NODE), 0L);
    {
        TestSpace s;
        KEXPECT_EQ(map_anonymous(s, BASE, PAGE), (long)BASE);
        fill(1);
        swap_out(0, ALLOC_USER); // made old
        unsigned long start = clock_now();
        swap_out(0, ALLOC_USER);
        settle();
        unsigned long out = clock_now() - start;
        KEXPECT_EQ(swapped_ptes(s, 1), 1);
        drop_swap_cache(s, 1);
        start = clock_now();
        unsigned long v = 0;
        KEXPECT_EQ(get_user(v, (unsigned long*)BASE), 0);
        unsigned long in = clock_now() - start;
        KEXPECT_EQ(v, word_of(0, 0));
        printk("ktest: swap: one page out %lu instructions, back in by a fault %lu\n", out, in);
    }
    KEXPECT_EQ(k_swapoff(NODE), 0L);
    // Left for the swap program (userland/tests/t_swap.c).
    write_header(mkswap_header);
}

namespace {

// A directory chain whose names together come close to the longest path.
constexpr int LONG_DEPTH = 16;
constexpr int LONG_NAME = 252; // 16 x 253 + "/swap": 4053 characters

void long_path(char* out, int depth)
{
    char* p = out;
    for (int i = 0; i < depth; i++) {
        *p++ = '/';
        memset(p, 'a' + i, LONG_NAME);
        p += LONG_NAME;
    }
    *p = 0;
}

} // namespace

// A line that would not fit the page is left out; nothing is written past
// the page.
KTEST(swap_text_stays_within_its_page)
{
    static char path[4096];
    static char area[4096 + 64];
    kernel_addr_limit_scope k;
    for (int d = 1; d <= LONG_DEPTH; d++) {
        long_path(path, d);
        KEXPECT_EQ(sys_mkdir((long)path, 0700), 0L);
    }
    long_path(path, LONG_DEPTH);
    strcat(path, "/swap");
    dentry* node = do_mknod(path, S_IFBLK | 0600, SCRATCH);
    KEXPECT_TRUE(!IS_ERR(node));
    if (!IS_ERR(node))
        dput(node);
    write_header(mkswap_header);
    KEXPECT_EQ(sys_swapon((long)path, 0), 0L);
    memset(area, 0x7e, sizeof area);
    int len = swaps_read(area);
    KEXPECT_STREQ(area, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    KEXPECT_EQ(len, (int)strlen(area));
    bool guard_intact = true;
    for (unsigned i = 4096; i < sizeof area; i++)
        guard_intact &= area[i] == 0x7e;
    KEXPECT_TRUE(guard_intact);
    KEXPECT_EQ(sys_swapoff((long)path), 0L);
    KEXPECT_EQ(sys_unlink((long)path), 0L);
    for (int d = LONG_DEPTH; d >= 1; d--) {
        long_path(path, d);
        KEXPECT_EQ(sys_rmdir((long)path), 0L);
    }
    write_header(mkswap_header);
}

namespace {

// Unit 1 cut into two partitions of 24 pages (sectors 8.. and 200..), each
// with a header like mkswap's for its size; their nodes are NODE_A, NODE_B.
constexpr const char* NODE_A = "/kswap1";
constexpr const char* NODE_B = "/kswap2";
constexpr unsigned long PART_PAGES = 24;

void put_part(unsigned char* entry, unsigned long start, unsigned long count)
{
    entry[4] = 0x82;
    for (int i = 0; i < 4; i++) {
        entry[8 + i] = (unsigned char)(start >> (8 * i));
        entry[12 + i] = (unsigned char)(count >> (8 * i));
    }
}

void regrok_unit1()
{
    for (int m = 65; m < 128; m++)
        memdisk_gendisk.part[m] = {0, 0};
    grok_partitions(&memdisk_gendisk, 1, 64, MEMDISK1_SECTORS);
}

bool two_partitions()
{
    unsigned long pages;
    unsigned char* mem = scratch(&pages);
    memset(mem, 0, pages * PAGE);
    put_part(mem + 446, 8, PART_PAGES * 8);
    put_part(mem + 446 + 16, 200, PART_PAGES * 8);
    mem[510] = 0x55;
    mem[511] = 0xAA;
    header h;
    h.word(1028) = PART_PAGES;
    memcpy(mem + 8 * 512, h.b, PAGE);
    memcpy(mem + 200 * 512, h.b, PAGE);
    regrok_unit1();
    kernel_addr_limit_scope k;
    for (int i = 0; i < 2; i++) {
        dentry* d = do_mknod(i ? NODE_B : NODE_A, S_IFBLK | 0600, SCRATCH + 1 + i);
        if (IS_ERR(d))
            return false;
        dput(d);
    }
    return true;
}

void one_unit_again()
{
    kernel_addr_limit_scope k;
    (void)sys_unlink((long)NODE_A);
    (void)sys_unlink((long)NODE_B);
    unsigned long pages;
    memset(scratch(&pages), 0, 512);
    regrok_unit1();
    write_header(mkswap_header);
}

} // namespace

// Areas of equal priority take slots in turn; a higher priority is used
// alone until it is full.
KTEST(swap_priorities_share_and_order_the_slots)
{
    KEXPECT_TRUE(two_partitions());
    unsigned long slots[2 * PART_PAGES];
    KEXPECT_EQ(k_swapon(NODE_A, SWAP_FLAG_PREFER | 3), 0L);
    KEXPECT_EQ(k_swapon(NODE_B, SWAP_FLAG_PREFER | 3), 0L);
    KEXPECT_EQ(k_swapon(NODE_A, SWAP_FLAG_PREFER | 3), (long)-EBUSY);
    int alternations = 0;
    for (int i = 0; i < 8; i++) {
        slots[i] = get_swap_page(1);
        KEXPECT_TRUE(slots[i] != 0);
        if (i)
            alternations += swp_type(slots[i]) != swp_type(slots[i - 1]);
    }
    KEXPECT_EQ(alternations, 7);
    for (int i = 0; i < 8; i++)
        swap_free(slots[i], 1);
    KEXPECT_EQ(k_swapoff(NODE_A), 0L);
    KEXPECT_EQ(k_swapoff(NODE_B), 0L);

    KEXPECT_EQ(k_swapon(NODE_B, SWAP_FLAG_PREFER | 3), 0L);
    KEXPECT_EQ(k_swapon(NODE_A, SWAP_FLAG_PREFER | 5), 0L);
    unsigned long type_a = ~0UL;
    for (unsigned i = 0; i < nr_swap_areas; i++)
        if ((swap_areas[i].flags & SWP_WRITEOK) == SWP_WRITEOK && swap_areas[i].prio == 5)
            type_a = i;
    KEXPECT_TRUE(type_a != ~0UL);
    int n = 0, from_a_first = 0;
    for (; n < (int)(2 * (PART_PAGES - 1)); n++) {
        slots[n] = get_swap_page(1);
        if (!slots[n])
            break;
        if (n < (int)PART_PAGES - 1)
            from_a_first += swp_type(slots[n]) == type_a;
    }
    KEXPECT_EQ(n, (int)(2 * (PART_PAGES - 1))); // both areas full
    KEXPECT_EQ(from_a_first, (int)PART_PAGES - 1);
    KEXPECT_EQ(get_swap_page(1), 0UL);
    for (int i = 0; i < n; i++)
        swap_free(slots[i], 1);
    KEXPECT_EQ(k_swapoff(NODE_A), 0L);
    KEXPECT_EQ(k_swapoff(NODE_B), 0L);
    one_unit_again();
}
