// XDR helpers against libtirpc's own encoders, the decoders' refusals and
// in-place strings, and the debug words' text interface.
#include <gtest/gtest.h>

#include <cstring>

#include "rpc_world.h"
#include "tests/host/seam/seam.h"
#include <abi/errno.h>
#include <tamro/fs.h>
#include <tamro/sunrpc/clnt.h>
#include <tamro/sunrpc/svc.h>
#include <tamro/sunrpc/xdr.h>
#include <tamro/sysctl.h>

using namespace rpcw;

// Checks the XDR encoders, the decoders, the debug words' handler and the statistics texts.
// Encoder output is turned to hex and compared with what tirpc returns for the same item. The
// decoders get hand-made length words, or the encoders' own output, and are judged by the pointer
// they return, null being a refusal. Each test calls reset() first.
TEST(RpcXdr, NetobjAndStringMatchLibtirpc)
{
    reset();
    struct {
        const char* data;
        size_t len;
    } cases[] = {{"", 0}, {"\x01", 1}, {"\x01\x02\x03\x04\x05", 5}, {"abcd", 4}, {"abcdefg", 7}};
    for (auto& c : cases) {
        u32 buf[8];
        // The fill makes any padding byte that the encoder leaves unwritten show up in the hex.
        memset(buf, 0xee, sizeof(buf));
        xdr_netobj obj = {(u32)c.len, (u8*)c.data};
        u32* end = xdr_encode_netobj(buf, &obj);
        std::string mine = hex(buf, (size_t)((char*)end - (char*)buf));
        // An empty object is passed as a pair of quotes, so that the argument is still there: the
        // reference takes bytes only with exactly one operand.
        EXPECT_EQ(mine, tirpc("bytes " + (c.len ? hex(c.data, c.len) : std::string("\"\""))))
            << "length " << c.len;
        memset(buf, 0xee, sizeof(buf));
        std::string s(c.data, c.len);
        if (s.find('\0') != std::string::npos || s.empty())
            continue;
        end = xdr_encode_string(buf, s.c_str());
        EXPECT_EQ(hex(buf, (size_t)((char*)end - (char*)buf)), tirpc("string " + s));
    }
    // Five bytes take twelve: length, the bytes, three zeros.
    u32 buf[4];
    xdr_netobj five = {5, (u8*)"\x01\x02\x03\x04\x05"};
    EXPECT_EQ((char*)xdr_encode_netobj(buf, &five) - (char*)buf, 12);
}

TEST(RpcXdr, DecodersRefuseAndBound)
{
    reset();
    u32 buf[300] = {};
    xdr_netobj obj;
    buf[0] = rpc_htonl(1025);
    EXPECT_EQ(xdr_decode_netobj(buf, &obj), nullptr);
    buf[0] = rpc_htonl(1024);
    // 1024 bytes are 256 words, and the length word comes before them.
    EXPECT_EQ(xdr_decode_netobj(buf, &obj), buf + 1 + 256);
    // With the end given, a length past the bytes received is refused.
    buf[0] = rpc_htonl(9);
    // Nine bytes pad to three words, four with the length: an end at buf + 3 is one word short,
    // buf + 4 just enough, and an end at buf leaves no room even for the length.
    EXPECT_EQ(xdr_decode_netobj_end(buf, buf + 3, &obj), nullptr);
    EXPECT_EQ(xdr_decode_netobj_end(buf, buf + 4, &obj), buf + 4);
    EXPECT_EQ(xdr_decode_netobj_end(buf, buf, &obj), nullptr);
    char* s;
    // The length is still 9, well under the limit of 255, so it is the end that refuses it.
    EXPECT_EQ(xdr_decode_string_end(buf, buf + 3, &s, nullptr, 255), nullptr);
    // A fixed object wants exactly its length.
    u8 fixed[8];
    // Seven bytes would pad to the same two words as eight, so only the length word tells them
    // apart.
    buf[0] = rpc_htonl(7);
    EXPECT_EQ(xdr_decode_fixed_netobj(buf, fixed, 8), nullptr);
    buf[0] = rpc_htonl(8);
    EXPECT_EQ(xdr_decode_fixed_netobj(buf, fixed, 8), buf + 3);
}

TEST(RpcXdr, StringsAreEndedInPlace)
{
    reset();
    // A length that is a multiple of four has no padding byte to hold the terminator, so the
    // string is moved down over its length word (offset 0). Otherwise it stays at offset 4 and
    // ends in its padding.
    struct {
        const char* text;
        int offset; // where the string starts, in bytes from the length word
    } cases[] = {{"abcdefgh", 0}, {"abcdefg", 4}, {"abcd", 0}, {"a", 4}};
    for (auto& c : cases) {
        u32 buf[6];
        memset(buf, 0xee, sizeof(buf));
        u32* end = xdr_encode_string(buf, c.text);
        char* s = nullptr;
        int len = -1;
        // The returned pointer is the end of the encoded item, even when the string itself was
        // moved.
        EXPECT_EQ(xdr_decode_string(buf, &s, &len, 255), end) << c.text;
        EXPECT_STREQ(s, c.text);
        EXPECT_EQ(len, (int)strlen(c.text));
        EXPECT_EQ(s, (char*)buf + c.offset) << c.text;
    }
    u32 buf[4];
    xdr_encode_string(buf, "abcdefgh");
    char* s;
    EXPECT_EQ(xdr_decode_string(buf, &s, nullptr, 7), nullptr);
}

