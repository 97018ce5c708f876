// The arithmetic of FAT volumes (kernel/filesystems/fat/arith.cpp), the
// VFAT name rules (vfat/names.cpp) and the character-set tables (nls/), as
// tables of cases: FAT entry packing, the boot record's geometry, DOS dates
// and times, alias checksums and aliases, valid names, UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/host/host_names.h"
#include <abi/errno.h>
#include <tamro/msdos_fs.h>
#include <tamro/nls.h>

namespace {

// ---- FAT entries ----

TEST(FatEntry, Fat12PackingAcrossTheSectorBoundary)
{
    // entries 340..343 of a FAT12: 341 starts at byte 511, so it straddles
    std::vector<u8> fat(1024, 0);
    // Entry 340 starts at byte 340 * 3 / 2 = 510 and shares byte 511 with entry 341, so writing
    // 341 must keep the low nibble that 340 left there. The two bytes are passed by separate
    // pointers because they may lie in different sectors.
    const int values[] = {0xABC, 0x123, 0xFF8, 0x7F5};
    for (int k = 0; k < 4; k++) {
        unsigned int n = 340 + k;
        unsigned long off = fat_entry_offset(12, n);
        fat_encode_entry(12, n, values[k], &fat[off], &fat[off + 1]);
    }
    EXPECT_EQ(fat_entry_offset(12, 341), 511UL);
    EXPECT_EQ(fat[510], 0xBC);
    EXPECT_EQ(fat[511], 0x3A); // low nibble: 340's top; high nibble: 341's bottom
    EXPECT_EQ(fat[512], 0x12);
    for (int k = 0; k < 4; k++) {
        unsigned int n = 340 + k;
        unsigned long off = fat_entry_offset(12, n);
        // Values from 0xFF7 up all decode to FAT_ENT_EOF, so 0xFF8 does not come back as written,
        // while the other three do.
        int want = values[k] >= 0xFF7 ? FAT_ENT_EOF : values[k];
        EXPECT_EQ(fat_decode_entry(12, n, &fat[off], &fat[off + 1]), want) << n;
    }
}

// A raw entry as stored on disk and the value the decoder must return; -1 is the end mark.
struct entry_row {
    int bits;
    u32 stored;
    int decoded;
};

class FatDecode : public testing::TestWithParam<entry_row> {};

TEST_P(FatDecode, Value)
{
    const entry_row& r = GetParam();
    // Little-endian, as on disk. Entry number 2 is even, so a 12-bit value takes b[0] and the low
    // nibble of b[1]: 0xFF6 is stored as F6 0F.
    u8 b[4] = {(u8)r.stored, (u8)(r.stored >> 8), (u8)(r.stored >> 16), (u8)(r.stored >> 24)};
    EXPECT_EQ(fat_decode_entry(r.bits, 2, b, b + 1), r.decoded);
}

// For each width the rows sit on both sides of the limit: a value ending in 6 is still a plain
// number, and from 7 up it is -1. With 32 bits the top four do not count, so 0xF0000003 is 3 and
// 0xFFFFFFFF is an end mark.
INSTANTIATE_TEST_SUITE_P(Values, FatDecode,
                         testing::Values(entry_row{12, 0xFF6, 0xFF6}, entry_row{12, 0xFF7, -1},
                                         entry_row{12, 0xFFF, -1}, entry_row{16, 0xFFF6, 0xFFF6},
                                         entry_row{16, 0xFFF7, -1}, entry_row{16, 0, 0},
                                         entry_row{32, 0xF0000003, 3}, entry_row{32, 0x0FFFFFF6, 0x0FFFFFF6},
                                         entry_row{32, 0x0FFFFFF7, -1}, entry_row{32, 0xFFFFFFFF, -1}));

TEST(FatEntry, Fat32KeepsTheReservedBits)
{
    // The top nibble of a 32-bit entry is reserved and set here. Encoding may replace only the low
    // 28 bits, so b[3] becomes 0xFF and not 0x0F.
    u8 b[4] = {0, 0, 0, 0xF0};
    fat_encode_entry(32, 9, EOF_FAT32, b, b + 1);
    EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(fat_decode_entry(32, 9, b, b + 1), FAT_ENT_EOF);
}

// ---- the boot record ----

struct boot {
    // The defaults fit a small volume: 512 root entries of 32 bytes fill 32 sectors. Tests change
    // only the fields they are about, and must set one of the two FAT lengths, which start at 0.
    u16 sector_size = 512;
    u8 spc = 1;
    u16 reserved = 1;
    u8 fats = 2;
    u16 root_entries = 512;
    u16 sectors16 = 0;
    u32 sectors32 = 0;
    u16 fat16_len = 0;
    u32 fat32_len = 0;
    u16 heads = 2, spt = 32;
    u16 info = 1;
    std::vector<u8> bytes() const
    {
        // The size matches the 1024 passed to fat_decode_boot(). Bytes 510 and 511 stay 0, so
        // decoding is tested without a boot signature.
        std::vector<u8> b(1024, 0);
        auto p16 = [&](int o, u16 v) { b[o] = (u8)v, b[o + 1] = (u8)(v >> 8); };
        auto p32 = [&](int o, u32 v) { p16(o, (u16)v), p16(o + 2, (u16)(v >> 16)); };
        p16(11, sector_size);
        b[13] = spc;
        p16(14, reserved);
        b[16] = fats;
        p16(17, root_entries);
        p16(19, sectors16);
        b[21] = 0xF8;
        p16(22, fat16_len);
        p16(24, spt);
        p16(26, heads);
        p32(32, sectors32);
        p32(36, fat32_len);
        // The root cluster is fixed at 2; the FAT32 test expects it back in g.root_cluster.
        p32(44, 2);
        p16(48, info);
        return b;
    }
};

// A FAT12/16 volume of exactly `clusters` clusters of one sector.
boot with_clusters(u32 clusters, u16 fat_len)
{
    boot b;
    b.fat16_len = fat_len;
    // One reserved sector, two FATs and 32 root sectors come before the data. For 4078 clusters
    // with FATs of 12 sectors that is 1 + 24 + 32 = 57, the data_start expected below.
    b.sectors32 = 1 + 2 * fat_len + 32 + clusters;
    return b;
}

TEST(FatBoot, TwelveOrSixteenBitsByClusterCount)
{
    fat_geometry g;
    // 4078 clusters is the largest count taken as 12 bits, and 4079 below is the first taken as
    // 16. The FAT lengths are chosen to hold all the entries, so that the size check does not
    // interfere.
    auto b = with_clusters(4078, 12).bytes();
    ASSERT_EQ(fat_decode_boot(b.data(), 1024, 0, &g), FAT_GEOM_OK);
    EXPECT_EQ(g.clusters, 4078U);
    EXPECT_EQ(g.fat_bits, 12);
    EXPECT_EQ(g.dir_start, 25U);
    EXPECT_EQ(g.data_start, 57U);
    b = with_clusters(4079, 32).bytes();
    ASSERT_EQ(fat_decode_boot(b.data(), 1024, 0, &g), FAT_GEOM_OK);
    EXPECT_EQ(g.fat_bits, 16);
    b = with_clusters(1000, 12).bytes();
    ASSERT_EQ(fat_decode_boot(b.data(), 1024, 16, &g), FAT_GEOM_OK);
    EXPECT_EQ(g.fat_bits, 16); // the "fat" option
    // Cluster numbers start at 2, so cluster 2 is the first data sector and cluster 10 lies 8
    // clusters further on.
    EXPECT_EQ(fat_cluster_sector(g.data_start, g.cluster_size, 2), g.data_start);
    EXPECT_EQ(fat_cluster_sector(g.data_start, g.cluster_size, 10), g.data_start + 8);
}

TEST(FatBoot, LogicalSectorsOf1024CountTwice)
{
    boot b = with_clusters(2000, 6);
    b.sector_size = 1024;
    b.spc = 2;
    b.reserved = 2;
    b.sectors32 = 1100;
    fat_geometry g;
    auto bytes = b.bytes();
    ASSERT_EQ(fat_decode_boot(bytes.data(), 1024, 0, &g), FAT_GEOM_OK);
    // Results are in 512-byte sectors: 2 logical sectors of 1024 bytes make 4, which is 2048 bytes
    // or 11 bits. Likewise the 2 reserved sectors become 4 and each FAT of 6 becomes 12, so the
    // root directory starts at 4 + 2 * 12 = 28.
    EXPECT_EQ(g.cluster_size, 4);
    EXPECT_EQ(g.cluster_bits, 11);
    EXPECT_EQ(g.fat_start, 4);
    EXPECT_EQ(g.fat_length, 12U);
    EXPECT_EQ(g.dir_start, 28U);
    EXPECT_EQ(g.data_start, 60U); // 32 root sectors, a multiple of 2
    EXPECT_EQ(g.clusters, (2200U - 60) / 4);
}

TEST(FatBoot, Fat32IgnoresTheFatOptionAndFindsFsinfo)
{
    boot b;
    // A FAT32 root directory is a cluster chain, so the fixed root area is empty.
    b.root_entries = 0;
    b.reserved = 32;
    b.fat32_len = 700;
    b.sectors32 = 80000;
    b.info = 0; // sector 0 means sector 1
    fat_geometry g;
    auto bytes = b.bytes();
    ASSERT_EQ(fat_decode_boot(bytes.data(), 1024, 12, &g), FAT_GEOM_OK);
    EXPECT_TRUE(g.fat32);
    EXPECT_EQ(g.fat_bits, 32);
    // Sector 1 plus 0x1E0 is byte 992, inside the 1024 bytes supplied. Sector 5 would put it at
    // 3040, past their end, hence the refusal below.
    EXPECT_EQ(g.fsinfo_offset, 512U + 0x1E0);
    EXPECT_EQ(g.root_cluster, 2U);
    b.info = 5; // outside the block read
    bytes = b.bytes();
    EXPECT_EQ(fat_decode_boot(bytes.data(), 1024, 0, &g), FAT_GEOM_BAD_FSINFO);
}

// spoil breaks one field of an otherwise consistent record, so the result can be traced to that
// field. It is a plain function pointer, so the lambdas in the table cannot capture anything.
struct bad_row {
    const char* what;
    void (*spoil)(boot&);
    int result;
};

class FatBadBoot : public testing::TestWithParam<bad_row> {};

TEST_P(FatBadBoot, Refused)
{
    boot b = with_clusters(2000, 6);
    GetParam().spoil(b);
    fat_geometry g;
    auto bytes = b.bytes();
    EXPECT_EQ(fat_decode_boot(bytes.data(), 1024, 0, &g), GetParam().result) << GetParam().what;
}

// Counted in whole 512-byte units, sector sizes 1536, 300 and 0 give 3, 0 and 0, none a power of
// two, while 768 gives 1; that fits its different result. A FAT of one sector holds 341 entries
// for some 2000 clusters, and 20 sectors cannot hold the 45 that come before the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatBadBoot,
    testing::Values(bad_row{"zero sectors per cluster", [](boot& b) { b.spc = 0; }, FAT_GEOM_BOGUS_CLUSTER},
                    bad_row{"3 sectors per cluster", [](boot& b) { b.spc = 3; }, FAT_GEOM_BOGUS_CLUSTER},
                    bad_row{"sector size 0", [](boot& b) { b.sector_size = 0; }, FAT_GEOM_BOGUS_CLUSTER},
                    bad_row{"sector size 1536", [](boot& b) { b.sector_size = 1536; }, FAT_GEOM_BOGUS_CLUSTER},
                    bad_row{"sector size 300", [](boot& b) { b.sector_size = 300; }, FAT_GEOM_BOGUS_CLUSTER},
                    bad_row{"sector size 768", [](boot& b) { b.sector_size = 768; }, FAT_GEOM_INVALID},
                    bad_row{"no FATs", [](boot& b) { b.fats = 0; }, FAT_GEOM_INVALID},
                    bad_row{"root entries not a multiple of 16", [](boot& b) { b.root_entries = 100; },
                            FAT_GEOM_INVALID},
                    bad_row{"no heads", [](boot& b) { b.heads = 0; }, FAT_GEOM_INVALID},
                    bad_row{"no sectors per track", [](boot& b) { b.spt = 0; }, FAT_GEOM_INVALID},
                    bad_row{"FAT too small", [](boot& b) { b.fat16_len = 1; }, FAT_GEOM_INVALID},
                    bad_row{"areas past the end", [](boot& b) { b.sectors32 = 20; }, FAT_GEOM_INVALID}));

