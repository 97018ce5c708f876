// VFAT: the "vfat" file-system type over the FAT core, with long names
// stored in slots before an 8.3 alias, case rules from the mount's
// character sets, and the name operations.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/filesystems.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/msdos_fs.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Turns names into directory slots and back for VFAT mounts. Lookup, removal and rename locate an
// entry through vfat_find; create, mkdir and a rename to a free name build slots in memory and
// write them through vfat_add_entry. A vfat_entry_info carries the place of the long slots and the
// short entry from step to step. Changes to a directory raise its i_version, and a negative dentry
// holds only while its d_time equals that number. The mount options decide which dentry table
// compares names.
int vfat_hash(dentry* parent, qstr* q)
{
    unsigned int len = vfat_strip_len(q->name, q->len);
    q->hash = full_name_hash(q->name, len);
    return 0;
}

// Hashes the lower-cased name without its trailing dots. It has to ignore just what vfat_cmpi
// ignores, or two spellings of one name would get different hashes and never be compared.
int vfat_hashi(dentry* parent, qstr* q)
{
    nls_table* t = MSDOS_SB(parent->d_inode->i_sb)->nls_io;
    unsigned int len = vfat_strip_len(q->name, q->len);
    unsigned int hash = 0;
    for (unsigned int i = 0; i < len; i++)
        hash = partial_name_hash(nls_tolower(t, q->name[i]), hash);
    q->hash = hash;
    return 0;
}

int vfat_cmpi(dentry* parent, qstr* a, qstr* b)
{
    nls_table* t = MSDOS_SB(parent->d_inode->i_sb)->nls_io;
    unsigned int alen = vfat_strip_len(a->name, a->len), blen = vfat_strip_len(b->name, b->len);
    if (alen != blen)
        return 1;
    for (unsigned int i = 0; i < alen; i++)
        if (nls_tolower(t, a->name[i]) != nls_tolower(t, b->name[i]))
            return 1;
    return 0;
}

int vfat_cmp(dentry* parent, qstr* a, qstr* b)
{
    unsigned int alen = vfat_strip_len(a->name, a->len), blen = vfat_strip_len(b->name, b->len);
    return alen != blen || memcmp(a->name, b->name, alen) ? 1 : 0;
}

// A negative entry stays valid while its directory is unchanged.
int vfat_revalidate(dentry* d, int flags)
{
    if (d->d_time == d->d_parent->d_inode->i_version)
        return 1;
    return 0;
}

// Indexed by table_of, plus 1 for a negative dentry: 0 and 1 ignore case, 2 and 3 compare exactly.
// The odd ones revalidate, since a name found missing may have been created later.
dentry_operations vfat_dentry_ops[4] = {
    {nullptr, vfat_hashi, vfat_cmpi, nullptr, nullptr, nullptr},
    {vfat_revalidate, vfat_hashi, vfat_cmpi, nullptr, nullptr, nullptr},
    {nullptr, vfat_hash, vfat_cmp, nullptr, nullptr, nullptr},
    {vfat_revalidate, vfat_hash, vfat_cmp, nullptr, nullptr, nullptr},
};

// 1 for no value, "1", "yes", "true"; 0 for "0", "no", "false"; -1 otherwise.
int vfat_getbool(const char* s)
{
    if (!s || !strcmp(s, "1") || !strcmp(s, "yes") || !strcmp(s, "true"))
        return 1;
    if (!strcmp(s, "0") || !strcmp(s, "no") || !strcmp(s, "false"))
        return 0;
    return -1;
}

// Returns 1 for usable options and 0 to refuse them. It writes only its four fields and lets
// unknown words pass, so one string can also carry options for the FAT core.
int vfat_parse_options(const char* options, fat_options* opts)
{
    opts->unicode_xlate = opts->posixfs = opts->utf8 = 0;
    opts->numtail = 1;
    if (!options)
        return 1;
    char word[256];
    for (const char* p = options; *p;) {
        char* value;
        if (!fat_next_option(&p, word, sizeof word, &value))
            return 0;
        int b;
        if (!strcmp(word, "utf8")) {
            if ((b = vfat_getbool(value)) < 0)
                return 0;
            opts->utf8 = b;
        } else if (!strcmp(word, "uni_xlate")) {
            if ((b = vfat_getbool(value)) < 0)
                return 0;
            opts->unicode_xlate = b;
        } else if (!strcmp(word, "posix")) {
            if ((b = vfat_getbool(value)) < 0)
                return 0;
            opts->posixfs = b;
        } else if (!strcmp(word, "nonumtail")) {
            if ((b = vfat_getbool(value)) < 0)
                return 0;
            opts->numtail = !b;
        }
    }
    if (opts->unicode_xlate)
        opts->utf8 = 0;
    return 1;
}

