// FAT directories: the entry walker, long names assembled from their
// slots, search, readdir and the two directory ioctls, room for new
// entries, a new directory's first cluster, emptiness, and the raw scans
// by short name or start cluster.
#include <abi/errno.h>
#include <asm/uaccess.h>
#include <tamro/buffer.h>
#include <tamro/kernel.h>
#include <tamro/msdos_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// One lock for all FAT mounts. It is not recursive: a caller that already holds it must pass
// locked to fat_parent_ino, or that call waits on itself.
semaphore creation_lock = SEMAPHORE_INIT(creation_lock, 1);

// The walker's fast step: the next entry of the same sector when there is one.
int fat_get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, int* ino)
{
    // The last entry of a sector fails this test and takes the slow path, which loads the next
    // sector. *bh must be null on the first call; *pos is left just past the entry returned, and
    // callers subtract one entry size to get its position.
    if (*bh && *de && (*de - reinterpret_cast<fat_dir_entry*>((*bh)->b_data)) < MSDOS_DPS - 1) {
        *pos += sizeof(fat_dir_entry);
        (*de)++;
        (*ino)++;
        return 0;
    }
    return fat__get_entry(dir, pos, bh, de, ino);
}

enum parse_result { PARSE_OK, PARSE_SKIP, PARSE_SHORT, PARSE_EOF, PARSE_NOMEM };

// A deleted slot, or a short entry that is a volume label or free: nothing
// a walk of names stops at.
bool unused_entry(const fat_dir_entry* de)
{
    if (de->name[0] == DELETED_FLAG)
        return true;
    // Long-name slots carry the volume bit in their attribute too, so they are excluded before it
    // is tested.
    return de->attr != ATTR_EXT && ((de->attr & ATTR_VOLUME) || IS_FREE(de->name));
}

// At a long-name slot: assembles the name of the record into unicode
// (allocated on first use) and leaves *de at the record's short entry.
// PARSE_OK with *nr_slots 0 when the name does not belong to that entry,
// PARSE_SHORT when *de is an ordinary entry to be taken without a long
// name, PARSE_SKIP when *de is to be passed over.
parse_result parse_long(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, int* ino,
                        wchar_t16** unicode, int* nr_slots)
{
    // Goes round again when a complete set of slots is followed by yet another slot instead of a
    // short entry: the first set is dropped and the new one parsed.
    for (;;) {
    restart:
        *nr_slots = 0;
        msdos_dir_slot* ds = reinterpret_cast<msdos_dir_slot*>(*de);
        int id = ds->id;
        // The first slot on disk holds the end of the name and the flag 0x40 plus the slot count:
        // id 0x43 announces three slots. A slot without the flag is a leftover from the middle of
        // a set.
        int slots = id & ~0x40;
        // slots comes from the disk and sets where the characters are written, so MAX_LONG_SLOTS
        // must keep slots * 13 + 1 units within the 4096 bytes allocated below.
        if (!(id & 0x40) || !slots || slots > MAX_LONG_SLOTS)
            return PARSE_SKIP;
        unsigned char alias_checksum = ds->alias_checksum;
        if (!*unicode) {
            *unicode = static_cast<wchar_t16*>(kmalloc(4096, ALLOC_KERNEL));
            if (!*unicode)
                return PARSE_NOMEM;
        }
        // Slots arrive last part first, and each holds 13 units. Of three slots, the first fills
        // units 26 to 38, the next 13 to 25, the last 0 to 12.
        for (int slot = slots - 1;; slot--) {
            wchar_t16* u = *unicode + slot * 13;
            const u8* parts[3] = {ds->name0_4, ds->name5_10, ds->name11_12};
            const int counts[3] = {5, 6, 2};
            for (int k = 0, j = 0; k < 3; k++)
                for (int c = 0; c < counts[k]; c++, j++)
                    u[j] = (wchar_t16)(parts[k][2 * c] | (parts[k][2 * c + 1] << 8));
            // A name that fills its last slot exactly has no terminator on disk, so one is put
            // right after it; the three-slot case writes unit 39.
            if (ds->id & 0x40)
                u[13] = 0;
            if (fat_get_entry(dir, pos, bh, de, ino) < 0)
                return PARSE_EOF;
            if (!slot)
                break;
            ds = reinterpret_cast<msdos_dir_slot*>(*de);
            // The set broke off at an ordinary entry. The caller must examine that entry afresh
            // instead of advancing, or the file would be missing from the walk.
            if (ds->attr != ATTR_EXT)
                return PARSE_SHORT;
            // A wrong number or checksum means another set has begun; the current slot is parsed
            // again as a first slot without moving on.
            if ((ds->id & ~0x40) != slot || ds->alias_checksum != alias_checksum)
                goto restart;
        }
        if ((*de)->name[0] == DELETED_FLAG)
            return PARSE_SKIP;
        if ((*de)->attr == ATTR_EXT)
            continue;
        if (IS_FREE((*de)->name) || ((*de)->attr & ATTR_VOLUME))
            return PARSE_SKIP;
        // The checksum ties the slots to their short entry. If it differs, for instance after a
        // system without long names reused the entry, *nr_slots stays 0 and the short name alone
        // counts.
        if (fat_checksum((*de)->name) == alias_checksum)
            *nr_slots = slots;
        return PARSE_OK;
    }
}

