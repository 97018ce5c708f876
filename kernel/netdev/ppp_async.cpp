// Line discipline 3: PPP in asynchronous HDLC-like framing over a serial
// terminal. Frames are flag-delimited, escaped by per-character maps and
// checked by a 16-bit FCS; LCP configure exchanges are watched to pick up
// the MRU and the control-character maps both ends agreed.
#include <abi/capability.h>
#include <abi/errno.h>
#include <abi/ioctls.h>
#include <abi/poll.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/capability.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/net.h>
#include <tamro/ppp.h>
#include <tamro/slab.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include <tamro/tty.h>

namespace {

// Carries PPP frames over a serial line, one ppp_async per terminal, hung on disc_data and
// registered as a channel with the generic PPP layer. Outgoing frames wait in tpkt, are escaped
// piece by piece into obuf and written as fast as the driver accepts them; the write wakeup
// continues what was left. Incoming bytes are unescaped into rpkt until a flag ends the frame,
// which is then checked and passed up. LCP traffic is watched in both directions, so the size
// limits and escape maps change once an exchange is acknowledged.
constexpr unsigned long ppp_async_flag_time = 100;
constexpr int OBUF_LIMIT = 250; // room for one escaped byte pair and the FCS

// Built at compile time, one entry per byte value, for a CRC that takes the low bit first. Entry
// 0x80 shifts down to 1 in seven steps, and the eighth makes it 0x8408.
struct crc_table {
    u16 t[256];
    constexpr crc_table() : t()
    {
        for (int i = 0; i < 256; i++) {
            u16 v = (u16)i;
            for (int b = 0; b < 8; b++)
                v = (v & 1) ? (u16)((v >> 1) ^ 0x8408) : (u16)(v >> 1);
            t[i] = v;
        }
    }
};
constexpr crc_table crc_built;

struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
};

inline u16 fcs_byte(u16 fcs, u8 c)
{
    return (u16)((fcs >> 8) ^ crc_built.t[(fcs ^ c) & 0xFF]);
}

inline bool in_xmap(const ppp_async* ap, u8 c)
{
    // Eight words hold one bit for each of the 256 characters. 0x7D is in word 3, bit 29, and 0x7E
    // in bit 30 of the same word, together 0x60000000.
    return (ap->xaccm[c >> 5] >> (c & 31)) & 1;
}

inline bool in_rmap(const ppp_async* ap, u8 c)
{
    return c < 0x20 && ((ap->raccm >> c) & 1);
}

// Writes one or two bytes and returns the new end, so callers need room for two. 0x7E goes out as
// 0x7D 0x5E. LCP has its control characters escaped whatever the map says, as the peer may not be
// using the agreed map yet.
inline unsigned char* put_escaped(ppp_async* ap, unsigned char* buf, u8 c, bool islcp)
{
    if ((islcp && c < 0x20) || in_xmap(ap, c)) {
        *buf++ = PPP_ESCAPE;
        *buf++ = c ^ PPP_TRANS;
    } else
        *buf++ = c;
    return buf;
}

ppp_async* ap_of(tty_struct* tty)
{
    return (ppp_async*)tty->disc_data;
}

int ppp_async_push(ppp_async* ap);
void ppp_async_flush_output(ppp_async* ap);
int ppp_async_send(ppp_channel* chan, sk_buff* skb);
int ppp_async_ioctl(ppp_channel* chan, unsigned int cmd, unsigned long arg);

ppp_channel_ops async_ops = {ppp_async_send, ppp_async_ioctl};

// The update is a read followed by a write; with interrupts off, no handler can change the word in
// between and have its bit lost.
void set_bit_irq(unsigned long* w, int bit)
{
    irq_guard off;
    *w |= 1UL << bit;
}
bool test_and_clear_irq(unsigned long* w, int bit)
{
    irq_guard off;
    bool was = (*w >> bit) & 1;
    *w &= ~(1UL << bit);
    return was;
}
bool test_and_set_irq(unsigned long* w, int bit)
{
    irq_guard off;
    bool was = (*w >> bit) & 1;
    *w |= 1UL << bit;
    return was;
}