// Answers 0 when the alias is taken and -ENOENT when it is free, so callers read nonzero as free,
// the reverse of what the name suggests.
int vfat_alias_in_use(void* cookie, const char* alias)
{
    inode* dir = static_cast<inode*>(cookie);
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int ino;
    int res = fat_scan(dir, alias, &bh, &de, &ino);
    fat_brelse(dir->i_sb, bh);
    return res < 0 ? -ENOENT : 0;
}

// The slots and the short entry of a new name into ds; *slots their count.
int vfat_fill_slots(inode* dir, msdos_dir_slot* ds, const char* name, int len, int* slots)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    fat_options* opts = &sbi->options;
    if (len && name[len - 1] == '.')
        len--;
    wchar_t16* uname = static_cast<wchar_t16*>(kmalloc(4096, ALLOC_KERNEL));
    if (!uname)
        return -ENOMEM;
    int ulen, usize;
    int res = vfat_name_to_unicode(name, len, uname, &ulen, &usize, opts->unicode_xlate, opts->utf8, sbi->nls_io);
    char msdos_name[MSDOS_NAME];
    if (res)
        goto out;
    *slots = 1;
    // A name already in lower-case 8.3 form needs no long slots: "readme.txt" becomes the single
    // entry "README  TXT". "Readme.txt" fails the first test and goes on to get an alias plus
    // slots.
    if (!vfat_valid_shortname(sbi->nls_disk, uname, ulen) &&
        !vfat_format_shortname(sbi->nls_disk, uname, ulen, msdos_name)) {
        memcpy(reinterpret_cast<fat_dir_entry*>(ds)->name, msdos_name, MSDOS_NAME);
        goto out;
    }
    res = vfat_create_shortname(sbi->nls_disk, uname, ulen, msdos_name, opts->numtail, jiffies, vfat_alias_in_use, dir);
    if (res)
        goto out;
    {
        // Each slot carries the checksum of the alias, which ties the long name to the short entry
        // behind it.
        unsigned char cksum = fat_checksum(reinterpret_cast<unsigned char*>(msdos_name));
        // usize is a multiple of 13, the characters one slot holds. Slots go out in reverse: 15
        // characters give usize 26 and n = 2, so ds[0] has id 2 with characters 13 to 25, ds[1]
        // has id 1 with 0 to 12, and the short entry follows in ds[2].
        int n = usize / 13;
        for (int i = 0; i < n; i++) {
            msdos_dir_slot* s = &ds[i];
            int slot = n - i;
            memset(s, 0, sizeof *s);
            s->id = (u8)slot;
            s->attr = ATTR_EXT;
            s->alias_checksum = cksum;
            const wchar_t16* u = uname + (slot - 1) * 13;
            // A slot keeps its 13 characters in three separate runs, low byte first; j counts on
            // across them.
            u8* parts[3] = {s->name0_4, s->name5_10, s->name11_12};
            const int counts[3] = {5, 6, 2};
            for (int k = 0, j = 0; k < 3; k++)
                for (int c = 0; c < counts[k]; c++, j++) {
                    parts[k][2 * c] = (u8)u[j];
                    parts[k][2 * c + 1] = (u8)(u[j] >> 8);
                }
        }
        // The slot that comes first in the directory holds the end of the name and gets an extra
        // bit: id 2 becomes 0x42.
        ds[0].id |= 0x40;
        memset(&ds[n], 0, sizeof(msdos_dir_slot));
        memcpy(reinterpret_cast<fat_dir_entry*>(&ds[n])->name, msdos_name, MSDOS_NAME);
        *slots = n + 1;
    }
