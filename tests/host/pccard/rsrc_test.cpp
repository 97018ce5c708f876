// The PC Card resource manager: adding and cutting ranges, port and memory
// allocation rows against a resource tree with claimed spans, the I/O port
// probe over ports that float or answer, and the interrupt bookkeeping
// (sharing types, reserved numbers, numbers beyond 15 on this board).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include <asm/irq.h>
#include <tamro/board.h>
#include <tamro/pccard.h>
#include <tamro/resource.h>
#include <tamro/slab.h>

// A node of the manager's range lists. The lists are circular, with cs_mem_ranges and cs_io_ranges
// as their heads, so a walk starts at next and stops on meeting the head again. The test reads the
// manager's own nodes through this declaration, so the layout has to agree with the manager's.
struct resource_map {
    unsigned long base, num;
    resource_map* next;
};
extern resource_map cs_mem_ranges, cs_io_ranges;

// A resource tree as a list of claimed spans per root.
resource ioport_resource, iomem_resource;
// Spans are pairs of start and length; index 0 holds ports and index 1 memory, as root_of returns
// them.
static std::vector<std::pair<unsigned long, unsigned long>> claimed[2];
static resource claim_token;
static int root_of(resource* r)
{
    return r == &iomem_resource;
}
// Treats spans as half-open, so neighbours do not collide: with 8 ports claimed at 0x1F0, a
// request at 0x1F8 is free while one at 0x1F7 is not.
static bool overlaps(int root, unsigned long start, unsigned long n)
{
    for (auto& c : claimed[root])
        if (start < c.first + c.second && c.first < start + n)
            return true;
    return false;
}
resource* __request_region(resource* parent, unsigned long start, unsigned long n, const char*)
{
    int root = root_of(parent);
    if (overlaps(root, start, n))
        return nullptr;
    claimed[root].push_back({start, n});
    // All claims share one token, so a caller can learn from the result only whether the claim
    // succeeded.
    return &claim_token;
}
int __check_region(resource* parent, unsigned long start, unsigned long n)
{
    return overlaps(root_of(parent), start, n) ? -16 : 0;
}
void __release_region(resource* parent, unsigned long start, unsigned long n)
{
    auto& v = claimed[root_of(parent)];
    // Start and length must both match a claim exactly; releasing part of a span changes nothing.
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].first == start && v[i].second == n) {
            v.erase(v.begin() + (long)i);
            return;
        }
}

// Ports through the board's window: a host array.
static u8 ports[0x10000];
unsigned long mips_io_port_base;

static std::vector<unsigned> busy_irqs;
int request_irq(unsigned int irq, irq_handler_t, unsigned long, const char*, void*)
{
    for (unsigned b : busy_irqs)
        if (b == irq)
            return -16;
    // Success leaves no record, so the same number can be requested again; only numbers in
    // busy_irqs are refused.
    return 0;
}
void free_irq(unsigned int, void*) {}

card_socket* socket_table[MAX_SOCK];
u16 sockets;
static int unmapped;
bool cs_client_ok(card_client* h)
{
    return h && h->client_magic == CLIENT_MAGIC;
}
void cs_unmap_cis_window(card_socket*)
{
    unmapped++;
}
void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}

