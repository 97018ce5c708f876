// The card database over CIS fixtures: each card's tuple chain is walked,
// its function, manufacturer and version tuples parsed by the kernel's own
// parser, and the database names the driver and the display name it knew
// the card by. Cards that match several rows get the first; cards that
// match none get nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tamro/ds.h>
#include <tamro/pccard.h>

namespace {

using bytes = std::vector<u8>;

// Builds one version-1 tuple: code, length, two version bytes, then the strings, each with its
// NUL. The length is one byte, so the body must stay within 255 bytes.
bytes vers1(std::vector<std::string> strs)
{
    bytes b = {0x15, 0, 0x04, 0x01};
    for (auto& s : strs) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // This 0xFF ends the list of strings, not the chain: find steps over it by the tuple's length.
    b.push_back(0xFF);
    // Filled in last, without the code and length bytes: "PCMCIA" and "Ethernet" give 4 + 7 + 9 +
    // 1 = 21 bytes, so 19.
    b[1] = (u8)(b.size() - 2);
    return b;
}

// Adds the end code after the joined tuples, so an empty list still gives a chain, the single byte
// 0xFF.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    out.push_back(0xFF);
    return out;
}

// Both codes are stored low byte first: 0x0151 becomes 51 01.
const bytes manfid(u16 m, u16 c)
{
    return {0x20, 4, (u8)m, (u8)(m >> 8), (u8)c, (u8)(c >> 8)};
}
const bytes funcid(u8 f)
{
    return {0x21, 2, f, 0x01};
}
// The vendor string starts at body offset 9, and the second NUL is an empty second string.
// identify does not parse this tuple; the matcher can reach it through tuple_string.
bytes vers2(const std::string& vendor)
{
    bytes b = {0x40, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    b.insert(b.end(), vendor.begin(), vendor.end());
    b.push_back(0);
    b.push_back(0);
    b[1] = (u8)(b.size() - 2);
    return b;
}

// The emulator's ATA flash card, as its attribute memory holds it.
const bytes ata_card = cat({{0x01, 0x03, 0xD9, 0x01, 0xFF}, manfid(0x0151, 0x0001),
                            vers1({"QUELT", "ATA FLASH CARD", "QAF1"}), funcid(4),
                            {0x1A, 0x05, 0x01, 0x03, 0x00, 0x02, 0x0F}});

// The context handed to tuple_string. It also keeps the parsed version strings alive, since the
// identifiers point into vers.
struct fixture_card {
    const bytes* cis;
    cs_cis_parse vers;
};

// Returns the first tuple with the code, pointing at its code byte, so t[1] is the length and t +
// 2 the body. In ata_card the steps go from 0 to 5 to 11. A tuple whose body runs past the image
// is not returned, and links are not followed.
const u8* find(const bytes& cis, u8 code)
{
    for (size_t i = 0; i + 1 < cis.size() && cis[i] != 0xFF; i += 2 + cis[i + 1])
        if (cis[i] == code && i + 2 + cis[i + 1] <= cis.size())
            return &cis[i];
    return nullptr;
}

bool tuple_string(void* ctx, u8 code, u8 offset, char* buf, unsigned int len)
{
    const bytes& cis = *((fixture_card*)ctx)->cis;
    const u8* t = find(cis, code);
    if (!t)
        return false;
    // Zeroes the whole buffer first, because the copy stops early where the tuple's body ends.
    std::memset(buf, 0, len);
    for (unsigned int k = 0; k < len && offset + k < t[1]; k++)
        buf[k] = (char)t[2 + offset + k];
    return true;
}

// Collects the identifiers as a driver lookup needs them and returns the first module name of the
// match, or an empty string. A tuple that is absent or does not parse leaves its have_ flag false.
std::string identify(const bytes& cis, std::string* name)
{
    static fixture_card card;
    card.cis = &cis;
    card_ids ids{};
    cs_cis_parse p;
    if (const u8* t = find(cis, CISTPL_FUNCID); t && cs_parse_tuple_data(t[0], t + 2, t[1], 0, &p) == 0) {
        ids.have_funcid = true;
        ids.func = p.funcid.func;
    }
    if (const u8* t = find(cis, CISTPL_MANFID); t && cs_parse_tuple_data(t[0], t + 2, t[1], 0, &p) == 0) {
        ids.have_manfid = true;
        ids.manf = p.manfid.manf;
        ids.card = p.manfid.card;
    }
    if (const u8* t = find(cis, CISTPL_VERS_1);
        t && cs_parse_tuple_data(t[0], t + 2, t[1], 0, &card.vers) == 0) {
        ids.have_vers = true;
        ids.ns = card.vers.version_1.ns;
        // The parsed count is kept in ns, but at most four string pointers are stored.
        for (u32 d = 0; d < ids.ns && d < 4; d++)
            ids.vers[d] = card.vers.version_1.str + card.vers.version_1.ofs[d];
    }
    ids.read_tuple = tuple_string;
    ids.ctx = &card;
    const char* n = nullptr;
    card_db_driver* d = card_db_match(&ids, &n);
    *name = n ? n : "";
    return d ? d->module[0] : "";
}

struct db_case {
    const char* what;
    bytes cis;
    const char* driver;
    const char* name;
};

// The ATA card and the unknown card share manufacturer codes, yet only the first matches, which
// shows that its function code 4 decides. With "PCMCIA", "Ethernet" and the same code 4, the
// version row comes first and wins.
TEST(CardDb, FixturesNameTheirDriver)
{
    const db_case cases[] = {
        {"the emulator's ATA card, by its function code", ata_card, "ide_cs", "ATA/IDE Fixed Disk"},
        {"version strings", cat({vers1({"PCMCIA", "Ethernet"})}), "pcnet_cs", "NE2000 Compatible Ethernet"},
        {"a single version string", cat({vers1({"STI Flash"})}), "ide_cs", "Simple Tech Compact Flash"},
        {"an ATAPI drive", cat({vers1({"PCMCIA", "CD-ROM"}), funcid(4)}), "ide_cs", "Generic ATAPI CD-ROM"},
        {"a wildcard position", cat({vers1({"Hypertec", "HyperEnet", "EP401"})}), "pcnet_cs",
         "Hypertec EP401 Ethernet"},
        {"manufacturer codes", cat({manfid(0x00A4, 0x002D)}), "ide_cs", "IBM Max Portable CD-ROM"},
        {"a string in the version-2 tuple", cat({vers2("D-Link PC Ethernet Card")}), "pcnet_cs",
         "D-Link DE-650 Ethernet"},
        {"several rows: the first wins", cat({vers1({"PCMCIA", "Ethernet"}), funcid(4)}), "pcnet_cs",
         "NE2000 Compatible Ethernet"},
        {"a serial function", cat({vers1({"Nobody", "Modem"}), funcid(2)}), "serial_cs", "Serial or Modem"},
        {"too few strings for the pattern", cat({vers1({"PCMCIA"})}), "", ""},
        {"unknown everything", cat({vers1({"Nobody", "Nothing"}), manfid(0x0151, 0x0001), funcid(6)}), "", ""},
        {"an empty chain", cat({}), "", ""},
    };
    for (const db_case& c : cases) {
        std::string name;
        // identify fills name as well, so this check must precede the one on name.
        EXPECT_EQ(identify(c.cis, &name), c.driver) << c.what;
        EXPECT_EQ(name, c.name) << c.what;
    }
}

// Pins the order of the rows as well as their sizes, because the first matching row wins and a
// moved row could change a card's driver.
TEST(CardDb, RowsAndIdentifiers)
{
    const char* order[] = {"ide_cs", "ide_cs", "3c574_cs", "3c589_cs", "3c589_cs", "aironet4500_cs",
                           "fmvj18x_cs", "fmvj18x_cs", "netwave_cs", "nmclan_cs", "pcnet_cs", "pcnet_cs",
                           "pcnet_cs", "ray_cs", "smc91c92_cs", "wavelan_cs", "xirc2ps_cs", "xirc2ps_cs",
                           "serial_cs", "serial_cs"};
    const u32 counts[] = {16, 1, 1, 1, 1, 2, 13, 1, 1, 1, 113, 8, 2, 1, 9, 5, 8, 1, 22, 9};
    u32 rows = 0, ids = 0;
    for (const card_db_row* r = card_db_rows; r->kind; r++, rows++) {
        // Stops the test before a longer table would index past the 20 expected entries.
        ASSERT_LT(rows, 20u);
        EXPECT_STREQ(r->driver->module[0], order[rows]);
        EXPECT_EQ(r->count, counts[rows]) << rows;
        ids += r->count;
    }
    // Catches a table that ends early, which the loop alone would accept.
    EXPECT_EQ(rows, 20u);
    EXPECT_EQ(ids, 216u);
    // Every version pattern has 1 to 4 strings.
    for (const card_db_row* r = card_db_rows; r->kind; r++)
        if (r->kind == DB_VERS)
            for (u32 i = 0; i < r->count; i++) {
                // ids is cast according to the row's kind, so this cast is valid only for DB_VERS
                // rows.
                const card_db_vers& v = ((const card_db_vers*)r->ids)[i];
                EXPECT_TRUE(v.ns >= 1 && v.ns <= 4) << v.name;
            }
}

} // namespace
