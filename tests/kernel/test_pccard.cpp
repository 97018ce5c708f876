// PC Card services with the emulator's ATA flash card in slot 0 (the boot
// word "ktest=pccard_"): a client of the test binds to socket 0, sees the
// card powered, reset and ready, walks and parses its card information,
// configures it into an I/O window with an interrupt and runs IDENTIFY
// through it; card control raises its events in order; bad handles and
// arguments get their result codes. With the boot word "pccard_hotplug" the
// run's scripted removal and re-insertion arrive in the middle of CIS walks
// and I/O.
#include <asm/irq.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <pccard_test_client.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/pccard.h>
#include <tamro/proc_fs.h>
#include <tamro/string.h>

namespace {

bool in_run()
{
    return strstr(saved_boot_line, "ktest=pccard") != nullptr;
}

// Events the client saw, in order.
u32 events[64];
volatile int nevents;
volatile int card_irqs;

int record(u32 event, int priority, cs_event_args* args)
{
    if (nevents < 64)
        events[nevents] = event;
    nevents = nevents + 1;
    return 0;
}

// A client that refuses reset and ejection requests with the code in refuse.
int refuse;
int refuser(u32 event, int priority, cs_event_args* args)
{
    return (event & (CS_EVENT_RESET_REQUEST | CS_EVENT_EJECTION_REQUEST)) ? refuse : 0;
}

bool saw(u32 event)
{
    for (int i = 0; i < nevents && i < 64; i++)
        if (events[i] == event)
            return true;
    return false;
}

// Waits up to ticks for event.
bool wait_for(u32 event, int ticks)
{
    for (int i = 0; i < ticks && !saw(event); i++)
        (void)ktest_next_tick();
    return saw(event);
}

void ticks(int n)
{
    for (int i = 0; i < n; i++)
        (void)ktest_next_tick();
}

card_client* attach(const char* name, u32 attributes)
{
    return pccard_test_client(name, attributes, 0x17FFFC, record);
}

// The ranges driver services declares at start-up, once.
void declare_resources(card_client* h)
{
    // Driver services declared them at start-up: declaring them again is
    // refused, as a range already managed.
    static bool done;
    if (done)
        return;
    done = true;
    cs_adjust adj;
    memset(&adj, 0, sizeof(adj));
    adj.Action = ADD_MANAGED_RESOURCE;
    adj.Resource = RES_IO_RANGE;
    adj.resource.io.BasePort = 0x100;
    adj.resource.io.NumPorts = 0x400;
    KEXPECT_EQ(CardServices(AdjustResourceInfo, h, &adj, nullptr), CS_IN_USE);
}

u8 pcic_reg(u8 reg)
{
    *(volatile u8*)(mips_io_port_base + 0x3e0) = reg;
    return *(volatile u8*)(mips_io_port_base + 0x3e1);
}

u8 port_in(unsigned long port)
{
    return *(volatile u8*)(mips_io_port_base + port);
}

void port_out(u8 v, unsigned long port)
{
    *(volatile u8*)(mips_io_port_base + port) = v;
}

u16 port_in16(unsigned long port)
{
    return *(volatile u16*)(mips_io_port_base + port);
}

// The tuple codes of a whole walk; the count, or -1 at a failure other
// than the end.
int walk(card_client* h, u8* codes, int max)
{
    cs_tuple t;
    memset(&t, 0, sizeof(t));
    t.DesiredTuple = RETURN_FIRST_TUPLE;
    int n = 0;
    int r = CardServices(GetFirstTuple, h, &t, nullptr);
    while (r == CS_SUCCESS && n < max) {
        codes[n++] = t.TupleCode;
        r = CardServices(GetNextTuple, h, &t, nullptr);
    }
    return r == CS_NO_MORE_ITEMS ? n : -r;
}

int read_tuple(card_client* h, u8 code, cs_cis_parse* p, int nth = 0)
{
    static u8 buf[255];
    cs_tuple t;
    memset(&t, 0, sizeof(t));
    t.DesiredTuple = code;
    int r = CardServices(GetFirstTuple, h, &t, nullptr);
    for (int i = 0; r == CS_SUCCESS && i < nth; i++)
        r = CardServices(GetNextTuple, h, &t, nullptr);
    if (r)
        return r;
    t.TupleData = buf;
    t.TupleDataMax = sizeof(buf);
    r = CardServices(GetTupleData, h, &t, nullptr);
    if (r)
        return r;
    return CardServices(ParseTuple, h, &t, p);
}

void card_irq(int irq, void* dev, trap_frame* regs)
{
    card_irqs = card_irqs + 1;
    (void)port_in(*(unsigned long*)dev + 7); // the status read acknowledges
}

const char* text_of(proc_entry* e)
{
    static char page[512];
    char* start = nullptr;
    int eof = 0;
    memset(page, 0, sizeof page);
    if (!e || !e->read_proc)
        return "";
    int n = e->read_proc(page, &start, 0, 256, &eof, e->data);
    if (n < 0)
        return "";
    page[n] = 0;
    return page;
}

proc_entry* child(proc_entry* dir, const char* name)
{
    for (proc_entry* e = dir ? dir->subdir : nullptr; e; e = e->next)
        if (!strcmp(e->name, name))
            return e;
    return nullptr;
}

const u8 kAtaWalk[] = {0x01, 0x18, 0x20, 0x15, 0x21, 0x22, 0x22, 0x1A, 0x1B, 0x1B, 0x1B, 0x1B};

} // namespace

