// UNIX-domain sockets: names (file-system nodes or abstract names kept in
// the kernel's table), connections, socket pairs, and message transfer by
// queueing the sender's buffers straight onto the receiver. Every buffer
// stays charged to its sender, so its sk names the sending sock.
//
// Reference counts of a sock: one for its owner (the socket, or the
// listener's queue for an embryo), one for its table chain, one for every
// peer that points at it and one for every buffer it sent.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/checksum.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/namei.h>
#include <tamro/poll.h>
#include <tamro/proc_fs.h>
#include <tamro/fasync.h>
#include <tamro/sched.h>
#include <tamro/signal.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include "af_unix.h"

extern "C" {
// Keeps the table of socks and carries out the socket calls on them. A sock starts on the table's
// last chain; bind or autobind moves it to a chain picked from its name or its inode number, where
// connect and named sends find it. A stream connect queues a buffer whose sk is a new embryo on
// the listener, and accept takes that embryo over. Data goes onto the receiver's receive_queue;
// connectors and datagram senders that find it too long sleep on its peer_wait until a reader,
// accept, listen or release wakes them. read_sem serialises naming and stream reading.
sock* unix_socket_table[UNIX_HASH_SIZE + 1];
int unix_nr_socks;
}

namespace {

// The starting max_ack_backlog of a new sock. The queue checks use >, so a limit of 10 lets an
// eleventh buffer in before senders wait.
int unix_max_dgram_qlen = 10;
unsigned int ordernum = 1;

void unix_assert(bool ok, const char* expr, int line, const char* fn)
{
    if (!ok)
        printk("KERNEL: assertion (%s) failed at %s(%d):%s\n", expr, "af_unix.cpp", line, fn);
}
#define UNIX_ASSERT(e) unix_assert((e), #e, __LINE__, __func__)

unsigned int unix_hash_fold(u32 hash)
{
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    return hash & (UNIX_HASH_SIZE - 1);
}

void unix_release_addr(unix_address* addr)
{
    if (addr && --addr->refcnt == 0)
        kfree(addr);
}

// The normalised length of an address, or -EINVAL. A path name gets its
// terminating zero written after the given length (the buffer is 128
// bytes, the longest address 110).
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned int* hashp)
{
    if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr) || !sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (sunaddr->sun_path[0]) {
        ((char*)sunaddr)[len] = 0;
        // Whatever follows the first zero is dropped, so "/tmp/a" gives 6 + 1 + 2 = 9 whether or
        // not the caller counted a terminator. hashp is left alone, since path names are found by
        // inode.
        return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
    }
    *hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
    return len;
}

void __unix_remove_socket(sock* sk)
{
    // A null list means the sock is on no chain, so a second removal does nothing and cannot drop
    // the chain's reference twice.
    sock** list = U(sk).list;
    if (!list)
        return;
    if (sk->next)
        sk->next->prev = sk->prev;
    if (sk->prev)
        sk->prev->next = sk->next;
    if (*list == sk)
        *list = sk->next;
    sk->next = sk->prev = nullptr;
    U(sk).list = nullptr;
    sock_put(sk);
}

void __unix_insert_socket(sock** list, sock* sk)
{
    UNIX_ASSERT(!U(sk).list);
    U(sk).list = list;
    sk->prev = nullptr;
    sk->next = *list;
    if (*list)
        (*list)->prev = sk;
    *list = sk;
    sock_hold(sk);
}

void unix_remove_socket(sock* sk)
{
    __unix_remove_socket(sk);
}

sock* unix_find_socket_byname(sockaddr_un* sunname, int len, int type, unsigned int hash)
{
    // Abstract names are chained under their hash mixed with the socket type, so the same name can
    // be used once per type. The result carries no reference; a caller that keeps it must take
    // one.
    for (sock* s = unix_socket_table[hash ^ (unsigned)type]; s; s = s->next) {
        unix_address* a = U(s).addr;
        if (a && a->len == len && !memcmp(a->name, sunname, (size_t)len))
            return s;
    }
    return nullptr;
}

sock* unix_find_socket_byinode(inode* i)
{
    // The chain can also hold abstract names whose index happens to match, hence the test for a
    // dentry. Unlike the lookup by name, the result comes back with a reference taken.
    for (sock* s = unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)]; s; s = s->next) {
        dentry* d = U(s).dentry;
        if (d && d->d_inode == i) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}

