// The PPP generic layer: units ("ppp%d" interfaces) and channels (serial
// lines running a PPP framing), driven by the daemon through /dev/ppp, and
// the frame paths between the stack, the compressors and the channels.
// Every queued frame starts with its 2-byte protocol number.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/list.h>
#include <tamro/net.h>
#include <tamro/netdevice.h>
#include <tamro/poll.h>
#include <tamro/ppp.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/slhc.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Values of ppp_file.kind. The kind decides whether unit_of() or chan_of() is the valid cast, and
// which destructor the last ppp_file_put() runs.
constexpr int INTERFACE = 1, CHANNEL = 2;
// Bound on frames waiting for the daemon. queue_for_daemon() enforces it by dropping the oldest
// frame, the loop-traffic path in ppp_send_frame() by refusing the newest.
constexpr unsigned PPP_MAX_RQLEN = 32;

// The part shared by units and channels, and what a /dev/ppp file's private_data points at once it
// is attached. This lets the read, write and poll code serve both kinds without knowing which one
// it has.
struct ppp_file {
    int kind;
    // Frames on their way out: to the unit's transmit path for a unit, straight to the line for a
    // channel.
    sk_buff_head xq;
    // Frames waiting for the daemon to read them.
    sk_buff_head rq;
    // Readers and pollers sleep here. It is woken when a frame joins rq and when a channel is
    // unregistered.
    wait_queue_head rwait;
    // One reference belongs to the creator (the /dev/ppp file for a unit, the registered driver
    // for a channel), plus one for each further file attached by ioctl. Changed with interrupts
    // off.
    int refcnt;
    // Headroom that ppp_file_write() reserves in front of the daemon's data.
    // ppp_register_channel() copies it from the driver.
    int hdrlen;
    list_head list;
    int index;
};

// One network interface. It can outlive its net_device: while channels still point at it the
// memory stays, with dev null, and the last ppp_disconnect_channel() frees it.
struct ppp_unit {
    // Must stay the first member, because unit_of() casts a ppp_file pointer straight to the unit.
    ppp_file file;
    char name[16];
    list_head channels;
    int n_channels;
    int mru;
    // Option bits set by the daemon, masked with SC_MASK. The compressor run and error bits live
    // in xstate and rstate, and PPPIOCGFLAGS merges all three for the reader.
    u32 flags;
    u32 xstate;
    u32 rstate;
    int debug;
    // Van Jacobson TCP header compression state, null until PPPIOCSMAXCID creates it. Both
    // directions share it.
    slcompress* vj;
    // One mode per network protocol, indexed as in np_index_of_proto(). Frames pass in either
    // direction only in NPMODE_PASS.
    int npmode[NUM_NP];
    // The single frame, already compressed and counted, that no channel has accepted yet. While it
    // is set, ppp_xmit_process() takes nothing more from xq, which keeps frames in order.
    sk_buff* xmit_pending;
    compressor* xcomp;
    // Non-null means xcomp is usable. ppp_ccp_closed() frees the state but leaves xcomp set, so
    // code must test the state and not the compressor pointer. The same holds for rc_state and
    // rcomp.
    void* xc_state;
    compressor* rcomp;
    void* rc_state;
    // Times of the last traffic that counts as activity, in jiffies, read by PPPIOCGIDLE. Control
    // protocols do not update them.
    unsigned long last_xmit, last_recv;
    net_device* dev;
    if_stats stats;
};

// One line. The record is separate from the driver's ppp_channel so that a daemon file can still
// hold it after the driver has gone.
struct ppp_chan {
    ppp_file file;
    // Null once the driver has unregistered. Readers then get end of file and pollers POLLHUP.
    ppp_channel* chan;
    // The unit this channel is connected to, or null. While it is set, clist is linked into that
    // unit's channels list and counted in n_channels.
    ppp_unit* unit;
    list_head clist;
};

// Kept sorted by index, which is what lets ppp_create_unit() find the lowest free number in one
// pass.
list_head all_ppp_units = LIST_HEAD_INIT(all_ppp_units);
list_head all_channels = LIST_HEAD_INIT(all_channels);
// Incremented before use, so the first channel gets index 1. Numbers are not handed out again when
// a channel goes away.
int last_channel_index;

struct compressor_entry {
    compressor_entry* next;
    compressor* comp;
};
compressor_entry* compressor_list;

// Holds off bottom halves on this CPU for a scope, since frames also arrive and leave from softirq
// context. Guards nest: ppp_xmit_process() holds one while ppp_push() takes another.
struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
};

ppp_unit* unit_of(ppp_file* pf)
{
    return (ppp_unit*)pf;
}
ppp_chan* chan_of(ppp_file* pf)
{
    return (ppp_chan*)pf;
}

// Reads the big-endian protocol number, so bytes 0x00 0x21 give 0x0021. The caller must know that
// two bytes are there before relying on the result.
u16 frame_proto(const sk_buff* skb)
{
    return (u16)(skb->data[0] << 8 | skb->data[1]);
}

// Expects zeroed memory, as it leaves hdrlen and index to the caller. The record starts with one
// reference, owned by whoever creates it.
void init_ppp_file(ppp_file* pf, int kind)
{
    pf->kind = kind;
    skb_queue_head_init(&pf->xq);
    skb_queue_head_init(&pf->rq);
    init_waitqueue_head(&pf->rwait);
    pf->refcnt = 1;
    list_init(&pf->list);
}

// Appends to a daemon queue, keeping at most 32 frames there.
void queue_for_daemon(ppp_file* pf, sk_buff* skb)
{
    // Adding first and trimming afterwards keeps the newest frames: a 33rd frame pushes out the
    // oldest one.
    skb_queue_tail(&pf->rq, skb);
    while (skb_queue_len(&pf->rq) > PPP_MAX_RQLEN) {
        sk_buff* old = skb_dequeue(&pf->rq);
        if (old)
            kfree_skb(old);
    }
    wake_up_interruptible(&pf->rwait);
}

// Maps a PPP protocol number to the index used by npmode, np_to_ppp and np_to_link; the four must
// agree on the order. -1 means the protocol is not a network protocol handled here, and on receive
// that sends the frame to the daemon.
int np_index_of_proto(int proto)
{
    switch (proto) {
    case PPP_IP:
        return 0;
    case PPP_IPV6:
        return 1;
    case PPP_IPX:
        return 2;
    case PPP_AT:
        return 3;
    }
    return -1;
}
const u16 np_to_ppp[NUM_NP] = {PPP_IP, PPP_IPV6, PPP_IPX, PPP_AT};
// Ethernet protocol numbers in the same order, given to the stack on receive. ppp_start_xmit()
// does the reverse mapping with its own switch, so a new protocol has to be added in both places.
const u16 np_to_link[NUM_NP] = {0x0800, 0x86DD, 0x8137, 0x0010};

