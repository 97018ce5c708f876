// Card Services: the socket table, socket-driver registration, the
// per-socket state machine that powers, resets and shuts down cards as they
// come and go, event delivery to clients, the one numbered entry of card
// drivers with its service and result tables, and the start-up lines.
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/pccard.h>

// Keeps a table of up to MAX_SOCK sockets and moves a card through a chain of timer steps. A
// status change enters at cs_status_change, which arms the set-up timer; cs_setup_card applies the
// voltage, cs_assert_reset pulses the reset line, and cs_check_ready waits for ready and then
// tells the clients of an insertion, a resume or a finished reset. Removal runs through
// cs_begin_shutdown and, a little later, cs_finish_shutdown. The SOCKET_ bits in s->state tell
// these cases apart, and the timer handlers find their socket by its table index. Socket drivers
// register their sockets first; card drivers call in through CardServices.
card_socket* socket_table[MAX_SOCK];
u16 sockets;
// ss_init and ss_suspend copy this blank state into s->socket before they call the driver. The
// set-up steps then change single fields of the copy, such as flags and Vcc, so the other fields
// start from the values given here.
ss_socket_state dead_socket = {0, SS_DETECT, 0, 0, 0};
proc_entry* proc_pccard;

// set-up delay, resume delay, shutdown delay, Vcc settle (ticks), reset
// time (us), unreset delay, unreset check (ticks), unreset limit (checks),
// CIS speed (ns).
const u32 cs_timing[9] = {5, 20, 2, 40, 10, 10, 10, 30, 300};
// Indexes into cs_timing, so the order must match the values there: T_VCC is 3 and picks 40 ticks,
// T_CIS is 8 and picks 300 ns.
enum { T_SETUP, T_RESUME, T_SHUTDOWN, T_VCC, T_RESET, T_UNRESET, T_UNRESET_CHECK, T_UNRESET_LIMIT, T_CIS };

static void cs_assert_reset(unsigned long i);
static void cs_check_ready(unsigned long i);

// The ss_ helpers pass s->sock, the number a socket has within its own driver, not its index in
// socket_table. The two part ways once a second driver registers, since that driver's socket 0
// gets a later slot. The driver's result comes back unchanged.
int ss_get_status(card_socket* s, u32* value)
{
    return s->ss_entry->get_status(s->sock, value);
}

int ss_set_socket(card_socket* s, ss_socket_state* state)
{
    return s->ss_entry->set_socket(s->sock, state);
}

int ss_set_io_map(card_socket* s, ss_io_map* io)
{
    return s->ss_entry->set_io_map(s->sock, io);
}

int ss_set_mem_map(card_socket* s, ss_mem_map* mem)
{
    return s->ss_entry->set_mem_map(s->sock, mem);
}

int ss_irq_to_index(card_socket* s, u32* value)
{
    return s->ss_entry->irq_to_index(s->sock, value);
}

int ss_index_to_irq(card_socket* s, u32* value)
{
    return s->ss_entry->index_to_irq(s->sock, value);
}

// Blanks the cached state before the driver's init, so that a later ss_set_socket does not carry
// over the settings of an earlier card.
static int ss_init(card_socket* s)
{
    s->socket = dead_socket;
    return s->ss_entry->init(s->sock);
}

static int ss_suspend(card_socket* s)
{
    s->socket = dead_socket;
    return s->ss_entry->suspend(s->sock);
}

// Turns a record back into its table index, which the timer steps take as their argument. A record
// that is not in the table gives -1, and the caller must test for it.
int cs_socket_number(card_socket* s)
{
    for (int i = 0; i < sockets; i++)
        if (socket_table[i] == s)
            return i;
    return -1;
}

// The order of the tests matters: null is ruled out before the magic is read, and Socket is
// checked against the count before it indexes the table. A client whose slot is empty fails too.
bool cs_client_ok(card_client* h)
{
    return h && h->client_magic == CLIENT_MAGIC && h->Socket < sockets && socket_table[h->Socket];
}

// Makes no check of its own, so the handle must have passed cs_client_ok before.
card_socket* cs_client_socket(card_client* h)
{
    return socket_table[h->Socket];
}

