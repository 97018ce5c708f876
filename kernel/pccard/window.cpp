// Memory windows into card memory, the card status, and card control:
// reset, suspend, resume, eject and insert.
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/resource.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Hands out a socket's memory windows and reports or changes the state of its card for a client.
// pcmcia_request_window claims host memory through rsrc_find_mem and programs the socket; the
// modify and map calls then change the window's ctl record and write it out with ss_set_mem_map,
// until pcmcia_release_window undoes both. SOCKET_WIN_REQ marks a slot as taken and CLIENT_WIN_REQ
// marks who took it. Reset, suspend and eject send events to the clients before they touch the
// socket.
void cs_start_reset(card_socket* s);
int cs_suspend_socket(card_socket* s);

// The magic number is set on request and zeroed on release or failure, so a pointer to a released
// window is refused until its slot is used again.
static bool window_ok(card_window* w)
{
    return w && w->magic == WINDOW_MAGIC && w->sock && cs_client_ok(w->handle);
}

// Base and Size are both input and output: a zero Size becomes the socket's map_size, and a zero
// Base lets the resource manager choose the place, which is written back.
int pcmcia_request_window(card_client** handle, cs_win_req* req, card_window** wh)
{
    if (!handle || !cs_client_ok(*handle))
        return CS_BAD_HANDLE;
    card_client* c = *handle;
    card_socket* s = cs_client_socket(c);
    if (!(s->state & SOCKET_PRESENT))
        return CS_NO_CARD;
    if (!req || !wh)
        return CS_BAD_ARGS;
    if (req->Attributes & (WIN_PAGED | WIN_SHARED))
        return CS_BAD_ATTRIBUTE;
    if (req->Size == 0)
        req->Size = s->cap.map_size;
    if (!s->cap.map_size)
        return CS_BAD_SIZE;
    unsigned long align = ((s->cap.features & SS_CAP_MEM_ALIGN) || (req->Attributes & WIN_STRICT_ALIGN))
                              ? req->Size
                              : s->cap.map_size;
    // The mask takes map_size to be a power of two. With 0x1000, a Size of 0x1800 leaves 0x800 and
    // is refused.
    if (req->Size & (s->cap.map_size - 1))
        return CS_BAD_SIZE;
    if (align && (req->Base & (align - 1)))
        return CS_BAD_BASE;
    int n;
    for (n = 0; n < MAX_WIN; n++)
        if (!(s->state & SOCKET_WIN_REQ(n)))
            break;
    if (n == MAX_WIN)
        return CS_OUT_OF_RESOURCE;
    card_window* w = &s->win[n];
    w->magic = WINDOW_MAGIC;
    w->index = (u16)n;
    w->handle = c;
    w->sock = s;
    w->base = req->Base;
    w->size = req->Size;
    unsigned long base = req->Base;
    // Without page registers the socket is given only low memory, whether or not the client asked
    // for it.
    int low = (req->Attributes & WIN_MAP_BELOW_1MB) || !(s->cap.features & SS_CAP_PAGE_REGS);
    // A nonzero base is passed with alignment 0, which makes the search try that exact address and
    // no other.
    if (rsrc_find_mem(&base, w->size, base ? 0 : align, low, c->dev_info) != 0) {
        w->magic = 0;
        return CS_IN_USE;
    }
    w->base = (u32)base;
    req->Base = (u32)base;
    c->state |= CLIENT_WIN_REQ(n);
    // Map numbers are one above the window index, so map 0 is not used for a requested window.
    w->ctl.map = (u8)(n + 1);
    w->ctl.flags = 0;
    if (req->Attributes & WIN_MEMORY_TYPE_AM)
        w->ctl.flags |= MAP_ATTRIB;
    if (req->Attributes & WIN_ENABLE)
        w->ctl.flags |= MAP_ACTIVE;
    if (req->Attributes & WIN_DATA_WIDTH_16)
        w->ctl.flags |= MAP_16BIT;
    if (req->Attributes & WIN_USE_WAIT)
        w->ctl.flags |= MAP_USE_WAIT;
    w->ctl.speed = (u16)req->AccessSpeed;
    w->ctl.sys_start = w->base;
    // The stop address is inclusive: 0x1000 bytes at 0xD0000 end at 0xD0FFF.
    w->ctl.sys_stop = w->base + w->size - 1;
    w->ctl.card_start = 0;
    // If the socket refuses the map, the memory claim, the client's bit and the magic number are
    // all taken back. The socket's bit needs no undoing, as it is set only after this call
    // succeeds.
    if (ss_set_mem_map(s, &w->ctl) != 0) {
        __release_region(&iomem_resource, w->base, w->size);
        c->state &= ~CLIENT_WIN_REQ(n);
        w->magic = 0;
        return CS_BAD_ARGS;
    }
    s->state |= SOCKET_WIN_REQ(n);
    *wh = w;
    return CS_SUCCESS;
}

