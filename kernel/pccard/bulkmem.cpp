// Bulk-memory services: the regions of a card's memory described by its
// card information, their binding to bulk-memory drivers, read, write and
// erase requests forwarded to those drivers as events (waiting while a
// driver is busy), and the small helper entry those drivers use for
// windows, Vpp and the ready interrupt.
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Works out a card's memory regions from its tuples, ties them to clients acting as drivers, and
// turns read, write and erase calls into CS_EVENT_MTD_REQUEST events for those clients. Reads and
// writes run in the caller, which sleeps and repeats while the driver answers CS_BUSY; an erase is
// tracked by a cs_erase_busy that waits on a ring, with or without a timer, and reports by
// CS_EVENT_ERASE_COMPLETE. The order of use is to build the lists, bind a driver name, let that
// driver register, then open the region. Both kinds of request travel through the driver's
// event_callback_args.
int pcmcia_request_window(card_client** handle, cs_win_req* req, card_window** wh);
int pcmcia_release_window(card_window* w);

namespace {

// Busy requests are retried at most this often; then the request has
// timed out.
constexpr int MTD_TRIES = 20;

// One buffer serves each read_tuple call and holds only the latest tuple, so a tuple must be
// parsed before the next one is read.
u8 tuple_buf[255];
// Three separate results, because cs_build_region_list needs the device, JEDEC and geometry data
// side by side.
cs_cis_parse parse_dev, parse_jedec, parse_geo;

bool region_ok(const card_region* r)
{
    return r && r->region_magic == REGION_MAGIC;
}

bool queue_ok(const cs_erase_queue* q)
{
    return q && q->eraseq_magic == ERASE_QUEUE_MAGIC;
}

// Finds, fetches and parses the first tuple of this code, stopping at the first step that fails.
// parse may be relied on only after CS_SUCCESS; cs_build_region_list treats a failure as the tuple
// being absent.
int read_tuple(card_client* h, u8 code, cs_cis_parse* parse)
{
    cs_tuple t;
    memset(&t, 0, sizeof(t));
    t.DesiredTuple = code;
    t.Attributes = 0;
    t.TupleData = tuple_buf;
    t.TupleDataMax = sizeof(tuple_buf);
    int ret = CardServices(GetFirstTuple, h, &t, nullptr);
    if (ret == CS_SUCCESS)
        ret = CardServices(GetTupleData, h, &t, nullptr);
    if (ret == CS_SUCCESS)
        ret = CardServices(ParseTuple, h, &t, parse);
    return ret;
}

card_region** list_of(card_socket* s, u32 attributes)
{
    return (attributes & REGION_TYPE_AM) ? &s->a_region : &s->c_region;
}

// Copies out the first region from list onwards that this client may see. An INFO_MTD_CLIENT sees
// only regions whose dev_info equals its own, as set by pcmcia_bind_mtd; other clients see them
// all. The copied info.next is the walk position for pcmcia_get_next_region.
int match_region(card_client* handle, card_region* list, cs_region_info* match)
{
    for (; list; list = list->info.next) {
        if (!(handle->Attributes & INFO_MTD_CLIENT) || strcmp(handle->dev_info, list->dev_info) == 0) {
            *match = list->info;
            return CS_SUCCESS;
        }
    }
    return CS_NO_MORE_ITEMS;
}

// Whether r is one of the socket's regions: a walk position comes from
// the caller and is only followed when it is.
bool socket_region(card_socket* s, const card_region* r)
{
    card_region* lists[2] = {s->c_region, s->a_region};
    for (card_region* p : lists)
        for (; p; p = p->info.next)
            if (p == r)
                return true;
    return false;
}

// Matches a region's exact start, not an address inside it: with a region at 0x100000, an offset
// of 0x100010 finds nothing.
card_region* find_region(card_region* list, u32 offset)
{
    for (; list; list = list->info.next)
        if (list->info.CardOffset == offset)
            return list;
    return nullptr;
}

int send_to(card_client* c, u32 event)
{
    if (!c || !cs_client_ok(c) || !c->event_handler)
        return CS_GENERAL_FAILURE;
    return c->event_handler(event, CS_EVENT_PRI_LOW, &c->event_callback_args);
}

// ---- the busy rings ----

void ring_init(cs_erase_busy* head)
{
    // A zeroed head has null links; linking it to itself makes it an empty ring that the other
    // ring code can walk.
    if (!head->next)
        head->next = head->prev = head;
}

void ring_remove(cs_erase_busy* b)
{
    // An entry linked to itself is on no ring, so removing it twice does no harm.
    if (b->next && b->next != b) {
        b->next->prev = b->prev;
        b->prev->next = b->next;
    }
    b->next = b->prev = b;
}

// Links b in just before the head, which is the tail, so erases are retried in the order they were
// parked.
void ring_insert(cs_erase_busy* head, cs_erase_busy* b)
{
    ring_init(head);
    b->next = head;
    b->prev = head->prev;
    head->prev->next = b;
    head->prev = b;
}

void retry_erase(cs_erase_busy* busy, u32 cause);

void retry_erase_list(cs_erase_busy* list, u32 cause)
{
    ring_init(list);
    if (list->next == list)
        return;
    cs_erase_busy tmp;
    {
        // Moves the whole ring onto the local head in one step. An erase that is still busy goes
        // back on a driver's or socket's ring, not on tmp, so each parked erase is tried once per
        // call and the loop ends.
        irq_guard off;
        tmp.next = list->next;
        tmp.prev = list->prev;
        tmp.next->prev = &tmp;
        tmp.prev->next = &tmp;
        list->next = list->prev = list;
    }
    // retry_erase unlinks its entry before anything else, so tmp.next moves on each time.
    while (tmp.next != &tmp)
        retry_erase(tmp.next, cause);
}

void erase_timeout(unsigned long arg)
{
    retry_erase((cs_erase_busy*)arg, MTD_REQ_TIMEOUT);
}

u8 erase_state_of(int ret)
{
    switch (ret) {
    case CS_SUCCESS: return ERASE_PASSED;
    case CS_WRITE_PROTECTED: return ERASE_MEDIA_WRPROT;
    case CS_BAD_OFFSET: return ERASE_BAD_OFFSET;
    case CS_BAD_SIZE: return ERASE_BAD_SIZE;
    case CS_NO_CARD: return ERASE_BAD_SOCKET;
    default: return ERASE_FAILED;
    }
}

// Ends an erase: stores the final state, tells the owner, frees busy and lets waiting work try the
// driver again. The caller must have unlinked busy already and must not touch it afterwards.
void complete_erase(cs_erase_busy* busy, u8 state)
{
    cs_erase_entry* erase = busy->erase;
    card_client* mtd = erase->Handle->mtd;
    // The state is stored before the event is sent, so the owner's handler reads the result and
    // not the in-progress value.
    erase->State = state;
    card_client* owner = busy->client;
    if (cs_client_ok(owner)) {
        owner->event_callback_args.info = (u32)(unsigned long)erase;
        (void)send_to(owner, CS_EVENT_ERASE_COMPLETE);
    }
    // The timer has to go before the memory does, since erase_timeout would be handed the freed
    // busy.
    del_timer(&busy->timeout);
    kfree(busy);
    // The driver may now have room, so sleepers in do_mtd_request and erases parked on its ring
    // get another turn.
    if (mtd && cs_client_ok(mtd)) {
        wake_up_interruptible(&mtd->mtd_req);
        retry_erase_list(&mtd->erase_busy, 0);
    }
}

// Sends one erase to the region's driver. It either parks busy again on CS_BUSY or finishes it
// through complete_erase. cause is 0 for a plain try and MTD_REQ_TIMEOUT when the erase's timer
// has run out.
void retry_erase(cs_erase_busy* busy, u32 cause)
{
    cs_erase_entry* erase = busy->erase;
    card_region* region = erase->Handle;
    {
        irq_guard off;
        ring_remove(busy);
    }
    card_client* mtd = region->mtd;
    if (!mtd || !cs_client_ok(mtd)) {
        complete_erase(busy, ERASE_FAILED);
        return;
    }
    cs_mtd_request req;
    memset(&req, 0, sizeof(req));
    // Entry offsets count from the region's start: Offset 0x20000 in a region at 0x100000 becomes
    // card address 0x120000.
    req.DestCardOffset = region->info.CardOffset + erase->Offset;
    req.TransferLength = erase->Size;
    req.Function = MTD_REQ_ERASE | cause;
    req.MediaID = region->MediaID;
    // req lives on this stack frame, so the driver may use the pointer only until send_to returns.
    mtd->event_callback_args.mtdrequest = &req;
    mtd->event_callback_args.buffer = nullptr;
    int ret = send_to(mtd, CS_EVENT_MTD_REQUEST);
    if (ret == CS_BUSY) {
        card_socket* s = cs_client_socket(mtd);
        irq_guard off;
        switch (req.Status) {
        case MTD_WAITREQ:
        case MTD_WAITPOWER:
            // No timer is set here: the erase waits until another request to this driver ends and
            // retry_erase_list walks this ring.
            ring_insert(&mtd->erase_busy, busy);
            break;
        case MTD_WAITRDY:
            ring_insert(&s->erase_busy, busy);
            // Timeout is in milliseconds and the timer counts ticks: with HZ at 100, 1500 ms gives
            // 150 ticks.
            mod_timer(&busy->timeout, jiffies + req.Timeout * HZ / 1000);
            break;
        default:
            // On its timer only; the socket's ring holds it so that a
            // removal can find it.
            ring_insert(&s->erase_busy, busy);
            mod_timer(&busy->timeout, jiffies + req.Timeout * HZ / 1000);
            break;
        }
        return;
    }
    complete_erase(busy, erase_state_of(ret));
}

// Checks one queued entry and starts it. Each refusal is reported only through the entry's State,
// as the function returns nothing.
void setup_erase_request(card_client* handle, cs_erase_entry* erase)
{
    card_region* region = erase->Handle;
    if (!region_ok(region)) {
        erase->State = ERASE_BAD_SOCKET;
        return;
    }
    // A block size of 0 counts as 1, which keeps the remainders below from dividing by zero.
    u32 block = region->info.BlockSize ? region->info.BlockSize : 1;
    u32 size = region->info.RegionSize;
    // This test comes first so that size - Offset below cannot wrap around.
    if (erase->Offset >= size || erase->Offset % block) {
        erase->State = ERASE_BAD_OFFSET;
        return;
    }
    // With size 0x40000, block 0x10000 and Offset 0x30000, only 0x10000 is left, so a Size of
    // 0x20000 gives ERASE_BAD_SIZE.
    if (erase->Size > size - erase->Offset || erase->Size % block) {
        erase->State = ERASE_BAD_SIZE;
        return;
    }
    cs_erase_busy* busy = (cs_erase_busy*)kmalloc(sizeof(cs_erase_busy), ALLOC_KERNEL);
    if (!busy) {
        erase->State = ERASE_FAILED;
        return;
    }
    memset(busy, 0, sizeof(*busy));
    erase->State = 1;
    busy->erase = erase;
    busy->client = handle;
    init_timer(&busy->timeout);
    busy->timeout.function = erase_timeout;
    busy->timeout.data = (unsigned long)busy;
    // Self-linked, so the ring_remove at the start of retry_erase finds nothing to unlink.
    busy->next = busy->prev = busy;
    retry_erase(busy, 0);
}

// Sends a read or write to the region's driver and sleeps between tries as the driver's Status
// asks. It can sleep, so it needs process context.
int do_mtd_request(card_region* region, cs_mtd_request* req, void* buf)
{
    card_client* mtd = region->mtd;
    if (!mtd || !cs_client_ok(mtd))
        return CS_GENERAL_FAILURE;
    int ret = CS_BUSY;
    int tries;
    for (tries = 0; tries < MTD_TRIES; tries++) {
        // Set again on every try, because other requests to the same driver use these fields while
        // this one sleeps.
        mtd->event_callback_args.mtdrequest = req;
        mtd->event_callback_args.buffer = buf;
        ret = send_to(mtd, CS_EVENT_MTD_REQUEST);
        if (ret != CS_BUSY)
            break;
        switch (req->Status) {
        case MTD_WAITREQ:
            (void)interruptible_sleep_on_timeout(&mtd->mtd_req, HZ);
            break;
        case MTD_WAITTIMER:
        case MTD_WAITRDY:
            (void)interruptible_sleep_on_timeout(&mtd->mtd_req, (long)(req->Timeout * HZ / 1000));
            // Tells the driver on the next try that the wait it asked for is over; the bit stays
            // set for later tries.
            req->Function |= MTD_REQ_TIMEOUT;
            break;
        case MTD_WAITPOWER:
            interruptible_sleep_on(&mtd->mtd_req);
            break;
        }
        if (signal_pending(current))
            printk("<5>cs: do_mtd_request interrupted!\n");
    }
    // A break leaves tries below MTD_TRIES even on the last round, so equality means that every
    // try was busy.
    if (tries == MTD_TRIES) {
        printk("<5>cs: MTD request timed out!\n");
        ret = CS_GENERAL_FAILURE;
    }
    // Whatever the result, this request has finished with the driver, so sleepers and parked
    // erases are given a turn.
    wake_up_interruptible(&mtd->mtd_req);
    retry_erase_list(&mtd->erase_busy, 0);
    return ret;
}

// Shared body of read and write: checks the range, turns the region offset into a card address and
// picks source or destination by direction.
int memory_op(card_region* mh, cs_mem_op* req, void* buf, bool write)
{
    if (!region_ok(mh))
        return CS_BAD_HANDLE;
    if (!req)
        return CS_BAD_ARGS;
    if (req->Offset >= mh->info.RegionSize)
        return CS_BAD_OFFSET;
    // Offset is below RegionSize here, so the subtraction cannot wrap: in a 0x1000 region, Offset
    // 0xF00 allows a Count of up to 0x100.
    if (req->Count > mh->info.RegionSize - req->Offset)
        return CS_BAD_SIZE;
    cs_mtd_request mtd;
    memset(&mtd, 0, sizeof(mtd));
    if (write)
        mtd.DestCardOffset = mh->info.CardOffset + req->Offset;
    else
        mtd.SrcCardOffset = mh->info.CardOffset + req->Offset;
    mtd.TransferLength = req->Count;
    mtd.Function = write ? MTD_REQ_WRITE : MTD_REQ_READ;
    if (req->Attributes & MEM_OP_BUFFER_KERNEL)
        mtd.Function |= MTD_REQ_KERNEL;
    mtd.MediaID = mh->MediaID;
    return do_mtd_request(mh, &mtd, buf);
}

int mtd_modify_window(card_window* win, cs_mtd_mod_win* req)
{
    if (!win || win->magic != WINDOW_MAGIC || !win->sock)
        return CS_BAD_HANDLE;
    if (!req)
        return CS_BAD_ARGS;
    // The flags are rebuilt from nothing, so wait or attribute bits from an earlier call do not
    // linger.
    win->ctl.flags = MAP_16BIT | MAP_ACTIVE;
    if (req->Attributes & WIN_USE_WAIT)
        win->ctl.flags |= MAP_USE_WAIT;
    if (req->Attributes & WIN_MEMORY_TYPE_AM)
        win->ctl.flags |= MAP_ATTRIB;
    win->ctl.speed = (u16)req->AccessSpeed;
    win->ctl.card_start = req->CardOffset;
    (void)ss_set_mem_map(win->sock, &win->ctl);
    return CS_SUCCESS;
}

int mtd_set_vpp(card_client* handle, cs_mtd_vpp* mod)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    // The socket state has a single Vpp field, so the two requested voltages must be equal.
    if (!mod || mod->Vpp1 != mod->Vpp2)
        return CS_BAD_VPP;
    card_socket* s = cs_client_socket(handle);
    // Changes are made on a copy and stored only once the socket has accepted them, so s->socket
    // keeps describing what was last set.
    ss_socket_state st = s->socket;
    st.Vpp = mod->Vpp1;
    if (ss_set_socket(s, &st) != 0)
        return CS_BAD_VPP;
    s->socket = st;
    return CS_SUCCESS;
}

