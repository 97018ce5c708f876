// The ATA card driver against a scripted Card Services and IDE driver:
// which configuration entry it takes, the ports it asks for and the ports
// it registers, the Vcc pass and the pass without it, the second address
// of a 32-port window, the retries of a registration that keeps failing,
// the second interface's name, a removal cut short by detach, and a disk
// still in use when its card goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tamro/ds.h>
#include <tamro/ide.h>
#include <tamro/pccard.h>
#include <tamro/resource.h>
#include <tamro/slab.h>

#include "tests/host/seam/seam.h"

namespace {

// Script and record in one: tests fill in the entries and results, the fakes below count and store
// what the driver asks. Assigning a fresh fake_cs resets both halves.
struct fake_cs {
    std::vector<cistpl_cftable_entry> entries;
    // In tenths of a volt, the unit of the Vcc in a configuration request.
    u32 socket_vcc = 50;
    std::vector<std::pair<int, int>> ide_calls;
    std::vector<int> ide_results; // per call; past the end: -1
    std::vector<cs_io_req> io_reqs;
    cs_config_req conf{};
    int first_cftable_walks = 0, releases = 0, unregisters = 0, deregisters = 0, sleeps = 0, gone = 0;
    int busy_unregisters = 0; // this many unregisters find the disk still in use
    // The driver's registration, copied when it registers; tests take the event handler and its
    // client_data from here.
    cs_client_reg reg{};
} fake;

// The driver's own entry points, caught by register_pccard_driver so that a test can attach and
// detach directly.
card_dev_link* (*attach_fn)(void);
void (*detach_fn)(card_dev_link*);
card_client the_client;

} // namespace

resource ioport_resource;
volatile unsigned long jiffies;
resource* __request_region(resource*, unsigned long, unsigned long, const char*)
{
    // Any non-null result means the ports were granted, so port claims never fail here.
    return &ioport_resource;
}
void __release_region(resource*, unsigned long, unsigned long) {}
void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}
// The retry timer is not reachable through the link, so the test finds it by remembering whichever
// timer was armed last.
kernel_timer* last_armed;
// Records the expiry without running anything; a test fires a timer by calling its function
// itself.
int mod_timer(kernel_timer* t, unsigned long expires)
{
    t->expires = expires;
    last_armed = t;
    return 0;
}
int del_timer(kernel_timer*)
{
    return 0;
}
// Returns at once as though the whole time had passed, which lets the retry loop finish without
// real waiting.
long schedule_timeout(long)
{
    fake.sleeps++;
    return 0;
}
int register_pccard_driver(const char*, card_dev_link* (*attach)(void), void (*detach)(card_dev_link*))
{
    attach_fn = attach;
    detach_fn = detach;
    return 0;
}
void ds_report_error(card_client*, u32, int) {}
// Records the ports and plays back the next scripted result. A result of zero or more is the
// interface number, so 0 leads to hda and 1 to hdc; -1 is failure.
int ide_register(int data, int ctrl, int)
{
    size_t n = fake.ide_calls.size();
    fake.ide_calls.push_back({data, ctrl});
    return n < fake.ide_results.size() ? fake.ide_results[n] : -1;
}
ide_hwif ide_hwifs[MAX_HWIFS];
void ide_unregister(unsigned int hd)
{
    fake.unregisters++;
    // The interface stays present while busy calls remain, and this is decided before the count
    // drops. With a count of 3, calls one to three leave it present and the fourth frees it.
    ide_hwifs[hd].present = fake.busy_unregisters > 0;
    if (fake.busy_unregisters > 0)
        fake.busy_unregisters--;
}
void ide_hwif_gone(ide_hwif* hwif)
{
    hwif->gone = 1;
    fake.gone++;
}

