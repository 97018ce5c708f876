// The NFS client suite's fakes: the page cache (host pages by mapping and
// index), the RPC client (calls handed to the test's server model), and
// the little of the VFS and the lock manager the client's files touch.
#include <cstdlib>

#include "client_host.h"

nh_world nh;

namespace {
// An entry owns one count of its page. Whoever takes an entry out has to drop that count or pass
// it on.
std::map<std::pair<address_space*, unsigned long>, page*> cache;
rpc_auth fake_auth;
} // namespace

extern "C" {

// ---- the page cache ----

page** page_hash_table;
unsigned int page_hash_bits;
unsigned long lru_pages;

// Takes the page out of the map but leaves the cache's count in place, so the caller has to drop
// it.
void remove_inode_page(page* p)
{
    cache.erase({p->mapping, p->index});
    p->mapping = nullptr;
    nh.cached_pages--;
}

// A hit comes back with a reference added, which the caller must drop.
page* __find_get_page(address_space* mapping, unsigned long index, page**)
{
    auto it = cache.find({mapping, index});
    if (it == cache.end())
        return nullptr;
    get_page(it->second);
    return it->second;
}

void __free_pages(page* p, unsigned long)
{
    if (--p->count)
        return;
    // A page whose last count goes while it is still cached is taken out of the map too, or the
    // map would keep a pointer to freed memory.
    if (p->mapping) {
        cache.erase({p->mapping, p->index});
        nh.cached_pages--;
    }
    free_pages((unsigned long)p->virtual_address, 0);
}

// Returns the page with a reference for the caller. The filler runs for a newly made page and not
// for a hit. If it fails, the caller's reference is dropped and the error comes back as a pointer,
// while the page stays cached under the cache's own count.
page* read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void*, page*), void* data)
{
    if (page* p = __find_get_page(mapping, index, nullptr))
        return p;
    page* p = __alloc_pages(nullptr, 0);
    p->count = 2; // the cache's and the caller's
    p->mapping = mapping;
    p->index = index;
    p->flags = 1UL << PG_locked;
    init_waitqueue_head(&p->wait);
    list_init(&p->lru);
    lru_pages++;
    cache[{mapping, index}] = p;
    nh.cached_pages++;
    int err = filler(data, p);
    if (err < 0) {
        put_page(p);
        return ERR_PTR<page>(err);
    }
    return p;
}

// There is nothing to wait for: both RPC calls below have their answer before they return.
void ___wait_on_page(page*) {}

} // extern "C"

// A count of 1 means that the cache alone holds the page, so pages in use stay.
void nh_forget_pages(address_space* mapping)
{
    for (auto it = cache.begin(); it != cache.end();) {
        page* p = it->second;
        if (p->count == 1 && (!mapping || p->mapping == mapping)) {
            it = cache.erase(it);
            // Cleared before the last count goes. With the mapping still set, __free_pages would
            // take the entry out again and lower cached_pages twice.
            p->mapping = nullptr;
            nh.cached_pages--;
            put_page(p);
        } else {
            ++it;
        }
    }
}

