// Bulk-memory services with the emulator's ATA card in slot 0 (the boot
// word "ktest=pccard_", no kcardd): the card's region list from its own
// card information, then a replacement CIS describing a flash, a skipped
// and an SRAM device with their JEDEC and geometry tuples; a bulk-memory
// driver of the test's own bound to one region, read and write requests
// forwarded to it (with busy answers, retries and the time-out), erase
// queues with bad offsets and sizes, results mapped to entry states and
// an erase waiting on its timer; the drivers' helper entry (Vpp, ready
// mask, windows). The card's own CIS comes back at the end.
#include <ktest.h>
#include <pccard_test_client.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/pccard.h>
#include <tamro/string.h>

#include <tamro/ds.h>

namespace {

bool in_run()
{
    return strstr(saved_boot_line, "ktest=pccard") != nullptr;
}

void ticks(int n)
{
    for (int i = 0; i < n; i++)
        (void)ktest_next_tick();
}

// The bulk-memory driver: what it was asked, and how it answers.
struct {
    int calls;
    cs_mtd_request last;
    int answer;        // result of the next calls
    int busy;          // this many calls answer "busy" first
    u32 wait, timeout; // the busy answer's wait kind and time
} mtd;

int mtd_handler(u32 event, int, cs_event_args* args)
{
    if (event != CS_EVENT_MTD_REQUEST)
        return 0;
    mtd.calls++;
    auto* req = (cs_mtd_request*)args->mtdrequest;
    mtd.last = *req;
    if (mtd.busy) {
        mtd.busy--;
        req->Status = mtd.wait;
        req->Timeout = mtd.timeout;
        return CS_BUSY;
    }
    if (mtd.answer == CS_SUCCESS && (req->Function & MTD_REQ_ACTION) == MTD_REQ_READ && args->buffer)
        for (u32 i = 0; i < req->TransferLength; i++)
            ((u8*)args->buffer)[i] = (u8)(req->SrcCardOffset + i);
    return mtd.answer;
}

// The erase queue's owner: the completions it was told of.
volatile int completions;
u32 completed_info;
int owner_handler(u32 event, int, cs_event_args* args)
{
    if (event == CS_EVENT_ERASE_COMPLETE) {
        completions = completions + 1;
        completed_info = args->info;
    }
    return 0;
}

card_client* attach(const char* name, u32 attributes, cs_event_handler_t handler)
{
    return pccard_test_client(name, attributes, CS_EVENT_CARD_INSERTION | CS_EVENT_CARD_REMOVAL, handler);
}

// Three common-memory devices (flash 128 KB at 0, a null device of 64 KB,
// SRAM 64 KB at 0x30000), their JEDEC codes and geometry (the flash: 2-byte
// bus, 32 KB erase blocks, two blocks a partition), and one 8 KB EEPROM in
// attribute memory.
const u8 memory_card_cis[] = {
    0x01, 0x07, 0x73, 0x04, 0x00, 0x0B, 0x63, 0x0B, 0xFF,                // device
    0x18, 0x06, 0x89, 0xAA, 0x00, 0x00, 0x1F, 0x2B,                      // JEDEC
    0x1E, 0x12, 0x02, 0x10, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01, 0x01,    // geometry
    0x01, 0x01, 0x01, 0x02, 0x0A, 0x01, 0x01, 0x01, 0x01,                //
    0x17, 0x03, 0x43, 0x02, 0xFF,                                        // device, attribute
    0x15, 0x08, 0x04, 0x01, 'T', 'E', 'S', 'T', 0x00, 0xFF,              // version 1
    0xFF,
};

} // namespace

