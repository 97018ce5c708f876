// The device layer in the running kernel: "lo" as boot leaves it, a
// driver-owned test device through registration, naming, the notifier
// chain, the interface ioctls (with their rights, bad pointers and names),
// /proc/net/dev and dev_mcast, the transmit path through pfifo_fast and the
// taps, frames looped back through "lo" to a handler by type, the backlog's
// throttle, the watchdog, and a socket bound to a device by name.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/if.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/sock.h>
#include <tamro/string.h>

namespace {

// ---- a driver-owned test device ----

struct TestDev {
    net_device dev{};
    // Backs dev.name: td_setup points the device at this array, so the name chosen at registration
    // is written here. td_setup does not clear it.
    char name[IFNAMSIZ] = "";
    if_stats stats{};
    int opens = 0, stops = 0, mtu_calls = 0, priv_calls = 0, filters = 0, timeouts = 0;
    // While true, td_xmit refuses frames, which plays a driver whose hardware is busy.
    bool refuse = false;
    // Frames the driver accepted. The queue owns them until a test purges it, and td_setup must
    // have initialised the head before the first transmit.
    sk_buff_head sent;
};

TestDev* owner(net_device* d)
{
    // Valid only for devices prepared by td_setup, which stores the TestDev's address in priv.
    return (TestDev*)d->priv;
}

int td_open(net_device* d)
{
    owner(d)->opens++;
    netif_start_queue(d);
    return 0;
}
int td_stop(net_device* d)
{
    owner(d)->stops++;
    return 0;
}
int td_xmit(sk_buff* skb, net_device* d)
{
    // Returning 1 leaves the frame with the caller, so nothing here may touch or free it on this
    // path. Returning 0 means the driver has taken it, and it goes on the sent queue below.
    if (owner(d)->refuse)
        return 1;
    owner(d)->stats.tx_packets++;
    owner(d)->stats.tx_bytes += skb->len;
    skb_queue_tail(&owner(d)->sent, skb);
    return 0;
}
if_stats* td_stats(net_device* d)
{
    return &owner(d)->stats;
}
int td_mtu(net_device* d, int mtu)
{
    owner(d)->mtu_calls++;
    return ether_change_mtu(d, mtu);
}
int td_private(net_device* d, if_request*, int)
{
    owner(d)->priv_calls++;
    return 0;
}
void td_filter(net_device* d)
{
    owner(d)->filters++;
}
void td_timeout(net_device* d)
{
    owner(d)->timeouts++;
    // Waking the queue ends the stall, so the watchdog has no reason to report the same stop a
    // second time.
    netif_wake_queue(d);
}

// Prepares a record for registration and leaves the name to the caller. The memset wipes the whole
// net_device, list link included, so the record must not be registered at this point. The
// counters, the stats and refuse keep their values when a TestDev is used again.
void td_setup(TestDev& t)
{
    memset(&t.dev, 0, sizeof(t.dev));
    t.dev.name = t.name;
    t.dev.priv = &t;
    // Runs before the assignments below, so that the test's own functions replace whatever
    // defaults it installs.
    ether_setup(&t.dev);
    // The 0x02 bit of the first byte marks a locally administered address, and the clear lowest
    // bit makes it unicast.
    const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(t.dev.hw_addr, mac, 6);
    t.dev.open = td_open;
    t.dev.stop = td_stop;
    t.dev.start_xmit = td_xmit;
    t.dev.get_stats = td_stats;
    t.dev.change_mtu = td_mtu;
    t.dev.private_ioctl = td_private;
    t.dev.load_mc_filter = td_filter;
    skb_queue_head_init(&t.sent);
}

// The base for flag requests on eth0. Sent alone it takes the device down, because IFF_UP is
// missing; or in IFF_UP to bring it up.
const short ETH_FLAGS = IFF_BROADCAST | IFF_MULTICAST;

// ---- notifier recording ----

unsigned long events[16];
// Count of valid entries in events. Tests set it to 0 before the part they observe, and events
// past the sixteenth are not stored.
int nevents;
net_device* watched;

// Keeps events for the watched device alone, so activity on lo or td2 does not disturb the counts.
// NOTIFY_DONE lets the chain carry on.
int record(notifier_block*, unsigned long event, void* d)
{
    if (d == watched && nevents < 16)
        events[nevents++] = event;
    return NOTIFY_DONE;
}
notifier_block recorder = {record, nullptr, 0};

// ---- ioctls through a kernel buffer ----

int ioctl_req(unsigned int cmd, if_request& r)
{
    // The request lives in kernel memory, so the address limit is raised for the user copies
    // inside dev_ioctl. Results come back through the reference, which is why tests can read r
    // after the call.
    kernel_addr_limit_scope k;
    return dev_ioctl(cmd, &r);
}

// Builds a request with everything but the name zeroed. Tests rely on this, for instance to send
// an empty new name.
if_request req(const char* name)
{
    if_request r;
    memset(&r, 0, sizeof(r));
    strlcpy(r.ifr_name, name, IFNAMSIZ);
    return r;
}

// Drops all effective capabilities of the current task for one scope. The initialiser of saved
// runs before the constructor body, so the old value is captured before it is cleared, and the
// destructor puts it back.
struct NoCaps {
    u32 saved = current->cap_effective;
    NoCaps() { current->cap_effective = 0; }
    ~NoCaps() { current->cap_effective = saved; }
};

// An interface-list reporter standing for a protocol's: "name\n" per device.
int name_reporter(net_device* dev, char* buf, int len)
{
    // The extra byte is for the newline, not a terminator: "lo" takes 3 bytes and "eth0" takes 5.
    int n = (int)strlen(dev->name) + 1;
    // A null buffer asks for the size alone, which is how the caller totals the length without
    // copying.
    if (!buf)
        return n;
    // An entry that does not fit is left out whole rather than cut.
    if (len < n)
        return 0;
    // Room for a name of 15 characters, the newline and the terminator sprintf adds, 17 bytes in
    // all. The terminator is not copied out.
    char line[IFNAMSIZ + 1];
    sprintf(line, "%s\n", dev->name);
    return copy_to_user(buf, line, (unsigned long)n) ? -EFAULT : n;
}

// Returns the length the reader produced, even when out was too small and the text was cut to size
// - 1 characters. A name with no reader gives an empty string and 0; when no page can be had the
// result is -1 and out is not written.
int read_proc_file(const char* path, char* out, int size)
{
    // the registered readers, called the way /proc calls them
    char* page = (char*)__get_free_page(ALLOC_KERNEL);
    if (!page)
        return -1;
    int len = 0;
    if (strcmp(path, "dev") == 0) {
        char* start = nullptr;
        len = dev_get_info(page, &start, 0, 4000);
        memcpy(out, start, (size_t)(len < size - 1 ? len : size - 1));
    } else {
        for (proc_entry* e = proc_net->subdir; e; e = e->next) {
            if (strcmp(e->name, path) == 0 && e->read_proc) {
                char* start = nullptr;
                int eof = 0;
                len = e->read_proc(page, &start, 0, 4000, &eof, e->data);
                // A reader that leaves start null has put its text at the beginning of the page.
                memcpy(out, start ? start : page, (size_t)(len < size - 1 ? len : size - 1));
            }
        }
    }
    out[len < size - 1 ? len : size - 1] = 0;
    free_page((unsigned long)page);
    return len;
}

// td is shared by the tests in file order: it is registered as eth0 near the start and stays
// registered until netdev_unregister_with_frames_queued. A test that renames it must restore the
// name, and its up or down state carries into the next test. td2 serves for short registrations
// within one test.
TestDev td, td2;

} // namespace