compressor* find_compressor(int type)
{
    for (compressor_entry* e = compressor_list; e; e = e->next)
        if (e->comp->compress_proto == type)
            return e->comp;
    return nullptr;
}

ppp_unit* ppp_find_unit(int n)
{
    for (list_head* l = all_ppp_units.next; l != &all_ppp_units; l = l->next) {
        ppp_unit* u = list_entry(l, ppp_unit, file.list);
        if (u->file.index == n)
            return u;
    }
    return nullptr;
}

ppp_chan* ppp_find_channel(int n)
{
    for (list_head* l = all_channels.next; l != &all_channels; l = l->next) {
        ppp_chan* pch = list_entry(l, ppp_chan, file.list);
        if (pch->file.index == n)
            return pch;
    }
    return nullptr;
}

void ppp_xmit_process(ppp_unit* ppp, int wakeup);
void ppp_send_frame(ppp_unit* ppp, sk_buff* skb);
void ppp_push(ppp_unit* ppp);
void ppp_channel_push(ppp_chan* pch);
void ppp_receive_frame(ppp_unit* ppp, sk_buff* skb);
void ppp_receive_error(ppp_unit* ppp);
void ppp_receive_data_frame(ppp_unit* ppp, sk_buff* skb);
sk_buff* ppp_decompress_frame(ppp_unit* ppp, sk_buff* skb);
void ppp_ccp_peek(ppp_unit* ppp, sk_buff* skb, int inbound);
void ppp_ccp_closed(ppp_unit* ppp);

// ---- units and channels ----

int ppp_start_xmit(sk_buff* skb, net_device* dev);
int ppp_net_ioctl(net_device* dev, if_request* ifr, int cmd);

if_stats* ppp_net_stats(net_device* dev)
{
    return &((ppp_unit*)dev->priv)->stats;
}

int ppp_net_init(net_device* dev)
{
    dev->link_hdr_len = 4;
    dev->mtu = PPP_MRU;
    dev->start_xmit = ppp_start_xmit;
    dev->get_stats = ppp_net_stats;
    dev->private_ioctl = ppp_net_ioctl;
    dev->tx_queue_len = 3;
    dev->type = 512;
    dev->flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
    dev->hw_addr_len = 0;
    return 0;
}

// Creates a unit with the given number, or with the lowest free one when unit is negative. It
// registers the net device and links the unit into the sorted list. On failure it returns null and
// puts the error in *retp.
ppp_unit* ppp_create_unit(int unit, int* retp)
{
    // The new unit goes in front of this node. It starts as the list head, which means the tail,
    // right when no existing index is larger.
    list_head* before = &all_ppp_units;
    int last = -1;
    for (list_head* l = all_ppp_units.next; l != &all_ppp_units; l = l->next) {
        ppp_unit* u = list_entry(l, ppp_unit, file.list);
        if (unit < 0) {
            // The first gap ends the search. With units 0, 1 and 3, last is 1 when 3 is reached; 3
            // > 2 breaks out, and the new unit becomes 2.
            if (u->file.index > last + 1)
                break;
            last = u->file.index;
        } else {
            if (u->file.index == unit) {
                *retp = -EEXIST;
                return nullptr;
            }
            if (u->file.index > unit) {
                before = l;
                break;
            }
        }
    }
    if (unit < 0) {
        unit = last + 1;
        before = &all_ppp_units;
        // Finds the first larger index again, now that the number is known. In the example above
        // that is unit 3, so 2 is linked between 1 and 3.
        for (list_head* l = all_ppp_units.next; l != &all_ppp_units; l = l->next)
            if (list_entry(l, ppp_unit, file.list)->file.index > unit) {
                before = l;
                break;
            }
    }
    auto* ppp = (ppp_unit*)kmalloc(sizeof(ppp_unit), ALLOC_KERNEL);
    auto* dev = (net_device*)kmalloc(sizeof(net_device), ALLOC_KERNEL);
    if (!ppp || !dev) {
        kfree(ppp);
        kfree(dev);
        *retp = -ENOMEM;
        return nullptr;
    }
    memset(ppp, 0, sizeof *ppp);
    memset(dev, 0, sizeof *dev);
    init_ppp_file(&ppp->file, INTERFACE);
    ppp->file.index = unit;
    sprintf(ppp->name, "ppp%d", unit);
    ppp->mru = PPP_MRU;
    list_init(&ppp->channels);
    ppp->dev = dev;
    dev->init = ppp_net_init;
    // The device borrows the name buffer inside the unit rather than holding its own copy.
    dev->name = ppp->name;
    dev->priv = ppp;
    // After a successful registration the device is no longer freed here; ppp_destroy_unit() just
    // unregisters it. The failure path below still has to free it by hand.
    dev->freed_by_core = 1;

    rtnl_lock();
    int ret = register_netdevice(dev);
    rtnl_unlock();
    if (ret) {
        printk("<3>PPP: couldn't register device (%d)\n", ret);
        kfree(dev);
        kfree(ppp);
        *retp = ret;
        return nullptr;
    }
    // Linked only after registration has succeeded, so ppp_find_unit() cannot return a unit whose
    // device does not exist.
    __list_link(&ppp->file.list, before->prev, before);
    *retp = 0;
    return ppp;
}

// Runs when the last reference is dropped. It unlinks the unit first so that it can't be looked
// up, then strips its frames and compression state, and removes the device last.
void ppp_destroy_unit(ppp_unit* ppp)
{
    list_del_init(&ppp->file.list);
    net_device* dev;
    {
        bh_guard bh;
        ppp_ccp_closed(ppp);
        slhc_free(ppp->vj);
        ppp->vj = nullptr;
        skb_queue_purge(&ppp->file.xq);
        skb_queue_purge(&ppp->file.rq);
        if (ppp->xmit_pending) {
            kfree_skb(ppp->xmit_pending);
            ppp->xmit_pending = nullptr;
        }
        dev = ppp->dev;
        // Clearing dev under the guard marks the unit as dead: ppp_input() now drops frames for
        // it, and the last channel to disconnect knows that it must free the unit.
        ppp->dev = nullptr;
    }
    if (dev) {
        // Done outside the guard, because taking the rtnl lock may sleep and sleeping is not
        // allowed with bottom halves disabled.
        rtnl_lock();
        dev_close(dev);
        unregister_netdevice(dev);
        rtnl_unlock();
    }
    // Connected channels still hold pch->unit pointers to this memory. In that case the kfree is
    // left to ppp_disconnect_channel().
    if (ppp->n_channels == 0)
        kfree(ppp);
}