// "name.ext" without trailing spaces, each byte passed through lower();
// its length (0 for a name of spaces).
template <typename T, typename Lower>
static int short_name_to(const fat_dir_entry* de, T* out, bool hidden_dot, Lower lower)
{
    int len = 0;
    if (hidden_dot)
        out[len++] = '.';
    // base_end follows the last character that is not a space, so padding is cut while inner
    // spaces stay: "A B" keeps its space. The longest result is 1 + 8 + 1 + 3 units and a NUL, the
    // 14 that callers reserve for it.
    int base_end = len;
    for (int i = 0; i < 8 && de->name[i]; i++) {
        unsigned char c = de->name[i];
        // A name that really begins with 0xE5 is stored with 0x05, because 0xE5 in that place
        // marks a deleted entry.
        if (!i && c == 0x05)
            c = 0xE5;
        out[len++] = lower(c);
        if (c != ' ')
            base_end = len;
    }
    len = base_end;
    if (!len || (hidden_dot && len == 1))
        return 0;
    // The dot is provisional: with a blank extension ext_end stays on it and the terminator
    // overwrites it. README plus TXT gives "readme.txt", length 10; README alone gives "readme".
    int dot = len;
    out[len++] = '.';
    int ext_end = dot;
    for (int i = 0; i < 3 && de->ext[i]; i++) {
        unsigned char c = de->ext[i];
        out[len++] = lower(c);
        if (c != ' ')
            ext_end = len;
    }
    out[ext_end] = 0;
    return ext_end;
}

// The short name as UTF-16, lowered through the disk table.
int short_to_uni(nls_table* nls, const fat_dir_entry* de, wchar_t16* out, bool hidden_dot)
{
    // Lowering happens in the disk's character set, before the conversion, because nls_tolower
    // works on single bytes.
    return short_name_to(de, out, hidden_dot,
                         [nls](unsigned char c) { return nls_char2uni(nls, nls_tolower(nls, c)); });
}

// The short name as bytes with A-Z lowered (mounts without VFAT).
int short_to_bytes(const fat_dir_entry* de, char* out, bool hidden_dot)
{
    return short_name_to(de, out, hidden_dot, [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? (char)(c + 32) : (char)c;
    });
}

// Tells equal (0) from different (1) and gives no order. Both strings must have len bytes, so
// callers compare the lengths first.
int fat_nls_strnicmp(nls_table* t, const unsigned char* s1, const unsigned char* s2, int len)
{
    while (len--)
        if (nls_tolower(t, *s1++) != nls_tolower(t, *s2++))
            return 1;
    return 0;
}

enum scan_mode { SCAN_NAME, SCAN_COUNT, SCAN_CLUSTER, SCAN_FREE };

// The question and the answer of a raw scan. ino and res_bh may be null when not wanted, but a
// caller that sets res_bh must set res_de as well and then owns the buffer.
struct raw_scan_state {
    scan_mode mode;
    const char* name;
    u32 cluster; // SCAN_CLUSTER
    int count;   // SCAN_COUNT
    int* ino;
    buffer_head** res_bh;
    fat_dir_entry** res_de;
};

