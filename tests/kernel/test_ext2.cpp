// ext2 on the memory disk: volumes mke2fs made at build time read back
// byte for byte, the mount options, damaged volumes refused or handled by
// the error policy, a nearly full volume, and the speed of a cached read.
// The last case leaves units 2 and 3 mounted at /e2a and /e2b for t_ext2;
// user_programs_ext2.cpp unmounts them after the programs and writes the
// volumes to the log (ext2_dump_unit), where check_ext2_dump.py gives them
// to e2fsck and debugfs.
#include <abi/dirent.h>
#include <abi/fcntl.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <ktest.h>
#include <ktest_speed.h>
#include <ktest_vfs.h>
#include <memdisk.h>
#include <tamro/blkdev.h>
#include <tamro/buffer.h>
#include <tamro/err.h>
#include <tamro/ext2_fs.h>
#include <tamro/file.h>
#include <tamro/kernel.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/open.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>

namespace {

kdev_t unit_dev(int unit)
{
    return MKDEV(MEMDISK_MAJOR, unit << MEMDISK_SHIFT);
}

unsigned char big_byte(unsigned long i)
{
    return (unsigned char)(i * 7 + (i >> 9) + 3);
}

char log_text[8192];

bool log_has(unsigned long since, const char* text)
{
    ktest_log_since(since, log_text, sizeof log_text);
    return strstr(log_text, text) != nullptr;
}

// Mounts the unit's ext2 volume at dir (made when missing) through a node
// named node; the mount's result.
int mount_unit(int unit, const char* node, const char* dir, int flags, const char* options)
{
    kernel_addr_limit_scope k;
    (void)sys_mkdir((long)dir, 0777);
    dentry* n = do_mknod(node, S_IFBLK | 0600, unit_dev(unit));
    if (IS_ERR(n))
        n = namei(node);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    static char opts[128];
    opts[0] = 0;
    if (options)
        strlcpy(opts, options, sizeof opts);
    int err = do_mount(n->d_inode->i_bdev, node, dir, "ext2", flags, options ? opts : nullptr);
    dput(n);
    return err;
}

long k_umount(const char* dir)
{
    kernel_addr_limit_scope k;
    return sys_umount2((long)dir, 0);
}

// The build's damaged or nearly full volume on unit 1, nothing of the
// unit's earlier contents left in the caches.
bool load_variant(const char* name)
{
    unsigned long bytes, sectors;
    const unsigned char* v = memdisk_ext2_variant(name, &bytes);
    unsigned char* mem = memdisk_unit(1, &sectors);
    if (!v || bytes > sectors * 512)
        return false;
    invalidate_buffers(unit_dev(1));
    memcpy(mem, v, bytes);
    memset(mem + bytes, 0, sectors * 512 - bytes);
    return true;
}

// Unit 1 blank again, as the other suites (and the root mount) expect it.
void clear_scratch()
{
    unsigned long sectors;
    invalidate_buffers(unit_dev(1));
    memset(memdisk_unit(1, &sectors), 0, sectors * 512);
}

// A whole file read through its file operations; bytes read or an error.
long read_file(const char* path, void* buf, long n, loff_t at = 0)
{
    kernel_addr_limit_scope k;
    filp* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long got = 0;
    loff_t pos = at;
    while (got < n) {
        long r = f->f_op->read(f, (char*)buf + got, n - got, &pos);
        if (r <= 0) {
            if (r < 0)
                got = r;
            break;
        }
        got += r;
    }
    filp_close(f, nullptr);
    return got;
}

long k_readlink(const char* path, char* buf, long n)
{
    kernel_addr_limit_scope k;
    return sys_readlink((long)path, (long)buf, n);
}

long k_statfs(const char* path, statfs_record* st)
{
    kernel_addr_limit_scope k;
    return sys_statfs((long)path, (long)st);
}

// Names of a directory through getdents, joined by blanks; the call's last result.
long list_dir(const char* path, char* out, unsigned long n)
{
    kernel_addr_limit_scope k;
    long fd = sys_open((long)path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    static char buf[1024];
    long r;
    out[0] = 0;
    while ((r = sys_getdents(fd, (long)buf, sizeof buf)) > 0)
        for (long at = 0; at < r;) {
            dirent* d = (dirent*)(buf + at);
            unsigned long used = strlen(out);
            snprintf(out + used, n - used, "%s ", d->d_name);
            at += d->d_reclen;
        }
    sys_close(fd, 0, 0);
    return r;
}

char base64_digit(unsigned v)
{
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[v & 63];
}

} // namespace

// Writes the first bytes of the unit to the log as "e2dump TAG SECTOR
// BASE64" lines, one per 512-byte sector that is not all zeros, between
// "e2dump TAG begin BYTES" and "e2dump TAG end". The log view reads the
// ring every emulated millisecond; a tick of sleep now and then keeps the
// ring from wrapping under it.
void ext2_dump_unit(const char* tag, int unit, unsigned long bytes)
{
    unsigned long sectors;
    const unsigned char* mem = memdisk_unit(unit, &sectors);
    if (bytes > sectors * 512)
        bytes = sectors * 512;
    printk("e2dump %s begin %lu\n", tag, bytes);
    static char line[700];
    int lines = 0;
    for (unsigned long s = 0; s < bytes / 512; s++) {
        const unsigned char* p = mem + s * 512;
        bool zero = true;
        for (int i = 0; i < 512 && zero; i++)
            zero = !p[i];
        if (zero)
            continue;
        char* o = line;
        for (int i = 0; i < 512; i += 3) {
            unsigned v = p[i] << 16 | (i + 1 < 512 ? p[i + 1] << 8 : 0) | (i + 2 < 512 ? p[i + 2] : 0);
            *o++ = base64_digit(v >> 18);
            *o++ = base64_digit(v >> 12);
            *o++ = i + 1 < 512 ? base64_digit(v >> 6) : '=';
            *o++ = i + 2 < 512 ? base64_digit(v) : '=';
        }
        *o = 0;
        printk("e2dump %s %lu %s\n", tag, s, line);
        if (++lines % 8 == 0) {
            current->state = TASK_UNINTERRUPTIBLE;
            schedule_timeout(1);
        }
    }
    printk("e2dump %s end\n", tag);
    current->state = TASK_UNINTERRUPTIBLE;
    schedule_timeout(2);
}

KTEST(ext2_mount_options)
{
    struct row {
        const char* text;
        int accepted;
        unsigned long opt_in, opt_out;
        unsigned long sb;
        unsigned short uid, gid;
        const char* message;
    } const rows[] = {
        {"", 1, 0, 0, 1, 0, 0, nullptr},
        {"minixdf,debug,nouid32", 1, 0, 0x0288, 1, 0, 0, nullptr},
        {"bsddf,grpid", 1, 0x0080, 0x0004, 1, 0, 0, nullptr},
        {"errors=panic,errors=continue", 1, 0, 0x0010, 1, 0, 0, nullptr},
        {"errors=remount-ro", 1, 0x0050, 0x0020, 1, 0, 0, nullptr},
        {"nogrpid,sysvgroups,quota,noquota,usrquota,grpquota", 1, 0x0004, 0, 1, 0, 0, nullptr},
        {"resuid=0x10,resgid=010,sb=8193", 1, 0, 0, 8193, 16, 8, nullptr},
        {"check", 1, 0x0001, 0, 1, 0, 0, nullptr},
        {"check=strict", 1, 0, 0, 1, 0, 0, "EXT2 Check option not supported\n"},
        {"errors", 0, 0, 0, 1, 0, 0, "EXT2-fs: the errors option requires an argument"},
        {"errors=maybe", 0, 0, 0, 1, 0, 0, "EXT2-fs: Invalid errors option: maybe\n"},
        {"resuid", 0, 0, 0, 1, 0, 0, "EXT2-fs: the resuid option requires an argument"},
        {"resgid=12x", 0, 0, 0, 1, 0, 0, "EXT2-fs: Invalid resgid option: x\n"},
        {"sb=", 0, 0, 0, 1, 0, 0, nullptr},
        {"acl", 0, 0, 0, 1, 0, 0, "EXT2-fs: Unrecognized mount option acl\n"},
    };
    for (const row& r : rows) {
        char text[80];
        strlcpy(text, r.text, sizeof text);
        unsigned long sb = 1, opt = r.opt_in;
        unsigned short uid = 0, gid = 0;
        unsigned long since = ktest_log_end();
        int ok = ext2_parse_options(text, &sb, &uid, &gid, &opt);
        KEXPECT_EQ(ok, r.accepted);
        if (ok) {
            KEXPECT_EQ(opt, r.opt_out);
            KEXPECT_EQ(sb, r.sb);
            KEXPECT_EQ(uid, r.uid);
            KEXPECT_EQ(gid, r.gid);
        }
        if (r.message && !log_has(since, r.message))
            ktest_fail_strings(__FILE__, __LINE__, "message", "log", r.message, log_text);
    }
    unsigned long sb = 1, opt = 0;
    unsigned short uid = 0, gid = 0;
    KEXPECT_EQ(ext2_parse_options(nullptr, &sb, &uid, &gid, &opt), 1);
}

KTEST(ext2_damaged_volumes_are_refused_or_read_only)
{
    struct row {
        const char* variant;
        int flags;
        int result;
        const char* message;
        bool read_only; // mounted read-only
    } const rows[] = {
        {"bad_magic", 0, -EINVAL, "VFS: Can't find an ext2 filesystem on dev tmd(60,64).\n", false},
        {"bad_incompat", 0, -EINVAL, "EXT2-fs: tmd(60,64): couldn't mount because of unsupported optional features.\n",
         false},
        {"bad_incompat", MS_RDONLY, -EINVAL, "couldn't mount because of unsupported optional features", false},
        {"rocompat", 0, -EINVAL, "EXT2-fs: tmd(60,64): couldn't mount RDWR because of unsupported optional features.\n",
         false},
        {"rocompat", MS_RDONLY, 0, nullptr, true},
        {"bad_gdt", 0, -EINVAL,
         "EXT2-fs error (device tmd(60,64)): ext2_check_descriptors: Inode table for group 0 not in group (block 5000)!\n",
         false},
        {"rev2", 0, 0, "EXT2-fs warning: revision level too high, forcing read/only mode\n", true},
        {"unclean", 0, 0, "EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n", false},
        {"full", 0, 0, nullptr, false},
    };
    for (const row& r : rows) {
        KEXPECT_TRUE(load_variant(r.variant));
        unsigned long since = ktest_log_end();
        int err = mount_unit(1, "/e2_scratch", "/e2x", r.flags, nullptr);
        KEXPECT_EQ(err, r.result);
        if (r.message && !log_has(since, r.message))
            ktest_fail_strings(__FILE__, __LINE__, r.variant, "log", r.message, log_text);
        if (!err) {
            kernel_addr_limit_scope k;
            dentry* d = namei("/e2x");
            KEXPECT_TRUE(!IS_ERR(d));
            if (!IS_ERR(d)) {
                KEXPECT_EQ((d->d_inode->i_sb->s_flags & MS_RDONLY) != 0, r.read_only);
                KEXPECT_EQ(d->d_inode->i_ino, 2UL);
                dput(d);
            }
            KEXPECT_EQ(k_umount("/e2x"), 0L);
        }
    }
    // Released, the unclean volume stays unchecked (only e2fsck makes it
    // clean); a clean one is clean again, one mount later.
    unsigned long sectors;
    const ext2_super_block* es = (const ext2_super_block*)(memdisk_unit(1, &sectors) + 1024);
    KEXPECT_TRUE(load_variant("unclean"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, nullptr), 0);
    KEXPECT_EQ(es->s_state, 0); // the buffer is the disk's only after the release
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    KEXPECT_EQ(es->s_state, 0);
    KEXPECT_EQ(es->s_mnt_count, 1);
    KEXPECT_TRUE(load_variant("full"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, nullptr), 0);
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    KEXPECT_EQ(es->s_state, EXT2_VALID_FS);
    KEXPECT_EQ(es->s_mnt_count, 1);
    clear_scratch();
}

KTEST(ext2_corruption_follows_the_error_policy)
{
    static char buf[4096];
    // A block number past the volume's end: reported, the read fails, the
    // volume stays writable with errors=continue and records the error.
    KEXPECT_TRUE(load_variant("bad_block"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, "errors=continue"), 0);
    unsigned long since = ktest_log_end();
    KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), (long)-EIO);
    KEXPECT_TRUE(log_has(since, "EXT2-fs error (device tmd(60,64)): ext2_get_block: block 99999 of inode 12 outside the volume's data"));
    {
        kernel_addr_limit_scope k;
        dentry* d = namei("/e2x");
        KEXPECT_TRUE(!IS_ERR(d) && !(d->d_inode->i_sb->s_flags & MS_RDONLY));
        if (!IS_ERR(d))
            dput(d);
        // Truncating it must not free the bogus block.
        long fd = sys_open((long)"/e2x/file", O_WRONLY | O_TRUNC, 0);
        KEXPECT_TRUE(fd >= 0);
        sys_close(fd, 0, 0);
    }
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    unsigned long sectors;
    const ext2_super_block* es = (const ext2_super_block*)(memdisk_unit(1, &sectors) + 1024);
    KEXPECT_EQ(es->s_state, EXT2_VALID_FS | EXT2_ERROR_FS);

    // A map pointing into the inode table: neither read nor written
    // through, nor freed by truncation; the table stays as it was.
    KEXPECT_TRUE(load_variant("bad_zone"));
    static unsigned char table[2048];
    memcpy(table, memdisk_unit(1, &sectors) + 5 * 1024, sizeof table);
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, "errors=continue"), 0);
    since = ktest_log_end();
    KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), (long)-EIO);
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/e2x/file", O_WRONLY, 0);
        KEXPECT_TRUE(fd >= 0);
        memset(buf, 0x77, 100);
        KEXPECT_EQ(sys_write(fd, (long)buf, 100), (long)-EIO);
        KEXPECT_EQ(sys_ftruncate(fd, 0), 0L);
        sys_close(fd, 0, 0);
    }
    KEXPECT_TRUE(log_has(since, "ext2_get_block: block 5 of inode 12 outside the volume's data"));
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    // The table's own records changed only where inode 12 was written back.
    const unsigned char* now = memdisk_unit(1, &sectors) + 5 * 1024;
    KEXPECT_TRUE(!memcmp(now, table, 11 * 128) && !memcmp(now + 12 * 128, table + 12 * 128, sizeof table - 12 * 128));
    const ext2_group_desc* gd = (const ext2_group_desc*)(memdisk_unit(1, &sectors) + 2048);
    const ext2_group_desc* gd_before = (const ext2_group_desc*)(memdisk_ext2_variant("bad_zone", &sectors) + 2048);
    KEXPECT_EQ(gd->bg_free_blocks_count, gd_before->bg_free_blocks_count + 2); // blocks 21 and 22 only

    // A loop in the block map (the indirect block is one of the file's data
    // blocks and names itself): reading ends at the first bad entry, and
    // deleting the file frees each of its blocks once, reporting the rest.
    KEXPECT_TRUE(load_variant("map_loop"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, "errors=continue"), 0);
    since = ktest_log_end();
    KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), 4096L);
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/e2x/file", O_RDONLY, 0);
        KEXPECT_TRUE(fd >= 0);
        static char whole[14 * 1024];
        long got = sys_read(fd, (long)whole, sizeof whole);
        KEXPECT_TRUE(got == -EIO || (got >= 12 * 1024 && got < 14 * 1024));
        sys_close(fd, 0, 0);
        KEXPECT_EQ(sys_unlink((long)"/e2x/file"), 0L);
    }
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    gd = (const ext2_group_desc*)(memdisk_unit(1, &sectors) + 2048);
    gd_before = (const ext2_group_desc*)(memdisk_ext2_variant("map_loop", &sectors) + 2048);
    KEXPECT_EQ(gd->bg_free_blocks_count, gd_before->bg_free_blocks_count + 3); // its three blocks, once each

    // The volume's own policy: the first error remounts read-only.
    KEXPECT_TRUE(load_variant("errors_ro"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, nullptr), 0);
    since = ktest_log_end();
    KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), (long)-EIO);
    KEXPECT_TRUE(log_has(since, "Remounting filesystem read-only\n"));
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_mkdir((long)"/e2x/new", 0777), (long)-EROFS);
    }
    KEXPECT_EQ(k_umount("/e2x"), 0L);

    // A directory entry shorter than the minimum: reading stops with the
    // report; lookups find nothing; nothing crashes.
    KEXPECT_TRUE(load_variant("bad_dirent"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", MS_RDONLY, nullptr), 0);
    since = ktest_log_end();
    char names[256];
    KEXPECT_EQ(list_dir("/e2x", names, sizeof names), 0L);
    KEXPECT_STREQ(names, "");
    KEXPECT_TRUE(log_has(since, "ext2_readdir: bad entry in directory #2: rec_len is smaller than minimal - offset=0"));
    KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), (long)-ENOENT);
    KEXPECT_EQ(k_umount("/e2x"), 0L);

    // A name running past its record, a record running past the block:
    // reported, the walk stops there, nothing is read beyond the block.
    static const struct {
        const char* variant;
        const char* report;
    } bad_entries[] = {
        {"bad_name", "bad entry in directory #2: rec_len is too small for name_len - offset=12"},
        {"bad_reclen", "bad entry in directory #2: directory entry across blocks - offset=12"},
    };
    for (const auto& b : bad_entries) {
        KEXPECT_TRUE(load_variant(b.variant));
        KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", MS_RDONLY, nullptr), 0);
        since = ktest_log_end();
        KEXPECT_EQ(list_dir("/e2x", names, sizeof names), 0L);
        KEXPECT_TRUE(log_has(since, b.report));
        KEXPECT_EQ(read_file("/e2x/file", buf, sizeof buf), (long)-ENOENT);
        KEXPECT_EQ(k_umount("/e2x"), 0L);
    }
    clear_scratch();
}