// ---- the discipline's methods ----

int ppp_async_open(tty_struct* tty)
{
    auto* ap = (ppp_async*)kmalloc(sizeof(ppp_async), ALLOC_KERNEL);
    if (!ap)
        return -ENOMEM;
    memset(ap, 0, sizeof *ap);
    ap->tty = tty;
    ap->mru = PPP_MRU;
    // Until a map is agreed, each control character is escaped when sending and ignored when
    // received bare. Word 3 adds the escape and flag characters themselves.
    ap->xaccm[0] = 0xFFFFFFFF;
    ap->xaccm[3] = 0x60000000;
    ap->raccm = 0xFFFFFFFF;
    ap->optr = ap->olim = ap->obuf;
    // No request of ours is outstanding. A real FCS lies between 0 and 0xFFFF, so it cannot equal
    // -1.
    ap->lcp_fcs = -1;
    ap->chan.priv = ap;
    ap->chan.ops = &async_ops;
    ap->chan.mtu = PPP_MRU;
    int err = ppp_register_channel(&ap->chan);
    if (err) {
        kfree(ap);
        return err;
    }
    // Set last, so the other methods find either null or a registered channel.
    tty->disc_data = ap;
    return 0;
}

void ppp_async_close(tty_struct* tty)
{
    ppp_async* ap = ap_of(tty);
    if (!ap)
        return;
    // Cleared first, so later calls on the terminal find no state. The channel is unregistered
    // before the packets are freed, as the PPP layer could otherwise still hand in a frame.
    tty->disc_data = nullptr;
    ppp_unregister_channel(&ap->chan);
    if (ap->rpkt)
        kfree_skb(ap->rpkt);
    if (ap->tpkt)
        kfree_skb(ap->tpkt);
    kfree(ap);
}

ssize_t ppp_async_read(tty_struct* tty, filp* file, unsigned char* buf, size_t count)
{
    ppp_async* ap = ap_of(tty);
    if (!ap)
        return -ENXIO;
    return ppp_channel_read(&ap->chan, file, buf, count);
}

ssize_t ppp_async_write(tty_struct* tty, filp*, const unsigned char* buf, size_t count)
{
    ppp_async* ap = ap_of(tty);
    if (!ap)
        return -ENXIO;
    return ppp_channel_write(&ap->chan, buf, count);
}

int ppp_async_tty_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)
{
    ppp_async* ap = ap_of(tty);
    switch (cmd) {
    case 0x467F: // bytes readable
        return put_user(0, (int*)arg) ? -EFAULT : 0;
    case TCFLSH:
        // Drops the frame and the encoded bytes held here; n_tty_ioctl then handles the rest of
        // the flush.
        if (ap && (arg == TCOFLUSH || arg == TCIOFLUSH))
            ppp_async_flush_output(ap);
        return n_tty_ioctl(tty, file, cmd, arg);
    case TCGETS:
    case TCGETA:
        return n_tty_ioctl(tty, file, cmd, arg);
    case PPPIOCGUNIT:
        if (!ap)
            return -ENXIO;
        return put_user(ppp_unit_number(&ap->chan), (int*)arg) ? -EFAULT : 0;
    case PPPIOCATTACH:
        // Joining a unit lets the line's frames in as the peer's: the
        // same right as /dev/ppp itself.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (!ap)
            return -ENXIO;
        return ppp_channel_ioctl(&ap->chan, cmd, arg);
    case PPPIOCGMRU:
    case PPPIOCSMRU:
    case PPPIOCGRASYNCMAP:
    case PPPIOCSRASYNCMAP:
    case PPPIOCGASYNCMAP:
    case PPPIOCSASYNCMAP:
    case PPPIOCGFLAGS:
    case PPPIOCSFLAGS:
    case PPPIOCGXASYNCMAP:
    case PPPIOCSXASYNCMAP:
        if (!ap)
            return -ENXIO;
        return ppp_async_ioctl(&ap->chan, cmd, arg);
    }
    return -ENOIOCTLCMD;
}

