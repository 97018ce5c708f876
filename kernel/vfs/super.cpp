// Super blocks and file-system types: the registry of types (with sysfs
// and the "filesystems" text), the pool of super-block records with their
// lock, lookup by device, write-back, ustat, and the anonymous device
// numbers of device-less mounts. Mounting itself builds on these.
//
// A super-block record is in use while s_dev is non-zero; records are
// reused, never freed, at most max_super_blocks of them.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tamro/blkdev.h>
#include <tamro/err.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/init.h>
#include <tamro/module.h>
#include <tamro/mount.h>
#include <tamro/namei.h>
#include <tamro/nfs.h>
#include <tamro/rd.h>
#include <tamro/sched.h>
#include <tamro/slab.h>
#include <tamro/string.h>
#include <tamro/syscalls.h>
#include <tamro/vfs.h>

namespace {

file_system_type* file_systems;
unsigned long unnamed_dev_in_use[256 / 32];

// The link that holds the type called name, or the final empty link.
file_system_type** find_filesystem(const char* name)
{
    file_system_type** p = &file_systems;
    while (*p && strcmp((*p)->name, name))
        p = &(*p)->next;
    return p;
}

bool try_get_type(file_system_type* fs)
{
    return module_try_get(fs->owner);
}

super_block* sb_entry(list_head* l)
{
    return list_entry(l, super_block, s_list);
}

} // namespace