// Writing into a nearly full volume until it is full: the last write comes
// back short or with ENOSPC, nothing is lost, and e2fsck agrees (the
// volume goes to the log as "full").
KTEST(ext2_nearly_full_volume)
{
    KEXPECT_TRUE(load_variant("full"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, nullptr), 0);
    statfs_record st;
    KEXPECT_EQ(k_statfs("/e2x", &st), 0L);
    KEXPECT_EQ(st.f_bfree, 11);
    KEXPECT_EQ(st.f_type, EXT2_SUPER_MAGIC);
    static char chunk[1000];
    memset(chunk, 'f', sizeof chunk);
    long total = 0, last = 0;
    {
        kernel_addr_limit_scope k;
        long fd = sys_open((long)"/e2x/more", O_WRONLY | O_CREAT, 0644);
        KEXPECT_TRUE(fd >= 0);
        for (int i = 0; i < 40; i++) {
            last = sys_write(fd, (long)chunk, sizeof chunk);
            if (last <= 0)
                break;
            total += last;
        }
        sys_close(fd, 0, 0);
        KEXPECT_EQ(sys_mkdir((long)"/e2x/nospace", 0777), (long)-ENOSPC);
    }
    KEXPECT_EQ(last, (long)-ENOSPC);
    // 11 free blocks, all reached through direct slots; the write that
    // needs a twelfth fails as a whole.
    KEXPECT_EQ(total, 11000L);
    KEXPECT_EQ(k_statfs("/e2x", &st), 0L);
    KEXPECT_EQ(st.f_bfree, 0);
    static char back[12000];
    KEXPECT_EQ(read_file("/e2x/more", back, 12000), 11000L);
    bool same = true;
    for (unsigned i = 0; i < 11000; i++)
        same = same && back[i] == 'f';
    KEXPECT_TRUE(same);
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    ext2_dump_unit("full", 1, 128 * 1024);
    clear_scratch();
}

