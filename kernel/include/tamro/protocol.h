// The transport protocols of IPv4: one record per handler in a 32-slot
// table indexed by protocol & 31, each slot a chain with the newest first.
#ifndef _TAMRO_PROTOCOL_H
#define _TAMRO_PROTOCOL_H
#include <tamro/skbuff.h>
#include <tamro/types.h>

#define MAX_INET_PROTOS 32

struct inet_protocol {
    int (*handler)(sk_buff* skb, unsigned short len);
    void (*err_handler)(sk_buff* skb, unsigned char* dp, int len);
    inet_protocol* next;
    u8 protocol;
    u8 copy; // a record of the same number followed it when added: gets clones
    void* data;
    const char* name;
};

extern "C" {
extern inet_protocol* inet_protocol_table[MAX_INET_PROTOS];
extern inet_protocol* inet_protocol_list; // the built-in records
void inet_add_protocol(inet_protocol* prot);
int inet_del_protocol(inet_protocol* prot);
}

#endif