// The channel is already off the unit and the global list here: registration holds a reference
// until ppp_unregister_channel() has done both, and a channel without a driver cannot be connected
// again.
void ppp_destroy_channel(ppp_chan* pch)
{
    skb_queue_purge(&pch->file.xq);
    skb_queue_purge(&pch->file.rq);
    kfree(pch);
}

int ppp_connect_channel(ppp_chan* pch, int unit)
{
    ppp_unit* ppp = ppp_find_unit(unit);
    if (!ppp)
        return -ENXIO;
    // A channel belongs to at most one unit, and one whose driver has gone cannot join.
    if (pch->unit || !pch->chan)
        return -EINVAL;
    bh_guard bh;
    // Raises the device's headroom to fit the channel's framing plus 4 bytes, so a channel hdrlen
    // of 6 needs 10. It only grows; disconnecting does not lower it.
    if (ppp->dev && ppp->dev->link_hdr_len < pch->chan->hdrlen + 4)
        ppp->dev->link_hdr_len = (u16)(pch->chan->hdrlen + 4);
    list_add_tail(&pch->clist, &ppp->channels);
    ppp->n_channels++;
    pch->unit = ppp;
    return 0;
}

// Also used by ppp_unregister_channel(), which ignores the -EINVAL given for a channel that has no
// unit.
int ppp_disconnect_channel(ppp_chan* pch)
{
    ppp_unit* ppp = pch->unit;
    if (!ppp)
        return -EINVAL;
    bool free_unit;
    {
        bh_guard bh;
        list_del_init(&pch->clist);
        pch->unit = nullptr;
        // Decided under the guard: a unit with no device was already destroyed and was waiting for
        // its last channel. The kfree follows once the guard is released.
        free_unit = --ppp->n_channels == 0 && !ppp->dev;
    }
    if (free_unit)
        kfree(ppp);
    return 0;
}

// Drops one reference; the last one destroys the record.
void ppp_file_put(ppp_file* pf)
{
    bool last;
    {
        // The decrement and the test for zero form one step with interrupts off, so two droppers
        // can't both see zero. Destruction runs after interrupts are back on, as it may sleep.
        irq_guard off;
        last = --pf->refcnt == 0;
    }
    if (!last)
        return;
    if (pf->kind == INTERFACE)
        ppp_destroy_unit(unit_of(pf));
    else
        ppp_destroy_channel(chan_of(pf));
}

// Returns one whole frame per call, starting with its protocol number. 0 means that the channel's
// line has gone; queued frames are delivered before that end of file is reported.
ssize_t ppp_file_read(ppp_file* pf, filp* file, char* buf, size_t count)
{
    if (!pf)
        return -ENXIO;
    sk_buff* skb = nullptr;
    // A null file counts as blocking. The lambda hands the frame out through skb and reports
    // -EAGAIN while there is nothing to return.
    ssize_t r = wait_for_read(&pf->rwait, file && (file->f_flags & O_NONBLOCK), [&]() -> ssize_t {
        skb = skb_dequeue(&pf->rq);
        if (skb)
            return 0;
        if (pf->kind == CHANNEL && !chan_of(pf)->chan)
            return 0; // the line is gone: end of file
        return -EAGAIN;
    });
    if (r < 0)
        return r;
    if (!skb)
        return 0;
    // Frames are not split across reads. One that does not fit the buffer has already left the
    // queue and is discarded, so the daemon should read with room for a full frame.
    if (skb->len > count) {
        kfree_skb(skb);
        return -EOVERFLOW;
    }
    ssize_t n = skb->len;
    if (copy_to_user(buf, skb->data, skb->len))
        n = -EFAULT;
    kfree_skb(skb);
    return n;
}

// Takes one frame per call, with the protocol number already in the daemon's data. Returning count
// means the frame was queued, not that it has been sent.
ssize_t ppp_file_write(ppp_file* pf, const char* buf, size_t count)
{
    if (!pf)
        return -ENXIO;
    sk_buff* skb = alloc_skb(count + pf->hdrlen, ALLOC_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, pf->hdrlen);
    if (copy_from_user(skb_put(skb, count), buf, count)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    skb_queue_tail(&pf->xq, skb);
    if (pf->kind == INTERFACE)
        ppp_xmit_process(unit_of(pf), 0);
    else
        ppp_channel_push(chan_of(pf));
    return count;
}

// Reports writable in every state, because a write queues its frame without waiting for the line.
unsigned int ppp_file_poll(ppp_file* pf, filp* file, poll_table* wait)
{
    if (!pf)
        return 0;
    poll_wait(file, &pf->rwait, wait);
    unsigned int mask = POLLOUT | POLLWRNORM;
    if (!skb_queue_empty(&pf->rq))
        mask |= POLLIN | POLLRDNORM;
    if (pf->kind == CHANNEL && !chan_of(pf)->chan)
        mask |= POLLHUP;
    return mask;
}

// ---- /dev/ppp ----

int ppp_open(inode*, filp* file)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // A fresh file is attached to nothing. The NEWUNIT, ATTACH and ATTCHAN ioctls fill this in,
    // and until then reads and writes return -ENXIO.
    file->private_data = nullptr;
    return 0;
}

int ppp_release(inode*, filp* file)
{
    auto* pf = (ppp_file*)file->private_data;
    if (pf) {
        file->private_data = nullptr;
        ppp_file_put(pf);
    }
    return 0;
}

ssize_t ppp_read(filp* file, char* buf, size_t count, loff_t*)
{
    return ppp_file_read((ppp_file*)file->private_data, file, buf, count);
}

ssize_t ppp_write(filp* file, const char* buf, size_t count, loff_t*)
{
    return ppp_file_write((ppp_file*)file->private_data, buf, count);
}

unsigned int ppp_poll(filp* file, poll_table* wait)
{
    return ppp_file_poll((ppp_file*)file->private_data, file, wait);
}

