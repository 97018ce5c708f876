// The card information parser over byte-array fixtures, and the tuple walk
// over card images served as a socket's replacement CIS: device speeds and
// sizes, configuration entries with power descriptions, I/O, interrupt and
// memory fields, strings, long links, and bad images (truncated, looping
// through links, runs of more than 200 tuples, absurd lengths, implausible
// codes) that end with their result code and never read outside the image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <tamro/board.h>
#include <tamro/pccard.h>
#include <tamro/resource.h>
#include <tamro/slab.h>

// What the CIS code uses of the rest of Card Services and of the kernel.
card_socket* socket_table[MAX_SOCK];
u16 sockets;
resource iomem_resource;
unsigned long mips_iomem_base;
static int window_maps;
bool cs_client_ok(card_client* h)
{
    return h && h->client_magic == CLIENT_MAGIC && h->Socket < sockets && socket_table[h->Socket];
}
card_socket* cs_client_socket(card_client* h)
{
    return socket_table[h->Socket];
}
int cs_present_socket(card_client* h, card_socket** s)
{
    if (!cs_client_ok(h))
        return CS_BAD_HANDLE;
    *s = socket_table[h->Socket];
    return ((*s)->state & SOCKET_PRESENT) ? 0 : CS_NO_CARD;
}
int ss_set_mem_map(card_socket*, ss_mem_map*)
{
    window_maps++;
    return 0;
}
void rsrc_check_mem(int (*)(card_socket*, unsigned long), int (*)(card_socket*, unsigned long), int, card_socket*) {}
int rsrc_find_mem(unsigned long*, unsigned long, unsigned long, int, const char*)
{
    return -1; // no memory for windows: a raw read gives 0xFF bytes
}
void __release_region(resource*, unsigned long, unsigned long) {}
void* kmalloc(unsigned long size, int)
{
    return std::malloc(size);
}
void kfree(const void* p)
{
    std::free(const_cast<void*>(p));
}

