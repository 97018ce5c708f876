// ext2 open files: the operation tables, positioning with the large-file
// limits, the flag and generation ioctls, fsync, truncation of the block
// tree, and the symbolic links kept in the inode's block array.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/ext2_fs.h>
#include <tamro/generic_file.h>
#include <tamro/kernel.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/pagemap.h>
#include <tamro/sched.h>
#include <tamro/softirq.h>
#include <tamro/string.h>
#include <tamro/timer.h>

extern "C" ssize_t generic_read_dir(filp* file, char* buf, size_t count, loff_t* ppos);

namespace {

bool is_sync(inode* ino)
{
    return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & MS_SYNCHRONOUS);
}

loff_t ext2_file_lseek(filp* file, loff_t offset, int whence)
{
    inode* ino = file->f_dentry->d_inode;
    if (whence == 2)
        offset += ino->i_size;
    else if (whence == 1)
        offset += file->f_pos;
    else if (whence != 0)
        return -EINVAL;
    if (offset < 0)
        return -EINVAL;
    if ((unsigned long long)offset >= (1ULL << 32) && offset > ext2_max_sizes[ino->i_sb->s_blocksize_bits])
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_ra_flag = 0;
        file->f_version = ++event;
    }
    return offset;
}

// A size change of a regular file goes through the same limits as a write.
int ext2_setattr(dentry* d, iattr* attr)
{
    inode* ino = d->d_inode;
    int err = inode_change_ok(ino, attr);
    if (!err && (attr->ia_valid & ATTR_SIZE) && attr->ia_size > ino->i_size)
        err = ext2_size_allowed(ino, attr->ia_size);
    if (!err)
        inode_setattr(ino, attr);
    return err;
}

int ext2_open_file(inode* ino, filp* file)
{
    // The size itself, not the high word read from disk: a size set since
    // counts as well.
    if ((unsigned long long)ino->i_size >> 32 && !(file->f_flags & O_LARGEFILE))
        return -EFBIG;
    return 0;
}

int ext2_release_file(inode* ino, filp* file)
{
    if (file->f_mode & FMODE_WRITE)
        ext2_discard_prealloc(ino);
    return 0;
}

// One block of a sync pass: the first pass starts writes, the second waits.
int ext2_sync_block(inode* ino, u32 block, int wait)
{
    if (!block)
        return 0;
    buffer_head* bh = get_hash_table(ino->i_dev, (int)block, (int)ino->i_sb->s_blocksize);
    if (!bh)
        return 0;
    if (wait) {
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            brelse(bh);
            return -1;
        }
        wait_on_buffer(bh);
        brelse(bh);
        return 0;
    }
    if (buffer_uptodate(bh) && buffer_dirty(bh)) {
        ll_rw_block(WRITE, 1, &bh);
        brelse(bh);
        return 0;
    }
    brelse(bh);
    return 0;
}

// The block and, depth levels down, every block it lists.
int sync_tree(inode* ino, u32 block, int depth, int wait)
{
    if (!block)
        return 0;
    int err = ext2_sync_block(ino, block, wait);
    if (!depth)
        return err;
    if (!ext2_data_block_valid(ino->i_sb, block))
        return -1;
    buffer_head* bh = bread(ino->i_dev, (int)block, (int)ino->i_sb->s_blocksize);
    if (!bh)
        return -1;
    const u32* entries = reinterpret_cast<const u32*>(bh->b_data);
    for (unsigned long i = 0; i < EXT2_ADDR_PER_BLOCK(ino->i_sb); i++)
        if (entries[i] && ext2_data_block_valid(ino->i_sb, entries[i]))
            err |= sync_tree(ino, entries[i], depth - 1, wait);
    brelse(bh);
    return err;
}

// ---- truncation ----

struct run {
    inode* ino;
    unsigned long start, count;
    void add(u32 block)
    {
        if (count && start + count == block) {
            count++;
            return;
        }
        flush();
        start = block;
        count = 1;
    }
    void flush()
    {
        if (count)
            ext2_free_blocks(ino, start, count);
        count = 0;
    }
};