// -ENOENT: no match in the sector; else the match's start cluster.
int fat_raw_scan_sector(super_block* sb, int sector, raw_scan_state* s)
{
    buffer_head* bh = fat_bread(sb, sector);
    if (!bh)
        return -EIO;
    fat_dir_entry* data = reinterpret_cast<fat_dir_entry*>(bh->b_data);
    for (int entry = 0; entry < MSDOS_DPS; entry++) {
        fat_dir_entry* de = &data[entry];
        bool done = false;
        switch (s->mode) {
        case SCAN_NAME:
            // The volume bit rules out labels and long-name slots whose raw bytes happen to match.
            done = !memcmp(de->name, s->name, MSDOS_NAME) && !(de->attr & ATTR_VOLUME);
            break;
        case SCAN_COUNT:
            // Never ends the scan, so the whole directory is counted, its "." and ".." included.
            if (!IS_FREE(de->name) && (de->attr & ATTR_DIR) && de->attr != ATTR_EXT)
                s->count++;
            break;
        case SCAN_CLUSTER:
            done = !IS_FREE(de->name) && fat_entry_start(sb, de) == s->cluster;
            break;
        case SCAN_FREE:
            done = IS_FREE(de->name);
            break;
        }
        if (done) {
            // The same numbering as in fat__get_entry: sector times entries per sector plus index,
            // so both ways of finding an entry give one number.
            if (s->ino)
                *s->ino = sector * MSDOS_DPS + entry;
            // Read before the buffer is released, since de points into it.
            int start = (int)fat_entry_start(sb, de);
            if (s->res_bh) {
                *s->res_bh = bh;
                *s->res_de = de;
            } else
                fat_brelse(sb, bh);
            return start;
        }
    }
    fat_brelse(sb, bh);
    return -ENOENT;
}

// Scans the fixed root (start 0) or at most limit clusters of a chain
// (0: as many as the volume has).
int fat_raw_scan(super_block* sb, u32 start, raw_scan_state* s, u32 limit = 0)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (!start && sbi->fat_bits == 32)
        start = sbi->root_cluster; // ".." of a directory in the root names 0
    if (!start) {
        for (int count = 0; count < sbi->dir_entries / MSDOS_DPS; count++) {
            int res = fat_raw_scan_sector(sb, (int)sbi->dir_start + count, s);
            // Anything but -ENOENT ends the scan: a match, even one with start cluster 0, or a
            // sector that cannot be read.
            if (res != -ENOENT)
                return res;
        }
        return -ENOENT;
    }
    u32 cl = start;
    // The cap by fat_max_chain makes the walk end even if the chain loops back on itself.
    if (!limit || limit > fat_max_chain(sb))
        limit = fat_max_chain(sb);
    for (u32 steps = 0; steps < limit; steps++) {
        // Checked before each use, because cl comes from a directory entry or from the FAT and is
        // turned into a sector number next.
        if (!fat_cluster_valid(sb, cl))
            return -ENOENT;
        u32 sector = fat_cluster_sector(sbi->data_start, sbi->cluster_size, cl);
        for (u32 i = 0; i < sbi->cluster_size; i++) {
            int res = fat_raw_scan_sector(sb, (int)(sector + i), s);
            if (res != -ENOENT)
                return res;
        }
        int next = fat_cvf_access(sb, (int)cl, -1);
        // A link of 0 marks a free cluster, which has no place inside a chain.
        if (!next) {
            fat_fs_panic(sb, "FAT error");
            return -ENOENT;
        }
        if (next == FAT_ENT_EOF)
            return -ENOENT;
        cl = (u32)next;
    }
    return -ENOENT;
}

// The clusters of a directory as its size counts them.
u32 dir_clusters(inode* dir)
{
    u32 n = (u32)(dir->i_size >> MSDOS_SB(dir->i_sb)->cluster_bits);
    // At least 1, because fat_raw_scan reads a limit of 0 as no limit. With 4096-byte clusters a
    // size of 12288 gives 3.
    return n ? n : 1;
}

// ---- readdir ----

struct ioctl_cookie {
    char* user; // two records of 268 bytes
    bool filled;
    bool fault; // a record could not be written: the caller gets -EFAULT
};

