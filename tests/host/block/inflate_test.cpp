// The gzip inflater over inputs made by the host's gzip (levels 1 and 9,
// stored, fixed and dynamic blocks) and over damaged and hand-made ones:
// every good input comes back byte for byte, every bad one fails with its
// message, and no buffer of the inflater or the sink is overrun (the
// allocator fake keeps guard bytes around each block).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>
#include "seam/seam.h"
#include <tamro/rd.h>

typedef std::vector<unsigned char> bytes;

namespace {

constexpr size_t GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0xA5;
std::map<void*, size_t> live;
int allocations_to_fail = -1; // fail the allocation with this index

} // namespace

extern "C" {
void* kmalloc(unsigned long size, int)
{
    if (allocations_to_fail == 0) {
        allocations_to_fail = -1;
        return nullptr;
    }
    if (allocations_to_fail > 0)
        allocations_to_fail--;
    unsigned char* p = (unsigned char*)malloc(size + 2 * GUARD);
    memset(p, GUARD_BYTE, GUARD);
    memset(p + GUARD, 0x5A, size); // not zero: the inflater must not rely on it
    memset(p + GUARD + size, GUARD_BYTE, GUARD);
    live[p + GUARD] = size;
    return p + GUARD;
}

void kfree(const void* q)
{
    if (!q)
        return;
    void* v = const_cast<void*>(q);
    auto it = live.find(v);
    ASSERT_NE(it, live.end()) << "kfree of a block kmalloc never gave";
    unsigned char* p = (unsigned char*)v - GUARD;
    for (size_t i = 0; i < GUARD; i++) {
        EXPECT_EQ(p[i], GUARD_BYTE) << "written before a block of " << it->second;
        EXPECT_EQ(p[GUARD + it->second + i], GUARD_BYTE) << "written past a block of " << it->second;
    }
    live.erase(it);
    free(p);
}
}

