// ext2 directories: entry checks, reading for user programs, finding,
// adding and removing entries, and the directory inode operations.
#include <abi/errno.h>
#include <asm/current.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/devices.h>
#include <tamro/err.h>
#include <tamro/ext2_fs.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>

namespace {

// Directory blocks are walked here as chains of variable-length entries, where each entry's
// rec_len leads to the next, and the inode operations are built on that walk. An operation finds a
// name or reserves a slot, gets back the entry together with its still-held buffer, edits the
// entry in place, then writes and releases the buffer. A slot with inode 0 is free, so a new entry
// becomes live only when the caller stores an inode number in it. Changes bump the directory's
// i_version from the global event counter, which tells a reader in progress that its saved
// position may no longer fall on an entry boundary. Link counts follow the entries: a
// subdirectory's ".." counts as a link to its parent.
ext2_dir_entry* next_entry(ext2_dir_entry* de)
{
    return reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
}

bool has_filetype(super_block* sb)
{
    return EXT2_SB(sb)->s_feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE;
}

// Gives 0 without the filetype feature, because in that older layout the byte is the high half of
// a 16-bit name length and a nonzero value would corrupt it.
u8 file_type_of(super_block* sb, unsigned int mode)
{
    if (!has_filetype(sb))
        return 0;
    switch (mode & S_IFMT) {
    case S_IFREG:
        return EXT2_FT_REG_FILE;
    case S_IFDIR:
        return EXT2_FT_DIR;
    case S_IFLNK:
        return EXT2_FT_SYMLINK;
    case S_IFSOCK:
        return EXT2_FT_SOCK;
    case S_IFIFO:
        return EXT2_FT_FIFO;
    case S_IFCHR:
        return EXT2_FT_CHRDEV;
    case S_IFBLK:
        return EXT2_FT_BLKDEV;
    }
    return 0;
}

bool is_sync_dir(inode* dir)
{
    return (dir->i_sb->s_flags & MS_SYNCHRONOUS) || (dir->i_flags & MS_SYNCHRONOUS);
}

// Callers finish editing the entry first, since on a synchronous directory this starts the write
// at once and sleeps until it ends. Otherwise the buffer is only marked dirty. The caller's hold
// on bh stays, so brelse is still due afterwards.
void sync_entry_block(inode* dir, buffer_head* bh)
{
    mark_buffer_dirty(bh, 1);
    if (is_sync_dir(dir)) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
    }
}

// The new version makes ext2_readdir find its place again. The index flag goes because entries are
// edited here in linear order without updating any hash index, which would then be stale. The
// inode is not marked dirty here; ext2_add_entry has already done that for the callers.
void changed(inode* dir)
{
    dir->i_version = ++event;
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
}

// A free slot may still carry its old name, so the inode test must stay. Comparing lengths before
// memcmp keeps a name from matching a longer one that merely starts with it.
bool name_matches(int len, const char* name, ext2_dir_entry* de)
{
    return de->inode && de->name_len == len && !memcmp(name, de->name, len);
}

// The block holding the entry, or null. Entries are checked as they are walked.
buffer_head* ext2_find_entry(inode* dir, const char* name, int len, ext2_dir_entry** res)
{
    *res = nullptr;
    if (len > EXT2_NAME_LEN)
        return nullptr;
    super_block* sb = dir->i_sb;
    const unsigned long bs = sb->s_blocksize;
    // Rounds up so that a partly used last block is searched too: with 1024-byte blocks, a size of
    // 1025 gives (1025 + 1023) >> 10 = 2.
    unsigned long blocks = (unsigned long)((dir->i_size + bs - 1) >> sb->s_blocksize_bits);
    for (unsigned long k = 0; k < blocks; k++) {
        int err;
        buffer_head* bh = ext2_bread(dir, (int)k, 0, &err);
        if (!bh) {
            // With create off, a null buffer has two meanings: a set err is a failed read and ends
            // the search, while a zero err is an unmapped block that can hold no names.
            if (err)
                return nullptr;
            continue; // a hole
        }
        unsigned long off = 0;
        while (off < bs) {
            ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + off);
            // A bad rec_len leaves no way to reach the next entry, so the rest of this block is
            // given up and the search resumes at the start of the next one.
            if (!ext2_check_dir_entry("ext2_find_entry", dir, de, bh, k * bs + off))
                break;
            // The 8 is the fixed entry header in front of the name; the name has to end inside the
            // block before memcmp reads it.
            if (de->name_len <= bs - off - 8 && name_matches(len, name, de)) {
                *res = de;
                // The buffer is returned still held, because *res points into its data. The caller
                // must release it, and must not use the entry after that.
                return bh;
            }
            off += de->rec_len;
        }
        brelse(bh);
    }
    return nullptr;
}