constexpr unsigned int DIRENT_SIZE = 268, DIRENT_NAME = 256;

// Writes one user record: number at 0, offset at 4, length at 8, name at 10. The length leaves out
// the NUL. Any failed copy gives -EFAULT.
int put_record(char* rec, u32 ino, u32 off, const char* name, int len)
{
    if (len > (int)DIRENT_NAME - 1)
        len = (int)DIRENT_NAME - 1; // the field holds 255 bytes and the NUL
    unsigned short l = (unsigned short)len;
    char nul = 0;
    if (copy_to_user(rec, &ino, 4) || copy_to_user(rec + 4, &off, 4) || copy_to_user(rec + 8, &l, 2) ||
        copy_to_user(rec + 10, name, (unsigned long)len) || copy_to_user(rec + 10 + len, &nul, 1))
        return -EFAULT;
    return 0;
}

int fat_ioctl_filldir(void* cookie, const char* name, int name_len, loff_t offset, u32 ino)
{
    ioctl_cookie* c = static_cast<ioctl_cookie*>(cookie);
    // Each ioctl call delivers one entry. Refusing the second makes fat_readdirx stop with f_pos
    // just past the first, where the next call resumes.
    if (c->filled)
        return -1;
    int len = name_len;
    if (!(name[0] == '.' && (name_len == 1 || (name_len == 2 && name[1] == '.'))))
        len = (int)strnlen(name, (unsigned long)name_len);
    c->filled = true;
    int err;
    // In this mode name_len is the sum of both lengths without the NUL between them. "My file.txt"
    // and "myfile~1.txt" arrive as 23; strnlen stops at 11, which leaves 12 for the short name.
    if (len != name_len) {
        // long name, NUL, short name
        const char* shortname = name + len + 1;
        err = put_record(c->user + DIRENT_SIZE, ino, (u32)offset, name, len) ||
              put_record(c->user, 0, 0, shortname, name_len - len);
    } else {
        // Without a long name the second record is blanked, so that no stale name from an earlier
        // call remains there.
        err = put_record(c->user + DIRENT_SIZE, 0, 0, "", 0) || put_record(c->user, 0, 0, name, len);
    }
    if (err) {
        // fat_readdirx returns 0 when its callback refuses, so the fault has to travel in the
        // cookie.
        c->fault = true;
        return -1;
    }
    return 0;
}

