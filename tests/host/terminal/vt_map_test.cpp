// Character tables and Unicode maps: lookups, inverse lookups, the user
// table and the sharing of maps between consoles.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vt_host.h"

#include <abi/errno.h>

namespace {

// Checks the translation between Unicode, character bytes and glyphs in both directions, and how
// consoles share maps by reference count. The fixture creates three consoles on one default map;
// tests then detach, clear, extend or copy maps and read the outcome through lookups, map
// addresses and counts. The user table is global, so it is saved before a test and restored after
// it. Teardown destroys the consoles and then requires that no allocation is left.
struct maps : ::testing::Test {
    void SetUp() override
    {
        // Resetting the record before the consoles are made lets the allocation count checked in
        // TearDown start from zero.
        vw = vt_world{};
        default_console_switch = &recording_switch;
        for (auto& sw : vc_switch_map)
            sw = nullptr;
        display_front = nullptr;
        fg_console = 0;
        // Each of the three consoles holds one reference to the default map, which is where the
        // counts of 3 and 2 in the tests below come from.
        for (unsigned n : {0u, 1u, 2u})
            ASSERT_EQ(vc_create(n), 0);
        memcpy(saved_user, charmap_tables[3], sizeof saved_user);
    }
    void TearDown() override
    {
        memcpy(charmap_tables[3], saved_user, sizeof saved_user);
        // Console 0 is kept by its destruction (it is boot memory in the
        // kernel); here it came from kmalloc like the others.
        vt_console* first = vc_table[0];
        for (unsigned n = 0; n < MAX_NR_CONSOLES; n++)
            vc_destroy(n);
        kfree(first);
        // Once its last user is gone the default map must be freed and its pointer cleared; a
        // stale pointer would lead the next test's consoles to freed memory.
        EXPECT_EQ(default_unimap, nullptr);
        EXPECT_EQ(vw.live_allocations, 0) << "map memory left behind";
    }
    // Comparing two results tells whether consoles share one map object, not whether two maps have
    // equal contents.
    static unimap* map(unsigned n) { return (unimap*)vc_table[n]->unimap_word; }
    u16 saved_user[256];
};

// A negative glyph is a reason for having none: -1 for a code that is not shown, -2 for zero
// width, -3 for a console without a map, -4 for a code the map lacks.
struct lookup_case {
    const char* what;
    int code;
    bool with_map;
    int glyph;
};

// clang-format off
const lookup_case lookups[] = {
    {"direct font position without a map", 0xF041, false, 0x41},
    {"direct font position 0x1FF", 0xF1FF, true, 0x1FF},
    {"control code", 0x0007, true, -1},
    {"noncharacter", 0xFFFE, true, -1},
    {"zero width space", 0x200B, true, -2},
    {"byte order mark", 0xFEFF, true, -2},
    {"beyond the BMP is the replacement", 0x10000, true, 0xFE},
    {"no map", 0x0041, false, -3},
    {"not in the map", 0x4E00, true, -4},
    {"capital E acute", 0x00C9, true, 0x90},
    {"capital E grave shares the plain E", 0x00C8, true, 0x45},
    {"box drawing", 0x2500, true, 0xC4},
    {"sharp s on beta", 0x00DF, true, 0xE1},
    {"smiley", 0x263A, true, 0x01},
    {"house", 0x2302, true, 0x7F},
    {"replacement character", 0xFFFD, true, 0xFE},
};
// clang-format on

TEST_F(maps, Lookup)
{
    // Console 2 serves the rows without a map. Direct font positions still work there, since
    // 0xF041 needs only 0xF000 taken off to give 0x41.
    unimap_detach(vc_table[2]);
    for (const lookup_case& c : lookups)
        EXPECT_EQ(unicode_to_glyph(vc_table[c.with_map ? 0 : 2], c.code), c.glyph) << c.what;
}

// Several bytes may show one glyph. The lowest byte from 32 up wins, and a control position is the
// answer only when no other byte shows the glyph.
TEST_F(maps, InverseLookupGivesTheFirstPrintableByte)
{
    vt_console* vc = vc_table[0];
    charmap_select(0, vc);
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x82), 0xE9);
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x41), 'A');
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x45), 'E') << "E before the accented forms";
    // Glyph numbers run from 0 to 511, so 512 and -1 lie just outside either end.
    EXPECT_EQ(charmap_glyph_to_char(vc, 512), 0);
    EXPECT_EQ(charmap_glyph_to_char(vc, -1), 0);
    charmap_select(2, vc);
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x01), 0x01) << "only a control position shows it";
    EXPECT_EQ(charmap_glyph_to_char(vc, 0xC4), 0xC4);
    // The answer depends on the selected table: glyph 0xC4 was byte 0xC4 under table 2 and is
    // 0x71, the letter q, under table 1.
    charmap_select(1, vc);
    EXPECT_EQ(charmap_glyph_to_char(vc, 0xC4), 0x71);
    unimap_detach(vc);
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x1C4), 0xC4) << "without a map the glyph's low byte";
}