// Read-only to read-write and back: the clean bit goes while writable and
// comes back on the way to read-only; options given on remount add to the
// current ones.
KTEST(ext2_remount_both_ways)
{
    KEXPECT_TRUE(load_variant("full"));
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", MS_RDONLY, "resuid=7"), 0);
    super_block* sb = nullptr;
    {
        kernel_addr_limit_scope k;
        dentry* d = namei("/e2x");
        KEXPECT_TRUE(!IS_ERR(d));
        if (IS_ERR(d))
            return;
        sb = d->d_inode->i_sb;
        dput(d);
    }
    ext2_sb_info* sbi = EXT2_SB(sb);
    KEXPECT_EQ(sbi->s_resuid, 7);
    KEXPECT_EQ(sbi->s_es->s_state, EXT2_VALID_FS);
    static char opts[32];
    strlcpy(opts, "errors=remount-ro", sizeof opts);
    KEXPECT_EQ(do_remount_sb(sb, 0, opts), 0);
    KEXPECT_EQ(sb->s_flags & MS_RDONLY, 0UL);
    KEXPECT_EQ(sbi->s_es->s_state, 0);
    KEXPECT_EQ(sbi->s_mount_opt, (unsigned long)EXT2_MOUNT_ERRORS_RO);
    KEXPECT_EQ(sbi->s_resuid, 7); // kept
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_mkdir((long)"/e2x/d", 0755), 0L);
    }
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr), 0);
    KEXPECT_EQ(sbi->s_es->s_state, EXT2_VALID_FS);
    {
        kernel_addr_limit_scope k;
        KEXPECT_EQ(sys_mkdir((long)"/e2x/e", 0755), (long)-EROFS);
    }
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    unsigned long sectors;
    const ext2_super_block* es = (const ext2_super_block*)(memdisk_unit(1, &sectors) + 1024);
    KEXPECT_EQ(es->s_state, EXT2_VALID_FS);
    KEXPECT_EQ(es->s_mnt_count, 1);
    clear_scratch();
}

