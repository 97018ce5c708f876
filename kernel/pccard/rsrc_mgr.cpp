// The PC Card resource manager: the host memory and port ranges and the
// interrupts the system owner declared usable for cards, probed once so
// that ranges other hardware answers in are dropped, and handed out in
// pieces claimed in the kernel's resource trees.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/board.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Keeps a list of memory ranges, a list of port ranges and a table of interrupt states, and grants
// pieces of them on request. Ranges enter and leave through pcmcia_adjust_resource_info; port
// ranges are probed as they are added, memory ranges later, when rsrc_check_mem is given the tests
// to use. Probing cuts failing parts out of the lists, and rsrc_find_io and rsrc_find_mem search
// what is left. A grant is recorded in the kernel's resource tree, not in the lists. Interrupts
// are claimed by rsrc_try_irq and given back by rsrc_undo_irq.
struct resource_map {
    unsigned long base, num;
    resource_map* next;
};

// Each list is a ring whose head holds no range: an empty list points to itself, and walks end at
// the head, not at null.
resource_map cs_mem_ranges = {0, 0, &cs_mem_ranges};
resource_map cs_io_ranges = {0, 0, &cs_io_ranges};

struct irq_info {
    // Holds the RES_ flags together with the sharing type of the current holders.
    u32 Attributes;
    // Counts of the holders in each sharing mode; the line becomes free when the count in use
    // falls to zero.
    int time_share, dyn_share;
};
// One entry per system interrupt number: the controller's interrupt lines
// reach the processor through the GPIO pins, far above 15.
#define CS_IRQS NR_IRQS
irq_info cs_irq_table[CS_IRQS];

static const int probe_mem = 1, probe_io = 1;
static const unsigned long mem_limit = 0x10000;

// Inserts in ascending order of base and answers -1 on overlap. Ranges that merely touch stay
// separate nodes, so find_in cannot place one piece across both.
int rsrc_add_range(void* list, unsigned long base, unsigned long num)
{
    resource_map* map = (resource_map*)list;
    resource_map* p = map;
    for (;; p = p->next) {
        // The head must be skipped: its base and num are 0, so the sum less 1 wraps to the largest
        // value and would look like an overlap.
        if (p != map && p->base + p->num - 1 >= base)
            return -1;
        if (p->next == map || p->next->base > base + num - 1)
            break;
    }
    // Allocated only after the place is found, so a refusal or a failed allocation leaves the list
    // as it was.
    resource_map* q = (resource_map*)kmalloc(sizeof(resource_map), ALLOC_KERNEL);
    if (!q)
        return CS_OUT_OF_RESOURCE;
    q->base = base;
    q->num = num;
    q->next = p->next;
    p->next = q;
    return CS_SUCCESS;
}

// Cuts the span out of every range it touches: a range may vanish, lose its front or its tail, or
// be split. A span that touches nothing is still a success.
static int rsrc_remove_range(resource_map* map, unsigned long base, unsigned long num)
{
    resource_map* p = map;
    for (resource_map* q = map->next; q != map; q = p->next) {
        unsigned long qend = q->base + q->num;
        if (qend <= base || q->base >= base + num) {
            p = q;
            continue;
        }
        if (q->base >= base && qend <= base + num) {
            // p does not move, so the next pass picks up the node that followed the freed one.
            p->next = q->next;
            kfree(q);
            continue; // p stays
        }
        if (q->base >= base) {
            q->num = qend - (base + num);
            q->base = base + num;
        } else if (qend <= base + num) {
            q->num = base - q->base;
        } else {
            // The span lies strictly inside the range, so a second node is needed. Cutting
            // 0x340-0x35F from 0x300-0x3FF leaves q with 0x40 ports at 0x300 and r with 0xA0 at
            // 0x360. If the allocation fails, this range stays whole.
            resource_map* r = (resource_map*)kmalloc(sizeof(resource_map), ALLOC_KERNEL);
            if (!r)
                return CS_OUT_OF_RESOURCE;
            r->base = base + num;
            r->num = qend - r->base;
            r->next = q->next;
            q->num = base - q->base;
            q->next = r;
        }
        p = q;
    }
    return CS_SUCCESS;
}

static u8 port_in(unsigned long port)
{
    // Volatile, so that repeated reads of a port all reach the bus.
    return *(volatile u8*)(mips_io_port_base + port);
}