unsigned int ppp_async_poll(tty_struct* tty, filp* file, poll_table* wait)
{
    ppp_async* ap = ap_of(tty);
    if (!ap)
        return 0;
    unsigned int mask = ppp_channel_poll(&ap->chan, file, wait);
    if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_hung_up_p(file))
        mask |= POLLHUP;
    return mask;
}

int ppp_async_room(tty_struct*)
{
    // Input is consumed on arrival and not queued in the discipline, so the room does not shrink.
    return 65535;
}

void ppp_async_receive(tty_struct* tty, const unsigned char* buf, const char* flags, int count)
{
    ppp_async* ap = ap_of(tty);
    if (!ap)
        return;
    {
        bh_guard bh;
        ppp_async_input(ap, buf, flags, count);
    }
    // The whole batch has been consumed, so a throttled driver can be released straight away.
    if (test_and_clear_irq(&tty->flags, TTY_THROTTLED) && tty->driver.unthrottle)
        tty->driver.unthrottle(tty);
}

void ppp_async_wakeup(tty_struct* tty)
{
    ppp_async* ap = ap_of(tty);
    {
        irq_guard off;
        // Cleared before the push, which sets it again when it writes more; the other order would
        // wipe out that new request.
        tty->flags &= ~(1UL << TTY_DO_WRITE_WAKEUP);
    }
    if (!ap)
        return;
    // A result of 1 means a frame has left tpkt, so the PPP layer may offer the next one.
    if (ppp_async_push(ap))
        ppp_output_wakeup(&ap->chan);
}

tty_ldisc ppp_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "ppp",
    .open = ppp_async_open,
    .close = ppp_async_close,
    .read = ppp_async_read,
    .write = ppp_async_write,
    .ioctl = ppp_async_tty_ioctl,
    .poll = ppp_async_poll,
    .receive_buf = ppp_async_receive,
    .receive_room = ppp_async_room,
    .write_wakeup = ppp_async_wakeup,
};

// ---- the channel's operations ----

int ppp_async_send(ppp_channel* chan, sk_buff* skb)
{
    // Returns 1 if the frame was taken and 0 if the previous one still waits, in which case the
    // caller keeps skb. The first push may finish that earlier frame and so make room.
    auto* ap = (ppp_async*)chan->priv;
    ppp_async_push(ap);
    if (test_and_set_irq(&ap->xmit_flags, XMIT_FULL))
        return 0;
    ap->tpkt = skb;
    ap->tpkt_pos = 0;
    ppp_async_push(ap);
    return 1;
}

int ppp_async_ioctl(ppp_channel* chan, unsigned int cmd, unsigned long arg)
{
    auto* ap = (ppp_async*)chan->priv;
    u32 val;
    u32* p = (u32*)arg;
    switch (cmd) {
    case PPPIOCGFLAGS:
        return put_user(ap->flags | ap->rbits, p) ? -EFAULT : 0;
    case PPPIOCSFLAGS:
        if (get_user(val, p))
            return -EFAULT;
        // Line observations live apart from the options. Writing zeros to them makes
        // ppp_async_input collect them afresh.
        ap->flags = val & ~SC_RCV_BITS;
        ap->rbits = val & SC_RCV_BITS;
        return 0;
    case PPPIOCGMRU:
        return put_user((u32)ap->mru, p) ? -EFAULT : 0;
    case PPPIOCSMRU:
        if (get_user(val, p))
            return -EFAULT;
        // Values below PPP_MRU are raised to it, including those above 0x7FFFFFFF, which turn
        // negative in the cast.
        ap->mru = (int)val < PPP_MRU ? PPP_MRU : (int)val;
        return 0;
    case PPPIOCGASYNCMAP:
        return put_user(ap->xaccm[0], p) ? -EFAULT : 0;
    case PPPIOCSASYNCMAP:
        if (get_user(val, p))
            return -EFAULT;
        ap->xaccm[0] = val;
        return 0;
    case PPPIOCGRASYNCMAP:
        return put_user(ap->raccm, p) ? -EFAULT : 0;
    case PPPIOCSRASYNCMAP:
        if (get_user(val, p))
            return -EFAULT;
        ap->raccm = val;
        return 0;
    case PPPIOCGXASYNCMAP:
        return copy_to_user(p, ap->xaccm, sizeof ap->xaccm) ? -EFAULT : 0;
    case PPPIOCSXASYNCMAP: {
        // Copied to a local array first, so a failed copy leaves the map in use untouched.
        u32 accm[8];
        if (copy_from_user(accm, p, sizeof accm))
            return -EFAULT;
        // An escaped 0x5E would be sent as 0x7D 0x7E and put a bare flag inside the frame.
        accm[2] &= ~0x40000000U; // 0x5E is never escaped
        accm[3] |= 0x60000000U;  // 0x7D and 0x7E always are
        memcpy(ap->xaccm, accm, sizeof accm);
        return 0;
    }
    }
    return -ENOTTY;
}