KTEST(netdev_lo_up_at_boot)
{
    KEXPECT_TRUE(dev_base == &loopback_dev);
    KEXPECT_TRUE(loopback_dev.next == nullptr); // the eight Ethernet slots found no card
    KEXPECT_STREQ(loopback_dev.name, "lo");
    KEXPECT_EQ(loopback_dev.ifindex, 1);
    KEXPECT_EQ(loopback_dev.flags, IFF_UP | IFF_LOOPBACK);
    KEXPECT_EQ(loopback_dev.type, ARPHRD_LOOPBACK);
    KEXPECT_EQ(loopback_dev.mtu, 3924u);
    KEXPECT_TRUE(loopback_dev.qdisc == &noqueue_qdisc);
    KEXPECT_EQ(boot_phase, 0);
    if_request r = req("lo");
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), 0);
    KEXPECT_EQ((u16)r.ifr_flags, IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
    char text[512];
    read_proc_file("dev", text, sizeof(text));
    // Comparing with text itself demands that the header is the very first thing in the output,
    // not merely present.
    KEXPECT_TRUE(strstr(text, "Inter-|   Receive") == text);
    KEXPECT_TRUE(strstr(text, "    lo:") != nullptr);
    read_proc_file("softnet_stat", text, sizeof(text));
    KEXPECT_EQ(strlen(text), 9u * 9u);
}

KTEST(netdev_register_names_and_indexes)
{
    watched = &td.dev;
    nevents = 0;
    // Joins the chain before td is registered, so that NETDEV_REGISTER is caught. It stays there
    // through the later tests, until the one that unregisters td.
    register_netdevice_notifier(&recorder);
    td_setup(td);
    KEXPECT_EQ(register_netdev(&td.dev), 0);
    KEXPECT_STREQ(td.dev.name, "eth0"); // an empty name gets the first free ethN
    KEXPECT_TRUE(td.dev.ifindex > 1);
    KEXPECT_EQ(td.dev.link_index, td.dev.ifindex);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0], (unsigned long)NETDEV_REGISTER);
    KEXPECT_TRUE(__dev_get_by_index(td.dev.ifindex) == &td.dev);
    // This lookup takes a reference, while the double-underscore lookup above does not. That makes
    // the count 2, one for the registration and one for this call, and netdev_release gives the
    // second back.
    KEXPECT_TRUE(dev_get_by_name("eth0") == &td.dev);
    KEXPECT_EQ(td.dev.refcount, 2);
    netdev_release(&td.dev);

    // A second "lo" is refused and the first is untouched.
    td_setup(td2);
    strcpy(td2.name, "lo");
    // register_netdevice is called with the rtnl lock held by the caller; register_netdev, used
    // elsewhere here, is called without it.
    rtnl_lock();
    KEXPECT_EQ(register_netdevice(&td2.dev), -EEXIST);
    KEXPECT_EQ(register_netdevice(&td.dev), -EEXIST); // the same record twice
    rtnl_unlock();
    KEXPECT_TRUE(__dev_get_by_name("lo") == &loopback_dev);

    // A pattern name takes the first free number.
    strcpy(td2.name, "eth%d");
    KEXPECT_EQ(register_netdev(&td2.dev), 0);
    // The pattern is replaced in the name buffer itself. eth0 is held by td, so the first free
    // number is 1.
    KEXPECT_STREQ(td2.name, "eth1");
    unregister_netdev(&td2.dev);
    KEXPECT_EQ(td2.dev.refcount, 0);
    rtnl_lock();
    KEXPECT_EQ(unregister_netdevice(&td2.dev), -ENODEV); // never (or no longer) registered
    rtnl_unlock();
}