int mtd_rdy_mask(card_client* handle, cs_mtd_rdy* mask)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!mask)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(handle);
    ss_socket_state st = s->socket;
    if (mask->Mask & CS_EVENT_READY_CHANGE)
        st.csc_mask |= SS_READY;
    else
        st.csc_mask &= ~SS_READY;
    if (ss_set_socket(s, &st) != 0)
        return CS_GENERAL_FAILURE;
    s->socket = st;
    return CS_SUCCESS;
}

} // namespace

// ---- regions ----

void cs_build_region_list(card_client* handle, int attr, card_region** list)
{
    *list = nullptr;
    // Without a device tuple the list stays empty. An earlier list is not freed here, so the
    // caller must have released it.
    if (read_tuple(handle, attr ? CISTPL_DEVICE_A : CISTPL_DEVICE, &parse_dev) != CS_SUCCESS)
        return;
    const cistpl_device& dev = parse_dev.device;
    // JEDEC ids and geometry are used only when their count equals the device count, since both
    // are indexed by the device number i.
    bool jedec = read_tuple(handle, attr ? CISTPL_JEDEC_A : CISTPL_JEDEC_C, &parse_jedec) == CS_SUCCESS &&
                 parse_jedec.jedec.nid == dev.ndev;
    bool geo = read_tuple(handle, attr ? CISTPL_DEVICE_GEO_A : CISTPL_DEVICE_GEO, &parse_geo) == CS_SUCCESS &&
               parse_geo.device_geo.ngeo == dev.ndev;
    u32 offset = 0;
    for (int i = 0; i < dev.ndev && i < CISTPL_MAX_DEVICES; i++) {
        // Entries without a type or size make no region, but their size still moves offset on.
        // Sizes 0x100000, 0x80000 (type 0) and 0x200000 give regions at 0 and 0x180000.
        if (dev.dev[i].type && dev.dev[i].size) {
            card_region* r = (card_region*)kmalloc(sizeof(card_region), ALLOC_KERNEL);
            if (!r)
                break;
            memset(r, 0, sizeof(*r));
            r->region_magic = REGION_MAGIC;
            r->info.Attributes = attr ? REGION_TYPE_AM : 0;
            r->info.CardOffset = offset;
            r->info.RegionSize = dev.dev[i].size;
            r->info.AccessSpeed = dev.dev[i].speed;
            if (jedec) {
                r->info.JedecMfr = parse_jedec.jedec.id[i].mfr;
                r->info.JedecInfo = parse_jedec.jedec.id[i].info;
            }
            if (geo) {
                const auto& g = parse_geo.device_geo.geo[i];
                // The factors multiply to an erase block: bus width 2, erase block 0x10000 and
                // interleave 1 give 0x20000, and a partition of 4 then gives a PartMultiple of
                // 0x80000.
                r->info.BlockSize = g.buswidth * g.erase_block * g.interleave;
                r->info.PartMultiple = r->info.BlockSize * g.partition;
            } else {
                r->info.BlockSize = r->info.PartMultiple = 1;
            }
            // Regions are pushed at the front, so the list runs from the highest card offset down.
            r->info.next = *list;
            *list = r;
        }
        offset += dev.dev[i].size;
    }
}