// Returns the target with a reference the caller must drop, or null with *error set. A path is
// opened in the file system first and then matched by inode; a node that no sock is bound to gives
// -ECONNREFUSED, as does an unknown abstract name.
sock* unix_find_other(sockaddr_un* sunname, int len, int type, unsigned int hash, int* error)
{
    sock* u;
    if (sunname->sun_path[0]) {
        dentry* d = __open_namei(sunname->sun_path, O_NOFOLLOW | 2, S_IFSOCK, nullptr);
        if (IS_ERR(d)) {
            *error = (int)PTR_ERR(d);
            return nullptr;
        }
        u = d->d_inode && S_ISSOCK(d->d_inode->i_mode) ? unix_find_socket_byinode(d->d_inode) : nullptr;
        dput(d);
        // The inode lookup ignores the socket type, which for abstract names is part of the chain
        // index, so a mismatch has to be caught here.
        if (u && u->type != type) {
            sock_put(u);
            *error = -EPROTOTYPE;
            return nullptr;
        }
    } else {
        u = unix_find_socket_byname(sunname, len, type, hash);
        if (u)
            sock_hold(u);
    }
    if (!u)
        *error = -ECONNREFUSED;
    return u;
}

void unix_write_space(sock* sk)
{
    if (sk->dead)
        return;
    // Writable means that at most a quarter of sndbuf is in use: with sndbuf 65536, a waiter is
    // woken once wmem_alloc is down to 16384. unix_poll applies the same test, so a woken poller
    // sees POLLOUT.
    if (sk->wmem_alloc * 4 <= sk->sndbuf) {
        if (sk->sleep)
            __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ONE);
        sock_wake_async(sk->sock_socket, 2, POLL_OUT);
    }
}

void unix_sock_destructor(sock* sk)
{
    skb_queue_purge(&sk->receive_queue);
    UNIX_ASSERT(sk->wmem_alloc == 0);
    UNIX_ASSERT(U(sk).list == nullptr);
    UNIX_ASSERT(sk->sock_socket == nullptr);
    if (!sk->dead) {
        printk("Attempt to release alive unix socket: %p\n", (void*)sk);
        return;
    }
    unix_release_addr(U(sk).addr);
    U(sk).addr = nullptr;
    unix_nr_socks--;
}

sock* unix_create_sock(socket* s)
{
    if (unix_nr_socks >= 2 * max_files)
        return nullptr;
    sock* sk = sk_alloc(PF_UNIX, ALLOC_KERNEL, 1);
    if (!sk)
        return nullptr;
    unix_nr_socks++;
    sock_init_data(s, sk);
    sk->write_space = unix_write_space;
    sk->destruct = unix_sock_destructor;
    U(sk).dentry = nullptr;
    U(sk).inflight = 0;
    U(sk).gc_link = GC_UNREACHED;
    sk->max_ack_backlog = (u16)unix_max_dgram_qlen;
    sema_init(&U(sk).read_sem, 1);
    init_waitqueue_head(&U(sk).peer_wait);
    U(sk).list = nullptr;
    // An unbound sock waits on the extra chain at index UNIX_HASH_SIZE, beyond the masked range,
    // so name and inode lookups miss it while unix_read_proc still lists it.
    __unix_insert_socket(&unix_socket_table[UNIX_HASH_SIZE], sk);
    return sk;
}

// embrion is set for a connection that was queued on a listener and never accepted. The order
// matters: the sock leaves the table and is marked dead before its waiters are woken, so they find
// it gone when they test again.
int unix_release_sock(sock* sk, int embrion)
{
    unix_remove_socket(sk);
    local_bh_disable();
    sk->dead = 1;
    sk->sock_socket = nullptr;
    sk->sleep = nullptr;
    local_bh_enable();
    dentry* d = U(sk).dentry;
    int state = sk->state;
    sk->shutdown = SHUTDOWN_MASK;
    U(sk).dentry = nullptr;
    sk->state = TCP_CLOSE;
    __wake_up(&U(sk).peer_wait, WAKE_INTERRUPTIBLE_ALL);

    sock* skpair = sk->pair;
    if (skpair) {
        if (sk->type == SOCK_STREAM) {
            skpair->shutdown = SHUTDOWN_MASK;
            // Closing with unread data, or before being accepted, shows the peer ECONNRESET;
            // otherwise err is left alone and the peer reads end of file.
            if (!skb_queue_empty(&sk->receive_queue) || embrion)
                skpair->err = ECONNRESET;
            skpair->state_change(skpair);
            sock_wake_async(skpair->sock_socket, 1, POLL_HUP);
        }
        sock_put(skpair);
        sk->pair = nullptr;
    }
    // On a listener each queued buffer's sk is an unaccepted embryo that has no socket to close
    // it, so it is released here, before its buffer. Freeing a data buffer runs its destructor,
    // which also drops descriptors passed in it.
    while (sk_buff* skb = skb_dequeue(&sk->receive_queue)) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        kfree_skb(skb);
    }
    if (d)
        dput(d);
    sock_put(sk);
    // Collection waits until the queue is empty and this reference is dropped, since closing may
    // have left other sockets reachable only through descriptors in flight.
    if (unix_tot_inflight)
        unix_gc();
    return 0;
}

