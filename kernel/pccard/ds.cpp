// Driver services: card drivers registered by name and bound to sockets,
// the master client of each socket that hands every card event to its
// readers, and the "pcmcia" device through which programs read those
// events and drive Card Services.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <abi/errno.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/poll.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/ds.h>

// Links Card Services to user programs. ds_init registers a master client for the sockets, and its
// handler ds_event puts card events into the queues of the open readers, from which ds_read takes
// them. A program that opened the device for writing answers ejection requests: ds_eject_request
// sleeps until ds_write brings the reply. Drivers and sockets meet by name, through a
// pccard_driver record made by whichever comes first, registration or binding, and counted by
// use_count. ds_sockets is one array that stays in place, since ds_event works out the socket
// number from a pointer into it.
ds_socket* ds_sockets;
int ds_socket_count;
int ds_major;

namespace {

pccard_driver* root_driver;
u32 ds_starting = 1; // drivers registered before start-up ends get status 1

// Names are compared over at most DEV_NAME_LEN characters, and the record added last is found
// first.
pccard_driver* find_driver(const char* name)
{
    for (pccard_driver* d = root_driver; d; d = d->next)
        if (strncmp(d->dev_info, name, DEV_NAME_LEN) == 0)
            return d;
    return nullptr;
}

// A new record has no attach or detach function, which marks a name that was bound before its
// driver registered. register_pccard_driver fills them in later.
pccard_driver* find_or_create(const char* name)
{
    pccard_driver* d = find_driver(name);
    if (d)
        return d;
    d = (pccard_driver*)kmalloc(sizeof(pccard_driver), ALLOC_KERNEL);
    if (!d)
        return nullptr;
    memset(d, 0, sizeof(*d));
    strlcpy(d->dev_info, name, DEV_NAME_LEN);
    d->status = ds_starting;
    d->next = root_driver;
    root_driver = d;
    return d;
}

// The caller must have seen use_count at 0, because bindings point to the record and it is freed
// here.
void unlink_driver(pccard_driver* d)
{
    for (pccard_driver** p = &root_driver; *p; p = &(*p)->next)
        if (*p == d) {
            *p = d->next;
            break;
        }
    kfree(d);
}

ds_socket* socket_of(cs_event_args* args)
{
    return (ds_socket*)args->client_data;
}

// Tells the readers of a removal that ds_event put off. The pending bit goes first, so that the
// next removal can arm the timer again.
void ds_removal_timer(unsigned long i)
{
    ds_sockets[i].state &= ~DS_SOCKET_REMOVAL_PENDING;
    ds_broadcast_event((int)i, CS_EVENT_CARD_REMOVAL);
}

// Handler of the master clients. The result goes back to cs_send_event, where a nonzero value
// stops the event; the ejection request is the one case that can give such a value, and so refuse.
int ds_event(u32 event, int, cs_event_args* args)
{
    ds_socket* s = socket_of(args);
    int i = (int)(s - ds_sockets);
    switch (event) {
    case CS_EVENT_CARD_REMOVAL:
        s->state &= ~DS_SOCKET_PRESENT;
        // Readers hear of the removal 10 ticks later, when the shutdown in Card Services, due
        // after 2, has run. The insertion of a next card takes at least 5 + 40 + 10 = 55 ticks
        // from its detection, so the two reach readers in order. A repeated removal does not move
        // the timer.
        if (!(s->state & DS_SOCKET_REMOVAL_PENDING)) {
            s->state |= DS_SOCKET_REMOVAL_PENDING;
            mod_timer(&s->removal, jiffies + 10);
        }
        break;
    case CS_EVENT_CARD_INSERTION:
        s->state |= DS_SOCKET_PRESENT;
        ds_broadcast_event(i, event);
        break;
    case CS_EVENT_EJECTION_REQUEST:
        return ds_eject_request(i);
    default:
        ds_broadcast_event(i, event);
        break;
    }
    return 0;
}

int proc_read_drivers(char* page, char** start, off_t off, int count, int* eof, void*)
{
    // A line takes at most 24 + 1 + 11 + 1 + 11 + 1 = 49 bytes. The last one starts at 3999 or
    // below and ends by 4048, so it fits the 4096-byte page uncut; a longer list stops there.
    int n = 0;
    for (pccard_driver* d = root_driver; d && n < 4000; d = d->next)
        n += snprintf(page + n, 4096 - n, "%-24.24s %d %d\n", d->dev_info, (int)d->status, (int)d->use_count);
    if (off >= n) {
        *eof = 1;
        return 0;
    }
    *start = page + off;
    // Hands out the part from off onwards, and sets eof once the rest fits into count.
    n -= off;
    if (n > count)
        n = count;
    else
        *eof = 1;
    return n;
}

} // namespace

