// The interrupt unit code against a fake register file and Status/Cause: decode priority and the GPIO summary, the
// masking around a delivery, the chain rules, freeing, the held-edge
// discard, the autoprobe arithmetic, start-up and the "interrupts" text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <abi/errno.h>

// ---- The machine, as the unit code sees it ---------------------------------

#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/vr41xx.h>
#include <tamro/board.h>
#include <tamro/kernel_stat.h>
#include <tamro/timer.h>
#include <tamro/slab.h>
#include <vr41xx/giu.h>
#include <vr41xx/icu.h>

#include "seam/seam.h"

namespace irqt {
// The unit's registers as a plain 16-bit store: the hooks set in SetUp read and write here, and an
// address nobody set reads as 0, which for a mask register means all its sources closed. Tests
// seed it directly to raise sources.
std::map<unsigned long, unsigned short> regs; // unit registers by physical address
// Only writes that go through the seam land here, so an unchanged size shows that a call left the
// unit's registers alone. Changes of Status are not recorded and are checked separately.
std::vector<std::pair<unsigned long, unsigned short>> writes;
// Status and Cause; IE is bit 0 of Status.
unsigned long& status = seam::c0[seam::C0_STATUS];
unsigned long& cause = seam::c0[seam::C0_CAUSE];
unsigned long& jiffies_now = const_cast<unsigned long&>(jiffies);
// Called by the relax hook in SetUp, not by a read of jiffies itself. The probe test uses it to
// raise lines in the middle of a wait.
std::function<void(unsigned long)> on_jiffies_read; // runs with each turn of a wait
std::string& log = seam::log;
std::set<void*> live; // kmalloc'ed and not yet freed
bool kmalloc_fails;
std::vector<int> entropy_states, entropy_events;
int trap_code = -1;
void* trap_handler;
} // namespace irqt

extern "C" {
volatile unsigned long jiffies;
kernel_stat kstat;
char vr41xx_irq_entry[4];

void* kmalloc(unsigned long size, int flags)
{
    if (irqt::kmalloc_fails)
        return nullptr;
    void* p = ::operator new(size);
    irqt::live.insert(p);
    return p;
}

void kfree(const void* p)
{
    // Fails on a second free and on a record that was never allocated, such as a static action.
    // The assertion returns at once, so operator delete is not reached with such a pointer.
    ASSERT_EQ(irqt::live.erase(const_cast<void*>(p)), 1u) << "freed what kmalloc did not hand out";
    ::operator delete(const_cast<void*>(p));
}

void* set_trap_handler(int code, void* handler)
{
    irqt::trap_code = code;
    irqt::trap_handler = handler;
    return nullptr;
}

void add_interrupt_randomness(int irq)
{
    irqt::entropy_events.push_back(irq);
}

void random_irq_state_alloc(int irq)
{
    irqt::entropy_states.push_back(irq);
}

void vr41xx_timer_interrupt(int, void*, trap_frame*) {}
}

// ---- Tests -------------------------------------------------------------------