KTEST(netdev_flags_events_and_running)
{
    watched = &td.dev;
    nevents = 0;
    if_request r = req("eth0");
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(nevents, 1);
    KEXPECT_EQ(events[0], (unsigned long)NETDEV_UP);
    KEXPECT_EQ(td.opens, 1);
    KEXPECT_TRUE(td.dev.qdisc != &noop_qdisc && td.dev.qdisc->ops == &pfifo_fast_ops);
    r.ifr_flags = ETH_FLAGS | IFF_UP | IFF_DEBUG;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(nevents, 2);
    KEXPECT_EQ(events[1], (unsigned long)NETDEV_CHANGE);
    // bits outside the user's mask keep their value
    r.ifr_flags = ETH_FLAGS | IFF_UP | IFF_LOOPBACK;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.flags & IFF_LOOPBACK, 0);
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), 0);
    KEXPECT_EQ(r.ifr_flags & IFF_RUNNING, IFF_RUNNING);
    // Without a carrier the device is still up but no longer reported as running. The bit is
    // cleared again below so that later checks see a normal link.
    netdev_test_and_set(&td.dev, LINK_STATE_NOCARRIER);
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), 0);
    KEXPECT_EQ(r.ifr_flags & IFF_RUNNING, 0);
    netdev_test_and_clear(&td.dev, LINK_STATE_NOCARRIER);

    // Promiscuity counts its users; the user's own bit counts once.
    unsigned long log = ktest_log_end();
    // The count goes 1, 2, 1, and the flag must still be set there; the last call brings it to 0
    // and clears the flag.
    dev_set_promiscuity(&td.dev, 1);
    dev_set_promiscuity(&td.dev, 1);
    dev_set_promiscuity(&td.dev, -1);
    KEXPECT_TRUE(td.dev.flags & IFF_PROMISC);
    dev_set_promiscuity(&td.dev, -1);
    KEXPECT_TRUE(!(td.dev.flags & IFF_PROMISC));
    char text[256];
    ktest_log_since(log, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "device eth0 entered promiscuous mode") != nullptr);
    KEXPECT_TRUE(strstr(text, "device eth0 left promiscuous mode") != nullptr);
    r = req("eth0");
    r.ifr_flags = ETH_FLAGS | IFF_UP | IFF_PROMISC;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.promiscuity, 1);
    // Repeats the same request: the bit was already set by the user, so the count stays at 1
    // instead of rising to 2.
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.promiscuity, 1);
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), 0);
    KEXPECT_EQ(r.ifr_flags & IFF_PROMISC, IFF_PROMISC);
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.promiscuity, 0);
    KEXPECT_TRUE(td.filters > 0);
}

