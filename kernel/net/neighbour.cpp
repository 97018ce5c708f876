// Neighbour tables: entries with their reachability state machine and
// timers, resolution queues, cached link headers, proxy entries and their
// delay queue, and the periodic and forced collection.
#include <abi/errno.h>
#include <tamro/dst.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/neighbour.h>
#include <tamro/slab.h>
#include <tamro/string.h>

extern "C" {

// Resolves link addresses for outgoing buffers and ages what it has learnt. A sender that finds no
// usable address has its buffer queued by __neigh_event_send, the entry's timer repeats the
// solicitation, and neigh_update stores the reported address and sends the queue on its way.
// Timer, send and ageing events look up their next state in one transition table, while
// neigh_update and neigh_ifdown set states directly. An entry's output pointer, and those of its
// cached headers, switch between a checking and a fast method as confirmation comes and goes.
// References are held by the hash table, by a pending timer and by callers, and an entry must be
// marked dead before its last one goes.
neigh_table* neigh_table_list;
int neigh_entries_total;

// Every move of an entry's state outside neigh_update (which takes the
// state a protocol reports): output wanted, its timer, its ageing.
const neigh_transition neigh_transitions[] = {
    {NUD_NONE, NEV_SEND, NA_START, NUD_INCOMPLETE},
    {NUD_FAILED, NEV_SEND, NA_START, NUD_INCOMPLETE},
    {NUD_NONE, NEV_SEND_NOSOLICIT, NA_DROP, NUD_FAILED},
    {NUD_FAILED, NEV_SEND_NOSOLICIT, NA_DROP, NUD_FAILED},
    {NUD_INCOMPLETE, NEV_SEND, NA_QUEUE, NUD_INCOMPLETE},
    {NUD_INCOMPLETE, NEV_SEND_NOSOLICIT, NA_QUEUE, NUD_INCOMPLETE},
    {NUD_STALE, NEV_SEND, NA_ARM_DELAY, NUD_DELAY},
    {NUD_STALE, NEV_SEND_NOSOLICIT, NA_ARM_DELAY, NUD_DELAY},
    // INCOMPLETE holds no usable address: a confirmation time means nothing
    {NUD_INCOMPLETE, NEV_TIMER_FRESH, NA_SOLICIT, NUD_INCOMPLETE},
    {NUD_INCOMPLETE, NEV_TIMER, NA_SOLICIT, NUD_INCOMPLETE},
    {NUD_INCOMPLETE, NEV_TIMER_EXHAUSTED, NA_FAIL, NUD_FAILED},
    {NUD_DELAY, NEV_TIMER_FRESH, NA_FAST, NUD_REACHABLE},
    {NUD_DELAY, NEV_TIMER, NA_FIRST_PROBE, NUD_PROBE},
    {NUD_DELAY, NEV_TIMER_EXHAUSTED, NA_FIRST_PROBE, NUD_PROBE},
    {NUD_PROBE, NEV_TIMER_FRESH, NA_FAST, NUD_REACHABLE},
    {NUD_PROBE, NEV_TIMER, NA_SOLICIT, NUD_PROBE},
    {NUD_PROBE, NEV_TIMER_EXHAUSTED, NA_FAIL, NUD_FAILED},
    {NUD_NONE, NEV_TIMER, NA_TIMER_BUG, NUD_NONE},
    {NUD_REACHABLE, NEV_TIMER, NA_TIMER_BUG, NUD_REACHABLE},
    {NUD_STALE, NEV_TIMER, NA_TIMER_BUG, NUD_STALE},
    {NUD_FAILED, NEV_TIMER, NA_TIMER_BUG, NUD_FAILED},
    {NUD_NOARP, NEV_TIMER, NA_TIMER_BUG, NUD_NOARP},
    {NUD_PERMANENT, NEV_TIMER, NA_TIMER_BUG, NUD_PERMANENT},
    {NUD_REACHABLE, NEV_AGED, NA_SLOW, NUD_STALE},
};
const unsigned neigh_transition_count = sizeof(neigh_transitions) / sizeof(neigh_transitions[0]);

// Scans for an exact state and event pair; a pair with no row yields NA_NONE and the same state,
// so callers can treat the result as "carry on". That is how a send on a REACHABLE, DELAY or PROBE
// entry passes straight through.
neigh_transition neigh_next(u8 state, neigh_event ev)
{
    // A timer firing outside the timer states is one fault whatever the clock says.
    neigh_event key = (ev == NEV_TIMER_FRESH || ev == NEV_TIMER_EXHAUSTED) && !(state & NUD_IN_TIMER) ? NEV_TIMER : ev;
    for (unsigned i = 0; i < neigh_transition_count; i++)
        if (neigh_transitions[i].state == state && neigh_transitions[i].event == key)
            return neigh_transitions[i];
    return {state, ev, NA_NONE, state};
}

// Stands in as the output method wherever no entry may transmit: new entries, entries cut off by
// neigh_ifdown and cached headers that outlive their entry. It consumes the buffer as a real
// output method would, so callers must not free it again.
int neigh_blackhole(sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

// Spreads the time over half to one and a half times the base, so that entries do not expire in
// step. A base of 30000 gives 15000 to 44999; the zero test also keeps the modulo from dividing by
// zero.
unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? (net_random() % base) + (base >> 1) : 0;
}

} // extern "C"

