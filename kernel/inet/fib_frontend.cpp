// The forwarding tables' front end: the local table (own, broadcast and
// loopback-network addresses) searched before the main one, the address
// queries built on lookups, source validation, the route ioctls, the
// routes derived from interface addresses, and /proc/net/route.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/route.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/proc_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Answers address and route questions from two tables and keeps them in step with the interface
// addresses. Lookups try local_table first, so a packet for one of our own addresses is matched
// there before a main_table route can claim it. Address and device events arrive through two
// notifiers and turn into route changes or a shutdown of IP on the device, followed by a flush of
// the route cache. User routes come in through ip_rt_ioctl. A successful lookup fills a fib_result
// that has to be handed to fib_res_put afterwards.
fib_table* local_table;
fib_table* main_table;

int fib_lookup(const rt_key* key, fib_result* res)
{
    // A table returns 0 for a match. Whatever else it returns sends the search on, and the caller
    // in the end sees only -ENETUNREACH.
    if (local_table && local_table->lookup(local_table, key, res) == 0)
        return 0;
    if (main_table && main_table->lookup(main_table, key, res) == 0)
        return 0;
    return -ENETUNREACH;
}

void fib_res_put(fib_result* res)
{
    if (res->fi)
        fib_info_put(res->fi);
}

u32 fib_res_prefsrc(fib_result* res)
{
    fib_info* fi = res->fi;
    if (fi->fib_prefsrc)
        return fi->fib_prefsrc;
    return inet_select_addr(fi->fib_nh.nh_dev, fi->fib_nh.nh_gw, res->scope);
}

// Classifies addr, given in network byte order. First octets 0 and 240 to 255 count as broadcast
// and 224 to 239 as multicast without a lookup. Beyond that the local table decides, and an
// address it does not know is unicast, meaning somebody else's.
int inet_addr_type(u32 addr)
{
    u32 a1 = net_ntohl(addr) >> 24;
    if (a1 == 0 || a1 >= 240)
        return RTN_BROADCAST;
    if (a1 >= 224)
        return RTN_MULTICAST;
    // With no table yet, nothing can be confirmed as unicast, so callers that insist on
    // RTN_UNICAST refuse the address.
    if (!local_table)
        return RTN_BROADCAST;
    rt_key key{};
    key.dst = addr;
    fib_result res;
    int type = RTN_UNICAST;
    if (local_table->lookup(local_table, &key, &res) == 0) {
        type = res.type;
        fib_res_put(&res);
    }
    return type;
}

net_device* ip_dev_find(u32 addr)
{
    // Finds the device that owns a local address. A non-null result carries a device reference the
    // caller must release; broadcast entries in the same table do not count.
    if (!local_table)
        return nullptr;
    rt_key key{};
    key.dst = addr;
    fib_result res;
    if (local_table->lookup(local_table, &key, &res))
        return nullptr;
    net_device* dev = nullptr;
    if (res.type == RTN_LOCAL && (dev = res.fi->fib_nh.nh_dev) != nullptr)
        netdev_get(dev);
    fib_res_put(&res);
    return dev;
}

// Checks a packet's source by looking up the route back to it. Returns a negative error to reject,
// 1 if the sender's next hop has host scope or narrower, and otherwise 0. spec_dst receives the
// local address to answer from; itag is written only when the last resort at the end is reached.
int fib_validate_source(u32 src, u32 dst, u8 tos, int iif, net_device* dev, u32* spec_dst, u32* itag)
{
    rt_key key{};
    // Source and destination are swapped on purpose: the question is where a reply to src would
    // go.
    key.dst = src;
    key.src = dst;
    key.tos = tos;
    key.iif = iif;
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    bool no_addr = !in_dev->ifa_list;
    // Strict checking needs both the global switch and the device's own, so either one can turn it
    // off.
    bool rpf = ipv4_devconf.rp_filter && in_dev->cnf.rp_filter;
    fib_result res;
    if (fib_lookup(&key, &res) == 0) {
        // A sender must be an ordinary unicast address. A source that resolves to one of our own
        // or to a broadcast address is refused even with rp_filter off.
        if (res.type != RTN_UNICAST) {
            fib_res_put(&res);
            return -EINVAL;
        }
        *spec_dst = fib_res_prefsrc(&res);
        // The reply would leave by the device the packet came in on, so the path is symmetric and
        // passes in either mode.
        if (res.fi->fib_nh.nh_dev == dev) {
            int ret = res.fi->fib_nh.nh_scope >= RT_SCOPE_HOST;
            fib_res_put(&res);
            return ret;
        }
        fib_res_put(&res);
        // The route back uses another device. In strict mode that is fatal; in loose mode a second
        // lookup tied to this device may find a better spec_dst, and if it fails the one already
        // stored stands.
        if (!no_addr) {
            if (rpf)
                return -EINVAL;
            key.oif = dev->ifindex;
            if (fib_lookup(&key, &res))
                return 0;
            int ret = 0;
            if (res.type == RTN_UNICAST) {
                *spec_dst = fib_res_prefsrc(&res);
                ret = res.fi->fib_nh.nh_scope >= RT_SCOPE_HOST;
            }
            fib_res_put(&res);
            return ret;
        }
    }
    // Reached when there is no route back, or when the receiving device has no addresses and the
    // route points elsewhere. Loose mode accepts the packet with an address chosen from the
    // device.
    if (rpf)
        return -EINVAL;
    *spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
    *itag = 0;
    return 0;
}

