// IPv4 interface addresses: the per-device record, its address list (the
// primaries first, by falling scope, then the secondaries), the address
// ioctls, the interface-list reporter, the address notifier chain and the
// device-event listener.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/if.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/inetdevice.h>
#include <tamro/kernel.h>
#include <tamro/neighbour.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Keeps the IPv4 addresses of each device and tells the rest of the stack when they change.
// Additions end in inet_insert_ifa and removals in inet_del_ifa; both relink the list with bottom
// halves off and then call inetaddr_chain, where the forwarding code listens. The paths that
// change the list expect the RTNL lock, which devinet_ioctl takes itself. An in_device is
// reference counted: dev->ip_ptr owns one reference and an attached address owns another, so the
// record can outlive inetdev_destroy until the last holder lets go.
struct ipv4_devconf ipv4_devconf = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Copied whole into cnf by inetdev_init, so a later change here reaches only the devices whose
// record is created afterwards.
struct ipv4_devconf ipv4_devconf_default = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
notifier_block* inetaddr_chain;

#define RTNL_CHECK(fn) ASSERT_RTNL("devinet", fn)

static void announce(unsigned long event, in_ifaddr* ifa)
{
    // Called once the list is already relinked, so a listener finds a new address in the list and
    // a removed one gone from it. Listeners read ifa, so it must not be freed before this returns.
    notifier_call_chain(&inetaddr_chain, event, ifa);
}

// ---- the record ----

in_device* inetdev_init(net_device* dev)
{
    // Returns null if either allocation fails, and in that case dev is left as it was.
    RTNL_CHECK("inetdev_init");
    auto* in_dev = (in_device*)kmalloc(sizeof(in_device), ALLOC_KERNEL);
    if (!in_dev)
        return nullptr;
    memset(in_dev, 0, sizeof(*in_dev));
    in_dev->cnf = ipv4_devconf_default;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return nullptr;
    }
    // The record pins its device until in_dev_finish_destroy gives this reference back.
    netdev_get(dev);
    local_bh_disable();
    dev->ip_ptr = in_dev;
    // The memset left the count at 0, so this makes it 1: the reference owned by dev->ip_ptr,
    // which inetdev_destroy drops.
    in_dev_hold(in_dev);
    local_bh_enable();
    // The device may have come up before it had a record, and inetdev_event ignores NETDEV_UP in
    // that state, so multicast is started here instead.
    if (dev->flags & IFF_UP)
        ip_mc_up(in_dev);
    return in_dev;
}

// Runs when in_dev_put takes the count to zero. The dead flag is set only by inetdev_destroy, so a
// record arriving without it lost a reference it should still have; it is reported and its memory
// is kept.
void in_dev_finish_destroy(in_device* idev)
{
    if (idev->ifa_list)
        printk("KERNEL: assertion (idev->ifa_list==NULL) failed at devinet(%d):in_dev_finish_destroy\n",
               __LINE__);
    if (idev->mc_list)
        printk("KERNEL: assertion (idev->mc_list==NULL) failed at devinet(%d):in_dev_finish_destroy\n",
               __LINE__);
    netdev_release(idev->dev);
    if (!idev->dead) {
        printk("Freeing alive in_device %p\n", (void*)idev);
        return;
    }
    kfree(idev);
}

void in_dev_put(in_device* in_dev)
{
    // The decrement and the test for zero are one step under the guard, so a single caller sees
    // the count reach zero. The teardown runs after the guard has been released.
    bool last;
    {
        irq_guard g;
        last = --in_dev->refcnt == 0;
    }
    if (last)
        in_dev_finish_destroy(in_dev);
}

void inetdev_destroy(in_device* in_dev)
{
    RTNL_CHECK("inetdev_destroy");
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    // The head is read again on each pass because deleting a primary also frees its secondaries,
    // and a saved next pointer could point at one of them. destroy is 0 since a nonzero value
    // would call back into this function once the list is empty.
    while (in_ifaddr* ifa = in_dev->ifa_list) {
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        inet_free_ifa(ifa);
    }
    local_bh_disable();
    // Detached only after the addresses are gone, so listeners told of their removal can still get
    // from the device to this record.
    in_dev->dev->ip_ptr = nullptr;
    local_bh_enable();
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    in_dev_put(in_dev);
}

in_device* inetdev_by_index(int ifindex)
{
    // A non-null result carries a reference that the caller must give back with in_dev_put. Null
    // means either no such device or a device without an IPv4 record.
    net_device* dev = __dev_get_by_index(ifindex);
    if (!dev)
        return nullptr;
    in_device* in_dev = in_dev_of(dev);
    if (in_dev)
        in_dev_hold(in_dev);
    return in_dev;
}

