// The common part of every sock: creation, socket-level options, memory
// charges, the wait for send memory, the user lock and the default
// callbacks. Charges, reference counts and errors change with interrupts
// held off, because buffer destructors run in any context.
#include <abi/errno.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/dst.h>
#include <tamro/fasync.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/string.h>

extern "C" {
// Caps the value given to SO_SNDBUF before it is doubled, so with this setting a send buffer can
// be raised to 65534 at most.
int sock_wmem_max = 32767;
// Twice this bounds a receive buffer: room for one datagram of the
// largest size (65535 bytes and its buffer record).
int sock_rmem_max = 65535;
// The two defaults go into a new sock as they stand, without the doubling that the socket options
// apply.
int sock_wmem_default = 32767;
int sock_rmem_default = 32767;
// Bounds the option memory charged to one sock at a time; sock_kmalloc keeps the sum below this
// figure.
int sock_optmem_max = 10240;
}

namespace {

// Filled in once by sk_init. Both sk_alloc and sk_free use it without a test, so no sock can be
// made before that call.
kmem_cache* sk_cachep;

// Ticks from a user {seconds, microseconds}; no time-out is the largest.
int sock_set_timeout(long* timeo, char* optval, int optlen)
{
    if (optlen < 8)
        return -EINVAL;
    long tv[2];
    if (copy_from_user(tv, optval, sizeof(tv)))
        return -EFAULT;
    *timeo = MAX_SCHEDULE_TIMEOUT;
    // Zero in both parts means wait without limit, which the line above has already stored.
    if (tv[0] == 0 && tv[1] == 0)
        return 0;
    // Larger second counts also stay at the unlimited value, which keeps the multiplication by HZ
    // from overflowing a 32-bit long. Otherwise microseconds round up to whole ticks: if HZ is
    // 100, a tick is 10000 microseconds and {1, 1} gives 100 + 1 = 101 ticks.
    if (tv[0] > 21474834L)
        return 0;
    *timeo = tv[0] * HZ + (tv[1] + (1000000 / HZ - 1)) / (1000000 / HZ);
    return 0;
}

// Takes a pending error with interrupts held off.
int take_error(int* e)
{
    // Reading and clearing must be one step. An error stored by an interrupt between the two would
    // be wiped out without being reported.
    irq_guard g;
    int v = *e;
    *e = 0;
    return v;
}

// Sleeps until the send charge drops below sndbuf, sending is shut down, an error arrives, a
// signal is pending or the time runs out. It returns the ticks left and does not say which of
// these happened, so sock_alloc_send_skb tests everything again.
long sock_wait_for_wmem(sock* sk, long timeo)
{
    socket* s = sk->sock_socket;
    // The sender is going to sleep and will be woken directly, so the request for a write-space
    // signal that sock_alloc_send_skb has just set is withdrawn.
    if (s)
        s->flags &= ~SOCK_NOSPACE;
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(sk->sleep, &wait);
    for (;;) {
        if (signal_pending(current))
            break;
        // The state changes before the condition is tested. A wake-up arriving between the test
        // and schedule_timeout then makes the task runnable again instead of being lost.
        current->state = TASK_INTERRUPTIBLE;
        if (sk->wmem_alloc < sk->sndbuf || (sk->shutdown & SEND_SHUTDOWN) || sk->err || !timeo)
            break;
        timeo = schedule_timeout(timeo);
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(sk->sleep, &wait);
    return timeo;
}

} // namespace

extern "C" {

// With zero unset, the object comes back with whatever the cache held, including its lock and
// family, so the caller must fill in all of it.
sock* sk_alloc(int family, int priority, int zero)
{
    auto* sk = (sock*)kmem_cache_alloc(sk_cachep, priority);
    if (sk && zero) {
        memset(sk, 0, sizeof(*sk));
        sk->family = (u16)family;
        sk->lock.users = 0;
        init_waitqueue_head(&sk->lock.wq);
    }
    return sk;
}

void sk_free(sock* sk)
{
    // The hook runs while the sock is still whole. It is null in a zeroed sock that never went
    // through sock_init_data.
    if (sk->destruct)
        sk->destruct(sk);
    // Option memory still charged here means that a sock_kmalloc was not matched by a sock_kfree_s
    // of the same size. It is only reported, and the sock is freed regardless.
    if (sk->omem_alloc)
        printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", sk->omem_alloc);
    kmem_cache_free(sk_cachep, sk);
}

void sk_init(void)
{
    sk_cachep = kmem_cache_create("sock", sizeof(sock), 0, CACHE_HWALIGN, nullptr, nullptr);
    if (!sk_cachep)
        panic("cannot create sock cache");
}

// A state change concerns every sleeper, so all are woken, while the data, error and space
// callbacks below wake one.
void sock_def_wakeup(sock* sk)
{
    if (!sk->dead && sk->sleep)
        __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ALL);
}

void sock_def_readable(sock* sk, int)
{
    if (sk->dead)
        return;
    if (sk->sleep)
        __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ONE);
    // Mode 1 sends no signal while SOCK_WAITDATA is set on the socket.
    sock_wake_async(sk->sock_socket, 1, POLL_IN);
}