// Chooses the compressor for one direction from a CCP option supplied by the daemon. Compression
// does not start here: the run bit is cleared and ppp_ccp_peek() sets it once a configure ack
// passes by.
int ppp_set_compress(ppp_unit* ppp, unsigned long arg)
{
    // Layout shared with user space, where the option's address is a 32-bit value.
    struct {
        u32 ptr;
        int length;
        int transmit;
    } data;
    if (copy_from_user(&data, (void*)arg, sizeof data))
        return -EFAULT;
    unsigned char ccp_option[32];
    if (data.length < 0 || data.length > (int)sizeof ccp_option)
        return -EINVAL;
    if (copy_from_user(ccp_option, (void*)(unsigned long)data.ptr, data.length))
        return -EFAULT;
    // Byte 0 of the option is its type and byte 1 its own length, header included. That length
    // must be at least 2 and fit in what was copied: with 6 bytes copied, 2 to 6 is accepted.
    if (data.length < 2 || ccp_option[1] < 2 || ccp_option[1] > data.length)
        return -EINVAL;
    compressor* cp = find_compressor(ccp_option[0]);
    if (!cp)
        return -EINVAL;
    if (data.transmit) {
        // Allocated before the swap, so a failure leaves the current compressor running.
        void* state = cp->comp_alloc(ccp_option, data.length);
        if (!state)
            return -ENOBUFS;
        void* old;
        compressor* ocomp;
        {
            // Compressor and state must change together, or the transmit path could hand one
            // compressor's state to another. The old state is freed after the swap, by the
            // compressor that allocated it.
            bh_guard bh;
            ppp->xstate &= ~SC_COMP_RUN;
            old = ppp->xc_state;
            ocomp = ppp->xcomp;
            ppp->xcomp = cp;
            ppp->xc_state = state;
        }
        if (old)
            ocomp->comp_free(old);
    } else {
        void* state = cp->decomp_alloc(ccp_option, data.length);
        if (!state)
            return -ENOBUFS;
        void* old;
        compressor* ocomp;
        {
            bh_guard bh;
            ppp->rstate &= ~SC_DECOMP_RUN;
            old = ppp->rc_state;
            ocomp = ppp->rcomp;
            ppp->rcomp = cp;
            ppp->rc_state = state;
        }
        if (old)
            ocomp->decomp_free(old);
    }
    return 0;
}

int ppp_unattached_ioctl(filp* file, unsigned int cmd, unsigned long arg)
{
    int unit;
    int* p = (int*)arg;
    switch (cmd) {
    case PPPIOCNEWUNIT: {
        if (get_user(unit, p))
            return -EFAULT;
        int err;
        ppp_unit* ppp = ppp_create_unit(unit, &err);
        if (!ppp)
            return err;
        // Set before the number is copied out, so if put_user() fails the file still owns the
        // unit, and closing it destroys the unit.
        file->private_data = &ppp->file;
        if (put_user(ppp->file.index, p))
            return -EFAULT;
        return 0;
    }
    case PPPIOCATTACH: {
        if (get_user(unit, p))
            return -EFAULT;
        ppp_unit* ppp = ppp_find_unit(unit);
        if (!ppp)
            return -ENXIO;
        {
            // The extra reference is dropped by PPPIOCDETACH or by closing the file, both through
            // ppp_file_put().
            irq_guard off;
            ppp->file.refcnt++;
        }
        file->private_data = &ppp->file;
        return 0;
    }
    case PPPIOCATTCHAN: {
        if (get_user(unit, p))
            return -EFAULT;
        ppp_chan* pch = ppp_find_channel(unit);
        if (!pch)
            return -ENXIO;
        {
            irq_guard off;
            pch->file.refcnt++;
        }
        file->private_data = &pch->file;
        return 0;
    }
    }
    return -ENOTTY;
}

int ppp_unit_ioctl(ppp_unit* ppp, unsigned int cmd, unsigned long arg)
{
    int val;
    int* p = (int*)arg;
    switch (cmd) {
    case PPPIOCSMRU:
        if (get_user(val, p))
            return -EFAULT;
        ppp->mru = val;
        return 0;
    case PPPIOCSFLAGS: {
        if (get_user(val, p))
            return -EFAULT;
        // Clearing SC_CCP_OPEN ends compression in both directions and frees the compressor
        // states. This has to see the old flags, so it comes before the assignment.
        if ((ppp->flags & SC_CCP_OPEN) && !(val & SC_CCP_OPEN))
            ppp_ccp_closed(ppp);
        ppp->flags = (u32)val & SC_MASK;
        return 0;
    }
    case PPPIOCGFLAGS:
        val = (int)(ppp->flags | ppp->xstate | ppp->rstate);
        return put_user(val, p) ? -EFAULT : 0;
    case PPPIOCSCOMPRESS:
        return ppp_set_compress(ppp, arg);
    case PPPIOCGUNIT:
        return put_user(ppp->file.index, p) ? -EFAULT : 0;
    case PPPIOCSDEBUG:
        if (get_user(val, p))
            return -EFAULT;
        ppp->debug = val;
        return 0;
    case PPPIOCGDEBUG:
        return put_user(ppp->debug, p) ? -EFAULT : 0;
    case PPPIOCGIDLE: {
        int idle[2] = {(int)((jiffies - ppp->last_xmit) / HZ), (int)((jiffies - ppp->last_recv) / HZ)};
        return copy_to_user(p, idle, sizeof idle) ? -EFAULT : 0;
    }
    case PPPIOCSMAXCID: {
        if (get_user(val, p))
            return -EFAULT;
        // The low 16 bits give the highest transmit slot number and the high 16 bits the highest
        // receive one, with 15 assumed when the high half is zero. So 15 gives 16 and 16 slots,
        // and 0x0007000F gives 8 receive and 16 transmit slots.
        int rslots = (unsigned)val >> 16 ? ((unsigned)val >> 16) + 1 : 16;
        int tslots = (val & 0xFFFF) + 1;
        slcompress* vj = slhc_init(rslots, tslots);
        if (!vj) {
            printk("<3>PPP: no memory (VJ compressor)\n");
            return -ENOMEM;
        }
        slcompress* old;
        {
            // The new state is swapped in under the guard and the old one freed afterwards, so the
            // frame paths on this CPU never meet a freed pointer.
            bh_guard bh;
            old = ppp->vj;
            ppp->vj = vj;
        }
        slhc_free(old);
        return 0;
    }
    case PPPIOCGNPMODE:
    case PPPIOCSNPMODE: {
        int npi[2];
        if (copy_from_user(npi, p, sizeof npi))
            return -EFAULT;
        int i = np_index_of_proto(npi[0]);
        if (i < 0)
            return -EINVAL;
        if (cmd == PPPIOCGNPMODE) {
            npi[1] = ppp->npmode[i];
            return copy_to_user(p, npi, sizeof npi) ? -EFAULT : 0;
        }
        ppp->npmode[i] = npi[1];
        // The new mode may let frames through again, so the stack is told to resume sending.
        if (ppp->dev)
            netif_wake_queue(ppp->dev);
        return 0;
    }
    }
    return -ENOTTY;
}

// Dispatches on what the file is attached to. An unattached file can only create or attach,
// detaching works for both kinds, and channel commands not handled here go to the driver's own
// ioctl.
int ppp_ioctl(inode*, filp* file, unsigned int cmd, unsigned long arg)
{
    auto* pf = (ppp_file*)file->private_data;
    if (!pf)
        return ppp_unattached_ioctl(file, cmd, arg);
    if (cmd == PPPIOCDETACH) {
        file->private_data = nullptr;
        ppp_file_put(pf);
        return 0;
    }
    if (pf->kind == CHANNEL) {
        ppp_chan* pch = chan_of(pf);
        int unit;
        switch (cmd) {
        case PPPIOCCONNECT:
            if (get_user(unit, (int*)arg))
                return -EFAULT;
            return ppp_connect_channel(pch, unit);
        case PPPIOCDISCONN:
            return ppp_disconnect_channel(pch);
        }
        ppp_channel* chan = pch->chan;
        if (!chan || !chan->ops->ioctl)
            return -ENOTTY;
        bh_guard bh;
        return chan->ops->ioctl(chan, cmd, arg);
    }
    if (pf->kind != INTERFACE) {
        printk("<3>PPP: not interface or channel??\n");
        return -EINVAL;
    }
    return ppp_unit_ioctl(unit_of(pf), cmd, arg);
}