// Passing a null handle gives a message without a driver name.
void ds_report_error(card_client* handle, u32 func, int ret)
{
    cs_error_info err = {func, (u32)ret};
    (void)CardServices(ReportError, handle, &err, nullptr);
}

// Adds to a ring in which equal indexes mean empty, so it holds DS_MAX_EVENTS - 1 events. When
// head runs into tail the oldest event is dropped: a reader that falls behind loses old events and
// keeps the newest.
void ds_queue_event(ds_reader* r, u32 event)
{
    r->event[r->head] = event;
    r->head = (r->head + 1) % DS_MAX_EVENTS;
    if (r->head == r->tail)
        r->tail = (r->tail + 1) % DS_MAX_EVENTS;
}

bool ds_queue_empty(const ds_reader* r)
{
    return r->head == r->tail;
}

// The queue must not be empty: there is no test here, and tail would run past head.
u32 ds_take_event(ds_reader* r)
{
    u32 e = r->event[r->tail];
    r->tail = (r->tail + 1) % DS_MAX_EVENTS;
    return e;
}

// Each reader gets its own copy, so a slow one delays nobody else. The queues are filled before
// the wake-ups, so that a woken reader finds its event.
void ds_broadcast_event(int i, u32 event)
{
    extern wait_queue_head kcardd_wait;
    ds_socket* s = &ds_sockets[i];
    for (ds_reader* r = s->readers; r; r = r->next)
        ds_queue_event(r, event);
    wake_up_interruptible_all(&s->queue);
    wake_up_interruptible_all(&kcardd_wait);
}

// Asks the program that holds the device open for writing whether the card may go. A result of 0
// allows it. With no such program there is nobody to ask, and the readers are just informed. One
// request can be open at a time; a second gets CS_IN_USE.
int ds_eject_request(int i)
{
    ds_socket* s = &ds_sockets[i];
    if (s->req_pending)
        return CS_IN_USE;
    // Set before the broadcast, since ds_write turns down an answer when no request is pending.
    if (s->state & DS_SOCKET_BUSY)
        s->req_pending = 1;
    s->req_result = 0;
    ds_broadcast_event(i, CS_EVENT_EJECTION_REQUEST);
    if (s->req_pending) {
        // The guard covers both the test and the going to sleep, and the loop tests again after
        // each wake-up, so an answer that is already there is not slept through.
        irq_guard off;
        while (s->req_pending > 0 && s->req_result == 0) {
            interruptible_sleep_on(&s->request);
            if (signal_pending(current)) {
                // Withdraws the request, so that a late answer gets an error from ds_write and the
                // next ejection is not refused as still in use.
                s->req_pending = 0;
                return CS_IN_USE;
            }
        }
        return (int)s->req_result;
    }
    return 0;
}

// May come before or after the binding. Sockets bound to the name earlier have been waiting
// without an instance, and attach is called once for each of those bindings here.
int register_pccard_driver(const char* name, card_dev_link* (*attach)(void), void (*detach)(card_dev_link*))
{
    pccard_driver* d = find_or_create(name);
    if (!d)
        return -ENOMEM;
    d->attach = attach;
    d->detach = detach;
    if (d->use_count == 0)
        return 0;
    for (int i = 0; i < ds_socket_count; i++)
        for (ds_binding* b = ds_sockets[i].bind; b; b = b->next) {
            if (b->driver != d)
                continue;
            b->instance = attach();
            if (!b->instance)
                printk("<5>ds: unable to create instance of '%s'!\n", d->dev_info);
        }
    return 0;
}

// An unbound driver is freed at once. A bound one keeps its record, as the bindings still point to
// it, but loses its functions and instances; ds_unbind_request frees the record with the last
// binding. No detach is called here.
int unregister_pccard_driver(const char* name)
{
    pccard_driver* d = find_driver(name);
    if (!d)
        return -ENODEV;
    if (d->use_count == 0) {
        unlink_driver(d);
        return 0;
    }
    d->attach = nullptr;
    d->detach = nullptr;
    for (int i = 0; i < ds_socket_count; i++)
        for (ds_binding* b = ds_sockets[i].bind; b; b = b->next)
            if (b->driver == d)
                b->instance = nullptr;
    return 0;
}