int pcmcia_release_window(card_window* w)
{
    // The client's bit is checked as well, so that a slot its client does not hold is not
    // released.
    if (!window_ok(w) || !(w->handle->state & CLIENT_WIN_REQ(w->index)))
        return CS_BAD_HANDLE;
    card_socket* s = w->sock;
    // The map is switched off before the host range is given back, so the socket is told to stop
    // answering there before someone else can claim it.
    w->ctl.flags &= ~MAP_ACTIVE;
    (void)ss_set_mem_map(s, &w->ctl);
    s->state &= ~SOCKET_WIN_REQ(w->index);
    __release_region(&iomem_resource, w->base, w->size);
    w->handle->state &= ~CLIENT_WIN_REQ(w->index);
    w->magic = 0;
    return CS_SUCCESS;
}

int pcmcia_modify_window(card_window* w, cs_modwin* req)
{
    if (!window_ok(w))
        return CS_BAD_HANDLE;
    if (!req)
        return CS_BAD_ARGS;
    // Memory type and enable follow the request each time, whereas the width and wait bits below
    // are only added. Base and size stay as they were requested.
    w->ctl.flags &= ~(MAP_ATTRIB | MAP_ACTIVE);
    if (req->Attributes & WIN_MEMORY_TYPE_AM)
        w->ctl.flags |= MAP_ATTRIB;
    if (req->Attributes & WIN_ENABLE)
        w->ctl.flags |= MAP_ACTIVE;
    if (req->Attributes & WIN_DATA_WIDTH_16)
        w->ctl.flags |= MAP_16BIT;
    if (req->Attributes & WIN_USE_WAIT)
        w->ctl.flags |= MAP_USE_WAIT;
    w->ctl.speed = (u16)req->AccessSpeed;
    (void)ss_set_mem_map(w->sock, &w->ctl);
    return CS_SUCCESS;
}

int pcmcia_map_mem_page(card_window* w, cs_memreq* req)
{
    if (!window_ok(w))
        return CS_BAD_HANDLE;
    if (!req)
        return CS_BAD_ARGS;
    // A window has a single page here, so only page 0 can be mapped; WIN_PAGED is refused at
    // request time.
    if (req->Page != 0)
        return CS_BAD_PAGE;
    // Kept so that ctl goes on describing the mapping in force if the socket refuses the new
    // offset.
    u32 old = w->ctl.card_start;
    w->ctl.card_start = req->CardOffset;
    if (ss_set_mem_map(w->sock, &w->ctl) != 0) {
        w->ctl.card_start = old;
        return CS_BAD_OFFSET;
    }
    return CS_SUCCESS;
}

int pcmcia_get_mem_page(card_window* w, cs_memreq* req)
{
    if (!window_ok(w))
        return CS_BAD_HANDLE;
    if (!req)
        return CS_BAD_ARGS;
    req->Page = 0;
    req->CardOffset = w->ctl.card_start;
    return CS_SUCCESS;
}

// Looks for the first taken slot from start upwards. *out is written only when one is found, and a
// null req asks for the window alone.
static int window_from(card_socket* s, int start, card_window** out, cs_win_req* req)
{
    if (!(s->state & SOCKET_PRESENT))
        return CS_NO_CARD;
    for (int n = start; n < MAX_WIN; n++) {
        if (!(s->state & SOCKET_WIN_REQ(n)))
            continue;
        card_window* w = &s->win[n];
        *out = w;
        // The request is rebuilt from the ctl record, so it shows later modifications and not what
        // was first asked for.
        if (req) {
            req->Base = w->ctl.sys_start;
            req->Size = w->ctl.sys_stop - w->ctl.sys_start + 1;
            req->AccessSpeed = w->ctl.speed;
            req->Attributes = 0;
            if (w->ctl.flags & MAP_ATTRIB)
                req->Attributes |= WIN_MEMORY_TYPE_AM;
            if (w->ctl.flags & MAP_ACTIVE)
                req->Attributes |= WIN_ENABLE;
            if (w->ctl.flags & MAP_16BIT)
                req->Attributes |= WIN_DATA_WIDTH_16;
            if (w->ctl.flags & MAP_USE_WAIT)
                req->Attributes |= WIN_USE_WAIT;
        }
        return CS_SUCCESS;
    }
    return CS_NO_MORE_ITEMS;
}