file_operations ppp_device_fops = {
    .read = ppp_read,
    .write = ppp_write,
    .poll = ppp_poll,
    .ioctl = ppp_ioctl,
    .open = ppp_open,
    .release = ppp_release,
};

int ppp_net_ioctl(net_device* dev, if_request* ifr, int cmd)
{
    auto* ppp = (ppp_unit*)dev->priv;
    void* addr = ifr->ifr_data;
    switch (cmd) {
    case SIOCGPPPSTATS: {
        // Entries without a counter here stay zero, as do the header compression entries until
        // PPPIOCSMAXCID has been issued.
        u32 st[19] = {};
        st[1] = (u32)ppp->stats.rx_bytes;
        st[3] = (u32)ppp->stats.rx_packets;
        st[4] = (u32)ppp->stats.rx_errors;
        st[6] = (u32)ppp->stats.tx_bytes;
        st[8] = (u32)ppp->stats.tx_packets;
        st[9] = (u32)ppp->stats.tx_errors;
        if (slcompress* vj = ppp->vj) {
            st[11] = vj->sls_o_compressed + vj->sls_o_uncompressed;
            st[12] = vj->sls_o_compressed;
            st[13] = vj->sls_o_searches;
            st[14] = vj->sls_o_misses;
            st[15] = vj->sls_i_uncompressed;
            st[16] = vj->sls_i_compressed;
            st[17] = vj->sls_i_error;
            st[18] = vj->sls_i_tossed;
        }
        return copy_to_user(addr, st, sizeof st) ? -EFAULT : 0;
    }
    case SIOCGPPPCSTATS: {
        // Entry 0 is the transmit side and entry 1 the receive side. A direction without a
        // compressor state reports zeros.
        compstat cs[2];
        memset(cs, 0, sizeof cs);
        if (ppp->xc_state)
            ppp->xcomp->comp_stat(ppp->xc_state, &cs[0]);
        if (ppp->rc_state)
            ppp->rcomp->decomp_stat(ppp->rc_state, &cs[1]);
        return copy_to_user(addr, cs, sizeof cs) ? -EFAULT : 0;
    }
    case SIOCGPPPVER:
        return copy_to_user(addr, PPP_VERSION, sizeof PPP_VERSION) ? -EFAULT : 0;
    }
    return -EINVAL;
}

// ---- transmit ----

int ppp_start_xmit(sk_buff* skb, net_device* dev)
{
    auto* ppp = (ppp_unit*)dev->priv;
    int npi;
    switch (net_ntohs(skb->protocol)) {
    case 0x0800:
        npi = 0;
        break;
    case 0x86DD:
        npi = 1;
        break;
    case 0x8137:
        npi = 2;
        break;
    // Two link protocol numbers share index 3 on transmit; received frames are marked 0x0010.
    case 0x809B:
    case 0x0010:
        npi = 3;
        break;
    default:
        kfree_skb(skb);
        return 0;
    }
    // The three modes have the same effect here: the packet is dropped, with no queueing even for
    // NPMODE_QUEUE.
    switch (ppp->npmode[npi]) {
    case NPMODE_DROP:
    case NPMODE_ERROR:
    case NPMODE_QUEUE:
        kfree_skb(skb);
        return 0;
    }
    // Two bytes are needed for the protocol number and two more in front of it for the
    // compressor's address and control. A packet short of that is copied into a buffer with the
    // device's full headroom.
    if (skb_headroom(skb) < 4) {
        sk_buff* ns = skb_copy_expand(skb, dev->link_hdr_len, skb_tailroom(skb), ALLOC_ATOMIC);
        kfree_skb(skb);
        if (!ns)
            return 0;
        skb = ns;
    }
    u8* pp = skb_push(skb, 2);
    pp[0] = (u8)(np_to_ppp[npi] >> 8);
    pp[1] = (u8)np_to_ppp[npi];
    // Stopped before the send attempt; ppp_xmit_process() wakes it again if everything drained. If
    // the channel refuses the frame, the queue stays stopped until ppp_output_wakeup() gets things
    // moving.
    netif_stop_queue(dev);
    skb_queue_tail(&ppp->file.xq, skb);
    ppp_xmit_process(ppp, 0);
    return 0;
}

// Moves frames from xq to the channel until one gets stuck in xmit_pending or the queue is empty.
// A nonzero wakeup means the channel has room again, so the stuck frame is retried first.
void ppp_xmit_process(ppp_unit* ppp, int wakeup)
{
    bh_guard bh;
    if (wakeup)
        ppp_push(ppp);
    while (!ppp->xmit_pending) {
        sk_buff* skb = skb_dequeue(&ppp->file.xq);
        if (!skb)
            break;
        ppp_send_frame(ppp, skb);
    }
    // The stack may resume only when nothing is left waiting, which keeps the backlog in the
    // device queue instead of here.
    if (!ppp->xmit_pending && skb_queue_empty(&ppp->file.xq) && ppp->dev)
        netif_wake_queue(ppp->dev);
}