namespace {

bool confirmed_recently(const neighbour* n, unsigned long now)
{
    // The unsigned sum and time_reached keep the comparison right when the tick counter wraps.
    return !time_reached(now, n->confirmed + (unsigned long)n->parms->reachable_time);
}

// The budget for a PROBE round, which counts from 0. A first resolution starts its count at
// max_ucast_solicit instead, so it gets just the application and multicast share.
int max_probes(const neighbour* n)
{
    return n->parms->max_ucast_solicit + n->parms->max_app_solicit + n->parms->max_mcast_solicit;
}

// Cached headers carry their own output pointer and can be used without going through the entry,
// so they must be switched along with it or traffic would bypass the state checks.
void neigh_use_slow_output(neighbour* n)
{
    n->output = n->ops->output;
    for (header_cache* hh = n->hdr_cache; hh; hh = hh->next)
        hh->output = n->ops->output;
}

void neigh_use_fast_output(neighbour* n)
{
    n->output = n->ops->connected_output;
    for (header_cache* hh = n->hdr_cache; hh; hh = hh->next)
        hh->output = n->ops->hh_output;
}

void neigh_release_timer_ref(neighbour* n)
{
    neigh_put(n);
}

// Cancels a pending timer and drops the reference it held. When del_timer finds nothing pending
// the reference is left alone, because a handler already running gives it up itself. The caller
// needs its own reference, or the entry could go away here.
bool neigh_stop_timer(neighbour* n)
{
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_put(n);
        return true;
    }
    return false;
}

// Takes no reference: the caller must already hold one on the timer's behalf, and the timer must
// not be pending.
void neigh_arm(neighbour* n, unsigned long when)
{
    n->timer.expires = when;
    add_timer(&n->timer);
}

// Unlinks entries that nobody but the table holds, sparing permanent ones and recently used
// unresolved ones. Returns whether anything was removed, which neigh_new_entry uses to decide if
// it may go on.
bool neigh_gc_now(neigh_table* tbl)
{
    bool shrunk = false;
    for (int i = 0; i <= NEIGH_HASHMASK; i++) {
        local_bh_disable();
        for (neighbour** np = &tbl->hash_buckets[i]; *np;) {
            neighbour* n = *np;
            // A count of 1 is the table's own reference; a pending timer or a user would make it
            // higher.
            if (n->refcnt == 1 && !(n->nud_state & NUD_PERMANENT) &&
                (n->nud_state != NUD_INCOMPLETE ||
                 (long)(jiffies - n->used) > n->parms->retrans_time)) {
                *np = n->next;
                // Must be set before the put, since neigh_destroy refuses an entry that is not
                // dead.
                n->dead = 1;
                shrunk = true;
                neigh_put(n);
                continue;
            }
            np = &n->next;
        }
        local_bh_enable();
    }
    tbl->last_forced_gc = jiffies;
    return shrunk;
}

neighbour* neigh_new_entry(neigh_table* tbl)
{
    unsigned long now = jiffies;
    // Above gc_thresh3 a collection is forced each time; between gc_thresh2 and gc_thresh3 it runs
    // at most once in 500 ticks, so a moderately full table is not scanned for every new entry.
    if (tbl->entries > tbl->gc_thresh3 ||
        (tbl->entries > tbl->gc_thresh2 && (long)(now - tbl->last_forced_gc) > 500)) {
        // Allocation is refused just when the scan freed nothing and the table is still over the
        // hard limit.
        if (!neigh_gc_now(tbl) && tbl->entries > tbl->gc_thresh3)
            return nullptr;
    }
    auto* n = (neighbour*)kmem_cache_alloc(tbl->entry_cache, ALLOC_ATOMIC);
    if (!n)
        return nullptr;
    // The size comes from the table, not from sizeof, because a table sets how large its entries
    // are.
    memset(n, 0, (size_t)tbl->entry_size);
    skb_queue_head_init(&n->unres_queue);
    n->output = neigh_blackhole;
    n->parms = &tbl->parms;
    init_timer(&n->timer);
    n->timer.function = neigh_timer_handler;
    n->timer.data = (unsigned long)n;
    n->used = n->updated = now;
    n->nud_state = NUD_NONE;
    // Starts out dead because it is not linked yet: a constructor failure or a lost race in
    // neigh_create can then drop it without tripping the check in neigh_destroy.
    n->dead = 1;
    n->refcnt = 1;
    n->tbl = tbl;
    tbl->entries++;
    tbl->allocs++;
    neigh_entries_total++;
    return n;
}