TEST_F(maps, UserBytesAreFontPositions)
{
    std::vector<unsigned char> bytes(256, 0x41);
    ASSERT_EQ(charmap_set_user_bytes(bytes.data()), 0);
    vt_console* vc = vc_table[1];
    // A loaded byte is kept as 0xF000 plus the font position, so 0x41 becomes 0xF041 and finds its
    // glyph without needing an entry in the map.
    for (int b = 0; b < 256; b++)
        ASSERT_EQ(unicode_to_glyph(vc, charmap_tables[3][b]), 0x41);
    charmap_select(3, vc);
    // All 256 bytes now show this glyph, so the first printable one, 32, is the answer.
    EXPECT_EQ(charmap_glyph_to_char(vc, 0x41), 32);
    std::vector<unsigned char> back(256);
    ASSERT_EQ(charmap_get_user_bytes(back.data()), 0);
    EXPECT_EQ(back, bytes);
    // Address 0x100 is in the low pages, where the seam makes user memory fault.
    EXPECT_EQ(charmap_set_user_bytes((const unsigned char*)0x100), -EFAULT);
    EXPECT_EQ(charmap_tables[3][0], 0xF041) << "a faulting load changes nothing";
}

TEST_F(maps, UserUnicodeRoundTrip)
{
    std::vector<u16> codes(256);
    // Even entries get U+2500, which has glyph 0xC4, and odd ones U+2501, which has none. Reading
    // back as Unicode keeps both; reading as bytes can keep only the first.
    for (int i = 0; i < 256; i++)
        codes[i] = (u16)(0x2500 + (i & 1));
    ASSERT_EQ(charmap_set_user_unicode(codes.data()), 0);
    std::vector<u16> back(256);
    ASSERT_EQ(charmap_get_user_unicode(back.data()), 0);
    EXPECT_EQ(back, codes);
    std::vector<unsigned char> bytes(256);
    ASSERT_EQ(charmap_get_user_bytes(bytes.data()), 0);
    EXPECT_EQ(bytes[0], 0xC4);
    EXPECT_EQ(bytes[1], 0) << "U+2501 has no glyph";
}

TEST_F(maps, ConsolesStartOnOneDefaultMap)
{
    EXPECT_EQ(map(0), default_unimap);
    EXPECT_EQ(map(1), default_unimap);
    EXPECT_EQ(default_unimap->refcount, 3);
}

TEST_F(maps, AddingToASharedMapLeavesTheOthersAlone)
{
    const unipair pair = {0x4E00, 0x41};
    // Three consoles share this map, so the pair has to go into a copy for console 1. The original
    // then loses one reference and is left with 2.
    ASSERT_EQ(unimap_add_pairs(vc_table[1], 1, &pair), 0);
    EXPECT_NE(map(1), map(0));
    EXPECT_EQ(unicode_to_glyph(vc_table[1], 0x4E00), 0x41);
    EXPECT_EQ(unicode_to_glyph(vc_table[0], 0x4E00), -4);
    EXPECT_EQ(unicode_to_glyph(vc_table[1], 0x00C9), 0x90) << "the copy keeps the old pairs";
    EXPECT_EQ(map(0)->refcount, 2);
}

