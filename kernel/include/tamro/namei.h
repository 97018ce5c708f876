// Path lookup and the name operations: turning a user path into a
// directory entry, the access check on inodes, the open-time lookup, and
// the vfs_<op> layer that checks rights before calling the directory's
// inode operations.
//
// Every dentry handed out carries one reference the receiver drops with
// dput; a failure is an error pointer (tamro/err.h).
#ifndef _TAMRO_NAMEI_H
#define _TAMRO_NAMEI_H
#include <tamro/fs.h>

// A path copied in takes one page, so it holds at most this many characters.
#define PATH_MAX_CHARS 4095
// Nesting depth of symbolic links being followed at once.
#define MAX_LINK_NESTING 32

extern "C" {
// The user path into a fresh page, or an error pointer: -ENOENT for "",
// -ENAMETOOLONG when no NUL is found within the page, -EFAULT.
[[nodiscard]] char* getname(const char* user_path);
void putname(char* name);

// name is in kernel memory; base is consumed (null: the working directory).
// The result may be negative (no inode).
[[nodiscard]] dentry* lookup_dentry(const char* name, dentry* base, unsigned int flags);
// A user path to a positive dentry (a negative one becomes -ENOENT).
[[nodiscard]] dentry* __namei(const char* user_path, unsigned int flags);
// One name without "/" in base, which is consumed; the caller holds
// base's i_sem where it must.
[[nodiscard]] dentry* lookup_one(const char* name, dentry* base);

[[nodiscard]] int permission(inode* ino, int mask);
// The mode check with the capability overrides, for file systems whose
// own permission operation adds to it.
[[nodiscard]] int generic_permission(inode* ino, int mask);

// flags carry the access mode already incremented (1 read, 2 write, 3 both).
[[nodiscard]] dentry* __open_namei(const char* path, int flags, int mode, dentry* base);

int vfs_create(inode* dir, dentry* d, int mode);
int vfs_mknod(inode* dir, dentry* d, int mode, int dev);
int vfs_mkdir(inode* dir, dentry* d, int mode);
int vfs_rmdir(inode* dir, dentry* d);
int vfs_unlink(inode* dir, dentry* d);
int vfs_symlink(inode* dir, dentry* d, const char* target);
int vfs_link(dentry* old, inode* dir, dentry* d);
int vfs_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* d);

// A kernel path's node (always through vfs_mknod); a referenced dentry.
[[nodiscard]] dentry* do_mknod(const char* path, int mode, int dev);
int do_unlink(const char* name, dentry* base);

// Helpers for file systems that keep a link's text themselves: copy it
// out (bytes copied, no NUL) and resolve it from the link's directory.
int vfs_readlink(dentry* d, char* user_buf, int len, const char* link);
dentry* vfs_follow_link(dentry* d, dentry* base, unsigned int flags, const char* link);
// Links whose text is page 0 of their data (block_symlink wrote it).
int page_readlink(dentry* d, char* user_buf, int len);
dentry* page_follow_link(dentry* d, dentry* base, unsigned int flags);
extern inode_operations page_symlink_inode_operations;

}

[[nodiscard]] static inline dentry* namei(const char* user_path)
{
    return __namei(user_path, LOOKUP_FOLLOW);
}

[[nodiscard]] static inline dentry* lnamei(const char* user_path)
{
    return __namei(user_path, 0);
}

#endif
