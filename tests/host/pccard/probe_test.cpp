// The i82365 start-up against a B-step chip whose interrupt indexes reach
// the processor as a board wires them: the probe and report lines, the
// interrupt scan's table, the status-change interrupt requested as the
// system interrupt the scan learned (never the index number), and the
// polling fall-backs; a port conflict finds nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/host/seam/seam.h"
#include "kernel/pccard/i82365.h"
#include <asm/irq.h>
#include <tamro/proc_fs.h>
#include <tamro/resource.h>

// The chip's registers, addressed by the full index byte. Bits 6 and 7 select the socket and the
// low six bits its register, so the first socket uses 0x00 to 0x3F and the second 0x40 to 0x7F.
static u8 regs[256];
static u8 index_reg;
static std::map<unsigned, unsigned> wiring; // controller index -> system interrupt
static int raised;                          // what the last software interrupt reached

u8 pcic_inb(unsigned int port)
{
    if (port == 0x3E0)
        return index_reg;
    // Indexes from 0x80 up read as an empty bus and drop writes, which leaves the probe two
    // sockets to find.
    if (index_reg >= 0x80)
        return 0xFF;
    // Register 0 of either socket is a fixed identification value; writes to it change regs but
    // not what is read here.
    if ((index_reg & 0x3F) == 0x00)
        return 0x83;
    return regs[index_reg];
}

void pcic_outb(u8 value, unsigned int port)
{
    if (port == 0x3E0) {
        index_reg = value;
        return;
    }
    if (index_reg >= 0x80)
        return;
    regs[index_reg] = value;
    // Setting bit 0x20 in register 0x16 raises the interrupt whose index is in the high half of
    // the same socket's register 0x05, so 0x05 must be written first. With 0xF0 there, k is 15,
    // and a wiring of 15 to 64 makes raised 64. An unwired index gives 0, meaning that nothing
    // arrived.
    if ((index_reg & 0x3F) == 0x16 && (value & 0x20)) {
        unsigned k = regs[(index_reg & 0xC0) | 0x05] >> 4;
        auto w = wiring.find(k);
        raised = w == wiring.end() ? 0 : (int)w->second;
    }
}

unsigned long probe_irq_on(void)
{
    // Forgets an earlier interrupt, so that probe_irq_off reports just what was raised since this
    // call. The returned value is a cookie that the fake ignores.
    raised = 0;
    return 0x12345678;
}
int probe_irq_off(unsigned long)
{
    int r = raised;
    raised = 0;
    return r;
}

static std::vector<std::pair<unsigned, std::string>> requested;
static std::vector<unsigned> busy;
int request_irq(unsigned int irq, irq_handler_t, unsigned long, const char* name, void*)
{
    for (unsigned b : busy)
        if (b == irq)
            return -16;
    // Reached only when the number is not busy, so requested lists successful registrations and
    // not refused trials.
    requested.push_back({irq, name});
    return 0;
}
void free_irq(unsigned int, void*) {}

resource ioport_resource;
static bool port_busy;
int __check_region(resource*, unsigned long, unsigned long)
{
    return port_busy ? -16 : 0;
}
static resource token;
resource* __request_region(resource*, unsigned long, unsigned long, const char*)
{
    return &token;
}

static int registered;
int register_ss_entry(int nsock, pccard_socket_ops*)
{
    registered = nsock;
    return 0;
}
int pcmcia_get_card_services_info(cs_servinfo* info)
{
    info->Revision = CS_RELEASE_CODE;
    return 0;
}
ss_socket_state dead_socket = {0, SS_DETECT, 0, 0, 0};
volatile unsigned long jiffies;
static int timers;
void add_timer(kernel_timer*)
{
    // Timers are counted but not run; a count of 1 is how the tests see that polling was chosen.
    timers++;
}
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*)
{
    return nullptr;
}
void remove_proc_entry(const char*, proc_entry*) {}

