// Bad inodes: open, stat, readlink and lookups through one fail with EIO;
// files opened before keep their operations; the inode is still released
// and unlinked like any other. And the NFS-server call, which is ENOSYS.
#include "ktest.h"
#include "ktest_vfs.h"
#include <abi/stat.h>
#include <asm/current.h>
#include <asm/uaccess.h>
#include <tamro/bad_inode.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/open.h>
#include <tamro/syscalls.h>

KTEST(bad_inode_fails_every_use_with_eio)
{
    kernel_addr_limit_scope kernel_buffers;
    filp* before = ktest_open_root_file("tbad-file");
    KEXPECT_TRUE(before != nullptr);
    inode* ino = before->f_dentry->d_inode;
    file_operations* old_fop = before->f_op;
    unsigned long number = ino->i_ino;
    KEXPECT_EQ(is_bad_inode(ino), 0);
    make_bad_inode(ino);
    KEXPECT_EQ(is_bad_inode(ino), 1);
    KEXPECT_EQ(ino->i_mode, (unsigned)S_IFREG);
    KEXPECT_EQ(ino->i_ino, number);
    KEXPECT_TRUE(before->f_op == old_fop);

    filp* f = filp_open("/tbad-file", O_RDONLY, 0);
    KEXPECT_EQ(PTR_ERR(f), (long)-EIO);
    stat_record st;
    KEXPECT_EQ(sys_stat((long)"/tbad-file", (long)&st), (long)-EIO);
    char buf[16];
    KEXPECT_EQ(sys_readlink((long)"/tbad-file", (long)buf, sizeof buf), (long)-EIO);
    // A name under it: the bad inode's own lookup answers.
    KEXPECT_EQ(sys_stat((long)"/tbad-file/x", (long)&st), (long)-EIO);
    // Every table slot of both tables answers EIO.
    KEXPECT_EQ(bad_file_ops.llseek(before, 0, 0), (loff_t)-EIO);
    KEXPECT_EQ(bad_file_ops.read(before, buf, 1, &before->f_pos), (long)-EIO);
    KEXPECT_EQ(bad_file_ops.poll(before, nullptr), (unsigned)-EIO);
    KEXPECT_EQ(PTR_ERR(bad_inode_ops.lookup(ino, before->f_dentry)), (long)-EIO);
    KEXPECT_EQ(bad_inode_ops.permission(ino, MAY_READ), -EIO);
    KEXPECT_TRUE(bad_file_ops.readv == nullptr && bad_inode_ops.setattr == nullptr);
    // Following through it ends at the inode itself.
    dentry* base = dget(current->fs->root);
    int count = before->f_dentry->d_count;
    dentry* end = bad_inode_ops.follow_link(before->f_dentry, base, 0);
    KEXPECT_TRUE(end == before->f_dentry);
    KEXPECT_EQ(end->d_count, count + 1);
    dput(end);

    fput(before);
    KEXPECT_EQ(sys_unlink((long)"/tbad-file"), 0L);
}

KTEST(nfsservctl_is_not_supported)
{
    static const long cmds[] = {0, 1, 7, -1};
    for (long cmd : cmds) {
        kernel_call_error = 0;
        KEXPECT_EQ(kernel_syscall3(4189, cmd, 0, 0), -1L);
        KEXPECT_EQ(kernel_call_error, (long)ENOSYS);
    }
}
