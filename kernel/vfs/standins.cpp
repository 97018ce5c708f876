// What the kernel calls of the virtual file system, which is not built yet.
// Each stand-in keeps its final name and signature; its tag says what the
// real one does (`make standins` lists them). Building one: delete it here.
#include <abi/errno.h>
#include <tamro/bug.h>
#include <tamro/devices.h>
#include <tamro/init.h>
#include <tamro/mount.h>
#include <tamro/nfs.h>
#include <tamro/vfs.h>

extern "C" {

// STANDIN filesystem_setup: registers the NFS client file system.
__init void filesystem_setup(void)
{
    nfs_init();
}

// STANDIN init_script_binfmt: registers the "#!" program format.
__init int init_script_binfmt(void)
{
    return 0;
}

// STANDIN init_elf_binfmt: registers the ELF program format.
__init int init_elf_binfmt(void)
{
    return 0;
}

// STANDIN device_setup: character, block and network device start-up, then the RAM-disk
// image when "load_ramdisk=" asks for it.
__init int device_setup(void)
{
    return 0;
}

// STANDIN do_coredump: the program format's core writer into "core" in the working
// directory. There is no file to write to yet: no core.
int do_coredump(long signr, trap_frame* frame)
{
    return 0;
}

} // extern "C"

__initcall(init_script_binfmt);
__initcall(init_elf_binfmt);
__initcall(device_setup);
