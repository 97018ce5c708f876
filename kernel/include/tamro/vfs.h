// Virtual-file-system services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/vfs/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_VFS_H
#define _TAMRO_VFS_H

extern "C" {
void dcache_init(void);
void buffer_init(unsigned long pages);
void kiobuf_setup(void);
void bdev_cache_init(void);
void inode_init(void);
void filp_cache_init(void);
void filesystem_setup(void);
void mount_root(void);

int bdflush_init(void);       // initcall 1
int init_script_binfmt(void); // initcall 2
int init_elf_binfmt(void);    // initcall 3
int device_setup(void);       // initcall 4

// Reference counts of directory entries and open files, and the
// descriptor-table growth that fork and exit use.
struct dentry;
struct filp;
struct files_struct;
struct fd_set;
dentry* dget(dentry* d);
void dput(dentry* d);
void get_file(filp* f);
int filp_close(filp* f, files_struct* owner);
[[nodiscard]] int expand_fd_array(files_struct* files, int nr);
[[nodiscard]] int expand_fdset(files_struct* files, int nr);
void free_fd_array(filp** array, int num);
void free_fdset(fd_set* set, int num);

// Writes a core file for a task that a signal ends; 1 when one was written.
struct trap_frame;
int do_coredump(long signr, trap_frame* frame);
}

#endif
