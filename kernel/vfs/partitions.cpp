// Disks and MS-DOS partition tables: reading a disk's primary table, the
// chain of extended link tables and the old 16-entry Disk Manager table
// into the disk's per-minor tables, disk names, and /proc "partitions".
//
// Tables come from the disk and are not trusted: every walk is bounded
// (the chain by 100 links without a data partition and by the unit's
// minors), entries read as plain bytes, and partitions that reach past the
// end of the disk are cut to it.
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/genhd.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" {
gendisk* gendisk_head;
int warn_no_part = 1;
}

namespace {

int (*const check_part[])(gendisk*, kdev_t, unsigned long, int) = {msdos_partition, nullptr};

int current_minor;
bool first_check = true;

constexpr int PART_TABLE = 446; // four primary entries
constexpr int DM_TABLE = 252;   // old Disk Manager signature; 12 entries below the primaries
constexpr int SIGNATURE = 510;
constexpr int MAX_EMPTY_LINKS = 100;

unsigned int le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

unsigned long le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned long)p[3] << 24);
}

// One 16-byte table entry.
struct entry {
    const unsigned char* p;
    unsigned int type() const { return p[4]; }
    unsigned int start_sector_field() const { return p[2]; }
    unsigned int end_head() const { return p[5]; }
    unsigned int end_sector_field() const { return p[6]; }
    unsigned long start() const { return le32(p + 8); }
    unsigned long count() const { return le32(p + 12); }
    bool extended() const
    {
        return type() == DOS_EXTENDED_PARTITION || type() == WIN98_EXTENDED_PARTITION ||
               type() == EXTENDED_85_PARTITION;
    }
};

entry primary(const unsigned char* data, int i)
{
    return {data + PART_TABLE + 16 * i};
}

bool signed_table(const unsigned char* data)
{
    return le16(data + SIGNATURE) == 0xAA55;
}

int sectors_per_hardsect(kdev_t dev)
{
    int ss = get_hardsect_size(dev) / 512;
    return ss ? ss : 1; // a driver's 0 entry means the usual 512 bytes
}

void extended_partition(gendisk* hd, kdev_t dev)
{
    int mask = (1 << hd->minor_shift) - 1;
    int ss = sectors_per_hardsect(dev);
    unsigned long first = hd->part[MINOR(dev)].start_sect;
    unsigned long first_size = hd->part[MINOR(dev)].nr_sects;
    unsigned long this_sector = first;
    int empty_links = 0;

    for (;;) {
        if (++empty_links > MAX_EMPTY_LINKS)
            return;
        if ((current_minor & mask) == 0)
            return;
        buffer_head* bh = bread(dev, 0, get_ptable_blocksize(dev));
        if (!bh)
            return;
        const unsigned char* data = (const unsigned char*)bh->b_data;
        if (!signed_table(data)) {
            bforget(bh);
            return;
        }
        unsigned long this_size = hd->part[MINOR(dev)].nr_sects;

        for (int i = 0; i < 4; i++) {
            entry e = primary(data, i);
            if (!e.count() || e.extended())
                continue;
            // The last two entries of a link table often hold garbage: an
            // entry there must lie inside the outer extended partition
            // unless it fits in this link's own range.
            if (i >= 2 && e.start() + e.count() > this_size &&
                (this_sector + e.start() < first || this_sector + e.start() + e.count() > first + first_size))
                continue;
            add_gd_partition(hd, current_minor, this_sector + e.start() * ss, e.count() * ss);
            current_minor++;
            empty_links = 0;
            if ((current_minor & mask) == 0) {
                bforget(bh);
                return;
            }
        }

        int link = -1;
        for (int i = 0; i < 4 && link < 0; i++)
            if (primary(data, i).count() && primary(data, i).extended())
                link = i;
        if (link < 0) {
            bforget(bh);
            return;
        }
        // Link starts count from the outer extended partition. The next
        // table is read through the next free minor, which the next data
        // partition then takes over.
        entry e = primary(data, link);
        hd->part[current_minor].nr_sects = e.count() * ss;
        hd->part[current_minor].start_sect = first + e.start() * ss;
        this_sector = hd->part[current_minor].start_sect;
        dev = MKDEV(hd->major, current_minor);
        bforget(bh);
    }
}

// Looks for a translating disk overlay in the first table; true when the
// table must be read again from the start.
enum class overlay { none, moved_one_sector, reread };