// ---- transmit ----

int ppp_async_push(ppp_async* ap)
{
    // Alternates between writing obuf and encoding more of tpkt until the line is full or nothing
    // is left. Returns 1 if tpkt was finished or dropped, so that a new frame can be accepted.
    tty_struct* tty = ap->tty;
    bool tty_stuffed = false;
    int done = 0;
    bh_guard bh;
    // A request made while the loop runs is seen by its last test and gives another round, even
    // after a short write.
    set_bit_irq(&ap->xmit_flags, XMIT_WAKEUP);
    for (;;) {
        if (test_and_clear_irq(&ap->xmit_flags, XMIT_WAKEUP))
            tty_stuffed = false;
        if (!tty_stuffed && ap->optr < ap->olim) {
            int avail = (int)(ap->olim - ap->optr);
            // Set before the write, so a driver that drains soon after a short write already knows
            // to call back.
            set_bit_irq(&tty->flags, TTY_DO_WRITE_WAKEUP);
            int sent = tty->driver.write(tty, 0, ap->optr, avail);
            if (sent < 0) {
                // The line refuses: drop the frame and what is encoded.
                ap->optr = ap->olim;
                if (ap->tpkt) {
                    kfree_skb(ap->tpkt);
                    ap->tpkt = nullptr;
                }
                test_and_clear_irq(&ap->xmit_flags, XMIT_FULL);
                return 1;
            }
            // If 100 of 250 bytes are taken, optr moves on by 100 and the loop ends; the other 150
            // go out at the next wakeup.
            ap->optr += sent;
            if (sent < avail)
                tty_stuffed = true;
            continue;
        }
        // Encoding starts again at the head of obuf, so it has to wait until the old bytes are
        // written.
        if (ap->optr >= ap->olim && ap->tpkt) {
            if (ppp_async_encode(ap)) {
                test_and_clear_irq(&ap->xmit_flags, XMIT_FULL);
                done = 1;
            }
            continue;
        }
        // Stuffed with output left, or nothing left: done unless the
        // line asked for more meanwhile.
        if (!((ap->xmit_flags >> XMIT_WAKEUP) & 1))
            break;
    }
    return done;
}

void ppp_async_flush_output(ppp_async* ap)
{
    bool dropped = false;
    {
        bh_guard bh;
        ap->optr = ap->olim;
        if (ap->tpkt) {
            kfree_skb(ap->tpkt);
            ap->tpkt = nullptr;
            test_and_clear_irq(&ap->xmit_flags, XMIT_FULL);
            dropped = true;
        }
    }
    // Only a dropped frame frees the transmit slot, so only then does the PPP layer need to hear
    // of it.
    if (dropped)
        ppp_output_wakeup(&ap->chan);
}

// ---- receive ----

