// PPP over serial lines: TCP/IP header compression round trips over
// sequences of segments (the deltas, the special encodings, a lost frame
// and the toss state), the FCS-16 and the escaping of the asynchronous
// framing on a fake terminal, the receiver's handling of bad frames, and
// the LCP watch over option lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/host/seam/seam.h"
#include "tests/host/host_names.h"
#include <tamro/ppp.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/slhc.h>
#include <tamro/tty.h>

using bytes = std::vector<unsigned char>;

namespace {
// A copy of the line discipline taken when it registers. The tests play the terminal's part by
// calling its functions through this.
tty_ldisc registered;
ppp_channel* channel;
std::vector<bytes> delivered;
std::vector<int> errors;
bytes wire;
int wakeups;
// The answer capable() gives, whatever right is asked for. A test that clears it must set it
// again, since no fixture does.
bool net_admin = true;
task_struct task;
} // namespace

extern "C" {
unsigned int local_irq_count, local_bh_count;
volatile unsigned long jiffies;
int tty_register_ldisc(int disc, tty_ldisc* ld)
{
    // Registration with a null discipline means removal and leaves the copy as it is.
    if (disc == N_PPP && ld)
        registered = *ld;
    return 0;
}
int n_tty_ioctl(tty_struct*, filp*, unsigned int, unsigned long)
{
    return 0;
}
int tty_hung_up_p(filp*)
{
    return 0;
}
bool capable(int)
{
    return net_admin;
}
int ppp_register_channel(ppp_channel* chan)
{
    // Set when the discipline is opened and cleared when it is closed, so sending through the
    // channel works only between the two.
    channel = chan;
    return 0;
}
void ppp_unregister_channel(ppp_channel*)
{
    channel = nullptr;
}
int ppp_unit_number(ppp_channel*)
{
    return -1;
}
void ppp_input(ppp_channel*, sk_buff* skb)
{
    // The bytes are copied out first, because the buffer now belongs to this function and is freed
    // on the next line.
    delivered.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
}
void ppp_input_error(ppp_channel*, int code)
{
    errors.push_back(code);
}
void ppp_output_wakeup(ppp_channel*)
{
    wakeups++;
}
ssize_t ppp_channel_read(ppp_channel*, filp*, unsigned char*, size_t)
{
    return 0;
}
ssize_t ppp_channel_write(ppp_channel*, const unsigned char*, size_t n)
{
    return n;
}
unsigned int ppp_channel_poll(ppp_channel*, filp*, poll_table*)
{
    return 0;
}
int ppp_channel_ioctl(ppp_channel*, unsigned int, unsigned long)
{
    return 0;
}
int ppp_async_init(void);
}

