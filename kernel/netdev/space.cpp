// The boot-time device list: the loopback interface and eight Ethernet
// slots whose probe tables are empty in this configuration (Ethernet
// interfaces come from the PC Card driver), the "ether=" option and the
// last probe hook.
#include <abi/errno.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/netdevice.h>
#include <tamro/string.h>

namespace {

// Builds a static chain of network devices, loopback first and then eight Ethernet slots, and
// supplies the probe that looks for hardware behind a slot. eth_slot_probe walks the probe tables
// through probe_list until one claims the device. ether_setup_option can change a slot's settings
// beforehand, which steers that probing. net_device_probe separately runs a list of boot hooks and
// records their results.
struct devprobe {
    int (*probe)(net_device* dev);
    int status; // the result of its automatic probe, 0 until tried
};

devprobe no_probes[] = {{nullptr, 0}};
// The eight entries share one table, and so would share its status fields.
devprobe* const probe_tables[8] = {no_probes, no_probes, no_probes, no_probes,
                                   no_probes, no_probes, no_probes, no_probes};

int probe_list(net_device* dev, devprobe* p)
{
    for (; p->probe; p++) {
        // A set io_base calls the probe whatever its earlier status was.
        if (dev->io_base && p->probe(dev) == 0)
            return 0;
        // A failure is remembered and stops further automatic tries. Success leaves status at 0,
        // so the same probe can claim another device later.
        if (p->status == 0) {
            p->status = p->probe(dev);
            if (p->status == 0)
                return 0;
        }
    }
    return -ENODEV;
}

struct boot_probe {
    int (*probe)(void);
    int status;
};

int no_boot_card(void)
{
    return 0;
}

boot_probe boot_probes[] = {{no_boot_card, 0}, {nullptr, 0}};

// Row 0 is loopback and slot n uses row n + 1.
char names[9][IFNAMSIZ] = {"lo", "eth0", "eth%d", "eth%d", "eth%d", "eth%d", "eth%d", "eth%d", "eth%d"};

// Builds the device at compile time, so the chain is ready before any code runs.
#define ETH_SLOT(n, next_dev, base)                                                                  \
    constinit net_device eth_slot_##n = [] {                                                                   \
        net_device d{};                                                                              \
        d.name = names[n + 1];                                                                       \
        d.io_base = base;                                                                            \
        d.next = next_dev;                                                                           \
        d.init = eth_slot_probe;                                                                     \
        return d;                                                                                    \
    }()

// Defined from last to first, because a slot takes the address of the one after it.
ETH_SLOT(7, nullptr, 0xffe0);
ETH_SLOT(6, &eth_slot_7, 0xffe0);
ETH_SLOT(5, &eth_slot_6, 0xffe0);
ETH_SLOT(4, &eth_slot_5, 0xffe0);
ETH_SLOT(3, &eth_slot_4, 0xffe0);
ETH_SLOT(2, &eth_slot_3, 0xffe0);
ETH_SLOT(1, &eth_slot_2, 0xffe0);
ETH_SLOT(0, &eth_slot_1, 0);

} // namespace

extern "C" {

constinit net_device loopback_dev = [] {
    net_device d{};
    d.name = names[0];
    d.next = &eth_slot_0;
    d.init = loopback_init;
    return d;
}();

net_device* dev_base = &loopback_dev;

int eth_slot_probe(net_device* dev)
{
    // An io_base of 1 turns probing off for this slot.
    if (dev->io_base == 1)
        return 1;
    for (int t = 0; t < 8; t++) {
        // Table 6 is passed over for slots still holding the default 0xffe0; another io_base lets
        // it be tried.
        if (t == 6 && dev->io_base == 0xffe0)
            continue;
        if (probe_list(dev, probe_tables[t]) == 0)
            return 0;
    }
    return -ENODEV;
}

// Runs the hooks up to the null entry; a failing hook does not stop the later ones.
__init void net_device_probe(void)
{
    for (boot_probe* p = boot_probes; p->probe; p++)
        p->status = p->probe();
}

// Takes up to four numbers, then a device name. Returns 0 without a name, and 1 otherwise, even if
// no device matches.
__init int ether_setup_option(char* rest)
{
    int ints[5];
    char* name = get_options(rest, 5, ints);
    if (!name || !*name)
        return 0;
    for (net_device* dev = dev_base; dev; dev = dev->next) {
        if (strcmp(dev->name, name) != 0)
            continue;
        // ints[0] is the count of numbers given, so omitted ones keep their defaults: {2, 5,
        // 0x300} sets irq 5 and io_base 0x300 and leaves the memory range alone.
        if (ints[0] >= 1)
            dev->irq = (unsigned)ints[1];
        if (ints[0] >= 2)
            dev->io_base = (unsigned long)ints[2];
        if (ints[0] >= 3)
            dev->mem_start = (unsigned long)ints[3];
        if (ints[0] >= 4)
            dev->mem_end = (unsigned long)ints[4];
        break;
    }
    return 1;
}

} // extern "C"

__setup("ether=", ether_setup_option);