namespace {

// Writes the list in its own order as base+length in hex, such as "c0000+40000 200000+100000", so
// one comparison checks order, bounds and count. An empty list gives an empty string.
std::string ranges(resource_map* list)
{
    std::string s;
    char b[40];
    for (resource_map* m = list->next; m != list; m = m->next) {
        std::snprintf(b, sizeof b, "%s%lx+%lx", s.empty() ? "" : " ", m->base, m->num);
        s += b;
    }
    return s;
}

struct Rsrc : ::testing::Test {
    card_client client;
    void SetUp() override
    {
        // The manager's lists are globals that outlast a test, so ranges left by an earlier one
        // are dropped before the fake claims are cleared.
        rsrc_release_all();
        claimed[0].clear();
        claimed[1].clear();
        // 0xFF is what ports with no device behind them read, so the probe finds nothing until a
        // test stores other values.
        std::memset(ports, 0xFF, sizeof(ports));
        // The manager's port accesses are made relative to this base, so pointing it at the array
        // turns them into plain host memory accesses.
        mips_io_port_base = (unsigned long)ports;
        busy_irqs.clear();
        std::memset(&client, 0, sizeof(client));
        client.client_magic = CLIENT_MAGIC;
        seam::log.clear();
    }
    // Builds a request and fills the union member that belongs to the resource kind. Ports are
    // narrowed to 16 bits. Kinds other than memory and ports use the interrupt member, where num
    // is ignored; this also covers the unknown kind 7.
    int adjust(u32 action, u32 resource_kind, unsigned long base, unsigned long num, u32 attr = 0)
    {
        cs_adjust a;
        std::memset(&a, 0, sizeof(a));
        a.Action = action;
        a.Resource = resource_kind;
        a.Attributes = attr;
        if (resource_kind == RES_MEMORY_RANGE) {
            a.resource.memory.Base = (u32)base;
            a.resource.memory.Size = (u32)num;
        } else if (resource_kind == RES_IO_RANGE) {
            a.resource.io.BasePort = (u16)base;
            a.resource.io.NumPorts = (u16)num;
        } else {
            a.resource.irq.IRQ = (u32)base;
        }
        return pcmcia_adjust_resource_info(&client, &a);
    }
};

TEST_F(Rsrc, RangesAreAddedAndCut)
{
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0xC0000, 0x40000), 0);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0x200000, 0x100000), 0);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0xF0000, 0x20000), -1); // overlaps the one before
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0xC0000, 0), CS_BAD_SIZE);
    // Only 0x1000 bytes remain below 4 GB from this base, so the range would wrap around in 32
    // bits.
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0xFFFFF000, 0x2000), CS_BAD_SIZE);
    EXPECT_EQ(ranges(&cs_mem_ranges), "c0000+40000 200000+100000");
    struct Row {
        unsigned long base, num;
        const char* after;
    } cuts[] = {
        {0xD0000, 0x10000, "c0000+10000 e0000+20000 200000+100000"},  // split
        {0xB0000, 0x18000, "c8000+8000 e0000+20000 200000+100000"},   // front
        {0xF8000, 0x10000, "c8000+8000 e0000+18000 200000+100000"},   // back
        {0x1F0000, 0x200000, "c8000+8000 e0000+18000"},                // whole
    };
    // The cuts build on one another, each row starting from the list the last one left. The second
    // ends at 0xC8000 and so trims c0000+10000 to c8000+8000; the fourth spans 0x1F0000 to
    // 0x3EFFFF and swallows the whole last range.
    for (const Row& r : cuts) {
        EXPECT_EQ(adjust(REMOVE_MANAGED_RESOURCE, RES_MEMORY_RANGE, r.base, r.num), 0);
        EXPECT_EQ(ranges(&cs_mem_ranges), r.after);
    }
    EXPECT_EQ(adjust(3, RES_MEMORY_RANGE, 0xC0000, 0x1000), CS_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, 7, 0, 1), CS_UNSUPPORTED_FUNCTION);
    // 0xFFF0 + 0x20 is 0x10010, past the end of the 16-bit port space.
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0xFFF0, 0x20), CS_BAD_SIZE);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0x100, 0), CS_BAD_SIZE);
    client.client_magic = 0;
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0x100, 8), CS_BAD_HANDLE);
}

TEST_F(Rsrc, IoProbeExcludesAnsweringPortsAndSkipsClaimedOnes)
{
    for (unsigned p = 0x300; p < 0x308; p++)
        ports[p] = (u8)p; // a device answers here
    claimed[0].push_back({0x1F0, 8}); // another driver's ports: skipped, not excluded
    // These ports answer as well, so they would be excluded if the probe read them; the expected
    // ranges below still contain them.
    for (unsigned p = 0x1F0; p < 0x1F8; p++)
        ports[p] = 0x50;
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0x100, 0x400), 0);
    EXPECT_NE(seam::log.find("cs: IO port probe 0x0100-0x04ff: excluding 0x300-0x307\n"), std::string::npos)
        << seam::log;
    // The probed span 0x100 to 0x4FF loses 0x300 to 0x307: 0x100 + 0x200 ends at 0x300, and 0x308
    // + 0x1F8 ends at 0x500.
    EXPECT_EQ(ranges(&cs_io_ranges), "100+200 308+1f8");
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0x200, 8), CS_IN_USE); // inside a managed range

    // Allocation: aligned candidates, claimed ones skipped, the excluded
    // span never given out.
    struct Row {
        unsigned long base, num, align;
        long expect;
    } rows[] = {
        {0, 16, 16, 0x100},
        {0, 16, 16, 0x110},
        {0x2F8, 16, 0, -1},      // a fixed base across the excluded span
        {0x1F0, 8, 0, -1},       // claimed
        {0x308, 8, 0, 0x308},
        {0, 0x100, 0x100, 0x200}, // the first free 256-aligned block that fits in a range
    };
    // The order of the rows matters, because a successful search also claims what it found: the
    // second row repeats the first and gets 0x110 since 0x100 is now taken. In the last row 0x100
    // is ruled out by claims, while 0x200 to 0x2FF is free and ends just before the excluded
    // ports.
    for (const Row& r : rows) {
        // The search takes the base by pointer and writes its choice there. Zero leaves the choice
        // to it; another value asks for exactly that base.
        unsigned long b = r.base;
        int ret = rsrc_find_io(&b, r.num, r.align, "test");
        SCOPED_TRACE(r.base);
        if (r.expect < 0) {
            EXPECT_NE(ret, 0);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(b, (unsigned long)r.expect);
        }
    }
}