// Binds a driver to socket i by name, even if the driver has not registered yet; the instance then
// waits for register_pccard_driver.
int ds_bind_request(int i, ds_bind_info* bind)
{
    pccard_driver* d = find_or_create(bind->dev_info);
    if (!d)
        return -ENOMEM;
    ds_socket* s = &ds_sockets[i];
    // A driver is bound at most once per socket. The existing instance is filled in for callers
    // inside the kernel, as the ioctl path copies nothing back on an error.
    for (ds_binding* b = s->bind; b; b = b->next)
        if (b->driver == d) {
            bind->instance = b->instance;
            return -EBUSY;
        }
    cs_bind_req req = {(u16)i, bind->function, d->dev_info};
    int ret = CardServices(BindDevice, &req, nullptr, nullptr);
    if (ret != CS_SUCCESS) {
        ds_report_error(nullptr, BindDevice, ret);
        printk("<5>ds: unable to bind '%s' to socket %d\n", d->dev_info, i);
        return -ENODEV;
    }
    ds_binding* b = (ds_binding*)kmalloc(sizeof(ds_binding), ALLOC_KERNEL);
    if (!b)
        return -ENOMEM;
    // Counted as soon as the binding is certain and before attach runs, so that the record does
    // not look unused while attach is at work.
    d->use_count++;
    b->driver = d;
    b->instance = nullptr;
    b->next = s->bind;
    s->bind = b;
    if (d->attach) {
        b->instance = d->attach();
        if (!b->instance) {
            printk("<5>ds: unable to create instance of '%s'!\n", d->dev_info);
            return -ENODEV;
        }
    }
    return 0;
}

// Steps through the device nodes of a bound driver. The next pointer is returned in bind, and a
// caller passes it back with first at 0 to get the following node; -ENODEV marks the end of the
// list.
int ds_get_device_info(int i, ds_bind_info* bind, int first)
{
    ds_binding* b = ds_sockets[i].bind;
    for (; b; b = b->next)
        if (strncmp(b->driver->dev_info, bind->dev_info, DEV_NAME_LEN) == 0)
            break;
    if (!b)
        return -ENODEV;
    // The binding exists but has no device yet, either because attach has made no instance or
    // because its configuration is still pending. -EAGAIN tells the caller to ask again later.
    if (!b->instance || (b->instance->state & DEV_CONFIG_PENDING))
        return -EAGAIN;
    dev_node* node = first ? b->instance->dev : (dev_node*)bind->next;
    if (!node)
        return -ENODEV;
    strlcpy(bind->name, node->dev_name, DEV_NAME_LEN);
    bind->major = node->major;
    bind->minor = node->minor;
    bind->next = node->next;
    return 0;
}

// Takes the binding off the list before detach is called, so that a search of the list no longer
// finds an instance that is being taken down.
int ds_unbind_request(int i, ds_bind_info* bind)
{
    ds_socket* s = &ds_sockets[i];
    ds_binding** p = &s->bind;
    for (; *p; p = &(*p)->next)
        if (strncmp((*p)->driver->dev_info, bind->dev_info, DEV_NAME_LEN) == 0)
            break;
    if (!*p)
        return -ENODEV;
    ds_binding* b = *p;
    *p = b->next;
    pccard_driver* d = b->driver;
    d->use_count--;
    // Without a detach function the driver is not registered, so its record lives for its bindings
    // alone and goes with the last one. A registered driver keeps its record at a count of 0.
    if (d->detach) {
        if (b->instance)
            d->detach(b->instance);
    } else if (d->use_count == 0) {
        unlink_driver(d);
    }
    kfree(b);
    return 0;
}

// ---- the "pcmcia" device ----

