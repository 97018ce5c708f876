// The network device registry: names, indexes, registration, the notifier
// chain, up and down, the interface ioctls, /proc/net/dev and softnet_stat,
// and the boot-time start of the device layer.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/dst.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/wait.h>

extern "C" {

// Keeps network devices on one linked list, dev_base, which the lookups, ioctls and proc readers
// walk. While boot_phase is set, register_netdevice just queues a device; net_dev_init later runs
// the init hooks, hands out indexes and clears the flag, after which registration does that work
// itself. Registration, opening, closing and many ioctl changes are announced on
// netdev_notifier_chain, so other layers can follow. Registration takes a reference that
// unregister_netdevice drops last, after waiting for other holders where the device's memory is
// not freed here. State-changing ioctls run under the rtnl lock, and list updates also disable
// bottom halves.
int dev_base_lock;
notifier_block* netdev_notifier_chain;
// Nonzero until net_dev_init has walked the queued devices. It also makes unregister_netdevice
// skip the UNREGISTER notice, as no REGISTER notice is sent during boot.
int boot_phase = 1;
// One slot per address family, filled by register_gifconf; dev_ifconf skips a null slot.
gifconf_func_t ifconf_reporters[IFCONF_REPORTERS];
const char* const if_port_text[7] = {"unknown", "BNC", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX"};
netif_rx_stats rx_stats;

} // extern "C"

namespace {

// Last index handed out. It starts at 0, so the first device gets 1.
int last_ifindex;

// Compares pointers, not names, so a structure already on the list is caught even if its name has
// changed since.
bool listed(const net_device* dev)
{
    for (net_device* d = dev_base; d; d = d->next)
        if (d == dev)
            return true;
    return false;
}

void append_to_dev_base(net_device* dev)
{
    // The new tail gets a null next before it is linked, so a walk that reaches it ends there.
    // Appending keeps registration order, which the list walks in the ioctls and /proc show.
    local_bh_disable();
    dev->next = nullptr;
    net_device** dp = &dev_base;
    while (*dp)
        dp = &(*dp)->next;
    *dp = dev;
    local_bh_enable();
}

bool unlink_from_dev_base(net_device* dev)
{
    bool found = false;
    local_bh_disable();
    // Walking the address of each link lets the head be removed like any other element. The
    // reference count is left alone; dropping the reference is the caller's job.
    for (net_device** dp = &dev_base; *dp; dp = &(*dp)->next) {
        if (*dp == dev) {
            *dp = dev->next;
            dev->next = nullptr;
            found = true;
            break;
        }
    }
    local_bh_enable();
    return found;
}

void set_state_bit(net_device* dev, int bit, bool on)
{
    if (on)
        netdev_test_and_set(dev, bit);
    else
        netdev_test_and_clear(dev, bit);
}

} // namespace

extern "C" {

// ---- lookup ----

net_device* __dev_get_by_name(const char* name)
{
    // Devices without a name are skipped. The result carries no reference, so the caller must keep
    // the device from going away while using it; dev_get_by_name takes one.
    for (net_device* d = dev_base; d; d = d->next)
        if (d->name && strncmp(d->name, name, IFNAMSIZ) == 0)
            return d;
    return nullptr;
}

// The caller owns the reference taken here and must drop it with netdev_release, or
// unregister_netdevice will wait for it.
net_device* dev_get_by_name(const char* name)
{
    net_device* d = __dev_get_by_name(name);
    if (d)
        netdev_get(d);
    return d;
}

// Answers 1 or 0 and takes no reference.
int dev_get(const char* name)
{
    return __dev_get_by_name(name) != nullptr;
}

net_device* __dev_get_by_index(int ifindex)
{
    for (net_device* d = dev_base; d; d = d->next)
        if (d->ifindex == ifindex)
            return d;
    return nullptr;
}

net_device* dev_get_by_index(int ifindex)
{
    net_device* d = __dev_get_by_index(ifindex);
    if (d)
        netdev_get(d);
    return d;
}

// The length compared is the listed device's own hw_addr_len, so ha must hold that many bytes for
// each device of this type. The type is tested first, which keeps addresses of other link types
// out of the comparison.
net_device* dev_getbyhwaddr(unsigned short type, const char* ha)
{
    ASSERT_RTNL("dev", "dev_getbyhwaddr");
    for (net_device* d = dev_base; d; d = d->next)
        if (d->type == type && memcmp(d->hw_addr, ha, d->hw_addr_len) == 0)
            return d;
    return nullptr;
}

// ---- naming ----

int dev_alloc_name(net_device* dev, const char* pattern)
{
    char buf[32];
    // Units have at most two digits, no longer than the "%d" they replace, so a pattern within
    // this limit also fits the name field once expanded.
    if (strlen(pattern) > IFNAMSIZ - 3)
        return -EINVAL;
    // Takes the lowest free unit: with eth0 and eth2 listed, "eth%d" finds eth0 taken, settles on
    // eth1 and returns 1. The name is not reserved, so a second call before the device is
    // registered yields the same one. Expanding into buf first lets pattern and dev->name be the
    // same string, as in net_dev_init.
    for (int i = 0; i < 100; i++) {
        sprintf(buf, pattern, i);
        buf[IFNAMSIZ - 1] = 0;
        if (!__dev_get_by_name(buf)) {
            strcpy(dev->name, buf);
            return i;
        }
    }
    return -ENFILE;
}

// On success *err holds the unit number, not zero; on failure it holds a negative errno and the
// result is null. The device is not registered yet.
net_device* dev_alloc(const char* pattern, int* err)
{
    // The name lives directly behind the structure, so a single kfree releases both, and a rename
    // has IFNAMSIZ writable bytes to copy into.
    auto* dev = (net_device*)kmalloc(sizeof(net_device) + IFNAMSIZ, ALLOC_KERNEL);
    if (!dev) {
        *err = -ENOBUFS;
        return nullptr;
    }
    memset(dev, 0, sizeof(net_device) + IFNAMSIZ);
    dev->name = (char*)(dev + 1);
    *err = dev_alloc_name(dev, pattern);
    if (*err < 0) {
        kfree(dev);
        return nullptr;
    }
    return dev;
}

// Counts upward rather than reusing the lowest gap: if devices 1 to 3 exist and 3 leaves, the next
// one gets 4. A stale index therefore does not at once point at a different device. Numbers still
// in use are skipped.
int dev_new_index(void)
{
    for (;;) {
        if (++last_ifindex <= 0)
            last_ifindex = 1;
        if (!__dev_get_by_index(last_ifindex))
            return last_ifindex;
    }
}

// ---- notifiers ----

int register_netdevice_notifier(notifier_block* nb)
{
    // Joining the chain does not replay earlier events; a late subscriber must walk dev_base
    // itself to learn of devices already there.
    return notifier_chain_register(&netdev_notifier_chain, nb);
}

int unregister_netdevice_notifier(notifier_block* nb)
{
    return notifier_chain_unregister(&netdev_notifier_chain, nb);
}

// The chain's result is dropped, so a notifier can react to an event here but cannot veto it.
static void netdev_notify(unsigned long event, net_device* dev)
{
    notifier_call_chain(&netdev_notifier_chain, event, dev);
}

// ---- registration ----

int register_netdevice(net_device* dev)
{
    dev->xmit_owner = -1;
    // The early path leaves out the init hook, index, scheduler and notice. The first three are
    // made up for when net_dev_init reaches the device on the list.
    if (boot_phase) {
        printk("<6>early initialization of device %s is deferred\n", dev->name);
        if (__dev_get_by_name(dev->name) || listed(dev))
            return -EEXIST;
        append_to_dev_base(dev);
        netdev_get(dev);
        netdev_test_and_set(dev, LINK_STATE_PRESENT);
        return 0;
    }
    // The init hook may choose a link_index of its own. If it leaves -1, the device is linked to
    // itself: with ifindex 5, link_index becomes 5.
    dev->link_index = -1;
    // Whatever nonzero value the hook returns, the caller sees -EIO.
    if (dev->init && dev->init(dev) != 0)
        return -EIO;
    dev->ifindex = dev_new_index();
    if (dev->link_index == -1)
        dev->link_index = dev->ifindex;
    if (__dev_get_by_name(dev->name) || listed(dev))
        return -EEXIST;
    // Guarantees a callable pointer for drivers that supply no completion routine.
    if (!dev->complete_header)
        dev->complete_header = default_rebuild_header;
    netdev_test_and_set(dev, LINK_STATE_PRESENT);
    dev->next = nullptr;
    // The scheduler is set up before the device is listed, so whoever finds it by name or index
    // meets a ready queue.
    dev_init_scheduler(dev);
    append_to_dev_base(dev);
    netdev_get(dev);
    dev->deadbeaf = 0;
    // Sent last, so a notifier can already look the device up and take references to it.
    netdev_notify(NETDEV_REGISTER, dev);
    return 0;
}

int unregister_netdevice(net_device* dev)
{
    // Closing first means listeners see GOING_DOWN and DOWN before UNREGISTER.
    if (dev_is_up(dev))
        dev_close(dev);
    NET_ASSERT(dev->deadbeaf == 0, "dev", "unregister_netdevice");
    // Marks the device as dead. netdev_finish_unregister refuses to free one on which this is
    // still 0.
    dev->deadbeaf = 1;
    if (!unlink_from_dev_base(dev)) {
        printk("<7>unregister_netdevice: device %s/%p never was registered\n", dev->name, (void*)dev);
        return -ENODEV;
    }
    if (!boot_phase) {
        dev_shutdown(dev);
        // The notice precedes dev_mc_discard so that protocols can give back their multicast
        // addresses first; user counts still left after that are reported as leaks.
        netdev_notify(NETDEV_UNREGISTER, dev);
        dev_mc_discard(dev);
    }
    if (dev->uninit)
        dev->uninit(dev);
    NET_ASSERT(dev->master == NULL, "dev", "unregister_netdevice");
    // A device not freed by the core may lose its memory as soon as this returns, so other holders
    // must let go first. The 1 is the reference taken at registration. With start at 5000, the
    // loop only sleeps until about 5100, then repeats the notice on each round, and gives up near
    // 6000. Repeating matters: dst_dev_event may only silence an entry on one notice and move it
    // off the device on the next.
    if (!dev->freed_by_core && dev->refcount != 1) {
        unsigned long start = jiffies;
        while (dev->refcount != 1 && !time_reached(jiffies, start + 1000)) {
            if (time_reached(jiffies, start + 100))
                netdev_notify(NETDEV_UNREGISTER, dev);
            // The state must be set before schedule_timeout, or the task stays runnable and the
            // loop spins instead of sleeping.
            current->state = TASK_INTERRUPTIBLE;
            schedule_timeout(25);
        }
        if (dev->refcount != 1)
            printk("unregister_netdevice: Old style device %s leaked(refcnt=%d). Wait for crash.\n",
                   dev->name, dev->refcount - 1);
    }
    netdev_release(dev);
    return 0;
}

// Last stage of a device's life. One that is still alive is reported and kept, so an unbalanced
// release does not free a registered device. The destructor runs before kfree because it still
// needs the structure, and only freed_by_core devices are given back to the allocator here.
void netdev_finish_unregister(net_device* dev)
{
    NET_ASSERT(dev->ip_ptr == NULL, "dev", "netdev_finish_unregister");
    NET_ASSERT(dev->ip6_ptr == NULL, "dev", "netdev_finish_unregister");
    NET_ASSERT(dev->dn_ptr == NULL, "dev", "netdev_finish_unregister");
    if (!dev->deadbeaf) {
        printk("Freeing alive device %p, %s\n", (void*)dev, dev->name);
        return;
    }
    if (dev->destructor)
        dev->destructor(dev);
    if (dev->freed_by_core)
        kfree(dev);
}

// ---- up, down, flags ----

int dev_open(net_device* dev)
{
    if (dev_is_up(dev))
        return 0;
    if (!netif_device_present(dev))
        return -ENODEV;
    // Nothing has been marked up yet, so a driver's refusal leaves the device down and its error
    // goes to the caller unchanged.
    if (dev->open) {
        int ret = dev->open(dev);
        if (ret)
            return ret;
    }
    // Must come before dev_mc_upload, which returns without loading the filter while the device is
    // not up.
    dev->flags |= IFF_UP;
    netdev_test_and_set(dev, LINK_STATE_START);
    dev_mc_upload(dev);
    dev_activate(dev);
    netdev_notify(NETDEV_UP, dev);
    return 0;
}

int dev_close(net_device* dev)
{
    if (!dev_is_up(dev))
        return 0;
    // Listeners hear this while the device is still up and transmitting; NETDEV_DOWN follows only
    // after the driver has stopped and IFF_UP is cleared.
    netdev_notify(NETDEV_GOING_DOWN, dev);
    dev_deactivate(dev);
    netdev_test_and_clear(dev, LINK_STATE_START);
    // The driver's result is ignored: closing cannot fail.
    if (dev->stop)
        dev->stop(dev);
    dev->flags &= ~IFF_UP;
    netdev_notify(NETDEV_DOWN, dev);
    return 0;
}

void dev_set_promiscuity(net_device* dev, int inc)
{
    unsigned short old = dev->flags;
    dev->flags |= IFF_PROMISC;
    // Counts users, with the flag on while the count is nonzero. From 0, +1 sets the flag and
    // reloads the filter; another +1 makes 2 and changes nothing visible; two -1 steps return to
    // 0, and only the last clears the flag and reloads. Callers must pair each increment with a
    // decrement.
    dev->promiscuity += inc;
    if (dev->promiscuity == 0)
        dev->flags &= ~IFF_PROMISC;
    if (dev->flags != old) {
        dev_mc_upload(dev);
        printk("<6>device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFF_PROMISC) ? "entered" : "left");
    }
}

// Same counting as dev_set_promiscuity, for reception of all multicast frames, but without a log
// line.
void dev_set_allmulti(net_device* dev, int inc)
{
    unsigned short old = dev->flags;
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += inc;
    if (dev->allmulti == 0)
        dev->flags &= ~IFF_ALLMULTI;
    if (dev->flags != old)
        dev_mc_upload(dev);
}

int dev_change_flags(net_device* dev, unsigned flags)
{
    int ret = 0;
    unsigned old = dev->flags;
    // The request decides only the bits in IFF_USER_SETTABLE; those in IFF_KEPT carry over from
    // the old value.
    dev->flags = (u16)((flags & IFF_USER_SETTABLE) | (old & IFF_KEPT));
    dev_mc_upload(dev);
    // The XOR is nonzero only when the requested up state differs from the old one, so asking for
    // the present state opens or closes nothing.
    if ((old ^ flags) & IFF_UP) {
        ret = (old & IFF_UP) ? dev_close(dev) : dev_open(dev);
        if (ret == 0)
            dev_mc_upload(dev);
    }
    if (dev_is_up(dev) && ((old ^ dev->flags) & IFF_USER_SETTABLE))
        netdev_notify(NETDEV_CHANGE, dev);
    // user_flags remembers what was asked through this call, so it adds at most one to the
    // counter. If another user holds promiscuity at 1, setting the flag gives 2, setting it again
    // changes nothing, and clearing it gives 1, leaving the device promiscuous. This runs even
    // when opening or closing failed.
    if ((flags ^ dev->user_flags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        dev->user_flags ^= IFF_PROMISC;
        dev_set_promiscuity(dev, inc);
    }
    if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->user_flags ^= IFF_ALLMULTI;
        dev_set_allmulti(dev, inc);
    }
    return ret;
}

void netdev_state_change(net_device* dev)
{
    if (dev_is_up(dev))
        netdev_notify(NETDEV_CHANGE, dev);
}

int netdev_set_master(net_device* slave, net_device* master)
{
    net_device* old = slave->master;
    ASSERT_RTNL("dev", "netdev_set_master");
    // A device with a master must first be detached with a null master; replacing one directly
    // gives -EBUSY. The new master is referenced before the pointer is published and the old one
    // released after it is gone, so slave->master does not outlive its reference.
    if (master) {
        if (old)
            return -EBUSY;
        netdev_get(master);
    }
    local_bh_disable();
    slave->master = master;
    local_bh_enable();
    if (old)
        netdev_release(old);
    if (master)
        slave->flags |= IFF_SLAVE;
    else
        slave->flags &= ~IFF_SLAVE;
    return 0;
}

// Consumes the buffer, so the caller must not touch it after the nonzero return.
int default_rebuild_header(sk_buff* skb)
{
    printk("<7>%s: default_rebuild_header called -- BUG!\n", skb->dev ? skb->dev->name : "NULL!!!");
    kfree_skb(skb);
    return 1;
}

// A later call for the same family replaces the earlier function, and passing null removes it.
int register_gifconf(unsigned int family, gifconf_func_t gifconf)
{
    if (family >= IFCONF_REPORTERS)
        return -EINVAL;
    ifconf_reporters[family] = gifconf;
    return 0;
}

// Runs fn with bottom halves off, so softirq receive work cannot interleave with it on this
// processor; fn must not sleep.
void net_call_rx_atomic(void (*fn)(void))
{
    local_bh_disable();
    fn();
    local_bh_enable();
}

} // extern "C"

// ---- ioctls ----

namespace {

int dev_ifconf(char* arg)
{
    if_conf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;
    int total = 0;
    for (net_device* dev = dev_base; dev; dev = dev->next) {
        for (int i = 0; i < IFCONF_REPORTERS; i++) {
            if (!ifconf_reporters[i])
                continue;
            // A null buffer asks only for the space needed. Otherwise each reporter gets what is
            // left: with ifc_len 100 and 40 bytes written, the next one starts at offset 40 with
            // 60 to fill.
            int done = ifc.ifc_buf ? ifconf_reporters[i](dev, ifc.ifc_buf + total, ifc.ifc_len - total)
                                   : ifconf_reporters[i](dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    // ifc_len is the capacity on the way in and the byte count on the way out.
    ifc.ifc_len = total;
    if (copy_to_user(arg, &ifc, sizeof(ifc)))
        return -EFAULT;
    return 0;
}

// Expects a name already terminated and stripped of its alias suffix, as dev_ioctl does, and works
// on the kernel copy of the request.
int dev_ifsioc(if_request* ifr, unsigned int cmd)
{
    net_device* dev = __dev_get_by_name(ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        // Promiscuous and allmulti bits come from user_flags, so the caller sees its own setting
        // and not that of internal users counted in dev->flags. IFF_RUNNING is worked out afresh
        // from the running state and carrier.
        ifr->ifr_flags = (short)((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING)) |
                                 (dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI)));
        if (netif_running(dev) && netif_carrier_ok(dev))
            ifr->ifr_flags |= IFF_RUNNING;
        return 0;
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, (u16)ifr->ifr_flags);
    case SIOCGIFMETRIC:
        ifr->ifr_ivalue = 0;
        return 0;
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCGIFMTU:
        ifr->ifr_ivalue = (int)dev->mtu;
        return 0;
    case SIOCSIFMTU: {
        int mtu = ifr->ifr_ivalue;
        // An unchanged value succeeds before the other checks, even on a device that is not
        // present.
        if (mtu == (int)dev->mtu)
            return 0;
        if (mtu < 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        int err = 0;
        // The driver's hook sets limits, as ether_change_mtu does; without one, any non-negative
        // value is stored.
        if (dev->change_mtu)
            err = dev->change_mtu(dev, mtu);
        else
            dev->mtu = (unsigned)mtu;
        if (!err && dev_is_up(dev))
            netdev_notify(NETDEV_CHANGEMTU, dev);
        return err;
    }
    case SIOCSIFNAME: {
        if (dev_is_up(dev))
            return -EBUSY;
        char newname[IFNAMSIZ];
        memcpy(newname, ifr->ifr_newname, IFNAMSIZ);
        newname[IFNAMSIZ - 1] = 0;
        // An empty name or one that would be read as a pattern cannot be
        // found again by the name lookups.
        if (!newname[0] || strchr(newname, '%') || strchr(newname, ':') || strchr(newname, '/'))
            return -EINVAL;
        // The search includes this device, so renaming it to its present name gives -EEXIST.
        if (__dev_get_by_name(newname))
            return -EEXIST;
        memcpy(dev->name, newname, IFNAMSIZ);
        netdev_notify(NETDEV_CHANGENAME, dev);
        return 0;
    }
    case SIOCSIFHWADDR: {
        if (!dev->set_hw_addr)
            return -EOPNOTSUPP;
        // The family field carries the link type here, ARPHRD_ETHER for Ethernet, not a protocol
        // family.
        if (ifr->ifr_addr.sa_family != dev->type)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        int err = dev->set_hw_addr(dev, &ifr->ifr_addr);
        if (!err)
            netdev_notify(NETDEV_CHANGEADDR, dev);
        return err;
    }
    case SIOCGIFHWADDR:
        memcpy(ifr->ifr_addr.sa_data, dev->hw_addr, 7);
        ifr->ifr_addr.sa_family = dev->type;
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!dev->load_mc_filter || ifr->ifr_addr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        // The final 1 marks the entry as global: adding the same address twice through this ioctl
        // counts once, and one delete undoes it.
        if (cmd == SIOCADDMULTI)
            return dev_mc_add(dev, ifr->ifr_addr.sa_data, dev->hw_addr_len, 1);
        return dev_mc_delete(dev, ifr->ifr_addr.sa_data, dev->hw_addr_len, 1);
    case SIOCGIFINDEX:
        ifr->ifr_ivalue = dev->ifindex;
        return 0;
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_addr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_addr.sa_data, 7);
        netdev_notify(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_ivalue = (int)dev->tx_queue_len;
        return 0;
    case SIOCSIFTXQLEN:
        if (ifr->ifr_ivalue < 0)
            return -EINVAL;
        dev->tx_queue_len = (unsigned long)ifr->ifr_ivalue;
        return 0;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = (u32)dev->mem_start;
        ifr->ifr_map.mem_end = (u32)dev->mem_end;
        ifr->ifr_map.base_addr = (u16)dev->io_base;
        ifr->ifr_map.irq = (u8)dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCSIFMAP:
        if (!dev->set_io_map)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev->set_io_map(dev, &ifr->ifr_map);
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) {
            if (!dev->private_ioctl)
                return -EOPNOTSUPP;
            if (!netif_device_present(dev))
                return -ENODEV;
            return dev->private_ioctl(dev, ifr, (int)cmd);
        }
        return -EINVAL;
    }
}

// A driver-private request reads state freely, but one that changes it
// needs the administrator: the drivers' own requests are numbered so that
// the first half (0x89f0-0x89f7) only reads.
bool private_request_changes_state(unsigned int cmd)
{
    return cmd >= SIOCDEVPRIVATE + 8;
}

} // namespace

// Copies the request in, dispatches it and copies results out. Changes need CAP_NET_ADMIN and run
// under the rtnl lock, as do all driver-private requests; plain queries go through without the
// lock.
extern "C" int dev_ioctl(unsigned int cmd, void* arg)
{
    if_request ifr;
    // Handled before the common copy because arg points to an if_conf here, not an if_request.
    if (cmd == SIOCGIFCONF) {
        rtnl_lock();
        int ret = dev_ifconf((char*)arg);
        rtnl_unlock();
        return ret;
    }
    // Looked up by index, so it bypasses the name handling below.
    if (cmd == SIOCGIFNAME) {
        if (copy_from_user(&ifr, arg, sizeof(ifr)))
            return -EFAULT;
        net_device* dev = __dev_get_by_index(ifr.ifr_ivalue);
        if (!dev)
            return -ENODEV;
        memcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
        return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
    }
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    // An alias such as "eth0:1" is looked up as "eth0". copy_back puts the colon back so that the
    // caller gets its own name returned.
    char* colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;
    auto copy_back = [&]() -> int {
        if (colon)
            *colon = ':';
        return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
    };
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
    case SIOCGIFMAP: {
        int ret = dev_ifsioc(&ifr, cmd);
        return ret ? ret : copy_back();
    }
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFNAME:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSIFTXQLEN:
    case SIOCSIFMAP: {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        rtnl_lock();
        int ret = dev_ifsioc(&ifr, cmd);
        rtnl_unlock();
        return ret;
    }
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) {
            if (private_request_changes_state(cmd) && !capable(CAP_NET_ADMIN))
                return -EPERM;
            rtnl_lock();
            int ret = dev_ifsioc(&ifr, cmd);
            rtnl_unlock();
            return ret ? ret : copy_back();
        }
        return -EINVAL;
    }
}