unsigned long first_gone(inode* ino)
{
    unsigned long bs = ino->i_sb->s_blocksize;
    return (unsigned long)((ino->i_size + bs - 1) >> ino->i_sb->s_blocksize_bits);
}

void drop_block(inode* ino)
{
    ino->i_blocks -= ino->i_sb->s_blocksize / 512;
    mark_inode_dirty(ino);
}

int ext2_trunc_direct(inode* ino)
{
    ext2_inode_info* ei = EXT2_I(ino);
    run r{ino, 0, 0};
    for (unsigned long i = first_gone(ino); i < EXT2_NDIR_BLOCKS; i++) {
        u32 b = ei->i_data[i];
        if (!b)
            continue;
        ei->i_data[i] = 0;
        drop_block(ino);
        if (ext2_data_block_valid(ino->i_sb, b))
            r.add(b);
    }
    r.flush();
    return 0;
}

// An emptied indirect block is freed and cut from its slot; one still in
// use stays. Releases bh.
int ext2_check_block_empty(inode* ino, buffer_head* bh, u32* slot, buffer_head* parent)
{
    wait_on_buffer(bh);
    if (parent)
        wait_on_buffer(parent);
    const u32* entries = reinterpret_cast<const u32*>(bh->b_data);
    for (unsigned long i = 0; i < EXT2_ADDR_PER_BLOCK(ino->i_sb); i++)
        if (entries[i]) {
            if (is_sync(ino) && buffer_dirty(bh)) {
                ll_rw_block(WRITE, 1, &bh);
                wait_on_buffer(bh);
            }
            brelse(bh);
            return 0;
        }
    if (bh->b_count != 1) {
        brelse(bh);
        return 1;
    }
    u32 b = *slot;
    *slot = 0;
    drop_block(ino);
    bforget(bh);
    if (parent)
        mark_buffer_dirty(parent, 1);
    ext2_free_blocks(ino, b, 1);
    return 0;
}

// The subtree under *slot that starts at file block offset; depth 1 lists data blocks.
int trunc_tree(inode* ino, unsigned long offset, u32* slot, buffer_head* parent, int depth)
{
    static const char* const names[] = {"", "trunc_indirect", "trunc_dindirect", "trunc_tindirect"};
    u32 b = *slot;
    if (!b)
        return 0;
    super_block* sb = ino->i_sb;
    buffer_head* bh = ext2_data_block_valid(sb, b) ? bread(ino->i_dev, (int)b, (int)sb->s_blocksize) : nullptr;
    if (b != *slot) {
        brelse(bh);
        return 1;
    }
    if (!bh) {
        ext2_error(sb, names[depth], "Read failure, inode=%ld, block=%d", (long)ino->i_ino, (int)b);
        *slot = 0;
        if (parent)
            mark_buffer_dirty(parent, 1);
        else
            mark_inode_dirty(ino);
        return 0;
    }
    const unsigned long P = EXT2_ADDR_PER_BLOCK(sb);
    unsigned long span = 1;
    for (int k = 1; k < depth; k++)
        span *= P;
    unsigned long gone = first_gone(ino);
    unsigned long from = gone > offset ? (gone - offset) / span : 0;
    u32* entries = reinterpret_cast<u32*>(bh->b_data);
    int retry = 0;
    if (depth == 1) {
        run r{ino, 0, 0};
        for (unsigned long i = gone > offset ? gone - offset : 0; i < P; i++) {
            wait_on_buffer(bh);
            u32 e = entries[i];
            if (!e)
                continue;
            entries[i] = 0;
            drop_block(ino);
            mark_buffer_dirty(bh, 1);
            if (ext2_data_block_valid(sb, e))
                r.add(e);
        }
        r.flush();
    } else {
        for (unsigned long i = from; i < P; i++)
            retry |= trunc_tree(ino, offset + i * span, &entries[i], bh, depth - 1);
    }
    retry |= ext2_check_block_empty(ino, bh, slot, parent);
    return retry;
}

