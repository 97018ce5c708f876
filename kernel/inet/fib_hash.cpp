// The forwarding hash table: one zone per prefix length, each a small hash
// of route nodes; lookups try the longest prefix first. A deleted route
// that was alone on its key stays as a zombie until the next flush.
#include <abi/errno.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/neighbour.h>
#include <tamro/slab.h>
#include <tamro/string.h>

// Keeps a table's routes in zones linked from the longest prefix to the shortest, so the first
// acceptable match is the most specific one. Chains are sorted by key, then by rising
// fib_priority, and the walks rely on that order to stop early. Insert and delete relink nodes
// with bottom halves held off, then flush the route cache if cached answers may have depended on
// the old chain. Lookups record that dependence in FN_S_ACCESSED.
#define FN_S_ZOMBIE 1
#define FN_S_ACCESSED 2

struct fib_node {
    fib_node* fn_next;
    fib_info* fn_info;
    u32 fn_key;
    u8 fn_type;
    u8 fn_scope;
    u8 fn_state;
};

struct fn_zone {
    fn_zone* fz_next;
    fib_node** fz_hash;
    // Zombies count too. fib_hash_get_info skips whole zones by this number, so it must stay equal
    // to the nodes in the chains.
    int fz_nent;
    int fz_divisor;
    u32 fz_hashmask;
    int fz_order;
    u32 fz_mask;
};

