// Device multicast lists: the link addresses a device must receive, with a
// user count each, handed to the driver's filter after every change, and
// /proc/net/dev_mcast.
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// Keeps each device's list of link-layer multicast addresses, with a user count per address so
// that several users can share one entry. Adding a new address or removing the last user changes
// the list and then calls dev_mc_upload, which has the driver rebuild its filter; other changes
// touch only the counts. The list is walked and altered with bottom halves disabled. A proc reader
// prints the entries of all devices.
bool matches(const dev_mc_entry* e, const void* addr, int alen)
{
    return e->dmi_addrlen == alen && memcmp(e->dmi_addr, addr, (size_t)alen) == 0;
}

int dev_mc_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_text_window w(buffer, offset, length);
    bool done = true;
    // done turns false when the window takes no more lines; *eof is then left unset so that the
    // reader comes back for the rest.
    for (net_device* dev = dev_base; dev && done; dev = dev->next) {
        local_bh_disable();
        for (dev_mc_entry* e = dev->mc_list; e; e = e->next) {
            char* p = w.end();
            int len = sprintf(p, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, e->dmi_users, e->dmi_global);
            for (int i = 0; i < e->dmi_addrlen; i++)
                len += sprintf(p + len, "%02x", e->dmi_addr[i]);
            len += sprintf(p + len, "\n");
            if (!w.line(len)) {
                done = false;
                break;
            }
        }
        local_bh_enable();
    }
    if (done)
        *eof = 1;
    return w.finish(start);
}

} // namespace

extern "C" {

void dev_mc_upload(net_device* dev)
{
    // Skipping a device that is down loses nothing, since dev_open uploads the list again.
    if (!dev_is_up(dev) || !dev->load_mc_filter || !netif_device_present(dev))
        return;
    local_bh_disable();
    // xmit_owner is changed for the duration of the driver call and must be put back afterwards.
    int owner = dev->xmit_owner;
    dev->xmit_owner = 0;
    dev->load_mc_filter(dev);
    dev->xmit_owner = owner;
    local_bh_enable();
}

int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl)
{
    if (alen < 0 || alen > 7)
        return -EINVAL;
    // Allocated before the search and freed if the address is already listed, so running out of
    // memory fails the call only for a new address.
    auto* spare = (dev_mc_entry*)kmalloc(sizeof(dev_mc_entry), ALLOC_ATOMIC);
    local_bh_disable();
    for (dev_mc_entry* e = dev->mc_list; e; e = e->next) {
        if (!matches(e, addr, alen))
            continue;
        // Ordinary users each add one, while the global mark adds one at most: two plain adds and
        // two global adds give dmi_users 3.
        if (!glbl) {
            e->dmi_users++;
        } else if (!e->dmi_global) {
            e->dmi_global = 1;
            e->dmi_users++;
        }
        local_bh_enable();
        kfree(spare);
        return 0;
    }
    if (!spare) {
        local_bh_enable();
        return -ENOMEM;
    }
    memset(spare, 0, sizeof(*spare));
    memcpy(spare->dmi_addr, addr, (size_t)alen);
    spare->dmi_addrlen = (u8)alen;
    spare->dmi_users = 1;
    spare->dmi_global = glbl ? 1 : 0;
    spare->next = dev->mc_list;
    dev->mc_list = spare;
    dev->mc_count++;
    local_bh_enable();
    dev_mc_upload(dev);
    return 0;
}

int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl)
{
    local_bh_disable();
    for (dev_mc_entry** ep = &dev->mc_list; *ep; ep = &(*ep)->next) {
        dev_mc_entry* e = *ep;
        if (!matches(e, addr, alen))
            continue;
        // A global delete without a global mark ends in -ENOENT and leaves ordinary users' counts
        // alone.
        if (glbl) {
            if (!e->dmi_global)
                break;
            e->dmi_global = 0;
        }
        if (--e->dmi_users == 0) {
            *ep = e->next;
            dev->mc_count--;
            // The entry is already off the list here, so it can be freed and the filter reloaded
            // outside the protected section.
            local_bh_enable();
            kfree(e);
            dev_mc_upload(dev);
            return 0;
        }
        local_bh_enable();
        return 0;
    }
    local_bh_enable();
    return -ENOENT;
}

void dev_mc_discard(net_device* dev)
{
    local_bh_disable();
    while (dev_mc_entry* e = dev->mc_list) {
        dev->mc_list = e->next;
        // A lone global mark is no leak, as users and global are both 1; anything above that is a
        // user who never deleted its address.
        if (e->dmi_users > e->dmi_global)
            printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", e->dmi_users);
        kfree(e);
    }
    dev->mc_count = 0;
    local_bh_enable();
}

__init void dev_mcast_init(void)
{
    if (proc_entry* e = create_proc_entry("net/dev_mcast", 0, nullptr))
        e->read_proc = dev_mc_read_proc;
}

} // extern "C"
