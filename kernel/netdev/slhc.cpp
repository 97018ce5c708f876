// TCP/IP header compression for serial links. Headers are handled as
// bytes (big-endian fields read and written one byte at a time), since the
// packets sit at any alignment in their buffers; every read of a received
// packet is bounded by the bytes it holds.
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/slhc.h>
#include <tamro/string.h>

namespace {

// Shrinks the TCP/IP headers of outgoing packets to a few bytes of deltas and rebuilds them on
// receipt. slhc_compress finds the connection's slot in a transmit ring, encodes what changed
// since the headers saved there, or falls back to a full packet with the slot number in its IP
// protocol byte. At the other end slhc_remember stores such a packet's headers and slhc_uncompress
// applies later deltas to them. After a receive error SLF_TOSS makes slhc_uncompress drop packets
// until one names its slot or slhc_remember loads a full header.
constexpr u8 TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20;

u16 get16(const u8* p)
{
    return (u16)(p[0] << 8 | p[1]);
}
u32 get32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
void put16(u8* p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
void put32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// One's-complement sum of a header of n bytes (n even): 0 when its
// checksum is right.
u16 header_csum(const u8* p, int n)
{
    u32 sum = 0;
    for (int i = 0; i < n; i += 2)
        sum += get16(p + i);
    // A fold can itself carry, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

int ip_hlen(const u8* ip)
{
    // The low nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 60. Values below 5 give less
    // than the fixed header, so the result needs checking.
    return (ip[0] & 15) * 4;
}
int tcp_hlen(const u8* th)
{
    return (th[12] >> 4) * 4;
}

// A delta: 1..255 in one byte, anything else as 0 and 16 bits.
u8* encode(u8* cp, u32 n)
{
    // Zero needs the long form because a first byte of 0 is its marker: 5 becomes 05, 300 becomes
    // 00 01 2C. Just the low 16 bits are written, so n must not exceed 0xFFFF.
    if (n >= 256 || n == 0) {
        *cp++ = 0;
        put16(cp, (u16)n);
        return cp + 2;
    }
    *cp++ = (u8)n;
    return cp;
}

// Reads a delta from [*cp, end); false when the packet ends inside it.
bool decode(const u8** cp, const u8* end, u32* out)
{
    const u8* p = *cp;
    if (p >= end)
        return false;
    if (*p) {
        *out = *p;
        *cp = p + 1;
        return true;
    }
    // The long form takes three bytes. On failure *cp stays where it was.
    if (end - p < 3)
        return false;
    *out = get16(p + 1);
    *cp = p + 3;
    return true;
}

// Makes these headers the base for the next delta. Callers must have checked that both lengths are
// at least 20 and lie inside the packet; options then take at most 60 - 20 = 40 bytes.
void save_headers(cstate* cs, const u8* ip, int ihl, const u8* th, int thl)
{
    memcpy(cs->cs_ip, ip, 20);
    memcpy(cs->cs_tcp, th, 20);
    if (ihl > 20)
        memcpy(cs->cs_ipopt, ip + 20, ihl - 20);
    if (thl > 20)
        memcpy(cs->cs_tcpopt, th + 20, thl - 20);
    // Kept in 16-bit units, so 40 bytes are stored as 20; slhc_compress doubles it again.
    cs->cs_hsize = (ihl + thl) / 2;
}

int toss(slcompress* comp)
{
    comp->flags |= SLF_TOSS;
    return 0;
}

} // namespace

extern "C" {

// A slot count outside 1..255 leaves that direction without slots instead of failing. A failed
// allocation releases the earlier ones and returns null.
slcompress* slhc_init(int rslots, int tslots)
{
    auto* comp = (slcompress*)kmalloc(sizeof(slcompress), ALLOC_KERNEL);
    if (!comp)
        return nullptr;
    memset(comp, 0, sizeof *comp);
    if (rslots > 0 && rslots < 256) {
        comp->rstate = (cstate*)kmalloc(rslots * sizeof(cstate), ALLOC_KERNEL);
        if (!comp->rstate)
            goto out_free;
        // Zeroed headers have length 0, which is how slhc_uncompress recognises a slot that was
        // never filled.
        memset(comp->rstate, 0, rslots * sizeof(cstate));
        // The highest valid index, so 16 slots give 15. It is also 0 when there are no slots, so
        // users must test rstate as well.
        comp->rslot_limit = (u8)(rslots - 1);
    }
    if (tslots > 0 && tslots < 256) {
        comp->tstate = (cstate*)kmalloc(tslots * sizeof(cstate), ALLOC_KERNEL);
        if (!comp->tstate)
            goto out_free2;
        memset(comp->tstate, 0, tslots * sizeof(cstate));
        comp->tslot_limit = (u8)(tslots - 1);
        // A ring: each slot links to the one below, slot 0 to the last.
        for (int i = tslots - 1; i > 0; i--) {
            comp->tstate[i].cs_this = (u8)i;
            comp->tstate[i].next = &comp->tstate[i - 1];
        }
        // Closes the ring: with 4 slots the order is 3, 2, 1, 0 and back to 3.
        comp->tstate[0].next = &comp->tstate[tslots - 1];
        comp->tstate[0].cs_this = 0;
    }
    comp->xmit_oldest = 0;
    // 255 matches no slot, since even 255 slots are numbered 0 to 254.
    comp->xmit_current = 255;
    comp->recv_current = 255;
    comp->flags |= SLF_TOSS;
    return comp;

out_free2:
    kfree(comp->rstate);
out_free:
    kfree(comp);
    return nullptr;
}

void slhc_free(slcompress* comp)
{
    if (!comp)
        return;
    kfree(comp->rstate);
    kfree(comp->tstate);
    kfree(comp);
}

// Returns the length to send and points *cpp at the bytes: icp when the packet goes as it is, ocp
// otherwise. ocp needs room for isize bytes; a compressed header takes at most 2 + 2 + 15 = 19
// bytes in place of 40 or more.
int slhc_compress(slcompress* comp, unsigned char* icp, int isize, unsigned char* ocp, unsigned char** cpp,
                  int compress_cid)
{
    *cpp = icp;
    if (isize < 20)
        return isize;
    u8* ip = icp;
    if (ip[9] != 6) {
        comp->sls_o_nontcp++;
        return isize;
    }
    int ihl = ip_hlen(ip);
    // The mask covers the more-fragments bit and the fragment offset, so a fragment is sent as it
    // is.
    if ((get16(ip + 6) & 0x3FFF) || ihl < 20 || isize < ihl + 20) {
        comp->sls_o_tcp++;
        return isize;
    }
    u8* th = ip + ihl;
    int thl = tcp_hlen(th);
    // The change byte has no way to express SYN, FIN or RST, and the rebuilt header keeps the
    // saved ACK flag, so such packets are sent unchanged.
    if (thl < 20 || isize < ihl + thl || (th[13] & (TH_SYN | TH_FIN | TH_RST)) || !(th[13] & TH_ACK) ||
        !comp->tstate) {
        comp->sls_o_tcp++;
        return isize;
    }
    int hlen = ihl + thl;

    // Find the connection, most recently used first.
    cstate* ocs = &comp->tstate[comp->xmit_oldest];
    // xmit_oldest names the least recently used slot and its next is the most recent, so the walk
    // ends at ocs. lcs trails one behind cs for relinking.
    cstate* lcs = ocs;
    cstate* cs = ocs->next;
    bool found = false;
    for (;;) {
        // Compares both IP addresses (8 bytes at offset 12) and both TCP ports (the first 4
        // bytes).
        if (!memcmp(ip + 12, cs->cs_ip + 12, 8) && !memcmp(th, cs->cs_tcp, 4)) {
            found = true;
            break;
        }
        if (cs == ocs)
            break;
        lcs = cs;
        cs = cs->next;
        comp->sls_o_searches++;
    }
    if (!found) {
        // Take over the least recently used slot.
        comp->sls_o_misses++;
        // Here cs is the oldest slot. Making its predecessor the oldest turns cs into the most
        // recent without relinking: with 3, 2, 1, 0 and 0 reused, 1 becomes the oldest and its
        // next is 0.
        comp->xmit_oldest = lcs->cs_this;
        goto uncompressed;
    }
    if (cs == ocs)
        comp->xmit_oldest = lcs->cs_this;
    else if (cs != ocs->next) {
        // Unlinks cs from the middle of the ring and puts it right after the oldest slot, the most
        // recent position.
        lcs->next = cs->next;
        cs->next = ocs->next;
        ocs->next = cs;
    }

    {
        u8* oip = cs->cs_ip;
        u8* oth = cs->cs_tcp;
        // Version, type of service, don't-fragment, time to live, header lengths and options have
        // no delta, so a change in one of them needs full headers.
        if (get16(ip) != get16(oip) || ((ip[6] ^ oip[6]) & 0x40) || ip[8] != oip[8] ||
            thl != tcp_hlen(oth) || ihl != ip_hlen(oip) || (ihl > 20 && memcmp(ip + 20, cs->cs_ipopt, ihl - 20)) ||
            (thl > 20 && memcmp(th + 20, cs->cs_tcpopt, thl - 20)))
            goto uncompressed;

        u8 deltas[16];
        u8* cp = deltas;
        unsigned changes = 0;
        u32 delta;
        if (th[13] & TH_URG) {
            cp = encode(cp, get16(th + 18));
            changes |= SLHC_NEW_U;
        } else if (get16(th + 18) != get16(oth + 18))
            goto uncompressed;
        // The window may shrink, so the difference wraps: 1000 to 900 gives 0xFF9C, and adding
        // that modulo 65536 at the receiver gives 900.
        if ((delta = (u16)(get16(th + 14) - get16(oth + 14)))) {
            cp = encode(cp, delta);
            changes |= SLHC_NEW_W;
        }
        u32 delta_a = get32(th + 8) - get32(oth + 8);
        if (delta_a) {
            // A sequence or acknowledgement number that moves backwards also lands here, as its
            // unsigned difference is huge.
            if (delta_a > 0xFFFF)
                goto uncompressed;
            cp = encode(cp, delta_a);
            changes |= SLHC_NEW_A;
        }
        u32 delta_s = get32(th + 4) - get32(oth + 4);
        if (delta_s) {
            if (delta_s > 0xFFFF)
                goto uncompressed;
            cp = encode(cp, delta_s);
            changes |= SLHC_NEW_S;
        }
        // Data bytes in the previous packet, taken before save_headers replaces the old lengths.
        u32 prev_data = (u32)(get16(oip + 2) - cs->cs_hsize * 2);
        switch (changes) {
        case 0:
            // A bare repeat is a retransmission unless it follows a pure
            // ACK and carries data (the echo of a keystroke).
            if (get16(ip + 2) != get16(oip + 2) && get16(oip + 2) == cs->cs_hsize * 2)
                break;
            goto uncompressed;
        // These bit patterns are reserved for the two shortcuts below, so a packet that really
        // changed those fields must go in full.
        case SLHC_SPECIAL_I:
        case SLHC_SPECIAL_D:
            goto uncompressed;
        case SLHC_NEW_S | SLHC_NEW_A:
            // Echoed typing: after a 41-byte packet with 40 header bytes, both numbers advance by
            // 1, and the code alone replaces both deltas.
            if (delta_s == delta_a && delta_s == prev_data) {
                changes = SLHC_SPECIAL_I;
                cp = deltas;
            }
            break;
        case SLHC_NEW_S:
            if (delta_s == prev_data) {
                changes = SLHC_SPECIAL_D;
                cp = deltas;
            }
            break;
        }
        delta = (u16)(get16(ip + 4) - get16(oip + 4));
        // A step of 1 is implied and costs nothing. This bit and the push bit are added after the
        // switch, which compares changes exactly.
        if (delta != 1) {
            cp = encode(cp, delta);
            changes |= SLHC_NEW_I;
        }
        if (th[13] & TH_PUSH)
            changes |= SLHC_TCP_PUSH;

        save_headers(cs, ip, ihl, th, thl);

        u8* op = ocp;
        // The slot number is left out when the caller allows it and the previous packet used the
        // same slot.
        if (!compress_cid || comp->xmit_current != cs->cs_this) {
            *op++ = (u8)(changes | SLHC_NEW_C);
            *op++ = cs->cs_this;
            comp->xmit_current = cs->cs_this;
        } else
            *op++ = (u8)changes;
        *op++ = th[16];
        *op++ = th[17];
        memcpy(op, deltas, cp - deltas);
        op += cp - deltas;
        memcpy(op, icp + hlen, isize - hlen);
        op += isize - hlen;
        ocp[0] |= SL_TYPE_COMPRESSED_TCP;
        *cpp = ocp;
        comp->sls_o_compressed++;
        return (int)(op - ocp);
    }

uncompressed:
    // Both ends restart from these full headers, whether the slot was just taken over or a delta
    // was impossible.
    save_headers(cs, ip, ihl, th, thl);
    comp->xmit_current = cs->cs_this;
    comp->sls_o_uncompressed++;
    memcpy(ocp, icp, isize);
    *cpp = ocp;
    // The protocol is known to be TCP, so its byte can carry the slot number; slhc_remember puts
    // the 6 back.
    ocp[9] = cs->cs_this;
    ocp[0] |= SL_TYPE_UNCOMPRESSED_TCP;
    return isize;
}

// Rebuilds the packet in place and returns its full length, or 0 to drop it. icp needs room for
// the restored headers, so the buffer must be larger than isize.
int slhc_uncompress(slcompress* comp, unsigned char* icp, int isize)
{
    comp->sls_i_compressed++;
    if (isize < 3) {
        comp->sls_i_error++;
        return 0;
    }
    const u8* cp = icp;
    const u8* end = icp + isize;
    unsigned changes = *cp++;
    if (changes & SLHC_NEW_C) {
        unsigned x = *cp++;
        if (x > comp->rslot_limit || !comp->rstate)
            goto bad;
        // An explicit slot number ends tossing, because it no longer depends on which packet came
        // before.
        comp->flags &= ~SLF_TOSS;
        comp->recv_current = (u8)x;
    } else if (comp->flags & SLF_TOSS) {
        comp->sls_i_tossed++;
        return 0;
    }
    if (!comp->rstate || comp->recv_current > comp->rslot_limit)
        goto bad;
    {
        cstate* cs = &comp->rstate[comp->recv_current];
        u8* ip = cs->cs_ip;
        u8* th = cs->cs_tcp;
        int ihl = ip_hlen(ip);
        int thl = tcp_hlen(th);
        int hdrlen = ihl + thl;
        if (ihl < 20 || thl < 20)
            goto bad; // a slot never filled
        if (end - cp < 2)
            goto bad;
        // The TCP checksum travels unchanged from the sender, so the receiving TCP can detect a
        // wrongly rebuilt header.
        th[16] = cp[0];
        th[17] = cp[1];
        cp += 2;
        if (changes & SLHC_TCP_PUSH)
            th[13] |= TH_PUSH;
        else
            th[13] &= (u8)~TH_PUSH;

        u32 v;
        // Must be read before the total length is overwritten below.
        u32 prev_data = (u32)(get16(ip + 2) - hdrlen);
        switch (changes & SLHC_SPECIALS_MASK) {
        case SLHC_SPECIAL_I:
            put32(th + 8, get32(th + 8) + prev_data);
            put32(th + 4, get32(th + 4) + prev_data);
            break;
        case SLHC_SPECIAL_D:
            put32(th + 4, get32(th + 4) + prev_data);
            break;
        default:
            // Deltas are read in the order slhc_compress wrote them: urgent, window,
            // acknowledgement, sequence, then IP id.
            if (changes & SLHC_NEW_U) {
                th[13] |= TH_URG;
                if (!decode(&cp, end, &v))
                    goto bad;
                put16(th + 18, (u16)v);
            } else
                th[13] &= (u8)~TH_URG;
            if (changes & SLHC_NEW_W) {
                if (!decode(&cp, end, &v))
                    goto bad;
                put16(th + 14, (u16)(get16(th + 14) + v));
            }
            if (changes & SLHC_NEW_A) {
                if (!decode(&cp, end, &v))
                    goto bad;
                put32(th + 8, get32(th + 8) + v);
            }
            if (changes & SLHC_NEW_S) {
                if (!decode(&cp, end, &v))
                    goto bad;
                put32(th + 4, get32(th + 4) + v);
            }
            break;
        }
        if (changes & SLHC_NEW_I) {
            if (!decode(&cp, end, &v))
                goto bad;
            put16(ip + 4, (u16)(get16(ip + 4) + v));
        } else
            put16(ip + 4, (u16)(get16(ip + 4) + 1));

        int len = (int)(end - cp);
        if (len < 0)
            goto bad;
        int total = len + hdrlen;
        // The length is not transmitted; it follows from the bytes left after the deltas plus the
        // saved header lengths.
        put16(ip + 2, (u16)total);
        // The header checksum over the rebuilt header with its options.
        u8 hdr[120];
        memcpy(hdr, ip, 20);
        if (ihl > 20)
            memcpy(hdr + 20, cs->cs_ipopt, ihl - 20);
        // The checksum field must count as zero while the new sum is computed.
        hdr[10] = hdr[11] = 0;
        u16 sum = header_csum(hdr, ihl);
        put16(ip + 10, sum);
        put16(hdr + 10, sum);
        memcpy(hdr + ihl, th, 20);
        if (thl > 20)
            memcpy(hdr + ihl + 20, cs->cs_tcpopt, thl - 20);
        // The data moves first, since writing the longer header would overwrite it; the two ranges
        // can overlap.
        memmove(icp + hdrlen, cp, len);
        memcpy(icp, hdr, hdrlen);
        return total;
    }

bad:
    comp->sls_i_error++;
    return toss(comp);
}

// Accepts a full packet, restores its protocol byte and saves its headers for later deltas.
// Returns isize, or 0 when rejected.
int slhc_remember(slcompress* comp, unsigned char* icp, int isize)
{
    int ihl = isize >= 20 ? ip_hlen(icp) : 0;
    // The IP header and the TCP header it names must both be in the packet.
    if (isize < 20 || ihl < 20 || isize < ihl + 20 || tcp_hlen(icp + ihl) < 20 ||
        isize < ihl + tcp_hlen(icp + ihl)) {
        comp->sls_i_runt++;
        return toss(comp);
    }
    unsigned index = icp[9];
    icp[9] = 6;
    // Checked after byte 9 is restored, as the sum was made with protocol 6. It covers byte 0 too,
    // so the caller must already have removed the type bits.
    if (header_csum(icp, ihl)) {
        comp->sls_i_badcheck++;
        return toss(comp);
    }
    if (index > comp->rslot_limit || !comp->rstate) {
        comp->sls_i_error++;
        return toss(comp);
    }
    cstate* cs = &comp->rstate[index];
    save_headers(cs, icp, ihl, icp + ihl, tcp_hlen(icp + ihl));
    comp->recv_current = (u8)index;
    comp->flags &= ~SLF_TOSS;
    comp->sls_i_uncompressed++;
    return isize;
}

// Lets the caller report a receive problem found elsewhere, so that deltas are not applied to
// outdated headers.
int slhc_toss(slcompress* comp)
{
    if (!comp)
        return 0;
    return toss(comp);
}

void slhc_i_status(slcompress* comp)
{
    if (comp)
        printk("\t%d Cmp, %d Uncmp, %d Bad, %d Tossed\n", comp->sls_i_compressed, comp->sls_i_uncompressed,
               comp->sls_i_error, comp->sls_i_tossed);
}

void slhc_o_status(slcompress* comp)
{
    if (comp) {
        printk("\t%d Cmp, %d Uncmp, %d AsIs, %d NotTCP\n", comp->sls_o_compressed, comp->sls_o_uncompressed,
               comp->sls_o_tcp, comp->sls_o_nontcp);
        // Searches counts steps past the first slot tried, so hits on the most recent connection
        // add nothing.
        printk("\t%10d Searches, %10d Misses\n", comp->sls_o_searches, comp->sls_o_misses);
    }
}

} // extern "C"