// ---- DOS dates and times ----

TEST(FatDate, Conversions)
{
    // 1 March 1980 00:00 is 3712 days after 1970
    EXPECT_EQ(fat_date_dos2unix(0, (0 << 9) | (3 << 5) | 1, 0), 3712 * 86400);
    // 29 February 1984 13:37:42 and back
    unsigned short t, d;
    fat_date_unix2dos(446909862, &t, &d, 0, 0);
    // Years count from 1980, and seconds are stored halved: 42 becomes 21.
    EXPECT_EQ(d, (4 << 9) | (2 << 5) | 29);
    EXPECT_EQ(t, (13 << 11) | (37 << 5) | 21);
    EXPECT_EQ(fat_date_dos2unix(t, d, 0), 446909862);
    // a month field of 0 counts no days before the month
    EXPECT_EQ(fat_date_dos2unix(0, (1 << 9) | (0 << 5) | 1, 0), fat_date_dos2unix(0, (1 << 9) | (1 << 5) | 1, 0));
    // local time: minutes west of Greenwich, and the daylight-saving hour one way only
    fat_date_unix2dos(1798417990, &t, &d, 60, 0);
    // The same 60 minutes are applied in both directions and cancel out. The time is even, so
    // halving the seconds loses nothing.
    EXPECT_EQ(fat_date_dos2unix(t, d, 60), 1798417990);
    fat_date_unix2dos(1798417990, &t, &d, 0, 1);
    // Only fat_date_unix2dos() takes the daylight-saving flag, so its extra hour stays in the
    // result.
    EXPECT_EQ(fat_date_dos2unix(t, d, 0), 1798417990 + 3600);
    // before 1980: its first day
    fat_date_unix2dos(0, &t, &d, 0, 0);
    EXPECT_EQ(d, (1 << 5) | 1);
    EXPECT_EQ(t, 0);
}