int unix_release(socket* s)
{
    sock* sk = s->sk;
    if (!sk)
        return 0;
    s->sk = nullptr;
    return unix_release_sock(sk, 0);
}

int unix_autobind(socket* s)
{
    sock* sk = s->sk;
    down(&U(sk).read_sem);
    if (U(sk).addr) {
        up(&U(sk).read_sem);
        return 0;
    }
    auto* addr = (unix_address*)kmalloc(sizeof(unix_address) + 16, ALLOC_KERNEL);
    if (!addr) {
        up(&U(sk).read_sem);
        return -ENOMEM;
    }
    memset(addr, 0, sizeof(unix_address) + 16);
    addr->name->sun_family = AF_UNIX;
    addr->refcnt = 1;
    unsigned int tries = 0;
    for (;;) {
        // The name is a zero byte and five hex digits, so ordernum 1 gives "00001" and len 5 + 1 +
        // 2 = 8; sprintf's terminator is not counted. ordernum is masked to 20 bits to keep it at
        // five digits.
        addr->len = sprintf(addr->name->sun_path + 1, "%05x", ordernum) + 1 + (int)sizeof(short);
        addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));
        ordernum = (ordernum + 1) & 0xFFFFF;
        if (!unix_find_socket_byname(addr->name, addr->len, s->type, addr->hash))
            break;
        if (++tries % 256 == 0)
            schedule();
    }
    // The lookup above needed the plain hash, since it mixes in the type itself; the stored value
    // is the chain index.
    addr->hash ^= sk->type;
    __unix_remove_socket(sk);
    __unix_insert_socket(&unix_socket_table[addr->hash], sk);
    U(sk).addr = addr;
    up(&U(sk).read_sem);
    return 0;
}

int unix_bind(socket* s, sockaddr* uaddr, int addr_len)
{
    sock* sk = s->sk;
    auto* sunaddr = (sockaddr_un*)uaddr;
    if (addr_len < (int)sizeof(short) || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(short))
        return unix_autobind(s);
    unsigned int hash = 0;
    int len = unix_mkname(sunaddr, addr_len, &hash);
    if (len < 0)
        return len;
    down(&U(sk).read_sem);
    int err = -EINVAL;
    sock** list;
    // Memory is obtained before the name is checked, so for an abstract name nothing that can
    // sleep falls between the check and the insertion.
    auto* addr = U(sk).addr ? nullptr : (unix_address*)kmalloc(sizeof(unix_address) + (unsigned)len, ALLOC_KERNEL);
    if (U(sk).addr)
        goto out;
    err = -ENOMEM;
    if (!addr)
        goto out;
    memcpy(addr->name, sunaddr, (size_t)len);
    addr->len = len;
    addr->hash = hash ^ sk->type;
    addr->refcnt = 1;
    if (!sunaddr->sun_path[0]) {
        err = -EADDRINUSE;
        if (unix_find_socket_byname(sunaddr, len, s->type, hash))
            goto out_free;
        list = &unix_socket_table[addr->hash];
    } else {
        dentry* d = do_mknod(sunaddr->sun_path, S_IFSOCK | s->ino->i_mode, 0);
        if (IS_ERR(d)) {
            err = (int)PTR_ERR(d);
            if (err == -EEXIST)
                err = -EADDRINUSE;
            goto out_free;
        }
        // Path names are not hashed by their text: the chain comes from the inode number. The sock
        // keeps the dentry that do_mknod returned until it is released.
        addr->hash = UNIX_HASH_SIZE;
        U(sk).dentry = d;
        list = &unix_socket_table[d->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
    }
    __unix_remove_socket(sk);
    __unix_insert_socket(list, sk);
    U(sk).addr = addr;
    up(&U(sk).read_sem);
    return 0;
out_free:
    kfree(addr);
out:
    up(&U(sk).read_sem);
    return err;
}

int unix_dgram_connect(socket* s, sockaddr* addr, int alen, int)
{
    sock* sk = s->sk;
    auto* sunaddr = (sockaddr_un*)addr;
    sock* other = nullptr;
    if (alen >= (int)sizeof(short) && addr->sa_family == AF_UNSPEC) {
        // disconnect
    } else {
        unsigned int hash = 0;
        int len = unix_mkname(sunaddr, alen, &hash);
        if (len < 0)
            return len;
        if (s->passcred && !U(sk).addr) {
            int err = unix_autobind(s);
            if (err)
                return err;
        }
        int err;
        other = unix_find_other(sunaddr, len, s->type, hash, &err);
        if (!other)
            return err;
        // A datagram socket already connected elsewhere accepts only its own peer;
        // unix_dgram_sendmsg repeats this test when it sends.
        if (other->pair && other->pair != sk) {
            sock_put(other);
            return -EPERM;
        }
    }
    if (sk->pair)
        sock_put(sk->pair);
    // The reference from unix_find_other becomes the peer reference; after AF_UNSPEC other is null
    // and the old peer is simply dropped.
    sk->pair = other;
    return 0;
}

long unix_wait_for_peer(sock* other, long timeo)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    // The state is set before the tests, so a wake-up arriving between them and schedule_timeout
    // ends the sleep at once instead of being lost. Waiters are exclusive and queued at the tail,
    // so WAKE_INTERRUPTIBLE_ONE takes the oldest. The caller must repeat its own checks
    // afterwards.
    current->state = TASK_INTERRUPTIBLE | TASK_EXCLUSIVE;
    add_wait_queue_tail(&U(other).peer_wait, &wait);
    if (!other->dead && !(other->shutdown & RCV_SHUTDOWN) &&
        skb_queue_len(&other->receive_queue) > other->max_ack_backlog)
        timeo = schedule_timeout(timeo);
    current->state = TASK_RUNNING;
    remove_wait_queue(&U(other).peer_wait, &wait);
    return timeo;
}