TEST_F(maps, EqualMapsAreMerged)
{
    const unipair pairs[] = {{0x0041, 0x41}, {0x0042, 0x42}};
    // Clearing takes each console off the default map, so the two maps are built apart and only
    // their equal contents can bring them together.
    ASSERT_EQ(unimap_clear(vc_table[1]), 0);
    ASSERT_EQ(unimap_add_pairs(vc_table[1], 2, pairs), 0);
    ASSERT_EQ(unimap_clear(vc_table[2]), 0);
    ASSERT_EQ(unimap_add_pairs(vc_table[2], 2, pairs), 0);
    EXPECT_EQ(map(1), map(2));
    EXPECT_EQ(map(1)->refcount, 2);
}

TEST_F(maps, ListingCountsEvenWithoutRoom)
{
    u16 count = 0;
    // The count is filled in even on failure, so a caller can ask with no room, size its list and
    // ask again.
    EXPECT_EQ(unimap_get_pairs(vc_table[0], 0, &count, nullptr), -ENOMEM);
    EXPECT_EQ(count, 297 - 1) << "U+00A5 is given to two positions; the later one keeps it";
    std::vector<unipair> list(count);
    EXPECT_EQ(unimap_get_pairs(vc_table[0], count, &count, list.data()), 0);
    EXPECT_EQ(list[0].unicode, 0x0000);
    bool found = false;
    for (const unipair& p : list)
        found |= p.unicode == 0x212B && p.fontpos == 0x8F;
    EXPECT_TRUE(found);
    EXPECT_EQ(unicode_to_glyph(vc_table[0], 0x00A5), 0x9D);
}

TEST_F(maps, ReadOnlyMapsRefuseChanges)
{
    // Clearing first gives console 1 a map of its own, so the read-only mark does not land on the
    // default map the others use.
    ASSERT_EQ(unimap_clear(vc_table[1]), 0);
    unimap_set_readonly(vc_table[1], 1);
    const unipair pair = {0x0041, 0x41};
    EXPECT_EQ(unimap_add_pairs(vc_table[1], 1, &pair), -EIO);
    EXPECT_EQ(unimap_clear(vc_table[1]), -EIO);
}

TEST_F(maps, AddingToAConsoleWithoutAMap)
{
    unimap_detach(vc_table[2]);
    const unipair pair = {0x0041, 0x42};
    ASSERT_EQ(unimap_add_pairs(vc_table[2], 1, &pair), 0);
    // The default map gives 0x41 for this code, so 0x42 can come only from the newly made map.
    EXPECT_EQ(unicode_to_glyph(vc_table[2], 0x41), 0x42);
}

TEST_F(maps, CopyShares)
{
    // The arguments are destination, then source, and console 7 was not created.
    EXPECT_EQ(unimap_copy(1, 7), -EINVAL);
    ASSERT_EQ(unimap_clear(vc_table[2]), 0);
    ASSERT_EQ(unimap_copy(1, 2), 0);
    EXPECT_EQ(map(1), map(2));
    // The count shows which way the copy went: had console 2 taken console 1's map, both would be
    // on the default map with a count of 3.
    EXPECT_EQ(map(2)->refcount, 2);
    unimap_detach(vc_table[2]);
    // A source console without a map has nothing to share.
    EXPECT_EQ(unimap_copy(1, 2), -EINVAL);
}

TEST_F(maps, DefaultIsBuiltOnce)
{
    unimap* first = default_unimap;
    ASSERT_EQ(unimap_clear(vc_table[2]), 0);
    // Clearing took console 2 off the default map; this puts it back on the same object, so the
    // address is unchanged and the count is 3 again.
    ASSERT_EQ(unimap_set_default(vc_table[2]), 0);
    EXPECT_EQ(map(2), first);
    EXPECT_EQ(first->refcount, 3);
}

} // namespace
