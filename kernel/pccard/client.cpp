// Client, configuration, I/O and interrupt services: binding and
// registering client drivers, their event masks, port and interrupt
// requests, and switching a card into its I/O configuration by writing its
// configuration registers.
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/resource.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Carries a client record from binding through registration, resource requests and the
// configuration lock, and back again. Each socket owns the list of its clients and one array of
// function configurations, and state bits in both the client and the function's entry decide which
// calls are accepted. Ports and the interrupt have to be claimed before the configuration request,
// which turns them into register values and I/O windows and then locks the function. They can be
// given back cleanly only after that lock is released. Port ranges, the assigned interrupt and the
// lock count belong to the socket, so functions of one card share them.
#define CHECK_CLIENT(h)                                                                                       \
    do {                                                                                                       \
        if (!cs_client_ok(h))                                                                                  \
            return CS_BAD_HANDLE;                                                                              \
    } while (0)

// The configuration of a handle's function, or of the record's when the
// handle serves all functions; null with *ret set when out of range.
static card_function_config* function_config(card_client* h, card_socket* s, u8 rec_fn, int* ret)
{
    // A Function of 0xFF means the client serves the whole card, and only then does rec_fn count.
    // With two functions, rec_fn 2 on such a handle gives CS_BAD_ARGS, while a handle bound to
    // function 2 gives CS_CONFIGURATION_LOCKED, as does a socket without a configuration array.
    u8 fn = h->Function;
    if (fn == 0xFF) {
        fn = rec_fn;
        if (fn >= s->functions) {
            *ret = CS_BAD_ARGS;
            return nullptr;
        }
    }
    if (!s->config || fn >= s->functions) {
        *ret = CS_CONFIGURATION_LOCKED;
        return nullptr;
    }
    return &s->config[fn];
}

// The configuration of the handle's function, for a request on a socket
// that holds a card; null with *ret set when a check fails.
static card_function_config* request_config(card_client* h, const void* req, card_socket** s, int* ret)
{
    // The socket check comes first, so its error wins over a null request, and *s is set before it
    // is used below.
    if ((*ret = cs_present_socket(h, s)))
        return nullptr;
    if (!req) {
        *ret = CS_BAD_ARGS;
        return nullptr;
    }
    // A handle for all functions works on function 0 here.
    return function_config(h, *s, 0, ret);
}

// Walks by the address of the link rather than by record, so the head and later entries are
// unlinked the same way. After a removal the link already points to the next record and must not
// be advanced. With only_unbound set, registered clients stay in the list.
void cs_free_clients(card_socket* s, bool only_unbound)
{
    card_client** link = &s->clients;
    while (*link) {
        card_client* c = *link;
        if (only_unbound && !(c->state & CLIENT_UNBOUND)) {
            link = &c->next;
            continue;
        }
        *link = c->next;
        // The magic is wiped before the memory is given back, so the freed block does not keep the
        // mark of a live client.
        c->client_magic = 0;
        kfree(c);
    }
}

// Creates a record that waits in the socket's list, marked unbound, until pcmcia_register_client
// finds it by its dev_info name. The socket's list owns the record from then on.
int pcmcia_bind_device(cs_bind_req* req)
{
    if (!req || req->Socket >= sockets || !socket_table[req->Socket])
        return CS_BAD_SOCKET;
    card_socket* s = socket_table[req->Socket];
    card_client* c = (card_client*)kmalloc(sizeof(card_client), ALLOC_KERNEL);
    if (!c)
        return CS_OUT_OF_RESOURCE;
    memset(c, 0, sizeof(*c));
    c->client_magic = CLIENT_MAGIC;
    init_waitqueue_head(&c->mtd_req);
    if (req->dev_info)
        strncpy(c->dev_info, req->dev_info, sizeof(c->dev_info));
    c->Socket = req->Socket;
    c->Function = req->Function;
    c->state = CLIENT_UNBOUND;
    // The record is complete before it is linked, and interrupts are off while the list head
    // changes. New records go to the front, so the latest binding is met first.
    unsigned long flags = local_irq_save();
    c->next = s->clients;
    s->clients = c;
    local_irq_restore(flags);
    return CS_SUCCESS;
}

// A missing tuple and a function count of zero both give 1, so the array sized from this result
// has at least one entry.
static unsigned int count_functions(card_client* c)
{
    static cs_cis_parse parse; // too big for the stack; callers are serialised by the boot or event flow
    if (cs_read_tuple(c, CISTPL_LONGLINK_MFC, &parse) == CS_SUCCESS && parse.longlink_mfc.nfn)
        return parse.longlink_mfc.nfn;
    return 1;
}