int ext2_sync_file_impl(filp* file, dentry* d)
{
    inode* ino = d->d_inode;
    int err = 0;
    if (!(S_ISLNK(ino->i_mode) && !ino->i_blocks)) {
        err |= generic_buffer_fdatasync(ino, 0, ~0UL);
        ext2_inode_info* ei = EXT2_I(ino);
        // A directory's blocks are buffers, not pages of its mapping: the
        // passes write them too, or a name whose fsync returned is lost
        // when the power goes.
        int leaf = S_ISDIR(ino->i_mode) ? 1 : 0;
        for (int wait = 0; wait <= 1; wait++) {
            for (int i = 0; leaf && i < EXT2_NDIR_BLOCKS; i++)
                err |= ext2_sync_block(ino, ei->i_data[i], wait);
            err |= sync_tree(ino, ei->i_data[EXT2_IND_BLOCK], 0 + leaf, wait);
            err |= sync_tree(ino, ei->i_data[EXT2_DIND_BLOCK], 1 + leaf, wait);
            err |= sync_tree(ino, ei->i_data[EXT2_TIND_BLOCK], 2 + leaf, wait);
        }
    }
    err |= ext2_sync_inode(ino);
    return err ? -EIO : 0;
}

// A fast link's text, ended at its size: a damaged record whose block
// array holds no terminator is never read past.
struct fast_link_text {
    char text[sizeof(ext2_inode_info::i_data) + 1];
    explicit fast_link_text(inode* ino)
    {
        unsigned long n = ino->i_size < (loff_t)sizeof text - 1 ? (unsigned long)ino->i_size : sizeof text - 1;
        memcpy(text, EXT2_I(ino)->i_data, n);
        text[n] = 0;
    }
};

int ext2_readlink(dentry* d, char* buf, int len)
{
    fast_link_text t(d->d_inode);
    return vfs_readlink(d, buf, len, t.text);
}

__attribute__((noinline)) dentry* follow_copied_link(dentry* d, dentry* base, unsigned int flags)
{
    fast_link_text t(d->d_inode);
    return vfs_follow_link(d, base, flags, t.text);
}

// Nested links recurse through here: a text already ended inside the block
// array (every sound fast link's) is walked in place, which keeps the copy
// off the stack of each nesting level. The inode is held while it is walked.
dentry* ext2_follow_link(dentry* d, dentry* base, unsigned int flags)
{
    inode* ino = d->d_inode;
    const char* text = reinterpret_cast<const char*>(EXT2_I(ino)->i_data);
    if (ino->i_size < (loff_t)sizeof(ext2_inode_info::i_data) && !text[ino->i_size])
        return vfs_follow_link(d, base, flags, text);
    return follow_copied_link(d, base, flags);
}

} // namespace