int unix_stream_connect(socket* s, sockaddr* uaddr, int addr_len, int flags)
{
    auto* sunaddr = (sockaddr_un*)uaddr;
    sock* sk = s->sk;
    unsigned int hash = 0;
    int len = unix_mkname(sunaddr, addr_len, &hash);
    if (len < 0)
        return len;
    if (s->passcred && !U(sk).addr) {
        int e = unix_autobind(s);
        if (e)
            return e;
    }
    long timeo = (flags & O_NONBLOCK) ? 0 : sk->sndtimeo;
    int err = -ENOMEM;
    sock* other = nullptr;
    sk_buff* skb = nullptr;
    // The embryo and its buffer are made before the listener is looked up, because allocating may
    // sleep and the listener could close meanwhile.
    sock* newsk = unix_create_sock(nullptr);
    if (!newsk)
        goto out;
    skb = sock_wmalloc(newsk, 1, 0, ALLOC_KERNEL);
    if (!skb)
        goto out;
restart:
    other = unix_find_other(sunaddr, len, sk->type, hash, &err);
    if (!other)
        goto out;
    if (other->dead) {
        sock_put(other);
        other = nullptr;
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->state != TCP_LISTEN)
        goto out;
    if (skb_queue_len(&other->receive_queue) > other->max_ack_backlog) {
        err = -EAGAIN;
        if (!timeo)
            goto out;
        timeo = unix_wait_for_peer(other, timeo);
        err = -ERESTARTSYS;
        if (signal_pending(current))
            goto out;
        // The listener may have closed during the sleep, so the name is looked up afresh, with
        // only the remaining time left to wait.
        sock_put(other);
        other = nullptr;
        goto restart;
    }
    // Tested after the wait, as another thread may have connected this sock in the meantime.
    if (sk->state == TCP_ESTABLISHED) {
        err = -EISCONN;
        goto out;
    }
    if (sk->state != TCP_CLOSE) {
        err = -EINVAL;
        goto out;
    }
    // The embryo is the listener's side of the new connection.
    sock_hold(sk);
    // Each end holds a reference on the other: sk is held for newsk->pair here, newsk for sk->pair
    // below. No step from here on can fail, so the exit at out never has to undo them.
    newsk->pair = sk;
    newsk->state = TCP_ESTABLISHED;
    newsk->type = SOCK_STREAM;
    newsk->peercred.pid = current->pid;
    newsk->peercred.uid = (int)current->euid;
    newsk->peercred.gid = (int)current->egid;
    newsk->sleep = &U(newsk).peer_wait;
    if (U(other).addr) {
        U(other).addr->refcnt++;
        U(newsk).addr = U(other).addr;
    }
    if (U(other).dentry)
        U(newsk).dentry = dget(U(other).dentry);
    // The client sees the credentials recorded when the listener called listen; the embryo carries
    // those of the connecting task.
    sk->peercred = other->peercred;
    sock_hold(newsk);
    sk->pair = newsk;
    s->state = SS_CONNECTED;
    sk->state = TCP_ESTABLISHED;
    skb_queue_tail(&other->receive_queue, skb);
    other->data_ready(other, 0);
    sock_put(other);
    return 0;
out:
    if (skb)
        kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

int unix_socketpair(socket* a, socket* b)
{
    sock* ska = a->sk;
    sock* skb = b->sk;
    sock_hold(ska);
    sock_hold(skb);
    ska->pair = skb;
    skb->pair = ska;
    if (ska->type != SOCK_DGRAM) {
        ska->state = TCP_ESTABLISHED;
        skb->state = TCP_ESTABLISHED;
        a->state = SS_CONNECTED;
        b->state = SS_CONNECTED;
    }
    return 0;
}

int unix_listen(socket* s, int backlog)
{
    sock* sk = s->sk;
    if (s->type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (!U(sk).addr)
        return -EINVAL;
    if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
        return -EINVAL;
    // A larger backlog may make room for connectors already asleep in unix_wait_for_peer, so they
    // are all woken to test again.
    if (backlog > sk->max_ack_backlog)
        __wake_up(&U(sk).peer_wait, WAKE_INTERRUPTIBLE_ALL);
    sk->max_ack_backlog = (u16)backlog;
    sk->state = TCP_LISTEN;
    sk->peercred.pid = current->pid;
    sk->peercred.uid = (int)current->euid;
    sk->peercred.gid = (int)current->egid;
    return 0;
}

int unix_accept(socket* s, socket* newsock, int flags)
{
    sock* sk = s->sk;
    if (s->type != SOCK_STREAM)
        return -EOPNOTSUPP;
    if (sk->state != TCP_LISTEN)
        return -EINVAL;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    if (!skb)
        return err ? err : -EINVAL; // shut down for receiving: nothing to graft
    // The buffer was only a carrier. Freeing it drops the reference it held, and the embryo lives
    // on by the one the queue owned, which newsock now takes over.
    sock* tsk = skb->sk;
    kfree_skb(skb);
    __wake_up(&U(sk).peer_wait, WAKE_INTERRUPTIBLE_ONE);
    newsock->state = SS_CONNECTED;
    local_bh_disable();
    tsk->sleep = &newsock->wait;
    newsock->sk = tsk;
    tsk->sock_socket = newsock;
    local_bh_enable();
    return 0;
}

int unix_getname(socket* s, sockaddr* uaddr, int* uaddr_len, int peer)
{
    sock* sk = s->sk;
    if (peer) {
        sk = sk->pair;
        if (!sk)
            return -ENOTCONN;
    }
    auto* sunaddr = (sockaddr_un*)uaddr;
    unix_address* addr = U(sk).addr;
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        *uaddr_len = (int)sizeof(short);
    } else {
        memcpy(sunaddr, addr->name, (size_t)addr->len);
        *uaddr_len = addr->len;
    }
    return 0;
}

int unix_shutdown(socket* s, int mode)
{
    sock* sk = s->sk;
    // Adding one turns the caller's 0, 1 and 2 into the bits for receive, send and both.
    mode = (mode + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN);
    if (!mode)
        return 0;
    sk->shutdown |= (u16)mode;
    sk->state_change(sk);
    sock* other = sk->pair;
    if (other && sk->type == SOCK_STREAM) {
        // What one end stops sending the other can no longer receive, so the two bits swap sides.
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        other->shutdown |= (u16)peer_mode;
        other->state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sock_wake_async(other->sock_socket, 1, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sock_wake_async(other->sock_socket, 1, POLL_IN);
    }
    return 0;
}

int unix_ioctl(socket* s, unsigned int cmd, unsigned long arg)
{
    sock* sk = s->sk;
    int amount;
    switch (cmd) {
    case SIOCOUTQ:
        amount = sk->wmem_alloc;
        break;
    case SIOCINQ: {
        if (sk->state == TCP_LISTEN)
            return -EINVAL;
        // The guard keeps the buffer from being dequeued and freed between the peek and the
        // reading of its length. It ends with this block, before put_user, which may sleep. Only
        // the first buffer is counted.
        irq_guard g;
        sk_buff* skb = skb_peek(&sk->receive_queue);
        amount = skb ? (int)skb->len : 0;
        break;
    }
    default:
        return -EINVAL;
    }
    return put_user(amount, (int*)arg) ? -EFAULT : 0;
}

unsigned int unix_poll(filp* file, socket* s, poll_table* wait)
{
    sock* sk = s->sk;
    if (sk->sleep)
        poll_wait(file, sk->sleep, wait);
    unsigned int mask = 0;
    if (sk->err)
        mask |= POLLERR;
    if (sk->shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->receive_queue) || (sk->shutdown & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    if (sk->type == SOCK_STREAM && sk->state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->wmem_alloc * 4 <= sk->sndbuf)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

// ---- message transfer ----

void unix_destruct_fds(sk_buff* skb);

void unix_attach_fds(scm_cookie* scm, sk_buff* skb)
{
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_inflight(scm->fp->fp[i]);
    // From here the buffer owns the list. Clearing scm->fp keeps the caller from releasing it as
    // well, and means that only the first buffer of a long stream send carries the descriptors.
    UNIXCB(skb).fp = scm->fp;
    skb->destructor = unix_destruct_fds;
    scm->fp = nullptr;
}

void unix_detach_fds(scm_cookie* scm, sk_buff* skb)
{
    scm->fp = UNIXCB(skb).fp;
    // The buffer no longer has descriptors to release but is still charged to its sender, so the
    // plain destructor takes over.
    skb->destructor = sock_wfree;
    UNIXCB(skb).fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->fp[i]);
}

// Runs for a buffer freed with its descriptors undelivered, as when a queue is purged or a send
// fails. Since it stands in for sock_wfree as the destructor, it has to return the sender's charge
// itself.
void unix_destruct_fds(sk_buff* skb)
{
    scm_cookie scm = {};
    unix_detach_fds(&scm, skb);
    __scm_destroy(&scm);
    sock_wfree(skb);
}

void unix_copy_addr(msghdr* msg, sock* sk)
{
    msg->msg_namelen = (int)sizeof(short);
    if (unix_address* a = U(sk).addr) {
        msg->msg_namelen = a->len;
        memcpy(msg->msg_name, a->name, (size_t)a->len);
    }
}

int unix_dgram_sendmsg(socket* s, msghdr* msg, int len, scm_cookie* scm)
{
    sock* sk = s->sk;
    auto* sunaddr = (sockaddr_un*)msg->msg_name;
    sock* other = nullptr;
    int namelen = 0;
    unsigned int hash = 0;
    int err;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_namelen) {
        err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
        if (err < 0)
            return err;
        namelen = err;
    } else {
        other = sk->pair;
        if (!other)
            return -ENOTCONN;
        sock_hold(other);
    }
    if (s->passcred && !U(sk).addr) {
        err = unix_autobind(s);
        if (err) {
            if (other)
                sock_put(other);
            return err;
        }
    }
    // A datagram goes whole into one buffer: one larger than the send
    // buffer can ever hold would only wait for room that never comes.
    if ((unsigned)len > (unsigned)sk->sndbuf - 32) {
        if (other)
            sock_put(other);
        return -EMSGSIZE;
    }
    bool noblock = msg->msg_flags & MSG_DONTWAIT;
    sk_buff* skb = sock_alloc_send_skb(sk, (unsigned)len, 0, noblock, &err);
    if (!skb)
        goto out;
    UNIXCB(skb).creds = scm->creds;
    UNIXCB(skb).fp = nullptr;
    if (scm->fp)
        unix_attach_fds(scm, skb);
    skb->transport_hdr = skb->data;
    err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, len);
    if (err)
        goto out_free;
    {
        long timeo = noblock ? 0 : sk->sndtimeo;
    restart:
        if (!other) {
            err = -ECONNRESET;
            // There is no name to look up: the sender's peer was changed during the wait and the
            // old one has died.
            if (!sunaddr)
                goto out_free;
            other = unix_find_other(sunaddr, namelen, s->type, hash, &err);
            if (!other)
                goto out_free;
        }
        for (;;) {
            err = -EPERM;
            if (other->pair && other->pair != sk)
                goto out_unlock;
            if (other->dead) {
                // Gone: a peer's end fails the send, a name is looked up again.
                bool was_peer = other == sk->pair;
                // Two references may go: the one this send took and, for a peer, the one that
                // sk->pair stood for.
                sock_put(other);
                other = nullptr;
                if (was_peer) {
                    sock_put(sk->pair);
                    sk->pair = nullptr;
                    err = -ECONNREFUSED;
                    goto out_free;
                }
                goto restart;
            }
            err = -EPIPE;
            if (other->shutdown & RCV_SHUTDOWN)
                goto out_unlock;
            if (skb_queue_len(&other->receive_queue) <= other->max_ack_backlog)
                break;
            err = -EAGAIN;
            if (!timeo)
                goto out_unlock;
            timeo = unix_wait_for_peer(other, timeo);
            err = -ERESTARTSYS;
            if (signal_pending(current))
                goto out_unlock;
        }
        // The buffer belongs to the receiver from here on and may already have been read and
        // freed, so only len is used afterwards.
        skb_queue_tail(&other->receive_queue, skb);
        other->data_ready(other, len);
        sock_put(other);
        return len;
    }
out_unlock:
    if (other)
        sock_put(other);
    // Cleared because the code at out would otherwise drop the reference again.
    other = nullptr;
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    return err;
}

int unix_dgram_recvmsg(socket* s, msghdr* msg, int size, int flags, scm_cookie* scm)
{
    sock* sk = s->sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    // Taking a datagram makes room, so one blocked sender is woken. After a peek the queue is as
    // long as before, and the sender goes back to waiting.
    __wake_up(&U(sk).peer_wait, WAKE_INTERRUPTIBLE_ONE);
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);
    // With size 100 and a datagram of 300 bytes, 100 are copied, MSG_TRUNC is set and the other
    // 200 go with the buffer, unless MSG_PEEK left it queued.
    if (size > (int)skb->len)
        size = (int)skb->len;
    else if (size < (int)skb->len)
        msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, size);
    if (!err) {
        scm->creds = UNIXCB(skb).creds;
        if (!(flags & MSG_PEEK)) {
            if (UNIXCB(skb).fp)
                unix_detach_fds(scm, skb);
        } else if (UNIXCB(skb).fp) {
            scm->fp = scm_fp_dup(UNIXCB(skb).fp);
        }
        err = size;
    }
    skb_free_datagram(sk, skb);
    return err;
}