void cs_free_region_list(card_region** list)
{
    card_region* r = *list;
    *list = nullptr;
    while (r) {
        // The link is read before kfree, as the node cannot be read after it.
        card_region* n = r->info.next;
        r->region_magic = 0;
        kfree(r);
        r = n;
    }
}

void cs_free_regions(card_socket* s)
{
    // Erases still waiting on the socket's or its drivers' rings fail
    // before their regions go.
    ring_init(&s->erase_busy);
    while (s->erase_busy.next != &s->erase_busy) {
        cs_erase_busy* b = s->erase_busy.next;
        ring_remove(b);
        del_timer(&b->timeout);
        complete_erase(b, ERASE_FAILED);
    }
    for (card_client* c = s->clients; c; c = c->next) {
        ring_init(&c->erase_busy);
        while (c->erase_busy.next != &c->erase_busy) {
            cs_erase_busy* b = c->erase_busy.next;
            ring_remove(b);
            complete_erase(b, ERASE_FAILED);
        }
    }
    cs_free_region_list(&s->c_region);
    cs_free_region_list(&s->a_region);
    // With the flag cleared, the next master client to ask for a first region builds the lists
    // afresh.
    s->state &= ~SOCKET_REGION_INFO;
}

// Detaches a driver from its socket: its parked erases fail, then every region it served loses its
// mtd and can be bound again.
void cs_forget_mtd(card_client* handle)
{
    card_socket* s = cs_client_socket(handle);
    if (!s)
        return;
    ring_init(&handle->erase_busy);
    while (handle->erase_busy.next != &handle->erase_busy) {
        cs_erase_busy* b = handle->erase_busy.next;
        ring_remove(b);
        // Cleared first, so complete_erase finds no driver and does not start retrying the very
        // ring being emptied here.
        b->erase->Handle->mtd = nullptr;
        complete_erase(b, ERASE_FAILED);
    }
    card_region* lists[2] = {s->c_region, s->a_region};
    for (card_region* r : lists)
        for (; r; r = r->info.next)
            if (r->mtd == handle)
                r->mtd = nullptr;
}