TEST(FatDate, EveryDayOfFourYearsRoundTrips)
{
    // Day 3652 is 1 January 1980: ten years of 365 days plus the leap days of 1972 and 1976. The
    // range covers 1461 days, 29 February 1980 included. Adding 3723 makes each time 01:02:03, an
    // odd second that comes back one lower.
    for (long day = 3652; day < 3652 + 4 * 365 + 1; day++) {
        long s = day * 86400 + 3723;
        unsigned short t, d;
        fat_date_unix2dos(s, &t, &d, 0, 0);
        ASSERT_EQ(fat_date_dos2unix(t, d, 0), s - 1) << day; // seconds are kept in twos
    }
}

// ---- names ----

TEST(VfatNames, Checksum)
{
    // The checksum runs over the 11-byte directory form, padded with spaces and without a dot.
    // Each byte is added to the sum rotated right by one bit: for "A" and ten spaces it goes 0x41,
    // 0xC0, 0x80, 0x60 and on to 0x80.
    EXPECT_EQ(fat_checksum((const unsigned char*)"README  TXT"), 0x73);
    EXPECT_EQ(fat_checksum((const unsigned char*)"LONGFI~1TEX"), 0xCF);
    EXPECT_EQ(fat_checksum((const unsigned char*)"A          "), 0x80);
}