overlay check_overlay(kdev_t dev, const unsigned char* data)
{
    unsigned int heads = 0;
    for (int i = 0; i < 4; i++) {
        entry e = primary(data, i);
        if (e.count()) {
            if ((e.start_sector_field() & 63) == 1 && (e.end_sector_field() & 63) == 63)
                heads = e.end_head() + 1;
            break;
        }
    }
    entry first = primary(data, 0);
    unsigned int sig = le16(data + 2);
    if (first.type() == EZD_PARTITION) {
        if (ide_translate_geometry(dev, XLATE_EZD, heads, " [EZD]"))
            return overlay::moved_one_sector;
    } else if (first.type() == DM6_PARTITION) {
        if (ide_translate_geometry(dev, XLATE_DM6_DDO, heads, " [DM6:DDO]"))
            return overlay::reread;
    } else if (sig <= 0x1AE && le16(data + sig) == 0x55AA && (data[sig + 2] & 1)) {
        ide_translate_geometry(dev, XLATE_GEOMETRY, heads, " [DM6:MBR]");
    } else if (first.type() == DM6_AUX1PARTITION || first.type() == DM6_AUX3PARTITION) {
        ide_translate_geometry(dev, XLATE_GEOMETRY, heads, " [DM6:AUX]");
    } else {
        ide_translate_geometry(dev, XLATE_PLAIN, heads, " [PTBL]");
    }
    return overlay::none;
}

// Partitions that the table puts past the end of the disk are cut to it.
void clip_unit(gendisk* hd, int first, int end)
{
    unsigned long disk = hd->part[first].nr_sects;
    char name[40];
    for (int i = first + 1; i < end; i++) {
        hd_struct* p = hd->part + i;
        // (the end is not summed: a start and a count near 2^32 wrap past it)
        if (!p->nr_sects || (p->start_sect <= disk && p->nr_sects <= disk - p->start_sect))
            continue;
        p->nr_sects = p->start_sect < disk ? disk - p->start_sect : 0;
        printk(KERN_WARNING "%s: partition past the end of the disk, cut to %lu sectors\n",
               disk_name(hd, i, name), p->nr_sects);
        if (!p->nr_sects)
            p->start_sect = 0;
    }
}

} // namespace

