// Driver helpers: device records with their private area and name,
// naming and registration under the configuration lock, the interrupt
// auto-probe pair; and the network-wide utilities: the configuration lock
// itself, net_random and net_ratelimit.
#include <abi/errno.h>
#include <asm/irq.h>
#include <asm/semaphore.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

// Builds device records as one zeroed block and takes them through naming and registration.
// init_alloc_netdev allocates, names, runs the driver's setup and then registers, while
// register_netdev names and registers a record that already exists. Both take rtnl_sem for the
// registration, so their callers must not hold it already. The random generator and the message
// limiter keep their state in static variables shared by all callers.
u32 rand_seed = 152;
unsigned long autoirq_cookie;

bool name_wants_allocating(const char* name)
{
    return name[0] == 0 || name[0] == ' ';
}

} // namespace

extern "C" {

semaphore rtnl_sem = SEMAPHORE_INIT(rtnl_sem, 1);

void rtnl_lock(void)
{
    down(&rtnl_sem);
}

void rtnl_unlock(void)
{
    up(&rtnl_sem);
}

int rtnl_is_free(void)
{
    // The semaphore is taken and given back at once, so the answer may be out of date by the time
    // the caller reads it.
    if (down_trylock(&rtnl_sem))
        return 0;
    up(&rtnl_sem);
    return 1;
}

net_device* alloc_dev(int sizeof_priv)
{
    // The private area starts at the next multiple of 32: a record of 100 bytes would put it at
    // offset 128. The name follows it, so one kfree releases all three.
    unsigned priv_at = (sizeof(net_device) + 31) & ~31u;
    unsigned name_at = priv_at + (unsigned)sizeof_priv;
    unsigned size = name_at + IFNAMSIZ;
    auto* dev = (net_device*)kmalloc(size, ALLOC_KERNEL);
    if (!dev) {
        printk("<3>alloc_dev: Unable to allocate device memory.\n");
        return nullptr;
    }
    // Zeroing also leaves the name empty, which name_wants_allocating takes as a request for a
    // generated one.
    memset(dev, 0, size);
    if (sizeof_priv)
        dev->priv = (char*)dev + priv_at;
    dev->name = (char*)dev + name_at;
    return dev;
}

net_device* init_alloc_netdev(net_device* dev, int sizeof_priv, const char* mask, void (*setup)(net_device*))
{
    bool allocated = false;
    if (!dev) {
        dev = alloc_dev(sizeof_priv);
        if (!dev)
            return nullptr;
        allocated = true;
    }
    if (dev->name && name_wants_allocating(dev->name) && dev_alloc_name(dev, mask) < 0) {
        // Only a record allocated here is freed; one passed in stays with its caller, and is not
        // registered below either.
        if (allocated)
            kfree(dev);
        return nullptr;
    }
    setup(dev);
    if (allocated) {
        rtnl_lock();
        (void)register_netdevice(dev);
        rtnl_unlock();
    }
    return dev;
}

net_device* init_etherdev(net_device* dev, int sizeof_priv)
{
    return init_alloc_netdev(dev, sizeof_priv, "eth%d", ether_setup);
}

int register_netdev(net_device* dev)
{
    rtnl_lock();
    if (dev->name) {
        int err = 0;
        if (strchr(dev->name, '%')) {
            char pattern[IFNAMSIZ];
            // The pattern is handed over from a terminated copy, apart from the name buffer of the
            // device being named.
            memcpy(pattern, dev->name, IFNAMSIZ);
            pattern[IFNAMSIZ - 1] = 0;
            err = dev_alloc_name(dev, pattern);
        } else if (name_wants_allocating(dev->name)) {
            err = dev_alloc_name(dev, "eth%d");
        }
        if (err < 0) {
            rtnl_unlock();
            return -EBUSY;
        }
    }
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err ? -EIO : 0;
}

void unregister_netdev(net_device* dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

unsigned long autoirq_setup(int)
{
    autoirq_cookie = probe_irq_on();
    return autoirq_cookie;
}

int autoirq_report(int waittime)
{
    unsigned long until = jiffies + (unsigned long)waittime;
    // Busy-waits on jiffies, so the timer interrupt must be able to run meanwhile.
    while (!time_reached(jiffies, until))
        barrier();
    return probe_irq_off(autoirq_cookie);
}

int dev_apply_io_map(net_device* dev, if_map* map)
{
    // A field of all ones means "leave this setting as it is".
    if (map->mem_start != 0xffffffffu)
        dev->mem_start = map->mem_start;
    if (map->mem_end != 0xffffffffu)
        dev->mem_end = map->mem_end;
    if (map->base_addr != 0xffff)
        dev->io_base = map->base_addr;
    if (map->irq != 255)
        dev->irq = map->irq;
    if (map->dma != 255)
        dev->dma = map->dma;
    if (map->port != 255)
        dev->if_port = map->port;
    return 0;
}

u32 net_random(void)
{
    // The product wraps at 32 bits; from the initial seed 152 the next state is 152 * 69069 + 1 =
    // 10498489.
    rand_seed = rand_seed * 69069u + 1;
    return rand_seed ^ (u32)jiffies;
}

void net_srandom(u32 entropy)
{
    rand_seed ^= entropy;
    (void)net_random();
}

int net_ratelimit(void)
{
    // One token accrues per jiffy. A full bucket pays for ten messages in a row, after which one
    // passes every five seconds.
    static const unsigned long cost = 5 * HZ, burst = 50 * HZ;
    static unsigned long tokens = burst, last, missed;
    unsigned long flags = local_irq_save();
    unsigned long now = jiffies;
    tokens += now - last;
    last = now;
    if (tokens > burst)
        tokens = burst;
    if (tokens < cost) {
        missed++;
        local_irq_restore(flags);
        return 0;
    }
    tokens -= cost;
    unsigned long lost = missed;
    missed = 0;
    local_irq_restore(flags);
    if (lost)
        printk("<4>NET: %lu messages suppressed.\n", lost);
    return 1;
}

} // extern "C"