out:
    kfree(uname);
    return res;
}

int vfat_make_slots(inode* dir, const char* name, int len, msdos_dir_slot* ds, int* slots)
{
    *slots = 1;
    int res = vfat_valid_longname(name, len, MSDOS_SB(dir->i_sb)->options.unicode_xlate);
    if (res < 0)
        return res;
    return vfat_fill_slots(dir, ds, name, len, slots);
}

// On success *last_bh holds the buffer that *last_de points into, for the caller to release. A
// positive search result counts the long slots plus the short entry, so 3 gives long_slots = 2; 0
// means not found and becomes -ENOENT.
int vfat_find(inode* dir, qstr* q, vfat_entry_info* sinfo, buffer_head** last_bh, fat_dir_entry** last_de)
{
    super_block* sb = dir->i_sb;
    loff_t offset, spos;
    int len = (int)vfat_strip_len(q->name, q->len);
    int res = fat_search_long(dir, reinterpret_cast<const char*>(q->name), len,
                              MSDOS_SB(sb)->options.name_check != 's', &spos, &offset);
    if (res <= 0)
        return res ? res : -ENOENT;
    sinfo->long_slots = res - 1;
    sinfo->longname_offset = offset;
    loff_t pos = spos;
    *last_bh = nullptr;
    if (fat__get_entry(dir, &pos, last_bh, last_de, &sinfo->ino) < 0)
        return -EIO;
    return 0;
}

// On success *bh and *de are left on the new short entry. The directory's i_version is not raised
// here; that is up to the callers.
int vfat_add_entry(inode* dir, qstr* q, int is_dir, vfat_entry_info* sinfo, buffer_head** bh,
                   fat_dir_entry** de)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int len = (int)vfat_strip_len(q->name, q->len);
    if (!len)
        return -ENOENT;
    msdos_dir_slot* ds = static_cast<msdos_dir_slot*>(kmalloc(sizeof(msdos_dir_slot) * (MAX_LONG_SLOTS + 1),
                                                              ALLOC_KERNEL));
    if (!ds)
        return -ENOMEM;
    loff_t dummy, dummy2;
    int slots, res;
    int ino;
    loff_t offset;
    // Case is ignored unless posix is set along with strict checking, so without posix a name that
    // differs from an existing one only in case is refused with -EEXIST.
    res = fat_search_long(dir, reinterpret_cast<const char*>(q->name), len,
                          !(sbi->options.posixfs && sbi->options.name_check == 's'), &dummy, &dummy2);
    if (res > 0) {
        res = -EEXIST;
        goto out;
    }
    if (res < 0)
        goto out;
    res = vfat_make_slots(dir, reinterpret_cast<const char*>(q->name), len, ds, &slots);
    if (res < 0)
        goto out;
    res = fat_add_entries(dir, slots, bh, de, &ino);
    fat_brelse(sb, *bh);
    *bh = nullptr;
    if (res < 0)
        goto out;
    offset = res;
    res = 0;
    for (int i = 0; i < slots; i++) {
        if (fat__get_entry(dir, &offset, bh, de, &ino) < 0) {
            res = -EIO;
            goto out;
        }
        fat_detach_stale(sb, ino);
        memcpy(*de, &ds[i], sizeof(msdos_dir_slot));
        fat_mark_buffer_dirty(sb, *bh, 1);
    }
    dir->i_ctime = dir->i_mtime = dir->i_atime = xtime.tv_sec;
    mark_inode_dirty(dir);
    {
        // After the loop *de is the last slot written, the short entry. vfat_fill_slots gave it
        // only a name, so the remaining fields are set here.
        fat_dir_entry* e = *de;
        fat_date_unix2dos_now(dir->i_mtime, &e->time, &e->date);
        e->ctime_ms = 0;
        e->ctime = e->time;
        e->adate = e->cdate = e->date;
        e->start = 0;
        e->starthi = 0;
        e->size = 0;
        e->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
        e->lcase = 0x18;
        fat_mark_buffer_dirty(sb, *bh, 1);
    }
    sinfo->long_slots = slots - 1;
    // Each read moved offset past one slot, so going back over all of them gives the start: three
    // 32-byte slots begun at 64 end at 160, and 160 - 96 = 64.
    sinfo->longname_offset = offset - (loff_t)sizeof(msdos_dir_slot) * slots;
    sinfo->ino = ino;