// ---- /proc/net/dev and softnet_stat ----

namespace {

int sprintf_stats(char* buffer, net_device* dev)
{
    if_stats* s = dev->get_stats ? dev->get_stats(dev) : nullptr;
    if (!s)
        return sprintf(buffer, "%6s: No statistics available.\n", dev->name);
    // Several counters share a column: 2 dropped and 3 missed frames show as 5 under drop. The
    // frame column adds length, overrun, CRC and framing errors; carrier adds carrier, aborted,
    // window and heartbeat errors.
    return sprintf(buffer, "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
                   dev->name, s->rx_bytes, s->rx_packets, s->rx_errors, s->rx_dropped + s->rx_missed_errors,
                   s->rx_fifo_errors,
                   s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors,
                   s->rx_compressed, s->multicast, s->tx_bytes, s->tx_packets, s->tx_errors, s->tx_dropped,
                   s->tx_fifo_errors, s->collisions,
                   s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors,
                   s->tx_compressed);
}

int dev_proc_stats(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    int len = sprintf(buffer, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", rx_stats.total, rx_stats.dropped,
                      rx_stats.squeezed, rx_stats.throttled, rx_stats.unused[0], rx_stats.unused[1],
                      rx_stats.unused[2], rx_stats.unused[3], rx_stats.unused[5]);
    // Cuts the requested window out of the 81-character line: offset 50 leaves 31 characters from
    // buffer + 50, while offset 100 gives -19, which becomes 0 and ends the read.
    len -= (int)offset;
    if (len > length)
        len = length;
    if (len < 0)
        len = 0;
    *start = buffer + offset;
    *eof = 1;
    return len;
}

} // namespace

