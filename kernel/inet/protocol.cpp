// The transport protocol table: 32 chains by protocol & 31, changed with
// bottom halves held off so that receive never sees a half-linked chain.
#include <tamro/protocol.h>
#include <tamro/ip.h>

extern "C" {
int icmp_rcv(sk_buff* skb, unsigned short len);
int udp_rcv(sk_buff* skb, unsigned short len);
void udp_err(sk_buff* skb, unsigned char* dp, int len);
int tcp_v4_rcv(sk_buff* skb, unsigned short len);
void tcp_v4_err(sk_buff* skb, unsigned char* dp, int len);

inet_protocol* inet_protocol_table[MAX_INET_PROTOS];

static inet_protocol tcp_protocol = {tcp_v4_rcv, tcp_v4_err, nullptr, 6, 0, nullptr, "TCP"};
static inet_protocol udp_protocol = {udp_rcv, udp_err, &tcp_protocol, 17, 0, nullptr, "UDP"};
static inet_protocol icmp_protocol = {icmp_rcv, nullptr, &udp_protocol, 1, 0, nullptr, "ICMP"};

inet_protocol* inet_protocol_list = &icmp_protocol;

// Whether a record of the same number lies behind p in its chain.
static u8 followed_by_same(const inet_protocol* p)
{
    for (const inet_protocol* q = p->next; q; q = q->next)
        if (q->protocol == p->protocol)
            return 1;
    return 0;
}

void inet_add_protocol(inet_protocol* prot)
{
    bh_off_guard g;
    unsigned slot = prot->protocol & (MAX_INET_PROTOS - 1);
    prot->next = inet_protocol_table[slot];
    inet_protocol_table[slot] = prot;
    prot->copy = followed_by_same(prot);
}

int inet_del_protocol(inet_protocol* prot)
{
    bh_off_guard g;
    unsigned slot = prot->protocol & (MAX_INET_PROTOS - 1);
    for (inet_protocol** pp = &inet_protocol_table[slot]; *pp; pp = &(*pp)->next) {
        if (*pp != prot)
            continue;
        *pp = prot->next;
        // Delivery hands the buffer itself to a record with copy clear, so
        // the records before the gap are marked again from what follows
        // them now.
        for (inet_protocol* q = inet_protocol_table[slot]; q; q = q->next)
            q->copy = followed_by_same(q);
        return 0;
    }
    return -1;
}

} // extern "C"