int pcmcia_get_first_region(card_client* handle, cs_region_info* rgn)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!rgn)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(handle);
    // Only a master client triggers the build, once for both lists; others search whatever is
    // there.
    if ((handle->Attributes & INFO_MASTER_CLIENT) && !(s->state & SOCKET_REGION_INFO)) {
        cs_build_region_list(handle, 0, &s->c_region);
        cs_build_region_list(handle, 1, &s->a_region);
        s->state |= SOCKET_REGION_INFO;
    }
    return match_region(handle, *list_of(s, rgn->Attributes), rgn);
}

int pcmcia_get_next_region(card_client* handle, cs_region_info* rgn)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!rgn)
        return CS_BAD_ARGS;
    if (rgn->next && !socket_region(cs_client_socket(handle), rgn->next))
        return CS_BAD_ARGS;
    return match_region(handle, rgn->next, rgn);
}

// Records which driver name a region is meant for. The client with that dev_info can then find it
// through the region calls and claim it with pcmcia_register_mtd.
int pcmcia_bind_mtd(cs_mtd_bind* req)
{
    if (!req || req->Socket >= sockets || !socket_table[req->Socket])
        return CS_BAD_SOCKET;
    card_socket* s = socket_table[req->Socket];
    card_region* r = find_region(*list_of(s, req->Attributes), req->CardOffset);
    if (!r || r->mtd)
        return CS_BAD_OFFSET;
    strlcpy(r->dev_info, req->dev_info ? req->dev_info : "", sizeof(r->dev_info));
    return CS_SUCCESS;
}

