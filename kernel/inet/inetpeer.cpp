// Long-lived peer records: an AVL tree keyed by remote address, and an
// unused list (oldest first) from which records go by age, sooner when the
// pool is fuller, or at once when the pool is full.
#include <tamro/bug.h>
#include <tamro/inetpeer.h>
#include <tamro/ip.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/netdevice.h>
#include <tamro/random.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/timer.h>

namespace {

kmem_cache* peer_cachep;
inet_peer* peer_unused_list;
// Holds the address of the last record's next link, or of the list head when the list is empty, so
// appending needs no special case.
inet_peer** peer_unused_tailp = &peer_unused_list;
kernel_timer peer_cleanup_timer;

// The links followed from the root to a record (its own link last) or to
// the empty link where it would go.
struct peer_path {
    inet_peer** link[PEER_MAXDEPTH];
    int depth = 0;
    void push(inet_peer** l)
    {
        // a tree of 2^32 keys is far shallower: a deeper path is a broken tree
        BUG_ON(depth >= PEER_MAXDEPTH);
        link[depth++] = l;
    }
};

inline bool empty(const inet_peer* p)
{
    return p == &peer_null_node;
}

inet_peer* lookup(u32 daddr, peer_path& path)
{
    path.push(&peer_root);
    for (inet_peer* u = peer_root; !empty(u);) {
        if (daddr == u->peer_daddr)
            return u;
        // Keys are compared as raw network-order numbers. The order means nothing outside the
        // tree, but insertion and search must share it.
        inet_peer** v = daddr < u->peer_daddr ? &u->peer_left : &u->peer_right;
        path.push(v);
        u = *v;
    }
    return nullptr;
}

inline int height(const inet_peer* p)
{
    return p->peer_height;
}

// Restores the balance and heights from the deepest link of the path up.
void peer_avl_rebalance(peer_path& path)
{
    while (path.depth > 0) {
        // Each link is the parent's pointer to the subtree, so a rotation can hang a new top there
        // without parent pointers. Every link left in the path must lead to a real record, as the
        // heights are written through it.
        inet_peer** nodep = path.link[--path.depth];
        inet_peer* node = *nodep;
        inet_peer* l = node->peer_left;
        inet_peer* r = node->peer_right;
        int lh = height(l), rh = height(r);
        if (lh > rh + 1) {
            inet_peer* ll = l->peer_left;
            inet_peer* lr = l->peer_right;
            // A single rotation lifts l. Inserting 30, 20, 10 gives node 30 a left height of 2 and
            // a right height of 0: 20 becomes the top with height 2, and 10 and 30 are its
            // children with height 1.
            if (height(lr) <= height(ll)) {
                node->peer_left = lr;
                node->peer_height = (u16)(height(lr) + 1);
                l->peer_right = node;
                l->peer_height = (u16)(node->peer_height + 1);
                *nodep = l;
            } else {
                // The inner grandchild is the taller one, so it becomes the top and its two
                // subtrees are shared out between l and node. After inserting 30, 10, 20, rh is 0:
                // 10 and 30 get height 1 and 20 gets height 2.
                node->peer_left = lr->peer_right;
                node->peer_height = (u16)(rh + 1);
                l->peer_right = lr->peer_left;
                l->peer_height = (u16)(rh + 1);
                lr->peer_left = l;
                lr->peer_right = node;
                lr->peer_height = (u16)(rh + 2);
                *nodep = lr;
            }
        } else if (rh > lh + 1) {
            // The mirror image of the case above, with the right side too tall.
            inet_peer* rr = r->peer_right;
            inet_peer* rl = r->peer_left;
            if (height(rl) <= height(rr)) {
                node->peer_right = rl;
                node->peer_height = (u16)(height(rl) + 1);
                r->peer_left = node;
                r->peer_height = (u16)(node->peer_height + 1);
                *nodep = r;
            } else {
                node->peer_right = rl->peer_left;
                node->peer_height = (u16)(lh + 1);
                r->peer_left = rl->peer_right;
                r->peer_height = (u16)(lh + 1);
                rl->peer_right = r;
                rl->peer_left = node;
                rl->peer_height = (u16)(lh + 2);
                *nodep = rl;
            }
        } else {
            node->peer_height = (u16)((lh > rh ? lh : rh) + 1);
        }
    }
}

void unlist(inet_peer* p)
{
    // A null back link marks a record that is not on the unused list, so this may be called for
    // records in use.
    if (!p->unused_pprev)
        return;
    *p->unused_pprev = p->unused_next;
    if (p->unused_next)
        p->unused_next->unused_pprev = p->unused_pprev;
    else
        peer_unused_tailp = p->unused_pprev;
    p->unused_next = nullptr;
    p->unused_pprev = nullptr;
}

void get_ref(inet_peer* p)
{
    // The increment is a read, an add and a write, so interrupts stay off around it, as they do
    // around the decrement in inet_putpeer.
    irq_guard g;
    p->refcnt++;
}

// Takes the record out of the tree and frees it when the caller's is its
// only reference; otherwise only the caller's reference goes.
void unlink_from_pool(inet_peer* p)
{
    bool freed = false;
    {
        bh_off_guard bh;
        // Tested with bottom halves off, because inet_getpeer may have found the record in the
        // tree and taken a reference since the caller took its own.
        if (p->refcnt == 1) {
            peer_path path;
            if (lookup(p->peer_daddr, path) != p)
                BUG();
            inet_peer** delp = path.link[path.depth - 1];
            int del_at = path.depth - 1;
            if (empty(p->peer_left)) {
                *delp = p->peer_right;
                // The link now holds p's right subtree, which is in balance but may be empty. Left
                // in the path, an empty one would have its height of 0 overwritten in the node all
                // records share.
                path.depth--;
            } else {
                // the rightmost record of the left subtree takes p's place
                path.push(&p->peer_left);
                inet_peer* t = p->peer_left;
                while (!empty(t->peer_right)) {
                    path.push(&t->peer_right);
                    t = t->peer_right;
                }
                *path.link[--path.depth] = t->peer_left;
                // This must follow the store above. When t is p's own left child, that store put
                // t's left subtree into p->peer_left, and reading it earlier would make t its own
                // child.
                t->peer_left = p->peer_left;
                t->peer_right = p->peer_right;
                t->peer_height = p->peer_height;
                *delp = t;
                path.link[del_at + 1] = &t->peer_left; // was &p->peer_left
            }
            peer_avl_rebalance(path);
            peer_total--;
            freed = true;
        }
    }
    // Once out of the tree the record can't be found any more, so it is freed after bottom halves
    // are back on.
    if (freed)
        kmem_cache_free(peer_cachep, p);
    else
        inet_putpeer(p);
}

} // namespace

