// "ide_cs": the card driver for ATA cards. On insertion it configures the
// card from its configuration tuples, claims its ports and interrupt and
// registers the ports as an IDE interface; on removal it takes the
// interface away again and gives the resources back.
#include <asm/irqflags.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/resource.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>

#include <tamro/ds.h>

namespace {

#define DEV_PORTS_LENT 0x100 // the claimed ports are lent to the IDE driver

// One allocation per card. The link is embedded and its priv points back here, so ide_detach frees
// both together.
struct ide_info {
    card_dev_link link;
    // 1 while an IDE interface is registered for the card; hd and node mean something only then.
    u32 ndev;
    dev_node node;
    int hd;
};

const u8 ide_major[MAX_HWIFS] = {3, 22, 33, 34, 56, 57};

// Every attached card, linked in by ide_attach through ds_add_link and taken out by ide_detach.
card_dev_link* dev_list;

// Tuple buffers and parse records are too big for the stack.
u8 tuple_buf[255];
// Overwritten by each parsed tuple, so whatever must last is copied into the link or into dflt.
cs_cis_parse parse;
// The latest table entry marked as default; it fills in what later entries leave out.
cistpl_cftable_entry dflt;

// Interfaces whose disk was still in use when their card went: the IDE
// driver refuses to unregister them, so they are tried again every second
// until the last user lets go.
u32 busy_ifs;
kernel_timer busy_timer;

// Tries each marked interface again and clears its bit once it is really gone. The timer is
// re-armed only while bits remain, so it stops by itself.
void retry_busy(unsigned long)
{
    for (unsigned hd = 0; hd < MAX_HWIFS; hd++) {
        if (!(busy_ifs & (1u << hd)))
            continue;
        ide_unregister(hd);
        if (!ide_hwifs[hd].present)
            busy_ifs &= ~(1u << hd);
    }
    if (busy_ifs)
        mod_timer(&busy_timer, jiffies + HZ);
}

// Undoes whatever part of the configuration exists, so the failure paths of ide_config can call it
// as well as ide_detach. The unsigned long argument lets it serve as the link's release timer
// function too.
void ide_release(unsigned long arg)
{
    card_dev_link* link = (card_dev_link*)arg;
    ide_info* info = (ide_info*)link->priv;
    bool kept = false;
    // Skipped when no interface was registered, as after a failed configuration.
    if (info->ndev) {
        unsigned hd = (unsigned)info->hd;
        ide_unregister(hd);
        if (ide_hwifs[hd].present && !(link->state & DEV_PRESENT)) {
            // In use, with its card gone: its requests fail from now on.
            printk("<5>ide_cs: %s in use: the interface goes when it is closed\n", info->node.dev_name);
            ide_hwif_gone(&ide_hwifs[hd]);
            busy_ifs |= 1u << hd;
            // Set up once, on first use: initialising the timer again could break it while it is
            // pending for another interface.
            if (!busy_timer.function) {
                init_timer(&busy_timer);
                busy_timer.function = retry_busy;
            }
            mod_timer(&busy_timer, jiffies + HZ);
        }
        kept = ide_hwifs[hd].present;
    }
    // Forgets the interface, so that a second call cannot unregister a number that may belong to
    // another card by then.
    info->ndev = 0;
    link->dev = nullptr;
    // The ports were lent to the IDE driver at configuration; take them
    // back so that ReleaseIO frees ranges that are claimed (an interface
    // kept in use still holds them).
    if ((link->state & DEV_PORTS_LENT) && !kept) {
        (void)__request_region(&ioport_resource, link->io.BasePort1, link->io.NumPorts1, "ide_cs");
        if (link->io.NumPorts2)
            (void)__request_region(&ioport_resource, link->io.BasePort2, link->io.NumPorts2, "ide_cs");
        link->state &= ~DEV_PORTS_LENT;
    }
    // Has to follow the reclaiming above, since it gives back the port ranges.
    ds_release_card(link);
    link->state &= ~DEV_CONFIG;
}

// Picks a table entry whose I/O windows can be had, then requests the interrupt and the
// configuration, and finally hands the ports to the IDE driver. DEV_CONFIG_PENDING is set on entry
// and is cleared on every way out, after any failure cleanup.
void ide_config(card_dev_link* link)
{
    card_client* handle = link->handle;
    ide_info* info = (ide_info*)link->priv;
    cs_tuple tuple;
    ds_init_tuple(&tuple, tuple_buf, sizeof(tuple_buf));
    int last_fn = 0, last_ret = 0;

    {
        // The surrounding block ends before cs_failed because C++ does not allow a goto to jump
        // past initialised variables into their scope.
        if ((last_ret = ds_read_card_config(link, &tuple, &parse, &last_fn)) != CS_SUCCESS)
            goto cs_failed;
        const u32 vcc = link->conf.Vcc;

        tuple.DesiredTuple = CISTPL_CFTABLE_ENTRY;
        tuple.Attributes = 0;
        DS_CHECK(GetFirstTuple, (GetFirstTuple, handle, &tuple, nullptr));
        memset(&dflt, 0, sizeof(dflt));
        // Pass 0 accepts only entries that match the socket's voltage. If none of them works, pass
        // 1 goes through the table again without that test.
        int pass = 0;
        u32 ctl_base = 0;
        for (;;) {
            cistpl_cftable_entry* cfg = &parse.cftable_entry;
            if (CardServices(GetTupleData, handle, &tuple, nullptr) != CS_SUCCESS ||
                CardServices(ParseTuple, handle, &tuple, &parse) != CS_SUCCESS)
                goto next_entry;
            if (pass == 0) {
                if (cfg->vcc.present & (1 << CISTPL_POWER_VNOM)) {
                    // Dividing by 10000 brings the tuple value to tenths of a volt: 500000 becomes
                    // 50, which is 5.0 V.
                    if (vcc != cfg->vcc.param[CISTPL_POWER_VNOM] / 10000)
                        goto next_entry;
                } else if (dflt.vcc.present & (1 << CISTPL_POWER_VNOM)) {
                    if (vcc != dflt.vcc.param[CISTPL_POWER_VNOM] / 10000)
                        goto next_entry;
                }
            }
            if (cfg->vpp1.present & (1 << CISTPL_POWER_VNOM))
                link->conf.Vpp1 = link->conf.Vpp2 = cfg->vpp1.param[CISTPL_POWER_VNOM] / 10000;
            else if (dflt.vpp1.present & (1 << CISTPL_POWER_VNOM))
                link->conf.Vpp1 = link->conf.Vpp2 = dflt.vpp1.param[CISTPL_POWER_VNOM] / 10000;
            // An entry without windows of its own borrows those of the current default.
            if (cfg->io.nwin > 0 || dflt.io.nwin > 0) {
                cistpl_io* io = cfg->io.nwin ? &cfg->io : &dflt.io;
                link->conf.ConfigIndex = cfg->index;
                link->io.BasePort1 = (u16)io->win[0].base;
                link->io.IOAddrLines = io->flags & 0x1F;
                if (!(io->flags & 0x40))
                    link->io.Attributes1 = 0;
                // Two windows mean eight command ports and a separate control port. A single
                // window must have at least 16 ports, with the control port at offset 0x0E: a base
                // of 0x170 gives 0x17E. When RequestIO refuses the ports, the search goes on with
                // the next entry.
                if (io->nwin == 2) {
                    link->io.NumPorts1 = 8;
                    link->io.BasePort2 = (u16)io->win[1].base;
                    link->io.NumPorts2 = 1;
                    if (CardServices(RequestIO, handle, &link->io, nullptr) == CS_SUCCESS) {
                        ctl_base = link->io.BasePort2;
                        break;
                    }
                } else if (io->nwin == 1 && io->win[0].len >= 16) {
                    link->io.NumPorts1 = (u16)io->win[0].len;
                    link->io.NumPorts2 = 0;
                    if (CardServices(RequestIO, handle, &link->io, nullptr) == CS_SUCCESS) {
                        ctl_base = link->io.BasePort1 + 0x0E;
                        break;
                    }
                }
            }
        next_entry:
            // Rejected entries come through here too, since a default that cannot be used itself
            // still completes later entries. It is copied because parse is about to be
            // overwritten.
            if (cfg->flags & CISTPL_CFTABLE_DEFAULT)
                dflt = *cfg;
            // Running out of entries in pass 0 starts pass 1. In pass 1 it is an error that leaves
            // through cs_failed, which is what ends this loop when nothing fits.
            if (pass) {
                DS_CHECK(GetNextTuple, (GetNextTuple, handle, &tuple, nullptr));
            } else if (CardServices(GetNextTuple, handle, &tuple, nullptr) != CS_SUCCESS) {
                DS_CHECK(GetFirstTuple, (GetFirstTuple, handle, &tuple, nullptr));
                memset(&dflt, 0, sizeof(dflt));
                pass++;
            }
        }

        DS_CHECK(RequestIRQ, (RequestIRQ, handle, &link->irq, nullptr));
        DS_CHECK(RequestConfiguration, (RequestConfiguration, handle, &link->conf, nullptr));

        // The IDE driver claims the ports itself.
        u32 io_base = link->io.BasePort1;
        __release_region(&ioport_resource, link->io.BasePort1, link->io.NumPorts1);
        if (link->io.NumPorts2)
            __release_region(&ioport_resource, link->io.BasePort2, link->io.NumPorts2);
        // Tells ide_release that the ranges must be claimed again before they are given back.
        link->state |= DEV_PORTS_LENT;

        int hd = -1;
        // A disk may need time after power-up, so there are up to ten tries, ten ticks apart. A
        // removal event clears DEV_PRESENT and ends the wait early.
        for (int i = 0; i < 10 && (link->state & DEV_PRESENT); i++) {
            hd = ide_register((int)io_base, (int)ctl_base, (int)link->irq.AssignedIRQ);
            if (hd >= 0)
                break;
            // With 32 ports, a second register set 0x10 higher is tried as well. The bases move
            // only on success, so the failure message shows the original addresses.
            if (link->io.NumPorts1 == 0x20) {
                hd = ide_register((int)io_base + 0x10, (int)ctl_base + 0x10, (int)link->irq.AssignedIRQ);
                if (hd >= 0) {
                    io_base += 0x10;
                    ctl_base += 0x10;
                    break;
                }
            }
            // Must be set before schedule_timeout, which would otherwise return without sleeping.
            current->state = TASK_UNINTERRUPTIBLE;
            (void)schedule_timeout(10);
        }
        if (hd < 0) {
            printk("<5>ide_cs: ide_register() at 0x%3x & 0x%3x, irq %u failed\n", (unsigned)io_base,
                   (unsigned)ctl_base, (unsigned)link->irq.AssignedIRQ);
            ide_release((unsigned long)link);
            link->state &= ~DEV_CONFIG_PENDING;
            return;
        }
        info->ndev = 1;
        // Each interface has two drives, so the letters go up in twos: interface 0 is hda, 1 is
        // hdc, 2 is hde.
        snprintf(info->node.dev_name, sizeof(info->node.dev_name), "hd%c", 'a' + 2 * hd);
        info->node.major = hd < MAX_HWIFS ? ide_major[hd] : 0;
        info->node.minor = 0;
        info->hd = hd;
        link->dev = &info->node;
        printk("<6>ide_cs: %s: Vcc = %d.%d, Vpp = %d.%d\n", info->node.dev_name, (int)link->conf.Vcc / 10,
               (int)link->conf.Vcc % 10, (int)link->conf.Vpp1 / 10, (int)link->conf.Vpp1 % 10);
        // Cleared before DEV_PRESENT is tested. A removal before this point was left for the test
        // below, and one after it arms the release timer; with the order reversed, a removal in
        // between would be handled by neither.
        link->state &= ~DEV_CONFIG_PENDING;
        if (!(link->state & DEV_PRESENT)) // pulled out meanwhile
            ide_release((unsigned long)link);
        return;
    }
cs_failed:
    // Some requests may already have succeeded, so the error is reported first and then everything
    // obtained is released.
    ds_report_error(link->handle, (u32)last_fn, last_ret);
    ide_release((unsigned long)link);
    link->state &= ~DEV_CONFIG_PENDING;
}

// Works with ide_config through the state bits: a removal can arrive while a configuration sleeps,
// and the bits decide which side releases the card.
int ide_event(u32 event, int, cs_event_args* args)
{
    card_dev_link* link = (card_dev_link*)args->client_data;
    switch (event) {
    case CS_EVENT_CARD_REMOVAL:
        // Cleared first, because both the retry loop in ide_config and the busy check in
        // ide_release look at it.
        link->state &= ~DEV_PRESENT;
        // A configuration still running (the disk being probed) releases
        // the card itself when it ends: the timer would pull the ports
        // from under it.
        if ((link->state & DEV_CONFIG) && !(link->state & DEV_CONFIG_PENDING)) {
            link->state |= DEV_RELEASE_PENDING;
            // The release runs from the link's timer five ticks later, not inside this event.
            mod_timer(&link->release, jiffies + 5);
        } else if (link->state & DEV_CONFIG_PENDING) {
            // The interface being probed on the card's ports stops waiting.
            for (ide_hwif& hwif : ide_hwifs)
                if (link->io.BasePort1 && (hwif.ports[0] == link->io.BasePort1 ||
                                           hwif.ports[0] == link->io.BasePort1 + 0x10))
                    ide_hwif_gone(&hwif);
        }
        break;
    case CS_EVENT_CARD_INSERTION:
        // Both bits are needed before the call: without DEV_PRESENT the registration loop would
        // not run even once.
        link->state |= DEV_PRESENT | DEV_CONFIG_PENDING;
        ide_config(link);
        break;
    case CS_EVENT_PM_SUSPEND:
        link->state |= DEV_SUSPEND;
        [[fallthrough]];
    case CS_EVENT_RESET_PHYSICAL:
        // Only the configuration is given up here. The interface stays registered and the ports
        // and interrupt stay assigned.
        if (link->state & DEV_CONFIG)
            (void)CardServices(ReleaseConfiguration, link->handle, nullptr, nullptr);
        break;
    case CS_EVENT_PM_RESUME:
        link->state &= ~DEV_SUSPEND;
        [[fallthrough]];
    case CS_EVENT_CARD_RESET:
        if ((link->state & ~DEV_BUSY) == (DEV_PRESENT | DEV_CONFIG))
            (void)CardServices(RequestConfiguration, link->handle, &link->conf, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

// Does nothing for a link that is not on the list.
void ide_detach(card_dev_link* link)
{
    card_dev_link** p = ds_link_place(&dev_list, link);
    if (!p)
        return;
    // The timer must be stopped before the memory goes, or ide_release could run on a freed link.
    // A release that was still waiting is done directly below.
    ds_cancel_release(link);
    if (link->state & DEV_CONFIG)
        ide_release((unsigned long)link);
    ds_deregister_card_client(link);
    *p = link->next;
    // Frees the link as well, as it lies inside this record; it must be off the list by now.
    kfree(link->priv);
}

// Creates the record for one socket and registers it as a client. Configuration waits for the
// insertion event. Returns null when memory runs out.
card_dev_link* ide_attach(void)
{
    ide_info* info = (ide_info*)kmalloc(sizeof(ide_info), ALLOC_KERNEL);
    if (!info)
        return nullptr;
    // The zeroes matter: ndev must be 0 and no state bit set before the first event arrives.
    memset(info, 0, sizeof(*info));
    card_dev_link* link = &info->link;
    ds_init_link(link, info, ide_release);
    // Starting values only: ide_config may drop the automatic width and replaces the three address
    // lines (8 ports) with the card's own figure.
    link->io.Attributes1 = IO_DATA_PATH_WIDTH_AUTO;
    link->io.Attributes2 = 0;
    link->io.IOAddrLines = 3;
    // In tenths of a volt, so 5.0 V.
    link->conf.Vcc = 50;
    return ds_add_link(&dev_list, link, "ide_cs", ide_event, ide_detach);
}

} // namespace

extern "C" __init int init_ide_cs(void)
{
    return ds_start_card_driver("ide_cs", ide_attach, ide_detach);
}

__initcall(init_ide_cs);