// A disk that refuses the super block's write: a read-write mount comes
// up read-only with the warning and the volume untouched, and a remount to
// read-write is refused with EROFS, leaving it read-only.
KTEST(ext2_unwritable_disk_stays_read_only)
{
    KEXPECT_TRUE(load_variant("full"));
    unsigned long sectors;
    const ext2_super_block* disk_es = (const ext2_super_block*)(memdisk_unit(1, &sectors) + 1024);
    unsigned long since = ktest_log_end();
    memdisk_fail_writes = 1;
    KEXPECT_EQ(mount_unit(1, "/e2_scratch", "/e2x", 0, nullptr), 0);
    KEXPECT_TRUE(log_has(since, "EXT2-fs warning: the super block cannot be written, forcing read/only mode\n"));
    super_block* sb = nullptr;
    {
        kernel_addr_limit_scope k;
        dentry* d = namei("/e2x");
        KEXPECT_TRUE(!IS_ERR(d));
        if (IS_ERR(d))
            return;
        sb = d->d_inode->i_sb;
        dput(d);
        KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
        KEXPECT_EQ(sys_mkdir((long)"/e2x/d", 0755), (long)-EROFS);
    }
    KEXPECT_EQ(EXT2_SB(sb)->s_es->s_state, EXT2_VALID_FS); // as the disk has it
    KEXPECT_EQ(EXT2_SB(sb)->s_es->s_mnt_count, 0);
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr), -EROFS);
    memdisk_fail_writes = 0;
    KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr), 0); // the disk writes again
    KEXPECT_EQ(sb->s_flags & MS_RDONLY, 0UL);
    KEXPECT_EQ(k_umount("/e2x"), 0L);
    KEXPECT_EQ(disk_es->s_state, EXT2_VALID_FS);
    KEXPECT_EQ(disk_es->s_mnt_count, 1);
    clear_scratch();
}

