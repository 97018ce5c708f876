// Multicast group membership: per device the groups its sockets joined,
// each loaded once into the device's link-level filter; per socket its
// memberships. Nothing is sent or read on the wire: the groups are local
// bookkeeping and the filter.
#include <abi/errno.h>
#include <tamro/arp.h>
#include <tamro/igmp.h>
#include <tamro/inetdevice.h>
#include <tamro/ip.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/string.h>

extern "C" {
// The limit counts distinct memberships of one socket: with 20 held, a new one gets -ENOBUFS, but
// repeating a held one is recognised before the limit is tested.
int ip_mc_max_memberships = 20;
}

namespace {

#define RTNL_CHECK(fn) ASSERT_RTNL("igmp", fn)

bool is_multicast(u32 addr)
{
    u8 first = (u8)(addr & 0xff);
    return first >= 224 && first <= 239;
}

void ip_mc_filter_add(in_device* in_dev, u32 addr)
{
    u8 buf[sizeof(in_dev->dev->hw_addr)];
    net_device* dev = in_dev->dev;
    if (arp_mcast_hw_addr(addr, buf, dev, 0) == 0)
        dev_mc_add(dev, buf, dev->hw_addr_len, 0);
}

void ip_mc_filter_del(in_device* in_dev, u32 addr)
{
    u8 buf[sizeof(in_dev->dev->hw_addr)];
    net_device* dev = in_dev->dev;
    if (arp_mcast_hw_addr(addr, buf, dev, 0) == 0)
        dev_mc_delete(dev, buf, dev->hw_addr_len, 0);
}

void igmp_group_added(ip_mc_list* im)
{
    // The flag makes a second call harmless. ip_mc_up relies on this, because its walk meets the
    // all-hosts group that ip_mc_inc_group may just have loaded.
    if (im->loaded)
        return;
    im->loaded = 1;
    ip_mc_filter_add(im->interface, im->multiaddr);
}

void igmp_group_dropped(ip_mc_list* im)
{
    if (!im->loaded)
        return;
    im->loaded = 0;
    ip_mc_filter_del(im->interface, im->multiaddr);
}

// The reference count guards the memory, while users counts the joins. The device reference taken
// in ip_mc_inc_group must go first, since it is reached through im.
void ip_ma_put(ip_mc_list* im)
{
    if (--im->refcnt == 0) {
        in_dev_put(im->interface);
        kfree(im);
    }
}

bool dev_up(const in_device* in_dev)
{
    return in_dev->dev->flags & IFF_UP;
}

// The device of a request: by index, by local address, or by the route
// to the group; its index is written back.
in_device* ip_mc_find_dev(ip_mreqn* imr)
{
    if (imr->imr_ifindex) {
        in_device* in_dev = inetdev_by_index(imr->imr_ifindex);
        if (in_dev)
            in_dev_put(in_dev); // kept alive by rtnl_sem
        return in_dev;
    }
    net_device* dev = nullptr;
    if (imr->imr_address) {
        dev = ip_dev_find(imr->imr_address);
        if (dev)
            netdev_release(dev); // kept alive by rtnl_sem
    } else {
        rtable* rt;
        if (ip_route_output(&rt, imr->imr_multiaddr, 0, 0, 0) == 0) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (!dev)
        return nullptr;
    // ip_mc_join_group stores the request with this index, and leaving or closing the socket later
    // finds the device by it, even if the route has changed since.
    imr->imr_ifindex = dev->ifindex;
    return in_dev_of(dev);
}

} // namespace

extern "C" {

void ip_mc_inc_group(in_device* in_dev, u32 addr)
{
    RTNL_CHECK("ip_mc_inc_group");
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == addr) {
            // Another socket already joined here, so the filter is left as it is and only the
            // number of leaves needed before removal grows.
            im->users++;
            return;
        }
    auto* im = (ip_mc_list*)kmalloc(sizeof(ip_mc_list), ALLOC_KERNEL);
    if (!im)
        return;
    im->users = 1;
    im->refcnt = 1;
    im->loaded = 0;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    {
        bh_off_guard g;
        // The entry is filled in and linked to the old head before it becomes the head, so a walk
        // of the list never meets a half-built entry.
        im->next = in_dev->mc_list;
        in_dev->mc_list = im;
    }
    igmp_group_added(im);
    if (dev_up(in_dev))
        rt_flush_for_multicast();
}

int ip_mc_dec_group(in_device* in_dev, u32 addr)
{
    RTNL_CHECK("ip_mc_dec_group");
    // Walking the links rather than the entries lets the head and a middle entry be unlinked by
    // the same store.
    for (ip_mc_list** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next) {
        ip_mc_list* im = *ip;
        if (im->multiaddr != addr)
            continue;
        // 0 is returned only when the group is really removed. A group with users left gives
        // -ESRCH like an unknown one, and the callers in this file ignore the result.
        if (--im->users > 0)
            return -ESRCH;
        {
            bh_off_guard g;
            *ip = im->next;
        }
        igmp_group_dropped(im);
        if (dev_up(in_dev))
            rt_flush_for_multicast();
        // This comes last because it may free im, which the filter removal above still reads.
        ip_ma_put(im);
        return 0;
    }
    return -ESRCH;
}

void ip_mc_up(in_device* in_dev)
{
    RTNL_CHECK("ip_mc_up");
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    // Groups joined earlier stay listed while the device is down with their filter entries
    // removed, so they are loaded again here.
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        igmp_group_added(im);
}

void ip_mc_down(in_device* in_dev)
{
    RTNL_CHECK("ip_mc_down");
    // Only the filter entries go. The list stays, so the sockets' memberships survive until
    // ip_mc_up, and just the all-hosts use taken there is given back below.
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        igmp_group_dropped(im);
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_destroy_dev(in_device* in_dev)
{
    RTNL_CHECK("ip_mc_destroy_dev");
    while (ip_mc_list* im = in_dev->mc_list) {
        {
            bh_off_guard g;
            // Entries are removed whatever their users count says, because the device itself is
            // going away.
            in_dev->mc_list = im->next;
        }
        igmp_group_dropped(im);
        ip_ma_put(im);
    }
}

int ip_check_mc(in_device* in_dev, u32 mc_addr)
{
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == mc_addr)
            return 1;
    return 0;
}

int ip_mc_join_group(sock* sk, ip_mreqn* imr)
{
    if (!is_multicast(imr->imr_multiaddr))
        return -EINVAL;
    rtnl_lock();
    int err = -ENODEV;
    ip_mc_socklist* iml = nullptr;
    in_device* in_dev = ip_mc_find_dev(imr);
    if (in_dev) {
        // Allocated before it is known to be needed. A null result is tested only after the
        // search, so repeating a held membership works without memory.
        iml = (ip_mc_socklist*)sock_kmalloc(sk, sizeof(*iml), ALLOC_KERNEL);
        int count = 0;
        err = 0;
        for (ip_mc_socklist* i = sk->ip.mc_list; i; i = i->next, count++) {
            // The index filled in by ip_mc_find_dev takes part in the comparison. A join with
            // index 0 that the route resolved to 3 is matched by a later join naming 3, if neither
            // gives a local address.
            if (memcmp(&i->multi, imr, sizeof(*imr)) == 0) {
                if (!imr->imr_address)
                    i->count++;
                else
                    err = -EADDRINUSE;
                goto done;
            }
        }
        err = -ENOBUFS;
        if (!iml || count >= ip_mc_max_memberships)
            goto done;
        iml->multi = *imr;
        iml->count = 1;
        iml->next = sk->ip.mc_list;
        sk->ip.mc_list = iml;
        ip_mc_inc_group(in_dev, imr->imr_multiaddr);
        // The socket's list owns the entry now, and clearing the pointer keeps the exit path from
        // freeing it.
        iml = nullptr;
        err = 0;
    }
done:
    rtnl_unlock();
    if (iml)
        sock_kfree_s(sk, iml, sizeof(*iml));
    return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr)
{
    rtnl_lock();
    for (ip_mc_socklist** ip = &sk->ip.mc_list; *ip; ip = &(*ip)->next) {
        ip_mc_socklist* iml = *ip;
        // An index of 0 matches on any device. Joins are put at the head, so the latest matching
        // one is left first.
        if (iml->multi.imr_multiaddr != imr->imr_multiaddr ||
            iml->multi.imr_address != imr->imr_address ||
            (imr->imr_ifindex && iml->multi.imr_ifindex != imr->imr_ifindex))
            continue;
        // Repeated joins raised only this count and not the device's users, so the device's group
        // is touched only when the count reaches 0.
        if (--iml->count) {
            rtnl_unlock();
            return 0;
        }
        *ip = iml->next;
        // The device may be gone by now, and then only the socket's own entry is left to free.
        if (in_device* in_dev = inetdev_by_index(iml->multi.imr_ifindex)) {
            ip_mc_dec_group(in_dev, imr->imr_multiaddr);
            in_dev_put(in_dev);
        }
        rtnl_unlock();
        sock_kfree_s(sk, iml, sizeof(*iml));
        return 0;
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

void ip_mc_drop_socket(sock* sk)
{
    if (!sk->ip.mc_list)
        return;
    rtnl_lock();
    while (ip_mc_socklist* iml = sk->ip.mc_list) {
        sk->ip.mc_list = iml->next;
        if (in_device* in_dev = inetdev_by_index(iml->multi.imr_ifindex)) {
            // One decrement per entry is right even if its count is above 1, because the join
            // called ip_mc_inc_group once per entry.
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
            in_dev_put(in_dev);
        }
        sock_kfree_s(sk, iml, sizeof(*iml));
    }
    rtnl_unlock();
}

} // extern "C"