KTEST(netdev_ioctls_values_names_and_rights)
{
    if_request r = req("eth0:1");
    KEXPECT_EQ(ioctl_req(SIOCGIFINDEX, r), 0);
    KEXPECT_EQ(r.ifr_ivalue, td.dev.ifindex);
    KEXPECT_STREQ(r.ifr_name, "eth0:1"); // the alias part comes back

    r = req("eth0");
    KEXPECT_EQ(ioctl_req(SIOCGIFMTU, r), 0);
    KEXPECT_EQ(r.ifr_ivalue, 1500);
    // r still holds the 1500 just read, so the next request sets the value the device already has.
    int calls = td.mtu_calls;
    KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), 0);
    KEXPECT_EQ(td.mtu_calls, calls); // the same value never reaches the driver
    r.ifr_ivalue = -1;
    KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), -EINVAL);
    // The two refusals cover a negative value and one that is too small. 576 is accepted below, so
    // the lower limit lies above 67 and no higher than 576.
    r.ifr_ivalue = 67;
    KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), -EINVAL);
    r.ifr_ivalue = 576;
    KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), 0);
    KEXPECT_EQ(td.dev.mtu, 576u);
    // Puts the MTU back for the tests that follow.
    r.ifr_ivalue = 1500;
    KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), 0);

    r = req("eth0");
    KEXPECT_EQ(ioctl_req(SIOCGIFHWADDR, r), 0);
    KEXPECT_EQ(r.ifr_addr.sa_family, ARPHRD_ETHER);
    KEXPECT_EQ(memcmp(r.ifr_addr.sa_data, td.dev.hw_addr, 6), 0);
    r.ifr_addr.sa_data[5] = 0x31;
    KEXPECT_EQ(ioctl_req(SIOCSIFHWADDR, r), -EBUSY); // running
    // The device is still up, yet the answer changes from -EBUSY to -EINVAL: the address family is
    // checked before the running state.
    r.ifr_addr.sa_family = 0;
    KEXPECT_EQ(ioctl_req(SIOCSIFHWADDR, r), -EINVAL);

    r = req("lo");
    r.ifr_ivalue = 1;
    KEXPECT_EQ(ioctl_req(SIOCGIFNAME, r), 0);
    KEXPECT_STREQ(r.ifr_name, "lo");
    r.ifr_ivalue = 9999;
    KEXPECT_EQ(ioctl_req(SIOCGIFNAME, r), -ENODEV);
    r = req("nosuch0");
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), -ENODEV);
    r = req("eth0");
    KEXPECT_EQ(ioctl_req(0x8911, r), -EINVAL);
    KEXPECT_EQ(ioctl_req(SIOCSIFMETRIC, r), -EOPNOTSUPP);

    // A name without a terminator in its 16 bytes is cut at 15.
    memset(r.ifr_name, 'e', IFNAMSIZ);
    KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), -ENODEV);

    // Bad pointers give -EFAULT and change nothing.
    KEXPECT_EQ(dev_ioctl(SIOCGIFFLAGS, (void*)0x1000), -EFAULT);
    // dev_ioctl is called directly here because ioctl_req would raise the address limit, and the
    // pointer has to be judged as a user address.
    KEXPECT_EQ(dev_ioctl(SIOCGIFCONF, (void*)0x1000), -EFAULT);

    // Changes need the administrator; so do the driver-private requests
    // that change state, while the reading ones do not.
    {
        NoCaps nc;
        r = req("eth0");
        // Asks for eth0 to go down. The refusal must come before any change, since the request
        // just below still expects to work on the device.
        r.ifr_flags = ETH_FLAGS;
        KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), -EPERM);
        KEXPECT_EQ(ioctl_req(SIOCSIFMTU, r), -EPERM);
        KEXPECT_EQ(ioctl_req(SIOCGIFFLAGS, r), 0);
        int before = td.priv_calls;
        // The refusal has to come before the driver is reached, which the unchanged call counter
        // shows. Request 0 of the same range passes without the capability.
        KEXPECT_EQ(ioctl_req(SIOCDEVPRIVATE + 8, r), -EPERM);
        KEXPECT_EQ(td.priv_calls, before);
        KEXPECT_EQ(ioctl_req(SIOCDEVPRIVATE, r), 0);
        KEXPECT_EQ(td.priv_calls, before + 1);
    }
    // The scope above has ended and the capabilities are back, so a high private request now
    // succeeds.
    KEXPECT_EQ(ioctl_req(SIOCDEVPRIVATE + 15, r), 0);
    r = req("lo");
    KEXPECT_EQ(ioctl_req(SIOCDEVPRIVATE, r), -EOPNOTSUPP);
}

KTEST(netdev_rename)
{
    watched = &td.dev;
    nevents = 0;
    if_request r = req("eth0");
    strcpy(r.ifr_newname, "lo");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), -EBUSY); // up
    // Without IFF_UP this closes eth0, which the remaining renames need; an up device answers
    // -EBUSY.
    r.ifr_flags = ETH_FLAGS;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(events[nevents - 1], (unsigned long)NETDEV_DOWN);
    r = req("eth0");
    strcpy(r.ifr_newname, "lo");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), -EEXIST);
    r = req("eth0");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), -EINVAL); // empty
    // A pattern is accepted when registering but not as a new name.
    strcpy(r.ifr_newname, "eth%d");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), -EINVAL);
    // Sixteen characters fill the field, and the name is cut to 15, which is why the next request
    // addresses the device by fifteen x's.
    memset(r.ifr_newname, 'x', IFNAMSIZ); // no terminator
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), 0);
    KEXPECT_EQ(strlen(td.dev.name), 15u);
    KEXPECT_EQ(events[nevents - 1], (unsigned long)NETDEV_CHANGENAME);
    r = req("xxxxxxxxxxxxxxx");
    // Restores the name the later tests look for. The device stays down.
    strcpy(r.ifr_newname, "eth0");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), 0);
    KEXPECT_STREQ(td.dev.name, "eth0");
}