namespace {

// Stores the minor number in *i, which is the socket index, and returns true if there is no such
// socket. The index may be used after a false result.
bool bad_minor(inode* ino, int* i)
{
    *i = (int)MINOR(ino->i_rdev);
    return *i >= ds_socket_count;
}

// Gives null if the file has no reader record or its magic does not match. ds_release clears both.
ds_reader* reader_of(filp* file)
{
    ds_reader* r = (ds_reader*)file->private_data;
    return (r && r->magic == DS_READER_MAGIC) ? r : nullptr;
}

int ds_open(inode* ino, filp* file)
{
    int i;
    if (bad_minor(ino, &i))
        return -ENODEV;
    ds_socket* s = &ds_sockets[i];
    // The low two bits of the flags are nonzero for a file opened for writing. One such file per
    // socket is allowed, because its holder answers the ejection requests; readers are not
    // limited.
    if (file->f_flags & 3) {
        if (s->state & DS_SOCKET_BUSY)
            return -EBUSY;
        s->state |= DS_SOCKET_BUSY;
    }
    ds_reader* r = (ds_reader*)kmalloc(sizeof(ds_reader), ALLOC_KERNEL);
    if (!r) {
        // Undoes the claim made above, or the socket would stay busy with no file to release it.
        if (file->f_flags & 3)
            s->state &= ~DS_SOCKET_BUSY;
        return -ENOMEM;
    }
    memset(r, 0, sizeof(*r));
    r->magic = DS_READER_MAGIC;
    irq_guard off;
    r->next = s->readers;
    s->readers = r;
    file->private_data = r;
    // A card that came before this open has had its event already, so the new reader gets an
    // insertion of its own and need not ask for the state.
    if (s->state & DS_SOCKET_PRESENT)
        ds_queue_event(r, CS_EVENT_CARD_INSERTION);
    return 0;
}

int ds_release(inode* ino, filp* file)
{
    int i;
    if (bad_minor(ino, &i))
        return 0;
    ds_reader* r = reader_of(file);
    if (!r)
        return 0;
    ds_socket* s = &ds_sockets[i];
    // From here on ejection requests no longer wait for an answer, and another program may open
    // the device for writing.
    if (file->f_flags & 3)
        s->state &= ~DS_SOCKET_BUSY;
    irq_guard off;
    for (ds_reader** p = &s->readers; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    r->magic = 0;
    kfree(r);
    file->private_data = nullptr;
    return 0;
}

// Returns one event of 4 bytes per call, however large the buffer is, and sleeps while the queue
// is empty.
ssize_t ds_read(filp* file, char* buf, size_t count, loff_t*)
{
    int i;
    if (bad_minor(file->f_dentry->d_inode, &i))
        return -ENODEV;
    if (count < 4)
        return -EINVAL;
    ds_reader* r = reader_of(file);
    if (!r)
        return -EIO;
    ds_socket* s = &ds_sockets[i];
    irq_guard off;
    // The wake-up goes to the whole socket, so the reader looks at its own queue again each time.
    // The guard keeps an event from arriving between that test and the sleep.
    while (ds_queue_empty(r)) {
        interruptible_sleep_on(&s->queue);
        if (signal_pending(current))
            return -EINTR;
    }
    // The event is taken only once it has reached the caller: a buffer
    // that cannot be written keeps it queued.
    u32 e = r->event[r->tail];
    if (copy_to_user(buf, &e, 4))
        return -EFAULT;
    (void)ds_take_event(r);
    return 4;
}

// Takes the answer to an ejection request: 4 bytes, 0 to allow and another value to refuse. It
// needs a file opened for writing and a request that is waiting.
ssize_t ds_write(filp* file, const char* buf, size_t count, loff_t*)
{
    int i;
    if (bad_minor(file->f_dentry->d_inode, &i))
        return -ENODEV;
    if (count != 4)
        return -EINVAL;
    if (!(file->f_flags & 3))
        return -EBADF;
    ds_socket* s = &ds_sockets[i];
    if (!reader_of(file) || s->req_pending == 0)
        return -EIO;
    u32 answer;
    if (copy_from_user(&answer, buf, 4))
        answer = (u32)CS_BAD_ARGS; // an unreadable answer refuses
    // With one request pending, an answer of 0 leaves req_pending at 0 and req_result at 0, and
    // ds_eject_request wakes up and returns 0. A nonzero answer wakes it too and becomes its
    // result.
    s->req_pending--;
    s->req_result = answer;
    if (answer || s->req_pending == 0)
        wake_up_interruptible(&s->request);
    return 4;
}

unsigned int ds_poll(filp* file, poll_table* wait)
{
    int i;
    if (bad_minor(file->f_dentry->d_inode, &i))
        return POLLERR;
    ds_reader* r = reader_of(file);
    if (!r)
        return POLLERR;
    // The caller is put on the queue before the test, so an event that arrives in between still
    // wakes it.
    poll_wait(file, &ds_sockets[i].queue, wait);
    return ds_queue_empty(r) ? 0 : POLLIN | POLLRDNORM;
}

// Several Card Services codes share one errno, and those not listed become -EIO, so programs
// cannot get the exact code back.
int cs_to_errno(int ret)
{
    switch (ret) {
    case CS_SUCCESS: return 0;
    case CS_BAD_ATTRIBUTE: case CS_BAD_IRQ: case CS_BAD_ARGS: case CS_BAD_TUPLE: return -EINVAL;
    case CS_BAD_SOCKET: case CS_NO_CARD: return -ENODEV;
    case CS_UNSUPPORTED_FUNCTION: return -ENOSYS;
    case CS_IN_USE: return -EBUSY;
    case CS_NO_MORE_ITEMS: return -ENODATA;
    case CS_OUT_OF_RESOURCE: return -ENOSPC;
    default: return -EIO;
    }
}

// A command packs the number in bits 0 to 7, the letter in 8 to 15, the size in 16 to 28 and the
// direction at the top. For example 0xC0086404 is number 4, letter 0x64 or 'd', size 8, with both
// directions set.
#define DS_IOC_NR(cmd) ((cmd) & 0xFF)
#define DS_IOC_SIZE(cmd) (((cmd) >> 16) & 0x1FFF)
#define DS_IOC_TO_CALLER 0x40000000u
#define DS_IOC_TO_KERNEL 0x80000000u
#define DS_ARG_MAX 660

// The argument records, each field at a multiple of its own size.
struct ioc_tuple_parse {
    cs_tuple tuple;
    u8 data[255];
    cs_cis_parse parse;
};

struct ioc_win_info {
    card_window* handle;
    cs_win_req window;
    cs_memreq map;
};

// Large enough for a whole parse record, even where that exceeds DS_ARG_MAX. Card Services can
// thus write the full result, while the copy back to the caller stops at the limit.
union ioc_arg {
    u8 bytes[DS_ARG_MAX];
    ioc_tuple_parse tp;
};

// Whether a command changes the card or the socket: those need the
// administrator, whatever their direction bits say.
bool changes_state(u32 nr, const void* arg)
{
    switch (nr) {
    case 0x02: case 0x08: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x12: case 0x3C: case 0x3F:
    case 0x40:
        return true;
    // Reading a configuration register is open to others; writing one needs the administrator. The
    // answer lies in the argument itself, so that must have been copied in before the call.
    case 0x0A:
        return ((const cs_conf_reg*)arg)->Action & CS_WRITE;
    default:
        return false;
    }
}

// Works in four steps: decode the command, copy the argument in, check the rights, then call the
// service and copy the result back. Nothing is copied back if a step fails.
int ds_ioctl_on(inode* ino, unsigned int cmd, unsigned long arg, ioc_arg& buf)
{
    int i;
    if (bad_minor(ino, &i))
        return -ENODEV;
    if (((cmd >> 8) & 0xFF) != 'd')
        return -EINVAL;
    u32 nr = DS_IOC_NR(cmd);
    u32 size = DS_IOC_SIZE(cmd);
    // Two records are longer than their commands can say.
    // This system's parse record is larger than the argument may be: a
    // parse hands back what fits.
    if (nr == 0x06)
        size = __builtin_offsetof(ioc_tuple_parse, parse);
    else if (nr == 0x07)
        size = sizeof(ioc_tuple_parse) < DS_ARG_MAX ? sizeof(ioc_tuple_parse) : DS_ARG_MAX;
    else if (nr == 0x12)
        size = sizeof(cs_cis_replace);
    // The size comes from the command, up to 8191, so it has to be held to the buffer before the
    // copy.
    if (size > DS_ARG_MAX)
        return -EINVAL;
    // The argument is copied in for commands that just return data too. Bytes a service does not
    // fill then go back as the caller had them.
    if ((cmd & (DS_IOC_TO_CALLER | DS_IOC_TO_KERNEL)) && size && copy_from_user(&buf, (void*)arg, size))
        return -EFAULT;
    if (!(cmd & DS_IOC_TO_CALLER) || changes_state(nr, &buf)) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
    }
    if (nr == 0x40 && current->uid != 0)
        return -EPERM;
    ds_socket* s = &ds_sockets[i];
    card_client* h = s->handle;
    int ret = CS_SUCCESS, err = 0;
    switch (nr) {
    case 0x01: ret = CardServices(GetCardServicesInfo, &buf, nullptr, nullptr); break;
    case 0x02: ret = CardServices(AdjustResourceInfo, h, &buf, nullptr); break;
    case 0x03: ret = CardServices(GetConfigurationInfo, h, &buf, nullptr); break;
    case 0x04: ret = CardServices(GetFirstTuple, h, &buf, nullptr); break;
    case 0x05: ret = CardServices(GetNextTuple, h, &buf, nullptr); break;
    case 0x06:
    case 0x07:
        // The service gets the kernel buffer as its data area, whatever pointer the caller sent,
        // and at most its 255 bytes. The pointer is cleared afterwards, so that no kernel address
        // is copied out.
        buf.tp.tuple.TupleData = buf.tp.data;
        if (buf.tp.tuple.TupleDataMax > 255)
            buf.tp.tuple.TupleDataMax = 255;
        if (nr == 0x06)
            ret = CardServices(GetTupleData, h, &buf.tp.tuple, nullptr);
        else
            ret = CardServices(ParseTuple, h, &buf.tp.tuple, &buf.tp.parse);
        buf.tp.tuple.TupleData = nullptr;
        break;
    case 0x08: ret = CardServices(ResetCard, h, nullptr, nullptr); break;
    case 0x09: ret = CardServices(GetStatus, h, &buf, nullptr); break;
    case 0x0A: ret = CardServices(AccessConfigurationRegister, h, &buf, nullptr); break;
    case 0x0B: ret = CardServices(ValidateCIS, h, &buf, nullptr); break;
    case 0x0C: ret = CardServices(SuspendCard, h, nullptr, nullptr); break;
    case 0x0D: ret = CardServices(ResumeCard, h, nullptr, nullptr); break;
    case 0x0E: ret = CardServices(EjectCard, h, nullptr, nullptr); break;
    case 0x0F: ret = CardServices(InsertCard, h, nullptr, nullptr); break;
    case 0x10: ret = CardServices(GetFirstRegion, h, &buf, nullptr); break;
    case 0x11: ret = CardServices(GetNextRegion, h, &buf, nullptr); break;
    case 0x12: ret = CardServices(ReplaceCIS, h, &buf, nullptr); break;
    case 0x13: {
        ioc_win_info* w = (ioc_win_info*)&buf;
        // GetFirstWindow takes the client and returns the window in the same slot. The copy keeps
        // s->handle, which later calls need, from being overwritten.
        card_client* c = h;
        ret = CardServices(GetFirstWindow, &c, &w->window, nullptr);
        w->handle = (card_window*)c;
        break;
    }
    case 0x14: {
        ioc_win_info* w = (ioc_win_info*)&buf;
        ret = CardServices(GetNextWindow, &w->handle, &w->window, nullptr);
        break;
    }
    case 0x15: {
        ioc_win_info* w = (ioc_win_info*)&buf;
        ret = CardServices(GetMemPage, w->handle, &w->map, nullptr);
        break;
    }
    case 0x3C: err = ds_bind_request(i, (ds_bind_info*)&buf); break;
    case 0x3D: err = ds_get_device_info(i, (ds_bind_info*)&buf, 1); break;
    case 0x3E: err = ds_get_device_info(i, (ds_bind_info*)&buf, 0); break;
    case 0x3F: err = ds_unbind_request(i, (ds_bind_info*)&buf); break;
    case 0x40: {
        ds_mtd_info* m = (ds_mtd_info*)&buf;
        // The name comes from a program and may lack its end, but it is printed and passed on as a
        // string.
        m->dev_info[DEV_NAME_LEN - 1] = 0;
        cs_mtd_bind req = {(u16)i, m->Attributes, m->CardOffset, m->dev_info};
        ret = CardServices(BindMTD, &req, nullptr, nullptr);
        if (ret != CS_SUCCESS) {
            ds_report_error(nullptr, BindMTD, ret);
            printk("<5>ds: unable to bind MTD '%s' to socket %d offset 0x%x\n", m->dev_info, i,
                   (unsigned)m->CardOffset);
            return -ENODEV;
        }
        break;
    }
    default:
        return -EINVAL;
    }
    // ret holds a Card Services code and has to be translated, while err is already an errno.
    if (ret != CS_SUCCESS)
        return cs_to_errno(ret);
    if (err)
        return err;
    if ((cmd & DS_IOC_TO_CALLER) && size && copy_to_user((void*)arg, &buf, size))
        return -EFAULT;
    return 0;
}

// A record of each call's own: binding a driver sleeps while the disk is
// probed, and other callers may come in meanwhile.
int ds_ioctl(inode* ino, filp*, unsigned int cmd, unsigned long arg)
{
    ioc_arg* buf = (ioc_arg*)kmalloc(sizeof(ioc_arg), ALLOC_KERNEL);
    if (!buf)
        return -ENOMEM;
    // Zeroed so that a caller who sends a short record, or none, gets zeros in the rest and not
    // old kernel memory.
    memset(buf, 0, sizeof(*buf));
    int ret = ds_ioctl_on(ino, cmd, arg, *buf);
    kfree(buf);
    return ret;
}

file_operations ds_fops = {
    .read = ds_read,
    .write = ds_write,
    .poll = ds_poll,
    .ioctl = ds_ioctl,
    .open = ds_open,
    .release = ds_release,
};

} // namespace

