// FAT arithmetic that needs nothing but its arguments: FAT entry packing,
// the boot record's geometry, DOS dates and times, the alias checksum.
#include <tamro/msdos_fs.h>

namespace {

// Builds the value byte by byte, so p may have any alignment and the host's byte order does not
// matter: bytes 34 12 give 0x1234.
u16 get16(const u8* p)
{
    return (u16)(p[0] | (p[1] << 8));
}

u32 get32(const u8* p)
{
    // Each byte is widened before its shift; a plain p[3] << 24 would run into the sign bit of int
    // once p[3] reaches 0x80.
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// Days before each month in a year without 29 February; a month field
// outside 1..12 lands on one of the four zero entries.
constexpr int day_n[16] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};

bool power_of_two(unsigned int v)
{
    // Zero needs its own test, because 0 & (0 - 1) is 0 as well.
    return v && !(v & (v - 1));
}

} // namespace

extern "C" {

unsigned long fat_entry_offset(int fat_bits, unsigned int n)
{
    if (fat_bits == 32)
        return n * 4UL;
    if (fat_bits == 16)
        return n * 2UL;
    // A 12-bit entry takes a byte and a half. Entry 2 starts at byte 3 and entry 3 at byte 4,
    // which the two share. Entry 341 starts at byte 511, so its second byte lies in the next
    // 512-byte sector.
    return n * 3UL / 2;
}

// p is the entry's first byte and q the second byte of a 12-bit entry, passed apart because the
// two may lie in different buffers. The wider formats read on from p and ignore q. Values from the
// ...F7 mark upwards become FAT_ENT_EOF, so callers test one constant for all widths.
int fat_decode_entry(int fat_bits, unsigned int n, const u8* p, const u8* q)
{
    int v;
    if (fat_bits == 32) {
        v = (int)(get32(p) & 0x0FFFFFFF);
        return v >= 0x0FFFFFF7 ? FAT_ENT_EOF : v;
    }
    if (fat_bits == 16) {
        v = get16(p);
        return v >= 0xFFF7 ? FAT_ENT_EOF : v;
    }
    // With n odd, bytes C5 and AB give 0x00C | 0xAB0 = 0xABC; with n even, bytes BC and 5A give
    // 0x0BC | 0xA00 = 0xABC.
    if (n & 1)
        v = (*p >> 4) | (*q << 4);
    else
        v = *p | ((*q & 0xF) << 8);
    return v >= 0xFF7 ? FAT_ENT_EOF : v;
}

// Inverse of fat_decode_entry, with the same p and q. Bits of a neighbouring 12-bit entry are read
// back and kept, so the bytes must hold the current FAT contents before the call. Value bits
// beyond the entry's width are dropped.
void fat_encode_entry(int fat_bits, unsigned int n, int value, u8* p, u8* q)
{
    u32 v = (u32)value;
    if (fat_bits == 32) {
        // the top four bits are reserved: keep what the volume has there
        v = (v & 0x0FFFFFFF) | (get32(p) & 0xF0000000);
        p[0] = (u8)v, p[1] = (u8)(v >> 8), p[2] = (u8)(v >> 16), p[3] = (u8)(v >> 24);
    } else if (fat_bits == 16) {
        p[0] = (u8)v, p[1] = (u8)(v >> 8);
    } else if (n & 1) {
        *p = (u8)((*p & 0x0F) | ((v & 0xF) << 4));
        *q = (u8)(v >> 4);
    } else {
        *p = (u8)v;
        *q = (u8)((*q & 0xF0) | ((v >> 8) & 0xF));
    }
}

// Fills g in units of 512-byte sectors by scaling the volume's own sector counts with mult:
// 2048-byte sectors give mult 4, so 8 sectors per cluster become 32. The two early returns leave
// the later fields of g unset.
int fat_decode_boot(const u8* b, unsigned long block_bytes, int forced_fat, fat_geometry* g)
{
    g->sector_size = get16(b + FAT_BR_SECTOR_SIZE);
    g->mult = (u16)(g->sector_size >> SECTOR_BITS);
    g->media = b[FAT_BR_MEDIA];
    g->sectors16 = get16(b + FAT_BR_SECTORS);
    g->total_sect = get32(b + FAT_BR_TOTAL_SECT);
    unsigned int cs = b[FAT_BR_CLUSTER_SIZE] * g->mult;
    g->cluster_size = (u16)cs;
    // This also catches a sector size below 512, which makes mult and therefore cs zero; the
    // division by cs further down depends on it.
    if (!power_of_two(cs) || cs > 0xFFFF)
        return FAT_GEOM_BOGUS_CLUSTER;
    g->cluster_bits = SECTOR_BITS;
    for (unsigned int c = cs; c > 1; c >>= 1)
        g->cluster_bits++;
    g->fats = b[FAT_BR_FATS];
    g->fat_start = (u16)(get16(b + FAT_BR_RESERVED) * g->mult);
    u32 len16 = get16(b + FAT_BR_FAT_LENGTH), len32 = get32(b + FAT_BR_FAT32_LENGTH);
    g->fat32 = !len16 && len32;
    if (g->fat32) {
        g->fat_length = len32 * g->mult;
        g->root_cluster = get32(b + FAT_BR_FAT32_ROOT_CLUSTER);
        u32 info = get16(b + FAT_BR_FAT32_INFO_SECTOR);
        g->fsinfo_offset = (info ? info : 1) * g->sector_size + 0x1E0;
        if (g->fsinfo_offset + sizeof(fat_fsinfo) > block_bytes)
            return FAT_GEOM_BAD_FSINFO;
    } else {
        g->fat_length = len16 * g->mult;
        g->root_cluster = 0;
        g->fsinfo_offset = 0;
    }
    unsigned long long dir_start = g->fat_start + (unsigned long long)g->fats * g->fat_length;
    g->dir_start = (u32)dir_start;
    g->dir_entries = get16(b + FAT_BR_DIR_ENTRIES);
    u32 root_sectors = g->dir_entries / MSDOS_DPS;
    // The root directory ends on a whole sector of the volume: 7 sectors with mult 4 are rounded
    // up to 8.
    if (root_sectors && g->mult)
        root_sectors = (root_sectors + g->mult - 1) / g->mult * g->mult;
    unsigned long long data_start = dir_start + root_sectors;
    g->data_start = (u32)data_start;
    unsigned long long total = (g->sectors16 ? g->sectors16 : g->total_sect) * (unsigned long long)g->mult;
    // the areas before the data must lie inside the volume
    bool fits = data_start <= total && dir_start <= 0xFFFFFFFFULL;
    // An area overrun yields zero clusters instead of a wrapped difference; the final check then
    // rejects the volume.
    u32 data_sectors = fits ? (u32)(total - data_start) : 0;
    g->clusters = data_sectors / cs;
    // A forced width has no effect on FAT32. Without one the cluster count decides: 4078 clusters
    // still mean 12 bits, 4079 mean 16.
    if (g->fat32)
        g->fat_bits = 32;
    else if (forced_fat)
        g->fat_bits = (u8)forced_fat;
    else
        g->fat_bits = g->clusters > 4078 ? 16 : 12;
    g->fat_capacity = (u32)((unsigned long long)g->fat_length * SECTOR_SIZE * 8 / g->fat_bits);
    if (!fits || !g->fats || (g->dir_entries & (MSDOS_DPS - 1)) ||
        (unsigned long long)g->clusters + 2 > (unsigned long long)g->fat_capacity + 3 ||
        (g->sector_size & (SECTOR_SIZE - 1)) || !get16(b + FAT_BR_SECS_TRACK) || !get16(b + FAT_BR_HEADS))
        return FAT_GEOM_INVALID;
    return FAT_GEOM_OK;
}

int fat_date_dos2unix(unsigned short time, unsigned short date, int minutes_west)
{
    int year = date >> 9;
    // Month 0 wraps to 15 and reads a zero entry of day_n instead of index -1.
    int month = (((date >> 5) & 15) - 1) & 15;
    // 3653 is the 3652 days from 1970 to 1980 plus 29 February 1980, which day_n leaves out;
    // January and February of a leap year give that day back. For 1980-01-01 the sum is 0 - 1 +
    // 3653 = 3652.
    int days = (date & 31) - 1 + day_n[month] + year / 4 + 365 * year - ((year & 3) == 0 && month < 2 ? 1 : 0) +
               3653;
    return (time & 31) * 2 + 60 * ((time >> 5) & 63) + 3600 * (time >> 11) + 86400 * days + 60 * minutes_west;
}

void fat_date_unix2dos(long unix_date, unsigned short* time, unsigned short* date, int minutes_west, int dst)
{
    long t = unix_date - 60L * minutes_west;
    if (dst)
        t += 3600;
    // a DOS date holds 1980-01-01 .. 2107-12-31: clamp what lies outside
    constexpr long first = 315532800L; // 1980-01-01 00:00
    if (t < first) {
        *time = 0;
        *date = (1 << 5) | 1;
        return;
    }
    *time = (unsigned short)((t % 60) / 2 + (((t / 60) % 60) << 5) + (((t / 3600) % 24) << 11));
    long day = t / 86400 - 3652;
    long year = day / 365;
    // Dividing by 365 ignores leap days and can land one year too high: day 365 (1980-12-31) gives
    // year 1, whose first day is 366, so it drops back to 0.
    if ((year + 3) / 4 + 365 * year > day)
        year--;
    day -= (year + 3) / 4 + 365 * year;
    if (year > 127) {
        *time = (unsigned short)((23 << 11) | (59 << 5) | 29);
        *date = (unsigned short)((127 << 9) | (12 << 5) | 31);
        return;
    }
    long month, nl_day;
    // 29 February has no place in day_n and is set by hand: 59 - 31 + 1 = 29. Later days of a leap
    // year are moved down by one so that the table fits them.
    if (day == 59 && !(year & 3)) {
        nl_day = day;
        month = 2;
    } else {
        nl_day = (year & 3) || day <= 59 ? day : day - 1;
        for (month = 0; month < 12; month++)
            if (day_n[month] > nl_day)
                break;
    }
    *date = (unsigned short)(nl_day - day_n[month - 1] + 1 + (month << 5) + (year << 9));
}

unsigned char fat_checksum(const unsigned char* name)
{
    unsigned char sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256, so the order of the
    // characters counts as well as their values.
    for (int i = 0; i < MSDOS_NAME; i++)
        sum = (unsigned char)((((sum & 1) << 7) | ((sum & 0xFE) >> 1)) + name[i]);
    return sum;
}

} // extern "C"