// Works in blocks of eight ports and two passes. The first finds the value that uniform blocks
// read most often, taken as what an empty bus returns; the second removes the runs of blocks where
// some port reads otherwise.
void rsrc_probe_io(unsigned long base, unsigned long num)
{
    printk("<6>cs: IO port probe 0x%04lx-0x%04lx:", base, base + num - 1);
    static u8 hist[256];
    memset(hist, 0, sizeof(hist));
    int most = 0;
    for (unsigned long i = base; i < base + num; i += 8) {
        // Ports already claimed are not read, since a read can disturb the device behind them.
        if (__check_region(&ioport_resource, i, 8))
            continue;
        u8 b = port_in(i);
        int j;
        for (j = 1; j < 8; j++)
            if (port_in(i + (unsigned long)j) != b)
                break;
        if (j < 8)
            continue;
        hist[b]++;
        if (hist[b] > hist[most])
            most = b;
        // Stops long before the eight-bit counter could wrap; by then the value is well enough
        // established.
        if (hist[b] >= 127)
            break;
    }
    int bad = 0, any = 0;
    unsigned long run = 0;
    for (unsigned long i = base; i < base + num; i += 8) {
        if (__check_region(&ioport_resource, i, 8))
            continue;
        int j;
        for (j = 0; j < 8; j++)
            if (port_in(i + (unsigned long)j) != most)
                break;
        if (j < 8) {
            if (!any)
                printk(" excluding");
            // Remembers where the run starts; it is removed in one piece when a block reads as
            // empty again.
            if (!bad)
                bad = any = 1, run = i;
        } else if (bad) {
            (void)rsrc_remove_range(&cs_io_ranges, run, i - run);
            printk(" %#04lx-%#04lx", run, i - 1);
            bad = 0;
        }
    }
    if (bad) {
        // A run from the first port to the end means that no block agreed with the reference
        // value. For more than 16 ports this counts as a failed probe, and the range is kept
        // whole.
        if (num > 16 && run == base) {
            printk(" nothing: probe failed.\n");
            return;
        }
        (void)rsrc_remove_range(&cs_io_ranges, run, base + num - run);
        printk(" %#04lx-%#04lx", run, base + num - 1);
    }
    printk(any ? "\n" : " clean.\n");
}

// Probes one memory range; answers its usable bytes.
static unsigned long rsrc_probe_mem(unsigned long base, unsigned long num,
                                    int (*test_a)(card_socket*, unsigned long),
                                    int (*test_b)(card_socket*, unsigned long), card_socket* s)
{
    printk("<6>cs: memory probe 0x%06lx-0x%06lx:", base, base + num - 1);
    // Ranges under 128 KB are tested every 8 KB, larger ones at a sixteenth of their size rounded
    // down to 8 KB: 0x100000 gives 0x10000, and 0x30000 gives 0x3000, cut to 0x2000.
    unsigned long step = num < 0x20000 ? 0x2000 : (num / 16) & ~0x1FFFul;
    if (!step)
        step = 0x2000;
    unsigned long bad = 0, i, j;
    bool use_b = false;
    for (i = j = base; i < base + num; i = j + step) {
        if (!use_b) {
            for (j = i; j < base + num; j += step)
                if (!__check_region(&iomem_resource, j, step) && test_a && test_a(s, j))
                    break;
            // Nothing in the whole range passed test_a, so the range is searched again with
            // test_b, which must pass at two neighbouring steps. Once chosen, test_b stays in use
            // for the rest of the range.
            if (j >= base + num && i == base && test_b) {
                use_b = true;
            }
        }
        if (use_b) {
            for (j = i; j < base + num; j += 2 * step)
                if (!__check_region(&iomem_resource, j, 2 * step) && test_b(s, j) && test_b(s, j + step))
                    break;
        }
        // From i up to j everything failed or was already claimed. j can step past the end, so the
        // end is clipped before removal and before counting.
        if (i != j) {
            if (!bad)
                printk(" excluding");
            printk(" %#05lx-%#05lx", i, (j < base + num ? j : base + num) - 1);
            (void)rsrc_remove_range(&cs_mem_ranges, i, (j < base + num ? j : base + num) - i);
            bad += (j < base + num ? j : base + num) - i;
        }
    }
    printk(bad ? "\n" : " clean.\n");
    return num - bad;
}

