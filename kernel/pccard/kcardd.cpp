// The card event thread "kcardd": it reads every socket's events like any
// reader of the "pcmcia" device, names an inserted card's driver from the
// card database, binds it, and unbinds it when the card goes.
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/ds.h>

// One kernel thread binds and unbinds card drivers for the sockets. ds_start hands the socket
// services their memory and port ranges, hangs a reader on each socket and starts the thread,
// which sleeps on kcardd_wait and takes queued events when woken. An insertion or reset leads
// through the card's tuples to a driver and a bind request for each of its modules; a removal or
// ejection request undoes this from the records kept in kc. Identification works in shared
// buffers, so it has to stay on this one thread.
wait_queue_head kcardd_wait = WAIT_QUEUE_HEAD_INIT(kcardd_wait);

namespace {

#define KC_PRESENT 0x1
#define KC_SETUP 0x2

// The state of one socket, indexed like ds_sockets. A non-null driver means that a bind was begun,
// even if it stopped half way; chain[m] then heads the records of module m, or is null if that
// module was not bound.
struct kcardd_socket {
    u32 flags;
    ds_reader* reader;
    card_db_driver* driver;
    ds_bind_info* chain[4];
};

kcardd_socket kc[MAX_SOCK];
bool kcardd_off; // "kcardd=off": cards stay unbound for clients of one's own
bool kcardd_running;
int kcardd_pid;

// Tuple buffers and parse records are too big for the stack.
u8 tuple_buf[255];
cs_cis_parse parse_buf;

// Each step builds on what the one before left in the same tuple record. A tuple that can't be
// found gives -1 without a message, while a read or parse failure is logged. The data lands in
// tuple_buf, so the next call overwrites it.
int read_tuple(card_client* h, int sock, u8 code, cs_cis_parse* parse)
{
    cs_tuple t;
    memset(&t, 0, sizeof(t));
    t.DesiredTuple = code;
    t.TupleData = tuple_buf;
    t.TupleDataMax = 255;
    if (CardServices(GetFirstTuple, h, &t, nullptr) != CS_SUCCESS)
        return -1;
    if (CardServices(GetTupleData, h, &t, nullptr) != CS_SUCCESS) {
        printk("<5>error reading CIS data on socket %d\n", sock);
        return -1;
    }
    if (CardServices(ParseTuple, h, &t, parse) != CS_SUCCESS) {
        printk("<5>error parsing CIS on socket %d\n", sock);
        return -1;
    }
    return 0;
}

struct tuple_ctx {
    card_client* h;
};

// Callback for card_db_match, with a tuple_ctx as ctx. Bytes past the tuple's end become zeros:
// with offset 2, len 4 and 5 data bytes, three are copied and one zero follows. If the tuple fills
// buf, no terminator is added.
bool read_tuple_string(void* ctx, u8 code, u8 offset, char* buf, unsigned int len)
{
    card_client* h = ((tuple_ctx*)ctx)->h;
    cs_tuple t;
    memset(&t, 0, sizeof(t));
    t.DesiredTuple = code;
    t.TupleData = tuple_buf;
    t.TupleDataMax = 255;
    if (CardServices(GetFirstTuple, h, &t, nullptr) != CS_SUCCESS ||
        CardServices(GetTupleData, h, &t, nullptr) != CS_SUCCESS)
        return false;
    memset(buf, 0, len);
    for (unsigned int k = 0; k < len && offset + k < t.TupleDataLen; k++)
        buf[k] = (char)tuple_buf[offset + k];
    return true;
}

card_db_driver* kcardd_identify(int sock)
{
    card_client* h = ds_sockets[sock].handle;
    // ids.vers points into this copy, because parse_buf is scratch; static keeps the record off
    // the stack.
    static cistpl_vers_1 vers;
    card_ids ids;
    memset(&ids, 0, sizeof(ids));
    tuple_ctx ctx = {h};
    u32 count = 0;
    // Without a valid CIS the ids stay zeroed and no read_tuple callback is set, yet the database
    // is still asked.
    if (CardServices(ValidateCIS, h, &count, nullptr) == CS_SUCCESS && count) {
        if (read_tuple(h, sock, CISTPL_FUNCID, &parse_buf) == 0) {
            ids.have_funcid = true;
            ids.func = parse_buf.funcid.func;
        }
        if (read_tuple(h, sock, CISTPL_MANFID, &parse_buf) == 0) {
            ids.have_manfid = true;
            ids.manf = parse_buf.manfid.manf;
            ids.card = parse_buf.manfid.card;
        }
        if (read_tuple(h, sock, CISTPL_VERS_1, &parse_buf) == 0) {
            vers = parse_buf.version_1;
            ids.have_vers = true;
            ids.ns = vers.ns;
            for (u32 d = 0; d < vers.ns && d < 4; d++)
                ids.vers[d] = vers.str + vers.ofs[d];
        }
        ids.read_tuple = read_tuple_string;
        ids.ctx = &ctx;
    }
    const char* name = nullptr;
    card_db_driver* d = card_db_match(&ids, &name);
    if (d)
        printk("<5>socket %d: %s\n", sock, name);
    return d;
}

void kcardd_bind_socket(int sock)
{
    kcardd_socket* k = &kc[sock];
    // A reset event comes here too, and must not bind a second time.
    if (k->driver)
        return;
    printk("<5>initializing socket %d\n", sock);
    card_db_driver* d = kcardd_identify(sock);
    if (!d || d == k->driver)
        return;
    // Set before the modules are bound, so that kcardd_unbind_socket can undo a bind that stops
    // half way.
    k->driver = d;
    d->use_count++;
    for (u32 m = 0; m < d->nmod; m++) {
        ds_bind_info* b = (ds_bind_info*)kmalloc(sizeof(ds_bind_info), ALLOC_KERNEL);
        if (!b)
            return;
        memset(b, 0, sizeof(*b));
        strlcpy(b->dev_info, d->module[m], DEV_NAME_LEN);
        b->function = strcmp(d->module[m], "cb_enabler") == 0 ? 0xFF : (u8)d->function[m];
        int ret = ds_bind_request(sock, b);
        // This answer does not end the work: the device info is still fetched and the record kept.
        if (ret == -EBUSY) {
            printk("<5>'%s' already bound to socket %d\n", b->dev_info, sock);
        } else if (ret) {
            printk("<5>bind '%s' to socket %d failed\n", b->dev_info, sock);
            kfree(b);
            return;
        }
        int tries = 0;
        // Ten queries with 100 ms between them make nine waits, about 900 ms, before the bind
        // request is taken back.
        while (ds_get_device_info(sock, b, 1) != 0) {
            if (++tries == 10) {
                printk("<5>get dev info on socket %d failed\n", sock);
                (void)ds_unbind_request(sock, b);
                kfree(b);
                return;
            }
            mdelay(100);
        }
        k->chain[m] = b;
        // The further device nodes, each in a record of its own.
        ds_bind_info* last = b;
        // Each new record starts as a copy of the last, from which the query goes on to the next
        // node. The copy must be made before last->instance is overwritten with the chain link. A
        // null next ends the walk.
        for (;;) {
            ds_bind_info* n = (ds_bind_info*)kmalloc(sizeof(ds_bind_info), ALLOC_KERNEL);
            if (!n)
                break;
            *n = *last;
            if (!n->next || ds_get_device_info(sock, n, 0) != 0) {
                kfree(n);
                break;
            }
            last->instance = (card_dev_link*)n; // the chain link of the kept records
            last = n;
        }
        last->instance = nullptr;
    }
}

void free_chain(ds_bind_info* b)
{
    while (b) {
        // The link has to be read before the record that holds it is freed.
        ds_bind_info* n = (ds_bind_info*)b->instance;
        kfree(b);
        b = n;
    }
}

void kcardd_unbind_socket(int sock)
{
    kcardd_socket* k = &kc[sock];
    if (!k->driver)
        return;
    printk("<5>shutting down socket %d\n", sock);
    for (u32 m = 0; m < k->driver->nmod; m++) {
        if (!k->chain[m])
            continue;
        if (ds_unbind_request(sock, k->chain[m]) != 0)
            printk("<5>unbind '%s' from socket %d failed\n", k->chain[m]->dev_info, sock);
        // The records go even if the unbind request failed. The driver is cleared after the loop,
        // which takes nmod from it.
        free_chain(k->chain[m]);
        k->chain[m] = nullptr;
    }
    k->driver->use_count--;
    k->driver = nullptr;
}

// A repeated event leaves the binding as it is: bind returns when a driver is set, unbind when
// none is. A reset after a failed identification tries again.
void kcardd_handle_event(u32 event, int sock)
{
    kcardd_socket* k = &kc[sock];
    switch (event) {
    case CS_EVENT_CARD_INSERTION:
    case 0x8000:
        k->flags |= KC_PRESENT | KC_SETUP;
        kcardd_bind_socket(sock);
        break;
    case CS_EVENT_CARD_RESET:
        k->flags |= KC_SETUP;
        kcardd_bind_socket(sock);
        break;
    case CS_EVENT_RESET_PHYSICAL:
        k->flags &= ~KC_SETUP;
        break;
    case CS_EVENT_CARD_REMOVAL:
        k->flags &= ~(KC_PRESENT | KC_SETUP);
        kcardd_unbind_socket(sock);
        break;
    case CS_EVENT_EJECTION_REQUEST: {
        // Nothing here ever refuses an ejection.
        kcardd_unbind_socket(sock);
        ds_socket* s = &ds_sockets[sock];
        if (s->req_pending) {
            // This answer counts req_pending down, and the waiter on s->request is woken when it
            // reaches 0. The unbind comes first, so that it is done by then.
            s->req_pending--;
            s->req_result = 0;
            if (s->req_pending == 0)
                wake_up_interruptible(&s->request);
        }
        break;
    }
    default:
        break;
    }
}

// Takes at most one event per socket in a pass, so that a busy socket can't hold up the others. A
// pending signal ends the thread.
int kcardd_thread(void*)
{
    kcardd_running = true;
    daemonize();
    strcpy(current->comm, "kcardd");
    static u32 event; // the event in hand, the thread's own
    for (;;) {
        for (int i = 0; i < ds_socket_count && i < MAX_SOCK; i++) {
            bool have = false;
            {
                // Interrupts are off just for the queue access. The event is handled with them on,
                // since binding allocates memory and waits.
                irq_guard off;
                if (kc[i].reader && !ds_queue_empty(kc[i].reader)) {
                    event = ds_take_event(kc[i].reader);
                    have = true;
                }
            }
            if (have)
                kcardd_handle_event(event, i);
        }
        // Interrupts stay off from this last look at the queues to the sleep. Otherwise an event
        // queued in between could send its wake-up before the thread is on kcardd_wait, and the
        // thread would sleep with work waiting.
        irq_guard off;
        bool pending = false;
        for (int i = 0; i < ds_socket_count && i < MAX_SOCK; i++)
            if (kc[i].reader && !ds_queue_empty(kc[i].reader))
                pending = true;
        if (!pending)
            interruptible_sleep_on(&kcardd_wait);
        if (signal_pending(current)) {
            kcardd_running = false;
            return 0;
        }
    }
}

// Sockets without a reader are skipped, so this also cleans up after kcardd_open_readers stopped
// half way. Unlinking comes before kfree, so that the list does not lead to a freed reader.
void kcardd_close_readers(void)
{
    for (int i = 0; i < ds_socket_count && i < MAX_SOCK; i++) {
        ds_socket* s = &ds_sockets[i];
        ds_reader* r = kc[i].reader;
        if (!r)
            continue;
        irq_guard off;
        s->state &= ~DS_SOCKET_BUSY;
        for (ds_reader** p = &s->readers; *p; p = &(*p)->next)
            if (*p == r) {
                *p = r->next;
                break;
            }
        r->magic = 0;
        kfree(r);
        kc[i].reader = nullptr;
    }
}

// On -ENOMEM the readers made so far stay linked; ds_start then removes them through
// kcardd_close_readers.
int kcardd_open_readers(void)
{
    for (int i = 0; i < ds_socket_count && i < MAX_SOCK; i++) {
        ds_reader* r = (ds_reader*)kmalloc(sizeof(ds_reader), ALLOC_KERNEL);
        if (!r)
            return -ENOMEM;
        memset(r, 0, sizeof(*r));
        r->magic = DS_READER_MAGIC;
        irq_guard off;
        ds_socket* s = &ds_sockets[i];
        s->state |= DS_SOCKET_BUSY;
        r->next = s->readers;
        s->readers = r;
        kc[i].reader = r;
    }
    return 0;
}

// Returns 1 when the option was taken and 0 for any text other than "off".
__init int kcardd_option(char* rest)
{
    if (strcmp(rest, "off") != 0)
        return 0;
    kcardd_off = true;
    return 1;
}

} // namespace