// Takes ownership of the frame and runs it through header compression, then packet compression.
// After that it is either looped to the daemon or made the pending frame and pushed.
void ppp_send_frame(ppp_unit* ppp, sk_buff* skb)
{
    int proto = frame_proto(skb);
    // Counted before compression and before any failure, so a frame dropped below adds to both
    // tx_packets and tx_errors. Bytes leave out the protocol number: a 1502-byte frame adds 1500.
    ppp->stats.tx_packets++;
    ppp->stats.tx_bytes += skb->len - 2;
    int hdrlen = ppp->dev ? ppp->dev->link_hdr_len : 4;

    switch (proto) {
    case PPP_IP: {
        if (!ppp->vj || !(ppp->flags & SC_COMP_TCP))
            break;
        sk_buff* ns = alloc_skb(skb->len + hdrlen - 2, ALLOC_ATOMIC);
        if (!ns) {
            printk("<3>PPP: no memory (VJ comp pkt)\n");
            goto drop;
        }
        // Puts the 2 protocol bytes at offset hdrlen - 2, so the IP header starts hdrlen bytes
        // into the buffer.
        skb_reserve(ns, hdrlen - 2);
        unsigned char* cp = skb->data + 2;
        int len = slhc_compress(ppp->vj, cp, skb->len - 2, ns->data + 2, &cp,
                                !(ppp->flags & SC_NO_TCP_CCID));
        // slhc_compress() moves cp into the new buffer when it has produced something. An
        // unchanged cp means the packet is not suited to compression, and the original goes on as
        // plain IP.
        if (cp == skb->data + 2) {
            kfree_skb(ns);
            break;
        }
        if (cp[0] & SL_TYPE_COMPRESSED_TCP) {
            proto = PPP_VJC_COMP;
            // The type mark in the first byte is for this code only. PPP carries the type in the
            // protocol number, so the bit is removed here, and the uncompressed case below gets
            // its original IP byte back.
            cp[0] &= (u8)~SL_TYPE_COMPRESSED_TCP;
        } else {
            proto = PPP_VJC_UNCOMP;
            cp[0] = skb->data[2];
        }
        kfree_skb(skb);
        skb = ns;
        skb_put(skb, len + 2);
        // Both VJ protocol numbers are below 0x100, so the high byte is zero.
        skb->data[0] = 0;
        skb->data[1] = (u8)proto;
        break;
    }
    case PPP_CCP:
        ppp_ccp_peek(ppp, skb, 0);
        break;
    }

    // LCP and CCP must stay readable to the peer whatever the compressor's state, so they bypass
    // it. The test uses the protocol from after VJ compression.
    if ((ppp->xstate & SC_COMP_RUN) && ppp->xc_state && proto != PPP_LCP && proto != PPP_CCP) {
        int mtu = ppp->dev ? (int)ppp->dev->mtu : PPP_MRU;
        sk_buff* ns = alloc_skb(mtu + hdrlen, ALLOC_ATOMIC);
        if (!ns) {
            printk("<3>PPP: no memory (comp pkt)\n");
            goto drop;
        }
        // Leaves room for mtu + 4 output bytes behind the channel's headroom. With hdrlen 8 and
        // mtu 1500, the buffer has 1508 bytes, 4 are reserved and 1504 remain.
        if (hdrlen > 4)
            skb_reserve(ns, hdrlen - 4);
        // The compressor writes 2 bytes of address and control in front.
        int len = -1;
        if (skb_headroom(skb) >= 2)
            len = ppp->xcomp->compress(ppp->xc_state, skb->data - 2, ns->data, skb->len + 2, mtu + 4);
        // The compressor runs even while SC_CCP_UP is clear, but then its output is thrown away
        // and the original frame is sent. The same happens when it returns 0 or less.
        if (len > 0 && (ppp->flags & SC_CCP_UP)) {
            kfree_skb(skb);
            skb = ns;
            skb_put(skb, len);
            // Drops the address and control bytes, so the frame starts with its protocol number
            // again like any other.
            skb_pull(skb, 2);
        } else
            kfree_skb(ns);
    }

    // Numbers from 0x8000 up are control protocols, which must not make an idle link look busy.
    if (proto < 0x8000)
        ppp->last_xmit = jiffies;

    // With this flag the daemon gets the outgoing frames through read() and no channel is used.
    if (ppp->flags & SC_LOOP_TRAFFIC) {
        if (skb_queue_len(&ppp->file.rq) > PPP_MAX_RQLEN)
            goto drop;
        skb_queue_tail(&ppp->file.rq, skb);
        wake_up_interruptible(&ppp->file.rwait);
        return;
    }
    ppp->xmit_pending = skb;
    ppp_push(ppp);
    return;

drop:
    kfree_skb(skb);
    ppp->stats.tx_errors++;
}

// Offers the pending frame to the first channel on the list. With no channel, or with SC_MULTILINK
// set, the frame is dropped so that the queue keeps draining.
void ppp_push(ppp_unit* ppp)
{
    sk_buff* skb = ppp->xmit_pending;
    if (!skb)
        return;
    if (list_empty(&ppp->channels) || (ppp->flags & SC_MULTILINK)) {
        ppp->xmit_pending = nullptr;
        kfree_skb(skb);
        return;
    }
    bh_guard bh;
    ppp_chan* pch = list_entry(ppp->channels.next, ppp_chan, clist);
    ppp_channel* chan = pch->chan;
    // A nonzero result means the channel took the frame and now owns it. Frames still in the
    // channel's own queue go first; otherwise the pending frame waits for ppp_output_wakeup().
    if (chan && skb_queue_empty(&pch->file.xq) && chan->ops->start_xmit(chan, skb))
        ppp->xmit_pending = nullptr;
}

// Sends the frames the daemon wrote directly to a channel, bypassing the unit. They are discarded
// once the driver has gone.
void ppp_channel_push(ppp_chan* pch)
{
    bh_guard bh;
    ppp_channel* chan = pch->chan;
    if (!chan) {
        skb_queue_purge(&pch->file.xq);
        return;
    }
    while (sk_buff* skb = skb_dequeue(&pch->file.xq)) {
        if (!chan->ops->start_xmit(chan, skb)) {
            // A refused frame goes back to the front so the order is kept; the driver's next
            // wakeup retries it.
            skb_queue_head(&pch->file.xq, skb);
            break;
        }
    }
}

// ---- receive ----

void ppp_receive_frame(ppp_unit* ppp, sk_buff* skb)
{
    if (skb->len >= 2) {
        ppp_receive_data_frame(ppp, skb);
        return;
    }
    // An empty frame is the error marker from ppp_input_error(), so only a 1-byte frame counts as
    // a length error. Both end up in ppp_receive_error().
    if (skb->len > 0)
        ppp->stats.rx_length_errors++;
    kfree_skb(skb);
    ppp_receive_error(ppp);
}

// Besides counting, it tells the header decompressor that a frame was lost. VJ headers carry
// differences from the previous one, so later ones can't be trusted until the connection is
// identified again.
void ppp_receive_error(ppp_unit* ppp)
{
    ppp->stats.rx_errors++;
    if (ppp->vj)
        slhc_toss(ppp->vj);
}