// Reserves a slot for the name, first fit, and returns its held buffer. The slot comes back with
// inode 0 and file_type 0, so it still reads as free until the caller fills in both and dirties
// the buffer again. On failure the result is null and *err holds the reason.
buffer_head* ext2_add_entry(inode* dir, const char* name, int len, ext2_dir_entry** res, int* err)
{
    *res = nullptr;
    *err = -EINVAL;
    if (!dir || !dir->i_nlink || !len)
        return nullptr;
    super_block* sb = dir->i_sb;
    const unsigned long bs = sb->s_blocksize;
    if (!dir->i_size) {
        *err = -ENOENT;
        return nullptr;
    }
    const unsigned int need = EXT2_DIR_REC_LEN(len);
    for (unsigned long k = 0;; k++) {
        buffer_head* bh = ext2_bread(dir, (int)k, 1, err);
        if (!bh)
            return nullptr;
        unsigned long base = k * bs;
        // Reached when the existing blocks had no room. The block just allocated becomes one free
        // entry spanning it whole, so the loop below can treat it like any other block. Both inode
        // and rec_len must be set before the check reads them.
        if (base >= (unsigned long)dir->i_size) {
            ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
            de->inode = 0;
            de->rec_len = (u16)bs;
            dir->i_size = base + bs;
            EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(dir);
        }
        unsigned long off = 0;
        while (off < bs) {
            ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + off);
            if (!ext2_check_dir_entry("ext2_add_entry", dir, de, bh, base + off)) {
                *err = -ENOENT;
                brelse(bh);
                return nullptr;
            }
            // Duplicates are noticed only up to the slot that gets taken, as the walk stops there.
            // A name further on is not seen, so callers depend on having looked it up before.
            if (name_matches(len, name, de)) {
                *err = -EEXIST;
                brelse(bh);
                return nullptr;
            }
            // The space this entry really needs: 8 header bytes plus the name, rounded up to 4.
            // What rec_len holds beyond that is slack that a new entry can use.
            unsigned int own = EXT2_DIR_REC_LEN(de->name_len);
            // A free slot needs rec_len >= need; a live one must keep its own part as well. Adding
            // a 5-letter name (need 16) after a ".." with rec_len 1012 (own 12) passes, as 1012 >=
            // 28: ".." shrinks to 12 and the new entry gets 1000.
            if ((!de->inode && de->rec_len >= need) || de->rec_len >= own + need) {
                if (de->inode) {
                    ext2_dir_entry* fresh = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + own);
                    fresh->inode = 0;
                    // The new rec_len must be computed before the old entry is cut down, since it
                    // is derived from the old value. The two lengths still add up to the original,
                    // so the chain keeps ending at the block's edge.
                    fresh->rec_len = (u16)(de->rec_len - own);
                    de->rec_len = (u16)own;
                    de = fresh;
                }
                de->inode = 0;
                de->name_len = (u8)len;
                de->file_type = 0;
                memcpy(de->name, name, len);
                dir->i_mtime = dir->i_ctime = xtime.tv_sec;
                EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
                mark_inode_dirty(dir);
                dir->i_version = ++event;
                mark_buffer_dirty(bh, 1);
                *res = de;
                *err = 0;
                return bh;
            }
            off += de->rec_len;
        }
        brelse(bh);
        if (k > (unsigned long)(dir->i_size >> sb->s_blocksize_bits) + 1) {
            *err = -ENOSPC; // the size and the blocks disagree
            return nullptr;
        }
    }
}