extern "C" {

list_head super_blocks = LIST_HEAD_INIT(super_blocks);
int nr_super_blocks;
int max_super_blocks = 256;

int register_filesystem(file_system_type* fs)
{
    if (!fs)
        return -EINVAL;
    if (fs->next)
        return -EBUSY;
    file_system_type** p = find_filesystem(fs->name);
    if (*p)
        return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(file_system_type* fs)
{
    return slist_unlink(&file_systems, fs) ? 0 : -EINVAL;
}

file_system_type* get_fs_type(const char* name)
{
    file_system_type* fs = *find_filesystem(name);
    return fs && try_get_type(fs) ? fs : nullptr;
}

void put_filesystem(file_system_type* fs)
{
    module_put(fs->owner);
}

long sys_sysfs(long option, long arg1, long arg2)
{
    switch (option) {
    case 1: {
        char* name = getname((const char*)arg1);
        if (IS_ERR(name))
            return PTR_ERR(name);
        long index = 0;
        file_system_type* fs = file_systems;
        for (; fs && strcmp(fs->name, name); fs = fs->next)
            index++;
        putname(name);
        return fs ? index : -EINVAL;
    }
    case 2: {
        file_system_type* fs = file_systems;
        for (long i = arg1; fs && i > 0; i--)
            fs = fs->next;
        if (arg1 < 0 || !fs || !try_get_type(fs))
            return -EINVAL;
        long ret = copy_to_user((void*)arg2, fs->name, strlen(fs->name) + 1) ? -EFAULT : 0;
        put_filesystem(fs);
        return ret;
    }
    case 3: {
        long n = 0;
        for (file_system_type* fs = file_systems; fs; fs = fs->next)
            n++;
        return n;
    }
    default:
        return -EINVAL;
    }
}

int get_filesystem_list(char* page)
{
    int len = 0;
    for (file_system_type* fs = file_systems; fs && len < 4016; fs = fs->next)
        len += sprintf(page + len, "%s\t%s\n", (fs->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", fs->name);
    return len;
}

void __wait_on_super(super_block* sb)
{
    wait_queue_entry wait = WAIT_QUEUE_ENTRY_INIT(wait, current);
    add_wait_queue(&sb->s_wait, &wait);
    for (;;) {
        current->state = TASK_UNINTERRUPTIBLE;
        if (!sb->s_lock)
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(&sb->s_wait, &wait);
}

super_block* get_super(kdev_t dev)
{
    if (!dev)
        return nullptr;
restart:
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = sb_entry(l);
        if (sb->s_dev != dev)
            continue;
        wait_on_super(sb);
        if (sb->s_dev == dev)
            return sb;
        goto restart; // reused while we slept
    }
    return nullptr;
}

super_block* get_empty_super(void)
{
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = sb_entry(l);
        if (sb->s_dev)
            continue;
        if (!sb->s_lock)
            return sb;
        printk("VFS: empty superblock %p locked!\n", sb);
    }
    if (nr_super_blocks >= max_super_blocks)
        return nullptr;
    super_block* sb = (super_block*)kmalloc(sizeof(super_block), ALLOC_KERNEL);
    if (!sb)
        return nullptr;
    nr_super_blocks++;
    memset(sb, 0, sizeof(*sb));
    list_init(&sb->s_dirty);
    list_add_tail(&sb->s_list, &super_blocks);
    init_waitqueue_head(&sb->s_wait);
    list_init(&sb->s_files);
    return sb;
}

super_block* read_super(kdev_t dev, bdev* bd, file_system_type* type, int flags, void* data, int silent)
{
    super_block* sb = get_empty_super();
    if (!sb)
        return nullptr;
    sb->s_dev = dev;
    sb->s_bdev = bd;
    sb->s_flags = flags;
    sb->s_dirt = 0;
    sema_init(&sb->s_vfs_rename_sem, 1);
    sb->s_type = type;
    lock_super(sb);
    if (!type->read_super(sb, data, silent)) {
        sb->s_dev = 0;
        sb->s_bdev = nullptr;
        sb->s_type = nullptr;
        unlock_super(sb);
        return nullptr;
    }
    unlock_super(sb);
    if (bd)
        bdget(dev); // the super block's own reference
    return sb;
}

void sync_supers(kdev_t dev)
{
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
        super_block* sb = sb_entry(l);
        if (!sb->s_dev || (dev && sb->s_dev != dev) || !sb->s_dirt)
            continue;
        wait_on_super(sb);
        if (!sb->s_dev || !sb->s_dirt || (dev && sb->s_dev != dev))
            continue;
        if (sb->s_op && sb->s_op->write_super)
            sb->s_op->write_super(sb);
    }
}

long sys_ustat(long dev, long ubuf)
{
    super_block* sb = get_super((kdev_t)dev);
    if (!sb)
        return -EINVAL;
    if (!sb->s_op || !sb->s_op->statfs)
        return -ENOSYS;
    statfs_record st;
    memset(&st, 0, sizeof(st));
    int err = sb->s_op->statfs(sb, &st);
    if (err)
        return err;
    ustat_record u;
    memset(&u, 0, sizeof(u));
    u.f_tfree = st.f_bfree;
    u.f_tinode = st.f_ffree;
    return copy_to_user((void*)ubuf, &u, sizeof(u)) ? -EFAULT : 0;
}

kdev_t get_unnamed_dev(void)
{
    for (unsigned minor = 1; minor < 256; minor++) {
        unsigned long flags = local_irq_save();
        unsigned long& word = unnamed_dev_in_use[minor / 32];
        unsigned long bit = 1UL << (minor % 32);
        bool was = word & bit;
        word |= bit;
        local_irq_restore(flags);
        if (!was)
            return (kdev_t)minor;
    }
    return 0;
}

void put_unnamed_dev(kdev_t dev)
{
    if (!dev || (dev >> 8))
        return;
    unsigned minor = dev & 0xff;
    unsigned long flags = local_irq_save();
    unsigned long& word = unnamed_dev_in_use[minor / 32];
    unsigned long bit = 1UL << (minor % 32);
    bool was = word & bit;
    word &= ~bit;
    local_irq_restore(flags);
    if (!was)
        printk("VFS: put_unnamed_dev: freeing unused device %02x:%02x\n", dev >> 8, dev & 0xff);
}

// The kernel log's end: where the next byte goes, counted from the start.
static unsigned long log_end(void)
{
    return log_oldest + log_count;
}

// What a file system type said when it refused the root: the first line it
// logged since from (without its level), or that it said nothing.
static void say_refusal(const char* type, unsigned long from, unsigned long to)
{
    char why[96];
    unsigned n = 0;
    if (from < log_oldest)
        from = log_oldest;
    if (from + 3 <= to && log_buf[from & LOG_BUF_MASK] == '<' && log_buf[(from + 2) & LOG_BUF_MASK] == '>')
        from += 3;
    for (; from < to && n < sizeof why - 1; from++) {
        char c = log_buf[from & LOG_BUF_MASK];
        if (c == '\n')
            break;
        why[n++] = c;
    }
    why[n] = 0;
    printk("VFS: %s refused it: %s\n", type, n ? why : "without a message (most often: not one of its volumes)");
}

// The device initcall: every device, then the RAM-disk image when
// "load_ramdisk=" asks for it, before anything mounts the root.
__init int device_setup(void)
{
    device_init();
    rd_load();
    return 0;
}

// Run by the init thread once every file system of the initcalls has
// registered: the NFS client is not one of them.
__init void filesystem_setup(void)
{
    nfs_init();
}

// Mounts ROOT_DEV as the root and working directory of the init thread
// (and so of every process it starts). Any failure stops the system.
__init void mount_root(void)
{
    if (!ROOT_DEV)
        panic("I have no root and I want to scream");
    char name[8];
    snprintf(name, sizeof name, "%02x:%02x", ROOT_DEV >> 8, ROOT_DEV & 0xff);
    bdev* bd = bdget(ROOT_DEV);
    if (!bd)
        panic("mount_root: unable to allocate root device");
    bd->bd_op = nullptr; // the open looks the driver up
    bool read_only = root_mount_flags & MS_RDONLY;
    int err = blkdev_get(bd, read_only ? FMODE_READ : FMODE_READ | FMODE_WRITE, 0, BDEV_FS);
    if (err == -EROFS) {
        root_mount_flags |= MS_RDONLY;
        err = blkdev_get(bd, FMODE_READ, 0, BDEV_FS);
    }
    if (err) {
        printk("VFS: Cannot open root device \"%s\" or %s\n", root_name, name);
        printk("Please append a correct \"root=\" boot option\n");
        panic("VFS: Unable to mount root fs on %s", name);
    }
    check_disk_change(ROOT_DEV);

    super_block* sb = nullptr;
    file_system_type* fs = file_systems;
    // Where each type's try began in the log, to say afterwards why each
    // refused (the types probe silently, but a few say what they found).
    static unsigned long tried_from[16];
    static file_system_type* tried[16];
    unsigned ntried = 0;
    for (; fs; fs = fs->next) {
        if (!(fs->fs_flags & FS_REQUIRES_DEV) || !try_get_type(fs))
            continue;
        if ((sb = get_super(ROOT_DEV))) {
            sb->s_bdev = bd; // mounted already (by the RAM-disk loader)
            break;
        }
        unsigned long from = log_end();
        if ((sb = read_super(ROOT_DEV, bd, fs, root_mount_flags, nullptr, 1)))
            break;
        if (ntried < 16) {
            tried_from[ntried] = from;
            tried[ntried++] = fs;
        }
        put_filesystem(fs);
    }
    if (!sb) {
        unsigned long end = log_end();
        printk("VFS: no file system type takes the root device %s:\n", name);
        for (unsigned i = 0; i < ntried; i++)
            say_refusal(tried[i]->name, tried_from[i], i + 1 < ntried ? tried_from[i + 1] : end);
        panic("VFS: Unable to mount root fs on %s", name);
    }

    // A file system that forced itself read-only (a revision it cannot
    // write, a disk that refuses writes) stays so whatever "rw" asked.
    root_mount_flags |= sb->s_flags & MS_RDONLY;
    sb->s_flags = root_mount_flags;
    fs_struct* task_fs = current->fs;
    if (task_fs->root)
        dput(task_fs->root);
    if (task_fs->pwd)
        dput(task_fs->pwd);
    task_fs->root = dget(sb->s_root);
    task_fs->pwd = dget(sb->s_root);
    printk("VFS: Mounted root (%s filesystem)%s.\n", fs->name, (root_mount_flags & MS_RDONLY) ? " readonly" : "");
    vfsmnt* root_entry;
    {
        kernel_addr_limit_scope kernel_names;
        root_entry = add_vfsmnt(sb, "/dev/root", "/");
    }
    if (!root_entry)
        panic("VFS: add_vfsmnt failed for root fs");
    bdput(bd); // the super block holds its own
}

} // extern "C"

__initcall(device_setup);

void unlock_super(super_block* sb)
{
    sb->s_lock = 0;
    wake_up(&sb->s_wait);
}