int pcmcia_register_mtd(card_client* handle, cs_mtd_reg* reg)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!reg)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(handle);
    card_region* r = find_region(*list_of(s, reg->Attributes), reg->CardOffset);
    // A region takes one driver, and only the one whose name was bound to it.
    if (!r || r->mtd || strcmp(r->dev_info, handle->dev_info) != 0)
        return CS_BAD_OFFSET;
    r->info.Attributes = reg->Attributes;
    r->mtd = handle;
    r->MediaID = reg->MediaID;
    handle->mtd_count++;
    return CS_SUCCESS;
}

// The handle given out is the region itself, and nothing is counted or allocated, so
// pcmcia_close_memory has nothing to undo. A region without a registered driver cannot be opened.
int pcmcia_open_memory(card_client** handle, cs_open_mem* open, card_region** mh)
{
    if (!handle || !cs_client_ok(*handle))
        return CS_BAD_HANDLE;
    if (!open || !mh)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(*handle);
    card_region* r = find_region(*list_of(s, open->Attributes), open->Offset);
    if (!r || !r->mtd)
        return CS_BAD_OFFSET;
    *mh = r;
    return CS_SUCCESS;
}

int pcmcia_close_memory(card_region* mh)
{
    return region_ok(mh) ? CS_SUCCESS : CS_BAD_HANDLE;
}

