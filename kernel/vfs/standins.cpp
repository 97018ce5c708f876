// STAND-INS for the virtual file system of later work: each keeps its final
// name and signature and does only what the start-up sequence needs now. The
// comment on each says what the real one will do.
#include <tamro/bug.h>
#include <tamro/init.h>
#include <tamro/nfs.h>
#include <tamro/vfs.h>

extern "C" {

// Real: the "dentry_cache" cache and the directory-entry hash.
__init void dcache_init(void) {}

// Real: the buffer hash and "buffer_head" cache sized from the page count.
__init void buffer_init(unsigned long pages) {}

// Real: the "bdev_cache" cache and the block-device hash.
__init void bdev_cache_init(void) {}

// Real: the "inode_cache" cache and the inode hash.
__init void inode_init(void) {}

// Real: the "filp" cache.
__init void filp_cache_init(void) {}

// Real: registers the NFS client file system.
__init void filesystem_setup(void)
{
    nfs_init();
}

// Real: mounts the root file system from ROOT_DEV (or NFS) and makes it the
// init thread's root and working directory. Now: there is nothing to
// mount, so the init program cannot be found and the boot ends there.
__init void mount_root(void) {}

// Real: starts the flush daemons "kflushd" and "kupdate".
__init int bdflush_init(void)
{
    return 0;
}

// Real: registers the "#!" program format.
__init int init_script_binfmt(void)
{
    return 0;
}

// Real: registers the ELF program format.
__init int init_elf_binfmt(void)
{
    return 0;
}

// Real: character, block and network device start-up, then the RAM-disk
// image when "load_ramdisk=" asks for it.
__init int device_setup(void)
{
    return 0;
}

// Real: raise and drop a directory entry's count. No entry exists before
// the root is mounted, so a non-null one here is a corrupt record.
dentry* dget(dentry* d)
{
    BUG_ON(d);
    return d;
}

void dput(dentry* d)
{
    BUG_ON(d);
}

// Real: the open file's count +1, and the close of one descriptor's file.
// Nothing can be opened yet.
void get_file(filp* f)
{
    BUG();
}

int filp_close(filp* f, files_struct* owner)
{
    BUG();
}

// Real: grow a descriptor table past its inline 32 slots and 1024 bits.
// Nothing opens descriptors yet, so no table ever needs it.
int expand_fd_array(files_struct* files, int nr)
{
    return -12;
}

int expand_fdset(files_struct* files, int nr)
{
    return -12;
}

void free_fd_array(filp** array, int num)
{
    BUG();
}

void free_fdset(fd_set* set, int num)
{
    BUG();
}

// Real: the program format's core writer into "core" in the working
// directory. There is no file to write to yet: no core.
int do_coredump(long signr, trap_frame* frame)
{
    return 0;
}

} // extern "C"

__initcall(bdflush_init);
__initcall(init_script_binfmt);
__initcall(init_elf_binfmt);
__initcall(device_setup);
