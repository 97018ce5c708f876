// gzip (one member of DEFLATE data) streamed from a reader to a writer
// through a 4 KB input buffer and the 32 KB window, with the CRC-32 and
// length of the trailer checked. One run at a time: the state is static.
//
// Codes of up to FASTBITS bits are looked up in one table indexed by the
// next input bits; longer ones are decoded canonically a bit at a time
// from per-length counts, so no hostile code set can index a table out of
// its bounds. The bit buffer reads at most two bytes ahead: a stored block
// and the trailer take whatever whole bytes remain in it first.
#include <tamro/kernel.h>
#include <tamro/mm.h>
#include <tamro/rd.h>
#include <tamro/slab.h>
#include <tamro/string.h>

namespace {

constexpr int INBUFSIZ = 4096;
constexpr unsigned WSIZE = 32768;
constexpr int MAXBITS = 15;
constexpr int MAXLCODES = 286, MAXDCODES = 30, FIXLCODES = 288;

// Decoder results.
constexpr int OK = 0, BAD = 1, OVERSUBSCRIBED = 2, NOMEM = 3, TRUNCATED = 4;

unsigned char* inbuf;
int insize, inptr;
unsigned char* window;
unsigned outcnt;
unsigned long bb; // bit buffer
int bk;           // bits in it
unsigned long crc;
unsigned long crc_32_tab[256];
unsigned long bytes_out;
int exit_code;
bool input_ended; // a byte was asked for past the end of the input

gz_read_fn reader;
gz_write_fn writer;
void* io_ctx;

void error(const char* m)
{
    printk("<3>%s", m);
    exit_code = 1;
}

void makecrc()
{
    static const int p[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    unsigned long e = 0;
    for (int k : p)
        e |= 1UL << (31 - k);
    crc_32_tab[0] = 0;
    for (int i = 1; i < 256; i++) {
        unsigned long c = 0;
        for (int k = i | 256; k != 1; k >>= 1) {
            c = c & 1 ? (c >> 1) ^ e : c >> 1;
            if (k & 1)
                c ^= e;
        }
        crc_32_tab[i] = c;
    }
}

int fill_inbuf()
{
    if (exit_code)
        return -1;
    int n = reader(io_ctx, inbuf, INBUFSIZ);
    if (n <= 0)
        return -1;
    insize = n > INBUFSIZ ? INBUFSIZ : n;
    inptr = 1;
    return inbuf[0];
}

// 0 after the end of the input, with input_ended set.
unsigned get_byte()
{
    if (inptr < insize)
        return inbuf[inptr++];
    int c = input_ended ? -1 : fill_inbuf();
    if (c < 0) {
        input_ended = true;
        return 0;
    }
    return (unsigned)c;
}

bool flush_window()
{
    if (!outcnt)
        return true;
    int written = writer(io_ctx, window, (int)outcnt);
    unsigned long c = crc;
    const unsigned char* w = window;
    for (unsigned n = 0, end = outcnt; n < end; n++)
        c = crc_32_tab[(c ^ w[n]) & 0xff] ^ (c >> 8);
    crc = c;
    bytes_out += outcnt;
    bool whole = written == (int)outcnt;
    outcnt = 0;
    if (!whole)
        error("write error: the output took less than it was given\n");
    return whole;
}

inline bool put_byte(unsigned char b)
{
    window[outcnt++] = b;
    return outcnt < WSIZE || flush_window();
}

inline void need(int n)
{
    while (bk < n) {
        bb |= (unsigned long)get_byte() << bk;
        bk += 8;
    }
}

inline unsigned long bits(int n)
{
    need(n);
    unsigned long v = bb & ((1UL << n) - 1);
    bb >>= n;
    bk -= n;
    return v;
}

// The next whole byte: first from the bit buffer (after the caller has
// dropped the bits up to a byte boundary), then from the input.
unsigned next_byte()
{
    if (bk >= 8)
        return (unsigned)bits(8);
    return get_byte();
}

constexpr int FASTBITS = 9;

struct huffman {
    short count[MAXBITS + 1]; // codes of each length
    short symbol[FIXLCODES];  // by code order
    // By the next FASTBITS input bits: symbol << 4 | code length, or 0
    // for a code longer than FASTBITS (or none).
    unsigned short fast[1 << FASTBITS];
};

// OK, BAD for an incomplete set of more than one code, OVERSUBSCRIBED.
// A set of no codes, or of one code of one bit, is complete enough.
int construct(huffman* h, const short* length, int n)
{
    for (int len = 0; len <= MAXBITS; len++)
        h->count[len] = 0;
    for (int s = 0; s < n; s++)
        h->count[length[s]]++;
    if (h->count[0] == n)
        return OK;
    int left = 1;
    for (int len = 1; len <= MAXBITS; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return OVERSUBSCRIBED;
    }
    short offs[MAXBITS + 1];
    offs[1] = 0;
    for (int len = 1; len < MAXBITS; len++)
        offs[len + 1] = (short)(offs[len] + h->count[len]);
    for (int s = 0; s < n; s++)
        if (length[s])
            h->symbol[offs[length[s]]++] = (short)s;
    for (int i = 0; i < (1 << FASTBITS); i++)
        h->fast[i] = 0;
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= FASTBITS; len++) {
        for (int k = 0; k < h->count[len]; k++, index++, code++) {
            unsigned rev = 0; // the stream holds codes from their top bit
            for (int b = 0; b < len; b++)
                rev |= ((code >> b) & 1) << (len - 1 - b);
            for (unsigned i = rev; i < (1u << FASTBITS); i += 1u << len)
                h->fast[i] = (unsigned short)(h->symbol[index] << 4 | len);
        }
        code <<= 1;
    }
    if (left > 0 && !(h->count[1] == 1 && n - h->count[0] == 1))
        return BAD;
    return OK;
}

// The symbol, or -1 for a code the set does not have.
int decode(const huffman* h)
{
    need(FASTBITS);
    unsigned e = h->fast[bb & ((1u << FASTBITS) - 1)];
    if (e) {
        bb >>= e & 15;
        bk -= (int)(e & 15);
        return (int)(e >> 4);
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAXBITS; len++) {
        code |= (int)bits(1);
        int count = h->count[len];
        if (code - count < first)
            return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

const short lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const short lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const short dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const short dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

int codes(const huffman* lencode, const huffman* distcode)
{
    for (;;) {
        int symbol = decode(lencode);
        if (input_ended)
            return TRUNCATED;
        if (symbol < 0)
            return BAD;
        if (symbol < 256) {
            if (!put_byte((unsigned char)symbol))
                return BAD;
            continue;
        }
        if (symbol == 256)
            return OK;
        symbol -= 257;
        if (symbol >= 29)
            return BAD;
        unsigned len = (unsigned)lbase[symbol] + (unsigned)bits(lext[symbol]);
        symbol = decode(distcode);
        if (input_ended)
            return TRUNCATED;
        if (symbol < 0 || symbol >= 30)
            return BAD;
        unsigned long dist = (unsigned long)dbase[symbol] + bits(dext[symbol]);
        if (input_ended)
            return TRUNCATED;
        // Never behind the start of the output: the window holds no
        // earlier data of this stream there.
        if (dist > bytes_out + outcnt)
            return BAD;
        // Locals: a byte stored through the window could otherwise be
        // taken to change the globals, reloaded at every byte.
        unsigned char* w = window;
        unsigned from = (outcnt - (unsigned)dist) & (WSIZE - 1);
        while (len) {
            unsigned n = outcnt, room = WSIZE - n;
            unsigned chunk = len < room ? len : room;
            len -= chunk;
            while (chunk--) {
                w[n++] = w[from];
                from = (from + 1) & (WSIZE - 1);
            }
            outcnt = n;
            if (n == WSIZE && !flush_window())
                return BAD;
        }
    }
}

int stored()
{
    bits(bk & 7); // to a byte boundary
    unsigned len = next_byte();
    len |= next_byte() << 8;
    unsigned nlen = next_byte();
    nlen |= next_byte() << 8;
    if (input_ended)
        return TRUNCATED;
    if (len != (~nlen & 0xffff))
        return BAD;
    while (len--) {
        unsigned char b = (unsigned char)next_byte();
        if (input_ended)
            return TRUNCATED;
        if (!put_byte(b))
            return BAD;
    }
    return OK;
}

struct code_tables {
    short lengths[MAXLCODES + MAXDCODES];
    huffman lencode, distcode;
};

int fixed()
{
    code_tables* t = (code_tables*)kmalloc(sizeof(code_tables), ALLOC_KERNEL);
    if (!t)
        return NOMEM;
    short l[FIXLCODES];
    int s = 0;
    for (; s < 144; s++)
        l[s] = 8;
    for (; s < 256; s++)
        l[s] = 9;
    for (; s < 280; s++)
        l[s] = 7;
    for (; s < FIXLCODES; s++)
        l[s] = 8;
    (void)construct(&t->lencode, l, FIXLCODES);
    for (s = 0; s < MAXDCODES; s++)
        l[s] = 5;
    (void)construct(&t->distcode, l, MAXDCODES);
    int r = codes(&t->lencode, &t->distcode);
    kfree(t);
    return r;
}

int dynamic()
{
    static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int nlen = (int)bits(5) + 257;
    int ndist = (int)bits(5) + 1;
    int ncode = (int)bits(4) + 4;
    if (input_ended)
        return TRUNCATED;
    if (nlen > MAXLCODES || ndist > MAXDCODES)
        return BAD;
    code_tables* t = (code_tables*)kmalloc(sizeof(code_tables), ALLOC_KERNEL);
    if (!t)
        return NOMEM;
    short* lengths = t->lengths;
    int r = OK;
    int index = 0;
    for (; index < ncode; index++)
        lengths[order[index]] = (short)bits(3);
    for (; index < 19; index++)
        lengths[order[index]] = 0;
    if (input_ended) {
        r = TRUNCATED;
        goto out;
    }
    if ((r = construct(&t->lencode, lengths, 19)) != OK)
        goto out;
    index = 0;
    while (index < nlen + ndist) {
        int symbol = decode(&t->lencode);
        if (input_ended) {
            r = TRUNCATED;
            goto out;
        }
        if (symbol < 0) {
            r = BAD;
            goto out;
        }
        if (symbol < 16) {
            lengths[index++] = (short)symbol;
            continue;
        }
        short len = 0;
        int repeat;
        if (symbol == 16) {
            if (index == 0) { // nothing to repeat
                r = BAD;
                goto out;
            }
            len = lengths[index - 1];
            repeat = 3 + (int)bits(2);
        } else if (symbol == 17) {
            repeat = 3 + (int)bits(3);
        } else {
            repeat = 11 + (int)bits(7);
        }
        if (index + repeat > nlen + ndist) {
            r = BAD;
            goto out;
        }
        while (repeat--)
            lengths[index++] = len;
    }
    if (lengths[256] == 0) { // no end-of-block code
        r = BAD;
        goto out;
    }
    r = construct(&t->lencode, lengths, nlen);
    if (r != OK) {
        if (r == BAD)
            error(" incomplete literal tree\n");
        goto out;
    }
    r = construct(&t->distcode, lengths + nlen, ndist);
    if (r != OK) {
        if (r == BAD)
            error(" incomplete distance tree\n");
        goto out;
    }
    r = codes(&t->lencode, &t->distcode);
out:
    kfree(t);
    return r;
}

int inflate()
{
    bb = 0;
    bk = 0;
    int last;
    do {
        last = (int)bits(1);
        int type = (int)bits(2);
        if (input_ended)
            return TRUNCATED;
        int r = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : 2;
        if (r)
            return r;
    } while (!last);
    // What is left in the bit buffer past the byte boundary is the
    // trailer's beginning.
    bits(bk & 7);
    return flush_window() ? OK : BAD;
}

unsigned long trailer_word()
{
    unsigned long v = next_byte();
    v |= (unsigned long)next_byte() << 8;
    v |= (unsigned long)next_byte() << 16;
    v |= (unsigned long)next_byte() << 24;
    return v;
}

int gunzip()
{
    unsigned char magic[2];
    magic[0] = (unsigned char)get_byte();
    magic[1] = (unsigned char)get_byte();
    unsigned method = get_byte();
    if (magic[0] != 0x1f || (magic[1] != 0x8b && magic[1] != 0x9e)) {
        error("bad gzip magic numbers");
        return -1;
    }
    if (method != 8) {
        error("internal error, invalid method");
        return -1;
    }
    unsigned flags = get_byte();
    if (flags & 0x20) {
        error("Input is encrypted\n");
        return -1;
    }
    if (flags & 0x02) {
        error("Multi part input\n");
        return -1;
    }
    if (flags & 0xc0) {
        error("Input has invalid flags\n");
        return -1;
    }
    for (int i = 0; i < 6; i++)
        (void)get_byte();
    if (flags & 0x04) {
        unsigned len = get_byte();
        len |= get_byte() << 8;
        while (len-- && !input_ended)
            (void)get_byte();
    }
    if (flags & 0x08)
        while (get_byte() && !input_ended) {
        }
    if (flags & 0x10)
        while (get_byte() && !input_ended) {
        }
    if (input_ended) {
        error("unexpected end of input\n");
        return -1;
    }
    int r = inflate();
    if (r == TRUNCATED && !exit_code)
        error("unexpected end of input\n");
    if (r) {
        switch (r) {
        case 1:
            error("invalid compressed format (err=1)");
            break;
        case 2:
            error("invalid compressed format (err=2)");
            break;
        case 3:
            error("out of memory");
            break;
        default:
            error("invalid compressed format (other)");
        }
        return -1;
    }
    unsigned long orig_crc = trailer_word();
    unsigned long orig_len = trailer_word();
    if (input_ended) {
        error("unexpected end of input\n");
        return -1;
    }
    if (orig_crc != (~crc & 0xffffffffUL)) {
        error("crc error");
        return -1;
    }
    if (orig_len != (bytes_out & 0xffffffffUL)) {
        error("length error");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int gunzip_stream(gz_read_fn read, gz_write_fn write, void* ctx)
{
    reader = read;
    writer = write;
    io_ctx = ctx;
    insize = inptr = 0;
    outcnt = 0;
    exit_code = 0;
    bytes_out = 0;
    input_ended = false;
    bb = 0;
    bk = 0;
    crc = 0xffffffffUL;
    inbuf = (unsigned char*)kmalloc(INBUFSIZ, ALLOC_KERNEL);
    if (!inbuf) {
        printk("<3>RAMDISK: Couldn't allocate gzip buffer\n");
        return -1;
    }
    window = (unsigned char*)kmalloc(WSIZE, ALLOC_KERNEL);
    if (!window) {
        printk("<3>RAMDISK: Couldn't allocate gzip window\n");
        kfree(inbuf);
        return -1;
    }
    makecrc();
    int r = gunzip();
    kfree(window);
    kfree(inbuf);
    window = inbuf = nullptr;
    return r;
}