int unix_stream_sendmsg(socket* s, msghdr* msg, int len, scm_cookie* scm)
{
    sock* sk = s->sk;
    int sent = 0;
    int err = 0;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_namelen)
        return sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    sock* other = sk->pair;
    if (!other)
        return -ENOTCONN;
    sock_hold(other);
    if (sk->shutdown & SEND_SHUTDOWN)
        goto pipe_err;
    while (sent < len) {
        int size = len - sent;
        // One buffer takes at most half of sndbuf less 16, 32752 bytes for 65536, so that a single
        // piece does not use up the whole allowance.
        if (size > sk->sndbuf / 2 - 16)
            size = sk->sndbuf / 2 - 16;
        // For more than 4080 bytes the allocator may settle for a buffer of that size when a large
        // one cannot be had, which is why size is cut to the tailroom afterwards. The loop then
        // sends the rest.
        unsigned long fallback = size > 4080 ? 4080 : 0;
        sk_buff* skb = sock_alloc_send_skb(sk, (unsigned)size, fallback, msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out;
        if (size > skb_tailroom(skb))
            size = skb_tailroom(skb);
        UNIXCB(skb).creds = scm->creds;
        UNIXCB(skb).fp = nullptr;
        if (scm->fp)
            unix_attach_fds(scm, skb);
        err = memcpy_fromiovec(skb_put(skb, (unsigned)size), msg->msg_iov, size);
        if (err) {
            kfree_skb(skb);
            goto out;
        }
        if (other->dead || (other->shutdown & RCV_SHUTDOWN)) {
            kfree_skb(skb);
            goto pipe_err;
        }
        skb_queue_tail(&other->receive_queue, skb);
        other->data_ready(other, size);
        sent += size;
    }
out:
    sock_put(other);
    return sent ? sent : err;
pipe_err:
    // After partial progress the caller gets the byte count and no signal; SIGPIPE and -EPIPE are
    // for a send that queued nothing.
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    sock_put(other);
    return sent ? sent : -EPIPE;
}

