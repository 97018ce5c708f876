// Long-lived records of remote IPv4 hosts: the next IP identification
// towards each and the last TCP timestamp seen from it, in an AVL tree.
#ifndef _TAMRO_INETPEER_H
#define _TAMRO_INETPEER_H
#include <tamro/types.h>

struct inet_peer {
    inet_peer* peer_left;  // smaller addresses
    inet_peer* peer_right; // larger addresses
    inet_peer* unused_next;
    inet_peer** unused_pprev; // null while not on the unused list
    int refcnt;
    unsigned long unused_since;
    u32 peer_daddr; // network order, compared as stored
    u16 peer_height;
    u16 next_ident;
    u32 tcp_ts;
    u32 tcp_ts_stamp;
};

#define PEER_MAXDEPTH 40

extern "C" {
extern inet_peer peer_null_node;
extern inet_peer* peer_root;
extern int peer_total;
extern int peer_threshold;
extern int peer_min_ttl, peer_max_ttl, peer_gc_min_time, peer_gc_max_time;

// The record of an address with a reference, or null.
inet_peer* inet_getpeer(u32 daddr, int create);
void inet_putpeer(inet_peer* p);
void inet_initpeers(void);
int peer_cleanup_once(unsigned long ttl);
void peer_check_expire(unsigned long);
}

#endif