// Each pass of rsrc_check_mem runs at most once; memory ranges added after it are handed out as
// declared.
static bool probed_high, probed_low;

// Unless force_low is set, looks above 1 MB first and returns if something there is usable.
// Otherwise it goes on to low memory, where it stops looking once mem_limit bytes have been found
// in the 64 KB blocks.
void rsrc_check_mem(int (*test_a)(card_socket*, unsigned long), int (*test_b)(card_socket*, unsigned long),
                    int force_low, card_socket* s)
{
    if (!probe_mem)
        return;
    if (!force_low) {
        if (probed_high)
            return;
        probed_high = true;
        // The highest range above 1 MB that answers is kept, the lower ones dropped.
        bool ok = false;
        for (;;) {
            resource_map* best = nullptr;
            for (resource_map* m = cs_mem_ranges.next; m != &cs_mem_ranges; m = m->next)
                if (m->base >= 0x100000 && (!best || m->base > best->base) && !(ok && m == best))
                    best = m;
            if (!best)
                break;
            // Copied out because probing may shrink or free the node that best points to.
            unsigned long b = best->base, n = best->num;
            if (!ok && rsrc_probe_mem(b, n, test_a, test_b, s)) {
                ok = true;
                // Drop every lower range above 1 MB.
                for (resource_map* m = cs_mem_ranges.next; m != &cs_mem_ranges;) {
                    // Fetched first, since the removal frees m.
                    resource_map* nx = m->next;
                    if (m->base >= 0x100000 && m->base < b)
                        (void)rsrc_remove_range(&cs_mem_ranges, m->base, m->num);
                    m = nx;
                }
                break;
            }
            // An unusable range has to leave the list, or the next turn would pick it as the
            // highest again.
            if (!ok)
                (void)rsrc_remove_range(&cs_mem_ranges, b, n);
        }
        if (ok)
            return;
        printk("<5>cs: warning: no high memory space available!\n");
    }
    if (probed_low)
        return;
    probed_low = true;
    unsigned long ok = 0;
    for (resource_map* m = cs_mem_ranges.next; m != &cs_mem_ranges;) {
        resource_map* nx = m->next;
        if (m->base >= 0x100000) {
            m = nx;
            continue;
        }
        // Ranges that are not made of whole 64 KB blocks are probed in one go, whatever has been
        // found so far.
        if ((m->base | m->num) & 0xFFFF) {
            ok += rsrc_probe_mem(m->base, m->num, test_a, test_b, s);
            m = nx;
            continue;
        }
        // The order of preference for 64 KB blocks. For a span of 0xC0000-0xFFFFF, 0xD0000 is
        // probed first; if all of it is usable, ok reaches 0x10000 and the other three blocks are
        // removed unprobed.
        static const unsigned long order[] = {0xD0000, 0xE0000, 0xC0000, 0xF0000};
        unsigned long mb = m->base, mn = m->num;
        for (unsigned long b : order) {
            if (b < mb || b + 0x10000 > mb + mn)
                continue;
            if (ok >= mem_limit)
                (void)rsrc_remove_range(&cs_mem_ranges, b, 0x10000);
            else
                ok += rsrc_probe_mem(b, 0x10000, test_a, test_b, s);
        }
        // The list may have changed under m: start over after the span.
        m = cs_mem_ranges.next;
        while (m != &cs_mem_ranges && m->base < mb + mn)
            m = m->next;
    }
}

// Claims num units inside one range. With align 0, *base is the exact address wanted; otherwise it
// is an offset within the alignment, and each step of align is tried until one can be claimed.
// *base changes only on success.
static bool find_in(resource_map* m, unsigned long* base, unsigned long num, unsigned long align,
                    resource* root, const char* name)
{
    unsigned long try_at;
    if (align) {
        // For a range at 0x320 with *base 0x300 and align 0x400 the first candidate is 0x300; it
        // lies below the range, so the search starts at 0x700.
        try_at = (m->base & ~(align - 1)) + *base;
        if (try_at < m->base)
            try_at += align;
    } else {
        try_at = *base;
        if (try_at < m->base || try_at + num > m->base + m->num)
            return false;
    }
    for (;;) {
        // The first comparison catches a sum that wraps round, which would otherwise pass the
        // limit test.
        if (try_at + num < try_at || try_at + num > m->base + m->num)
            return false;
        // The claim is itself the test for a free spot, so nothing can take the piece between a
        // check and a claim.
        if (__request_region(root, try_at, num, name)) {
            *base = try_at;
            return true;
        }
        if (!align)
            return false;
        unsigned long next = try_at + align;
        if (next < try_at)
            return false;
        try_at = next;
    }
}

