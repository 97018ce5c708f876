// Opening files and changing their attributes. Every attribute change goes
// through notify_change: the file system's setattr slot, or the ownership
// and capability rules of inode_change_ok followed by inode_setattr.
#ifndef _TAMRO_OPEN_H
#define _TAMRO_OPEN_H
#include <tamro/fs.h>

extern "C" {
// name is in kernel memory; an error pointer on failure.
[[nodiscard]] filp* filp_open(const char* name, int flags, int mode);
// Consumes the dentry reference in every case.
[[nodiscard]] filp* dentry_open(dentry* d, int flags);

[[nodiscard]] int do_truncate(dentry* d, loff_t length);
[[nodiscard]] int notify_change(dentry* d, iattr* attr);
[[nodiscard]] int inode_change_ok(inode* ino, iattr* attr);
void inode_setattr(inode* ino, iattr* attr);
int chown_common(dentry* d, uid_t uid, gid_t gid);
}

#endif