// Turns a waiting record into a live client: finds it by name, makes sure the socket has its
// configuration array, hooks up status callbacks for the socket's first client, fills in the
// record and finally reports events. No match on any socket gives CS_OUT_OF_RESOURCE.
int pcmcia_register_client(card_client** handle, cs_client_reg* req)
{
    if (!handle || !req || !req->dev_info)
        return CS_BAD_ARGS;
    card_client* c = nullptr;
    card_socket* s = nullptr;
    for (int n = 0; n < sockets && !c; n++) {
        s = socket_table[n];
        if (!s)
            continue;
        // The comparison stops at the field size, as the copy at binding did, so a name that was
        // cut there still matches its full form. Finding a record also ends the outer loop, which
        // leaves s at the socket that owns it.
        for (card_client* k = s->clients; k; k = k->next)
            if ((k->state & CLIENT_UNBOUND) && strncmp(k->dev_info, req->dev_info, sizeof(k->dev_info)) == 0) {
                c = k;
                break;
            }
    }
    if (!c)
        return CS_OUT_OF_RESOURCE;

    // The configuration array first: a registration that cannot have one
    // fails before anything else changed.
    if (!(s->state & SOCKET_CARDBUS) && !s->config && c->Function != 0xFF) {
        c->Socket = (u16)cs_socket_number(s);
        c->state &= ~CLIENT_UNBOUND; // the tuple walk needs a live handle
        unsigned int n = count_functions(c);
        // The mark goes back on before the allocation, so a failure leaves the record waiting and
        // a later registration can find it again.
        c->state |= CLIENT_UNBOUND;
        card_function_config* cfg = (card_function_config*)kmalloc(n * sizeof(card_function_config), ALLOC_ATOMIC);
        if (!cfg)
            return CS_OUT_OF_RESOURCE;
        memset(cfg, 0, n * sizeof(card_function_config));
        s->config = cfg;
        s->functions = (u16)n;
    }

    // Counts registered clients only. The first one attaches the status callback, and
    // pcmcia_deregister_client detaches it when the count returns to zero.
    s->real_clients++;
    if (s->real_clients == 1) {
        (void)s->ss_entry->register_callback(s->sock, cs_status_change, s);
        u32 status;
        (void)ss_get_status(s, &status);
        // A card may have been inserted before there was a callback to report it, so its setup is
        // started here. The pending flag is set before the call and keeps a setup already under
        // way from being started twice.
        if ((status & SS_DETECT) && !(s->state & SOCKET_SETUP_PENDING)) {
            s->state |= SOCKET_SETUP_PENDING;
            cs_setup_card((unsigned long)cs_socket_number(s));
        }
    }
    *handle = c;
    c->Socket = (u16)cs_socket_number(s);
    c->state &= ~CLIENT_UNBOUND;
    c->Attributes = req->Attributes;
    c->EventMask = req->EventMask;
    c->event_handler = req->event_handler;
    c->event_callback_args = req->event_callback_args;
    c->event_callback_args.client_handle = c;
    c->event_callback_args.bus = s->cap.bus;
    if (s->state & SOCKET_CARDBUS)
        c->state |= CLIENT_CARDBUS;

    // The handler runs only after the record and its callback arguments are filled in, because it
    // is handed those arguments directly.
    if ((c->EventMask & CS_EVENT_REGISTRATION_COMPLETE) && c->event_handler)
        (void)c->event_handler(CS_EVENT_REGISTRATION_COMPLETE, CS_EVENT_PRI_LOW, &c->event_callback_args);
    // A card that is already set up produces no new insertion event, so the client is told now. If
    // its mask leaves insertion out, or it has no handler, the event is kept in PendingEvents for
    // pcmcia_set_event_mask to deliver.
    if ((s->state & SOCKET_PRESENT) && !(s->state & SOCKET_SETUP_PENDING)) {
        if ((c->EventMask & CS_EVENT_CARD_INSERTION) && c->event_handler)
            (void)c->event_handler(CS_EVENT_CARD_INSERTION, CS_EVENT_PRI_LOW, &c->event_callback_args);
        else
            c->PendingEvents |= CS_EVENT_CARD_INSERTION;
    }
    return CS_SUCCESS;
}

// A client that still holds ports, an interrupt, a configuration or a window is refused with
// CS_IN_USE and left unchanged.
int pcmcia_deregister_client(card_client* handle)
{
    CHECK_CLIENT(handle);
    card_socket* s = cs_client_socket(handle);
    if (handle->state & (CLIENT_IRQ_REQ | CLIENT_IO_REQ | CLIENT_CONFIG_LOCKED))
        return CS_IN_USE;
    for (int i = 0; i < MAX_WIN; i++)
        if (handle->state & CLIENT_WIN_REQ(i))
            return CS_IN_USE;
    if (handle->mtd_count)
        cs_forget_mtd(handle);
    // Stale and master clients are unlinked and freed, so their handle is dead afterwards. Others
    // stay in the list as unbound records that can be registered again under the same name.
    if ((handle->state & CLIENT_STALE) || (handle->Attributes & INFO_MASTER_CLIENT)) {
        unsigned long flags = local_irq_save();
        card_client** link = &s->clients;
        while (*link && *link != handle)
            link = &(*link)->next;
        if (!*link) {
            local_irq_restore(flags);
            return CS_BAD_HANDLE;
        }
        *link = handle->next;
        local_irq_restore(flags);
        handle->client_magic = 0;
        kfree(handle);
    } else {
        // This is an assignment, not a bit operation: it drops the remaining state flags together.
        handle->state = CLIENT_UNBOUND;
        handle->mtd_count = 0;
        handle->event_handler = nullptr;
    }
    if (s->real_clients && --s->real_clients == 0)
        (void)s->ss_entry->register_callback(s->sock, nullptr, nullptr);
    return CS_SUCCESS;
}

