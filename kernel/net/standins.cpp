// What the start-up sequence calls of the network code, which is not built
// yet. Each stand-in keeps its final name and signature; its tag says what
// the real one does (`make standins` lists them).
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/net.h>
#include <tamro/sock.h>

extern "C" {

// STANDIN ether_boot_settings: the devices' own boot-time records.
ether_boot_setting ether_boot_settings[ETHER_BOOT_SETTINGS];

// STANDIN inet_proto_init: registers the IPv4 family and starts ARP, IPv4,
// TCP and ICMP. Now: registers nothing, so PF_INET sockets fail with
// -EINVAL like any unregistered family.
__init void inet_proto_init(net_proto*) {}

// STANDIN dst_release: drops a route's use count. No routes exist yet, so
// no buffer carries one.
void dst_release(dst_entry*) {}

// STANDIN dev_put: drops a network device's reference and finishes its
// unregistration at zero. No devices exist yet.
void dev_put(net_device*) {}

// STANDIN ether_setup_option: up to four numbers, then the device name
// they are for. Real: stores them
// in that device's boot-time record. Now: keeps them by name for it.
static void copy_name(char* dst, const char* src)
{
    unsigned i = 0;
    for (; i < sizeof(ether_boot_setting::name) - 1 && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

static bool same_name(const char* a, const char* b)
{
    char t[sizeof(ether_boot_setting::name)];
    copy_name(t, b);
    unsigned i = 0;
    while (a[i] && a[i] == t[i])
        i++;
    return a[i] == t[i];
}

__init int ether_setup_option(char* rest)
{
    int ints[5];
    char* name = get_options(rest, 5, ints);
    if (!*name)
        return 0;
    ether_boot_setting* s = nullptr;
    for (ether_boot_setting& e : ether_boot_settings) {
        if (e.name[0] && same_name(e.name, name)) {
            s = &e;
            break;
        }
        if (!s && !e.name[0])
            s = &e;
    }
    if (!s)
        return 1; // every record taken: the setting is dropped
    copy_name(s->name, name);
    for (int k = 0; k < 5; k++)
        s->ints[k] = k <= ints[0] ? ints[k] : 0;
    return 1;
}

// STANDIN ppp_init: starts the PPP generic driver.
__init int ppp_init(void)
{
    return 0;
}

// STANDIN ppp_async_init: registers the PPP asynchronous line discipline.
__init int ppp_async_init(void)
{
    return 0;
}

} // extern "C"

__setup("ether=", ether_setup_option);
__initcall(ppp_init);
__initcall(ppp_async_init);
