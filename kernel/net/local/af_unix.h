// What the UNIX-domain socket files share: the name table, the per-buffer
// record and the collector's marks.
#ifndef _NET_LOCAL_AF_UNIX_H
#define _NET_LOCAL_AF_UNIX_H
#include <tamro/sock.h>

#define UNIX_HASH_SIZE 256 // chains of bound socks; one more for unbound ones

// The collector's marks in gc_link.
#define GC_UNREACHED ((sock*)-3L)
#define GC_STACK_END ((sock*)-1L)

// The UNIX use of a buffer's control block.
struct unix_cb {
    ucred creds;
    scm_fp_list* fp;
};
static_assert(sizeof(unix_cb) <= sizeof(((sk_buff*)nullptr)->cb));

static inline unix_cb& UNIXCB(sk_buff* skb)
{
    return *(unix_cb*)skb->cb;
}

static inline unix_opt& U(sock* sk)
{
    return sk->protinfo.af_unix;
}

extern "C" {
extern sock* unix_socket_table[UNIX_HASH_SIZE + 1];
extern int unix_nr_socks;
}

#endif