// Walks from file->f_pos and hands each name to fill. f_pos moves only after fill has accepted an
// entry or at the end of the directory, so a refused entry is offered again next time.
int fat_readdirx(inode* dir, filp* file, void* cookie, filldir_t fill, int shortnames, int both)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    bool isvfat = sbi->options.isvfat;
    nls_table* nls_io = sbi->nls_io;
    nls_table* nls_disk = sbi->nls_disk;
    loff_t cpos = file->f_pos;
    if (dir->i_ino == MSDOS_ROOT_INO) {
        // The root has no "." and ".." on disk. Positions 0 and 1 stand for them, and the length
        // cpos + 1 cuts ".." to "." for the first. Position 2 then means disk offset 0.
        while (cpos < 2) {
            if (fill(cookie, "..", (int)cpos + 1, cpos, MSDOS_ROOT_INO))
                return 0;
            cpos++;
            file->f_pos++;
        }
        if (cpos == 2)
            cpos = 0;
    }
    // Only the root may hold a position that is not a multiple of the entry size, and that case
    // was mapped above.
    if (cpos & (sizeof(fat_dir_entry) - 1))
        return -ENOENT;
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    wchar_t16* unicode = nullptr;
    int ino;
    wchar_t16 bufuname[14];
    char bufname[56], longname[275];
    bool at_end = false;
    for (;;) {
        if (fat_get_entry(dir, &cpos, &bh, &de, &ino) == -1) {
            at_end = true;
            break;
        }
    got_entry:
        // cpos is already past the entry. Its start is kept so that a failed allocation can set
        // f_pos back to the first slot and a later call can retry the whole name.
        loff_t rec_start = cpos - (loff_t)sizeof(fat_dir_entry);
        int long_slots = 0;
        if (unused_entry(de))
            continue;
        if (de->attr == ATTR_EXT) {
            // Without VFAT the slots are passed over and the short entry behind them is listed by
            // itself.
            if (!isvfat)
                continue;
            parse_result r = parse_long(dir, &cpos, &bh, &de, &ino, &unicode, &long_slots);
            if (r == PARSE_NOMEM) {
                file->f_pos = rec_start;
                fat_brelse(sb, bh);
                return -ENOMEM;
            }
            if (r == PARSE_EOF) {
                at_end = true;
                break;
            }
            if (r == PARSE_SKIP)
                continue;
            if (r == PARSE_SHORT)
                goto got_entry;
        }
        // With dotsOK, hidden files are shown with a leading dot.
        bool dot = sbi->options.dotsOK && (de->attr & ATTR_HIDDEN);
        int uni_len = short_to_uni(nls_disk, de, bufuname, dot);
        int name_len = short_to_bytes(de, bufname, dot);
        if (!uni_len || !name_len)
            continue;
        // A long name is reported at its first slot: with two slots and cpos 96 that is 96 - 3 *
        // 32 = 0.
        loff_t report = long_slots ? cpos - (loff_t)sizeof(fat_dir_entry) * (long_slots + 1)
                                   : cpos - (loff_t)sizeof(fat_dir_entry);
        if (dir->i_ino == MSDOS_ROOT_INO && report == 0)
            report = 2; // the root's first entry follows its "." and ".." at 0 and 1
        u32 inum;
        if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME))
            inum = (u32)dir->i_ino;
        else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME))
            inum = (u32)file->f_dentry->d_parent->d_inode->i_ino;
        else {
            // The entry's place on disk is looked up, so a file that has an inode is listed with
            // that inode's number. The reference must be given back with iput; without an inode,
            // iunique supplies a number.
            inode* tmp = fat_iget(sb, ino);
            if (tmp) {
                inum = (u32)tmp->i_ino;
                iput(tmp);
            } else
                inum = (u32)iunique(sb, MSDOS_ROOT_INO);
        }
        if (isvfat) {
            bufuname[uni_len] = 0;
            name_len = fat_uni_to_charset(&sbi->options, nls_io, bufuname, reinterpret_cast<unsigned char*>(bufname),
                                          (int)sizeof bufname);
        }
        int refused;
        if (!long_slots || shortnames) {
            // The NUL stops strnlen in fat_ioctl_filldir, which takes a shorter length as the sign
            // of a long name.
            if (both)
                bufname[name_len] = 0;
            refused = fill(cookie, bufname, name_len, report, inum);
        } else {
            int long_len = fat_uni_to_charset(&sbi->options, nls_io, unicode,
                                              reinterpret_cast<unsigned char*>(longname), 257);
            if (both) {
                memcpy(longname + long_len + 1, bufname, (unsigned long)name_len);
                long_len += name_len;
            }
            refused = fill(cookie, longname, long_len, report, inum);
        }
        // Leaves before f_pos is updated, so this entry comes first in the next call.
        if (refused)
            break;
        file->f_pos = cpos;
    }
    if (at_end)
        file->f_pos = cpos;
    fat_brelse(sb, bh);
    kfree(unicode);
    return 0;
}

} // namespace

extern "C" {

// The slow step: releases the current sector, maps *pos to a disk sector and loads it. On -1 *bh
// is null, so nothing is left to release, and *pos has not moved.
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, int* ino)
{
    super_block* sb = dir->i_sb;
    for (;;) {
        fat_brelse(sb, *bh);
        *bh = nullptr;
        loff_t offset = *pos;
        // The sector index is passed to fat_bmap as an int, and the bound keeps the offset in that
        // range.
        if (offset >= 0x7FFFFFFFLL)
            return -1;
        int sector = fat_bmap(dir, (int)(offset >> SECTOR_BITS));
        // No sector mapped at this offset is how a walk normally ends.
        if (sector <= 0)
            return -1;
        *pos += sizeof(fat_dir_entry);
        *bh = fat_bread(sb, sector);
        if (!*bh) {
            printk("Directory sread (sector 0x%x) failed\n", sector);
            // *pos has already moved on one entry, so an unreadable sector is passed over step by
            // step instead of being tried at the same offset for ever.
            continue;
        }
        *de = reinterpret_cast<fat_dir_entry*>((*bh)->b_data + (offset & (SECTOR_SIZE - 1)));
        *ino = (sector << MSDOS_DPS_BITS) + (int)((offset & (SECTOR_SIZE - 1)) >> MSDOS_DIR_BITS);
        return 0;
    }
}