namespace {

constexpr unsigned long IE = ST0_IE, CU0 = ST0_CU0;
// The bit of interrupt line IP0 to IP7, at the same place in Cause (pending) and Status (enabled):
// ip(2) is 0x400.
unsigned long ip(int line)
{
    return 1UL << (8 + line);
}

trap_frame* const frame = reinterpret_cast<trap_frame*>(0x1000);

// The machine's state while a handler runs. It has to be copied then, since the delivery opens the
// source again and turns interrupts off before the test can look.
struct Call {
    int irq;
    void* dev_id;
    trap_frame* frame;
    bool irq_on;
    u16 l1_mask;
    unsigned long status_im;
    unsigned int nesting;
    std::string name;
};
std::vector<Call> calls;

void note(const char* name, int irq, void* dev_id, trap_frame* f)
{
    calls.push_back({irq, dev_id, f, (irqt::status & IE) != 0, irqt::regs[VR41XX_MSYSINT1], irqt::status & ST0_IM,
                     local_irq_count, name});
}
void handler_a(int irq, void* d, trap_frame* f)
{
    note("a", irq, d, f);
}
void handler_b(int irq, void* d, trap_frame* f)
{
    note("b", irq, d, f);
}

int dev1, dev2, dev3;

class IrqUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam::reset();
        seam::read16 = [](unsigned long pa) -> u16 { return irqt::regs[pa]; };
        seam::write16 = [](unsigned long pa, u16 v) {
            irqt::writes.push_back({pa, v});
            irqt::regs[pa] = v;
        };
        // Each turn of a wait is a tick.
        seam::on_relax = [] {
            // Without this tick a loop waiting on jiffies would never end. j is the count before
            // the step, so a hook sees 1003 as time moves on to 1004.
            unsigned long j = irqt::jiffies_now++;
            if (irqt::on_jiffies_read)
                irqt::on_jiffies_read(j);
        };
        irqt::regs.clear();
        irqt::writes.clear();
        irqt::status = CU0;
        irqt::cause = 0;
        irqt::jiffies_now = 0;
        irqt::on_jiffies_read = nullptr;
        irqt::log.clear();
        irqt::kmalloc_fails = false;
        irqt::entropy_states.clear();
        irqt::entropy_events.clear();
        calls.clear();
        kstat = {};
        local_irq_count = 0;
        spurious_irq_count = 0;
        for (auto& head : irq_action_table)
            head = nullptr;
    }
    // Stops at a record without a handler and at timer_irq_action, which did not come from
    // kmalloc; free_irq drops the head through its own cookie, so the loop moves on.
    void TearDown() override
    {
        // Free what a test left so that the leak check below holds.
        for (unsigned irq = 0; irq < NR_IRQS; irq++)
            while (irq_action_table[irq] && irq_action_table[irq]->handler &&
                   irq_action_table[irq] != &timer_irq_action)
                free_irq(irq, irq_action_table[irq]->dev_id);
        EXPECT_TRUE(irqt::live.empty()) << "actions leaked";
    }
};

// ---- Decode -------------------------------------------------------------------

struct DecodeCase {
    const char* what;
    unsigned long cause, status_im;
    // Lists only what the case sets; other registers read as 0, so a unit source also needs its
    // mask register listed to count.
    std::map<unsigned long, unsigned short> regs;
    int irq;
};