extern "C" {

file_operations ext2_file_operations = {
    .llseek = ext2_file_lseek,
    .read = generic_file_read,
    .write = generic_file_write,
    .ioctl = ext2_ioctl,
    .mmap = generic_file_mmap,
    .open = ext2_open_file,
    .release = ext2_release_file,
    .fsync = ext2_sync_file,
};

file_operations ext2_dir_operations = {
    .read = generic_read_dir,
    .readdir = ext2_readdir,
    .ioctl = ext2_ioctl,
    .fsync = ext2_sync_file,
};

inode_operations ext2_file_inode_operations = {
    .truncate = ext2_truncate,
    .setattr = ext2_setattr,
};

// Past 2 GB a file needs the large-file feature (a revision-0 volume has
// no feature words); past what the block tree can map (its last byte is at
// ext2_max_sizes), nothing holds it.
int ext2_size_allowed(inode* ino, loff_t size)
{
    super_block* sb = ino->i_sb;
    if (size > ext2_max_sizes[sb->s_blocksize_bits] + 1)
        return -EFBIG;
    ext2_sb_info* sbi = EXT2_SB(sb);
    if (size <= 0x7fffffffLL || (sbi->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE))
        return 0;
    if (!sbi->s_es->s_rev_level)
        return -EFBIG;
    lock_super(sb);
    sbi->s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    sbi->s_es->s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    mark_buffer_dirty(sbi->s_sbh, 1);
    sb->s_dirt = 1;
    unlock_super(sb);
    return 0;
}

inode_operations ext2_fast_symlink_inode_operations = {
    .readlink = ext2_readlink,
    .follow_link = ext2_follow_link,
};

int ext2_sync_file(filp* file, dentry* d)
{
    return ext2_sync_file_impl(file, d);
}

int ext2_ioctl(inode* ino, filp* file, unsigned int cmd, unsigned long arg)
{
    ext2_inode_info* ei = EXT2_I(ino);
    u32* user = reinterpret_cast<u32*>(arg);
    switch (cmd) {
    case EXT2_IOC_GETFLAGS:
        return put_user(ei->i_flags & EXT2_FL_USER_VISIBLE, user);
    case EXT2_IOC_SETFLAGS: {
        if (IS_RDONLY(ino))
            return -EROFS;
        if (current->fsuid != ino->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        u32 flags;
        if (get_user(flags, user))
            return -EFAULT;
        if (((flags ^ ei->i_flags) & (EXT2_APPEND_FL | EXT2_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE))
            return -EPERM;
        ei->i_flags = (flags & EXT2_FL_USER_MODIFIABLE) | (ei->i_flags & ~EXT2_FL_USER_MODIFIABLE);
        struct {
            u32 eflag;
            unsigned int iflag;
        } const map[] = {{EXT2_SYNC_FL, MS_SYNCHRONOUS},
                         {EXT2_IMMUTABLE_FL, S_IMMUTABLE},
                         {EXT2_APPEND_FL, S_APPEND},
                         {EXT2_NOATIME_FL, MS_NOATIME}};
        for (const auto& m : map) {
            if (ei->i_flags & m.eflag)
                ino->i_flags |= m.iflag;
            else
                ino->i_flags &= ~m.iflag;
        }
        ino->i_ctime = xtime.tv_sec;
        mark_inode_dirty(ino);
        return 0;
    }
    case EXT2_IOC_GETVERSION:
        return put_user(ino->i_generation, user);
    case EXT2_IOC_SETVERSION: {
        if (current->fsuid != ino->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        if (IS_RDONLY(ino))
            return -EROFS;
        u32 gen;
        if (get_user(gen, user))
            return -EFAULT;
        ino->i_generation = gen;
        ino->i_ctime = xtime.tv_sec;
        mark_inode_dirty(ino);
        return 0;
    }
    }
    return -ENOTTY;
}

void ext2_truncate(inode* ino)
{
    if (!(S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode) || S_ISLNK(ino->i_mode)))
        return;
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino))
        return;
    // A fast link keeps its text, not block numbers, in the array.
    if (S_ISLNK(ino->i_mode) && !ino->i_blocks)
        return;
    ext2_discard_prealloc(ino);
    const unsigned long P = EXT2_ADDR_PER_BLOCK(ino->i_sb);
    ext2_inode_info* ei = EXT2_I(ino);
    for (int rounds = 0;; rounds++) {
        int retry = ext2_trunc_direct(ino);
        retry |= trunc_tree(ino, EXT2_NDIR_BLOCKS, &ei->i_data[EXT2_IND_BLOCK], nullptr, 1);
        retry |= trunc_tree(ino, EXT2_NDIR_BLOCKS + P, &ei->i_data[EXT2_DIND_BLOCK], nullptr, 2);
        retry |= trunc_tree(ino, EXT2_NDIR_BLOCKS + P + P * P, &ei->i_data[EXT2_TIND_BLOCK], nullptr, 3);
        if (!retry)
            break;
        if (is_sync(ino) && (ino->i_state & I_DIRTY))
            ext2_sync_inode(ino);
        run_task_queue(&tq_disk);
        current->need_resched = 1;
        schedule();
    }
    ino->i_mtime = ino->i_ctime = xtime.tv_sec;
    mark_inode_dirty(ino);
}

} // extern "C"