// ---- addresses ----

in_ifaddr* inet_alloc_ifa(void)
{
    // Zeroed so that ifa_dev starts null, which lets inet_free_ifa take a record that was never
    // attached to a device.
    auto* ifa = (in_ifaddr*)kmalloc(sizeof(in_ifaddr), ALLOC_KERNEL);
    if (ifa)
        memset(ifa, 0, sizeof(*ifa));
    return ifa;
}

void inet_free_ifa(in_ifaddr* ifa)
{
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

int inet_insert_ifa(in_ifaddr* ifa)
{
    // Takes ownership of ifa: on an error, and also for a zero local address, it is freed here and
    // the caller must not touch it again. ifa_dev must already be set, with its reference held.
    RTNL_CHECK("inet_insert_ifa");
    in_device* in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    // The flag is worked out afresh from the current list, since a record being put back may have
    // had another role before.
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    in_ifaddr** last_primary = &in_dev->ifa_list;
    in_ifaddr** ifap = &in_dev->ifa_list;
    for (in_ifaddr* e; (e = *ifap) != nullptr; ifap = &e->ifa_next) {
        // Moves the insertion point past the primaries whose scope value is at least as large,
        // which keeps the falling order and puts equals in order of arrival.
        if (inet_ifa_primary(e) && ifa->ifa_scope <= e->ifa_scope)
            last_primary = &e->ifa_next;
        if (e->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, e)) {
            if (e->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (e->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    // A secondary keeps ifap, which the loop left at the tail, so secondaries stay behind the
    // primaries. Lookups that stop at the first secondary depend on this.
    if (inet_ifa_primary(ifa)) {
        net_srandom(ifa->ifa_local);
        ifap = last_primary;
    }
    local_bh_disable();
    // The new node gets its successor before it is linked in, so the list is never cut short.
    ifa->ifa_next = *ifap;
    *ifap = ifa;
    local_bh_enable();
    announce(NETDEV_ADDR_UP, ifa);
    return 0;
}

// link must be the pointer that leads to the address, either the list head or the ifa_next before
// it. With destroy 0 the caller keeps ifa1 and its device reference, so it can be changed and
// inserted again; otherwise it is freed, and losing the last address tears down the whole
// in_device.
void inet_del_ifa(in_device* in_dev, in_ifaddr** link, int destroy)
{
    RTNL_CHECK("inet_del_ifa");
    in_ifaddr* ifa1 = *link;
    if (inet_ifa_primary(ifa1)) {
        // Its subnet's secondaries go with it.
        in_ifaddr** ifap = &ifa1->ifa_next;
        // Secondaries go while their primary is still linked, because the route code looks that
        // primary up with inet_ifa_byprefix when it hears of each removal.
        while (in_ifaddr* e = *ifap) {
            if (!inet_ifa_primary(e) && e->ifa_mask == ifa1->ifa_mask &&
                inet_ifa_match(ifa1->ifa_address, e)) {
                local_bh_disable();
                *ifap = e->ifa_next;
                local_bh_enable();
                announce(NETDEV_ADDR_DOWN, e);
                inet_free_ifa(e);
            } else {
                ifap = &e->ifa_next;
            }
        }
    }
    local_bh_disable();
    *link = ifa1->ifa_next;
    local_bh_enable();
    announce(NETDEV_ADDR_DOWN, ifa1);
    if (destroy) {
        inet_free_ifa(ifa1);
        if (!in_dev->ifa_list)
            inetdev_destroy(in_dev);
    }
}

int inet_set_ifa(net_device* dev, in_ifaddr* ifa)
{
    // Like inet_insert_ifa, consumes ifa whatever the outcome. Creates the device's record if this
    // is its first address.
    RTNL_CHECK("inet_set_ifa");
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev) {
        in_dev = inetdev_init(dev);
        if (!in_dev) {
            inet_free_ifa(ifa);
            return -ENOBUFS;
        }
    }
    // An address taken out with destroy 0 still holds its reference and skips this block, so the
    // count is not raised twice.
    if (ifa->ifa_dev != in_dev) {
        if (ifa->ifa_dev)
            printk("KERNEL: assertion (ifa->ifa_dev==NULL) failed at devinet(%d):inet_set_ifa\n", __LINE__);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    // Addresses are in network byte order, so the first octet is read after conversion. 127.x.x.x
    // gets host scope on whichever device it is set.
    if ((net_ntohl(ifa->ifa_local) >> 24) == 127)
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

in_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask)
{
    // Needs an exact mask as well as a matching prefix. The walk can end at the first secondary
    // because primaries lead the list.
    RTNL_CHECK("inet_ifa_byprefix");
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa && inet_ifa_primary(ifa); ifa = ifa->ifa_next)
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    return nullptr;
}

int inet_addr_onlink(in_device* in_dev, u32 a, u32 b)
{
    // Asks whether a, and b too unless it is zero, fall inside the subnet of one and the same
    // primary.
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa && inet_ifa_primary(ifa); ifa = ifa->ifa_next)
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa)))
            return 1;
    return 0;
}