// Numbers are base plus bit: CPU lines from 0, level 1 from 8, level 2 from 24, GPIO low from 40
// and high from 56. So level-1 0x208 gives 8 + 3 = 11 with both bits open, but 8 + 9 = 17 when the
// mask is 0x200. The order is IP3, IP4 to IP7, the unit behind IP2, then IP0 and IP1, the lowest
// bit first within a group.
TEST_F(IrqUnit, DecodeFollowsTheFixedPriority)
{
    const unsigned long all = ST0_IM;
    const unsigned short ALL = 0xffff;
    // Bit 8 of level 1 is the GPIO summary and takes its turn by bit position. Once reached, it
    // settles the result: pin 5 gives 40 + 5 = 45, and with that pin masked by 0xffdf the answer
    // is -1 even though bit 9 is pending. Level-1 bit 2 and level-2 bits 0 and 2 give no number,
    // so 0x8005 in level 2 decodes to 24 + 15 = 39.
    const DecodeCase cases[] = {
        {"nothing pending", 0, all, {}, -1},
        {"tick before everything", ip(3) | ip(2) | ip(4) | ip(0), all, {{VR41XX_SYSINT1, 0x8}, {VR41XX_MSYSINT1, ALL}}, 3},
        {"a masked tick gives way", ip(3) | ip(5), all & ~ip(3), {}, 5},
        {"lowest of IP4-IP7", ip(6) | ip(4) | ip(7), all, {}, 4},
        {"IP7 alone", ip(7), all, {}, 7},
        {"IP4-7 before the unit", ip(2) | ip(6), all, {{VR41XX_SYSINT1, 0x8}, {VR41XX_MSYSINT1, ALL}}, 6},
        {"level-1 bits 3 and 9: 11", ip(2), all, {{VR41XX_SYSINT1, 0x208}, {VR41XX_MSYSINT1, ALL}}, 11},
        {"masked level-1 bit skipped", ip(2), all, {{VR41XX_SYSINT1, 0x208}, {VR41XX_MSYSINT1, 0x200}}, 17},
        {"level-1 bit 15", ip(2), all, {{VR41XX_SYSINT1, 0x8000}, {VR41XX_MSYSINT1, ALL}}, 23},
        {"level-1 bit 2 is ignored", ip(2), all, {{VR41XX_SYSINT1, 0x4}, {VR41XX_MSYSINT1, ALL}}, -1},
        {"level 2 when level 1 is quiet", ip(2), all,
         {{VR41XX_SYSINT1, 0x4}, {VR41XX_MSYSINT1, ALL}, {VR41XX_SYSINT2, 0x20}, {VR41XX_MSYSINT2, ALL}}, 29},
        {"level-2 bit 0 alone is spurious", ip(2), all, {{VR41XX_SYSINT2, 0x1}, {VR41XX_MSYSINT2, ALL}}, -1},
        {"level-2 bit 2 alone is spurious", ip(2), all, {{VR41XX_SYSINT2, 0x4}, {VR41XX_MSYSINT2, ALL}}, -1},
        {"level-2 bit 15", ip(2), all, {{VR41XX_SYSINT2, 0x8005}, {VR41XX_MSYSINT2, ALL}}, 39},
        {"GPIO summary with pin 5 over bit 9", ip(2), all,
         {{VR41XX_SYSINT1, 0x300}, {VR41XX_MSYSINT1, ALL}, {VR41XX_GIUINTL, 0x20}, {VR41XX_MGIUINTL, ALL}}, 45},
        {"then bit 9 on the next entry", ip(2), all,
         {{VR41XX_SYSINT1, 0x200}, {VR41XX_MSYSINT1, ALL}, {VR41XX_GIUINTL, 0}, {VR41XX_MGIUINTL, ALL}}, 17},
        {"summary without an enabled pin is spurious", ip(2), all,
         {{VR41XX_SYSINT1, 0x300}, {VR41XX_MSYSINT1, ALL}, {VR41XX_GIUINTL, 0x20}, {VR41XX_MGIUINTL, 0xffdf}}, -1},
        {"GPIO high pins after the low ones", ip(2), all,
         {{VR41XX_SYSINT1, 0x100}, {VR41XX_MSYSINT1, ALL}, {VR41XX_GIUINTH, 0x8010}, {VR41XX_MGIUINTH, ALL}}, 60},
        {"low unit bit before the summary", ip(2), all,
         {{VR41XX_SYSINT1, 0x180}, {VR41XX_MSYSINT1, ALL}, {VR41XX_GIUINTL, 0x1}, {VR41XX_MGIUINTL, ALL}}, 15},
        {"unit before software lines", ip(2) | ip(0), all, {{VR41XX_SYSINT1, 0x2}, {VR41XX_MSYSINT1, ALL}}, 9},
        {"IP0 before IP1", ip(0) | ip(1), all, {}, 0},
        {"IP1", ip(1), all, {}, 1},
        {"cause without its Status bit", ip(1), all & ~ip(1), {}, -1},
    };
    for (const auto& c : cases) {
        irqt::regs = c.regs;
        irqt::cause = c.cause;
        irqt::status = CU0 | c.status_im;
        EXPECT_EQ(vr41xx_irq_decode(), c.irq) << c.what;
    }
}

TEST_F(IrqUnit, SpuriousEntryOnlyCounts)
{
    irqt::status = CU0 | ST0_IM;
    // Level-2 bit 0 is pending and enabled but decodes to -1, so the entry has a raised IP2 and
    // nothing to deliver. Masks, Status and the per-irq counts must stay as they were.
    irqt::regs[VR41XX_SYSINT2] = 1;
    irqt::regs[VR41XX_MSYSINT2] = 1;
    irqt::cause = ip(2);
    vr41xx_irq_dispatch(frame);
    EXPECT_EQ(spurious_irq_count, 1u);
    EXPECT_TRUE(irqt::writes.empty());
    EXPECT_EQ(irqt::status, CU0 | ST0_IM);
    unsigned int total = 0;
    for (unsigned int n : kstat.irqs)
        total += n;
    EXPECT_EQ(total, 0u);
}

// ---- Delivery -------------------------------------------------------------------