KTEST(netdev_ifconf_and_multicast_list)
{
    KEXPECT_EQ(register_gifconf(32, name_reporter), -EINVAL);
    KEXPECT_EQ(register_gifconf(AF_PACKET, name_reporter), 0);
    char buf[64];
    // The reporter copies no terminator, so the zeroed buffer is what makes the result a valid
    // string to compare.
    memset(buf, 0, sizeof(buf));
    if_conf ifc = {0, nullptr};
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(dev_ioctl(SIOCGIFCONF, &ifc), 0);
        KEXPECT_EQ(ifc.ifc_len, 3 + 5); // counting only
        ifc.ifc_buf = buf;
        // On input ifc_len is the room in the buffer, and on output the bytes used, so it must be
        // set again after the counting call.
        ifc.ifc_len = sizeof(buf);
        KEXPECT_EQ(dev_ioctl(SIOCGIFCONF, &ifc), 0);
    }
    KEXPECT_EQ(ifc.ifc_len, 8);
    KEXPECT_STREQ(buf, "lo\neth0\n");
    // Registering null withdraws the reporter, so later address-list requests do not call it.
    register_gifconf(AF_PACKET, nullptr);

    // The administrator's adds count once; a down device keeps its list.
    if_request r = req("eth0");
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    r.ifr_addr.sa_family = 0;
    memcpy(r.ifr_addr.sa_data, group, 6);
    KEXPECT_EQ(ioctl_req(SIOCADDMULTI, r), 0);
    KEXPECT_EQ(ioctl_req(SIOCADDMULTI, r), 0);
    KEXPECT_EQ(td.dev.mc_count, 1);
    KEXPECT_EQ(td.dev.mc_list->dmi_users, 1);
    // The last argument 0 makes this an ordinary counted use, not the administrator's single
    // global one, so the entry goes from 1 user to 2.
    KEXPECT_EQ(dev_mc_add(&td.dev, group, 6, 0), 0);
    KEXPECT_EQ(td.dev.mc_list->dmi_users, 2);
    char text[256];
    read_proc_file("dev_mcast", text, sizeof(text));
    char want[80];
    // The expected columns are index, name, users (2), global uses (1) and the address in hex.
    sprintf(want, "%-4d %-15s %-5d %-5d 01005e000005\n", td.dev.ifindex, "eth0", 2, 1);
    KEXPECT_STREQ(text, want);
    KEXPECT_EQ(ioctl_req(SIOCDELMULTI, r), 0);
    // The entry still exists through the ordinary use, but that use cannot be removed by the
    // administrator's request. The dev_mc_delete below drops it and empties the list.
    KEXPECT_EQ(ioctl_req(SIOCDELMULTI, r), -ENOENT); // the global add is spent
    KEXPECT_EQ(dev_mc_delete(&td.dev, group, 6, 0), 0);
    KEXPECT_EQ(td.dev.mc_count, 0);
    r.ifr_addr.sa_family = 1;
    KEXPECT_EQ(ioctl_req(SIOCADDMULTI, r), -EINVAL);
}

namespace {

// A packet handler that records what it was given. tap_func gets back from the packet_type to this
// record by its offset, so pt must stay embedded here, and the record must outlive its time on the
// handler list.
struct TapRecord {
    packet_type pt;
    int frames = 0;
    int outgoing = 0;
    // Starts at 0xff to tell "no frame seen yet" from a recorded class.
    u8 last_class = 0xff;
    u16 last_proto = 0;
    unsigned last_len = 0;
    net_device* last_dev = nullptr;
};

TapRecord* tap_of(packet_type* pt)
{
    return (TapRecord*)((char*)pt - __builtin_offsetof(TapRecord, pt));
}

int tap_func(sk_buff* skb, net_device* dev, packet_type* pt)
{
    TapRecord* t = tap_of(pt);
    t->frames++;
    if (skb->pkt_class == PACKET_OUTGOING)
        t->outgoing++;
    t->last_class = skb->pkt_class;
    t->last_proto = net_ntohs(skb->protocol);
    t->last_len = skb->len;
    t->last_dev = dev;
    // The handler owns the reference it is called with, so it must release it, and only after the
    // fields above have been read.
    kfree_skb(skb);
    return 0;
}

// Builds a frame with its link header in place. The 32 spare bytes are split evenly: 16 reserved
// in front for the 14-byte Ethernet header and 16 left behind the payload. A payload of 46
// therefore gives a frame of 60 bytes.
sk_buff* test_frame(net_device* dev, u16 type, unsigned payload, u8 fill)
{
    sk_buff* skb = alloc_skb(payload + 32, ALLOC_ATOMIC);
    skb_reserve(skb, 16);
    memset(skb_put(skb, payload), fill, payload);
    // Taken before the header is added, so it points at the payload and not at the link header.
    skb->network_hdr = skb->data;
    skb->dev = dev;
    skb->protocol = net_htons(type);
    const u8 dest[6] = {0x02, 0, 0, 0, 0, 0x99};
    dev->build_header(skb, dev, type, dest, nullptr, skb->len);
    return skb;
}

} // namespace