void fib_select_default(const rt_key* key, fib_result* res)
{
    const fib_nh& nh = res->fi->fib_nh;
    // Only a route through a gateway directly on the link can have an equal alternative, so other
    // results keep the next hop they have.
    if (nh.nh_gw && nh.nh_scope == RT_SCOPE_LINK && main_table)
        main_table->select_default(main_table, key, res);
}

void fib_flush(void)
{
    int flushed = 0;
    if (main_table)
        flushed += main_table->flush(main_table);
    if (local_table)
        flushed += local_table->flush(local_table);
    // Cached routes are dropped only if a table really lost entries.
    if (flushed)
        rt_cache_flush(-1);
}

// ---- the route ioctls ----

static int fib_convert_rtentry(unsigned cmd, u16* flags, fib_rtmsg* rtm, fib_rta* rta, rtentry* r, int* oif,
                               rt_attr** metrics)
{
    // Translates the ioctl's rtentry into the form the tables take. rta is filled with pointers
    // into r and oif rather than with copies, so both must live until the table call is over.
    memset(rtm, 0, sizeof(*rtm));
    memset(rta, 0, sizeof(*rta));
    auto* dst = (sockaddr_in*)&r->rt_dst;
    auto* gw = (sockaddr_in*)&r->rt_gateway;
    auto* mask = (sockaddr_in*)&r->rt_genmask;
    if (dst->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    int plen = 32;
    if (!(r->rt_flags & RTF_HOST)) {
        u32 m = mask->sin_addr.s_addr;
        // A mask with no family is accepted only if it is zero, which is how a default route may
        // be given.
        if (mask->sin_family != AF_INET && !(mask->sin_family == 0 && m == 0))
            return -EAFNOSUPPORT;
        if (bad_mask(m) || (dst->sin_addr.s_addr & ~m))
            return -EINVAL;
        plen = inet_mask_len(m);
    }
    *flags = NLM_F_REQUEST;
    if (cmd != SIOCDELRT) {
        *flags = NLM_F_REQUEST | NLM_F_CREATE;
        rtm->rtm_protocol = RTPROT_BOOT;
    }
    rtm->rtm_dst_len = (u8)plen;
    rta->rta_dst = &dst->sin_addr.s_addr;
    // The ioctl's metric is one higher than the stored priority, so that 0 can mean not given: a
    // metric of 1 becomes priority 0. The spare field rt_pad3 holds the result because
    // rta_priority needs something to point at.
    if (r->rt_metric) {
        r->rt_pad3 = (unsigned long)(r->rt_metric - 1);
        rta->rta_priority = (u32*)&r->rt_pad3;
    }
    // A reject route sends nothing, so any device, gateway or metrics given with it are ignored.
    if (r->rt_flags & RTF_REJECT) {
        rtm->rtm_scope = RT_SCOPE_HOST;
        rtm->rtm_type = RTN_UNREACHABLE;
        return 0;
    }
    // Stands for a scope not yet known. An insert without a usable gateway turns it into link
    // scope further down, while a delete passes it on unchanged.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    rtm->rtm_type = RTN_UNICAST;
    if (r->rt_dev) {
        char devname[IFNAMSIZ];
        if (copy_from_user(devname, r->rt_dev, IFNAMSIZ - 1))
            return -EFAULT;
        // At most IFNAMSIZ - 1 bytes were copied, which leaves room for this terminator.
        devname[IFNAMSIZ - 1] = 0;
        net_device* dev = __dev_get_by_name(devname);
        if (!dev)
            return -ENODEV;
        *oif = dev->ifindex;
        rta->rta_oif = oif;
    }
    if (gw->sin_family == AF_INET && gw->sin_addr.s_addr) {
        rta->rta_gw = &gw->sin_addr.s_addr;
        // Universe scope needs a gateway that is a plain unicast address. One of our own addresses
        // is RTN_LOCAL here and leaves the scope to become link.
        if ((r->rt_flags & RTF_GATEWAY) && inet_addr_type(gw->sin_addr.s_addr) == RTN_UNICAST)
            rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    }
    // A delete only has to describe the route, so the checks and metrics needed for a new one are
    // skipped.
    if (cmd == SIOCDELRT)
        return 0;
    if ((r->rt_flags & RTF_GATEWAY) && !rta->rta_gw)
        return -EINVAL;
    if (rtm->rtm_scope == RT_SCOPE_NOWHERE)
        rtm->rtm_scope = RT_SCOPE_LINK;
    if (r->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        // Room for one header and three entries of 8 bytes, one for each flag tested above.
        // rta_len grows with each put, so it always marks both the used length and the place for
        // the next entry.
        auto* mx = (rt_attr*)kmalloc(sizeof(rt_attr) + 3 * 8, ALLOC_KERNEL);
        if (!mx)
            return -ENOMEM;
        mx->rta_len = sizeof(rt_attr);
        mx->rta_type = RTA_METRICS;
        auto put = [mx](u16 metric, u32 value) {
            auto* e = (rt_attr*)((char*)mx + mx->rta_len);
            e->rta_len = 8;
            e->rta_type = metric;
            memcpy(e + 1, &value, 4);
            mx->rta_len = (u16)(mx->rta_len + 8);
        };
        // The MTU is stored as a segment size, less 40 bytes for the IP and TCP headers: 1500
        // becomes 1460. fib_node_get_info adds the 40 back.
        if (r->rt_flags & RTF_MTU)
            put(RTAX_ADVMSS, (u32)r->rt_mtu - 40);
        if (r->rt_flags & RTF_WINDOW)
            put(RTAX_WINDOW, (u32)r->rt_window);
        // Kept in units of one eighth, so 100 is stored as 800 and shifted back for /proc.
        if (r->rt_flags & RTF_IRTT)
            put(RTAX_RTT, (u32)r->rt_irtt << 3);
        rta->rta_metrics = mx;
        *metrics = mx;
    }
    return 0;
}

int ip_rt_ioctl(unsigned int cmd, void* arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    rtentry r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    // Held across conversion and table change, so the device found by name is still the same one
    // when its index is used.
    rtnl_lock();
    u16 flags = 0;
    fib_rtmsg rtm;
    fib_rta rta;
    int oif = 0;
    rt_attr* metrics = nullptr;
    int err = fib_convert_rtentry(cmd, &flags, &rtm, &rta, &r, &oif, &metrics);
    if (err == 0) {
        fib_table* tb = rtm.rtm_table == RT_TABLE_LOCAL ? local_table : main_table;
        if (cmd == SIOCDELRT)
            err = tb ? tb->del(tb, &rtm, &rta, flags) : -ESRCH;
        else
            err = tb ? tb->insert(tb, &rtm, &rta, flags) : -ENOBUFS;
    }
    // The metrics block belongs to this call and goes away whether the table accepted the route or
    // not.
    kfree(metrics);
    rtnl_unlock();
    return err;
}

// ---- routes derived from addresses ----

enum { ROUTE_ADD, ROUTE_DEL };

// Adds or deletes one route that follows from an address. Unicast subnets go to the main table,
// local and broadcast entries to the local one. The same fields are built both ways, so a delete
// describes exactly what the add created as long as the caller passes the same values. ifa
// supplies the device and the preferred source.
static void fib_kernel_route(int kind, int type, u32 dst, int dst_len, in_ifaddr* ifa)
{
    fib_table* tb = type == RTN_UNICAST ? main_table : local_table;
    if (!tb)
        return;
    fib_rtmsg rtm{};
    fib_rta rta{};
    rtm.rtm_table = tb->id;
    rtm.rtm_protocol = RTPROT_KERNEL;
    rtm.rtm_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    rtm.rtm_type = (u8)type;
    rtm.rtm_dst_len = (u8)dst_len;
    int oif = ifa->ifa_dev->dev->ifindex;
    rta.rta_dst = &dst;
    rta.rta_prefsrc = &ifa->ifa_local;
    rta.rta_oif = &oif;
    const u16 flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_APPEND;
    if (kind == ROUTE_ADD)
        tb->insert(tb, &rtm, &rta, flags);
    else
        tb->del(tb, &rtm, &rta, flags);
}

static void fib_add_ifaddr(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    u32 mask = ifa->ifa_mask;
    u32 prefix = ifa->ifa_address & mask;
    if (!inet_ifa_primary(ifa)) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            printk("<7>fib_add_ifaddr: bug: prim == NULL\n");
            return;
        }
    }
    fib_kernel_route(ROUTE_ADD, RTN_LOCAL, ifa->ifa_local, 32, prim);
    // The local route exists even while the device is down. The others wait for NETDEV_UP, when
    // fib_netdev_event calls this again for the whole list.
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu)
        fib_kernel_route(ROUTE_ADD, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    // The subnet belongs to the primary alone. A /32 whose prefix is the address itself is already
    // covered by the local route, but a peer address that differs from the local one still gets
    // its host route.
    if ((net_ntohl(prefix) >> 24) && inet_ifa_primary(ifa) &&
        (prefix != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_kernel_route(ROUTE_ADD, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
                         ifa->ifa_prefixlen, prim);
        // A /31 or /32 has no spare addresses to serve as broadcast.
        if (ifa->ifa_prefixlen < 31) {
            fib_kernel_route(ROUTE_ADD, RTN_BROADCAST, prefix, 32, prim);
            fib_kernel_route(ROUTE_ADD, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

// Undoes fib_add_ifaddr for an address that is already out of the list. The subnet route goes only
// with its primary, and the remaining entries go only if no other address on the device still uses
// them.
static void fib_del_ifaddr(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    u32 any = ifa->ifa_address & ifa->ifa_mask;
    if (!inet_ifa_primary(ifa)) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            printk("<7>fib_del_ifaddr: bug: prim == NULL\n");
            return;
        }
    } else {
        fib_kernel_route(ROUTE_DEL, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
                         ifa->ifa_prefixlen, prim);
    }
    bool ok_local = false, ok_brd = false, ok_brd2 = false, ok_any = false;
    for (in_ifaddr* e = in_dev->ifa_list; e; e = e->ifa_next) {
        ok_local |= e->ifa_local == ifa->ifa_local;
        ok_brd |= e->ifa_broadcast == ifa->ifa_broadcast;
        ok_brd2 |= e->ifa_broadcast == brd;
        ok_any |= e->ifa_broadcast == any;
    }
    if (!ok_brd)
        fib_kernel_route(ROUTE_DEL, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!ok_brd2)
        fib_kernel_route(ROUTE_DEL, RTN_BROADCAST, brd, 32, prim);
    if (!ok_any)
        fib_kernel_route(ROUTE_DEL, RTN_BROADCAST, any, 32, prim);
    if (!ok_local) {
        fib_kernel_route(ROUTE_DEL, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // The address may still be local through another device, so the table is asked again after
        // the delete. Only when it is gone altogether are routes that depend on it looked for.
        if (inet_addr_type(ifa->ifa_local) != RTN_LOCAL && fib_sync_down(ifa->ifa_local, nullptr, 0))
            fib_flush();
    }
}

// Takes IP off a device as a whole. force is 0 when the device merely went down, and 1 when its
// last address or the device itself is going.
static void fib_disable_ip(net_device* dev, int force)
{
    if (fib_sync_down(0, dev, force))
        fib_flush();
    rt_cache_flush(0);
    arp_ifdown(dev);
}

static int fib_inetaddr_event(notifier_block*, unsigned long event, void* data)
{
    auto* ifa = (in_ifaddr*)data;
    switch (event) {
    case NETDEV_ADDR_UP:
        fib_add_ifaddr(ifa);
        rt_cache_flush(-1);
        break;
    case NETDEV_ADDR_DOWN:
        // The address was unlinked before this event, so an empty list means it was the last one
        // and the whole device is shut down instead of single routes being removed.
        if (!ifa->ifa_dev->ifa_list) {
            fib_disable_ip(ifa->ifa_dev->dev, 1);
        } else {
            fib_del_ifaddr(ifa);
            rt_cache_flush(-1);
        }
        break;
    }
    return NOTIFY_DONE;
}

static int fib_netdev_event(notifier_block*, unsigned long event, void* data)
{
    auto* dev = (net_device*)data;
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // Addresses set while the device was down have only their local route so far; this fills
        // in the broadcast and subnet routes.
        for (in_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
        rt_cache_flush(-1);
        break;
    case NETDEV_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_CHANGE:
    case NETDEV_CHANGEMTU:
        rt_cache_flush(0);
        break;
    case NETDEV_UNREGISTER:
        fib_disable_ip(dev, 1);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// ---- /proc/net/route ----

static unsigned fib_flag_trans(int type, int dead, u32 mask, const fib_info* fi)
{
    // Builds the flag word shown in /proc from the route type, the presence of a gateway, a full
    // mask and whether the entry is alive.
    unsigned flags = type == RTN_UNREACHABLE || type == RTN_PROHIBIT ? RTF_REJECT : 0;
    if (fi && fi->fib_nh.nh_gw)
        flags |= RTF_GATEWAY;
    if (mask == 0xffffffffu)
        flags |= RTF_HOST;
    if (!dead)
        flags |= RTF_UP;
    return flags;
}

// Writes exactly FIB_LINE bytes to line, with no terminating zero. Fixed-size records let
// fib_get_procinfo turn a file offset into a record number by division.
void fib_node_get_info(char* line, int type, int dead, fib_info* fi, u32 prefix, u32 mask)
{
    char text[FIB_LINE + 64];
    unsigned flags = fib_flag_trans(type, dead, mask, fi);
    int len;
    if (fi) {
        len = sprintf(text, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                      fi->fib_nh.nh_dev ? fi->fib_nh.nh_dev->name : "*", prefix, fi->fib_nh.nh_gw, flags, 0, 0u,
                      (int)fi->fib_priority, mask, (int)(fib_metric(fi, RTAX_ADVMSS) + 40),
                      fib_metric(fi, RTAX_WINDOW), fib_metric(fi, RTAX_RTT) >> 3);
    } else {
        len = sprintf(text, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0u, 0,
                      mask, 0, 0u, 0u);
    }
    // Long text is cut and short text is padded with blanks, so the newline always lands on the
    // last byte.
    if (len > FIB_LINE - 1)
        len = FIB_LINE - 1;
    memcpy(line, text, (size_t)len);
    memset(line + len, ' ', (size_t)(FIB_LINE - 1 - len));
    line[FIB_LINE - 1] = '\n';
}

int fib_get_procinfo(char* buffer, char** start, off_t offset, int length)
{
    // Record 0 is the heading, so route numbers are one lower. The heading's 127 columns and
    // newline fill one 128-byte record: offset 300 falls in record 2, which is route 1, and *start
    // is set 44 bytes into the buffer.
    int first = (int)(offset / FIB_LINE);
    char* ptr = buffer;
    int count = (length + FIB_LINE - 1) / FIB_LINE;
    *start = buffer + offset % FIB_LINE;
    if (--first < 0) {
        sprintf(buffer, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        --count;
        ptr += FIB_LINE;
        first = 0;
    }
    if (main_table && count > 0) {
        int n = main_table->get_info(main_table, ptr, first, count);
        if (n < 0)
            n = 0;
        ptr += n * FIB_LINE;
    }
    // Counts only what lies beyond *start, and is negative when the offset is past the end, which
    // is reported as 0 bytes.
    int len = (int)(ptr - *start);
    if (len >= length)
        return length;
    return len >= 0 ? len : 0;
}

void ip_fib_init(void)
{
    if (proc_entry* e = create_proc_entry("net/route", 0, nullptr))
        e->get_info = fib_get_procinfo;
    // The tables exist before the notifiers are registered, because fib_kernel_route silently
    // drops a route whose table is missing.
    local_table = fib_hash_init(RT_TABLE_LOCAL);
    main_table = fib_hash_init(RT_TABLE_MAIN);
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
}

} // extern "C"