TEST_F(IrqUnit, DeliveryMasksTheSourceAroundItsHandlers)
{
    ASSERT_EQ(request_irq(17, handler_a, 0, "serial", &dev1), 0);
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], 0x200) << "the first handler opens the source";
    irqt::status = CU0 | ST0_IM; // entry: interrupts off
    irqt::cause = ip(2);
    irqt::regs[VR41XX_SYSINT1] = 0x200;
    vr41xx_irq_dispatch(frame);

    // One entry delivers one source once, though the fake's VR41XX_SYSINT1 still shows the bit set
    // after the handler has run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].irq, 17);
    EXPECT_EQ(calls[0].dev_id, &dev1);
    EXPECT_EQ(calls[0].frame, frame);
    EXPECT_TRUE(calls[0].irq_on) << "a slow handler runs with interrupts on";
    EXPECT_EQ(calls[0].l1_mask, 0) << "its source masked";
    EXPECT_EQ(calls[0].nesting, 1u);
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], 0x200) << "open again afterwards";
    EXPECT_EQ(irqt::status & IE, 0u) << "back with interrupts off";
    EXPECT_EQ(local_irq_count, 0u);
    EXPECT_EQ(kstat.irqs[17], 1u);
}

// A CPU line is masked in Status, not in the unit: irq 5 is IM5, bit 13. The test sets it by hand
// after the requests, and the handlers must see it clear together with IE.
TEST_F(IrqUnit, FastFirstActionKeepsTheChainWithInterruptsOff)
{
    ASSERT_EQ(request_irq(5, handler_a, IRQ_ACTION_FAST | IRQ_ACTION_SHARED, "a", &dev1), 0);
    ASSERT_EQ(request_irq(5, handler_b, IRQ_ACTION_FAST | IRQ_ACTION_SHARED, "b", &dev2), 0);
    irqt::status = CU0 | ip(5);
    vr41xx_do_irq(5, frame);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name + calls[1].name, "ab") << "chain order";
    for (const auto& c : calls) {
        EXPECT_FALSE(c.irq_on);
        EXPECT_EQ(c.status_im, 0u) << "Status IM5 cleared during the delivery";
    }
    EXPECT_EQ(irqt::status, CU0 | ip(5));
}

TEST_F(IrqUnit, ChainlessDeliveryLeavesTheSourceMasked)
{
    // Irq 60 is bit 4 of the high GPIO mask (60 - 56). With no handler to quiet the source,
    // opening it again could let it interrupt without end; it stays closed and is still counted.
    irqt::regs[VR41XX_MGIUINTH] = 0x0010;
    vr41xx_do_irq(60, frame);
    EXPECT_EQ(irqt::regs[VR41XX_MGIUINTH], 0);
    EXPECT_EQ(kstat.irqs[60], 1u);
    EXPECT_EQ(local_irq_count, 0u);
}

TEST_F(IrqUnit, EntropyFlagOnAnyActionFeedsThePool)
{
    // The first action lacks the entropy flag, so the state is set up by the second request alone.
    // One delivery then adds one event, not one for each of the two actions.
    ASSERT_EQ(request_irq(40, handler_a, IRQ_ACTION_SHARED, "a", &dev1), 0);
    ASSERT_EQ(request_irq(40, handler_b, IRQ_ACTION_SHARED | IRQ_ACTION_ENTROPY, "b", &dev2), 0);
    EXPECT_EQ(irqt::entropy_states, std::vector<int>{40});
    vr41xx_do_irq(40, frame);
    EXPECT_EQ(irqt::entropy_events, std::vector<int>{40});
}

// ---- Chains ---------------------------------------------------------------------