KTEST(netdev_transmit_queue_and_taps)
{
    if_request r = req("eth0");
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    // Remembered so that the test can look at the queue after the device is closed and check that
    // the same one returns.
    qdisc* q = td.dev.qdisc;
    TapRecord all, mine;
    // The values are the type to match, the device or null for any, the function, and the data
    // pointer.
    all.pt = {net_htons(ETH_P_ALL), nullptr, tap_func, (void*)1, nullptr};
    mine.pt = {net_htons(ETH_P_ALL), &loopback_dev, tap_func, (void*)1, nullptr};
    dev_add_pack(&all.pt);
    dev_add_pack(&mine.pt);
    KEXPECT_EQ(tap_count, 2);
    KEXPECT_EQ(dev_queue_xmit(test_frame(&td.dev, 0x88b5, 46, 0xab)), 0);
    KEXPECT_EQ(skb_queue_len(&td.sent), 1u);
    KEXPECT_EQ(all.frames, 1);
    KEXPECT_EQ(all.last_class, PACKET_OUTGOING);
    // The 46 bytes of payload plus the 14 of the Ethernet header: a tap sees an outgoing frame
    // with its header.
    KEXPECT_EQ(all.last_len, 60u);
    KEXPECT_EQ(mine.frames, 0); // a tap of another device
    skb_queue_purge(&td.sent);

    // A busy driver leaves frames queued; frames closing finds are freed,
    // and the next open reuses the same discipline.
    td.refuse = true;
    for (int i = 0; i < 3; i++)
        dev_queue_xmit(test_frame(&td.dev, 0x88b5, 46, (u8)i));
    // All three wait, including the one the driver refused, which was put back on the queue.
    KEXPECT_EQ(q->q.qlen, 3u);
    td.refuse = false;
    r.ifr_flags = ETH_FLAGS;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(q->q.qlen, 0u);
    KEXPECT_TRUE(td.dev.qdisc == &noop_qdisc);
    // With the device closed, noop_qdisc takes the frame and discards it, and the caller is told
    // by the return value.
    KEXPECT_EQ(dev_queue_xmit(test_frame(&td.dev, 0x88b5, 46, 0)), NET_XMIT_CN);
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_TRUE(td.dev.qdisc == q);
    dev_remove_pack(&mine.pt);
    dev_remove_pack(&all.pt);
    KEXPECT_EQ(tap_count, 0);
    unsigned long log = ktest_log_end();
    dev_remove_pack(&all.pt);
    char text[128];
    ktest_log_since(log, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "dev_remove_pack:") != nullptr);
    KEXPECT_EQ(tap_count, 0); // a stray removal leaves the count alone
}

KTEST(netdev_loopback_frames_reach_handlers_and_taps)
{
    TapRecord tap, handler, other;
    tap.pt = {net_htons(ETH_P_ALL), &loopback_dev, tap_func, (void*)1, nullptr};
    handler.pt = {net_htons(0x88b5), nullptr, tap_func, (void*)1, nullptr};
    other.pt = {net_htons(0x88b6), nullptr, tap_func, nullptr, nullptr};
    dev_add_pack(&tap.pt);
    dev_add_pack(&handler.pt);
    dev_add_pack(&other.pt);
    // Copied by value, because get_stats returns a pointer and the counters behind it move as
    // frames pass.
    if_stats before = *loopback_dev.get_stats(&loopback_dev);
    unsigned total = rx_stats.total;
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(dev_queue_xmit(test_frame(&loopback_dev, 0x88b5, 100, (u8)i)), 0);
    // Sending on lo only puts the frames on the backlog. They are delivered later from the
    // softirq, so the handler counts are checked after a tick.
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(handler.frames, 4);
    KEXPECT_EQ(handler.last_class, PACKET_HOST); // the all-zero destination is lo's own
    KEXPECT_EQ(handler.last_proto, 0x88b5);
    // The payload alone: the link header has been stripped before the handler runs.
    KEXPECT_EQ(handler.last_len, 100u);
    KEXPECT_TRUE(handler.last_dev == &loopback_dev);
    KEXPECT_EQ(other.frames, 0);
    KEXPECT_EQ(tap.frames, 8); // each frame going out and coming in
    KEXPECT_EQ(tap.outgoing, 4);
    KEXPECT_EQ(rx_stats.total, total + 4);
    if_stats* s = loopback_dev.get_stats(&loopback_dev);
    KEXPECT_EQ(s->rx_packets, before.rx_packets + 4);
    // Four frames of 100 bytes. The header is not counted, or the sum would be 456.
    KEXPECT_EQ(s->tx_bytes, before.tx_bytes + 400);
    char text[512];
    read_proc_file("dev", text, sizeof(text));
    char want[64];
    sprintf(want, "    lo:%8lu %7lu", s->rx_bytes, s->rx_packets);
    KEXPECT_TRUE(strstr(text, want) != nullptr);

    // An old-style handler (no data) and a tap both get the frame.
    KEXPECT_EQ(dev_queue_xmit(test_frame(&loopback_dev, 0x88b6, 50, 0)), 0);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(other.frames, 1);
    // The earlier 8 plus this frame going out and coming in.
    KEXPECT_EQ(tap.frames, 10);
    dev_remove_pack(&other.pt);
    dev_remove_pack(&handler.pt);
    dev_remove_pack(&tap.pt);

    // A frame for no handler is freed, counted only in the total.
    unsigned dropped = rx_stats.dropped;
    KEXPECT_EQ(dev_queue_xmit(test_frame(&loopback_dev, 0x88b7, 50, 0)), 0);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(rx_stats.dropped, dropped);
}