// Stands in for Card Services through its single entry point; a1 to a3 change meaning with the
// function code.
extern "C" int CardServices(int func, void* a1, void* a2, void* a3)
{
    switch (func) {
    case GetCardServicesInfo:
        ((cs_servinfo*)a1)->Revision = CS_RELEASE_CODE;
        return 0;
    case RegisterClient:
        *(card_client**)a1 = &the_client;
        fake.reg = *(cs_client_reg*)a2;
        return 0;
    case GetFirstTuple:
    case GetNextTuple: {
        cs_tuple* t = (cs_tuple*)a2;
        if (func == GetFirstTuple) {
            // The offset serves as the index into the scripted entries, so GetNextTuple only has
            // to step it and ParseTuple can look the entry up.
            t->CISOffset = 0;
            // One count for each walk over the table, which tells a single pass from the second
            // one that disregards Vcc.
            if (t->DesiredTuple == CISTPL_CFTABLE_ENTRY)
                fake.first_cftable_walks++;
        } else {
            t->CISOffset++;
        }
        // The CONFIG tuple is always found; only the configuration table can run out, and that
        // ends the driver's walk.
        if (t->DesiredTuple == CISTPL_CONFIG)
            return 0;
        return t->CISOffset < fake.entries.size() ? 0 : CS_NO_MORE_ITEMS;
    }
    case GetTupleData:
        return 0;
    case ParseTuple: {
        cs_tuple* t = (cs_tuple*)a2;
        cs_cis_parse* p = (cs_cis_parse*)a3;
        if (t->DesiredTuple == CISTPL_CONFIG) {
            p->config.base = 0x200;
            p->config.rmask[0] = 0x0F;
        } else {
            p->cftable_entry = fake.entries[t->CISOffset];
        }
        return 0;
    }
    case GetConfigurationInfo:
        ((cs_config_info*)a2)->Vcc = fake.socket_vcc;
        return 0;
    case RequestIO: {
        cs_io_req* io = (cs_io_req*)a2;
        // A base of zero asks for any free range. The choice is written back into the request,
        // which is why a {0, 16} window is expected at 0x100 with its control port at 0x10E.
        if (io->BasePort1 == 0)
            io->BasePort1 = 0x100;
        fake.io_reqs.push_back(*io);
        return 0;
    }
    case RequestIRQ:
        ((cs_irq_req*)a2)->AssignedIRQ = 59;
        return 0;
    case RequestConfiguration:
        fake.conf = *(cs_config_req*)a2;
        // The request is stored even when refused. Only one whose Vcc equals the socket's
        // succeeds, so an entry naming 3.3 V must still be requested at 50.
        return fake.conf.Vcc == fake.socket_vcc ? 0 : CS_BAD_VCC;
    case ReleaseIO:
        fake.releases++;
        return 0;
    case DeregisterClient:
        fake.deregisters++;
        return 0;
    // Calls without a script of their own succeed.
    default:
        return 0;
    }
}