int pcmcia_get_first_client(card_client** handle, cs_client_req* req)
{
    if (!handle || !req || req->Socket >= sockets || !socket_table[req->Socket])
        return CS_BAD_SOCKET;
    unsigned int n = (req->Attributes & CLIENT_THIS_SOCKET) ? req->Socket : 0;
    if (!socket_table[n] || !socket_table[n]->clients)
        return CS_NO_MORE_ITEMS;
    *handle = socket_table[n]->clients;
    return CS_SUCCESS;
}

// At the end of a socket's list the walk goes on with the next socket's and
// ends after the last, so that a walk to "No more items" always ends.
int pcmcia_get_next_client(card_client** handle, cs_client_req* req)
{
    if (!handle || !cs_client_ok(*handle))
        return CS_BAD_HANDLE;
    card_client* c = *handle;
    if (c->next) {
        *handle = c->next;
        return CS_SUCCESS;
    }
    if (req && (req->Attributes & CLIENT_THIS_SOCKET))
        return CS_NO_MORE_ITEMS;
    // The record's Socket says where the walk stands. Sockets that are absent or have no clients
    // are passed over.
    for (int n = c->Socket + 1; n < sockets; n++)
        if (socket_table[n] && socket_table[n]->clients) {
            *handle = socket_table[n]->clients;
            return CS_SUCCESS;
        }
    return CS_NO_MORE_ITEMS;
}

// Besides storing the mask, this replays events that were held back while the old mask left them
// out. Master clients are refused.
int pcmcia_set_event_mask(card_client* handle, cs_event_mask* mask)
{
    CHECK_CLIENT(handle);
    if (!mask)
        return CS_BAD_ARGS;
    if (handle->Attributes & INFO_MASTER_CLIENT)
        return CS_BAD_SOCKET;
    handle->EventMask = mask->EventMask;
    // Only events the new mask lets through are taken out; the rest keep waiting. With pending
    // bits 0x5 and a mask of 0x4, bit 0x4 is delivered and 0x1 stays. They are cleared before a
    // handler runs, so a handler that sets its mask again does not receive them twice.
    u32 pending = handle->PendingEvents & handle->EventMask;
    handle->PendingEvents &= ~pending;
    // Delivers one event per call, lowest bit first. A client without a handler loses the events
    // taken out above.
    for (u32 bit = 1; pending; bit <<= 1)
        if (pending & bit) {
            pending &= ~bit;
            if (handle->event_handler)
                (void)handle->event_handler(bit, CS_EVENT_PRI_LOW, &handle->event_callback_args);
        }
    return CS_SUCCESS;
}

// Finds num ports and records them in the socket's range table, either as a new entry or by
// growing one with equal attributes. A *base of zero lets the allocator choose, and the chosen
// port is written back to *base. Returns zero on success and nonzero on failure.
static int cs_alloc_io_space(card_socket* s, u32 attr, u16* base, u16 num, u32 lines, const char* name)
{
    // Without a wanted base, alignment starts at 1 and doubles until it covers num, so 6 ports are
    // aligned to 8. With a base, it is the span of the decoded address lines: 10 lines give 1024.
    unsigned long align = *base ? (lines ? 1ul << lines : 0) : 1;
    if (align && align < num) {
        if (*base)
            align = 0;
        else
            while (align && align < num)
                align <<= 1;
    }
    // A base that does not fit within the decoded span is taken as an exact address, so alignment
    // is dropped. 0x3F8 with 10 lines lies below 1024 and keeps it; with 3 lines the span is 8 and
    // alignment becomes 0.
    if (align && (*base & ~(align - 1)))
        align = 0;
    int i;
    for (i = 0; i < MAX_IO_WIN; i++) {
        card_io_range* r = &s->io[i];
        if (r->NumPorts == 0) {
            unsigned long b = *base;
            if (rsrc_find_io(&b, num, align, name) == 0) {
                *base = (u16)b;
                r->Attributes = attr;
                r->BasePort = *base;
                r->NumPorts = r->InUse = num;
                break;
            }
            return 1;
        }
        if (r->Attributes != attr)
            continue;
        // Grow a range already in use, upward and then downward.
        unsigned long b = (unsigned long)r->BasePort + r->NumPorts;
        // For a range 0x300 to 0x307 and 8 more ports, the upward try is 0x308 and the downward
        // one 0x2F8. b is compared again after the call, so only a block that touches the range is
        // joined to it.
        if ((*base == 0 || *base == b) && rsrc_find_io(&b, num, 0, name) == 0 &&
            b == (unsigned long)r->BasePort + r->NumPorts) {
            *base = (u16)b;
            r->NumPorts = (u16)(r->NumPorts + num);
            r->InUse = (u16)(r->InUse + num);
            break;
        }
        // Guards the subtraction, which would otherwise wrap below port 0.
        if (r->BasePort >= num) {
            b = (unsigned long)r->BasePort - num;
            if ((*base == 0 || *base == b) && rsrc_find_io(&b, num, 0, name) == 0 &&
                b == (unsigned long)r->BasePort - num) {
                *base = (u16)b;
                r->BasePort = (u16)b;
                r->NumPorts = (u16)(r->NumPorts + num);
                r->InUse = (u16)(r->InUse + num);
                break;
            }
        }
    }
    return i == MAX_IO_WIN;
}

