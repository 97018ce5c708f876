// Reassembly of received IPv4 fragments: one queue per datagram being
// rebuilt, its fragments held in ascending offset, bounded in time by a
// timer per queue and in memory by two thresholds over everything held.
#include <tamro/dst.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/slab.h>
#include <tamro/snmp.h>
#include <tamro/string.h>
#include <tamro/timer.h>

extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info);

namespace {

// The first fragment's header and 8 payload bytes.
constexpr int FRAG_HDR_BLOCK = 72;
constexpr int FRAG_HASH = 64;

struct frag_record {
    int offset; // first payload byte held
    int end;    // one past the last
    int len;
    sk_buff* skb;
    unsigned char* ptr; // the held bytes inside skb
    frag_record* next;
    frag_record* prev;
};

struct frag_queue {
    unsigned char* iph; // FRAG_HDR_BLOCK bytes
    frag_queue* next;
    frag_queue** pprev;
    frag_record* fragments;
    int len; // total payload: 0 until the last fragment arrived
    u16 ihlen;
    kernel_timer timer;
    net_device* dev;
};

frag_queue* frag_queue_hash[FRAG_HASH];

// The largest datagram's buffer is 128 KB in one piece, which a machine
// whose free memory has gone to the page cache seldom has at interrupt
// time. One buffer of that size, made at boot while memory is whole, is
// kept for a rebuild whose own allocation fails. Once used it is due, and
// made again by the first fragment of the next datagram, when the block
// the reader freed is usually still in its cache; while that fails each
// later datagram tries once, and a spare in hand costs nothing. There is
// no process context to do it in: reassembly runs only in the receive
// soft interrupt and its timers, and a sleeping allocation from a task
// queue run by the scheduler would sleep inside schedule.
sk_buff* glue_spare;
bool glue_spare_due;

void glue_spare_make(int priority)
{
    if (!glue_spare_due)
        return;
    glue_spare = alloc_skb(IP_MAX_DATAGRAM + 16, priority);
    glue_spare_due = !glue_spare;
}

iphdr* saved_hdr(frag_queue* qp)
{
    return (iphdr*)qp->iph;
}

unsigned frag_hashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
    return ((u32)(id >> 1) ^ saddr ^ daddr ^ prot) & (FRAG_HASH - 1);
}

void frag_charge(int bytes)
{
    irq_guard g;
    frag_mem += bytes;
}

void* frag_kmalloc(int size)
{
    void* p = kmalloc((unsigned long)size, ALLOC_ATOMIC);
    if (p)
        frag_charge(size);
    return p;
}

void frag_kfree(void* p, int size)
{
    frag_charge(-size);
    kfree(p);
}

void frag_kfree_skb(sk_buff* skb)
{
    frag_charge(-(int)skb->truesize);
    kfree_skb(skb);
}

void frag_queue_free(frag_queue* qp)
{
    del_timer(&qp->timer);
    if (qp->next)
        qp->next->pprev = qp->pprev;
    *qp->pprev = qp->next;
    for (frag_record* fp = qp->fragments; fp;) {
        frag_record* n = fp->next;
        frag_kfree_skb(fp->skb);
        frag_kfree(fp, sizeof(*fp));
        fp = n;
    }
    frag_kfree(qp->iph, FRAG_HDR_BLOCK);
    frag_kfree(qp, sizeof(*qp));
}

void frag_queue_expire(unsigned long data)
{
    auto* qp = (frag_queue*)data;
    if (qp->fragments) {
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmTimeout);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
        // ICMP answers only about the fragment at offset 0.
        icmp_send(qp->fragments->skb, 11, 1, 0);
    }
    frag_queue_free(qp);
}

void frag_timer_arm(frag_queue* qp)
{
    mod_timer(&qp->timer, jiffies + (unsigned long)frag_time);
}

// Saves the header and as many of the first 8 payload bytes as the
// fragment has.
void frag_save_header(frag_queue* qp, const sk_buff* skb, int ihl)
{
    int n = ihl + 8;
    int have = (int)(skb->tail - skb->network_hdr);
    if (n > have)
        n = have;
    memset(qp->iph, 0, FRAG_HDR_BLOCK);
    memcpy(qp->iph, skb->network_hdr, (unsigned long)n);
    qp->ihlen = (u16)ihl;
}