extern "C" {

int get_hardsect_size(kdev_t dev)
{
    int* table = hardsect_size[MAJOR(dev)];
    return table ? table[MINOR(dev)] : 512;
}

int get_ptable_blocksize(kdev_t dev)
{
    int* table = blksize_size[MAJOR(dev)];
    if (!table)
        return 1024;
    int size = table[MINOR(dev)];
    switch (size) {
    case 2048:
    case 4096:
    case 8192:
        return size;
    case 0:
    case 256:
    case 512:
    case 1024:
        return 1024;
    default:
        panic("Strange blocksize for partition table\n");
    }
}

char* disk_name(gendisk* hd, int minor, char* buf)
{
    const char* maj = hd->major_name;
    unsigned int unit = minor >> hd->minor_shift;
    int part = minor & ((1 << hd->minor_shift) - 1);
    static const int ide_majors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
    for (int i = 0; i < 10; i++) {
        if (hd->major == ide_majors[i]) {
            maj = "hd";
            unit += 2 * i;
            break;
        }
    }
    if (hd->major >= 65 && hd->major <= 71) {
        unit += (hd->major - 64) * 16;
        if (unit + 'a' > 'z') {
            unit -= 'z' + 1 - 'a';
            if (part)
                sprintf(buf, "sd%c%c%d", 'a' + unit / 26, 'a' + unit % 26, part);
            else
                sprintf(buf, "sd%c%c", 'a' + unit / 26, 'a' + unit % 26);
            return buf;
        }
    }
    if ((hd->major >= 72 && hd->major <= 79) || (hd->major >= 48 && hd->major <= 55)) {
        int ctlr = hd->major - (hd->major >= 72 ? 72 : 48);
        int disk = minor >> hd->minor_shift;
        if (part)
            sprintf(buf, "%s/c%dd%dp%d", maj, ctlr, disk, part);
        else
            sprintf(buf, "%s/c%dd%d", maj, ctlr, disk);
        return buf;
    }
    if (part)
        sprintf(buf, "%s%c%d", maj, 'a' + unit, part);
    else
        sprintf(buf, "%s%c", maj, 'a' + unit);
    return buf;
}

void add_gd_partition(gendisk* hd, int minor, unsigned long start, unsigned long count)
{
    char buf[40];
    hd->part[minor].start_sect = start;
    hd->part[minor].nr_sects = count;
    if (hd->major >= 72 && hd->major <= 79)
        printk(" p%d", minor & ((1 << hd->minor_shift) - 1));
    else
        printk(" %s", disk_name(hd, minor, buf));
}

int msdos_partition(gendisk* hd, kdev_t dev, unsigned long first_sector, int first_part_minor)
{
    current_minor = first_part_minor;
    int mask = (1 << hd->minor_shift) - 1;
    int ss = sectors_per_hardsect(dev);
    bool overlay_checked = false;

    buffer_head* bh;
    const unsigned char* data;
    for (;;) {
        bh = bread(dev, 0, get_ptable_blocksize(dev));
        if (!bh) {
            if (warn_no_part)
                printk(" unable to read partition table\n");
            return -1;
        }
        data = (const unsigned char*)bh->b_data;
        if (!signed_table(data)) {
            bforget(bh);
            return 0;
        }
        if (overlay_checked)
            break;
        overlay_checked = true;
        overlay o = check_overlay(dev, data);
        if (o == overlay::reread) {
            bforget(bh);
            continue;
        }
        if (o == overlay::moved_one_sector) {
            data += 512;
            if (!signed_table(data)) {
                bforget(bh);
                return 0;
            }
        }
        break;
    }

    current_minor += 4; // the minors after the primaries are the logical ones
    for (int i = 0; i < 4; i++) {
        int minor = first_part_minor + i;
        entry e = primary(data, i);
        if (!e.count())
            continue;
        add_gd_partition(hd, minor, first_sector + e.start() * ss, e.count() * ss);
        if (e.extended()) {
            printk(" <");
            // The link tables are read through this minor.
            if (hd->sizes)
                hd->sizes[minor] = (int)(hd->part[minor].nr_sects >> 1);
            extended_partition(hd, MKDEV(hd->major, minor));
            // A link table read through the next free minor is no partition.
            if (current_minor & mask)
                hd->part[current_minor] = {0, 0};
            printk(" >");
            if (hd->part[minor].nr_sects > 2)
                hd->part[minor].nr_sects = 2;
        }
    }
    if (le16(data + DM_TABLE) == 0xAA55) {
        for (int k = 4; k < 16; k++, current_minor++) {
            if ((current_minor & mask) == 0)
                break;
            entry e = {data + PART_TABLE - 16 * (k - 3)};
            if (e.start() && e.count())
                add_gd_partition(hd, current_minor, e.start(), e.count());
        }
    }
    printk("\n");
    bforget(bh);
    return 1;
}

void check_partition(gendisk* hd, kdev_t dev, int first_part_minor)
{
    char buf[40];
    if (first_check) {
        first_check = false;
        printk(KERN_INFO "Partition check:\n");
    }
    unsigned int unit_minor = first_part_minor - 1;
    unsigned long first_sector = hd->part[unit_minor].start_sect;
    if (first_sector == ~0UL) {
        hd->part[unit_minor].start_sect = 0;
        return;
    }
    printk(KERN_INFO " %s:", disk_name(hd, unit_minor, buf));
    for (int i = 0; check_part[i]; i++)
        if (check_part[i](hd, dev, first_sector, first_part_minor))
            return;
    printk(" unknown partition table\n");
}

void grok_partitions(gendisk* hd, int unit, unsigned int minors, long size)
{
    int first = unit << hd->minor_shift;
    int end = first + hd->max_p;
    if (!hd->sizes)
        blk_size[hd->major] = nullptr;
    hd->part[first].nr_sects = size;
    if (size == 0 || minors == 1)
        return;
    blk_size[hd->major] = nullptr; // no size limit while the tables are read
    check_partition(hd, MKDEV(hd->major, first), first + 1);
    clip_unit(hd, first, end);
    if (hd->sizes) {
        for (int i = first; i < end; i++)
            hd->sizes[i] = (int)(hd->part[i].nr_sects >> 1);
        blk_size[hd->major] = hd->sizes;
    }
}

void register_disk(gendisk* hd, kdev_t dev, unsigned int minors, block_device_operations* ops, long size)
{
    if (hd)
        grok_partitions(hd, MINOR(dev) >> hd->minor_shift, minors, size);
}

void devfs_register_partitions(gendisk* hd, unsigned int minor, int unregister) {}

int get_partition_list(char* page)
{
    char buf[40];
    int len = sprintf(page, "major minor  #blocks  name\n\n");
    for (gendisk* hd = gendisk_head; hd; hd = hd->next) {
        int minors = hd->nr_real << hd->minor_shift;
        for (int n = 0; n < minors && len < 4016; n++) {
            if (!hd->part[n].nr_sects)
                continue;
            int blocks = hd->sizes ? hd->sizes[n] : 0;
            len += sprintf(page + len, "%4d  %4d %10d %s\n", hd->major, n, blocks, disk_name(hd, n, buf));
        }
    }
    return len;
}

} // extern "C"