KTEST(pccard_bulk_memory_regions_requests_and_erases)
{
    if (!in_run() || !ds_sockets || !ds_sockets[0].handle) {
        printk("ktest: no card run: skipped\n");
        return;
    }
    card_client* master = ds_sockets[0].handle;
    KEXPECT_TRUE(master->Attributes & INFO_MASTER_CLIENT);

    // The ATA card: one device of 2 KB at 250 ns with its JEDEC pair.
    card_region* list = nullptr;
    cs_build_region_list(master, 0, &list);
    KEXPECT_TRUE(list != nullptr);
    if (list) {
        KEXPECT_EQ(list->info.CardOffset, 0u);
        KEXPECT_EQ(list->info.RegionSize, 2048u);
        KEXPECT_EQ(list->info.AccessSpeed, 250u);
        KEXPECT_EQ(list->info.JedecMfr, 0xDF);
        KEXPECT_EQ(list->info.JedecInfo, 0x01);
        KEXPECT_EQ(list->info.BlockSize, 1u);
        KEXPECT_TRUE(list->info.next == nullptr);
    }
    cs_free_region_list(&list);
    cs_build_region_list(master, 1, &list);
    KEXPECT_TRUE(list == nullptr); // no attribute-memory device tuple

    static cs_cis_replace fake;
    fake.Length = sizeof(memory_card_cis);
    memcpy(fake.Data, memory_card_cis, sizeof(memory_card_cis));
    KEXPECT_EQ(CardServices(ReplaceCIS, master, &fake, nullptr), CS_SUCCESS);

    // The master client builds the lists; they run backwards.
    cs_region_info r;
    memset(&r, 0, sizeof(r));
    KEXPECT_EQ(CardServices(GetFirstRegion, master, &r, nullptr), CS_SUCCESS);
    KEXPECT_EQ(r.CardOffset, 0x30000u);
    KEXPECT_EQ(r.RegionSize, 0x10000u);
    KEXPECT_EQ(r.JedecMfr, 0x1F);
    KEXPECT_EQ(r.BlockSize, 2u * 512u);
    KEXPECT_EQ(CardServices(GetNextRegion, master, &r, nullptr), CS_SUCCESS);
    KEXPECT_EQ(r.CardOffset, 0u);
    KEXPECT_EQ(r.RegionSize, 0x20000u);
    KEXPECT_EQ(r.AccessSpeed, 150u);
    KEXPECT_EQ(r.JedecMfr, 0x89);
    KEXPECT_EQ(r.JedecInfo, 0xAA);
    KEXPECT_EQ(r.BlockSize, 0x10000u);
    KEXPECT_EQ(r.PartMultiple, 0x20000u);
    KEXPECT_EQ(CardServices(GetNextRegion, master, &r, nullptr), CS_NO_MORE_ITEMS);
    r.Attributes = REGION_TYPE_AM;
    KEXPECT_EQ(CardServices(GetFirstRegion, master, &r, nullptr), CS_SUCCESS);
    KEXPECT_EQ(r.Attributes, (u32)REGION_TYPE_AM);
    KEXPECT_EQ(r.RegionSize, 0x2000u);
    KEXPECT_EQ(r.BlockSize, 1u);
    // A walk position the caller made up is not followed.
    r.next = (card_region*)0x80001000;
    KEXPECT_EQ(CardServices(GetNextRegion, master, &r, nullptr), CS_BAD_ARGS);

    card_client* drv = attach("test_mtd", INFO_MTD_CLIENT | INFO_CARD_SHARE, mtd_handler);
    card_client* owner = attach("test_mem", INFO_IO_CLIENT | INFO_CARD_SHARE, owner_handler);
    KEXPECT_TRUE(drv && owner);
    if (!drv || !owner)
        goto restore;
    {
        // A bulk-memory driver sees only the regions bound to its name.
        memset(&r, 0, sizeof(r));
        KEXPECT_EQ(CardServices(GetFirstRegion, drv, &r, nullptr), CS_NO_MORE_ITEMS);
        cs_mtd_bind bind = {0, 0, 0, "test_mtd"};
        KEXPECT_EQ(CardServices(BindMTD, &bind, nullptr, nullptr), CS_SUCCESS);
        cs_mtd_bind skipped = {0, 0, 0x20000, "test_mtd"}, far = {5, 0, 0, "test_mtd"};
        KEXPECT_EQ(CardServices(BindMTD, &skipped, nullptr, nullptr), CS_BAD_OFFSET);
        KEXPECT_EQ(CardServices(BindMTD, &far, nullptr, nullptr), CS_BAD_SOCKET);
        KEXPECT_EQ(CardServices(GetFirstRegion, drv, &r, nullptr), CS_SUCCESS);
        KEXPECT_EQ(r.CardOffset, 0u);
        KEXPECT_EQ(CardServices(GetNextRegion, drv, &r, nullptr), CS_NO_MORE_ITEMS);

        // Registration is not reachable by number; the region must carry
        // the driver's name and no driver yet.
        cs_mtd_reg reg = {0, 0x30000, 7};
        KEXPECT_EQ(CardServices(RegisterMTD, drv, &reg, nullptr), CS_UNSUPPORTED_FUNCTION);
        KEXPECT_EQ(pcmcia_register_mtd(drv, &reg), CS_BAD_OFFSET);
        reg = {0, 0, 0x77};
        KEXPECT_EQ(pcmcia_register_mtd(drv, &reg), CS_SUCCESS);
        KEXPECT_EQ(pcmcia_register_mtd(drv, &reg), CS_BAD_OFFSET);
        KEXPECT_EQ(CardServices(BindMTD, &bind, nullptr, nullptr), CS_BAD_OFFSET);
        KEXPECT_EQ(drv->mtd_count, 1u);

        // Memory handles: only a region with a driver opens.
        void* hv = owner;
        cs_open_mem open = {0, 0x30000};
        KEXPECT_EQ(CardServices(OpenMemory, &hv, &open, nullptr), CS_BAD_OFFSET);
        hv = owner;
        open.Offset = 0;
        KEXPECT_EQ(CardServices(OpenMemory, &hv, &open, nullptr), CS_SUCCESS);
        card_region* mem = (card_region*)hv;
        KEXPECT_EQ(CardServices(CloseMemory, mem, nullptr, nullptr), CS_SUCCESS);
        KEXPECT_EQ(CardServices(CopyMemory, mem, nullptr, nullptr), CS_UNSUPPORTED_FUNCTION);
        KEXPECT_EQ(CardServices(CloseMemory, owner, nullptr, nullptr), CS_BAD_HANDLE);

        // Requests: bounds checked before the driver hears of them.
        u8 buf[16];
        cs_mem_op op = {MEM_OP_BUFFER_KERNEL, 0x20000 - 8, 16};
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_BAD_SIZE);
        op.Offset = 0x20000;
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_BAD_OFFSET);
        op = {MEM_OP_BUFFER_KERNEL, 0xFFFFFFF0u, 0x20};
        KEXPECT_EQ(CardServices(WriteMemory, mem, &op, buf), CS_BAD_OFFSET);
        op = {MEM_OP_BUFFER_KERNEL, 0x100, 0xFFFFFFFFu};
        KEXPECT_EQ(CardServices(WriteMemory, mem, &op, buf), CS_BAD_SIZE);
        KEXPECT_EQ(mtd.calls, 0);
        op = {MEM_OP_BUFFER_KERNEL, 0x100, 16};
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_SUCCESS);
        KEXPECT_EQ(mtd.last.SrcCardOffset, 0x100u);
        KEXPECT_EQ(mtd.last.TransferLength, 16u);
        KEXPECT_EQ(mtd.last.Function, (u32)(MTD_REQ_READ | MTD_REQ_KERNEL));
        KEXPECT_EQ(mtd.last.MediaID, 0x77u);
        KEXPECT_EQ(buf[0], 0x00);
        KEXPECT_EQ(buf[15], 0x0F);
        op.Attributes = 0;
        KEXPECT_EQ(CardServices(WriteMemory, mem, &op, buf), CS_SUCCESS);
        KEXPECT_EQ(mtd.last.DestCardOffset, 0x100u);
        KEXPECT_EQ(mtd.last.Function, (u32)MTD_REQ_WRITE);

        // Busy twice for a time, then done: the retries carry 0x20.
        mtd.calls = 0;
        mtd.busy = 2;
        mtd.wait = MTD_WAITTIMER;
        mtd.timeout = 10;
        op.Attributes = MEM_OP_BUFFER_KERNEL;
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_SUCCESS);
        KEXPECT_EQ(mtd.calls, 3);
        KEXPECT_TRUE(mtd.last.Function & MTD_REQ_TIMEOUT);
        // Busy for ever: the request gives up.
        mtd.calls = 0;
        mtd.busy = 1000;
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_GENERAL_FAILURE);
        KEXPECT_EQ(mtd.calls, 20);
        mtd.busy = 0;

        // Erases.
        static cs_erase_entry e[4];
        card_region fake_region;
        memset(&fake_region, 0, sizeof(fake_region));
        e[0] = {mem, ERASE_QUEUED, 0x10000, 0, nullptr};
        e[1] = {mem, ERASE_QUEUED, 0x10000, 0x8000, nullptr};
        e[2] = {mem, ERASE_QUEUED, 0x30000, 0, nullptr};
        e[3] = {&fake_region, ERASE_QUEUED, 0x10000, 0, nullptr};
        cs_eraseq_hdr hdr = {4, e};
        hv = owner;
        KEXPECT_EQ(CardServices(RegisterEraseQueue, &hv, &hdr, nullptr), CS_SUCCESS);
        cs_erase_queue* q = (cs_erase_queue*)hv;
        mtd.calls = 0;
        mtd.busy = 1;
        mtd.wait = MTD_WAITREQ; // until another request completes
        KEXPECT_EQ(CardServices(CheckEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
        KEXPECT_EQ(e[0].State, 0x01);
        KEXPECT_EQ(e[1].State, ERASE_BAD_OFFSET);
        KEXPECT_EQ(e[2].State, ERASE_BAD_SIZE);
        KEXPECT_EQ(e[3].State, ERASE_BAD_SOCKET);
        KEXPECT_EQ(mtd.calls, 1);
        KEXPECT_EQ(mtd.last.DestCardOffset, 0u);
        KEXPECT_EQ(mtd.last.TransferLength, 0x10000u);
        KEXPECT_EQ(mtd.last.Function, (u32)MTD_REQ_ERASE);
        KEXPECT_EQ(CardServices(DeregisterEraseQueue, q, nullptr, nullptr), CS_BUSY);
        // The next request to the driver retries the waiting erase.
        completions = 0;
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_SUCCESS);
        KEXPECT_EQ(e[0].State, ERASE_PASSED);
        KEXPECT_EQ(completions, 1);
        KEXPECT_EQ(completed_info, (u32)(unsigned long)&e[0]);

        // The driver's answers as entry states.
        const struct {
            int answer;
            u8 state;
        } results[] = {{CS_SUCCESS, ERASE_PASSED},   {CS_WRITE_PROTECTED, ERASE_MEDIA_WRPROT},
                       {CS_BAD_OFFSET, ERASE_BAD_OFFSET}, {CS_BAD_SIZE, ERASE_BAD_SIZE},
                       {CS_NO_CARD, ERASE_BAD_SOCKET}, {CS_GENERAL_FAILURE, ERASE_FAILED}};
        for (const auto& c : results) {
            e[0].State = ERASE_QUEUED;
            mtd.answer = c.answer;
            KEXPECT_EQ(CardServices(CheckEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
            KEXPECT_EQ(e[0].State, c.state);
        }
        mtd.answer = CS_SUCCESS;

        // Busy until the socket is ready: the erase waits on its timer
        // (30 ms) and is retried with 0x20.
        e[0].State = ERASE_QUEUED;
        mtd.busy = 1;
        mtd.wait = MTD_WAITRDY;
        mtd.timeout = 30;
        completions = 0;
        KEXPECT_EQ(CardServices(CheckEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
        KEXPECT_EQ(e[0].State, 0x01);
        for (int i = 0; i < 20 && !completions; i++)
            ticks(1);
        KEXPECT_EQ(completions, 1);
        KEXPECT_EQ(e[0].State, ERASE_PASSED);
        KEXPECT_TRUE(mtd.last.Function & MTD_REQ_TIMEOUT);
        KEXPECT_EQ(CardServices(DeregisterEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
        KEXPECT_EQ(CardServices(DeregisterEraseQueue, q, nullptr, nullptr), CS_BAD_HANDLE);

        // The drivers' helper entry.
        cs_mtd_vpp vpp = {50, 120};
        KEXPECT_EQ(MTDHelperEntry(MTDSetVpp, drv, &vpp), CS_BAD_VPP);
        vpp = {33, 33}; // the socket gives 0, 5 and 12 V
        KEXPECT_EQ(MTDHelperEntry(MTDSetVpp, drv, &vpp), CS_BAD_VPP);
        vpp = {120, 120};
        KEXPECT_EQ(MTDHelperEntry(MTDSetVpp, drv, &vpp), CS_SUCCESS);
        KEXPECT_EQ(socket_table[0]->socket.Vpp, 120);
        vpp = {0, 0};
        KEXPECT_EQ(MTDHelperEntry(MTDSetVpp, drv, &vpp), CS_SUCCESS);
        cs_mtd_rdy rdy = {CS_EVENT_READY_CHANGE};
        KEXPECT_EQ(MTDHelperEntry(MTDRDYMask, drv, &rdy), CS_SUCCESS);
        KEXPECT_TRUE(socket_table[0]->socket.csc_mask & SS_READY);
        rdy.Mask = 0;
        KEXPECT_EQ(MTDHelperEntry(MTDRDYMask, drv, &rdy), CS_SUCCESS);
        KEXPECT_TRUE(!(socket_table[0]->socket.csc_mask & SS_READY));
        KEXPECT_EQ(MTDHelperEntry(9, drv, &rdy), CS_UNSUPPORTED_FUNCTION);
        hv = drv;
        cs_win_req wreq = {WIN_MEMORY_TYPE_AM | WIN_ENABLE, 0, 0, 0};
        KEXPECT_EQ(MTDHelperEntry(MTDRequestWindow, &hv, &wreq), CS_SUCCESS);
        card_window* win = (card_window*)hv;
        cs_mtd_mod_win mod = {WIN_MEMORY_TYPE_AM | WIN_USE_WAIT, 0, 0x1000};
        KEXPECT_EQ(MTDHelperEntry(MTDModifyWindow, win, &mod), CS_SUCCESS);
        KEXPECT_EQ(win->ctl.flags, 0x63);
        KEXPECT_EQ(win->ctl.card_start, 0x1000u);
        KEXPECT_EQ(MTDHelperEntry(MTDReleaseWindow, win, nullptr), CS_SUCCESS);

        // The driver goes: its region has none, and opens no more.
        KEXPECT_EQ(CardServices(DeregisterClient, drv, nullptr, nullptr), CS_SUCCESS);
        hv = owner;
        KEXPECT_EQ(CardServices(OpenMemory, &hv, &open, nullptr), CS_BAD_OFFSET);
        KEXPECT_EQ(CardServices(ReadMemory, mem, &op, buf), CS_GENERAL_FAILURE);
        KEXPECT_EQ(CardServices(DeregisterClient, owner, nullptr, nullptr), CS_SUCCESS);
    }
restore:
    // A replacement past the limit drops the one in place: the card's own
    // CIS again.
    fake.Length = CIS_REPLACE_MAX + 1;
    KEXPECT_EQ(CardServices(ReplaceCIS, master, &fake, nullptr), CS_BAD_SIZE);
    u32 count = 0;
    KEXPECT_EQ(CardServices(ValidateCIS, master, &count, nullptr), CS_SUCCESS);
    KEXPECT_EQ(count, 12u);
}