__setup("kcardd=", kcardd_option);

// The ranges are added before kcardd_off is looked at, so other clients have them even with
// "kcardd=off".
int ds_start(void)
{
    card_client* h = ds_sockets[0].handle;
    cs_adjust adj;
    memset(&adj, 0, sizeof(adj));
    adj.Action = ADD_MANAGED_RESOURCE;
    adj.Resource = RES_MEMORY_RANGE;
    // This covers 0xC0000 to 0xFFFFF.
    adj.resource.memory.Base = 0xC0000;
    adj.resource.memory.Size = 0x40000;
    if (CardServices(AdjustResourceInfo, h, &adj, nullptr) != CS_SUCCESS)
        return -1;
    // The record is used again with Action unchanged; the ports run from 0x100 to 0x4FF.
    adj.Resource = RES_IO_RANGE;
    adj.resource.io.BasePort = 0x100;
    adj.resource.io.NumPorts = 0x400;
    if (CardServices(AdjustResourceInfo, h, &adj, nullptr) != CS_SUCCESS)
        return -1;
    if (kcardd_off)
        return 0;
    if (kcardd_open_readers() != 0) {
        kcardd_close_readers();
        return -1;
    }
    kcardd_pid = kernel_thread(kcardd_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
    if (kcardd_pid < 0) {
        kcardd_close_readers();
        return -1;
    }
    return 0;
}