// Undoes packet compression, then header compression. Network protocols go to the stack and
// everything else to the daemon. The frame is consumed on every path.
void ppp_receive_data_frame(ppp_unit* ppp, sk_buff* skb)
{
    // Runs only with the run bit set and neither error bit. After an error, compressed frames stay
    // as they are and reach the daemon, since PPP_COMP is no network protocol.
    if (ppp->rc_state && (ppp->rstate & (SC_DECOMP_RUN | SC_DC_ERROR | SC_DC_FERROR)) == SC_DECOMP_RUN)
        skb = ppp_decompress_frame(ppp, skb);

    int proto = frame_proto(skb);
    switch (proto) {
    case PPP_VJC_COMP: {
        if (!ppp->vj || (ppp->flags & SC_REJ_COMP_TCP))
            goto err;
        // The rebuilt TCP/IP header is written in place and is longer than the compressed one, so
        // the buffer needs spare room at the end. The replacement has 128 extra bytes, less the 2
        // reserved in front.
        if (skb_tailroom(skb) < 124) {
            sk_buff* ns = alloc_skb(skb->len + 128, ALLOC_ATOMIC);
            if (!ns) {
                printk("<3>PPP: no memory (VJ decomp)\n");
                goto err;
            }
            skb_reserve(ns, 2);
            memcpy(skb_put(ns, skb->len), skb->data, skb->len);
            kfree_skb(skb);
            skb = ns;
        }
        int len = slhc_uncompress(ppp->vj, skb->data + 2, skb->len - 2);
        if (len <= 0) {
            printk("<7>PPP: VJ decompression error\n");
            printk("<7>PPP: len = %d data =", skb->len);
            for (u32 i = 0; i < 16 && i < skb->len; i++)
                printk(" %.2x", skb->data[i]);
            printk("\n");
            goto err;
        }
        // slhc_uncompress() returned the length of the full IP packet, so the buffer's end is set
        // by hand, adding 2 for the protocol number.
        skb->tail = skb->data + len + 2;
        skb->len = len + 2;
        skb->data[1] = PPP_IP;
        proto = PPP_IP;
        break;
    }
    case PPP_VJC_UNCOMP:
        if (!ppp->vj || (ppp->flags & SC_REJ_COMP_TCP))
            goto err;
        // The packet is whole, but its header must be recorded as the base for the compressed ones
        // that follow.
        if (slhc_remember(ppp->vj, skb->data + 2, skb->len - 2) <= 0) {
            printk("<3>PPP: VJ uncompressed error\n");
            goto err;
        }
        skb->data[1] = PPP_IP;
        proto = PPP_IP;
        break;
    case PPP_CCP:
        ppp_ccp_peek(ppp, skb, 1);
        break;
    }

    ppp->stats.rx_packets++;
    ppp->stats.rx_bytes += skb->len - 2;

    {
        int npi = np_index_of_proto(proto);
        if (npi < 0) {
            queue_for_daemon(&ppp->file, skb);
            return;
        }
        // Set before the drop test, so network traffic counts as activity even when the interface
        // is down or the mode blocks it.
        ppp->last_recv = jiffies;
        if (!ppp->dev || !dev_is_up(ppp->dev) || ppp->npmode[npi] != NPMODE_PASS) {
            kfree_skb(skb);
            return;
        }
        skb_pull(skb, 2);
        skb->dev = ppp->dev;
        skb->protocol = net_htons(np_to_link[npi]);
        skb->link_hdr = skb->data;
        netif_rx(skb);
        return;
    }

err:
    kfree_skb(skb);
    ppp_receive_error(ppp);
}

// Returns a frame in every case. On failure that is the original compressed one, which the caller
// passes to the daemon, while the error bit stops further decompression.
sk_buff* ppp_decompress_frame(ppp_unit* ppp, sk_buff* skb)
{
    int proto = frame_proto(skb);
    if (proto == PPP_COMP) {
        // Room for an mru-sized packet plus 4 bytes of address, control and protocol. With an mru
        // of 1500 that is 1504.
        sk_buff* ns = alloc_skb(ppp->mru + 4, ALLOC_ATOMIC);
        if (!ns) {
            printk("<3>ppp_decompress_frame: no memory\n");
            goto err;
        }
        int len = -1;
        if (skb_headroom(skb) >= 2)
            len = ppp->rcomp->decompress(ppp->rc_state, skb->data - 2, skb->len + 2, ns->data, ppp->mru + 4);
        if (len < 0) {
            // A fatal error sets both error bits. A reset ack clears only SC_DC_ERROR, so after a
            // fatal one decompression stays off until a new configure ack.
            if (len == DECOMP_FATALERROR)
                ppp->rstate |= SC_DC_FERROR;
            kfree_skb(ns);
            goto err;
        }
        kfree_skb(skb);
        skb = ns;
        skb_put(skb, len);
        skb_pull(skb, 2);
    } else if (ppp->rcomp->incomp) {
        // Frames sent uncompressed are shown to the decompressor too, so its history stays in step
        // with the sender's.
        ppp->rcomp->incomp(ppp->rc_state, skb->data, skb->len);
    }
    return skb;

err:
    ppp->rstate |= SC_DC_ERROR;
    ppp_receive_error(ppp);
    return skb;
}

// Watches CCP frames in both directions to switch compression on and off at the moment the peers
// agree on it. The frame itself is not changed and continues on its way.
void ppp_ccp_peek(ppp_unit* ppp, sk_buff* skb, int inbound)
{
    // Two protocol bytes plus the 4-byte CCP header of code, id and length. The length counts from
    // the code byte, so the frame must hold 2 more than it says.
    if (skb->len < 6)
        return;
    unsigned char* dp = skb->data + 2;
    int len = dp[2] << 8 | dp[3];
    if ((int)skb->len < len + 2)
        return;
    switch (dp[0]) {
    case 1: // configure request
    case 5: // terminate request
    case 6: // terminate ack
        if (inbound)
            ppp->rstate &= ~SC_DECOMP_RUN;
        else
            ppp->xstate &= ~SC_COMP_RUN;
        break;
    case 2: { // configure ack
        // Acts only while CCP is open but not yet up, so an ack seen once SC_CCP_UP is set does
        // not reinitialise a running compressor.
        if ((ppp->flags & (SC_CCP_OPEN | SC_CCP_UP)) != SC_CCP_OPEN)
            break;
        // Steps over the CCP header to the first option. A length under 4 turns negative or zero
        // here and fails the next test.
        dp += 4;
        len -= 4;
        if (len < 2 || len < dp[1])
            break;
        // An inbound ack accepts what this side asked to receive, so it starts the decompressor;
        // an outbound one starts the compressor.
        if (inbound) {
            if (ppp->rc_state &&
                ppp->rcomp->decomp_init(ppp->rc_state, dp, len, ppp->file.index, 0, ppp->mru, ppp->debug)) {
                ppp->rstate |= SC_DECOMP_RUN;
                ppp->rstate &= ~(SC_DC_ERROR | SC_DC_FERROR);
            }
        } else {
            if (ppp->xc_state && ppp->xcomp->comp_init(ppp->xc_state, dp, len, ppp->file.index, 0, ppp->debug))
                ppp->xstate |= SC_COMP_RUN;
        }
        break;
    }
    // Both ends restart their history at this point in the stream. It needs CCP up and the
    // direction running.
    case 15: // reset ack
        if (!(ppp->flags & SC_CCP_UP))
            break;
        if (inbound) {
            if (ppp->rc_state && (ppp->rstate & SC_DECOMP_RUN)) {
                ppp->rcomp->decomp_reset(ppp->rc_state);
                ppp->rstate &= ~SC_DC_ERROR;
            }
        } else if (ppp->xc_state && (ppp->xstate & SC_COMP_RUN))
            ppp->xcomp->comp_reset(ppp->xc_state);
        break;
    }
}