KTEST(netdev_backlog_throttles_until_drained)
{
    TapRecord handler;
    handler.pt = {net_htons(0x88b5), nullptr, tap_func, (void*)1, nullptr};
    dev_add_pack(&handler.pt);
    unsigned dropped = rx_stats.dropped, throttled = rx_stats.throttled;
    // Holds off the softirq that drains the backlog, so the queue can only grow while the loop
    // runs.
    local_bh_disable();
    for (int i = 0; i < 305; i++) {
        sk_buff* skb = test_frame(&loopback_dev, 0x88b5, 20, 0);
        // Does what a driver does before handing a frame up: strips the link header and works out
        // the protocol.
        skb->protocol = eth_type_trans(skb, &loopback_dev);
        netif_rx(skb);
    }
    // Of the 305 frames 301 are queued and the last 4 dropped. The throttled counter rises once
    // for the whole episode, not once per dropped frame.
    KEXPECT_EQ(skb_queue_len(&softnet.backlog), 301u);
    KEXPECT_EQ(rx_stats.dropped, dropped + 4);
    KEXPECT_EQ(rx_stats.throttled, throttled + 1);
    local_bh_enable();
    // Two ticks are allowed for the backlog to drain, after which the throttle must be off again.
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(handler.frames, 301);
    KEXPECT_EQ(softnet.throttle, 0);
    dev_remove_pack(&handler.pt);
}

KTEST(netdev_watchdog_calls_tx_timeout)
{
    td.dev.tx_timeout = td_timeout;
    td.dev.watchdog_ticks = 3;
    if_request r = req("eth0");
    r.ifr_flags = ETH_FLAGS;
    // The device was up when tx_timeout was set, and the timer is armed on opening, so it has to
    // be closed and opened again. The reference count is taken in between, while no timer holds
    // the device.
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    int refs = td.dev.refcount;
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.refcount, refs + 1); // the armed timer's
    unsigned long log = ktest_log_end();
    netif_stop_queue(&td.dev);
    // Starts the measured wait now. With a limit of 3 ticks the timeout must come well within the
    // 12 the loop allows, and the loop ends at the first one.
    td.dev.tx_start_time = jiffies;
    for (int i = 0; i < 12 && !td.timeouts; i++)
        ktest_next_tick();
    KEXPECT_EQ(td.timeouts, 1);
    char text[128];
    ktest_log_since(log, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "NETDEV WATCHDOG: eth0: transmit timed out") != nullptr);
    r.ifr_flags = ETH_FLAGS;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    KEXPECT_EQ(td.dev.refcount, refs);
    // Later opens of eth0 then run without a timeout handler.
    td.dev.tx_timeout = nullptr;
}

KTEST(netdev_bind_to_device_by_name)
{
    socket* s = nullptr;
    KEXPECT_EQ(sock_create(AF_UNIX, SOCK_DGRAM, 0, &s), 0);
    if (!s)
        return;
    // The option values below are in kernel memory. ioctl_req opens its own scope inside this one.
    kernel_addr_limit_scope k;
    char name[IFNAMSIZ] = "lo";
    KEXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ), 0);
    KEXPECT_EQ(s->sk->bound_dev_if, 1);
    // Sixteen bytes without a terminator name the device of the first 15.
    if_request r = req("eth0");
    // Fifteen characters leave the zeroed sixteenth byte as terminator. The rename is possible
    // because the previous test left the device down.
    memset(r.ifr_newname, 'q', 15);
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), 0);
    memset(name, 'q', IFNAMSIZ);
    KEXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ), 0);
    KEXPECT_EQ(s->sk->bound_dev_if, td.dev.ifindex);
    strcpy(name, "nosuch");
    KEXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ), -ENODEV);
    // An empty name removes the binding, so the stored index goes back to 0.
    name[0] = 0;
    KEXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, IFNAMSIZ), 0);
    KEXPECT_EQ(s->sk->bound_dev_if, 0);
    r = req("qqqqqqqqqqqqqqq");
    strcpy(r.ifr_newname, "eth0");
    KEXPECT_EQ(ioctl_req(SIOCSIFNAME, r), 0);
    sock_release(s);
}

KTEST(netdev_unregister_with_frames_queued)
{
    watched = &td.dev;
    nevents = 0;
    if_request r = req("eth0");
    r.ifr_flags = ETH_FLAGS | IFF_UP;
    KEXPECT_EQ(ioctl_req(SIOCSIFFLAGS, r), 0);
    // With the queue stopped the driver is not called, so the three frames are still queued when
    // the device is unregistered.
    netif_stop_queue(&td.dev);
    for (int i = 0; i < 3; i++)
        dev_queue_xmit(test_frame(&td.dev, 0x88b5, 46, 0));
    unregister_netdev(&td.dev);
    KEXPECT_EQ(td.dev.refcount, 0);
    KEXPECT_EQ(td.dev.deadbeaf, 1);
    KEXPECT_TRUE(__dev_get_by_name("eth0") == nullptr);
    // At least the up, down and unregister events: unregistering a device that is up closes it
    // first.
    KEXPECT_TRUE(nevents >= 3);
    KEXPECT_EQ(events[nevents - 1], (unsigned long)NETDEV_UNREGISTER);
    // Each open over the life of td was matched by a stop, including the one made by
    // unregistering.
    KEXPECT_EQ(td.stops, td.opens);
    unregister_netdevice_notifier(&recorder);
    KEXPECT_EQ(unregister_netdevice_notifier(&recorder), -ENOENT);
}

namespace {

// constinit makes the compiler reject an initialiser that would need to run at start-up.
constinit TestDev many[100] = {};

} // namespace