// Returns the ports to the system and lowers the use count of the entry that contains them fully.
// The count stops at zero, and an entry that reaches it is freed by clearing NumPorts. Two joined
// blocks of 8 start at 16, so releasing one leaves 8 and the whole range stays recorded.
static void cs_release_io_space(card_socket* s, u16 base, u16 num)
{
    __release_region(&ioport_resource, base, num);
    for (int i = 0; i < MAX_IO_WIN; i++) {
        card_io_range* r = &s->io[i];
        if (r->NumPorts && base >= r->BasePort && base + num <= r->BasePort + r->NumPorts) {
            r->InUse = (u16)(r->InUse > num ? r->InUse - num : 0);
            if (r->InUse == 0)
                r->NumPorts = 0;
            break;
        }
    }
}

// Claims one or two port ranges for the handle's function. This has to happen before the
// configuration is locked, and a function can hold only one such request at a time.
int pcmcia_request_io(card_client* handle, cs_io_req* req)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (handle->state & CLIENT_CARDBUS)
        return CS_UNSUPPORTED_FUNCTION;
    if (!req)
        return CS_UNSUPPORTED_MODE;
    int ret = 0;
    card_function_config* c = function_config(handle, s, 0, &ret);
    if (!c)
        return ret;
    if (c->state & CONFIG_LOCKED)
        return CS_CONFIGURATION_LOCKED;
    if (c->state & CONFIG_IO_REQ)
        return CS_IN_USE;
    // The second range's attributes matter only when it has ports, so they may hold anything when
    // NumPorts2 is zero.
    if ((req->Attributes1 & (IO_SHARED | IO_FORCE_ALIAS_ACCESS)) ||
        (req->NumPorts2 && (req->Attributes2 & (IO_SHARED | IO_FORCE_ALIAS_ACCESS))))
        return CS_BAD_ATTRIBUTE;
    if (req->NumPorts1 == 0)
        return CS_BAD_ARGS;
    if (cs_alloc_io_space(s, req->Attributes1, &req->BasePort1, req->NumPorts1, req->IOAddrLines,
                          handle->dev_info))
        return CS_IN_USE;
    if (req->NumPorts2 && cs_alloc_io_space(s, req->Attributes2, &req->BasePort2, req->NumPorts2,
                                            req->IOAddrLines, handle->dev_info)) {
        // The request succeeds as a whole or not at all, so the first range is returned when the
        // second cannot be had.
        cs_release_io_space(s, req->BasePort1, req->NumPorts1);
        return CS_IN_USE;
    }
    // Copied after the allocation, so it holds the ports really assigned. pcmcia_release_io
    // compares against this copy, and the configuration request writes it to the card.
    c->io = *req;
    c->state |= CONFIG_IO_REQ;
    handle->state |= CLIENT_IO_REQ;
    return CS_SUCCESS;
}

// The start of ReleaseIO and ReleaseIRQ: the client must hold what it
// releases, and loses the flag whatever follows; unless the client is
// stale, the function's configuration must be unlocked (*cfg, else null).
static int release_start(card_client* handle, u32 flag, const void* req, card_socket** s,
                         card_function_config** cfg)
{
    if (!cs_client_ok(handle) || !(handle->state & flag))
        return CS_BAD_HANDLE;
    handle->state &= ~flag;
    *s = cs_client_socket(handle);
    *cfg = nullptr;
    if (!req)
        return CS_BAD_ARGS;
    if (handle->state & CLIENT_STALE)
        return CS_SUCCESS;
    int ret = 0;
    *cfg = function_config(handle, *s, 0, &ret);
    if (!*cfg)
        return ret;
    return ((*cfg)->state & CONFIG_LOCKED) ? CS_CONFIGURATION_LOCKED : CS_SUCCESS;
}