// What mke2fs -d put on the volumes reads back byte for byte, through the
// direct, single and (1 KB blocks) double indirect blocks; the links, fast
// and slow, resolve. Both volumes stay mounted for t_ext2.
KTEST(ext2_host_files_read_back)
{
    KEXPECT_EQ(mount_unit(MEMDISK_EXT2_1K, "/e2_1k", "/e2a", 0, nullptr), 0);
    KEXPECT_EQ(mount_unit(MEMDISK_EXT2_4K, "/e2_4k", "/e2b", 0, nullptr), 0);
    char* buf = (char*)kmalloc(65536, ALLOC_KERNEL);
    static const char* const dirs[] = {"/e2a", "/e2b"};
    for (const char* dir : dirs) {
        char path[64];
        snprintf(path, sizeof path, "%s/big.bin", dir);
        unsigned long bad = 0, total = 0;
        for (long at = 0; at < 320000; at += 65536) {
            long got = read_file(path, buf, 65536, at);
            KEXPECT_EQ(got, at + 65536 <= 300000 ? 65536L : (300000 - at > 0 ? 300000 - at : 0L));
            for (long i = 0; i < got; i++)
                bad += (unsigned char)buf[i] != big_byte(at + i);
            total += got > 0 ? got : 0;
        }
        KEXPECT_EQ(total, 300000UL);
        KEXPECT_EQ(bad, 0UL);
        snprintf(path, sizeof path, "%s/sub/inner.txt", dir);
        KEXPECT_EQ(read_file(path, buf, 100), 6L);
        KEXPECT_TRUE(!memcmp(buf, "inner\n", 6));
        snprintf(path, sizeof path, "%s/fast", dir);
        KEXPECT_EQ(read_file(path, buf, 100), 20L); // through the link
        KEXPECT_TRUE(!memcmp(buf, "hello from the host\n", 20));
        KEXPECT_EQ(k_readlink(path, buf, 100), 9L);
        KEXPECT_TRUE(!memcmp(buf, "hello.txt", 9));
        snprintf(path, sizeof path, "%s/slow", dir);
        KEXPECT_EQ(k_readlink(path, buf, 100), 77L);
        KEXPECT_TRUE(!memcmp(buf, "sub/long-name-long-name-", 24) && !memcmp(buf + 74, "end", 3));
        char names[256] = " ";
        KEXPECT_EQ(list_dir(dir, names + 1, sizeof names - 1), 0L);
        KEXPECT_EQ(strlen(names), strlen(" . .. lost+found hello.txt big.bin sub fast slow "));
        static const char* const expected[] = {" . ", " .. ", " lost+found ", " hello.txt ",
                                               " big.bin ", " sub ",  " fast ",       " slow "};
        for (const char* name : expected)
            KEXPECT_TRUE(strstr(names, name) != nullptr);
    }
    kfree(buf);
    statfs_record st;
    KEXPECT_EQ(k_statfs("/e2a", &st), 0L);
    KEXPECT_EQ(st.f_bsize, 1024);
    KEXPECT_EQ(st.f_namelen, 255);
    KEXPECT_EQ(k_statfs("/e2b", &st), 0L);
    KEXPECT_EQ(st.f_bsize, 4096);
}