// On CS_NO_CARD the socket has already been stored in *s; on CS_BAD_HANDLE *s is left untouched.
int cs_present_socket(card_client* h, card_socket** s)
{
    if (!cs_client_ok(h))
        return CS_BAD_HANDLE;
    *s = socket_table[h->Socket];
    return ((*s)->state & SOCKET_PRESENT) ? CS_SUCCESS : CS_NO_CARD;
}

// Gives each of the driver's nsock sockets a record and a slot. If slots or memory run out it
// returns at once, and the sockets set up before that stay registered.
int register_ss_entry(int nsock, pccard_socket_ops* ops)
{
    for (int i = 0; i < nsock; i++) {
        // The table has MAX_SOCK entries: drivers offering more are cut off.
        int n;
        // Takes the first empty slot, or the one just past the end. With sockets at 2 and both
        // slots in use, n ends at 2, the record goes there and the count becomes 3; a refilled gap
        // leaves the count as it is.
        for (n = 0; n < sockets; n++)
            if (!socket_table[n])
                break;
        if (n == MAX_SOCK) {
            printk("<5>cs: no room for socket %d of the socket driver\n", i);
            return CS_OUT_OF_RESOURCE;
        }
        card_socket* s = (card_socket*)kmalloc(sizeof(card_socket), ALLOC_KERNEL);
        if (!s)
            return CS_OUT_OF_RESOURCE;
        memset(s, 0, sizeof(*s));
        s->ss_entry = ops;
        s->sock = (unsigned int)i;
        init_timer(&s->setup);
        init_timer(&s->shutdown);
        // Both timers carry the table index instead of the pointer. Their handlers look the record
        // up again and do nothing if the slot has become empty.
        s->setup.function = cs_setup_card;
        s->setup.data = (unsigned long)n;
        s->shutdown.function = cs_finish_shutdown;
        s->shutdown.data = (unsigned long)n;
        s->cis_mem.speed = (u16)cs_timing[T_CIS];
        socket_table[n] = s;
        if (n == sockets)
            sockets++;
        (void)ss_init(s);
        (void)ops->inquire((unsigned int)i, &s->cap);
        // proc_pccard is set by init_pcmcia_cs. If that has not run, or could not make the
        // directory, the socket works without a proc entry.
        if (proc_pccard) {
            char name[4];
            sprintf(name, "%02d", n);
            s->proc = proc_mkdir(name, proc_pccard);
            if (s->proc)
                (void)ops->proc_setup((unsigned int)i, s->proc);
        }
    }
    return 0;
}

// The proc entries go in a pass of their own because their names are built from the table index,
// and the second pass moves entries to other indexes.
void unregister_ss_entry(pccard_socket_ops* ops)
{
    for (int i = 0; i < sockets; i++) {
        card_socket* s = socket_table[i];
        if (s && s->ss_entry == ops && s->proc) {
            char name[4];
            sprintf(name, "%02d", i);
            remove_proc_entry(name, proc_pccard);
        }
    }
    // Runs from the top down: closing the gap at i moves just those entries that have been looked
    // at already, so no socket is skipped.
    for (int i = sockets - 1; i >= 0; i--) {
        card_socket* s = socket_table[i];
        if (!s || s->ss_entry != ops)
            continue;
        del_timer(&s->setup);
        del_timer(&s->shutdown);
        // Runs the shutdown step directly, now that both timers are stopped. It finds the socket
        // through the table and reaches the driver through ss_entry, so neither may be cleared
        // before this call.
        cs_finish_shutdown((unsigned long)i);
        cs_unmap_cis_window(s);
        cs_free_clients(s, false);
        s->ss_entry = nullptr;
        kfree(s);
        // Closes the gap so that the slots in use stay below the count. Removing index 1 of 3
        // moves entry 2 to index 1, lowers the count to 2 and clears slot 2.
        for (int j = i; j < sockets - 1; j++)
            socket_table[j] = socket_table[j + 1];
        sockets--;
        socket_table[sockets] = nullptr;
    }
}