// Widens each byte to one 16-bit unit. No terminator is added, so callers must pass size() as the
// length.
std::vector<wchar_t16> uni(const char* s)
{
    std::vector<wchar_t16> u;
    for (; *s; s++)
        u.push_back((unsigned char)*s);
    return u;
}

struct used_set {
    std::set<std::string> names;
};

int in_use(void* cookie, const char* alias)
{
    // 0 means the alias is taken and -ENOENT that it is free. The alias is 11 bytes with no
    // terminator promised, hence the explicit length.
    return static_cast<used_set*>(cookie)->names.count(std::string(alias, 11)) ? 0 : -ENOENT;
}

// used lists the aliases already in the directory; alias is the padded 11-byte result.
struct alias_row {
    const char* name;
    std::vector<std::string> used;
    int numtail;
    const char* alias; // null: refused with err
    int err;
};

class VfatAlias : public testing::TestWithParam<alias_row> {};

TEST_P(VfatAlias, Made)
{
    const alias_row& r = GetParam();
    nls_table* nls = load_nls_default();
    used_set used{std::set<std::string>(r.used.begin(), r.used.end())};
    auto u = uni(r.name);
    char res[11];
    // 0x12345 is a fixed seed for the aliases tried once the simple numbers run out, which keeps
    // the expected names repeatable.
    int err = vfat_create_shortname(nls, u.data(), (int)u.size(), res, r.numtail, 0x12345, in_use, &used);
    // On refusal only the error code counts; res has not been initialised and must not be read.
    if (!r.alias) {
        EXPECT_EQ(err, r.err) << r.name;
        return;
    }
    ASSERT_EQ(err, 0) << r.name;
    EXPECT_EQ(std::string(res, 11), r.alias) << r.name;
}

