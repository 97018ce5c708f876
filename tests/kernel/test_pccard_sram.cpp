// The emulator's SRAM card in slot 0 (boot word "ktest=pccard_sram", no
// kcardd): its region from its own card information, and a bulk-memory
// driver of the test's own serving it through a 4 KB common-memory window
// of the helper entry: writes and reads across a page boundary, an erase
// (filled with 0xFF). After the power-off check_sram_card.py reads what
// reached the card's file.
#include <ktest.h>
#include <pccard_test_client.h>
#include <tamro/board.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/pccard.h>
#include <tamro/string.h>

#include <tamro/ds.h>

namespace {

bool in_run()
{
    return strstr(saved_boot_line, "ktest=pccard_sram") != nullptr;
}

// The driver: one window, moved to the page each byte is on.
struct {
    card_window* win;
    unsigned long virt;
    u32 size, page;
    int requests;
} sram;

// The page is the offset rounded down by a mask, so sram.size must be a power of two: with 0x1000,
// offset 0x2005 gives page 0x2000 and byte 5 of the window. The returned pointer holds only until
// a call for another page moves the window. A failed mapping leaves sram.page as it was, so the
// next call for that page tries again.
u8* card_byte(u32 offset)
{
    u32 page = offset & ~(sram.size - 1);
    if (page != sram.page) {
        cs_memreq m = {page, 0};
        if (CardServices(MapMemPage, sram.win, &m, nullptr) != CS_SUCCESS)
            return nullptr;
        sram.page = page;
    }
    return (u8*)(sram.virt + (offset & (sram.size - 1)));
}

int sram_mtd(u32 event, int, cs_event_args* args)
{
    if (event != CS_EVENT_MTD_REQUEST)
        return 0;
    // Counted before the checks below, so refused requests are in the printed total too.
    sram.requests++;
    auto* req = (cs_mtd_request*)args->mtdrequest;
    u8* buf = (u8*)args->buffer;
    // An erase is let through without the kernel flag because it writes a constant and never
    // touches buf.
    if (!(req->Function & MTD_REQ_KERNEL) && (req->Function & MTD_REQ_ACTION) != MTD_REQ_ERASE)
        return CS_BAD_ARGS; // this one serves kernel buffers only
    // Going byte by byte through card_byte() lets a request cross pages without being split. A
    // failure midway returns at once, and the bytes already moved stay moved.
    for (u32 i = 0; i < req->TransferLength; i++) {
        switch (req->Function & MTD_REQ_ACTION) {
        case MTD_REQ_READ: {
            u8* p = card_byte(req->SrcCardOffset + i);
            if (!p)
                return CS_GENERAL_FAILURE;
            buf[i] = *p;
            break;
        }
        case MTD_REQ_WRITE:
        case MTD_REQ_ERASE: {
            u8* p = card_byte(req->DestCardOffset + i);
            if (!p)
                return CS_GENERAL_FAILURE;
            *p = (req->Function & MTD_REQ_ACTION) == MTD_REQ_ERASE ? 0xFF : buf[i];
            break;
        }
        default:
            return CS_BAD_ARGS;
        }
    }
    return CS_SUCCESS;
}

volatile int erased;
int owner(u32 event, int, cs_event_args*)
{
    if (event == CS_EVENT_ERASE_COMPLETE)
        erased = erased + 1;
    return 0;
}

card_client* attach(const char* name, u32 attributes, cs_event_handler_t handler)
{
    return pccard_test_client(name, attributes, CS_EVENT_CARD_INSERTION | CS_EVENT_CARD_REMOVAL, handler);
}

// Neighbouring bytes differ by 7 modulo 256: 3, 10, 17 and so on, with i = 36 giving 255 and i =
// 37 wrapping to 6.
u8 pattern(u32 i)
{
    return (u8)(i * 7 + 3);
}

} // namespace