void sock_def_error_report(sock* sk)
{
    if (sk->dead)
        return;
    if (sk->sleep)
        __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ONE);
    // Mode 0 signals whatever the socket's flags say, so an error is not held back as readable
    // data can be.
    sock_wake_async(sk->sock_socket, 0, POLL_ERR);
}

void sock_def_write_space(sock* sk)
{
    if (sk->dead)
        return;
    // Waits until at least half the budget is free, so that senders are not woken for every small
    // buffer. With sndbuf at 32767 the wake-up comes at a charge of 16383 or less, since 16384 * 2
    // is already too much.
    if (sk->wmem_alloc * 2 <= sk->sndbuf) {
        if (sk->sleep)
            __wake_up(sk->sleep, WAKE_INTERRUPTIBLE_ONE);
        if (!(sk->shutdown & SEND_SHUTDOWN) && sock_wspace(sk) >= 2048)
            sock_wake_async(sk->sock_socket, 2, POLL_OUT);
    }
}

void sock_def_destruct(sock* sk)
{
    if (sk->protinfo.destruct_hook)
        kfree(sk->protinfo.destruct_hook);
}

// Expects a sock already zeroed by sk_alloc, because the charges, the error fields and the backlog
// are not set here. The socket may be null; the sock then has no wait queue and the callbacks skip
// the wake-up.
void sock_init_data(socket* s, sock* sk)
{
    skb_queue_head_init(&sk->receive_queue);
    skb_queue_head_init(&sk->write_queue);
    skb_queue_head_init(&sk->error_queue);
    init_timer(&sk->timer);
    sk->allocation = ALLOC_KERNEL;
    sk->state = TCP_CLOSE;
    sk->zapped = 1;
    sk->sock_socket = s;
    sk->rcvbuf = sock_rmem_default;
    sk->sndbuf = sock_wmem_default;
    if (s) {
        // The sock borrows the wait queue inside the socket. The default callbacks therefore test
        // dead before they touch sleep or sock_socket.
        sk->sleep = &s->wait;
        sk->type = s->type;
        s->sk = sk;
    } else {
        sk->sleep = nullptr;
    }
    sk->state_change = sock_def_wakeup;
    sk->data_ready = sock_def_readable;
    sk->write_space = sock_def_write_space;
    sk->error_report = sock_def_error_report;
    sk->destruct = sock_def_destruct;
    sk->peercred.pid = 0;
    // Until a protocol fills them in, the peer's ids read as -1 and its pid as 0, so they cannot
    // be mistaken for root's.
    sk->peercred.uid = -1;
    sk->peercred.gid = -1;
    sk->rcvlowat = 1;
    sk->rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sndtimeo = MAX_SCHEDULE_TIMEOUT;
    // This first reference belongs to the creator; sklist_destroy_socket is one place that gives
    // it up.
    sk->refcnt = 1;
}