std::vector<std::string> tails(const char* base, int n)
{
    // Base, tilde, digit and "TEX" must come to 11 characters to match a real alias, so base needs
    // six characters and n may not exceed 9.
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++)
        v.push_back(std::string(base) + "~" + std::to_string(i) + "TEX");
    return v;
}

// A name that fits 8.3 gets no number, so a clash is -EEXIST. A shortened or altered one gets ~1
// at once, or with numtail 0 only after the plain form is taken. When ~1 to ~9 are used up, the
// low 16 bits of the seed go in as hex: 0x2345, and after a further clash 11 less, 0x233A.
INSTANTIATE_TEST_SUITE_P(
    Cases, VfatAlias,
    testing::Values(alias_row{"readme.txt", {}, 1, "README  TXT", 0},
                    alias_row{"ReadMe.txt", {"README  TXT"}, 1, nullptr, -EEXIST},
                    alias_row{"Long File Name.text", {}, 1, "LONGFI~1TEX", 0},
                    alias_row{"Long File Name.text", tails("LONGFI", 1), 1, "LONGFI~2TEX", 0},
                    alias_row{"Long File Name.text", tails("LONGFI", 9), 1, "LO2345~2TEX", 0},
                    alias_row{"Long File Name.text",
                              [] {
                                  auto v = tails("LONGFI", 9);
                                  v.push_back("LO2345~2TEX");
                                  return v;
                              }(),
                              1, "LO233A~2TEX", 0},
                    alias_row{"verylongname.txt", {}, 0, "VERYLONGTXT", 0},
                    alias_row{"verylongname.txt", {"VERYLONGTXT"}, 0, "VERYLO~1TXT", 0},
                    alias_row{".bashrc", {}, 1, "BASHRC~1   ", 0},
                    alias_row{"a+b=c.t[x]", {}, 1, "A_B_C~1 T_X", 0},
                    alias_row{"x.y.tar.gz", {}, 1, "XYTAR~1 GZ ", 0},
                    alias_row{"...", {}, 1, nullptr, -EINVAL}));