int pcmcia_release_io(card_client* handle, cs_io_req* req)
{
    card_socket* s;
    card_function_config* c;
    if (int ret = release_start(handle, CLIENT_IO_REQ, req, &s, &c))
        return ret;
    // A stale client has no configuration entry to compare with, so its ports are released as the
    // request names them. Otherwise both ranges must equal the stored ones exactly.
    if (c) {
        if (c->io.BasePort1 != req->BasePort1 || c->io.NumPorts1 != req->NumPorts1 ||
            c->io.BasePort2 != req->BasePort2 || c->io.NumPorts2 != req->NumPorts2)
            return CS_BAD_ARGS;
        c->state &= ~CONFIG_IO_REQ;
    }
    cs_release_io_space(s, req->BasePort1, req->NumPorts1);
    if (req->NumPorts2)
        cs_release_io_space(s, req->BasePort2, req->NumPorts2);
    return CS_SUCCESS;
}

// Picks an interrupt, installs the handler if one was given, and records the result for the socket
// and the function. The choice depends on whether the socket can use only its PCI interrupt,
// already has one assigned, or is free to try a list or a single number.
int pcmcia_request_irq(card_client* handle, cs_irq_req* req)
{
    card_socket* s;
    int ret;
    card_function_config* c = request_config(handle, req, &s, &ret);
    if (!c)
        return ret;
    if (c->state & CONFIG_LOCKED)
        return CS_CONFIGURATION_LOCKED;
    if (c->state & CONFIG_IRQ_REQ)
        return CS_IN_USE;

    u32 irq = 0;
    ret = CS_IN_USE;
    // True when the PCI interrupt is the only one in the mask, in which case the request's own
    // wishes are not looked at.
    if (s->cap.irq_mask == (1u << s->cap.pci_irq)) {
        irq = s->cap.pci_irq;
        ret = 0;
    } else if (s->irq.AssignedIRQ != 0) {
        // The socket has one assigned interrupt for its functions, so a later request must accept
        // it: its mask has to include that index, or its single number has to equal it. Otherwise
        // the result is CS_BAD_ARGS.
        irq = s->irq.AssignedIRQ;
        u32 index = irq;
        (void)ss_irq_to_index(s, &index);
        if (req->IRQInfo1 & IRQ_INFO2_VALID)
            ret = ((req->IRQInfo2 & s->cap.irq_mask) & (1u << index)) ? 0 : CS_BAD_ARGS;
        else
            ret = ((req->IRQInfo1 & IRQ_MASK) == index) ? 0 : CS_BAD_ARGS;
    } else if (req->IRQInfo1 & IRQ_INFO2_VALID) {
        // Keeps interrupts that both client and socket allow, without the PCI one. If both allow 3
        // and 5 and the PCI interrupt is 5, only 3 is tried. Two passes run over the list, and the
        // second starts only if the first claimed nothing.
        u32 mask = req->IRQInfo2 & s->cap.irq_mask & ~(1u << s->cap.pci_irq);
        for (int pass = 0; pass < 2 && ret != 0; pass++) {
            for (u32 k = 0; k < 32; k++) {
                if (!(mask & (1u << k)))
                    continue;
                u32 n = k;
                // The mask holds socket indexes, which are translated in place to system numbers.
                // Zero is rejected because AssignedIRQ uses it for none assigned.
                if (ss_index_to_irq(s, &n) != 0 || n == 0)
                    continue;
                if ((req->Attributes & IRQ_TYPE) == IRQ_TYPE_DYNAMIC_SHARING) {
                    if (pass == 0)
                        req->Attributes |= IRQ_FIRST_SHARED;
                    else
                        req->Attributes &= ~IRQ_FIRST_SHARED;
                }
                ret = rsrc_try_irq(req->Attributes, (int)n, pass);
                if (ret == 0) {
                    irq = n;
                    break;
                }
            }
        }
    } else {
        u32 n = req->IRQInfo1 & IRQ_MASK;
        if (ss_index_to_irq(s, &n) == 0 && n) {
            irq = n;
            ret = rsrc_try_irq(req->Attributes, (int)irq, 1);
        }
    }
    if (ret != 0)
        return ret;

    if (req->Attributes & IRQ_HANDLE_PRESENT) {
        // The line is registered as shared when more than one handler may sit on it: the client
        // asked for sharing, the card has several functions, or it is the PCI interrupt.
        unsigned long shared = ((req->Attributes & IRQ_TYPE_DYNAMIC_SHARING) || s->functions > 1 ||
                                irq == s->cap.pci_irq)
                                   ? IRQ_ACTION_SHARED
                                   : 0;
        if (request_irq(irq, req->Handler, shared, handle->dev_info, req->Instance) != 0) {
            if (irq != s->cap.pci_irq)
                rsrc_undo_irq(req->Attributes, (int)irq);
            return CS_IN_USE;
        }
    }
    c->irq.Attributes = req->Attributes;
    req->AssignedIRQ = irq;
    s->irq.AssignedIRQ = irq;
    s->irq.Config++;
    c->state |= CONFIG_IRQ_REQ;
    handle->state |= CLIENT_IRQ_REQ;
    return CS_SUCCESS;
}