int sock_setsockopt(socket* s, int, int optname, char* optval, int optlen)
{
    sock* sk = s->sk;
    // Every option needs at least an int, even those that read a larger structure later. The
    // signed comparison also turns away negative lengths.
    if (optlen < (int)sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, (int*)optval))
        return -EFAULT;
    int on = val != 0;
    int ret = 0;
    // Holding the sock this way leaves soft interrupts on, so the cases below may sleep in
    // copy_from_user. They must leave by break, not return, or release_sock is skipped and the
    // sock stays locked.
    lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sk->debug = (u8)on;
        break;
    case SO_REUSEADDR:
        sk->reuse = (u8)on;
        break;
    case SO_KEEPALIVE:
        sk->keepopen = (u8)on;
        break;
    case SO_NO_CHECK:
        sk->no_check = (u8)on;
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
            sk->priority = (u32)val;
        else
            ret = -EPERM;
        break;
    case SO_BSDCOMPAT:
        sk->bsd_compat = (u8)on;
        break;
    case SO_DONTROUTE:
        sk->localroute = (u8)on;
        break;
    case SO_PASSCRED:
        s->passcred = (u8)on;
        break;
    case SO_BINDTODEVICE:
        if (!capable(CAP_NET_RAW)) {
            ret = -EPERM;
        } else if (on) {
            // Here on comes from the first four bytes of the name, so any name with a nonzero byte
            // among them lands in this branch, and four zero bytes remove the binding below.
            char name[IFNAMSIZ];
            int n = optlen < IFNAMSIZ ? optlen : IFNAMSIZ;
            memset(name, 0, sizeof(name));
            if (copy_from_user(name, optval, (unsigned long)n)) {
                ret = -EFAULT;
                break;
            }
            // A name filling all 16 bytes has no terminator: cut it at 15
            // so that the lookup never reads past the buffer.
            name[IFNAMSIZ - 1] = 0;
            // The cached route may lead through another device, so it is dropped before the
            // binding changes. The pointer is cleared before the reference is given back.
            if (sk->dst_cache) {
                dst_entry* old = sk->dst_cache;
                sk->dst_cache = nullptr;
                dst_put(old);
            }
            if (!name[0]) {
                sk->bound_dev_if = 0;
            } else if (net_device* dev = __dev_get_by_name(name)) {
                sk->bound_dev_if = dev->ifindex;
            } else {
                ret = -ENODEV;
            }
        } else {
            sk->bound_dev_if = 0;
        }
        break;
    case SO_BROADCAST:
        sk->broadcast = (u8)on;
        break;
    case SO_LINGER: {
        linger l;
        if (optlen < (int)sizeof(l)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&l, optval, sizeof(l))) {
            ret = -EFAULT;
            break;
        }
        if (!l.l_onoff) {
            sk->linger = 0;
        } else {
            // The unsigned cast makes a negative time huge, so it is capped like any other value
            // too large to multiply by HZ.
            sk->lingertime = (unsigned)l.l_linger > 21474835u ? 0x7fffffffu : (u32)l.l_linger * HZ;
            sk->linger = 1;
        }
        break;
    }
    case SO_OOBINLINE:
        sk->urginline = (u8)on;
        break;
    case SO_SNDBUF: {
        // A negative request becomes a huge unsigned number and gets the maximum: -1 gives 32767,
        // doubled to 65534. A request of 100 doubles to 200 and is raised to 2048.
        unsigned v = (unsigned)val > (unsigned)sock_wmem_max ? (unsigned)sock_wmem_max : (unsigned)val;
        v *= 2;
        sk->sndbuf = v < 2048 ? 2048 : (int)v;
        // A larger budget may already have room for a sleeping sender, and no buffer need be freed
        // to tell it so.
        sk->write_space(sk);
        break;
    }
    case SO_RCVBUF: {
        unsigned v = (unsigned)val > (unsigned)sock_rmem_max ? (unsigned)sock_rmem_max : (unsigned)val;
        v *= 2;
        sk->rcvbuf = v < 128 ? 128 : (int)v;
        break;
    }
    case SO_RCVLOWAT:
        // The mark stays at 1 or more: zero becomes 1 and a negative value becomes the largest
        // int.
        sk->rcvlowat = val < 0 ? 0x7fffffff : val ? val : 1;
        break;
    case SO_SNDTIMEO:
        ret = sock_set_timeout(&sk->sndtimeo, optval, optlen);
        break;
    case SO_RCVTIMEO:
        ret = sock_set_timeout(&sk->rcvtimeo, optval, optlen);
        break;
    default:
        ret = -ENOPROTOOPT;
    }
    release_sock(sk);
    return ret;
}