frag_queue* frag_queue_create(sk_buff* skb, const iphdr* iph)
{
    auto* qp = (frag_queue*)frag_kmalloc(sizeof(frag_queue));
    if (!qp) {
        printk("<3>IP: create: no memory left !\n");
        return nullptr;
    }
    memset(qp, 0, sizeof(*qp));
    qp->iph = (unsigned char*)frag_kmalloc(FRAG_HDR_BLOCK);
    if (!qp->iph) {
        printk("<3>IP: create: no memory left !\n");
        frag_kfree(qp, sizeof(*qp));
        return nullptr;
    }
    frag_save_header(qp, skb, iph->ihl * 4);
    qp->dev = skb->dev;
    init_timer(&qp->timer);
    qp->timer.data = (unsigned long)qp;
    qp->timer.function = frag_queue_expire;
    frag_queue** head = &frag_queue_hash[frag_hashfn(iph->id, iph->saddr, iph->daddr, iph->protocol)];
    qp->next = *head;
    if (qp->next)
        qp->next->pprev = &qp->next;
    *head = qp;
    qp->pprev = head;
    return qp;
}

frag_queue* frag_queue_find(const iphdr* iph)
{
    for (frag_queue* qp = frag_queue_hash[frag_hashfn(iph->id, iph->saddr, iph->daddr, iph->protocol)]; qp;
         qp = qp->next) {
        const iphdr* h = saved_hdr(qp);
        if (h->id == iph->id && h->saddr == iph->saddr && h->daddr == iph->daddr && h->protocol == iph->protocol)
            return qp;
    }
    return nullptr;
}

bool frag_queue_complete(const frag_queue* qp)
{
    if (!qp->len)
        return false;
    int end = 0;
    for (const frag_record* fp = qp->fragments; fp; fp = fp->next) {
        if (fp->offset > end)
            return false;
        end = fp->end;
    }
    return true;
}

sk_buff* queue_glue(frag_queue* qp)
{
    const iphdr* h = saved_hdr(qp);
    int len = qp->ihlen + qp->len;
    if (len > IP_MAX_DATAGRAM) {
        if (net_ratelimit()) {
            const u8* a = (const u8*)&h->saddr;
            printk("<6>Oversized IP packet from %d.%d.%d.%d.\n", a[0], a[1], a[2], a[3]);
        }
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
        return nullptr;
    }
    sk_buff* skb = alloc_skb((unsigned)len + 16, ALLOC_ATOMIC);
    if (!skb && glue_spare) {
        skb = glue_spare;
        glue_spare = nullptr;
        glue_spare_due = true;
    }
    if (!skb) {
        printk("<3>IP: queue_glue: no memory for gluing queue %p\n", (void*)qp);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
        return nullptr;
    }
    skb_reserve(skb, 16);
    unsigned char* ptr = skb_put(skb, (unsigned)len);
    skb->link_hdr = skb->network_hdr = ptr;
    memcpy(ptr, qp->iph, qp->ihlen);
    int count = qp->ihlen;
    for (frag_record* fp = qp->fragments; fp; fp = fp->next) {
        if (fp->len <= 0 || qp->ihlen + fp->offset + fp->len > len) {
            printk("<3>Invalid fragment list: Fragment over size.\n");
            kfree_skb(skb);
            MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
            return nullptr;
        }
        memcpy(ptr + qp->ihlen + fp->offset, fp->ptr, (unsigned long)fp->len);
        count += fp->len;
    }
    sk_buff* first = qp->fragments->skb;
    skb->dst = first->dst;
    if (skb->dst)
        dst_get(skb->dst);
    skb->dev = first->dev;
    skb->pkt_class = first->pkt_class;
    skb->protocol = first->protocol;
    // The options parsed on arrival of the first fragment, whose header
    // heads the datagram.
    memcpy(skb->cb, first->cb, sizeof(skb->cb));
    iphdr* iph = (iphdr*)ptr;
    iph->frag_off = 0;
    iph->tot_len = ip_net16((u16)count);
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmOKs);
    return skb;
}

} // namespace