out:
    kfree(ds);
    return res;
}

// Marks the short entry deleted, then its long slots, walking forward from longname_offset. The
// caller still owns bh; only the buffer used for the long slots is released here.
void vfat_remove_entry(inode* dir, vfat_entry_info* sinfo, buffer_head* bh, fat_dir_entry* de)
{
    super_block* sb = dir->i_sb;
    dir->i_mtime = dir->i_atime = xtime.tv_sec;
    dir->i_version = ++event;
    mark_inode_dirty(dir);
    de->name[0] = DELETED_FLAG;
    fat_mark_buffer_dirty(sb, bh, 1);
    loff_t offset = sinfo->longname_offset;
    buffer_head* lbh = nullptr;
    fat_dir_entry* lde;
    int ino;
    for (int i = sinfo->long_slots; i > 0; --i) {
        if (fat__get_entry(dir, &offset, &lbh, &lde, &ino) < 0)
            continue;
        lde->name[0] = DELETED_FLAG;
        lde->attr = 0;
        fat_mark_buffer_dirty(sb, lbh, 1);
    }
    fat_brelse(sb, lbh);
}

dentry* vfat_find_alias(inode* ino)
{
    for (list_head* p = ino->i_dentry.next; p != &ino->i_dentry; p = p->next) {
        dentry* alias = list_entry(p, dentry, d_alias);
        if (!d_unhashed(alias))
            return dget(alias);
    }
    return nullptr;
}

int table_of(super_block* sb)
{
    return MSDOS_SB(sb)->options.name_check == 's' ? 2 : 0;
}

// Returns null when d itself was filled in, an existing dentry to use in its place, or an error
// pointer. A missing name is no error: d becomes a negative dentry with a null inode.
dentry* vfat_lookup(inode* dir, dentry* d)
{
    int table = table_of(dir->i_sb);
    vfat_entry_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    inode* ino = nullptr;
    int res = vfat_find(dir, &d->d_name, &sinfo, &bh, &de);
    if (res < 0) {
        table++;
    } else {
        ino = fat_build_inode(dir->i_sb, de, sinfo.ino, &res);
        fat_brelse(dir->i_sb, bh);
        if (res)
            return ERR_PTR<dentry>(res);
        // The inode may already have a dentry under another spelling, such as its 8.3 alias. If
        // d_invalidate drops that one, d takes over; otherwise the old dentry is returned and the
        // inode reference from fat_build_inode is given back.
        dentry* alias = vfat_find_alias(ino);
        if (alias) {
            if (d_invalidate(alias) == 0)
                dput(alias);
            else {
                iput(ino);
                return alias;
            }
        }
    }
    d->d_op = &vfat_dentry_ops[table];
    d->d_time = dir->i_version;
    d_instantiate(d, ino);
    d_rehash(d);
    return nullptr;
}

// Removes the entry found at sinfo and leaves ino, its inode, with no links
// and no place on the disk.
static void vfat_forget_entry(inode* dir, vfat_entry_info* sinfo, buffer_head* bh, fat_dir_entry* de, inode* ino)
{
    ino->i_nlink = 0;
    ino->i_mtime = ino->i_atime = xtime.tv_sec;
    fat_detach(ino);
    mark_inode_dirty(ino);
    vfat_remove_entry(dir, sinfo, bh, de);
}

// Adds d's entry and the fresh inode for it. On success *bh still holds
// the entry's buffer for the caller to release; on failure it is released.
static inode* vfat_new_inode(inode* dir, dentry* d, int is_dir, vfat_entry_info* sinfo, buffer_head** bh,
                             fat_dir_entry** de, int* res)
{
    super_block* sb = dir->i_sb;
    *bh = nullptr;
    *res = vfat_add_entry(dir, &d->d_name, is_dir, sinfo, bh, de);
    if (*res < 0) {
        fat_brelse(sb, *bh);
        return nullptr;
    }
    inode* ino = fat_build_inode(sb, *de, sinfo->ino, res);
    if (!ino) {
        fat_brelse(sb, *bh);
        return nullptr;
    }
    ino->i_mtime = ino->i_atime = ino->i_ctime = xtime.tv_sec;
    mark_inode_dirty(ino);
    ino->i_version = ++event;
    // The new version outdates negative dentries cached for this directory, so a name found
    // missing before is looked up again.
    dir->i_version = event;
    return ino;
}