u32 inet_select_addr(const net_device* dev, u32 dst, int scope)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return 0;
    u32 fallback = 0;
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa && inet_ifa_primary(ifa); ifa = ifa->ifa_next) {
        if (ifa->ifa_scope > scope)
            continue;
        if (!dst || inet_ifa_match(dst, ifa))
            return ifa->ifa_local;
        if (!fallback)
            fallback = ifa->ifa_local;
    }
    if (fallback)
        return fallback;
    // Any other device's address will do, but not one that only means
    // something on its own link.
    for (net_device* d = dev_base; d; d = d->next) {
        in_device* other = in_dev_of(d);
        if (!other)
            continue;
        for (in_ifaddr* ifa = other->ifa_list; ifa && inet_ifa_primary(ifa); ifa = ifa->ifa_next)
            if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
                return ifa->ifa_local;
    }
    return 0;
}

int inet_abc_len(u32 addr)
{
    unsigned a1 = net_ntohl(addr) >> 24;
    if (a1 == 0)
        return 0;
    if (a1 < 128)
        return 8;
    if (a1 < 192)
        return 16;
    if (a1 < 224)
        return 24;
    return -1;
}

// ---- the address ioctls ----

// Remove an address, change it, and put it back: the change is announced
// as the old one removed and the new one added.
static int reinsert(in_device* in_dev, in_ifaddr** link, u32* field, u32 value)
{
    // field points into the address itself, which survives because destroy is 0. The address must
    // be out of the list while it changes, so that the removal is announced with the old value and
    // insertion judges the new one. If insertion fails the address has been freed.
    in_ifaddr* ifa = *link;
    inet_del_ifa(in_dev, link, 0);
    *field = value;
    return inet_insert_ifa(ifa);
}