// Runs once the socket drivers have registered, as it refuses to start without sockets and fixes
// the size of its array here.
extern "C" int ds_init(void)
{
    cs_servinfo info;
    (void)CardServices(GetCardServicesInfo, &info, nullptr, nullptr);
    if (info.Revision != CS_RELEASE_CODE) {
        printk("<5>ds: Card Services release does not match!\n");
        return -1;
    }
    if (info.Count == 0) {
        printk("<5>ds: no socket drivers loaded!\n");
        return -1;
    }
    ds_socket_count = (int)info.Count;
    ds_sockets = (ds_socket*)kmalloc(ds_socket_count * sizeof(ds_socket), ALLOC_KERNEL);
    if (!ds_sockets)
        return -1;
    memset(ds_sockets, 0, ds_socket_count * sizeof(ds_socket));
    // Timers and queues are made ready for all sockets before the first client is registered,
    // since ds_event uses them and may be called from then on.
    for (int i = 0; i < ds_socket_count; i++) {
        ds_socket* s = &ds_sockets[i];
        init_waitqueue_head(&s->queue);
        init_waitqueue_head(&s->request);
        init_timer(&s->removal);
        s->removal.function = ds_removal_timer;
        s->removal.data = (unsigned long)i;
    }
    for (int i = 0; i < ds_socket_count; i++) {
        ds_socket* s = &ds_sockets[i];
        cs_bind_req bind = {(u16)i, 0xFF, "Driver Services"};
        int ret = CardServices(BindDevice, &bind, nullptr, nullptr);
        if (ret != CS_SUCCESS) {
            // A failure ends the loop but not the start-up: sockets handled before it stay served,
            // and the device is still registered.
            ds_report_error(nullptr, BindDevice, ret);
            break;
        }
        cs_client_reg reg;
        memset(&reg, 0, sizeof(reg));
        reg.dev_info = "Driver Services";
        reg.Attributes = INFO_MASTER_CLIENT;
        reg.EventMask = 0x1E60C;
        reg.event_handler = ds_event;
        // This is how ds_event finds its socket again: the pointer comes back in the event
        // arguments.
        reg.event_callback_args.client_data = s;
        reg.Version = 0x210;
        ret = CardServices(RegisterClient, &s->handle, &reg, nullptr);
        if (ret != CS_SUCCESS) {
            ds_report_error(nullptr, RegisterClient, ret);
            break;
        }
    }
    (void)ds_start();
    // The settle time: cards present at boot are bound before the root
    // is mounted. Empty sockets have nothing to settle.
    bool cards = false;
    for (int i = 0; i < sockets; i++) {
        u32 status = 0;
        if (socket_table[i] && ss_get_status(socket_table[i], &status) == 0 && (status & SS_DETECT))
            cards = true;
    }
    if (cards) {
        // The state has to be set first, or schedule_timeout would return without sleeping.
        // Uninterruptible means a signal does not cut the 200 ticks short.
        current->state = TASK_UNINTERRUPTIBLE;
        (void)schedule_timeout(200);
    }
    // Asking for major 0 lets the kernel choose a free number, which it returns and ds_major
    // keeps.
    int major = register_chrdev(0, "pcmcia", &ds_fops);
    if (major == -EBUSY)
        printk("<5>unable to find a free device # for Driver Services\n");
    else
        ds_major = major;
    if (proc_pccard)
        (void)create_proc_read_entry("drivers", 0, proc_pccard, proc_read_drivers, nullptr);
    ds_starting = 0;
    return 0;
}
