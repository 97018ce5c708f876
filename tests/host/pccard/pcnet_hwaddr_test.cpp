// The station-address search of "pcnet_cs" against fake cards: the
// attribute-memory table first, then the address PROM, then the link-beat
// register set, then the configured address; each case says which way
// answers, with which record, and which ways were asked before it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../../kernel/pccard/pcnet_cs.h"

namespace {

// Holds what one card contains and a record of how it was questioned. The callbacks below get it
// back as their void* context, so a case need only fill in what its card should answer. As
// constructed it satisfies no search: attribute memory and PROM read 0xFF and the registers are
// zero, which is what the last case relies on.
struct FakeCard {
    bool window = true;               // attribute memory can be mapped
    std::map<u32, u8> attr;           // attribute memory; 0xFF elsewhere
    u8 prom[32];
    u8 regs[0x20];
    std::string asked;                // "A" attribute memory, "P" PROM, "L" link regs
    int opened = 0, closed = 0;

    FakeCard()
    {
        memset(prom, 0xFF, sizeof(prom));
        memset(regs, 0, sizeof(regs));
    }
    void attr_addr(u32 offset, const u8 a[6])
    {
        // The six bytes go to even offsets, so a row at 0x0FF0 fills 0x0FF0, 0x0FF2 and so on up
        // to 0x0FFA; the odd offsets between them still read 0xFF.
        for (u32 i = 0; i < 6; i++)
            attr[offset + 2 * i] = a[i];
    }
    void prom_addr(const u8 a[6], bool ww)
    {
        // Every address byte is stored twice, so the address takes up prom[0] to prom[11].
        for (int i = 0; i < 6; i++)
            prom[2 * i] = prom[2 * i + 1] = a[i];
        // Without the signature, bytes 28 and 30 keep the constructor's 0xFF, and the PROM can
        // then be accepted only through a prefix that the table knows.
        if (ww)
            prom[28] = prom[30] = 0x57;
    }
    void link_regs(const u8 a[6])
    {
        u8 sum = 0;
        for (int i = 0; i < 6; i++)
            sum = (u8)(sum + (regs[0x14 + i] = a[i]));
        regs[0x1A] = 0;
        // Makes registers 0x14 to 0x1B sum to 0xFF modulo 256. For mac_link the address adds up to
        // 0x18D, kept as 0x8D, so this register becomes 0x72.
        regs[0x1B] = (u8)(0xFF - sum);
    }
};

bool fake_open(void* c)
{
    auto* f = (FakeCard*)c;
    // Noted before the window test, so a refused mapping still counts as asked: the case without a
    // window expects "AP". The opened count rises only on success, since a refused window needs no
    // close.
    f->asked += "A";
    if (!f->window)
        return false;
    f->opened++;
    return true;
}
u8 fake_byte(void* c, u32 off)
{
    auto* f = (FakeCard*)c;
    auto it = f->attr.find(off);
    return it == f->attr.end() ? 0xFF : it->second;
}
void fake_close(void* c)
{
    ((FakeCard*)c)->closed++;
}
void fake_prom(void* c, u8 out[32])
{
    auto* f = (FakeCard*)c;
    f->asked += "P";
    memcpy(out, f->prom, 32);
}
u8 fake_io(void* c, u32 reg)
{
    auto* f = (FakeCard*)c;
    if (reg == 0x1B) // read only by the sum
        f->asked += "L";
    // The mask keeps the index within the 0x20 bytes of regs.
    return f->regs[reg & 0x1F];
}

const u8 mac_row5[6] = {0x00, 0x20, 0xE8, 0x11, 0x22, 0x33};  // row 5's prefix, at 0x0FF0
const u8 mac_row2[6] = {0x00, 0x20, 0xE5, 0x01, 0x02, 0x03};  // row 2, at 0x03F4
const u8 mac_row4[6] = {0x00, 0x40, 0xC7, 0x04, 0x05, 0x06};  // row 4, at 0x0110
const u8 mac_row11[6] = {0x08, 0x00, 0x42, 0x07, 0x08, 0x09}; // row 11's prefix
const u8 mac_local[6] = {0x02, 0x00, 0x54, 0x4D, 0x52, 0x01}; // in no row
const u8 mac_link[6] = {0x00, 0x80, 0xAD, 0x10, 0x20, 0x30};
const u8 none[6] = {};
const u8 configured[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// One card, the configured address handed to the search, and the expected outcome. A null addr
// means that no address is expected, and the output buffer is then not compared.
struct Case {
    const char* what;
    void (*make)(FakeCard&);
    const u8* config;
    int method;
    const pcnet_hw_info* record;
    const u8* addr;
    const char* asked;
};

const Case cases[] = {
    {"the table wins over a good PROM and link registers",
     [](FakeCard& f) {
         f.attr_addr(0x0FF0, mac_row5);
         f.prom_addr(mac_local, true);
         f.link_regs(mac_link);
     },
     none, PCNET_BY_ATTR_TABLE, &pcnet_hw_table[5], mac_row5, "A"},
    {"of two rows that match, the earlier",
     [](FakeCard& f) {
         // Row 4 is stored first and at the lower offset, yet row 2 must win: the order of the
         // table decides, not the order in attribute memory.
         f.attr_addr(0x0110, mac_row4);
         f.attr_addr(0x03F4, mac_row2);
     },
     none, PCNET_BY_ATTR_TABLE, &pcnet_hw_table[2], mac_row2, "A"},
    {"no window: the PROM with its 'W' 'W' signature",
     [](FakeCard& f) {
         f.window = false;
         // A valid row is present although the window is refused, so reading on after a failed
         // open would wrongly answer with row 5.
         f.attr_addr(0x0FF0, mac_row5);
         f.prom_addr(mac_local, true);
     },
     none, PCNET_BY_PROM, &pcnet_default_info, mac_local, "AP"},
    {"a PROM whose prefix is a row's, no signature",
     [](FakeCard& f) { f.prom_addr(mac_row11, false); }, none, PCNET_BY_PROM, &pcnet_hw_table[11], mac_row11,
     "AP"},
    {"a PROM with neither: the link-beat registers",
     [](FakeCard& f) {
         f.prom_addr(mac_local, false);
         f.link_regs(mac_link);
     },
     none, PCNET_BY_LINK_REGS, &pcnet_dl10019_info, mac_link, "APL"},
    {"link registers that do not sum to 0xFF, a configured address",
     [](FakeCard& f) {
         f.link_regs(mac_link);
         // The sum goes from 0xFF to 0x100, which is 0x00 in eight bits, so the registers are
         // refused.
         f.regs[0x1B]++;
     },
     configured, PCNET_BY_CONFIG, &pcnet_default_info, configured, "APL"},
    {"nothing anywhere, no configured address", [](FakeCard&) {}, none, 0, nullptr, nullptr, "APL"},
};

TEST(PcnetHwAddr, MethodsInOrder)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCard f;
        c.make(f);
        const pcnet_card_access access = {fake_open, fake_byte, fake_close, fake_prom, fake_io, &f};
        u8 addr[6] = {};
        // No case expects -1, so the search has to store a method even when it finds nothing and
        // reports 0.
        int method = -1;
        const pcnet_hw_info* hw = pcnet_find_hw_addr(&access, c.config, addr, &method);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(hw, c.record);
        if (c.addr)
            EXPECT_EQ(memcmp(addr, c.addr, 6), 0);
        EXPECT_EQ(f.asked, c.asked);
        EXPECT_EQ(f.opened, f.closed); // a window taken is given back
    }
}

TEST(PcnetHwAddr, TableRows)
{
    // The cases above name rows by index, so a row added or dropped in the middle would shift
    // them; the count and these samples show such a shift.
    EXPECT_EQ(PCNET_NR_HW_INFO, 41);
    EXPECT_EQ(pcnet_hw_table[0].offset, 0x0FF0u);
    EXPECT_EQ(pcnet_hw_table[3].flags, 0x09u);
    EXPECT_EQ(pcnet_hw_table[36].offset, 0x4000u);
    EXPECT_EQ(pcnet_hw_table[36].flags, 0x07u);
    EXPECT_EQ(pcnet_hw_table[40].a0, 0xA0);
    EXPECT_EQ(pcnet_dl10019_info.flags, (u32)PCNET_IS_DL10019);
}

} // namespace