// Enters FAILED and hands the waiting buffers to the protocol's error report. The state is tested
// again for each buffer because a report may lead back into this entry and start a new resolution;
// whatever is left then is purged.
void neigh_fail(neighbour* n)
{
    n->nud_state = NUD_FAILED;
    n->tbl->res_failed++;
    while (n->nud_state == NUD_FAILED) {
        sk_buff* skb = skb_dequeue(&n->unres_queue);
        if (!skb)
            break;
        n->ops->error_report(n, skb);
    }
    skb_queue_purge(&n->unres_queue);
}

// Runs an entry's timer event through the table.
void neigh_timer_step(neighbour* n)
{
    unsigned long now = jiffies;
    // Fresh confirmation wins over an exhausted probe count, so an entry confirmed after its last
    // probe becomes reachable instead of failing.
    neigh_event ev = (n->nud_state & NUD_VALID) && confirmed_recently(n, now) ? NEV_TIMER_FRESH
                     : n->probes >= max_probes(n)                              ? NEV_TIMER_EXHAUSTED
                                                                               : NEV_TIMER;
    neigh_transition t = neigh_next(n->nud_state, ev);
    n->nud_state = t.next;
    switch (t.action) {
    case NA_TIMER_BUG:
        printk("neigh: timer & !nud_in_timer\n");
        break;
    case NA_FAST:
        neigh_use_fast_output(n);
        break;
    case NA_FIRST_PROBE:
        // The count may still hold the value of an earlier resolution, which is why DELAY moves to
        // PROBE even on an exhausted event. With limits of 3, 0 and 3, six probes follow from
        // here.
        n->probes = 0;
        if (n->probes >= max_probes(n)) {
            neigh_fail(n); // no probe is allowed at all
            break;
        }
        [[fallthrough]];
    case NA_SOLICIT:
        // Armed before soliciting, so that if the solicitation leads to neigh_update,
        // neigh_stop_timer finds a timer to cancel.
        neigh_arm(n, now + (unsigned long)n->parms->retrans_time);
        n->ops->solicit(n, skb_peek(&n->unres_queue));
        n->probes++;
        return; // the timer keeps its reference
    case NA_FAIL:
        neigh_fail(n);
        break;
    default:
        break;
    }
    // The cases that break out leave no timer running, so the reference taken when it was armed is
    // returned here.
    neigh_release_timer_ref(n);
}

} // namespace

extern "C" {

// Returns the entry with a reference the caller must put, or null. The reference is taken while
// soft interrupts are still off, so that a timer scan cannot unlink and free the entry between
// finding and holding it.
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev)
{
    u32 h = tbl->hash(pkey, dev);
    local_bh_disable();
    neighbour* n = tbl->hash_buckets[h];
    for (; n; n = n->next)
        if (n->dev == dev && memcmp(n->key, pkey, (size_t)tbl->key_len) == 0)
            break;
    if (n)
        neigh_get(n);
    local_bh_enable();
    return n;
}

// Builds the entry completely before linking it, so lookups never see a half-made one. Returns it
// with a reference for the caller, or null if allocation, the constructor or the init hook fails.
neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev)
{
    neighbour* n = neigh_new_entry(tbl);
    if (!n)
        return nullptr;
    memcpy(n->key, pkey, (size_t)tbl->key_len);
    n->dev = dev;
    netdev_get(dev);
    if ((tbl->constructor && tbl->constructor(n) < 0) ||
        (n->parms->neigh_init_hook && n->parms->neigh_init_hook(n) < 0)) {
        neigh_put(n);
        return nullptr;
    }
    // Backdates the confirmation by twice the base, beyond the longest random reachable time of
    // about one and a half times it, so a new entry never looks confirmed.
    n->confirmed = jiffies - ((unsigned long)n->parms->base_reachable_time << 1);
    u32 h = tbl->hash(pkey, dev);
    local_bh_disable();
    // Another caller may have added the same key while this entry was being constructed. The
    // linked one wins and the new one is dropped, which keeps keys unique per device.
    for (neighbour* n1 = tbl->hash_buckets[h]; n1; n1 = n1->next) {
        if (n1->dev == dev && memcmp(n1->key, pkey, (size_t)tbl->key_len) == 0) {
            neigh_get(n1);
            local_bh_enable();
            neigh_put(n);
            return n1;
        }
    }
    n->next = tbl->hash_buckets[h];
    tbl->hash_buckets[h] = n;
    n->dead = 0;
    // The initial reference now belongs to the table; this second one is the caller's.
    neigh_get(n);
    local_bh_enable();
    return n;
}

