// Driver services: card drivers registered by name, their bindings to
// sockets, the master client of each socket that hands card events to
// readers, the card database that names a card's driver, the card event
// thread "kcardd" and the "pcmcia" character device.
#ifndef _TAMRO_DS_H
#define _TAMRO_DS_H

#include <asm/irqflags.h>
#include <tamro/kernel.h>
#include <tamro/pccard.h>
#include <tamro/timer.h>
#include <tamro/wait.h>

#define DEV_NAME_LEN 32

struct dev_node {
    char dev_name[DEV_NAME_LEN];
    u16 major, minor;
    dev_node* next;
};

// The common head of every card driver instance.
#define DEV_PRESENT 0x01
#define DEV_CONFIG 0x02
#define DEV_CONFIG_PENDING 0x10
#define DEV_RELEASE_PENDING 0x20
#define DEV_SUSPEND 0x40
#define DEV_BUSY 0x80

struct card_dev_link {
    dev_node* dev;
    u32 state;
    u32 open;
    kernel_timer release;
    card_client* handle;
    cs_io_req io;
    cs_irq_req irq;
    cs_config_req conf;
    void* priv;
    card_dev_link* next;
};

struct pccard_driver {
    char dev_info[DEV_NAME_LEN];
    u32 use_count;
    u32 status;
    card_dev_link* (*attach)(void);
    void (*detach)(card_dev_link*);
    pccard_driver* next;
};

// The bind record (80 bytes: also the argument of the bind ioctls).
struct ds_bind_info {
    char dev_info[DEV_NAME_LEN];
    u8 function;
    card_dev_link* instance;
    char name[DEV_NAME_LEN];
    u16 major, minor;
    void* next;
};
static_assert(sizeof(ds_bind_info) == 80);

struct ds_mtd_info {
    char dev_info[DEV_NAME_LEN];
    u32 Attributes;
    u32 CardOffset;
};

#define DS_MAX_EVENTS 32
#define DS_READER_MAGIC 0x7EA4

struct ds_reader {
    u32 magic;
    u32 head, tail;
    u32 event[DS_MAX_EVENTS];
    ds_reader* next;
};

struct ds_binding {
    pccard_driver* driver;
    card_dev_link* instance;
    ds_binding* next;
};

#define DS_SOCKET_PRESENT 0x01
#define DS_SOCKET_BUSY 0x02
#define DS_SOCKET_REMOVAL_PENDING 0x10

struct ds_socket {
    card_client* handle;
    u32 state;
    ds_reader* readers;
    u32 req_pending, req_result;
    wait_queue_head queue, request;
    kernel_timer removal;
    ds_binding* bind;
};

extern ds_socket* ds_sockets;
extern int ds_socket_count;
extern int ds_major;

int register_pccard_driver(const char* name, card_dev_link* (*attach)(void), void (*detach)(card_dev_link*));
int unregister_pccard_driver(const char* name);
int ds_bind_request(int i, ds_bind_info* bind);
int ds_get_device_info(int i, ds_bind_info* bind, int first);
int ds_unbind_request(int i, ds_bind_info* bind);
void ds_report_error(card_client* handle, u32 func, int ret);

// What every card driver does alike. Its start: Card Services must be the
// release it was built for; then it registers by name.
static inline int ds_start_card_driver(const char* name, card_dev_link* (*attach)(void),
                                       void (*detach)(card_dev_link*))
{
    cs_servinfo serv;
    (void)CardServices(GetCardServicesInfo, &serv, nullptr, nullptr);
    if (serv.Revision != CS_RELEASE_CODE) {
        printk("<5>%s: Card Services release does not match!\n", name);
        return -1;
    }
    return register_pccard_driver(name, attach, detach);
}

// An instance's client: an I/O client sharing the card, told of
// insertion, removal, resets, suspend and resume. A failure is reported.
static inline int ds_register_card_client(card_dev_link* link, const char* name, cs_event_handler_t handler)
{
    cs_client_reg reg;
    __builtin_memset(&reg, 0, sizeof(reg));
    reg.dev_info = name;
    reg.Attributes = INFO_IO_CLIENT | INFO_CARD_SHARE;
    reg.EventMask = CS_EVENT_CARD_INSERTION | CS_EVENT_CARD_REMOVAL | CS_EVENT_RESET_PHYSICAL |
                    CS_EVENT_CARD_RESET | CS_EVENT_PM_SUSPEND | CS_EVENT_PM_RESUME;
    reg.event_handler = handler;
    reg.Version = 0x0210;
    reg.event_callback_args.client_data = link;
    int ret = CardServices(RegisterClient, &link->handle, &reg, nullptr);
    if (ret != CS_SUCCESS)
        ds_report_error(link->handle, RegisterClient, ret);
    return ret;
}

// A new instance: its private record, its release timer, and a shared,
// level-triggered interrupt (the choice in a mask) enabled by a memory
// and I/O configuration.
static inline void ds_init_link(card_dev_link* link, void* priv, void (*release)(unsigned long))
{
    link->priv = priv;
    init_timer(&link->release);
    link->release.function = release;
    link->release.data = (unsigned long)link;
    link->irq.Attributes = IRQ_TYPE_DYNAMIC_SHARING;
    link->irq.IRQInfo1 = 0x30; // a mask in info 2, level-triggered
    link->irq.IRQInfo2 = 0xDEB8;
    link->conf.Attributes = CONF_ENABLE_IRQ;
    link->conf.IntType = INT_MEMORY_AND_IO;
}