// Removes an entry by letting its predecessor swallow it: a 12-byte entry followed by a deleted
// one of 1000 becomes 1012. The walk from the block's start is needed because entries have no back
// link. The caller dirties and releases the buffer.
int ext2_delete_entry(ext2_dir_entry* dir_entry, buffer_head* bh)
{
    unsigned long off = 0;
    ext2_dir_entry* prev = nullptr;
    while (off < bh->b_size) {
        ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + off);
        // With a null directory the check skips its block-boundary test, so the bound is tested
        // here against the buffer's size.
        if (!ext2_check_dir_entry("ext2_delete_entry", nullptr, de, bh, off) || off + de->rec_len > bh->b_size)
            return -EIO;
        if (de == dir_entry) {
            // The first entry of a block has nothing before it to merge into, so it stays in the
            // chain as a free slot with its rec_len unchanged.
            if (prev)
                prev->rec_len = (u16)(prev->rec_len + de->rec_len);
            else
                de->inode = 0;
            return 0;
        }
        off += de->rec_len;
        prev = de;
    }
    return -ENOENT;
}

// Enters the new inode under d's name; on failure the inode is given back.
int add_nondir(inode* dir, dentry* d, inode* ino)
{
    int err;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_add_entry(dir, (const char*)d->d_name.name, (int)d->d_name.len, &de, &err);
    if (!bh) {
        // The link is dropped before iput, so that the final release sees an inode no name refers
        // to.
        ino->i_nlink--;
        mark_inode_dirty(ino);
        iput(ino);
        return err;
    }
    // This store makes the reserved slot a live entry.
    de->inode = (u32)ino->i_ino;
    de->file_type = file_type_of(dir->i_sb, ino->i_mode);
    changed(dir);
    sync_entry_block(dir, bh);
    brelse(bh);
    d_instantiate(d, ino);
    return 0;
}

// A missing name is not an error: the dentry is hashed with a null inode, so that the absence
// itself can be answered from the cache next time. Only a name that is too long or an inode that
// cannot be obtained gives an error pointer.
dentry* ext2_lookup(inode* dir, dentry* d)
{
    if (d->d_name.len > EXT2_NAME_LEN)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    ext2_dir_entry* de;
    buffer_head* bh = ext2_find_entry(dir, (const char*)d->d_name.name, (int)d->d_name.len, &de);
    inode* ino = nullptr;
    if (bh) {
        // Copied out first, because de points into the buffer released on the next line.
        unsigned long number = de->inode;
        brelse(bh);
        ino = iget(dir->i_sb, number);
        if (!ino)
            return ERR_PTR<dentry>(-EACCES);
    }
    d_instantiate(d, ino);
    d_rehash(d);
    return nullptr;
}

int ext2_create(inode* dir, dentry* d, int mode)
{
    int err;
    inode* ino = ext2_new_inode(dir, mode, &err);
    if (!ino)
        return err;
    ino->i_op = &ext2_file_inode_operations;
    ino->i_fop = &ext2_file_operations;
    ino->i_mapping->a_ops = &ext2_aops;
    ino->i_mode = mode;
    mark_inode_dirty(ino);
    return add_nondir(dir, d, ino);
}

int ext2_mknod(inode* dir, dentry* d, int mode, int rdev)
{
    int err;
    inode* ino = ext2_new_inode(dir, mode, &err);
    if (!ino)
        return err;
    ino->i_uid = current->fsuid;
    init_special_inode(ino, mode, rdev);
    mark_inode_dirty(ino);
    return add_nondir(dir, d, ino);
}