// Goes through the ranges in ascending order; on success the ports are already claimed in
// ioport_resource and the caller has to release them.
int rsrc_find_io(unsigned long* base, unsigned long num, unsigned long align, const char* name)
{
    for (resource_map* m = cs_io_ranges.next; m != &cs_io_ranges; m = m->next)
        if (find_in(m, base, num, align, &ioport_resource, name))
            return 0;
    return -1;
}

int rsrc_find_mem(unsigned long* base, unsigned long num, unsigned long align, int low, const char* name)
{
    // Pass 0 takes the ranges that start above 1 MB and pass 1 the others, so low memory is used
    // only as a fallback. A request with low set goes straight to pass 1.
    for (int pass = low ? 1 : 0; pass < 2; pass++)
        for (resource_map* m = cs_mem_ranges.next; m != &cs_mem_ranges; m = m->next) {
            bool high = m->base > 0x100000;
            if (pass == 0 ? !high : high)
                continue;
            unsigned long b = *base;
            if (find_in(m, &b, num, align, &iomem_resource, name)) {
                *base = b;
                return 0;
            }
        }
    return -1;
}

// Does nothing: it is registered only for the moment in which rsrc_try_irq tests a line.
static void rsrc_dummy_irq(int irq, void* dev, trap_frame* regs) {}
static char rsrc_dummy_dev;

// Claims a line in the table only; the real handler is not installed here. A line already held can
// be joined only in its present sharing mode, and not by a caller that says it is the first.
int rsrc_try_irq(u32 attr, int irq, int specific)
{
    if (irq < 0 || irq >= CS_IRQS)
        return CS_BAD_IRQ;
    irq_info* info = &cs_irq_table[irq];
    u32 type = attr & IRQ_TYPE;
    if (info->Attributes & RES_ALLOCATED) {
        switch (type) {
        case IRQ_TYPE_TIME:
        case IRQ_TYPE_DYNAMIC_SHARING:
            if ((info->Attributes & IRQ_TYPE) != type)
                return CS_IN_USE;
            if (attr & IRQ_FIRST_SHARED)
                return CS_BAD_ATTRIBUTE;
            if (type == IRQ_TYPE_TIME)
                info->time_share++;
            else
                info->dyn_share++;
            return 0;
        case 3: return 0;
        default: return CS_IN_USE;
        }
    }
    // A reserved line is given only to a caller that asks for that very number.
    if ((info->Attributes & RES_RESERVED) && !specific)
        return CS_IN_USE;
    // Requested without sharing and freed at once, to learn whether a handler outside this table
    // already holds the line.
    if (request_irq((unsigned int)irq, rsrc_dummy_irq, 0, "bogus", &rsrc_dummy_dev) != 0)
        return CS_IN_USE;
    free_irq((unsigned int)irq, &rsrc_dummy_dev);
    switch (type) {
    case IRQ_TYPE_EXCLUSIVE: info->Attributes |= RES_ALLOCATED; break;
    case IRQ_TYPE_TIME:
    case IRQ_TYPE_DYNAMIC_SHARING:
        if (!(attr & IRQ_FIRST_SHARED))
            return CS_BAD_ATTRIBUTE;
        // Replaces the old sharing type, because later callers are compared with it.
        info->Attributes = (info->Attributes & ~IRQ_TYPE) | RES_ALLOCATED | type;
        if (type == IRQ_TYPE_TIME)
            info->time_share = 1;
        else
            info->dyn_share = 1;
        break;
    default: break;
    }
    return 0;
}