extern "C" {

int frag_high_thresh = 256 * 1024;
int frag_low_thresh = 192 * 1024;
int frag_time = 30 * HZ;
int frag_mem;

void ipfrag_init(void)
{
    glue_spare_due = !glue_spare;
    glue_spare_make(ALLOC_KERNEL);
}

void ip_evictor(void)
{
    for (;;) {
        bool progress = false;
        for (int i = 0; i < FRAG_HASH; i++) {
            if (frag_mem <= frag_low_thresh)
                return;
            frag_queue* qp = frag_queue_hash[i];
            if (!qp)
                continue;
            while (qp->next)
                qp = qp->next;
            frag_queue_free(qp);
            progress = true;
        }
        if (!progress)
            panic("ip_evictor: memcount");
    }
}

sk_buff* ip_defrag(sk_buff* skb)
{
    MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmReqds);
    if (frag_mem > frag_high_thresh)
        ip_evictor();

    iphdr* iph = ip_hdr(skb);
    frag_queue* qp = frag_queue_find(iph);
    if (qp)
        del_timer(&qp->timer);

    u16 flags = ip_net16(iph->frag_off);
    int offset = (flags & IP_OFFSET) * 8;
    bool more = flags & IP_MF;
    int ihl = iph->ihl * 4;
    int tot_len = ip_net16(iph->tot_len);

    if (qp) {
        if (offset == 0) {
            if (!more) {
                // A whole copy of the datagram arrived.
                frag_queue_free(qp);
                return skb;
            }
            frag_save_header(qp, skb, ihl);
        }
    } else {
        if (offset == 0 && !more)
            return skb;
        qp = frag_queue_create(skb, iph);
        if (!qp) {
            kfree_skb(skb);
            MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
            return nullptr;
        }
        glue_spare_make(ALLOC_ATOMIC);
    }

    if (tot_len + offset > IP_MAX_DATAGRAM) {
        if (net_ratelimit()) {
            const u8* a = (const u8*)&iph->saddr;
            printk("<6>Oversized packet received from %d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
        }
        kfree_skb(skb);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
        frag_timer_arm(qp);
        return nullptr;
    }

    int end = offset + tot_len - ihl;
    if (!more)
        qp->len = end;

    frag_record* next = qp->fragments;
    frag_record* prev = nullptr;
    while (next && next->offset < offset) {
        prev = next;
        next = next->next;
    }

    unsigned char* ptr = skb->network_hdr + ihl;
    // The bytes already held win over the start of the new fragment.
    if (prev && offset < prev->end) {
        int i = prev->end - offset;
        offset += i;
        ptr += i;
    }

    // The new fragment wins over the starts of those it overlaps.
    while (next && next->offset < end) {
        int i = end - next->offset;
        if (i < next->len) {
            next->len -= i;
            next->offset += i;
            next->ptr += i;
            break;
        }
        frag_record* gone = next;
        next = next->next;
        if (gone->prev)
            gone->prev->next = next;
        else
            qp->fragments = next;
        if (next)
            next->prev = gone->prev;
        frag_kfree_skb(gone->skb);
        frag_kfree(gone, sizeof(*gone));
    }

    // Nothing left of it (inside a held fragment, or empty from the start).
    if (end <= offset) {
        kfree_skb(skb);
        if (frag_queue_complete(qp)) {
            sk_buff* whole = queue_glue(qp);
            frag_queue_free(qp);
            return whole;
        }
        frag_timer_arm(qp);
        return nullptr;
    }

    auto* fp = (frag_record*)frag_kmalloc(sizeof(frag_record));
    if (!fp) {
        printk("<3>IP: frag_create: no memory left !\n");
        kfree_skb(skb);
        MIB_BH_INC(ip_statistics, IP_MIB_WORDS, IpReasmFails);
        frag_timer_arm(qp);
        return nullptr;
    }
    fp->offset = offset;
    fp->end = end;
    fp->len = end - offset;
    fp->skb = skb;
    fp->ptr = ptr;
    frag_charge((int)skb->truesize);
    fp->prev = prev;
    fp->next = next;
    if (prev)
        prev->next = fp;
    else
        qp->fragments = fp;
    if (next)
        next->prev = fp;

    if (frag_queue_complete(qp)) {
        sk_buff* whole = queue_glue(qp);
        frag_queue_free(qp);
        return whole;
    }
    frag_timer_arm(qp);
    return nullptr;
}

} // extern "C"