TEST_F(IrqUnit, SharingNeedsBothSharedAndTheSameSpeed)
{
    // The result is 0 only when both requests are shared and agree on FAST; the last pair shows
    // that other flag bits play no part.
    const unsigned long S = IRQ_ACTION_SHARED, F = IRQ_ACTION_FAST;
    const struct {
        unsigned long first, second;
        int result;
    } cases[] = {
        {S, S, 0}, {S | F, S | F, 0}, {0, S, -EBUSY}, {S, 0, -EBUSY}, {0, 0, -EBUSY}, {S, S | F, -EBUSY}, {S | F, S, -EBUSY},
        {S | 0x4000, S | 0x1, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(request_irq(20, handler_a, c.first, "first", &dev1), 0);
        EXPECT_EQ(request_irq(20, handler_b, c.second, "second", &dev2), c.result)
            << std::hex << c.first << " then " << c.second;
        free_irq(20, &dev2);
        free_irq(20, &dev1);
        EXPECT_EQ(irq_action_table[20], nullptr);
        EXPECT_EQ(irqt::regs[VR41XX_MSYSINT2] & 0x10, 0) << "masked when the chain empties";
    }
}

// The numbers run from 0 to 71, so 72 is the first bad one. A refusal must leave nothing linked or
// opened; for irq 3 the mask is in Status, so that is checked beside the register writes.
TEST_F(IrqUnit, RequestRefusesBadNumbersHandlersAndMemory)
{
    EXPECT_EQ(request_irq(72, handler_a, 0, "x", &dev1), -EINVAL);
    EXPECT_EQ(request_irq(3, nullptr, 0, "x", &dev1), -EINVAL);
    irqt::kmalloc_fails = true;
    EXPECT_EQ(request_irq(3, handler_a, 0, "x", &dev1), -ENOMEM);
    for (auto* head : irq_action_table)
        EXPECT_EQ(head, nullptr);
    EXPECT_TRUE(irqt::writes.empty());
    EXPECT_EQ(irqt::status, CU0);
}

TEST_F(IrqUnit, FreeRemovesTheFirstMatchingCookieOnly)
{
    // The chain becomes a1, b, a2, with the same cookie on the first and last. Freeing dev1 once
    // takes a1 and leaves b, a2; the source, level-1 bit 4, stays open because the chain is not
    // empty.
    ASSERT_EQ(request_irq(12, handler_a, IRQ_ACTION_SHARED, "a1", &dev1), 0);
    ASSERT_EQ(request_irq(12, handler_b, IRQ_ACTION_SHARED, "b", &dev2), 0);
    ASSERT_EQ(request_irq(12, handler_a, IRQ_ACTION_SHARED, "a2", &dev1), 0);

    auto writes = irqt::writes.size();
    free_irq(12, &dev3); // not on the chain
    EXPECT_EQ(irqt::writes.size(), writes);
    EXPECT_EQ(irqt::log, "");

    free_irq(12, &dev1);
    ASSERT_NE(irq_action_table[12], nullptr);
    EXPECT_STREQ(irq_action_table[12]->name, "b");
    EXPECT_STREQ(irq_action_table[12]->next->name, "a2");
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], 0x10) << "still open";

    free_irq(72, &dev1);
    EXPECT_EQ(irqt::log, "Error - trying to free invalid IRQ 72\n");
}

TEST_F(IrqUnit, MaskOperationsTouchOnlyTheirBit)
{
    // The first and last bit of each mask register, where a wrong base or shift would show. Irq 55
    // is 55 - 40 = bit 15 of the low GPIO mask, and 56 starts the high one at bit 0.
    const struct {
        unsigned irq;
        unsigned long reg; // 0: Status
        unsigned short bit;
    } cases[] = {
        {0, 0, 0x01},  {7, 0, 0x80},  {8, VR41XX_MSYSINT1, 0x0001}, {23, VR41XX_MSYSINT1, 0x8000},
        {24, VR41XX_MSYSINT2, 0x0001}, {39, VR41XX_MSYSINT2, 0x8000}, {40, VR41XX_MGIUINTL, 0x0001},
        {55, VR41XX_MGIUINTL, 0x8000}, {56, VR41XX_MGIUINTH, 0x0001}, {71, VR41XX_MGIUINTH, 0x8000},
    };
    for (const auto& c : cases) {
        irqt::regs[VR41XX_MSYSINT1] = irqt::regs[VR41XX_MSYSINT2] = 0x5a5a;
        irqt::regs[VR41XX_MGIUINTL] = irqt::regs[VR41XX_MGIUINTH] = 0x5a5a;
        irqt::status = CU0 | IE | 0x5a00;
        enable_irq(c.irq);
        unsigned long got = c.reg ? irqt::regs[c.reg] : (irqt::status >> 8) & 0xff;
        unsigned long base = c.reg ? 0x5a5a : 0x5a;
        EXPECT_EQ(got, base | c.bit) << "enable " << c.irq;
        disable_irq(c.irq);
        got = c.reg ? irqt::regs[c.reg] : (irqt::status >> 8) & 0xff;
        EXPECT_EQ(got, base & ~c.bit) << "disable " << c.irq;
        EXPECT_EQ(irqt::status & (IE | CU0), IE | CU0) << "interrupt state kept";
    }
    auto writes = irqt::writes.size();
    disable_irq(72);
    enable_irq(1000);
    EXPECT_EQ(irqt::writes.size(), writes);
}