// Converts a NUL-terminated name into at most size - 1 bytes plus a NUL and returns the length
// without it. A name that is too long is cut, not refused.
int fat_uni_to_charset(const fat_options* opts, nls_table* nls, const wchar_t16* uni, unsigned char* out, int size)
{
    if (opts->utf8) {
        int n = utf8_wcstombs(out, uni, size - 1);
        out[n] = 0;
        return n;
    }
    static const char hex[] = "0123456789abcdef";
    int limit = size - 1 < 256 ? size - 1 : 256;
    int len = 0;
    for (; *uni; uni++) {
        unsigned char c = nls_uni2char(nls, *uni);
        // A result of 0 means the character set has no such character; it is then written as an
        // escape or as a question mark.
        if (c) {
            if (len + 1 > limit)
                break;
            out[len++] = c;
        } else if (opts->unicode_xlate) {
            // The escape is written whole or not at all: 0x20AC becomes the five bytes ":20ac".
            if (len + 5 > limit)
                break;
            out[len++] = ':';
            for (int shift = 12; shift >= 0; shift -= 4)
                out[len++] = (unsigned char)hex[(*uni >> shift) & 15];
        } else {
            if (len + 1 > limit)
                break;
            out[len++] = '?';
        }
    }
    out[len] = 0;
    return len;
}

// Returns the number of entries the match occupies, 0 if there is none, or -ENOMEM. *spos is the
// short entry and *lpos the first slot; both are set only on a match and are equal when there is
// no long name.
int fat_search_long(inode* dir, const char* name, int name_len, int anycase, loff_t* spos, loff_t* lpos)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    wchar_t16* unicode = nullptr;
    wchar_t16 bufuname[14];
    unsigned char work[264];
    loff_t cpos = 0;
    int ino, res = 0;
    while (fat_get_entry(dir, &cpos, &bh, &de, &ino) != -1) {
    got_entry:
        int long_slots = 0;
        if (unused_entry(de))
            continue;
        if (de->attr == ATTR_EXT) {
            parse_result r = parse_long(dir, &cpos, &bh, &de, &ino, &unicode, &long_slots);
            if (r == PARSE_NOMEM) {
                res = -ENOMEM;
                goto out;
            }
            if (r == PARSE_EOF)
                break;
            if (r == PARSE_SKIP)
                continue;
            if (r == PARSE_SHORT)
                goto got_entry;
        }
        // The short name goes from the disk's character set through Unicode to the one the caller
        // uses, so that name can be compared with it byte by byte.
        int uni_len = short_to_uni(sbi->nls_disk, de, bufuname, false);
        if (!uni_len)
            continue;
        bufuname[uni_len] = 0;
        int xlen = fat_uni_to_charset(&sbi->options, sbi->nls_io, bufuname, work, (int)sizeof work);
        const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
        bool found = xlen == name_len &&
                     (anycase ? !fat_nls_strnicmp(sbi->nls_io, work, n, xlen) : !memcmp(work, n, (unsigned long)xlen));
        // A file answers to either name; the long one is tried only if the short one did not
        // match.
        if (!found && long_slots) {
            xlen = fat_uni_to_charset(&sbi->options, sbi->nls_io, unicode, work, (int)sizeof work);
            found = xlen == name_len && (anycase ? !fat_nls_strnicmp(sbi->nls_io, work, n, xlen)
                                                 : !memcmp(work, n, (unsigned long)xlen));
        }
        if (found) {
            // With two slots and the short entry at 64, cpos is 96: res is 3, *spos 64 and *lpos
            // 0.
            res = long_slots + 1;
            *spos = cpos - (loff_t)sizeof(fat_dir_entry);
            *lpos = cpos - res * (loff_t)sizeof(fat_dir_entry);
            goto out;
        }
    }
out:
    kfree(unicode);
    fat_brelse(sb, bh);
    return res;
}