KTEST(pccard_sockets_in_proc)
{
    if (!in_run())
        return;
    KEXPECT_EQ(sockets, 2);
    KEXPECT_TRUE(proc_pccard != nullptr);
    proc_entry* s0 = child(proc_pccard, "00");
    KEXPECT_TRUE(s0 && child(proc_pccard, "01"));
    KEXPECT_STREQ(text_of(child(s0, "info")), "type:     Intel i82365sl B step\npsock:    0\n");
    KEXPECT_STREQ(text_of(child(child(proc_pccard, "01"), "info")), "type:     Intel i82365sl B step\npsock:    1\n");
    const char* exca = text_of(child(s0, "exca"));
    KEXPECT_EQ(strlen(exca), 4ul * 48);
    KEXPECT_TRUE(!strncmp(exca, "83 ", 3)); // identification first
    int lines = 0;
    for (const char* p = exca; *p; p++)
        lines += *p == '\n';
    KEXPECT_EQ(lines, 4);
    // The interrupt scan learned the board's wiring: indexes 3, 5, 9, 10,
    // 11 and 15 reach GPIO interrupts 59 to 64, and the status changes
    // come in on index 15's.
    KEXPECT_EQ(pcic_irq_table[3], 59u);
    KEXPECT_EQ(pcic_irq_table[15], 64u);
    KEXPECT_EQ(pcic_irq_table[4], 0u);
    KEXPECT_EQ(pcic_reg(0x05) >> 4, 15);
    KEXPECT_TRUE(irq_action_table[64] && !strcmp(irq_action_table[64]->name, "i82365"));
}