int sock_getsockopt(socket* s, int, int optname, char* optval, int* optlen)
{
    sock* sk = s->sk;
    union {
        int val;
        linger ling;
        long tm[2];
        ucred cred;
        char addr[MAX_SOCK_ADDR];
    } v;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    int lv = sizeof(int);
    // Clearing the whole union keeps old stack bytes from reaching the user, and gives an
    // unlimited time-out its {0, 0} form without further work.
    memset(&v, 0, sizeof(v));
    switch (optname) {
    case SO_DEBUG: v.val = sk->debug; break;
    case SO_REUSEADDR: v.val = sk->reuse; break;
    case SO_KEEPALIVE: v.val = sk->keepopen; break;
    case SO_NO_CHECK: v.val = sk->no_check; break;
    case SO_PRIORITY: v.val = (int)sk->priority; break;
    case SO_BSDCOMPAT: v.val = sk->bsd_compat; break;
    case SO_DONTROUTE: v.val = sk->localroute; break;
    case SO_PASSCRED: v.val = s->passcred; break;
    case SO_PEERCRED:
        v.cred = sk->peercred;
        lv = sizeof(ucred);
        break;
    case SO_PEERNAME: {
        int alen;
        if (s->ops->getname(s, (sockaddr*)v.addr, &alen, 2))
            return -ENOTCONN;
        // Asking for more bytes than the name has is an error here, not a short copy. A negative
        // length passes this test and is caught before the final copy.
        if (alen < len)
            return -EINVAL;
        lv = len;
        break;
    }
    case SO_BROADCAST: v.val = sk->broadcast; break;
    case SO_LINGER:
        v.ling.l_onoff = sk->linger;
        v.ling.l_linger = (int)(sk->lingertime / HZ);
        lv = sizeof(linger);
        break;
    case SO_OOBINLINE: v.val = sk->urginline; break;
    case SO_SNDBUF: v.val = sk->sndbuf; break;
    case SO_RCVBUF: v.val = sk->rcvbuf; break;
    case SO_SNDLOWAT: v.val = 1; break;
    case SO_RCVLOWAT: v.val = sk->rcvlowat; break;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
        long t = optname == SO_SNDTIMEO ? sk->sndtimeo : sk->rcvtimeo;
        if (t != MAX_SCHEDULE_TIMEOUT) {
            v.tm[0] = t / HZ;
            // Whole ticks convert back to microseconds: if HZ is 100, 150 ticks read as {1,
            // 500000}.
            v.tm[1] = (t % HZ) * (1000000 / HZ);
        }
        lv = 8;
        break;
    }
    case SO_ERROR:
        // Reading the error consumes it. The soft error is taken only when no hard one was
        // pending, so a second call can still fetch it.
        v.val = take_error(&sk->err);
        if (!v.val)
            v.val = take_error(&sk->err_soft);
        break;
    case SO_TYPE: v.val = sk->type; break;
    default:
        return -ENOPROTOOPT;
    }
    if (len > lv)
        len = lv;
    // The length was cut to the option's size above; the sign test must come before the cast,
    // which would turn a negative length into a huge one.
    if (len < 0 || copy_to_user(optval, &v, (unsigned long)len))
        return -EFAULT;
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