int fat_readdir(filp* file, void* cookie, filldir_t fill)
{
    inode* dir = file->f_dentry->d_inode;
    return fat_readdirx(dir, file, cookie, fill, 0, 0);
}

int fat_dir_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    if (cmd != VFAT_IOCTL_READDIR_BOTH && cmd != VFAT_IOCTL_READDIR_SHORT) {
        cvf_format* f = MSDOS_SB(ino->i_sb)->cvf_format;
        return f->cvf_dir_ioctl ? f->cvf_dir_ioctl(ino, file, cmd, arg) : -EINVAL;
    }
    char* user = reinterpret_cast<char*>(arg);
    if (!access_ok(user, 2 * DIRENT_SIZE))
        return -EFAULT;
    unsigned short zero = 0;
    // A zero length in the first record means the end: if the walk finds no further entry, the
    // callback never runs and this value stays.
    if (copy_to_user(user + 8, &zero, 2))
        return -EFAULT;
    ioctl_cookie c = {user, false, false};
    int r = fat_readdirx(ino, file, &c, fat_ioctl_filldir, cmd == VFAT_IOCTL_READDIR_SHORT, 1);
    return c.fault ? -EFAULT : r;
}

// Finds slots free entries in a row and returns the offset of the first, while *bh, *de and *ino
// describe the last. The caller must release *bh. On -ENOSPC the walker has already released it.
int fat_add_entries(inode* dir, int slots, buffer_head** bh, fat_dir_entry** de, int* ino)
{
    super_block* sb = dir->i_sb;
    loff_t offset = 0, curr = 0;
    int row = 0;
    *bh = nullptr;
    *de = nullptr;
    for (;;) {
        while (fat_get_entry(dir, &curr, bh, de, ino) > -1) {
            if (IS_FREE((*de)->name)) {
                if (++row == slots)
                    return (int)offset;
            } else {
                row = 0;
                // The run can start no earlier than just past this used entry. With used entries
                // at 0 and 32 and slots 3, the result is 64 and *de lies at 128.
                offset = curr;
            }
        }
        // The root of FAT12 and FAT16 has a fixed area and cannot grow.
        if (dir->i_ino == MSDOS_ROOT_INO && MSDOS_SB(sb)->fat_bits != 32)
            return -ENOSPC;
        // grow by as many clusters as the run needs
        buffer_head* new_bh = fat_extend_dir(dir);
        if (!new_bh)
            return -ENOSPC;
        // curr and row are kept, so free entries at the end of the old cluster join those of the
        // new one in a single run.
        fat_brelse(sb, new_bh);
    }
}

int fat_new_dir(inode* dir, inode* parent, int is_vfat)
{
    super_block* sb = dir->i_sb;
    // Must come first: it gives the directory its first cluster, which is stored in the "." entry
    // below.
    buffer_head* bh = fat_extend_dir(dir);
    if (!bh)
        return -ENOSPC;
    fat_dir_entry* de = reinterpret_cast<fat_dir_entry*>(bh->b_data);
    memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
    memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
    de[0].attr = de[1].attr = ATTR_DIR;
    fat_date_unix2dos_now(dir->i_mtime, &de[0].time, &de[0].date);
    if (is_vfat) {
        de[0].ctime = de[0].time;
        de[0].adate = de[0].cdate = de[0].date;
    }
    de[1].time = de[0].time;
    de[1].date = de[0].date;
    de[1].ctime = de[0].ctime;
    de[1].cdate = de[0].cdate;
    de[1].adate = de[0].adate;
    // A parent that is the root is recorded as 0, also on FAT32; fat_raw_scan and fat_parent_ino
    // rely on this.
    u32 self = MSDOS_I(dir)->i_logstart, up = parent->i_ino == MSDOS_ROOT_INO ? 0 : MSDOS_I(parent)->i_logstart;
    de[0].start = (u16)self;
    // The cluster number is split over two fields: 0x00012345 is stored as start 0x2345 and
    // starthi 0x0001.
    de[0].starthi = (u16)(self >> 16);
    de[1].start = (u16)up;
    de[1].starthi = (u16)(up >> 16);
    de[0].size = de[1].size = 0;
    fat_mark_buffer_dirty(sb, bh, 1);
    fat_brelse(sb, bh);
    dir->i_atime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(dir);
    return 0;
}