// A target that fits in the inode's block-pointer area with its terminating NUL is stored there
// and needs no data block; a longer one goes through the page cache. l counts the NUL, hence the l
// - 1 for the size of the short form.
int ext2_symlink(inode* dir, dentry* d, const char* target)
{
    unsigned long l = strlen(target) + 1;
    if (l > dir->i_sb->s_blocksize)
        return -ENAMETOOLONG;
    int err;
    inode* ino = ext2_new_inode(dir, S_IFLNK | 0777, &err);
    if (!ino)
        return err;
    if (l > sizeof EXT2_I(ino)->i_data) {
        ino->i_op = &page_symlink_inode_operations;
        ino->i_mapping->a_ops = &ext2_aops;
        err = block_symlink(ino, target, (int)l);
        if (err) {
            ino->i_nlink--;
            mark_inode_dirty(ino);
            iput(ino);
            return err;
        }
    } else {
        ino->i_op = &ext2_fast_symlink_inode_operations;
        memcpy(EXT2_I(ino)->i_data, target, l);
        ino->i_size = l - 1;
    }
    mark_inode_dirty(ino);
    return add_nondir(dir, d, ino);
}

int ext2_link(dentry* old, inode* dir, dentry* d)
{
    inode* ino = old->d_inode;
    if (S_ISDIR(ino->i_mode))
        return -EPERM;
    if (ino->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    int err;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_add_entry(dir, (const char*)d->d_name.name, (int)d->d_name.len, &de, &err);
    if (!bh)
        return err;
    de->inode = (u32)ino->i_ino;
    de->file_type = file_type_of(dir->i_sb, ino->i_mode);
    changed(dir);
    sync_entry_block(dir, bh);
    brelse(bh);
    // The count rises only after the entry is in place, so a failed add leaves the inode
    // untouched.
    ino->i_nlink++;
    ino->i_ctime = xtime.tv_sec;
    mark_inode_dirty(ino);
    // The new dentry needs a reference of its own, beside the one held through old.
    ino->i_count++;
    d_instantiate(d, ino);
    return 0;
}

// Builds the new directory's first block completely before the name is entered in the parent, so
// that the name never leads to a directory without "." and "..".
int ext2_mkdir(inode* dir, dentry* d, int mode)
{
    if (dir->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    int err;
    inode* ino = ext2_new_inode(dir, S_IFDIR, &err);
    if (!ino)
        return err;
    super_block* sb = dir->i_sb;
    ino->i_op = &ext2_dir_inode_operations;
    ino->i_fop = &ext2_dir_operations;
    ino->i_size = sb->s_blocksize;
    ino->i_blocks = 0;
    buffer_head* bh = ext2_bread(ino, 0, 1, &err);
    if (!bh) {
        ino->i_nlink--;
        mark_inode_dirty(ino);
        iput(ino);
        return err;
    }
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    de->inode = (u32)ino->i_ino;
    de->name_len = 1;
    de->rec_len = EXT2_DIR_REC_LEN(1);
    memcpy(de->name, ".", 1);
    de->file_type = file_type_of(sb, S_IFDIR);
    de = next_entry(de);
    de->inode = (u32)dir->i_ino;
    // ".." takes the rest of the block, as the chain must reach its end: 1024 - 12 = 1012 for 1 KB
    // blocks. Later names are split off from this slack.
    de->rec_len = (u16)(sb->s_blocksize - EXT2_DIR_REC_LEN(1));
    de->name_len = 2;
    memcpy(de->name, "..", 2);
    de->file_type = file_type_of(sb, S_IFDIR);
    // One link for the name in the parent and one for the directory's own ".".
    ino->i_nlink = 2;
    mark_buffer_dirty(bh, 1);
    brelse(bh);
    ino->i_mode = S_IFDIR | (mode & 07777);
    // The setgid bit passes down, so that directories made deeper in the tree inherit it in turn.
    if (dir->i_mode & S_ISGID)
        ino->i_mode |= S_ISGID;
    mark_inode_dirty(ino);
    ext2_dir_entry* entry;
    bh = ext2_add_entry(dir, (const char*)d->d_name.name, (int)d->d_name.len, &entry, &err);
    if (!bh) {
        // Both links go at once: the name was never entered, and "." disappears with the
        // directory.
        ino->i_nlink = 0;
        mark_inode_dirty(ino);
        iput(ino);
        return err;
    }
    entry->inode = (u32)ino->i_ino;
    entry->file_type = file_type_of(sb, S_IFDIR);
    changed(dir);
    sync_entry_block(dir, bh);
    brelse(bh);
    // The child's ".." is a link to the parent. This is why the limit on dir's count is tested at
    // the start.
    dir->i_nlink++;
    mark_inode_dirty(dir);
    d_instantiate(d, ino);
    return 0;
}

// The block holding the entry that names d, and that entry: -ENOENT when
// there is none, -EIO when it names another inode than d's.
static buffer_head* find_own_entry(inode* dir, dentry* d, ext2_dir_entry** de)
{
    buffer_head* bh = ext2_find_entry(dir, (const char*)d->d_name.name, (int)d->d_name.len, de);
    if (!bh)
        return ERR_PTR<buffer_head>(-ENOENT);
    if ((*de)->inode != d->d_inode->i_ino) {
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    return bh;
}

int ext2_unlink(inode* dir, dentry* d)
{
    ext2_dir_entry* de;
    buffer_head* bh = find_own_entry(dir, d, &de);
    if (IS_ERR(bh))
        return (int)PTR_ERR(bh);
    inode* ino = d->d_inode;
    if (!ino->i_nlink) {
        ext2_warning(ino->i_sb, "ext2_unlink", "Deleting nonexistent file (%lu), %d", (unsigned long)ino->i_ino,
                     ino->i_nlink);
        // Raised to 1 so that the decrement below ends at 0 instead of going negative.
        ino->i_nlink = 1;
    }
    int err = ext2_delete_entry(de, bh);
    if (err) {
        brelse(bh);
        return err;
    }
    dir->i_version = ++event;
    sync_entry_block(dir, bh);
    brelse(bh);
    dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    ino->i_nlink--;
    mark_inode_dirty(ino);
    ino->i_ctime = dir->i_ctime;
    d_delete(d);
    return 0;
}

// The emptiness test comes before the entry is touched, so -ENOTEMPTY leaves the parent unchanged.
// On success the child's link count is set straight to 0, since its name and its "." go together,
// and the parent loses the link that was the child's "..".
int ext2_rmdir(inode* dir, dentry* d)
{
    ext2_dir_entry* de;
    buffer_head* bh = find_own_entry(dir, d, &de);
    if (IS_ERR(bh))
        return (int)PTR_ERR(bh);
    inode* ino = d->d_inode;
    if (!empty_dir(ino)) {
        brelse(bh);
        return -ENOTEMPTY;
    }
    int err = ext2_delete_entry(de, bh);
    dir->i_version = ++event;
    if (err) {
        brelse(bh);
        return err;
    }
    sync_entry_block(dir, bh);
    brelse(bh);
    // A wrong count is only reported; the removal continues and the count is overwritten with 0.
    if (ino->i_nlink != 2)
        ext2_warning(ino->i_sb, "ext2_rmdir", "empty directory has nlink!=2 (%d)", ino->i_nlink);
    ino->i_version = ++event;
    ino->i_nlink = 0;
    ino->i_size = 0;
    mark_inode_dirty(ino);
    dir->i_nlink--;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = xtime.tv_sec;
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    d_delete(d);
    return 0;
}

// The ".." entry: the second of block 0.
ext2_dir_entry* parent_entry(buffer_head* bh)
{
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    // The first rec_len must leave space both for "." (at least 12 bytes) and for a ".." entry
    // after it (another 12); otherwise following it could lead outside the buffer.
    if (de->rec_len < 12 || de->rec_len > bh->b_size - 12)
        return nullptr;
    return next_entry(de);
}

// Checks what it can before changing anything, then writes the new name, removes the old one, and
// settles link counts. An existing target's entry is reused by overwriting its inode number. For a
// directory, ".." is also redirected, with dir_bh kept held for that from the checks onward.
int ext2_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* d)
{
    ext2_dir_entry* old_de;
    buffer_head* old_bh = ext2_find_entry(old_dir, (const char*)old->d_name.name, (int)old->d_name.len, &old_de);
    inode* old_inode = old->d_inode;
    if (!old_bh || old_de->inode != old_inode->i_ino) {
        brelse(old_bh);
        return -ENOENT;
    }
    inode* new_inode = d->d_inode;
    ext2_dir_entry* new_de;
    buffer_head* new_bh = ext2_find_entry(new_dir, (const char*)d->d_name.name, (int)d->d_name.len, &new_de);
    // The entry exists on disk but the dentry has no inode, so there is nothing known to replace.
    // Dropping the buffer sends the case to ext2_add_entry, which refuses a duplicate it meets
    // with -EEXIST.
    if (new_bh && !new_inode) {
        brelse(new_bh);
        new_bh = nullptr;
    }
    buffer_head* dir_bh = nullptr;
    ext2_dir_entry* dotdot = nullptr;
    int err = -EIO;
    if (S_ISDIR(old_inode->i_mode)) {
        if (new_inode && !empty_dir(new_inode)) {
            err = -ENOTEMPTY;
            goto out;
        }
        dir_bh = ext2_bread(old_inode, 0, 0, &err);
        if (!dir_bh) {
            // A hole at block 0 gives a null buffer with err 0, which must not be returned as
            // success.
            err = err ? err : -EIO;
            goto out;
        }
        dotdot = parent_entry(dir_bh);
        err = -EIO;
        if (!dotdot || dotdot->inode != old_dir->i_ino)
            goto out;
        err = -EMLINK;
        // The target directory gains a link only if the moved directory comes from elsewhere and
        // replaces nothing; in the other cases its count ends up unchanged.
        if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT2_LINK_MAX)
            goto out;
    }
    if (!new_bh) {
        new_bh = ext2_add_entry(new_dir, (const char*)d->d_name.name, (int)d->d_name.len, &new_de, &err);
        if (!new_bh)
            goto out;
        // The add may have split the block that holds the old entry; find it again.
        if (new_dir == old_dir) {
            brelse(old_bh);
            old_bh = ext2_find_entry(old_dir, (const char*)old->d_name.name, (int)old->d_name.len, &old_de);
            if (!old_bh) {
                err = -ENOENT;
                goto out;
            }
        }
    }
    new_dir->i_version = ++event;
    new_de->inode = (u32)old_inode->i_ino;
    // The type is copied from the old entry, which must therefore still be intact. Without the
    // feature the byte is left alone.
    if (has_filetype(new_dir->i_sb))
        new_de->file_type = old_de->file_type;
    // Removed only after the new entry is filled in, so the inode has a name in memory throughout.
    err = ext2_delete_entry(old_de, old_bh);
    if (err)
        goto out;
    old_dir->i_version = ++event;
    if (new_inode) {
        new_inode->i_nlink--;
        new_inode->i_ctime = xtime.tv_sec;
        mark_inode_dirty(new_inode);
    }
    old_dir->i_ctime = old_dir->i_mtime = xtime.tv_sec;
    EXT2_I(old_dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(old_dir);
    if (dir_bh) {
        dotdot->inode = (u32)new_dir->i_ino;
        mark_buffer_dirty(dir_bh, 1);
        // The moved directory's ".." no longer counts for old_dir. If new_dir is the same
        // directory and nothing was replaced, the increment below cancels this.
        old_dir->i_nlink--;
        mark_inode_dirty(old_dir);
        if (new_inode) {
            // A replaced directory loses its second link, the one from its own ".": 2 becomes 1
            // above and 0 here. new_dir's count stays, as one child's ".." takes the place of
            // another's.
            new_inode->i_nlink--;
            mark_inode_dirty(new_inode);
        } else {
            new_dir->i_nlink++;
            EXT2_I(new_dir)->i_flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(new_dir);
        }
    }
    sync_entry_block(old_dir, old_bh);
    sync_entry_block(new_dir, new_bh);
    err = 0;
// Success comes through here too, so that the three buffers are released in one place.
out:
    brelse(old_bh);
    brelse(new_bh);
    brelse(dir_bh);
    return err;
}

} // namespace

extern "C" {

inode_operations ext2_dir_inode_operations = {
    .create = ext2_create,
    .lookup = ext2_lookup,
    .link = ext2_link,
    .unlink = ext2_unlink,
    .symlink = ext2_symlink,
    .mkdir = ext2_mkdir,
    .rmdir = ext2_rmdir,
    .mknod = ext2_mknod,
    .rename = ext2_rename,
};

// Returns nonzero if the entry can be used and stepped over. A null dir drops the block-boundary
// and inode-range tests as well as the report, as both need the superblock; such a caller must
// check the bound itself.
int ext2_check_dir_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh,
                         unsigned long offset)
{
    const char* error = nullptr;
    // Comes first because a rec_len of 0 would pass the multiple-of-4 test and keep a walker on
    // the same entry forever.
    if (de->rec_len < EXT2_DIR_REC_LEN(1))
        error = "rec_len is smaller than minimal";
    else if (de->rec_len % 4)
        error = "rec_len % 4 != 0";
    else if (de->rec_len < EXT2_DIR_REC_LEN(de->name_len))
        error = "rec_len is too small for name_len";
    else if (dir && ((char*)de - bh->b_data) + de->rec_len > (long)dir->i_sb->s_blocksize)
        error = "directory entry across blocks";
    else if (dir && de->inode > EXT2_SB(dir->i_sb)->s_es->s_inodes_count)
        error = "inode out of bounds";
    if (error && dir)
        ext2_error(dir->i_sb, function,
                   "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                   (unsigned long)dir->i_ino, error, offset, (unsigned long)de->inode, de->rec_len, de->name_len);
    return !error;
}

// Hands live entries to filldir, starting at f_pos and keeping f_pos on the next entry to deliver.
// The buffer lock is not what protects the position: a change of i_version is detected and the
// place in the block is worked out anew.
int ext2_readdir(filp* file, void* dirent, filldir_t filldir)
{
    inode* ino = file->f_dentry->d_inode;
    super_block* sb = ino->i_sb;
    const unsigned long bs = sb->s_blocksize;
    unsigned long offset = (unsigned long)(file->f_pos & (bs - 1));
    int stored = 0;
    // Goes on to further blocks until something has been delivered, because a block of free slots
    // alone would otherwise look like the end of the directory.
    while (!stored && file->f_pos < ino->i_size) {
        int err;
        unsigned long blk = (unsigned long)(file->f_pos >> sb->s_blocksize_bits);
        buffer_head* bh = ext2_bread(ino, (int)blk, 0, &err);
        if (!bh) {
            ext2_error(sb, "ext2_readdir", "directory #%lu contains a hole at offset %lu", (unsigned long)ino->i_ino,
                       (unsigned long)file->f_pos);
            file->f_pos += bs - offset;
            offset = 0;
            continue;
        }
    revalidate:
        // Entries may have been merged or split since the offset was saved. Walking from the
        // block's start gives the first boundary at or past it: if the entry at 24 was merged into
        // the one at 12, now 28 long, the walk goes 0, 12, 40 and resumes at 40.
        if (file->f_version != ino->i_version) {
            unsigned long i = 0;
            while (i < bs && i < offset) {
                ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + i);
                // A rec_len this small could stall the walk, so it stops here and leaves the bad
                // entry to the full check below.
                if (de->rec_len < EXT2_DIR_REC_LEN(1))
                    break;
                i += de->rec_len;
            }
            offset = i;
            file->f_pos = (file->f_pos & ~(loff_t)(bs - 1)) | offset;
            file->f_version = ino->i_version;
        }
        while (file->f_pos < ino->i_size && offset < bs) {
            ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data + offset);
            if (!ext2_check_dir_entry("ext2_readdir", ino, de, bh, offset)) {
                // Moves to the start of the next block so that a later call gets past the bad
                // entry: with 1024-byte blocks, 1500 | 1023 is 2047, plus 1 is 2048.
                file->f_pos = (file->f_pos | (loff_t)(bs - 1)) + 1;
                brelse(bh);
                return stored;
            }
            // offset moves ahead now but f_pos only after delivery, so filldir receives this
            // entry's own position and a refusal leaves f_pos on it.
            offset += de->rec_len;
            if (de->inode) {
                unsigned long version = ino->i_version;
                // A refused entry ends the call: the caller's error or short
                // count goes back, and the next call starts at this entry.
                if (filldir(dirent, de->name, de->name_len, file->f_pos, de->inode)) {
                    brelse(bh);
                    update_atime(ino);
                    return 0;
                }
                // The directory changed during the callback, so de can no longer be relied on for
                // its rec_len. offset is already past the entry, so the new walk does not deliver
                // it twice.
                if (version != ino->i_version)
                    goto revalidate;
                stored++;
            }
            file->f_pos += de->rec_len;
        }
        offset = 0;
        brelse(bh);
    }
    update_atime(ino);
    return 0;
}