KTEST(pccard_sram_card_through_a_bulk_memory_driver)
{
    if (!in_run())
        return;
    card_client* master = ds_sockets[0].handle;
    // Gives the socket at most 500 ticks to report the card, since the region calls below need its
    // card information.
    for (int i = 0; i < 500 && !(socket_table[0]->state & SOCKET_PRESENT); i++)
        (void)ktest_next_tick();
    KEXPECT_TRUE(socket_table[0]->state & SOCKET_PRESENT);
    cs_region_info r;
    memset(&r, 0, sizeof(r));
    KEXPECT_EQ(CardServices(GetFirstRegion, master, &r, nullptr), CS_SUCCESS);
    KEXPECT_EQ(r.CardOffset, 0u);
    KEXPECT_EQ(r.RegionSize, 65536u);
    KEXPECT_EQ(r.AccessSpeed, 250u);
    KEXPECT_EQ(r.BlockSize, 1u);
    KEXPECT_EQ(CardServices(GetNextRegion, master, &r, nullptr), CS_NO_MORE_ITEMS);

    // The name must match the one the driver attaches with below: pcmcia_register_mtd() accepts
    // only a region bound to the caller's name.
    cs_mtd_bind bind = {0, 0, 0, "sram_mtd"};
    KEXPECT_EQ(CardServices(BindMTD, &bind, nullptr, nullptr), CS_SUCCESS);
    card_client* drv = attach("sram_mtd", INFO_MTD_CLIENT | INFO_CARD_SHARE, sram_mtd);
    card_client* user = attach("sram_user", INFO_IO_CLIENT | INFO_CARD_SHARE, owner);
    KEXPECT_TRUE(drv && user);
    if (!drv || !user)
        return;
    cs_mtd_reg reg = {0, 0, 1};
    KEXPECT_EQ(pcmcia_register_mtd(drv, &reg), CS_SUCCESS);
    // hv goes in as the client and comes back as the new window; OpenMemory and RegisterEraseQueue
    // below use it the same way.
    void* hv = drv;
    cs_win_req w = {WIN_ENABLE, 0, 0, 0}; // common memory, 8-bit, one page
    KEXPECT_EQ(MTDHelperEntry(MTDRequestWindow, &hv, &w), CS_SUCCESS);
    sram.win = (card_window*)hv;
    sram.virt = mips_iomem_base + (w.Base & 0x3FFFFFF);
    sram.size = w.Size;
    // No page start has its low bits set, so this value matches none and the first card_byte()
    // call has to map. Zero would pass for page 0 being mapped already.
    sram.page = ~0u;

    hv = user;
    cs_open_mem open = {0, 0};
    KEXPECT_EQ(CardServices(OpenMemory, &hv, &open, nullptr), CS_SUCCESS);
    card_region* mem = (card_region*)hv;
    static u8 out[512], in[512];
    for (u32 i = 0; i < sizeof(out); i++)
        out[i] = pattern(i);
    // 512 bytes from 0x1F00 end at 0x20FF: the first 256 lie in page 0x1000, the rest in page
    // 0x2000, so the window moves at i = 256.
    cs_mem_op op = {MEM_OP_BUFFER_KERNEL, 0x1F00, sizeof(out)}; // across the page at 0x2000
    KEXPECT_EQ(CardServices(WriteMemory, mem, &op, out), CS_SUCCESS);
    KEXPECT_EQ(CardServices(ReadMemory, mem, &op, in), CS_SUCCESS);
    KEXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
    // Without the kernel attribute the request reaches sram_mtd() without MTD_REQ_KERNEL and is
    // turned down before a byte is copied.
    op.Attributes = 0;
    KEXPECT_EQ(CardServices(ReadMemory, mem, &op, in), CS_BAD_ARGS); // a user buffer: not served here

    static cs_erase_entry e[1];
    // Size comes before offset: 0x1000 bytes at 0x3000.
    e[0] = {mem, ERASE_QUEUED, 0x1000, 0x3000, nullptr};
    cs_eraseq_hdr hdr = {1, e};
    hv = user;
    KEXPECT_EQ(CardServices(RegisterEraseQueue, &hv, &hdr, nullptr), CS_SUCCESS);
    cs_erase_queue* q = (cs_erase_queue*)hv;
    KEXPECT_EQ(CardServices(CheckEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
    // sram_mtd() never answers busy, so the erase is finished and owner() told by the time
    // CheckEraseQueue returns; no ticks need to pass.
    KEXPECT_EQ(e[0].State, ERASE_PASSED);
    KEXPECT_EQ(erased, 1);
    // Starts one byte before the erased range, so in[1] is its first byte, at 0x3000.
    op = {MEM_OP_BUFFER_KERNEL, 0x2FFF, 2};
    KEXPECT_EQ(CardServices(ReadMemory, mem, &op, in), CS_SUCCESS);
    KEXPECT_EQ(in[1], 0xFF);
    KEXPECT_EQ(CardServices(DeregisterEraseQueue, q, nullptr, nullptr), CS_SUCCESS);
    printk("pccard: SRAM card served by a bulk-memory driver: %d requests\n", sram.requests);

    // The window goes back while its client still exists; sram.win must not be used after this.
    KEXPECT_EQ(MTDHelperEntry(MTDReleaseWindow, sram.win, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(DeregisterClient, drv, nullptr, nullptr), CS_SUCCESS);
    KEXPECT_EQ(CardServices(DeregisterClient, user, nullptr, nullptr), CS_SUCCESS);
}