// Returns 0 or -ENOTEMPTY. Slots of a long name do not count, so leftovers without a short entry
// cannot keep a directory from being removed.
int fat_dir_empty(inode* dir)
{
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    loff_t pos = 0;
    int ino, result = 0;
    while (fat_get_entry(dir, &pos, &bh, &de, &ino) > -1) {
        if (de->attr == ATTR_EXT)
            continue;
        if (!IS_FREE(de->name) && memcmp(de->name, MSDOS_DOT, MSDOS_NAME) &&
            memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    fat_brelse(dir->i_sb, bh);
    return result;
}

// name is the raw 11-byte form, padded with spaces. The start cluster that fat_raw_scan returns is
// reduced to 0 for success; the caller then owns *res_bh. On an error neither result is set.
int fat_scan(inode* dir, const char* name, buffer_head** res_bh, fat_dir_entry** res_de, int* ino)
{
    raw_scan_state s = {SCAN_NAME, name, 0, 0, ino, res_bh, res_de};
    int res = fat_raw_scan(dir->i_sb, MSDOS_I(dir)->i_start, &s, dir_clusters(dir));
    return res < 0 ? res : 0;
}

int fat_subdirs(inode* dir)
{
    super_block* sb = dir->i_sb;
    raw_scan_state s = {SCAN_COUNT, nullptr, 0, 0, nullptr, nullptr, nullptr};
    if (dir->i_ino == MSDOS_ROOT_INO && MSDOS_SB(sb)->fat_bits != 32)
        (void)fat_raw_scan(sb, 0, &s);
    else if (!MSDOS_I(dir)->i_start)
        return 0;
    else
        (void)fat_raw_scan(sb, MSDOS_I(dir)->i_start, &s, dir_clusters(dir));
    return s.count;
}

void fat_lock_creation(void)
{
    down(&creation_lock);
}

void fat_unlock_creation(void)
{
    up(&creation_lock);
}

// Finds the inode number of dir's parent from the disk alone. The ".." of dir gives the parent's
// start cluster, the ".." of the parent gives the grandparent's, and the parent's entry is then
// searched there by start cluster. Errors come back as negative values.
int fat_parent_ino(inode* dir, int locked)
{
    if (!S_ISDIR(dir->i_mode)) {
        printk("Non-directory fed to m_p_i\n");
        return -ENOTDIR;
    }
    if (dir->i_ino == MSDOS_ROOT_INO)
        return MSDOS_ROOT_INO;
    super_block* sb = dir->i_sb;
    // The lock covers all three scans, so that the tree does not change between them.
    if (!locked)
        fat_lock_creation();
    int result;
    raw_scan_state s = {SCAN_NAME, MSDOS_DOTDOT, 0, 0, nullptr, nullptr, nullptr};
    int curr = fat_raw_scan(sb, MSDOS_I(dir)->i_start, &s);
    // Start cluster 0 in ".." means the parent is the root, which has no entry of its own to
    // search for.
    if (curr <= 0)
        result = curr ? curr : MSDOS_ROOT_INO;
    else {
        int prev = fat_raw_scan(sb, (u32)curr, &s);
        if (prev < 0)
            result = prev;
        else {
            int ino = 0;
            raw_scan_state by = {SCAN_CLUSTER, nullptr, (u32)curr, 0, &ino, nullptr, nullptr};
            // For /a/b, curr is the cluster of a and prev is 0, so the root is scanned for the
            // entry that starts at curr.
            int r = fat_raw_scan(sb, (u32)prev, &by);
            result = r < 0 ? r : ino;
        }
    }
    if (!locked)
        fat_unlock_creation();
    return result;
}

// readdir and the two ioctls both end in fat_readdirx and share the file's f_pos, so a program
// that mixes them continues one walk.
file_operations fat_dir_operations = {
    .llseek = nullptr,
    .read = generic_read_dir,
    .write = nullptr,
    .readdir = fat_readdir,
    .poll = nullptr,
    .ioctl = fat_dir_ioctl,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = file_fsync,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = nullptr,
    .writev = nullptr,
};

} // extern "C"