// A cached 64 KB file read in one call, against the copy routine alone.
KTEST(ext2_speed_cached_read)
{
    constexpr long N = 65536;
    char* buf = (char*)kmalloc(N, ALLOC_KERNEL);
    static const char* const paths[] = {"/e2a/big.bin", "/e2b/big.bin"};
    for (const char* path : paths) {
        kernel_addr_limit_scope k;
        filp* f = filp_open(path, O_RDONLY, 0);
        KEXPECT_TRUE(!IS_ERR(f));
        if (IS_ERR(f))
            continue;
        long got = 0;
        unsigned long reading = ktest_best_of(
            [&] {
                loff_t pos = 0;
                got = f->f_op->read(f, buf, N, &pos);
            },
            4);
        KEXPECT_EQ(got, N);
        static char src[4096];
        unsigned long copying = ktest_best_of(
            [&] {
                for (long i = 0; i < N; i += 4096)
                    (void)copy_to_user(buf + i, src, 4096);
            },
            4);
        printk("speed: read of a cached 64 KB ext2 file (%s) %lu instructions, %lu.%02lu per byte; the copy alone "
               "%lu.%02lu per byte: %lu%% more\n",
               path, reading, reading / N, reading * 100 / N % 100, copying / N, copying * 100 / N % 100,
               (reading - copying) * 100 / copying);
        KEXPECT_TRUE(reading < copying * 2);
        filp_close(f, nullptr);
    }
    kfree(buf);
}