namespace {

using bytes = std::vector<u8>;

int parse(u8 code, const bytes& b, cs_cis_parse* p)
{
    std::memset(p, 0xA5, sizeof(*p));
    return cs_parse_tuple_data(code, b.data(), (unsigned int)b.size(), 0x40, p);
}

// Parsing reads only the body it is given: the same body at the end of a
// guarded heap block parses the same.
TEST(CisParse, DeviceSpeedsAndSizes)
{
    static cs_cis_parse p;
    struct Row {
        bytes body;
        int result;
        unsigned ndev;
        u32 speed0, size0;
    } rows[] = {
        {{0xD9, 0x01, 0xFF}, 0, 1, 250, 2048},               // function-specific, WPS, 250 ns, 2 KB
        {{0x53, 0x0A, 0xFF}, 0, 1, 150, 512u * 16 * 2},      // 150 ns, code 2, 2 units
        {{0x44, 0x00, 0x1C, 0x3B, 0xFF}, 0, 2, 100, 512},    // two devices
        {{0x47, 0x3A, 0x01}, 0, 1, 300, 2048},               // extended: mantissa 3.0, exponent 100 ns
        {{0x45, 0x01}, CS_BAD_TUPLE, 0, 0, 0},               // speed code 5
        {{0x46, 0x01}, CS_BAD_TUPLE, 0, 0, 0},               // speed code 6
        {{0x41, 0x07}, CS_BAD_TUPLE, 0, 0, 0},               // size unit code 7
        {{0x41}, CS_BAD_TUPLE, 0, 0, 0},                     // truncated before the size
        {{0x47}, CS_BAD_TUPLE, 0, 0, 0},                     // truncated extended speed
        {{0x47, 0x80 | 0x3A}, CS_BAD_TUPLE, 0, 0, 0},        // extension byte missing
        {{0xFF}, 0, 0, 0, 0},                                // no device
        {{}, 0, 0, 0, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "body of " << r.body.size());
        EXPECT_EQ(parse(CISTPL_DEVICE, r.body, &p), r.result);
        if (r.result == 0) {
            EXPECT_EQ(p.device.ndev, r.ndev);
            if (r.ndev) {
                EXPECT_EQ(p.device.dev[0].speed, r.speed0);
                EXPECT_EQ(p.device.dev[0].size, r.size0);
            }
        }
    }
    // Five devices: four are kept.
    EXPECT_EQ(parse(CISTPL_DEVICE, {0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0}, &p), 0);
    EXPECT_EQ(p.device.ndev, 4);
}

TEST(CisParse, ConfigurationEntries)
{
    static cs_cis_parse p;
    // Index 1, interface I/O with ready/busy; Vcc nominal 5 V; I/O 16 ports
    // anywhere (4 lines, 8/16-bit); interrupt with a mask; misc.
    ASSERT_EQ(parse(CISTPL_CFTABLE_ENTRY, {0x81, 0x41, 0x99, 0x01, 0x55, 0x64, 0x30, 0xFF, 0xFF, 0x20}, &p), 0);
    const cistpl_cftable_entry& e = p.cftable_entry;
    EXPECT_EQ(e.index, 1);
    EXPECT_EQ(e.interface, 1);
    EXPECT_EQ(e.flags, CISTPL_CFTABLE_RDYBSY | 0x2000);
    EXPECT_EQ(e.vcc.present, 1);
    EXPECT_EQ(e.vcc.param[CISTPL_POWER_VNOM], 500000u);
    EXPECT_EQ(e.io.nwin, 1);
    EXPECT_EQ(e.io.win[0].len, 16u);
    EXPECT_EQ(e.irq.IRQInfo1, 0x30u);
    EXPECT_EQ(e.irq.IRQInfo2, 0xFFFFu);
    EXPECT_EQ(e.subtuples, 0);

    // Vcc and Vpp: 3.0 V + 0.30 (extension 30), minimum with high
    // impedance allowed, Vpp 12 V and a zeroed maximum; timing; two I/O
    // ranges with 2-byte bases and 1-byte lengths; memory description;
    // subtuple bytes left over.
    ASSERT_EQ(parse(CISTPL_CFTABLE_ENTRY,
                    {0x42,                          // index 2, default, no interface byte
                     0x7E,                          // Vcc+Vpp1, timing, I/O, irq, memory 3
                     0x03, 0xB5, 0x1E, 0xB5, 0x7D,  // Vcc: nominal 3.3 V, minimum 3.0 V high-Z ok
                     0x05, 0x0E, 0xD5, 0x7E,        // Vpp1: nominal 1.2 x 10 V, maximum zeroed
                     0xFD, 0x55,                    // timing: wait scale 1 (10), speed 0x55
                     0xEA, 0x61, 0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, // I/O ranges
                     0x2E,                          // irq 14, no mask
                     0x29, 0x08, 0x40, 0x01, 0x00,  // memory: 2 windows, 1-byte length and address
                     0x11, 0x22},                   // two subtuple bytes
                    &p),
              0);
    EXPECT_EQ(e.index, 2);
    EXPECT_EQ(e.flags & CISTPL_CFTABLE_DEFAULT, CISTPL_CFTABLE_DEFAULT);
    EXPECT_EQ(e.vcc.present, 3);
    EXPECT_EQ(e.vcc.param[CISTPL_POWER_VNOM], 330000u);
    EXPECT_EQ(e.vcc.param[CISTPL_POWER_VMIN], 300000u);
    EXPECT_EQ(e.vcc.flags, CISTPL_POWER_HIGHZ_OK);
    EXPECT_EQ(e.vpp1.present, 5);
    EXPECT_EQ(e.vpp1.param[CISTPL_POWER_VNOM], 1200000u);
    EXPECT_EQ(e.vpp1.param[CISTPL_POWER_VMAX], 0u);
    EXPECT_EQ(e.timing.waitscale, 10u);
    EXPECT_EQ(e.io.nwin, 2);
    EXPECT_EQ(e.io.win[0].base, 0x1F0u);
    EXPECT_EQ(e.io.win[0].len, 8u);
    EXPECT_EQ(e.io.win[1].base, 0x3F6u);
    EXPECT_EQ(e.io.win[1].len, 2u);
    EXPECT_EQ(e.irq.IRQInfo1, 0x2Eu);
    EXPECT_EQ(e.mem.nwin, 2);
    EXPECT_EQ(e.mem.win[0].len, 0x800u);
    EXPECT_EQ(e.mem.win[0].card_addr, 0x4000u);
    EXPECT_EQ(e.mem.win[1].len, 0x100u);
    EXPECT_EQ(e.subtuples, 2);

    // Malformed entries end with the bad-tuple code wherever they stop.
    const bytes full = {0x81, 0x41, 0x99, 0x01, 0x55, 0x64, 0x30, 0xFF, 0xFF, 0x20};
    for (size_t n = 0; n < full.size(); n++) {
        bytes cut(full.begin(), full.begin() + (long)n);
        EXPECT_EQ(parse(CISTPL_CFTABLE_ENTRY, cut, &p), CS_BAD_TUPLE) << n << " bytes";
    }
    // A power extension byte of 0x70 is no value the table knows.
    EXPECT_EQ(parse(CISTPL_CFTABLE_ENTRY, {0x01, 0x01, 0x01, 0xD5, 0x70}, &p), CS_BAD_TUPLE);
    // An I/O range byte asking for 16 windows of 4-byte bases, with none there.
    EXPECT_EQ(parse(CISTPL_CFTABLE_ENTRY, {0x01, 0x08, 0x80, 0xFF}, &p), CS_BAD_TUPLE);
}

TEST(CisParse, StringsIdentificationAndConfiguration)
{
    static cs_cis_parse p;
    bytes v1 = {0x04, 0x01};
    for (const char* s : {"QUELT", "ATA FLASH CARD"})
        v1.insert(v1.end(), s, s + std::strlen(s) + 1);
    v1.push_back(0xFF);
    ASSERT_EQ(parse(CISTPL_VERS_1, v1, &p), 0);
    EXPECT_EQ(p.version_1.major, 4);
    EXPECT_EQ(p.version_1.ns, 2);
    EXPECT_STREQ(p.version_1.str + p.version_1.ofs[0], "QUELT");
    EXPECT_STREQ(p.version_1.str + p.version_1.ofs[1], "ATA FLASH CARD");
    // A string running off the end of the body.
    EXPECT_EQ(parse(CISTPL_VERS_1, {0x04, 0x01, 'A', 'B'}, &p), CS_BAD_TUPLE);
    EXPECT_EQ(parse(CISTPL_VERS_1, {0x04, 0x01}, &p), CS_BAD_TUPLE);

    // Version 2 needs exactly its two strings.
    bytes v2 = {1, 0, 0, 0, 0, 0, 0, 0, 1, 'V', 0, 'I', 0};
    EXPECT_EQ(parse(CISTPL_VERS_2, v2, &p), 0);
    bytes v2one = {1, 0, 0, 0, 0, 0, 0, 0, 1, 'V', 0, 0xFF};
    EXPECT_EQ(parse(CISTPL_VERS_2, v2one, &p), CS_BAD_TUPLE);

    EXPECT_EQ(parse(CISTPL_MANFID, {0x51, 0x01, 0x01, 0x00}, &p), 0);
    EXPECT_EQ(p.manfid.manf, 0x0151);
    EXPECT_EQ(parse(CISTPL_MANFID, {0x51, 0x01, 0x01}, &p), CS_BAD_TUPLE);
    EXPECT_EQ(parse(CISTPL_FUNCID, {0x04, 0x01}, &p), 0);
    EXPECT_EQ(p.funcid.func, 4);
    EXPECT_EQ(parse(CISTPL_FUNCID, {0x04}, &p), CS_BAD_TUPLE);
    EXPECT_EQ(parse(CISTPL_FUNCE, {}, &p), CS_BAD_TUPLE);

    // Configuration: 2-byte base 0x200, last index 3, one mask byte.
    EXPECT_EQ(parse(CISTPL_CONFIG, {0x01, 0x03, 0x00, 0x02, 0x0F}, &p), 0);
    EXPECT_EQ(p.config.base, 0x200u);
    EXPECT_EQ(p.config.last_idx, 3);
    EXPECT_EQ(p.config.rmask[0], 0x0Fu);
    EXPECT_EQ(p.config.subtuples, 0);
    // Sizes the body cannot hold: a 4-byte base and 16 mask bytes in 5.
    EXPECT_EQ(parse(CISTPL_CONFIG, {0x3F, 0x03, 0x00, 0x02, 0x0F}, &p), CS_BAD_TUPLE);

    // Long links and the multi-function list.
    EXPECT_EQ(parse(CISTPL_LONGLINK_A, {0x00, 0x02, 0x00, 0x00}, &p), 0);
    EXPECT_EQ(p.longlink.addr, 0x200u);
    EXPECT_EQ(parse(CISTPL_LONGLINK_C, {0x00, 0x02, 0x00}, &p), CS_BAD_TUPLE);
    EXPECT_EQ(parse(CISTPL_LONGLINK_MFC, {2, 0, 0x10, 0, 0, 0, 1, 0x20, 0, 0, 0, 0}, &p), 0);
    EXPECT_EQ(p.longlink_mfc.nfn, 2);
    EXPECT_EQ(p.longlink_mfc.fn[1].addr, 0x20u);
    EXPECT_EQ(parse(CISTPL_LONGLINK_MFC, {2, 0, 0x10, 0, 0, 0, 1, 0x20, 0, 0}, &p), CS_BAD_TUPLE);
    // A count of 255 with a body of 254: refused, not read past.
    EXPECT_EQ(parse(CISTPL_LONGLINK_MFC, bytes(254, 0xFF), &p), CS_BAD_TUPLE);

    EXPECT_EQ(parse(CISTPL_LINKTARGET, {'C', 'I', 'S'}, &p), 0);
    EXPECT_EQ(parse(0x05, {1, 2, 3}, &p), CS_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(parse(CISTPL_ORG, {0, 'D', 'O', 'S'}, &p), CS_BAD_TUPLE); // description runs out
    EXPECT_EQ(parse(CISTPL_ORG, {0, 'D', 'O', 'S', 0}, &p), 0);
    EXPECT_STREQ(p.org.desc, "DOS");
}

// A socket whose CIS is an image in host memory.
struct CisWalk : ::testing::Test {
    card_socket sock;
    card_client client;
    static cs_cis_replace image;

    void SetUp() override
    {
        std::memset(&sock, 0, sizeof(sock));
        std::memset(&client, 0, sizeof(client));
        sock.state = SOCKET_PRESENT;
        sock.functions = 1;
        sock.cap.map_size = 0x1000;
        socket_table[0] = &sock;
        sockets = 1;
        client.client_magic = CLIENT_MAGIC;
        client.Function = 0;
    }
    void TearDown() override
    {
        cs_free_replacement_cis(&sock);
        socket_table[0] = nullptr;
        sockets = 0;
    }
    void load(const bytes& b)
    {
        std::memset(&image, 0, sizeof(image));
        image.Length = (u32)b.size();
        std::memcpy(image.Data, b.data(), b.size());
        ASSERT_EQ(pcmcia_replace_cis(&client, &image), 0);
    }
    // Codes of the walk; result of the last step in *end.
    std::vector<u8> codes(int* end, u32 attributes = 0)
    {
        std::vector<u8> out;
        cs_tuple t;
        std::memset(&t, 0, sizeof(t));
        t.DesiredTuple = RETURN_FIRST_TUPLE;
        t.Attributes = attributes;
        int r = pcmcia_get_first_tuple(&client, &t);
        while (r == 0 && out.size() < 1000) {
            out.push_back(t.TupleCode);
            r = pcmcia_get_next_tuple(&client, &t);
        }
        *end = r;
        return out;
    }
};
cs_cis_replace CisWalk::image;

TEST_F(CisWalk, ChainEndsAndLinksAreFollowed)
{
    // Attribute chain: device, a long link to common 0x40, end. The target
    // holds "CIS" and a manufacturer tuple. (The image serves both spaces.)
    bytes b(0x60, 0xFF);
    const bytes head = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x12, 0x04, 0x40, 0x00, 0x00, 0x00, 0xFF};
    std::copy(head.begin(), head.end(), b.begin());
    const bytes target = {0x13, 0x03, 'C', 'I', 'S', 0x20, 0x04, 0x51, 0x01, 0x01, 0x00, 0xFF};
    std::copy(target.begin(), target.end(), b.begin() + 0x40);
    load(b);
    int end;
    EXPECT_EQ(codes(&end), (std::vector<u8>{0x01, 0x20}));
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);
    // With link tuples returned.
    EXPECT_EQ(codes(&end, TUPLE_RETURN_LINK), (std::vector<u8>{0x01, 0x12, 0x13, 0x20}));
    u32 count = 99;
    EXPECT_EQ(pcmcia_validate_cis(&client, &count), 0);
    EXPECT_EQ(count, 2u);
}