int pcmcia_release_irq(card_client* handle, cs_irq_req* req)
{
    card_socket* s;
    card_function_config* c;
    if (int ret = release_start(handle, CLIENT_IRQ_REQ, req, &s, &c))
        return ret;
    if (c) {
        if (c->irq.Attributes != req->Attributes)
            return CS_BAD_ATTRIBUTE;
        if (s->irq.AssignedIRQ != req->AssignedIRQ)
            return CS_BAD_IRQ;
        if (s->irq.Config && --s->irq.Config == 0) {
            c->state &= ~CONFIG_IRQ_REQ;
            s->irq.AssignedIRQ = 0;
        }
    }
    // Instance must be the value given at the request, since free_irq uses it to tell handlers on
    // a shared line apart.
    if (req->Attributes & IRQ_HANDLE_PRESENT)
        free_irq(req->AssignedIRQ, req->Instance);
    if (req->AssignedIRQ != s->cap.pci_irq)
        rsrc_undo_irq(req->Attributes, (int)req->AssignedIRQ);
    return CS_SUCCESS;
}

// The card's configuration registers live at card byte address base +
// offset in attribute memory: the CIS routines double tuple addresses, so
// the register is reached through half of that.
int cs_config_register(card_socket* s, u32 base, u32 offset, int write, u8* value)
{
    // With base 0x400 and offset 2 the byte address is 0x402, passed on as 0x201.
    u32 addr = base + offset;
    if (write)
        cs_write_cis_mem(s, 1, addr >> 1, 1, value);
    else
        cs_read_cis_mem(s, 1, addr >> 1, 1, value);
    return 0;
}