int vfat_create(inode* dir, dentry* d, int mode)
{
    vfat_entry_info sinfo;
    buffer_head* bh;
    fat_dir_entry* de;
    int res;
    inode* ino = vfat_new_inode(dir, d, 0, &sinfo, &bh, &de, &res);
    if (!ino)
        return res;
    fat_brelse(dir->i_sb, bh);
    // d keeps the revalidating table that vfat_lookup gave it as a negative dentry, so its d_time
    // must match the version just raised, or the new file would at once count as stale.
    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, ino);
    return 0;
}

int vfat_mkdir(inode* dir, dentry* d, int mode)
{
    super_block* sb = dir->i_sb;
    vfat_entry_info sinfo;
    buffer_head* bh;
    fat_dir_entry* de;
    int res;
    inode* ino = vfat_new_inode(dir, d, 1, &sinfo, &bh, &de, &res);
    if (!ino)
        return res;
    // The ".." of the new directory counts as a link to dir; the 2 stands for its own entry and
    // its ".".
    dir->i_nlink++;
    ino->i_nlink = 2;
    res = fat_new_dir(ino, dir, 1);
    // The entry is already in dir, so a failure has to take it out again. bh stays held until then
    // because de points into it.
    if (res < 0) {
        vfat_forget_entry(dir, &sinfo, bh, de, ino);
        fat_brelse(sb, bh);
        iput(ino);
        dir->i_nlink--;
        return res;
    }
    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, ino);
    fat_brelse(sb, bh);
    return 0;
}

// Takes d's entry out of dir and leaves its inode with no links and no
// place on the disk.
static int vfat_drop_entry(inode* dir, dentry* d)
{
    super_block* sb = dir->i_sb;
    inode* ino = d->d_inode;
    vfat_entry_info sinfo;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int res = vfat_find(dir, &d->d_name, &sinfo, &bh, &de);
    if (res < 0) {
        fat_brelse(sb, bh);
        return res;
    }
    vfat_forget_entry(dir, &sinfo, bh, de, ino);
    fat_brelse(sb, bh);
    return 0;
}

int vfat_unlink(inode* dir, dentry* d)
{
    int res = vfat_drop_entry(dir, d);
    if (res < 0)
        return res;
    d_delete(d);
    return 0;
}

int vfat_rmdir(inode* dir, dentry* d)
{
    // A dentry still hashed counts as in use; the caller has to unhash it before the directory may
    // go.
    if (!d_unhashed(d))
        return -EBUSY;
    int res = fat_dir_empty(d->d_inode);
    if (res)
        return res;
    res = vfat_drop_entry(dir, d);
    if (res < 0)
        return res;
    dir->i_nlink--;
    return 0;
}