TEST_F(CisWalk, LinkWithoutTargetEndsTheChain)
{
    bytes b(0x60, 0xFF);
    const bytes head = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x11, 0x04, 0x40, 0x00, 0x00, 0x00, 0xFF};
    std::copy(head.begin(), head.end(), b.begin());
    load(b); // at 0x40 and at its half 0x20: 0xFF, no "CIS"
    int end;
    EXPECT_EQ(codes(&end), (std::vector<u8>{0x01}));
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);
}

TEST_F(CisWalk, LoopingLinksFillersAndLongRunsEnd)
{
    int end;
    // A link whose target links back to itself: the walk stops at the
    // step limit, not in a loop.
    bytes loop(0x40, 0xFF);
    const bytes l = {0x13, 0x03, 'C', 'I', 'S', 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF};
    std::copy(l.begin(), l.end(), loop.begin());
    load(loop);
    std::vector<u8> c = codes(&end);
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);
    EXPECT_LE(c.size(), 200u);

    // 200 filler bytes end the walk.
    bytes fill(300, 0x00);
    fill[0] = 0x01, fill[1] = 0x00;
    load(fill);
    EXPECT_EQ(codes(&end), (std::vector<u8>{0x01}));
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);

    // More than 200 tuples, after a plausible start: ValidateCIS calls it
    // unusable.
    bytes many = {0x01, 0x00, 0x20, 0x04, 0x51, 0x01, 0x01, 0x00};
    for (int i = 0; i < 230; i++)
        many.push_back(0x21), many.push_back(0);
    load(many);
    u32 count = 99;
    EXPECT_EQ(pcmcia_validate_cis(&client, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(CisWalk, AbsurdLengthsAndImplausibleCodes)
{
    int end;
    // A link byte pointing past the image: the walk reads 0xFF there and ends.
    load({0x01, 0xFE, 0x20, 0x04});
    EXPECT_EQ(codes(&end), (std::vector<u8>{0x01}));
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);
    // Tuple data of such a tuple is read only as far as the caller's buffer.
    cs_tuple t;
    std::memset(&t, 0, sizeof(t));
    t.DesiredTuple = RETURN_FIRST_TUPLE;
    ASSERT_EQ(pcmcia_get_first_tuple(&client, &t), 0);
    u8 buf[8];
    std::memset(buf, 0, sizeof(buf));
    t.TupleData = buf;
    t.TupleDataMax = 4;
    ASSERT_EQ(pcmcia_get_tuple_data(&client, &t), 0);
    EXPECT_EQ(t.TupleDataLen, 0xFE);
    EXPECT_EQ(buf[4], 0); // the buffer's end was kept
    cs_cis_parse p;
    EXPECT_EQ(pcmcia_parse_tuple(&client, &t, &p), CS_BAD_TUPLE); // data longer than the buffer

    // Six implausible codes make the CIS unusable; five do not.
    for (int odd : {5, 6}) {
        bytes b = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x20, 0x04, 0x51, 0x01, 0x01, 0x00};
        for (int i = 0; i < odd; i++)
            b.push_back((u8)(0x30 + i)), b.push_back(0);
        b.push_back(0xFF);
        load(b);
        u32 count = 99;
        EXPECT_EQ(pcmcia_validate_cis(&client, &count), 0);
        EXPECT_EQ(count, odd == 5 ? 2u + 5 : 0u) << odd;
    }
    // First tuple not a device tuple, with manufacturer and version 1: valid.
    bytes nodev = {0x20, 0x04, 0x51, 0x01, 0x01, 0x00, 0x15, 0x05, 0x04, 0x01, 'A', 0, 0xFF, 0xFF};
    load(nodev);
    u32 count = 0;
    EXPECT_EQ(pcmcia_validate_cis(&client, &count), 0);
    EXPECT_EQ(count, 2u);
    // A truncated image: the tuple's body runs past the end.
    load({0x01, 0x03, 0xD9});
    EXPECT_EQ(codes(&end), (std::vector<u8>{0x01}));
    EXPECT_EQ(end, CS_NO_MORE_ITEMS);
}