int devinet_ioctl(unsigned int cmd, void* arg)
{
    if_request ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    // The name comes from user space and may lack a terminator, which both the device lookup and
    // strcmp need.
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    auto* sin = (sockaddr_in*)&ifr.ifr_addr;

    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFNETMASK:
        // A query ignores the address passed in, so the field is cleared and only the answer and
        // its family go back.
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        break;
    case SIOCSIFFLAGS:
        if (!capable(CAP_NET_ADMIN))
            return -EACCES;
        break;
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFNETMASK:
        if (!capable(CAP_NET_ADMIN))
            return -EACCES;
        if (sin->sin_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    int ret = 0;
    net_device* dev = __dev_get_by_name(ifr.ifr_name);
    in_device* in_dev = dev ? in_dev_of(dev) : nullptr;
    in_ifaddr** ifap = nullptr;
    in_ifaddr* ifa = nullptr;
    if (in_dev) {
        // ifap ends on the pointer that leads to the match, which is what inet_del_ifa needs to
        // unlink it. Matching goes by label, and the first address carrying it wins.
        for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
            if (strcmp(ifr.ifr_name, ifa->ifa_label) == 0)
                break;
    }
    u32 value = sin->sin_addr.s_addr;
    if (!dev) {
        ret = -ENODEV;
    } else if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) {
        ret = -EADDRNOTAVAIL;
    } else {
        switch (cmd) {
        case SIOCSIFFLAGS:
            ret = dev_change_flags(dev, (unsigned)(int)ifr.ifr_flags);
            break;
        case SIOCGIFADDR:
        case SIOCGIFDSTADDR:
        case SIOCGIFBRDADDR:
        case SIOCGIFNETMASK:
            sin->sin_addr.s_addr = cmd == SIOCGIFADDR      ? ifa->ifa_local
                                   : cmd == SIOCGIFDSTADDR ? ifa->ifa_address
                                   : cmd == SIOCGIFBRDADDR ? ifa->ifa_broadcast
                                                           : ifa->ifa_mask;
            // Leaves through its own return, so the lock has to be dropped here. It is released
            // before the copy to user space, which may sleep.
            rtnl_unlock();
            return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
        case SIOCSIFADDR:
            if (inet_abc_len(value) < 0) {
                ret = -EINVAL;
                break;
            }
            if (!ifa) {
                ifa = inet_alloc_ifa();
                if (!ifa) {
                    ret = -ENOBUFS;
                    break;
                }
                memcpy(ifa->ifa_label, ifr.ifr_name, IFNAMSIZ);
            } else {
                // Setting the same address again succeeds without announcing anything, so its
                // routes are left alone.
                if (ifa->ifa_local == value)
                    break;
                inet_del_ifa(in_dev, ifap, 0);
                ifa->ifa_broadcast = 0;
            }
            ifa->ifa_local = ifa->ifa_address = value;
            if (!(dev->flags & IFF_POINTOPOINT)) {
                ifa->ifa_prefixlen = (u8)inet_abc_len(value);
                ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
                if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                    ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
            } else {
                // A point-to-point link has no shared subnet, so only the address itself is
                // covered. SIOCSIFDSTADDR can then put the peer into ifa_address.
                ifa->ifa_prefixlen = 32;
                ifa->ifa_mask = inet_make_mask(32);
            }
            ret = inet_set_ifa(dev, ifa);
            break;
        case SIOCSIFDSTADDR:
            if (ifa->ifa_address == value)
                break;
            if (inet_abc_len(value) < 0) {
                ret = -EINVAL;
                break;
            }
            ret = reinsert(in_dev, ifap, &ifa->ifa_address, value);
            break;
        case SIOCSIFBRDADDR:
            if (ifa->ifa_broadcast != value)
                ret = reinsert(in_dev, ifap, &ifa->ifa_broadcast, value);
            break;
        case SIOCSIFNETMASK:
            if (bad_mask(value)) {
                ret = -EINVAL;
                break;
            }
            if (ifa->ifa_mask != value) {
                ifa->ifa_prefixlen = (u8)inet_mask_len(value);
                ret = reinsert(in_dev, ifap, &ifa->ifa_mask, value);
            }
            break;
        }
    }
    rtnl_unlock();
    return ret;
}

int inet_gifconf(net_device* dev, char* buf, int len)
{
    // Called with a null buf it only adds up the bytes needed. Otherwise it stops before an entry
    // that would not fit whole and returns the bytes written, or -EFAULT if a copy fails.
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return 0;
    int done = 0;
    for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += (int)sizeof(if_request);
            continue;
        }
        if (len < (int)sizeof(if_request))
            break;
        if_request ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
        auto* sin = (sockaddr_in*)&ifr.ifr_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf, &ifr, sizeof(ifr)))
            return -EFAULT;
        buf += sizeof(ifr);
        len -= (int)sizeof(ifr);
        done += (int)sizeof(ifr);
    }
    return done;
}

// ---- the notifier chain and device events ----

int register_inetaddr_notifier(notifier_block* nb)
{
    return notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(notifier_block* nb)
{
    return notifier_chain_unregister(&inetaddr_chain, nb);
}

// The smallest MTU that still carries an IPv4 header with options.
#define IPV4_MIN_MTU 68

int inetdev_event(notifier_block*, unsigned long event, void* data)
{
    auto* dev = (net_device*)data;
    RTNL_CHECK("inetdev_event");
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // A device this small is given neither a loopback address nor multicast.
        if (dev->mtu < IPV4_MIN_MTU)
            break;
        if (dev == &loopback_dev) {
            if (in_ifaddr* ifa = inet_alloc_ifa()) {
                ifa->ifa_local = ifa->ifa_address = net_htonl(INADDR_LOOPBACK);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                // inet_insert_ifa takes no reference itself, and this path does not go through
                // inet_set_ifa, so the one that inet_free_ifa will drop is taken here.
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                strlcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                inet_insert_ifa(ifa);
            }
        }
        ip_mc_up(in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_REGISTER:
        printk("<7>inetdev_event: bug\n");
        dev->ip_ptr = nullptr;
        break;
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        // An MTU below the minimum ends IPv4 on the device: its addresses are removed and its
        // record is detached.
        if (dev->mtu < IPV4_MIN_MTU)
            inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        // Labels follow the device name because devinet_ioctl finds an address by comparing the
        // two.
        for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            strlcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

void devinet_init(void)
{
    // Lets the interface-list ioctl collect AF_INET entries through inet_gifconf.
    register_gifconf(AF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
}

} // extern "C"