extern "C" {

static kmem_cache* fn_hash_kmem;
int fib_hash_zombies;
static int fn_hash_last_dflt = -1;

static u32 fn_bucket(u32 key, const fn_zone* fz)
{
    u32 h = net_ntohl(key);
    // Order 0 must skip the shift, since shifting a 32-bit word by 32 is undefined.
    if (fz->fz_order > 0 && fz->fz_order < 32)
        h >>= 32 - fz->fz_order;
    h ^= h >> 20;
    h ^= h >> 10;
    h ^= h >> 5;
    return h & fz->fz_hashmask;
}

static fib_node** fz_chain(u32 key, const fn_zone* fz)
{
    return &fz->fz_hash[fn_bucket(key, fz)];
}

// Bucket order compares keys as the words lie in memory.
static bool key_lt(u32 a, u32 b)
{
    return a < b;
}

static fn_zone* fn_new_zone(fn_hash* t, int z)
{
    auto* fz = (fn_zone*)kmalloc(sizeof(fn_zone), ALLOC_KERNEL);
    if (!fz)
        return nullptr;
    memset(fz, 0, sizeof(*fz));
    fz->fz_divisor = z ? 16 : 1;
    fz->fz_hashmask = z ? 15 : 0;
    fz->fz_hash = (fib_node**)kmalloc(sizeof(fib_node*) * (unsigned)fz->fz_divisor, ALLOC_KERNEL);
    if (!fz->fz_hash) {
        kfree(fz);
        return nullptr;
    }
    memset(fz->fz_hash, 0, sizeof(fib_node*) * (unsigned)fz->fz_divisor);
    fz->fz_order = z;
    fz->fz_mask = inet_make_mask(z);
    // Find the nearest longer zone that exists and link in behind it. With /24 and /8 present, a
    // new /16 stops at i = 24 and lands between them; with no longer zone it becomes the head.
    int i = z + 1;
    while (i <= 32 && !t->fn_zones[i])
        i++;
    local_bh_disable();
    if (i > 32) {
        fz->fz_next = t->fn_zone_list;
        t->fn_zone_list = fz;
    } else {
        fz->fz_next = t->fn_zones[i]->fz_next;
        t->fn_zones[i]->fz_next = fz;
    }
    t->fn_zones[z] = fz;
    local_bh_enable();
    return fz;
}

static void fib_free_node(fib_node* f)
{
    fib_release_info(f->fn_info);
    kmem_cache_free(fn_hash_kmem, f);
}

// Returns 0 with res filled, 1 when no route fits, or the negative error of a matching route such
// as a blackhole, which ends the search at once. A dead record or one on the wrong device just
// moves the search on, to the next node and then to shorter prefixes.
static int fib_hash_lookup(fib_table* tb, const rt_key* key, fib_result* res)
{
    for (fn_zone* fz = tb->data.fn_zone_list; fz; fz = fz->fz_next) {
        u32 k = key->dst & fz->fz_mask;
        for (fib_node* f = *fz_chain(k, fz); f; f = f->fn_next) {
            if (f->fn_key != k) {
                if (key_lt(k, f->fn_key))
                    break;
                continue;
            }
            // Marked before the tests below, so a skipped zombie is marked too: the answer then
            // came from elsewhere and goes stale when a new route takes the zombie's place.
            f->fn_state |= FN_S_ACCESSED;
            if ((f->fn_state & FN_S_ZOMBIE) || f->fn_scope < key->scope)
                continue;
            int err = fib_semantic_match(f->fn_type, f->fn_info, key, res);
            if (err == 0) {
                res->type = f->fn_type;
                res->scope = f->fn_scope;
                res->prefixlen = (u8)fz->fz_order;
                return 0;
            }
            if (err < 0)
                return err;
        }
    }
    return 1;
}

static int route_key(const fib_rtmsg* r, const fib_rta* rta, const fn_zone* fz, u32* key)
{
    *key = 0;
    if (rta->rta_dst) {
        u32 dst = *rta->rta_dst;
        if (dst & ~fz->fz_mask)
            return -EINVAL;
        *key = dst & fz->fz_mask;
    }
    (void)r;
    return 0;
}

// link must be the pointer that currently leads to f. An unmarked node has influenced no cached
// route, so the flush can be skipped.
static void unlink_node(fn_zone* fz, fib_node** link, fib_node* f)
{
    local_bh_disable();
    *link = f->fn_next;
    local_bh_enable();
    if (f->fn_state & FN_S_ACCESSED)
        rt_cache_flush(-1);
    fib_free_node(f);
    fz->fz_nent--;
}

// The record from fib_create_info brings one tree reference: a linked node keeps it, and the exits
// through out give it back.
static int fib_hash_insert(fib_table* tb, fib_rtmsg* r, fib_rta* rta, u16 flags)
{
    fn_hash* t = &tb->data;
    int z = r->rtm_dst_len;
    if (z > 32)
        return -EINVAL;
    fn_zone* fz = t->fn_zones[z];
    if (!fz && !(fz = fn_new_zone(t, z)))
        return -ENOBUFS;
    u32 key;
    int err = route_key(r, rta, fz, &key);
    if (err)
        return err;
    fib_info* fi = fib_create_info(r, rta, flags, &err);
    if (!fi)
        return err;

    fib_node** fp = fz_chain(key, fz);
    fib_node* f;
    for (; (f = *fp) != nullptr; fp = &f->fn_next)
        if (!key_lt(f->fn_key, key))
            break;
    fib_node** del_fp = nullptr;
    fib_node* new_f;

    // A zombie is alone on its key, as fib_hash_delete makes one only then. The new node goes in
    // behind it, and the zombie is unlinked afterwards.
    if (f && (f->fn_state & FN_S_ZOMBIE) && f->fn_key == key) {
        del_fp = fp;
        fp = &f->fn_next;
        f = *fp;
        goto create;
    }
    for (; f && f->fn_key == key && f->fn_info->fib_priority < fi->fib_priority; f = *fp)
        fp = &f->fn_next;
    if (f && f->fn_key == key && f->fn_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (flags & NLM_F_EXCL)
            goto out;
        if (flags & NLM_F_REPLACE) {
            del_fp = fp;
            fp = &f->fn_next;
            f = *fp;
            goto replace;
        }
        // Without NLM_F_APPEND the new node goes before its equals, with it after the last.
        // Comparing record pointers is enough to spot a duplicate, because fib_create_info returns
        // the same record for equal contents.
        fib_node** ins_fp = fp;
        for (fib_node** sp = fp; (f = *sp) != nullptr && f->fn_key == key &&
                                 f->fn_info->fib_priority == fi->fib_priority;
             sp = &f->fn_next) {
            if (f->fn_type == r->rtm_type && f->fn_scope == r->rtm_scope && f->fn_info == fi)
                goto out;
            if (flags & NLM_F_APPEND)
                ins_fp = &f->fn_next;
        }
        fp = ins_fp;
    }

create:
    err = -ENOENT;
    if (!(flags & NLM_F_CREATE))
        goto out;

replace:
    err = -ENOBUFS;
    new_f = (fib_node*)kmem_cache_alloc(fn_hash_kmem, ALLOC_KERNEL);
    if (!new_f)
        goto out;
    memset(new_f, 0, sizeof(*new_f));
    new_f->fn_key = key;
    new_f->fn_type = r->rtm_type;
    new_f->fn_scope = r->rtm_scope;
    new_f->fn_info = fi;
    local_bh_disable();
    new_f->fn_next = *fp;
    *fp = new_f;
    local_bh_enable();
    fz->fz_nent++;

    if (del_fp) {
        // The replaced node lies before the new one: its link is still valid.
        unlink_node(fz, del_fp, *del_fp);
    } else {
        // There is no old node whose mark could tell, so flush outright: cached answers from a
        // shorter prefix may now be wrong.
        rt_cache_flush(-1);
    }
    return 0;

out:
    fib_release_info(fi);
    return err;
}

static int fib_hash_delete(fib_table* tb, fib_rtmsg* r, fib_rta* rta, u16 flags)
{
    int z = r->rtm_dst_len;
    if (z > 32)
        return -EINVAL;
    fn_zone* fz = tb->data.fn_zones[z];
    if (!fz)
        return -ESRCH;
    u32 key;
    int err = route_key(r, rta, fz, &key);
    if (err)
        return err;
    fib_node** fp = fz_chain(key, fz);
    fib_node* f;
    for (; (f = *fp) != nullptr; fp = &f->fn_next) {
        if (f->fn_key == key)
            break;
        if (key_lt(key, f->fn_key))
            return -ESRCH;
    }
    if (!f)
        return -ESRCH;
    fib_node** del_fp = nullptr;
    int matched = 0;
    // matched counts the nodes on the key, fitting or not, while del_fp keeps the first that fits.
    // An unspecified type, scope NOWHERE, protocol 0 and absent attributes fit anything.
    for (; (f = *fp) != nullptr && f->fn_key == key; fp = &f->fn_next) {
        if (f->fn_state & FN_S_ZOMBIE)
            return -ESRCH;
        matched++;
        fib_info* fi = f->fn_info;
        if (!del_fp && (r->rtm_type == RTN_UNSPEC || r->rtm_type == f->fn_type) &&
            (r->rtm_scope == RT_SCOPE_NOWHERE || r->rtm_scope == f->fn_scope) &&
            (!r->rtm_protocol || r->rtm_protocol == fi->fib_protocol) && fib_nh_match(r, flags, rta, fi) == 0)
            del_fp = fp;
    }
    if (!del_fp)
        return -ESRCH;
    f = *del_fp;
    // The last node on a key stays linked as a zombie and still holds its record. The mark is
    // cleared along with the flush, so from then on it tells of lookups that passed the zombie.
    if (matched == 1) {
        f->fn_state |= FN_S_ZOMBIE;
        if (f->fn_state & FN_S_ACCESSED) {
            f->fn_state &= ~FN_S_ACCESSED;
            rt_cache_flush(-1);
        }
        if (++fib_hash_zombies > 128)
            fib_flush();
    } else {
        unlink_node(fz, del_fp, f);
    }
    return 0;
}

// Removes zombies and routes whose record fib_sync_down marked dead, and returns how many. The
// route cache is not flushed here.
static int fib_hash_flush(fib_table* tb)
{
    int found = 0;
    fib_hash_zombies = 0;
    for (fn_zone* fz = tb->data.fn_zone_list; fz; fz = fz->fz_next) {
        int removed = 0;
        for (int i = fz->fz_divisor - 1; i >= 0; i--) {
            fib_node** fp = &fz->fz_hash[i];
            while (fib_node* f = *fp) {
                fib_info* fi = f->fn_info;
                if (fi && ((f->fn_state & FN_S_ZOMBIE) || (fi->fib_flags & RTNH_F_DEAD))) {
                    local_bh_disable();
                    *fp = f->fn_next;
                    local_bh_enable();
                    fib_free_node(f);
                    removed++;
                    continue;
                }
                fp = &f->fn_next;
            }
        }
        fz->fz_nent -= removed;
        found += removed;
    }
    return found;
}

static int fib_hash_get_info(fib_table* tb, char* buffer, int first, int count)
{
    int pos = 0, n = 0;
    for (fn_zone* fz = tb->data.fn_zone_list; fz; fz = fz->fz_next) {
        // With first = 5, a zone of 3 is skipped whole and pos becomes 3; in a next zone of 4, two
        // nodes pass by and the third is written.
        if (pos + fz->fz_nent <= first) {
            pos += fz->fz_nent;
            continue;
        }
        for (int i = 0; i < fz->fz_divisor; i++) {
            for (fib_node* f = fz->fz_hash[i]; f; f = f->fn_next) {
                if (++pos <= first)
                    continue;
                fib_node_get_info(buffer, f->fn_type, f->fn_state & FN_S_ZOMBIE, f->fn_info, f->fn_key,
                                  fz->fz_mask);
                buffer += FIB_LINE;
                if (++n >= count)
                    return n;
            }
        }
    }
    return n;
}

// 0 when the gateway of fi looks alive by its ARP entry; otherwise 1, and
// fi may become the last resort.
static int fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx)
{
    int state = 0;
    if (neighbour* n = neigh_lookup(&arp_tbl, &fi->fib_nh.nh_gw, fi->fib_nh.nh_dev)) {
        state = n->nud_state;
        neigh_put(n);
    }
    if (state == NUD_REACHABLE)
        return 0;
    if ((state & NUD_VALID) && order != fn_hash_last_dflt)
        return 0;
    // With no valid entry, the first candidate after the last choice is taken. If 1 was chosen
    // last, 2 is next; when none is left beyond it, last_idx stays -1 and the round starts over.
    if ((state & NUD_VALID) || (*last_idx < 0 && order > fn_hash_last_dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return 1;
}

// The old reference may go first even when both are the same record, since the table's own
// reference keeps it from being freed.
static void take_info(fib_result* res, fib_info* fi)
{
    if (res->fi)
        fib_info_put(res->fi);
    res->fi = fi;
    if (fi) {
        irq_guard g;
        fi->fib_clntref++;
    }
}

// res must hold the match a lookup has made. Candidates are tested one step late: with A, B and C,
// A is tested on reaching B, B on reaching C, and C after the loop, so a single candidate needs no
// ARP check.
static void fib_hash_select_default(fib_table* tb, const rt_key*, fib_result* res)
{
    fn_zone* fz = tb->data.fn_zones[0];
    if (!fz)
        return;
    fib_info *fi = nullptr, *last_resort = nullptr;
    int order = -1, last_idx = -1;
    for (fib_node* f = fz->fz_hash[0]; f; f = f->fn_next) {
        fib_info* next_fi = f->fn_info;
        if ((f->fn_state & FN_S_ZOMBIE) || f->fn_scope != res->scope || f->fn_type != RTN_UNICAST)
            continue;
        if (next_fi->fib_priority > res->fi->fib_priority)
            break;
        if (!next_fi->fib_nh.nh_gw || next_fi->fib_nh.nh_scope != RT_SCOPE_LINK)
            continue;
        f->fn_state |= FN_S_ACCESSED;
        if (!fi) {
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
            take_info(res, fi);
            fn_hash_last_dflt = order;
            return;
        }
        fi = next_fi;
        order++;
    }
    if (order <= 0 || !fi) {
        fn_hash_last_dflt = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
        take_info(res, fi);
        fn_hash_last_dflt = order;
        return;
    }
    if (last_idx >= 0)
        take_info(res, last_resort);
    fn_hash_last_dflt = last_idx;
}

fib_table* fib_hash_init(int id)
{
    // One node cache serves all tables, so it is created once.
    if (!fn_hash_kmem)
        fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(fib_node), 0, 0x2000, nullptr, nullptr);
    auto* tb = (fib_table*)kmalloc(sizeof(fib_table), ALLOC_KERNEL);
    if (!tb)
        return nullptr;
    memset(tb, 0, sizeof(*tb));
    tb->id = (u8)id;
    tb->lookup = fib_hash_lookup;
    tb->insert = fib_hash_insert;
    tb->del = fib_hash_delete;
    tb->flush = fib_hash_flush;
    tb->get_info = fib_hash_get_info;
    tb->select_default = fib_hash_select_default;
    return tb;
}

} // extern "C"