int pcmcia_copy_memory(card_region* mh)
{
    return region_ok(mh) ? CS_UNSUPPORTED_FUNCTION : CS_BAD_HANDLE;
}

int pcmcia_read_memory(card_region* mh, cs_mem_op* req, void* buf)
{
    return memory_op(mh, req, buf, false);
}

int pcmcia_write_memory(card_region* mh, cs_mem_op* req, void* buf)
{
    return memory_op(mh, req, buf, true);
}

// ---- erase queues ----

int pcmcia_register_erase_queue(card_client** handle, cs_eraseq_hdr* header, cs_erase_queue** qh)
{
    if (!handle || !cs_client_ok(*handle))
        return CS_BAD_HANDLE;
    if (!header || !qh)
        return CS_BAD_ARGS;
    cs_erase_queue* q = (cs_erase_queue*)kmalloc(sizeof(cs_erase_queue), ALLOC_KERNEL);
    if (!q)
        return CS_OUT_OF_RESOURCE;
    q->eraseq_magic = ERASE_QUEUE_MAGIC;
    q->handle = *handle;
    q->count = header->QueueEntryCnt;
    // The queue points at the caller's own entry array, which must therefore outlive the queue.
    q->entry = header->QueueEntryArray;
    *qh = q;
    return CS_SUCCESS;
}