// Sets voltage and socket mode first, then writes the card's registers, opens the I/O windows and
// sets the lock last. Once locked, port and interrupt requests for this function are refused until
// pcmcia_release_configuration.
int pcmcia_request_configuration(card_client* handle, cs_config_req* req)
{
    card_socket* s;
    int ret;
    card_function_config* c = request_config(handle, req, &s, &ret);
    if (!c)
        return ret;
    if (req->IntType & INT_CARDBUS)
        return CS_UNSUPPORTED_MODE;
    if (c->state & CONFIG_LOCKED)
        return CS_CONFIGURATION_LOCKED;
    // The supply voltage is not changed here; the request must name the one already set. Vpp1 and
    // Vpp2 must agree because the socket state has a single Vpp.
    if (req->Vcc != s->socket.Vcc)
        return CS_BAD_VCC;
    if (req->Vpp1 != req->Vpp2)
        return CS_BAD_VPP;
    // The cached socket state is put back if the new voltage is refused, so it does not show a
    // setting that was not accepted.
    ss_socket_state saved = s->socket;
    s->socket.Vpp = (u8)req->Vpp1;
    if (ss_set_socket(s, &s->socket)) {
        s->socket = saved;
        return CS_BAD_VPP;
    }
    c->Vcc = req->Vcc;
    c->Vpp1 = c->Vpp2 = req->Vpp1;
    c->IntType = req->IntType;
    c->Attributes = req->Attributes;
    // Flags are only added, as another function may already rely on those set earlier. They are
    // reset when the last lock on the socket goes.
    if (req->IntType == INT_MEMORY_AND_IO)
        s->socket.flags |= SS_IOCARD;
    if (req->Attributes & CONF_ENABLE_DMA)
        s->socket.flags |= SS_DMA_MODE;
    if (req->Attributes & CONF_ENABLE_SPKR)
        s->socket.flags |= SS_SPKR_ENA;
    if (req->Attributes & CONF_ENABLE_IRQ) {
        u32 index = s->irq.AssignedIRQ;
        (void)ss_irq_to_index(s, &index);
        s->socket.io_irq = (u8)index;
    } else {
        s->socket.io_irq = 0;
    }
    (void)ss_set_socket(s, &s->socket);
    // Counts locked functions on this socket, so that releasing one does not switch off the
    // others.
    s->lock_count++;

    u32 base = c->ConfigBase = req->ConfigBase;
    // Present selects which registers are written below. Values are kept in the function's entry
    // as they go out, for pcmcia_get_configuration_info to report.
    c->Present = c->CardValues = req->Present;
    u8 b;
    if (req->Present & PRESENT_COPY) {
        c->Copy = b = req->Copy;
        cs_config_register(s, base, CISREG_SCR, 1, &b);
    }
    if (req->Present & PRESENT_OPTION) {
        // A card with one function takes the low six bits of the index; with several, the low
        // three bits are forced to ones. Index 0x0B becomes 0x0B in the first case and 0x0F in the
        // second. An interrupt without IRQ_FORCED_PULSE adds 0x40, giving 0x4B or 0x4F.
        if (s->functions == 1)
            c->Option = (u8)(req->ConfigIndex & 0x3F);
        else
            c->Option = (u8)((req->ConfigIndex & 0x38) | 0x07);
        if ((c->state & CONFIG_IRQ_REQ) && !(c->irq.Attributes & IRQ_FORCED_PULSE))
            c->Option |= 0x40;
        b = c->Option;
        cs_config_register(s, base, CISREG_COR, 1, &b);
        // Gives the card time to act on the option register before more registers are accessed.
        mdelay(40);
    }
    if (req->Present & PRESENT_STATUS) {
        c->Status = b = req->Status;
        cs_config_register(s, base, CISREG_CCSR, 1, &b);
    }
    if (req->Present & PRESENT_PIN_REPLACE) {
        c->Pin = b = req->Pin;
        cs_config_register(s, base, CISREG_PRR, 1, &b);
    }
    if (req->Present & PRESENT_EXT_STATUS) {
        c->ExtStatus = b = req->ExtStatus;
        cs_config_register(s, base, CISREG_ESR, 1, &b);
    }
    if (req->Present & PRESENT_IOBASE_0) {
        // The base goes out as low byte, then high byte: 0x3F8 is written as 0xF8 and 0x03.
        b = (u8)c->io.BasePort1;
        cs_config_register(s, base, CISREG_IOBASE_0, 1, &b);
        b = (u8)(c->io.BasePort1 >> 8);
        cs_config_register(s, base, CISREG_IOBASE_1, 1, &b);
    }
    if (req->Present & PRESENT_IOSIZE) {
        // The register takes the total minus one, so two ranges of 8 ports give 15.
        b = (u8)(c->io.NumPorts1 + c->io.NumPorts2 - 1);
        cs_config_register(s, base, CISREG_IOSIZE, 1, &b);
    }

    if (c->state & CONFIG_IO_REQ) {
        // Opens a window for each range in use on the socket, including those of other functions.
        // The end port is inclusive: base 0x3F8 with 8 ports ends at 0x3FF.
        for (u8 i = 0; i < MAX_IO_WIN; i++) {
            card_io_range* r = &s->io[i];
            if (!r->NumPorts)
                continue;
            ss_io_map io = {i, MAP_ACTIVE, 0, r->BasePort, (u16)(r->BasePort + r->NumPorts - 1)};
            if ((r->Attributes & IO_DATA_PATH_WIDTH) == IO_DATA_PATH_WIDTH_16)
                io.flags |= MAP_16BIT;
            else if ((r->Attributes & IO_DATA_PATH_WIDTH) == IO_DATA_PATH_WIDTH_AUTO)
                io.flags |= MAP_AUTOSZ;
            (void)ss_set_io_map(s, &io);
            // The lock holds one extra count on each range, given back by
            // pcmcia_release_configuration; 8 ports claimed once then stand at 9.
            r->InUse++;
        }
    }
    c->state |= CONFIG_LOCKED;
    handle->state |= CLIENT_CONFIG_LOCKED;
    return CS_SUCCESS;
}

// Changes the interrupt routing or Vpp of a configuration that is already locked.
// CS_CONFIGURATION_LOCKED here means that it is not locked.
int pcmcia_modify_configuration(card_client* handle, cs_modconf* mod)
{
    card_socket* s;
    int ret;
    card_function_config* c = request_config(handle, mod, &s, &ret);
    if (!c)
        return ret;
    if (!(c->state & CONFIG_LOCKED))
        return CS_CONFIGURATION_LOCKED;
    if (mod->Attributes & CONF_IRQ_CHANGE_VALID) {
        if (mod->Attributes & CONF_ENABLE_IRQ) {
            c->Attributes |= CONF_ENABLE_IRQ;
            u32 index = s->irq.AssignedIRQ;
            (void)ss_irq_to_index(s, &index);
            s->socket.io_irq = (u8)index;
        } else {
            c->Attributes &= ~CONF_ENABLE_IRQ;
            s->socket.io_irq = 0;
        }
        (void)ss_set_socket(s, &s->socket);
    }
    if (mod->Attributes & CONF_VCC_CHANGE_VALID)
        return CS_BAD_VCC;
    bool v1 = mod->Attributes & CONF_VPP1_CHANGE_VALID, v2 = mod->Attributes & CONF_VPP2_CHANGE_VALID;
    // Both Vpp values must change together and be equal; a change to just one is refused. Vcc
    // cannot be changed this way.
    if (v1 && v2) {
        if (mod->Vpp1 != mod->Vpp2)
            return CS_BAD_VPP;
        c->Vpp1 = c->Vpp2 = mod->Vpp1;
        s->socket.Vpp = (u8)mod->Vpp1;
        if (ss_set_socket(s, &s->socket))
            return CS_BAD_VPP;
    } else if (v1 || v2) {
        return CS_BAD_VPP;
    }
    return CS_SUCCESS;
}