// Stops both directions and frees their states. The null state pointers make it harmless to call
// again, as when the daemon closes CCP before the unit is destroyed.
void ppp_ccp_closed(ppp_unit* ppp)
{
    ppp->flags &= ~(SC_CCP_OPEN | SC_CCP_UP);
    ppp->xstate &= ~SC_COMP_RUN;
    if (ppp->xc_state) {
        ppp->xcomp->comp_free(ppp->xc_state);
        ppp->xc_state = nullptr;
    }
    ppp->rstate &= ~SC_DECOMP_RUN;
    if (ppp->rc_state) {
        ppp->rcomp->decomp_free(ppp->rc_state);
        ppp->rc_state = nullptr;
    }
}

} // namespace

extern "C" {

// Called by a line driver to announce a channel. The new record is linked to it both ways and
// appears in all_channels, where the daemon can attach to it by index.
int ppp_register_channel(ppp_channel* chan)
{
    auto* pch = (ppp_chan*)kmalloc(sizeof(ppp_chan), ALLOC_ATOMIC);
    if (!pch)
        return -ENOMEM;
    memset(pch, 0, sizeof *pch);
    init_ppp_file(&pch->file, CHANNEL);
    pch->chan = chan;
    chan->ppp = pch;
    pch->file.hdrlen = chan->hdrlen;
    list_init(&pch->clist);
    bh_guard bh;
    pch->file.index = ++last_channel_index;
    list_add(&pch->file.list, &all_channels);
    return 0;
}

// Cuts the driver loose and drops its reference. If a daemon file still holds the channel, the
// record lives on until that file lets go.
void ppp_unregister_channel(ppp_channel* chan)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return;
    chan->ppp = nullptr;
    pch->chan = nullptr;
    ppp_disconnect_channel(pch);
    // Comes after chan is cleared, so that woken readers find the line gone and return end of
    // file.
    wake_up_interruptible(&pch->file.rwait);
    {
        bh_guard bh;
        list_del_init(&pch->file.list);
    }
    ppp_file_put(&pch->file);
}

// A channel not connected to a unit reports -1.
int ppp_unit_number(ppp_channel* chan)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch || !pch->unit)
        return -1;
    return pch->unit->file.index;
}

// Entry point for received frames, which it takes over. LCP, PPP_CCPFRAG_CTL and all frames on an
// unconnected channel go to the channel's own daemon queue; the rest go to the unit.
void ppp_input(ppp_channel* chan, sk_buff* skb)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch || skb->len == 0) {
        kfree_skb(skb);
        return;
    }
    int proto = frame_proto(skb);
    bh_guard bh;
    if (!pch->unit || (skb->len >= 2 && (proto == PPP_LCP || proto == PPP_CCPFRAG_CTL))) {
        queue_for_daemon(&pch->file, skb);
        return;
    }
    // No device means the unit has been destroyed and is only waiting for its channels to leave.
    if (pch->unit->dev)
        ppp_receive_frame(pch->unit, skb);
    else
        kfree_skb(skb);
}

void ppp_input_error(ppp_channel* chan, int code)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return;
    bh_guard bh;
    if (pch->unit && pch->unit->dev) {
        // The error travels as an empty frame along the normal receive path, with the code stored
        // in its control block.
        sk_buff* skb = alloc_skb(0, ALLOC_ATOMIC);
        if (skb) {
            *(int*)skb->cb = code;
            ppp_receive_frame(pch->unit, skb);
        }
    }
}

// Called by the driver when it can accept frames again. The channel's own frames go first, and the
// unit gets its turn only if none of them is left.
void ppp_output_wakeup(ppp_channel* chan)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return;
    ppp_channel_push(pch);
    if (skb_queue_empty(&pch->file.xq) && pch->unit)
        ppp_xmit_process(pch->unit, 1);
}

ssize_t ppp_channel_read(ppp_channel* chan, filp* file, unsigned char* buf, size_t count)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return -ENXIO;
    return ppp_file_read(&pch->file, file, (char*)buf, count);
}

ssize_t ppp_channel_write(ppp_channel* chan, const unsigned char* buf, size_t count)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return -ENXIO;
    return ppp_file_write(&pch->file, (const char*)buf, count);
}

unsigned int ppp_channel_poll(ppp_channel* chan, filp* file, poll_table* wait)
{
    // With no record there is no wait queue to join, so it just reports writable.
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return POLLOUT | POLLWRNORM;
    return ppp_file_poll(&pch->file, file, wait);
}

// Here PPPIOCATTACH and PPPIOCDETACH connect the channel to a unit and disconnect it. On /dev/ppp
// the same commands attach the file and drop its reference.
int ppp_channel_ioctl(ppp_channel* chan, unsigned int cmd, unsigned long arg)
{
    auto* pch = (ppp_chan*)chan->ppp;
    if (!pch)
        return -EINVAL;
    int unit;
    switch (cmd) {
    case PPPIOCDETACH:
        return ppp_disconnect_channel(pch);
    case PPPIOCATTACH:
        if (get_user(unit, (int*)arg))
            return -ENOTTY;
        return ppp_connect_channel(pch, unit);
    }
    return -ENOTTY;
}

// Each compression protocol number can have one compressor. The list keeps the caller's pointer,
// so the compressor must stay valid until it is unregistered.
int ppp_register_compressor(compressor* cp)
{
    if (find_compressor(cp->compress_proto))
        return -EEXIST;
    auto* e = (compressor_entry*)kmalloc(sizeof(compressor_entry), ALLOC_ATOMIC);
    if (!e)
        return -ENOMEM;
    e->comp = cp;
    e->next = compressor_list;
    compressor_list = e;
    return 0;
}

void ppp_unregister_compressor(compressor* cp)
{
    // Walks the links rather than the entries, so removing the first entry needs no special case.
    for (compressor_entry** pe = &compressor_list; *pe; pe = &(*pe)->next)
        if ((*pe)->comp == cp) {
            compressor_entry* e = *pe;
            *pe = e->next;
            kfree(e);
            return;
        }
}

__init int ppp_init(void)
{
    printk("<6>PPP generic driver version " PPP_VERSION "\n");
    int err = register_chrdev(PPP_MAJOR, "ppp", &ppp_device_fops);
    if (err)
        printk("<3>failed to register PPP device (%d)\n", err);
    return err;
}

} // extern "C"

__initcall(ppp_init);