// Frees an entry after its last reference is gone. One still marked alive is reported and kept,
// since the hash chain may still point to it.
void neigh_destroy(neighbour* n)
{
    if (!n->dead) {
        printk("Destroying alive neighbour %p from %08lx\n", (void*)n,
               (unsigned long)__builtin_return_address(0));
        return;
    }
    // A pending timer holds a reference, so none should be found once the count has run out.
    if (del_timer(&n->timer))
        printk("Impossible event.\n");
    while (header_cache* hh = n->hdr_cache) {
        n->hdr_cache = hh->next;
        hh->next = nullptr;
        local_bh_disable();
        // Routes may keep this header after the entry is gone, so it is turned into a sink before
        // the entry's reference to it is dropped; the last holder frees it.
        hh->output = neigh_blackhole;
        local_bh_enable();
        bool last;
        {
            irq_guard g;
            last = --hh->refcnt == 0;
        }
        if (last)
            kfree(hh);
    }
    if (n->ops && n->ops->destructor)
        n->ops->destructor(n);
    skb_queue_purge(&n->unres_queue);
    if (n->dev)
        netdev_release(n->dev);
    neigh_table* tbl = n->tbl;
    tbl->entries--;
    neigh_entries_total--;
    kmem_cache_free(tbl->entry_cache, n);
}

// Decides whether a buffer may go out now. Returns 0 when the caller can send with the address at
// hand, and 1 when it must not because resolution is under way or impossible.
int __neigh_event_send(neighbour* n, sk_buff* skb)
{
    local_bh_disable();
    neigh_parms* p = n->parms;
    // Unicast probes do not count here: without multicast or application probes an entry that has
    // no address cannot be resolved, so it fails at once.
    neigh_event ev = p->max_mcast_solicit + p->max_app_solicit ? NEV_SEND : NEV_SEND_NOSOLICIT;
    neigh_transition t = neigh_next(n->nud_state, ev);
    int ret = 0;
    switch (t.action) {
    case NA_DROP:
        n->nud_state = t.next;
        if (skb)
            kfree_skb(skb);
        ret = 1;
        break;
    case NA_START:
        n->nud_state = t.next;
        // Skips the unicast share of the budget. With limits of 3 unicast, 0 application and 3
        // multicast the count starts at 3, and three solicitations go out before it reaches 6 and
        // the timer fails the entry.
        n->probes = p->max_ucast_solicit;
        neigh_get(n);
        neigh_arm(n, jiffies + (unsigned long)p->retrans_time);
        local_bh_enable();
        n->ops->solicit(n, skb);
        local_bh_disable();
        n->probes++;
        [[fallthrough]];
    case NA_QUEUE:
        if (n->nud_state == NUD_INCOMPLETE && skb) {
            // New buffers go in at the head, so the tail is the oldest one and makes room when the
            // queue is full.
            if (skb_queue_len(&n->unres_queue) >= (u32)p->unres_qlen) {
                sk_buff* old = n->unres_queue.prev;
                skb_unlink(old);
                kfree_skb(old);
            }
            skb_queue_head(&n->unres_queue, skb);
        }
        ret = 1;
        break;
    // Sending goes on with the old address while the timer gives upper layers time to confirm it;
    // probing starts only if they do not.
    case NA_ARM_DELAY:
        neigh_get(n);
        n->nud_state = t.next;
        neigh_arm(n, jiffies + (unsigned long)p->delay_first_probe_time);
        break;
    default:
        break;
    }
    local_bh_enable();
    return ret;
}

void neigh_timer_handler(unsigned long arg)
{
    neigh_timer_step((neighbour*)arg);
}

} // extern "C"

namespace {

// Brings the state in line with the clock, since ageing is otherwise noticed just by the timers.
// An expired REACHABLE entry becomes STALE, and a valid one confirmed in the meantime becomes
// REACHABLE and loses its timer.
void neigh_refresh_state(neighbour* n)
{
    u8 st = n->nud_state;
    if (st & (NUD_NOARP | NUD_PERMANENT))
        return;
    unsigned long now = jiffies;
    if (st & NUD_REACHABLE) {
        if (!confirmed_recently(n, now)) {
            n->nud_state = NUD_STALE;
            neigh_use_slow_output(n);
        }
        return;
    }
    if ((st & NUD_VALID) && confirmed_recently(n, now)) {
        neigh_stop_timer(n);
        n->nud_state = NUD_REACHABLE;
        neigh_use_fast_output(n);
    }
}

} // namespace