TEST_F(IrqUnit, EnablingAHeldGpioPinDiscardsItsEdge)
{
    // Enabling a held pin writes its bit to VR41XX_GIUINTSTAT, so an edge latched while it was
    // masked is dropped. Pins 16 to 31 use the register 2 bytes on: irq 64 is pin 24, bit 8,
    // 0x100. Irqs 43 and 63 are pins not held and must cause no such write.
    irqt::regs[VR41XX_GIUINTHTSEL] = 0x0004;     // pin 2 held
    irqt::regs[VR41XX_GIUINTHTSEL + 2] = 0x0100; // pin 24 held
    const struct {
        unsigned irq;
        unsigned long stat;
        unsigned short bit; // 0: no discard
    } cases[] = {{42, VR41XX_GIUINTSTAT, 0x4}, {43, VR41XX_GIUINTSTAT, 0}, {64, VR41XX_GIUINTSTAT + 2, 0x100},
                 {63, VR41XX_GIUINTSTAT + 2, 0}};
    for (const auto& c : cases) {
        irqt::writes.clear();
        enable_irq(c.irq);
        bool discarded = false;
        for (auto& w : irqt::writes)
            if (w.first == VR41XX_GIUINTSTAT || w.first == VR41XX_GIUINTSTAT + 2) {
                EXPECT_EQ(w.first, c.stat);
                EXPECT_EQ(w.second, c.bit);
                discarded = true;
            }
        EXPECT_EQ(discarded, c.bit != 0) << c.irq;
    }
}

// ---- Probe ----------------------------------------------------------------------

class IrqProbe : public IrqUnit {
protected:
    // Sources that fire while the probe settles, and after it.
    void fire(unsigned irq)
    {
        // Interrupts go off around the call as they would be at a real entry, and come back as
        // they were. A line with no chain is left masked by the delivery.
        unsigned long flags = local_irq_save();
        vr41xx_do_irq(irq, frame);
        local_irq_restore(flags);
    }
    void SetUp() override
    {
        IrqUnit::SetUp();
        irqt::status = CU0 | IE | ip(2) | ip(3);
        irqt::regs[VR41XX_MSYSINT1] = 0x0104; // the unit's own two
        irqt::regs[VR41XX_MSYSINT2] = 0x0001;
    }
};

TEST_F(IrqProbe, FiredLinesAreFoundAndMasksRestored)
{
    const struct {
        std::vector<unsigned> noisy, fired;
        int result;
    } cases[] = {
        {{}, {}, 0},
        {{}, {11}, 11},
        {{}, {45, 11}, -11},
        {{}, {71, 1, 30}, -1},
        {{11}, {11}, 0},   // noisy during the settling time: not a candidate
        {{11}, {12}, 12},
        {{}, {7}, 0},      // IP7 is never opened by the probe
        {{}, {17, 6}, -6},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(request_irq(9, handler_a, 0, "power", &dev1), 0); // in use
        // Taken after the request, which opened bit 1: 0x0104 becomes 0x0106, and the probe must
        // bring back that value with the in-use line still open.
        const u16 l1 = irqt::regs[VR41XX_MSYSINT1], l2 = irqt::regs[VR41XX_MSYSINT2];
        const unsigned long st = irqt::status;
        irqt::jiffies_now = 1000;
        irqt::on_jiffies_read = [&](unsigned long j) {
            // Falls inside the ten ticks from 1000 in which the probe lets lines settle, and
            // happens once as the count passes 1003.
            if (j == 1003)
                for (unsigned irq : c.noisy)
                    fire(irq);
        };
        unsigned long cookie = probe_irq_on();
        EXPECT_EQ(cookie, IRQ_PROBE_COOKIE);
        EXPECT_GE(irqt::jiffies_now, 1010u) << "waited 10 ticks"; // from 1000
        irqt::on_jiffies_read = nullptr;
        for (unsigned irq : c.fired)
            fire(irq);
        EXPECT_EQ(probe_irq_off(cookie), c.result);
        EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], l1);
        EXPECT_EQ(irqt::regs[VR41XX_MSYSINT2], l2);
        EXPECT_EQ(irqt::regs[VR41XX_MGIUINTL], 0);
        EXPECT_EQ(irqt::regs[VR41XX_MGIUINTH], 0);
        EXPECT_EQ(irqt::status, st);
        // Without this the next turn's unshared request for irq 9 would get -EBUSY.
        free_irq(9, &dev1);
    }
}