int pcmcia_deregister_erase_queue(cs_erase_queue* q)
{
    if (!queue_ok(q))
        return CS_BAD_HANDLE;
    // One running erase keeps the queue alive, because its cs_erase_busy still points into the
    // entries.
    for (u32 i = 0; i < q->count; i++)
        if (ERASE_IN_PROGRESS(q->entry[i].State))
            return CS_BUSY;
    q->eraseq_magic = 0;
    kfree(q);
    return CS_SUCCESS;
}

// Starts the entries marked ERASE_QUEUED and leaves the others alone, so it can be called
// repeatedly. CS_SUCCESS says nothing about single erases; their results are in each State.
int pcmcia_check_erase_queue(cs_erase_queue* q)
{
    if (!queue_ok(q))
        return CS_BAD_HANDLE;
    for (u32 i = 0; i < q->count; i++)
        if (q->entry[i].State == ERASE_QUEUED)
            setup_erase_request(q->handle, &q->entry[i]);
    return CS_SUCCESS;
}

// Here a1 is a client, a window or the address of a handle variable, depending on func, so a wrong
// pairing is not caught by the compiler.
extern "C" int MTDHelperEntry(int func, void* a1, void* a2)
{
    switch (func) {
    case MTDRequestWindow: {
        // The new window goes back through the handle variable, as
        // RequestWindow's does: the driver names it afterwards.
        if (!a1)
            return CS_BAD_HANDLE;
        card_window* w = nullptr;
        int ret = pcmcia_request_window((card_client**)a1, (cs_win_req*)a2, &w);
        if (ret == CS_SUCCESS)
            *(card_window**)a1 = w;
        return ret;
    }
    case MTDModifyWindow: return mtd_modify_window((card_window*)a1, (cs_mtd_mod_win*)a2);
    case MTDReleaseWindow: return pcmcia_release_window((card_window*)a1);
    case MTDSetVpp: return mtd_set_vpp((card_client*)a1, (cs_mtd_vpp*)a2);
    case MTDRDYMask: return mtd_rdy_mask((card_client*)a1, (cs_mtd_rdy*)a2);
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}
