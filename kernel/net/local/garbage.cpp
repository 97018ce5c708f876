// Collection of UNIX socks that only messages in flight can reach: a sock
// whose file is held by nothing but queued descriptor-carrying buffers can
// never be read, so those buffers are dropped, which releases the files
// and with them the socks. Marking uses an explicit stack through gc_link
// instead of recursion.
#include <asm/semaphore.h>
#include <tamro/fs.h>
#include <tamro/skbuff.h>
#include <tamro/sock.h>
#include "af_unix.h"

extern "C" {
int unix_tot_inflight;
}

namespace {

semaphore unix_gc_sem = SEMAPHORE_INIT(unix_gc_sem, 1);
sock* unix_gc_stack = GC_STACK_END;

void maybe_push(sock* x)
{
    if (x && U(x).gc_link == GC_UNREACHED) {
        sock_hold(x);
        U(x).gc_link = unix_gc_stack;
        unix_gc_stack = x;
    }
}

sock* pop()
{
    sock* x = unix_gc_stack;
    unix_gc_stack = U(x).gc_link; // its link keeps a value other than GC_UNREACHED: reached
    return x;
}

} // namespace

extern "C" {

sock* unix_get_socket(filp* file)
{
    inode* ino = file->f_dentry ? file->f_dentry->d_inode : nullptr;
    if (!ino || !ino->i_sock)
        return nullptr;
    socket* s = socki_socket(ino);
    if (s->sk && s->ops && s->ops->family == PF_UNIX)
        return s->sk;
    return nullptr;
}

void unix_inflight(filp* file)
{
    if (sock* s = unix_get_socket(file)) {
        irq_guard g;
        U(s).inflight++;
        unix_tot_inflight++;
    }
}

void unix_notinflight(filp* file)
{
    if (sock* s = unix_get_socket(file)) {
        irq_guard g;
        U(s).inflight--;
        unix_tot_inflight--;
    }
}

void unix_gc(void)
{
    if (down_trylock(&unix_gc_sem))
        return;
    for (auto head : unix_socket_table)
        for (sock* s = head; s; s = s->next)
            U(s).gc_link = GC_UNREACHED;
    // Roots: socks whose file some process holds.
    for (auto head : unix_socket_table) {
        for (sock* s = head; s; s = s->next) {
            socket* so = s->sock_socket;
            if (so && so->file && so->file->f_count > U(s).inflight)
                maybe_push(s);
        }
    }
    while (unix_gc_stack != GC_STACK_END) {
        sock* x = pop();
        {
            irq_guard g;
            for (sk_buff* skb = x->receive_queue.next; skb != (sk_buff*)&x->receive_queue; skb = skb->next) {
                if (scm_fp_list* fp = UNIXCB(skb).fp) {
                    for (int i = 0; i < fp->count; i++)
                        maybe_push(unix_get_socket(fp->fp[i]));
                }
                if (x->state == TCP_LISTEN)
                    maybe_push(skb->sk);
            }
        }
        sock_put(x);
    }
    sk_buff_head hitlist;
    skb_queue_head_init(&hitlist);
    for (auto head : unix_socket_table) {
        for (sock* s = head; s; s = s->next) {
            if (U(s).gc_link == GC_UNREACHED) {
                irq_guard g;
                sk_buff* skb = s->receive_queue.next;
                while (skb != (sk_buff*)&s->receive_queue) {
                    sk_buff* next = skb->next;
                    if (UNIXCB(skb).fp) {
                        __skb_unlink(skb);
                        __skb_insert(skb, hitlist.prev, (sk_buff*)&hitlist, &hitlist);
                    }
                    skb = next;
                }
            }
            U(s).gc_link = GC_UNREACHED;
        }
    }
    skb_queue_purge(&hitlist);
    up(&unix_gc_sem);
}

} // extern "C"