extern "C" {

// Applies a reported address and state. Returns 0 when accepted, -1 when the entry is fixed or the
// address differs without override, and -EINVAL when there is no address to use. The caller must
// hold a reference, as stopping the timer drops one.
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, int override, int arp)
{
    net_device* dev = n->dev;
    u8 old = n->nud_state;
    if (arp && (old & (NUD_NOARP | NUD_PERMANENT)))
        return -1;
    local_bh_disable();
    if (!(new_state & NUD_VALID)) {
        neigh_stop_timer(n);
        if (old & NUD_CONNECTED)
            neigh_use_slow_output(n);
        n->nud_state = new_state;
        local_bh_enable();
        return 0;
    }
    // From here on lladdr equal to n->ha, as a pointer, means the address is unchanged; the tests
    // further down rely on that rather than comparing bytes again.
    if (dev->hw_addr_len == 0) {
        lladdr = n->ha;
    } else if (!lladdr) {
        if (!(old & NUD_VALID)) {
            local_bh_enable();
            return -EINVAL;
        }
        lladdr = n->ha;
    } else if (old & NUD_VALID) {
        if (memcmp(lladdr, n->ha, dev->hw_addr_len) == 0)
            lladdr = n->ha;
        else if (!override) {
            local_bh_enable();
            return -1;
        }
    }
    // Must come before old is read again, or the comparison below would use a REACHABLE state that
    // has already expired.
    neigh_refresh_state(n);
    old = n->nud_state;
    if (new_state & NUD_CONNECTED)
        n->confirmed = jiffies;
    n->updated = jiffies;
    // A STALE report with the same address does not demote a connected entry: it brings no
    // evidence against it. The confirmation time above has been renewed by then if the report was
    // a connected one.
    if ((old & NUD_VALID) && lladdr == n->ha &&
        (new_state == old || (new_state == NUD_STALE && (old & NUD_CONNECTED)))) {
        local_bh_enable();
        return 0;
    }
    neigh_stop_timer(n);
    n->nud_state = new_state;
    if (lladdr != n->ha) {
        memcpy(n->ha, lladdr, dev->hw_addr_len);
        // Cached headers hold a copy of the address and would keep sending to the old one.
        for (header_cache* hh = n->hdr_cache; hh; hh = hh->next)
            if (dev->update_cached_header)
                dev->update_cached_header(hh, dev, n->ha);
        // A new address is unconfirmed, unless this very report confirms it.
        if (!(new_state & NUD_CONNECTED))
            n->confirmed = jiffies - ((unsigned long)n->parms->base_reachable_time << 1);
    }
    if (new_state == old) {
        local_bh_enable();
        return 0;
    }
    if (new_state & NUD_CONNECTED)
        neigh_use_fast_output(n);
    else
        neigh_use_slow_output(n);
    if (!(old & NUD_VALID)) {
        sk_buff* skb;
        // Soft interrupts are allowed during output, so the state is tested again before each
        // buffer in case the entry lost its address meanwhile.
        while ((n->nud_state & NUD_VALID) && (skb = skb_dequeue(&n->unres_queue))) {
            // The buffer's route may point to a different entry than the one it was queued on, and
            // that entry's output method is the one to use.
            neighbour* via = skb->dst && skb->dst->neighbour ? skb->dst->neighbour : n;
            local_bh_enable();
            via->output(skb);
            local_bh_disable();
        }
        skb_queue_purge(&n->unres_queue);
    }
    local_bh_enable();
    return 0;
}

// Records the sender of a solicitation as STALE, since hearing from it does not prove it can be
// reached. An unknown sender is added only if it gave an address or the device uses none. The
// caller must put the result, which may be null.
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, net_device* dev)
{
    neighbour* n = neigh_lookup(tbl, saddr, dev);
    if (!n && (lladdr || !dev->hw_addr_len))
        n = neigh_create(tbl, saddr, dev);
    if (n)
        neigh_update(n, lladdr, NUD_STALE, 1, 1);
    return n;
}