TEST_F(Rsrc, IoProbeOfARangeThatAllAnswersKeepsIt)
{
    for (unsigned p = 0x400; p < 0x440; p++)
        ports[p] = (u8)(p * 7);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IO_RANGE, 0x400, 0x40), 0);
    EXPECT_NE(seam::log.find("cs: IO port probe 0x0400-0x043f: excluding nothing: probe failed.\n"), std::string::npos)
        << seam::log;
    // Excluding everything would leave nothing to hand out, so a probe in which all ports answer
    // counts as failed and the range is kept whole.
    EXPECT_EQ(ranges(&cs_io_ranges), "400+40");
}

TEST_F(Rsrc, MemoryFoundAboveThenBelowOneMegabyte)
{
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0xD0000, 0x10000), 0);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_MEMORY_RANGE, 0x800000, 0x10000), 0);
    unsigned long b = 0;
    // The fourth argument picks the side of one megabyte: 0 takes the upper range although the
    // lower was added first, and 1 below takes the lower.
    EXPECT_EQ(rsrc_find_mem(&b, 0x1000, 0x1000, 0, "card services"), 0);
    EXPECT_EQ(b, 0x800000ul);
    // Reset before each search, because the address left from the last one would be taken as a
    // fixed base.
    b = 0;
    EXPECT_EQ(rsrc_find_mem(&b, 0x1000, 0x1000, 1, "card services"), 0);
    EXPECT_EQ(b, 0xD0000ul);
    b = 0;
    // Both managed ranges are 0x10000 long, so a block of 0x20000 cannot fit in either.
    EXPECT_EQ(rsrc_find_mem(&b, 0x20000, 0x20000, 1, "too big"), -1);
}

TEST_F(Rsrc, InterruptSharingAndNumbersOfThisBoard)
{
    // Time-shared: the first user says so, a second one joins without it.
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_TIME, 59, 0), CS_BAD_ATTRIBUTE);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_TIME | IRQ_FIRST_SHARED, 59, 0), 0);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_TIME, 59, 0), 0);
    // Claiming to be the first user is wrong once others share the number, just as joining without
    // that flag is wrong while nobody does.
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_TIME | IRQ_FIRST_SHARED, 59, 0), CS_BAD_ATTRIBUTE);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 59, 0), CS_IN_USE);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_DYNAMIC_SHARING, 59, 0), CS_IN_USE);
    EXPECT_EQ(rsrc_try_irq(3, 59, 0), 0); // accepted without bookkeeping
    // Users are counted: two joined, so the first undo leaves one and exclusive use is still
    // refused; the second undo frees the number.
    rsrc_undo_irq(IRQ_TYPE_TIME, 59);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 59, 0), CS_IN_USE); // one user left
    rsrc_undo_irq(IRQ_TYPE_TIME, 59);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 59, 0), 0);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 59, 0), CS_IN_USE);
    rsrc_undo_irq(IRQ_TYPE_EXCLUSIVE, 59);

    // A number another driver holds fails the trial registration.
    busy_irqs.push_back(60);
    // The last argument is the pass. Pass 1 lifts the reservation tested below, but it does not
    // get past another driver's registration.
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 60, 1), CS_IN_USE);
    // Reserved numbers are tried only in a later pass.
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IRQ, 61, 0, RES_RESERVED), 0);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 61, 0), CS_IN_USE);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 61, 1), 0);
    EXPECT_EQ(adjust(REMOVE_MANAGED_RESOURCE, RES_IRQ, 61, 0), CS_IN_USE); // given to a card
    rsrc_undo_irq(IRQ_TYPE_EXCLUSIVE, 61);
    // Removing a free number takes it out of the manager's hands, so even pass 1 refuses it until
    // it is added again.
    EXPECT_EQ(adjust(REMOVE_MANAGED_RESOURCE, RES_IRQ, 62, 0), 0);
    EXPECT_EQ(adjust(REMOVE_MANAGED_RESOURCE, RES_IRQ, 62, 0), 0); // already removed
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 62, 1), CS_IN_USE);
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IRQ, 62, 0), 0);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 62, 1), 0);
    rsrc_undo_irq(IRQ_TYPE_EXCLUSIVE, 62);

    // The table spans every system interrupt number and no further.
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 71, 0), 0);
    rsrc_undo_irq(IRQ_TYPE_EXCLUSIVE, 71);
    // 71 is accepted and 72 refused, so the table has 72 entries, and a negative number has to be
    // caught as well as a large one.
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, 72, 0), CS_BAD_IRQ);
    EXPECT_EQ(rsrc_try_irq(IRQ_TYPE_EXCLUSIVE, -1, 0), CS_BAD_IRQ);
    rsrc_undo_irq(IRQ_TYPE_EXCLUSIVE, 1000); // ignored, not written past the table
    EXPECT_EQ(adjust(ADD_MANAGED_RESOURCE, RES_IRQ, 72, 0), CS_BAD_IRQ);
}

} // namespace