// Must get the same type as the matching rsrc_try_irq, since the type selects the count to lower.
void rsrc_undo_irq(u32 attr, int irq)
{
    if (irq < 0 || irq >= CS_IRQS)
        return;
    irq_info* info = &cs_irq_table[irq];
    u32 type = attr & IRQ_TYPE;
    bool clear = false;
    if (type == IRQ_TYPE_EXCLUSIVE)
        clear = true;
    else if (type == IRQ_TYPE_TIME)
        clear = info->time_share && --info->time_share == 0;
    else if (type == IRQ_TYPE_DYNAMIC_SHARING)
        clear = info->dyn_share && --info->dyn_share == 0;
    // Keeps only the reservation; the allocation and the sharing type both go.
    if (clear)
        info->Attributes &= RES_RESERVED;
}

static int adjust_memory(cs_adjust* adj)
{
    unsigned long base = adj->resource.memory.Base, num = adj->resource.memory.Size;
    if (num == 0 || base + num < base)
        return CS_BAD_SIZE;
    switch (adj->Action) {
    case ADD_MANAGED_RESOURCE: return rsrc_add_range(&cs_mem_ranges, base, num);
    case REMOVE_MANAGED_RESOURCE: {
        int ret = rsrc_remove_range(&cs_mem_ranges, base, num);
        // Any successful removal unmaps the CIS window of each registered socket, whichever range
        // was withdrawn.
        if (ret == CS_SUCCESS)
            for (int i = 0; i < sockets; i++)
                if (socket_table[i])
                    cs_unmap_cis_window(socket_table[i]);
        return ret;
    }
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}

static int adjust_io(cs_adjust* adj)
{
    unsigned long base = adj->resource.io.BasePort, num = adj->resource.io.NumPorts;
    // Port numbers end at 0xFFFF, so a range may reach 0x10000 but not pass it; the last test
    // catches a wrapped sum.
    if (num == 0 || base + num > 0x10000 || base + num < base)
        return CS_BAD_SIZE;
    switch (adj->Action) {
    case ADD_MANAGED_RESOURCE:
        if (rsrc_add_range(&cs_io_ranges, base, num) != 0)
            return CS_IN_USE;
        // Probed after it has been added, because the probe works by removing bad parts from the
        // list.
        if (probe_io)
            rsrc_probe_io(base, num);
        return CS_SUCCESS;
    case REMOVE_MANAGED_RESOURCE: return rsrc_remove_range(&cs_io_ranges, base, num);
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}

static int adjust_irq(cs_adjust* adj)
{
    u32 irq = adj->resource.irq.IRQ;
    if (irq >= CS_IRQS)
        return CS_BAD_IRQ;
    irq_info* info = &cs_irq_table[irq];
    switch (adj->Action) {
    case REMOVE_MANAGED_RESOURCE:
        if (info->Attributes & RES_REMOVED)
            return CS_SUCCESS;
        if (info->Attributes & RES_ALLOCATED)
            return CS_IN_USE;
        // Marked allocated as well as removed, so that rsrc_try_irq sees the line as taken; adding
        // it back clears both flags.
        info->Attributes = (info->Attributes | RES_ALLOCATED | RES_REMOVED) & ~RES_RESERVED;
        return CS_SUCCESS;
    case ADD_MANAGED_RESOURCE:
        if (info->Attributes & RES_REMOVED)
            info->Attributes &= ~(RES_REMOVED | RES_ALLOCATED);
        else if (adj->Attributes & RES_ALLOCATED)
            return CS_IN_USE;
        if (adj->Attributes & RES_RESERVED)
            info->Attributes |= RES_RESERVED;
        else
            info->Attributes &= ~RES_RESERVED;
        return CS_SUCCESS;
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}

int pcmcia_adjust_resource_info(card_client* handle, cs_adjust* adj)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!adj)
        return CS_BAD_ARGS;
    switch (adj->Resource) {
    case RES_MEMORY_RANGE: return adjust_memory(adj);
    case RES_IO_RANGE: return adjust_io(adj);
    case RES_IRQ: return adjust_irq(adj);
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}

// Frees the range nodes only; pieces already claimed in the resource trees stay claimed.
void rsrc_release_all(void)
{
    resource_map* lists[2] = {&cs_mem_ranges, &cs_io_ranges};
    for (resource_map* list : lists) {
        resource_map* p = list->next;
        while (p != list) {
            resource_map* q = p->next;
            kfree(p);
            p = q;
        }
        // Points the head at itself again, so the list is empty and can be used anew.
        list->next = list;
    }
}
