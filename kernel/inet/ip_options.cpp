// IPv4 header options: parsed once into an ip_options record (offsets of
// the options that matter and the slots still to fill), written into new
// headers, updated when forwarding and reversed for replies. Every walk is
// bounded by the option bytes it was given.
#include <abi/capability.h>
#include <abi/errno.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/inetdevice.h>
#include <tamro/ip.h>
#include <tamro/ip_fib.h>
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/route.h>
#include <tamro/slab.h>
#include <tamro/string.h>

// Parses, fills in, rewrites and reverses IPv4 header options around one ip_options record.
// ip_options_compile validates the bytes and notes offsets and pending slots; for received
// datagrams the record lives in the buffer's control block, and for user options the bytes follow
// the record. ip_options_write and ip_options_forward later fill the slot just before the already
// advanced pointer, so they rely on compile having moved it. Offsets count from the start of the
// IP header, so the first option is at 20 and 0 means absent. is_changed collects header edits
// until ip_options_forward redoes the checksum.
extern "C" void icmp_send(sk_buff* skb, int type, int code, u32 info);

namespace {

rtable* skb_rt(const sk_buff* skb)
{
    // The cast holds only while dst is the first member of rtable. The result is null when the
    // buffer has no route.
    return (rtable*)skb->dst;
}

void put_u32(unsigned char* p, u32 v)
{
    // Slots sit at odd offsets, for example byte 23 for a record-route option at 20, so values are
    // copied bytewise and stay in network order.
    memcpy(p, &v, 4);
}

u32 get_u32(const unsigned char* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// The first fault in the head of a record-route or timestamp option, as
// an offset into the option: 0 for a second option of its kind, 1 for a
// length below min_len, 2 for a pointer below min_ptr or one short of the
// end that leaves no room for a whole slot; -1 when the head is sound.
int slot_head_fault(bool seen, const unsigned char* optptr, int optlen, int min_len, int min_ptr)
{
    if (seen)
        return 0;
    if (optlen < min_len)
        return 1;
    // Pointers count from 1, so pointer p names byte p - 1. With length 7, pointer 4 fits (4 + 3 =
    // 7), 5 is a fault, and 8 means full, which is sound.
    if (optptr[2] < min_ptr || (optptr[2] <= optlen && optptr[2] + 3 > optlen))
        return 2;
    return -1;
}

// The last slot filled is emptied again.
void unfill_slot(unsigned char* optptr)
{
    // The pointer steps back first, so it names the slot to clear: from 8 it goes to 4 and bytes 3
    // to 6 are zeroed.
    optptr[2] -= 4;
    memset(&optptr[optptr[2] - 1], 0, 4);
}

// A parameter problem's information word: the pointer lands in byte 4 of
// the ICMP header.
u32 pp_info(int offset_from_header)
{
    return (u32)offset_from_header;
}

} // namespace

extern "C" {

u32 ip_options_time(void)
{
    time_val tv;
    do_gettimeofday(&tv);
    // Milliseconds since midnight UTC. Taking the remainder first keeps the product within 32
    // bits: the largest result is 86399999. One hour and half a second gives 3600500.
    u32 ms = (u32)(tv.tv_sec % 86400) * 1000 + (u32)tv.tv_usec / 1000;
    return net_htonl(ms);
}

// With a null opt it parses the buffer's own header into the control block. With a buffer it fills
// slots at once; without one it checks options from a user, advances the pointers and leaves the
// filling to ip_options_write. Returns 0 or -EINVAL, and a fault in a received header also sends a
// parameter problem. Bytes may already have been changed when it fails.
int ip_options_compile(ip_options* opt, sk_buff* skb)
{
    unsigned char* iph;
    unsigned char* optptr;
    unsigned char* pp_ptr = nullptr;
    rtable* rt = skb ? skb_rt(skb) : nullptr;

    if (!opt) {
        opt = &IPCB(skb)->opt;
        memset(opt, 0, sizeof(*opt));
        iph = skb->network_hdr;
        opt->optlen = (u8)(((iphdr*)iph)->ihl * 4 - sizeof(iphdr));
        optptr = iph + sizeof(iphdr);
        opt->is_data = 0;
    } else {
        optptr = opt->is_data ? ip_options_data(opt) : skb->network_hdr + sizeof(iphdr);
        // There may be no real header before user data. This base only makes offsets start at 20
        // as they do in a packet, and it is not read through.
        iph = optptr - sizeof(iphdr);
    }

    int l = opt->optlen;
    while (l > 0) {
        int optlen, fault;
        switch (*optptr) {
        case IPOPT_END:
            // Bytes after the end mark are zeroed. Only an actual change sets is_changed, so a
            // clean tail costs no new checksum.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = 0;
                    opt->is_changed = 1;
                }
            }
            goto done;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        // A type byte alone at the end has no length byte to read.
        if (l < 2) {
            pp_ptr = optptr;
            goto error;
        }
        optlen = optptr[1];
        // A length below 2 would stall or misread the walk, and one beyond l would leave the
        // option area.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // Strict and loose routes share srr, so a second source route of either kind is
            // refused.
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // A route from a user must be unused and hold at least one whole address: lengths
                // 7, 11, 15 and so on.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // The first hop moves to faddr and the rest shift down one slot. Hops A, B (length
                // 11) become faddr A and slots B, B; ip_options_write then puts the final
                // destination into the last slot.
                opt->faddr = get_u32(&optptr[3]);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], (unsigned long)(optlen - 7));
            }
            opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
            opt->srr = (u8)(optptr - iph);
            break;
        case IPOPT_RR:
            if ((fault = slot_head_fault(opt->rr, optptr, optlen, 3, 4)) >= 0) {
                pp_ptr = optptr + fault;
                goto error;
            }
            if (optptr[2] <= optlen) {
                if (skb) {
                    // The address is provisional: ip_options_forward overwrites this slot with the
                    // one for the outgoing route. Without a route it is zero.
                    put_u32(&optptr[optptr[2] - 1], rt ? rt->rt_spec_dst : 0);
                    opt->is_changed = 1;
                }
                // The pointer moves even when nothing was stored, because the later writers look
                // for the slot just before it.
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = (u8)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            // The head has four bytes, with overflow count and flags in the last, so the first
            // slot has pointer 5.
            if ((fault = slot_head_fault(opt->ts, optptr, optlen, 4, 5)) >= 0) {
                pp_ptr = optptr + fault;
                goto error;
            }
            if (optptr[2] <= optlen) {
                unsigned char* timeptr = nullptr;
                int flags = optptr[3] & 0xF;
                // An address beside the stamp: the slot is 8 bytes.
                if ((flags == IPOPT_TS_TSANDADDR || flags == IPOPT_TS_PRESPEC) && optptr[2] + 7 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (flags) {
                case IPOPT_TS_TSONLY:
                    opt->ts = (u8)(optptr - iph);
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    opt->ts = (u8)(optptr - iph);
                    if (skb) {
                        put_u32(&optptr[optptr[2] - 1], rt ? rt->rt_spec_dst : 0);
                        // The stamp follows the 4-byte address: with pointer 5 the address takes
                        // bytes 4 to 7 and the stamp bytes 8 to 11.
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC:
                    opt->ts = (u8)(optptr - iph);
                    // The address in the slot names who should stamp. A unicast result means
                    // another host, so the slot and pointer stay as they are for it.
                    if (inet_addr_type(get_u32(&optptr[optptr[2] - 1])) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                default:
                    if (!skb && !capable(CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    put_u32(timeptr, ip_options_time());
                    opt->is_changed = 1;
                }
            } else {
                unsigned overflow = optptr[3] >> 4;
                // The count of hosts that found no room has four bits. At 15 it is an error, since
                // one more would wrap to 0.
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                opt->ts = (u8)(optptr - iph);
                if (skb) {
                    // The low flag bits are kept while the count goes up: 0x31 becomes 0x41.
                    optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Only the value 0 is noted as a router alert; other values pass without being
            // recorded.
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (u8)(optptr - iph);
            break;
        default:
            // Unknown options in received datagrams are skipped by their length. A user needs
            // CAP_NET_RAW to send them.
            if (!skb && !capable(CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }

done:
    return 0;

error:
    if (skb)
        icmp_send(skb, 12, 0, pp_info((int)(pp_ptr - iph)));
    return -EINVAL;
}

// Builds a checked record from raw option bytes and swaps it into *optp. The old record is freed
// only after success, so on failure the caller keeps what it had. *optp must be null or come from
// kmalloc.
int ip_options_from_user(ip_options** optp, const unsigned char* data, int optlen, int user)
{
    if (optlen < 0 || optlen > MAX_IPOPTLEN)
        return -EINVAL;
    // Header length counts in 4-byte words, so space is rounded up: 5 bytes need 8, and the loop
    // below fills the last three with end marks.
    int room = (optlen + 3) & ~3;
    auto* opt = (ip_options*)kmalloc(sizeof(ip_options) + (unsigned long)room, ALLOC_KERNEL);
    if (!opt)
        return -ENOMEM;
    memset(opt, 0, sizeof(ip_options));
    unsigned char* bytes = ip_options_data(opt);
    if (optlen) {
        if (user) {
            if (copy_from_user(bytes, data, (unsigned long)optlen)) {
                kfree(opt);
                return -EFAULT;
            }
        } else {
            memcpy(bytes, data, (unsigned long)optlen);
        }
    }
    while (optlen & 3)
        bytes[optlen++] = IPOPT_END;
    opt->optlen = (u8)optlen;
    opt->is_setbyuser = 1;
    opt->is_data = 1;
    if (optlen && ip_options_compile(opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = opt;
    return 0;
}

// Copies the record to the control block and its bytes behind the fixed header, which must already
// have room for optlen bytes. The source must hold its bytes right after the record.
void ip_options_write(sk_buff* skb, const ip_options* opt, u32 daddr, rtable* rt, int is_frag)
{
    unsigned char* iph = skb->network_hdr;
    ip_options* dst = &IPCB(skb)->opt;
    memcpy(dst, opt, sizeof(ip_options));
    dst->is_data = 0;
    memcpy(iph + sizeof(iphdr), ip_options_data(const_cast<ip_options*>(opt)), opt->optlen);
    opt = dst;

    if (opt->srr)
        put_u32(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);

    if (!is_frag) {
        // Compile already moved the pointers, so the slots lie behind them. A record-route pointer
        // of 8 gives bytes 3 to 6; a timestamp pointer of 13 gives the address at byte 4 (13 - 9)
        // and the time at byte 8 (13 - 5).
        if (opt->rr_needaddr)
            ip_rt_source_address(iph + opt->rr + iph[opt->rr + 2] - 5, rt);
        if (opt->ts_needaddr)
            ip_rt_source_address(iph + opt->ts + iph[opt->ts + 2] - 9, rt);
        if (opt->ts_needtime)
            put_u32(iph + opt->ts + iph[opt->ts + 2] - 5, ip_options_time());
        return;
    }
    if (opt->rr) {
        // In a fragment both recording options become no-ops of equal length, so the header size
        // holds, and the cleared offsets stop later code from writing into them.
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        dst->rr = 0;
        dst->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        dst->ts = 0;
        dst->ts_needaddr = dst->ts_needtime = 0;
    }
}

// Prepares a header for fragments after the first, which carry only options with the copy bit. The
// others turn into no-ops in place, so header length and remaining offsets stay valid.
void ip_options_fragment_strip(sk_buff* skb)
{
    unsigned char* optptr = skb->network_hdr + sizeof(iphdr);
    ip_options* opt = &IPCB(skb)->opt;
    // The header says how many option bytes there are: a locally built
    // datagram's control block need not.
    int l = ((iphdr*)skb->network_hdr)->ihl * 4 - (int)sizeof(iphdr);
    while (l > 0) {
        if (*optptr == IPOPT_END)
            break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            break;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            break;
        if (!(*optptr & IPOPT_COPY))
            memset(optptr, IPOPT_NOOP, (unsigned long)optlen);
        l -= optlen;
        optptr += optlen;
    }
    // Record route and timestamp lack the copy bit and were just blanked, so their offsets and
    // flags go too. Source route has the bit, so srr stays.
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

// Builds the reply's options from a received datagram: record route, timestamp and source route
// are carried over in that order, others are left out. dptr and dopt->optlen must advance
// together, since each new offset is optlen + 20. dopt needs room for the option bytes behind it,
// and after -EINVAL it is only partly filled.
int ip_options_reverse(ip_options* dopt, sk_buff* skb)
{
    memset(dopt, 0, sizeof(ip_options));
    dopt->is_data = 1;
    ip_options* sopt = &IPCB(skb)->opt;
    if (!sopt->optlen) {
        dopt->optlen = 0;
        return 0;
    }
    unsigned char* sptr = skb->network_hdr;
    unsigned char* dptr = ip_options_data(dopt);
    rtable* rt = skb_rt(skb);
    u32 daddr = rt ? rt->rt_spec_dst : ((iphdr*)sptr)->daddr;

    if (sopt->rr) {
        int optlen = sptr[sopt->rr + 1];
        int soffset = sptr[sopt->rr + 2];
        dopt->rr = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, (unsigned long)optlen);
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            // The next slot is reserved as compile does it, and ip_options_write fills it. A full
            // option is copied unchanged and without the need flag.
            dptr[2] = (unsigned char)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        int optlen = sptr[sopt->ts + 1];
        int soffset = sptr[sopt->ts + 2];
        dopt->ts = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, (unsigned long)optlen);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                // Address and time reserve 4 bytes each: pointer 13 in a 20-byte option becomes
                // 21, and the writer then uses bytes 12 and 16.
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        u32 addr = get_u32(&dptr[soffset - 1]);
                        if (inet_addr_type(addr) != RTN_LOCAL) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (unsigned char)soffset;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        unsigned char* start = sptr + sopt->srr;
        int optlen = start[1];
        int soffset = start[2];
        int doffset = 0;
        u32 faddr = 0;
        if (soffset > optlen)
            soffset = optlen + 1;
        // Steps back to the last hop already used; a pointer past the end counts as just behind
        // the last slot. With A, B in length 11, 12 becomes 8, so B goes to faddr as the reply's
        // first hop and the loop copies A. A route not yet started yields no option.
        soffset -= 4;
        if (soffset > 3) {
            faddr = get_u32(&start[soffset - 1]);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route recorded from the sender itself leaves it out.
            if (get_u32(&start[3]) == ((iphdr*)sptr)->saddr)
                doffset -= 4;
        }
        if (doffset > 3) {
            // The last slot holds this host's address for now; ip_options_write stores the reply's
            // destination over it.
            put_u32(&dptr[doffset - 1], daddr);
            dopt->faddr = faddr;
            dptr[0] = start[0];
            dptr[1] = (unsigned char)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = (u8)(dopt->optlen + sizeof(iphdr));
            dopt->optlen = (u8)(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

// Takes back what compile did to a user's options, so the bytes read as they were set. It edits in
// place and leaves the need flags set, so a second call on the same record would rewind again.
void ip_options_undo(ip_options* opt)
{
    unsigned char* base = ip_options_data(opt) - sizeof(iphdr);
    if (opt->srr) {
        unsigned char* optptr = base + opt->srr;
        // Slots move up by one and faddr returns to the front: faddr A with slots B, B gives A, B
        // again.
        memmove(optptr + 7, optptr + 3, (unsigned long)(optptr[1] - 7));
        put_u32(optptr + 3, opt->faddr);
    }
    if (opt->rr_needaddr)
        unfill_slot(base + opt->rr);
    if (opt->ts) {
        unsigned char* optptr = base + opt->ts;
        if (opt->ts_needtime) {
            // The time was reserved last, so it is undone first. For prespecified addresses the
            // pointer then steps back 4 more without clearing, because the address came from the
            // user.
            unfill_slot(optptr);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_needaddr)
            unfill_slot(optptr);
    }
}

// Finishes the options once the outgoing route is known, which must be set in skb->dst. Slots that
// compile filled provisionally now get the address for that route.
void ip_options_forward(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rt(skb);
    unsigned char* iph = skb->network_hdr;

    if (opt->rr_needaddr) {
        ip_rt_source_address(iph + opt->rr + iph[opt->rr + 2] - 5, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        unsigned char* optptr = iph + opt->srr;
        int srrptr, srrspace;
        // ip_options_input_srr may have passed several local hops without moving the pointer, so
        // the slot that matches the route is searched from there.
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (get_u32(&optptr[srrptr - 1]) == rt->rt_dst)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            // The used hop is replaced by our address and becomes the new destination. With
            // pointer 4 and a match at 8, the pointer ends at 12.
            ip_rt_source_address(&optptr[srrptr - 1], rt);
            ((iphdr*)iph)->daddr = rt->rt_dst;
            optptr[2] = (unsigned char)(srrptr + 4);
        } else {
            printk("<2>ip_forward(): Argh! Destination lost!\n");
        }
        if (opt->ts_needaddr) {
            ip_rt_source_address(iph + opt->ts + iph[opt->ts + 2] - 9, rt);
            opt->is_changed = 1;
        }
    }
    // One checksum pass covers changes made here and those noted earlier by compile or
    // ip_options_input_srr.
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check((iphdr*)iph);
    }
}

// Decides where a source-routed datagram goes next and may replace its route. Returns 0 to carry
// on with skb->dst, or -EINVAL when the caller must drop the buffer, which is not freed here.
int ip_options_input_srr(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    if (!opt->srr)
        return 0;
    if (skb->pkt_class != PACKET_HOST)
        return -EINVAL;
    rtable* rt = skb_rt(skb);
    auto* iph = (iphdr*)skb->network_hdr;
    if (rt->rt_type == RTN_UNICAST) {
        // The destination is another host, so we are not the named hop. A loose route allows that;
        // a strict one does not, and the report points at byte 16, the destination address.
        if (!opt->is_strictroute)
            return 0;
        icmp_send(skb, 12, 0, pp_info(16));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    unsigned char* optptr = skb->network_hdr + opt->srr;
    int srrptr, srrspace;
    // Runs only while hops remain. If the pointer is already past the end, the datagram has
    // arrived and keeps its local route.
    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, 12, 0, pp_info(opt->srr + 2));
            return -EINVAL;
        }
        u32 nexthop = get_u32(&optptr[srrptr - 1]);
        rtable* rt2;
        rt = skb_rt(skb);
        // The old route is held aside while the lookup fills skb->dst. On failure it is put back,
        // on success released, so the buffer owns one route either way.
        skb->dst = nullptr;
        int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        rt2 = skb_rt(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            if (rt2)
                ip_rt_put(rt2);
            skb->dst = &rt->dst;
            return -EINVAL;
        }
        ip_rt_put(rt);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // The next hop is this host too: take the hop and go on.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    // True only after leaving at a hop on another host. With hops self, X in length 11 the loop
    // stops at 8, and ip_options_forward finishes the job. If every hop was local, srrptr has
    // passed the end and the datagram is delivered here.
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->is_changed = 1;
    }
    return 0;
}

} // extern "C"