// The test looks at the charge before this buffer, not after it, so the last buffer may overshoot:
// at 32766 of 32767 one more of any size is let through. With force set the budget is ignored.
sk_buff* sock_wmalloc(sock* sk, unsigned long size, int force, int priority)
{
    if (force || sk->wmem_alloc < sk->sndbuf) {
        sk_buff* skb = alloc_skb((unsigned int)size, priority);
        if (skb) {
            skb_set_owner_w(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

sk_buff* sock_rmalloc(sock* sk, unsigned long size, int force, int priority)
{
    if (force || sk->rmem_alloc < sk->rcvbuf) {
        sk_buff* skb = alloc_skb((unsigned int)size, priority);
        if (skb) {
            skb_set_owner_r(skb, sk);
            return skb;
        }
    }
    return nullptr;
}

// Undoes the charge of a send buffer. The callback runs once interrupts are restored, and sock_put
// comes last because it may free the sock.
void sock_wfree(sk_buff* skb)
{
    sock* sk = skb->sk;
    {
        irq_guard g;
        sk->wmem_alloc -= (int)skb->truesize;
    }
    sk->write_space(sk);
    sock_put(sk);
}

// Unlike sock_wfree this drops no reference, so the sock must outlive its receive buffers;
// sklist_destroy_socket waits for rmem_alloc to reach zero for that reason.
void sock_rfree(sk_buff* skb)
{
    irq_guard g;
    skb->sk->rmem_alloc -= (int)skb->truesize;
}

void* sock_kmalloc(sock* sk, int size, int priority)
{
    // The unsigned comparison rejects negative sizes. The sum must stay under the limit, so with
    // nothing charged 10239 bytes pass and 10240 do not.
    if ((unsigned)size > (unsigned)sock_optmem_max || sk->omem_alloc + size >= sock_optmem_max)
        return nullptr;
    {
        irq_guard g;
        // Charged before kmalloc, which may sleep, so that other callers see the amount meanwhile;
        // a failed allocation takes it back.
        sk->omem_alloc += size;
    }
    void* mem = kmalloc((unsigned long)size, priority);
    if (!mem) {
        irq_guard g;
        sk->omem_alloc -= size;
    }
    return mem;
}

// The size must be the one given to sock_kmalloc, or omem_alloc drifts and sk_free reports a leak.
void sock_kfree_s(sock* sk, void* mem, int size)
{
    kfree_s(mem, (unsigned long)size);
    irq_guard g;
    sk->omem_alloc -= size;
}

int sock_rspace(sock* sk)
{
    if (!sk)
        return 0;
    int amt = sk->rcvbuf - sk->rmem_alloc;
    // Since the last buffer may overshoot the budget, the difference can be negative and is
    // reported as no room.
    return amt < 0 ? 0 : amt;
}

// Gets a charged send buffer, waiting for room when allowed. On failure it returns null with a
// negative error in errcode; on success errcode is left untouched.
sk_buff* sock_alloc_send_skb(sock* sk, unsigned long size, unsigned long fallback, int noblock, int* errcode)
{
    long timeo = noblock ? 0 : sk->sndtimeo;
    int err;
    for (;;) {
        err = take_error(&sk->err);
        if (err) {
            err = -err;
            break;
        }
        if (sk->shutdown & SEND_SHUTDOWN) {
            err = -EPIPE;
            break;
        }
        unsigned long try_size = size;
        if (fallback) {
            // The preferred size is tried once with ALLOC_BUFFER, then the smaller fallback with
            // the sock's own mode. The caller has to look at the buffer to learn which size it
            // got.
            if (sk_buff* skb = sock_wmalloc(sk, size, 0, ALLOC_BUFFER))
                return skb;
            try_size = fallback;
        }
        if (sk_buff* skb = sock_wmalloc(sk, try_size, 0, (int)sk->allocation))
            return skb;
        // Room in the budget yet no buffer: the allocator itself refused,
        // and waiting for write space (which is already there) cannot help.
        if (sk->wmem_alloc < sk->sndbuf) {
            err = -ENOBUFS;
            break;
        }
        // If the call gives up below with -EAGAIN, this flag stays set and sock_def_write_space
        // later sends one SIGIO through sock_wake_async.
        if (sk->sock_socket)
            sk->sock_socket->flags |= SOCK_NOSPACE;
        if (!timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        // When the time has run out this returns 0; the loop then makes one last attempt before it
        // answers -EAGAIN.
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    *errcode = err;
    return nullptr;
}

// Entered and left with soft interrupts held off. On return users is zero and nobody can take the
// lock before lock_sock sets it.
void __lock_sock(sock* sk)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue_tail(&sk->lock.wq, &wait);
    for (;;) {
        // Set before soft interrupts reopen, so a release that comes before schedule still wakes
        // this task. Being exclusive, waiters are woken one at a time.
        current->state = TASK_UNINTERRUPTIBLE | TASK_EXCLUSIVE;
        local_bh_enable();
        schedule();
        local_bh_disable();
        // Another task may have taken the lock between the wake-up and this point, so being woken
        // does not mean owning it.
        if (!sk->lock.users)
            break;
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&sk->lock.wq, &wait);
}

// Runs with soft interrupts held off, as receive processing always does.
// Only a protocol's copy to user memory opens them; what arrives then
// lands on the fresh backlog and is taken by the next round.
void __release_sock(sock* sk)
{
    sk_buff* skb = sk->backlog.head;
    do {
        // The list is detached before any buffer is handled, so that new arrivals start a list of
        // their own.
        sk->backlog.head = sk->backlog.tail = nullptr;
        while (skb) {
            // The link is saved first, because backlog_rcv takes over the buffer and may free it.
            sk_buff* next = skb->next;
            skb->next = nullptr;
            sk->backlog_rcv(sk, skb);
            skb = next;
        }
        skb = sk->backlog.head;
    } while (skb);
}

int sock_no_release(socket*) { return 0; }
int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(filp*, socket*, poll_table*) { return 0; }
int sock_no_ioctl(socket*, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char*, int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char*, int*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket*, msghdr*, int, scm_cookie*) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket*, msghdr*, int, int, scm_cookie*) { return -EOPNOTSUPP; }
int sock_no_mmap(filp*, socket*, vm_area_struct*) { return -ENODEV; }

int sock_no_fcntl(socket* s, unsigned int cmd, unsigned long arg)
{
    sock* sk = s->sk;
    switch (cmd) {
    case F_GETOWN:
        return sk->owner;
    case F_SETOWN: {
        int who = (int)arg;
        // A positive owner is a process and a negative one a process group: a member of group 500
        // may set -500. Anyone else's id needs CAP_KILL.
        if (current->pid != who && current->pgrp != -who && !capable(CAP_KILL))
            return -EPERM;
        sk->owner = who;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// The list holds its own reference, which sklist_remove_socket gives back.
void sklist_insert_socket(sock** list, sock* sk)
{
    local_bh_disable();
    sk->next = *list;
    *list = sk;
    sock_hold(sk);
    local_bh_enable();
}

void sklist_remove_socket(sock** list, sock* sk)
{
    local_bh_disable();
    // Walking the links rather than the socks lets the head be unlinked like any other entry. If
    // sk is not on the list, no reference is dropped.
    for (sock** p = list; *p; p = &(*p)->next) {
        if (*p == sk) {
            *p = sk->next;
            local_bh_enable();
            sock_put(sk);
            return;
        }
    }
    local_bh_enable();
}

// The list is null because the first call has already unlinked the sock.
static void sklist_destroy_timer(unsigned long data)
{
    sklist_destroy_socket(nullptr, (sock*)data);
}

// Unlinks the sock and drops the creator's reference once no buffer is charged to it and it is
// dead. Otherwise it tries again every ten seconds.
void sklist_destroy_socket(sock** list, sock* sk)
{
    if (list)
        sklist_remove_socket(list, sk);
    skb_queue_purge(&sk->receive_queue);
    if (sk->wmem_alloc == 0 && sk->rmem_alloc == 0 && sk->dead) {
        sock_put(sk);
    } else {
        // This takes over the sock's own timer, so a protocol must have stopped using it before it
        // calls here.
        init_timer(&sk->timer);
        sk->timer.data = (unsigned long)sk;
        sk->timer.expires = jiffies + 10 * HZ;
        sk->timer.function = sklist_destroy_timer;
        add_timer(&sk->timer);
    }
}

} // extern "C"

// Marks the sock as owned by a task. It may sleep, so it is for process context only, and the
// holder must not call it again, for it would wait for itself.
void lock_sock(sock* sk)
{
    local_bh_disable();
    if (sk->lock.users)
        __lock_sock(sk);
    sk->lock.users = 1;
    local_bh_enable();
}

void release_sock(sock* sk)
{
    local_bh_disable();
    // The backlog is emptied while users is still set, so packets that waited are handled before
    // later ones can be processed directly.
    if (sk->backlog.tail)
        __release_sock(sk);
    // Cleared before the wake-up, so that the woken task finds the lock free.
    sk->lock.users = 0;
    if (wait_queue_active(&sk->lock.wq))
        __wake_up(&sk->lock.wq, WAKE_ANY_ONE);
    local_bh_enable();
}