struct valid_row {
    const char* name;
    int longname;  // vfat_valid_longname
    int shortname; // vfat_valid_shortname
};

class VfatValid : public testing::TestWithParam<valid_row> {};

TEST_P(VfatValid, Rules)
{
    const valid_row& r = GetParam();
    // The long-name check takes the bytes as given, while the short-name check takes the 16-bit
    // form and a character table.
    EXPECT_EQ(vfat_valid_longname(r.name, (int)strlen(r.name), 0), r.longname) << r.name;
    auto u = uni(r.name);
    EXPECT_EQ(vfat_valid_shortname(load_nls_default(), u.data(), (int)u.size()), r.shortname) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, VfatValid,
                         testing::Values(valid_row{"readme.txt", 0, 0}, valid_row{"README.TXT", 0, -EINVAL},
                                         valid_row{"con.txt", -EINVAL, 0}, valid_row{"AUX", -EINVAL, -EINVAL},
                                         valid_row{"lpt9.doc", -EINVAL, 0}, valid_row{"console", 0, 0},
                                         valid_row{"com10", 0, 0}, valid_row{"trail ", -EINVAL, -EINVAL},
                                         valid_row{"a*b", -EINVAL, -EINVAL}, valid_row{"x:y", -EINVAL, -EINVAL},
                                         valid_row{"abcdefghi", 0, -EINVAL}, valid_row{"a.b.c", 0, -EINVAL},
                                         valid_row{"a.abcd", 0, -EINVAL}, valid_row{"a+b", 0, -EINVAL},
                                         valid_row{"ab", 0, 0}));