// 32 fast links nested inside each other on ext2 (the text held in the
// inode) must fit the kernel stack as the cached file system's do.
KTEST(ext2_deepest_fast_link_nesting_fits_the_kernel_stack)
{
    ktest_link_nesting r = ktest_nested_links("/e2a/chain", true);
    printk("stack: 32 nested ext2 fast links take %ld bytes below the caller; %ld bytes stay free above the task "
           "record\n",
           r.used, r.room);
    KEXPECT_TRUE(r.resolved);
    KEXPECT_TRUE(r.used < 6000 && r.room > 1024);
}

// A fast link is followed to the end of its size, not to the first zero
// byte in the block array: a record with bytes after the text, or with a
// size that leaves no room for an end, is followed by its first i_size
// (at most 60) bytes. The records are changed in memory only.
KTEST(ext2_fast_link_followed_to_its_size)
{
    kernel_addr_limit_scope k;
    KEXPECT_EQ(sys_mkdir((long)"/e2a/fl", 0755), 0L);
    KEXPECT_EQ(sys_mknod((long)"/e2a/fl/abc", S_IFREG | 0644, 0), 0L);
    KEXPECT_EQ(sys_mknod((long)"/e2a/fl/abcde", S_IFREG | 0644, 0), 0L);
    KEXPECT_EQ(sys_symlink((long)"abc", (long)"/e2a/fl/ln"), 0L);
    dentry* link = lookup_dentry("/e2a/fl/ln", nullptr, 0);
    KEXPECT_TRUE(!IS_ERR(link) && link->d_inode);
    if (IS_ERR(link) || !link->d_inode)
        return;
    inode* ino = link->d_inode;
    char* text = reinterpret_cast<char*>(EXT2_I(ino)->i_data);
    struct {
        const char* bytes; // the block array's first bytes
        loff_t size;
        const char* reached; // null: nothing by that name
    } cases[] = {
        {"abc", 3, "/e2a/fl/abc"},
        {"abcde", 3, "/e2a/fl/abc"},
        {"abcdeabcdeabcdeabcdeabcdeabcdeabcdeabcdeabcdeabcdeabcdeabcde", 60, nullptr},
    };
    for (auto& c : cases) {
        memset(text, 0, sizeof(EXT2_I(ino)->i_data));
        memcpy(text, c.bytes, strlen(c.bytes));
        ino->i_size = c.size;
        dentry* d = lookup_dentry("/e2a/fl/ln", nullptr, LOOKUP_FOLLOW);
        dentry* want = c.reached ? lookup_dentry(c.reached, nullptr, 0) : nullptr;
        if (c.reached)
            KEXPECT_TRUE(!IS_ERR(d) && d == want);
        else
            KEXPECT_TRUE(IS_ERR(d) || !d->d_inode);
        if (!IS_ERR(d))
            dput(d);
        if (want && !IS_ERR(want))
            dput(want);
    }
    memset(text, 0, sizeof(EXT2_I(ino)->i_data));
    memcpy(text, "abc", 3);
    ino->i_size = 3;
    dput(link);
    KEXPECT_EQ(sys_unlink((long)"/e2a/fl/ln"), 0L);
    KEXPECT_EQ(sys_unlink((long)"/e2a/fl/abc"), 0L);
    KEXPECT_EQ(sys_unlink((long)"/e2a/fl/abcde"), 0L);
    KEXPECT_EQ(sys_rmdir((long)"/e2a/fl"), 0L);
}