KTEST(pccard_ata_card_at_boot)
{
    if (!in_run())
        return;
    nevents = 0;
    // Detected, and powered for driver services' master client.
    KEXPECT_EQ(pcic_reg(0x01) & 0x0C, 0x0C);
    KEXPECT_EQ(pcic_reg(0x02) & 0x10, 0x10);
    card_client* h = attach("ktest_cs", INFO_IO_CLIENT);
    KEXPECT_TRUE(h != nullptr);
    if (!h)
        return;
    declare_resources(h);
    KEXPECT_TRUE(wait_for(CS_EVENT_CARD_INSERTION, 300));
    // Powered at 5 V with the outputs on, out of reset, ready.
    KEXPECT_EQ(pcic_reg(0x02) & 0x90, 0x90);
    KEXPECT_EQ(pcic_reg(0x03) & 0x40, 0x40);
    cs_status st = {0, 0, 0};
    KEXPECT_EQ(CardServices(GetStatus, h, &st, nullptr), CS_SUCCESS);
    KEXPECT_EQ(st.CardState & (CS_EVENT_CARD_DETECT | CS_EVENT_READY_CHANGE), 0xC0u);

    u8 codes[32];
    int n = walk(h, codes, 32);
    KEXPECT_EQ(n, (int)sizeof(kAtaWalk));
    KEXPECT_TRUE(n == (int)sizeof(kAtaWalk) && !memcmp(codes, kAtaWalk, sizeof(kAtaWalk)));
    u32 count = 0;
    KEXPECT_EQ(CardServices(ValidateCIS, h, &count, nullptr), CS_SUCCESS);
    KEXPECT_EQ(count, 12u);

    static cs_cis_parse p;
    KEXPECT_EQ(read_tuple(h, CISTPL_DEVICE, &p), CS_SUCCESS);
    KEXPECT_EQ(p.device.ndev, 1);
    KEXPECT_EQ(p.device.dev[0].type, 0xD);
    KEXPECT_EQ(p.device.dev[0].speed, 250u);
    KEXPECT_EQ(p.device.dev[0].size, 2048u);
    KEXPECT_EQ(read_tuple(h, CISTPL_MANFID, &p), CS_SUCCESS);
    KEXPECT_EQ(p.manfid.manf, 0x0151);
    KEXPECT_EQ(p.manfid.card, 0x0001);
    KEXPECT_EQ(read_tuple(h, CISTPL_VERS_1, &p), CS_SUCCESS);
    KEXPECT_EQ(p.version_1.ns, 3);
    KEXPECT_STREQ(p.version_1.str + p.version_1.ofs[0], "QUELT");
    KEXPECT_STREQ(p.version_1.str + p.version_1.ofs[1], "ATA FLASH CARD");
    KEXPECT_STREQ(p.version_1.str + p.version_1.ofs[2], "QAF1");
    KEXPECT_EQ(read_tuple(h, CISTPL_FUNCID, &p), CS_SUCCESS);
    KEXPECT_EQ(p.funcid.func, 4);
    KEXPECT_EQ(read_tuple(h, CISTPL_CONFIG, &p), CS_SUCCESS);
    KEXPECT_EQ(p.config.base, 0x200u);
    KEXPECT_EQ(p.config.last_idx, 3);
    KEXPECT_EQ(p.config.rmask[0], 0x0Fu);
    KEXPECT_EQ(read_tuple(h, CISTPL_CFTABLE_ENTRY, &p, 1), CS_SUCCESS);
    KEXPECT_EQ(p.cftable_entry.index, 1);
    KEXPECT_EQ(p.cftable_entry.vcc.present, 1);
    KEXPECT_EQ(p.cftable_entry.vcc.param[0], 500000u);
    KEXPECT_EQ(p.cftable_entry.io.nwin, 1);
    KEXPECT_EQ(p.cftable_entry.io.win[0].len, 16u);
    KEXPECT_EQ(p.cftable_entry.irq.IRQInfo1, 0x30u);
    KEXPECT_EQ(p.cftable_entry.irq.IRQInfo2, 0xFFFFu);
    KEXPECT_EQ(read_tuple(h, CISTPL_CFTABLE_ENTRY, &p, 2), CS_SUCCESS);
    KEXPECT_EQ(p.cftable_entry.io.nwin, 2);
    KEXPECT_EQ(p.cftable_entry.io.win[0].base, 0x1F0u);
    KEXPECT_EQ(p.cftable_entry.io.win[0].len, 8u);
    KEXPECT_EQ(p.cftable_entry.io.win[1].base, 0x3F6u);
    KEXPECT_EQ(p.cftable_entry.io.win[1].len, 2u);

    // The walk's cost, from the card and from the read cache.
    card_socket* s = socket_table[0];
    unsigned long cold = ktest_best_of([&] {
        s->cis_used = 0;
        (void)walk(h, codes, 32);
    });
    unsigned long warm = ktest_best_of([&] { (void)walk(h, codes, 32); });
    printk("pccard: a walk of the ATA card's %d tuples: %lu instructions from the card, %lu from the cache\n", n,
           cold, warm);

    // Configuration index 1: 16 ports anywhere, an interrupt, the I/O interface.
    cs_io_req io = {0, 16, IO_DATA_PATH_WIDTH_AUTO, 0, 0, 0, 4};
    KEXPECT_EQ(CardServices(RequestIO, h, &io, nullptr), CS_SUCCESS);
    static unsigned long base;
    base = io.BasePort1;
    KEXPECT_EQ(base & 0xF, 0ul);
    KEXPECT_TRUE(base >= 0x100 && base < 0x500);
    cs_irq_req irq = {IRQ_TYPE_EXCLUSIVE | IRQ_HANDLE_PRESENT, 0, IRQ_INFO2_VALID, 0xFFFF, card_irq, &base};
    KEXPECT_EQ(CardServices(RequestIRQ, h, &irq, nullptr), CS_SUCCESS);
    KEXPECT_TRUE(irq.AssignedIRQ >= 59 && irq.AssignedIRQ <= 64);
    cs_config_req conf;
    memset(&conf, 0, sizeof(conf));
    conf.Attributes = CONF_ENABLE_IRQ;
    conf.Vcc = 33;
    conf.IntType = INT_MEMORY_AND_IO;
    conf.ConfigBase = 0x200;
    conf.Present = PRESENT_OPTION | PRESENT_STATUS | PRESENT_PIN_REPLACE | PRESENT_COPY;
    conf.ConfigIndex = 1;
    KEXPECT_EQ(CardServices(RequestConfiguration, h, &conf, nullptr), CS_BAD_VCC); // a 5 V socket
    conf.Vcc = 50;
    KEXPECT_EQ(CardServices(RequestConfiguration, h, &conf, nullptr), CS_SUCCESS);
    // The option register sits at the card's byte address 0x200: it reads
    // back the index and the level-interrupt bit.
    cs_conf_reg reg = {0, CS_READ, CISREG_COR, 0};
    KEXPECT_EQ(CardServices(AccessConfigurationRegister, h, &reg, nullptr), CS_SUCCESS);
    KEXPECT_EQ(reg.Value, 0x41u);
    KEXPECT_EQ(pcic_reg(0x03) & 0x2F, 0x20 | 3); // I/O card, interrupt index 3
    // IDENTIFY through the window; the card's interrupt arrives.
    KEXPECT_EQ(port_in(base + 7) & 0xC0, 0x40);
    card_irqs = 0;
    port_out(0xA0, base + 6);
    port_out(0xEC, base + 7);
    for (int i = 0; i < 50 && !card_irqs; i++)
        (void)ktest_next_tick();
    KEXPECT_TRUE(card_irqs >= 1);
    KEXPECT_EQ(port_in(base + 7) & 0x08, 0x08);
    static u16 id[256];
    for (u16& w : id)
        w = port_in16(base);
    KEXPECT_EQ((u32)id[60] | (u32)id[61] << 16, 16384u); // the 8 MB image

    cs_config_info info;
    memset(&info, 0, sizeof(info));
    KEXPECT_EQ(CardServices(GetConfigurationInfo, h, &info, nullptr), CS_SUCCESS);
    KEXPECT_EQ(info.Attributes & 0x100, 0x100u);
    KEXPECT_EQ(info.AssignedIRQ, irq.AssignedIRQ);
    KEXPECT_EQ(info.BasePort1, base);

    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_IN_USE);
    KEXPECT_EQ(CardServices(ReleaseConfiguration, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(pcic_reg(0x03) & 0x20, 0);
    KEXPECT_EQ(CardServices(ReleaseIO, h, &io, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(ReleaseIRQ, h, &irq, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}

KTEST(pccard_card_control_events_in_order)
{
    if (!in_run())
        return;
    card_client* h = attach("ktest_master", INFO_MASTER_CLIENT);
    KEXPECT_TRUE(h != nullptr);
    if (!h)
        return;
    declare_resources(h);
    ticks(100);
    nevents = 0;
    KEXPECT_EQ(CardServices(ResetCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(ResetCard, h, nullptr, nullptr), CS_IN_USE);
    KEXPECT_TRUE(wait_for(CS_EVENT_RESET_COMPLETE, 200));
    u32 reset[] = {CS_EVENT_RESET_REQUEST, CS_EVENT_RESET_PHYSICAL, CS_EVENT_CARD_RESET, CS_EVENT_RESET_COMPLETE};
    KEXPECT_EQ(nevents, 4);
    KEXPECT_TRUE(!memcmp(events, reset, sizeof(reset)));

    nevents = 0;
    KEXPECT_EQ(CardServices(SuspendCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(SuspendCard, h, nullptr, nullptr), CS_IN_USE);
    KEXPECT_EQ(pcic_reg(0x02) & 0x10, 0); // powered down
    KEXPECT_EQ(CardServices(ResumeCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_TRUE(wait_for(CS_EVENT_PM_RESUME, 300));
    KEXPECT_EQ(nevents, 2);
    KEXPECT_EQ(events[0], (u32)CS_EVENT_PM_SUSPEND);
    KEXPECT_EQ(events[1], (u32)CS_EVENT_PM_RESUME);

    nevents = 0;
    KEXPECT_EQ(CardServices(EjectCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(nevents, 2);
    KEXPECT_EQ(events[0], (u32)CS_EVENT_EJECTION_REQUEST);
    KEXPECT_EQ(events[1], (u32)CS_EVENT_CARD_REMOVAL);
    cs_status st = {0, 0, 0};
    KEXPECT_EQ(CardServices(GetStatus, h, &st, nullptr), CS_NO_CARD);
    KEXPECT_EQ(st.CardState & CS_EVENT_CARD_DETECT, (u32)CS_EVENT_CARD_DETECT); // still in the slot
    ticks(5);
    KEXPECT_EQ(CardServices(InsertCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_TRUE(wait_for(CS_EVENT_CARD_INSERTION, 300));
    KEXPECT_EQ(CardServices(InsertCard, h, nullptr, nullptr), CS_IN_USE);

    // Another client answers the requests with a code: the reset does not
    // happen and the caller gets reset complete with that code in its info
    // word; the ejection is refused with it and the card stays.
    cs_bind_req bind = {0, 0, "ktest_refuser"};
    KEXPECT_EQ(CardServices(BindDevice, &bind, nullptr, nullptr), CS_SUCCESS);
    cs_client_reg reg;
    memset(&reg, 0, sizeof(reg));
    reg.dev_info = "ktest_refuser";
    reg.EventMask = CS_EVENT_RESET_REQUEST | CS_EVENT_EJECTION_REQUEST;
    reg.event_handler = refuser;
    card_client* r = nullptr;
    KEXPECT_EQ(CardServices(RegisterClient, &r, &reg, nullptr), CS_SUCCESS);
    refuse = CS_BUSY;
    nevents = 0;
    KEXPECT_EQ(CardServices(ResetCard, h, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0], (u32)CS_EVENT_RESET_COMPLETE);
    KEXPECT_EQ(h->event_callback_args.info, (u32)CS_BUSY);
    ticks(20);
    KEXPECT_EQ(nevents, 1); // no reset pulse, no card reset event
    KEXPECT_EQ(CardServices(EjectCard, h, nullptr, nullptr), CS_BUSY);
    cs_status st2 = {0, 0, 0};
    KEXPECT_EQ(CardServices(GetStatus, h, &st2, nullptr), CS_SUCCESS); // still present
    KEXPECT_EQ(pcic_reg(0x02) & 0x10, 0x10);                          // and powered
    refuse = 0;
    KEXPECT_EQ(CardServices(DeregisterClient, r, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}

// Scripted ("ktest=pccard_swap"): the card is pulled out and another put in
// 10 ms later, within the shutdown delay: removal, then insertion.
KTEST(pccard_swap_within_the_shutdown_delay)
{
    if (!strstr(saved_boot_line, "ktest=pccard_swap"))
        return;
    card_client* h = attach("ktest_swap", INFO_MASTER_CLIENT);
    KEXPECT_TRUE(h && wait_for(CS_EVENT_CARD_INSERTION, 300));
    if (!h)
        return;
    declare_resources(h);
    nevents = 0;
    KEXPECT_TRUE(wait_for(CS_EVENT_CARD_REMOVAL, 1500));
    KEXPECT_TRUE(wait_for(CS_EVENT_CARD_INSERTION, 300));
    KEXPECT_EQ(nevents, 2);
    KEXPECT_EQ(events[0], (u32)CS_EVENT_CARD_REMOVAL);
    KEXPECT_EQ(events[1], (u32)CS_EVENT_CARD_INSERTION);
    u8 codes[32];
    KEXPECT_EQ(walk(h, codes, 32), (int)sizeof(kAtaWalk));
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}

KTEST(pccard_services_refuse_bad_handles_and_arguments)
{
    if (!in_run())
        return;
    card_client* h = attach("ktest_bad", 0);
    KEXPECT_TRUE(h != nullptr);
    if (!h)
        return;
    declare_resources(h);
    ticks(100);
    card_client fake;
    memset(&fake, 0, sizeof(fake));
    fake.client_magic = 0x1234;
    cs_status st = {0, 0, 0};
    KEXPECT_EQ(CardServices(GetStatus, nullptr, &st, nullptr), CS_BAD_HANDLE);
    KEXPECT_EQ(CardServices(GetStatus, &fake, &st, nullptr), CS_BAD_HANDLE);
    fake.client_magic = CLIENT_MAGIC;
    fake.Socket = 7; // no such socket
    KEXPECT_EQ(CardServices(GetStatus, &fake, &st, nullptr), CS_BAD_HANDLE);
    KEXPECT_EQ(CardServices(GetStatus, h, nullptr, nullptr), CS_BAD_ARGS);
    KEXPECT_EQ(CardServices(67, h, nullptr, nullptr), CS_UNSUPPORTED_FUNCTION);
    KEXPECT_EQ(CardServices(-1, h, nullptr, nullptr), CS_UNSUPPORTED_FUNCTION);
    KEXPECT_EQ(CardServices(RegisterMTD, h, nullptr, nullptr), CS_UNSUPPORTED_FUNCTION);
    cs_bind_req bind = {9, 0, "x"};
    KEXPECT_EQ(CardServices(BindDevice, &bind, nullptr, nullptr), CS_BAD_SOCKET);
    cs_client_reg reg;
    memset(&reg, 0, sizeof(reg));
    reg.dev_info = "nobody bound this";
    card_client* none = nullptr;
    KEXPECT_EQ(CardServices(RegisterClient, &none, &reg, nullptr), CS_OUT_OF_RESOURCE);
    KEXPECT_EQ(CardServices(RegisterClient, &none, nullptr, nullptr), CS_BAD_ARGS);
    cs_io_req io = {0, 8, 0, 0, 0, 0, 3};
    KEXPECT_EQ(CardServices(ReleaseIO, h, &io, nullptr), CS_BAD_HANDLE); // holds none
    cs_conf_reg cr = {0, CS_READ, 0, 0};
    KEXPECT_EQ(CardServices(AccessConfigurationRegister, h, &cr, nullptr), CS_CONFIGURATION_LOCKED);
    io.Attributes1 = IO_SHARED;
    KEXPECT_EQ(CardServices(RequestIO, h, &io, nullptr), CS_BAD_ATTRIBUTE);
    KEXPECT_EQ(CardServices(RequestIO, h, nullptr, nullptr), CS_UNSUPPORTED_MODE);
    cs_adjust adj;
    memset(&adj, 0, sizeof(adj));
    adj.Action = ADD_MANAGED_RESOURCE;
    adj.Resource = RES_IRQ;
    adj.resource.irq.IRQ = 72;
    KEXPECT_EQ(CardServices(AdjustResourceInfo, h, &adj, nullptr), CS_BAD_IRQ);
    adj.Resource = RES_IO_RANGE;
    adj.resource.io.BasePort = 0xFFF0;
    adj.resource.io.NumPorts = 0x20;
    KEXPECT_EQ(CardServices(AdjustResourceInfo, h, &adj, nullptr), CS_BAD_SIZE);
    adj.Resource = 9;
    KEXPECT_EQ(CardServices(AdjustResourceInfo, h, &adj, nullptr), CS_UNSUPPORTED_FUNCTION);

    // Windows: a fifth is refused, a misaligned base too, page 1 does not exist.
    card_window* w[4] = {};
    for (int i = 0; i < 4; i++) {
        cs_win_req wr = {WIN_ENABLE | WIN_MEMORY_TYPE_AM, 0, 0, 300};
        card_client* hv = h;
        KEXPECT_EQ(CardServices(RequestWindow, &hv, &wr, nullptr), CS_SUCCESS);
        w[i] = (card_window*)hv;
    }
    cs_win_req wr = {WIN_ENABLE, 0, 0, 0};
    card_client* hv = h;
    KEXPECT_EQ(CardServices(RequestWindow, &hv, &wr, nullptr), CS_OUT_OF_RESOURCE);
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_IN_USE);
    cs_memreq page = {0x1000, 1};
    KEXPECT_EQ(CardServices(MapMemPage, w[0], &page, nullptr), CS_BAD_PAGE);
    // Window 1 reads the card's attribute memory: the first tuple.
    cs_win_req got = {0, 0, 0, 0};
    card_window* it = w[0];
    KEXPECT_EQ(CardServices(GetNextWindow, &it, &got, nullptr), CS_SUCCESS);
    KEXPECT_TRUE(it == w[1]);
    KEXPECT_EQ(got.Size, 0x1000u);
    KEXPECT_EQ(*(volatile u8*)(mips_iomem_base + got.Base), 0x01);
    for (card_window* x : w)
        KEXPECT_EQ(CardServices(ReleaseWindow, x, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(ReleaseWindow, w[0], nullptr, nullptr), CS_BAD_HANDLE);
    hv = h; // a failed request leaves the variable unspecified
    wr.Attributes = WIN_STRICT_ALIGN;
    wr.Base = 0x1000;
    wr.Size = 0x2000;
    KEXPECT_EQ(CardServices(RequestWindow, &hv, &wr, nullptr), CS_BAD_BASE);

    // The client walk ends, across the sockets, at "No more items".
    cs_client_req q = {0, 0};
    card_client* cl = nullptr;
    KEXPECT_EQ(CardServices(GetFirstClient, &cl, &q, nullptr), CS_SUCCESS);
    int walked = 1;
    while (walked < 50 && CardServices(GetNextClient, &cl, &q, nullptr) == CS_SUCCESS)
        walked++;
    KEXPECT_TRUE(walked >= 1 && walked < 50);
    q.Socket = 9;
    KEXPECT_EQ(CardServices(GetFirstClient, &cl, &q, nullptr), CS_BAD_SOCKET);

    unsigned long pos = ktest_log_end();
    cs_error_info e = {RequestIO, CS_BAD_HANDLE};
    KEXPECT_EQ(CardServices(ReportError, h, &e, nullptr), CS_SUCCESS);
    e = {GetFirstWindow, 0x13};
    KEXPECT_EQ(CardServices(ReportError, nullptr, &e, nullptr), CS_SUCCESS);
    e = {ParseTuple, CS_UNSUPPORTED_FUNCTION};
    KEXPECT_EQ(CardServices(ReportError, nullptr, &e, nullptr), CS_SUCCESS);
    static char log[512];
    ktest_log_since(pos, log, sizeof(log));
    KEXPECT_STREQ(log, "<5>ktest_bad: RequestIO: Bad handle\n<5>Unknown service number: Unknown error code 0x13\n"
                       "<5>ParseTuple: Usupported function\n");
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}

// Scripted in the run: the card is pulled out while this case walks its
// CIS and reads its drive through the I/O window, and a new one comes in.
KTEST(pccard_hotplug_mid_walk_and_io)
{
    if (!in_run() || !strstr(saved_boot_line, "pccard_hotplug"))
        return;
    nevents = 0;
    card_client* h = attach("ktest_hot", INFO_IO_CLIENT);
    KEXPECT_TRUE(h != nullptr);
    if (!h)
        return;
    declare_resources(h);
    KEXPECT_TRUE(wait_for(CS_EVENT_CARD_INSERTION, 300));
    cs_io_req io = {0, 16, IO_DATA_PATH_WIDTH_AUTO, 0, 0, 0, 4};
    KEXPECT_EQ(CardServices(RequestIO, h, &io, nullptr), CS_SUCCESS);
    cs_config_req conf;
    memset(&conf, 0, sizeof(conf));
    conf.Vcc = 50;
    conf.IntType = INT_MEMORY_AND_IO;
    conf.ConfigBase = 0x200;
    conf.Present = PRESENT_OPTION;
    conf.ConfigIndex = 1;
    // Walk, configure, read and release without pause until the removal
    // comes (at most 30 s), so that it lands inside one of them.
    u8 codes[32];
    int walks = 0, bad_walks = 0, configs = 0, floated = 0;
    unsigned long until = jiffies + 3000;
    while (!saw(CS_EVENT_CARD_REMOVAL) && (long)(jiffies - until) < 0) {
        if (walk(h, codes, 32) != (int)sizeof(kAtaWalk))
            bad_walks++;
        walks++;
        if (CardServices(RequestConfiguration, h, &conf, nullptr) != CS_SUCCESS)
            continue;
        configs++;
        if (port_in(io.BasePort1 + 7) == 0xFF)
            floated++;
        (void)CardServices(ReleaseConfiguration, h, nullptr, nullptr);
    }
    KEXPECT_TRUE(saw(CS_EVENT_CARD_REMOVAL));
    printk("pccard: %d walks before the removal, %d cut short, %d configurations, %d status reads floated\n", walks,
           bad_walks, configs, floated);
    // The client is stale now: services on its socket say so, the release
    // services only clear its flags, and it goes away.
    u8 one[4];
    KEXPECT_TRUE(walk(h, one, 4) == -CS_NO_CARD);
    KEXPECT_EQ(port_in(io.BasePort1 + 7), 0xFF);
    KEXPECT_TRUE(bad_walks + floated >= 1); // it came in the middle of a walk or of configured I/O
    // The loop released every configuration it took, the stale one too.
    KEXPECT_EQ(CardServices(ReleaseConfiguration, h, nullptr, nullptr), CS_BAD_HANDLE);
    KEXPECT_EQ(CardServices(ReleaseIO, h, &io, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
    // A new client finds the new card.
    ticks(20);
    nevents = 0;
    h = attach("ktest_hot2", INFO_IO_CLIENT);
    KEXPECT_TRUE(h && wait_for(CS_EVENT_CARD_INSERTION, 500));
    if (!h)
        return;
    KEXPECT_EQ(walk(h, codes, 32), (int)sizeof(kAtaWalk));
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}

// With a card that never raises its ready line ("ktest=pccard_busy", the
// emulator's ata=FILE,busy): the ready wait gives up after 30 checks with
// its message, no insertion is sent, and the socket is left present.
KTEST(pccard_busy_card_times_out)
{
    if (!strstr(saved_boot_line, "ktest=pccard_busy"))
        return;
    nevents = 0;
    unsigned long pos = ktest_log_end();
    card_client* h = attach("ktest_busy", INFO_IO_CLIENT);
    KEXPECT_TRUE(h != nullptr);
    if (!h)
        return;
    ticks(5 + 40 + 10 + 30 * 10 + 50);
    KEXPECT_TRUE(!saw(CS_EVENT_CARD_INSERTION));
    static char log[256];
    ktest_log_since(pos, log, sizeof(log));
    KEXPECT_TRUE(strstr(log, "cs: socket 0 timed out during reset\n") != nullptr);
    cs_status st = {0, 0, 0};
    KEXPECT_EQ(CardServices(GetStatus, h, &st, nullptr), CS_SUCCESS);
    KEXPECT_EQ(st.CardState & (CS_EVENT_READY_CHANGE | 0x4), 0u); // not ready, set-up no longer pending
    KEXPECT_EQ(CardServices(DeregisterClient, h, nullptr, nullptr), CS_SUCCESS);
}
