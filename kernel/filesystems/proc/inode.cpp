// /proc inodes and super blocks: inodes made from entries, the mount with
// its owner options, and the list of mounted instances.
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/statfs.h>
#include <asm/current.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/kernel.h>
#include <tamro/module.h>
#include <tamro/proc_fs.h>
#include <tamro/sched.h>
#include <tamro/string.h>
#include <tamro/timer.h>
#include "proc_internal.h"

namespace {

// Mounted instances, linked through the super block's private word.
super_block* proc_super_blocks;

super_block*& next_proc_super(super_block* sb)
{
    return *reinterpret_cast<super_block**>(sb->u.bytes);
}

void module_get_for_inode(module* m)
{
    unsigned long flags = local_irq_save();
    m->usecount++;
    m->flags |= MOD_VISITED | MOD_USED_ONCE;
    local_irq_restore(flags);
}

void proc_read_inode(inode* ino)
{
    ino->i_mtime = ino->i_atime = ino->i_ctime = xtime.tv_sec;
}

// Not kept once unused: the entry may be gone by the next lookup.
void proc_put_inode(inode* ino)
{
    if (ino->i_count == 1)
        ino->i_nlink = 0;
}

void proc_delete_inode(inode* ino)
{
    if (ino->i_ino >= PROC_PID_INO_MIN) {
        proc_pid_delete_inode(ino);
        clear_inode(ino);
        return;
    }
    proc_entry* de = PDE(ino);
    ino->u.generic_ip = nullptr;
    if (de) {
        if (de->owner)
            module_put(de->owner);
        de_put(de);
    }
    clear_inode(ino);
}

void proc_put_super(super_block* sb)
{
    for (super_block** p = &proc_super_blocks; *p; p = &next_proc_super(*p)) {
        if (*p == sb) {
            *p = next_proc_super(sb);
            break;
        }
    }
}

int proc_statfs(super_block*, statfs_record* buf)
{
    memset(buf, 0, sizeof *buf);
    buf->f_type = PROC_SUPER_MAGIC;
    buf->f_bsize = 1024;
    buf->f_namelen = 255;
    return 0;
}

super_operations proc_sops = {
    .read_inode = proc_read_inode,
    .put_inode = proc_put_inode,
    .delete_inode = proc_delete_inode,
    .put_super = proc_put_super,
    .statfs = proc_statfs,
};

// The inode of that entry, not one left by an entry whose number was
// taken again after its removal.
int inode_of_entry(inode* ino, unsigned long, void* de)
{
    return PDE(ino) == de;
}

// "uid=N" and "gid=N", comma-separated; anything else ends the list, and so
// does a number with no digits or with something after them.
void parse_options(const char* options, uid_t* uid, gid_t* gid)
{
    const char* p = options;
    while (p && *p) {
        const char* comma = strchr(p, ',');
        int len = comma ? (int)(comma - p) : (int)strlen(p);
        bool is_uid = len > 3 && !strncmp(p, "uid=", 4);
        bool is_gid = len > 3 && !strncmp(p, "gid=", 4);
        if (!is_uid && !is_gid)
            return;
        const char* value = p + 4;
        if (value == p + len)
            return;
        char* end;
        unsigned long n = simple_strtoul(value, &end, 0);
        if (end == value)
            return;
        if (is_uid)
            *uid = (uid_t)n;
        else
            *gid = (gid_t)n;
        if (end != p + len)
            return;
        p = comma ? comma + 1 : nullptr;
    }
}

} // namespace

void proc_forget_open_files(proc_entry* de)
{
    for (super_block* sb = proc_super_blocks; sb; sb = next_proc_super(sb)) {
        for (list_head* l = sb->s_files.next; l != &sb->s_files; l = l->next) {
            filp* f = list_entry(l, filp, f_list);
            dentry* d = f->f_dentry;
            if (d && d->d_op == &proc_dentry_operations && d->d_inode && PDE(d->d_inode) == de)
                f->f_op = nullptr;
        }
    }
}

extern "C" {

inode* proc_iget(super_block* sb, unsigned long number, proc_entry* de)
{
    de_get(de);
    if (de->deleted)
        printk("proc_iget: using deleted entry %s, count=%d\n", de->name, de->count);
    inode* ino = iget4(sb, number, inode_of_entry, de);
    if (!ino) {
        de_put(de);
        return nullptr;
    }
    if (PDE(ino) == de) {
        // Made by an earlier lookup: it holds its own use already.
        de_put(de);
        return ino;
    }
    ino->u.generic_ip = de;
    if (de->mode) {
        ino->i_mode = de->mode;
        ino->i_uid = de->uid;
        ino->i_gid = de->gid;
    }
    if (de->size)
        ino->i_size = de->size;
    if (de->nlink)
        ino->i_nlink = de->nlink;
    if (de->owner)
        module_get_for_inode(de->owner);
    if (S_ISCHR(de->mode) || S_ISBLK(de->mode) || S_ISFIFO(de->mode)) {
        init_special_inode(ino, de->mode, de->rdev);
    } else {
        if (de->iops)
            ino->i_op = de->iops;
        if (de->fops)
            ino->i_fop = de->fops;
    }
    return ino;
}

super_block* proc_read_super(super_block* s, void* data, int)
{
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    inode* root = proc_iget(s, PROC_ROOT_INO, &proc_root);
    if (!root) {
        printk("proc_read_super: get root inode failed\n");
        return nullptr;
    }
    task_struct* p;
    for_each_task (p)
        if (p->pid)
            root->i_nlink++;
    s->s_root = d_alloc_root(root);
    if (!s->s_root) {
        printk("proc_read_super: get root inode failed\n");
        iput(root);
        return nullptr;
    }
    uid_t uid = current->uid;
    gid_t gid = current->gid;
    parse_options((const char*)data, &uid, &gid);
    root->i_uid = uid;
    root->i_gid = gid;
    next_proc_super(s) = proc_super_blocks;
    proc_super_blocks = s;
    return s;
}

} // extern "C"