void process_input_packet(ppp_async* ap)
{
    // Runs at each flag. The packet is taken off ap first, so whatever happens to it the next
    // frame starts with a new buffer.
    sk_buff* skb = ap->rpkt;
    ap->rpkt = nullptr;
    // An escape right before the flag is the sender's way to abort a frame. No buffer and no error
    // means two flags in a row, which is not counted.
    if ((ap->state & (SC_TOSS | SC_ESCAPE)) || !skb) {
        if (ap->state & (SC_TOSS | SC_ESCAPE))
            ap->rx_aborted++;
        ap->state &= ~(SC_TOSS | SC_ESCAPE);
        if (skb)
            kfree_skb(skb);
        return;
    }
    unsigned char* p = skb->data;
    int len = (int)skb->len;
    if (len < 3) {
        ap->rx_runts++;
        goto err;
    }
    // Running the FCS over the data and its own trailer leaves a fixed value if nothing changed,
    // so the two need not be separated first.
    if (ppp_fcs16(PPP_INITFCS, p, len) != PPP_GOODFCS) {
        ap->rx_bad_fcs++;
        goto err;
    }
    skb_trim(skb, len - 2);
    p = skb->data;
    if (skb->len >= 2 && p[0] == PPP_ALLSTATIONS && p[1] == PPP_UI) {
        if (skb->len < 3) {
            ap->rx_runts++;
            goto err;
        }
        skb_pull(skb, 2);
        p = skb->data;
    }
    // The first byte of a full protocol number is even and the last is odd, so an odd byte here is
    // a shortened number: 0x21 becomes 0x00 0x21. The space reserved in front of the data gives
    // room for the push.
    if (p[0] & 1) {
        // A compressed protocol field: give it back its zero byte.
        *skb_push(skb, 1) = 0;
    } else {
        if (skb->len < 2) {
            ap->rx_runts++;
            goto err;
        }
        if (p[0] == (PPP_LCP >> 8) && p[1] == (PPP_LCP & 0xFF))
            async_lcp_peek(ap, p, (int)skb->len, 1);
    }
    ppp_input(&ap->chan, skb);
    return;

// Each jump here has already raised its own counter; the frame is freed and the PPP layer told of
// the loss.
err:
    kfree_skb(skb);
    ppp_input_error(&ap->chan, 0);
}

} // namespace