namespace {

// Clears the fake chip, the driver's tables and the recorded calls, then runs the start-up and
// returns its log. It leaves busy and port_busy alone: a test sets them before the call and resets
// them afterwards.
std::string run(std::map<unsigned, unsigned> w, int* result = nullptr)
{
    std::memset(regs, 0, sizeof(regs));
    std::memset(pcic_sockets, 0, sizeof(pcic_sockets));
    std::memset(pcic_irq_table, 0, sizeof(pcic_irq_table));
    wiring = std::move(w);
    requested.clear();
    registered = 0;
    timers = 0;
    seam::log.clear();
    int r = init_i82365();
    if (result)
        *result = r;
    return seam::log;
}

bool has(const std::string& log, const char* text)
{
    return log.find(text) != std::string::npos;
}

// The emulated board's wiring. (Each case is its own process: the probe's
// once-only state starts afresh.)
TEST(PcicProbe, StatusChangeOnTheLearnedInterrupt)
{
    int r = -1;
    std::string log = run({{3, 59}, {5, 60}, {9, 61}, {10, 62}, {11, 63}, {15, 64}}, &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(has(log, "Intel PCIC probe: \n")) << log;
    EXPECT_TRUE(has(log, "  Intel i82365sl B step ISA-to-PCMCIA at port 0x3e0 ofs 0x00, 2 sockets\n")) << log;
    EXPECT_TRUE(has(log, "    host opts [0]: none\n")) << log;
    EXPECT_TRUE(has(log, "    ISA irqs (scanned) = 59,60,61,62,63,64 status change on irq 64\n")) << log;
    EXPECT_EQ(pcic_irq_table[15], 64u);
    // Index 4 is not in the wiring, so its slot keeps the 0 it was cleared to.
    EXPECT_EQ(pcic_irq_table[4], 0u);
    // The trial and the handler on system interrupt 64, never on 15.
    ASSERT_EQ(requested.size(), 2u);
    EXPECT_EQ(requested[0].first, 64u);
    EXPECT_EQ(requested[1], (std::pair<unsigned, std::string>{64u, "i82365"}));
    // cs_index is the controller's index and cs_irq the system interrupt it reaches; mixing them
    // up would request 15 instead of 64.
    EXPECT_EQ(pcic_sockets[0].cs_index, 15);
    EXPECT_EQ(pcic_sockets[1].cs_irq, 64);
    // The mask is over controller indexes: bits 3 and 5 give 0x28, bits 9, 10 and 11 give 0xE00,
    // and bit 15 gives 0x8000.
    EXPECT_EQ(pcic_sockets[0].cap.irq_mask, 0x8E28u);
    EXPECT_EQ(registered, 2);
    EXPECT_EQ(timers, 0); // no polling
}

TEST(PcicProbe, NothingWiredMeansDefaultAndPolling)
{
    std::string log = run({});
    EXPECT_TRUE(has(log, "    ISA irqs (default) = none! polling interval = 1000 ms\n")) << log;
    EXPECT_EQ(pcic_sockets[0].cap.irq_mask, 0u);
    EXPECT_EQ(pcic_sockets[0].cs_irq, 0);
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(timers, 1);
}

TEST(PcicProbe, TwoHighIndexesLeftMeansPolling)
{
    // Indexes 10 and 11 work and are free, yet neither is requested: with so few high indexes the
    // start-up polls and does not spend one on status changes.
    std::string log = run({{3, 59}, {10, 62}, {11, 63}});
    EXPECT_TRUE(has(log, "    ISA irqs (scanned) = 59,62,63 polling interval = 1000 ms\n")) << log;
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(timers, 1);
}

TEST(PcicProbe, TakenInterruptIsPassedOver)
{
    // The refusal comes from request_irq, not from the scan, so 64 still appears in the scanned
    // list. Index 11 is not wired here, which makes 10 the next choice downward.
    busy = {64};
    std::string log = run({{3, 59}, {5, 60}, {9, 61}, {10, 62}, {15, 64}});
    busy.clear();
    EXPECT_TRUE(has(log, "= 59,60,61,62,64 status change on irq 62\n")) << log;
    EXPECT_EQ(pcic_sockets[0].cs_index, 10);
}

TEST(PcicProbe, PortConflictFindsNothing)
{
    port_busy = true;
    int r = 0;
    std::string log = run({{15, 64}}, &r);
    port_busy = false;
    // -19 is -ENODEV; registered staying 0 shows that no sockets were announced after the
    // conflict.
    EXPECT_EQ(r, -19);
    EXPECT_TRUE(has(log, "Intel PCIC probe: port conflict at 0x3e0\nnot found.\n")) << log;
    EXPECT_EQ(registered, 0);
}

} // namespace