void neigh_periodic_timer(unsigned long arg)
{
    auto* tbl = (neigh_table*)arg;
    unsigned long now = jiffies;
    if ((long)(now - tbl->last_reach_rand) > 30000) {
        tbl->last_reach_rand = now;
        for (neigh_parms* p = &tbl->parms; p; p = p->next)
            p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
    }
    for (int i = 0; i <= NEIGH_HASHMASK; i++) {
        for (neighbour** np = &tbl->hash_buckets[i]; *np;) {
            neighbour* n = *np;
            u8 st = n->nud_state;
            // Entries with a running timer are left to it, and permanent ones do not age.
            if (st & (NUD_PERMANENT | NUD_IN_TIMER)) {
                np = &n->next;
                continue;
            }
            // Counts a confirmation as use, so an entry confirmed after its last use is not
            // collected too early.
            if (time_reached(n->confirmed, n->used + 1))
                n->used = n->confirmed;
            if (n->refcnt == 1 &&
                (st == NUD_FAILED || (long)(now - n->used) > n->parms->stale_gc_time)) {
                *np = n->next;
                n->dead = 1;
                neigh_put(n);
                continue;
            }
            if (!confirmed_recently(n, now)) {
                // Of the states that get this far, only REACHABLE has an ageing row; the others
                // come back as NA_NONE and stay as they are.
                neigh_transition t = neigh_next(st, NEV_AGED);
                if (t.action == NA_SLOW) {
                    n->nud_state = t.next;
                    neigh_use_slow_output(n);
                }
            }
            np = &n->next;
        }
    }
    tbl->gc_timer.expires = now + (unsigned long)tbl->gc_interval;
    add_timer(&tbl->gc_timer);
}

// ---- output methods ----

} // extern "C"