TEST(VfatNames, UnicodeFormAndSlots)
{
    nls_table* nls = load_nls_default();
    wchar_t16 u[300];
    int len, padded;
    // A directory slot holds 13 characters. 26 fill two slots exactly and get no terminator; 27
    // need a third, so the padded length is 39, with a 0 at index 27 and 0xFFFF after it.
    std::string n26(26, 'x'), n27(27, 'x');
    ASSERT_EQ(vfat_name_to_unicode(n26.c_str(), 26, u, &len, &padded, 0, 0, nls), 0);
    EXPECT_EQ(len, 26);
    EXPECT_EQ(padded, 26);
    ASSERT_EQ(vfat_name_to_unicode(n27.c_str(), 27, u, &len, &padded, 0, 0, nls), 0);
    EXPECT_EQ(padded, 39);
    EXPECT_EQ(u[27], 0);
    for (int i = 28; i < 39; i++)
        EXPECT_EQ(u[i], 0xFFFF);
    // Here a colon and four hex digits stand for one character, so 8 bytes become 4 units. A digit
    // that is not hex, as in zz12, is an error and is not taken literally.
    ASSERT_EQ(vfat_name_to_unicode("caf:00e9", 8, u, &len, &padded, 1, 0, nls), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(u[3], 0x00E9);
    EXPECT_EQ(vfat_name_to_unicode("a:zz12", 6, u, &len, &padded, 1, 0, nls), -EINVAL);
    // 261 is one more than the 260 characters that 20 slots of 13 can hold.
    std::string n261(261, 'y');
    EXPECT_EQ(vfat_name_to_unicode(n261.c_str(), 261, u, &len, &padded, 0, 0, nls), -ENAMETOOLONG);
    // The last flag selects UTF-8: six bytes are five characters, and the trailing dot is dropped,
    // which leaves 4.
    ASSERT_EQ(vfat_name_to_unicode("caf\xc3\xa9.", 6, u, &len, &padded, 0, 1, nls), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(u[3], 0x00E9);
}

// ---- character sets ----

TEST(Nls, Utf8)
{
    wchar_t16 w[8];
    // 0xC3 gives 3 << 6 = 0xC0 and 0xA9 gives 0x29, together 0xE9.
    EXPECT_EQ(utf8_mbtowc(w, (const unsigned char*)"\xc3\xa9", 2), 2);
    EXPECT_EQ(w[0], 0x00E9);
    // C0 80 is an overlong form of zero and is refused. The string version below skips such bytes
    // instead of failing, so it reports 0 characters.
    EXPECT_EQ(utf8_mbtowc(w, (const unsigned char*)"\xc0\x80", 2), -1);
    EXPECT_EQ(utf8_mbstowcs(w, (const unsigned char*)"\xc0\x80", 8), 0);
    EXPECT_EQ(utf8_mbstowcs(w, (const unsigned char*)"\xc3\xa9\x61", 8), 2);
    EXPECT_EQ(w[1], 'a');
    unsigned char b[8];
    EXPECT_EQ(utf8_wctomb(b, 0x20AC, 3), 3);
    EXPECT_EQ(memcmp(b, "\xe2\x82\xac", 3), 0);
    // 0x20AC needs three bytes, and with room for two the call fails rather than write part of it.
    // A null buffer gives 0, not an error.
    EXPECT_EQ(utf8_wctomb(b, 0x20AC, 2), -1);
    EXPECT_EQ(utf8_wctomb(nullptr, 0x20AC, 3), 0);
    const wchar_t16 s[] = {'a', 0x20AC, 'b', 0};
    EXPECT_EQ(utf8_wcstombs(b, s, 8), 5);
    EXPECT_EQ(utf8_wcstombs(b, s, 3), 2); // the euro does not fit: dropped, 'b' written
}

TEST(Nls, RegistryAndCp437)
{
    // This expects that nothing in the process has registered cp437 yet, so the test has to take
    // it out again at its end.
    EXPECT_EQ(load_nls("cp437"), nullptr);
    ASSERT_EQ(init_nls_cp437(), 0);
    nls_table* t = load_nls("cp437");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(register_nls(t), -EBUSY);
    EXPECT_EQ(register_nls(nullptr), -EINVAL);
    EXPECT_EQ(load_nls("iso8859-1"), nullptr);
    EXPECT_EQ(nls_char2uni(t, 0x82), 0x00E9);
    EXPECT_EQ(nls_uni2char(t, 0x00E9), 0x82);
    EXPECT_EQ(nls_uni2char(t, 0x2500), 0xC4);
    EXPECT_EQ(nls_uni2char(t, 0x0100), 0); // no such character in the page
    // 0x82 and 0x90 are the small and capital forms of one letter. A map entry of 0 means the page
    // has no counterpart, so callers must not take it for a character.
    EXPECT_EQ(t->upper_map[0x82], 0x90);
    EXPECT_EQ(t->lower_map[0x90], 0x82);
    EXPECT_EQ(t->upper_map[0x83], 0);
    EXPECT_EQ(t->lower_map[0xE2], 0);
    EXPECT_EQ(t->upper_map['q'], 'Q');
    // Every byte must survive the way to Unicode and back, so no two may share a code. Byte 0 is
    // left out, because 0 also stands for "no such character".
    for (int b = 1; b < 256; b++)
        EXPECT_EQ(nls_uni2char(t, nls_char2uni(t, (unsigned char)b)), b) << b;
    // Gives back the reference taken by load_nls() before the table is unregistered.
    unload_nls(t);
    exit_nls_cp437();
    EXPECT_EQ(load_nls("cp437"), nullptr);
    // The table is no longer registered, so removing it a second time is an error.
    EXPECT_EQ(unregister_nls(t), -EINVAL);
    // The default table is there without any registration and maps 0xFF to itself.
    nls_table* d = load_nls_default();
    EXPECT_STREQ(d->name, "default");
    EXPECT_EQ(nls_uni2char(d, 0), 0);
    EXPECT_EQ(nls_uni2char(d, 0xFF), 0xFF);
    EXPECT_EQ(d->lower_map['A'], 'a');
}

} // namespace