TEST(RpcXdr, DebugWordsTakeDecimalText)
{
    reset();
    ctl_table entry = {2, "nfs_debug", &nfs_debug, 4, 0644, nullptr, proc_dodebug};
    // Blanks around the number count as consumed, so "  7 \n" takes all 5. Nineteen digits are
    // accepted and cut to the low 32 bits, here 2112454933; twenty are refused.
    struct {
        const char* input;
        int result;
        unsigned value; // afterwards, when accepted
        size_t consumed;
    } cases[] = {
        {"  7 \n", 0, 7, 5},
        {"7x", -EINVAL, 0, 0},
        {"   12345678901234567890", -EINVAL, 0, 0},
        {"1234567890123456789", 0, (unsigned)1234567890123456789ULL, 19},
        {"   ", 0, 0, 3},
        {"42", 0, 42, 2},
    };
    for (auto& c : cases) {
        nfs_debug = 0;
        filp file{};
        size_t len = strlen(c.input);
        char text[64];
        strcpy(text, c.input);
        int r = proc_dodebug(&entry, 1, &file, text, &len);
        EXPECT_EQ(r, c.result) << c.input;
        if (r == 0) {
            EXPECT_EQ(nfs_debug, c.value) << c.input;
            EXPECT_EQ(len, c.consumed) << c.input;
            EXPECT_EQ(file.f_pos, (loff_t)c.consumed);
        }
    }
    // Reading gives the value and a newline, once.
    nfs_debug = 513;
    filp file{};
    char out[16] = {};
    size_t len = sizeof(out);
    EXPECT_EQ(proc_dodebug(&entry, 0, &file, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "513\n");
    len = sizeof(out);
    // The same filp again: its position is past the text now, so the length comes back as 0.
    EXPECT_EQ(proc_dodebug(&entry, 0, &file, out, &len), 0);
    EXPECT_EQ(len, 0u);
    // A short buffer gets what fits and no newline.
    filp file2{};
    len = 2;
    EXPECT_EQ(proc_dodebug(&entry, 0, &file2, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "51");
    nfs_debug = 0;
}

TEST(RpcXdr, ProcTextsAndTheirWindow)
{
    reset();
    static rpc_procinfo p2[3] = {{"a", nullptr, nullptr, 0, 4}, {"b", nullptr, nullptr, 0, 0}, {"c", nullptr, nullptr, 0, 9}};
    static rpc_procinfo p3[1] = {{"x", nullptr, nullptr, 0, 1}};
    static rpc_version v2 = {2, 3, p2}, v3 = {3, 1, p3};
    static rpc_version* vs[4] = {nullptr, nullptr, &v2, &v3};
    static rpc_stat st;
    static rpc_program prog = {"nfs", 100003, 4, vs, &st};
    // The 5 and the 9 are in no line of the text, so a mixed-up field would show.
    st = rpc_stat{&prog, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    char page[4096];
    char* start;
    int eof = 0;
    // A proc line gives the version, its number of procedures and then each one's count; the empty
    // version slots 0 and 1 give no line.
    const std::string want = "net 1 2 3 4\nrpc 6 7 8\nproc2 3 4 0 9\nproc3 1 1\n";
    int n = rpc_proc_read(page, &start, 0, 4096, &eof, &st);
    EXPECT_EQ(std::string(start, n), want);
    EXPECT_EQ(eof, 1);
    // A window in the middle, and one past the end.
    eof = 0;
    // Offset 4 is just after "net ", and five characters from there are "1 2 3".
    n = rpc_proc_read(page, &start, 4, 5, &eof, &st);
    EXPECT_EQ(std::string(start, n), "1 2 3");
    EXPECT_EQ(eof, 0);
    n = rpc_proc_read(page, &start, (off_t)want.size(), 10, &eof, &st);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(eof, 1);

    static svc_procedure sp[2] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, 3}, {nullptr, nullptr, nullptr, nullptr, 0, 0, 0}};
    static svc_version sv1 = {1, 2, sp, nullptr};
    static svc_version* svs[2] = {nullptr, &sv1};
    static svc_stat ss;
    static svc_program sprog = {100021, 1, 1, 2, svs, "lockd", &ss};
    // The 6 in the expected rpc line is the sum of the last three counts, 1 + 2 + 3, which are
    // then printed singly.
    ss = svc_stat{&sprog, 1, 2, 3, 4, 10, 1, 2, 3};
    n = svc_proc_read(page, &start, 0, 4096, &eof, &ss);
    EXPECT_EQ(std::string(start, n), "net 1 2 3 4\nrpc 10 6 1 2 3\nproc1 2 3 0\n");
}