// Returns 0 as soon as a live entry besides "." and ".." turns up, otherwise 1. A directory whose
// first block or entries fail the checks also yields 1, after a report.
int empty_dir(inode* ino)
{
    super_block* sb = ino->i_sb;
    const unsigned long bs = sb->s_blocksize;
    int err;
    buffer_head* bh = ino->i_size >= EXT2_DIR_REC_LEN(1) + EXT2_DIR_REC_LEN(2) ? ext2_bread(ino, 0, 0, &err) : nullptr;
    if (!bh) {
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", (unsigned long)ino->i_ino);
        return 1;
    }
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    ext2_dir_entry* de1 = parent_entry(bh);
    if (!de1 || de->inode != ino->i_ino || !de1->inode || de->name_len != 1 || de->name[0] != '.' ||
        de1->name_len != 2 || memcmp(de1->name, "..", 2)) {
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", (unsigned long)ino->i_ino);
        brelse(bh);
        return 1;
    }
    // offset counts bytes through the whole directory, while de points into the current buffer;
    // both must advance together.
    unsigned long offset = de->rec_len + de1->rec_len;
    de = next_entry(de1);
    while (offset < (unsigned long)ino->i_size) {
        // A new block is needed after a hole, when no buffer is held, or when the last entry ended
        // at the block's edge.
        if (!bh || (void*)de >= (void*)(bh->b_data + bs)) {
            brelse(bh);
            bh = ext2_bread(ino, (int)(offset >> sb->s_blocksize_bits), 0, &err);
            if (!bh) {
                offset += bs; // a hole
                continue;
            }
            de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
        }
        if (!ext2_check_dir_entry("empty_dir", ino, de, bh, offset)) {
            brelse(bh);
            return 1;
        }
        if (de->inode) {
            brelse(bh);
            return 0;
        }
        offset += de->rec_len;
        de = next_entry(de);
    }
    brelse(bh);
    return 1;
}

} // extern "C"