int pcmcia_release_configuration(card_client* handle)
{
    if (!cs_client_ok(handle) || !(handle->state & CLIENT_CONFIG_LOCKED))
        return CS_BAD_HANDLE;
    handle->state &= ~CLIENT_CONFIG_LOCKED;
    // A stale client only loses its flag; the socket's registers and windows are left alone.
    if (handle->state & CLIENT_STALE)
        return CS_SUCCESS;
    card_socket* s = cs_client_socket(handle);
    int ret = 0;
    card_function_config* c = function_config(handle, s, 0, &ret);
    if (!c)
        return CS_SUCCESS;
    // Only the last lock on the socket resets its flags, Vpp and interrupt, because other
    // functions may still be running on them.
    if (s->lock_count && --s->lock_count == 0) {
        s->socket.flags = SS_OUTPUT_ENA;
        s->socket.Vpp = 0;
        s->socket.io_irq = 0;
        (void)ss_set_socket(s, &s->socket);
    }
    // Takes back the count added per range at the request. A range at 9 for 8 claimed ports
    // returns to 8, so its ports stay reserved until pcmcia_release_io.
    if (c->state & CONFIG_IO_REQ) {
        for (u8 i = 0; i < MAX_IO_WIN; i++) {
            card_io_range* r = &s->io[i];
            if (!r->NumPorts)
                continue;
            if (r->InUse && --r->InUse == 0) {
                ss_io_map io = {i, 0, 0, 0, 1};
                (void)ss_set_io_map(s, &io);
            }
        }
    }
    c->state &= ~CONFIG_LOCKED;
    return CS_SUCCESS;
}

// Reads or writes one register byte at an offset from the ConfigBase stored at the request, which
// is why the function must be locked. A read replaces reg->Value with that byte.
int pcmcia_access_configuration_register(card_client* handle, cs_conf_reg* reg)
{
    CHECK_CLIENT(handle);
    card_socket* s = cs_client_socket(handle);
    if (!reg)
        return CS_BAD_ARGS;
    if (handle->Function == 0xFF && reg->Function >= s->functions)
        return CS_BAD_ARGS;
    int ret = 0;
    card_function_config* c = function_config(handle, s, reg->Function, &ret);
    if (!c)
        return ret;
    if (!(c->state & CONFIG_LOCKED))
        return CS_CONFIGURATION_LOCKED;
    u8 v = (u8)reg->Value;
    switch (reg->Action) {
    case CS_READ:
        cs_config_register(s, c->ConfigBase, reg->Offset, 0, &v);
        reg->Value = v;
        return CS_SUCCESS;
    case CS_WRITE: cs_config_register(s, c->ConfigBase, reg->Offset, 1, &v); return CS_SUCCESS;
    default: return CS_BAD_ARGS;
    }
}

int pcmcia_get_configuration_info(card_client* handle, cs_config_info* info)
{
    card_socket* s;
    if (int ret = cs_present_socket(handle, &s))
        return ret;
    if (!info)
        return CS_BAD_ARGS;
    // Function 0 passes even before the function count is known, so the query falls through to the
    // unconfigured answer below.
    if (handle->Function == 0xFF && info->Function && info->Function >= s->functions)
        return CS_BAD_ARGS;
    int ret = 0;
    card_function_config* c = function_config(handle, s, info->Function, &ret);
    // Without a locked configuration the call still succeeds, but reports only the socket's
    // voltages and zero attributes; the other fields keep what the caller had in them.
    if (!c || !(c->state & CONFIG_LOCKED)) {
        info->Attributes = 0;
        info->Vcc = s->socket.Vcc;
        info->Vpp1 = info->Vpp2 = s->socket.Vpp;
        return CS_SUCCESS;
    }
    // 0x100 is added only on this path, so a locked configuration never reports zero attributes.
    info->Attributes = c->Attributes | 0x100;
    info->Vcc = c->Vcc;
    info->Vpp1 = c->Vpp1;
    info->Vpp2 = c->Vpp2;
    info->IntType = c->IntType;
    info->ConfigBase = c->ConfigBase;
    info->Status = c->Status;
    info->Pin = c->Pin;
    info->Copy = c->Copy;
    info->Option = c->Option;
    info->ExtStatus = c->ExtStatus;
    info->Present = c->Present;
    info->CardValues = c->CardValues;
    info->AssignedIRQ = s->irq.AssignedIRQ;
    info->IRQAttributes = c->irq.Attributes;
    info->BasePort1 = c->io.BasePort1;
    info->NumPorts1 = c->io.NumPorts1;
    info->Attributes1 = c->io.Attributes1;
    info->BasePort2 = c->io.BasePort2;
    info->NumPorts2 = c->io.NumPorts2;
    info->Attributes2 = c->io.Attributes2;
    info->IOAddrLines = c->io.IOAddrLines;
    return CS_SUCCESS;
}