extern "C" int dev_get_info(char* buffer, char** start, off_t offset, int length)
{
    proc_text_window w(buffer, offset, length);
    w.line(sprintf(buffer, "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                           "errs drop fifo colls carrier compressed\n"));
    // A false return from line ends the walk early, so devices past the requested window are not
    // formatted.
    for (net_device* dev = dev_base; dev; dev = dev->next)
        if (!w.line(sprintf_stats(w.end(), dev)))
            break;
    return w.finish(start);
}

// ---- boot ----

extern "C" __init void net_dev_init(void)
{
    skb_queue_head_init(&softnet.backlog);
    softnet.completion_queue = nullptr;
    softnet.throttle = 0;
    // The next link is read only after the init hook returns, so a device the hook registers,
    // appended at the tail while boot_phase is set, is reached by this same loop.
    for (net_device** dp = &dev_base; *dp;) {
        net_device* dev = *dp;
        dev->xmit_owner = -1;
        dev->link_index = -1;
        netdev_get(dev);
        // A name such as "eth%d" is a pattern until now; the unit is chosen before the init hook
        // runs, so the hook sees the final name.
        if (dev->name && strchr(dev->name, '%'))
            dev_alloc_name(dev, dev->name);
        if (dev->init && dev->init(dev)) {
            local_bh_disable();
            *dp = dev->next;
            dev->next = nullptr;
            local_bh_enable();
            // Set before the release because netdev_finish_unregister will not free a device still
            // marked alive. dp stays put, as *dp already names the next device.
            dev->deadbeaf = 1;
            netdev_release(dev);
            continue;
        }
        // Assigned after init succeeded, so a device that fails to initialise uses up no index.
        dev->ifindex = dev_new_index();
        if (dev->link_index == -1)
            dev->link_index = dev->ifindex;
        if (!dev->complete_header)
            dev->complete_header = default_rebuild_header;
        dev_init_scheduler(dev);
        set_state_bit(dev, LINK_STATE_PRESENT, true);
        dp = &dev->next;
    }
    if (proc_entry* e = create_proc_entry("net/dev", 0, nullptr))
        e->get_info = dev_get_info;
    if (proc_entry* e = create_proc_entry("net/softnet_stat", 0, nullptr))
        e->read_proc = dev_proc_stats;
    // Cleared before net_device_probe, so devices registered from there on take the full path with
    // a notice. dst_init comes before the probe as well, so its notifier is already listening.
    boot_phase = 0;
    register_softirq(NET_TX_SOFTIRQ, net_tx_action, nullptr);
    register_softirq(NET_RX_SOFTIRQ, net_rx_action, nullptr);
    dst_init();
    dev_mcast_init();
    net_device_probe();
    // Local traffic needs no configuration step: the loopback interface is
    // up from the start.
    rtnl_lock();
    dev_open(&loopback_dev);
    rtnl_unlock();
}