// A hundred names of one pattern are all there is; a gap is filled first.
KTEST(netdev_hundred_names_then_enfile)
{
    int made = 0;
    for (int i = 0; i < 100; i++) {
        td_setup(many[i]);
        // Written after td_setup and before registration, which replaces the pattern with the
        // numbered name in the same buffer.
        strcpy(many[i].name, "nd%d");
        if (register_netdev(&many[i].dev) == 0)
            made++;
    }
    KEXPECT_EQ(made, 100);
    KEXPECT_STREQ(many[99].name, "nd99");
    // Never registered. dev_alloc_name only picks a number and writes the name, so spare does not
    // occupy nd3 and needs no removal.
    net_device spare{};
    char spare_name[IFNAMSIZ] = "";
    spare.name = spare_name;
    KEXPECT_EQ(dev_alloc_name(&spare, "nd%d"), -ENFILE);
    unregister_netdev(&many[3].dev);
    KEXPECT_EQ(dev_alloc_name(&spare, "nd%d"), 3);
    KEXPECT_STREQ(spare_name, "nd3");
    for (int i = 0; i < 100; i++)
        if (i != 3)
            unregister_netdev(&many[i].dev);
    KEXPECT_TRUE(__dev_get_by_name("nd50") == nullptr);
}

namespace {

struct Seen {
    packet_type pt;
    int calls = 0;
    int users_at_call = 0;
    int order = 0;
};
// Gives each call a rising number. It is not reset, so only comparisons between the order values
// mean anything.
int seen_clock;

int seen_func(sk_buff* skb, net_device*, packet_type* pt)
{
    Seen* s = (Seen*)((char*)pt - __builtin_offsetof(Seen, pt));
    s->calls++;
    // Read before kfree_skb gives up this handler's reference, as the count would otherwise be
    // wrong or the buffer gone.
    s->users_at_call = skb->users;
    s->order = ++seen_clock;
    kfree_skb(skb);
    return 0;
}

// Lets only the first call send again. It must be 0 before the test transmits.
int loop_depth;

int loop_xmit(sk_buff* skb, net_device* dev)
{
    // a virtual device that hands the frame to itself again
    if (loop_depth++ == 0) {
        // Sends a clone because this call still owns skb and frees it below.
        sk_buff* again = skb_clone(skb, ALLOC_ATOMIC);
        again->dev = dev;
        // The inner send is made while the outer one is still inside the driver. It is the inner
        // one that fails; the outer send returns 0.
        KEXPECT_EQ(dev_queue_xmit(again), -ENETDOWN);
    }
    kfree_skb(skb);
    return 0;
}

} // namespace

// Two handlers of one type: the newest is called first with a shared
// reference, the first registered last with the queued buffer itself; a
// tap does not get the frames its own socket sends; a queueless device that
// transmits to itself is stopped with the dead-loop message.
KTEST(netdev_delivery_order_own_frames_and_dead_loops)
{
    Seen first, second, tap;
    first.pt = {net_htons(0x88b5), nullptr, seen_func, (void*)1, nullptr};
    second.pt = {net_htons(0x88b5), nullptr, seen_func, (void*)1, nullptr};
    int owner_marker = 0;
    tap.pt = {net_htons(ETH_P_ALL), &loopback_dev, seen_func, &owner_marker, nullptr};
    dev_add_pack(&first.pt);
    dev_add_pack(&second.pt);
    dev_add_pack(&tap.pt);
    sk_buff* skb = test_frame(&loopback_dev, 0x88b5, 50, 0);
    // The address matches the tap's data pointer, and that match is what marks the frame as the
    // tap's own.
    skb->sk = (sock*)&owner_marker; // sent by the tap's own socket
    KEXPECT_EQ(dev_queue_xmit(skb), 0);
    KEXPECT_TRUE(ktest_next_tick());
    KEXPECT_EQ(second.calls, 1);
    KEXPECT_EQ(first.calls, 1);
    KEXPECT_TRUE(second.order < first.order);
    KEXPECT_EQ(second.users_at_call, 2);
    KEXPECT_EQ(first.users_at_call, 1);
    KEXPECT_EQ(tap.calls, 1); // the frame coming in, not its outgoing copy
    dev_remove_pack(&tap.pt);
    dev_remove_pack(&second.pt);
    dev_remove_pack(&first.pt);

    td_setup(td2);
    strcpy(td2.name, "vloop%d");
    // A queue length of 0 gives the device noqueue_qdisc when it is opened, so dev_queue_xmit
    // calls loop_xmit directly. Both fields are set after td_setup, which would overwrite them.
    td2.dev.tx_queue_len = 0;
    td2.dev.start_xmit = loop_xmit;
    KEXPECT_EQ(register_netdev(&td2.dev), 0);
    rtnl_lock();
    KEXPECT_EQ(dev_open(&td2.dev), 0);
    rtnl_unlock();
    KEXPECT_TRUE(td2.dev.qdisc == &noqueue_qdisc);
    unsigned long log = ktest_log_end();
    loop_depth = 0;
    KEXPECT_EQ(dev_queue_xmit(test_frame(&td2.dev, 0x88b5, 50, 0)), 0);
    char text[160];
    ktest_log_since(log, text, sizeof(text));
    KEXPECT_TRUE(strstr(text, "Dead loop on virtual device vloop0, fix it urgently!") != nullptr);
    unregister_netdev(&td2.dev);
}