// The instance joins its driver's list and gets its client; when that
// fails, detach undoes it and the result is null.
static inline card_dev_link* ds_add_link(card_dev_link** list, card_dev_link* link, const char* name,
                                         cs_event_handler_t handler, void (*detach)(card_dev_link*))
{
    link->next = *list;
    *list = link;
    if (ds_register_card_client(link, name, handler) != CS_SUCCESS) {
        detach(link);
        return nullptr;
    }
    return link;
}

// A configuration step of a driver's config routine: the service's
// failure, with the service, goes to the routine's cs_failed label
// through its last_fn and last_ret.
#define DS_CHECK(fn, args)                    \
    do {                                      \
        last_fn = (fn);                       \
        last_ret = CardServices args;         \
        if (last_ret != CS_SUCCESS)           \
            goto cs_failed;                   \
    } while (0)

// A tuple read into buf, of at most max bytes, nothing asked for yet.
static inline void ds_init_tuple(cs_tuple* tuple, u8* buf, u8 max)
{
    __builtin_memset(tuple, 0, sizeof(*tuple));
    tuple->TupleData = buf;
    tuple->TupleDataMax = max;
}

// The configuration base and present mask from the card's configuration
// tuple (the instance is then configured), and the socket's Vcc: 0, or
// the failing result with its service in *fn.
static inline int ds_read_card_config(card_dev_link* link, cs_tuple* tuple, cs_cis_parse* parse, int* fn)
{
    tuple->DesiredTuple = CISTPL_CONFIG;
    int ret;
    if ((ret = CardServices(*fn = GetFirstTuple, link->handle, tuple, nullptr)) != CS_SUCCESS ||
        (ret = CardServices(*fn = GetTupleData, link->handle, tuple, nullptr)) != CS_SUCCESS ||
        (ret = CardServices(*fn = ParseTuple, link->handle, tuple, parse)) != CS_SUCCESS)
        return ret;
    link->conf.ConfigBase = parse->config.base;
    link->conf.Present = parse->config.rmask[0];
    link->state |= DEV_CONFIG;
    cs_config_info conf;
    __builtin_memset(&conf, 0, sizeof(conf));
    if ((ret = CardServices(*fn = GetConfigurationInfo, link->handle, &conf, nullptr)) != CS_SUCCESS)
        return ret;
    link->conf.Vcc = conf.Vcc;
    return CS_SUCCESS;
}

// Where an instance stands in its driver's list, or null.
static inline card_dev_link** ds_link_place(card_dev_link** list, card_dev_link* link)
{
    for (; *list; list = &(*list)->next)
        if (*list == link)
            return list;
    return nullptr;
}

// A release still pending on the instance's timer is called off.
static inline void ds_cancel_release(card_dev_link* link)
{
    irq_guard off;
    if (link->state & DEV_RELEASE_PENDING) {
        del_timer(&link->release);
        link->state &= ~DEV_RELEASE_PENDING;
    }
}

// What a configured instance holds goes back: the configuration, then
// its ports and its interrupt. The card may be gone, so results are not
// looked at.
static inline void ds_release_card(card_dev_link* link)
{
    (void)CardServices(ReleaseConfiguration, link->handle, nullptr, nullptr);
    (void)CardServices(ReleaseIO, link->handle, &link->io, nullptr);
    (void)CardServices(ReleaseIRQ, link->handle, &link->irq, nullptr);
}

// The instance's client goes (a failure is reported).
static inline void ds_deregister_card_client(card_dev_link* link)
{
    if (!link->handle)
        return;
    int ret = CardServices(DeregisterClient, link->handle, nullptr, nullptr);
    if (ret != CS_SUCCESS)
        ds_report_error(link->handle, DeregisterClient, ret);
    link->handle = nullptr;
}
void ds_broadcast_event(int i, u32 event);
int ds_eject_request(int i);

// The reader ring: adding to a full ring loses the oldest event.
void ds_queue_event(ds_reader* r, u32 event);
bool ds_queue_empty(const ds_reader* r);
u32 ds_take_event(ds_reader* r);

// The card database.
enum card_db_kind { DB_VERS = 1, DB_MANFID = 2, DB_TUPLE = 3 };

struct card_db_driver {
    u32 nmod;
    const char* module[4];
    u32 function[4];
    u32 use_count;
};

struct card_db_vers {
    const char* name;
    u32 ns;
    const char* str[4];
};
struct card_db_manfid {
    const char* name;
    u16 manf, card;
};
struct card_db_tuple {
    const char* name;
    u8 code, offset;
    const char* str;
};

struct card_db_row {
    u32 kind;
    const void* ids;
    u32 count;
    card_db_driver* driver;
};

struct card_db_func {
    const char* name;
    u8 func;
    card_db_driver* driver;
};

// What a card says of itself, as the matcher sees it. The tuple reader
// copies the first tuple of a code from an offset (false when there is
// none).
struct card_ids {
    bool have_vers, have_manfid, have_funcid;
    u32 ns;
    const char* vers[4];
    u16 manf, card;
    u8 func;
    bool (*read_tuple)(void* ctx, u8 code, u8 offset, char* buf, unsigned int len);
    void* ctx;
};

extern card_db_driver card_db_drivers[14];
extern const card_db_row card_db_rows[];
extern const card_db_func card_db_funcs[2];
// The matching driver and the display name it was known by, or null.
card_db_driver* card_db_match(const card_ids* ids, const char** name);

int ds_start(void);

#endif