extern "C" {

// The same 256 entries as crc_built, laid out as a plain array: four blocks of 64, each made of
// eight rows of eight.
const u16 ppp_crc16_table[256] = {
#define R(i) crc_built.t[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Starts from PPP_INITFCS and can be continued by passing the result back in. It is not
// complemented; the sender does that before adding it to the frame.
u16 ppp_fcs16(u16 fcs, const unsigned char* p, int len)
{
    while (len-- > 0)
        fcs = fcs_byte(fcs, *p++);
    return fcs;
}

// Learns settings from configure requests (code 1) and acknowledgements (code 2). Our own request
// is merely remembered; values are applied when the peer acknowledges it or when we acknowledge
// the peer's.
void async_lcp_peek(ppp_async* ap, const unsigned char* data, int len, int inbound)
{
    // data starts at the protocol; then code, identifier, length, options.
    if (len < 2 + 4)
        return;
    data += 2;
    len -= 2;
    int code = data[0];
    if (code != 1 && code != 2)
        return;
    int dlen = data[2] << 8 | data[3];
    if (dlen < 4 || len < dlen)
        return;
    if (inbound && code == 1)
        return; // the peer's request is settled by our answer, seen going out
    if (code == 1) {
        // The sum starts at the identifier and leaves out the code, as a matching acknowledgement
        // repeats all but that byte.
        ap->lcp_fcs = ppp_fcs16(PPP_INITFCS, data + 1, dlen - 1);
        return;
    }
    if (code == 2 && inbound) {
        int fcs = ppp_fcs16(PPP_INITFCS, data + 1, dlen - 1);
        int ours = ap->lcp_fcs;
        // Used up by the first acknowledgement, so a repeated one changes nothing.
        ap->lcp_fcs = -1;
        if (fcs != ours)
            return;
    }
    // Walk the options; a length below 2 or past the frame ends the walk.
    const unsigned char* opt = data + 4;
    int left = dlen - 4;
    // The minimum of 2 keeps a zero length from looping for ever on the same option.
    while (left >= 2 && opt[1] >= 2 && opt[1] <= left) {
        switch (opt[0]) {
        case 1: // MRU
            if (opt[1] >= 4) {
                // Bytes 0x05 0xDC give 1500. What the peer acknowledged governs our receiving, and
                // what we acknowledged governs our sending.
                int v = opt[2] << 8 | opt[3];
                if (inbound)
                    ap->mru = v;
                else
                    ap->chan.mtu = v;
            }
            break;
        case 2: // async control character map
            if (opt[1] >= 6) {
                u32 v = (u32)opt[2] << 24 | (u32)opt[3] << 16 | (u32)opt[4] << 8 | opt[5];
                if (inbound)
                    ap->raccm = v;
                else
                    ap->xaccm[0] = v;
            }
            break;
        }
        left -= opt[1];
        opt += opt[1];
    }
}

// Needs a packet in tpkt and an emptied obuf. Returns 0 when obuf filled first, with position and
// FCS saved for the next call, or 1 when the whole frame is encoded and its buffer freed.
int ppp_async_encode(ppp_async* ap)
{
    unsigned char* buf = ap->obuf;
    ap->olim = buf;
    ap->optr = buf;
    int i = ap->tpkt_pos;
    unsigned char* data = ap->tpkt->data;
    int count = (int)ap->tpkt->len;
    u16 fcs = ap->tfcs;
    bool islcp = count >= 3 && data[0] == (PPP_LCP >> 8) && data[1] == (PPP_LCP & 0xFF) && data[2] >= 1 &&
                 data[2] <= 7;

    if (i == 0) {
        if (islcp)
            async_lcp_peek(ap, data, count, 0);
        // The last frame's closing flag can also open this one. After a quiet spell a new flag is
        // sent, so that noise picked up meanwhile does not become part of the frame.
        if (islcp || ppp_async_flag_time == 0 || jiffies - ap->last_xmit >= ppp_async_flag_time)
            *buf++ = PPP_FLAG;
        ap->last_xmit = jiffies;
        fcs = PPP_INITFCS;
        if (islcp || !(ap->flags & SC_COMP_AC)) {
            // The FCS covers the bytes before escaping, as the receiver checks them after undoing
            // it.
            fcs = fcs_byte(fcs, PPP_ALLSTATIONS);
            buf = put_escaped(ap, buf, PPP_ALLSTATIONS, islcp);
            fcs = fcs_byte(fcs, PPP_UI);
            buf = put_escaped(ap, buf, PPP_UI, islcp);
        }
    }
    // The last pass can start at 249 bytes and add two, making 251. Two escaped FCS bytes bring
    // that to 255 and the flag to 256, which obuf must hold.
    unsigned char* buflim = ap->obuf + OBUF_LIMIT;
    while (i < count && buf < buflim) {
        u8 c = data[i++];
        // i has already moved on, so 1 means the first byte: protocol 0x00 0x21 is sent as 0x21.
        // LCP starts with 0xC0 and stays whole.
        if (i == 1 && c == 0 && (ap->flags & SC_COMP_PROT))
            continue;
        fcs = fcs_byte(fcs, c);
        buf = put_escaped(ap, buf, c, islcp);
    }
    if (i < count) {
        ap->olim = buf;
        ap->tpkt_pos = i;
        ap->tfcs = fcs;
        return 0;
    }
    // Sent complemented and low byte first, which is what makes the receiver's sum come out at the
    // fixed good value.
    fcs = (u16)~fcs;
    buf = put_escaped(ap, buf, (u8)fcs, islcp);
    buf = put_escaped(ap, buf, (u8)(fcs >> 8), islcp);
    *buf++ = PPP_FLAG;
    ap->olim = buf;
    kfree_skb(ap->tpkt);
    ap->tpkt = nullptr;
    return 1;
}

// Frames need not line up with batches: an open frame, a pending escape and the toss mark all stay
// in ap between calls.
void ppp_async_input(ppp_async* ap, const unsigned char* buf, const char* flags, int count)
{
    // Note which of bit 7 and parity the line shows, until all were seen.
    if (~ap->rbits & SC_RCV_BITS) {
        for (int i = 0; i < count; i++) {
            if (flags && flags[i])
                continue;
            u8 c = buf[i];
            ap->rbits |= (c & 0x80) ? 0x02000000 : 0x01000000;
            // Folds the byte until bit 0 holds its parity. 0x07 gives 7, then 6, then 5; the low
            // bit is 1, so the number of ones is odd.
            u8 par = c ^ (c >> 4);
            par ^= par >> 2;
            par ^= par >> 1;
            ap->rbits |= (par & 1) ? 0x08000000 : 0x04000000;
        }
    }
    while (count > 0) {
        int n;
        // After an escape, a second 0x7D is data and stands for 0x5D, so it must not end the run.
        if ((ap->state & SC_ESCAPE) && buf[0] == PPP_ESCAPE)
            n = 1;
        else {
            n = 0;
            while (n < count) {
                u8 c = buf[n];
                if (c == PPP_ESCAPE || c == PPP_FLAG || in_rmap(ap, c))
                    break;
                n++;
            }
        }
        int f = 0;
        if (flags)
            for (int i = 0; i < n; i++)
                if (flags[i]) {
                    f = flags[i];
                    break;
                }
        if (f && !(ap->state & SC_TOSS)) {
            // The rest of the frame is skipped up to the next flag. The mark also limits the
            // report to one per frame.
            ap->state |= SC_TOSS;
            ppp_input_error(&ap->chan, f);
        } else if (n > 0 && !(ap->state & SC_TOSS)) {
            sk_buff* skb = ap->rpkt;
            if (!skb) {
                // Beyond 16 bytes of headroom, the 6 cover address, control, a two-byte protocol
                // and the FCS.
                skb = alloc_skb(ap->mru + 6 + 16, ALLOC_ATOMIC);
                if (!skb) {
                    printk("<3>PPPasync: no memory (input pkt)\n");
                    ap->state |= SC_TOSS;
                    ppp_input_error(&ap->chan, 0);
                    return;
                }
                skb_reserve(skb, 16);
                ap->rpkt = skb;
                // Align the payload: 0xFF 0x03 and the protocol take 4
                // bytes; without them make the room they would have taken.
                u8 first = (ap->state & SC_ESCAPE) ? buf[0] ^ PPP_TRANS : buf[0];
                // First byte 0x00 reserves 2 and leaves mru + 4, for protocol, data and FCS. 0x21
                // reserves 3 and leaves mru + 3, as the protocol is one byte shorter.
                if (first != PPP_ALLSTATIONS)
                    skb_reserve(skb, 2 + (first & 1));
            }
            if (n > skb_tailroom(skb)) {
                ap->rx_too_long++;
                ap->state |= SC_TOSS;
                ppp_input_error(&ap->chan, 1);
            } else {
                unsigned char* sp = skb_put(skb, n);
                memcpy(sp, buf, n);
                if (ap->state & SC_ESCAPE) {
                    // An escape applies to one character, which is the first of this run.
                    sp[0] ^= PPP_TRANS;
                    ap->state &= ~SC_ESCAPE;
                }
            }
        }
        // The run reached the end of the batch, so there is no stop character at buf[n] to look
        // at.
        if (n >= count)
            break;
        u8 c = buf[n];
        if (c == PPP_FLAG)
            process_input_packet(ap);
        else if (c == PPP_ESCAPE)
            ap->state |= SC_ESCAPE;
        // A mapped control character is dropped.
        n++;
        buf += n;
        if (flags)
            flags += n;
        count -= n;
    }
}

// Makes the discipline selectable on terminals; a failure is logged and passed on to the start-up
// code.
__init int ppp_async_init(void)
{
    int err = tty_register_ldisc(N_PPP, &ppp_ldisc);
    if (err)
        printk("<3>PPP_async: error %d registering line disc.\n", err);
    return err;
}

} // extern "C"

__initcall(ppp_async_init);