int pcmcia_get_first_window(card_client** handle, cs_win_req* req)
{
    if (!handle || !cs_client_ok(*handle))
        return CS_BAD_HANDLE;
    card_window* w = nullptr;
    int ret = window_from(cs_client_socket(*handle), 0, &w, req);
    // The caller's variable held the client and now holds the window, ready to be passed to
    // pcmcia_get_next_window. A caller that still needs the client must keep its own copy.
    if (ret == CS_SUCCESS)
        *(card_window**)handle = w;
    return ret;
}

int pcmcia_get_next_window(card_window** win, cs_win_req* req)
{
    if (!win || !window_ok(*win))
        return CS_BAD_HANDLE;
    card_window* w = *win;
    // Starts one slot further on, so gaps left by released windows are skipped. At the end *win
    // keeps the last window and CS_NO_MORE_ITEMS is returned.
    return window_from(w->sock, w->index + 1, win, req);
}

// Combines the socket's signals with the card's own registers. The detect, voltage and suspend
// bits are filled in before the check for a present card, so they are valid even with CS_NO_CARD.
int pcmcia_get_status(card_client* handle, cs_status* status)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    if (!status)
        return CS_BAD_ARGS;
    card_socket* s = cs_client_socket(handle);
    u32 val = 0;
    (void)ss_get_status(s, &val);
    status->SocketState = 0;
    status->CardState = 0;
    if (val & SS_DETECT)
        status->CardState |= CS_EVENT_CARD_DETECT;
    if (val & SS_CARDBUS)
        status->CardState |= CS_EVENT_CB_DETECT;
    if (val & SS_3VCARD)
        status->CardState |= CS_EVENT_3VCARD;
    if (val & SS_XVCARD)
        status->CardState |= CS_EVENT_XVCARD;
    if (s->state & SOCKET_SUSPEND)
        status->CardState |= CS_EVENT_PM_SUSPEND;
    if (!(s->state & SOCKET_PRESENT))
        return CS_NO_CARD;
    if (s->state & SOCKET_SETUP_PENDING)
        status->CardState |= 0x4;
    u8 fn = handle->Function;
    // A client bound to no single function names the one it means in status->Function, which is
    // therefore an input. Function 0 is accepted even when the socket lists no functions.
    if (fn == 0xFF) {
        fn = status->Function;
        if (fn && fn >= s->functions)
            return CS_BAD_ARGS;
    }
    card_function_config* c = (s->config && fn < s->functions) ? &s->config[fn] : nullptr;
    // Until a configuration for memory and I/O is locked, the socket's signals still carry these
    // four states. They are copied without translation, which relies on equal bit positions in
    // both sets.
    if (!c || !(c->state & CONFIG_LOCKED) || !(c->IntType & INT_MEMORY_AND_IO)) {
        status->CardState |= val & (CS_EVENT_WRITE_PROTECT | CS_EVENT_BATTERY_DEAD | CS_EVENT_BATTERY_LOW |
                                    CS_EVENT_READY_CHANGE);
        return CS_SUCCESS;
    }
    u8 reg;
    // In I/O mode those pins serve other purposes, so the states come from the card's pin
    // replacement register; a card without one is reported as ready.
    if (c->Present & PRESENT_PIN_REPLACE) {
        cs_config_register(s, c->ConfigBase, CISREG_PRR, 0, &reg);
        if (reg & 0x1)
            status->CardState |= CS_EVENT_WRITE_PROTECT;
        if (reg & 0x2)
            status->CardState |= CS_EVENT_READY_CHANGE;
        if (reg & 0x4)
            status->CardState |= CS_EVENT_BATTERY_LOW;
        if (reg & 0x8)
            status->CardState |= CS_EVENT_BATTERY_DEAD;
    } else {
        status->CardState |= CS_EVENT_READY_CHANGE;
    }
    if (c->Present & PRESENT_EXT_STATUS) {
        cs_config_register(s, c->ConfigBase, CISREG_ESR, 0, &reg);
        if (reg & 0x10)
            status->CardState |= CS_EVENT_REQUEST_ATTENTION;
    }
    return CS_SUCCESS;
}