extern "C" {

void invalidate_inode_pages(inode* ino)
{
    nh_forget_pages(ino->i_mapping);
}

void vmtruncate(inode*, long long) {}

// ---- the lock manager: a mount counts one user; no locks ----

int nlmclnt_proc(inode*, int, file_lock*)
{
    return -ENOLCK;
}

int lockd_up(void)
{
    return 0;
}
void lockd_down(void) {}

// ---- the RPC client ----

unsigned int rpc_debug, nfs_debug, nfsd_debug, nlm_debug;

// The call is counted before the server sees it, so refused calls show up in nh.calls as well.
// Without a server every call fails with -EIO.
int rpc_call_sync(rpc_clnt*, rpc_message* msg, int)
{
    nh.calls[msg->proc]++;
    return nh.server ? nh.server(msg) : -EIO;
}

// The transport starts zeroed, so its congestion window is 0 until a test sets cwnd.
rpc_xprt* xprt_create_proto(int, const sockaddr_in*, const rpc_timeout*)
{
    nh.xprts++;
    return static_cast<rpc_xprt*>(std::calloc(1, sizeof(rpc_xprt)));
}

int xprt_destroy(rpc_xprt* xprt)
{
    nh.xprts--;
    std::free(xprt);
    return 0;
}

// An unknown flavour gives null and leaves the transport alive; the caller still has to destroy
// it.
rpc_clnt* rpc_create_client(rpc_xprt* xprt, const char* server, rpc_program*, u32, int flavor)
{
    if (flavor != RPC_AUTH_UNIX && flavor != RPC_AUTH_NULL)
        return nullptr;
    rpc_clnt* c = static_cast<rpc_clnt*>(std::calloc(1, sizeof(rpc_clnt)));
    c->xprt = xprt;
    c->server = server;
    c->auth = &fake_auth;
    nh.clients++;
    return c;
}

// Takes the transport down with the client, so a caller must not destroy that one separately.
int rpc_shutdown_client(rpc_clnt* clnt)
{
    xprt_destroy(clnt->xprt);
    std::free(clnt);
    nh.clients--;
    return 0;
}

void rpc_killall_tasks(rpc_clnt*) {}

int rpciod_up(void)
{
    nh.rpciod_users++;
    return 0;
}

void rpciod_down(void)
{
    nh.rpciod_users--;
}

proc_entry* rpc_proc_register(rpc_stat*)
{
    return nullptr;
}

// ---- the rest ----

int register_filesystem(file_system_type*)
{
    return 0;
}

void make_bad_inode(inode* ino)
{
    ino->i_op = nullptr; // what is_bad_inode below recognises
    ino->i_fop = nullptr;
}

int is_bad_inode(inode* ino)
{
    return !ino->i_op;
}

void init_special_inode(inode* ino, unsigned int mode, int device)
{
    ino->i_mode = mode;
    ino->i_rdev = kdev_t(device);
}

// Uses up the caller's reference to `base` on every path. The result is a dentry the caller must
// drop, with no inode if the name does not exist, or the error pointer the directory's lookup
// returned.
dentry* lookup_one(const char* name, dentry* base)
{
    qstr q = {(const unsigned char*)name, (unsigned)std::strlen(name),
              full_name_hash((const unsigned char*)name, (unsigned)std::strlen(name))};
    dentry* d = d_lookup(base, &q);
    if (!d) {
        d = d_alloc(base, &q);
        // A non-null answer replaces the dentry allocated here, which is dropped; null means that
        // the new one was filled in.
        if (dentry* r = base->d_inode->i_op->lookup(base->d_inode, d)) {
            dput(d);
            d = r;
        }
    }
    dput(base);
    return d;
}

ssize_t generic_read_dir(filp*, char*, size_t, loff_t*)
{
    return -EISDIR;
}

ssize_t generic_file_read(filp*, char*, size_t, loff_t*)
{
    return -EIO;
}

ssize_t generic_file_write(filp*, const char*, size_t, loff_t*)
{
    return -EIO;
}

int generic_file_mmap(filp*, vm_area_struct*)
{
    return -EIO;
}

// Copies at most `len` bytes without a terminator and returns how many. A link that is an error
// pointer gives its error code.
int vfs_readlink(dentry*, char* buf, int len, const char* link)
{
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int n = std::min(int(std::strlen(link)), len);
    std::memcpy(buf, link, n);
    return n;
}

dentry* vfs_follow_link(dentry*, dentry*, unsigned int, const char*)
{
    return nullptr;
}

// An asynchronous call: the server answers at once, rpciod's completion runs.
int rpc_call_async(rpc_clnt* clnt, rpc_message* msg, int, rpc_action callback, void* data)
{
    nh.calls[msg->proc]++;
    nh.async_calls++;
    rpc_task* t = static_cast<rpc_task*>(std::calloc(1, sizeof(rpc_task)));
    t->client = clnt;
    t->flags = RPC_TASK_HEAP;
    t->call_data = data;
    // The status is stored before the callback runs, since the task is all the callback receives.
    // A server error therefore reaches the callback while the call itself still returns 0.
    t->status = nh.server ? nh.server(msg) : -EIO;
    callback(t);
    return 0;
}

void* rpc_allocate(unsigned int, unsigned int size)
{
    return std::malloc(size);
}

void rpc_free(void* p)
{
    std::free(p);
}

} // extern "C"