// Finds the old entry, secures a place for the new one, removes the old and then ties the inode to
// the new place. Every step with an error exit comes before the removal, so a failed rename keeps
// the old name.
int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    super_block* sb = old_dir->i_sb;
    buffer_head *old_bh = nullptr, *new_bh = nullptr, *dotdot_bh = nullptr;
    fat_dir_entry *old_de, *new_de, *dotdot_de;
    vfat_entry_info old_sinfo, sinfo;
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    bool is_dir = S_ISDIR(old_inode->i_mode);
    int dotdot_ino;
    int res = vfat_find(old_dir, &old_dentry->d_name, &old_sinfo, &old_bh, &old_de);
    if (res < 0)
        goto out;
    if (is_dir) {
        res = fat_scan(old_inode, MSDOS_DOTDOT, &dotdot_bh, &dotdot_de, &dotdot_ino);
        if (res < 0)
            goto out;
    }
    if (new_inode) {
        // The entry of an existing target is reused in place, so its position has to agree with
        // the one recorded in the target's inode.
        res = vfat_find(new_dir, &new_dentry->d_name, &sinfo, &new_bh, &new_de);
        if (res < 0 || (u32)sinfo.ino != MSDOS_I(new_inode)->i_location) {
            printk("<4>vfat_rename: fs corrupted\n");
            res = -EIO;
            goto out;
        }
        if (is_dir) {
            if (!d_unhashed(new_dentry)) {
                res = -EBUSY;
                goto out;
            }
            res = fat_dir_empty(new_inode);
            if (res)
                goto out;
        }
        fat_detach(new_inode);
    } else {
        res = vfat_add_entry(new_dir, &new_dentry->d_name, is_dir, &sinfo, &new_bh, &new_de);
        if (res < 0)
            goto out;
    }
    new_dir->i_version = ++event;
    vfat_remove_entry(old_dir, &old_sinfo, old_bh, old_de);
    // The entry at sinfo.ino still holds zeros or the replaced file's data, so the inode is marked
    // dirty once it is attached there.
    fat_detach(old_inode);
    fat_attach(old_inode, sinfo.ino);
    mark_inode_dirty(old_inode);
    old_dir->i_version = ++event;
    old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
    mark_inode_dirty(old_dir);
    if (new_inode) {
        // A replaced file goes from 1 link to 0; a replaced directory loses a second link below,
        // going from 2 to 0.
        new_inode->i_nlink--;
        new_inode->i_ctime = xtime.tv_sec;
    }
    if (is_dir) {
        u32 start = MSDOS_I(new_dir)->i_logstart;
        // FAT writes a parent that is the root as cluster 0 in "..". The number is split over two
        // fields: 0x00012345 gives start 0x2345 and starthi 0x0001.
        if (new_dir->i_ino == MSDOS_ROOT_INO)
            start = 0;
        dotdot_de->start = (u16)start;
        dotdot_de->starthi = (u16)(start >> 16);
        fat_mark_buffer_dirty(sb, dotdot_bh, 1);
        // old_dir loses the link from the moved "..". new_dir gains one only when no directory was
        // replaced, as otherwise one ".." takes the place of another.
        old_dir->i_nlink--;
        if (new_inode)
            new_inode->i_nlink--;
        else {
            new_dir->i_nlink++;
            mark_inode_dirty(new_dir);
        }
    }
out:
    fat_brelse(sb, dotdot_bh);
    fat_brelse(sb, old_bh);
    fat_brelse(sb, new_bh);
    return res;
}

inode_operations vfat_dir_inode_operations = {
    .create = vfat_create,
    .lookup = vfat_lookup,
    .link = nullptr,
    .unlink = vfat_unlink,
    .symlink = nullptr,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .mknod = nullptr,
    .rename = vfat_rename,
    .readlink = nullptr,
    .follow_link = nullptr,
    .truncate = nullptr,
    .permission = nullptr,
    .revalidate = nullptr,
    .setattr = fat_notify_change,
    .getattr = nullptr,
};

file_system_type vfat_fs_type = {"vfat", FS_REQUIRES_DEV, vfat_read_super, nullptr, nullptr};

} // namespace

extern "C" {

super_block* vfat_read_super(super_block* sb, void* data, int silent)
{
    // A bad VFAT word refuses the mount, before anything is set up.
    fat_options check;
    if (!vfat_parse_options(static_cast<const char*>(data), &check))
        return nullptr;
    MSDOS_SB(sb)->options.isvfat = 1;
    super_block* res = fat_read_super(sb, data, silent, &vfat_dir_inode_operations);
    if (!res)
        return nullptr;
    // The first parse only checked the words. Their values are stored now, after fat_read_super
    // has run, and posix must set name_check before table_of picks the root's table.
    fat_sb_info* sbi = MSDOS_SB(sb);
    (void)vfat_parse_options(static_cast<const char*>(data), &sbi->options);
    sbi->options.dotsOK = 0;
    if (sbi->options.posixfs)
        sbi->options.name_check = 's';
    sb->s_root->d_op = &vfat_dentry_ops[table_of(sb)];
    return res;
}

__init int init_vfat_fs(void)
{
    return register_filesystem(&vfat_fs_type);
}

void exit_vfat_fs(void)
{
    (void)unregister_filesystem(&vfat_fs_type);
}

} // extern "C"

__initcall(init_vfat_fs);