// CS_SUCCESS means the request was dealt with, not that the card was reset. A client's refusal
// reaches the caller as a CS_EVENT_RESET_COMPLETE event with the refusal code in info.
int pcmcia_reset_card(card_client* handle, void* req)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (s->state & SOCKET_RESET_PENDING)
        return CS_IN_USE;
    // Set before the clients are asked, so a second request made meanwhile gets CS_IN_USE. A
    // refusal clears it again.
    s->state |= SOCKET_RESET_PENDING;
    int ret = cs_send_event(s, CS_EVENT_RESET_REQUEST, CS_EVENT_PRI_LOW);
    if (ret != 0) {
        s->state &= ~SOCKET_RESET_PENDING;
        handle->event_callback_args.info = (u32)ret;
        if (handle->event_handler)
            (void)handle->event_handler(CS_EVENT_RESET_COMPLETE, CS_EVENT_PRI_LOW, &handle->event_callback_args);
        return CS_SUCCESS;
    }
    (void)cs_send_event(s, CS_EVENT_RESET_PHYSICAL, CS_EVENT_PRI_LOW);
    // Stored before the reset starts, so the requester is on record whatever cs_start_reset does.
    s->reset_handle = handle;
    cs_start_reset(s);
    return CS_SUCCESS;
}

// Clients get the event before the socket is suspended, while they can still reach the card. Their
// answers are ignored, so they cannot refuse.
int pcmcia_suspend_card(card_client* handle, void* req)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (s->state & SOCKET_SUSPEND)
        return CS_IN_USE;
    (void)cs_send_event(s, CS_EVENT_PM_SUSPEND, CS_EVENT_PRI_LOW);
    (void)cs_suspend_socket(s);
    s->state |= SOCKET_SUSPEND;
    return CS_SUCCESS;
}

int pcmcia_resume_card(card_client* handle, void* req)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    // Only a suspended socket can be resumed; one that is running gets CS_IN_USE.
    if (!(s->state & SOCKET_SUSPEND))
        return CS_IN_USE;
    cs_setup_card((unsigned long)cs_socket_number(s));
    return CS_SUCCESS;
}

int pcmcia_eject_card(card_client* handle, void* req)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    // Here a client can refuse: a nonzero answer goes back to the caller and the card stays in
    // use.
    int ret = cs_send_event(s, CS_EVENT_EJECTION_REQUEST, CS_EVENT_PRI_LOW);
    if (ret != 0)
        return ret;
    // Interrupts are off so that a handler on this processor cannot break into the start of the
    // shutdown.
    unsigned long flags = local_irq_save();
    cs_begin_shutdown(s);
    local_irq_restore(flags);
    return CS_SUCCESS;
}

int pcmcia_insert_card(card_client* handle, void* req)
{
    if (!cs_client_ok(handle))
        return CS_BAD_HANDLE;
    card_socket* s = cs_client_socket(handle);
    if (s->state & SOCKET_PRESENT)
        return CS_IN_USE;
    // The pending flag is tested and set with interrupts off, so an interrupt cannot begin a
    // second setup in between. If a setup is already pending, the call succeeds and leaves the
    // work to it.
    unsigned long flags = local_irq_save();
    if (s->state & SOCKET_SETUP_PENDING) {
        local_irq_restore(flags);
        return CS_SUCCESS;
    }
    s->state |= SOCKET_SETUP_PENDING;
    local_irq_restore(flags);
    u32 status;
    (void)ss_get_status(s, &status);
    if (status & SS_DETECT) {
        cs_setup_card((unsigned long)cs_socket_number(s));
        return CS_SUCCESS;
    }
    // No card was found, so the flag is dropped; left set, it would make the next insert report
    // success without doing anything.
    s->state &= ~SOCKET_SETUP_PENDING;
    return CS_NO_CARD;
}