TEST_F(IrqProbe, UnknownCookieIsReportedAndTheProbeStillEnds)
{
    unsigned long cookie = probe_irq_on();
    fire(13);
    EXPECT_EQ(probe_irq_off(cookie + 1), 13);
    EXPECT_EQ(irqt::log, "Bad IRQ probe detected\n");
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], 0x0104);
}

// ---- Start-up and text ---------------------------------------------------------

TEST_F(IrqUnit, StartUpClosesTheUnitAndOpensOnlyItsOwnLines)
{
    // All ones first, because the fake reads unset registers as 0 and a mask that start-up forgot
    // would look closed.
    for (unsigned long reg : {VR41XX_MSYSINT1, VR41XX_MSYSINT2, VR41XX_MPIUINT, VR41XX_MAIUINT, VR41XX_MKIUINT,
                              VR41XX_MDSIUINT, VR41XX_MGIUINTL, VR41XX_MGIUINTH, VR41XX_MFIRINT})
        irqt::regs[reg] = 0xffff;
    // Pin enables are the complement of the output selection: 0x00f0 gives 0xff0f and 0x8001 gives
    // 0x7ffe.
    irqt::regs[VR41XX_GIUIOSEL] = 0x00f0;     // pins 4-7 are outputs
    irqt::regs[VR41XX_GIUIOSEL + 2] = 0x8001; // pins 16 and 31
    vr41xx_irq_init();

    EXPECT_EQ(irqt::trap_code, 0);
    EXPECT_EQ(irqt::trap_handler, (void*)vr41xx_irq_entry);
    EXPECT_EQ(irqt::regs[VR41XX_GIUINTEN], 0xff0f) << "outputs never interrupt";
    EXPECT_EQ(irqt::regs[VR41XX_GIUINTEN + 2], 0x7ffe);
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT1], 0x0104) << "GPIO summary and bit 2";
    EXPECT_EQ(irqt::regs[VR41XX_MSYSINT2], 0x0001);
    for (unsigned long reg : {VR41XX_MPIUINT, VR41XX_MAIUINT, VR41XX_MKIUINT, VR41XX_MDSIUINT, VR41XX_MGIUINTL,
                              VR41XX_MGIUINTH, VR41XX_MFIRINT})
        EXPECT_EQ(irqt::regs[reg], 0) << std::hex << reg;
    EXPECT_EQ(irqt::status & ST0_IM, ip(2));
    EXPECT_TRUE(irqt::live.empty()) << "the unit's records are static";

    // They are never freed, even when asked to.
    free_irq(16, nullptr);
    EXPECT_EQ(irq_action_table[16], nullptr);
    EXPECT_TRUE(irqt::live.empty());
}

TEST_F(IrqUnit, InterruptsTextListsEveryChain)
{
    vr41xx_irq_init();
    ASSERT_EQ(setup_irq_action(3, &timer_irq_action), 0);
    ASSERT_EQ(request_irq(17, handler_a, IRQ_ACTION_SHARED, "serial", &dev1), 0);
    ASSERT_EQ(request_irq(17, handler_b, IRQ_ACTION_SHARED, "modem", &dev2), 0);
    ASSERT_EQ(request_irq(45, handler_b, IRQ_ACTION_FAST | IRQ_ACTION_SHARED, "button", &dev2), 0);
    ASSERT_EQ(request_irq(45, handler_a, IRQ_ACTION_FAST | IRQ_ACTION_SHARED, "lid", &dev1), 0);
    // Nine digits are one more than the column of eight holds: the number is printed whole and
    // moves the rest of its line along.
    kstat.irqs[3] = 123456789;
    kstat.irqs[17] = 42;
    char text[1024];
    int n = interrupts_proc_read(text);
    // Lines come in irq order, for irqs with a chain only. A + goes before the name of a fast
    // action and a blank before a first slow one, so two fast actions read "+ button, + lid".
    EXPECT_STREQ(text, " 2:        0 + cascade\n"
                       " 3: 123456789 + timer\n"
                       "10:        0 + reserved\n"
                       "16:        0 + cascade\n"
                       "17:       42   serial, modem\n"
                       "24:        0 + reserved\n"
                       "45:        0 + button, + lid\n");
    EXPECT_EQ(n, (int)strlen(text));
}

} // namespace