// Calls the clients in list order and stops at the first nonzero answer, which is how one client
// can refuse a request; those after it do not hear of the event. Unbound and stale clients are
// passed over. The next pointer is read after the handler returns, so a handler must not free its
// own client record.
int cs_send_event(card_socket* s, u32 event, int priority)
{
    for (card_client* c = s->clients; c; c = c->next) {
        if (c->state & (CLIENT_UNBOUND | CLIENT_STALE))
            continue;
        if ((c->EventMask & event) && c->event_handler) {
            int ret = c->event_handler(event, priority, &c->event_callback_args);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// The set-up timer serves three steps in turn, and its function field says which comes next. It is
// set before the timer is started, so that the timer cannot fire into the previous step.
static void arm(kernel_timer* t, void (*fn)(unsigned long), u32 ticks)
{
    t->function = fn;
    mod_timer(t, jiffies + ticks);
}

// First half of a removal: clients are told at once, while the freeing waits T_SHUTDOWN ticks for
// cs_finish_shutdown. The pending bit makes a second call harmless until that step has cleared it.
void cs_begin_shutdown(card_socket* s)
{
    if (s->state & SOCKET_SHUTDOWN_PENDING)
        return;
    s->state |= SOCKET_SHUTDOWN_PENDING;
    (void)cs_send_event(s, CS_EVENT_CARD_REMOVAL, CS_EVENT_PRI_HIGH);
    // Clients are marked stale after the removal event, because cs_send_event passes over stale
    // ones and they would miss it. Master clients stay live, as they belong to the socket and not
    // to the card.
    for (card_client* c = s->clients; c; c = c->next)
        if (!(c->Attributes & INFO_MASTER_CLIENT))
            c->state |= CLIENT_STALE;
    // A set-up or reset still under way must not go on to power or announce a card that has left,
    // so its timer and its state bits are dropped together.
    if (s->state & (SOCKET_SETUP_PENDING | SOCKET_RESET_PENDING)) {
        del_timer(&s->setup);
        s->state &= ~(SOCKET_SUSPEND | SOCKET_SETUP_PENDING | SOCKET_RESET_PENDING);
    }
    mod_timer(&s->shutdown, jiffies + cs_timing[T_SHUTDOWN]);
    // Cleared last, so that cs_present_socket still succeeds for a client that is handling the
    // removal event.
    s->state &= ~SOCKET_PRESENT;
}

// Second half of a removal, run by the shutdown timer or directly by unregister_ss_entry. It
// resets the hardware and gives back what the old card left in the socket record.
void cs_finish_shutdown(unsigned long i)
{
    card_socket* s = socket_table[i];
    if (!s)
        return;
    // Drops the other bits, SOCKET_SHUTDOWN_PENDING among them, so a later removal can start
    // again. SOCKET_SETUP_PENDING has to survive: when a card is swapped, the set-up of the new
    // one is armed at 5 ticks while this runs after 2.
    s->state &= SOCKET_PRESENT | SOCKET_SETUP_PENDING;
    (void)ss_init(s);
    s->irq.AssignedIRQ = s->irq.Config = 0;
    s->lock_count = 0;
    s->cis_used = 0;
    cs_free_replacement_cis(s);
    s->functions = 0;
    if (s->config) {
        kfree(s->config);
        s->config = nullptr;
    }
    cs_free_regions(s);
    cs_free_clients(s, true);
}

// Takes the socket record as arg and a set of SS_ bits as events. More than one bit may be set,
// and each is handled in turn, detection first.
void cs_status_change(void* arg, unsigned int events)
{
    card_socket* s = (card_socket*)arg;
    if (events & SS_DETECT) {
        // Interrupts stay off from the status read until the timer is armed, so that no interrupt
        // handler on this processor changes the state between the tests and the steps that rely on
        // them.
        unsigned long flags = local_irq_save();
        u32 status;
        (void)ss_get_status(s, &status);
        // A card that was suspended and is still detected is kept: it skips the shutdown and just
        // goes through set-up again. A card that is present without a suspend is shut down even if
        // one is detected now, since it may be a different card.
        bool kept = (s->state & SOCKET_SUSPEND) && (status & SS_DETECT);
        if ((s->state & SOCKET_PRESENT) && !kept)
            cs_begin_shutdown(s);
        if ((status & SS_DETECT) || kept) {
            // Detection may change several times while a card is pushed in. Each change starts the
            // delay afresh, so set-up begins 5 ticks after the last one, or 20 on a resume.
            if (s->state & SOCKET_SETUP_PENDING)
                del_timer(&s->setup);
            s->state |= SOCKET_SETUP_PENDING;
            arm(&s->setup, cs_setup_card,
                (s->state & SOCKET_SUSPEND) ? cs_timing[T_RESUME] : cs_timing[T_SETUP]);
        }
        local_irq_restore(flags);
    }
    if (events & SS_BATDEAD)
        (void)cs_send_event(s, CS_EVENT_BATTERY_DEAD, CS_EVENT_PRI_LOW);
    if (events & SS_BATWARN)
        (void)cs_send_event(s, CS_EVENT_BATTERY_LOW, CS_EVENT_PRI_LOW);
    // A reset moves the ready line itself, so such changes are not reported to clients while one
    // is pending.
    if ((events & SS_READY) && !(s->state & SOCKET_RESET_PENDING))
        (void)cs_send_event(s, CS_EVENT_READY_CHANGE, CS_EVENT_PRI_LOW);
}

// First step of the set-up timer: waits until the voltage is known, marks the card present and
// powers it. If the card has gone by then the chain ends here.
void cs_setup_card(unsigned long i)
{
    card_socket* s = socket_table[i];
    if (!s)
        return;
    u32 status;
    (void)ss_get_status(s, &status);
    // The socket is still finding out the card's voltage, so the step repeats itself every 10
    // ticks. Counting from zero, the 101st try gives up.
    if (status & SS_PENDING) {
        if (++s->setup_timeout > 100) {
            printk("<5>cs: socket %ld voltage interrogation timed out\n", (long)i);
            return;
        }
        arm(&s->setup, cs_setup_card, 10);
        return;
    }
    if (!(status & SS_DETECT))
        return;
    s->state |= SOCKET_PRESENT;
    s->socket.flags = 0;
    // The voltage follows the card's key: 33 for SS_3VCARD, 50 if neither voltage bit is set.
    // SS_3VCARD is tested first and so wins when both bits are set.
    if (status & SS_3VCARD) {
        s->socket.Vcc = s->socket.Vpp = 33;
    } else if (status & SS_XVCARD) {
        printk("<5>cs: socket %ld: unsupported voltage key\n", (long)i);
        s->socket.Vcc = 0;
    } else {
        s->socket.Vcc = s->socket.Vpp = 50;
    }
    if (status & SS_CARDBUS) {
        s->state |= SOCKET_CARDBUS;
        printk("<5>cs: unsupported card type detected!\n");
    }
    (void)ss_set_socket(s, &s->socket);
    // The reset must wait until the supply has settled, T_VCC ticks from now.
    arm(&s->setup, cs_assert_reset, cs_timing[T_VCC]);
}

// Raises reset with the outputs enabled, holds it for T_RESET microseconds and lowers it again.
// SS_OUTPUT_ENA stays set afterwards, as the second write clears just SS_RESET.
static void cs_assert_reset(unsigned long i)
{
    card_socket* s = socket_table[i];
    if (!s)
        return;
    s->socket.flags |= SS_RESET | SS_OUTPUT_ENA;
    (void)ss_set_socket(s, &s->socket);
    udelay(cs_timing[T_RESET]);
    s->socket.flags &= ~SS_RESET;
    (void)ss_set_socket(s, &s->socket);
    // The counter is shared with the voltage wait in cs_setup_card, so it starts from zero again
    // for the ready checks.
    s->setup_timeout = 0;
    arm(&s->setup, cs_check_ready, cs_timing[T_UNRESET]);
}

// Last step of the chain, shared by resume, insertion and reset. The state bits pick the case, and
// SOCKET_SUSPEND is tested first because a resume has SOCKET_SETUP_PENDING set as well.
static void cs_check_ready(unsigned long i)
{
    card_socket* s = socket_table[i];
    if (!s)
        return;
    u32 status;
    (void)ss_get_status(s, &status);
    if (status & SS_READY) {
        if (s->state & SOCKET_SUSPEND) {
            // The bits are cleared before the card information is compared. If it changed during
            // the suspend, cs_status_change then sees a present card with no suspend, shuts it
            // down and sets it up as a new one.
            s->state &= ~(SOCKET_SUSPEND | SOCKET_SETUP_PENDING | SOCKET_RESET_PENDING);
            if (cs_cis_cache_changed(s))
                cs_status_change(s, SS_DETECT);
            else
                (void)cs_send_event(s, CS_EVENT_PM_RESUME, CS_EVENT_PRI_LOW);
        } else if (s->state & SOCKET_SETUP_PENDING) {
            (void)cs_send_event(s, CS_EVENT_CARD_INSERTION, CS_EVENT_PRI_LOW);
            // Cleared after the event, so handlers of the insertion still find set-up pending.
            s->state &= ~SOCKET_SETUP_PENDING;
        } else {
            (void)cs_send_event(s, CS_EVENT_CARD_RESET, CS_EVENT_PRI_LOW);
            // The client kept in reset_handle gets one more event, with info 0, straight to its
            // handler and whatever its EventMask says. The check covers a null handle as well.
            card_client* c = s->reset_handle;
            if (cs_client_ok(c) && c->event_handler) {
                c->event_callback_args.info = 0;
                (void)c->event_handler(CS_EVENT_RESET_COMPLETE, CS_EVENT_PRI_LOW, &c->event_callback_args);
            }
            s->state &= ~(SOCKET_SUSPEND | SOCKET_SETUP_PENDING | SOCKET_RESET_PENDING);
        }
        return;
    }
    // With a limit of 30 the 31st check gives up. The first comes 10 ticks after the reset and the
    // others 10 apart, so the last falls at 10 + 30 * 10 = 310 ticks.
    if (++s->setup_timeout > cs_timing[T_UNRESET_LIMIT]) {
        printk("<5>cs: socket %ld timed out during reset\n", (long)i);
        s->state &= ~(SOCKET_SUSPEND | SOCKET_SETUP_PENDING | SOCKET_RESET_PENDING);
        return;
    }
    arm(&s->setup, cs_check_ready, cs_timing[T_UNRESET_CHECK]);
}

// Runs the reset pulse of a socket on its set-up timer (ResetCard).
void cs_start_reset(card_socket* s)
{
    // Enters the chain past the voltage step, as the card is already powered. With no suspend or
    // set-up pending, cs_check_ready ends in its reset case.
    int n = cs_socket_number(s);
    if (n >= 0)
        cs_assert_reset((unsigned long)n);
}

// Suspends the sockets when request is 0 and resumes them otherwise. The result is 0 either way.
int cs_power_all(void* dev, int request)
{
    for (int i = 0; i < sockets; i++) {
        card_socket* s = socket_table[i];
        if (!s)
            continue;
        if (request == 0) {
            // Clients hear of the suspend before the socket is suspended, while they can still
            // reach the card. A socket already suspended is left alone, so its clients are not
            // told twice.
            if ((s->state & SOCKET_PRESENT) && !(s->state & SOCKET_SUSPEND)) {
                (void)cs_send_event(s, CS_EVENT_PM_SUSPEND, CS_EVENT_PRI_LOW);
                (void)ss_suspend(s);
                s->state |= SOCKET_SUSPEND;
            }
        } else {
            (void)ss_init(s);
            u32 status;
            (void)ss_get_status(s, &status);
            // Covers a card that was here and one that is here now; cs_status_change sorts them
            // out. A kept card resumes, a missing one is shut down, and one put into a socket that
            // was empty is set up as new.
            if ((s->state & SOCKET_PRESENT) || (status & SS_DETECT))
                cs_status_change(s, SS_DETECT);
        }
    }
    return 0;
}

// Touches neither SOCKET_SUSPEND nor the clients, so the caller has to see to both.
int cs_suspend_socket(card_socket* s)
{
    return ss_suspend(s);
}

// Result codes and services.

static const struct {
    int code;
    const char* text;
} cs_error_table[] = {
    {CS_SUCCESS, "Operation succeeded"},
    {CS_BAD_ADAPTER, "Bad adapter"},
    {CS_BAD_ATTRIBUTE, "Bad attribute"},
    {CS_BAD_BASE, "Bad base address"},
    {CS_BAD_EDC, "Bad EDC"},
    {CS_BAD_IRQ, "Bad IRQ"},
    {CS_BAD_OFFSET, "Bad offset"},
    {CS_BAD_PAGE, "Bad page number"},
    {CS_READ_FAILURE, "Read failure"},
    {CS_BAD_SIZE, "Bad size"},
    {CS_BAD_SOCKET, "Bad socket"},
    {CS_BAD_TYPE, "Bad type"},
    {CS_BAD_VCC, "Bad Vcc"},
    {CS_BAD_VPP, "Bad Vpp"},
    {CS_BAD_WINDOW, "Bad window"},
    {CS_WRITE_FAILURE, "Write failure"},
    {CS_NO_CARD, "No card present"},
    {CS_UNSUPPORTED_FUNCTION, "Usupported function"},
    {CS_UNSUPPORTED_MODE, "Unsupported mode"},
    {CS_BAD_SPEED, "Bad speed"},
    {CS_BUSY, "Resource busy"},
    {CS_GENERAL_FAILURE, "General failure"},
    {CS_WRITE_PROTECTED, "Write protected"},
    {CS_BAD_ARG_LENGTH, "Bad argument length"},
    {CS_BAD_ARGS, "Bad arguments"},
    {CS_CONFIGURATION_LOCKED, "Configuration locked"},
    {CS_IN_USE, "Resource in use"},
    {CS_NO_MORE_ITEMS, "No more items"},
    {CS_OUT_OF_RESOURCE, "Out of resource"},
    {CS_BAD_HANDLE, "Bad handle"},
    {CS_BAD_TUPLE, "Bad CIS tuple"},
};

// Used for messages; calls are dispatched by the switch in CardServices. A new service therefore
// needs an entry here and a case there.
static const struct {
    int func;
    const char* name;
} cs_service_table[] = {
    {AccessConfigurationRegister, "AccessConfigurationRegister"},
    {AddSocketServices, "AddSocketServices"},
    {AdjustResourceInfo, "AdjustResourceInfo"},
    {CheckEraseQueue, "CheckEraseQueue"},
    {CloseMemory, "CloseMemory"},
    {DeregisterClient, "DeregisterClient"},
    {DeregisterEraseQueue, "DeregisterEraseQueue"},
    {GetCardServicesInfo, "GetCardServicesInfo"},
    {GetClientInfo, "GetClientInfo"},
    {GetConfigurationInfo, "GetConfigurationInfo"},
    {GetEventMask, "GetEventMask"},
    {GetFirstClient, "GetFirstClient"},
    {GetFirstRegion, "GetFirstRegion"},
    {GetFirstTuple, "GetFirstTuple"},
    {GetNextClient, "GetNextClient"},
    {GetNextRegion, "GetNextRegion"},
    {GetNextTuple, "GetNextTuple"},
    {GetStatus, "GetStatus"},
    {GetTupleData, "GetTupleData"},
    {MapMemPage, "MapMemPage"},
    {ModifyConfiguration, "ModifyConfiguration"},
    {ModifyWindow, "ModifyWindow"},
    {OpenMemory, "OpenMemory"},
    {ParseTuple, "ParseTuple"},
    {ReadMemory, "ReadMemory"},
    {RegisterClient, "RegisterClient"},
    {RegisterEraseQueue, "RegisterEraseQueue"},
    {RegisterMTD, "RegisterMTD"},
    {ReleaseConfiguration, "ReleaseConfiguration"},
    {ReleaseIO, "ReleaseIO"},
    {ReleaseIRQ, "ReleaseIRQ"},
    {ReleaseWindow, "ReleaseWindow"},
    {RequestConfiguration, "RequestConfiguration"},
    {RequestIO, "RequestIO"},
    {RequestIRQ, "RequestIRQ"},
    {RequestSocketMask, "RequestSocketMask"},
    {RequestWindow, "RequestWindow"},
    {ResetCard, "ResetCard"},
    {SetEventMask, "SetEventMask"},
    {ValidateCIS, "ValidateCIS"},
    {WriteMemory, "WriteMemory"},
    {BindDevice, "BindDevice"},
    {BindMTD, "BindMTD"},
    {ReportError, "ReportError"},
    {SuspendCard, "SuspendCard"},
    {ResumeCard, "ResumeCard"},
    {EjectCard, "EjectCard"},
    {InsertCard, "InsertCard"},
    {ReplaceCIS, "ReplaceCIS"},
};

// Gives null for an unknown code, so that the caller can print the number instead.
const char* cs_error_text(int code)
{
    for (const auto& e : cs_error_table)
        if (e.code == code)
            return e.text;
    return nullptr;
}

const char* cs_service_name(int func)
{
    for (const auto& e : cs_service_table)
        if (e.func == func)
            return e.name;
    return nullptr;
}

int pcmcia_get_card_services_info(cs_servinfo* info)
{
    info->Signature[0] = 'C';
    info->Signature[1] = 'S';
    // ds_init sizes its own socket array from this count, once, so socket drivers have to register
    // before it runs.
    info->Count = sockets;
    info->Revision = CS_RELEASE_CODE;
    info->CSLevel = CS_LEVEL;
    info->VendorString = CS_BANNER;
    return CS_SUCCESS;
}

// Prints one line in two parts: the driver's name if the handle is a live client, then the service
// and the result. A null handle is allowed and just leaves out the name.
int pcmcia_report_error(card_client* handle, cs_error_info* err)
{
    if (handle && handle->client_magic == CLIENT_MAGIC)
        printk("<5>%s: ", handle->dev_info);
    else
        printk("<5>");
    const char* serv = cs_service_name((int)err->func);
    if (!serv)
        serv = "Unknown service number";
    const char* text = cs_error_text((int)err->retcode);
    if (text)
        printk("%s: %s\n", serv, text);
    else
        printk("%s: Unknown error code %#x\n", serv, err->retcode);
    return CS_SUCCESS;
}

// Services a card driver reaches by number.
extern "C" int CardServices(int func, void* a1, void* a2, void* a3)
{
    // The number alone decides what the untyped arguments are cast to, so nothing checks that a
    // caller passes the records its service expects.
    switch (func) {
    case AccessConfigurationRegister: return pcmcia_access_configuration_register((card_client*)a1, (cs_conf_reg*)a2);
    case AdjustResourceInfo: return pcmcia_adjust_resource_info((card_client*)a1, (cs_adjust*)a2);
    case DeregisterClient: return pcmcia_deregister_client((card_client*)a1);
    case GetCardServicesInfo: return pcmcia_get_card_services_info((cs_servinfo*)a1);
    case GetConfigurationInfo: return pcmcia_get_configuration_info((card_client*)a1, (cs_config_info*)a2);
    case GetFirstClient: return pcmcia_get_first_client((card_client**)a1, (cs_client_req*)a2);
    case GetFirstTuple: return pcmcia_get_first_tuple((card_client*)a1, (cs_tuple*)a2);
    case GetNextClient: return pcmcia_get_next_client((card_client**)a1, (cs_client_req*)a2);
    case GetNextTuple: return pcmcia_get_next_tuple((card_client*)a1, (cs_tuple*)a2);
    case GetStatus: return pcmcia_get_status((card_client*)a1, (cs_status*)a2);
    case GetTupleData: return pcmcia_get_tuple_data((card_client*)a1, (cs_tuple*)a2);
    case GetFirstRegion: return pcmcia_get_first_region((card_client*)a1, (cs_region_info*)a2);
    case GetNextRegion: return pcmcia_get_next_region((card_client*)a1, (cs_region_info*)a2);
    case CheckEraseQueue: return pcmcia_check_erase_queue((cs_erase_queue*)a1);
    case CloseMemory: return pcmcia_close_memory((card_region*)a1);
    case CopyMemory: return pcmcia_copy_memory((card_region*)a1);
    case DeregisterEraseQueue: return pcmcia_deregister_erase_queue((cs_erase_queue*)a1);
    case ReadMemory: return pcmcia_read_memory((card_region*)a1, (cs_mem_op*)a2, a3);
    case WriteMemory: return pcmcia_write_memory((card_region*)a1, (cs_mem_op*)a2, a3);
    case BindMTD: return pcmcia_bind_mtd((cs_mtd_bind*)a1);
    // a1 points to one slot used both ways: it holds the client handle on entry and the region on
    // return. The slot is overwritten on failure too, so a caller that still needs its handle must
    // pass a copy. RegisterEraseQueue and RequestWindow work the same way.
    case OpenMemory: {
        if (!a1)
            return CS_BAD_HANDLE;
        card_region* r = nullptr;
        int ret = pcmcia_open_memory((card_client**)a1, (cs_open_mem*)a2, &r);
        *(card_region**)a1 = r;
        return ret;
    }
    case RegisterEraseQueue: {
        if (!a1)
            return CS_BAD_HANDLE;
        cs_erase_queue* q = nullptr;
        int ret = pcmcia_register_erase_queue((card_client**)a1, (cs_eraseq_hdr*)a2, &q);
        *(cs_erase_queue**)a1 = q;
        return ret;
    }
    case MapMemPage: return pcmcia_map_mem_page((card_window*)a1, (cs_memreq*)a2);
    case ModifyConfiguration: return pcmcia_modify_configuration((card_client*)a1, (cs_modconf*)a2);
    case ModifyWindow: return pcmcia_modify_window((card_window*)a1, (cs_modwin*)a2);
    case ParseTuple: return pcmcia_parse_tuple((card_client*)a1, (cs_tuple*)a2, (cs_cis_parse*)a3);
    case RegisterClient: return pcmcia_register_client((card_client**)a1, (cs_client_reg*)a2);
    case ReleaseConfiguration: return pcmcia_release_configuration((card_client*)a1);
    case ReleaseIO: return pcmcia_release_io((card_client*)a1, (cs_io_req*)a2);
    case ReleaseIRQ: return pcmcia_release_irq((card_client*)a1, (cs_irq_req*)a2);
    case ReleaseWindow: return pcmcia_release_window((card_window*)a1);
    case RequestConfiguration: return pcmcia_request_configuration((card_client*)a1, (cs_config_req*)a2);
    case RequestIO: return pcmcia_request_io((card_client*)a1, (cs_io_req*)a2);
    case RequestIRQ: return pcmcia_request_irq((card_client*)a1, (cs_irq_req*)a2);
    case RequestWindow: {
        if (!a1)
            return CS_BAD_HANDLE;
        card_window* w = nullptr;
        int ret = pcmcia_request_window((card_client**)a1, (cs_win_req*)a2, &w);
        *(card_window**)a1 = w;
        return ret;
    }
    case ResetCard: return pcmcia_reset_card((card_client*)a1, a2);
    case SetEventMask: return pcmcia_set_event_mask((card_client*)a1, (cs_event_mask*)a2);
    case ValidateCIS: return pcmcia_validate_cis((card_client*)a1, (u32*)a2);
    case BindDevice: return pcmcia_bind_device((cs_bind_req*)a1);
    case ReportError: return pcmcia_report_error((card_client*)a1, (cs_error_info*)a2);
    case SuspendCard: return pcmcia_suspend_card((card_client*)a1, a2);
    case ResumeCard: return pcmcia_resume_card((card_client*)a1, a2);
    case EjectCard: return pcmcia_eject_card((card_client*)a1, a2);
    case InsertCard: return pcmcia_insert_card((card_client*)a1, a2);
    case ReplaceCIS: return pcmcia_replace_cis((card_client*)a1, (cs_cis_replace*)a2);
    case GetFirstWindow: return pcmcia_get_first_window((card_client**)a1, (cs_win_req*)a2);
    case GetNextWindow: return pcmcia_get_next_window((card_window**)a1, (cs_win_req*)a2);
    case GetMemPage: return pcmcia_get_mem_page((card_window*)a1, (cs_memreq*)a2);
    default: return CS_UNSUPPORTED_FUNCTION;
    }
}

// Must run before socket drivers register, because register_ss_entry makes its directories under
// proc_pccard.
extern "C" __init int init_pcmcia_cs(void)
{
    printk("<6>%s\n", CS_BANNER);
    printk("<6>  %s\n", "options:  none");
    proc_pccard = proc_mkdir("pccard", proc_bus);
    return 0;
}