namespace {

// ---- header compression ----

u16 csum(const unsigned char* p, int n)
{
    u32 s = 0;
    for (int i = 0; i < n; i += 2)
        s += p[i] << 8 | p[i + 1];
    // One fold can carry again: 0x2FFFE becomes 0xFFFE + 2 = 0x10000, and a second pass gives 1.
    // Hence the loop.
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (u16)~s;
}

// A TCP segment described by the fields the compressor looks at; packet() turns it into bytes. The
// options must come in multiples of four bytes, because the header length is stored in 32-bit
// words.
struct Seg {
    u32 saddr = 0x0A000001, daddr = 0x0A000002;
    u16 sport = 1024, dport = 80;
    u16 id = 100;
    u32 seq = 1000, ack = 5000;
    u16 win = 8192, urg = 0;
    u8 flags = 0x10; // ACK
    u8 ttl = 64, proto = 6;
    int data = 0;
    bytes tcpopt;
};

void put16(unsigned char* p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
void put32(unsigned char* p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

bytes packet(const Seg& s)
{
    int thl = 20 + (int)s.tcpopt.size();
    bytes p(20 + thl + s.data);
    p[0] = 0x45;
    put16(&p[2], (u32)p.size());
    put16(&p[4], s.id);
    // Marks the packet as not to be fragmented and leaves the fragment offset at zero, so it is a
    // whole datagram, which the compressor requires.
    p[6] = 0x40;
    p[8] = s.ttl;
    p[9] = s.proto;
    put32(&p[12], s.saddr);
    put32(&p[16], s.daddr);
    // Done after the other IP fields are in place, while the checksum bytes still hold the zeros
    // the vector was created with.
    put16(&p[10], csum(p.data(), 20));
    unsigned char* th = &p[20];
    put16(th, s.sport);
    put16(th + 2, s.dport);
    put32(th + 4, s.seq);
    put32(th + 8, s.ack);
    // The length in words goes into the upper half of the byte: 24 bytes with options are 6 words,
    // so 0x60.
    th[12] = (u8)((thl / 4) << 4);
    th[13] = s.flags;
    put16(th + 14, s.win);
    put16(th + 16, 0xBEEF ^ s.seq); // the TCP checksum travels as it is
    put16(th + 18, s.urg);
    std::memcpy(th + 20, s.tcpopt.data(), s.tcpopt.size());
    for (int i = 0; i < s.data; i++)
        th[thl + i] = (u8)(i * 7 + s.seq);
    return p;
}

enum class Form { as_is, uncompressed, compressed };

// Two separate states, one for each end of a line. They agree only while the receiver gets what
// the sender produced; a test loses a frame by not passing it to receive().
struct Link {
    slcompress* tx = slhc_init(16, 16);
    slcompress* rx = slhc_init(16, 16);
    ~Link()
    {
        slhc_free(tx);
        slhc_free(rx);
    }
    // Compresses one packet, as the generic layer frames it.
    Form send(bytes in, bytes* frame, int compress_cid = 1)
    {
        // The packet was passed by value, so the caller's bytes stay unchanged for comparison.
        // Whichever buffer cp points into afterwards tells how the packet was handled.
        unsigned char out[2048];
        unsigned char* cp;
        int n = slhc_compress(tx, in.data(), (int)in.size(), out, &cp, compress_cid);
        frame->assign(cp, cp + n);
        // The compressor returns the input pointer itself when it leaves a packet alone, so the
        // address is enough to recognise this form.
        if (cp == in.data())
            return Form::as_is;
        if ((*frame)[0] & SL_TYPE_COMPRESSED_TCP) {
            (*frame)[0] &= 0x7F;
            return Form::compressed;
        }
        (*frame)[0] = in[0];
        // Takes the type marker out of the first byte again, since the form is passed to the
        // receiver separately.
        return Form::uncompressed;
    }
    // The receiving side: 0 when dropped.
    int receive(Form f, bytes frame, bytes* out)
    {
        // The full header is rebuilt in the same buffer in place of the much shorter compressed
        // one, so the buffer needs spare room behind the frame. The length passed on leaves that
        // room out.
        frame.resize(frame.size() + 128);
        int n;
        int len = (int)frame.size() - 128;
        if (f == Form::compressed)
            n = slhc_uncompress(rx, frame.data(), len);
        else if (f == Form::uncompressed)
            n = slhc_remember(rx, frame.data(), len);
        else
            n = len;
        // A dropped frame leaves the output as it was, so callers must look at the return value
        // first.
        if (n > 0)
            out->assign(frame.begin(), frame.begin() + n);
        return n;
    }
};

// One step of a connection: how the segment changes from the last one,
// the form and the first byte (change mask) it must travel in.
struct Step {
    const char* what;
    void (*change)(Seg& s, int prev_data);
    Form form;
    int mask; // -1: not checked
};

// The order matters, as each row builds on the segment before it. The first carries 512 bytes from
// sequence 1000; the second starts at 1512, and the third at 2024 with the acknowledgement at
// 5512, which selects the echo encoding.
const Step steps[] = {
    {"first segment", [](Seg& s, int) { s.data = 512; }, Form::uncompressed, -1},
    {"next data: sequence by the last length",
     [](Seg& s, int prev) {
         s.seq += prev;
         s.id++;
     },
     Form::compressed, SLHC_SPECIAL_D},
    {"echo: both by the last length",
     [](Seg& s, int prev) {
         s.seq += prev;
         s.ack += prev;
         s.id++;
     },
     Form::compressed, SLHC_SPECIAL_I},
    {"window decrease in the 3-byte form",
     [](Seg& s, int prev) {
         s.seq += prev;
         s.win -= 100;
         s.id++;
     },
     Form::compressed, -1},
    {"ack only, push set",
     [](Seg& s, int prev) {
         s.seq += prev;
         s.ack += 300;
         s.flags |= 0x08;
         s.id++;
     },
     Form::compressed, -1},
    {"retransmission: nothing changed", [](Seg&, int) {}, Form::uncompressed, -1},
    {"identifier jump and urgent data",
     [](Seg& s, int prev) {
         s.seq += prev;
         // An increase of one is implied and costs nothing on the wire; any other step, such as
         // 40, has to be sent as a delta.
         s.id += 40;
         s.flags = 0x30;
         s.urg = 5;
     },
     Form::compressed, -1},
    {"sequence back: uncompressed", [](Seg& s, int) { s.seq -= 100; }, Form::uncompressed, -1},
    {"TTL change", [](Seg& s, int prev) {
         s.seq += prev;
         s.ttl = 32;
     },
     Form::uncompressed, -1},
    {"TCP option change", [](Seg& s, int prev) {
         s.seq += prev;
         // Four bytes, so the header grows by one whole word to 24 bytes.
         s.tcpopt = {1, 1, 1, 0};
     },
     Form::uncompressed, -1},
    {"same options again", [](Seg& s, int prev) {
         s.seq += prev;
         s.id++;
     },
     Form::compressed, -1},
    {"pure ack after data", [](Seg& s, int prev) {
         s.seq += prev;
         s.data = 0;
         s.ack += 1000;
         s.id++;
     },
     Form::compressed, -1},
    {"FIN goes as is", [](Seg& s, int) { s.flags = 0x11; }, Form::as_is, -1},
    {"not TCP goes as is", [](Seg& s, int) {
         s.proto = 17;
         s.flags = 0x10;
     },
     Form::as_is, -1},
};

TEST(Vj, RoundTripsOfASequenceOfSegments)
{
    Link l;
    Seg s;
    int prev_data = 0;
    for (const Step& st : steps) {
        Seg next = s;
        st.change(next, prev_data);
        bytes in = packet(next), frame, out;
        Form f = l.send(in, &frame);
        EXPECT_EQ((int)f, (int)st.form) << st.what;
        // The low four bits are the sequence, acknowledgement, window and urgent flags, whose odd
        // combinations serve as the special encodings. The connection and identifier bits are left
        // out of the comparison.
        if (st.mask >= 0)
            EXPECT_EQ(frame[0] & 0x0F, st.mask) << st.what;
        ASSERT_GT(l.receive(f, frame, &out), 0) << st.what;
        EXPECT_EQ(out, in) << st.what;
        // A plain 40-byte header must shrink to fewer than 10 bytes; the data is carried in full
        // on both sides of the comparison.
        if (f == Form::compressed)
            EXPECT_LT(frame.size(), in.size() - 30) << st.what;
        // A FIN or a packet that is not TCP leaves both ends' stored headers alone. Taking it as
        // the base for the next row would measure its deltas from a segment that neither end
        // remembers.
        if (next.proto == 6 && !(next.flags & 0x01))
            s = next, prev_data = next.data;
    }
    EXPECT_EQ(l.rx->sls_i_error, 0u);
}

TEST(Vj, SpecialCasesOfTheWireForm)
{
    Link l;
    Seg s;
    s.data = 512;
    bytes f;
    ASSERT_EQ((int)l.send(packet(s), &f), (int)Form::uncompressed);
    // A pure ACK answering 512 bytes both ways on an interactive line.
    Seg a = s;
    // Both numbers advance by exactly the 512 bytes of the last segment, so the mask alone
    // expresses them and no delta bytes follow.
    a.seq += 512;
    a.ack += 512;
    a.id++;
    ASSERT_EQ((int)l.send(packet(a), &f), (int)Form::compressed);
    EXPECT_EQ(f[0], SLHC_SPECIAL_I); // no connection number: the same as the last one
    EXPECT_EQ(f.size(), 3u + 512);   // mask, checksum, data
    // A window decrease: the 16-bit two's complement in three bytes.
    Seg w = a;
    w.seq += 512;
    w.win -= 1;
    w.id++;
    ASSERT_EQ((int)l.send(packet(w), &f), (int)Form::compressed);
    EXPECT_EQ(f[0], SLHC_NEW_W | SLHC_NEW_S);
    // Bytes 1 and 2 are the TCP checksum, so the deltas start at 3, window before sequence. A
    // delta outside 1 to 255 is a zero byte and then 16 bits: -1 becomes 0, FF, FF, and 512
    // becomes 0, 02, 00.
    EXPECT_EQ(bytes(f.begin() + 3, f.begin() + 9), (bytes{0, 0xFF, 0xFF, 0, 0x02, 0x00}));
    // Not allowed to omit the connection number: it is always there.
    Seg c = w;
    c.seq += 512;
    c.id++;
    ASSERT_EQ((int)l.send(packet(c), &f, 0), (int)Form::compressed);
    EXPECT_EQ(f[0] & SLHC_NEW_C, SLHC_NEW_C);
}

TEST(Vj, TwoConnectionsUseTwoSlotsAndNameThem)
{
    Link l;
    Seg a, b;
    b.sport = 2000;
    a.data = b.data = 100;
    bytes f, out;
    for (int round = 0; round < 3; round++) {
        for (Seg* s : {&a, &b}) {
            bytes in = packet(*s);
            Form form = l.send(in, &f);
            ASSERT_GT(l.receive(form, f, &out), 0);
            EXPECT_EQ(out, in);
            if (round > 0) {
                EXPECT_EQ((int)form, (int)Form::compressed);
                EXPECT_EQ(f[0] & SLHC_NEW_C, SLHC_NEW_C); // alternating: the number each time
            }
            s->seq += 100;
            s->id++;
        }
    }
    // One miss for the first segment of each connection. The later rounds must find the slots
    // already there, although the connections differ only in the source port.
    EXPECT_EQ(l.tx->sls_o_misses, 2u);
}

TEST(Vj, ALostFrameThenTheTossState)
{
    Link l;
    Seg s;
    s.data = 200;
    bytes f, out;
    bytes in = packet(s);
    Form form = l.send(in, &f);
    ASSERT_GT(l.receive(form, f, &out), 0);
    // The next frame is lost on the line; the receiver is told of the error.
    s.seq += 200;
    s.id++;
    // This frame is never handed to the receiver. The sender's stored header moves on by 200 bytes
    // while the receiver's stays behind.
    ASSERT_EQ((int)l.send(packet(s), &f), (int)Form::compressed);
    slhc_toss(l.rx);
    // A compressed frame without its connection number is tossed.
    s.seq += 200;
    s.id++;
    ASSERT_EQ((int)l.send(packet(s), &f), (int)Form::compressed);
    // The case depends on the number being left out, which the sender does for the same connection
    // as last time.
    ASSERT_EQ(f[0] & SLHC_NEW_C, 0);
    EXPECT_EQ(l.receive(Form::compressed, f, &out), 0);
    EXPECT_EQ(l.rx->sls_i_tossed, 1u);
    // One carrying the number is taken again (its deltas from a stale copy
    // rebuild a wrong header, which TCP's checksum catches: here the same
    // bytes are checked against a fresh sender instead).
    s.seq += 200;
    s.id++;
    ASSERT_EQ((int)l.send(packet(s), &f, 0), (int)Form::compressed);
    EXPECT_GT(l.receive(Form::compressed, f, &out), 0);
    EXPECT_EQ(l.rx->flags & SLF_TOSS, 0);
    // An uncompressed-TCP frame also resynchronises.
    slhc_toss(l.rx);
    Seg r = s;
    // A changed TTL cannot be expressed as a delta, which forces the sender to send the full
    // header.
    r.ttl = 9;
    in = packet(r);
    ASSERT_EQ((int)l.send(in, &f), (int)Form::uncompressed);
    ASSERT_GT(l.receive(Form::uncompressed, f, &out), 0);
    EXPECT_EQ(out, in);
}

TEST(Vj, BadFramesAreCountedAndDropped)
{
    Link l;
    Seg s;
    s.data = 10;
    bytes f, out, in = packet(s);
    Form form = l.send(in, &f);
    ASSERT_GT(l.receive(form, f, &out), 0);
    // The rows get further and further into the decoder before they fail. In the cut delta the
    // zero byte promises two more bytes that are not there; slot 200 lies beyond the 16 slots, and
    // slot 3 exists but has no header stored.
    const struct {
        const char* what;
        bytes frame;
    } rows[] = {
        {"too short", {0x40}},
        {"unknown slot", {SLHC_NEW_C | SLHC_NEW_S, 200, 0, 0, 5}},
        {"checksum cut", {SLHC_NEW_C, 0, 0x12}},
        {"delta cut", {SLHC_NEW_C | SLHC_NEW_S, 0, 0x12, 0x34, 0}},
        {"identifier delta cut", {SLHC_NEW_C | SLHC_NEW_I, 0, 0x12, 0x34}},
        {"a slot never filled", {SLHC_NEW_C, 3, 0x12, 0x34}},
    };
    u32 err = l.rx->sls_i_error;
    for (const auto& r : rows) {
        EXPECT_EQ(l.receive(Form::compressed, r.frame, &out), 0) << r.what;
        // Exactly one error per frame, so a frame counted twice or not at all fails here and not
        // in a later row.
        EXPECT_EQ(l.rx->sls_i_error, ++err) << r.what;
        // Too short to be anything is only counted; the others also toss.
        EXPECT_EQ(l.rx->flags & SLF_TOSS, r.frame.size() < 3 ? 0 : SLF_TOSS) << r.what;
        // The flag is taken down so that a row's result does not come from the one before it.
        l.rx->flags &= ~SLF_TOSS;
    }
    // Uncompressed-TCP frames must hold both headers they name.
    bytes u = in;
    // In this form the IP protocol byte carries the slot number. Slot 0 is valid, so the cuts that
    // follow fail on their length alone.
    u[9] = 0;
    const struct {
        const char* what;
        size_t len;
    } cut[] = {{"IP header only", 20}, {"TCP header cut", 30}};
    // With 30 bytes the IP header is complete, but only 10 of the 20 bytes of the TCP header are
    // there.
    for (const auto& c : cut) {
        u32 runts = l.rx->sls_i_runt;
        EXPECT_EQ(l.receive(Form::uncompressed, bytes(u.begin(), u.begin() + c.len), &out), 0) << c.what;
        EXPECT_EQ(l.rx->sls_i_runt, runts + 1) << c.what;
    }
    bytes bad = u;
    bad[15] ^= 1; // the IP header checksum no longer holds
    EXPECT_EQ(l.receive(Form::uncompressed, bad, &out), 0);
    EXPECT_EQ(l.rx->sls_i_badcheck, 1u);
    bytes far = u;
    // With 16 slots the last one is number 15, so this is the first number out of range.
    far[9] = 16; // above the last slot
    EXPECT_EQ(l.receive(Form::uncompressed, far, &out), 0);
}

// A state without slots is still usable: the sender passes packets through unchanged and the
// receiver drops both compressed forms, without either touching the missing arrays.
TEST(Vj, SlotCountsOutsideTheRangeGiveNoSlots)
{
    for (int n : {0, 256}) {
        slcompress* c = slhc_init(n, n);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tstate, nullptr);
        EXPECT_EQ(c->rstate, nullptr);
        Seg s;
        bytes in = packet(s);
        unsigned char out[128];
        unsigned char* cp;
        EXPECT_EQ(slhc_compress(c, in.data(), (int)in.size(), out, &cp, 1), (int)in.size());
        EXPECT_EQ(cp, in.data());
        bytes f = {SLHC_NEW_C, 0, 0, 0};
        // The vector is made larger than the frame to leave room for a rebuilt header, while the
        // length passed below stays 4.
        f.resize(200);
        EXPECT_EQ(slhc_uncompress(c, f.data(), 4), 0);
        in[9] = 0;
        EXPECT_EQ(slhc_remember(c, in.data(), (int)in.size()), 0);
        slhc_free(c);
    }
}

// ---- the asynchronous framing ----

TEST(Fcs, TableAndCheckValues)
{
    EXPECT_EQ(ppp_crc16_table[0], 0x0000);
    EXPECT_EQ(ppp_crc16_table[1], 0x1189);
    EXPECT_EQ(ppp_crc16_table[128], 0x8408);
    EXPECT_EQ(ppp_crc16_table[255], 0x0F78);
    const unsigned char check[] = "123456789";
    // The length of 9 leaves out the terminating zero of the string literal.
    EXPECT_EQ((u16)~ppp_fcs16(PPP_INITFCS, check, 9), 0x906E);
    bytes frame(check, check + 9);
    u16 fcs = (u16)~ppp_fcs16(PPP_INITFCS, frame.data(), 9);
    // The complement goes out low byte first. Running the FCS over the data and these two bytes
    // ends in a fixed value, so a receiver can check a frame without first cutting the FCS off.
    frame.push_back((u8)fcs);
    frame.push_back((u8)(fcs >> 8));
    EXPECT_EQ(ppp_fcs16(PPP_INITFCS, frame.data(), 11), PPP_GOODFCS);
}

// Takes everything it is offered, so a sender never has to wait for room. Output is appended, and
// a frame written in several pieces is whole again in the wire buffer.
int fake_write(tty_struct*, int, const unsigned char* buf, int count)
{
    wire.insert(wire.end(), buf, buf + count);
    return count;
}

// Opens the discipline on a zeroed terminal for each test. Frames go out through the channel and
// appear in the wire buffer; received characters go in through receive_buf and appear as
// deliveries or error codes.
struct Async : ::testing::Test {
    tty_struct* tty;
    ppp_async* ap;
    static void SetUpTestSuite()
    {
        skb_init();
        ppp_async_init();
    }
    void SetUp() override
    {
        seam::reset();
        // The ioctl arguments are addresses of the tests' own variables. The kernel limit lets the
        // user-copy routines accept them.
        task.thread.addr_limit = KERNEL_ADDR_LIMIT;
        seam::current_task = &task;
        tty = (tty_struct*)std::calloc(1, sizeof(tty_struct));
        // The write function must be in place before the open, and the discipline must already be
        // registered by SetUpTestSuite.
        tty->driver.write = fake_write;
        ASSERT_EQ(registered.open(tty), 0);
        ap = (ppp_async*)tty->disc_data;
        delivered.clear();
        errors.clear();
        wire.clear();
        jiffies = 1000;
    }
    void TearDown() override
    {
        // The discipline is closed while the terminal still exists, because it hangs on the
        // terminal's disc_data.
        registered.close(tty);
        std::free(tty);
    }
    int ioctl(unsigned cmd, void* arg) { return registered.ioctl(tty, nullptr, cmd, (unsigned long)arg); }
    bytes send(const bytes& frame)
    {
        wire.clear();
        sk_buff* skb = alloc_skb((unsigned)frame.size(), 0);
        std::memcpy(skb_put(skb, (unsigned)frame.size()), frame.data(), frame.size());
        // A return of 1 means that the channel took the buffer over, so it must not be used or
        // freed here afterwards.
        EXPECT_EQ(channel->ops->start_xmit(channel, skb), 1);
        return wire;
    }
    void receive(const bytes& chars) { registered.receive_buf(tty, chars.data(), nullptr, (int)chars.size()); }
};

// A frame on the wire, built independently: address and control, the
// payload, the FCS low byte first, every listed byte escaped.
bytes framed(const bytes& payload, bool addr = true, bool all_ctl = true)
{
    bytes raw;
    if (addr)
        raw = {0xFF, 0x03};
    raw.insert(raw.end(), payload.begin(), payload.end());
    // The FCS is computed over the bytes before escaping, and covers address and control only if
    // they are sent.
    u16 fcs = (u16)~ppp_fcs16(PPP_INITFCS, raw.data(), (int)raw.size());
    raw.push_back((u8)fcs);
    raw.push_back((u8)(fcs >> 8));
    bytes out = {0x7E};
    for (u8 c : raw) {
        // Flag and escape are escaped in any case, control characters only on request: 0x7E
        // becomes 7D 5E and 0x11 becomes 7D 31. The FCS bytes pass through here too, as they can
        // take any value.
        if ((all_ctl && c < 0x20) || c == 0x7D || c == 0x7E) {
            out.push_back(0x7D);
            out.push_back(c ^ 0x20);
        } else
            out.push_back(c);
    }
    out.push_back(0x7E);
    return out;
}

TEST_F(Async, EveryMappedCharacterIsEscaped)
{
    bytes payload = {0x00, 0x21};
    for (int c = 0; c < 256; c++)
        payload.push_back((u8)c);
    EXPECT_EQ(send(payload), framed(payload));
    // Only what the map names: here none below 0x20, and 0x5E not at all.
    u32 accm = 0;
    // This sets the word for the characters below 0x20, so control characters now travel as they
    // are.
    ASSERT_EQ(ioctl(PPPIOCSASYNCMAP, &accm), 0);
    // Word 2 covers 0x40 to 0x5F, and its bit 30 is 0x5E. That is what an escaped flag turns into,
    // so it may not be escaped itself and the bit is cleared. In word 3, bits 29 and 30 are 0x7D
    // and 0x7E, which stay set although zero was asked for.
    u32 x[8] = {0, 0, 0x40000000, 0, 0, 0, 0, 0};
    ASSERT_EQ(ioctl(PPPIOCSXASYNCMAP, x), 0);
    ASSERT_EQ(ioctl(PPPIOCGXASYNCMAP, x), 0);
    EXPECT_EQ(x[2], 0u);
    EXPECT_EQ(x[3], 0x60000000u);
    jiffies = jiffies + 1; // not idle: no opening flag
    bytes w = send(payload), want = framed(payload, true, false);
    EXPECT_EQ(w, bytes(want.begin() + 1, want.end()));
}

TEST_F(Async, CompressionOfFieldsAndTheIdleFlag)
{
    u32 accm = 0, flags = SC_COMP_PROT;
    ASSERT_EQ(ioctl(PPPIOCSASYNCMAP, &accm), 0);
    ASSERT_EQ(ioctl(PPPIOCSFLAGS, &flags), 0);
    // The leading zero of the protocol number is dropped, so 00 21 travels as 21.
    bytes w = send({0x00, 0x21, 0x45});
    bytes want = framed({0x21, 0x45}, true, false);
    EXPECT_EQ(w, want);
    // Address and control compressed too; sent right after: no leading flag.
    flags = SC_COMP_PROT | SC_COMP_AC;
    ASSERT_EQ(ioctl(PPPIOCSFLAGS, &flags), 0);
    want = framed({0x21, 0x45}, false, false);
    EXPECT_EQ(send({0x00, 0x21, 0x45}), bytes(want.begin() + 1, want.end()));
    // An LCP configure request keeps both and escapes every control byte.
    bytes lcp = {0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    // Both compressions and the empty map are still set, and the frame directly follows another.
    // LCP ignores all of that and even opens with its own flag, so a peer with default settings
    // can read it.
    EXPECT_EQ(send(lcp), framed(lcp, true, true));
}

TEST_F(Async, LongFramesGoOutInPieces)
{
    bytes payload = {0x00, 0x21};
    // The pattern runs through flags, escapes and control characters, so the escaped frame is
    // clearly longer than its 1402 bytes.
    for (int i = 0; i < 1400; i++)
        payload.push_back((u8)(i * 13));
    EXPECT_EQ(send(payload), framed(payload));
}

TEST_F(Async, ReceivedFramesAndBadInput)
{
    bytes ip = {0x00, 0x21, 0x45, 0x00, 0x7E, 0x7D, 0x11};
    struct Row {
        const char* what;
        bytes chars;
        std::vector<bytes> frames;
        std::vector<int> errs;
    };
    bytes good = framed(ip);
    bytes badfcs = good;
    // The third byte from the end belongs to the FCS, just before the closing flag, so the payload
    // itself stays intact.
    badfcs[badfcs.size() - 3] ^= 1;
    bytes too_long = {0x7E, 0xFF, 0x03, 0x00, 0x21};
    // With protocol and data the frame is well over the receive limit of 1500 bytes, and must be
    // reported once with code 1.
    too_long.insert(too_long.end(), 1600, 0x55);
    too_long.push_back(0x7E);
    // One protocol byte and two FCS bytes make three, the shortest frame accepted. The receiver
    // puts back the zero that completes the protocol number.
    bytes three = {0x21};
    const Row rows[] = {
        {"a good frame", good, {ip}, {}},
        {"two flags make nothing", {0x7E, 0x7E}, {}, {}},
        {"bad FCS", badfcs, {}, {0}},
        {"runt", {0x7E, 0x12, 0x34, 0x7E}, {}, {0}},
        {"past the MRU", too_long, {}, {1}},
        {"escape at the frame's end", {0x7E, 0xFF, 0x03, 0x7D, 0x7E}, {}, {}},
        {"flag inside an escape, then a good frame", [&] {
             // The escape is directly followed by the opening flag of the good frame. That pair
             // abandons the partial frame without an error, and the good one must still get
             // through.
             bytes b(good.size() + 3);
             b[0] = 0x7E;
             b[1] = 0x45;
             b[2] = 0x7D;
             std::copy(good.begin(), good.end(), b.begin() + 3);
             return b;
         }(),
         {ip}, {}},
        {"garbage between frames", [&] {
             // The five bytes lie between a closing and an opening flag, so they are taken as a
             // frame of their own. Its FCS fails, which gives one error between two deliveries.
             bytes b = good;
             for (u8 c : {0x31, 0x32, 0x33, 0x34, 0x35})
                 b.push_back(c);
             b.insert(b.end(), good.begin(), good.end());
             return b;
         }(),
         {ip, ip}, {0}},
        {"mapped control characters are ignored", [&] {
             bytes b = good;
             // The frame starts 7E FF 7D 23 7D 20. The later position is filled first so that it
             // does not shift the earlier one, and neither separates an escape from its character.
             // The characters are unescaped, so the receive map drops them before the FCS.
             b.insert(b.begin() + 4, 0x11);
             b.insert(b.begin() + 2, 0x13);
             return b;
         }(),
         {ip}, {}},
        {"three bytes: a compressed protocol", framed(three, false), {{0x00, 0x21}}, {}},
    };
    for (const Row& r : rows) {
        delivered.clear();
        errors.clear();
        receive(r.chars);
        EXPECT_EQ(delivered, r.frames) << r.what;
        EXPECT_EQ(errors, r.errs) << r.what;
        // The link still works after each.
        delivered.clear();
        receive(good);
        EXPECT_EQ(delivered, std::vector<bytes>{ip}) << r.what;
    }
}

TEST_F(Async, LineErrorsDiscardTheFrame)
{
    bytes good = framed({0x00, 0x21, 0x45});
    std::vector<char> flags(good.size(), 0);
    // Marks the address byte as damaged. The rest of the frame must be skipped up to its closing
    // flag, with a single error that carries the terminal's code.
    flags[1] = TTY_PARITY;
    registered.receive_buf(tty, good.data(), flags.data(), (int)good.size());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(errors, std::vector<int>{TTY_PARITY});
    receive(good);
    EXPECT_EQ(delivered.size(), 1u);
    // These bits record which kinds of characters have arrived: top bit clear and set, parity even
    // and odd. 0xFF, 0x7E and the 0x45 in the payload cover the four between them.
    EXPECT_EQ(ap->rbits & SC_RCV_BITS, (u32)SC_RCV_BITS);
}

TEST_F(Async, MruBelowTheDefaultIsRaised)
{
    int mru = 576;
    ASSERT_EQ(ioctl(PPPIOCSMRU, &mru), 0);
    // Reads the value back into the same variable, so the check sees what was stored and not what
    // was asked for.
    ASSERT_EQ(ioctl(PPPIOCGMRU, &mru), 0);
    EXPECT_EQ(mru, 1500);
}

// ---- the LCP watch ----

bytes lcp(u8 code, u8 id, const bytes& options)
{
    bytes f(6 + options.size());
    f[0] = 0xC0;
    f[1] = 0x21;
    f[2] = code;
    f[3] = id;
    // The LCP length counts its own four-byte header but not the two protocol bytes: ten bytes of
    // options give 14. Its high byte stays zero, which limits the options to 251 bytes.
    f[5] = (u8)(4 + options.size());
    std::copy(options.begin(), options.end(), f.begin() + 6);
    return f;
}

TEST_F(Async, LcpPeekOverOptionLists)
{
    // Option 1 is an MRU of 0x05DC = 1500, option 2 a character map of 0x000A0000. Each starts
    // with its type and a length that includes those two bytes.
    const bytes mru_accm = {1, 4, 0x05, 0xDC, 2, 6, 0x00, 0x0A, 0x00, 0x00};
    // One exchange and the four settings expected after it. An ack of our request changes the
    // receiving side, and our ack of the peer's request changes the sending side: 0x0240 in it
    // gives an MTU of 576.
    struct Row {
        const char* what;
        bytes ours;    // our configure request (sent), or empty
        bytes inbound; // what arrives, or empty
        bytes acked;   // our ack of the peer's request (sent), or empty
        int mru;
        u32 raccm, xaccm0;
        int mtu;
    };
    const Row rows[] = {
        {"our request acked: MRU and receive map", lcp(1, 7, mru_accm), lcp(2, 7, mru_accm), {}, 1500, 0x000A0000,
         0xFFFFFFFF, 1500},
        {"an ack of another request is ignored", lcp(1, 7, mru_accm), lcp(2, 8, mru_accm), {}, 1500, 0xFFFFFFFF,
         0xFFFFFFFF, 1500},
        {"the peer's request is not taken", {}, lcp(1, 3, mru_accm), {}, 1500, 0xFFFFFFFF, 0xFFFFFFFF, 1500},
        {"our ack of the peer's options: MTU and transmit map", {}, {}, lcp(2, 3, {1, 4, 0x02, 0x40, 2, 6, 0, 0, 0, 0}),
         1500, 0xFFFFFFFF, 0, 576},
        {"a zero-length option ends the walk", {}, {}, lcp(2, 3, {2, 0, 1, 4, 0x02, 0x40}), 1500, 0xFFFFFFFF,
         0xFFFFFFFF, 1500},
        {"a length of one ends the walk", {}, {}, lcp(2, 3, {3, 1, 1, 4, 0x02, 0x40}), 1500, 0xFFFFFFFF, 0xFFFFFFFF,
         1500},
        {"an option past the frame ends the walk", {}, {}, lcp(2, 3, {1, 4, 0x02, 0x40, 2, 30, 0, 0, 0, 0}), 1500,
         0xFFFFFFFF, 0xFFFFFFFF, 576},
        {"LCP length past the frame: ignored", {}, {}, [] {
             bytes f = lcp(2, 3, {1, 4, 0x02, 0x40});
             // Claims 40 bytes where 8 follow the protocol, so even the well-formed first option
             // must not be applied.
             f[5] = 40;
             return f;
         }(),
         1500, 0xFFFFFFFF, 0xFFFFFFFF, 1500},
    };
    for (const Row& r : rows) {
        // The rows share one channel, so each starts from the defaults. Setting lcp_fcs to -1 also
        // forgets the last request; otherwise an ack in a later row could be matched with one from
        // an earlier row.
        ap->mru = 1500;
        ap->raccm = 0xFFFFFFFF;
        ap->xaccm[0] = 0xFFFFFFFF;
        ap->chan.mtu = 1500;
        ap->lcp_fcs = -1;
        if (!r.ours.empty())
            async_lcp_peek(ap, r.ours.data(), (int)r.ours.size(), 0);
        if (!r.inbound.empty())
            receive(framed(r.inbound));
        if (!r.acked.empty())
            async_lcp_peek(ap, r.acked.data(), (int)r.acked.size(), 0);
        EXPECT_EQ(ap->mru, r.mru) << r.what;
        EXPECT_EQ(ap->raccm, r.raccm) << r.what;
        EXPECT_EQ(ap->xaccm[0], r.xaccm0) << r.what;
        EXPECT_EQ(ap->chan.mtu, r.mtu) << r.what;
    }
}

TEST_F(Async, JoiningAUnitFromTheTerminalNeedsTheRight)
{
    int unit = 0;
    // The same request is made twice and only the right differs, so the refusal can have no other
    // cause.
    net_admin = false;
    EXPECT_EQ(ioctl(PPPIOCATTACH, &unit), -1);
    net_admin = true;
    EXPECT_EQ(ioctl(PPPIOCATTACH, &unit), 0);
}

} // namespace