extern "C" {

// Stands for every empty subtree: its links lead back to itself and its height is 0, so the tree
// code reads children and heights without null tests.
inet_peer peer_null_node = {&peer_null_node, &peer_null_node, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0};
inet_peer* peer_root = &peer_null_node;
int peer_total;
int peer_threshold = 65536 + 128;
int peer_min_ttl = 12000;
int peer_max_ttl = 60000;
int peer_gc_min_time = 1000;
int peer_gc_max_time = 12000;

inet_peer* inet_getpeer(u32 daddr, int create)
{
    {
        bh_off_guard bh;
        peer_path path;
        if (inet_peer* p = lookup(daddr, path)) {
            get_ref(p);
            // An idle record found again must leave the unused list, or the cleanup could pick it
            // while it is in use.
            unlist(p);
            return p;
        }
    }
    if (!create)
        return nullptr;
    auto* n = (inet_peer*)kmem_cache_alloc(peer_cachep, ALLOC_ATOMIC);
    if (!n)
        return nullptr;
    *n = inet_peer{};
    n->peer_daddr = daddr;
    n->refcnt = 1;
    n->next_ident = (u16)secure_ip_ident(daddr);
    {
        // The allocation was made with bottom halves on, so the tree may have changed and the
        // first path is stale. The search is repeated to get a fresh one.
        bh_off_guard bh;
        peer_path path;
        if (inet_peer* p = lookup(daddr, path)) {
            // made meanwhile from a bottom half
            get_ref(p);
            unlist(p);
            kmem_cache_free(peer_cachep, n);
            return p;
        }
        n->peer_left = n->peer_right = &peer_null_node;
        n->peer_height = 1;
        *path.link[path.depth - 1] = n;
        peer_avl_rebalance(path);
        peer_total++;
    }
    // A full pool gives up its oldest unused record at once, if it has one. The new record holds a
    // reference and is not on that list.
    if (peer_total >= peer_threshold)
        peer_cleanup_once(0);
    return n;
}

void inet_putpeer(inet_peer* p)
{
    bh_off_guard bh;
    bool last;
    {
        irq_guard g;
        last = --p->refcnt == 0;
    }
    // The record stays in the tree, so inet_getpeer can still revive it. Appending at the tail
    // keeps the list ordered by the time of release.
    if (last) {
        p->unused_next = nullptr;
        p->unused_pprev = peer_unused_tailp;
        *peer_unused_tailp = p;
        peer_unused_tailp = &p->unused_next;
        p->unused_since = jiffies;
    }
}

// Frees the oldest unused record when it has been unused for ttl ticks:
// 0, or -1 when nothing was done.
int peer_cleanup_once(unsigned long ttl)
{
    inet_peer* p;
    {
        bh_off_guard bh;
        p = peer_unused_list;
        // The signed difference stays right when jiffies wraps. For a record unused since 1000 and
        // a ttl of 500, jiffies 1400 gives 100 and it stays, while 1500 gives 0 and it goes.
        if (!p || (long)(p->unused_since + ttl - jiffies) > 0)
            return -1;
        unlist(p);
        // This becomes the single reference unlink_from_pool looks for. If someone else takes one
        // in between, the record is kept.
        get_ref(p);
    }
    unlink_from_pool(p);
    return 0;
}

void peer_check_expire(unsigned long)
{
    unsigned long ttl;
    // With the default settings a half-full pool gives 60000 - 480 / 2 * 100 = 36000 ticks.
    // Dividing by 100 first keeps the product with peer_total within an int.
    if (peer_total >= peer_threshold)
        ttl = (unsigned long)peer_min_ttl;
    else
        ttl = (unsigned long)(peer_max_ttl -
                              (peer_max_ttl - peer_min_ttl) / 100 * peer_total / peer_threshold * 100);
    // The list is oldest first, so the first record that is too young ends the loop. The limit of
    // 30 bounds the work of one timer run.
    for (int i = 0; i < 30 && peer_cleanup_once(ttl) == 0; i++)
        ;
    // The next run comes sooner as the pool fills: by default after 12000 ticks when empty and
    // 6500 when half full.
    mod_timer(&peer_cleanup_timer,
              jiffies + (unsigned long)(peer_gc_max_time -
                                        (peer_gc_max_time - peer_gc_min_time) / 100 * peer_total / peer_threshold *
                                            100));
}

void inet_initpeers(void)
{
    unsigned long pages = num_physpages;
    if (pages <= (1UL << 25))
        peer_threshold >>= 1;
    if (pages <= (1UL << 24))
        peer_threshold >>= 1;
    if (pages <= (1UL << 23))
        peer_threshold >>= 2;
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, CACHE_HWALIGN, nullptr, nullptr);
    init_timer(&peer_cleanup_timer);
    peer_cleanup_timer.function = peer_check_expire;
    // The first run falls at a random point between one and two times peer_gc_max_time from now.
    peer_cleanup_timer.expires =
        jiffies + net_random() % (unsigned long)peer_gc_max_time + (unsigned long)peer_gc_max_time;
    add_timer(&peer_cleanup_timer);
}

} // extern "C"