namespace {

// Builds a table entry as the parser would hand it over. A vcc_mv of zero leaves the entry without
// a stated voltage, and an empty wins makes it memory-only.
cistpl_cftable_entry entry(u8 index, u32 vcc_mv, std::vector<std::pair<u32, u32>> wins, bool dflt = false)
{
    cistpl_cftable_entry e{};
    e.index = index;
    e.flags = dflt ? CISTPL_CFTABLE_DEFAULT : 0;
    if (vcc_mv) {
        e.vcc.present = 1 << CISTPL_POWER_VNOM;
        // For 5 V, 5000 * 100 is 500000 units of 10 microvolts, which is 50 tenths of a volt.
        e.vcc.param[CISTPL_POWER_VNOM] = vcc_mv * 100; // the parser gives tens of microvolts
    }
    e.io.flags = 0x40 | 4; // 16-bit, 4 address lines
    e.io.nwin = (u8)wins.size();
    for (size_t i = 0; i < wins.size(); i++) {
        e.io.win[i].base = wins[i].first;
        e.io.win[i].len = wins[i].second;
    }
    return e;
}

// One card's table and the registration results fed in, followed by the ports, node, major, number
// of table walks and index that must come out.
struct config_case {
    const char* what;
    std::vector<cistpl_cftable_entry> entries;
    std::vector<int> ide_results;
    std::vector<std::pair<int, int>> ide_calls;
    const char* node; // "" when no interface came of it
    u16 major;
    int first_walks;
    u8 index;
};

TEST(IdeCs, ConfigurationFromTheTable)
{
    const config_case cases[] = {
        {"two windows: 8 command ports, the control port at the second base",
         {entry(2, 5000, {{0x1F0, 8}, {0x3F6, 2}})}, {0}, {{0x1F0, 0x3F6}}, "hda", 3, 1, 2},
        {"one 16-port window: the control port at base + 0x0E", {entry(1, 5000, {{0, 16}})}, {0},
         {{0x100, 0x10E}}, "hda", 3, 1, 1},
        {"a memory-only entry is passed over", {entry(0, 5000, {}, true), entry(1, 5000, {{0, 16}})}, {0},
         {{0x100, 0x10E}}, "hda", 3, 1, 1},
        {"no entry at the socket's Vcc: the second pass takes one", {entry(1, 3300, {{0, 16}})}, {0},
         {{0x100, 0x10E}}, "hda", 3, 2, 1},
        {"a 32-port window is also tried 0x10 higher", {entry(1, 5000, {{0, 32}})}, {-1, 0},
         {{0x100, 0x10E}, {0x110, 0x11E}}, "hda", 3, 1, 1},
        {"the second interface", {entry(1, 5000, {{0, 16}})}, {1}, {{0x100, 0x10E}}, "hdc", 22, 1, 1},
    };
    for (const config_case& c : cases) {
        // Has to precede init and attach, since both leave their traces in the fake.
        fake = fake_cs{};
        fake.entries = c.entries;
        fake.ide_results = c.ide_results;
        ASSERT_EQ(init_ide_cs(), 0);
        card_dev_link* link = attach_fn();
        ASSERT_NE(link, nullptr) << c.what;
        cs_event_args args{};
        // The driver finds its instance through client_data, so each event must carry the value
        // given at registration.
        args.client_data = fake.reg.event_callback_args.client_data;
        // Configuration runs to its end inside this call, so the results can be checked straight
        // away.
        EXPECT_EQ(fake.reg.event_handler(CS_EVENT_CARD_INSERTION, 0, &args), 0);
        EXPECT_EQ(fake.ide_calls, c.ide_calls) << c.what;
        ASSERT_NE(link->dev, nullptr) << c.what;
        EXPECT_STREQ(link->dev->dev_name, c.node) << c.what;
        EXPECT_EQ(link->dev->major, c.major) << c.what;
        // The 3.3 V entry in the 50 socket needs two walks: the first finds no matching voltage,
        // the second takes the entry without that test.
        EXPECT_EQ(fake.first_cftable_walks, c.first_walks) << c.what;
        EXPECT_EQ(fake.conf.ConfigIndex, c.index) << c.what;
        EXPECT_EQ(fake.conf.Vcc, 50u) << c.what; // a 5 V card configures
        EXPECT_EQ(fake.conf.ConfigBase, 0x200u) << c.what;
        // The pending bit must be gone as well; DEV_CONFIG alone marks a finished configuration.
        EXPECT_EQ(link->state & (DEV_CONFIG | DEV_CONFIG_PENDING), (u32)DEV_CONFIG) << c.what;
        // No removal event came first, so detach itself has to unregister the interface and the
        // client.
        detach_fn(link);
        EXPECT_EQ(fake.unregisters, 1) << c.what;
        EXPECT_EQ(fake.deregisters, 1) << c.what;
    }
}

TEST(IdeCs, RegistrationThatKeepsFailingGivesUpAfterTenTries)
{
    // The retries sleep as the current task: a zeroed stand-in for one.
    alignas(16) static char task[16384];
    // The static array outlives the test, so the pointer stays valid after it returns.
    seam::current_task = (task_struct*)task;
    fake = fake_cs{};
    // A 16-port window has one address to try, so calls equal tries. With no scripted results,
    // each registration returns -1.
    fake.entries = {entry(1, 5000, {{0, 16}})};
    ASSERT_EQ(init_ide_cs(), 0);
    card_dev_link* link = attach_fn();
    cs_event_args args{};
    args.client_data = fake.reg.event_callback_args.client_data;
    (void)fake.reg.event_handler(CS_EVENT_CARD_INSERTION, 0, &args);
    EXPECT_EQ(fake.ide_calls.size(), 10u);
    EXPECT_EQ(fake.sleeps, 10);
    EXPECT_EQ(link->dev, nullptr);
    // Giving up must hand the I/O ports back, though no interface was ever registered.
    EXPECT_EQ(fake.releases, 1);
    EXPECT_EQ(link->state & DEV_CONFIG, 0u);
    detach_fn(link);
    EXPECT_EQ(fake.unregisters, 0);
}

// A card of one 16-port entry, inserted and configured as hda; args
// carries the instance for its events.
card_dev_link* configured_16_port_card(cs_event_args* args)
{
    fake = fake_cs{};
    fake.entries = {entry(1, 5000, {{0, 16}})};
    fake.ide_results = {0};
    if (init_ide_cs() != 0)
        return nullptr;
    card_dev_link* link = attach_fn();
    args->client_data = fake.reg.event_callback_args.client_data;
    (void)fake.reg.event_handler(CS_EVENT_CARD_INSERTION, 0, args);
    return link;
}

TEST(IdeCs, RemovalThenDetachReleasesAtOnce)
{
    cs_event_args args{};
    card_dev_link* link = configured_16_port_card(&args);
    ASSERT_NE(link, nullptr);
    jiffies = 1000;
    (void)fake.reg.event_handler(CS_EVENT_CARD_REMOVAL, 0, &args);
    EXPECT_EQ(link->state & (DEV_PRESENT | DEV_RELEASE_PENDING), (u32)DEV_RELEASE_PENDING);
    // Removal only arms the release timer, five ticks after jiffies; the interface is still
    // registered at this point.
    EXPECT_EQ(link->release.expires, 1005u);
    EXPECT_EQ(fake.unregisters, 0);
    // The timer never fires by itself here, so the counts below show that detach did the pending
    // release instead of waiting for it.
    detach_fn(link);
    EXPECT_EQ(fake.unregisters, 1);
    EXPECT_EQ(fake.releases, 1);
}

TEST(IdeCs, DiskInUseWhenItsCardGoesIsUnregisteredWhenFree)
{
    cs_event_args args{};
    card_dev_link* link = configured_16_port_card(&args);
    ASSERT_NE(link, nullptr);
    // The fake ide_register does not mark the interface present, so the test does.
    ide_hwifs[0].present = 1;
    fake.busy_unregisters = 3; // at the release and at two retries
    jiffies = 2000;
    (void)fake.reg.event_handler(CS_EVENT_CARD_REMOVAL, 0, &args);
    // Fires the release timer by hand. This is the first of the three busy unregisters.
    link->release.function(link->release.data);
    EXPECT_EQ(fake.gone, 1);        // its requests fail from now on
    EXPECT_EQ(ide_hwifs[0].gone, 1);
    EXPECT_EQ(fake.releases, 1);    // the card's resources go at once
    EXPECT_EQ(link->dev, nullptr);
    detach_fn(link);
    // Detach must not unregister again: the interface has already passed from the link to the
    // retry timer.
    EXPECT_EQ(fake.unregisters, 1);
    // The retry timer, once a second, until the interface is free.
    kernel_timer* retry = last_armed;
    // The retry goes on after detach, so it needs a timer that is not part of the link.
    ASSERT_NE(retry, &link->release);
    // The bound stops the loop if the interface never comes free.
    for (int i = 0; i < 5 && ide_hwifs[0].present; i++)
        retry->function(retry->data);
    EXPECT_EQ(ide_hwifs[0].present, 0u);
    // One call at the release and three retries: the first three find the disk busy, the fourth
    // clears present.
    EXPECT_EQ(fake.unregisters, 4);
}

} // namespace