namespace {

struct stream {
    bytes in;
    size_t pos = 0;
    size_t read_piece = 4096; // most a read gives
    bytes out;
    size_t out_room = SIZE_MAX;
    int reads = 0;
};

int read_fn(void* ctx, unsigned char* buf, int count)
{
    stream* s = (stream*)ctx;
    s->reads++;
    EXPECT_EQ(count, 4096);
    size_t n = std::min({(size_t)count, s->read_piece, s->in.size() - s->pos});
    memcpy(buf, s->in.data() + s->pos, n);
    s->pos += n;
    return (int)n;
}

int write_fn(void* ctx, const unsigned char* buf, int count)
{
    stream* s = (stream*)ctx;
    EXPECT_LE(count, 32768);
    size_t n = std::min((size_t)count, s->out_room - s->out.size());
    s->out.insert(s->out.end(), buf, buf + n);
    return (int)n;
}

std::string tmp_path(const char* name)
{
    const char* dir = getenv("TEST_TMPDIR");
    return std::string(dir ? dir : "/tmp/") + "inflate_" + std::to_string(getpid()) + "_" + name;
}

bytes gzip(const bytes& data, const char* level)
{
    std::string in = tmp_path("in.bin");
    FILE* f = fopen(in.c_str(), "wb");
    EXPECT_TRUE(f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = std::string("gzip -n -c ") + level + " " + in;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_TRUE(p);
    bytes out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0);
    remove(in.c_str());
    return out;
}

// The first block's type (gzip -n: the data starts at byte 10).
int first_block_type(const bytes& gz)
{
    return (gz[10] >> 1) & 3;
}

bytes text(size_t n)
{
    static const char* words[] = {"block ", "queue ", "request ", "buffer ", "sector ", "inode ", "page ", "\n"};
    bytes b;
    unsigned seed = 1;
    while (b.size() < n) {
        seed = seed * 1103515245 + 12345;
        const char* w = words[(seed >> 16) % 8];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

bytes noise(size_t n)
{
    bytes b(n);
    unsigned long long x = 88172645463325252ULL;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = (unsigned char)x;
    }
    return b;
}

struct result {
    int r;
    bytes out;
    std::string log;
};

result run(const bytes& gz, size_t read_piece = 4096, size_t out_room = SIZE_MAX)
{
    seam::reset();
    stream s;
    s.in = gz;
    s.read_piece = read_piece;
    s.out_room = out_room;
    int r = gunzip_stream(read_fn, write_fn, &s);
    EXPECT_TRUE(live.empty()) << "blocks left allocated";
    return {r, s.out, seam::log};
}

struct good_case {
    const char* name;
    bytes data;
    const char* level;
    int block_type; // of the first block; -1: any
};

TEST(Inflate, InputsMadeByGzipComeBackWhole)
{
    const good_case cases[] = {
        {"empty", {}, "-9", 1},
        {"short text, fixed codes", text(40), "-9", 1},
        {"text level 1", text(300000), "-1", 2},
        {"text level 9", text(300000), "-9", 2},
        {"noise: stored blocks", noise(100000), "-9", 0},
        {"noise level 1", noise(70000), "-1", 0},
        {"exactly 32768 bytes", text(32768), "-9", 2},
        {"a multiple of the window", noise(3 * 32768), "-6", 0},
        {"zeros: long matches", bytes(1 << 20, 0), "-9", -1},
        {"one byte", bytes(1, 'x'), "-1", 1},
    };
    for (const good_case& c : cases) {
        bytes gz = gzip(c.data, c.level);
        if (c.block_type >= 0)
            EXPECT_EQ(first_block_type(gz), c.block_type) << c.name;
        for (size_t piece : {(size_t)4096, (size_t)1, (size_t)777}) {
            result r = run(gz, piece);
            EXPECT_EQ(r.r, 0) << c.name << " in pieces of " << piece << ": " << r.log;
            EXPECT_TRUE(r.out == c.data) << c.name << " in pieces of " << piece;
            EXPECT_EQ(r.log, "") << c.name;
        }
    }
}

TEST(Inflate, HeaderFieldsAndOldMagic)
{
    bytes gz = gzip(text(5000), "-9");
    // Name and comment, and an extra field, spliced in after the fixed header.
    bytes with = bytes(gz.begin(), gz.begin() + 10);
    with[3] |= 0x04 | 0x08 | 0x10 | 0x01;
    bytes extra = {3, 0, 'a', 'b', 'c'};
    with.insert(with.end(), extra.begin(), extra.end());
    const char name[] = "image.ext2";
    with.insert(with.end(), name, name + sizeof name);
    const char comment[] = "a comment";
    with.insert(with.end(), comment, comment + sizeof comment);
    with.insert(with.end(), gz.begin() + 10, gz.end());
    result r = run(with);
    EXPECT_EQ(r.r, 0) << r.log;
    EXPECT_TRUE(r.out == text(5000));

    bytes old = gz;
    old[1] = 0x9e;
    EXPECT_EQ(run(old).r, 0);
}

struct bad_case {
    const char* name;
    bytes input;
    const char* log;
};

bytes with_byte(bytes b, size_t at, unsigned char v)
{
    b.at(at) = v;
    return b;
}

bytes cut(const bytes& b, size_t n)
{
    return bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

// A gzip header (no flags) and the given deflate bytes, with a trailer of
// zeros.
bytes hand_made(bytes deflate)
{
    bytes b = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    for (unsigned char c : deflate) // byte by byte: the compiler's bounds check misreads an empty copy
        b.push_back(c);
    b.insert(b.end(), 8, 0);
    return b;
}

// Bits written from bit 0 of each byte up.
struct bit_writer {
    bytes b;
    int n = 0;
    void put(unsigned v, int bits)
    {
        for (int i = 0; i < bits; i++, n++) {
            if (n % 8 == 0)
                b.push_back(0);
            b.back() |= ((v >> i) & 1) << (n % 8);
        }
    }
};

// A dynamic block header with 257 literal/length and 1 distance codes
// whose code-length codes give every symbol the lengths in cl (in the
// code-length alphabet's order 16, 17, 18, 0, 8, ...: 19 three-bit values)
// and then the raw code-length symbols in syms.
bytes dynamic_block(const std::vector<int>& cl, const std::vector<std::pair<int, int>>& syms)
{
    bit_writer w;
    w.put(1, 1);  // last
    w.put(2, 2);  // dynamic
    w.put(0, 5);  // 257 literal/length codes
    w.put(0, 5);  // 1 distance code
    w.put(15, 4); // 19 code-length codes
    for (int v : cl)
        w.put(v, 3);
    for (auto [code, bits] : syms)
        w.put(code, bits);
    return w.b;
}

TEST(Inflate, DamagedInputsFailWithTheirMessage)
{
    bytes data = text(200000);
    bytes gz = gzip(data, "-9");
    size_t n = gz.size();
    bytes crc_bad = gz;
    crc_bad[n - 8] ^= 1;
    bytes len_bad = gz;
    len_bad[n - 4] ^= 1;

    // Code-length codes: all of length 1 (19 codes of one bit: over-subscribed).
    std::vector<int> all_one(19, 1);
    // Two code-length codes of length 1 (symbols 0 and 8 in the order list),
    // then literal lengths: all 257 symbols get length 8 except... the
    // hand-made stream writes symbol "8" (code 1) 257+1 times: 258 codes of
    // eight bits oversubscribe the literal set.
    std::vector<int> two(19, 0);
    two[3] = 1; // symbol 0
    two[4] = 1; // symbol 8
    std::vector<std::pair<int, int>> lens_8(258, {1, 1});
    // Only 2 literal codes of length 8 and the rest 0: an incomplete set.
    std::vector<std::pair<int, int>> sparse;
    for (int i = 0; i < 258; i++)
        sparse.push_back({(i == 0 || i == 256) ? 1 : 0, 1});
    // Repeat code 16 first: nothing to repeat.
    std::vector<int> with16(19, 0);
    with16[0] = 1; // symbol 16
    with16[3] = 1; // symbol 0
    std::vector<std::pair<int, int>> repeat_first = {{1, 1}, {0, 2}};

    // Fixed block: a literal, then length 3 at distance 2 with one byte out.
    bit_writer far;
    far.put(1, 1);
    far.put(1, 2);
    far.put(0x30 + 'a', 8);  // 'a' (fixed code 0x30 + literal, 8 bits, written high bit first below)
    far.b.clear();
    far.n = 0;
    auto put_code = [&](unsigned code, int len) {
        for (int i = len - 1; i >= 0; i--)
            far.put((code >> i) & 1, 1);
    };
    far.put(1, 1);
    far.put(1, 2);
    put_code(0x30 + 'a', 8); // literal 'a'
    put_code(1, 7);          // length symbol 257: 3
    put_code(1, 5);          // distance symbol 1: 2
    put_code(0, 7);          // end of block

    bit_writer type3;
    type3.put(1, 1);
    type3.put(3, 2);

    const bad_case cases[] = {
        {"crc", crc_bad, "<3>crc error"},
        {"length", len_bad, "<3>length error"},
        {"magic", with_byte(gz, 0, 0x1e), "<3>bad gzip magic numbers"},
        {"method", with_byte(gz, 2, 7), "<3>internal error, invalid method"},
        {"encrypted", with_byte(gz, 3, 0x20), "<3>Input is encrypted\n"},
        {"header crc", with_byte(gz, 3, 0x02), "<3>Multi part input\n"},
        {"reserved flags", with_byte(gz, 3, 0x80), "<3>Input has invalid flags\n"},
        {"empty", {}, "<3>bad gzip magic numbers"},
        {"cut in the header", cut(gz, 6), "<3>unexpected end of input\n"},
        {"name never ends", cut(with_byte(gz, 3, 0x08), 2000), nullptr},
        {"cut in the data", cut(gz, n / 2),
         "<3>unexpected end of input\n<3>invalid compressed format (other)"},
        {"cut in the trailer", cut(gz, n - 3), "<3>unexpected end of input\n"},
        {"block type 3", hand_made(type3.b), "<3>invalid compressed format (err=2)"},
        {"stored length", hand_made({1, 5, 0, 5, 0, 'a', 'b', 'c', 'd', 'e'}),
         "<3>invalid compressed format (err=1)"},
        {"code-length codes oversubscribed", hand_made(dynamic_block(all_one, {})),
         "<3>invalid compressed format (err=2)"},
        {"literal lengths oversubscribed", hand_made(dynamic_block(two, lens_8)),
         "<3>invalid compressed format (err=2)"},
        {"literal tree incomplete", hand_made(dynamic_block(two, sparse)),
         "<3> incomplete literal tree\n<3>invalid compressed format (err=1)"},
        {"repeat with nothing before", hand_made(dynamic_block(with16, repeat_first)),
         "<3>invalid compressed format (err=1)"},
        {"distance before the start", hand_made(far.b), "<3>invalid compressed format (err=1)"},
    };
    for (const bad_case& c : cases) {
        result r = run(c.input);
        EXPECT_EQ(r.r, -1) << c.name;
        if (c.log)
            EXPECT_EQ(r.log, c.log) << c.name;
        else
            EXPECT_NE(r.log, "") << c.name;
    }
}

TEST(Inflate, ASinkThatFillsUpFailsTheRun)
{
    bytes data = text(100000);
    result r = run(gzip(data, "-9"), 4096, 65536);
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out.size(), 65536u);
    EXPECT_NE(r.log.find("write error"), std::string::npos) << r.log;
}

TEST(Inflate, NoMemory)
{
    bytes gz = gzip(text(3000), "-9");
    allocations_to_fail = 0;
    EXPECT_EQ(run(gz).log, "<3>RAMDISK: Couldn't allocate gzip buffer\n");
    allocations_to_fail = 1;
    EXPECT_EQ(run(gz).log, "<3>RAMDISK: Couldn't allocate gzip window\n");
    allocations_to_fail = 2; // the first block's code tables
    EXPECT_EQ(run(gz).log, "<3>out of memory");
}

// Every prefix of a small stream fails; every single-bit flip of it ends
// in a message or in exactly the original data (a flip in the padding of
// the last byte, or in the length of a code never used), never in other
// data reported good, and never touches memory outside the buffers.
TEST(Inflate, EveryCutAndBitFlipEndsCleanly)
{
    bytes gz = gzip(text(3000), "-9");
    for (size_t k = 0; k < gz.size(); k++) {
        result r = run(cut(gz, k));
        EXPECT_EQ(r.r, -1) << "cut at " << k;
    }
    for (size_t k = 10; k < gz.size(); k++)
        for (int bit = 0; bit < 8; bit++) {
            bytes b = gz;
            b[k] ^= (unsigned char)(1 << bit);
            result r = run(b);
            if (r.r == 0) // padding bits, or a length of a code never used
                EXPECT_TRUE(r.out == text(3000)) << "byte " << k << " bit " << bit;
            else
                EXPECT_NE(r.log, "");
        }
}

} // namespace