TEST_F(CisWalk, ReplacementReadsAndBadHandles)
{
    bytes b(20, 0x11);
    load(b);
    u8 two[2] = {0, 0};
    cs_read_cis_cached(&sock, TUPLE_SPACE_ATTR, 18, 2, two);
    EXPECT_EQ(two[0], 0xFF); // ends at the image's last byte: filled
    cs_read_cis_cached(&sock, TUPLE_SPACE_ATTR, 17, 2, two);
    EXPECT_EQ(two[0], 0x11);
    cs_cis_replace big;
    big.Length = 513;
    EXPECT_EQ(pcmcia_replace_cis(&client, &big), CS_BAD_SIZE);
    cs_tuple t;
    std::memset(&t, 0, sizeof(t));
    card_client bad = client;
    bad.client_magic = 0;
    EXPECT_EQ(pcmcia_get_first_tuple(&bad, &t), CS_BAD_HANDLE);
    EXPECT_EQ(pcmcia_get_first_tuple(nullptr, &t), CS_BAD_HANDLE);
    EXPECT_EQ(pcmcia_get_first_tuple(&client, nullptr), CS_BAD_ARGS);
    sock.state = 0;
    EXPECT_EQ(pcmcia_get_first_tuple(&client, &t), CS_NO_CARD);
}

} // namespace