long unix_stream_data_wait(sock* sk, long timeo)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(sk->sleep, &wait);
    for (;;) {
        // Set before the tests on each round, so that data arriving after them still ends the
        // sleep. An expired timeo is 0 and leaves the loop.
        current->state = TASK_INTERRUPTIBLE;
        if (!skb_queue_empty(&sk->receive_queue) || sk->err || (sk->shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        sk->sock_socket->flags |= SOCK_WAITDATA;
        timeo = schedule_timeout(timeo);
        sk->sock_socket->flags &= ~SOCK_WAITDATA;
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return timeo;
}

bool same_creds(const ucred& a, const ucred& b)
{
    return a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

int unix_stream_recvmsg(socket* s, msghdr* msg, int size, int flags, scm_cookie* scm)
{
    sock* sk = s->sk;
    if (sk->state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The bytes needed before an empty queue ends the read instead of making it wait: all of size
    // with MSG_WAITALL, else rcvlowat capped at size. With rcvlowat 1 and size 500, one byte is
    // enough.
    int target = (flags & MSG_WAITALL) ? size : (sk->rcvlowat < size ? sk->rcvlowat : size);
    long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->rcvtimeo;
    auto* sunaddr = (sockaddr_un*)msg->msg_name;
    msg->msg_namelen = 0;
    int copied = 0;
    int err = 0;
    bool have_creds = false;
    // Holds out other readers, so that two reads cannot take alternate buffers of the stream and a
    // buffer put back at the head returns to its place.
    down(&U(sk).read_sem);
    do {
        sk_buff* skb = skb_dequeue(&sk->receive_queue);
        if (!skb) {
            if (copied >= target)
                break;
            err = sock_error(sk);
            if (err)
                break;
            // err is 0 here, so with nothing copied the read returns 0, end of file.
            if (sk->shutdown & RCV_SHUTDOWN)
                break;
            err = -EAGAIN;
            if (!timeo)
                break;
            // The semaphore is not held during the sleep, or a non-blocking reader of the same
            // socket would be stuck behind it.
            up(&U(sk).read_sem);
            timeo = unix_stream_data_wait(sk, timeo);
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                return copied ? copied : err;
            }
            err = 0;
            down(&U(sk).read_sem);
            continue;
        }
        if (have_creds) {
            // One set of credentials describes the whole result, so data sent under different ones
            // is not joined in one read. The buffer goes back to the head for the next call.
            if (!same_creds(scm->creds, UNIXCB(skb).creds)) {
                skb_queue_head(&sk->receive_queue, skb);
                break;
            }
        } else {
            scm->creds = UNIXCB(skb).creds;
            have_creds = true;
        }
        if (sunaddr) {
            unix_copy_addr(msg, skb->sk);
            sunaddr = nullptr;
        }
        int chunk = (int)skb->len < size ? (int)skb->len : size;
        // On a fault the whole buffer goes back, so the next read starts with it again; bytes
        // copied from earlier buffers still count as the result.
        if (memcpy_toiovec(msg->msg_iov, skb->data, chunk)) {
            skb_queue_head(&sk->receive_queue, skb);
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;
        if (!(flags & MSG_PEEK)) {
            skb_pull(skb, (unsigned)chunk);
            if (UNIXCB(skb).fp)
                unix_detach_fds(scm, skb);
            if (skb->len) {
                skb_queue_head(&sk->receive_queue, skb);
                break;
            }
            kfree_skb(skb);
            // Stops after a buffer that carried descriptors, since scm->fp holds one list and the
            // next buffer could replace it.
            if (scm->fp)
                break;
        } else {
            if (UNIXCB(skb).fp)
                scm->fp = scm_fp_dup(UNIXCB(skb).fp);
            // A peeked buffer goes back to the head, so looping would only meet it again; a peek
            // therefore shows at most one buffer.
            skb_queue_head(&sk->receive_queue, skb);
            break;
        }
    } while (size);
    up(&U(sk).read_sem);
    return copied ? copied : err;
}

proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
};

proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = datagram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
};

int unix_create(socket* s, int protocol)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;
    s->state = SS_UNCONNECTED;
    switch (s->type) {
    case SOCK_STREAM:
        s->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // Raw sockets become datagram ones. Changing the type before the sock is made matters
        // because lookups go by type.
        s->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        s->ops = &unix_dgram_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create_sock(s) ? 0 : -ENOMEM;
}

net_proto_family unix_family_ops = {PF_UNIX, unix_create};

// One line per sock; the text is made from the start each time and the
// window [offset, offset + length) handed back.
int unix_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_text_window w(buffer, offset, length);
    w.line(sprintf(buffer, "Num       RefCount Protocol Flags    Type St Inode Path\n"));
    bool done = true;
    for (int i = 0; i <= UNIX_HASH_SIZE && done; i++) {
        for (sock* s = unix_socket_table[i]; s; s = s->next) {
            socket* so = s->sock_socket;
            // A sock in TCP_ESTABLISHED with no socket is an embryo not yet accepted, and is shown
            // as SS_CONNECTING.
            int st = so ? (s->state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                        : (s->state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
            char* p = w.end();
            int len = sprintf(p, "%p: %08X %08X %08X %04X %02X %5ld", (void*)s, s->refcnt, 0,
                              s->state == TCP_LISTEN ? 0x10000 : 0, s->type, st, so ? (long)so->ino->i_ino : 0L);
            if (unix_address* a = U(s).addr) {
                p[len++] = ' ';
                // n leaves out the family. In an abstract name '@' stands for the leading zero: an
                // autobound name has len 8, so n is 6 and five digits are copied.
                int n = a->len - (int)sizeof(short);
                if (!a->name->sun_path[0]) {
                    p[len++] = '@';
                    memcpy(p + len, a->name->sun_path + 1, (size_t)(n - 1));
                    len += n - 1;
                } else {
                    // the stored path ends with its terminating zero
                    memcpy(p + len, a->name->sun_path, (size_t)(n - 1));
                    len += n - 1;
                }
            }
            p[len++] = '\n';
            // A false result ends both loops through done, and *eof stays unset, so the text is
            // not reported as complete.
            if (!w.line(len)) {
                done = false;
                break;
            }
        }
    }
    if (done)
        *eof = 1;
    return w.finish(start);
}

} // namespace

extern "C" {

__init void unix_proto_init(net_proto*)
{
    printk("<6>Kavel: Unix domain sockets 1.0/SMP for Tamro Kavel.0.\n");
    sock_register(&unix_family_ops);
    proc_entry* ent = create_proc_entry("net/unix", 0, nullptr);
    if (ent)
        ent->read_proc = unix_read_proc;
}

} // extern "C"