namespace {

// Builds the link header to the entry's address (entered with the soft
// interrupts held off, which it allows again) and queues the frame.
int neigh_send_to_ha(neighbour* n, sk_buff* skb)
{
    net_device* dev = n->dev;
    // Soft interrupts stay off while n->ha is read, because neigh_update rewrites it under the
    // same protection and a mixed address could otherwise go out.
    int err = dev->build_header(skb, dev, net_ntohs(skb->protocol), n->ha, nullptr, skb->len);
    local_bh_enable();
    if (err >= 0)
        return n->ops->queue_xmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

} // namespace

extern "C" {


// The entry's cached header of the protocol (made and filled by the device
// when there is none; a refusal leaves the route without one) goes on the
// route too.
void neigh_attach_hdr_cache(neighbour* n, dst_entry* dst, u16 proto)
{
    header_cache* hh = n->hdr_cache;
    for (; hh; hh = hh->next)
        if (hh->type == proto)
            break;
    if (!hh) {
        hh = (header_cache*)kmalloc(sizeof(header_cache), ALLOC_ATOMIC);
        if (!hh)
            return;
        memset(hh, 0, sizeof(*hh));
        hh->type = proto;
        if (n->dev->cache_header(n, hh)) {
            kfree(hh);
            return;
        }
        // This reference is the entry's, dropped in neigh_destroy; the one added below is the
        // route's, so a new header leaves here with a count of 2.
        hh->refcnt = 1;
        hh->next = n->hdr_cache;
        n->hdr_cache = hh;
        // Starts with the method that fits the present state; later changes go through the two
        // output switches.
        hh->output = (n->nud_state & NUD_CONNECTED) ? n->ops->hh_output : n->ops->output;
    }
    irq_guard g;
    hh->refcnt++;
    dst->hh = hh;
}
// The checking output method: starts or joins resolution if needed and otherwise sends. A held or
// dropped buffer returns 0, so callers cannot tell it from a sent one.
int neigh_resolve_output(sk_buff* skb)
{
    dst_entry* dst = skb->dst;
    neighbour* n = dst ? dst->neighbour : nullptr;
    if (!n) {
        printk("neigh_resolve_output: dst=%p neigh=%p\n", (void*)dst, (void*)n);
        kfree_skb(skb);
        return -EINVAL;
    }
    // Strips any link header in front of the network header. A buffer that waited in the queue
    // passes through an output method again and must not get two.
    skb_pull(skb, (unsigned)(skb->network_hdr - skb->data));
    if (neigh_output_check(n, skb))
        return 0;
    net_device* dev = n->dev;
    local_bh_disable();
    if (dev->cache_header && !dst->hh)
        neigh_attach_hdr_cache(n, dst, dst->ops ? dst->ops->protocol : skb->protocol);
    return neigh_send_to_ha(n, skb);
}

// The fast method, installed while the entry is connected. It skips the state check and expects
// the route and its neighbour to be set.
int neigh_connected_output(sk_buff* skb)
{
    neighbour* n = skb->dst->neighbour;
    skb_pull(skb, (unsigned)(skb->network_hdr - skb->data));
    local_bh_disable();
    return neigh_send_to_ha(n, skb);
}

int neigh_compat_output(sk_buff* skb)
{
    net_device* dev = skb->dev;
    skb_pull(skb, (unsigned)(skb->network_hdr - skb->data));
    // No destination address is known here, so a failed build gives the device a chance to
    // complete the header; a nonzero answer means the buffer is not to be sent from here.
    if (dev->build_header &&
        dev->build_header(skb, dev, net_ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
        dev->complete_header(skb))
        return 0;
    return dev_queue_xmit(skb);
}

// ---- proxies ----

} // extern "C"

namespace {

// Folds the last four key bytes, so keys must be at least four long. A loaded word of 0x0a000001
// becomes 0x0a000a01, then 0x0a0a0a0b, then 0x0aaaaaab before the mask.
u32 pneigh_hash(const void* pkey, int key_len)
{
    u32 h;
    memcpy(&h, (const u8*)pkey + key_len - 4, 4);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= h >> 4;
    return h & PNEIGH_HASHMASK;
}

void pneigh_ifdown(neigh_table* tbl, net_device* dev)
{
    for (int h = 0; h <= PNEIGH_HASHMASK; h++) {
        for (proxy_neigh** np = &tbl->proxy_buckets[h]; *np;) {
            proxy_neigh* n = *np;
            if (!dev || n->dev == dev) {
                *np = n->next;
                if (tbl->proxy_destructor)
                    tbl->proxy_destructor(n);
                kfree(n);
                continue;
            }
            np = &n->next;
        }
    }
}

// Replays the buffers that are due and rearms for the nearest of the rest. At tick 1000, with
// stamps 990, 1005 and 1020, the first is handled and the timer is set 5 ticks ahead.
void neigh_proxy_process(unsigned long arg)
{
    auto* tbl = (neigh_table*)arg;
    long sched_next = 0;
    unsigned long now = jiffies;
    sk_buff* skb = tbl->proxy_queue.next;
    while (skb != (sk_buff*)&tbl->proxy_queue) {
        sk_buff* back = skb;
        // Advance first, because the buffer may be unlinked and freed below.
        skb = skb->next;
        long tdif = (long)(back->stamp[1] - now);
        if (tdif <= 0) {
            skb_unlink(back);
            if (tbl->proxy_redo)
                tbl->proxy_redo(back);
            else
                kfree_skb(back);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
    }
    del_timer(&tbl->proxy_timer);
    if (sched_next) {
        tbl->proxy_timer.expires = jiffies + (unsigned long)sched_next;
        add_timer(&tbl->proxy_timer);
    }
}

} // namespace

extern "C" {

proxy_neigh* pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, int creat)
{
    int key_len = tbl->key_len;
    u32 h = pneigh_hash(pkey, key_len);
    local_bh_disable();
    for (proxy_neigh* n = tbl->proxy_buckets[h]; n; n = n->next) {
        // An entry without a device answers for any device, whereas pneigh_delete wants an exact
        // match.
        if (memcmp(n->key, pkey, (size_t)key_len) == 0 && (n->dev == dev || !n->dev)) {
            local_bh_enable();
            return n;
        }
    }
    local_bh_enable();
    if (!creat)
        return nullptr;
    // ALLOC_KERNEL may sleep, so this happens outside the section with soft interrupts off.
    auto* n = (proxy_neigh*)kmalloc(sizeof(proxy_neigh) + (unsigned)key_len, ALLOC_KERNEL);
    if (!n)
        return nullptr;
    memcpy(n->key, pkey, (size_t)key_len);
    n->dev = dev;
    if (tbl->proxy_constructor && tbl->proxy_constructor(n)) {
        kfree(n);
        return nullptr;
    }
    local_bh_disable();
    n->next = tbl->proxy_buckets[h];
    tbl->proxy_buckets[h] = n;
    local_bh_enable();
    return n;
}

int pneigh_delete(neigh_table* tbl, const void* pkey, net_device* dev)
{
    int key_len = tbl->key_len;
    u32 h = pneigh_hash(pkey, key_len);
    for (proxy_neigh** np = &tbl->proxy_buckets[h]; *np; np = &(*np)->next) {
        proxy_neigh* n = *np;
        if (memcmp(n->key, pkey, (size_t)key_len) == 0 && n->dev == dev) {
            local_bh_disable();
            *np = n->next;
            local_bh_enable();
            if (tbl->proxy_destructor)
                tbl->proxy_destructor(n);
            kfree(n);
            return 0;
        }
    }
    return -ENOENT;
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb)
{
    unsigned long now = jiffies;
    // A random delay keeps several proxies from answering at once; a proxy_delay of 80 gives 0 to
    // 79 ticks.
    unsigned long sched = now + net_random() % (unsigned long)p->proxy_delay;
    if (skb_queue_len(&tbl->proxy_queue) > (u32)p->proxy_qlen) {
        kfree_skb(skb);
        return;
    }
    skb->stamp[0] = 0;
    // Keeps the buffer's own due time, before sched may be lowered to that of an earlier buffer.
    skb->stamp[1] = (u32)sched;
    local_bh_disable();
    // The one timer serves the whole queue, so it must keep the earlier of the two times.
    if (del_timer(&tbl->proxy_timer)) {
        if (time_reached(sched, tbl->proxy_timer.expires))
            sched = tbl->proxy_timer.expires;
    }
    dst_put(skb->dst);
    skb->dst = nullptr;
    skb_queue_tail(&tbl->proxy_queue, skb);
    tbl->proxy_timer.expires = sched;
    add_timer(&tbl->proxy_timer);
    local_bh_enable();
}

// Unlinks the entries of one device, or of all devices when dev is null. The proxy delay queue is
// emptied whichever device is given.
int neigh_ifdown(neigh_table* tbl, net_device* dev)
{
    local_bh_disable();
    for (int h = 0; h <= NEIGH_HASHMASK; h++) {
        for (neighbour** np = &tbl->hash_buckets[h]; *np;) {
            neighbour* n = *np;
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            *np = n->next;
            n->dead = 1;
            if (del_timer(&n->timer)) {
                irq_guard g;
                n->refcnt--; // the timer's; the table's is still held
            }
            // Someone still holds the entry, so it is disarmed rather than freed: its parameters
            // point back to the table's own, as the device's may be released, and it can no longer
            // transmit or queue. The last holder's put finishes it.
            if (n->refcnt != 1) {
                n->parms = &tbl->parms;
                skb_queue_purge(&n->unres_queue);
                n->output = neigh_blackhole;
                n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
            }
            neigh_put(n);
        }
    }
    skb_queue_purge(&tbl->proxy_queue);
    pneigh_ifdown(tbl, dev);
    del_timer(&tbl->proxy_timer);
    local_bh_enable();
    return 0;
}

// Gives a device its own copy of the table's defaults with a separately drawn reachable time. A
// nonzero answer from the device's hook cancels the allocation.
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl)
{
    auto* p = (neigh_parms*)kmalloc(sizeof(neigh_parms), ALLOC_KERNEL);
    if (!p)
        return nullptr;
    memcpy(p, &tbl->parms, sizeof(*p));
    p->tbl = tbl;
    p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
    if (dev && dev->neigh_hook && dev->neigh_hook(dev, p)) {
        kfree(p);
        return nullptr;
    }
    local_bh_disable();
    p->next = tbl->parms.next;
    tbl->parms.next = p;
    local_bh_enable();
    return p;
}

void neigh_parms_release(neigh_table* tbl, neigh_parms* parms)
{
    // The default set is embedded in the table and must not be freed.
    if (!parms || parms == &tbl->parms)
        return;
    for (neigh_parms** p = &tbl->parms.next; *p; p = &(*p)->next) {
        if (*p == parms) {
            local_bh_disable();
            *p = parms->next;
            local_bh_enable();
            kfree(parms);
            return;
        }
    }
    printk("neigh_parms_release: not found\n");
}

// The caller must have filled in the sizes, default parameters and callbacks beforehand, since the
// first timer and new parameter sets read them.
void neigh_table_init(neigh_table* tbl)
{
    unsigned long now = jiffies;
    tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)tbl->parms.base_reachable_time);
    // Rounds the object size up to a multiple of 16, so 100 becomes 112. A cache supplied by the
    // caller is kept.
    if (!tbl->entry_cache)
        tbl->entry_cache = kmem_cache_create(tbl->id, ((unsigned long)tbl->entry_size + 15) & ~15UL, 0,
                                             CACHE_HWALIGN, nullptr, nullptr);
    init_timer(&tbl->gc_timer);
    tbl->gc_timer.data = (unsigned long)tbl;
    tbl->gc_timer.function = neigh_periodic_timer;
    tbl->gc_timer.expires = now + (unsigned long)tbl->gc_interval + (unsigned long)tbl->parms.reachable_time;
    add_timer(&tbl->gc_timer);
    init_timer(&tbl->proxy_timer);
    tbl->proxy_timer.data = (unsigned long)tbl;
    tbl->proxy_timer.function = neigh_proxy_process;
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_forced_gc = now;
    // Lies in the future, which postpones the first redraw: with a reachable time of 30000 it
    // comes after more than 630000 ticks.
    tbl->last_reach_rand = now + 20UL * (unsigned long)tbl->parms.reachable_time;
    tbl->next = neigh_table_list;
    neigh_table_list = tbl;
}

int neigh_table_clear(neigh_table* tbl)
{
    // The timers go first, so that no periodic scan rearms itself while the table is taken apart.
    del_timer(&tbl->gc_timer);
    del_timer(&tbl->proxy_timer);
    skb_queue_purge(&tbl->proxy_queue);
    neigh_ifdown(tbl, nullptr);
    // Entries still counted here are held by someone outside the table; this is reported, but the
    // table is unlinked and 0 returned all the same.
    if (tbl->entries)
        printk("<2>neighbour leakage\n");
    for (neigh_table** tp = &neigh_table_list; *tp; tp = &(*tp)->next) {
        if (*tp == tbl) {
            *tp = tbl->next;
            break;
        }
    }
    return 0;
}

} // extern "C"
